/*
 * Covers four small independent helpers: turning a floating-point number into a 32-bit fraction,
 * putting a number into a file name pattern, a stopwatch and the version string. The first two run
 * through tables of inputs and exact results; the stopwatch is checked only for order, since its
 * times vary.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/Rational.h"
#include "core/misc.h"
#include "core/version.h"
#include "core/zel_chrono.h"

using namespace zel;

TEST(Rational, FromDouble)
{
  struct Case { double x; int32_t num, den; };
  // Fractions are approximations with limited terms: 1/65536 is still exact, while 1/65537
  // collapses to 0/1.
  const Case cases[] = {
    {0, 0, 1}, {1, 1, 1}, {3, 3, 1}, {1000, 1000, 1}, {65536, 65536, 1},
    {0.5, 1, 2}, {0.75, 3, 4}, {1.5, 3, 2}, {65537.5, 131075, 2},
    {0.1, 1, 10}, {1.0 / 3, 1, 3}, {0.001, 1, 1000}, {1.0 / 65536, 1, 65536},
    {M_PI, 104348, 33215}, {M_E, 1457, 536}, {M_SQRT2, 3363, 2378},
    {0.000001, 0, 1}, {1.0 / 65537, 0, 1}, {0.123456789, 10, 81},
  };
  for (auto c : cases) {
    Rational r(c.x);
    EXPECT_EQ(r.numerator, c.num) << c.x;
    EXPECT_EQ(r.denominator, c.den) << c.x;
  }
}

TEST(Rational, DegenerateInputsDoNotTrap)
{
  // Values the system never passes must still give some finite result
  // without dividing by zero or converting an infinity.
  const double odd[] = {-2.5, 1e300, -1e300, INFINITY, NAN, 4294967296.0, 1e-300};
  for (double x : odd) {
    Rational r(x);
    (void)r;
  }
  Rational f(0.75f);
  EXPECT_EQ(f.numerator, 3);
  EXPECT_EQ(f.denominator, 4);
}

TEST(ExpandNum, Patterns)
{
  struct Case { const char* pattern; int32_t v; const char* expect; };
  // The same value fills each conversion, as in "%d-%d". A conversion that is not understood stays
  // in the text, and scanning goes on after it, so "%x%d" with 3 gives "%x3".
  const Case cases[] = {
    {"frame%04d.ply", 7, "frame0007.ply"},
    {"%5d", 42, "   42"},
    {"% d", 5, " 5"},
    {"%.3d", 5, "005"},
    {"a%%b%d", 5, "a%b5"},
    {"100%", 1, "100%"},
    {"%x%d", 3, "%x3"},
    {"%99d", 1, "%99d"},
    {"x", 1, "x"},
    {"%dA", 2, "2A"},
    {"", 2, ""},
    {"%d-%d", -3, "-3--3"},
    {"no conversion", 9, "no conversion"},
    // Flags the file names never use are copied as text.
    {"%#d", 4, "%#d"},
    {"%.-3d", 4, "%.-3d"},
    {"%+d", 4, "%+d"},
    {"%5x.%d", 1, "%5x.1"},
    {"end%05", 1, "end%05"},
  };
  for (auto c : cases)
    EXPECT_EQ(expandNum(c.pattern, c.v), c.expect) << c.pattern;
}

TEST(Chrono, StopwatchAccumulates)
{
  chrono::Stopwatch<chrono::utime_inc_children_clock> sw;
  EXPECT_EQ(sw.count().count(), 0);
  auto spin = [] {
    // Volatile keeps the compiler from removing the loop, which would leave no time to measure.
    volatile uint64_t x = 0;
    for (int i = 0; i < 20000000; i++) x = x + i;
  };
  sw.start();
  spin();
  sw.stop();
  auto first = sw.count();
  EXPECT_GE(first.count(), 0);
  sw.start();
  spin();
  sw.stop();
  // Restarting adds to the earlier total. Equality is allowed because a coarse clock may not
  // advance during the spin.
  EXPECT_GE(sw.count(), first);

  auto a = chrono::utime_inc_children_clock::now();
  auto b = chrono::utime_inc_children_clock::now();
  EXPECT_LE(a, b);
}

TEST(Version, IsEmpty)
{
  EXPECT_STREQ(kVersionString, "");
}
