// The tree builders: the nearest-neighbour forest against an exhaustive
// search, and the per-laser chains with their coded coordinates.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "geometry/predictive/geometry_predictive_reconstruction.h"
#include "geometry/predictive/geometry_predictive_trees.h"

namespace zel {
namespace {

using Points = std::vector<Vec3<int32_t>>;

std::vector<GNode>
nearestTree(const Points& pts)
{
  return generateGeomPredictionTree(GeometryParameterSet(), pts.data(), pts.data() + pts.size());
}

std::vector<int32_t>
childrenOf(const GNode& n)
{
  return std::vector<int32_t>(n.children, n.children + n.childrenCount);
}

// Replays a forest against an exhaustive search over the predicted
// positions its earlier points left: each point's parent must be the
// first producer with room among some three nearest predictions (equal
// distances may come in any order), or none when some three nearest all
// belong to full nodes.  The children must be the points attached, in
// order, and copies carried by the duplicate counts.
void
expectValidForest(const Points& pts, const std::vector<GNode>& t)
{
  const size_t n = pts.size();
  ASSERT_EQ(t.size(), n);
  std::vector<Vec3<int32_t>> store;
  std::vector<int32_t> producer;
  std::vector<std::vector<int32_t>> children(n);
  auto wrap = [](const Vec3<int32_t>& a, const Vec3<int32_t>& b, const Vec3<int32_t>& c) {
    Vec3<int32_t> r;
    for (int k = 0; k < 3; k++)
      r[k] = int32_t(uint32_t(a[k]) + uint32_t(b[k]) - uint32_t(c[k]));
    return r;
  };
  for (size_t i = 0; i < n;) {
    SCOPED_TRACE(i);
    size_t j = i + 1;
    while (j < n && pts[j] == pts[i])
      j++;
    ASSERT_EQ(t[i].numDups, int32_t(j - i - 1));

    std::vector<std::pair<__int128, int32_t>> d;
    for (size_t e = 0; e < store.size(); e++) {
      __int128 sum = 0;
      for (int k = 0; k < 3; k++) {
        const __int128 v = __int128(pts[i][k]) - store[e][k];
        sum += v * v;
      }
      d.emplace_back(sum, producer[e]);
    }
    std::sort(d.begin(), d.end());
    auto full = [&](int32_t p) { return children[size_t(p)].size() >= 3; };
    const int32_t p = t[i].parent;
    if (p >= 0) {
      ASSERT_LT(size_t(p), i);
      ASSERT_FALSE(full(p));
      // p's nearest entry, and only full producers strictly nearer, fewer
      // than three of them.
      size_t k = 0;
      while (d[k].second != p)
        k++;
      size_t nearer = 0;
      for (size_t e = 0; e < d.size() && d[e].first < d[k].first; e++) {
        EXPECT_TRUE(full(d[e].second));
        nearer++;
      }
      EXPECT_LT(nearer, 3u);
      children[size_t(p)].push_back(int32_t(i));
    } else if (d.size() >= 1) {
      // Three nearest, all of full producers.
      const __int128 third = d[std::min<size_t>(2, d.size() - 1)].first;
      size_t fullAtThird = 0, nearer = 0;
      for (const auto& [dist, q] : d) {
        if (dist < third) {
          EXPECT_TRUE(full(q));
          nearer++;
        } else if (dist == third) {
          fullAtThird += full(q);
        }
      }
      EXPECT_GE(nearer + fullAtThird, std::min<size_t>(3, d.size()));
    }

    store.push_back(pts[i]);
    producer.push_back(int32_t(i));
    if (p >= 0) {
      store.push_back(wrap(pts[i], pts[i], pts[size_t(p)]));
      producer.push_back(int32_t(i));
      const int32_t g = t[size_t(p)].parent;
      if (g >= 0) {
        store.push_back(wrap(pts[i], pts[size_t(p)], pts[size_t(g)]));
        producer.push_back(int32_t(i));
      }
    }
    for (size_t c = i + 1; c < j; c++) {
      EXPECT_EQ(t[c].parent, 0);
      EXPECT_EQ(t[c].childrenCount, 0);
    }
    i = j;
  }
  for (size_t i = 0; i < n; i += size_t(t[i].numDups) + 1)
    EXPECT_EQ(childrenOf(t[i]), children[i]) << i;
}

TEST(PredGeomNearestTree, SmallForests)
{
  EXPECT_TRUE(nearestTree({}).empty());

  auto t = nearestTree({{5, 6, 7}});
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].parent, -1);
  EXPECT_EQ(t[0].childrenCount, 0);

