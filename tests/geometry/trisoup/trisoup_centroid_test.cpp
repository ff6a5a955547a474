#include <gtest/gtest.h>

#include <vector>

#include "geometry/trisoup/geometry_trisoup_centroid.h"
#include "trisoup_test_util.h"

using namespace zel;
using namespace zel::trisoup_test;

namespace {

const Layout kLayouts[] = {{false, true}, {false, false}, {true, false}};

// The square at height 512 across a node of 4 (vertices 2 on the four
// z-edges, bitDropped 0), in its order around z.
const std::vector<Vec3<int>> kFlat = {
  {-128, -128, 512}, {896, -128, 512}, {896, 896, 512}, {-128, 896, 512}};

void
expectRecord(const CentroidDrift& r, std::vector<int> expected)
{
  EXPECT_EQ(
    (std::vector<int>{r.drift, r.lowBound, r.highBound, r.rangeContext, r.lowPosition,
                      r.highPosition}),
    expected);
}

// A drift bin the syntax is expected to code: zero flag 'z', sign 's' or
// magnitude 'm' with its context number, or 'b' bypass.
struct DriftBin {
  char kind;
  int ctx;
  int bit;
};

Bytes
codeDriftBins(const std::vector<DriftBin>& bins, Layout layout)
{
  CentroidDriftContexts ctx;
  auto enc = makeEncoder(layout);
  for (const auto& b : bins) {
    if (b.kind == 'z')
      enc->encode(b.bit, ctx.zero[b.ctx]);
    else if (b.kind == 's')
      enc->encode(b.bit, ctx.sign[b.ctx]);
    else if (b.kind == 'm')
      enc->encode(b.bit, ctx.magnitude[b.ctx]);
    else
      enc->encode(b.bit);
  }
  return finish(*enc);
}

}  // namespace

TEST(TrisoupCentroidDrift, Quantisation)
{
  // Q = 64 for bitDropped 0: magnitudes below Q / 3 = 21 give 0.
  EXPECT_EQ(quantizeCentroidDrift(20, 0), 0);
  EXPECT_EQ(quantizeCentroidDrift(21, 0), 1);
  EXPECT_EQ(quantizeCentroidDrift(-21, 0), -1);
  EXPECT_EQ(quantizeCentroidDrift(63, 0), 1);
  EXPECT_EQ(quantizeCentroidDrift(64, 0), 2);
  EXPECT_EQ(quantizeCentroidDrift(-64, 0), -2);
  // Q = 128 for bitDropped 1.
  EXPECT_EQ(quantizeCentroidDrift(41, 1), 0);
  EXPECT_EQ(quantizeCentroidDrift(42, 1), 1);
  EXPECT_EQ(quantizeCentroidDrift(128, 1), 2);
}

TEST(TrisoupCentroidDrift, Application)
{
  const Vec3<int> C(384, 384, 512);
  // q = 1: d = 64 + 21 - 32 = 53, and 256 * 53 >> 6 = 212.
  EXPECT_EQ(applyCentroidDrift(C, {0, 0, 256}, 1, 0), Vec3<int>(384, 384, 724));
  EXPECT_EQ(applyCentroidDrift(C, {0, 0, 256}, -1, 0), Vec3<int>(384, 384, 300));
  // q = 2: d = 128 + 21 - 32 = 117.
  EXPECT_EQ(applyCentroidDrift(C, {0, 0, 256}, 2, 0), Vec3<int>(384, 384, 980));
  // The shift rounds down: 181 * 53 = 9593 gives 149, -9593 gives -150.
  EXPECT_EQ(applyCentroidDrift(C, {181, 0, -181}, 1, 0), Vec3<int>(533, 384, 362));
  // bitDropped 1: d = 128 + 42 - 64 = 106.
  EXPECT_EQ(applyCentroidDrift(C, {0, 0, 256}, 1, 1), Vec3<int>(384, 384, 936));
  EXPECT_EQ(applyCentroidDrift(C, {0, 0, 256}, 0, 0), C);
}

// Points weigh by their distance D from the normal line through C, in
// steps of 1024: at sampling 1, T = 1774 gives weight 7 on the line, 3 at
// D = 1024 and none at 2048.
TEST(TrisoupCentroidDrift, MeasurementWeights)
{
  ZELPointSet3 cloud;
  cloud.positions = {{1, 1, 3}, {2, 1, 2}, {3, 1, 1}, {9, 9, 9}};
  const Vec3<int> C(256, 256, 256), u(0, 0, 256), S(0, 0, 0);
  // (7 * 512 + 3 * 256) >> 2 = 1088, over weights 10.
  EXPECT_EQ(measureCentroidDrift(cloud, 0, 3, S, C, u, 1, 0), 108);
  EXPECT_EQ(measureCentroidDrift(cloud, 0, 1, S, C, u, 1, 0), ((7 * 512) >> 2) / 7);
  EXPECT_EQ(measureCentroidDrift(cloud, 1, 2, S, C, u, 1, 0), ((3 * 256) >> 2) / 3);
  EXPECT_EQ(measureCentroidDrift(cloud, 2, 3, S, C, u, 1, 0), 0);
  EXPECT_EQ(measureCentroidDrift(cloud, 0, 0, S, C, u, 1, 0), 0);
  // Sampling 2: T = 3548 gives weights 14, 10 and 6.
  EXPECT_EQ(
    measureCentroidDrift(cloud, 0, 3, S, C, u, 2, 0), ((14 * 512 + 10 * 256 + 6 * 0) >> 2) / 30);
  // The node start moves the points: the same cloud one voxel up.
  EXPECT_EQ(measureCentroidDrift(cloud, 0, 1, {0, 0, 1}, C, u, 1, 0), ((7 * 256) >> 2) / 7);
}

