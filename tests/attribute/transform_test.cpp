#include <gtest/gtest.h>

#include <vector>

#include "attribute/AttributeDecoder.h"
#include "attribute/AttributeEncoder.h"
#include "attribute/AttributeLifting.h"
#include "attribute/AttributePrediction.h"

using namespace zel;

namespace {

AttributeParameterSet
modeAps(int direct, bool noAvg)
{
  AttributeParameterSet a;
  a.transformType = AttributeEncoding::Pred;
  a.max_num_direct_predictors = direct;
  a.direct_avg_predictor_disabled_flag = noAvg;
  return a;
}

TEST(AttrPredModes, ReflectanceMultiplexing)
{
  struct Case {
    int direct;
    bool noAvg;
    int mode;
    int32_t residual, coded;
  };
  const Case cases[] = {
    {1, false, 1, 0, 1},    // count 2: a zero residual with mode 1 is +1
    {1, false, 1, -3, -7},  // count 2: -3 with mode 1
    {1, false, 0, -3, -6},
    {2, false, 0, 2, 4},    // count 3: modes 0, 1, 2 of a residual 2
    {2, false, 1, 2, 9},
    {2, false, 2, 2, 11},
    {2, false, 2, -2, -11},
    {3, false, 3, 5, 23},   // count 4
    {3, false, 0, 0, 0},
    {3, true, 2, 1, 5},     // count 3, base 1: relative mode 1
    {1, true, 1, 7, 7},     // count 1: nothing added
  };
  for (const auto& c : cases) {
    const auto aps = modeAps(c.direct, c.noAvg);
    int32_t v = c.residual;
    AttributeEncoder::encodePredModeRefl(aps, c.mode, v);
    EXPECT_EQ(v, c.coded) << c.direct << " " << c.mode << " " << c.residual;
    ZELPredictor pred;
    AttributeDecoder::decodePredModeRefl(aps, v, pred);
    EXPECT_EQ(v, c.residual);
    EXPECT_EQ(pred.predMode, c.mode);
  }
}

TEST(AttrPredModes, ColourMultiplexing)
{
  struct Case {
    int direct;
    int mode;
    Vec3<int32_t> levels, coded;
  };
  const Case cases[] = {
    {1, 1, {5, -2, 3}, {5, -5, 3}},
    {2, 0, {1, 3, -3}, {1, 6, -3}},
    {2, 1, {1, 3, -3}, {1, 7, -6}},
    {2, 2, {1, 0, 0}, {1, 1, 1}},
    {3, 2, {0, 4, 4}, {0, 9, 8}},  // level 1 gets the high bit of the mode
    {3, 3, {0, 0, 0}, {0, 1, 1}},
    {3, 0, {0, 0, 0}, {0, 0, 0}},  // all zero: mode 0
  };
  for (const auto& c : cases) {
    const auto aps = modeAps(c.direct, false);
    Vec3<int32_t> l = c.levels;
    AttributeEncoder::encodePredModeColor(aps, c.mode, l);
    EXPECT_EQ(l, c.coded) << c.direct << " " << c.mode;
    ZELPredictor pred;
    AttributeDecoder::decodePredModeColor(aps, l, pred);
    EXPECT_EQ(l, c.levels);
    EXPECT_EQ(pred.predMode, c.mode);
  }
}

TEST(AttrPredWeights, QuantisationWeightsFlowToNeighbours)
{
  AttributeParameterSet aps;
  aps.quantNeighWeight[0] = 16;
  aps.quantNeighWeight[1] = 8;
  aps.quantNeighWeight[2] = 4;
  // Point 3 predicts from 0, 1, 2; point 2 from 0.
  std::vector<ZELPredictor> preds(4);
  preds[3].neighborCount = 3;
  for (uint32_t j = 0; j < 3; j++)
    preds[3].neighbors[j].predictorIndex = j;
  preds[2].neighborCount = 1;
  preds[2].neighbors[0].predictorIndex = 0;
  auto w = computePredQuantWeights(preds, aps, false);
  EXPECT_EQ(w[3], 256u);
  EXPECT_EQ(w[2], 256u + 4);  // as a third neighbour it gains 4
  EXPECT_EQ(w[1], 256u + 8);
  EXPECT_EQ(w[0], 256u + 16 + ((16 * 260 + 128) >> 8));
  // A first neighbour of a single point of weight 256 gains 16.
  preds.assign(2, ZELPredictor());
  preds[1].neighborCount = 1;
  EXPECT_EQ(computePredQuantWeights(preds, aps, false)[0], 272u);
  // Reference neighbours are skipped for reflectance inter prediction.
  preds[1].neighbors[0].interFrameRef = true;
  EXPECT_EQ(computePredQuantWeights(preds, aps, true)[0], 256u);

  // Huge factors saturate instead of overflowing.
  aps.quantNeighWeight[0] = int(0xFFFFFFFFu);
  std::vector<ZELPredictor> chain(40);
  for (uint32_t i = 1; i < 40; i++) {
    chain[i].neighborCount = 1;
    chain[i].neighbors[0].predictorIndex = i - 1;
  }
  auto big = computePredQuantWeights(chain, aps, false);
  EXPECT_EQ(big[0], uint64_t(1) << 62);
}

TEST(AttrPredWeights, LargeWeightsPassTheirWholeShareOn)
{
  // Factors (255, 1, 1): 200,000 points predict point A through their
  // first neighbour, A predicts B and B predicts C through their second.
  // A's weight, 256 + 200,000 x 255, is far above 256 times the largest
  // step at bit depth 8 (below 2^24), yet its share reaches B and C whole:
  // B = 256 + 199,220, C = 256 + 779 (a weight capped there gave C 485).
  AttributeParameterSet aps;
  aps.quantNeighWeight[0] = 255;
  aps.quantNeighWeight[1] = aps.quantNeighWeight[2] = 1;
  enum : uint32_t { kX, kC, kB, kA, kFirstDependant };
  std::vector<ZELPredictor> preds(kFirstDependant + 200000);
  auto link = [&](uint32_t from, uint32_t to) {
    preds[from].neighborCount = 2;
    preds[from].neighbors[0].predictorIndex = kX;
    preds[from].neighbors[1].predictorIndex = to;
  };
  link(kA, kB);
  link(kB, kC);
  for (size_t i = kFirstDependant; i < preds.size(); i++) {
    preds[i].neighborCount = 1;
    preds[i].neighbors[0].predictorIndex = kA;
  }
  const auto w = computePredQuantWeights(preds, aps, false);
  EXPECT_EQ(w[kA], 51000256u);
  EXPECT_EQ(w[kB], 199476u);
  EXPECT_EQ(w[kC], 1035u);
}

TEST(AttrPredResiduals, UnsignedDifferenceBecomesSigned)
{
  const Quantizer q(4);
  EXPECT_EQ(AttributeEncoder::computeReflectanceResidual(3, 10, q), -7);
  EXPECT_EQ(AttributeEncoder::computeReflectanceResidual(10, 3, q), 7);
  const Quantizer q10(10);  // step 2
  EXPECT_EQ(AttributeEncoder::computeReflectanceResidual(0, 5, q10), -2);

  AttributeParameterSet aps;
  aps.interComponentPredictionEnabled = true;
  // l0 = 4 at step 1; u = 4; coefficient 4 predicts the whole residual.
  auto l = AttributeEncoder::computeColorResiduals(aps, {14, 24, 30}, {10, 20, 20},
                                                   Vec3<int8_t>(0, 4, 8), q, q);
  EXPECT_EQ(l, (Vec3<int64_t>(4, 0, 2)));
  aps.interComponentPredictionEnabled = false;
  l = AttributeEncoder::computeColorResiduals(aps, {14, 24, 30}, {10, 20, 20},
                                              Vec3<int8_t>(0, 4, 8), q, q);
  EXPECT_EQ(l, (Vec3<int64_t>(4, 4, 10)));

  AttributeDescription d;
  d.bitdepth = 8;
  EXPECT_EQ(AttributeEncoder::computeColorDistortions(d, {14, 24, 30}, {10, 20, 20}, q, q), 0);
  // Step 4: residual 5 quantises to 1 and reconstructs 4 off by 1, 3
  // quantises to 1 (above two thirds) and is off by 1.
  const Quantizer q16(16);
  EXPECT_EQ(AttributeEncoder::computeColorDistortions(d, {15, 13, 250}, {10, 10, 255}, q16, q16),
            1 + 1 + 1);
  // Reconstructions are clamped to the bit depth before the distortion.
  EXPECT_EQ(AttributeEncoder::computeColorDistortions(d, {255, 0, 0}, {250, 0, 0}, q16, q16), 1);
}

TEST(AttrPredModes, DecisionTiesKeepTheLowerMode)
{
  // Two neighbours with equal values predict the same as the average:
  // every candidate costs the same and mode 0 stays.
  struct Fixture {
    AttributeDescription desc;
    AttributeParameterSet aps = modeAps(3, false);
    ZELPointSet3 cloud;
    Fixture()
    {
      desc.bitdepth = 8;
      cloud.resize(3);
      cloud.setReflectancesPresent(true);
      cloud.setColorsPresent(true);
    }
  };
  Fixture f;
  f.cloud.reflectances = {100, 100, 107};
  f.cloud.colors = {{100, 50, 50}, {100, 50, 50}, {107, 50, 50}};
  ZELPointSet3& cloud = f.cloud;

  // Build levels where point 2 predicts from points 0 and 1.
  AttributeEncoder enc;
  LodBuildParams p;
  p.levelOfDetailCount = 0;
  p.intraLodPredictionSkipLayers = 0;
  (void)p;
  ZELPredictor pred;
  pred.neighborCount = 2;
  pred.neighbors[0] = {128, 0, 0, false};
  pred.neighbors[1] = {128, 1, 1, false};
  // The decision reads the levels of detail only through the point index
  // list; an identity list lets a hand-made predictor stand in.
  const_cast<AttributeLods&>(enc.levelsOfDetail()).indexes = {0, 1, 2};
  ZELResidualsEncoder res(4, AttributeContexts());
  const Quantizer q(4);
  AttributeInterPredParams inter;
  enc.decidePredModeRefl(f.desc, f.aps, cloud, 2, pred, res, q, inter);
  EXPECT_EQ(pred.predMode, 0);
  enc.decidePredModeColor(f.desc, f.aps, cloud, 2, pred, res, Vec3<int8_t>(0, 0, 0), q, q);
  EXPECT_EQ(pred.predMode, 0);

  // A neighbour that predicts exactly wins over a poor average.
  cloud.reflectances = {107, 20, 107};
  cloud.colors = {{107, 50, 50}, {20, 50, 50}, {107, 50, 50}};
  enc.decidePredModeRefl(f.desc, f.aps, cloud, 2, pred, res, q, inter);
  EXPECT_EQ(pred.predMode, 1);
  enc.decidePredModeColor(f.desc, f.aps, cloud, 2, pred, res, Vec3<int8_t>(0, 0, 0), q, q);
  EXPECT_EQ(pred.predMode, 1);

  // Without the average the start mode is 1; mode 2 is only tried when
  // more than one direct predictor is allowed.
  f.aps = modeAps(1, true);
  cloud.reflectances = {20, 107, 107};
  enc.decidePredModeRefl(f.desc, f.aps, cloud, 2, pred, res, q, inter);
  EXPECT_EQ(pred.predMode, 1);
  f.aps = modeAps(2, true);
  enc.decidePredModeRefl(f.desc, f.aps, cloud, 2, pred, res, q, inter);
  EXPECT_EQ(pred.predMode, 2);
  // Two neighbours never give mode 3.
  f.aps = modeAps(3, false);
  enc.decidePredModeRefl(f.desc, f.aps, cloud, 2, pred, res, q, inter);
  EXPECT_LE(pred.predMode, 2);
}

TEST(AttrPredModes, Eligibility)
{
  AttributeDescription d;
  d.bitdepth = 10;
  AttributeParameterSet aps = modeAps(3, false);
  aps.adaptivePredictionThreshold = 16;  // 64 at 10 bits
  ZELPointSet3 cloud;
  cloud.resize(3);
  cloud.setReflectancesPresent(true);
  cloud.setColorsPresent(true);
  const std::vector<uint32_t> idx = {0, 1, 2};
  ZELPredictor pred;
  pred.neighborCount = 2;
  pred.neighbors[0] = {128, 0, 0, false};
  pred.neighbors[1] = {128, 1, 1, false};
  AttributeInterPredParams inter;
  cloud.reflectances = {100, 163, 0};
  EXPECT_FALSE(predModeEligibleRefl(d, aps, cloud, idx, pred, inter));
  cloud.reflectances = {100, 164, 0};
  EXPECT_TRUE(predModeEligibleRefl(d, aps, cloud, idx, pred, inter));
  cloud.colors = {{0, 0, 0}, {10, 70, 64}, {0, 0, 0}};
  EXPECT_TRUE(predModeEligibleColor(d, aps, cloud, idx, pred));  // largest spread counts
  pred.neighborCount = 1;
  EXPECT_FALSE(predModeEligibleColor(d, aps, cloud, idx, pred));
  pred.neighborCount = 2;
  aps.max_num_direct_predictors = 0;
  EXPECT_FALSE(predModeEligibleRefl(d, aps, cloud, idx, pred, inter));
}

TEST(AttrInterComponent, CoefficientEstimates)
{
  // One level of points predicted from point 0 (no neighbours itself).
  auto estimate = [](std::vector<Vec3<uint16_t>> colors, int levels) {
    AttributeEncoder enc;
    auto& lods = const_cast<AttributeLods&>(enc.levelsOfDetail());
    const size_t n = colors.size();
    lods.predictors.assign(n, ZELPredictor());
    lods.indexes.clear();
    for (uint32_t i = 0; i < n; i++) {
      lods.indexes.push_back(i);
      if (i) {
        lods.predictors[i].neighborCount = 1;
        lods.predictors[i].neighbors[0] = {256, 0, 0, false};
      }
    }
    lods.numPointsPerLod = {1, uint32_t(n)};
    ZELPointSet3 cloud;
    cloud.resize(n);
    cloud.setColorsPresent(true);
    cloud.colors = colors;
    AttributeParameterSet aps;
    aps.levelOfDetailCount = levels;
    return enc.computeInterComponentPredictionCoeffs(aps, cloud);
  };
  // All residuals zero (level 1); level 0's point predicts from 0.
  auto c = estimate({{10, 10, 10}, {10, 10, 10}, {10, 10, 10}}, 3);
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[1], (Vec3<int8_t>(0, 1, 1)));
  EXPECT_EQ(c[2], (Vec3<int8_t>(0, 0, 0)));  // levels the slice does not have
  EXPECT_EQ(c[3], (Vec3<int8_t>(0, 0, 0)));
  // r1 = r0 everywhere: 4 for component 1; component 2 follows 2 r0: 8.
  c = estimate({{0, 0, 0}, {8, 8, 16}, {4, 4, 8}, {12, 12, 24}}, 1);
  EXPECT_EQ(c[1], (Vec3<int8_t>(0, 4, 8)));
  // No k predicts better than zero: 0.
  c = estimate({{0, 0, 0}, {8, 0, 0}, {12, 0, 0}}, 1);
  EXPECT_EQ(c[1], (Vec3<int8_t>(0, 0, 0)));
}

