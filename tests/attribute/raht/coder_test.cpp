/*
 * Checks the RAHT attribute coder through RahtCoding, which encodes, decodes and round-trips a
 * cloud. The first tests get the expected bytes or values by a second route: coefficientsOf() runs
 * the transform alone, streamOf() writes chosen runs and values with the residual encoder, and the
 * coder has to agree. The round trips then vary the parameters and the shape of the cloud, leaning
 * on roundTrip() for the bit-exact comparison of decoder and encoder. The last test compares the
 * RAHT fields of apsAsCoded(), which coefficientsOf() relies on, with those the parser returns.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "attribute/raht/RAHT.h"
#include "attribute/raht/raht_test_util.h"

using namespace zel;
using namespace zel::test;

namespace {

// The bytes of a residual stream of the given symbols: a run (run()) or a
// value of one or three components.
std::vector<uint8_t>
streamOf(const SequenceParameterSet& sps, const AttributeParameterSet& aps,
         const std::vector<std::vector<int32_t>>& symbols)
{
  AttributeContexts ctx;
  ZELResidualsEncoder enc(aps, AttributeBrickHeader{}, ctx);
  enc.start(sps, 100);
  for (const auto& s : symbols) {
    // Symbols are told apart by size: one component, three components, or the pair made by run().
    // A pair without the INT32_MIN mark would fall through to the last branch, which needs a third
    // element.
    if (s.size() == 2 && s[0] == INT32_MIN)
      enc.encodeRunLength(s[1]);
    else if (s.size() == 1)
      enc.encode(s[0]);
    else
      enc.encode(s[0], s[1], s[2]);
  }
  const int64_t n = enc.stop();
  return std::vector<uint8_t>(enc.buffer(), enc.buffer() + n);
}

std::vector<int32_t>
run(int32_t n)
{
  return {INT32_MIN, n};
}

// The coefficients of a cloud as the transform gives them, in the order
// the coder puts the points.
std::vector<int32_t>
coefficientsOf(const RahtCoding& c, const ZELPointSet3& cloud)
{
  // The transform has to see the fields as they stand after coding, not as the test set them, or
  // its coefficients could differ from the coder's.
  const AttributeParameterSet aps = apsAsCoded(c.sps, c.aps);
  const QpSet qps = deriveQpSet(c.desc(), aps, AttributeBrickHeader{});
  const int K = c.dims();
  std::vector<MortonCodeWithIndex> order(cloud.getPointCount());
  for (size_t i = 0; i < order.size(); i++)
    order[i] = {mortonAddr(cloud.positions[i]), {}, int32_t(i)};
  std::sort(order.begin(), order.end());
  std::vector<int64_t> codes;
  // Attributes go in point by point, but coefficients come out component by component. With K = 3
  // and N points, component k of point n is attrs[3 * n + k] and coeffs[k * N + n].
  std::vector<int32_t> attrs;
  std::vector<std::array<int32_t, 2>> offsets(order.size(), {0, 0});
  for (const auto& e : order) {
    codes.push_back(e.mortonCode);
    for (int k = 0; k < K; k++)
      attrs.push_back(K == 3 ? cloud.colors[size_t(e.index)][k]
                             : cloud.reflectances[size_t(e.index)]);
  }
  std::vector<int32_t> coeffs(attrs.size());
  AttributeInterPredParams inter;
  regionAdaptiveHierarchicalTransform(aps.rahtPredParams, qps, offsets.data(), codes.data(),
                                      attrs.data(), K, int32_t(codes.size()), coeffs.data(),
                                      aps.rahtExtension, inter);
  return coeffs;
}

// The expected symbols come from counting zero points in the transform's output. Coefficients 0,
// 0, 7, 3, 0 become run 2, 7, run 0, 3, run 1: a run stands before each value even when it is
// empty, while a closing run is written only if zeros are left.
TEST(RahtCoder, CoefficientsAreCodedAsRunsAndValues)
{
  for (int dims : {1, 3}) {
    SCOPED_TRACE(dims);
    RahtCoding c(dims, 8, rahtAps(40));
    const ZELPointSet3 cloud = rahtCloud(5, 700, 64, 8);
    const auto coeffs = coefficientsOf(c, cloud);
    const size_t N = cloud.getPointCount();
    std::vector<std::vector<int32_t>> symbols;
    int32_t zeros = 0;
    for (size_t n = 0; n < N; n++) {
      std::vector<int32_t> v;
      for (int k = 0; k < dims; k++)
        v.push_back(coeffs[size_t(k) * N + n]);
      if (std::all_of(v.begin(), v.end(), [](int32_t x) { return x == 0; })) {
        zeros++;
        continue;
      }
      symbols.push_back(run(zeros));
      symbols.push_back(v);
      zeros = 0;
    }
    if (zeros)
      symbols.push_back(run(zeros));
    // At least four runs longer than 0 are required, or the comparison below would say little
    // about runs. The mark is tested first because a value of one component has no s[1].
    ASSERT_GT(std::count_if(symbols.begin(), symbols.end(),
                            [](const auto& s) { return s[0] == INT32_MIN && s[1] > 0; }),
              3);
    ZELPointSet3 rec = cloud;
    c.encode(rec);
    EXPECT_EQ(c.data(), streamOf(c.sps, c.aps, symbols));
  }
}

// Two slices without a single value. No points give a stream that is started and stopped with no
// symbol in between; 300 zero points give one run of 300, which is also the closing run.
TEST(RahtCoder, EmptyAndAllZeroSlices)
{
  RahtCoding c(1, 8, rahtAps(22));
  ZELPointSet3 empty;
  empty.setReflectancesPresent(true);
  c.encode(empty);
  EXPECT_EQ(c.data(), streamOf(c.sps, c.aps, {}));
  EXPECT_EQ(c.decode(empty, c.data(), c.header()).getPointCount(), 0u);

  ZELPointSet3 zeros = rahtCloud(2, 300, 32, 8);
  std::fill(zeros.reflectances.begin(), zeros.reflectances.end(), 0);
  ZELPointSet3 rec = zeros;
  c.encode(rec);
  EXPECT_EQ(c.data(), streamOf(c.sps, c.aps, {run(300)}));
  EXPECT_EQ(rec.reflectances, zeros.reflectances);
}

TEST(RahtCoder, DecodesRunsAndValuesInTransformOrder)
{
  // Four points on one block: coefficients (5, 0, 0, -2) are run 0, 5,
  // run 2, -2, with no final run.
  RahtCoding c(1, 8, rahtAps(4));
  ZELPointSet3 cloud = rahtCloud(1, 4, 2, 8);
  // The positions are out of code order, so values not mapped back to their points would show. x
  // supplies the highest bit of the code: (1, 0, 0) has code 4, (0, 1, 0) has code 2.
  cloud.positions = {{1, 0, 0}, {0, 0, 0}, {1, 1, 1}, {0, 1, 0}};
  const ZELPointSet3 out =
    c.decode(cloud, streamOf(c.sps, c.aps, {run(0), {5}, run(2), {-2}}), {});

  std::vector<int64_t> codes;
  for (const auto& p : cloud.positions)
    codes.push_back(mortonAddr(p));
  std::vector<size_t> order{1, 3, 0, 2};  // by code: 0, 2, 4, 7
  std::vector<int64_t> sorted;
  for (size_t i : order)
    sorted.push_back(codes[i]);
  std::vector<int32_t> coeffs{5, 0, 0, -2};
  std::vector<int32_t> attrs(4);
  std::vector<std::array<int32_t, 2>> offsets(4, {0, 0});
  const AttributeParameterSet aps = c.parsedAps();
  AttributeInterPredParams inter;
  regionAdaptiveHierarchicalInverseTransform(
    aps.rahtPredParams, deriveQpSet(c.desc(), aps, AttributeBrickHeader{}), offsets.data(),
    sorted.data(), attrs.data(), 1, 4, coeffs.data(), aps.rahtExtension, inter);
  // The decoder gives values in the cloud's order, the inverse transform in code order. The
  // decoder also limits its output to 8 bits, so the same clamp is applied here.
  for (size_t k = 0; k < 4; k++)
    EXPECT_EQ(out.reflectances[order[k]], std::clamp(attrs[k], 0, 255)) << k;
}

// One point has nothing to merge with, and at QP 4 the quantisation step is 1, so its coefficient
// is its value: 300 ends at 255 and -3 at 0.
TEST(RahtCoder, ReconstructionsAreClampedToTheBitDepth)
{
  RahtCoding c(1, 8, rahtAps(4));
  ZELPointSet3 one = rahtCloud(1, 1, 4, 8);
  EXPECT_EQ(c.decode(one, streamOf(c.sps, c.aps, {run(0), {300}}), {}).reflectances,
            std::vector<uint16_t>{255});
  // Decoding adapts decCtx, while streamOf() starts each stream from fresh contexts; the reset
  // brings the two together again.
  c.decCtx.reset();
  EXPECT_EQ(c.decode(one, streamOf(c.sps, c.aps, {run(0), {-3}}), {}).reflectances,
            std::vector<uint16_t>{0});
}

// Two points share position (3, 3, 3) with values far apart, 10 and 200. Swapping them and
// expecting the swap in the output shows that the values are neither averaged nor given to the
// other point.
TEST(RahtCoder, PointsOnOnePositionKeepTheirOrder)
{
  for (bool reversed : {false, true}) {
    RahtCoding c(1, 8, rahtAps(4));
    ZELPointSet3 cloud = rahtCloud(1, 3, 4, 8);
    cloud.positions = {{3, 3, 3}, {3, 3, 3}, {0, 0, 0}};
    cloud.reflectances = {10, 200, 90};
    if (reversed)
      std::swap(cloud.reflectances[0], cloud.reflectances[1]);
    const ZELPointSet3 rec = c.roundTrip(cloud);
    for (size_t i = 0; i < 3; i++)
      EXPECT_NEAR(rec.reflectances[i], cloud.reflectances[i], 1) << i;
  }
}

//============================================================================
// Round trips.

struct Config {
  std::string name;
  int bitdepth = 8;
  int qp = 22;
  // Runs after the coder is built and before anything is coded. The default that does nothing lets
  // entries leave it out; calling a std::function that holds no target would throw.
  std::function<void(RahtCoding&, AttributeBrickHeader&)> tweak =
    [](RahtCoding&, AttributeBrickHeader&) {};
};

std::vector<Config>
configs()
{
  std::vector<Config> list;
  for (int bd : {8, 10, 16})
    for (int qp : {4, 22, 40})
      list.push_back({"bd" + std::to_string(bd) + " qp" + std::to_string(qp), bd, qp});
  auto raht = [](auto f) {
    return [f](RahtCoding& c, AttributeBrickHeader&) { f(c.aps.rahtPredParams, c.aps); };
  };
  list.push_back({"no extension", 8, 22, raht([](auto&, auto& a) { a.rahtExtension = false; })});
  list.push_back({"no prediction", 8, 22,
                  raht([](auto& p, auto&) { p.rahtPredictionEnabled = false; })});
  list.push_back({"no subnode", 8, 22,
                  raht([](auto& p, auto&) { p.rahtSubnodePredictionEnabled = false; })});
  list.push_back({"no subnode, no extension", 10, 16, raht([](auto& p, auto& a) {
                    p.rahtSubnodePredictionEnabled = false;
                    a.rahtExtension = false;
                  })});
  list.push_back({"weights at the bound", 8, 22, raht([](auto& p, auto&) {
                    // The sum comes to 64. The tables are computed from the weights, so the
                    // derivation has to follow the assignment.
                    p.rahtPredictionWeights = {10, 6, 0, 12, 6};  // 10 + 3 x 12 + 3 x 6
                    deriveRahtPredWeightTables(&p);
                  })});
  list.push_back({"padded weights", 8, 22, raht([](auto& p, auto&) {
                    p.rahtPredictionWeights = {9, 3, 1, 0, 0};
                    deriveRahtPredWeightTables(&p);
                  })});
  list.push_back({"thresholds 0", 8, 22, raht([](auto& p, auto&) {
                    p.rahtPredictionThreshold0 = 0;
                    p.rahtPredictionThreshold1 = 0;
                  })});
  list.push_back({"thresholds 19", 8, 22, raht([](auto& p, auto&) {
                    p.rahtPredictionThreshold0 = 19;
                    p.rahtPredictionThreshold1 = 19;
                  })});
  list.push_back({"no extension in the profile", 8, 22, [](RahtCoding& c, auto&) {
                    c.sps.profileLeadFlag = true;
                  }});
  list.push_back({"chunks", 8, 22, [](RahtCoding& c, auto&) {
                    c.sps.cabac_bypass_stream_enabled_flag = true;
                  }});
  list.push_back({"chunks, adaptive bypass", 10, 4, [](RahtCoding& c, auto&) {
                    c.sps.cabac_bypass_stream_enabled_flag = true;
                    c.sps.bypassBinCodingWithoutProbUpdate = true;
                  }});
  list.push_back({"layers, regions, AC offsets", 8, 22, [](RahtCoding& c, auto& abh) {
                    c.aps.aps_slice_qp_deltas_present_flag = true;
                    abh.attrQpDeltaLuma = 2;
                    abh.attrQpDeltaChroma = -1;
                    abh.qpLayerOffsetsLuma = {-6, 0, 4, 8};
                    abh.qpLayerOffsetsChroma = {0, 2, -2, 1};
                    AttributeBrickHeader::QpRegion r;
                    r.regionOrigin = {0, 0, 0};
                    r.regionSize = {20, 40, 63};
                    r.regionQpOffset[0] = -10;
                    r.regionQpOffset[1] = 5;
                    abh.qpRegions = {r};
                    abh.qpRegionBitsMinus1 = 6;
                    // Each row has seven offsets: a block of 2 x 2 x 2 has eight coefficients and
                    // the DC one is left out.
                    abh.rahtAcCoeffQpOffsetsLuma = {{1, 2, 3, 4, 5, 6, 7}, {-3, 0, 0, 6, 0, 0, 9}};
                    abh.rahtAcCoeffQpOffsetsChroma = {{0, 0, 0, 0, 0, 0, 0},
                                                      {2, 2, 2, -2, -2, -2, 0}};
                  }});
  list.push_back({"chroma offset", 8, 28, [](RahtCoding& c, auto&) {
                    c.aps.qpChromaOffset = 6;
                  }});
  return list;
}

TEST(RahtRoundTrip, ConfigurationsDecodeToTheReconstruction)
{
  for (const auto& cfg : configs())
    for (int dims : {1, 3}) {
      SCOPED_TRACE(cfg.name + (dims == 3 ? " colour" : " reflectance"));
      RahtCoding c(dims, cfg.bitdepth, rahtAps(cfg.qp));
      AttributeBrickHeader abh;
      cfg.tweak(c, abh);
      const ZELPointSet3 cloud = rahtCloud(11, 1500, 64, cfg.bitdepth);
      const ZELPointSet3 rec = c.roundTrip(cloud, abh);
      // The reconstruction is the cloud's, not a shared mistake.
      const double step = std::pow(2.0, (cfg.qp - 4) / 6.0) * (1 << (cfg.bitdepth - 8));
      // The bound grows with the step: QP 22 at 8 bits gives a step of 2^3 = 8 and a limit of
      // 16.6, QP 4 at 10 bits a step of 4 and a limit of 8.6. Offsets added by a tweak are not
      // counted in.
      EXPECT_LT(meanAbsError(cloud, rec, dims), 0.6 + 2 * step);
    }
}

// Takes attributes from rahtCloud() and positions from the caller. The size is read before the
// vector is moved from, so there is one attribute for each position, also when the list is empty.
ZELPointSet3
withPositions(std::vector<Vec3<int32_t>> positions, uint32_t seed = 3)
{
  ZELPointSet3 c = rahtCloud(seed, int(positions.size()), 16, 8);
  c.positions = std::move(positions);
  return c;
}

TEST(RahtRoundTrip, CloudsOfEveryShape)
{
  struct Case {
    std::string name;
    ZELPointSet3 cloud;
  };
  std::vector<Case> cases;
  cases.push_back({"random", rahtCloud(1, 3000, 128, 8)});
  {
    std::vector<Vec3<int32_t>> surface;
    for (int x = 0; x < 80; x++)
      for (int y = 0; y < 80; y++)
        surface.push_back({x, y, int32_t(20 + (x * x + y * y) / 200)});
    cases.push_back({"dense surface", withPositions(surface)});
  }
  cases.push_back({"sparse", rahtCloud(2, 400, 1 << 20, 8)});
  cases.push_back({"no point", withPositions({})});
  cases.push_back({"one point", withPositions({{5, 6, 7}})});
  cases.push_back({"two points", withPositions({{5, 6, 7}, {900, 6, 7}})});
  // An extent of 6 leaves 6 x 6 x 6 = 216 positions for 2000 points, so many must share one.
  cases.push_back({"duplicates kept", rahtCloud(3, 2000, 6, 8)});
  cases.push_back({"one shared code", withPositions(std::vector<Vec3<int32_t>>(50, {4, 4, 4}))});
  // Three axes of 21 bits fill 63 bits of a 64-bit code, so coordinates from 2^21 up do not fit
  // whole. The next three clouds lie above that border, across it, and beyond it with y starting
  // below zero.
  cases.push_back({"z above 2^21", rahtCloud(4, 1000, 64, 8, {0, 0, 1 << 21})});
  cases.push_back({"z across 2^21", rahtCloud(5, 1000, 64, 8, {0, 0, (1 << 21) - 32})});
  cases.push_back({"codes beyond 21 bits", rahtCloud(6, 500, 64, 8, {1 << 22, -5, 1 << 25})});
  for (const auto& tc : cases)
    for (int dims : {1, 3})
      for (bool ext : {false, true}) {
        SCOPED_TRACE(tc.name + (dims == 3 ? " colour" : " reflectance")
                     + (ext ? "" : " without extension"));
        auto aps = rahtAps(10);
        aps.rahtExtension = ext;
        RahtCoding c(dims, 8, aps);
        const ZELPointSet3 rec = c.roundTrip(tc.cloud);
        // For the two clouds left out here only the bit-exact check of roundTrip() counts. The
        // empty cloud is not left out, so meanAbsError() has to give a plain number for it; a NaN
        // would fail the comparison.
        if (tc.name != "z across 2^21" && tc.name != "codes beyond 21 bits") {
          EXPECT_LT(meanAbsError(tc.cloud, rec, dims), 2.5);
        }
      }
}

// Two positions of 70000 points each: weights above 65536.  The chain that
// splits shared codes drifts over so many points (each step's coefficients
// carry 15 fractional bits), so only the bit-exactness is checked.
TEST(RahtRoundTrip, HeavyDuplicates)
{
  std::vector<Vec3<int32_t>> positions(140000, {1, 2, 3});
  std::fill(positions.begin() + 70000, positions.end(), Vec3<int32_t>{9, 2, 3});
  ZELPointSet3 cloud = withPositions(positions);
  // withPositions() makes 8-bit values; the 16-bit coder gets 40000 to 40006 on the first position
  // and 65531 to 65535, the top of the range, on the second.
  for (size_t i = 0; i < cloud.getPointCount(); i++)
    cloud.reflectances[i] = uint16_t(i < 70000 ? 40000 + i % 7 : 65535 - i % 5);
  RahtCoding c(1, 16, rahtAps(4));
  c.roundTrip(cloud);
}

}  // namespace

namespace {

// The encoder codes with the RAHT fields as the decoder parses them.
TEST(RahtCoder, ParameterSetAsCodedMatchesTheParser)
{
  struct Case {
    const char* name;
    void (*apply)(AttributeParameterSet&);
  };
  const Case cases[] = {
    {"default", [](auto&) {}},
    {"no prediction", [](auto& a) { a.rahtPredParams.rahtPredictionEnabled = false; }},
    {"no subnode", [](auto& a) { a.rahtPredParams.rahtSubnodePredictionEnabled = false; }},
    {"no extension", [](auto& a) { a.rahtExtension = false; }},
    {"inter type 1", [](auto& a) {
       a.attributeInterPredictionEnabled = true;
       a.rahtInterPredictionType = 1;
       a.rahtInterPredictionDepthMinus1 = 4;
     }},
    {"inter off", [](auto& a) {
       a.rahtInterPredictionType = 0;
       a.rahtInterPredictionDepthMinus1 = 4;
     }},
    {"lifting", [](auto& a) {
       a.transformType = AttributeEncoding::Lift;
       a.levelOfDetailCount = 2;
       a.numberOfNearestNeighborsInPredictionMinus1 = 2;
       a.lod_neigh_bias = {1, 1, 1};
       a.attributeInterPredictionEnabled = true;
       a.rahtInterPredictionType = 0;
     }},
  };
  for (const auto& c : cases)
    for (bool lead : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (lead ? " without extension" : ""));
      SequenceParameterSet sps;
      sps.profileLeadFlag = lead;
      AttributeParameterSet a = rahtAps(22);
      c.apply(a);
      // The expected side is a set that was really written and parsed. A field the writer skips
      // shows up with the parser's own value for it, and apsAsCoded() has to reach the same value.
      AttributeParameterSet parsed = parseAps(write(sps, a));
      convertXyzToStv(sps, &parsed);
      const AttributeParameterSet coded = apsAsCoded(sps, a);
      EXPECT_EQ(coded.rahtPredParams, parsed.rahtPredParams);
      EXPECT_EQ(coded.rahtExtension, parsed.rahtExtension);
      EXPECT_EQ(coded.rahtInterPredictionType, parsed.rahtInterPredictionType);
      EXPECT_EQ(coded.rahtInterPredictionDepthMinus1, parsed.rahtInterPredictionDepthMinus1);
      EXPECT_EQ(coded.attributeInterPredictionEnabled, parsed.attributeInterPredictionEnabled);
    }
}

}  // namespace
