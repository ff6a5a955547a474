/*
 * Writes and parses the headers that start geometry and attribute payloads and the footer that
 * ends a geometry payload. Parameter sets decide which header fields exist, so parseGbhIds() and
 * parseAbhIds() fetch the ids without them, and parseGbh() and parseAbh() do the full pass. Each
 * writer and its parser must keep the same field order and conditions. The header writers take
 * optional flags through codedGpsFlags() and codedApsFlags(), while the parsers use the flags in
 * the set as given. parseGbh() also calls parseGbf(), because the footer's length depends on the
 * header's level count.
 */
#include "syntax/io_hls.h"

// Geometry brick headers and footers, and attribute brick headers.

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
  // Indices 0, 4 and 8, where i % 4 is 0, are the diagonal of the 3x3 matrix. Taking off 65536
  // turns the identity into nine zeros, and a diagonal entry of 65600 codes as 64.
  for (int i = 0; i < 9; i++)
    bs.writeSe(i % 4 == 0 ? wrapSub(matrix[i], 65536) : matrix[i]);
  for (int k = 0; k < 3; k++)
    bs.writeSe(translation[k]);
}

// Inverse of writeMotion(): a coded diagonal entry of 64 becomes 65600 again. The matrix is
// resized here, while translation must already have room for three values.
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

