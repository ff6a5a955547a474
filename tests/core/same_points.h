#pragma once

// Whether two point sets hold the same points with the same streams.

#include "core/PointSet3.h"

namespace zel::test {

inline bool
samePoints(const ZELPointSet3& a, const ZELPointSet3& b)
{
  return a.positions == b.positions && a.colors == b.colors
    && a.reflectances == b.reflectances && a.frameIndexes == b.frameIndexes
    && a.laserAngles == b.laserAngles && a.hasColors() == b.hasColors()
    && a.hasReflectances() == b.hasReflectances()
    && a.hasFrameIndexes() == b.hasFrameIndexes()
    && a.hasLaserAngles() == b.hasLaserAngles();
}

}  // namespace zel::test
