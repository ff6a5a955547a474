/*
 * Moves a node's centroid along the normal of its vertex polygon by a small quantised integer, and
 * codes that integer. deriveCentroidDrift needs only the vertices and the centroid, so the decoder
 * can repeat it before it reads the drift. The encoder measures and quantises a drift and must
 * bring it within the bounds before coding, as the syntax cannot express a value outside them.
 * Both sides finish with applyCentroidDrift.
 */
#include "geometry/trisoup/geometry_trisoup_centroid.h"

#include <algorithm>
#include <cassert>

#include "core/IntMath.h"
#include "geometry/octree/geometry_octree_io.h"

namespace zel {

//============================================================================

namespace {

Vec3<int64_t>
cross(const Vec3<int64_t>& a, const Vec3<int64_t>& b)
{
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

int64_t
dot(const Vec3<int64_t>& a, const Vec3<int64_t>& b)
{
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Steps of normal from C that stay inside [0, B] on every axis.
int
stepsInside(const Vec3<int>& C, const Vec3<int>& step, int nodeWidth)
{
  const int B = (nodeWidth - 1) * 256;
  int count = 0;
  for (int j = 1; j < nodeWidth; j++) {
    // The normal is about 256 long, so one step is about one voxel and the count is a distance in
    // voxels.
    const Vec3<int> p = C + step * j;
    if (std::min({p[0], p[1], p[2]}) < 0 || std::max({p[0], p[1], p[2]}) > B)
      break;
    count++;
  }
  return count;
}

}  // namespace

CentroidDrift
deriveCentroidDrift(
  const Vec3<int>& C, const std::vector<Vertex>& vertices, int a, int nodeWidth,
  int bitDropped, Vec3<int>& normal)
{
  // Half a quantisation step, added before the shifts below to round to nearest. With no bits
  // dropped it must be 0, as 1 << -1 is undefined.
  const int half = bitDropped ? 1 << (bitDropped - 1) : 0;
  const size_t n = vertices.size();
  assert(n >= 4);

  int minA = vertices[0].pos[a], maxA = minA;
  Vec3<int64_t> N(0, 0, 0);
  // Sums the cross products of neighbouring vertices seen from C, which weights each triangle by
  // its area. The index wraps to close the polygon, so the vertices must come in order around it.
  for (size_t i = 0; i < n; i++) {
    minA = std::min(minA, vertices[i].pos[a]);
    maxA = std::max(maxA, vertices[i].pos[a]);
    N += cross(
      Vec3<int64_t>(vertices[i].pos - C), Vec3<int64_t>(vertices[(i + 1) % n].pos - C));
  }
  // Wide nodes can take the sum past 32 bits; scaling all three alike
  // keeps the direction and the square root's argument in range.
  while (std::max({std::abs(N[0]), std::abs(N[1]), std::abs(N[2])}) >= (int64_t(1) << 31))
    N >>= 1;
  const int64_t L = isqrt(uint64_t(dot(N, N)));
  for (int k = 0; k < 3; k++)
    normal[k] = int(N[k] * 256 / L);

  CentroidDrift r;
  // Whole quantisation steps, capped at 8 because ctx.zero has nine entries: an extent of 1536 (6
  // voxels) with one bit dropped gives 1536 >> 9 = 3.
  r.rangeContext = std::min(8, (maxA - minA) >> (bitDropped + 8));
  if (nodeWidth < 2) {
    r.lowBound = r.highBound = half >> bitDropped;
  } else {
    r.highBound = (stepsInside(C, normal, nodeWidth) + half) >> bitDropped;
    r.lowBound = (stepsInside(C, -normal, nodeWidth) + half) >> bitDropped;
  }
  r.lowPosition = ((((C[a] - minA) + 128) >> 8) + half) >> bitDropped;
  r.highPosition = ((((maxA - C[a]) + 128) >> 8) + half) >> bitDropped;
  return r;
}

int
measureCentroidDrift(
  const ZELPointSet3& cloud, uint32_t start, uint32_t end, const Vec3<int>& nodeStart,
  const Vec3<int>& C, const Vec3<int>& normal, uint32_t sampling, int bitDropped)
{
  assert(end <= cloud.getPointCount());
  const Vec3<int64_t> u(normal);
  // The reach in 1/1024 voxel. D is a whole number of voxels times 1024, so at a reach of 1774
  // distances 0 and 1 count and 2 (2048) does not.
  const int64_t T = std::max<int64_t>(sampling, bitDropped) * 1774;
  int64_t weightSum = 0;
  int64_t driftSum = 0;
  for (uint32_t i = start; i < end; i++) {
    const Vec3<int64_t> delta = Vec3<int64_t>(cloud[i] - nodeStart) * 256 - Vec3<int64_t>(C);
    const Vec3<int64_t> c(
      (u[1] * delta[2] - delta[1] * u[2]) >> 8, (delta[0] * u[2] - u[0] * delta[2]) >> 8,
      (u[0] * delta[1] - u[1] * delta[0]) >> 8);
    // Distance from the normal line through C.
    const int64_t D = int64_t(isqrt(uint64_t(dot(c, c))) >> 8) * 1024;
    if (D > T)
      continue;
    // Falls with distance but stays at least 1 up to D = T: for T = 1774 the weight is 7 at D = 0
    // and 3 at D = 1024.
    const int64_t w = ((T - D) * 4 + 1024) >> 10;
    weightSum += w;
    driftSum += (dot(delta, u) >> 8) * w;
  }
  // The mean is in 1/256 voxel and the shift by 2 makes it 1/64, the unit quantizeCentroidDrift
  // expects. Without a point in reach the drift is 0.
  return weightSum ? int((driftSum >> 2) / weightSum) : 0;
}

int
quantizeCentroidDrift(int drift, int bitDropped)
{
  const int Q = 1 << (bitDropped + 6);
  const int mag = std::abs(drift);
  // A dead zone of a third of a step. With no bits dropped Q is 64: magnitudes up to 20 give 0, 21
  // to 63 give 1, 64 to 127 give 2.
  if (mag < Q / 3)
    return 0;
  const int q = (Q + mag) >> (bitDropped + 6);
  return drift < 0 ? -q : q;
}

Vec3<int>
applyCentroidDrift(const Vec3<int>& C, const Vec3<int>& normal, int q, int bitDropped)
{
  if (q == 0)
    return C;
  const int Q = 1 << (bitDropped + 6);
  // Still in 1/64 voxel: for Q = 64, q = 1 comes back as 64 + 21 - 32 = 53 and q = 2 as 117.
  const int64_t mag =
    (int64_t(std::abs(q)) << (bitDropped + 6)) + Q / 3 - (int64_t(1) << (bitDropped + 5));
  const int64_t d = q < 0 ? -mag : mag;
  Vec3<int> moved = C;
  for (int k = 0; k < 3; k++)
    moved[k] += int((int64_t(normal[k]) * d) >> 6);
  return moved;
}

//============================================================================

CentroidDriftContexts::CentroidDriftContexts()
{
  std::fill(std::begin(zero), std::end(zero), dirac::kSchroContextInit);
  std::fill(std::begin(sign), std::end(sign), dirac::kSchroContextInit);
  std::fill(std::begin(magnitude), std::end(magnitude), dirac::kSchroContextInit);
}

namespace {

// The syntax of one drift for both directions: the encoder codes r.drift,
// the decoder returns what it reads.
template <typename Io>
int
codeDrift(Io io, const CentroidDrift& r, CentroidDriftContexts& ctx)
{
  const int known = Io::kEncoder ? r.drift : 0;
  if (io.bit(known == 0, ctx.zero[r.rangeContext]))
    return 0;

  bool positive;
  if (r.lowBound != 0 && r.highBound != 0) {
    // Three cases of bound order, eight low and eight high positions fill the 192 sign contexts:
    // bounds 2 and 3 with positions 1 and 9 give (16 + 1) * 8 + 7 = 143.
    const int g = r.lowBound == r.highBound ? 0 : r.lowBound < r.highBound ? 16 : 8;
    const int c = (g + std::min(7, r.lowPosition)) * 8 + std::min(7, r.highPosition);
    positive = io.bit(known > 0, ctx.sign[c]);
  } else {
    positive = r.highBound != 0;
  }

  // Truncated unary |q| - 1 of at most m bits.
  const int m = (positive ? r.highBound : r.lowBound) - 1;
  int mag = 1;
  if (m > 0) {
    const int target = std::abs(known) - 1;
    mag = m + 1;
    for (int j = 0; j < m; j++) {
      const int bit = j == target;
      if (j < 4 ? io.bit(bit, ctx.magnitude[j]) : io.bypass(bit)) {
        mag = j + 1;
        break;
      }
    }
  }
  return positive ? mag : -mag;
}

}  // namespace

void
encodeTrisoupCentroidResidue(
  const std::vector<CentroidDrift>& drifts, EntropyEncoderWrapper* arithmeticEncoder)
{
  CentroidDriftContexts ctx;
  for (const auto& r : drifts) {
    assert(r.drift >= -r.lowBound && r.drift <= r.highBound);
    codeDrift(OctreeEncodeIo{arithmeticEncoder}, r, ctx);
  }
}

// The caller must keep one ctx for a whole brick and go in node order, because the encoder adapts
// a single set over its list. The drift is returned; bounds.drift stays unchanged.
int
decodeTrisoupCentroidDrift(
  const CentroidDrift& bounds, CentroidDriftContexts& ctx,
  EntropyDecoderWrapper& arithmeticDecoder)
{
  return codeDrift(OctreeDecodeIo{&arithmeticDecoder}, bounds, ctx);
}

}  // namespace zel
