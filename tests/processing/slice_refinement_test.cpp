#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "core/PointSet3.h"
#include "processing/partition_reference.h"
#include "processing/partitioning.h"

using namespace zel;

namespace {

PartitionParams
limitOf(int32_t maxPoints, bool aligned = false)
{
  PartitionParams p;
  p.sliceMaxPoints = maxPoints;
  p.sliceMinPoints = 0;
  p.safeTrisoupPartionning = aligned;
  return p;
}

// A slice at a grid location holding the next count point indexes.
struct SliceLayout {
  Vec3<int32_t> location;
  int count;
};

std::vector<Partition>
slicesOf(const std::vector<SliceLayout>& layout, int32_t& nextPoint)
{
  std::vector<Partition> slices;
  for (size_t i = 0; i < layout.size(); i++) {
    Partition s;
    s.sliceId = int32_t(i);
    s.tileId = 4;
    s.location = layout[i].location;
    for (int k = 0; k < layout[i].count; k++)
      s.pointIndexes.push_back(nextPoint++);
    slices.push_back(s);
  }
  return slices;
}

std::vector<size_t>
sizesOf(const std::vector<Partition>& slices)
{
  std::vector<size_t> sizes;
  for (const auto& s : slices)
    sizes.push_back(s.pointIndexes.size());
  return sizes;
}

// Points along x at the given coordinates.
ZELPointSet3
lineAt(const std::vector<int>& xs)
{
  ZELPointSet3 c;
  for (int x : xs)
    c.positions.push_back({x, 0, 0});
  return c;
}

}  // namespace

TEST(RefineSlices, LoneSlicesComeBackSortedAndRenumbered)
{
  int32_t next = 0;
  auto slices = slicesOf({{{0, 0, 0}, 5}, {{2, 0, 0}, 1}, {{4, 0, 0}, 3}, {{6, 0, 0}, 0}}, next);
  ZELPointSet3 cloud;
  refineSlicesByAdjacentInfo(limitOf(100), cloud, {7, 1, 1}, slices, 0);
  EXPECT_EQ(sizesOf(slices), (std::vector<size_t>{1, 3, 5}));
  for (size_t i = 0; i < slices.size(); i++) {
    EXPECT_EQ(slices[i].sliceId, int32_t(i));
    EXPECT_EQ(slices[i].tileId, -1);
    EXPECT_EQ(slices[i].location, Vec3<int32_t>(0, 0, 0));
  }
}

TEST(RefineSlices, NeighboursMergeOnlyBelowTheLimit)
{
  struct Case {
    int a, b;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
    {300, 400, {700}},
    {600, 400, {400, 600}},  // the sum equals the limit: not merged
    {1000, 1, {1, 1000}},    // at the limit: neither split nor merged
  };
  for (const auto& c : cases) {
    int32_t next = 0;
    auto slices = slicesOf({{{0, 0, 0}, c.a}, {{1, 0, 0}, c.b}}, next);
    ZELPointSet3 cloud;
    refineSlicesByAdjacentInfo(limitOf(1000), cloud, {2, 1, 1}, slices, 0);
    EXPECT_EQ(sizesOf(slices), c.sizes) << c.a << " + " << c.b;
  }
}

TEST(RefineSlices, LastAcceptableNeighbourWinsAndCellsKeepMergeOrder)
{
  // Four single points in a row, all of one count.  A takes B; the pair
  // moves behind C and D; C then sees B's group and D at distance 1 and
  // takes D (the later one); CD finally takes AB.
  int32_t next = 0;
  auto slices = slicesOf(
    {{{0, 0, 0}, 1}, {{1, 0, 0}, 1}, {{2, 0, 0}, 1}, {{3, 0, 0}, 1}}, next);
  ZELPointSet3 cloud;
  auto want = slices;
  ref::refine(limitOf(1000), cloud, {4, 1, 1}, want, 0);
  refineSlicesByAdjacentInfo(limitOf(1000), cloud, {4, 1, 1}, slices, 0);
  ASSERT_EQ(slices.size(), 1u);
  EXPECT_EQ(slices[0].pointIndexes, (std::vector<int32_t>{2, 3, 0, 1}));
  EXPECT_EQ(slices[0].pointIndexes, want[0].pointIndexes);
}

