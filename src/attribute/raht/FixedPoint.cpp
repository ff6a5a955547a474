/*
 * Supplies the out-of-line integer arithmetic of the transform: saturation, division, the weights
 * of a 2x2x2 block and its butterflies. A caller builds the weight tree first, then runs the
 * forward or inverse transform with it. Both directions take the same kernels from the same
 * weights, the inverse in reverse order.
 */
#include "attribute/raht/FixedPoint.h"

#include <utility>

#include "attribute/raht/RahtTables.h"
#include "core/IntMath.h"

namespace zel {

int64_t
saturate64(__int128 v)
{
  if (v > __int128(INT64_MAX))
    return INT64_MAX;
  if (v < __int128(INT64_MIN))
    return INT64_MIN;
  return int64_t(v);
}

int64_t
fixDiv(int64_t a, int64_t b)
{
  const unsigned __int128 ma = a < 0 ? 0 - (unsigned __int128)a : (unsigned __int128)a;
  const unsigned __int128 mb = b < 0 ? 0 - (unsigned __int128)b : (unsigned __int128)b;
  // Half the divisor is added so that the quotient rounds to nearest: 1 / 3 gives (2^30 + 49152) /
  // 98304 = 10923, that is 0.33334.
  const unsigned __int128 q = ((ma << kFixedPointFracBits) + (mb >> 1)) / mb;
  return saturate64((a < 0) != (b < 0) ? -(__int128)q : (__int128)q);
}

RahtKernel::RahtKernel(int64_t wa, int64_t wb)
{
  const uint64_t r = irsqrt(uint64_t(wa + wb));
  const uint64_t sa = isqrt(uint64_t(wa) << 30);
  // The roots carry 15 fractional bits and the shift by 40 removes the scale of r. Weights 3 and 1
  // give about 28377 and 16384, or 0.866 and 0.5.
  const uint64_t sb = isqrt(uint64_t(wb) << 30);
  // Both are at most 2^15: the products with signed values stay signed.
  alpha = int64_t((sa * r) >> 40);
  beta = int64_t((sb * r) >> 40);
}

void
mkWeightTree(RahtWeightTree w)
{
  for (int s = 1; s <= 3; s++) {
    const int32_t* v = w + 8 * (s - 1);
    int32_t* out = w + 8 * s;
    for (int j = 0; j < 4; j++) {
      out[j] = v[2 * j] + v[2 * j + 1];
      // Weights 3 and 2 give 5 for both outputs; 3 and 0 give a low pass of 3 and no high pass.
      out[4 + j] = v[2 * j] && v[2 * j + 1] ? out[j] : 0;
    }
  }
}

namespace {

template <bool forward>
void
butterfly(int i, int numRows, int64_t (*rows)[8], const RahtWeightTree w)
{
  const int32_t wa = w[2 * i];
  const int32_t wb = w[2 * i + 1];
  // With no second member the first already sits in the low-pass place.
  if (wa + wb == 0 || wb == 0)
    return;
  const int a = kRahtButterflyA[i];
  const int b = kRahtButterflyB[i];
  if (wa == 0) {
    // The only member moves to the low-pass place unchanged.
    for (int r = 0; r < numRows; r++)
      std::swap(rows[r][a], rows[r][b]);
    return;
  }
  const RahtKernel kernel(wa, wb);
  for (int r = 0; r < numRows; r++) {
    if (forward)
      kernel.fwd(rows[r][a], rows[r][b]);
    else
      kernel.inv(rows[r][a], rows[r][b]);
  }
}

}  // namespace

void
fwdTransformBlock222(int numRows, int64_t (*rows)[8], const RahtWeightTree w)
{
  for (int i = 0; i < 12; i++)
    butterfly<true>(i, numRows, rows, w);
}

void
invTransformBlock222(int numRows, int64_t (*rows)[8], const RahtWeightTree w)
{
  // Each stage works on the outputs of the one before, so undoing them starts with the last.
  for (int i = 11; i >= 0; i--)
    butterfly<false>(i, numRows, rows, w);
}

}  // namespace zel
