#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "geometry/octree/geometry_octree_qp.h"
#include "octree_codec_util.h"

using namespace zel;
using namespace zel::octree_test;

namespace {

Decoded
roundTrip(const Config& c, const ZELPointSet3& pc, Brick* brick = nullptr, int skip = 0)
{
  GeometryOctreeContexts encCtx, decCtx;
  Brick b = encodeBrick(c, pc, encCtx);
  Decoded d = decodeBrick(c, parsedGps(c), b.payload, decCtx, skip);
  if (!skip) {
    EXPECT_EQ(d.cloud.positions, b.reconstruction.positions) << c.name;
  }
  if (brick)
    *brick = std::move(b);
  return d;
}

// The first bit of a brick's octree data.
int
firstBypassBit(const Config& c, const PayloadBuffer& payload)
{
  int head = 0, foot = 0;
  parseGbh(c.sps, parsedGps(c), payload, &head, &foot);
  EntropyDecoderWrapper dec;
  dec.setBuffer(
    payload.size() - size_t(head + foot),
    reinterpret_cast<const uint8_t*>(payload.data()) + head);
  dec.setBypassBinCodingWithoutProbUpdate(true);
  dec.start();
  return dec.decode();
}

ZELPointSet3
cube(int side, Vec3<int> at = {0, 0, 0})
{
  ZELPointSet3 pc;
  for (int x = 0; x < side; x++)
    for (int y = 0; y < side; y++)
      for (int z = 0; z < side; z++)
        pc.positions.push_back(at + Vec3<int>(x, y, z));
  return pc;
}

}  // namespace

TEST(OctreeCodecExamples, WalkEndsWhenEveryNodeIsCodedDirectly)
{
  Config c = baseConfig("two far points");
  c.gps.inferredDirectCodingMode = 2;
  c.gps.pointCountMetadata = true;
  c.streams = 3;
  ZELPointSet3 pc;
  pc.positions = {{0, 0, 0}, {900, 700, 3}};
  Brick b;
  const Decoded d = roundTrip(c, pc, &b);
  EXPECT_EQ(d.cloud.getPointCount(), 2u);
  EXPECT_EQ(b.streamsUsed, 1);  // the levels of the other streams never came
  const int maxDepth = int(b.header.octreeLvlAxisMasks.size());
  ASSERT_EQ(int(b.header.footer.octreeLvlPointCounts.size()), maxDepth - 1);
  // The walk stopped after level 1: later levels repeat the final count.
  EXPECT_EQ(b.header.footer.octreeLvlPointCounts[0], 1);
  for (int v : b.header.footer.octreeLvlPointCounts)
    EXPECT_EQ(v, 1);
  EXPECT_EQ(d.header.footer.octreeLvlPointCounts, b.header.footer.octreeLvlPointCounts);
}

TEST(OctreeCodecExamples, StreamsNeverOutnumberTheLevels)
{
  // One point has a single level: it cannot give levels to extra streams.
  Config c = baseConfig("one point, three streams");
  c.streams = 3;
  ZELPointSet3 pc;
  pc.positions = {{1, 0, 1}};
  Brick b;
  const Decoded d = roundTrip(c, pc, &b);
  EXPECT_EQ(b.header.octreeLvlAxisMasks.size(), 1u);
  EXPECT_EQ(b.header.numExtraOctreeStreamLevels, 0);
  EXPECT_EQ(d.header.numExtraOctreeStreamLevels, 0);
  EXPECT_EQ(b.streamsUsed, 1);

  // Four levels keep at least one for the first stream.
  c.streams = 9;
  pc.positions = {{1, 0, 1}, {15, 3, 9}};
  roundTrip(c, pc, &b);
  EXPECT_EQ(b.header.octreeLvlAxisMasks.size(), 4u);
  EXPECT_EQ(b.header.numExtraOctreeStreamLevels, 3);
}

