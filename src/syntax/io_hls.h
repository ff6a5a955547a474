#pragma once

// Writers and parsers of the parameter sets, headers and small payloads.
//
// Writers code the record as it is; they do not validate it (option
// validation keeps encoder records in range; assertions catch the few
// fields a bad option could overflow).  Parsers take outside input:
// fixed-width fields beyond the end of a payload read as 0, and every count
// or width that would size a container, drive a loop, or overflow the field
// it fills is checked first; a value that cannot be accepted throws
// std::runtime_error with a message naming the payload and the field.
//
// Parameter-set parsers leave coordinates in x, y, z order (see
// convertXyzToStv); brick-header parsers convert as they read.
//
// Fixed limits where an element may cost no bits: at most 32 octree
// levels, 255 levels of detail, three prediction neighbours, attribute bit
// depths of 1 to 32 and at most 65536 components.  An exp-Golomb code
// with more than 32 leading zeros (which is what reading past the end of
// the data gives) is refused.  Fields that only later coders interpret
// (QPs, log2 scales of the predictive tree, ...) are passed on as coded;
// those coders check what they rely on.

#include "syntax/PayloadBuffer.h"
#include "syntax/bitstream.h"
#include "syntax/hls.h"

namespace zel {

//============================================================================
// Object identifiers: u(1) 0, u(7) octet count, the octets; not aligned.

template <typename T>
void writeOid(BitWriter<T>& bs, const Oid& oid);

void readOid(BitReader& bs, Oid* oid);

//============================================================================
// Sequence parameter set

PayloadBuffer write(const SequenceParameterSet& sps);

SequenceParameterSet parseSps(const PayloadBuffer& buf);

//============================================================================
// Attribute parameters

// The whole parameter list of one attribute: count, alignment, parameters.
// desc supplies the component count and bit depth of the default values.
template <typename T>
void writeAttributeParameters(
  const AttributeDescription& desc, BitWriter<T>& bs,
  const AttributeParameters& params);

// The body of the scaling parameter, through its final alignment.
template <typename T>
void writeAttrParamScaling(BitWriter<T>& bs, const AttributeParameters& params);

// Reads one parameter from a byte-aligned reader and merges it into params.
void parseAttributeParameter(
  const AttributeDescription& desc, BitReader& bs, AttributeParameters& params);

// Attribute-parameter inventory payload.  The writer uses the description
// sps.attributeSets[hdr.attrIdx].
PayloadBuffer write(
  const SequenceParameterSet& sps, const AttributeParamInventoryHdr& hdr,
  const AttributeParameters& params);

AttributeParamInventoryHdr parseAttrParamInventoryHdr(const PayloadBuffer& buf);

// Skips the header and merges the parameter list into params.
AttributeParameters& parseAttrParamInventory(
  const AttributeDescription& desc, const PayloadBuffer& buf,
  AttributeParameters& params);

// The same for a decoder that holds the sequence parameter set: the
// header's attrIdx is checked against sps and selects the description.
// Returns the header.
AttributeParamInventoryHdr parseAttrParamInventory(
  const SequenceParameterSet& sps, const PayloadBuffer& buf,
  AttributeParameters& params);

//============================================================================
// Geometry parameter set

// predGeomMaxPredIdx is coded only under azimuth quantisation and
// predGeomRadiusPredThreshold only for angular predictive trees; a parsed
// set that does not carry them holds 3 and 0, so the record written must
// hold those values too.
PayloadBuffer write(
  const SequenceParameterSet& sps, const GeometryParameterSet& gps);

GeometryParameterSet parseGps(const PayloadBuffer& buf);

//============================================================================
// Attribute parameter set

PayloadBuffer write(
  const SequenceParameterSet& sps, const AttributeParameterSet& aps);

AttributeParameterSet parseAps(const PayloadBuffer& buf);

//============================================================================
// Geometry brick header and footer

// Appends the header to buf, which must be empty or byte-aligned.
void write(
  const SequenceParameterSet& sps, const GeometryParameterSet& gps,
  const GeometryBrickHeader& gbh, PayloadBuffer* buf);

// Appends the footer after the coded geometry.
void write(
  const GeometryParameterSet& gps, const GeometryBrickHeader& gbh,
  const GeometryBrickFooter& gbf, PayloadBuffer* buf);

// The whole header, with its footer read from the end of the payload.  The
// coded geometry lies between *bytesReadHead and buf.size() -
// *bytesReadFoot.
GeometryBrickHeader parseGbh(
  const SequenceParameterSet& sps, const GeometryParameterSet& gps,
  const PayloadBuffer& buf, int* bytesReadHead = nullptr,
  int* bytesReadFoot = nullptr);

// Only gpsId and sliceId; every other field at its default.
GeometryBrickHeader parseGbhIds(const PayloadBuffer& buf);

// The footer at the end of the payload; gbh gives the octree level count.
GeometryBrickFooter parseGbf(
  const GeometryParameterSet& gps, const GeometryBrickHeader& gbh,
  const PayloadBuffer& buf, int* bytesRead = nullptr);

//============================================================================
// Attribute brick header

// Appends the header to buf, which must be empty or byte-aligned.  The
// prediction coefficients are coded exactly as many times as the parser
// reads them (levelOfDetailCount + 1, or 21 with scalable lifting): missing
// entries repeat the previous coefficient (the first 4), surplus entries
// are dropped.
void write(
  const SequenceParameterSet& sps, const AttributeParameterSet& aps,
  const AttributeBrickHeader& abh, PayloadBuffer* buf);

// *bytesRead receives the header's size, where the coded values begin.
AttributeBrickHeader parseAbh(
  const SequenceParameterSet& sps, const AttributeParameterSet& aps,
  const PayloadBuffer& buf, int* bytesRead = nullptr);

// Only apsId, attrIdx and sliceId.
AttributeBrickHeader parseAbhIds(const PayloadBuffer& buf);

//============================================================================
// Tile inventory

PayloadBuffer write(const SequenceParameterSet& sps, const TileInventory& inv);

// Coordinates come back in x, y, z order.
TileInventory parseTileInventory(const PayloadBuffer& buf);

//============================================================================
// Frame boundary marker, constant attribute, user data

// Appends the marker at a fresh byte after buf's contents; the counter
// width is the sequence's frameCtrLsbBits.
void write(
  const SequenceParameterSet& sps, const FrameBoundaryMarker& fbm,
  PayloadBuffer* buf);

FrameBoundaryMarker parseFrameBoundaryMarker(const PayloadBuffer& buf);

// The values take the component count and bit depth of the attribute.
ConstantAttribute
parseConstantAttribute(const SequenceParameterSet& sps, const PayloadBuffer& buf);

PayloadBuffer write(const UserData& ud);

UserData parseUserData(const PayloadBuffer& buf);

}  // namespace zel
