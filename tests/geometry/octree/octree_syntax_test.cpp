#include <gtest/gtest.h>

#include <climits>
#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "core/IntMath.h"
#include "core/tables.h"
#include "geometry/octree/geometry_octree_angular.h"
#include "geometry/octree/geometry_octree_coder.h"
#include "geometry/octree/geometry_octree_encoder.h"

using namespace zel;

namespace {

// Two coder states in step: one codes through the syntax under test, the
// other codes the bins the syntax must produce.
struct BinCheck {
  GeometryParameterSet gps;
  GeometryBrickHeader gbh;
  OctreeCoderState a{gps, gbh, GeometryOctreeContexts()};
  OctreeCoderState b{gps, gbh, GeometryOctreeContexts()};
  EntropyEncoderWrapper ea, eb;
  OctreeEncodeIo io{&ea};

  BinCheck()
  {
    for (auto* e : {&ea, &eb}) {
      e->setBuffer(4096);
      e->setBypassBinCodingWithoutProbUpdate(true);
      e->start();
    }
  }

  void bit(int v, dirac::SchroContext& ctx) { eb.encode(v, ctx); }
  void bypass(std::initializer_list<int> bits)
  {
    for (int v : bits)
      eb.encode(v);
  }

  std::vector<uint8_t> bytes(EntropyEncoderWrapper& e)
  {
    const size_t n = e.stop();
    return std::vector<uint8_t>(e.buffer(), e.buffer() + n);
  }

  // The bytes alone cannot tell two contexts in the same state apart, so
  // the states of every plain context are compared too.
  static std::vector<dirac::SchroContext> plainContexts(const GeometryOctreeContexts& g)
  {
    const auto* first = &g.ctxOnlyChildFlag;
    const auto* end = &g.ctxDirectAngular[7][2] + 1;
    return std::vector<dirac::SchroContext>(first, end);
  }

  void expectSame(const char* what)
  {
    EXPECT_EQ(bytes(ea), bytes(eb)) << what;
    EXPECT_EQ(plainContexts(a), plainContexts(b)) << what;
  }
};

// Decodes what the first coder wrote with a fresh state.
template <typename F>
auto
decodeWith(BinCheck& c, F&& f)
{
  const size_t n = c.ea.stop();
  std::vector<uint8_t> data(c.ea.buffer(), c.ea.buffer() + n);
  EntropyDecoderWrapper dec;
  dec.setBuffer(data.size(), data.data());
  dec.setBypassBinCodingWithoutProbUpdate(true);
  dec.start();
  OctreeCoderState st(c.gps, c.gbh, GeometryOctreeContexts());
  OctreeDecodeIo io{&dec};
  return f(io, st);
}

DirectCodingParams
plainParams(Vec3<int> size, bool unique, bool joint)
{
  DirectCodingParams p;
  p.uniquePoints = unique;
  p.jointTwoPointIdcm = joint;
  p.nodeSizeLog2 = size;
  return p;
}

}  // namespace

TEST(OctreeSyntax, LeafPointCounts)
{
  BinCheck c;
  codePositionLeafNumPoints(c.io, c.a, 3);
  codePositionLeafNumPoints(c.io, c.a, 1);
  // Three copies: a 1, then the exp-Golomb code of 1: prefix 1, 0, bypass 0.
  c.bit(1, c.b.ctxCountAboveOne);
  c.bit(1, c.b.ctxCountExpGolomb);
  c.bit(0, c.b.ctxCountExpGolomb);
  c.bypass({0});
  c.bit(0, c.b.ctxCountAboveOne);
  c.expectSame("leaf counts");

  BinCheck d;
  for (int64_t n : {1, 2, 3, 17, 1000})
    codePositionLeafNumPoints(d.io, d.a, n);
  const auto counts = decodeWith(d, [](auto& io, auto& st) {
    std::vector<int64_t> v;
    for (int i = 0; i < 5; i++)
      v.push_back(codePositionLeafNumPoints(io, st, 0));
    return v;
  });
  EXPECT_EQ(counts, (std::vector<int64_t>{1, 2, 3, 17, 1000}));
}

TEST(OctreeSyntax, ThetaResidualBins)
{
  BinCheck c;
  codeThetaRes(c.io, c.a, -4, 0);
  codeThetaRes(c.io, c.a, 2, 5);
  codeThetaRes(c.io, c.a, 0, -1);
  c.bit(1, c.b.ctxAngleResidual[0][0]);
  c.bit(1, c.b.ctxAngleResidual[0][1]);
  c.bit(1, c.b.ctxAngleResidual[0][2]);
  c.b.ctxAngleResidualEg = c.b.ctxAngleResidualEg;
  c.bit(0, c.b.ctxAngleResidualEg);  // exp-Golomb of 1, order 1: prefix 0
  c.bypass({1});                      // and one suffix bit
  c.bit(1, c.b.ctxAngleResidualSign[0]);
  c.bit(1, c.b.ctxAngleResidual[1][0]);  // a previous residual selects group 1
  c.bit(1, c.b.ctxAngleResidual[1][1]);
  c.bit(0, c.b.ctxAngleResidual[1][2]);
  c.bit(0, c.b.ctxAngleResidualSign[1]);
  c.bit(0, c.b.ctxAngleResidual[1][0]);
  c.expectSame("theta residuals");

  BinCheck d;
  const std::vector<int64_t> values = {-4, 0, 1, -1, 2, -3, 100, -70000};
  for (size_t i = 0; i < values.size(); i++) {
    codeThetaRes(d.io, d.a, values[i], int(i) - 3);
    codeZRes(d.io, d.a, -values[i]);
  }
  const auto back = decodeWith(d, [&](auto& io, auto& st) {
    std::vector<int64_t> v;
    for (size_t i = 0; i < values.size(); i++) {
      v.push_back(codeThetaRes(io, st, 0, int(i) - 3));
      EXPECT_EQ(codeZRes(io, st, 0), -values[i]);
    }
    return v;
  });
  EXPECT_EQ(back, values);
}

