/*
 * Computes logarithms, square roots and angles in integer arithmetic. Roots and angles multiply by
 * irsqrt instead of dividing. The angle functions form a Q20 sine and interpolate its arcsine from
 * a table.
 */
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

inline int32_t
interpolateAsin(int32_t v)
{
  // Segments are 2048 wide. A first-octant sine is at most about 741455, so k reaches 362 and k +
  // 1 the last of the 364 entries.
  const int32_t k = v >> 11;
  const int32_t w = v & 0x7FF;
  const int32_t a = atan2::kAsin[k];
  const int32_t b = atan2::kAsin[k + 1];
  return a + (((b - a) * w) >> 11);
}

}  // namespace

uint32_t
isqrt(uint64_t x)
{
  if (x == 0)
    return 1;
  // At 2^46 the product is already near 2^63, so larger x is first divided by 2^16.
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
    // Here ax >= ay, so x == 0 means both are zero.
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
