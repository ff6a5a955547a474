#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "core/PointSet3.h"
#include "processing/azimuth_order.h"
#include "processing/real_clouds.h"

using namespace zel;

namespace {

ZELPointSet3
cloudOf(const std::vector<Vec3<int32_t>>& positions)
{
  ZELPointSet3 c;
  c.positions = positions;
  return c;
}

const std::vector<int32_t> kOneLaser{0};
const std::vector<int32_t> kNoOffset{0};

// With an azimuth scale of 1 and speed 1 a bin is one radian: the -y axis
// falls in bin 2, +x in bin 3, +y in bin 5 and -x in bin 6.
std::vector<int32_t>
radianOrder(
  const ZELPointSet3& cloud, const std::vector<int32_t>& elevations = kOneLaser,
  const std::vector<int32_t>& zOffsets = kNoOffset)
{
  return orderByAzimuth(
    cloud, 0, int32_t(cloud.getPointCount()), 1.0, {0, 0, 0}, 0, 1, elevations, zOffsets);
}

}  // namespace

TEST(OrderByAzimuth, BinsFollowTheAzimuthWithTheApplicationsScale)
{
  // a = 5 + 12, b = 363: +x has theta = pi, bin 181; -x theta = 2 pi, the
  // largest bin 361; -y bin 90; +y bin 271.
  auto cloud = cloudOf({{-5, 0, 0}, {5, 0, 0}, {0, 5, 0}, {0, -5, 0}});
  auto order = orderByAzimuth(cloud, 0, 4, 0.0, {0, 0, 0}, 17, 363, kOneLaser, kNoOffset);
  EXPECT_EQ(order, (std::vector<int32_t>{3, 1, 2, 0}));

  // The origin moves the reference point.
  order = orderByAzimuth(cloud, 0, 4, 0.0, {10, 0, 0}, 17, 363, kOneLaser, kNoOffset);
  EXPECT_EQ(order, (std::vector<int32_t>{3, 2, 0, 1}));
}

TEST(OrderByAzimuth, RunsTurnRoundToContinueTheLasersPreviousRun)
{
  struct Case {
    const char* what;
    std::vector<Vec3<int32_t>> points;
    std::vector<int32_t> elevations, zOffsets;
    std::vector<int32_t> order;
  };
  const std::vector<int32_t> twoLasers{0, 1 << 18};  // level and 45 degrees up
  const std::vector<int32_t> twoOffsets{0, 0};
  const Case cases[] = {
    {"the first run of a laser is never reversed; the next one ends near "
     "where it began (r 4608 -> 4864, 2560, 512)",
     {{10, 0, 0}, {0, -4, 0}, {0, 30, 0}, {2, 0, 0}, {0, -18, 0}, {19, 0, 0}, {0, 3, 0}},
     kOneLaser, kNoOffset,
     {1, 4, 5, 0, 3, 6, 2}},
    {"the run that ends the range is reversed too",
     {{2, 0, 0}, {0, -18, 0}, {10, 0, 0}, {0, -4, 0}, {19, 0, 0}},
     kOneLaser, kNoOffset,
     {3, 1, 4, 2, 0}},
    {"each laser keeps its own last distance",
     {{0, -18, 0}, {0, -20, 20}, {2, 0, 0}, {19, 0, 0}, {3, 0, 3}, {19, 0, 19}},
     twoLasers, twoOffsets,
     // bin 2: laser 0 (r 4608), laser 1 (r 5120); bin 3: laser 0 reversed
     // (4864, 512), laser 1 reversed against its own 5120 (4864, 768).
     {0, 1, 3, 2, 5, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cloud = cloudOf(c.points);
    EXPECT_EQ(radianOrder(cloud, c.elevations, c.zOffsets), c.order);
  }
}

TEST(OrderByAzimuth, LaserByNearestElevation)
{
  // All on theta = pi.  A point straight above the origin has r = 0 and an
  // elevation estimate of 0: it takes the laser nearest to level (index 2).
  // (100, 0, -5) has tangent -0.05: laser 0.  (50, 0, 0) is level: laser 2.
  const std::vector<int32_t> elevations{-13107, 30, -20, 500};
  const std::vector<int32_t> offsets{0, 0, 0, 0};
  auto cloud = cloudOf({{0, 0, 10}, {100, 0, -5}, {50, 0, 0}});
  EXPECT_EQ(radianOrder(cloud, elevations, offsets), (std::vector<int32_t>{1, 0, 2}));

  // The z offset of a laser (in eighths) shifts the estimate: with laser 1
  // mounted 10 units lower, a point 10 units up looks level to it.
  auto raised = cloudOf({{100, 0, 10}, {100, 0, 0}});
  EXPECT_EQ(
    radianOrder(raised, {0, 0}, {0, -80}), (std::vector<int32_t>{1, 0}));
}

TEST(OrderByAzimuth, EqualKeysKeepInputOrder)
{
  auto cloud = cloudOf({{7, 0, 0}, {3, 0, 0}, {7, 0, 0}, {3, 0, 0}, {7, 0, 0}});
  EXPECT_EQ(radianOrder(cloud), (std::vector<int32_t>{1, 3, 0, 2, 4}));
}

TEST(OrderByAzimuth, NoLasersMeansOne)
{
  auto cloud = cloudOf({{0, 0, 40}, {10, 0, 0}, {20, 0, -40}});
  EXPECT_EQ(radianOrder(cloud, {}, {}), (std::vector<int32_t>{0, 1, 2}));
}

TEST(OrderByAzimuth, ExtremeCoordinatesStayDefined)
{
  // Differences, squared distances and elevation products beyond 32 and
  // 64 bits: the keys saturate rather than overflow.
  const int32_t lo = -2147483647 - 1, hi = 2147483647;
  auto cloud = cloudOf({{hi, hi, hi}, {lo, lo, lo}, {hi, 0, lo}, {0, 0, 0}, {1, 0, hi}});
  const std::vector<int32_t> elevations{lo, 0, hi};
  const std::vector<int32_t> offsets{hi, 0, lo};
  auto order = orderByAzimuth(cloud, 0, 5, 0.0, {lo, hi, 0}, 40, 1, elevations, offsets);
  std::vector<int32_t> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int32_t>{0, 1, 2, 3, 4}));
}

