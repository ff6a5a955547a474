#pragma once

// Attribute transfer (recolouring): gives coded points whose positions
// differ from the input (merged duplicates, rebuilt surfaces) a colour or
// reflectance taken from the input points of the same slice.

#include <cstdint>
#include <vector>

#include "core/PointSet3.h"
#include "core/Vec3.h"
#include "syntax/hls.h"

namespace zel {

struct RecolourParams {
  // Added to the squared distance (forward) or the distance (backward) in
  // the weights of the distance-weighted averages; must be > 0.
  double recolourDistOffsetFwd = 4;
  double recolourDistOffsetBwd = 4;
  // Limits on the squared geometric distance and the squared attribute
  // spread of the neighbours; 512 or more (or NaN) means no limit.
  double recolourMaxGeometryDist2Fwd = 1000;
  double recolourMaxGeometryDist2Bwd = 1000;
  double recolourMaxAttributeDist2Fwd = 1000;
  double recolourMaxAttributeDist2Bwd = 1000;
  // Half width of the window of candidate values searched per component;
  // negative searches nothing.
  int32_t recolourSearchRange = 1;
  int32_t recolourNumNeighboursFwd = 8;
  int32_t recolourNumNeighboursBwd = 1;
  bool recolourUseDistWeightedAvgFwd = true;
  bool recolourUseDistWeightedAvgBwd = true;
  bool recolourSkipAvgIfIdenticalSourcePointPresentFwd = true;
  bool recolourSkipAvgIfIdenticalSourcePointPresentBwd = false;
};

// The two bounds that keep memory and time in proportion to the slice.
// The backward lists hold (source points x backward neighbours) entries of
// 16 bytes until the final pass, toward (source x target points) without
// a bound; and a colour's candidate search tries (2R + 1)^3 values per
// point, each against its whole list.  The forward count needs none: one
// query's neighbours are held at a time, never more than the slice has.
constexpr int32_t kMaxRecolourNeighboursBwd = 32;
constexpr int32_t kMaxRecolourSearchRange = 8;

// Throws std::invalid_argument naming the first option out of range:
// neighbour counts below 1, a backward count above
// kMaxRecolourNeighboursBwd, a search range above kMaxRecolourSearchRange,
// a distance offset that is not a finite positive number.
void checkRecolourParams(const RecolourParams& params);

// Transfers the attribute described by desc from source (input positions)
// onto target, whose position p stands for the input position
// (p + offset) / scale.  Colour and reflectance are transferred; any other
// label leaves target alone and returns 0.  Returns -1, after printing
// "Error: can't transfer colors!" or "Error: can't transfer reflectance!",
// when source or target is empty or source lacks the attribute; target is
// then left without it, so the caller must not go on to code it.
//
// When the two sets match one to one at equal positions (scale 1) and the
// settings make the transfer return each source point's value (see
// keepsMatchedValues in the source), the values are copied instead: the
// result is the same.
//
// Throws std::invalid_argument for bad params (checkRecolourParams), a bit
// depth outside [1, 16], or a scale that is not finite and positive.
[[nodiscard]] int recolour(
  const AttributeDescription& desc,
  const RecolourParams& params,
  const ZELPointSet3& source,
  float scale,
  const Vec3<int32_t>& offset,
  ZELPointSet3* target);

// recolour for every description in turn, with the k-d trees and the
// matching of the two sets made once for all.  Returns -1 when every
// attribute was transferred, else the index in descs of the first that
// could not be (after its message); the later ones are not attempted.
[[nodiscard]] int recolourAll(
  const std::vector<AttributeDescription>& descs,
  const RecolourParams& params,
  const ZELPointSet3& source,
  float scale,
  const Vec3<int32_t>& offset,
  ZELPointSet3* target);

// The two full transfers (forward, backward and final passes, never the
// copy of matched values); true when target received the attribute.
[[nodiscard]] bool recolourColour(
  const AttributeDescription& desc,
  const RecolourParams& params,
  const ZELPointSet3& source,
  double scale,
  const Vec3<int32_t>& offset,
  ZELPointSet3& target);

[[nodiscard]] bool recolourReflectance(
  const AttributeDescription& desc,
  const RecolourParams& params,
  const ZELPointSet3& source,
  double scale,
  const Vec3<int32_t>& offset,
  ZELPointSet3& target);

}  // namespace zel
