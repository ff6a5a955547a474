#pragma once

#include <cstdint>

#include "core/tables.h"

namespace zel {

// Integer maths whose exact results encoder and decoder both depend on.
// Every truncation below is part of the bitstream format.

// floor(log2 x); -1 for 0.
int32_t ilog2(uint32_t x);

namespace intmath_detail {

// Reduces a non-zero x to m in [2^30, 2^32) by an even shift, with the
// shift n that undoes the reduction of the reciprocal square root.  The
// shift follows from the bit length alone: down by the fewest pairs of
// bits that bring x below 2^32, or up by the fewest that bring it to
// 2^30 or above.
inline uint64_t
normalise(uint64_t x, int& n)
{
  const int len = 64 - __builtin_clzll(x);
  if (len > 32) {
    const int k = (len - 31) >> 1;
    n = -3 - k;
    return x >> (2 * k);
  }
  if (len < 31) {
    const int k = (32 - len) >> 1;
    n = -3 + k;
    return x << (2 * k);
  }
  n = -3;
  return x;
}

// One Newton step from the segment's starting value.
inline uint64_t
rsqrtCore(uint64_t m)
{
  const int i = int(m >> 25) - 32;
  uint64_t r0 = rsqrt::k3timesR[i] - ((rsqrt::kRcubed[i] * m) >> 32);
  uint64_t t = (((m * r0) >> 32) * r0) >> 32;
  return (r0 * (uint64_t(0x30000000) - t)) >> 32;
}

}  // namespace intmath_detail

// About 2^40 / sqrt(x); 0 for 0.  Inline: the angular coders take one or
// more for every node and point.
inline uint64_t
irsqrt(uint64_t x)
{
  if (x == 0)
    return 0;
  int n;
  const uint64_t m = intmath_detail::normalise(x, n);
  const uint64_t r1 = intmath_detail::rsqrtCore(m);
  return n > 0 ? r1 << n : r1 >> -n;
}

// About sqrt(x), normally rounded up; 1 for 0.
uint32_t isqrt(uint64_t x);

// atan2(y, x) in Q20 radians; 0 for (0, 0).
int32_t iatan2(int32_t y, int32_t x);

// asin(a / sqrt(a^2 + b^2)) in Q20 for a first-octant argument; 0 for b = 0.
int32_t iatan2Core(int32_t a, int32_t b);

// Q20 values of pi and pi / 2 (each rounded on its own).
constexpr int32_t kQ20Pi = 3294199;
constexpr int32_t kQ20HalfPi = 1647099;

}  // namespace zel
