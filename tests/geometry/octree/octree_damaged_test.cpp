/*
 * Damages valid octree bricks, their headers and their parameter sets, and checks that the decoder
 * either throws std::runtime_error or returns a cloud no larger than the header allows. Bricks are
 * first encoded and split into parsed header and coded bytes; the tests then alter copies of these
 * and decode them through one helper for intra bricks and one for inter bricks. The helpers catch
 * only std::runtime_error, so another exception type escapes and fails the test. Where damage may
 * still decode to something, the helper's result is ignored and its point count check does the
 * testing. Random generators have fixed seeds, so a failing trial can be repeated.
 */
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <stdexcept>

#include "octree_codec_util.h"

using namespace zel;
using namespace zel::octree_test;

namespace {

// Decodes the octree data given with the header; true when it failed with
// std::runtime_error, false when it produced a cloud (never more points
// than the header allows).
bool
decodeFails(
  const Config& c, const GeometryParameterSet& gps, GeometryBrickHeader gbh,
  const std::vector<uint8_t>& data, bool chunked)
{
  EntropyDecoderWrapper dec;
  dec.setBuffer(data.size(), data.data());
  // Must agree with how the brick was encoded, so callers take it from the brick's own config. The
  // stream options are set before start().
  dec.enableBypassStream(chunked);
  dec.setBypassBinCodingWithoutProbUpdate(c.sps.bypassBinCodingWithoutProbUpdate);
  dec.start();
  // New contexts for each call, so that nothing a damaged brick left behind can influence the next
  // decode.
  GeometryOctreeContexts ctx;
  ZELPointSet3 cloud;
  try {
    decodeGeometryOctree(gps, gbh, cloud, ctx, dec, nullptr, ZELPointSet3(), {0, 0, 0});
  } catch (const std::runtime_error&) {
    return true;
  }
  // Widened to 64 bits before the addition, so that the largest int count cannot overflow. A
  // pointCountMinus1 of 9 allows 10 points.
  EXPECT_LE(int64_t(cloud.getPointCount()), int64_t(gbh.footer.pointCountMinus1) + 1);
  return false;
}

// An encoded brick taken apart: the config it was made with, the parameter set and header as a
// decoder would parse them, and the coded octree bytes without header and footer. The tests copy a
// part before changing it.
struct ValidBrick {
  Config config;
  GeometryParameterSet gps;
  GeometryBrickHeader header;
  std::vector<uint8_t> data;
};

ValidBrick
makeBrick(Config c, const ZELPointSet3& pc)
{
  GeometryOctreeContexts ctx;
  Brick b = encodeBrick(c, pc, ctx);
  ValidBrick v{c, parsedGps(c), {}, {}};
  int head = 0, foot = 0;
  v.header = parseGbh(c.sps, v.gps, b.payload, &head, &foot);
  // Only the bytes between header and footer are kept, so that later damage hits coded data and
  // never the header fields. With head 6 and foot 3, a payload of 100 bytes leaves the 91 bytes at
  // 6 to 96.
  v.data.assign(b.payload.begin() + head, b.payload.end() - foot);
  return v;
}

// The order matters: tests pick the plain brick as index 0 and the angular one as index 2. All
// three clouds draw from one generator, so a brick inserted earlier also changes the clouds after
// it.
std::vector<ValidBrick>
validBricks()
{
  std::mt19937 rng(31);
  std::vector<ValidBrick> v;
  Config plain = baseConfig("plain");
  v.push_back(makeBrick(plain, randomCloud(rng, 1500, 7)));

  Config keep = baseConfig("duplicates, qp, 3 chunked streams");
  keep.gps.mergeDuplicatedPoints = false;
  keep.gps.inferredDirectCodingMode = 3;
  keep.gps.positionQuantisationEnabled = true;
  keep.gps.positionBaseQp = 4;
  keep.opt.positionQuantisationOctreeDepth = 3;
  keep.streams = 3;
  keep.sps.cabac_bypass_stream_enabled_flag = true;
  auto pc = randomCloud(rng, 1500, 6);
  // Appends the first 200 points again, so the cloud is sure to hold repeated positions, which
  // this config keeps instead of merging.
  for (int i = 0; i < 200; i++)
    pc.positions.push_back(pc[size_t(i)]);
  v.push_back(makeBrick(keep, pc));

  Config ang = baseConfig("angular extension");
  makeAngular(ang, 16, {300, 300, 60});
  ang.gps.octreeAngularExtension = true;
  ang.gps.inferredDirectCodingMode = 3;
  ang.streams = 2;
  // The cloud is generated from the config, so the laser setup above has to be complete by now.
  v.push_back(makeBrick(ang, lidarCloud(ang, 300, rng)));
  return v;
}

}  // namespace

