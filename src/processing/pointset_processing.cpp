#include "processing/pointset_processing.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <limits>
#include <utility>
#include <vector>

#include "processing/cell_table.h"
#include "processing/saturate.h"

namespace zel {

namespace {

void
requireFinite(float v, const char* what)
{
  if (!std::isfinite(v))
    throw std::invalid_argument(std::string(what) + " is not a finite number");
}

// Every step in single precision: the coded positions, and with them the
// bitstream, depend on these exact roundings.
Vec3<int32_t>
quantizePosition(
  const Vec3<int32_t>& p, float scale, const Vec3<int32_t>& origin,
  const Box3<int32_t>& clamp)
{
  Vec3<int32_t> q;
  for (int k = 0; k < 3; k++) {
    float f = float(p[k]) * scale;
    float r = std::round(f);
    float u = r - float(origin[k]);
    int32_t v = saturateToInt32(double(u));
    v = std::min(v, clamp.max[k]);
    v = std::max(v, clamp.min[k]);
    q[k] = v;
  }
  return q;
}

// Integers of magnitude at most 2^24 are exact in single precision.
constexpr int64_t kFloatExact = int64_t(1) << 24;

inline bool
floatExact(int64_t v)
{
  return v >= -kFloatExact && v <= kFloatExact;
}

// The same at unit scale with an origin exact in single precision: a
// coordinate and its difference to the origin that are exact too pass
// every rounding unchanged, so the integer difference is the result.
// Others take the steps above.
Vec3<int32_t>
quantizePositionUnit(
  const Vec3<int32_t>& p, const Vec3<int32_t>& origin, const Box3<int32_t>& clamp)
{
  Vec3<int32_t> q;
  for (int k = 0; k < 3; k++) {
    const int64_t d = int64_t(p[k]) - origin[k];
    int32_t v;
    if (floatExact(p[k]) && floatExact(d))
      v = int32_t(d);
    else
      v = saturateToInt32(double(std::round(float(p[k])) - float(origin[k])));
    v = std::min(v, clamp.max[k]);
    v = std::max(v, clamp.min[k]);
    q[k] = v;
  }
  return q;
}

// Quantises every point of src into out (sized alike) with one of the two.
template <typename Out>
void
quantizeAll(
  const ZELPointSet3& src, float scale, const Vec3<int32_t>& origin,
  const Box3<int32_t>& clamp, Out& out)
{
  const size_t n = src.getPointCount();
  if (scale == 1.0f && floatExact(origin[0]) && floatExact(origin[1]) && floatExact(origin[2])) {
    for (size_t i = 0; i < n; i++)
      out[i] = quantizePositionUnit(src[i], origin, clamp);
  } else {
    for (size_t i = 0; i < n; i++)
      out[i] = quantizePosition(src[i], scale, origin, clamp);
  }
}

// Chains the input points that share a key and lists the chains by their
// lowest input index.  keys holds the key of every input point;
// positionOf(j, key) gives the output position of a chain headed by input
// point j.  When the keys ascend strictly (input already on its grid and
// sorted, as voxelising tools write it) no two are equal and every chain
// is a single point, so one pass suffices; otherwise a table of cells
// chains them.  Either way the result is the same: chains ascending, heads
// in input order.
template <typename PosFn>
SrcMappedPointSet
buildSourceMap(
  const ZELPointSet3& src, std::vector<Vec3<int32_t>>&& keys, PosFn positionOf)
{
  SrcMappedPointSet out;
  const size_t n = src.getPointCount();

  bool ascending = true;
  for (size_t i = 1; i < n && ascending; i++)
    ascending = keys[i - 1] < keys[i];

  out.nextSourceIndex.resize(n);
  std::vector<int32_t>& heads = out.firstSourceIndex;
  if (ascending) {
    heads.resize(n);
    for (size_t i = 0; i < n; i++)
      out.nextSourceIndex[i] = heads[i] = int32_t(i);
  } else {
    // Walking the input forwards appends each point behind its cell's
    // previous one, so every chain comes out ascending and the heads in
    // ascending order.
    CellTable cells(n);
    for (size_t i = 0; i < n; i++) {
      const int32_t idx = int32_t(i);
      out.nextSourceIndex[i] = idx;
      int32_t& tail = cells.find(keys[i], keys);
      if (tail < 0)
        heads.push_back(idx);
      else
        out.nextSourceIndex[size_t(tail)] = idx;
      tail = idx;
    }
  }

  // Heads ascend, so position k is written from key j >= k: the keys can
  // turn into the positions in place.
  const size_t m = heads.size();
  for (size_t k = 0; k < m; k++) {
    const size_t j = size_t(heads[k]);
    keys[k] = positionOf(j, keys[j]);
  }
  keys.resize(m);
  out.cloud.positions = std::move(keys);
  if (src.hasLaserAngles()) {
    out.cloud.setLaserAnglesPresent(true);
    for (size_t k = 0; k < m; k++)
      out.cloud.laserAngles[k] = src.laserAngles[size_t(heads[k])];
  }
  // Colours and reflectances of merged points are unknown until the
  // attribute transfer fills them; the streams exist so that it can.
  if (src.hasColors())
    out.cloud.setColorsPresent(true);
  if (src.hasReflectances())
    out.cloud.setReflectancesPresent(true);
  return out;
}

void
checkMappable(const ZELPointSet3& src)
{
  if (src.getPointCount() > size_t(std::numeric_limits<int32_t>::max()))
    throw std::length_error("point cloud has too many points to map");
}

}  // namespace

void
quantizePositions(
  float scale,
  const Vec3<int32_t>& origin,
  const Box3<int32_t>& clamp,
  const ZELPointSet3& src,
  ZELPointSet3* dst)
{
  requireFinite(scale, "position scale");
  const size_t n = src.getPointCount();
  const bool inPlace = dst == &src;

  if (!inPlace) {
    dst->clear();
    dst->setColorsPresent(src.hasColors());
    dst->setReflectancesPresent(src.hasReflectances());
    dst->setLaserAnglesPresent(src.hasLaserAngles());
    dst->resize(n);
  }

  quantizeAll(src, scale, origin, clamp, *dst);

  if (!inPlace) {
    if (src.hasColors())
      std::copy(src.colors.begin(), src.colors.end(), dst->colors.begin());
    if (src.hasReflectances())
      std::copy(
        src.reflectances.begin(), src.reflectances.end(),
        dst->reflectances.begin());
    if (src.hasLaserAngles())
      std::copy(
        src.laserAngles.begin(), src.laserAngles.end(),
        dst->laserAngles.begin());
  }
}

SrcMappedPointSet
quantizePositionsUniq(
  float scale,
  const Vec3<int32_t>& origin,
  const Box3<int32_t>& clamp,
  const ZELPointSet3& src)
{
  requireFinite(scale, "position scale");
  checkMappable(src);
  std::vector<Vec3<int32_t>> keys(src.getPointCount());
  quantizeAll(src, scale, origin, clamp, keys);
  return buildSourceMap(
    src, std::move(keys), [](size_t, const Vec3<int32_t>& key) { return key; });
}

SrcMappedPointSet
samplePositionsUniq(
  float sampleScale,
  float positionScale,
  const Vec3<int32_t>& origin,
  const ZELPointSet3& src)
{
  requireFinite(sampleScale, "sampling scale");
  requireFinite(positionScale, "position scale");
  const float ratio = sampleScale / positionScale;

  checkMappable(src);
  std::vector<Vec3<int32_t>> keys(src.getPointCount());
  for (size_t i = 0; i < keys.size(); i++) {
    for (int k = 0; k < 3; k++) {
      float f = std::round(float(src[i][k]) * positionScale);
      keys[i][k] = saturateToInt32(double(std::round(f * ratio)));
    }
  }
  auto position = [&](size_t i, const Vec3<int32_t>&) {
    Vec3<int32_t> q;
    for (int k = 0; k < 3; k++) {
      int32_t c =
        saturateToInt32(double(std::round(float(src[i][k]) * positionScale)));
      q[k] = clampToInt32(int64_t(c) - origin[k]);
    }
    return q;
  };
  return buildSourceMap(src, std::move(keys), position);
}

void
clampVolume(const Box3<double>& box, ZELPointSet3& cloud)
{
  auto toInt64 = [](double v) -> int64_t {
    if (!(v == v))
      return 0;
    if (v >= 9223372036854775807.0)
      return std::numeric_limits<int64_t>::max();
    if (v <= -9223372036854775808.0)
      return std::numeric_limits<int64_t>::min();
    return int64_t(v);
  };
  int64_t lo[3], hi[3];
  for (int k = 0; k < 3; k++) {
    lo[k] = toInt64(box.min[k]);
    hi[k] = toInt64(box.max[k]);
  }
  for (auto& p : cloud.positions) {
    for (int k = 0; k < 3; k++) {
      int64_t v = std::min<int64_t>(p[k], hi[k]);
      v = std::max(v, lo[k]);
      p[k] = clampToInt32(v);
    }
  }
}

}  // namespace zel
