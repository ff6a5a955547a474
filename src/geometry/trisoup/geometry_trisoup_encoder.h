#pragma once

#include <memory>
#include <vector>

#include "codec/frame.h"
#include "core/PointSet3.h"
#include "entropy/entropydirac.h"
#include "geometry/octree/geometry_octree.h"
#include "geometry/octree/geometry_octree_contexts.h"
#include "geometry/octree/geometry_octree_motion.h"
#include "syntax/hls.h"

namespace zel {

struct TrisoupEncOpts {
  // Search for vertices within a distance estimated from the point
  // density, rather than on the edge lines only.
  bool improvedEncoderEnabled = true;
};

// Codes the positions of one slice (relative to the slice origin) as a
// triangle soup: the octree down to the trisoup node size, the vertices
// of the leaf blocks' edges, and the centroid drifts, all trisoup data in
// the last coder's stream.  borderCloud holds the points of neighbouring
// slices near this one, in the same coordinates, so that vertices on a
// shared face agree.  The header's point count (minus one) is the budget
// of the sampling search: with the parameter set's sampling value 0 the
// rays are thinned out until the rebuilt slice fits it, or the block
// width is reached.  On return cloud holds the decoder's reconstruction
// and the header its sampling and segment counts.  Prints its diagnostics
// on standard output.  Throws std::runtime_error for a slice it cannot
// code: no points, a node size log2 outside 2 .. 7, a slice wider than
// 2^20, a rebuilt slice of no point or beyond the 2^24 points of a brick.
void encodeGeometryTrisoup(
  const TrisoupEncOpts& opt, const OctreeEncOpts& octreeOpt,
  const GeometryParameterSet& gps, GeometryBrickHeader& gbh, ZELPointSet3& cloud,
  const ZELPointSet3& borderCloud, GeometryOctreeContexts& ctxtMem,
  std::vector<std::unique_ptr<EntropyEncoderWrapper>>& arithmeticEncoders,
  const CloudFrame& refFrame, const SequenceParameterSet& sps,
  const InterGeomEncOpts& interGeom);

// The border points grouped into blocks of blockWidth: the indexes of the
// points sorted by block, and one node per block with its corner and its
// range of those indexes.
void trisoupBorderBlocks(
  const ZELPointSet3& borderCloud, int blockWidth, std::vector<int>& sortedIndexes,
  std::vector<ZELOctree3Node>& blocks);

// The header's segment count (minus one) and the bits it is written in
// (minus one): the bit length of the count minus one, at least one bit.
void setTrisoupSegmentCount(GeometryBrickHeader& gbh, size_t segments);

// The distance from the edge lines within which points place vertices,
// from the point density of the slice; 1 without the improved encoder.
// Prints the estimate.
int trisoupSearchDistance(
  const TrisoupEncOpts& opt, size_t numPoints, size_t numNodes, int blockWidth,
  int bitDropped);

}  // namespace zel
