#pragma once

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "entropy/entropydirac.h"
#include "geometry/octree/DualLutCoder.h"

namespace zel {

// The probability model behind a dynamic context map: 32 adaptive contexts,
// one per probability class, each held between two slowly moving bounds.
struct CtxModelDynamicOBUF {
  static const int32_t kContextsInitProbability[32];
  static const uint16_t obufSingleBoundOrigin[33];

  uint16_t A[32];  // the contexts that code
  uint16_t B[33];  // class j lies between B[j + 1] and B[j]

  CtxModelDynamicOBUF();

  bool operator==(const CtxModelDynamicOBUF&) const = default;
};

// The look-up rows shared by the maps that refine into leaves.
constexpr int kCtxMapLutRows = 20000;
constexpr int kCtxMapLutPoolSize = kCtxMapLutRows * 16;

// Per-bin update of an 8-bit probability state.
extern const uint8_t kCtxMapDynamicOBUFDelta[16];

// A context map keyed by (ctx1, ctx2).  It starts with one statistic per
// ctx2 covering every ctx1 and splits that span as it is used, down to a
// leaf that owns a row of 16 states in a shared look-up pool.
struct CtxMapDynamicOBUF {
  // One statistic: a span's kind (4 + log2 of its width in ctx1 >> 4
  // values; 3 for a leaf), state and hit count, or for a leaf its row in
  // the pool (state * 256 + hits).  The three share one entry so that a
  // bin reads them in one cache line.
  struct Entry {
    uint8_t kind;
    uint8_t state;
    uint8_t hits;

    bool operator==(const Entry&) const = default;
  };

  uint32_t kCtx1Count = 0;  // 0: not set up
  int32_t kCtx2Count = 0;
  // Column by column: entry (t, ctx2) at ctx2 << ctx1TreeBits | t, so that
  // the spans of a column, which split in halves, lie side by side.
  std::vector<Entry> entries;
  int32_t ctx1TreeBits = 0;
  int32_t ctx1LutBits = 0;
  // The shape the arrays hold (ctx1 tree bits, ctx2 count), kept by clear()
  // so that the next reset() of that shape restores only what was used.
  int32_t heldTreeBits = -1;
  int32_t heldCtx2Count = 0;

  // Sets the map up with 2^(treeBits + 4) values of ctx1 and ctx2Count
  // values of ctx2: one root span per ctx2 with state 127, every other
  // entry 0.  Arrays that already hold this shape are restored column by
  // column, and only in the columns that were used since the last reset,
  // so that a brick that codes a few bins pays for those alone.
  void reset(int treeBits, int ctx2Count);

  // The same for a caller that configures the map on its own: every entry
  // is cleared and root ctx2 takes state rootStates[ctx2] (127 when null).
  void resetStandalone(int treeBits, int ctx2Count, const uint8_t* rootStates);

  // Takes the map out of use and zeroes the header; the arrays stay for
  // the next reset().
  void clear();

  bool isSetUp() const { return kCtx1Count != 0; }

  // The statistic of ctx1 >> 4 = t in column ctx2.
  Entry& at(int t, int ctx2) { return entries[(size_t(ctx2) << ctx1TreeBits) | size_t(t)]; }
  const Entry& at(int t, int ctx2) const
  {
    return entries[(size_t(ctx2) << ctx1TreeBits) | size_t(t)];
  }

  // Asks for the statistic of (ctx1, ctx2) ahead of its use.
  void prefetch(int ctx1, int ctx2) const
  {
    __builtin_prefetch(entries.data() + ((size_t(ctx2) << ctx1TreeBits) | size_t(ctx1 >> 4)));
  }

  // Decodes one bin and evolves the map and the model.
  int decodeEvolve(
    EntropyDecoderWrapper* decoder, CtxModelDynamicOBUF& model, int ctx1,
    int ctx2, int* nextFreeRow, uint8_t* lutPool)
  {
    auto code = [&](int state) {
      const int j = state >> 3;
      return decoder->decode(j, model.A[j], model.B);
    };
    return evolve(code, ctx1, ctx2, nextFreeRow, lutPool);
  }

  // Evolves the map with bin and returns the state the bin is to be coded
  // with (its class is state >> 3 of the model).
  int getEvolve(bool bin, int ctx1, int ctx2, int* nextFreeRow, uint8_t* lutPool);

  bool operator==(const CtxMapDynamicOBUF&) const = default;

private:
  friend void encodeEvolve(
    EntropyEncoderWrapper*, CtxMapDynamicOBUF&, CtxModelDynamicOBUF&, int, int, int,
    int*, uint8_t*);

