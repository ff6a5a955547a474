/*
 * Turns attribute residuals and zero-run lengths into arithmetic-coded bins and back, and
 * estimates what they would cost. The encoder only collects symbols between start and stop; stop
 * codes them all in one pass, so it can repeat the pass with a larger buffer, and it adopts the
 * adapted contexts once a pass succeeds. The decoder reads bin by bin and must mirror the
 * encoder's binarisation and context choice exactly. Separate running statistics drive the rate
 * estimates used to compare prediction modes, and a histogram estimator offers another estimate
 * without touching the coder.
 */
#include "attribute/AttributeResiduals.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "syntax/hls.h"

namespace zel {

namespace {

// Index of the prefix/suffix context of a remainder bin.
constexpr int
remPrefixCtx(int set, int k)
{
  // Set 1 serves the two chroma components, set 0 luma and reflectance. Positions from the third
  // on share one context.
  return (set ? AttributeContexts::kRemPrefix1 : AttributeContexts::kRemPrefix0)
    + std::min(k, 2);
}

constexpr int
remSuffixCtx(int set, int p)
{
  return (set ? AttributeContexts::kRemSuffix1 : AttributeContexts::kRemSuffix0)
    + std::min(p, 2);
}

// The largest remainder (and so magnitude - 2) the decoder accepts: its
// exp-Golomb prefix then has at most 29 ones.
constexpr int64_t kMaxRemainder = int64_t(std::numeric_limits<int32_t>::max()) - 3;
// After 29 ones the prefix has added 2^30 - 2 and 30 suffix bits follow, so the total can reach
// 2^31 - 3. That is one above kMaxRemainder, which is why the decoder also checks the finished
// sum.
constexpr int kMaxRemainderPrefix = 29;
// A run length's order-2 escape has at most 28 prefix ones.
constexpr int kMaxRunPrefix = 28;

uint32_t
magnitude(int32_t v)
{
  // Negating in unsigned arithmetic keeps the lowest int32_t defined: it yields 2^31, which the
  // range checks then reject.
  return v < 0 ? uint32_t(0) - uint32_t(v) : uint32_t(v);
}

// Bins needed by an order-1 remainder, an upper bound for buffer sizing.
uint64_t
remainderBins(uint64_t r)
{
  // For r = 5 one step takes off 2 and leaves 3 with k = 2, which makes two prefix bins and two
  // suffix bins. Callers pass the full magnitude although less is coded, so the bound errs on the
  // high side.
  int k = 1;
  uint64_t bins = 1;
  while (r >= (uint64_t(1) << k)) {
    r -= uint64_t(1) << k;
    k++;
    bins++;
  }
  return bins + uint64_t(k);
}

}  // namespace

//============================================================================
// Encoder

ZELResidualsEncoder::ZELResidualsEncoder(int modes, const AttributeContexts& ctxtMem)
  : numPredModes(modes), ctx(ctxtMem)
{
  resStatReset();
}

void
ZELResidualsEncoder::start(bool bypass, bool withoutUpdate, int32_t count)
{
  // Clears the collected symbols but neither the contexts nor the residual statistics, which
  // therefore carry over from one stream to the next in the same encoder.
  symbols.clear();
  symbols.reserve(size_t(std::max(count, 0)) + 1);
  binBound = 0;
  bypassStream = bypass;
  bypassWithoutProbUpdate = withoutUpdate;
  pointCount = std::max(count, 0);
  arith.reset();
  started = true;
}

void
ZELResidualsEncoder::encodeRunLength(int32_t runLength)
{
  Symbol s{Kind::kRun, 0, 0, 0, {std::max(runLength, 0), 0, 0}};
  symbols.push_back(s);
  // Seven bins cover the three unary flags and the four ones before the escape; the rest allows
  // for the escape's prefix and suffix.
  binBound += 7 + 2 * 32;
}

void
ZELResidualsEncoder::encode(int32_t c0, int32_t c1, int32_t c2)
{
  const int32_t c[3] = {c0, c1, c2};
  // All three values are checked before anything is stored, so a rejected triple leaves the symbol
  // list and the bound unchanged.
  for (int k = 0; k < 3; k++)
    if (magnitude(c[k]) > uint64_t(kMaxRemainder) + 1)
      throw std::runtime_error("attribute residual magnitude out of range");
  Symbol s{Kind::kColor, 0, 0, 0, {c0, c1, c2}};
  symbols.push_back(s);
  for (int k = 0; k < 3; k++)
    binBound += 3 + remainderBins(magnitude(c[k]));
}

void
ZELResidualsEncoder::encode(int32_t value)
{
  if (magnitude(value) > uint64_t(kMaxRemainder) + 2)
    throw std::runtime_error("attribute residual magnitude out of range");
  Symbol s{Kind::kRefl, 0, 0, 0, {value, 0, 0}};
  symbols.push_back(s);
  binBound += 3 + remainderBins(magnitude(value));
}

void
ZELResidualsEncoder::encodeSymbol(uint32_t value, int k1, int k2, int set)
{
  if (value > uint64_t(kMaxRemainder) + 2)
    throw std::runtime_error("attribute residual magnitude out of range");
  Symbol s{Kind::kSymbol, int8_t(k1), int8_t(k2), int8_t(set), {int32_t(value), 0, 0}};
  symbols.push_back(s);
  binBound += 2 + remainderBins(value);
}

// The arithmetic coding of the collected symbols.
struct ZELResidualsEncoder::Coder {
  // A copy of the contexts, so a pass that runs out of buffer leaves the encoder's own set as it
  // was for the next attempt.
  AttributeContexts ctx;
  EntropyEncoderWrapper& arith;
  ResidualBinObserver* observer;

