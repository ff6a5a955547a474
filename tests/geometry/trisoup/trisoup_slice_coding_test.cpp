// The trisoup slice coders called directly: the encoder's sampling search,
// search distance, border blocks and header counts, the decoder reading
// back what the encoder rebuilt (also with slice boxes set by hand, which
// the engine never makes), and vertices that agree across a slice border.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "geometry/octree/geometry_octree_decoder.h"
#include "geometry/trisoup/geometry_trisoup.h"
#include "geometry/trisoup/geometry_trisoup_decoder.h"
#include "geometry/trisoup/geometry_trisoup_encoder.h"
#include "geometry/trisoup/geometry_trisoup_reconstruction.h"
#include "geometry/trisoup/geometry_trisoup_vertices.h"
#include "trisoup_test_util.h"

using namespace zel;
using namespace zel::trisoup_test;

namespace {

// Points on the plane z = a x + 0.2 y + 4, x and y from the corner over
// nx by ny, with colours and reflectances.
ZELPointSet3
plane(Vec3<int> corner, int nx, int ny, double a = 0.3)
{
  ZELPointSet3 c;
  c.setColorsPresent(true);
  c.setReflectancesPresent(true);
  for (int x = 0; x < nx; x++)
    for (int y = 0; y < ny; y++) {
      const size_t i = c.getPointCount();
      c.resize(i + 1);
      c[i] = corner + Vec3<int>(x, y, int(std::lround(a * x + 0.2 * y + 4)));
      c.getColor(i) = {uint16_t(x), uint16_t(y), 7};
      c.getReflectance(i) = uint16_t(x + y);
    }
  return c;
}

GeometryParameterSet
sliceGps(bool nearCut = false, bool farCut = false)
{
  auto gps = trisoupGps(nearCut, farCut);
  gps.mergeDuplicatedPoints = true;
  gps.planarModeIdcmUseMinus1 = 31;
  return gps;
}

GeometryBrickHeader
sliceGbh(int nodeSizeLog2, int rootLog2)
{
  GeometryBrickHeader gbh = trisoupGbh(nodeSizeLog2);
  gbh.rootNodeSizeLog2 = Vec3<int>(rootLog2);
  gbh.rootNodeMaxSizeLog2 = rootLog2;
  gbh.trisoupCentroidResidualEnabled = true;
  gbh.trisoupHaloEnabled = true;
  gbh.trisoupAdaptiveHaloEnabled = true;
  gbh.trisoupFineRayTracingEnabled = true;
  gbh.footer.pointCountMinus1 = 1100000 - 1;
  return gbh;
}

struct Encoded {
  ZELPointSet3 rec;  // the encoder's reconstruction
  GeometryBrickHeader gbh;  // as written, with the real point count
  Bytes data;
  std::string out;
};

Encoded
encodeSlice(
  const ZELPointSet3& points, const GeometryParameterSet& gps, GeometryBrickHeader gbh,
  const ZELPointSet3& border = ZELPointSet3(), TrisoupEncOpts opt = TrisoupEncOpts())
{
  Encoded e;
  e.rec = points;
  std::vector<std::unique_ptr<EntropyEncoderWrapper>> coders;
  coders.push_back(makeEncoder({false, true}));
  GeometryOctreeContexts ctx;
  testing::internal::CaptureStdout();
  try {
    encodeGeometryTrisoup(
      opt, OctreeEncOpts(), gps, gbh, e.rec, border, ctx, coders, CloudFrame(),
      SequenceParameterSet(), InterGeomEncOpts());
  }
  catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  e.out = testing::internal::GetCapturedStdout();
  gbh.footer.pointCountMinus1 = int(e.rec.getPointCount()) - 1;
  e.gbh = gbh;
  e.data = finish(*coders.back());
  return e;
}

ZELPointSet3
decodeSlice(const Encoded& e, const GeometryParameterSet& gps, bool colours, bool refl)
{
  auto dec = makeDecoder(e.data, {false, true});
  ZELPointSet3 cloud;
  cloud.setColorsPresent(colours);
  cloud.setReflectancesPresent(refl);
  GeometryOctreeContexts ctx;
  GeometryBrickHeader gbh = e.gbh;
  decodeGeometryTrisoup(gps, gbh, cloud, ctx, *dec, nullptr, Vec3<int>(0, 0, 0));
  return cloud;
}

using Segment = std::pair<Vec3<int>, Vec3<int>>;

// The coded vertex of every unique segment (-1: none), read back from the
// encoder's data.
std::map<Segment, int>
codedVertices(const Encoded& e, const GeometryParameterSet& gps)
{
  auto dec = makeDecoder(e.data, {false, true});
  GeometryOctreeContexts ctx;
  GeometryBrickHeader gbh = e.gbh;
  ZELPointSet3 cloud;
  ringbuf<ZELOctree3Node> leaves;
  decodeGeometryOctree(
    gps, gbh, 0, cloud, ctx, *dec, &leaves, nullptr, ZELPointSet3(), Vec3<int>(0, 0, 0));
  const int w = 1 << trisoupNodeSizeLog2(gps, gbh);
  std::vector<uint16_t> patterns;
  std::vector<TrisoupNeighbourSlots> neighbours;
  determineTrisoupNeighbours(leaves, patterns, neighbours, w);
  std::vector<bool> flags;
  std::vector<uint8_t> vertices;
  decodeTrisoupVertices(flags, vertices, patterns, neighbours, trisoupBitDropped(gps, gbh), gps, gbh, *dec);
  const auto segs = uniqueSegments(leaves, gps, gbh, w);
  std::map<Segment, int> m;
  size_t next = 0;
  for (size_t i = 0; i < segs.size(); i++)
    m[{segs[i].start, segs[i].end}] = flags.at(i) ? vertices.at(next++) : -1;
  return m;
}

std::vector<std::string>
lines(const std::string& text)
{
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string s; std::getline(in, s);)
    v.push_back(s);
  return v;
}

}  // namespace

