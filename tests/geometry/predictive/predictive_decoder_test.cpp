// Hand-built forests written with the element writers and decoded, with
// every position worked out by hand; and the refusals of damaged forests.

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include "geometry/predictive/pred_geom_test_util.h"

namespace zel {
namespace {

using namespace test;

using Points = std::vector<Vec3<int32_t>>;

GeometryParameterSet
cartesianGps()
{
  GeometryParameterSet gps;
  gps.geomTreeType = true;
  return gps;
}

GeometryBrickHeader
header(size_t numPoints, Vec3<int> bits)
{
  GeometryBrickHeader gbh;
  gbh.footer.pointCountMinus1 = int(numPoints) - 1;
  for (int k = 0; k < 3; k++)
    gbh.predGeomResidualBits[k] = bits[k];
  return gbh;
}

// Two lasers: laser 0 flat, 10 units below the head (z offset -80 in
// eighths); laser 1 at a slope of 1/8, no offset.  A = 0 (4096 azimuth
// units per turn, a quarter turn 1024), R = 0, azimuth speed 8, head at
// (100, 200, 50).
GeometryParameterSet
angularGps()
{
  GeometryParameterSet gps;
  gps.geomTreeType = true;
  gps.angularEnabled = true;
  gps.lidarHeadPosition = {100, 200, 50};
  gps.lasersTheta = {0, 32768};
  gps.lasersZ = {-80, 0};
  gps.positionAzimuthSpeedMinus1 = 7;
  return gps;
}

DecodedSlice
roundTrip(
  const GeometryParameterSet& gps, const GeometryBrickHeader& gbh,
  const std::vector<Tree>& trees)
{
  const auto s = predGeomSettings(gps, gbh);
  return decodeForest(gps, gbh, writeForest(s, trees));
}

TEST(PredGeomDecoder, CartesianModesDuplicatesAndClamp)
{
  const std::vector<Tree> trees = {
    {
      node(1, 0, {10, 20, 30}),
      node(1, 1, {1, 2, 3}),
      node(1, 2, {0, 0, 0}, 2),
      node(2, 3, {1, 1, 1}),
      node(0, 1, {-20, 0, -100}),
      node(0, 2, {0, 0, 0}),
    },
    {node(0, 1, {5, 5, 5})},
  };
  const auto out = roundTrip(cartesianGps(), header(pointCount(trees), {3, 3, 3}), trees);
  EXPECT_EQ(
    out.positions,
    (Points{
      {10, 20, 30},
      {11, 22, 33},
      {12, 24, 36}, {12, 24, 36}, {12, 24, 36},  // 2 * parent - grandparent, twice repeated
      {14, 27, 40},                              // parent + grandparent - great-grandparent + 1
      {0, 27, 0},                                // clamped at 0
      {16, 30, 44},                              // the sibling: 2 * (14, 27, 40) - (12, 24, 36)
      {5, 5, 5},                                 // a new tree starts from 0
    }));
  EXPECT_TRUE(out.spherical.empty());
}

TEST(PredGeomDecoder, QpOffsetsAtThePeriod)
{
  auto gps = cartesianGps();
  gps.positionQuantisationEnabled = true;
  gps.positionBaseQp = 4;
  gps.positionQpMultiplierLog2 = 1;
  gps.positionBaseQpFreqLog2 = 2;
  auto chain = [](std::vector<int32_t> offsets, int length) {
    Tree t;
    for (int i = 0; i < length; i++) {
      PredGeomNode n = node(i + 1 < length, i == 0 ? 0 : 1, {1, 1, 1});
      n.qpOffset = i % 2 == 0 ? offsets[i / 2] : 0;
      t.push_back(n);
    }
    return t;
  };
  // Base qp (0 + 4) << 1 = 8; offsets count double.  Period 2: the header
  // carries -1 against the parameter set's 2, as its two's-complement
  // pattern.
  const std::vector<Tree> trees = {chain({0, 2, -4}, 5), chain({1}, 1)};
  auto gbh = header(pointCount(trees), {2, 2, 2});
  gbh.positionSliceQpFreqLog2 = -1;
  const auto out = roundTrip(gps, gbh, trees);
  // qp 8: step 16, a residual 1 counts 2; qp 12: step 24, 3; qp 0: 1;
  // the second tree restarts with its own offset, qp 10: step 20, 3.
  EXPECT_EQ(
    out.positions,
    (Points{{2, 2, 2}, {4, 4, 4}, {7, 7, 7}, {10, 10, 10}, {11, 11, 11}, {3, 3, 3}}));

  // A period beyond any tree is one offset per tree.
  gbh.positionSliceQpFreqLog2 = 40;
  const std::vector<Tree> once = {chain({2, 0, 0}, 3)};
  auto t = once;
  t[0][2].qpOffset = 0;
  gbh.footer.pointCountMinus1 = 2;
  auto s = predGeomSettings(gps, gbh);
  EXPECT_EQ(s.qpPeriodMask, (1u << 24) - 1);
  EXPECT_EQ(
    decodeForest(gps, gbh, writeForest(s, t)).positions,
    (Points{{3, 3, 3}, {6, 6, 6}, {9, 9, 9}}));
}

TEST(PredGeomDecoder, QpOutsideTheStepRangeIsRefused)
{
  auto gps = cartesianGps();
  gps.positionQuantisationEnabled = true;
  gps.positionBaseQp = 8;
  for (int32_t offset : {216, -9}) {
    Tree t = {node(0, 0, {1, 1, 1})};
    t[0].qpOffset = offset;
    const auto gbh = header(1, {2, 2, 2});
    EXPECT_THROW(roundTrip(gps, gbh, {t}), std::runtime_error) << offset;
  }
  Tree t = {node(0, 0, {1, 1, 1})};
  t[0].qpOffset = 215;  // qp 223
  EXPECT_NO_THROW(roundTrip(gps, header(1, {2, 2, 2}), {t}));
}

TEST(PredGeomDecoder, AngularWithoutAzimuthQuantisation)
{
  const Tree chain = {
    // The root predicts (minRadius, 0, 0): radius 60, azimuth 0, laser 1.
    angularNode(1, 1, 0, {10, 0, 1}, {1, -1, 0}),
    // Parent plus a quarter turn (128 * 8): radius 50 on laser 0.
    angularNode(1, 1, 128, {-10, 0, -1}),
    // Mode 0 keeps the parent's azimuth and laser: radius 55, -1024.
    angularNode(1, 0, -256, {5, 0, 0}),
    // Mode 2: (60, -3072, 0), a half turn up.
    angularNode(1, 2, 256, {0, 0, 0}),
    // Mode 3: (65, -3072, 0), up to -2048 (half a turn), laser 1.
    angularNode(0, 3, 128, {0, 0, 1}),
  };
  const Points spherical = {
    {60, 0, 1}, {50, 1024, 0}, {55, -1024, 0}, {60, -1024, 0}, {65, -2048, 1}};
  // z: laser 0 at r3(80) = 10; laser 1 at r3(r17(4 * 32768 * rho)) =
  // r3(rho) (60: 8, 65: 8).  Plus the head (100, 200, 50).
  const Points positions = {
    {161, 199, 58}, {100, 250, 60}, {100, 145, 60}, {100, 140, 60}, {35, 200, 58}};

  auto gps = angularGps();
  auto gbh = header(5, {4, 4, 1});
  gbh.predGeomMinRadius = 50;
  auto out = roundTrip(gps, gbh, {chain});
  EXPECT_EQ(out.spherical, spherical);
  EXPECT_EQ(out.positions, positions);

  // A second tree whose root has mode 0 also starts from (minRadius, 0,
  // 0): radius 55 at azimuth 0 on laser 0.
  gbh.footer.pointCountMinus1 = 5;
  out = roundTrip(gps, gbh, {chain, {angularNode(0, 0, 0, {5, 0, 0})}});
  EXPECT_EQ(out.spherical.back(), (Vec3<int32_t>{55, 0, 0}));
  EXPECT_EQ(out.positions.back(), (Vec3<int32_t>{155, 200, 60}));
  gbh.footer.pointCountMinus1 = 4;

  // Without the secondary residual the first point loses its (1, -1, 0);
  // the slice may carry its own angular origin instead of the head.
  gps.secondaryResidualDisabled = true;
  gps.sliceAngularOriginPresent = true;
  gbh.sliceAngularOrigin = {100, 200, 50};
  gps.lidarHeadPosition = {0, 0, 0};
  out = roundTrip(gps, gbh, {chain});
  EXPECT_EQ(out.spherical, spherical);
  EXPECT_EQ(out.positions[0], (Vec3<int32_t>{160, 200, 58}));
  EXPECT_EQ(
    Points(out.positions.begin() + 1, out.positions.end()),
    Points(positions.begin() + 1, positions.end()));
}

TEST(PredGeomDecoder, AngularTreesDuplicatesAndOneLaser)
{
  auto gps = angularGps();
  gps.lasersTheta = {32768};
  gps.lasersZ = {0};
  // Width 6 for the laser, which one laser never codes, is accepted.
  auto gbh = header(4, {4, 4, 6});
  PredGeomNode dup = angularNode(0, 1, 0, {60, 0, 0});
  dup.numDuplicates = 1;
  const std::vector<Tree> trees = {
    {dup}, {angularNode(1, 1, 0, {61, 0, 0}), angularNode(0, 1, 0, {0, 0, 0})}};
  const auto out = roundTrip(gps, gbh, trees);
  EXPECT_EQ(out.spherical, (Points{{60, 0, 0}, {60, 0, 0}, {61, 0, 0}, {61, 0, 0}}));
  EXPECT_EQ(
    out.positions, (Points{{160, 200, 58}, {160, 200, 58}, {161, 200, 58}, {161, 200, 58}}));
}

GeometryParameterSet
azimuthQuantGps(int maxPredIdx)
{
  GeometryParameterSet gps;
  gps.geomTreeType = true;
  gps.angularEnabled = true;
  gps.predGeomAzimuthQuantization = true;
  gps.secondaryResidualDisabled = true;
  gps.lasersTheta = {0, 0};
  gps.lasersZ = {0, 0};
  gps.positionAzimuthSpeedMinus1 = 15;
  gps.predGeomMaxPredIdx = maxPredIdx;
  gps.predGeomRadiusPredThreshold = 10;
  return gps;
}

PredGeomNode
quantNode(int children, int predIdx, int32_t phiMul, Vec3<int32_t> res)
{
  PredGeomNode n = angularNode(children, 1, phiMul, res);
  n.predIdx = predIdx;
  return n;
}

TEST(PredGeomDecoder, AzimuthQuantisation)
{
  // Speed 16; from radius 32 on the azimuth step is the speed.  The radius
  // list starts (0, 0) everywhere; radius changes above 10 enter at index
  // 3, others move the entry that predicted them to the front.
  const Tree chain = {
    // (100, 0, 0); list (100, 0) (0, 0) (0, 0) (0, 0).
    quantNode(1, 0, 0, {100, 0, 0}),
    // Parent + 2 steps: (150, 32); list (150, 32) (100, 0) (0, 0) (0, 0).
    quantNode(1, 0, 2, {50, 0, 0}),
    // Entry 1: radius 100 and the azimuth of the grid of 0 nearest the
    // parent (32 / 16 = 2 steps); + 1 step: (102, 48).  List (102, 48)
    // (150, 32) (0, 0) (0, 0).
    quantNode(1, 1, 1, {2, 0, 0}),
    // Entry 2: radius 0 + 7; at radius 7 the step doubles twice (64); the
    // azimuth residual 1 counts 4096 / 56 = 73: 48 + 64 + 73 = 185.  List
    // (7, 185) (102, 48) (150, 32) (0, 0).
    quantNode(1, 2, 1, {7, 1, 0}),
    // 185 - 35 * 64 = -2055 lies below half a turn and wraps to 2041.
    quantNode(1, 0, -35, {0, 0, 0}),
    // Entry 3: radius 0, azimuth grid 16 * 127 = 2032; at radius 0 the
    // residual 1 counts 4081 and 6113 wraps to 2017; laser 1.
    quantNode(0, 3, 0, {0, 1, 1}),
  };
  auto gbh = header(6, {0, 0, 1});
  // Widths of components that their own coders code are not checked.
  gbh.predGeomResidualBits[0] = 7;
  const auto out = roundTrip(azimuthQuantGps(3), gbh, {chain});
  EXPECT_EQ(
    out.spherical,
    (Points{{100, 0, 0}, {150, 32, 0}, {102, 48, 0}, {7, 185, 0}, {7, 2041, 0}, {0, 2017, 1}}));
  EXPECT_EQ(out.positions[0], (Vec3<int32_t>{100, 0, 0}));
  EXPECT_EQ(out.positions[5], (Vec3<int32_t>{0, 0, 0}));
}

TEST(PredGeomDecoder, RadiusListDepth)
{
  // No index at all: every node predicts from its parent.
  auto out = roundTrip(
    azimuthQuantGps(0), header(2, {0, 0, 1}),
    {{quantNode(1, 0, 1, {40, 0, 0}), quantNode(0, 0, 1, {-5, 0, 0})}});
  EXPECT_EQ(out.spherical, (Points{{40, 16, 0}, {35, 32, 0}}));

  // A change of exactly the threshold (10) is no new radius: it replaces
  // the front entry, and index 1 still finds the initial (0, 0).
  out = roundTrip(
    azimuthQuantGps(3), header(3, {0, 0, 1}),
    {{quantNode(1, 0, 0, {100, 0, 0}), quantNode(1, 0, 0, {10, 0, 0}),
      quantNode(0, 1, 0, {5, 0, 0})}});
  EXPECT_EQ(out.spherical, (Points{{100, 0, 0}, {110, 0, 0}, {5, 0, 0}}));

  // Index 7 reaches the oldest of eight new radii.
  auto gps = azimuthQuantGps(7);
  gps.predGeomRadiusPredThreshold = 0;
  Tree t;
  for (int i = 0; i < 8; i++)
    t.push_back(quantNode(1, 0, 0, {40, 0, 0}));
  t.push_back(quantNode(0, 7, 0, {1, 0, 0}));
  out = roundTrip(gps, header(9, {0, 0, 1}), {t});
  EXPECT_EQ(out.spherical.back(), (Vec3<int32_t>{41, 0, 0}));
  EXPECT_EQ(out.spherical[7], (Vec3<int32_t>{320, 0, 0}));

  // Index 8 is refused before any bin is read.
  gps.predGeomMaxPredIdx = 8;
  try {
    decodeForest(gps, header(1, {0, 0, 1}), {0, 0, 0, 0});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "gps.predgeom_max_pred_index is out of bound");
  }
}

//----------------------------------------------------------------------------
// Inter nodes

// Laser 0 of the reference holds azimuths 10, 20, 30, 40 (radii 500 to
// 530); its moved copy 12, 25, 45, 50 (radii 600 to 630).
PredGeomPredictor
referencePredictor(const GeometryParameterSet& gps, bool motionPresent)
{
  PredGeomPredictor p;
  p.init(gps);
  p.interEnabled = true;
  for (int i = 0; i < 4; i++)
    p.refMaps[0][10 * (i + 1)] = {500 + 10 * i, 10 * (i + 1), 0};
  const int moved[4] = {12, 25, 45, 50};
  for (int i = 0; i < 4; i++)
    p.motionRefMaps[0][moved[i]] = {600 + 10 * i, moved[i], 0};
  p.motion.frameIdx = 0;
  p.motion.largeMotion = {motionPresent};
  p.motion.fixedPointMatrices = {GeometryBrickHeader::identityMatrix()};
  p.motion.translations = {{0, 0, 0}};
  p.motion.zThresholds = {{0, 0}};
  return p;
}

DecodedSlice
interRoundTrip(const GeometryParameterSet& gps, Tree tree, PredGeomPredictor predictor)
{
  tree.back().numChildren = 0;
  const auto gbh = header(tree.size(), {5, 5, 1});
  const auto s = predGeomSettings(gps, gbh);
  PredGeomContexts wctx, rctx;
  const auto data = writeForest(s, {tree}, true, predictor.globalMotionEnabled, wctx);
  return decodeForest(gps, gbh, data, predictor, rctx);
}

TEST(PredGeomDecoder, InterNodes)
{
  auto gps = angularGps();
  gps.positionAzimuthSpeedMinus1 = 15;
  gps.secondaryResidualDisabled = true;
  gps.interPredictionEnabled = true;
  const Tree tree = {
    // The root is intra: (400, 15, 0).
    angularNode(1, 1, 0, {400, 15, 0}),
    // Index 0 after azimuth 15: the entry at 20.
    interNode(1, 0, {1, 0, 0}),
    // Index 1 after azimuth 20: the one after 30, at 40.
    interNode(1, 1, {0, 0, 0}),
  };

  // One bin per index without global motion.
  auto out = interRoundTrip(gps, tree, referencePredictor(gps, false));
  EXPECT_EQ(out.spherical, (Points{{400, 15, 0}, {511, 20, 0}, {530, 40, 0}}));

  gps.globalMotionEnabled = true;
  Tree moved = tree;
  // Index 2 after azimuth 40: the moved entry at 45; with motion present
  // it snaps to the parent's azimuth 40 (within half the speed).
  moved.push_back(interNode(1, 2, {0, 0, 0}));
  // Index 3 after azimuth 40: the entry after 45, at 50, brought to the
  // parent's grid: 40 + 16 * div(10 + 8) = 56.
  moved.push_back(interNode(1, 3, {0, 0, 0}));
  out = interRoundTrip(gps, moved, referencePredictor(gps, true));
  EXPECT_EQ(
    out.spherical,
    (Points{{400, 15, 0}, {511, 20, 0}, {530, 40, 0}, {620, 40, 0}, {630, 56, 0}}));

  // Without motion present the moved references keep their azimuths: the
  // index 3 after 45 finds nothing and predicts (0, 0, 0).
  out = interRoundTrip(gps, moved, referencePredictor(gps, false));
  EXPECT_EQ(
    out.spherical,
    (Points{{400, 15, 0}, {511, 20, 0}, {530, 40, 0}, {620, 45, 0}, {0, 0, 0}}));
}

//----------------------------------------------------------------------------
// Damaged forests

void
expectRefused(
  const GeometryParameterSet& gps, const GeometryBrickHeader& gbh,
  const std::vector<Tree>& trees, const std::string& what)
{
  PredGeomPredictor predictor;
  PredGeomContexts ctx;
  try {
    const auto s = predGeomSettings(gps, gbh);
    auto data = writeForest(s, trees);
    decodeForest(gps, gbh, data, predictor, ctx);
    ADD_FAILURE() << what << ": decoded";
  } catch (const std::runtime_error& e) {
    SUCCEED() << e.what();
  }
}

TEST(PredGeomDecoder, ForestMustHoldTheHeadersCount)
{
  const auto gps = cartesianGps();
  // A single point: one root without children, then the end flag.
  EXPECT_EQ(
    roundTrip(gps, header(1, {4, 4, 4}), {{node(0, 0, {7, 8, 9})}}).positions,
    (Points{{7, 8, 9}}));
  const Tree three = {node(2, 0, {1, 1, 1}), node(0, 1, {1, 0, 0}), node(0, 1, {0, 1, 0})};
  EXPECT_EQ(
    roundTrip(gps, header(3, {3, 3, 3}), {three}).positions,
    (Points{{1, 1, 1}, {2, 1, 1}, {1, 2, 1}}));

  expectRefused(gps, header(2, {3, 3, 3}), {three}, "node beyond the count");
  expectRefused(gps, header(4, {3, 3, 3}), {three}, "forest ending early");
  expectRefused(
    gps, header(3, {3, 3, 3}), {three, {node(0, 0, {0, 0, 0})}}, "tree after the count");
  Tree dups = three;
  dups[2].numDuplicates = 1;
  expectRefused(gps, header(3, {3, 3, 3}), {dups}, "duplicate beyond the count");
  dups[2].numDuplicates = 4000000000;
  expectRefused(gps, header(3, {3, 3, 3}), {dups}, "huge duplicate count");
  expectRefused(gps, header(0, {3, 3, 3}), {three}, "empty slice");
}

// A header that claims 2^24 points over 20 zero bytes, which code cheap
// nodes: past its data the decoder would read 0xFF bytes and go on making
// nodes towards the claimed count (here 1769 points before the forest's
// end flag); it stops where the data ends.
TEST(PredGeomDecoder, DataThatEndsEarlyEndsTheForest)
{
  for (const auto& gps : {cartesianGps(), angularGps()}) {
    const auto gbh =
      header(size_t(1) << 24, gps.angularEnabled ? Vec3<int>{4, 4, 2} : Vec3<int>{3, 3, 3});
    PredGeomPredictor predictor;
    PredGeomContexts ctx;
    try {
      const auto d = decodeForest(gps, gbh, std::vector<uint8_t>(20, 0), predictor, ctx);
      ADD_FAILURE() << "decoded " << d.positions.size() << " points";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "predictive geometry: data ends before the tree does");
    }
  }
}

