// The coding orders of a group of points: Morton order, azimuth, radius and
// laser angle, with their keys worked by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/PointSet3.h"
#include "geometry/predictive/geometry_predictive_orders.h"

namespace zel {
namespace {

using Points = std::vector<Vec3<int32_t>>;

// A cloud of the positions, each point's reflectance and laser angle
// naming its input index, colours following the position.
ZELPointSet3
cloudOf(const Points& positions, const std::vector<int32_t>& laserAngles = {})
{
  ZELPointSet3 c;
  c.setColorsPresent(true);
  c.setReflectancesPresent(true);
  c.setLaserAnglesPresent(!laserAngles.empty());
  c.resize(positions.size());
  for (size_t i = 0; i < positions.size(); i++) {
    c[i] = positions[i];
    c.getReflectance(i) = uint16_t(i);
    c.getColor(i) = {
      uint16_t(positions[i][0] & 0xffff), uint16_t(positions[i][1] & 0xffff),
      uint16_t(positions[i][2] & 0xffff)};
    if (!laserAngles.empty())
      c.getLaserAngle(i) = laserAngles[i];
  }
  return c;
}

// The input indexes in the cloud's present order.
std::vector<int>
inputOrder(const ZELPointSet3& c)
{
  std::vector<int> order;
  for (size_t i = 0; i < c.getPointCount(); i++)
    order.push_back(c.getReflectance(i));
  return order;
}

void
expectAttributesFollow(const ZELPointSet3& c)
{
  for (size_t i = 0; i < c.getPointCount(); i++) {
    const auto& p = c[i];
    EXPECT_EQ(
      c.getColor(i),
      Vec3<uint16_t>(uint16_t(p[0] & 0xffff), uint16_t(p[1] & 0xffff), uint16_t(p[2] & 0xffff)));
  }
}

// The interleaved bits depth .. 0 of a position, x most significant.
unsigned __int128
mortonCode(const Vec3<int32_t>& p, int depth)
{
  unsigned __int128 code = 0;
  for (int b = depth; b >= 0; b--)
    for (int k = 0; k < 3; k++)
      code = 2 * code + ((uint32_t(p[k]) >> b) & 1);
  return code;
}

TEST(PredGeomOrders, MortonOrder)
{
  // x weighs most: (0,1,1) comes before (1,0,0).
  auto c = cloudOf({{1, 0, 0}, {0, 1, 1}});
  mortonSort(c, 0, 2, 0);
  EXPECT_EQ(c[0], Vec3<int32_t>(0, 1, 1));
  EXPECT_EQ(c[1], Vec3<int32_t>(1, 0, 0));
  expectAttributesFollow(c);

  // Bits above the depth do not count: (4,0,0) is (0,0,0) at depth 1.
  c = cloudOf({{0, 0, 1}, {4, 0, 0}});
  mortonSort(c, 0, 2, 1);
  EXPECT_EQ(inputOrder(c), (std::vector<int>{1, 0}));

  // Random points, a range in the middle, depth 31 (the sign bit counts as
  // the top bit of the pattern): the codes ascend, the rest is untouched.
  std::mt19937 rng(3);
  std::uniform_int_distribution<int32_t> any(
    std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  std::uniform_int_distribution<int32_t> small(0, 40);
  for (int depth : {5, 31, 40}) {
    Points pts;
    for (int i = 0; i < 500; i++) {
      if (depth == 5)
        pts.push_back({small(rng), small(rng), small(rng)});
      else
        pts.push_back({any(rng), any(rng), any(rng)});
    }
    c = cloudOf(pts);
    mortonSort(c, 100, 400, depth);
    for (size_t i = 0; i < 500; i++) {
      if (i < 100 || i >= 400) {
        EXPECT_EQ(c[i], pts[i]);
      }
    }
    const int used = std::min(depth, 31);
    for (size_t i = 101; i < 400; i++)
      EXPECT_TRUE(mortonCode(c[i - 1], used) <= mortonCode(c[i], used)) << depth << " " << i;
    std::vector<int> order = inputOrder(c);
    std::sort(order.begin(), order.end());
    for (int i = 0; i < 500; i++)
      EXPECT_EQ(order[size_t(i)], i);
    expectAttributesFollow(c);
  }
}

TEST(PredGeomOrders, AzimuthOrder)
{
  const Vec3<int32_t> origin{100, 100, 50};
  auto at = [&](int x, int y, int z) { return Vec3<int32_t>(100 + x, 100 + y, 50 + z); };
  // Azimuths 0.0997, 0.197, 0.0499, -pi/4; two points on the axis (r = 0)
  // and one straight ahead at azimuth 0.
  const Points pts{at(10, 1, 0), at(5, 1, 0),  at(20, 1, 0), at(1, -1, 0),
                   at(0, 0, 5),  at(0, 0, -3), at(10, 0, 0)};

  // Exact angles: -pi/4, then azimuth 0 by radius (the axis first, by
  // height), then the rising azimuths.
  auto c = cloudOf(pts);
  sortByAzimuth(c, 0, pts.size(), 0, origin);
  EXPECT_EQ(inputOrder(c), (std::vector<int>{3, 5, 4, 6, 2, 0, 1}));
  expectAttributesFollow(c);

  // Rounded to whole radians all but the first tie at 0 and go by radius
  // (10 straight ahead before 10.05).
  c = cloudOf(pts);
  sortByAzimuth(c, 0, pts.size(), 1, origin);
  EXPECT_EQ(inputOrder(c), (std::vector<int>{3, 5, 4, 1, 6, 0, 2}));

  // Slopes decide among equal azimuth and radius.
  c = cloudOf({at(10, 0, 7), at(10, 0, -7), at(10, 0, 0)});
  EXPECT_EQ(orderByAzimuth(c, 0, 3, 0, origin), (std::vector<int32_t>{1, 2, 0}));

  EXPECT_THROW(
    orderByAzimuth(c, 0, 3, std::numeric_limits<double>::quiet_NaN(), origin),
    std::runtime_error);
  EXPECT_THROW(
    sortByLaserAngle(c, 0, 3, std::numeric_limits<double>::infinity(), origin),
    std::runtime_error);
}

TEST(PredGeomOrders, RadiusOrder)
{
  // Equal horizontal distance (5) keeps the index order, whatever the
  // heights; the origin's height plays no part.
  const Vec3<int32_t> origin{0, 0, 1000};
  auto c = cloudOf({{3, 4, 9}, {6, 0, 0}, {0, 5, -2}, {5, 0, 100}, {1, 1, 1}});
  sortByRadius(c, 0, 5, origin);
  EXPECT_EQ(inputOrder(c), (std::vector<int>{4, 0, 2, 3, 1}));
  expectAttributesFollow(c);

  // Distances whose squares leave 64 bits still order.
  const int32_t lo = std::numeric_limits<int32_t>::min();
  const int32_t hi = std::numeric_limits<int32_t>::max();
  c = cloudOf({{hi, hi, 0}, {hi, hi - 1, 0}, {0, 0, 0}, {hi, 0, 0}});
  EXPECT_EQ(orderByRadius(c, 0, 4, {lo, lo, 0}), (std::vector<int32_t>{2, 3, 1, 0}));
}

TEST(PredGeomOrders, LaserAngleOrder)
{
  const Vec3<int32_t> origin{0, 0, 0};
  const Points pts{{10, 0, 5}, {10, 0, 5}, {20, 0, 1}, {3, 4, 0}, {10, 0, 5}, {0, 8, 0}};
  const std::vector<int32_t> angles{7, 7, 7, -2, 7, 14};

  // By angle, then radius, then slope, then index: the three equal points
  // keep their order.
  auto c = cloudOf(pts, angles);
  sortByLaserAngle(c, 0, pts.size(), 0, origin);
  EXPECT_EQ(inputOrder(c), (std::vector<int>{3, 0, 1, 4, 2, 5}));
  for (size_t i = 0; i < c.getPointCount(); i++)
    EXPECT_EQ(c.getLaserAngle(i), angles[size_t(c.getReflectance(i))]);

  // Precision 0.1: 7 and 14 round to 1 and 1, -2 to 0.
  c = cloudOf(pts, angles);
  sortByLaserAngle(c, 0, pts.size(), 0.1, origin);
  EXPECT_EQ(inputOrder(c), (std::vector<int>{3, 5, 0, 1, 4, 2}));

  // Without laser angles it is the azimuth order.
  auto plain = cloudOf(pts);
  auto reference = cloudOf(pts);
  sortByLaserAngle(plain, 1, 5, 0, origin);
  sortByAzimuth(reference, 1, 5, 0, origin);
  EXPECT_EQ(plain.positions, reference.positions);
  EXPECT_EQ(inputOrder(plain), inputOrder(reference));
}

TEST(PredGeomOrders, EmptyRangesAndOrigins)
{
  const Points pts{{5, 5, 5}, {1, 2, 3}};
  for (int which = 0; which < 4; which++) {
    auto c = cloudOf(pts, {90, 90});
    switch (which) {
    case 0: mortonSort(c, 1, 1, 10); break;
    case 1: sortByAzimuth(c, 0, 0, 0, {0, 0, 0}); break;
    case 2: sortByRadius(c, 2, 2, {0, 0, 0}); break;
    default: sortByLaserAngle(c, 1, 2, 0, {0, 0, 0});
    }
    EXPECT_EQ(c.positions, pts) << which;
  }

  // The laser at 90 with the smallest x; the first of a tie.
  EXPECT_EQ(originFromLaserAngle(cloudOf(pts, {0, 89})), Vec3<int32_t>(0, 0, 0));
  EXPECT_EQ(originFromLaserAngle(cloudOf({}, {})), Vec3<int32_t>(0, 0, 0));
  EXPECT_EQ(
    originFromLaserAngle(cloudOf({{9, 0, 0}, {4, 1, 1}, {4, 2, 2}, {7, 0, 0}}, {90, 90, 90, 0})),
    Vec3<int32_t>(4, 1, 1));

  EXPECT_DOUBLE_EQ(roundAtDigit(1.25, 10), 1.3);
  EXPECT_DOUBLE_EQ(roundAtDigit(-1.25, 10), -1.3);
  EXPECT_DOUBLE_EQ(roundAtDigit(0.123456, 1000), 0.123);
}

}  // namespace
}  // namespace zel
