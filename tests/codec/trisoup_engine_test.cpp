// Trisoup slices through the frame encoder and the payload-driven decoder:
// the decoder's frames must equal the encoder's reconstruction in every
// configuration (also of sequences whose octree levels are predicted from
// the previous frame), the encoder prints its diagnostics, and damaged
// trisoup bricks fail cleanly.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_test_util.h"
#include "codec/engine_fixture.h"
#include "syntax/io_hls.h"

namespace zel {
namespace {

using namespace test;

// The settings as the option validation leaves them for trisoup slices of
// 2^nodeSizeLog2, with the option defaults of the trisoup tools.
EncoderParams
trisoupParams(int nodeSizeLog2, const std::vector<AttrConfig>& attrs = {{Attr::Colour}})
{
  auto p = encoderParams(attrs);
  useTrisoup(p, nodeSizeLog2);
  return p;
}

// A closed, coloured surface: a shell of radius 13 off the origin, so that
// no slice starts on a block boundary.
ZELPointSet3
shell(Vec3<int> centre = {23, 19, 17})
{
  return sphereCloud(13, centre);
}

struct Coded {
  std::vector<PayloadBuffer> payloads;
  std::vector<CloudFrame> recon;
  std::string out;
};

// With inter prediction every period-th frame is coded intra, as the
// encoding driver does.
Coded
encodeFrames(
  EncoderParams params, const std::vector<ZELPointSet3>& frames, int period = 1,
  const std::string& motionPath = "")
{
  Coded c;
  PayloadCollector collector;
  ZELKOREncoder3 encoder;
  encoder.motionVectorPath = motionPath;
  testing::internal::CaptureStdout();
  for (size_t i = 0; i < frames.size(); i++) {
    encoder.interFrame = params.gps.interPredictionEnabled && i % size_t(period) != 0;
    CloudFrame recon;
    encoder.compress(frames[i], &params, &collector, &recon);
    c.recon.push_back(recon);
  }
  c.out = testing::internal::GetCapturedStdout();
  c.payloads = collector.payloads;
  return c;
}

// Decodes the payloads; the frames output, and the result of the first
// call that failed (else 0).
int
decodeAll(
  const std::vector<PayloadBuffer>& payloads, std::vector<CloudFrame>* frames,
  std::string* message = nullptr, const DecoderParams& dp = DecoderParams())
{
  auto d = decodeCaptured(payloads, dp);
  if (frames)
    *frames = std::move(d.frames);
  if (message)
    *message = std::move(d.err);
  return d.result;
}

void
expectDecodedAsReconstructed(const Coded& coded, const DecoderParams& dp = DecoderParams())
{
  std::vector<CloudFrame> frames;
  std::string message;
  ASSERT_EQ(decodeAll(coded.payloads, &frames, &message, dp), 0) << message;
  ASSERT_EQ(frames.size(), coded.recon.size());
  for (size_t i = 0; i < frames.size(); i++) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const auto& a = coded.recon[i].cloud;
    const auto& b = frames[i].cloud;
    ASSERT_GT(a.getPointCount(), 0u);
    EXPECT_EQ(a.positions, b.positions);
    EXPECT_EQ(a.hasColors(), b.hasColors());
    EXPECT_EQ(a.hasReflectances(), b.hasReflectances());
    if (a.hasColors() && b.hasColors()) {
      EXPECT_TRUE(a.colors == b.colors);
    }
    if (a.hasReflectances() && b.hasReflectances()) {
      EXPECT_EQ(a.reflectances, b.reflectances);
    }
  }
}

// Levels to skip, given or derived from a point limit (the stream must
// carry point counts), do not apply to trisoup bricks.
void
expectDecodedWholeWhateverTheLevelsToSkip(const Coded& coded)
{
  DecoderParams skip;
  skip.skipOctreeLayers = 2;
  expectDecodedAsReconstructed(coded, skip);
  DecoderParams limit;
  limit.decodeMaxPoints = 10;
  expectDecodedAsReconstructed(coded, limit);
}

// The parameter sets as the decoder holds them.
struct Sets {
  SequenceParameterSet sps;
  GeometryParameterSet gps;
};

Sets
parameterSets(const std::vector<PayloadBuffer>& payloads)
{
  Sets s;
  for (const auto& buf : payloads) {
    if (buf.type == kSequenceParameterSet) {
      s.sps = parseSps(buf);
      convertXyzToStv(&s.sps);
    } else if (buf.type == kGeometryParameterSet) {
      s.gps = parseGps(buf);
      convertXyzToStv(s.sps, &s.gps);
      return s;
    }
  }
  return s;
}

std::vector<GeometryBrickHeader>
brickHeaders(const std::vector<PayloadBuffer>& payloads)
{
  const Sets s = parameterSets(payloads);
  std::vector<GeometryBrickHeader> out;
  for (const auto& buf : payloads)
    if (buf.type == kGeometryBrick)
      out.push_back(parseGbh(s.sps, s.gps, buf));
  return out;
}

std::vector<std::string>
linesStartingWith(const std::string& text, const std::string& prefix)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string s; std::getline(in, s);)
    if (s.compare(0, prefix.size(), prefix) == 0)
      lines.push_back(s);
  return lines;
}