  void bin(int bit, int idx)
  {
    if (observer)
      observer->onBin(bit, idx);
    arith.encode(bit, ctx[idx]);
  }

  void bypass(int bit)
  {
    if (observer)
      observer->onBin(bit, -1);
    arith.encode(bit);
  }

  // Order-1 exp-Golomb with context-coded prefix and suffix.
  void remainder(uint32_t r, int set)
  {
    // The prefix takes off 2, 4, 8 and so on while r is large enough, then k bits hold the rest. r
    // = 5 gives prefix 1 0 and suffix 1 1, which decodes as 2 + 3.
    int k = 1;
    while (r >= (uint32_t(1) << k)) {
      bin(1, remPrefixCtx(set, k - 1));
      r -= uint32_t(1) << k;
      k++;
    }
    bin(0, remPrefixCtx(set, k - 1));
    for (int p = k - 1; p >= 0; p--)
      bin(int((r >> p) & 1), remSuffixCtx(set, p));
  }

  void runLength(int32_t L)
  {
    const int base = AttributeContexts::kRunLength;
    for (int i = 0; i < 3; i++) {
      const int more = L > i;
      bin(more, base + i);
      if (!more)
        return;
    }
    const int32_t v = L - 3;
    // Lengths 3 to 10 use up to three ones, a zero and one bypass bit. L = 8 gives v = 5, coded as
    // 1 1 0 and then 1. Four ones never occur here, so they can mark the escape.
    if (v < 8) {
      for (int i = 0; i < (v >> 1); i++)
        bin(1, base + 3);
      bin(0, base + 3);
      bypass(v & 1);
      return;
    }
    for (int i = 0; i < 4; i++)
      bin(1, base + 3);
    // Lengths from 11 on use an order-2 exp-Golomb code. L = 20 gives w = 9: one prefix step takes
    // off 4, and the remaining 5 is written in three bits as 1 0 1.
    uint32_t w = uint32_t(L - 11);
    int k = 2;
    while (w >= (uint32_t(1) << k)) {
      bin(1, base + 4);
      w -= uint32_t(1) << k;
      k++;
    }
    bin(0, base + 4);
    for (int p = k - 1; p >= 0; p--)
      bypass(int((w >> p) & 1));
  }