TEST(TrisoupSliceCoding, SearchDistanceFromThePointDensity)
{
  struct Case {
    bool improved;
    size_t points, nodes;
    int blockWidth, bitDropped;
    int distance;
    std::string printed;
  } cases[] = {
    // 8 x sqrt(250 / 1000) = 4; 4.1 rounds to 4.
    {true, 1000, 250, 8, 0, 4, "Estimation of sampling = 4\ndistanceSearchEncoder = 4\n"},
    {false, 1000, 250, 8, 0, 1, ""},
    {true, 1000, 1000, 8, 0, 8, "Estimation of sampling = 8\ndistanceSearchEncoder = 8\n"},
    // At least 1, and (1 << (3 - 2)) - 1 more for 3 dropped bits.
    {true, 1000000, 1, 8, 3, 2, "Estimation of sampling = 1\ndistanceSearchEncoder = 2\n"},
    // At most 8.
    {true, 1000, 1000, 64, 0, 8, "Estimation of sampling = 64\ndistanceSearchEncoder = 8\n"},
    // 16 x sqrt(0.01) = 1.6 (in single precision); 1.7 rounds to 2.
    {true, 100, 1, 16, 0, 2, "Estimation of sampling = 1.6\ndistanceSearchEncoder = 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    TrisoupEncOpts opt;
    opt.improvedEncoderEnabled = c.improved;
    testing::internal::CaptureStdout();
    EXPECT_EQ(trisoupSearchDistance(opt, c.points, c.nodes, c.blockWidth, c.bitDropped), c.distance);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
  }
}

// A point's block is its coordinates rounded down to the block width:
// -8 and -1 go to the block at -8, 0 and 7 to the block at 0.
TEST(TrisoupSliceCoding, BorderBlocks)
{
  ZELPointSet3 border;
  border.positions = {{7, 0, 0}, {-1, 0, 0}, {8, 3, 9}, {0, 0, 0}, {-8, 7, 0}, {3, 5, 1}};
  std::vector<int> sorted;
  std::vector<ZELOctree3Node> blocks;
  trisoupBorderBlocks(border, 8, sorted, blocks);
  ASSERT_EQ(blocks.size(), 3u);
  const Vec3<int> corners[] = {{-8, 0, 0}, {0, 0, 0}, {8, 0, 8}};
  const std::vector<int> members[] = {{1, 4}, {0, 3, 5}, {2}};
  for (size_t b = 0; b < 3; b++) {
    SCOPED_TRACE(b);
    EXPECT_EQ(blocks[b].pos, corners[b]);
    std::vector<int> in(sorted.begin() + blocks[b].start, sorted.begin() + blocks[b].end);
    std::sort(in.begin(), in.end());
    EXPECT_EQ(in, members[b]);
  }
  EXPECT_EQ(blocks[2].end, 6u);

  border.positions = {{-1, 0, 0}, {-8, 0, 0}};
  trisoupBorderBlocks(border, 8, sorted, blocks);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].end - blocks[0].start, 2u);
  border.positions.clear();
  trisoupBorderBlocks(border, 8, sorted, blocks);
  EXPECT_TRUE(blocks.empty());
}