  // Identical points: one root standing for all of them.
  t = nearestTree(Points(4, Vec3<int32_t>{1, 2, 3}));
  EXPECT_EQ(t[0].numDups, 3);
  EXPECT_EQ(t[0].parent, -1);
  for (size_t i = 1; i < 4; i++) {
    EXPECT_EQ(t[i].parent, 0);
    EXPECT_EQ(t[i].childrenCount, 0);
    EXPECT_EQ(t[i].numDups, 0);
  }

  // A line: each point lies on a prediction of the one before (the fourth
  // on two of the third's, modes 2 and 3, both (3, 0, 0)).
  t = nearestTree({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {3, 0, 0}});
  EXPECT_EQ(t[0].parent, -1);
  EXPECT_EQ(t[1].parent, 0);
  EXPECT_EQ(t[2].parent, 1);
  EXPECT_EQ(t[3].parent, 2);
  EXPECT_EQ(t[3].numDups, 1);
  EXPECT_EQ(childrenOf(t[0]), std::vector<int32_t>{1});

  // The root stores only its position, its child (10, 0, 0) also the
  // mode-2 prediction (20, 0, 0), which the fourth point lies next to.
  t = nearestTree({{0, 0, 0}, {10, 0, 0}, {0, 9, 0}, {19, 0, 0}});
  EXPECT_EQ(t[1].parent, 0);
  EXPECT_EQ(t[2].parent, 0);
  EXPECT_EQ(t[3].parent, 1);
  EXPECT_EQ(childrenOf(t[0]), (std::vector<int32_t>{1, 2}));
}

TEST(PredGeomNearestTree, MatchesExhaustiveSearch)
{
  std::mt19937 rng(11);
  struct Case {
    int n;
    int32_t lo, hi;
  } cases[] = {
    // Dense: nodes fill up and new roots start.
    {700, 0, 24},
    {700, 0, 1 << 20},
    // Near the ends of the range predictions wrap.
    {300, std::numeric_limits<int32_t>::max() - 1000, std::numeric_limits<int32_t>::max()},
    {300, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hi);
    std::uniform_int_distribution<int32_t> coord(c.lo, c.hi);
    Points pts;
    for (int i = 0; i < c.n; i++) {
      pts.push_back({coord(rng), coord(rng), coord(rng)});
      // Runs of copies.
      if (i % 97 == 0)
        pts.push_back(pts.back());
    }
    const auto t = nearestTree(pts);
    expectValidForest(pts, t);
    int roots = 0;
    for (size_t i = 0; i < t.size(); i++)
      roots += t[i].parent == -1;
    if (c.hi == 24) {
      EXPECT_GT(roots, 1);
    }
  }
}

//============================================================================

GeometryParameterSet
laserGps(int lasers, int azimuthBits = 5, int radiusShift = 0)
{
  GeometryParameterSet gps;
  gps.angularEnabled = true;
  gps.positionAzimuthScaleLog2 = azimuthBits;
  gps.positionRadiusInvScaleLog2 = radiusShift;
  for (int l = 0; l < lasers; l++) {
    // Tangents -0.2 .. 0.2, offsets as a head 20 units tall.
    const double t = lasers == 1 ? 0 : -0.2 + 0.4 * l / (lasers - 1);
    gps.lasersTheta.push_back(int32_t(std::lround(t * 262144)));
    gps.lasersZ.push_back(int32_t(std::lround(20 * t * 8)));
  }
  return gps;
}

struct Angular {
  std::vector<GNode> nodes;
  Points spherical;
};

Angular
angularTree(const GeometryParameterSet& gps, const Points& pts, int perChain, Vec3<int32_t> origin = {0, 0, 0})
{
  Angular a;
  a.spherical.assign(pts.size(), Vec3<int32_t>{-7, -7, -7});
  a.nodes = generateGeomPredictionTreeAngular(
    gps, origin, pts.data(), pts.data() + pts.size(), a.spherical.data(), perChain);
  return a;
}

// A point at horizontal distance rho, azimuth angle a (radians), on the
// height of laser l of laserGps.
Vec3<int32_t>
onLaser(const GeometryParameterSet& gps, int l, double rho, double a)
{
  const double t = gps.lasersTheta[size_t(l)] / 262144.0;
  const double z = t * rho - gps.lasersZ[size_t(l)] / 8.0;
  return {
    int32_t(std::lround(rho * std::cos(a))), int32_t(std::lround(rho * std::sin(a))),
    int32_t(std::lround(z))};
}

