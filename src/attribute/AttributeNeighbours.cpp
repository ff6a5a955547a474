// Nearest-neighbour search of the level-of-detail build: bounded, and
// deterministic from the positions alone, so both coder sides find the
// same predictors.

#include <algorithm>
#include <limits>

#include "attribute/AttributeLods.h"

namespace zel {

namespace {

constexpr int64_t kEmptyDist = std::numeric_limits<int64_t>::max();

// The 27 cells around a node: itself, the faces, the edges, the corners.
// Each byte holds offset + 1 per axis: z in bits 0 and 3, y in bits 1 and
// 4, x in bits 2 and 5.
constexpr uint8_t kNeighOffset[27] = {
  7, 3, 5, 6, 35, 21, 14, 28, 42, 49, 12, 10, 17, 20,
  34, 33, 4, 2, 1, 56, 24, 40, 48, 32, 16, 8, 0};

// For each octant, the three octants that differ from it in two axes.
constexpr uint8_t kOctantPairs[8][3] = {
  {3, 5, 6}, {2, 4, 7}, {1, 4, 7}, {0, 5, 6},
  {1, 2, 7}, {0, 3, 6}, {0, 3, 5}, {1, 2, 4}};

// L1 distance summed in 32 bits (wrapping), compared as a 64-bit value.
int64_t
dist1(const Vec3<int32_t>& a, const Vec3<int32_t>& b)
{
  uint32_t sum = 0;
  for (int k = 0; k < 3; k++) {
    const int32_t d = int32_t(uint32_t(a[k]) - uint32_t(b[k]));
    sum += d < 0 ? uint32_t(0) - uint32_t(d) : uint32_t(d);
  }
  return int64_t(int32_t(sum));
}

Box3<int32_t>
emptyBox()
{
  const int32_t lo = std::numeric_limits<int32_t>::min();
  const int32_t hi = std::numeric_limits<int32_t>::max();
  return Box3<int32_t>(Vec3<int32_t>(hi, hi, hi), Vec3<int32_t>(lo, lo, lo));
}

void
growBox(Box3<int32_t>& b, const Box3<int32_t>& o)
{
  b.min = min(b.min, o.min);
  b.max = max(b.max, o.max);
}

// Bounding boxes of groups of 32, 1024 and 32768 consecutive entries.
struct BoxHierarchy {
  std::vector<Box3<int32_t>> bBoxes[3];

  template <typename PosOf>
  void build(size_t n, PosOf pos)
  {
    for (auto& v : bBoxes)
      v.clear();
    bBoxes[0].assign((n + 31) >> 5, emptyBox());
    for (size_t i = 0; i < n; i++) {
      const Vec3<int32_t> p = pos(i);
      auto& b = bBoxes[0][i >> 5];
      b.min = min(b.min, p);
      b.max = max(b.max, p);
    }
    bBoxes[1].assign((bBoxes[0].size() + 31) >> 5, emptyBox());
    bBoxes[2].assign((bBoxes[1].size() + 31) >> 5, emptyBox());
    update();
  }

  void update()
  {
    for (size_t i = 0; i < bBoxes[0].size(); i++)
      growBox(bBoxes[1][i >> 5], bBoxes[0][i]);
    for (size_t i = 0; i < bBoxes[1].size(); i++)
      growBox(bBoxes[2][i >> 5], bBoxes[1][i]);
  }
};

// The candidate slots of one point: 0 to 2 the three nearest in increasing
// distance, 3 to 5 further ones for the distribution test.
struct Slots {
  int32_t idx[6];
  int64_t dist[6];
  bool mark[6];
  int ring;

  void reset()
  {
    for (int j = 0; j < 6; j++) {
      idx[j] = -1;
      dist[j] = kEmptyDist;
      mark[j] = false;
    }
    ring = 3;
  }

  void insertNearest(int32_t q, int64_t d, bool m)
  {
    int j = 0;
    while (dist[j] <= d)
      j++;
    for (int s = 2; s > j; s--) {
      idx[s] = idx[s - 1];
      dist[s] = dist[s - 1];
      mark[s] = mark[s - 1];
    }
    idx[j] = q;
    dist[j] = d;
    mark[j] = m;
  }

  void putExtra(int32_t q, int64_t d, bool m)
  {
    idx[ring] = q;
    dist[ring] = d;
    mark[ring] = m;
    ring = ring == 5 ? 3 : ring + 1;
  }

