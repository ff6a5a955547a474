// Sequences coded in groups of frames with B frames, through the encoder
// and back through the decoder: the decoder hands over every frame in
// frame order, under its own number, exactly as the encoder rebuilt it;
// the attribute references of both sides agree; damaged groups end
// cleanly.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "app/app_test_util.h"
#include "codec/engine_common.h"
#include "codec/engine_fixture.h"
#include "codec/inter_fixture.h"
#include "syntax/io_hls.h"

namespace zel {
namespace {

using namespace test;
using kortest::TempDir;
using E = AttributeEncoding;

// The base moved by t on every odd frame and back on every even one,
// colours and reflectances staying with their points: the motion over two
// frames is none, so pairs of anchors an even number of frames apart are
// eligible under global motion.
std::vector<ZELPointSet3>
wobbling(const ZELPointSet3& base, int count, Vec3<int> t)
{
  std::vector<ZELPointSet3> frames;
  for (int k = 0; k < count; k++) {
    ZELPointSet3 f = base;
    if (k % 2)
      for (auto& p : f.positions)
        p = p + t;
    frames.push_back(f);
  }
  return frames;
}

// A sphere and scattered points, wobbling.
std::vector<ZELPointSet3>
wobblingScene(int count, Vec3<int> t, size_t scattered = 200)
{
  ZELPointSet3 base = sphereCloud(8, {40, 40, 40});
  base.append(randomCloud(scattered, 70, 11, {10, 10, 10}));
  return wobbling(base, count, t);
}

// A closed surface for trisoup slices, wobbling.
std::vector<ZELPointSet3>
wobblingShell(int count, Vec3<int> t)
{
  return wobbling(sphereCloud(13, {23, 19, 17}), count, t);
}

// The wobble as a motion file: entry k carries frame k onto frame k + 1.
// Entries listed in `large` move by 100 times as much.
std::string
wobbleFile(const TempDir& dir, int count, Vec3<int> t, std::vector<int> large = {})
{
  std::string text;
  for (int k = 0; k < count; k++) {
    const double sign = k % 2 ? -1 : 1;
    const double scale = std::find(large.begin(), large.end(), k) != large.end() ? 100 : 1;
    for (double v : {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0})
      text += std::to_string(v) + " ";
    for (int a = 0; a < 3; a++)
      text += std::to_string(sign * scale * t[a]) + " ";
    text += "-1 0\n";
  }
  return dir.write("wobble.txt", text);
}

struct GroupRun {
  EncoderParams params;
  std::vector<int> order;
  // By frame number.
  std::vector<CloudFrame> recon;
  std::vector<PayloadBuffer> payloads;
  // The number of payloads once each frame (in coding order) was coded.
  std::vector<size_t> payloadsAfter;
  std::string out;
  // The reference points and the slice of every attribute brick.
  std::vector<std::pair<ZELPointSet3, ZELPointSet3>> references;
};

GroupRun
encodeGroups(
  EncoderParams params, const std::vector<ZELPointSet3>& frames,
  const std::string& motionPath = "")
{
  GroupRun run;
  PayloadCollector collector;
  ZELKOREncoder3 encoder;
  encoder.motionVectorPath = motionPath;
  encoder.onAttributeReference = [&](const AttributeInterPredParams& s, const ZELPointSet3& slice) {
    run.references.push_back({s.referencePointCloud, slice});
  };
  run.recon.resize(frames.size());
  testing::internal::CaptureStdout();
  const int result =
    compressGroupsOfFrames(encoder, &params, int(frames.size()), [&](int f) {
      CloudFrame recon;
      const int r = params.gps.biPredictionEnabled == 2
        ? encoder.compressHGOF(frames[size_t(f)], &params, &collector, &recon)
        : encoder.compress(frames[size_t(f)], &params, &collector, &recon);
      run.recon[size_t(f)] = recon;
      run.order.push_back(f);
      run.payloadsAfter.push_back(collector.payloads.size());
      return r;
    });
  run.out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 0);
  run.payloads = collector.payloads;
  run.params = params;
  return run;
}

struct Decoded {
  int result = 0;
  std::vector<CloudFrame> frames;
  std::string err;
  // After each payload, how many frames were out.
  std::vector<size_t> outAfter;
  std::vector<std::pair<ZELPointSet3, ZELPointSet3>> references;
};

Decoded
decodeStream(const std::vector<PayloadBuffer>& payloads, DecoderParams dp = DecoderParams())
{
  Decoded d;
  FrameCollector sink;
  ZELKORDecoder3 decoder(dp);
  decoder.onAttributeReference = [&](const AttributeInterPredParams& s, const ZELPointSet3& slice) {
    d.references.push_back({s.referencePointCloud, slice});
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (const auto& buf : payloads) {
    if (!d.result)
      d.result = decoder.decompress(&buf, &sink);
    d.outAfter.push_back(sink.frames.size());
  }
  if (!d.result)
    d.result = decoder.decompress(nullptr, &sink);
  testing::internal::GetCapturedStdout();
  d.err = testing::internal::GetCapturedStderr();
  d.frames = sink.frames;
  return d;
}

void
expectSameCloud(const ZELPointSet3& a, const ZELPointSet3& b)
{
  ASSERT_EQ(a.positions, b.positions);
  if (a.positions.empty())
    return;
  EXPECT_EQ(a.hasColors(), b.hasColors());
  if (a.hasColors() && b.hasColors()) {
    EXPECT_TRUE(a.colors == b.colors);
  }
  EXPECT_EQ(a.hasReflectances(), b.hasReflectances());
  if (a.hasReflectances() && b.hasReflectances()) {
    EXPECT_EQ(a.reflectances, b.reflectances);
  }
}

// The listed frames are out, in this order, each as the encoder rebuilt it.
void
expectFramesOut(const GroupRun& run, const Decoded& d, const std::vector<int>& numbers)
{
  ASSERT_EQ(d.frames.size(), numbers.size()) << d.err;
  for (size_t i = 0; i < numbers.size(); i++) {
    SCOPED_TRACE("frame " + std::to_string(numbers[i]));
    EXPECT_EQ(d.frames[i].frameNum, numbers[i]);
    expectSameCloud(d.frames[i].cloud, run.recon[size_t(numbers[i])].cloud);
  }
}

void
expectDecodesInFrameOrder(const GroupRun& run)
{
  const Decoded d = decodeStream(run.payloads);
  ASSERT_EQ(d.result, 0) << d.err;
  std::vector<int> all;
  for (size_t f = 0; f < run.recon.size(); f++)
    all.push_back(int(f));
  expectFramesOut(run, d, all);
  EXPECT_EQ(d.err, "");

  // Both sides predict every attribute brick from the same points, unless
  // the brick predicts from neither reference.
  const Headers h = headersOf(run.payloads);
  ASSERT_EQ(d.references.size(), run.references.size());
  ASSERT_EQ(h.attributes.size(), run.references.size());
  for (size_t i = 0; i < d.references.size(); i++) {
    SCOPED_TRACE("attribute brick " + std::to_string(i));
    const auto& abh = h.attributes[i];
    if (abh.attrInterPredFlag || !abh.attrInterRefUnsuitable)
      expectSameCloud(d.references[i].first, run.references[i].first);
  }
}

EncoderParams
biParams(int mode, int randomAccess, int prediction, const std::vector<AttrConfig>& attrs)
{
  auto p = interParams(attrs);
  p.gps.biPredictionEnabled = mode;
  p.randomAccessPeriod = randomAccess;
  p.gps.predictionPeriod = prediction;
  return p;
}

// The number of B frames among the geometry bricks.
size_t
bBricks(const Headers& h)
{
  size_t n = 0;
  for (const auto& g : h.geometry)
    n += g.biPredFlag;
  return n;
}

//----------------------------------------------------------------------------

struct WayOfGrouping {
  std::string what;
  int mode, randomAccess, prediction, frames;
  std::function<void(EncoderParams&)> setUp = [](EncoderParams&) {};
  // The wobble's motion file, with the entries listed moving far.
  bool withFile = false;
  std::vector<int> large = {};
  std::vector<AttrConfig> attrs = {
    {Attr::Colour, E::Pred, 16, 2}, {Attr::Reflectance, E::Pred, 10, 2}};
};

std::vector<WayOfGrouping>
waysOfGrouping()
{
  auto gm = [](Src src, int lpu) {
    return [=](EncoderParams& p) { useGlobalMotion(p, src, lpu); };
  };
  std::vector<WayOfGrouping> ways;
  struct Periods {
    int randomAccess, prediction, frames;
  };
  for (int mode : {1, 2})
    for (const auto& [ra, pp, n] :
         {Periods{4, 2, 9}, {4, 4, 7}, {8, 4, 9}, {8, 8, 9}, {3, 2, 7}, {2, 8, 6}})
      ways.push_back(
        {"mode " + std::to_string(mode) + " periods " + std::to_string(ra) + " "
           + std::to_string(pp),
         mode, ra, pp, n});
  for (int mode : {1, 2}) {
    const std::string m = " mode " + std::to_string(mode);
    ways.push_back({"frame merge" + m, mode, 8, 8, 9,
                    [](EncoderParams& p) { p.gps.frameMergeEnabled = true; }});
    ways.push_back({"file, road and objects" + m, mode, 4, 4, 9, gm(Src::ExternalGMSrc, 0), true});
    ways.push_back({"file, cuboids" + m, mode, 8, 4, 9, gm(Src::ExternalGMSrc, 1), true});
    ways.push_back({"search, road and objects" + m, mode, 4, 2, 5, gm(Src::InternalLMSGMSrc, 0)});
    ways.push_back({"search, cuboids" + m, mode, 4, 4, 5, gm(Src::InternalLMSGMSrc, 1)});
    // The second group's motion is far too large for B frames.
    ways.push_back(
      {"an ineligible pair" + m, mode, 8, 2, 9, gm(Src::ExternalGMSrc, 0), true, {2}});
    ways.push_back({"lifting" + m, mode, 4, 4, 5, [](EncoderParams&) {}, false, {},
                    {{Attr::Colour, E::Lift, 22, 3}, {Attr::Reflectance, E::Lift, 4, 2}}});
    ways.push_back({"two slices" + m, mode, 4, 4, 6, [](EncoderParams& p) {
                      p.partition.partitionMethod = PartitionMethod::NPointSpans;
                      p.partition.sliceMaxPoints = 400;
                      p.partition.sliceMinPoints = 150;
                    }});
    ways.push_back({"inter entropy continuation" + m, mode, 4, 4, 5, [](EncoderParams& p) {
                      p.sps.InterEntropyContinuationEnabled = true;
                    }});
  }
  return ways;
}

class GroupWays : public ::testing::TestWithParam<int> {};

TEST_P(GroupWays, DecodedFramesAreTheReconstructionInFrameOrder)
{
  const WayOfGrouping c = waysOfGrouping()[size_t(GetParam())];
  TempDir dir;
  const Vec3<int> t(3, 2, 1);
  const auto frames = wobblingScene(c.frames, t);
  const std::string file = c.withFile ? wobbleFile(dir, c.frames, t, c.large) : "";
  auto params = biParams(c.mode, c.randomAccess, c.prediction, c.attrs);
  c.setUp(params);
  const GroupRun run = encodeGroups(params, frames, file);
  // Without a motion file the search's eligibility says so.
  if (c.withFile) {
    EXPECT_EQ(run.out.find("Accessing unassigned values"), std::string::npos);
  }
  expectDecodesInFrameOrder(run);

  const Headers h = headersOf(run.payloads);
  EXPECT_GT(bBricks(h), 0u);
  if (!c.large.empty()) {
    // Frames 3 and 4 follow each other as P frames.
    const auto at = std::find(run.order.begin(), run.order.end(), 3);
    ASSERT_LT(at + 1, run.order.end());
    EXPECT_EQ(at[1], 4);
  }
}

INSTANTIATE_TEST_SUITE_P(
  BiSequence, GroupWays, ::testing::Range(0, int(waysOfGrouping().size())),
  [](const ::testing::TestParamInfo<int>& info) {
    std::string name = waysOfGrouping()[size_t(info.param)].what;
    for (auto& ch : name)
      if (!std::isalnum(static_cast<unsigned char>(ch)))
        ch = '_';
    return name;
  });

//----------------------------------------------------------------------------
// Trisoup slices in groups of frames: the B frames predict their octree
// levels from the first reference alone, their attributes as any B frame.

struct TrisoupGrouping {
  std::string what;
  int mode, randomAccess, prediction, frames, nodeSizeLog2;
  int motion = -1;  // the source of global motion, -1 without
  int lpuType = 0;
  std::function<void(EncoderParams&)> setUp = [](EncoderParams&) {};
  std::vector<AttrConfig> attrs = {{Attr::Colour, E::Pred, 16, 2}};
};

std::vector<TrisoupGrouping>
trisoupGroupings()
{
  constexpr int kFile = int(Src::ExternalGMSrc), kSearch = int(Src::InternalLMSGMSrc);
  std::vector<TrisoupGrouping> ways;
  struct Periods {
    int randomAccess, prediction, frames;
  };
  for (int mode : {1, 2}) {
    const std::string m = "mode " + std::to_string(mode);
    for (const auto& [ra, pp, n] : {Periods{4, 2, 9}, {8, 8, 9}}) {
      const std::string periods = " periods " + std::to_string(ra) + " " + std::to_string(pp);
      for (int size : {2, 3})
        ways.push_back(
          {m + periods + " node size " + std::to_string(size), mode, ra, pp, n, size});
    }
    ways.push_back({m + " search, road and objects", mode, 4, 2, 5, 3, kSearch, 0});
    ways.push_back({m + " search, cuboids", mode, 8, 8, 9, 2, kSearch, 1});
    ways.push_back({m + " motion file", mode, 4, 4, 5, 3, kFile, 0});
    ways.push_back({m + " frame merge", mode, 4, 4, 5, 3, -1, 0, [](EncoderParams& p) {
                      p.gps.frameMergeEnabled = true;
                    }});
    ways.push_back({m + " colour and reflectance by prediction, search", mode, 4, 2, 5, 3,
                    kSearch, 0, [](EncoderParams&) {},
                    {{Attr::Colour, E::Pred, 22, 3}, {Attr::Reflectance, E::Pred, 10, 3}}});
    ways.push_back({m + " reflectance by prediction", mode, 8, 8, 9, 3, -1, 0,
                    [](EncoderParams&) {}, {{Attr::Reflectance, E::Pred, 10, 2}}});
    ways.push_back({m + " colour and reflectance by lifting", mode, 8, 8, 9, 2, -1, 0,
                    [](EncoderParams&) {},
                    {{Attr::Colour, E::Lift, 28, 4}, {Attr::Reflectance, E::Lift, 4, 2}}});
    ways.push_back({m + " inter entropy continuation", mode, 4, 2, 5, 3, kSearch, 1,
                    [](EncoderParams& p) { p.sps.InterEntropyContinuationEnabled = true; }});
    ways.push_back({m + " two slices", mode, 4, 4, 6, 3, kSearch, 0, [](EncoderParams& p) {
                      p.partition.partitionMethod = PartitionMethod::UniformGeom;
                      p.partition.sliceMaxPoints = 900;
                      p.partition.sliceMinPoints = 300;
                    }});
  }
  return ways;
}

class TrisoupGroupWays : public ::testing::TestWithParam<int> {};

TEST_P(TrisoupGroupWays, DecodedFramesAreTheReconstructionInFrameOrder)
{
  const TrisoupGrouping c = trisoupGroupings()[size_t(GetParam())];
  TempDir dir;
  const Vec3<int> t(3, 2, 1);
  auto params = biParams(c.mode, c.randomAccess, c.prediction, c.attrs);
  useTrisoup(params, c.nodeSizeLog2);
  if (c.motion >= 0)
    useGlobalMotion(params, Src(c.motion), c.lpuType);
  c.setUp(params);
  const bool file = c.motion == int(Src::ExternalGMSrc);
  const GroupRun run =
    encodeGroups(params, wobblingShell(c.frames, t), file ? wobbleFile(dir, c.frames, t) : "");
  // No motion data are kept under trisoup: nothing to miss.
  EXPECT_EQ(run.out.find("Accessing unassigned values"), std::string::npos);
  expectDecodesInFrameOrder(run);

  const Headers h = headersOf(run.payloads);
  EXPECT_GT(bBricks(h), 0u);
  size_t slicesPerFrame = 0;
  for (size_t f : h.geometryFrame)
    slicesPerFrame += f == 0;
  EXPECT_EQ(slicesPerFrame > 1, c.what.find("slices") != std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
  BiSequence, TrisoupGroupWays, ::testing::Range(0, int(trisoupGroupings().size())),
  [](const ::testing::TestParamInfo<int>& info) {
    std::string name = trisoupGroupings()[size_t(info.param)].what;
    for (auto& ch : name)
      if (!std::isalnum(static_cast<unsigned char>(ch)))
        ch = '_';
    return name;
  });

// The held anchor is the second reference of a group's B frames: an octree
// B frame's geometry predicts from it, a trisoup B frame's does not (its
// attributes do, as any B frame's).  Two sequences that differ only in the
// anchor thus code the same trisoup B-frame geometry bricks.  (Colour
// never predicts from a reference, reflectance alone does.)
TEST(BiSequence, TrisoupBFramesPredictTheirGeometryFromTheFirstReferenceAlone)
{
  auto frames = wobblingShell(5, {3, 2, 1});
  auto moved = frames;
  for (auto& p : moved[4].positions)
    p = p + Vec3<int>(9, 7, 5);
  for (int mode : {1, 2})
    for (bool trisoup : {false, true}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + (trisoup ? ", trisoup" : ", octree"));
      auto params = biParams(mode, 4, 4, {{Attr::Reflectance, E::Pred, 10, 2}});
      if (trisoup)
        useTrisoup(params, 3);
      const GroupRun a = encodeGroups(params, frames);
      const GroupRun b = encodeGroups(params, moved);
      expectDecodesInFrameOrder(b);
      ASSERT_EQ(a.order, b.order);
      // The bricks of one frame lie between the payload counts before and
      // after it: frames 0 and 4, then the B frames.
      size_t sameGeometry = 0, sameAttributes = 0, bFrames = 0;
      for (size_t i = 2; i < a.order.size(); i++) {
        auto bricksOf = [&](const GroupRun& run, PayloadType type) {
          std::vector<PayloadBuffer> out;
          for (size_t k = run.payloadsAfter[i - 1]; k < run.payloadsAfter[i]; k++)
            if (run.payloads[k].type == type)
              out.push_back(run.payloads[k]);
          return out;
        };
        bFrames++;
        sameGeometry += bricksOf(a, kGeometryBrick) == bricksOf(b, kGeometryBrick);
        sameAttributes += bricksOf(a, kAttributeBrick) == bricksOf(b, kAttributeBrick);
      }
      ASSERT_EQ(bFrames, 3u);
      if (trisoup) {
        EXPECT_EQ(sameGeometry, bFrames);
      } else {
        EXPECT_LT(sameGeometry, bFrames);
      }
      EXPECT_LT(sameAttributes, bFrames);
    }
}

TEST(BiSequence, QpShiftTimesTheFrameKind)
{
  for (int mode : {1, 2})
    for (bool trisoup : {false, true}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + (trisoup ? ", trisoup" : ""));
      const auto frames = trisoup ? wobblingShell(9, {0, 0, 0}) : wobblingScene(9, {0, 0, 0});
      auto params = biParams(mode, 8, 8, {{Attr::Colour, E::Pred, 22, 2}});
      if (trisoup)
        useTrisoup(params, 3);
      params.aps[0].aps_slice_qp_deltas_present_flag = true;
      params.aps[0].QPShiftStep = 3;
      const GroupRun run = encodeGroups(params, frames);
      expectDecodesInFrameOrder(run);
      const Headers h = headersOf(run.payloads);
      ASSERT_EQ(h.attributes.size(), 9u);
      // Intra frame 0 and 8, then the B frames: 2 in the IBBB structure,
      // the temporal level in the hierarchical one.
      const std::vector<int> kinds = mode == 1
        ? std::vector<int>{0, 0, 2, 2, 2, 2, 2, 2, 2}
        : std::vector<int>{0, 0, 2, 3, 4, 4, 3, 4, 4};
      for (size_t i = 0; i < 9; i++)
        EXPECT_EQ(h.attributes[i].attrQpDeltaLuma, 3 * kinds[i]) << "frame " << run.order[i];
    }
}

TEST(BiSequence, BFrameSliceWhereIntraWins)
{
  // Anchors whose reflectances are noise: a B frame predicting from them
  // alone is coded intra, and its slice then says that it predicts from
  // neither reference (the decoder would otherwise take the second).
  auto frames = wobblingScene(5, {0, 0, 0});
  std::mt19937 noise(5);
  for (int f : {0, 4})
    for (size_t i = 0; i < frames[size_t(f)].getPointCount(); i++)
      frames[size_t(f)].getReflectance(i) = uint16_t(noise() & 255);
  for (int mode : {1, 2}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    for (auto transform : {E::Pred, E::Lift}) {
      auto params = biParams(mode, 8, 4, {{Attr::Reflectance, transform, 4, 2}});
      params.attributeParams[0].attrInterIntraSliceRDO = true;
      const GroupRun run = encodeGroups(params, frames);
      expectDecodesInFrameOrder(run);
      const Headers h = headersOf(run.payloads);
      ASSERT_EQ(h.attributes.size(), 5u);
      size_t intra = 0;
      for (size_t i = 2; i < 5; i++) {
        ASSERT_TRUE(h.geometry[i].biPredFlag);
        if (!h.attributes[i].attrInterPredFlag) {
          intra++;
          EXPECT_TRUE(h.attributes[i].attrInterRefUnsuitable) << i;
        }
      }
      EXPECT_GT(intra, 0u);
      // Frame 1, between the two anchors, in mode 1.
      if (mode == 1) {
        EXPECT_FALSE(h.attributes[2].attrInterPredFlag);
      }
    }
  }
}

TEST(BiSequence, FramesLeaveInFrameOrderAsSoonAsNothingNeedsThem)
{
  const auto frames = wobblingScene(5, {3, 2, 1});
  struct Case {
    int mode, periods, frames;
    std::vector<int> order;
    // Per frame in coding order, the frames out once it is decoded (when
    // the next frame's first brick arrives, or the stream ends): an anchor
    // waits for the frames before it, and in the hierarchical group frame
    // 2 waits for 1 to go out and for 3, which refers to it.
    std::vector<size_t> out;
  } cases[] = {
    {1, 3, 4, {0, 3, 1, 2}, {1, 1, 2, 4}},
    {2, 4, 5, {0, 4, 2, 1, 3}, {1, 1, 1, 2, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    const GroupRun run = encodeGroups(
      biParams(c.mode, c.periods, c.periods, {{Attr::Colour, E::Pred, 16, 2}}),
      std::vector<ZELPointSet3>(frames.begin(), frames.begin() + c.frames));
    ASSERT_EQ(run.order, c.order);
    const Decoded d = decodeStream(run.payloads);
    ASSERT_EQ(d.result, 0) << d.err;
    // A frame ends where the next one's first geometry brick shows.
    std::vector<size_t> out;
    for (size_t i = 0; i + 1 < run.payloadsAfter.size(); i++) {
      size_t k = run.payloadsAfter[i];
      while (run.payloads[k].type != kGeometryBrick)
        k++;
      out.push_back(d.outAfter[k]);
    }
    out.push_back(d.frames.size());
    EXPECT_EQ(out, c.out);
    expectDecodesInFrameOrder(run);
  }
}

TEST(BiSequence, AngularOctreeWithZCompensation)
{
  // Rings of eight lasers, the attributes coded on spherical positions:
  // held frames go out z-compensated like the others, each with the
  // output unit and origin of its own compensation.
  std::vector<double> elevations;
  for (int l = 0; l < 8; l++)
    elevations.push_back((-10.0 + 3.0 * l) * M_PI / 180);
  const Vec3<int> head(3000, 3000, 1000);
  std::vector<ZELPointSet3> frames;
  for (int f = 0; f < 5; f++) {
    ZELPointSet3 cloud;
    cloud.setReflectancesPresent(true);
    for (double theta : elevations)
      for (int i = 0; i < 120; i++) {
        const double phi = 2 * M_PI * i / 120 + 0.002 * (f % 2);
        const double r = 800 + 200 * std::sin(3 * phi);
        const size_t n = cloud.getPointCount();
        cloud.resize(n + 1);
        cloud[n] = {
          head[0] + int(std::lround(r * std::cos(phi))),
          head[1] + int(std::lround(r * std::sin(phi))),
          head[2] + int(std::lround(r * std::tan(theta)))};
        cloud.getReflectance(n) = uint16_t(int(r) & 255);
      }
    frames.push_back(cloud);
  }
  for (int mode : {1, 2}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    auto params = biParams(mode, 4, 4, {{Attr::Reflectance, E::Pred, 10, 2}});
    auto& gps = params.gps;
    gps.angularEnabled = true;
    gps.zCompensationEnabled = true;
    gps.lidarHeadPosition = head;
    gps.predGeomAzimuthQuantization = true;
    for (double theta : elevations) {
      gps.lasersTheta.push_back(int(std::lround(std::tan(theta) * 262144)));
      gps.lasersZ.push_back(0);
      gps.lasersNumPhiPerTurn.push_back(120);
    }
    params.numLasers = 8;
    params.octree.qtbt.angularEnabled = true;
    params.octree.qtbt.angularMaxNodeMinDimLog2ToSplitZ = 8;
    params.octree.qtbt.angularMaxDiffToSplitZ = 1;
    params.aps[0].spherical_coord_flag = true;
    const GroupRun run = encodeGroups(params, frames);
    expectDecodesInFrameOrder(run);
    EXPECT_GT(bBricks(headersOf(run.payloads)), 0u);
    const Decoded d = decodeStream(run.payloads);
    ASSERT_EQ(d.frames.size(), 5u);
    for (size_t f = 0; f < 5; f++) {
      EXPECT_EQ(d.frames[f].outputUnitLength, run.recon[f].outputUnitLength) << f;
      EXPECT_EQ(d.frames[f].outputOrigin, run.recon[f].outputOrigin) << f;
    }
  }
}

//----------------------------------------------------------------------------
// Damaged streams

// The stream with its geometry brick headers rewritten by change (given
// the brick's index) under parameter sets rewritten by changeSps and
// changeGps; the coded data stay as they are.
std::vector<PayloadBuffer>
rewriteHeaders(
  const std::vector<PayloadBuffer>& payloads,
  const std::function<void(SequenceParameterSet&)>& changeSps,
  const std::function<void(GeometryBrickHeader&, size_t)>& change,
  const std::function<void(GeometryParameterSet&)>& changeGps = [](GeometryParameterSet&) {})
{
  std::vector<PayloadBuffer> out;
  // The headers are read under the stream's own sets, written under the
  // rewritten ones.
  SequenceParameterSet sps, newSps;
  GeometryParameterSet gps, newGps;
  size_t brick = 0;
  for (const auto& buf : payloads) {
    if (buf.type == kSequenceParameterSet) {
      auto raw = parseSps(buf);
      sps = raw;
      convertXyzToStv(&sps);
      changeSps(raw);
      out.push_back(write(raw));
      newSps = raw;
      convertXyzToStv(&newSps);
      continue;
    }
    if (buf.type == kGeometryParameterSet) {
      auto raw = parseGps(buf);
      gps = raw;
      convertXyzToStv(sps, &gps);
      changeGps(raw);
      out.push_back(write(newSps, raw));
      newGps = raw;
      convertXyzToStv(newSps, &newGps);
      continue;
    }
    if (buf.type != kGeometryBrick) {
      out.push_back(buf);
      continue;
    }
    int headerBytes = 0, footerBytes = 0;
    auto gbh = parseGbh(sps, gps, buf, &headerBytes, &footerBytes);
    change(gbh, brick++);
    PayloadBuffer rewritten(kGeometryBrick);
    write(newSps, newGps, gbh, &rewritten);
    rewritten.insert(rewritten.end(), buf.begin() + headerBytes, buf.end());
    out.push_back(rewritten);
  }
  return out;
}

std::vector<PayloadBuffer>
firstPayloads(const std::vector<PayloadBuffer>& payloads, size_t n)
{
  return std::vector<PayloadBuffer>(payloads.begin(), payloads.begin() + long(n));
}

TEST(BiSequenceDamage, CutStreamsOutputEveryFrameDecoded)
{
  const auto frames = wobblingScene(5, {3, 2, 1});
  struct Case {
    int mode;
    size_t codedFrames;
    std::vector<int> out;
    const char* missing;
  } cases[] = {
    {1, 2, {0, 4}, "frames 1 to 3 are missing"},
    {1, 3, {0, 1, 4}, "frames 2 to 3 are missing"},
    {2, 2, {0, 4}, "frames 1 to 3 are missing"},
    {2, 3, {0, 2, 4}, "frame 1 is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + ", frames " + std::to_string(c.codedFrames));
    const GroupRun run = encodeGroups(biParams(c.mode, 4, 4, {{Attr::Colour, E::Pred, 16, 2}}), frames);
    const Decoded d =
      decodeStream(firstPayloads(run.payloads, run.payloadsAfter[c.codedFrames - 1]));
    ASSERT_EQ(d.result, 0) << d.err;
    expectFramesOut(run, d, c.out);
    EXPECT_NE(d.err.find(c.missing), std::string::npos) << d.err;
  }
}

TEST(BiSequenceDamage, InitForgetsWhatIsHeld)
{
  // A stream cut after its anchor, then, after init, the whole stream: the
  // held anchor of the first is forgotten, the second decodes as new.
  const auto frames = wobblingScene(5, {3, 2, 1});
  const GroupRun run =
    encodeGroups(biParams(1, 4, 4, {{Attr::Colour, E::Pred, 16, 2}}), frames);
  FrameCollector sink;
  ZELKORDecoder3 decoder{DecoderParams()};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int result = 0;
  for (size_t i = 0; i < run.payloadsAfter[1]; i++)
    result |= decoder.decompress(&run.payloads[i], &sink);
  EXPECT_EQ(sink.frames.size(), 1u);
  decoder.init();
  for (const auto& buf : run.payloads)
    result |= decoder.decompress(&buf, &sink);
  result |= decoder.decompress(nullptr, &sink);
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(result, 0) << err;
  ASSERT_EQ(sink.frames.size(), 6u);
  Decoded d;
  d.frames.assign(sink.frames.begin() + 1, sink.frames.end());
  expectFramesOut(run, d, {0, 1, 2, 3, 4});
}

TEST(BiSequenceDamage, BFramesOutsideTheirGroupFailCleanly)
{
  const auto frames = wobblingScene(5, {3, 2, 1});
  for (int mode : {1, 2}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    const GroupRun run =
      encodeGroups(biParams(mode, 4, 4, {{Attr::Reflectance, E::Pred, 10, 2}}), frames);
    auto keep = [](SequenceParameterSet&) {};

    // Frame 0 claims to be a B frame.
    auto payloads =
      rewriteHeaders(run.payloads, keep, [](GeometryBrickHeader& g, size_t i) {
        if (i == 0)
          g.biPredFlag = true;
      });
    Decoded d = decodeStream(payloads);
    EXPECT_EQ(d.result, -1);
    EXPECT_NE(d.err.find("B frame 0: no two anchors precede it"), std::string::npos) << d.err;
    EXPECT_TRUE(d.frames.empty());

    // The anchor 65537 frames on: its group is too long for B frames; at
    // 65536 the IBBB frames are fine and the frames missing are named.
    for (int anchor : {65537, 65536}) {
      payloads = rewriteHeaders(
        run.payloads, [](SequenceParameterSet& sps) { sps.frameCtrLsbBits = 20; },
        [&](GeometryBrickHeader& g, size_t i) {
          g.frameCtrLsb = run.order[i] == 4 ? anchor : run.order[i];
        });
      d = decodeStream(payloads);
      if (anchor == 65537 || mode == 2) {
        EXPECT_EQ(d.result, -1) << anchor;
        EXPECT_NE(d.err.find(anchor == 65537 ? "its anchors are 65537 frames apart"
                                             : "the group's next B frame is 32768"),
                  std::string::npos)
          << d.err;
        expectFramesOut(run, d, {0});
      } else {
        ASSERT_EQ(d.result, 0) << d.err;
        EXPECT_NE(d.err.find("frames 4 to 65535 are missing"), std::string::npos) << d.err;
        ASSERT_EQ(d.frames.size(), 5u);
        EXPECT_EQ(d.frames[4].frameNum, 65536);
        expectSameCloud(d.frames[4].cloud, run.recon[4].cloud);
      }
    }

    // A B frame dropped: the hierarchical plan names the frame it expects;
    // in the IBBB structure the next B frame decodes from another frame,
    // or fails.
    const size_t dropped = mode == 1 ? 3 : 2;  // frame 2 in both
    ASSERT_EQ(run.order[dropped], 2);
    payloads = firstPayloads(run.payloads, run.payloadsAfter[dropped - 1]);
    payloads.insert(
      payloads.end(), run.payloads.begin() + long(run.payloadsAfter[dropped]),
      run.payloads.end());
    d = decodeStream(payloads);
    if (mode == 2) {
      EXPECT_EQ(d.result, -1);
      EXPECT_NE(d.err.find("B frame 1: the group's next B frame is 2"), std::string::npos)
        << d.err;
      expectFramesOut(run, d, {0});
    } else {
      EXPECT_TRUE(d.result == 0 || d.result == -1) << d.result;
      ASSERT_GE(d.frames.size(), 2u);
      expectFramesOut(run, d, {0, 1});
      for (size_t i = 1; i < d.frames.size(); i++)
        EXPECT_LT(d.frames[i - 1].frameNum, d.frames[i].frameNum);
    }
  }
}

TEST(BiSequenceDamage, RefusedBricks)
{
  const auto frames = wobblingScene(5, {3, 2, 1});
  const GroupRun run =
    encodeGroups(biParams(1, 4, 4, {{Attr::Reflectance, E::Pred, 10, 2}}), frames);

  // A prediction tree has no second reference: a bi-predicted brick of
  // one is refused before anything else about it.
  {
    auto sps = parseSps(run.payloads[0]);
    GeometryParameterSet gps;
    gps.sliceOriginLog2ScalePresent = true;
    gps.geomTreeType = true;
    gps.angularEnabled = true;
    gps.lasersTheta = {10, -20};
    gps.lasersZ = {1, 1};
    gps.lasersNumPhiPerTurn = {0, 0};
    gps.interPredictionEnabled = true;
    gps.biPredictionEnabled = 1;
    GeometryBrickHeader gbh;
    gbh.interPredFlag = true;
    gbh.biPredFlag = true;
    PayloadBuffer brick(kGeometryBrick);
    write(sps, gps, gbh, &brick);
    brick.push_back(char(0x12));
    write(gps, gbh, gbh.footer, &brick);
    ASSERT_TRUE(parseGbh(sps, parseGps(write(sps, gps)), brick, nullptr, nullptr).biPredFlag);
    const Decoded d = decodeStream({write(sps), write(sps, gps), brick});
    EXPECT_EQ(d.result, -1);
    EXPECT_NE(d.err.find("a predictive-tree brick cannot be bi-predicted"), std::string::npos)
      << d.err;
  }

  // Levels skipped: the intra frame goes out, coarser; the inter frames
  // cannot follow the encoder.
  DecoderParams dp;
  dp.skipOctreeLayers = 1;
  const Decoded d = decodeStream(run.payloads, dp);
  EXPECT_EQ(d.result, -1);
  EXPECT_NE(d.err.find("octree levels skipped"), std::string::npos) << d.err;
  ASSERT_EQ(d.frames.size(), 1u);
  EXPECT_LT(d.frames[0].cloud.getPointCount(), run.recon[0].cloud.getPointCount());
}

// Halved and bit-flipped B bricks with searched cuboid motion.
void
expectDamagedBBricksFailCleanly(EncoderParams params, const std::vector<ZELPointSet3>& frames)
{
  useGlobalMotion(params, Src::InternalLMSGMSrc, 1);
  const GroupRun run = encodeGroups(params, frames);
  std::mt19937 rng(9);
  for (size_t i = run.payloadsAfter[1]; i < run.payloads.size(); i++) {
    if (run.payloads[i].type != kGeometryBrick)
      continue;
    for (int trial = 0; trial < 4; trial++) {
      auto payloads = run.payloads;
      payloads[i] = damaged(payloads[i], trial, rng);
      const Decoded d = decodeStream(payloads);
      EXPECT_TRUE(d.result == 0 || d.result == -1) << d.result;
      for (size_t k = 1; k < d.frames.size(); k++)
        EXPECT_LT(d.frames[k - 1].frameNum, d.frames[k].frameNum);
    }
  }
}

TEST(BiSequenceDamage, DamagedBBricksFailCleanly)
{
  expectDamagedBBricksFailCleanly(
    biParams(2, 4, 4, {{Attr::Reflectance, E::Pred, 10, 2}}), wobblingScene(5, {3, 2, 1}));
}

TEST(BiSequenceDamage, DamagedTrisoupBBricksFailCleanly)
{
  auto params = biParams(2, 4, 4, {{Attr::Reflectance, E::Pred, 10, 2}});
  useTrisoup(params, 3);
  expectDamagedBBricksFailCleanly(params, wobblingShell(5, {3, 2, 1}));
}

//----------------------------------------------------------------------------
// Attribute references

// The points of a inside box, in order, as the coders see a reference.
ZELPointSet3
cut(ZELPointSet3 a, const Box3<int32_t>& box)
{
  cropToBox(a, box);
  return a;
}

ZELPointSet3
join(ZELPointSet3 a, const ZELPointSet3& b)
{
  a.append(b);
  return a;
}

TEST(BiSequenceAttributes, OneSliceOneAttributeAsTheTextHasIt)
{
  // The references the steps give when followed literally: an anchor
  // predicts from the held anchor cut to its box and leaves that behind;
  // a B frame joins the held anchor's points to what it was given, and
  // leaves itself.  Frame k's attribute-domain cloud s[k] is its
  // reconstruction.
  const auto frames = wobblingScene(5, {0, 0, 0});
  for (int mode : {1, 2}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    const GroupRun run =
      encodeGroups(biParams(mode, 4, 4, {{Attr::Reflectance, E::Pred, 10, 2}}), frames);
    expectDecodesInFrameOrder(run);
    std::vector<ZELPointSet3> s;
    std::vector<Box3<int32_t>> b;
    for (const auto& r : run.recon) {
      s.push_back(r.cloud);
      b.push_back(positionBox(r.cloud));
    }
    std::vector<ZELPointSet3> expected;
    const ZELPointSet3 none;
    if (mode == 1) {
      ASSERT_EQ(run.order, (std::vector<int>{0, 4, 1, 2, 3}));
      const ZELPointSet3 left = cut(s[0], b[4]);
      expected = {none, left, cut(join(left, s[4]), b[1]), cut(join(s[1], s[4]), b[2]),
                  cut(join(s[2], s[4]), b[3])};
    } else {
      ASSERT_EQ(run.order, (std::vector<int>{0, 4, 2, 1, 3}));
      expected = {none, cut(s[0], b[4]), cut(join(s[4], s[4]), b[2]),
                  cut(join(s[2], s[4]), b[1]), cut(join(s[4], s[4]), b[3])};
    }
    ASSERT_EQ(run.references.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
      SCOPED_TRACE("brick " + std::to_string(i));
      expectSameCloud(run.references[i].first, expected[i]);
      if (i) {
        EXPECT_GT(run.references[i].first.getPointCount(), 100u);
      }
    }
  }
}

TEST(BiSequenceAttributes, SlicesPredictFromTheirFramesReference)
{
  // Two slices, two attributes: each brick predicts from its frame's
  // reference (with the held anchor's points for a B frame) cut to its
  // own box; an anchor leaves its reference cut to all its boxes.
  const auto frames = wobblingScene(5, {0, 0, 0}, 600);
  for (int mode : {1, 2}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    auto params = biParams(
      mode, 4, 4, {{Attr::Colour, E::Pred, 16, 2}, {Attr::Reflectance, E::Lift, 10, 2}});
    params.partition.partitionMethod = PartitionMethod::NPointSpans;
    params.partition.sliceMaxPoints = 700;
    params.partition.sliceMinPoints = 300;
    const GroupRun run = encodeGroups(params, frames);
    expectDecodesInFrameOrder(run);

    // The model, frame by frame in coding order; the references the two
    // attributes of a slice see are alike.
    ASSERT_EQ(run.references.size(), 5u * 4) << "two slices of two attributes";
    ZELPointSet3 state, anchor;
    std::map<int, ZELPointSet3> stores;
    size_t brick = 0;
    for (int f : run.order) {
      const bool bFrame = f != 0 && f != 4;
      if (mode == 2 && bFrame) {
        if (stores.empty())
          stores = {{0, state}, {4, anchor}};
        // The later reference of 2 is 4, of 1 and 3 the frames 2 and 4.
        state = stores.at(f == 1 ? 2 : 4);
      }
      const ZELPointSet3 start = bFrame ? join(state, anchor) : anchor;
      Box3<int32_t> all{{INT32_MIN, INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MAX, INT32_MAX}};
      for (int i = 0; i < 4; i++, brick++) {
        SCOPED_TRACE("frame " + std::to_string(f) + " brick " + std::to_string(brick));
        const Box3<int32_t> box = positionBox(run.references[brick].second);
        expectSameCloud(run.references[brick].first, cut(start, box));
        all.min = max(all.min, box.min);
        all.max = min(all.max, box.max);
      }
      const ZELPointSet3& whole = run.recon[size_t(f)].cloud;
      if (bFrame) {
        state = whole;
        if (mode == 2)
          stores[f] = whole;
      } else {
        state = cut(anchor, all);
        anchor = whole;
      }
    }
  }
}

}  // namespace
}  // namespace zel
