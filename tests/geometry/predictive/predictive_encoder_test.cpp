// The encoder of prediction trees against the decoder, over a table of
// settings and clouds, with the residual widths, the cost model and the
// encoder's edge cases worked by hand.

#include <gtest/gtest.h>

#include <algorithm>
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
    gbh.rootNodeSizeLog2[k] = bitLength(uint64_t(std::max(hi[k] + 1, 2) - 1));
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

}  // namespace
}  // namespace zel
