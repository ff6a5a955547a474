// Global motion of the octree reference: the motion of a point, the
// road/object split, the matching cost, the cuboid partition with its
// coded flags, and the least-squares search.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "geometry/octree/geometry_octree_cuboid.h"
#include "geometry/octree/geometry_octree_motion.h"
#include "geometry/octree/geometry_octree_motion_search.h"

using namespace zel;

namespace {

const std::vector<int> kIdentity = {65536, 0, 0, 0, 65536, 0, 0, 0, 65536};

ZELPointSet3
cloudOf(const std::vector<Vec3<int>>& v)
{
  ZELPointSet3 pc;
  pc.positions = v;
  return pc;
}

}  // namespace

//============================================================================
// The motion of points

TEST(GlobalMotion, RoadPointsStay)
{
  // Identity, translation (5, 0, -3): object points move by exactly that,
  // whatever the shift; the road band is lower <= z + shift.z <= upper.
  const Vec3<int> t(5, 0, -3);
  ZELPointSet3 pc = cloudOf({{1, 2, -11}, {1, 2, -10}, {1, 2, 0}, {1, 2, 10}, {1, 2, 11}});
  compensateWithRoadObjClassfication(pc, kIdentity, t, {10, -10}, {0, 0, 0});
  const std::vector<Vec3<int>> moved = {
    {6, 2, -14}, {1, 2, -10}, {1, 2, 0}, {1, 2, 10}, {6, 2, 8}};
  EXPECT_EQ(pc.positions, moved);

  pc = cloudOf({{1, 2, -111}, {1, 2, -100}, {7, 7, -90}});
  compensateWithRoadObjClassfication(pc, kIdentity, t, {10, -10}, {100, 100, 100});
  EXPECT_EQ(pc.positions, (std::vector<Vec3<int>>{{6, 2, -114}, {1, 2, -100}, {7, 7, -90}}));

  // A band whose upper bound is below the lower holds nothing.
  pc = cloudOf({{0, 0, 0}, {0, 0, 5}});
  compensateWithRoadObjClassfication(pc, kIdentity, t, {-1, 0}, {0, 0, 0});
  EXPECT_EQ(pc.positions, (std::vector<Vec3<int>>{{5, 0, -3}, {5, 0, 2}}));

  // An empty cloud stays empty.
  ZELPointSet3 none;
  compensateWithRoadObjClassfication(none, kIdentity, t, {10, -10}, {0, 0, 0});
  applyGlobalMotion_with_shift(none, kIdentity, t, {0, 0, 0});
  EXPECT_EQ(none.getPointCount(), 0u);
}

TEST(GlobalMotion, MotionOfAPointRoundsAndWraps)
{
  // Row 0 (65536, 1, 0): half a unit rounds away from zero.  (y = 2^15
  // itself wraps to -2^15, see below.)
  const std::vector<int> m = {65536, 1, 0, 0, 65536, 0, 0, 0, 65536};
  EXPECT_EQ(applyMotion({0, 32768, 0}, m, {0, 0, 0}, {0, 0, 0}), Vec3<int>(1, -32768, 0));
  EXPECT_EQ(applyMotion({0, -32768, 0}, m, {0, 0, 0}, {0, 0, 0}), Vec3<int>(-1, -32768, 0));
  EXPECT_EQ(applyMotion({0, 32767, 0}, m, {0, 0, 0}, {0, 0, 0}), Vec3<int>(0, 32767, 0));

  // The products wrap in 32 bits: even the identity moves a coordinate
  // of 2^15 or more, here by -2^16, also when the shift puts it there.
  EXPECT_EQ(applyMotion({40000, 32767, -32768}, kIdentity, {0, 0, 0}, {0, 0, 0}),
            Vec3<int>(-25536, 32767, -32768));
  EXPECT_EQ(applyMotion({0, 0, 0}, kIdentity, {0, 0, 0}, {40000, 0, 0}), Vec3<int>(-65536, 0, 0));
  EXPECT_EQ(applyMotion({-40000, 0, 0}, kIdentity, {0, 0, 0}, {0, 0, 0}), Vec3<int>(25536, 0, 0));

  // A half turn about z with translation, about the shift (10, 0, 0):
  // p' = R (p + S) + T - S.
  const std::vector<int> half = {-65536, 0, 0, 0, -65536, 0, 0, 0, 65536};
  EXPECT_EQ(applyMotion({1, 2, 3}, half, {4, 5, 6}, {10, 0, 0}), Vec3<int>(-17, 3, 9));
}