TEST(OrderByAzimuth, RejectsArgumentsItCannotUse)
{
  auto cloud = cloudOf({{1, 0, 0}, {0, 1, 0}});
  EXPECT_THROW(
    orderByAzimuth(cloud, 0, 2, 0.0, {0, 0, 0}, 17, 0, kOneLaser, kNoOffset),
    std::invalid_argument);
  EXPECT_THROW(
    orderByAzimuth(cloud, 0, 2, 0.0, {0, 0, 0}, 17, 1, {0, 1}, {0}), std::invalid_argument);
  EXPECT_THROW(
    orderByAzimuth(cloud, 2, 1, 0.0, {0, 0, 0}, 17, 1, kOneLaser, kNoOffset),
    std::invalid_argument);
  EXPECT_THROW(
    orderByAzimuth(cloud, 0, 3, 0.0, {0, 0, 0}, 17, 1, kOneLaser, kNoOffset),
    std::invalid_argument);
  EXPECT_THROW(
    orderByAzimuth(cloud, -1, 1, 0.0, {0, 0, 0}, 17, 1, kOneLaser, kNoOffset),
    std::invalid_argument);
}

TEST(SortByAzimuth, MovesOnlyTheRangeWithEveryStream)
{
  ZELPointSet3 cloud;
  cloud.positions = {{0, 5, 0}, {0, -5, 0}, {-3, 0, 0}, {0, 4, 0}, {6, 0, 0}, {0, -9, 0}};
  cloud.setColorsPresent(true);
  cloud.setReflectancesPresent(true);
  cloud.setLaserAnglesPresent(true);
  cloud.setFrameIndexesPresent(true);
  for (int i = 0; i < 6; i++) {
    cloud.colors[i] = ZELPointSet3::ColorType(i, 10 + i, 20 + i);
    cloud.reflectances[i] = uint16_t(100 + i);
    cloud.laserAngles[i] = -i;
    cloud.frameIndexes[i] = uint8_t(i);
  }
  const ZELPointSet3 before = cloud;
  // Points 1..4: -y (1), -x (2), +y (3), +x (4) -> bins 2, 6, 5, 3.
  sortByAzimuth(cloud, 1, 5, 1.0, {0, 0, 0}, 0, 1, kOneLaser, kNoOffset);
  const int from[6] = {0, 1, 4, 3, 2, 5};
  for (int i = 0; i < 6; i++) {
    const int j = from[i];
    EXPECT_EQ(cloud[i], before[j]);
    EXPECT_EQ(cloud.colors[i], before.colors[j]);
    EXPECT_EQ(cloud.reflectances[i], before.reflectances[j]);
    EXPECT_EQ(cloud.laserAngles[i], before.laserAngles[j]);
    EXPECT_EQ(cloud.frameIndexes[i], before.frameIndexes[j]);
  }
}

