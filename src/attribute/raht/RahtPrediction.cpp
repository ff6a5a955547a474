/*
 * Locates the nodes around a 2x2x2 block and turns their values into a prediction for each
 * occupied child. findNeighbours records indices by binary search in the sorted parent level;
 * intraDcPred reads those indices and averages the values they point to with the configured
 * weights. From the parent's first component it also derives a window of plausible values, which
 * it hands back through its last two arguments; interDcPred takes such a window as input to judge
 * the reference means.
 */
#include "attribute/raht/RahtPrediction.h"

#include <algorithm>
#include <stdexcept>

#include "attribute/raht/FixedPoint.h"
#include "attribute/raht/RahtTables.h"
#include "syntax/hls.h"

namespace zel {

namespace {

// The lanes of the three position components in an interleaved code.
constexpr uint64_t kLane0 = 0x9249249249249249ull;  // third component
constexpr uint64_t kLane1 = 0x2492492492492492ull;  // second
constexpr uint64_t kLane2 = 0x4924924924924924ull;  // first

// Adds the lane values of `add` to those of `code`, lane by lane: setting
// the other lanes' bits lets the carry run through them.
inline uint64_t
laneAdd(uint64_t code, uint64_t add)
{
  return (((code | ~kLane0) + (add & kLane0)) & kLane0)
    | (((code | ~kLane1) + (add & kLane1)) & kLane1)
    | (((code | ~kLane2) + (add & kLane2)) & kLane2);
}

// Prediction terms and their sums stay within 2^100: no valid stream comes
// near, and a damaged one cannot overflow the 128-bit sums.
constexpr __int128 kTermBound = __int128(1) << 100;

inline __int128
clampTerm(__int128 v)
{
  return v > kTermBound ? kTermBound : v < -kTermBound ? -kTermBound : v;
}

}  // namespace

void
findNeighbours(const UrahtNode* first, const UrahtNode* last, const UrahtNode* current,
               const UrahtNode* childFirst, int32_t shift, uint8_t occupancy,
               RahtNeighbours& nb, bool subnodePrediction)
{
  nb.parent[0] = int32_t(current - first);
  const int64_t p = current->pos >> shift;
  // p less one in every component; a component at 0 wraps to all ones,
  // which no node has.
  const uint64_t base = laneAdd(uint64_t(p), kLane0 | kLane1 | kLane2);

  auto key = [shift](const UrahtNode& node) { return node.pos >> shift; };
  for (int i = 1; i < 19; i++) {
    nb.parent[i] = -1;
    if (!(occupancy & kRahtPredMasks[i]))
      continue;
    // The table offset is one too large in each component, which cancels the one taken off in
    // base. Offset 35 is the groups 100 and 011, so its components are 2, 1, 1 and the neighbour
    // lies at +1, 0, 0.
    const int64_t n = int64_t(laneAdd(base, kRahtNeighOffset[i]));
    // The codes of one level are distinct and sorted: the neighbour lies at
    // most |n - p| nodes away.
    const __int128 d = __int128(n) - p;
    const UrahtNode* lo;
    const UrahtNode* hi;
    // A neighbour with a larger code can only follow current, one with a smaller code only precede
    // it. The bounds are compared as distances first, so no pointer is formed outside the list.
    if (d >= 0) {
      lo = current;
      hi = d + 1 < last - current ? current + int64_t(d) + 1 : last;
    } else {
      hi = current;
      lo = -d < current - first ? current + int64_t(d) : first;
    }
    const UrahtNode* it = std::lower_bound(
      lo, hi, n, [&](const UrahtNode& node, int64_t v) { return key(node) < v; });
    // The search yields the first code not below n, which may belong to another node or be the end
    // of the range, so the match is confirmed before it is stored.
    if (it != hi && it != last && key(*it) == n)
      nb.parent[i] = int32_t(it - first);
  }

  if (!subnodePrediction)
    return;
  for (auto& dir : nb.child)
    std::fill(std::begin(dir), std::end(dir), -1);
  for (int j = 0; j < 12; j++) {
    const int32_t ni = nb.parent[7 + j];
    if (ni < 0)
      continue;
    const UrahtNode& neighbour = first[ni];
    const int s = kRahtOccuShift[j];
    // Lines the neighbour's children up with the block's own: bit k now tells whether the child
    // facing child k exists. For j = 0 the shift is 6, so the neighbour's children 6 and 7 land on
    // bits 0 and 1.
    const int shifted = j <= 8 ? neighbour.occupancy >> s : (neighbour.occupancy << s) & 0xFF;
    const int m = occupancy & kRahtOccuMasks[j] & shifted;
    if (!m)
      continue;
    for (int32_t c = neighbour.firstChild; c < neighbour.lastChild; c++) {
      // The three bits just below the parent-level code are the child number, so shift must be at
      // least 3. The next line inverts the shift above to find which child of this block faces it.
      const int q = int((childFirst[c].pos >> (shift - 3)) & 7);
      const int k = j <= 8 ? q - s : q + s;
      if (k >= 0 && k <= 7 && ((m >> k) & 1))
        nb.child[j][k] = c;
    }
  }
}

template <bool ext>
void
intraDcPred(int32_t numAttrs, const RahtNeighbours& nb, int32_t occupancy,
            const int64_t* parentValues, const int64_t* childValues, int64_t (*pred)[8],
            const RahtPredictionParams& params, int64_t& limitLow, int64_t& limitHigh)
{
  int64_t weightSum[8];
  // Three rows bound numAttrs to 3.
  __int128 acc[3][8] = {};
  std::fill(std::begin(weightSum), std::end(weightSum), -1);
  for (int c = 0; c < numAttrs; c++)
    std::fill(pred[c], pred[c] + 8, 0);
  // The value scale: integers are brought to 15 fractional bits.
  auto F = [](int64_t w) { return ext ? w : w * kFixedPointOne; };
  auto add = [&](int k, const int64_t* values, int64_t w) {
    weightSum[k] += w;
    const int64_t f = F(w);
    for (int c = 0; c < numAttrs; c++)
      acc[c][k] = clampTerm(acc[c][k] + clampTerm(__int128(values[c]) * f));
  };
  auto passes = [&](const int64_t* J) {
    // A value passes strictly between 0.2 and 2.5 times the parent's first component; the factor
    // 10 keeps the test in integers. For a parent of 100 the limits are 200 and 2500, so 21 to 249
    // pass. A parent of zero or less leaves the window empty.
    const __int128 t = __int128(10) * J[0];
    return limitLow < t && t < limitHigh;
  };

  const bool subnode = params.rahtSubnodePredictionEnabled;
  // With subnode prediction the directions 7 to 18 wait for the second loop, where a finer value
  // may replace the parent-level one.
  const int parentCount = subnode ? 7 : 19;
  for (int i = 0; i < parentCount; i++) {
    if (nb.parent[i] < 0)
      continue;
    const int64_t* J = parentValues + int64_t(nb.parent[i]) * numAttrs;
    // Entry 0 has to come first, since it sets the limits that passes reads for the other entries.
    if (i == 0) {
      // The parent is always used.
      limitLow = saturate64(__int128(2) * J[0]);
      limitHigh = saturate64(__int128(25) * J[0]);
    } else if (!passes(J)) {
      continue;
    }
    const int mask = occupancy & kRahtPredMasks[i];
    for (int k = 0; k < 8; k++)
      if ((mask >> k) & 1)
        add(k, J, params.predWeightParent[i]);
  }

  if (subnode) {
    for (int i = 7; i < 19; i++) {
      const int j = i - 7;
      if (nb.parent[i] < 0)
        continue;
      const int64_t* J = parentValues + int64_t(nb.parent[i]) * numAttrs;
      if (!passes(J))
        continue;
      const int mask = occupancy & kRahtPredMasks[i];
      for (int k = 0; k < 8; k++) {
        if (!((mask >> k) & 1))
          continue;
        const int32_t c = nb.child[j][k];
        // The finer value replaces the parent-level one with its own weight. The window was
        // checked on the neighbour's parent-level value, not on this one.
        if (c < 0)
          add(k, J, params.predWeightParent[i]);
        else
          add(k, childValues + int64_t(c) * numAttrs, params.predWeightChild[j]);
      }
    }
  }

  for (int k = 0; k < 8; k++) {
    if (!((occupancy >> k) & 1))
      continue;
    // weightSum holds the sum of the weights used, minus one.
    if (weightSum[k] < 0 || weightSum[k] > 63)
      throw std::runtime_error(
        "rahtPredictionWeights: the prediction weights of a child sum outside 1..64");
    // A weight sum of 6 is held as 5 and selects 5461, about 32768 / 6. The clamped sum times at
    // most 2^15 stays within 2^115, so the product fits 128 bits.
    const int64_t d = kRahtDivisors[weightSum[k]];
    for (int c = 0; c < numAttrs; c++)
      pred[c][k] = roundFixed(acc[c][k] * d);
  }
}

template <bool ext>
void
interDcPred(int32_t numAttrs, int32_t occupancy, const RahtSums& refAttrs,
            const RahtNodes& refNodes, int64_t (*pred)[8], int32_t refIdx, int64_t limitLow,
            int64_t limitHigh)
{
  // Brings the integer mean to the scale of the limits, which carry 15 fractional bits only with
  // the extension.
  constexpr int64_t S = ext ? kFixedPointOne : 1;
  size_t r = size_t(refIdx);
  for (int i = 0; i < 8; i++) {
    if (!((occupancy >> i) & 1))
      continue;
    const int64_t w = refNodes[r].weight;
    int64_t v[3] = {0, 0, 0};
    bool use = false;
    // A node without reference points has weight 0; skipping it avoids the division and leaves its
    // prediction at 0.
    if (w > 0) {
      for (int c = 0; c < numAttrs; c++)
        v[c] = satAdd(refAttrs[r * size_t(numAttrs) + size_t(c)] / w, 1);
      const __int128 t = __int128(10) * v[0] * S;
      use = limitLow < t && t < limitHigh;
    }
    for (int c = 0; c < numAttrs; c++)
      pred[c][i] = use ? satShl(v[c], kFixedPointFracBits) : 0;
    // Advances for each occupied child, even one whose mean was rejected, to keep r in step with
    // the child order.
    r++;
  }
}

// The template bodies live in this source file, so other units can link only the variants
// instantiated here.
template void intraDcPred<false>(int32_t, const RahtNeighbours&, int32_t, const int64_t*,
                                 const int64_t*, int64_t (*)[8],
                                 const RahtPredictionParams&, int64_t&, int64_t&);
template void intraDcPred<true>(int32_t, const RahtNeighbours&, int32_t, const int64_t*,
                                const int64_t*, int64_t (*)[8], const RahtPredictionParams&,
                                int64_t&, int64_t&);
template void interDcPred<false>(int32_t, int32_t, const RahtSums&, const RahtNodes&,
                                 int64_t (*)[8], int32_t, int64_t, int64_t);
template void interDcPred<true>(int32_t, int32_t, const RahtSums&, const RahtNodes&,
                                int64_t (*)[8], int32_t, int64_t, int64_t);

}  // namespace zel
