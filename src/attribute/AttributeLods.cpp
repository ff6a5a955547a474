/*
 * Splits a point cloud into levels of detail and gives each point a predictor of up to three
 * neighbours with weights in 1/256. AttributeLods::prepare keeps levels built earlier or calls
 * generate with the parameters that makeLodBuildParams has checked. The build orders the points,
 * then repeatedly splits the remaining list into the points of the current level and those
 * retained for the next one, searching neighbours after each split while the retained list still
 * exists. Levels are collected from the densest to the sparsest and reversed at the end. A
 * neighbour's weight holds a squared distance until computePredictorWeights turns it into a share,
 * so blendPredictorWeights must run after that.
 */
#include "attribute/AttributeLods.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>

#include "core/tables.h"
#include "syntax/hls.h"

namespace zel {

namespace {

constexpr uint64_t kLaneX = MortonNeighbours::kLaneX;
constexpr uint64_t kLaneY = MortonNeighbours::kLaneY;
constexpr uint64_t kLaneZ = MortonNeighbours::kLaneZ;

// Moves one coordinate without unpacking the code. For +1 the other lanes are filled with ones, so
// the carry passes over them: with the z mask, code 1 (z = 1) becomes binary 111, plus 1 gives
// 1000, which is z = 2. For -1 they are zero and the borrow passes the same way.
uint64_t
moveLane(uint64_t code, uint64_t mask, int d)
{
  if (d == 0)
    return code;
  uint64_t lane;
  if (d > 0)
    lane = ((code | ~mask) + 1) & mask;
  else
    lane = ((code & mask) - 1) & mask;
  return lane | (code & ~mask);
}

// The 20 cells of the distance subsampling: the 3x3x3 neighbourhood less
// the seven cells (other than the node) whose offsets are all 0 or +1.
// Each byte holds offset + 1 per axis: z in bits 0 and 3, y in bits 1 and
// 4, x in bits 2 and 5.
constexpr uint8_t kSubsampleNeighOffset[20] = {
  7, 3, 5, 6, 12, 10, 17, 20, 34, 33, 4, 2, 1, 24, 40, 48, 32, 16, 8, 0};

// Byte 7 unpacks to offset 0 on all axes, so the node itself is probed first. The seven omitted
// cells have larger Morton codes than the node (unless a lane wraps), so in a sorted list no point
// of theirs has been visited yet.
constexpr auto kSubsampleNeighbours = unpackOffsets(kSubsampleNeighOffset);

// Large exponents would otherwise shift a 64-bit value by 64 or more, and negative ones by a
// negative count, both of which are undefined.
int64_t
shiftCount(int64_t s)
{
  return std::clamp<int64_t>(s, 0, 63);
}

constexpr int64_t kFullRange = 1100000;

// A negative range in the parameters means the full range; zero is kept as zero.
int64_t
searchRange(int64_t r)
{
  return r < 0 ? kFullRange : r;
}

}  // namespace

int64_t
mortonNeighbour(int64_t code, int dx, int dy, int dz)
{
  // The lanes share no bits and each move leaves the other two as they were, so the order of the
  // three moves does not matter.
  uint64_t c = uint64_t(code);
  c = moveLane(c, kLaneX, dx);
  c = moveLane(c, kLaneY, dy);
  c = moveLane(c, kLaneZ, dz);
  return int64_t(c);
}

//============================================================================

MortonIndexMap3d::Range&
MortonIndexMap3d::insert(int64_t node)
{
  // At most half full, so that a probe stays short.
  if (2 * (used_.size() + 1) > slots_.size())
    grow();
  // Only the low 21 bits identify a cell, so nodes of two different blocks can map to the same
  // one. Callers must keep a single block in the map at a time.
  const uint32_t cell = uint32_t(node & cellMask);
  const uint32_t key = cell + 1;
  // Linear probing ends at the key or at a free slot; one is always free because the table is at
  // most half full. The slot is looked up after grow(), which moves the slots.
  uint32_t s = slotOf(key);
  while (slots_[s].key && slots_[s].key != key)
    s = (s + 1) & mask_;
  // A new key has to enter used_ and present_ as well: clear() visits only used_, and find()
  // answers from the bit alone when it is unset. That bit also keeps find() away from the slots
  // before the first insertion, when there are none.
  if (!slots_[s].key) {
    slots_[s].key = key;
    used_.push_back(s);
    present_[cell >> 6] |= uint64_t(1) << (cell & 63);
  }
  // The reference lasts only until the next insert that grows the table.
  return slots_[s].range;
}

// Visits only the occupied slots and keeps the table's size, so frequent clearing stays cheap. The
// cell number comes from the key, so the bit must be cleared before the slot is reset.
void
MortonIndexMap3d::clear()
{
  for (uint32_t s : used_) {
    const uint32_t cell = slots_[s].key - 1;
    present_[cell >> 6] &= ~(uint64_t(1) << (cell & 63));
    slots_[s] = Slot();
  }
  used_.clear();
}

// Starts at 64 slots and doubles, so the 33rd cell brings 128. The size stays a power of two,
// which mask_ and the hash shift rely on: with 64 slots the shift is 26 and the top 6 bits of the
// product pick the slot.
void
MortonIndexMap3d::grow()
{
  const size_t n = slots_.empty() ? 64 : 2 * slots_.size();
  std::vector<Slot> old(n);
  old.swap(slots_);
  mask_ = uint32_t(n - 1);
  shift_ = 32 - std::countr_zero(n);
  std::vector<uint32_t> oldUsed;
  oldUsed.swap(used_);
  used_.reserve(oldUsed.capacity());
  for (uint32_t o : oldUsed) {
    uint32_t s = slotOf(old[o].key);
    // The keys are distinct, so reinsertion only needs a free slot and no comparison.
    while (slots_[s].key)
      s = (s + 1) & mask_;
    slots_[s] = old[o];
    used_.push_back(s);
  }
}

std::vector<MortonCodeWithIndex>
makeMortonList(const ZELPointSet3& cloud)
{
  const size_t n = cloud.getPointCount();
  std::vector<MortonCodeWithIndex> list(n);
  for (size_t i = 0; i < n; i++) {
    list[i].position = cloud[i];
    list[i].mortonCode = mortonAddr(cloud[i]);
    list[i].index = int32_t(i);
  }
  return list;
}

void
sortMortonList(std::vector<MortonCodeWithIndex>& list, const LodBuildParams& p,
               size_t sortLimit)
{
  // Value 0 sorts the whole list unless the canonical order is kept, 1 or less otherwise leaves
  // the order alone, and s of 2 or more sorts blocks of 2^(s-1) entries. With s = 4 and 20
  // entries, the ranges 0 to 7, 8 to 15 and 16 to 19 are each sorted on their own.
  const int32_t s = p.maxPointsPerSortLog2Plus1;
  if (!p.canonicalPointOrder && s == 0) {
    std::sort(list.begin(), list.end());
    return;
  }
  if (s <= 1)
    return;
  // Entries from the limit onwards keep their input order.
  const size_t limit = std::min(sortLimit, list.size());
  // A block larger than any list sorts it whole.
  const size_t block = s - 1 >= 40 ? size_t(1) << 40 : size_t(1) << (s - 1);
  for (size_t start = 0; start < limit; start += block) {
    const size_t end = std::min(limit, start + std::min(block, limit - start));
    std::sort(list.begin() + start, list.begin() + end);
  }
}

std::vector<MortonCodeWithIndex>
makeSortedMortonList(const ZELPointSet3& cloud, const LodBuildParams& p, size_t sortLimit)
{
  const size_t n = cloud.getPointCount();
  const bool whole = !p.canonicalPointOrder && p.maxPointsPerSortLog2Plus1 == 0;
  auto plain = [&] {
    auto list = makeMortonList(cloud);
    sortMortonList(list, p, sortLimit);
    return list;
  };
  // The radix path does only the whole-list sort. Its indexes must fit int32_t, and fewer than two
  // points need no sorting.
  if (!whole || n < 2 || n > size_t(INT32_MAX))
    return plain();

  // Codes in signed order, less the least of them, above the index: one
  // key per point, sorted by its code bits in LSD radix passes of 11 bits,
  // which keep equal codes in the order they came, the order of index.
  constexpr uint64_t kSign = uint64_t(1) << 63;
  std::vector<uint64_t> keys(n);
  uint64_t lo = ~uint64_t(0), hi = 0;
  for (size_t i = 0; i < n; i++) {
    // Flipping the sign bit makes unsigned comparison agree with the signed order of the codes.
    keys[i] = uint64_t(mortonAddr(cloud[i])) ^ kSign;
    lo = std::min(lo, keys[i]);
    hi = std::max(hi, keys[i]);
  }
  const int indexBits = std::bit_width(uint64_t(n - 1));
  const int bits = std::bit_width(hi - lo) + indexBits;
  // Code range and index must share one 64-bit key; 1000 points need 10 index bits, which leaves
  // 54 for the codes.
  if (bits > 64)
    return plain();
  for (size_t i = 0; i < n; i++)
    keys[i] = ((keys[i] - lo) << indexBits) | i;
  std::vector<uint64_t> tmp(n);
  // Starts above the index bits, as the keys are already in index order. With 10 index bits and 30
  // code bits, the passes run at shifts 10, 21 and 32. If all codes are equal there is no pass at
  // all.
  for (int shift = indexBits; shift < bits; shift += 11) {
    // Counts are stored one place up, so after the running sum start[d] is the first output
    // position for digit d.
    uint32_t start[2049] = {};
    for (uint64_t k : keys)
      start[((k >> shift) & 0x7FF) + 1]++;
    for (int b = 0; b < 2048; b++)
      start[b + 1] += start[b];
    for (uint64_t k : keys)
      tmp[start[(k >> shift) & 0x7FF]++] = k;
    keys.swap(tmp);
  }
  std::vector<MortonCodeWithIndex> list(n);
  const uint64_t indexMask = (uint64_t(1) << indexBits) - 1;
  for (size_t i = 0; i < n; i++) {
    const size_t j = size_t(keys[i] & indexMask);
    // Undoes the packing: drops the index, adds the least code back and restores the sign bit.
    list[i].mortonCode = int64_t(((keys[i] >> indexBits) + lo) ^ kSign);
    list[i].position = cloud[j];
    list[i].index = int32_t(j);
  }
  return list;
}

//============================================================================
// Subsampling

void
subsampleByDistance(const std::vector<MortonCodeWithIndex>& packed,
                    const std::vector<uint32_t>& input, int64_t e,
                    std::vector<uint32_t>& retained, std::vector<uint32_t>& level,
                    MortonIndexMap3d& atlas)
{
  // A lone point goes straight into the level. That leaves retained empty, which ends the caller's
  // level loop.
  if (input.size() == 1) {
    level.push_back(input[0]);
    return;
  }

  // T = 3 * 4^e, saturated where it would no longer fit.
  const uint64_t T = 2 * e <= 61 ? uint64_t(3) << (2 * e) : uint64_t(INT64_MAX);
  // Cells have side 2^(e+1), longer than the distance limit of sqrt(3) * 2^e, so a point within
  // the limit lies in an adjacent cell or the same one. For e = 2, T is 48 (a distance of about
  // 6.9) and the cells have side 8. A block is 2^21 cells, as many as the atlas can tell apart.
  const int64_t nodeShift = shiftCount(3 * e + 3);
  const int64_t blockShift = shiftCount(3 * e + 24);

  bool haveBlock = false;
  int64_t currentBlock = 0;
  bool haveLastNode = false;
  int64_t lastNode = 0;

  for (uint32_t p : input) {
    const auto& entry = packed[p];
    const int64_t node = entry.mortonCode >> nodeShift;
    const int64_t block = entry.mortonCode >> blockShift;
    // Cells of the previous block would be mistaken for cells of this one. The first point also
    // clears whatever an earlier user left in the atlas.
    if (!haveBlock || block != currentBlock) {
      atlas.clear();
      currentBlock = block;
      haveBlock = true;
    }

    bool toLevel = false;
    if (retained.empty()) {
      toLevel = false;
    } else if (haveLastNode && node == lastNode) {
      // A point in the same cell as the last retained one joins the level without a distance test,
      // even when it is farther away than T allows.
      toLevel = true;
    } else {
      const MortonNeighbours around(node);
      // Unrolled, the offsets become constants.
#pragma GCC unroll 20
      for (const NeighbourOffset& o : kSubsampleNeighbours) {
        const int64_t nn = around.at(o);
        // The atlas knows only the current block, so cells across its border are not searched, and
        // two close points on either side may both be retained.
        if ((nn >> 21) != currentBlock)
          continue;
        const auto range = atlas.find(nn);
        if (range.first < 0)
          continue;
        for (int32_t k = range.first; k < range.second; k++) {
          if (squaredDistance(packed[retained[size_t(k)]].position, entry.position) <= T) {
            toLevel = true;
            break;
          }
        }
        if (toLevel)
          break;
      }
    }

    if (toLevel) {
      level.push_back(p);
      continue;
    }

    retained.push_back(p);
    // The range holds positions in retained, not point numbers, with an exclusive end. When a node
    // comes back later in an unsorted list, its range widens over the entries between, which the
    // distance test then sorts out.
    auto& cell = atlas.insert(node);
    if (cell.first == -1)
      cell.first = int32_t(retained.size() - 1);
    cell.second = int32_t(retained.size());
    lastNode = node;
    haveLastNode = true;
  }
}

void
subsampleByOctree(const ZELPointSet3& cloud, const std::vector<MortonCodeWithIndex>& packed,
                  const std::vector<uint32_t>& input, int64_t s,
                  std::vector<uint32_t>& retained, std::vector<uint32_t>& level,
                  bool backward, int64_t minGroupSize)
{
  if (input.size() == 1) {
    level.push_back(input[0]);
    return;
  }

  // Nodes have side 2^(s+1), while the mask clears the low s coordinate bits, so positions inside
  // a node are compared on a grid of 2^s. The limits at 0 and 32 avoid undefined 32-bit shifts.
  const int64_t shift = shiftCount(3 * s + 3);
  const uint32_t mask = s <= 0 ? 0xFFFFFFFFu : s >= 32 ? 0u : 0xFFFFFFFFu << s;

  std::vector<uint32_t> group;
  // Retains the point nearest to the group's mean and sends the others to the level in their
  // order. Comparing g * position with the sum avoids a division. With s = 2 and x values 0, 5 and
  // 7, the masked values are 0, 4 and 4, the sum is 8 and the costs are 8, 4 and 4.
  auto closeGroup = [&]() {
    const uint32_t g = uint32_t(group.size());
    uint32_t sum[3] = {0, 0, 0};
    for (uint32_t p : group) {
      const auto& pos = cloud[size_t(packed[p].index)];
      for (int k = 0; k < 3; k++)
        sum[k] += uint32_t(pos[k]) & mask;
    }
    // Costs wrap in 32 bits; they are compared as signed values.
    auto cost = [&](uint32_t p) {
      const auto& pos = cloud[size_t(packed[p].index)];
      uint32_t c = 0;
      for (int k = 0; k < 3; k++) {
        const int32_t d = int32_t(g * (uint32_t(pos[k]) & mask) - sum[k]);
        c += d < 0 ? uint32_t(0) - uint32_t(d) : uint32_t(d);
      }
      return int32_t(c);
    };

    // Only a strictly smaller cost replaces the choice, so a tie goes to the first point visited:
    // the earliest in the group going forward, the latest going backward.
    size_t chosen = backward ? g - 1 : 0;
    int32_t best = cost(group[chosen]);
    if (backward) {
      for (size_t k = g - 1; k-- > 0;) {
        const int32_t c = cost(group[k]);
        if (c < best) {
          best = c;
          chosen = k;
        }
      }
    } else {
      for (size_t k = 1; k < g; k++) {
        const int32_t c = cost(group[k]);
        if (c < best) {
          best = c;
          chosen = k;
        }
      }
    }
    for (size_t k = 0; k < g; k++) {
      if (k == chosen)
        retained.push_back(group[k]);
      else
        level.push_back(group[k]);
    }
    group.clear();
  };

  // A group ends at a node border once it has minGroupSize points; a smaller one runs on into the
  // next node. With a minimum of 4 and nodes of 3, 2 and 5 points, the groups have 5 and 5. The
  // last group is closed after the loop and may stay below the minimum.
  for (size_t i = 0; i < input.size(); i++) {
    group.push_back(input[i]);
    if (i + 1 == input.size())
      break;
    const int64_t a = packed[input[i]].mortonCode >> shift;
    const int64_t b = packed[input[i + 1]].mortonCode >> shift;
    if (a == b || int64_t(group.size()) < minGroupSize)
      continue;
    closeGroup();
  }
  if (!group.empty())
    closeGroup();
}

//============================================================================
// Weights

void
computePredictorWeights(std::vector<ZELPredictor>& predictors)
{
  for (auto& pred : predictors) {
    uint32_t n = pred.neighborCount;
    auto& nb = pred.neighbors;
    // Scales all distances by one shift that brings the first down to about 8 bits, which keeps
    // their ratios and makes the products below smaller. A first distance of 1000 gives s = 2 and
    // becomes 250, while 4000 becomes 1000.
    const uint64_t u0 = nb[0].weight;
    if (u0 > 255) {
      int s = 1;
      while ((u0 >> s) > 255)
        s++;
      const uint64_t r = uint64_t(1) << (s - 1);
      for (uint32_t j = 0; j < n; j++)
        nb[j].weight = (nb[j].weight + r) >> s;
    }

    // Drops neighbours from the end whose share would be below 1/256. Against a first distance of
    // 2, a last distance of 512 is dropped. The first neighbour always stays.
    if (n >= 2) {
      for (uint32_t j = n - 1; j >= 1; j--) {
        if (nb[j].weight >= 256 * nb[0].weight)
          n = j;
        else
          break;
      }
      pred.neighborCount = n;
    }

    auto bitLength = [](uint64_t v) {
      int b = 0;
      while (v) {
        b++;
        v >>= 1;
      }
      return b;
    };
    // 0 when the sum is 0 or its rounding passes 2^64: large biases wrap
    // the distances, so a parameter set can make either happen.
    auto recip = [&](uint64_t S, int& t) -> uint64_t {
      // Reduces S to q of about eight bits, so that a table look-up can replace a division; the
      // shifts by t + 8 below take t into account. S = 1000 has 10 bits, so t = 2 and q = 250.
      // Rounding can lift q to 256, which reads entry 255.
      t = std::max(0, bitLength(S) - 8);
      const uint64_t q = (S + ((uint64_t(1) << t) >> 1)) >> t;
      return q ? uint64_t(kDivApproxDivisor[q - 1]) + 1 : 0;
    };
    // Distances that give no weight sum to divide by: the first
    // neighbour predicts alone, the others stay with no weight.
    auto firstAlone = [&] {
      nb[0].weight = 256;
      for (uint32_t j = 1; j < n; j++)
        nb[j].weight = 0;
    };

    if (n <= 1) {
      nb[0].weight = 256;
    } else if (n == 2) {
      // Shares are inversely proportional to distance, so the second weight is built from the
      // first distance. Distances 1 and 3 call for about 192 and 64.
      const uint64_t a = nb[0].weight, b = nb[1].weight;
      int t;
      const uint64_t v = recip(a + b, t);
      if (!v) {
        firstAlone();
        continue;
      }
      const uint32_t w1 = uint32_t((a * v) >> (t + 8));
      nb[1].weight = w1;
      // The first neighbour takes the remainder, so the sum is exactly 256 whatever the
      // approximate division loses.
      nb[0].weight = uint32_t(256 - w1);
    } else {
      // The same inverse shares over the common denominator ab + ac + bc. Distances 1, 2 and 2
      // give S = 8, with 2/8 for each of the last two and so about 128, 64 and 64.
      const uint64_t a = nb[0].weight, b = nb[1].weight, c = nb[2].weight;
      int t;
      const uint64_t v = recip(a * b + (a + b) * c, t);
      if (!v) {
        firstAlone();
        continue;
      }
      const uint32_t w1 = uint32_t((a * c * v) >> (t + 8));
      const uint32_t w2 = uint32_t((a * b * v) >> (t + 8));
      nb[1].weight = w1;
      nb[2].weight = w2;
      nb[0].weight = uint32_t(256 - w1 - w2);
    }
  }
}

void
blendPredictorWeights(std::vector<ZELPredictor>& predictors,
                      const std::vector<uint32_t>& indexes, const ZELPointSet3& cloud,
                      bool interFlag, const ZELPointSet3& refCloud)
{
  for (auto& pred : predictors) {
    if (pred.neighborCount != 3)
      continue;
    Vec3<int32_t> pos[3];
    for (int j = 0; j < 3; j++) {
      const auto& nb = pred.neighbors[j];
      // With inter prediction a neighbour may lie in either cloud, so pointIndex is used with its
      // flag. Otherwise predictorIndex is a position in level order, which indexes maps to the
      // cloud.
      if (interFlag)
        pos[j] = nb.interFrameRef ? refCloud[nb.pointIndex] : cloud[nb.pointIndex];
      else
        pos[j] = cloud[indexes[nb.predictorIndex]];
    }
    const uint64_t d01 = squaredDistance(pos[0], pos[1]);
    const uint64_t d02 = squaredDistance(pos[0], pos[2]);
    const uint64_t d12 = squaredDistance(pos[1], pos[2]);
    const uint32_t w0 = uint32_t(pred.neighbors[0].weight);
    const uint32_t w1 = uint32_t(pred.neighbors[1].weight);
    const uint32_t w2 = uint32_t(pred.neighbors[2].weight);
    // Each neighbour keeps 10/16 of its weight and passes 5/16 to the farther of the other two and
    // 1/16 to the nearer. Weights 128, 64, 64 with d01 = 1, d02 = 4 and d12 = 5 become 88, 68 and
    // 100.
    const uint32_t b0 = (10 * w0 + (d12 < d01 ? 5 : 1) * w1 + (d12 < d02 ? 5 : 1) * w2) >> 4;
    const uint32_t b1 = (10 * w1 + (d02 < d01 ? 5 : 1) * w0 + (d12 < d02 ? 1 : 5) * w2) >> 4;
    pred.neighbors[0].weight = b0;
    pred.neighbors[1].weight = b1;
    // Taking the remainder keeps the sum at 256 and gives the third neighbour its part of the
    // exchange.
    pred.neighbors[2].weight = uint32_t(256 - b0 - b1);
  }
}

//============================================================================
// The build

namespace {

void
buildPredictorsFast(const LodBuildParams& p, const ZELPointSet3& cloud, int32_t startLod,
                    int32_t pointCountMinus1, std::vector<ZELPredictor>& predictors,
                    std::vector<uint32_t>& numPointsPerLod, std::vector<uint32_t>& indexes,
                    bool interFlag, const AttributeInterPredParams& inter,
                    std::vector<uint32_t>& refNumPointsPerLod,
                    std::vector<uint32_t>& refIndexes)
{
  const size_t N = cloud.getPointCount();
  if (N > size_t(INT32_MAX))
    throw std::runtime_error("attribute slice point count exceeds 2^31 - 1");

  auto packed = makeSortedMortonList(cloud, p, N);

  std::vector<MortonCodeWithIndex> refPacked;
  refIndexes.clear();
  refNumPointsPerLod.clear();
  const ZELPointSet3& refCloud = inter.referencePointCloud;
  if (interFlag) {
    if (refCloud.getPointCount() > size_t(INT32_MAX))
      throw std::runtime_error("reference point count exceeds 2^31 - 1");
    // A block-wise sort covers at most as many reference points as the current cloud has.
    refPacked = makeSortedMortonList(refCloud, p, std::min(N, refCloud.getPointCount()));
    refIndexes.resize(refPacked.size());
    for (size_t i = 0; i < refIndexes.size(); i++)
      refIndexes[i] = uint32_t(i);
    refNumPointsPerLod.push_back(uint32_t(refPacked.size()));
  }
  const int32_t M = int32_t(refPacked.size());

  // Input, retained and the subsampled levels hold positions in packed, not cloud indexes.
  std::vector<uint32_t> input(N);
  for (size_t i = 0; i < N; i++)
    input[i] = uint32_t(i);
  std::vector<uint32_t> retained;
  std::vector<uint32_t> pointToLod(N);
  predictors.assign(N, ZELPredictor());
  // Collects the number of points still to be placed before each level. It gets an entry even for
  // an empty cloud, which is how empty() tells built levels from none.
  numPointsPerLod.assign(1, uint32_t(N));
  indexes.clear();
  indexes.reserve(N);
  int32_t P = int32_t(N);
  MortonIndexMap3d atlas;
  const int lastLod = p.lastLod();

  // The context points at locals of this function, so it must not outlive the call.
  NeighbourSearchContext ctx;
  ctx.params = &p;
  ctx.packed = &packed;
  ctx.refPacked = &refPacked;
  ctx.indexes = &indexes;
  ctx.predictors = &predictors;
  ctx.pointToLod = &pointToLod;
  ctx.refIndexes = &refIndexes;
  ctx.atlas = &atlas;
  ctx.predictorCounter = &P;

  bool repredict = p.scalable;
  std::vector<uint32_t> copyList;
  // The points that a decoder which skipped octree levels has not decoded.
  const int64_t missing = int64_t(pointCountMinus1) - int64_t(N) + 1;

  if (N > 0 && startLod <= lastLod) {
    for (int32_t l = startLod, k = 0;; l++, k++) {
      const size_t old = indexes.size();
      // The last level takes all the points left. Nothing is retained, so the loop ends below.
      if (l == lastLod) {
        indexes.insert(indexes.end(), input.begin(), input.end());
      } else if (p.scalable) {
        subsampleByOctree(cloud, packed, input, l, retained, indexes, l & 1, 0);
      } else {
        const int64_t e = p.dist2 + l;
        if (p.lodDecimator == 1 || p.lodDecimator == 2) {
          if (size_t(l) >= p.lodSamplingPeriod.size() || p.lodSamplingPeriod[size_t(l)] < 1)
            throw std::runtime_error("lodSamplingPeriod: no valid period for a level");
        }
        if (p.lodDecimator == 1) {
          const size_t period = size_t(p.lodSamplingPeriod[size_t(l)]);
          // Retains the points at 0, period, 2 * period and so on; 10 points with period 4 retain
          // 3 and put 7 in the level.
          for (size_t i = 0; i < input.size(); i++) {
            if (i % period == 0)
              retained.push_back(input[i]);
            else
              indexes.push_back(input[i]);
          }
        } else if (p.lodDecimator == 2) {
          subsampleByOctree(cloud, packed, input, e, retained, indexes, true,
                            p.lodSamplingPeriod[size_t(l)]);
        } else {
          subsampleByDistance(packed, input, e, retained, indexes, atlas);
        }
      }

      if (repredict) {
        const size_t nw = indexes.size();
        // Keeps the order that subsampling produced, so the search over earlier levels can be
        // repeated from it.
        copyList.resize(nw);
        std::copy(indexes.begin() + old, indexes.end(), copyList.begin() + old);
        if (nw != old) {
          // When this level is larger than all the levels before it and the missing points
          // together, the earlier levels are searched again, now with the points retained here.
          // The first non-empty level that is not larger ends this for good.
          if (int64_t(nw - old) > missing + int64_t(old)) {
            std::copy(copyList.begin(), copyList.begin() + old, indexes.begin());
            P = int32_t(N);
            for (int32_t j = 0; j < k; j++) {
              // Level j starts after the points placed before it. With counts 100, 98 and 90,
              // level 0 covers positions 0 to 1 and level 1 covers 2 to 9.
              const int32_t from = int32_t(N) - int32_t(numPointsPerLod[size_t(j)]);
              const int32_t to = int32_t(N) - int32_t(numPointsPerLod[size_t(j) + 1]);
              computeNearestNeighbors(ctx, retained, from, to, startLod + j, false, 0, 0);
            }
          } else {
            repredict = false;
          }
        }
      }

      computeNearestNeighbors(ctx, retained, int32_t(old), int32_t(indexes.size()), l,
                              interFlag, 0, interFlag ? M : 0);

      if (retained.empty())
        break;
      numPointsPerLod.push_back(uint32_t(retained.size()));
      if (interFlag)
        refNumPointsPerLod.push_back(uint32_t(retained.size()));
      // The retained points become the next input, and retained must be empty again before the
      // next split.
      input.swap(retained);
      retained.clear();
    }
  }

  // Puts the sparsest level first, so points come after the coarser ones. The counts are reversed
  // below to match: 100, 40, 10 becomes 10, 40, 100, the number of points up to the end of each
  // level.
  std::reverse(indexes.begin(), indexes.end());
  std::reverse(refIndexes.begin(), refIndexes.end());
  for (auto& pred : predictors) {
    if (pred.neighborCount < 2) {
      pred.neighbors[0].weight = 1;
      if (pred.neighborCount == 0)
        continue;
    } else if (pred.neighbors[0].weight == 0) {
      // A neighbour at distance 0 predicts alone.
      pred.neighborCount = 1;
      pred.neighbors[0].weight = 1;
    }
    for (uint32_t j = 0; j < pred.neighborCount; j++) {
      auto& nb = pred.neighbors[j];
      // Until here predictorIndex holds a point index. It must be saved before it is replaced by
      // the level-of-detail position; for a reference neighbour it stays an index into the
      // reference.
      nb.pointIndex = nb.predictorIndex;
      // The signed offset biases the choice of weights between the two frames and is added modulo
      // 2^64, so a negative one subtracts.
      if (nb.interFrameRef)
        nb.weight = uint64_t(nb.weight + uint64_t(int64_t(inter.refDistanceOffset)));
      else
        nb.predictorIndex = pointToLod[nb.pointIndex];
    }
  }
  std::reverse(refNumPointsPerLod.begin(), refNumPointsPerLod.end());
  std::reverse(numPointsPerLod.begin(), numPointsPerLod.end());
}

}  // namespace

void
AttributeLods::generate(const LodBuildParams& p, int32_t pointCountMinus1,
                        int32_t skippedLayers, const ZELPointSet3& cloud, bool interFlag,
                        const AttributeInterPredParams& inter)
{
  if (skippedLayers < 0)
    throw std::runtime_error("skipped octree levels must not be negative");
  params = p;
  interBuilt = interFlag;
  // Skipping more levels than there are would leave no order at all: the
  // remaining points then form the last level.
  const int32_t startLod = std::min<int32_t>(skippedLayers, p.lastLod());
  buildPredictorsFast(p, cloud, startLod, pointCountMinus1, predictors, numPointsPerLod,
                      indexes, interFlag, inter, refNumPointsPerLod, refIndexes);
  // Blending relies on weights that already sum to 256, so this step has to come first.
  computePredictorWeights(predictors);
  if (p.transformType == 1 && p.predWeightBlending)
    blendPredictorWeights(predictors, indexes, cloud, interFlag, inter.referencePointCloud);
}

void
AttributeLods::prepare(const AttributeDescription& desc, const AttributeParameterSet& aps,
                       const AttributeBrickHeader& abh, int32_t pointCountMinus1,
                       int32_t skippedLayers, const ZELPointSet3& cloud,
                       const AttributeInterPredParams& interParams)
{
  const bool inter = effectiveInterFlag(desc, interParams);
  // Emptying the object makes the next test rebuild the levels without reference neighbours.
  if (!empty() && interBuilt && !inter)
    *this = AttributeLods();
  if (empty())
    generate(makeLodBuildParams(aps, abh), pointCountMinus1, skippedLayers, cloud, inter,
             interParams);
}

bool
AttributeLods::isReusable(const LodBuildParams& o, bool otherInter) const
{
  // Nothing has been built yet, so there is nothing that could conflict.
  if (numPointsPerLod.empty())
    return true;
  auto predictive = [](int t) { return t == 1 || t == 2; };
  if (!predictive(params.transformType) || !predictive(o.transformType))
    return true;
  const LodBuildParams& a = params;
  if (a.numNeighbours != o.numNeighbours || a.interLodSearchRange != o.interLodSearchRange
      || a.intraLodSearchRange != o.intraLodSearchRange
      || a.levelOfDetailCount != o.levelOfDetailCount || a.lodNeighBias != o.lodNeighBias)
    return false;
  // Scalable levels are refused even when both parameter sets are equal.
  if (a.scalable || o.scalable)
    return false;
  if (a.lodDecimator != o.lodDecimator || a.dist2 != o.dist2
      || a.lodSamplingPeriod != o.lodSamplingPeriod)
    return false;
  if (a.intraLodPredictionSkipLayers != o.intraLodPredictionSkipLayers
      || a.canonicalPointOrder != o.canonicalPointOrder
      || a.maxPointsPerSortLog2Plus1 != o.maxPointsPerSortLog2Plus1
      || a.predWeightBlending != o.predWeightBlending)
    return false;
  // Levels that carry reference-frame neighbours cannot serve an attribute
  // coded without the reference frame: its coders would take the reference
  // indexes for indexes into the slice.
  if (interBuilt && !otherInter)
    return false;
  return true;
}

LodBuildParams
makeLodBuildParams(const AttributeParameterSet& aps, const AttributeBrickHeader& abh)
{
  LodBuildParams p;
  p.transformType = int(aps.transformType);
  p.lodDecimator = int(aps.lodDecimator);
  p.scalable = aps.aps_scalable_enable_flag;
  if (aps.levelOfDetailCount < 0 || aps.levelOfDetailCount > 255)
    throw std::runtime_error("levelOfDetailCount: must be 0 to 255");
  // Scalable builds take their last level from lastLod(), not from this count.
  p.levelOfDetailCount = p.scalable ? 0 : aps.levelOfDetailCount;

  // Periods are checked and copied only where subsampling reads them. Elsewhere the list stays
  // empty and cannot make isReusable see a difference.
  if (!p.scalable && p.levelOfDetailCount > 0
      && (p.lodDecimator == int(LodDecimationMethod::Periodic)
          || p.lodDecimator == int(LodDecimationMethod::Centroid))) {
    if (aps.lodSamplingPeriod.size() < size_t(p.levelOfDetailCount))
      throw std::runtime_error("lodSamplingPeriod: fewer periods than levels");
    for (int v : aps.lodSamplingPeriod)
      if (v < 2)
        throw std::runtime_error("lodSamplingPeriod: a period is below 2");
    p.lodSamplingPeriod = aps.lodSamplingPeriod;
  }

  // Widened before the addition, so that the sum is formed in 64 bits. A negative result matters
  // only without scalable levels, whose subsampling does not use it.
  p.dist2 = int64_t(aps.dist2) + dist2Offset(aps, abh);
  if (!p.scalable && p.dist2 < 0)
    throw std::runtime_error("dist2: the slice's dist2 is negative");

  p.canonicalPointOrder = aps.canonical_point_order_flag;
  p.maxPointsPerSortLog2Plus1 = aps.max_points_per_sort_log2_plus1;

  // Widened before adding 1, so that the largest field value is rejected rather than overflowing.
  const int64_t nn = int64_t(aps.numberOfNearestNeighborsInPredictionMinus1) + 1;
  if (nn < 1 || nn > 3)
    throw std::runtime_error("numberOfNearestNeighborsInPrediction: must be 1 to 3");
  p.numNeighbours = int(nn);
  p.maxNeighRange = int64_t(aps.max_neigh_rangeMinus1) + 1;
  p.intraLodSearchRange = searchRange(aps.intraLodSearchRange);
  p.interLodSearchRange = searchRange(aps.interLodSearchRange);
  p.interPredSearchRange = searchRange(abh.attrInterPredSearchRange);
  p.lodNeighBias = aps.lod_neigh_bias;
  // A negative count means every level skips intra prediction, as the
  // encoder maps it.
  p.intraLodPredictionSkipLayers =
    aps.intraLodPredictionSkipLayers < 0 ? INT32_MAX : aps.intraLodPredictionSkipLayers;
  p.predictionWithDistribution = aps.predictionWithDistributionEnabled;
  p.predWeightBlending = aps.predWeightBlending;
  return p;
}

}  // namespace zel
