#include "geometry/octree/geometry_octree_occupancy.h"

#include <array>
#include <bit>

#include "geometry/octree/geometry_octree_io.h"

namespace zel {

namespace {

constexpr int kHalfMask[6] = {0x0f, 0xf0, 0x33, 0xcc, 0x55, 0xaa};

constexpr std::array<std::array<int, 6>, 27>
makeInitCoded0()
{
  constexpr int kMaskX[3] = {0, 0x0f, 0xf0};
  constexpr int kMaskY[3] = {0, 0x33, 0xcc};
  constexpr int kMaskZ[3] = {0, 0x55, 0xaa};
  std::array<std::array<int, 6>, 27> t{};
  for (int rz = 0; rz < 3; rz++)
    for (int ry = 0; ry < 3; ry++)
      for (int rx = 0; rx < 3; rx++) {
        const int excluded = kMaskX[rx] | kMaskY[ry] | kMaskZ[rz];
        for (int h = 0; h < 6; h++)
          t[rx + 3 * ry + 9 * rz][h] = std::popcount(unsigned(excluded & kHalfMask[h]));
      }
  return t;
}

constexpr auto kInitCoded0 = makeInitCoded0();

// For a set of children, how many lie in each half (byte h of the word,
// in the order of kHalfMask) and in all (byte 6).
constexpr std::array<uint64_t, 256>
makeEmptyCounts()
{
  std::array<uint64_t, 256> t{};
  for (int v = 0; v < 256; v++) {
    for (int h = 0; h < 6; h++)
      t[size_t(v)] |= uint64_t(std::popcount(unsigned(v & kHalfMask[h]))) << (8 * h);
    t[size_t(v)] |= uint64_t(std::popcount(unsigned(v))) << 48;
  }
  return t;
}

constexpr auto kEmptyCounts = makeEmptyCounts();
constexpr uint64_t kLaneTops = 0x0080808080808080;

int
childBit(int x, int y, int z)
{
  return 1 << (4 * x + 2 * y + z);
}

template <class Io>
int
codeOccupancyNZ(
  Io& io, GeometryOctreeContexts& ctx, int occupancy,
  const GeometryNeighPattern& gnp, int maskX, int maskY, int maskZ,
  int possibleX, int possibleY, int possibleZ, int predictedOccupancy, bool atLeastTwo)
{
  const int excluded = maskX | maskY | maskZ;
  const int total = 7 - int(atLeastTwo);

  // Two empty children in the remaining half of a planar node that holds
  // two children or more force the other two; otherwise three force one.
  // An axis whose halves tell nothing is left out.
  const bool halfTest[3] = {maskX || !possibleX, maskY || !possibleY,
                            maskZ || !possibleZ};
  const int limit[3] = {maskX && atLeastTwo ? 2 : 3, maskY && atLeastTwo ? 2 : 3,
                        maskZ && atLeastTwo ? 2 : 3};
  // The empty children known so far are counted per half, and in all, in
  // the byte lanes of one word.  A child is inferred occupied when a count
  // reaches its limit: lane by lane, the limit's distance to 128 is added,
  // and a lane that reaches 128 has its top bit set.
  uint64_t laneBias[6];
  for (int h = 0; h < 6; h++)
    laneBias[h] = halfTest[h >> 1] ? uint64_t(128 - limit[h >> 1]) << (8 * h) : 0;
  const uint64_t totalBias = uint64_t(128 - total) << 48;
  uint64_t empty = kEmptyCounts[excluded];

  OctreeNeighours neigh;
  prepareGeometryAdvancedNeighPattern(neigh, gnp);

  // The keys of child i depend on the bits decided before it.  The encoder
  // knows them all: it finds every key first and asks for the statistics
  // they lead to, so that they arrive from memory while the earlier
  // children are coded.  The decoder learns each bit from the one before.
  struct Bin {
    CtxMapDynamicOBUF* map;
    int ctx1, ctx2, child;
  };
  Bin bins[8];
  int numBins = 0;

  int result = 0;
  for (int i = 0; i < 8; i++) {
    if ((excluded >> i) & 1)
      continue;

    const uint64_t bias = totalBias + laneBias[(i >> 2) & 1]
      + laneBias[2 + ((i >> 1) & 1)] + laneBias[4 + (i & 1)];
    const bool inferred = ((empty + bias) & kLaneTops) != 0;

    int b = 1;
    if (!inferred) {
      int ctx1, ctx2;
      bool sparse;
      pointer2FunctionContext[i](neigh, result, ctx2, ctx1, sparse);
      const int bank = (predictedOccupancy >> i) & 1;
      auto& map = sparse ? ctx.occupancyMapsSparse[bank][i] : ctx.occupancyMaps[bank][i];
      if constexpr (Io::kEncoder) {
        map.prefetch(ctx1, ctx2);
        bins[numBins++] = {&map, ctx1, ctx2, i};
        b = (occupancy >> i) & 1;
      } else {
        b = io.map(
          0, map, ctx.occupancyModel, ctx1, ctx2, &ctx.occupancyLutNext,
          ctx.occupancyLutPool.data());
      }
      if (!b)
        empty += kEmptyCounts[1 << i];
    }
    result |= b << i;
  }

  if constexpr (Io::kEncoder) {
    for (int n = 0; n < numBins; n++) {
      const Bin& bin = bins[n];
      io.map(
        (occupancy >> bin.child) & 1, *bin.map, ctx.occupancyModel, bin.ctx1, bin.ctx2,
        &ctx.occupancyLutNext, ctx.occupancyLutPool.data());
    }
  }
  return result;
}

template <class Io>
int
codeOccupancy(
  Io& io, GeometryOctreeContexts& ctx, int occupancy,
  const GeometryNeighPattern& gnp, int maskX, int maskY, int maskZ,
  int possibleX, int possibleY, int possibleZ, int predictedOccupancy)
{
  // The plane coordinate that each mask leaves.
  const int X = maskX == 0x0f ? 1 : 0;
  const int Y = maskY == 0x33 ? 1 : 0;
  const int Z = maskZ == 0x55 ? 1 : 0;

  auto bitwise = [&](bool atLeastTwo) {
    return codeOccupancyNZ(
      io, ctx, occupancy, gnp, maskX, maskY, maskZ, possibleX, possibleY,
      possibleZ, predictedOccupancy, atLeastTwo);
  };

  // Only a node that may still be planar along every axis can hold a
  // single child without that being known already.
  auto singleChild = [&]() -> bool {
    if (!(possibleX && possibleY && possibleZ))
      return false;
    return io.bit(std::popcount(unsigned(occupancy)) == 1, ctx.ctxOnlyChildFlag);
  };
  const int onlyChild = occupancy ? std::countr_zero(unsigned(occupancy)) : 0;

  if (maskX && maskY) {
    if (maskZ)
      return childBit(X, Y, Z);
    if (gnp.neighbourPattern)
      return bitwise(false);
    if (singleChild())
      return childBit(X, Y, io.bypass(onlyChild & 1));
    return childBit(X, Y, 0) | childBit(X, Y, 1);
  }

  if (gnp.neighbourPattern)
    return bitwise(false);
  if (predictedOccupancy && !maskX && !maskY && !maskZ)
    return bitwise(false);
  if (singleChild()) {
    const int z = maskZ ? Z : io.bypass(onlyChild & 1);
    const int y = maskY ? Y : io.bypass((onlyChild >> 1) & 1);
    const int x = maskX ? X : io.bypass((onlyChild >> 2) & 1);
    return childBit(x, y, z);
  }
  if (maskY && maskZ)
    return childBit(0, Y, Z) | childBit(1, Y, Z);
  if (maskX && maskZ)
    return childBit(X, 0, Z) | childBit(X, 1, Z);
  return bitwise(true);
}

}  // namespace

const int LUTinitCoded0[27][6] = {
#define KOR_ROW(r)                                                            \
  {kInitCoded0[r][0], kInitCoded0[r][1], kInitCoded0[r][2], kInitCoded0[r][3], \
   kInitCoded0[r][4], kInitCoded0[r][5]}
  KOR_ROW(0),  KOR_ROW(1),  KOR_ROW(2),  KOR_ROW(3),  KOR_ROW(4),  KOR_ROW(5),
  KOR_ROW(6),  KOR_ROW(7),  KOR_ROW(8),  KOR_ROW(9),  KOR_ROW(10), KOR_ROW(11),
  KOR_ROW(12), KOR_ROW(13), KOR_ROW(14), KOR_ROW(15), KOR_ROW(16), KOR_ROW(17),
  KOR_ROW(18), KOR_ROW(19), KOR_ROW(20), KOR_ROW(21), KOR_ROW(22), KOR_ROW(23),
  KOR_ROW(24), KOR_ROW(25), KOR_ROW(26),
#undef KOR_ROW
};

int
decodeOccupancyFullNeihbourgs(
  EntropyDecoderWrapper& decoder, GeometryOctreeContexts& ctx,
  const GeometryNeighPattern& gnp, int maskX, int maskY, int maskZ,
  int possibleX, int possibleY, int possibleZ, int predictedOccupancy)
{
  OctreeDecodeIo io{&decoder};
  return codeOccupancy(
    io, ctx, 0, gnp, maskX, maskY, maskZ, possibleX, possibleY, possibleZ,
    predictedOccupancy);
}

void
encodeOccupancyFullNeihbourgs(
  EntropyEncoderWrapper& encoder, GeometryOctreeContexts& ctx, int occupancy,
  const GeometryNeighPattern& gnp, int maskX, int maskY, int maskZ,
  int possibleX, int possibleY, int possibleZ, int predictedOccupancy)
{
  OctreeEncodeIo io{&encoder};
  codeOccupancy(
    io, ctx, occupancy, gnp, maskX, maskY, maskZ, possibleX, possibleY, possibleZ,
    predictedOccupancy);
}

int
decodeOccupancyFullNeihbourgsNZ(
  EntropyDecoderWrapper& decoder, GeometryOctreeContexts& ctx,
  const GeometryNeighPattern& gnp, int maskX, int maskY, int maskZ,
  int possibleX, int possibleY, int possibleZ, int predictedOccupancy, bool atLeastTwo)
{
  OctreeDecodeIo io{&decoder};
  return codeOccupancyNZ(
    io, ctx, 0, gnp, maskX, maskY, maskZ, possibleX, possibleY, possibleZ,
    predictedOccupancy, atLeastTwo);
}

void
encodeOccupancyFullNeihbourgsNZ(
  EntropyEncoderWrapper& encoder, GeometryOctreeContexts& ctx, int occupancy,
  const GeometryNeighPattern& gnp, int maskX, int maskY, int maskZ,
  int possibleX, int possibleY, int possibleZ, int predictedOccupancy, bool atLeastTwo)
{
  OctreeEncodeIo io{&encoder};
  codeOccupancyNZ(
    io, ctx, occupancy, gnp, maskX, maskY, maskZ, possibleX, possibleY, possibleZ,
    predictedOccupancy, atLeastTwo);
}

}  // namespace zel
