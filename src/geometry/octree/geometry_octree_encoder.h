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

// How the encoder codes a node directly: not at all, one position with
// duplicates, or one or two positions.
enum class DirectMode {
  kUnavailable = 0,
  kAllPointSame = 1,
  kTwoPoints = 2,
};

DirectMode canEncodeDirectPosition(
  bool uniquePoints, const ZELOctree3Node& node, const ZELPointSet3& points);

// Whether the walk keeps every point of the cloud: it drops points only
// where it quantises positions or meets repeated ones.
bool octreeKeepsEveryPoint(const GeometryParameterSet& gps, const ZELPointSet3& cloud);

// Codes the positions of one slice (relative to the slice origin) as the
// octree data of a geometry brick, one stream per coder.  The caller fills
// the header as the decoder needs it (root size, slice QP offset, stream
// count, trisoup size, ...); the encoder adds the level masks and the
// per-level point counts, may lower numExtraOctreeStreamLevels for a tree
// too shallow for it, and drops the coders it does not use.  On return
// cloud holds the reconstruction in the decoder's output order, or, with
// nodesRemaining, its points in the walk's order with the nodes left at
// the trisoup node size.  Each coder's stream is still open.
void encodeGeometryOctree(
  const OctreeEncOpts& opt, const GeometryParameterSet& gps,
  GeometryBrickHeader& gbh, ZELPointSet3& cloud, GeometryOctreeContexts& ctxtMem,
  std::vector<std::unique_ptr<EntropyEncoderWrapper>>& arithmeticEncoders,
  ringbuf<ZELOctree3Node>* nodesRemaining, const CloudFrame& refFrame,
  const SequenceParameterSet& sps, const InterGeomEncOpts& interGeom,
  const BiPredictionEncodeParams& biPred);

void encodeGeometryOctree(
  const OctreeEncOpts& opt, const GeometryParameterSet& gps,
  GeometryBrickHeader& gbh, ZELPointSet3& cloud, GeometryOctreeContexts& ctxtMem,
  std::vector<std::unique_ptr<EntropyEncoderWrapper>>& arithmeticEncoders,
  const CloudFrame& refFrame, const SequenceParameterSet& sps,
  const InterGeomEncOpts& interGeom, const BiPredictionEncodeParams& biPred);

}  // namespace zel