  void color(const int32_t c[3])
  {
    const uint32_t a0 = magnitude(c[0]);
    const uint32_t a1 = magnitude(c[1]);
    const uint32_t a2 = magnitude(c[2]);
    const int g0 = AttributeContexts::kGtN0;
    const int g1 = AttributeContexts::kGtN1;

    // The chroma magnitudes go first because they select the contexts of what follows: a1 for the
    // second chroma component, and both for luma.
    bin(a1 != 0, g0 + 0);
    if (a1) {
      bin(a1 > 1, g1 + 0);
      if (a1 > 1)
        remainder(a1 - 2, 1);
    }

    bin(a2 != 0, g0 + (a1 ? 1 : 2));
    if (a2) {
      bin(a2 > 1, g1 + (a1 > 1 ? 1 : 2));
      if (a2 > 1)
        remainder(a2 - 2, 1);
    }

    // At least one component must be nonzero, since all-zero points belong to the run lengths. If
    // both chroma values are 0, luma cannot be 0, so a0 - 1 is coded instead.
    const uint32_t m0 = (a1 == 0 && a2 == 0) ? a0 - 1 : a0;
    bin(m0 > 0, g0 + 3 + 2 * (a1 == 0) + (a2 == 0));
    if (m0 > 0) {
      bin(m0 > 1, g1 + 3 + 2 * (a1 <= 1) + (a2 <= 1));
      if (m0 > 1)
        remainder(m0 - 2, 0);
    }

    for (int k = 0; k < 3; k++)
      if (c[k])
        bypass(c[k] < 0);
  }

  void refl(int32_t r)
  {
    // The value must not be 0, as zeros are covered by run lengths. For r = -4, m is 3: two ones
    // for the thresholds, remainder 1, and a sign bit of 1.
    const uint32_t m = magnitude(r) - 1;
    bin(m > 0, AttributeContexts::kGtN0);
    if (m > 0) {
      bin(m > 1, AttributeContexts::kGtN1);
      if (m > 1)
        remainder(m - 2, 0);
    }
    bypass(r < 0);
  }

