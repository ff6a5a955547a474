/*
 * Settles how a brick's octree is walked: it refuses settings out of range, resolves which tools
 * are on, and answers questions about a node's neighbours and about planar coding for a node or a
 * level. The range check is a call of its own and the OctreeWalkTools constructor repeats none of
 * it, so it has to run first for the laser tables to be known to match in size. The planar
 * functions read the parameter set or counts passed in, not the resolved tools.
 */
#include "geometry/octree/geometry_octree_walk.h"

#include <stdexcept>
#include <string>

#include "geometry/octree/geometry_octree_angular.h"

namespace zel {

void
checkOctreeParameters(const GeometryParameterSet& gps, const GeometryBrickHeader& gbh)
{
  auto fail = [](const std::string& what) { throw std::runtime_error(what); };

  if (gps.neighbourAvailBoundaryLog2Minus1 < 0 || gps.neighbourAvailBoundaryLog2Minus1 > 7)
    fail("geometry parameter set: neighbourAvailBoundaryLog2Minus1 outside 0..7");
  if (gps.inferredDirectCodingMode < 0 || gps.inferredDirectCodingMode > 3)
    fail("geometry parameter set: inferredDirectCodingMode outside 0..3");
  if (gps.planarModeIdcmUseMinus1 < 0 || gps.planarModeIdcmUseMinus1 > 31)
    fail("geometry parameter set: planarModeIdcmUseMinus1 outside 0..31");
  if (gps.positionQuantisationEnabled
      && (gps.positionQpMultiplierLog2 < 0 || gps.positionQpMultiplierLog2 > 3))
    fail("geometry parameter set: positionQpMultiplierLog2 outside 0..3");
  if (gbh.numExtraOctreeStreamLevels < 0)
    fail("geometry brick header: numExtraOctreeStreamLevels is negative");

  // The laser tables matter only with angular coding, as the walk otherwise takes zero lasers.
  // Sizes are compared before the loop because it indexes lasersNumPhiPerTurn by the length of
  // lasersTheta.
  if (gps.angularEnabled) {
    const size_t n = gps.lasersTheta.size();
    if (n < 1)
      fail("geometry parameter set: angular coding without lasers");
    if (n > size_t(kMaxAngularLasers))
      fail(
        "geometry parameter set: " + std::to_string(n)
        + " lasers, angular octree coding supports at most 255");
    if (gps.lasersZ.size() < n || gps.lasersNumPhiPerTurn.size() < n)
      fail("geometry parameter set: laser tables of unequal sizes");
    for (size_t i = 0; i < n; i++)
      if (gps.lasersNumPhiPerTurn[i] <= 0)
        fail(
          "geometry parameter set: lasersNumPhiPerTurn[" + std::to_string(i)
          + "] = " + std::to_string(gps.lasersNumPhiPerTurn[i]) + " is not positive");
  }
}

Vec3<int>
angularOrigin(const GeometryParameterSet& gps, const GeometryBrickHeader& gbh)
{
  if (gps.sliceAngularOriginPresent)
    return gbh.sliceAngularOrigin;
  Vec3<int> o;
  // Unsigned subtraction wraps where a signed one could overflow, which is undefined; a head at
  // 100 and an origin at 130 still give -30.
  for (int k = 0; k < 3; k++)
    o[k] = int(uint32_t(gps.lidarHeadPosition[k]) - uint32_t(gbh.sliceOrigin[k]));
  return o;
}

// Members initialise in the order the struct declares them, and some read earlier ones: angular
// has to precede numLasers, headPos and deltaAngle, and useAtlas has to precede adjacentChild.
// Angular coding turns off planarObuf and countPlanarLevels but leaves planarRate alone.
OctreeWalkTools::OctreeWalkTools(const GeometryParameterSet& gps, const GeometryBrickHeader& gbh)
  : idcmEnableMask(mkIdcmEnableMask(gps))
  , angular(gps.angularEnabled)
  , idcmFirst(idcmBeforePlanar(gps))
  , numLasers(angular ? int(gps.lasersTheta.size()) : 0)
  , lasersAscending(zel::lasersAscending(gps.lasersTheta.data(), numLasers))
  , elevations(gps.lasersTheta.data(), gps.lasersZ.data(), numLasers)
  , headPos(angular ? angularOrigin(gps, gbh) : Vec3<int>(0, 0, 0))
  , deltaAngle(angular ? minLaserThetaGap(gps.lasersTheta) : 0)
  , useAtlas(gps.neighbourAvailBoundaryLog2Minus1 != 0)
  , adjacentChild(useAtlas && gps.adjacentChildContextualization)
  , planarObuf(
      gps.planarEnabled && gps.octreePlanarDynamicOBUFEligibilityEnabled && !angular)
  , countPlanarLevels(
      gps.planarEnabled && gps.octreeDepthPlanarEligibilityEnabled && !angular)
  , planarRate(gps.planarEnabled && !gps.octreeDepthPlanarEligibilityEnabled)
{}

GeometryNeighPattern
neighPatternOfNode(
  const OctreeWalkTools& tools, const ZELOctree3Node& node, int posInParent,
  int codedAxesPrevLvl, bool extendedNeighbourhood, ringbuf<ZELOctree3Node>& fifo,
  const ring_iterator<ZELOctree3Node>& levelEnd, MortonMap3D& atlas, Vec3<int>& atlasOrigin)
{
  GeometryNeighPattern gnp;
  if (!tools.useAtlas) {
    gnp.neighbourPattern = uint8_t(neighPatternFromOccupancy(posInParent, node.siblingOccupancy));
  } else {
    // The pattern is looked up in the atlas, so the atlas has to cover this node first. Atlas and
    // origin are references and carry over to the next node.
    updateGeometryOccupancyAtlas(
      node.pos, codedAxesPrevLvl, fifo, levelEnd, &atlas, &atlasOrigin);
    gnp = makeGeometryNeighPattern(
      tools.adjacentChild, node.pos, codedAxesPrevLvl, atlas, extendedNeighbourhood);
  }
  return gnp;
}

// True when points not coded directly average fewer than 1.3 per node, in integers: 100 points
// with 9 direct give 910, below 13 * 71 = 923 but not below 13 * 70 = 910. The comparison is
// unsigned, so zero nodes always give false.
bool
levelPlanarEligibility(int64_t numPoints, int64_t directPoints, int nodesNext)
{
  const uint64_t lhs = uint64_t(10 * (numPoints - directPoints));
  const int32_t rhs = int32_t(13u * uint32_t(nodesNext));
  return lhs < uint64_t(int64_t(rhs));
}

void
planarEligibility(
  const GeometryParameterSet& gps, const OctreePlanarState& state, int axesNode,
  bool levelPlanarEligible, int contextAngle, int azimuthCtxX, int azimuthCtxY,
  bool eligible[3])
{
  // Bit 2 stands for axis 0 and bit 0 for axis 2, so an axesNode of 5 leaves axis 1 ineligible
  // whatever the rest says.
  const bool split[3] = {bool((axesNode >> 2) & 1), bool((axesNode >> 1) & 1),
                         bool(axesNode & 1)};
  if (gps.octreeDepthPlanarEligibilityEnabled) {
    if (gps.angularEnabled) {
      eligible[0] = split[0] && azimuthCtxX != -1;
      eligible[1] = split[1] && azimuthCtxY != -1;
      eligible[2] = split[2] && contextAngle != -1;
    } else {
      for (int k = 0; k < 3; k++)
        eligible[k] = split[k] && levelPlanarEligible;
    }
    return;
  }

  bool e[3];
  state.isEligible(e);
  // The angular contexts alone decide axes 0 and 1, with -1 ruling the axis out; axis 2 can also
  // qualify through the state's own verdict.
  if (gps.angularEnabled) {
    eligible[0] = split[0] && azimuthCtxX != -1;
    eligible[1] = split[1] && azimuthCtxY != -1;
    eligible[2] = split[2] && (contextAngle != -1 || e[2]);
  } else {
    for (int k = 0; k < 3; k++)
      eligible[k] = split[k] && e[k];
  }
}

}  // namespace zel
