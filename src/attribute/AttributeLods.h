#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "attribute/AttributeCommon.h"
#include "core/PointSet3.h"
#include "core/Vec3.h"

namespace zel {

struct AttributeParameterSet;
struct AttributeBrickHeader;

// The predictor of one point: up to three earlier neighbours (or points of
// the reference frame) with weights in 1/256 that sum to 256.
struct ZELPredictor {
  struct Neighbor {
    // A squared distance while the levels are built, then the weight.
    uint64_t weight = 0;
    // Level-of-detail index of the neighbour; for a reference-frame
    // neighbour its index in the reference cloud.
    uint32_t predictorIndex = 0;
    // Point indexes stay below 2^31 (the builds refuse larger clouds), so
    // the reference flag takes the top bit: a neighbour is 16 bytes.
    uint32_t pointIndex : 31 = 0;
    uint32_t interFrameRef : 1 = 0;
  };

  // The neighbours first: the count and mode then share one word.
  Neighbor neighbors[3];
  uint32_t neighborCount = 0;
  int8_t predMode = 0;
};
static_assert(sizeof(ZELPredictor) == 56);

// What building the levels of detail and their predictors takes from the
// parameter set and the brick header, with every value already checked and
// widened so that no later shift or product can overflow.
struct LodBuildParams {
  int transformType = 1;
  int lodDecimator = 0;          // 0 distance, 1 periodic, 2 centroid
  int levelOfDetailCount = 0;    // index of the last subsampling level
  std::vector<int32_t> lodSamplingPeriod;
  int64_t dist2 = 0;             // parameter set dist2 plus the header offset
  bool scalable = false;
  bool canonicalPointOrder = false;
  int32_t maxPointsPerSortLog2Plus1 = 0;
  int numNeighbours = 3;         // 1 to 3
  int64_t maxNeighRange = 1;     // the option value (not minus one)
  int64_t intraLodSearchRange = 1100000;
  int64_t interLodSearchRange = 1100000;
  int64_t interPredSearchRange = 1100000;  // the brick's reference range
  Vec3<int32_t> lodNeighBias{1, 1, 1};
  int64_t intraLodPredictionSkipLayers = INT32_MAX;
  bool predictionWithDistribution = false;
  bool predWeightBlending = false;

  // The index of the last level that can be built.
  int lastLod() const { return scalable ? 20 : levelOfDetailCount; }
};

// Checks the fields that drive the build and maps them as both coder sides
// read them; throws std::runtime_error naming a field it cannot accept.
LodBuildParams makeLodBuildParams(const AttributeParameterSet& aps,
                                  const AttributeBrickHeader& abh);

// The cell atlas shared by subsampling and neighbour search: the node cells
// of a 128^3 block (node codes modulo 2^21) that hold points, each with a
// range of positions in a point list.  A hash table of the cells in use, so
// that its memory and its clearing follow the points, not the block.
class MortonIndexMap3d {
public:
  static constexpr int64_t cellMask = (int64_t(1) << 21) - 1;
  using Range = std::pair<int32_t, int32_t>;

  // The range of the node's cell; {-1, -1} for a cell that holds none.
  Range find(int64_t node) const
  {
    // Most cells looked up are empty: a bit per cell answers those.
    const uint32_t cell = uint32_t(node & cellMask);
    if (!((present_[cell >> 6] >> (cell & 63)) & 1))
      return {-1, -1};
    const uint32_t key = cell + 1;
    for (uint32_t s = slotOf(key);; s = (s + 1) & mask_) {
      if (slots_[s].key == key)
        return slots_[s].range;
      if (!slots_[s].key)
        return {-1, -1};
    }
  }

  // The range of the node's cell, {-1, -1} when the cell is new.
  Range& insert(int64_t node);

  // Empties every cell.
  void clear();

private:
  struct Slot {
    uint32_t key = 0;  // cell + 1; 0 marks a free slot
    Range range{-1, -1};
  };

  uint32_t slotOf(uint32_t key) const { return (key * 0x9E3779B1u) >> shift_; }
  void grow();

