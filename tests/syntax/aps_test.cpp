/*
 * Checks how an attribute parameter set is written and read back. Some tests spell out the
 * expected payload field by field and compare it with the writer's output, which fixes the order
 * and width of the fields. Others parse the written payload and compare the result, which fixes
 * what a field reads back as when it is not coded. The parser takes no sequence parameter set, so
 * values stored per axis come back in coded axis order until convertXyzToStv is applied; roundTrip
 * does both steps. Where whole parsed sets are compared without that step, the axis order is 1.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <random>
#include <string>

#include "syntax/hls.h"
#include "syntax/io_hls.h"
#include "syntax_test_util.h"

using namespace zel;
using namespace zel::test;

namespace {

// The parent weights expected when the set codes none. The layout is the one that coded weights
// produce: with first weights 9, 3, 1 the table has 9 where this one has 4, 3 where it has 2, and
// 1 where it has 1.
const std::vector<int> kDefaultParentTable{
  4, 2, 2, 2, 1, 1, 1, 1, 1, 2, 1, 2, 2, 1, 1, 1, 1, 1, 1};

SequenceParameterSet
spsWithOrder(int order)
{
  SequenceParameterSet sps;
  sps.geometry_axis_order = AxisOrder(order);
  return sps;
}

// A set for the prediction-based transforms. The three neighbour biases are coded less one, so
// they start at 1, which codes as 0. The skip-layer value is coded for Pred, where -1 travels as
// the 32-bit pattern of an unsigned code; for other transforms it keeps its initial value so that
// whole sets still compare equal.
AttributeParameterSet
predAps(AttributeEncoding transform)
{
  AttributeParameterSet aps;
  aps.transformType = transform;
  aps.lod_neigh_bias = {1, 1, 1};
  if (transform == AttributeEncoding::Pred)
    aps.intraLodPredictionSkipLayers = -1;
  return aps;
}

// The conversion has to follow the parse because it needs the axis order from the sequence set,
// which the parser is not given. Without it, a set with unequal biases or spherical weights would
// compare in the wrong axis order.
AttributeParameterSet
roundTrip(const SequenceParameterSet& sps, const AttributeParameterSet& aps)
{
  auto parsed = parseAps(write(sps, aps));
  convertXyzToStv(sps, &parsed);
  return parsed;
}

}  // namespace

// Compares the whole RAHT payload bit by bit, then checks the values that the parser supplies for
// fields which this transform does not code.
TEST(Aps, RahtCodesOnlyItsOwnFields)
{
  const auto sps = spsWithOrder(1);
  AttributeParameterSet aps;
  aps.apsId = 2;
  aps.spsId = 1;
  aps.qpMinus4 = 22;
  aps.qpChromaOffset = -3;
  aps.rahtPredParams.rahtPredictionEnabled = true;
  aps.rahtPredParams.rahtPredictionThreshold0 = 2;
  aps.rahtPredParams.rahtPredictionThreshold1 = 6;
  // Not carried for RAHT.
  aps.levelOfDetailCount = 0;

  const auto expected = fields([](auto& bs) {
    bs.writeUn(4, 2);
    bs.writeUn(4, 1);
    bs.writeUe(0);
    bs.writeUe(22);
    bs.writeSe(-3);
    bs.write(0);  // slice QP deltas
    bs.write(1);  // prediction
    bs.writeUe(2);
    bs.writeUe(6);
    bs.write(0);  // spherical
    bs.write(1);  // extension
    bs.write(0);  // inter
    bs.write(0);  // RAHT extension
    bs.write(0);  // subnode prediction
  });
  const auto buf = write(sps, aps);
  EXPECT_EQ(buf.type, kAttributeParameterSet);
  EXPECT_EQ(toHex(buf), toHex(expected));

  const auto parsed = parseAps(buf);
  EXPECT_EQ(parsed, aps);
  EXPECT_EQ(parsed.levelOfDetailCount, 0);
  // An uncoded skip-layer count reads back as INT_MAX, not as 0.
  EXPECT_EQ(parsed.intraLodPredictionSkipLayers, INT_MAX);
  // The subnode prediction flag is 0, so no weights follow it: the parent table takes its default
  // and the child table stays empty.
  EXPECT_EQ(parsed.rahtPredParams.predWeightParent, kDefaultParentTable);
  EXPECT_TRUE(parsed.rahtPredParams.predWeightChild.empty());
}

// Five different weights show where each table entry comes from. The first three (9, 3, 1) fill
// the 19 parent entries and the last two (5, 2) fill the 12 child entries.
TEST(Aps, CodedRahtWeightsBuildBothTables)
{
  const auto sps = spsWithOrder(1);
  AttributeParameterSet aps;
  auto& raht = aps.rahtPredParams;
  raht.rahtPredictionEnabled = true;
  raht.rahtSubnodePredictionEnabled = true;
  raht.rahtPredictionWeights = {9, 3, 1, 5, 2};
  // The tables are part of what the final comparison sees, so the source set must have them
  // derived as well; the parser builds its own from the coded weights.
  deriveRahtPredWeightTables(&raht);

  const auto parsed = parseAps(write(sps, aps));
  EXPECT_EQ(
    parsed.rahtPredParams.predWeightParent,
    std::vector<int>({9, 3, 3, 3, 1, 1, 1, 1, 1, 3, 1, 3, 3, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(
    parsed.rahtPredParams.predWeightChild,
    std::vector<int>({2, 2, 5, 2, 5, 5, 2, 2, 2, 2, 2, 2}));
  EXPECT_EQ(parsed, aps);
}

// Fixes the field order of the Pred transform with no levels of detail. The -1 values check that
// negative settings pass through unsigned codes as 2^32 - 1 and return as -1.
TEST(Aps, PredictionWithoutLevelsOfDetail)
{
  const auto sps = spsWithOrder(1);
  auto aps = predAps(AttributeEncoding::Pred);
  aps.canonical_point_order_flag = true;
  aps.max_points_per_sort_log2_plus1 = 0;
  aps.intraLodSearchRange = -1;
  aps.interLodSearchRange = -1;

  const auto expected = fields([](auto& bs) {
    // Both four-bit ids are 0, so one eight-bit write covers them.
    bs.writeUn(8, 0);
    bs.writeUe(1);  // Pred
    bs.writeUe(0);
    bs.writeSe(0);
    bs.write(0);
    bs.writeUe(0);  // one neighbour
    bs.writeUe(uint32_t(-1));  // inter-LoD search range
    // The three neighbour biases of 1, each coded less one.
    for (int k = 0; k < 3; k++)
      bs.writeUe(0);
    bs.write(0);  // scalable
    bs.writeUe(0);  // no levels of detail
    bs.write(1);  // canonical order
    bs.writeUe(0);  // direct predictors
    bs.writeUe(uint32_t(-1));  // skip layers
    bs.writeUe(uint32_t(-1));  // intra-LoD search range
    bs.write(0);
    bs.write(0);
    bs.write(0);  // spherical
    bs.write(1);  // extension
    // The number of weights follows the number of neighbours, so one neighbour gives one weight
    // here.
    bs.writeUe(0);  // one neighbour weight
    bs.write(0);  // inter
    bs.writeUe(0);  // points per sort
  });
  EXPECT_EQ(toHex(write(sps, aps)), toHex(expected));
  EXPECT_EQ(parseAps(write(sps, aps)), aps);
}

// Every case sets periods, distance and delta flag alike, so a difference after parsing comes from
// the decimation method alone. None codes the distance, Periodic the periods, and Centroid both;
// what is not coded reads back as an empty list, 0 or false.
TEST(Aps, DecimationMethodSelectsPeriodsAndDistance)
{
  const auto sps = spsWithOrder(1);
  struct Case { LodDecimationMethod method; bool periods; bool dist2; };
  const Case cases[] = {
    {LodDecimationMethod::None, false, true},
    {LodDecimationMethod::Periodic, true, false},
    {LodDecimationMethod::Centroid, true, true},
  };
  for (const auto& c : cases) {
    auto aps = predAps(AttributeEncoding::Lift);
    aps.levelOfDetailCount = 3;
    aps.lodDecimator = c.method;
    aps.lodSamplingPeriod = {4, 2, 9};
    aps.dist2 = 11;
    aps.sliceDist2DeltasPresent = true;
    const auto parsed = parseAps(write(sps, aps));
    EXPECT_EQ(
      parsed.lodSamplingPeriod, c.periods ? aps.lodSamplingPeriod : std::vector<int>{})
      << int(c.method);
    EXPECT_EQ(parsed.dist2, c.dist2 ? 11 : 0) << int(c.method);
    // The delta flag is carried together with the base distance, so Periodic drops it although it
    // was set.
    EXPECT_EQ(parsed.sliceDist2DeltasPresent, c.dist2) << int(c.method);
  }
}

// Weights are coded for Pred only, one per neighbour in use: with n = 1 Pred reads back 16, 8, 0
// and Lift reads back 0, 0, 0. The distribution flag depends on the count but not on the transform
// and survives only with three neighbours (n = 2).
TEST(Aps, NeighbourWeightsAndDistributionFollowTheNeighbourCount)
{
  const auto sps = spsWithOrder(1);
  for (int n = 0; n < 3; n++) {
    for (auto t : {AttributeEncoding::Pred, AttributeEncoding::Lift}) {
      auto aps = predAps(t);
      aps.numberOfNearestNeighborsInPredictionMinus1 = n;
      aps.quantNeighWeight[0] = 16;
      aps.quantNeighWeight[1] = 8;
      aps.quantNeighWeight[2] = 4;
      aps.predictionWithDistributionEnabled = true;
      const auto parsed = parseAps(write(sps, aps));
      for (int i = 0; i < 3; i++) {
        const bool coded = t == AttributeEncoding::Pred && i <= n;
        EXPECT_EQ(parsed.quantNeighWeight[i], coded ? aps.quantNeighWeight[i] : 0);
      }
      EXPECT_EQ(parsed.predictionWithDistributionEnabled, n == 2);
    }
  }
}

// Each weight is preceded by five bits holding its bit width less one. The weight 5 is 101 in
// binary, so it takes width 3, coded as 2; the weight 0 still takes one bit.
TEST(Aps, SphericalWeightWidths)
{
  const auto sps = spsWithOrder(1);
  AttributeParameterSet aps;
  aps.transformType = AttributeEncoding::Raw;
  aps.rawAttrVariableLength = true;
  aps.spherical_coord_flag = true;
  aps.sphericalAxisWeights[0] = 0;
  aps.sphericalAxisWeights[1] = 1;
  aps.sphericalAxisWeights[2] = 5;
  const auto expected = fields([](auto& bs) {
    bs.writeUn(8, 0);
    bs.writeUe(3);
    bs.writeUe(0);
    bs.writeSe(0);
    bs.write(0);
    bs.write(1);  // variable length
    bs.write(1);  // spherical
    bs.writeUn(5, 0);
    bs.writeUn(1, 0);
    bs.writeUn(5, 0);
    bs.writeUn(1, 1);
    bs.writeUn(5, 2);
    bs.writeUn(3, 5);
    bs.write(1);  // extension
    bs.write(0);  // inter
  });
  EXPECT_EQ(toHex(write(sps, aps)), toHex(expected));
  EXPECT_EQ(parseAps(write(sps, aps)), aps);
}

TEST(Aps, WithoutTheExtensionTheExtensionFieldsTakeTheirDefaults)
{
  auto sps = spsWithOrder(1);
  // With this bit set the extension is not carried, so the three values set below must read back
  // as their defaults; the inter prediction type becomes -1, not 0.
  sps.profileCompatibilityBits = 1;
  AttributeParameterSet aps;
  aps.attributeInterPredictionEnabled = true;
  aps.rahtInterPredictionType = 1;
  aps.rahtExtension = true;
  const auto parsed = parseAps(write(sps, aps));
  EXPECT_FALSE(parsed.attributeInterPredictionEnabled);
  EXPECT_EQ(parsed.rahtInterPredictionType, -1);
  EXPECT_FALSE(parsed.rahtExtension);
}

// Each setup changes a set, which must then survive roundTrip unchanged. A setup may only set
// fields that its transform and flags carry, since an uncoded field would read back as its default
// and break the comparison.
TEST(Aps, RoundTripsOverConfigurations)
{
  struct Case {
    const char* name;
    int order;
    std::function<void(AttributeParameterSet&)> setup;
  };
  const Case cases[] = {
    {"raht", 1, [](auto&) {}},
    {"raht inter with extension", 3,
     [](auto& a) {
       a.qpMinus4 = 47;
       a.qpChromaOffset = 47;
       a.aps_slice_qp_deltas_present_flag = true;
       a.rahtExtension = true;
       a.rahtPredParams.rahtPredictionEnabled = true;
       a.rahtPredParams.rahtPredictionThreshold0 = 0;
       a.rahtPredParams.rahtPredictionThreshold1 = 100;
       a.attributeInterPredictionEnabled = true;
       a.rahtInterPredictionType = 0;
       a.rahtInterPredictionDepthMinus1 = 5;
       a.spherical_coord_flag = true;
       // The widths of these weights are 31, 21 and 2 bits. Being unequal, they also reveal a
       // wrong axis mapping under order 3.
       a.sphericalAxisWeights[0] = INT32_MAX;
       a.sphericalAxisWeights[1] = 1 << 20;
       a.sphericalAxisWeights[2] = 3;
     }},
    {"pred with levels of detail", 2,
     [](auto& a) {
       a = predAps(AttributeEncoding::Pred);
       a.qpChromaOffset = -47;
       // Three neighbours are needed here for all three weights and the distribution flag to be
       // carried.
       a.numberOfNearestNeighborsInPredictionMinus1 = 2;
       a.interLodSearchRange = 64;
       a.intraLodSearchRange = 128;
       a.lod_neigh_bias = {1, 2, 3};
       a.levelOfDetailCount = 255;
       a.lodDecimator = LodDecimationMethod::Centroid;
       // Centroid carries both periods and distance, with one period for each of the 255 levels;
       // the odd one at index 100 would expose a shifted list.
       a.lodSamplingPeriod.assign(255, 4);
       a.lodSamplingPeriod[100] = 2;
       a.dist2 = 20;
       a.max_num_direct_predictors = 3;
       a.adaptivePredictionThreshold = 255;
       a.direct_avg_predictor_disabled_flag = true;
       a.intraLodPredictionSkipLayers = 4;
       a.interComponentPredictionEnabled = true;
       a.predWeightBlending = true;
       a.quantNeighWeight[0] = 16;
       a.quantNeighWeight[1] = 8;
       a.quantNeighWeight[2] = 4;
       a.predictionWithDistributionEnabled = true;
       a.attributeInterPredictionEnabled = true;
       a.attrInterPredSearchRange = 128;
     }},
    {"scalable lifting", 5,
     [](auto& a) {
       a = predAps(AttributeEncoding::Lift);
       a.lastComponentPredictionEnabled = true;
       a.aps_scalable_enable_flag = true;
       a.max_neigh_rangeMinus1 = 2;
       a.lod_neigh_bias = {7, 1, 2};
     }},
    {"lifting without levels of detail", 0,
     [](auto& a) {
       a = predAps(AttributeEncoding::Lift);
       a.max_points_per_sort_log2_plus1 = 9;
       a.numberOfNearestNeighborsInPredictionMinus1 = 1;
     }},
    {"raw", 1, [](auto& a) { a.transformType = AttributeEncoding::Raw; }},
  };
  for (const auto& c : cases) {
    AttributeParameterSet aps;
    c.setup(aps);
    // The ids are set after the setup because several setups replace the whole set.
    aps.apsId = 15;
    aps.spsId = 3;
    const auto sps = spsWithOrder(c.order);
    EXPECT_EQ(roundTrip(sps, aps), aps) << c.name;
  }
}

// The limit counts the direct predictors plus the averaging predictor unless that is disabled. So
// 3 + 1 and 4 + 0 pass, while 4 + 1 and 5 + 0 are refused.
TEST(Aps, MoreThanFourPredictionModesAreRefused)
{
  const SequenceParameterSet sps;
  struct Case { int direct; bool avgDisabled; bool accepted; };
  const Case cases[] = {
    {3, false, true}, {4, true, true}, {4, false, false}, {5, true, false}};
  for (auto c : cases) {
    auto aps = predAps(AttributeEncoding::Pred);
    aps.max_num_direct_predictors = c.direct;
    aps.direct_avg_predictor_disabled_flag = c.avgDisabled;
    // Writing stays outside the try block: the refusal is expected from the parser, as a
    // std::runtime_error that names the field.
    const auto buf = write(sps, aps);
    if (c.accepted) {
      EXPECT_EQ(parseAps(buf).max_num_direct_predictors, c.direct);
    } else {
      try {
        parseAps(buf);
        ADD_FAILURE() << "accepted " << c.direct << " direct predictors";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("max_num_direct_predictors"), std::string::npos)
          << e.what();
      }
    }
  }
}

// Random flags may include some that the set does not carry, so the structures need not match. The
// test compares bytes instead: parsing and writing again must reproduce the first payload.
TEST(Aps, WrittenSetReadsBackAsWritten)
{
  // The scalable flag is carried by the prediction-based transforms only;
  // with another transform it reads back as 0, and the spherical flag it
  // governs must then be written.
  std::mt19937 rng(13);
  auto coin = [&] { return bool(rng() & 1); };
  for (int trial = 0; trial < 3000; trial++) {
    auto sps = spsWithOrder(int(rng() % 8));
    sps.profileCompatibilityBits = trial % 5 == 0 ? 1 : 0;
    auto aps = predAps(AttributeEncoding(rng() % 4));
    aps.numberOfNearestNeighborsInPredictionMinus1 = 2;
    // Three direct predictors plus the average make four modes, the most the parser accepts, so no
    // Pred trial is refused.
    aps.max_num_direct_predictors = 3;
    aps.aps_scalable_enable_flag = coin();
    aps.levelOfDetailCount = int(rng() % 4);
    aps.lodDecimator = LodDecimationMethod(rng() % 3);
    // One period per level keeps the list in step with the random level count, including 0.
    aps.lodSamplingPeriod.assign(size_t(aps.levelOfDetailCount), 4);
    aps.sliceDist2DeltasPresent = coin();
    aps.spherical_coord_flag = coin();
    aps.sphericalAxisWeights[0] = 1;
    aps.sphericalAxisWeights[1] = 2;
    aps.sphericalAxisWeights[2] = 3;
    aps.attributeInterPredictionEnabled = coin();
    aps.rawAttrVariableLength = coin();
    const auto written = write(sps, aps);
    EXPECT_EQ(write(sps, roundTrip(sps, aps)), written) << "trial " << trial;
  }
}
