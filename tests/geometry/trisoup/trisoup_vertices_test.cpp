#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <vector>

#include "geometry/trisoup/geometry_trisoup_vertices.h"
#include "trisoup_test_util.h"

using namespace zel;
using namespace zel::trisoup_test;

namespace {

const Layout kLayouts[] = {{false, true}, {false, false}, {true, false}};

// A made-up list of segments: pattern, sparse neighbour slots, vertex (or
// -1 for an absent segment).
struct Seg {
  uint16_t pattern;
  std::map<int, int> slots;
  int vertex;
};

struct Coded {
  std::vector<uint16_t> patterns;
  std::vector<TrisoupNeighbourSlots> neighbours;
  std::vector<bool> flags;
  std::vector<uint8_t> vertices;
};

Coded
lists(const std::vector<Seg>& segs)
{
  Coded c;
  for (const auto& s : segs) {
    c.patterns.push_back(s.pattern);
    TrisoupNeighbourSlots n;
    n.fill(-1);
    for (auto [k, v] : s.slots)
      n[size_t(k)] = v;
    c.neighbours.push_back(n);
    c.flags.push_back(s.vertex >= 0);
    if (s.vertex >= 0)
      c.vertices.push_back(uint8_t(s.vertex));
  }
  return c;
}

Bytes
encode(const Coded& c, int nodeSizeLog2, int bitDropped, Layout layout)
{
  const auto gps = trisoupGps();
  auto gbh = trisoupGbh(nodeSizeLog2);
  gbh.trisoupNumSegmentsMinus1 = int(c.patterns.size()) - 1;
  auto enc = makeEncoder(layout);
  encodeTrisoupVertices(
    c.flags, c.vertices, c.patterns, c.neighbours, bitDropped, gps, gbh, enc.get());
  return finish(*enc);
}

void
expectDecodes(
  const Bytes& data, const Coded& c, int nodeSizeLog2, int bitDropped, Layout layout)
{
  const auto gps = trisoupGps();
  auto gbh = trisoupGbh(nodeSizeLog2);
  gbh.trisoupNumSegmentsMinus1 = int(c.patterns.size()) - 1;
  auto dec = makeDecoder(data, layout);
  std::vector<bool> flags;
  std::vector<uint8_t> vertices;
  decodeTrisoupVertices(
    flags, vertices, c.patterns, c.neighbours, bitDropped, gps, gbh, *dec);
  EXPECT_EQ(flags, c.flags);
  EXPECT_EQ(vertices, c.vertices);
}

// The contexts of the hand-listed bins are those trisoupVertexContexts
// gives each segment (ctx1 alone moves nothing while the maps are fresh,
// so the bytes cannot show it).
void
expectContexts(
  const Coded& c, const std::vector<Seg>& segs, int nbits,
  const std::vector<VertexBin>& bins)
{
  std::vector<int> segmentVertex;
  size_t k = 0;
  for (size_t i = 0; i < segs.size(); i++) {
    const auto ctx = trisoupVertexContexts(c.patterns[i], c.neighbours[i], segmentVertex, nbits);
    ASSERT_LT(k, bins.size());
    EXPECT_EQ(bins[k].kind, 'A');
    EXPECT_EQ(bins[k].ctx1, ctx.presence1) << "segment " << i;
    EXPECT_EQ(bins[k].ctx2, ctx.presence2) << "segment " << i;
    k++;
    segmentVertex.push_back(segs[i].vertex);
    if (segs[i].vertex < 0)
      continue;
    ASSERT_LE(k + size_t(nbits), bins.size());
    EXPECT_EQ(bins[k].kind, 'B');
    EXPECT_EQ(bins[k].ctx1, ctx.bit1) << "segment " << i;
    EXPECT_EQ(bins[k].ctx2, ctx.q) << "segment " << i;
    const int bit1 = bins[k++].bit;
    if (nbits >= 2) {
      EXPECT_EQ(bins[k].kind, 'C');
      EXPECT_EQ(bins[k].ctx1, ctx.bit2) << "segment " << i;
      EXPECT_EQ(bins[k].ctx2, 2 * ctx.q + bit1) << "segment " << i;
      k++;
    }
    if (nbits >= 3) {
      EXPECT_EQ(bins[k].kind, 'x');
      EXPECT_EQ(bins[k].ctx1, ctx.bit3 + (segs[i].vertex >> (nbits - 2))) << "segment " << i;
      k++;
    }
    for (int j = 3; j < nbits; j++)
      EXPECT_EQ(bins[k++].kind, 'b');
  }
  EXPECT_EQ(k, bins.size());
}

void
expectBins(
  const std::vector<Seg>& segs, int nodeSizeLog2, int bitDropped,
  const std::vector<VertexBin>& bins)
{
  const Coded c = lists(segs);
  expectContexts(c, segs, nodeSizeLog2 - bitDropped, bins);
  for (auto layout : kLayouts) {
    const Bytes got = encode(c, nodeSizeLog2, bitDropped, layout);
    EXPECT_EQ(got, codeVertexBins(bins, layout));
    expectDecodes(got, c, nodeSizeLog2, bitDropped, layout);
  }
}

}  // namespace

