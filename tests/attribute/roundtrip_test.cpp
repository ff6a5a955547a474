#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "attribute/AttributeDecoder.h"
#include "attribute/AttributeEncoder.h"
#include "attribute/AttributeLifting.h"
#include "syntax/io_hls.h"

using namespace zel;

namespace {

ZELPointSet3
randomCloud(uint32_t seed, int n, int extent, int bitdepth, bool smooth)
{
  std::mt19937 rng(seed);
  ZELPointSet3 c;
  c.resize(size_t(n));
  c.setColorsPresent(true);
  c.setReflectancesPresent(true);
  const uint32_t maxv = (1u << bitdepth) - 1;
  for (int i = 0; i < n; i++) {
    auto& p = c.positions[size_t(i)];
    p = {int32_t(rng() % extent), int32_t(rng() % extent), int32_t(rng() % extent)};
    if (smooth) {
      const double f = double(p[0] + 2 * p[1] + 3 * p[2]) / (6.0 * extent);
      const uint32_t base = uint32_t(f * maxv);
      auto noisy = [&](uint32_t v) {
        const int64_t x = int64_t(v) + int64_t(rng() % 9) - 4;
        return uint16_t(std::clamp<int64_t>(x, 0, maxv));
      };
      c.colors[size_t(i)] = {noisy(base), noisy(maxv - base), noisy(base / 2)};
      c.reflectances[size_t(i)] = noisy(base);
    } else {
      c.colors[size_t(i)] = {uint16_t(rng() & maxv), uint16_t(rng() & maxv),
                             uint16_t(rng() & maxv)};
      c.reflectances[size_t(i)] = uint16_t(rng() & maxv);
    }
  }
  return c;
}

struct Config {
  std::string name;
  AttributeEncoding transform = AttributeEncoding::Pred;
  int bitdepth = 8;
  int qp = 22;
  bool chunk = false;
  bool withoutUpdate = true;
  std::function<void(AttributeParameterSet&)> tweak = [](AttributeParameterSet&) {};
};

AttributeParameterSet
defaultAps(AttributeEncoding t, int qp)
{
  AttributeParameterSet a;
  a.transformType = t;
  a.qpMinus4 = qp - 4;
  a.numberOfNearestNeighborsInPredictionMinus1 = 2;
  a.lod_neigh_bias = {1, 1, 1};
  a.levelOfDetailCount = 6;
  a.dist2 = 2;
  a.intraLodSearchRange = 128;
  a.interLodSearchRange = 128;
  a.intraLodPredictionSkipLayers = t == AttributeEncoding::Pred ? 0 : 8;
  a.max_num_direct_predictors = 3;
  a.adaptivePredictionThreshold = 64;
  a.quantNeighWeight[0] = 16;
  a.quantNeighWeight[1] = 8;
  a.quantNeighWeight[2] = 4;
  a.lastComponentPredictionEnabled = t == AttributeEncoding::Lift;
  a.attrInterPredSearchRange = 128;
  return a;
}

struct Coded {
  PayloadBuffer payload{kAttributeBrick};
  ZELPointSet3 reconstruction;
  AttributeContexts contexts;
  AttributeBrickHeader header;
};

// Encodes the attributes in order with one encoder, as the engine does for
// a slice, and decodes them with one decoder; checks that every decoded
// attribute equals the encoder's reconstruction.
struct SliceRun {
  SequenceParameterSet sps;
  std::vector<AttributeParameterSet> aps;
  ZELPointSet3 cloud;
  AttributeInterPredParams encInter, decInter;
  std::vector<AttributeContexts> encCtx, decCtx;
  std::unique_ptr<AttributeEncoderIntf> enc = makeAttributeEncoder();
  std::unique_ptr<AttributeDecoderIntf> dec;

  void addAttribute(int dims, int bitdepth, const AttributeParameterSet& a)
  {
    AttributeDescription d;
    d.numDimensionsMinus1 = dims - 1;
    d.bitdepth = bitdepth;
    d.label.knownLabel = dims == 3 ? AttributeLabel::kColour : AttributeLabel::kReflectance;
    sps.attributeSets.push_back(d);
    AttributeParameterSet x = a;
    x.apsId = int(aps.size());
    aps.push_back(x);
    encCtx.emplace_back();
    decCtx.emplace_back();
  }