TEST(OctreeSyntax, DirectCountsAndDuplicates)
{
  ZELOctree3Node node;
  OctreeNodePlanar planar;
  {
    // Ten points at one position, duplicates allowed: exp-Golomb value 7.
    BinCheck c;
    DirectPoints known;
    known.count = 10;
    known.coded = 1;
    codeDirectPosition(c.io, c.a, plainParams({0, 0, 0}, false, true), node, planar, known);
    c.bit(0, c.b.ctxDirectTwoPoints);
    c.bit(1, c.b.ctxCountAboveOne);
    c.bit(1, c.b.ctxCountAboveTwo);
    c.eb.encodeExpGolomb(7, 0, c.b.ctxCountExpGolomb);
    c.expectSame("ten duplicates");
  }
  {
    // One point with unique points: the two-points flag alone.
    BinCheck c;
    DirectPoints known;
    known.count = 1;
    known.coded = 1;
    codeDirectPosition(c.io, c.a, plainParams({0, 0, 0}, true, true), node, planar, known);
    c.bit(0, c.b.ctxDirectTwoPoints);
    c.expectSame("unique single point");
  }
  {
    BinCheck c;
    DirectPoints known;
    known.count = 1;
    known.coded = 1;
    codeDirectPosition(c.io, c.a, plainParams({0, 0, 0}, false, true), node, planar, known);
    c.bit(0, c.b.ctxDirectTwoPoints);
    c.bit(0, c.b.ctxCountAboveOne);
    c.expectSame("single point with duplicates allowed");
  }

  // The decision itself.
  ZELPointSet3 pts;
  pts.positions.assign(11, Vec3<int>(3, 4, 5));
  ZELOctree3Node n;
  n.start = 0;
  n.end = 11;
  EXPECT_EQ(canEncodeDirectPosition(false, n, pts), DirectMode::kUnavailable);
  n.end = 10;
  EXPECT_EQ(canEncodeDirectPosition(false, n, pts), DirectMode::kAllPointSame);
  EXPECT_EQ(canEncodeDirectPosition(true, n, pts), DirectMode::kUnavailable);
  n.end = 2;
  EXPECT_EQ(canEncodeDirectPosition(true, n, pts), DirectMode::kTwoPoints);
  pts[1] = Vec3<int>(3, 4, 6);
  EXPECT_EQ(canEncodeDirectPosition(false, n, pts), DirectMode::kTwoPoints);
  n.end = 3;
  EXPECT_EQ(canEncodeDirectPosition(false, n, pts), DirectMode::kUnavailable);
  n.end = 1;
  EXPECT_EQ(canEncodeDirectPosition(false, n, pts), DirectMode::kTwoPoints);
}

TEST(OctreeSyntax, JointPrefixOfTwoPoints)
{
  // Equal x, first difference in the top bit of y, then z.
  ZELOctree3Node node;
  OctreeNodePlanar planar;
  BinCheck c;
  DirectPoints known;
  known.count = 2;
  known.coded = 2;
  known.offset[0] = {5, 2, 7};
  known.offset[1] = {5, 6, 1};
  codeDirectPosition(c.io, c.a, plainParams({3, 3, 3}, true, true), node, planar, known);

  auto& cp = c.b.ctxCommonPrefixBit;
  c.bit(1, c.b.ctxDirectTwoPoints);
  c.bit(1, cp[0][0]), c.bypass({1});
  c.bit(1, cp[0][1]), c.bypass({0});
  c.bit(1, cp[0][2]), c.bypass({1});
  c.bit(0, cp[1][0]);                 // not yet ordered: 0 then 1, no bit
  c.bit(0, cp[2][0]), c.bypass({1});  // ordered: the first point's bit
  c.bypass({1, 0, 1, 1});             // first point: y, z
  c.bypass({1, 0, 0, 1});             // second point
  c.expectSame("joint prefix");

  const auto back = decodeWith(c, [&](auto& io, auto& st) {
    return codeDirectPosition(io, st, plainParams({3, 3, 3}, true, true), node, planar, {});
  });
  EXPECT_EQ(back.count, 2);
  EXPECT_EQ(back.coded, 2);
  EXPECT_EQ(back.offset[0], Vec3<int>(5, 2, 7));
  EXPECT_EQ(back.offset[1], Vec3<int>(5, 6, 1));
}

