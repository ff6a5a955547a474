// Validation of the encoder settings after option parsing: checks of
// combinations and ranges, settings that a chosen tool excludes, derived
// values, and the conversion of several integers into the offset forms the
// bitstream carries.  Everything downstream sees only the stored forms.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/KOR.h"
#include "processing/attribute_transfer.h"

namespace popl = po::program_options_lite;
using namespace zel;

namespace {

// v - d, saturated to the int range: the offsets are applied before the
// range checks, which then report the saturated value as out of range.
int
offsetBy(int v, int64_t d)
{
  const int64_t r = int64_t(v) - d;
  return int(std::clamp<int64_t>(r, INT_MIN, INT_MAX));
}

// Rounds half away from zero into an int; false when the value does not
// fit (or is not a number).
bool
roundToInt(double v, int* out)
{
  const double r = std::round(v);
  if (!(r >= double(INT_MIN) && r <= double(INT_MAX)))
    return false;
  *out = int(r);
  return true;
}

// A list fitted to n entries: cut, or extended with copies of its last
// value.  The list must not be empty.
void
fitToLength(std::vector<int>& list, size_t n)
{
  if (list.size() > n)
    list.resize(n);
  else
    list.resize(n, list.back());
}

bool
isFinitePositive(double v)
{
  return std::isfinite(v) && v > 0;
}

// log2 of a coding scale that has been checked to be finite and positive;
// 0 otherwise, so that derivations from a bad scale stay defined (the bad
// scale itself is reported).
double
safeLog2(double scale)
{
  return isFinitePositive(scale) ? std::log2(scale) : 0.0;
}

// The stream carries sequenceScale / codingScale as a power of two times
// one plus a binary fraction; any other ratio would fail only once the
// first frame is coded.
void
checkGlobalScale(const EncoderParams& p, popl::ErrorReporter& err)
{
  double sequenceScale = p.sequenceScale, codingScale = p.codingScale;
  // The derivation of predictive angular geometry folds the sequence
  // scale into the coding scale.
  if (p.gps.geomTreeType && p.gps.angularEnabled) {
    codingScale /= sequenceScale;
    sequenceScale = 1.0;
  }
  const Rational ratio(sequenceScale / codingScale);
  try {
    (void)SequenceParameterSet::GlobalScale(ratio);
  } catch (const std::runtime_error&) {
    err.error("") << "codingScale=" << p.codingScale << " cannot be coded: sequenceScale / "
                  << "codingScale (" << ratio.numerator << "/" << ratio.denominator
                  << ") must be a power of two times one plus a binary fraction\n";
  }
}

// The coders find a point's laser by its elevation in a table that rises
// from laser to laser; a sensor's metadata usually lists the top beam
// first.  A table out of order is sorted (stably), every laser keeping its
// offset and its samples per turn.  Tables of unequal sizes are reported
// by the caller and left alone.
void
sortLasersByElevation(EncoderParams& p, popl::ErrorReporter& err)
{
  auto& gps = p.gps;
  const size_t n = gps.lasersTheta.size();
  if (
    gps.lasersZ.size() != n || gps.lasersNumPhiPerTurn.size() != n
    || p.lasersTheta.size() != n || p.lasersZ.size() != n
    || std::is_sorted(gps.lasersTheta.begin(), gps.lasersTheta.end()))
    return;

  err.warn("") << "lasersTheta is not in ascending order: sorting the lasers "
                  "(lasersZ and lasersNumPhiPerTurn follow)\n";
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return gps.lasersTheta[a] < gps.lasersTheta[b];
  });
  auto permute = [&](auto& v) {
    auto copy = v;
    for (size_t i = 0; i < n; i++)
      v[i] = copy[order[i]];
  };
  permute(gps.lasersTheta);
  permute(gps.lasersZ);
  permute(gps.lasersNumPhiPerTurn);
  permute(p.lasersTheta);
  permute(p.lasersZ);
}

}  // namespace

//============================================================================

void
checkOutputOptions(const Parameters& params, popl::ErrorReporter& err)
{
  const auto system = uint32_t(params.outputSystem);
  if (system > 1)
    err.error("") << "outputScaling must be 0 or 1\n";
}