TEST(OctreeDamaged, TruncatedDataFailsCleanly)
{
  for (const auto& b : validBricks()) {
    const bool chunked = b.config.sps.cabac_bypass_stream_enabled_flag;
    // The undamaged data must decode; otherwise failures of the shortened copies would say nothing
    // about truncation.
    EXPECT_FALSE(decodeFails(b.config, b.gps, b.header, b.data, chunked)) << b.config.name;
    // Covers empty data, a few bytes, and cuts inside and at the very end: 1000 bytes give lengths
    // 0, 1, 2, 7, 333, 500 and 999.
    for (size_t len : {size_t(0), size_t(1), size_t(2), size_t(7), b.data.size() / 3,
                       b.data.size() / 2, b.data.size() - 1}) {
      std::vector<uint8_t> cut(b.data.begin(), b.data.begin() + ptrdiff_t(len));
      decodeFails(b.config, b.gps, b.header, cut, chunked);
    }
  }
}

TEST(OctreeDamaged, CorruptedBytesFailCleanly)
{
  std::mt19937 rng(77);
  for (const auto& b : validBricks()) {
    const bool chunked = b.config.sps.cabac_bypass_stream_enabled_flag;
    for (int trial = 0; trial < 25; trial++) {
      auto data = b.data;
      // One to eight flips. Two flips of the same bit cancel out, so a trial may change less than
      // this, or nothing.
      const int flips = 1 + int(rng() % 8);
      for (int f = 0; f < flips; f++)
        data[rng() % data.size()] ^= uint8_t(1 << (rng() % 8));
      // Trials 0, 8, 16 and 24 also overwrite the tail with 0xFF from a random offset, which is at
      // least the last byte.
      if (trial % 8 == 0)
        std::fill(data.begin() + ptrdiff_t(rng() % data.size()), data.end(), uint8_t(0xFF));
      decodeFails(b.config, b.gps, b.header, data, chunked);
    }
  }
}

TEST(OctreeDamaged, WrongCountsAndSizes)
{
  const auto bricks = validBricks();
  const auto& b = bricks[0];

  // Fewer points than the data holds.
  auto gbh = b.header;
  // Room for 10 points only. The decoder has to throw here; returning a cloud cut to the limit
  // would fail the test.
  gbh.footer.pointCountMinus1 = 9;
  EXPECT_TRUE(decodeFails(b.config, b.gps, gbh, b.data, false));
  gbh.footer.pointCountMinus1 = 0;
  EXPECT_TRUE(decodeFails(b.config, b.gps, gbh, b.data, false));

  // Node sizes beyond 32-bit arithmetic.
  gbh = b.header;
  // Each entry is one level that halves all three axes. 31 levels need a root edge of 2^31, which
  // a signed 32-bit int cannot hold, while the 30 levels tried next need 2^30, which fits.
  gbh.octreeLvlAxisMasks.assign(31, 7);
  EXPECT_TRUE(decodeFails(b.config, b.gps, gbh, b.data, false));
  gbh.octreeLvlAxisMasks.assign(30, 7);
  decodeFails(b.config, b.gps, gbh, b.data, false);  // allowed, decodes garbage

  // Extra streams that leave the first stream no level.
  gbh = b.header;
  gbh.numExtraOctreeStreamLevels = int(gbh.octreeLvlAxisMasks.size());
  EXPECT_TRUE(decodeFails(b.config, b.gps, gbh, b.data, false));
  gbh.numExtraOctreeStreamLevels = -1;
  EXPECT_TRUE(decodeFails(b.config, b.gps, gbh, b.data, false));

  // A huge point count costs nothing before the data asks for it (the
  // count steers no decision without level-based planar eligibility).
  {
    Config c = baseConfig("planar by rate");
    c.gps.octreeDepthPlanarEligibilityEnabled = false;
    c.gps.octreePlanarDynamicOBUFEligibilityEnabled = false;
    std::mt19937 rng(8);
    const auto v = makeBrick(c, randomCloud(rng, 500, 7));
    gbh = v.header;
    // Claims 2^24 points for a cloud made with 500. Decoding must still succeed, so the header
    // count acts as an upper limit and not as an exact number.
    gbh.footer.pointCountMinus1 = (1 << 24) - 1;
    EXPECT_FALSE(decodeFails(v.config, v.gps, gbh, v.data, false));
  }

  // An inter brick without a reference store is refused.
  gbh = b.header;
  gbh.interPredFlag = true;
  EXPECT_TRUE(decodeFails(b.config, b.gps, gbh, b.data, false));
}

