#include "geometry/predictive/geometry_predictive_trees.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

// The dynamic index copies its empty sub-trees before any is built, which
// the compiler reads as a use of their unset bounding boxes.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <nanoflann.hpp>
#pragma GCC diagnostic pop
#else
#include <nanoflann.hpp>
#endif

#include "geometry/predictive/geometry_predictive_reconstruction.h"

namespace zel {

namespace {

// Squared distances of the predicted positions.  A prediction may lie
// anywhere in the 32-bit range (they wrap), so a coordinate difference
// needs 33 bits and the sum of three squares more than 64: the metric
// works on 64-bit coordinates with 128-bit distances, and the index
// splits in 64 bits.  The index's node pool aligns its nodes to 8 bytes
// only, so the distance type asks for no more.
typedef __int128 Distance __attribute__((aligned(8)));

struct PredictionMetric {
  using ElementType = int64_t;
  using DistanceType = Distance;

  const NanoflannCloud& data_source;

  explicit PredictionMetric(const NanoflannCloud& cloud) : data_source(cloud) {}

  Distance evalMetric(const int64_t* a, uint32_t b, size_t size) const
  {
    Distance sum = 0;
    for (size_t i = 0; i < size; i++) {
      const Distance d = Distance(a[i]) - Distance(data_source.kdtree_get_pt(b, i));
      sum += d * d;
    }
    return sum;
  }

  template <class U, class V>
  Distance accum_dist(const U a, const V b, size_t) const
  {
    const Distance d = Distance(a) - Distance(b);
    return d * d;
  }
};

using PredictionIndex =
  nanoflann::KDTreeSingleIndexDynamicAdaptor<PredictionMetric, NanoflannCloud, 3, uint32_t>;

// The three nearest entries, nearest first; fewer while the store holds
// fewer.  Equal distances keep the order the search met them in.
struct Nearest3 {
  using DistanceType = Distance;
  using IndexType = uint32_t;

  static constexpr size_t kCapacity = 3;
  IndexType indices[kCapacity] = {};
  Distance dists[kCapacity] = {};
  size_t count = 0;

  size_t size() const { return count; }
  bool full() const { return count == kCapacity; }

  Distance worstDist() const
  {
    // Beyond any sum of three squares of 33-bit differences.
    constexpr Distance kFar = Distance(1) << 100;
    return full() ? dists[kCapacity - 1] : kFar;
  }

