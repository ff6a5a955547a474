#pragma once

// The coding orders of a group of points before its prediction trees are
// built: Morton order, or azimuth, horizontal radius or laser angle about
// a sensor origin.  Every order works in place on the points [start, end)
// of a point set, each point's attributes moving with it.  The decoder
// never sorts: it receives the points in tree order, so nothing here
// changes what a stream means, only how well it codes.
//
// The azimuth order of the input reader (processing/azimuth_order.h) is
// another order, with laser tables and run reversal; the overloads here
// take only a precision and an origin.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/PointSet3.h"
#include "core/Vec3.h"

namespace zel {

// Sorts the points [first, last) of cloud by the bits `bit` down to 0 of
// the positions that key(cloud, i) gives: an in-place radix sort with
// eight buckets per bit, x weighing most.  accumulator(first, last, bit)
// sees every bucket of two or more points before it is sorted on.
template <class Key, class Accumulator>
void
radixSort8WithAccum(
  int bit, ZELPointSet3& cloud, size_t first, size_t last, const Key& key,
  Accumulator& accumulator)
{
  if (last - first < 2)
    return;
  // Coordinates are taken as 32-bit patterns: no bit from 32 on is set.
  const uint64_t mask = bit < 32 ? uint64_t(1) << bit : 0;
  auto bucketOf = [&](size_t i) {
    const Vec3<int32_t>& p = key(cloud, i);
    return 4 * int((uint64_t(uint32_t(p[0])) & mask) != 0)
      + 2 * int((uint64_t(uint32_t(p[1])) & mask) != 0)
      + int((uint64_t(uint32_t(p[2])) & mask) != 0);
  };

  std::array<size_t, 8> count{};
  for (size_t i = first; i < last; i++)
    count[bucketOf(i)]++;
  std::array<size_t, 8> next{}, end{};
  size_t pos = first;
  for (int k = 0; k < 8; k++) {
    next[k] = pos;
    pos += count[k];
    end[k] = pos;
  }
  for (int k = 0; k < 8; k++) {
    while (next[k] < end[k]) {
      const int t = bucketOf(next[k]);
      if (t != k)
        cloud.swapPoints(next[k], next[t]);
      next[t]++;
    }
  }

  if (bit - 1 < 0)
    return;
  size_t start = first;
  for (int k = 0; k < 8; k++) {
    const size_t stop = start + count[k];
    if (count[k] > 1) {
      accumulator(start, stop, bit - 1);
      radixSort8WithAccum(bit - 1, cloud, start, stop, key, accumulator);
    }
    start = stop;
  }
}

// Morton order of the points [start, end) by the coordinate bits depth
// down to 0; higher bits are ignored.  Points equal in those bits end in
// an order the exchanges fix.
void mortonSort(ZELPointSet3& cloud, size_t start, size_t end, int depth);

// The indexes start .. end - 1 in azimuth order about origin: by
// atan2(dy, dx) (rounded after multiplying by precision unless it is 0),
// then horizontal radius, then slope dz / r (dz for points on the axis).
// A precision that is not finite is refused (std::runtime_error).
std::vector<int32_t> orderByAzimuth(
  const ZELPointSet3& cloud, size_t start, size_t end, double precision,
  const Vec3<int32_t>& origin);

// By squared horizontal distance from origin, then index.
std::vector<int32_t> orderByRadius(
  const ZELPointSet3& cloud, size_t start, size_t end, const Vec3<int32_t>& origin);

// By laser angle (rounded after multiplying by precision unless it is 0),
// then horizontal radius, slope and index.  The cloud must carry laser
// angles.
std::vector<int32_t> orderByLaserAngle(
  const ZELPointSet3& cloud, size_t start, size_t end, double precision,
  const Vec3<int32_t>& origin);

// The orders applied in place.  sortByLaserAngle takes the azimuth order
// for a cloud without laser angles.
void sortByAzimuth(
  ZELPointSet3& cloud, size_t start, size_t end, double precision,
  const Vec3<int32_t>& origin);
void sortByRadius(
  ZELPointSet3& cloud, size_t start, size_t end, const Vec3<int32_t>& origin);
void sortByLaserAngle(
  ZELPointSet3& cloud, size_t start, size_t end, double precision,
  const Vec3<int32_t>& origin);

// Rearranges the points [start, start + order.size()) so that position
// start + i holds the point that was at order[i]; order is consumed.
void applyOrder(ZELPointSet3& cloud, size_t start, std::vector<int32_t>& order);

// The position of the point with laser angle 90 of smallest x (the first
// of them on a tie); (0, 0, 0) when there is none.  The cloud must carry
// laser angles.
Vec3<int32_t> originFromLaserAngle(const ZELPointSet3& cloud);

// round(value * scale) / scale, halves away from zero.
double roundAtDigit(double value, double scale);

}  // namespace zel
