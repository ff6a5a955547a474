/*
 * Rebuilds a slice's points from the vertices on its leaf nodes' edges. edgeVertices first spreads
 * the coded vertices, one per flagged unique segment, over the 12 edges of every node.
 * decodeTrisoupCommon then visits the nodes in the same queue order, builds each polygon and its
 * centroid, and lets voxeliseTriangle cast rays at the triangles between them. Each node's voxels
 * are sorted and freed of duplicates before they join the result. Encoder and decoder share every
 * step except where the centroid drift comes from.
 */
#include "geometry/trisoup/geometry_trisoup_reconstruction.h"

#include <algorithm>
#include <cassert>
#include <stdexcept>
#include <string>

#include "geometry/trisoup/geometry_trisoup.h"
#include "geometry/trisoup/geometry_trisoup_raycast.h"
#include "geometry/trisoup/geometry_trisoup_segments.h"
#include "geometry/trisoup/geometry_trisoup_tables.h"

namespace zel {

namespace {

// The extent of one node as the slice box leaves it.
struct NodeExtent {
  Vec3<int> start;
  Vec3<int> widths;
  // Relative to start, so start + corners[k] is a position in the slice.
  Vec3<int> corners[8];
};

// The vertex of every node edge (12 per node, in node order), or -1: the
// edges are matched to the unique segments that the flags and vertices
// describe.
std::vector<int16_t>
edgeVertices(
  const ringbuf<ZELOctree3Node>& leaves, const std::vector<bool>& segind,
  const std::vector<uint8_t>& vertices, const GeometryParameterSet& gps,
  const GeometryBrickHeader& gbh, int blockWidth, const Box3<int64_t>& sliceBox)
{
  std::vector<TrisoupSegment> segments;
  segments.reserve(12 * leaves.size());
  int node = 0;
  NodeExtent ext;
  forEachTrisoupNode(leaves, [&](const ZELOctree3Node& leaf) {
    nonCubicNode(gps, gbh, leaf.pos, blockWidth, sliceBox, ext.start, ext.widths, ext.corners);
    for (int e = 0; e < 12; e++) {
      TrisoupSegment s;
      s.start = ext.start + ext.corners[kTrisoupEdgeCorners[e][0]];
      s.end = ext.start + ext.corners[kTrisoupEdgeCorners[e][1]];
      // The node number follows the queue order, which decodeTrisoupCommon repeats when it looks
      // up 12 * node + e.
      s.index = 12 * node + e;
      segments.push_back(s);
    }
    node++;
  });
  // Sorting puts the copies of an edge shared by several nodes side by side and brings the unique
  // segments into the order in which flags and vertices were listed.
  std::sort(segments.begin(), segments.end());

  size_t uniqueCount = 0;
  for (size_t i = 0; i < segments.size(); i++)
    uniqueCount += i == 0 || !(segments[i] == segments[i - 1]);
  // Both counts are checked before the loop below, which steps through segind and vertices without
  // testing their ends.
  if (uniqueCount != segind.size())
    throw std::runtime_error(
      "trisoupNumSegmentsMinus1: " + std::to_string(segind.size())
      + " segment flags for the " + std::to_string(uniqueCount) + " segments of the nodes");
  const size_t flagCount = size_t(std::count(segind.begin(), segind.end(), true));
  if (flagCount != vertices.size())
    throw std::runtime_error(
      "trisoup vertices: " + std::to_string(vertices.size()) + " vertices for "
      + std::to_string(flagCount) + " segment flags");

  std::vector<int16_t> edgeVertex(segments.size(), -1);
  size_t unique = 0, nextVertex = 0;
  int value = -1;
  // The first copy of a segment takes the next flag, and a vertex if it is set; the other copies
  // reuse the value. Sorted segments A, A, B with flags 1, 0 and vertex 5 give 5, 5, -1.
  for (size_t i = 0; i < segments.size(); i++) {
    if (i == 0 || !(segments[i] == segments[i - 1])) {
      value = segind[unique++] ? vertices[nextVertex++] : -1;
    }
    edgeVertex[size_t(segments[i].index)] = int16_t(value);
  }
  return edgeVertex;
}

// The ray casting settings of one call.
struct Settings {
  int blockWidth;
  uint32_t sampling;
  int bitDropped;
  bool halo;
  bool adaptiveHalo;
  bool fineRays;
};

// Voxelises triangle (P, Q, C) of a node: rays along the two axes that
// the triangle's normal is least perpendicular to.
void
voxeliseTriangle(
  std::vector<Vec3<int>>& voxels, const Vec3<int>& P, const Vec3<int>& Q,
  const Vec3<int>& C, const Vec3<int>& nodeStart, const Settings& set)
{
  int lo[3], hi[3];
  for (int k = 0; k < 3; k++) {
    // 127 is the last voxel of the largest node, 2^7 wide; in smaller nodes the ray caster drops
    // what lies outside. The rays start at lo, so with sampling above 1 their grid follows the
    // triangle's own box.
    lo[k] = std::max(0, (std::min({P[k], Q[k], C[k]}) + 128) >> 8);
    hi[k] = std::min(127, (std::max({P[k], Q[k], C[k]}) + 128) >> 8);
  }

  const Vec3<int> e1 = Q - P;
  const Vec3<int> e2 = C - P;
  const int64_t nx = (int64_t(e1[1]) * e2[2] - int64_t(e1[2]) * e2[1]) >> 8;
  const int64_t ny = (int64_t(e1[2]) * e2[0] - int64_t(e1[0]) * e2[2]) >> 8;
  const int64_t nz = (int64_t(e1[0]) * e2[1] - int64_t(e1[1]) * e2[0]) >> 8;
  const int64_t ax = nx < 0 ? -nx : nx, ay = ny < 0 ? -ny : ny, az = nz < 0 ? -nz : nz;
  // Picks the smallest normal component, the lower axis on a tie: (5, 3, 3) skips axis 1. Rays
  // along that axis would run closest to the triangle's plane.
  const int skipped = std::min(ax, ay) <= az ? (ax <= ay ? 0 : 1) : 2;

  for (int d = 0; d < 3; d++) {
    if (d == skipped)
      continue;
    rayTracingAlongdirection(
      voxels, d, set.sampling, set.bitDropped, set.blockWidth, nodeStart, lo, hi, e1,
      e2, P, set.halo, set.adaptiveHalo, set.fineRays);
  }
}

}  // namespace

bool
decodeTrisoupCommon(
  const ringbuf<ZELOctree3Node>& leaves, const std::vector<bool>& segind,
  const std::vector<uint8_t>& vertices, std::vector<CentroidDrift>& drifts,
  const ZELPointSet3& pointCloud, ZELPointSet3& recPointCloud,
  const GeometryParameterSet& gps, const GeometryBrickHeader& gbh, int blockWidth,
  uint32_t sampling, int bitDropped, bool isCentroidDriftActivated, bool isDecoder,
  bool haloFlag, bool adaptiveHaloFlag, bool fineRayFlag,
  EntropyDecoderWrapper* arithmeticDecoder, size_t pointLimit)
{
  assert(blockWidth >= 4 && blockWidth <= 1 << kTrisoupMaxNodeSizeLog2);
  assert((blockWidth & (blockWidth - 1)) == 0);
  // Leaves at least two vertex steps on an uncut edge.
  assert(bitDropped >= 0 && (1 << bitDropped) < blockWidth);
  assert(sampling >= 1);
  assert(!isDecoder || !isCentroidDriftActivated || arithmeticDecoder);

  const Settings set{blockWidth, sampling, bitDropped, haloFlag, adaptiveHaloFlag, fineRayFlag};
  const bool driftCoded = isCentroidDriftActivated && sampling <= 4;
  drifts.clear();

  const Box3<int64_t> sliceBox = trisoupSliceBox(gbh);
  const std::vector<int16_t> edgeVertex =
    edgeVertices(leaves, segind, vertices, gps, gbh, blockWidth, sliceBox);

  CentroidDriftContexts driftContexts;
  std::vector<Vec3<int>> points;
  std::vector<Vec3<int>> voxels;
  std::vector<Vertex> polygon;
  bool complete = true;
  int nodeIndex = 0;
  NodeExtent ext;

  forEachTrisoupNode(leaves, [&](const ZELOctree3Node& leaf) {
    // The node visitor cannot be stopped early, so once the limit is hit the remaining nodes are
    // passed over here.
    if (!complete)
      return;
    const int node = nodeIndex++;
    nonCubicNode(gps, gbh, leaf.pos, blockWidth, sliceBox, ext.start, ext.widths, ext.corners);
    const Vec3<int>& S = ext.start;
    voxels.clear();
    polygon.clear();

    // Edge vertices, half a step of 2^bitDropped in from where they start.
    for (int e = 0; e < 12; e++) {
      const int v = edgeVertex[size_t(12 * node + e)];
      if (v < 0)
        continue;
      const Vec3<int>& from = ext.corners[kTrisoupEdgeCorners[e][0]];
      const Vec3<int>& to = ext.corners[kTrisoupEdgeCorners[e][1]];
      const int axis = from[0] != to[0] ? 0 : from[1] != to[1] ? 1 : 2;
      Vec3<int> p = from * 256 - Vec3<int>(128);
      // Places the vertex in the middle of its step: with bitDropped 1, v = 3 adds 1536 + 256 to a
      // near corner at -128, giving 1664, which lies in voxel 7 of the step 6 to 8.
      p[axis] += (v << (bitDropped + 8)) + (128 << bitDropped);
      polygon.push_back({p, 0, 0});
      if (bitDropped != 0 || sampling > 1) {
        const Vec3<int> voxel = trisoupVoxel(p);
        // A vertex on a far face rounds to voxel blockWidth, outside this node: for width 16, 16 *
        // 256 - 128 = 3968 gives voxel 16. It still shapes the polygon.
        if (boundaryinsidecheck(voxel, blockWidth - 1))
          voxels.push_back(voxel + S);
      }
    }

    const size_t n = polygon.size();
    if (n >= 3) {
      Vec3<int> mean(0, 0, 0);
      for (const auto& v : polygon)
        mean += v.pos;
      mean /= int(n);
      const int a = findDominantAxis(polygon, ext.widths, mean);

      // With three vertices this is already the third corner of the only triangle; with more it is
      // replaced by the weighted centroid.
      Vec3<int> C = polygon[2].pos;
      if (n > 3) {
        // Each vertex weighs by the lengths of its two polygon sides.
        Vec3<int64_t> sum(0, 0, 0);
        int64_t weights = 0;
        for (size_t i = 0; i < n; i++) {
          const auto& prev = polygon[(i + n - 1) % n].pos;
          const auto& cur = polygon[i].pos;
          const auto& next = polygon[(i + 1) % n].pos;
          const Vec3<int> d0 = abs(cur - prev), d1 = abs(next - cur);
          // Lengths are sums of absolute differences, which keeps them integer. A vertex between
          // sides of 10 and 30 weighs 40, one between two sides of 10 weighs 20, so crowded
          // vertices do not drag the centroid towards them.
          const int64_t w =
            int64_t(d0[0]) + d0[1] + d0[2] + int64_t(d1[0]) + d1[1] + d1[2];
          sum += Vec3<int64_t>(cur) * w;
          weights += w;
        }
        // Four vertices never share one point: at most three edges meet.
        assert(weights > 0);
        for (int k = 0; k < 3; k++)
          C[k] = int(sum[k] / weights);

        if (driftCoded) {
          Vec3<int> normal;
          CentroidDrift r =
            deriveCentroidDrift(C, polygon, a, ext.widths[a], bitDropped, normal);
          if (isDecoder) {
            // The drift has to be read here, node by node, because r is derived from this node's
            // centroid and polygon.
            r.drift = decodeTrisoupCentroidDrift(r, driftContexts, *arithmeticDecoder);
          } else {
            const int measured = measureCentroidDrift(
              pointCloud, leaf.start, leaf.end, S, C, normal, sampling, bitDropped);
            // The encoder clamps to the bounds in r before recording the drift, then moves C by
            // that same value, so its points match those rebuilt from the coded drift.
            r.drift = std::clamp(
              quantizeCentroidDrift(measured, bitDropped), -r.lowBound, r.highBound);
            drifts.push_back(r);
          }
          C = applyCentroidDrift(C, normal, r.drift, bitDropped);
          // Keeps the moved centroid in voxels 0 to blockWidth - 1: for width 16 the upper limit
          // 3967 gives (3967 + 128) >> 8 = 15.
          for (int k = 0; k < 3; k++)
            C[k] = std::clamp(C[k], -128, 256 * blockWidth - 129);
        }

        const Vec3<int> voxel = trisoupVoxel(C);
        if (boundaryinsidecheck(voxel, blockWidth - 1))
          voxels.push_back(voxel + S);
      }

      if (n == 3) {
        voxeliseTriangle(voxels, polygon[0].pos, polygon[1].pos, C, S, set);
      } else {
        // A fan around C with one triangle per side; j % n joins the last vertex back to the
        // first.
        for (size_t j = 1; j <= n; j++)
          voxeliseTriangle(voxels, polygon[j - 1].pos, polygon[j % n].pos, C, S, set);
      }
    }

    std::sort(voxels.begin(), voxels.end());
    voxels.erase(std::unique(voxels.begin(), voxels.end()), voxels.end());
    // points never exceeds pointLimit, so the subtraction cannot wrap, whereas a sum could
    // overflow for a very large limit.
    if (voxels.size() > pointLimit - points.size()) {
      if (isDecoder)
        throw std::runtime_error(
          "trisoup reconstruction: more points than the brick's point count "
          + std::to_string(pointLimit));
      // The node that would pass the limit is left out whole.
      complete = false;
      return;
    }
    points.insert(points.end(), voxels.begin(), voxels.end());
  });

  recPointCloud.resize(points.size());
  std::copy(points.begin(), points.end(), recPointCloud.positions.begin());
  return complete;
}

}  // namespace zel
