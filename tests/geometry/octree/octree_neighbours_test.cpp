#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "geometry/octree/OctreeNeighMap.h"

using namespace zel;

namespace {

// The occupied nodes of one level as a walk queues them, with the atlas
// refilled for the block of the first node.
struct Level {
  MortonMap3D atlas;
  ringbuf<ZELOctree3Node> fifo{1000};
  int codedAxes;

  Level(int cubeLog2, int codedAxes, std::vector<Vec3<int>> nodes, bool childOcc = true)
    : codedAxes(codedAxes)
  {
    atlas.resize(cubeLog2, childOcc);
    const Vec3<int> split((codedAxes >> 2) & 1, (codedAxes >> 1) & 1, codedAxes & 1);
    std::map<Vec3<int>, int> parents;
    auto parentOf = [&](const Vec3<int>& p) {
      return Vec3<int>(p[0] >> split[0], p[1] >> split[1], p[2] >> split[2]);
    };
    auto childIdx = [&](const Vec3<int>& p) {
      return ((p[0] & split[0]) << 2) | ((p[1] & split[1]) << 1) | (p[2] & split[2]);
    };
    for (auto& p : nodes)
      parents[parentOf(p)] |= 1 << childIdx(p);
    for (auto& p : nodes) {
      auto& n = fifo.emplace_back();
      n.pos = p;
      n.siblingOccupancy = uint8_t(parents[parentOf(p)]);
    }
    Vec3<int> origin(-1, -1, -1);
    updateGeometryOccupancyAtlas(
      nodes[0], codedAxes, fifo, fifo.end(), &atlas, &origin);
  }

  void setChildOcc(Vec3<int> p, int occ)
  {
    updateGeometryOccupancyAtlasOccChild(p, uint8_t(occ), &atlas);
  }

  GeometryNeighPattern pattern(Vec3<int> p, bool adjacent, bool extended) const
  {
    return makeGeometryNeighPattern(adjacent, p, codedAxes, atlas, extended);
  }

  OctreeNeighours summary(Vec3<int> p, bool adjacent, bool extended) const
  {
    OctreeNeighours n;
    prepareGeometryAdvancedNeighPattern(n, pattern(p, adjacent, extended));
    return n;
  }
};

int
bits(std::initializer_list<int> positions)
{
  int w = 0;
  for (int p : positions)
    w |= 1 << p;
  return w;
}

}  // namespace

TEST(NeighbourTables, OffsetsInTableOrder)
{
  // Ordered by dx, then dy, then dz, without the six faces.
  int i = 0;
  for (int dx = -1; dx <= 1; dx++)
    for (int dy = -1; dy <= 1; dy++)
      for (int dz = -1; dz <= 1; dz++) {
        if (std::abs(dx) + std::abs(dy) + std::abs(dz) <= 1)
          continue;
        EXPECT_EQ(LUTdx[i], dx);
        EXPECT_EQ(LUTdy[i], dy);
        EXPECT_EQ(LUTdz[i], dz);
        i++;
      }
  EXPECT_EQ(i, 20);
  EXPECT_EQ(LUTNN[15], 4);
  EXPECT_EQ(LUTNN[6], 2);
}

