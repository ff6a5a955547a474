/*
 * Writes and parses the tile inventory, the frame boundary marker and the user data, and parses
 * the constant attribute. Field widths come mostly from the payload itself, and the tile inventory
 * parser checks them before it reads or allocates by them. The constant attribute differs: its
 * component count and bit depth come from the attribute description in the SPS, so the matching
 * SPS must be at hand. Refused values raise std::runtime_error through FieldReader.
 */
#include "syntax/io_hls.h"

// Tile inventory, frame boundary marker, constant attribute and user data.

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
// Tile inventory

PayloadBuffer
write(const SequenceParameterSet& sps, const TileInventory& inv)
{
  PayloadBuffer buf(kTileInventory);
  auto bs = makeBitWriter(&buf);

  bs.writeUn(4, uint32_t(inv.spsId));
  bs.writeUn(5, uint32_t(inv.frameCtrLsbBits));
  // A width of 0 means that no frame counter is coded.
  if (inv.frameCtrLsbBits > 0)
    bs.writeUn(inv.frameCtrLsbBits, uint32_t(inv.frameCtrLsb));

  // The count field has sixteen bits.
  assert(inv.tiles.size() <= 65535);
  bs.writeUn(16, inv.tiles.size());
  // For an empty inventory the payload ends after the count, so neither the widths nor the origin
  // are written. The parser returns at the same point.
  if (!inv.tiles.empty()) {
    bs.writeUn(5, uint32_t(inv.tileIdBits));
    bs.writeUn(8, uint32_t(inv.tileOriginBitsMinus1));
    bs.writeUn(8, uint32_t(inv.tileSizeBitsMinus1));
    for (const auto& tile : inv.tiles) {
      if (inv.tileIdBits > 0)
        bs.writeUn(inv.tileIdBits, uint32_t(tile.tileId));
      // Positions and sizes are put into the coded axis order first. The parser has no SPS to
      // consult and keeps them in that order.
      const auto origin = toXyz(sps.geometry_axis_order, tile.origin);
      const auto size = toXyz(sps.geometry_axis_order, tile.size);
      for (int k = 0; k < 3; k++)
        bs.writeSn(inv.tileOriginBitsMinus1 + 1, origin[k]);
      // Sizes are coded minus one, so tileSizeBitsMinus1 of 7 covers sizes 1 to 256. A size of 0
      // has no code of its own.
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

// Reads what the tile inventory writer emits, but also accepts a scaled origin, which that writer
// does not produce.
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
  inv.tileOriginBitsMinus1 =
    rd.limit("tileOriginBitsMinus1", rd.u(8), 31);
  inv.tileSizeBitsMinus1 = rd.limit("tileSizeBitsMinus1", rd.u(8), 31);
  // Cost of one tile: the id, three origins with a sign bit each, and three sizes. With tileIdBits
  // 4 and both other fields at 7 this is 4 + 3 * 9 + 3 * 8 = 55 bits.
  const uint64_t tileBits = uint64_t(inv.tileIdBits)
    + 3 * uint64_t(inv.tileOriginBitsMinus1 + 2)
    + 3 * uint64_t(inv.tileSizeBitsMinus1 + 1);
  // Called for its exception; the returned count is not needed. It must precede the resize so that
  // a short payload cannot ask for a large table.
  rd.count("tile count", numTiles, tileBits);

  inv.tiles.resize(numTiles);
  for (auto& tile : inv.tiles) {
    if (inv.tileIdBits > 0)
      tile.tileId = int(rd.u(inv.tileIdBits));
    for (int k = 0; k < 3; k++)
      tile.origin[k] = rd.snInt(inv.tileOriginBitsMinus1 + 1, "tile origin");
    // Adds the one back and refuses a result above 2^31 - 1, which a 32-bit field could otherwise
    // reach.
    for (int k = 0; k < 3; k++)
      tile.size[k] = rd.uIntPlus1(inv.tileSizeBitsMinus1 + 1, "tile size");
  }

  inv.originBitsMinus1 =
    rd.limit("originBitsMinus1", rd.ue("originBitsMinus1"), 31);
  Vec3<int> origin;
  for (int k = 0; k < 3; k++)
    origin[k] = rd.snInt(inv.originBitsMinus1 + 1, "origin");
  const uint32_t scale = rd.ue("origin log2 scale");
  // A coded 3 with scale 4 becomes 48. A component of 0 stays 0 under any scale, while others are
  // refused if they leave the 32-bit range.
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
  // Writes into the buffer the caller supplies rather than returning a new one.
  auto bs = makeBitWriter(buf);
  bs.writeUn(5, uint32_t(sps.frameCtrLsbBits));
  bs.writeUn(sps.frameCtrLsbBits, uint32_t(fbm.frameCtrLsb));
  bs.byteAlign();
}

FrameBoundaryMarker
parseFrameBoundaryMarker(const PayloadBuffer& buf)
{
  BitReader bs(buf);
  FrameBoundaryMarker fbm;
  // The width travels in the payload, so no SPS is needed. Five bits give at most 31, so the
  // counter fits a non-negative int.
  const int bits = int(bs.readUn(5));
  fbm.frameCtrLsb = int(bs.readUn(bits));
  return fbm;
}

ConstantAttribute
parseConstantAttribute(const SequenceParameterSet& sps, const PayloadBuffer& buf)
{
  BitReader bs(buf);
  FieldReader rd("constant attribute", bs);
  ConstantAttribute ca;

  ca.apsId = int(rd.u(4));
  const uint32_t attrIdx = rd.ue("attrIdx");
  // Throws if the index names no attribute, and so has to come before the description is used.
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

  // The checks above keep this between 1 and 65536 elements and rule out overflow in the addition.
  ca.values.resize(desc.numDimensionsMinus1 + 1);
  for (auto& value : ca.values)
    value = int(uint32_t(rd.u(desc.bitdepth)));
  return ca;
}

// An object identifier fills whole bytes (one bit, seven length bits, then octets), so no
// alignment is needed at the end.
PayloadBuffer
write(const UserData& ud)
{
  PayloadBuffer buf(kUserData);
  auto bs = makeBitWriter(&buf);
  writeOid(bs, ud.oid);
  return buf;
}

UserData
parseUserData(const PayloadBuffer& buf)
{
  BitReader bs(buf);
  UserData ud;
  readOid(bs, &ud.oid);
  return ud;
}

}  // namespace zel
