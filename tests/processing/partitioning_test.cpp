#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/PointSet3.h"
#include "processing/partition_internal.h"
#include "processing/partition_reference.h"
#include "processing/partitioning.h"
#include "processing/real_clouds.h"

using namespace zel;

namespace {

ZELPointSet3
cloudOf(const std::vector<Vec3<int32_t>>& positions)
{
  ZELPointSet3 c;
  c.positions = positions;
  return c;
}

// Translates so that the smallest coordinate on each axis is 0, as the
// engine does for every tile before slicing it.
void
toOrigin(ZELPointSet3& c)
{
  if (c.positions.empty())
    return;
  auto box = c.computeBoundingBox();
  for (auto& p : c.positions)
    p -= box.min;
}

// Every point in the pointIndexes of exactly one slice.
void
expectExactCover(const std::vector<Partition>& slices, size_t n)
{
  std::vector<int> seen(n, 0);
  for (const auto& s : slices)
    for (int32_t i : s.pointIndexes) {
      ASSERT_GE(i, 0);
      ASSERT_LT(size_t(i), n);
      seen[i]++;
    }
  for (size_t i = 0; i < n; i++)
    ASSERT_EQ(seen[i], 1) << "point " << i;
}

void
expectSameSlices(const std::vector<Partition>& got, const std::vector<Partition>& want)
{
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE("slice " + std::to_string(i));
    EXPECT_EQ(got[i].sliceId, want[i].sliceId);
    EXPECT_EQ(got[i].tileId, want[i].tileId);
    EXPECT_EQ(got[i].origin, want[i].origin);
    EXPECT_EQ(got[i].location, want[i].location);
    EXPECT_EQ(got[i].pointIndexes, want[i].pointIndexes);
    EXPECT_EQ(got[i].borderPointIndexes, want[i].borderPointIndexes);
    EXPECT_EQ(got[i].cutPointIndexes, want[i].cutPointIndexes);
  }
}

PartitionParams
withLimit(int32_t maxPoints)
{
  PartitionParams p;
  p.sliceMaxPoints = maxPoints;
  p.sliceMinPoints = 0;
  return p;
}

}  // namespace

//----------------------------------------------------------------------------
// Parameter checks

TEST(PartitionParamsCheck, RejectsValuesThatCannotBeHonoured)
{
  struct Case {
    int32_t maxPoints, minPoints, tileSize;
    bool ok;
  };
  const Case cases[] = {
    {1, 0, 0, true},   {1100000, 550000, 100, true}, {0, 0, 0, false},
    {-5, 0, 0, false}, {10, -1, 0, false},           {10, 0, -1, false},
  };
  ZELPointSet3 cloud = cloudOf({{0, 0, 0}, {1, 1, 1}});
  for (const auto& c : cases) {
    PartitionParams p;
    p.sliceMaxPoints = c.maxPoints;
    p.sliceMinPoints = c.minPoints;
    p.tileSize = c.tileSize;
    SCOPED_TRACE(testing::Message() << c.maxPoints << " " << c.minPoints << " " << c.tileSize);
    if (c.ok) {
      EXPECT_NO_THROW(checkPartitionParams(p));
    } else {
      EXPECT_THROW(checkPartitionParams(p), std::invalid_argument);
      EXPECT_THROW(partitionByNpts(p, cloud, 0), std::invalid_argument);
      EXPECT_THROW(tilePartition(p, cloud), std::invalid_argument);
      EXPECT_THROW(partitionByUniformSquare(p, cloud, 0, 0), std::invalid_argument);
    }
  }
}

//----------------------------------------------------------------------------
// Tiles

TEST(TilePartition, EmptyCloudHasNoTiles)
{
  PartitionParams p;
  p.tileSize = 10;
  EXPECT_TRUE(tilePartition(p, ZELPointSet3()).empty());
}

TEST(TilePartition, LargeTileHoldsEveryPointInInputOrder)
{
  PartitionParams p;
  p.tileSize = 1000;
  auto cloud = cloudOf({{5, 900, 3}, {0, 0, 0}, {999, 1, 2}, {5, 900, 3}});
  auto tiles = tilePartition(p, cloud);
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_EQ(tiles[0], (std::vector<int32_t>{0, 1, 2, 3}));
}

