/*
 * Turns raw parameter-set and brick-header fields into the block size, quantisation shift, ray
 * sampling and slice box that trisoup coding works from. checkTrisoupHeader goes through the same
 * helpers, so it tests the derived values, not the coded ones.
 */
#include "geometry/trisoup/geometry_trisoup.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace zel {

int
trisoupNodeSizeLog2(const GeometryParameterSet& gps, const GeometryBrickHeader& gbh)
{
  return gps.trisoupEnabled ? gbh.trisoupNodeSizeLog2Minus2 + 2 : 0;
}

int
trisoupBitDropped(const GeometryParameterSet& gps, const GeometryBrickHeader& gbh)
{
  const int q = gbh.trisoupQuantizationBits;
  // With blocks of 2^5 and q = 3 the two low bits go; q = 7 would give -2, which clamps to 0.
  return q == 0 ? 0 : std::max(0, trisoupNodeSizeLog2(gps, gbh) - q);
}

uint32_t
trisoupSampling(const GeometryBrickHeader& gbh)
{
  return uint32_t(gbh.trisoupSamplingValueMinus1) + 1;
}

void
checkTrisoupHeader(const GeometryParameterSet& gps, const GeometryBrickHeader& gbh)
{
  const int L = trisoupNodeSizeLog2(gps, gbh);
  if (L < 2 || L > kTrisoupMaxNodeSizeLog2)
    throw std::runtime_error(
      "trisoupNodeSizeLog2Minus2: a node size log2 of " + std::to_string(L)
      + " is outside 2 to " + std::to_string(kTrisoupMaxNodeSizeLog2));
  if (trisoupSampling(gbh) == 0)
    throw std::runtime_error(
      "trisoupSamplingValueMinus1: 4294967295 leaves a sampling of 0");
}

namespace {

// v << s without overflow; the parser has already refused a non-zero v
// that does not fit 32 bits once shifted, but a zero may carry any scale.
int64_t
scaled(int v, int s)
{
  if (v == 0 || s < 0 || s >= 32)
    return 0;
  // A product, not a shift of v: the value may be negative, and shifting a negative value left is
  // undefined before C++20.
  return int64_t(v) * (int64_t(1) << s);
}

}  // namespace

Box3<int64_t>
trisoupSliceBox(const GeometryBrickHeader& gbh)
{
  Box3<int64_t> box;
  for (int k = 0; k < 3; k++) {
    box.min[k] = scaled(gbh.trisoupNearCorner[k], gbh.trisoupNearCornerLog2Scale);
    box.max[k] = box.min[k] + scaled(gbh.trisoupFarExtent[k], gbh.trisoupFarExtentLog2Scale);
  }
  return box;
}

}  // namespace zel
