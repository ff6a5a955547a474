#pragma once

#include <cstdint>

namespace zel {

// Integer maths whose exact results encoder and decoder both depend on.
// Every truncation below is part of the bitstream format.

// floor(log2 x); -1 for 0.
int32_t ilog2(uint32_t x);

// About 2^40 / sqrt(x); 0 for 0.
uint64_t irsqrt(uint64_t x);

// About sqrt(x), normally rounded up; 1 for 0.
uint32_t isqrt(uint64_t x);

// atan2(y, x) in Q20 radians; 0 for (0, 0).
int32_t iatan2(int32_t y, int32_t x);

// asin(a / sqrt(a^2 + b^2)) in Q20 for a first-octant argument; 0 for b = 0.
int32_t iatan2Core(int32_t a, int32_t b);

// Q20 values of pi and pi / 2 (each rounded on its own).
constexpr int32_t kQ20Pi = 3294199;
constexpr int32_t kQ20HalfPi = 1647099;

}  // namespace zel
