#pragma once

#include <cstdint>
#include <vector>

#include "core/Vec3.h"
#include "geometry/octree/ringbuf.h"
#include "syntax/hls.h"

namespace zel {

// One node of the breadth-first octree walk.
struct ZELOctree3Node {
  // In units of the node's own size per axis while queued; absolute when a
  // walk hands its remaining nodes back.
  Vec3<int32_t> pos{0, 0, 0};
  // Encoder: the node's points are [start, end) of the slice cloud.
  uint32_t start = 0;
  uint32_t end = 0;
  // Occupied children of the parent, this node included.
  uint8_t siblingCount = 0;
  // The node's points in the two reference clouds of inter prediction.
  uint32_t predStart = 0;
  uint32_t predEnd = 0;
  uint32_t predStart2 = 0;
  uint32_t predEnd2 = 0;
  bool useSecondRef = false;
  uint8_t predMismatchCount = 0;
  // The parent's occupancy byte.
  uint8_t siblingOccupancy = 0;
  bool idcmEligible = false;
  int8_t qp = 0;
  uint8_t laserIndex = 255;  // 255: not known yet
};

// The encoder's rules for non-cubic node shapes.
struct QtBtParameters {
  int maxNumQtBtBeforeOt = 4;
  int minQtbtSizeLog2 = 0;
  bool trisoupEnabled = false;
  bool angularEnabled = false;
  int angularMaxNodeMinDimLog2ToSplitZ = 0;
  int angularMaxDiffToSplitZ = 0;
};

struct OctreeEncOpts {
  enum class QpMethod : int32_t {
    Uniform = 0,
    Random = 1,
    ByDensity = 2,
  };

  QtBtParameters qtbt;
  QpMethod positionQuantisationMethod = QpMethod::Uniform;
  int positionQuantisationOctreeDepth = -1;
  int positionQuantisationOctreeSizeLog2 = -1;
};

// The child size of a node of the given size.
Vec3<int> oneQtBtDecision(
  const QtBtParameters& qtbt, const Vec3<int>& nodeSizeLog2,
  int maxNumQtBtBeforeOt, int minSizeQtbt);

void updateQtBtParameters(
  const Vec3<int>& nodeSizeLog2, bool trisoup, int* maxNumQtBtBeforeOt,
  int* minSizeQtbt);

// Node size of every level from the root down to (0, 0, 0).
std::vector<Vec3<int>> mkQtBtNodeSizeList(
  const GeometryParameterSet& gps, const QtBtParameters& qtbt,
  const GeometryBrickHeader& gbh);

}  // namespace zel
