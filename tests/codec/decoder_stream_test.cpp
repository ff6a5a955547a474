// The decoder as a consumer of outside input: parameter-set handling,
// frame boundaries, damaged and out-of-order payloads.

#include <gtest/gtest.h>

#include <sstream>

#include "codec/engine_fixture.h"
#include "syntax/bitstream.h"
#include "syntax/io_hls.h"

namespace zel {
namespace {

using namespace test;

std::vector<PayloadBuffer>
encodeFrames(EncoderParams params, const std::vector<ZELPointSet3>& frames,
             std::vector<CloudFrame>* recon = nullptr)
{
  PayloadCollector collector;
  ZELKOREncoder3 encoder;
  for (const auto& frame : frames) {
    CloudFrame r;
    encoder.compress(frame, &params, &collector, &r);
    if (recon)
      recon->push_back(r);
  }
  return collector.payloads;
}

struct DecodeRun {
  std::vector<int> results;
  int endResult = 0;
  FrameCollector sink;
};

DecodeRun
run(const std::vector<PayloadBuffer>& payloads, bool finish = true)
{
  DecodeRun r;
  ZELKORDecoder3 decoder{DecoderParams()};
  for (const auto& buf : payloads) {
    r.results.push_back(decoder.decompress(&buf, &r.sink));
    if (r.results.back())
      return r;
  }
  if (finish)
    r.endResult = decoder.decompress(nullptr, &r.sink);
  return r;
}

bool
allZero(const DecodeRun& r)
{
  for (int v : r.results)
    if (v)
      return false;
  return r.endResult == 0;
}

int
firstFailure(const DecodeRun& r)
{
  for (int v : r.results)
    if (v)
      return v;
  return r.endResult;
}

std::vector<PayloadBuffer>
ofType(const std::vector<PayloadBuffer>& payloads, PayloadType type)
{
  std::vector<PayloadBuffer> out;
  for (const auto& buf : payloads)
    if (buf.type == type)
      out.push_back(buf);
  return out;
}

// One frame of 400 points with colour, as one slice.
std::vector<PayloadBuffer>
oneFrame(uint32_t seed = 1)
{
  return encodeFrames(
    encoderParams({{Attr::Colour}}), {randomCloud(400, 32, seed, {0, 0, 0}, true, false)});
}

TEST(DecoderStream, ParameterSetsOnlyGiveNoFrame)
{
  auto payloads = oneFrame();
  std::vector<PayloadBuffer> sets;
  for (const auto& buf : payloads)
    if (buf.type != kGeometryBrick && buf.type != kAttributeBrick)
      sets.push_back(buf);
  ASSERT_EQ(sets.size(), 3u);
  // Repeated, as every frame repeats them.
  const auto once = sets;
  sets.insert(sets.end(), once.begin(), once.end());
  const DecodeRun r = run(sets);
  EXPECT_TRUE(allZero(r));
  EXPECT_TRUE(r.sink.frames.empty());

  // Not even a first payload: the end of the stream alone.
  EXPECT_TRUE(allZero(run({})));
}

TEST(DecoderStream, UnknownPayloadTypes)
{
  auto payloads = oneFrame();
  for (int type : {10, 11, 255}) {
    PayloadBuffer odd{PayloadType(type)};
    odd.push_back(0);
    auto stream = payloads;
    stream.insert(stream.begin() + 3, odd);
    const DecodeRun r = run(stream);
    EXPECT_EQ(r.results.back(), 1) << "type " << type;
    EXPECT_EQ(r.results.size(), 4u);
  }

  // User data is parsed and ignored.
  UserData ud;
  ud.oid.contents = {0x2A, 0x03};
  auto stream = payloads;
  stream.insert(stream.begin() + 1, write(ud));
  const DecodeRun r = run(stream);
  EXPECT_TRUE(allZero(r));
  EXPECT_EQ(r.sink.frames.size(), 1u);
}

TEST(DecoderStream, PayloadsBeforeTheirParameterSets)
{
  const auto payloads = oneFrame();
  const auto sps = ofType(payloads, kSequenceParameterSet)[0];
  const auto gps = ofType(payloads, kGeometryParameterSet)[0];
  const auto aps = ofType(payloads, kAttributeParameterSet)[0];
  const auto gbrick = ofType(payloads, kGeometryBrick)[0];
  const auto abrick = ofType(payloads, kAttributeBrick)[0];

  struct Case {
    const char* what;
    std::vector<PayloadBuffer> stream;
  } cases[] = {
    {"GPS before SPS", {gps, sps, aps, gbrick}},
    {"APS before SPS", {aps, sps, gps}},
    {"brick without GPS", {sps, aps, gbrick}},
    {"brick without anything", {gbrick}},
    {"attribute brick without APS", {sps, gps, gbrick, abrick}},
    {"attribute brick before geometry", {sps, gps, aps, abrick}},
    {"attribute brick twice",
     {sps, gps, aps, gbrick, abrick, abrick}},
  };
  for (const auto& c : cases) {
    const DecodeRun r = run(c.stream);
    // The doubled attribute brick is fine: it decodes the slice again.
    if (std::string(c.what) == "attribute brick twice") {
      EXPECT_TRUE(allZero(r)) << c.what;
      continue;
    }
    EXPECT_EQ(firstFailure(r), -1) << c.what;
  }

  // A frame boundary marker without any sequence parameter set.
  PayloadBuffer fbm(kFrameBoundaryMarker);
  SequenceParameterSet anySps;
  anySps.frameCtrLsbBits = 1;
  write(anySps, FrameBoundaryMarker{1}, &fbm);
  EXPECT_EQ(firstFailure(run({fbm})), -1);
}

TEST(DecoderStream, AttributeBrickMustMatchItsSlice)
{
  auto params = encoderParams({{Attr::Colour}});
  params.partition.partitionMethod = PartitionMethod::NPointSpans;
  params.partition.sliceMaxPoints = 300;
  params.partition.sliceMinPoints = 100;
  const auto payloads =
    encodeFrames(params, {randomCloud(600, 32, 3, {0, 0, 0}, true, false)});
  // sps gps aps g0 a0 g1 a1: the second slice's attribute brick after the
  // first slice's geometry names another slice.
  ASSERT_EQ(payloads.size(), 7u);
  const DecodeRun r =
    run({payloads[0], payloads[1], payloads[2], payloads[3], payloads[6]});
  EXPECT_EQ(firstFailure(r), -1);

  // Unknown attribute parameter set id: rewrite the id nibble of the brick.
  auto brick = payloads[4];
  brick[0] = char((uint8_t(brick[0]) & 0x0F) | 0x50);
  EXPECT_EQ(
    firstFailure(run({payloads[0], payloads[1], payloads[2], payloads[3], brick})),
    -1);
}

TEST(DecoderStream, ConstantAttributes)
{
  auto params = encoderParams({{Attr::Colour}, {Attr::Reflectance}});
  const auto payloads = encodeFrames(params, {randomCloud(300, 32, 5)});
  ASSERT_EQ(payloads.size(), 7u);  // sps gps aps aps g a a

  auto constant = [](int attrIdx, std::vector<uint32_t> values, int bits) {
    PayloadBuffer buf(kConstantAttribute);
    auto bs = makeBitWriter(&buf);
    bs.writeUn(4, 0);  // APS id
    bs.writeUe(uint32_t(attrIdx));
    bs.writeUe(0);  // slice id
    for (uint32_t v : values)
      bs.writeUn(bits, v);
    bs.byteAlign();
    return buf;
  };

  const auto colourIdx = params.attributeIndexByName.at("color");
  const auto reflIdx = params.attributeIndexByName.at("reflectance");
  const DecodeRun r = run(
    {payloads[0], payloads[1], payloads[2], payloads[3], payloads[4],
     constant(colourIdx, {10, 20, 30}, 8), constant(reflIdx, {7}, 8)});
  ASSERT_TRUE(allZero(r));
  ASSERT_EQ(r.sink.frames.size(), 1u);
  const auto& cloud = r.sink.frames[0].cloud;
  ASSERT_GT(cloud.getPointCount(), 0u);
  for (size_t i = 0; i < cloud.getPointCount(); i++) {
    EXPECT_EQ(cloud.getColor(i), Vec3<uint16_t>(10, 20, 30));
    EXPECT_EQ(cloud.getReflectance(i), 7);
  }

  // An attribute index beyond the sequence's attributes.
  EXPECT_EQ(
    firstFailure(run({payloads[0], payloads[1], payloads[2], payloads[3],
                      payloads[4], constant(5, {1}, 8)})),
    -1);
}

TEST(DecoderStream, ConstantColourNeedsThreeValues)
{
  // A geometry-only frame decoded under a sequence whose colour attribute
  // claims a single component.
  auto params = encoderParams();
  PayloadCollector collector;
  ZELKOREncoder3 encoder;
  CloudFrame recon;
  encoder.compress(
    randomCloud(100, 16, 9, {0, 0, 0}, false, false), &params, &collector, &recon);
  ASSERT_EQ(collector.payloads.size(), 3u);

  auto sps = params.sps;
  AttributeDescription mono;
  mono.numDimensionsMinus1 = 0;
  mono.bitdepth = 8;
  mono.label.knownLabel = AttributeLabel::kColour;
  sps.attributeSets.push_back(mono);

  PayloadBuffer buf(kConstantAttribute);
  auto bs = makeBitWriter(&buf);
  bs.writeUn(4, 0);
  bs.writeUe(0);
  bs.writeUe(0);
  bs.writeUn(8, 9);
  bs.byteAlign();
  EXPECT_EQ(
    firstFailure(run({write(sps), collector.payloads[1], collector.payloads[2], buf})),
    -1);
}

TEST(DecoderStream, DefaultValuesBeforeAttributeBricks)
{
  // Without its attribute bricks a slice keeps the default values: the
  // description's when present, else the middle of the range.
  auto params = encoderParams({{Attr::Colour}, {Attr::Reflectance}});
  params.sps.attributeSets[params.attributeIndexByName["color"]]
    .params.defaultValue = {1, 2, 3};
  const auto payloads = encodeFrames(params, {randomCloud(200, 32, 6)});
  ASSERT_EQ(payloads.size(), 7u);
  const DecodeRun r =
    run({payloads[0], payloads[1], payloads[2], payloads[3], payloads[4]});
  ASSERT_TRUE(allZero(r));
  ASSERT_EQ(r.sink.frames.size(), 1u);
  const auto& cloud = r.sink.frames[0].cloud;
  for (size_t i = 0; i < cloud.getPointCount(); i++) {
    EXPECT_EQ(cloud.getColor(i), Vec3<uint16_t>(1, 2, 3));
    EXPECT_EQ(cloud.getReflectance(i), 128);
  }

  // A default reflectance is taken as given.
  params.sps.attributeSets[params.attributeIndexByName["color"]]
    .params.defaultValue = {9, 8, 7};
  params.sps.attributeSets[params.attributeIndexByName["reflectance"]]
    .params.defaultValue = {77};
  const auto partial = encodeFrames(params, {randomCloud(200, 32, 6)});
  const DecodeRun p =
    run({partial[0], partial[1], partial[2], partial[3], partial[4]});
  ASSERT_TRUE(allZero(p));
  ASSERT_EQ(p.sink.frames.size(), 1u);
  ASSERT_GT(p.sink.frames[0].cloud.getPointCount(), 0u);
  EXPECT_EQ(p.sink.frames[0].cloud.getColor(0), Vec3<uint16_t>(9, 8, 7));
  EXPECT_EQ(p.sink.frames[0].cloud.getReflectance(0), 77);
}

TEST(DecoderStream, FrameBoundaries)
{
  auto params = encoderParams();
  const auto frames = std::vector<ZELPointSet3>{
    randomCloud(200, 32, 1, {0, 0, 0}, false, false),
    randomCloud(300, 32, 2, {0, 0, 0}, false, false),
    randomCloud(250, 32, 3, {0, 0, 0}, false, false)};
  std::vector<CloudFrame> recon;
  const auto payloads = encodeFrames(params, frames, &recon);
  const auto bricks = ofType(payloads, kGeometryBrick);
  ASSERT_EQ(bricks.size(), 3u);
  const auto sps = ofType(payloads, kSequenceParameterSet)[0];
  const auto gps = ofType(payloads, kGeometryParameterSet)[0];

  {
    // Frames 0 and 1 only: the second frame's brick closes the first.
    const DecodeRun r = run({sps, gps, bricks[0], bricks[1]});
    ASSERT_TRUE(allZero(r));
    ASSERT_EQ(r.sink.frames.size(), 2u);
    EXPECT_EQ(r.sink.frames[0].cloud.positions, recon[0].cloud.positions);
    EXPECT_EQ(r.sink.frames[1].cloud.positions, recon[1].cloud.positions);
  }
  {
    // Two bricks with the same counter bits are slices of one frame,
    // joined in arrival order.
    const DecodeRun r = run({sps, gps, bricks[0], bricks[2]});
    ASSERT_TRUE(allZero(r));
    ASSERT_EQ(r.sink.frames.size(), 1u);
    auto joined = recon[0].cloud.positions;
    joined.insert(
      joined.end(), recon[2].cloud.positions.begin(), recon[2].cloud.positions.end());
    EXPECT_EQ(r.sink.frames[0].cloud.positions, joined);
  }
  {
    // A first brick with odd counter bits starts the stream at frame 1.
    const DecodeRun r = run({sps, gps, bricks[1], bricks[2]});
    ASSERT_TRUE(allZero(r));
    ASSERT_EQ(r.sink.frames.size(), 2u);
    EXPECT_EQ(r.sink.frames[0].frameNum, 1);
    EXPECT_EQ(r.sink.frames[1].frameNum, 2);
  }
  {
    // A frame boundary marker ends the frame; the last slice is found once,
    // in that frame only.
    PayloadBuffer fbm(kFrameBoundaryMarker);
    write(params.sps, FrameBoundaryMarker{1}, &fbm);
    const DecodeRun r = run({sps, gps, bricks[0], fbm, fbm, bricks[1]});
    ASSERT_TRUE(allZero(r));
    ASSERT_EQ(r.sink.frames.size(), 2u);
    EXPECT_EQ(r.sink.frames[0].cloud.positions, recon[0].cloud.positions);
    EXPECT_EQ(r.sink.frames[1].cloud.positions, recon[1].cloud.positions);
    EXPECT_EQ(r.sink.frames[1].frameNum, 1);
  }
  {
    // An attribute-parameter inventory carries counter bits as well.
    AttributeParamInventoryHdr hdr;
    hdr.frameCtrLsb = 1;
    auto colourParams = encoderParams({{Attr::Colour}});
    const auto colourPayloads = encodeFrames(
      colourParams, {randomCloud(200, 32, 1), randomCloud(200, 32, 2)});
    // The sequence as the encoder completed it codes one counter bit.
    colourParams.sps.frameCtrLsbBits = 1;
    const auto inv =
      write(colourParams.sps, hdr, colourParams.sps.attributeSets[0].params);
    std::vector<PayloadBuffer> stream(colourPayloads.begin(), colourPayloads.begin() + 5);
    stream.push_back(inv);
    const DecodeRun r = run(stream);
    ASSERT_TRUE(allZero(r));
    // The inventory closed frame 0 and opened frame 1, which holds nothing.
    ASSERT_EQ(r.sink.frames.size(), 2u);
    EXPECT_EQ(r.sink.frames[1].frameNum, 1);
    EXPECT_EQ(r.sink.frames[1].cloud.getPointCount(), 0u);
  }
}

TEST(DecoderStream, DuplicateParameterSetIdsKeepTheFirst)
{
  const auto payloads = oneFrame();
  auto changed = encoderParams({{Attr::Colour}});
  changed.sps.level = 0;
  changed.gps.planarEnabled = false;
  const auto other = encodeFrames(changed, {randomCloud(400, 32, 1, {0, 0, 0}, true, false)});
  const auto otherGps = ofType(other, kGeometryParameterSet)[0];

  // A second GPS with the same id but other content is ignored, with a
  // warning on standard error and nothing on standard output.
  std::vector<PayloadBuffer> stream = payloads;
  stream.insert(stream.begin() + 2, otherGps);
  testing::internal::CaptureStderr();
  const DecodeRun r = run(stream);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(allZero(r));
  EXPECT_NE(err.find("geometry parameter set 0 differs"), std::string::npos);
  FrameCollector plain;
  const DecodeRun base = run(payloads);
  ASSERT_EQ(r.sink.frames.size(), 1u);
  EXPECT_EQ(r.sink.frames[0].cloud.positions, base.sink.frames[0].cloud.positions);
}

// The octree contexts that a large slice gives back after its geometry are
// remade for the next brick: released or kept, the encoder writes the same
// bytes and the decoder rebuilds the same frames, over several slices,
// inter frames and trisoup slices.
TEST(DecoderStream, ReleasedContextsCodeAsKeptOnes)
{
  const auto sphere = sphereCloud(12, {20, 20, 20});
  const int n = int(sphere.getPointCount());
  auto slices = encoderParams({{Attr::Colour}});
  slices.sliceSpanPoints = {n / 3, n / 3, n - 2 * (n / 3)};
  auto inter = slices;
  inter.gps.interPredictionEnabled = true;
  inter.sps.seqInterPredictionEnabled = true;
  auto trisoup = encoderParams({{Attr::Colour}});
  useTrisoup(trisoup, 2);
  trisoup.partition.partitionMethod = PartitionMethod::UniformOctree;
  trisoup.partition.sliceMaxPoints = n / 2;
  trisoup.partition.sliceMinPoints = n / 8;

  const struct {
    const char* name;
    const EncoderParams& params;
  } cases[] = {{"slices", slices}, {"inter", inter}, {"trisoup", trisoup}};
  for (const auto& c : cases) {
    std::vector<PayloadBuffer> streams[2];
    std::vector<CloudFrame> recon[2];
    for (int release = 0; release < 2; release++) {
      auto params = c.params;
      PayloadCollector collector;
      ZELKOREncoder3 encoder;
      encoder.releaseContextsFromPoints = release ? 0 : SIZE_MAX;
      encoder.interFrame = c.params.gps.interPredictionEnabled;
      testing::internal::CaptureStdout();
      for (int f = 0; f < 2; f++) {
        CloudFrame r;
        encoder.compress(sphere, &params, &collector, &r);
        recon[release].push_back(r);
      }
      testing::internal::GetCapturedStdout();
      streams[release] = collector.payloads;
    }
    ASSERT_EQ(streams[0].size(), streams[1].size()) << c.name;
    EXPECT_GE(ofType(streams[0], kGeometryBrick).size(), 4u) << c.name;
    for (size_t i = 0; i < streams[0].size(); i++)
      EXPECT_TRUE(streams[0][i] == streams[1][i]) << c.name << " payload " << i;

    for (int release = 0; release < 2; release++) {
      ZELKORDecoder3 decoder{DecoderParams()};
      decoder.releaseContextsFromPoints = release ? 0 : SIZE_MAX;
      FrameCollector sink;
      testing::internal::CaptureStdout();
      for (const auto& buf : streams[0])
        EXPECT_EQ(decoder.decompress(&buf, &sink), 0) << c.name;
      EXPECT_EQ(decoder.decompress(nullptr, &sink), 0) << c.name;
      testing::internal::GetCapturedStdout();
      ASSERT_EQ(sink.frames.size(), 2u) << c.name;
      for (size_t f = 0; f < 2; f++) {
        EXPECT_EQ(sink.frames[f].cloud.positions, recon[0][f].cloud.positions) << c.name;
        EXPECT_EQ(sink.frames[f].cloud.colors, recon[0][f].cloud.colors) << c.name;
      }
    }
  }
}

// A brick that continues the contexts of a slice which gave them back
// (under parameter sets that allowed no continuation) starts from new
// contexts instead of from nothing.
TEST(DecoderStream, ContinuingReleasedContextsStartsAfresh)
{
  const auto cloud = randomCloud(400, 32, 3, {0, 0, 0}, false, false);
  auto plain = encoderParams();
  plain.gps.mergeDuplicatedPoints = false;
  auto continued = plain;
  continued.sps.entropyContinuationEnabled = true;
  continued.sliceSpanPoints = {200, 200};
  testing::internal::CaptureStdout();
  auto first = encodeFrames(plain, {cloud});
  const auto second = encodeFrames(continued, {cloud});
  testing::internal::GetCapturedStdout();
  const auto bricks = ofType(second, kGeometryBrick);
  ASSERT_EQ(bricks.size(), 2u);
  ASSERT_EQ(parseGbhIds(bricks[1]).sliceId, 1);

  // The first stream under parameter sets of id 1, which the second's (of
  // id 0, so they take over) follow with the second's continuing slice.
  for (auto& buf : first) {
    if (buf.type == kSequenceParameterSet) {
      auto sps = parseSps(buf);
      sps.spsId = 1;
      buf = write(sps);
    } else if (buf.type == kGeometryParameterSet) {
      auto gps = parseGps(buf);
      gps.gpsId = 1;
      gps.spsId = 1;
      buf = write(parseSps(first[0]), gps);
    }
  }
  std::vector<PayloadBuffer> stream = first;
  stream.push_back(ofType(second, kSequenceParameterSet)[0]);
  stream.push_back(ofType(second, kGeometryParameterSet)[0]);
  stream.push_back(bricks[1]);
  ZELKORDecoder3 decoder{DecoderParams()};
  decoder.releaseContextsFromPoints = 0;
  FrameCollector sink;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (const auto& buf : stream)
    decoder.decompress(&buf, &sink);
  decoder.decompress(nullptr, &sink);
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  ASSERT_GE(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0].cloud.getPointCount(), 400u);
}

TEST(DecoderStream, DamagedPayloadsFailCleanly)
{
  auto params = encoderParams({{Attr::Colour}, {Attr::Reflectance}});
  params.partition.partitionMethod = PartitionMethod::NPointSpans;
  params.partition.sliceMaxPoints = 150;
  params.partition.sliceMinPoints = 50;
  const auto payloads = encodeFrames(params, {randomCloud(200, 64, 11)});

  // Every payload cut at several lengths, and every payload with single
  // bytes flipped: the decoder either reports failure or decodes
  // something, but never reads or writes out of bounds (the sanitizer
  // build checks that).
  int failures = 0, runs = 0;
  for (size_t i = 0; i < payloads.size(); i++) {
    const size_t n = payloads[i].size();
    for (size_t cut : {size_t(0), n / 2, n - 1}) {
      if (cut >= n)
        continue;
      auto stream = payloads;
      stream[i].resize(cut);
      failures += firstFailure(run(stream)) != 0;
      runs++;
    }
    for (size_t at : {size_t(0), n / 2, n - 1}) {
      for (uint8_t mask : {uint8_t(0x01), uint8_t(0xFF)}) {
        auto stream = payloads;
        stream[i][at] = char(uint8_t(stream[i][at]) ^ mask);
        failures += firstFailure(run(stream)) != 0;
        runs++;
      }
    }
  }
  EXPECT_GT(failures, 0);
  EXPECT_GT(runs, 0);
}

TEST(DecoderStream, StatisticsLines)
{
  auto params = encoderParams({{Attr::Reflectance}});
  const auto payloads = encodeFrames(params, {randomCloud(300, 32, 4)});
  testing::internal::CaptureStdout();
  const DecodeRun r = run(payloads);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(allZero(r));

  std::istringstream lines(out);
  std::vector<std::string> l;
  for (std::string s; std::getline(lines, s);)
    l.push_back(s);
  ASSERT_EQ(l.size(), 6u) << out;
  EXPECT_EQ(l[0], "positions bitstream size " + std::to_string(payloads[3].size()) + " B");
  EXPECT_EQ(l[1].rfind("positions processing time (user): ", 0), 0u);
  EXPECT_EQ(l[1].substr(l[1].size() - 2), " s");
  EXPECT_EQ(l[2], "");
  EXPECT_EQ(l[3], "reflectances bitstream size " + std::to_string(payloads[4].size()) + " B");
  EXPECT_EQ(l[4].rfind("reflectances processing time (user): ", 0), 0u);
  EXPECT_EQ(l[5], "");
}

}  // namespace
}  // namespace zel
