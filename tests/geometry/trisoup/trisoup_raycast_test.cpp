#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "geometry/trisoup/geometry_trisoup.h"
#include "geometry/trisoup/geometry_trisoup_raycast.h"
#include "trisoup_test_util.h"

using namespace zel;
using namespace zel::trisoup_test;

namespace {

struct Extent {
  Vec3<int> start, widths, corners[8];
};

Extent
extent(bool nearCut, bool farCut, const GeometryBrickHeader& gbh, Vec3<int> pos, int w)
{
  Extent e;
  nonCubicNode(
    trisoupGps(nearCut, farCut), gbh, pos, w, trisoupSliceBox(gbh), e.start, e.widths,
    e.corners);
  return e;
}

std::vector<Vec3<int>>
positions(const std::vector<Vertex>& v)
{
  std::vector<Vec3<int>> p;
  for (const auto& x : v)
    p.push_back(x.pos);
  return p;
}

}  // namespace

TEST(TrisoupVertexArc, AroundTheRectangle)
{
  const int Wa = 10, Wb = 4;
  EXPECT_EQ(trisoupVertexArc(Wa, 0, Wa, Wb), 0);
  EXPECT_EQ(trisoupVertexArc(Wa, 3, Wa, Wb), 3);
  EXPECT_EQ(trisoupVertexArc(0, Wb, Wa, Wb), Wa + Wb);
  EXPECT_EQ(trisoupVertexArc(3, Wb, Wa, Wb), Wa + Wb - 3);
  EXPECT_EQ(trisoupVertexArc(0, 0, Wa, Wb), Wa + 2 * Wb);
  EXPECT_EQ(trisoupVertexArc(0, 1, Wa, Wb), Wa + 2 * Wb - 1);
  EXPECT_EQ(trisoupVertexArc(3, 0, Wa, Wb), Wa + 2 * Wb + 3);
}

// Slice box min (3, 10, 0), max (23, 30, 4); a node of 8 at (0, 8, 0).
TEST(TrisoupNonCubicNode, NearFarBothNeither)
{
  auto gbh = trisoupGbh(3);
  setSliceBox(gbh, {3, 10, 0}, {20, 20, 4});
  const Vec3<int> pos(0, 8, 0);
  struct Case {
    bool nearCut, farCut;
    Vec3<int> start, widths;
  };
  const Case cases[] = {
    {true, false, {3, 10, 0}, {5, 6, 8}},
    {false, true, {0, 8, 0}, {8, 8, 5}},
    {true, true, {3, 10, 0}, {5, 6, 5}},
    {false, false, {0, 8, 0}, {8, 8, 8}},
  };
  for (const auto& c : cases) {
    const Extent e = extent(c.nearCut, c.farCut, gbh, pos, 8);
    EXPECT_EQ(e.start, c.start) << c.nearCut << c.farCut;
    EXPECT_EQ(e.widths, c.widths) << c.nearCut << c.farCut;
    for (int k = 0; k < 8; k++)
      EXPECT_EQ(
        e.corners[k],
        Vec3<int>(c.widths[0] * (k & 1), c.widths[1] * (k >> 1 & 1), c.widths[2] * (k >> 2)));
  }

  // The flags without box fields in the header leave the node cubic.
  const Extent cubic = extent(true, true, trisoupGbh(3), pos, 8);
  EXPECT_EQ(cubic.start, pos);
  EXPECT_EQ(cubic.widths, Vec3<int>(8));
}

TEST(TrisoupNonCubicNode, ScaledBoxAndWidthsBelowOne)
{
  auto gbh = trisoupGbh(3);
  setSliceBox(gbh, {3, 5, 1}, {1, 2, 3});
  gbh.trisoupNearCornerLog2Scale = 2;
  gbh.trisoupFarExtentLog2Scale = 3;
  const auto box = trisoupSliceBox(gbh);
  EXPECT_EQ(box.min, Vec3<int64_t>(12, 20, 4));
  EXPECT_EQ(box.max, Vec3<int64_t>(20, 36, 28));

  // A near corner 7 into a node of 8 leaves it one voxel; 8 and beyond
  // leave nothing, and so does a far corner before the node.
  setSliceBox(gbh, {7, 0, 0}, {100, 100, 100});
  gbh.trisoupNearCornerLog2Scale = gbh.trisoupFarExtentLog2Scale = 0;
  EXPECT_EQ(extent(true, false, gbh, {0, 0, 0}, 8).widths, Vec3<int>(1, 8, 8));
  for (int x : {8, 9}) {
    gbh.trisoupNearCorner = {x, 0, 0};
    EXPECT_THROW(extent(true, false, gbh, {0, 0, 0}, 8), std::runtime_error) << x;
  }
  setSliceBox(gbh, {0, 0, 0}, {8, 100, 100});
  EXPECT_EQ(extent(false, true, gbh, {8, 0, 0}, 8).widths, Vec3<int>(1, 8, 8));
  gbh.trisoupFarExtent = {3, 100, 100};
  EXPECT_THROW(extent(false, true, gbh, {8, 0, 0}, 8), std::runtime_error);
  EXPECT_THROW(extent(true, true, gbh, {8, 0, 0}, 8), std::runtime_error);

  // A zero corner may carry any scale.
  setSliceBox(gbh, {0, 0, 0}, {0, 0, 0});
  gbh.trisoupNearCornerLog2Scale = 200;
  EXPECT_EQ(trisoupSliceBox(gbh).min, Vec3<int64_t>(0));
}

