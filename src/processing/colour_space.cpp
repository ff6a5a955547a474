/*
 * Rewrites a cloud's colours in place, either through the clamped 8-bit BT.709 transforms or
 * through integer YCgCo-R lifting steps. A cloud without colours is left as it is. Both YCgCo-R
 * directions need the same shift, since it sets the chroma offset and the component limit.
 */
#include "processing/colour_space.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <string>

namespace zel {

namespace {

void
warnIfBeyond8Bits(const ZELPointSet3& cloud, const char* direction)
{
  for (const auto& c : cloud.colors) {
    if (c[0] > 255 || c[1] > 255 || c[2] > 255) {
      std::cerr << "Warning: " << direction
                << " BT.709 conversion clamps colours above 8 bits to 255"
                << std::endl;
      // One warning per call is enough, so the scan stops at the first colour above 255.
      return;
    }
  }
}

void
requireShift(int32_t shift)
{
  if (shift < 0 || shift > 15)
    throw std::invalid_argument(
      "YCgCo-R shift " + std::to_string(shift) + " is outside [0, 15]");
}

}  // namespace

void
convertGbrToYCbCrBt709(ZELPointSet3& cloud)
{
  if (!cloud.hasColors())
    return;
  warnIfBeyond8Bits(cloud, "forward");
  for (auto& c : cloud.colors)
    c = transformGbrToYCbCrBt709(c);
}

void
convertYCbCrBt709ToGbr(ZELPointSet3& cloud)
{
  if (!cloud.hasColors())
    return;
  warnIfBeyond8Bits(cloud, "inverse");
  for (auto& c : cloud.colors)
    c = transformYCbCrBt709ToGbr(c);
}

void
convertGbrToYCgCoR(int32_t shift, ZELPointSet3& cloud)
{
  // Checked before the colour test, so a bad shift throws even for a cloud without colours.
  requireShift(shift);
  if (!cloud.hasColors())
    return;
  const int32_t offset = 1 << shift;
  const int32_t top = offset - 1;
  for (auto& c : cloud.colors) {
    // Out-of-range input would not survive the round trip; clamping it
    // keeps the stored values inside the coded bit depth.
    const int32_t g = std::min<int32_t>(c[0], top);
    const int32_t b = std::min<int32_t>(c[1], top);
    const int32_t r = std::min<int32_t>(c[2], top);
    const int32_t co = r - b;
    const int32_t t = b + (co >> 1);
    const int32_t cg = g - t;
    const int32_t y = t + (cg >> 1);
    // The offset keeps chroma positive in unsigned storage. With shift 8, (10, 20, 5) gives co
    // -15, t 12, cg -2, y 11, stored as (11, 254, 241).
    c = ZELPointSet3::ColorType(
      uint16_t(y), uint16_t(cg + offset), uint16_t(co + offset));
  }
}

void
convertYCgCoRToGbr(int32_t shift, ZELPointSet3& cloud)
{
  requireShift(shift);
  if (!cloud.hasColors())
    return;
  const int32_t offset = 1 << shift;
  const int32_t top = offset - 1;
  auto clampComponent = [top](int32_t v) {
    v = std::min(v, top);
    return uint16_t(std::max(v, 0));
  };
  for (auto& c : cloud.colors) {
    const int32_t cg = int32_t(c[1]) - offset;
    const int32_t co = int32_t(c[2]) - offset;
    // Undoes the forward steps in reverse order; repeating the same floored shifts cancels their
    // rounding exactly.
    const int32_t t = int32_t(c[0]) - (cg >> 1);
    const int32_t g = cg + t;
    const int32_t b = t - (co >> 1);
    const int32_t r = co + b;
    c = ZELPointSet3::ColorType(
      clampComponent(g), clampComponent(b), clampComponent(r));
  }
}

}  // namespace zel
