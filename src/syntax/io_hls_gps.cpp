/*
 * Codes a geometry parameter set into payload bits and reads it back. The writer and the parser
 * walk the same sequence of fields, where earlier flags such as geomTreeType, angularEnabled and
 * planarEnabled decide whether later fields exist, so a change to a condition or to the order on
 * one side must be made on the other. The writer takes the SPS for the axis order and for the
 * choice to write the extension; the parser works without it, because a coded bit tells whether
 * the extension follows. A third function repeats the writer's conditions for the flags that brick
 * headers and footers depend on.
 */
#include "syntax/io_hls.h"

// The geometry parameter set.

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
// Geometry parameter set

namespace {

// Extends the line through the two preceding angles, or repeats the first angle when there is just
// one. With angles 10 and 14 the prediction for index 2 is 14 + 14 - 10 = 18. The index must be at
// least 1, and the entries before it must already hold final values.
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

PayloadBuffer
write(const SequenceParameterSet& sps, const GeometryParameterSet& gps)
{
  PayloadBuffer buf(kGeometryParameterSet);
  auto bs = makeBitWriter(&buf);
  const bool octree = !gps.geomTreeType;
  // Fields are written under the flags as they are coded: a flag the set
  // does not carry reads as 0, and what it governs must not be written.
  const bool planar = octree && gps.planarEnabled;
  // Zero for the other tree type even if the struct holds a mode, since the mode is coded in the
  // octree branch alone.
  const int idcm = octree ? gps.inferredDirectCodingMode : 0;
  const bool interPred = (octree || gps.angularEnabled) && gps.interPredictionEnabled;

  bs.writeUn(4, uint32_t(gps.gpsId));
  bs.writeUn(4, uint32_t(gps.spsId));
  bs.write(gps.sliceOriginLog2ScalePresent);
  // When the flag is set, no scale is coded here and the parser leaves the field at its initial
  // value.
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
    // The field has three bits, so a value outside 0 to 7 could not be read back.
    assert(
      gps.neighbourAvailBoundaryLog2Minus1 >= 0
      && gps.neighbourAvailBoundaryLog2Minus1 <= 7);
    bs.writeUn(3, uint32_t(gps.neighbourAvailBoundaryLog2Minus1));
    // At 0 neither of these two fields is coded; the parser tests the value it has just read in
    // the same way.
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
      // The head position is coded in the axis order of the SPS. parseGps is not given an SPS, so
      // it stores the three components in coded order.
      const auto head = toXyz(sps.geometry_axis_order, gps.lidarHeadPosition);
      // One width serves the three components. If the largest magnitude is 5, bits is 2 and each
      // component takes 3 magnitude bits plus a sign.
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

    const int numLasers = int(gps.lasersTheta.size());
    // Laser 0 is written outside the loop and the count is coded minus one, so an empty table
    // cannot be expressed.
    assert(numLasers >= 1 && int(gps.lasersZ.size()) >= numLasers);
    assert(!octree || int(gps.lasersNumPhiPerTurn.size()) >= numLasers);
    bs.writeUe(uint32_t(numLasers - 1));
    bs.writeSe(gps.lasersTheta[0]);
    bs.writeSe(gps.lasersZ[0]);
    if (octree) {
      bs.writeUe(uint32_t(gps.lasersNumPhiPerTurn[0]) - 1);
      bs.write(gps.zCompensationEnabled);
    }
    // Lasers after the first are coded as differences. Angles 10, 14 and 19 travel as 10, then 14
    // - 10 = 4, then 19 - 18 = 1. Heights and phi counts are predicted from the previous laser
    // alone.
    for (int i = 1; i < numLasers; i++) {
      bs.writeSe(wrapSub(gps.lasersTheta[i], thetaPrediction(gps.lasersTheta, i)));
      bs.writeSe(wrapSub(gps.lasersZ[i], gps.lasersZ[i - 1]));
      if (octree)
        bs.writeSe(
          wrapSub(gps.lasersNumPhiPerTurn[i], gps.lasersNumPhiPerTurn[i - 1]));
    }

    if (planar)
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

  // The decision comes from the SPS, but it is also coded as a bit, which is what lets the set be
  // parsed by itself.
  const bool extension = extensionPresent(sps);
  bs.write(extension);
  if (extension) {
    if (octree) {
      bs.write(gps.trisoupEnabled);
      if (gps.trisoupEnabled) {
        bs.write(gps.trisoupNonCubicNodeNearOriginSideEnabled);
        bs.write(gps.trisoupNonCubicNodeFarFromOriginSideEnabled);
      }
    }

    if (planar && gps.angularEnabled && idcm)
      bs.write(gps.disable_planar_IDCM_angluar);

    // Where neither condition holds, interPred is already false and no bit is spent on it. The
    // parser then keeps its initial value and skips the block below.
    if (octree || gps.angularEnabled)
      bs.write(interPred);

    if (interPred) {
      bs.write(gps.globalMotionEnabled);
      if (!octree) {
        bs.writeUe(uint32_t(gps.interAzimScaleLog2));
        bs.write(gps.resamplingEnabled);
      }
      // Coded as a number rather than a flag. A nonzero value also brings in frameMergeEnabled.
      bs.writeUe(uint32_t(gps.biPredictionEnabled));
      if (gps.biPredictionEnabled)
        bs.write(gps.frameMergeEnabled);
    }

    if (!octree && gps.angularEnabled) {
      bs.write(gps.secondaryResidualDisabled);
      bs.write(gps.predGeomAzimuthQuantization);
      if (gps.predGeomAzimuthQuantization)
        bs.writeUe(uint32_t(gps.predGeomMaxPredIdx));
      bs.writeUe(uint32_t(gps.predGeomRadiusPredThreshold));
    }

    if (octree && gps.angularEnabled)
      bs.write(gps.octreeAngularExtension);

    // The planar test already includes the octree condition, so a planarEnabled left set in the
    // struct for the other tree type writes nothing here.
    if (planar) {
      bs.write(gps.octreeDepthPlanarEligibilityEnabled);
      if (!gps.angularEnabled)
        bs.write(gps.octreePlanarDynamicOBUFEligibilityEnabled);
      if (octree)
        bs.write(gps.multiplePlanarEnabled);
    }
  }

  // Fills the last byte. The parser stops after its last field and does not read the padding.
  bs.byteAlign();
  return buf;
}

// Each condition is the one under which write() codes the flag.
CodedGpsFlags
hls_detail::codedGpsFlags(const SequenceParameterSet& sps, const GeometryParameterSet& gps)
{
  const bool octree = !gps.geomTreeType;
  const bool extension = extensionPresent(sps);
  CodedGpsFlags f;
  // Coded with the angular fields, before the extension, so it does not depend on the profile as
  // the flags below do.
  f.sliceAngularOriginPresent = gps.angularEnabled && gps.sliceAngularOriginPresent;
  f.trisoupEnabled = extension && octree && gps.trisoupEnabled;
  // The two side flags follow trisoupEnabled in the stream, so they build on the value just
  // computed and not on the raw struct field.
  f.trisoupNonCubicNodeNearOriginSideEnabled =
    f.trisoupEnabled && gps.trisoupNonCubicNodeNearOriginSideEnabled;
  f.trisoupNonCubicNodeFarFromOriginSideEnabled =
    f.trisoupEnabled && gps.trisoupNonCubicNodeFarFromOriginSideEnabled;
  f.interPredictionEnabled =
    extension && (octree || gps.angularEnabled) && gps.interPredictionEnabled;
  // Both flags below are coded inside the inter prediction block and fall to false with it. For
  // example, a set with biPredictionEnabled 2 under an SPS that signals a profile gives false, as
  // the extension is left out.
  f.globalMotionEnabled = f.interPredictionEnabled && gps.globalMotionEnabled;
  f.biPredictionEnabled = f.interPredictionEnabled && gps.biPredictionEnabled != 0;
  return f;
}

// Reads the fields in the order write() emits them and throws std::runtime_error on a refused
// value. Fields whose condition is not met keep the initial value of the struct.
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
    // The count has been checked against the remaining bits at two per laser, so 100 remaining
    // bits allow at most 50 lasers. That check has to come before the resize, as it bounds the
    // allocation.
    gps.lasersTheta.resize(numLasers);
    gps.lasersZ.resize(numLasers);
    // Sized for both tree types, though values are read for an octree alone; otherwise the entries
    // stay 0.
    gps.lasersNumPhiPerTurn.resize(numLasers);

    // Index 0 exists because the count is the coded value plus one.
    gps.lasersTheta[0] = rd.se("lasersTheta");
    gps.lasersZ[0] = rd.se("lasersZ");
    if (octree) {
      gps.lasersNumPhiPerTurn[0] = int(rd.ue("lasersNumPhiPerTurn") + 1u);
      gps.zCompensationEnabled = rd.flag();
    }
    // Must run upwards, since each step adds the coded difference to entries restored in earlier
    // steps. The wrapping addition undoes the writer's wrapping subtraction exactly.
    for (uint64_t i = 1; i < numLasers; i++) {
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

  // Without the extension the fields below keep their initial values.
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

    // Tests the flag read just above, so the order of these two steps matters.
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
      // The index is refused above kMaxPredGeomMaxPredIdx, and is not coded at all when the
      // quantization flag is 0.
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

}  // namespace zel