  std::vector<Slot> slots_;
  std::vector<uint32_t> used_;  // the slots in use
  // A bit per cell of the block (256 KB), made at once so that a look-up
  // needs no test for it.
  std::vector<uint64_t> present_ = std::vector<uint64_t>(size_t(1) << 15);
  uint32_t mask_ = 0;
  int shift_ = 32;
};

// Moves a node's Morton code by -1, 0 or +1 in each coordinate, each lane
// wrapping within its own bits.
int64_t mortonNeighbour(int64_t code, int dx, int dy, int dz);

// A neighbour's offset as the tables of cells write it, one byte holding
// offset + 1 per axis (z in bits 0 and 3, y in bits 1 and 4, x in bits 2
// and 5), unpacked.
struct NeighbourOffset {
  uint8_t x, y, z;  // offset + 1

  static constexpr NeighbourOffset fromByte(uint8_t b)
  {
    return {uint8_t(((b >> 2) & 1) + 2 * ((b >> 5) & 1)),
            uint8_t(((b >> 1) & 1) + 2 * ((b >> 4) & 1)), uint8_t((b & 1) + 2 * ((b >> 3) & 1))};
  }
};

template <size_t N>
constexpr std::array<NeighbourOffset, N>
unpackOffsets(const uint8_t (&bytes)[N])
{
  std::array<NeighbourOffset, N> o{};
  for (size_t i = 0; i < N; i++)
    o[i] = NeighbourOffset::fromByte(bytes[i]);
  return o;
}

// The lanes of a Morton code moved by -1, 0 and +1: the 27 neighbours of a
// node from nine lane moves instead of three per neighbour.
struct MortonNeighbours {
  // Lane masks of the interleaved code, full 64 bits wide: x holds bits
  // 2, 5, 8, ..., y bits 1, 4, ..., z bits 0, 3, ..., 63.
  static constexpr uint64_t kLaneX = 0x4924924924924924ull;
  static constexpr uint64_t kLaneY = 0x2492492492492492ull;
  static constexpr uint64_t kLaneZ = 0x9249249249249249ull;

  uint64_t x[3], y[3], z[3];

  // Each lane moved by -1, 0, +1, wrapping within its bits: the carry of
  // +1 runs through the other lanes' bits set to one, the borrow of -1
  // through them cleared.
  explicit MortonNeighbours(int64_t code)
  {
    const uint64_t c = uint64_t(code);
    auto lanes = [c](uint64_t mask, uint64_t (&out)[3]) {
      out[0] = ((c & mask) - 1) & mask;
      out[1] = c & mask;
      out[2] = ((c | ~mask) + 1) & mask;
    };
    lanes(kLaneX, x);
    lanes(kLaneY, y);
    lanes(kLaneZ, z);
  }

  // mortonNeighbour(code, dx, dy, dz).
  int64_t at(int dx, int dy, int dz) const
  {
    return int64_t(x[dx + 1] | y[dy + 1] | z[dz + 1]);
  }

  int64_t at(const NeighbourOffset& o) const { return int64_t(x[o.x] | y[o.y] | z[o.z]); }
};

inline uint64_t
squaredDistance(const Vec3<int32_t>& a, const Vec3<int32_t>& b)
{
  // Unsigned so that coordinates far outside any coded range wrap instead
  // of overflowing; within 2^31 the result is exact.
  uint64_t sum = 0;
  for (int k = 0; k < 3; k++) {
    const uint64_t d = uint64_t(int64_t(a[k]) - int64_t(b[k]));
    sum += d * d;
  }
  return sum;
}

class AttributeLods {
public:
  std::vector<ZELPredictor> predictors;
  std::vector<uint32_t> numPointsPerLod;
  std::vector<uint32_t> indexes;
  std::vector<uint32_t> refIndexes;
  std::vector<uint32_t> refNumPointsPerLod;
  LodBuildParams params;
  // Whether the levels were built with reference-frame neighbours.
  bool interBuilt = false;

  bool empty() const { return numPointsPerLod.empty(); }

  // Replaces the whole content by the levels of detail of the cloud.
  // interFlag is the effective inter-prediction flag of the attribute.
  void generate(const LodBuildParams& params, int32_t pointCountMinus1,
                int32_t skippedLayers, const ZELPointSet3& cloud, bool interFlag,
                const AttributeInterPredParams& interParams);

  // Whether levels built for `params` (inter or not) may serve an attribute
  // with `other` parameters whose effective inter flag is `otherInter`.
  bool isReusable(const LodBuildParams& other, bool otherInter) const;

