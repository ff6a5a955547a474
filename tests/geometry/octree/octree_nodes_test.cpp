#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "geometry/octree/geometry_octree.h"

using namespace zel;

namespace {

std::vector<Vec3<int>>
sizeList(Vec3<int> root, bool qtbtEnabled, QtBtParameters qtbt = {})
{
  GeometryParameterSet gps;
  gps.qtbtEnabled = qtbtEnabled;
  GeometryBrickHeader gbh;
  gbh.rootNodeSizeLog2 = root;
  return mkQtBtNodeSizeList(gps, qtbt, gbh);
}

std::vector<Vec3<int>>
cubes(int from)
{
  std::vector<Vec3<int>> v;
  for (int s = from; s >= 0; s--)
    v.push_back(Vec3<int>(s));
  return v;
}

}  // namespace

TEST(QtBtNodeSizes, CubicRootSplitsLikeAnOctree)
{
  EXPECT_EQ(sizeList({6, 6, 6}, true), cubes(6));
  EXPECT_EQ(sizeList({6, 6, 6}, false), cubes(6));
  EXPECT_EQ(sizeList({0, 0, 0}, true), cubes(0));
}

TEST(QtBtNodeSizes, FlatRootSplitsLargestAxesFirst)
{
  const std::vector<Vec3<int>> expected = {
    {10, 10, 4}, {9, 9, 4}, {8, 8, 4}, {7, 7, 4}, {6, 6, 4}, {5, 5, 3},
    {4, 4, 2},   {3, 3, 1}, {2, 2, 0}, {1, 1, 0}, {0, 0, 0}};
  EXPECT_EQ(sizeList({10, 10, 4}, true), expected);

  const auto list = sizeList({10, 8, 4}, true);
  ASSERT_GE(list.size(), 4u);
  EXPECT_EQ(list[0], Vec3<int>(10, 8, 4));
  EXPECT_EQ(list[1], Vec3<int>(9, 8, 4));
  EXPECT_EQ(list[2], Vec3<int>(8, 8, 4));
  EXPECT_EQ(list[3], Vec3<int>(7, 7, 4));
  EXPECT_EQ(list.back(), Vec3<int>(0, 0, 0));
}

TEST(QtBtNodeSizes, AngularModeKeepsZLarger)
{
  QtBtParameters qtbt;
  qtbt.angularEnabled = true;
  qtbt.angularMaxNodeMinDimLog2ToSplitZ = 8;
  qtbt.angularMaxDiffToSplitZ = 1;
  // A cubic root: the counters are cleared, x and y split ahead of z by
  // one level until the smallest size is reached.
  const std::vector<Vec3<int>> expected = {
    {5, 5, 5}, {4, 4, 5}, {3, 3, 4}, {2, 2, 3}, {1, 1, 2}, {0, 0, 1}, {0, 0, 0}};
  EXPECT_EQ(sizeList({5, 5, 5}, true, qtbt), expected);

  // Without QtBt the same options have no effect.
  EXPECT_EQ(sizeList({5, 5, 5}, false, qtbt), cubes(5));
}

TEST(QtBtNodeSizes, DecisionRules)
{
  QtBtParameters qtbt;
  // Rule 1 through the counter, and through the smallest size.
  EXPECT_EQ(oneQtBtDecision(qtbt, {3, 5, 5}, 2, 0), Vec3<int>(3, 4, 4));
  EXPECT_EQ(oneQtBtDecision(qtbt, {2, 5, 4}, 0, 2), Vec3<int>(2, 4, 4));
  // Rule 3.
  EXPECT_EQ(oneQtBtDecision(qtbt, {3, 5, 4}, 0, 0), Vec3<int>(2, 4, 3));

  int maxNum = 4, minSize = 3;
  updateQtBtParameters({7, 6, 2}, false, &maxNum, &minSize);
  EXPECT_EQ(maxNum, 4);
  EXPECT_EQ(minSize, 2);
  maxNum = 4, minSize = 3;
  updateQtBtParameters({7, 6, 2}, true, &maxNum, &minSize);
  EXPECT_EQ(maxNum, 5);
  EXPECT_EQ(minSize, 0);
  maxNum = 4, minSize = 3;
  updateQtBtParameters({4, 4, 4}, false, &maxNum, &minSize);
  EXPECT_EQ(maxNum, 0);
  EXPECT_EQ(minSize, 0);
}