//============================================================================
// Inter-predicted bricks

namespace {

// A brick with the prediction input it was encoded from; decoding needs the same reference and
// second cloud again.
struct InterBrick {
  ValidBrick brick;
  InterInput inter;
};

// The inter counterpart of decodeFails. The text of the exception goes to message only on failure;
// after a success the string keeps what an earlier call put there.
bool
interDecodeFails(
  const InterBrick& ib, GeometryBrickHeader gbh, const std::vector<uint8_t>& data,
  std::string* message = nullptr)
{
  const auto& c = ib.brick.config;
  EntropyDecoderWrapper dec;
  dec.setBuffer(data.size(), data.data());
  dec.enableBypassStream(c.sps.cabac_bypass_stream_enabled_flag);
  dec.setBypassBinCodingWithoutProbUpdate(c.sps.bypassBinCodingWithoutProbUpdate);
  dec.start();
  GeometryOctreeContexts ctx;
  ZELPointSet3 cloud;
  try {
    decodeGeometryOctree(
      ib.brick.gps, gbh, cloud, ctx, dec, &ib.inter.reference, ib.inter.second,
      c.sps.seqOrigin);
  } catch (const std::runtime_error& e) {
    if (message)
      *message = e.what();
    return true;
  }
  EXPECT_LE(int64_t(cloud.getPointCount()), int64_t(gbh.footer.pointCountMinus1) + 1);
  return false;
}

// Tests rely on the order: 0 is road, 1 is cuboids, 2 has two references. The last also uses two
// streams and the bypass stream, so damage reaches those paths together with inter prediction.
std::vector<InterBrick>
interBricks()
{
  std::mt19937 rng(8);
  const auto pc = randomCloud(rng, 1200, 7);
  std::vector<InterBrick> v;
  for (int kind = 0; kind < 3; kind++) {
    Config c = baseConfig(kind == 0 ? "road" : kind == 1 ? "cuboids" : "two references");
    c.gps.interPredictionEnabled = true;
    c.gps.globalMotionEnabled = true;
    c.sps.seqOrigin = {-1000, 50000, 3};
    InterInput inter;
    // Every second point, moved by one along x: the reference resembles the slice without being
    // equal to it.
    for (size_t i = 0; i < pc.getPointCount(); i += 2)
      inter.reference.cloud.positions.push_back(pc[i] + Vec3<int>(1, 0, 0));
    inter.lpuType = kind ? 1 : 0;
    inter.blockSize = {0, 32, 32};
    inter.opts.globalMotionWindowSize = 4;
    inter.opts.motion.frameIdx = 0;
    inter.opts.motion.fixedPointMatrices = {{65536, 300, 0, -300, 65536, 0, 0, 0, 65536}};
    inter.opts.motion.translations = {{1, 2, 0}};
    inter.opts.motion.zThresholds = {{40, 30}};
    if (kind == 2) {
      c.gps.biPredictionEnabled = 1;
      c.streams = 2;
      c.sps.cabac_bypass_stream_enabled_flag = true;
      inter.bi = true;
      inter.second = randomCloud(rng, 500, 7);
    }
    GeometryOctreeContexts ctx;
    // Swallows what the encoder prints. GoogleTest allows one stdout capture at a time, so each
    // must be ended before the next pass begins.
    testing::internal::CaptureStdout();
    Brick b = encodeBrick(c, pc, ctx, false, &inter);
    testing::internal::GetCapturedStdout();
    ValidBrick vb{c, parsedGps(c), {}, {}};
    int head = 0, foot = 0;
    vb.header = parseGbh(c.sps, vb.gps, b.payload, &head, &foot);
    vb.data.assign(b.payload.begin() + head, b.payload.end() - foot);
    v.push_back({vb, inter});
  }
  return v;
}

}  // namespace

