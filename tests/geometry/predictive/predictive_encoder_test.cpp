// The encoder of prediction trees against the decoder, over a table of
// settings and clouds, with the residual widths, the cost model and the
// encoder's edge cases worked by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <limits>
#include <stdexcept>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "geometry/predictive/geometry_predictive_encoder.h"
#include "geometry/predictive/pred_geom_test_util.h"

namespace zel {
namespace {

using namespace test;
using Points = std::vector<Vec3<int32_t>>;
using Sort = PredGeomEncOpts::SortMode;

//============================================================================
// Settings and clouds

struct Config {
  const char* name;
  bool angular = true;
  bool azimuthQuant = false;
  bool secondaryResidual = true;
  int lasers = 16;
  int azimuthBits = 5;
  int radiusShift = 0;
  // Azimuth units between two samples of a laser, and the speed coded.
  int sampleStep = 512;
  int azimuthSpeed = 512;
  bool posQuant = false;
  int baseQp = 0;
  int qpMultLog2 = 0;
  int qpFreqLog2 = 8;
  bool unique = true;
  Sort sort = Sort::Morton;
  int treePtsMax = 1100000;
  int lasersPerBeam = 1;
  int maxPredIdx = 3;
  int maxPredIdxTested = -1;
  bool laserAngles = false;
  // Every seventh point is followed by a copy.
  bool copies = false;
  bool inter = false;
  bool globalMotion = false;
  int interAzimScaleLog2 = 1;
};

// The head sits inside the slice; slice coordinates are all positive.
const Vec3<int32_t> kHead{60000, 60000, 3000};

GeometryParameterSet
gpsOf(const Config& c)
{
  GeometryParameterSet gps;
  gps.geomTreeType = true;
  gps.mergeDuplicatedPoints = c.unique;
  gps.positionQuantisationEnabled = c.posQuant;
  gps.positionBaseQp = c.baseQp;
  gps.positionQpMultiplierLog2 = c.qpMultLog2;
  gps.positionBaseQpFreqLog2 = c.qpFreqLog2;
  gps.angularEnabled = c.angular;
  gps.lidarHeadPosition = kHead;
  if (c.angular) {
    for (int l = 0; l < c.lasers; l++) {
      const double t = c.lasers == 1 ? 0.0 : -0.3 + 0.45 * l / (c.lasers - 1);
      gps.lasersTheta.push_back(int32_t(std::lround(t * 262144)));
      gps.lasersZ.push_back(int32_t(std::lround(15.8 * t * 8)));
    }
  }
  gps.positionAzimuthScaleLog2 = c.azimuthBits;
  gps.positionAzimuthSpeedMinus1 = c.azimuthSpeed - 1;
  gps.positionRadiusInvScaleLog2 = c.radiusShift;
  gps.predGeomAzimuthQuantization = c.azimuthQuant;
  gps.secondaryResidualDisabled = !c.secondaryResidual;
  gps.predGeomMaxPredIdx = c.maxPredIdx;
  gps.predGeomRadiusPredThreshold = 2048 >> c.radiusShift;
  gps.interPredictionEnabled = c.inter;
  gps.globalMotionEnabled = c.globalMotion;
  gps.interAzimScaleLog2 = c.interAzimScaleLog2;
  return gps;
}

PredGeomEncOpts
optsOf(const Config& c)
{
  PredGeomEncOpts o;
  o.predGeomSort = c.sort;
  o.predGeomTreePtsMax = c.treePtsMax;
  o.predGeomLasersPerBeam = c.lasersPerBeam;
  o.predGeomMaxPredIdxTested = c.maxPredIdxTested;
  return o;
}

// A street scan in the sensor's own order (azimuth column by column, each
// laser in turn): road, two walls, a horizon, a fence, some noise, a few
// gaps.  The
// reflectance names the point's place in the scan.
ZELPointSet3
streetScan(const Config& c, uint32_t seed, int columns = 48)
{
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 20);
  std::uniform_int_distribution<int> gap(0, 30);
  const int lasers = std::max(c.lasers, 4);
  const int turn = 1 << (c.azimuthBits + 12);
  ZELPointSet3 cloud;
  cloud.setReflectancesPresent(true);
  cloud.setLaserAnglesPresent(c.laserAngles);
  for (int col = 0; col < columns; col++) {
    // Across the seam of the azimuth at half a turn.
    const double phi = 2 * M_PI * (double(col) * c.sampleStep / turn + 0.48);
    for (int l = 0; l < lasers; l++) {
      if (gap(rng) == 0)
        continue;
      const double t = -0.3 + 0.45 * l / (lasers - 1);
      double rho = 50000;
      if (t < 0)
        rho = std::min(rho, 2000 / -t);
      if (std::abs(std::sin(phi)) > 1e-6)
        rho = std::min(rho, 9000 / std::abs(std::sin(phi)));
      // A fence in front of every other column: radii that jump back and
      // forth, which the radius list predicts.
      if (col % 2 && t < 0.05)
        rho = std::min(rho, 1500.0);
      rho = std::max(300.0, rho + noise(rng));
      const size_t i = cloud.getPointCount();
      cloud.resize(i + 1);
      cloud[i] = {
        kHead[0] + int32_t(std::lround(rho * std::cos(phi))),
        kHead[1] + int32_t(std::lround(rho * std::sin(phi))),
        kHead[2] + int32_t(std::lround(rho * t))};
      cloud.getReflectance(i) = uint16_t(i);
      if (c.laserAngles)
        cloud.getLaserAngle(i) = l == lasers / 2 ? 90 : l;
      if (c.copies && i % 7 == 0) {
        cloud.resize(i + 2);
        cloud[i + 1] = cloud[i];
        cloud.getReflectance(i + 1) = uint16_t(i + 1);
        if (c.laserAngles)
          cloud.getLaserAngle(i + 1) = cloud.getLaserAngle(i);
      }
    }
  }
  return cloud;
}

// The header the engine would hand over: root sizes of the cloud's box.
GeometryBrickHeader
headerFor(const ZELPointSet3& cloud)
{
  GeometryBrickHeader gbh;
  gbh.sliceOrigin = {0, 0, 0};
  gbh.positionSliceQpFreqLog2 = 0;
  Vec3<int32_t> hi{1, 1, 1};
  for (const auto& p : cloud.positions)
    hi = max(hi, p);
  for (int k = 0; k < 3; k++)
    gbh.rootNodeSizeLog2[k] = bitLength(uint64_t(std::max<int64_t>(int64_t(hi[k]) + 1, 2) - 1));
  gbh.rootNodeMaxSizeLog2 =
    std::max({gbh.rootNodeSizeLog2[0], gbh.rootNodeSizeLog2[1], gbh.rootNodeSizeLog2[2]});
  return gbh;
}

struct Encoded {
  GeometryBrickHeader gbh;
  ZELPointSet3 cloud;
  Points spherical;
  std::vector<uint8_t> data;
};

Encoded
encodeBrick(
  const PredGeomEncOpts& opts, const GeometryParameterSet& gps, GeometryBrickHeader gbh,
  ZELPointSet3 cloud, PredGeomPredictor& predictor, PredGeomContexts& contexts)
{
  EntropyEncoderWrapper enc;
  enc.setBuffer(32 * cloud.getPointCount() + 1024);
  enc.setBypassBinCodingWithoutProbUpdate(true);
  enc.start();
  Encoded out;
  encodePredictiveGeometry(opts, gps, gbh, cloud, &out.spherical, predictor, contexts, enc);
  gbh.footer.pointCountMinus1 = int(cloud.getPointCount()) - 1;
  const size_t n = enc.stop();
  out.data.assign(enc.buffer(), enc.buffer() + n);
  out.gbh = gbh;
  out.cloud = std::move(cloud);
  return out;
}

void
expectSameMaps(const PredGeomPredictor& a, const PredGeomPredictor& b)
{
  EXPECT_EQ(a.numLasers, b.numLasers);
  EXPECT_EQ(a.refMaps, b.refMaps);
  EXPECT_EQ(a.motionRefMaps, b.motionRefMaps);
  EXPECT_EQ(a.curMaps, b.curMaps);
}

std::vector<Vec3<int32_t>>
sorted(std::vector<Vec3<int32_t>> v)
{
  std::sort(v.begin(), v.end());
  return v;
}

// The motion of every frame: a small turn and a shift, moved points
// predicted through indexes 2 and 3.
MotionParameters
testMotion(int frames)
{
  MotionParameters m;
  for (int f = 0; f < frames; f++) {
    m.fixedPointMatrices.push_back({65530, -800, 0, 800, 65530, 0, 0, 0, 65536});
    m.matrices.push_back({1, 0, 0, 0, 1, 0, 0, 0, 1});
    m.translations.push_back({150, -40, 0});
    m.zThresholds.push_back({-1900, -2100});
    m.largeMotion.push_back(f != 1);
  }
  m.numFrames = frames;
  return m;
}

//============================================================================

TEST(PredGeomEncoder, EncoderAgainstDecoder)
{
  const Config cases[] = {
    {"cartesian", false},
    {.name = "cartesian, position quantisation", .angular = false, .posQuant = true,
     .baseQp = 10, .qpMultLog2 = 1},
    {.name = "cartesian, qp period 1, copies", .angular = false, .posQuant = true,
     .baseQp = 0, .qpFreqLog2 = 0, .unique = false, .copies = true},
    {.name = "angular"},
    {.name = "angular, no secondary residual", .secondaryResidual = false},
    {.name = "angular, azimuth quantised", .azimuthQuant = true},
    {.name = "angular, azimuth quantised, no secondary", .azimuthQuant = true,
     .secondaryResidual = false},
    {.name = "one laser", .lasers = 1, .unique = false, .copies = true},
    {.name = "one laser, azimuth quantised", .azimuthQuant = true, .lasers = 1},
    {.name = "R 2", .radiusShift = 2},
    {.name = "R 2, azimuth quantised", .azimuthQuant = true, .radiusShift = 2},
    {.name = "A 0", .azimuthBits = 0, .sampleStep = 16, .azimuthSpeed = 16},
    {.name = "A 19", .azimuthBits = 19, .sampleStep = 1 << 21, .azimuthSpeed = 1 << 21},
    {.name = "A 19, azimuth quantised", .azimuthQuant = true, .azimuthBits = 19,
     .sampleStep = 1 << 21, .azimuthSpeed = 1 << 21},
    {.name = "speed 1", .azimuthSpeed = 1},
    {.name = "position quantisation", .posQuant = true, .baseQp = 4},
    {.name = "sort none", .sort = Sort::None},
    {.name = "sort azimuth", .sort = Sort::Azimuth},
    {.name = "sort radius", .sort = Sort::Radius},
    {.name = "sort laser angle, none given", .sort = Sort::LaserAngle},
    {.name = "sort laser angle", .sort = Sort::LaserAngle, .laserAngles = true},
    {.name = "cartesian, laser angles", .angular = false, .sort = Sort::Azimuth,
     .laserAngles = true},
    {.name = "cartesian, sort radius", .angular = false, .sort = Sort::Radius},
    {.name = "two lasers a beam", .lasersPerBeam = 2},
    {.name = "all lasers one beam", .lasersPerBeam = 40},
    // In azimuth order the fence makes the radius list pay.
    {.name = "max pred idx 0", .azimuthQuant = true, .sort = Sort::Azimuth, .maxPredIdx = 0},
    {.name = "max pred idx 1", .azimuthQuant = true, .sort = Sort::Azimuth, .maxPredIdx = 1},
    {.name = "max pred idx 7", .azimuthQuant = true, .sort = Sort::Azimuth, .maxPredIdx = 7},
    {.name = "max pred idx 7, 2 tested", .azimuthQuant = true, .sort = Sort::Azimuth,
     .maxPredIdx = 7, .maxPredIdxTested = 2},
    {.name = "max pred idx 1, 0 tested", .azimuthQuant = true, .sort = Sort::Azimuth,
     .maxPredIdx = 1, .maxPredIdxTested = 0},
    {.name = "several groups", .treePtsMax = 97},
    {.name = "several groups, azimuth quantised", .azimuthQuant = true, .treePtsMax = 150},
    {.name = "cartesian, several groups", .angular = false, .treePtsMax = 61},
    {.name = "inter", .sort = Sort::Azimuth, .inter = true},
    {.name = "inter, key shift 0", .sort = Sort::Azimuth, .inter = true,
     .interAzimScaleLog2 = 0},
    {.name = "inter, azimuth quantised", .azimuthQuant = true, .sort = Sort::Azimuth,
     .inter = true},
    {.name = "inter, global motion", .sort = Sort::Azimuth, .inter = true,
     .globalMotion = true},
    {.name = "inter, global motion, azimuth quantised", .azimuthQuant = true,
     .sort = Sort::Azimuth, .inter = true, .globalMotion = true, .interAzimScaleLog2 = 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GeometryParameterSet gps = gpsOf(c);
    const PredGeomEncOpts opts = optsOf(c);
    PredGeomPredictor encPredictor, decPredictor;
    PredGeomContexts encCtx, decCtx;
    if (c.globalMotion)
      encPredictor.motion = decPredictor.motion = testMotion(3);
    encPredictor.globalMotionEnabled = decPredictor.globalMotionEnabled = c.globalMotion;

    std::vector<size_t> bytes;
    for (int frame = 0; frame < (c.inter ? 3 : 1); frame++) {
      SCOPED_TRACE(frame);
      // The second frame repeats the first: inter prediction finds it.
      const ZELPointSet3 cloud = streetScan(c, frame == 2 ? 9 : 1);
      const GeometryBrickHeader gbh = headerFor(cloud);
      if (frame > 0) {
        encPredictor.updateFrame(gps);
        decPredictor.updateFrame(gps);
      }
      encPredictor.startBrick(frame > 0);
      decPredictor.startBrick(frame > 0);

      Encoded e;
      DecodedSlice d;
      testing::internal::CaptureStdout();
      try {
        e = encodeBrick(opts, gps, gbh, cloud, encPredictor, encCtx);
        d = decodeForest(gps, e.gbh, e.data, decPredictor, decCtx);
      }
      catch (const std::exception& ex) {
        testing::internal::GetCapturedStdout();
        FAIL() << ex.what();
      }
      testing::internal::GetCapturedStdout();
      bytes.push_back(e.data.size());

      ASSERT_EQ(d.positions.size(), cloud.getPointCount());
      EXPECT_EQ(d.positions, e.cloud.positions);
      EXPECT_EQ(d.spherical, e.spherical);
      EXPECT_TRUE(decCtx == encCtx);
      EXPECT_EQ(e.spherical.size(), c.angular ? cloud.getPointCount() : 0u);
      EXPECT_EQ(
        e.gbh.predGeomMinRadius,
        c.angular && c.treePtsMax >= int(cloud.getPointCount())
          ? (*std::min_element(
              e.spherical.begin(), e.spherical.end(),
              [](auto& a, auto& b) { return a[0] < b[0]; }))[0]
          : 0);

      // Lossless without position quantisation, unless azimuth
      // quantisation goes without the secondary residual.
      const bool lossless =
        !c.posQuant && (!c.angular || c.secondaryResidual);
      if (lossless) {
        EXPECT_EQ(sorted(e.cloud.positions), sorted(cloud.positions));
      }
      // Attributes travel with their points.
      ASSERT_TRUE(e.cloud.hasReflectances());
      std::vector<uint16_t> refl = e.cloud.reflectances;
      std::sort(refl.begin(), refl.end());
      for (size_t i = 0; i < refl.size(); i++)
        EXPECT_EQ(refl[i], uint16_t(i));
      EXPECT_FALSE(e.cloud.hasLaserAngles());
      if (lossless) {
        for (size_t i = 0; i < e.cloud.getPointCount(); i++)
          EXPECT_EQ(e.cloud.positions[i], cloud[e.cloud.reflectances[i]]);
      }

      if (c.inter) {
        encPredictor.insertCodedPoints(e.spherical);
        decPredictor.insertCodedPoints(d.spherical);
      }
      expectSameMaps(encPredictor, decPredictor);
    }
    if (c.inter && !c.globalMotion) {
      EXPECT_LT(bytes[1] * 2, bytes[0]);
    }
  }
}

//============================================================================
// Residual widths

std::vector<int>
widthsOf(const GeometryParameterSet& gps, GeometryBrickHeader gbh)
{
  for (int k = 0; k < 3; k++)
    gbh.predGeomResidualBits[k] = 0;
  gbh.predGeomMinRadius = 77;
  setPredGeomResidualWidths(predGeomSettings(gps, gbh), gbh);
  EXPECT_EQ(gbh.predGeomMinRadius, 0);
  return {gbh.predGeomResidualBits[0], gbh.predGeomResidualBits[1], gbh.predGeomResidualBits[2]};
}

TEST(PredGeomEncoder, ResidualWidths)
{
  // Without angular coding, from the root sizes: s = 4 gives m = 15,
  // bitlength(bitlength(14)) = 3; s = 10 gives 4; s = 0 gives m = 1 and
  // the floor of 1; s = 31 gives 5, and s = 32 would give 6, held at 5.
  GeometryParameterSet gps = gpsOf({.name = "", .angular = false});
  GeometryBrickHeader gbh;
  gbh.rootNodeSizeLog2 = {4, 10, 0};
  EXPECT_EQ(widthsOf(gps, gbh), (std::vector<int>{3, 4, 1}));
  gbh.rootNodeSizeLog2 = {31, 32, 1};
  EXPECT_EQ(widthsOf(gps, gbh), (std::vector<int>{5, 5, 1}));
  // QP 8 halves the residuals: m = 8 and 512.
  gps = gpsOf({.name = "", .angular = false, .posQuant = true, .baseQp = 8});
  gbh.rootNodeSizeLog2 = {4, 10, 10};
  EXPECT_EQ(widthsOf(gps, gbh), (std::vector<int>{2, 4, 4}));

  // With angular coding: the origin (100, -50) in a box of 1024 x 256
  // reaches (923, 305), rho max = 972, raised by 2 << R.
  auto angularGps = [](int lasers, int R, bool azQuant, int speed = 363) {
    Config c{.name = "", .azimuthQuant = azQuant, .lasers = lasers, .radiusShift = R,
             .azimuthSpeed = speed};
    GeometryParameterSet g = gpsOf(c);
    g.lidarHeadPosition = {100, -50, 0};
    return g;
  };
  gbh.rootNodeSizeLog2 = {10, 8, 5};
  // 974: bitlength(bitlength(973)) = 4; h = 181: 4; one laser: 6.
  EXPECT_EQ(widthsOf(angularGps(1, 0, false), gbh), (std::vector<int>{4, 4, 6}));
  EXPECT_EQ(widthsOf(angularGps(2, 0, false), gbh)[2], 0);
  EXPECT_EQ(widthsOf(angularGps(3, 0, false), gbh)[2], 1);
  EXPECT_EQ(widthsOf(angularGps(64, 0, false), gbh)[2], 3);
  // R = 2: (980 + 2) >> 2 = 245, width 4.
  EXPECT_EQ(widthsOf(angularGps(16, 2, false), gbh)[0], 4);
  // Speed 1: h - 1 is negative, width 0.
  EXPECT_EQ(widthsOf(angularGps(16, 0, false, 1), gbh)[1], 0);
  // Azimuth quantisation: m = r(182 * 7792 / 2^17) = 11, width 3; with R
  // = 2, rho'' = (7840 + 2) >> 2 = 1960 and m = 3, width 2.
  EXPECT_EQ(widthsOf(angularGps(16, 0, true), gbh)[1], 3);
  EXPECT_EQ(widthsOf(angularGps(16, 2, true), gbh)[1], 2);
  // A radius of 32 bits is held at 5.
  GeometryParameterSet far = angularGps(16, 0, false);
  far.lidarHeadPosition = {0, 0, 0};
  gbh.rootNodeSizeLog2 = {31, 31, 5};
  EXPECT_EQ(widthsOf(far, gbh)[0], 5);
}

//============================================================================
// Cost model

struct CostFixture {
  EntropyEncoderWrapper coder;
  PredGeomEncoder enc;

  CostFixture(const GeometryParameterSet& gps, std::vector<int> widths)
    : enc(gps, header(widths), PredGeomEncOpts(), PredGeomContexts(), &coder)
  {}

  static GeometryBrickHeader header(const std::vector<int>& widths)
  {
    GeometryBrickHeader gbh;
    for (int k = 0; k < 3; k++)
      gbh.predGeomResidualBits[k] = widths[size_t(k)];
    return gbh;
  }
};

PredGeomCandidate
candidate(int mode, Vec3<int32_t> residual, int32_t phiMul = 0, int predIdx = 0)
{
  PredGeomCandidate c;
  c.mode = mode;
  c.residual = residual;
  c.phiMul = phiMul;
  c.predIdx = predIdx;
  return c;
}

TEST(PredGeomEncoder, CostModel)
{
  // p7 = max(1, pr >> 9); a bin 0 costs -log2(p7 / 128), a bin 1
  // -log2((128 - p7) / 128).
  EXPECT_DOUBLE_EQ(PredGeomEncoder::binCost(0, 0x8000), 1.0);
  EXPECT_DOUBLE_EQ(PredGeomEncoder::binCost(1, 0xFFFF), 7.0);
  EXPECT_DOUBLE_EQ(PredGeomEncoder::binCost(0, 0xFFFF), -std::log2(127.0 / 128));
  EXPECT_DOUBLE_EQ(PredGeomEncoder::binCost(0, 0x01FF), 7.0);
  EXPECT_DOUBLE_EQ(PredGeomEncoder::binCost(1, 0x0000), -std::log2(127.0 / 128));
  EXPECT_DOUBLE_EQ(PredGeomEncoder::binCost(0, 0xC000), -std::log2(96.0 / 128));
  // Every state, exactly as the formula gives it: the choices, and so the
  // bytes, hang on the sums.
  for (int bin = 0; bin < 2; bin++)
    for (uint32_t pr = 0; pr <= 0xFFFF; pr++) {
      const int p7 = std::max(1, int(pr >> 9));
      ASSERT_EQ(PredGeomEncoder::binCost(bin, uint16_t(pr)), -std::log2(double(bin ? 128 - p7 : p7) / 128.0))
        << bin << " " << pr;
    }

  // Cartesian, widths 3, every context at one half: one bit a bin.
  CostFixture cart(gpsOf({.name = "", .angular = false}), {3, 3, 3});
  const PredGeomNodePlace intra;
  // Mode 2 bins; (0) 1; (3) non-zero, sign, 3 class bins, 1 bypass; (-1)
  // non-zero, sign, 3 class bins.
  EXPECT_FLOAT_EQ(cart.enc.estimateBits(candidate(1, {0, 3, -1}), intra, FLT_MAX), 14);
  // Mode 0 codes no sign for its first component: 2 + (1 + 3 + 2) + 1 + 1.
  EXPECT_FLOAT_EQ(cart.enc.estimateBits(candidate(0, {5, 0, 0}), intra, FLT_MAX), 10);
  // The class bins after a first component of class 3 take context index
  // 2: made nearly certain, the three 0 bins of class 0 cost 3 x 0.0113.
  auto& c = cart.enc.ctx;
  for (int node : {0, 1, 3})
    c.ctxResNumBits[0][2][1][node] = 0xFFFF;
  const double sure0 = -std::log2(127.0 / 128);
  EXPECT_FLOAT_EQ(
    cart.enc.estimateBits(candidate(0, {5, 1, 0}), intra, FLT_MAX), 2 + 6 + 2 + 3 * sure0 + 1);
  // The mode bins with their own contexts; the inter flag by history.
  c.ctxPredMode[0] = 0x0100;
  c.ctxPredMode[1] = 0xFFFF;
  PredGeomNodePlace inter;
  inter.interAllowed = true;
  inter.history = 37;
  c.ctxInterFlag[5] = 0xC000;
  EXPECT_FLOAT_EQ(
    cart.enc.estimateBits(candidate(1, {0, 0, 0}), inter, FLT_MAX),
    7 + 7 + -std::log2(96.0 / 128) + 3);
  PredGeomCandidate ref = candidate(1, {0, 0, 0});
  ref.inter = true;
  ref.refIdx = 1;
  // One reference bin, the flag at 2 bits, three zero components.
  EXPECT_FLOAT_EQ(cart.enc.estimateBits(ref, inter, FLT_MAX), 1 + 2 + 3);
  inter.twoBinRefIdx = true;
  ref.refIdx = 3;
  EXPECT_FLOAT_EQ(cart.enc.estimateBits(ref, inter, FLT_MAX), 2 + 2 + 3);
  // Beyond the bound the running total comes back at once: here the 14
  // bits of the now expensive mode bins.
  EXPECT_FLOAT_EQ(cart.enc.estimateBits(candidate(1, {0, 3, -1}), intra, FLT_MAX), 14 + 12);
  EXPECT_FLOAT_EQ(cart.enc.estimateBits(candidate(1, {0, 3, -1}), intra, 13), 14);

  // Azimuth quantisation, maximum index 3, widths (4, 4, 3).
  CostFixture aq(gpsOf({.name = "", .azimuthQuant = true}), {4, 4, 3});
  // Index 2: 1, 1, 0; multiplier 12 in group 1: non-zero, above 1, 3
  // tree bins, escape 2 log2(4) + 1, sign; radius 5: three flags,
  // 2 bitlength(6) - 3 = 3, sign; azimuth -9: two flags,
  // 2 bitlength(9) - 2 = 6, sign; laser 1: non-zero, sign, 3 class bins.
  EXPECT_FLOAT_EQ(
    aq.enc.estimateBits(candidate(1, {5, -9, 1}, 12, 2), intra, FLT_MAX),
    3 + 11 + 7 + 9 + 5);
  // Index 3 is the last: no terminating bin.  Multiplier 9: escape 1.
  EXPECT_FLOAT_EQ(
    aq.enc.estimateBits(candidate(1, {0, 0, 0}, -9, 3), intra, FLT_MAX), 3 + 7 + 1 + 1 + 1);
  EXPECT_FLOAT_EQ(aq.enc.estimateResR(3, 0, 0, false, 0), 3 + 3 + 1);
  EXPECT_FLOAT_EQ(aq.enc.estimateResR(1, 0, 0, false, 0), 3);
  EXPECT_FLOAT_EQ(aq.enc.estimateResR(0, 0, 0, false, 0), 1);
  EXPECT_FLOAT_EQ(aq.enc.estimateResR(100, 0, 0, false, 0), 3 + 11 + 1);
  EXPECT_FLOAT_EQ(aq.enc.estimateResPhi(2, 0, false, 0), 2 + 2 + 1);
  EXPECT_FLOAT_EQ(aq.enc.estimateResPhi(-1, 0, false, 0), 3);
  EXPECT_FLOAT_EQ(aq.enc.estimateResPhi(0, 0, false, 0), 1);

  // The radius sign context follows the state words: the last radius
  // residual was negative and came with a multiplier.
  // (context [0][4 + 0 + 1], nearly sure to see a 0: a sign 1 is cheap).
  aq.enc.ctx.prevResRSign = 1;
  aq.enc.ctx.prevPhiMul = 4;
  aq.enc.ctx.ctxResRSign[0][5] = 0xFFFF;
  EXPECT_FLOAT_EQ(aq.enc.estimateResR(1, 0, 0, false, 0), 2 + sure0);
  EXPECT_FLOAT_EQ(aq.enc.estimateResR(-1, 0, 0, false, 0), 2 + 7);

  // One laser: no laser component.
  CostFixture one(gpsOf({.name = "", .lasers = 1}), {4, 4, 6});
  EXPECT_FLOAT_EQ(one.enc.estimateBits(candidate(1, {0, 0, 0}), intra, FLT_MAX), 2 + 1 + 2);
}

//============================================================================
// Edge cases

// A forest of the points in their order, through the encoder with one
// group per point at most groupSize.
Encoded
encodePoints(
  const Config& c, const Points& pts, PredGeomPredictor& predictor,
  std::vector<uint16_t> reflectances = {})
{
  ZELPointSet3 cloud;
  cloud.setReflectancesPresent(!reflectances.empty());
  cloud.resize(pts.size());
  for (size_t i = 0; i < pts.size(); i++) {
    cloud[i] = pts[i];
    if (!reflectances.empty())
      cloud.getReflectance(i) = reflectances[i];
  }
  PredGeomContexts ctx;
  return encodeBrick(optsOf(c), gpsOf(c), headerFor(cloud), cloud, predictor, ctx);
}

TEST(PredGeomEncoder, SmallSlicesAsWritten)
{
  // One point: a root in mode 0 with its position as residual, no
  // children, the end flag 1.
  const Config cart{.name = "", .angular = false, .sort = Sort::None};
  PredGeomPredictor predictor;
  Encoded e = encodePoints(cart, {{6, 0, 3}}, predictor);
  EXPECT_EQ(
    e.data, writeForest(predGeomSettings(gpsOf(cart), e.gbh), {{node(0, 0, {6, 0, 3})}}));

  // Two groups of one point: the tree of the first, the flag 0 the
  // second group writes, its tree, the flag 1.
  Config two = cart;
  two.treePtsMax = 1;
  e = encodePoints(two, {{6, 0, 3}, {1, 2, 3}}, predictor);
  EXPECT_EQ(
    e.data, writeForest(
              predGeomSettings(gpsOf(two), e.gbh),
              {{node(0, 0, {6, 0, 3})}, {node(0, 0, {1, 2, 3})}}));
  EXPECT_EQ(decodeForest(gpsOf(two), e.gbh, e.data).positions, e.cloud.positions);

  // Copies follow their node in their run order, with its reconstruction
  // (here quantised: QP 16 codes multiples of 4).
  Config copies = cart;
  copies.unique = false;
  copies.posQuant = true;
  copies.baseQp = 16;
  e = encodePoints(
    copies, {{5, 5, 5}, {5, 5, 5}, {5, 5, 5}, {9, 1, 9}, {9, 1, 9}}, predictor, {0, 1, 2, 3, 4});
  EXPECT_EQ(e.cloud.reflectances, (std::vector<uint16_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(e.cloud.positions[0], Vec3<int32_t>(4, 4, 4));
  EXPECT_EQ(e.cloud.positions[1], e.cloud.positions[0]);
  EXPECT_EQ(e.cloud.positions[2], e.cloud.positions[0]);
  EXPECT_EQ(e.cloud.positions[4], e.cloud.positions[3]);
  EXPECT_EQ(decodeForest(gpsOf(copies), e.gbh, e.data).positions, e.cloud.positions);
}

TEST(PredGeomEncoder, WidthsTooSmall)
{
  // Widths of 1 carry magnitudes up to 2.  A root at (2, 2, 2) fits mode
  // 0; its child at (4, 4, 4) only mode 1, the grandchild mode 2: each
  // node takes a candidate that fits.
  const Config cart{.name = "", .angular = false};
  const GeometryParameterSet gps = gpsOf(cart);
  GeometryBrickHeader gbh;
  for (int k = 0; k < 3; k++)
    gbh.predGeomResidualBits[k] = 1;
  gbh.footer.pointCountMinus1 = 2;
  std::vector<GNode> nodes(3);
  nodes[0].parent = -1;
  for (int i = 1; i < 3; i++) {
    nodes[size_t(i)].parent = i - 1;
    nodes[size_t(i - 1)].childrenCount = 1;
    nodes[size_t(i - 1)].children[0] = i;
  }
  auto encode = [&](Points pts) {
    EntropyEncoderWrapper coder;
    coder.setBuffer(4096);
    coder.setBypassBinCodingWithoutProbUpdate(true);
    coder.start();
    PredGeomEncoder enc(gps, gbh, PredGeomEncOpts(), PredGeomContexts(), &coder);
    PredGeomPredictor predictor;
    int32_t order[3];
    enc.encode(pts.data(), pts.data(), nodes, order, predictor);
    enc.encodeEndOfTreesFlag(true);
    const size_t n = coder.stop();
    return std::vector<uint8_t>(coder.buffer(), coder.buffer() + n);
  };
  const auto data = encode({{2, 2, 2}, {4, 4, 4}, {6, 6, 6}});
  EXPECT_EQ(
    decodeForest(gps, gbh, data).positions, (Points{{2, 2, 2}, {4, 4, 4}, {6, 6, 6}}));

  // A point 3 away from every prediction fits no candidate.
  try {
    encode({{2, 2, 2}, {4, 4, 4}, {9, 6, 6}});
    ADD_FAILURE() << "no error";
  }
  catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "predgeom: can't represent residual in any mode");
  }
}

TEST(PredGeomEncoder, ResidualsOfAzimuthQuantisation)
{
  const Config c{.name = "", .azimuthQuant = true};
  CostFixture f(gpsOf(c), {5, 5, 4});
  const auto& s = f.enc.settings;

  // At radius 0 neither a multiplier nor an azimuth residual.
  PredGeomCandidate cand;
  cand.mode = 1;
  cand.pred = {0, 100, 0};
  ASSERT_TRUE(f.enc.residualOf({0, 5000, 3}, 1 << 20, cand));
  EXPECT_EQ(cand.phiMul, 0);
  EXPECT_EQ(cand.residual, Vec3<int32_t>(0, 0, 3));

  // At radius 1000 (u = 8000, t = 4096000, v = r(t / 2^18) = 16) the step
  // stays 512: K = 1300 gives 3 steps; the rest 1300 - 1536 = -236,
  // scaled, w = r(8000 * -236 / 2^17) = -14.
  cand.pred = {990, 0, 2};
  ASSERT_TRUE(f.enc.residualOf({1000, 1300, 2}, 1 << 20, cand));
  EXPECT_EQ(azimuthStep(s, 1000), 512);
  EXPECT_EQ(cand.phiMul, 3);
  EXPECT_EQ(cand.residual, Vec3<int32_t>(10, -14, 0));
  // Clamped to v: at radius 10 v = 0 and the step doubles until
  // 8 * 10 * step reaches 2^16: 1024.
  cand.pred = {10, 0, 2};
  ASSERT_TRUE(f.enc.residualOf({10, 1300, 2}, 1 << 20, cand));
  EXPECT_EQ(azimuthStep(s, 10), 1024);
  EXPECT_EQ(cand.phiMul, 1);
  EXPECT_EQ(cand.residual[1], 0);
  // Across the seam the difference wraps: from just below half a turn
  // to just above minus half a turn is a step forward.
  const int32_t half = 1 << 16;
  cand.pred = {1000, half - 100, 2};
  ASSERT_TRUE(f.enc.residualOf({1000, -half + 412, 2}, 1 << 20, cand));
  EXPECT_EQ(cand.phiMul, 1);
  EXPECT_EQ(cand.residual[1], 0);
}

TEST(PredGeomEncoder, ExtremeClouds)
{
  // A far outlier and coordinates at the top of the range code exactly.
  const int32_t top = std::numeric_limits<int32_t>::max();
  const Points cartesian{{0, 0, 0}, {1, 2, 3}, {top, top, top}, {top - 5, top, 7}, {2, 2, 2}};
  for (Sort sort : {Sort::Morton, Sort::None, Sort::Azimuth, Sort::Radius}) {
    const Config c{.name = "", .angular = false, .sort = sort};
    PredGeomPredictor predictor;
    const Encoded e = encodePoints(c, cartesian, predictor);
    EXPECT_EQ(decodeForest(gpsOf(c), e.gbh, e.data).positions, e.cloud.positions);
    EXPECT_EQ(sorted(e.cloud.positions), sorted(cartesian));
  }

  // Spherical radii beyond 32 bits are refused; a radius unit of 2 holds
  // them, the secondary residual restores the positions.
  const Points far{{0, 0, 0}, {top, top, 0}, {top, 5, 9}, {100, 100, 100}};
  Config c{.name = "", .lasers = 4, .radiusShift = 0, .sort = Sort::None};
  GeometryParameterSet gps = gpsOf(c);
  PredGeomPredictor predictor;
  try {
    testing::internal::CaptureStdout();
    ZELPointSet3 cloud;
    cloud.resize(far.size());
    cloud.positions = far;
    PredGeomContexts ctx;
    GeometryBrickHeader gbh = headerFor(cloud);
    gps.lidarHeadPosition = {0, 0, 0};
    encodeBrick(optsOf(c), gps, gbh, cloud, predictor, ctx);
    testing::internal::GetCapturedStdout();
    ADD_FAILURE() << "no error";
  }
  catch (const std::runtime_error& e) {
    testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string(e.what()).find("beyond 32 bits"), std::string::npos) << e.what();
  }
  c.radiusShift = 1;
  gps = gpsOf(c);
  gps.lidarHeadPosition = {0, 0, 0};
  ZELPointSet3 cloud;
  cloud.resize(far.size());
  cloud.positions = far;
  PredGeomContexts ctx, decCtx;
  PredGeomPredictor decPredictor;
  const Encoded e = encodeBrick(optsOf(c), gps, headerFor(cloud), cloud, predictor, ctx);
  const DecodedSlice d = decodeForest(gps, e.gbh, e.data, decPredictor, decCtx);
  EXPECT_EQ(d.positions, e.cloud.positions);
  EXPECT_EQ(sorted(e.cloud.positions), sorted(far));
}

}  // namespace
}  // namespace zel