  void plain(int32_t q, int64_t d, bool m)
  {
    if (d >= dist[2])
      return;
    insertNearest(q, d, m);
  }

  void distribution(int32_t q, int64_t d, bool m)
  {
    if (d > dist[2])
      return;
    if (d < dist[2]) {
      if (idx[2] >= 0)
        putExtra(idx[2], dist[2], mark[2]);
      insertNearest(q, d, m);
    } else if (idx[5] < 0) {
      putExtra(q, d, m);
    }
  }

  bool held(int32_t q, int count) const
  {
    for (int j = 0; j < count; j++)
      if (idx[j] == q)
        return true;
    return false;
  }
};

struct Search {
  const LodBuildParams& p;
  Slots slots;
  Vec3<int32_t> B;
  bool withDistribution;

  void eval(int32_t q, const Vec3<int32_t>& pos, bool mark = false)
  {
    const int64_t d = dist1(B, pos);
    if (withDistribution)
      slots.distribution(q, d, mark);
    else
      slots.plain(q, d, mark);
  }

  void evalChecked(int32_t q, const Vec3<int32_t>& pos)
  {
    if (slots.held(q, withDistribution ? 6 : 3))
      return;
    eval(q, pos);
  }

  bool enter(const Box3<int32_t>& b) const
  {
    return slots.idx[2] < 0 || int64_t(b.getDist1(B)) < slots.dist[2];
  }

