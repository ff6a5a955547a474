/*
 * Serialises an attribute parameter set to a payload and parses one back. write() and parseAps()
 * walk the same sequence of fields, branching on values already coded, so a field added, moved or
 * made conditional in one must change the same way in the other. write() takes the sequence
 * parameter set for the axis order and to decide whether the trailing extension is coded;
 * parseAps() has none and relies on the coded extension flag. codedApsFlags() repeats two of
 * write()'s conditions, so that an attribute brick header agrees with the flags its parser will
 * have seen.
 */
#include "syntax/io_hls.h"

// The attribute parameter set.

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
// Attribute parameter set

namespace {

// Groups the two encodings that share the neighbour and level of detail fields. The writer, the
// parser and codedApsFlags() all branch on it, so they agree on which sets carry those fields.
bool
isPredictionBased(AttributeEncoding t)
{
  return t == AttributeEncoding::Pred || t == AttributeEncoding::Lift;
}

}  // namespace

// Branches on the transform type, so values set for another transform are not coded and will not
// come back from parseAps(). The asserted list lengths and ranges are preconditions on the caller.
// The result is padded to a whole byte.
PayloadBuffer
write(const SequenceParameterSet& sps, const AttributeParameterSet& aps)
{
  PayloadBuffer buf(kAttributeParameterSet);
  auto bs = makeBitWriter(&buf);
  const auto transform = aps.transformType;
  const bool predictionBased = isPredictionBased(transform);

  // Both ids have four bits, a range of 0 to 15.
  bs.writeUn(4, uint32_t(aps.apsId));
  bs.writeUn(4, uint32_t(aps.spsId));
  bs.writeUe(uint32_t(transform));
  bs.writeUe(uint32_t(aps.qpMinus4));
  bs.writeSe(aps.qpChromaOffset);
  bs.write(aps.aps_slice_qp_deltas_present_flag);
  // Only the prediction-based transforms carry the scalable flag; what it
  // governs is written under the flag as coded.
  const bool scalable = predictionBased && aps.aps_scalable_enable_flag;

  if (predictionBased) {
    bs.writeUe(uint32_t(aps.numberOfNearestNeighborsInPredictionMinus1));
    bs.writeUe(uint32_t(aps.interLodSearchRange));
    // The bias is coded in xyz order whatever the axis order of the sequence, and minus one in
    // unsigned arithmetic: 1 codes as 0, and 0 wraps to 4294967295, which the + 1u in parseAps()
    // wraps back to 0.
    const auto bias = toXyz(sps.geometry_axis_order, aps.lod_neigh_bias);
    for (int k = 0; k < 3; k++)
      bs.writeUe(uint32_t(bias[k]) - 1);
    if (transform == AttributeEncoding::Lift)
      bs.write(aps.lastComponentPredictionEnabled);
    bs.write(aps.aps_scalable_enable_flag);

    // A scalable set replaces the whole level of detail description with a single range; level
    // count, decimator, periods and distance are then left out.
    if (aps.aps_scalable_enable_flag) {
      bs.writeUe(uint32_t(aps.max_neigh_rangeMinus1));
    } else {
      bs.writeUe(uint32_t(aps.levelOfDetailCount));
      if (!aps.levelOfDetailCount) {
        bs.write(aps.canonical_point_order_flag);
      } else {
        bs.writeUe(uint32_t(aps.lodDecimator));
        // None codes the distance but no periods, Periodic codes periods but no distance, and the
        // remaining method codes both.
        if (aps.lodDecimator != LodDecimationMethod::None) {
          // One period is coded per level, so the list must be at least that long; further entries
          // are ignored. A period of 2 codes as 0 and one of 4 as 2.
          assert(int(aps.lodSamplingPeriod.size()) >= aps.levelOfDetailCount);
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
      // The threshold has an 8-bit field, hence the asserted range. With no direct predictors it
      // is left out together with the average flag.
      if (aps.max_num_direct_predictors) {
        assert(
          aps.adaptivePredictionThreshold >= 0
          && aps.adaptivePredictionThreshold <= 255);
        bs.writeUn(8, uint32_t(aps.adaptivePredictionThreshold));
        bs.write(aps.direct_avg_predictor_disabled_flag);
      }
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

  // RAHT and Raw sets also get here, since scalable is false for them. Testing
  // aps_scalable_enable_flag alone would let a flag that is not coded for them suppress fields the
  // parser expects.
  if (!scalable) {
    bs.write(aps.spherical_coord_flag);
    if (aps.spherical_coord_flag) {
      for (int k = 0; k < 3; k++) {
        const int w = aps.sphericalAxisWeights[k];
        // Each weight carries its own width: 256 gives bits = 8, so 8 goes out in five bits and
        // 256 in nine. The max keeps the width at one bit or more.
        const int bits = std::max(0, ilog2(uint32_t(w)));
        bs.writeUn(5, uint32_t(bits));
        bs.writeUn(bits + 1, uint32_t(w));
      }
    }
  }

  // Everything after this flag is extension data. When it is off, the fields below come back as
  // the parser's defaults, whatever aps holds.
  const bool extension = extensionPresent(sps);
  bs.write(extension);
  if (extension) {
    if (transform == AttributeEncoding::Pred) {
      assert(
        aps.numberOfNearestNeighborsInPredictionMinus1 >= 0
        && uint64_t(aps.numberOfNearestNeighborsInPredictionMinus1)
          < kMaxPredictionNeighbours);
      // The neighbour count is stored minus one, hence the <=: a stored 2 writes three weights.
      for (int i = 0; i <= aps.numberOfNearestNeighborsInPredictionMinus1; i++)
        bs.writeUe(uint32_t(aps.quantNeighWeight[i]));
    }

    bs.write(aps.attributeInterPredictionEnabled);
    if (aps.attributeInterPredictionEnabled) {
      if (transform != AttributeEncoding::RAHT) {
        bs.writeUe(uint32_t(aps.attrInterPredSearchRange));
      } else {
        bs.writeUe(uint32_t(aps.rahtInterPredictionType));
        bs.writeUe(uint32_t(aps.rahtInterPredictionDepthMinus1));
      }
    }

    if (predictionBased) {
      // The sort limit is coded for sets that are not scalable and have no levels of detail. The
      // distribution flag below needs at least three neighbours, a stored value above 1.
      if (!aps.aps_scalable_enable_flag && !aps.levelOfDetailCount)
        bs.writeUe(uint32_t(aps.max_points_per_sort_log2_plus1));
      if (aps.numberOfNearestNeighborsInPredictionMinus1 > 1)
        bs.write(aps.predictionWithDistributionEnabled);
    }

    if (transform == AttributeEncoding::RAHT) {
      bs.write(aps.rahtExtension);
      if (raht.rahtPredictionEnabled) {
        bs.write(raht.rahtSubnodePredictionEnabled);
        if (raht.rahtSubnodePredictionEnabled) {
          // The number of weights is a constant shared with the parser and is not itself coded; a
          // longer list is cut to it.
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

// Each condition is the one under which write() codes the flag.
CodedApsFlags
hls_detail::codedApsFlags(const SequenceParameterSet& sps, const AttributeParameterSet& aps)
{
  CodedApsFlags f;
  // The tests ahead of the flag retrace the branches of write() that lead to it. With
  // levelOfDetailCount 0 or Periodic decimation the result is false even if the field is set, so
  // the attribute brick header leaves out its distance delta.
  f.sliceDist2DeltasPresent = isPredictionBased(aps.transformType)
    && !aps.aps_scalable_enable_flag && aps.levelOfDetailCount
    && aps.lodDecimator != LodDecimationMethod::Periodic && aps.sliceDist2DeltasPresent;
  // This flag sits in the extension, so without one it counts as off.
  f.attributeInterPredictionEnabled =
    extensionPresent(sps) && aps.attributeInterPredictionEnabled;
  return f;
}

// Fields absent from the payload keep their default values in the result. Counts are bounded as
// they are read, before they size a list or index an array. The padding at the end is not
// consumed.
AttributeParameterSet
parseAps(const PayloadBuffer& buf)
{
  BitReader bs(buf);
  FieldReader rd("attribute parameter set", bs);
  AttributeParameterSet aps;

  aps.apsId = int(rd.u(4));
  aps.spsId = int(rd.u(4));
  // The bound is applied before the cast, so the branches below deal with one of four codes.
  aps.transformType =
    AttributeEncoding(rd.limit("transformType", rd.ue("transformType"), 3));
  const auto transform = aps.transformType;
  const bool predictionBased = isPredictionBased(transform);

  aps.qpMinus4 = rd.ueInt("qpMinus4");
  aps.qpChromaOffset = rd.se("qpChromaOffset");
  aps.aps_slice_qp_deltas_present_flag = rd.flag();

  if (predictionBased) {
    // Bounding the stored value by one less than the maximum bounds the real count, since the
    // weight loop in the extension runs up to and including it.
    aps.numberOfNearestNeighborsInPredictionMinus1 = rd.limit(
      "numberOfNearestNeighborsInPredictionMinus1",
      rd.ue("numberOfNearestNeighborsInPredictionMinus1"),
      kMaxPredictionNeighbours - 1);
    aps.interLodSearchRange = rd.ueInt("interLodSearchRange");
    // The values stay in coded xyz order: this function gets no sequence parameter set, so it has
    // no axis order to convert them with.
    for (int k = 0; k < 3; k++)
      aps.lod_neigh_bias[k] = int(rd.ue("lod_neigh_bias") + 1u);
    if (transform == AttributeEncoding::Lift)
      aps.lastComponentPredictionEnabled = rd.flag();
    aps.aps_scalable_enable_flag = rd.flag();

    if (aps.aps_scalable_enable_flag) {
      aps.max_neigh_rangeMinus1 = rd.ueInt("max_neigh_rangeMinus1");
    } else {
      // The bound must hold before the period list is sized from this count.
      aps.levelOfDetailCount = rd.limit(
        "levelOfDetailCount", rd.ue("levelOfDetailCount"), kMaxLevelsOfDetail);
      if (!aps.levelOfDetailCount) {
        aps.canonical_point_order_flag = rd.flag();
      } else {
        aps.lodDecimator = LodDecimationMethod(
          rd.limit("lodDecimator", rd.ue("lodDecimator"), 2));
        if (aps.lodDecimator != LodDecimationMethod::None) {
          aps.lodSamplingPeriod.resize(aps.levelOfDetailCount);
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

  // For RAHT and Raw the scalable flag has not been read and still has its default, which must be
  // false for these fields to be parsed where write() codes them.
  if (!aps.aps_scalable_enable_flag) {
    aps.spherical_coord_flag = rd.flag();
    if (aps.spherical_coord_flag) {
      for (int k = 0; k < 3; k++) {
        // Five bits hold at most 31, so the weight is read with 1 to 32 bits.
        const int bits = int(rd.u(5));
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
          raht.rahtPredictionWeights.resize(kNumRahtPredWeights);
          for (auto& w : raht.rahtPredictionWeights)
            w = rd.ueInt("rahtPredictionWeights");
          // The tables are derived from the weights, so this call has to follow the loop that
          // reads them.
          deriveRahtPredWeightTables(&raht);
        }
      }
    }
  }

  return aps;
}

}  // namespace zel
