#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/PointSet3.h"
#include "entropy/entropydirac.h"
#include "geometry/octree/geometry_octree.h"
#include "geometry/octree/ringbuf.h"
#include "geometry/trisoup/geometry_trisoup_centroid.h"
#include "syntax/hls.h"

namespace zel {

// Rebuilds the points of the leaf nodes from their edge vertices: per node
// a polygon of the vertices around a centroid, split into triangles that
// rays along the axes turn into voxels.  One routine for both sides, so
// that the encoder codes attributes on exactly the decoder's points.
//
// segind and vertices are the flags and vertices of the unique segments
// (determineTrisoupNeighbours' order).  With isCentroidDriftActivated,
// every node of four or more vertices takes a drift when sampling is at
// most 4: the decoder (isDecoder) reads it from arithmeticDecoder, the
// encoder measures it from the node's points in pointCloud and records it
// in drifts (emptied on entry) for encodeTrisoupCentroidResidue.
//
// The points replace the positions of recPointCloud, which is resized
// with its attribute streams; each node's points come sorted, without
// duplicates.  Reconstruction stops before the points would number more
// than pointLimit: the decoder then throws std::runtime_error, the
// encoder gets false with the points of the nodes finished before.
// Segment and vertex counts that do not match the nodes, and nodes that
// the slice box cuts to nothing, throw std::runtime_error.
bool decodeTrisoupCommon(
  const ringbuf<ZELOctree3Node>& leaves, const std::vector<bool>& segind,
  const std::vector<uint8_t>& vertices, std::vector<CentroidDrift>& drifts,
  const ZELPointSet3& pointCloud, ZELPointSet3& recPointCloud,
  const GeometryParameterSet& gps, const GeometryBrickHeader& gbh, int blockWidth,
  uint32_t sampling, int bitDropped, bool isCentroidDriftActivated, bool isDecoder,
  bool haloFlag, bool adaptiveHaloFlag, bool fineRayFlag,
  EntropyDecoderWrapper* arithmeticDecoder, size_t pointLimit);

}  // namespace zel