TEST(PredGeomDecoder, MissingAncestorsAreRefused)
{
  const auto gps = cartesianGps();
  const auto gbh = header(2, {3, 3, 3});
  expectRefused(gps, gbh, {{node(1, 1, {1, 1, 1}), node(0, 2, {0, 0, 0})}}, "mode 2 at depth 1");
  expectRefused(
    gps, header(3, {3, 3, 3}),
    {{node(1, 0, {1, 1, 1}), node(1, 1, {0, 0, 0}), node(0, 3, {0, 0, 0})}}, "mode 3 at depth 2");
  expectRefused(gps, header(1, {3, 3, 3}), {{node(0, 2, {0, 0, 0})}}, "mode 2 at the root");
}

TEST(PredGeomDecoder, LaserIndexOutsideTheLasersIsRefused)
{
  const auto gps = angularGps();
  const auto gbh = header(2, {4, 4, 2});
  expectRefused(
    gps, gbh, {{angularNode(1, 1, 0, {10, 0, 1}), angularNode(0, 1, 0, {0, 0, 1})}}, "laser 2");
  expectRefused(gps, header(1, {4, 4, 2}), {{angularNode(0, 1, 0, {10, 0, -1})}}, "laser -1");

  // A reference set up with fewer lasers limits the indexes.
  auto one = gps;
  one.lasersTheta = {0};
  one.lasersZ = {0};
  PredGeomPredictor predictor;
  predictor.init(one);
  PredGeomContexts ctx;
  const auto s = predGeomSettings(gps, header(1, {4, 4, 2}));
  const auto data = writeForest(s, {{angularNode(0, 1, 0, {10, 0, 1})}});
  EXPECT_THROW(decodeForest(gps, header(1, {4, 4, 2}), data, predictor, ctx), std::runtime_error);
}

