#pragma once

#include <memory>
#include <vector>

#include "attribute/AttributeCommon.h"
#include "attribute/AttributeLods.h"
#include "attribute/AttributeResiduals.h"
#include "attribute/quantization.h"
#include "core/PointSet3.h"
#include "syntax/PayloadBuffer.h"
#include "syntax/hls.h"

namespace zel {

class AttributeEncoderIntf {
public:
  virtual ~AttributeEncoderIntf();

  // Appends the attribute brick (header, then data) to the payload and
  // leaves the reconstructed values in the cloud.
  virtual void encode(const SequenceParameterSet& sps, const AttributeDescription& desc,
                      const AttributeParameterSet& aps, AttributeBrickHeader& abh,
                      AttributeContexts& ctxtMem, ZELPointSet3& cloud,
                      PayloadBuffer* payload, AttributeInterPredParams& interParams) = 0;

  // Whether this coder may code the next attribute brick of the slice,
  // keeping its levels of detail.
  virtual bool isReusable(const AttributeParameterSet& aps,
                          const AttributeBrickHeader& abh) const = 0;
};

std::unique_ptr<AttributeEncoderIntf> makeAttributeEncoder();

// The exponent of the typical squared distance between neighbouring points
// of the cloud (threshold 3 * 4^e), from every step-th point and the points
// at most `window` places from it.
int32_t estimateDist2(const ZELPointSet3& cloud, int32_t step, int32_t window,
                      float percentile);

class AttributeEncoder : public AttributeEncoderIntf {
public:
  ~AttributeEncoder() override;

  void encode(const SequenceParameterSet& sps, const AttributeDescription& desc,
              const AttributeParameterSet& aps, AttributeBrickHeader& abh,
              AttributeContexts& ctxtMem, ZELPointSet3& cloud, PayloadBuffer* payload,
              AttributeInterPredParams& interParams) override;

  bool isReusable(const AttributeParameterSet& aps,
                  const AttributeBrickHeader& abh) const override;

  const AttributeLods& levelsOfDetail() const { return lods; }

  // Prediction over levels of detail.
  void encodeColorsPred(const AttributeDescription& desc, const AttributeParameterSet& aps,
                        const QpSet& qpSet, ZELPointSet3& cloud, ZELResidualsEncoder& enc);
  void encodeReflectancesPred(const AttributeDescription& desc,
                              const AttributeParameterSet& aps, const QpSet& qpSet,
                              ZELPointSet3& cloud, ZELResidualsEncoder& enc,
                              AttributeInterPredParams& inter);

  // The lifting transform.
  void encodeColorsLift(const AttributeDescription& desc, const AttributeParameterSet& aps,
                        const QpSet& qpSet, ZELPointSet3& cloud, ZELResidualsEncoder& enc);
  void encodeReflectancesLift(const AttributeDescription& desc,
                              const AttributeParameterSet& aps, const QpSet& qpSet,
                              ZELPointSet3& cloud, ZELResidualsEncoder& enc,
                              AttributeInterPredParams& inter);

  // The region-adaptive hierarchical transform.
  void encodeColorsTransformRaht(const AttributeDescription& desc,
                                 const AttributeParameterSet& aps, const QpSet& qpSet,
                                 ZELPointSet3& cloud, ZELResidualsEncoder& enc,
                                 AttributeInterPredParams& inter);
  void encodeReflectancesTransformRaht(const AttributeDescription& desc,
                                       const AttributeParameterSet& aps, const QpSet& qpSet,
                                       ZELPointSet3& cloud, ZELResidualsEncoder& enc,
                                       AttributeInterPredParams& inter);

  // Per-level coefficients (quarter units) with which the first colour
  // component predicts the other two; estimated from the input colours.
  std::vector<Vec3<int8_t>> computeInterComponentPredictionCoeffs(
    const AttributeParameterSet& aps, const ZELPointSet3& cloud);

  // Per-level coefficients with which the second component predicts the
  // third, estimated from the transformed values.
  std::vector<int8_t> computeLastComponentPredictionCoeff(
    const AttributeParameterSet& aps, const std::vector<Vec3<int64_t>>& values) const;

  // The mode decision of one eligible point.
  void decidePredModeRefl(const AttributeDescription& desc, const AttributeParameterSet& aps,
                          const ZELPointSet3& cloud, uint32_t lodIndex, ZELPredictor& pred,
                          ZELResidualsEncoder& enc, const Quantizer& quant,
                          const AttributeInterPredParams& inter) const;
  void decidePredModeColor(const AttributeDescription& desc, const AttributeParameterSet& aps,
                           const ZELPointSet3& cloud, uint32_t lodIndex, ZELPredictor& pred,
                           ZELResidualsEncoder& enc, Vec3<int8_t> icpCoeff,
                           const Quantizer& qLuma, const Quantizer& qChroma) const;

  static int64_t computeReflectanceResidual(uint64_t value, uint64_t prediction,
                                            const Quantizer& q);
  static Vec3<int64_t> computeColorResiduals(const AttributeParameterSet& aps,
                                             const Vec3<uint16_t>& color,
                                             const Vec3<uint16_t>& prediction,
                                             Vec3<int8_t> icpCoeff, const Quantizer& qLuma,
                                             const Quantizer& qChroma);
  static int computeColorDistortions(const AttributeDescription& desc,
                                     const Vec3<uint16_t>& color,
                                     const Vec3<uint16_t>& prediction,
                                     const Quantizer& qLuma, const Quantizer& qChroma);

  // Carry a point's relative prediction mode in the low bits of its levels.
  static void encodePredModeRefl(const AttributeParameterSet& aps, int mode, int32_t& value);
  static void encodePredModeColor(const AttributeParameterSet& aps, int mode,
                                  Vec3<int32_t>& values);

private:
  // The brick header being coded, between its setting and its writing.
  AttributeBrickHeader* abh = nullptr;
  AttributeLods lods;
  // What isReusable needs to see a parameter set as the decoder will.
  bool haveSps = false;
  SequenceParameterSet lastSps;
};

}  // namespace zel
