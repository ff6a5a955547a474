/*
 * Puts a range [start, end) of a point cloud into the order in which prediction trees are to be
 * built. The Morton order is sorted in place by a radix sort. The others first compute keys and an
 * index order without touching the cloud, then applyOrder moves the points. The indexes are
 * absolute positions in the cloud, while the key and order arrays count from start, hence the
 * subtractions throughout.
 */
#include "geometry/predictive/geometry_predictive_orders.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace zel {

namespace {

// The radix sort takes a callback besides the position accessor; sorting alone needs nothing done
// there.
struct NoOp {
  void operator()(size_t, size_t, int) const {}
};

// Differences from the origin in double precision (exact: both are 32-bit).
struct Offsets {
  double dx, dy, dz;
};

Offsets
offsetsOf(const Vec3<int32_t>& p, const Vec3<int32_t>& origin)
{
  return {
    double(int64_t(p[0]) - origin[0]), double(int64_t(p[1]) - origin[1]),
    double(int64_t(p[2]) - origin[2])};
}

// The slope of a point; on the axis (r = 0) its height, which only points
// on the axis are ever compared with.
double
slopeKey(const Offsets& d, double r)
{
  // Dividing by a zero radius could give NaN, which would break the strict ordering std::sort
  // relies on.
  return r == 0 ? d.dz : d.dz / r;
}

void
requireFinite(double precision)
{
  // An infinite precision times a zero angle would be NaN, and NaN keys cannot be ordered.
  if (!std::isfinite(precision))
    throw std::runtime_error(
      "predGeomAzimuthSortPrecision " + std::to_string(precision) + " is not finite");
}

std::vector<int32_t>
indexesOf(size_t start, size_t end)
{
  std::vector<int32_t> order(end - start);
  for (size_t i = start; i < end; i++)
    order[i - start] = int32_t(i);
  return order;
}

// Keys held per point so that the comparison does no trigonometry.
struct AngularKeys {
  double k1, k2, k3;
};

bool
lessAngular(const AngularKeys& a, const AngularKeys& b)
{
  // Exact comparison is intended: the next key counts only when the previous ones are identical.
  if (a.k1 != b.k1)
    return a.k1 < b.k1;
  if (a.k2 != b.k2)
    return a.k2 < b.k2;
  return a.k3 < b.k3;
}

// The order by (angle, horizontal radius, slope), the angle rounded after
// multiplying by the precision unless it is 0; equal keys by index when
// indexLast.
template <class Angle>
std::vector<int32_t>
angularOrder(
  const ZELPointSet3& cloud, size_t start, size_t end, double precision,
  const Vec3<int32_t>& origin, const Angle& angleOf, bool indexLast)
{
  requireFinite(precision);
  std::vector<AngularKeys> keys(end - start);
  for (size_t i = start; i < end; i++) {
    const Offsets d = offsetsOf(cloud.positions[i], origin);
    double angle = angleOf(i, d);
    // Rounding makes nearby angles equal so that the radius decides among them: at precision 10,
    // 0.12 and 0.14 both become 1. A precision of 0 keeps the raw angles.
    if (precision != 0)
      angle = std::round(angle * precision);
    const double r = std::hypot(d.dx, d.dy);
    keys[i - start] = {angle, r, slopeKey(d, r)};
  }
  std::vector<int32_t> order = indexesOf(start, end);
  std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    const AngularKeys& ka = keys[size_t(a) - start];
    const AngularKeys& kb = keys[size_t(b) - start];
    if (lessAngular(ka, kb))
      return true;
    // std::sort is not stable, so without indexLast the order of points with equal keys is
    // unspecified.
    return indexLast && !lessAngular(kb, ka) && a < b;
  });
  return order;
}

}  // namespace

void
mortonSort(ZELPointSet3& cloud, size_t start, size_t end, int depth)
{
  if (depth < 0)
    return;
  // Bits above 31 hold no coordinate bit: every point falls in bucket 0.
  const int bit = std::min(depth, 31);
  auto position = [](const ZELPointSet3& c, size_t i) -> const Vec3<int32_t>& {
    return c.positions[i];
  };
  NoOp none;
  radixSort8WithAccum(bit, cloud, start, end, position, none);
}

