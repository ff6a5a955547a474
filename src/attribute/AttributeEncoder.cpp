#include "attribute/AttributeEncoder.h"

#include <stdexcept>

#include "attribute/attribute_raw_encoder.h"
#include "syntax/io_hls.h"

namespace zel {

AttributeEncoderIntf::~AttributeEncoderIntf() = default;
AttributeEncoder::~AttributeEncoder() = default;

std::unique_ptr<AttributeEncoderIntf>
makeAttributeEncoder()
{
  return std::make_unique<AttributeEncoder>();
}

namespace {

void
refuseUnavailable(AttributeEncoding t)
{
  switch (t) {
  case AttributeEncoding::RAHT:
    throw std::runtime_error("RAHT attribute coding is not yet available");
  case AttributeEncoding::Pred:
    throw std::runtime_error("attribute coding by prediction is not yet available");
  case AttributeEncoding::Lift:
    throw std::runtime_error("attribute coding by lifting is not yet available");
  default: break;
  }
}

}  // namespace

void
AttributeEncoder::encode(const SequenceParameterSet& sps, const AttributeDescription& desc,
                         const AttributeParameterSet& apsIn, AttributeBrickHeader& abhRef,
                         AttributeContexts& ctxtMem, ZELPointSet3& cloud,
                         PayloadBuffer* payload, AttributeInterPredParams& interParams)
{
  if (apsIn.transformType == AttributeEncoding::Raw) {
    AttrRawEncoder::encode(sps, desc, apsIn, abhRef, cloud, payload);
    return;
  }

  refuseUnavailable(apsIn.transformType);
  checkAttributeCodingParams(desc, apsIn);
  // Code with the parameter set exactly as the decoder will parse it.
  const AttributeParameterSet aps = apsAsCoded(sps, apsIn);
  lastSps = sps;
  haveSps = true;

  abh = &abhRef;
  const QpSet qpSet = deriveQpSet(desc, aps, abhRef);
  const size_t n = cloud.getPointCount();
  if (n > size_t(INT32_MAX))
    throw std::runtime_error("attribute slice point count exceeds 2^31 - 1");
  const int32_t N = int32_t(n);

  const bool predictive =
    aps.transformType == AttributeEncoding::Pred || aps.transformType == AttributeEncoding::Lift;
  if (predictive) {
    const bool inter = effectiveInterFlag(desc, interParams);
    if (!lods.empty() && lods.interBuilt && !inter)
      lods = AttributeLods();
    if (lods.empty())
      lods.generate(makeLodBuildParams(aps, abhRef), N - 1, 0, cloud, inter, interParams);
  }

  ZELResidualsEncoder primary(aps, abhRef, ctxtMem);
  primary.start(sps, N);

  (void)qpSet;
  const int64_t byteCount = primary.stop();

  fitHeaderCoefficientLists(desc, aps, abhRef);
  write(sps, aps, abhRef, payload);
  abh = nullptr;
  const uint8_t* bytes = primary.buffer();
  payload->insert(payload->end(), reinterpret_cast<const char*>(bytes),
                  reinterpret_cast<const char*>(bytes) + byteCount);
  ctxtMem = primary.contexts();
}

bool
AttributeEncoder::isReusable(const AttributeParameterSet& aps,
                             const AttributeBrickHeader& abhIn) const
{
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

}  // namespace zel