  // Visits positions s..e (forward) or s down to e (backward), skipping
  // every box that cannot hold a point nearer than the third candidate.
  template <typename Visit>
  void scan(const BoxHierarchy& h, int64_t s, int64_t e, bool forward, Visit visit)
  {
    if (forward ? s > e : s < e)
      return;
    const int64_t lo = forward ? s : e;
    const int64_t hi = forward ? e : s;
    auto range = [&](int64_t a, int64_t b, auto body) {
      if (forward)
        for (int64_t x = a; x <= b; x++)
          body(x);
      else
        for (int64_t x = b; x >= a; x--)
          body(x);
    };
    range(lo >> 15, hi >> 15, [&](int64_t b2) {
      if (!enter(h.bBoxes[2][size_t(b2)]))
        return;
      range(std::max(32 * b2, lo >> 10), std::min(32 * b2 + 31, hi >> 10), [&](int64_t b1) {
        if (!enter(h.bBoxes[1][size_t(b1)]))
          return;
        range(std::max(32 * b1, lo >> 5), std::min(32 * b1 + 31, hi >> 5), [&](int64_t b0) {
          if (!enter(h.bBoxes[0][size_t(b0)]))
            return;
          range(std::max(32 * b0, lo), std::min(32 * b0 + 31, hi),
                [&](int64_t x) { visit(x); });
        });
      });
    });
  }
};

int
octant(const Vec3<int32_t>& n, const Vec3<int32_t>& o)
{
  return 4 * (n[0] >= o[0]) + 2 * (n[1] >= o[1]) + (n[2] >= o[2]);
}

bool
inPairs(int o, int x)
{
  return kOctantPairs[o][0] == x || kOctantPairs[o][1] == x || kOctantPairs[o][2] == x;
}

void
makeBiased(std::vector<Vec3<int32_t>>& out, const std::vector<MortonCodeWithIndex>& list,
           const Vec3<int32_t>& bias, uint32_t mask)
{
  out.resize(list.size());
  for (size_t i = 0; i < list.size(); i++)
    for (int k = 0; k < 3; k++)
      out[i][k] = int32_t((uint32_t(list[i].position[k]) & mask) * uint32_t(bias[k]));
}

}  // namespace

int
distributionReplacement(int o0, int o1, int o2, const int* extras, int usable)
{
  auto firstExtra = [&](auto accept) {
    for (int j = 0; j < usable; j++)
      if (accept(extras[j]))
        return j;
    return -1;
  };
  // Two neighbours on opposite sides already surround the point.
  if (o1 == 7 - o0 || o2 == 7 - o0 || o2 == 7 - o1)
    return -1;
  const int opposite = firstExtra([&](int o) { return o == 7 - o0 || o == 7 - o1; });
  if (opposite >= 0)
    return opposite;
  if (o0 == o1 && o1 == o2)
    return firstExtra([&](int o) { return inPairs(o0, o); });
  if (o0 == o1)
    return inPairs(o0, o2) ? -1 : firstExtra([&](int o) { return inPairs(o0, o); });
  if (o2 == o0 || o2 == o1)
    return inPairs(o0, o1) ? -1 : firstExtra([&](int o) { return o != o0 && o != o1; });
  return -1;
}

bool
distributionExtraUsable(int64_t extraDist, int64_t thirdDist)
{
  return 32 * extraDist < 54 * thirdDist;
}

void
computeNearestNeighbors(NeighbourSearchContext& ctx, const std::vector<uint32_t>& retained,
                        int32_t first, int32_t last, int32_t lod, bool interFlag,
                        int32_t refFirst, int32_t refLast)
{
  const LodBuildParams& p = *ctx.params;
  const auto& packed = *ctx.packed;
  const auto& refPacked = *ctx.refPacked;
  auto& indexes = *ctx.indexes;
  auto& predictors = *ctx.predictors;
  auto& pointToLod = *ctx.pointToLod;
  auto& refIndexes = *ctx.refIndexes;
  auto& atlas = *ctx.atlas;
  int32_t& P = *ctx.predictorCounter;

  const int64_t a = p.scalable ? int64_t(lod) + 1 : p.dist2 + lod + 1;
  const int64_t nodeShift = std::clamp<int64_t>(3 * a, 0, 63);
  const int64_t blockShift = std::clamp<int64_t>(3 * a + 21, 0, 63);

  // Coordinates lose their low `lod` bits on scalable levels.
  const int64_t maskLod = p.scalable && lod != 0 ? lod : 0;
  const uint32_t mask = maskLod >= 32 ? 0u : 0xFFFFFFFFu << maskLod;
  if (ctx.biasedMask != maskLod || ctx.biased.size() != packed.size()) {
    makeBiased(ctx.biased, packed, p.lodNeighBias, mask);
    ctx.biasedMask = maskLod;
  }
  if (interFlag && (ctx.refBiasedMask != maskLod || ctx.refBiased.size() != refPacked.size())) {
    makeBiased(ctx.refBiased, refPacked, p.lodNeighBias, mask);
    ctx.refBiasedMask = maskLod;
  }
  const auto& biased = ctx.biased;
  const auto& refBiased = ctx.refBiased;

  int64_t rInter = p.interLodSearchRange;
  int64_t rIntra = p.intraLodSearchRange;
  int64_t rRef = 0;
  if (interFlag)
    rInter = rIntra = rRef = p.interPredSearchRange;

  const bool intraEnabled = int64_t(lod) >= p.intraLodPredictionSkipLayers;
  const int64_t n = int64_t(retained.size());

  BoxHierarchy retainedBoxes, levelBoxes, refBoxes;
  retainedBoxes.build(size_t(n), [&](size_t k) { return biased[retained[k]]; });
  if (intraEnabled && last > first)
    levelBoxes.build(size_t(last - first),
                     [&](size_t k) { return biased[indexes[size_t(first) + k]]; });
  if (interFlag && refLast > refFirst)
    refBoxes.build(size_t(refLast - refFirst),
                   [&](size_t k) { return refBiased[refIndexes[size_t(refFirst) + k]]; });

  int64_t cursor = 0;
  bool haveBlock = false;
  int64_t currentBlock = 0;
  int64_t nextToEnter = 0;
  bool havePrevNode = false;
  int64_t prevNode = 0;
  std::vector<int32_t> cellCandidates;
  int64_t refCursor = refFirst;

  Search search{p, Slots(), Vec3<int32_t>(), p.predictionWithDistribution};
  Slots& slots = search.slots;

  auto code = [&](int64_t k) { return packed[retained[size_t(k)]].mortonCode; };

  for (int32_t i = first; i < last; i++) {
    slots.reset();
    const uint32_t pk = indexes[size_t(i)];
    const int64_t K = packed[pk].mortonCode;
    search.B = biased[pk];
    const uint32_t pointIndex = uint32_t(packed[pk].index);
    indexes[size_t(i)] = pointIndex;
    --P;
    pointToLod[pointIndex] = uint32_t(P);
    ZELPredictor& pred = predictors[size_t(P)];

    // Candidates among the retained (coarser) points.
    if (n > 0) {
      while (cursor < n - 1 && code(cursor) <= K)
        cursor++;

      const int64_t block = K >> blockShift;
      if (!haveBlock || block != currentBlock) {
        atlas.clear();
        while (nextToEnter < n && (code(nextToEnter) >> blockShift) == block) {
          auto& cell = atlas.cell(code(nextToEnter) >> nodeShift);
          if (cell.first == -1)
            cell.first = int32_t(nextToEnter);
          cell.second = int32_t(nextToEnter + 1);
          atlas.updatedCells.push_back(
            int32_t((code(nextToEnter) >> nodeShift) & MortonIndexMap3d::cellMask));
          nextToEnter++;
        }
        currentBlock = block;
        haveBlock = true;
        // The cell lists point into the atlas just rebuilt.
        havePrevNode = false;
      }

      const int64_t node = K >> nodeShift;
      if (!havePrevNode || node != prevNode) {
        cellCandidates.clear();
        for (uint8_t b : kNeighOffset) {
          const int dx = int((b >> 2) & 1) + 2 * int((b >> 5) & 1) - 1;
          const int dy = int((b >> 1) & 1) + 2 * int((b >> 4) & 1) - 1;
          const int dz = int(b & 1) + 2 * int((b >> 3) & 1) - 1;
          const int64_t nn = mortonNeighbour(node, dx, dy, dz);
          if ((nn >> 21) != currentBlock)
            continue;
          const auto& range = atlas.cell(nn);
          for (int32_t k = range.first; k >= 0 && k < range.second; k++)
            cellCandidates.push_back(k);
        }
        prevNode = node;
        havePrevNode = true;
      }

      for (int32_t k : cellCandidates)
        search.eval(k, biased[retained[size_t(k)]]);

      if (slots.idx[2] < 0) {
        const int64_t m = slots.idx[0] >= 0 ? slots.idx[0] : cursor;
        const int64_t lo = std::max<int64_t>(0, m - rInter);
        const int64_t hi = std::min<int64_t>(n - 1, m + rInter);
        const int64_t order[5] = {m, m + 1, m - 1, m + 2, m - 2};
        for (int64_t k : order)
          if (k >= lo && k <= hi)
            search.evalChecked(int32_t(k), biased[retained[size_t(k)]]);
        auto visit = [&](int64_t k) {
          search.evalChecked(int32_t(k), biased[retained[size_t(k)]]);
        };
        search.scan(retainedBoxes, std::min(m + 3, n - 1), hi, true, visit);
        search.scan(retainedBoxes, std::max<int64_t>(0, m - 3), lo, false, visit);
      }

      const int converted = p.predictionWithDistribution ? 6 : 3;
      for (int j = 0; j < converted; j++)
        if (slots.idx[j] >= 0)
          slots.idx[j] = int32_t(retained[size_t(slots.idx[j])]);
    }

    // Candidates among the points of the same level coded before this one.
    if (intraEnabled) {
      const int64_t direct = std::min<int64_t>(int64_t(i) + 3, int64_t(last) - 1);
      for (int64_t k = int64_t(i) + 1; k <= direct; k++)
        search.eval(int32_t(indexes[size_t(k)]), biased[indexes[size_t(k)]]);
      const int64_t end = std::min<int64_t>(int64_t(last) - 1, int64_t(i) + 1 + rIntra);
      search.scan(levelBoxes, direct + 1 - first, end - first, true, [&](int64_t k) {
        const uint32_t q = indexes[size_t(k + first)];
        search.eval(int32_t(q), biased[q]);
      });
    }

    // Candidates in the reference frame.
    if (interFlag && refFirst < refLast) {
      auto rcode = [&](int64_t k) { return refPacked[refIndexes[size_t(k)]].mortonCode; };
      while (refCursor < int64_t(refLast) - 1 && rcode(refCursor) < K)
        refCursor++;
      auto clampRef = [&](int64_t k) {
        return std::clamp<int64_t>(k, refFirst, int64_t(refLast) - 1);
      };
      const int64_t mf = clampRef(refCursor);
      const int64_t ef = clampRef(mf + rRef);
      const int64_t mb = clampRef(refCursor - 1);
      const int64_t eb = clampRef(mb - rRef);
      auto visit = [&](int64_t k) {
        const uint32_t q = refIndexes[size_t(k + refFirst)];
        search.eval(int32_t(q), refBiased[q], true);
      };
      search.scan(refBoxes, mf - refFirst, ef - refFirst, true, visit);
      search.scan(refBoxes, mb - refFirst, eb - refFirst, false, visit);
    }

    // Choose and write the neighbours.
    int count = 0;
    while (count < 3 && slots.idx[count] >= 0)
      count++;
    count = std::min(count, p.numNeighbours);

    auto positionOf = [&](int j) {
      return slots.mark[j] ? refBiased[size_t(slots.idx[j])] : biased[size_t(slots.idx[j])];
    };

    if (p.predictionWithDistribution && count == 3 && slots.idx[3] >= 0) {
      const int64_t u2 = slots.dist[2];
      int extras = 0;
      for (int j = 3; j < 6; j++) {
        if (slots.idx[j] >= 0) {
          slots.dist[j] = dist1(search.B, positionOf(j));
          extras++;
        }
      }
      auto cmpSwap = [&](int x, int y) {
        if (slots.dist[y] < slots.dist[x]) {
          std::swap(slots.idx[x], slots.idx[y]);
          std::swap(slots.dist[x], slots.dist[y]);
          std::swap(slots.mark[x], slots.mark[y]);
        }
      };
      cmpSwap(3, 4);
      if (extras == 3) {
        cmpSwap(3, 5);
        cmpSwap(4, 5);
      }
      int usable = 0;
      while (usable < extras && distributionExtraUsable(slots.dist[3 + usable], u2))
        usable++;

      const int o0 = octant(positionOf(0), search.B);
      const int o1 = octant(positionOf(1), search.B);
      const int o2 = octant(positionOf(2), search.B);
      int oe[3];
      for (int j = 0; j < usable; j++)
        oe[j] = octant(positionOf(3 + j), search.B);

      const int replace = distributionReplacement(o0, o1, o2, oe, usable);
      if (replace >= 0) {
        slots.idx[2] = slots.idx[3 + replace];
        slots.mark[2] = slots.mark[3 + replace];
      }
    }

    pred.neighborCount = uint32_t(count);
    for (int j = 0; j < count; j++) {
      auto& nb = pred.neighbors[j];
      nb.interFrameRef = slots.mark[j];
      nb.predictorIndex = uint32_t(slots.mark[j] ? refPacked[size_t(slots.idx[j])].index
                                                 : packed[size_t(slots.idx[j])].index);
      nb.weight = squaredDistance(search.B, positionOf(j));
    }

    if (p.scalable && count > 1) {
      // T = 3 * max_neigh_range * 4^lod, saturated.
      const uint64_t r3 = uint64_t(3) * uint64_t(std::max<int64_t>(p.maxNeighRange, 0));
      const uint64_t T = r3 == 0 ? 0
        : (2 * lod >= 63 || r3 > (uint64_t(INT64_MAX) >> (2 * lod)))
        ? uint64_t(INT64_MAX)
        : r3 << (2 * lod);
      const bool unbiased = p.lodNeighBias == Vec3<int32_t>(1, 1, 1);
      const uint32_t lmask = lod == 0 ? 0xFFFFFFFFu : lod >= 32 ? 0u : 0xFFFFFFFFu << lod;
      auto maskPos = [&](Vec3<int32_t> v) {
        for (int k = 0; k < 3; k++)
          v[k] = int32_t(uint32_t(v[k]) & lmask);
        return v;
      };
      const Vec3<int32_t> self = maskPos(packed[pk].position);
      for (int j = 1; j < count; j++) {
        uint64_t D;
        if (unbiased) {
          D = pred.neighbors[j].weight;
        } else {
          // The slice's list is read at the candidate's position, as the
          // search always has; a reference candidate beyond the slice's
          // list is measured at its own position.
          const size_t q = size_t(slots.idx[j]);
          const Vec3<int32_t> other =
            q < packed.size() ? packed[q].position : refPacked[q].position;
          D = squaredDistance(self, maskPos(other));
        }
        if (D > T) {
          count = j;
          break;
        }
      }
      pred.neighborCount = uint32_t(count);
      for (int j = 1; j < count; j++) {
        const auto rec = pred.neighbors[j];
        int s = j;
        while (s > 0 && pred.neighbors[s - 1].weight > rec.weight) {
          pred.neighbors[s] = pred.neighbors[s - 1];
          s--;
        }
        pred.neighbors[s] = rec;
      }
    }
  }

  if (interFlag)
    for (int32_t k = refFirst; k < refLast; k++)
      refIndexes[size_t(k)] = uint32_t(refPacked[refIndexes[size_t(k)]].index);
}

}  // namespace zel
