/*
 * Derives the quantisation parameters of a brick from its parameter set and header, and turns them
 * into step sizes. deriveQpSet gathers the layer QPs, regions and transform offsets once, checking
 * list lengths on the way. Later lookups combine a layer's QP with caller or region offsets, clamp
 * the sum and build a luma and chroma quantiser pair.
 */
#include "attribute/quantization.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "syntax/hls.h"

namespace zel {

const int16_t kQpStep[6] = {161, 181, 203, 228, 256, 287};
const int32_t kQpStepRecip[6] = {416825, 370767, 330586, 294337, 262144, 233829};

Quantizer::Quantizer(int32_t qp)
{
  // The remainder picks the table entry and the quotient the number of doublings. QP 10 gives
  // entry 4 shifted once: step 512 (2.0) and reciprocal 131072.
  const int32_t q = std::clamp(qp, 4, kQuantizerMaxQp);
  stepSize = int32_t(kQpStep[q % 6]) << (q / 6);
  stepSizeRecip = kQpStepRecip[q % 6] >> (q / 6);
}

int64_t
Quantizer::quantize(int64_t x) const
{
  // The fractional bits of x and of the step cancel, leaving a whole level. At QP 10, x = 340
  // gives 0 and 342 gives 1, as a level is reached at two thirds of a step.
  return quantizeScaled(x * stepSizeRecip);
}

std::array<Quantizer, 2>
QpSet::quantizers64(int layer, int64_t lumaOffset, int64_t chromaOffset) const
{
  // Offsets from a damaged stream saturate rather than overflow the sums.
  auto sum = [](int64_t a, int64_t b) {
    int64_t r;
    // A sum overflows only when both terms have the same sign, so the sign of a tells which limit
    // applies.
    return __builtin_add_overflow(a, b, &r) ? (a < 0 ? INT64_MIN : INT64_MAX) : r;
  };
  const auto& qp = layers[size_t(layer)];
  // The lower bound is applied last, so 4 wins even when a bit depth of 0 makes maxQp 3.
  const int64_t luma = std::max<int64_t>(std::min<int64_t>(sum(qp[0], lumaOffset), maxQp), 4);
  // Chroma is relative to the luma QP after clamping: with maxQp 51, a luma sum of 60 and a chroma
  // offset of -3 give 48.
  const int64_t chroma = std::max<int64_t>(
    std::min<int64_t>(sum(sum(qp[1], chromaOffset), luma), maxQp), 4);
  // Added after the clamp, so the final QP may exceed maxQp.
  return {Quantizer(int32_t(luma + fixedPointQpOffset)),
          Quantizer(int32_t(chroma + fixedPointQpOffset))};
}

std::array<int32_t, 2>
QpSet::regionQpOffset(const Vec3<int32_t>& pos) const
{
  for (const auto& r : regions)
    if (r.region.contains(pos))
      return r.qpOffset;
  return {0, 0};
}

std::array<int64_t, 2>
deriveQps(const AttributeParameterSet& aps, const AttributeBrickHeader& abh, int layer)
{
  int64_t qp = int64_t(aps.qpMinus4) + 4;
  int64_t chroma = aps.qpChromaOffset;
  if (aps.aps_slice_qp_deltas_present_flag) {
    qp += abh.attrQpDeltaLuma;
    chroma += abh.attrQpDeltaChroma;
  }
  // Without layer offsets, the same QPs result for every layer index.
  if (!abh.qpLayerOffsetsLuma.empty()) {
    qp += abh.qpLayerOffsetsLuma[size_t(layer)];
    chroma += abh.qpLayerOffsetsChroma[size_t(layer)];
  }
  return {qp, chroma};
}

QpLayers
deriveLayerQps(const AttributeParameterSet& aps, const AttributeBrickHeader& abh)
{
  const size_t n = abh.qpLayerOffsetsLuma.size();
  if (n > kMaxQpLayers)
    throw std::runtime_error("qpLayerOffsetsLuma: too many QP layers");
  // Checked before the loop, since deriveQps indexes both lists with the luma index.
  if (abh.qpLayerOffsetsChroma.size() < n)
    throw std::runtime_error("qpLayerOffsetsChroma: fewer entries than qpLayerOffsetsLuma");
  QpLayers layers;
  // Runs at least once, so a header without layer offsets still yields the one layer that QpSet
  // requires.
  for (size_t i = 0; i < std::max<size_t>(n, 1); i++)
    layers.push_back(deriveQps(aps, abh, int(i)));
  return layers;
}

std::vector<QpRegionOffset>
deriveQpRegions(const AttributeParameterSet&, const AttributeBrickHeader& abh)
{
  if (abh.qpRegions.size() > kMaxQpRegions)
    throw std::runtime_error("qpRegions: too many QP regions");
  std::vector<QpRegionOffset> regions;
  // Header order is kept, which decides the offset where regions overlap.
  for (const auto& r : abh.qpRegions) {
    QpRegionOffset q;
    q.qpOffset = {r.regionQpOffset[0], r.regionQpOffset[1]};
    q.region.min = r.regionOrigin;
    // The far face belongs to the region: it spans size + 1 positions.
    for (int k = 0; k < 3; k++)
      q.region.max[k] = int32_t(std::min<int64_t>(
        int64_t(r.regionOrigin[k]) + r.regionSize[k], std::numeric_limits<int32_t>::max()));
    regions.push_back(q);
  }
  return regions;
}

RahtAcCoeffQps
deriveRahtAcCoeffQpOffsets(const AttributeParameterSet&, const AttributeBrickHeader& abh)
{
  const auto& luma = abh.rahtAcCoeffQpOffsetsLuma;
  const auto& chroma = abh.rahtAcCoeffQpOffsetsChroma;
  if (luma.size() > kMaxRahtQpLayers)
    throw std::runtime_error("rahtAcCoeffQpOffsetsLuma: too many layers");
  if (chroma.size() < luma.size())
    throw std::runtime_error("rahtAcCoeffQpOffsetsChroma: fewer layers than luma");
  RahtAcCoeffQps out(luma.size());
  for (size_t i = 0; i < luma.size(); i++) {
    if (luma[i].size() < 7 || chroma[i].size() < 7)
      throw std::runtime_error("rahtAcCoeffQpOffsets: a layer holds fewer than 7 offsets");
    for (int k = 0; k < 7; k++)
      out[i][size_t(k)] = {luma[i][size_t(k)], chroma[i][size_t(k)]};
  }
  return out;
}

QpSet
deriveQpSet(const AttributeDescription& desc, const AttributeParameterSet& aps,
            const AttributeBrickHeader& abh)
{
  if (desc.bitdepth < 0 || desc.bitdepth > 16)
    throw std::runtime_error("bitdepth: attribute bit depth must be 0 to 16");
  QpSet set;
  set.layers = deriveLayerQps(aps, abh);
  set.regions = deriveQpRegions(aps, abh);
  set.rahtAcCoeffQps = deriveRahtAcCoeffQpOffsets(aps, abh);
  set.maxQp = 6 * desc.bitdepth + 3;
  // 24 is four doublings, making each step 16 times larger.
  set.fixedPointQpOffset = aps.transformType == AttributeEncoding::Lift ? 24 : 0;
  return set;
}

}  // namespace zel
