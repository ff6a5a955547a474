#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <vector>

#include "geometry/octree/geometry_octree_qp.h"

using namespace zel;

namespace {

// Nodes of one level with the given point counts.
struct NodeLevel {
  ringbuf<ZELOctree3Node> ring{1000};

  explicit NodeLevel(const std::vector<int>& counts)
  {
    uint32_t start = 0;
    for (int c : counts) {
      auto& n = ring.emplace_back();
      n.start = start;
      n.end = start + uint32_t(c);
      start = n.end;
    }
  }

  std::vector<int> apply(SetNodeQpsFn fn, Vec3<int> size, int baseQp, int m)
  {
    fn(size, baseQp, m, ring.begin(), ring.end());
    std::vector<int> qps;
    for (auto it = ring.begin(); it != ring.end(); ++it)
      qps.push_back(it->qp);
    return qps;
  }
};

std::vector<uint8_t>
bytesOf(EntropyEncoderWrapper& enc)
{
  const size_t n = enc.stop();
  return std::vector<uint8_t>(enc.buffer(), enc.buffer() + n);
}

}  // namespace

TEST(NodeQpOffset, BinsOfSmallOffsets)
{
  // Each offset against the bins it must produce, coded one by one with
  // contexts in the same state.
  struct Case { int offset; std::vector<int> ctxBins; std::vector<int> bypass; int sign; };
  const Case cases[] = {
    {0, {}, {}, -1},
    {1, {0}, {}, 0},
    {-1, {0}, {}, 1},
    {-3, {1, 0}, {1}, 1},
    {4, {1, 1, 0}, {0, 0}, 0},
  };
  for (const auto& c : cases) {
    GeometryOctreeContexts a, b;
    EntropyEncoderWrapper e1, e2;
    e1.setBuffer(1024), e2.setBuffer(1024);
    e1.start(), e2.start();
    encodeQpOffset(e1, a, c.offset);
    e2.encode(c.offset != 0, b.ctxNodeQpOffset[0]);
    for (int bin : c.ctxBins)
      e2.encode(bin, b.ctxNodeQpOffset[2]);
    for (int bin : c.bypass)
      e2.encode(bin);
    if (c.sign >= 0)
      e2.encode(c.sign, b.ctxNodeQpOffset[1]);
    EXPECT_EQ(bytesOf(e1), bytesOf(e2)) << c.offset;
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(a.ctxNodeQpOffset[i], b.ctxNodeQpOffset[i]) << c.offset;
  }
}

TEST(NodeQpOffset, RoundTripWithPresenceFlags)
{
  std::vector<int> offsets;
  for (int v = -40; v <= 40; v++)
    offsets.push_back(v);
  offsets.push_back(127);
  offsets.push_back(-127);

  GeometryOctreeContexts ce, cd;
  EntropyEncoderWrapper enc;
  enc.setBuffer(1 << 16);
  enc.setBypassBinCodingWithoutProbUpdate(true);
  enc.start();
  for (size_t i = 0; i < offsets.size(); i++) {
    encodeNodeQpOffsetsPresent(enc, i & 1);
    encodeQpOffset(enc, ce, offsets[i]);
  }
  const size_t len = enc.stop();

  EntropyDecoderWrapper dec;
  dec.setBuffer(len, enc.buffer());
  dec.setBypassBinCodingWithoutProbUpdate(true);
  dec.start();
  for (size_t i = 0; i < offsets.size(); i++) {
    EXPECT_EQ(decodeNodeQpOffsetsPresent(dec), bool(i & 1));
    EXPECT_EQ(decodeQpOffset(dec, cd), offsets[i]);
  }
}

TEST(NodeQp, DecoderChecksTheSumNotItsParts)
{
  EXPECT_EQ(nodeQpFromOffset(200, -168, 0), 32);  // a base beyond a byte is fine
  EXPECT_EQ(nodeQpFromOffset(16, 3, 2), 28);
  EXPECT_EQ(nodeQpFromOffset(0, 0, 0), 0);
  EXPECT_EQ(nodeQpFromOffset(120, 7, 0), 127);
  EXPECT_THROW(nodeQpFromOffset(120, 8, 0), std::runtime_error);
  EXPECT_THROW(nodeQpFromOffset(200, 0, 0), std::runtime_error);
  EXPECT_THROW(nodeQpFromOffset(4, -2, 2), std::runtime_error);
  EXPECT_THROW(nodeQpFromOffset(0, 1 << 20, 3), std::runtime_error);
}