TEST(AttrLifting, WeightsAndScales)
{
  const LiftingScale s256(256), s512(512);
  EXPECT_EQ(s256.s, 16u);
  EXPECT_EQ(s256.r, 68719475712u);
  EXPECT_EQ(s512.s, 23u);
  EXPECT_EQ(s512.r, 48592007680u);
  // A coefficient of 189 at step 1.0 (QP 28 with the fixed-point offset)
  // and weight 512: coded as 272, reconstructed as 49237.
  const Quantizer q(28);
  const int64_t level = liftQuantize(189 * 256, s512, q.stepSizeRecip);
  EXPECT_EQ(level, 272);
  EXPECT_EQ(liftScale(__int128(level) * q.stepSize, s512), 49237);
  // The dead zone: magnitudes below 2^26 - 22369621 quantise to 0.
  // With s = 16 and a reciprocal of 1 the product is 16 x.
  EXPECT_EQ(liftQuantize(2796202, s256, 1), 0);   // 44739232
  EXPECT_EQ(liftQuantize(2796203, s256, 1), 1);   // 44739248
  EXPECT_EQ(liftQuantize(-2796203, s256, 1), -1);
  EXPECT_EQ(liftQuantize(6990506, s256, 1), 1);   // 111848096
  EXPECT_EQ(liftQuantize(6990507, s256, 1), 2);   // 111848112

  // Weights: 1 plus shares of everything predicted, in 1/256.
  std::vector<ZELPredictor> preds(3);
  preds[1].neighborCount = 1;
  preds[1].neighbors[0] = {256, 0, 0, false};
  preds[2].neighborCount = 2;
  preds[2].neighbors[0] = {128, 0, 0, false};
  preds[2].neighbors[1] = {128, 1, 1, true};
  auto w = computeLiftingWeights(preds, false);
  EXPECT_EQ(w[2], 256u);
  EXPECT_EQ(w[1], 256u + 128);
  EXPECT_EQ(w[0], 256u + 128 + 384);
  w = computeLiftingWeights(preds, true);  // the reference share is dropped
  EXPECT_EQ(w[1], 256u);
  EXPECT_EQ(w[0], 256u + 128 + 256);

  // Scalable weights: levels of 10, 80 and 1000 cumulative points.
  const std::vector<uint32_t> C = {10, 80, 1000};
  auto sw = computeScalableLiftingWeights(C, 1000, false);
  EXPECT_EQ(sw[0], 100u * 256);
  EXPECT_EQ(sw[10], 12u * 256);
  EXPECT_EQ(sw[999], 256u);
  sw = computeScalableLiftingWeights({10, 80}, 1000, true);
  EXPECT_EQ(sw[0], 100u * 256);
  EXPECT_EQ(sw[79], 12u * 256);
  // An empty level gets no weight and causes no division.
  sw = computeScalableLiftingWeights({10, 10, 40}, 40, false);
  EXPECT_EQ(sw[0], 4u * 256);
  EXPECT_EQ(sw[39], 256u);
}

