#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/PointSet3.h"
#include "geometry/octree/geometry_octree.h"
#include "geometry/octree/ringbuf.h"
#include "geometry/trisoup/geometry_trisoup_segments.h"
#include "syntax/hls.h"

namespace zel {

// The encoder's choice of the vertex of every unique segment of a slice's
// leaf blocks, from the points on and near each block edge.

// One block edge with the points gathered on it: those on the edge line
// (count and sum of their positions along the edge), and those within the
// search distance of it.  Equal and ordered as a TrisoupSegment.  The sums
// are 64-bit: many points near one edge would overflow an int.
struct TrisoupSegmentEnc : TrisoupSegment {
  int64_t onEdgeCount = 0;
  int64_t onEdgeSum = 0;
  int64_t nearCount = 0;
  int64_t nearSum = 0;
};

struct SegmentHash {
  size_t operator()(const TrisoupSegmentEnc& s) const;
};

// Appends, per unique segment of the leaves (in segment order), whether it
// carries a vertex, and per vertex its position along the segment in
// steps of 2^bitDropped.  A point on an edge line weighs twice as much as
// one within distanceSearchEncoder of it.  The border blocks (node
// positions with ranges of borderIndexes into borderPoints) add their
// points to the edges they share with the leaves.  Prints the slice box.
void determineTrisoupVertices(
  const ringbuf<ZELOctree3Node>& leaves, std::vector<bool>& segind,
  std::vector<uint8_t>& vertices, const ZELPointSet3& pointCloud,
  const GeometryParameterSet& gps, const GeometryBrickHeader& gbh, int blockWidth,
  int bitDropped, int distanceSearchEncoder,
  const std::vector<ZELOctree3Node>& borderBlocks, const ZELPointSet3& borderPoints,
  const std::vector<int>& borderIndexes);

}  // namespace zel
