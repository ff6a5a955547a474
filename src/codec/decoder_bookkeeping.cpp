#include "codec/decoder.h"

#include <algorithm>

namespace zel {

//============================================================================

bool
rebuildFrameCounter(uint32_t& frameCounter, int bits, uint32_t lsb)
{
  // Counters of up to 31 bits fit the 32-bit full counter; the period is
  // formed in 64 bits so that no width can overflow it.
  bits = std::clamp(bits, 0, 31);
  const uint64_t period = uint64_t(1) << bits;
  const uint64_t half = period >> 1;
  const uint64_t current = frameCounter & (period - 1);
  lsb &= uint32_t(period - 1);

  uint32_t upper = frameCounter >> bits;
  if (lsb < current && current - lsb >= half)
    upper++;
  else if (lsb > current && lsb - current > half && upper > 0)
    upper--;

  frameCounter = uint32_t((uint64_t(upper) << bits) + lsb);
  return lsb != current;
}

int
layersToSkipForPointLimit(
  const std::vector<int>& counts, int pointCountMinus1, int maxPoints)
{
  if (maxPoints > pointCountMinus1)
    return 0;
  const int n = int(counts.size());
  if (n == 0)
    return 0;

  // The first level from 1 on that reaches the limit.  The counts come
  // from the stream; a binary search over unsorted counts still ends.
  int lo = 1, hi = n;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (counts[mid] < maxPoints)
      lo = mid + 1;
    else
      hi = mid;
  }
  return n - lo + 1;
}

}  // namespace zel