TEST(TrisoupCentroidDrift, BoundsAndContexts)
{
  Vec3<int> normal;
  // The flat square: normal (0, 0, 256); from z = 512 one step fits
  // above (768 = B) and two below.
  expectRecord(
    deriveCentroidDrift({384, 384, 512}, vertices(kFlat), 2, 4, 0, normal),
    {0, 2, 1, 0, 0, 0});
  EXPECT_EQ(normal, Vec3<int>(0, 0, 256));

  // A tilted square, z = 0, 256, 768, 512 at its corners: N = 2^19 (-1,
  // -2, 4), unit normal (-55, -111, 223); one step each way; extent 768
  // gives range context 3 and both positions 2.
  const std::vector<Vec3<int>> tilted = {
    {-128, -128, 0}, {896, -128, 256}, {896, 896, 768}, {-128, 896, 512}};
  expectRecord(
    deriveCentroidDrift({384, 384, 384}, vertices(tilted), 2, 4, 0, normal),
    {0, 1, 1, 3, 2, 2});
  EXPECT_EQ(normal, Vec3<int>(-55, -111, 223));
  // bitDropped 2 (half 2): bounds (1 + 2) >> 2 = 0, positions (2 + 2) >> 2.
  expectRecord(
    deriveCentroidDrift({384, 384, 384}, vertices(tilted), 2, 4, 2, normal),
    {0, 0, 0, 0, 1, 1});

  // A centroid whose first step leaves the node either way, and a node
  // of width 1 along the axis: both bounds half >> bitDropped = 0.
  for (int b : {0, 1, 3}) {
    expectRecord(
      deriveCentroidDrift({-100, 384, 512}, vertices(kFlat), 2, 4, b, normal),
      {0, 0, 0, 0, 0, 0});
    const CentroidDrift r = deriveCentroidDrift({384, 384, 512}, vertices(kFlat), 2, 1, b, normal);
    EXPECT_EQ(r.lowBound, 0);
    EXPECT_EQ(r.highBound, 0);
  }
}

// A flat face across a node of 128: the normal's sum reaches 2^31 and
// keeps its direction; 127 steps fit below and none above.
TEST(TrisoupCentroidDrift, FlatFaceOfTheLargestNode)
{
  const int far = 128 * 256 - 128;
  const std::vector<Vec3<int>> square = {
    {-128, -128, 32512}, {far, -128, 32512}, {far, far, 32512}, {-128, far, 32512}};
  Vec3<int> normal;
  expectRecord(
    deriveCentroidDrift({16256, 16256, 32512}, vertices(square), 2, 128, 0, normal),
    {0, 127, 0, 0, 0, 0});
  EXPECT_EQ(normal, Vec3<int>(0, 0, 256));
}

// The drift syntax against hand-listed bins: a zero; an implied sign
// with no magnitude (bound 1); a magnitude at its bound, m zeros without a
// closing one; bypass magnitude bits from the fifth on; an implied
// negative sign; sign contexts of each bound order.
TEST(TrisoupCentroidDrift, SyntaxBins)
{
  const std::vector<CentroidDrift> drifts = {
    {0, 2, 1, 3, 0, 0},
    {1, 0, 1, 0, 0, 0},
    {-3, 3, 5, 1, 2, 9},
    {6, 4, 9, 8, 0, 0},
    {-1, 1, 0, 2, 0, 0},
    {2, 7, 7, 0, 9, 3},
    {1, 5, 2, 4, 1, 1},
  };
  const std::vector<DriftBin> bins = {
    {'z', 3, 1},
    {'z', 0, 0},
    {'z', 1, 0}, {'s', (16 + 2) * 8 + 7, 0}, {'m', 0, 0}, {'m', 1, 0},
    {'z', 8, 0}, {'s', 16 * 8, 1}, {'m', 0, 0}, {'m', 1, 0}, {'m', 2, 0}, {'m', 3, 0},
    {'b', 0, 0}, {'b', 0, 1},
    {'z', 2, 0},
    {'z', 0, 0}, {'s', 7 * 8 + 3, 1}, {'m', 0, 0}, {'m', 1, 1},
    {'z', 4, 0}, {'s', (8 + 1) * 8 + 1, 1}, {'m', 0, 1},
  };
  for (auto layout : kLayouts) {
    auto enc = makeEncoder(layout);
    encodeTrisoupCentroidResidue(drifts, enc.get());
    const Bytes data = finish(*enc);
    EXPECT_EQ(data, codeDriftBins(bins, layout));

    auto dec = makeDecoder(data, layout);
    CentroidDriftContexts ctx;
    for (const auto& r : drifts)
      EXPECT_EQ(decodeTrisoupCentroidDrift(r, ctx, *dec), r.drift);
  }
}
