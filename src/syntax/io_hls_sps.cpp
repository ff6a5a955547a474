/*
 * Codes the sequence parameter set, the attribute parameters it carries for its attributes, and
 * the separate inventory payload that carries such parameters for one attribute. Both payloads
 * share one list format: a count, then byte-aligned entries made of a type byte, a length byte and
 * a body. The writer must know a body's length before writing it, so some bodies go first through
 * a counting writer and then through the real one. The parser interprets three types and keeps the
 * others as opaque entries, which the writer emits again after the typed ones. Counts are checked
 * against the remaining bits before the loops or allocations that depend on them.
 */
#include "syntax/io_hls.h"

// Object identifiers, attribute parameters and their inventory, and the sequence parameter set.

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/IntMath.h"
#include "syntax/io_hls_internal.h"

namespace zel {

using namespace hls_detail;

//============================================================================
// Object identifiers

template <typename T>
void
writeOid(BitWriter<T>& bs, const Oid& oid)
{
  // The length field has seven bits.
  assert(oid.contents.size() <= 127);
  // This bit and the seven length bits make up one byte, so an identifier that starts on a byte
  // boundary also ends on one.
  bs.write(0);
  bs.writeUn(7, oid.contents.size());
  for (uint8_t octet : oid.contents)
    bs.writeUn(8, octet);
}

// The template body lives in this source file, so the writer types used elsewhere need explicit
// instantiations. The counting variant is there for measuring lengths.
template void writeOid(PayloadBitWriter&, const Oid&);
template void writeOid(CountingBitWriter&, const Oid&);

// The seven-bit length bounds the allocation to 127 octets, so no check against the remaining data
// is made.
void
readOid(BitReader& bs, Oid* oid)
{
  // Skips the leading bit that writeOid sets to 0; its value is not examined.
  bs.read();
  const int n = int(bs.readUn(7));
  oid->contents.resize(n);
  for (auto& octet : oid->contents)
    octet = uint8_t(bs.readUn(8));
}

//============================================================================
// Attribute parameters

template <typename T>
void
writeAttrParamScaling(BitWriter<T>& bs, const AttributeParameters& p)
{
  // Negating in unsigned arithmetic gives the right magnitude even for INT_MIN, where a signed
  // negation would overflow.
  const uint32_t offsetMag = p.attrOffset < 0 ? 0 - uint32_t(p.attrOffset)
                                              : uint32_t(p.attrOffset);
  // Number of magnitude bits, at least 1. An offset of -5 has magnitude 5, whose ilog2 is 2, so 3
  // bits are used; an offset of 0 still takes 1.
  const int nOff = std::max(ilog2(offsetMag), 0) + 1;
  bs.writeUe(nOff);
  bs.writeSn(nOff, p.attrOffset);

  // The same rule without a sign: a scale of 256 has ilog2 8 and takes 9 bits.
  const int nScale = std::max(ilog2(uint32_t(p.attrScale)), 0) + 1;
  bs.writeUe(nScale);
  bs.writeUn(nScale, uint32_t(p.attrScale));

  bs.writeUe(uint32_t(p.attrScaleFracBits));
  // The alignment belongs to the body, so the counting pass includes the padding in the length.
  bs.byteAlign();
}

template void writeAttrParamScaling(PayloadBitWriter&, const AttributeParameters&);
template void writeAttrParamScaling(CountingBitWriter&, const AttributeParameters&);

namespace {

// Run twice per parameter, once to count and once to write. Both passes must emit the same bits,
// or the length byte would not match the body.
template <typename T>
void
writeCicpBody(BitWriter<T>& bs, const AttributeParameters& p)
{
  bs.writeUe(uint32_t(p.cicpColourPrimaries));
  bs.writeUe(uint32_t(p.cicpTransferCharacteristics));
  bs.writeUe(uint8_t(p.colourMatrix));
  bs.write(p.cicpVideoFullRange);
  bs.byteAlign();
}

// The length byte keeps only the low 8 bits of a body's size.
void
assertBodyLength(int length)
{
  (void)length;
  // The cast above keeps builds with NDEBUG from warning about an unused parameter.
  assert(length >= 0 && length <= 255);
}

}  // namespace

template <typename T>
void
writeAttributeParameters(
  const AttributeDescription& desc, BitWriter<T>& bs,
  const AttributeParameters& p)
{
  // Must equal the number of entries written below. A default value, scaling parameters and two
  // opaque entries give 4.
  const int num = int(!p.defaultValue.empty()) + int(p.cicpParametersPresent)
    + int(p.scalingParametersPresent) + int(p.opaqueParameters.size());
  bs.writeUe(num);
  // Starts the entries on a byte boundary. The counting passes begin at a boundary too, so their
  // padding agrees with that of the real pass.
  bs.byteAlign();

  if (!p.defaultValue.empty()) {
    const int numComponents = desc.numDimensionsMinus1 + 1;
    assert(int(p.defaultValue.size()) >= numComponents);
    // Rounds up to whole bytes: 3 components of 10 bits are 30 bits, and (30 + 7) / 8 = 4. No
    // counting pass is needed, as the size follows directly from the description.
    const int length = (numComponents * desc.bitdepth + 7) / 8;
    assertBodyLength(length);
    bs.writeUn(8, uint8_t(AttributeParameterType::kDefaultValue));
    bs.writeUn(8, length);
    // Writes as many values as the description has components; further entries in defaultValue are
    // ignored.
    for (int i = 0; i < numComponents; i++)
      bs.writeUn(desc.bitdepth, uint32_t(p.defaultValue[i]));
    bs.byteAlign();
  }

  if (p.cicpParametersPresent) {
    int length = 0;
    // Measures the body without storing it, because the length byte goes in front of it.
    CountingBitWriter counter{InsertionCounter(&length)};
    writeCicpBody(counter, p);
    assertBodyLength(length);
    bs.writeUn(8, uint8_t(AttributeParameterType::kCicp));
    bs.writeUn(8, length);
    writeCicpBody(bs, p);
  }

  if (p.scalingParametersPresent) {
    int length = 0;
    CountingBitWriter counter{InsertionCounter(&length)};
    writeAttrParamScaling(counter, p);
    assertBodyLength(length);
    bs.writeUn(8, uint8_t(AttributeParameterType::kScaling));
    bs.writeUn(8, length);
    writeAttrParamScaling(bs, p);
  }

  for (const auto& op : p.opaqueParameters) {
    // The length covers the type-specific prefix as well as the content. Ten content bytes under
    // country code 255 give 12, since that code is followed by an extension byte.
    int length = int(op.content.size());
    if (op.paramType == uint8_t(AttributeParameterType::kItuT35))
      length += op.t35CountryCode == 255 ? 2 : 1;
    else if (op.paramType == uint8_t(AttributeParameterType::kOid))
      length += lengthOid(op.oid);
    assertBodyLength(length);

    bs.writeUn(8, op.paramType);
    bs.writeUn(8, length);
    if (op.paramType == uint8_t(AttributeParameterType::kItuT35)) {
      bs.writeUn(8, uint32_t(op.t35CountryCode));
      if (op.t35CountryCode == 255)
        bs.writeUn(8, uint32_t(op.t35CountryCodeExtension));
    } else if (op.paramType == uint8_t(AttributeParameterType::kOid)) {
      writeOid(bs, op.oid);
    }
    for (uint8_t byte : op.content)
      bs.writeUn(8, byte);
  }
}

template void writeAttributeParameters(
  const AttributeDescription&, PayloadBitWriter&, const AttributeParameters&);
template void writeAttributeParameters(
  const AttributeDescription&, CountingBitWriter&, const AttributeParameters&);

// Reads one entry and merges it into p. A repeated typed parameter overwrites the earlier one,
// while opaque entries accumulate. The reader must stand on the type byte, at a byte boundary.
void
parseAttributeParameter(
  const AttributeDescription& desc, BitReader& bs, AttributeParameters& p)
{
  FieldReader rd("attribute parameter", bs);
  const int type = int(rd.u(8));
  // Used for the opaque entries below. The three interpreted types find their end by their own
  // syntax and the alignment that follows.
  const int length = int(rd.u(8));

  switch (AttributeParameterType(type)) {
  case AttributeParameterType::kScaling: {
    const int nOff = rd.limit("attrOffset bit count", rd.ue("attrOffset bit count"), 32);
    p.attrOffset = rd.snInt(nOff, "attrOffset");
    const int nScale =
      rd.limit("attrScale bit count", rd.ue("attrScale bit count"), 32);
    // A width of 0 means a scale of 0, with no bits read.
    p.attrScale = nScale < 1 ? 0 : rd.uInt(nScale, "attrScale");
    p.attrScaleFracBits = rd.ueInt("attrScaleFracBits");
    p.scalingParametersPresent = true;
    rd.byteAlign();
    return;
  }

  case AttributeParameterType::kDefaultValue: {
    // Checked here as well as in parseSps, because the description may come straight from a caller
    // of parseAttrParamInventory.
    if (desc.bitdepth < 1 || uint32_t(desc.bitdepth) > kMaxBitdepth)
      rd.fail(
        "default values of bitdepth " + std::to_string(desc.bitdepth)
        + " outside 1 to 32");
    if (desc.numDimensionsMinus1 < 0
        || uint64_t(desc.numDimensionsMinus1) >= kMaxAttributeComponents)
      rd.fail(
        "default values for numDimensionsMinus1 "
        + std::to_string(desc.numDimensionsMinus1));
    // Three components of 16 bits need 48 remaining bits; with fewer the count is refused before
    // the resize.
    const auto n = rd.count(
      "default value count", uint64_t(desc.numDimensionsMinus1) + 1,
      uint64_t(desc.bitdepth));
    p.defaultValue.resize(n);
    for (auto& value : p.defaultValue)
      value = int(uint32_t(rd.u(desc.bitdepth)));
    rd.byteAlign();
    return;
  }

  case AttributeParameterType::kCicp:
    p.cicpColourPrimaries = rd.ueInt("cicpColourPrimaries");
    p.cicpTransferCharacteristics = rd.ueInt("cicpTransferCharacteristics");
    // Keeps the low 8 bits, matching the cast in writeCicpBody.
    p.colourMatrix = ColourMatrix(uint8_t(rd.ue("colourMatrix")));
    p.cicpVideoFullRange = rd.flag();
    p.cicpParametersPresent = true;
    rd.byteAlign();
    return;

  default: break;
  }

  // Anything else is carried without interpretation.
  rd.byteAlign();
  OpaqueAttributeParameter op;
  op.paramType = uint8_t(type);
  int contentLength = length;
  // The prefix is part of the coded length, so its size is taken off to find how many content
  // bytes remain.
  if (AttributeParameterType(type) == AttributeParameterType::kOid) {
    readOid(bs, &op.oid);
    contentLength -= lengthOid(op.oid);
  } else if (AttributeParameterType(type) == AttributeParameterType::kItuT35) {
    op.t35CountryCode = int(rd.u(8));
    contentLength--;
    if (op.t35CountryCode == 255) {
      op.t35CountryCodeExtension = int(rd.u(8));
      contentLength--;
    }
  }
  // A length no larger than the prefix leaves nothing to read, and the entry is stored with empty
  // content. Otherwise the length byte limits the content to 255 bytes.
  if (contentLength > 0) {
    op.content.resize(contentLength);
    for (auto& byte : op.content)
      byte = uint8_t(rd.u(8));
  }
  p.opaqueParameters.push_back(std::move(op));
}

namespace {

// Every parameter costs at least its type and length bytes.
constexpr uint64_t kMinAttributeParameterBits = 16;

// Shared by the SPS and the inventory payload. The description must already hold its component
// count and bit depth, because default values are read by them.
void
parseAttributeParameterList(
  const AttributeDescription& desc, FieldReader& rd, AttributeParameters& p)
{
  // At 16 bits per entry, 160 remaining bits allow at most 10 parameters.
  const auto num = rd.count(
    "attribute parameter count", rd.ue("attribute parameter count"),
    kMinAttributeParameterBits);
  rd.byteAlign();
  // Hands on the same BitReader, so each entry starts where the previous one ended.
  for (uint64_t i = 0; i < num; i++)
    parseAttributeParameter(desc, rd.bits(), p);
}

// Leaves the reader at the parameter count, where parseAttributeParameterList continues.
AttributeParamInventoryHdr
parseAttrParamInventoryHdr(FieldReader& rd)
{
  AttributeParamInventoryHdr hdr;
  hdr.spsId = int(rd.u(4));
  const int frameCtrBits = int(rd.u(5));
  hdr.frameCtrLsb = int(rd.u(frameCtrBits));
  // May come out negative for a large code. The overload that takes an SPS casts it back to
  // unsigned, so such an index is refused as out of range.
  hdr.attrIdx = rd.ueInt("attrIdx");
  return hdr;
}

constexpr const char* kInventory = "attribute-parameter inventory";

}  // namespace

PayloadBuffer
write(
  const SequenceParameterSet& sps, const AttributeParamInventoryHdr& hdr,
  const AttributeParameters& params)
{
  // The index selects the description that governs how default values are coded, so it must be
  // valid before anything is written.
  assert(hdr.attrIdx >= 0 && size_t(hdr.attrIdx) < sps.attributeSets.size());
  PayloadBuffer buf(kAttributeParamInventory);
  auto bs = makeBitWriter(&buf);
  bs.writeUn(4, uint32_t(hdr.spsId));
  // The width comes from the SPS and is repeated in the payload, which lets the header be parsed
  // without one.
  bs.writeUn(5, uint32_t(sps.frameCtrLsbBits));
  bs.writeUn(sps.frameCtrLsbBits, uint32_t(hdr.frameCtrLsb));
  bs.writeUe(uint32_t(hdr.attrIdx));
  writeAttributeParameters(sps.attributeSets[hdr.attrIdx], bs, params);
  bs.byteAlign();
  return buf;
}

// Reads the header alone, so that a caller can learn attrIdx and choose the description for the
// overload below.
AttributeParamInventoryHdr
parseAttrParamInventoryHdr(const PayloadBuffer& buf)
{
  BitReader bs(buf);
  FieldReader rd(kInventory, bs);
  return parseAttrParamInventoryHdr(rd);
}

// Adds the parsed parameters to what params already holds and returns the same object. If a value
// is refused midway, the entries read before it remain.
AttributeParameters&
parseAttrParamInventory(
  const AttributeDescription& desc, const PayloadBuffer& buf,
  AttributeParameters& params)
{
  BitReader bs(buf);
  FieldReader rd(kInventory, bs);
  // The result is dropped; the call is needed to move the reader past the header.
  parseAttrParamInventoryHdr(rd);
  parseAttributeParameterList(desc, rd, params);
  return params;
}

AttributeParamInventoryHdr
parseAttrParamInventory(
  const SequenceParameterSet& sps, const PayloadBuffer& buf,
  AttributeParameters& params)
{
  BitReader bs(buf);
  FieldReader rd(kInventory, bs);
  auto hdr = parseAttrParamInventoryHdr(rd);
  // Looks the description up by the coded index and throws if the sequence has no such attribute.
  const auto& desc = describedAttribute(sps, uint32_t(hdr.attrIdx), rd);
  parseAttributeParameterList(desc, rd, params);
  return hdr;
}

//============================================================================
// Sequence parameter set

PayloadBuffer
write(const SequenceParameterSet& sps)
{
  PayloadBuffer buf(kSequenceParameterSet);
  auto bs = makeBitWriter(&buf);

  // This flag and the compatibility bits also decide, through extensionPresent, whether the
  // parameter sets written under this SPS carry their extension.
  bs.write(sps.profileLeadFlag);
  bs.writeUn(21, sps.profileCompatibilityBits);
  bs.write(sps.profileEntropyContinuationFlag);
  bs.write(sps.profileTrailFlag);
  bs.writeUn(8, uint32_t(sps.level));
  bs.writeUn(4, uint32_t(sps.spsId));
  bs.writeUn(5, uint32_t(sps.frameCtrLsbBits));
  bs.writeUn(5, uint32_t(sps.sliceTagBits));

  bs.writeUe(uint32_t(sps.seqOriginBits));
  // A width of 0 stands for an origin that is not coded, and the scale is then left out too.
  if (sps.seqOriginBits) {
    const auto origin = toXyz(sps.geometry_axis_order, sps.seqOrigin);
    for (int k = 0; k < 3; k++)
      bs.writeSn(sps.seqOriginBits, origin[k]);
    // The origin is coded unscaled.
    bs.writeUe(0);
  }

  bs.writeUe(uint32_t(sps.seqSizeBits));
  if (sps.seqSizeBits) {
    const auto size = toXyz(sps.geometry_axis_order, sps.seqSizeWhd);
    // Each size is coded minus one, so a width of 8 covers 1 to 256.
    for (int k = 0; k < 3; k++)
      bs.writeUn(sps.seqSizeBits, uint32_t(size[k]) - 1);
  }

  // A value of 0 wraps to 4294967295 here, and the parser's addition wraps it back.
  bs.writeUe(uint32_t(sps.unitLengthNumerator) - 1);
  bs.writeUe(uint32_t(sps.unitLengthDenominator) - 1);
  bs.writeUn(1, uint8_t(sps.srcUnit));

  bs.writeUe(uint32_t(sps.globalScale.mulLog2));
  bs.writeUe(uint32_t(sps.globalScale.fracBits));
  bs.writeUn(sps.globalScale.fracBits, uint32_t(sps.globalScale.numeratorRemainder));

  bs.writeUe(uint32_t(sps.attributeSets.size()));
  for (const auto& attr : sps.attributeSets) {
    bs.writeUe(uint32_t(attr.numDimensionsMinus1));
    bs.writeUe(uint32_t(attr.instanceId));
    bs.writeUe(uint32_t(attr.bitdepth) - 1);
    // Attributes without a known label carry an object identifier instead, and this flag tells the
    // parser which of the two follows.
    const bool known = attr.label.knownLabel != AttributeLabel::kOid;
    bs.write(known);
    if (known)
      bs.writeUe(uint32_t(attr.label.knownLabel));
    else
      writeOid(bs, attr.label.oid);
    writeAttributeParameters(attr, bs, attr.params);
  }

  // Comes after the origin and size in the stream. The parser keeps those in coded order and does
  // not rearrange them once this is known.
  bs.writeUn(3, uint32_t(sps.geometry_axis_order));
  bs.write(sps.cabac_bypass_stream_enabled_flag);
  bs.write(sps.entropyContinuationEnabled);

  // Extension: always present in what this encoder writes.
  bs.write(1);
  bs.write(sps.seqInterPredictionEnabled);
  if (sps.seqInterPredictionEnabled)
    bs.write(sps.InterEntropyContinuationEnabled);
  bs.write(sps.bypassBinCodingWithoutProbUpdate);

  bs.byteAlign();
  return buf;
}

namespace {

// Each attribute description costs at least six bits: five codes and the
// parameter count.
constexpr uint64_t kMinAttributeDescriptionBits = 6;

}  // namespace

// Mirrors the writer field by field and throws on refused values. It also accepts a scaled origin
// and a set without the extension, neither of which the writer produces.
SequenceParameterSet
parseSps(const PayloadBuffer& buf)
{
  BitReader bs(buf);
  FieldReader rd("sequence parameter set", bs);
  SequenceParameterSet sps;

  sps.profileLeadFlag = rd.flag();
  sps.profileCompatibilityBits = uint32_t(rd.u(21));
  sps.profileEntropyContinuationFlag = rd.flag();
  sps.profileTrailFlag = rd.flag();
  sps.level = int(rd.u(8));
  sps.spsId = int(rd.u(4));
  sps.frameCtrLsbBits = int(rd.u(5));
  sps.sliceTagBits = int(rd.u(5));

  sps.seqOriginBits =
    rd.limit("seqOriginBits", rd.ue("seqOriginBits"), 32);
  if (sps.seqOriginBits) {
    Vec3<int> origin;
    for (int k = 0; k < 3; k++)
      origin[k] = rd.snInt(sps.seqOriginBits, "seqOrigin");
    const uint32_t scale = rd.ue("seqOrigin log2 scale");
    // An origin component of 5 with scale 3 becomes 40; a result outside the 32-bit range is
    // refused.
    for (int k = 0; k < 3; k++)
      origin[k] = rd.shiftLeft(origin[k], scale, "seqOrigin");
    sps.seqOrigin = origin;
  }

  sps.seqSizeBits = rd.limit("seqSizeBits", rd.ue("seqSizeBits"), 32);
  if (sps.seqSizeBits) {
    for (int k = 0; k < 3; k++)
      sps.seqSizeWhd[k] = rd.uIntPlus1(sps.seqSizeBits, "seqSizeWhd");
  }

  // Wraps like the writer's minus one: a length of 0 survives.
  sps.unitLengthNumerator = int(rd.ue("unitLengthNumerator") + 1u);
  sps.unitLengthDenominator = int(rd.ue("unitLengthDenominator") + 1u);
  sps.srcUnit = ScaleUnit(rd.u(1));

  sps.globalScale.mulLog2 = rd.ueInt("globalScale mulLog2");
  sps.globalScale.fracBits =
    rd.limit("globalScale fracBits", rd.ue("globalScale fracBits"), 32);
  // The width was limited to 32 just above, and a remainder over 2^31 - 1 is refused so that it
  // fits the int.
  sps.globalScale.numeratorRemainder =
    rd.uInt(sps.globalScale.fracBits, "globalScale numeratorRemainder");

  const auto numAttributes = rd.count(
    "attribute count", rd.ue("attribute count"), kMinAttributeDescriptionBits);
  for (uint64_t i = 0; i < numAttributes; i++) {
    sps.attributeSets.emplace_back();
    // The reference holds for this pass of the loop; the next emplace_back may move the elements.
    auto& attr = sps.attributeSets.back();
    attr.numDimensionsMinus1 = rd.limit(
      "numDimensionsMinus1", rd.ue("numDimensionsMinus1"),
      kMaxAttributeComponents - 1);
    attr.instanceId = rd.ueInt("instanceId");
    // The addition wraps, so a coded 4294967295 becomes 0 and is caught by the lower bound.
    const uint32_t bitdepth = rd.ue("bitdepth") + 1u;
    if (bitdepth < 1 || bitdepth > kMaxBitdepth)
      rd.fail("bitdepth " + std::to_string(bitdepth) + " outside 1 to 32");
    attr.bitdepth = int(bitdepth);
    if (rd.flag()) {
      attr.label.knownLabel = rd.ueInt("knownLabel");
    } else {
      attr.label.knownLabel = AttributeLabel::kOid;
      readOid(bs, &attr.label.oid);
    }
    // Has to follow the component count and bit depth, which determine how default values are
    // read.
    parseAttributeParameterList(attr, rd, attr.params);
  }

  sps.geometry_axis_order = AxisOrder(rd.u(3));
  sps.cabac_bypass_stream_enabled_flag = rd.flag();
  sps.entropyContinuationEnabled = rd.flag();
  // When the extension is absent, the inter prediction and bypass fields keep their initial
  // values.
  if (rd.flag()) {
    sps.seqInterPredictionEnabled = rd.flag();
    if (sps.seqInterPredictionEnabled)
      sps.InterEntropyContinuationEnabled = rd.flag();
    sps.bypassBinCodingWithoutProbUpdate = rd.flag();
  }
  return sps;
}

}  // namespace zel
