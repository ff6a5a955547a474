/*
 * Checks the integer math functions and the lookup tables behind them. Each function is first
 * pinned to exact results; the roots and the arctangent are then compared over many inputs with a
 * reference, either a plain stepwise version or the floating-point library. Angles carry 20
 * fractional bits, so one radian is 1 << 20. Random inputs come from fixed seeds, so a failure can
 * be repeated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "core/IntMath.h"
#include "core/tables.h"

using namespace zel;

TEST(IntMath, Ilog2)
{
  const std::pair<uint32_t, int32_t> cases[] = {
    {0, -1}, {1, 0}, {3, 1}, {4, 2}, {0x80000000u, 31}, {0xFFFFFFFFu, 31}};
  for (auto [x, expect] : cases)
    EXPECT_EQ(ilog2(x), expect) << x;
}

TEST(IntMath, Irsqrt)
{
  // Results approximate 2^40 / sqrt(x): for x = 2^32 that is 2^24, and 16777215 is one below it.
  // Zero is defined to give 0.
  const std::pair<uint64_t, uint64_t> cases[] = {
    {0, 0},
    {1, 1099511611392ull},
    {4, 549755805696ull},
    {uint64_t(1) << 30, 33554431},
    {uint64_t(1) << 32, 16777215},
    {uint64_t(1) << 40, 1048575},
    {~uint64_t(0), 256},
  };
  for (auto [x, expect] : cases)
    EXPECT_EQ(irsqrt(x), expect) << x;
}

namespace {

// The reciprocal square root with its argument brought into [2^30, 2^32)
// two bits at a time, as the format states it.
uint64_t
plainIrsqrt(uint64_t x)
{
  // Without this return, the second loop below would never end, since shifting zero leaves it
  // zero.
  if (x == 0)
    return 0;
  // Each two-bit shift of x changes its root by one bit, which n records. For x = 1, fifteen
  // shifts reach 2^30 and n ends at 12.
  int n = -3;
  while (x >= (uint64_t(1) << 32)) {
    x >>= 2;
    n--;
  }
  while (x < (uint64_t(1) << 30)) {
    x <<= 2;
    n++;
  }
  // x >> 25 lies between 32 and 127 here, so i stays within the 96 table entries.
  const int i = int(x >> 25) - 32;
  const uint64_t r0 = rsqrt::k3timesR[i] - ((rsqrt::kRcubed[i] * x) >> 32);
  const uint64_t t = (((x * r0) >> 32) * r0) >> 32;
  // One Newton step, r * (3 - x * r * r) / 2, in fixed point where 0x10000000 stands for 1.
  const uint64_t r1 = (r0 * (uint64_t(0x30000000) - t)) >> 32;
  // Split by sign because shifting by a negative count is undefined.
  return n > 0 ? r1 << n : r1 >> -n;
}

}  // namespace

TEST(IntMath, IrsqrtMatchesTheStepwiseReduction)
{
  // The reduction shift comes from the bit length: check every length's
  // ends and neighbours, a dense run of small values and random values of
  // every length.
  for (uint64_t x = 0; x < (1u << 16); x++)
    ASSERT_EQ(irsqrt(x), plainIrsqrt(x)) << x;
  for (int len = 1; len <= 64; len++) {
    const uint64_t lo = uint64_t(1) << (len - 1);
    // Shifting by 64 is undefined, so the full length gets its upper end directly.
    const uint64_t hi = len == 64 ? ~uint64_t(0) : (uint64_t(1) << len) - 1;
    for (uint64_t x : {lo, lo + 1, lo + 2, lo + 3, hi, hi - 1, hi - 2, hi - 3, lo + (hi - lo) / 2})
      ASSERT_EQ(irsqrt(x), plainIrsqrt(x)) << x;
  }
  std::mt19937_64 rng(21);
  for (int i = 0; i < 200000; i++) {
    // The random shift spreads the values over the bit lengths; unshifted, nearly all would be
    // close to 64 bits long.
    const uint64_t x = rng() >> (rng() % 64);
    ASSERT_EQ(irsqrt(x), plainIrsqrt(x)) << x;
  }
}

TEST(IntMath, Isqrt)
{
  const std::pair<uint64_t, uint32_t> cases[] = {
    {0, 1}, {1, 1}, {2, 2}, {3, 2}, {4, 2}, {5, 3}, {8, 3}, {9, 3}, {15, 4}, {16, 4},
    {17, 5}, {24, 5}, {25, 6}, {100, 11},
    {0xFFFFFFFFull, 65536}, {uint64_t(1) << 32, 65536},
    {uint64_t(1) << 46, 8388545}, {(uint64_t(1) << 46) + 1, 8388608},
    {uint64_t(1) << 62, 2147467265u},
    // Above 2^20 the result is not always floor + 1.
    {713263865, 26707},
  };
  for (auto [x, expect] : cases)
    EXPECT_EQ(isqrt(x), expect) << x;
}

TEST(IntMath, IsqrtBelow2To20IsFloorPlusOneForNonSquares)
{
  for (uint64_t x = 1; x < (1u << 20); x++) {
    uint64_t r = uint64_t(std::sqrt(double(x)));
    while (r * r > x) r--;
    while ((r + 1) * (r + 1) <= x) r++;
    uint32_t got = isqrt(x);
    // A perfect square may give its root or one more: in the table above 16 gives 4, but 25 gives
    // 6.
    if (r * r == x)
      ASSERT_TRUE(got == r || got == r + 1) << x;
    else
      ASSERT_EQ(got, r + 1) << x;
  }
}

TEST(IntMath, Iatan2)
{
  struct Case { int32_t y, x, expect; };
  const Case cases[] = {
    {0, 0, 0}, {0, 1, 0}, {1, 0, 1647099}, {0, -1, 3294199}, {-1, 0, -1647099},
    {1, 1, 823438}, {1, -1, 2470761}, {-1, -1, -2470761}, {3, 4, 674759},
    {-4, 3, -972340}, {1000000, 1, 1647098}, {1, 1000000, 1},
  };
  for (auto c : cases)
    EXPECT_EQ(iatan2(c.y, c.x), c.expect) << c.y << "," << c.x;
  EXPECT_EQ(iatan2Core(3, 4), 674759);
  // The core returns 0 for x = 0, where iatan2 gives a quarter turn, so the two are not
  // interchangeable.
  EXPECT_EQ(iatan2Core(3, 0), 0);
}

TEST(IntMath, Iatan2StaysCloseToAtan2)
{
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    // Keeps the upper 21 bits and centres them, giving values from -2^20 to 2^20 - 1.
    return int32_t(seed >> 11) - (1 << 20);
  };
  for (int i = 0; i < 100000; i++) {
    int32_t y = next(), x = next();
    double ref = std::atan2(double(y), double(x)) * (1 << 20);
    ASSERT_NEAR(iatan2(y, x), ref, 110.0) << y << "," << x;
  }
}

TEST(Tables, KnownEntries)
{
  EXPECT_EQ(atan2::kAsin[0], 0);
  EXPECT_EQ(atan2::kAsin[7], 14336);
  EXPECT_EQ(atan2::kAsin[360], 817662);
  EXPECT_EQ(atan2::kAsin[362], 823438);
  // Repeats entry 362, so the formula check below stops before it.
  EXPECT_EQ(atan2::kAsin[363], 823438);
  for (int i = 0; i <= 362; i++)
    ASSERT_EQ(atan2::kAsin[i], std::lround(std::asin(i / 512.0) * (1 << 20))) << i;

  // Bit k of the index lands at 3k + 2 for X, 3k + 1 for Y and 3k for Z; Z[3] is therefore 1 + 8 =
  // 9.
  EXPECT_EQ(kMortonCode256X[255], 9586980u);
  EXPECT_EQ(kMortonCode256Y[255], 4793490u);
  EXPECT_EQ(kMortonCode256Z[255], 2396745u);
  EXPECT_EQ(kMortonCode256X[1], 4u);
  EXPECT_EQ(kMortonCode256Y[2], 16u);
  EXPECT_EQ(kMortonCode256Z[3], 9u);

  // These entries equal 65536 / (i + 1), rounded to nearest, minus one: i = 5 gives 10923 - 1.
  const uint16_t divHead[] = {65535, 32767, 21844, 16383, 13106, 10922};
  for (int i = 0; i < 6; i++)
    EXPECT_EQ(kDivApproxDivisor[i], divHead[i]);
  EXPECT_EQ(kDivApproxDivisor[253], 257);
  EXPECT_EQ(kDivApproxDivisor[254], 256);
  EXPECT_EQ(kDivApproxDivisor[255], 255);

  // The reciprocal tables' ends.
  EXPECT_EQ(rsqrt::k3timesR[0], 0xBE800000u);
  EXPECT_EQ(rsqrt::kRcubed[0], 0xFA0BDC00u);
  EXPECT_EQ(rsqrt::k3timesR[95], 0x60000000u);
  EXPECT_EQ(rsqrt::kRcubed[95], 0x20001400u);
  for (int i = 0; i < 96; i++)
    EXPECT_EQ(rsqrt::kRcubed[i] % 1024, 0u) << i;
}