TEST(SortByAzimuth, ApplyingTheOrderMatchesIt)
{
  // A long permutation with several cycles.
  ZELPointSet3 cloud;
  cloud.setReflectancesPresent(true);
  for (int i = 0; i < 200; i++) {
    cloud.positions.push_back({(i * 37) % 101 - 50, (i * 53) % 97 - 48, i % 7});
    cloud.reflectances.push_back(uint16_t(i));
  }
  const ZELPointSet3 before = cloud;
  const std::vector<int32_t> elevations{-20000, 0, 20000}, offsets{0, 8, -8};
  auto order = orderByAzimuth(cloud, 10, 190, 0.0, {3, -2, 0}, 12, 5, elevations, offsets);
  sortByAzimuth(cloud, 10, 190, 0.0, {3, -2, 0}, 12, 5, elevations, offsets);
  for (int k = 0; k < 180; k++)
    ASSERT_EQ(cloud.reflectances[10 + k], before.reflectances[10 + order[k]]);
}

TEST(SortByAzimuth, EmptyAndSinglePointRangesChangeNothing)
{
  auto cloud = cloudOf({{3, 1, 0}, {-1, -1, 0}});
  const auto before = cloud.positions;
  sortByAzimuth(cloud, 1, 1, 0.0, {0, 0, 0}, 17, 363, kOneLaser, kNoOffset);
  sortByAzimuth(cloud, 0, 1, 0.0, {0, 0, 0}, 17, 363, kOneLaser, kNoOffset);
  EXPECT_EQ(cloud.positions, before);
  ZELPointSet3 empty;
  sortByAzimuth(empty, 0, 0, 0.0, {0, 0, 0}, 17, 363, kOneLaser, kNoOffset);
  EXPECT_EQ(empty.getPointCount(), 0u);
}

TEST(SortByAzimuth, RealScanComesOutInAzimuthOrder)
{
  ZELPointSet3 cloud;
  if (!testdata::loadCloud("ouster_os1-128_0.ply", 100, cloud))
    GTEST_SKIP() << "shared point clouds not available";
  // The scanner's beams, coarsely: 16 lasers from -21 to +21 degrees.
  std::vector<int32_t> elevations, offsets;
  for (int j = 0; j < 16; j++) {
    elevations.push_back(int32_t(std::lround(std::tan((-21.0 + 2.8 * j) * std::numbers::pi / 180) * 262144)));
    offsets.push_back(0);
  }
  ZELPointSet3 sorted = cloud;
  const int32_t n = int32_t(cloud.getPointCount());
  sortByAzimuth(sorted, 0, n, 0.0, {0, 0, 0}, 17, 363, elevations, offsets);

  // A permutation of the input, every reflectance still with its point.
  std::vector<std::pair<Vec3<int32_t>, uint16_t>> a, b;
  for (int32_t i = 0; i < n; i++) {
    a.push_back({cloud[i], cloud.reflectances[i]});
    b.push_back({sorted[i], sorted.reflectances[i]});
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);

  // The azimuth never steps back by more than one bin of rounding.
  double last = -1;
  for (int32_t i = 0; i < n; i++) {
    const double theta = std::atan2(double(sorted[i][1]), double(sorted[i][0])) + std::numbers::pi;
    const double bin = theta * 65536 / std::numbers::pi / 363;
    ASSERT_GE(bin, last - 1) << "point " << i;
    last = std::max(last, bin);
  }
}
