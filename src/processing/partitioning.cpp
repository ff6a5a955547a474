#include "processing/partitioning.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/tables.h"
#include "processing/partition_internal.h"
#include "processing/saturate.h"

namespace zel {

using partition_detail::GridSize;

namespace {

using u128 = unsigned __int128;

struct KeyHash {
  size_t operator()(u128 v) const
  {
    uint64_t h = uint64_t(v) ^ (uint64_t(v >> 64) * 0x9E3779B97F4A7C15ull);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    return size_t(h);
  }
};

// The points that share one key.
struct Bucket {
  u128 key;
  std::vector<int32_t> indexes;  // ascending
};

// Groups the point indexes 0 ... n-1 by key, buckets in ascending key
// order.  A dense count table is used only when the key range is within a
// small multiple of the point count; otherwise a hash map collects the
// occupied keys, so memory never depends on the size of the grid.
std::vector<Bucket>
bucketByKey(const std::vector<u128>& keys, u128 keyRange)
{
  const size_t n = keys.size();
  std::vector<Bucket> buckets;
  if (keyRange != 0 && keyRange <= u128(2 * n + 16)) {
    const size_t range = size_t(keyRange);
    std::vector<int32_t> slot(range, 0);
    for (u128 k : keys)
      slot[size_t(k)]++;
    for (size_t k = 0; k < range; k++) {
      if (!slot[k])
        continue;
      const int32_t count = slot[k];
      slot[k] = int32_t(buckets.size());
      buckets.push_back({u128(k), {}});
      buckets.back().indexes.reserve(count);
    }
    for (size_t i = 0; i < n; i++)
      buckets[slot[size_t(keys[i])]].indexes.push_back(int32_t(i));
    return buckets;
  }

  std::unordered_map<u128, int32_t, KeyHash> ids;
  std::vector<u128> distinct;
  std::vector<int32_t> idOf(n);
  std::vector<int32_t> counts;
  for (size_t i = 0; i < n; i++) {
    auto [it, fresh] = ids.try_emplace(keys[i], int32_t(distinct.size()));
    if (fresh) {
      distinct.push_back(keys[i]);
      counts.push_back(0);
    }
    idOf[i] = it->second;
    counts[it->second]++;
  }
  std::vector<int32_t> byKey(distinct.size());
  std::iota(byKey.begin(), byKey.end(), 0);
  std::sort(byKey.begin(), byKey.end(), [&](int32_t a, int32_t b) {
    return distinct[a] < distinct[b];
  });
  std::vector<int32_t> rankOf(distinct.size());
  buckets.resize(distinct.size());
  for (size_t r = 0; r < byKey.size(); r++) {
    rankOf[byKey[r]] = int32_t(r);
    buckets[r].key = distinct[byKey[r]];
    buckets[r].indexes.reserve(counts[byKey[r]]);
  }
  for (size_t i = 0; i < n; i++)
    buckets[rankOf[idOf[i]]].indexes.push_back(int32_t(i));
  return buckets;
}

void
requirePointIndexRange(const ZELPointSet3& cloud)
{
  if (cloud.getPointCount() > size_t(std::numeric_limits<int32_t>::max()))
    throw std::length_error("point cloud has too many points to partition");
}

void
requireBoundaryLog2(int32_t boundaryLog2)
{
  if (boundaryLog2 < 0 || boundaryLog2 > 30)
    throw std::invalid_argument(
      "partition boundary log2 " + std::to_string(boundaryLog2)
      + " is outside [0, 30]");
}

// Interleaves the bits of three 32-bit values, x highest, built byte by
// byte from the shared Morton tables.
u128
mortonCode(uint32_t x, uint32_t y, uint32_t z)
{
  u128 code = 0;
  for (int byte = 0; byte < 4; byte++) {
    const int shift = 8 * byte;
    const uint32_t part = kMortonCode256X[(x >> shift) & 0xff]
      | kMortonCode256Y[(y >> shift) & 0xff]
      | kMortonCode256Z[(z >> shift) & 0xff];
    code |= u128(part) << (24 * byte);
  }
  return code;
}

int64_t
floorDiv(int64_t a, int64_t b)
{
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0)))
    q--;
  return q;
}

