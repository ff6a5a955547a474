/*
 * Places octree nodes and points against the elevations and azimuths of a rotating laser head, in
 * integer arithmetic that encoder and decoder can repeat exactly. The laser searches turn a
 * position into height over horizontal distance through irsqrt and pick a table entry.
 * determineContextAngleForPlanar builds on them to choose entropy contexts for a node, keeps the
 * laser it finds in the node and reads the azimuths that the caller holds per laser. The
 * direct-coding rules and the z compensation of a whole cloud are separate entry points, the
 * latter sharing the laser search.
 */
#include "geometry/octree/geometry_octree_angular.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <stdexcept>

#include "core/IntMath.h"
#include "core/tables.h"
#include "geometry/octree/geometry_octree_qp.h"

namespace zel {

namespace {

// Products that the format defines modulo 2^64.
inline int64_t
mulWrap(int64_t a, uint64_t b)
{
  return int64_t(uint64_t(a) * b);
}

inline uint64_t
sq(int64_t v)
{
  return uint64_t(v) * uint64_t(v);
}

// Division truncated towards zero by 2^n of a signed value.
inline int64_t
shiftTowardsZero(int64_t v, int n)
{
  // Adding 1 before the negation keeps the smallest int64_t from overflowing. With v = -5 and n =
  // 1 the result is -2, where a plain shift would give -3.
  return v < 0 ? -int64_t((uint64_t(-(v + 1)) + 1) >> n) : v >> n;
}

}  // namespace

bool
lasersAscending(const int* lasersTheta, int numLasers)
{
  for (int i = 2; i < numLasers - 1; i++)
    if (lasersTheta[i] < lasersTheta[i - 1])
      return false;
  return true;
}

int
nearestLaser(int64_t t, const int* lasersTheta, int numLasers, bool ascending)
{
  if (numLasers <= 1)
    return 0;
  // The first entry of [1, n - 2] above t; n - 1 if none.  Over entries
  // that never decrease, bisection finds the same one.
  int i = 1;
  if (ascending) {
    int hi = numLasers - 1;
    while (i < hi) {
      const int mid = (i + hi) / 2;
      if (lasersTheta[mid] > t)
        hi = mid;
      else
        i = mid + 1;
    }
  } else {
    while (i < numLasers - 1 && lasersTheta[i] <= t)
      i++;
  }
  // A tie goes to the lower index: over {0, 10, 20, 30}, t = 15 stops at i = 2 and returns 1,
  // while t = 16 returns 2.
  if (t - lasersTheta[i - 1] <= lasersTheta[i] - t)
    return i - 1;
  return i;
}

int
findLaser(Vec3<int> point, const int* lasersTheta, int numLasers, bool ascending)
{
  if (numLasers <= 1)
    return 0;
  const uint64_t inv = irsqrt(sq(256 * int64_t(point[0])) + sq(256 * int64_t(point[1])));
  // The shift rounds down, while nearestLaserByElevation truncates towards zero, so the two
  // searches can disagree for points below the head.
  const int64_t t = mulWrap(point[2], inv) >> 14;
  return nearestLaser(t, lasersTheta, numLasers, ascending);
}

//============================================================================

LaserElevations::LaserElevations(const int* theta_, const int* z_, int count_)
  : theta(theta_), z(z_), count(count_)
{
  // All entries count here, unlike in lasersAscending, because the outward search stops at the
  // first tangent out of reach on either side. The tables are borrowed and must outlive this
  // object.
  sorted = std::is_sorted(theta, theta + count);
  if (count > 0) {
    zMin = *std::min_element(z, z + count);
    zMax = *std::max_element(z, z + count);
  }
}

int
nearestLaserByElevation(const Vec3<int64_t>& pt, const LaserElevations& lasers, int start)
{
  const int n = lasers.count;
  if (n <= 1)
    return 0;
  const uint64_t inv = irsqrt(sq(256 * pt[0]) + sq(256 * pt[1]));
  auto distance = [&](int i) {
    // The shift is 17 against findLaser's 14 because the height is held in eighths here to take
    // the laser offset.
    const int64_t t = shiftTowardsZero(mulWrap(8 * pt[2] + lasers.z[i], inv), 17);
    return std::abs(t - lasers.theta[i]);
  };

  // Without wrapping, (8 pt.z + z_i) r lies between the products of the
  // smallest and largest offsets, so every t_i lies in [tLo, tHi] and
  // laser i is at least its tangent's distance from that span away.
  int64_t v, sLo, sHi, mLo, mHi;
  // A product that wraps breaks the ordering the bounds rest on. The chain stops at the first
  // overflow, so mLo and mHi are read only when all five steps succeeded.
  const bool wraps = __builtin_mul_overflow(pt[2], int64_t(8), &v)
    || __builtin_add_overflow(v, int64_t(lasers.zMin), &sLo)
    || __builtin_add_overflow(v, int64_t(lasers.zMax), &sHi)
    || __builtin_mul_overflow(sLo, int64_t(inv), &mLo)
    || __builtin_mul_overflow(sHi, int64_t(inv), &mHi);
  if (!lasers.sorted || wraps) {
    int best = 0;
    int64_t bestDist = INT64_MAX;
    for (int i = 0; i < n; i++) {
      const int64_t d = distance(i);
      if (d < bestDist) {
        bestDist = d;
        best = i;
      }
    }
    return best;
  }
  const int64_t tLo = shiftTowardsZero(mLo, 17);
  const int64_t tHi = shiftTowardsZero(mHi, 17);

  // From any first guess, walk down and up the sorted tangents: a laser
  // whose tangent lies further than the best distance from the span
  // cannot reach it, nor can any beyond it.  Walking down, a laser as
  // near as the best is earlier and wins; walking up it is later and
  // loses.  Without a usable guess, the tangent nearest the span's
  // middle.
  const int* theta = lasers.theta;
  int best = start;
  if (best < 0 || best >= n)
    best = std::min(
      int(std::lower_bound(theta, theta + n, tLo + (tHi - tLo) / 2) - theta), n - 1);
  const int first = best;
  int64_t bestDist = distance(best);
  for (int i = first - 1; i >= 0 && theta[i] >= tLo - bestDist; i--) {
    const int64_t d = distance(i);
    if (d <= bestDist) {
      bestDist = d;
      best = i;
    }
  }
  for (int i = first + 1; i < n && theta[i] <= tHi + bestDist; i++) {
    const int64_t d = distance(i);
    if (d < bestDist) {
      bestDist = d;
      best = i;
    }
  }
  return best;
}

//============================================================================

OctreeAngPosScaler::OctreeAngPosScaler(int qp_, const Vec3<uint32_t>& masks)
  : stepSize(QuantizerGeom::kQpStep[qp_ & 7] << (qp_ >> 3))
  , stepRecip(QuantizerGeom::kQpStepRecip[qp_ & 7] >> (qp_ >> 3))
  , quantMasks(masks)
  , qp(qp_)
{}

//============================================================================

int
minLaserThetaGap(const std::vector<int>& lasersTheta)
{
  int64_t gap = 1 << 25;
  for (size_t i = 1; i < lasersTheta.size(); i++)
    gap = std::min(gap, std::abs(int64_t(lasersTheta[i]) - lasersTheta[i - 1]));
  return int(gap);
}

int
determineContextAngleForPlanar(
  ZELOctree3Node& node, const Vec3<int>& nodeSizeLog2,
  const Vec3<int>& headPosition, const int* lasersZ, const int* lasersTheta,
  int numLasers, bool ascending, int minThetaGap, const AzimuthalPhiZi& phiZi,
  const int* phiBuffer, int* azimuthCtxX, int* azimuthCtxY,
  Vec3<uint32_t> quantMasks)
{
  *azimuthCtxX = *azimuthCtxY = -1;

  int64_t o[3], h[3];
  for (int k = 0; k < 3; k++) {
    // node.pos counts nodes of this size, so the shift gives the node's corner; a node of size 1
    // gets a half size of 0.
    o[k] = int64_t(node.pos[k]) << nodeSizeLog2[k];
    h[k] = (int64_t(1) << nodeSizeLog2[k]) >> 1;
  }
  int64_t zSize = int64_t(1) << nodeSizeLog2[2];

  if (node.qp) {
    const OctreeAngPosScaler s(node.qp, quantMasks);
    const int t = node.qp >> 3;
    for (int k = 0; k < 3; k++) {
      o[k] = s.scale(k, o[k] >> t);
      h[k] = s.scale(k, h[k] >> t);
    }
    zSize = s.scale(2, zSize >> t);
  }

  const int64_t x = o[0] - headPosition[0];
  const int64_t y = o[1] - headPosition[1];
  const int64_t A = std::abs(int64_t(int32_t(uint32_t(256 * (x + h[0])) - 128u)));
  const int64_t B = std::abs(int64_t(int32_t(uint32_t(256 * (y + h[1])) - 128u)));
  const uint64_t D = uint64_t((A + B) >> 1) * uint64_t(minThetaGap);

  // Close to the head, or for tall nodes, the gap between lasers is small against the node and no
  // single laser stands for it. Both azimuthal contexts are still -1 on this return. A lone laser
  // needs no such test.
  if (numLasers > 1 && D <= uint64_t(h[2]) << 26)
    return -1;

  const uint64_t inv = irsqrt(sq(A) + sq(B));
  const int64_t T = mulWrap(2 * (o[2] - headPosition[2] + h[2]) - 1, inv);
  const int64_t theta = shiftTowardsZero(T, 15);

  int laser = 0;
  if (numLasers > 1) {
    // This limit is four times the one above: with h[2] = 8 the first is 2^29 and this one 2^31.
    // Nodes between the two search again on each call, while farther ones keep the laser they
    // already carry.
    if (node.laserIndex == 255 || D <= uint64_t(h[2]) << 28)
      node.laserIndex = uint8_t(nearestLaser(theta, lasersTheta, numLasers, ascending));
    laser = node.laserIndex;
  }

  // Azimuthal context: where the laser's next sample falls against the
  // node's corner and centre.
  const int32_t c = iatan2(int32_t(y + h[1]), int32_t(x + h[0]));
  const int32_t k = iatan2(int32_t(y), int32_t(x));
  int64_t p = phiBuffer[laser];
  if (p != INT32_MIN || c != INT32_MIN) {
    // INT32_MIN marks a laser without a sample so far, and the centre's azimuth then takes its
    // place. Otherwise p moves by whole laser steps to the sample nearest c: with a step of 100, p
    // - c = 260 rounds to 3 steps and leaves p 40 below c.
    const int64_t correction = p == INT32_MIN ? 0 : p - c;
    if (p == INT32_MIN)
      p = c;
    p -= ((correction * phiZi.invDeltaPhi[laser] + (int64_t(1) << 29)) >> 30)
      * phiZi.deltaPhi[laser];
    const int ctx = azimuthSampleContext(k, c, p, 4);
    // The axis across the line of sight gets the context, since azimuth varies most along it. With
    // |x| = |y| this is x, in step with angularDirectAxis, which then takes y as the direct axis.
    if (std::abs(y) < std::abs(x))
      *azimuthCtxY = ctx;
    else
      *azimuthCtxX = ctx;
  }

  // z context: the laser's elevation against the node's extent in z.
  const int64_t l = mulWrap(lasersZ[laser], inv);
  const int64_t corr = -shiftTowardsZero(l, 17);
  const int64_t d = int64_t(lasersTheta[laser]) - theta + corr;
  const int64_t w = int64_t((uint64_t(zSize) * inv) >> 20);
  // d is the laser's elevation above the node's centre, and w grows with the node's height. For w
  // = 10, d = 10 gives 2, -10 gives 1 and -11 gives 3.
  if (d >= w)
    return 2;
  if (d < -w)
    return 3;
  return d < 0 ? 1 : 0;
}

//============================================================================

uint32_t
mkIdcmEnableMask(const GeometryParameterSet& gps)
{
  if (!gps.inferredDirectCodingMode)
    return 0;
  if (gps.inferredDirectCodingMode != 1 || !gps.planarEnabled)
    return ~0u;

  // An accumulator spreads u set bits evenly over 32: u = 8 passes 31 at every fourth step and
  // sets bits 3, 7, 11 and so on up to 31.
  const int u = gps.planarModeIdcmUseMinus1 + 1;
  uint32_t mask = 0;
  int a = 0;
  for (int i = 0; i < 32; i++) {
    a += u;
    if (a > 31)
      mask |= 1u << i;
    a &= 31;
  }
  return mask;
}

bool
isDirectCodingEligible(
  int mode, bool interBrick, bool angular, bool predUsed, int nodeMaxDimLog2,
  int neighbourPattern, int numOccupied, int numSiblings)
{
  if (!mode)
    return false;
  // Inter bricks without angular coding use the strict rule of mode 1 for every nonzero mode, and
  // also refuse a node when predUsed is set.
  if (interBrick && !angular)
    return !predUsed && nodeMaxDimLog2 > 1 && !neighbourPattern && numOccupied == 1
      && numSiblings <= 2;
  switch (mode) {
  case 1:
    return nodeMaxDimLog2 > 1 && numOccupied == 1 && !neighbourPattern
      && numSiblings <= 2;
  case 2: return nodeMaxDimLog2 > 1 && !neighbourPattern;
  default: return numOccupied > 1 && nodeMaxDimLog2 > 1;
  }
}

//============================================================================

void
fracReduction(Rational& r)
{
  if (r.numerator <= 0 || r.denominator <= 0)
    throw std::runtime_error("z compensation: scale must be positive");
  const int32_t g = std::gcd(r.numerator, r.denominator);
  r.numerator /= g;
  r.denominator /= g;
}

void
compensateZCoordinate(
  ZELPointSet3& cloud, const GeometryParameterSet* gps, Rational scale,
  const Vec3<int>& origin, double& unitLength, Vec3<int>& outOrigin)
{
  fracReduction(scale);
  const int64_t e = scale.numerator;
  const int64_t f = scale.denominator;

  const std::vector<int>& theta = gps->lasersTheta;
  const std::vector<int>& lasersZ = gps->lasersZ;
  const int numLasers = int(theta.size());
  if (numLasers < 1 || int(lasersZ.size()) < numLasers)
    throw std::runtime_error("z compensation: no laser");
  const bool ascending = lasersAscending(theta.data(), numLasers);

  int64_t halfGap = (int64_t(1) << 30) - 1;
  if (numLasers > 1) {
    int64_t gap = INT64_MAX;
    for (int i = 1; i < numLasers; i++)
      gap = std::min(gap, std::abs(int64_t(theta[i]) - theta[i - 1]));
    halfGap = gap >> 1;
  }

  // Division by f through a reciprocal of its leading eight bits.
  int64_t recip = 1;
  int shift = 0;
  if (f != 1) {
    // f = 300 has nine bits, so t = 1 and fr = 150, looked up at index 149 with a final shift of
    // 17. Rounding can lift fr to 256 but no further, which bounds the index at 255.
    const int t = std::max(0, ilog2(uint32_t(f)) + 1 - 8);
    const int64_t fr = (f + ((int64_t(1) << t) >> 1)) >> t;
    recip = kDivApproxDivisor[fr - 1] + 1;
    shift = 16 + t;
  }
  auto divF = [&](int64_t x) { return f == 1 ? x : mulWrap(x, uint64_t(recip)) >> shift; };
  auto mul32 = [](int64_t a, int64_t b) {
    return int64_t(int32_t(uint32_t(a) * uint32_t(b)));
  };

  for (size_t i = 0; i < cloud.getPointCount(); i++) {
    auto& P = cloud[i];
    int64_t d[3];
    for (int k = 0; k < 3; k++)
      d[k] = divF(mul32(int64_t(uint32_t(P[k]) - uint32_t(origin[k])), e));

    const uint64_t r2 = sq(d[0]) + sq(d[1]);
    const int64_t R3 = isqrt(r2 + sq(d[2]));
    const int64_t R = isqrt(r2);
    // The coordinates are not multiplied by 256 under the root here, so the shift is 8 more than
    // findLaser's 14.
    const int32_t tanT = int32_t(mulWrap(d[2], irsqrt(r2)) >> 22);
    const int l = nearestLaser(tanT, theta.data(), numLasers, ascending);

    const int64_t zL = divF(mul32(e, lasersZ[l]));
    // The tangents carry 18 fractional bits and the offsets are eighths of a unit, as 2^15 / 2^18
    // = 1/8. Adding 2^17 rounds to nearest.
    const int64_t zc = int64_t(
      uint64_t(mulWrap(theta[l], uint64_t(R))) - uint64_t(zL) * (1u << 15)
      + (1u << 17)) >> 18;

    // A point moves only where half the smallest laser gap spans more than e / f at its range, and
    // only by less than e / f, which is one input unit after scaling. Both tests multiply by f to
    // avoid a division.
    const bool nearCone = (mulWrap(R3 * halfGap, uint64_t(f)) + (1 << 17)) >> 18 > e;
    if (nearCone && mulWrap(std::abs(d[2] - zc), uint64_t(f)) < e)
      d[2] = zc;

    for (int k = 0; k < 3; k++) {
      const int64_t base = mul32(e, origin[k]);
      P[k] = int32_t(uint32_t(f == 1 ? base : divF(base)) + uint32_t(d[k]));
    }
  }

  // Coordinates grow by s, so the length of one unit shrinks by it to keep real sizes.
  const double s = double(e) / double(f);
  unitLength = unitLength / s;
  for (int k = 0; k < 3; k++)
    outOrigin[k] = int(std::trunc(outOrigin[k] * s));
}

}  // namespace zel
