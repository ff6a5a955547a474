#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <vector>

#include "geometry/trisoup/geometry_trisoup_reconstruction.h"
#include "trisoup_test_util.h"

using namespace zel;
using namespace zel::trisoup_test;

namespace {

constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

// The unique segments of a lone block in order, by local edge.
constexpr int kLoneBlockEdges[12] = {4, 1, 0, 9, 8, 5, 2, 10, 7, 3, 11, 6};

struct Brick {
  GeometryParameterSet gps = trisoupGps();
  GeometryBrickHeader gbh;
  ringbuf<ZELOctree3Node> leaves;
  std::vector<bool> segind;
  std::vector<uint8_t> vertices;
  int blockWidth = 4;
  int bitDropped = 0;
};

// A lone block at corner with the given vertex on the given local edges.
Brick
loneBlock(Vec3<int> corner, int nodeSizeLog2, std::map<int, int> edgeVertex, int quantBits = 0)
{
  Brick b;
  b.gbh = trisoupGbh(nodeSizeLog2, quantBits);
  b.blockWidth = 1 << nodeSizeLog2;
  b.bitDropped = trisoupBitDropped(b.gps, b.gbh);
  b.leaves = makeLeaves({corner});
  for (int e : kLoneBlockEdges) {
    const auto it = edgeVertex.find(e);
    b.segind.push_back(it != edgeVertex.end());
    if (it != edgeVertex.end())
      b.vertices.push_back(uint8_t(it->second));
  }
  return b;
}

// Vertex v on every z-edge of every leaf.
void
zEdgeVertices(Brick& b, int v)
{
  b.segind.clear();
  b.vertices.clear();
  for (const auto& s : uniqueSegments(b.leaves, b.gps, b.gbh, b.blockWidth)) {
    b.segind.push_back(s.start[2] != s.end[2]);
    if (b.segind.back())
      b.vertices.push_back(uint8_t(v));
  }
}

struct Options {
  uint32_t sampling = 1;
  bool centroid = false;
  bool isDecoder = true;
  size_t limit = kNoLimit;
};

std::vector<Vec3<int>>
rebuild(
  const Brick& b, Options o = {}, EntropyDecoderWrapper* dec = nullptr,
  std::vector<CentroidDrift>* drifts = nullptr, const ZELPointSet3& source = {},
  bool* complete = nullptr)
{
  std::vector<CentroidDrift> local;
  ZELPointSet3 out;
  const bool done = decodeTrisoupCommon(
    b.leaves, b.segind, b.vertices, drifts ? *drifts : local, source, out, b.gps, b.gbh,
    b.blockWidth, o.sampling, b.bitDropped, o.centroid, o.isDecoder, false, false, false,
    dec, o.limit);
  if (complete)
    *complete = done;
  return out.positions;
}

std::vector<Vec3<int>>
layer(Vec3<int> start, int n, int z, int step = 1)
{
  std::vector<Vec3<int>> v;
  for (int x = 0; x < n; x += step)
    for (int y = 0; y < n; y += step)
      v.push_back(start + Vec3<int>(x, y, z));
  return v;
}

}  // namespace

// Vertex 2 on the four z-edges of a node of 4: a flat square at z = 512
// (voxel 2) around its centre; the four triangles cover the 16 voxels of
// the layer, traced along z only (along y they are parallel).
TEST(TrisoupReconstruction, FlatFace)
{
  const Vec3<int> S(8, 4, 12);
  const Brick b = loneBlock(S, 2, {{4, 2}, {5, 2}, {6, 2}, {7, 2}});
  EXPECT_EQ(rebuild(b), layer(S, 4, 2));
  // Sampling 2: every other ray, the centroid's voxel (2, 2) and the
  // voxel of the one vertex inside the node.
  Options o;
  o.sampling = 2;
  EXPECT_EQ(rebuild(b, o), layer(S, 4, 2, 2));
}