TEST(OctreeCodecExamples, QpLevelPlacement)
{
  std::mt19937 rng(9);
  const auto pc = randomCloud(rng, 800, 7);

  Config atRoot = baseConfig("qp at root");
  atRoot.gps.positionQuantisationEnabled = true;
  atRoot.gps.positionBaseQp = 8;
  atRoot.opt.positionQuantisationOctreeDepth = 0;
  Brick b;
  const Decoded d = roundTrip(atRoot, pc, &b);
  EXPECT_EQ(firstBypassBit(atRoot, b.payload), 1);
  // QP 8 halves the resolution: only even positions remain.
  for (const auto& p : d.cloud.positions)
    for (int k = 0; k < 3; k++)
      EXPECT_EQ(p[k] % 2, 0);

  Config deep = atRoot;
  deep.opt.positionQuantisationOctreeDepth = 100;  // beyond the tree
  deep.gps.inferredDirectCodingMode = 0;
  const Decoded e = roundTrip(deep, pc, &b);
  EXPECT_EQ(firstBypassBit(deep, b.payload), 0);
  std::set<Vec3<int>> in(pc.positions.begin(), pc.positions.end());
  std::set<Vec3<int>> out(e.cloud.positions.begin(), e.cloud.positions.end());
  EXPECT_EQ(in, out);  // no node ever took a QP

  // Methods other than random and by density are the uniform one.
  Config uniform = atRoot, other = atRoot;
  other.opt.positionQuantisationMethod = OctreeEncOpts::QpMethod(7);
  GeometryOctreeContexts c1, c2;
  EXPECT_EQ(encodeBrick(uniform, pc, c1).payload, encodeBrick(other, pc, c2).payload);
}

TEST(OctreeCodecExamples, TwoPointsMergedByTheDirectCodingQp)
{
  // Two points of one directly coded node that its QP (8: a step of 2)
  // puts at one position: the node is coded as two points all the same, as
  // the mode chosen on the points before the QP says.
  Config c = baseConfig("direct coding QP");
  c.gps.mergeDuplicatedPoints = false;
  c.gps.inferredDirectCodingMode = 2;
  c.gps.neighbourAvailBoundaryLog2Minus1 = 0;
  c.gps.adjacentChildContextualization = false;
  c.gps.planarEnabled = false;
  c.gps.positionQuantisationEnabled = true;
  c.gps.positionIdcmQpOffset = 8;
  c.opt.positionQuantisationOctreeDepth = 100;  // no node QP level
  ZELPointSet3 pc;
  pc.positions = {{1, 0, 0}, {2, 0, 0}, {15, 15, 15}};

  Brick b;
  const Decoded d = roundTrip(c, pc, &b);
  EXPECT_EQ(d.cloud.positions, (std::vector<Vec3<int>>{{2, 0, 0}, {2, 0, 0}, {14, 14, 14}}));
  // The two-points flag was coded 1: no count of duplicates followed it.
  GeometryOctreeContexts encCtx;
  encodeBrick(c, pc, encCtx);
  EXPECT_EQ(encCtx.ctxCountAboveTwo, GeometryOctreeContexts::k0);
  EXPECT_NE(encCtx.ctxDirectTwoPoints, GeometryOctreeContexts::k0);

  // With duplicates merged the node keeps one point.
  c.gps.mergeDuplicatedPoints = true;
  const Decoded m = roundTrip(c, pc);
  EXPECT_EQ(m.cloud.positions, (std::vector<Vec3<int>>{{2, 0, 0}, {14, 14, 14}}));
}

TEST(OctreeCodecExamples, DirectCodingQpOutsideItsRangeOnlyWhereANodeTakesIt)
{
  Config c = baseConfig("direct coding QP -8");
  c.gps.positionQuantisationEnabled = true;
  c.gps.positionIdcmQpOffset = -8;
  c.opt.positionQuantisationOctreeDepth = 100;
  // No node of a full cube is coded directly.
  EXPECT_EQ(roundTrip(c, cube(8)).cloud.getPointCount(), 512u);

  // Two far points are: the encoder refuses, and so does a decoder given
  // the QP with a brick coded without it.
  ZELPointSet3 two;
  two.positions = {{0, 0, 0}, {900, 700, 3}};
  GeometryOctreeContexts ctx;
  EXPECT_THROW(encodeBrick(c, two, ctx), std::runtime_error);
  Config valid = c;
  valid.gps.positionIdcmQpOffset = 0;
  GeometryOctreeContexts encCtx, decCtx;
  const Brick b = encodeBrick(valid, two, encCtx);
  EXPECT_THROW(decodeBrick(c, parsedGps(c), b.payload, decCtx), std::runtime_error);
}

