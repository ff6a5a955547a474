// The frame encoder's own behaviour: payload order, statistics, slices and
// tiles, first-frame derivations, and the failures it reports.

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "codec/engine_fixture.h"
#include "syntax/io_hls.h"

namespace zel {
namespace {

using namespace test;

std::vector<std::string>
linesOf(const std::string& text)
{
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string s; std::getline(in, s);)
    lines.push_back(s);
  return lines;
}

bool
startsWith(const std::string& s, const std::string& prefix)
{
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Encodes the frames; returns the message of the exception that stopped
// them, or an empty string.
std::string
encodeExpectingError(
  EncoderParams params, const std::vector<ZELPointSet3>& frames,
  PayloadCollector* collector = nullptr, bool interFrame = false)
{
  PayloadCollector local;
  if (!collector)
    collector = &local;
  ZELKOREncoder3 encoder;
  encoder.interFrame = interFrame;
  testing::internal::CaptureStdout();
  try {
    for (const auto& frame : frames) {
      CloudFrame recon;
      encoder.compress(frame, &params, collector, &recon);
    }
  }
  catch (const std::exception& e) {
    testing::internal::GetCapturedStdout();
    return e.what();
  }
  testing::internal::GetCapturedStdout();
  return "";
}

TEST(FrameEncoder, PayloadOrderOfAFrame)
{
  // Attribute 0 is the reflectance, attribute 1 the colour: the bricks
  // follow the names, so colour comes first.
  auto params = encoderParams({{Attr::Reflectance}, {Attr::Colour}});
  params.partition.tileSize = 50;
  // Two separate clumps, one tile each.
  auto frame = randomCloud(300, 20, 1, {0, 0, 0});
  frame.append(randomCloud(300, 20, 2, {60, 60, 60}));

  PayloadCollector collector;
  ZELKOREncoder3 encoder;
  CloudFrame recon;
  testing::internal::CaptureStdout();
  EXPECT_EQ(encoder.compress(frame, &params, &collector, &recon), 0);
  EXPECT_EQ(encoder.compress(frame, &params, &collector, &recon), 0);
  testing::internal::GetCapturedStdout();

  std::vector<int> types;
  std::vector<int> attrIdx;
  for (const auto& buf : collector.payloads) {
    types.push_back(buf.type);
    if (buf.type == kAttributeBrick)
      attrIdx.push_back(parseAbhIds(buf).attrIdx);
  }
  const std::vector<int> oneFrame = {
    kSequenceParameterSet, kGeometryParameterSet, kAttributeParameterSet,
    kAttributeParameterSet, kTileInventory, kGeometryBrick, kAttributeBrick,
    kAttributeBrick, kGeometryBrick, kAttributeBrick, kAttributeBrick};
  std::vector<int> twoFrames = oneFrame;
  twoFrames.insert(twoFrames.end(), oneFrame.begin(), oneFrame.end());
  EXPECT_EQ(types, twoFrames);
  EXPECT_EQ(attrIdx, (std::vector<int>{1, 0, 1, 0, 1, 0, 1, 0}));

  // Both frames carry the same parameter sets.
  EXPECT_EQ(collector.payloads[0], collector.payloads[11]);
  EXPECT_EQ(collector.payloads[1], collector.payloads[12]);

  // The inventory lists both tiles (their ids are implicit: no id bits);
  // the slices carry their tile's index as the slice tag.
  auto inv = parseTileInventory(collector.payloads[4]);
  ASSERT_EQ(inv.tiles.size(), 2u);
  EXPECT_EQ(inv.tileIdBits, 0);
  // Each tile spans its points' quantised extremes at global scale 1:
  // origin = min, size = max - min + 1.
  for (int t = 0; t < 2; t++) {
    Box3<int32_t> b{Vec3<int32_t>(INT32_MAX), Vec3<int32_t>(INT32_MIN)};
    for (size_t i = 0; i < 300; i++) {
      b.min = min(b.min, frame[size_t(t) * 300 + i]);
      b.max = max(b.max, frame[size_t(t) * 300 + i]);
    }
    for (int k = 0; k < 3; k++) {
      EXPECT_EQ(inv.tiles[size_t(t)].origin[k], b.min[k]) << t << " " << k;
      EXPECT_EQ(inv.tiles[size_t(t)].size[k], b.max[k] - b.min[k] + 1) << t << " " << k;
    }
  }
  EXPECT_EQ(inv.frameCtrLsb, 0);
  EXPECT_EQ(parseTileInventory(collector.payloads[15]).frameCtrLsb, 1);
  EXPECT_EQ(
    parseGbh(params.sps, params.gps, collector.payloads[8]).sliceTag, 1);
}

TEST(FrameEncoder, OneTileNeedsNoInventory)
{
  auto params = encoderParams();
  params.partition.tileSize = 1000;
  PayloadCollector collector;
  ZELKOREncoder3 encoder;
  CloudFrame recon;
  testing::internal::CaptureStdout();
  encoder.compress(
    randomCloud(200, 50, 3, {0, 0, 0}, false, false), &params, &collector, &recon);
  const auto lines = linesOf(testing::internal::GetCapturedStdout());
  ASSERT_EQ(collector.payloads.size(), 3u);
  EXPECT_EQ(collector.payloads[2].type, kGeometryBrick);
  EXPECT_EQ(parseGbh(params.sps, params.gps, collector.payloads[2]).sliceTag, 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Slice number: 1");
}

TEST(FrameEncoder, StatisticsLines)
{
  auto params = encoderParams({{Attr::Colour}});
  // Kept duplicates: the slice is exactly the 300 points given.
  params.gps.mergeDuplicatedPoints = false;
  params.partition.tileSize = 50;
  auto frame = randomCloud(300, 20, 1, {0, 0, 0}, true, false);
  frame.append(randomCloud(200, 20, 2, {60, 60, 60}, true, false));

  PayloadCollector collector;
  ZELKOREncoder3 encoder;
  CloudFrame recon;
  testing::internal::CaptureStdout();
  encoder.compress(frame, &params, &collector, &recon);
  const auto lines = linesOf(testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "Tile number: 2");
  EXPECT_EQ(lines[1], "Slice number: 2");

  // Bits per point divide by the points given to the slice.
  const auto& g = collector.payloads[4];
  std::ostringstream size;
  size << "positions bitstream size " << g.size() << " B ("
       << 8.0 * double(g.size()) / 300.0 << " bpp)";
  EXPECT_EQ(lines[2], size.str());
  EXPECT_TRUE(startsWith(lines[3], "positions processing time (user): "));
  EXPECT_EQ(lines[3].substr(lines[3].size() - 2), " s");
  const auto& a = collector.payloads[5];
  std::ostringstream attr;
  attr << "colors bitstream size " << a.size() << " B ("
       << 8.0 * double(a.size()) / 300.0 << " bpp)";
  EXPECT_EQ(lines[4], attr.str());
  EXPECT_TRUE(startsWith(lines[5], "colors processing time (user): "));
  EXPECT_TRUE(startsWith(lines[6], "positions bitstream size "));
}

TEST(FrameEncoder, SliceSpans)
{
  auto base = encoderParams();
  base.gps.mergeDuplicatedPoints = false;
  const auto frame = randomCloud(500, 64, 7, {0, 0, 0}, false, false);

  {
    // An empty span codes nothing: it would carry a point count of -1.
    auto params = base;
    params.sliceSpanPoints = {200, 0, 300};
    PayloadCollector collector;
    EXPECT_EQ(encodeExpectingError(params, {frame}, &collector), "");
    int bricks = 0;
    std::vector<int> ids;
    for (const auto& buf : collector.payloads)
      if (buf.type == kGeometryBrick) {
        bricks++;
        ids.push_back(parseGbhIds(buf).sliceId);
      }
    EXPECT_EQ(bricks, 2);
    EXPECT_EQ(ids, (std::vector<int>{0, 2}));
  }
  {
    auto params = base;
    params.sliceSpanPoints = {200, 299};
    EXPECT_EQ(
      encodeExpectingError(params, {frame}),
      "sliceSpanPoints does not sum to the point count");
    params.sliceSpanPoints = {200, 301};
    EXPECT_EQ(
      encodeExpectingError(params, {frame}),
      "sliceSpanPoints does not sum to the point count");
  }
  {
    // Spans that fit the input but not the merged points.
    auto params = base;
    params.gps.mergeDuplicatedPoints = true;
    auto dup = frame;
    dup.append(frame);
    params.sliceSpanPoints = {500, 500};
    EXPECT_EQ(
      encodeExpectingError(params, {dup}),
      "sliceSpanPoints does not sum to the point count");
  }
}

// A frame the caller gives up is coded exactly as one it keeps, whether
// the encoder can take it over whole or has to copy from it: one slice or
// several, duplicates merged or kept, tiles, trisoup slices, and the inter
// references of a second frame.
TEST(FrameEncoder, AGivenUpFrameCodesAsAKeptOne)
{
  auto twoClumps = randomCloud(300, 20, 1, {0, 0, 0});
  twoClumps.append(randomCloud(300, 20, 2, {60, 60, 60}));
  const auto sphere = sphereCloud(12, {20, 20, 20});
  auto duplicated = sphere;
  duplicated.append(getPartition(sphere, {5, 0, 7, 5}));

  const auto colour = encoderParams({{Attr::Colour}});
  auto unmerged = colour;
  unmerged.gps.mergeDuplicatedPoints = false;
  auto spans = colour;
  spans.sliceSpanPoints = {100, int(sphere.getPointCount()) - 100};
  auto tiles = colour;
  tiles.partition.tileSize = 50;
  auto trisoup = colour;
  useTrisoup(trisoup, 2);
  auto inter = colour;
  inter.gps.interPredictionEnabled = true;
  inter.sps.seqInterPredictionEnabled = true;

  const struct {
    const char* name;
    const EncoderParams& params;
    const ZELPointSet3& frame;
    bool interFrame;
  } cases[] = {
    {"one slice", colour, sphere, false},
    {"duplicates merged", colour, duplicated, false},
    {"duplicates kept", unmerged, duplicated, false},
    {"spans", spans, sphere, false},
    {"tiles", tiles, twoClumps, false},
    {"trisoup", trisoup, sphere, false},
    {"inter", inter, sphere, true},
  };
  for (const auto& c : cases) {
    PayloadCollector kept, givenUp;
    std::vector<CloudFrame> keptRecon(2), givenUpRecon(2);
    {
      auto params = c.params;
      ZELKOREncoder3 encoder;
      encoder.interFrame = c.interFrame;
      testing::internal::CaptureStdout();
      for (auto& recon : keptRecon)
        encoder.compress(c.frame, &params, &kept, &recon);
      testing::internal::GetCapturedStdout();
    }
    {
      auto params = c.params;
      ZELKOREncoder3 encoder;
      encoder.interFrame = c.interFrame;
      testing::internal::CaptureStdout();
      for (auto& recon : givenUpRecon) {
        ZELPointSet3 frame = c.frame;
        encoder.compress(std::move(frame), &params, &givenUp, &recon);
      }
      testing::internal::GetCapturedStdout();
    }
    ASSERT_EQ(kept.payloads.size(), givenUp.payloads.size()) << c.name;
    for (size_t i = 0; i < kept.payloads.size(); i++) {
      EXPECT_EQ(kept.payloads[i].type, givenUp.payloads[i].type) << c.name;
      EXPECT_TRUE(kept.payloads[i] == givenUp.payloads[i]) << c.name << " payload " << i;
    }
    for (size_t f = 0; f < 2; f++) {
      EXPECT_EQ(keptRecon[f].cloud.positions, givenUpRecon[f].cloud.positions) << c.name;
      EXPECT_EQ(keptRecon[f].cloud.colors, givenUpRecon[f].cloud.colors) << c.name;
    }
    ASSERT_EQ(kept.recoloured.size(), givenUp.recoloured.size()) << c.name;
    for (size_t i = 0; i < kept.recoloured.size(); i++)
      EXPECT_EQ(kept.recoloured[i].colors, givenUp.recoloured[i].colors) << c.name;
  }
}

TEST(FrameEncoder, FailuresEndTheFrame)
{
  const auto frame = randomCloud(100, 32, 4);

  EXPECT_EQ(encodeExpectingError(encoderParams(), {ZELPointSet3()}), "empty first frame");

  auto params = encoderParams();
  params.codingScale = 3;
  EXPECT_EQ(
    encodeExpectingError(params, {frame}), "cannot convert Rational to GlobalScale");

  // A colour attribute that the input does not have cannot be recoloured.
  params = encoderParams({{Attr::Colour}});
  testing::internal::CaptureStderr();
  const auto recolour = encodeExpectingError(
    params, {randomCloud(100, 32, 4, {0, 0, 0}, false, true)});
  testing::internal::GetCapturedStderr();
  EXPECT_NE(recolour.find("recolouring of the color attribute failed"), std::string::npos)
    << recolour;

  // Reference frames need a reconstruction to be kept from.
  params = encoderParams();
  params.sps.seqInterPredictionEnabled = true;
  PayloadCollector collector;
  ZELKOREncoder3 encoder;
  EXPECT_THROW(encoder.compress(frame, &params, &collector, nullptr), std::runtime_error);
}

// Every tool the geometry and attribute parameter sets can select is coded:
// predictive trees (decoded as the encoder rebuilt them), and inter frames
// with global motion, of octree and of trisoup slices (their round trips:
// inter_test.cpp, trisoup_engine_test.cpp).
TEST(FrameEncoder, EveryToolIsCoded)
{
  const auto frame = randomCloud(100, 32, 4);
  {
    auto params = encoderParams({{Attr::Reflectance}});
    params.gps.geomTreeType = true;
    PayloadCollector collector;
    ZELKOREncoder3 encoder;
    CloudFrame recon;
    testing::internal::CaptureStdout();
    EXPECT_EQ(encoder.compress(frame, &params, &collector, &recon), 0);
    ZELKORDecoder3 decoder{DecoderParams()};
    FrameCollector sink;
    for (const auto& buf : collector.payloads)
      EXPECT_EQ(decoder.decompress(&buf, &sink), 0);
    EXPECT_EQ(decoder.decompress(nullptr, &sink), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(sink.frames[0].cloud.positions, recon.cloud.positions);
    EXPECT_EQ(sink.frames[0].cloud.reflectances, recon.cloud.reflectances);
    EXPECT_EQ(recon.cloud.getPointCount(), frame.getPointCount());
  }

  for (bool trisoup : {false, true}) {
    auto params = encoderParams({{Attr::Reflectance}});
    params.gps.interPredictionEnabled = true;
    params.gps.globalMotionEnabled = true;
    params.sps.seqInterPredictionEnabled = true;
    params.interGeom.globalMotionSrcType = InterGeomEncOpts::MotionSource::InternalLMSGMSrc;
    if (trisoup) {
      params.gps.trisoupEnabled = true;
      params.octree.qtbt.trisoupEnabled = true;
      params.trisoupNodeSizeLog2 = {2};
    }
    EXPECT_EQ(encodeExpectingError(params, {frame, frame}, nullptr, true), "") << trisoup;
  }
}

// RAHT codes both attribute kinds: the decoder rebuilds the encoder's
// reconstruction.
TEST(FrameEncoder, RahtAttributesRoundTrip)
{
  auto params = encoderParams(
    {{Attr::Colour, AttributeEncoding::RAHT, 28}, {Attr::Reflectance, AttributeEncoding::RAHT, 10}});
  for (auto& aps : params.aps) {
    aps.rahtPredParams.rahtPredictionEnabled = true;
    aps.rahtPredParams.rahtPredictionThreshold0 = 2;
    aps.rahtPredParams.rahtPredictionThreshold1 = 6;
  }
  const auto frame = randomCloud(1500, 40, 9);
  PayloadCollector collector;
  ZELKOREncoder3 encoder;
  CloudFrame recon;
  testing::internal::CaptureStdout();
  ASSERT_EQ(encoder.compress(frame, &params, &collector, &recon), 0);
  ZELKORDecoder3 decoder{DecoderParams()};
  FrameCollector sink;
  for (const auto& buf : collector.payloads)
    ASSERT_EQ(decoder.decompress(&buf, &sink), 0);
  ASSERT_EQ(decoder.decompress(nullptr, &sink), 0);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0].cloud.positions, recon.cloud.positions);
  EXPECT_TRUE(sink.frames[0].cloud.colors == recon.cloud.colors);
  EXPECT_EQ(sink.frames[0].cloud.reflectances, recon.cloud.reflectances);
}

TEST(FrameEncoder, SequenceBoundingBox)
{
  struct Case {
    const char* what;
    bool autoBox;
    Vec3<int> origin, size;
    double codingScale;
    Vec3<int> expectOrigin;
    int expectOriginBits, expectSizeBits;
  } cases[] = {
    // A global scale of 4 moves an origin of -3 down to -4.
    {"auto, scale 4", true, {0, 0, 0}, {0, 0, 0}, 0.25, {-4, 8, 0}, 4, 0},
    {"auto, scale 1", true, {0, 0, 0}, {0, 0, 0}, 1, {-3, 10, 1}, 4, 0},
    {"given box", false, {-20, 5, 7}, {100, 200, 300}, 1, {-20, 5, 7}, 5, 9},
    // The first non-zero component decides whether a size is given.
    {"size not given", false, {2, 3, 4}, {0, -5, 7}, 1, {2, 3, 4}, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto params = encoderParams();
    params.autoSeqBbox = c.autoBox;
    params.sps.seqOrigin = c.origin;
    params.sps.seqSizeWhd = c.size;
    params.codingScale = c.codingScale;
    ZELPointSet3 frame;
    frame.resize(3);
    frame[0] = {-3, 10, 1};
    frame[1] = {40, 20, 60};
    frame[2] = {7, 11, 50};
    PayloadCollector collector;
    ZELKOREncoder3 encoder;
    CloudFrame recon;
    testing::internal::CaptureStdout();
    encoder.compress(frame, &params, &collector, &recon);
    testing::internal::GetCapturedStdout();

    auto sps = parseSps(collector.payloads[0]);
    convertXyzToStv(&sps);
    EXPECT_EQ(sps.seqOrigin, c.expectOrigin);
    EXPECT_EQ(sps.seqOriginBits, c.expectOriginBits);
    EXPECT_EQ(sps.seqSizeBits, c.expectSizeBits);
    if (c.autoBox) {
      // The size grows by what the origin moved down.
      const int moved = frame[0][0] - c.expectOrigin[0];
      EXPECT_EQ(params.sps.seqSizeWhd[0], 40 - (-3) + 1 + moved);
    }
    if (std::string(c.what) == "size not given") {
      EXPECT_EQ(params.sps.seqSizeWhd, Vec3<int>(2097151));
    }
  }
}

TEST(FrameEncoder, TheFirstFrameDerivesOnce)
{
  auto params = encoderParams();
  const auto a = randomCloud(100, 32, 1, {10, 10, 10}, false, false);
  const auto b = randomCloud(100, 32, 2, {0, 0, 0}, false, false);
  PayloadCollector collector;
  ZELKOREncoder3 encoder;
  std::vector<CloudFrame> recon(2);
  testing::internal::CaptureStdout();
  EXPECT_EQ(encoder.compress(a, &params, &collector, &recon[0]), 0);
  const auto derived = params.sps;
  EXPECT_EQ(encoder.compress(b, &params, &collector, &recon[1]), 0);
  testing::internal::GetCapturedStdout();
  // The bounding box is the first frame's, even for a frame outside it.
  EXPECT_EQ(params.sps, derived);
  EXPECT_EQ(recon[0].frameNum, 0);
  EXPECT_EQ(recon[1].frameNum, 1);
  // Points below the sequence origin are clamped onto it.
  for (const auto& pos : recon[1].cloud.positions)
    for (int k = 0; k < 3; k++)
      EXPECT_GE(pos[k], 0);
}

}  // namespace
}  // namespace zel
