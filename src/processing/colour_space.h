#pragma once

// Colour-space conversion of whole clouds.  The point set holds colours
// as (G, B, R); after a forward conversion the same three slots hold the
// coded components.

#include <cmath>
#include <cstdint>

#include "core/PointSet3.h"
#include "core/Vec3.h"

namespace zel {

namespace detail {

// BT.709 works on 8-bit values: everything outside [0, 255] is clamped,
// whatever the declared bit depth.
inline double
clampTo8Bit(double v)
{
  if (v > 255.0)
    return 255.0;
  if (v > 0.0)
    return v;
  return 0.0;
}

}  // namespace detail

// (G, B, R) -> (Y, Cb, Cr), rounded half away from zero.
template <typename T>
Vec3<T>
transformGbrToYCbCrBt709(const Vec3<T>& gbr)
{
  const double g = double(gbr[0]);
  const double b = double(gbr[1]);
  const double r = double(gbr[2]);
  const double y = std::round((0.2126 * r + 0.7152 * g) + 0.0722 * b);
  const double cb = std::round((((-0.114572) * r - 0.385428 * g) + 0.5 * b) + 128);
  const double cr = std::round(((0.5 * r - 0.454153 * g) - 0.045847 * b) + 128);
  return Vec3<T>(
    T(detail::clampTo8Bit(y)), T(detail::clampTo8Bit(cb)),
    T(detail::clampTo8Bit(cr)));
}

// (Y, Cb, Cr) -> (G, B, R), rounded half away from zero.
template <typename T>
Vec3<T>
transformYCbCrBt709ToGbr(const Vec3<T>& ycc)
{
  const double y = double(ycc[0]);
  const double cb = double(ycc[1]) - 128.0;
  const double cr = double(ycc[2]) - 128.0;
  const double r = std::round(1.5748 * cr + y);
  const double g = std::round((y - 0.18733 * cb) - 0.46813 * cr);
  const double b = std::round(1.85563 * cb + y);
  return Vec3<T>(
    T(detail::clampTo8Bit(g)), T(detail::clampTo8Bit(b)),
    T(detail::clampTo8Bit(r)));
}

// Convert every colour of the cloud in place; a cloud without colours is
// left alone.  Colours above 255 are clamped to 8 bits, and a warning says
// so on standard output (once per call).
void convertGbrToYCbCrBt709(ZELPointSet3& cloud);
void convertYCbCrBt709ToGbr(ZELPointSet3& cloud);

// The reversible YCgCo-R transform with chroma offsets 2^shift.  The
// forward direction first clamps each input component to [0, 2^shift - 1],
// the range in which the inverse gives it back exactly.  shift must lie in
// [0, 15] (std::invalid_argument otherwise) so that every stored value
// fits the 16-bit colour components.
void convertGbrToYCgCoR(int32_t shift, ZELPointSet3& cloud);
void convertYCgCoRToGbr(int32_t shift, ZELPointSet3& cloud);

}  // namespace zel
