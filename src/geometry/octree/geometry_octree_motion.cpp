/*
 * Moves reference points by a global motion in integer arithmetic and keeps that motion in one of
 * two slots of the brick header. applyGlobalMotion fills a slot from the motion parameters or a
 * search, or takes it as it stands, then moves the prediction with what the header holds.
 * compensateGlobalMotion repeats the move from the header and a shift given by the caller. The
 * road/object path is the same function on both sides, so equal headers and shifts give equal
 * points. calcCostOfGlobalMotion stands apart and scores how well two point sets match.
 */
#include "geometry/octree/geometry_octree_motion.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "geometry/octree/geometry_octree_cuboid.h"
#include "geometry/octree/geometry_octree_motion_search.h"

namespace zel {

const int LUT_LOG2[64] = {
  INT_MIN, 0,  16, 25, 32, 37, 41, 45, 48, 51, 53, 55, 57, 59, 61, 63,
  64,      65, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 79,
  80,      81, 81, 82, 83, 83, 84, 85, 85, 86, 86, 87, 87, 88, 88, 89,
  89,      90, 90, 91, 91, 92, 92, 93, 93, 93, 94, 94, 95, 95, 95, 96};

// Every halving of r adds 16, which is 16 log2 of 2, until r fits the table. For x = 99, r goes
// from 100 to 50, giving 16 + 90 = 106. A non-negative x keeps r at 1 or more, so entry 0 is not
// read.
int
plus1log2shifted4(int64_t x)
{
  int64_t r = x + 1;
  int s = 0;
  while (r > 63) {
    s += 16;
    r >>= 1;
  }
  return s + LUT_LOG2[r];
}

int
roundIntegerHalfInf(double x)
{
  // The cast truncates toward zero, so negative values are mirrored first: -2.5 becomes 3.0, then
  // 3, then -3.
  return x >= 0 ? int(x + 0.5) : -int(0.5 - x);
}

Vec3<int>
applyMotion(
  const Vec3<int>& p, const std::vector<int>& matrix, const Vec3<int>& translation,
  const Vec3<int>& shift)
{
  uint32_t s[3];
  for (int k = 0; k < 3; k++)
    s[k] = uint32_t(p[k]) + uint32_t(shift[k]);
  Vec3<int> out;
  for (int r = 0; r < 3; r++) {
    // Unsigned products and sums wrap modulo 2^32, where signed overflow would be undefined.
    const uint32_t sum = uint32_t(matrix[size_t(3 * r)]) * s[0]
      + uint32_t(matrix[size_t(3 * r + 1)]) * s[1] + uint32_t(matrix[size_t(3 * r + 2)]) * s[2];
    // Widening to 64 bits after the wrap leaves room for adding the rounding half.
    const int64_t v = int32_t(sum);
    // Rounds 16.16 to the nearest integer, halves away from zero: 98304 (1.5) gives 2 and -98304
    // gives -2. Shifting the negative value directly would round its halves upward.
    const int64_t moved = v >= 0 ? (v + 32768) >> 16 : -((32768 - v) >> 16);
    out[r] = int32_t(uint32_t(translation[r]) - uint32_t(shift[r]) + uint32_t(moved));
  }
  return out;
}

namespace {

void
checkMatrix(const std::vector<int>& matrix)
{
  if (matrix.size() != 9)
    throw std::runtime_error("gmMatrix: a motion matrix has 9 entries");
}

}  // namespace

void
compensateWithRoadObjClassfication(
  ZELPointSet3& cloud, const std::vector<int>& matrix, const Vec3<int>& translation,
  std::pair<int, int> thresholds, const Vec3<int>& shift)
{
  // applyMotion indexes nine entries without checking, so the size is tested once before the loop.
  checkMatrix(matrix);
  const int upper = thresholds.first, lower = thresholds.second;
  for (auto& p : cloud.positions) {
    const int32_t z = int32_t(uint32_t(p[2]) + uint32_t(shift[2]));
    // Both limits belong to the road. When lower exceeds upper the band is empty and every point
    // moves.
    if (lower <= z && z <= upper)
      continue;
    p = applyMotion(p, matrix, translation, shift);
  }
}

void
applyGlobalMotion_with_shift(
  ZELPointSet3& cloud, const std::vector<int>& matrix, const Vec3<int>& translation,
  const Vec3<int>& shift)
{
  checkMatrix(matrix);
  for (auto& p : cloud.positions)
    p = applyMotion(p, matrix, translation, shift);
}

double
calcCostOfGlobalMotion(
  const std::vector<Vec3<int>>& reference, const std::vector<Vec3<int>>& current,
  int threshold)
{
  if (reference.empty())
    return std::numeric_limits<double>::max();
  const int64_t n = int64_t(current.size());
  // Halves the threshold when the reference holds over four times the block's points, counting the
  // block as at least 16. A block of 10 points triggers this from 65 reference points on.
  if (4 * std::max<int64_t>(16, n) < int64_t(reference.size()))
    threshold >>= 1;
  if (current.empty())
    return 0;

  // 63 points give step 1 and 63 samples; 200 points give step 4 and 50 samples. The result is
  // multiplied by step again, so it grows with the block's size and not with the number of
  // samples.
  const int64_t step = n / 64 + 1;
  const int64_t cap = 2 * int64_t(threshold);
  int64_t sum = 0;
  for (int64_t i = 0; i < n; i += step) {
    const auto& c = current[size_t(i)];
    // Starting from the cap makes every sample beyond it cost the same, so a few stray points
    // cannot dominate the sum.
    int64_t best = cap;
    for (const auto& r : reference) {
      const int64_t d = std::abs(int64_t(c[0]) - r[0]) + std::abs(int64_t(c[1]) - r[1])
        + std::abs(int64_t(c[2]) - r[2]);
      best = std::min(best, d);
    }
    // A negative threshold makes the cap negative; the clamp keeps the argument within the
    // logarithm's domain.
    sum += plus1log2shifted4(std::max<int64_t>(best, 0));
  }
  return double(step * sum);
}

//============================================================================

MotionSlot
motionSlot(GeometryBrickHeader& gbh, bool secondRef)
{
  // The slot refers to the header's own storage, so writing through it changes the header, which
  // must outlive the slot.
  if (secondRef)
    return {gbh.gmMatrix2, gbh.gmTranslation2, gbh.gmThresholds2};
  return {gbh.gmMatrix, gbh.gmTranslation, gbh.gmThresholds};
}

Vec3<int>
slotTranslation(const GeometryBrickHeader& gbh, bool secondRef)
{
  const int* t = secondRef ? gbh.gmTranslation2 : gbh.gmTranslation;
  return Vec3<int>(t[0], t[1], t[2]);
}

Vec3<int>
globalMotionShift(const GeometryBrickHeader& gbh, const Vec3<int>& seqOrigin)
{
  return gbh.globalMotionSrcType ? Vec3<int>(0, 0, 0) : seqOrigin;
}

namespace {

std::pair<int, int>
slotThresholds(const GeometryBrickHeader& gbh, bool secondRef)
{
  const int* t = secondRef ? gbh.gmThresholds2 : gbh.gmThresholds;
  return {t[0], t[1]};
}

const std::vector<int>&
slotMatrix(const GeometryBrickHeader& gbh, bool secondRef)
{
  return secondRef ? gbh.gmMatrix2 : gbh.gmMatrix;
}

// The reference's slot from the motion parameters: the chained motion
// between the frames under bi-prediction, else the current entry.
void
fillMotionSlot(
  const InterGeomEncOpts& opts, const GeometryParameterSet& gps, GeometryBrickHeader& gbh,
  bool secondRef, const BiPredictionEncodeParams& biPred, bool withMotion)
{
  const auto& mp = opts.motion;
  MotionSlot slot = motionSlot(gbh, secondRef);
  std::pair<int, int> thresholds;
  Vec3<int> translation;
  // Trisoup keeps no motion data and its index never moves from -1:
  // whatever the frame's role, it takes the missing entry (the identity
  // and the empty band) without a message.
  if (gps.biPredictionEnabled && !gps.trisoupEnabled) {
    const int ref = secondRef ? biPred.reference2 : biPred.reference1;
    if (withMotion) {
      mp.getMotionParamsMultiple2(thresholds, slot.matrix, translation, biPred.frameIndex, ref);
    } else {
      // The search only needs the reference's road band.
      mp.frameMotion(ref, false, slot.matrix, translation, thresholds);
    }
  } else {
    mp.frameMotion(mp.frameIdx, withMotion, slot.matrix, translation, thresholds);
  }
  for (int k = 0; k < 3; k++)
    slot.translation[k] = translation[k];
  slot.thresholds[0] = thresholds.first;
  slot.thresholds[1] = thresholds.second;
}

}  // namespace

void
applyGlobalMotion(
  const InterGeomEncOpts& opts, const SequenceParameterSet& sps,
  const GeometryParameterSet& gps, GeometryBrickHeader& gbh, const ZELPointSet3& current,
  const ZELPointSet3& reference, ZELPointSet3& prediction, EntropyEncoderWrapper* coder,
  bool secondRef, const BiPredictionEncodeParams& biPred)
{
  using Src = InterGeomEncOpts::MotionSource;
  const bool cuboids = gbh.lpuType == int(InterGeomEncOpts::LPUType::CuboidPartition);

  // The slice in the reference's coordinates.
  ZELPointSet3 slice;
  slice.positions = current.positions;
  for (auto& p : slice.positions)
    for (int k = 0; k < 3; k++)
      p[k] = int32_t(uint32_t(p[k]) + uint32_t(gbh.sliceOrigin[k]));

  switch (opts.globalMotionSrcType) {
  case Src::ExternalGMSrc:
    // This flag also selects the shift computed after the switch: false gives the sequence origin,
    // true gives zero. It must therefore be set before globalMotionShift is called.
    gbh.globalMotionSrcType = false;
    fillMotionSlot(opts, gps, gbh, secondRef, biPred, true);
    break;

  case Src::InternalLMSGMSrc:
    // The search needs the road band alone, in the reference's
    // coordinates, which start at the sequence origin.
    if (!cuboids) {
      fillMotionSlot(opts, gps, gbh, secondRef, biPred, false);
      int* t = motionSlot(gbh, secondRef).thresholds;
      // A searched motion acts with zero shift, so the band is moved instead of the points. With a
      // sequence origin of z = 30, a band from 40 to 100 becomes 10 to 70. With cuboids the
      // header's thresholds go to the search unchanged.
      for (int i = 0; i < 2; i++)
        t[i] = int32_t(uint32_t(t[i]) - uint32_t(sps.seqOrigin[2]));
    }
    gbh.globalMotionSrcType = true;
    SearchGlobalMotionPerTile(
      slice, reference, gbh, opts.searchMargin, opts.use_cuboidal_regions_in_GM_estimation,
      secondRef);
    break;

  default:
    // The header's motion is used as it is.
    break;
  }

  // The decoder takes the shift from the coded source bit; so does the
  // encoder, whatever the source.
  const Vec3<int> shift = globalMotionShift(gbh, sps.seqOrigin);
  if (gbh.lpuType == int(InterGeomEncOpts::LPUType::RoadObjClassfication)) {
    compensateWithRoadObjClassfication(
      prediction, slotMatrix(gbh, secondRef), slotTranslation(gbh, secondRef),
      slotThresholds(gbh, secondRef), shift);
  } else if (cuboids) {
    compensateWithCuboidPartition(
      slice, reference, prediction, gbh, opts.globalMotionWindowSize, shift, coder, secondRef);
  }
}

void
compensateGlobalMotion(
  const GeometryParameterSet& /*gps*/, const GeometryBrickHeader& gbh,
  const ZELPointSet3& reference, ZELPointSet3& prediction, EntropyDecoderWrapper* decoder,
  const Vec3<int>& shift, bool secondRef)
{
  // These branches mirror the end of applyGlobalMotion; changing the dispatch on one side alone
  // would make the two predictions differ. Any other lpuType leaves prediction as it came.
  if (gbh.lpuType == int(InterGeomEncOpts::LPUType::RoadObjClassfication)) {
    compensateWithRoadObjClassfication(
      prediction, slotMatrix(gbh, secondRef), slotTranslation(gbh, secondRef),
      slotThresholds(gbh, secondRef), shift);
  } else if (gbh.lpuType == int(InterGeomEncOpts::LPUType::CuboidPartition)) {
    decodeCompensateWithCuboidPartition(reference, prediction, gbh, shift, decoder, secondRef);
  }
}

}  // namespace zel