void
sanitizeEncoderOpts(Parameters& params, popl::ErrorReporter& err)
{
  auto& p = params.encoder;
  auto& sps = p.sps;
  auto& gps = p.gps;
  auto& gbh = p.gbh;
  auto& qtbt = p.octree.qtbt;

  // Values as the user gave them, for the range checks at the end (some
  // are adjusted or offset on the way).
  const int givenPlanarModeIdcmUse = gps.planarModeIdcmUseMinus1;
  const int givenInferredDirectCodingMode = gps.inferredDirectCodingMode;
  const int givenNeighbourAvailBoundaryLog2 = gps.neighbourAvailBoundaryLog2Minus1;
  const int givenPositionBaseQpFreqLog2 = gps.positionBaseQpFreqLog2;
  const int givenPositionSliceQpFreqLog2 = gbh.positionSliceQpFreqLog2;

  // 1. Scales.
  p.srcUnitLength = p.srcUnitLength / params.inputScale;
  if (p.codingScale > p.sequenceScale) {
    err.warn("") << "codingScale must be <= sequenceScale, adjusting\n";
    p.codingScale = p.sequenceScale;
  }

  // 2. The offset forms of the bitstream.
  gps.neighbourAvailBoundaryLog2Minus1 =
    std::max(0, offsetBy(gps.neighbourAvailBoundaryLog2Minus1, 1));
  gbh.numExtraOctreeStreamLevels = offsetBy(gbh.numExtraOctreeStreamLevels, 1);
  gps.planarModeIdcmUseMinus1 = offsetBy(gps.planarModeIdcmUseMinus1, 1);
  gps.positionAzimuthSpeedMinus1 = offsetBy(gps.positionAzimuthSpeedMinus1, 1);
  for (auto& desc : sps.attributeSets)
    desc.params.attrScale = offsetBy(desc.params.attrScale, 1);
  for (auto& aps : p.aps) {
    aps.qpMinus4 = offsetBy(aps.qpMinus4, 4);
    aps.numberOfNearestNeighborsInPredictionMinus1 =
      offsetBy(aps.numberOfNearestNeighborsInPredictionMinus1, 1);
    aps.max_neigh_rangeMinus1 = offsetBy(aps.max_neigh_rangeMinus1, 1);
  }
  gbh.positionSliceQpFreqLog2 =
    offsetBy(gbh.positionSliceQpFreqLog2, gps.positionBaseQpFreqLog2);

  // 3. Planar mode against direct coding of isolated points.
  if (gps.planarModeIdcmUseMinus1 < 0 && gps.inferredDirectCodingMode == 1) {
    gps.inferredDirectCodingMode = 0;
  } else if (gps.planarModeIdcmUseMinus1 < 31 && gps.inferredDirectCodingMode > 1) {
    gps.planarModeIdcmUseMinus1 = 31;
    err.warn("") << "ignoring planarModeIdcmUse < 32: contradicts "
                    "inferredDirectCodingMode > 1\n";
  }

  // 4. Coding axis order; the conversion has no permutation for an order
  // outside the table.
  if (uint32_t(sps.geometry_axis_order) > 7) {
    err.error("") << "geometry_axis_order must be in the range [0,7]\n";
  } else {
    convertXyzToStv(&sps);
    convertXyzToStv(sps, &gps);
    for (auto& aps : p.aps)
      convertXyzToStv(sps, &aps);
  }

  // 5. Trisoup.
  auto& trisoupSizes = p.trisoupNodeSizeLog2;
  bool trisoup;
  if (trisoupSizes.size() == 1 && trisoupSizes[0] <= 1) {
    trisoupSizes.clear();
    trisoup = false;
  } else if (trisoupSizes.empty()) {
    trisoup = false;
  } else {
    for (int size : trisoupSizes) {
      if (size <= 1)
        err.error("") << "Trisoup node size must be greater than 1\n";
      // Vertex positions along a block edge are held in 8 bits, and
      // triangles are rasterised within 127 voxels.
      if (size > 7)
        err.error("") << "Trisoup node size must be less than 8\n";
    }
    trisoup = true;
  }
  gps.trisoupEnabled = trisoup;
  if (!trisoup) {
    p.partition.safeTrisoupPartionning = false;
    qtbt.trisoupEnabled = false;
  } else {
    if (gps.geomTreeType)
      err.error("") << "trisoup cannot be used with predictive geometry\n";
    if (!gps.mergeDuplicatedPoints)
      err.warn("") << "TriSoup geometry does not preserve duplicated points\n";
    if (gps.inferredDirectCodingMode != 0)
      err.warn("") << "TriSoup geometry is incompatable with IDCM\n";
    if (uint32_t(gbh.trisoupQuantizationBits) > 32)
      err.error("") << "trisoupQuantizationBits must be in the range [0,32]\n";
    // The sampling travels minus one as an unsigned number.
    if (gps.trisoup_sampling_value < 0)
      err.error("") << "trisoup_sampling_value must be at least 0\n";
    gps.mergeDuplicatedPoints = true;
    gps.inferredDirectCodingMode = 0;
    qtbt.trisoupEnabled = true;
  }

  // 6. Bytewise occupancy coding has no planar mode.
  if (!gps.bitwiseOccupancyCoding) {
    if (gps.planarEnabled)
      err.warn("") << "Bytewise geometry coding does not support planar mode\n";
    gps.planarEnabled = false;
  }

  // 7. Inter prediction and global motion.
  using MotionSource = InterGeomEncOpts::MotionSource;
  const bool motionPathSet = !params.motionVectorPath.empty();
  auto& inter = p.interGeom;
  if (gps.geomTreeType) {
    if (!gps.angularEnabled) {
      gps.interPredictionEnabled = false;
      gps.globalMotionEnabled = false;
    } else if (!gps.interPredictionEnabled) {
      gps.globalMotionEnabled = false;
    } else {
      if (!motionPathSet)
        gps.globalMotionEnabled = false;
      else if (
        gps.globalMotionEnabled
        && inter.globalMotionSrcType == MotionSource::InternalLMSGMSrc)
        inter.deriveGMThreshold = true;
      gps.multiplePlanarEnabled = false;
      sps.seqInterPredictionEnabled = true;
    }
    gps.biPredictionEnabled = 0;
    gps.zCompensationEnabled = false;
  } else {
    if (!gps.interPredictionEnabled) {
      gps.globalMotionEnabled = false;
      if (!motionPathSet)
        inter.globalMotionSrcType = MotionSource::InternalLMSGMSrc;
      gps.biPredictionEnabled = 0;
    } else {
      if (!motionPathSet)
        inter.globalMotionSrcType = MotionSource::InternalLMSGMSrc;
      if (
        gps.globalMotionEnabled
        && inter.globalMotionSrcType == MotionSource::InternalLMSGMSrc)
        inter.deriveGMThreshold = true;
      gps.multiplePlanarEnabled = false;
      sps.seqInterPredictionEnabled = true;
    }
    if (trisoup || !gps.angularEnabled)
      gps.zCompensationEnabled = false;
  }

  // 8. The bypass stream has its own coding of bypass bins.
  if (sps.cabac_bypass_stream_enabled_flag)
    sps.bypassBinCodingWithoutProbUpdate = false;

  // 9.
  if (params.disableAttributeCoding) {
    p.attributeIndexByName.clear();
    sps.attributeSets.clear();
    p.aps.clear();
    p.attributeParams.clear();
  }

  // 10. First pass over the attributes, in the order of their names.
  for (const auto& [name, index] : p.attributeIndexByName) {
    auto& desc = sps.attributeSets.at(size_t(index));
    auto& aps = p.aps.at(size_t(index));
    auto& attr = p.attributeParams.at(size_t(index));
    auto& ap = desc.params;

    ap.cicpVideoFullRange = true;
    desc.instanceId = 0;
    ap.cicpColourPrimaries = 2;
    ap.cicpTransferCharacteristics = 2;
    ap.cicpParametersPresent = false;
    ap.attrScaleFracBits = 0;
    ap.scalingParametersPresent = ap.attrOffset != 0 || ap.attrScale != 0;

    if (aps.max_points_per_sort_log2_plus1 > 0)
      aps.canonical_point_order_flag = false;

    if (name != "reflectance" && ap.scalingParametersPresent) {
      err.warn("") << name << ": scaling not supported, disabling\n";
      ap.scalingParametersPresent = false;
    }

    if (name == "reflectance") {
      aps.qpChromaOffset = 0;
      attr.brickHeader.qpLayerOffsetsChroma.clear();
      ap.colourMatrix = ColourMatrix::Unspecified;
      desc.numDimensionsMinus1 = 0;
      desc.label = AttributeLabel{};
      desc.label.knownLabel = AttributeLabel::kReflectance;
    }

    if (name == "color") {
      desc.numDimensionsMinus1 = 2;
      desc.label = AttributeLabel{};
      desc.label.knownLabel = AttributeLabel::kColour;
      ap.cicpParametersPresent = true;
    }

    // YCgCo-R widens the chroma components by one bit.
    if (ap.colourMatrix == ColourMatrix::kYCgCo)
      desc.bitdepth = offsetBy(desc.bitdepth, -1);

    if (!ap.defaultValue.empty() && desc.numDimensionsMinus1 >= 0)
      fitToLength(ap.defaultValue, size_t(desc.numDimensionsMinus1) + 1);

    if (params.positionQuantizationScaleAdjustsDist2) {
      int dist2;
      if (roundToInt(double(aps.dist2) + safeLog2(p.codingScale), &dist2))
        aps.dist2 = std::max(0, dist2);
    }

    switch (aps.transformType) {
    case AttributeEncoding::Pred:
    case AttributeEncoding::Lift:
      if (aps.lodDecimator == LodDecimationMethod::None) {
        aps.lodSamplingPeriod.clear();
      } else if (
        !aps.lodSamplingPeriod.empty() && aps.levelOfDetailCount >= 0
        && aps.levelOfDetailCount <= 255) {
        // A count outside [0,255] is reported below; the list is left
        // alone rather than sized by it.
        fitToLength(aps.lodSamplingPeriod, size_t(aps.levelOfDetailCount));
      }
      if (aps.transformType == AttributeEncoding::Lift) {
        aps.adaptivePredictionThreshold = 0;
        aps.intraLodPredictionSkipLayers = -1;
      }
      break;

    case AttributeEncoding::Raw: aps.lodSamplingPeriod.clear(); break;

    case AttributeEncoding::RAHT: {
      aps.lodSamplingPeriod.clear();
      aps.levelOfDetailCount = 0;
      aps.adaptivePredictionThreshold = 0;
      auto& raht = aps.rahtPredParams;
      if (!raht.rahtPredictionEnabled) {
        raht.rahtSubnodePredictionEnabled = false;
      } else if (raht.rahtSubnodePredictionEnabled) {
        auto& w = raht.rahtPredictionWeights;
        if (w.size() < 5) {
          err.warn("") << "Five raht prediciton weights to be specified, "
                       << "appending with zeros\n";
          w.resize(5, 0);
        } else if (w.size() > 5) {
          err.warn("") << "Only five raht prediciton weights to be specified, "
                       << "ignoring others.\n";
          w.resize(5);
        }
        deriveRahtPredWeightTables(&raht);
      }
      gps.biPredictionEnabled = 0;
      break;
    }

    default: break;  // reported below
    }

    if (!gps.angularEnabled) {
      if (aps.spherical_coord_flag)
        err.warn("") << name
                     << ".spherical_coord_flag=1 requires angularEnabled=1, "
                        "disabling\n";
      aps.spherical_coord_flag = false;
    }

    if (!gps.interPredictionEnabled)
      aps.attributeInterPredictionEnabled = false;
  }

  // 11. Angular coding.
  if (gps.angularEnabled) {
    if (p.numLasers < 1)
      err.error("") << "numLasers must be at least 1\n";

    for (double theta : p.lasersTheta) {
      int v = 0;
      if (!roundToInt(theta * 262144, &v))
        err.error("") << "lasersTheta value " << theta << " out of range\n";
      gps.lasersTheta.push_back(v);
    }
    double zScale = p.codingScale;
    if (gps.geomTreeType)
      zScale /= p.sequenceScale;
    for (double z : p.lasersZ) {
      int v = 0;
      if (!roundToInt(zScale * z * 8, &v))
        err.error("") << "lasersZ value " << z << " out of range\n";
      gps.lasersZ.push_back(v);
    }

    auto differs = [&](size_t size) { return int64_t(size) != p.numLasers; };
    if (differs(gps.lasersTheta.size()))
      err.error("") << "lasersTheta.size() != numLasers\n";
    if (differs(gps.lasersZ.size()))
      err.error("") << "lasersZ.size() != numLasers\n";
    if (differs(gps.lasersNumPhiPerTurn.size()))
      err.error("") << "lasersNumPhiPerTurn.size() != numLasers\n";
    sortLasersByElevation(p, err);

    if (gps.qtbtEnabled) {
      const double l = safeLog2(p.codingScale);
      qtbt.angularMaxNodeMinDimLog2ToSplitZ = std::max(0, int(std::trunc(l + 8)));
      qtbt.angularMaxDiffToSplitZ = std::max(0, int(std::trunc(l + 1)));
    }

    if (gps.geomTreeType) {
      // The limit 2^(A + 12) as a 64-bit value; large precisions exceed
      // every azimuth speed an int holds.
      const int bits =
        int(std::clamp<int64_t>(int64_t(gps.positionAzimuthScaleLog2) + 12, 0, 62));
      const int64_t limit = int64_t(1) << bits;
      if (gps.positionAzimuthSpeedMinus1 >= limit)
        err.error("") << "positionAzimuthSpeed > max (" << limit << ")\n";
      // Half a turn of a finer azimuth leaves 32 bits; the decoder refuses
      // both precisions beyond these.
      if (uint32_t(gps.positionAzimuthScaleLog2) > 19)
        err.error("") << "positionAzimuthScaleLog2 must be in the range [0,19]\n";
    }

    const int shift = gps.positionRadiusInvScaleLog2;
    const bool radiusShiftValid = shift >= 0 && shift <= 31;
    if (!radiusShiftValid && (gps.geomTreeType || gps.predGeomAzimuthQuantization))
      err.error("") << "positionRadiusInvScaleLog2 must be in the range [0,31]\n";

    if (gps.predGeomAzimuthQuantization) {
      if (radiusShiftValid)
        gps.predGeomRadiusPredThreshold =
          p.predGeom.predGeomRadiusPredThreshold >> shift;
      auto& tested = p.predGeom.predGeomMaxPredIdxTested;
      if (tested < 0 || tested > gps.predGeomMaxPredIdx)
        tested = gps.predGeomMaxPredIdx;
    }

    qtbt.angularEnabled = true;
    if (uint32_t(gps.positionQpMultiplierLog2) > 3)
      err.error("") << "positionQpMultiplierLog2 must be in the range 0..3\n";
  } else {
    params.sortInputByAzimuth = false;
    gps.predGeomAzimuthQuantization = false;
    qtbt.angularEnabled = false;
    gps.disable_planar_IDCM_angluar = false;
    qtbt.angularMaxNodeMinDimLog2ToSplitZ = 0;
    qtbt.angularMaxDiffToSplitZ = 0;
    if (uint32_t(gps.positionQpMultiplierLog2) > 3)
      err.error("") << "positionQpMultiplierLog2 must be in the range 0..3\n";
    if (gps.planarBufferDisabled) {
      gps.planarBufferDisabled = false;
      err.warn("") << "ignoring planarBufferDisabled without angularEnabled\n";
    }
    if (!p.sliceAngularOrigins.empty()) {
      p.sliceAngularOrigins.clear();
      err.warn("") << "ignoring sliceAngularOrigins without angularEnabled\n";
    }
  }

  // 12. Neighbour contexts need neighbours beyond the siblings.
  if (gps.neighbourAvailBoundaryLog2Minus1 == 0) {
    if (gps.adjacentChildContextualization)
      err.warn("") << "ignoring adjacentChildContextualization when "
                      "neighbourAvailBoundaryLog2=0\n";
    if (gps.intra_pred_max_node_size_log2)
      err.warn("") << "ignoring intra_pred_max_node_size_log2 when "
                      "neighbourAvailBoundaryLog2=0\n";
    gps.adjacentChildContextualization = false;
    gps.intra_pred_max_node_size_log2 = 0;
  }

  // 13.
  if (p.partition.sliceMaxPoints < p.partition.sliceMinPoints)
    err.error("") << "sliceMaxPoints must be greater than or equal to "
                     "sliceMinPoints\n";

  // 14.
  if (gps.predGeomAzimuthQuantization && uint32_t(gps.predGeomMaxPredIdx) > 7)
    err.error("") << "predGeomMaxPredIdx must be lower than or equal to " << 7
                  << '\n';

  // 15. Second pass over the attributes: every message is an error.
  for (const auto& [name, index] : p.attributeIndexByName) {
    const auto& desc = sps.attributeSets.at(size_t(index));
    const auto& aps = p.aps.at(size_t(index));
    const auto& attr = p.attributeParams.at(size_t(index));
    // An init-capture: clang 14 cannot capture a structured binding.
    auto error = [&err, &attrName = name]() -> std::ostream& {
      return err.error("") << attrName;
    };

    if (
      name == "color"
      && attr.brickHeader.qpLayerOffsetsLuma.size()
        != attr.brickHeader.qpLayerOffsetsChroma.size())
      error() << ".qpLayerOffsetsLuma length != .qpLayerOffsetsChroma\n";

    if (desc.bitdepth > 16)
      error() << ".bitdepth must be less than 17\n";
    if (desc.bitdepth < 1)
      error() << ".bitdepth must be greater than 0\n";

    // The stored scale is one less; reflectance scaling divides by it.
    if (desc.params.attrScale < 0)
      error() << ".attrScale must be at least 1\n";

    const auto transform = aps.transformType;
    if (uint32_t(transform) > 3)
      error() << ".transformType must be in the range [0,3]\n";

    if (transform == AttributeEncoding::Pred || transform == AttributeEncoding::Lift) {
      if (uint32_t(aps.levelOfDetailCount) > 255)
        error() << ".levelOfDetailCount must be in the range [0,255]\n";
      if (uint32_t(aps.dist2) > 20)
        error() << ".dist2 must be in the range [0,20]\n";

      if (aps.levelOfDetailCount <= 0) {
        if (
          transform == AttributeEncoding::Pred && aps.levelOfDetailCount == 0
          && aps.intraLodPredictionSkipLayers != 0)
          err.error("") << "when transformType == 0 (Pred) and "
                           "levelOfDetailCount == 0, "
                           "intraLodPredictionSkipLayers must be 0\n";
      } else {
        if (aps.canonical_point_order_flag)
          error() << "when levelOfDetailCount > 0, "
                     "canonical_point_order_flag must be 0\n";
        if (aps.max_points_per_sort_log2_plus1 != 0)
          error() << "when levelOfDetailCount > 0, "
                     "maxPointsPerSortLog2Plus1 must be 0\n";
      }

      if (uint32_t(aps.lodDecimator) > 2)
        error() << ".lodDecimator must be in the range [0,2]\n";
      if (
        aps.lodDecimator != LodDecimationMethod::None
        && aps.lodSamplingPeriod.empty())
        error() << ".lodSamplingPeriod must contain at least one entry\n";
      for (int period : aps.lodSamplingPeriod)
        if (period < 2)
          error() << ".lodSamplingPeriod values must be > 1\n";

      if (aps.adaptivePredictionThreshold < 0)
        error() << ".adaptivePredictionThreshold must be positive\n";
      // Coded in eight bits.
      if (aps.adaptivePredictionThreshold > 255)
        error() << ".adaptivePredictionThreshold must be <= 255\n";

      // The residual coder signals at most four prediction modes: the
      // direct predictors and, unless disabled, their average.
      if (transform == AttributeEncoding::Pred) {
        const int modes =
          aps.max_num_direct_predictors + !aps.direct_avg_predictor_disabled_flag;
        if (aps.max_num_direct_predictors < 0 || modes > 4)
          error() << ".max_num_direct_predictors must be in the range [0,"
                  << (aps.direct_avg_predictor_disabled_flag ? 4 : 3) << "]\n";
      }

      if (uint32_t(aps.numberOfNearestNeighborsInPredictionMinus1) > 2)
        error() << ".numberOfNearestNeighborsInPrediction must be <= " << 3
                << '\n';

      for (int k = 0; k < 3; k++) {
        if (aps.lod_neigh_bias[k] < 1) {
          error() << ".lod_neigh_bias components must be at least 1\n";
          break;
        }
      }

      if (aps.aps_scalable_enable_flag) {
        if (aps.lodDecimator != LodDecimationMethod::None)
          error() << ".lod_decimation_type must be 0\n";
        if (trisoup)
          error() << " trisoup_enabled_flag must be disabled\n";
        if (gps.positionQpMultiplierLog2 != 3)
          error() << " positionQpMultiplierLog2 must be 3\n";
      }
    }

    if (transform == AttributeEncoding::RAHT) {
      const auto& raht = aps.rahtPredParams;
      if (raht.rahtPredictionThreshold0 < 0 || raht.rahtPredictionThreshold1 < 0)
        error() << ".rahtPredictionThreshold0 and 1 must not be negative\n";
      // A child meets the parent, 3 faces and 3 edges: the weights that
      // reach it must sum to 1..64, the reciprocals the prediction holds.
      const auto& w = raht.rahtPredictionWeights;
      if (raht.rahtSubnodePredictionEnabled && w.size() >= 5) {
        const bool negative = std::any_of(w.begin(), w.begin() + 5, [](int v) { return v < 0; });
        const int64_t most = int64_t(w[0]) + 3 * int64_t(std::max(w[1], w[3]))
          + 3 * int64_t(std::max(w[2], w[4]));
        if (negative || w[0] < 1 || most > 64)
          error() << ".rahtPredictionWeights must not be negative, with w0 >= 1 and "
                     "w0 + 3 max(w1, w3) + 3 max(w2, w4) <= 64\n";
      }
    }

    if (uint32_t(aps.qpMinus4) > 47)
      error() << ".qp must be in the range [4,51]\n";
    if (std::abs(int64_t(aps.qpChromaOffset)) > 47)
      error() << ".qpChromaOffset must be in the range [-47,47]\n";

    const float percentile = attr.dist2PercentileEstimate;
    if (!(percentile >= 0.0f && percentile < 1.0f))
      error() << ".dist2PercentileEstimate must be in the range [0,1)\n";
  }

  // 16. Values the bitstream cannot carry as given, or that the coders
  // divide, shift, loop or size by.
  checkOutputOptions(params, err);

  if (!isFinitePositive(params.inputScale))
    err.error("") << "inputScale must be greater than 0\n";
  if (!isFinitePositive(p.codingScale))
    err.error("") << "codingScale must be greater than 0\n";
  if (!isFinitePositive(p.sequenceScale))
    err.error("") << "sequenceScale must be greater than 0\n";
  else if (isFinitePositive(p.codingScale))
    checkGlobalScale(p, err);

  if (uint32_t(givenPlanarModeIdcmUse) > 32)
    err.error("") << "planarModeIdcmUse must be in the range [0,32]\n";
  if (uint32_t(givenInferredDirectCodingMode) > 3)
    err.error("") << "inferredDirectCodingMode must be in the range [0,3]\n";
  if (givenNeighbourAvailBoundaryLog2 > 8)
    err.error("") << "neighbourAvailBoundaryLog2 must be <= 8\n";
  // One stream per octree level at most, and positions have 32 bits; the
  // encoder sets up every stream asked for before it knows the depth.
  if (gbh.numExtraOctreeStreamLevels < 0 || gbh.numExtraOctreeStreamLevels > 31)
    err.error("") << "numOctreeEntropyStreams must be in the range [1,32]\n";
  if (
    gps.planarModeThreshold0 < 0 || gps.planarModeThreshold1 < 0
    || gps.planarModeThreshold2 < 0)
    err.error("") << "planarModeThreshold0..2 must not be negative\n";
  if (gps.positionBaseQp < 0)
    err.error("") << "positionBaseQp must not be negative\n";
  if (gps.positionAzimuthSpeedMinus1 < 0)
    err.error("") << "positionAzimuthSpeed must be at least 1\n";
  if (gps.interAzimScaleLog2 < 0)
    err.error("") << "interAzimScaleLog2 must not be negative\n";
  if (p.predGeom.predGeomRadiusPredThreshold < 0)
    err.error("") << "predGeomRadiusPredThreshold must not be negative\n";
  if (p.predGeom.predGeomTreePtsMax < 1)
    err.error("") << "predGeomTreePtsMax must be at least 1\n";
  if (!std::isfinite(p.predGeom.predGeomAzimuthSortPrecision))
    err.error("") << "predGeomAzimuthSortPrecision must be finite\n";
  // Both intervals travel as unsigned fields; the slice's as its
  // difference from the parameter set's.
  if (givenPositionBaseQpFreqLog2 < 0)
    err.error("") << "positionBaseQpFreqLog2 must not be negative\n";
  if (givenPositionSliceQpFreqLog2 < 0)
    err.error("") << "positionSliceQpFreqLog2 must not be negative\n";
  if (gps.positionQuantisationEnabled) {
    const int64_t sliceQp =
      (int64_t(gps.positionBaseQp) + int64_t(gbh.positionSliceQpOffset))
      * (int64_t(1) << std::clamp(gps.positionQpMultiplierLog2, 0, 3));
    if (sliceQp < 0 || sliceQp > 127)
      err.error("") << "(positionBaseQp + positionSliceQpOffset) << positionQpMultiplierLog2 "
                       "must be in the range [0,127]\n";
  }

  if (p.randomAccessPeriod < 1)
    err.error("") << "randomAccessPeriod must be at least 1\n";
  if (uint32_t(gps.biPredictionEnabled) > 2)
    err.error("") << "biPredictionEnabled must be in the range [0,2]\n";
  if (gps.biPredictionEnabled != 0 && gps.predictionPeriod < 1)
    err.error("") << "predictionPeriod must be at least 1\n";
  if (gps.biPredictionEnabled != 0) {
    // The frame counter gets log2(predictionPeriod) + 2 bits of a 5-bit
    // field; and a decoder holds one frame per frame a group spans, which
    // it limits to 65536.
    if (gps.predictionPeriod >= (1 << 30))
      err.error("") << "predictionPeriod must be below 1073741824 with bi-prediction\n";
    if (gps.predictionPeriod > 65536 && p.randomAccessPeriod > 65536)
      err.error("") << "with bi-prediction, predictionPeriod or randomAccessPeriod must "
                       "be at most 65536 (anchors at most 65536 frames apart)\n";
  }

  // Method 1 is a number no partitioner answers to: its tiles would get no
  // slice.
  const auto method = uint32_t(p.partition.partitionMethod);
  if (method > 5 || method == 1)
    err.error("") << "partitionMethod must be one of 0, 2, 3, 4, 5\n";
  if (p.partition.sliceMaxPoints < 1)
    err.error("") << "sliceMaxPoints must be at least 1\n";
  if (p.partition.tileSize < 0)
    err.error("") << "tileSize must not be negative\n";

  const auto& rc = p.recolour;
  if (rc.recolourNumNeighboursFwd < 1)
    err.error("") << "recolourNumNeighboursFwd must be at least 1\n";
  if (rc.recolourNumNeighboursBwd < 1 || rc.recolourNumNeighboursBwd > kMaxRecolourNeighboursBwd)
    err.error("") << "recolourNumNeighboursBwd must be in the range [1,"
                  << kMaxRecolourNeighboursBwd << "]\n";
  if (rc.recolourSearchRange > kMaxRecolourSearchRange)
    err.error("") << "recolourSearchRange must be <= " << kMaxRecolourSearchRange
                  << '\n';
  if (!isFinitePositive(rc.recolourDistOffsetFwd))
    err.error("") << "recolourDistOffsetFwd must be greater than 0\n";
  if (!isFinitePositive(rc.recolourDistOffsetBwd))
    err.error("") << "recolourDistOffsetBwd must be greater than 0\n";
}