TEST(PredGeomDecoder, SettingsOutOfRangeAreRefused)
{
  struct Case {
    const char* what;
    GeometryParameterSet gps;
    GeometryBrickHeader gbh;
  };
  std::vector<Case> cases;
  auto bits = header(1, {6, 3, 3});
  cases.push_back({"width 6 of a generic component", cartesianGps(), bits});
  auto gps = angularGps();
  cases.push_back({"width 6 of the laser", gps, header(1, {4, 4, 6})});
  gps.positionAzimuthScaleLog2 = 20;
  cases.push_back({"A = 20", gps, header(1, {4, 4, 1})});
  gps = angularGps();
  gps.positionRadiusInvScaleLog2 = 32;
  cases.push_back({"R = 32", gps, header(1, {4, 4, 1})});
  gps = angularGps();
  gps.positionAzimuthSpeedMinus1 = 4096;
  cases.push_back({"speed 4097 at A = 0", gps, header(1, {4, 4, 1})});
  gps.positionAzimuthSpeedMinus1 = -1;
  cases.push_back({"speed 2^32", gps, header(1, {4, 4, 1})});
  for (const auto& c : cases)
    EXPECT_THROW(predGeomSettings(c.gps, c.gbh), std::runtime_error) << c.what;

  // The limits themselves decode.
  gps = angularGps();
  gps.positionAzimuthScaleLog2 = 19;
  gps.positionAzimuthSpeedMinus1 = INT32_MAX;
  gps.positionRadiusInvScaleLog2 = 2;
  EXPECT_EQ(
    roundTrip(gps, header(1, {5, 5, 1}), {{angularNode(0, 1, -1, {100, 0, 0})}}).spherical,
    (Points{{100, INT32_MIN, 0}}));
}

