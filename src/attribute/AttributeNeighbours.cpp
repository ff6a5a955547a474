// Nearest-neighbour search of the level-of-detail build: bounded, and
// deterministic from the positions alone, so both coder sides find the
// same predictors.

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
constexpr auto kNeighbours = unpackOffsets(kNeighOffset);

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

// The magnitude of a wrapping 32-bit difference.
inline uint32_t
absDiff(int32_t a, int32_t b)
{
  const int32_t d = int32_t(uint32_t(a) - uint32_t(b));
  return d < 0 ? uint32_t(0) - uint32_t(d) : uint32_t(d);
}

// How far v lies beyond [lo, hi], 0 inside (the per-axis term of
// Box3::getDist1).
inline uint32_t
beyond(int32_t v, int32_t lo, int32_t hi)
{
  const int32_t d = std::max(int32_t(uint32_t(v) - uint32_t(hi)), int32_t(uint32_t(lo) - uint32_t(v)));
  return d > 0 ? uint32_t(d) : 0;
}

// beyond() where no difference wraps and lo <= hi: at most one side is
// positive, so the larger is the sum of both taken from 0 (fewer steps
// than a maximum of signed lanes).
inline uint32_t
beyondNarrow(int32_t v, int32_t lo, int32_t hi)
{
  const int32_t a = int32_t(uint32_t(v) - uint32_t(hi));
  const int32_t b = int32_t(uint32_t(lo) - uint32_t(v));
  return uint32_t(a & ~(a >> 31)) + uint32_t(b & ~(b >> 31));
}

// The positions of one list in its scan order, one array per axis, with
// the bounding boxes of groups of 32, 1024 and 32768 consecutive entries:
// level 0 holds the entries, level l > 0 the boxes of 32^l entries.  Every
// level is padded to whole blocks of 32, so that distances are taken for
// whole groups of eight; the search masks off what lies outside its range.
// Where no distance can wrap (`narrow`), each level also has the boxes of
// its groups of eight, which only prune: a group is passed over when even
// its nearest corner would be turned away, so it never changes what the
// search finds.  Distances are those of dist1 and Box3::getDist1, in loops
// that the compiler vectorises.
class ScanList {
public:
  static constexpr int kLevels = 4;
  // The levels that have the boxes of their groups: above, a group holds
  // too many points for its box to prune.
  static constexpr int kGroupLevels = 2;

  template <typename PosOf>
  void build(size_t n, PosOf pos, bool narrow)
  {
    narrow_ = narrow;
    for (auto& a : pos_)
      a.assign(padded(n), 0);
    for (size_t i = 0; i < n; i++) {
      const Vec3<int32_t> p = pos(i);
      for (int k = 0; k < 3; k++)
        pos_[k][i] = p[k];
    }
    size_t count[kLevels] = {n};
    for (int l = 1; l < kLevels; l++) {
      reduce(boxes_[l], l - 1, 5, count[l - 1]);
      count[l] = (count[l - 1] + 31) >> 5;
    }
    if (narrow)
      for (int l = 0; l < kGroupLevels; l++)
        reduce(groups_[l], l, 3, count[l]);
  }

  bool narrow() const { return narrow_; }

  // out[0..7] = the distances from B to items 8g .. 8g + 7 of level l.
  template <int l>
  void groupDistances(const Vec3<int32_t>& B, int64_t g, int32_t* out) const
  {
    const size_t a = size_t(8 * g);
    if constexpr (l == 0) {
      const int32_t* x = pos_[0].data() + a;
      const int32_t* y = pos_[1].data() + a;
      const int32_t* z = pos_[2].data() + a;
      // Kept a loop, which the compiler vectorises; unrolled it would not.
#pragma GCC unroll 1
      for (int j = 0; j < 8; j++)
        out[j] = int32_t(absDiff(B[0], x[j]) + absDiff(B[1], y[j]) + absDiff(B[2], z[j]));
    } else {
      boxDistances(boxes_[l], B, a, out);
    }
  }

  // out[0..3] = the distances from B to the boxes of the four groups of
  // eight in block b of level l (narrow lists only).
  template <int l>
  void groupBoxDistances(const Vec3<int32_t>& B, int64_t b, int32_t* out) const
  {
    const Boxes& bx = groups_[l];
#pragma GCC unroll 1
    for (int j = 0; j < 4; j++) {
      const size_t i = size_t(4 * b + j);
      out[j] = int32_t(beyondNarrow(B[0], bx.lo[0][i], bx.hi[0][i])
                       + beyondNarrow(B[1], bx.lo[1][i], bx.hi[1][i])
                       + beyondNarrow(B[2], bx.lo[2][i], bx.hi[2][i]));
    }
  }

private:
  struct Boxes {
    std::vector<int32_t> lo[3], hi[3];
  };

