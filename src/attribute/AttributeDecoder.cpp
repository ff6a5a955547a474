/*
 * Decodes one attribute of a slice into the point cloud, choosing a path by transform type and
 * component count. Raw bricks go straight to their own decoder. The others run through an entropy
 * decoder that starts from the caller's contexts and hands them back at the end, so bricks sharing
 * a context set must be decoded in coding order. The levels of detail outlive a call, and
 * isReusable tells whether they suit another brick.
 */
#include "attribute/AttributeDecoder.h"

#include <iostream>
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
  // Returns before the parameter check and the entropy decoder, so ctxtMem and lods stay untouched
  // for Raw.
  if (aps.transformType == AttributeEncoding::Raw) {
    AttrRawDecoder::decode(desc, aps, abh, data, size, cloud);
    return;
  }

  checkAttributeCodingParams(desc, aps);
  if (skippedOctreeLevels < 0)
    throw std::runtime_error("skipped octree levels must not be negative");
  // The entropy decoder takes its length as int32_t, so a larger size would not survive the cast
  // below.
  if (size > size_t(std::numeric_limits<int32_t>::max()))
    throw std::runtime_error("attribute brick data exceeds 2^31 - 1 bytes");

  const QpSet qpSet = deriveQpSet(desc, aps, abh);
  ZELResidualsDecoder decoder(abh, ctxtMem);
  decoder.start(sps, data, int32_t(size));

  const size_t n = cloud.getPointCount();
  if (n > size_t(INT32_MAX))
    throw std::runtime_error("attribute slice point count exceeds 2^31 - 1");
  const bool pred = aps.transformType == AttributeEncoding::Pred;
  const bool lift = aps.transformType == AttributeEncoding::Lift;
  const bool raht = aps.transformType == AttributeEncoding::RAHT;
  const bool color = desc.numDimensionsMinus1 == 2;
  const bool refl = desc.numDimensionsMinus1 == 0;
  // The value array needs one entry per point before a branch below fills it; one that already has
  // the right length is kept.
  if (color && cloud.colors.size() != n)
    cloud.setColorsPresent(true);
  if (refl && cloud.reflectances.size() != n)
    cloud.setReflectancesPresent(true);
  if (pred || lift)
    lods.prepare(desc, aps, abh, pointCountMinus1, skippedOctreeLevels, cloud, interParams);
  // The transform's coefficients belong to the whole coded tree: a cloud
  // with fewer points reads only some of them, as if they were all.
  if (raht && (skippedOctreeLevels > 0 || int64_t(n) != int64_t(pointCountMinus1) + 1))
    std::cerr << "Warning: the " << desc.label
              << " values of a partially decoded RAHT brick are not meaningful\n";

  // Colour under Pred and Lift gets no interParams, while both RAHT calls do. Only Lift also takes
  // the signalled point count and the skipped levels.
  if (refl && pred)
    decodeReflectancesPred(desc, aps, abh, qpSet, decoder, cloud, interParams);
  else if (refl && lift)
    decodeReflectancesLift(desc, aps, abh, qpSet, pointCountMinus1, skippedOctreeLevels,
                           decoder, cloud, interParams);
  else if (color && pred)
    decodeColorsPred(desc, aps, abh, qpSet, decoder, cloud);
  else if (color && lift)
    decodeColorsLift(desc, aps, abh, qpSet, pointCountMinus1, skippedOctreeLevels, decoder,
                     cloud);
  else if (refl && raht)
    decodeReflectancesRaht(desc, aps, qpSet, decoder, cloud, interParams);
  else if (color && raht)
    decodeColorsRaht(desc, aps, qpSet, decoder, cloud, interParams);

  decoder.stop();
  // An exception above skips this hand-over of the adapted contexts.
  ctxtMem = decoder.contexts();
}

// Empty lods tie the decoder to no earlier brick, so they suit any. Otherwise inter prediction
// counts only if both the parameter set and the brick header enable it, and parameters that cannot
// be turned into build parameters answer false instead of throwing.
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