// Squares of vertices on the edges along each axis (node of 4, in 1/256
// with the -128 offset), given out of order: each comes back around its
// axis, the vertex at the near corner of the pair first.
TEST(TrisoupDominantAxis, SquaresAroundEachAxis)
{
  const Vec3<int> W(4);
  struct Case {
    int axis;
    std::vector<Vec3<int>> ordered;
  };
  const Case cases[] = {
    {0, {{512, -128, -128}, {512, 896, -128}, {512, 896, 896}, {512, -128, 896}}},
    {1, {{-128, 512, -128}, {896, 512, -128}, {896, 512, 896}, {-128, 512, 896}}},
    {2, {{-128, -128, 512}, {896, -128, 512}, {896, 896, 512}, {-128, 896, 512}}},
  };
  for (const auto& c : cases) {
    const auto& o = c.ordered;
    auto v = vertices({o[2], o[0], o[3], o[1]});
    Vec3<int> mean(0);
    for (const auto& p : o)
      mean += p;
    mean /= 4;
    EXPECT_EQ(findDominantAxis(v, W, mean), c.axis);
    EXPECT_EQ(positions(v), o) << c.axis;
  }
}

// The hexagon cut by x + y + z = 1.5 W: the three sums tie and axis 0
// wins; around x the vertices run through every branch of the arc.
TEST(TrisoupDominantAxis, TiesGoToTheEarlierAxis)
{
  const std::vector<Vec3<int>> ordered = {
    {896, -128, 384}, {896, 384, -128}, {384, 896, -128},
    {-128, 896, 384}, {-128, 384, 896}, {384, -128, 896}};
  auto v = vertices({ordered[4], ordered[1], ordered[5], ordered[0], ordered[3], ordered[2]});
  EXPECT_EQ(findDominantAxis(v, Vec3<int>(4), Vec3<int>(384)), 0);
  EXPECT_EQ(positions(v), ordered);
  std::vector<int> theta;
  for (const auto& x : v)
    theta.push_back(x.theta);
  EXPECT_EQ(theta, (std::vector<int>{3584, 2560, 2048, 1536, 512, 0}));

  // Three vertices: axis 0, order untouched.
  auto three = vertices({ordered[3], ordered[0], ordered[1]});
  EXPECT_EQ(findDominantAxis(three, Vec3<int>(4), Vec3<int>(0)), 0);
  EXPECT_EQ(positions(three), (std::vector<Vec3<int>>{ordered[3], ordered[0], ordered[1]}));
}

//============================================================================
// Ray casting of one triangle, worked by hand: P = (256, 0, 0),
// e1 = (2000, 500, 0), e2 = (0, 0, 500), rays along x over y and z in
// 0..2 (node of 16).  h = (0, -500, 0), det = -250000 >> 8 = -977;
// u = 500 s_y / 977 and v = 500 s_z / 977 give 0, 131, 262 on the grid,
// so the rays at u + v = 262 miss by 6; the hit lies at x = 256 + t with
// t = 0, 1023, 2047 for y = 0, 1, 2.
//
// The same triangle rotated so that the rays run along y or z keeps every
// value (a cyclic change of axes keeps cross and triple products).  Along
// z the two other axes keep their roles; along y they swap, so z becomes
// the outer loop and the first sub-ray moves y instead of z.

