#pragma once

// Small point-set steps that the encoder and the decoder must perform
// identically.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "attribute/AttributeCommon.h"
#include "core/PointSet3.h"
#include "core/Vec3.h"
#include "core/zel_chrono.h"
#include "geometry/octree/geometry_octree_contexts.h"
#include "geometry/predictive/geometry_predictive_contexts.h"
#include "syntax/hls.h"

namespace zel {

const AttributeDescription*
findLabel(const std::vector<AttributeDescription>& descs, int label);

double elapsedSeconds(chrono::utime_inc_children_clock::duration d);

// Whether a geometry brick codes on from the contexts that the previous
// brick left (entropy continuation), for its geometry and its attributes.
bool continuesContexts(const SequenceParameterSet& sps, const GeometryBrickHeader& gbh);

// Unless a geometry brick codes on from the contexts that the previous
// brick left, its geometry and its attributes start from fresh contexts.
void startContextsUnlessContinued(
  const SequenceParameterSet& sps,
  const GeometryBrickHeader& gbh,
  std::unique_ptr<GeometryOctreeContexts>& octreeContexts,
  PredGeomContexts& predGeomContexts,
  std::vector<AttributeContexts>& attributeContexts);

// Slices of at least this many points give the storage of the octree
// contexts back once their geometry is coded, when no later brick may
// continue those contexts: the next brick then starts from new contexts,
// as it would from restarted ones, and the slice's attributes are coded
// without them.  Below it, remaking the contexts would cost more than a
// few per cent of the slice's coding time.
constexpr size_t kReleaseContextsFromPoints = 65536;

// The release above; continuable tells whether a later brick may continue
// the contexts (a parameter set enables entropy continuation).
void releaseContextsAfterSlice(
  bool continuable,
  size_t slicePoints,
  size_t minPoints,
  std::unique_ptr<GeometryOctreeContexts>& octreeContexts);

// Adds offset to every position, wrapping modulo 2^32 like the
// coordinates of the bitstream.
void translatePositions(ZELPointSet3& cloud, const Vec3<int32_t>& offset);
void untranslatePositions(ZELPointSet3& cloud, const Vec3<int32_t>& offset);

// a - b per component, wrapping modulo 2^32.
Vec3<int32_t> wrapSub(const Vec3<int32_t>& a, const Vec3<int32_t>& b);

// The box of the positions; an empty set gives the inverted box
// (INT32_MAX .. INT32_MIN), which contains nothing.
Box3<int32_t> positionBox(const ZELPointSet3& cloud);

// Turns the positions into the (radius, azimuth, laser) coordinates that
// the attributes of a spherical set are coded on, so that neighbours
// follow the scan.
void toSphericalAttributePositions(
  ZELPointSet3& cloud,
  const GeometryParameterSet& gps,
  const GeometryBrickHeader& gbh,
  const AttributeParameterSet& aps);

// The same for the slices of predictive geometry, which bring their
// coded (radius, azimuth, laser) coordinates: those, moved to their
// minimum and weighted.  With inter prediction the offset never rises
// above the last one (sphericalOffset), so that reference and slice share
// it; when it falls, the reference points are moved along.  A slice
// without coded coordinates (no angular coding) is refused.
void toPredictiveSphericalAttributePositions(
  ZELPointSet3& cloud,
  const std::vector<Vec3<int32_t>>& spherical,
  const AttributeParameterSet& aps,
  bool interPredicted,
  Vec3<int32_t>& sphericalOffset,
  ZELPointSet3& referenceCloud);

// Either of the two above, as the slice's geometry coder decides: the
// coded coordinates of predictive slices (interPredicted applies to them
// only), the converted positions of the others.
void toAttributeSphericalPositions(
  ZELPointSet3& cloud,
  const std::vector<Vec3<int32_t>>& spherical,
  const GeometryParameterSet& gps,
  const GeometryBrickHeader& gbh,
  const AttributeParameterSet& aps,
  bool interPredicted,
  Vec3<int32_t>& sphericalOffset,
  ZELPointSet3& referenceCloud);

// Keeps, in order, only the points inside box (bounds included), with
// their colours and reflectances; every other stream is cut to the kept
// count.  The attribute references of inter prediction only need the
// points that can neighbour the slice.
void cropToBox(ZELPointSet3& cloud, const Box3<int32_t>& box);

// The RAHT settings of one attribute brick's inter-prediction state.  With
// transform-domain prediction the per-level stores of each attribute kind
// are double-buffered: every RAHT brick swaps the pair of its kind, so that
// it writes one store while reading what the previous frame wrote.  The
// parameter set is the one the decoder parses (the encoder passes
// apsAsCoded), so that both engines swap alike.
void setRahtInterPrediction(
  AttributeInterPredParams& state,
  const AttributeParameterSet& aps,
  const AttributeDescription& desc);

}  // namespace zel