// The first two segments of a lone block at node size 8, vertices 2 and
// 5: edge 4 has no neighbours and codes its flag from the root of map A
// at (256, 0), its bits at (576, 0) in map B, (8704, bit 1) in map C and
// context 16 + the two bits; edge 1 sees edge 4's vertex mirrored in its
// slot 3 (2 >> 1 = 1, mirrored to 2: high, not top).
TEST(TrisoupVertices, LoneBlockFirstSegments)
{
  EXPECT_EQ(kTrisoupPresenceRootStates[0], 15);
  EXPECT_EQ(kTrisoupVertexBit1RootStates[0], 116);
  expectBins(
    {{0x4001, {}, 2}, {0x2001, {{3, 0}}, 5}}, 3, 0,
    {{'A', 256, 0, 1}, {'B', 576, 0, 0}, {'C', 8704, 0, 1}, {'x', 17, 0, 0},
     {'A', 160, 0, 1}, {'B', 552, 0, 1}, {'C', 8512, 1, 0}, {'x', 18, 0, 1}});
}

// One vertex bit: neighbour values are single bits and the mirror gives
// 1 - v, so edge 4's vertex 1 reads as 0 in edge 1's slot 3 (present, not
// high); only map B codes the vertex.
TEST(TrisoupVertices, OneBitVerticesMirror)
{
  expectBins(
    {{0x4001, {}, 1}, {0x2001, {{3, 0}}, 0}}, 2, 1,
    {{'A', 256, 0, 1}, {'B', 576, 0, 1}, {'A', 128, 0, 1}, {'B', 544, 0, 0}});
}

// Two vertex bits: maps B and C only, no context or bypass bit; an absent
// segment codes its flag alone.
TEST(TrisoupVertices, TwoBitVertices)
{
  expectBins(
    {{0x4001, {}, 3}, {0x2001, {{3, 0}}, -1}}, 3, 1,
    {{'A', 256, 0, 1}, {'B', 576, 0, 1}, {'C', 8704, 1, 1}, {'A', 128, 0, 0}});
}

// A z-segment whose slots 9 and 10 (order positions 3 and 4) hold top
// vertices and positions 0-2 nothing: nTopNear = 2 and nTop = -2, so the
// last term of q is 0.
TEST(TrisoupVertices, NegativeTopCountOfZSegment)
{
  expectBins(
    {{0x0001, {}, 3}, {0x0001, {}, 3}, {0x4001, {{9, 0}, {10, 1}}, 2}}, 3, 1,
    {{'A', 0, 0, 1}, {'B', 1024, 0, 1}, {'C', 16384, 1, 1},
     {'A', 0, 0, 1}, {'B', 1024, 0, 1}, {'C', 16384, 1, 1},
     {'A', 352, 60, 1}, {'B', 600, 0, 1}, {'C', 8896, 1, 0}});
}

