// Bricks and parameter sets no encoder of ours writes: they decode to some
// values or fail with std::runtime_error, never with undefined behaviour
// (the sanitizer build runs these too).

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "attribute/raht/raht_test_util.h"
#include "codec/engine_common.h"

using namespace zel;
using namespace zel::test;

namespace {

// Writes n points without using a run of zeros: each gets a run of 0, then components of the given
// magnitude with random signs fixed by the seed. magnitude is negated, so INT32_MIN is not
// allowed; the callers go up to INT32_MAX - 3.
std::vector<uint8_t>
valueStream(const RahtCoding& c, size_t n, int32_t magnitude, uint32_t seed)
{
  std::mt19937 rng(seed);
  AttributeContexts ctx;
  ZELResidualsEncoder enc(c.aps, AttributeBrickHeader{}, ctx);
  enc.start(c.sps, int32_t(n));
  for (size_t i = 0; i < n; i++) {
    enc.encodeRunLength(0);
    auto v = [&]() { return rng() % 2 ? magnitude : -magnitude; };
    if (c.dims() == 3)
      enc.encode(v(), v(), v());
    else
      enc.encode(v());
  }
  const int64_t size = enc.stop();
  return std::vector<uint8_t>(enc.buffer(), enc.buffer() + size);
}

// Decodes, accepting a clean failure; the values decoded lie in range.
void
decodeSafely(RahtCoding& c, const ZELPointSet3& cloud, const std::vector<uint8_t>& data,
             const AttributeBrickHeader& abh = {})
{
  // Only std::runtime_error counts as a clean refusal; another exception leaves the function and
  // fails the test. A failed ASSERT ends this helper only, and the caller goes on with its next
  // stream.
  try {
    const ZELPointSet3 out = c.decode(cloud, data, abh);
    // For 10 bits the limit is 1023. Reflectances are stored in 16 bits, so a value that missed
    // the clamp would show.
    const uint32_t maxv = (1u << c.desc().bitdepth) - 1;
    for (const auto& col : out.colors)
      for (int k = 0; k < 3; k++)
        ASSERT_LE(col[k], maxv);
    for (auto r : out.reflectances)
      ASSERT_LE(r, maxv);
  } catch (const std::runtime_error&) {
  }
}

// Real data is cut to nothing, to one byte, to a third and by just its last byte, then replaced by
// noise of the same length. The generator has a fixed seed, so a failure can be repeated.
TEST(RahtDamaged, TruncatedAndRandomData)
{
  for (int dims : {1, 3}) {
    RahtCoding c(dims, 10, rahtAps(16));
    const ZELPointSet3 cloud = rahtCloud(3, 600, 32, 10);
    ZELPointSet3 rec = cloud;
    c.encode(rec);
    const auto data = c.data();
    for (size_t keep : {size_t(0), size_t(1), data.size() / 3, data.size() - 1})
      decodeSafely(c, cloud, std::vector<uint8_t>(data.begin(), data.begin() + keep));
    std::mt19937 rng(9);
    for (int t = 0; t < 4; t++) {
      std::vector<uint8_t> noise(data.size());
      for (auto& b : noise)
        b = uint8_t(rng());
      decodeSafely(c, cloud, noise);
    }
  }
}

// Coefficients near 2^31 are scaled by the step, which is 1 at QP 4 and 2^(47/6), about 228, at QP
// 51 even before the bit depth is counted. Such products go far beyond 32 bits, and the mixed
// signs push the sums both ways.
TEST(RahtDamaged, HugeCoefficients)
{
  for (int dims : {1, 3})
    for (bool ext : {false, true})
      for (int qp : {4, 51}) {
        SCOPED_TRACE(std::to_string(dims) + (ext ? " ext" : "") + " qp " + std::to_string(qp));
        auto aps = rahtAps(qp);
        aps.rahtExtension = ext;
        RahtCoding c(dims, 16, aps);
        // A tree with predicted blocks, shared codes and one point alone.
        ZELPointSet3 cloud = rahtCloud(4, 500, 20, 16);
        // Thirty points with extent 1 all land on (40, 40, 40), outside the first cloud's cube.
        cloud.append(rahtCloud(5, 30, 1, 16, {40, 40, 40}));
        for (int32_t m : {INT32_MAX - 3, 1 << 30, 77777})
          decodeSafely(c, cloud, valueStream(c, cloud.getPointCount(), m, uint32_t(m)));
        const ZELPointSet3 one = rahtCloud(6, 1, 4, 16);
        decodeSafely(c, one, valueStream(c, 1, INT32_MAX - 3, 1));
      }
}

TEST(RahtDamaged, PredictionWeightsOfAnyValue)
{
  const ZELPointSet3 dense = rahtCloud(7, 800, 16, 8);
  // One block, the root, which is never predicted.
  const ZELPointSet3 single = rahtCloud(8, 8, 2, 8);
  RahtCoding good(1, 8, rahtAps(22));
  ZELPointSet3 rec = dense;
  // The data is coded with the weights of rahtAps(), not with those of the cases, so for the dense
  // cloud only refusal or acceptance is checked, not the values.
  good.encode(rec);
  const auto data = good.data();

  struct Case {
    std::vector<int> weights;
    bool denseRefused;
  } cases[] = {
    {{0, 0, 0, 0, 0}, true},           // a child with no weight at all
    {{60, 10, 0, 0, 0}, true},         // 60 + 3 x 10 beyond the table
    {{-5, 3, 1, 5, 2}, true},
    {{INT_MAX, INT_MAX, INT_MIN, 1, 1}, true},
    {{1, 1, 1, 1, 1}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.weights[0]) + " " + std::to_string(tc.weights[1]));
    auto aps = rahtAps(22);
    aps.rahtPredParams.rahtPredictionWeights = tc.weights;
    RahtCoding c(1, 8, aps);
    // The parser takes the weights as coded.
    EXPECT_EQ(c.parsedAps().rahtPredParams.rahtPredictionWeights, tc.weights);
    if (tc.denseRefused) {
      EXPECT_THROW(c.decode(dense, data, {}), std::runtime_error);
    } else {
      c.decode(dense, data, {});
    }
    // Where no block is predicted the sums are never formed: the brick
    // decodes as coded.
    RahtCoding s(1, 8, aps);
    // A coder of its own, so that nothing the dense decoding left in c, perhaps broken off by the
    // throw, reaches this round trip.
    s.roundTrip(single);
  }
}