TEST(AttrLifting, WeightSharesAndUpdatesAreRounded)
{
  // Point 4 predicts from 3 (171) and 0 (85); point 3 from 0, 1, 2 with
  // 86, 85, 85.  Weights from the finest point down:
  //   w4 = 256; w3 = 256 + (171 * 256 + 128) >> 8 = 427;
  //   w2 = w1 = 256 + (85 * 427 + 128) >> 8 = 256 + 142 = 398
  //        (36295 / 256 = 141.78 rounds up);
  //   w0 = 256 + 85 + (86 * 427 + 128) >> 8 = 256 + 85 + 143 = 484.
  std::vector<ZELPredictor> preds(5);
  preds[4].neighborCount = 2;
  preds[4].neighbors[0].predictorIndex = 3, preds[4].neighbors[0].weight = 171;
  preds[4].neighbors[1].predictorIndex = 0, preds[4].neighbors[1].weight = 85;
  preds[3].neighborCount = 3;
  const uint32_t w3[3] = {86, 85, 85};
  for (uint32_t j = 0; j < 3; j++)
    preds[3].neighbors[j].predictorIndex = j, preds[3].neighbors[j].weight = w3[j];
  const auto w = computeLiftingWeights(preds, false);
  EXPECT_EQ(w, (std::vector<uint64_t>{484, 398, 398, 427, 256}));

  // The update of point 0 from point 3 alone (first 3, end 4): the share
  // u = (86 * 427 + 128) >> 8 = 143; with t = 143, m = round(65536 / 143)
  // = 458 and the update is (143 * 1000 * 458) >> 16 = 999 (65494000 /
  // 65536 = 999.4); for point 1, u = 142, m = round(65536 / 142) = 462
  // and (142 * 1000 * 462) >> 16 = 1001.  The inverse step subtracts.
  std::vector<int64_t> refl = {5000, 5000, 5000, 1000, 0};
  ZELLiftUpdate(preds, w, 3, 4, false, refl, false);
  EXPECT_EQ(refl, (std::vector<int64_t>{4001, 3999, 3999, 1000, 0}));

  std::vector<Vec3<int64_t>> colour(5, Vec3<int64_t>(5000, 5000, 5000));
  colour[3] = {1000, -1000, 0};
  colour[4] = {0, 0, 0};
  ZELLiftUpdate(preds, w, 3, 4, false, colour);
  // The shift rounds towards minus infinity: -1000 and -1002.
  EXPECT_EQ(colour[0], Vec3<int64_t>(4001, 6000, 5000));
  EXPECT_EQ(colour[1], Vec3<int64_t>(3999, 6002, 5000));
}

