#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "geometry/trisoup/geometry_trisoup_encoder.h"
#include "geometry/trisoup/geometry_trisoup_vertex_determination.h"
#include "trisoup_test_util.h"

using namespace zel;
using namespace zel::trisoup_test;

namespace {

// Blocks of points: one leaf per corner, holding the points given for it.
struct Blocks {
  std::vector<Vec3<int>> corners;
  std::vector<std::vector<Vec3<int>>> points;
};

// The vertex of every unique segment of the leaves (-1: none), keyed by
// the segment's ends, and the raw flags and vertices.
struct Determined {
  std::map<std::pair<Vec3<int>, Vec3<int>>, int> vertex;
  std::vector<bool> flags;
  std::vector<uint8_t> vertices;
  std::string out;
};

Determined
determine(
  const Blocks& b, int nodeSizeLog2, int bitDropped, int distance,
  const ZELPointSet3& border = ZELPointSet3(),
  const GeometryParameterSet& gps = trisoupGps(),
  GeometryBrickHeader gbh = GeometryBrickHeader())
{
  gbh.trisoupNodeSizeLog2Minus2 = nodeSizeLog2 - 2;
  ZELPointSet3 cloud;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  for (const auto& pts : b.points) {
    const auto start = uint32_t(cloud.getPointCount());
    for (const auto& p : pts)
      cloud.positions.push_back(p);
    ranges.push_back({start, uint32_t(cloud.getPointCount())});
  }
  const auto leaves = makeLeaves(b.corners, ranges);
  const int w = 1 << nodeSizeLog2;
  std::vector<int> borderIndexes;
  std::vector<ZELOctree3Node> borderBlocks;
  trisoupBorderBlocks(border, w, borderIndexes, borderBlocks);

  Determined d;
  testing::internal::CaptureStdout();
  determineTrisoupVertices(
    leaves, d.flags, d.vertices, cloud, gps, gbh, w, bitDropped, distance, borderBlocks,
    border, borderIndexes);
  d.out = testing::internal::GetCapturedStdout();

  const auto segs = uniqueSegments(leaves, gps, gbh, w);
  EXPECT_EQ(segs.size(), d.flags.size());
  EXPECT_EQ(size_t(std::count(d.flags.begin(), d.flags.end(), true)), d.vertices.size());
  size_t next = 0;
  for (size_t i = 0; i < segs.size() && i < d.flags.size(); i++)
    d.vertex[{segs[i].start, segs[i].end}] = d.flags[i] ? d.vertices.at(next++) : -1;
  return d;
}

// The segments that carry a vertex.
std::map<std::pair<Vec3<int>, Vec3<int>>, int>
present(const Determined& d)
{
  std::map<std::pair<Vec3<int>, Vec3<int>>, int> m;
  for (const auto& [seg, v] : d.vertex)
    if (v >= 0)
      m[seg] = v;
  return m;
}

using Segment = std::pair<Vec3<int>, Vec3<int>>;

ZELPointSet3
pointsOf(const std::vector<Vec3<int>>& positions)
{
  ZELPointSet3 c;
  c.positions = positions;
  return c;
}

}  // namespace

// Each edge of a block of 8 takes the one point on its line: the point
// lies at 3 along the edge, at 0 on a near side and at 7 on a far side.
TEST(TrisoupVertexDetermination, EachEdgeTakesThePointsOnItsLine)
{
  // Along axis, and near (0) or far (1) on the two other axes in order.
  struct Edge {
    int axis;
    int side[2];
  };
  const Edge edges[12] = {
    {0, {0, 0}}, {1, {0, 0}}, {0, {1, 0}}, {1, {1, 0}}, {2, {0, 0}}, {2, {0, 1}},
    {2, {1, 1}}, {2, {1, 0}}, {0, {0, 1}}, {1, {0, 1}}, {0, {1, 1}}, {1, {1, 1}},
  };
  for (int k = 0; k < 12; k++) {
    SCOPED_TRACE("edge " + std::to_string(k));
    const Edge& e = edges[k];
    Vec3<int> p, start, end;
    int j = 0;
    for (int a = 0; a < 3; a++) {
      if (a == e.axis) {
        p[a] = 3, start[a] = 0, end[a] = 8;
      } else {
        p[a] = 7 * e.side[j], start[a] = end[a] = 8 * e.side[j];
        j++;
      }
    }
    const auto d = determine({{{0, 0, 0}}, {{p}}}, 3, 0, 1);
    EXPECT_EQ(present(d), (std::map<Segment, int>{{{start, end}, 3}}));
  }
}

