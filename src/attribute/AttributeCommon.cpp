/*
 * Settles values that both attribute coder sides must agree on before a brick is coded. One
 * function reduces a parameter set to what the syntax can carry; it resets the deciding fields
 * first, since later tests read the reset values. Small helpers then reject unusable values, pick
 * the dist2 offset and size the header's coefficient lists. Positions are packed into Morton codes
 * separately, one byte per axis at a time.
 */
#include "attribute/AttributeCommon.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "core/tables.h"
#include "syntax/hls.h"

namespace zel {

int64_t
mortonAddr(const Vec3<int32_t>& p)
{
  const uint32_t x = uint32_t(p[0]);
  const uint32_t y = uint32_t(p[1]);
  const uint32_t z = uint32_t(p[2]);
  // Each lookup spreads one byte over 24 bits, so an axis's three bytes land at shifts 0, 24 and
  // 48. For p = (0, 0, 256) only the second byte of z is set, giving bit 0 of mid and a result of
  // 1 << 24.
  const uint64_t lo = kMortonCode256X[x & 255] | kMortonCode256Y[y & 255]
    | kMortonCode256Z[z & 255];
  const uint64_t mid = kMortonCode256X[(x >> 8) & 255]
    | kMortonCode256Y[(y >> 8) & 255] | kMortonCode256Z[(z >> 8) & 255];
  const uint64_t hi = kMortonCode256X[(x >> 16) & 255]
    | kMortonCode256Y[(y >> 16) & 255] | kMortonCode256Z[(z >> 16) & 255];
  // Unsigned so that the bits pushed past bit 63 are simply dropped.
  return int64_t(lo | ((mid | (hi << 24)) << 24));
}

}  // namespace zel