TEST(OctreeDamaged, InterBricksFailCleanly)
{
  std::mt19937 rng(99);
  for (const auto& ib : interBricks()) {
    // The helper's own point count check does not know which brick it is decoding; the trace adds
    // the name to its failures.
    SCOPED_TRACE(ib.brick.config.name);
    const auto& data = ib.brick.data;
    EXPECT_FALSE(interDecodeFails(ib, ib.brick.header, data));
    for (size_t len : {size_t(0), size_t(1), size_t(3), data.size() / 2, data.size() - 1})
      interDecodeFails(ib, ib.brick.header, std::vector<uint8_t>(data.begin(), data.begin() + ptrdiff_t(len)));
    for (int trial = 0; trial < 12; trial++) {
      auto d = data;
      // The bound is drawn again before each pass, so a trial makes between one and six flips, and
      // small numbers are more likely.
      for (int f = 0; f < 1 + int(rng() % 6); f++)
        d[rng() % d.size()] ^= uint8_t(1 << (rng() % 8));
      interDecodeFails(ib, ib.brick.header, d);
    }
  }
}

TEST(OctreeDamaged, DataThatEndsEarlyEndsTheWalk)
{
  // Headers that claim 2^24 points of a 10-level tree, and 20 bytes of
  // data: beyond them the decoder would read 0xFF bytes and expand nodes
  // (thousands of points from these bytes, millions from a deeper tree).
  Config plain = baseConfig("encoder defaults");
  Config bare = baseConfig("no planar mode, direct coding or atlas");
  bare.gps.planarEnabled = false;
  bare.gps.inferredDirectCodingMode = 0;
  bare.gps.neighbourAvailBoundaryLog2Minus1 = 0;
  bare.gps.adjacentChildContextualization = false;
  for (const Config* c : {&plain, &bare}) {
    GeometryBrickHeader gbh;
    gbh.octreeLvlAxisMasks.assign(10, 7);
    gbh.footer.pointCountMinus1 = (1 << 24) - 1;
    PayloadBuffer brick(kGeometryBrick);
    write(c->sps, c->gps, gbh, &brick);
    // The brick is assembled by hand as header, data, footer. The size check below implies that
    // header and footer together take 6 bytes.
    brick.insert(brick.end(), 20, char(0xFF));
    write(c->gps, gbh, gbh.footer, &brick);
    EXPECT_EQ(brick.size(), 26u);
    GeometryOctreeContexts ctx;
    try {
      const auto d = decodeBrick(*c, parsedGps(*c), brick, ctx);
      // Reached only when decoding returns. The failure is not fatal, so the second config is
      // still tried.
      ADD_FAILURE() << c->name << ": decoded " << d.cloud.getPointCount() << " points";
    } catch (const std::runtime_error& e) {
      // The whole message is compared, because a refusal for another reason would also be a
      // std::runtime_error.
      EXPECT_STREQ(e.what(), "geometry brick: octree data ends before the octree does")
        << c->name;
    }
  }
}

