#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "attribute/raht/RAHT.h"
#include "syntax/hls.h"

using namespace zel;

namespace {

QpSet
qpSetAt(int qp, int layers = 1)
{
  QpSet set;
  for (int i = 0; i < layers; i++)
    set.layers.push_back({qp + 6 * i, 0});
  return set;
}

// One call of the transform on points given in Morton order.
struct Call {
  std::vector<int64_t> codes;
  std::vector<int32_t> attrs;  // interleaved
  int K = 1;
  std::vector<std::array<int32_t, 2>> qpOffsets;
  std::vector<int32_t> coeffs;
  RahtPredictionParams pred;
  bool ext = false;

  Call(std::vector<int64_t> c, std::vector<int32_t> a, int k = 1)
    : codes(std::move(c)), attrs(std::move(a)), K(k), qpOffsets(codes.size(), {0, 0})
  {}

  int32_t N() const { return int32_t(codes.size()); }

  // The encoder: returns the reconstruction, leaves the coefficients.
  std::vector<int32_t> forward(const QpSet& qps, AttributeInterPredParams& inter)
  {
    coeffs.assign(codes.size() * size_t(K), INT32_MIN);
    std::vector<int32_t> a = attrs;
    regionAdaptiveHierarchicalTransform(pred, qps, qpOffsets.data(), codes.data(), a.data(), K,
                                        N(), coeffs.data(), ext, inter);
    return a;
  }
  std::vector<int32_t> forward(const QpSet& qps)
  {
    AttributeInterPredParams inter;
    return forward(qps, inter);
  }