  static size_t padded(size_t n) { return (n + 31) & ~size_t(31); }

  void boxDistances(const Boxes& bx, const Vec3<int32_t>& B, size_t a, int32_t* out) const
  {
    // The distances of padding boxes (empty, lo above hi) are masked off.
    if (narrow_) {
#pragma GCC unroll 1
      for (int j = 0; j < 8; j++) {
        const size_t i = a + size_t(j);
        out[j] = int32_t(beyondNarrow(B[0], bx.lo[0][i], bx.hi[0][i])
                         + beyondNarrow(B[1], bx.lo[1][i], bx.hi[1][i])
                         + beyondNarrow(B[2], bx.lo[2][i], bx.hi[2][i]));
      }
      return;
    }
#pragma GCC unroll 1
    for (int j = 0; j < 8; j++) {
      const size_t i = a + size_t(j);
      out[j] = int32_t(
        beyond(B[0], bx.lo[0][i], bx.hi[0][i]) + beyond(B[1], bx.lo[1][i], bx.hi[1][i])
        + beyond(B[2], bx.lo[2][i], bx.hi[2][i]));
    }
  }

  // The boxes of 2^r consecutive items of level `from`, of which `count`
  // are real, padded to whole blocks (a padding box is empty: it lies
  // beyond every point, and no padding item enters a box).
  void reduce(Boxes& b, int from, int r, size_t count)
  {
    const size_t parts = (count + (size_t(1) << r) - 1) >> r;
    for (int k = 0; k < 3; k++) {
      b.lo[k].assign(padded(parts), std::numeric_limits<int32_t>::max());
      b.hi[k].assign(padded(parts), std::numeric_limits<int32_t>::min());
      const auto& srcLo = from ? boxes_[from].lo[k] : pos_[k];
      const auto& srcHi = from ? boxes_[from].hi[k] : pos_[k];
      for (size_t q = 0; q < parts; q++) {
        const size_t end = std::min(count, (q + 1) << r);
        int32_t l = b.lo[k][q], h = b.hi[k][q];
        for (size_t i = q << r; i < end; i++) {
          l = std::min(l, srcLo[i]);
          h = std::max(h, srcHi[i]);
        }
        b.lo[k][q] = l;
        b.hi[k][q] = h;
      }
    }
  }

  std::vector<int32_t> pos_[3];
  Boxes boxes_[kLevels];
  Boxes groups_[kGroupLevels];
  bool narrow_ = false;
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

  // d is below the third distance: the candidate takes the place after
  // the held ones at most as far, the ones behind it move down.
  void insertNearest(int32_t q, int64_t d, bool m)
  {
    auto move = [&](int to, int from) {
      idx[to] = idx[from];
      dist[to] = dist[from];
      mark[to] = mark[from];
    };
    int j = 2;
    if (dist[1] > d) {
      move(2, 1);
      j = 1;
      if (dist[0] > d) {
        move(1, 0);
        j = 0;
      }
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

  // Whether a candidate at distance d would change nothing.
  bool rejects(int64_t d) const
  {
    return withDistribution ? d > slots.dist[2] : d >= slots.dist[2];
  }

  void eval(int32_t q, int64_t d, bool mark = false)
  {
    if (withDistribution)
      slots.distribution(q, d, mark);
    else
      slots.plain(q, d, mark);
  }

  void eval(int32_t q, const Vec3<int32_t>& pos, bool mark = false) { eval(q, dist1(B, pos), mark); }

  // A candidate that may already be held.
  void evalChecked(int32_t q, int64_t d)
  {
    if (rejects(d) || slots.held(q, withDistribution ? 6 : 3))
      return;
    eval(q, d);
  }

  bool enter(int64_t boxDist) const { return slots.idx[2] < 0 || boxDist < slots.dist[2]; }

  // The bits of the distances of the groups of eight set in `groups` that
  // pass the current bound: d <= bound when inclusive, else d < bound (the
  // third distance is the empty mark, above every 32-bit value, while
  // fewer than three are held).
  uint32_t passing(const int32_t (&d)[32], uint32_t groups, bool inclusive) const
  {
    const int64_t bound = slots.dist[2] - (inclusive ? 0 : 1);
    if (bound < std::numeric_limits<int32_t>::min())
      return 0;
    const int32_t t = int32_t(std::min<int64_t>(bound, std::numeric_limits<int32_t>::max()));
    uint32_t mask = 0;
#if defined(__SSE2__)
    // Eight comparisons packed down to bytes, whose top bits give the mask.
    const __m128i tv = _mm_set1_epi32(t);
    for (int g = 0; g < 4; g++) {
      if (!((groups >> g) & 1))
        continue;
      const __m128i a = _mm_cmpgt_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 8 * g)), tv);
      const __m128i b =
        _mm_cmpgt_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 8 * g + 4)), tv);
      const __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(a, b), _mm_setzero_si128());
      mask |= (~uint32_t(_mm_movemask_epi8(bytes)) & 0xFFu) << (8 * g);
    }