TEST(OctreeSyntax, PlaneBitAndEmptyAxes)
{
  ZELOctree3Node node;
  OctreeNodePlanar planar;
  planar.planarMode = 1;  // planar along x at the upper half
  planar.planePosBits = 1;
  BinCheck c;
  DirectPoints known;
  known.count = 1;
  known.coded = 1;
  known.offset[0] = {5, 0, 2};
  codeDirectPosition(c.io, c.a, plainParams({3, 0, 2}, true, false), node, planar, known);
  c.bit(0, c.b.ctxDirectTwoPoints);
  c.bypass({0, 1});  // x below its plane bit
  c.bypass({1, 0});  // z; nothing for y
  c.expectSame("plane bit");

  const auto back = decodeWith(c, [&](auto& io, auto& st) {
    return codeDirectPosition(io, st, plainParams({3, 0, 2}, true, false), node, planar, {});
  });
  EXPECT_EQ(back.offset[0], Vec3<int>(5, 0, 2));
}

TEST(OctreeSyntax, DirectCodingMasks)
{
  GeometryParameterSet gps;
  EXPECT_EQ(mkIdcmEnableMask(gps), 0u);
  gps.inferredDirectCodingMode = 1;
  EXPECT_EQ(mkIdcmEnableMask(gps), ~0u);  // without planar mode
  gps.planarEnabled = true;
  gps.planarModeIdcmUseMinus1 = 0;
  EXPECT_EQ(mkIdcmEnableMask(gps), 0x80000000u);
  gps.planarModeIdcmUseMinus1 = 31;
  EXPECT_EQ(mkIdcmEnableMask(gps), ~0u);
  gps.planarModeIdcmUseMinus1 = 7;  // every fourth bit
  EXPECT_EQ(mkIdcmEnableMask(gps), 0x88888888u);
  gps.planarModeIdcmUseMinus1 = 2;
  EXPECT_EQ(std::popcount(mkIdcmEnableMask(gps)), 3);
  gps.inferredDirectCodingMode = 3;
  EXPECT_EQ(mkIdcmEnableMask(gps), ~0u);
}

TEST(OctreeSyntax, DirectCodingEligibility)
{
  struct Case { int mode; bool inter, angular; int maxDim, nb, occupied, siblings; bool eligible; };
  const Case cases[] = {
    {0, false, false, 5, 0, 1, 1, false},
    {1, false, false, 5, 0, 1, 2, true},
    {1, false, false, 5, 0, 1, 3, false},
    {1, false, false, 1, 0, 1, 1, false},
    {1, false, false, 5, 4, 1, 1, false},
    {1, false, false, 5, 0, 2, 1, false},
    {2, false, false, 5, 0, 4, 8, true},   // the decoder's rule of the mode
    {2, false, false, 5, 1, 1, 1, false},
    {2, false, false, 2, 0, 1, 1, true},   // the node size must exceed 2^1
    {2, false, false, 1, 0, 1, 1, false},
    {3, false, false, 5, 63, 2, 8, true},
    {3, false, false, 5, 0, 1, 1, false},
    {3, false, true, 2, 0, 3, 8, true},
    {3, true, false, 5, 0, 1, 2, true},    // inter without angular: rule 1
    {3, true, false, 5, 0, 2, 2, false},
    {2, true, true, 5, 0, 4, 8, true},     // inter with angular: the mode
  };
  for (const auto& c : cases)
    EXPECT_EQ(
      isDirectCodingEligible(c.mode, c.inter, c.angular, false, c.maxDim, c.nb, c.occupied, c.siblings),
      c.eligible)
      << c.mode << " " << c.maxDim << " " << c.nb << " " << c.occupied << " " << c.siblings;
  EXPECT_FALSE(isDirectCodingEligible(3, true, false, true, 5, 0, 1, 1));
}

TEST(OctreeAngular, FindLaser)
{
  // Elevations in units of 2^-18: a point 256 units away horizontally at
  // height z has elevation about 1024 z.
  const int theta[] = {-1024000, -204800, 0, 307200, 5120000};
  auto at = [](int z) { return Vec3<int>(256, 0, z); };
  EXPECT_EQ(findLaser(at(0), theta, 5), 2);
  EXPECT_EQ(findLaser(at(-900), theta, 5), 0);
  EXPECT_EQ(findLaser(at(-300), theta, 5), 1);
  EXPECT_EQ(findLaser(at(200), theta, 5), 3);
  EXPECT_EQ(findLaser(at(4000), theta, 5), 4);
  EXPECT_EQ(findLaser(at(90000), theta, 5), 4);
  EXPECT_EQ(findLaser(at(-90000), theta, 5), 0);
  EXPECT_EQ(findLaser({5, 5, 99999}, theta, 1), 0);

  // Between two entries the nearer wins; a tie keeps the lower.
  const int small[] = {-1000, -200, 0, 300, 5000};
  EXPECT_EQ(nearestLaser(-600, small, 5), 0);
  EXPECT_EQ(nearestLaser(-599, small, 5), 1);
  EXPECT_EQ(nearestLaser(150, small, 5), 2);
  EXPECT_EQ(nearestLaser(151, small, 5), 3);
  EXPECT_EQ(nearestLaser(-5000, small, 2), 0);
  EXPECT_EQ(nearestLaser(5000, small, 2), 1);
}

namespace {

// The nearest laser by the rule as the format states it, for any order.
int
linearLaserRule(int64_t t, const std::vector<int>& table)
{
  const int n = int(table.size());
  if (n == 1)
    return 0;
  int found = n - 1;
  for (int i = 1; i <= n - 2; i++)
    if (table[i] > t) {
      found = i;
      break;
    }
  return t - table[found - 1] <= table[found] - t ? found - 1 : found;
}

}  // namespace