std::vector<int32_t>
orderByAzimuth(
  const ZELPointSet3& cloud, size_t start, size_t end, double precision,
  const Vec3<int32_t>& origin)
{
  // The angle runs from -pi to pi, so the order starts and ends at the negative x direction from
  // the origin.
  auto azimuth = [&](size_t, const Offsets& d) { return std::atan2(d.dy, d.dx); };
  return angularOrder(cloud, start, end, precision, origin, azimuth, false);
}

std::vector<int32_t>
orderByRadius(
  const ZELPointSet3& cloud, size_t start, size_t end, const Vec3<int32_t>& origin)
{
  // A difference of two 32-bit coordinates takes 33 bits, the sum of two
  // squares 67.
  using Key = unsigned __int128;
  std::vector<Key> keys(end - start);
  for (size_t i = start; i < end; i++) {
    const int64_t dx = int64_t(cloud.positions[i][0]) - origin[0];
    const int64_t dy = int64_t(cloud.positions[i][1]) - origin[1];
    // The squares are summed exactly, without a root or floating point, so distinct radii never
    // compare equal. Height plays no part.
    keys[i - start] = Key(__int128(dx) * dx) + Key(__int128(dy) * dy);
  }
  std::vector<int32_t> order = indexesOf(start, end);
  std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    const Key ka = keys[size_t(a) - start], kb = keys[size_t(b) - start];
    return ka != kb ? ka < kb : a < b;
  });
  return order;
}

std::vector<int32_t>
orderByLaserAngle(
  const ZELPointSet3& cloud, size_t start, size_t end, double precision,
  const Vec3<int32_t>& origin)
{
  // The cloud must hold laser angles here; sortByLaserAngle checks this before it calls.
  auto angle = [&](size_t i, const Offsets&) { return double(cloud.laserAngles[i]); };
  return angularOrder(cloud, start, end, precision, origin, angle, true);
}

void
applyOrder(ZELPointSet3& cloud, size_t start, std::vector<int32_t>& o)
{
  // o[i] names the point that belongs at start + i, and o must be a permutation of the range or
  // the loop may not end. Each swap settles slot e, so no second cloud is needed. With start 0,
  // points A B C and o = {1, 2, 0}: swapping 1 and 2 gives A C B, then swapping 2 and 0 gives B C
  // A.
  for (size_t i = 0; i < o.size(); i++) {
    while (size_t(o[i]) != start + i) {
      const int32_t e = o[i];
      const int32_t f = o[size_t(e) - start];
      cloud.swapPoints(size_t(e), size_t(f));
      o[i] = f;
      o[size_t(e) - start] = e;
    }
  }
  // The order is used up by the swaps, so its memory is released and the caller gets an empty
  // vector.
  o.clear();
  o.shrink_to_fit();
}

void
sortByAzimuth(
  ZELPointSet3& cloud, size_t start, size_t end, double precision,
  const Vec3<int32_t>& origin)
{
  std::vector<int32_t> order = orderByAzimuth(cloud, start, end, precision, origin);
  applyOrder(cloud, start, order);
}

void
sortByRadius(
  ZELPointSet3& cloud, size_t start, size_t end, const Vec3<int32_t>& origin)
{
  std::vector<int32_t> order = orderByRadius(cloud, start, end, origin);
  applyOrder(cloud, start, order);
}

void
sortByLaserAngle(
  ZELPointSet3& cloud, size_t start, size_t end, double precision,
  const Vec3<int32_t>& origin)
{
  // Without laser angles the azimuth takes their place, with the same precision.
  std::vector<int32_t> order = cloud.hasLaserAngles()
    ? orderByLaserAngle(cloud, start, end, precision, origin)
    : orderByAzimuth(cloud, start, end, precision, origin);
  applyOrder(cloud, start, order);
}

Vec3<int32_t>
originFromLaserAngle(const ZELPointSet3& cloud)
{
  Vec3<int32_t> origin{0, 0, 0};
  bool found = false;
  for (size_t i = 0; i < cloud.getPointCount(); i++) {
    if (cloud.laserAngles[i] != 90)
      continue;
    // Among the points whose laser angle is exactly 90, the one with the smallest x is taken, the
    // first of them on a tie. If there is none the origin stays at zero.
    if (!found || cloud.positions[i][0] < origin[0]) {
      origin = cloud.positions[i];
      found = true;
    }
  }
  return origin;
}

double
roundAtDigit(double value, double scale)
{
  // The scale sets the digit kept: 1.2345 at scale 100 becomes 123 / 100 = 1.23. It must not be 0.
  return std::round(value * scale) / scale;
}

}  // namespace zel
