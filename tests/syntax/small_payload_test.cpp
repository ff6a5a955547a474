/*
 * Checks the payloads of tile inventories, frame boundary markers, constant attributes and user
 * data, both as exact bits and as round trips. Inventory records are written from coding order
 * into x, y, z order using the sequence set's axis order. Parsing an inventory takes no sequence
 * set and leaves x, y, z order, so a comparison under a permuting order needs a conversion first.
 * Constant attributes do need the set when parsed, because it gives the number and width of their
 * values.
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

// Index 0 has three 8-bit components and index 1 has one 16-bit component. The constant attribute
// tests select between them by position, so the order of the list matters.
SequenceParameterSet
spsWithOrder(int order)
{
  SequenceParameterSet sps;
  sps.geometry_axis_order = AxisOrder(order);
  AttributeDescription colour;
  colour.numDimensionsMinus1 = 2;
  colour.bitdepth = 8;
  AttributeDescription reflectance;
  reflectance.numDimensionsMinus1 = 0;
  reflectance.bitdepth = 16;
  reflectance.label.knownLabel = AttributeLabel::kReflectance;
  sps.attributeSets = {colour, reflectance};
  return sps;
}

TileInventory
twoTiles()
{
  TileInventory inv;
  inv.spsId = 3;
  inv.frameCtrLsbBits = 4;
  inv.frameCtrLsb = 9;
  // Origins get 10 magnitude bits plus a sign, enough for -1000. Sizes are coded minus one in 8
  // bits, so 256 is the largest that fits.
  inv.tileOriginBitsMinus1 = 9;
  inv.tileSizeBitsMinus1 = 7;
  inv.tiles.push_back({0, {0, 0, 0}, {256, 1, 100}});
  inv.tiles.push_back({1, {-1000, 512, 3}, {1, 200, 7}});
  inv.origin = {-5, 0, 6};
  // Three magnitude bits hold the 5 and 6 of the inventory origin.
  inv.originBitsMinus1 = 2;
  return inv;
}

}  // namespace

TEST(TileInventory, NoTilesIsItsFirstFourFields)
{
  TileInventory inv;
  inv.spsId = 2;
  inv.frameCtrLsbBits = 3;
  inv.frameCtrLsb = 5;
  // With no tiles, neither this width nor the origin below is written, so both come back as zero.
  inv.tileIdBits = 7;
  inv.origin = {1, 2, 3};
  const auto buf = write(spsWithOrder(1), inv);
  EXPECT_EQ(buf.type, kTileInventory);
  // 4 + 5 + 3 + 16 bits.
  EXPECT_EQ(buf, fromBits("0010 00011 101 0000000000000000"));
  const auto parsed = parseTileInventory(buf);
  EXPECT_EQ(parsed.frameCtrLsb, 5);
  EXPECT_TRUE(parsed.tiles.empty());
  EXPECT_EQ(parsed.tileIdBits, 0);
  EXPECT_EQ(parsed.origin, Vec3<int>(0, 0, 0));
}

TEST(TileInventory, LayoutInXyzOrder)
{
  const auto sps = spsWithOrder(3);
  auto inv = twoTiles();
  // A zero counter width means that the helper's counter of 9 takes no bits and parses as 0.
  inv.frameCtrLsbBits = 0;
  inv.tiles.resize(1);
  // tileIdBits is still 0, so the id 5 is lost on purpose.
  inv.tiles[0] = {5, {-3, 0, 2}, {1, 2, 3}};
  const auto expected = fields([](auto& bs) {
    bs.writeUn(4, 3);
    bs.writeUn(5, 0);
    bs.writeUn(16, 1);
    bs.writeUn(5, 0);  // ids not coded
    bs.writeUn(8, 9);
    bs.writeUn(8, 7);
    // Coding order (-3, 0, 2) is x, y, z (2, -3, 0) under order 3.
    bs.writeSn(10, 2);
    bs.writeSn(10, -3);
    bs.writeSn(10, 0);
    // Sizes are coded minus one: (1, 2, 3) is x, y, z (3, 1, 2), written as 2, 0, 1.
    bs.writeUn(8, 2);
    bs.writeUn(8, 0);
    bs.writeUn(8, 1);
    // The inventory origin follows the tiles, with its width minus one first. (-5, 0, 6) becomes
    // (6, -5, 0) under order 3, and the closing ue 0 is its log2 scale.
    bs.writeUe(2);
    bs.writeSn(3, 6);
    bs.writeSn(3, -5);
    bs.writeSn(3, 0);
    bs.writeUe(0);
  });
  const auto buf = write(sps, inv);
  EXPECT_EQ(toHex(buf), toHex(expected));

  // Parsed coordinates stay in x, y, z order; ids that are not coded are 0.
  const auto parsed = parseTileInventory(buf);
  ASSERT_EQ(parsed.tiles.size(), 1u);
  EXPECT_EQ(parsed.tiles[0].tileId, 0);
  EXPECT_EQ(parsed.tiles[0].origin, Vec3<int>(2, -3, 0));
  EXPECT_EQ(parsed.tiles[0].size, Vec3<int>(3, 1, 2));
  EXPECT_EQ(parsed.origin, Vec3<int>(6, -5, 0));
  EXPECT_EQ(parsed.frameCtrLsb, 0);
}

TEST(TileInventory, RoundTrips)
{
  // Order 1 leaves coordinates in place, while order 5 permutes them and so depends on the
  // conversion below.
  for (int order : {1, 5}) {
    const auto sps = spsWithOrder(order);
    auto inv = twoTiles();
    inv.tileIdBits = 5;
    // 31 is the largest id that fits in five bits.
    inv.tiles[0].tileId = 31;
    inv.tiles[1].tileId = 7;
    auto parsed = parseTileInventory(write(sps, inv));
    convertXyzToStv(sps, &parsed);
    // The inventory's own origin is not converted.
    parsed.origin = fromXyz(sps.geometry_axis_order, parsed.origin);
    EXPECT_EQ(parsed, inv) << order;
  }

  // The widest fields the syntax carries.
  const auto sps = spsWithOrder(1);
  TileInventory wide;
  wide.frameCtrLsbBits = 31;
  wide.frameCtrLsb = INT32_MAX;
  wide.tileIdBits = 31;
  wide.tileOriginBitsMinus1 = 30;
  wide.tileSizeBitsMinus1 = 30;
  // Magnitudes have 31 bits here, so the lower limit is -INT32_MAX; INT32_MIN would need 32.
  wide.tiles.push_back({INT32_MAX, {-INT32_MAX, INT32_MAX, 0}, {INT32_MAX, 1, 2}});
  wide.originBitsMinus1 = 30;
  wide.origin = {INT32_MAX, -INT32_MAX, 1};
  // No conversion is needed because order 1 is already x, y, z.
  EXPECT_EQ(parseTileInventory(write(sps, wide)), wide);
}

TEST(TileInventory, CodedOriginScaleMultipliesTheOrigin)
{
  const auto sps = spsWithOrder(1);
  auto inv = twoTiles();
  const auto buf = write(sps, inv);
  // The writer's scale is the last code, a single 1 bit; make it ue 2.
  std::string bits = bitString(buf, buf.size() * 8);
  // Searching from the end skips the zero padding. ue 0 is "1" and ue 2 is "011", so the origin is
  // shifted left by two: -5 becomes -20 and 6 becomes 24.
  const auto last = bits.find_last_of('1');
  bits.replace(last, 1, "011");
  const auto parsed = parseTileInventory(fromBits(bits));
  EXPECT_EQ(parsed.origin, Vec3<int>(-20, 0, 24));
  EXPECT_EQ(parsed.tiles, parseTileInventory(buf).tiles);
}

TEST(FrameBoundaryMarker, CounterWidthComesFirst)
{
  // Five bits give the width and the counter follows: 00011 101 is 1D. With width 31 there are 36
  // one bits, then four bits of padding. With width 0 a counter of 7 is dropped.
  struct Case { int bits; int counter; const char* hex; };
  const Case cases[] = {
    {0, 0, "00"}, {0, 7, "00"}, {3, 5, "1D"}, {31, INT32_MAX, "FF FF FF FF F0"},
  };
  for (const auto& c : cases) {
    SequenceParameterSet sps;
    sps.frameCtrLsbBits = c.bits;
    PayloadBuffer buf(kFrameBoundaryMarker);
    write(sps, FrameBoundaryMarker{c.counter}, &buf);
    EXPECT_EQ(toHex(buf), c.hex) << c.bits;
    EXPECT_EQ(parseFrameBoundaryMarker(buf).frameCtrLsb, c.bits ? c.counter : 0);
  }

  // A count of 0 reads nothing more, whatever follows; an empty marker is 0.
  EXPECT_EQ(parseFrameBoundaryMarker(fromHex("07 FF FF")).frameCtrLsb, 0);
  EXPECT_EQ(parseFrameBoundaryMarker(PayloadBuffer()).frameCtrLsb, 0);

  // The writer appends at a fresh byte.
  SequenceParameterSet sps;
  sps.frameCtrLsbBits = 3;
  // The existing AA must survive, since the payload is appended to the buffer and does not replace
  // it.
  PayloadBuffer buf = fromHex("AA");
  write(sps, FrameBoundaryMarker{5}, &buf);
  EXPECT_EQ(toHex(buf), "AA 1D");
}

TEST(ConstantAttribute, ValuesTakeTheAttributesWidth)
{
  const auto sps = spsWithOrder(1);
  // The attribute index starts at the fifth bit.
  const auto colour = fields([](auto& bs) {
    // The parameter set id takes four bits, then the attribute index and slice id are ue codes.
    // Indices 0 and 4 are "1" and "00101", so the values start at bit 10 without alignment.
    bs.writeUn(4, 6);
    bs.writeUe(0);
    bs.writeUe(4);
    bs.writeUn(8, 10);
    bs.writeUn(8, 200);
    bs.writeUn(8, 255);
  });
  EXPECT_EQ(toHex(colour), "69 42 B2 3F C0");
  auto ca = parseConstantAttribute(sps, colour);
  EXPECT_EQ(ca.apsId, 6);
  EXPECT_EQ(ca.attrIdx, 0);
  EXPECT_EQ(ca.sliceId, 4);
  EXPECT_EQ(ca.values, std::vector<int>({10, 200, 255}));

  // 0001 010 1 happens to fill one byte, which leaves the 16-bit value byte aligned and makes the
  // truncation below easy to follow.
  const auto reflectance = fields([](auto& bs) {
    bs.writeUn(4, 1);
    bs.writeUe(1);
    bs.writeUe(0);
    bs.writeUn(16, 65535);
  });
  ca = parseConstantAttribute(sps, reflectance);
  EXPECT_EQ(ca.attrIdx, 1);
  EXPECT_EQ(ca.values, std::vector<int>({65535}));

  EXPECT_EQ(toHex(reflectance), "15 FF FF");

  // Bits cut off by the end of the payload read as 0.
  PayloadBuffer cut = reflectance;
  cut.resize(2);
  EXPECT_EQ(parseConstantAttribute(sps, cut).values, std::vector<int>({0xff00}));
  cut.resize(1);
  EXPECT_EQ(parseConstantAttribute(sps, cut).values, std::vector<int>({0}));
  cut = colour;
  // Ten header bits leave six of the first value: 000010 padded with two zero bits is 8. The other
  // values lie wholly past the end.
  cut.resize(2);
  EXPECT_EQ(parseConstantAttribute(sps, cut).values, std::vector<int>({8, 0, 0}));
}

TEST(UserData, RoundTripsItsIdentifier)
{
  UserData ud;
  ud.oid.contents = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d};
  const auto buf = write(ud);
  EXPECT_EQ(buf.type, kUserData);
  // One length byte precedes the six content bytes. An empty identifier still round-trips through
  // its zero length.
  EXPECT_EQ(toHex(buf), "06 2A 86 48 86 F7 0D");
  EXPECT_EQ(parseUserData(buf), ud);
  EXPECT_EQ(parseUserData(write(UserData{})), UserData{});
}