TEST(OctreeAngular, LaserTablesInAnyOrder)
{
  // The first entry above 60 among entries 1 and 2 is 100; 0 is farther.
  const std::vector<int> mixed = {0, 100, 50, 200};
  EXPECT_EQ(nearestLaser(60, mixed.data(), 4), 1);
  EXPECT_FALSE(lasersAscending(mixed.data(), 4));
  EXPECT_EQ(nearestLaser(60, mixed.data(), 4, lasersAscending(mixed.data(), 4)), 1);
  // Only entries 1 .. n-2 are compared, so only their order matters.
  const std::vector<int> ends = {900, 10, 20, -900};
  EXPECT_TRUE(lasersAscending(ends.data(), 4));

  // A sensor's table as its metadata lists it: top beam first.
  const std::vector<int> descending = {5120000, 307200, 0, -204800, -1024000};
  std::vector<int> ascending(descending.rbegin(), descending.rend());
  for (int64_t t = -6000000; t <= 6000000; t += 997) {
    EXPECT_EQ(nearestLaser(t, descending.data(), 5), linearLaserRule(t, descending)) << t;
    EXPECT_EQ(
      nearestLaser(t, ascending.data(), 5, true), linearLaserRule(t, ascending)) << t;
  }
  for (int z = -3000; z <= 3000; z += 7) {
    const Vec3<int> p(256, 0, z);
    const int64_t t = (int64_t(z) * int64_t(irsqrt(uint64_t(65536) * 65536))) >> 14;
    EXPECT_EQ(findLaser(p, descending.data(), 5), linearLaserRule(t, descending)) << z;
  }

  // The fast search agrees with the rule wherever it is allowed.
  std::mt19937 rng(3);
  for (int trial = 0; trial < 2000; trial++) {
    std::vector<int> table(1 + rng() % 9);
    for (auto& v : table)
      v = int(rng() % 2001) - 1000;
    if (trial % 2)
      std::sort(table.begin(), table.end());
    const bool fast = lasersAscending(table.data(), int(table.size()));
    for (int i = 0; i < 8; i++) {
      const int64_t t = int64_t(rng() % 2201) - 1100;
      ASSERT_EQ(nearestLaser(t, table.data(), int(table.size()), fast), linearLaserRule(t, table));
    }
  }
}

namespace {

// The elevation search as the format states it: every laser in turn, the
// first of the nearest kept.
int
plainNearestByElevation(const Vec3<int64_t>& pt, const std::vector<int>& theta,
                        const std::vector<int>& z)
{
  const int n = int(theta.size());
  if (n <= 1)
    return 0;
  const uint64_t inv =
    irsqrt(uint64_t(256 * pt[0]) * uint64_t(256 * pt[0]) + uint64_t(256 * pt[1]) * uint64_t(256 * pt[1]));
  int best = 0;
  int64_t bestDist = INT64_MAX;
  for (int i = 0; i < n; i++) {
    const int64_t m = int64_t(uint64_t(8 * pt[2] + z[i]) * inv);
    const int64_t t = m < 0 ? -int64_t((uint64_t(-(m + 1)) + 1) >> 17) : m >> 17;
    const int64_t d = std::abs(t - theta[i]);
    if (d < bestDist) {
      bestDist = d;
      best = i;
    }
  }
  return best;
}

}  // namespace

TEST(OctreeAngular, ElevationSearchMatchesTheLinearRule)
{
  // Sorted tables take the outward search, others the plain rule: both
  // must give the first of the nearest, with ties, repeated tangents, offsets
  // of either sign, points on the axis and products that wrap.
  std::mt19937_64 rng(8);
  int bisected = 0;
  for (int trial = 0; trial < 3000; trial++) {
    const int n = 1 + int(rng() % 130);
    std::vector<int> theta(static_cast<size_t>(n)), z(static_cast<size_t>(n));
    const int spread = trial % 3 == 0 ? 50 : 3000000;
    for (int i = 0; i < n; i++) {
      theta[size_t(i)] = int(int64_t(rng() % (2 * uint64_t(spread) + 1)) - spread);
      z[size_t(i)] = trial % 5 == 0 ? 0 : int(int64_t(rng() % 4001) - 2000);
    }
    if (trial % 4 != 3)
      std::sort(theta.begin(), theta.end());
    if (trial % 7 == 0 && n > 2)
      theta[1] = theta[0];
    const LaserElevations lasers(theta.data(), z.data(), n);
    bisected += lasers.sorted;
    for (int i = 0; i < 10; i++) {
      Vec3<int64_t> pt;
      const int64_t range = i == 9 ? (int64_t(1) << 40) : i == 8 ? 0 : 20000;
      for (int k = 0; k < 3; k++)
        pt[k] = range ? int64_t(rng() % uint64_t(2 * range + 1)) - range : 0;
      if (i == 7)
        pt[0] = pt[1] = 0;
      if (i == 6)  // near the axis and far up: the products wrap
        pt = Vec3<int64_t>(1, 0, int64_t(rng() % (uint64_t(1) << 41)) - (int64_t(1) << 40));
      if (i == 5)  // the products wrap between the lasers' offsets
        pt = Vec3<int64_t>(1, 0, (int64_t(1) << 28) + int64_t(rng() % 501) - 250);
      // The answer must not depend on where the search starts: none, any
      // laser, or a value outside the table.
      const int expect = plainNearestByElevation(pt, theta, z);
      ASSERT_EQ(nearestLaserByElevation(pt, lasers), expect) << "trial " << trial << " point " << i;
      for (int start : {0, n - 1, int(rng() % uint64_t(n)), expect, n, -7})
        ASSERT_EQ(nearestLaserByElevation(pt, lasers, start), expect)
          << "trial " << trial << " point " << i << " start " << start;
    }
  }
  EXPECT_GT(bisected, 1500);
}