TEST(GlobalMotion, MatchingCost)
{
  for (int x = 0; x < 64; x++)
    EXPECT_EQ(LUT_LOG2[x ? x : 1], int(std::lround(16 * std::log2(x ? x : 1)))) << x;
  EXPECT_EQ(plus1log2shifted4(0), 0);
  EXPECT_EQ(plus1log2shifted4(3), 32);
  EXPECT_EQ(plus1log2shifted4(61), 95);
  EXPECT_EQ(plus1log2shifted4(63), 96);  // 64 halved once to 32: 16 + 80
  EXPECT_EQ(plus1log2shifted4(255), 128);

  const std::vector<Vec3<int>> one = {{10, 10, 10}};
  EXPECT_EQ(calcCostOfGlobalMotion(one, one, 8), 0);
  EXPECT_EQ(calcCostOfGlobalMotion(one, {{11, 9, 11}}, 8), 32);
  // A distance of 40 is capped at twice the threshold: 16 log2 17.
  EXPECT_EQ(calcCostOfGlobalMotion(one, {{50, 10, 10}}, 8), 65);
  EXPECT_EQ(calcCostOfGlobalMotion({}, one, 8), std::numeric_limits<double>::max());
  EXPECT_EQ(calcCostOfGlobalMotion(one, {}, 8), 0);

  // A reference block over four times the current one (at least 16)
  // halves the threshold; 130 current points are sampled every third.
  std::vector<Vec3<int>> many(64, Vec3<int>(100, 0, 0));
  EXPECT_EQ(calcCostOfGlobalMotion(many, one, 8), 65);
  many.push_back({100, 0, 0});
  EXPECT_EQ(calcCostOfGlobalMotion(many, one, 8), 51);  // capped at 8
  std::vector<Vec3<int>> current(130, Vec3<int>(10, 10, 10));
  current[3] = {13, 10, 10};
  current[4] = {14, 10, 10};
  EXPECT_EQ(calcCostOfGlobalMotion(one, current, 8), 3 * 32);
}

//============================================================================
// Cuboids

namespace {

// Codes the flags of reference against current, then a marker, and reads
// them back bin by bin.
struct CuboidRun {
  ZELPointSet3 encoded, decoded;
  std::vector<int> bins;
  bool markerFound = false;
};

CuboidRun
runCuboids(
  const ZELPointSet3& current, const ZELPointSet3& reference, const ZELPointSet3& moved,
  const std::vector<int>& sizes, int window)
{
  CuboidRun run;
  EntropyEncoderWrapper enc;
  enc.setBuffer(1 << 16);
  enc.start();
  encodeCuboidGlobalMotion(current, sizes, window, &enc, reference, run.encoded, moved);
  for (int i = 0; i < 12; i++)
    enc.encode((0xA5C >> i) & 1);
  const size_t len = enc.stop();

  const int64_t n = makeCuboidGrid(reference, sizes).numCuboids;
  {
    EntropyDecoderWrapper dec;
    dec.setBuffer(len, enc.buffer());
    dec.start();
    dirac::SchroContext ctx = dirac::kSchroContextInit;
    for (int64_t i = 0; i < n; i++)
      run.bins.push_back(dec.decode(ctx));
  }
  EntropyDecoderWrapper dec;
  dec.setBuffer(len, enc.buffer());
  dec.start();
  decodeCuboidGlobalMotion(sizes, &dec, reference, run.decoded, moved, n);
  int marker = 0;
  for (int i = 0; i < 12; i++)
    marker |= dec.decode() << i;
  run.markerFound = marker == 0xA5C;
  return run;
}

}  // namespace