TEST(NodeQp, LevelQuantisation)
{
  // With planar mode one bit less is quantised than the node size.
  auto q = quantiseLevelWithoutOffsets({5, 4, 6}, true, 100);
  EXPECT_EQ(q.sizeLog2, Vec3<int>(4, 3, 5));
  EXPECT_EQ(q.masks, Vec3<uint32_t>(15, 7, 31));
  EXPECT_EQ(q.idcmQp, 24);
  q = quantiseLevelWithoutOffsets({5, 4, 6}, false, 10);
  EXPECT_EQ(q.sizeLog2, Vec3<int>(5, 4, 6));
  EXPECT_EQ(q.idcmQp, 10);

  for (int base : {0, 8, 120}) {
    q = quantiseLevelWithoutOffsets({1, 1, 0}, true, base);
    EXPECT_EQ(q.sizeLog2, Vec3<int>(0, 0, 0));
    EXPECT_EQ(q.masks, Vec3<uint32_t>(0, 0, 0));
    EXPECT_EQ(q.idcmQp, 0);
  }
  // A direct-coding QP outside the node QP range is refused only where a
  // node takes it.
  EXPECT_EQ(quantiseLevelWithoutOffsets({4, 4, 4}, false, -8).idcmQp, -8);
  EXPECT_EQ(quantiseLevelWithoutOffsets({20, 20, 20}, false, 200).idcmQp, 160);
  EXPECT_EQ(directCodingQp(127), 127);
  EXPECT_THROW(directCodingQp(-8), std::runtime_error);
  EXPECT_THROW(directCodingQp(160), std::runtime_error);

  q = quantiseLevelWithOffsets({3, 2, 4});
  EXPECT_EQ(q.masks, Vec3<uint32_t>(7, 3, 15));
  EXPECT_EQ(q.idcmQp, 0);
}

TEST(NodeQp, QuantiseAndScaleExamples)
{
  struct Case { int qp, in, quantised, out; };
  const Case cases[] = {
    {4, 10, 7, 11}, {4, 15, 10, 15}, {8, 10, 10, 10}, {8, 15, 14, 14},
    {16, 10, 12, 12}, {16, 15, 12, 12}, {0, 13, 13, 13},
  };
  for (const auto& c : cases) {
    ZELPointSet3 cloud;
    cloud.resize(1);
    cloud[0] = {c.in | 0x30, c.in, c.in};  // bits above the field stay
    ZELOctree3Node node;
    node.end = 1;
    node.qp = int8_t(c.qp);
    geometryQuantization(cloud, node, {4, 4, 4});
    EXPECT_EQ(cloud[0][1], c.quantised) << c.qp << " " << c.in;
    EXPECT_EQ(cloud[0][0], c.quantised | 0x30);
    geometryScale(cloud, node, {4, 4, 4});
    EXPECT_EQ(cloud[0][2], c.out) << c.qp << " " << c.in;
    EXPECT_EQ(cloud[0][0], c.out | 0x30);

    // The decoder gets the coded value (the quantised field shifted down).
    const int coded = c.quantised >> (c.qp >> 3);
    EXPECT_EQ(invQuantPosition(c.qp, {15, 15, 15}, {coded, coded, coded})[1], c.out);
  }
  EXPECT_EQ(invQuantPosition(4, {15, 15, 15}, {7, 7, 7}), Vec3<int>(11, 11, 11));
  EXPECT_EQ(invQuantPosition(8, {15, 15, 15}, {5, 5, 5}), Vec3<int>(10, 10, 10));
  // Bits above the field move up to full resolution.
  EXPECT_EQ(invQuantPosition(8, {15, 15, 15}, {0x15, 0, 0})[0], 0x20 + 10);
  EXPECT_EQ(invQuantPosition(0, {0, 0, 0}, {123, -4, 9}), Vec3<int>(123, -4, 9));
}

