#include "attribute/AttributeCommon.h"

#include "core/tables.h"

namespace zel {

int64_t
mortonAddr(const Vec3<int32_t>& p)
{
  const uint32_t x = uint32_t(p[0]);
  const uint32_t y = uint32_t(p[1]);
  const uint32_t z = uint32_t(p[2]);
  const uint64_t lo = kMortonCode256X[x & 255] | kMortonCode256Y[y & 255]
    | kMortonCode256Z[z & 255];
  const uint64_t mid = kMortonCode256X[(x >> 8) & 255]
    | kMortonCode256Y[(y >> 8) & 255] | kMortonCode256Z[(z >> 8) & 255];
  const uint64_t hi = kMortonCode256X[(x >> 16) & 255]
    | kMortonCode256Y[(y >> 16) & 255] | kMortonCode256Z[(z >> 16) & 255];
  // Unsigned so that the bits pushed past bit 63 are simply dropped.
  return int64_t(lo | ((mid | (hi << 24)) << 24));
}

}  // namespace zel