TEST(TrisoupEngine, RoundTrips)
{
  using E = AttributeEncoding;
  struct Row {
    const char* what;
    int nodeSizeLog2;
    std::function<void(EncoderParams&)> apply;
    int frames = 1;
    std::vector<AttrConfig> attrs = {{Attr::Colour}};
    int radius = 13;
  };
  const Row rows[] = {
    {"node size 2", 2, nullptr},
    {"node size 3", 3, nullptr},
    {"node size 4", 4, nullptr},
    {"node size 5", 5, nullptr, 1, {{Attr::Colour}}, 30},
    {"fixed sampling 1", 3, [](EncoderParams& p) { p.gps.trisoup_sampling_value = 1; }},
    {"fixed sampling 3", 3, [](EncoderParams& p) { p.gps.trisoup_sampling_value = 3; }},
    {"search to the block width", 3,
     [](EncoderParams& p) { p.partition.sliceMaxPointsTrisoup = 1; }},
    {"vertex bits 1", 3, [](EncoderParams& p) { p.gbh.trisoupQuantizationBits = 1; }},
    {"vertex bits L - 1", 4, [](EncoderParams& p) { p.gbh.trisoupQuantizationBits = 3; }},
    {"vertex bits above L", 3, [](EncoderParams& p) { p.gbh.trisoupQuantizationBits = 5; }},
    {"no centroid drift", 3,
     [](EncoderParams& p) { p.gbh.trisoupCentroidResidualEnabled = false; }},
    {"no halo", 3, [](EncoderParams& p) { p.gbh.trisoupHaloEnabled = false; }},
    {"halo without adaptive halo, sampling 2", 3,
     [](EncoderParams& p) {
       p.gbh.trisoupAdaptiveHaloEnabled = false;
       p.gps.trisoup_sampling_value = 2;
     }},
    {"no fine rays", 3, [](EncoderParams& p) { p.gbh.trisoupFineRayTracingEnabled = false; }},
    {"edge lines only", 3, [](EncoderParams& p) { p.trisoup.improvedEncoderEnabled = false; }},
    {"cubic nodes", 3,
     [](EncoderParams& p) {
       p.gps.trisoupNonCubicNodeNearOriginSideEnabled = false;
       p.gps.trisoupNonCubicNodeFarFromOriginSideEnabled = false;
     }},
    {"far side only", 3,
     [](EncoderParams& p) { p.gps.trisoupNonCubicNodeNearOriginSideEnabled = false; }},
    {"cubic octree root", 3, [](EncoderParams& p) { p.gps.qtbtEnabled = false; }},
    {"node QP 8", 3,
     [](EncoderParams& p) {
       p.gps.positionQuantisationEnabled = true;
       p.gps.positionBaseQp = 8;
       p.octree.positionQuantisationOctreeDepth = 1;
     }},
    {"node QP 12", 3,
     [](EncoderParams& p) {
       p.gps.positionQuantisationEnabled = true;
       p.gps.positionBaseQp = 12;
       p.octree.positionQuantisationOctreeDepth = 1;
     }},
    {"two octree streams", 3, [](EncoderParams& p) { p.gbh.numExtraOctreeStreamLevels = 1; }},
    {"three streams in chunks", 2,
     [](EncoderParams& p) {
       p.gbh.numExtraOctreeStreamLevels = 2;
       p.sps.cabac_bypass_stream_enabled_flag = true;
     }},
    {"bypass bins with updates", 3,
     [](EncoderParams& p) { p.sps.bypassBinCodingWithoutProbUpdate = false; }},
    {"uniform geometry slices, two node sizes", 3,
     [](EncoderParams& p) {
       p.trisoupNodeSizeLog2 = {3, 2};
       p.partition.partitionMethod = PartitionMethod::UniformGeom;
       p.partition.sliceMaxPoints = 900;
       p.partition.sliceMinPoints = 300;
     }},
    {"uniform square slices", 3,
     [](EncoderParams& p) {
       p.partition.partitionMethod = PartitionMethod::UniformSquare;
       p.partition.sliceMaxPoints = 900;
       p.partition.sliceMinPoints = 300;
     }},
    {"uniform square slices cut anywhere", 2,
     [](EncoderParams& p) {
       p.partition.partitionMethod = PartitionMethod::UniformSquare;
       p.partition.safeTrisoupPartionning = false;
       p.partition.sliceMaxPoints = 700;
       p.partition.sliceMinPoints = 200;
     }},
    {"entropy continuation across slices and frames", 3,
     [](EncoderParams& p) {
       p.sps.entropyContinuationEnabled = true;
       p.partition.partitionMethod = PartitionMethod::UniformGeom;
       p.partition.sliceMaxPoints = 900;
       p.partition.sliceMinPoints = 300;
     },
     2},
    {"colour and reflectance by prediction", 3, nullptr, 1,
     {{Attr::Colour, E::Pred, 22, 3}, {Attr::Reflectance, E::Pred, 10, 3}}},
    {"colour and reflectance by lifting", 3, nullptr, 1,
     {{Attr::Colour, E::Lift, 28, 4}, {Attr::Reflectance, E::Lift, 4, 2}}},
    {"geometry only", 4, nullptr, 1, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto params = trisoupParams(row.nodeSizeLog2, row.attrs);
    if (row.apply)
      row.apply(params);
    std::vector<ZELPointSet3> frames;
    for (int f = 0; f < row.frames; f++)
      frames.push_back(sphereCloud(row.radius, Vec3<int>(23 + 2 * f, 39, 37)));
    const Coded coded = encodeFrames(params, frames);
    expectDecodedAsReconstructed(coded);
  }
}

// A trisoup brick rebuilds its points from the leaf blocks: levels to
// skip, given or derived from a point limit, do not apply to it.
TEST(TrisoupEngine, EveryLevelDecodedWhateverTheLevelsToSkip)
{
  auto params = trisoupParams(2, {{Attr::Colour, AttributeEncoding::Lift, 22, 4}});
  params.gps.pointCountMetadata = true;
  expectDecodedWholeWhateverTheLevelsToSkip(encodeFrames(params, {shell()}));
}

TEST(TrisoupEngine, QtBtWithAngularCoding)
{
  auto params = trisoupParams(3, {{Attr::Reflectance}});
  auto& gps = params.gps;
  gps.angularEnabled = true;
  gps.lidarHeadPosition = {0, 0, 0};
  gps.planarModeIdcmUseMinus1 = 31;
  for (int l = 0; l < 16; l++) {
    const double theta = (-15.0 + 2.0 * l) * M_PI / 180;
    gps.lasersTheta.push_back(int(std::lround(std::tan(theta) * 262144)));
    gps.lasersZ.push_back(0);
    gps.lasersNumPhiPerTurn.push_back(500);
  }
  params.numLasers = 16;
  params.octree.qtbt.angularEnabled = true;
  params.octree.qtbt.angularMaxNodeMinDimLog2ToSplitZ = 8;
  params.octree.qtbt.angularMaxDiffToSplitZ = 1;
  expectDecodedAsReconstructed(encodeFrames(params, {shell()}));
}

// The sampling search: the budget is the footer count that the encoder
// starts from (sliceMaxPointsTrisoup); the count written is the real one.
TEST(TrisoupEngine, SamplingSearchAndItsDiagnostics)
{
  // What each sampling rebuilds.
  std::vector<size_t> counts(9, 0);
  for (int s = 1; s <= 8; s++) {
    auto params = trisoupParams(3);
    params.gps.trisoup_sampling_value = s;
    const Coded coded = encodeFrames(params, {shell()});
    counts[size_t(s)] = coded.recon[0].cloud.getPointCount();
    const auto gbh = brickHeaders(coded.payloads).at(0);
    EXPECT_EQ(gbh.trisoupSamplingValueMinus1, s - 1);
    EXPECT_EQ(size_t(gbh.footer.pointCountMinus1) + 1, counts[size_t(s)]);
  }
  ASSERT_GT(counts[1], counts[2]);
  ASSERT_GT(counts[2], counts[3]);

  struct Case {
    const char* what;
    int budget;
    int sampling;  // the one kept
  } cases[] = {
    {"fits at once", 1100000, 1},
    {"fits at 3", int(counts[3]), 3},
    {"fits at 3 with a point to spare", int(counts[3]) + 1, 3},
    {"never fits", 1, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto params = trisoupParams(3);
    params.partition.sliceMaxPointsTrisoup = c.budget;
    const Coded coded = encodeFrames(params, {shell()});
    const auto gbh = brickHeaders(coded.payloads).at(0);
    EXPECT_EQ(gbh.trisoupSamplingValueMinus1, c.sampling - 1);
    EXPECT_EQ(coded.recon[0].cloud.getPointCount(), counts[size_t(c.sampling)]);

    std::vector<std::string> expected;
    for (int s = 1; s < c.sampling; s++)
      expected.push_back(
        "Sub-sampling " + std::to_string(s) + " gives more than "
        + std::to_string(c.budget) + " points ");
    expected.push_back(
      "Sub-sampling " + std::to_string(c.sampling) + " gives "
      + std::to_string(counts[size_t(c.sampling)]) + " points ");
    EXPECT_EQ(linesStartingWith(coded.out, "Sub-sampling "), expected);
    EXPECT_EQ(
      linesStartingWith(coded.out, "Loop on sampling for max "),
      std::vector<std::string>{
        "Loop on sampling for max " + std::to_string(c.budget) + " points "});
    expectDecodedAsReconstructed(coded);
  }

  // The other diagnostics, once per slice, in order; the slice starts at
  // its own minimum, so the near corner is 0 and the far extent the
  // slice's size less one.
  const Coded coded = encodeFrames(trisoupParams(3), {shell()});
  const ZELPointSet3 input = shell();
  const auto box = input.computeBoundingBox();
  const Vec3<int> extent = box.max - box.min;
  const std::string sliceBox = "SliceBB: 0 0 0 " + std::to_string(extent[0]) + " "
    + std::to_string(extent[1]) + " " + std::to_string(extent[2]);
  std::vector<std::string> order;
  for (const char* key :
       {"Number of points = ", "Number of nodes = ", "Estimation of sampling = ",
        "distanceSearchEncoder = ", "SliceBB: ", "Loop on sampling for max ",
        "Sub-sampling "}) {
    const auto lines = linesStartingWith(coded.out, key);
    ASSERT_EQ(lines.size(), 1u) << key;
    order.push_back(lines[0]);
  }
  EXPECT_EQ(order[0], "Number of points = " + std::to_string(input.getPointCount()));
  EXPECT_EQ(order[4], sliceBox);
  size_t last = 0;
  for (const auto& line : order) {
    const size_t at = coded.out.find(line + "\n");
    EXPECT_GE(at, last) << line;
    last = at;
  }
}

// A slice's nodes: two node sizes by slice index, and the slice box of
// each slice from its own minimum.
TEST(TrisoupEngine, NodeSizeBySliceIndexAndSliceBoxes)
{
  auto params = trisoupParams(3);
  params.trisoupNodeSizeLog2 = {4, 2};
  params.partition.partitionMethod = PartitionMethod::UniformGeom;
  params.partition.sliceMaxPoints = 700;
  params.partition.sliceMinPoints = 200;
  const Coded coded = encodeFrames(params, {shell()});
  const auto headers = brickHeaders(coded.payloads);
  ASSERT_GE(headers.size(), 3u);
  for (size_t i = 0; i < headers.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(headers[i].trisoupNodeSizeLog2Minus2 + 2, i == 0 ? 4 : 2);
    // Every slice starts at its own minimum: no near corner is coded.
    EXPECT_EQ(headers[i].trisoupNearCornerBits, 0);
    EXPECT_EQ(headers[i].trisoupNearCorner, Vec3<int>(0, 0, 0));
    EXPECT_GT(headers[i].trisoupFarExtentBits, 0);
  }
  expectDecodedAsReconstructed(coded);
}

TEST(TrisoupEngine, RefusedSlicesAndBricks)
{
  auto encodeError = [](EncoderParams params, const ZELPointSet3& frame) {
    std::string message;
    testing::internal::CaptureStdout();
    try {
      PayloadCollector collector;
      ZELKOREncoder3 encoder;
      CloudFrame recon;
      encoder.compress(frame, &params, &collector, &recon);
    }
    catch (const std::exception& e) {
      message = e.what();
    }
    testing::internal::GetCapturedStdout();
    return message;
  };

  // A slice wider than 2^20 on one axis cannot keep the segment order.
  ZELPointSet3 wide = shell();
  wide.append(shell(Vec3<int>((1 << 21) + 40, 19, 17)));
  const std::string tooWide = encodeError(trisoupParams(3), wide);
  EXPECT_NE(tooWide.find("exceeds the 2^20 of trisoup coding"), std::string::npos)
    << tooWide;

  // A shell inside one block meets none of its edges: the footer cannot
  // count the empty reconstruction.
  const std::string none = encodeError(trisoupParams(5), shell());
  EXPECT_NE(none.find("the slice rebuilds to no point"), std::string::npos) << none;

  // An intra brick made to claim inter prediction in a sequence that keeps
  // no references: nothing to predict its octree levels from.
  auto params = trisoupParams(3);
  params.gps.interPredictionEnabled = true;
  Coded coded = encodeFrames(params, {shell()});
  const Sets sets = parameterSets(coded.payloads);
  ASSERT_FALSE(sets.sps.seqInterPredictionEnabled);
  for (auto& buf : coded.payloads) {
    if (buf.type != kGeometryBrick)
      continue;
    int headerBytes = 0, footerBytes = 0;
    auto gbh = parseGbh(sets.sps, sets.gps, buf, &headerBytes, &footerBytes);
    gbh.interPredFlag = true;
    PayloadBuffer out(kGeometryBrick);
    write(sets.sps, sets.gps, gbh, &out);
    out.insert(out.end(), buf.begin() + headerBytes, buf.end() - footerBytes);
    write(sets.gps, gbh, gbh.footer, &out);
    buf = out;
  }
  std::string err;
  EXPECT_EQ(decodeAll(coded.payloads, nullptr, &err), -1);
  EXPECT_EQ(err, "Error: geometry brick: inter-predicted brick without a reference frame\n");
}

// Inter prediction of trisoup slices: the octree levels above the blocks
// are predicted from the previous frame, the blocks coded intra.  No
// motion is read, kept or advanced under trisoup, so global motion finds
// no entry of its own: the search codes what it finds, a motion file
// leaves the identity (with the empty road band); no message either way.
// Nor are the motion settings put in coding units.
namespace inter {

using Src = InterGeomEncOpts::MotionSource;

EncoderParams
interParams(int nodeSizeLog2, const std::vector<AttrConfig>& attrs = {{Attr::Colour}})
{
  auto p = trisoupParams(nodeSizeLog2, attrs);
  p.gps.interPredictionEnabled = true;
  p.gps.multiplePlanarEnabled = false;
  p.sps.seqInterPredictionEnabled = true;
  for (auto& aps : p.aps)
    aps.attributeInterPredictionEnabled = true;
  return p;
}

void
useGlobalMotion(EncoderParams& p, Src src, int lpuType)
{
  p.gps.globalMotionEnabled = true;
  p.interGeom.globalMotionSrcType = src;
  p.interGeom.lpuType = InterGeomEncOpts::LPUType(lpuType);
  p.interGeom.deriveGMThreshold = src == Src::InternalLMSGMSrc;
  p.interGeom.globalMotionBlockSize = {0, 0, 64};
}

// A shell moving up by (2, 1, 0) a frame; the sequence box is the first
// frame's, so later frames must not move below it.
std::vector<ZELPointSet3>
movingShell(int frames, int radius = 13)
{
  std::vector<ZELPointSet3> out;
  for (int f = 0; f < frames; f++)
    out.push_back(sphereCloud(radius, Vec3<int>(23 + 2 * f, 39 + f, 37)));
  return out;
}

// A motion file that turns and moves every frame: read, it would move the
// reference far from the shell.
std::string
motionFile(const kortest::TempDir& dir)
{
  std::string text;
  for (int k = 0; k < 3; k++)
    text += "0.8 -0.6 0 0.6 0.8 0 0 0 1 40 -30 20 -1 0\n";
  return dir.write("motion.txt", text);
}

bool
isIdentity(const GeometryBrickHeader& h)
{
  return h.gmMatrix == GeometryBrickHeader::identityMatrix() && h.gmTranslation[0] == 0
    && h.gmTranslation[1] == 0 && h.gmTranslation[2] == 0;
}

// The ways of predicting a sequence of three frames.
using E = AttributeEncoding;
constexpr int kFile = int(Src::ExternalGMSrc), kSearch = int(Src::InternalLMSGMSrc);

struct Row {
  const char* what;
  int nodeSizeLog2;
  std::function<void(EncoderParams&)> apply;
  int motion = -1;  // the source of global motion, -1 without
  int lpuType = 0;
  std::vector<AttrConfig> attrs = {{Attr::Colour}};
  int period = 3;
};

std::vector<Row>
rows()
{
  auto slices = [](EncoderParams& p) {
    p.partition.partitionMethod = PartitionMethod::UniformGeom;
    p.partition.sliceMaxPoints = 900;
    p.partition.sliceMinPoints = 300;
  };
  return {
    {"no global motion, node size 2", 2, nullptr},
    {"no global motion, node size 3", 3, nullptr},
    {"no global motion, node size 4", 4, nullptr},
    {"search, road and objects", 3, nullptr, kSearch, 0},
    {"search, cuboids", 3, nullptr, kSearch, 1},
    {"search, cuboids, node size 4", 4, nullptr, kSearch, 1},
    {"motion file", 3, nullptr, kFile, 0},
    {"motion file, cuboids, node size 2", 2, nullptr, kFile, 1},
    {"several slices, search", 3, slices, kSearch, 0},
    {"several slices, two node sizes", 3,
     [=](EncoderParams& p) {
       slices(p);
       p.trisoupNodeSizeLog2 = {3, 2};
     }},
    {"entropy continuation across slices and frames", 3,
     [=](EncoderParams& p) {
       slices(p);
       p.sps.entropyContinuationEnabled = true;
     },
     kSearch, 1},
    {"inter entropy continuation", 3,
     [](EncoderParams& p) { p.sps.InterEntropyContinuationEnabled = true; }},
    {"three streams in chunks", 2,
     [](EncoderParams& p) {
       p.gbh.numExtraOctreeStreamLevels = 2;
       p.sps.cabac_bypass_stream_enabled_flag = true;
     },
     kSearch, 1},
    {"colour and reflectance by prediction", 3, nullptr, kSearch, 0,
     {{Attr::Colour, E::Pred, 22, 3}, {Attr::Reflectance, E::Pred, 10, 3}}},
    {"colour and reflectance by lifting", 3, nullptr, -1, 0,
     {{Attr::Colour, E::Lift, 28, 4}, {Attr::Reflectance, E::Lift, 4, 2}}},
    {"random access period 2", 3, nullptr, kFile, 0, {{Attr::Colour}}, 2},
  };
}

}  // namespace inter

class TrisoupInter : public ::testing::TestWithParam<int> {};

TEST_P(TrisoupInter, DecodedFramesAreTheReconstruction)
{
  using namespace inter;
  const Row row = rows()[size_t(GetParam())];
  kortest::TempDir dir;
  auto params = interParams(row.nodeSizeLog2, row.attrs);
  if (row.motion >= 0)
    useGlobalMotion(params, Src(row.motion), row.lpuType);
  if (row.apply)
    row.apply(params);
  const Coded coded = encodeFrames(
    params, movingShell(3), row.period, row.motion == kFile ? motionFile(dir) : "");
  expectDecodedAsReconstructed(coded);
  EXPECT_EQ(coded.out.find("Accessing unassigned values"), std::string::npos);

  // Frames after an intra one are inter-predicted, with the motion the
  // source gives.
  bool searchedMotion = false;
  int frame = 0, interBricks = 0;
  const auto headers = brickHeaders(coded.payloads);
  for (size_t i = 0; i < headers.size(); i++) {
    const auto& h = headers[i];
    if (i > 0 && h.frameCtrLsb != headers[i - 1].frameCtrLsb)
      frame++;
    EXPECT_EQ(h.interPredFlag, frame % row.period != 0) << i;
    if (!h.interPredFlag)
      continue;
    interBricks++;
    if (row.motion < 0)
      continue;
    EXPECT_EQ(h.lpuType, row.lpuType);
    EXPECT_EQ(h.globalMotionSrcType, row.motion == kSearch);
    // The motion settings are not derived for trisoup: the cuboid is the
    // whole reference.
    if (row.lpuType == 1) {
      EXPECT_EQ(h.globalMotionBlockSize, std::vector<int>({0, 0, 0}));
    }
    if (row.motion == kFile) {
      EXPECT_TRUE(isIdentity(h)) << i;
      if (row.lpuType == 0) {
        EXPECT_EQ(h.gmThresholds[0], -1);
        EXPECT_EQ(h.gmThresholds[1], 0);
      }
    }
    searchedMotion |= !isIdentity(h);
  }
  EXPECT_EQ(frame, 2);
  EXPECT_GT(interBricks, 0);
  if (row.motion == kSearch) {
    EXPECT_TRUE(searchedMotion);
  }
}

INSTANTIATE_TEST_SUITE_P(
  TrisoupEngine, TrisoupInter, ::testing::Range(0, int(inter::rows().size())),
  [](const ::testing::TestParamInfo<int>& info) {
    std::string name = inter::rows()[size_t(info.param)].what;
    for (auto& ch : name)
      if (!std::isalnum(static_cast<unsigned char>(ch)))
        ch = '_';
    return name;
  });

// A still shell: the predicted octree levels cost less than intra ones
// (the blocks' vertices cost the same).  The levels to skip do not apply
// to an inter trisoup brick either, which has no partial decoding to
// refuse.  Damaged inter bricks fail cleanly.
TEST(TrisoupEngine, InterBricksPredictTheOctreeAndDecodeWhole)
{
  using namespace inter;
  const std::vector<ZELPointSet3> still(3, shell());
  auto params = interParams(2);
  params.gps.pointCountMetadata = true;
  useGlobalMotion(params, Src::InternalLMSGMSrc, 1);
  const Coded coded = encodeFrames(params, still, 3);
  auto intraParams = trisoupParams(2);
  intraParams.gps.pointCountMetadata = true;
  const Coded intra = encodeFrames(intraParams, still, 3);
  std::vector<size_t> interBytes, intraBytes;
  for (const auto& buf : coded.payloads)
    if (buf.type == kGeometryBrick)
      interBytes.push_back(buf.size());
  for (const auto& buf : intra.payloads)
    if (buf.type == kGeometryBrick)
      intraBytes.push_back(buf.size());
  ASSERT_EQ(interBytes.size(), 3u);
  ASSERT_EQ(intraBytes.size(), 3u);
  for (size_t f = 1; f < 3; f++) {
    EXPECT_LT(interBytes[f], intraBytes[f]) << f;
    EXPECT_EQ(coded.recon[f].cloud.positions, intra.recon[f].cloud.positions) << f;
  }

  expectDecodedWholeWhateverTheLevelsToSkip(coded);

  std::mt19937 rng(11);
  int failed = 0;
  for (size_t i = 0, brick = 0; i < coded.payloads.size(); i++) {
    if (coded.payloads[i].type != kGeometryBrick || brick++ == 0)
      continue;
    for (int trial = 0; trial < 8; trial++) {
      auto payloads = coded.payloads;
      payloads[i] = damaged(payloads[i], trial, rng);
      const int r = decodeAll(payloads, nullptr);
      EXPECT_TRUE(r == 0 || r == -1) << r;
      failed += r != 0;
    }
  }
  EXPECT_GT(failed, 0);
}

// An inter trisoup brick predicts from the reference frame as the encoder
// had it: one decoded with octree levels skipped is refused.  Only a
// stream that changes parameter sets can make such a reference: here an
// octree frame (its set given id 1) followed by a trisoup set of id 0,
// which takes over, and an inter trisoup frame.
TEST(TrisoupEngine, InterBrickOnACoarseReferenceIsRefused)
{
  using namespace inter;
  const std::vector<ZELPointSet3> still(2, shell());
  auto octree = encoderParams();
  octree.gps.interPredictionEnabled = true;
  octree.gps.multiplePlanarEnabled = false;
  octree.sps.seqInterPredictionEnabled = true;
  const Coded first = encodeFrames(octree, {still[0]});
  const Coded trisoup = encodeFrames(interParams(3, {}), still, 2);

  std::vector<PayloadBuffer> payloads;
  SequenceParameterSet sps;
  for (const auto& buf : first.payloads) {
    if (buf.type == kSequenceParameterSet)
      sps = parseSps(buf);
    if (buf.type != kGeometryParameterSet) {
      payloads.push_back(buf);
      continue;
    }
    auto gps = parseGps(buf);
    gps.gpsId = 1;
    payloads.push_back(write(sps, gps));
  }
  int bricks = 0;
  for (const auto& buf : trisoup.payloads) {
    if (buf.type == kGeometryParameterSet)
      payloads.push_back(buf);
    if (buf.type == kGeometryBrick && bricks++ == 1)
      payloads.push_back(buf);
  }
  ASSERT_EQ(bricks, 2);

  for (int skip : {0, 1}) {
    SCOPED_TRACE(skip);
    DecoderParams dp;
    dp.skipOctreeLayers = skip;
    std::vector<CloudFrame> frames;
    std::string err;
    const int r = decodeAll(payloads, &frames, &err, dp);
    EXPECT_EQ(
      err.find("inter-predicted geometry whose reference frame was decoded with octree levels "
               "skipped")
        != std::string::npos,
      skip == 1)
      << err;
    if (skip) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(frames.size(), 1u);
    }
  }
}

// Damaged trisoup bricks: the decoder reports an error and outputs
// nothing of the brick, or decodes something; it never reads or writes
// out of bounds (the sanitizer build checks).
TEST(TrisoupEngine, DamagedBricksFailCleanly)
{
  auto params = trisoupParams(3, {{Attr::Colour}});
  const Coded coded = encodeFrames(params, {shell()});
  const Sets sets = parameterSets(coded.payloads);
  size_t brick = 0;
  while (coded.payloads[brick].type != kGeometryBrick)
    brick++;
  const PayloadBuffer& original = coded.payloads[brick];
  int headerBytes = 0, footerBytes = 0;
  const auto gbh0 = parseGbh(sets.sps, sets.gps, original, &headerBytes, &footerBytes);

  auto withHeader = [&](const std::function<void(GeometryBrickHeader&)>& change) {
    auto gbh = gbh0;
    change(gbh);
    PayloadBuffer out(kGeometryBrick);
    write(sets.sps, sets.gps, gbh, &out);
    out.insert(out.end(), original.begin() + headerBytes, original.end() - footerBytes);
    write(sets.gps, gbh, gbh.footer, &out);
    return out;
  };
  auto decodeWith = [&](const PayloadBuffer& replaced) {
    auto payloads = coded.payloads;
    payloads[brick] = replaced;
    return decodeAll(payloads, nullptr);
  };

  // The brick re-made unchanged decodes.
  ASSERT_EQ(decodeWith(withHeader([](GeometryBrickHeader&) {})), 0);

  struct Case {
    const char* what;
    std::function<void(GeometryBrickHeader&)> change;
  } mustFail[] = {
    {"segment count + 1", [](GeometryBrickHeader& h) { h.trisoupNumSegmentsMinus1++; }},
    {"segment count - 1", [](GeometryBrickHeader& h) { h.trisoupNumSegmentsMinus1--; }},
    {"node size 8", [](GeometryBrickHeader& h) { h.trisoupNodeSizeLog2Minus2 = 6; }},
    {"node size 1", [](GeometryBrickHeader& h) { h.trisoupNodeSizeLog2Minus2 = -1; }},
    {"sampling value minus one 2^32 - 1",
     [](GeometryBrickHeader& h) { h.trisoupSamplingValueMinus1 = -1; }},
    {"near corner beyond the blocks",
     [](GeometryBrickHeader& h) {
       h.trisoupNearCornerBits = 8;
       h.trisoupNearCorner = {200, 200, 200};
     }},
    {"far extent before the blocks",
     [](GeometryBrickHeader& h) {
       h.trisoupFarExtentBits = 1;
       h.trisoupFarExtent = {1, 1, 1};
     }},
    {"footer count + 1", [](GeometryBrickHeader& h) { h.footer.pointCountMinus1++; }},
    {"footer count - 1", [](GeometryBrickHeader& h) { h.footer.pointCountMinus1--; }},
  };
  for (const auto& c : mustFail) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decodeWith(withHeader(c.change)), -1);
  }

  // A sampling that wraps to 2^32 - 1 decodes as any other does (rays every
  // 128 voxels) but then rebuilds another count.
  EXPECT_EQ(
    decodeWith(withHeader([](GeometryBrickHeader& h) { h.trisoupSamplingValueMinus1 = -2; })),
    -1);

  // Cut short, and bits flipped through the data; flips may happen to
  // decode, but never unsafely.
  const size_t dataBytes = original.size() - size_t(headerBytes) - size_t(footerBytes);
  for (size_t keep : {size_t(0), dataBytes / 3, dataBytes - 1}) {
    SCOPED_TRACE("cut to " + std::to_string(keep));
    PayloadBuffer cut(kGeometryBrick);
    cut.insert(cut.end(), original.begin(), original.begin() + headerBytes + ptrdiff_t(keep));
    cut.insert(cut.end(), original.end() - footerBytes, original.end());
    // The last byte of a flushed stream may not be needed.
    const int r = decodeWith(cut);
    if (keep < dataBytes - 1)
      EXPECT_EQ(r, -1);
    else
      EXPECT_TRUE(r == 0 || r == -1);
  }
  int failed = 0;
  for (size_t i = 0; i < 24; i++) {
    PayloadBuffer flipped = original;
    const size_t at = size_t(headerBytes) + (i * 7919) % dataBytes;
    flipped[at] = char(flipped[at] ^ (1 << (i % 8)));
    failed += decodeWith(flipped) != 0;
  }
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace zel
