/*
 * Builds payloads bit by bit, gives single fields impossible values or damages whole payloads, and
 * checks how the parsers react. The table-driven tests write valid fields up to the one under
 * test, add a tail through withTail, and let expectRejected look for the expected text in the
 * exception. The two closing tests take the well-formed payloads of subjects() and hand cuts, bit
 * flips and fills to parseOrRefuse, which accepts either a completed parse or a refusal with a
 * known prefix. The helpers that write brick header fields rely on the widths set in testSps, so
 * both must change together.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "syntax/hls.h"
#include "syntax/io_hls.h"
#include "syntax_test_util.h"

// Damaged and hostile payloads: every parser either gives the result that
// a truncation is defined to give or refuses the payload with an
// exception that names what it refused; nothing else (the sanitizer build
// catches what a plain run would not).

using namespace zel;
using namespace zel::test;

namespace {

using Writes = std::function<void(PayloadBitWriter&)>;
using Parse = std::function<void(const PayloadBuffer&)>;

// Passes only if parse throws a std::runtime_error whose message contains the fragment at any
// position. An exception of another type is not caught here and fails the test through the
// framework. The fragment carries the offending number, so a refusal for a different field or
// value does not count as a pass.
void
expectRejected(const Parse& parse, const PayloadBuffer& buf, const std::string& fragment)
{
  try {
    parse(buf);
    ADD_FAILURE() << "accepted; expected a refusal with: " << fragment;
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos)
      << "message: " << e.what();
  }
}

// The values here fix the layout of payloads written by hand elsewhere: a slice tag of 3 bits and
// a frame counter of 4 bits match gbhIds, two attributes make 2 the first invalid attrIdx, and
// three colour components of 8 bits match the constant attribute in subjects().
SequenceParameterSet
testSps()
{
  SequenceParameterSet sps;
  sps.frameCtrLsbBits = 4;
  sps.sliceTagBits = 3;
  AttributeDescription colour;
  colour.numDimensionsMinus1 = 2;
  colour.bitdepth = 8;
  // One default value for each component: numDimensionsMinus1 of 2 means three.
  colour.params.defaultValue = {1, 2, 3};
  colour.params.cicpParametersPresent = true;
  AttributeDescription reflectance;
  reflectance.numDimensionsMinus1 = 0;
  reflectance.bitdepth = 16;
  reflectance.label.knownLabel = AttributeLabel::kOid;
  reflectance.label.oid.contents = {0x2a, 0x03};
  reflectance.params.scalingParametersPresent = true;
  reflectance.params.attrScale = 3;
  reflectance.params.opaqueParameters.push_back({0, 255, 1, {}, {1, 2}});
  sps.attributeSets = {colour, reflectance};
  return sps;
}

// The fixed fields of a sequence parameter set up to its origin bit count.
void
spsFixedFields(PayloadBitWriter& bs)
{
  // These four fields take 32 + 4 + 5 + 5 = 46 bits, so the exp-Golomb code that follows does not
  // begin on a byte boundary.
  bs.writeUn(32, 0);
  bs.writeUn(4, 0);
  bs.writeUn(5, 1);
  bs.writeUn(5, 0);
}

// A whole minimal set up to its attribute count.
void
spsUpToAttributes(PayloadBitWriter& bs)
{
  spsFixedFields(bs);
  // The first zero is a seqOriginBits of 0, which leaves out the origin values and their scale, so
  // the next code is already the width of the size. A zero costs a single bit in exp-Golomb
  // coding, which keeps this prefix short.
  for (int i = 0; i < 4; i++)
    bs.writeUe(0);
  bs.write(0);
  bs.writeUe(0);
  // This is the fracBits of globalScale; the attribute count is the next code.
  bs.writeUe(0);
}

// With sliceOriginLog2ScalePresent set, the brick header carries its own origin scale. The
// hand-written headers depend on this: without it the code meant as the scale would be read as the
// origin width.
GeometryParameterSet
octreeGps(bool qtbt = false)
{
  GeometryParameterSet gps;
  gps.sliceOriginLog2ScalePresent = true;
  gps.qtbtEnabled = qtbt;
  return gps;
}

// The fields of a geometry brick header of testSps() up to its origin.
void
gbhIds(PayloadBitWriter& bs)
{
  // The tag and counter widths must equal sliceTagBits and frameCtrLsbBits of testSps(). Otherwise
  // the later fields shift and a case would fail on some other field than the one it names.
  bs.writeUn(4, 0);
  bs.writeUn(3, 0);
  bs.writeUe(0);
  bs.writeUn(3, 0);  // tag
  bs.writeUn(4, 0);  // frame counter
}

void
gbhZeroOrigin(PayloadBitWriter& bs)
{
  gbhIds(bs);
  // The codes are the scale and sliceOriginBitsMinus1. A zero in the latter means one bit per
  // component, hence the three bits written for the three components.
  bs.writeUe(0);
  bs.writeUe(0);
  bs.writeUn(3, 0);
}

// Appends a large tail so that only the checked field can fail.
PayloadBuffer
withTail(const Writes& writes, size_t tailBytes = 64)
{
  auto buf = fields(writes);
  // The byte 0x80 is a one bit followed by seven zeros, so an exp-Golomb code that starts in the
  // tail meets its stop bit within eight bits. A tail of plain zeros would instead make such a
  // code run too long and raise a different refusal.
  buf.insert(buf.end(), tailBytes, char(0x80));
  return buf;
}

}  // namespace

TEST(DamagedInput, SequenceParameterSetCountsAndWidths)
{
  const Parse parse = [](const PayloadBuffer& b) { parseSps(b); };
  struct Case { const char* name; Writes writes; const char* fragment; };
  // The values sit just past a limit or far beyond what the data can hold. Where a field is coded
  // as its value minus one, the message is expected to show the number after the addition or the
  // addition itself, so the text has to match how the parser reports it.
  const Case cases[] = {
    {"attribute count",
     [](auto& bs) { spsUpToAttributes(bs); bs.writeUe(1000000); },
     "sequence parameter set: attribute count 1000000 exceeds the data"},
    {"origin width",
     [](auto& bs) { spsFixedFields(bs); bs.writeUe(33); },
     "seqOriginBits 33 exceeds 32"},
    {"origin scale",
     [](auto& bs) {
       // An origin width of 2 bits is legal and so is the value 1; only the shift fails, since 1 *
       // 2^31 = 2147483648 is one more than an int can hold.
       spsFixedFields(bs);
       bs.writeUe(2);
       for (int k = 0; k < 3; k++)
         bs.writeSn(2, 1);
       bs.writeUe(31);
     },
     "seqOrigin 1 scaled by 2^31 overflows"},
    {"size beyond int",
     [](auto& bs) {
       spsFixedFields(bs);
       bs.writeUe(0);
       bs.writeUe(32);
       // The largest 32-bit value is a readable size, but the stored size is one more, 4294967296,
       // which fits neither an int nor 32 unsigned bits.
       bs.writeUn(32, 0xffffffff);
     },
     "seqSizeWhd 4294967295 + 1 exceeds"},
    {"fraction width",
     [](auto& bs) {
       // The prefix is that of spsUpToAttributes, except that its last code, the fracBits, is 40
       // in place of 0.
       spsFixedFields(bs);
       for (int i = 0; i < 4; i++)
         bs.writeUe(0);
       bs.write(0);
       bs.writeUe(0);
       bs.writeUe(40);
     },
     "globalScale fracBits 40 exceeds 32"},
    {"components",
     [](auto& bs) { spsUpToAttributes(bs); bs.writeUe(1); bs.writeUe(70000); },
     "numDimensionsMinus1 70000 exceeds 65535"},
    {"zero bit depth",
     [](auto& bs) {
       spsUpToAttributes(bs);
       bs.writeUe(1);
       bs.writeUe(0);
       bs.writeUe(0);
       // The depth is coded minus one, so 4294967295 + 1 wraps to 0 in 32 bits. The check
       // therefore needs a lower bound as well as an upper one; the next case reaches the upper
       // side with 32 + 1 = 33.
       bs.writeUe(4294967295u);
     },
     "bitdepth 0 outside 1 to 32"},
    {"wide bit depth",
     [](auto& bs) {
       spsUpToAttributes(bs);
       bs.writeUe(1);
       bs.writeUe(0);
       bs.writeUe(0);
       bs.writeUe(32);
     },
     "bitdepth 33 outside 1 to 32"},
    {"parameter count",
     [](auto& bs) {
       spsUpToAttributes(bs);
       bs.writeUe(1);
       for (int i = 0; i < 3; i++)
         bs.writeUe(0);
       // This flag bit makes the attribute carry a parameter list; the count of 1000 comes after
       // one more code.
       bs.write(1);
       bs.writeUe(0);
       bs.writeUe(1000);
     },
     "attribute parameter count 1000 exceeds the data"},
    {"default values",
     [](auto& bs) {
       spsUpToAttributes(bs);
       bs.writeUe(1);
       // 60000 stays under the limit of 65535, so the component check passes and the refusal has
       // to come from the default values: 60000 + 1 = 60001 of them at 7 + 1 = 8 bits each,
       // against a few bytes of data.
       bs.writeUe(60000);
       bs.writeUe(0);
       bs.writeUe(7);
       bs.write(1);
       bs.writeUe(0);
       bs.writeUe(1);
       // The parameter starts on a byte boundary, so the writer must align before its bytes. The
       // first byte, 4, leads the parser to default values; in the next case a 3 leads it to the
       // scaling parameters.
       bs.byteAlign();
       bs.writeUn(8, 4);
       bs.writeUn(8, 255);
     },
     "default value count 60001 exceeds the data"},
    {"scaling width",
     [](auto& bs) {
       spsUpToAttributes(bs);
       bs.writeUe(1);
       for (int i = 0; i < 3; i++)
         bs.writeUe(0);
       bs.write(1);
       bs.writeUe(0);
       bs.writeUe(1);
       bs.byteAlign();
       bs.writeUn(8, 3);
       bs.writeUn(8, 2);
       bs.writeUe(40);
     },
     "attribute parameter: attrOffset bit count 40 exceeds 32"},
    {"cut exp-Golomb code",
     [](auto& bs) { spsFixedFields(bs); bs.writeUn(2, 0); },
     "seqOriginBits: exp-Golomb code longer than 32 bits"},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure reported inside expectRejected, which would otherwise not
    // show which row of the table it came from.
    SCOPED_TRACE(c.name);
    // A short tail keeps bit-costed counts failing on the data; the cut
    // case must run into the end of its data.
    const size_t tail = std::string(c.name).rfind("cut", 0) == 0 ? 0 : 2;
    expectRejected(parse, withTail(c.writes, tail), c.fragment);
  }
}

TEST(DamagedInput, GeometryParameterSetCountsAndWidths)
{
  const Parse parse = [](const PayloadBuffer& b) { parseGps(b); };
  // A predictive tree with angular coding, up to the laser count.
  auto angularHead = [](auto& bs, bool headPosition) {
    bs.writeUn(8, 0);
    bs.write(1);
    bs.write(0);
    bs.write(1);
    bs.write(1);
    // A 0 in this flag puts the head position next, so its bit count can be written right after
    // it. A 1 skips it, and three further codes lead to the laser count.
    bs.write(!headPosition);
    if (headPosition)
      return;
    for (int i = 0; i < 3; i++)
      bs.writeUe(0);
  };
  struct Case { const char* name; Writes writes; const char* fragment; size_t tail; };
  // The laser count is coded minus one. For 4294967295 the sum must be formed in more than 32
  // bits: it is then 4294967296 and is refused, while a 32-bit sum would wrap to 0 and pass as an
  // empty list.
  const Case cases[] = {
    {"laser count wraps",
     [&](auto& bs) { angularHead(bs, false); bs.writeUe(4294967295u); },
     "laser count 4294967296 exceeds the data", 64},
    {"laser count",
     [&](auto& bs) { angularHead(bs, false); bs.writeUe(100000); },
     "geometry parameter set: laser count 100001 exceeds the data", 64},
    {"head position width",
     [&](auto& bs) { angularHead(bs, true); bs.writeUe(32); },
     "lidarHeadPosition bit count 32 exceeds 31", 64},
    {"predictor index",
     [&](auto& bs) {
       // A coded 0 means one laser, the shortest list that lets the parser go on to the fields
       // behind it. The flags have to be written one by one, since a different value would add or
       // drop fields before predGeomMaxPredIdx.
       angularHead(bs, false);
       bs.writeUe(0);
       bs.writeSe(0);
       bs.writeSe(0);
       bs.write(0);  // quantisation
       bs.write(1);  // extension
       bs.write(0);  // inter
       bs.write(0);
       bs.write(1);  // azimuth quantisation
       bs.writeUe(8);
     },
     "predGeomMaxPredIdx 8 exceeds 7", 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRejected(parse, withTail(c.writes, c.tail), c.fragment);
  }
}

TEST(DamagedInput, AttributeParameterSetCountsAndWidths)
{
  const Parse parse = [](const PayloadBuffer& b) { parseAps(b); };
  // Writes a set with transformType 1 up to levelOfDetailCount. With the scalable bit at 0 that
  // count comes next, followed by the decimator when the count is not zero.
  auto predHead = [](auto& bs, uint32_t neighboursMinus1) {
    bs.writeUn(8, 0);
    bs.writeUe(1);
    bs.writeUe(0);
    bs.writeSe(0);
    bs.write(0);
    bs.writeUe(neighboursMinus1);
    bs.writeUe(0);
    for (int k = 0; k < 3; k++)
      bs.writeUe(0);
    bs.write(0);  // scalable
  };
  struct Case { const char* name; Writes writes; const char* fragment; };
  const Case cases[] = {
    {"transform",
     [](auto& bs) { bs.writeUn(8, 0); bs.writeUe(4); },
     "attribute parameter set: transformType 4 exceeds 3"},
    {"four neighbours",
     [&](auto& bs) { bs.writeUn(8, 0); bs.writeUe(1); bs.writeUe(0); bs.writeSe(0);
                     // The field is coded minus one, so 3 asks for four neighbours where three are
                     // the most allowed.
                     bs.write(0); bs.writeUe(3); },
     "numberOfNearestNeighborsInPredictionMinus1 3 exceeds 2"},
    {"levels of detail",
     [&](auto& bs) { predHead(bs, 0); bs.writeUe(256); },
     "levelOfDetailCount 256 exceeds 255"},
    {"decimator",
     [&](auto& bs) { predHead(bs, 0); bs.writeUe(3); bs.writeUe(3); },
     "lodDecimator 3 exceeds 2"},
    {"spherical weight",
     [](auto& bs) {
       bs.writeUn(8, 0);
       bs.writeUe(3);
       bs.writeUe(0);
       bs.writeSe(0);
       bs.write(0);
       bs.write(0);
       bs.write(1);
       // The 5-bit field gives the width of the weight minus one: 31 makes it 32 bits, enough to
       // hold 4294967295. A width that is itself legal can thus carry a value too large for an
       // int, so the value needs its own check.
       bs.writeUn(5, 31);
       bs.writeUn(32, 0xffffffff);
     },
     "sphericalAxisWeights 4294967295 exceeds 2^31 - 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRejected(parse, withTail(c.writes), c.fragment);
  }
}

TEST(DamagedInput, GeometryBrickHeaderCountsAndWidths)
{
  const auto sps = testSps();
  struct Case {
    const char* name;
    GeometryParameterSet gps;
    Writes writes;
    const char* fragment;
  };
  auto trisoup = octreeGps();
  trisoup.trisoupEnabled = true;
  // Makes the header carry the near corner fields, which the last two trisoup cases need to reach.
  trisoup.trisoupNonCubicNodeNearOriginSideEnabled = true;
  auto trisoupHead = [](auto& bs) {
    gbhZeroOrigin(bs);
    // Coded minus one, this gives three levels. The codes after it are numExtraOctreeStreamLevels
    // at 0 and trisoupNodeSizeLog2Minus2 at 1, both in range, so that only later fields can fail.
    bs.writeUe(2);  // levels
    bs.writeUe(0);
    bs.writeUe(1);
  };
  auto angular = octreeGps();
  angular.angularEnabled = true;
  // With this set, the bit count of the angular origin directly follows the slice origin, where
  // the angular case writes its 32.
  angular.sliceAngularOriginPresent = true;
  // Level counts are coded minus one and capped at 32, so 4000000 is refused as 4000001. The cap
  // alone is not enough: 29 gives 30 levels, which is allowed, but with qtbt enabled the levels
  // also need masks from the data. In the extra streams case 9 gives 10 levels, so 10 extra
  // streams would leave none.
  const Case cases[] = {
    {"level count", octreeGps(),
     [](auto& bs) { gbhZeroOrigin(bs); bs.writeUe(4000000); },
     "geometry brick header: octree level count 4000001 exceeds 32"},
    {"level count wraps", octreeGps(),
     [](auto& bs) { gbhZeroOrigin(bs); bs.writeUe(4294967295u); },
     "octree level count 4294967296 exceeds 32"},
    {"cut masks", octreeGps(true),
     [](auto& bs) { gbhZeroOrigin(bs); bs.writeUe(29); },
     "octree level count 30 exceeds the data"},
    {"extra streams", octreeGps(),
     [](auto& bs) { gbhZeroOrigin(bs); bs.writeUe(9); bs.writeUe(10); },
     "numExtraOctreeStreamLevels 10 leaves no level of the 10"},
    {"origin width", octreeGps(),
     [](auto& bs) { gbhIds(bs); bs.writeUe(0); bs.writeUe(32); },
     "sliceOriginBitsMinus1 32 exceeds 31"},
    {"origin beyond int", octreeGps(),
     [](auto& bs) { gbhIds(bs); bs.writeUe(0); bs.writeUe(31); bs.writeUn(32, 1u << 31); },
     "sliceOrigin 2147483648 exceeds 2^31 - 1"},
    {"origin scale", octreeGps(),
     [](auto& bs) { gbhIds(bs); bs.writeUe(24); bs.writeUe(7); bs.writeUn(8, 255); },
     "sliceOrigin 255 scaled by 2^24 overflows"},
    {"angular origin width", angular,
     [](auto& bs) { gbhZeroOrigin(bs); bs.writeUe(32); },
     "sliceAngularOrigin bit count 32 exceeds 31"},
    {"trisoup block size", trisoup,
     [](auto& bs) { gbhZeroOrigin(bs); bs.writeUe(2); bs.writeUe(0); bs.writeUe(40); },
     "trisoupNodeSizeLog2Minus2 40 outside -2 to 29"},
    {"segment bits", trisoup,
     [&](auto& bs) { trisoupHead(bs); bs.writeUe(0); bs.writeUe(32); },
     "trisoupNumSegmentsBitsMinus1 32 exceeds 31"},
    {"near corner bits", trisoup,
     [&](auto& bs) {
       trisoupHead(bs);
       bs.writeUe(0);
       // A trisoupNumSegmentsBitsMinus1 of 0 makes the segment count one bit wide, which is the
       // single bit written next.
       bs.writeUe(0);
       bs.writeUn(1, 0);
       bs.writeUe(0);
       bs.writeUn(3, 0);
       bs.writeUe(33);
     },
     "trisoupNearCornerBits 33 exceeds 32"},
    {"near corner scale", trisoup,
     [&](auto& bs) {
       trisoupHead(bs);
       bs.writeUe(0);
       bs.writeUe(0);
       bs.writeUn(1, 0);
       bs.writeUe(0);
       bs.writeUn(3, 0);
       // Four bits hold at most 15, and the scale of 30 is accepted as a number, but 15 * 2^30 is
       // far above 2^31 - 1. The product has to be checked, since neither factor is out of range.
       bs.writeUe(4);
       bs.writeUe(30);
       bs.writeUn(4, 15);
     },
     "trisoupNearCorner 15 scaled by 2^30 overflows"},
    {"cut after the ids", octreeGps(),
     [](auto& bs) { gbhIds(bs); },
     "sliceOriginLog2Scale: exp-Golomb code longer than 32 bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto gps = c.gps;
    const Parse parse = [&](const PayloadBuffer& b) { parseGbh(sps, gps, b); };
    // The cut case must run into the end of its data.
    const size_t tail = std::string(c.name).rfind("cut", 0) == 0 ? 0 : 64;
    // The name prefix drops the tail for two cases, the one cut after the ids and the one named
    // "cut masks", whose 30 levels must find no data behind them. Renaming a case can therefore
    // change what it tests.
    expectRejected(parse, withTail(c.writes, tail), c.fragment);
  }
}

TEST(DamagedInput, GeometryBrickFooterMustFitThePayload)
{
  const auto sps = testSps();
  auto gps = octreeGps();
  GeometryBrickHeader gbh;
  // Four levels with all three axis bits set. The level count enters the header and, once point
  // counts are present, decides the size of the footer.
  gbh.octreeLvlAxisMasks.assign(4, 7);

  // A payload of two bytes cannot hold even the point count.
  expectRejected(
    [&](const PayloadBuffer& b) { parseGbf(gps, gbh, b); }, fromHex("00 00"),
    "geometry brick footer: footer of 3 bytes exceeds the payload of 2 bytes");

  // The header alone fills the payload: no room for the footer after it.
  PayloadBuffer header(kGeometryBrick);
  write(sps, gps, gbh, &header);
  // The size is asserted because the message below quotes it. Two more bytes make 6, one short of
  // the 4 + 3 = 7 that header and footer need together.
  ASSERT_EQ(header.size(), 4u);
  header.resize(header.size() + 2);
  expectRejected(
    [&](const PayloadBuffer& b) { parseGbh(sps, gps, b); }, header,
    "header of 4 bytes and footer of 3 bytes exceed the payload of 6 bytes");

  // Per-level counts make the footer larger.
  gps.pointCountMetadata = true;
  PayloadBuffer brick(kGeometryBrick);
  write(sps, gps, gbh, &brick);
  // Six bytes would be room enough for the plain footer of 3 bytes. With counts for all levels but
  // one it needs 3 + (4 - 1) * 3 = 12 bytes, so the check must use the size that depends on the
  // parameter set and the header.
  brick.resize(brick.size() + 6);
  expectRejected(
    [&](const PayloadBuffer& b) { parseGbh(sps, gps, b); }, brick,
    "footer of 12 bytes");
}

TEST(DamagedInput, AttributeBrickHeaderCountsAndIndex)
{
  // The parser looks up attrIdx in this set, which has two attributes: 0 and 1 are valid and 2 is
  // the first that is not.
  const auto sps = testSps();
  const AttributeParameterSet aps;
  const Parse parse = [&](const PayloadBuffer& b) { parseAbh(sps, aps, b); };
  // After these fields comes one flag bit: a 1 introduces the layer count, a 0 leads straight on
  // to the region count.
  auto ids = [](auto& bs, uint32_t attrIdx) {
    bs.writeUn(7, 0);
    bs.writeUe(attrIdx);
    bs.writeUe(0);
  };
  struct Case { const char* name; Writes writes; const char* fragment; };
  const Case cases[] = {
    {"attribute index", [&](auto& bs) { ids(bs, 2); },
     "attribute brick header: attrIdx 2 names no attribute of the 2"},
    {"layer count", [&](auto& bs) { ids(bs, 0); bs.write(1); bs.writeUe(100000); },
     "qp layer count 100001 exceeds the data"},
    {"layer count wraps", [&](auto& bs) { ids(bs, 0); bs.write(1); bs.writeUe(4294967295u); },
     "qp layer count 4294967296 exceeds the data"},
    {"region count",
     [&](auto& bs) { ids(bs, 0); bs.write(0); bs.writeUe(1000); bs.writeUe(0); },
     "qp region count 1000 exceeds the data"},
    {"region width",
     [&](auto& bs) { ids(bs, 0); bs.write(0); bs.writeUe(1); bs.writeUe(32); },
     "qpRegionBitsMinus1 32 exceeds 31"},
    {"region size",
     [&](auto& bs) {
       ids(bs, 0);
       bs.write(0);
       bs.writeUe(1);
       // Coded minus one, this makes the region fields 32 bits wide. The origin takes three of
       // them, and the first size component, 2147483647, is readable but becomes 2^31 once one is
       // added, which an int cannot hold.
       bs.writeUe(31);
       for (int k = 0; k < 3; k++)
         bs.writeUn(32, 0);
       bs.writeUn(32, 0x7fffffff);
     },
     "regionSize 2147483647 + 1 exceeds"},
    {"RAHT layer count",
     [&](auto& bs) { ids(bs, 0); bs.write(0); bs.writeUe(0); bs.write(1); bs.writeUe(100); },
     "RAHT layer count 101 exceeds the data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRejected(parse, withTail(c.writes, 32), c.fragment);
  }
}

TEST(DamagedInput, TileInventoryCountsWidthsAndScale)
{
  const Parse parse = [](const PayloadBuffer& b) { parseTileInventory(b); };
  // Writes the fields up to and including the tile count, whose 16 bits allow 65535 at most. That
  // count is legal in itself, so the first case can only be refused by comparing it with the data
  // left.
  auto head = [](auto& bs, int tiles) {
    bs.writeUn(4, 0);
    bs.writeUn(5, 0);
    bs.writeUn(16, tiles);
  };
  struct Case { const char* name; Writes writes; const char* fragment; };
  const Case cases[] = {
    {"tile count",
     [&](auto& bs) { head(bs, 65535); bs.writeUn(5, 0); bs.writeUn(16, 0); },
     "tile inventory: tile count 65535 exceeds the data"},
    {"origin width",
     [&](auto& bs) { head(bs, 1); bs.writeUn(5, 0); bs.writeUn(8, 40); },
     "tileOriginBitsMinus1 40 exceeds 31"},
    {"size width",
     [&](auto& bs) { head(bs, 1); bs.writeUn(5, 0); bs.writeUn(8, 0); bs.writeUn(8, 32); },
     "tileSizeBitsMinus1 32 exceeds 31"},
    {"origin scale",
     [&](auto& bs) {
       head(bs, 1);
       bs.writeUn(5, 0);
       // These bits fill both 8-bit width fields at once, giving one bit each for tile origins and
       // sizes. The nine zero bits after them belong to the single tile.
       bs.writeUn(16, 0);
       bs.writeUn(9, 0);
       bs.writeUe(0);
       bs.writeSn(1, -1);
       bs.writeSn(1, 0);
       bs.writeSn(1, 0);
       // The scale comes after the origin it applies to. A negative origin must be caught too: -1
       // * 2^32 lies below the smallest int.
       bs.writeUe(32);
     },
     "origin -1 scaled by 2^32 overflows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRejected(parse, withTail(c.writes, 16), c.fragment);
  }
}

TEST(DamagedInput, ConstantAttributeIndexAndDescription)
{
  auto sps = testSps();
  const auto payload = fields([](auto& bs) {
    bs.writeUn(4, 0);
    bs.writeUe(2);
    bs.writeUe(0);
  });
  expectRejected(
    [&](const PayloadBuffer& b) { parseConstantAttribute(sps, b); }, payload,
    "constant attribute: attrIdx 2 names no attribute");

  const auto first = fields([](auto& bs) { bs.writeUn(4, 0); bs.writeUe(0); bs.writeUe(0); });
  // The lambdas below capture sps by reference, so changing it here reaches the parser. The set is
  // altered in memory rather than parsed, so parseConstantAttribute has to check the attribute's
  // description itself and cannot lean on parseSps having done so.
  sps.attributeSets[0].bitdepth = 0;
  expectRejected(
    [&](const PayloadBuffer& b) { parseConstantAttribute(sps, b); }, first,
    "bitdepth 0 of the attribute outside 1 to 32");
  // The depth goes back to a valid value so that the component count is the only thing left to
  // refuse. INT32_MAX + 1 components would overflow an int.
  sps.attributeSets[0].bitdepth = 8;
  sps.attributeSets[0].numDimensionsMinus1 = INT32_MAX;
  expectRejected(
    [&](const PayloadBuffer& b) { parseConstantAttribute(sps, b); }, first,
    "numDimensionsMinus1 2147483647 of the attribute");
}

TEST(DamagedInput, DefinedResultsOfEmptyPayloads)
{
  const PayloadBuffer empty;
  // For these three an empty payload is not an error: the result equals a default-constructed
  // value.
  EXPECT_EQ(parseFrameBoundaryMarker(empty), FrameBoundaryMarker{});
  EXPECT_EQ(parseTileInventory(empty), TileInventory{});
  EXPECT_EQ(parseUserData(empty), UserData{});

  // A parameter set too short for its first byte has ids 0, but its next
  // code runs past the end of the data, which is refused.
  expectRejected([](const PayloadBuffer& b) { parseGps(b); }, empty,
                 "geometry parameter set: sliceOriginLog2Scale");
  expectRejected([](const PayloadBuffer& b) { parseAps(b); }, empty,
                 "attribute parameter set: transformType");
  expectRejected([](const PayloadBuffer& b) { parseSps(b); }, empty,
                 "sequence parameter set: seqOriginBits");
  expectRejected([](const PayloadBuffer& b) { parseGbhIds(b); }, empty,
                 "geometry brick header: sliceId");
  expectRejected([](const PayloadBuffer& b) { parseAbhIds(b); }, empty,
                 "attribute brick header: attrIdx");
}

//============================================================================
// Every cut and every single-bit flip of valid payloads.

namespace {

// One valid payload with the parser that reads it. The parser may refer to the parameter sets
// inside subjects(), and the name only serves to identify failures.
struct Subject {
  std::string name;
  PayloadBuffer payload;
  Parse parse;
};

std::vector<Subject>
subjects()
{
  // The parameter sets are static because the returned parsers use them after this function has
  // ended: some name sps directly, others keep a pointer to one of the sets. As locals they would
  // be dangling by the time a test runs.
  static const auto sps = testSps();
  // This set and the two after it switch on many optional fields, so that cuts and flips also land
  // in the conditional parts of the syntax. The three laser lists describe the same lasers and
  // must stay equally long.
  static const auto gpsOctree = [] {
    auto g = octreeGps(true);
    g.pointCountMetadata = true;
    g.angularEnabled = true;
    g.lasersTheta = {1, 2, 3};
    g.lasersZ = {4, 5, 6};
    g.lasersNumPhiPerTurn = {7, 8, 9};
    g.sliceAngularOriginPresent = true;
    g.planarEnabled = true;
    g.interPredictionEnabled = true;
    g.globalMotionEnabled = true;
    g.biPredictionEnabled = 1;
    g.positionQuantisationEnabled = true;
    return g;
  }();
  static const auto gpsTrisoup = [] {
    auto g = octreeGps();
    g.trisoupEnabled = true;
    g.trisoupNonCubicNodeNearOriginSideEnabled = true;
    g.trisoupNonCubicNodeFarFromOriginSideEnabled = true;
    return g;
  }();
  static const auto gpsPredictive = [] {
    auto g = octreeGps();
    g.geomTreeType = true;
    g.angularEnabled = true;
    g.lasersTheta = {10, -20};
    g.lasersZ = {1, 1};
    g.lasersNumPhiPerTurn = {0, 0};
    g.interPredictionEnabled = true;
    g.globalMotionEnabled = true;
    g.predGeomAzimuthQuantization = true;
    g.positionQuantisationEnabled = true;
    return g;
  }();
  static const auto apsPred = [] {
    AttributeParameterSet a;
    a.transformType = AttributeEncoding::Pred;
    a.numberOfNearestNeighborsInPredictionMinus1 = 2;
    a.lod_neigh_bias = {1, 1, 1};
    a.levelOfDetailCount = 3;
    a.lodDecimator = LodDecimationMethod::Centroid;
    a.lodSamplingPeriod = {4, 4, 4};
    a.interComponentPredictionEnabled = true;
    a.sliceDist2DeltasPresent = true;
    a.aps_slice_qp_deltas_present_flag = true;
    a.attributeInterPredictionEnabled = true;
    a.max_num_direct_predictors = 3;
    a.spherical_coord_flag = true;
    return a;
  }();
  static const auto apsRaht = [] {
    AttributeParameterSet a;
    a.rahtPredParams.rahtPredictionEnabled = true;
    a.rahtPredParams.rahtSubnodePredictionEnabled = true;
    a.rahtPredParams.rahtPredictionWeights = {9, 3, 1, 5, 2};
    return a;
  }();

  std::vector<Subject> list;
  list.push_back({"sps", write(sps), [](auto& b) { parseSps(b); }});

  for (const auto* g : {&gpsOctree, &gpsTrisoup, &gpsPredictive}) {
    list.push_back({"gps", write(sps, *g), [](auto& b) { parseGps(b); }});

    GeometryBrickHeader gbh;
    // Axis masks belong to the octree; the predictive tree has no levels, so the list stays empty
    // for it.
    if (!g->geomTreeType)
      gbh.octreeLvlAxisMasks = {7, 7, 3, 5, 6};
    gbh.interPredFlag = true;
    gbh.biPredFlag = true;
    gbh.predGeomMotionPresent = true;
    gbh.sliceOrigin = {8, 16, 3};
    // Coded minus one, this gives 5 bits per component, just enough for the 16 in the origin above
    // (10000 in binary). The corner widths below must likewise hold their values, as 3 bits do for
    // the near corner 1, 2, 3.
    gbh.sliceOriginBitsMinus1 = 4;
    gbh.sliceAngularOrigin = {-3, 4, 5};
    gbh.trisoupNearCornerBits = 3;
    gbh.trisoupNearCorner = {1, 2, 3};
    gbh.trisoupFarExtentBits = 2;
    // Five levels take four counts, one fewer than there are masks.
    gbh.footer.octreeLvlPointCounts = {1, 8, 30, 100};
    gbh.footer.pointCountMinus1 = 400;
    PayloadBuffer brick(kGeometryBrick);
    write(sps, *g, gbh, &brick);
    // One byte stands for the coded geometry between header and footer. The footer is written last
    // because it sits at the end of the payload, and parseGbh needs room for both.
    brick.push_back(char(0x12));
    write(*g, gbh, gbh.footer, &brick);
    list.push_back(
      {"gbh", brick, [g](auto& b) { parseGbh(sps, *g, b); }});
    // The same bytes also go to the parser that reads just the ids, which needs no parameter sets.
    list.push_back({"gbh ids", brick, [](auto& b) { parseGbhIds(b); }});
  }

  for (const auto* a : {&apsPred, &apsRaht}) {
    list.push_back({"aps", write(sps, *a), [](auto& b) { parseAps(b); }});
    AttributeBrickHeader abh;
    abh.interComponentPredCoeffs.assign(4, Vec3<int8_t>(0, 3, -2));
    abh.qpLayerOffsetsLuma = {1, 2};
    abh.qpLayerOffsetsChroma = {3, 4};
    abh.qpRegions.push_back({{1, 2, 3}, {4, 5, 6}, {7, 8}});
    // Gives 4 bits per region field, enough for the largest position or size value above, 6.
    abh.qpRegionBitsMinus1 = 3;
    abh.rahtAcCoeffQpOffsetsLuma = {std::vector<int>(7, 1)};
    abh.rahtAcCoeffQpOffsetsChroma = {std::vector<int>(7, -1)};
    PayloadBuffer buf(kAttributeBrick);
    write(sps, *a, abh, &buf);
    list.push_back({"abh", buf, [a](auto& b) { parseAbh(sps, *a, b); }});
    list.push_back({"abh ids", buf, [](auto& b) { parseAbhIds(b); }});
  }

  TileInventory inv;
  inv.frameCtrLsbBits = 5;
  inv.tileIdBits = 3;
  inv.tileOriginBitsMinus1 = 6;
  inv.tileSizeBitsMinus1 = 5;
  // The widths set above must hold these values: ids up to 2 in 3 bits, origins down to -5 with 7
  // bits, sizes up to 10 in 6 bits.
  inv.tiles = {{1, {-5, 6, 7}, {8, 9, 10}}, {2, {0, 0, 0}, {1, 1, 1}}};
  inv.originBitsMinus1 = 3;
  list.push_back(
    {"tile inventory", write(sps, inv), [](auto& b) { parseTileInventory(b); }});

  PayloadBuffer marker(kFrameBoundaryMarker);
  write(sps, FrameBoundaryMarker{9}, &marker);
  list.push_back({"marker", marker, [](auto& b) { parseFrameBoundaryMarker(b); }});

  list.push_back(
    {"constant attribute",
     fields([](auto& bs) {
       bs.writeUn(4, 1);
       bs.writeUe(0);
       bs.writeUe(5);
       // Attribute 0 of testSps() has three components of 8 bits, so exactly three bytes of values
       // are needed.
       for (int v : {10, 20, 30})
         bs.writeUn(8, v);
     }),
     [](auto& b) { parseConstantAttribute(sps, b); }});

  UserData ud;
  ud.oid.contents = {0x2a, 0x86, 0x48};
  list.push_back({"user data", write(ud), [](auto& b) { parseUserData(b); }});

  AttributeParamInventoryHdr hdr;
  hdr.attrIdx = 1;
  const auto inventory = write(sps, hdr, sps.attributeSets[1].params);
  list.push_back({"inventory", inventory, [](auto& b) {
                    AttributeParameters p;
                    parseAttrParamInventory(sps, b, p);
                  }});
  list.push_back({"inventory header", inventory,
                  [](auto& b) { parseAttrParamInventoryHdr(b); }});
  return list;
}

// The payload names that refusals begin with.
bool
namesItsPayload(const std::string& message)
{
  for (const char* prefix :
       {"sequence parameter set: ", "geometry parameter set: ",
        "attribute parameter set: ", "attribute parameter: ",
        "geometry brick header: ", "geometry brick footer: ",
        "attribute brick header: ", "tile inventory: ", "constant attribute: ",
        "attribute-parameter inventory: "})
    if (message.rfind(prefix, 0) == 0)
      return true;
  return false;
}

void
parseOrRefuse(const Subject& s, const PayloadBuffer& buf, const std::string& what)
{
  try {
    s.parse(buf);
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(namesItsPayload(e.what())) << s.name << " " << what << ": " << e.what();
  }
}

}  // namespace

TEST(DamagedInput, EveryCutOfValidPayloads)
{
  for (const auto& s : subjects()) {
    // The intact payload parses.
    EXPECT_NO_THROW(s.parse(s.payload)) << s.name;
    // Starts at 0, so the empty payload is included, and stops one byte short of the full length,
    // which the line above has already covered.
    for (size_t n = 0; n < s.payload.size(); n++) {
      PayloadBuffer cut = s.payload;
      cut.resize(n);
      parseOrRefuse(s, cut, "cut to " + std::to_string(n));
    }
  }
}

TEST(DamagedInput, EveryBitFlipOfValidPayloads)
{
  for (const auto& s : subjects()) {
    for (size_t bit = 0; bit < s.payload.size() * 8; bit++) {
      PayloadBuffer flipped = s.payload;
      // Bits are counted from the top of each byte, in reading order: bit 10 is in byte 1 with
      // mask 0x80 >> 2 = 0x20. Each round works on a fresh copy, so exactly one bit differs from
      // the valid payload.
      flipped[bit / 8] = char(uint8_t(flipped[bit / 8]) ^ (0x80 >> (bit % 8)));
      parseOrRefuse(s, flipped, "bit " + std::to_string(bit));
    }
    // Runs of ones and of zeros in place of each byte.
    for (size_t i = 0; i < s.payload.size(); i++) {
      for (char fill : {char(0xff), char(0x00)}) {
        PayloadBuffer damaged = s.payload;
        // The fill runs from byte i to the end, so the valid part gets longer with each step and i
        // = 0 replaces the whole payload. Zeros drive exp-Golomb codes past their longest length,
        // while ones turn each such code into a 0 and set the flags.
        std::fill(damaged.begin() + i, damaged.end(), fill);
        parseOrRefuse(s, damaged, "filled from " + std::to_string(i));
      }
    }
  }
}