TEST(CuboidMotion, GridFromTheReference)
{
  const ZELPointSet3 r = cloudOf({{-5, 3, 0}, {20, 7, 4096}});
  CuboidGrid g = makeCuboidGrid(r, {0, 0, 4096});
  EXPECT_EQ(g.origin, Vec3<int>(-5, 3, 0));
  EXPECT_EQ(g.count[0], 1);
  EXPECT_EQ(g.count[1], 1);
  // (4096 + 4096 - 0 - 1) / 4096: an extent that is a multiple of the size
  // leaves its last value outside.
  EXPECT_EQ(g.count[2], 1);
  EXPECT_EQ(g.numCuboids, 1);
  EXPECT_EQ(g.cuboidOf({1000, -1000, 4095}), 0);
  EXPECT_EQ(g.cuboidOf({0, 0, 4096}), -1);
  // Less than a size below the origin still falls in cuboid 0.
  EXPECT_EQ(g.cuboidOf({0, 0, -4095}), 0);
  EXPECT_EQ(g.cuboidOf({0, 0, -4096}), -1);

  g = makeCuboidGrid(cloudOf({{0, 0, 0}, {0, 0, 9000}}), {0, 0, 4096});
  EXPECT_EQ(g.count[2], 3);
  EXPECT_EQ(g.cuboidOf({5, 5, 8192}), 2);
  g = makeCuboidGrid(cloudOf({{0, 0, 0}, {130, 70, 9}}), {64, 64, 0});
  EXPECT_EQ(g.numCuboids, 3 * 2 * 1);
  EXPECT_EQ(g.cuboidOf({129, 65, -7}), (2 * 2 + 1) * 1);

  // Lists take each point of a cloud in order; an empty cloud leaves them
  // as they were.
  const CuboidGrid slabs = makeCuboidGrid(cloudOf({{0, 0, 0}, {0, 0, 9000}}), {0, 0, 4096});
  CuboidLists lists;
  lists[2] = {{7, 7, 7}};
  populateWindowList(lists, ZELPointSet3(), slabs);
  EXPECT_EQ(lists.size(), 1u);
  populateWindowList(
    lists, cloudOf({{1, 1, 8200}, {0, 0, -1}, {2, 2, 9000}, {0, 0, 12288}}), slabs);
  EXPECT_EQ(lists[0], (std::vector<Vec3<int>>{{0, 0, -1}}));
  EXPECT_EQ(lists[2], (std::vector<Vec3<int>>{{7, 7, 7}, {1, 1, 8200}, {2, 2, 9000}}));
  EXPECT_EQ(lists.size(), 2u);

  // An empty reference is one cuboid; a flat one none.
  EXPECT_EQ(makeCuboidGrid(ZELPointSet3(), {64, 64, 64}).numCuboids, 1);
  EXPECT_EQ(makeCuboidGrid(cloudOf({{1, 2, 3}, {9, 2, 3}}), {64, 0, 64}).numCuboids, 0);

  // Counts are formed in 32 bits: one that wraps negative is refused, as
  // is a negative size.
  const ZELPointSet3 wide = cloudOf({{0, 0, 0}, {2147483647, 0, 0}});
  EXPECT_THROW(makeCuboidGrid(wide, {1 << 30, 0, 0}), std::runtime_error);
  EXPECT_THROW(makeCuboidGrid(r, {0, -64, 0}), std::runtime_error);
}

TEST(CuboidMotion, FlagsBinByBin)
{
  // Three slabs of 100 along z; a window of 2.
  //  slab 0: the moved points match the slice, the unmoved ones do not;
  //  slab 1: the unmoved points match better;
  //  slab 2: no slice points, so the moved points stay;
  //  slab 3 does not exist: the grid ends at R's extent.
  const ZELPointSet3 reference = cloudOf({{0, 0, 0}, {10, 0, 150}, {5, 5, 250}, {0, 0, 299}});
  const ZELPointSet3 moved = cloudOf({{3, 0, 0}, {30, 0, 150}, {8, 5, 250}, {0, 0, 420}});
  const ZELPointSet3 current = cloudOf({{3, 0, 1}, {10, 0, 149}});
  const CuboidRun run = runCuboids(current, reference, moved, {0, 0, 100}, 2);
  EXPECT_EQ(run.bins, (std::vector<int>{1, 0, 1}));
  EXPECT_TRUE(run.markerFound);
  // Per cuboid in order: moved, unmoved, moved; the moved point beyond
  // the grid is dropped.
  const std::vector<Vec3<int>> expected = {{3, 0, 0}, {10, 0, 150}, {8, 5, 250}};
  EXPECT_EQ(run.encoded.positions, expected);
  EXPECT_EQ(run.decoded.positions, expected);
}

