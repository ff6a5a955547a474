#pragma once

// The encoder's tools on whole point sets: position quantisation with the
// map back to the input points.  Recolouring, colour-space conversion and
// the azimuth sort live in headers of their own, included here so that
// the engine and the application find all point-set tools in one place.

#include <cstdint>
#include <vector>

#include "core/PointSet3.h"
#include "core/Vec3.h"
#include "processing/attribute_transfer.h"
#include "processing/azimuth_order.h"
#include "processing/colour_space.h"

namespace zel {

// A quantised cloud together with the map from every quantised point back
// to the input points merged into it.  Following nextSourceIndex from
// firstSourceIndex[k] until an entry names itself visits the input points
// of output point k in ascending order.  Both lists are empty when the
// quantiser kept duplicates (and so needs no map).
struct SrcMappedPointSet {
  ZELPointSet3 cloud;
  std::vector<int32_t> firstSourceIndex;  // one per output point
  std::vector<int32_t> nextSourceIndex;   // one per input point
};

// Scales, rounds, shifts and clamps every position of src into dst, one
// output point per input point.  dst may be src itself, in which case only
// the positions change; otherwise dst receives src's colours, reflectances
// and laser angles (frame indexes are left zero).  Throws
// std::invalid_argument for a scale that is not finite.
void quantizePositions(
  float scale,
  const Vec3<int32_t>& origin,
  const Box3<int32_t>& clamp,
  const ZELPointSet3& src,
  ZELPointSet3* dst);

// As quantizePositions, but input points that land on one position become
// a single output point, ordered by their lowest input index.  The result
// carries laser angles of each point's lowest-numbered input and zeroed
// colour and reflectance streams (they are transferred later).
SrcMappedPointSet quantizePositionsUniq(
  float scale,
  const Vec3<int32_t>& origin,
  const Box3<int32_t>& clamp,
  const ZELPointSet3& src);

// Keeps one point per cell of a sampling grid of scale sampleScale, placed
// at its lowest-numbered input point's position on the grid of
// positionScale, minus origin.  Not clamped: positions may be negative.
SrcMappedPointSet samplePositionsUniq(
  float sampleScale,
  float positionScale,
  const Vec3<int32_t>& origin,
  const ZELPointSet3& src);

// Clamps every coordinate into the box (bounds truncated toward zero).
void clampVolume(const Box3<double>& box, ZELPointSet3& cloud);

}  // namespace zel
