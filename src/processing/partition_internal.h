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

}  // namespace zel::partition_detail