TEST(TrisoupSliceCoding, HeaderCountsAndValues)
{
  struct Count {
    size_t segments;
    int minus1, bitsMinus1;
  } counts[] = {{1, 0, 0}, {2, 1, 0}, {3, 2, 1}, {12, 11, 3}, {17, 16, 4}};
  for (const auto& c : counts) {
    GeometryBrickHeader gbh;
    setTrisoupSegmentCount(gbh, c.segments);
    EXPECT_EQ(gbh.trisoupNumSegmentsMinus1, c.minus1) << c.segments;
    EXPECT_EQ(gbh.trisoupNumSegmentsBitsMinus1, c.bitsMinus1) << c.segments;
  }

  const auto gps = trisoupGps();
  // Vertex bits 0 keep every bit, as do more bits than a block edge has.
  EXPECT_EQ(trisoupBitDropped(gps, trisoupGbh(4, 0)), 0);
  EXPECT_EQ(trisoupBitDropped(gps, trisoupGbh(4, 9)), 0);
  EXPECT_EQ(trisoupBitDropped(gps, trisoupGbh(4, 1)), 3);
  GeometryBrickHeader gbh = trisoupGbh(3);
  EXPECT_EQ(trisoupSampling(gbh), 1u);
  EXPECT_NO_THROW(checkTrisoupHeader(gps, gbh));
  gbh.trisoupSamplingValueMinus1 = -2;
  EXPECT_EQ(trisoupSampling(gbh), 4294967295u);
  EXPECT_NO_THROW(checkTrisoupHeader(gps, gbh));
  gbh.trisoupSamplingValueMinus1 = -1;
  EXPECT_THROW(checkTrisoupHeader(gps, gbh), std::runtime_error);
  for (int L : {0, 1, 8, 31}) {
    SCOPED_TRACE(L);
    EXPECT_THROW(checkTrisoupHeader(gps, trisoupGbh(L)), std::runtime_error);
  }
  EXPECT_NO_THROW(checkTrisoupHeader(gps, trisoupGbh(2)));
  EXPECT_NO_THROW(checkTrisoupHeader(gps, trisoupGbh(7)));
}

TEST(TrisoupSliceCoding, EncoderRefusesWhatItCannotCode)
{
  const auto gps = sliceGps();
  EXPECT_THROW(encodeSlice(ZELPointSet3(), gps, sliceGbh(3, 5)), std::runtime_error);
  const auto points = plane({0, 0, 0}, 8, 8);
  EXPECT_THROW(encodeSlice(points, gps, sliceGbh(1, 5)), std::runtime_error);
  EXPECT_THROW(encodeSlice(points, gps, sliceGbh(8, 8)), std::runtime_error);
  EXPECT_THROW(encodeSlice(points, gps, sliceGbh(3, 21)), std::runtime_error);
  auto negative = gps;
  negative.trisoup_sampling_value = -3;
  EXPECT_THROW(encodeSlice(points, negative, sliceGbh(3, 5)), std::runtime_error);
}