TEST(TilePartition, ZeroTileSizeMeansOneTile)
{
  PartitionParams p;
  p.tileSize = 0;
  auto tiles = tilePartition(p, cloudOf({{1, 2, 3}, {4000000, 5, 6}}));
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_EQ(tiles[0], (std::vector<int32_t>{0, 1}));
}

TEST(TilePartition, TilesComeInMortonOrderOfTileCoordinates)
{
  PartitionParams p;
  p.tileSize = 100;
  // Tile coordinates: (1,0,0) has Morton code 4, (0,1,1) code 3, (4,0,0)
  // (the coordinate 400 lies in tile 4) code 256, (0,0,0) code 0.
  auto cloud = cloudOf({
    {150, 10, 10},  // (1,0,0)
    {10, 120, 199}, // (0,1,1)
    {400, 0, 0},    // (4,0,0)
    {99, 99, 99},   // (0,0,0)
    {100, 0, 0},    // (1,0,0)
  });
  auto tiles = tilePartition(p, cloud);
  ASSERT_EQ(tiles.size(), 4u);
  EXPECT_EQ(tiles[0], (std::vector<int32_t>{3}));
  EXPECT_EQ(tiles[1], (std::vector<int32_t>{1}));
  EXPECT_EQ(tiles[2], (std::vector<int32_t>{0, 4}));
  EXPECT_EQ(tiles[3], (std::vector<int32_t>{2}));
}

TEST(TilePartition, NegativeAndFarCoordinatesGetTilesOfTheirOwn)
{
  // A dense counter table would be indexed out of range by the negative
  // points and would need 2^63 counters for the far one.
  PartitionParams p;
  p.tileSize = 1;
  auto cloud = cloudOf({
    {-1, 0, 0}, {0, 0, 0}, {2147483647, 2147483647, 2147483647},
    {-2147483647 - 1, 5, 5}, {-1, 0, 0}, {1, 0, 0}});
  auto tiles = tilePartition(p, cloud);
  ASSERT_EQ(tiles.size(), 5u);
  // Negative tile coordinates come before non-negative ones.
  EXPECT_EQ(tiles[0], (std::vector<int32_t>{3}));
  EXPECT_EQ(tiles[1], (std::vector<int32_t>{0, 4}));
  EXPECT_EQ(tiles[2], (std::vector<int32_t>{1}));
  EXPECT_EQ(tiles[3], (std::vector<int32_t>{5}));
  EXPECT_EQ(tiles[4], (std::vector<int32_t>{2}));

  // Floor division keeps tiles cubic across zero.
  p.tileSize = 10;
  tiles = tilePartition(p, cloudOf({{-1, 0, 0}, {-10, 0, 0}, {-11, 0, 0}, {9, 0, 0}}));
  ASSERT_EQ(tiles.size(), 3u);
  EXPECT_EQ(tiles[0], (std::vector<int32_t>{2}));
  EXPECT_EQ(tiles[1], (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(tiles[2], (std::vector<int32_t>{3}));
}

TEST(TilePartition, RandomCloudTilesCoverEveryPointOnce)
{
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> coord(0, 5000);
  ZELPointSet3 cloud;
  for (int i = 0; i < 3000; i++)
    cloud.positions.push_back({coord(rng), coord(rng), coord(rng) / 10});
  PartitionParams p;
  p.tileSize = 700;
  auto tiles = tilePartition(p, cloud);
  std::vector<int> seen(cloud.getPointCount(), 0);
  for (const auto& t : tiles) {
    ASSERT_FALSE(t.empty());
    EXPECT_TRUE(std::is_sorted(t.begin(), t.end()));
    const auto tileOf = [&](int i) {
      return Vec3<int32_t>(cloud[i][0] / 700, cloud[i][1] / 700, cloud[i][2] / 700);
    };
    for (int32_t i : t) {
      seen[i]++;
      EXPECT_EQ(tileOf(i), tileOf(t[0]));
    }
  }
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int s) { return s == 1; }));
}

//----------------------------------------------------------------------------
// None, n-point spans, halfQualified