  // The evolution shared by both directions; code(state) codes or
  // decodes the bin with the state's class and returns it.  Inline: every
  // occupancy bit runs through it.
  template <typename Coder>
  int evolve(Coder&& code, int ctx1, int ctx2, int* nextFreeRow, uint8_t* lutPool)
  {
    assert(ctx1 >= 0 && uint32_t(ctx1) < kCtx1Count);
    assert(ctx2 >= 0 && ctx2 < kCtx2Count);
    const int t = ctx1 >> 4;
    Entry* const column = entries.data() + (size_t(ctx2) << ctx1TreeBits);
    const int kind = column[t].kind;

    if (kind <= 3) {
      const int row = column[t].state * 256 + column[t].hits;
      uint8_t& q = lutPool[row * 16 + (ctx1 & 15)];
      const int bin = code(q);
      q = updateState(q, bin);
      return bin;
    }

    const int s = kind - 4;
    Entry& span = column[(t >> s) << s];
    const int bin = code(span.state);
    const int p = updateState(span.state, bin);
    span.state = uint8_t(p);

    if (++span.hits < (std::abs(p - 127) >> 4) + 3)
      return bin;

    if (s >= 1) {
      // Split the span into two halves that start from the same state.
      Entry& upper = (&span)[1 << (s - 1)];
      span.hits = 0;
      upper.hits = 0;
      for (int m = 0; m < (1 << s); m++)
        (&span)[m].kind--;
      upper.state = span.state;
      return bin;
    }

    // A single value turns into a leaf.
    makeLeaf(span, p, ctx1 & 15, nextFreeRow, lutPool);
    return bin;
  }

  // The span of a single value becomes a leaf with a row of its own, or
  // shares the closest row nearby when the pool has wrapped onto rows in
  // use; p: its state, col: the ctx1 & 15 it was used with.
  static void makeLeaf(Entry& span, int p, int col, int* nextFreeRow, uint8_t* lutPool);

  static uint8_t updateState(int p, int bin)
  {
    return uint8_t(
      bin ? p + kCtxMapDynamicOBUFDelta[15 - (p >> 4)] : p - kCtxMapDynamicOBUFDelta[p >> 4]);
  }
};

// Codes bin through map: the encoder's twin of decodeEvolve.
inline void
encodeEvolve(
  EntropyEncoderWrapper* encoder, CtxMapDynamicOBUF& map,
  CtxModelDynamicOBUF& model, int bin, int ctx1, int ctx2, int* nextFreeRow,
  uint8_t* lutPool)
{
  const int b = bin != 0;
  auto code = [&](int state) {
    const int j = state >> 3;
    encoder->encode(b, j, model.A[j], model.B);
    return b;
  };
  map.evolve(code, ctx1, ctx2, nextFreeRow, lutPool);
}

// Every adaptive context of octree geometry coding that may carry from one
// brick to the next.
struct GeometryOctreeContexts {
  using Ctx = dirac::SchroContext;
  static constexpr Ctx k0 = dirac::kSchroContextInit;

  Ctx ctxOnlyChildFlag = k0;
  Ctx ctxCountAboveOne = k0;
  Ctx ctxCountAboveTwo = k0;
  Ctx ctxCountExpGolomb = k0;
  Ctx ctxDirectFlag = k0;
  Ctx ctxDirectTwoPoints = k0;
  Ctx ctxCommonPrefixBit[3][5];
  Ctx ctxAngleResidual[2][3];
  Ctx ctxAngleResidualSign[3];
  Ctx ctxAngleResidualEg = k0;
  Ctx ctxHeightResidual[3];
  Ctx ctxHeightResidualSign = k0;
  Ctx ctxHeightResidualEg = k0;
  Ctx ctxNodeQpOffset[3];
  Ctx ctxPlanarMulti = k0;
  Ctx ctxPlanarCopy[12][8];
  Ctx ctxPlanarFlag[9];
  Ctx ctxPlanePosHistory[108];
  Ctx ctxPlanePosPlain[9];
  Ctx ctxPlanePosAngularZ[12];
  Ctx ctxDirectAngularZ[4];
  Ctx ctxPlanePosAngularXY[24];
  Ctx ctxDirectAngular[8][3];

  DualLutCoder<true> byteOccupancyCoders[10];

  // [predicted bit][child]
  CtxMapDynamicOBUF occupancyMaps[2][8];
  CtxMapDynamicOBUF occupancyMapsSparse[2][8];
  CtxModelDynamicOBUF occupancyModel;
  std::vector<uint8_t> occupancyLutPool;
  int occupancyLutNext = 0;

  // [reference state][axis]
  CtxMapDynamicOBUF planePosMaps[3][3];
  CtxModelDynamicOBUF planePosModels[3];
  std::vector<uint8_t> planePosLutPool;
  int planePosLutNext = 0;

  // The free-row index of each pool when it was last zeroed: leaves take
  // rows one after the other from there, so that zeroing the pool again
  // needs to clear only those rows.
  int occupancyLutFrom = 0;
  int planePosLutFrom = 0;

  GeometryOctreeContexts();

  // Without look-up pools, for a walk that codes nothing; resetMap makes
  // them when it is called.
  struct WithoutPools {};
  explicit GeometryOctreeContexts(WithoutPools);

  // Brings the dynamic maps back to their roots and zeroes the pools at the
  // start of a brick (at the cost of what the last brick used of them).
  // interFlag: the brick is inter predicted; planarDynamicObuf: plane
  // positions are coded through the maps.
  void resetMap(const bool& interFlag, const bool& planarDynamicObuf);

  // Takes the maps out of use at the end of a brick; models and pools stay.
  void clearMap(const bool& interFlag, const bool& planarDynamicObuf);

  // The state of new contexts, keeping the storage of the maps and pools
  // (a brick that does not continue the contexts of the last one).
  void restart();
};

}  // namespace zel
