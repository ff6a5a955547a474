#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace zel {

// Conversions that never leave the 32-bit range.  Positions come from a
// user's file and may be scaled far beyond it; a truncating cast would
// then be undefined behaviour and, in practice, wrap to nonsense.

// Truncates toward zero and saturates; NaN becomes 0.
inline int32_t
saturateToInt32(double v)
{
  if (!(v == v))
    return 0;
  if (v >= 2147483647.0)
    return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0)
    return std::numeric_limits<int32_t>::min();
  return int32_t(v);
}

inline int32_t
clampToInt32(int64_t v)
{
  if (v > std::numeric_limits<int32_t>::max())
    return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min())
    return std::numeric_limits<int32_t>::min();
  return int32_t(v);
}

}  // namespace zel
