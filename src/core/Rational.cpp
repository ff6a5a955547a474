#include "core/Rational.h"

#include <cmath>
#include <limits>

namespace zel {

namespace {

// Truncates towards zero into int32, saturating values that do not fit
// (a remainder of zero makes the next quotient infinite).
template <typename F>
int32_t
truncToInt32(F v)
{
  if (!(v == v))
    return 0;
  if (v >= F(2147483647.0))
    return std::numeric_limits<int32_t>::max();
  if (v <= F(-2147483648.0))
    return std::numeric_limits<int32_t>::min();
  return int32_t(v);
}

template <typename F>
void
approximate(F x, int32_t& numOut, int32_t& denOut)
{
  numOut = 0;
  denOut = 1;
  if (x == F(0))
    return;

  F aLo = std::nextafter(x, -std::numeric_limits<F>::infinity());
  F aHi = std::nextafter(x, std::numeric_limits<F>::infinity());
  F bLo = 1, bHi = 1;

  // Convergents, computed in wrapping 32-bit arithmetic.
  uint32_t h1 = 1, k1 = 0;
  uint32_t h2 = 0, k2 = 1;
  int budget = 10;

  while (true) {
    // A zero divisor means the expansion of that bound has ended exactly;
    // stop with the last convergent rather than divide by zero.
    if (bLo == F(0) || bHi == F(0)) {
      if (k1 == 0) {
        numOut = int32_t(h2);
        denOut = int32_t(k2);
      } else {
        numOut = int32_t(h1);
        denOut = int32_t(k1);
      }
      return;
    }

    const int32_t tLo = truncToInt32(aLo / bLo);
    const int32_t tHi = truncToInt32(aHi / bHi);

    if (tLo == tHi) {
      const uint32_t t = uint32_t(tLo);
      const uint32_t num = t * h1 + h2;
      const uint32_t den = t * k1 + k2;
      if (int32_t(den) > 65536) {
        numOut = int32_t(h1);
        denOut = int32_t(k1);
        return;
      }
      const F rLo = std::fmod(aLo, bLo);
      const F rHi = std::fmod(aHi, bHi);
      if (--budget == 0) {
        numOut = int32_t(num);
        denOut = int32_t(den);
        return;
      }
      h2 = h1, k2 = k1;
      h1 = num, k1 = den;
      aLo = bLo, bLo = rLo;
      aHi = bHi, bHi = rHi;
      continue;
    }

    const uint32_t t = uint32_t((tLo < tHi ? tLo : tHi)) + 1;
    const uint32_t num = t * h1 + h2;
    const uint32_t den = t * k1 + k2;
    if (int32_t(den) <= 65536) {
      numOut = int32_t(num);
      denOut = int32_t(den);
    } else {
      numOut = int32_t(h1);
      denOut = int32_t(k1);
    }
    return;
  }
}

}  // namespace

Rational::Rational(double x)
{
  approximate<double>(x, numerator, denominator);
}

Rational::Rational(float x)
{
  approximate<float>(x, numerator, denominator);
}

}  // namespace zel
