#pragma once

// The prediction trees of a group of points, built by the encoder only
// (the decoder reads the shape from the child counts): a forest in which
// every point hangs below the placed point whose predicted child positions
// lie nearest to it, or, with angular coding, one chain per group of
// lasers in the group's order.

#include <cstdint>
#include <vector>

#include "core/Vec3.h"
#include "geometry/predictive/geometry_predictive_reconstruction.h"
#include "syntax/hls.h"

namespace zel {

// One node per point of the group, at the point's index.  Copies of a
// position that directly follow it are carried by its duplicate count and
// keep their all-zero entries (parent 0, no children): no walk from a
// root reaches them.
struct GNode {
  int32_t numDups = 0;
  // -1 for the root of a tree.
  int32_t parent = 0;
  int32_t childrenCount = 0;
  // The first childrenCount entries, in the order they were attached.
  int32_t children[3] = {0, 0, 0};
};

// The predicted child positions of the placed points, for the nearest
// neighbour search: coordinates as the index reads them.
struct NanoflannCloud {
  std::vector<Vec3<int32_t>> pts;

  size_t kdtree_get_point_count() const { return pts.size(); }
  int64_t kdtree_get_pt(size_t idx, size_t dim) const { return pts[idx][int(dim)]; }
  template <class Box>
  bool kdtree_get_bbox(Box&) const
  {
    return false;
  }
};

// The forest of the positions [begin, end), in their order: each point is
// attached to the first of its three nearest predicted positions (child
// positions of modes 1 to 3 of the placed points) whose producer has fewer
// than three children, else it starts a tree.  gps is not read.
std::vector<GNode> generateGeomPredictionTree(
  const GeometryParameterSet& gps, const Vec3<int32_t>* begin,
  const Vec3<int32_t>* end);

// The laser of a point at horizontal distance rho (at least 0) and height
// dz: the first with the least |laserHeight(l, rho) - dz|.  Over tangents
// that never decrease and products well inside 64 bits the heights rise
// with the laser but for the offsets, so a walk out from a bisection,
// bounded by the offsets' span, finds it without trying every laser;
// otherwise every laser is tried.
struct LaserHeightSearch {
  const PredGeomAngular& lasers;
  bool ascending = false;
  int64_t zMin = 0, zMax = 0;

  explicit LaserHeightSearch(const PredGeomAngular& lasers);
  int nearest(int64_t rho, int64_t dz) const;
};

// The forest of one chain per lasersPerChain consecutive lasers (values
// below 1 count as 1), the chains' heads linked to the head before while
// it has room; sphericalOut (end - begin entries) receives each point's
// coded coordinates (radius, azimuth, laser) relative to origin, chosen
// among nearby values for the closest reconstruction.  The parameter set
// must have at least one laser.  A radius that leaves 32 bits is refused
// (std::runtime_error).
std::vector<GNode> generateGeomPredictionTreeAngular(
  const GeometryParameterSet& gps, const Vec3<int32_t>& origin,
  const Vec3<int32_t>* begin, const Vec3<int32_t>* end,
  Vec3<int32_t>* sphericalOut, int lasersPerChain);

}  // namespace zel
