#pragma once

// Cutting a frame into cubic tiles and every tile into slices.  Every
// point of the partitioned cloud lies in the pointIndexes of exactly one
// returned slice; border and cut lists name points of neighbouring slices
// that a block-based geometry coder needs to see across a boundary.

#include <cstdint>
#include <vector>

#include "core/PointSet3.h"
#include "core/Vec3.h"

namespace zel {

enum class PartitionMethod : int32_t
{
  None = 0,
  UniformGeom = 2,
  UniformOctree = 3,
  UniformSquare = 4,
  NPointSpans = 5,
};

struct PartitionParams {
  PartitionMethod partitionMethod = PartitionMethod::UniformSquare;
  // Starting (and only) depth of the octree method when asked for a fixed
  // depth; the engine always searches instead.
  int32_t partitionOctreeDepth = 1;
  int32_t sliceMaxPointsTrisoup = 1100000;
  int32_t sliceMaxPoints = 1100000;
  int32_t sliceMinPoints = 550000;
  // Edge of the cubic tiles; 0 means one tile for the whole frame.
  int32_t tileSize = 0;
  // Cut oversized slices only on block boundaries, so that block-based
  // surfaces are not split inside a block.
  bool safeTrisoupPartionning = true;
};

// One slice.
struct Partition {
  int32_t sliceId = 0;
  int32_t tileId = 0;
  Vec3<int32_t> origin{0, 0, 0};
  // The slice's cell in the grid of the method that made it.
  Vec3<int32_t> location{0, 0, 0};
  std::vector<int32_t> pointIndexes;
  // Points of neighbouring cells within a band along a shared boundary.
  std::vector<int32_t> borderPointIndexes;
  // Points of the neighbouring pieces of a split slice near the cut.
  std::vector<int32_t> cutPointIndexes;
};

// Throws std::invalid_argument unless sliceMaxPoints >= 1,
// sliceMinPoints >= 0 and tileSize >= 0.  Every function below checks this
// first: a limit of 0 would divide by zero, and a negative tile size has
// no meaning.
void checkPartitionParams(const PartitionParams& params);

// The non-empty tiles of edge tileSize, each as its ascending point
// indexes, in ascending Morton order of the tile coordinates (the tile of
// a point is its coordinates divided by tileSize, rounded down, so
// negative coordinates get tiles of their own).  tileSize 0 gives one
// tile holding every point; an empty cloud gives no tile.
std::vector<std::vector<int32_t>>
tilePartition(const PartitionParams& params, const ZELPointSet3& cloud);

// The slicing functions expect a tile translated so that its smallest
// coordinate on every axis is 0 (they stay sound, though not necessarily
// sensible, for other clouds).

// One slice of every point.
std::vector<Partition> partitionNone(
  const PartitionParams& params, const ZELPointSet3& cloud, int32_t tileId);

// Runs of sliceMaxPoints consecutive points, the last holding the rest.
std::vector<Partition> partitionByNpts(
  const PartitionParams& params, const ZELPointSet3& cloud, int32_t tileId);

// Equal bins along the longest axis, widths aligned to 2^boundaryLog2,
// then refined.
std::vector<Partition> partitionByUniformGeom(
  const PartitionParams& params,
  const ZELPointSet3& cloud,
  int32_t tileId,
  int32_t boundaryLog2);

// Square cells over the two longest axes, with border points for the
// neighbouring cells, then refined.
std::vector<Partition> partitionByUniformSquare(
  const PartitionParams& params,
  const ZELPointSet3& cloud,
  int32_t tileId,
  int32_t boundaryLog2);

// The occupied cells of a regular grid of side 2^d, d searched upwards
// from 1 (or fixed at partitionOctreeDepth), then refined.
std::vector<Partition> partitionByOctreeDepth(
  const PartitionParams& params,
  const ZELPointSet3& cloud,
  int32_t tileId,
  bool fixedDepth);

// True when more than half of the partitions hold fewer than maxPoints
// points; false for an empty list.
bool halfQualified(const std::vector<Partition>& partitions, int32_t maxPoints);

Vec3<int32_t> minOrigin(const Vec3<int32_t>& a, const Vec3<int32_t>& b);

// --- Slice refinement -------------------------------------------------

// One grid cell of a group of cells that become one slice.
struct CM_Node {
  int32_t pointCount = 0;
  int32_t partitionIndex = 0;
  Vec3<int32_t> location{0, 0, 0};
  std::vector<int32_t> pointIndexes;
  std::vector<int32_t> borderPointIndexes;
  std::vector<int32_t> cutPointIndexes;
};

// A group of cells; its slice's lists are those of its first cell.
struct CM_Nodes {
  int32_t pointCount = 0;
  int32_t borderPointCount = 0;
  double centre[3] = {0, 0, 0};
  std::vector<CM_Node> nodes;
};

// Splits every slice of more than sliceMaxPoints points, merges small
// neighbouring slices while they stay below the limit, and renumbers the
// result (tileId -1).  Every slice's location must lie inside gridSize and
// be unique.  blockSize > 0 (with safeTrisoupPartionning) aligns cuts to
// blocks of that size.
void refineSlicesByAdjacentInfo(
  const PartitionParams& params,
  const ZELPointSet3& cloud,
  const Vec3<int32_t>& gridSize,
  std::vector<Partition>& slices,
  int32_t blockSize);

// Cuts the points of group's first cell along their longest axis into
// pieces of about maxPoints points (reordering that cell's two lists).
// With blockSize > 0 the cuts fall on block boundaries or wide gaps, the
// pieces may exceed maxPoints, and each piece records the border and cut
// points near its cuts.
void splitSlice(
  CM_Nodes& group,
  std::vector<CM_Nodes>& pieces,
  const ZELPointSet3& cloud,
  int32_t maxPoints,
  int32_t blockSize);

// Appends from's points to into's and keeps the smaller origin.
void mergePartition(Partition& into, const Partition& from);

// The axis (0 x, 1 y, 2 z) of the largest coordinate range of the listed
// points; ties and degenerate lists give the lower axis.
int32_t maxEdgeAxis(const ZELPointSet3& cloud, const std::vector<int32_t>& indexes);

}  // namespace zel