#else
    // A byte per distance in a loop the compiler vectorises, then eight
    // bytes of 0 or 1 gathered into eight bits by one product.
    for (int g = 0; g < 4; g++) {
      if (!((groups >> g) & 1))
        continue;
      uint8_t pass[8];
      for (int j = 0; j < 8; j++)
        pass[j] = uint8_t(d[8 * g + j] <= t);
      uint64_t v;
      std::memcpy(&v, pass, 8);
      mask |= uint32_t((v * 0x0102040810204080ull) >> 56) << (8 * g);
    }
#endif
    return mask;
  }

  // The bits of positions a .. b of a block (0 <= a <= b < 32).
  static uint32_t span(int64_t a, int64_t b)
  {
    const uint32_t upTo = b >= 31 ? ~uint32_t(0) : (uint32_t(1) << (b + 1)) - 1;
    return upTo & ~((uint32_t(1) << a) - 1);
  }

  // The groups of eight that bits m touch: the lowest bit of each byte
  // gathers its byte, one product gathers the four.
  static uint32_t groupsOf(uint32_t m)
  {
    uint32_t y = m | (m >> 4);
    y |= y >> 2;
    y |= y >> 1;
    return uint32_t(((uint64_t(y & 0x01010101u) * 0x204081u) >> 21) & 0xF);
  }

  // The bits of the groups of eight set in g.
  static uint32_t bitsOf(uint32_t g)
  {
    return ((g | (g << 7) | (g << 14) | (g << 21)) & 0x01010101u) * 0xFFu;
  }

  // Visits positions s..e (forward) or s down to e (backward) of the list,
  // each with its distance, skipping every box that cannot hold a point
  // nearer than the third candidate.
  template <typename Visit>
  void scan(const ScanList& h, int64_t s, int64_t e, bool forward, Visit visit)
  {
    if (forward ? s > e : s < e)
      return;
    const Range r{forward ? s : e, forward ? e : s, forward};
    constexpr int top = ScanList::kLevels - 1;
    const int64_t a = r.lo >> (5 * top), b = r.hi >> (5 * top);
    for (int64_t k = 0; k <= (b >> 5) - (a >> 5); k++) {
      const int64_t block = forward ? (a >> 5) + k : (b >> 5) - k;
      const uint32_t m = span(std::max(a - 32 * block, int64_t(0)), std::min(b - 32 * block, int64_t(31)));
      items<top>(h, block, m, groupsOf(m), r, visit);
    }
  }

  struct Range {
    int64_t lo, hi;
    bool forward;
  };

  // Items `inRange` of block `block` of level l in scan order, each with its
  // distance, taken only for the groups of eight in `groups`.  The third
  // distance only falls while a block is visited, so an item that the
  // bound of the block's start turns away is never taken later: only the
  // others are looked at, each against the bound of its own time.  Boxes
  // are entered below the bound; entries pass up to it where the
  // distribution test keeps ties.
  template <int l, typename Visit>
  void items(const ScanList& h, int64_t block, uint32_t inRange, uint32_t groups,
             const Range& r, Visit& visit)
  {
    int32_t d[32];
    for (int g = 0; g < 4; g++)
      if ((groups >> g) & 1)
        h.groupDistances<l>(B, 4 * block + g, d + 8 * g);
    uint32_t m = bitsOf(groups) & inRange & passing(d, groups, l == 0 && withDistribution);
    while (m) {
      const int j = r.forward ? std::countr_zero(m) : 31 - std::countl_zero(m);
      m ^= uint32_t(1) << j;
      const int64_t x = 32 * block + j;
      if constexpr (l == 0) {
        if (!rejects(d[j]))
          visit(x, int64_t(d[j]));
      } else {
        if (!enter(d[j]))
          continue;
        // The children of box x are block x of the level below.
        const int s1 = 5 * (l - 1);
        const uint32_t c = span(std::max(r.lo >> s1, 32 * x) - 32 * x,
                                std::min(r.hi >> s1, 32 * x + 31) - 32 * x);
        uint32_t g = groupsOf(c);
        if (l - 1 <= ScanList::kGroupLevels - 1 && h.narrow()) {
          // A group whose box the bound turns away: no box in it would be
          // entered, no entry taken.
          int32_t gd[4];
          h.groupBoxDistances<std::min(l - 1, ScanList::kGroupLevels - 1)>(B, x, gd);
          for (int k = 0; k < 4; k++)
            if ((g >> k) & 1 && (l - 1 == 0 ? rejects(gd[k]) : !enter(gd[k])))
              g ^= uint32_t(1) << k;
        }
        if (g)
          items<l - 1>(h, x, c, g, r, visit);
      }
    }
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
makeBiased(std::vector<Vec3<int32_t>>& out, Vec3<int32_t> (&span)[2],
           const std::vector<MortonCodeWithIndex>& list, const Vec3<int32_t>& bias, uint32_t mask)
{
  out.resize(list.size());
  span[0] = Vec3<int32_t>(std::numeric_limits<int32_t>::max());
  span[1] = Vec3<int32_t>(std::numeric_limits<int32_t>::min());
  for (size_t i = 0; i < list.size(); i++)
    for (int k = 0; k < 3; k++)
      out[i][k] = int32_t((uint32_t(list[i].position[k]) & mask) * uint32_t(bias[k]));
  for (int k = 0; k < 3; k++) {
    int32_t lo = span[0][k], hi = span[1][k];
    for (const auto& v : out) {
      lo = std::min(lo, v[k]);
      hi = std::max(hi, v[k]);
    }
    span[0][k] = lo;
    span[1][k] = hi;
  }
}

// Whether every coordinate of the two sets spans less than 2^29: the sum of
// three differences then stays below 2^31, and no distance wraps.
bool
narrowSpan(const Vec3<int32_t> (&a)[2], const Vec3<int32_t> (&b)[2])
{
  for (int k = 0; k < 3; k++) {
    const int64_t lo = std::min(a[0][k], b[0][k]);
    const int64_t hi = std::max(a[1][k], b[1][k]);
    if (hi - lo >= (int64_t(1) << 29))
      return false;
  }
  return true;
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
    makeBiased(ctx.biased, ctx.biasedSpan, packed, p.lodNeighBias, mask);
    ctx.biasedMask = maskLod;
  }
  if (interFlag && (ctx.refBiasedMask != maskLod || ctx.refBiased.size() != refPacked.size())) {
    makeBiased(ctx.refBiased, ctx.refBiasedSpan, refPacked, p.lodNeighBias, mask);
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

  const bool narrow = ctx.pruneByGroups && narrowSpan(ctx.biasedSpan, ctx.biasedSpan);
  ScanList retainedBoxes, levelBoxes, refBoxes;
  retainedBoxes.build(size_t(n), [&](size_t k) { return biased[retained[k]]; }, narrow);
  if (intraEnabled && last > first)
    levelBoxes.build(size_t(last - first),
                     [&](size_t k) { return biased[indexes[size_t(first) + k]]; }, narrow);
  if (interFlag && refLast > refFirst)
    refBoxes.build(size_t(refLast - refFirst),
                   [&](size_t k) { return refBiased[refIndexes[size_t(refFirst) + k]]; },
                   ctx.pruneByGroups && narrowSpan(ctx.biasedSpan, ctx.refBiasedSpan));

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
          auto& cell = atlas.insert(code(nextToEnter) >> nodeShift);
          if (cell.first == -1)
            cell.first = int32_t(nextToEnter);
          cell.second = int32_t(nextToEnter + 1);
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
        const MortonNeighbours around(node);
        // Unrolled, the offsets become constants.
#pragma GCC unroll 27
        for (const NeighbourOffset& o : kNeighbours) {
          const int64_t nn = around.at(o);
          if ((nn >> 21) != currentBlock)
            continue;
          const auto range = atlas.find(nn);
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
            search.evalChecked(int32_t(k), dist1(search.B, biased[retained[size_t(k)]]));
        auto visit = [&](int64_t k, int64_t d) { search.evalChecked(int32_t(k), d); };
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
      search.scan(levelBoxes, direct + 1 - first, end - first, true, [&](int64_t k, int64_t d) {
        search.eval(int32_t(indexes[size_t(k + first)]), d);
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
      auto visit = [&](int64_t k, int64_t d) {
        search.eval(int32_t(refIndexes[size_t(k + refFirst)]), d, true);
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
