#pragma once
// Global motion of the octree reference: the motion of one point as both
// sides apply it, the road/object compensation, the matching cost of the
// cuboid decisions, the encoder's choice of a brick's motion and the
// decoder's compensation from the brick header.

#include <cstdint>
#include <utility>
#include <vector>

// The inter-prediction records the octree coder receives belong to the
// codec engine, which defines them in full.
#include "codec/bi_prediction.h"
#include "codec/inter_opts.h"
#include "core/PointSet3.h"
#include "core/Vec3.h"
#include "entropy/entropydirac.h"
#include "syntax/hls.h"

namespace zel {

// Entry i: round(16 log2 i); entry 0, never used, the smallest int.
extern const int LUT_LOG2[64];

// 16 log2(x + 1) in integers, for x >= 0.
int plus1log2shifted4(int64_t x);

// Rounds half away from zero; x must lie within the int range.
int roundIntegerHalfInf(double x);

// One point moved by a 16.16 row-major matrix and a translation, about
// shift: the point is taken relative to -shift, moved, and put back.  The
// products wrap in 32 bits, as both sides must compute them.
Vec3<int> applyMotion(
  const Vec3<int>& p, const std::vector<int>& matrix, const Vec3<int>& translation,
  const Vec3<int>& shift);

// Moves every point outside the road band lower <= z + shift.z <= upper
// (thresholds: upper, lower); road points stay.
void compensateWithRoadObjClassfication(
  ZELPointSet3& cloud, const std::vector<int>& matrix, const Vec3<int>& translation,
  std::pair<int, int> thresholds, const Vec3<int>& shift);

// Moves every point.
void applyGlobalMotion_with_shift(
  ZELPointSet3& cloud, const std::vector<int>& matrix, const Vec3<int>& translation,
  const Vec3<int>& shift);

// How badly current matches reference (smaller is better): the distances
// of at most 64 sampled current points to their nearest reference point,
// capped at twice the threshold, on a log scale.  An empty reference costs
// the largest double, an empty current block nothing.
double calcCostOfGlobalMotion(
  const std::vector<Vec3<int>>& reference, const std::vector<Vec3<int>>& current,
  int threshold);

// The motion, road band and translation of one reference's slot of the
// brick header.
struct MotionSlot {
  std::vector<int>& matrix;
  int* translation;
  int* thresholds;  // upper, lower
};
MotionSlot motionSlot(GeometryBrickHeader& gbh, bool secondRef);
Vec3<int> slotTranslation(const GeometryBrickHeader& gbh, bool secondRef);

// The shift about which a brick's motion acts: the sequence origin for a
// motion from the motion file, none for a searched one.
Vec3<int> globalMotionShift(const GeometryBrickHeader& gbh, const Vec3<int>& seqOrigin);

// Encoder: chooses the motion of one reference (motion file or search),
// stores it in the header and moves prediction, a copy of reference, in
// place; with cuboids the flags are coded with coder.  current holds the
// slice's points relative to the slice origin.
void applyGlobalMotion(
  const InterGeomEncOpts& opts, const SequenceParameterSet& sps,
  const GeometryParameterSet& gps, GeometryBrickHeader& gbh, const ZELPointSet3& current,
  const ZELPointSet3& reference, ZELPointSet3& prediction, EntropyEncoderWrapper* coder,
  bool secondRef, const BiPredictionEncodeParams& biPred);

// Decoder: moves prediction, a copy of reference, as the header says;
// with cuboids the flags are read from decoder.
void compensateGlobalMotion(
  const GeometryParameterSet& gps, const GeometryBrickHeader& gbh,
  const ZELPointSet3& reference, ZELPointSet3& prediction, EntropyDecoderWrapper* decoder,
  const Vec3<int>& shift, bool secondRef);

}  // namespace zel
