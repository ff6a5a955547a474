/*
 * Checks attribute brick coding at two levels: the raw coder called directly against hand-worked
 * bytes, and the encoder and decoder from the factories run as a pair. CodingSetup supplies the
 * parameter sets and brick header, and a coded payload starts with that header, so the tests step
 * over it before they look at values. The round trip parses the header back out of the payload and
 * gives the decoder that result instead of the encoder's own. The last test codes no values: it
 * compares a parameter set that went through write and parse with the one apsAsCoded returns.
 */
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "attribute/AttributeDecoder.h"
#include "attribute/AttributeEncoder.h"
#include "attribute/attribute_raw_decoder.h"
#include "attribute/attribute_raw_encoder.h"
#include "syntax/io_hls.h"

using namespace zel;

namespace {

// One attribute in one sequence parameter set; everything but the transform type keeps its
// default. desc() returns a reference into sps.attributeSets, so it lasts only as long as the
// setup and dangles if another description is pushed and the vector reallocates.
struct CodingSetup {
  SequenceParameterSet sps;
  AttributeParameterSet aps;
  AttributeBrickHeader abh;

  CodingSetup(int dims, int bitdepth, AttributeEncoding t)
  {
    AttributeDescription d;
    d.numDimensionsMinus1 = dims - 1;
    d.bitdepth = bitdepth;
    // Three dimensions mean colour and any other count reflectance. The bit depth is stored
    // unchecked, which lets the tests pass 0 and 17 on to the coders.
    d.label.knownLabel = dims == 3 ? AttributeLabel::kColour : AttributeLabel::kReflectance;
    sps.attributeSets.push_back(d);
    aps.transformType = t;
  }

  const AttributeDescription& desc() const { return sps.attributeSets[0]; }

