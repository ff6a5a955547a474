/*
 * Exercises the merging of leaves into a tree, its reversal, and the attachment of reference
 * points to current nodes. Merging works in place and returns the new count, with the attributes
 * of absorbed nodes pushed on stacks. Expansion reads those stacks back level by level in reverse
 * order. The lists are small or drawn from a fixed seed, with one attribute component per node.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "attribute/raht/RahtTree.h"

using namespace zel;

namespace {

// Each code becomes a node of weight 1, in the order given, so callers pass codes already sorted.
// Values and offsets may be left empty for zeros; otherwise they need an entry for every code.
RahtLists
leaves(const std::vector<int64_t>& codes, const std::vector<int64_t>& values = {},
       const std::vector<int64_t>& qps = {})
{
  RahtLists l;
  for (size_t i = 0; i < codes.size(); i++) {
    UrahtNode n;
    n.pos = codes[i];
    n.weight = 1;
    n.qp[0] = n.qp[1] = qps.empty() ? 0 : qps[i];
    l.nodes.push_back(n);
    l.attrs.push_back(values.empty() ? 0 : values[i]);
  }
  return l;
}

std::vector<int32_t>
weightsOf(const RahtNodes& nodes, size_t n)
{
  std::vector<int32_t> w;
  // Only the first n entries count, since a reduction may leave old nodes behind the count it
  // returns.
  for (size_t i = 0; i < n; i++)
    w.push_back(nodes[i].weight);
  return w;
}

TEST(RahtTree, ReduceUniqueMergesEqualCodes)
{
  RahtLists l = leaves({9, 9, 9}, {10, 20, 30});
  ASSERT_EQ(reduceUnique(3, 1, l), 1);
  EXPECT_EQ(l.nodes[0].weight, 3);
  EXPECT_EQ(l.attrs[0], 60);
  ASSERT_EQ(l.removed.size(), 2u);
  // The first member stays as the node and holds the sum; the later ones go on the stack in order.
  EXPECT_EQ(l.removedAttrs, (std::vector<int64_t>{20, 30}));
  EXPECT_EQ(reduceUnique(0, 1, l), 0);

  // A first code with every bit set is a node of its own, not a member of
  // a node before the first.
  RahtLists ones = leaves({-1, -1, 0}, {1, 2, 3});
  ASSERT_EQ(reduceUnique(3, 1, ones), 2);
  EXPECT_EQ(weightsOf(ones.nodes, 2), (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(ones.attrs[0], 3);
  RahtLists empty;
  EXPECT_EQ(reduceLevel(1, 1, 1, ones, empty, false), 1);
}

TEST(RahtTree, ReduceLevelAveragesQpOffsetsDownwards)
{
  RahtLists none;
  RahtLists a = leaves({4, 5}, {1, 2}, {32, -3});
  ASSERT_EQ(reduceLevel(1, 2, 1, a, none, false), 1);
  EXPECT_EQ(a.nodes[0].pos, 4);
  EXPECT_EQ(a.nodes[0].weight, 2);
  // (32 - 3) / 2 is 14.5 and becomes 14, while -3 / 2 below becomes -2, not -1: the average rounds
  // towards minus infinity.
  EXPECT_EQ(a.nodes[0].qp[0], 14);
  EXPECT_EQ(a.attrs[0], 3);
  RahtLists b = leaves({4, 5}, {1, 2}, {-3, 0});
  reduceLevel(1, 2, 1, b, none, false);
  EXPECT_EQ(b.nodes[0].qp[0], -2);
  RahtLists c = leaves({4, 6});
  // Level 1 ignores only the lowest bit. Codes 4 and 5 then agree, but 4 and 6 still differ.
  EXPECT_EQ(reduceLevel(1, 2, 1, c, none, false), 2);
}

// Reduce a random tree level by level and expand it again: every level
// comes back as it was, but for the averaged QP offsets of the first
// members; the reference lists follow the current ones.
TEST(RahtTree, ExpandLevelUndoesReduceLevel)
{
  std::mt19937 rng(7);
  std::vector<int64_t> codes, values, qps;
  for (int i = 0; i < 300; i++)
    codes.push_back(int64_t(rng() % 5000));
  std::sort(codes.begin(), codes.end());
  // One leaf per code, the state reduceUnique() leaves, so each merge below joins different
  // positions.
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  for (size_t i = 0; i < codes.size(); i++) {
    values.push_back(int64_t(rng() % 1000) - 500);
    qps.push_back(int64_t(rng() % 64) - 32);
  }
  RahtLists cur = leaves(codes, values, qps);
  RahtLists ref = leaves(codes, values);
  // Sums are linear, so the reference attributes must stay three times the current ones at every
  // level; a list mixed up with the other breaks that ratio.
  for (auto& v : ref.attrs)
    v *= 3;

  std::vector<RahtLists> before;
  std::vector<size_t> counts, heights;
  int32_t c = int32_t(codes.size());
  for (int level = 1; c > 1; level++) {
    RahtLists snap = cur;
    snap.nodes.resize(size_t(c));
    snap.attrs.resize(size_t(c));
    before.push_back(snap);
    counts.push_back(size_t(c));
    // The stack height is taken before the reduction, so the later growth is the number of nodes
    // this level absorbed.
    heights.push_back(cur.removed.size());
    c = reduceLevel(level, c, 1, cur, ref, true);
  }
  cur.nodes.resize(1);
  cur.attrs.resize(1);
  ref.nodes.resize(1);
  ref.attrs.resize(1);
  // Every leaf weighs 1, so the root weighs as much as there are codes.
  EXPECT_EQ(cur.nodes[0].weight, int32_t(codes.size()));
  for (int level = int(before.size()); level >= 1; level--) {
    // The nodes absorbed at this level are those above its recorded height. Levels are undone from
    // the last to the first because the newest entries lie on top.
    const size_t n = cur.removed.size() - heights[size_t(level - 1)];
    // The lists must have their full size before the expansion, which fills the restored nodes in
    // place.
    cur.nodes.resize(cur.nodes.size() + n);
    cur.attrs.resize(cur.attrs.size() + n);
    ref.nodes.resize(ref.nodes.size() + n);
    ref.attrs.resize(ref.attrs.size() + n);
    expandLevel(level, int32_t(n), 1, cur, ref, true);
    // The stacks are cut back here, so that the next level finds its own entries on top.
    cur.removed.resize(heights[size_t(level - 1)]);
    cur.removedAttrs.resize(heights[size_t(level - 1)]);
    ref.removed.resize(heights[size_t(level - 1)]);
    ref.removedAttrs.resize(heights[size_t(level - 1)]);
    const RahtLists& want = before[size_t(level - 1)];
    ASSERT_EQ(cur.nodes.size(), counts[size_t(level - 1)]);
    for (size_t i = 0; i < cur.nodes.size(); i++) {
      EXPECT_EQ(cur.nodes[i].pos, want.nodes[i].pos);
      EXPECT_EQ(cur.nodes[i].weight, want.nodes[i].weight);
      EXPECT_EQ(cur.attrs[i], want.attrs[i]);
      EXPECT_EQ(ref.attrs[i], 3 * want.attrs[i]);
      EXPECT_EQ(ref.nodes[i].weight, want.nodes[i].weight);
    }
  }
  for (size_t i = 0; i < codes.size(); i++)
    EXPECT_EQ(cur.attrs[i], values[i]);

  // A count of 0 touches nothing.
  const RahtLists kept = cur;
  expandLevel(1, 0, 1, cur, ref, true);
  EXPECT_EQ(cur.attrs, kept.attrs);
}

TEST(RahtTree, ReduceUniqueRefAttachesToTheNearestNode)
{
  const RahtLists cur = leaves({100, 200});
  RahtLists ref = leaves({10, 40, 150, 151, 300, 400}, {1, 2, 3, 4, 5, 6});
  // The inputs are copied because the same lists receive the result.
  const RahtNodes refNodes = ref.nodes;
  const RahtSums refAttrs = ref.attrs;
  reduceUnique_ref(2, 1, cur.nodes, refNodes, refAttrs, ref);
  ASSERT_EQ(ref.nodes.size(), 2u);
  // Point 40 goes to node 100, and 150, 151 and 300 go to node 200; 150 is equally far from both
  // and takes the later one. Points 10 and 400 attach to neither.
  EXPECT_EQ(weightsOf(ref.nodes, 2), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(ref.attrs, (std::vector<int64_t>{2, 3 + 4 + 5}));
  // The attached node takes the current node's position, not that of its first reference point.
  EXPECT_EQ(ref.nodes[1].pos, 200);
  // The second and later points of a node go on the stacks.
  EXPECT_EQ(ref.removedAttrs, (std::vector<int64_t>{4, 5}));

  RahtLists none;
  reduceUnique_ref(2, 1, cur.nodes, RahtNodes{}, RahtSums{}, none);
  // Nodes without reference points remain as entries of weight 0, so both lists keep the same
  // indices.
  EXPECT_EQ(weightsOf(none.nodes, 2), (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(none.attrs, (std::vector<int64_t>{0, 0}));

  // Codes at the ends of the signed range compare without overflow.
  const RahtLists far = leaves({INT64_MIN, INT64_MAX - 10});
  RahtLists edge = leaves({INT64_MIN + 5, INT64_MAX - 70, INT64_MAX});
  const RahtNodes edgeNodes = edge.nodes;
  const RahtSums edgeAttrs = edge.attrs;
  reduceUnique_ref(2, 1, far.nodes, edgeNodes, edgeAttrs, edge);
  // The plain difference of the two node codes would not fit in 64 signed bits; the points must
  // still divide one to the first node and two to the second.
  EXPECT_EQ(weightsOf(edge.nodes, 2), (std::vector<int32_t>{1, 2}));
}

}  // namespace