TEST(PartitionNone, OneSliceCarryingTheTileId)
{
  auto slices = partitionNone(withLimit(1), ZELPointSet3(), 3);
  ASSERT_EQ(slices.size(), 1u);
  EXPECT_TRUE(slices[0].pointIndexes.empty());
  EXPECT_EQ(slices[0].tileId, 3);

  slices = partitionNone(withLimit(1), cloudOf({{0, 0, 0}, {1, 0, 0}, {0, 0, 0}}), 7);
  ASSERT_EQ(slices.size(), 1u);
  EXPECT_EQ(slices[0].pointIndexes, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(slices[0].tileId, 7);
  EXPECT_EQ(slices[0].sliceId, 0);
}

TEST(PartitionByNpts, RunsOfTheLimitWithTheRemainderLast)
{
  struct Case {
    int n, limit;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
    {0, 4, {}}, {1, 4, {1}}, {4, 4, {4}}, {9, 4, {4, 4, 1}}, {5, 1, {1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    ZELPointSet3 cloud;
    cloud.positions.assign(c.n, Vec3<int32_t>(1, 2, 3));
    auto slices = partitionByNpts(withLimit(c.limit), cloud, 2);
    ASSERT_EQ(slices.size(), c.sizes.size()) << c.n << "/" << c.limit;
    int32_t next = 0;
    for (size_t i = 0; i < slices.size(); i++) {
      EXPECT_EQ(slices[i].sliceId, int32_t(i));
      EXPECT_EQ(slices[i].tileId, 2);
      ASSERT_EQ(slices[i].pointIndexes.size(), c.sizes[i]);
      for (int32_t idx : slices[i].pointIndexes)
        EXPECT_EQ(idx, next++);
    }
  }
}

TEST(HalfQualified, StrictlyMoreThanHalfUnderTheLimit)
{
  auto withSizes = [](std::vector<int> sizes) {
    std::vector<Partition> parts(sizes.size());
    for (size_t i = 0; i < sizes.size(); i++)
      parts[i].pointIndexes.resize(sizes[i]);
    return parts;
  };
  EXPECT_FALSE(halfQualified({}, 10));
  EXPECT_FALSE(halfQualified(withSizes({1, 2, 10, 11}), 10));
  EXPECT_TRUE(halfQualified(withSizes({1, 2, 9, 11}), 10));
  EXPECT_TRUE(halfQualified(withSizes({0}), 1));
  EXPECT_FALSE(halfQualified(withSizes({1}), 1));
}

//----------------------------------------------------------------------------
// Grid methods

TEST(PartitionByUniformGeom, FlatCloudStartsWithOneBinAndSplitsOnBinBounds)
{
  // Shortest extent 0: one bin of width L; 8 points at x = 0..7 and limit 3
  // need a few doublings.  Points on a bin's lower bound belong to it.
  ZELPointSet3 cloud;
  for (int x = 0; x < 8; x++)
    cloud.positions.push_back({x, 0, 0});
  auto params = withLimit(3);
  auto slices = partitionByUniformGeom(params, cloud, 5, 0);
  expectSameSlices(slices, ref::uniformGeom(params, cloud, 5, 0));
  expectExactCover(slices, 8);
  for (const auto& s : slices)
    EXPECT_EQ(s.tileId, -1);
}

TEST(PartitionByUniformSquare, SinglePositionGivesOneCell)
{
  ZELPointSet3 cloud;
  cloud.positions.assign(10, Vec3<int32_t>(0, 0, 0));
  auto slices = partitionByUniformSquare(withLimit(100), cloud, 0, 3);
  ASSERT_EQ(slices.size(), 1u);
  EXPECT_EQ(slices[0].pointIndexes.size(), 10u);
  EXPECT_TRUE(slices[0].borderPointIndexes.empty());
}

TEST(PartitionByUniformSquare, BorderBandsAroundColumnBoundaries)
{
  // Extents 200 (x), 45 (y), 32 (z): columns along x, cells along y, cell
  // width W = 32 with block size 8 and a band of d = 8.  Column 3 spans
  // x = 96..127; its points sit at y = 12, outside both y bands.
  ZELPointSet3 cloud;
  cloud.positions.push_back({0, 0, 0});      // 0: column 0, never copied down
  cloud.positions.push_back({200, 45, 32});  // 1: column 6, fixes the extents
  const int offsets[] = {8, 9, 23, 24, 31};  // 2..6: column 3
  for (int off : offsets)
    cloud.positions.push_back({96 + off, 12, 16});
  cloud.positions.push_back({64 + 16, 12, 16});   // 7: column 2
  cloud.positions.push_back({128 + 16, 12, 16});  // 8: column 4
  // A limit of 5 neither splits column 3 nor lets it merge.
  auto params = withLimit(5);
  auto slices = partitionByUniformSquare(params, cloud, 0, 3);
  expectSameSlices(slices, ref::uniformSquare(params, cloud, 0, 3));
  expectExactCover(slices, cloud.getPointCount());
  ASSERT_EQ(slices.size(), 5u);

  auto sliceHolding = [&](int32_t point) -> const Partition* {
    for (const auto& s : slices)
      if (std::find(s.pointIndexes.begin(), s.pointIndexes.end(), point) != s.pointIndexes.end())
        return &s;
    return nullptr;
  };
  const Partition* col2 = sliceHolding(7);
  const Partition* col3 = sliceHolding(2);
  const Partition* col4 = sliceHolding(8);
  ASSERT_TRUE(col2 && col3 && col4);
  // Offset 8 (on the band edge) goes down to column 2; 9 and 23 nowhere;
  // 24 and 31 up to column 4.
  EXPECT_EQ(col2->borderPointIndexes, (std::vector<int32_t>{2}));
  EXPECT_EQ(col4->borderPointIndexes, (std::vector<int32_t>{5, 6}));
  EXPECT_EQ(col3->pointIndexes, (std::vector<int32_t>{2, 3, 4, 5, 6}));
  EXPECT_TRUE(col3->borderPointIndexes.empty());
  EXPECT_TRUE(sliceHolding(0)->borderPointIndexes.empty());
}

TEST(PartitionByUniformSquare, NarrowCellsCopyEveryPointToANeighbour)
{
  // W = 16 with d = 8: every offset lies within the band of a boundary,
  // offset 8 within both.  Columns 0, 1, 2 along x; cells 0, 1 along y.
  ZELPointSet3 cloud;
  cloud.positions.push_back({0, 0, 0});     // 0: cell (0,0)
  cloud.positions.push_back({47, 3, 16});   // 1: cell (2,0), last column
  cloud.positions.push_back({47, 20, 16});  // 2: cell (2,1), y offset 4
  for (int off = 0; off < 16; off++)        // 3..18: cell (1,0)
    cloud.positions.push_back({16 + off, 3, 3});
  auto params = withLimit(16);
  auto slices = partitionByUniformSquare(params, cloud, 0, 3);
  expectSameSlices(slices, ref::uniformSquare(params, cloud, 0, 3));
  expectExactCover(slices, cloud.getPointCount());

  std::vector<int32_t> down, up{2};
  for (int32_t i = 3; i <= 11; i++)
    down.push_back(i);  // offsets 0..8
  for (int32_t i = 11; i <= 18; i++)
    up.push_back(i);  // offsets 8..15
  // Cells (2,0) and (2,1) merge; the merged slice keeps the border list of
  // the cell it started from.
  ASSERT_EQ(slices.size(), 3u);
  EXPECT_EQ(slices[0].pointIndexes, (std::vector<int32_t>{0}));
  EXPECT_EQ(slices[0].borderPointIndexes, down);
  EXPECT_EQ(slices[1].pointIndexes, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(slices[1].borderPointIndexes, up);
  EXPECT_EQ(slices[2].pointIndexes.size(), 16u);
  EXPECT_TRUE(slices[2].borderPointIndexes.empty());
}

TEST(PartitionByOctreeDepth, CellsAreTheTopBitsInRasterOrder)
{
  // D = 3 bits.  At depth 1 the point holding the largest coordinate lies
  // in the upper half; cell (0,1,0) precedes (1,0,0).
  auto cloud = cloudOf({{7, 0, 0}, {0, 4, 0}, {0, 0, 0}, {1, 1, 1}});
  auto params = withLimit(2);
  // A limit of 2 allows no merge, so the refinement only sorts by size,
  // and equal sizes keep the raster order.
  auto slices = partitionByOctreeDepth(params, cloud, 0, true);
  expectSameSlices(slices, ref::octreeDepth(params, cloud, 0, true));
  ASSERT_EQ(slices.size(), 3u);
  EXPECT_EQ(slices[0].pointIndexes, (std::vector<int32_t>{1}));  // cell (0,1,0)
  EXPECT_EQ(slices[1].pointIndexes, (std::vector<int32_t>{0}));  // cell (1,0,0)
  EXPECT_EQ(slices[2].pointIndexes, (std::vector<int32_t>{2, 3}));
}

TEST(PartitionByOctreeDepth, AllPointsAtOnePositionAndDeepDuplicates)
{
  // D = 0: the depth search has nowhere to go.  Duplicates beyond the
  // limit at the deepest level stop the search there instead of shifting
  // by a negative amount; the refinement then splits them.
  ZELPointSet3 cloud;
  cloud.positions.assign(50, Vec3<int32_t>(0, 0, 0));
  auto params = withLimit(8);
  auto slices = partitionByOctreeDepth(params, cloud, 0, false);
  expectExactCover(slices, 50);
  for (const auto& s : slices)
    EXPECT_LE(s.pointIndexes.size(), 14u);

  cloud.positions.assign(40, Vec3<int32_t>(3, 5, 1));
  cloud.positions.push_back({0, 0, 0});
  slices = partitionByOctreeDepth(params, cloud, 0, false);
  expectSameSlices(slices, ref::octreeDepth(params, cloud, 0, false));
  expectExactCover(slices, 41);

  params.partitionOctreeDepth = 40;  // capped at the cloud's depth
  slices = partitionByOctreeDepth(params, cloud, 0, true);
  expectExactCover(slices, 41);
}

TEST(PartitionGrid, FarCoordinatesNeedNoGridSizedTables)
{
  // Two clusters at the ends of the coordinate range: a dense octree table
  // would need 2^93 counters, the square method's grid 2^62 cells.
  ZELPointSet3 cloud;
  for (int i = 0; i < 20; i++) {
    cloud.positions.push_back({i, i % 3, 0});
    cloud.positions.push_back({2147483647 - i, 2147483647 - i % 3, 0});
  }
  auto params = withLimit(6);
  for (int method = 0; method < 3; method++) {
    SCOPED_TRACE(method);
    std::vector<Partition> slices;
    if (method == 0)
      slices = partitionByOctreeDepth(params, cloud, 0, false);
    else if (method == 1)
      slices = partitionByUniformSquare(params, cloud, 0, 2);
    else
      slices = partitionByUniformGeom(params, cloud, 0, 2);
    expectExactCover(slices, cloud.getPointCount());
  }
}

TEST(PartitionByUniformSquare, TooManyCellsWidenTheCells)
{
  // A flat 10 x 10 plane makes 100 unit cells; with room for 10 the width
  // doubles twice (25 cells, then 9), and the slices are those of cells
  // four times as wide.
  ZELPointSet3 cloud;
  for (int x = 0; x < 10; x++)
    for (int y = 0; y < 10; y++)
      cloud.positions.push_back({x, y, 0});
  auto params = withLimit(7);
  auto slices = partition_detail::partitionByUniformSquare(params, cloud, 0, 0, 10);
  expectSameSlices(slices, ref::uniformSquare(params, cloud, 0, 0, 4));
  expectExactCover(slices, cloud.getPointCount());
  // Below the bound nothing changes.
  slices = partition_detail::partitionByUniformSquare(params, cloud, 0, 0, 100);
  expectSameSlices(slices, ref::uniformSquare(params, cloud, 0, 0));
}

//----------------------------------------------------------------------------
// Against the plain model

namespace {

// Small clouds of assorted shapes: boxes, slabs, lines, clusters with
// duplicates.
ZELPointSet3
randomShape(std::mt19937& rng)
{
  std::uniform_int_distribution<int> shapePick(0, 4);
  std::uniform_int_distribution<int> countPick(1, 300);
  const int shape = shapePick(rng);
  const int n = countPick(rng);
  int ext[3];
  for (int k = 0; k < 3; k++)
    ext[k] = std::uniform_int_distribution<int>(0, 48)(rng);
  if (shape == 1)
    ext[std::uniform_int_distribution<int>(0, 2)(rng)] = 0;  // flat
  if (shape == 2) {
    ext[0] = ext[1] = 0;  // a line
    std::swap(ext[2], ext[std::uniform_int_distribution<int>(0, 2)(rng)]);
  }
  if (shape == 3)
    ext[0] = ext[1] = ext[2] = std::uniform_int_distribution<int>(0, 20)(rng);
  ZELPointSet3 cloud;
  for (int i = 0; i < n; i++) {
    Vec3<int32_t> p;
    for (int k = 0; k < 3; k++)
      p[k] = std::uniform_int_distribution<int>(0, ext[k])(rng);
    if (shape == 4 && i > 0 && rng() % 3 == 0)
      p = cloud.positions[rng() % cloud.positions.size()];  // duplicates
    cloud.positions.push_back(p);
  }
  toOrigin(cloud);
  return cloud;
}

}  // namespace

TEST(PartitionGrid, MatchesThePlainProcedureOnRandomClouds)
{
  std::mt19937 rng(20240611);
  for (int trial = 0; trial < 600; trial++) {
    ZELPointSet3 cloud = randomShape(rng);
    PartitionParams params = withLimit(std::uniform_int_distribution<int>(1, 60)(rng));
    params.safeTrisoupPartionning = rng() % 2 == 0;
    params.partitionOctreeDepth = std::uniform_int_distribution<int>(1, 4)(rng);
    const int log2 = std::uniform_int_distribution<int>(0, 3)(rng);
    const int method = trial % 4;
    SCOPED_TRACE(testing::Message() << "trial " << trial << " method " << method
                                    << " n " << cloud.getPointCount() << " limit "
                                    << params.sliceMaxPoints << " log2 " << log2);
    std::vector<Partition> got, want;
    switch (method) {
    case 0:
      got = partitionByUniformGeom(params, cloud, 1, log2);
      want = ref::uniformGeom(params, cloud, 1, log2);
      break;
    case 1:
      got = partitionByUniformSquare(params, cloud, 1, log2);
      want = ref::uniformSquare(params, cloud, 1, log2);
      break;
    case 2:
      got = partitionByOctreeDepth(params, cloud, 1, false);
      want = ref::octreeDepth(params, cloud, 1, false);
      break;
    default:
      got = partitionByOctreeDepth(params, cloud, 1, true);
      want = ref::octreeDepth(params, cloud, 1, true);
      break;
    }
    expectSameSlices(got, want);
    expectExactCover(got, cloud.getPointCount());
    if (HasFailure())
      break;
  }
}

TEST(PartitionGrid, RealCloudsMatchThePlainProcedure)
{
  struct Case {
    const char* file;
    double scale;  // metres to integer units
    int32_t limit;
  };
  const Case cases[] = {
    {"kinect_table_0.ply", 1000, 40000},
    {"ouster_os1-128_0.ply", 100, 15000},
    {"bunny.ply", 2000, 5000},
  };
  int loaded = 0;
  for (const auto& c : cases) {
    ZELPointSet3 cloud;
    if (!testdata::loadCloud(c.file, c.scale, cloud))
      continue;
    loaded++;
    toOrigin(cloud);
    for (bool aligned : {false, true}) {
      PartitionParams params = withLimit(c.limit);
      params.safeTrisoupPartionning = aligned;
      SCOPED_TRACE(testing::Message() << c.file << (aligned ? " aligned" : ""));
      auto geom = partitionByUniformGeom(params, cloud, 0, 3);
      expectExactCover(geom, cloud.getPointCount());
      expectSameSlices(geom, ref::uniformGeom(params, cloud, 0, 3));
      auto square = partitionByUniformSquare(params, cloud, 0, 3);
      expectExactCover(square, cloud.getPointCount());
      expectSameSlices(square, ref::uniformSquare(params, cloud, 0, 3));
      if (!aligned) {
        auto octree = partitionByOctreeDepth(params, cloud, 0, false);
        expectExactCover(octree, cloud.getPointCount());
        expectSameSlices(octree, ref::octreeDepth(params, cloud, 0, false));
        // Unaligned: merged slices stay below the limit; split pieces hold
        // at most the average plus the remainder.
        for (const auto& s : octree)
          EXPECT_LT(s.pointIndexes.size(), size_t(2 * c.limit));
      }
    }
  }
  if (!loaded)
    GTEST_SKIP() << "shared point clouds not available";
}