// Segments without neighbours, one per axis, at node size 16: nEmpty 4, 3
// and 2; presence context nextOcc << 11 | axis << 7 (z reorders its
// occupancy bits); the fourth bit goes bypass.
TEST(TrisoupVertices, NoNeighboursPerAxis)
{
  expectBins(
    {{0x0031, {}, 9}, {0x2F0F, {}, 6}, {0x4092, {}, 15}}, 4, 0,
    {{'A', 6144, 0, 1}, {'B', 1024, 16, 1}, {'C', 16384, 33, 0}, {'x', 74, 0, 0},
     {'b', 0, 0, 1},
     {'A', 128, 29, 1}, {'B', 800, 14, 0}, {'C', 12544, 28, 1}, {'x', 29, 0, 1},
     {'b', 0, 0, 0},
     {'A', 6400, 6, 1}, {'B', 576, 16, 1}, {'C', 8704, 33, 1}, {'x', 59, 0, 1},
     {'b', 0, 0, 1}});
}

// Random flags and vertices over the segments of a block cluster at every
// vertex width, in every layout: the decoder returns them and stops where
// the encoder did (the bins coded after them read back).
TEST(TrisoupVertices, RandomRoundTripConsumesWhatWasCoded)
{
  std::mt19937 rng(19);
  std::vector<Vec3<int>> corners;
  for (int i = 0; i < 60; i++)
    corners.push_back(Vec3<int>(int(rng() % 5), int(rng() % 5), int(rng() % 3)) * 16);
  std::sort(corners.begin(), corners.end());
  corners.erase(std::unique(corners.begin(), corners.end()), corners.end());
  auto leaves = makeLeaves(corners);
  Coded c;
  determineTrisoupNeighbours(leaves, c.patterns, c.neighbours, 16);

  for (int nbits = 1; nbits <= 7; nbits++) {
    const int L = std::max(nbits, 2);
    const int bitDropped = L - nbits;
    c.flags.clear();
    c.vertices.clear();
    for (size_t i = 0; i < c.patterns.size(); i++) {
      c.flags.push_back(rng() % 3 != 0);
      if (c.flags.back())
        c.vertices.push_back(uint8_t(rng() % (1u << nbits)));
    }
    const auto gps = trisoupGps();
    auto gbh = trisoupGbh(L);
    gbh.trisoupNumSegmentsMinus1 = int(c.patterns.size()) - 1;
    for (auto layout : kLayouts) {
      auto enc = makeEncoder(layout);
      encodeTrisoupVertices(
        c.flags, c.vertices, c.patterns, c.neighbours, bitDropped, gps, gbh, enc.get());
      dirac::SchroContext ctx = dirac::kSchroContextInit;
      for (int k = 0; k < 40; k++) {
        enc->encode(k % 3 == 0, ctx);
        enc->encode(k % 5 == 0);
      }
      const Bytes data = finish(*enc);

      auto dec = makeDecoder(data, layout);
      std::vector<bool> flags;
      std::vector<uint8_t> vertices;
      decodeTrisoupVertices(
        flags, vertices, c.patterns, c.neighbours, bitDropped, gps, gbh, *dec);
      ASSERT_EQ(flags, c.flags) << nbits;
      ASSERT_EQ(vertices, c.vertices) << nbits;
      dirac::SchroContext dctx = dirac::kSchroContextInit;
      for (int k = 0; k < 40; k++) {
        ASSERT_EQ(dec->decode(dctx), k % 3 == 0) << nbits;
        ASSERT_EQ(dec->decode(), k % 5 == 0) << nbits;
      }
    }
  }
}

// The decoder loops over the header's segment count: one that is not the
// number of segments of the leaves is refused before anything is read.
TEST(TrisoupVertices, SegmentCountMustMatchTheLeaves)
{
  const Coded c = lists({{0x4001, {}, 2}, {0x2001, {{3, 0}}, 5}});
  const Bytes data = encode(c, 3, 0, kLayouts[0]);
  for (int count : {1, 3}) {
    const auto gps = trisoupGps();
    auto gbh = trisoupGbh(3);
    gbh.trisoupNumSegmentsMinus1 = count - 1;
    auto dec = makeDecoder(data, kLayouts[0]);
    std::vector<bool> flags;
    std::vector<uint8_t> vertices;
    EXPECT_THROW(
      decodeTrisoupVertices(flags, vertices, c.patterns, c.neighbours, 0, gps, gbh, *dec),
      std::runtime_error)
      << count;
    EXPECT_TRUE(flags.empty());
  }
}
