#pragma once

#include <cstdint>

#include "entropy/entropydirac.h"
#include "geometry/octree/geometry_octree_contexts.h"

namespace zel {

// The two directions of the octree syntax behind one interface (the
// entropy coder's, with the dynamic context maps), so that each element is
// written once and both coders take the same decisions.
struct OctreeEncodeIo : EntropyEncodeIo {
  int map(
    int b, CtxMapDynamicOBUF& m, CtxModelDynamicOBUF& model, int ctx1, int ctx2,
    int* nextFreeRow, uint8_t* pool)
  {
    encodeEvolve(coder, m, model, b, ctx1, ctx2, nextFreeRow, pool);
    return b;
  }
};

struct OctreeDecodeIo : EntropyDecodeIo {
  int map(
    int, CtxMapDynamicOBUF& m, CtxModelDynamicOBUF& model, int ctx1, int ctx2,
    int* nextFreeRow, uint8_t* pool)
  {
    return m.decodeEvolve(coder, model, ctx1, ctx2, nextFreeRow, pool);
  }
};

}  // namespace zel
