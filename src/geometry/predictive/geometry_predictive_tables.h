#pragma once

#include <cstdint>

namespace zel {

// round(2^24 sin(i pi / 2048)) for i = 0 to 1024, and 2^24 once more so
// that interpolation at a quarter turn needs no special case.
extern const int32_t kISine[1026];

}  // namespace zel
