#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/PointSet3.h"
#include "core/Rational.h"
#include "core/Vec3.h"
#include "geometry/octree/geometry_octree.h"
#include "geometry/octree/geometry_octree_planar.h"
#include "syntax/hls.h"

namespace zel {

// The laser nearest in elevation to a point given relative to the head.
// ascending: what lasersAscending() says of the table (it only speeds the
// search up).
int findLaser(
  Vec3<int> point, const int* lasersTheta, int numLasers, bool ascending = false);

// The index of the first entry of table[1 .. n-2] above t (n - 1 when none
// is), or the entry before it when that one is at least as close.  The
// rule is linear, so a table in any order has one answer; a stream may
// carry its lasers in any order.
int nearestLaser(
  int64_t t, const int* lasersTheta, int numLasers, bool ascending = false);

// Whether the entries the nearest-laser rule compares (1 .. n-2) never
// decrease: the search may then bisect and still find the laser of the
// linear rule.
bool lasersAscending(const int* lasersTheta, int numLasers);

// The laser table as the search by elevation over distance takes it:
// tangents and offsets, with what lets the search bisect.
struct LaserElevations {
  const int* theta = nullptr;
  const int* z = nullptr;
  int count = 0;
  bool sorted = false;  // every tangent at least the one before
  int zMin = 0, zMax = 0;

  LaserElevations() = default;
  LaserElevations(const int* theta, const int* z, int count);
};

// The first laser i with the least |(8 pt.z + z_i) r / 2^17 - theta_i|,
// r the reciprocal horizontal distance of pt (a point relative to the
// head), products modulo 2^64 and the quotient truncated towards zero.
// Over sorted tangents and products that cannot wrap, the lasers that
// may be nearest form a run of the table, searched outwards from start
// (a guess such as a nearby point's laser; any other value bisects for
// one).  The answer never depends on start, only the work does.
int nearestLaserByElevation(
  const Vec3<int64_t>& pt, const LaserElevations& lasers, int start = -1);

// The azimuthal context of a laser's predicted sample pred against two
// azimuths a and b: 2 when both lie on one side of it, +1 when b is the
// nearer, +4 when the nearer is less than a 1/ratio of the farther's
// distance away.
inline int
azimuthSampleContext(int64_t a, int64_t b, int64_t pred, int ratio)
{
  const int64_t da = a - pred, db = b - pred;
  int ctx = (da < 0) == (db < 0) ? 2 : 0;
  const int64_t aa = da < 0 ? -da : da, ab = db < 0 ? -db : db;
  if (ab < aa)
    ctx += 1;
  if (ratio * std::min(aa, ab) < std::max(aa, ab))
    ctx += 4;
  return ctx;
}

// Maps values of a node's quantised units to full units under the node's
// QP, per axis.
struct OctreeAngPosScaler {
  int32_t stepSize;
  int32_t stepRecip;
  Vec3<uint32_t> quantMasks;
  int32_t qp;

  OctreeAngPosScaler(int qp, const Vec3<uint32_t>& quantMasks);

  // Inline: the direct-coding loops scale every bit, mostly with qp 0.
  int64_t scale(int k, int64_t v) const
  {
    if (!qp)
      return v;
    const int t = qp >> 3;
    const int64_t u = v & int64_t(quantMasks[k] >> t);
    return ((v ^ u) << t) + ((u * stepSize + 4) >> 3);
  }
};

// The angular z context of a node (-1 when the node is too near the
// head) and, through the pointers, its azimuthal x or y context (-1 for
// the other axis).  May set the node's laser.
int determineContextAngleForPlanar(
  ZELOctree3Node& node, const Vec3<int>& nodeSizeLog2,
  const Vec3<int>& headPosition, const int* lasersZ, const int* lasersTheta,
  int numLasers, bool ascending, int minThetaGap, const AzimuthalPhiZi& phiZi,
  const int* phiBuffer, int* azimuthCtxX, int* azimuthCtxY,
  Vec3<uint32_t> quantMasks);

// The smallest gap between consecutive laser elevations (2^25 for fewer
// than two lasers).
int minLaserThetaGap(const std::vector<int>& lasersTheta);

// The 32-bit mask that spreads direct coding over the eligible nodes.
uint32_t mkIdcmEnableMask(const GeometryParameterSet& gps);

// Whether a child of a node may be coded directly; encoder and decoder
// both decide with this.  nodeMaxDimLog2 is the largest node size of the
// parent's level, neighbourPattern the parent's face pattern.
bool isDirectCodingEligible(
  int inferredDirectCodingMode, bool interBrick, bool angular, bool predUsed,
  int nodeMaxDimLog2, int neighbourPattern, int numOccupied, int numSiblings);

// Reduces r to lowest terms; both members must be positive.
void fracReduction(Rational& r);

// Moves the z of each point that lies within one unit of its laser's cone
// onto the cone, after scaling the cloud by scale; the output unit length
// and origin follow the scale.  The scale's members must be positive.
void compensateZCoordinate(
  ZELPointSet3& cloud, const GeometryParameterSet* gps, Rational scale,
  const Vec3<int>& origin, double& unitLength, Vec3<int>& outOrigin);

}  // namespace zel
