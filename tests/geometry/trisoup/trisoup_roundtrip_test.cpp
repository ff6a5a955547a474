/*
 * Round-trips trisoup slices through the encoder and the decoder and checks that both rebuild the
 * same points. A table row picks shape, node size, dropped bits, sampling, flags, cut sides and
 * bypass layout; from it come the leaves, the brick header and the vertices. The encoder writes
 * vertices, then centroid drifts, then a sentinel with one coder, and the decoder has to read them
 * in that order. Leaves, neighbour patterns and header are handed to both sides directly, not
 * transmitted. A last test cuts a chunked stream short and expects an error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "geometry/trisoup/geometry_trisoup.h"
#include "geometry/trisoup/geometry_trisoup_reconstruction.h"
#include "geometry/trisoup/geometry_trisoup_vertices.h"
#include "trisoup_test_util.h"

using namespace zel;
using namespace zel::trisoup_test;

namespace {

enum class Shape { kPlane, kSphere, kLone, kPairs };
// Bit mask: kBoth is kNear | kFar, so the code tests each side with & and never compares whole
// values.
enum Cut { kNeither = 0, kNear = 1, kFar = 2, kBoth = 3 };

// The leaves of a slice with their points, and the surface that places
// the vertices (none: random vertices).
struct Slice {
  std::vector<Vec3<int>> corners;
  // Per leaf, the half-open index range [first, second) into points.positions, parallel to
  // corners.
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  ZELPointSet3 points;
  // Signed function: its sign tells the side of the surface, and a sign change along a segment
  // puts a vertex there.
  std::function<double(double, double, double)> surface;
};

// Groups points by block of w into leaves, in block order.
Slice
group(std::vector<Vec3<int>> pts, int w, size_t maxPoints)
{
  // Rounds down to the block corner: 13 with w = 8 gives 8. Integer division truncates towards
  // zero, so coordinates must not be negative, or blocks on both sides of 0 would merge.
  const auto block = [w](const Vec3<int>& p) {
    return Vec3<int>(p[0] / w * w, p[1] / w * w, p[2] / w * w);
  };
  // Brings the points of one block together, which the comparison with the last corner below
  // relies on; an unsorted cloud would open the same leaf several times.
  std::stable_sort(pts.begin(), pts.end(), [&](const Vec3<int>& a, const Vec3<int>& b) {
    return block(a) < block(b);
  });
  Slice s;
  // Thin out large clouds evenly, keeping every block.
  const size_t stride = std::max<size_t>(1, pts.size() / maxPoints);
  // maxPoints is a target, not a cap: with 20000, a cloud of 39999 points has stride 1 and stays
  // whole, and one of 50000 has stride 2 and keeps about 25000.
  for (size_t i = 0; i < pts.size(); i++) {
    const Vec3<int> b = block(pts[i]);
    const bool first = s.corners.empty() || s.corners.back() != b;
    if (!first && i % stride)
      continue;
    if (first) {
      s.corners.push_back(b);
      // The end is a placeholder; each point kept, this first one included, moves it forward
      // below.
      s.ranges.push_back({uint32_t(s.points.positions.size()), 0});
    }
    s.points.positions.push_back(pts[i]);
    s.ranges.back().second = uint32_t(s.points.positions.size());
  }
  return s;
}

// Only the lone and paired blocks draw from rng; planes and spheres are the same for any seed.
Slice
makeSlice(Shape shape, int w, std::mt19937& rng)
{
  std::vector<Vec3<int>> pts;
  Slice s;
  if (shape == Shape::kPlane) {
    const int n = 3 * w;
    const auto f = [w](double x, double y) { return 0.37 * x + 0.21 * y + 0.6 * w; };
    for (int x = 0; x < n; x++)
      for (int y = 0; y < n; y++)
        pts.push_back({x, y, int(std::lround(f(x, y)))});
    s = group(pts, w, 20000);
    // Captures by value, because the function outlives the locals here: it is called after the
    // slice is returned.
    s.surface = [f](double x, double y, double z) { return z - f(x, y); };
  } else if (shape == Shape::kSphere) {
    // Big blocks cost many rays: fewer of them.
    const double r = w <= 32 ? 2.6 * w : w == 64 ? 1.3 * w : 1.0 * w;
    // Puts the lowest shell coordinate at c - ro = 1.7 - 0.7 = 1, so no point is negative and the
    // block rounding in group holds.
    const double c = r + 1.7;
    const int n = int(2 * c) + 2;
    const double ro = r + 0.7, ri = r - 0.7;
    for (int x = 0; x < n; x++)
      for (int y = 0; y < n; y++) {
        // The voxels of the shell on this column, above and below the centre.
        const double d2 = (x - c) * (x - c) + (y - c) * (y - c);
        // Columns outside the outer ball have no voxels, and the square root below would get a
        // negative argument.
        if (d2 > ro * ro)
          continue;
        const double hi = std::sqrt(ro * ro - d2);
        // Where the column passes outside the inner ball there is no hollow: lo = 0 lets the two
        // runs of voxels meet at the centre.
        const double lo = d2 < ri * ri ? std::sqrt(ri * ri - d2) : 0;
        for (int z = int(std::ceil(c - hi)); z <= int(std::floor(c - lo)); z++)
          pts.push_back({x, y, z});
        // The second start value keeps the runs disjoint: with c = 12 and lo = 0 the first run
        // ends at 12, ceil would start again at 12, and the maximum gives 13.
        for (int z = std::max(int(std::ceil(c + lo)), int(std::floor(c - lo)) + 1);
             z <= int(std::floor(c + hi)); z++)
          pts.push_back({x, y, z});
      }
    s = group(pts, w, 20000);
    s.surface = [c, r](double x, double y, double z) {
      return std::sqrt((x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c)) - r;
    };
  } else {
    // Lone blocks, or pairs of blocks side by side, far apart.
    const int count = w >= 64 ? 2 : shape == Shape::kLone ? 5 : 4;
    for (int i = 0; i < count; i++) {
      // The base is a multiple of w, so blocks stay aligned to the grid. Successive bases lie 9w
      // apart in x, so even a pair's extra block touches no other group.
      const Vec3<int> base = Vec3<int>(3 * i, (5 * i) % 7, (2 * i) % 5) * (3 * w);
      std::vector<Vec3<int>> blocks = {base};
      if (shape == Shape::kPairs) {
        Vec3<int> next = base;
        // The pair's direction cycles through x, y and z, so neighbours get shared faces across
        // different axes.
        next[i % 3] += w;
        blocks.push_back(next);
      }
      for (const auto& b : blocks)
        for (int k = 0; k < 40; k++)
          pts.push_back(b + Vec3<int>(int(rng() % w), int(rng() % w), int(rng() % w)));
    }
    // At most 320 points arise here, so none are thinned out. The surface stays empty, which makes
    // placeVertices choose at random.
    s = group(pts, w, 20000);
  }
  return s;
}

struct Row {
  std::string name;
  Shape shape;
  int nodeSizeLog2;
  int bitDropped;
  uint32_t sampling;
  bool centroid, halo, adaptiveHalo, fineRays;
  int cut;
  Layout layout;
};

const Layout kBypass{false, true};    // bypass bins without update
const Layout kFreshCtx{false, false};  // bypass bins with a fresh context
const Layout kChunk{true, false};      // separate chunked bypass stream

// Node sizes 2-7; bitDropped 0, 1 and L - 1; sampling 1, 2, 4 (drifts), 5
// (none) and 200 (as 128); each reconstruction flag on and off; nodes cut
// on no side, either side or both; every bypass layout; all shapes.
const Row kRows[] = {
  {"plane_L2", Shape::kPlane, 2, 0, 1, true, true, false, false, kNeither, kBypass},
  {"plane_L2_b1_near", Shape::kPlane, 2, 1, 1, true, false, false, true, kNear, kChunk},
  {"sphere_L2_far", Shape::kSphere, 2, 0, 2, true, true, true, false, kFar, kFreshCtx},
  {"plane_L3_b1_near", Shape::kPlane, 3, 1, 1, true, false, false, true, kNear, kChunk},
  {"sphere_L3_all", Shape::kSphere, 3, 0, 1, true, true, true, true, kNeither, kFreshCtx},
  {"pairs_L3_b2_near", Shape::kPairs, 3, 2, 1, true, true, false, false, kNear, kChunk},
  {"sphere_L4_s2_far", Shape::kSphere, 4, 0, 2, true, true, true, false, kFar, kChunk},
  {"sphere_L4_b3_both", Shape::kSphere, 4, 3, 1, true, true, false, true, kBoth, kBypass},
  {"plane_L4_s4", Shape::kPlane, 4, 1, 4, true, true, true, true, kNeither, kFreshCtx},
  {"lone_L4_far", Shape::kLone, 4, 0, 1, false, false, false, true, kFar, kBypass},
  {"sphere_L5_s4", Shape::kSphere, 5, 1, 4, true, true, false, false, kNeither, kBypass},
  {"sphere_L5_s5_near", Shape::kSphere, 5, 0, 5, true, true, true, false, kNear, kChunk},
  {"pairs_L5_b4_both", Shape::kPairs, 5, 4, 2, true, false, false, true, kBoth, kBypass},
  {"plane_L6_both", Shape::kPlane, 6, 0, 1, true, false, false, true, kBoth, kBypass},
  {"plane_L6_b5_far", Shape::kPlane, 6, 5, 2, true, false, false, false, kFar, kChunk},
  {"sphere_L6_b1_off", Shape::kSphere, 6, 1, 1, false, false, false, false, kNeither, kChunk},
  {"lone_L6_b5_both", Shape::kLone, 6, 5, 1, true, true, false, false, kBoth, kChunk},
  {"sphere_L7", Shape::kSphere, 7, 0, 1, true, true, false, false, kNeither, kChunk},
  {"plane_L7_fine_near", Shape::kPlane, 7, 0, 1, true, false, false, true, kNear, kBypass},
  {"sphere_L7_b6_both", Shape::kSphere, 7, 6, 4, true, true, true, false, kBoth, kBypass},
  {"plane_L7_b1_s5_near", Shape::kPlane, 7, 1, 5, true, false, false, false, kNear, kFreshCtx},
  {"pairs_L7", Shape::kPairs, 7, 0, 1, true, false, false, false, kNeither, kChunk},
  {"lone_L2_s200", Shape::kLone, 2, 1, 200, false, true, true, false, kNeither, kBypass},
  {"sphere_L3_s200", Shape::kSphere, 3, 0, 200, true, true, true, true, kFar, kFreshCtx},
};

// The header of a row: node size, vertex bits, flags, and a slice box a
// little inside the leaves on the cut sides.
GeometryBrickHeader
header(const Row& row, const Slice& s, int w)
{
  GeometryBrickHeader gbh = trisoupGbh(row.nodeSizeLog2);
  // Stores the bits kept, not those dropped: node size 4 with 3 dropped gives 1. Zero stands for
  // no dropped bits.
  gbh.trisoupQuantizationBits = row.bitDropped ? row.nodeSizeLog2 - row.bitDropped : 0;
  gbh.trisoupSamplingValueMinus1 = int(std::min<uint32_t>(row.sampling, 1u << 30)) - 1;
  gbh.trisoupCentroidResidualEnabled = row.centroid;
  gbh.trisoupHaloEnabled = row.halo;
  gbh.trisoupAdaptiveHaloEnabled = row.adaptiveHalo;
  gbh.trisoupFineRayTracingEnabled = row.fineRays;
  // Zero is a low enough start for hi because leaf corners are never negative.
  Vec3<int> lo(std::numeric_limits<int>::max()), hi(0);
  for (const auto& c : s.corners) {
    lo = min(lo, c);
    hi = max(hi, c);
  }
  if (row.cut & kNear) {
    gbh.trisoupNearCornerBits = 20;
    // Cuts the three axes by different amounts: with w = 8 a node at lo loses (4, 1, 7) and keeps
    // widths (4, 7, 1), down to the single voxel that is the smallest width allowed.
    gbh.trisoupNearCorner = lo + Vec3<int>(w / 2, 1, w - 1);
  }
  if (row.cut & kFar) {
    gbh.trisoupFarExtentBits = 20;
    // The far corner is the last voxel inside, so with w = 8 the offset (3, 6, 0) leaves a node at
    // hi the widths (4, 7, 1).
    const Vec3<int> far = hi + Vec3<int>(w / 2 - 1, w - 2, 0);
    // The header holds the distance from the near corner, so the near corner has to be set first.
    gbh.trisoupFarExtent = far - gbh.trisoupNearCorner;
  }
  return gbh;
}

// Flags and vertices: where the surface crosses each segment (the edges
// lie half a voxel below the voxel centres), else at random.
void
placeVertices(
  const std::vector<TrisoupSegment>& segs, const Slice& s, int bitDropped, int nbits,
  std::mt19937& rng, std::vector<bool>& flags, std::vector<uint8_t>& vertices)
{
  for (const auto& seg : segs) {
    int axis = 0;
    // Finds the one axis the segment runs along; a segment of zero length would run past the third
    // component.
    while (seg.start[axis] == seg.end[axis])
      axis++;
    const double len = seg.end[axis] - seg.start[axis];
    int v = -1;
    if (s.surface) {
      const double f0 = s.surface(seg.start[0] - 0.5, seg.start[1] - 0.5, seg.start[2] - 0.5);
      const double f1 = s.surface(seg.end[0] - 0.5, seg.end[1] - 0.5, seg.end[2] - 0.5);
      // Linear interpolation of the crossing: f0 = -3, f1 = 1 over length 4 gives 3, or 1 with one
      // bit dropped. Differing signs keep the divisor from being zero and the result from being
      // negative, so -1 can only mean no crossing.
      if ((f0 < 0) != (f1 < 0))
        v = int(std::floor(f0 / (f0 - f1) * len / (1 << bitDropped)));
    } else if (rng() % 5 < 3) {
      v = int(rng() % (1u << nbits));
    }
    flags.push_back(v >= 0);
    // Flags have one entry per segment, vertices one per set flag. The clamp matters when f1 is
    // exactly 0: the crossing is then at the full length, 4 in a node of 4, while two bits reach
    // only 3.
    if (v >= 0)
      vertices.push_back(uint8_t(std::clamp(v, 0, (1 << nbits) - 1)));
  }
}

class TrisoupRoundTrip : public ::testing::TestWithParam<Row> {};

}  // namespace

// The decoder reads back the encoder's flags and vertices and stops where
// the encoder stopped; the encoder's reconstruction (drifts measured, then
// coded) and the decoder's (drifts read) agree point for point.
TEST_P(TrisoupRoundTrip, DecoderRebuildsTheEncodersPoints)
{
  const Row& row = GetParam();
  // A fixed seed per node size and dropped bits makes a failing row repeatable.
  std::mt19937 rng(uint32_t(row.nodeSizeLog2 * 31 + row.bitDropped));
  const int w = 1 << row.nodeSizeLog2;
  const Slice s = makeSlice(row.shape, w, rng);
  const auto gps = trisoupGps(row.cut & kNear, row.cut & kFar);
  GeometryBrickHeader gbh = header(row, s, w);
  ASSERT_EQ(trisoupBitDropped(gps, gbh), row.bitDropped);
  const int nbits = row.nodeSizeLog2 - row.bitDropped;

  auto leaves = makeLeaves(s.corners, s.ranges);
  std::vector<uint16_t> patterns;
  std::vector<TrisoupNeighbourSlots> neighbours;
  determineTrisoupNeighbours(leaves, patterns, neighbours, w);
  const auto segs = uniqueSegments(leaves, gps, gbh, w);
  // Flags are placed by segment and coded by pattern under the same index, so the two lists must
  // match in length.
  ASSERT_EQ(segs.size(), patterns.size());
  gbh.trisoupNumSegmentsMinus1 = int(patterns.size()) - 1;

  std::vector<bool> flags;
  std::vector<uint8_t> vertices;
  placeVertices(segs, s, row.bitDropped, nbits, rng, flags, vertices);
  ASSERT_FALSE(vertices.empty());

  // Encoder: vertices, its own reconstruction, drifts, then a sentinel.
  auto enc = makeEncoder(row.layout, 1 << 22);
  encodeTrisoupVertices(flags, vertices, patterns, neighbours, row.bitDropped, gps, gbh, enc.get());
  std::vector<CentroidDrift> drifts;
  ZELPointSet3 encPoints;
  // Runs before the drifts are coded because it measures them, comparing the surface with the
  // source points in s.points.
  ASSERT_TRUE(decodeTrisoupCommon(
    leaves, flags, vertices, drifts, s.points, encPoints, gps, gbh, w, row.sampling,
    row.bitDropped, row.centroid, false, row.halo, row.adaptiveHalo, row.fineRays, nullptr,
    std::numeric_limits<size_t>::max()));
  if (row.centroid)
    encodeTrisoupCentroidResidue(drifts, enc.get());
  dirac::SchroContext ctx = dirac::kSchroContextInit;
  // Mixes context-coded and bypass bins, so a decoder that read one bin too many or too few of
  // either kind earlier sees a shifted pattern.
  for (int k = 0; k < 24; k++) {
    enc->encode(k % 3 == 1, ctx);
    enc->encode(k % 4 == 1);
  }
  const Bytes data = finish(*enc);

  ASSERT_FALSE(encPoints.positions.empty());
  if (!row.centroid || row.sampling > 4) {
    EXPECT_TRUE(drifts.empty());
  } else if (s.surface) {
    EXPECT_FALSE(drifts.empty());
  }
  // A list of zero drifts would also be non-empty; a curved surface with fine vertices has to give
  // at least one real drift.
  if (row.centroid && row.sampling <= 4 && row.shape == Shape::kSphere && row.bitDropped <= 1) {
    EXPECT_TRUE(std::any_of(drifts.begin(), drifts.end(), [](auto& r) { return r.drift; }));
  }

  // Decoder.
  auto dec = makeDecoder(data, row.layout);
  std::vector<bool> decFlags;
  std::vector<uint8_t> decVertices;
  decodeTrisoupVertices(
    decFlags, decVertices, patterns, neighbours, row.bitDropped, gps, gbh, *dec);
  ASSERT_EQ(decFlags, flags);
  ASSERT_EQ(decVertices, vertices);
  std::vector<CentroidDrift> none;
  ZELPointSet3 decPoints;
  // Turned on before the call to check that the colour array is resized along with the positions.
  decPoints.setColorsPresent(true);
  // Gets no source points, so the drifts can come only from the stream. The limit is exactly the
  // encoder's count: equality passes, one point more throws.
  ASSERT_TRUE(decodeTrisoupCommon(
    leaves, decFlags, decVertices, none, {}, decPoints, gps, gbh, w, row.sampling,
    row.bitDropped, row.centroid, true, row.halo, row.adaptiveHalo, row.fineRays, dec.get(),
    encPoints.getPointCount()));
  EXPECT_TRUE(none.empty());
  ASSERT_EQ(decPoints.positions, encPoints.positions);
  EXPECT_EQ(decPoints.colors.size(), decPoints.positions.size());
  dirac::SchroContext dctx = dirac::kSchroContextInit;
  for (int k = 0; k < 24; k++) {
    ASSERT_EQ(dec->decode(dctx), k % 3 == 1);
    ASSERT_EQ(dec->decode(), k % 4 == 1);
  }

  // Above 128 the sampling traces one ray per range, as 128 does.
  if (row.sampling > 128) {
    // Repeats the encoder's call, since the drifts in the stream have already been read; at either
    // sampling none are measured.
    ZELPointSet3 as128;
    decodeTrisoupCommon(
      leaves, flags, vertices, drifts, s.points, as128, gps, gbh, w, 128, row.bitDropped,
      row.centroid, false, row.halo, row.adaptiveHalo, row.fineRays, nullptr,
      std::numeric_limits<size_t>::max());
    EXPECT_EQ(as128.positions, encPoints.positions);
  }
}

// The row name becomes part of the test name, so gtest needs it unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
  Table, TrisoupRoundTrip, ::testing::ValuesIn(kRows),
  [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// Data cut short: with the chunked bypass stream the vertex bits run out
// of bypass bits, which the reader refuses.
TEST(TrisoupDamagedData, CutShortBypassStream)
{
  // A slab of 20 x 20 x 2 blocks, each segment with a 7-bit vertex (four
  // bypass bits apiece).
  std::mt19937 rng(5);
  const int w = 8;
  std::vector<Vec3<int>> corners;
  for (int x = 0; x < 20; x++)
    for (int y = 0; y < 20; y++)
      for (int z = 0; z < 2; z++)
        corners.push_back(Vec3<int>(x, y, z) * w);
  const auto gps = trisoupGps();
  // Node size 7 is there for the 7-bit vertices, though the blocks are 8 wide; nothing is
  // reconstructed here, so the two need not agree.
  GeometryBrickHeader gbh = trisoupGbh(7);
  auto leaves = makeLeaves(corners);
  std::vector<uint16_t> patterns;
  std::vector<TrisoupNeighbourSlots> neighbours;
  determineTrisoupNeighbours(leaves, patterns, neighbours, w);
  gbh.trisoupNumSegmentsMinus1 = int(patterns.size()) - 1;
  std::vector<bool> flags(patterns.size(), true);
  std::vector<uint8_t> vertices;
  for (size_t i = 0; i < flags.size(); i++)
    vertices.push_back(uint8_t(rng() & 127));

  auto enc = makeEncoder(kChunk);
  encodeTrisoupVertices(flags, vertices, patterns, neighbours, 0, gps, gbh, enc.get());
  const Bytes data = finish(*enc);
  // The slab has 3402 segments, hence 13608 bypass bits or 1701 bytes, far more than the 512 bytes
  // kept below.
  ASSERT_GT(data.size(), 2048u);
  const Bytes cut(data.begin(), data.begin() + 512);
  auto dec = makeDecoder(cut, kChunk);
  std::vector<bool> f;
  std::vector<uint8_t> v;
  // Caught by hand to compare the message, which tells the bypass reader's refusal from other
  // runtime errors.
  try {
    decodeTrisoupVertices(f, v, patterns, neighbours, 0, gps, gbh, *dec);
    FAIL() << "a stream cut short decoded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "bypass buffer exceeded");
  }
}
