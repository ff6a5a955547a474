/*
 * Builds the adaptive contexts of octree geometry, readies their dynamic maps for a brick, retires
 * them and restarts them. A map begins as one span per ctx2; evolve() in the header splits spans
 * and finally calls makeLeaf here, which ties a leaf to a row of a pool shared between maps. A
 * leaf stores only its row number, so maps and pool have to be reset together. The free-row
 * indices must survive until the pool is next zeroed, because they tell which rows to clear.
 */
#include "geometry/octree/geometry_octree_contexts.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace zel {

//============================================================================

const int32_t CtxModelDynamicOBUF::kContextsInitProbability[32] = {
  65461, 65160, 64551, 63637, 62426, 60929, 59163, 57141, 54884, 52413, 49753,
  46929, 43969, 40899, 37750, 34553, 31338, 28135, 24977, 21893, 18914, 16067,
  13382, 10883, 8596,  6542,  4740,  3210,  1967,  1023,  388,   75};

// Neighbouring classes share a bound, hence 33 values for 32 classes. State 127 falls in class 127
// >> 3 = 15, which starts at 34553, between B[16] = 32946 and B[15] = 36160.
const uint16_t CtxModelDynamicOBUF::obufSingleBoundOrigin[33] = {
  65535, 65388, 64933, 64169, 63105, 61747, 60112, 58214, 56069,
  53699, 51128, 48379, 45480, 42458, 39340, 36160, 32946, 29730,
  26541, 23413, 20374, 17454, 14681, 12083, 9684,  7509,  5575,
  3905,  2515,  1419,  627,   150,   0};

CtxModelDynamicOBUF::CtxModelDynamicOBUF()
{
  for (int i = 0; i < 32; i++)
    A[i] = uint16_t(kContextsInitProbability[i]);
  std::memcpy(B, obufSingleBoundOrigin, sizeof B);
}

// Indexed by the state's upper four bits, mirrored for a 1 bin. From 127 a 0 subtracts entry 7
// (11) and gives 116, a 1 adds entry 8 (14) and gives 141. The zero in entry 0 stops the state at
// both ends, so it cannot wrap around 8 bits.
const uint8_t kCtxMapDynamicOBUFDelta[16] = {0,  1,  1,  2,  4,  7,  9,  11,
                                             14, 16, 19, 23, 22, 22, 20, 15};


//============================================================================

void
CtxMapDynamicOBUF::reset(int treeBits, int ctx2Count)
{
  const size_t width = size_t(1) << treeBits;
  const size_t n = size_t(ctx2Count) << treeBits;
  const Entry blank{uint8_t(4 + treeBits), 0, 0};
  // The size test matters after a move: a moved-from map keeps its held shape numbers but has lost
  // its entries.
  if (heldTreeBits == treeBits && heldCtx2Count == ctx2Count && entries.size() == n) {
    // evolve() writes only in the column of its ctx2, and its first bin in
    // a column changes the root's hit count or kind: every other column is
    // as the last reset left it.
    auto used = [&](int c) {
      const Entry& root = entries[size_t(c) << treeBits];
      return root.kind != blank.kind || root.hits != 0;
    };
    int numUsed = 0;
    for (int c = 0; c < ctx2Count; c++)
      numUsed += used(c);
    // Past one column in eight, one sweep replaces the column-by-column restore. With 64 columns,
    // 8 used ones are restored singly and 9 cause a full fill.
    if (8 * numUsed > ctx2Count) {
      std::fill(entries.begin(), entries.end(), blank);
    } else {
      for (int c = 0; c < ctx2Count; c++)
        if (used(c))
          std::fill_n(entries.begin() + ptrdiff_t(size_t(c) << treeBits), width, blank);
    }
  } else {
    entries.assign(n, blank);
  }
  heldTreeBits = treeBits;
  heldCtx2Count = ctx2Count;

  ctx1TreeBits = treeBits;
  ctx1LutBits = 4;
  kCtx1Count = uint32_t(1) << (treeBits + 4);
  kCtx2Count = ctx2Count;
  // Blank entries have state 0, and resetStandalone may have left other root states in unused
  // columns, so each root is set here whichever path ran above.
  for (int c = 0; c < ctx2Count; c++) {
    Entry& root = at(0, c);
    root.hits = 0;
    root.state = 127;
  }
}

