#pragma once
// Inter prediction of octree occupancy.  The points of one or two
// reference clouds follow the walk: each node keeps the range of
// reference points inside it and splits it among its children, and the
// children holding reference points form the node's predicted occupancy.
// Encoder and decoder take these steps at the same places of the walk.

#include <cstdint>
#include <vector>

#include "core/PointSet3.h"
#include "core/Vec3.h"
#include "geometry/octree/geometry_octree.h"
#include "syntax/hls.h"

namespace zel {

// A node whose parent mispredicted more children than this is coded
// without prediction.
constexpr int kMaxPredMismatches = 5;

struct OctreeInterReferences {
  // Positions relative to the slice origin; reordered by the walk.
  std::vector<Vec3<int>> ref[2];
  bool inter = false;
  // Both references are sorted at every node (bi-prediction without frame
  // merging) until the level whose nodes are one unit wide along x.
  bool sortBoth = false;

  // The references of a brick, moved already: shifted into the slice's
  // coordinates and, with frame merging, joined into one.
  void setUp(
    const GeometryParameterSet& gps, const GeometryBrickHeader& gbh,
    const ZELPointSet3& first, const ZELPointSet3& second);

  // The root's ranges.
  void setUpRoot(ZELOctree3Node& root) const;

  void beginLevel(const Vec3<int>& nodeSizeLog2);

  std::vector<Vec3<int>> scratch;
};

// A node's prediction, formed before any of its elements is coded.
struct NodePrediction {
  bool sorted[2] = {false, false};
  uint32_t count[2][8] = {};
  int predOcc1 = 0, predOcc2 = 0;
  // The occupancy the node is coded with: 0 when the prediction is not
  // used.
  int predOcc = 0;
  bool predUsed = false;
  bool sortBoth = false;
  // Mispredicted children per reference, once the occupancy is known.
  int mis1 = 0, mis2 = 0;
  // Where each child's points start in the sorted ranges.
  uint32_t start[2][8] = {};

  void countMismatches(int occupancy);

  // Child i's ranges, reference choice and mismatch count; children are
  // set up in child order.
  void setUpChild(const ZELOctree3Node& parent, ZELOctree3Node& child, int i);
};

// Sorts the node's reference points into its children (childOffset: per
// axis, the bit that tells the halves apart, 0 for an axis the level does
// not split) and predicts its occupancy.
NodePrediction predictOccupancy(
  OctreeInterReferences& refs, const ZELOctree3Node& node, const Vec3<int>& childOffset);

}  // namespace zel
