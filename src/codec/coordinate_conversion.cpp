/*
 * Turns Cartesian positions into radius, azimuth and laser index, and scales the three axes to
 * comparable ranges. The box returned by the conversion can feed the weight computation, whose
 * weights the two scaling functions then apply with 8 fractional bits. Coordinate arithmetic is
 * done on unsigned or 64-bit values, so extreme positions wrap instead of overflowing a signed
 * type.
 */
#include "codec/coordinate_conversion.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "core/IntMath.h"
#include "geometry/octree/geometry_octree_angular.h"

namespace zel {

Box3<int32_t>
convertXyzToRpl(
  const Vec3<int32_t>& origin,
  const int32_t* lasers,
  int numLasers,
  const Vec3<int32_t>* begin,
  const Vec3<int32_t>* end,
  Vec3<int32_t>* out)
{
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  Box3<int32_t> box{{kMax, kMax, kMax}, {kMin, kMin, kMin}};
  const bool ascending = lasersAscending(lasers, numLasers);

  for (auto it = begin; it != end; ++it, ++out) {
    Vec3<int32_t> d;
    for (int k = 0; k < 3; k++)
      d[k] = int32_t(uint32_t((*it)[k]) - uint32_t(origin[k]));

    const int32_t laser = numLasers > 0 ? findLaser(d, lasers, numLasers, ascending) : 0;

    // The sub-unit bits sharpen the azimuth of points near the head; the
    // shift keeps to 32 bits like the coordinates themselves.
    const int32_t x = int32_t(uint32_t(d[0]) << 8);
    const int32_t y = int32_t(uint32_t(d[1]) << 8);
    // Each square is at most 2^62, so the sum fits. An offset of (3, 4) becomes (768, 1024), whose
    // root 1280 gives radius 5.
    const uint64_t r2 = uint64_t(int64_t(x) * x) + uint64_t(int64_t(y) * y);
    const int32_t radius = int32_t(uint32_t(isqrt(r2)) >> 8);
    // Adding pi moves the angle's range to start at 0; the shift leaves 12 of the 20 fractional
    // bits.
    const int32_t azimuth = (iatan2(y, x) + kQ20Pi) >> 8;

    *out = {radius, azimuth, laser};
    box.min = min(box.min, *out);
    box.max = max(box.max, *out);
  }
  return box;
}

Vec3<int32_t>
normalisedAxesWeights(const Box3<int32_t>& box, int shift)
{
  // An inverted or degenerate axis counts as one value wide, which keeps
  // the weights finite.
  int64_t range[3];
  int64_t largest = 1;
  for (int k = 0; k < 3; k++) {
    range[k] = std::max<int64_t>(1, int64_t(box.max[k]) - box.min[k] + 1);
    largest = std::max(largest, range[k]);
  }

  constexpr int64_t kCap = int64_t(1) << 21;
  int64_t l = largest;
  if (shift > 0) {
    auto pow2 = [](int64_t e) { return e >= 62 ? INT64_MAX : int64_t(1) << e; };
    // A range above 2^(shift + 8) would get weight 0 in the integer division below, hence the test
    // and the raised shift.
    const int64_t m = pow2(int64_t(shift) + 8);
    bool warned = false;
    for (int k = 0; k < 3; k++) {
      if (m < range[k]) {
        std::cerr << "Warning: normalizedAxesWeight[" << k << "] underflow\n";
        warned = true;
      }
    }
    if (warned) {
      while (pow2(int64_t(shift) + 8) < largest)
        shift++;
      std::cerr << "Using " << shift << " scaling instead\n";
    }
    l = pow2(shift);
  }
  // The cap holds w to 2^29, so the weights fit 32 bits. With shift 0, ranges 100, 50 and 10 get
  // weights 256, 512 and 2560.
  l = std::min(l, kCap);
  const int64_t w = l << 8;

  return {int32_t(w / range[0]), int32_t(w / range[1]), int32_t(w / range[2])};
}

void
offsetAndScale(
  const Vec3<int32_t>& offset,
  const Vec3<int32_t>& weights,
  Vec3<int32_t>* begin,
  Vec3<int32_t>* end)
{
  for (auto it = begin; it != end; ++it) {
    for (int k = 0; k < 3; k++) {
      const uint32_t v = (uint32_t((*it)[k]) - uint32_t(offset[k]))
        * uint32_t(weights[k]);
      (*it)[k] = int32_t(v + 128u) >> 8;
    }
  }
}

void
offsetAndScaleShift(
  const Vec3<int32_t>& offset,
  const Vec3<int32_t>& weights,
  Vec3<int32_t>* begin,
  Vec3<int32_t>* end)
{
  uint32_t delta[3];
  for (int k = 0; k < 3; k++) {
    const int64_t magnitude = std::abs(int64_t(offset[k]));
    // Shifting the magnitude truncates towards zero: offset -3 with weight 384 gives -4, where
    // shifting the negative product would give -5.
    const int64_t scaled = (magnitude * weights[k]) >> 8;
    delta[k] = uint32_t(offset[k] < 0 ? -scaled : scaled);
  }
  for (auto it = begin; it != end; ++it)
    for (int k = 0; k < 3; k++)
      (*it)[k] = int32_t(uint32_t((*it)[k]) + delta[k]);
}

}  // namespace zel