  void symbol(uint32_t v, int k1, int k2, int set)
  {
    bin(v > 0, AttributeContexts::kGtN0 + k1);
    if (v == 0)
      return;
    bin(v > 1, AttributeContexts::kGtN1 + k2);
    if (v == 1)
      return;
    remainder(v - 2, set);
  }
};

void
ZELResidualsEncoder::codeAll(Coder& c) const
{
  for (const auto& s : symbols) {
    switch (s.kind) {
    case Kind::kRun: c.runLength(s.v[0]); break;
    case Kind::kColor: c.color(s.v); break;
    case Kind::kRefl: c.refl(s.v[0]); break;
    case Kind::kSymbol: c.symbol(uint32_t(s.v[0]), s.k1, s.k2, s.set); break;
    }
  }
}

int64_t
ZELResidualsEncoder::stop()
{
  if (!started)
    throw std::logic_error("residual encoder stopped before start");
  started = false;

  // About two bits per bin covers every stream met in practice; should a
  // stream need more, it is coded again into a buffer twice as large.
  size_t size = 6 * size_t(pointCount) + 1024;
  // A quarter byte per bin is two bits: a bound of 8000 bins asks for 2000 bytes plus the margin.
  size = std::max<size_t>(size, size_t(binBound / 4) + 1024);
  ResidualBinObserver* obs = observer;
  for (;;) {
    auto enc = std::make_unique<EntropyEncoderWrapper>();
    enc->setBuffer(size);
    enc->enableBypassStream(bypassStream);
    enc->setBypassBinCodingWithoutProbUpdate(bypassWithoutProbUpdate);
    enc->start();
    Coder c{ctx, *enc, obs};
    try {
      codeAll(c);
      const size_t len = enc->stop();
      // The contexts are taken over only after both coding and the final flush succeeded, so they
      // match the finished stream.
      ctx = c.ctx;
      arith = std::move(enc);
      symbols.clear();
      symbols.shrink_to_fit();
      return int64_t(len);
    } catch (const std::runtime_error&) {
      // Every context bin costs at most about 8 bits with this coder's
      // probability table, so a bound of 9 bits per bin cannot overflow.
      const size_t hardBound = size_t(binBound) * 9 / 8 + 2048;
      if (size >= hardBound)
        throw;
      size = std::min(2 * size, hardBound);
      obs = nullptr;  // the observer sees each bin once
    }
  }
}

//============================================================================
// Encoder statistics and rate estimates

void
ZELResidualsEncoder::resStatReset()
{
  // Both estimates start at one half, which favours neither outcome.
  for (int k = 0; k < 3; k++) {
    resStatNonZero[k] = resStatMax / 2;
    resStatAboveOne[k] = resStatMax / 2;
  }
}

void
ZELResidualsEncoder::resStatUpdate(int k, int32_t x)
{
  // Each estimate moves by a fixed fraction of the distance to its end, so recent values weigh
  // most. The above-one estimate learns only from nonzero values, as it is a probability under
  // that condition.
  if (x != 0)
    resStatNonZero[k] += (resStatMax - resStatNonZero[k]) >> resStatShift;
  else
    resStatNonZero[k] -= resStatNonZero[k] >> resStatShift;
  if (x == 0)
    return;
  if (x == 1 || x == -1)
    resStatAboveOne[k] -= resStatAboveOne[k] >> resStatShift;
  else
    resStatAboveOne[k] += (resStatMax - resStatAboveOne[k]) >> resStatShift;
}

void
ZELResidualsEncoder::resStatUpdateColor(const Vec3<int32_t>& v)
{
  for (int k = 0; k < 3; k++)
    resStatUpdate(k, v[k]);
}

void
ZELResidualsEncoder::resStatUpdateRefl(int32_t v)
{
  resStatUpdate(0, v);
}

double
ZELResidualsEncoder::cost(int64_t x, int k) const
{
  const double B = 20.0;  // floor(log2(resStatMax))
  // Subtracting the logarithm of a scaled probability from B gives its cost in bits. Here it is
  // the share left over for zero.
  if (x == 0)
    return B - std::log2(double(resStatMax - resStatNonZero[k]));
  const int64_t a = x < 0 ? -x : x;
  const double nz = B - std::log2(double(resStatNonZero[k]));
  if (a == 1)
    return nz + B - std::log2(double(resStatMax - resStatAboveOne[k])) + 1;
  // The bits for being nonzero and above one, one sign bit, and an exp-Golomb estimate for the
  // size: magnitude 5 adds 2 * log2(4) + 1 = 5 bits for the latter.
  return nz + B - std::log2(double(resStatAboveOne[k])) + 1
    + 2 * std::log2(double(a - 1)) + 1;
}

double
ZELResidualsEncoder::bitsPtColor(Vec3<int32_t> v, int predMode) const
{
  // Applies the same folding as encodePredModeColor, with predMode as the offset from the base
  // mode. Signs are dropped because cost looks only at magnitudes, and 64 bits leave room for the
  // doubling.
  int64_t c0 = v[0], c1 = v[1], c2 = v[2];
  const auto abs64 = [](int64_t x) { return x < 0 ? -x : x; };
  switch (numPredModes) {
  case 4:
    c1 = 2 * abs64(c1) + predMode / 2;
    c2 = 2 * abs64(c2) + predMode % 2;
    break;
  case 3:
    c1 = 2 * abs64(c1) + (predMode > 0);
    if (predMode > 0)
      c2 = 2 * abs64(c2) + predMode - 1;
    break;
  case 2:
    c1 = 2 * abs64(c1) + predMode % 2;
    break;
  default: break;
  }
  return cost(c0, 0) + cost(c1, 1) + cost(c2, 2);
}

double
ZELResidualsEncoder::bitsPtRefl(int32_t value, int predMode) const
{
  int64_t x = value;
  const int64_t a = x < 0 ? -x : x;
  switch (numPredModes) {
  case 4: x = 4 * a + predMode; break;
  // The nonzero case equals 4 * a + 2 * predMode - 1, the form encodePredModeRefl writes.
  case 3: x = predMode == 0 ? 2 * a : 2 * (2 * a + predMode - 1) + 1; break;
  case 2: x = 2 * a + predMode % 2; break;
  default: break;
  }
  return cost(x, 0);
}

//============================================================================
// Decoder

ZELResidualsDecoder::ZELResidualsDecoder(const AttributeContexts& ctxtMem) : ctx(ctxtMem)
{}

void
ZELResidualsDecoder::start(bool bypass, bool withoutUpdate, const uint8_t* data, size_t size)
{
  arith.setBuffer(size, data);
  arith.enableBypassStream(bypass);
  arith.setBypassBinCodingWithoutProbUpdate(withoutUpdate);
  arith.start();
}

void
ZELResidualsDecoder::stop()
{
  arith.stop();
}

uint32_t
ZELResidualsDecoder::decodeRemainder(int set)
{
  int k = 1;
  int64_t total = 0;
  while (decodeBin(remPrefixCtx(set, k - 1))) {
    // The limit stops a damaged stream from extending the prefix without end, and keeps the shift
    // and the sum within range.
    if (k > kMaxRemainderPrefix)
      throw std::runtime_error("attribute residual: remainder prefix too long");
    total += int64_t(1) << k;
    k++;
  }
  int64_t suffix = 0;
  for (int p = k - 1; p >= 0; p--)
    suffix = (suffix << 1) | decodeBin(remSuffixCtx(set, p));
  total += suffix;
  if (total > kMaxRemainder)
    throw std::runtime_error("attribute residual: remainder out of range");
  return uint32_t(total);
}

int32_t
ZELResidualsDecoder::decodeRunLength()
{
  const int base = AttributeContexts::kRunLength;
  for (int i = 0; i < 3; i++)
    if (!decodeBin(base + i))
      return i;
  for (int ones = 0; ones < 4; ones++)
    if (!decodeBin(base + 3))
      return 3 + 2 * ones + decodeBypass();

  int k = 2;
  int64_t total = 0;
  while (decodeBin(base + 4)) {
    if (k - 2 >= kMaxRunPrefix)
      throw std::runtime_error("attribute residual: run length prefix too long");
    total += int64_t(1) << k;
    k++;
  }
  int64_t suffix = 0;
  for (int p = k - 1; p >= 0; p--)
    suffix = (suffix << 1) | decodeBypass();
  total += suffix + 11;
  // The prefix limit alone is not enough: 28 ones and a full suffix, plus the offset of 11, exceed
  // the int32_t range.
  if (total > std::numeric_limits<int32_t>::max())
    throw std::runtime_error("attribute residual: run length out of range");
  return int32_t(total);
}

int32_t
ZELResidualsDecoder::decodeSymbol(int k1, int k2, int set)
{
  if (!decodeBin(AttributeContexts::kGtN0 + k1))
    return 0;
  if (!decodeBin(AttributeContexts::kGtN1 + k2))
    return 1;
  return int32_t(2 + decodeRemainder(set));
}

void
ZELResidualsDecoder::decode(int32_t values[3])
{
  const int g0 = AttributeContexts::kGtN0;
  const int g1 = AttributeContexts::kGtN1;

  // Parses in the encoder's order, second, third and then first component, because each context
  // index depends on the magnitudes already read.
  int64_t a1 = 0, a2 = 0, m0 = 0;
  if (decodeBin(g0 + 0)) {
    a1 = 1;
    if (decodeBin(g1 + 0))
      a1 = 2 + decodeRemainder(1);
  }
  if (decodeBin(g0 + (a1 ? 1 : 2))) {
    a2 = 1;
    if (decodeBin(g1 + (a1 > 1 ? 1 : 2)))
      a2 = 2 + decodeRemainder(1);
  }
  if (decodeBin(g0 + 3 + 2 * (a1 == 0) + (a2 == 0))) {
    m0 = 1;
    if (decodeBin(g1 + 3 + 2 * (a1 <= 1) + (a2 <= 1)))
      m0 = 2 + decodeRemainder(0);
  }
  // Undoes the encoder's subtraction: with both chroma values 0 the triple cannot be all zero, so
  // luma is at least 1.
  const int64_t a0 = (a1 == 0 && a2 == 0) ? m0 + 1 : m0;

  // Every magnitude fits: remainders are at most 2^31 - 4.
  const int64_t a[3] = {a0, a1, a2};
  for (int k = 0; k < 3; k++) {
    if (a[k] > std::numeric_limits<int32_t>::max())
      throw std::runtime_error("attribute residual: value out of range");
    values[k] = int32_t(a[k]);
  }
  // The signs follow after all magnitudes, in component order, and only for nonzero values;
  // reading one for a zero would shift the rest of the stream.
  for (int k = 0; k < 3; k++)
    if (values[k] && decodeBypass())
      values[k] = -values[k];
}

int32_t
ZELResidualsDecoder::decode()
{
  int64_t m = 0;
  if (decodeBin(AttributeContexts::kGtN0)) {
    m = 1;
    if (decodeBin(AttributeContexts::kGtN1))
      m = 2 + decodeRemainder(0);
  }
  // The stream holds the magnitude minus 1, so this never returns 0; zero values come from the run
  // lengths.
  const int64_t a = m + 1;
  if (a > std::numeric_limits<int32_t>::max())
    throw std::runtime_error("attribute residual: value out of range");
  return decodeBypass() ? -int32_t(a) : int32_t(a);
}

//============================================================================
// Histogram estimator

namespace {

double
clampedCost(double p)
{
  // The two constants are -log2(0.999) and -log2(0.001), so the cost is held between those limits.
  if (p > 0.999)
    return 0.0014434168696687186;
  if (p <= 0.001)
    return 9.965784284662087;
  return -std::log2(p);
}

}  // namespace

void
ZELResidualsEntropyEstimator::init()
{
  // Starting each count at one keeps unseen values from having probability zero, and the totals of
  // 256 match those counts.
  std::fill(std::begin(symbolFreq0), std::end(symbolFreq0), 1);
  std::fill(std::begin(symbolFreq12), std::end(symbolFreq12), 1);
  symbolCount = componentCount = 256;
  zeroCount0 = zeroCount12 = 128;
}

void
ZELResidualsEntropyEstimator::update(uint32_t c)
{
  symbolCount++;
  if (c == 0)
    zeroCount0++;
  else
    symbolFreq0[std::min<uint32_t>(c - 1, 255)]++;
}

void
ZELResidualsEntropyEstimator::update(uint32_t c0, uint32_t c1, uint32_t c2)
{
  update(c0);
  componentCount += 2;
  if (c1 == 0 && c2 == 0) {
    zeroCount12++;
  } else {
    // Values are not shifted here, because one of the two may be 0 while the other is not.
    symbolFreq12[std::min<uint32_t>(c1, 255)]++;
    symbolFreq12[std::min<uint32_t>(c2, 255)]++;
  }
}

double
ZELResidualsEntropyEstimator::bitsDetail(uint32_t s, uint64_t total, const uint64_t* freq)
{
  double p = double(freq[std::min<uint32_t>(s, 255)]) / double(total);
  p = std::clamp(p, 0.001, 0.999);
  double bits = -std::log2(p);
  // Values in the shared last slot also pay for an escape code: s = 262 adds 2 * log2(8) + 1 = 7
  // bits.
  if (s >= 255)
    bits += 2 * std::floor(std::log2(double(s - 254))) + 1;
  return bits;
}

double
ZELResidualsEntropyEstimator::bits(uint32_t c) const
{
  if (c == 0)
    return clampedCost(double(zeroCount0) / double(symbolCount));
  return clampedCost(double(symbolCount - zeroCount0) / double(symbolCount))
    + bitsDetail(c - 1, symbolCount, symbolFreq0);
}

double
ZELResidualsEntropyEstimator::bits(uint32_t c0, uint32_t c1, uint32_t c2) const
{
  double b = bits(c0);
  if (c1 == 0 && c2 == 0)
    return b + clampedCost(double(zeroCount12) / double(symbolCount));
  return b + clampedCost(double(symbolCount - zeroCount12) / double(symbolCount))
    + bitsDetail(c1, componentCount, symbolFreq12)
    + bitsDetail(c2, componentCount, symbolFreq12);
}

int
numPredModesOf(const AttributeParameterSet& aps)
{
  // Three direct predictors with averaging allowed give 4 modes. The encoder's folding and the
  // decoder's unfolding both branch on this number.
  return aps.max_num_direct_predictors + (aps.direct_avg_predictor_disabled_flag ? 0 : 1);
}

ZELResidualsEncoder::ZELResidualsEncoder(const AttributeParameterSet& aps,
                                         const AttributeBrickHeader&,
                                         const AttributeContexts& ctxtMem)
  : ZELResidualsEncoder(numPredModesOf(aps), ctxtMem)
{}

void
ZELResidualsEncoder::start(const SequenceParameterSet& sps, int32_t count)
{
  start(sps.cabac_bypass_stream_enabled_flag, sps.bypassBinCodingWithoutProbUpdate, count);
}

ZELResidualsDecoder::ZELResidualsDecoder(const AttributeBrickHeader&,
                                         const AttributeContexts& ctxtMem)
  : ZELResidualsDecoder(ctxtMem)
{}

void
ZELResidualsDecoder::start(const SequenceParameterSet& sps, const uint8_t* data, int32_t size)
{
  // A negative size is treated as an empty buffer, as the cast to size_t would otherwise turn it
  // into a huge one.
  start(sps.cabac_bypass_stream_enabled_flag, sps.bypassBinCodingWithoutProbUpdate, data,
        size_t(std::max(size, 0)));
}

}  // namespace zel