void
CtxMapDynamicOBUF::resetStandalone(
  int treeBits, int ctx2Count, const uint8_t* rootStates)
{
  clear();
  reset(treeBits, ctx2Count);
  const size_t widthMask = (size_t(1) << treeBits) - 1;
  for (size_t k = 0; k < entries.size(); k++) {
    entries[k].hits = 0;
    // Entries with t = 0 are the roots. With treeBits 6, k = 128 is the root of column 2 and k =
    // 130 lies inside that column. Without rootStates the 127 from reset() stands.
    if (k & widthMask)
      entries[k].state = 0;
    else if (rootStates)
      entries[k].state = rootStates[k >> treeBits];
  }
}

void
CtxMapDynamicOBUF::clear()
{
  kCtx1Count = 0;
  kCtx2Count = 0;
  ctx1TreeBits = 0;
  ctx1LutBits = 0;
}

void
CtxMapDynamicOBUF::makeLeaf(Entry& span, int p, int col, int* nextFreeRow, uint8_t* lutPool)
{
  int row = *nextFreeRow;
  uint8_t* r = lutPool + row * 16;
  // A zero first byte marks a free row. The new leaf then starts all 16 of its states from the
  // span's state.
  if (r[0] == 0) {
    std::memset(r, p, 16);
  } else {
    int best = row;
    int bestDist = std::abs(int(r[col]) - p);
    // The search covers at most 20 rows and stops at the end of the pool instead of wrapping. On a
    // tie the earliest row wins, and its states are left as they are, so the leaves sharing it
    // adapt together.
    const int last = std::min(row + 19, kCtxMapLutRows - 1);
    for (int i = row + 1; i <= last; i++) {
      const int d = std::abs(int(lutPool[i * 16 + col]) - p);
      if (d < bestDist) {
        bestDist = d;
        best = i;
      }
    }
    row = best;
  }
  // evolve() rebuilds the row as state * 256 + hits. The last row, 19999, is stored as state 78
  // and hits 31.
  span.hits = uint8_t(row & 255);
  span.state = uint8_t(row >> 8);
  *nextFreeRow = row + 1 > kCtxMapLutRows - 1 ? 0 : row + 1;
  span.kind = 3;
}

int
CtxMapDynamicOBUF::getEvolve(
  bool bin, int ctx1, int ctx2, int* nextFreeRow, uint8_t* lutPool)
{
  int state = 0;
  // Instead of coding, this records the state evolve() hands over, which is the one before the bin
  // updates it.
  auto code = [&](int s) {
    state = s;
    return int(bin);
  };
  evolve(code, ctx1, ctx2, nextFreeRow, lutPool);
  return state;
}

//============================================================================

namespace {

template <typename T, size_t N>
void
fillContexts(T (&a)[N], uint16_t v)
{
  if constexpr (std::is_array_v<T>) {
    for (auto& e : a)
      fillContexts(e, v);
  } else {
    std::fill(std::begin(a), std::end(a), v);
  }
}

// (ctx1 tree bits, ctx2 count) of each occupancy map, by child.
constexpr int kOccupancyMapShape[8][2] = {{9, 64}, {9, 64}, {9, 64}, {7, 64},
                                          {9, 64}, {9, 64}, {9, 64}, {7, 64}};
constexpr int kOccupancySparseMapShape[8][2] = {
  {8, 16}, {8, 128}, {8, 128}, {8, 64}, {8, 16}, {8, 128}, {8, 128}, {8, 64}};
constexpr int kPlanePosMapTreeBits = 6;
constexpr int kPlanePosMapCtx2Count = 256;

}  // namespace

GeometryOctreeContexts::GeometryOctreeContexts() : GeometryOctreeContexts(WithoutPools{})
{
  occupancyLutPool.assign(kCtxMapLutPoolSize, 0);
  planePosLutPool.assign(kCtxMapLutPoolSize, 0);
}

// The context arrays have no initialisers in the header, unlike the single contexts, so an array
// left out here would hold indeterminate values.
GeometryOctreeContexts::GeometryOctreeContexts(WithoutPools)
{
  fillContexts(ctxCommonPrefixBit, k0);
  fillContexts(ctxAngleResidual, k0);
  fillContexts(ctxAngleResidualSign, k0);
  fillContexts(ctxHeightResidual, k0);
  fillContexts(ctxNodeQpOffset, k0);
  fillContexts(ctxPlanarCopy, k0);
  fillContexts(ctxPlanarFlag, k0);
  fillContexts(ctxPlanePosHistory, k0);
  fillContexts(ctxPlanePosPlain, k0);
  fillContexts(ctxPlanePosAngularZ, k0);
  fillContexts(ctxDirectAngularZ, k0);
  fillContexts(ctxPlanePosAngularXY, k0);
  fillContexts(ctxDirectAngular, k0);
}

