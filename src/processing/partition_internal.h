#pragma once

// Shared between the slicing methods and the refinement; not part of the
// subsystem's interface.

#include <array>
#include <cstdint>
#include <vector>

#include "core/PointSet3.h"
#include "processing/partitioning.h"

namespace zel::partition_detail {

// A grid can be 2^31 cells wide (an octree over the full coordinate
// range), one more than an int32 holds.
using GridSize = std::array<int64_t, 3>;

void refineSlices(
  const PartitionParams& params,
  const ZELPointSet3& cloud,
  const GridSize& gridSize,
  std::vector<Partition>& slices,
  int32_t blockSize);

// Above maxCells occupied cells the square method doubles its cell width
// until no more remain; the public function passes kMaxSquareCells.
std::vector<Partition> partitionByUniformSquare(
  const PartitionParams& params,
  const ZELPointSet3& cloud,
  int32_t tileId,
  int32_t boundaryLog2,
  size_t maxCells);

// Above this many occupied cells the square method widens its cells: the
// refinement holds every cell with its point lists, and a flat cloud can
// otherwise make one cell per point.
constexpr size_t kMaxSquareCells = size_t(1) << 20;

}  // namespace zel::partition_detail