TEST(OctreeNode, DefaultsAreZeroWithUnknownLaser)
{
  ZELOctree3Node n;
  EXPECT_EQ(n.pos, Vec3<int>(0, 0, 0));
  EXPECT_EQ(n.start + n.end + n.siblingCount + n.predEnd + n.predEnd2, 0u);
  EXPECT_FALSE(n.idcmEligible);
  EXPECT_EQ(n.qp, 0);
  EXPECT_EQ(n.laserIndex, 255);
}

TEST(NodeRing, HoldsCapacityMinusOneAndFailsCleanlyWhenFull)
{
  ringbuf<int> ring(5);
  for (int i = 0; i < 4; i++)
    ring.emplace_back() = i;
  EXPECT_EQ(ring.size(), 4u);
  EXPECT_THROW(ring.emplace_back(), std::runtime_error);
  EXPECT_EQ(ring.size(), 4u);
  EXPECT_EQ(ring.front(), 0);

  ringbuf<int> none(1);
  EXPECT_THROW(none.emplace_back(), std::runtime_error);
}

TEST(NodeRing, WrapsAroundInFifoOrder)
{
  // Far more elements pass through than the ring ever holds at once, so
  // the slots are reused many times over.
  ringbuf<int> ring(100);
  int next = 0, expect = 0;
  for (int round = 0; round < 1000; round++) {
    for (int i = 0; i < 7; i++)
      ring.emplace_back() = next++;
    for (int i = 0; i < 5; i++) {
      ASSERT_EQ(ring.front(), expect++);
      ring.pop_front();
    }
    if (ring.size() > 80) {
      while (!ring.empty()) {
        ASSERT_EQ(ring.front(), expect++);
        ring.pop_front();
      }
    }
  }
  // Iteration goes from front to back in order.
  int v = expect;
  for (auto it = ring.begin(); it != ring.end(); ++it)
    EXPECT_EQ(*it, v++);
  EXPECT_EQ(ring.end() - ring.begin(), ptrdiff_t(ring.size()));
}

TEST(NodeRing, LongRunsKeepTheirOrderAcrossChunks)
{
  // Levels of changing width, as a walk queues them: the live elements
  // span several chunks of storage, shrink and grow again while the ring
  // moves on through hundreds of thousands of positions.
  ringbuf<int> ring(1 << 20);
  int next = 0, expect = 0;
  for (int width : {3, 5000, 20000, 70, 45000, 9000, 1, 30000}) {
    const auto levelEnd = ring.end();
    int popped = 0;
    for (auto it = ring.begin(); it != levelEnd; ++it)
      ASSERT_EQ(*it, expect + popped++);
    while (ring.begin() != levelEnd) {
      ASSERT_EQ(ring.front(), expect++);
      ring.pop_front();
      for (int i = 0; i < 2 && next - expect < width; i++)
        ring.emplace_back() = next++;
    }
    while (next - expect < width)
      ring.emplace_back() = next++;
    ASSERT_EQ(ring.size(), size_t(next - expect));
    ASSERT_EQ(ring.back(), next - 1);
  }
  while (!ring.empty()) {
    ASSERT_EQ(ring.front(), expect++);
    ring.pop_front();
  }
  EXPECT_EQ(expect, next);
}

TEST(NodeRing, IteratorsSurviveGrowthAndMoves)
{
  ringbuf<ZELOctree3Node> ring(100000);
  for (int i = 0; i < 10; i++)
    ring.emplace_back().pos = {i, 0, 0};
  ring.pop_front();
  auto levelEnd = ring.end();
  // Enough appends to grow the storage several times.
  for (int i = 10; i < 5000; i++)
    ring.emplace_back().pos = {i, 0, 0};
  int x = 1;
  for (auto it = ring.begin(); it != levelEnd; ++it)
    EXPECT_EQ(it->pos[0], x++);
  EXPECT_EQ(x, 10);

  ringbuf<ZELOctree3Node> moved;
  moved = std::move(ring);
  EXPECT_EQ(moved.size(), 4999u);
  EXPECT_EQ(moved.front().pos[0], 1);
  EXPECT_EQ(moved.back().pos[0], 4999);
}
