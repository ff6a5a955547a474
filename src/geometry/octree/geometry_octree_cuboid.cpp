/*
 * Builds a prediction from a reference cloud by choosing, cuboid by cuboid, between its
 * motion-compensated and its unmoved points. The encoder path makes the grid, compares costs over
 * window-widened blocks, writes one bit per cuboid in index order and rebuilds the prediction; the
 * decoder path makes the same grid, reads as many bits and rebuilds likewise. Both end in one
 * routine that walks the cuboids in ascending order, so the points come out in the same order on
 * both sides.
 */
#include "geometry/octree/geometry_octree_cuboid.h"

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

#include "geometry/octree/geometry_octree_motion.h"

namespace zel {

namespace {

// The encoder flags fewer cuboids than a 32-bit count holds.
constexpr int64_t kMaxEncodedCuboids = int64_t(1) << 32;

// The index runs fastest along the last axis: with counts 2, 3, 4 the cell (1, 2, 3) is (1 * 3 +
// 2) * 4 + 3 = 23. The division truncates toward zero, so a position less than one cuboid below
// the origin still falls in cell 0.
int64_t
cuboidOfPosition(const CuboidGrid& grid, const int64_t q[3])
{
  int64_t c[3];
  for (int k = 0; k < 3; k++) {
    c[k] = 0;
    // An undivided axis stays in cell 0 whatever the coordinate, which also avoids a division by
    // zero.
    if (!grid.size[size_t(k)])
      continue;
    c[k] = (q[k] - grid.origin[k]) / grid.size[size_t(k)];
    if (c[k] < 0 || c[k] >= grid.count[k])
      return -1;
  }
  return (c[0] * grid.count[1] + c[1]) * grid.count[2] + c[2];
}

// The cuboids that hold points of either list, in order.
std::vector<int64_t>
occupiedCuboids(const CuboidLists& a, const CuboidLists& b)
{
  std::vector<int64_t> keys;
  for (const auto& [i, list] : a)
    keys.push_back(i);
  for (const auto& [i, list] : b)
    keys.push_back(i);
  // Sorting brings equal keys together, which std::unique needs to drop a cuboid found in both
  // lists.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

void
rebuildPrediction(
  ZELPointSet3& out, const CuboidLists& unmoved, const CuboidLists& moved,
  const CuboidFlags& flags)
{
  ZELPointSet3 result;
  for (int64_t i : occupiedCuboids(unmoved, moved)) {
    const auto f = flags.find(i);
    // A cuboid without an entry counts as flag 1. If the chosen side has no points there, the
    // cuboid adds nothing, even when the other side has some.
    const bool useMoved = f == flags.end() || f->second;
    const auto& lists = useMoved ? moved : unmoved;
    const auto it = lists.find(i);
    if (it != lists.end())
      result.positions.insert(result.positions.end(), it->second.begin(), it->second.end());
  }
  out = std::move(result);
}

}  // namespace

int64_t
CuboidGrid::cuboidOf(const Vec3<int>& q) const
{
  const int64_t p[3] = {q[0], q[1], q[2]};
  return cuboidOfPosition(*this, p);
}

CuboidGrid
makeCuboidGrid(const ZELPointSet3& reference, const std::vector<int>& sizes)
{
  if (sizes.size() != 3)
    throw std::runtime_error("globalMotionBlockSize: three cuboid sizes are needed");
  CuboidGrid grid;
  grid.size = sizes;
  const Box3<int32_t> box = reference.computeBoundingBox();
  grid.origin = box.min;
  // The counts are formed in 32 bits, as both sides must form them; an
  // empty reference (an inverted box) gives one cuboid per axis.
  __int128 n = 1;
  for (int k = 0; k < 3; k++) {
    const int s = sizes[size_t(k)];
    if (s < 0)
      throw std::runtime_error(
        "globalMotionBlockSize: negative cuboid size " + std::to_string(s));
    grid.count[k] = 1;
    if (s) {
      // Unsigned arithmetic wraps instead of overflowing. A span of 10 with size 4 gives 13 / 4 =
      // 3 cuboids, rounding up; for a box with min INT32_MAX and max INT32_MIN the difference
      // wraps to 1, so the count is s / s = 1.
      const int32_t extent =
        int32_t(uint32_t(box.max[k]) + uint32_t(s) - uint32_t(box.min[k]) - 1u);
      grid.count[k] = extent / s;
    }
    if (grid.count[k] < 0)
      throw std::runtime_error(
        "globalMotionBlockSize: a cuboid size of " + std::to_string(s)
        + " gives a negative cuboid count");
    n *= grid.count[k];
  }
  // The product of three 31-bit counts can exceed 64 bits, hence the wider type. Both coding paths
  // test the saturated value before they loop over the cuboids.
  grid.numCuboids = n > std::numeric_limits<int64_t>::max()
    ? std::numeric_limits<int64_t>::max()
    : int64_t(n);
  return grid;
}

void
populateWindowList(CuboidLists& windows, const ZELPointSet3& cloud, const CuboidGrid& grid)
{
  for (const auto& p : cloud.positions) {
    const int64_t i = grid.cuboidOf(p);
    if (i >= 0)
      windows[i].push_back(p);
  }
}

void
populateCuboidBlocks(
  CuboidLists& blocks, const ZELPointSet3& cloud, const CuboidGrid& grid, int window)
{
  const int64_t offsets[2] = {window, -int64_t(window)};
  const int numOffsets = window ? 2 : 1;
  for (const auto& q : cloud.positions) {
    int64_t found[8];
    int numFound = 0;
    // The corners are tested, not q itself. On an axis with origin 0 and size 10, q = 9 and window
    // 2 give 11 and 7, so cells 1 and 0.
    for (int a = 0; a < numOffsets; a++)
      for (int b = 0; b < numOffsets; b++)
        for (int c = 0; c < numOffsets; c++) {
          const int64_t corner[3] = {
            q[0] + (window ? offsets[a] : 0), q[1] + (window ? offsets[b] : 0),
            q[2] + (window ? offsets[c] : 0)};
          const int64_t i = cuboidOfPosition(grid, corner);
          // Several corners can share a cuboid; the search keeps q from entering that block twice.
          if (i >= 0 && std::find(found, found + numFound, i) == found + numFound)
            found[numFound++] = i;
        }
    for (int j = 0; j < numFound; j++)
      blocks[found[j]].push_back(q);
  }
}

void
compensateCuboidGlobalMotion(
  ZELPointSet3& out, const ZELPointSet3& reference, const ZELPointSet3& moved,
  const CuboidFlags& flags, const CuboidGrid& grid)
{
  CuboidLists unmovedLists, movedLists;
  populateWindowList(unmovedLists, reference, grid);
  populateWindowList(movedLists, moved, grid);
  rebuildPrediction(out, unmovedLists, movedLists, flags);
}

void
encodeCuboidGlobalMotion(
  const ZELPointSet3& current, const std::vector<int>& sizes, int window,
  EntropyEncoderWrapper* coder, const ZELPointSet3& reference, ZELPointSet3& out,
  const ZELPointSet3& moved)
{
  const CuboidGrid grid = makeCuboidGrid(reference, sizes);
  if (grid.numCuboids >= kMaxEncodedCuboids)
    throw std::runtime_error(
      "globalMotionBlockSize: the cuboids of the reference number 2^32 or more");

  // These blocks may overlap and serve the flag decision alone; the prediction is built from lists
  // that hold a point at most once.
  CuboidLists currentBlocks, movedBlocks, unmovedBlocks;
  populateCuboidBlocks(currentBlocks, current, grid, window);
  populateCuboidBlocks(movedBlocks, moved, grid, window);
  populateCuboidBlocks(unmovedBlocks, reference, grid, window);

  // A cuboid without slice points keeps the moved points.
  CuboidFlags flags;
  static const std::vector<Vec3<int>> kNone;
  for (const auto& [i, block] : currentBlocks) {
    const auto m = movedBlocks.find(i);
    const auto r = unmovedBlocks.find(i);
    const auto& unmovedBlock = r == unmovedBlocks.end() ? kNone : r->second;
    bool flag;
    // The comparison is strict, so a tie picks the unmoved points. Without moved points the flag
    // is 1 only if there are no unmoved ones either.
    if (m != movedBlocks.end())
      flag = calcCostOfGlobalMotion(m->second, block, window)
        < calcCostOfGlobalMotion(unmovedBlock, block, window);
    else
      flag = unmovedBlock.empty();
    flags[i] = flag;
  }

  dirac::SchroContext ctx = dirac::kSchroContextInit;
  // The map is ordered by index, so one iterator moving along with i meets each stored flag in
  // turn. The decoder has to start from the same context and read in this order.
  auto next = flags.begin();
  for (int64_t i = 0; i < grid.numCuboids; i++) {
    bool bit = true;
    if (next != flags.end() && next->first == i)
      bit = (next++)->second;
    coder->encode(bit, ctx);
  }
  compensateCuboidGlobalMotion(out, reference, moved, flags, grid);
}

void
decodeCuboidGlobalMotion(
  const std::vector<int>& sizes, EntropyDecoderWrapper* decoder, const ZELPointSet3& reference,
  ZELPointSet3& out, const ZELPointSet3& moved, int64_t maxCuboids)
{
  const CuboidGrid grid = makeCuboidGrid(reference, sizes);
  // Tested before any flag is read: the loop below runs once per cuboid, and their number follows
  // from header sizes, not from the amount of data.
  if (grid.numCuboids > maxCuboids)
    throw std::runtime_error(
      "geometry brick: globalMotionBlockSize gives more cuboid flags than the brick's data "
      "can hold");

  CuboidLists unmovedLists, movedLists;
  populateWindowList(unmovedLists, reference, grid);
  populateWindowList(movedLists, moved, grid);

  // Every flag is read; only those of cuboids with points are kept.
  const std::vector<int64_t> keep = occupiedCuboids(unmovedLists, movedLists);
  CuboidFlags flags;
  dirac::SchroContext ctx = dirac::kSchroContextInit;
  auto next = keep.begin();
  for (int64_t i = 0; i < grid.numCuboids; i++) {
    const bool bit = decoder->decode(ctx);
    if (next != keep.end() && *next == i) {
      flags[i] = bit;
      ++next;
    }
  }
  rebuildPrediction(out, unmovedLists, movedLists, flags);
}

int64_t
maxCuboidFlags(uint64_t remainingBytes)
{
  // Probabilities stay within 254 .. 65281 of 65536, so a flag costs at
  // least -log2(65281 / 65536) > 1/200 bit: 2^11 flags per byte is more
  // than valid data ever holds.  The margin covers the bytes the decoder
  // has already read ahead.
  const uint64_t bytes = std::min<uint64_t>(remainingBytes, uint64_t(1) << 40) + 4;
  return int64_t(bytes << 11);
}

void
compensateWithCuboidPartition(
  const ZELPointSet3& current, const ZELPointSet3& reference, ZELPointSet3& prediction,
  const GeometryBrickHeader& gbh, int window, const Vec3<int>& shift,
  EntropyEncoderWrapper* coder, bool secondRef)
{
  const auto& matrix = secondRef ? gbh.gmMatrix2 : gbh.gmMatrix;
  applyGlobalMotion_with_shift(prediction, matrix, slotTranslation(gbh, secondRef), shift);
  // A separate output, because prediction is still read as the moved points while the result is
  // built.
  ZELPointSet3 out;
  encodeCuboidGlobalMotion(
    current, gbh.globalMotionBlockSize, window, coder, reference, out, prediction);
  prediction = std::move(out);
}

void
decodeCompensateWithCuboidPartition(
  const ZELPointSet3& reference, ZELPointSet3& prediction, const GeometryBrickHeader& gbh,
  const Vec3<int>& shift, EntropyDecoderWrapper* decoder, bool secondRef)
{
  const auto& matrix = secondRef ? gbh.gmMatrix2 : gbh.gmMatrix;
  applyGlobalMotion_with_shift(prediction, matrix, slotTranslation(gbh, secondRef), shift);
  ZELPointSet3 out;
  // The remaining bytes are taken before the first flag is read, so the limit covers all the
  // flags.
  decodeCuboidGlobalMotion(
    gbh.globalMotionBlockSize, decoder, reference, out, prediction,
    maxCuboidFlags(decoder->remaining()));
  prediction = std::move(out);
}

}  // namespace zel