TEST(CuboidMotion, DecisionRules)
{
  const ZELPointSet3 reference = cloudOf({{0, 0, 0}, {0, 0, 10}});
  // Equal costs keep the unmoved points.
  CuboidRun run = runCuboids(
    cloudOf({{5, 0, 5}}), reference, cloudOf({{0, 0, 0}, {0, 0, 10}}), {0, 0, 0}, 4);
  EXPECT_EQ(run.bins, std::vector<int>{0});
  EXPECT_TRUE(run.markerFound);
  // With all sizes 0 there is one cuboid: the whole of M or of R.
  run = runCuboids(cloudOf({{5, 0, 5}}), reference, cloudOf({{5, 0, 5}, {9, 9, 9}}), {0, 0, 0}, 4);
  EXPECT_EQ(run.bins, std::vector<int>{1});
  EXPECT_EQ(run.decoded.positions, (std::vector<Vec3<int>>{{5, 0, 5}, {9, 9, 9}}));
  // Two slabs of 8.  The first: moved points all outside, unmoved ones
  // inside, so flag 0 without costs; the second has no slice points.
  run = runCuboids(
    cloudOf({{0, 0, 3}}), reference, cloudOf({{0, 0, 500}}), {0, 0, 8}, 1);
  EXPECT_EQ(run.bins, (std::vector<int>{0, 1}));
  EXPECT_EQ(run.decoded.positions, (std::vector<Vec3<int>>{{0, 0, 0}}));
  // An empty reference: one cuboid, flag 1, an empty prediction.
  run = runCuboids(cloudOf({{1, 1, 1}}), ZELPointSet3(), ZELPointSet3(), {64, 64, 64}, 4);
  EXPECT_EQ(run.bins, std::vector<int>{1});
  EXPECT_EQ(run.decoded.getPointCount(), 0u);
  // A flat reference: no cuboid, no bin, an empty prediction.
  run = runCuboids(
    cloudOf({{1, 1, 1}}), cloudOf({{1, 2, 3}, {9, 2, 3}}), cloudOf({{1, 2, 3}}), {64, 0, 64}, 4);
  EXPECT_TRUE(run.bins.empty());
  EXPECT_TRUE(run.markerFound);
  EXPECT_EQ(run.decoded.getPointCount(), 0u);
}

TEST(CuboidMotion, GridsTooLargeForTheDataAreRefused)
{
  const ZELPointSet3 reference = cloudOf({{0, 0, 0}, {200000, 200000, 200000}});
  const std::vector<int> sizes = {64, 64, 64};  // 3126^3 cuboids
  ZELPointSet3 out;
  EntropyEncoderWrapper enc;
  enc.setBuffer(1024);
  enc.start();
  try {
    encodeCuboidGlobalMotion(reference, sizes, 4, &enc, reference, out, reference);
    ADD_FAILURE() << "no error";
  }
  catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("globalMotionBlockSize"), std::string::npos);
  }

  // 2^11 flags per byte of data is more than any valid brick holds.
  EXPECT_EQ(maxCuboidFlags(0), 4 << 11);
  EXPECT_EQ(maxCuboidFlags(100), 104 << 11);
  const uint8_t data[8] = {};
  EntropyDecoderWrapper dec;
  dec.setBuffer(sizeof data, data);
  dec.start();
  EXPECT_THROW(
    decodeCuboidGlobalMotion(sizes, &dec, reference, out, reference, maxCuboidFlags(8)),
    std::runtime_error);
}

//============================================================================
// The least-squares search

