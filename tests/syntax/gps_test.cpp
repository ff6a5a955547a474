/*
 * Checks how a geometry parameter set is turned into bits and read back. Some tests spell out the
 * expected bits by hand and compare them with what write produces, which pins down the syntax
 * itself; others only write, parse and compare, which would not notice a mistake made the same way
 * on both sides. The sets start from small builders for a plain octree, an angular octree and a
 * predictive tree, and the tests then change the fields they are about. The SPS supplies the axis
 * order used after parsing and the profile that decides whether the extension part is coded.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "syntax/hls.h"
#include "syntax/io_hls.h"
#include "syntax_test_util.h"

using namespace zel;
using namespace zel::test;

namespace {

SequenceParameterSet
spsWithOrder(int order)
{
  SequenceParameterSet sps;
  sps.geometry_axis_order = AxisOrder(order);
  return sps;
}

// What the encoder writes for a plain octree.
GeometryParameterSet
octreeGps()
{
  GeometryParameterSet gps;
  gps.sliceOriginLog2ScalePresent = true;
  return gps;
}

// The three laser tables run in parallel, one entry per laser, so a test that replaces one with a
// different length must replace the others too. The angles are deliberately not in rising order:
// predicting 230 from -100 and 150 gives 2 * 150 + 100 = 400, so negative differences occur as
// well.
GeometryParameterSet
angularOctreeGps()
{
  auto gps = octreeGps();
  gps.angularEnabled = true;
  gps.lidarHeadPosition = {0, 0, 0};
  gps.lasersTheta = {-100, 150, 230, 229};
  gps.lasersZ = {8, -8, 0, 3};
  // On an octree the first entry is coded less one as an unsigned value, so it has to be at least
  // 1.
  gps.lasersNumPhiPerTurn = {1800, 1800, 900, 2000};
  return gps;
}

GeometryParameterSet
predictiveGps()
{
  auto gps = octreeGps();
  gps.geomTreeType = true;
  return gps;
}

// parseGps is given no SPS and so cannot know the axis order; convertXyzToStv gets the SPS and
// completes the parsed set in a second step. A comparison of whole sets under varying axis orders
// therefore goes through here and not through parseGps alone.
GeometryParameterSet
roundTrip(const SequenceParameterSet& sps, const GeometryParameterSet& gps)
{
  auto parsed = parseGps(write(sps, gps));
  convertXyzToStv(sps, &parsed);
  return parsed;
}

}  // namespace

TEST(Gps, PlainOctreeCodesEveryToolFlagAsZero)
{
  const auto sps = spsWithOrder(1);
  const auto gps = octreeGps();
  const auto buf = write(sps, gps);
  EXPECT_EQ(buf.type, kGeometryParameterSet);
  // ids, slice-origin scale present, merge, tree type, point counts, direct
  // coding (2), qtbt, neighbour boundary (3), bitwise, planar, angular,
  // quantisation, extension 1, trisoup, inter.
  EXPECT_EQ(
    buf, fromBits("0000 0000  1 0 0  0 00 0 000 0 0  0  0  1 0 0"));
  // No axis conversion is needed before comparing, since this set is given neither a head position
  // nor lasers.
  EXPECT_EQ(parseGps(buf), gps);
}

TEST(Gps, LaserHeadAndLaserTablesArePredicted)
{
  // A predictive tree without the extension keeps the expected syntax short.
  SequenceParameterSet sps = spsWithOrder(1);
  // This profile setting turns the extension off, which is why the expected bits end in a single
  // 0.
  sps.profileLeadFlag = true;
  auto gps = predictiveGps();
  gps.angularEnabled = true;
  gps.lidarHeadPosition = {0, 0, 0};
  gps.positionAzimuthScaleLog2 = 5;
  gps.positionAzimuthSpeedMinus1 = 361;
  gps.positionRadiusInvScaleLog2 = 1;
  gps.lasersTheta = {100, 150, 230};
  gps.lasersZ = {4, 6, 1};
  gps.lasersNumPhiPerTurn = {0, 0, 0};

  const auto expected = fields([](auto& bs) {
    bs.writeUn(8, 0);
    bs.write(1);  // slice origin scale present
    bs.write(0);  // merge
    bs.write(1);  // predictive
    bs.write(1);  // angular
    bs.write(0);  // no slice angular origin: the head position follows
    // The width is coded less one, so 0 stands for one magnitude bit: a head at the origin still
    // costs a sign and one bit for each component.
    bs.writeUe(0);
    for (int k = 0; k < 3; k++)
      bs.writeSn(1, 0);
    bs.writeUe(5);
    bs.writeUe(361);
    bs.writeUe(1);
    // The laser count is coded less one, so one laser is the least that an angular set can
    // express.
    bs.writeUe(2);  // three lasers
    bs.writeSe(100);
    bs.writeSe(4);
    bs.writeSe(50);  // 150 against 100
    bs.writeSe(2);
    bs.writeSe(30);  // 230 against 2 * 150 - 100
    // Unlike the angle, the height is predicted from the previous laser alone: 1 - 6 = -5.
    // Extending the line through 4 and 6 would predict 8 and give -7 instead.
    bs.writeSe(-5);
    bs.write(0);  // quantisation
    bs.write(0);  // no extension
  });
  EXPECT_EQ(toHex(write(sps, gps)), toHex(expected));

  // Samples per turn are not coded for a predictive tree but parse as one
  // zero per laser.
  EXPECT_EQ(roundTrip(sps, gps), gps);
}

TEST(Gps, LaserHeadTakesTheBitsOfItsLargestComponent)
{
  // The head's components share one width: the magnitude bits of the
  // largest, less one, as ue(v), then each as a sign and that many bits.
  // Heads of 6 and of -1000 need 3 and 10 magnitude bits.
  SequenceParameterSet sps = spsWithOrder(1);
  sps.profileLeadFlag = true;
  auto gps = predictiveGps();
  gps.angularEnabled = true;
  gps.positionAzimuthScaleLog2 = 5;
  gps.positionAzimuthSpeedMinus1 = 361;
  gps.positionRadiusInvScaleLog2 = 1;
  gps.lasersTheta = {100};
  gps.lasersZ = {4};
  gps.lasersNumPhiPerTurn = {0};
  // The width follows the absolute value, as the sign has its own bit: 6 is 110 in binary, and
  // 1000 lies between 512 and 1023.
  for (int v : {6, -1000}) {
    gps.lidarHeadPosition = {v, v, v};
    const int magnitudeBits = v == 6 ? 3 : 10;
    const auto expected = fields([&](auto& bs) {
      bs.writeUn(8, 0);
      bs.write(1);  // slice origin scale present
      bs.write(0);  // merge
      bs.write(1);  // predictive
      bs.write(1);  // angular
      bs.write(0);  // the head position follows
      bs.writeUe(uint32_t(magnitudeBits - 1));
      for (int k = 0; k < 3; k++)
        bs.writeSn(magnitudeBits, v);
      bs.writeUe(5);
      bs.writeUe(361);
      bs.writeUe(1);
      bs.writeUe(0);  // one laser
      bs.writeSe(100);
      bs.writeSe(4);
      bs.write(0);  // quantisation
      bs.write(0);  // no extension
    });
    EXPECT_EQ(toHex(write(sps, gps)), toHex(expected)) << v;
    EXPECT_EQ(roundTrip(sps, gps), gps);
  }
}

// Compared with a predictive tree, each laser here carries a third value, its samples per turn,
// and the z compensation flag stands between the first laser and the remaining ones. The three
// azimuth and radius scale fields of the predictive tree are absent.
TEST(Gps, OctreeLasersCodeSamplesPerTurnAndZCompensation)
{
  const auto sps = spsWithOrder(1);
  auto gps = angularOctreeGps();
  gps.lasersTheta = {7, 9};
  gps.lasersZ = {1, 1};
  gps.lasersNumPhiPerTurn = {1800, 1700};
  gps.zCompensationEnabled = true;
  const auto expected = fields([](auto& bs) {
    bs.writeUn(8, 0);
    bs.write(1);
    bs.write(0);
    bs.write(0);  // octree
    bs.writeUn(4, 0);  // point counts, direct coding, qtbt
    bs.writeUn(3, 0);  // neighbour boundary
    bs.write(0);
    bs.write(0);
    bs.write(1);  // angular
    bs.write(0);
    bs.writeUe(0);
    for (int k = 0; k < 3; k++)
      bs.writeSn(1, 0);
    bs.writeUe(1);
    bs.writeSe(7);
    bs.writeSe(1);
    // The first laser's samples per turn go out unsigned and less one: 1800 becomes 1799.
    bs.writeUe(1799);
    bs.write(1);  // z compensation
    // The second laser is coded as signed differences from the first: 9 - 7 = 2 for the angle, 1 -
    // 1 = 0 for the height and 1700 - 1800 = -100 for the samples per turn.
    bs.writeSe(2);
    bs.writeSe(0);
    bs.writeSe(-100);
    bs.write(0);  // quantisation
    bs.write(1);  // extension
    bs.write(0);  // trisoup
    bs.write(0);  // inter
    // This flag is there because angular coding is on; the plain octree's extension ends after the
    // inter flag.
    bs.write(0);  // angular extension
  });
  EXPECT_EQ(toHex(write(sps, gps)), toHex(expected));
  EXPECT_EQ(roundTrip(sps, gps), gps);
}

TEST(Gps, ConditionalFieldsAppearOnlyWhereTheirToolIsOn)
{
  const auto sps = spsWithOrder(1);
  // Idcm-use of planar mode is coded only with direct coding mode 1, the
  // direct-coding QP offset only for an octree with direct coding.
  for (int idcm = 0; idcm < 4; idcm++) {
    auto gps = octreeGps();
    gps.inferredDirectCodingMode = idcm;
    gps.planarEnabled = true;
    gps.planarModeIdcmUseMinus1 = 17;
    gps.positionQuantisationEnabled = true;
    // A nonzero offset is set for every mode, so reading back 0 shows that the field was skipped
    // and not that it was coded as zero.
    gps.positionIdcmQpOffset = -3;
    const auto parsed = parseGps(write(sps, gps));
    EXPECT_EQ(parsed.planarModeIdcmUseMinus1, idcm == 1 ? 17 : 0) << idcm;
    EXPECT_EQ(parsed.positionIdcmQpOffset, idcm ? -3 : 0) << idcm;
  }

  auto pred = predictiveGps();
  pred.positionQuantisationEnabled = true;
  pred.positionIdcmQpOffset = -3;
  pred.inferredDirectCodingMode = 0;
  // This frequency does survive for a predictive tree, so the zero offset above it comes from its
  // own condition and not from the whole quantisation block being dropped.
  pred.positionBaseQpFreqLog2 = 6;
  const auto parsed = parseGps(write(sps, pred));
  EXPECT_EQ(parsed.positionIdcmQpOffset, 0);
  EXPECT_EQ(parsed.positionBaseQpFreqLog2, 6);
}

// Tools that need the extension are switched on in the input, yet write leaves them out without
// failing and the parsed set has them off. The expected bits match those of the plain octree up to
// the extension flag, which is 0 and ends the set.
TEST(Gps, WithoutTheExtensionNoExtensionFieldIsCoded)
{
  auto sps = spsWithOrder(1);
  auto gps = octreeGps();
  gps.trisoupEnabled = true;
  gps.interPredictionEnabled = true;
  gps.globalMotionEnabled = true;
  // Two different profiles lead to the same result: the lead flag with no compatibility bits, and
  // bit 20 alone without the lead flag.
  for (auto profile : {std::pair(true, 0u), std::pair(false, 1u << 20)}) {
    sps.profileLeadFlag = profile.first;
    sps.profileCompatibilityBits = profile.second;
    const auto buf = write(sps, gps);
    EXPECT_EQ(buf, fromBits("0000 0000  1 0 0  0 00 0 000 0 0  0  0  0"));
    const auto parsed = parseGps(buf);
    EXPECT_FALSE(parsed.trisoupEnabled);
    EXPECT_FALSE(parsed.interPredictionEnabled);
    EXPECT_FALSE(parsed.globalMotionEnabled);
  }
}

// Follows the two predictor limits through three configurations. The index limit falls back to 3
// and the radius threshold to 0 whenever they are not coded, so a set that holds other values in
// such a configuration does not compare equal after a round trip.
TEST(Gps, PredictorLimitsDefaultWhenNotCoded)
{
  const auto sps = spsWithOrder(1);
  auto gps = predictiveGps();
  gps.angularEnabled = true;
  gps.lasersTheta = {0};
  gps.lasersZ = {0};
  gps.lasersNumPhiPerTurn = {0};
  gps.predGeomRadiusPredThreshold = 12;

  // Without azimuth quantisation only the threshold is coded.
  auto parsed = parseGps(write(sps, gps));
  EXPECT_EQ(parsed.predGeomMaxPredIdx, 3);
  EXPECT_EQ(parsed.predGeomRadiusPredThreshold, 12);

  gps.predGeomAzimuthQuantization = true;
  gps.predGeomMaxPredIdx = 6;
  parsed = parseGps(write(sps, gps));
  EXPECT_EQ(parsed.predGeomMaxPredIdx, 6);
  EXPECT_EQ(parsed.predGeomRadiusPredThreshold, 12);

  // Without angular coding neither is coded.
  auto plain = predictiveGps();
  parsed = parseGps(write(sps, plain));
  EXPECT_EQ(parsed.predGeomMaxPredIdx, 3);
  EXPECT_EQ(parsed.predGeomRadiusPredThreshold, 0);
}

// Each case must set only fields that its own configuration codes, because the whole set is
// compared afterwards and an uncoded field comes back with its default. Predictive angular cases,
// for example, need zero samples per turn for every laser.
TEST(Gps, RoundTripsOverConfigurations)
{
  struct Case {
    const char* name;
    int order;
    std::function<void(GeometryParameterSet&)> setup;
  };
  const Case cases[] = {
    {"octree", 1, [](auto&) {}},
    {"octree with GPS-level origin scale", 0,
     [](auto& g) {
       g.sliceOriginLog2ScalePresent = false;
       g.sliceOriginLog2Scale = 3;
       g.mergeDuplicatedPoints = true;
     }},
    {"octree tools", 2,
     [](auto& g) {
       g.pointCountMetadata = true;
       g.inferredDirectCodingMode = 1;
       g.jointTwoPointIdcm = true;
       g.qtbtEnabled = true;
       g.neighbourAvailBoundaryLog2Minus1 = 7;
       g.adjacentChildContextualization = true;
       g.intra_pred_max_node_size_log2 = 6;
       g.bitwiseOccupancyCoding = true;
       g.positionQuantisationEnabled = true;
       g.positionBaseQp = 20;
       g.positionQpMultiplierLog2 = 3;
       g.positionIdcmQpOffset = -7;
     }},
    {"planar", 3,
     [](auto& g) {
       g.inferredDirectCodingMode = 1;
       g.planarEnabled = true;
       g.planarModeThreshold0 = 77;
       g.planarModeThreshold1 = 99;
       g.planarModeThreshold2 = 127;
       g.planarModeIdcmUseMinus1 = 31;
       g.octreeDepthPlanarEligibilityEnabled = true;
       g.octreePlanarDynamicOBUFEligibilityEnabled = true;
       g.multiplePlanarEnabled = true;
     }},
    {"angular planar octree", 5,
     [](auto& g) {
       g = angularOctreeGps();
       // The components differ in size and sign, so a wrong axis permutation shows up; the
       // largest, 2 to the power 30, forces a width of 31 magnitude bits on all three.
       g.lidarHeadPosition = {-17, 3000, 1 << 30};
       g.inferredDirectCodingMode = 2;
       g.planarEnabled = true;
       g.planarBufferDisabled = true;
       g.disable_planar_IDCM_angluar = true;
       g.octreeAngularExtension = true;
       g.octreeDepthPlanarEligibilityEnabled = true;
       g.multiplePlanarEnabled = true;
       g.zCompensationEnabled = true;
     }},
    {"angular with slice origins", 6,
     [](auto& g) {
       g = angularOctreeGps();
       g.sliceAngularOriginPresent = true;
       g.lidarHeadPosition = {0, 0, 0};
       // The extremes make the angle differences exceed 32 bits: INT32_MIN - INT32_MAX is
       // -4294967295, and the third laser's difference is larger still. The table keeps four
       // entries to match the heights and samples per turn from angularOctreeGps.
       g.lasersTheta = {INT32_MAX, INT32_MIN, 0, -1};
     }},
    {"trisoup", 1,
     [](auto& g) {
       g.trisoupEnabled = true;
       g.trisoupNonCubicNodeNearOriginSideEnabled = true;
       g.trisoupNonCubicNodeFarFromOriginSideEnabled = true;
     }},
    {"octree inter with motion and bi-prediction", 1,
     [](auto& g) {
       g.interPredictionEnabled = true;
       g.globalMotionEnabled = true;
       g.biPredictionEnabled = 2;
       g.frameMergeEnabled = true;
     }},
    {"predictive", 1,
     [](auto& g) {
       g = predictiveGps();
       g.positionQuantisationEnabled = true;
       g.positionBaseQp = 4;
       g.positionBaseQpFreqLog2 = 8;
     }},
    {"predictive angular with inter", 4,
     [](auto& g) {
       g = predictiveGps();
       g.angularEnabled = true;
       g.lidarHeadPosition = {1, -1, 0};
       g.positionAzimuthScaleLog2 = 5;
       g.positionAzimuthSpeedMinus1 = 361;
       g.positionRadiusInvScaleLog2 = 2;
       g.lasersTheta = {-500000, -400000, -250000, 0, 300000};
       g.lasersZ = {-3, 0, 0, 7, 7};
       g.lasersNumPhiPerTurn = {0, 0, 0, 0, 0};
       g.secondaryResidualDisabled = true;
       g.predGeomAzimuthQuantization = true;
       g.predGeomMaxPredIdx = 7;
       g.predGeomRadiusPredThreshold = 1000;
       g.interPredictionEnabled = true;
       g.globalMotionEnabled = true;
       g.interAzimScaleLog2 = 4;
       g.resamplingEnabled = true;
     }},
  };
  for (const auto& c : cases) {
    auto gps = octreeGps();
    c.setup(gps);
    // The ids are set after the setup, since several setups assign a whole new set and would wipe
    // them out.
    gps.gpsId = 13;
    gps.spsId = 7;
    const auto sps = spsWithOrder(c.order);
    EXPECT_EQ(roundTrip(sps, gps), gps) << c.name;
  }
}

TEST(Gps, WrittenSetReadsBackAsWritten)
{
  // A flag that the coded configuration does not carry (planar mode or
  // direct coding of a predictive tree, inter prediction of a predictive
  // tree without angular coding) reads back as 0, so what it governs must
  // not be written either: the set read back writes the same bytes.
  std::mt19937 rng(5);
  auto coin = [&] { return bool(rng() & 1); };
  for (int trial = 0; trial < 3000; trial++) {
    auto sps = spsWithOrder(int(rng() % 8));
    sps.profileCompatibilityBits = trial % 5 == 0 ? 1 : 0;
    auto gps = coin() ? angularOctreeGps() : octreeGps();
    gps.geomTreeType = coin();
    gps.inferredDirectCodingMode = int(rng() % 4);
    gps.neighbourAvailBoundaryLog2Minus1 = int(rng() % 3);
    gps.planarEnabled = coin();
    gps.planarBufferDisabled = coin();
    gps.disable_planar_IDCM_angluar = coin();
    gps.positionQuantisationEnabled = coin();
    gps.positionIdcmQpOffset = -3;
    gps.trisoupEnabled = coin();
    gps.trisoupNonCubicNodeNearOriginSideEnabled = coin();
    gps.interPredictionEnabled = coin();
    gps.globalMotionEnabled = coin();
    gps.biPredictionEnabled = int(rng() % 3);
    gps.frameMergeEnabled = coin();
    gps.predGeomAzimuthQuantization = coin();
    gps.octreeAngularExtension = coin();
    gps.octreeDepthPlanarEligibilityEnabled = coin();
    gps.octreePlanarDynamicOBUFEligibilityEnabled = coin();
    gps.multiplePlanarEnabled = coin();
    const auto written = write(sps, gps);
    // Bytes are compared and not the sets, because random flags that are not coded are lost in the
    // round trip and the two sets may rightly differ.
    EXPECT_EQ(write(sps, roundTrip(sps, gps)), written) << "trial " << trial;
  }
}
