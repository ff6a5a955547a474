#pragma once

// Input ordering for spinning multi-laser scanners: by azimuth bin about a
// scanner origin, then laser, then horizontal distance, with each run of
// one laser in one bin turned round when that continues the laser's
// previous run.

#include <cstdint>
#include <vector>

#include "core/PointSet3.h"
#include "core/Vec3.h"

namespace zel {

// The order of the points [start, end) of the cloud: entry k is the offset,
// from start, of the point that comes k-th.
//
// azimuthScale: 0 selects bins of pi / 2^(azimuthBits - 1) * azimuthSpeed
// radians; otherwise a bin is 1 / (azimuthScale * azimuthSpeed) radians.
// laserElevations (tangents in units of 2^-18) and laserZOffsets (in 1/8
// position units) describe the lasers; both empty means a single laser.
// Points with identical keys keep their input order.
//
// Throws std::invalid_argument when start > end, the range leaves the
// cloud, azimuthSpeed < 1 or the two laser lists differ in length.
std::vector<int32_t> orderByAzimuth(
  const ZELPointSet3& cloud,
  int32_t start,
  int32_t end,
  double azimuthScale,
  const Vec3<int32_t>& origin,
  int32_t azimuthBits,
  int32_t azimuthSpeed,
  const std::vector<int32_t>& laserElevations,
  const std::vector<int32_t>& laserZOffsets);

// Reorders the points [start, end) in place by orderByAzimuth, every
// attribute stream moving with its point.
void sortByAzimuth(
  ZELPointSet3& cloud,
  int32_t start,
  int32_t end,
  double azimuthScale,
  const Vec3<int32_t>& origin,
  int32_t azimuthBits,
  int32_t azimuthSpeed,
  const std::vector<int32_t>& laserElevations,
  const std::vector<int32_t>& laserZOffsets);

}  // namespace zel