TEST(NeighbourPattern, FacesEdgesAndAdjacentChildren)
{
  const Vec3<int> node(1, 1, 1);
  Level lv(2, 7, {{0, 0, 0}, {0, 0, 1}, {1, 0, 1}, node, {1, 1, 2}, {2, 1, 1}, {2, 2, 2}});
  lv.setChildOcc({1, 0, 1}, 0xC3);  // the -y face neighbour
  lv.setChildOcc({0, 0, 1}, 0xFF);  // the (-1, -1, 0) edge neighbour

  auto plain = lv.pattern(node, false, false);
  EXPECT_EQ(plain.neighbourPattern, 1 | 4 | 32);  // +x, -y, +z
  EXPECT_EQ(plain.adjNeighOcc[1], 0);
  EXPECT_FALSE(plain.adjacencyKnown);

  auto adj = lv.pattern(node, true, false);
  EXPECT_EQ(adj.adjNeighOcc[0], 0);
  EXPECT_EQ(adj.adjNeighOcc[1], 0xC3);
  EXPECT_EQ(adj.adjNeighOcc[2], 0);
  EXPECT_EQ(adj.adjEdgeOcc[0], 0);  // only read with the extended pattern
  EXPECT_FALSE(adj.adjacencyKnown);

  auto ext = lv.pattern(node, true, true);
  EXPECT_EQ(ext.adjEdgeOcc[0], 0xFF);
  EXPECT_EQ(ext.adjEdgeOcc[1], 0);
  EXPECT_EQ(ext.adjEdgeOcc[2], 0);
  EXPECT_EQ(ext.adjEdgeOcc[3], 0);  // occupied but nothing coded for it
  EXPECT_TRUE(ext.adjacencyKnown);
  EXPECT_EQ(ext.neighPatternExt, 0);

  for (bool extended : {false, true}) {
    auto n = lv.summary(node, true, extended);
    EXPECT_EQ(n.neighb20, bits({0, 1, 19}));
    EXPECT_EQ(n.adjOccY, 0xC3);
    EXPECT_EQ(n.touchY, 12);  // children 6 and 7 of the -y neighbour
    EXPECT_EQ(n.touchX, 0);
    EXPECT_EQ(n.adjOccAny, 0xC3);
    EXPECT_EQ(n.touchEdges, 48);  // children 6 and 7 of (-1, -1, 0)
    EXPECT_EQ(n.facesNegative, 2);
    EXPECT_EQ(n.facesPositive, 5);
    EXPECT_EQ(n.facesPositiveXY, 1);
  }
}

TEST(NeighbourPattern, TouchingChildrenOfTheLowerFaces)
{
  const Vec3<int> node(1, 1, 1);
  Level lv(2, 7, {{0, 1, 1}, {1, 0, 1}, {1, 1, 0}, node});
  lv.setChildOcc({0, 1, 1}, 0xA0);  // -x: children 5, 7
  lv.setChildOcc({1, 0, 1}, 0x0C);  // -y: children 2, 3
  lv.setChildOcc({1, 1, 0}, 0xAA);  // -z: children 1, 3, 5, 7
  auto n = lv.summary(node, true, false);
  EXPECT_EQ(n.touchX, 0xA);
  EXPECT_EQ(n.touchY, 0x3);
  EXPECT_EQ(n.touchZ, 0xF);
  EXPECT_EQ(n.facesNegative, 7);
  EXPECT_EQ(n.facesPositive, 0);
}

TEST(NeighbourPattern, ExtendedPatternWithoutKnownChildren)
{
  const Vec3<int> node(1, 1, 1);
  Level lv(2, 7, {{0, 1, 2}, {1, 0, 2}, node, {1, 1, 2}, {2, 1, 1}, {2, 2, 1}});
  auto p = lv.pattern(node, true, true);
  EXPECT_EQ(p.neighbourPattern, 1 | 32);
  EXPECT_FALSE(p.adjacencyKnown);
  // +z and +x faces at bits 9 and 11; (1,1,0), (0,-1,1), (-1,0,1) at 0, 6, 8.
  EXPECT_EQ(p.neighPatternExt, bits({9, 11, 0, 6, 8}));
}

TEST(NeighbourPattern, NeighboursAcrossTheBlockFaceAreEmpty)
{
  // Block 1 along x starts at x = 4; the node at x = 3 belongs to block 0.
  Level lv(2, 7, {{4, 1, 1}, {5, 1, 1}, {4, 2, 1}, {3, 1, 1}});
  auto p = lv.pattern({4, 1, 1}, true, true);
  EXPECT_EQ(p.neighbourPattern, 1 | 8);  // +x and +y only
  auto n = lv.summary({4, 1, 1}, true, true);
  EXPECT_EQ(n.neighb20, 0);
}

TEST(NeighbourPattern, PartiallySplitLevel)
{
  // z was not split by the parents: siblings differ in x and y only and
  // cells are addressed without a shift along z.
  Level lv(2, 6, {{0, 1, 0}, {1, 1, 0}, {1, 1, 1}, {1, 0, 1}});
  auto p = lv.pattern({1, 1, 0}, false, false);
  EXPECT_EQ(p.neighbourPattern, 2 | 32);  // -x and +z
  auto q = lv.pattern({1, 1, 1}, false, false);
  EXPECT_EQ(q.neighbourPattern, 4 | 16);  // -y and -z
}