  // Builds the levels for a brick unless those of an earlier brick serve,
  // which the engines leave only where isReusable allows; levels built with
  // reference-frame neighbours never serve a brick that predicts without.
  void prepare(const AttributeDescription& desc, const AttributeParameterSet& aps,
               const AttributeBrickHeader& abh, int32_t pointCountMinus1,
               int32_t skippedLayers, const ZELPointSet3& cloud,
               const AttributeInterPredParams& interParams);
};

// The transform walks' level counters over numPointsPerLod: each moves at
// most one step per point, when the point reaches the start of the next
// level.
struct LevelCounter {
  const std::vector<uint32_t>& bounds;
  int index = 0;
  int cap;

  bool step(size_t i)
  {
    if (size_t(index) < bounds.size() && bounds[size_t(index)] == i) {
      const int next = std::min(index + 1, cap);
      const bool moved = next != index;
      index = next;
      return moved;
    }
    return false;
  }
};

//============================================================================
// The stages of the build, exposed for the tests.

// Sorts a Morton list by the point-order rule; `sortLimit` caps the
// block-wise sort at the first entries (the reference list's rule).
void sortMortonList(std::vector<MortonCodeWithIndex>& list, const LodBuildParams& p,
                    size_t sortLimit);

std::vector<MortonCodeWithIndex> makeMortonList(const ZELPointSet3& cloud);

// makeMortonList sorted by sortMortonList, the whole-list sort by radix
// passes.
std::vector<MortonCodeWithIndex>
makeSortedMortonList(const ZELPointSet3& cloud, const LodBuildParams& p, size_t sortLimit);

void subsampleByDistance(const std::vector<MortonCodeWithIndex>& packed,
                         const std::vector<uint32_t>& input, int64_t exponent,
                         std::vector<uint32_t>& retained, std::vector<uint32_t>& level,
                         MortonIndexMap3d& atlas);

void subsampleByOctree(const ZELPointSet3& cloud,
                       const std::vector<MortonCodeWithIndex>& packed,
                       const std::vector<uint32_t>& input, int64_t nodeSizeLog2,
                       std::vector<uint32_t>& retained, std::vector<uint32_t>& level,
                       bool backward, int64_t minGroupSize);

// The state that the neighbour search shares with the level loop.
struct NeighbourSearchContext {
  const LodBuildParams* params = nullptr;
  const std::vector<MortonCodeWithIndex>* packed = nullptr;
  const std::vector<MortonCodeWithIndex>* refPacked = nullptr;
  std::vector<uint32_t>* indexes = nullptr;
  std::vector<ZELPredictor>* predictors = nullptr;
  std::vector<uint32_t>* pointToLod = nullptr;
  std::vector<uint32_t>* refIndexes = nullptr;
  MortonIndexMap3d* atlas = nullptr;
  int32_t* predictorCounter = nullptr;

  // Biased positions, kept from call to call while the level's coordinate
  // mask stays the same.
  std::vector<Vec3<int32_t>> biased;
  std::vector<Vec3<int32_t>> refBiased;
  int64_t biasedMask = -1;
  int64_t refBiasedMask = -1;
  // The least and greatest biased coordinates of each list.
  Vec3<int32_t> biasedSpan[2];
  Vec3<int32_t> refBiasedSpan[2];
  // Whether the window search may also prune by the boxes of groups of
  // eight where no distance can wrap; it finds the same neighbours either
  // way (the tests compare the two).
  bool pruneByGroups = true;
};

void computeNearestNeighbors(NeighbourSearchContext& ctx,
                             const std::vector<uint32_t>& retained, int32_t first,
                             int32_t last, int32_t lod, bool interFlag, int32_t refFirst,
                             int32_t refLast);

// The distribution test: which usable extra candidate (by octant, nearest
// first) replaces the third neighbour, or -1 to keep the three.  Octants
// are 4 [x >= x0] + 2 [y >= y0] + [z >= z0] relative to the point.
int distributionReplacement(int o0, int o1, int o2, const int* extraOctants, int usable);

// Whether an extra candidate at L1 distance extraDist is close enough to
// replace the third neighbour at thirdDist.
bool distributionExtraUsable(int64_t extraDist, int64_t thirdDist);

// Turns the squared distances of each predictor into weights.
void computePredictorWeights(std::vector<ZELPredictor>& predictors);

// Blends the weights of three-neighbour predictors by their mutual distances.
void blendPredictorWeights(std::vector<ZELPredictor>& predictors,
                           const std::vector<uint32_t>& indexes,
                           const ZELPointSet3& cloud, bool interFlag,
                           const ZELPointSet3& refCloud);

}  // namespace zel
