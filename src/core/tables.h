#pragma once

#include <cstdint>

namespace zel {

namespace rsqrt {
// Per-segment starting values of the reciprocal square root:
// k3timesR[i] = 3 R_i 2^30 and kRcubed[i] close to R_i^3 2^32.
extern const uint64_t k3timesR[96];
extern const uint64_t kRcubed[96];
}  // namespace rsqrt

namespace atan2 {
extern const int32_t kAsin[364];
}  // namespace atan2

extern const uint16_t kDivApproxDivisor[256];

extern const uint32_t kMortonCode256X[256];
extern const uint32_t kMortonCode256Y[256];
extern const uint32_t kMortonCode256Z[256];

}  // namespace zel
