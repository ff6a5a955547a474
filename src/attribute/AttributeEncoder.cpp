/*
 * Codes one attribute of a point cloud as a header followed by residual bytes, and estimates
 * typical point spacing. encode() clamps the input, hands raw coding off early, and otherwise
 * prepares levels of detail, runs one coding method and writes the header. The coding methods
 * overwrite the cloud with rebuilt values and reach the header through the abh member, so it must
 * be set before they run. For reflectance with inter prediction, two passes can compete on cost.
 * The levels kept in lods afterwards are what isReusable() compares with the next parameter set.
 */
#include "attribute/AttributeEncoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "attribute/attribute_raw_encoder.h"
#include "syntax/io_hls.h"

namespace zel {

namespace {

// Values wider than the bit depth cannot be coded as they are (raw coding
// keeps only their low bits); they are coded clamped, so that the cloud
// holds what the decoder rebuilds.  A bit depth outside 0 to 16 is left
// to the coders to refuse.
void
clampToBitDepth(const AttributeDescription& desc, ZELPointSet3& cloud)
{
  if (desc.bitdepth < 0 || desc.bitdepth > 16)
    return;
  // The shift is done in 32 bits, so a depth of 16 gives 65535 without overflow; a depth of 8
  // gives 255 and a depth of 0 gives 0.
  const uint16_t maxv = uint16_t((1u << desc.bitdepth) - 1);
  if (desc.numDimensionsMinus1 == 0) {
    for (auto& r : cloud.reflectances)
      r = std::min(r, maxv);
  } else if (desc.numDimensionsMinus1 == 2) {
    for (auto& c : cloud.colors)
      for (int k = 0; k < 3; k++)
        c[k] = std::min(c[k], maxv);
  }
}

}  // namespace

AttributeEncoderIntf::~AttributeEncoderIntf() = default;
AttributeEncoder::~AttributeEncoder() = default;

std::unique_ptr<AttributeEncoderIntf>
makeAttributeEncoder()
{
  return std::make_unique<AttributeEncoder>();
}

void
AttributeEncoder::encode(const SequenceParameterSet& sps, const AttributeDescription& desc,
                         const AttributeParameterSet& apsIn, AttributeBrickHeader& abhRef,
                         AttributeContexts& ctxtMem, ZELPointSet3& cloud,
                         PayloadBuffer* payload, AttributeInterPredParams& interParams)
{
  clampToBitDepth(desc, cloud);
  // Raw coding returns before lods, lastSps and abh are touched, so they stay as an earlier call
  // left them.
  if (apsIn.transformType == AttributeEncoding::Raw) {
    AttrRawEncoder::encode(sps, desc, apsIn, abhRef, cloud, payload);
    return;
  }
  checkAttributeCodingParams(desc, apsIn);
  // Code with the parameter set exactly as the decoder will parse it.
  const AttributeParameterSet aps = apsAsCoded(sps, apsIn);
  // Kept so that isReusable() can put a later parameter set through the same apsAsCoded()
  // conversion before comparing.
  lastSps = sps;
  haveSps = true;

  abh = &abhRef;
  const QpSet qpSet = deriveQpSet(desc, aps, abhRef);
  const size_t n = cloud.getPointCount();
  // Point indices and counts are passed on as int32_t, so a larger slice has to be refused before
  // the narrowing.
  if (n > size_t(INT32_MAX))
    throw std::runtime_error("attribute slice point count exceeds 2^31 - 1");
  const int32_t N = int32_t(n);
  const bool pred = aps.transformType == AttributeEncoding::Pred;
  const bool lift = aps.transformType == AttributeEncoding::Lift;
  const bool raht = aps.transformType == AttributeEncoding::RAHT;
  const bool color = desc.numDimensionsMinus1 == 2;
  const bool refl = desc.numDimensionsMinus1 == 0;
  if (color && !cloud.hasColors())
    throw std::runtime_error("the cloud carries no colours to code");
  if (refl && !cloud.hasReflectances())
    throw std::runtime_error("the cloud carries no reflectances to code");

  if (pred || lift)
    lods.prepare(desc, aps, abhRef, N - 1, 0, cloud, interParams);

  // Both passes start from the same ctxtMem, which is replaced only at the end with the contexts
  // of the winning pass.
  ZELResidualsEncoder primary(aps, abhRef, ctxtMem);
  primary.start(sps, N);
  ZELResidualsEncoder second(aps, abhRef, ctxtMem);
  ZELPointSet3 spare;
  if (interParams.enableSliceRdo && interParams.enableAttrInterPred) {
    second.start(sps, N);
    // The weight of one byte against distortion is sqrt(0.85 * 2^(qpMinus4 / 3)). With qpMinus4 at
    // 30 that is sqrt(870.4), about 29.5.
    interParams.rdoLambda =
      std::pow(std::pow(2.0, double(aps.qpMinus4 / 3)) * 0.85, 0.5);
    // The first pass overwrites the cloud with rebuilt values, so the second needs this copy of
    // the clamped input.
    spare = cloud;
  }

  if (refl && pred)
    encodeReflectancesPred(desc, aps, qpSet, cloud, primary, interParams);
  else if (refl && lift)
    encodeReflectancesLift(desc, aps, qpSet, cloud, primary, interParams);
  else if (color && pred)
    encodeColorsPred(desc, aps, qpSet, cloud, primary);
  else if (color && lift)
    encodeColorsLift(desc, aps, qpSet, cloud, primary);
  else if (refl && raht)
    encodeReflectancesTransformRaht(desc, aps, qpSet, cloud, primary, interParams);
  else if (color && raht)
    encodeColorsTransformRaht(desc, aps, qpSet, cloud, primary, interParams);

  const ZELResidualsEncoder* winner = &primary;
  int64_t byteCount = 0;
  if (refl && (pred || lift) && interParams.enableSliceRdo && interParams.enableAttrInterPred) {
    // Code the slice a second time without the reference frame and keep
    // the cheaper pass.
    const int64_t s1 = primary.stop();
    interParams.codedSize = int32_t(s1);
    // The coding methods leave their distortion in interParams, so it is read here before being
    // reset for the second pass.
    const double j1 = double(s1) * interParams.rdoLambda + interParams.distortion;
    interParams.enableAttrInterPred = false;
    interParams.distortion = 0;
    // generate() below replaces lods. The old levels come back if the first pass wins, so that
    // lods matches the pass written out.
    AttributeLods saved = lods;
    lods.generate(makeLodBuildParams(aps, abhRef), int32_t(spare.getPointCount()) - 1, 0,
                  spare, false, interParams);
    if (pred)
      encodeReflectancesPred(desc, aps, qpSet, spare, second, interParams);
    else
      encodeReflectancesLift(desc, aps, qpSet, spare, second, interParams);
    const int64_t s2 = second.stop();
    interParams.codedSize = int32_t(s2);
    interParams.enableAttrInterPred = true;
    const double j2 = double(s2) * interParams.rdoLambda + interParams.distortion;
    // A tie keeps the first pass. If the second wins, its rebuilt reflectances, bytes, contexts
    // and levels must be taken together.
    if (j1 > j2) {
      cloud.reflectances = spare.reflectances;
      winner = &second;
      byteCount = s2;
      abhRef.attrInterPredFlag = false;
      // Nor does the slice predict from a second reference: a decoder
      // seeing only the inter flag clear would still take that one.
      abhRef.attrInterRefUnsuitable = true;
      interParams.enableAttrInterPred = false;
    } else {
      lods = std::move(saved);
      byteCount = s1;
    }
  } else {
    byteCount = primary.stop();
  }

  // The header is written only now because coding fills its coefficient lists and the choice of
  // pass may change its inter flags.
  fitHeaderCoefficientLists(desc, aps, abhRef);
  write(sps, aps, abhRef, payload);
  abh = nullptr;
  const char* bytes = reinterpret_cast<const char*>(winner->buffer());
  payload->insert(payload->end(), bytes, bytes + byteCount);
  ctxtMem = winner->contexts();
}

bool
AttributeEncoder::isReusable(const AttributeParameterSet& aps,
                             const AttributeBrickHeader& abhIn) const
{
  // Without levels there is nothing that could conflict with the new parameter set.
  if (lods.empty())
    return true;
  try {
    const AttributeParameterSet coded = haveSps ? apsAsCoded(lastSps, aps) : aps;
    return lods.isReusable(makeLodBuildParams(coded, abhIn),
                           coded.attributeInterPredictionEnabled && abhIn.attrInterPredFlag);
  } catch (const std::runtime_error&) {
    // A set the coders cannot accept fails on its own coder.
    return false;
  }
}

// Takes the squared distance to the nearest point in the window for each sampled point, picks the
// percentile sample g, and returns the smallest e with 3 * 4^e >= g. For g = 50 the thresholds 12
// and 48 are too small and 192 fits, so the result is 3.
int32_t
estimateDist2(const ZELPointSet3& cloud, int32_t step, int32_t window, float percentile)
{
  const int64_t N = int64_t(cloud.getPointCount());
  if (N < 2)
    return 0;
  // A step below 1 would keep the sampling loop from advancing.
  const int64_t stride = std::max<int32_t>(step, 1);
  const int64_t win = std::max<int32_t>(window, 0);
  std::vector<int64_t> samples;
  for (int64_t i = 0; i < N; i += stride) {
    int64_t best = std::numeric_limits<int64_t>::max();
    const auto& a = cloud[size_t(i)];
    for (int64_t j = std::max<int64_t>(0, i - win); j <= std::min(N - 1, i + win); j++) {
      if (j == i)
        continue;
      const auto& b = cloud[size_t(j)];
      uint64_t d = 0;
      for (int k = 0; k < 3; k++) {
        // A negative difference wraps in unsigned arithmetic, but its square still comes out
        // right: -3 gives 9.
        const uint64_t e = uint64_t(int64_t(a[k]) - b[k]);
        d += e * e;
      }
      best = std::min(best, int64_t(std::min<uint64_t>(d, uint64_t(INT64_MAX))));
    }
    samples.push_back(best);
  }
  // The percentile picks a sample; values outside [0, 1) take the end ones.
  const float pos = float(samples.size()) * percentile;
  // With 10 samples and a percentile of 0.85, pos is 8.5 and sample 8 is taken.
  int64_t k = pos >= float(samples.size()) ? int64_t(samples.size()) - 1
    : pos <= 0.0f                          ? 0
                                           : int64_t(pos);
  k = std::clamp<int64_t>(k, 0, int64_t(samples.size()) - 1);
  // Only the k-th smallest sample is needed, so a full sort is avoided.
  std::nth_element(samples.begin(), samples.begin() + k, samples.end());
  const int64_t g = samples[size_t(k)];
  if (g <= 3)
    return 0;
  for (int e = 1; e <= 20; e++)
    if ((int64_t(3) << (2 * e)) >= g)
      return e;
  return 20;
}

}  // namespace zel
