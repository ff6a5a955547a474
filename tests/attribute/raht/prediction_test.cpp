/*
 * Checks the neighbour search and the intra and inter DC predictions against numbers worked out by
 * hand. Some tests search small parent lists kept in Morton order; the prediction tests write the
 * search result directly, so they depend on the arithmetic alone. Predictions carry 15 fractional
 * bits, 32768 standing for 1, except that the intra form with template argument true gives rounded
 * integers. Neighbour numbers follow the displacement table throughout.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "attribute/AttributeCommon.h"
#include "attribute/raht/RahtPrediction.h"
#include "syntax/hls.h"

using namespace zel;

namespace {

// The displacements of the 19 parent-level neighbours (first, second,
// third component), as numbered by the prediction.
const int kDisplacement[19][3] = {
  {0, 0, 0},   {1, 0, 0},  {0, 1, 0},   {0, 0, 1},  {1, 1, 0},  {1, 0, 1},  {0, 1, 1},
  {-1, -1, 0}, {-1, 0, -1}, {-1, 0, 0}, {0, -1, -1}, {0, -1, 0}, {0, 0, -1}, {-1, 0, 1},
  {0, -1, 1},  {-1, 1, 0},  {0, 1, -1}, {1, -1, 0}, {1, 0, -1}};

int64_t
code(int x, int y, int z)
{
  return mortonAddr({x, y, z});
}

// Parent-level nodes at the given positions (shift 3: each pos carries its
// first child's number in the low 3 bits), sorted.
RahtNodes
parentsAt(std::vector<Vec3<int32_t>> cells)
{
  RahtNodes nodes;
  for (const auto& c : cells) {
    UrahtNode n;
    n.pos = mortonAddr(c) << 3;
    nodes.push_back(n);
  }
  // Expected neighbour numbers are indices into this list, so it must be in its final order before
  // an index is taken from it.
  std::sort(nodes.begin(), nodes.end(),
            [](const UrahtNode& a, const UrahtNode& b) { return a.pos < b.pos; });
  return nodes;
}

size_t
indexOf(const RahtNodes& nodes, int64_t parentCode)
{
  for (size_t i = 0; i < nodes.size(); i++)
    if (nodes[i].pos >> 3 == parentCode)
      return i;
  // Cast to int32_t this becomes -1, the same value the search leaves for an absent neighbour.
  return size_t(-1);
}

TEST(RahtNeighbours, FindsTheFacesAndEdgesOfTheParent)
{
  // A full 3x3x3 cube of parents around (1, 1, 1).
  std::vector<Vec3<int32_t>> cells;
  for (int x = 0; x < 3; x++)
    for (int y = 0; y < 3; y++)
      for (int z = 0; z < 3; z++)
        cells.push_back({x, y, z});
  const RahtNodes parents = parentsAt(cells);
  // Codes 0 to 7 all belong to the cube, so cell (1, 1, 1), with code 7, lands at index 7.
  const size_t me = indexOf(parents, code(1, 1, 1));
  RahtNeighbours nb;
  findNeighbours(parents.data(), parents.data() + parents.size(), &parents[me], nullptr, 3,
                 255, nb, false);
  for (int i = 0; i < 19; i++) {
    const auto& d = kDisplacement[i];
    // Each displaced cell lies inside the cube, so two values of -1 cannot match here and pass for
    // a found neighbour.
    EXPECT_EQ(nb.parent[i], int32_t(indexOf(parents, code(1 + d[0], 1 + d[1], 1 + d[2]))))
      << "neighbour " << i;
  }

  // Only child 0 occupied: the neighbours on the +1 sides are not searched.
  findNeighbours(parents.data(), parents.data() + parents.size(), &parents[me], nullptr, 3, 1,
                 nb, false);
  // Child 0 sits in the low corner of its block. Displacements 1 to 6 have only +1 steps, 7 to 12
  // only -1 steps, and 13 to 18 one of each, so just the middle group touches it.
  for (int i = 1; i <= 6; i++)
    EXPECT_EQ(nb.parent[i], -1) << i;
  for (int i = 7; i <= 12; i++)
    EXPECT_GE(nb.parent[i], 0) << i;
  for (int i = 13; i <= 18; i++)
    EXPECT_EQ(nb.parent[i], -1) << i;

  // At code 0 the decreased base wraps: nothing below is found.
  const size_t origin = indexOf(parents, 0);
  findNeighbours(parents.data(), parents.data() + parents.size(), &parents[origin], nullptr, 3,
                 255, nb, false);
  EXPECT_EQ(nb.parent[0], int32_t(origin));
  for (int i = 1; i <= 6; i++)
    EXPECT_GE(nb.parent[i], 0) << i;
  for (int i = 7; i <= 18; i++)
    EXPECT_EQ(nb.parent[i], -1) << i;
}

TEST(RahtNeighbours, ChildLevelNeighboursAcrossAFace)
{
  // The block at parent (1, 0, 0) has children 0, 1, 2; the block at
  // (0, 0, 0), processed before it, children 4 and 5 facing them.
  RahtNodes children;
  for (int k : {4, 5})
    children.push_back(UrahtNode{(code(0, 0, 0) << 3) | k, 1});
  for (int k : {0, 1, 2})
    children.push_back(UrahtNode{(code(1, 0, 0) << 3) | k, 1});
  RahtNodes parents(2);
  parents[0].pos = children[0].pos;
  // Bit k stands for child k: 0x30 is children 4 and 5, and 0x07 below is children 0, 1 and 2.
  parents[0].occupancy = 0x30;
  parents[0].firstChild = 0;
  // The child range is half open: 0 to 2 covers entries 0 and 1, and the next block starts at
  // entry 2.
  parents[0].lastChild = 2;
  parents[1].pos = children[2].pos;
  parents[1].occupancy = 0x07;
  parents[1].firstChild = 2;
  parents[1].lastChild = 5;
  RahtNeighbours nb;
  findNeighbours(parents.data(), parents.data() + 2, &parents[1], children.data(), 3, 0x07, nb,
                 true);
  EXPECT_EQ(nb.parent[9], 0);
  // The second index is the current block's own child, and the stored value is an index into the
  // children list. Child k faces child k + 4 across this face, so child 0 meets child 4, which is
  // entry 0.
  EXPECT_EQ(nb.child[2][0], 0);
  EXPECT_EQ(nb.child[2][1], 1);
  EXPECT_EQ(nb.child[2][2], -1);  // child 6 of the neighbour is empty
  for (int j = 0; j < 12; j++) {
    if (j == 2)
      continue;
    for (int k = 0; k < 8; k++)
      EXPECT_EQ(nb.child[j][k], -1) << j << " " << k;
  }
}

RahtNeighbours
onlyParents(std::vector<std::pair<int, int32_t>> found)
{
  // The fills come first because any entry other than -1 counts as found and is used as an index
  // into the values.
  RahtNeighbours nb;
  std::fill(std::begin(nb.parent), std::end(nb.parent), -1);
  for (auto& dir : nb.child)
    std::fill(std::begin(dir), std::end(dir), -1);
  for (auto [i, idx] : found)
    nb.parent[i] = idx;
  return nb;
}

TEST(RahtIntraPrediction, WeightedMeansOfTheWorkedExample)
{
  const RahtPredictionParams params;  // default weights, no subnode prediction
  // The parent weighs 4, a face 2 and an edge 1. Neighbour 1 reaches children 4 to 7: (400 + 2 *
  // 150) * 5461 = 3822700, where 5461 is 32768 / 6 rounded. Edge neighbour 7 reaches children 0
  // and 1: (400 + 30) * 6554 = 2818220. Face neighbour 9 has ten times its value at 2510, beyond
  // the upper bound of 2500, so children 2 and 3 keep the parent's 100 * 32768.
  const RahtNeighbours nb = onlyParents({{0, 0}, {1, 1}, {7, 2}, {9, 3}});
  const int64_t values[] = {100, 150, 30, 251};
  int64_t pred[1][8];
  int64_t lo = 0, hi = 0;
  intraDcPred<false>(1, nb, 255, values, nullptr, pred, params, lo, hi);
  EXPECT_EQ(lo, 200);
  EXPECT_EQ(hi, 2500);
  EXPECT_EQ(std::vector<int64_t>(pred[0], pred[0] + 8),
            (std::vector<int64_t>{2818220, 2818220, 3276800, 3276800, 3822700, 3822700,
                                  3822700, 3822700}));
  intraDcPred<true>(1, nb, 255, values, nullptr, pred, params, lo, hi);
  EXPECT_EQ(std::vector<int64_t>(pred[0], pred[0] + 8),
            (std::vector<int64_t>{86, 86, 100, 100, 117, 117, 117, 117}));

  // Only the parent: its value, whatever the occupancy.
  const int64_t seven[] = {7};
  // Occupancy 0x91 is children 0, 4 and 7. The array still holds the previous results, so the
  // zeros expected below show that empty children are written too.
  intraDcPred<false>(1, onlyParents({{0, 0}}), 0x91, seven, nullptr, pred, params, lo, hi);
  EXPECT_EQ(std::vector<int64_t>(pred[0], pred[0] + 8),
            (std::vector<int64_t>{7 * 32768, 0, 0, 0, 7 * 32768, 0, 0, 7 * 32768}));
}

TEST(RahtIntraPrediction, NeighboursOutsideTheWindowAreLeftOut)
{
  const RahtPredictionParams params;
  // Neighbour 1 touches children 4..7 with weight 2 beside the parent's 4.
  for (auto [v, used] : std::vector<std::pair<int64_t, bool>>{
         {20, false}, {21, true}, {249, true}, {250, false}}) {
    // With a parent of 100 the bounds are 200 and 2500, compared strictly with ten times the
    // neighbour: 20 gives 200 and fails, 21 gives 210 and passes, 249 gives 2490 and passes, 250
    // gives 2500 and fails.
    const int64_t values[] = {100, v};
    int64_t pred[1][8];
    int64_t lo, hi;
    intraDcPred<true>(1, onlyParents({{0, 0}, {1, 1}}), 0x10, values, nullptr, pred, params, lo,
                      hi);
    // The weight sum is 6 with the neighbour and 4 without, hence the factors 5461 and 8192. For
    // 21 this is 442 * 5461, which rounds to 74.
    const int64_t want = used ? (400 + 2 * v) * 5461 : 400 * 8192;
    EXPECT_EQ(pred[0][4], (want + 16384) >> 15) << v;
  }
  // A parent at or below 0 admits no neighbour.
  const int64_t negative[] = {-5, -5};
  int64_t pred[1][8];
  int64_t lo, hi;
  intraDcPred<true>(1, onlyParents({{0, 0}, {1, 1}}), 0x10, negative, nullptr, pred, params, lo,
                    hi);
  EXPECT_EQ(pred[0][4], -5);
}

TEST(RahtIntraPrediction, SubnodeNeighboursReplaceTheParentLevelOnePerChild)
{
  RahtPredictionParams params;
  params.rahtPredictionEnabled = true;
  params.rahtSubnodePredictionEnabled = true;
  params.rahtPredictionWeights = {9, 3, 1, 5, 2};
  // The tables are derived from the weights, so this call has to follow the assignment above.
  deriveRahtPredWeightTables(&params);
  RahtNeighbours nb = onlyParents({{0, 0}, {9, 1}});
  // Only child 0 has a child-level neighbour, so child 1 falls back to the parent-level face. Ten
  // times 120 and ten times 200 both lie between 200 and 2500, so the window removes neither. The
  // weight sums are 14 and 12, giving the factors 2341 and 2731.
  nb.child[2][0] = 0;
  const int64_t parentValues[] = {100, 120};
  const int64_t childValues[] = {200};
  int64_t pred[1][8];
  int64_t lo, hi;
  intraDcPred<false>(1, nb, 0x03, parentValues, childValues, pred, params, lo, hi);
  // Child 0: parent (9) and the child-level face neighbour (5); child 1:
  // parent and the parent-level face neighbour (3).
  EXPECT_EQ(pred[0][0], (9 * 100 + 5 * 200) * 2341);
  EXPECT_EQ(pred[0][1], (9 * 100 + 3 * 120) * 2731);
}

TEST(RahtIntraPrediction, WeightSumsOutsideTheTableAreRefused)
{
  RahtPredictionParams params;
  int64_t pred[1][8];
  int64_t lo, hi;
  const int64_t values[] = {100};
  for (int w0 : {0, -3, 65}) {
    // With the parent as the only contributor, its weight is the whole sum. Writing the table
    // entry directly sets that sum to the value under test.
    params.predWeightParent[0] = w0;
    EXPECT_THROW(intraDcPred<false>(1, onlyParents({{0, 0}}), 1, values, nullptr, pred, params,
                                    lo, hi),
                 std::runtime_error)
      << w0;
  }
  params.predWeightParent[0] = 64;
  intraDcPred<false>(1, onlyParents({{0, 0}}), 1, values, nullptr, pred, params, lo, hi);
  // A sum of 64 is still accepted; its factor is 32768 / 64 = 512, so the weight cancels and 100 *
  // 32768 remains.
  EXPECT_EQ(pred[0][0], 100 * 64 * 512);
}

TEST(RahtInterPrediction, MeansOfTheAttachedReferencePoints)
{
  RahtNodes refNodes(4);
  refNodes[1].weight = 3;
  refNodes[2].weight = 3;
  refNodes[3].weight = 0;
  // These are sums, not means; dividing by the node weight gives the mean. The 99 belongs to a
  // node of weight 0 and must not reach the prediction.
  const RahtSums refAttrs = {0, 10, -10, 99};
  int64_t pred[3][8];
  // Children 2, 5 and 6 take reference nodes 1, 2 and 3 in order.
  interDcPred<false>(1, 0x64, refAttrs, refNodes, pred, 1, -1000, 1000);
  EXPECT_EQ(pred[0][2], 4 * 32768);   // 10 / 3 + 1, truncated
  EXPECT_EQ(pred[0][5], -2 * 32768);  // -10 / 3 + 1
  EXPECT_EQ(pred[0][6], 0);           // no attached point
  // A mean outside the window predicts nothing.
  interDcPred<false>(1, 0x04, refAttrs, refNodes, pred, 1, 100, 1000);
  // The window applies to ten times the mean: 40 is not above 100.
  EXPECT_EQ(pred[0][2], 0);
  // Here the bounds are in fixed point. Ten times the mean is exactly 40 * 32768, which passes
  // because it lies strictly between bounds one unit away on either side.
  interDcPred<true>(1, 0x04, refAttrs, refNodes, pred, 1, 40 * 32768 - 1, 40 * 32768 + 1);
  EXPECT_EQ(pred[0][2], 4 * 32768);
}

}  // namespace