TEST(NodeQp, ByDensity)
{
  NodeLevel lv({1, 1, 1, 1, 10, 20, 66});
  EXPECT_EQ(lv.apply(setNodeQpsByDensity, {4, 4, 4}, 16, 0),
            (std::vector<int>{24, 24, 24, 24, 16, 16, 8}));
  // The order of the nodes does not matter, only their counts.
  NodeLevel shuffled({66, 1, 20, 1, 10, 1, 1});
  EXPECT_EQ(shuffled.apply(setNodeQpsByDensity, {4, 4, 4}, 16, 0),
            (std::vector<int>{8, 24, 16, 24, 16, 24, 24}));

  NodeLevel single({5});
  EXPECT_EQ(single.apply(setNodeQpsByDensity, {4, 4, 4}, 16, 0), (std::vector<int>{16}));
  NodeLevel two({1, 99});
  EXPECT_EQ(two.apply(setNodeQpsByDensity, {4, 4, 4}, 16, 0), (std::vector<int>{24, 16}));

  // Small nodes cap every QP; a low base keeps qpLow at 0.
  NodeLevel small({1, 1, 1, 1, 10, 20, 66});
  EXPECT_EQ(small.apply(setNodeQpsByDensity, {1, 2, 2}, 16, 0),
            (std::vector<int>{8, 8, 8, 8, 8, 8, 8}));
  EXPECT_EQ(small.apply(setNodeQpsByDensity, {4, 4, 4}, 4, 0),
            (std::vector<int>{12, 12, 12, 12, 4, 4, 0}));
  NodeLevel empty({});
  EXPECT_TRUE(empty.apply(setNodeQpsByDensity, {4, 4, 4}, 16, 0).empty());
}

TEST(NodeQp, UniformStaysInRange)
{
  NodeLevel lv({3, 3});
  EXPECT_EQ(lv.apply(setNodeQpsUniform, {3, 3, 4}, 40, 0), (std::vector<int>{24, 24}));
  EXPECT_EQ(lv.apply(setNodeQpsUniform, {6, 6, 6}, 40, 3), (std::vector<int>{40, 40}));
  // A negative slice offset can make the base negative; a node QP is never.
  EXPECT_EQ(lv.apply(setNodeQpsUniform, {6, 6, 6}, -8, 0), (std::vector<int>{0, 0}));
  // Large nodes allow QPs beyond a byte: clamped to whole QP units.
  EXPECT_EQ(lv.apply(setNodeQpsUniform, {20, 20, 20}, 200, 0), (std::vector<int>{127, 127}));
  EXPECT_EQ(lv.apply(setNodeQpsUniform, {20, 20, 20}, 200, 2), (std::vector<int>{124, 124}));
}

TEST(NodeQp, RandomFollowsTheMinimalStandardGenerator)
{
  unsetenv("SEED");
  resetNodeQpRandomGenerator();
  NodeLevel lv(std::vector<int>(40, 1));
  const auto qps = lv.apply(setNodeQpsRandom, {4, 5, 4}, 0, 0);

  // The same draws from the standard engine (its sequence is fixed by the
  // language), spread over 0 .. 32 by the rejection rule.
  std::minstd_rand engine(1);
  const uint32_t range = 32, scaling = 2147483645u / (range + 1);
  const uint32_t limit = (range + 1) * scaling;
  for (int q : qps) {
    uint32_t x;
    do
      x = uint32_t(engine());
    while (x - 1 >= limit);
    EXPECT_EQ(q, int((x - 1) / scaling));
  }

  // The sequence carries on across calls; a multiplier clears low bits.
  const auto more = lv.apply(setNodeQpsRandom, {4, 4, 4}, 0, 2);
  bool differs = false;
  for (size_t i = 0; i < more.size(); i++) {
    EXPECT_EQ(more[i] % 4, 0);
    EXPECT_LE(more[i], 32);
    differs |= more[i] != (qps[i] & ~3);
  }
  EXPECT_TRUE(differs);
}

TEST(NodeQp, RandomSeedAndRange)
{
  setenv("SEED", "12345", 1);
  resetNodeQpRandomGenerator();
  NodeLevel lv(std::vector<int>(500, 1));
  const auto a = lv.apply(setNodeQpsRandom, {20, 20, 20}, 0, 2);
  // A change of SEED after the first call has no effect.
  setenv("SEED", "1", 1);
  const auto b = lv.apply(setNodeQpsRandom, {20, 20, 20}, 0, 2);
  setenv("SEED", "12345", 1);
  resetNodeQpRandomGenerator();
  const auto c = lv.apply(setNodeQpsRandom, {20, 20, 20}, 0, 2);
  setenv("SEED", "1", 1);
  const auto d = lv.apply(setNodeQpsRandom, {20, 20, 20}, 0, 2);
  unsetenv("SEED");
  resetNodeQpRandomGenerator();
  EXPECT_EQ(a, c);
  EXPECT_EQ(b, d);
  int top = 0;
  for (int q : a) {
    EXPECT_GE(q, 0);
    EXPECT_LE(q, 124);  // (127 >> 2) << 2: draws up to 160 are clamped
    EXPECT_EQ(q % 4, 0);
    top += q == 124;
  }
  EXPECT_GT(top, 50);
}
