// Attribute coding by prediction from neighbours over levels of detail,
// with inter-component prediction of colour and the encoder's choice of
// prediction mode.

#include "attribute/AttributePrediction.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "attribute/AttributeDecoder.h"
#include "attribute/AttributeEncoder.h"

namespace zel {

namespace {

// s(x) of the mode signalling: -1 for negative values, +1 otherwise.
int32_t
sgn(int32_t x)
{
  // Zero takes the plus sign, so a zero level can still carry mode bits: level 0 with mode offset
  // 1 becomes 1, and halving it gives 0 back.
  return x < 0 ? -1 : 1;
}

int32_t
absOf(int32_t x)
{
  return x < 0 ? -x : x;
}

// The lowest mode number in use. With the averaging predictor disabled, mode 0 drops out and the
// modes start at the first neighbour, so the signalling codes a mode as its offset from this base.
int
baseMode(const AttributeParameterSet& aps)
{
  return aps.direct_avg_predictor_disabled_flag ? 1 : 0;
}

// Levels are bounded so that mode bits and the residual coder's escape
// codes always fit; no valid input comes near the bound.
constexpr int64_t kMaxLevel = int64_t(1) << 28;

int32_t
boundLevel(int64_t v)
{
  // The clamp has to come before the narrowing to 32 bits. At the bound the largest folding of
  // mode bits, 4 * a + 3, gives 2^30 + 3, which still fits an int32_t.
  return int32_t(std::clamp(v, -kMaxLevel, kMaxLevel));
}

int64_t
maxValueOf(const AttributeDescription& desc)
{
  return (int64_t(1) << desc.bitdepth) - 1;
}

// The predicted value of one component by mode: 0 for a mode beyond the
// neighbours, the weighted average for mode 0, else one neighbour.
template <typename ValueOf>
int64_t
predictComponent(const ZELPredictor& pred, int mode, ValueOf value)
{
  const int n = int(pred.neighborCount);
  // A decoded mode can name a neighbour the point does not have, such as mode 3 at a point with
  // two neighbours. Returning here keeps the callback from being asked for that neighbour.
  if (mode > n)
    return 0;
  if (mode == 0) {
    if (n == 0)
      return 0;
    // Weights are in 1/256 units and the 128 rounds to nearest. Weights 192 and 64 with values 100
    // and 60 sum to 23040, and (23040 + 128) >> 8 gives 90.
    int64_t sum = 0;
    for (int j = 0; j < n; j++)
      sum += int64_t(pred.neighbors[j].weight) * value(j);
    return (sum + 128) >> 8;
  }
  return value(mode - 1);
}

void
checkLods(const AttributeLods& lods, const ZELPointSet3& cloud)
{
  // The walks index the predictors, the weights and the indexes by the same coding position, so
  // each list needs one entry per point. A mismatch is a caller's mistake, hence logic_error and
  // not the runtime_error thrown for bad input.
  if (lods.predictors.size() != cloud.getPointCount()
      || lods.indexes.size() != cloud.getPointCount() || lods.numPointsPerLod.empty())
    throw std::logic_error("levels of detail do not belong to the cloud");
}

void
checkReference(bool inter, const AttributeInterPredParams& ip)
{
  // Reference-frame neighbours index straight into these reflectances, so the list must be
  // complete before a walk starts. With inter prediction off the reference is not read and may be
  // empty.
  const auto& ref = ip.referencePointCloud;
  if (inter && ref.reflectances.size() != ref.getPointCount())
    throw std::runtime_error("reference cloud carries no reflectances");
}

// What follows is the reconstruction that the encoder must repeat exactly
// as the decoder performs it.

Vec3<int64_t>
predictColor(const ZELPointSet3& cloud, const std::vector<uint32_t>& indexes,
             const ZELPredictor& pred)
{
  // Reads the neighbours' colours as the cloud holds them at this moment, so the neighbours must
  // already be reconstructed and pred.predMode must be settled before the call.
  Vec3<int64_t> prediction;
  for (int k = 0; k < 3; k++)
    prediction[k] = predictComponent(pred, pred.predMode, [&](int j) -> int64_t {
      return neighbourColor(cloud, indexes, pred.neighbors[j])[k];
    });
  return prediction;
}

int64_t
predictReflectance(const ZELPointSet3& cloud, const std::vector<uint32_t>& indexes,
                   const ZELPredictor& pred, bool useRef, const ZELPointSet3& ref)
{
  return predictComponent(pred, pred.predMode, [&](int j) -> int64_t {
    return neighbourReflectance(cloud, indexes, pred.neighbors[j], useRef, ref);
  });
}

// The quantisation weight of a point, never above the step size.
int64_t
levelWeight(uint64_t w, const Quantizer& q)
{
  // Residuals are multiplied by this weight before quantisation and divided by it afterwards,
  // which makes the step finer for points that many others depend on. Step size 2560 with weight
  // 1024 gives 4, so one level is worth 10 / 4 instead of 10. Weights start at 256, so the result
  // is at least 1 as long as the step size is at least 256; dequantise divides by it.
  return int64_t(std::min<uint64_t>(w, uint64_t(q.stepSize)) >> 8);
}

int64_t
dequantise(const Quantizer& q, int32_t l, int64_t weight)
{
  // The step size is in 1/256 units. With step size 2560, level 8 and weight 4, (20480 + 128) >> 8
  // is 80, and 80 / 4 gives a residual of 20. The rounding happens before the division, and
  // changing that order would change the reconstruction.
  return ((q.stepSize * int64_t(l) + 128) >> 8) / weight;
}

// The part of a chroma component predicted from the luma residual d0.
int64_t
interComponentTerm(int8_t coeff, int64_t d0)
{
  // Coefficients are in quarters, with 2 added to round. Coefficient 3 and a luma residual of 10
  // give (30 + 2) >> 2 = 8, while coefficient 0 gives 0, so zero coefficients switch the
  // prediction off.
  return (int64_t(coeff) * d0 + 2) >> 2;
}

Vec3<uint16_t>
reconstructColor(const Vec3<int64_t>& prediction, const Vec3<int32_t>& l,
                 const std::array<Quantizer, 2>& q, int64_t kL, int64_t kC,
                 const Vec3<int8_t>& icp, int64_t M)
{
  Vec3<uint16_t> rec;
  // Chroma is predicted from the dequantised luma residual itself, not from the difference left
  // after rec[0] is clamped. The encoder derives its chroma levels from the same unclamped value,
  // so the two must change together.
  const int64_t d0 = dequantise(q[0], l[0], kL);
  rec[0] = uint16_t(std::clamp<int64_t>(prediction[0] + d0, 0, M));
  for (int k = 1; k < 3; k++) {
    const int64_t dk = dequantise(q[1], l[k], kC) + interComponentTerm(icp[k], d0);
    rec[k] = uint16_t(std::clamp<int64_t>(prediction[k] + dk, 0, M));
  }
  return rec;
}

}  // namespace

//============================================================================

std::vector<uint64_t>
computePredQuantWeights(const std::vector<ZELPredictor>& predictors,
                        const AttributeParameterSet& aps, bool skipRef)
{
  // Far above any weight a slice of real points reaches; saturating there
  // keeps the arithmetic defined for any factors a parameter set carries.
  constexpr unsigned __int128 kWeightLimit = uint64_t(1) << 62;
  const size_t n = predictors.size();
  std::vector<uint64_t> w(n, 256);
  // Walking backwards makes w[i] final before it is passed on, because the points that predict
  // from i come later in coding order. A forward walk would hand out weights that still lack their
  // own shares.
  for (size_t i = n; i-- > 0;) {
    const uint64_t wi = w[i];
    const auto& pred = predictors[i];
    for (uint32_t j = 0; j < pred.neighborCount; j++) {
      const auto& nb = pred.neighbors[j];
      // With the flag set, a reference-frame neighbour gets no share: it stands for a point of the
      // other cloud, not for an entry of this weight list.
      if (skipRef && nb.interFrameRef)
        continue;
      // The factor is in 1/256 units: a point of weight 256 and a factor of 64 add (16384 + 128)
      // >> 8 = 64 to the neighbour. The product of a 32-bit factor and a weight of up to 2^62
      // needs the 128-bit type.
      const unsigned __int128 share =
        (static_cast<unsigned __int128>(uint32_t(aps.quantNeighWeight[j])) * wi + 128) >> 8;
      auto& t = w[nb.predictorIndex];
      t = uint64_t(std::min(t + share, kWeightLimit));
    }
  }
  return w;
}

bool
predModeEligibleColor(const AttributeDescription& desc, const AttributeParameterSet& aps,
                      const ZELPointSet3& cloud, const std::vector<uint32_t>& indexes,
                      const ZELPredictor& pred)
{
  // A single neighbour leaves nothing to choose between, and without direct predictors there is no
  // mode to signal. Encoder and decoder both run this test on reconstructed neighbours, so no flag
  // has to be sent; reading any value the decoder does not have yet would break the parsing of
  // levels.
  if (pred.neighborCount < 2 || aps.max_num_direct_predictors == 0)
    return false;
  int64_t spread = 0;
  for (int k = 0; k < 3; k++) {
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (uint32_t j = 0; j < pred.neighborCount; j++) {
      const int64_t v = neighbourColor(cloud, indexes, pred.neighbors[j])[k];
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    // The component with the widest range decides, so a strong difference in one chroma component
    // is enough.
    spread = std::max(spread, hi - lo);
  }
  // The threshold is given for 8-bit values and scaled up for deeper ones: a threshold of 64
  // becomes 256 at bit depth 10. Depths below 8 use it unscaled.
  return spread >= int64_t(aps.adaptivePredictionThreshold) << std::max(desc.bitdepth - 8, 0);
}

bool
predModeEligibleRefl(const AttributeDescription& desc, const AttributeParameterSet& aps,
                     const ZELPointSet3& cloud, const std::vector<uint32_t>& indexes,
                     const ZELPredictor& pred, const AttributeInterPredParams& inter)
{
  if (pred.neighborCount < 2 || aps.max_num_direct_predictors == 0)
    return false;
  // The flag is derived in the same way as in the walks, so the test looks at the very values the
  // prediction will use, including those from the reference cloud.
  const bool useRef = effectiveInterFlag(desc, inter);
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (uint32_t j = 0; j < pred.neighborCount; j++) {
    const int64_t v = neighbourReflectance(cloud, indexes, pred.neighbors[j], useRef,
                                           inter.referencePointCloud);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  return hi - lo >= int64_t(aps.adaptivePredictionThreshold) << std::max(desc.bitdepth - 8, 0);
}

//============================================================================
// Mode signalling

void
AttributeEncoder::encodePredModeRefl(const AttributeParameterSet& aps, int mode, int32_t& v)
{
  // Folds the mode offset r into the low bits of the magnitude and keeps the sign. With three
  // modes, offset 0 costs one bit and the others two: level -5 with r = 2 becomes -(20 + 3) = -23.
  // With one mode or none the level is left alone.
  const int modes = numPredModesOf(aps);
  const int32_t r = mode - baseMode(aps);
  const int32_t a = absOf(v), s = sgn(v);
  switch (modes) {
  case 2: v = s * (2 * a + r); break;
  case 3: v = r == 0 ? s * 2 * a : s * (4 * a + 2 * r - 1); break;
  case 4: v = s * (4 * a + r); break;
  default: break;
  }
}

void
AttributeEncoder::encodePredModeColor(const AttributeParameterSet& aps, int mode,
                                      Vec3<int32_t>& l)
{
  // The mode bits go into the chroma levels and leave luma untouched. With four modes, l[1] takes
  // the high bit of r and l[2] the low one. With three modes, l[2] is changed only when r is not
  // 0, and the low bit of l[1] tells the decoder which case it has.
  const int modes = numPredModesOf(aps);
  const int32_t r = mode - baseMode(aps);
  switch (modes) {
  case 2: l[1] = sgn(l[1]) * (2 * absOf(l[1]) + r); break;
  case 3:
    if (r == 0) {
      l[1] = sgn(l[1]) * 2 * absOf(l[1]);
    } else {
      l[1] = sgn(l[1]) * (2 * absOf(l[1]) + 1);
      l[2] = sgn(l[2]) * (2 * absOf(l[2]) + r - 1);
    }
    break;
  case 4:
    l[1] = sgn(l[1]) * (2 * absOf(l[1]) + (r >> 1));
    l[2] = sgn(l[2]) * (2 * absOf(l[2]) + (r & 1));
    break;
  default: break;
  }
}

void
AttributeDecoder::decodePredModeRefl(const AttributeParameterSet& aps, int32_t& v,
                                     ZELPredictor& pred)
{
  // The inverse of encodePredModeRefl. With three modes, -23 has an odd magnitude, so the next bit
  // of 23 gives r = 2 and 23 >> 2 restores level -5. An even magnitude means r = 0 and only one
  // bit is removed.
  const int modes = numPredModesOf(aps);
  const int32_t a = absOf(v), s = sgn(v);
  int r = 0;
  switch (modes) {
  case 2:
    r = a & 1;
    v = s * (a >> 1);
    break;
  case 3:
    if (a & 1) {
      r = 1 + ((a >> 1) & 1);
      v = s * (a >> 2);
    } else {
      v = s * (a >> 1);
    }
    break;
  case 4:
    r = a & 3;
    v = s * (a >> 2);
    break;
  default: break;
  }
  pred.predMode = int8_t(baseMode(aps) + r);
}

void
AttributeDecoder::decodePredModeColor(const AttributeParameterSet& aps, Vec3<int32_t>& l,
                                      ZELPredictor& pred)
{
  // The magnitudes are taken before either level is rewritten, because the mode bits sit in the
  // folded values. In the three-mode case l[2] may be halved only if l[1] was odd; otherwise it
  // holds a plain level.
  const int modes = numPredModesOf(aps);
  const int32_t a1 = absOf(l[1]), a2 = absOf(l[2]);
  int r = 0;
  switch (modes) {
  case 2:
    r = a1 & 1;
    l[1] = sgn(l[1]) * (a1 >> 1);
    break;
  case 3:
    if (a1 & 1) {
      r = 1 + (a2 & 1);
      l[2] = sgn(l[2]) * (a2 >> 1);
    }
    l[1] = sgn(l[1]) * (a1 >> 1);
    break;
  case 4:
    r = 2 * (a1 & 1) + (a2 & 1);
    l[1] = sgn(l[1]) * (a1 >> 1);
    l[2] = sgn(l[2]) * (a2 >> 1);
    break;
  default: break;
  }
  pred.predMode = int8_t(baseMode(aps) + r);
}

//============================================================================
// Mode decision (encoder)

int64_t
AttributeEncoder::computeReflectanceResidual(uint64_t value, uint64_t prediction,
                                             const Quantizer& q)
{
  // The unsigned difference is read as signed before it is quantised.
  const int64_t d = int64_t(value - prediction);
  // The factor 256 brings the difference to the units of the step size. With value 10 and
  // prediction 20 the subtraction wraps, and the signed reading gives -10. The point's weight is
  // left out, so this level serves for comparing modes and is not the one that gets coded.
  return q.quantize(d * 256);
}

Vec3<int64_t>
AttributeEncoder::computeColorResiduals(const AttributeParameterSet& aps,
                                        const Vec3<uint16_t>& c, const Vec3<uint16_t>& p,
                                        Vec3<int8_t> icp, const Quantizer& qL,
                                        const Quantizer& qC)
{
  Vec3<int64_t> l;
  l[0] = qL.quantize((int64_t(c[0]) - p[0]) * 256);
  const bool on = aps.interComponentPredictionEnabled;
  // The luma residual as it would be after dequantisation, since chroma is predicted from the
  // lossy value and not from the exact one. Like the levels here, it ignores the point's weight.
  const int64_t u = (l[0] * qL.stepSize + 128) >> 8;
  for (int k = 1; k < 3; k++) {
    const int64_t term = on ? (int64_t(icp[k]) * u + 2) >> 2 : 0;
    l[k] = qC.quantize(((int64_t(c[k]) - p[k]) - term) * 256);
  }
  return l;
}

int
AttributeEncoder::computeColorDistortions(const AttributeDescription& desc,
                                          const Vec3<uint16_t>& c, const Vec3<uint16_t>& p,
                                          const Quantizer& qL, const Quantizer& qC)
{
  // Sums the absolute errors over the three components after quantising, dequantising and clamping
  // each one. Every component is treated on its own, with neither weight nor inter-component term.
  const int64_t M = maxValueOf(desc);
  int64_t d = 0;
  for (int k = 0; k < 3; k++) {
    const Quantizer& q = k ? qC : qL;
    const int64_t level = q.quantize((int64_t(c[k]) - p[k]) * 256);
    const int64_t rec = std::clamp<int64_t>(p[k] + ((level * q.stepSize + 128) >> 8), 0, M);
    d += std::abs(int64_t(c[k]) - rec);
  }
  return int(d);
}

void
AttributeEncoder::decidePredModeRefl(const AttributeDescription& desc,
                                     const AttributeParameterSet& aps,
                                     const ZELPointSet3& cloud, uint32_t i, ZELPredictor& pred,
                                     ZELResidualsEncoder& enc, const Quantizer& q,
                                     const AttributeInterPredParams& inter) const
{
  const bool useRef = effectiveInterFlag(desc, inter);
  auto nbValue = [&](int j) -> int64_t {
    return neighbourReflectance(cloud, lods.indexes, pred.neighbors[j], useRef,
                                inter.referencePointCloud);
  };
  const int base = baseMode(aps);
  const int n = int(pred.neighborCount);
  const uint64_t v = cloud.reflectances[lods.indexes[i]];
  pred.predMode = int8_t(base);
  int64_t p0 = 0;
  if (n >= base)
    p0 = base == 1 ? nbValue(0) : predictComponent(pred, 0, nbValue);
  int64_t level = computeReflectanceResidual(v, uint64_t(p0), q);
  // The estimate is truncated to whole bits, so modes that differ by less than one bit can tie.
  // The strict comparison in the loop then keeps the earlier mode.
  int64_t best = int64_t(enc.bitsPtRefl(boundLevel(level), 0));
  if (base >= n)
    return;
  // Neighbour k belongs to mode k + 1. With averaging disabled the base mode already covers
  // neighbour 0, so the loop starts at neighbour 1. Stopping at n keeps the encoder from choosing
  // a mode without a neighbour behind it.
  for (int k = base; k < int(aps.max_num_direct_predictors) && k < n; k++) {
    const int m = k + 1;
    level = computeReflectanceResidual(v, uint64_t(nbValue(k)), q);
    const int64_t cost = int64_t(enc.bitsPtRefl(boundLevel(level), m - base));
    if (cost < best) {
      best = cost;
      pred.predMode = int8_t(m);
    }
  }
}

void
AttributeEncoder::decidePredModeColor(const AttributeDescription& desc,
                                      const AttributeParameterSet& aps,
                                      const ZELPointSet3& cloud, uint32_t i,
                                      ZELPredictor& pred, ZELResidualsEncoder& enc,
                                      Vec3<int8_t> icp, const Quantizer& qL,
                                      const Quantizer& qC) const
{
  const int base = baseMode(aps);
  const int n = int(pred.neighborCount);
  const Vec3<uint16_t> c = cloud.colors[lods.indexes[i]];
  pred.predMode = int8_t(base);

  // Cost of predicting from p, with rel being the mode's offset from the base. The estimate
  // includes the mode bits, because bitsPtColor folds them into the levels as the signalling does.
  auto costOf = [&](const Vec3<uint16_t>& p, int rel) {
    const Vec3<int64_t> l = computeColorResiduals(aps, c, p, icp, qL, qC);
    const Vec3<int32_t> levels(boundLevel(l[0]), boundLevel(l[1]), boundLevel(l[2]));
    const int d = computeColorDistortions(desc, c, p, qL, qC);
    // Rate is weighed against distortion in proportion to the luma step: 10 bits at step size 2560
    // count as 0.14 * 10 * 10 = 14 units of absolute error. Unlike the reflectance decision,
    // distortion matters here and the cost stays fractional.
    return 0.14 * enc.bitsPtColor(levels, rel) * double(qL.stepSize >> 8) + d;
  };

  Vec3<uint16_t> p0(0, 0, 0);
  if (n >= base) {
    for (int k = 0; k < 3; k++) {
      auto nbValue = [&](int j) -> int64_t {
        return neighbourColor(cloud, lods.indexes, pred.neighbors[j])[k];
      };
      p0[k] = uint16_t(base == 1 ? nbValue(0) : predictComponent(pred, 0, nbValue));
    }
  }
  double best = costOf(p0, 0);
  if (base >= n)
    return;
  for (int k = base; k < int(aps.max_num_direct_predictors) && k < n; k++) {
    const int m = k + 1;
    const double cost = costOf(neighbourColor(cloud, lods.indexes, pred.neighbors[k]), m - base);
    if (best > cost) {
      best = cost;
      pred.predMode = int8_t(m);
    }
  }
}

//============================================================================
// Inter-component coefficients (encoder)

std::vector<Vec3<int8_t>>
AttributeEncoder::computeInterComponentPredictionCoeffs(const AttributeParameterSet& aps,
                                                        const ZELPointSet3& cloud)
{
  const size_t count = size_t(std::max(coefficientListLength(aps), 1));
  std::vector<Vec3<int8_t>> coeffs(count, Vec3<int8_t>(0, 1, 1));
  const size_t n = lods.predictors.size();
  for (auto& pred : lods.predictors)
    pred.predMode = 0;

  // err[c][k] collects the absolute error left in chroma component c when k quarters of the luma
  // residual are subtracted, for k from 1 to 8. absSum[c] is the error with no such prediction.
  int64_t err[3][9] = {};
  int64_t absSum[3] = {};
  auto close = [&](size_t entry) {
    if (entry >= count)
      return;
    // Picks the coefficient with the smallest error, the lower one on a tie, and clears the sums
    // for the next entry. Zero wins only if it is strictly better, so an entry without points gets
    // 1, because 0 < 0 is false.
    for (int c = 1; c < 3; c++) {
      int bestK = 1;
      for (int k = 2; k <= 8; k++)
        if (err[c][k] < err[c][bestK])
          bestK = k;
      coeffs[entry][c] = int8_t(absSum[c] < err[c][bestK] ? 0 : bestK);
      for (auto& e : err[c])
        e = 0;
      absSum[c] = 0;
    }
  };

  // Each entry is estimated from the points that the coding walk's level
  // counter gives it, so that empty levels shift both alike.
  size_t g = 0;
  // The counts are compared with positions, so they are cumulative: with counts 4 and 10, entry 0
  // is estimated from points 0 to 3 and closed at i = 4, and entry 1 from points 4 to 9 is closed
  // after the loop.
  for (size_t i = 0; i < n; i++) {
    if (g < lods.numPointsPerLod.size() && lods.numPointsPerLod[g] == i) {
      close(g);
      g++;
    }
    const auto& pred = lods.predictors[i];
    const Vec3<uint16_t> col = cloud.colors[lods.indexes[i]];
    Vec3<int64_t> p(0, 0, 0);
    if (pred.neighborCount) {
      // Only the first neighbour is used as the prediction, whatever mode the point is given
      // later. The colours must still be the source ones, so this has to run before the walk
      // overwrites them.
      const auto& nc = neighbourColor(cloud, lods.indexes, pred.neighbors[0]);
      p = Vec3<int64_t>(nc[0], nc[1], nc[2]);
    }
    const int64_t r0 = col[0] - p[0];
    for (int c = 1; c < 3; c++) {
      const int64_t rc = col[c] - p[c];
      for (int k = 1; k <= 8; k++)
        err[c][k] += std::abs(rc - ((k * r0 + 2) >> 2));
      absSum[c] += std::abs(rc);
    }
  }
  if (n > 0)
    close(g);
  // Entries beyond the last level reached get zeros, as does the whole list when there are no
  // points.
  for (size_t e = (n > 0 ? g + 1 : 0); e < count; e++)
    coeffs[e] = Vec3<int8_t>(0, 0, 0);
  for (auto& e : coeffs)
    e[0] = 0;
  return coeffs;
}

//============================================================================
// Encoder walks

void
AttributeEncoder::encodeColorsPred(const AttributeDescription& desc,
                                   const AttributeParameterSet& aps, const QpSet& qpSet,
                                   ZELPointSet3& cloud, ZELResidualsEncoder& enc)
{
  checkLods(lods, cloud);
  const size_t N = cloud.getPointCount();
  const auto weights = computePredQuantWeights(lods.predictors, aps, false);
  const int64_t M = maxValueOf(desc);

  const bool icpOn = codesInterComponentCoeffs(aps, desc);
  Vec3<int8_t> icp(0, 0, 0);
  if (icpOn) {
    // Has to run before the loop below starts replacing source colours with reconstructed ones.
    abh->interComponentPredCoeffs = computeInterComponentPredictionCoeffs(aps, cloud);
    icp = abh->interComponentPredCoeffs[0];
  }

  LevelCounter layer{lods.numPointsPerLod, 0, qpSet.layerCount() - 1};
  // The coefficient counter gets no useful upper limit, unlike the QP layer counter, which is
  // given the last layer. The size of the list is therefore checked at each change of level.
  LevelCounter icpLevel{lods.numPointsPerLod, 0, INT32_MAX};
  ZeroRunEncoder runs(enc);

  for (uint32_t i = 0; i < N; i++) {
    layer.step(i);
    if (icpOn && icpLevel.step(i)) {
      if (size_t(icpLevel.index) >= abh->interComponentPredCoeffs.size())
        throw std::logic_error("inter-component coefficient list too short");
      icp = abh->interComponentPredCoeffs[size_t(icpLevel.index)];
    }
    const uint32_t p = lods.indexes[i];
    auto& pred = lods.predictors[i];
    const auto q = qpSet.quantizers(cloud.positions[p], layer.index);

    // Points that are not eligible keep mode 0 and are predicted by the weighted average, even if
    // the averaging predictor is disabled for signalled modes.
    pred.predMode = 0;
    const bool eligible = predModeEligibleColor(desc, aps, cloud, lods.indexes, pred);
    if (eligible)
      decidePredModeColor(desc, aps, cloud, i, pred, enc, icp, q[0], q[1]);

    const Vec3<int64_t> prediction = predictColor(cloud, lods.indexes, pred);
    const int64_t kL = levelWeight(weights[i], q[0]);
    const int64_t kC = levelWeight(weights[i], q[1]);
    const Vec3<uint16_t> input = cloud.colors[p];
    Vec3<int32_t> l;
    l[0] = boundLevel(q[0].quantize((int64_t(input[0]) - prediction[0]) * kL * 256));
    // Repeats the decoder's luma residual from the coded level, so that the chroma levels correct
    // exactly the prediction the decoder will form.
    const int64_t d0 = dequantise(q[0], l[0], kL);
    for (int k = 1; k < 3; k++) {
      const int64_t term = interComponentTerm(icp[k], d0);
      l[k] = boundLevel(
        q[1].quantize(((int64_t(input[k]) - prediction[k]) - term) * kC * 256));
    }
    const Vec3<uint16_t> rec = reconstructColor(prediction, l, q, kL, kC, icp, M);

    // Comes after the reconstruction, which needs the plain levels; from here on l holds the
    // folded values. The decoder repeats the eligibility test to know whether to unfold them.
    if (eligible)
      encodePredModeColor(aps, pred.predMode, l);
    // Later points predict from this value, so it must be the reconstruction and not the source
    // colour. The source was copied into input beforehand.
    cloud.colors[p] = rec;
    // The statistics take the folded levels, matching what bitsPtColor estimates when it weighs
    // the modes of later points.
    enc.resStatUpdateColor(l);
    runs.put(l[0], l[1], l[2]);
  }
  runs.finish();
}

void
AttributeEncoder::encodeReflectancesPred(const AttributeDescription& desc,
                                         const AttributeParameterSet& aps, const QpSet& qpSet,
                                         ZELPointSet3& cloud, ZELResidualsEncoder& enc,
                                         AttributeInterPredParams& inter)
{
  checkLods(lods, cloud);
  const bool useRef = effectiveInterFlag(desc, inter);
  checkReference(useRef, inter);
  const size_t N = cloud.getPointCount();
  const auto weights = computePredQuantWeights(lods.predictors, aps, useRef);
  const int64_t M = maxValueOf(desc);
  const auto& ref = inter.referencePointCloud;
  // Reset even if slice RDO is off, so that no total from an earlier run remains.
  inter.distortion = 0;

  LevelCounter layer{lods.numPointsPerLod, 0, qpSet.layerCount() - 1};
  ZeroRunEncoder runs(enc);

  for (uint32_t i = 0; i < N; i++) {
    layer.step(i);
    const uint32_t p = lods.indexes[i];
    auto& pred = lods.predictors[i];
    const auto q = qpSet.quantizers(cloud.positions[p], layer.index);

    pred.predMode = 0;
    const bool eligible = predModeEligibleRefl(desc, aps, cloud, lods.indexes, pred, inter);
    if (eligible)
      decidePredModeRefl(desc, aps, cloud, i, pred, enc, q[0], inter);

    const int64_t prediction = predictReflectance(cloud, lods.indexes, pred, useRef, ref);
    const int64_t K = levelWeight(weights[i], q[0]);
    const int64_t input = cloud.reflectances[p];
    int32_t l = boundLevel(q[0].quantize((input - prediction) * K * 256));
    const int64_t rec = std::clamp<int64_t>(prediction + dequantise(q[0], l, K), 0, M);

    if (eligible)
      encodePredModeRefl(aps, pred.predMode, l);
    cloud.reflectances[p] = uint16_t(rec);
    // Uses the source value saved in input, since the cloud already holds the reconstruction at
    // this point.
    if (inter.enableSliceRdo)
      inter.distortion += double(std::abs(input - rec));
    enc.resStatUpdateRefl(l);
    runs.put(l);
  }
  runs.finish();
}

//============================================================================
// Decoder walks

void
AttributeDecoder::decodeColorsPred(const AttributeDescription& desc,
                                   const AttributeParameterSet& aps,
                                   const AttributeBrickHeader& abh, const QpSet& qpSet,
                                   ZELResidualsDecoder& dec, ZELPointSet3& cloud)
{
  checkLods(lods, cloud);
  const size_t N = cloud.getPointCount();
  const auto weights = computePredQuantWeights(lods.predictors, aps, false);
  const int64_t M = maxValueOf(desc);

  const bool icpOn = codesInterComponentCoeffs(aps, desc);
  const auto& coeffs = abh.interComponentPredCoeffs;
  if (icpOn && coeffs.empty())
    throw std::runtime_error("interComponentPredCoeffs: the header carries no coefficients");
  Vec3<int8_t> icp = icpOn ? coeffs[0] : Vec3<int8_t>(0, 0, 0);

  LevelCounter layer{lods.numPointsPerLod, 0, qpSet.layerCount() - 1};
  LevelCounter icpLevel{lods.numPointsPerLod, 0, INT32_MAX};
  ZeroRunDecoder runs(dec);

  for (uint32_t i = 0; i < N; i++) {
    layer.step(i);
    if (icpOn && icpLevel.step(i)) {
      // The list comes from the header and may be shorter than the number of levels, so this is
      // reported as bad input and not as a logic error.
      if (size_t(icpLevel.index) >= coeffs.size())
        throw std::runtime_error("interComponentPredCoeffs: fewer entries than levels");
      icp = coeffs[size_t(icpLevel.index)];
    }
    const uint32_t p = lods.indexes[i];
    auto& pred = lods.predictors[i];
    const auto q = qpSet.quantizers(cloud.positions[p], layer.index);
    pred.predMode = 0;

    Vec3<int32_t> l(0, 0, 0);
    if (runs.nextIsCoded()) {
      int32_t v[3];
      dec.decode(v);
      l = Vec3<int32_t>(v[0], v[1], v[2]);
    }
    // Runs for points inside a zero run too. Zero levels unfold to offset 0, which selects the
    // base mode; with averaging disabled that is mode 1, not the mode 0 set above, so skipping the
    // call would change the prediction.
    if (predModeEligibleColor(desc, aps, cloud, lods.indexes, pred))
      decodePredModeColor(aps, l, pred);

    const Vec3<int64_t> prediction = predictColor(cloud, lods.indexes, pred);
    const int64_t kL = levelWeight(weights[i], q[0]);
    const int64_t kC = levelWeight(weights[i], q[1]);
    // Writing into the cloud at once makes the colour available to the eligibility test and
    // prediction of later points.
    cloud.colors[p] = reconstructColor(prediction, l, q, kL, kC, icp, M);
  }
}

void
AttributeDecoder::decodeReflectancesPred(const AttributeDescription& desc,
                                         const AttributeParameterSet& aps,
                                         const AttributeBrickHeader&, const QpSet& qpSet,
                                         ZELResidualsDecoder& dec, ZELPointSet3& cloud,
                                         const AttributeInterPredParams& inter)
{
  checkLods(lods, cloud);
  const bool useRef = effectiveInterFlag(desc, inter);
  checkReference(useRef, inter);
  const size_t N = cloud.getPointCount();
  const auto weights = computePredQuantWeights(lods.predictors, aps, useRef);
  const int64_t M = maxValueOf(desc);
  const auto& ref = inter.referencePointCloud;

  LevelCounter layer{lods.numPointsPerLod, 0, qpSet.layerCount() - 1};
  ZeroRunDecoder runs(dec);
  for (uint32_t i = 0; i < N; i++) {
    layer.step(i);
    const uint32_t p = lods.indexes[i];
    auto& pred = lods.predictors[i];
    const auto q = qpSet.quantizers(cloud.positions[p], layer.index);
    pred.predMode = 0;

    // The level is read before the eligibility test, as it is stored in the same way with or
    // without mode bits. The prediction must wait until the mode has been unfolded.
    int32_t l = runs.nextIsCoded() ? dec.decode() : 0;
    if (predModeEligibleRefl(desc, aps, cloud, lods.indexes, pred, inter))
      decodePredModeRefl(aps, l, pred);

    const int64_t prediction = predictReflectance(cloud, lods.indexes, pred, useRef, ref);
    const int64_t K = levelWeight(weights[i], q[0]);
    cloud.reflectances[p] =
      uint16_t(std::clamp<int64_t>(prediction + dequantise(q[0], l, K), 0, M));
  }
}

}  // namespace zel
