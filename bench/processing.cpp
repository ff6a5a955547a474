// Times the point-set tools on the shared captures and on clouds shaped
// to be hard for them (a flat plane with one cell per point, points at
// the ends of the coordinate range).  Run by hand: bench_processing.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "../tests/processing/real_clouds.h"
#include "core/PointSet3.h"
#include "processing/partitioning.h"
#include "processing/pointset_processing.h"

using namespace zel;

namespace {

// Times a single run, with no warm-up or averaging. Whatever f writes through its captures is
// ready once this returns.
double
timeIt(const std::function<void()>& f)
{
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void
toOrigin(ZELPointSet3& c)
{
  // Taken before the loop, because moving the points changes the box; afterwards the lowest
  // coordinate on each axis is 0.
  const auto box = c.computeBoundingBox();
  for (auto& p : c.positions)
    p -= box.min;
}

void
slicing(const char* name, const ZELPointSet3& cloud, int32_t limit)
{
  PartitionParams p;
  p.sliceMaxPoints = limit;
  p.sliceMinPoints = 0;
  size_t slices = 0;
  std::printf("%-28s %9zu pts  limit %7d\n", name, cloud.getPointCount(), limit);
  std::printf("  uniform geom    %7.3f s", timeIt([&] {
                slices = partitionByUniformGeom(p, cloud, 0, 3).size();
              }));
  // The count needs its own printf: the arguments of one call are evaluated in no fixed order, so
  // slices could be read before the timed lambda sets it.
  std::printf("  %zu slices\n", slices);
  std::printf("  uniform square  %7.3f s", timeIt([&] {
                slices = partitionByUniformSquare(p, cloud, 0, 3).size();
              }));
  std::printf("  %zu slices\n", slices);
  std::printf("  octree depth    %7.3f s", timeIt([&] {
                slices = partitionByOctreeDepth(p, cloud, 0, false).size();
              }));
  std::printf("  %zu slices\n", slices);
  // Set only here, so the three partitioners above run with the default tileSize.
  p.tileSize = 64;
  std::printf("  tiles of 64     %7.3f s", timeIt([&] { slices = tilePartition(p, cloud).size(); }));
  std::printf("  %zu tiles\n", slices);
}

}  // namespace

int
main()
{
  ZELPointSet3 plane;
  // 1100 x 1100 gives 1,210,000 points, so slices of at most 300,000 need at least five.
  for (int x = 0; x < 1100; x++)
    for (int y = 0; y < 1100; y++)
      plane.positions.push_back({x, y, 0});
  slicing("flat plane, a cell per point", plane, 300000);

  ZELPointSet3 far;
  // Each i adds a point near zero and its mirror at the top of int32_t: i = 1234 gives (234, 1, 0)
  // and (2147483413, 2147483646, 0).
  for (int i = 0; i < 200000; i++) {
    far.positions.push_back({i % 1000, i / 1000, 0});
    far.positions.push_back({2147483647 - i % 1000, 2147483647 - i / 1000, 0});
  }
  slicing("two corners of the range", far, 100000);

  ZELPointSet3 kinect;
  if (testdata::loadCloud("kinect_table_0.ply", 1000, kinect)) {
    // Only the copy is shifted; quantising and recolouring below use the capture at its own
    // coordinates.
    ZELPointSet3 sliced = kinect;
    toOrigin(sliced);
    slicing("kinect capture (mm)", sliced, 50000);

    const Box3<int32_t> box(
      Vec3<int32_t>(0, 0, 0), Vec3<int32_t>(2147483647, 2147483647, 2147483647));
    Vec3<int32_t> origin = kinect.computeBoundingBox().min;
    for (int k = 0; k < 3; k++)
      origin[k] = int32_t(std::floor(origin[k] * 0.25));
    SrcMappedPointSet mapped;
    std::printf("quantise kinect to 4 mm     %7.3f s", timeIt([&] {
                  mapped = quantizePositionsUniq(0.25f, origin, box, kinect);
                }));
    std::printf("  %zu points\n", mapped.cloud.getPointCount());
    AttributeDescription desc;
    desc.label.knownLabel = AttributeLabel::kColour;
    desc.bitdepth = 8;
    int result = 0;
    // Uses the cloud quantised just before, with the same scale and origin.
    std::printf("recolour kinect             %7.3f s\n", timeIt([&] {
                  result = recolour(desc, RecolourParams(), kinect, 0.25f, origin, &mapped.cloud);
                }));
    if (result)
      std::printf("  recolouring failed\n");
  }

  ZELPointSet3 ouster;
  if (testdata::loadCloud("ouster_os1-128_0.ply", 1000, ouster)) {
    std::vector<int32_t> theta, z;
    for (int j = 0; j < 128; j++) {
      // A tangent with 18 fractional bits (262144 is 2^18); the angles run from -21.8 to 20.745
      // degrees, the first giving about -104850.
      theta.push_back(int32_t(std::lround(std::tan((-21.8 + 0.335 * j) * 3.14159265358979 / 180) * 262144)));
      z.push_back(0);
    }
    std::printf("azimuth sort of ouster      %7.3f s\n", timeIt([&] {
                  sortByAzimuth(ouster, 0, int32_t(ouster.getPointCount()), 0.0, {0, 0, 0},
                                17, 363, theta, z);
                }));
  }
  return 0;
}
