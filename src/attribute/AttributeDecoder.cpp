#include "attribute/AttributeDecoder.h"

#include <limits>
#include <stdexcept>

#include "attribute/attribute_raw_decoder.h"

namespace zel {

AttributeDecoderIntf::~AttributeDecoderIntf() = default;
AttributeDecoder::~AttributeDecoder() = default;

std::unique_ptr<AttributeDecoderIntf>
makeAttributeDecoder()
{
  return std::make_unique<AttributeDecoder>();
}

void
AttributeDecoder::decode(const SequenceParameterSet& sps, const AttributeDescription& desc,
                         const AttributeParameterSet& aps, const AttributeBrickHeader& abh,
                         int32_t pointCountMinus1, int32_t skippedOctreeLevels,
                         const uint8_t* data, size_t size, AttributeContexts& ctxtMem,
                         ZELPointSet3& cloud, AttributeInterPredParams& interParams)
{
  if (aps.transformType == AttributeEncoding::Raw) {
    AttrRawDecoder::decode(desc, aps, abh, data, size, cloud);
    return;
  }

  switch (aps.transformType) {
  case AttributeEncoding::RAHT:
    throw std::runtime_error("RAHT attribute coding is not yet available");
  case AttributeEncoding::Pred:
    throw std::runtime_error("attribute coding by prediction is not yet available");
  case AttributeEncoding::Lift:
    throw std::runtime_error("attribute coding by lifting is not yet available");
  default: break;
  }
  checkAttributeCodingParams(desc, aps);
  if (skippedOctreeLevels < 0)
    throw std::runtime_error("skipped octree levels must not be negative");
  if (size > size_t(std::numeric_limits<int32_t>::max()))
    throw std::runtime_error("attribute brick data exceeds 2^31 - 1 bytes");

  const QpSet qpSet = deriveQpSet(desc, aps, abh);
  ZELResidualsDecoder decoder(abh, ctxtMem);
  decoder.start(sps, data, int32_t(size));

  const size_t n = cloud.getPointCount();
  if (n > size_t(INT32_MAX))
    throw std::runtime_error("attribute slice point count exceeds 2^31 - 1");
  const bool predictive =
    aps.transformType == AttributeEncoding::Pred || aps.transformType == AttributeEncoding::Lift;
  if (predictive) {
    const bool inter = effectiveInterFlag(desc, interParams);
    if (!lods.empty() && lods.interBuilt && !inter)
      lods = AttributeLods();
    if (lods.empty())
      lods.generate(makeLodBuildParams(aps, abh), pointCountMinus1, skippedOctreeLevels,
                    cloud, inter, interParams);
  }

  (void)qpSet;
  decoder.stop();
  ctxtMem = decoder.contexts();
}

bool
AttributeDecoder::isReusable(const AttributeParameterSet& aps,
                             const AttributeBrickHeader& abh) const
{
  if (lods.empty())
    return true;
  try {
    return lods.isReusable(makeLodBuildParams(aps, abh),
                           aps.attributeInterPredictionEnabled && abh.attrInterPredFlag);
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace zel
