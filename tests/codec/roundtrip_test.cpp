// Frames through the encoder and back through the decoder: the decoder's
// frames must equal the encoder's reconstruction, point for point.

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "codec/coordinate_conversion.h"
#include "codec/engine_fixture.h"
#include "syntax/io_hls.h"

namespace zel {
namespace {

using namespace test;

// Codes synthetic clouds and checks the decoded frames against the encoder's own reconstruction,
// and in places also against headers, slices or counts worked out independently. encode() runs one
// encoder over a sequence and gathers reconstructions, payloads and completed settings in a Coded;
// decode() plays the payloads, in the same order, into one decoder and closes the stream.
// expectSameFrame then compares the frames pair by pair. Tests that need no more than this call
// expectRoundTrip, while those that parse bricks or decode in part keep the Coded and call the
// steps themselves.
struct Coded {
  // The settings as the encoder left them (templates completed).
  EncoderParams params;
  std::vector<CloudFrame> recon;
  std::vector<PayloadBuffer> payloads;
  // Running totals: if frame 0 gives 5 payloads and frame 1 gives 4, the entries are 5 and 9, so
  // frame i starts at entry i - 1, or at 0 for the first frame.
  std::vector<size_t> framePayloadEnds;
  // Besides the payloads it holds the recoloured slices and their origins, which some tests use to
  // work out the expected result.
  PayloadCollector collector;
};

// params is a copy that compress() may complete, and the same copy serves the whole sequence. The
// caller's settings therefore stay as they were, and the completed ones must be read from the
// returned Coded.
Coded
encode(EncoderParams params, const std::vector<ZELPointSet3>& frames)
{
  Coded out;
  ZELKOREncoder3 encoder;
  for (const auto& frame : frames) {
    CloudFrame recon;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. After a failure the reconstruction is still stored, so indices
    // keep matching the input frames.
    EXPECT_EQ(encoder.compress(frame, &params, &out.collector, &recon), 0);
    out.recon.push_back(recon);
    out.framePayloadEnds.push_back(out.collector.payloads.size());
  }
  out.payloads = out.collector.payloads;
  out.params = params;
  return out;
}

// Feeds every payload, then the end of the stream; the result of the first
// call that does not return 0, else 0.
int
decode(
  const std::vector<PayloadBuffer>& payloads, FrameCollector* sink,
  DecoderParams dp = DecoderParams())
{
  ZELKORDecoder3 decoder(dp);
  for (const auto& buf : payloads) {
    const int r = decoder.decompress(&buf, sink);
    // Leaving here skips the null buffer below, so the stream is not ended after an error.
    if (r)
      return r;
  }
  return decoder.decompress(nullptr, sink);
}

// The ASSERT on the point count leaves just this function; a caller looping over frames goes on to
// the next one. The trace names the frame in any failure.
void
expectSameFrame(const CloudFrame& a, const CloudFrame& b, size_t index)
{
  SCOPED_TRACE("frame " + std::to_string(index));
  EXPECT_EQ(a.frameNum, b.frameNum);
  EXPECT_EQ(a.outputFpBits, b.outputFpBits);
  EXPECT_EQ(a.outputOrigin, b.outputOrigin);
  ASSERT_EQ(a.cloud.getPointCount(), b.cloud.getPointCount());
  EXPECT_EQ(a.cloud.positions, b.cloud.positions);
  EXPECT_EQ(a.cloud.hasColors(), b.cloud.hasColors());
  EXPECT_EQ(a.cloud.hasReflectances(), b.cloud.hasReflectances());
  // If just one side has colours, the flag comparison above has already reported it, and there is
  // nothing to compare here. The reflectances are treated the same way.
  if (a.cloud.hasColors() && b.cloud.hasColors()) {
    EXPECT_TRUE(a.cloud.colors == b.cloud.colors);
  }
  if (a.cloud.hasReflectances() && b.cloud.hasReflectances()) {
    EXPECT_EQ(a.cloud.reflectances, b.cloud.reflectances);
  }
}

void
expectRoundTrip(
  const EncoderParams& params, const std::vector<ZELPointSet3>& frames)
{
  Coded coded = encode(params, frames);
  FrameCollector sink;
  ASSERT_EQ(decode(coded.payloads, &sink), 0);
  ASSERT_EQ(sink.frames.size(), coded.recon.size());
  for (size_t i = 0; i < sink.frames.size(); i++)
    expectSameFrame(coded.recon[i], sink.frames[i], i);
}

// The third and fourth arguments of randomCloud change with the frame: frame 2 gets 102 and {14,
// 3, 11}. Consecutive frames thus differ in more than one respect, and their offset moves by 7
// along x.
std::vector<ZELPointSet3>
randomFrames(int count, size_t points, int extent, bool colours, bool refl)
{
  std::vector<ZELPointSet3> frames;
  for (int i = 0; i < count; i++)
    frames.push_back(
      randomCloud(points, extent, 100 + i, {7 * i, 3, 11}, colours, refl));
  return frames;
}

TEST(EngineRoundTrip, GeometryOnlyMultiFrameMultiSlice)
{
  auto params = encoderParams();
  params.partition.partitionMethod = PartitionMethod::NPointSpans;
  params.partition.sliceMaxPoints = 700;
  params.partition.sliceMinPoints = 100;
  const auto frames = randomFrames(3, 2000, 64, false, false);

  Coded coded = encode(params, frames);
  // Adding the comparison counts one for each geometry brick.
  int bricks = 0;
  for (const auto& buf : coded.payloads)
    bricks += buf.type == kGeometryBrick;
  // 2000 points at no more than 700 a slice need three slices, so about nine bricks are expected.
  // More than six over three frames proves that at least one frame was cut into three.
  EXPECT_GT(bricks, 3 * 2);

  FrameCollector sink;
  ASSERT_EQ(decode(coded.payloads, &sink), 0);
  ASSERT_EQ(sink.frames.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    expectSameFrame(coded.recon[i], sink.frames[i], i);
    // Frame numbers count up from 0 in output order.
    EXPECT_EQ(sink.frames[i].frameNum, int(i));
  }
}

TEST(EngineRoundTrip, AttributesByEveryMethodBuiltSoFar)
{
  using E = AttributeEncoding;
  struct Case {
    const char* what;
    std::vector<AttrConfig> attrs;
  } cases[] = {
    {"prediction",
     {{Attr::Colour, E::Pred, 4, 3}, {Attr::Reflectance, E::Pred, 10, 3}}},
    {"lifting",
     {{Attr::Colour, E::Lift, 22, 4}, {Attr::Reflectance, E::Lift, 4, 2}}},
    {"raw", {{Attr::Colour, E::Raw}, {Attr::Reflectance, E::Raw}}},
    {"mixed", {{Attr::Colour, E::Lift, 28, 3}, {Attr::Reflectance, E::Raw}}},
    {"one LoD", {{Attr::Colour, E::Pred, 4, 0}}},
    {"16-bit reflectance",
     {{Attr::Reflectance, E::Pred, 4, 2, 16}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // 1500 points with at most 900 in a slice make more than one slice a frame, so attributes are
    // also coded across slice changes.
    auto params = encoderParams(c.attrs);
    params.partition.partitionMethod = PartitionMethod::NPointSpans;
    params.partition.sliceMaxPoints = 900;
    params.partition.sliceMinPoints = 100;
    // The clouds carry colour and reflectance even for the rows that code just one of them. That
    // does no harm, as the comparison is between reconstruction and decoded frame and not with the
    // input.
    expectRoundTrip(params, randomFrames(2, 1500, 40, true, true));
  }
}

TEST(EngineRoundTrip, DuplicatesKeptOrMerged)
{
  for (bool merge : {false, true}) {
    SCOPED_TRACE(merge ? "merged" : "kept");
    auto params = encoderParams({{Attr::Colour}, {Attr::Reflectance}});
    params.gps.mergeDuplicatedPoints = merge;
    // A small cube holds many duplicate positions.
    auto frames = randomFrames(2, 3000, 12, true, true);
    Coded coded = encode(params, frames);
    // Merged, one point per distinct input position (the scale is one).
    std::set<Vec3<int>> distinct(frames[0].positions.begin(), frames[0].positions.end());
    // Guards the count below: without duplicates both settings would expect 3000 points and the
    // test could not tell them apart. A cube of edge 12 has 1728 cells, so 3000 points must share
    // some.
    ASSERT_LT(distinct.size(), 3000u);
    EXPECT_EQ(coded.recon[0].cloud.getPointCount(), merge ? distinct.size() : 3000u);
    FrameCollector sink;
    ASSERT_EQ(decode(coded.payloads, &sink), 0);
    ASSERT_EQ(sink.frames.size(), 2u);
    for (size_t i = 0; i < 2; i++)
      expectSameFrame(coded.recon[i], sink.frames[i], i);
  }
}

TEST(EngineRoundTrip, SeveralTiles)
{
  auto params = encoderParams({{Attr::Colour}, {Attr::Reflectance}});
  // An extent of 100 cut into tiles of 40 gives about three tiles along each axis.
  params.partition.tileSize = 40;
  const auto frames = randomFrames(2, 1500, 100, true, true);

  Coded coded = encode(params, frames);
  int inventories = 0;
  for (const auto& buf : coded.payloads)
    inventories += buf.type == kTileInventory;
  // One inventory per frame, not one for the sequence.
  EXPECT_EQ(inventories, 2);

  FrameCollector sink;
  ASSERT_EQ(decode(coded.payloads, &sink), 0);
  ASSERT_EQ(sink.frames.size(), 2u);
  for (size_t i = 0; i < 2; i++)
    expectSameFrame(coded.recon[i], sink.frames[i], i);
}

TEST(EngineRoundTrip, EntropyContinuationAcrossSlices)
{
  for (bool bypassStream : {false, true}) {
    SCOPED_TRACE(bypassStream ? "bypass stream" : "plain");
    auto params = encoderParams({{Attr::Colour}, {Attr::Reflectance}});
    params.sps.entropyContinuationEnabled = true;
    params.sps.cabac_bypass_stream_enabled_flag = bypassStream;
    // The two flags are set opposite to each other, so the runs cover a bypass stream with this
    // flag off and no bypass stream with it on.
    params.sps.bypassBinCodingWithoutProbUpdate = !bypassStream;
    params.partition.partitionMethod = PartitionMethod::NPointSpans;
    params.partition.sliceMaxPoints = 500;
    params.partition.sliceMinPoints = 100;
    const auto frames = randomFrames(2, 1600, 64, true, true);

    Coded coded = encode(params, frames);
    // Every slice but the first of a frame continues the previous one.
    std::vector<bool> continued;
    // The brick headers are parsed with the completed parameter sets from the Coded, since the
    // local params were only copied into the encoder.
    for (const auto& buf : coded.payloads)
      if (buf.type == kGeometryBrick)
        continued.push_back(
          parseGbh(coded.params.sps, coded.params.gps, buf).entropyContinuationFlag);
    // 1600 points at no more than 500 a slice need four slices, and two frames make eight bricks.
    ASSERT_EQ(continued.size(), 8u);
    // Bricks 0 and 4 open a frame and start with fresh contexts; bricks 1 to 3 and 5 to 7
    // continue.
    for (size_t i = 0; i < continued.size(); i++)
      EXPECT_EQ(continued[i], i % 4 != 0) << "brick " << i;

    FrameCollector sink;
    ASSERT_EQ(decode(coded.payloads, &sink), 0);
    ASSERT_EQ(sink.frames.size(), 2u);
    for (size_t i = 0; i < 2; i++)
      expectSameFrame(coded.recon[i], sink.frames[i], i);
  }
}

TEST(EngineRoundTrip, GeometryToolsAndStreams)
{
  // A plain function pointer is enough for apply because the lambdas capture nothing.
  struct Case {
    const char* what;
    void (*apply)(EncoderParams&);
  } cases[] = {
    {"cubic octree", [](EncoderParams& p) { p.gps.qtbtEnabled = false; }},
    {"bytewise occupancy",
     [](EncoderParams& p) {
       p.gps.bitwiseOccupancyCoding = false;
       p.gps.planarEnabled = false;
     }},
    {"direct coding",
     [](EncoderParams& p) {
       p.gps.inferredDirectCodingMode = 1;
       p.gps.planarModeIdcmUseMinus1 = 31;
     }},
    {"neighbour atlas",
     [](EncoderParams& p) {
       p.gps.neighbourAvailBoundaryLog2Minus1 = 7;
       p.gps.adjacentChildContextualization = true;
     }},
    {"three streams", [](EncoderParams& p) { p.gbh.numExtraOctreeStreamLevels = 2; }},
    {"three chunked streams",
     [](EncoderParams& p) {
       p.gbh.numExtraOctreeStreamLevels = 2;
       p.sps.cabac_bypass_stream_enabled_flag = true;
       p.sps.bypassBinCodingWithoutProbUpdate = false;
     }},
    // More streams than the tree has levels: only as many as are used are
    // set up, instead of one worst-case buffer per requested stream.
    {"stream count beyond the tree depth",
     [](EncoderParams& p) { p.gbh.numExtraOctreeStreamLevels = 1 << 20; }},
    {"bypass with probability update",
     [](EncoderParams& p) { p.sps.bypassBinCodingWithoutProbUpdate = false; }},
    {"axis order zyx", [](EncoderParams& p) { p.sps.geometry_axis_order = AxisOrder::kZYX; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto params = encoderParams({{Attr::Colour}});
    // Each case changes its own new parameter set, so no tool setting leaks into the next row.
    c.apply(params);
    expectRoundTrip(params, randomFrames(2, 2500, 200, true, false));
  }
}

TEST(EngineRoundTrip, DenseSurfaceWithScaledCoordinates)
{
  auto params = encoderParams({{Attr::Colour}, {Attr::Reflectance}});
  // Coding at half the input resolution merges neighbouring points; the
  // global scale of 2 is carried to the output.
  params.codingScale = 0.5;
  std::vector<ZELPointSet3> frames = {
    sphereCloud(30, {100, 200, 300}), sphereCloud(31, {102, 200, 298})};
  Coded coded = encode(params, frames);
  // The scale is the inverse of the coding scale, 1 / 0.5 = 2 / 1. It is read from the returned
  // settings because encode() worked on a copy of params.
  const Rational g = coded.params.sps.globalScale;
  EXPECT_EQ(g.numerator, 2);
  EXPECT_EQ(g.denominator, 1);
  FrameCollector sink;
  ASSERT_EQ(decode(coded.payloads, &sink), 0);
  ASSERT_EQ(sink.frames.size(), 2u);
  for (size_t i = 0; i < 2; i++)
    expectSameFrame(coded.recon[i], sink.frames[i], i);
}

TEST(EngineRoundTrip, PartialDecodingBySkippedLevels)
{
  auto params = encoderParams({{Attr::Colour}, {Attr::Reflectance}});
  params.partition.partitionMethod = PartitionMethod::NPointSpans;
  params.partition.sliceMaxPoints = 1500;
  params.partition.sliceMinPoints = 100;
  const auto frames = randomFrames(2, 3000, 256, true, true);
  Coded coded = encode(params, frames);

  // Starts from the full reconstruction, so the first skip must already lose points, and each
  // further skip must lose more than the one before.
  size_t previous = coded.recon[0].cloud.getPointCount();
  for (int skip : {1, 2, 3}) {
    SCOPED_TRACE("skip " + std::to_string(skip));
    DecoderParams dp;
    dp.skipOctreeLayers = skip;
    FrameCollector sink;
    ASSERT_EQ(decode(coded.payloads, &sink, dp), 0);
    ASSERT_EQ(sink.frames.size(), 2u);
    const size_t n = sink.frames[0].cloud.getPointCount();
    EXPECT_LT(n, previous);
    EXPECT_GT(n, 0u);
    // Attributes must shrink together with the geometry: one colour and one reflectance for each
    // point that is left.
    EXPECT_EQ(sink.frames[0].cloud.colors.size(), n);
    EXPECT_EQ(sink.frames[0].cloud.reflectances.size(), n);
    previous = n;
  }

  // Without direct coding a decoder that skips s levels rebuilds one point
  // per occupied node of size 2^s of each slice, the nodes counted from
  // the slice's origin.
  const auto& slices = coded.collector.recoloured;
  ASSERT_EQ(slices.size(), 4u);  // two frames of two slices
  for (int skip : {1, 2, 3, 5}) {
    size_t expected = 0;
    // Slices 0 and 1 belong to frame 0, the frame whose size is checked below.
    for (size_t i = 0; i < 2; i++) {
      // A new set per slice, because slices are decoded separately: nodes at the same place in two
      // slices count twice.
      std::set<Vec3<int>> nodes;
      // The shift rounds down to the node index. With skip 2, coordinates 12 to 15 all give 3 and
      // fall into one node of size 4.
      for (const auto& pos : slices[i].positions)
        nodes.insert(Vec3<int>(pos[0] >> skip, pos[1] >> skip, pos[2] >> skip));
      expected += nodes.size();
    }
    DecoderParams dp;
    dp.skipOctreeLayers = skip;
    FrameCollector sink;
    ASSERT_EQ(decode(coded.payloads, &sink, dp), 0);
    EXPECT_EQ(sink.frames[0].cloud.getPointCount(), expected) << skip;
  }

  // Skipping more levels than a slice codes leaves one point per slice;
  // the attribute decoder works on the levels the geometry really skipped.
  DecoderParams dp;
  // Far beyond the depth of these slices: an extent of 256 is 2^8, so about eight levels already
  // cover it.
  dp.skipOctreeLayers = 40;
  FrameCollector sink;
  ASSERT_EQ(decode(coded.payloads, &sink, dp), 0);
  ASSERT_EQ(sink.frames.size(), 2u);
  // Two slices in the frame, so two points.
  EXPECT_EQ(sink.frames[0].cloud.getPointCount(), 2u);
  EXPECT_EQ(sink.frames[0].cloud.colors.size(), 2u);
}

TEST(EngineRoundTrip, PartialDecodingByPointLimit)
{
  auto params = encoderParams({{Attr::Colour}});
  // Both tests that decode with a point limit turn this on before encoding.
  params.gps.pointCountMetadata = true;
  const auto frames = randomFrames(2, 4000, 512, true, false);
  Coded coded = encode(params, frames);

  {
    // A limit above the slice size decodes everything.
    DecoderParams dp;
    // Above the 4000 points of a frame.
    dp.decodeMaxPoints = 5000;
    FrameCollector sink;
    ASSERT_EQ(decode(coded.payloads, &sink, dp), 0);
    ASSERT_EQ(sink.frames.size(), 2u);
    for (size_t i = 0; i < 2; i++)
      expectSameFrame(coded.recon[i], sink.frames[i], i);
  }
  for (int limit : {2000, 300, 20}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    DecoderParams dp;
    dp.decodeMaxPoints = limit;
    // A configured skip count is replaced by the one the limit gives.
    dp.skipOctreeLayers = 9;
    FrameCollector sink;
    ASSERT_EQ(decode(coded.payloads, &sink, dp), 0);
    ASSERT_EQ(sink.frames.size(), 2u);
    for (const auto& frame : sink.frames) {
      // Whole levels are dropped, so the count can fall well below the limit. Nodes of size 64 in
      // an extent of 512 number at most 8 * 8 * 8 = 512, which fits 2000 but may not fit 300. The
      // limit works on slices while this checks the frame, so it relies on the frame not being
      // split.
      EXPECT_LT(frame.cloud.getPointCount(), size_t(limit));
      EXPECT_GT(frame.cloud.getPointCount(), 0u);
    }
  }
}

TEST(EngineRoundTrip, RecolouredSlicesCarryTheirOrigin)
{
  auto params = encoderParams({{Attr::Colour}});
  params.partition.partitionMethod = PartitionMethod::NPointSpans;
  params.partition.sliceMaxPoints = 400;
  params.partition.sliceMinPoints = 100;
  const auto frames = randomFrames(1, 1000, 64, true, false);
  Coded coded = encode(params, frames);

  // The slices handed over, moved by their origins and joined, are the
  // frame as coded (a global scale of one leaves positions as they are).
  const auto& slices = coded.collector.recoloured;
  // 1000 points at no more than 400 a slice need three slices.
  ASSERT_EQ(slices.size(), 3u);
  // Kept as a list and not a set, so the comparison also pins the order: slices in coding order,
  // and points in their order within the slice.
  std::vector<Vec3<int>> joined;
  for (size_t i = 0; i < slices.size(); i++)
    for (const auto& pos : slices[i].positions)
      joined.push_back(pos + coded.collector.recolouredOrigins[i]);
  EXPECT_EQ(joined, coded.recon[0].cloud.positions);
}

}  // namespace
}  // namespace zel

namespace zel {
namespace {

using namespace test;

// A spinning scanner: every laser sweeps one turn in `steps` azimuths, the
// range varying smoothly with the azimuth, reflectance with the range.
ZELPointSet3
lidarScan(const std::vector<double>& elevations, int steps, Vec3<int> head, double phase)
{
  // Points are laid out laser by laser, each with its full turn. r is the horizontal distance from
  // the head, which is why the height is r * tan(theta). With angles in radians it stays within
  // about 2200 to 3800, shifted by 100 * theta.
  ZELPointSet3 cloud;
  cloud.setReflectancesPresent(true);
  for (double theta : elevations) {
    for (int j = 0; j < steps; j++) {
      const double phi = 2 * M_PI * j / steps + phase;
      const double r = 3000 + 800 * std::sin(3 * phi) + 100 * theta;
      const size_t i = cloud.getPointCount();
      // Growing by one point first makes index i valid for both the position and the reflectance
      // written below.
      cloud.resize(i + 1);
      cloud[i] = {
        head[0] + int(std::lround(r * std::cos(phi))),
        head[1] + int(std::lround(r * std::sin(phi))),
        head[2] + int(std::lround(r * std::tan(theta)))};
      // Keeps the low eight bits, so the value wraps as the range grows: 3000 gives 184.
      cloud.getReflectance(i) = uint16_t(int(r) & 255);
    }
  }
  return cloud;
}

TEST(EngineRoundTrip, AngularOctreeWithSphericalAttributes)
{
  // Sixteen elevations from -15 to 15 degrees in steps of 2, held in radians.
  std::vector<double> elevations;
  for (int l = 0; l < 16; l++)
    elevations.push_back((-15.0 + 2.0 * l) * M_PI / 180);
  // Far enough from zero to keep coordinates positive: the scan reaches at most about 3830 from
  // the head in x and y, and about 1030 in z.
  const Vec3<int> head(5000, 5000, 2000);

  struct Case {
    const char* what;
    bool spherical;
    bool zCompensation;
    int idcm;
  } cases[] = {
    {"cartesian attributes", false, false, 0},
    {"spherical attributes", true, false, 0},
    {"spherical, direct coding", true, false, 1},
    {"z compensation", true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto params = encoderParams({{Attr::Reflectance, AttributeEncoding::Pred, 10, 2}});
    auto& gps = params.gps;
    gps.angularEnabled = true;
    gps.zCompensationEnabled = c.zCompensation;
    gps.lidarHeadPosition = head;
    gps.disable_planar_IDCM_angluar = true;
    gps.inferredDirectCodingMode = c.idcm;
    gps.planarModeIdcmUseMinus1 = 31;
    gps.predGeomAzimuthQuantization = true;
    // The three lists must stay in step, one entry per laser, and match numLasers below.
    for (double theta : elevations) {
      // The tangent in fixed point with 18 fractional bits: 15 degrees gives 0.26795 * 262144,
      // rounded to 70241.
      gps.lasersTheta.push_back(int(std::lround(std::tan(theta) * 262144)));
      // The beams of lidarScan all leave from the height of the head, so no laser has an offset of
      // its own.
      gps.lasersZ.push_back(0);
      gps.lasersNumPhiPerTurn.push_back(500);
    }
    params.numLasers = 16;
    params.octree.qtbt.angularEnabled = true;
    params.octree.qtbt.angularMaxNodeMinDimLog2ToSplitZ = 8;
    params.octree.qtbt.angularMaxDiffToSplitZ = 1;
    params.aps[0].spherical_coord_flag = c.spherical;
    params.partition.partitionMethod = PartitionMethod::NPointSpans;
    // A scan has 16 * 300 = 4800 points and so fits into one slice.
    params.partition.sliceMaxPoints = 5000;
    params.partition.sliceMinPoints = 100;

    // The second scan is turned by 0.01, about half of the azimuth step 2 * pi / 300 = 0.021, so
    // its points fall between those of the first.
    const std::vector<ZELPointSet3> frames = {
      lidarScan(elevations, 300, head, 0.0), lidarScan(elevations, 300, head, 0.01)};
    Coded coded = encode(params, frames);
    if (c.spherical) {
      // The weights bring the box (0, 0, 0) .. (r, 25735, 15) to a common
      // range, r the largest distance of the head from the sides of the
      // sequence box in x and y (global scale 1), with the shift
      // attrSphericalMaxLog2 as azimuth quantisation is on.
      const auto& size = coded.params.sps.seqSizeWhd;
      const auto& h = coded.params.gps.lidarHeadPosition;
      // Size minus one is the last coordinate inside the box. With a size of 8001 and the head at
      // 5000 on both axes, the distances are 3000 and 5000, and r is 5000.
      const int32_t r = std::max(
        {std::abs(size[0] - 1 - h[0]), std::abs(h[0]), std::abs(h[1]),
         std::abs(size[1] - 1 - h[1])});
      const Box3<int32_t> box{{0, 0, 0}, {r, 25735, 15}};
      const auto w = normalisedAxesWeights(box, coded.params.attrSphericalMaxLog2);
      for (int k = 0; k < 3; k++)
        EXPECT_EQ(coded.params.aps[0].sphericalAxisWeights[k], w[k]) << k;
    }
    FrameCollector sink;
    ASSERT_EQ(decode(coded.payloads, &sink), 0);
    ASSERT_EQ(sink.frames.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
      expectSameFrame(coded.recon[i], sink.frames[i], i);
      // expectSameFrame does not compare the unit length, so it is checked here.
      EXPECT_EQ(coded.recon[i].outputUnitLength, sink.frames[i].outputUnitLength);
    }
  }
}

TEST(EngineRoundTrip, PartialDecodingOfSlicesThatContinueTheirContextsIsRefused)
{
  auto params = encoderParams({{Attr::Colour}});
  params.sps.entropyContinuationEnabled = true;
  params.gps.pointCountMetadata = true;
  params.partition.partitionMethod = PartitionMethod::NPointSpans;
  params.partition.sliceMaxPoints = 500;
  params.partition.sliceMinPoints = 100;
  // Four slices at no more than 500 points each, so there are slices that depend on an earlier
  // one.
  Coded coded = encode(params, randomFrames(1, 1600, 64, true, false));

  // The second slice continues from a first slice decoded in part: refused
  // before anything is decoded from it, and before the frame is output.
  for (int by : {0, 1}) {
    // Both ways of asking for less than the full slice are tried, one per pass: a skip count, then
    // a limit far below the slice size.
    DecoderParams dp;
    if (by == 0)
      dp.skipOctreeLayers = 1;
    else
      dp.decodeMaxPoints = 100;
    FrameCollector sink;
    testing::internal::CaptureStderr();
    // decode() stops at the first nonzero result, so the frame is never completed by an end of
    // stream.
    EXPECT_EQ(decode(coded.payloads, &sink, dp), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    // Slices count from 0, so slice 1 is the second; the first one was decoded in part without
    // complaint.
    EXPECT_NE(
      err.find("Error: geometry brick of slice 1 continues the entropy contexts of a "
               "partially decoded slice"),
      std::string::npos)
      << err;
    EXPECT_TRUE(sink.frames.empty());
  }

  // A point limit that every slice meets decodes all of it.
  DecoderParams dp;
  // The refusal depends on points really being left out, not on the option being set: this limit
  // exceeds all 1600 points, and the same stream then decodes to the full frame.
  dp.decodeMaxPoints = 100000;
  FrameCollector sink;
  ASSERT_EQ(decode(coded.payloads, &sink, dp), 0);
  ASSERT_EQ(sink.frames.size(), 1u);
  expectSameFrame(coded.recon[0], sink.frames[0], 0);
}

TEST(EngineRoundTrip, SliceAngularOriginsOnlyInTheAngularMode)
{
  // Without the angular mode the parameter set carries no slice angular
  // origin, so the brick headers must not either.
  auto params = encoderParams({{Attr::Colour}});
  params.sliceAngularOrigins = {10, 20, 30, 40, 50, 60};
  params.partition.partitionMethod = PartitionMethod::NPointSpans;
  params.partition.sliceMaxPoints = 600;
  params.partition.sliceMinPoints = 100;
  // A header field that the encoder writes and the decoder does not expect would shift the fields
  // after it, so a plain round trip shows the mismatch. 1000 points at no more than 600 a slice
  // give more than one header to parse.
  expectRoundTrip(params, randomFrames(1, 1000, 100, true, false));
}

}  // namespace
}  // namespace zel