TEST(NeighbourPattern, WithoutAdjacentChildrenOnlyFacesAreKnown)
{
  const Vec3<int> node(1, 1, 1);
  Level lv(2, 7, {{0, 1, 1}, {0, 0, 1}, node}, false);
  auto p = lv.pattern(node, false, true);
  EXPECT_EQ(p.neighbourPattern, 2);
  EXPECT_EQ(p.adjNeighOcc[0], 0);
  EXPECT_EQ(p.neighPatternExt, 0);
  EXPECT_FALSE(p.adjacencyKnown);
  auto n = lv.summary(node, false, false);
  EXPECT_EQ(n.neighb20, bits({1}));
  EXPECT_EQ(n.touchEdges, 0);  // no child occupancy array
}

TEST(NeighbourPattern, EveryNeighbourAsTheLevelHoldsIt)
{
  // Random levels over a few blocks: each face, edge and corner neighbour
  // is occupied exactly when the level holds it in the node's block, and
  // the touching children of the lower edges come from their coded
  // occupancy.
  std::mt19937 rng(6);
  for (int codedAxes : {7, 6, 5, 3}) {
    for (int trial = 0; trial < 20; trial++) {
      std::set<Vec3<int>> set;
      while (set.size() < 60)
        set.insert(Vec3<int>(int(rng() % 7), int(rng() % 7), int(rng() % 7)));
      std::vector<Vec3<int>> nodes(set.begin(), set.end());
      std::shuffle(nodes.begin(), nodes.end(), rng);
      // The walk queues the nodes of a block together.
      const Vec3<int> block = nodes[0] >> 2;
      std::stable_partition(nodes.begin(), nodes.end(),
                            [&](const Vec3<int>& p) { return (p >> 2) == block; });
      Level lv(2, codedAxes, nodes);
      std::map<Vec3<int>, int> childOcc;
      for (const auto& p : nodes)
        if ((p >> 2) == block) {
          childOcc[p] = int(rng() & 255);
          lv.setChildOcc(p, childOcc[p]);
        }
      auto held = [&](const Vec3<int>& q) { return (q >> 2) == block && set.count(q); };
      for (const auto& p : nodes) {
        if ((p >> 2) != block)
          continue;
        const auto gnp = lv.pattern(p, true, false);
        int faces = 0;
        const int faceOffsets[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
        for (int f = 0; f < 6; f++)
          faces |= int(held(p + Vec3<int>(faceOffsets[f][0], faceOffsets[f][1], faceOffsets[f][2]))) << f;
        ASSERT_EQ(gnp.neighbourPattern, faces) << p;
        uint32_t n20 = 0;
        for (int i = 0; i < 20; i++)
          n20 |= uint32_t(held(p + Vec3<int>(LUTdx[i], LUTdy[i], LUTdz[i]))) << i;
        ASSERT_EQ(gnp.neighb20, n20) << p;
        auto occOf = [&](int dx, int dy, int dz) {
          const Vec3<int> q = p + Vec3<int>(dx, dy, dz);
          return held(q) ? childOcc[q] : 0;
        };
        const int a = occOf(-1, 0, -1), b = occOf(0, -1, -1), c = occOf(-1, -1, 0);
        const int touch = ((a >> 5) & 1) | ((a >> 6) & 2) | (((b >> 3) & 1) | ((b >> 6) & 2)) << 2
          | (((c >> 6) & 1) | ((c >> 6) & 2)) << 4;
        ASSERT_EQ(gnp.touchEdges, touch) << p;
      }
    }
  }
}

TEST(NeighbourPattern, FallbackFromTheParentOccupancy)
{
  struct Case { int childIdx, occupancy, pattern; };
  const Case cases[] = {
    {0, 0x10, 1},  {4, 0x01, 2},  {0, 0x04, 8},  {2, 0x01, 4},
    {0, 0x02, 32}, {1, 0x01, 16}, {0, 0xFF, 41}, {7, 0xFF, 22},
    {5, 0x20, 0},  {3, 0x06, 20},
  };
  for (const auto& c : cases)
    EXPECT_EQ(neighPatternFromOccupancy(c.childIdx, c.occupancy), c.pattern)
      << c.childIdx << " " << c.occupancy;

  // A pattern made without an atlas has no edge neighbours.
  GeometryNeighPattern gnp;
  gnp.neighbourPattern = 41;
  OctreeNeighours n;
  prepareGeometryAdvancedNeighPattern(n, gnp);
  EXPECT_EQ(n.neighb20, 0);
  EXPECT_EQ(n.touchEdges, 0);
  EXPECT_EQ(n.facesPositive, 7);
  EXPECT_EQ(n.facesNegative, 0);
}

//============================================================================

namespace {

// Two neighbourhoods: A gives every child its dense layout, B (and C for
// children 1 and 5) the sparse one.
OctreeNeighours
inputA()
{
  OctreeNeighours n;
  n.touchX = 10, n.touchY = 6, n.touchZ = 1;
  n.adjOccX = 0xA5, n.adjOccY = 0x3C, n.adjOccZ = 0x81, n.adjOccAny = 0xBD;
  n.touchEdges = 45, n.facesPositive = 5, n.facesNegative = 3;
  n.facesPositiveXY = 1;
  n.neighb20 = 0xA5A5A;
  return n;
}

OctreeNeighours
inputB()
{
  OctreeNeighours n;
  n.touchX = 0, n.touchY = 4, n.touchZ = 0;
  n.adjOccX = 0x12, n.adjOccY = 0x40, n.adjOccZ = 0x08, n.adjOccAny = 0x5A;
  n.touchEdges = 18, n.facesPositive = 6, n.facesNegative = 4;
  n.facesPositiveXY = 2;
  n.neighb20 = 0xA5A5A;
  return n;
}

OctreeNeighours
inputC()
{
  OctreeNeighours n;
  n.touchX = 6, n.touchY = 0, n.touchZ = 2;
  n.adjOccX = 0x09, n.adjOccY = 0x20, n.adjOccZ = 0x02, n.adjOccAny = 0x2B;
  n.touchEdges = 52, n.facesPositive = 3, n.facesNegative = 1;
  n.facesPositiveXY = 3;
  n.neighb20 = 0xA5A5A;
  return n;
}

struct Key {
  int ctx1, ctx2;
  bool sparse;
};

Key
keyOf(int child, OctreeNeighours n, int coded)
{
  Key k;
  pointer2FunctionContext[child](n, coded, k.ctx2, k.ctx1, k.sparse);
  return k;
}

// The ctx1 width of each child's layout.
int
ctx1Bits(int child, bool sparse)
{
  return sparse ? 12 : (child == 3 || child == 7) ? 11 : 13;
}

}  // namespace

TEST(OccupancyKeys, HandComputedWords)
{
  struct Case {
    const char* what;
    int child;
    OctreeNeighours n;
    int coded;
    bool sparse;
    int word;
  };
  const Case cases[] = {
    {"0 dense, all faces", 0, inputA(), 0, false,
     bits({18, 15, 10, 9, 7, 6, 4, 2, 1})},
    {"1 dense, X set", 1, inputA(), 0b1, false,
     bits({18, 13, 12, 11, 8, 7, 6, 5, 4, 2, 0})},
    {"2 dense, X set", 2, inputA(), 0b01, false,
     bits({18, 17, 15, 14, 13, 12, 10, 7, 6, 5, 1, 0})},
    {"3 dense", 3, inputA(), 0b101, false, bits({15, 13, 11, 9, 6, 5, 4, 1})},
    {"4 dense, Y Z C", 4, inputA(), 0b1101, false,
     bits({18, 17, 15, 12, 11, 10, 9, 7, 5, 0})},
    {"5 dense, C set", 5, inputA(), 0b11101, false,
     bits({18, 17, 15, 8, 4, 3, 1, 0})},
    {"6 dense, C set", 6, inputA(), 0b011101, false,
     bits({17, 13, 12, 11, 8, 3, 2, 0})},
    {"7 dense", 7, inputA(), 0b1011101, false, bits({15, 13, 11, 9, 6, 4, 3, 1})},
    {"0 sparse, Y only", 0, inputB(), 0, true, bits({15, 13, 11, 10, 9, 3, 1, 0})},
    {"1 sparse, AA.1", 1, inputC(), 0b1, true,
     bits({18, 16, 15, 14, 12, 11, 10, 9, 7, 5, 4, 2, 0})},
    {"2 sparse", 2, inputB(), 0b10, true, bits({17, 14, 13, 12, 11, 10, 1, 0})},
    {"3 sparse, C & 7", 3, inputB(), 0b100, true,
     bits({16, 15, 14, 13, 12, 11, 10, 8, 6, 5, 4, 1})},
    {"4 sparse, Y only", 4, inputB(), 0, true, bits({15, 13, 11, 7, 6, 5, 4, 0})},
    {"5 sparse, AA.5", 5, inputC(), 0b10010, true,
     bits({16, 14, 13, 11, 8, 7, 6, 4, 1, 0})},
    {"6 sparse, AA.6", 6, inputB(), 0b100000, true,
     bits({18, 17, 16, 14, 13, 12, 11, 7, 6, 5, 2, 0})},
    {"7 sparse, low C", 7, inputB(), 0b100, true, bits({17, 16, 14, 12, 9, 4, 1})},
  };
  for (const auto& c : cases) {
    const Key k = keyOf(c.child, c.n, c.coded);
    EXPECT_EQ(k.sparse, c.sparse) << c.what;
    const int shift = ctx1Bits(c.child, c.sparse);
    EXPECT_EQ(k.ctx1, c.word & ((1 << shift) - 1)) << c.what;
    EXPECT_EQ(k.ctx2, c.word >> shift) << c.what;
  }
}

TEST(OccupancyKeys, IsolatedNodeChildZero)
{
  OctreeNeighours n;  // no lower face neighbour, N = 0
  n.touchEdges = 1;
  n.neighb20 = bits({0, 1, 18});
  const Key k = keyOf(0, n, 0);
  EXPECT_TRUE(k.sparse);
  EXPECT_EQ(k.ctx2, 0);  // the high bits hold N
  EXPECT_EQ(k.ctx1, bits({10, 7, 6, 5, 2}));
}

TEST(OccupancyKeys, ChildZeroTakesAdjacentBitsWithoutNegation)
{
  OctreeNeighours n;
  n.touchX = 1, n.facesNegative = 1;
  n.adjOccX = 0x11, n.adjOccY = 0x00, n.adjOccZ = 0x01, n.adjOccAny = 0x11;
  const Key k = keyOf(0, n, 0);
  ASSERT_TRUE(k.sparse);
  // 14: X set; 13: !X.0 = 0; 12: !N.2 = 1; 11: !N.1 = 1; then AZ.0, AY.0,
  // AX.0 as they are.
  EXPECT_EQ((k.ctx2 << 12) | k.ctx1, bits({14, 12, 11, 6, 5, 3}));
}

TEST(OccupancyKeys, ChildZeroSparseBoundAndFaceFallbacks)
{
  // Two touching children in all (one in X, one in Y) is already dense:
  // the X-and-Y layout, 18 17 16, then Y.0 X.0 at 15 14, !Y.3 !X.3 at
  // 9 8 and !P.2 at 7; no neighbour bit is set.
  {
    OctreeNeighours n;
    n.touchX = 1, n.touchY = 1;
    const Key k = keyOf(0, n, 0);
    EXPECT_FALSE(k.sparse);
    EXPECT_EQ((k.ctx2 << 13) | k.ctx1, bits({18, 17, 16, 15, 14, 9, 8, 7}));
  }
  // Sparse with a lower face occupied but AA bit 0 clear: N at 11-13,
  // [E = 0] at 5, then bit 4 from AX.2 or AY.1, else AZ.2, and bit 3 from
  // AX.1 or AY.4, else AZ.4.
  struct Case { int ax, ay, az, word; };
  const Case cases[] = {
    {0x00, 0x00, 0x04, bits({11, 5, 4})},
    {0x00, 0x00, 0x10, bits({11, 5, 3})},
    {0x04, 0x00, 0x00, bits({11, 5, 4})},
    {0x00, 0x10, 0x00, bits({11, 5, 3})},
    {0x00, 0x00, 0x0A, bits({11, 5})},  // AZ bits 1 and 3 are not read
  };
  for (const auto& c : cases) {
    OctreeNeighours n;
    n.facesNegative = 1;
    n.adjOccX = c.ax, n.adjOccY = c.ay, n.adjOccZ = c.az;
    n.adjOccAny = c.ax | c.ay | c.az;
    const Key k = keyOf(0, n, 0);
    ASSERT_TRUE(k.sparse);
    EXPECT_EQ((k.ctx2 << 12) | k.ctx1, c.word) << c.ax << " " << c.ay << " " << c.az;
  }
}

TEST(OccupancyKeys, ChildSevenDenseIgnoresTheLowerFaces)
{
  std::mt19937 rng(3);
  const OctreeNeighours base = inputA();
  const Key ref = keyOf(7, base, 0b1011101);
  for (int i = 0; i < 200; i++) {
    OctreeNeighours n = base;
    n.touchX = int(rng() % 16), n.touchY = int(rng() % 16), n.touchZ = int(rng() % 16);
    const Key k = keyOf(7, n, 0b1011101);
    EXPECT_FALSE(k.sparse);
    EXPECT_EQ(k.ctx1, ref.ctx1);
    EXPECT_EQ(k.ctx2, ref.ctx2);
  }
}

TEST(OccupancyKeys, ChildFourDenseSharesBitTwelve)
{
  for (int p0 = 0; p0 < 2; p0++)
    for (int z0 = 0; z0 < 2; z0++) {
      OctreeNeighours n;
      n.touchZ = 0b0110 | z0;  // two bits at least: dense
      n.facesPositive = p0;
      const Key k = keyOf(4, n, 0);
      ASSERT_FALSE(k.sparse);
      const int w = (k.ctx2 << 13) | k.ctx1;
      EXPECT_EQ((w >> 12) & 1, !(p0 && z0)) << p0 << z0;
      EXPECT_EQ((w >> 16) & 1, 1);
    }
}

TEST(OccupancyKeys, RandomInputsStayWithinTheMapSizes)
{
  // ctx2 widths of the maps: dense 6 bits; sparse 4 (0, 4), 7 (1, 2, 5, 6)
  // or 6 (3, 7).
  const int sparseCtx2Bits[8] = {4, 7, 7, 6, 4, 7, 7, 6};
  std::mt19937 rng(11);
  int sparseSeen = 0, denseSeen = 0;
  for (int i = 0; i < 200000; i++) {
    OctreeNeighours n;
    n.adjOccX = int(rng() & 255), n.adjOccY = int(rng() & 255);
    n.adjOccZ = int(rng() & 255);
    n.touchX = n.adjOccX >> 4;
    n.touchY = ((n.adjOccY >> 2) & 3) | ((n.adjOccY >> 4) & 12);
    n.touchZ = int(rng() & 15);
    n.adjOccAny = n.adjOccX | n.adjOccY | n.adjOccZ;
    n.touchEdges = int(rng() & 63);
    n.facesPositive = int(rng() & 7), n.facesNegative = int(rng() & 7);
    n.neighb20 = int(rng() & 0xFFFFF);
    if (rng() & 1)
      n.touchX = n.touchY = n.touchZ = 0;
    const int child = int(rng() & 7);
    const int coded = int(rng() & ((1 << child) - 1)) & (rng() & 1 ? 0xFF : 0x01);
    const Key k = keyOf(child, n, coded);
    const int c2bits = k.sparse ? sparseCtx2Bits[child] : 6;
    ASSERT_GE(k.ctx1, 0);
    ASSERT_LT(k.ctx1, 1 << ctx1Bits(child, k.sparse)) << child;
    ASSERT_GE(k.ctx2, 0);
    ASSERT_LT(k.ctx2, 1 << c2bits) << child << " sparse " << k.sparse;
    (k.sparse ? sparseSeen : denseSeen)++;
  }
  EXPECT_GT(sparseSeen, 1000);
  EXPECT_GT(denseSeen, 1000);
}