TEST(OctreeCodecExamples, DuplicatesInLeaves)
{
  Config keep = baseConfig("keep");
  keep.gps.mergeDuplicatedPoints = false;
  keep.gps.inferredDirectCodingMode = 0;
  ZELPointSet3 pc = cube(4);
  for (int i = 0; i < 3; i++)
    pc.positions.push_back({2, 1, 3});
  const Decoded d = roundTrip(keep, pc);
  EXPECT_EQ(std::count(d.cloud.positions.begin(), d.cloud.positions.end(), Vec3<int>(2, 1, 3)), 4);
  EXPECT_EQ(d.cloud.getPointCount(), pc.getPointCount());

  Config merge = keep;
  merge.gps.mergeDuplicatedPoints = true;
  const Decoded e = roundTrip(merge, pc);
  EXPECT_EQ(std::count(e.cloud.positions.begin(), e.cloud.positions.end(), Vec3<int>(2, 1, 3)), 1);
  EXPECT_EQ(e.cloud.getPointCount(), 64u);
}

TEST(OctreeCodecExamples, PartialDecodingPlacesNodePoints)
{
  Config c = baseConfig("partial");
  c.gps.inferredDirectCodingMode = 0;
  c.gps.pointCountMetadata = true;
  std::mt19937 rng(4);
  const auto pc = randomCloud(rng, 3000, 7);
  Brick b;
  const Decoded full = roundTrip(c, pc, &b);
  const int levels = int(b.header.octreeLvlAxisMasks.size());

  for (int N = 1; N <= 3; N++) {
    const Decoded part = roundTrip(c, pc, nullptr, N);
    const int32_t mask = int32_t(~0u << N);
    const int32_t centre = N == 1 ? 0 : 1 << (N - 1);
    std::set<Vec3<int>> expected;
    for (const auto& p : full.cloud.positions)
      expected.insert(Vec3<int>((p[0] & mask) + centre, (p[1] & mask) + centre, (p[2] & mask) + centre));
    std::set<Vec3<int>> got(part.cloud.positions.begin(), part.cloud.positions.end());
    EXPECT_EQ(got, expected) << N;
    EXPECT_EQ(part.cloud.getPointCount(), expected.size()) << N;
    // The footer's count of the level a decoder stops at.
    EXPECT_EQ(
      int(part.cloud.getPointCount()) - 1,
      b.header.footer.octreeLvlPointCounts[size_t(levels - 1 - N)])
      << N;
  }

  // Skipping every level leaves the root's cell centre; more is the same.
  for (int N : {levels, levels + 5}) {
    const Decoded all = roundTrip(c, pc, nullptr, N);
    ASSERT_EQ(all.cloud.getPointCount(), 1u);
    EXPECT_EQ(all.cloud[0], Vec3<int>(1 << (levels - 1)));
  }
}

TEST(OctreeCodecExamples, PartialDecodingKeepsDirectPointsFirst)
{
  Config c = baseConfig("partial with direct points");
  c.gps.inferredDirectCodingMode = 2;
  c.gps.planarEnabled = false;
  ZELPointSet3 pc = cube(8, {96, 96, 96});
  pc.positions.push_back({1, 2, 3});
  pc.positions.push_back({250, 7, 9});
  const Decoded full = roundTrip(c, pc);
  // The two isolated points are coded directly near the root and come
  // first.
  const std::set<Vec3<int>> isolated = {{1, 2, 3}, {250, 7, 9}};
  ASSERT_TRUE(isolated.count(full.cloud[0]) && isolated.count(full.cloud[1]));

  const Decoded part = roundTrip(c, pc, nullptr, 2);
  ASSERT_EQ(part.cloud.getPointCount(), 2u + 8u);
  for (int i = 0; i < 2; i++)
    for (int k = 0; k < 3; k++)
      EXPECT_EQ(part.cloud[i][k], full.cloud[i][k] & ~3);  // masked, not centred
  for (size_t i = 2; i < part.cloud.getPointCount(); i++)
    for (int k = 0; k < 3; k++)
      EXPECT_EQ(part.cloud[i][k] % 4, 2);  // cell centres
}