TEST(OctreeAngular, PlanarContexts)
{
  GeometryParameterSet gps;
  gps.lasersTheta = {-20000, 0, 20000};
  gps.lasersZ = {0, 0, 0};
  AzimuthalPhiZi phi(3, {1000, 1000, 1000});
  std::vector<int> phiBuffer(3, INT32_MIN);
  const int gap = minLaserThetaGap(gps.lasersTheta);
  EXPECT_EQ(gap, 20000);
  EXPECT_EQ(minLaserThetaGap({7}), 1 << 25);

  // A small node far from the head along x: an azimuthal context for y.
  ZELOctree3Node node;
  node.pos = {100, 3, 5};
  int ax, ay;
  int z = determineContextAngleForPlanar(
    node, {2, 2, 2}, {0, 0, 20}, gps.lasersZ.data(), gps.lasersTheta.data(), 3, true, gap,
    phi, phiBuffer.data(), &ax, &ay, {~0u, ~0u, ~0u});
  // Node origin (400, 12, 20), half size 2, head (0, 0, 20): A = |256 *
  // 402 - 128| = 102784, B = |256 * 14 - 128| = 3456, inv = irsqrt(A^2 +
  // B^2) = 10691261, theta = (3 * inv) >> 15 = 978, w = (4 * inv) >> 20 =
  // 40.  The nearest laser is 1 (elevation 0): d = -978 < -w, context 3.
  EXPECT_EQ(z, 3);
  EXPECT_EQ(node.laserIndex, 1);
  // Azimuth: no earlier sample, so p is the centre's angle c = 36502; the
  // corner's k = 31447 lies below it.  u1 = k - p < 0 and u2 = 0 differ in
  // sign (base 0), |u2| < |u1| (+1) and 4 * 0 < |u1| (+4): context 5, for
  // y since |y| < |x|.
  EXPECT_EQ(ax, -1);
  EXPECT_EQ(ay, 5);

  // One laser at elevations around the node's 978: d = elevation - 978
  // against w = 40 gives the four z contexts.
  struct Case { int theta, context; };
  const Case zCases[] = {
    {1000, 0}, {978, 0}, {960, 1}, {938, 1}, {1018, 2}, {1100, 2}, {937, 3}, {900, 3}};
  for (const auto& c : zCases) {
    const int one[] = {c.theta}, zero[] = {0};
    ZELOctree3Node n1;
    n1.pos = {100, 3, 5};
    EXPECT_EQ(
      determineContextAngleForPlanar(
        n1, {2, 2, 2}, {0, 0, 20}, zero, one, 1, true, 1 << 25, phi, phiBuffer.data(), &ax, &ay,
        {~0u, ~0u, ~0u}),
      c.context)
      << c.theta;
    EXPECT_EQ(ay, 5);
  }

  // Far along y: the context goes to x.
  node = ZELOctree3Node();
  node.pos = {3, 100, 5};
  determineContextAngleForPlanar(
    node, {2, 2, 2}, {0, 0, 20}, gps.lasersZ.data(), gps.lasersTheta.data(), 3, true, gap,
    phi, phiBuffer.data(), &ax, &ay, {~0u, ~0u, ~0u});
  // The mirror image: the corner's angle now lies above the centre's, so
  // u1 > 0 and u2 = 0 share a sign: 2 + 1 + 4.
  EXPECT_EQ(ax, 7);
  EXPECT_EQ(ay, -1);

  // A node near the head gets no angular context.
  node = ZELOctree3Node();
  node.pos = {0, 0, 0};
  EXPECT_EQ(
    determineContextAngleForPlanar(
      node, {4, 4, 4}, {3, 3, 3}, gps.lasersZ.data(), gps.lasersTheta.data(), 3, true, gap,
      phi, phiBuffer.data(), &ax, &ay, {~0u, ~0u, ~0u}),
    -1);
  EXPECT_EQ(ax, -1);
  EXPECT_EQ(ay, -1);

  // With one laser the node keeps its laser index.
  node = ZELOctree3Node();
  node.pos = {0, 0, 0};
  node.laserIndex = 77;
  determineContextAngleForPlanar(
    node, {4, 4, 4}, {3, 3, 3}, gps.lasersZ.data(), gps.lasersTheta.data(), 1,
    true, 1 << 25, phi, phiBuffer.data(), &ax, &ay, {~0u, ~0u, ~0u});
  EXPECT_EQ(node.laserIndex, 77);
}

