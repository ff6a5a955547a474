#include "core/IntMath.h"

#include "core/tables.h"

namespace zel {

int32_t
ilog2(uint32_t x)
{
  x |= x >> 1;
  x |= x >> 2;
  x |= x >> 4;
  x |= x >> 8;
  x |= x >> 16;
  return __builtin_popcount(x) - 1;
}

namespace {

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

inline uint64_t
rsqrtCore(uint64_t m)
{
  const int i = int(m >> 25) - 32;
  uint64_t r0 = rsqrt::k3timesR[i] - ((rsqrt::kRcubed[i] * m) >> 32);
  uint64_t t = (((m * r0) >> 32) * r0) >> 32;
  return (r0 * (uint64_t(0x30000000) - t)) >> 32;
}

inline int32_t
interpolateAsin(int32_t v)
{
  const int32_t k = v >> 11;
  const int32_t w = v & 0x7FF;
  const int32_t a = atan2::kAsin[k];
  const int32_t b = atan2::kAsin[k + 1];
  return a + (((b - a) * w) >> 11);
}

}  // namespace

uint64_t
irsqrt(uint64_t x)
{
  if (x == 0)
    return 0;
  int n;
  uint64_t m = normalise(x, n);
  uint64_t r1 = rsqrtCore(m);
  return n > 0 ? r1 << n : r1 >> -n;
}

uint32_t
isqrt(uint64_t x)
{
  if (x == 0)
    return 1;
  if (x <= (uint64_t(1) << 46))
    return uint32_t(((irsqrt(x) * x) >> 40) + 1);
  uint64_t t = (x + 65536) >> 16;
  return uint32_t(((irsqrt(t) * t) >> 32) + 1);
}

int32_t
iatan2(int32_t y, int32_t x)
{
  const uint64_t ax = uint32_t(x < 0 ? -int64_t(x) : x);
  const uint64_t ay = uint32_t(y < 0 ? -int64_t(y) : y);
  int32_t f;
  if (ax < ay) {
    uint64_t s = ax * ax + ay * ay;
    int32_t v = int32_t(uint32_t((irsqrt(s) * ax) >> 20));
    f = kQ20HalfPi - interpolateAsin(v);
  } else {
    if (x == 0)
      return 0;
    uint64_t s = ax * ax + ay * ay;
    int32_t v = int32_t(uint32_t((irsqrt(s) * ay) >> 20));
    f = interpolateAsin(v);
  }
  if (x < 0)
    f = kQ20Pi - f;
  if (y < 0)
    f = -f;
  return f;
}

int32_t
iatan2Core(int32_t a, int32_t b)
{
  if (b == 0)
    return 0;
  const int64_t a64 = a, b64 = b;
  const uint64_t s = uint64_t(a64 * a64) + uint64_t(b64 * b64);
  return interpolateAsin(int32_t(uint32_t((irsqrt(s) * uint64_t(a64)) >> 20)));
}

}  // namespace zel