  // Returns the brick size.
  size_t code(int attr, ZELPointSet3& decoded, AttributeBrickHeader abh = {},
              int skipped = 0, int32_t pointCountMinus1 = -2)
  {
    abh.attrIdx = attr;
    abh.apsId = aps[size_t(attr)].apsId;
    const auto& desc = sps.attributeSets[size_t(attr)];
    if (!enc->isReusable(aps[size_t(attr)], abh))
      enc = makeAttributeEncoder();
    PayloadBuffer payload(kAttributeBrick);
    enc->encode(sps, desc, aps[size_t(attr)], abh, encCtx[size_t(attr)], cloud, &payload,
                encInter);

    // The decoder sees the parameter set and header as parsed.
    AttributeParameterSet parsedAps = parseAps(write(sps, aps[size_t(attr)]));
    convertXyzToStv(sps, &parsedAps);
    int headerBytes = 0;
    AttributeBrickHeader parsed = parseAbh(sps, parsedAps, payload, &headerBytes);
    parsed.attrInterPredSearchRange = abh.attrInterPredSearchRange;
    if (!dec || !dec->isReusable(parsedAps, parsed))
      dec = makeAttributeDecoder();
    decInter.enableAttrInterPred =
      parsedAps.attributeInterPredictionEnabled && parsed.attrInterPredFlag;
    const int32_t count =
      pointCountMinus1 == -2 ? int32_t(decoded.getPointCount()) - 1 : pointCountMinus1;
    dec->decode(sps, desc, parsedAps, parsed, count, skipped,
                reinterpret_cast<const uint8_t*>(payload.data()) + headerBytes,
                payload.size() - size_t(headerBytes), decCtx[size_t(attr)], decoded, decInter);
    EXPECT_EQ(encCtx[size_t(attr)], decCtx[size_t(attr)]);
    return payload.size();
  }
};

void
expectSame(const ZELPointSet3& a, const ZELPointSet3& b, int dims)
{
  if (dims == 3) {
    ASSERT_EQ(a.colors.size(), b.colors.size());
    for (size_t i = 0; i < a.colors.size(); i++)
      ASSERT_EQ(a.colors[i], b.colors[i]) << "point " << i;
  } else {
    ASSERT_EQ(a.reflectances, b.reflectances);
  }
}

double
meanAbsError(const ZELPointSet3& a, const ZELPointSet3& b, int dims)
{
  double e = 0;
  for (size_t i = 0; i < a.getPointCount(); i++) {
    if (dims == 3)
      for (int k = 0; k < 3; k++)
        e += std::abs(int(a.colors[i][k]) - int(b.colors[i][k]));
    else
      e += std::abs(int(a.reflectances[i]) - int(b.reflectances[i]));
  }
  return e / double(std::max<size_t>(a.getPointCount(), 1));
}

TEST(AttrRoundTrip, PredictionAndLifting)
{
  std::vector<Config> configs;
  for (auto t : {AttributeEncoding::Pred, AttributeEncoding::Lift}) {
    const std::string tn = t == AttributeEncoding::Pred ? "pred" : "lift";
    for (int bd : {8, 16})
      for (int qp : {4, 22, 40})
        configs.push_back({tn + " bd" + std::to_string(bd) + " qp" + std::to_string(qp), t, bd, qp});
    configs.push_back({tn + " chunk", t, 8, 16, true, false});
    configs.push_back({tn + " adaptive bypass", t, 10, 16, false, false});
    configs.push_back({tn + " periodic", t, 8, 10, false, true, [](auto& a) {
                         a.lodDecimator = LodDecimationMethod::Periodic;
                         a.lodSamplingPeriod.assign(6, 3);
                       }});
    configs.push_back({tn + " centroid", t, 8, 10, false, true, [](auto& a) {
                         a.lodDecimator = LodDecimationMethod::Centroid;
                         a.lodSamplingPeriod.assign(6, 4);
                       }});
    configs.push_back({tn + " single level", t, 8, 16, false, true, [](auto& a) {
                         a.levelOfDetailCount = 0;
                       }});
    configs.push_back({tn + " distribution", t, 8, 16, false, true, [](auto& a) {
                         a.predictionWithDistributionEnabled = true;
                       }});
    configs.push_back({tn + " layers and regions", t, 8, 16});
  }
  configs.push_back({"lift scalable", AttributeEncoding::Lift, 8, 16, false, true, [](auto& a) {
                       a.aps_scalable_enable_flag = true;
                       a.max_neigh_rangeMinus1 = 2;
                       a.intraLodPredictionSkipLayers = 22;
                     }});
  configs.push_back({"lift no last-component", AttributeEncoding::Lift, 8, 16, false, true,
                     [](auto& a) { a.lastComponentPredictionEnabled = false; }});
  for (int direct = 0; direct <= 3; direct++) {
    for (bool noAvg : {false, true}) {
      configs.push_back({"pred direct" + std::to_string(direct) + (noAvg ? " no avg" : ""),
                         AttributeEncoding::Pred, 8, 10, false, true, [=](auto& a) {
                           a.max_num_direct_predictors = direct;
                           a.direct_avg_predictor_disabled_flag = noAvg && direct > 0;
                           a.adaptivePredictionThreshold = 8;
                         }});
    }
  }
  configs.push_back({"pred inter-component", AttributeEncoding::Pred, 8, 16, false, true,
                     [](auto& a) { a.interComponentPredictionEnabled = true; }});
  configs.push_back({"pred inter-component 12 bit", AttributeEncoding::Pred, 12, 4, false, true,
                     [](auto& a) {
                       a.interComponentPredictionEnabled = true;
                       a.predWeightBlending = true;
                     }});
  configs.push_back({"pred blending, one neighbour", AttributeEncoding::Pred, 8, 16, false, true,
                     [](auto& a) {
                       a.predWeightBlending = true;
                       a.numberOfNearestNeighborsInPredictionMinus1 = 0;
                     }});

  uint32_t seed = 1;
  for (const auto& c : configs) {
    for (bool smooth : {true, false}) {
      SCOPED_TRACE(c.name + (smooth ? " smooth" : " noisy"));
      SliceRun run;
      run.sps.cabac_bypass_stream_enabled_flag = c.chunk;
      run.sps.bypassBinCodingWithoutProbUpdate = c.withoutUpdate;
      AttributeParameterSet a = defaultAps(c.transform, c.qp);
      c.tweak(a);
      run.addAttribute(3, c.bitdepth, a);
      run.addAttribute(1, c.bitdepth, a);
      run.cloud = randomCloud(seed++, 1500, 200, c.bitdepth, smooth);
      const ZELPointSet3 input = run.cloud;

      AttributeBrickHeader abh;
      if (c.name.find("layers") != std::string::npos) {
        abh.qpLayerOffsetsLuma = {-2, 0, 3};
        abh.qpLayerOffsetsChroma = {1, 0, -1};
        AttributeBrickHeader::QpRegion r;
        r.regionOrigin = {0, 0, 0};
        r.regionSize = {60, 60, 60};
        r.regionQpOffset[0] = 6;
        r.regionQpOffset[1] = -3;
        abh.qpRegions = {r};
        abh.qpRegionBitsMinus1 = 7;
      }
      for (int attr : {0, 1}) {
        ZELPointSet3 decoded = input;
        run.code(attr, decoded, abh);
        expectSame(run.cloud, decoded, attr == 0 ? 3 : 1);
        if (c.qp == 4 && c.transform == AttributeEncoding::Pred) {
          EXPECT_LE(meanAbsError(run.cloud, input, attr == 0 ? 3 : 1), 0.0);
        }

      }
    }
  }
}

// Bricks of one to four points whose reconstruction is worked out by hand;
// the decoder must rebuild the same values.
ZELPointSet3
tinyCloud(const std::vector<Vec3<int32_t>>& pos)
{
  ZELPointSet3 c;
  c.resize(pos.size());
  c.positions = pos;
  c.setColorsPresent(true);
  c.setReflectancesPresent(true);
  return c;
}

TEST(AttrWorkedBricks, PredictionDequantisationRoundsTheStep)
{
  // One reflectance 144 at QP 5 (step 287/256): no neighbour, so the
  // prediction is 0 and the weight 1.  Level: (144 * 256 * 233829 +
  // floor(2^26 / 3)) >> 26 = 128; back: (287 * 128 + 128) >> 8 = 144
  // (without the rounding term, 143).
  SliceRun run;
  run.addAttribute(1, 8, defaultAps(AttributeEncoding::Pred, 5));
  run.cloud = tinyCloud({{3, 4, 5}});
  run.cloud.reflectances[0] = 144;
  ZELPointSet3 decoded = run.cloud;
  run.code(0, decoded);
  EXPECT_EQ(run.cloud.reflectances[0], 144);
  EXPECT_EQ(decoded.reflectances[0], 144);
}

TEST(AttrWorkedBricks, InterComponentTermOfCoefficientSix)
{
  // One colour (5, 8, 0), luma QP 4 (step 1), chroma QP 4 + 30 (step 32).  The prediction is 0, so the luma
  // residual d0 = 5.  The coefficient estimate for component 1 picks
  // k = 6, the only k with (k * 5 + 2) >> 2 = 8; component 2, all zero,
  // gets 0.  The term (6 * 5 + 2) >> 2 = 8 predicts component 1 exactly,
  // so its level is 0 and it is rebuilt as the term alone.
  SliceRun run;
  AttributeParameterSet a = defaultAps(AttributeEncoding::Pred, 4);
  a.interComponentPredictionEnabled = true;
  a.qpChromaOffset = 30;
  run.addAttribute(3, 8, a);
  run.cloud = tinyCloud({{3, 4, 5}});
  run.cloud.colors[0] = {5, 8, 0};
  ZELPointSet3 decoded = run.cloud;
  AttributeBrickHeader abh;
  run.code(0, decoded, abh);
  EXPECT_EQ(run.cloud.colors[0], Vec3<uint16_t>(5, 8, 0));
  EXPECT_EQ(decoded.colors[0], Vec3<uint16_t>(5, 8, 0));
  // Component 2 at the coarse step: 0 stays 0.  A term of 7 would leave
  // 1 in component 1, quantised to 0, and rebuild 7.
}

TEST(AttrWorkedBricks, DirectModePredictsFromItsNeighbour)
{
  // Four points on a line, one level, each predicting from the points
  // coded before it: (3,0,0) first, then (2,0,0), (1,0,0), (0,0,0).  QP 28
  // gives step 16, and residuals that are multiples of 16 come back
  // exactly: 208 from nothing, 96 from 208, and 22 from the weighted
  // average of 96 and 208 at squared distances 1 and 4 (weights 205 and
  // 51: (205 * 96 + 51 * 208 + 128) >> 8 = 118, 96 below it); the spread
  // 112 of those two is below the threshold 150, so no mode is chosen
  // there.
  // (0,0,0) has neighbours (1,0,0), (2,0,0), (3,0,0) at squared
  // distances 1, 4, 9 with values 22, 96, 208 (spread 186, eligible);
  // its own 200 lies 8 from
  // the third, which quantises to level 0 (8/16 + 1/3 < 1), so mode 3 (the
  // third neighbour) is the cheapest and rebuilds 208.  Predicting from
  // the second neighbour instead would leave 104, level 6, and rebuild
  // 96 + 96 = 192.
  SliceRun run;
  AttributeParameterSet a = defaultAps(AttributeEncoding::Pred, 28);
  a.levelOfDetailCount = 0;
  a.intraLodPredictionSkipLayers = 0;
  a.adaptivePredictionThreshold = 150;
  run.addAttribute(1, 8, a);
  run.cloud = tinyCloud({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}});
  run.cloud.reflectances = {200, 22, 96, 208};
  ZELPointSet3 decoded = run.cloud;
  run.code(0, decoded);