int64_t
alignUp(int64_t width, int64_t block)
{
  if (width % block != 0)
    width = (width / block + 1) * block;
  return width;
}

// The fraction of "small" slices, empty slots included, is what stops the
// bin and grid searches.
bool
moreThanHalfBelow(size_t below, size_t total)
{
  if (total == 0)
    return false;
  return double(below) / double(total) > 0.5;
}

size_t
countBelow(const std::vector<Bucket>& buckets, int32_t maxPoints)
{
  size_t below = 0;
  for (const auto& b : buckets)
    if (int64_t(b.indexes.size()) < int64_t(maxPoints))
      below++;
  return below;
}

struct Extents {
  Box3<int32_t> box;
  int64_t e[3];
};

Extents
extentsOf(const ZELPointSet3& cloud)
{
  Extents x;
  x.box = cloud.computeBoundingBox();
  for (int k = 0; k < 3; k++)
    x.e[k] = int64_t(x.box.max[k]) - x.box.min[k];
  return x;
}

// The two longest axes and the shortest extent; ties resolved in a fixed
// way so that equal extents never depend on the order of comparisons.
void
squareAxes(const int64_t e[3], int& P, int& Q, int64_t& w)
{
  const int64_t x = e[0], y = e[1], z = e[2];
  if (x == y && y == z) {
    P = 0, Q = 1, w = z;
  } else if (x == y) {
    if (x > z)
      P = 0, Q = 1, w = z;
    else
      P = 2, Q = 1, w = x;
  } else if (x == z) {
    if (x > y)
      P = 0, Q = 2, w = y;
    else
      P = 1, Q = 2, w = x;
  } else if (y == z) {
    if (y > x)
      P = 1, Q = 2, w = x;
    else
      P = 0, Q = 2, w = y;
  } else {
    int order[3] = {0, 1, 2};
    std::sort(order, order + 3, [&](int a, int b) { return e[a] > e[b]; });
    P = order[0], Q = order[1], w = e[order[2]];
  }
}

}  // namespace

void
checkPartitionParams(const PartitionParams& params)
{
  if (params.sliceMaxPoints < 1)
    throw std::invalid_argument("sliceMaxPoints must be at least 1");
  if (params.sliceMinPoints < 0)
    throw std::invalid_argument("sliceMinPoints must not be negative");
  if (params.tileSize < 0)
    throw std::invalid_argument("tileSize must not be negative");
}

bool
halfQualified(const std::vector<Partition>& partitions, int32_t maxPoints)
{
  size_t below = 0;
  for (const auto& p : partitions)
    if (int64_t(p.pointIndexes.size()) < int64_t(maxPoints))
      below++;
  return moreThanHalfBelow(below, partitions.size());
}

Vec3<int32_t>
minOrigin(const Vec3<int32_t>& a, const Vec3<int32_t>& b)
{
  return zel::min(a, b);
}

std::vector<std::vector<int32_t>>
tilePartition(const PartitionParams& params, const ZELPointSet3& cloud)
{
  checkPartitionParams(params);
  requirePointIndexRange(cloud);
  const size_t n = cloud.getPointCount();
  std::vector<std::vector<int32_t>> tiles;
  if (n == 0)
    return tiles;

  if (params.tileSize == 0) {
    tiles.emplace_back(n);
    std::iota(tiles.back().begin(), tiles.back().end(), 0);
    return tiles;
  }

  // Flipping the sign bit orders negative tile coordinates before the
  // others and leaves the relative Morton order of non-negative ones as
  // it is (their common top bit does not take part in the comparison).
  std::vector<u128> keys(n);
  for (size_t i = 0; i < n; i++) {
    uint32_t t[3];
    for (int k = 0; k < 3; k++)
      t[k] = uint32_t(int32_t(floorDiv(cloud[i][k], params.tileSize)))
        ^ 0x80000000u;
    keys[i] = mortonCode(t[0], t[1], t[2]);
  }
  auto buckets = bucketByKey(keys, 0);
  tiles.reserve(buckets.size());
  for (auto& b : buckets)
    tiles.push_back(std::move(b.indexes));
  return tiles;
}

