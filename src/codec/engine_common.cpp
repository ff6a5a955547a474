#include "codec/engine_common.h"

#include <limits>

namespace zel {

void
translatePositions(ZELPointSet3& cloud, const Vec3<int32_t>& offset)
{
  for (auto& pos : cloud.positions)
    for (int k = 0; k < 3; k++)
      pos[k] = int32_t(uint32_t(pos[k]) + uint32_t(offset[k]));
}

void
untranslatePositions(ZELPointSet3& cloud, const Vec3<int32_t>& offset)
{
  for (auto& pos : cloud.positions)
    for (int k = 0; k < 3; k++)
      pos[k] = int32_t(uint32_t(pos[k]) - uint32_t(offset[k]));
}

Box3<int32_t>
positionBox(const ZELPointSet3& cloud)
{
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  Box3<int32_t> box{{kMax, kMax, kMax}, {kMin, kMin, kMin}};
  for (const auto& pos : cloud.positions) {
    box.min = min(box.min, pos);
    box.max = max(box.max, pos);
  }
  return box;
}

void
cropToBox(ZELPointSet3& cloud, const Box3<int32_t>& box)
{
  const size_t n = cloud.positions.size();
  const bool colours = cloud.hasColors() && cloud.colors.size() == n;
  const bool refls = cloud.hasReflectances() && cloud.reflectances.size() == n;

  size_t kept = 0;
  for (size_t i = 0; i < n; i++) {
    if (!box.contains(cloud.positions[i]))
      continue;
    if (kept != i) {
      cloud.positions[kept] = cloud.positions[i];
      if (colours)
        cloud.colors[kept] = cloud.colors[i];
      if (refls)
        cloud.reflectances[kept] = cloud.reflectances[i];
    }
    kept++;
  }
  cloud.resize(kept);
}

}  // namespace zel
