#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "geometry/trisoup/geometry_trisoup_segments.h"
#include "trisoup_test_util.h"

using namespace zel;
using namespace zel::trisoup_test;

namespace {

struct Lists {
  std::vector<uint16_t> patterns;
  std::vector<TrisoupNeighbourSlots> neighbours;
};

Lists
neighbours(const std::vector<Vec3<int>>& corners, int w)
{
  Lists l;
  auto q = makeLeaves(corners);
  determineTrisoupNeighbours(q, l.patterns, l.neighbours, w);
  return l;
}

// Slots from a sparse {slot: segment} list; the others -1.
TrisoupNeighbourSlots
slots(std::map<int, int> set)
{
  TrisoupNeighbourSlots s;
  s.fill(-1);
  for (auto [k, v] : set)
    s[size_t(k)] = v;
  return s;
}

}  // namespace

TEST(TrisoupSegmentOrder, PackedKeyThenEndThenIndex)
{
  TrisoupSegment a, b;
  a.start = {0, 5, 9};
  b.start = {1, 0, 0};
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  // Equal starts order by end, then by index.
  b.start = a.start;
  a.end = {0, 5, 10};
  b.end = {0, 6, 9};
  EXPECT_TRUE(a < b);
  b.end = a.end;
  a.index = 7;
  b.index = -3;
  EXPECT_TRUE(b < a);
  // Equality looks at start and end only.
  a.vertex = 4;
  b.uniqueIndex = 2;
  EXPECT_TRUE(a == b);
  b.end[2]++;
  EXPECT_FALSE(a == b);

  // The key is the packed value, compared unsigned: a negative coordinate
  // sign-extends over the higher fields and sorts last.
  EXPECT_EQ(trisoupSegmentKey({1, 2, 3}), (uint64_t(1) << 42) | (uint64_t(2) << 21) | 3);
  EXPECT_EQ(trisoupSegmentKey({0, 0, -1}), ~uint64_t(0));
  a.start = {5, 5, -1};
  b.start = {6, 0, 0};
  EXPECT_TRUE(b < a);

  TrisoupSegmentNeighbours c, d;
  c.start = {2, 0, 0};
  d.start = {1, 9, 9};
  EXPECT_TRUE(d < c);
}

// A lone block: the 12 edges in the order 4, 1, 0, 9, 8, 5, 2, 10, 7, 3,
// 11, 6, each its own one bit; the slots walked through by hand,
// including the slot 0 that dropped continuation segments leave behind.
TEST(TrisoupNeighbours, LoneBlock)
{
  const auto l = neighbours({{8, 16, 24}}, 8);
  const std::vector<uint16_t> patterns = {
    0x4001, 0x2001, 0x0001, 0x2004, 0x0004, 0x4002,
    0x0002, 0x0008, 0x4008, 0x2002, 0x2008, 0x4004};
  EXPECT_EQ(l.patterns, patterns);

  const std::vector<TrisoupNeighbourSlots> expected = {
    slots({}),
    slots({{3, 0}}),
    slots({{3, 0}, {4, 1}}),
    // Slot 0 from the z segment after edge 4, which no block owns.
    slots({{0, 0}, {1, 0}, {7, 2}, {14, 1}}),
    slots({{1, 0}, {4, 3}, {7, 1}, {14, 2}}),
    slots({{1, 1}, {7, 2}, {10, 3}, {14, 0}}),
    slots({{0, 1}, {2, 1}, {3, 5}, {5, 0}, {8, 3}, {15, 2}, {17, 4}}),
    // Two dropped groups in a row: the later one's slot 0 stays.
    slots({{0, 3}, {1, 5}, {2, 3}, {6, 1}, {14, 6}, {15, 4}, {16, 2}}),
    slots({{2, 2}, {5, 1}, {8, 6}, {9, 4}, {12, 7}, {15, 0}, {17, 5}}),
    slots({{2, 2}, {3, 8}, {5, 0}, {8, 4}, {9, 6}, {12, 7}, {15, 1}, {17, 3}}),
    slots({{0, 8}, {1, 8}, {2, 4}, {6, 2}, {9, 7}, {11, 5}, {13, 6}, {14, 9}, {15, 3},
           {16, 1}}),
    slots({{0, 4}, {1, 9}, {2, 6}, {6, 2}, {9, 7}, {10, 10}, {11, 3}, {13, 4}, {14, 8},
           {15, 5}, {16, 0}}),
  };
  ASSERT_EQ(l.neighbours.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++)
    EXPECT_EQ(l.neighbours[i], expected[i]) << "segment " << i;

  // A block at the origin gives the same lists: the shift by one block
  // keeps the segments before it in range.
  const auto o = neighbours({{0, 0, 0}}, 8);
  EXPECT_EQ(o.patterns, l.patterns);
  EXPECT_EQ(o.neighbours, l.neighbours);
}

