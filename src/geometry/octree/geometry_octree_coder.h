#pragma once
// The per-brick state of the octree coders and the node syntax that both
// directions share.  Each element is written once as a template over the
// direction (geometry_octree_io.h): the encoder passes the value it knows,
// the decoder gets back what it reads, and both take the same decisions.

#include <cstdint>
#include <utility>
#include <vector>

#include "core/Vec3.h"
#include "geometry/octree/OctreeNeighMap.h"
#include "geometry/octree/geometry_octree.h"
#include "geometry/octree/geometry_octree_angular.h"
#include "geometry/octree/geometry_octree_contexts.h"
#include "geometry/octree/geometry_octree_io.h"
#include "geometry/octree/geometry_octree_planar.h"
#include "geometry/octree/geometry_octree_walk.h"
#include "syntax/hls.h"

namespace zel {

// Contexts with the planar and per-laser state of one brick: what a
// multi-stream checkpoint saves and restores.  The entropy coders are held
// outside it.
struct OctreeCoderState : GeometryOctreeContexts {
  bool useBitwiseOccupancyCoder = false;
  OctreePlanarState planar;
  AzimuthalPhiZi phiZi;
  std::vector<int32_t> phiBuffer;
  std::vector<int32_t> lastThetaRes;
  bool octreeAngularExtension = false;

  // The laser vectors must have been validated against each other.
  OctreeCoderState(
    const GeometryParameterSet& gps, const GeometryBrickHeader& gbh,
    GeometryOctreeContexts ctx);

  void beginOctreeLevel(const Vec3<int>& planarDepth);
};

// The contexts that the engine keeps move into a brick's coder and back
// out, so that their maps and pools serve brick after brick without being
// copied; a brick that fails still hands them back.
class ContextsLoan {
public:
  ContextsLoan(GeometryOctreeContexts* owner, OctreeCoderState& coder)
    : owner_(owner), coder_(coder)
  {}
  ContextsLoan(const ContextsLoan&) = delete;
  ContextsLoan& operator=(const ContextsLoan&) = delete;
  ~ContextsLoan() { giveBack(); }

  void giveBack()
  {
    if (owner_)
      *owner_ = std::move(static_cast<GeometryOctreeContexts&>(coder_));
    owner_ = nullptr;
  }

private:
  GeometryOctreeContexts* owner_;
  OctreeCoderState& coder_;
};

// The settings of direct coding for one node.
struct DirectCodingParams {
  bool uniquePoints = false;
  bool jointTwoPointIdcm = false;
  bool angular = false;
  Vec3<int> nodeSizeLog2;  // in the node's quantised units
  OctreeAngPosScaler scaler{0, {~0u, ~0u, ~0u}};
  Vec3<int> headPosition;
  const int* lasersZ = nullptr;
  const int* lasersTheta = nullptr;
  int numLasers = 0;
  bool lasersAscending = false;
  LaserElevations elevations;
};

DirectCodingParams directCodingParams(
  const GeometryParameterSet& gps, const OctreeWalkTools& tools, int qp,
  const Vec3<int>& effNodeSizeLog2, const Vec3<uint32_t>& posQuantMasks);

// What direct coding of a node carries: count points, of which the first
// coded are distinct and the rest repeat the last of them.
struct DirectPoints {
  int64_t count = 0;
  int coded = 0;
  Vec3<int> offset[2];  // relative to the node, in its quantised units
};

template <class Io>
int codeIsIdcm(Io& io, OctreeCoderState& st, int isDirect)
{
  return io.bit(isDirect, st.ctxDirectFlag);
}

// The number of points of a leaf: 1, or 2 plus an exp-Golomb value.
template <class Io>
int64_t codePositionLeafNumPoints(Io& io, OctreeCoderState& st, int64_t count)
{
  if (!io.bit(count > 1, st.ctxCountAboveOne))
    return 1;
  return 2 + int64_t(io.expGolomb(uint32_t(count - 2), 0, st.ctxCountExpGolomb));
}

// The planar information of a node; the encoder passes the node's true
// occupancy.  planar is the node's fresh record with its eligibility.
template <class Io>
void determinePlanarMode(
  Io& io, OctreeCoderState& st, bool planarObuf,
  bool adjacentChildContextualization, int occupancy, const bool eligible[3],
  int posInParent, const GeometryNeighPattern& gnp, ZELOctree3Node& node,
  OctreeNodePlanar& planar, int angularCtxZ, int azimuthCtxX, int azimuthCtxY,
  OctreeNodePlanar& reference);

// The planar information of a node with the angular contexts it is coded
// from; the planar rate is brought up to date once for each group of
// siblings.  The planes of the predicted occupancy predOcc (0 when the
// node is coded without prediction) are the reference, which predUsed
// lets the node copy.  The encoder passes the node's true occupancy.
template <class Io>
OctreeNodePlanar codeNodePlanar(
  Io& io, OctreeCoderState& st, const GeometryParameterSet& gps,
  const OctreeWalkTools& tools, ZELOctree3Node& node, const Vec3<int>& nodeSizeLog2,
  const OctreeNodeShape& shape, const GeometryNeighPattern& gnp,
  const Vec3<uint32_t>& posQuantMasks, bool levelPlanarEligible, bool predUsed,
  int predOcc, int occupancy, int& planarRateCountdown);

template <class Io>
DirectPoints codeDirectPosition(
  Io& io, OctreeCoderState& st, const DirectCodingParams& p,
  const ZELOctree3Node& node, const OctreeNodePlanar& planar,
  const DirectPoints& known);

// The laser residual of an angular point (previous: the last residual
// coded on the node's laser) and the z residual of the angular extension.
template <class Io>
int64_t codeThetaRes(Io& io, OctreeCoderState& st, int64_t value, int previous);
template <class Io>
int64_t codeZRes(Io& io, OctreeCoderState& st, int64_t value);

// Which axis an angular node codes directly (0 x, 1 y): the one along
// which the node lies farther from the head.
int angularDirectAxis(const Vec3<int64_t>& corner);

}  // namespace zel