TEST(OctreeDamaged, InterHeadersOutsideTheirRange)
{
  const auto bricks = interBricks();
  const auto& road = bricks[0];
  const auto& cuboids = bricks[1];

  // Extreme motions only move points, with wrapping arithmetic.
  for (int v : {INT32_MAX, INT32_MIN, -1, 65536 * 2}) {
    auto gbh = road.brick.header;
    gbh.gmMatrix.assign(9, v);
    gbh.gmTranslation[0] = v;
    gbh.gmThresholds[0] = v;
    // Negated as unsigned, since -INT32_MIN overflows an int. Here INT32_MIN maps to itself and -1
    // to 1.
    gbh.gmThresholds[1] = int(0u - uint32_t(v));
    interDecodeFails(road, gbh, road.brick.data);
    gbh = cuboids.brick.header;
    gbh.gmMatrix.assign(9, v);
    gbh.gmTranslation[2] = v;
    interDecodeFails(cuboids, gbh, cuboids.brick.data);
  }

  // Cuboids of size 1 over a wide reference give more flags than the data
  // can carry; a size that wraps the count negative, or a negative one, is
  // refused too.
  auto gbh = cuboids.brick.header;
  std::string msg;
  gbh.globalMotionBlockSize = {1, 1, 1};
  interDecodeFails(cuboids, gbh, cuboids.brick.data);
  // A copy gets the distant point, so cuboids keeps its small reference for the later cases.
  // Checking the message text shows which test refused the brick.
  auto wide = cuboids;
  wide.inter.reference.cloud.positions.push_back({5000, 5000, 5000});
  EXPECT_TRUE(interDecodeFails(wide, gbh, cuboids.brick.data, &msg));
  EXPECT_NE(msg.find("more cuboid flags than"), std::string::npos) << msg;
  gbh.globalMotionBlockSize = {0, 0, INT32_MAX};
  interDecodeFails(cuboids, gbh, cuboids.brick.data);
  gbh.globalMotionBlockSize = {0, 0, 1 << 30};
  wide = cuboids;
  wide.inter.reference.cloud.positions.push_back({0, 0, INT32_MAX});
  EXPECT_TRUE(interDecodeFails(wide, gbh, cuboids.brick.data, &msg));
  EXPECT_NE(msg.find("negative cuboid count"), std::string::npos) << msg;
  gbh.globalMotionBlockSize = {0, -5, 0};
  EXPECT_TRUE(interDecodeFails(cuboids, gbh, cuboids.brick.data, &msg));
  EXPECT_NE(msg.find("negative cuboid size"), std::string::npos) << msg;

  // An unknown compensation unit moves nothing; a missing second
  // reference is an empty one.
  gbh = cuboids.brick.header;
  gbh.lpuType = 7;
  interDecodeFails(cuboids, gbh, cuboids.brick.data);
  auto noSecond = bricks[2];
  noSecond.inter.second = ZELPointSet3();
  interDecodeFails(noSecond, noSecond.brick.header, noSecond.brick.data);

  // No reference store.
  EntropyDecoderWrapper dec;
  // Set up by hand because interDecodeFails always passes a reference store.
  dec.setBuffer(road.brick.data.size(), road.brick.data.data());
  dec.start();
  GeometryOctreeContexts ctx;
  ZELPointSet3 cloud;
  gbh = road.brick.header;
  EXPECT_THROW(
    decodeGeometryOctree(road.brick.gps, gbh, cloud, ctx, dec, nullptr, ZELPointSet3(), {0, 0, 0}),
    std::runtime_error);
}

TEST(OctreeDamaged, LaserTablesOutsideTheirRange)
{
  const auto bricks = validBricks();
  const auto& b = bricks[2];
  auto gps = b.gps;
  // Each case starts from the valid parameter set again, so that only one table entry is wrong at
  // a time.
  gps.lasersNumPhiPerTurn[3] = 0;
  EXPECT_TRUE(decodeFails(b.config, gps, b.header, b.data, false));
  gps = b.gps;
  gps.lasersNumPhiPerTurn[0] = -5;
  EXPECT_TRUE(decodeFails(b.config, gps, b.header, b.data, false));

  gps = b.gps;
  // All three tables grow together, so that differing lengths cannot be the reason for the
  // refusal.
  gps.lasersTheta.assign(256, 0);
  gps.lasersZ.assign(256, 0);
  gps.lasersNumPhiPerTurn.assign(256, 100);
  EXPECT_TRUE(decodeFails(b.config, gps, b.header, b.data, false));

  // A laser residual that leaves the table: the node laser plus a large
  // residual, made by damaging the data until it shows up.
  std::mt19937 rng(5);
  int rejected = 0;
  // Stops at the first laser index error. Other errors and successful decodes add nothing, and the
  // search goes on for up to 200 trials.
  for (int trial = 0; trial < 200 && !rejected; trial++) {
    auto data = b.data;
    // Keeps the damage to the middle half of the data: for 1000 bytes, offsets 250 to 749.
    for (int f = 0; f < 4; f++)
      data[data.size() / 4 + rng() % (data.size() / 2)] ^= uint8_t(rng());
    EntropyDecoderWrapper dec;
    dec.setBuffer(data.size(), data.data());
    dec.setBypassBinCodingWithoutProbUpdate(true);
    dec.start();
    GeometryOctreeContexts ctx;
    ZELPointSet3 cloud;
    auto gbh = b.header;
    try {
      decodeGeometryOctree(b.gps, gbh, cloud, ctx, dec, nullptr, ZELPointSet3(), {0, 0, 0});
    } catch (const std::runtime_error& e) {
      rejected += std::string(e.what()).find("laser index") != std::string::npos;
    }
  }
  // Depends on the seed and on the encoded bytes, so a change to either may require more trials
  // before the error shows up.
  EXPECT_GT(rejected, 0);
}
