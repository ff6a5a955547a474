#include "processing/azimuth_order.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "core/IntMath.h"
#include "processing/saturate.h"

namespace zel {

namespace {

struct AzimuthKey {
  int32_t phi;     // azimuth bin
  int32_t laser;
  int32_t radius;  // horizontal distance in 1/256 units
};

// Index of the laser whose elevation best matches the point's; ties go to
// the lower index.
int32_t
nearestLaser(
  int64_t dx, int64_t dy, int64_t dz,
  const std::vector<int32_t>& elevations, const std::vector<int32_t>& zOffsets)
{
  // The squared horizontal distance in 1/256 units needs more than 64 bits
  // only for positions near the ends of the 32-bit range; it saturates
  // there, which only makes the elevation estimate smaller.
  using u128 = unsigned __int128;
  const u128 sx = u128(uint64_t(dx < 0 ? -dx : dx)) << 8;
  const u128 sy = u128(uint64_t(dy < 0 ? -dy : dy)) << 8;
  const u128 sum = sx * sx + sy * sy;
  const uint64_t arg = sum > u128(UINT64_MAX) ? UINT64_MAX : uint64_t(sum);
  // At most 2^40 (for arg 1); in practice 2^32 as arg is 0 or >= 2^16.
  const int64_t invDist = int64_t(irsqrt(arg));

  int32_t best = 0;
  int64_t bestErr = 0;
  for (size_t j = 0; j < zOffsets.size(); j++) {
    const int32_t v = clampToInt32(8 * dz + zOffsets[j]);
    // |v| < 2^31 and invDist <= 2^40: the product needs 72 bits at worst,
    // so it is formed in 128 bits and the estimate saturated to 32.
    const __int128 prod = __int128(v < 0 ? -int64_t(v) : int64_t(v)) * invDist;
    __int128 mag = prod >> 17;
    if (mag > __int128(INT64_MAX))
      mag = INT64_MAX;
    const int32_t u = clampToInt32(v < 0 ? -int64_t(mag) : int64_t(mag));
    int64_t err = int64_t(u) - int64_t(elevations[j]);
    if (err < 0)
      err = -err;
    if (j == 0 || err < bestErr) {
      best = int32_t(j);
      bestErr = err;
    }
  }
  return best;
}

}  // namespace

std::vector<int32_t>
orderByAzimuth(
  const ZELPointSet3& cloud,
  int32_t start,
  int32_t end,
  double azimuthScale,
  const Vec3<int32_t>& origin,
  int32_t azimuthBits,
  int32_t azimuthSpeed,
  const std::vector<int32_t>& laserElevations,
  const std::vector<int32_t>& laserZOffsets)
{
  if (start < 0 || start > end || size_t(end) > cloud.getPointCount())
    throw std::invalid_argument("azimuth sort: range outside the cloud");
  if (azimuthSpeed < 1)
    throw std::invalid_argument("azimuth sort: azimuth speed must be at least 1");
  if (laserElevations.size() != laserZOffsets.size())
    throw std::invalid_argument(
      "azimuth sort: laser elevation and z-offset lists differ in length");

  const int32_t n = end - start;
  double scale = azimuthScale;
  if (scale != 0.0)
    scale *= azimuthSpeed;
  const double binsPerHalfTurn = std::ldexp(1.0, azimuthBits - 1);
  const size_t numLasers = laserZOffsets.size();

  std::vector<AzimuthKey> keys(n);
  for (int32_t k = 0; k < n; k++) {
    const auto& p = cloud[size_t(start + k)];
    // Differences in 64 bits: origins come from options and positions from
    // the file, so their 32-bit difference can overflow.
    const int64_t dx = int64_t(p[0]) - origin[0];
    const int64_t dy = int64_t(p[1]) - origin[1];
    const int64_t dz = int64_t(p[2]) - origin[2];
    AzimuthKey& key = keys[k];
    key.radius = saturateToInt32(std::hypot(double(dx), double(dy)) * 256 + 0.5);
    const double theta = std::atan2(double(dy), double(dx)) + std::numbers::pi;
    if (scale != 0.0)
      key.phi = saturateToInt32(theta * scale + 0.5);
    else
      key.phi = saturateToInt32(
        theta * binsPerHalfTurn / std::numbers::pi / azimuthSpeed + 0.5);
    key.laser = numLasers > 1
      ? nearestLaser(dx, dy, dz, laserElevations, laserZOffsets)
      : 0;
  }

  std::vector<int32_t> order(n);
  for (int32_t k = 0; k < n; k++)
    order[k] = k;
  // Equal keys fall back to the input order, so the result never depends
  // on the sort's treatment of ties.
  std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    const AzimuthKey& ka = keys[a];
    const AzimuthKey& kb = keys[b];
    if (ka.phi != kb.phi)
      return ka.phi < kb.phi;
    if (ka.laser != kb.laser)
      return ka.laser < kb.laser;
    if (ka.radius != kb.radius)
      return ka.radius < kb.radius;
    return a < b;
  });

  // Reverse a run when its far end lies nearer to where the same laser's
  // previous run ended, so that consecutive runs continue each other.
  std::vector<int64_t> lastRadius(std::max<size_t>(numLasers, 1), 0);
  for (int32_t first = 0; first < n;) {
    const AzimuthKey& head = keys[order[first]];
    int32_t past = first + 1;
    while (past < n && keys[order[past]].phi == head.phi
           && keys[order[past]].laser == head.laser)
      past++;
    int64_t& last = lastRadius[head.laser];
    if (past - first >= 2) {
      const int64_t dFirst = std::abs(keys[order[first]].radius - last);
      const int64_t dLast = std::abs(keys[order[past - 1]].radius - last);
      if (dFirst > dLast)
        std::reverse(order.begin() + first, order.begin() + past);
    }
    last = keys[order[past - 1]].radius;
    first = past;
  }
  return order;
}

void
sortByAzimuth(
  ZELPointSet3& cloud,
  int32_t start,
  int32_t end,
  double azimuthScale,
  const Vec3<int32_t>& origin,
  int32_t azimuthBits,
  int32_t azimuthSpeed,
  const std::vector<int32_t>& laserElevations,
  const std::vector<int32_t>& laserZOffsets)
{
  const std::vector<int32_t> order = orderByAzimuth(
    cloud, start, end, azimuthScale, origin, azimuthBits, azimuthSpeed,
    laserElevations, laserZOffsets);

  // Position start + k takes the point from start + order[k]; following
  // each cycle with exchanges moves the points without a copy of the cloud.
  std::vector<bool> placed(order.size(), false);
  for (size_t k = 0; k < order.size(); k++) {
    if (placed[k])
      continue;
    size_t j = k;
    while (size_t(order[j]) != k) {
      cloud.swapPoints(size_t(start) + j, size_t(start) + size_t(order[j]));
      placed[j] = true;
      j = size_t(order[j]);
    }
    placed[j] = true;
  }
}

}  // namespace zel
