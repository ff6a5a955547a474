#include <gtest/gtest.h>

#include <climits>

#include "codec/coordinate_conversion.h"

namespace zel {
namespace {

TEST(SphericalCoordinates, AzimuthAndRadius)
{
  const int lasers[] = {0};
  struct Case {
    Vec3<int> point;
    int azimuth;
    int radius;
  } cases[] = {
    // Straight ahead on x: atan2 0, shifted by pi.
    {{1000, 0, 7}, 12867, 1000},
    // On the negative y axis: -pi/2 + pi.
    {{0, -1000, 0}, 6433, 1000},
    {{0, 1000, 0}, (3294199 + 1647099) >> 8, 1000},
    {{-1000, 0, 0}, (3294199 + 3294199) >> 8, 1000},
    {{300, 400, -9}, -1, 500},
  };
  for (const auto& c : cases) {
    Vec3<int> out;
    convertXyzToRpl({0, 0, 0}, lasers, 1, &c.point, &c.point + 1, &out);
    if (c.azimuth >= 0) {
      EXPECT_EQ(out[1], c.azimuth) << c.point;
    }
    // The square root is the integer approximation of the format.
    EXPECT_NEAR(out[0], c.radius, 1) << c.point;
    EXPECT_EQ(out[2], 0) << c.point;
  }
}

TEST(SphericalCoordinates, OriginLaserAndBox)
{
  // Elevation tangents in Q18 of -0.1, 0 and 0.1.
  const int lasers[] = {-26214, 0, 26214};
  const Vec3<int> origin(100, 100, 50);
  const Vec3<int> points[] = {
    {1100, 100, 50 + 100},  // tan 0.1 above the head
    {100, 1100, 50},        // level
    {-900, 100, 50 - 100},  // tan -0.1
  };
  Vec3<int> out[3];
  const auto box = convertXyzToRpl(origin, lasers, 3, points, points + 3, out);
  EXPECT_EQ(out[0][2], 2);
  EXPECT_EQ(out[1][2], 1);
  EXPECT_EQ(out[2][2], 0);
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(box.min[k], std::min({out[0][k], out[1][k], out[2][k]}));
    EXPECT_EQ(box.max[k], std::max({out[0][k], out[1][k], out[2][k]}));
  }

  // An empty range gives the inverted box; no laser gives laser 0.
  const auto empty = convertXyzToRpl(origin, lasers, 3, points, points, out);
  EXPECT_EQ(empty.min, Vec3<int>(INT_MAX));
  EXPECT_EQ(empty.max, Vec3<int>(INT_MIN));
  convertXyzToRpl(origin, nullptr, 0, points, points + 1, out);
  EXPECT_EQ(out[0][2], 0);

  // Coordinates far from the head keep to 32 bits without overflow.
  const Vec3<int> far[] = {{INT_MAX, INT_MIN, 0}};
  convertXyzToRpl({INT_MIN, INT_MAX, 0}, lasers, 3, far, far + 1, out);
}

TEST(SphericalCoordinates, AxisWeights)
{
  struct Case {
    Vec3<int> ranges;
    int shift;
    Vec3<int> weights;
    bool warns;
  } cases[] = {
    {{10, 300, 4}, 0, {300 * 256 / 10, 256, 300 * 256 / 4}, false},
    {{10, 1000, 4}, 1, {102, 1, 256}, true},
    // A shift large enough for every range: the weights target 2^shift.
    {{10, 300, 4}, 2, {1024 / 10, 1024 / 300, 256}, false},
    // The common range is capped at 2^21.
    {{1, 1 << 24, 1}, 0, {1 << 29, 32, 1 << 29}, false},
  };
  for (const auto& c : cases) {
    const Box3<int> box{{0, 0, 0}, c.ranges - Vec3<int>(1, 1, 1)};
    testing::internal::CaptureStderr();
    const auto w = normalisedAxesWeights(box, c.shift);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w, c.weights) << c.ranges << " shift " << c.shift;
    EXPECT_EQ(!err.empty(), c.warns) << err;
  }

  testing::internal::CaptureStderr();
  normalisedAxesWeights({{0, 0, 0}, {9, 999, 3}}, 1);
  EXPECT_EQ(
    testing::internal::GetCapturedStderr(),
    "Warning: normalizedAxesWeight[1] underflow\nUsing 2 scaling instead\n");

  // A degenerate axis (no laser list) does not divide by zero.
  const auto w = normalisedAxesWeights({{0, 0, 0}, {9, 99, -1}}, 0);
  EXPECT_EQ(w[2], 100 * 256);
}

TEST(SphericalCoordinates, OffsetAndScale)
{
  Vec3<int> p[] = {{10, 20, 30}, {-5, 0, 5}};
  offsetAndScale({1, 2, 3}, {256, 256, 256}, p, p + 2);
  EXPECT_EQ(p[0], Vec3<int>(9, 18, 27));
  EXPECT_EQ(p[1], Vec3<int>(-6, -2, 2));

  Vec3<int> q[] = {{10, 3, 1}};
  offsetAndScale({0, 0, 0}, {300, 128, 384}, q, q + 1);
  // (10 * 300 + 128) >> 8, (3 * 128 + 128) >> 8, (384 + 128) >> 8.
  EXPECT_EQ(q[0], Vec3<int>(12, 2, 2));

  // Products wrap in 32 bits instead of overflowing.
  Vec3<int> r[] = {{INT_MAX, 0, 0}};
  offsetAndScale({INT_MIN, 0, 0}, {1 << 20, 1, 1}, r, r + 1);
}

TEST(SphericalCoordinates, OffsetAndScaleShift)
{
  Vec3<int> p[] = {{10, 20, 30}, {0, 0, 0}};
  offsetAndScaleShift({-3, 0, 5}, {300, 256, 100}, p, p + 2);
  // -(3 * 300 >> 8) = -3 on x; (5 * 100) >> 8 = 1 on z.
  EXPECT_EQ(p[0], Vec3<int>(7, 20, 31));
  EXPECT_EQ(p[1], Vec3<int>(-3, 0, 1));

  // The shift agrees with scaling against the new origin, up to rounding.
  const Vec3<int> weights(300, 256, 700);
  Vec3<int> raw[] = {{50, 60, 70}};
  Vec3<int> a = raw[0], b = raw[0];
  offsetAndScale({10, 10, 10}, weights, &a, &a + 1);
  offsetAndScaleShift(Vec3<int>(10, 10, 10) - Vec3<int>(4, 7, 9), weights, &a, &a + 1);
  offsetAndScale({4, 7, 9}, weights, &b, &b + 1);
  for (int k = 0; k < 3; k++)
    EXPECT_NEAR(a[k], b[k], 1);
}

}  // namespace
}  // namespace zel