// Fewer than three vertices: only their own voxels, and those only with
// dropped bits or sampling above 1 (the vertex on edge 5 lies at y = 4,
// outside).
TEST(TrisoupReconstruction, FewerThanThreeVertices)
{
  const Vec3<int> S(0, 4, 8);
  EXPECT_TRUE(rebuild(loneBlock(S, 2, {{4, 2}, {5, 2}})).empty());
  Options o;
  o.sampling = 2;
  EXPECT_EQ(rebuild(loneBlock(S, 2, {{4, 2}, {5, 2}}), o), (std::vector<Vec3<int>>{S + Vec3<int>(0, 0, 2)}));
  // One bit dropped: vertex 1 lies at -128 + 512 + 256 = 640, voxel 3.
  EXPECT_EQ(
    rebuild(loneBlock(S, 2, {{4, 1}, {5, 1}}, 1)),
    (std::vector<Vec3<int>>{S + Vec3<int>(0, 0, 3)}));
}

// Three vertices (edges 4, 5, 7): one triangle with the third vertex as
// its apex, x + y <= 768 at z = 512: ten voxels, no centroid voxel and no
// drift even with drifts on.
TEST(TrisoupReconstruction, ThreeVerticesOneTriangle)
{
  const Vec3<int> S(4, 4, 4);
  const Brick b = loneBlock(S, 2, {{4, 2}, {5, 2}, {7, 2}});
  std::vector<Vec3<int>> expected;
  for (int x = 0; x < 4; x++)
    for (int y = 0; x + y <= 3; y++)
      expected.push_back(S + Vec3<int>(x, y, 2));
  Options o;
  o.centroid = true;
  o.isDecoder = false;
  std::vector<CentroidDrift> drifts(3);
  EXPECT_EQ(rebuild(b, o, nullptr, &drifts), expected);
  EXPECT_TRUE(drifts.empty());
}

// The flat square with points one voxel above it: the encoder measures a
// drift of 64 (q = 2) and clamps it to the one step that fits above; the
// centroid then moves up by 212.  The decoder reads exactly that drift
// back and rebuilds the same points; with sampling above 4 nothing is
// measured or read.
TEST(TrisoupReconstruction, CentroidDriftMeasuredCodedAndRead)
{
  const Vec3<int> S(0, 0, 0);
  Brick b = loneBlock(S, 2, {{4, 2}, {5, 2}, {6, 2}, {7, 2}});
  ZELPointSet3 source;
  source.positions = {{1, 1, 3}, {2, 2, 3}};
  b.leaves.front().start = 0;
  b.leaves.front().end = 2;

  for (uint32_t sampling : {1u, 4u, 5u}) {
    Options o;
    o.sampling = sampling;
    o.centroid = true;
    o.isDecoder = false;
    std::vector<CentroidDrift> drifts;
    const auto enc = rebuild(b, o, nullptr, &drifts, source);
    if (sampling <= 4) {
      ASSERT_EQ(drifts.size(), 1u);
      const auto& r = drifts[0];
      EXPECT_EQ(
        (std::vector<int>{r.drift, r.lowBound, r.highBound, r.rangeContext, r.lowPosition,
                          r.highPosition}),
        (std::vector<int>{1, 2, 1, 0, 0, 0}));
      // The centroid's voxel: (384, 384, 724) lies in (2, 2, 3).
      EXPECT_TRUE(std::count(enc.begin(), enc.end(), Vec3<int>(2, 2, 3)));
    } else {
      EXPECT_TRUE(drifts.empty());
    }

    const Layout layout{false, true};
    auto coder = makeEncoder(layout);
    encodeTrisoupCentroidResidue(drifts, coder.get());
    dirac::SchroContext ctx = dirac::kSchroContextInit;
    for (int k = 0; k < 16; k++)
      coder->encode(k & 1, ctx);
    const Bytes data = finish(*coder);

    auto dec = makeDecoder(data, layout);
    o.isDecoder = true;
    EXPECT_EQ(rebuild(b, o, dec.get()), enc) << sampling;
    dirac::SchroContext dctx = dirac::kSchroContextInit;
    for (int k = 0; k < 16; k++)
      ASSERT_EQ(dec->decode(dctx), k & 1) << sampling;
  }
}

