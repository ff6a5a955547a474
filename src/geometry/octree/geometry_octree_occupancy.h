#pragma once

#include <cstdint>

#include "core/Vec3.h"
#include "entropy/entropydirac.h"
#include "geometry/octree/OctreeNeighMap.h"
#include "geometry/octree/geometry_octree_contexts.h"

namespace zel {

// Per row rx + ry + rz of the planar masks (rx: 0 none, 1 0x0f, 2 0xf0;
// ry: 0, 3 0x33, 6 0xcc; rz: 0, 9 0x55, 18 0xaa), how many of the
// excluded children lie in each half: x lower, x upper, y lower, y upper,
// z lower, z upper.
extern const int LUTinitCoded0[27][6];

// The occupancy byte of a node (never 0): known bits are inferred from the
// planar masks and counts, a lone child goes by a shortcut, and the rest
// is coded bit by bit through the occupancy maps, with keys from the
// node's neighbour pattern.
int decodeOccupancyFullNeihbourgs(
  EntropyDecoderWrapper& decoder, GeometryOctreeContexts& ctx,
  const GeometryNeighPattern& gnp, int maskX, int maskY, int maskZ,
  int possibleX, int possibleY, int possibleZ, int predictedOccupancy);

void encodeOccupancyFullNeihbourgs(
  EntropyEncoderWrapper& encoder, GeometryOctreeContexts& ctx, int occupancy,
  const GeometryNeighPattern& gnp, int maskX, int maskY, int maskZ,
  int possibleX, int possibleY, int possibleZ, int predictedOccupancy);

// The bit-by-bit part alone; atLeastTwo: the node is known to hold two
// children or more.
int decodeOccupancyFullNeihbourgsNZ(
  EntropyDecoderWrapper& decoder, GeometryOctreeContexts& ctx,
  const GeometryNeighPattern& gnp, int maskX, int maskY, int maskZ,
  int possibleX, int possibleY, int possibleZ, int predictedOccupancy, bool atLeastTwo);

void encodeOccupancyFullNeihbourgsNZ(
  EntropyEncoderWrapper& encoder, GeometryOctreeContexts& ctx, int occupancy,
  const GeometryNeighPattern& gnp, int maskX, int maskY, int maskZ,
  int possibleX, int possibleY, int possibleZ, int predictedOccupancy, bool atLeastTwo);

}  // namespace zel
