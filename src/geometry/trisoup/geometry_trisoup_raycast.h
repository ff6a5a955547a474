#pragma once

#include <cstdint>
#include <vector>

#include "core/Vec3.h"
#include "syntax/hls.h"

namespace zel {

// The integer geometry of the trisoup reconstruction.  Positions are
// node-relative in 1/256 voxel with an offset of -128: value v lies in
// voxel (v + 128) >> 8.  Encoder and decoder depend on every truncation.

// An edge vertex of a node with its place around the dominant axis.
struct Vertex {
  Vec3<int> pos{0, 0, 0};
  int theta = 0;
  int tiebreaker = 0;

  // The order around the axis: theta descending, then tie-breaker
  // ascending.
  friend bool operator<(const Vertex& a, const Vertex& b)
  {
    if (a.theta != b.theta)
      return a.theta > b.theta;
    return a.tiebreaker < b.tiebreaker;
  }
};

// The extent of the node at nodePos, of size blockWidth, inside the slice
// box when the parameter set lets the box cut nodes on the near side, the
// far side or both: its start, its widths, and its corners (corner k at
// widths times (k & 1, (k >> 1) & 1, (k >> 2) & 1)).  Throws
// std::runtime_error when the box leaves the node a width below 1.
void nonCubicNode(
  const GeometryParameterSet& gps, const GeometryBrickHeader& gbh,
  const Vec3<int>& nodePos, int blockWidth, const Box3<int64_t>& sliceBox,
  Vec3<int>& start, Vec3<int>& widths, Vec3<int> corners[8]);

// The same start and widths in 64 bits, widths below 1 included: a block
// of points beyond the box (the encoder's border blocks) keeps the faces
// it shares with the box's nodes.
void nonCubicNodeExtent(
  const GeometryParameterSet& gps, const GeometryBrickHeader& gbh,
  const Vec3<int>& nodePos, int blockWidth, const Box3<int64_t>& sliceBox,
  Vec3<int64_t>& start, Vec3<int64_t>& widths);

// Position of the point (a, b) along the border of [0, Wa] x [0, Wb].
int trisoupVertexArc(int a, int b, int Wa, int Wb);

// The axis the vertex polygon is most nearly perpendicular to; with four
// or more vertices, reorders them around it (a stable sort, so that tied
// vertices keep the order of the previous sort).  centre: their mean.
int findDominantAxis(
  std::vector<Vertex>& vertices, const Vec3<int>& widths, const Vec3<int>& centre);

// The voxel a node-relative position lies in.
inline Vec3<int>
trisoupVoxel(const Vec3<int>& v)
{
  return Vec3<int>((v[0] + 128) >> 8, (v[1] + 128) >> 8, (v[2] + 128) >> 8);
}

// 0 <= each component <= R.
inline bool
boundaryinsidecheck(const Vec3<int>& v, int R)
{
  return v[0] >= 0 && v[0] <= R && v[1] >= 0 && v[1] <= R && v[2] >= 0 && v[2] <= R;
}

// Casts one ray along axis direction from origin at triangle (P, P + e1,
// P + e2) with h = unit(direction) x e2 and det = (e1 . h) >> 8: true when
// the barycentric coordinates, in 1/256, all reach -threshold.  Then hit
// is where the ray meets the triangle's plane, hitPlus and hitMinus that
// point moved by offset along the ray; on false they are left as they
// were.
bool rayIntersectsTriangle(
  const Vec3<int>& origin, const Vec3<int>& P, const Vec3<int>& e1,
  const Vec3<int>& e2, const Vec3<int>& h, int det, Vec3<int>& hit,
  Vec3<int>& hitPlus, Vec3<int>& hitMinus, int direction, int threshold, int offset);

// Appends, plus nodeStart, the voxels of triangle (P, P + e1, P + e2) met
// by rays along axis direction over the voxel range [lo, hi] of the two
// other axes, one ray every sampling voxels.
void rayTracingAlongdirection(
  std::vector<Vec3<int>>& voxels, int direction, uint32_t sampling, int bitDropped,
  int blockWidth, const Vec3<int>& nodeStart, const int lo[3], const int hi[3],
  const Vec3<int>& e1, const Vec3<int>& e2, const Vec3<int>& P, bool haloFlag,
  bool adaptiveHaloFlag, bool fineRayFlag);

}  // namespace zel
