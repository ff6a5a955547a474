#pragma once

#include <cstdint>

#include "entropy/schroarith.h"

namespace zel {

// The frequency-sorted table of the most common byte values.
template <int kLutSize, int kSymbols>
struct FrequencySortingLut {
  uint32_t histogram[kSymbols];
  uint8_t toLutIndex[kSymbols];  // 255: not in the table
  uint8_t lut[kLutSize];
  int countLimit = 1024;
  int maxUpdatePeriod = 1024;
  int updatePeriod = 16;
  int symbolsUntilUpdate = 16;
  bool reset = false;

  FrequencySortingLut();

  // Clears the statistics; the table becomes the given values (or the
  // first kLutSize byte values), each counted once.
  void init(const uint8_t* table);
};

// A whole-byte occupancy coder: a frequency-sorted table and a cache of
// recent values.  The octree coders seed these and flag them for reset
// every level, but code occupancy bit by bit; the state is kept because it
// belongs to the context store that entropy continuation carries.
template <bool kLimitedContextMode>
struct DualLutCoder {
  uint8_t toCacheIndex[256];  // 255: not cached
  uint8_t cache[16];
  int cachePos = 0;
  FrequencySortingLut<32, 256> adaptiveLut;
  dirac::SchroContext contexts[8];

  DualLutCoder();

  void init(const uint8_t* table);
  void resetLut() { adaptiveLut.reset = true; }
};

// The seeds of the ten coders of the context store, one row per coder.
extern const uint8_t kDualLutOccupancyCoderInit[10][32];

}  // namespace zel