TEST(AttrLifting, PredictRoundsHalfAwayFromZero)
{
  std::vector<ZELPredictor> preds(2);
  preds[1].neighborCount = 1;
  preds[1].neighbors[0] = {1, 0, 0, false};
  struct Case {
    int64_t neighbour, expected;
  };
  // weight 1: the sum is the neighbour value.
  const Case cases[] = {{128, 1}, {127, 0}, {-127, 0}, {-128, -1}};
  for (const auto& c : cases) {
    std::vector<int64_t> v = {c.neighbour, 0};
    ZELLiftPredict(preds, 1, 2, false, v, false, {});
    EXPECT_EQ(v[1], c.expected) << c.neighbour;
  }
  // A point without neighbours keeps its value as its coefficient.
  std::vector<ZELPredictor> none(2);
  std::vector<int64_t> v = {500, 77};
  ZELLiftPredict(none, 1, 2, true, v, false, {});
  EXPECT_EQ(v[1], 77);
  // A reference neighbour reads the reference values.
  preds[1].neighbors[0] = {256, 0, 1, true};
  v = {1000, 0};
  ZELLiftPredict(preds, 1, 2, false, v, true, {0, 512});
  EXPECT_EQ(v[1], 512);
}

TEST(AttrLifting, UpdateDivisionCases)
{
  // One coarse point 0 fed by one detail point with a chosen weight sum.
  auto update = [](uint64_t detailWeight, int64_t detail) {
    std::vector<ZELPredictor> preds(2);
    preds[1].neighborCount = 1;
    preds[1].neighbors[0] = {256, 0, 0, false};
    std::vector<uint64_t> w = {256, detailWeight};
    std::vector<int64_t> v = {0, detail};
    ZELLiftUpdate(preds, w, 1, 2, true, v, false);
    return v[0];
  };
  // t = 255: d = 255, no shift: V * 257 >> 16.
  EXPECT_EQ(update(255, 1 << 16), (int64_t(255) * 65536 * 257) >> 16);
  // t = 256: d = 128, h = 1, m = 512.
  EXPECT_EQ(update(256, 1000), (int64_t(256) * 1000 * 512) >> 17);
  // t = 511: d = 256, h = 1, m = 256: floor(V / 512).
  EXPECT_EQ(update(511, 1000), (int64_t(511) * 1000) / 512);
  EXPECT_EQ(update(511, -1000), -999);  // floor of -998.04
  // A weight sum of 2^32 counts as 0: the value stays.
  EXPECT_EQ(update(uint64_t(1) << 32, 1000), 0);
  // U = 2^28 and V = 2^28 x 2^23 = 2^51: d = 128, h = 21, m = 512, and
  // the update (2^51 x 512) >> 37 = 2^23 needs V and V x m unclamped.
  EXPECT_EQ(update(uint64_t(1) << 28, int64_t(1) << 23), 8388608);
  EXPECT_EQ(update(uint64_t(1) << 28, -(int64_t(1) << 23)), -8388608);

  // Colour runs the same rule per component, and the inverse step
  // subtracts what the forward step added.
  std::vector<ZELPredictor> preds(2);
  preds[1].neighborCount = 1;
  preds[1].neighbors[0] = {256, 0, 0, false};
  const std::vector<uint64_t> w = {256, uint64_t(1) << 28};
  std::vector<Vec3<int64_t>> c = {{5, 6, 7}, {int64_t(1) << 23, 1000, -(int64_t(1) << 23)}};
  ZELLiftUpdate(preds, w, 1, 2, true, c);
  EXPECT_EQ(c[0], (Vec3<int64_t>(5 + 8388608, 6 + 1000, 7 - 8388608)));
  ZELLiftUpdate(preds, w, 1, 2, false, c);
  EXPECT_EQ(c[0], (Vec3<int64_t>(5, 6, 7)));
}