TEST(RefineSlices, SurroundedCellMergesUpwardInZ)
{
  std::vector<SliceLayout> layout{{{1, 1, 1}, 1}};
  const Vec3<int32_t> around[6] = {{0, 1, 1}, {2, 1, 1}, {1, 0, 1},
                                   {1, 2, 1}, {1, 1, 0}, {1, 1, 2}};
  for (const auto& l : around)
    layout.push_back({l, 2});
  int32_t next = 0;
  auto slices = slicesOf(layout, next);
  // The centre holds point 0, the +z neighbour points 11 and 12.
  for (auto& s : slices)
    s.borderPointIndexes = {100 + s.sliceId};
  ZELPointSet3 cloud;
  refineSlicesByAdjacentInfo(limitOf(4), cloud, {3, 3, 3}, slices, 0);
  const auto it = std::find_if(slices.begin(), slices.end(), [](const Partition& s) {
    return std::find(s.pointIndexes.begin(), s.pointIndexes.end(), 0) != s.pointIndexes.end();
  });
  ASSERT_NE(it, slices.end());
  EXPECT_EQ(it->pointIndexes, (std::vector<int32_t>{0, 11, 12}));
  // The merged slice keeps only the border list of the cell it began in.
  EXPECT_EQ(it->borderPointIndexes, (std::vector<int32_t>{100}));
}

TEST(RefineSlices, NothingToRefine)
{
  int32_t next = 0;
  auto slices = slicesOf({{{0, 0, 0}, 0}, {{1, 0, 0}, 0}}, next);
  ZELPointSet3 cloud;
  refineSlicesByAdjacentInfo(limitOf(10), cloud, {2, 1, 1}, slices, 8);
  EXPECT_TRUE(slices.empty());
  refineSlicesByAdjacentInfo(limitOf(10), cloud, {2, 1, 1}, slices, 8);
  EXPECT_TRUE(slices.empty());
}

TEST(MaxEdgeAxis, LongestRangeWithTiesToTheLowerAxis)
{
  struct Case {
    std::vector<Vec3<int32_t>> points;
    int32_t axis;
  };
  const Case cases[] = {
    {{{0, 0, 0}, {10, 10, 3}}, 0},
    {{{0, 0, 0}, {3, 10, 10}}, 1},
    {{{5, 5, 5}, {5, 5, -7}}, 2},
    {{{1, 2, 3}}, 0},
    {{{4, 4, 4}, {4, 4, 4}}, 0},
    {{{-2147483647 - 1, 0, 0}, {2147483647, 0, 5}}, 0},
  };
  for (const auto& c : cases) {
    ZELPointSet3 cloud;
    cloud.positions = c.points;
    std::vector<int32_t> idx(c.points.size());
    std::iota(idx.begin(), idx.end(), 0);
    EXPECT_EQ(maxEdgeAxis(cloud, idx), c.axis);
  }
}

TEST(MergePartition, AppendsPointsAndKeepsTheSmallerOrigin)
{
  Partition into, from;
  into.pointIndexes = {1, 2};
  into.origin = {5, -1, 3};
  into.borderPointIndexes = {9};
  from.pointIndexes = {7};
  from.origin = {2, 4, 3};
  from.borderPointIndexes = {8};
  mergePartition(into, from);
  EXPECT_EQ(into.pointIndexes, (std::vector<int32_t>{1, 2, 7}));
  EXPECT_EQ(into.origin, Vec3<int32_t>(2, -1, 3));
  EXPECT_EQ(into.borderPointIndexes, (std::vector<int32_t>{9}));
}