TEST(ZCompensation, FractionReduction)
{
  struct Case { int a, b, ra, rb; };
  const Case cases[] = {{6, 4, 3, 2}, {2000, 4, 500, 1}, {7, 3, 7, 3}, {5, 5, 1, 1}, {1000, 1, 1000, 1}};
  for (const auto& c : cases) {
    Rational r(c.a, c.b);
    fracReduction(r);
    EXPECT_EQ(r.numerator, c.ra);
    EXPECT_EQ(r.denominator, c.rb);
  }
  Rational zero(0, 1);
  EXPECT_THROW(fracReduction(zero), std::runtime_error);
  Rational negative(3, -2);
  EXPECT_THROW(fracReduction(negative), std::runtime_error);
}

TEST(ZCompensation, ScalesAndSnaps)
{
  GeometryParameterSet gps;
  gps.lasersTheta = {0};  // one horizontal laser through the head
  gps.lasersZ = {0};
  const Vec3<int> head(0, 0, 0);

  // Scale one: positions near the cone snap onto it, the rest stay.
  ZELPointSet3 pc;
  pc.positions = {{1000, 0, 0}, {1000, 0, 3}, {0, 0, 0}};
  double unit = 2.5;
  Vec3<int> outOrigin(10, 20, 30);
  compensateZCoordinate(pc, &gps, Rational(1, 1), head, unit, outOrigin);
  EXPECT_EQ(pc[0], Vec3<int>(1000, 0, 0));
  EXPECT_EQ(pc[1], Vec3<int>(1000, 0, 3));
  EXPECT_EQ(unit, 2.5);
  EXPECT_EQ(outOrigin, Vec3<int>(10, 20, 30));

  // A scale of 1000: a point on a laser's cone (within rounding) is moved
  // onto the cone at the finer scale, a point far from every cone only
  // scales; the frame's unit and origin follow.
  gps.lasersTheta = {-26214, 26214};  // tangents of about -0.1 and 0.1
  gps.lasersZ = {0, 0};
  pc.positions = {{1000, 0, 100}, {1000, 0, 50}, {2000, 0, 0}};
  unit = 1.0;
  outOrigin = Vec3<int>(1, 2, -3);
  compensateZCoordinate(pc, &gps, Rational(1000, 1), head, unit, outOrigin);
  EXPECT_EQ(pc[0][0], 1000000);
  EXPECT_NE(pc[0][2], 100000);
  EXPECT_NEAR(pc[0][2], 1000000 * 26214.0 / 262144, 3);
  EXPECT_EQ(pc[1], Vec3<int>(1000000, 0, 50000));
  EXPECT_EQ(pc[2], Vec3<int>(2000000, 0, 0));
  EXPECT_DOUBLE_EQ(unit, 0.001);
  EXPECT_EQ(outOrigin, Vec3<int>(1000, 2000, -3000));

  // An empty cloud still moves the unit and origin.
  ZELPointSet3 empty;
  unit = 3.0;
  outOrigin = Vec3<int>(3, 3, 3);
  compensateZCoordinate(empty, &gps, Rational(3, 1), head, unit, outOrigin);
  EXPECT_DOUBLE_EQ(unit, 1.0);
  EXPECT_EQ(outOrigin, Vec3<int>(9, 9, 9));

  // Division by 3 through the reciprocal 21845 / 2^16.
  pc.positions = {{3000, 0, 0}};
  compensateZCoordinate(pc, &gps, Rational(1, 3), head, unit, outOrigin);
  EXPECT_EQ(pc[0][0], (3000 * 21845) >> 16);

  // Division by 300 through the reciprocal of 150 with one more shift.
  gps.lasersTheta = {0};
  gps.lasersZ = {0};
  pc.positions = {{30000, 0, 9000}};
  compensateZCoordinate(pc, &gps, Rational(1, 300), head, unit, outOrigin);
  EXPECT_EQ(pc[0][0], (30000 * (kDivApproxDivisor[149] + 1)) >> 17);
  EXPECT_EQ(pc[0][0], 100);

  EXPECT_THROW(
    compensateZCoordinate(pc, &gps, Rational(0, 1), head, unit, outOrigin),
    std::runtime_error);
}

TEST(ZCompensation, OnlyPointsNearerThanOneUnitMove)
{
  GeometryParameterSet gps;
  gps.lasersZ = {0};
  double unit = 1;
  Vec3<int> origin;

  // Exactly one unscaled unit from a horizontal cone: not moved.
  gps.lasersTheta = {0};
  ZELPointSet3 pc;
  pc.positions = {{1000, 0, 1}};
  compensateZCoordinate(pc, &gps, Rational(2, 1), {0, 0, 0}, unit, origin);
  EXPECT_EQ(pc[0], Vec3<int>(2000, 0, 2));

  // A cone passing half a unit above: the point moves onto it.
  gps.lasersTheta = {131};  // z = r / 2000
  pc.positions = {{1000, 0, 1}, {1000, 0, 0}, {1000, 0, 3}};
  compensateZCoordinate(pc, &gps, Rational(2, 1), {0, 0, 0}, unit, origin);
  EXPECT_EQ(pc[0], Vec3<int>(2000, 0, 1));
  EXPECT_EQ(pc[1], Vec3<int>(2000, 0, 1));
  EXPECT_EQ(pc[2], Vec3<int>(2000, 0, 6));
}