namespace zel {

AttributeParameterSet
apsAsCoded(const SequenceParameterSet& sps, const AttributeParameterSet& in)
{
  AttributeParameterSet a = in;
  const auto T = a.transformType;
  const bool pred = T == AttributeEncoding::Pred;
  const bool lift = T == AttributeEncoding::Lift;
  const bool predictive = pred || lift;
  // Extension fields count as coded only with a clear lead flag and no compatibility bits; the
  // !ext tests below reset them otherwise.
  const bool ext = !sps.profileLeadFlag && sps.profileCompatibilityBits == 0;

  if (!predictive) {
    a.numberOfNearestNeighborsInPredictionMinus1 = 0;
    a.interLodSearchRange = 0;
    a.lod_neigh_bias = Vec3<int>(0, 0, 0);
    a.aps_scalable_enable_flag = false;
  }
  if (!lift)
    a.lastComponentPredictionEnabled = false;
  // Read after the reset above, so a RAHT or Raw set with the scalable flag on counts as not
  // scalable.
  const bool sc = a.aps_scalable_enable_flag;
  if (!sc)
    a.max_neigh_rangeMinus1 = 0;
  if (!predictive || sc) {
    a.levelOfDetailCount = 0;
    a.canonical_point_order_flag = false;
  }
  const int L = a.levelOfDetailCount;
  if (L != 0)
    a.canonical_point_order_flag = false;
  if (L == 0)
    a.lodDecimator = LodDecimationMethod::None;
  // With L = 3, two periods and a decimator other than None, the list grows to three entries, the
  // last 0. With None it is emptied and dist2 is kept instead.
  if (L == 0 || a.lodDecimator == LodDecimationMethod::None)
    a.lodSamplingPeriod.clear();
  else
    a.lodSamplingPeriod.resize(size_t(L), 0);  // the writer codes L entries
  if (L == 0 || a.lodDecimator == LodDecimationMethod::Periodic) {
    a.dist2 = 0;
    a.sliceDist2DeltasPresent = false;
  }

  if (pred) {
    if (a.max_num_direct_predictors == 0) {
      a.adaptivePredictionThreshold = 0;
      a.direct_avg_predictor_disabled_flag = false;
    } else {
      // Only the low eight bits survive, so 300 becomes 44.
      a.adaptivePredictionThreshold &= 0xFF;
    }
  } else {
    a.max_num_direct_predictors = 0;
    a.adaptivePredictionThreshold = 0;
    a.direct_avg_predictor_disabled_flag = false;
    a.intraLodPredictionSkipLayers = INT_MAX;
    a.intraLodSearchRange = 0;
    a.interComponentPredictionEnabled = false;
    a.predWeightBlending = false;
  }
  if (T != AttributeEncoding::Raw)
    a.rawAttrVariableLength = false;

  // Number of neighbours whose weights may stay: a minus1 value of 1 gives n = 2, keeping weights
  // 0 and 1 and zeroing weight 2. Without ext or Pred all three become 0.
  const int n = std::clamp(a.numberOfNearestNeighborsInPredictionMinus1 + 1, 0, 3);
  for (int i = 0; i < 3; i++)
    if (!ext || !pred || i >= n)
      a.quantNeighWeight[i] = 0;
  if (!ext)
    a.attributeInterPredictionEnabled = false;
  if (!a.attributeInterPredictionEnabled || T == AttributeEncoding::RAHT)
    a.attrInterPredSearchRange = 0;
  if (!ext || !predictive || sc || L != 0)
    a.max_points_per_sort_log2_plus1 = 0;
  if (!ext || !predictive || a.numberOfNearestNeighborsInPredictionMinus1 <= 1)
    a.predictionWithDistributionEnabled = false;

  // RAHT: the prediction fields are coded only for RAHT, the extension,
  // subnode prediction and inter prediction only with the extension.
  auto& raht = a.rahtPredParams;
  const bool isRaht = T == AttributeEncoding::RAHT;
  // Cleared first because the thresholds, the subnode flag and the weights below all depend on it.
  if (!isRaht)
    raht.rahtPredictionEnabled = false;
  if (!raht.rahtPredictionEnabled) {
    raht.rahtPredictionThreshold0 = 0;
    raht.rahtPredictionThreshold1 = 0;
  }
  if (!isRaht || !ext)
    a.rahtExtension = false;
  if (!ext || !raht.rahtPredictionEnabled)
    raht.rahtSubnodePredictionEnabled = false;
  if (raht.rahtSubnodePredictionEnabled) {
    // The writer codes the first five weights.
    if (raht.rahtPredictionWeights.size() < 5)
      throw std::runtime_error("rahtPredictionWeights: five weights needed");
    // Extra weights are cut before the tables are derived, so the tables rest on the same five
    // values that are coded.
    raht.rahtPredictionWeights.resize(5);
    deriveRahtPredWeightTables(&raht);
  } else {
    raht.rahtPredictionWeights.clear();
    raht.predWeightParent.assign(std::begin(RahtPredictionParams::kDefaultPredWeightParent),
                                 std::end(RahtPredictionParams::kDefaultPredWeightParent));
    raht.predWeightChild.clear();
  }
  if (!isRaht || !a.attributeInterPredictionEnabled) {
    a.rahtInterPredictionType = -1;
    a.rahtInterPredictionDepthMinus1 = 0;
  }
  return a;
}

int32_t
dist2Offset(const AttributeParameterSet& aps, const AttributeBrickHeader& abh)
{
  // apsAsCoded clears the flag when there are no detail levels or the decimator is Periodic, so a
  // delta left in the header then has no effect.
  return aps.sliceDist2DeltasPresent ? abh.attrDist2Delta : 0;
}

void
checkAttributeCodingParams(const AttributeDescription& desc, const AttributeParameterSet& aps)
{
  if (desc.bitdepth < 0 || desc.bitdepth > 16)
    throw std::runtime_error("bitdepth: attribute bit depth must be 0 to 16");
  const auto T = aps.transformType;
  if (T != AttributeEncoding::Pred && T != AttributeEncoding::Lift)
    return;
  // The average predictor counts as one mode unless disabled. With it, three direct predictors
  // make 4 and pass, while four make 5 and throw; with it disabled, four still pass.
  const int modes = (aps.direct_avg_predictor_disabled_flag ? 0 : 1)
    + aps.max_num_direct_predictors;
  if (T == AttributeEncoding::Pred && (aps.max_num_direct_predictors < 0 || modes > 4))
    throw std::runtime_error(
      "max_num_direct_predictors: more prediction modes than the residual can signal");
}

bool
effectiveInterFlag(const AttributeDescription& desc, const AttributeInterPredParams& inter)
{
  return inter.enableAttrInterPred && desc.numDimensionsMinus1 == 0;
}

void
fitHeaderCoefficientLists(const AttributeDescription& desc, const AttributeParameterSet& aps,
                          AttributeBrickHeader& abh)
{
  // A negative length is raised to 0 first, since the cast to size_t would make it huge. Resizing
  // keeps the leading entries, and at most one of the two lists is touched.
  const size_t n = size_t(std::max(coefficientListLength(aps), 0));
  if (codesLastComponentCoeffs(aps, desc))
    abh.lastComponentPredCoeffs.resize(n, 0);
  else if (codesInterComponentCoeffs(aps, desc))
    abh.interComponentPredCoeffs.resize(n, Vec3<int8_t>(0, 0, 0));
}

}  // namespace zel