// The largest node: vertices 127 on the z-edges give the layer z = 127,
// the last voxel the ranges reach, whole: the dominant axis survives the
// cross sums of 2^31.
TEST(TrisoupReconstruction, LargestNodeReachesVoxel127)
{
  const Vec3<int> S(128, 0, 256);
  const Brick b = loneBlock(S, 7, {{4, 127}, {5, 127}, {6, 127}, {7, 127}});
  EXPECT_EQ(rebuild(b), layer(S, 128, 127));
}

// Two blocks along x, the first cut by a near corner at x = 2: both keep
// the 20 segments of the cubic blocks, and at sampling 2 both produce the
// voxel (4, 0, 2) (the cut block's vertex at its far side, the other's
// first ray), which the output keeps twice.
TEST(TrisoupReconstruction, CutNodesAndDuplicatesBetweenNodes)
{
  Brick b;
  b.gps = trisoupGps(true, false);
  b.gbh = trisoupGbh(2);
  b.gbh.trisoupNearCornerBits = 4;
  b.gbh.trisoupNearCorner = {2, 0, 0};
  b.leaves = makeLeaves({{0, 0, 0}, {4, 0, 0}});
  zEdgeVertices(b, 2);
  ASSERT_EQ(b.segind.size(), 20u);
  std::vector<uint16_t> patterns;
  std::vector<TrisoupNeighbourSlots> neighbours;
  determineTrisoupNeighbours(b.leaves, patterns, neighbours, 4);
  EXPECT_EQ(patterns.size(), 20u);

  Options o;
  o.sampling = 2;
  const auto points = rebuild(b, o);
  EXPECT_EQ(std::count(points.begin(), points.end(), Vec3<int>(4, 0, 2)), 2);
  // Within one node the points are sorted and distinct.
  const auto firstOfSecond = std::find(points.begin() + 1, points.end(), Vec3<int>(4, 0, 2));
  EXPECT_TRUE(std::is_sorted(points.begin(), firstOfSecond));
  EXPECT_TRUE(std::adjacent_find(points.begin(), firstOfSecond) == firstOfSecond);
}

// Damaged counts and boxes are refused; the point limit stops the
// decoder with an error and the encoder with false.
TEST(TrisoupReconstruction, DamagedBricksAndThePointLimit)
{
  const auto twoBlocks = [] {
    Brick b;
    b.gbh = trisoupGbh(2);
    b.leaves = makeLeaves({{0, 0, 0}, {4, 0, 0}});
    zEdgeVertices(b, 2);
    return b;
  };
  const Brick b = twoBlocks();
  ASSERT_EQ(rebuild(b).size(), 32u);

  for (int delta : {-1, 1}) {
    Brick d = twoBlocks();
    if (delta < 0)
      d.segind.pop_back();
    else
      d.segind.push_back(false);
    EXPECT_THROW(rebuild(d), std::runtime_error) << "flags " << delta;
    d.segind = b.segind;
    if (delta < 0)
      d.vertices.pop_back();
    else
      d.vertices.push_back(0);
    EXPECT_THROW(rebuild(d), std::runtime_error) << "vertices " << delta;
  }

  Brick cut = twoBlocks();
  cut.gps = trisoupGps(true, true);
  setSliceBox(cut.gbh, {0, 0, 0}, {3, 3, 3});
  EXPECT_THROW(rebuild(cut), std::runtime_error);  // the second block is beyond x = 3

  Options o;
  o.limit = 32;
  EXPECT_EQ(rebuild(b, o).size(), 32u);
  o.limit = 31;
  EXPECT_THROW(rebuild(b, o), std::runtime_error);
  o.isDecoder = false;
  bool complete = true;
  EXPECT_EQ(rebuild(b, o, nullptr, nullptr, {}, &complete), layer({0, 0, 0}, 4, 2));
  EXPECT_FALSE(complete);
  o.limit = 15;
  EXPECT_TRUE(rebuild(b, o, nullptr, nullptr, {}, &complete).empty());
  EXPECT_FALSE(complete);
}