  // Writes the header alone into a scratch payload and measures it. The result fits a coded
  // payload only while sps, aps and abh are what they were when it was coded.
  size_t headerSize() const
  {
    PayloadBuffer b(kAttributeBrick);
    write(sps, aps, abh, &b);
    return b.size();
  }
};

// Copies what follows the first header bytes; header must not exceed b.size(), and an equal size
// gives an empty vector.
std::vector<uint8_t>
dataOf(const PayloadBuffer& b, size_t header)
{
  return std::vector<uint8_t>(b.begin() + ptrdiff_t(header), b.end());
}

TEST(AttrRaw, ByteVectors)
{
  struct Case {
    int dims, bitdepth;
    std::vector<std::vector<uint16_t>> values;
    std::vector<uint8_t> bytes;
  };
  // Values are packed from the most significant bit with no gaps, and the last byte is filled up
  // with zero bits. At 10 bits, 5 and 255 are 0000000101 and 0011111111, which regroup as 00000001
  // 01001111 11110000, or 01 4F F0. A bit depth of 0 or an empty cloud adds no bytes after the
  // header.
  const Case cases[] = {
    {1, 8, {{5}, {255}}, {0x05, 0xFF}},
    {1, 10, {{5}, {255}}, {0x01, 0x4F, 0xF0}},
    {3, 4, {{1, 2, 3}}, {0x12, 0x30}},
    {1, 4, {{0x1F}}, {0xF0}},  // high bits beyond the bit depth are dropped
    {1, 0, {{7}, {9}}, {}},
    {1, 8, {}, {}},
  };
  for (const auto& c : cases) {
    CodingSetup s(c.dims, c.bitdepth, AttributeEncoding::Raw);
    ZELPointSet3 cloud;
    cloud.resize(c.values.size());
    if (c.dims == 3)
      cloud.setColorsPresent(true);
    else
      cloud.setReflectancesPresent(true);
    for (size_t i = 0; i < c.values.size(); i++) {
      if (c.dims == 3)
        cloud.colors[i] = {c.values[i][0], c.values[i][1], c.values[i][2]};
      else
        cloud.reflectances[i] = c.values[i][0];
    }
    PayloadBuffer out(kAttributeBrick);
    AttrRawEncoder::encode(s.sps, s.desc(), s.aps, s.abh, cloud, &out);
    EXPECT_EQ(dataOf(out, s.headerSize()), c.bytes);
  }
}

TEST(AttrRaw, DecoderForms)
{
  // The decoder is given only the bytes after the header, so the arrays below hold none. One cloud
  // serves all the calls, and each must overwrite what the last one left.
  CodingSetup s(1, 8, AttributeEncoding::Raw);
  ZELPointSet3 cloud;
  cloud.resize(3);
  cloud.setReflectancesPresent(true);

  // Variable length: a byte count, then that many bytes.
  s.aps.rawAttrVariableLength = true;
  // The bytes of a value come high byte first: 02 12 34 gives 0x1234. A count of 0, as in the last
  // entry, has no bytes after it and gives 0.
  const uint8_t var[] = {0x01, 0x7F, 0x02, 0x12, 0x34, 0x00};
  AttrRawDecoder::decode(s.desc(), s.aps, s.abh, var, sizeof var, cloud);
  EXPECT_EQ(cloud.reflectances, (std::vector<uint16_t>{127, 0x1234, 0}));

  // Only the low 16 bits of a longer value are kept.
  const uint8_t wide[] = {0x03, 0xAB, 0xCD, 0xEF};
  AttrRawDecoder::decode(s.desc(), s.aps, s.abh, wide, sizeof wide, cloud);
  EXPECT_EQ(cloud.reflectances[0], 0xCDEF);

  // Data that ends early reads as zeros.
  s.aps.rawAttrVariableLength = false;
  const uint8_t shortData[] = {0x09};
  AttrRawDecoder::decode(s.desc(), s.aps, s.abh, shortData, sizeof shortData, cloud);
  EXPECT_EQ(cloud.reflectances, (std::vector<uint16_t>{9, 0, 0}));
  // The 9 from the call before must turn into 0: missing data sets a value and does not leave the
  // old one standing.
  AttrRawDecoder::decode(s.desc(), s.aps, s.abh, nullptr, 0, cloud);
  EXPECT_EQ(cloud.reflectances, (std::vector<uint16_t>{0, 0, 0}));

  // Values are stored in 16 bits, so a depth of 17 has to be refused with an exception.
  CodingSetup deep(1, 17, AttributeEncoding::Raw);
  EXPECT_THROW(AttrRawDecoder::decode(deep.desc(), deep.aps, deep.abh, var, 2, cloud),
               std::runtime_error);
}

// The same seed gives the same cloud, since the draws inside braces run left to right. extent must
// be positive, and bitdepth at most 16 for the values to fit uint16_t.
ZELPointSet3
randomCloud(uint32_t seed, int n, int extent, int bitdepth)
{
  std::mt19937 rng(seed);
  ZELPointSet3 c;
  c.resize(size_t(n));
  c.setColorsPresent(true);
  c.setReflectancesPresent(true);
  const uint32_t maxv = (1u << bitdepth) - 1;
  for (int i = 0; i < n; i++) {
    c.positions[size_t(i)] = {int32_t(rng() % extent), int32_t(rng() % extent),
                              int32_t(rng() % extent)};
    c.colors[size_t(i)] = {uint16_t(rng() & maxv), uint16_t(rng() & maxv),
                           uint16_t(rng() & maxv)};
    c.reflectances[size_t(i)] = uint16_t(rng() & maxv);
  }
  return c;
}

TEST(AttrFrame, RawRoundTripThroughTheFactories)
{
  for (int dims : {1, 3}) {
    for (int bitdepth : {1, 8, 12, 16}) {
      CodingSetup s(dims, bitdepth, AttributeEncoding::Raw);
      // The seed differs for every pair, from 101 to 316. With 333 points some payloads end inside
      // a byte: one dimension at 1 bit fills 41 bytes and 5 bits.
      ZELPointSet3 cloud = randomCloud(uint32_t(dims * 100 + bitdepth), 333, 1000, bitdepth);
      const ZELPointSet3 input = cloud;

      AttributeContexts encCtx, decCtx;
      encCtx[7] = 1234;  // contexts a raw brick must leave alone
      decCtx[7] = 1234;
      AttributeInterPredParams inter;
      PayloadBuffer out(kAttributeBrick);
      auto enc = makeAttributeEncoder();
      enc->encode(s.sps, s.desc(), s.aps, s.abh, encCtx, cloud, &out, inter);
      EXPECT_EQ(cloud.colors, input.colors);  // raw coding is lossless
      EXPECT_EQ(cloud.reflectances, input.reflectances);

      int header = 0;
      const auto parsed = parseAbh(s.sps, s.aps, out, &header);
      ZELPointSet3 decoded = input;
      // Only the positions survive from the input; with both attributes cleared, a match below can
      // come only from decoded data.
      for (auto& c : decoded.colors)
        c = {0, 0, 0};
      for (auto& r : decoded.reflectances)
        r = 0;
      auto dec = makeAttributeDecoder();
      // 332 is the point count less one and must change together with the 333 above. The data
      // pointer and size both skip the header length that parseAbh reported.
      dec->decode(s.sps, s.desc(), s.aps, parsed, 332, 0,
                  reinterpret_cast<const uint8_t*>(out.data()) + header,
                  out.size() - size_t(header), decCtx, decoded, inter);
      if (dims == 3)
        EXPECT_EQ(decoded.colors, input.colors);
      else
        EXPECT_EQ(decoded.reflectances, input.reflectances);
      EXPECT_EQ(encCtx[7], 1234);
      EXPECT_EQ(decCtx[7], 1234);
      EXPECT_EQ(encCtx, decCtx);
      EXPECT_TRUE(enc->isReusable(s.aps, s.abh));
    }
  }
}

// The encoder codes with the parameter set as the decoder parses it; that
// copy must agree with a real write and parse.
TEST(AttrFrame, ParameterSetAsCodedMatchesTheParser)
{
  SequenceParameterSet sps;
  sps.geometry_axis_order = AxisOrder::kZYX;
  // Fields are filled in whether or not a case's transform uses them. Where the parser ends up
  // with another value for a field, apsAsCoded has to give that same value.
  auto base = []() {
    AttributeParameterSet a;
    a.numberOfNearestNeighborsInPredictionMinus1 = 2;
    // Three different components, so that an axis swapped on one side only shows up.
    a.lod_neigh_bias = {1, 2, 3};
    a.levelOfDetailCount = 3;
    a.lodSamplingPeriod = {4, 4, 4};
    a.dist2 = 5;
    a.intraLodPredictionSkipLayers = 5;
    a.intraLodSearchRange = 1100000;
    a.interLodSearchRange = 1100000;
    a.max_num_direct_predictors = 3;
    a.adaptivePredictionThreshold = 64;
    a.quantNeighWeight[0] = 16;
    a.quantNeighWeight[1] = 8;
    a.quantNeighWeight[2] = 4;
    a.max_points_per_sort_log2_plus1 = 3;
    a.predictionWithDistributionEnabled = true;
    a.predWeightBlending = true;
    a.interComponentPredictionEnabled = true;
    a.lastComponentPredictionEnabled = true;
    a.attributeInterPredictionEnabled = true;
    a.attrInterPredSearchRange = 128;
    a.max_neigh_rangeMinus1 = 4;
    return a;
  };
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*apply)(AttributeParameterSet&);
  };
  // Some cases switch a feature off and leave its companions set: "single level" still has three
  // sampling periods, and "no direct" still has a threshold of 64.
  const Case cases[] = {
    {"pred", [](auto& a) { a.transformType = AttributeEncoding::Pred; }},
    {"lift", [](auto& a) { a.transformType = AttributeEncoding::Lift; }},
    {"raw", [](auto& a) { a.transformType = AttributeEncoding::Raw; }},
    {"raht", [](auto& a) { a.transformType = AttributeEncoding::RAHT; }},
    {"periodic", [](auto& a) { a.transformType = AttributeEncoding::Pred; a.lodDecimator = LodDecimationMethod::Periodic; }},
    {"centroid", [](auto& a) { a.transformType = AttributeEncoding::Lift; a.lodDecimator = LodDecimationMethod::Centroid; }},
    {"single level", [](auto& a) { a.transformType = AttributeEncoding::Pred; a.levelOfDetailCount = 0; a.canonical_point_order_flag = true; }},
    {"scalable", [](auto& a) { a.transformType = AttributeEncoding::Lift; a.aps_scalable_enable_flag = true; }},
    {"two neighbours", [](auto& a) { a.transformType = AttributeEncoding::Pred; a.numberOfNearestNeighborsInPredictionMinus1 = 1; }},
    {"no direct", [](auto& a) { a.transformType = AttributeEncoding::Pred; a.max_num_direct_predictors = 0; }},
  };
  for (const auto& c : cases) {
    for (bool lead : {false, true}) {
      AttributeParameterSet a = base();
      c.apply(a);
      // Both write and apsAsCoded read sps, so the flag has to be set before either call.
      sps.profileLeadFlag = lead;
      AttributeParameterSet parsed = parseAps(write(sps, a));
      // parseAps is given no sequence parameter set and so cannot know the axis order; this
      // separate step applies it. apsAsCoded is expected to return the converted form already.
      convertXyzToStv(sps, &parsed);
      const AttributeParameterSet coded = apsAsCoded(sps, a);
      SCOPED_TRACE(std::string(c.name) + (lead ? " without extension" : ""));
      EXPECT_EQ(coded.transformType, parsed.transformType);
      EXPECT_EQ(coded.numberOfNearestNeighborsInPredictionMinus1,
                parsed.numberOfNearestNeighborsInPredictionMinus1);
      EXPECT_EQ(coded.interLodSearchRange, parsed.interLodSearchRange);
      EXPECT_EQ(coded.intraLodSearchRange, parsed.intraLodSearchRange);
      // For raw and RAHT the two sides may differ in this field, and the test accepts that.
      if (a.transformType == AttributeEncoding::Pred || a.transformType == AttributeEncoding::Lift) {
        EXPECT_EQ(coded.lod_neigh_bias, parsed.lod_neigh_bias);
      }
      EXPECT_EQ(coded.lastComponentPredictionEnabled, parsed.lastComponentPredictionEnabled);
      EXPECT_EQ(coded.aps_scalable_enable_flag, parsed.aps_scalable_enable_flag);
      EXPECT_EQ(coded.max_neigh_rangeMinus1, parsed.max_neigh_rangeMinus1);
      EXPECT_EQ(coded.levelOfDetailCount, parsed.levelOfDetailCount);
      EXPECT_EQ(coded.canonical_point_order_flag, parsed.canonical_point_order_flag);
      EXPECT_EQ(coded.lodDecimator, parsed.lodDecimator);
      EXPECT_EQ(coded.lodSamplingPeriod, parsed.lodSamplingPeriod);
      EXPECT_EQ(coded.dist2, parsed.dist2);
      EXPECT_EQ(coded.sliceDist2DeltasPresent, parsed.sliceDist2DeltasPresent);
      EXPECT_EQ(coded.max_num_direct_predictors, parsed.max_num_direct_predictors);
      EXPECT_EQ(coded.adaptivePredictionThreshold, parsed.adaptivePredictionThreshold);
      EXPECT_EQ(coded.direct_avg_predictor_disabled_flag, parsed.direct_avg_predictor_disabled_flag);
      EXPECT_EQ(coded.intraLodPredictionSkipLayers, parsed.intraLodPredictionSkipLayers);
      EXPECT_EQ(coded.interComponentPredictionEnabled, parsed.interComponentPredictionEnabled);
      EXPECT_EQ(coded.predWeightBlending, parsed.predWeightBlending);
      for (int i = 0; i < 3; i++)
        EXPECT_EQ(coded.quantNeighWeight[i], parsed.quantNeighWeight[i]) << i;
      EXPECT_EQ(coded.attributeInterPredictionEnabled, parsed.attributeInterPredictionEnabled);
      EXPECT_EQ(coded.attrInterPredSearchRange, parsed.attrInterPredSearchRange);
      EXPECT_EQ(coded.max_points_per_sort_log2_plus1, parsed.max_points_per_sort_log2_plus1);
      EXPECT_EQ(coded.predictionWithDistributionEnabled,
                parsed.predictionWithDistributionEnabled);
      // Neither base() nor any case sets the fields from here on, so only their defaults are
      // compared.
      EXPECT_EQ(coded.rawAttrVariableLength, parsed.rawAttrVariableLength);
      EXPECT_EQ(coded.qpMinus4, parsed.qpMinus4);
      EXPECT_EQ(coded.qpChromaOffset, parsed.qpChromaOffset);
    }
  }
}

}  // namespace
