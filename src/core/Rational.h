#pragma once

#include <cstdint>

namespace zel {

// A ratio of two small integers approximating a scale factor.
struct Rational {
  int32_t numerator = 0;
  int32_t denominator = 1;

  Rational() = default;
  Rational(int32_t num, int32_t den) : numerator(num), denominator(den) {}

  // The simplest fraction between the neighbours of x, with at most ten
  // continued-fraction terms and a denominator of at most 65536.
  explicit Rational(double x);
  explicit Rational(float x);

  double toDouble() const { return double(numerator) / double(denominator); }
};

}  // namespace zel
