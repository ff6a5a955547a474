/*
 * Checks the sequence parameter set, its attribute parameter lists and the separate attribute
 * parameter inventory. Most tests change a few fields of a minimal set, write it, and compare the
 * bytes or the parsed record with the original. The set is parsed into x, y, z order, so under a
 * permuting axis order it must pass through convertXyzToStv before it equals its source. Parameter
 * lists are also written and parsed on their own, which separates errors in their framing from
 * errors in the surrounding header.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "syntax/hls.h"
#include "syntax/io_hls.h"
#include "syntax_test_util.h"

using namespace zel;
using namespace zel::test;

namespace {

Oid
oidOf(const std::string& hex)
{
  auto bytes = fromHex(hex);
  return Oid{{bytes.begin(), bytes.end()}};
}

// The smallest set: one frame-counter bit, xyz order, nothing else.
SequenceParameterSet
minimalSps()
{
  // Every test built on this relies on its bit positions, so a change here moves the offsets 46,
  // 59 and 63 used below.
  SequenceParameterSet sps;
  sps.frameCtrLsbBits = 1;
  sps.geometry_axis_order = AxisOrder::kXYZ;
  return sps;
}

AttributeDescription
colourAttribute()
{
  // Produces two parameters, the default value and the CICP one. The default needs one entry per
  // component, three here.
  AttributeDescription attr;
  attr.numDimensionsMinus1 = 2;
  attr.bitdepth = 8;
  attr.label.knownLabel = AttributeLabel::kColour;
  attr.params.defaultValue = {10, 20, 30};
  attr.params.cicpParametersPresent = true;
  attr.params.cicpColourPrimaries = 2;
  attr.params.cicpTransferCharacteristics = 2;
  attr.params.colourMatrix = ColourMatrix::Bt709;
  attr.params.cicpVideoFullRange = true;
  return attr;
}

AttributeDescription
exoticAttribute()
{
  // Produces four parameters: scaling first, then the three opaque ones in list order. Between
  // them they cover each body layout an opaque parameter can have in these tests.
  AttributeDescription attr;
  attr.numDimensionsMinus1 = 0;
  attr.instanceId = 3;
  attr.bitdepth = 16;
  attr.label.knownLabel = AttributeLabel::kOid;
  attr.label.oid = oidOf("2A 03");
  attr.params.scalingParametersPresent = true;
  attr.params.attrOffset = -3;
  attr.params.attrScale = 5;
  attr.params.attrScaleFracBits = 2;

  OpaqueAttributeParameter t35;
  t35.paramType = 0;
  // Country code 255 is followed by an extension byte; the expected bytes show FF 07 before the
  // content.
  t35.t35CountryCode = 255;
  t35.t35CountryCodeExtension = 7;
  t35.content = {1, 2, 3};
  OpaqueAttributeParameter byOid;
  byOid.paramType = 1;
  byOid.oid = oidOf("2A 86 48");
  byOid.content = {9, 8};
  OpaqueAttributeParameter other;
  other.paramType = 200;
  other.content = {4, 5, 6, 7};
  attr.params.opaqueParameters = {t35, byOid, other};
  return attr;
}

// The parameter list of one attribute as written on its own.
PayloadBuffer
writtenParameters(const AttributeDescription& desc, const AttributeParameters& p)
{
  PayloadBuffer buf;
  auto bs = makeBitWriter(&buf);
  writeAttributeParameters(desc, bs, p);
  return buf;
}

AttributeParameters
parsedParameters(const AttributeDescription& desc, const PayloadBuffer& buf)
{
  BitReader bs(buf);
  AttributeParameters p;
  // The count is a ue code that rarely ends on a byte boundary, whereas the parameters start on
  // one. Each call then consumes one type, length and body and merges it into the same record,
  // which is why later parameters can override or extend earlier ones.
  const auto num = bs.readUe();
  bs.byteAlign();
  for (uint64_t i = 0; i < num; i++)
    parseAttributeParameter(desc, bs, p);
  return p;
}

}  // namespace

TEST(Sps, MinimalSetIsEightBytes)
{
  const auto sps = minimalSps();
  const auto buf = write(sps);
  EXPECT_EQ(buf.type, kSequenceParameterSet);
  // The extension flag is written as 1 even though the flags it guards are all false.
  EXPECT_EQ(toHex(buf), "00 00 00 00 00 83 DC 90");
  EXPECT_EQ(parseSps(buf), sps);
}

TEST(Sps, EveryHeaderFieldIsSeventeenBytes)
{
  SequenceParameterSet sps;
  sps.profileLeadFlag = true;
  // 21 bits with both ends set, so a shift by one position would spill into the neighbouring
  // flags.
  sps.profileCompatibilityBits = 0x155555;
  sps.profileEntropyContinuationFlag = false;
  sps.profileTrailFlag = true;
  sps.level = 165;
  sps.spsId = 11;
  sps.frameCtrLsbBits = 19;
  sps.sliceTagBits = 12;
  sps.seqOriginBits = 5;
  // Under order 5 this is x, y, z (12, 3, -7), which is the order in the payload.
  sps.seqOrigin = {-7, 12, 3};
  sps.seqSizeBits = 6;
  // Sizes are coded minus one, so 31 fits the six bits as 30, just as the unit lengths 5 and 10
  // travel as 4 and 9.
  sps.seqSizeWhd = {11, 21, 31};
  sps.unitLengthNumerator = 5;
  sps.unitLengthDenominator = 10;
  sps.srcUnit = ScaleUnit::kMetre;
  sps.globalScale.mulLog2 = 3;
  // The remainder takes as many bits as fracBits says, so 9 needs the four bits given below.
  sps.globalScale.numeratorRemainder = 9;
  sps.globalScale.fracBits = 4;
  sps.geometry_axis_order = AxisOrder(5);
  sps.cabac_bypass_stream_enabled_flag = true;
  sps.seqInterPredictionEnabled = true;
  sps.InterEntropyContinuationEnabled = true;

  const auto buf = write(sps);
  EXPECT_EQ(toHex(buf), "D5 55 55 A5 B9 B0 CC 0C 7C EA 3C 51 45 48 59 DB 80");

  auto parsed = parseSps(buf);
  // Parsed coordinates are in x, y, z order until converted.
  EXPECT_EQ(parsed.seqOrigin, Vec3<int>(12, 3, -7));
  EXPECT_EQ(parsed.seqSizeWhd, Vec3<int>(21, 31, 11));
  convertXyzToStv(&parsed);
  EXPECT_EQ(parsed, sps);
}

TEST(Sps, OriginIsSignMagnitudeThenAnUnscaledLog2)
{
  auto sps = minimalSps();
  sps.seqOriginBits = 3;
  sps.seqOrigin = {-5, 0, 7};
  const auto buf = write(sps);
  // After the 46 bits of fixed fields: ue 3, the three components, ue 0.
  EXPECT_EQ(bitString(buf, 64).substr(46), "00100" "1011" "0000" "1110" "1");
  EXPECT_EQ(parseSps(buf), sps);

  // A coded log2 scale of 2 multiplies the origin by four.
  std::string bits = bitString(buf, buf.size() * 8);
  // "011" is ue 2. Later fields move by two bits, which fromBits pads out again.
  bits.replace(63, 1, "011");
  auto scaled = parseSps(fromBits(bits));
  EXPECT_EQ(scaled.seqOrigin, Vec3<int>(-20, 0, 28));
}

TEST(Sps, ExtensionFlagGatesTheInterAndBypassFlags)
{
  auto sps = minimalSps();
  sps.seqInterPredictionEnabled = true;
  sps.InterEntropyContinuationEnabled = true;
  sps.bypassBinCodingWithoutProbUpdate = true;
  EXPECT_EQ(parseSps(write(sps)), sps);

  // The extension flag is bit 59 of the minimal layout; clearing it leaves
  // all three false whatever follows.
  std::string bits = bitString(write(sps), 59) + "0" + "111";
  auto parsed = parseSps(fromBits(bits));
  EXPECT_FALSE(parsed.seqInterPredictionEnabled);
  EXPECT_FALSE(parsed.InterEntropyContinuationEnabled);
  EXPECT_FALSE(parsed.bypassBinCodingWithoutProbUpdate);

  // Inter entropy continuation travels only with inter prediction.
  sps.seqInterPredictionEnabled = false;
  auto back = parseSps(write(sps));
  EXPECT_FALSE(back.InterEntropyContinuationEnabled);
  EXPECT_TRUE(back.bypassBinCodingWithoutProbUpdate);
}

TEST(Sps, NegativeScaleAndZeroUnitLengthTravelAsWrappedUe)
{
  auto sps = minimalSps();
  // 1/2 has mulLog2 -1, and a unit length of 0 coded minus one is also -1. Each becomes 2^32 - 1
  // as unsigned, whose ue code has 32 zeros and 33 further bits.
  sps.globalScale = SequenceParameterSet::GlobalScale(Rational(1, 2));
  ASSERT_EQ(sps.globalScale.mulLog2, -1);
  sps.unitLengthNumerator = 0;
  sps.unitLengthDenominator = 0;
  const auto buf = write(sps);
  // Three 65-bit codes replace three 1-bit codes.
  EXPECT_EQ(buf.size(), 8u + 24u);
  const auto parsed = parseSps(buf);
  EXPECT_EQ(parsed, sps);
  EXPECT_EQ(parsed.globalScale.mulLog2, -1);
  EXPECT_EQ(parsed.unitLengthNumerator, 0);
}

TEST(Sps, RoundTripsOverConfigurations)
{
  struct Case { int originBits; Vec3<int> origin; int sizeBits; Vec3<int> size; int order; };
  // The widths sit at the limits of the values: 31 bits hold INT32_MAX, but the magnitude of
  // INT32_MIN is 2^31 and needs 32. With width 0 no components are coded and the sizes stay zero.
  const Case cases[] = {
    {0, {0, 0, 0}, 0, {0, 0, 0}, 0},
    {1, {-1, 1, 0}, 1, {1, 2, 2}, 2},
    {31, {INT32_MAX, -INT32_MAX, 5}, 31, {INT32_MAX, 1, 77}, 3},
    {32, {INT32_MIN, 0, -1}, 32, {INT32_MAX, 1, 1}, 6},
    {16, {-300, 65535, 0}, 20, {1000000, 1, 3}, 7},
  };
  for (const auto& c : cases) {
    auto sps = minimalSps();
    sps.seqOriginBits = c.originBits;
    sps.seqOrigin = c.origin;
    sps.seqSizeBits = c.sizeBits;
    sps.seqSizeWhd = c.size;
    sps.geometry_axis_order = AxisOrder(c.order);
    // 31 is the largest value for these two five-bit fields.
    sps.frameCtrLsbBits = 31;
    sps.sliceTagBits = 31;
    sps.entropyContinuationEnabled = true;
    sps.attributeSets = {colourAttribute()};
    auto parsed = parseSps(write(sps));
    // Orders 2, 3 and 6 permute the axes, so the comparison depends on this step.
    convertXyzToStv(&parsed);
    EXPECT_EQ(parsed, sps) << c.originBits;
  }
}

TEST(Sps, TwoAttributesWithEveryParameterKind)
{
  auto sps = minimalSps();
  sps.seqOriginBits = 1;
  sps.attributeSets = {colourAttribute(), exoticAttribute()};
  const auto buf = write(sps);
  // From 04 03 to 6D 40 the bytes match those of the colour list written alone. 28 begins with
  // 00101, ue 4, the count for the second attribute.
  EXPECT_EQ(
    toHex(buf),
    "00 00 00 00 00 81 01 ED B8 8D 80 04 03 0A 14 1E 02 02 6D 40 90 20 02 2A "
    "03 28 03 03 7C 95 80 00 05 FF 07 01 02 03 01 06 03 2A 86 48 09 08 C8 04 "
    "04 05 06 07 24");
  const auto parsed = parseSps(buf);
  EXPECT_EQ(parsed.attributeSets, sps.attributeSets);
  EXPECT_EQ(parsed, sps);
}

TEST(AttributeParameters, ColourDefaultsAndCicpAreTenBytes)
{
  const auto attr = colourAttribute();
  const auto buf = writtenParameters(attr, attr.params);
  // 60 holds ue 2 and padding. Each parameter is then a type byte, a length byte and its body:
  // type 4 with three values, type 2 with two bytes.
  EXPECT_EQ(toHex(buf), "60 04 03 0A 14 1E 02 02 6D 40");
  EXPECT_EQ(parsedParameters(attr, buf), attr.params);
}

TEST(AttributeParameters, NoParametersIsOneBitAligned)
{
  AttributeDescription attr;
  attr.bitdepth = 8;
  EXPECT_EQ(toHex(writtenParameters(attr, attr.params)), "80");
}

TEST(AttributeParameters, ScalingBodyAndLength)
{
  AttributeDescription attr;
  attr.bitdepth = 8;
  attr.params.scalingParametersPresent = true;
  attr.params.attrOffset = 0;
  attr.params.attrScale = 1;
  attr.params.attrScaleFracBits = 0;
  const auto buf = writtenParameters(attr, attr.params);
  // 42 C0 is 010 0 0 010 1 1: offset width 1 with magnitude and sign zero, scale width 1 with
  // value 1, then ue 0 for the fractional bits.
  EXPECT_EQ(toHex(buf), "40 03 02 42 C0");

  PayloadBuffer body;
  auto bs = makeBitWriter(&body);
  writeAttrParamScaling(bs, attr.params);
  EXPECT_EQ(toHex(body), "42 C0");

  // Wide values round-trip, the length byte following the body.
  struct Case { int offset, scale, fracBits; };
  const Case cases[] = {
    {INT32_MIN + 1, INT32_MAX, 31}, {-1, 0, 0}, {1 << 20, 3, 7}};
  for (const auto& c : cases) {
    attr.params.attrOffset = c.offset;
    attr.params.attrScale = c.scale;
    attr.params.attrScaleFracBits = c.fracBits;
    const auto wide = writtenParameters(attr, attr.params);
    // Count, type and length take one byte each, so the body is the buffer less three.
    EXPECT_EQ(size_t(uint8_t(wide[2])), wide.size() - 3);
    EXPECT_EQ(parsedParameters(attr, wide), attr.params) << c.offset;
  }
}

TEST(AttributeParameters, OpaqueLengthBytes)
{
  const auto attr = exoticAttribute();
  struct Case { int index; int length; };
  // The length covers everything after itself: two country code bytes plus 3, an identifier length
  // byte plus 3 and 2, or 4 bytes of plain content.
  const Case cases[] = {{0, 5}, {1, 6}, {2, 4}};
  for (const auto& c : cases) {
    AttributeParameters p;
    p.opaqueParameters = {attr.params.opaqueParameters[c.index]};
    const auto buf = writtenParameters(attr, p);
    EXPECT_EQ(uint8_t(buf[1]), p.opaqueParameters[0].paramType);
    EXPECT_EQ(int(uint8_t(buf[2])), c.length) << c.index;
    EXPECT_EQ(parsedParameters(attr, buf), p) << c.index;
  }
}

TEST(AttributeParameters, UnknownTypeIsCarriedAsOpaque)
{
  AttributeDescription attr;
  attr.bitdepth = 8;
  // Type C8 is 200, which has no layout of its own, so the length alone tells how much to keep.
  const auto buf = fromHex("40 C8 04 0A 0B 0C 0D");
  const auto p = parsedParameters(attr, buf);
  ASSERT_EQ(p.opaqueParameters.size(), 1u);
  EXPECT_EQ(p.opaqueParameters[0].paramType, 200);
  EXPECT_EQ(p.opaqueParameters[0].content, std::vector<uint8_t>({10, 11, 12, 13}));
}

TEST(AttributeParameters, LaterKnownParametersOverwriteEarlierOnes)
{
  // Two scaling parameters: offset 0 scale 1, then offset 0 scale 1 with
  // fractional bits 1; the second wins.
  AttributeDescription attr;
  attr.bitdepth = 8;
  // Only the last body differs: its tail 010 is ue 1 where the first has ue 0. Overwritten scaling
  // must not leave a copy among the opaque parameters.
  const auto p = parsedParameters(attr, fromHex("60 03 02 42 C0 03 02 42 A0"));
  EXPECT_EQ(p.attrScaleFracBits, 1);
  EXPECT_TRUE(p.scalingParametersPresent);
  EXPECT_TRUE(p.opaqueParameters.empty());
}

TEST(AttributeParamInventory, WritesParsesAndAppendsOpaqueParameters)
{
  auto sps = minimalSps();
  // Seven bits hold counters up to 127, enough for 101.
  sps.frameCtrLsbBits = 7;
  sps.attributeSets = {colourAttribute(), exoticAttribute()};

  AttributeParamInventoryHdr hdr;
  hdr.spsId = 9;
  hdr.frameCtrLsb = 101;
  hdr.attrIdx = 1;
  const auto& desc = sps.attributeSets[1];
  const auto buf = write(sps, hdr, desc.params);
  EXPECT_EQ(buf.type, kAttributeParamInventory);
  // The header can be read without a sequence set, so a caller can learn the attribute index
  // before choosing a description.
  EXPECT_EQ(parseAttrParamInventoryHdr(buf), hdr);

  AttributeParameters params;
  parseAttrParamInventory(desc, buf, params);
  EXPECT_EQ(params, desc.params);

  // Opaque parameters accumulate; the scaling parameter is replaced.
  parseAttrParamInventory(desc, buf, params);
  // Parsing adds to the record it is given, 3 + 3 here, so a caller wanting only this payload's
  // parameters must pass a fresh one.
  EXPECT_EQ(params.opaqueParameters.size(), 6u);
  EXPECT_EQ(params.attrOffset, -3);

  // A decoder holding the set has the attribute index checked.
  AttributeParameters viaSps;
  EXPECT_EQ(parseAttrParamInventory(sps, buf, viaSps), hdr);
  EXPECT_EQ(viaSps, desc.params);
  // With one attribute left, index 1 is out of range and the overload taking the set throws.
  sps.attributeSets.resize(1);
  EXPECT_THROW(parseAttrParamInventory(sps, buf, viaSps), std::runtime_error);
}