TEST(MotionSearch, LikelyWorldAndSamples)
{
  // Cells of 100; a reference point at (150, 150, 150) with margin 20
  // marks the cells of (130 | 170)^3, i.e. cell (1, 1, 1) only.
  const ZELPointSet3 reference = cloudOf({{150, 150, 150}});
  const ZELPointSet3 current = cloudOf(
    {{110, 120, 130}, {199, 199, 5}, {110, 120, 150}, {250, 150, 150}, {105, 105, 199}});
  std::vector<Vec3<int>> world;
  PopulatePCLikelyWorld(4, 20, 100, 160, 140, false, current, reference, world);
  // (110, 120, 150) lies in the road band; (199, 199, 5) is in cell
  // (1, 1, 0), (250, ...) in cell (2, 1, 1).
  EXPECT_EQ(world, (std::vector<Vec3<int>>{{110, 120, 130}, {105, 105, 199}}));
  // The 2-D grid ignores z.
  world.clear();
  PopulatePCLikelyWorld(4, 20, 100, 160, 140, true, current, reference, world);
  EXPECT_EQ(world, (std::vector<Vec3<int>>{{110, 120, 130}, {199, 199, 5}, {105, 105, 199}}));

  std::vector<Vec3<int>> w(250);
  for (int i = 0; i < 250; i++)
    w[size_t(i)] = {i, 0, 0};
  const auto s = sampleLikelyWorld(w);
  ASSERT_EQ(s.size(), 84u);
  EXPECT_EQ(s[1], Vec3<int>(3, 0, 0));
  EXPECT_EQ(s.back(), Vec3<int>(249, 0, 0));
  w.resize(99);
  EXPECT_EQ(sampleLikelyWorld(w).size(), 99u);
}

TEST(MotionSearch, PairsAndOutliers)
{
  const std::vector<Vec3<int>> reference = {{0, 0, 0}, {100, 0, 0}, {0, 100, 0}, {200, 0, 0}};
  // Distances 0, 0, 0 and 12 (mean 3): the last is dropped.
  std::vector<Vec3<int>> samples = {{0, 0, 0}, {100, 0, 0}, {0, 100, 0}, {206, 6, 0}};
  std::vector<Vec3<int>> matched;
  map_reference(samples, reference, matched);
  EXPECT_EQ(samples.size(), 3u);
  EXPECT_EQ(matched, (std::vector<Vec3<int>>{{0, 0, 0}, {100, 0, 0}, {0, 100, 0}}));
  // Distances 1, 2, 3 (mean 2) all stay.
  samples = {{1, 0, 0}, {0, 102, 0}, {203, 0, 0}};
  matched.clear();
  map_reference(samples, reference, matched);
  EXPECT_EQ(samples.size(), 3u);
  EXPECT_EQ(matched, (std::vector<Vec3<int>>{{0, 0, 0}, {0, 100, 0}, {200, 0, 0}}));
  // (50, 0, 0) is as near to (0, 0, 0) as to (100, 0, 0): the earlier.
  samples = {{50, 0, 0}};
  matched.clear();
  map_reference(samples, reference, matched);
  EXPECT_EQ(matched, std::vector<Vec3<int>>{Vec3<int>(0, 0, 0)});
  // Nothing to pair with.
  matched.clear();
  map_reference(samples, {}, matched);
  EXPECT_TRUE(samples.empty());
  EXPECT_TRUE(matched.empty());
}

TEST(MotionSearch, Quantisation)
{
  double m[4][3] = {{1 + std::ldexp(1.0, -17), 0, 0}, {0, 1, 0}, {0, 0, 1}, {-0.5, 0.4999, 2.5}};
  int q[4][3];
  ASSERT_TRUE(quantizeGlobalMotion(m, q));
  EXPECT_EQ(q[0][0], 65537);
  EXPECT_EQ(q[1][1], 65536);
  EXPECT_EQ(q[3][0], -1);
  EXPECT_EQ(q[3][1], 0);
  EXPECT_EQ(q[3][2], 3);
  m[3][0] = 3e9;
  EXPECT_FALSE(quantizeGlobalMotion(m, q));
  m[3][0] = 0;
  m[1][2] = std::nan("");
  EXPECT_FALSE(quantizeGlobalMotion(m, q));
}

