/*
 * Computes values the frame encoder works from: the road band, the small-motion test, root node
 * sizes, the point sets of slices and the completed parameter sets. The partition functions for
 * input points first turn the quantised indexes into chains of input indexes and then share the
 * path of the plain ones. The taking variants reorder the cloud's own storage when the list is a
 * permutation of its points, and fall back on a copy otherwise. The first-frame derivations use no
 * encoder state: they read and overwrite the caller's params, and deriveMotionParams must run once
 * only, because it rescales a field in place.
 */
#include "codec/encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "core/IntMath.h"
#include "core/Rational.h"

namespace zel {

namespace {

constexpr int32_t kIntMax = std::numeric_limits<int32_t>::max();

// A value derived in double precision that must fit a 32-bit field.
int32_t
toInt32(double v, const char* what)
{
  // Written as a negated range test so that a NaN, which fails every comparison, throws as well.
  if (!(v >= double(std::numeric_limits<int32_t>::min()) && v <= double(kIntMax)))
    throw std::runtime_error(std::string(what) + " outside the 32-bit range");
  return int32_t(v);
}

}  // namespace

//============================================================================

std::optional<std::pair<int, int>>
deriveZThresholds(
  const ZELPointSet3& input, const InterGeomEncOpts& opts, double codingScale)
{
  if (input.getPointCount() == 0)
    return std::nullopt;
  const auto box = input.computeBoundingBox();

  // A width below one, or a z range narrower than one bin, forms no
  // histogram; such a frame keeps the thresholds it had.
  const int width = int(opts.gmThresholdHistScale);
  if (width < 1)
    return std::nullopt;
  const int64_t lo = std::max<int64_t>(opts.gmThresholdMinZ, box.min.z());
  const int64_t hi = std::min<int64_t>(opts.gmThresholdMaxZ, box.max.z());
  // Only whole bins count. With lo -20, hi 10 and width 4 there are 7 bins covering -20 to 7, and
  // points at 8 to 10 are left out.
  const int64_t n = (hi - lo) / width;
  if (n < 1)
    return std::nullopt;

  std::vector<int> counts(size_t(n), 0);
  for (const auto& pos : input.positions) {
    const int64_t bin = (int64_t(pos.z()) - lo) / width;
    if (bin >= 0 && bin < n)
      counts[size_t(bin)]++;
  }

  int64_t total = 0;
  for (int c : counts)
    total += c;
  if (total == 0)
    return std::nullopt;

  // The middle of a bin in input units: with lo -20 and width 4, bin 0 gives -18.
  auto centre = [&](size_t i) {
    return int64_t((double(i) + 0.5) * width) + lo;
  };

  // Probabilities, mean and variance are rounded to float along the way; changing these types can
  // shift the thresholds and with them the coded result.
  std::vector<float> prob(counts.size());
  double meanSum = 0;
  for (size_t i = 0; i < counts.size(); i++) {
    prob[i] = float(counts[i]) / float(total);
    meanSum += double(float(centre(i)) * prob[i]);
  }
  const float mean = float(meanSum);

  float variance = 0;
  for (size_t i = 0; i < counts.size(); i++) {
    const double d = double(centre(i)) - double(mean);
    variance = float(double(variance) + d * d * double(prob[i]));
  }
  const float sigma = std::sqrt(variance);

  // Among equally full bins the first, and so the lowest in z, is the peak.
  const size_t peakBin =
    size_t(std::max_element(counts.begin(), counts.end()) - counts.begin());
  const int64_t peak = centre(peakBin);
  // The band is laid around the peak, not the mean, which serves only to find sigma. Peak -18,
  // sigma 2 and a right scale of 1.5 give an upper bound of -15, unless hi is lower.
  const int64_t upper =
    std::min<int64_t>(hi, peak + int64_t(opts.gmThresholdRightScale * sigma));
  const int64_t lower =
    std::max<int64_t>(lo, peak - int64_t(opts.gmThresholdLeftScale * sigma));

  // Scaled last, because the histogram and its limits are in input units; the fraction is cut
  // towards zero.
  return std::make_pair(
    toInt32(double(upper) * codingScale, "road band"),
    toInt32(double(lower) * codingScale, "road band"));
}

bool
smallMotion(
  const std::vector<int>& matrix,
  const int translation[3],
  double translationThreshold)
{
  // Entries 0 and 8 are divisors below; a matrix without them counts as not small.
  if (matrix.size() < 9 || matrix[0] == 0 || matrix[8] == 0)
    return false;

  // Tangent and sine of the 0.1 degree limit.
  constexpr double kTan = 0.0017453310241888004;
  constexpr double kSin = 0.0017453283658983088;
  // 65536 stands for 1.0. Against a diagonal of 65536, an off-diagonal entry of 114 (0.00174)
  // passes and 115 (0.00175) does not.
  auto entry = [&](int i) { return double(matrix[i]) / 65536.0; };

  // The diagonal holds the whole factor; the others are the rotation.
  if (!(std::abs(entry(5) / entry(8)) < kTan))
    return false;
  if (!(std::abs(entry(2)) < kSin))
    return false;
  if (!(std::abs(entry(1) / entry(0)) < kTan))
    return false;
  // The comparison is strict, so a threshold of 0 rejects even a zero translation.
  for (int k = 0; k < 3; k++)
    if (!(std::abs(double(translation[k])) < translationThreshold))
      return false;
  return true;
}

Vec3<int>
rootNodeSizeLog2(const Vec3<int>& boxSize, int minLog2, bool cubic)
{
  Vec3<int> log2;
  for (int k = 0; k < 3; k++) {
    // Raising the extent to 2 keeps the argument of ilog2 at 1 or more.
    const uint32_t size = uint32_t(std::max(boxSize[k], 2));
    // Rounds up to the next power of two: an extent of 1024 gives 10, and 1025 gives 11.
    log2[k] = std::max(ilog2(size - 1) + 1, minLog2);
  }
  if (cubic) {
    const int m = std::max({log2[0], log2[1], log2[2]});
    log2 = {m, m, m};
  }
  return log2;
}

ZELPointSet3
getPartition(const ZELPointSet3& cloud, const std::vector<int32_t>& indexes)
{
  ZELPointSet3 out;
  out.setColorsPresent(cloud.hasColors());
  out.setReflectancesPresent(cloud.hasReflectances());
  out.setLaserAnglesPresent(cloud.hasLaserAngles());
  out.resize(indexes.size());
  for (size_t i = 0; i < indexes.size(); i++) {
    // Indexes are not checked here and must lie within the cloud; a repeated index repeats its
    // point.
    const size_t j = size_t(indexes[i]);
    out[i] = cloud[j];
    if (cloud.hasColors())
      out.getColor(i) = cloud.getColor(j);
    if (cloud.hasReflectances())
      out.getReflectance(i) = cloud.getReflectance(j);
    if (cloud.hasLaserAngles())
      out.getLaserAngle(i) = cloud.getLaserAngle(j);
  }
  return out;
}

namespace {

// The input points behind the listed quantised points, chain by chain.
std::vector<int32_t>
sourceChains(const SrcMappedPointSet& mapped, const std::vector<int32_t>& indexes)
{
  // At least one input point per coded point; as many without duplicates.
  std::vector<int32_t> sourceIndexes;
  sourceIndexes.reserve(indexes.size());
  for (int32_t k : indexes) {
    // A chain ends at the input point that links to itself. If the first index is 3, 3 links to 9
    // and 9 to 9, then 3 and 9 are listed.
    int32_t s = mapped.firstSourceIndex[size_t(k)];
    while (true) {
      sourceIndexes.push_back(s);
      const int32_t next = mapped.nextSourceIndex[size_t(s)];
      if (next == s)
        break;
      s = next;
    }
  }
  return sourceIndexes;
}

// Whether the indexes are 0 .. count - 1 in order.
bool
everyPointInOrder(const std::vector<int32_t>& indexes, size_t count)
{
  if (indexes.size() != count)
    return false;
  for (size_t i = 0; i < count; i++)
    if (indexes[i] != int32_t(i))
      return false;
  return true;
}

// Whether the indexes name each of count points exactly once.
bool
everyPointOnce(const std::vector<int32_t>& indexes, size_t count)
{
  // With as many indexes as points, none out of range and none repeated, no point can be missing.
  if (indexes.size() != count)
    return false;
  std::vector<bool> seen(count);
  for (int32_t i : indexes) {
    if (i < 0 || size_t(i) >= count || seen[size_t(i)])
      return false;
    seen[size_t(i)] = true;
  }
  return true;
}

// v[i] becomes the old v[order[i]], cycle by cycle; order names each index
// once.
template <typename T>
void
gatherInPlace(std::vector<T>& v, const std::vector<int32_t>& order)
{
  // For order {2, 0, 1}, v[0] is saved, v[0] takes v[2], v[2] takes v[1], and v[1] takes the saved
  // value. A repeated index could form a loop that never returns to its start, so callers must
  // check the order first.
  std::vector<bool> done(order.size());
  for (size_t start = 0; start < order.size(); start++) {
    if (done[start])
      continue;
    const T first = v[start];
    size_t j = start;
    while (true) {
      done[j] = true;
      const size_t k = size_t(order[j]);
      if (k == start) {
        v[j] = first;
        break;
      }
      v[j] = v[k];
      j = k;
    }
  }
}

}  // namespace

ZELPointSet3
getPartition(
  const ZELPointSet3& source,
  const SrcMappedPointSet& mapped,
  const std::vector<int32_t>& indexes)
{
  if (mapped.firstSourceIndex.empty())
    return ZELPointSet3();
  return getPartition(source, sourceChains(mapped, indexes));
}

ZELPointSet3
takePartition(ZELPointSet3& cloud, const std::vector<int32_t>& indexes)
{
  const size_t n = cloud.getPointCount();
  const bool inOrder = everyPointInOrder(indexes, n);
  // The cheaper in-order test comes first and spares the bitmap of the second. A list that covers
  // only part of the cloud, as with several slices, ends in a copy.
  if (!inOrder && !everyPointOnce(indexes, n))
    return getPartition(cloud, indexes);
  ZELPointSet3 out = std::move(cloud);
  // A moved-from cloud is not certain to be empty, so it is replaced by one that is.
  cloud = ZELPointSet3();
  // Exactly the streams a copy would carry, in the list's order.
  out.setColorsPresent(out.hasColors());
  out.setReflectancesPresent(out.hasReflectances());
  out.setLaserAnglesPresent(out.hasLaserAngles());
  out.setFrameIndexesPresent(false);
  // All streams must be permuted by the same list, or attributes would end up on other points. A
  // stream added to getPartition has to be added here too.
  if (!inOrder) {
    gatherInPlace(out.positions, indexes);
    if (out.hasColors())
      gatherInPlace(out.colors, indexes);
    if (out.hasReflectances())
      gatherInPlace(out.reflectances, indexes);
    if (out.hasLaserAngles())
      gatherInPlace(out.laserAngles, indexes);
  }
  return out;
}

ZELPointSet3
takePartition(
  ZELPointSet3& source,
  const SrcMappedPointSet& mapped,
  const std::vector<int32_t>& indexes)
{
  if (mapped.firstSourceIndex.empty())
    return ZELPointSet3();
  return takePartition(source, sourceChains(mapped, indexes));
}

//----------------------------------------------------------------------------
// First-frame derivations

void
ZELKOREncoder3::deriveParameterSets(EncoderParams* params)
{
  auto& p = *params;
  // Also keeps the divisor of the next step from being an unset, zero externalScale.
  if (p.sps.srcUnit == ScaleUnit::kMetre || p.externalScale == 0)
    p.externalScale = p.srcUnitLength;

  const Rational unit(p.sequenceScale / p.externalScale);
  p.sps.unitLengthNumerator = unit.numerator;
  p.sps.unitLengthDenominator = unit.denominator;
  // A codingScale of half the sequenceScale gives a ratio of 2.
  p.sps.globalScale =
    SequenceParameterSet::GlobalScale(Rational(p.sequenceScale / p.codingScale));
}

void
ZELKOREncoder3::fixupParameterSets(EncoderParams* params)
{
  auto& p = *params;
  auto& sps = p.sps;
  auto& gps = p.gps;

  sps.spsId = 0;
  gps.gpsId = 0;
  gps.spsId = 0;
  // Ids follow the list position, which is also what attributeIndexByName refers to.
  for (size_t i = 0; i < p.aps.size(); i++) {
    p.aps[i].apsId = int(i);
    p.aps[i].spsId = 0;
  }

  sps.profileLeadFlag = false;
  sps.profileCompatibilityBits = 0;
  sps.profileEntropyContinuationFlag =
    sps.entropyContinuationEnabled || sps.InterEntropyContinuationEnabled;
  sps.profileTrailFlag = false;
  sps.level = 0;

  // Frames follow each other in counter order unless B frames reorder
  // them within a prediction period.
  sps.frameCtrLsbBits = 1;
  // A prediction period of 8 gives 3 + 2 = 5 bits, a period of 1 the minimum of 2.
  if (gps.biPredictionEnabled) {
    sps.frameCtrLsbBits = gps.predictionPeriod >= 2
      ? ilog2(uint32_t(gps.predictionPeriod)) + 2
      : 2;
  }

  gps.sliceOriginLog2ScalePresent = true;
  gps.sliceOriginLog2Scale = 0;
  sps.sliceTagBits = p.partition.tileSize > 0 ? 6 : 0;
  // Only the angular mode carries slice angular origins.
  gps.sliceAngularOriginPresent = gps.angularEnabled && !p.sliceAngularOrigins.empty();
  // Stored relative to the base: a positionIdcmQp of 10 over a base of 4 gives 6.
  gps.positionIdcmQpOffset = p.positionIdcmQp - gps.positionBaseQp;

  if (gps.neighbourAvailBoundaryLog2Minus1 == 0) {
    gps.adjacentChildContextualization = false;
    gps.intra_pred_max_node_size_log2 = 0;
  }
  if (gps.geomTreeType)
    gps.planarEnabled = false;

  for (const auto& [name, index] : p.attributeIndexByName) {
    auto& aps = p.aps.at(size_t(index));
    auto& attr = p.attributeParams.at(size_t(index));

    aps.rawAttrVariableLength = false;

    const bool pred = aps.transformType == AttributeEncoding::Pred;
    const bool lift = aps.transformType == AttributeEncoding::Lift;
    const bool periodic = aps.lodDecimator == LodDecimationMethod::Periodic;
    const bool scalable = aps.aps_scalable_enable_flag;
    const int lods = aps.levelOfDetailCount;
    const int skip = aps.intraLodPredictionSkipLayers;

    // limit is only compared with storedSkip further down: a skip above it sets the intra search
    // range to 0.
    int storedSkip, limit;
    bool dist2Deltas;
    // With 12 levels and a skip of 3, 3 is stored against a limit of 13 and the intra range
    // survives; a skip of 20 is cut to 14 and clears it.
    if (pred && skip >= 0 && !scalable) {
      storedSkip = std::min(skip, lods + 2);
      limit = lods + 1;
      dist2Deltas = lods != 0 && !periodic;
    } else if (pred && skip >= 0) {
      storedSkip = std::min(skip, 22);
      limit = 21;
      dist2Deltas = false;
    } else if (scalable) {
      storedSkip = 22;
      limit = 21;
      dist2Deltas = false;
    } else {
      // Also reached by Pred with a negative skip. The stored skip is one above the limit, so the
      // intra range always becomes 0 here.
      storedSkip = lods + 2;
      limit = lods + 1;
      dist2Deltas = (pred || lift) && lods != 0 && !periodic;
    }
    if (aps.lodDecimator == LodDecimationMethod::Centroid)
      dist2Deltas = false;

    aps.intraLodPredictionSkipLayers = storedSkip;
    aps.sliceDist2DeltasPresent = dist2Deltas;
    // A negative range means not configured; an explicit 0 is kept.
    if (aps.interLodSearchRange < 0)
      aps.interLodSearchRange = 1100000;
    if (aps.intraLodSearchRange < 0)
      aps.intraLodSearchRange = 1100000;
    if (limit < storedSkip)
      aps.intraLodSearchRange = 0;
    if (!scalable && lods == 0)
      aps.interLodSearchRange = 0;

    auto& luma = attr.brickHeader.qpLayerOffsetsLuma;
    auto& chroma = attr.brickHeader.qpLayerOffsetsChroma;
    // The shorter list is padded with its last value, so luma {1, 2, 3} with chroma {4} gives
    // chroma {4, 4, 4}; an empty list is filled with zeros.
    const size_t layers = std::max(luma.size(), chroma.size());
    luma.resize(layers, luma.empty() ? 0 : luma.back());
    chroma.resize(layers, chroma.empty() ? 0 : chroma.back());
  }
}

void
ZELKOREncoder3::deriveMotionParams(EncoderParams* params)
{
  auto& p = *params;
  const double c = p.codingScale;
  p.interGeom.searchMargin = int(c * 1000);

  // Cleared first, so that axes the configuration does not list stay 0.
  p.gbh.globalMotionBlockSize = {0, 0, 0};
  const auto& block = p.interGeom.globalMotionBlockSize;
  for (size_t k = 0; k < 3 && k < block.size(); k++) {
    const int b = block[k];
    // A block of 1000 at scale 0.05 comes to 50 and is raised to 64, while an axis of 0 or less
    // stays 0 and escapes that minimum.
    p.gbh.globalMotionBlockSize[k] =
      b <= 0 ? 0 : std::max(64, int(std::round(b * c)));
  }
  // Overwrites the configured window with its scaled value, so a second call would scale it again.
  p.interGeom.globalMotionWindowSize =
    std::max(2, int(std::round(p.interGeom.globalMotionWindowSize * c)));
}

}  // namespace zel