// Two blocks along x: 20 segments, the 4 shared ones with two own bits,
// the x-edges that run on into the other block with continuation bits,
// and slot 0 of the second block's x-edges at the first block's.
TEST(TrisoupNeighbours, TwoBlocksAlongX)
{
  const auto l = neighbours({{0, 0, 0}, {4, 0, 0}}, 4);
  ASSERT_EQ(l.patterns.size(), 20u);
  const std::map<int, uint16_t> patterns = {
    {2, 0x0011},  {4, 0x0044},  {6, 0x0022},  {7, 0x0088},  {8, 0x4009},
    {9, 0x2003},  {10, 0x0101}, {11, 0x200C}, {12, 0x0404}, {13, 0x4006},
    {14, 0x0202}, {15, 0x0808}};
  for (auto [i, p] : patterns)
    EXPECT_EQ(l.patterns[size_t(i)], p) << "segment " << i;
  int shared = 0;
  for (auto p : l.patterns)
    shared += __builtin_popcount(p & 0xF) == 2;
  EXPECT_EQ(shared, 4);

  const std::map<int, int> slot0 = {{10, 2}, {12, 4}, {14, 6}, {15, 7}};
  for (auto [i, s] : slot0)
    EXPECT_EQ(l.neighbours[size_t(i)][0], s) << "segment " << i;
}

// A 2 x 2 x 1 group: one segment per axis, worked through by hand.
TEST(TrisoupNeighbours, TwoByTwoGroup)
{
  const auto l = neighbours({{0, 0, 0}, {4, 0, 0}, {0, 4, 0}, {4, 4, 0}}, 4);
  ASSERT_EQ(l.patterns.size(), 33u);

  // x-segment (0,1,0)-(1,1,0) in blocks: edge 2 of the first block and
  // edge 0 of the third, continued by the second and fourth.
  EXPECT_EQ(l.patterns[7], 0x0033);
  EXPECT_EQ(
    l.neighbours[7], slots({{2, 1}, {3, 5}, {4, 6}, {5, 0}, {8, 3}, {15, 2}, {17, 4}}));

  // y-segment (1,0,0)-(1,1,0): edge 3 of the first block, edge 1 of the
  // second, continued by the third and fourth.
  EXPECT_EQ(l.patterns[14], 0x2033);
  EXPECT_EQ(
    l.neighbours[14],
    slots({{2, 2}, {3, 13}, {5, 0}, {8, 4}, {9, 7}, {12, 9}, {15, 1}, {17, 3}}));

  // z-segment (1,1,0)-(1,1,1), shared by all four.
  EXPECT_EQ(l.patterns[18], 0x400F);
  EXPECT_EQ(
    l.neighbours[18],
    slots({{1, 14}, {2, 7}, {5, 6}, {6, 2}, {7, 15}, {8, 11}, {9, 9}, {10, 16},
           {11, 3}, {12, 12}, {13, 4}, {14, 13}, {15, 5}, {16, 0}, {17, 10}}));

  // Every unique segment is an edge of a leaf, and every slot names an
  // earlier segment.
  for (size_t i = 0; i < l.patterns.size(); i++) {
    EXPECT_NE(l.patterns[i] & 0xF, 0) << i;
    for (int s : l.neighbours[i])
      EXPECT_TRUE(s >= -1 && s < int(i)) << i;
  }
}

TEST(TrisoupNeighbours, EmptyQueueAndOrderIndependentOfQueue)
{
  Lists l;
  l.patterns = {1, 2, 3};
  auto empty = makeLeaves({});
  determineTrisoupNeighbours(empty, l.patterns, l.neighbours, 8);
  EXPECT_TRUE(l.patterns.empty());
  EXPECT_TRUE(l.neighbours.empty());

  // The patterns are unions over the blocks, whatever their queue order.
  const auto a = neighbours({{0, 0, 0}, {4, 0, 0}, {0, 4, 0}, {4, 4, 4}}, 4);
  const auto b = neighbours({{4, 4, 4}, {0, 4, 0}, {4, 0, 0}, {0, 0, 0}}, 4);
  EXPECT_EQ(a.patterns, b.patterns);
}