  std::vector<int32_t> inverse(const QpSet& qps, std::vector<int32_t> c,
                               AttributeInterPredParams& inter)
  {
    std::vector<int32_t> a(codes.size() * size_t(K), 12345);
    regionAdaptiveHierarchicalInverseTransform(pred, qps, qpOffsets.data(), codes.data(),
                                               a.data(), K, N(), c.data(), ext, inter);
    return a;
  }
  std::vector<int32_t> inverse(const QpSet& qps, std::vector<int32_t> c)
  {
    AttributeInterPredParams inter;
    return inverse(qps, std::move(c), inter);
  }
};

using V = std::vector<int32_t>;

TEST(RahtTransform, SinglePoint)
{
  for (bool ext : {false, true}) {
    Call r({12345}, {7});
    r.ext = ext;
    EXPECT_EQ(r.forward(qpSetAt(10)), V{6});
    EXPECT_EQ(r.coeffs, V{3});
    EXPECT_EQ(r.inverse(qpSetAt(10), {3}), V{6});
    Call neg({0}, {-7});
    EXPECT_EQ(neg.forward(qpSetAt(10)), V{-6});
    EXPECT_EQ(neg.coeffs, V{-3});
  }
}

TEST(RahtTransform, TwoPointsOfTheWorkedExamples)
{
  for (bool ext : {false, true})
    for (int64_t second : {1, 7, 2}) {
      // Codes 0 and 1 or 0 and 7: one block at the root; codes 0 and 2
      // have a level that only expands above it.
      Call r({0, second}, {10, 20});
      r.ext = ext;
      EXPECT_EQ(r.forward(qpSetAt(4)), (V{10, 20})) << second;
      EXPECT_EQ(r.coeffs, (V{21, 7})) << second;
      EXPECT_EQ(r.inverse(qpSetAt(4), r.coeffs), (V{10, 20}));
    }
}

TEST(RahtTransform, SharedCodesAreSplitByAChain)
{
  Call r({0, 0, 0, 1}, {10, 20, 30, 40});
  EXPECT_EQ(r.forward(qpSetAt(4)), (V{10, 20, 30, 40}));
  EXPECT_EQ(r.coeffs, (V{50, 17, 12, 7}));
  for (bool ext : {false, true}) {
    r.ext = ext;
    EXPECT_EQ(r.forward(qpSetAt(16)), (ext ? V{9, 20, 29, 38} : V{8, 20, 29, 38}));
    EXPECT_EQ(r.coeffs, (V{12, 4, 3, 2}));
    EXPECT_EQ(r.inverse(qpSetAt(16), r.coeffs), r.forward(qpSetAt(16)));
  }
}

// All points on one code: the tree has no level; the DC goes in the last
// slot, which the chain leaves free, and a stream with 0 there decodes as
// the chain alone.
TEST(RahtTransform, OneSharedCodeCarriesItsDc)
{
  for (bool ext : {false, true}) {
    Call r({5, 5, 5}, {10, 20, 30});
    r.ext = ext;
    EXPECT_EQ(r.forward(qpSetAt(4)), (V{10, 20, 30}));
    EXPECT_EQ(r.coeffs[0], 12);
    EXPECT_EQ(r.coeffs[1], 7);
    EXPECT_EQ(r.coeffs[2], 35);  // 60 / sqrt(3)
    EXPECT_EQ(r.inverse(qpSetAt(4), {12, 7, 0}), (V{-10, 0, 10}));
    EXPECT_EQ(r.inverse(qpSetAt(4), r.coeffs), (V{10, 20, 30}));
  }
}

TEST(RahtTransform, QpOffsetsOfTheChildAtThePosition)
{
  // Children 0 and 7, both points 12 QP coarser: the root DC takes the
  // offsets of child 0, position 4 (no child there) none.
  Call r({0, 7}, {10, 20});
  r.qpOffsets = {{{12, 12}}, {{12, 12}}};
  r.forward(qpSetAt(4));
  EXPECT_EQ(r.coeffs, (V{5, 7}));
  QpSet acOffsets = qpSetAt(4);
  acOffsets.rahtAcCoeffQps.resize(1);
  acOffsets.rahtAcCoeffQps[0][3] = {6, 6};  // position 4 of the root level
  r.forward(acOffsets);
  EXPECT_EQ(r.coeffs, (V{5, 3}));
}

// Every slot of every plane is written exactly once, and the decoder
// rebuilds the encoder's reconstruction, across prediction settings.
TEST(RahtTransform, RandomTreesWriteNCoefficientsAndRoundTrip)
{
  std::mt19937 rng(3);
  for (int t = 0; t < 12; t++) {
    const int K = t % 2 ? 3 : 1;
    const int n = 1 + int(rng() % 400);
    std::vector<int64_t> codes;
    for (int i = 0; i < n; i++)
      codes.push_back(int64_t(rng() % (t < 6 ? 4096 : 1u << 30)));
    std::sort(codes.begin(), codes.end());
    std::vector<int32_t> attrs;
    for (int i = 0; i < n * K; i++)
      attrs.push_back(int32_t(rng() % 256));
    Call r(codes, attrs, K);
    r.ext = t % 3 == 0;
    r.pred.rahtPredictionEnabled = t % 4 != 1;
    r.pred.rahtPredictionThreshold0 = 2;
    r.pred.rahtPredictionThreshold1 = t % 5;
    if (t % 4 == 2) {
      r.pred.rahtSubnodePredictionEnabled = true;
      r.pred.rahtPredictionWeights = {9, 3, 1, 5, 2};
      deriveRahtPredWeightTables(&r.pred);
    }
    for (auto& o : r.qpOffsets)
      o = {int32_t(rng() % 7) - 3, int32_t(rng() % 7) - 3};
    const QpSet qps = qpSetAt(4 + int(rng() % 30), 3);
    const auto rec = r.forward(qps);
    for (int32_t c : r.coeffs)
      ASSERT_NE(c, INT32_MIN) << "an unwritten slot, case " << t;
    EXPECT_EQ(r.inverse(qps, r.coeffs), rec) << "case " << t;
  }
}

TEST(RahtZeroing, RateDistortionDecisions)
{
  const int64_t noQp[2] = {0, 0};
  struct Case {
    int qp;
    std::vector<int64_t> residuals;
    int32_t runBefore;
    bool zeroed;
    int32_t runAfter;
  } cases[] = {
    {4, {1}, 0, false, 0},         // cost 3276800 < 2^26
    {4, {1}, 8201, false, 0},      // cost 63897600
    {4, {1}, 8202, true, 8203},    // cost 67174400
    {22, {10}, 0, false, 0},       // cost 209715200 < 100 x 2^26
    {22, {1}, 0, true, 1},         // quantises to 0: zeroed, the run grows
    {4, {1, 0, 0}, 0, false, 0},   // colour, lambda 35: cost 4587520
    {4, {3, 0, 0}, 0, false, 0},   // three of magnitude: never zeroed
    {34, {19}, 11, false, 12},     // run bits 14
    {34, {19}, 13, true, 14},      // run bits 16
    {34, {400}, 5, false, 0},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> fixed;
    for (int64_t v : c.residuals)
      fixed.push_back(v * 32768);
    int32_t run = c.runBefore;
    EXPECT_EQ(rahtZeroCoefficients(fixed.data(), int32_t(fixed.size()), 0, noQp, qpSetAt(c.qp),
                                   run),
              c.zeroed)
      << c.qp << " " << c.residuals[0] << " " << c.runBefore;
    EXPECT_EQ(run, c.runAfter) << c.qp << " " << c.residuals[0] << " " << c.runBefore;
  }
}

}  // namespace