  bool addPoint(Distance dist, IndexType index)
  {
    size_t i = count;
    for (; i > 0 && dists[i - 1] > dist; i--) {
      if (i < kCapacity) {
        dists[i] = dists[i - 1];
        indices[i] = indices[i - 1];
      }
    }
    if (i < kCapacity) {
      dists[i] = dist;
      indices[i] = index;
    }
    if (count < kCapacity)
      count++;
    return true;
  }
};

// The three nearest entries of the whole index.  The index is a list of
// static trees, the smallest holding the latest entries; each is searched
// exactly, the latest first, and a tree whose bounding box lies beyond the
// third nearest entry found so far is skipped.  The result is what a
// search of every tree gives; in a coding order that follows the surface
// the latest entries are the near ones, and most older trees need no
// descent.
void
findNearest3(const PredictionIndex& index, const int64_t query[3], Nearest3& result)
{
  for (const auto& tree : index.getAllIndices()) {
    if (tree.vAcc.empty() || !tree.root_node)
      continue;
    if (result.full()) {
      Distance d = 0;
      for (int k = 0; k < 3; k++) {
        const auto& range = tree.root_bbox[size_t(k)];
        const Distance out = query[k] < range.low ? Distance(range.low) - query[k]
          : query[k] > range.high                 ? Distance(query[k]) - range.high
                                                  : 0;
        d += out * out;
      }
      if (d >= result.worstDist())
        continue;
    }
    tree.findNeighbors(result, query, nanoflann::SearchParams());
  }
}

// a + b - c per component, modulo 2^32.
Vec3<int32_t>
wrapAddSub(const Vec3<int32_t>& a, const Vec3<int32_t>& b, const Vec3<int32_t>& c)
{
  Vec3<int32_t> r;
  for (int k = 0; k < 3; k++)
    r[k] = int32_t(uint32_t(a[k]) + uint32_t(b[k]) - uint32_t(c[k]));
  return r;
}

void
attach(std::vector<GNode>& nodes, int32_t child, int32_t parent)
{
  GNode& p = nodes[size_t(parent)];
  nodes[size_t(child)].parent = parent;
  p.children[p.childrenCount++] = child;
}

// The count of copies of position i that directly follow it.
int32_t
copiesAfter(const Vec3<int32_t>* pos, size_t i, size_t n)
{
  size_t j = i + 1;
  while (j < n && pos[j] == pos[i])
    j++;
  return int32_t(j - i - 1);
}

}  // namespace

std::vector<GNode>
generateGeomPredictionTree(
  const GeometryParameterSet&, const Vec3<int32_t>* begin, const Vec3<int32_t>* end)
{
  const size_t n = size_t(end - begin);
  std::vector<GNode> nodes(n);
  NanoflannCloud store;
  store.pts.reserve(3 * n);
  std::vector<int32_t> producer;
  producer.reserve(3 * n);
  PredictionIndex index(3, store, nanoflann::KDTreeSingleIndexAdaptorParams(10));

  for (size_t i = 0; i < n;) {
    const Vec3<int32_t>& cur = begin[i];
    GNode& node = nodes[i];
    node.numDups = copiesAfter(begin, i, n);
    node.parent = -1;
    node.childrenCount = 0;

    if (!store.pts.empty()) {
      Nearest3 nearest;
      const int64_t query[3] = {cur[0], cur[1], cur[2]};
      findNearest3(index, query, nearest);
      for (size_t r = 0; r < nearest.size(); r++) {
        const int32_t p = producer[nearest.indices[r]];
        if (nodes[size_t(p)].childrenCount < 3) {
          attach(nodes, int32_t(i), p);
          break;
        }
      }
    }

    // Where a child of this node would be predicted by modes 1, 2 and 3.
    const size_t first = store.pts.size();
    store.pts.push_back(cur);
    const int32_t P = node.parent;
    if (P >= 0) {
      store.pts.push_back(wrapAddSub(cur, cur, begin[P]));
      const int32_t G = nodes[size_t(P)].parent;
      if (G >= 0)
        store.pts.push_back(wrapAddSub(cur, begin[P], begin[G]));
    }
    producer.resize(store.pts.size(), int32_t(i));
    // The range includes its last entry.
    index.addPoints(uint32_t(first), uint32_t(store.pts.size() - 1));

    i += size_t(node.numDups) + 1;
  }
  return nodes;
}

LaserHeightSearch::LaserHeightSearch(const PredGeomAngular& l) : lasers(l)
{
  const int n = lasers.numLasers;
  const int32_t* theta = lasers.theta.data();
  const int32_t* z = lasers.zOffset.data();
  ascending = n > 0 && std::is_sorted(theta, theta + n);
  if (n > 0) {
    zMin = *std::min_element(z, z + n);
    zMax = *std::max_element(z, z + n);
  }
}

int
LaserHeightSearch::nearest(int64_t rho, int64_t dz) const
{
  const int n = lasers.numLasers;
  auto error = [&](int l) { return std::abs(lasers.laserHeight(l, rho) - dz); };

  // 4 theta rho lies between the ends' products for every laser; below
  // 2^61 none wraps and no rounding step overflows.
  constexpr int64_t kLimit = int64_t(1) << 61;
  int64_t pLo = 0, pHi = 0;
  const bool bounded = ascending && rho >= 0
    && !__builtin_mul_overflow(4 * int64_t(lasers.theta[0]), rho, &pLo)
    && !__builtin_mul_overflow(4 * int64_t(lasers.theta[size_t(n - 1)]), rho, &pHi)
    && pLo > -kLimit && pHi < kLimit;
  if (!bounded) {
    int best = 0;
    int64_t bestError = std::numeric_limits<int64_t>::max();
    for (int l = 0; l < n; l++) {
      const int64_t e = error(l);
      if (e < bestError) {
        bestError = e;
        best = l;
      }
    }
    return best;
  }

  // The height of laser l lies in [r3(g - zMax), r3(g - zMin)], g =
  // r17(4 theta_l rho) rising with l: once that span is further than the
  // best error from dz, so are the spans of every laser beyond.  Walking
  // down, an equal error is an earlier laser and wins; walking up it loses.
  auto g = [&](int l) { return r17(4 * int64_t(lasers.theta[size_t(l)]) * rho); };
  int lo = 0, hi = n - 1;
  while (lo < hi) {  // the first laser whose highest height reaches dz
    const int mid = (lo + hi) / 2;
    if (r3(g(mid) - zMin) >= dz)
      hi = mid;
    else
      lo = mid + 1;
  }
  int best = lo;
  int64_t bestError = error(best);
  for (int l = lo - 1; l >= 0 && dz - r3(g(l) - zMin) <= bestError; l--) {
    const int64_t e = error(l);
    if (e <= bestError) {
      bestError = e;
      best = l;
    }
  }
  for (int l = lo + 1; l < n && r3(g(l) - zMax) - dz <= bestError; l++) {
    const int64_t e = error(l);
    if (e < bestError) {
      bestError = e;
      best = l;
    }
  }
  return best;
}

std::vector<GNode>
generateGeomPredictionTreeAngular(
  const GeometryParameterSet& gps, const Vec3<int32_t>& origin,
  const Vec3<int32_t>* begin, const Vec3<int32_t>* end,
  Vec3<int32_t>* sphericalOut, int lasersPerChain)
{
  const size_t n = size_t(end - begin);
  std::vector<GNode> nodes(n);
  if (n == 0)
    return nodes;

  const PredGeomAngular lasers = predGeomAngular(gps);
  const int numLasers = lasers.numLasers;
  if (numLasers < 1)
    throw std::runtime_error("predictive geometry: angular coding without lasers");
  const LaserHeightSearch heights(lasers);
  const int A = lasers.azimuthBits;
  const int R = lasers.radiusShift;
  const int64_t perChain = std::max(1, lasersPerChain);
  const size_t numChains = size_t((numLasers + perChain - 1) / perChain);
  std::vector<int32_t> firstNode(numChains, -1), lastNode(numChains, -1);
  const double turn = double(int64_t(1) << (A + 12));

  for (size_t i = 0; i < n;) {
    GNode& node = nodes[i];
    node.numDups = copiesAfter(begin, i, n);

    const int64_t dx = int64_t(begin[i][0]) - origin[0];
    const int64_t dy = int64_t(begin[i][1]) - origin[1];
    const int64_t dz = int64_t(begin[i][2]) - origin[2];
    const int64_t rho0 = std::llround(std::hypot(double(dx), double(dy)));

    const int laser = heights.nearest(rho0, dz);

    const int64_t phi =
      std::llround(std::atan2(double(dy), double(dx)) / 6.283185307179586 * turn);
    const int64_t q = R == 0 ? rho0 : (rho0 + (int64_t(1) << (R - 1))) >> R;

    // The reconstruction error of nearby coordinates: what toCartesian
    // gives, with the sines of the window's five azimuths and the heights
    // of its five radii worked out once.  A radius below 0 has none (and
    // could not be the minimum radius a header carries).
    constexpr int64_t kMaxRadius = std::numeric_limits<int32_t>::max();
    if (q > kMaxRadius)
      throw std::runtime_error(
        "predictive geometry: radius " + std::to_string(q) + " of a point beyond 32 bits");
    struct Radius {
      int64_t rho, dzError;
    };
    struct Azimuth {
      int64_t cos, sin;
    };
    auto radiusAt = [&](int64_t radius) {
      const int64_t rho = lasers.scaledRadius(int32_t(radius));
      return Radius{rho, std::abs(lasers.laserHeight(laser, rho) - dz)};
    };
    auto azimuthAt = [&](int64_t azimuth) {
      return Azimuth{iCosine(int32_t(azimuth), A), iSine(int32_t(azimuth), A)};
    };
    auto error = [&](const Radius& r, const Azimuth& a) {
      return std::abs(r24(r.rho * a.cos) - dx) + std::abs(r24(r.rho * a.sin) - dy) + r.dzError;
    };
    int64_t bestError = error(radiusAt(q), azimuthAt(phi));
    int64_t bestDq = 0, bestDphi = 0;
    if (bestError != 0) {
      Radius radii[5] = {};
      bool valid[5];
      for (int64_t dq = -2; dq <= 2; dq++) {
        valid[dq + 2] = q + dq >= 0 && q + dq <= kMaxRadius;
        if (valid[dq + 2])
          radii[dq + 2] = radiusAt(q + dq);
      }
      for (int64_t dPhi = -2; dPhi <= 2 && bestError != 0; dPhi++) {
        const Azimuth a = azimuthAt(phi + dPhi);
        for (int64_t dq = -2; dq <= 2; dq++) {
          if (!valid[dq + 2])
            continue;
          const int64_t e = error(radii[dq + 2], a);
          if (e < bestError) {
            bestError = e;
            bestDq = dq;
            bestDphi = dPhi;
          }
        }
      }
    }

    const Vec3<int32_t> coded(int32_t(q + bestDq), int32_t(phi + bestDphi), laser);
    const size_t j = i + size_t(node.numDups) + 1;
    std::fill(sphericalOut + i, sphericalOut + j, coded);

    const size_t c = size_t(laser / perChain);
    node.parent = lastNode[c];
    if (lastNode[c] < 0)
      firstNode[c] = int32_t(i);
    else
      attach(nodes, int32_t(i), lastNode[c]);
    lastNode[c] = int32_t(i);

    i = j;
  }

  int32_t previousHead = -1;
  for (size_t c = 0; c < numChains; c++) {
    const int32_t head = firstNode[c];
    if (head < 0)
      continue;
    if (previousHead >= 0 && nodes[size_t(previousHead)].childrenCount < 3)
      attach(nodes, head, previousHead);
    previousHead = head;
  }
  return nodes;
}

}  // namespace zel