  const auto* enc = dynamic_cast<const AttributeEncoder*>(run.enc.get());
  ASSERT_NE(enc, nullptr);
  const auto& lods = enc->levelsOfDetail();
  ASSERT_EQ(lods.indexes, (std::vector<uint32_t>{3, 2, 1, 0}));
  const auto& last = lods.predictors[3];
  ASSERT_EQ(last.neighborCount, 3u);
  EXPECT_EQ(last.predMode, 3);
  EXPECT_EQ(run.cloud.reflectances, (std::vector<uint16_t>{208, 22, 96, 208}));
  EXPECT_EQ(decoded.reflectances, run.cloud.reflectances);
}

TEST(AttrWorkedBricks, LiftingTwoPoints)
{
  // Two reflectances 100 at (0,0,0) and 140 at (1,0,0) with two levels of
  // detail: (0,0,0) is retained, (1,0,0) predicts from it with weight 256.
  // Weights: w1 = 256, w0 = 256 + 256 = 512.  Forward: the detail of
  // point 1 is (140 - 100) * 256 = 10240; the update adds to point 0
  // (u = 256, t = 256, h = 1, d = 128, m = 512) (256 * 10240 * 512) >> 17
  // = 10240, giving 35840.
  // At QP 4 the transform uses QP 28: step 4096, reciprocal 16384.
  // Point 0: s(512) = 23 (sqrt 2 to four fractional bits, 1.4375), so its
  // level is (35840 * 23 * 16384 + floor(2^26 / 3)) >> 26 = 201; point 1:
  // s(256) = 16 and level (10240 * 16 * 16384 + ...) >> 26 = 40.
  // Back: 201 * 4096 scaled by r(512) (about 2^40 / sqrt 512) is 36385,
  // 40 * 4096 by r(256) = 2^36 - 1024 is 10240.  The inverse update takes
  // 10240 from point 0 (26145) and the inverse prediction adds it to
  // point 1 (36385): (26145 + 128) >> 8 = 102 and (36385 + 128) >> 8 =
  // 142.  The rounding of sqrt 2 to 23/16 costs two units at this step.
  SliceRun run;
  AttributeParameterSet a = defaultAps(AttributeEncoding::Lift, 4);
  a.levelOfDetailCount = 1;
  a.dist2 = 0;
  run.addAttribute(1, 8, a);
  run.cloud = tinyCloud({{0, 0, 0}, {1, 0, 0}});
  run.cloud.reflectances = {100, 140};
  ZELPointSet3 decoded = run.cloud;
  run.code(0, decoded);
  const auto* enc = dynamic_cast<const AttributeEncoder*>(run.enc.get());
  ASSERT_NE(enc, nullptr);
  const auto& lods = enc->levelsOfDetail();
  ASSERT_EQ(lods.numPointsPerLod, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(computeLiftingWeights(lods.predictors, false), (std::vector<uint64_t>{512, 256}));
  EXPECT_EQ(run.cloud.reflectances, (std::vector<uint16_t>{102, 142}));
  EXPECT_EQ(decoded.reflectances, run.cloud.reflectances);
}

TEST(AttrRoundTrip, EmptyAndTinySlices)
{
  for (auto t : {AttributeEncoding::Pred, AttributeEncoding::Lift}) {
    for (int n : {0, 1, 2, 5}) {
      SliceRun run;
      AttributeParameterSet a = defaultAps(t, 10);
      a.lodDecimator = LodDecimationMethod::Periodic;
      a.lodSamplingPeriod.assign(6, 2);
      run.addAttribute(3, 8, a);
      run.addAttribute(1, 8, a);
      run.cloud = randomCloud(uint32_t(n + 7), n, 50, 8, false);
      const ZELPointSet3 input = run.cloud;
      for (int attr : {0, 1}) {
        ZELPointSet3 decoded = input;
        run.code(attr, decoded);
        expectSame(run.cloud, decoded, attr == 0 ? 3 : 1);
      }
    }
  }
}

// Periodic subsampling of a small cloud leaves the coarsest levels empty,
// so the walks' level counters lag; both sides must lag alike.
TEST(AttrRoundTrip, EmptyLevelsOfDetail)
{
  for (auto t : {AttributeEncoding::Pred, AttributeEncoding::Lift}) {
    SliceRun run;
    AttributeParameterSet a = defaultAps(t, 16);
    a.levelOfDetailCount = 12;
    a.lodDecimator = LodDecimationMethod::Periodic;
    a.lodSamplingPeriod.assign(12, 2);
    a.interComponentPredictionEnabled = t == AttributeEncoding::Pred;
    run.addAttribute(3, 8, a);
    run.addAttribute(1, 8, a);
    run.cloud = randomCloud(31, 60, 100, 8, true);
    const ZELPointSet3 input = run.cloud;
    AttributeBrickHeader abh;
    abh.qpLayerOffsetsLuma.assign(13, 0);
    abh.qpLayerOffsetsLuma[3] = 12;
    abh.qpLayerOffsetsChroma.assign(13, 0);
    for (int attr : {0, 1}) {
      ZELPointSet3 decoded = input;
      run.code(attr, decoded, abh);
      expectSame(run.cloud, decoded, attr == 0 ? 3 : 1);
    }
    const auto& lods = static_cast<const AttributeDecoder&>(*run.dec).levelsOfDetail();
    ASSERT_GE(lods.numPointsPerLod.size(), 3u);
    EXPECT_EQ(lods.numPointsPerLod[0], lods.numPointsPerLod[1]);  // an empty level
  }
}

TEST(AttrRoundTrip, SixteenBitLiftingReflectance)
{
  // y = p * r(w) exceeds 64 bits for values near 2^16 at 8 fractional bits;
  // a single level is not transformed, so each value comes back within a
  // step.
  for (int lodCount : {0, 6}) {
    SliceRun run;
    AttributeParameterSet a = defaultAps(AttributeEncoding::Lift, 4);
    a.levelOfDetailCount = lodCount;
    run.addAttribute(1, 16, a);
    run.cloud = randomCloud(5, 400, 60, 16, false);
    for (size_t i = 0; i < run.cloud.getPointCount(); i++)
      run.cloud.reflectances[i] = uint16_t(32768 + (i * 97) % 32000);
    const ZELPointSet3 input = run.cloud;
    ZELPointSet3 decoded = input;
    run.code(0, decoded);
    expectSame(run.cloud, decoded, 1);
    for (size_t i = 0; i < input.getPointCount(); i++) {
      const int v = input.reflectances[i];
      // The 4-bit fraction of sqrt(weight) costs up to a few percent on the
      // transformed levels.
      ASSERT_NEAR(run.cloud.reflectances[i], v, lodCount ? v / 25 : 1) << i;
    }
  }
}

TEST(AttrRoundTrip, NoisySixteenBitColourAtTheFinestStep)
{
  // Far more than six bytes per point: the residual buffer must grow.
  for (auto t : {AttributeEncoding::Pred, AttributeEncoding::Lift}) {
    for (bool chunk : {false, true}) {
      SliceRun run;
      run.sps.cabac_bypass_stream_enabled_flag = chunk;
      AttributeParameterSet a = defaultAps(t, 4);
      a.max_num_direct_predictors = 0;
      run.addAttribute(3, 16, a);
      run.cloud = randomCloud(9, 2000, 4000, 16, false);
      const ZELPointSet3 input = run.cloud;
      ZELPointSet3 decoded = input;
      const size_t bytes = run.code(0, decoded);
      EXPECT_GT(bytes, 6u * 2000 + 1024);
      expectSame(run.cloud, decoded, 3);
    }
  }
}

TEST(AttrRoundTrip, ReflectanceFromTheReferenceFrame)
{
  for (auto t : {AttributeEncoding::Pred, AttributeEncoding::Lift}) {
    for (bool rdo : {false, true}) {
      SliceRun run;
      AttributeParameterSet a = defaultAps(t, 16);
      a.attributeInterPredictionEnabled = true;
      run.addAttribute(1, 8, a);
      run.addAttribute(3, 8, a);
      run.cloud = randomCloud(11, 1200, 150, 8, true);
      ZELPointSet3 ref = randomCloud(11, 1200, 150, 8, true);  // the same frame
      for (auto& p : ref.positions)
        p[0] += 1;
      run.encInter.referencePointCloud = ref;
      run.decInter.referencePointCloud = ref;
      run.encInter.enableAttrInterPred = true;
      run.encInter.enableSliceRdo = rdo;
      const ZELPointSet3 input = run.cloud;
      AttributeBrickHeader abh;
      abh.attrInterPredFlag = true;
      abh.attrInterPredSearchRange = 64;
      size_t reflectanceBytes = 0;
      for (int attr : {0, 1}) {
        // Colour keeps the flag but never predicts from the reference.
        run.encInter.enableAttrInterPred = true;
        ZELPointSet3 decoded = input;
        const size_t bytes = run.code(attr, decoded, abh);
        expectSame(run.cloud, decoded, attr == 1 ? 3 : 1);
        if (attr == 0) {
          reflectanceBytes = bytes;
          // Both sides predicted from the reference: the header said so.
          EXPECT_TRUE(run.encInter.enableAttrInterPred);
          EXPECT_TRUE(run.decInter.enableAttrInterPred);
        }
      }

      // Every point's reference copy lies one unit away with the same
      // value and joins its neighbours: fewer bytes than intra coding.
      SliceRun intra;
      AttributeParameterSet b = a;
      b.attributeInterPredictionEnabled = false;
      intra.addAttribute(1, 8, b);
      intra.cloud = input;
      ZELPointSet3 decoded = input;
      const size_t intraBytes = intra.code(0, decoded);
      EXPECT_LT(reflectanceBytes, intraBytes);
    }
  }
}

TEST(AttrRoundTrip, SliceChoiceKeepsIntraWhenTheReferenceIsUseless)
{
  SliceRun run;
  AttributeParameterSet a = defaultAps(AttributeEncoding::Pred, 10);
  a.attributeInterPredictionEnabled = true;
  run.addAttribute(1, 8, a);
  run.cloud = randomCloud(12, 1000, 100, 8, true);
  ZELPointSet3 ref = run.cloud;
  for (auto& r : ref.reflectances)
    r = uint16_t(255 - r);  // misleading reference values at the same places
  run.encInter.referencePointCloud = ref;
  run.decInter.referencePointCloud = ref;
  run.encInter.enableAttrInterPred = true;
  run.encInter.enableSliceRdo = true;
  const ZELPointSet3 input = run.cloud;
  AttributeBrickHeader abh;
  abh.attrInterPredFlag = true;
  abh.attrInterPredSearchRange = 64;
  ZELPointSet3 decoded = input;
  run.code(0, decoded, abh);
  expectSame(run.cloud, decoded, 1);
  EXPECT_FALSE(run.encInter.enableAttrInterPred);
  EXPECT_FALSE(run.decInter.enableAttrInterPred);  // the header said intra
}

TEST(AttrRoundTrip, TwoComponentAttributeCodesNothing)
{
  SliceRun run;
  AttributeParameterSet a = defaultAps(AttributeEncoding::Pred, 10);
  a.interComponentPredictionEnabled = true;
  run.addAttribute(2, 8, a);
  run.cloud = randomCloud(1, 100, 50, 8, false);
  ZELPointSet3 decoded = run.cloud;
  for (auto& c : decoded.colors)
    c = {1, 2, 3};
  const ZELPointSet3 before = decoded;
  run.code(0, decoded);  // the header's coefficient list parses back
  EXPECT_EQ(decoded.colors, before.colors);
}

// The encoder decides reuse on the parameter set as the decoder parses it:
// lifting holds intraLodPredictionSkipLayers as levels + 2, the parser
// gives 2^31 - 1.
TEST(AttrRoundTrip, ReuseMatchesTheDecoder)
{
  SliceRun run;
  AttributeParameterSet lift = defaultAps(AttributeEncoding::Lift, 16);
  lift.intraLodPredictionSkipLayers = lift.levelOfDetailCount + 2;
  lift.lodDecimator = LodDecimationMethod::Periodic;
  lift.lodSamplingPeriod.assign(6, 4);
  lift.dist2 = 7;  // not coded for periodic subsampling
  run.addAttribute(3, 8, lift);
  AttributeParameterSet other = lift;
  other.intraLodPredictionSkipLayers = INT32_MAX;
  other.dist2 = 0;
  run.addAttribute(1, 8, other);
  run.cloud = randomCloud(3, 800, 100, 8, true);
  const ZELPointSet3 input = run.cloud;
  ZELPointSet3 decoded = input;
  run.code(0, decoded);
  AttributeParameterSet parsed = parseAps(write(run.sps, run.aps[1]));
  convertXyzToStv(run.sps, &parsed);
  EXPECT_TRUE(run.enc->isReusable(run.aps[1], AttributeBrickHeader()));
  EXPECT_TRUE(run.dec->isReusable(parsed, AttributeBrickHeader()));
  run.code(1, decoded);
  expectSame(run.cloud, decoded, 1);
}

TEST(AttrRoundTrip, SkippedLevelsDecodeSomething)
{
  // A decoder that skipped more octree levels than there are levels of
  // detail still gets a complete order.
  SliceRun run;
  AttributeParameterSet a = defaultAps(AttributeEncoding::Lift, 16);
  a.aps_scalable_enable_flag = true;
  a.intraLodPredictionSkipLayers = 22;
  run.addAttribute(1, 8, a);
  run.cloud = randomCloud(4, 300, 64, 8, true);
  ZELPointSet3 decoded = run.cloud;
  run.code(0, decoded);
  std::vector<std::vector<uint16_t>> results;
  for (int skipped : {3, 25, 1000}) {
    ZELPointSet3 d = run.cloud;
    auto dec = makeAttributeDecoder();
    PayloadBuffer payload(kAttributeBrick);
    auto enc = makeAttributeEncoder();
    AttributeContexts ec, dc;
    ZELPointSet3 c = run.cloud;
    AttributeBrickHeader abh;
    AttributeInterPredParams inter;
    enc->encode(run.sps, run.sps.attributeSets[0], a, abh, ec, c, &payload, inter);
    AttributeParameterSet parsed = parseAps(write(run.sps, a));
    int hb = 0;
    const auto h = parseAbh(run.sps, parsed, payload, &hb);
    EXPECT_NO_THROW(dec->decode(run.sps, run.sps.attributeSets[0], parsed, h, 1000, skipped,
                                reinterpret_cast<const uint8_t*>(payload.data()) + hb,
                                payload.size() - size_t(hb), dc, d, inter));
    results.push_back(d.reflectances);
  }
  // Skipped levels beyond the last level of detail count as the last one:
  // 25 and 1000 decode alike; 3 builds more levels and differs.
  EXPECT_EQ(results[1], results[2]);
  EXPECT_NE(results[0], results[1]);
}

TEST(AttrRoundTrip, TooManyPredictionModesAreRefused)
{
  SliceRun run;
  AttributeParameterSet a = defaultAps(AttributeEncoding::Pred, 10);
  a.max_num_direct_predictors = 4;
  run.addAttribute(1, 8, a);
  run.cloud = randomCloud(2, 50, 30, 8, false);
  PayloadBuffer payload(kAttributeBrick);
  AttributeBrickHeader abh;
  AttributeContexts ctx;
  EXPECT_THROW(run.enc->encode(run.sps, run.sps.attributeSets[0], a, abh, ctx, run.cloud,
                               &payload, run.encInter),
               std::runtime_error);
  a.direct_avg_predictor_disabled_flag = true;  // four modes: accepted
  ZELPointSet3 decoded = run.cloud;
  run.aps[0] = a;
  run.code(0, decoded);
  expectSame(run.cloud, decoded, 1);
}

}  // namespace
