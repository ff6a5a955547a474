/*
 * Checks the headers and footers of geometry bricks and then the headers of attribute bricks.
 * Fixed cases compare the writer's bytes with a hand-written field sequence; round trips parse the
 * bytes again and compare the structures and the reported sizes. The parameter sets decide which
 * fields a header has, so writer and parser must be given sets that agree. Two randomized tests
 * check this by writing a header under the original set and parsing it under the set as read back
 * from its own payload. A geometry brick needs its footer at the very end of the buffer, whereas
 * an attribute payload here has none.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "syntax/hls.h"
#include "syntax/io_hls.h"
#include "syntax_test_util.h"

using namespace zel;
using namespace zel::test;

namespace {

// Attribute 0 has three components of 8 bits and attribute 1 has a single one of 16 bits. The
// attribute brick tests choose between them with attrIdx, because the component count decides
// which coefficients and region offsets are coded.
SequenceParameterSet
spsWithOrder(int order)
{
  SequenceParameterSet sps;
  sps.geometry_axis_order = AxisOrder(order);
  AttributeDescription colour;
  colour.numDimensionsMinus1 = 2;
  colour.bitdepth = 8;
  AttributeDescription reflectance;
  reflectance.numDimensionsMinus1 = 0;
  reflectance.bitdepth = 16;
  reflectance.label.knownLabel = AttributeLabel::kReflectance;
  sps.attributeSets = {colour, reflectance};
  return sps;
}

// With this flag on, each header carries its own slice origin scale. The expected field sequences
// below rely on that code being there.
GeometryParameterSet
octreeGps()
{
  GeometryParameterSet gps;
  gps.sliceOriginLog2ScalePresent = true;
  return gps;
}

// Selects the predictive tree, whose header has residual bit counts where the octree header has
// its levels.
GeometryParameterSet
predictiveGps()
{
  auto gps = octreeGps();
  gps.geomTreeType = true;
  return gps;
}

// A whole brick: header, some coded bytes, footer.
PayloadBuffer
brick(
  const SequenceParameterSet& sps, const GeometryParameterSet& gps,
  const GeometryBrickHeader& gbh, int dataBytes = 5)
{
  PayloadBuffer buf(kGeometryBrick);
  write(sps, gps, gbh, &buf);
  // Filler with recognisable values (a0, a1, ...) between header and footer. Its length is known
  // to the caller, so header and footer sizes can be checked against the whole buffer.
  for (int i = 0; i < dataBytes; i++)
    buf.push_back(char(0xa0 + i));
  // The footer writer also takes the header because the footer's length can depend on the number
  // of octree levels.
  write(gps, gbh, gbh.footer, &buf);
  return buf;
}

// The header bytes alone, for comparison with an expected sequence. For parsing, use brick, since
// parseGbh also reads the footer.
PayloadBuffer
headerOnly(
  const SequenceParameterSet& sps, const GeometryParameterSet& gps,
  const GeometryBrickHeader& gbh)
{
  PayloadBuffer buf(kGeometryBrick);
  write(sps, gps, gbh, &buf);
  return buf;
}

// The length of the mask list is the number of levels, and mask 7 splits all three axes. That is
// also what the parser assumes when masks are not coded, so such headers compare equal with or
// without QtBt.
GeometryBrickHeader
octreeHeader(int levels)
{
  GeometryBrickHeader gbh;
  gbh.octreeLvlAxisMasks.assign(levels, 7);
  return gbh;
}

}  // namespace

// Fixes the shortest octree header and then shows that values set without a coded width are
// dropped.
TEST(Gbh, MinimalOctreeHeader)
{
  const auto sps = spsWithOrder(1);
  const auto gps = octreeGps();
  auto gbh = octreeHeader(10);
  gbh.gpsId = 9;
  gbh.sliceId = 2;
  // Neither tag nor counter is coded when their widths are 0, and a zero
  // origin is three one-bit zeros.
  const auto expected = fields([](auto& bs) {
    bs.writeUn(4, 9);
    bs.writeUn(3, 0);
    bs.writeUe(2);
    bs.writeUe(0);  // origin scale
    bs.writeUe(0);  // origin bits minus 1
    bs.writeUn(3, 0);
    // The level count is coded less one when trisoup is off, so ten levels give 9.
    bs.writeUe(9);  // ten levels
    bs.writeUe(0);  // no extra streams
  });
  EXPECT_EQ(toHex(headerOnly(sps, gps, gbh)), toHex(expected));

  // Both widths in the sequence set are 0, so these values take no bits and must read back as 0.
  gbh.sliceTag = 77;
  gbh.frameCtrLsb = 5;
  const auto parsed = parseGbh(sps, gps, brick(sps, gps, gbh));
  EXPECT_EQ(parsed.sliceTag, 0);
  EXPECT_EQ(parsed.frameCtrLsb, 0);
  EXPECT_EQ(parsed.octreeLvlAxisMasks, gbh.octreeLvlAxisMasks);
  // No motion coded: identity matrices and zero thresholds.
  EXPECT_EQ(parsed.gmMatrix, GeometryBrickHeader::identityMatrix());
  EXPECT_EQ(parsed.gmMatrix2, GeometryBrickHeader::identityMatrix());
  EXPECT_EQ(parsed.gmThresholds[0], 0);
  EXPECT_EQ(parsed.gmThresholds2[1], 0);
}

TEST(Gbh, AngularOriginTakesTheBitsOfItsLargestComponent)
{
  // As the head of the parameter set: the magnitude bits of the largest
  // component, less one, then each component as a sign and that many bits.
  const auto sps = spsWithOrder(1);
  auto gps = octreeGps();
  gps.angularEnabled = true;
  gps.sliceAngularOriginPresent = true;
  auto gbh = octreeHeader(4);
  for (int v : {6, -1000}) {
    gbh.sliceAngularOrigin = {v, v, v};
    // 6 is 110 in binary and takes 3 bits, while 1000 lies between 512 and 1024 and takes 10. The
    // header therefore codes 2 and 9 before the components; the sign of -1000 does not count
    // towards the width.
    const int magnitudeBits = v == 6 ? 3 : 10;
    const auto expected = fields([&](auto& bs) {
      bs.writeUn(4, 0);
      bs.writeUn(3, 0);
      bs.writeUe(0);  // slice id
      bs.writeUe(0);  // origin scale
      bs.writeUe(0);  // origin bits minus 1
      bs.writeUn(3, 0);
      bs.writeUe(uint32_t(magnitudeBits - 1));
      for (int k = 0; k < 3; k++)
        bs.writeSn(magnitudeBits, v);
      bs.writeUe(3);  // four levels
      bs.writeUe(0);  // no extra streams
    });
    EXPECT_EQ(toHex(headerOnly(sps, gps, gbh)), toHex(expected)) << v;
    EXPECT_EQ(parseGbh(sps, gps, brick(sps, gps, gbh)).sliceAngularOrigin, gbh.sliceAngularOrigin);
  }
}

// Covers how the level count and the masks are coded in three settings: plain octree, QtBt, and
// QtBt with trisoup and no levels.
TEST(Gbh, LevelMasksAreCodedOnlyWithQtBt)
{
  const auto sps = spsWithOrder(1);
  auto gps = octreeGps();
  GeometryBrickHeader gbh;
  gbh.octreeLvlAxisMasks = {4, 6, 7, 7, 1};

  // Without QtBt every level parses as a split of all three axes.
  auto parsed = parseGbh(sps, gps, brick(sps, gps, gbh));
  // The five levels survive, but their individual masks are lost and become 7.
  EXPECT_EQ(parsed.octreeLvlAxisMasks, std::vector<int8_t>(5, 7));

  gps.qtbtEnabled = true;
  parsed = parseGbh(sps, gps, brick(sps, gps, gbh));
  EXPECT_EQ(parsed.octreeLvlAxisMasks, gbh.octreeLvlAxisMasks);

  // With trisoup the count is coded as it is, so no level codes ue 0.
  gps.trisoupEnabled = true;
  // An empty list is possible only with trisoup, because the count less one cannot express zero
  // levels.
  gbh.octreeLvlAxisMasks.clear();
  gbh.trisoupNodeSizeLog2Minus2 = 1;
  const auto expected = fields([](auto& bs) {
    bs.writeUn(7, 0);
    bs.writeUe(0);
    bs.writeUe(0);
    bs.writeUe(0);
    bs.writeUn(3, 0);
    bs.writeUe(0);  // no levels, no masks
    bs.writeUe(0);
    bs.writeUe(1);  // trisoup block size
    bs.writeUe(0);
    bs.writeUe(0);
    bs.writeUn(1, 0);
    bs.writeUe(0);
    bs.writeUn(3, 0);  // centroid, halo, fine ray tracing
  });
  EXPECT_EQ(toHex(headerOnly(sps, gps, gbh)), toHex(expected));
  parsed = parseGbh(sps, gps, brick(sps, gps, gbh));
  EXPECT_TRUE(parsed.octreeLvlAxisMasks.empty());
}

// With lpuType 1 the header carries the motion source and three block sizes in place of
// thresholds. Both thresholds are set to 100 to show that they are neither written nor read back.
TEST(Gbh, OctreeCuboidMotionCodesBlockSizeAndNoThresholds)
{
  const auto sps = spsWithOrder(1);
  auto gps = octreeGps();
  gps.interPredictionEnabled = true;
  gps.globalMotionEnabled = true;
  gps.biPredictionEnabled = 1;
  auto gbh = octreeHeader(1);
  gbh.interPredFlag = true;
  gbh.biPredFlag = true;
  gbh.lpuType = 1;
  gbh.globalMotionSrcType = true;
  gbh.globalMotionBlockSize = {64, 128, 0};
  // Diagonal entries are coded as their difference from 65536, the others as they are: 65537 gives
  // 1, 65530 gives -6 and 65536 gives 0. An identity matrix therefore codes as nine zeros.
  gbh.gmMatrix = {65537, 1, -1, 2, 65530, 0, 0, 0, 65536};
  gbh.gmTranslation[0] = -9;
  gbh.gmThresholds[0] = 100;
  gbh.gmThresholds2[0] = 100;

  const auto expected = fields([](auto& bs) {
    bs.writeUn(7, 0);
    bs.writeUe(0);
    bs.writeUe(0);
    bs.writeUe(0);
    bs.writeUn(3, 0);
    bs.writeUe(0);  // one level
    bs.writeUe(0);
    bs.write(1);  // inter
    bs.write(1);  // bi
    for (int v : {1, 1, -1, 2, -6, 0, 0, 0, 0})
      bs.writeSe(v);
    for (int v : {-9, 0, 0})
      bs.writeSe(v);
    // Nine matrix entries and three translations. The second motion follows the first directly and
    // comes before the type and block sizes.
    for (int v = 0; v < 12; v++)
      bs.writeSe(0);  // identity second motion, zero translation
    bs.writeUe(1);
    bs.write(1);
    bs.writeUe(64);
    bs.writeUe(128);
    bs.writeUe(0);
  });
  EXPECT_EQ(toHex(headerOnly(sps, gps, gbh)), toHex(expected));

  auto parsed = parseGbh(sps, gps, brick(sps, gps, gbh));
  EXPECT_EQ(parsed.gmMatrix, gbh.gmMatrix);
  EXPECT_EQ(parsed.gmTranslation[0], -9);
  EXPECT_EQ(parsed.globalMotionBlockSize, gbh.globalMotionBlockSize);
  EXPECT_EQ(parsed.gmThresholds[0], 0);
  EXPECT_EQ(parsed.gmThresholds2[0], 0);
}

// The second reference's motion is coded even when the first one's is absent. Values are set in
// both, so the test can tell that the first set is dropped while the second survives.
TEST(Gbh, PredictiveMotionWithoutFirstReferenceMotion)
{
  const auto sps = spsWithOrder(1);
  auto gps = predictiveGps();
  gps.angularEnabled = true;
  gps.interPredictionEnabled = true;
  gps.globalMotionEnabled = true;
  gps.biPredictionEnabled = 1;
  GeometryBrickHeader gbh;
  gbh.predGeomResidualBits[0] = 7;
  gbh.predGeomResidualBits[2] = 3;
  gbh.predGeomMinRadius = 12;
  gbh.interPredFlag = true;
  gbh.biPredFlag = true;
  gbh.predGeomMotionPresent = false;
  gbh.gmTranslation[1] = 5;
  gbh.gmThresholds[0] = 7;
  gbh.gmMatrix2[1] = 3;
  gbh.gmTranslation2[2] = -4;
  gbh.gmThresholds2[0] = 30;
  gbh.gmThresholds2[1] = -30;

  const auto expected = fields([](auto& bs) {
    bs.writeUn(7, 0);
    bs.writeUe(0);
    bs.writeUe(0);
    bs.writeUe(0);
    bs.writeUn(3, 0);
    // Residual bit counts take three bits per axis (7, 0, 3). The minimum radius follows them with
    // angular coding on.
    bs.writeUn(3, 7);
    bs.writeUn(3, 0);
    bs.writeUn(3, 3);
    bs.writeUe(12);
    bs.write(1);
    bs.write(1);
    bs.write(0);  // no first motion
    // The second matrix with its single off-diagonal 3, then the translation ending in -4; the
    // thresholds come last.
    for (int v : {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, -4})
      bs.writeSe(v);
    bs.writeSe(30);
    bs.writeSe(-30);
  });
  EXPECT_EQ(toHex(headerOnly(sps, gps, gbh)), toHex(expected));

  const auto parsed = parseGbh(sps, gps, brick(sps, gps, gbh));
  // With the first motion absent, its translation and threshold fall back to 0 and its matrix to
  // the identity, whatever the writer was given.
  EXPECT_EQ(parsed.gmTranslation[1], 0);
  EXPECT_EQ(parsed.gmThresholds[0], 0);
  EXPECT_EQ(parsed.gmMatrix, GeometryBrickHeader::identityMatrix());
  EXPECT_EQ(parsed.gmMatrix2, gbh.gmMatrix2);
  EXPECT_EQ(parsed.gmTranslation2[2], -4);
  EXPECT_EQ(parsed.gmThresholds2[1], -30);
}

// The point count takes three bytes. With metadata and more than one level, each level but one
// adds three more: 12 levels give 11 * 3 + 3 = 36 bytes, while one or no level leaves only the
// point count.
TEST(Gbf, FooterSizeFollowsTheLevelCount)
{
  const auto sps = spsWithOrder(1);
  struct Case { bool metadata; int levels; int bytes; };
  const Case cases[] = {
    {false, 12, 3}, {true, 12, 36}, {true, 1, 3}, {true, 0, 3}, {false, 0, 3}};
  for (const auto& c : cases) {
    auto gps = octreeGps();
    gps.pointCountMetadata = c.metadata;
    gps.trisoupEnabled = true;  // allows zero levels
    auto gbh = octreeHeader(c.levels);
    gbh.footer.pointCountMinus1 = 0xabcdef;
    // One count fewer than there are levels, and none for zero or one level, which matches the
    // length that the parser derives from the header.
    if (c.metadata && c.levels > 1)
      for (int i = 0; i < c.levels - 1; i++)
        gbh.footer.octreeLvlPointCounts.push_back(i * 1000 + 1);

    const auto header = headerOnly(sps, gps, gbh);
    const auto buf = brick(sps, gps, gbh, 4);
    EXPECT_EQ(int(buf.size() - header.size() - 4), c.bytes) << c.levels;
    // The point count forms the last three bytes, high byte first, after any level counts.
    EXPECT_EQ(toHex({buf.end() - 3, buf.end()}), "AB CD EF");

    int footerBytes = 0;
    // The footer is located from the end of the buffer, so its length must be known beforehand;
    // that is why the parser needs the set and the header.
    const auto gbf = parseGbf(gps, gbh, buf, &footerBytes);
    EXPECT_EQ(footerBytes, c.bytes);
    EXPECT_EQ(gbf, gbh.footer);

    int headBytes = 0, footBytes = 0;
    const auto parsed = parseGbh(sps, gps, buf, &headBytes, &footBytes);
    EXPECT_EQ(headBytes, int(header.size()));
    EXPECT_EQ(footBytes, c.bytes);
    EXPECT_EQ(parsed.footer, gbh.footer);
  }
}

// parseGbhIds works without parameter sets, so it can return only the ids at the front of the
// header. The slice tag has a width given by the sequence set and stays 0 there, though the full
// parse returns 300.
TEST(Gbh, IdsAgreeWithTheFullHeader)
{
  auto sps = spsWithOrder(1);
  sps.sliceTagBits = 9;
  sps.frameCtrLsbBits = 4;
  const auto gps = octreeGps();
  auto gbh = octreeHeader(3);
  gbh.gpsId = 15;
  gbh.sliceId = 123456;
  gbh.sliceTag = 300;
  const auto buf = brick(sps, gps, gbh);
  const auto ids = parseGbhIds(buf);
  EXPECT_EQ(ids.gpsId, 15);
  EXPECT_EQ(ids.sliceId, 123456);
  EXPECT_EQ(ids.sliceTag, 0);
  EXPECT_TRUE(ids.octreeLvlAxisMasks.empty());
  const auto full = parseGbh(sps, gps, buf);
  EXPECT_EQ(full.gpsId, ids.gpsId);
  EXPECT_EQ(full.sliceId, ids.sliceId);
  EXPECT_EQ(full.sliceTag, 300);
}

// Each setup adjusts both parameter sets and the header before one brick is written and parsed.
// Values must be ones that the chosen flags carry and that fit their declared widths, or the
// parsed header would differ.
TEST(Gbh, RoundTripsOverConfigurations)
{
  struct Case {
    const char* name;
    int order;
    std::function<void(SequenceParameterSet&, GeometryParameterSet&, GeometryBrickHeader&)>
      setup;
  };
  const Case cases[] = {
    {"octree", 1, [](auto&, auto&, auto& h) { h = octreeHeader(12); }},
    {"octree with tags, counter and continuation", 3,
     [](auto& s, auto&, auto& h) {
       s.sliceTagBits = 31;
       s.frameCtrLsbBits = 31;
       s.entropyContinuationEnabled = true;
       h = octreeHeader(32);
       // Largest values for the declared widths: the tag fills all 31 bits, and the origin below
       // needs 31 bits for INT32_MAX, declared as 30.
       h.sliceTag = INT32_MAX;
       h.frameCtrLsb = 0x55555555;
       h.entropyContinuationFlag = true;
       h.prevSliceId = 4;
       h.sliceOrigin = {1 << 20, 3, INT32_MAX};
       h.sliceOriginBitsMinus1 = 30;
       h.numExtraOctreeStreamLevels = 31;
     }},
    {"scaled slice origin", 2,
     [](auto&, auto&, auto& h) {
       h = octreeHeader(4);
       h.sliceOriginLog2Scale = 4;
       h.sliceOrigin = {16, 32 * 1024, 0};
       // The origin is coded after division by the scale of 16. Its largest component becomes
       // 32768 / 16 = 2048, which takes 12 bits, declared as 11.
       h.sliceOriginBitsMinus1 = 11;
     }},
    {"GPS-level origin scale", 1,
     [](auto&, auto& g, auto& h) {
       g.sliceOriginLog2ScalePresent = false;
       // The scale now comes from the geometry set and not from the header. Dividing 4, 8, 12 by 4
       // gives 1, 2, 3, which fit in two bits.
       g.sliceOriginLog2Scale = 2;
       h = octreeHeader(4);
       h.sliceOrigin = {4, 8, 12};
       h.sliceOriginBitsMinus1 = 1;
     }},
    {"qtbt with quantisation", 6,
     [](auto&, auto& g, auto& h) {
       g.qtbtEnabled = true;
       g.positionQuantisationEnabled = true;
       // Covers every mask value from 0 to 7 once.
       h.octreeLvlAxisMasks = {1, 2, 3, 4, 5, 6, 7, 0};
       h.positionSliceQpOffset = -12;
       h.numExtraOctreeStreamLevels = 3;
     }},
    {"angular planar octree with slice angular origin", 5,
     [](auto&, auto& g, auto& h) {
       g.angularEnabled = true;
       g.planarEnabled = true;
       g.sliceAngularOriginPresent = true;
       h = octreeHeader(9);
       // The component 1 << 29 takes 30 magnitude bits, and the other two are coded at that same
       // width. Three different values also reveal a wrong axis mapping under order 5.
       h.sliceAngularOrigin = {-3, 1 << 29, 0};
     }},
    {"trisoup with non-cubic boxes", 0,
     [](auto&, auto& g, auto& h) {
       g.trisoupEnabled = true;
       g.trisoupNonCubicNodeNearOriginSideEnabled = true;
       g.trisoupNonCubicNodeFarFromOriginSideEnabled = true;
       h = octreeHeader(7);
       h.trisoupNodeSizeLog2Minus2 = 2;
       h.trisoupSamplingValueMinus1 = 3;
       h.trisoupNumSegmentsBitsMinus1 = 4;
       // 17 needs five bits, matching the declared width of 4 plus one.
       h.trisoupNumSegmentsMinus1 = 17;
       h.trisoupQuantizationBits = 2;
       h.trisoupCentroidResidualEnabled = true;
       h.trisoupHaloEnabled = true;
       h.trisoupAdaptiveHaloEnabled = true;
       h.trisoupFineRayTracingEnabled = true;
       h.trisoupNearCornerBits = 5;
       h.trisoupNearCornerLog2Scale = 1;
       // 31 fills the five declared bits. It is odd and still survives a scale of 1, so the corner
       // is held in coded units, unlike the slice origin, which is divided by its scale.
       h.trisoupNearCorner = {1, 31, 0};
       h.trisoupFarExtentBits = 12;
       h.trisoupFarExtent = {4095, 17, 1};
     }},
    {"trisoup of single-voxel blocks, boxes absent", 1,
     [](auto&, auto& g, auto& h) {
       g.trisoupEnabled = true;
       g.trisoupNonCubicNodeNearOriginSideEnabled = true;
       g.trisoupNonCubicNodeFarFromOriginSideEnabled = true;
       h = octreeHeader(3);
       // Minus 2 means a log2 size of 0, so blocks of one voxel. The value must survive although
       // it is negative.
       h.trisoupNodeSizeLog2Minus2 = -2;
       h.trisoupNumSegmentsBitsMinus1 = 30;
       h.trisoupNumSegmentsMinus1 = INT32_MAX;
     }},
    {"octree road/object motion with bi-prediction", 1,
     [](auto&, auto& g, auto& h) {
       g.interPredictionEnabled = true;
       g.globalMotionEnabled = true;
       g.biPredictionEnabled = 2;
       h = octreeHeader(14);
       h.interPredFlag = true;
       h.biPredFlag = true;
       // The last entry less 65536 is INT32_MIN + 1, the most negative difference that has a
       // signed code within 32 bits.
       h.gmMatrix = {65000, -20, 30, 1, 66000, -1, 0, 5, INT32_MIN + 65537};
       h.gmTranslation[0] = 100;
       h.gmTranslation[2] = -100;
       h.gmThresholds[0] = 50;
       h.gmThresholds[1] = -50;
       // A matrix of zeros is not the neutral one: its three diagonal entries are coded as -65536.
       h.gmMatrix2 = {0, 0, 0, 0, 0, 0, 0, 0, 0};
       h.gmTranslation2[1] = 1;
       h.gmThresholds2[0] = 5;
       h.gmThresholds2[1] = -5;
     }},
    {"octree inter without motion", 1,
     [](auto&, auto& g, auto& h) {
       // Global motion stays disabled in the set, so the inter flag is carried without matrices,
       // and these must read back as their defaults.
       g.interPredictionEnabled = true;
       h = octreeHeader(2);
       h.interPredFlag = true;
     }},
    {"predictive", 1,
     [](auto&, auto& g, auto& h) {
       g = predictiveGps();
       g.positionQuantisationEnabled = true;
       h.positionSliceQpOffset = 5;
       h.positionSliceQpFreqLog2 = -8;
       h.predGeomResidualBits[1] = 5;
     }},
    {"predictive angular with motion", 7,
     [](auto&, auto& g, auto& h) {
       g = predictiveGps();
       g.angularEnabled = true;
       g.interPredictionEnabled = true;
       g.globalMotionEnabled = true;
       h.predGeomMinRadius = 1 << 16;
       h.interPredFlag = true;
       // Here the first motion is present, the opposite of the predictive case tested on its own
       // above.
       h.predGeomMotionPresent = true;
       h.gmMatrix[4] = 65535;
       h.gmTranslation[1] = -7;
       h.gmThresholds[0] = 1;
       h.gmThresholds[1] = 2;
     }},
  };
  for (const auto& c : cases) {
    auto sps = spsWithOrder(c.order);
    auto gps = octreeGps();
    GeometryBrickHeader gbh;
    c.setup(sps, gps, gbh);
    // Set after the setup because most setups replace the whole header.
    gbh.gpsId = 5;
    gbh.sliceId = 77;
    gbh.footer.pointCountMinus1 = 999;
    const auto buf = brick(sps, gps, gbh);
    int head = 0, foot = 0;
    EXPECT_EQ(parseGbh(sps, gps, buf, &head, &foot), gbh) << c.name;
    // Header, footer and the five filler bytes of brick must account for the entire buffer, so a
    // field read too short or too long shows up even if the values agree.
    EXPECT_EQ(size_t(head + foot + 5), buf.size()) << c.name;
  }
}

TEST(Gbh, WrittenUnderTheEncodersSetParsesUnderTheWrittenSet)
{
  // Flags that the parameter set does not carry (trisoup of a predictive
  // tree, a slice angular origin without angular coding, inter tools
  // without the extension, ...) must not make a header carry fields that
  // the decoder of the written set skips.
  std::mt19937 rng(11);
  auto coin = [&] { return bool(rng() & 1); };
  for (int trial = 0; trial < 3000; trial++) {
    auto sps = spsWithOrder(int(rng() % 8));
    sps.profileCompatibilityBits = trial % 5 == 0 ? 1 : 0;
    sps.entropyContinuationEnabled = coin();
    sps.sliceTagBits = int(rng() % 7);
    auto gps = coin() ? octreeGps() : predictiveGps();
    gps.sliceOriginLog2ScalePresent = coin();
    gps.angularEnabled = coin();
    // One entry in each laser table keeps the three lists the same length when the angular flag
    // comes up.
    gps.lasersTheta = gps.lasersZ = gps.lasersNumPhiPerTurn = {0};
    gps.sliceAngularOriginPresent = coin();
    gps.trisoupEnabled = coin();
    gps.trisoupNonCubicNodeNearOriginSideEnabled = coin();
    gps.trisoupNonCubicNodeFarFromOriginSideEnabled = coin();
    gps.qtbtEnabled = coin();
    gps.positionQuantisationEnabled = coin();
    gps.interPredictionEnabled = coin();
    gps.globalMotionEnabled = coin();
    gps.biPredictionEnabled = int(rng() % 3);
    gps.pointCountMetadata = coin();

    // At least one level, because without trisoup a count of zero cannot be coded.
    GeometryBrickHeader gbh = octreeHeader(1 + int(rng() % 6));
    // Shifts a six-bit number down to the declared tag width. With 2 bits, 63 >> 4 = 3 still fits;
    // with 0 bits the tag is 0.
    gbh.sliceTag = int(rng() % 64) >> (6 - sps.sliceTagBits);
    gbh.entropyContinuationFlag = coin();
    gbh.sliceAngularOrigin = {int(rng() % 9) - 4, 77, -5};
    gbh.trisoupNodeSizeLog2Minus2 = 1;
    gbh.trisoupHaloEnabled = coin();
    gbh.trisoupNearCornerBits = 3;
    gbh.trisoupFarExtentBits = 2;
    gbh.interPredFlag = coin();
    gbh.biPredFlag = coin();
    gbh.lpuType = int(rng() % 2);
    gbh.predGeomMotionPresent = coin();
    gbh.footer.pointCountMinus1 = 41;
    // The list length is unrelated to the level count on purpose of the size check below: the
    // footer written must still have the length that the parser derives.
    gbh.footer.octreeLvlPointCounts.assign(rng() % 8, 3);

    const auto buf = brick(sps, gps, gbh, 3);
    // The set as a decoder would know it, without the flags that its payload does not carry. The
    // brick above was written under the original set.
    const auto written = parseGps(write(sps, gps));
    int head = 0, foot = 0;
    const auto parsed = parseGbh(sps, written, buf, &head, &foot);
    // Asserted before the bytes are compared, since a field present on one side only would shift
    // everything after it.
    ASSERT_EQ(size_t(head + foot + 3), buf.size()) << "trial " << trial;
    // Written again under the set as read, the header is the same.
    EXPECT_EQ(brick(sps, written, parsed, 3), buf) << "trial " << trial;
  }
}

//============================================================================

namespace {

// A default set uses the RAHT transform, the case with the fewest header fields used here.
AttributeParameterSet
rahtAps()
{
  return AttributeParameterSet{};
}

// Holds the header alone. Tests that need coded values after it append them themselves.
PayloadBuffer
abhPayload(
  const SequenceParameterSet& sps, const AttributeParameterSet& aps,
  const AttributeBrickHeader& abh)
{
  PayloadBuffer buf(kAttributeBrick);
  write(sps, aps, abh, &buf);
  return buf;
}

}  // namespace

// Fixes the order of the shortest attribute header: the set id, the attribute index and slice id,
// then an empty marker for each of QP layers, regions and RAHT layers.
TEST(Abh, MinimalRahtHeader)
{
  const auto sps = spsWithOrder(1);
  AttributeBrickHeader abh;
  abh.apsId = 5;
  abh.attrIdx = 1;
  abh.sliceId = 3;
  const auto expected = fields([](auto& bs) {
    bs.writeUn(4, 5);
    bs.writeUn(3, 0);
    bs.writeUe(1);
    bs.writeUe(3);
    bs.write(0);  // no layers
    bs.writeUe(0);  // no regions
    bs.write(0);  // no RAHT layers
  });
  const auto buf = abhPayload(sps, rahtAps(), abh);
  EXPECT_EQ(toHex(buf), toHex(expected));
  int bytes = 0;
  EXPECT_EQ(parseAbh(sps, rahtAps(), buf, &bytes), abh);
  EXPECT_EQ(bytes, int(buf.size()));
}

// Each coefficient is coded as the difference from the previous one, and the first as the
// difference from 4. So 4, 4, 6 gives 0, 0, 2. Two levels of detail carry three coefficients, one
// more than the count.
TEST(Abh, CoefficientsAreCodedAsDifferencesFromFour)
{
  const auto sps = spsWithOrder(1);
  AttributeParameterSet lift;
  lift.transformType = AttributeEncoding::Lift;
  lift.lastComponentPredictionEnabled = true;
  lift.levelOfDetailCount = 2;
  AttributeBrickHeader abh;
  abh.lastComponentPredCoeffs = {4, 4, 6};
  auto expected = fields([](auto& bs) {
    bs.writeUn(7, 0);
    bs.writeUe(0);
    bs.writeUe(0);
    bs.writeSe(0);
    bs.writeSe(0);
    bs.writeSe(2);
    bs.write(0);
    bs.writeUe(0);
    bs.write(0);
  });
  EXPECT_EQ(toHex(abhPayload(sps, lift, abh)), toHex(expected));
  EXPECT_EQ(parseAbh(sps, lift, abhPayload(sps, lift, abh)), abh);

  // Lifting differences are full integers; prediction differences wrap to
  // eight bits.  Both restore the same coefficients.
  abh.lastComponentPredCoeffs = {127, -128, 127};
  expected = fields([](auto& bs) {
    bs.writeUn(7, 0);
    bs.writeUe(0);
    bs.writeUe(0);
    // 127 - 4 = 123, then -128 - 127 = -255, then 127 + 128 = 255; none of them is reduced to
    // eight bits.
    bs.writeSe(123);
    bs.writeSe(-255);
    bs.writeSe(255);
    bs.write(0);
    bs.writeUe(0);
    bs.write(0);
  });
  EXPECT_EQ(toHex(abhPayload(sps, lift, abh)), toHex(expected));
  EXPECT_EQ(parseAbh(sps, lift, abhPayload(sps, lift, abh)), abh);

  AttributeParameterSet pred;
  pred.transformType = AttributeEncoding::Pred;
  pred.interComponentPredictionEnabled = true;
  pred.levelOfDetailCount = 1;
  AttributeBrickHeader ic;
  // One entry for each of two coefficient positions (one level plus one). The first component of
  // each entry is 0 because it is not coded; the other two each have their own running difference.
  ic.interComponentPredCoeffs = {{0, -128, 4}, {0, 127, -1}};
  expected = fields([](auto& bs) {
    bs.writeUn(7, 0);
    bs.writeUe(0);
    bs.writeUe(0);
    bs.writeSe(124);  // -128 - 4 wraps to 124
    bs.writeSe(0);
    bs.writeSe(-1);  // 127 - -128 wraps to -1
    // The third component runs separately from the second: 4 - 4 = 0 in the first entry, then -1 -
    // 4 = -5 here.
    bs.writeSe(-5);
    bs.write(0);
    bs.writeUe(0);
    bs.write(0);
  });
  EXPECT_EQ(toHex(abhPayload(sps, pred, ic)), toHex(expected));
  EXPECT_EQ(parseAbh(sps, pred, abhPayload(sps, pred, ic)), ic);

  // Single-component attributes carry no inter-component coefficients.
  ic.attrIdx = 1;
  const auto single = parseAbh(sps, pred, abhPayload(sps, pred, ic));
  EXPECT_TRUE(single.interComponentPredCoeffs.empty());
}

// The parser derives the number of coefficients from the attribute set, so the writer must emit
// that number whatever the length of its list. Three levels of detail call for four.
TEST(Abh, ExactlyTheParsedNumberOfCoefficientsIsCoded)
{
  const auto sps = spsWithOrder(1);
  AttributeParameterSet lift;
  lift.transformType = AttributeEncoding::Lift;
  lift.lastComponentPredictionEnabled = true;
  lift.levelOfDetailCount = 3;

  // A short list continues with its last coefficient; an empty one codes
  // all coefficients as 4.
  AttributeBrickHeader abh;
  abh.lastComponentPredCoeffs = {6};
  auto parsed = parseAbh(sps, lift, abhPayload(sps, lift, abh));
  EXPECT_EQ(parsed.lastComponentPredCoeffs, std::vector<int8_t>({6, 6, 6, 6}));
  abh.lastComponentPredCoeffs.clear();
  parsed = parseAbh(sps, lift, abhPayload(sps, lift, abh));
  EXPECT_EQ(parsed.lastComponentPredCoeffs, std::vector<int8_t>({4, 4, 4, 4}));

  // Scalable lifting always codes 21, whatever the level count; surplus
  // entries are not coded.
  lift.aps_scalable_enable_flag = true;
  abh.lastComponentPredCoeffs.assign(30, 3);
  // These offsets come after the coefficients in the header. Reading them back intact shows that
  // exactly 21 were written, as one more or fewer would shift them.
  abh.qpLayerOffsetsLuma = {1};
  abh.qpLayerOffsetsChroma = {2};
  parsed = parseAbh(sps, lift, abhPayload(sps, lift, abh));
  EXPECT_EQ(parsed.lastComponentPredCoeffs, std::vector<int8_t>(21, 3));
  EXPECT_EQ(parsed.qpLayerOffsetsChroma, abh.qpLayerOffsetsChroma);
}

// Fixes how QP regions and RAHT coefficient offsets are laid out for an attribute with a single
// component.
TEST(Abh, RegionsAndRahtOffsets)
{
  const auto sps = spsWithOrder(1);
  AttributeBrickHeader abh;
  abh.attrIdx = 1;  // one component
  abh.qpRegionBitsMinus1 = 0;
  // Origin, size and two offsets. Attribute 1 has one component, so -4 is coded and 9 is not.
  abh.qpRegions.push_back({{1, 0, 1}, {1, 1, 1}, {-4, 9}});
  abh.rahtAcCoeffQpOffsetsLuma = {{1, 2, 3, 4, 5, 6, 7}, {0, 0, 0, 0, 0, 0, -1}};
  abh.rahtAcCoeffQpOffsetsChroma = {{7, 6, 5, 4, 3, 2, 1}, {0, 0, 0, 0, 0, 0, 1}};
  const auto expected = fields([&](auto& bs) {
    bs.writeUn(7, 0);
    bs.writeUe(1);
    bs.writeUe(0);
    bs.write(0);
    bs.writeUe(1);  // one region
    bs.writeUe(0);
    bs.writeUn(3, 5);  // origin 1 0 1, one bit each
    // Sizes are coded less one, which lets a size of 1 fit the declared width of a single bit.
    bs.writeUn(3, 0);  // size 1 1 1 coded as zeros
    bs.writeSe(-4);  // one offset for one component
    bs.write(1);
    bs.writeUe(1);  // two RAHT layers
    for (int layer = 0; layer < 2; layer++)
      for (int k = 0; k < 7; k++) {
        // The two lists alternate coefficient by coefficient: luma 1, chroma 7, luma 2, chroma 6,
        // and so on. Both are coded even though the attribute has only one component.
        bs.writeSe(abh.rahtAcCoeffQpOffsetsLuma[layer][k]);
        bs.writeSe(abh.rahtAcCoeffQpOffsetsChroma[layer][k]);
      }
  });
  const auto buf = abhPayload(sps, rahtAps(), abh);
  EXPECT_EQ(toHex(buf), toHex(expected));
  const auto parsed = parseAbh(sps, rahtAps(), buf);
  EXPECT_EQ(parsed.qpRegions[0].regionQpOffset[1], 0);
  // The second offset was not coded and reads back as 0, so the source is adjusted before the full
  // comparison.
  abh.qpRegions[0].regionQpOffset[1] = 0;
  EXPECT_EQ(parsed, abh);
}

// Both flags are coded only when the attribute set enables inter prediction; otherwise they read
// back as false although the header had them set.
TEST(Abh, InterFlagsFollowTheParameterSet)
{
  const auto sps = spsWithOrder(1);
  AttributeBrickHeader abh;
  abh.attrInterPredFlag = true;
  abh.attrInterRefUnsuitable = true;
  auto aps = rahtAps();
  auto parsed = parseAbh(sps, aps, abhPayload(sps, aps, abh));
  EXPECT_FALSE(parsed.attrInterPredFlag);
  EXPECT_FALSE(parsed.attrInterRefUnsuitable);
  aps.attributeInterPredictionEnabled = true;
  parsed = parseAbh(sps, aps, abhPayload(sps, aps, abh));
  EXPECT_TRUE(parsed.attrInterPredFlag);
  EXPECT_TRUE(parsed.attrInterRefUnsuitable);
}

// Each setup enables the flags in the attribute set for the fields it fills in the header, because
// a field without its flag would read back as its default.
TEST(Abh, RoundTripsOverConfigurations)
{
  struct Case {
    const char* name;
    int order;
    std::function<void(AttributeParameterSet&, AttributeBrickHeader&)> setup;
  };
  const Case cases[] = {
    {"raht", 1, [](auto&, auto&) {}},
    {"everything", 3,
     [](auto& a, auto& h) {
       a.transformType = AttributeEncoding::Pred;
       a.interComponentPredictionEnabled = true;
       a.levelOfDetailCount = 4;
       a.sliceDist2DeltasPresent = true;
       a.aps_slice_qp_deltas_present_flag = true;
       a.attributeInterPredictionEnabled = true;
       h.attrDist2Delta = -6;
       // Four levels of detail give five entries. Their first component stays 0, as it is not
       // carried.
       h.interComponentPredCoeffs = {
         {0, 4, 4}, {0, -128, 127}, {0, 0, 0}, {0, 100, -100}, {0, 1, 2}};
       h.attrQpDeltaLuma = -51;
       h.attrQpDeltaChroma = 51;
       h.qpLayerOffsetsLuma = {1, -2, 3};
       h.qpLayerOffsetsChroma = {0, 0, -9};
       h.qpRegionBitsMinus1 = 31;
       // A declared width of 32 bits holds the largest origin, and INT32_MAX as a size is coded
       // less one.
       h.qpRegions.push_back({{0, 1 << 30, INT32_MAX}, {INT32_MAX, 1, 2}, {3, -3}});
       h.qpRegions.push_back({{5, 6, 7}, {8, 9, 10}, {0, 1}});
       h.rahtAcCoeffQpOffsetsLuma = {std::vector<int>(7, -2)};
       h.rahtAcCoeffQpOffsetsChroma = {std::vector<int>(7, 2)};
       h.attrInterPredFlag = true;
     }},
    {"lifting", 6,
     [](auto& a, auto& h) {
       a.transformType = AttributeEncoding::Lift;
       a.lastComponentPredictionEnabled = true;
       a.levelOfDetailCount = 0;
       // Without levels of detail one coefficient remains, coded as -7 - 4 = -11.
       h.lastComponentPredCoeffs = {-7};
       h.qpRegionBitsMinus1 = 4;
       h.qpRegions.push_back({{1, 2, 3}, {4, 5, 6}, {7, 8}});
     }},
  };
  for (const auto& c : cases) {
    const auto sps = spsWithOrder(c.order);
    AttributeParameterSet aps;
    AttributeBrickHeader abh;
    c.setup(aps, abh);
    abh.apsId = 11;
    abh.sliceId = 2024;
    auto buf = abhPayload(sps, aps, abh);
    const size_t headerSize = buf.size();
    // A byte after the header proves that the reported length stops at the header's end and is not
    // simply the size of the buffer.
    buf.push_back(char(0x55));  // coded values follow
    int bytes = 0;
    EXPECT_EQ(parseAbh(sps, aps, buf, &bytes), abh) << c.name;
    EXPECT_EQ(size_t(bytes), headerSize) << c.name;
    // The ids come first in the header, so they can be read without any parameter set and must
    // agree with the full header.
    const auto ids = parseAbhIds(buf);
    EXPECT_EQ(ids.apsId, abh.apsId);
    EXPECT_EQ(ids.attrIdx, abh.attrIdx);
    EXPECT_EQ(ids.sliceId, abh.sliceId);
  }
}

TEST(Abh, WrittenUnderTheEncodersSetParsesUnderTheWrittenSet)
{
  // As for geometry brick headers: a flag of the attribute parameter set
  // that the set does not carry (slice distance deltas of periodic
  // decimation, inter prediction without the extension) must not make the
  // header carry a field that the decoder of the written set skips.
  std::mt19937 rng(23);
  auto coin = [&] { return bool(rng() & 1); };
  for (int trial = 0; trial < 3000; trial++) {
    auto sps = spsWithOrder(int(rng() % 8));
    sps.profileCompatibilityBits = trial % 4 == 0 ? 1 : 0;
    AttributeParameterSet aps;
    aps.transformType = AttributeEncoding(rng() % 4);
    // Three neighbours, and below it three direct predictors, keep the set acceptable to parseAps
    // for every random transform.
    aps.numberOfNearestNeighborsInPredictionMinus1 = 2;
    aps.lod_neigh_bias = {1, 1, 1};
    aps.max_num_direct_predictors = 3;
    aps.aps_scalable_enable_flag = coin();
    aps.levelOfDetailCount = int(rng() % 4);
    aps.lodDecimator = LodDecimationMethod(rng() % 3);
    aps.lodSamplingPeriod.assign(size_t(aps.levelOfDetailCount), 4);
    aps.sliceDist2DeltasPresent = coin();
    aps.aps_slice_qp_deltas_present_flag = coin();
    aps.lastComponentPredictionEnabled = coin();
    aps.interComponentPredictionEnabled = coin();
    aps.attributeInterPredictionEnabled = coin();

    AttributeBrickHeader abh;
    abh.attrIdx = int(rng() % 2);
    abh.attrDist2Delta = -3;
    // The list lengths are chosen without regard to the level count, so the writer has to extend
    // short lists and cut long ones to the length that the parser derives.
    abh.lastComponentPredCoeffs.assign(rng() % 5, 2);
    abh.interComponentPredCoeffs.assign(rng() % 5, Vec3<int8_t>(0, 1, -1));
    abh.attrQpDeltaLuma = 2;
    abh.qpLayerOffsetsLuma = abh.qpLayerOffsetsChroma = {1, -1};
    abh.attrInterPredFlag = coin();
    abh.attrInterRefUnsuitable = coin();

    const auto buf = abhPayload(sps, aps, abh);
    // The attribute set as a decoder would see it. Only flags that survive this step may decide
    // which fields the parser expects.
    const auto written = parseAps(write(sps, aps));
    int bytes = 0;
    const auto parsed = parseAbh(sps, written, buf, &bytes);
    // The payload has no data after the header, so the parser must consume it completely.
    ASSERT_EQ(size_t(bytes), buf.size()) << "trial " << trial;
    // Writing the parsed header under the set as read must give the same bytes, which also catches
    // fields read in the wrong place with the right total length.
    EXPECT_EQ(abhPayload(sps, written, parsed), buf) << "trial " << trial;
  }
}