namespace {

// Zeroes the rows of a look-up pool that leaves took since it was last
// zeroed, when the free-row index stood at `from`.  Leaves take rows one
// after the other (wrapping), so those are the rows from `from` up to
// `next`, unless the leaves went all the way round, which leaves no row
// unused: the rows in use are never zero in their first byte (a state is
// at least 15).  A pool not made yet is made.
void
zeroUsedRows(std::vector<uint8_t>& pool, int from, int next)
{
  if (pool.size() != size_t(kCtxMapLutPoolSize)) {
    pool.assign(kCtxMapLutPoolSize, 0);
    return;
  }
  auto row = [&](int r) { return pool.data() + size_t(r) * 16; };
  // When next equals from, this row tells the two cases apart: non-zero means every row was taken,
  // zero means none was and the loop below does nothing.
  if (from < 0 || from >= kCtxMapLutRows || next < 0 || next >= kCtxMapLutRows
      || row(next)[0] != 0) {
    std::fill(pool.begin(), pool.end(), uint8_t(0));
    return;
  }
  // From 19998 to 2 this clears rows 19998, 19999, 0 and 1.
  for (int r = from; r != next; r = r + 1 == kCtxMapLutRows ? 0 : r + 1)
    std::memset(row(r), 0, 16);
}

}  // namespace

void
GeometryOctreeContexts::resetMap(const bool& interFlag, const bool& planarDynamicObuf)
{
  for (int b = 0; b < 2; b++) {
    for (int i = 0; i < 8; i++) {
      occupancyMaps[b][i].reset(kOccupancyMapShape[i][0], kOccupancyMapShape[i][1]);
      occupancyMapsSparse[b][i].reset(
        kOccupancySparseMapShape[i][0], kOccupancySparseMapShape[i][1]);
    }
  }
  zeroUsedRows(occupancyLutPool, occupancyLutFrom, occupancyLutNext);
  // The occupancy index is not rewound: the next leaves go on from here, whereas plane positions
  // start again at row 0.
  occupancyLutFrom = occupancyLutNext;

  if (planarDynamicObuf) {
    const int states = interFlag ? 3 : 1;
    for (int r = 0; r < states; r++)
      for (int k = 0; k < 3; k++)
        planePosMaps[r][k].reset(kPlanePosMapTreeBits, kPlanePosMapCtx2Count);
    zeroUsedRows(planePosLutPool, planePosLutFrom, planePosLutNext);
    planePosLutNext = 0;
    planePosLutFrom = 0;
  }
}

void
GeometryOctreeContexts::clearMap(const bool& interFlag, const bool& planarDynamicObuf)
{
  for (int b = 0; b < 2; b++) {
    for (int i = 0; i < 8; i++) {
      // Flags narrower than those given to resetMap would leave some plane position maps set up.
      if (occupancyMaps[b][i].isSetUp())
        occupancyMaps[b][i].clear();
      if (occupancyMapsSparse[b][i].isSetUp())
        occupancyMapsSparse[b][i].clear();
    }
  }
  if (planarDynamicObuf) {
    const int states = interFlag ? 3 : 1;
    for (int r = 0; r < states; r++)
      for (int k = 0; k < 3; k++)
        if (planePosMaps[r][k].isSetUp())
          planePosMaps[r][k].clear();
  }
}

void
GeometryOctreeContexts::restart()
{
  GeometryOctreeContexts fresh{WithoutPools{}};
  // Zeroing has to come before the final assignment, which replaces the indices with those of
  // fresh, all 0.
  zeroUsedRows(occupancyLutPool, occupancyLutFrom, occupancyLutNext);
  zeroUsedRows(planePosLutPool, planePosLutFrom, planePosLutNext);
  fresh.occupancyLutPool = std::move(occupancyLutPool);
  fresh.planePosLutPool = std::move(planePosLutPool);
  auto keep = [](CtxMapDynamicOBUF& from, CtxMapDynamicOBUF& to) {
    // The move carries the held shape along, so the next reset() still finds which columns were
    // used.
    to = std::move(from);
    to.clear();
  };
  for (int b = 0; b < 2; b++)
    for (int i = 0; i < 8; i++) {
      keep(occupancyMaps[b][i], fresh.occupancyMaps[b][i]);
      keep(occupancyMapsSparse[b][i], fresh.occupancyMapsSparse[b][i]);
    }
  for (int r = 0; r < 3; r++)
    for (int k = 0; k < 3; k++)
      keep(planePosMaps[r][k], fresh.planePosMaps[r][k]);
  *this = std::move(fresh);
}

}  // namespace zel