// One point on a line at t, nothing else near: t rounded to steps of 2^b,
// ((3t << (10 - b)) / 3 + (1 << (9 - b))) >> 10.
TEST(TrisoupVertexDetermination, VertexOfOnePoint)
{
  struct Case {
    int t, bitDropped, vertex;
  } cases[] = {{5, 0, 5}, {5, 2, 1}, {7, 2, 1}, {6, 2, 1}, {2, 2, 0}, {7, 0, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.t) + " " + std::to_string(c.bitDropped));
    // In a block of 16, so that no point reaches a far side.
    const auto d = determine({{{0, 0, 0}}, {{{c.t, 0, 0}}}}, 4, c.bitDropped, 1);
    EXPECT_EQ(present(d), (std::map<Segment, int>{{{{0, 0, 0}, {16, 0, 0}}, c.vertex}}));
  }
}

// Points within the search distance count once, points on the line twice
// (and among the near ones too).
TEST(TrisoupVertexDetermination, NearPointsWeighHalf)
{
  const Segment x0{{0, 0, 0}, {8, 0, 0}};
  // One point near edge 0 (y and z below 2) but on no line: absent.
  EXPECT_TRUE(present(determine({{{0, 0, 0}}, {{{3, 1, 1}}}}, 3, 0, 2)).empty());
  // Two near points: their mean, ((8 << 10) / 2 + 512) >> 10 = 4.
  EXPECT_EQ(
    present(determine({{{0, 0, 0}}, {{{3, 1, 1}, {5, 1, 0}}}}, 3, 0, 2)),
    (std::map<Segment, int>{{x0, 4}}));
  // One on the line at 6 and one near at 2: ((8 + 2 x 6) << 10) / 4 = 5120,
  // plus 512, >> 10 = 5.
  EXPECT_EQ(
    present(determine({{{0, 0, 0}}, {{{6, 0, 0}, {2, 1, 1}}}}, 3, 0, 2)),
    (std::map<Segment, int>{{x0, 5}}));
  // At distance 1 the near point is out of reach.
  EXPECT_EQ(
    present(determine({{{0, 0, 0}}, {{{6, 0, 0}, {2, 1, 1}}}}, 3, 0, 1)),
    (std::map<Segment, int>{{x0, 6}}));
}

// The z-edge at x = 8, y = 8 is shared by four blocks; each adds its point.
TEST(TrisoupVertexDetermination, SharedSegmentCollectsEveryBlock)
{
  const Blocks b{
    {{0, 0, 0}, {8, 0, 0}, {0, 8, 0}, {8, 8, 0}},
    {{{7, 7, 2}}, {{8, 7, 4}}, {{7, 8, 6}}, {{8, 8, 4}}}};
  const auto d = determine(b, 3, 0, 1);
  // (3 x 16 << 10) / 12 = 4096, + 512, >> 10 = 4.
  EXPECT_EQ(present(d), (std::map<Segment, int>{{{{8, 8, 0}, {8, 8, 8}}, 4}}));
  // A 2 x 2 x 1 group of blocks has 33 unique segments.
  EXPECT_EQ(d.flags.size(), 33u);
}

