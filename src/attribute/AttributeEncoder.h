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

private:
  // The brick header being coded, between its setting and its writing.
  AttributeBrickHeader* abh = nullptr;
  AttributeLods lods;
  // What isReusable needs to see a parameter set as the decoder will.
  bool haveSps = false;
  SequenceParameterSet lastSps;
};

}  // namespace zel