TEST(OctreeCodecExamples, ContextsCarryAcrossBricks)
{
  Config c = baseConfig("continuation");
  std::mt19937 rng(12);
  const auto first = surfaceCloud(100, 3);
  const auto second = randomCloud(rng, 1500, 6);
  const auto gps = parsedGps(c);

  GeometryOctreeContexts encCtx, decCtx;
  const Brick b1 = encodeBrick(c, first, encCtx);
  const Brick b2 = encodeBrick(c, second, encCtx, true);
  const Decoded d1 = decodeBrick(c, gps, b1.payload, decCtx);
  const Decoded d2 = decodeBrick(c, gps, b2.payload, decCtx);
  EXPECT_EQ(d1.cloud.positions, b1.reconstruction.positions);
  EXPECT_EQ(d2.cloud.positions, b2.reconstruction.positions);
  EXPECT_TRUE(encCtx.occupancyModel == decCtx.occupancyModel);
  EXPECT_EQ(encCtx.ctxOnlyChildFlag, decCtx.ctxOnlyChildFlag);
  EXPECT_EQ(encCtx.occupancyLutNext, decCtx.occupancyLutNext);

  // The second brick depends on what the first left behind.
  GeometryOctreeContexts freshEnc;
  EXPECT_NE(encodeBrick(c, second, freshEnc, true).payload, b2.payload);
}

TEST(OctreeCodecExamples, TrisoupLevelsEndAtTheTrisoupSize)
{
  Config c = baseConfig("trisoup");
  c.gps.trisoupEnabled = true;
  c.gps.qtbtEnabled = true;
  c.gps.inferredDirectCodingMode = 0;
  makeAngular(c, 8, {40, 40, 4});
  c.opt.qtbt.trisoupEnabled = true;
  std::mt19937 rng(2);
  const auto pc = randomCloud(rng, 2000, 4);

  GeometryBrickHeader gbh;
  gbh.rootNodeSizeLog2 = {4, 4, 4};
  gbh.trisoupNodeSizeLog2Minus2 = 0;
  gbh.trisoupNumSegmentsMinus1 = 0;
  ringbuf<ZELOctree3Node> encNodes;
  ZELPointSet3 cloud = pc;
  GeometryOctreeContexts encCtx;
  std::vector<std::unique_ptr<EntropyEncoderWrapper>> coders;
  coders.push_back(std::make_unique<EntropyEncoderWrapper>());
  coders[0]->setBuffer(100000);
  coders[0]->setBypassBinCodingWithoutProbUpdate(true);
  coders[0]->start();
  encodeGeometryOctree(c.opt, c.gps, gbh, cloud, encCtx, coders, &encNodes, CloudFrame(), c.sps, {}, {});

  // (4,4,4), (3,3,4), (2,2,3), (2,2,2): z is raised to the trisoup size.
  std::vector<int> masks(gbh.octreeLvlAxisMasks.begin(), gbh.octreeLvlAxisMasks.end());
  EXPECT_EQ(masks, (std::vector<int>{6, 7, 1}));
  EXPECT_EQ(cloud.getPointCount(), pc.getPointCount());  // the walk's order, not rebuilt

  // The decoder hands back the same nodes in the same order.
  const size_t n = coders[0]->stop();
  EntropyDecoderWrapper dec;
  dec.setBuffer(n, coders[0]->buffer());
  dec.setBypassBinCodingWithoutProbUpdate(true);
  dec.start();
  GeometryBrickHeader dgbh = gbh;
  ringbuf<ZELOctree3Node> decNodes;
  ZELPointSet3 out;
  GeometryOctreeContexts decCtx;
  decodeGeometryOctree(c.gps, dgbh, 0, out, decCtx, dec, &decNodes, nullptr, ZELPointSet3(), {0, 0, 0});
  ASSERT_EQ(decNodes.size(), encNodes.size());
  EXPECT_GT(encNodes.size(), 10u);
  auto e = encNodes.begin();
  for (auto it = decNodes.begin(); it != decNodes.end(); ++it, ++e) {
    EXPECT_EQ(it->pos, e->pos);
    for (int k = 0; k < 3; k++)
      EXPECT_EQ(it->pos[k] % 4, 0);  // absolute corners of 4-unit blocks
    // The encoder's node holds exactly the points of its block.
    for (uint32_t i = e->start; i < e->end; i++)
      for (int k = 0; k < 3; k++)
        EXPECT_EQ(cloud[i][k] & ~3, e->pos[k]);
  }
  EXPECT_EQ(dgbh.rootNodeSizeLog2, Vec3<int>(4, 4, 4));
  EXPECT_EQ(out.getPointCount(), 0u);
}

