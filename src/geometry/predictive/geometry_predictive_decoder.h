#pragma once

// The decoder of prediction trees: the arithmetic-coded forest of one
// geometry brick back into the slice's positions, in coding order.
//
// The brick is outside input.  Beyond the refusals of the shared
// reconstruction and syntax, the forest must hold exactly the header's
// point count: a node or duplicate beyond it, an end of the forest before
// it, or a further tree after it is refused.  The arrays grow with the
// points decoded; nothing is sized from the header's count up front.

#include <cstdint>
#include <vector>

#include "core/PointSet3.h"
#include "core/Vec3.h"
#include "entropy/entropydirac.h"
#include "geometry/predictive/geometry_predictive_contexts.h"
#include "geometry/predictive/geometry_predictive_predictor.h"
#include "geometry/predictive/geometry_predictive_syntax.h"
#include "syntax/hls.h"

namespace zel {

class PredGeomDecoder : public PredGeomElementReader {
public:
  PredGeomDecoder(
    const GeometryParameterSet& gps, const GeometryBrickHeader& gbh,
    const PredGeomContexts& contexts, EntropyDecoderWrapper* decoder);

  // Decodes trees until the end of the forest, appending each point's
  // position to positions and, with angular coding, its coded coordinates
  // to spherical (null: kept locally).  Returns the number of points.
  int decode(
    int numPoints, std::vector<Vec3<int32_t>>& positions,
    std::vector<Vec3<int32_t>>* spherical, PredGeomPredictor& predictor);

private:
  // One tree; S holds the coded coordinates, P the positions (the same
  // array without angular coding).  Returns the points it added.
  int decodeTree(
    int numPoints, std::vector<Vec3<int32_t>>& S, std::vector<Vec3<int32_t>>& P,
    const PredGeomPredictor& predictor);

  // Entries are parent indexes of nodes still to decode.
  std::vector<int32_t> nodeStack;
  // Per point decoded so far, its node's parent (-1 for a root); the
  // entries of duplicates are never read.
  std::vector<int32_t> parents;
};

// Decodes the predictive geometry of one brick into cloud (its positions
// replaced, its attribute arrays sized alike) and, when sphericalOut is
// given, each point's coded coordinates (empty without angular coding).
// Sets the predictor up on its first use and hands the adapted contexts
// back.
void decodePredictiveGeometry(
  const GeometryParameterSet& gps, const GeometryBrickHeader& gbh,
  ZELPointSet3& cloud, std::vector<Vec3<int32_t>>* sphericalOut,
  PredGeomPredictor& predictor, PredGeomContexts& contexts,
  EntropyDecoderWrapper& decoder);

}  // namespace zel