std::vector<Partition>
partitionNone(const PartitionParams& params, const ZELPointSet3& cloud, int32_t tileId)
{
  checkPartitionParams(params);
  requirePointIndexRange(cloud);
  std::vector<Partition> slices(1);
  slices[0].sliceId = 0;
  slices[0].tileId = tileId;
  slices[0].pointIndexes.resize(cloud.getPointCount());
  std::iota(slices[0].pointIndexes.begin(), slices[0].pointIndexes.end(), 0);
  return slices;
}

std::vector<Partition>
partitionByNpts(const PartitionParams& params, const ZELPointSet3& cloud, int32_t tileId)
{
  checkPartitionParams(params);
  requirePointIndexRange(cloud);
  const uint64_t n = cloud.getPointCount();
  const uint64_t limit = uint64_t(params.sliceMaxPoints);
  const uint64_t count = (n + limit - 1) / limit;

  std::vector<Partition> slices(count);
  for (uint64_t i = 0; i < count; i++) {
    Partition& s = slices[i];
    s.sliceId = int32_t(i);
    s.tileId = tileId;
    const uint64_t begin = i * limit;
    const uint64_t end = std::min(n, begin + limit);
    s.pointIndexes.resize(end - begin);
    std::iota(s.pointIndexes.begin(), s.pointIndexes.end(), int32_t(begin));
  }
  return slices;
}

std::vector<Partition>
partitionByUniformGeom(
  const PartitionParams& params,
  const ZELPointSet3& cloud,
  int32_t tileId,
  int32_t boundaryLog2)
{
  checkPartitionParams(params);
  requirePointIndexRange(cloud);
  requireBoundaryLog2(boundaryLog2);
  const size_t n = cloud.getPointCount();
  if (n == 0)
    return {};

  const Extents ext = extentsOf(cloud);
  int axis = ext.e[1] > ext.e[0] ? 1 : 0;
  if (ext.e[2] > ext.e[axis])
    axis = 2;
  const int64_t length = ext.e[axis];
  const int64_t low = ext.box.min[axis];
  const int64_t shortest = std::min({ext.e[0], ext.e[1], ext.e[2]});
  const int64_t block = int64_t(1) << boundaryLog2;

  int64_t count = shortest > 0 ? length / shortest : 1;
  int64_t width = alignUp(shortest > 0 ? shortest : length, block);

  std::vector<u128> keys(n);
  std::vector<Bucket> bins;
  for (;;) {
    for (size_t i = 0; i < n; i++) {
      const int64_t c = cloud[i][axis];
      // The slice of the largest lower bound low + k * width <= c; the
      // last one takes everything above it.
      int64_t k = count - 1;
      if (width > 0)
        k = std::min(k, (c - low) / width);
      keys[i] = u128(k);
    }
    bins = bucketByKey(keys, u128(count));
    // The empty bins of a round count as small; more than half of them are
    // empty once count exceeds twice the points, so the doubling ends.
    const size_t below = countBelow(bins, params.sliceMaxPoints)
      + size_t(count - int64_t(bins.size()));
    if (moreThanHalfBelow(below, size_t(count)))
      break;
    count *= 2;
    width = alignUp(length / count, block);
  }

  std::vector<Partition> slices(bins.size());
  for (size_t s = 0; s < bins.size(); s++) {
    const int64_t k = int64_t(bins[s].key);
    slices[s].sliceId = clampToInt32(k);
    slices[s].tileId = tileId;
    slices[s].location = Vec3<int32_t>(clampToInt32(k), 0, 0);
    slices[s].pointIndexes = std::move(bins[s].indexes);
  }
  partition_detail::refineSlices(
    params, cloud, GridSize{count, 1, 1}, slices, int32_t(block));
  return slices;
}

std::vector<Partition>
partitionByUniformSquare(
  const PartitionParams& params,
  const ZELPointSet3& cloud,
  int32_t tileId,
  int32_t boundaryLog2)
{
  return partition_detail::partitionByUniformSquare(
    params, cloud, tileId, boundaryLog2, partition_detail::kMaxSquareCells);
}

