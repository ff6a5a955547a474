#pragma once

#include "codec/frame.h"
#include "core/PointSet3.h"
#include "core/Vec3.h"
#include "entropy/entropydirac.h"
#include "geometry/octree/geometry_octree_contexts.h"
#include "syntax/hls.h"

namespace zel {

// Decodes the geometry of one trisoup brick: the octree down to the
// trisoup node size, the vertices of the leaf blocks' edges, and the
// points rebuilt from them (with the centroid drifts), which replace the
// positions of cloud; its colour, reflectance and laser-angle streams stay
// enabled as they were, resized to the points.  The header's root sizes
// are set as the octree decoder sets them.  Damaged data fails with
// std::runtime_error: a header the coders cannot take, counts that do not
// match the blocks, data that ends before the vertices or the centroid
// drifts do, and a reconstruction of another number of points than the
// footer's count.  An inter-predicted brick predicts the octree levels from
// refFrame; the blocks are coded intra.
void decodeGeometryTrisoup(
  const GeometryParameterSet& gps, GeometryBrickHeader& gbh, ZELPointSet3& cloud,
  GeometryOctreeContexts& ctxtMem, EntropyDecoderWrapper& arithmeticDecoder,
  const CloudFrame* refFrame, const Vec3<int>& origin);

}  // namespace zel
