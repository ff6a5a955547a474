/*
 * Checks the basic pieces the syntax code is built from: object identifiers, attribute labels,
 * axis permutations, the global scale and the RAHT weight tables. The tests are independent and
 * mostly table driven, streaming the failing input into each message. Identifiers are built from
 * hex through one helper and then compared as text or as coded bytes. The axis and scale tests run
 * conversions in both directions, so a change to one direction shows up against its inverse.
 */
#include <gtest/gtest.h>

#include <sstream>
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

std::string
printed(const AttributeLabel& label)
{
  std::ostringstream os;
  os << label;
  return os.str();
}

}  // namespace

TEST(Oid, DottedText)
{
  // Each subidentifier is base 128, high bit meaning more follows, and the first one packs two
  // arcs as 40 * a + b with a at most 2. "88 37" gives 8 * 128 + 55 = 1079, and 1079 - 80 = 999,
  // hence 2.999. 4F (79) and 50 (80) sit on either side of the switch from 1 to 2.
  struct Case { const char* hex; const char* text; };
  const Case cases[] = {
    {"", ""}, {"2A", "1.2"}, {"06", "0.6"}, {"88 37", "2.999"},
    {"2A 86 48", "1.2.840"}, {"2A 86 48 86 F7 0D", "1.2.840.113549"},
    {"4F", "1.39"}, {"50", "2.0"},
    // An unfinished last subidentifier adds nothing.
    {"2A 86", "1.2"},
    // Arcs beyond 64 bits wrap in the unsigned accumulator.
    {"FF FF FF FF FF FF FF FF FF FF 7F 01", "2.18446744073709551535.1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(std::string(oidOf(c.hex)), c.text) << c.hex;
}

TEST(Oid, CodedAsLengthAndOctets)
{
  const Oid oid = oidOf("2A 03");
  EXPECT_EQ(lengthOid(oid), 3);
  // The length octet is counted even when no contents follow.
  EXPECT_EQ(lengthOid(Oid{}), 1);
  EXPECT_TRUE(oid == oidOf("2A 03"));
  EXPECT_FALSE(oid == oidOf("2A"));

  PayloadBuffer buf;
  auto bs = makeBitWriter(&buf);
  writeOid(bs, oid);
  EXPECT_EQ(toHex(buf), "02 2A 03");
  BitReader in(buf);
  Oid back;
  readOid(in, &back);
  EXPECT_EQ(back, oid);

  // Not aligned: starting after three bits spreads it across bytes.
  PayloadBuffer shifted;
  auto bs2 = makeBitWriter(&shifted);
  // 3 + 24 + 5 bits fill exactly four bytes, so no alignment is needed before the comparison. 101
  // followed by the first five bits of 02 gives A0.
  bs2.writeUn(3, 5);
  writeOid(bs2, oid);
  bs2.writeUn(5, 0x1f);
  EXPECT_EQ(toHex(shifted), "A0 45 40 7F");
  BitReader in2(shifted);
  EXPECT_EQ(in2.readUn(3), 5u);
  readOid(in2, &back);
  EXPECT_EQ(back, oid);
  EXPECT_EQ(in2.readUn(5), 0x1fu);
}

TEST(AttributeLabel, PrintsNamesIdentifiersOrHex)
{
  const char* names[] = {"color",        "reflectance", "opacity", "frame index",
                         "frame number", "material id", "normal"};
  for (int i = 0; i < 7; i++)
    EXPECT_EQ(printed({i, {}}), names[i]);
  // Label -1 prints its identifier instead of a name, so an empty identifier prints nothing.
  EXPECT_EQ(printed({-1, {}}), "");
  EXPECT_EQ(printed({-1, oidOf("2A 86 48")}), "1.2.840");
  // Values without a name print as hex padded to eight columns, and negative ones in 32-bit two's
  // complement.
  EXPECT_EQ(printed({7, {}}), "       7");
  EXPECT_EQ(printed({-2, {}}), "fffffffe");

  // The stream's fill character is used and its flags survive.
  std::ostringstream os;
  // 26 prints as 1a inside the label and as decimal afterwards, which shows that the hex base does
  // not leak into the caller's stream.
  os << std::setfill('*') << AttributeLabel{26, {}} << ' ' << 26;
  EXPECT_EQ(os.str(), "******1a 26");
}

TEST(AxisOrder, Permutations)
{
  const Vec3<int> v(10, 20, 30);
  struct Case { int order; Vec3<int> stv; };
  // Orders 0 and 4 give the same permutation, as do 1 and 7. Orders 3 and 5 are cyclic, so they
  // are not their own inverse and reveal a swapped direction.
  const Case cases[] = {
    {0, {30, 20, 10}}, {1, {10, 20, 30}}, {2, {10, 30, 20}},
    {3, {20, 30, 10}}, {4, {30, 20, 10}}, {5, {30, 10, 20}},
    {6, {20, 10, 30}}, {7, {10, 20, 30}},
  };
  for (const auto& c : cases) {
    const auto order = AxisOrder(c.order);
    EXPECT_EQ(fromXyz(order, v), c.stv) << c.order;
    EXPECT_EQ(toXyz(order, c.stv), v) << c.order;
    EXPECT_EQ(toXyz(order, fromXyz(order, v)), v) << c.order;
    EXPECT_EQ(fromXyz(order, toXyz(order, v)), v) << c.order;
  }
  // Values just outside 0 to 7 throw rather than fall back to a default order.
  EXPECT_THROW(toXyz(AxisOrder(8), v), std::runtime_error);
  EXPECT_THROW(fromXyz(AxisOrder(-1), v), std::runtime_error);
}

TEST(AxisOrder, ConvertsParsedSetsOnce)
{
  SequenceParameterSet sps;
  // Order 5 puts z first, then x and y. A second conversion would turn (3, 1, 2) into (2, 3, 1),
  // so each record must be converted exactly once.
  sps.geometry_axis_order = AxisOrder(5);
  sps.seqOrigin = {1, 2, 3};
  sps.seqSizeWhd = {4, 5, 6};
  convertXyzToStv(&sps);
  EXPECT_EQ(sps.seqOrigin, Vec3<int>(3, 1, 2));
  EXPECT_EQ(sps.seqSizeWhd, Vec3<int>(6, 4, 5));

  GeometryParameterSet gps;
  gps.lidarHeadPosition = {1, 2, 3};
  convertXyzToStv(sps, &gps);
  EXPECT_EQ(gps.lidarHeadPosition, Vec3<int>(3, 1, 2));

  AttributeParameterSet aps;
  aps.lod_neigh_bias = {7, 8, 9};
  convertXyzToStv(sps, &aps);
  EXPECT_EQ(aps.lod_neigh_bias, Vec3<int>(9, 7, 8));

  TileInventory inv;
  inv.origin = {1, 2, 3};
  inv.tiles.push_back({0, {1, 2, 3}, {4, 5, 6}});
  convertXyzToStv(sps, &inv);
  EXPECT_EQ(inv.tiles[0].origin, Vec3<int>(3, 1, 2));
  EXPECT_EQ(inv.tiles[0].size, Vec3<int>(6, 4, 5));
  // The inventory's own origin stays in x, y, z order while its tiles are converted.
  EXPECT_EQ(inv.origin, Vec3<int>(1, 2, 3));
}

TEST(GlobalScale, FromAndToRational)
{
  // The scale is 2^mulLog2 * (1 + remainder / 2^fracBits). For example 12 = 8 * (1 + 1/2) and
  // 25/16 = 1 + 9/16. Converting back yields lowest terms, so 6/4 returns as 3/2.
  struct Case { int num, den; int mulLog2, remainder, fracBits; int rNum, rDen; };
  const Case cases[] = {
    {3, 2, 0, 1, 1, 3, 2},     {5, 4, 0, 1, 2, 5, 4},
    {1, 4, -2, 0, 0, 1, 4},    {12, 1, 3, 1, 1, 12, 1},
    {2, 1, 1, 0, 0, 2, 1},     {1, 1, 0, 0, 0, 1, 1},
    {6, 4, 0, 1, 1, 3, 2},     {25, 16, 0, 9, 4, 25, 16},
    {3, 1024, -9, 1, 1, 3, 1024},
  };
  for (const auto& c : cases) {
    SequenceParameterSet::GlobalScale gs(Rational(c.num, c.den));
    EXPECT_EQ(gs.mulLog2, c.mulLog2) << c.num << "/" << c.den;
    EXPECT_EQ(gs.numeratorRemainder, c.remainder) << c.num << "/" << c.den;
    EXPECT_EQ(gs.fracBits, c.fracBits) << c.num << "/" << c.den;
    Rational r = gs;
    EXPECT_EQ(r.numerator, c.rNum) << c.num << "/" << c.den;
    EXPECT_EQ(r.denominator, c.rDen) << c.num << "/" << c.den;
  }

  // A denominator of 5 has no finite binary fraction, and zero, negative values and a zero
  // denominator have no such form either.
  for (auto bad : {Rational(3, 5), Rational(0, 1), Rational(-3, 2), Rational(3, 0)}) {
    try {
      SequenceParameterSet::GlobalScale gs(bad);
      ADD_FAILURE() << bad.numerator << "/" << bad.denominator;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "cannot convert Rational to GlobalScale");
    }
  }
}

TEST(GlobalScale, ParsedValuesThatNoRatioHoldsAreRefused)
{
  SequenceParameterSet::GlobalScale huge;
  // 2^40 exceeds a 32-bit integer, INT32_MIN cannot be negated in one, and 2^31 is one more than
  // INT32_MAX.
  huge.mulLog2 = 40;
  EXPECT_THROW((void)Rational(huge), std::runtime_error);
  SequenceParameterSet::GlobalScale tiny;
  tiny.mulLog2 = INT32_MIN;
  EXPECT_THROW((void)Rational(tiny), std::runtime_error);
  SequenceParameterSet::GlobalScale wide;
  wide.fracBits = 31;
  EXPECT_THROW((void)Rational(wide), std::runtime_error);
}

TEST(RahtPredictionParams, WeightTablesFromFiveWeights)
{
  RahtPredictionParams p;
  // The first three weights fill the 19 parent entries 1, 6 and 12 times. The last two fill the 12
  // child entries, 5 three times and 2 nine times.
  p.rahtPredictionWeights = {9, 3, 1, 5, 2};
  deriveRahtPredWeightTables(&p);
  EXPECT_EQ(
    p.predWeightParent,
    std::vector<int>({9, 3, 3, 3, 1, 1, 1, 1, 1, 3, 1, 3, 3, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(p.predWeightChild, std::vector<int>({2, 2, 5, 2, 5, 5, 2, 2, 2, 2, 2, 2}));

  p.rahtPredictionWeights = {1, 2, 3};
  EXPECT_THROW(deriveRahtPredWeightTables(&p), std::runtime_error);
}
