/*
 * Codes the presence flag and vertex of each segment, with one template serving both encoder and
 * decoder so that the two cannot differ in syntax. For each segment it derives contexts from the
 * segment's pattern and from vertices already coded, codes the flag, and, if that is set, the
 * vertex bits from the highest down. Each result joins the list that later segments look up, so
 * segments must be coded in order. The adaptive state lives for one call and changes with each
 * coded bin, so the order of the bins matters as well.
 */
#include "geometry/trisoup/geometry_trisoup_vertices.h"

#include <algorithm>
#include <cassert>
#include <stdexcept>
#include <string>

#include "geometry/octree/geometry_octree_contexts.h"
#include "geometry/octree/geometry_octree_io.h"
#include "geometry/trisoup/geometry_trisoup.h"
#include "geometry/trisoup/geometry_trisoup_tables.h"

namespace zel {

namespace {

// The coding state of one brick's vertices: three maps over one model and
// one look-up pool, and plain contexts for the third vertex bit.
struct VertexCoderState {
  CtxModelDynamicOBUF model;
  CtxMapDynamicOBUF presenceMap;
  CtxMapDynamicOBUF bit1Map;
  CtxMapDynamicOBUF bit2Map;
  std::vector<uint8_t> lutPool;
  // Passed by address to each map call together with the pool, so the three maps share one running
  // position.
  int nextFreeRow = 0;
  // The largest index is 119: nNext >> 1 is at most 2, nEmpty at most 4 and full 1, giving 4 * (2
  // * 14 + 1) = 116, plus up to 3 for the two bits before.
  dirac::SchroContext bit3[120];

  VertexCoderState() : lutPool(kCtxMapLutPoolSize, 0)
  {
    presenceMap.resetStandalone(11, 128, kTrisoupPresenceRootStates);
    bit1Map.resetStandalone(7, 64, kTrisoupVertexBit1RootStates);
    bit2Map.resetStandalone(11, 128, kTrisoupVertexBit2RootStates);
    std::fill(std::begin(bit3), std::end(bit3), dirac::kSchroContextInit);
  }