namespace {

// Points spread far apart, so that each moved point's nearest reference
// point is its own.
ZELPointSet3
scatteredCloud(int n, uint32_t seed)
{
  std::mt19937 rng(seed);
  ZELPointSet3 pc;
  for (int x = 0; x < n; x++)
    pc.positions.push_back(
      {int(400 + 300 * (x % 7) + rng() % 50), int(400 + 300 * ((x / 7) % 7) + rng() % 50),
       int(400 + 300 * (x / 49) + rng() % 50)});
  return pc;
}

}  // namespace

TEST(MotionSearch, FindsTheMotion)
{
  const ZELPointSet3 reference = scatteredCloud(200, 7);
  std::vector<int> matrix;
  Vec3<int> translation;
  // The slice equals the reference: the identity.
  SearchGlobalMotion(reference, reference, 512, 40, 4095, false, matrix, translation, {-1, -2});
  EXPECT_EQ(matrix, kIdentity);
  EXPECT_EQ(translation, Vec3<int>(0, 0, 0));

  // A rotation of one degree about z and a translation, applied to column
  // vectors about the origin: the search finds it.
  const double a = M_PI / 180;
  const std::vector<int> truth = {
    int(std::lround(std::cos(a) * 65536)), int(std::lround(-std::sin(a) * 65536)), 0,
    int(std::lround(std::sin(a) * 65536)), int(std::lround(std::cos(a) * 65536)), 0,
    0, 0, 65536};
  ZELPointSet3 current = reference;
  for (auto& p : current.positions)
    p = applyMotion(p, truth, {7, -4, 3}, {0, 0, 0});
  SearchGlobalMotion(current, reference, 512, 40, 4095, false, matrix, translation, {-1, -2});
  for (int i = 0; i < 9; i++)
    EXPECT_NEAR(matrix[size_t(i)], truth[size_t(i)], 40) << i;
  ZELPointSet3 predicted = reference;
  applyGlobalMotion_with_shift(predicted, matrix, translation, {0, 0, 0});
  for (size_t i = 0; i < predicted.getPointCount(); i++)
    for (int k = 0; k < 3; k++)
      EXPECT_NEAR(predicted[i][k], current[i][k], 2) << i;

  // A cell size of 0 is one cell over the root.
  SearchGlobalMotion(current, reference, 0, 40, 4095, false, matrix, translation, {-1, -2});
  for (int i = 0; i < 9; i++)
    EXPECT_NEAR(matrix[size_t(i)], truth[size_t(i)], 40) << i;

  // Nothing to fit (every point on the road, or no reference, or points in
  // one plane, which leave the system singular): the identity.
  auto expectIdentity = [&](const ZELPointSet3& cur, const ZELPointSet3& ref,
                            std::pair<int, int> band, uint32_t maxPos = 4095) {
    matrix.clear();
    translation = {9, 9, 9};
    SearchGlobalMotion(cur, ref, 512, 40, maxPos, false, matrix, translation, band);
    EXPECT_EQ(matrix, kIdentity);
    EXPECT_EQ(translation, Vec3<int>(0, 0, 0));
  };
  expectIdentity(current, reference, {1 << 20, -1});
  expectIdentity(current, ZELPointSet3(), {-1, -2});
  ZELPointSet3 flat = reference;
  for (auto& p : flat.positions)
    p[2] = 700;
  expectIdentity(flat, flat, {-1, -2});
  // A root below 16 gives the constant coordinate no weight.
  const ZELPointSet3 small = cloudOf({{1, 2, 3}, {4, 1, 2}, {7, 7, 1}, {2, 9, 9}});
  expectIdentity(small, small, {-1, -2}, 15);

  // The slot of the header receives the result; its band is only read.
  GeometryBrickHeader gbh;
  gbh.rootNodeMaxSizeLog2 = 12;
  gbh.globalMotionBlockSize = {0, 0, 512};
  gbh.gmThresholds2[0] = -1;
  gbh.gmThresholds2[1] = -2;
  SearchGlobalMotionPerTile(current, reference, gbh, 40, false, true);
  EXPECT_EQ(gbh.gmMatrix, kIdentity);
  EXPECT_NEAR(gbh.gmMatrix2[1], truth[1], 40);
  EXPECT_EQ(gbh.gmThresholds2[0], -1);
}