TEST(PredGeomDecoder, CoordinatesBeyond32BitsAreRefused)
{
  // Cartesian: INT32_MAX, then 5 more.
  expectRefused(
    cartesianGps(), header(2, {5, 5, 5}),
    {{node(1, 0, {INT32_MAX, 0, 0}), node(0, 1, {5, 0, 0})}}, "coordinate overflow");
  // Mode 2 of large values: 2 * 2^30 - 0 + 2^30 leaves 32 bits.
  expectRefused(
    cartesianGps(), header(3, {5, 5, 5}),
    {{node(1, 0, {0, 0, 0}), node(1, 1, {1 << 30, 0, 0}), node(0, 2, {1 << 30, 0, 0})}},
    "mode 2 overflow");

  // A radius of 2^30 at R = 4 lies 2^34 from the origin; just below that
  // the point still decodes (half a turn away: x clamps to 0).
  auto gps = angularGps();
  gps.positionRadiusInvScaleLog2 = 4;
  expectRefused(gps, header(1, {5, 5, 1}), {{angularNode(0, 1, -256, {1 << 30, 0, 0})}}, "radius");
  gps.positionRadiusInvScaleLog2 = 3;
  EXPECT_EQ(
    roundTrip(gps, header(1, {5, 5, 1}), {{angularNode(0, 1, -256, {INT32_MAX, 0, 0})}}).positions,
    (Points{{0, 200, 60}}));

  // An origin near the top of the range: the position leaves 32 bits.
  gps = angularGps();
  gps.lidarHeadPosition = {INT32_MAX - 10, 0, 0};
  expectRefused(gps, header(1, {5, 5, 1}), {{angularNode(0, 1, 0, {20, 0, 0})}}, "position");

  // Azimuth quantisation refuses a negative radius.
  expectRefused(
    azimuthQuantGps(3), header(1, {0, 0, 1}), {{quantNode(0, 0, 0, {-5, 0, 0})}},
    "negative radius");
}

}  // namespace
}  // namespace zel