namespace {

const Vec3<int> kP(256, 0, 0), kE1(2000, 500, 0), kE2(0, 0, 500);
const Vec3<int> kLo(1, 0, 0), kHi(9, 2, 2);
const Vec3<int> kStart(16, 32, 48);

// Axis k of the rotated frame is axis kRotation[d][k] of the triangle's.
constexpr int kRotation[3][3] = {{0, 1, 2}, {2, 0, 1}, {1, 2, 0}};

Vec3<int>
rotate(const Vec3<int>& v, int d)
{
  return {v[kRotation[d][0]], v[kRotation[d][1]], v[kRotation[d][2]]};
}

Vec3<int>
unrotate(const Vec3<int>& v, int d)
{
  Vec3<int> r;
  for (int k = 0; k < 3; k++)
    r[kRotation[d][k]] = v[k];
  return r;
}

// The voxels along direction d, back in the triangle's frame and
// relative to the node start.
std::vector<Vec3<int>>
trace(int d, int bitDropped, uint32_t sampling, bool halo, bool adaptive, bool fine)
{
  std::vector<Vec3<int>> voxels;
  const Vec3<int> lo = rotate(kLo, d), hi = rotate(kHi, d);
  rayTracingAlongdirection(
    voxels, d, sampling, bitDropped, 16, rotate(kStart, d), &lo[0], &hi[0],
    rotate(kE1, d), rotate(kE2, d), rotate(kP, d), halo, adaptive, fine);
  for (auto& v : voxels)
    v = unrotate(v, d) - kStart;
  return voxels;
}

std::vector<Vec3<int>>
times3(std::vector<Vec3<int>> v)
{
  std::vector<Vec3<int>> r;
  for (auto& x : v)
    r.insert(r.end(), 3, x);
  return r;
}

}  // namespace

TEST(TrisoupRayIntersection, OneRayByHand)
{
  const Vec3<int> h(0, -500, 0);
  Vec3<int> hit, plus, minus;
  // Ray at (y, z) = (1, 1): u = v = 131, 256 - u - v = -6.
  const Vec3<int> o(256, 256, 256);
  EXPECT_FALSE(rayIntersectsTriangle(o, kP, kE1, kE2, h, -977, hit, plus, minus, 0, 0, 32));
  EXPECT_FALSE(rayIntersectsTriangle(o, kP, kE1, kE2, h, -977, hit, plus, minus, 0, 5, 32));
  EXPECT_TRUE(rayIntersectsTriangle(o, kP, kE1, kE2, h, -977, hit, plus, minus, 0, 6, 32));
  EXPECT_EQ(hit, Vec3<int>(1279, 256, 256));
  EXPECT_EQ(plus, Vec3<int>(1311, 256, 256));
  EXPECT_EQ(minus, Vec3<int>(1247, 256, 256));
  EXPECT_TRUE(boundaryinsidecheck({0, 15, 7}, 15));
  EXPECT_FALSE(boundaryinsidecheck({0, 16, 7}, 15));
  EXPECT_FALSE(boundaryinsidecheck({-1, 0, 0}, 15));
}

TEST(TrisoupRayTracing, HaloOffAndOnPerDirection)
{
  for (int d : {0, 2}) {
    // Halo off: the three rays inside; each hit with its two offset
    // points, which fall in the same voxel.
    EXPECT_EQ(trace(d, 0, 1, false, false, false), times3({{1, 0, 0}, {1, 0, 1}, {5, 1, 0}}));
    // Two dropped bits in a node of 16: threshold (768 / 16) * 24 / 32 =
    // 36 takes the three rays that missed by 6.
    EXPECT_EQ(
      trace(d, 2, 1, true, false, false),
      times3({{1, 0, 0}, {1, 0, 1}, {1, 0, 2}, {5, 1, 0}, {5, 1, 1}, {9, 2, 0}}));
    // Sampling 2 traces y, z in {0, 2}: threshold 50 keeps (0, 2) and
    // (2, 0), whose hit offsets of 16 stay in their voxels.
    EXPECT_EQ(trace(d, 0, 2, true, false, false), times3({{1, 0, 0}, {1, 0, 2}, {9, 2, 0}}));
  }
  EXPECT_EQ(trace(1, 0, 1, false, false, false), times3({{1, 0, 0}, {5, 1, 0}, {1, 0, 1}}));
  EXPECT_EQ(
    trace(1, 2, 1, true, false, false),
    times3({{1, 0, 0}, {5, 1, 0}, {9, 2, 0}, {1, 0, 1}, {5, 1, 1}, {1, 0, 2}}));
  EXPECT_EQ(trace(1, 0, 2, true, false, false), times3({{1, 0, 0}, {9, 2, 0}, {1, 0, 2}}));

  // Halo on without dropped bits: threshold 0, the same voxels as off.
  for (int d = 0; d < 3; d++)
    EXPECT_EQ(trace(d, 0, 1, true, false, false), trace(d, 0, 1, false, false, false));
}