TEST(ZCompensation, WorkedSnapsAtScaleTwo)
{
  // Scale 2/1 with the head at the origin: d = 2 P, so the coordinates of
  // the rescaled point are even and the cone's z at distance R is
  // zc = (theta R + 2^17) >> 18.  A point moves onto the cone when
  // |d.z - zc| < 2 and (R3 halfGap + 2^17) >> 18 > 2.
  GeometryParameterSet gps;
  Vec3<int> origin;
  double unit = 1;
  auto snap = [&](Vec3<int> p) {
    ZELPointSet3 pc;
    pc.positions = {p};
    compensateZCoordinate(pc, &gps, Rational(2, 1), {0, 0, 0}, unit, origin);
    return pc[0];
  };

  // Two lasers 2^18 apart: halfGap is half of that, 131072.
  gps.lasersTheta = {65536, 327680};
  gps.lasersZ = {0, 0};
  // (2, 0, 0): d = (4, 0, 0), laser 0, zc = (65536 * 4 + 2^17) >> 18 = 1,
  // one unit from d.z; but (4 * 131072 + 2^17) >> 18 = 2 is not above 2.
  EXPECT_EQ(snap({2, 0, 0}), Vec3<int>(4, 0, 0));
  // (2, 0, 2): d = (4, 0, 4), elevation 1.0 picks laser 1 (1.25);
  // zc = (327680 * 4 + 2^17) >> 18 = 5; R3 = isqrt(32) = 6 (rounded up)
  // and (6 * 131072 + 2^17) >> 18 = 3 > 2: the point moves.
  EXPECT_EQ(snap({2, 0, 2}), Vec3<int>(4, 0, 5));
  // (2, 0, 1): d = (4, 0, 2), elevation 0.5 picks laser 0; zc = 1;
  // R3 = isqrt(20) = 5 and (5 * 131072 + 2^17) >> 18 = 3 > 2 only with
  // the rounding term (655360 is 2.5 x 2^18): the point moves.
  EXPECT_EQ(snap({2, 0, 1}), Vec3<int>(4, 0, 1));

  // One laser: halfGap 2^30 - 1, the distance condition always holds.
  // (1, 0, 1): d = (2, 0, 2), zc = (327680 * 2 + 2^17) >> 18 = 3.
  gps.lasersTheta = {327680};
  gps.lasersZ = {0};
  EXPECT_EQ(snap({1, 0, 1}), Vec3<int>(2, 0, 3));
}

TEST(OctreePlanar, SingleChildIsOneMultiplePlanarFlagAndThreePositions)
{
  // A node with a single occupied child is planar along every axis: with
  // all three axes eligible the multiple-planar flag of the combination
  // x, y, z is 1 and no planar flag follows; each plane position is then
  // coded with the plain context kAdjPlaneCtx[2b + a] (no reference, no
  // buffer, no angular context).  The node lies in the upper half of its
  // parent on every axis, so b is the face neighbour above (pattern bits
  // 0, 3, 5) and a the one below (bits 1, 2, 4).
  BinCheck c;
  c.a.planar.multiplePlanarEnabled = true;
  const bool eligible[3] = {true, true, true};
  auto code = [&](int occupancy, int pattern) {
    ZELOctree3Node node;
    GeometryNeighPattern gnp;
    gnp.neighbourPattern = pattern;
    OctreeNodePlanar planar, reference;
    std::copy_n(eligible, 3, planar.axisEligible);
    planar.lastEligibleAxis = 2;
    planar.planarCopyAllowed = false;  // an intra node
    determinePlanarMode(
      c.io, c.a, false, false, occupancy, eligible, 7, gnp, node, planar, -1, -1, -1,
      reference);
    return planar;
  };

  // Child 5 (x 1, y 0, z 1); below y and above z occupied (bits 2 and 5):
  // adjacencies x 0, y 1, z 2, contexts 0, 1, 2.
  auto p = code(1 << 5, (1 << 2) | (1 << 5));
  EXPECT_EQ(p.planarMode, 7);
  EXPECT_EQ(p.planePosBits, 5);
  c.bit(1, c.b.ctxPlanarMulti);
  c.bit(1, c.b.ctxPlanePosPlain[0]);
  c.bit(0, c.b.ctxPlanePosPlain[1]);
  c.bit(1, c.b.ctxPlanePosPlain[2]);
  // Child 2 (y 1); both x faces occupied (bits 0 and 1): adjacency 3 for x,
  // which shares context 0; y and z have none.
  p = code(1 << 2, 3);
  EXPECT_EQ(p.planePosBits, 2);
  c.bit(1, c.b.ctxPlanarMulti);
  c.bit(0, c.b.ctxPlanePosPlain[0]);
  c.bit(1, c.b.ctxPlanePosPlain[0]);
  c.bit(0, c.b.ctxPlanePosPlain[0]);
  c.expectSame("single-child planes");
}

