/*
 * Derives the node size of each octree level, as log2 per axis, from the root size down to one
 * unit. mkQtBtNodeSizeList first fits the two splitting limits to the root's shape through
 * updateQtBtParameters, then asks oneQtBtDecision for each next size and steps the limits between
 * calls. That order matters, since a decision depends on the limits left by the levels before it.
 */
#include "geometry/octree/geometry_octree.h"

#include <algorithm>

namespace zel {

Vec3<int>
oneQtBtDecision(
  const QtBtParameters& qtbt, const Vec3<int>& nodeSizeLog2,
  int maxNumQtBtBeforeOt, int minSizeQtbt)
{
  const int x = nodeSizeLog2[0];
  const int y = nodeSizeLog2[1];
  const int z = nodeSizeLog2[2];
  const int minDim = std::min({x, y, z});
  const int maxDim = std::max({x, y, z});
  Vec3<int> child = nodeSizeLog2;

  // Only the longest axes are halved here, which draws the node towards a cube: (5, 5, 3) gives
  // (4, 4, 3). At a least size of 0 this also keeps an axis already at 0 from going negative.
  if (maxNumQtBtBeforeOt || minDim == minSizeQtbt) {
    for (int k = 0; k < 3; k++)
      if (nodeSizeLog2[k] == maxDim)
        child[k]--;
    return child;
  }

  const int splitZ = qtbt.angularMaxNodeMinDimLog2ToSplitZ;
  const int diffZ = qtbt.angularMaxDiffToSplitZ;
  if (qtbt.angularEnabled && minSizeQtbt >= 0 && z <= splitZ && splitZ + diffZ > 0) {
    const int xyMax = std::max(x, y);
    if (x == xyMax)
      child[0]--;
    if (y == xyMax)
      child[1]--;
    if ((minDim <= splitZ && z >= xyMax + diffZ) || (z >= xyMax && xyMax >= splitZ + diffZ))
      child[2]--;
    return child;
  }

  return nodeSizeLog2 - Vec3<int>(1);
}

void
updateQtBtParameters(
  const Vec3<int>& nodeSizeLog2, bool trisoup, int* maxNumQtBtBeforeOt,
  int* minSizeQtbt)
{
  const int minDim = std::min({nodeSizeLog2[0], nodeSizeLog2[1], nodeSizeLog2[2]});
  const int maxDim = std::max({nodeSizeLog2[0], nodeSizeLog2[1], nodeSizeLog2[2]});
  *maxNumQtBtBeforeOt = std::min(*maxNumQtBtBeforeOt, maxDim - minDim);
  *minSizeQtbt = std::min(*minSizeQtbt, minDim);
  if (maxDim == minDim)
    *minSizeQtbt = 0;
  // Each uneven split shortens the gap by one, so this many make a cube first.
  if (trisoup) {
    *maxNumQtBtBeforeOt = maxDim - minDim;
    *minSizeQtbt = 0;
  }
}

std::vector<Vec3<int>>
mkQtBtNodeSizeList(
  const GeometryParameterSet& gps, const QtBtParameters& qtbt,
  const GeometryBrickHeader& gbh)
{
  std::vector<Vec3<int>> list;
  Vec3<int> size = gbh.rootNodeSizeLog2;
  list.push_back(size);

  int maxNumQtBtBeforeOt = qtbt.maxNumQtBtBeforeOt;
  int minSizeQtbt = qtbt.minQtbtSizeLog2;
  updateQtBtParameters(size, qtbt.trisoupEnabled, &maxNumQtBtBeforeOt, &minSizeQtbt);

  while (size[0] > 0 || size[1] > 0 || size[2] > 0) {
    if (gps.qtbtEnabled)
      size = oneQtBtDecision(qtbt, size, maxNumQtBtBeforeOt, minSizeQtbt);
    else
      size = size - Vec3<int>(1);
    list.push_back(size);
    if (maxNumQtBtBeforeOt)
      maxNumQtBtBeforeOt--;
    // Once the node is a cube of the least size, -1 matches no axis, so the later levels halve all
    // three axes together.
    if (size[0] == minSizeQtbt && size[1] == minSizeQtbt && size[2] == minSizeQtbt)
      minSizeQtbt = -1;
  }
  return list;
}

}  // namespace zel