// Fine rays: a ray that misses tries sub-rays 1/8 voxel away, in the
// order (0, -1), (0, 1), (-1, 0), (1, 0), then the diagonals, over its
// (first, second) axes, and keeps the first that hits inside.  Sub-rays
// add no offset points.
TEST(TrisoupRayTracing, FineSubRaysInOrder)
{
  // Along x (and z): at (0, 2) and (1, 1) the first sub-ray, z - 1/8,
  // hits; at (1, 1) that gives x = 256 + 1023, voxel 5.  At (2, 0) both z
  // moves miss and y - 1/8 hits at x = 256 + 1919, voxel 8.
  const std::vector<Vec3<int>> alongX = {
    {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 1}, {1, 0, 1}, {1, 0, 1}, {1, 0, 2},
    {5, 1, 0}, {5, 1, 0}, {5, 1, 0}, {5, 1, 1}, {8, 2, 0}};
  EXPECT_EQ(trace(0, 0, 1, false, false, true), alongX);
  EXPECT_EQ(trace(2, 0, 1, false, false, true), alongX);
  // Along y the first sub-ray moves y: at (1, 1) it hits at x = 256 + 895,
  // voxel 4; at (0, 2) both y moves miss and z - 1/8 hits.
  const std::vector<Vec3<int>> alongY = {
    {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {5, 1, 0}, {5, 1, 0}, {5, 1, 0}, {8, 2, 0},
    {1, 0, 1}, {1, 0, 1}, {1, 0, 1}, {4, 1, 1}, {1, 0, 2}};
  EXPECT_EQ(trace(1, 0, 1, false, false, true), alongY);
  // Only at sampling 1.
  EXPECT_EQ(trace(0, 0, 2, false, false, true), trace(0, 0, 2, false, false, false));
}

// |det| <= 256: the triangle is taken as parallel to the rays.
TEST(TrisoupRayTracing, NearlyParallelTriangleGivesNothing)
{
  const int lo[3] = {0, 0, 0}, hi[3] = {4, 4, 4};
  const Vec3<int> P(256, 256, 512), e1(0, 256, 0);
  std::vector<Vec3<int>> voxels;
  rayTracingAlongdirection(
    voxels, 0, 1, 0, 8, {0, 0, 0}, lo, hi, e1, {0, 0, -256}, P, true, true, true);
  EXPECT_TRUE(voxels.empty());  // det = 256 * 256 >> 8 = 256
  rayTracingAlongdirection(
    voxels, 0, 1, 0, 8, {0, 0, 0}, lo, hi, e1, {0, 0, -257}, P, false, false, false);
  EXPECT_FALSE(voxels.empty());  // det = 257
  // Along z the same triangle has det 0.
  voxels.clear();
  rayTracingAlongdirection(
    voxels, 2, 1, 0, 8, {0, 0, 0}, lo, hi, e1, {0, 0, -257}, P, false, false, false);
  EXPECT_TRUE(voxels.empty());
}

// Sampling counts in 64 bits: every value ends, and any value past the
// 128 voxels of the largest range traces only the first row and column.
TEST(TrisoupRayTracing, LargeSampling)
{
  EXPECT_EQ(trace(0, 0, 200, true, true, false), trace(0, 0, 128, true, true, false));
  EXPECT_EQ(trace(0, 0, 0xFFFFFFFFu, true, true, false), trace(0, 0, 128, true, true, false));
  EXPECT_EQ(trace(0, 0, 128, true, true, false), times3({{1, 0, 0}}));
}

// At sampling 2 or more the halo threshold is 50, or 100 with the
// adaptive halo: with e1 = (2000, 400, 0), e2 = (0, 0, 400), det = -625,
// the ray at (1, 1) has u = v = 163 and misses by 70.
TEST(TrisoupRayTracing, AdaptiveHaloReachesFurther)
{
  const int lo[3] = {1, 1, 1}, hi[3] = {9, 2, 2};
  const Vec3<int> P(256, 0, 0), e1(2000, 400, 0), e2(0, 0, 400);
  std::vector<Vec3<int>> voxels;
  rayTracingAlongdirection(voxels, 0, 2, 0, 16, {0, 0, 0}, lo, hi, e1, e2, P, true, false, false);
  EXPECT_TRUE(voxels.empty());
  // The hit at x = 256 + 1280 and its offsets of 16 all lie in voxel 6.
  rayTracingAlongdirection(voxels, 0, 2, 0, 16, {0, 0, 0}, lo, hi, e1, e2, P, true, true, false);
  EXPECT_EQ(voxels, std::vector<Vec3<int>>(3, Vec3<int>(6, 1, 1)));
}