TEST(RahtDamaged, ThresholdsDepthsTypesAndOffsets)
{
  const ZELPointSet3 cloud = rahtCloud(9, 700, 32, 8);
  const ZELPointSet3 next = rahtCloud(10, 700, 32, 8);
  struct Case {
    const char* name;
    int type, depthMinus1, threshold;
  } cases[] = {
    {"depth max", 0, INT_MAX, 2},     {"depth min", 0, INT_MIN, 2},
    {"depth -1", 1, -1, 2},           {"type 1 depth max", 1, INT_MAX, 2},
    {"type 1 depth min", 1, INT_MIN, 2}, {"type 2", 2, 3, 2},
    {"type -7", -7, 3, 2},            {"negative threshold", 0, 2, INT_MIN},
    {"huge threshold", 1, 2, INT_MAX},
  };
  for (const auto& tc : cases)
    for (int dims : {1, 3}) {
      SCOPED_TRACE(std::string(tc.name) + (dims == 3 ? " colour" : " reflectance"));
      auto aps = rahtAps(22);
      aps.attributeInterPredictionEnabled = true;
      aps.rahtInterPredictionType = tc.type;
      aps.rahtInterPredictionDepthMinus1 = tc.depthMinus1;
      aps.rahtPredParams.rahtPredictionThreshold0 = tc.threshold;
      aps.rahtPredParams.rahtPredictionThreshold1 = tc.threshold;
      RahtCoding c(dims, 8, aps);
      const AttributeParameterSet coded = apsAsCoded(c.sps, aps);
      AttributeBrickHeader abh;
      // Three frames in a row: the first without inter prediction, as there is no reference yet,
      // the next two with the frame before as reference. cloud, next and cloud take turns, so the
      // reference comes from the other cloud each time.
      for (int f = 0; f < 3; f++) {
        setRahtInterPrediction(c.encInter, coded, c.desc());
        // Each side is set up from its own copy of the parameters, as coded for the encoder and as
        // parsed for the decoder. Odd types and depths have to end up alike in both, or
        // roundTrip() would find a difference.
        setRahtInterPrediction(c.decInter, c.parsedAps(), c.desc());
        abh.attrInterPredFlag = f > 0;
        c.encInter.enableAttrInterPred = f > 0;
        const ZELPointSet3 rec = c.roundTrip(f % 2 ? next : cloud, abh);
        c.encInter.referencePointCloud = rec;
        c.decInter.referencePointCloud = rec;
      }
    }
}

TEST(RahtDamaged, QpOffsetsOfAnyValue)
{
  const ZELPointSet3 cloud = rahtCloud(11, 500, 32, 8);
  // The extremes se() carries.
  for (int extreme : {INT_MAX, INT_MIN + 1, 1 << 30})
    for (int dims : {1, 3}) {
      AttributeBrickHeader abh;
      // Dividing by -2 turns the sign: INT_MAX gives -1073741823 for the second layer, so the
      // offsets reach far in both directions.
      abh.qpLayerOffsetsLuma = {extreme, extreme / -2};
      abh.qpLayerOffsetsChroma = {extreme, extreme};
      AttributeBrickHeader::QpRegion r;
      r.regionSize = {16, 16, 16};
      r.regionQpOffset[0] = extreme;
      r.regionQpOffset[1] = extreme;
      abh.qpRegions = {r};
      abh.rahtAcCoeffQpOffsetsLuma = {std::vector<int>(7, extreme), std::vector<int>(7, -1)};
      abh.rahtAcCoeffQpOffsetsChroma = {std::vector<int>(7, extreme),
                                        std::vector<int>(7, extreme)};
      RahtCoding c(dims, 8, rahtAps(22));
      // Both sides form the sums in 64 bits; the header as coded decodes
      // to the encoder's reconstruction.
      ZELPointSet3 rec = cloud;
      c.encode(rec, abh);
      const ZELPointSet3 out = c.decode(cloud, c.data(), abh);
      if (dims == 3)
        EXPECT_EQ(out.colors, rec.colors);
      else
        EXPECT_EQ(out.reflectances, rec.reflectances);
      // The same offsets now meet coefficients near the 32-bit limit, where a refusal is accepted
      // too.
      decodeSafely(c, cloud, valueStream(c, cloud.getPointCount(), INT32_MAX - 3, 2), abh);
    }
}

TEST(RahtDamaged, PartialDecodingWarns)
{
  RahtCoding c(3, 8, rahtAps(22));
  const ZELPointSet3 cloud = rahtCloud(12, 400, 32, 8);
  ZELPointSet3 rec = cloud;
  c.encode(rec);
  testing::internal::CaptureStderr();
  ZELPointSet3 fewer = cloud;
  fewer.resize(100);
  // A runtime_error is let go here because the capture has to be ended below whether or not
  // decode() throws one; only the warning counts.
  try {
    c.decode(fewer, c.data(), {}, 1);
  } catch (const std::runtime_error&) {
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Warning: the color values of a partially decoded RAHT brick are not "
                     "meaningful"),
            std::string::npos)
    << err;
}

}  // namespace
