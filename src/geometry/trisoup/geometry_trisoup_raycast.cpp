/*
 * Integer geometry that turns a node's triangles into voxels. nonCubicNode fits a node to the
 * slice box, taking start and widths from nonCubicNodeExtent and refusing empty ones.
 * findDominantAxis orders a polygon's vertices, with trisoupVertexArc standing in for an angle.
 * rayTracingAlongdirection sweeps parallel rays over one triangle and appends the voxels that
 * rayIntersectsTriangle finds. No state is kept between calls.
 */
#include "geometry/trisoup/geometry_trisoup_raycast.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "geometry/trisoup/geometry_trisoup_tables.h"

namespace zel {

//============================================================================

void
nonCubicNodeExtent(
  const GeometryParameterSet& gps, const GeometryBrickHeader& gbh,
  const Vec3<int>& nodePos, int blockWidth, const Box3<int64_t>& sliceBox,
  Vec3<int64_t>& start, Vec3<int64_t>& widths)
{
  const bool nearCut =
    gps.trisoupNonCubicNodeNearOriginSideEnabled && gbh.trisoupNearCornerBits > 0;
  const bool farCut =
    gps.trisoupNonCubicNodeFarFromOriginSideEnabled && gbh.trisoupFarExtentBits > 0;

  for (int i = 0; i < 3; i++) {
    const int64_t p = nodePos[i];
    const int64_t c = blockWidth;
    const int64_t lo = sliceBox.min[i];
    // The box's max is the last position inside, hence the + 1: a node at 16 of width 16 in a box
    // ending at 20 keeps 5.
    const int64_t farWidth = std::min(c, sliceBox.max[i] - p + 1);
    int64_t s = p;
    int64_t w = c;
    if (nearCut) {
      s = std::max(p, lo);
      // A node that starts before the box loses the part in front and keeps its far face: p = 0, c
      // = 16 and lo = 5 give start 5 and width 11.
      w = p < lo ? c + p - lo : farCut ? farWidth : c;
    } else if (farCut) {
      w = farWidth;
    }
    start[i] = s;
    widths[i] = w;
  }
}

void
nonCubicNode(
  const GeometryParameterSet& gps, const GeometryBrickHeader& gbh,
  const Vec3<int>& nodePos, int blockWidth, const Box3<int64_t>& sliceBox,
  Vec3<int>& start, Vec3<int>& widths, Vec3<int> corners[8])
{
  Vec3<int64_t> s, w;
  nonCubicNodeExtent(gps, gbh, nodePos, blockWidth, sliceBox, s, w);
  for (int i = 0; i < 3; i++) {
    // A box beyond the node would turn its edges around; the engine's own
    // boxes never cut a leaf that far.
    if (w[i] < 1) {
      const bool nearCut =
        gps.trisoupNonCubicNodeNearOriginSideEnabled && gbh.trisoupNearCornerBits > 0;
      std::ostringstream msg;
      msg << (nodePos[i] < sliceBox.min[i] && nearCut ? "trisoupNearCorner"
                                                      : "trisoupFarExtent")
          << ": the slice box leaves the node at " << nodePos << " a width of " << w[i]
          << " on axis " << i;
      throw std::runtime_error(msg.str());
    }
    // A width of at least 1 lies within the node, so both fit.
    start[i] = int(s[i]);
    widths[i] = int(w[i]);
  }

  for (int k = 0; k < 8; k++)
    corners[k] = Vec3<int>(
      widths[0] * (k & 1), widths[1] * ((k >> 1) & 1), widths[2] * ((k >> 2) & 1));
}

//============================================================================

int
trisoupVertexArc(int a, int b, int Wa, int Wb)
{
  // The tests walk the border from (Wa, 0) around all four sides, so the result rises steadily.
  // With Wa = Wb = 1024, (1024, 300) gives 300, (500, 1024) gives 1548, (0, 300) gives 2772 and
  // (500, 0) gives 3572.
  if (a >= Wa)
    return b;
  if (b >= Wb)
    return Wa + Wb - a;
  if (a > 0)
    return Wa + 2 * Wb + a;
  return Wa + 2 * Wb - b;
}

namespace {

// Component d of a x b, in 64 bits.
int64_t
crossComponent(const Vec3<int>& a, const Vec3<int>& b, int d)
{
  const int i = kTrisoupAxisPair[d][0], j = kTrisoupAxisPair[d][1];
  // (a x b)_d = a_i b_j - a_j b_i, with the sign of the cyclic order.
  const int64_t v = int64_t(a[i]) * b[j] - int64_t(a[j]) * b[i];
  return d == 1 ? -v : v;
}

void
sortAroundAxis(std::vector<Vertex>& vertices, const Vec3<int>& widths, int d)
{
  const int f = kTrisoupAxisPair[d][0], s = kTrisoupAxisPair[d][1];
  for (auto& v : vertices) {
    // Vertices on a far face sit at widths * 256 - 128; adding 128 brings them exactly to the
    // limit that trisoupVertexArc tests with >=.
    const Vec3<int> q = v.pos + Vec3<int>(128);
    v.theta = trisoupVertexArc(q[s], q[f], widths[s] * 256, widths[f] * 256);
    v.tiebreaker = q[d];
  }
  std::stable_sort(vertices.begin(), vertices.end());
}

}  // namespace

int
findDominantAxis(
  std::vector<Vertex>& vertices, const Vec3<int>& widths, const Vec3<int>& centre)
{
  const size_t n = vertices.size();
  if (n <= 3)
    return 0;

  int dominant = 0;
  int64_t best = 0;
  for (int d = 0; d < 3; d++) {
    sortAroundAxis(vertices, widths, d);
    int64_t sum = 0;
    for (size_t i = 0; i < n; i++) {
      const Vec3<int> a = vertices[i].pos - centre;
      const Vec3<int> b = vertices[(i + 1) % n].pos - centre;
      const int64_t c = crossComponent(a, b, d);
      // Each term is twice the area between the centre and one side as seen along axis d, so the
      // largest sum marks the view in which the polygon is widest.
      sum += c < 0 ? -c : c;
    }
    if (sum > best) {
      best = sum;
      dominant = d;
    }
  }

  // The loop leaves the order around axis 2, so the chosen axis is sorted again. Fully tied
  // vertices keep their earlier order, which makes the sequence of sorts part of the result.
  sortAroundAxis(vertices, widths, dominant);
  return dominant;
}

//============================================================================

bool
rayIntersectsTriangle(
  const Vec3<int>& origin, const Vec3<int>& P, const Vec3<int>& e1,
  const Vec3<int>& e2, const Vec3<int>& h, int det, Vec3<int>& hit,
  Vec3<int>& hitPlus, Vec3<int>& hitMinus, int direction, int threshold, int offset)
{
  // Most rays of a triangle's box miss it: each coordinate is tested as
  // soon as it is known, and the hit is only worked out for a ray that
  // passes all three.
  const Vec3<int> s = origin - P;
  // det has lost 8 bits and h has not, so u comes out in 1/256. Division truncates towards zero: a
  // ray slightly outside, at -0.9, yields 0 and passes a threshold of 0.
  const int64_t u =
    (int64_t(h[0]) * s[0] + int64_t(h[1]) * s[1] + int64_t(h[2]) * s[2]) / det;
  if (u < -threshold)
    return false;

  const Vec3<int64_t> q(
    int64_t(s[1]) * e1[2] - int64_t(s[2]) * e1[1],
    int64_t(s[2]) * e1[0] - int64_t(s[0]) * e1[2],
    int64_t(s[0]) * e1[1] - int64_t(s[1]) * e1[0]);
  const int64_t v = q[direction] / det;
  if (v < -threshold || 256 - u - v < -threshold)
    return false;

  // Shifting q before the products fixes the rounding of t. A negative t is accepted: the ray acts
  // as a full line, and origin only sets where t is measured from.
  const int64_t t =
    ((q[0] >> 8) * e2[0] + (q[1] >> 8) * e2[1] + (q[2] >> 8) * e2[2]) / det;
  hit = origin;
  hit[direction] = int(origin[direction] + t);
  hitPlus = hit;
  hitPlus[direction] += offset;
  hitMinus = hit;
  hitMinus[direction] -= offset;
  return true;
}

void
rayTracingAlongdirection(
  std::vector<Vec3<int>>& voxels, int direction, uint32_t sampling, int bitDropped,
  int blockWidth, const Vec3<int>& nodeStart, const int lo[3], const int hi[3],
  const Vec3<int>& e1, const Vec3<int>& e2, const Vec3<int>& P, bool haloFlag,
  bool adaptiveHaloFlag, bool fineRayFlag)
{
  const int d = direction;
  const int f = kTrisoupAxisPair[d][0], s = kTrisoupAxisPair[d][1];

  // h = (256 along d) x e2, scaled back by 256.
  Vec3<int> h(0, 0, 0);
  h[f] = d == 1 ? e2[s] : -e2[s];
  h[s] = d == 1 ? -e2[f] : e2[f];
  const int64_t det64 =
    (int64_t(e1[0]) * h[0] + int64_t(e1[1]) * h[1] + int64_t(e1[2]) * h[2]) >> 8;
  // This also keeps det from being 0 in the divisions. det is 256 times twice the triangle's area
  // across the rays, so triangles showing half a square voxel or less are skipped too.
  if (det64 >= -256 && det64 <= 256)
    return;  // nearly parallel to the rays
  const int det = int(det64);

  int threshold = 0;
  if (haloFlag) {
    // The margin grows with the vertex step and shrinks with the node size: bitDropped 2 and
    // blockWidth 16 give 768 / 16 = 48, then 36; bitDropped 0 gives 0.
    if (sampling <= 1)
      threshold = std::min(40, ((((1 << bitDropped) - 1) << 8) / blockWidth) * 24 / 32);
    else
      threshold = adaptiveHaloFlag ? int(std::min<int64_t>(100, 50 * int64_t(sampling))) : 50;
  }
  // An eighth of a voxel, or a sixteenth with thinned rays: a hit this close to a voxel border
  // also yields the voxel beyond it.
  const int offset = sampling < 2 ? 32 : 16;
  const bool fine = fineRayFlag && sampling == 1;
  const int R = blockWidth - 1;

  Vec3<int> hit, hitPlus, hitMinus;
  const auto append = [&](const Vec3<int>& point) {
    const Vec3<int> voxel = trisoupVoxel(point);
    if (!boundaryinsidecheck(voxel, R))
      return false;
    voxels.push_back(voxel + nodeStart);
    return true;
  };

  Vec3<int> origin(0, 0, 0);
  origin[d] = lo[d] << 8;
  for (int64_t a = lo[f]; a <= hi[f]; a += sampling) {
    origin[f] = int(a) << 8;
    for (int64_t b = lo[s]; b <= hi[s]; b += sampling) {
      origin[s] = int(b) << 8;
      if (rayIntersectsTriangle(
            origin, P, e1, e2, h, det, hit, hitPlus, hitMinus, d, threshold, offset)) {
        append(hitPlus);
        append(hitMinus);
        // The shifted points stay even if the hit itself falls outside the node; only a hit inside
        // spares this position the finer rays.
        if (append(hit))
          continue;
      }
      if (!fine)
        continue;
      for (const auto& sub : kTrisoupSubRays) {
        Vec3<int> o = origin;
        o[f] += 32 * sub[0];
        o[s] += 32 * sub[1];
        if (
          rayIntersectsTriangle(
            o, P, e1, e2, h, det, hit, hitPlus, hitMinus, d, threshold, offset)
          && append(hit))
          break;
      }
    }
  }
}

}  // namespace zel