std::vector<Partition>
partition_detail::partitionByUniformSquare(
  const PartitionParams& params,
  const ZELPointSet3& cloud,
  int32_t tileId,
  int32_t boundaryLog2,
  size_t maxCells)
{
  checkPartitionParams(params);
  requirePointIndexRange(cloud);
  requireBoundaryLog2(boundaryLog2);
  const size_t n = cloud.getPointCount();
  if (n == 0)
    return {};

  const Extents ext = extentsOf(cloud);
  int P, Q;
  int64_t w;
  squareAxes(ext.e, P, Q, w);
  const int64_t block = int64_t(1) << boundaryLog2;
  const int64_t band = std::min<int64_t>(block, 8);

  // Cell numbers are taken relative to the cloud's minimum, which the
  // caller normally makes 0; any other cloud still maps into the grid.
  struct Place {
    int64_t column, offP, cell, offQ;
  };
  std::vector<Place> place(n);
  int64_t widthBase = std::max<int64_t>(1, w);
  int64_t nP, nQ, W;
  std::vector<u128> keys(n);
  for (;;) {
    nP = ext.e[P] / widthBase + 1;
    nQ = ext.e[Q] / widthBase + 1;
    W = alignUp(widthBase, block);
    std::unordered_set<u128, KeyHash> occupied;
    for (size_t i = 0; i < n; i++) {
      Place& pl = place[i];
      const int64_t cP = int64_t(cloud[i][P]) - ext.box.min[P];
      const int64_t cQ = int64_t(cloud[i][Q]) - ext.box.min[Q];
      pl.column = cP / W;
      pl.offP = cP - pl.column * W;
      pl.cell = cQ / W;
      pl.offQ = cQ - pl.cell * W;
      keys[i] = (u128(uint64_t(pl.column)) << 64) | u128(uint64_t(pl.cell));
      if (occupied.size() <= maxCells)
        occupied.insert(keys[i]);
    }
    if (occupied.size() <= maxCells)
      break;
    widthBase *= 2;
  }

  // Occupied cells in list order (column-major), each with its points in
  // input order.  Empty cells would be dropped by the refinement, and with
  // them their border lists, so they are never made.
  auto cells = bucketByKey(keys, 0);
  std::unordered_map<u128, int32_t, KeyHash> cellAt;
  cellAt.reserve(cells.size());
  for (size_t c = 0; c < cells.size(); c++)
    cellAt.emplace(cells[c].key, int32_t(c));

  std::vector<Partition> slices(cells.size());
  for (size_t c = 0; c < cells.size(); c++) {
    const int64_t i = int64_t(uint64_t(cells[c].key >> 64));
    const int64_t j = int64_t(uint64_t(cells[c].key));
    slices[c].sliceId = clampToInt32(i * nQ + j);
    slices[c].tileId = tileId;
    slices[c].location = Vec3<int32_t>(clampToInt32(i), clampToInt32(j), 0);
  }

  // Columns: each column's points, then its border list (points of the
  // neighbouring columns near the shared boundary), both in input order.
  // Only columns that hold points matter: all cells of the others are
  // empty.
  std::unordered_map<int64_t, int32_t> columnAt;
  std::vector<int64_t> columnIds;
  for (const auto& c : cells) {
    const int64_t i = int64_t(uint64_t(c.key >> 64));
    if (columnAt.try_emplace(i, int32_t(columnIds.size())).second)
      columnIds.push_back(i);
  }
  std::vector<std::vector<int32_t>> columnPoints(columnIds.size());
  std::vector<std::vector<int32_t>> columnBorder(columnIds.size());
  for (size_t i = 0; i < n; i++) {
    const Place& pl = place[i];
    columnPoints[columnAt.at(pl.column)].push_back(int32_t(i));
    if (pl.offP <= band && pl.column > 0) {
      auto it = columnAt.find(pl.column - 1);
      if (it != columnAt.end())
        columnBorder[it->second].push_back(int32_t(i));
    }
    if (pl.offP >= W - band && pl.column + 1 < nP) {
      auto it = columnAt.find(pl.column + 1);
      if (it != columnAt.end())
        columnBorder[it->second].push_back(int32_t(i));
    }
  }

  auto addBorder = [&](int64_t column, int64_t cell, int32_t index) {
    auto it = cellAt.find((u128(uint64_t(column)) << 64) | u128(uint64_t(cell)));
    if (it != cellAt.end())
      slices[it->second].borderPointIndexes.push_back(index);
  };
  for (size_t col = 0; col < columnIds.size(); col++) {
    const int64_t i = columnIds[col];
    auto spread = [&](int32_t index, bool fromBorder) {
      const Place& pl = place[index];
      if (fromBorder)
        addBorder(i, pl.cell, index);
      if (pl.offQ <= band && pl.cell > 0)
        addBorder(i, pl.cell - 1, index);
      if (pl.offQ >= W - band && pl.cell + 1 < nQ)
        addBorder(i, pl.cell + 1, index);
    };
    for (int32_t index : columnPoints[col])
      spread(index, false);
    for (int32_t index : columnBorder[col])
      spread(index, true);
  }
  for (size_t c = 0; c < cells.size(); c++)
    slices[c].pointIndexes = std::move(cells[c].indexes);

  partition_detail::refineSlices(
    params, cloud, GridSize{nP, nQ, 1}, slices, int32_t(block));
  return slices;
}