TEST(AttrLifting, LastComponentCoefficients)
{
  auto estimate = [](std::vector<Vec3<int64_t>> values, std::vector<uint32_t> C, int lodCount) {
    AttributeEncoder enc;
    const_cast<AttributeLods&>(enc.levelsOfDetail()).numPointsPerLod = C;
    AttributeParameterSet aps;
    aps.levelOfDetailCount = lodCount;
    return enc.computeLastComponentPredictionCoeff(aps, values);
  };
  EXPECT_EQ(estimate({{0, 5, 5}, {0, -3, -3}}, {2}, 0), (std::vector<int8_t>{4}));
  EXPECT_EQ(estimate({{0, 5, -5}, {0, 2, -2}}, {2}, 0), (std::vector<int8_t>{-4}));
  EXPECT_EQ(estimate({{0, 5, 15}}, {1}, 0), (std::vector<int8_t>{8}));  // clamped
  EXPECT_EQ(estimate({{0, 0, 15}}, {1}, 0), (std::vector<int8_t>{0}));
  // Three levels, five coded: entries 3 to 5 repeat entry 2.
  EXPECT_EQ(estimate({{0, 2, 2}, {0, 2, -2}, {0, 4, 6}}, {1, 2, 3}, 5),
            (std::vector<int8_t>{4, -4, 6, 6, 6, 6}));
  // Products wrap in 32 bits and widen with their sign: 65536^2 wraps to
  // 0, so only the second point counts.
  EXPECT_EQ(estimate({{0, 65536, 65536}, {0, 3, 3}}, {2}, 0), (std::vector<int8_t>{4}));
  // Rounding half away from zero: 4 * 3 / 8 = 1.5 -> 2.
  EXPECT_EQ(estimate({{0, 2, 1}, {0, 2, 2}}, {2}, 0), (std::vector<int8_t>{3}));
}

}  // namespace