TEST(PredGeomAngularTree, Chains)
{
  // One laser: a single chain in input order.
  auto gps = laserGps(1);
  Points pts;
  for (int i = 0; i < 6; i++)
    pts.push_back(onLaser(gps, 0, 1000 + 50 * i, 0.3 * i));
  auto a = angularTree(gps, pts, 1);
  EXPECT_EQ(a.nodes[0].parent, -1);
  for (size_t i = 1; i < pts.size(); i++) {
    EXPECT_EQ(a.nodes[i].parent, int32_t(i - 1));
    EXPECT_EQ(childrenOf(a.nodes[i - 1]), std::vector<int32_t>{int32_t(i)});
  }

  // Two lasers alternating: the head of chain 1 is the second child of
  // the head of chain 0 (its first is the next point of its own chain).
  gps = laserGps(2);
  pts.clear();
  for (int i = 0; i < 6; i++)
    pts.push_back(onLaser(gps, i % 2, 3000, 0.1 * i));
  a = angularTree(gps, pts, 1);
  for (size_t i = 0; i < pts.size(); i++)
    EXPECT_EQ(a.spherical[i][2], int(i % 2)) << i;
  EXPECT_EQ(a.nodes[0].parent, -1);
  EXPECT_EQ(childrenOf(a.nodes[0]), (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(a.nodes[1].parent, 0);
  EXPECT_EQ(childrenOf(a.nodes[1]), std::vector<int32_t>{3});
  EXPECT_EQ(a.nodes[4].parent, 2);

  // More lasers per chain than lasers: one chain.
  a = angularTree(gps, pts, 5);
  for (size_t i = 1; i < pts.size(); i++)
    EXPECT_EQ(a.nodes[i].parent, int32_t(i - 1));
  // Counts below 1 count as 1.
  EXPECT_EQ(angularTree(gps, pts, 0).nodes[1].parent, 0);
  EXPECT_EQ(angularTree(gps, pts, -3).nodes[2].parent, 0);

  // An empty chain is skipped: chain 2's head links to chain 0's.
  gps = laserGps(3);
  pts = {onLaser(gps, 2, 4000, 0), onLaser(gps, 0, 4000, 0.5), onLaser(gps, 2, 4000, 1)};
  a = angularTree(gps, pts, 1);
  EXPECT_EQ(a.spherical[0][2], 2);
  EXPECT_EQ(a.spherical[1][2], 0);
  EXPECT_EQ(a.nodes[1].parent, -1);
  EXPECT_EQ(childrenOf(a.nodes[1]), std::vector<int32_t>{0});
  EXPECT_EQ(a.nodes[0].parent, 1);
  EXPECT_EQ(childrenOf(a.nodes[0]), std::vector<int32_t>{2});

  // Copies share their node, and every copy gets the coordinates.
  pts = {onLaser(gps, 1, 900, 2), onLaser(gps, 1, 900, 2), onLaser(gps, 1, 900, 2),
         onLaser(gps, 1, 950, 2)};
  a = angularTree(gps, pts, 1);
  EXPECT_EQ(a.nodes[0].numDups, 2);
  EXPECT_EQ(a.nodes[3].parent, 0);
  EXPECT_EQ(a.nodes[1].parent, 0);
  EXPECT_EQ(a.nodes[1].childrenCount, 0);
  EXPECT_EQ(a.spherical[1], a.spherical[0]);
  EXPECT_EQ(a.spherical[2], a.spherical[0]);
}

TEST(PredGeomAngularTree, CodedCoordinates)
{
  // A quarter of an eighth of a turn: 45 degrees is 2^17 / 8 units at
  // A = 5; radius 1000 reconstructs (707, 707) and no step moves it.
  auto gps = laserGps(1);
  auto a = angularTree(gps, {{1000 + 707, 2000 + 707, 50}}, 1, {1000, 2000, 50});
  EXPECT_EQ(a.spherical[0], Vec3<int32_t>(1000, 16384, 0));

  // A point straight ahead reconstructs exactly and is kept.
  a = angularTree(gps, {{250, 0, 0}}, 1);
  EXPECT_EQ(a.spherical[0], Vec3<int32_t>(250, 0, 0));

  // On the axis: radius 0, never below.
  a = angularTree(gps, {{0, 0, 3}, {1, 0, -4}}, 1);
  EXPECT_EQ(a.spherical[0][0], 0);
  EXPECT_GE(a.spherical[1][0], 0);

  // Over many points: the first best of the 5 x 5 window around the
  // rounded values, the laser of the nearest height.
  std::mt19937 rng(5);
  for (int R : {0, 2}) {
    gps = laserGps(16, 3, R);
    const PredGeomAngular lasers = predGeomAngular(gps);
    std::uniform_real_distribution<double> rho(10, 80000), angle(-M_PI, M_PI);
    std::uniform_int_distribution<int> laser(0, 15), noise(-3, 3);
    Points pts;
    for (int i = 0; i < 400; i++) {
      auto p = onLaser(gps, laser(rng), rho(rng), angle(rng));
      p[0] += noise(rng);
      p[2] += noise(rng);
      pts.push_back(p);
    }
    const Vec3<int32_t> origin{0, 0, 0};
    a = angularTree(gps, pts, 1, origin);
    for (size_t i = 0; i < pts.size(); i++) {
      SCOPED_TRACE(i);
      const double dx = pts[i][0], dy = pts[i][1], dz = pts[i][2];
      const int64_t rho0 = std::llround(std::hypot(dx, dy));
      int l = 0;
      for (int k = 1; k < 16; k++)
        if (std::abs(lasers.laserHeight(k, rho0) - dz) < std::abs(lasers.laserHeight(l, rho0) - dz))
          l = k;
      const int64_t q = R ? (rho0 + (1 << (R - 1))) >> R : rho0;
      const int64_t phi = std::llround(std::atan2(dy, dx) / (2 * M_PI) * (1 << 15));
      auto error = [&](int64_t qq, int64_t pp) {
        const auto xyz = lasers.toCartesian({int32_t(qq), int32_t(pp), l});
        return std::abs(xyz[0] - pts[i][0]) + std::abs(xyz[1] - pts[i][1])
          + std::abs(xyz[2] - pts[i][2]);
      };
      int64_t best = error(q, phi), bq = q, bp = phi;
      for (int dp = -2; dp <= 2; dp++)
        for (int dq = -2; dq <= 2; dq++)
          if (error(q + dq, phi + dp) < best) {
            best = error(q + dq, phi + dp);
            bq = q + dq;
            bp = phi + dp;
          }
      EXPECT_EQ(a.spherical[i], Vec3<int32_t>(int32_t(bq), int32_t(bp), l));
    }
  }
}

TEST(PredGeomAngularTree, LaserSearchMatchesTheLinearRule)
{
  // The first laser of least height error, by trying every one; the
  // search must agree on sorted tables (walked, with repeated tangents and
  // ties), unsorted ones, offsets of either sign and spread, radius 0 and
  // radii whose products leave 2^61 (tried in full).
  std::mt19937_64 rng(13);
  int walked = 0;
  for (int trial = 0; trial < 2000; trial++) {
    PredGeomAngular lasers;
    lasers.numLasers = 1 + int(rng() % 130);
    const int spread = trial % 3 == 0 ? 40 : 400000;
    for (int l = 0; l < lasers.numLasers; l++) {
      lasers.theta.push_back(int32_t(int64_t(rng() % (2 * uint64_t(spread) + 1)) - spread));
      const int64_t zs = trial % 4 == 0 ? 0 : trial % 4 == 1 ? 50 : 200000;
      lasers.zOffset.push_back(int32_t(int64_t(rng() % (2 * uint64_t(zs) + 1)) - zs));
    }
    if (trial % 5 != 4)
      std::sort(lasers.theta.begin(), lasers.theta.end());
    if (trial % 6 == 0 && lasers.numLasers > 3)
      lasers.theta[2] = lasers.theta[1];
    if (trial == 7)  // the widest tangents: the products reach 2^61 early
      lasers.theta = std::vector<int32_t>(size_t(lasers.numLasers), std::numeric_limits<int32_t>::max());
    const LaserHeightSearch search(lasers);
    walked += search.ascending;
    for (int i = 0; i < 12; i++) {
      int64_t rho = int64_t(rng() % 200000);
      if (i == 0)
        rho = 0;
      if (i == 1)
        rho = int64_t(rng() % (uint64_t(1) << 34));
      if (i == 2)
        rho = (int64_t(1) << 61) / (4 * int64_t(std::numeric_limits<int32_t>::max())) + int64_t(rng() % 5) - 2;
      int64_t dz = int64_t(rng() % 400001) - 200000;
      if (i == 3)  // at a laser's height: exact hits and their ties
        dz = lasers.laserHeight(int(rng() % uint64_t(lasers.numLasers)), rho);
      if (i == 4)
        dz = int64_t(rng() % (uint64_t(1) << 40)) - (int64_t(1) << 39);
      int want = 0;
      for (int l = 1; l < lasers.numLasers; l++)
        if (std::abs(lasers.laserHeight(l, rho) - dz) < std::abs(lasers.laserHeight(want, rho) - dz))
          want = l;
      ASSERT_EQ(search.nearest(rho, dz), want) << "trial " << trial << " point " << i;
    }
  }
  EXPECT_GT(walked, 1000);
}

}  // namespace
}  // namespace zel
