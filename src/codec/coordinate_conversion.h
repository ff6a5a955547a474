#pragma once

// Spherical positions for attribute coding: (radius, azimuth, laser index)
// instead of x, y, z, so that attribute neighbours are found along the
// laser scan.  The encoder and the decoder must run these identically.

#include <cstdint>

#include "core/Vec3.h"

namespace zel {

// Converts the positions [begin, end), relative to origin (the lidar
// head), into (radius in position units, azimuth in 2^-12 radian from 0 to
// about 25736, nearest laser), written to out.  lasers holds numLasers
// fixed-point elevation tangents; with no laser every point gets laser 0.
// Returns the box of the converted positions (inverted when the range is
// empty).
Box3<int32_t> convertXyzToRpl(
  const Vec3<int32_t>& origin,
  const int32_t* lasers,
  int numLasers,
  const Vec3<int32_t>* begin,
  const Vec3<int32_t>* end,
  Vec3<int32_t>* out);

// Per-axis weights (8 fractional bits) that bring the three ranges of box
// to a common range: the largest range, or 2^shift when shift > 0, capped
// at 2^21.  A shift too small for a range is raised, with a warning on
// standard error.
Vec3<int32_t> normalisedAxesWeights(const Box3<int32_t>& box, int shift);

// Moves every position to offset and applies the weights, rounding.
void offsetAndScale(
  const Vec3<int32_t>& offset,
  const Vec3<int32_t>& weights,
  Vec3<int32_t>* begin,
  Vec3<int32_t>* end);

// Re-expresses positions already scaled against an old origin when the
// origin moves down by offset (old origin minus new origin).
void offsetAndScaleShift(
  const Vec3<int32_t>& offset,
  const Vec3<int32_t>& weights,
  Vec3<int32_t>* begin,
  Vec3<int32_t>* end);

}  // namespace zel
