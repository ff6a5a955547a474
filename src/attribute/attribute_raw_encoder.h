#pragma once

#include "core/PointSet3.h"
#include "syntax/PayloadBuffer.h"
#include "syntax/hls.h"

namespace zel {

// Stores attribute values uncompressed, in the slice's point order, each
// as its low `bitdepth` bits, most significant first, padded with zero
// bits to a whole byte at the end.
struct AttrRawEncoder {
  static void encode(const SequenceParameterSet& sps, const AttributeDescription& desc,
                     const AttributeParameterSet& aps, const AttributeBrickHeader& abh,
                     const ZELPointSet3& cloud, PayloadBuffer* payload);
};

}  // namespace zel
