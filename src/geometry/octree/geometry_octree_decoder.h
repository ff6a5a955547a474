#pragma once

#include "codec/frame.h"
#include "core/PointSet3.h"
#include "core/Vec3.h"
#include "entropy/entropydirac.h"
#include "geometry/octree/geometry_octree.h"
#include "geometry/octree/geometry_octree_contexts.h"
#include "syntax/hls.h"

namespace zel {

// Throws std::runtime_error with message when dec has read beyond its data
// by more than the coder's look-ahead: the data ended before what the
// caller decodes from it.
void checkDataLeft(const EntropyDecoderWrapper& dec, const char* message);

// Decodes the octree data of a geometry brick into cloud, with positions
// relative to the slice origin.  skipLayers finest levels are not decoded
// (clamped to the number of coded levels).  With nodesRemaining, the nodes
// left when the walk stops are handed back with absolute positions.  The
// header's root node sizes are set from its level masks.  Damaged data
// fails with std::runtime_error; it never writes beyond the brick's point
// count, which is also the most points cloud is grown to.
void decodeGeometryOctree(
  const GeometryParameterSet& gps, GeometryBrickHeader& gbh, int skipLayers,
  ZELPointSet3& cloud, GeometryOctreeContexts& ctxtMem,
  EntropyDecoderWrapper& arithmeticDecoder,
  ringbuf<ZELOctree3Node>* nodesRemaining, const CloudFrame* refFrame,
  const ZELPointSet3& refCloud2, const Vec3<int>& origin);

void decodeGeometryOctree(
  const GeometryParameterSet& gps, GeometryBrickHeader& gbh, ZELPointSet3& cloud,
  GeometryOctreeContexts& ctxtMem, EntropyDecoderWrapper& arithmeticDecoder,
  const CloudFrame* refFrame, const ZELPointSet3& refCloud2, const Vec3<int>& origin);

// Decodes all but the skipLayers finest levels; each node left becomes one
// point (its corner for one skipped level, the centre of its cell for
// more), after the points decoded directly above.
void decodeGeometryOctreeScalable(
  const GeometryParameterSet& gps, GeometryBrickHeader& gbh, int skipLayers,
  ZELPointSet3& cloud, GeometryOctreeContexts& ctxtMem,
  EntropyDecoderWrapper& arithmeticDecoder, const CloudFrame* refFrame,
  const ZELPointSet3& refCloud2, const Vec3<int>& origin);

}  // namespace zel