TEST(TrisoupVertexDetermination, BorderPointsReachSharedEdgesOnly)
{
  const Blocks leaf{{{0, 0, 0}}, {{{3, 3, 3}}}};
  EXPECT_TRUE(present(determine(leaf, 3, 0, 1)).empty());

  // A border point on the z-edge that the next block along x shares with
  // the leaf: the leaf's edge 7 takes it.
  EXPECT_EQ(
    present(determine(leaf, 3, 0, 1, pointsOf({{8, 0, 3}}))),
    (std::map<Segment, int>{{{{8, 0, 0}, {8, 0, 8}}, 3}}));
  // A border block below the leaf (at -8) shares the face z = 0.
  EXPECT_EQ(
    present(determine(leaf, 3, 0, 1, pointsOf({{5, 0, -1}}))),
    (std::map<Segment, int>{{{{0, 0, 0}, {8, 0, 0}}, 5}}));
  // Border blocks that share no edge with the leaf change nothing.
  const auto far = determine(leaf, 3, 0, 1, pointsOf({{24, 24, 24}, {25, 24, 24}, {-9, 0, 0}}));
  EXPECT_TRUE(present(far).empty());
  EXPECT_EQ(far.flags.size(), 12u);
}

// Vertices keep to the bits that code them, for points that node QPs
// place beyond their block; many points near one edge do not overflow
// the sums.
TEST(TrisoupVertexDetermination, VerticesStayWithinTheirBits)
{
  // At x = 10 the point also lies on the far x side, at 0 along y and z.
  const Segment x0{{0, 0, 0}, {8, 0, 0}}, y1{{8, 0, 0}, {8, 8, 0}}, z1{{8, 0, 0}, {8, 0, 8}};
  EXPECT_EQ(
    present(determine({{{0, 0, 0}}, {{{10, 0, 0}}}}, 3, 0, 1)),
    (std::map<Segment, int>{{x0, 7}, {y1, 0}, {z1, 0}}));
  EXPECT_EQ(
    present(determine({{{0, 0, 0}}, {{{10, 0, 0}}}}, 3, 1, 1)),
    (std::map<Segment, int>{{x0, 3}, {y1, 0}, {z1, 0}}));

  // 3 x 14 x 100000 << 10 passes 2^31.
  const std::vector<Vec3<int>> many(100000, Vec3<int>(14, 0, 0));
  EXPECT_EQ(
    present(determine({{{0, 0, 0}}, {many}}, 4, 0, 1)),
    (std::map<Segment, int>{{{{0, 0, 0}, {16, 0, 0}}, 14}}));
}

// The slice box line, and blocks the box cuts: the cut far face of a leaf
// takes the points of the border block beyond it.
TEST(TrisoupVertexDetermination, SliceBoxCutsTheBlocks)
{
  GeometryBrickHeader gbh;
  setSliceBox(gbh, {0, 0, 0}, {5, 7, 7});
  const auto gps = trisoupGps(true, true);
  const Blocks leaf{{{0, 0, 0}}, {{{5, 3, 3}}}};
  const auto d = determine(leaf, 3, 0, 1, ZELPointSet3(), gps, gbh);
  EXPECT_EQ(d.out, "SliceBB: 0 0 0 5 7 7\n");
  // The box leaves the block 6 wide along x: the point at x = 5 lies on
  // the far x side, a y-edge and a z-edge there would need y or z at 0
  // or 7.
  EXPECT_TRUE(present(d).empty());
  const Blocks corner{{{0, 0, 0}}, {{{5, 0, 4}}}};
  EXPECT_EQ(
    present(determine(corner, 3, 0, 1, ZELPointSet3(), gps, gbh)),
    (std::map<Segment, int>{{{{6, 0, 0}, {6, 0, 8}}, 4}}));
  // A border point of the next block (at x = 8, beyond the box) reaches
  // the cut face x = 6: the block's width there is 6 - 8 = -2.
  EXPECT_EQ(
    present(determine(leaf, 3, 0, 1, pointsOf({{9, 0, 2}}), gps, gbh)),
    (std::map<Segment, int>{{{{6, 0, 0}, {6, 0, 8}}, 2}}));
}