TEST(OctreeAngular, DirectAzimuthContexts)
{
  // One point at offset (0, 1, 0) of a node of sizes 4 x 2 x 1 at (400, 6,
  // 0), the head at the origin, one laser.  |x| > |y|: x is the direct
  // axis (two bypass bits), y the azimuth axis with one bit; z has none.
  // The laser residual is 0.  The y bit compares B = iatan2(7, 400) =
  // 18348 (the upper half) and A = phi0 = iatan2(6, 400) = 15726 with the
  // predicted azimuth p: context 2 when B - p and A - p share a sign, +1
  // when |B - p| < |A - p|, +4 when 2 min < max.  With few samples per
  // turn the laser's last azimuth is not moved by the rebase.
  const int theta[] = {0}, z[] = {0};
  DirectCodingParams p;
  p.uniquePoints = true;
  p.angular = true;
  p.nodeSizeLog2 = {2, 1, 0};
  p.lasersZ = z;
  p.lasersTheta = theta;
  p.numLasers = 1;
  ZELOctree3Node node;
  node.pos = {100, 3, 0};
  DirectPoints known;
  known.count = 1;
  known.coded = 1;
  known.offset[0] = {0, 1, 0};

  struct Case { int64_t last; int context; };
  const Case cases[] = {
    {INT32_MIN, 6},       // no last azimuth: p = A, so A - p = 0
    {15726 + 1311, 0},    // p halfway: opposite signs, equal distances
    {15726 + 1748, 1},    // two thirds: B nearer, 2 x 874 = 1748 not below
    {15726 - 1000, 6},    // below both, A nearer, 2000 < 3622
    {15726 - 3000, 2},    // below both, 6000 > 5622
    {18348 + 100, 7},     // above both, B nearer
  };
  for (const auto& k : cases) {
    BinCheck c;
    for (auto* st : {&c.a, &c.b}) {
      st->phiZi = AzimuthalPhiZi(1, {8});
      st->phiBuffer = {int32_t(k.last)};
      st->lastThetaRes = {0};
    }
    const auto out = codeDirectPosition(c.io, c.a, p, node, OctreeNodePlanar(), known);
    EXPECT_EQ(out.offset[0], Vec3<int>(0, 1, 0));
    EXPECT_EQ(c.a.phiBuffer[0], 18348);  // the upper half's start
    c.bit(0, c.b.ctxDirectTwoPoints);
    c.bypass({0, 0});
    c.bit(0, c.b.ctxAngleResidual[0][0]);
    c.bit(1, c.b.ctxDirectAngular[k.context][0]);
    c.expectSame(("azimuth context " + std::to_string(k.context)).c_str());
  }
}

TEST(OctreeAngular, DirectNodeWithTheExtensionAndAQp)
{
  // QP 8 doubles every quantised coordinate (step 2^1 x 8/8).  A node of
  // quantised sizes 4 x 2 x 2 at (200, 6, 0) has its corner at (400, 12,
  // 0) from the head at the origin; its point is at offset (0, 1, 1).
  //  - x is the direct axis: two bypass zeros.
  //  - One laser: residual 0 against a previous residual of 0.
  //  - Azimuth over y, size 2 unmapped: phi0 = iatan2(12, 400) = 31447,
  //    phi1 = iatan2(14, 400) = 36684, mid = 34065, which is also the
  //    prediction (no earlier azimuth).  The one bit (n = 1, c = 2, m' =
  //    S(1) = 2, span 2618): B = (3 * 2618 >> 1) + 34065 = 37992 and A =
  //    (-2618 >> 1) + 31447 = 30138, 3927 above and below the prediction:
  //    opposite signs, equal distances, context 0.  |A - B| = 7854 against
  //    the laser's azimuth step d: ctx2 = (d < 15708) + (3 d < 31416).
  //  - The bit is 1: phi0 becomes mid, kept as the laser's last azimuth.
  //  - z: R = isqrt((256 * 400)^2 + (256 * 14)^2) = 102463 with the corner
  //    moved to y 14; elevation 655 gives q = 655 R, zp = (q + 2^25) >> 26
  //    = 1 inside [0, 1]; the residual is 1 - 1 = 0.
  const int theta[] = {655}, z[] = {0};
  DirectCodingParams p;
  p.uniquePoints = true;
  p.angular = true;
  p.nodeSizeLog2 = {2, 1, 1};
  p.scaler = OctreeAngPosScaler(8, {~0u, ~0u, ~0u});
  p.lasersZ = z;
  p.lasersTheta = theta;
  p.numLasers = 1;
  ZELOctree3Node node;
  node.pos = {50, 3, 0};
  DirectPoints known;
  known.count = 1;
  known.coded = 1;
  known.offset[0] = {0, 1, 1};

  struct Case { int samplesPerTurn, ctx2; };  // steps 65883, 13176, 6588
  for (const auto& k : {Case{100, 0}, Case{500, 1}, Case{1000, 2}}) {
    BinCheck c;
    for (auto* st : {&c.a, &c.b}) {
      st->octreeAngularExtension = true;
      st->phiZi = AzimuthalPhiZi(1, {k.samplesPerTurn});
      st->phiBuffer = {INT32_MIN};
      st->lastThetaRes = {0};
    }
    const auto out = codeDirectPosition(c.io, c.a, p, node, OctreeNodePlanar(), known);
    EXPECT_EQ(out.offset[0], Vec3<int>(0, 1, 1));
    EXPECT_EQ(c.a.phiBuffer[0], 34065);
    EXPECT_EQ(c.a.lastThetaRes[0], 0);
    c.bit(0, c.b.ctxDirectTwoPoints);
    c.bypass({0, 0});
    c.bit(0, c.b.ctxAngleResidual[0][0]);
    c.bit(1, c.b.ctxDirectAngular[0][k.ctx2]);
    c.bit(0, c.b.ctxHeightResidual[0]);
    c.expectSame(("extension, ctx2 " + std::to_string(k.ctx2)).c_str());
  }
}
