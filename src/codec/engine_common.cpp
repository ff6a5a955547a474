/*
 * Handles the entropy contexts around a slice, moves and re-expresses point positions, and chooses
 * the stores of RAHT inter prediction. A slice starts through startContextsUnlessContinued;
 * releaseContextsAfterSlice may later empty the same octree pointer, which the next start fills
 * again. For attributes, toAttributeSphericalPositions sends a slice to one of two conversions,
 * and both end in offsetAndScale. State that lasts from brick to brick belongs to the caller and
 * is updated by reference, so bricks must pass through in coding order.
 */
#include "codec/engine_common.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "codec/coordinate_conversion.h"

namespace zel {

const AttributeDescription*
findLabel(const std::vector<AttributeDescription>& descs, int label)
{
  for (const auto& desc : descs)
    if (desc.label.knownLabel == label)
      return &desc;
  return nullptr;
}

double
elapsedSeconds(chrono::utime_inc_children_clock::duration d)
{
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  // The integer division drops everything below a millisecond: 1999999 ns gives 1, hence 0.001 s.
  return double(ns.count() / 1000000) / 1000.0;
}

bool
continuesContexts(const SequenceParameterSet& sps, const GeometryBrickHeader& gbh)
{
  return gbh.entropyContinuationFlag
    || (sps.InterEntropyContinuationEnabled && gbh.interPredFlag);
}

void
startContextsUnlessContinued(
  const SequenceParameterSet& sps,
  const GeometryBrickHeader& gbh,
  std::unique_ptr<GeometryOctreeContexts>& octreeContexts,
  PredGeomContexts& predGeomContexts,
  std::vector<AttributeContexts>& attributeContexts)
{
  if (continuesContexts(sps, gbh)) {
    // Contexts given back after an earlier slice, under parameter sets that
    // let no brick continue them, cannot be continued: the brick starts
    // afresh rather than from nothing.
    if (!octreeContexts)
      octreeContexts = std::make_unique<GeometryOctreeContexts>();
    return;
  }
  // The contexts start again in the storage they have.
  if (octreeContexts)
    octreeContexts->restart();
  else
    octreeContexts = std::make_unique<GeometryOctreeContexts>();
  predGeomContexts = PredGeomContexts();
  for (auto& ctx : attributeContexts)
    ctx.reset();
}

void
releaseContextsAfterSlice(
  bool continuable,
  size_t slicePoints,
  size_t minPoints,
  std::unique_ptr<GeometryOctreeContexts>& octreeContexts)
{
  // The bound is inclusive: with minPoints at 65536, a slice of 65536 points releases the contexts
  // and one of 65535 keeps their storage for restart().
  if (!continuable && slicePoints >= minPoints)
    octreeContexts.reset();
}

void
translatePositions(ZELPointSet3& cloud, const Vec3<int32_t>& offset)
{
  // Signed overflow would be undefined, so the sum is formed unsigned: INT32_MAX + 1 becomes
  // INT32_MIN, and untranslatePositions undoes even a wrapped sum exactly.
  for (auto& pos : cloud.positions)
    for (int k = 0; k < 3; k++)
      pos[k] = int32_t(uint32_t(pos[k]) + uint32_t(offset[k]));
}

void
untranslatePositions(ZELPointSet3& cloud, const Vec3<int32_t>& offset)
{
  for (auto& pos : cloud.positions)
    for (int k = 0; k < 3; k++)
      pos[k] = int32_t(uint32_t(pos[k]) - uint32_t(offset[k]));
}

Vec3<int32_t>
wrapSub(const Vec3<int32_t>& a, const Vec3<int32_t>& b)
{
  Vec3<int32_t> d;
  for (int k = 0; k < 3; k++)
    d[k] = int32_t(uint32_t(a[k]) - uint32_t(b[k]));
  return d;
}

Box3<int32_t>
positionBox(const ZELPointSet3& cloud)
{
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  Box3<int32_t> box{{kMax, kMax, kMax}, {kMin, kMin, kMin}};
  for (const auto& pos : cloud.positions) {
    box.min = min(box.min, pos);
    box.max = max(box.max, pos);
  }
  return box;
}

void
toSphericalAttributePositions(
  ZELPointSet3& cloud,
  const GeometryParameterSet& gps,
  const GeometryBrickHeader& gbh,
  const AttributeParameterSet& aps)
{
  ZELPointSet3::PointType* const first = cloud.positions.data();
  ZELPointSet3::PointType* const last = first + cloud.positions.size();
  const Vec3<int32_t> origin = gps.sliceAngularOriginPresent
    ? gbh.sliceAngularOrigin
    : wrapSub(gps.lidarHeadPosition, gbh.sliceOrigin);
  const Box3<int32_t> box = convertXyzToRpl(
    origin, gps.lasersTheta.data(), int(gps.lasersTheta.size()), first,
    last, first);
  // Moving each slice to its own minimum would give each a different zero point; with inter
  // prediction enabled the offset stays 0, so that slices remain comparable.
  const Vec3<int32_t> offset = aps.attributeInterPredictionEnabled
    ? Vec3<int32_t>{0, 0, 0}
    : box.min;
  const Vec3<int32_t> weights(
    aps.sphericalAxisWeights[0], aps.sphericalAxisWeights[1],
    aps.sphericalAxisWeights[2]);
  offsetAndScale(offset, weights, first, last);
}

void
toPredictiveSphericalAttributePositions(
  ZELPointSet3& cloud,
  const std::vector<Vec3<int32_t>>& spherical,
  const AttributeParameterSet& aps,
  bool interPredicted,
  Vec3<int32_t>& sphericalOffset,
  ZELPointSet3& referenceCloud)
{
  if (spherical.size() != cloud.positions.size())
    throw std::runtime_error(
      "spherical attribute coordinates over predictive geometry without the "
      "angular mode");
  cloud.positions = spherical;
  Vec3<int32_t>* const first = cloud.positions.data();
  Vec3<int32_t>* const last = first + cloud.positions.size();
  const Vec3<int32_t> weights(
    aps.sphericalAxisWeights[0], aps.sphericalAxisWeights[1],
    aps.sphericalAxisWeights[2]);

  // Per axis, the offset is a running minimum over inter-predicted slices. With 100 stored, a
  // slice minimum of 80 lowers it to 80 and gives a drop of 20 for the reference; a minimum of 130
  // keeps 100 and moves nothing. An empty inter-predicted slice has the minimum INT32_MAX and so
  // keeps the stored offset too.
  Vec3<int32_t> offset = positionBox(cloud).min;
  if (interPredicted) {
    offset = min(offset, sphericalOffset);
    const Vec3<int32_t> drop = wrapSub(sphericalOffset, offset);
    if (drop != Vec3<int32_t>{0, 0, 0}) {
      auto& ref = referenceCloud.positions;
      offsetAndScaleShift(drop, weights, ref.data(), ref.data() + ref.size());
    }
  }
  // Stored before weighting, so that the next slice's unweighted minimum can be compared with it.
  // A slice without inter prediction replaces it outright, even by a higher one.
  sphericalOffset = offset;
  offsetAndScale(offset, weights, first, last);
}

void
toAttributeSphericalPositions(
  ZELPointSet3& cloud,
  const std::vector<Vec3<int32_t>>& spherical,
  const GeometryParameterSet& gps,
  const GeometryBrickHeader& gbh,
  const AttributeParameterSet& aps,
  bool interPredicted,
  Vec3<int32_t>& sphericalOffset,
  ZELPointSet3& referenceCloud)
{
  if (gps.geomTreeType)
    toPredictiveSphericalAttributePositions(
      cloud, spherical, aps, interPredicted, sphericalOffset, referenceCloud);
  else
    toSphericalAttributePositions(cloud, gps, gbh, aps);
}

void
cropToBox(ZELPointSet3& cloud, const Box3<int32_t>& box)
{
  const size_t n = cloud.positions.size();
  // The flag alone does not prove one entry per point; the size test keeps the copies below within
  // the array.
  const bool colours = cloud.hasColors() && cloud.colors.size() == n;
  const bool refls = cloud.hasReflectances() && cloud.reflectances.size() == n;

  size_t kept = 0;
  for (size_t i = 0; i < n; i++) {
    if (!box.contains(cloud.positions[i]))
      continue;
    // kept never passes i, so compacting in place overwrites no point still to be read. If points
    // 0 and 2 of three are inside, point 2 moves to slot 1.
    if (kept != i) {
      cloud.positions[kept] = cloud.positions[i];
      if (colours)
        cloud.colors[kept] = cloud.colors[i];
      if (refls)
        cloud.reflectances[kept] = cloud.reflectances[i];
    }
    kept++;
  }
  cloud.resize(kept);
}

void
setRahtInterPrediction(
  AttributeInterPredParams& state,
  const AttributeParameterSet& aps,
  const AttributeDescription& desc)
{
  state.raht.rahtInterPredictionType = aps.rahtInterPredictionType;
  state.raht.rahtInterPredictionDepthMinus1 = aps.rahtInterPredictionDepthMinus1;
  state.raht.apsInterPredEnabled = aps.attributeInterPredictionEnabled;

  // Only RAHT bricks with prediction type 0 go on to the store pairs; the others leave the store
  // indices and the flip state alone.
  if (aps.rahtInterPredictionType != 0 || aps.transformType != AttributeEncoding::RAHT)
    return;
  const int kind = desc.numDimensionsMinus1 == 0 ? 0 : desc.numDimensionsMinus1 == 2 ? 1 : -1;
  if (kind < 0)
    return;
  // Every brick of the kind flips its pair, even one that touches no
  // store, so that both engines stay in step.
  const int w = state.rahtNextWrite[kind];
  // Kind 1 owns stores 2 and 3: with w = 0 the brick writes 2 and reads 3, and the next one writes
  // 3 and reads 2, which this one wrote.
  state.writeStore = 2 * kind + w;
  state.readStore = 2 * kind + (1 - w);
  state.rahtNextWrite[kind] = 1 - w;
}

}  // namespace zel
