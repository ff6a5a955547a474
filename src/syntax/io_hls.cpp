/*
 * Converts the parameter sets, brick headers and small payloads of the bitstream to bits and back,
 * one field at a time. A writer and its parser must visit the same fields in the same order under
 * the same conditions, because nothing in the bits marks where a field begins. Writers turn
 * coordinates from coding order into x, y, z. The brick header parsers turn them back, while the
 * parsers of parameter sets and the tile inventory leave x, y, z for convertXyzToStv. Brick
 * headers can only be read with the sequence set and their own parameter set at hand, so those are
 * parsed first.
 */
#include "syntax/io_hls.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/IntMath.h"

namespace zel {

namespace {

//============================================================================
// Limits of values that outside input may carry.  Counts of elements that
// cost at least one bit are checked against the bits that remain instead.

// Positions are 32-bit, so no octree has more levels than this.
constexpr uint64_t kMaxOctreeLevels = 32;
// Bounds the sampling period list that parseAps allocates and the coefficient lists that parseAbh
// allocates, since both lengths follow from levelOfDetailCount.
constexpr uint64_t kMaxLevelsOfDetail = 255;
// Samples are read with u(bitdepth) and stored through a uint32_t, so a wider sample would lose
// its upper bits.
constexpr uint32_t kMaxBitdepth = 32;
// Far more components than any attribute has; it bounds what a constant
// attribute (whose cut values read as 0) may allocate.
constexpr uint64_t kMaxAttributeComponents = 65536;
// quantNeighWeight holds one factor per neighbour.
constexpr uint64_t kMaxPredictionNeighbours = 3;
// Applied by parseGps to a coded index. The default of 3 that a set holds when the index is not
// coded lies within it.
constexpr uint64_t kMaxPredGeomMaxPredIdx = 7;
// Exactly five RAHT prediction weights are coded.
constexpr int kNumRahtPredWeights = 5;

//============================================================================
// Reads the fields of one payload and refuses values that cannot be
// accepted, with a message that names the payload and the field.

class FieldReader {
public:
  // Keeps the pointer and the reference without copying, so the payload name and the bit reader
  // must both outlive this object. The callers pass string constants and a local reader declared
  // just before.
  FieldReader(const char* payload, BitReader& bs) : payload_(payload), bs_(bs)
  {}

  // Builds messages such as "sequence parameter set: bitdepth 40 outside 1 to 32". It never
  // returns, so code after a failed check may rely on the value being in range.
  [[noreturn]] void fail(const std::string& what) const
  {
    throw std::runtime_error(std::string(payload_) + ": " + what);
  }

  // Gives the reader to functions that take a BitReader. There is only one read position, so
  // direct reads and reads through this class can be mixed as long as they follow the syntax
  // order.
  BitReader& bits() { return bs_; }

  bool flag() { return bs_.read(); }

  // The width is not checked here. A width taken from the stream must first pass limit(), or come
  // from a field too narrow to exceed the range, as u(5) gives at most 31.
  uint64_t u(int n) { return bs_.readUn(n); }

  // ue, kept modulo 2^32 as callers hold it.
  uint32_t ue(const char* field)
  {
    uint64_t v;
    if (!bs_.tryReadUe(&v))
      fail(std::string(field) + ": exp-Golomb code longer than 32 bits");
    // Callers that add an offset to the result choose the arithmetic with care: fields add it in
    // uint32_t so that they wrap just as the writer does, while counts add it in uint64_t so that
    // the largest code cannot become an empty list.
    return uint32_t(v);
  }

  // ue reinterpreted as a signed 32-bit value (negative values travel as
  // their two's-complement pattern).
  int ueInt(const char* field) { return int(ue(field)); }

  // Unfolds the signed mapping of exp-Golomb codes: odd codes are positive and even ones negative
  // or zero, so 0, 1, 2, 3, 4 read as 0, 1, -1, 2, -2.
  int se(const char* field)
  {
    uint64_t c;
    if (!bs_.tryReadUe(&c))
      fail(std::string(field) + ": exp-Golomb code longer than 32 bits");
    // The sum is formed in 64 bits because code 4294967295 plus one would wrap to 0 in 32 bits and
    // lose the magnitude 2^31.
    const uint32_t mag = uint32_t((c + 1) >> 1);
    // Negation is done on the unsigned value, so a magnitude of 2^31 gives INT_MIN without signed
    // overflow.
    return (c & 1) ? int(mag) : int(0 - mag);
  }

  // A count or width read from the stream, checked against a limit.
  int limit(const char* field, uint64_t value, uint64_t max)
  {
    // The limit is inclusive. A negative int passed as value turns into a huge unsigned number and
    // is refused, which matters for widths taken from a caller's parameter set. The limits in use
    // all fit an int, so the cast below keeps the value.
    if (value > max)
      fail(
        std::string(field) + " " + std::to_string(value) + " exceeds "
        + std::to_string(max));
    return int(value);
  }

  // A count of elements each costing at least minBits bits.
  uint64_t count(const char* field, uint64_t n, uint64_t minBits)
  {
    // Called before the list is allocated, so the payload size bounds the memory. Dividing the
    // remaining bits avoids the overflow that n * minBits could have: with 100 bits left and 16
    // per element, 6 elements pass and 7 are refused. A minBits of 0 switches the check off, so
    // callers must pass a real cost.
    if (n && minBits && n > bs_.bitsRemaining() / minBits)
      fail(std::string(field) + " " + std::to_string(n) + " exceeds the data");
    return n;
  }

  // u(n) into a non-negative int.
  int uInt(int n, const char* field)
  {
    const uint64_t v = u(n);
    // Needed because a 32-bit field can hold values from 2^31 upwards, which would turn negative
    // in the int.
    if (v > uint64_t(INT_MAX))
      fail(std::string(field) + " " + std::to_string(v) + " exceeds 2^31 - 1");
    return int(v);
  }

  // A coded value minus one, restored into a positive int.
  int uIntPlus1(int n, const char* field)
  {
    const uint64_t v = u(n);
    // The comparison includes INT_MAX itself because one is added afterwards; the largest coded
    // value accepted is 2147483646.
    if (v >= uint64_t(INT_MAX))
      fail(
        std::string(field) + " " + std::to_string(v) + " + 1 exceeds 2^31 - 1");
    return int(v) + 1;
  }

  // sn(n) into an int.
  int snInt(int n, const char* field)
  {
    const int64_t v = bs_.readSn(n);
    // The sign is coded in addition to the n magnitude bits, so a width of 32 can carry values
    // that an int cannot hold.
    if (v > INT_MAX || v < INT_MIN)
      fail(std::string(field) + " " + std::to_string(v) + " exceeds 32 bits");
    return int(v);
  }

  // v * 2^s, refused when it leaves the 32-bit range.
  int shiftLeft(int v, uint64_t s, const char* field)
  {
    // Zero is returned before the shift is examined, so an origin of zero is accepted with
    // whatever scale the stream gives it.
    if (v == 0)
      return 0;
    // A 32-bit value times at most 2^31 fits in 64 bits, so the range test below sees the exact
    // product. Multiplying also gives the right result for negative values: -3 with a shift of 4
    // is -48. A value of 1 with a shift of 31 is refused, whereas -1 gives INT_MIN and passes.
    const int64_t r = s < 32 ? int64_t(v) * (int64_t(1) << s) : 0;
    if (s >= 32 || r > INT_MAX || r < INT_MIN)
      fail(
        std::string(field) + " " + std::to_string(v) + " scaled by 2^"
        + std::to_string(s) + " overflows");
    return int(r);
  }

  void byteAlign() { bs_.byteAlign(); }

private:
  const char* payload_;
  BitReader& bs_;
};

// Number of magnitude bits, minus one, of the largest |component| (0 for
// zero).
int
magnitudeBitsMinus1(const Vec3<int>& v)
{
  uint32_t m = 0;
  // The magnitude is taken in unsigned arithmetic so that INT_MIN yields 2^31 instead of
  // overflowing.
  for (int k = 0; k < 3; k++)
    m = std::max(m, v[k] < 0 ? 0 - uint32_t(v[k]) : uint32_t(v[k]));
  // Writers code this number and then use one more as the field width. For (5, -9, 0) the largest
  // magnitude is 9, the result is 3, and each component is written with 4 magnitude bits. The
  // clamp leaves one bit for an all-zero vector.
  return std::max(0, ilog2(m));
}

// Looks up the attribute that a payload refers to and fails in the name of that payload when there
// is none. The result refers into sps.attributeSets and is valid only while that list is
// unchanged. Callers holding a signed index cast it to uint32_t, so a negative one lands beyond
// the list and is refused.
const AttributeDescription&
describedAttribute(
  const SequenceParameterSet& sps, uint32_t attrIdx, FieldReader& rd)
{
  if (attrIdx >= sps.attributeSets.size())
    rd.fail(
      "attrIdx " + std::to_string(attrIdx) + " names no attribute of the "
      + std::to_string(sps.attributeSets.size()) + " in the sequence");
  return sps.attributeSets[attrIdx];
}

}  // namespace

//============================================================================
// Object identifiers

template <typename T>
void
writeOid(BitWriter<T>& bs, const Oid& oid)
{
  // The length field has seven bits.
  assert(oid.contents.size() <= 127);
  // The zero bit and the seven-bit length fill one byte, so an identifier always takes whole bytes
  // and keeps an aligned stream aligned. Attribute parameters and user data rely on this.
  bs.write(0);
  bs.writeUn(7, oid.contents.size());
  for (uint8_t octet : oid.contents)
    bs.writeUn(8, octet);
}

// The template bodies are in this source file, so code elsewhere can link only to the
// instantiations listed. The counting writer is the second one because a body has to be measured
// before its length byte is written.
template void writeOid(PayloadBitWriter&, const Oid&);
template void writeOid(CountingBitWriter&, const Oid&);

// Replaces the identifier with the one at the current position, reading one byte of length and
// then the octets. The first bit is consumed without being examined. Seven bits of length limit
// the allocation to 127 octets.
void
readOid(BitReader& bs, Oid* oid)
{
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
  // Formed in unsigned arithmetic so that an offset of INT_MIN has a magnitude.
  const uint32_t offsetMag = p.attrOffset < 0 ? 0 - uint32_t(p.attrOffset)
                                              : uint32_t(p.attrOffset);
  // The number of magnitude bits, at least one. An offset of -5 has magnitude 5 and gets 3 bits;
  // an offset of 0 gets 1.
  const int nOff = std::max(ilog2(offsetMag), 0) + 1;
  bs.writeUe(nOff);
  bs.writeSn(nOff, p.attrOffset);

  const int nScale = std::max(ilog2(uint32_t(p.attrScale)), 0) + 1;
  bs.writeUe(nScale);
  bs.writeUn(nScale, uint32_t(p.attrScale));

  bs.writeUe(uint32_t(p.attrScaleFracBits));
  // Rounds the body up to whole bytes, as the length byte in front of it counts bytes.
  bs.byteAlign();
}

template void writeAttrParamScaling(PayloadBitWriter&, const AttributeParameters&);
template void writeAttrParamScaling(CountingBitWriter&, const AttributeParameters&);

namespace {

// Written as a template so that one piece of code both measures and emits the body; the length
// byte cannot then disagree with what follows it.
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
  // Takes effect only in builds with assertions. The cast above keeps the parameter used in the
  // others.
  assert(length >= 0 && length <= 255);
}

}  // namespace