  template <typename Io>
  int map(Io& io, CtxMapDynamicOBUF& m, int bin, int ctx1, int ctx2)
  {
    return io.map(bin, m, model, ctx1, ctx2, &nextFreeRow, lutPool.data());
  }
};

inline int
bitOf(int set, int j)
{
  return (set >> j) & 1;
}

}  // namespace

// Reduces each neighbour's vertex to its top two bits and collects three masks over the nine
// ordered slots: present, upper half (high) and topmost value (top). The contexts are then packed
// from these masks, counts over them and the block bits of the pattern. Encoder and decoder both
// call this, so a change to any packing changes the coded stream.
TrisoupVertexContexts
trisoupVertexContexts(
  uint16_t pattern, const TrisoupNeighbourSlots& slots,
  const std::vector<int>& segmentVertex, int nbits)
{
  const int axis = pattern >> 13;
  // For nbits 4 the shift is 2, so vertex 13 becomes 3. With a single bit nothing is shifted and
  // vmid equals vmax, which makes high and top the same mask.
  const int s = std::max(0, nbits - 2);
  const int vmax = nbits >= 2 ? 3 : 1;
  const int vmid = nbits >= 2 ? 2 : 1;

  int present = 0, high = 0, top = 0, nTopNear = 0;
  for (int j = 0; j < 9; j++) {
    const int k = kTrisoupNeighbourOrder[axis][j];
    const int t = slots[size_t(k)];
    if (t == -1)
      continue;
    assert(size_t(t) < segmentVertex.size());
    // An earlier segment without a vertex is treated just like an empty slot.
    if (segmentVertex[size_t(t)] < 0)
      continue;
    int v = segmentVertex[size_t(t)] >> s;
    if (kTrisoupNeighbourMirrored[k])
      v = vmax - v;
    present |= 1 << j;
    if (v >= vmid)
      high |= 1 << j;
    if (v >= vmax) {
      top |= 1 << j;
      if (j <= 4)
        nTopNear++;
    }
  }

  int nEmpty = (1 - bitOf(present, 1)) + (1 - bitOf(present, 2));
  // Depending on the axis, slots 3 and 4 add to or subtract from this count, so it can go
  // negative; only its being above 0 is used.
  int nTop = bitOf(top, 0) + bitOf(top, 1) + bitOf(top, 2);
  if (axis == 0) {
    nEmpty += (1 - bitOf(present, 3)) + (1 - bitOf(present, 4));
    nTop += bitOf(top, 3) + bitOf(top, 4);
  } else if (axis == 1) {
    nEmpty += 1 - bitOf(present, 3);
    nTop += bitOf(top, 3) - bitOf(top, 4);
  } else {
    nTop -= bitOf(top, 3) + bitOf(top, 4);
  }

  int occ = pattern & 0xF;
  int nextOcc = (pattern >> 4) & 0xF;
  // For axis 2 the four block bits are reordered: bit 3 moves to place 1, bit 1 to place 2 and bit
  // 2 to place 3, so 0b1000 becomes 0b0010. The bit counts and full do not depend on order and use
  // the raw pattern.
  if (axis == 2) {
    const int p = pattern;
    occ = bitOf(p, 0) | bitOf(p, 3) << 1 | bitOf(p, 1) << 2 | bitOf(p, 2) << 3;
    nextOcc = bitOf(p, 4) | bitOf(p, 7) << 1 | bitOf(p, 5) << 2 | bitOf(p, 6) << 3;
  }
  const int nPrev = __builtin_popcount((pattern >> 8) & 0xF);
  const int nNext = __builtin_popcount((pattern >> 4) & 0xF);
  const int full = (pattern & 0xF) == 0xF;
  // presence2 uses occ - 1, which would turn negative for a segment with none of these bits set.
  assert(occ != 0);

  TrisoupVertexContexts c;
  c.presence1 = nextOcc << 11 | ((high >> 1) & 3) << 9 | axis << 7
    | ((high >> 3) & 3) << 5 | bitOf(high, 0) << 4 | ((present >> 5) & 3) << 2
    | bitOf(present, 7) << 1 | bitOf(present, 8);
  // At most 2 * (14 + 30) + 1 = 89, within the map's 128 second contexts.
  c.presence2 = 2 * ((occ - 1) + 15 * std::min(nTopNear, 2)) + (nPrev == 4);

  const int base = nNext <= 1 ? 0 : nNext == 2 ? 4 : 8;
  // nPrev 0 and 1 share a class. For example nNext 2, nPrev 3, full 1 and a positive nTop give 2 *
  // (2 * (4 + 2) + 1) + 1 = 27; the maximum is 47, so 2q + 1 stays below 128 in the second-bit
  // map.
  c.q = 2 * (2 * (base + std::max(nPrev, 1) - 1) + full) + (nTop > 0);
  c.bit1 = nEmpty << 8 | bitOf(top, 0) << 7 | axis << 5 | (high & 0x1F);
  c.bit2 = (bitOf(high, 0) << 7 | bitOf(top, 0) << 6 | axis << 4 | ((high >> 1) & 0xF)
            | nEmpty << 8)
      << 4
    | ((high >> 5) & 3) << 2 | bitOf(high, 7) << 1 | bitOf(high, 8);
  c.bit3 = 4 * (2 * (5 * (nNext >> 1) + nEmpty) + full);
  return c;
}

namespace {

int
vertexBitCount(
  int bitDropped, const GeometryParameterSet& gps, const GeometryBrickHeader& gbh)
{
  const int nodeSizeLog2 = trisoupNodeSizeLog2(gps, gbh);
  assert(nodeSizeLog2 >= 2 && nodeSizeLog2 <= kTrisoupMaxNodeSizeLog2);
  assert(bitDropped >= 0 && bitDropped < nodeSizeLog2);
  // At least one bit is kept, since codeVertices shifts by nbits - 1.
  return std::max(1, nodeSizeLog2 - bitDropped);
}

// The syntax of every segment, written once for both directions: the
// encoder reads its values from flagsIn and verticesIn, the decoder
// appends what it reads to flagsOut and verticesOut.
template <typename Io>
void
codeVertices(
  Io io, size_t segmentCount, const std::vector<uint16_t>& patterns,
  const std::vector<TrisoupNeighbourSlots>& neighbours, int nbits,
  const std::vector<bool>* flagsIn, const std::vector<uint8_t>* verticesIn,
  std::vector<bool>* flagsOut, std::vector<uint8_t>* verticesOut)
{
  VertexCoderState st;
  // Per segment its vertex, or -1; only earlier segments are looked up.
  std::vector<int> segmentVertex;
  segmentVertex.reserve(segmentCount);
  size_t vertexCount = 0;

  for (size_t i = 0; i < segmentCount; i++) {
    const TrisoupVertexContexts c =
      trisoupVertexContexts(patterns[i], neighbours[i], segmentVertex, nbits);

    int flag = Io::kEncoder ? int((*flagsIn)[i]) : 0;
    // The returned bin is used in both directions, so later contexts rest on the same values in
    // encoder and decoder.
    flag = st.map(io, st.presenceMap, flag, c.presence1, c.presence2);
    if (!Io::kEncoder)
      flagsOut->push_back(flag != 0);
    if (!flag) {
      // The -1 keeps the list aligned with segment numbers, by which the neighbour slots look it
      // up.
      segmentVertex.push_back(-1);
      continue;
    }

    // vertexCount advances only on set flags, as verticesIn holds no entry for segments without a
    // vertex.
    const int known = Io::kEncoder ? (*verticesIn)[vertexCount] : 0;
    assert(!Io::kEncoder || known >> nbits == 0);
    // With nbits 4 and vertex 13 (1101), v grows as 1, 3, 6, 13: two mapped bits, one with a plain
    // context and one bypassed.
    int v = st.map(io, st.bit1Map, (known >> (nbits - 1)) & 1, c.bit1, c.q);
    if (nbits >= 2) {
      const int b = (known >> (nbits - 2)) & 1;
      v = v << 1 | st.map(io, st.bit2Map, b, c.bit2, 2 * c.q + v);
    }
    // Here v still holds just the first two bits, 0 to 3, and picks one of four neighbouring
    // contexts.
    if (nbits >= 3)
      v = v << 1 | io.bit((known >> (nbits - 3)) & 1, st.bit3[c.bit3 + v]);
    for (int j = nbits - 4; j >= 0; j--)
      v = v << 1 | io.bypass((known >> j) & 1);

    if (!Io::kEncoder)
      verticesOut->push_back(uint8_t(v));
    segmentVertex.push_back(v);
    vertexCount++;
  }
}

}  // namespace

void
decodeTrisoupVertices(
  std::vector<bool>& segind, std::vector<uint8_t>& vertices,
  const std::vector<uint16_t>& segmentPatterns,
  const std::vector<TrisoupNeighbourSlots>& segmentNeighbours, int bitDropped,
  const GeometryParameterSet& gps, const GeometryBrickHeader& gbh,
  EntropyDecoderWrapper& arithmeticDecoder)
{
  assert(segmentNeighbours.size() == segmentPatterns.size());
  // Widened before adding 1, so the largest header value cannot overflow. The check comes before
  // any decoding, so a mismatch leaves both outputs untouched.
  const int64_t count = int64_t(gbh.trisoupNumSegmentsMinus1) + 1;
  if (count != int64_t(segmentPatterns.size()))
    throw std::runtime_error(
      "trisoupNumSegmentsMinus1: " + std::to_string(count)
      + " segments coded, the leaf blocks have " + std::to_string(segmentPatterns.size()));

  const int nbits = vertexBitCount(bitDropped, gps, gbh);
  codeVertices(
    OctreeDecodeIo{&arithmeticDecoder}, segmentPatterns.size(), segmentPatterns,
    segmentNeighbours, nbits, nullptr, nullptr, &segind, &vertices);
}

void
encodeTrisoupVertices(
  const std::vector<bool>& segind, const std::vector<uint8_t>& vertices,
  const std::vector<uint16_t>& segmentPatterns,
  const std::vector<TrisoupNeighbourSlots>& segmentNeighbours, int bitDropped,
  const GeometryParameterSet& gps, const GeometryBrickHeader& gbh,
  EntropyEncoderWrapper* arithmeticEncoder)
{
  assert(segmentNeighbours.size() == segmentPatterns.size());
  assert(segind.size() == segmentPatterns.size());
  assert(int64_t(gbh.trisoupNumSegmentsMinus1) + 1 == int64_t(segmentPatterns.size()));
  // Each set flag consumes one vertex in codeVertices, so with fewer vertices it would read past
  // the end.
  assert(size_t(std::count(segind.begin(), segind.end(), true)) == vertices.size());

  const int nbits = vertexBitCount(bitDropped, gps, gbh);
  codeVertices(
    OctreeEncodeIo{arithmeticEncoder}, segmentPatterns.size(), segmentPatterns,
    segmentNeighbours, nbits, &segind, &vertices, nullptr, nullptr);
}

}  // namespace zel