namespace {

TEST(AttrDist2, Estimate)
{
  auto line = [](int n, int spacing) {
    ZELPointSet3 c;
    for (int i = 0; i < n; i++)
      c.positions.push_back({i * spacing, 0, 0});
    return c;
  };
  ZELPointSet3 one;
  one.positions.push_back({1, 2, 3});
  EXPECT_EQ(estimateDist2(one, 100, 128, 0.85f), 0);
  EXPECT_EQ(estimateDist2(line(500, 1), 100, 128, 0.85f), 0);  // g = 1
  EXPECT_EQ(estimateDist2(line(500, 2), 100, 128, 0.85f), 1);  // g = 4
  EXPECT_EQ(estimateDist2(line(500, 4), 100, 128, 0.85f), 2);  // g = 16 > 12
  ZELPointSet3 g12, g13;
  for (int i = 0; i < 300; i++) {
    g12.positions.push_back({2 * i, 2 * i, 2 * i});   // 12 apart
    g13.positions.push_back({3 * i, 2 * i, 0});       // 13 apart
  }
  EXPECT_EQ(estimateDist2(g12, 100, 128, 0.85f), 1);
  EXPECT_EQ(estimateDist2(g13, 100, 128, 0.85f), 2);
  EXPECT_EQ(estimateDist2(line(500, 1), 100, 0, 0.85f), 20);  // no neighbours
  // Percentiles outside [0, 1) pick the end samples instead of reading
  // outside the list.
  EXPECT_EQ(estimateDist2(line(500, 2), 100, 128, 1.5f), 1);
  EXPECT_EQ(estimateDist2(line(500, 2), 100, 128, -1.0f), 1);
}

}  // namespace
