/*
 * Puts the attribute decoder behind an abstract interface, so users of the factory depend only on
 * decode and isReusable. The concrete class splits decoding into one method per pairing of colour
 * or reflectance with prediction, lifting or RAHT. The object keeps the levels of detail between
 * calls, while entropy contexts and inter-prediction state belong to the caller and travel as
 * arguments.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "attribute/AttributeCommon.h"
#include "attribute/AttributeLods.h"
#include "attribute/AttributeResiduals.h"
#include "attribute/quantization.h"
#include "core/PointSet3.h"
#include "syntax/hls.h"

namespace zel {

class AttributeDecoderIntf {
public:
  // Virtual because the factory's unique_ptr deletes the decoder through this base.
  virtual ~AttributeDecoderIntf();

  // Decodes one attribute of the slice from the brick data that follows
  // the parsed header.  pointCountMinus1 is the count the geometry brick
  // signals; skippedOctreeLevels the finest levels the decoder skipped.
  virtual void decode(const SequenceParameterSet& sps, const AttributeDescription& desc,
                      const AttributeParameterSet& aps, const AttributeBrickHeader& abh,
                      int32_t pointCountMinus1, int32_t skippedOctreeLevels,
                      const uint8_t* data, size_t size, AttributeContexts& ctxtMem,
                      ZELPointSet3& cloud, AttributeInterPredParams& interParams) = 0;

  // A const query, so it can be asked before decode without changing the kept levels of detail.
  virtual bool isReusable(const AttributeParameterSet& aps,
                          const AttributeBrickHeader& abh) const = 0;
};

std::unique_ptr<AttributeDecoderIntf> makeAttributeDecoder();

// decode changes lods, so calls on one object must not run at the same time.
class AttributeDecoder : public AttributeDecoderIntf {
public:
  ~AttributeDecoder() override;

  void decode(const SequenceParameterSet& sps, const AttributeDescription& desc,
              const AttributeParameterSet& aps, const AttributeBrickHeader& abh,
              int32_t pointCountMinus1, int32_t skippedOctreeLevels, const uint8_t* data,
              size_t size, AttributeContexts& ctxtMem, ZELPointSet3& cloud,
              AttributeInterPredParams& interParams) override;

  bool isReusable(const AttributeParameterSet& aps,
                  const AttributeBrickHeader& abh) const override;

  // Refers to the member itself: valid while the decoder lives, and a later Pred or Lift brick can
  // change what it shows.
  const AttributeLods& levelsOfDetail() const { return lods; }

  // This and the five decode methods below rely on what decode does first: parameters checked, dec
  // started, the value array sized to the cloud and, for Pred and Lift, lods prepared.
  void decodeColorsPred(const AttributeDescription& desc, const AttributeParameterSet& aps,
                        const AttributeBrickHeader& abh, const QpSet& qpSet,
                        ZELResidualsDecoder& dec, ZELPointSet3& cloud);
  void decodeReflectancesPred(const AttributeDescription& desc,
                              const AttributeParameterSet& aps,
                              const AttributeBrickHeader& abh, const QpSet& qpSet,
                              ZELResidualsDecoder& dec, ZELPointSet3& cloud,
                              const AttributeInterPredParams& inter);

  // The signalled count and the skipped levels are passed along because the cloud may hold fewer
  // points than were coded.
  void decodeColorsLift(const AttributeDescription& desc, const AttributeParameterSet& aps,
                        const AttributeBrickHeader& abh, const QpSet& qpSet,
                        int32_t pointCountMinus1, int32_t skippedLayers,
                        ZELResidualsDecoder& dec, ZELPointSet3& cloud);
  void decodeReflectancesLift(const AttributeDescription& desc,
                              const AttributeParameterSet& aps,
                              const AttributeBrickHeader& abh, const QpSet& qpSet,
                              int32_t pointCountMinus1, int32_t skippedLayers,
                              ZELResidualsDecoder& dec, ZELPointSet3& cloud,
                              const AttributeInterPredParams& inter);

  // inter is not const here, unlike in the Pred and Lift methods, because the transform-domain
  // prediction also writes coefficient stores that are kept across frames.
  void decodeColorsRaht(const AttributeDescription& desc, const AttributeParameterSet& aps,
                        const QpSet& qpSet, ZELResidualsDecoder& dec, ZELPointSet3& cloud,
                        AttributeInterPredParams& inter);
  void decodeReflectancesRaht(const AttributeDescription& desc,
                              const AttributeParameterSet& aps, const QpSet& qpSet,
                              ZELResidualsDecoder& dec, ZELPointSet3& cloud,
                              AttributeInterPredParams& inter);

  // Take a point's relative prediction mode out of its levels.
  static void decodePredModeRefl(const AttributeParameterSet& aps, int32_t& value,
                                 ZELPredictor& pred);
  // The three levels come in by reference so that the mode can be removed from them in place.
  static void decodePredModeColor(const AttributeParameterSet& aps, Vec3<int32_t>& values,
                                  ZELPredictor& pred);

private:
  // Prepared by decode for Pred and Lift only; a RAHT or Raw brick leaves the levels of an earlier
  // brick in place.
  AttributeLods lods;
};

}  // namespace zel