// Codes the header alone. The footer has its own write(), which must run after the geometry data
// because parseGbf() looks for it at the very end of the payload. Widths such as
// sliceOriginBitsMinus1 and trisoupNumSegmentsBitsMinus1 come from the caller and must be large
// enough for the values coded with them.
void
write(
  const SequenceParameterSet& sps, const GeometryParameterSet& gps,
  const GeometryBrickHeader& gbh, PayloadBuffer* buf)
{
  auto bs = makeBitWriter(buf);
  const bool octree = !gps.geomTreeType;
  // A flag the parameter set does not carry must not make the header
  // carry a field its parser skips.
  const CodedGpsFlags coded = codedGpsFlags(sps, gps);

  bs.writeUn(4, uint32_t(gbh.gpsId));
  // Three zero bits that the parsers read and drop; they keep the fields after them in position.
  bs.writeUn(3, 0);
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

  // A scale coded in the header takes precedence over the one in the parameter set.
  int scale = gps.sliceOriginLog2Scale;
  if (gps.sliceOriginLog2ScalePresent) {
    bs.writeUe(uint32_t(gbh.sliceOriginLog2Scale));
    scale = gbh.sliceOriginLog2Scale;
  }
  bs.writeUe(uint32_t(gbh.sliceOriginBitsMinus1));
  // The shift drops low bits, so an origin survives if it is a multiple of 1 << scale. With scale
  // 3, 40 codes as 5 and is parsed as 5 << 3 = 40, but 43 also comes back as 40.
  const auto origin = toXyz(sps.geometry_axis_order, gbh.sliceOrigin);
  for (int k = 0; k < 3; k++)
    bs.writeUn(gbh.sliceOriginBitsMinus1 + 1, uint32_t(origin[k] >> scale));

  if (coded.sliceAngularOriginPresent) {
    const auto angular = toXyz(sps.geometry_axis_order, gbh.sliceAngularOrigin);
    // Unlike that of the slice origin, this width is worked out from the values, and one width
    // serves all three components.
    const int bits = magnitudeBitsMinus1(angular);
    bs.writeUe(uint32_t(bits));
    for (int k = 0; k < 3; k++)
      bs.writeSn(bits + 1, angular[k]);
  }

  if (octree) {
    const int numLevels = int(gbh.octreeLvlAxisMasks.size());
    // With trisoup the list may be empty, so the count is coded as it is. Otherwise at least one
    // level is required and ten levels code as 9; an empty list would wrap to 4294967295, which
    // parseGbh() refuses.
    bs.writeUe(uint32_t(coded.trisoupEnabled ? numLevels : numLevels - 1));
    // Without qtbt no masks are sent and parseGbh() fills in 7, all three axis bits, for each
    // level, so other masks would not survive.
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

  if (coded.trisoupEnabled) {
    bs.writeUe(uint32_t(gbh.trisoupNodeSizeLog2Minus2));
    bs.writeUe(uint32_t(gbh.trisoupSamplingValueMinus1));
    bs.writeUe(uint32_t(gbh.trisoupNumSegmentsBitsMinus1));
    bs.writeUn(
      gbh.trisoupNumSegmentsBitsMinus1 + 1, uint32_t(gbh.trisoupNumSegmentsMinus1));
    bs.writeUe(uint32_t(gbh.trisoupQuantizationBits));
    bs.write(gbh.trisoupCentroidResidualEnabled);
    bs.write(gbh.trisoupHaloEnabled);
    if (gbh.trisoupHaloEnabled)
      bs.write(gbh.trisoupAdaptiveHaloEnabled);
    bs.write(gbh.trisoupFineRayTracingEnabled);

    if (coded.trisoupNonCubicNodeNearOriginSideEnabled) {
      bs.writeUe(uint32_t(gbh.trisoupNearCornerBits));
      // A width of 0 ends the group: neither scale nor coordinates follow. The far extent below
      // works the same way.
      if (gbh.trisoupNearCornerBits > 0) {
        bs.writeUe(uint32_t(gbh.trisoupNearCornerLog2Scale));
        for (int k = 0; k < 3; k++)
          bs.writeUn(gbh.trisoupNearCornerBits, uint32_t(gbh.trisoupNearCorner[k]));
      }
    }
    if (coded.trisoupNonCubicNodeFarFromOriginSideEnabled) {
      bs.writeUe(uint32_t(gbh.trisoupFarExtentBits));
      if (gbh.trisoupFarExtentBits > 0) {
        bs.writeUe(uint32_t(gbh.trisoupFarExtentLog2Scale));
        for (int k = 0; k < 3; k++)
          bs.writeUn(gbh.trisoupFarExtentBits, uint32_t(gbh.trisoupFarExtent[k]));
      }
    }
  }

  if (!octree) {
    for (int k = 0; k < 3; k++)
      bs.writeUn(3, uint32_t(gbh.predGeomResidualBits[k]));
    if (gps.angularEnabled)
      bs.writeUe(uint32_t(gbh.predGeomMinRadius));
  }

  // Combined with the coded flags because the motion block below tests these two. A flag set in
  // gbh but not supported by the parameter set would otherwise bring out motion fields the parser
  // does not expect.
  const bool interPred = coded.interPredictionEnabled && gbh.interPredFlag;
  const bool biPred = coded.biPredictionEnabled && gbh.biPredFlag;
  if (coded.interPredictionEnabled)
    bs.write(interPred);
  if (coded.biPredictionEnabled)
    bs.write(biPred);

  if (interPred && coded.globalMotionEnabled) {
    // An octree brick codes the first motion unconditionally, while the other tree type puts a
    // presence flag ahead of it. The second motion depends on biPred alone for both.
    if (!octree)
      bs.write(gbh.predGeomMotionPresent);
    if (octree || gbh.predGeomMotionPresent)
      writeMotion(bs, gbh.gmMatrix, gbh.gmTranslation);
    if (biPred)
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

    // An octree brick has thresholds when lpuType is 0, the case without a block size; the other
    // tree type has the first pair when its first motion is present and the second whenever biPred
    // is set. parseGbh() repeats both expressions, and the two copies must change together.
    const bool firstThresholds =
      octree ? gbh.lpuType == 0 : gbh.predGeomMotionPresent;
    const bool secondThresholds =
      biPred && (!octree || gbh.lpuType == 0);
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

// Reads just far enough to learn which geometry parameter set and slice the payload refers to, so
// the caller can find that set before calling parseGbh(). The other fields keep their defaults.
// These steps repeat the start of parseGbh() and must stay in line with it.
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

// Reads the header from the front of buf and the footer from its end, and returns them together.
// The flags in gps are used as they stand, without codedGpsFlags(), so gps has to hold the values
// that were coded. Either byte count pointer may be null.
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

  // These widths come from the sequence parameter set, not from this payload, and are held to 32
  // before they serve as read lengths.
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
  // At most 31, so each component is read with 1 to 32 bits.
  gbh.sliceOriginBitsMinus1 =
    rd.limit("sliceOriginBitsMinus1", rd.ue("sliceOriginBitsMinus1"), 31);
  Vec3<int> origin;
  for (int k = 0; k < 3; k++) {
    const int v = rd.uInt(gbh.sliceOriginBitsMinus1 + 1, "sliceOrigin");
    origin[k] = rd.shiftLeft(v, scale, "sliceOrigin");
  }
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
    // The bound is tested before the count sizes the mask list. With qtbt the count is also tested
    // against the three bits each mask takes in the payload.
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
    // Zero passes even when a trisoup brick has no levels. Of 3 levels, 2 may go to extra streams,
    // while 3 are refused.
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
    // This width and the ones below are capped so that the reads they govern stay within 32 bits;
    // this one is stored minus one, hence 31 and not 32.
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
          // Called for its check alone: the shifted result is discarded. The corner is stored
          // unshifted with its scale beside it, the same form that write() codes.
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
          // Again just a check that the scale suits the value; the extent is stored unshifted.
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

  // Motion that is not coded leaves its matrix, translation and thresholds at their defaults.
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
      if (gbh.lpuType) {
        for (int k = 0; k < 3; k++)
          gbh.globalMotionBlockSize[k] = rd.ueInt("globalMotionBlockSize");
      }
    }

    // These depend on lpuType and predGeomMotionPresent as just read, so they cannot be worked out
    // any earlier.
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

  // Aligning first makes the padding count as header, so headerBytes is the offset of the first
  // byte after it.
  rd.byteAlign();
  const size_t headerBytes = bs.bytesConsumed();

  int footerBytes = 0;
  // The level masks must be in place by now, because parseGbf() works out the footer's length from
  // their number.
  gbh.footer = parseGbf(gps, gbh, buf, &footerBytes);
  // parseGbf() has checked that the footer fits the payload by itself; this check keeps the two
  // from overlapping. A header of 15 bytes and a footer of 6 are refused in a payload of 20.
  if (headerBytes + size_t(footerBytes) > buf.size())
    rd.fail(
      "header of " + std::to_string(headerBytes) + " bytes and footer of "
      + std::to_string(footerBytes) + " bytes exceed the payload of "
      + std::to_string(buf.size()) + " bytes");

  if (bytesReadHead)
    *bytesReadHead = int(headerBytes);
  if (bytesReadFoot)
    *bytesReadFoot = footerBytes;
  return gbh;
}

// Each field is 24 bits, three whole bytes, so no alignment step is needed and values range from 0
// to 16777215. Nothing may be added to the payload afterwards, since the parser counts back from
// its end.
void
write(
  const GeometryParameterSet& gps, const GeometryBrickHeader& gbh,
  const GeometryBrickFooter& gbf, PayloadBuffer* buf)
{
  auto bs = makeBitWriter(buf);
  // Exactly the counts the parser reads, one per level but the last:
  // missing entries repeat the previous one (the brick's count when there
  // is none), surplus entries are not coded.
  const size_t numLevels = gbh.octreeLvlAxisMasks.size();
  if (codedPointCountMetadata(gps) && numLevels > 1) {
    const auto& counts = gbf.octreeLvlPointCounts;
    int prev = gbf.pointCountMinus1;
    // With four levels, a list of {10} and a pointCountMinus1 of 99, the loop codes 10, 10, 10 and
    // the final field 99. With an empty list the loop codes 99 three times.
    for (size_t i = 0; i + 1 < numLevels; i++) {
      prev = i < counts.size() ? counts[i] : prev;
      bs.writeUn(24, uint32_t(prev));
    }
  }
  bs.writeUn(24, uint32_t(gbf.pointCountMinus1));
}

// Locates the footer by its length, counted back from the end of buf. gbh must therefore carry the
// level masks of this same brick, as a different number of them would move the start. bytesRead
// may be null.
GeometryBrickFooter
parseGbf(
  const GeometryParameterSet& gps, const GeometryBrickHeader& gbh,
  const PayloadBuffer& buf, int* bytesRead)
{
  // The header's level count is at most kMaxOctreeLevels when it was
  // parsed; a caller's own header is held to the same bound.
  const size_t numLevels = gbh.octreeLvlAxisMasks.size();
  const size_t numCounts =
    codedPointCountMetadata(gps) && numLevels > 1 ? numLevels - 1 : 0;
  // Three bytes per 24-bit field: ten levels with metadata give nine counts plus the final point
  // count, 30 bytes. With a single level or no metadata the footer is 3 bytes.
  const size_t footerBytes = 3 * (numCounts + 1);

  // This reader spans the whole payload and is there for error reporting; the values are read
  // through bs below, which cannot be set up until the length is known to fit.
  BitReader tail(buf);
  FieldReader rd(kGbf, tail);
  if (numLevels > kMaxOctreeLevels)
    rd.fail("octree level count " + std::to_string(numLevels) + " exceeds 32");
  if (footerBytes > buf.size())
    rd.fail(
      "footer of " + std::to_string(footerBytes)
      + " bytes exceeds the payload of " + std::to_string(buf.size())
      + " bytes");

  // The size test above keeps this start pointer from falling before the beginning of the payload.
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

// Offsets in one layer for one channel; a layer holds this many for luma and as many for chroma.
constexpr int kRahtAcCoeffOffsetsPerLayer = 7;

}  // namespace

// attrIdx must name an attribute of sps, whose description helps decide which coefficient list is
// coded and whether a region has a second offset. Layer and region lists are sent with their own
// length, while the length of a coefficient list follows from the parameter set.
void
write(
  const SequenceParameterSet& sps, const AttributeParameterSet& aps,
  const AttributeBrickHeader& abh, PayloadBuffer* buf)
{
  assert(abh.attrIdx >= 0 && size_t(abh.attrIdx) < sps.attributeSets.size());
  const auto& desc = sps.attributeSets[abh.attrIdx];
  auto bs = makeBitWriter(buf);
  const CodedApsFlags coded = codedApsFlags(sps, aps);

  bs.writeUn(4, uint32_t(abh.apsId));
  bs.writeUn(3, 0);
  bs.writeUe(uint32_t(abh.attrIdx));
  bs.writeUe(uint32_t(abh.sliceId));

  if (coded.sliceDist2DeltasPresent)
    bs.writeSe(abh.attrDist2Delta);

  // Exactly the number of coefficients the parser reads is coded: entries
  // missing from the list repeat the previous one (the first from 4), and
  // surplus entries are not coded.
  const int numCoeffs = coefficientListLength(aps);
  // At most one list is coded, the last component's taking priority if both conditions hold.
  // Entries are sent as differences from the one before: for three coefficients, {6, 5} codes as
  // 2, -1, 0, the last being the repeated 5.
  if (codesLastComponentCoeffs(aps, desc)) {
    const auto& coeffs = abh.lastComponentPredCoeffs;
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
      // Differences are taken modulo 256 to stay within eight bits: from 100 to -100 gives 156 -
      // 100 = 56, and the parser's 100 + 56 = 156 reads back as -100. Component 0 is not coded.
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
  // An empty list costs a single zero flag; otherwise the count follows minus one. The luma list
  // sets the length, and the chroma list must be at least as long.
  bs.write(numLayers > 0);
  if (numLayers > 0) {
    assert(int(abh.qpLayerOffsetsChroma.size()) >= numLayers);
    bs.writeUe(uint32_t(numLayers - 1));
    for (int i = 0; i < numLayers; i++) {
      bs.writeSe(abh.qpLayerOffsetsLuma[i]);
      bs.writeSe(abh.qpLayerOffsetsChroma[i]);
    }
  }

  bs.writeUe(uint32_t(abh.qpRegions.size()));
  if (!abh.qpRegions.empty()) {
    // One width serves the origins and sizes of all regions. Sizes go out minus one, so eight bits
    // reach a size of 256, coded as 255, while a size of 0 would wrap to 4294967295.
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
      if (desc.numDimensionsMinus1 != 0)
        bs.writeSe(region.regionQpOffset[1]);
    }
  }

  const int numRahtLayers = int(abh.rahtAcCoeffQpOffsetsLuma.size());
  // Sent whenever the list is not empty, whatever the transform type. Two layers code as a count
  // of 1 and 2 x 7 x 2 = 28 offsets, luma and chroma taking turns.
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

  // A parameter set written without its extension does not carry this flag, so these two bits are
  // then left out as well.
  if (coded.attributeInterPredictionEnabled) {
    bs.write(abh.attrInterPredFlag);
    bs.write(abh.attrInterRefUnsuitable);
  }

  bs.byteAlign();
}

// Gives the parameter set id, attribute index and slice id without needing a parameter set. The
// index is returned as coded; matching it to an attribute of the sequence is left to parseAbh(),
// whose first reads must stay the same as these.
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

// The flags in aps are used as they stand, without codedApsFlags(), so aps must hold the values
// that were coded. If bytesRead is not null it receives the header's length including padding.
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
  // The description is needed further down for the choice of coefficient list and for the number
  // of offsets per region.
  const auto& desc = describedAttribute(sps, attrIdx, rd);
  abh.attrIdx = int(attrIdx);
  abh.sliceId = rd.ueInt("sliceId");

  if (aps.sliceDist2DeltasPresent)
    abh.attrDist2Delta = rd.se("attrDist2Delta");

  const bool lastComponent = codesLastComponentCoeffs(aps, desc);
  const bool interComponent = codesInterComponentCoeffs(aps, desc);
  // parseAps() bounds this count too, but an aps filled in by a caller has not been through it,
  // and the lists below are sized from the parameter set. Sets that code no coefficients are not
  // tested.
  if ((lastComponent || interComponent)
      && (aps.levelOfDetailCount < 0
          || uint64_t(aps.levelOfDetailCount) > kMaxLevelsOfDetail))
    rd.fail(
      "levelOfDetailCount " + std::to_string(aps.levelOfDetailCount)
      + " of the parameter set outside 0 to 255");
  const int numCoeffs = coefficientListLength(aps);
  if (lastComponent) {
    abh.lastComponentPredCoeffs.resize(numCoeffs);
    // Eight-bit unsigned arithmetic undoes the differences modulo 256, starting from 4 as write()
    // does: 2, -1, 0 gives 6, 5, 5.
    uint8_t prev = 4;
    for (auto& c : abh.lastComponentPredCoeffs) {
      prev = uint8_t(prev + uint32_t(rd.se("lastComponentPredCoeffs")));
      c = int8_t(prev);
    }
  } else if (interComponent) {
    abh.interComponentPredCoeffs.resize(numCoeffs);
    uint8_t prev1 = 4, prev2 = 4;
    for (auto& c : abh.interComponentPredCoeffs) {
      prev1 = uint8_t(prev1 + uint32_t(rd.se("interComponentPredCoeffs")));
      prev2 = uint8_t(prev2 + uint32_t(rd.se("interComponentPredCoeffs")));
      // The first component is not in the payload and is set to 0.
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
    // The count has to be tested before it sizes these lists; the 2 passed with it is one bit at
    // least for each of a layer's two offsets.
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
    // The fewest bits a region can take: six fixed-width fields and at least one bit per offset.
    // With 8-bit fields and more than one component that is 6 x 8 + 2 = 50, and the region count
    // is tested against it before the list is sized.
    const uint64_t regionBits =
      6 * uint64_t(bits) + (desc.numDimensionsMinus1 != 0 ? 2 : 1);
    rd.count("qp region count", numRegions, regionBits);
    abh.qpRegions.resize(numRegions);
    for (auto& region : abh.qpRegions) {
      Vec3<int> origin, size;
      for (int k = 0; k < 3; k++)
        origin[k] = rd.uInt(bits, "regionOrigin");
      // Sizes were coded minus one, so 255 in eight bits stands for 256.
      for (int k = 0; k < 3; k++)
        size[k] = rd.uIntPlus1(bits, "regionSize");
      region.regionOrigin = fromXyz(sps.geometry_axis_order, origin);
      region.regionSize = fromXyz(sps.geometry_axis_order, size);
      region.regionQpOffset[0] = rd.se("regionQpOffset");
      if (desc.numDimensionsMinus1 != 0)
        region.regionQpOffset[1] = rd.se("regionQpOffset");
    }
  }

  if (rd.flag()) {
    // A layer holds 14 codes of at least one bit each, so the count is tested against that many
    // bits per layer before the nested lists are allocated.
    const auto numLayers = rd.count(
      "RAHT layer count", uint64_t(rd.ue("RAHT layer count")) + 1,
      2 * kRahtAcCoeffOffsetsPerLayer);
    abh.rahtAcCoeffQpOffsetsLuma.assign(
      numLayers, std::vector<int>(kRahtAcCoeffOffsetsPerLayer));
    abh.rahtAcCoeffQpOffsetsChroma.assign(
      numLayers, std::vector<int>(kRahtAcCoeffOffsetsPerLayer));
    for (uint64_t layer = 0; layer < numLayers; layer++) {
      for (int k = 0; k < kRahtAcCoeffOffsetsPerLayer; k++) {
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

  // As in parseGbh(), aligning before the count makes the padding part of the header.
  rd.byteAlign();
  if (bytesRead)
    *bytesRead = int(bs.bytesConsumed());
  return abh;
}

}  // namespace zel
