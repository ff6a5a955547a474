/*
 * Keeps a point cloud and its optional attribute streams the same length while points are added,
 * exchanged or dropped. Each stream has a presence flag, and a stream that is switched on holds
 * one entry per position. The flags decide which vectors are resized, copied or swapped, so they
 * must be set through the setters and not by hand. Emptying the set leaves the flags alone, so a
 * later resize fills the same streams again.
 */
#include "core/PointSet3.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace zel {

void
ZELPointSet3::setColorsPresent(bool present)
{
  colorsPresent = present;
  // Sized from positions, so a call made before the points are added must be followed by resize.
  // Switching on a stream that is already on keeps its values.
  if (present)
    colors.resize(positions.size());
  else
    colors = std::vector<ColorType>();
}

void
ZELPointSet3::setReflectancesPresent(bool present)
{
  reflectancesPresent = present;
  if (present)
    reflectances.resize(positions.size());
  else
    reflectances = std::vector<uint16_t>();
}

void
ZELPointSet3::setFrameIndexesPresent(bool present)
{
  frameIndexesPresent = present;
  if (present)
    frameIndexes.resize(positions.size());
  else
    frameIndexes = std::vector<uint8_t>();
}

void
ZELPointSet3::setLaserAnglesPresent(bool present)
{
  laserAnglesPresent = present;
  if (present)
    laserAngles.resize(positions.size());
  else
    laserAngles = std::vector<int32_t>();
}

void
ZELPointSet3::adoptAttributes(const ZELPointSet3& other)
{
  // Only the presence and length of the streams are taken over here; no attribute value is copied.
  setColorsPresent(other.colorsPresent);
  setReflectancesPresent(other.reflectancesPresent);
  setLaserAnglesPresent(other.laserAnglesPresent);
}

void
ZELPointSet3::resize(size_t count)
{
  positions.resize(count);
  if (colorsPresent)
    colors.resize(count);
  if (reflectancesPresent)
    reflectances.resize(count);
  if (frameIndexesPresent)
    frameIndexes.resize(count);
  if (laserAnglesPresent)
    laserAngles.resize(count);
}

void
ZELPointSet3::shrinkToFit()
{
  positions.shrink_to_fit();
  colors.shrink_to_fit();
  reflectances.shrink_to_fit();
  frameIndexes.shrink_to_fit();
  laserAngles.shrink_to_fit();
}

void
ZELPointSet3::append(const ZELPointSet3& other)
{
  // A set without points takes its stream choice from other. Otherwise its own choice stands:
  // streams only other has are dropped, and streams only this set has get zeros for the new
  // points.
  if (positions.empty())
    adoptAttributes(other);

  const size_t n = positions.size();
  const size_t m = other.positions.size();
  // Growing first gives each present stream room for the m new entries that the copies below write
  // from index n on.
  resize(n + m);

  std::copy(other.positions.begin(), other.positions.end(), positions.begin() + n);
  if (colorsPresent && other.colorsPresent)
    std::copy(other.colors.begin(), other.colors.end(), colors.begin() + n);
  if (reflectancesPresent && other.reflectancesPresent)
    std::copy(
      other.reflectances.begin(), other.reflectances.end(), reflectances.begin() + n);
  if (frameIndexesPresent && other.frameIndexesPresent)
    std::copy(
      other.frameIndexes.begin(), other.frameIndexes.end(), frameIndexes.begin() + n);
  if (laserAnglesPresent && other.laserAnglesPresent)
    std::copy(
      other.laserAngles.begin(), other.laserAngles.end(), laserAngles.begin() + n);
}

void
ZELPointSet3::append(ZELPointSet3&& other)
{
  if (!positions.empty()) {
    append(static_cast<const ZELPointSet3&>(other));
    other.release();
    return;
  }
  // Exactly the streams the copying append leaves: other's colours,
  // reflectances and laser angles, and this set's frame indexes, filled
  // from other's only where other carries them.
  const bool frameIndexesKept = frameIndexesPresent;
  // Both frame-index flags are read before any flag of this set changes.
  const bool frameIndexesGiven = other.frameIndexesPresent;
  positions = std::move(other.positions);
  colors = std::move(other.colors);
  reflectances = std::move(other.reflectances);
  laserAngles = std::move(other.laserAngles);
  frameIndexes = std::move(other.frameIndexes);
  // Entries left from a stream that other does not carry must go, so that the resize below fills
  // in zeros instead of keeping them.
  if (!frameIndexesGiven)
    frameIndexes.clear();
  // The setters run after positions has moved, because they size the streams to the new point
  // count. Moving the vectors left other's flags intact.
  setColorsPresent(other.colorsPresent);
  setReflectancesPresent(other.reflectancesPresent);
  setLaserAnglesPresent(other.laserAnglesPresent);
  setFrameIndexesPresent(frameIndexesKept);
  other.release();
}

void
ZELPointSet3::release()
{
  // Assigning a fresh vector frees the storage, whereas clear() would keep the capacity.
  positions = std::vector<PointType>();
  colors = std::vector<ColorType>();
  reflectances = std::vector<uint16_t>();
  frameIndexes = std::vector<uint8_t>();
  laserAngles = std::vector<int32_t>();
}

void
ZELPointSet3::clear()
{
  // The capacity stays for refilling the set.
  positions.clear();
  colors.clear();
  reflectances.clear();
  frameIndexes.clear();
  laserAngles.clear();
}

void
ZELPointSet3::swapPoints(size_t i, size_t j)
{
  std::swap(positions[i], positions[j]);
  if (colorsPresent)
    std::swap(colors[i], colors[j]);
  if (reflectancesPresent)
    std::swap(reflectances[i], reflectances[j]);
  // Frame indexes move with their points so that every stream stays
  // aligned with its position.
  if (frameIndexesPresent)
    std::swap(frameIndexes[i], frameIndexes[j]);
  if (laserAnglesPresent)
    std::swap(laserAngles[i], laserAngles[j]);
}

Box3<int32_t>
ZELPointSet3::computeBoundingBox() const
{
  constexpr int32_t lo = std::numeric_limits<int32_t>::min();
  constexpr int32_t hi = std::numeric_limits<int32_t>::max();
  // The box starts inverted so that the first point replaces both corners. A set without points
  // returns it that way, with min above max.
  Box3<int32_t> box(Vec3<int32_t>(hi, hi, hi), Vec3<int32_t>(lo, lo, lo));
  for (const auto& p : positions) {
    box.min = zel::min(box.min, p);
    box.max = zel::max(box.max, p);
  }
  return box;
}

}  // namespace zel
