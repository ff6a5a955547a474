#pragma once

#include <cstdint>

#include "entropy/entropydirac.h"
#include "geometry/octree/geometry_octree_contexts.h"

namespace zel {

// The two directions of the octree syntax behind one interface, so that
// each element is written once and both coders take the same decisions.
// Every call takes the value the encoder knows; the encoder codes it and
// returns it, the decoder ignores it and returns what it reads.
struct OctreeEncodeIo {
  static constexpr bool kEncoder = true;
  EntropyEncoderWrapper* coder;

  int bit(int b, dirac::SchroContext& ctx)
  {
    coder->encode(b, ctx);
    return b;
  }
  int bypass(int b)
  {
    coder->encode(b);
    return b;
  }
  uint32_t expGolomb(uint32_t v, int k, dirac::SchroContext& ctx)
  {
    coder->encodeExpGolomb(v, k, ctx);
    return v;
  }
  int map(
    int b, CtxMapDynamicOBUF& m, CtxModelDynamicOBUF& model, int ctx1, int ctx2,
    int* nextFreeRow, uint8_t* pool)
  {
    encodeEvolve(coder, m, model, b, ctx1, ctx2, nextFreeRow, pool);
    return b;
  }
};

struct OctreeDecodeIo {
  static constexpr bool kEncoder = false;
  EntropyDecoderWrapper* coder;

  int bit(int, dirac::SchroContext& ctx) { return coder->decode(ctx); }
  int bypass(int) { return coder->decode(); }
  uint32_t expGolomb(uint32_t, int k, dirac::SchroContext& ctx)
  {
    return coder->decodeExpGolomb(k, ctx);
  }
  int map(
    int, CtxMapDynamicOBUF& m, CtxModelDynamicOBUF& model, int ctx1, int ctx2,
    int* nextFreeRow, uint8_t* pool)
  {
    return m.decodeEvolve(coder, model, ctx1, ctx2, nextFreeRow, pool);
  }
};

}  // namespace zel