std::vector<Partition>
partitionByOctreeDepth(
  const PartitionParams& params,
  const ZELPointSet3& cloud,
  int32_t tileId,
  bool fixedDepth)
{
  checkPartitionParams(params);
  requirePointIndexRange(cloud);
  const size_t n = cloud.getPointCount();
  if (n == 0)
    return {};

  // Cells come from the absolute coordinates; a cloud reaching below 0 is
  // first moved up so that it starts at 0 on that axis.
  const Box3<int32_t> box = cloud.computeBoundingBox();
  int64_t base[3];
  int64_t largest = 0;
  for (int k = 0; k < 3; k++) {
    base[k] = std::min<int64_t>(0, box.min[k]);
    largest = std::max(largest, int64_t(box.max[k]) - base[k]);
  }
  int32_t depthMax = 0;
  while (depthMax < 63 && (largest >> depthMax) != 0)
    depthMax++;

  // Past depthMax every cell is a single position and the shift would go
  // negative, so the search stops there with the slices it has.
  int32_t d = fixedDepth ? params.partitionOctreeDepth : 1;
  d = std::clamp(d, 0, depthMax);

  std::vector<u128> keys(n);
  std::vector<Bucket> cells;
  int64_t S;
  for (;;) {
    S = int64_t(1) << d;
    const int shift = depthMax - d;
    const uint64_t mask = uint64_t(S - 1);
    for (size_t i = 0; i < n; i++) {
      u128 key = 0;
      for (int k = 0; k < 3; k++) {
        const uint64_t c = uint64_t((int64_t(cloud[i][k]) - base[k]) >> shift) & mask;
        key = key * u128(uint64_t(S)) + c;
      }
      keys[i] = key;
    }
    const u128 range = u128(uint64_t(S)) * u128(uint64_t(S)) * u128(uint64_t(S));
    cells = bucketByKey(keys, range);
    if (moreThanHalfBelow(countBelow(cells, params.sliceMaxPoints), cells.size()))
      break;
    if (fixedDepth || d >= depthMax)
      break;
    d++;
  }

  std::vector<Partition> slices(cells.size());
  const u128 side = u128(uint64_t(S));
  for (size_t s = 0; s < cells.size(); s++) {
    const u128 key = cells[s].key;
    const int64_t cz = int64_t(uint64_t(key % side));
    const int64_t cy = int64_t(uint64_t((key / side) % side));
    const int64_t cx = int64_t(uint64_t(key / side / side));
    slices[s].sliceId = int32_t(s);
    slices[s].tileId = tileId;
    slices[s].location =
      Vec3<int32_t>(clampToInt32(cx), clampToInt32(cy), clampToInt32(cz));
    slices[s].pointIndexes = std::move(cells[s].indexes);
  }
  partition_detail::refineSlices(params, cloud, GridSize{S, S, S}, slices, 0);
  return slices;
}

}  // namespace zel
