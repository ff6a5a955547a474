// Attribute coding by the lifting transform over levels of detail.

#include "attribute/AttributeLifting.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "attribute/AttributeDecoder.h"
#include "attribute/AttributeEncoder.h"
#include "core/IntMath.h"
#include "core/tables.h"

namespace zel {

namespace {

// Transform values stay far inside 64 bits for any coded attribute; only
// damaged data can push them here, and saturation keeps the arithmetic
// defined on both sides alike.
constexpr int64_t kValueLimit = int64_t(1) << 50;

// Saturates to the same magnitude on both sides, so that a value and its negative are treated
// alike.
int64_t
sat(__int128 v)
{
  if (v > kValueLimit)
    return kValueLimit;
  if (v < -kValueLimit)
    return -kValueLimit;
  return int64_t(v);
}

// Removes the 8 fractional bits of the prediction weights, rounding halves away from zero.
// Negating before the shift keeps the result symmetric: 384 gives 2 and -384 gives -2, where a
// plain shift of a negative number would round downwards.
int64_t
roundDiv256(__int128 sum)
{
  return sat(sum >= 0 ? (sum + 128) >> 8 : -((128 - sum) >> 8));
}

// Bounds a quantised value to 2^30 in magnitude so that the narrowing to 32 bits cannot change it.
int32_t
toLevel(int64_t q)
{
  constexpr int64_t kMax = int64_t(1) << 30;
  return int32_t(std::clamp(q, -kMax, kMax));
}

// Callers pass the first index a neighbour may not reach. The check comes before the index is
// used, so a bad predictor throws instead of touching memory outside the arrays.
void
checkNeighbour(uint32_t idx, size_t limit)
{
  if (idx >= limit)
    throw std::logic_error("lifting neighbour outside the coarser levels");
}

// Gives the length of t in binary, not its number of set bits: 5 gives 3, and 0 gives 0.
uint32_t
bitCount(uint32_t t)
{
  uint32_t b = 0;
  while (t) {
    b++;
    t >>= 1;
  }
  return b;
}

// Stands for a division by a weight sum as a multiplication by m followed by a right shift. When
// valid is false the sum was zero and the other fields must not be used.
struct Divisor {
  int64_t m;
  int shift;
  bool valid;
};

// Rounds the sum to about its top 8 bits so that a small table can supply the reciprocal. For
// 1000, which has 10 bits, h is 2, d is (1000 + 2) >> 2 = 250 and the shift is 18. Rounding can
// carry d up to 256, as it does for 1023, so the table needs an entry at index 255.
Divisor
approxDivisor(uint64_t weightSum)
{
  const uint32_t t = uint32_t(weightSum);
  if (t == 0)
    return {0, 0, false};
  const int h = std::max(0, int(bitCount(t)) - 8);
  const uint32_t d = (t + ((uint32_t(1) << h) >> 1)) >> h;
  return {int64_t(kDivApproxDivisor[d - 1]) + 1, h + 16, true};
}

}  // namespace

// r carries 40 fractional bits, and s is w * r with those bits rounded off. When r is the
// reciprocal square root of w, s is near its square root: for w = 256, an r of 2^36 gives an s of
// 16. The product is formed in 128 bits because it may not fit in 64.
LiftingScale::LiftingScale(uint64_t w)
{
  r = irsqrt(w);
  s = uint64_t((static_cast<unsigned __int128>(w) * r + (uint64_t(1) << 39)) >> 40);
}

int64_t
liftQuantize(int64_t x, const LiftingScale& sc, int32_t recip)
{
  const __int128 t = static_cast<__int128>(x) * __int128(sc.s);
  const __int128 tr = t * recip;
  const __int128 off = 22369621;
  const __int128 q = t >= 0 ? (tr + off) >> 26 : -((off - tr) >> 26);
  return sat(q);
}

// Undoes the scaling of liftQuantize() on a level already multiplied by its step. It multiplies by
// r and drops the 40 fractional bits, rounding halves away from zero. Encoder and decoder both
// call it, so their rebuilt coefficients agree.
int64_t
liftScale(__int128 p, const LiftingScale& sc)
{
  const __int128 y = p * __int128(sc.r);
  const __int128 half = __int128(1) << 39;
  return sat(y >= 0 ? (y + half) >> 40 : -((half - y) >> 40));
}

// Derives how strongly each point influences the others, with 256 standing for one. A point passes
// its weight on to its neighbours in proportion to their prediction weights: a point of weight 256
// adds 128 to a neighbour with prediction weight 128, which then holds 384 if nothing else refers
// to it.
std::vector<uint64_t>
computeLiftingWeights(const std::vector<ZELPredictor>& predictors, bool skipRef)
{
  const size_t n = predictors.size();
  std::vector<uint64_t> w(n, 256);
  // Neighbours have lower indices, so walking backwards makes sure that a point has received its
  // full weight before passing any on.
  for (size_t i = n; i-- > 0;) {
    const auto& pred = predictors[i];
    for (uint32_t j = 0; j < pred.neighborCount; j++) {
      const auto& nb = pred.neighbors[j];
      // A reference-frame neighbour is not a point of this cloud and has no entry in w.
      if (skipRef && nb.interFrameRef)
        continue;
      checkNeighbour(nb.predictorIndex, i);
      w[nb.predictorIndex] += (nb.weight * w[i] + 128) >> 8;
    }
  }
  return w;
}

// Gives the points of a level one shared weight, taken from point counts alone. C holds cumulative
// counts and P the full count. With C = {10, 100, 1000} and P = 1000, the levels get 100 * 256, 10
// * 256 and 256.
std::vector<uint64_t>
computeScalableLiftingWeights(const std::vector<uint32_t>& C, int64_t P, bool skipped)
{
  const size_t n = C.empty() ? 0 : C.back();
  std::vector<uint64_t> w(n, 256);
  uint32_t start = 0;
  for (size_t j = 0; j < C.size(); j++) {
    const uint32_t end = C[j];
    if (end > start) {
      uint64_t v = 256;
      // The last level keeps 256 only if no layers were skipped. Otherwise the last level present
      // is not the finest of the slice and takes its weight from the full count, as it did in the
      // encoder.
      if (j + 1 != C.size() || skipped)
        v = uint64_t(std::max<int64_t>(P, 0) / int64_t(end)) * 256;
      std::fill(w.begin() + start, w.begin() + end, v);
    }
    start = end;
  }
  return w;
}

namespace {

// The components of a lifting value: one for reflectance, three for colour.
constexpr int
componentCount(const int64_t&)
{
  return 1;
}

constexpr int
componentCount(const Vec3<int64_t>&)
{
  return 3;
}

int64_t&
component(int64_t& v, int)
{
  return v;
}

int64_t&
component(Vec3<int64_t>& v, int k)
{
  return v[k];
}

constexpr int kMaxComponents = 3;

// The running value sums of the update step: u x value stays below 2^114,
// so a sum saturated here never overflows and its product with the
// divisor (at most 2^16) stays within 128 bits.  Only damaged data comes
// near the bound.
constexpr __int128 kUpdateSumLimit = __int128(1) << 110;

__int128
accumulate(__int128 sum, __int128 term)
{
  return std::clamp(sum + term, -kUpdateSumLimit, kUpdateSumLimit);
}

}  // namespace

// Forward (direct), replaces the values in [first, end) by their difference from a weighted mean
// of their neighbours; inverse, adds that mean back. The neighbours lie below first and are not
// changed here, so the order within the loop does not matter and both directions form the same
// prediction from the same coarser values.
template <typename T>
void
ZELLiftPredict(const std::vector<ZELPredictor>& predictors, size_t first, size_t end,
               bool direct, std::vector<T>& values, bool useRef,
               const std::vector<int64_t>& refValues)
{
  constexpr int K = componentCount(T{});
  for (size_t i = end; i-- > first;) {
    const auto& pred = predictors[i];
    // A point without neighbours has no prediction and keeps its value in both directions.
    if (!pred.neighborCount)
      continue;
    __int128 sum[kMaxComponents] = {0, 0, 0};
    for (uint32_t j = 0; j < pred.neighborCount; j++) {
      const auto& nb = pred.neighbors[j];
      const __int128 weight = uint32_t(nb.weight);
      // Reference neighbours are looked up by pointIndex in refValues, the others by
      // predictorIndex in values. Mixing the two up would read an unrelated point.
      if (useRef && nb.interFrameRef) {
        // Only reflectance reads the reference frame.
        checkNeighbour(nb.pointIndex, refValues.size());
        sum[0] += weight * refValues[nb.pointIndex];
        continue;
      }
      // The limit is first, not i: a neighbour within the same level might already have been
      // changed by this loop.
      checkNeighbour(nb.predictorIndex, first);
      for (int k = 0; k < K; k++)
        sum[k] += weight * component(values[nb.predictorIndex], k);
    }
    for (int k = 0; k < K; k++) {
      auto& v = component(values[i], k);
      const int64_t p = roundDiv256(sum[k]);
      v = sat(direct ? __int128(v) - p : __int128(v) + p);
    }
  }
}

// Spreads the differences of the points in [first, end) back onto their coarser neighbours, as a
// mean weighted by lifting weight times prediction weight. It reads only the finer range and
// writes only below first, so the inverse can compute the same correction from the same
// differences and subtract it.
template <typename T>
void
ZELLiftUpdate(const std::vector<ZELPredictor>& predictors, const std::vector<uint64_t>& weights,
              size_t first, size_t end, bool direct, std::vector<T>& values, bool skipRef)
{
  constexpr int K = componentCount(T{});
  // U collects the total weight reaching each coarser point, and V the weighted sums, with K
  // consecutive entries per point. Both are complete before a coarser value changes.
  std::vector<uint64_t> U(first, 0);
  std::vector<__int128> V(size_t(K) * first, 0);
  for (size_t i = end; i-- > first;) {
    const auto& pred = predictors[i];
    const uint64_t q = weights[i];
    for (uint32_t j = 0; j < pred.neighborCount; j++) {
      const auto& nb = pred.neighbors[j];
      // Reference samples cannot be updated. Their share is left out here just as in
      // computeLiftingWeights(), so both must be given the same flag.
      if (skipRef && nb.interFrameRef)
        continue;
      checkNeighbour(nb.predictorIndex, first);
      const uint64_t u = (nb.weight * q + 128) >> 8;
      U[nb.predictorIndex] += u;
      for (int k = 0; k < K; k++) {
        auto& sum = V[size_t(K) * nb.predictorIndex + size_t(k)];
        sum = accumulate(sum, __int128(u) * component(values[i], k));
      }
    }
  }
  for (size_t j = 0; j < first; j++) {
    const Divisor d = approxDivisor(U[j]);
    // No weight reached this point from the finer level, so there is no mean to form and its value
    // stays as it is.
    if (!d.valid)
      continue;
    for (int k = 0; k < K; k++) {
      // The sum and its product stay in 128 bits; only the update is
      // brought back to the range of the values.
      const int64_t upd = sat((V[size_t(K) * j + size_t(k)] * d.m) >> d.shift);
      auto& v = component(values[j], k);
      v = sat(direct ? __int128(v) + upd : __int128(v) - upd);
    }
  }
}

// The template bodies live in this source file, so other sources can link only against the forms
// instantiated here: one component and three.
template void ZELLiftPredict(const std::vector<ZELPredictor>&, size_t, size_t, bool,
                             std::vector<int64_t>&, bool, const std::vector<int64_t>&);
template void ZELLiftPredict(const std::vector<ZELPredictor>&, size_t, size_t, bool,
                             std::vector<Vec3<int64_t>>&, bool, const std::vector<int64_t>&);
template void ZELLiftUpdate(const std::vector<ZELPredictor>&, const std::vector<uint64_t>&,
                            size_t, size_t, bool, std::vector<int64_t>&, bool);
template void ZELLiftUpdate(const std::vector<ZELPredictor>&, const std::vector<uint64_t>&,
                            size_t, size_t, bool, std::vector<Vec3<int64_t>>&, bool);

//============================================================================

namespace {

// Works from the finest level to the coarsest, since each update prepares the values that the next
// coarser level is predicted from. Afterwards the first C[0] entries hold smoothed values and the
// rest hold differences. With a single level the loop does not run.
template <typename T>
void
forwardTransform(const AttributeLods& lods, const std::vector<uint64_t>& w,
                 std::vector<T>& values, bool inter, const std::vector<int64_t>& ref)
{
  const auto& C = lods.numPointsPerLod;
  // C must not be empty, or size() - 1 would wrap around; checkLiftLods() makes sure of that
  // beforehand.
  for (size_t level = C.size() - 1; level >= 1; level--) {
    const size_t first = C[level - 1], end = C[level];
    // Prediction comes first because the update spreads the differences it leaves behind.
    ZELLiftPredict(lods.predictors, first, end, true, values, inter, ref);
    ZELLiftUpdate(lods.predictors, w, first, end, true, values, inter);
  }
}

// Reverses forwardTransform() step by step, from the coarsest level to the finest. The update has
// to be undone before the prediction: it needs the differences, which the prediction step turns
// back into values.
template <typename T>
void
inverseTransform(const AttributeLods& lods, const std::vector<uint64_t>& w,
                 std::vector<T>& values, bool inter, const std::vector<int64_t>& ref)
{
  const auto& C = lods.numPointsPerLod;
  for (size_t level = 1; level < C.size(); level++) {
    const size_t first = C[level - 1], end = C[level];
    ZELLiftUpdate(lods.predictors, w, first, end, false, values, inter);
    ZELLiftPredict(lods.predictors, first, end, false, values, inter, ref);
  }
}

// The transforms index predictors and indexes by point without further checks of their size, so
// both lists must match the cloud exactly.
void
checkLiftLods(const AttributeLods& lods, size_t n)
{
  if (lods.predictors.size() != n || lods.indexes.size() != n || lods.numPointsPerLod.empty())
    throw std::logic_error("levels of detail do not belong to the cloud");
}

// The scalable form depends on point counts only, so skipRef has no bearing there. Encoder and
// decoder must arrive at equal weights, because these set the scale of each coefficient.
std::vector<uint64_t>
liftingWeights(const AttributeParameterSet& aps, const AttributeLods& lods, int64_t P,
               bool skipped, bool skipRef)
{
  if (aps.aps_scalable_enable_flag)
    return computeScalableLiftingWeights(lods.numPointsPerLod, P, skipped);
  return computeLiftingWeights(lods.predictors, skipRef);
}

// Returns the reference reflectances with the 8 fractional bits that lifting values carry, so 100
// becomes 25600. Without inter prediction the list is empty.
std::vector<int64_t>
referenceValues(bool inter, const AttributeInterPredParams& ip)
{
  std::vector<int64_t> ref;
  if (!inter)
    return ref;
  const auto& rc = ip.referencePointCloud;
  if (rc.reflectances.size() != rc.getPointCount())
    throw std::runtime_error("reference cloud carries no reflectances");
  ref.resize(rc.getPointCount());
  for (size_t i = 0; i < ref.size(); i++)
    ref[i] = int64_t(rc.reflectances[i]) << 8;
  return ref;
}

// Drops the 8 fractional bits with halves rounded away from zero, then clamps to the bit depth. At
// 8 bits, 76800 stands for 300 and is stored as 255.
uint16_t
writeBackColor(int64_t v, int64_t maxv)
{
  const int64_t r = v >= 0 ? (v + 128) >> 8 : -((128 - v) >> 8);
  return uint16_t(std::clamp<int64_t>(r, 0, maxv));
}

// Negative values become 0 before the shift, so rounding matters only for positive ones.
uint16_t
writeBackRefl(int64_t v, int64_t maxv)
{
  return v < 0 ? 0 : uint16_t(std::min<int64_t>((v + 128) >> 8, maxv));
}

// The colours as the decoder rebuilds them from the dequantised
// coefficients in values.
void
reconstructColorsLift(const AttributeDescription& desc, const AttributeLods& lods,
                      const std::vector<uint64_t>& w, std::vector<Vec3<int64_t>>& values,
                      ZELPointSet3& cloud)
{
  // With one level no transform took place and the values are already the final ones.
  if (lods.numPointsPerLod.size() > 1)
    inverseTransform(lods, w, values, false, {});

  const int64_t maxv = (int64_t(1) << desc.bitdepth) - 1;
  // Values are in level-of-detail order; indexes leads back to the place of each point in the
  // cloud.
  for (size_t i = 0; i < values.size(); i++) {
    auto& c = cloud.colors[lods.indexes[i]];
    for (int k = 0; k < 3; k++)
      c[k] = writeBackColor(values[i][k], maxv);
  }
}

}  // namespace

// Fits, per level, the factor by which the second component best predicts the third: the sum of x1
// * x2 over the sum of x1 * x1. The result is in quarters and limited to 8 either way, that is, a
// factor of 2. Sums of 300 and 400 give (1200 + 200) / 400 = 3, or 0.75.
std::vector<int8_t>
AttributeEncoder::computeLastComponentPredictionCoeff(
  const AttributeParameterSet& aps, const std::vector<Vec3<int64_t>>& values) const
{
  const size_t count = size_t(std::max(coefficientListLength(aps), 1));
  std::vector<int8_t> coeffs(count, 0);
  __int128 num = 0, den = 0;
  int lastClosed = -1;
  auto close = [&](size_t entry) {
    int64_t c = 0;
    // A zero sum gives coefficient 0, which also avoids dividing by zero. The sign moves half the
    // divisor away from zero, so positive and negative ratios round alike.
    if (num != 0 && den != 0) {
      const __int128 sign = (num < 0) == (den < 0) ? 1 : -1;
      c = int64_t(std::clamp<__int128>((4 * num + sign * (den >> 1)) / den, -8, 8));
    }
    // Levels beyond the length of the list are still summed but have no entry to store.
    if (entry < count) {
      coeffs[entry] = int8_t(c);
      lastClosed = int(entry);
    }
    num = den = 0;
  };
  // Entries follow the coding walk's coefficient counter, which lags
  // behind the levels after an empty one.
  size_t g = 0;
  for (size_t j = 0; j < values.size(); j++) {
    // Value j is the first of the next level, so the finished level is closed before j is added.
    // With counts {10, 100}, entry 0 closes at j = 10.
    if (g < lods.numPointsPerLod.size() && lods.numPointsPerLod[g] == j) {
      close(g);
      g++;
    }
    const int32_t x1 = int32_t(uint32_t(uint64_t(values[j][1])));
    const int32_t x2 = int32_t(uint32_t(uint64_t(values[j][2])));
    // Products wrap in 32 bits and are widened with their sign.
    num += int32_t(uint32_t(x1) * uint32_t(x2));
    den += int32_t(uint32_t(x1) * uint32_t(x1));
  }
  // The last level has no following value to close it inside the loop.
  if (!values.empty())
    close(g);
  // Entries without a level of their own repeat the last fitted coefficient.
  if (lastClosed >= 0)
    for (size_t e = size_t(lastClosed) + 1; e < count; e++)
      coeffs[e] = coeffs[size_t(lastClosed)];
  return coeffs;
}

// Transforms the reflectances, then quantises and codes them in level order. Each coefficient is
// at once replaced by its dequantised form, so the inverse transform at the end leaves in the
// cloud what decodeReflectancesLift() will produce.
void
AttributeEncoder::encodeReflectancesLift(const AttributeDescription& desc,
                                         const AttributeParameterSet& aps, const QpSet& qpSet,
                                         ZELPointSet3& cloud, ZELResidualsEncoder& enc,
                                         AttributeInterPredParams& inter)
{
  const size_t N = cloud.getPointCount();
  checkLiftLods(lods, N);
  const bool useRef = effectiveInterFlag(desc, inter);
  // Starts from zero because encode() compares the sum of this pass alone.
  inter.distortion = 0;
  // The encoder codes the full slice, so the point count is N and no layers are skipped.
  const auto w = liftingWeights(aps, lods, int64_t(N), false, useRef);
  const auto ref = referenceValues(useRef, inter);
  std::vector<int64_t> values(N);
  for (size_t i = 0; i < N; i++)
    values[i] = int64_t(cloud.reflectances[lods.indexes[i]]) << 8;

  forwardTransform(lods, w, values, useRef, ref);

  LevelCounter layer{lods.numPointsPerLod, 0, qpSet.layerCount() - 1};
  ZeroRunEncoder runs(enc);
  for (size_t i = 0; i < N; i++) {
    layer.step(i);
    const auto q = qpSet.quantizers(cloud.positions[lods.indexes[i]], layer.index);
    // The scale depends on the lifting weight: coefficients that influence more points are
    // quantised more finely.
    const LiftingScale sc(w[i]);
    const int32_t l = toLevel(liftQuantize(values[i], sc, q[0].stepSizeRecip));
    values[i] = liftScale(__int128(l) * q[0].stepSize, sc);
    runs.put(l);
  }
  runs.finish();

  if (lods.numPointsPerLod.size() > 1)
    inverseTransform(lods, w, values, useRef, ref);

  const int64_t maxv = (int64_t(1) << desc.bitdepth) - 1;
  for (size_t i = 0; i < N; i++) {
    auto& r = cloud.reflectances[lods.indexes[i]];
    const uint16_t v = writeBackRefl(values[i], maxv);
    // The absolute error has to be taken before the original reflectance is overwritten below.
    if (inter.enableSliceRdo)
      inter.distortion += double(std::abs(int(v) - int(r)));
    r = v;
  }
}

// Follows the same path as encodeReflectancesLift() for three components, without a reference
// frame. The third component can in addition be predicted from the second with per-level
// coefficients.
void
AttributeEncoder::encodeColorsLift(const AttributeDescription& desc,
                                   const AttributeParameterSet& aps, const QpSet& qpSet,
                                   ZELPointSet3& cloud, ZELResidualsEncoder& enc)
{
  const size_t N = cloud.getPointCount();
  checkLiftLods(lods, N);
  const auto w = liftingWeights(aps, lods, int64_t(N), false, false);
  std::vector<Vec3<int64_t>> values(N);
  for (size_t i = 0; i < N; i++) {
    const auto& c = cloud.colors[lods.indexes[i]];
    values[i] = Vec3<int64_t>(int64_t(c[0]) << 8, int64_t(c[1]) << 8, int64_t(c[2]) << 8);
  }

  forwardTransform(lods, w, values, false, {});

  const bool lcp = aps.lastComponentPredictionEnabled;
  int64_t a = 0;
  // The coefficients are fitted to the transformed values before quantisation changes them, and
  // stored in the header that encode() writes after coding.
  if (lcp) {
    abh->lastComponentPredCoeffs = computeLastComponentPredictionCoeff(aps, values);
    a = abh->lastComponentPredCoeffs[0];
  }

  LevelCounter layer{lods.numPointsPerLod, 0, qpSet.layerCount() - 1};
  // Unlike the layer counter, this one is given no practical upper bound, so its index is checked
  // against the list before use.
  LevelCounter coeff{lods.numPointsPerLod, 0, INT32_MAX};
  ZeroRunEncoder runs(enc);
  for (size_t i = 0; i < N; i++) {
    layer.step(i);
    if (coeff.step(i) && lcp) {
      if (size_t(coeff.index) >= abh->lastComponentPredCoeffs.size())
        throw std::logic_error("last-component coefficient list too short");
      a = abh->lastComponentPredCoeffs[size_t(coeff.index)];
    }
    const auto q = qpSet.quantizers(cloud.positions[lods.indexes[i]], layer.index);
    const LiftingScale sc(w[i]);
    auto& v = values[i];
    const int32_t q0 = toLevel(liftQuantize(v[0], sc, q[0].stepSizeRecip));
    v[0] = liftScale(__int128(q0) * q[0].stepSize, sc);
    const int32_t q1 = toLevel(liftQuantize(v[1], sc, q[1].stepSizeRecip));
    const __int128 p1 = __int128(q1) * q[1].stepSize;
    // The second component is rebuilt before the third is quantised, since the decoder has only
    // the rebuilt one to predict from.
    v[1] = liftScale(p1, sc);
    // With a = 3 and a rebuilt second component of 400, 300 is subtracted and only the remainder
    // is quantised.
    const int32_t q2 =
      toLevel(liftQuantize(sat(__int128(v[2]) - ((a * __int128(v[1])) >> 2)), sc,
                           q[1].stepSizeRecip));
    // The prediction is added back before scaling, in the same form as in decodeColorsLift(). Any
    // difference in rounding between the two would make the clouds drift apart.
    v[2] = liftScale(__int128(q2) * q[1].stepSize + ((p1 * a) >> 2), sc);
    runs.put(q0, q1, q2);
  }
  runs.finish();

  reconstructColorsLift(desc, lods, w, values, cloud);
}

// Reads levels in the order encodeReflectancesLift() put them and rebuilds with the same weights,
// quantisers and scales. The weights are given the slice's full point count, which can exceed N
// when layers are skipped.
void
AttributeDecoder::decodeReflectancesLift(const AttributeDescription& desc,
                                         const AttributeParameterSet& aps,
                                         const AttributeBrickHeader&, const QpSet& qpSet,
                                         int32_t pointCountMinus1, int32_t skippedLayers,
                                         ZELResidualsDecoder& dec, ZELPointSet3& cloud,
                                         const AttributeInterPredParams& inter)
{
  const size_t N = cloud.getPointCount();
  checkLiftLods(lods, N);
  const bool useRef = effectiveInterFlag(desc, inter);
  const auto w =
    liftingWeights(aps, lods, int64_t(pointCountMinus1) + 1, skippedLayers > 0, useRef);
  const auto ref = referenceValues(useRef, inter);
  std::vector<int64_t> values(N);

  LevelCounter layer{lods.numPointsPerLod, 0, qpSet.layerCount() - 1};
  ZeroRunDecoder runs(dec);
  for (size_t i = 0; i < N; i++) {
    layer.step(i);
    const auto q = qpSet.quantizers(cloud.positions[lods.indexes[i]], layer.index);
    const LiftingScale sc(w[i]);
    // The run decoder is asked once per point. A point inside a run of zeros has no level in the
    // stream, and reading one would shift everything after it.
    const int32_t l = runs.nextIsCoded() ? dec.decode() : 0;
    values[i] = liftScale(__int128(l) * q[0].stepSize, sc);
  }

  if (lods.numPointsPerLod.size() > 1)
    inverseTransform(lods, w, values, useRef, ref);

  const int64_t maxv = (int64_t(1) << desc.bitdepth) - 1;
  for (size_t i = 0; i < N; i++)
    cloud.reflectances[lods.indexes[i]] = writeBackRefl(values[i], maxv);
}

// Mirrors encodeColorsLift(): the same counters, scales and coefficient changes must occur at the
// same points, or later values are rebuilt from the wrong step or factor.
void
AttributeDecoder::decodeColorsLift(const AttributeDescription& desc,
                                   const AttributeParameterSet& aps,
                                   const AttributeBrickHeader& abh, const QpSet& qpSet,
                                   int32_t pointCountMinus1, int32_t skippedLayers,
                                   ZELResidualsDecoder& dec, ZELPointSet3& cloud)
{
  const size_t N = cloud.getPointCount();
  checkLiftLods(lods, N);
  const auto w =
    liftingWeights(aps, lods, int64_t(pointCountMinus1) + 1, skippedLayers > 0, false);
  std::vector<Vec3<int64_t>> values(N);

  const bool lcp = aps.lastComponentPredictionEnabled;
  const auto& coeffs = abh.lastComponentPredCoeffs;
  // The coefficients come from the header, so a missing list is reported as an error in the data
  // before its first entry is read.
  if (lcp && coeffs.empty())
    throw std::runtime_error("lastComponentPredCoeffs: the header carries no coefficients");
  int64_t a = lcp ? coeffs[0] : 0;

  LevelCounter layer{lods.numPointsPerLod, 0, qpSet.layerCount() - 1};
  LevelCounter coeff{lods.numPointsPerLod, 0, INT32_MAX};
  ZeroRunDecoder runs(dec);
  for (size_t i = 0; i < N; i++) {
    layer.step(i);
    if (coeff.step(i) && lcp) {
      if (size_t(coeff.index) >= coeffs.size())
        throw std::runtime_error("lastComponentPredCoeffs: fewer entries than levels");
      a = coeffs[size_t(coeff.index)];
    }
    const auto q = qpSet.quantizers(cloud.positions[lods.indexes[i]], layer.index);
    const LiftingScale sc(w[i]);
    int32_t l[3] = {0, 0, 0};
    if (runs.nextIsCoded())
      dec.decode(l);
    auto& v = values[i];
    v[0] = liftScale(__int128(l[0]) * q[0].stepSize, sc);
    // Kept unscaled because the prediction of the third component uses it before the weight
    // scaling, as the encoder does.
    const __int128 p1 = __int128(l[1]) * q[1].stepSize;
    v[1] = liftScale(p1, sc);
    v[2] = liftScale(__int128(l[2]) * q[1].stepSize + ((p1 * a) >> 2), sc);
  }

  // Shared with the encoder, so that both sides run one and the same inverse transform and
  // rounding.
  reconstructColorsLift(desc, lods, w, values, cloud);
}

}  // namespace zel