TEST(SplitSlice, EqualRunsWithTheRemainderInTheLast)
{
  struct Case {
    int n, limit;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
    {2500000, 1100000, {833333, 833333, 833334}},
    {25, 11, {8, 8, 9}},  // ceil(25 / 11) = 3 pieces of 25 div 3
    {5, 2, {1, 1, 3}},    // the remainder may exceed the limit
    {12, 4, {4, 4, 4}},
    {7, 1, {1, 1, 1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    // Coordinates in reverse so that the pieces show the sort.
    std::vector<int> xs;
    for (int i = 0; i < c.n; i++)
      xs.push_back(c.n - i);
    ZELPointSet3 cloud = lineAt(xs);
    CM_Nodes group;
    group.nodes.resize(1);
    group.nodes[0].pointIndexes.resize(c.n);
    std::iota(group.nodes[0].pointIndexes.begin(), group.nodes[0].pointIndexes.end(), 0);
    std::vector<CM_Nodes> pieces;
    splitSlice(group, pieces, cloud, c.limit, 0);
    ASSERT_EQ(pieces.size(), c.sizes.size()) << c.n << "/" << c.limit;
    int32_t expectIndex = c.n - 1;  // ascending x is descending index
    size_t misplaced = 0;
    for (size_t i = 0; i < pieces.size(); i++) {
      EXPECT_EQ(size_t(pieces[i].pointCount), c.sizes[i]);
      const auto& cell = pieces[i].nodes.at(0);
      ASSERT_EQ(cell.pointIndexes.size(), c.sizes[i]);
      for (int32_t idx : cell.pointIndexes)
        misplaced += idx != expectIndex--;
      EXPECT_TRUE(cell.borderPointIndexes.empty());
      EXPECT_TRUE(cell.cutPointIndexes.empty());
    }
    EXPECT_EQ(misplaced, 0u) << c.n << "/" << c.limit;
  }
}

TEST(SplitSlice, AlignedCutsWithBordersAndCutBands)
{
  // x = 0..19 and block 8: cuts are allowed before 8 and 16 (and at the
  // last point).  A limit of 4 gives target 4, so no allowed cut lies
  // within reach of the first start: the procedure would repeat start 0
  // as an empty piece, which is dropped.  Pieces may exceed the limit.
  std::vector<int> xs;
  for (int x = 0; x < 20; x++)
    xs.push_back(x);
  for (int x : {3, 8, 15, 16, 30, -5})  // border points 20..25
    xs.push_back(x);
  ZELPointSet3 cloud = lineAt(xs);
  CM_Nodes group;
  group.nodes.resize(1);
  for (int i = 0; i < 20; i++)
    group.nodes[0].pointIndexes.push_back(i);
  group.nodes[0].borderPointIndexes = {24, 20, 21, 22, 23, 25};
  std::vector<CM_Nodes> pieces;
  splitSlice(group, pieces, cloud, 4, 8);

  ASSERT_EQ(pieces.size(), 3u);
  auto range = [](int lo, int hi) {
    std::vector<int32_t> v;
    for (int i = lo; i <= hi; i++)
      v.push_back(i);
    return v;
  };
  EXPECT_EQ(pieces[0].nodes[0].pointIndexes, range(0, 7));
  EXPECT_EQ(pieces[1].nodes[0].pointIndexes, range(8, 15));
  EXPECT_EQ(pieces[2].nodes[0].pointIndexes, range(16, 19));
  // Borders by coordinate: below 8, [8, 16), from 16 up; sorted by x.
  EXPECT_EQ(pieces[0].nodes[0].borderPointIndexes, (std::vector<int32_t>{25, 20}));
  EXPECT_EQ(pieces[1].nodes[0].borderPointIndexes, (std::vector<int32_t>{21, 22}));
  EXPECT_EQ(pieces[2].nodes[0].borderPointIndexes, (std::vector<int32_t>{23, 24}));
  // Cut bands of width 8: the next piece's points below cut + 8, then the
  // previous piece's points above cut - 8.
  EXPECT_EQ(pieces[0].nodes[0].cutPointIndexes, range(8, 15));
  auto middle = range(16, 19);
  auto lower = range(1, 7);
  middle.insert(middle.end(), lower.begin(), lower.end());
  EXPECT_EQ(pieces[1].nodes[0].cutPointIndexes, middle);
  EXPECT_EQ(pieces[2].nodes[0].cutPointIndexes, range(9, 15));
}

TEST(SplitSlice, AlignedCutsFallOnBlockEdgesOrWideGaps)
{
  std::mt19937 rng(99);
  for (int trial = 0; trial < 50; trial++) {
    std::vector<int> xs;
    const int n = std::uniform_int_distribution<int>(2, 400)(rng);
    int x = 0;
    for (int i = 0; i < n; i++) {
      x += std::uniform_int_distribution<int>(0, 12)(rng) == 0
        ? std::uniform_int_distribution<int>(9, 30)(rng)
        : std::uniform_int_distribution<int>(0, 1)(rng);
      xs.push_back(x);
    }
    std::shuffle(xs.begin(), xs.end(), rng);
    ZELPointSet3 cloud = lineAt(xs);
    CM_Nodes group;
    group.nodes.resize(1);
    group.nodes[0].pointIndexes.resize(n);
    std::iota(group.nodes[0].pointIndexes.begin(), group.nodes[0].pointIndexes.end(), 0);
    const int limit = std::uniform_int_distribution<int>(1, 40)(rng);
    std::vector<CM_Nodes> pieces;
    splitSlice(group, pieces, cloud, limit, 8);
    size_t total = 0;
    for (size_t i = 0; i < pieces.size(); i++) {
      const auto& pts = pieces[i].nodes[0].pointIndexes;
      ASSERT_FALSE(pts.empty());
      total += pts.size();
      if (i + 1 < pieces.size()) {
        const int q = cloud[pts.back()][0];
        const int p = cloud[pieces[i + 1].nodes[0].pointIndexes.front()][0];
        const bool lastPoint = pieces[i + 1].nodes[0].pointIndexes.size() == 1 && i + 2 == pieces.size();
        EXPECT_TRUE(p - q > 8 || ((q + 1) % 8 == 0 && p != q) || lastPoint)
          << "cut between " << q << " and " << p;
      }
    }
    EXPECT_EQ(total, size_t(n));
  }
}