// The decoder rebuilds the encoder's points in the same order, for slice
// boxes the engine makes (far side) and ones only a caller sets (near
// side); the input's colour and reflectance streams stay enabled, the
// frame-index stream stays off.
TEST(TrisoupSliceCoding, DecoderRebuildsTheEncodersSlice)
{
  const ZELPointSet3 points = plane({5, 3, 2}, 22, 19);
  const auto box = points.computeBoundingBox();
  struct Case {
    const char* what;
    bool nearCut, farCut;
    int sampling;
  } cases[] = {
    {"cubic nodes", false, false, 0},
    {"far side", false, true, 0},
    {"near side", true, false, 0},
    {"both sides", true, true, 0},
    {"both sides, sampling 2", true, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto gps = sliceGps(c.nearCut, c.farCut);
    gps.trisoup_sampling_value = c.sampling;
    auto gbh = sliceGbh(3, 5);
    if (c.nearCut) {
      gbh.trisoupNearCornerBits = 3;
      gbh.trisoupNearCorner = box.min;
    }
    if (c.farCut) {
      gbh.trisoupFarExtentBits = 5;
      gbh.trisoupFarExtent = box.max - (c.nearCut ? box.min : Vec3<int>(0, 0, 0));
    }
    const Encoded e = encodeSlice(points, gps, gbh);
    ASSERT_GT(e.rec.getPointCount(), 0u);
    EXPECT_TRUE(e.rec.hasColors());
    EXPECT_TRUE(e.rec.hasReflectances());
    EXPECT_EQ(e.gbh.trisoupSamplingValueMinus1, std::max(c.sampling, 1) - 1);
    const ZELPointSet3 decoded = decodeSlice(e, gps, true, true);
    EXPECT_EQ(decoded.positions, e.rec.positions);
    EXPECT_TRUE(decoded.hasColors());
    EXPECT_TRUE(decoded.hasReflectances());
    EXPECT_FALSE(decoded.hasFrameIndexes());
    EXPECT_EQ(decoded.colors.size(), decoded.positions.size());
    EXPECT_EQ(decoded.reflectances.size(), decoded.positions.size());
    // A near cut keeps the points inside the box.
    if (c.nearCut) {
      for (const auto& p : e.rec.positions)
        for (int k = 0; k < 3; k++)
          ASSERT_GE(p[k], box.min[k]);
    }
  }

  // The printed lines of one slice: 22 x 19 points in 4 x 3 blocks of 8
  // (the plane climbs 10 over the slice: one or two blocks high).
  const Encoded e = encodeSlice(points, sliceGps(), sliceGbh(3, 5));
  const auto out = lines(e.out);
  ASSERT_GE(out.size(), 7u);
  EXPECT_EQ(out[0], "Number of points = " + std::to_string(points.getPointCount()));
  EXPECT_EQ(out[1].rfind("Number of nodes = ", 0), 0u);
  EXPECT_EQ(out[2].rfind("Estimation of sampling = ", 0), 0u);
  EXPECT_EQ(out[3].rfind("distanceSearchEncoder = ", 0), 0u);
  EXPECT_EQ(out[4], "SliceBB: 0 0 0 0 0 0");
  EXPECT_EQ(out[5], "Loop on sampling for max 1100000 points ");
  EXPECT_EQ(
    out[6], "Sub-sampling 1 gives " + std::to_string(e.rec.getPointCount()) + " points ");
  EXPECT_EQ(out.size(), 7u);
}

// A slice's data cut short, with the header's segment and point counts
// made to match what the bytes left decode to: beyond the end the coder
// reads 0xFF, which still gives vertices and drifts, so only the end of
// the data tells such a brick apart.  It fails once its vertices, or its
// drifts, are read from beyond the end.
TEST(TrisoupSliceCoding, DataEndingBeforeTheVerticesOrDriftsFails)
{
  const auto gps = sliceGps();
  const Encoded e = encodeSlice(plane({5, 3, 2}, 22, 19), gps, sliceGbh(3, 5));
  ASSERT_EQ(decodeSlice(e, gps, false, false).positions, e.rec.positions);

  // The data up to a length decoded without any check of its end: the
  // header that matches it and how far each part read beyond the end.
  struct Unchecked {
    GeometryBrickHeader gbh;
    uint64_t pastVertices, pastDrifts;
  };
  auto decodeUnchecked = [&](const Bytes& data) -> std::optional<Unchecked> {
    Unchecked u{e.gbh, 0, 0};
    auto dec = makeDecoder(data, {false, true});
    GeometryOctreeContexts ctx;
    ZELPointSet3 cloud;
    ringbuf<ZELOctree3Node> leaves;
    try {
      decodeGeometryOctree(
        gps, u.gbh, 0, cloud, ctx, *dec, &leaves, nullptr, ZELPointSet3(), Vec3<int>(0, 0, 0));
      const int w = 1 << trisoupNodeSizeLog2(gps, u.gbh);
      const int bitDropped = trisoupBitDropped(gps, u.gbh);
      std::vector<uint16_t> patterns;
      std::vector<TrisoupNeighbourSlots> neighbours;
      determineTrisoupNeighbours(leaves, patterns, neighbours, w);
      u.gbh.trisoupNumSegmentsMinus1 = int(patterns.size()) - 1;
      std::vector<bool> flags;
      std::vector<uint8_t> vertices;
      decodeTrisoupVertices(flags, vertices, patterns, neighbours, bitDropped, gps, u.gbh, *dec);
      u.pastVertices = dec->bytesReadPastEnd();
      ZELPointSet3 rec;
      std::vector<CentroidDrift> drifts;
      decodeTrisoupCommon(
        leaves, flags, vertices, drifts, cloud, rec, gps, u.gbh, w, trisoupSampling(u.gbh),
        bitDropped, u.gbh.trisoupCentroidResidualEnabled, true, u.gbh.trisoupHaloEnabled,
        u.gbh.trisoupAdaptiveHaloEnabled, u.gbh.trisoupFineRayTracingEnabled, dec.get(),
        size_t(1) << 24);
      u.pastDrifts = dec->bytesReadPastEnd();
      if (rec.getPointCount() == 0)
        return std::nullopt;
      u.gbh.footer.pointCountMinus1 = int(rec.getPointCount()) - 1;
    }
    catch (const std::runtime_error&) {
      // The octree itself ends early: refused before and after.
      return std::nullopt;
    }
    return u;
  };

  // The longest cuts whose vertices, and whose drifts only, are read from
  // beyond the end.
  std::optional<std::pair<Bytes, Unchecked>> vertexCut, driftCut;
  for (size_t keep = e.data.size(); keep-- > 0 && !(vertexCut && driftCut);) {
    const Bytes data(e.data.begin(), e.data.begin() + ptrdiff_t(keep));
    const auto u = decodeUnchecked(data);
    if (!u)
      continue;
    if (!vertexCut && u->pastVertices > 2)
      vertexCut.emplace(data, *u);
    if (!driftCut && u->pastVertices <= 2 && u->pastDrifts > 2)
      driftCut.emplace(data, *u);
  }
  ASSERT_TRUE(vertexCut);
  ASSERT_TRUE(driftCut);

  for (const auto& [cut, message] :
       {std::pair{*vertexCut, "geometry brick: trisoup data ends before its vertices do"},
        std::pair{*driftCut, "geometry brick: trisoup data ends before its centroid drifts do"}}) {
    SCOPED_TRACE(message);
    auto dec = makeDecoder(cut.first, {false, true});
    ZELPointSet3 cloud;
    GeometryOctreeContexts ctx;
    GeometryBrickHeader gbh = cut.second.gbh;
    try {
      decodeGeometryTrisoup(gps, gbh, cloud, ctx, *dec, nullptr, Vec3<int>(0, 0, 0));
      ADD_FAILURE() << "decoded " << cloud.getPointCount() << " points";
    }
    catch (const std::runtime_error& err) {
      EXPECT_STREQ(err.what(), message);
    }
  }
}

// A plane cut at x = 16, each half coded with the other's points as its
// border: the edges of the face x = 16 get the same vertices in both
// halves; without border points they do not.  (The far side of the
// halves' boxes would cut the left half's blocks at its last point, so
// the nodes are cubic.)
TEST(TrisoupSliceCoding, BorderPointsMakeSharedFacesAgree)
{
  // Steep enough along x that the points on either side of the face lie
  // a voxel apart.
  const ZELPointSet3 all = plane({0, 0, 0}, 32, 24, 0.7);
  ZELPointSet3 left, right;
  for (const auto& p : all.positions)
    (p[0] < 16 ? left : right).positions.push_back(p);
  const auto gps = sliceGps();

  // Points on the edge lines only: with the improved encoder each half
  // would search a distance of its own density.
  TrisoupEncOpts opt;
  opt.improvedEncoderEnabled = false;
  auto faceVertices = [&](const ZELPointSet3& half, const ZELPointSet3& border) {
    const Encoded e = encodeSlice(half, gps, sliceGbh(3, 5), border, opt);
    std::map<Segment, int> face;
    for (const auto& [seg, v] : codedVertices(e, gps))
      if (seg.first[0] == 16 && seg.second[0] == 16)
        face[seg] = v;
    return face;
  };
  // The face's edges that both halves have (blocks on either side).
  auto shared = [](const std::map<Segment, int>& a, const std::map<Segment, int>& b) {
    std::vector<std::pair<int, int>> pairs;
    for (const auto& [seg, v] : a)
      if (b.count(seg))
        pairs.push_back({v, b.at(seg)});
    return pairs;
  };
  const auto with = shared(faceVertices(left, right), faceVertices(right, left));
  ASSERT_GE(with.size(), 6u);
  int withVertex = 0;
  for (const auto& [a, b] : with) {
    EXPECT_EQ(a, b);
    withVertex += a >= 0;
  }
  EXPECT_GE(withVertex, 3);

  const auto without =
    shared(faceVertices(left, ZELPointSet3()), faceVertices(right, ZELPointSet3()));
  int differ = 0;
  for (const auto& [a, b] : without)
    differ += a != b;
  EXPECT_GT(differ, 0);
}