TEST(OctreeCodecExamples, ChunkedStreamOfWholeChunks)
{
  // A brick whose first stream fills its last 256-byte chunk exactly: the
  // join leaves it alone and the decoder's restart finds the next stream
  // right after it.
  Config c = baseConfig("whole chunks");
  c.streams = 2;
  c.sps.cabac_bypass_stream_enabled_flag = true;
  std::mt19937 rng(8);
  // Contexts are copied over the same storage from attempt to attempt.
  const GeometryOctreeContexts fresh;
  GeometryOctreeContexts encCtx, decCtx;
  for (int attempt = 0; attempt < 4000; attempt++) {
    const auto pc = randomCloud(rng, 150 + int(rng() % 400), 7);
    GeometryBrickHeader gbh;
    gbh.rootNodeSizeLog2 = rootSizeOf(c, pc);
    gbh.numExtraOctreeStreamLevels = 1;
    std::vector<std::unique_ptr<EntropyEncoderWrapper>> coders;
    for (int i = 0; i < 2; i++) {
      coders.push_back(std::make_unique<EntropyEncoderWrapper>());
      coders.back()->setBuffer(12 * pc.getPointCount() + 1024);
      coders.back()->enableBypassStream(true);
      coders.back()->setBypassBinCodingWithoutProbUpdate(true);
      coders.back()->start();
    }
    ZELPointSet3 cloud = pc;
    encCtx = fresh;
    encodeGeometryOctree(c.opt, c.gps, gbh, cloud, encCtx, coders, CloudFrame(), c.sps, {}, {});
    if (coders.size() != 2)
      continue;
    std::vector<std::vector<uint8_t>> streams;
    for (auto& e : coders) {
      const size_t n = e->stop();
      streams.emplace_back(e->buffer(), e->buffer() + n);
    }
    if (streams[0].size() % 256)
      continue;

    const auto data = joinOctreeStreams(streams, true);
    EntropyDecoderWrapper dec;
    dec.setBuffer(data.size(), data.data());
    dec.enableBypassStream(true);
    dec.setBypassBinCodingWithoutProbUpdate(true);
    dec.start();
    gbh.footer.pointCountMinus1 = int(cloud.getPointCount()) - 1;
    decCtx = fresh;
    ZELPointSet3 out;
    decodeGeometryOctree(c.gps, gbh, out, decCtx, dec, nullptr, ZELPointSet3(), {0, 0, 0});
    EXPECT_EQ(out.positions, cloud.positions);
    return;
  }
  FAIL() << "no brick with a first stream of whole chunks";
}

TEST(OctreeCodecExamples, CoordinatesAtThirtyBitsAndLargeQps)
{
  std::mt19937 rng(5);
  auto pc = randomCloud(rng, 400, 30);
  pc.positions.push_back(Vec3<int>((1 << 30) - 1));
  pc.positions.push_back({0, 0, 0});
  std::vector<Config> configs(6, baseConfig("30 bits"));
  makeAngular(configs[1], 16, {300, 300, 60});
  makeAngular(configs[2], 16, {1 << 29, 1 << 29, 1 << 28});
  configs[2].gps.octreeAngularExtension = true;
  configs[3].gps.positionQuantisationEnabled = true;
  configs[3].gps.positionBaseQp = 100;
  configs[3].opt.positionQuantisationOctreeDepth = 5;
  configs[4].gps.qtbtEnabled = true;
  configs[4].gps.inferredDirectCodingMode = 3;
  configs[4].streams = 3;
  configs[4].sps.cabac_bypass_stream_enabled_flag = true;
  makeAngular(configs[5], 16, {300, 300, 60});
  configs[5].gps.octreeAngularExtension = true;
  configs[5].gps.positionQuantisationEnabled = true;
  configs[5].gps.positionBaseQp = 60;
  configs[5].opt.positionQuantisationOctreeDepth = 8;
  for (size_t i = 0; i < configs.size(); i++) {
    SCOPED_TRACE(i);
    roundTrip(configs[i], pc);
  }
}
