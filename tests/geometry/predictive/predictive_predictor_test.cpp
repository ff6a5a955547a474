// The inter reference of prediction trees on its own: lookups, frame
// updates with and without global motion, moved points worked out by hand
// and resampling.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "geometry/predictive/geometry_predictive_predictor.h"

namespace zel {
namespace {

using Ref = PredGeomPredictor::InterRef;

// A = 0 (4096 azimuth units a turn), R = 0; laser 0 flat through the head,
// laser 1 at a slope of 1/8 (height r3(rho)).
GeometryParameterSet
gps(bool globalMotion = false, int keyShift = 0)
{
  GeometryParameterSet g;
  g.geomTreeType = true;
  g.angularEnabled = true;
  g.lasersTheta = {0, 32768};
  g.lasersZ = {0, 0};
  g.interPredictionEnabled = true;
  g.globalMotionEnabled = globalMotion;
  g.interAzimScaleLog2 = keyShift;
  return g;
}

PredGeomPredictor
predictor(const GeometryParameterSet& g)
{
  PredGeomPredictor p;
  p.init(g);
  p.interEnabled = true;
  return p;
}

// The motion a frame's first brick header carries.
GeometryBrickHeader
motionHeader(bool present, std::vector<int> matrix, Vec3<int> t, int upper, int lower)
{
  GeometryBrickHeader gbh;
  gbh.interPredFlag = true;
  gbh.predGeomMotionPresent = present;
  gbh.gmMatrix = matrix;
  for (int k = 0; k < 3; k++)
    gbh.gmTranslation[k] = t[k];
  gbh.gmThresholds[0] = upper;
  gbh.gmThresholds[1] = lower;
  return gbh;
}

void
expectRef(const Ref& r, Vec3<int32_t> want)
{
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.position, want);
}

TEST(PredGeomPredictor, KeysRoundHalvesAwayFromZero)
{
  auto p = predictor(gps(false, 0));
  EXPECT_EQ(p.key(-7), -7);
  EXPECT_EQ(p.key(INT32_MIN), INT32_MIN);
  p = predictor(gps(false, 2));
  EXPECT_EQ(p.key(5), 1);
  EXPECT_EQ(p.key(6), 2);
  EXPECT_EQ(p.key(-5), -1);
  EXPECT_EQ(p.key(-6), -2);
  p = predictor(gps(false, 32));
  EXPECT_EQ(p.key(INT32_MAX), 0);
  EXPECT_EQ(p.key(INT32_MIN), -1);
  // Any shift from 33 on gives key 0.
  for (int shift : {33, 40, -1}) {
    p = predictor(gps(false, shift));
    EXPECT_EQ(p.azimuthKeyShift, 33);
    EXPECT_EQ(p.key(INT32_MIN), 0);
    EXPECT_EQ(p.key(INT32_MAX), 0);
  }
}

TEST(PredGeomPredictor, ReferenceOfThePreviousFrame)
{
  const auto g = gps();
  auto p = predictor(g);
  p.insertCodedPoints({{100, 10, 0}, {101, 20, 0}, {102, 30, 0}, {50, 5, 1}, {99, 10, 0}});
  // Nothing is a reference before the frame ends.
  EXPECT_FALSE(p.getInterPred(0, 0, 0).found);
  p.updateFrame(g);

  // Index 0: the first entry above the key; index 1: the one after.
  expectRef(p.getInterPred(15, 0, 0), {101, 20, 0});
  expectRef(p.getInterPred(15, 0, 1), {102, 30, 0});
  // An azimuth on a key skips that entry; the first point of a key stays.
  expectRef(p.getInterPred(9, 0, 0), {100, 10, 0});
  expectRef(p.getInterPred(20, 0, 0), {102, 30, 0});
  EXPECT_FALSE(p.getInterPred(30, 0, 0).found);
  EXPECT_FALSE(p.getInterPred(25, 0, 1).found);
  expectRef(p.getInterPred(0, 1, 0), {50, 5, 1});
  // No laser 2; no moved reference without global motion.
  EXPECT_FALSE(p.getInterPred(0, 2, 0).found);
  EXPECT_FALSE(p.getInterPred(-1, 1, 2).found);

  // The next frame predicts from this one only.
  p.insertCodedPoints({{7, 40, 0}});
  p.updateFrame(g);
  expectRef(p.getInterPred(0, 0, 0), {7, 40, 0});
  EXPECT_FALSE(p.getInterPred(0, 1, 0).found);

  // An intra slice forgets the reference; an inter one keeps it.
  p.startBrick(true);
  EXPECT_TRUE(p.getInterPred(0, 0, 0).found);
  p.startBrick(false);
  EXPECT_FALSE(p.getInterPred(0, 0, 0).found);
  EXPECT_FALSE(p.interEnabled);

  EXPECT_THROW(p.insertCodedPoints({{1, 1, 2}}), std::runtime_error);
}

TEST(PredGeomPredictor, MovedPointsByTranslation)
{
  const auto g = gps(true);
  auto p = predictor(g);
  // Heights: (90, 0) on laser 0 at 0; (80, 0) on laser 1 at
  // r3(r17(2^17 * 80)) = 10; (40, 1024) on laser 1 at 5.
  p.insertCodedPoints({{90, 0, 0}, {80, 0, 1}, {40, 1024, 1}});
  // The band 1..5 stays; the rest moves by (20, 0, 12).
  p.appendFrameMotion(
    motionHeader(true, GeometryBrickHeader::identityMatrix(), {20, 0, 12}, 5, 1));
  p.updateFrame(g);

  // (90, 0, 0) -> x' 110, z' 12: laser 1 (height r3(110) = 14, off by 2)
  // beats laser 0 (off by 12).  (80, 0, 1) -> x' 100, z' 22: laser 1
  // (height 13).  Both land on key 0 of laser 1; the nearer one (100)
  // stays.  (40, 1024, 1) lies on the band's upper bound and stays.
  EXPECT_TRUE(p.motionRefMaps[0].empty());
  ASSERT_EQ(p.motionRefMaps[1].size(), 2u);
  EXPECT_EQ(p.motionRefMaps[1].at(0), (Vec3<int32_t>{100, 0, 1}));
  EXPECT_EQ(p.motionRefMaps[1].at(1024), (Vec3<int32_t>{40, 1024, 1}));
  expectRef(p.getInterPred(-1, 1, 2), {100, 0, 1});
  expectRef(p.getInterPred(-1, 1, 3), {40, 1024, 1});
  EXPECT_FALSE(p.getInterPred(-1, 0, 2).found);
  // The unmoved frame is the reference of indexes 0 and 1.
  expectRef(p.getInterPred(-1, 0, 0), {90, 0, 0});
  EXPECT_TRUE(p.currentMotionPresent());
}

TEST(PredGeomPredictor, MovedPointsByRotation)
{
  const auto g = gps(true);
  auto p = predictor(g);
  // A quarter turn about z: (x, y) -> (-y, x).  Azimuths -1024, 0 and
  // 1024 move to 0, 1024 and 2048 (atan2 of pi / 2 in Q20 is 1647099:
  // ((1647099 + 3294199) * 5340354 + 2^32) >> 33 = 3072, less 2048).
  p.insertCodedPoints({{100, -1024, 0}, {200, 0, 0}, {300, 1024, 0}});
  const std::vector<int> quarter = {0, -65536, 0, 65536, 0, 0, 0, 0, 65536};
  p.appendFrameMotion(motionHeader(true, quarter, {0, 0, 0}, -10, 10));
  p.updateFrame(g);
  EXPECT_EQ(
    p.motionRefMaps[0],
    (PredGeomRefMap{{0, {100, 0, 0}}, {1024, {200, 1024, 0}}, {2048, {300, 2048, 0}}}));
}

TEST(PredGeomPredictor, MovedPositionsWrapAt32Bits)
{
  // x' = 2^24 + 1: x' * 256 modulo 2^32 is 256, a radius of 1.
  const auto g = gps(true);
  auto p = predictor(g);
  p.insertCodedPoints({{(1 << 24) + 1, 0, 0}});
  p.appendFrameMotion(
    motionHeader(true, GeometryBrickHeader::identityMatrix(), {0, 0, 0}, -10, 10));
  p.updateFrame(g);
  EXPECT_EQ(p.motionRefMaps[0], (PredGeomRefMap{{0, {1, 0, 0}}}));
}

TEST(PredGeomPredictor, MotionAbsentKeepsTheFrameBeforeThePreviousOne)
{
  const auto g = gps(true);
  auto p = predictor(g);
  const auto still = motionHeader(false, GeometryBrickHeader::identityMatrix(), {5, 0, 0}, -10, 10);
  p.insertCodedPoints({{10, 0, 0}});
  p.appendFrameMotion(still);
  p.updateFrame(g);
  p.insertCodedPoints({{20, 0, 0}});
  p.appendFrameMotion(still);
  p.updateFrame(g);
  expectRef(p.getInterPred(-1, 0, 0), {20, 0, 0});
  expectRef(p.getInterPred(-1, 0, 2), {10, 0, 0});
  EXPECT_FALSE(p.currentMotionPresent());
  EXPECT_EQ(p.motion.frameIdx, 1);
}

TEST(PredGeomPredictor, MissingMotionIsReportedAndMeansNoMotion)
{
  MotionParameters m;
  m.largeMotion = {true, true};
  m.fixedPointMatrices = {GeometryBrickHeader::identityMatrix(), {1, 2, 3}};
  m.translations = {{1, 2, 3}, {0, 0, 0}};
  m.zThresholds = {{7, -7}};

  testing::internal::CaptureStdout();
  const auto f0 = lookupFrameMotion(m, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(f0.motionPresent);
  EXPECT_EQ(f0.translation, (Vec3<int>{1, 2, 3}));
  EXPECT_EQ(f0.zThresholds, (std::pair<int, int>{7, -7}));

  // Frame 1 lacks thresholds and a whole matrix, frame 2 everything, -1
  // is before the first frame.
  for (int i : {1, 2, -1}) {
    testing::internal::CaptureStdout();
    const auto f = lookupFrameMotion(m, i);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Accessing unassigned values\n") << i;
    EXPECT_FALSE(f.motionPresent);
    EXPECT_EQ(f.matrix, GeometryBrickHeader::identityMatrix());
    EXPECT_EQ(f.translation, (Vec3<int>{0, 0, 0}));
  }

  // Without global motion there are no lists to consult and nothing is
  // printed.
  auto p = predictor(gps(false));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(p.currentMotionPresent());
  p.updateFrame(gps(false));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(PredGeomPredictor, ResamplingNeighbours)
{
  struct Case {
    const char* what;
    PredGeomRefMap moved;
    Vec3<int32_t> point;  // under key 10
    int32_t radius;
  };
  const Case cases[] = {
    // Key present, its azimuth below: towards the next entry
    // (9 -> 100, 13 -> 120: 110 at 11).
    {"below, next", {{10, {100, 9, 0}}, {12, {120, 13, 0}}}, {0, 11, 0}, 110},
    {"below, last", {{10, {100, 9, 0}}}, {0, 11, 0}, 100},
    // Its azimuth above: towards the entry before (7 -> 80, 11 -> 100).
    {"above, previous", {{8, {80, 7, 0}}, {10, {100, 11, 0}}}, {0, 9, 0}, 90},
    {"above, first", {{10, {100, 11, 0}}, {12, {120, 13, 0}}}, {0, 9, 0}, 100},
    {"equal", {{8, {80, 7, 0}}, {10, {100, 9, 0}}}, {0, 9, 0}, 100},
    // Key absent: between the entries around it (8 -> 80, 12 -> 120).
    {"between", {{8, {80, 8, 0}}, {12, {120, 12, 0}}}, {0, 10, 0}, 100},
    {"only below", {{8, {80, 8, 0}}, {9, {90, 9, 0}}}, {0, 10, 0}, 90},
    {"only above", {{11, {110, 11, 0}}, {12, {120, 12, 0}}}, {0, 10, 0}, 110},
    // Between 8 -> 80 and 11 -> 81 at 9: 81 - (2 + 1) / 3.
    {"rounding", {{8, {80, 8, 0}}, {11, {81, 11, 0}}}, {0, 9, 0}, 80},
    // Nothing moved onto the laser: the radius stays.
    {"empty", {}, {55, 10, 0}, 55},
  };
  for (const auto& c : cases) {
    PredGeomRefMap current{{10, c.point}};
    resampleRadii(c.moved, current);
    EXPECT_EQ(current.at(10), (Vec3<int32_t>{c.radius, c.point[1], c.point[2]})) << c.what;
  }
}

TEST(PredGeomPredictor, ResamplingFeedsTheNextReference)
{
  for (bool resampling : {false, true}) {
    auto g = gps(true);
    g.resamplingEnabled = resampling;
    auto p = predictor(g);
    p.insertCodedPoints({{100, -1024, 0}, {200, 0, 0}, {300, 1024, 0}});
    const std::vector<int> quarter = {0, -65536, 0, 65536, 0, 0, 0, 0, 65536};
    p.appendFrameMotion(motionHeader(true, quarter, {0, 0, 0}, -10, 10));
    p.updateFrame(g);
    // Moved: 0 -> 100, 1024 -> 200, 2048 -> 300.  -1024 finds only 0
    // above it; 0 and 1024 find their own keys.
    const std::vector<int32_t> radii =
      resampling ? std::vector<int32_t>{100, 100, 200} : std::vector<int32_t>{100, 200, 300};
    EXPECT_EQ(
      p.refMaps[0],
      (PredGeomRefMap{
        {-1024, {radii[0], -1024, 0}}, {0, {radii[1], 0, 0}}, {1024, {radii[2], 1024, 0}}}))
      << resampling;
    EXPECT_TRUE(p.curMaps[0].empty());
  }
}

}  // namespace
}  // namespace zel
