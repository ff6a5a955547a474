#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

#include "processing/partition_internal.h"
#include "processing/partitioning.h"

namespace zel {

namespace {

// A group of grid cells that becomes one slice.  Cells are named by the
// position of their slice in the refinement's input and chained in merge
// order, so that absorbing a group moves no cells.
struct Group {
  int64_t pointCount = 0;
  int32_t firstCell = -1;
  int32_t lastCell = -1;
  int64_t cellCount = 0;
  // Sum of the cells' locations: integers, so the centre computed from it
  // equals the mean recomputed cell by cell.
  int64_t locationSum[3] = {0, 0, 0};
  double centre[3] = {0, 0, 0};
  bool inPrefix = false;  // already passed by the merge scan
  bool absorbed = false;  // merged into another group or split
};

void
recentre(Group& g)
{
  for (int k = 0; k < 3; k++)
    g.centre[k] = double(g.locationSum[k]) / double(g.cellCount);
}

// Orders the groups by ascending point count exactly as a selection sort
// that swaps the first smallest remaining group into place would (the
// swaps decide the order of equal counts), in n log n: a tournament tree
// finds the first smallest remaining entry.
void
selectionSortByCount(std::vector<int32_t>& order, const std::vector<Group>& groups)
{
  const size_t n = order.size();
  if (n < 2)
    return;
  struct Entry {
    int64_t count;
    size_t pos;
  };
  auto less = [](const Entry& a, const Entry& b) {
    return a.count < b.count || (a.count == b.count && a.pos < b.pos);
  };
  size_t size = 1;
  while (size < n)
    size *= 2;
  const Entry none{std::numeric_limits<int64_t>::max(), std::numeric_limits<size_t>::max()};
  std::vector<Entry> tree(2 * size, none);
  auto set = [&](size_t pos, Entry e) {
    size_t i = pos + size;
    tree[i] = e;
    for (i /= 2; i >= 1; i /= 2)
      tree[i] = less(tree[2 * i + 1], tree[2 * i]) ? tree[2 * i + 1] : tree[2 * i];
  };
  for (size_t p = 0; p < n; p++)
    tree[p + size] = Entry{groups[order[p]].pointCount, p};
  for (size_t i = size - 1; i >= 1; i--)
    tree[i] = less(tree[2 * i + 1], tree[2 * i]) ? tree[2 * i + 1] : tree[2 * i];

  for (size_t i = 0; i + 1 < n; i++) {
    const size_t j = tree[1].pos;
    std::swap(order[i], order[j]);
    set(j, Entry{groups[order[j]].pointCount, j});
    set(i, none);
  }
}

}  // namespace

int32_t
maxEdgeAxis(const ZELPointSet3& cloud, const std::vector<int32_t>& indexes)
{
  if (indexes.size() < 2)
    return 0;
  int64_t range[3];
  for (int k = 0; k < 3; k++) {
    int32_t lo = cloud[indexes[0]][k];
    int32_t hi = lo;
    for (int32_t i : indexes) {
      lo = std::min(lo, cloud[i][k]);
      hi = std::max(hi, cloud[i][k]);
    }
    range[k] = int64_t(hi) - lo;
  }
  int32_t axis = 0;
  for (int k = 1; k < 3; k++)
    if (range[k] > range[axis])
      axis = k;
  return axis;
}

void
mergePartition(Partition& into, const Partition& from)
{
  into.pointIndexes.insert(
    into.pointIndexes.end(), from.pointIndexes.begin(), from.pointIndexes.end());
  into.origin = minOrigin(into.origin, from.origin);
}

void
splitSlice(
  CM_Nodes& group,
  std::vector<CM_Nodes>& pieces,
  const ZELPointSet3& cloud,
  int32_t maxPoints,
  int32_t blockSize)
{
  if (maxPoints < 1)
    throw std::invalid_argument("slice split: the point limit must be at least 1");
  pieces.clear();
  if (group.nodes.empty() || group.nodes[0].pointIndexes.empty())
    return;

  CM_Node& cell = group.nodes[0];
  const int32_t axis = maxEdgeAxis(cloud, cell.pointIndexes);
  auto byCoord = [&](int32_t a, int32_t b) { return cloud[a][axis] < cloud[b][axis]; };
  std::stable_sort(cell.pointIndexes.begin(), cell.pointIndexes.end(), byCoord);
  std::stable_sort(cell.borderPointIndexes.begin(), cell.borderPointIndexes.end(), byCoord);

  const std::vector<int32_t>& a = cell.pointIndexes;
  const std::vector<int32_t>& b = cell.borderPointIndexes;
  const int64_t n = int64_t(a.size());
  auto coord = [&](int32_t index) { return int64_t(cloud[index][axis]); };

  const int64_t count = int64_t(std::ceil(double(n) / double(maxPoints)));
  const int64_t avg = n / count;

  std::vector<int64_t> starts;
  const bool aligned = blockSize > 0;
  if (!aligned) {
    // Equal runs; the last one takes the remainder and so may exceed the
    // limit slightly.
    for (int64_t i = 0; i < count; i++)
      starts.push_back(i * avg);
  } else {
    // Cuts are allowed only after the last coordinate of a block or at a
    // gap wider than a block.
    const int64_t B = blockSize;
    std::vector<int64_t> candidates{0};
    for (int64_t i = 0; i + 1 < n; i++) {
      const int64_t q = coord(a[i]);
      const int64_t p = coord(a[i + 1]);
      if (p - q > B || ((q + 1) % B == 0 && p != q))
        candidates.push_back(i + 1);
    }
    candidates.push_back(n - 1);

    // A piece grows until the next allowed cut would take it past the
    // target; it may then exceed maxPoints when no closer cut exists.  A
    // cut that would repeat the current start (no allowed cut within the
    // target) is skipped rather than emitted as an empty piece.
    const int64_t target = (int64_t(maxPoints) + avg) / 2;
    starts.push_back(0);
    int64_t last = 0;
    for (size_t k = 1; k < candidates.size(); k++) {
      if (candidates[k] - last > target && candidates[k - 1] != last) {
        last = candidates[k - 1];
        starts.push_back(last);
      }
    }
  }

  const size_t M = starts.size();
  pieces.resize(M);
  for (size_t i = 0; i < M; i++) {
    const int64_t begin = starts[i];
    const int64_t end = i + 1 < M ? starts[i + 1] : n;
    CM_Nodes& piece = pieces[i];
    piece.pointCount = int32_t(end - begin);
    piece.nodes.resize(1);
    CM_Node& out = piece.nodes[0];
    out.pointCount = piece.pointCount;
    out.partitionIndex = cell.partitionIndex;
    out.location = cell.location;
    out.pointIndexes.assign(a.begin() + begin, a.begin() + end);
  }
  if (!aligned)
    return;

  // Border points go to the piece whose coordinate span holds them.
  std::vector<int64_t> cut(M, 0);
  for (size_t k = 1; k < M; k++)
    cut[k] = coord(a[starts[k]]);
  size_t piece = 0;
  for (int32_t index : b) {
    while (piece + 1 < M && coord(index) >= cut[piece + 1])
      piece++;
    pieces[piece].nodes[0].borderPointIndexes.push_back(index);
  }

  // Cut points: the neighbouring pieces' points within a band of the cut.
  const int64_t band = std::min<int64_t>(blockSize, 8);
  for (size_t i = 0; i < M; i++) {
    auto& out = pieces[i].nodes[0].cutPointIndexes;
    if (i + 1 < M) {
      const int64_t limit = cut[i + 1] + band;
      for (int64_t j = starts[i + 1]; j < n && coord(a[j]) < limit; j++)
        out.push_back(a[j]);
    }
    if (i >= 1) {
      const int64_t limit = cut[i] - band;
      int64_t lo = starts[i];
      while (lo > 0 && coord(a[lo - 1]) > limit)
        lo--;
      out.insert(out.end(), a.begin() + lo, a.begin() + starts[i]);
    }
    pieces[i].borderPointCount = int32_t(pieces[i].nodes[0].borderPointIndexes.size());
  }
}

namespace partition_detail {

void
refineSlices(
  const PartitionParams& params,
  const ZELPointSet3& cloud,
  const GridSize& gridSize,
  std::vector<Partition>& slices,
  int32_t blockSize)
{
  checkPartitionParams(params);
  const int64_t maxPoints = params.sliceMaxPoints;
  const int32_t block = params.safeTrisoupPartionning ? blockSize : 0;

  std::vector<Group> groups;
  for (size_t i = 0; i < slices.size(); i++) {
    if (slices[i].pointIndexes.empty())
      continue;
    Group g;
    g.pointCount = int64_t(slices[i].pointIndexes.size());
    g.firstCell = g.lastCell = int32_t(i);
    g.cellCount = 1;
    for (int k = 0; k < 3; k++) {
      g.locationSum[k] = slices[i].location[k];
      g.centre[k] = double(slices[i].location[k]);
    }
    groups.push_back(g);
  }
  std::vector<int32_t> order(groups.size());
  for (size_t i = 0; i < order.size(); i++)
    order[i] = int32_t(i);
  selectionSortByCount(order, groups);

  // Oversized slices are cut into pieces, which take no part in merging.
  std::vector<CM_Nodes> pieces;
  std::vector<int32_t> kept;
  for (int32_t id : order) {
    if (groups[id].pointCount <= maxPoints) {
      kept.push_back(id);
      continue;
    }
    const Partition& s = slices[groups[id].firstCell];
    CM_Nodes big;
    big.pointCount = int32_t(groups[id].pointCount);
    big.borderPointCount = int32_t(s.borderPointIndexes.size());
    std::copy(groups[id].centre, groups[id].centre + 3, big.centre);
    big.nodes.resize(1);
    big.nodes[0].pointCount = big.pointCount;
    big.nodes[0].partitionIndex = groups[id].firstCell;
    big.nodes[0].location = s.location;
    big.nodes[0].pointIndexes = s.pointIndexes;
    big.nodes[0].borderPointIndexes = s.borderPointIndexes;
    std::vector<CM_Nodes> cutUp;
    splitSlice(big, cutUp, cloud, params.sliceMaxPoints, block);
    for (auto& p : cutUp)
      pieces.push_back(std::move(p));
    groups[id].absorbed = true;
  }

  // Merge scan.  The list of groups is kept as the part already passed
  // (prefix) and the part still ahead (suffix).  The suffix stays sorted
  // by point count: a group that grows is moved forward past every group
  // of smaller count and stops before the first of equal or larger count,
  // which the sequence key below reproduces (a grown group takes a key
  // smaller than every other of its count).  A group that absorbs one
  // behind the scan position ends up just behind it, in the prefix.
  //
  // A cell's owner is found from the group it started in through the
  // chain of absorptions (union-find, the absorbing group as root).
  std::unordered_map<Vec3<int32_t>, int32_t, PositionHash> startedIn;
  startedIn.reserve(kept.size());
  for (int32_t id : kept)
    startedIn[slices[groups[id].firstCell].location] = id;
  std::vector<int32_t> absorbedBy(groups.size());
  for (size_t i = 0; i < groups.size(); i++)
    absorbedBy[i] = int32_t(i);
  auto ownerOf = [&](int32_t id) {
    int32_t root = id;
    while (absorbedBy[root] != root)
      root = absorbedBy[root];
    while (absorbedBy[id] != root) {
      const int32_t up = absorbedBy[id];
      absorbedBy[id] = root;
      id = up;
    }
    return root;
  };
  std::vector<int32_t> nextCell(slices.size(), -1);

  using Key = std::tuple<int64_t, int64_t, int32_t>;  // count, sequence, id
  std::set<Key> suffix;
  std::vector<int64_t> seqOf(groups.size(), 0);
  for (size_t pos = 0; pos < kept.size(); pos++) {
    seqOf[kept[pos]] = int64_t(pos);
    suffix.emplace(groups[kept[pos]].pointCount, int64_t(pos), kept[pos]);
  }
  int64_t nextSeq = -1;
  std::vector<int32_t> prefix;
  prefix.reserve(kept.size());

  static const int kNeighbour[6][3] = {
    {-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
  while (!suffix.empty()) {
    const auto head = suffix.begin();
    const int32_t id = std::get<2>(*head);
    Group& g = groups[id];
    int64_t at[3];
    for (int k = 0; k < 3; k++)
      at[k] = int64_t(g.centre[k]);

    double best = double(maxPoints);
    int32_t chosen = -1;
    for (const auto& step : kNeighbour) {
      int64_t nb[3];
      bool inside = true;
      for (int k = 0; k < 3; k++) {
        nb[k] = at[k] + step[k];
        inside = inside && nb[k] >= 0 && nb[k] < gridSize[k];
      }
      if (!inside)
        continue;
      const auto it =
        startedIn.find(Vec3<int32_t>(int32_t(nb[0]), int32_t(nb[1]), int32_t(nb[2])));
      if (it == startedIn.end())
        continue;
      const int32_t k = ownerOf(it->second);
      if (k == id)
        continue;
      const double dx = g.centre[0] - double(nb[0]);
      const double dy = g.centre[1] - double(nb[1]);
      const double dz = g.centre[2] - double(nb[2]);
      const double dist = std::sqrt(dx * dx + dy * dy + dz * dz);
      // Equal distances replace the candidate: the last acceptable one in
      // the neighbour order wins.
      if (dist <= best && g.pointCount + groups[k].pointCount < maxPoints) {
        best = dist;
        chosen = k;
      }
    }

    if (chosen < 0) {
      suffix.erase(head);
      prefix.push_back(id);
      g.inPrefix = true;
      continue;
    }

    Group& other = groups[chosen];
    suffix.erase(head);
    if (other.inPrefix) {
      prefix.push_back(id);
      g.inPrefix = true;
    } else {
      suffix.erase(Key{other.pointCount, seqOf[chosen], chosen});
    }
    nextCell[g.lastCell] = other.firstCell;
    g.lastCell = other.lastCell;
    g.cellCount += other.cellCount;
    for (int k = 0; k < 3; k++)
      g.locationSum[k] += other.locationSum[k];
    g.pointCount += other.pointCount;
    if (!g.inPrefix) {
      seqOf[id] = nextSeq--;
      suffix.emplace(g.pointCount, seqOf[id], id);
    }
    other.absorbed = true;
    absorbedBy[chosen] = id;
    recentre(g);
  }

  std::vector<Partition> out;
  out.reserve(prefix.size() + pieces.size());
  for (int32_t id : prefix) {
    const Group& g = groups[id];
    if (g.absorbed)
      continue;
    Partition s;
    for (int32_t c = g.firstCell; c >= 0; c = nextCell[c])
      mergePartition(s, slices[c]);
    s.borderPointIndexes = slices[g.firstCell].borderPointIndexes;
    out.push_back(std::move(s));
  }
  for (auto& p : pieces) {
    Partition s;
    s.pointIndexes = std::move(p.nodes[0].pointIndexes);
    s.borderPointIndexes = std::move(p.nodes[0].borderPointIndexes);
    s.cutPointIndexes = std::move(p.nodes[0].cutPointIndexes);
    out.push_back(std::move(s));
  }
  for (size_t i = 0; i < out.size(); i++) {
    out[i].sliceId = int32_t(i);
    out[i].tileId = -1;
    out[i].origin = Vec3<int32_t>(0, 0, 0);
    out[i].location = Vec3<int32_t>(0, 0, 0);
  }
  slices = std::move(out);
}

}  // namespace partition_detail

void
refineSlicesByAdjacentInfo(
  const PartitionParams& params,
  const ZELPointSet3& cloud,
  const Vec3<int32_t>& gridSize,
  std::vector<Partition>& slices,
  int32_t blockSize)
{
  partition_detail::refineSlices(
    params, cloud, partition_detail::GridSize{gridSize[0], gridSize[1], gridSize[2]},
    slices, blockSize);
}

}  // namespace zel
