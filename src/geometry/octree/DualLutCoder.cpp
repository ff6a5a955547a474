#include "geometry/octree/DualLutCoder.h"

#include <cstring>

namespace zel {

// Only the first row is known.  The others seed state that no coded bin
// ever reads, so any values serve: they repeat the first row, which keeps
// every coder's table a set of common occupancy patterns.
const uint8_t kDualLutOccupancyCoderInit[10][32] = {
#define KOR_DUAL_LUT_ROW                                                     \
  {1,   2,   3,   4,   5,   7,   8,   10,  12,  16,  17,  20,  32,  42,  44, \
   48,  49,  64,  65,  68,  76,  80,  115, 128, 136, 160, 163, 168, 192, 207, \
   224, 240}
  KOR_DUAL_LUT_ROW, KOR_DUAL_LUT_ROW, KOR_DUAL_LUT_ROW, KOR_DUAL_LUT_ROW,
  KOR_DUAL_LUT_ROW, KOR_DUAL_LUT_ROW, KOR_DUAL_LUT_ROW, KOR_DUAL_LUT_ROW,
  KOR_DUAL_LUT_ROW, KOR_DUAL_LUT_ROW,
#undef KOR_DUAL_LUT_ROW
};

template <int kLutSize, int kSymbols>
FrequencySortingLut<kLutSize, kSymbols>::FrequencySortingLut()
{
  init(nullptr);
}

template <int kLutSize, int kSymbols>
void
FrequencySortingLut<kLutSize, kSymbols>::init(const uint8_t* table)
{
  std::memset(histogram, 0, sizeof histogram);
  std::memset(toLutIndex, 255, sizeof toLutIndex);
  for (int i = 0; i < kLutSize; i++) {
    lut[i] = table ? table[i] : uint8_t(i);
    toLutIndex[lut[i]] = uint8_t(i);
    histogram[lut[i]] = 1;
  }
}

template <bool kLimitedContextMode>
DualLutCoder<kLimitedContextMode>::DualLutCoder()
{
  std::memset(toCacheIndex, 255, sizeof toCacheIndex);
  for (int i = 0; i < 16; i++) {
    cache[i] = uint8_t(i);
    toCacheIndex[i] = uint8_t(i);
  }
  for (auto& c : contexts)
    c = dirac::kSchroContextInit;
}

template <bool kLimitedContextMode>
void
DualLutCoder<kLimitedContextMode>::init(const uint8_t* table)
{
  adaptiveLut.init(table);
}

template struct FrequencySortingLut<32, 256>;
template struct DualLutCoder<true>;

}  // namespace zel
