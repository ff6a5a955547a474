#pragma once

// The arithmetic core of the region-adaptive hierarchical transform: values
// with 15 fractional bits, the two-point butterfly and the transform of one
// 2x2x2 block.  Encoder and decoder depend on every rounding here bit for
// bit.
//
// A value is a signed 64-bit integer (one unit = 2^15).  Products are formed
// in 128 bits and saturate to 64 bits, as do sums, so that the coefficients
// of a damaged stream cannot overflow anything; wherever 64 bits suffice,
// which is every value a valid stream produces, the results are exact.

#include <cstdint>

namespace zel {

constexpr int kFixedPointFracBits = 15;
constexpr int64_t kFixedPointOne = int64_t(1) << kFixedPointFracBits;

int64_t saturate64(__int128 v);

inline int64_t
satAdd(int64_t a, int64_t b)
{
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r))
    return r;
  return a < 0 ? INT64_MIN : INT64_MAX;
}

inline int64_t
satSub(int64_t a, int64_t b)
{
  int64_t r;
  if (!__builtin_sub_overflow(a, b, &r))
    return r;
  return a < 0 ? INT64_MIN : INT64_MAX;
}

// v * 2^s, saturated (0 <= s < 64).
inline int64_t
satShl(int64_t v, int s)
{
  return saturate64(__int128(v) * (int64_t(1) << s));
}

// R(p): a product with 30 fractional bits brought back to 15, to nearest
// with halves away from zero, symmetric in sign; saturated.
inline int64_t
roundFixed(__int128 p)
{
  const bool neg = p < 0;
  const unsigned __int128 m = neg ? 0 - (unsigned __int128)p : (unsigned __int128)p;
  const unsigned __int128 r = (m >> 15) + ((m >> 14) & 1);
  return saturate64(neg ? -(__int128)r : (__int128)r);
}

// R(x * c) for a value x and a coefficient c with 15 fractional bits.
inline int64_t
fixMul(int64_t x, int64_t c)
{
  return roundFixed(__int128(x) * c);
}

// The integer nearest to a value, halves away from zero (R of the value).
inline int64_t
fixRound(int64_t x)
{
  return roundFixed(x);
}

// The integer nearest to a value with halves rounded up: (x + 2^14) >> 15
// without the overflow of the sum.
inline int64_t
fixRoundHalfUp(int64_t x)
{
  return (x >> 15) + ((x >> 14) & 1);
}

// a / b of two values: the quotient to nearest, halves away from zero,
// symmetric in the signs of both operands; b must not be 0.
int64_t fixDiv(int64_t a, int64_t b);

//============================================================================
// The butterfly of a pair of values whose weights (point counts) are wa
// and wb, both positive: alpha ~ 2^15 sqrt(wa / (wa + wb)) and
// beta ~ 2^15 sqrt(wb / (wa + wb)).

struct RahtKernel {
  int64_t alpha;
  int64_t beta;

  RahtKernel(int64_t wa, int64_t wb);

  // Low pass into a, high pass into b.
  void fwd(int64_t& a, int64_t& b) const
  {
    const int64_t l = satAdd(fixMul(a, alpha), fixMul(b, beta));
    const int64_t h = satSub(fixMul(b, alpha), fixMul(a, beta));
    a = l;
    b = h;
  }

  // The values back from the low pass in a and the high pass in b.
  void inv(int64_t& a, int64_t& b) const
  {
    const int64_t x = satSub(fixMul(a, alpha), fixMul(b, beta));
    const int64_t y = satAdd(fixMul(a, beta), fixMul(b, alpha));
    a = x;
    b = y;
  }
};

//============================================================================
// One 2x2x2 block.  Child k (bit 2 the offset along the first position
// component, bit 0 along the third) sits at position k of a row of 8
// values; after the forward transform position 0 holds the DC coefficient
// and bit k of a position says high pass along the axis of bit k.
//
// The weight tree: entries 0..7 the children's weights, entries 8s..8s+7
// the weights after stage s = 1, 2, 3 (low passes first, then high passes,
// which exist only where both members do); entry 24 + k is the weight of
// the coefficient at position k, 0 where it does not exist.

using RahtWeightTree = int32_t[32];

void mkWeightTree(RahtWeightTree w);

// Transforms numRows rows in place, each with the same butterflies.
void fwdTransformBlock222(int numRows, int64_t (*rows)[8], const RahtWeightTree w);
void invTransformBlock222(int numRows, int64_t (*rows)[8], const RahtWeightTree w);

}  // namespace zel
