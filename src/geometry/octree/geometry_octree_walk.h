#pragma once
// Decisions of the octree walk that encoder and decoder must take alike.

#include <cstdint>
#include <vector>

#include "core/Vec3.h"
#include "geometry/octree/OctreeNeighMap.h"
#include "geometry/octree/geometry_octree_angular.h"
#include "geometry/octree/geometry_octree.h"
#include "geometry/octree/geometry_octree_inter.h"
#include "geometry/octree/geometry_octree_planar.h"
#include "syntax/hls.h"

namespace zel {

// Node sizes of 31 and above would overflow the 32-bit shifts and masks of
// the walk.
constexpr int kMaxOctreeNodeSizeLog2 = 30;

// laserIndex is a byte and 255 means unknown.
constexpr int kMaxAngularLasers = 255;

// The point count the walks size their queue with when the brick is
// trisoup coded (the header's count is then a budget, not a count).
constexpr int kTrisoupPointBudget = 1100000;

// Refuses settings that the walks cannot code; names the field.
void checkOctreeParameters(const GeometryParameterSet& gps, const GeometryBrickHeader& gbh);

// Some parameter-set flags are carried only under other tools and read as
// 0 otherwise; the walks take them only where they are carried, so that a
// set handed to the encoder as it is cannot code a stream that the decoder
// of the written set reads differently.
inline bool
idcmBeforePlanar(const GeometryParameterSet& gps)
{
  return gps.disable_planar_IDCM_angluar && gps.planarEnabled && gps.angularEnabled
    && gps.inferredDirectCodingMode;
}

inline int
idcmQpOffset(const GeometryParameterSet& gps)
{
  return gps.inferredDirectCodingMode ? gps.positionIdcmQpOffset : 0;
}

// The laser head relative to the slice.
Vec3<int> angularOrigin(const GeometryParameterSet& gps, const GeometryBrickHeader& gbh);

// The tools of one brick's walk as both walks take them from the
// parameter sets.
struct OctreeWalkTools {
  OctreeWalkTools(const GeometryParameterSet& gps, const GeometryBrickHeader& gbh);

  uint32_t idcmEnableMask;
  bool angular;
  bool idcmFirst;
  int numLasers;
  bool lasersAscending;  // the laser search may bisect
  LaserElevations elevations;
  Vec3<int> headPos;
  int deltaAngle;
  bool useAtlas;
  bool adjacentChild;
  bool planarObuf;
  // Planar eligibility is decided per level from counted points, or else
  // per node from the planar rate.
  bool countPlanarLevels;
  bool planarRate;
};

// A node's sizes after its quantisation, the axes it still splits and its
// place in the parent.
struct OctreeNodeShape {
  int shift;
  Vec3<int> effNodeSizeLog2;
  Vec3<int> effChildSizeLog2;
  int axesNode;
  int posInParent;
  bool isLeaf;
  bool isLeafChild;
};

// Inline: every node of both walks takes it.
inline OctreeNodeShape
shapeOfNode(
  const ZELOctree3Node& node, const Vec3<int>& nodeSizeLog2, const Vec3<int>& childSizeLog2,
  int codedAxesCurLvl, int codedAxesPrevLvl)
{
  OctreeNodeShape s;
  s.shift = node.qp >> 3;
  s.effNodeSizeLog2 = nodeSizeLog2 - Vec3<int>(s.shift);
  s.effChildSizeLog2 = childSizeLog2 - Vec3<int>(s.shift);
  s.axesNode = codedAxesCurLvl;
  if (s.shift)
    for (int k = 0; k < 3; k++)
      if (s.effChildSizeLog2[k] < 0)
        s.axesNode &= ~(4 >> k);

  s.posInParent = codedAxesPrevLvl
    & (((node.pos[0] & 1) << 2) | ((node.pos[1] & 1) << 1) | (node.pos[2] & 1));
  s.isLeaf =
    s.effNodeSizeLog2[0] <= 0 && s.effNodeSizeLog2[1] <= 0 && s.effNodeSizeLog2[2] <= 0;
  s.isLeafChild =
    s.effChildSizeLog2[0] <= 0 && s.effChildSizeLog2[1] <= 0 && s.effChildSizeLog2[2] <= 0;
  return s;
}

// The node's neighbourhood: from the siblings alone, or from the atlas,
// which is refilled first when the node has left the atlas's block.
GeometryNeighPattern neighPatternOfNode(
  const OctreeWalkTools& tools, const ZELOctree3Node& node, int posInParent,
  int codedAxesPrevLvl, bool extendedNeighbourhood, ringbuf<ZELOctree3Node>& fifo,
  const ring_iterator<ZELOctree3Node>& levelEnd, MortonMap3D& atlas, Vec3<int>& atlasOrigin);

// The level-based planar eligibility of the next level.
bool levelPlanarEligibility(int64_t numPoints, int64_t directPoints, int nodesNext);

// The axes along which a node may be planar.
void planarEligibility(
  const GeometryParameterSet& gps, const OctreePlanarState& state, int axesNode,
  bool levelPlanarEligible, int contextAngle, int azimuthCtxX, int azimuthCtxY,
  bool eligible[3]);

// v << s for s >= 0, v >> -s otherwise (the low bits dropped).
inline int32_t
shiftSigned(int32_t v, int s)
{
  return s >= 0 ? int32_t(uint32_t(v) << s) : v >> -s;
}

inline uint32_t
rotateRight(uint32_t v, int n)
{
  n &= 31;
  return n ? (v >> n) | (v << (32 - n)) : v;
}

// Per axis, the bit of a position that tells a node's children apart: the
// child size where the level splits the axis, else 0.
inline Vec3<int>
childOffsetOf(int codedAxesCurLvl, const Vec3<int>& childSizeLog2)
{
  Vec3<int> o;
  for (int k = 0; k < 3; k++)
    o[k] = ((codedAxesCurLvl >> (2 - k)) & 1) ? 1 << childSizeLog2[k] : 0;
  return o;
}

// The position of child i of a node, in units of the child's size.
inline Vec3<int32_t>
childPosition(const Vec3<int32_t>& pos, int codedAxes, int i)
{
  const int bx = (codedAxes >> 2) & 1, by = (codedAxes >> 1) & 1, bz = codedAxes & 1;
  return Vec3<int32_t>(
    int32_t(uint32_t(pos[0]) << bx) + ((i >> 2) & 1),
    int32_t(uint32_t(pos[1]) << by) + ((i >> 1) & 1),
    int32_t(uint32_t(pos[2]) << bz) + (i & 1));
}

// A child takes its parent's quantisation and laser, and in an inter brick
// (pred set) its share of the parent's reference points.  Where the parent
// lets its children be coded directly, the level's mask, which turns by
// one for each such child, picks the ones that are.  Children are set up
// in child order; i is the child's index.
inline void
setUpChild(
  ZELOctree3Node& child, const ZELOctree3Node& parent, int occupancy, int numOccupied,
  bool idcmAllowed, uint32_t& idcmLevelMask, NodePrediction* pred, int i)
{
  child.qp = parent.qp;
  child.siblingOccupancy = uint8_t(occupancy);
  child.siblingCount = uint8_t(numOccupied);
  child.laserIndex = parent.laserIndex;
  if (pred)
    pred->setUpChild(parent, child, i);
  if (idcmAllowed) {
    child.idcmEligible = idcmLevelMask & 1;
    idcmLevelMask = rotateRight(idcmLevelMask, 1);
  }
}

}  // namespace zel
