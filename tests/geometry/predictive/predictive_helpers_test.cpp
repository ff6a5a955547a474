// The integer helpers of prediction trees, with values worked out from
// their definitions.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "geometry/predictive/geometry_predictive_reconstruction.h"
#include "geometry/predictive/geometry_predictive_tables.h"

namespace zel {
namespace {

TEST(PredGeomHelpers, SineTableFollowsItsFormula)
{
  for (int i = 0; i <= 1024; i++)
    EXPECT_EQ(kISine[i], std::lround(16777216.0 * std::sin(i * M_PI / 2048))) << i;
  EXPECT_EQ(kISine[0], 0);
  EXPECT_EQ(kISine[1], 25736);
  EXPECT_EQ(kISine[2], 51472);
  EXPECT_EQ(kISine[512], 11863283);
  EXPECT_EQ(kISine[1023], 16777196);
  EXPECT_EQ(kISine[1024], 1 << 24);
  EXPECT_EQ(kISine[1025], 1 << 24);
}

TEST(PredGeomHelpers, SineAndCosineAtTheQuadrants)
{
  for (int A : {0, 5, 19}) {
    const int64_t Q = int64_t(1) << (A + 10), H = 2 * Q;
    const int64_t one = 1 << 24;
    EXPECT_EQ(iSine(0, A), 0);
    EXPECT_EQ(iCosine(0, A), one);
    EXPECT_EQ(iSine(Q, A), one);
    EXPECT_EQ(iSine(-Q, A), -one);
    EXPECT_EQ(iCosine(Q, A), 0);
    EXPECT_EQ(iCosine(-Q, A), 0);
    EXPECT_EQ(iSine(H, A), 0);
    EXPECT_EQ(iSine(-H, A), 0);
    EXPECT_EQ(iCosine(H, A), -one);
    EXPECT_EQ(iCosine(-H, A), -one);
    // Beyond half a turn the angle stays at half a turn.
    EXPECT_EQ(iSine(H + Q, A), 0);
    EXPECT_EQ(iSine(-H - Q, A), 0);
    EXPECT_EQ(iCosine(H + 5, A), -one);
    EXPECT_EQ(iCosine(-H - 5, A), -one);
  }
  // A = 0: table entries themselves; A = 1 interpolates halfway, rounding
  // up: (25736 * 1 + 1) >> 1.
  EXPECT_EQ(iSine(3, 0), 77208);
  EXPECT_EQ(iSine(1, 1), 12868);
  EXPECT_EQ(iSine(-1, 1), -12868);
  EXPECT_EQ(iCosine(2047, 1), 12868);
  // Second quadrant mirrors the first: sin(H - 3) = s(3).
  EXPECT_EQ(iSine(2048 - 3, 0), 77208);
  EXPECT_EQ(iSine(-2048 + 3, 0), -77208);
}

TEST(PredGeomHelpers, RoundedShifts)
{
  EXPECT_EQ(r3(3), 0);
  EXPECT_EQ(r3(4), 1);
  EXPECT_EQ(r3(12), 2);
  EXPECT_EQ(r3(-3), 0);
  EXPECT_EQ(r3(-4), -1);
  EXPECT_EQ(r3(-12), -2);
  EXPECT_EQ(r17(65535), 0);
  EXPECT_EQ(r17(65536), 1);
  EXPECT_EQ(r17(-65536), -1);
  EXPECT_EQ(r17(-196608), -2);
  EXPECT_EQ(r24((1 << 23) - 1), 0);
  EXPECT_EQ(r24(1 << 23), 1);
  EXPECT_EQ(r24(-(1 << 23)), -1);
  EXPECT_EQ(r24(-(int64_t(3) << 23)), -2);
  // Defined for every 64-bit value.
  EXPECT_EQ(r3(std::numeric_limits<int64_t>::min()), -(int64_t(1) << 60));
}

TEST(PredGeomHelpers, DivisionByTheAzimuthSpeed)
{
  const AzimuthDivider div = azimuthDivider(363);
  EXPECT_EQ(div.factor, 360);
  EXPECT_EQ(div.shift, 17);
  EXPECT_EQ(div(363), 0);
  EXPECT_EQ(div(365), 1);
  EXPECT_EQ(div(726), 1);
  EXPECT_EQ(div(1000), 2);
  EXPECT_EQ(div(-363), -1);

  // Small speeds divide without a shift: 16 gives 65536 / 16.
  const AzimuthDivider d16 = azimuthDivider(16);
  EXPECT_EQ(d16.factor, 4096);
  EXPECT_EQ(d16.shift, 16);
  EXPECT_EQ(d16(32), 2);
  // The largest speed the settings accept still indexes the table.
  const AzimuthDivider big = azimuthDivider(int64_t(1) << 31);
  EXPECT_EQ(big.shift, 16 + 24);
  EXPECT_EQ(big.factor, 512);
}

TEST(PredGeomHelpers, RadiusReciprocal)
{
  struct Case {
    int64_t x;
    int e;
    int64_t y;
  };
  const Case cases[] = {
    {8, 35, 4280105817},
    {1000, 41, 2195881417},
    {0, 32, 4280105817},
    {1, 32, 4280105817},
    {int64_t(1) << 31, 63, 4280105817},
  };
  for (const auto& c : cases) {
    const RadiusReciprocal r = radiusReciprocal(c.x);
    EXPECT_EQ(r.e, c.e) << c.x;
    EXPECT_EQ(r.y, c.y) << c.x;
  }
  // An azimuth residual at radius 100 (x = 800) with A = 0: about
  // v * 4096 / 800.
  const RadiusReciprocal r = radiusReciprocal(800);
  EXPECT_EQ(scaleByReciprocal(1, r, 0), 5);
  EXPECT_EQ(scaleByReciprocal(-5, r, 0), -25);
  // At radius 0 the reciprocal of 1: 4280105817 >> 20.
  EXPECT_EQ(scaleByReciprocal(1, radiusReciprocal(0), 0), 4081);
}

TEST(PredGeomHelpers, QpStepAndDequantisation)
{
  EXPECT_EQ(predGeomQpStep(0), 8);
  EXPECT_EQ(predGeomQpStep(9), 18);
  EXPECT_EQ(predGeomQpStep(12), 24);
  EXPECT_EQ(predGeomQpStep(223), int64_t(15) << 27);
  EXPECT_THROW(predGeomQpStep(224), std::runtime_error);
  EXPECT_THROW(predGeomQpStep(-1), std::runtime_error);
  for (int64_t v :
       {int64_t(0), int64_t(1), int64_t(-1), int64_t(77), int64_t(-77), int64_t(INT32_MAX),
        int64_t(INT32_MIN)})
    EXPECT_EQ(dequantise(v, 8), v);
  EXPECT_EQ(dequantise(3, 12), 5);   // (36 + 4) >> 3
  EXPECT_EQ(dequantise(-3, 12), -4);  // (-36 + 4) >> 3, rounded down
}

TEST(PredGeomHelpers, AzimuthStepDoublesForSmallRadii)
{
  PredGeomSettings s;
  s.angular = s.azimuthQuant = true;
  s.lasers.azimuthBits = 0;
  s.azSpeed = 1;
  // t = 8: doubled to 2048, eight times.
  EXPECT_EQ(azimuthStep(s, 1), 256);
  EXPECT_EQ(azimuthStep(s, 0), 1);
  // t = 8 * 512 = 4096 rounds to 1: no doubling.
  EXPECT_EQ(azimuthStep(s, 512), 1);
  s.azSpeed = 16;
  EXPECT_EQ(azimuthStep(s, 100), 16);
  // t = 16 * 8 * 5 = 640, doubled twice to 2560.
  EXPECT_EQ(azimuthStep(s, 5), 64);
  // The largest radius and speed still end: t is taken in 128 bits.
  s.lasers.azimuthBits = 19;
  s.azSpeed = int64_t(1) << 31;
  EXPECT_EQ(azimuthStep(s, INT32_MAX), int64_t(1) << 31);
}

}  // namespace
}  // namespace zel