// Emits a parameter count, then one block per parameter: a type byte, a length byte and a body of
// whole bytes. The order is default value, CICP, scaling, then the opaque ones in list order.
// parseAttributeParameter dispatches on the type byte and so does not depend on this order.
template <typename T>
void
writeAttributeParameters(
  const AttributeDescription& desc, BitWriter<T>& bs,
  const AttributeParameters& p)
{
  // Must equal the number of blocks emitted below. Each term repeats the condition of one block,
  // so a new kind of parameter has to be added in both places.
  const int num = int(!p.defaultValue.empty()) + int(p.cicpParametersPresent)
    + int(p.scalingParametersPresent) + int(p.opaqueParameters.size());
  bs.writeUe(num);
  bs.byteAlign();

  if (!p.defaultValue.empty()) {
    const int numComponents = desc.numDimensionsMinus1 + 1;
    assert(int(p.defaultValue.size()) >= numComponents);
    // Rounds up to whole bytes: three components of 10 bits make 30 bits, and (30 + 7) / 8 gives
    // 4. The alignment after the values supplies the two padding bits.
    const int length = (numComponents * desc.bitdepth + 7) / 8;
    assertBodyLength(length);
    bs.writeUn(8, uint8_t(AttributeParameterType::kDefaultValue));
    bs.writeUn(8, length);
    for (int i = 0; i < numComponents; i++)
      bs.writeUn(desc.bitdepth, uint32_t(p.defaultValue[i]));
    bs.byteAlign();
  }

  if (p.cicpParametersPresent) {
    // A dry run through the counting writer finds the length. It matches the real run because both
    // start on a byte boundary, so the final alignment adds the same padding.
    int length = 0;
    CountingBitWriter counter{InsertionCounter(&length)};
    writeCicpBody(counter, p);
    assertBodyLength(length);
    bs.writeUn(8, uint8_t(AttributeParameterType::kCicp));
    bs.writeUn(8, length);
    writeCicpBody(bs, p);
  }

  if (p.scalingParametersPresent) {
    // Measured the same way as the CICP body. The size varies here with the magnitudes of the
    // offset and the scale.
    int length = 0;
    CountingBitWriter counter{InsertionCounter(&length)};
    writeAttrParamScaling(counter, p);
    assertBodyLength(length);
    bs.writeUn(8, uint8_t(AttributeParameterType::kScaling));
    bs.writeUn(8, length);
    writeAttrParamScaling(bs, p);
  }

  for (const auto& op : p.opaqueParameters) {
    // The length covers the type's own prefix as well as the content. Ten content bytes behind
    // country code 255 give 12, for the code, its extension and the content; behind another
    // country code they give 11.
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

// Reads one parameter and stores it in p. If a type with a field of its own occurs again, the
// later value replaces the earlier one, whereas opaque parameters are appended in the order they
// arrive. desc must already hold the component count and bit depth, which the default values
// depend on.
void
parseAttributeParameter(
  const AttributeDescription& desc, BitReader& bs, AttributeParameters& p)
{
  FieldReader rd("attribute parameter", bs);
  const int type = int(rd.u(8));
  const int length = int(rd.u(8));

  // The known types are delimited by their own codes and the alignment after them; the length byte
  // is used only for opaque content. The enum has a fixed byte-sized base, so casting the values 5
  // to 255 is well defined and they reach the default case.
  switch (AttributeParameterType(type)) {
  case AttributeParameterType::kScaling: {
    const int nOff = rd.limit("attrOffset bit count", rd.ue("attrOffset bit count"), 32);
    p.attrOffset = rd.snInt(nOff, "attrOffset");
    const int nScale =
      rd.limit("attrScale bit count", rd.ue("attrScale bit count"), 32);
    // A width of zero stands for a scale of 0 without reading further bits. The writer does not
    // produce this form, since it spends at least one bit on the scale.
    p.attrScale = nScale < 1 ? 0 : rd.uInt(nScale, "attrScale");
    p.attrScaleFracBits = rd.ueInt("attrScaleFracBits");
    p.scalingParametersPresent = true;
    rd.byteAlign();
    return;
  }

  case AttributeParameterType::kDefaultValue: {
    // Must come before the count check below, which divides by the bit depth and would be switched
    // off by a depth of 0. The description may be the caller's own and need not have passed
    // through parseSps.
    if (desc.bitdepth < 1 || uint32_t(desc.bitdepth) > kMaxBitdepth)
      rd.fail(
        "default values of bitdepth " + std::to_string(desc.bitdepth)
        + " outside 1 to 32");
    if (desc.numDimensionsMinus1 < 0
        || uint64_t(desc.numDimensionsMinus1) >= kMaxAttributeComponents)
      rd.fail(
        "default values for numDimensionsMinus1 "
        + std::to_string(desc.numDimensionsMinus1));
    const auto n = rd.count(
      "default value count", uint64_t(desc.numDimensionsMinus1) + 1,
      uint64_t(desc.bitdepth));
    // Replaces any earlier default value. The list gets one entry per component, which is also the
    // least that the writer expects.
    p.defaultValue.resize(n);
    for (auto& value : p.defaultValue)
      value = int(uint32_t(rd.u(desc.bitdepth)));
    rd.byteAlign();
    return;
  }

  case AttributeParameterType::kCicp:
    p.cicpColourPrimaries = rd.ueInt("cicpColourPrimaries");
    p.cicpTransferCharacteristics = rd.ueInt("cicpTransferCharacteristics");
    // Only the low 8 bits of the code are kept. Values without a name in ColourMatrix are stored
    // as they are.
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
  // Starts from the full length and loses whatever the prefix of the type consumes. With length 12
  // and country code 255, two bytes go to the country code and its extension, and 10 remain as
  // content.
  int contentLength = length;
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
  // A prefix that uses up the length leaves no content. The test also keeps a negative number from
  // reaching resize as a huge size.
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

// Reads the list that writeAttributeParameters emits. Parameters are added to those already in p,
// which is how an inventory updates the set an attribute carries.
void
parseAttributeParameterList(
  const AttributeDescription& desc, FieldReader& rd, AttributeParameters& p)
{
  // Each parameter has two fixed bytes, so a count beyond the remaining bits divided by 16 cannot
  // be genuine and is refused before the loop starts.
  const auto num = rd.count(
    "attribute parameter count", rd.ue("attribute parameter count"),
    kMinAttributeParameterBits);
  rd.byteAlign();
  for (uint64_t i = 0; i < num; i++)
    parseAttributeParameter(desc, rd.bits(), p);
}

// Works without a sequence set because the payload carries the width of its own frame counter. The
// attribute index is returned unchecked; the overload that takes a sequence set checks it before
// using it.
AttributeParamInventoryHdr
parseAttrParamInventoryHdr(FieldReader& rd)
{
  AttributeParamInventoryHdr hdr;
  hdr.spsId = int(rd.u(4));
  const int frameCtrBits = int(rd.u(5));
  hdr.frameCtrLsb = int(rd.u(frameCtrBits));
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
  // The index is used further down to fetch the description that determines how default values are
  // coded, so it must name an existing attribute.
  assert(hdr.attrIdx >= 0 && size_t(hdr.attrIdx) < sps.attributeSets.size());
  PayloadBuffer buf(kAttributeParamInventory);
  auto bs = makeBitWriter(&buf);
  bs.writeUn(4, uint32_t(hdr.spsId));
  // The counter width is repeated from the sequence set so that a reader can find attrIdx before
  // it knows which set applies.
  bs.writeUn(5, uint32_t(sps.frameCtrLsbBits));
  bs.writeUn(sps.frameCtrLsbBits, uint32_t(hdr.frameCtrLsb));
  bs.writeUe(uint32_t(hdr.attrIdx));
  writeAttributeParameters(sps.attributeSets[hdr.attrIdx], bs, params);
  bs.byteAlign();
  return buf;
}

// Reads the header only. A caller can use the ids to find the sequence set and the attribute
// before parsing the parameters themselves.
AttributeParamInventoryHdr
parseAttrParamInventoryHdr(const PayloadBuffer& buf)
{
  BitReader bs(buf);
  FieldReader rd(kInventory, bs);
  return parseAttrParamInventoryHdr(rd);
}

// For callers that already hold the description. The header is read again only to reach the
// parameters, and its attrIdx is not compared with desc, so the caller must have chosen the
// matching one. The return value is the params argument itself, with the parsed values merged in.
AttributeParameters&
parseAttrParamInventory(
  const AttributeDescription& desc, const PayloadBuffer& buf,
  AttributeParameters& params)
{
  BitReader bs(buf);
  FieldReader rd(kInventory, bs);
  parseAttrParamInventoryHdr(rd);
  parseAttributeParameterList(desc, rd, params);
  return params;
}

// Picks the description from the sequence set by the index in the payload, and throws before
// touching params when that index names no attribute.
AttributeParamInventoryHdr
parseAttrParamInventory(
  const SequenceParameterSet& sps, const PayloadBuffer& buf,
  AttributeParameters& params)
{
  BitReader bs(buf);
  FieldReader rd(kInventory, bs);
  auto hdr = parseAttrParamInventoryHdr(rd);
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

  bs.write(sps.profileLeadFlag);
  bs.writeUn(21, sps.profileCompatibilityBits);
  bs.write(sps.profileEntropyContinuationFlag);
  bs.write(sps.profileTrailFlag);
  bs.writeUn(8, uint32_t(sps.level));
  bs.writeUn(4, uint32_t(sps.spsId));
  bs.writeUn(5, uint32_t(sps.frameCtrLsbBits));
  bs.writeUn(5, uint32_t(sps.sliceTagBits));

  // A width of zero is the signal that no origin follows. A nonzero width must be large enough for
  // the magnitude of each component, as it is written exactly as given.
  bs.writeUe(uint32_t(sps.seqOriginBits));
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
    // Sizes are coded minus one, so 1024 is sent as 1023 and needs 10 bits rather than 11.
    // seqSizeBits has to be chosen for the reduced value.
    for (int k = 0; k < 3; k++)
      bs.writeUn(sps.seqSizeBits, uint32_t(size[k]) - 1);
  }

  // The subtraction is unsigned, so a length of 0 becomes 4294967295, which parseSps turns back
  // into 0.
  bs.writeUe(uint32_t(sps.unitLengthNumerator) - 1);
  bs.writeUe(uint32_t(sps.unitLengthDenominator) - 1);
  bs.writeUn(1, uint8_t(sps.srcUnit));

  // For example, a scale of 3 is 2^1 * (1 + 1/2) and is coded as mulLog2 1, fracBits 1 and
  // remainder 1. The remainder must be less than 2^fracBits because that is the width it is
  // written with.
  bs.writeUe(uint32_t(sps.globalScale.mulLog2));
  bs.writeUe(uint32_t(sps.globalScale.fracBits));
  bs.writeUn(sps.globalScale.fracBits, uint32_t(sps.globalScale.numeratorRemainder));

  bs.writeUe(uint32_t(sps.attributeSets.size()));
  for (const auto& attr : sps.attributeSets) {
    bs.writeUe(uint32_t(attr.numDimensionsMinus1));
    bs.writeUe(uint32_t(attr.instanceId));
    bs.writeUe(uint32_t(attr.bitdepth) - 1);
    // kOid is negative and is never coded as a label; this bit tells the parser which of the two
    // forms follows.
    const bool known = attr.label.knownLabel != AttributeLabel::kOid;
    bs.write(known);
    if (known)
      bs.writeUe(uint32_t(attr.label.knownLabel));
    else
      writeOid(bs, attr.label.oid);
    // Comes last in each description because the parser needs the bit depth and component count
    // first. The list ends on a byte boundary, so the next description starts on one.
    writeAttributeParameters(attr, bs, attr.params);
  }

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

// Reads the set in the order of its writer. Fields that the stream does not carry keep the
// defaults of the structure. The result still has its origin and size in x, y, z and must pass
// through convertXyzToStv once before other code uses them as coding-order values.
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

  // A width of up to 32 suffices for the magnitude of every 32-bit value, including INT_MIN; snInt
  // refuses what lies beyond.
  sps.seqOriginBits =
    rd.limit("seqOriginBits", rd.ue("seqOriginBits"), 32);
  if (sps.seqOriginBits) {
    Vec3<int> origin;
    for (int k = 0; k < 3; k++)
      origin[k] = rd.snInt(sps.seqOriginBits, "seqOrigin");
    const uint32_t scale = rd.ue("seqOrigin log2 scale");
    // The scale is applied here and not stored, so a component of 5 with scale 3 is held as 40.
    // Writing the set again codes 40 with scale 0: the value is the same, though the bits differ.
    for (int k = 0; k < 3; k++)
      origin[k] = rd.shiftLeft(origin[k], scale, "seqOrigin");
    // Stored in x, y, z because the axis order comes near the end of the set and is still unknown
    // at this point.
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
  sps.globalScale.numeratorRemainder =
    rd.uInt(sps.globalScale.fracBits, "globalScale numeratorRemainder");

  // Bounds the loop by the data. Six bits is the least a description can take, so this is a loose
  // limit that no valid set exceeds.
  const auto numAttributes = rd.count(
    "attribute count", rd.ue("attribute count"), kMinAttributeDescriptionBits);
  for (uint64_t i = 0; i < numAttributes; i++) {
    sps.attributeSets.emplace_back();
    // The reference is valid for this iteration only, as the next emplace_back may move the list.
    auto& attr = sps.attributeSets.back();
    // One below the component cap, since the field holds the number of components minus one.
    attr.numDimensionsMinus1 = rd.limit(
      "numDimensionsMinus1", rd.ue("numDimensionsMinus1"),
      kMaxAttributeComponents - 1);
    attr.instanceId = rd.ueInt("instanceId");
    // Code 4294967295 wraps to 0 here, which the lower bound of the check refuses.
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
    parseAttributeParameterList(attr, rd, attr.params);
  }

  // Three bits give 0 to 7 and each of these has a permutation, so toXyz and fromXyz do not throw
  // for the order of a parsed set.
  sps.geometry_axis_order = AxisOrder(rd.u(3));
  sps.cabac_bypass_stream_enabled_flag = rd.flag();
  sps.entropyContinuationEnabled = rd.flag();
  // Without the extension the three flags inside keep their default of false.
  if (rd.flag()) {
    sps.seqInterPredictionEnabled = rd.flag();
    if (sps.seqInterPredictionEnabled)
      sps.InterEntropyContinuationEnabled = rd.flag();
    sps.bypassBinCodingWithoutProbUpdate = rd.flag();
  }
  return sps;
}

//============================================================================
// Geometry parameter set

namespace {

// The extension of the parameter sets is written exactly when no profile
// is signalled.
bool
extensionPresent(const SequenceParameterSet& sps)
{
  // Used only by the writers of the geometry and attribute parameter sets. Their parsers follow
  // the flag in the stream instead and so need no sequence set.
  return !sps.profileLeadFlag && !sps.profileCompatibilityBits;
}

// Laser angles are predicted in 32-bit wrapping arithmetic so that any
// table round-trips.
int
wrapAdd(int a, int b)
{
  // Adding in uint32_t keeps overflow defined: INT_MAX plus 1 gives INT_MIN. wrapSub undoes it
  // exactly, so a difference that overflowed in the writer still restores the original value in
  // the parser.
  return int(uint32_t(a) + uint32_t(b));
}

int
wrapSub(int a, int b)
{
  return int(uint32_t(a) - uint32_t(b));
}

// Extrapolates a line through the two previous angles: after 100 and 150 it predicts 200, so an
// angle of 210 is coded as 10. The second laser has only one predecessor and uses it directly. i
// must be at least 1. Only entries below i are read, which lets the parser call this on a table it
// is still filling.
int
thetaPrediction(const std::vector<int>& theta, size_t i)
{
  if (i == 1)
    return theta[0];
  return wrapSub(wrapAdd(theta[i - 1], theta[i - 1]), theta[i - 2]);
}

// Every laser costs at least its two angle codes.
constexpr uint64_t kMinLaserBits = 2;

}  // namespace

// The tree type decides which groups of fields exist, and parseGps repeats each condition. Members
// whose condition is false are not coded, so the encoder must itself work with the default values
// that a parsed set would hold. The sequence set supplies the axis order and decides whether the
// extension is written.
PayloadBuffer
write(const SequenceParameterSet& sps, const GeometryParameterSet& gps)
{
  PayloadBuffer buf(kGeometryParameterSet);
  auto bs = makeBitWriter(&buf);
  const bool octree = !gps.geomTreeType;

  bs.writeUn(4, uint32_t(gps.gpsId));
  bs.writeUn(4, uint32_t(gps.spsId));
  bs.write(gps.sliceOriginLog2ScalePresent);
  // The scale is coded either once here or in each brick header, never in both.
  if (!gps.sliceOriginLog2ScalePresent)
    bs.writeUe(uint32_t(gps.sliceOriginLog2Scale));
  bs.write(gps.mergeDuplicatedPoints);
  bs.write(gps.geomTreeType);

  if (octree) {
    bs.write(gps.pointCountMetadata);
    bs.writeUn(2, uint32_t(gps.inferredDirectCodingMode));
    if (gps.inferredDirectCodingMode)
      bs.write(gps.jointTwoPointIdcm);
    bs.write(gps.qtbtEnabled);
    // The field has three bits; a larger value would lose its upper bits.
    assert(
      gps.neighbourAvailBoundaryLog2Minus1 >= 0
      && gps.neighbourAvailBoundaryLog2Minus1 <= 7);
    bs.writeUn(3, uint32_t(gps.neighbourAvailBoundaryLog2Minus1));
    // Both fields are coded only when neighbour availability reaches beyond the smallest setting;
    // otherwise a parsed set holds false and 0 for them.
    if (gps.neighbourAvailBoundaryLog2Minus1 > 0) {
      bs.write(gps.adjacentChildContextualization);
      bs.writeUe(uint32_t(gps.intra_pred_max_node_size_log2));
    }
    bs.write(gps.bitwiseOccupancyCoding);
    bs.write(gps.planarEnabled);
    if (gps.planarEnabled) {
      bs.writeUe(uint32_t(gps.planarModeThreshold0));
      bs.writeUe(uint32_t(gps.planarModeThreshold1));
      bs.writeUe(uint32_t(gps.planarModeThreshold2));
      if (gps.inferredDirectCodingMode == 1)
        bs.writeUn(5, uint32_t(gps.planarModeIdcmUseMinus1));
    }
  }

  bs.write(gps.angularEnabled);
  if (gps.angularEnabled) {
    bs.write(gps.sliceAngularOriginPresent);
    if (!gps.sliceAngularOriginPresent) {
      const auto head = toXyz(sps.geometry_axis_order, gps.lidarHeadPosition);
      // The coded number is the width minus one. For a head position of (0, 0, -200) it is 7, and
      // each component then takes 8 magnitude bits and a sign.
      const int bits = magnitudeBitsMinus1(head);
      bs.writeUe(bits);
      for (int k = 0; k < 3; k++)
        bs.writeSn(bits + 1, head[k]);
    }

    if (!octree) {
      bs.writeUe(uint32_t(gps.positionAzimuthScaleLog2));
      bs.writeUe(uint32_t(gps.positionAzimuthSpeedMinus1));
      bs.writeUe(uint32_t(gps.positionRadiusInvScaleLog2));
    }

    // The table of angles sets the number of lasers. At least one is required because the count is
    // coded minus one. The other tables may be longer, but their surplus is not written.
    const int numLasers = int(gps.lasersTheta.size());
    assert(numLasers >= 1 && int(gps.lasersZ.size()) >= numLasers);
    assert(!octree || int(gps.lasersNumPhiPerTurn.size()) >= numLasers);
    bs.writeUe(uint32_t(numLasers - 1));
    bs.writeSe(gps.lasersTheta[0]);
    bs.writeSe(gps.lasersZ[0]);
    if (octree) {
      // Only the first count is coded minus one. The later ones are signed differences from the
      // previous laser, which may be zero or negative.
      bs.writeUe(uint32_t(gps.lasersNumPhiPerTurn[0]) - 1);
      bs.write(gps.zCompensationEnabled);
    }
    for (int i = 1; i < numLasers; i++) {
      // Codes what the prediction misses, so lasers at regular angles cost nearly nothing. The
      // offsets and counts are predicted from the previous laser alone: offsets 40 and 48 are
      // coded as 40 and 8.
      bs.writeSe(wrapSub(gps.lasersTheta[i], thetaPrediction(gps.lasersTheta, i)));
      bs.writeSe(wrapSub(gps.lasersZ[i], gps.lasersZ[i - 1]));
      if (octree)
        bs.writeSe(
          wrapSub(gps.lasersNumPhiPerTurn[i], gps.lasersNumPhiPerTurn[i - 1]));
    }

    if (gps.planarEnabled)
      bs.write(gps.planarBufferDisabled);
  }

  bs.write(gps.positionQuantisationEnabled);
  if (gps.positionQuantisationEnabled) {
    bs.writeUe(uint32_t(gps.positionBaseQp));
    bs.writeUn(2, uint32_t(gps.positionQpMultiplierLog2));
    if (!octree)
      bs.writeUe(uint32_t(gps.positionBaseQpFreqLog2));
    else if (gps.inferredDirectCodingMode)
      bs.writeSe(gps.positionIdcmQpOffset);
  }

  const bool extension = extensionPresent(sps);
  // When a profile is signalled, the members below are not coded and take their defaults in a
  // parsed set. An encoder must then have these tools turned off, or the two sides would use
  // different settings.
  bs.write(extension);
  if (extension) {
    if (octree) {
      bs.write(gps.trisoupEnabled);
      if (gps.trisoupEnabled) {
        bs.write(gps.trisoupNonCubicNodeNearOriginSideEnabled);
        bs.write(gps.trisoupNonCubicNodeFarFromOriginSideEnabled);
      }
    }

    // planarEnabled is coded only for an octree, so a predictive-tree set must hold false here and
    // below; otherwise bits would be written that parseGps does not expect.
    if (gps.planarEnabled && gps.angularEnabled && gps.inferredDirectCodingMode)
      bs.write(gps.disable_planar_IDCM_angluar);

    if (octree || gps.angularEnabled)
      bs.write(gps.interPredictionEnabled);

    // The flag is coded only for an octree or under angular coding. Other configurations must hold
    // false, because the parser then sees false and skips this whole group.
    if (gps.interPredictionEnabled) {
      bs.write(gps.globalMotionEnabled);
      if (!octree) {
        bs.writeUe(uint32_t(gps.interAzimScaleLog2));
        bs.write(gps.resamplingEnabled);
      }
      bs.writeUe(uint32_t(gps.biPredictionEnabled));
      if (gps.biPredictionEnabled)
        bs.write(gps.frameMergeEnabled);
    }

    if (!octree && gps.angularEnabled) {
      bs.write(gps.secondaryResidualDisabled);
      bs.write(gps.predGeomAzimuthQuantization);
      // The index is coded only under azimuth quantisation, while the threshold after it is coded
      // for every predictive tree with angular coding.
      if (gps.predGeomAzimuthQuantization)
        bs.writeUe(uint32_t(gps.predGeomMaxPredIdx));
      bs.writeUe(uint32_t(gps.predGeomRadiusPredThreshold));
    }

    if (octree && gps.angularEnabled)
      bs.write(gps.octreeAngularExtension);

    if (gps.planarEnabled) {
      bs.write(gps.octreeDepthPlanarEligibilityEnabled);
      if (!gps.angularEnabled)
        bs.write(gps.octreePlanarDynamicOBUFEligibilityEnabled);
      if (octree)
        bs.write(gps.multiplePlanarEnabled);
    }
  }

  bs.byteAlign();
  return buf;
}

// Needs no other set: every condition depends on fields read earlier in this one, so the reading
// order must not change. lidarHeadPosition stays in x, y, z until convertXyzToStv is applied with
// the sequence set.
GeometryParameterSet
parseGps(const PayloadBuffer& buf)
{
  BitReader bs(buf);
  FieldReader rd("geometry parameter set", bs);
  GeometryParameterSet gps;

  gps.gpsId = int(rd.u(4));
  gps.spsId = int(rd.u(4));
  gps.sliceOriginLog2ScalePresent = rd.flag();
  if (!gps.sliceOriginLog2ScalePresent)
    gps.sliceOriginLog2Scale = rd.ueInt("sliceOriginLog2Scale");
  gps.mergeDuplicatedPoints = rd.flag();
  gps.geomTreeType = rd.flag();
  const bool octree = !gps.geomTreeType;

  if (octree) {
    gps.pointCountMetadata = rd.flag();
    gps.inferredDirectCodingMode = int(rd.u(2));
    if (gps.inferredDirectCodingMode)
      gps.jointTwoPointIdcm = rd.flag();
    gps.qtbtEnabled = rd.flag();
    gps.neighbourAvailBoundaryLog2Minus1 = int(rd.u(3));
    if (gps.neighbourAvailBoundaryLog2Minus1 > 0) {
      gps.adjacentChildContextualization = rd.flag();
      gps.intra_pred_max_node_size_log2 =
        rd.ueInt("intra_pred_max_node_size_log2");
    }
    gps.bitwiseOccupancyCoding = rd.flag();
    gps.planarEnabled = rd.flag();
    if (gps.planarEnabled) {
      gps.planarModeThreshold0 = rd.ueInt("planarModeThreshold0");
      gps.planarModeThreshold1 = rd.ueInt("planarModeThreshold1");
      gps.planarModeThreshold2 = rd.ueInt("planarModeThreshold2");
      if (gps.inferredDirectCodingMode == 1)
        gps.planarModeIdcmUseMinus1 = int(rd.u(5));
    }
  }

  gps.angularEnabled = rd.flag();
  if (gps.angularEnabled) {
    gps.sliceAngularOriginPresent = rd.flag();
    if (!gps.sliceAngularOriginPresent) {
      // The limit is 31 because one is added to obtain the width, which may reach 32.
      const int bits = rd.limit(
        "lidarHeadPosition bit count", rd.ue("lidarHeadPosition bit count"),
        31);
      for (int k = 0; k < 3; k++)
        gps.lidarHeadPosition[k] = rd.snInt(bits + 1, "lidarHeadPosition");
    }

    if (!octree) {
      gps.positionAzimuthScaleLog2 = rd.ueInt("positionAzimuthScaleLog2");
      gps.positionAzimuthSpeedMinus1 = rd.ueInt("positionAzimuthSpeedMinus1");
      gps.positionRadiusInvScaleLog2 = rd.ueInt("positionRadiusInvScaleLog2");
    }

    // Counted in 64 bits: a coded 4294967295 would wrap to no laser at all.
    const uint64_t numLasers = rd.count(
      "laser count", uint64_t(rd.ue("laser count")) + 1, kMinLaserBits);
    // All three tables get the same length for both tree types, and the predictive tree leaves the
    // counts per turn at 0. There is at least one laser, so index 0 exists.
    gps.lasersTheta.resize(numLasers);
    gps.lasersZ.resize(numLasers);
    gps.lasersNumPhiPerTurn.resize(numLasers);

    gps.lasersTheta[0] = rd.se("lasersTheta");
    gps.lasersZ[0] = rd.se("lasersZ");
    if (octree) {
      gps.lasersNumPhiPerTurn[0] = int(rd.ue("lasersNumPhiPerTurn") + 1u);
      gps.zCompensationEnabled = rd.flag();
    }
    for (uint64_t i = 1; i < numLasers; i++) {
      // The prediction reads the table and not the stream, so it does not matter in which order
      // the two arguments are evaluated. The entries before i are already final at this point.
      gps.lasersTheta[i] =
        wrapAdd(rd.se("lasersTheta"), thetaPrediction(gps.lasersTheta, i));
      gps.lasersZ[i] = wrapAdd(rd.se("lasersZ"), gps.lasersZ[i - 1]);
      if (octree)
        gps.lasersNumPhiPerTurn[i] =
          wrapAdd(rd.se("lasersNumPhiPerTurn"), gps.lasersNumPhiPerTurn[i - 1]);
    }

    if (gps.planarEnabled)
      gps.planarBufferDisabled = rd.flag();
  }

  gps.positionQuantisationEnabled = rd.flag();
  if (gps.positionQuantisationEnabled) {
    gps.positionBaseQp = rd.ueInt("positionBaseQp");
    gps.positionQpMultiplierLog2 = int(rd.u(2));
    if (!octree)
      gps.positionBaseQpFreqLog2 = rd.ueInt("positionBaseQpFreqLog2");
    else if (gps.inferredDirectCodingMode)
      gps.positionIdcmQpOffset = rd.se("positionIdcmQpOffset");
  }

  // A set without the extension keeps the defaults for everything below, among them 3 for
  // predGeomMaxPredIdx and false for inter prediction.
  if (rd.flag()) {
    if (octree) {
      gps.trisoupEnabled = rd.flag();
      if (gps.trisoupEnabled) {
        gps.trisoupNonCubicNodeNearOriginSideEnabled = rd.flag();
        gps.trisoupNonCubicNodeFarFromOriginSideEnabled = rd.flag();
      }
    }

    if (gps.planarEnabled && gps.angularEnabled && gps.inferredDirectCodingMode)
      gps.disable_planar_IDCM_angluar = rd.flag();

    if (octree || gps.angularEnabled)
      gps.interPredictionEnabled = rd.flag();

    if (gps.interPredictionEnabled) {
      gps.globalMotionEnabled = rd.flag();
      if (!octree) {
        gps.interAzimScaleLog2 = rd.ueInt("interAzimScaleLog2");
        gps.resamplingEnabled = rd.flag();
      }
      gps.biPredictionEnabled = rd.ueInt("biPredictionEnabled");
      if (gps.biPredictionEnabled)
        gps.frameMergeEnabled = rd.flag();
    }

    if (!octree && gps.angularEnabled) {
      gps.secondaryResidualDisabled = rd.flag();
      gps.predGeomAzimuthQuantization = rd.flag();
      if (gps.predGeomAzimuthQuantization)
        gps.predGeomMaxPredIdx = rd.limit(
          "predGeomMaxPredIdx", rd.ue("predGeomMaxPredIdx"),
          kMaxPredGeomMaxPredIdx);
      gps.predGeomRadiusPredThreshold =
        rd.ueInt("predGeomRadiusPredThreshold");
    }

    if (octree && gps.angularEnabled)
      gps.octreeAngularExtension = rd.flag();

    if (gps.planarEnabled) {
      gps.octreeDepthPlanarEligibilityEnabled = rd.flag();
      if (!gps.angularEnabled)
        gps.octreePlanarDynamicOBUFEligibilityEnabled = rd.flag();
      if (octree)
        gps.multiplePlanarEnabled = rd.flag();
    }
  }

  return gps;
}

//============================================================================
// Attribute parameter set

namespace {

// True for the two transforms that are built on levels of detail and nearest neighbours. They
// share a block of fields that RAHT and Raw do not code.
bool
isPredictionBased(AttributeEncoding t)
{
  return t == AttributeEncoding::Pred || t == AttributeEncoding::Lift;
}

}  // namespace

// Codes the fields shared by the transforms and then only the groups that the chosen transform
// uses. A member outside those groups is lost, so a parsed set shows its default. The sequence set
// is needed for the axis order of the bias and to decide on the extension.
PayloadBuffer
write(const SequenceParameterSet& sps, const AttributeParameterSet& aps)
{
  PayloadBuffer buf(kAttributeParameterSet);
  auto bs = makeBitWriter(&buf);
  const auto transform = aps.transformType;
  const bool predictionBased = isPredictionBased(transform);

  bs.writeUn(4, uint32_t(aps.apsId));
  bs.writeUn(4, uint32_t(aps.spsId));
  bs.writeUe(uint32_t(transform));
  bs.writeUe(uint32_t(aps.qpMinus4));
  bs.writeSe(aps.qpChromaOffset);
  bs.write(aps.aps_slice_qp_deltas_present_flag);

  if (predictionBased) {
    bs.writeUe(uint32_t(aps.numberOfNearestNeighborsInPredictionMinus1));
    bs.writeUe(uint32_t(aps.interLodSearchRange));
    // Converted to x, y, z before coding. Each factor is sent minus one, so the usual smallest
    // factor of 1 costs a single bit.
    const auto bias = toXyz(sps.geometry_axis_order, aps.lod_neigh_bias);
    for (int k = 0; k < 3; k++)
      bs.writeUe(uint32_t(bias[k]) - 1);
    if (transform == AttributeEncoding::Lift)
      bs.write(aps.lastComponentPredictionEnabled);
    bs.write(aps.aps_scalable_enable_flag);

    // Scalable coding replaces the whole description of the levels by the neighbour range. The
    // level count, decimator, periods and distance are then not coded.
    if (aps.aps_scalable_enable_flag) {
      bs.writeUe(uint32_t(aps.max_neigh_rangeMinus1));
    } else {
      bs.writeUe(uint32_t(aps.levelOfDetailCount));
      if (!aps.levelOfDetailCount) {
        bs.write(aps.canonical_point_order_flag);
      } else {
        bs.writeUe(uint32_t(aps.lodDecimator));
        // Periods and distance are chosen separately. None codes only the distance, Periodic only
        // the periods, and Centroid both.
        if (aps.lodDecimator != LodDecimationMethod::None) {
          assert(int(aps.lodSamplingPeriod.size()) >= aps.levelOfDetailCount);
          // Coded minus two, so 2 is the smallest period that keeps a short code.
          for (int i = 0; i < aps.levelOfDetailCount; i++)
            bs.writeUe(uint32_t(aps.lodSamplingPeriod[i]) - 2);
        }
        if (aps.lodDecimator != LodDecimationMethod::Periodic) {
          bs.writeUe(uint32_t(aps.dist2));
          bs.write(aps.sliceDist2DeltasPresent);
        }
      }
    }

    if (transform == AttributeEncoding::Pred) {
      bs.writeUe(uint32_t(aps.max_num_direct_predictors));
      // The threshold and the average switch have a meaning only with direct predictors and are
      // skipped at 0.
      if (aps.max_num_direct_predictors) {
        assert(
          aps.adaptivePredictionThreshold >= 0
          && aps.adaptivePredictionThreshold <= 255);
        bs.writeUn(8, uint32_t(aps.adaptivePredictionThreshold));
        bs.write(aps.direct_avg_predictor_disabled_flag);
      }
      // A value of -1 is sent as 4294967295 and read back as -1. The same holds for the search
      // range that follows.
      bs.writeUe(uint32_t(aps.intraLodPredictionSkipLayers));
      bs.writeUe(uint32_t(aps.intraLodSearchRange));
      bs.write(aps.interComponentPredictionEnabled);
      bs.write(aps.predWeightBlending);
    }
  }

  const auto& raht = aps.rahtPredParams;
  if (transform == AttributeEncoding::RAHT) {
    bs.write(raht.rahtPredictionEnabled);
    if (raht.rahtPredictionEnabled) {
      bs.writeUe(uint32_t(raht.rahtPredictionThreshold0));
      bs.writeUe(uint32_t(raht.rahtPredictionThreshold1));
    }
  }

  if (transform == AttributeEncoding::Raw)
    bs.write(aps.rawAttrVariableLength);

  if (!aps.aps_scalable_enable_flag) {
    bs.write(aps.spherical_coord_flag);
    if (aps.spherical_coord_flag) {
      // Each weight is preceded by its own width minus one in five bits. A weight of 300 has ilog2
      // 8, so 8 is coded and then 300 in 9 bits. A weight of 0 takes one bit after the width.
      for (int k = 0; k < 3; k++) {
        const int w = aps.sphericalAxisWeights[k];
        const int bits = std::max(0, ilog2(uint32_t(w)));
        bs.writeUn(5, uint32_t(bits));
        bs.writeUn(bits + 1, uint32_t(w));
      }
    }
  }

  const bool extension = extensionPresent(sps);
  bs.write(extension);
  if (extension) {
    if (transform == AttributeEncoding::Pred) {
      assert(
        aps.numberOfNearestNeighborsInPredictionMinus1 >= 0
        && uint64_t(aps.numberOfNearestNeighborsInPredictionMinus1)
          < kMaxPredictionNeighbours);
      // The member holds the number of neighbours minus one, so the loop includes it: a value of 2
      // codes three weights, which is all that quantNeighWeight has room for.
      for (int i = 0; i <= aps.numberOfNearestNeighborsInPredictionMinus1; i++)
        bs.writeUe(uint32_t(aps.quantNeighWeight[i]));
    }

    bs.write(aps.attributeInterPredictionEnabled);
    if (aps.attributeInterPredictionEnabled) {
      // RAHT describes its inter prediction by a type and a depth, the other transforms by a
      // search range. The members of the other form keep their defaults in a parsed set.
      if (transform != AttributeEncoding::RAHT) {
        bs.writeUe(uint32_t(aps.attrInterPredSearchRange));
      } else {
        bs.writeUe(uint32_t(aps.rahtInterPredictionType));
        bs.writeUe(uint32_t(aps.rahtInterPredictionDepthMinus1));
      }
    }

    if (predictionBased) {
      if (!aps.aps_scalable_enable_flag && !aps.levelOfDetailCount)
        bs.writeUe(uint32_t(aps.max_points_per_sort_log2_plus1));
      // Distribution-based prediction is signalled only with at least three neighbours.
      if (aps.numberOfNearestNeighborsInPredictionMinus1 > 1)
        bs.write(aps.predictionWithDistributionEnabled);
    }

    if (transform == AttributeEncoding::RAHT) {
      bs.write(aps.rahtExtension);
      if (raht.rahtPredictionEnabled) {
        bs.write(raht.rahtSubnodePredictionEnabled);
        if (raht.rahtSubnodePredictionEnabled) {
          // The list may be longer, but exactly five weights are written, the number that the
          // derivation of the tables accepts.
          assert(int(raht.rahtPredictionWeights.size()) >= kNumRahtPredWeights);
          for (int i = 0; i < kNumRahtPredWeights; i++)
            bs.writeUe(uint32_t(raht.rahtPredictionWeights[i]));
        }
      }
    }
  }

  bs.byteAlign();
  return buf;
}

// Reads the transform first, since nearly every later condition depends on it. lod_neigh_bias
// stays in x, y, z until convertXyzToStv is called with the sequence set.
AttributeParameterSet
parseAps(const PayloadBuffer& buf)
{
  BitReader bs(buf);
  FieldReader rd("attribute parameter set", bs);
  AttributeParameterSet aps;

  aps.apsId = int(rd.u(4));
  aps.spsId = int(rd.u(4));
  // The range check precedes the cast, so the member always holds one of the four named
  // transforms.
  aps.transformType =
    AttributeEncoding(rd.limit("transformType", rd.ue("transformType"), 3));
  const auto transform = aps.transformType;
  const bool predictionBased = isPredictionBased(transform);

  aps.qpMinus4 = rd.ueInt("qpMinus4");
  aps.qpChromaOffset = rd.se("qpChromaOffset");
  aps.aps_slice_qp_deltas_present_flag = rd.flag();

  if (predictionBased) {
    // The limit of 2 also keeps the loop over quantNeighWeight further down within its three
    // entries.
    aps.numberOfNearestNeighborsInPredictionMinus1 = rd.limit(
      "numberOfNearestNeighborsInPredictionMinus1",
      rd.ue("numberOfNearestNeighborsInPredictionMinus1"),
      kMaxPredictionNeighbours - 1);
    aps.interLodSearchRange = rd.ueInt("interLodSearchRange");
    for (int k = 0; k < 3; k++)
      aps.lod_neigh_bias[k] = int(rd.ue("lod_neigh_bias") + 1u);
    if (transform == AttributeEncoding::Lift)
      aps.lastComponentPredictionEnabled = rd.flag();
    aps.aps_scalable_enable_flag = rd.flag();

    if (aps.aps_scalable_enable_flag) {
      aps.max_neigh_rangeMinus1 = rd.ueInt("max_neigh_rangeMinus1");
    } else {
      // Checked before the period list is sized from it.
      aps.levelOfDetailCount = rd.limit(
        "levelOfDetailCount", rd.ue("levelOfDetailCount"), kMaxLevelsOfDetail);
      if (!aps.levelOfDetailCount) {
        aps.canonical_point_order_flag = rd.flag();
      } else {
        aps.lodDecimator = LodDecimationMethod(
          rd.limit("lodDecimator", rd.ue("lodDecimator"), 2));
        if (aps.lodDecimator != LodDecimationMethod::None) {
          aps.lodSamplingPeriod.resize(aps.levelOfDetailCount);
          // Added in unsigned arithmetic, so a period below 2 that wrapped in the writer is
          // restored.
          for (auto& period : aps.lodSamplingPeriod)
            period = int(rd.ue("lodSamplingPeriod") + 2u);
        }
        if (aps.lodDecimator != LodDecimationMethod::Periodic) {
          aps.dist2 = rd.ueInt("dist2");
          aps.sliceDist2DeltasPresent = rd.flag();
        }
      }
    }

    if (transform == AttributeEncoding::Pred) {
      // The cap of 4 is not sufficient alone. Four direct predictors plus the average would be
      // five modes and are refused further down; four with the average disabled are accepted, as
      // are three with it.
      aps.max_num_direct_predictors = int(
        rd.limit("max_num_direct_predictors", rd.ue("max_num_direct_predictors"), 4));
      if (aps.max_num_direct_predictors) {
        aps.adaptivePredictionThreshold = int(rd.u(8));
        aps.direct_avg_predictor_disabled_flag = rd.flag();
      }
      // The residual coder signals at most four prediction modes (the
      // average plus the direct predictors); more would leave the two
      // sides reading different modes.
      if (aps.max_num_direct_predictors + !aps.direct_avg_predictor_disabled_flag > 4)
        rd.fail("max_num_direct_predictors: more than four prediction modes");
      aps.intraLodPredictionSkipLayers =
        rd.ueInt("intraLodPredictionSkipLayers");
      aps.intraLodSearchRange = rd.ueInt("intraLodSearchRange");
      aps.interComponentPredictionEnabled = rd.flag();
      aps.predWeightBlending = rd.flag();
    }
  }

  auto& raht = aps.rahtPredParams;
  if (transform == AttributeEncoding::RAHT) {
    raht.rahtPredictionEnabled = rd.flag();
    if (raht.rahtPredictionEnabled) {
      raht.rahtPredictionThreshold0 = rd.ueInt("rahtPredictionThreshold0");
      raht.rahtPredictionThreshold1 = rd.ueInt("rahtPredictionThreshold1");
    }
  }

  if (transform == AttributeEncoding::Raw)
    aps.rawAttrVariableLength = rd.flag();

  if (!aps.aps_scalable_enable_flag) {
    aps.spherical_coord_flag = rd.flag();
    if (aps.spherical_coord_flag) {
      for (int k = 0; k < 3; k++) {
        const int bits = int(rd.u(5));
        // The width is 1 to 32 because the five-bit field gives at most 31. uInt then refuses
        // weights of 2^31 and more.
        aps.sphericalAxisWeights[k] = rd.uInt(bits + 1, "sphericalAxisWeights");
      }
    }
  }

  if (rd.flag()) {
    if (transform == AttributeEncoding::Pred) {
      for (int i = 0; i <= aps.numberOfNearestNeighborsInPredictionMinus1; i++)
        aps.quantNeighWeight[i] = rd.ueInt("quantNeighWeight");
    }

    aps.attributeInterPredictionEnabled = rd.flag();
    if (aps.attributeInterPredictionEnabled) {
      if (transform != AttributeEncoding::RAHT) {
        aps.attrInterPredSearchRange = rd.ueInt("attrInterPredSearchRange");
      } else {
        aps.rahtInterPredictionType = rd.ueInt("rahtInterPredictionType");
        aps.rahtInterPredictionDepthMinus1 =
          rd.ueInt("rahtInterPredictionDepthMinus1");
      }
    }

    if (predictionBased) {
      // Relies on the level count read in the base part. Under scalable coding that count is 0 as
      // well, so the scalable flag has to be tested separately.
      if (!aps.aps_scalable_enable_flag && !aps.levelOfDetailCount)
        aps.max_points_per_sort_log2_plus1 =
          rd.ueInt("max_points_per_sort_log2_plus1");
      if (aps.numberOfNearestNeighborsInPredictionMinus1 > 1)
        aps.predictionWithDistributionEnabled = rd.flag();
    }

    if (transform == AttributeEncoding::RAHT) {
      aps.rahtExtension = rd.flag();
      if (raht.rahtPredictionEnabled) {
        raht.rahtSubnodePredictionEnabled = rd.flag();
        if (raht.rahtSubnodePredictionEnabled) {
          // Sized to exactly five before the derivation below, which throws for another length.
          raht.rahtPredictionWeights.resize(kNumRahtPredWeights);
          for (auto& w : raht.rahtPredictionWeights)
            w = rd.ueInt("rahtPredictionWeights");
          // Both tables are rebuilt here because they are not coded. A set without these weights
          // keeps the default parent table and an empty child table.
          deriveRahtPredWeightTables(&raht);
        }
      }
    }
  }

  return aps;
}

//============================================================================
// Geometry brick header and footer

namespace {

constexpr const char* kGbh = "geometry brick header";
constexpr const char* kGbf = "geometry brick footer";

// Writes a motion matrix with its diagonal relative to 1.0 and the
// translation.
template <typename T>
void
writeMotion(BitWriter<T>& bs, const std::vector<int>& matrix, const int* translation)
{
  assert(matrix.size() >= 9);
  // Indices 0, 4 and 8 are the diagonal of the row-major matrix. With 65536 taken off there, the
  // identity costs nine zero codes and a diagonal entry of 65540 is coded as 4.
  for (int i = 0; i < 9; i++)
    bs.writeSe(i % 4 == 0 ? wrapSub(matrix[i], 65536) : matrix[i]);
  for (int k = 0; k < 3; k++)
    bs.writeSe(translation[k]);
}

// Inverse of writeMotion. The matrix is resized to nine entries, and translation must point to at
// least three ints.
void
readMotion(FieldReader& rd, std::vector<int>* matrix, int* translation)
{
  matrix->resize(9);
  for (int i = 0; i < 9; i++) {
    const int v = rd.se("gmMatrix");
    (*matrix)[i] = i % 4 == 0 ? wrapAdd(v, 65536) : v;
  }
  for (int k = 0; k < 3; k++)
    translation[k] = rd.se("gmTranslation");
}

// Three bits per coded level mask.
constexpr uint64_t kAxisMaskBits = 3;

}  // namespace

// Writes the header into the buffer the caller supplies. Field widths come from both parameter
// sets, so the parser must be given the same two. The footer is not written here; it has its own
// writer, as it belongs at the end of the payload.
void
write(
  const SequenceParameterSet& sps, const GeometryParameterSet& gps,
  const GeometryBrickHeader& gbh, PayloadBuffer* buf)
{
  auto bs = makeBitWriter(buf);
  const bool octree = !gps.geomTreeType;

  bs.writeUn(4, uint32_t(gbh.gpsId));
  // Three zero bits that the parsers skip without examining them.
  bs.writeUn(3, 0);
  // The slice id stands before every field whose presence or width depends on a parameter set,
  // which is what lets parseGbhIds find it.
  bs.writeUe(uint32_t(gbh.sliceId));
  if (sps.sliceTagBits > 0)
    bs.writeUn(sps.sliceTagBits, uint32_t(gbh.sliceTag));
  if (sps.frameCtrLsbBits > 0)
    bs.writeUn(sps.frameCtrLsbBits, uint32_t(gbh.frameCtrLsb));

  if (sps.entropyContinuationEnabled) {
    bs.write(gbh.entropyContinuationFlag);
    if (gbh.entropyContinuationFlag)
      bs.writeUe(uint32_t(gbh.prevSliceId));
  }

  int scale = gps.sliceOriginLog2Scale;
  if (gps.sliceOriginLog2ScalePresent) {
    bs.writeUe(uint32_t(gbh.sliceOriginLog2Scale));
    scale = gbh.sliceOriginLog2Scale;
  }
  bs.writeUe(uint32_t(gbh.sliceOriginBitsMinus1));
  const auto origin = toXyz(sps.geometry_axis_order, gbh.sliceOrigin);
  // The shift drops low bits, so the origin must be a multiple of 2^scale to survive: with scale
  // 3, 1000 is coded as 125 and restored exactly, while 1003 would come back as 1000. The
  // components are coded without a sign and must not be negative.
  for (int k = 0; k < 3; k++)
    bs.writeUn(gbh.sliceOriginBitsMinus1 + 1, uint32_t(origin[k] >> scale));

  if (gps.sliceAngularOriginPresent) {
    const auto angular = toXyz(sps.geometry_axis_order, gbh.sliceAngularOrigin);
    const int bits = magnitudeBitsMinus1(angular);
    bs.writeUe(uint32_t(bits));
    for (int k = 0; k < 3; k++)
      bs.writeSn(bits + 1, angular[k]);
  }

  if (octree) {
    const int numLevels = int(gbh.octreeLvlAxisMasks.size());
    // An octree without trisoup has at least one level and saves one from the count; with trisoup
    // there may be none, so the count is coded as it is. Five levels are sent as 4 and 5
    // respectively.
    bs.writeUe(uint32_t(gps.trisoupEnabled ? numLevels : numLevels - 1));
    // When the masks are not coded, the parser sets every level to 7, so the encoder must hold 7
    // in each entry as well.
    if (gps.qtbtEnabled) {
      for (int8_t mask : gbh.octreeLvlAxisMasks)
        bs.writeUn(3, uint32_t(mask));
    }
    bs.writeUe(uint32_t(gbh.numExtraOctreeStreamLevels));
  }

  if (gps.positionQuantisationEnabled) {
    bs.writeSe(gbh.positionSliceQpOffset);
    if (!octree)
      bs.writeUe(uint32_t(gbh.positionSliceQpFreqLog2));
  }

  if (gps.trisoupEnabled) {
    bs.writeUe(uint32_t(gbh.trisoupNodeSizeLog2Minus2));
    bs.writeUe(uint32_t(gbh.trisoupSamplingValueMinus1));
    bs.writeUe(uint32_t(gbh.trisoupNumSegmentsBitsMinus1));
    // The width is coded just before and must be large enough for the value, as it is not derived
    // from it here.
    bs.writeUn(
      gbh.trisoupNumSegmentsBitsMinus1 + 1, uint32_t(gbh.trisoupNumSegmentsMinus1));
    bs.writeUe(uint32_t(gbh.trisoupQuantizationBits));
    bs.write(gbh.trisoupCentroidResidualEnabled);
    bs.write(gbh.trisoupHaloEnabled);
    if (gbh.trisoupHaloEnabled)
      bs.write(gbh.trisoupAdaptiveHaloEnabled);
    bs.write(gbh.trisoupFineRayTracingEnabled);

    if (gps.trisoupNonCubicNodeNearOriginSideEnabled) {
      bs.writeUe(uint32_t(gbh.trisoupNearCornerBits));
      if (gbh.trisoupNearCornerBits > 0) {
        bs.writeUe(uint32_t(gbh.trisoupNearCornerLog2Scale));
        for (int k = 0; k < 3; k++)
          bs.writeUn(gbh.trisoupNearCornerBits, uint32_t(gbh.trisoupNearCorner[k]));
      }
    }
    if (gps.trisoupNonCubicNodeFarFromOriginSideEnabled) {
      bs.writeUe(uint32_t(gbh.trisoupFarExtentBits));
      if (gbh.trisoupFarExtentBits > 0) {
        bs.writeUe(uint32_t(gbh.trisoupFarExtentLog2Scale));
        for (int k = 0; k < 3; k++)
          bs.writeUn(gbh.trisoupFarExtentBits, uint32_t(gbh.trisoupFarExtent[k]));
      }
    }
  }

  if (!octree) {
    // Three bits for each component, so the widths can only be 0 to 7.
    for (int k = 0; k < 3; k++)
      bs.writeUn(3, uint32_t(gbh.predGeomResidualBits[k]));
    if (gps.angularEnabled)
      bs.writeUe(uint32_t(gbh.predGeomMinRadius));
  }

  if (gps.interPredictionEnabled)
    bs.write(gbh.interPredFlag);
  // The flag is coded regardless of interPredFlag, but it affects the motion below only when that
  // flag is also set.
  if (gps.biPredictionEnabled)
    bs.write(gbh.biPredFlag);

  if (gbh.interPredFlag && gps.globalMotionEnabled) {
    if (!octree)
      bs.write(gbh.predGeomMotionPresent);
    // An octree carries the first motion whenever it gets here, while a predictive tree does so
    // only when its own flag says so.
    if (octree || gbh.predGeomMotionPresent)
      writeMotion(bs, gbh.gmMatrix, gbh.gmTranslation);
    if (gbh.biPredFlag)
      writeMotion(bs, gbh.gmMatrix2, gbh.gmTranslation2);

    if (octree) {
      bs.writeUe(uint32_t(gbh.lpuType));
      bs.write(gbh.globalMotionSrcType);
      if (gbh.lpuType) {
        assert(gbh.globalMotionBlockSize.size() >= 3);
        for (int k = 0; k < 3; k++)
          bs.writeUe(uint32_t(gbh.globalMotionBlockSize[k]));
      }
    }

    // The thresholds delimit the road band and accompany the road/object split, so an octree with
    // a cuboid partition sends block sizes in their place. For a predictive tree the first pair
    // depends on the motion flag and the second only on bi-prediction. parseGbh repeats both
    // expressions.
    const bool firstThresholds =
      octree ? gbh.lpuType == 0 : gbh.predGeomMotionPresent;
    const bool secondThresholds =
      gbh.biPredFlag && (!octree || gbh.lpuType == 0);
    if (firstThresholds) {
      bs.writeSe(gbh.gmThresholds[0]);
      bs.writeSe(gbh.gmThresholds[1]);
    }
    if (secondThresholds) {
      bs.writeSe(gbh.gmThresholds2[0]);
      bs.writeSe(gbh.gmThresholds2[1]);
    }
  }

  bs.byteAlign();
}

// Needs no parameter set, so a caller can learn gpsId, fetch that set and then call parseGbh.
// Everything except gpsId and sliceId is left at its default.
GeometryBrickHeader
parseGbhIds(const PayloadBuffer& buf)
{
  BitReader bs(buf);
  FieldReader rd(kGbh, bs);
  GeometryBrickHeader gbh;
  gbh.gpsId = int(rd.u(4));
  rd.u(3);
  gbh.sliceId = rd.ueInt("sliceId");
  return gbh;
}

// Reads the header from the front of the payload and the footer from its end, and reports how many
// bytes each takes so that the caller can locate the data in between. gps must be the set that
// gpsId names, as nothing here compares the two. Coordinates are returned in coding order.
GeometryBrickHeader
parseGbh(
  const SequenceParameterSet& sps, const GeometryParameterSet& gps,
  const PayloadBuffer& buf, int* bytesReadHead, int* bytesReadFoot)
{
  BitReader bs(buf);
  FieldReader rd(kGbh, bs);
  GeometryBrickHeader gbh;
  const bool octree = !gps.geomTreeType;

  gbh.gpsId = int(rd.u(4));
  rd.u(3);
  gbh.sliceId = rd.ueInt("sliceId");

  // The width is checked although parseSps cannot exceed 31, because the caller may pass a
  // sequence set it built itself.
  if (sps.sliceTagBits > 0)
    gbh.sliceTag = rd.uInt(rd.limit("sliceTagBits", sps.sliceTagBits, 32), "sliceTag");
  if (sps.frameCtrLsbBits > 0)
    gbh.frameCtrLsb =
      rd.uInt(rd.limit("frameCtrLsbBits", sps.frameCtrLsbBits, 32), "frameCtrLsb");

  if (sps.entropyContinuationEnabled) {
    gbh.entropyContinuationFlag = rd.flag();
    if (gbh.entropyContinuationFlag)
      gbh.prevSliceId = rd.ueInt("prevSliceId");
  }

  // A negative scale from a parameter set reads as a huge one and is
  // refused by the shift below unless the origin is zero.
  uint32_t scale = uint32_t(gps.sliceOriginLog2Scale);
  if (gps.sliceOriginLog2ScalePresent) {
    scale = rd.ue("sliceOriginLog2Scale");
    gbh.sliceOriginLog2Scale = int(scale);
  }
  gbh.sliceOriginBitsMinus1 =
    rd.limit("sliceOriginBitsMinus1", rd.ue("sliceOriginBitsMinus1"), 31);
  Vec3<int> origin;
  for (int k = 0; k < 3; k++) {
    // A coded 125 with scale 3 gives 1000. shiftLeft refuses results outside 32 bits, so the
    // stored origin is exact.
    const int v = rd.uInt(gbh.sliceOriginBitsMinus1 + 1, "sliceOrigin");
    origin[k] = rd.shiftLeft(v, scale, "sliceOrigin");
  }
  // The sequence set is already known here, so the conversion is done at once and no later
  // convertXyzToStv step applies to brick headers.
  gbh.sliceOrigin = fromXyz(sps.geometry_axis_order, origin);

  if (gps.sliceAngularOriginPresent) {
    const int bits = rd.limit(
      "sliceAngularOrigin bit count", rd.ue("sliceAngularOrigin bit count"), 31);
    Vec3<int> angular;
    for (int k = 0; k < 3; k++)
      angular[k] = rd.snInt(bits + 1, "sliceAngularOrigin");
    gbh.sliceAngularOrigin = fromXyz(sps.geometry_axis_order, angular);
  }

  if (octree) {
    // Without trisoup the count is coded minus one; counting in 64 bits
    // keeps a coded 4294967295 from wrapping to zero levels.
    uint64_t numLevels = rd.ue("octree level count");
    if (!gps.trisoupEnabled)
      numLevels++;
    // Called for its check only. It precedes both ways of filling the mask list and so limits the
    // list to 32 entries.
    rd.limit("octree level count", numLevels, kMaxOctreeLevels);
    if (gps.qtbtEnabled) {
      rd.count("octree level count", numLevels, kAxisMaskBits);
      gbh.octreeLvlAxisMasks.resize(numLevels);
      for (auto& mask : gbh.octreeLvlAxisMasks)
        mask = int8_t(rd.u(3));
    } else {
      gbh.octreeLvlAxisMasks.assign(numLevels, 7);
    }

    // The last levels coded in streams of their own must leave at least
    // one level to the first stream.
    const uint32_t extra = rd.ue("numExtraOctreeStreamLevels");
    // With five levels, 4 extra streams are accepted and 5 are refused. Zero is accepted even when
    // trisoup leaves no octree level.
    if (extra && extra >= numLevels)
      rd.fail(
        "numExtraOctreeStreamLevels " + std::to_string(extra)
        + " leaves no level of the " + std::to_string(numLevels)
        + " to the first stream");
    gbh.numExtraOctreeStreamLevels = int(extra);
  }

  if (gps.positionQuantisationEnabled) {
    gbh.positionSliceQpOffset = rd.se("positionSliceQpOffset");
    if (!octree)
      gbh.positionSliceQpFreqLog2 = rd.ueInt("positionSliceQpFreqLog2");
  }

  if (gps.trisoupEnabled) {
    // The block size must be a shift within a 32-bit position; -2 (a
    // block of one) travels as its two's-complement pattern.
    gbh.trisoupNodeSizeLog2Minus2 = rd.ueInt("trisoupNodeSizeLog2Minus2");
    if (gbh.trisoupNodeSizeLog2Minus2 < -2 || gbh.trisoupNodeSizeLog2Minus2 > 29)
      rd.fail(
        "trisoupNodeSizeLog2Minus2 "
        + std::to_string(gbh.trisoupNodeSizeLog2Minus2) + " outside -2 to 29");
    gbh.trisoupSamplingValueMinus1 = rd.ueInt("trisoupSamplingValueMinus1");
    gbh.trisoupNumSegmentsBitsMinus1 = rd.limit(
      "trisoupNumSegmentsBitsMinus1", rd.ue("trisoupNumSegmentsBitsMinus1"), 31);
    gbh.trisoupNumSegmentsMinus1 =
      rd.uInt(gbh.trisoupNumSegmentsBitsMinus1 + 1, "trisoupNumSegmentsMinus1");
    gbh.trisoupQuantizationBits = rd.limit(
      "trisoupQuantizationBits", rd.ue("trisoupQuantizationBits"), 32);
    gbh.trisoupCentroidResidualEnabled = rd.flag();
    gbh.trisoupHaloEnabled = rd.flag();
    if (gbh.trisoupHaloEnabled)
      gbh.trisoupAdaptiveHaloEnabled = rd.flag();
    gbh.trisoupFineRayTracingEnabled = rd.flag();

    if (gps.trisoupNonCubicNodeNearOriginSideEnabled) {
      gbh.trisoupNearCornerBits = rd.limit(
        "trisoupNearCornerBits", rd.ue("trisoupNearCornerBits"), 32);
      if (gbh.trisoupNearCornerBits > 0) {
        const uint32_t s = rd.ue("trisoupNearCornerLog2Scale");
        gbh.trisoupNearCornerLog2Scale = int(s);
        for (int k = 0; k < 3; k++) {
          const int v = rd.uInt(gbh.trisoupNearCornerBits, "trisoupNearCorner");
          // The scaled value is computed only to refuse an overflow. The header keeps the coded
          // value and the scale apart, as the writer codes them, so whoever uses the corner has to
          // apply the scale.
          rd.shiftLeft(v, s, "trisoupNearCorner");
          gbh.trisoupNearCorner[k] = v;
        }
      }
    }
    if (gps.trisoupNonCubicNodeFarFromOriginSideEnabled) {
      gbh.trisoupFarExtentBits = rd.limit(
        "trisoupFarExtentBits", rd.ue("trisoupFarExtentBits"), 32);
      if (gbh.trisoupFarExtentBits > 0) {
        const uint32_t s = rd.ue("trisoupFarExtentLog2Scale");
        gbh.trisoupFarExtentLog2Scale = int(s);
        for (int k = 0; k < 3; k++) {
          const int v = rd.uInt(gbh.trisoupFarExtentBits, "trisoupFarExtent");
          // The far extent is treated like the near corner: checked in its scaled form but stored
          // unscaled.
          rd.shiftLeft(v, s, "trisoupFarExtent");
          gbh.trisoupFarExtent[k] = v;
        }
      }
    }
  }

  if (!octree) {
    for (int k = 0; k < 3; k++)
      gbh.predGeomResidualBits[k] = int(rd.u(3));
    if (gps.angularEnabled)
      gbh.predGeomMinRadius = rd.ueInt("predGeomMinRadius");
  }

  if (gps.interPredictionEnabled)
    gbh.interPredFlag = rd.flag();
  if (gps.biPredictionEnabled)
    gbh.biPredFlag = rd.flag();

  if (gbh.interPredFlag && gps.globalMotionEnabled) {
    if (!octree)
      gbh.predGeomMotionPresent = rd.flag();
    if (octree || gbh.predGeomMotionPresent)
      readMotion(rd, &gbh.gmMatrix, gbh.gmTranslation);
    if (gbh.biPredFlag)
      readMotion(rd, &gbh.gmMatrix2, gbh.gmTranslation2);

    if (octree) {
      gbh.lpuType = rd.ueInt("lpuType");
      gbh.globalMotionSrcType = rd.flag();
      // With lpuType 0 the block size is not coded and stays at its default of three zeros.
      if (gbh.lpuType) {
        for (int k = 0; k < 3; k++)
          gbh.globalMotionBlockSize[k] = rd.ueInt("globalMotionBlockSize");
      }
    }

    const bool firstThresholds =
      octree ? gbh.lpuType == 0 : gbh.predGeomMotionPresent;
    const bool secondThresholds =
      gbh.biPredFlag && (!octree || gbh.lpuType == 0);
    if (firstThresholds) {
      gbh.gmThresholds[0] = rd.se("gmThresholds");
      gbh.gmThresholds[1] = rd.se("gmThresholds");
    }
    if (secondThresholds) {
      gbh.gmThresholds2[0] = rd.se("gmThresholds2");
      gbh.gmThresholds2[1] = rd.se("gmThresholds2");
    }
  }

  // Comes before the bytes are counted, so that the header size includes its padding and points at
  // the first byte after it.
  rd.byteAlign();
  const size_t headerBytes = bs.bytesConsumed();

  int footerBytes = 0;
  // Has to follow the header, because the length of the footer depends on the number of levels
  // just read.
  gbh.footer = parseGbf(gps, gbh, buf, &footerBytes);
  // Header and footer are read from opposite ends and could overlap in a short payload. A 20-byte
  // header and a 6-byte footer are refused in 25 bytes; in 26 they fit, with no data between them.
  if (headerBytes + size_t(footerBytes) > buf.size())
    rd.fail(
      "header of " + std::to_string(headerBytes) + " bytes and footer of "
      + std::to_string(footerBytes) + " bytes exceed the payload of "
      + std::to_string(buf.size()) + " bytes");

  // Either size pointer may be null when the caller does not need the value.
  if (bytesReadHead)
    *bytesReadHead = int(headerBytes);
  if (bytesReadFoot)
    *bytesReadFoot = footerBytes;
  return gbh;
}

// Appends the footer, which must be the last thing put into the payload because parseGbf finds it
// by counting back from the end. The header argument is not used.
void
write(
  const GeometryParameterSet& gps, const GeometryBrickHeader&,
  const GeometryBrickFooter& gbf, PayloadBuffer* buf)
{
  auto bs = makeBitWriter(buf);
  if (gps.pointCountMetadata) {
    // The number of counts is not coded. The parser takes it from the header as one less than the
    // levels, so the list must have exactly that length.
    for (int count : gbf.octreeLvlPointCounts)
      bs.writeUn(24, uint32_t(count));
  }
  // Stands last, so the final three bytes of the payload hold the point count whether or not level
  // counts precede it. The fields are 24 bits wide and need no alignment.
  bs.writeUn(24, uint32_t(gbf.pointCountMinus1));
}

// Finds the footer from the end of the payload, so it needs no header size, only the level count
// in gbh. bytesRead may be null.
GeometryBrickFooter
parseGbf(
  const GeometryParameterSet& gps, const GeometryBrickHeader& gbh,
  const PayloadBuffer& buf, int* bytesRead)
{
  // The header's level count is at most kMaxOctreeLevels when it was
  // parsed; a caller's own header is held to the same bound.
  const size_t numLevels = gbh.octreeLvlAxisMasks.size();
  // The test for more than one level keeps the unsigned subtraction from wrapping when there are
  // none.
  const size_t numCounts =
    gps.pointCountMetadata && numLevels > 1 ? numLevels - 1 : 0;
  // Each count takes three bytes, and the point count is added to them. Five levels with metadata
  // give 4 + 1 counts and 15 bytes; without metadata the footer is 3 bytes.
  const size_t footerBytes = 3 * (numCounts + 1);

  // Serves only to give the reader for error messages something to refer to. The values are read
  // through a second reader placed on the footer.
  BitReader tail(buf);
  FieldReader rd(kGbf, tail);
  if (numLevels > kMaxOctreeLevels)
    rd.fail("octree level count " + std::to_string(numLevels) + " exceeds 32");
  if (footerBytes > buf.size())
    rd.fail(
      "footer of " + std::to_string(footerBytes)
      + " bytes exceeds the payload of " + std::to_string(buf.size())
      + " bytes");

  // The start lies inside the buffer only because the size was compared above, so this must stay
  // after that check.
  BitReader bs(buf.data() + buf.size() - footerBytes, buf.data() + buf.size());
  GeometryBrickFooter gbf;
  gbf.octreeLvlPointCounts.resize(numCounts);
  for (auto& count : gbf.octreeLvlPointCounts)
    count = int(bs.readUn(24));
  gbf.pointCountMinus1 = int(bs.readUn(24));

  if (bytesRead)
    *bytesRead = int(footerBytes);
  return gbf;
}

//============================================================================
// Attribute brick header

namespace {

constexpr const char* kAbh = "attribute brick header";

// Applies to luma and to chroma, so one layer costs 14 codes; parseAbh uses this product to limit
// the layer count.
constexpr int kRahtAcCoeffOffsetsPerLayer = 7;

}  // namespace

// Writes the header into the caller's buffer. attrIdx must name an attribute of the sequence,
// because its label and component count decide which coefficient lists and region offsets are
// coded.
void
write(
  const SequenceParameterSet& sps, const AttributeParameterSet& aps,
  const AttributeBrickHeader& abh, PayloadBuffer* buf)
{
  assert(abh.attrIdx >= 0 && size_t(abh.attrIdx) < sps.attributeSets.size());
  const auto& desc = sps.attributeSets[abh.attrIdx];
  auto bs = makeBitWriter(buf);

  bs.writeUn(4, uint32_t(abh.apsId));
  bs.writeUn(3, 0);
  bs.writeUe(uint32_t(abh.attrIdx));
  bs.writeUe(uint32_t(abh.sliceId));

  if (aps.sliceDist2DeltasPresent)
    bs.writeSe(abh.attrDist2Delta);

  // Exactly the number of coefficients the parser reads is coded: entries
  // missing from the list repeat the previous one (the first from 4), and
  // surplus entries are not coded.
  const int numCoeffs = coefficientListLength(aps);
  // At most one of the two lists is coded, and the last-component list takes precedence. parseAbh
  // tests them in the same order, which has to stay so.
  if (codesLastComponentCoeffs(aps, desc)) {
    const auto& coeffs = abh.lastComponentPredCoeffs;
    // Each coefficient is coded as the difference from its predecessor, starting at 4. For a list
    // of 5, 3 and a length of four, the codes are 1, -2, 0, 0.
    int prev = 4;
    for (int i = 0; i < numCoeffs; i++) {
      const int c = i < int(coeffs.size()) ? coeffs[i] : prev;
      bs.writeSe(c - prev);
      prev = c;
    }
  } else if (codesInterComponentCoeffs(aps, desc)) {
    const auto& coeffs = abh.interComponentPredCoeffs;
    int8_t prev1 = 4, prev2 = 4;
    for (int i = 0; i < numCoeffs; i++) {
      const int8_t c1 = i < int(coeffs.size()) ? coeffs[i][1] : prev1;
      const int8_t c2 = i < int(coeffs.size()) ? coeffs[i][2] : prev2;
      // The difference wraps in 8 bits, which keeps the codes small and is undone by the parser:
      // going from 100 to -100 gives 56, and 100 + 56 is 156, which reads as -100 in 8 bits. Entry
      // 0 of each triple is not coded.
      bs.writeSe(int8_t(uint8_t(c1) - uint8_t(prev1)));
      bs.writeSe(int8_t(uint8_t(c2) - uint8_t(prev2)));
      prev1 = c1;
      prev2 = c2;
    }
  }

  if (aps.aps_slice_qp_deltas_present_flag) {
    bs.writeSe(abh.attrQpDeltaLuma);
    bs.writeSe(abh.attrQpDeltaChroma);
  }

  const int numLayers = int(abh.qpLayerOffsetsLuma.size());
  bs.write(numLayers > 0);
  if (numLayers > 0) {
    // The luma list sets the number of layers, and the chroma list must be at least as long.
    assert(int(abh.qpLayerOffsetsChroma.size()) >= numLayers);
    bs.writeUe(uint32_t(numLayers - 1));
    for (int i = 0; i < numLayers; i++) {
      bs.writeSe(abh.qpLayerOffsetsLuma[i]);
      bs.writeSe(abh.qpLayerOffsetsChroma[i]);
    }
  }

  // The region width is coded only when there are regions, so a header without them pays one code
  // for the zero.
  bs.writeUe(uint32_t(abh.qpRegions.size()));
  if (!abh.qpRegions.empty()) {
    bs.writeUe(uint32_t(abh.qpRegionBitsMinus1));
    const int bits = abh.qpRegionBitsMinus1 + 1;
    for (const auto& region : abh.qpRegions) {
      const auto origin = toXyz(sps.geometry_axis_order, region.regionOrigin);
      const auto size = toXyz(sps.geometry_axis_order, region.regionSize);
      for (int k = 0; k < 3; k++)
        bs.writeUn(bits, uint32_t(origin[k]));
      for (int k = 0; k < 3; k++)
        bs.writeUn(bits, uint32_t(size[k]) - 1);
      bs.writeSe(region.regionQpOffset[0]);
      // An attribute with a single component has no second offset, and the parser then leaves it
      // at 0.
      if (desc.numDimensionsMinus1 != 0)
        bs.writeSe(region.regionQpOffset[1]);
    }
  }

  const int numRahtLayers = int(abh.rahtAcCoeffQpOffsetsLuma.size());
  bs.write(numRahtLayers > 0);
  if (numRahtLayers > 0) {
    assert(int(abh.rahtAcCoeffQpOffsetsChroma.size()) >= numRahtLayers);
    bs.writeUe(uint32_t(numRahtLayers - 1));
    for (int layer = 0; layer < numRahtLayers; layer++) {
      const auto& luma = abh.rahtAcCoeffQpOffsetsLuma[layer];
      const auto& chroma = abh.rahtAcCoeffQpOffsetsChroma[layer];
      assert(luma.size() >= 7 && chroma.size() >= 7);
      for (int k = 0; k < kRahtAcCoeffOffsetsPerLayer; k++) {
        bs.writeSe(luma[k]);
        bs.writeSe(chroma[k]);
      }
    }
  }

  if (aps.attributeInterPredictionEnabled) {
    bs.write(abh.attrInterPredFlag);
    bs.write(abh.attrInterRefUnsuitable);
  }

  bs.byteAlign();
}

// The counterpart of parseGbhIds. It returns the three ids without any parameter set, and the
// attribute index is not yet checked against a sequence.
AttributeBrickHeader
parseAbhIds(const PayloadBuffer& buf)
{
  BitReader bs(buf);
  FieldReader rd(kAbh, bs);
  AttributeBrickHeader abh;
  abh.apsId = int(rd.u(4));
  rd.u(3);
  abh.attrIdx = rd.ueInt("attrIdx");
  abh.sliceId = rd.ueInt("sliceId");
  return abh;
}

// Reads the whole header with the sets that parseAbhIds helped to find. aps must be the set named
// by apsId, since the presence of several fields depends on it. bytesRead may be null.
AttributeBrickHeader
parseAbh(
  const SequenceParameterSet& sps, const AttributeParameterSet& aps,
  const PayloadBuffer& buf, int* bytesRead)
{
  BitReader bs(buf);
  FieldReader rd(kAbh, bs);
  AttributeBrickHeader abh;

  abh.apsId = int(rd.u(4));
  rd.u(3);
  const uint32_t attrIdx = rd.ue("attrIdx");
  // The index is checked while still unsigned, before it is stored as an int and before the
  // description is used to interpret later fields.
  const auto& desc = describedAttribute(sps, attrIdx, rd);
  abh.attrIdx = int(attrIdx);
  abh.sliceId = rd.ueInt("sliceId");

  if (aps.sliceDist2DeltasPresent)
    abh.attrDist2Delta = rd.se("attrDist2Delta");

  const bool lastComponent = codesLastComponentCoeffs(aps, desc);
  const bool interComponent = codesInterComponentCoeffs(aps, desc);
  // The coefficient lists are sized from the set and not from a count in this payload. A set that
  // did not come from parseAps may hold any level count, so it is held to the same bound before
  // the allocation.
  if ((lastComponent || interComponent)
      && (aps.levelOfDetailCount < 0
          || uint64_t(aps.levelOfDetailCount) > kMaxLevelsOfDetail))
    rd.fail(
      "levelOfDetailCount " + std::to_string(aps.levelOfDetailCount)
      + " of the parameter set outside 0 to 255");
  const int numCoeffs = coefficientListLength(aps);
  if (lastComponent) {
    abh.lastComponentPredCoeffs.resize(numCoeffs);
    uint8_t prev = 4;
    for (auto& c : abh.lastComponentPredCoeffs) {
      // The sum is reduced to 8 bits before it is stored, so any coded difference yields a defined
      // coefficient, and differences that the writer wrapped are restored.
      prev = uint8_t(prev + uint32_t(rd.se("lastComponentPredCoeffs")));
      c = int8_t(prev);
    }
  } else if (interComponent) {
    abh.interComponentPredCoeffs.resize(numCoeffs);
    uint8_t prev1 = 4, prev2 = 4;
    for (auto& c : abh.interComponentPredCoeffs) {
      // The two differences are read in separate statements because their order in the stream
      // matters and the order within one call's arguments would be unspecified.
      prev1 = uint8_t(prev1 + uint32_t(rd.se("interComponentPredCoeffs")));
      prev2 = uint8_t(prev2 + uint32_t(rd.se("interComponentPredCoeffs")));
      c = Vec3<int8_t>(0, int8_t(prev1), int8_t(prev2));
    }
  }

  if (aps.aps_slice_qp_deltas_present_flag) {
    abh.attrQpDeltaLuma = rd.se("attrQpDeltaLuma");
    abh.attrQpDeltaChroma = rd.se("attrQpDeltaChroma");
  }

  if (rd.flag()) {
    // Two codes per layer; counted in 64 bits so that no count wraps.
    const auto numLayers = rd.count(
      "qp layer count", uint64_t(rd.ue("qp layer count")) + 1, 2);
    abh.qpLayerOffsetsLuma.resize(numLayers);
    abh.qpLayerOffsetsChroma.resize(numLayers);
    for (uint64_t i = 0; i < numLayers; i++) {
      abh.qpLayerOffsetsLuma[i] = rd.se("qpLayerOffsetsLuma");
      abh.qpLayerOffsetsChroma[i] = rd.se("qpLayerOffsetsChroma");
    }
  }

  const uint64_t numRegions = rd.ue("qp region count");
  if (numRegions) {
    abh.qpRegionBitsMinus1 =
      rd.limit("qpRegionBitsMinus1", rd.ue("qpRegionBitsMinus1"), 31);
    const int bits = abh.qpRegionBitsMinus1 + 1;
    // The least a region can cost: six coordinates of the given width and one bit for each offset
    // code. At 10 bits, a region of a colour attribute takes at least 62, so 1000 remaining bits
    // allow 16 regions.
    const uint64_t regionBits =
      6 * uint64_t(bits) + (desc.numDimensionsMinus1 != 0 ? 2 : 1);
    rd.count("qp region count", numRegions, regionBits);
    abh.qpRegions.resize(numRegions);
    for (auto& region : abh.qpRegions) {
      Vec3<int> origin, size;
      for (int k = 0; k < 3; k++)
        origin[k] = rd.uInt(bits, "regionOrigin");
      for (int k = 0; k < 3; k++)
        size[k] = rd.uIntPlus1(bits, "regionSize");
      // The values were read in x, y, z and are converted directly, as for the slice origin of a
      // geometry brick.
      region.regionOrigin = fromXyz(sps.geometry_axis_order, origin);
      region.regionSize = fromXyz(sps.geometry_axis_order, size);
      region.regionQpOffset[0] = rd.se("regionQpOffset");
      if (desc.numDimensionsMinus1 != 0)
        region.regionQpOffset[1] = rd.se("regionQpOffset");
    }
  }

  if (rd.flag()) {
    // A layer has 14 codes of at least one bit each. The check precedes the two allocations, which
    // together hold 14 ints per layer.
    const auto numLayers = rd.count(
      "RAHT layer count", uint64_t(rd.ue("RAHT layer count")) + 1,
      2 * kRahtAcCoeffOffsetsPerLayer);
    abh.rahtAcCoeffQpOffsetsLuma.assign(
      numLayers, std::vector<int>(kRahtAcCoeffOffsetsPerLayer));
    abh.rahtAcCoeffQpOffsetsChroma.assign(
      numLayers, std::vector<int>(kRahtAcCoeffOffsetsPerLayer));
    for (uint64_t layer = 0; layer < numLayers; layer++) {
      for (int k = 0; k < kRahtAcCoeffOffsetsPerLayer; k++) {
        // Luma and chroma alternate within a layer, so the two statements must stay in this order.
        abh.rahtAcCoeffQpOffsetsLuma[layer][k] =
          rd.se("rahtAcCoeffQpOffsetsLuma");
        abh.rahtAcCoeffQpOffsetsChroma[layer][k] =
          rd.se("rahtAcCoeffQpOffsetsChroma");
      }
    }
  }

  if (aps.attributeInterPredictionEnabled) {
    abh.attrInterPredFlag = rd.flag();
    abh.attrInterRefUnsuitable = rd.flag();
  }

  // Done before the size is reported, so the number includes the padding and gives the start of
  // what follows the header.
  rd.byteAlign();
  if (bytesRead)
    *bytesRead = int(bs.bytesConsumed());
  return abh;
}

//============================================================================
// Tile inventory

PayloadBuffer
write(const SequenceParameterSet& sps, const TileInventory& inv)
{
  PayloadBuffer buf(kTileInventory);
  auto bs = makeBitWriter(&buf);

  bs.writeUn(4, uint32_t(inv.spsId));
  bs.writeUn(5, uint32_t(inv.frameCtrLsbBits));
  if (inv.frameCtrLsbBits > 0)
    bs.writeUn(inv.frameCtrLsbBits, uint32_t(inv.frameCtrLsb));

  // The count field has sixteen bits.
  assert(inv.tiles.size() <= 65535);
  bs.writeUn(16, inv.tiles.size());
  // An inventory without tiles ends with its count. Its widths and its origin are not coded and
  // read back as the defaults.
  if (!inv.tiles.empty()) {
    bs.writeUn(5, uint32_t(inv.tileIdBits));
    bs.writeUn(8, uint32_t(inv.tileOriginBitsMinus1));
    bs.writeUn(8, uint32_t(inv.tileSizeBitsMinus1));
    for (const auto& tile : inv.tiles) {
      // With a width of 0 the ids are left out, and each parsed tile has id 0.
      if (inv.tileIdBits > 0)
        bs.writeUn(inv.tileIdBits, uint32_t(tile.tileId));
      const auto origin = toXyz(sps.geometry_axis_order, tile.origin);
      const auto size = toXyz(sps.geometry_axis_order, tile.size);
      // Tile origins carry a sign on top of the given width, while sizes are positive and coded
      // minus one without a sign.
      for (int k = 0; k < 3; k++)
        bs.writeSn(inv.tileOriginBitsMinus1 + 1, origin[k]);
      for (int k = 0; k < 3; k++)
        bs.writeUn(inv.tileSizeBitsMinus1 + 1, uint32_t(size[k]) - 1);
    }

    bs.writeUe(uint32_t(inv.originBitsMinus1));
    const auto origin = toXyz(sps.geometry_axis_order, inv.origin);
    for (int k = 0; k < 3; k++)
      bs.writeSn(inv.originBitsMinus1 + 1, origin[k]);
    // The origin is coded unscaled.
    bs.writeUe(0);
  }

  bs.byteAlign();
  return buf;
}

// Returns tile origins and sizes in x, y, z; convertXyzToStv with the sequence set brings them to
// coding order. No sequence set is needed here because the payload carries all its own widths.
TileInventory
parseTileInventory(const PayloadBuffer& buf)
{
  BitReader bs(buf);
  FieldReader rd("tile inventory", bs);
  TileInventory inv;

  inv.spsId = int(rd.u(4));
  inv.frameCtrLsbBits = int(rd.u(5));
  if (inv.frameCtrLsbBits > 0)
    inv.frameCtrLsb = int(rd.u(inv.frameCtrLsbBits));

  const uint64_t numTiles = rd.u(16);
  if (!numTiles)
    return inv;

  inv.tileIdBits = int(rd.u(5));
  // An eight-bit field can ask for up to 256 bits, so it is limited to 31, which gives a width of
  // at most 32.
  inv.tileOriginBitsMinus1 =
    rd.limit("tileOriginBitsMinus1", rd.u(8), 31);
  inv.tileSizeBitsMinus1 = rd.limit("tileSizeBitsMinus1", rd.u(8), 31);
  // The exact cost of one tile. The origin term adds 2 to the stored value, one for the minus-one
  // coding and one for the sign. With 4 id bits and stored widths of 9 and 7 it is 4 + 3 * 11 + 3
  // * 8 = 61.
  const uint64_t tileBits = uint64_t(inv.tileIdBits)
    + 3 * uint64_t(inv.tileOriginBitsMinus1 + 2)
    + 3 * uint64_t(inv.tileSizeBitsMinus1 + 1);
  rd.count("tile count", numTiles, tileBits);

  inv.tiles.resize(numTiles);
  for (auto& tile : inv.tiles) {
    if (inv.tileIdBits > 0)
      tile.tileId = int(rd.u(inv.tileIdBits));
    for (int k = 0; k < 3; k++)
      tile.origin[k] = rd.snInt(inv.tileOriginBitsMinus1 + 1, "tile origin");
    for (int k = 0; k < 3; k++)
      tile.size[k] = rd.uIntPlus1(inv.tileSizeBitsMinus1 + 1, "tile size");
  }

  inv.originBitsMinus1 =
    rd.limit("originBitsMinus1", rd.ue("originBitsMinus1"), 31);
  Vec3<int> origin;
  for (int k = 0; k < 3; k++)
    origin[k] = rd.snInt(inv.originBitsMinus1 + 1, "origin");
  const uint32_t scale = rd.ue("origin log2 scale");
  // The scale is folded into the stored origin and not kept, as for the origin of the sequence.
  for (int k = 0; k < 3; k++)
    inv.origin[k] = rd.shiftLeft(origin[k], scale, "origin");

  return inv;
}

//============================================================================
// Frame boundary marker, constant attribute, user data

void
write(
  const SequenceParameterSet& sps, const FrameBoundaryMarker& fbm,
  PayloadBuffer* buf)
{
  auto bs = makeBitWriter(buf);
  // The width is sent along, so the marker can be read without knowing the sequence set.
  bs.writeUn(5, uint32_t(sps.frameCtrLsbBits));
  bs.writeUn(sps.frameCtrLsbBits, uint32_t(fbm.frameCtrLsb));
  bs.byteAlign();
}

FrameBoundaryMarker
parseFrameBoundaryMarker(const PayloadBuffer& buf)
{
  BitReader bs(buf);
  FrameBoundaryMarker fbm;
  const int bits = int(bs.readUn(5));
  // The width is at most 31 and the value therefore fits an int, so this parser has nothing to
  // refuse.
  fbm.frameCtrLsb = int(bs.readUn(bits));
  return fbm;
}

// Reads the values shared by all points of a slice, one per component. Their number and width come
// from the attribute's description in the sequence set, which is why attrIdx is resolved before
// anything else depends on it.
ConstantAttribute
parseConstantAttribute(const SequenceParameterSet& sps, const PayloadBuffer& buf)
{
  BitReader bs(buf);
  FieldReader rd("constant attribute", bs);
  ConstantAttribute ca;

  // The attribute index follows immediately; the three skipped bits of an attribute brick header
  // do not exist here.
  ca.apsId = int(rd.u(4));
  const uint32_t attrIdx = rd.ue("attrIdx");
  const auto& desc = describedAttribute(sps, attrIdx, rd);
  ca.attrIdx = int(attrIdx);
  ca.sliceId = rd.ueInt("sliceId");

  // Values cut off by the end of the payload are 0, so the component count
  // is bounded by a cap rather than by the data.
  if (desc.numDimensionsMinus1 < 0
      || uint64_t(desc.numDimensionsMinus1) >= kMaxAttributeComponents)
    rd.fail(
      "numDimensionsMinus1 " + std::to_string(desc.numDimensionsMinus1)
      + " of the attribute outside 0 to 65535");
  if (desc.bitdepth < 1 || uint32_t(desc.bitdepth) > kMaxBitdepth)
    rd.fail(
      "bitdepth " + std::to_string(desc.bitdepth)
      + " of the attribute outside 1 to 32");

  ca.values.resize(desc.numDimensionsMinus1 + 1);
  // As with default values, a 32-bit value with its top bit set becomes a negative int with the
  // same bit pattern.
  for (auto& value : ca.values)
    value = int(uint32_t(rd.u(desc.bitdepth)));
  return ca;
}

PayloadBuffer
write(const UserData& ud)
{
  PayloadBuffer buf(kUserData);
  auto bs = makeBitWriter(&buf);
  // An identifier fills whole bytes, so the buffer is complete without a final alignment.
  writeOid(bs, ud.oid);
  return buf;
}

// Reads only the identifier at the start. Whatever follows it in the payload is not kept in the
// record.
UserData
parseUserData(const PayloadBuffer& buf)
{
  BitReader bs(buf);
  UserData ud;
  readOid(bs, &ud.oid);
  return ud;
}

}  // namespace zel
