#pragma once

#include <cstddef>
#include <cstdint>

#include "core/PointSet3.h"
#include "syntax/hls.h"

namespace zel {

// Reads raw attribute values in the fixed-length form or, when the
// parameter set asks for it, the variable-length form (an 8-bit byte count
// before every value).  Bits beyond the data read as 0.
struct AttrRawDecoder {
  static void decode(const AttributeDescription& desc, const AttributeParameterSet& aps,
                     const AttributeBrickHeader& abh, const uint8_t* data, size_t size,
                     ZELPointSet3& cloud);
};

}  // namespace zel
