#pragma once

// The encoder of prediction trees: the points of one slice cut into
// groups, each put into its coding order, built into a forest and coded
// node by node with the prediction whose estimated cost is lowest.  Every
// prediction and reconstruction goes through the code the decoder runs
// (geometry_predictive_reconstruction.h, the predictor), so that the
// encoder leaves in the point set exactly what the decoder will output,
// in its order.

#include <cstdint>
#include <vector>

#include "codec/encoder_params.h"
#include "core/PointSet3.h"
#include "core/Vec3.h"
#include "entropy/entropydirac.h"
#include "geometry/predictive/geometry_predictive_contexts.h"
#include "geometry/predictive/geometry_predictive_predictor.h"
#include "geometry/predictive/geometry_predictive_syntax.h"
#include "geometry/predictive/geometry_predictive_trees.h"
#include "syntax/hls.h"

namespace zel {

// One way of predicting a node and the residual it leaves.  pred is the
// prediction before the azimuth step multiplier is applied, as the
// reconstruction takes it.
struct PredGeomCandidate {
  int mode = 0;
  int predIdx = 0;
  bool inter = false;
  int refIdx = 0;
  PredGeomPrediction pred{0, 0, 0};
  int32_t phiMul = 0;
  Vec3<int32_t> residual{0, 0, 0};
};

// The residual widths of the brick header: from the root node sizes
// without angular coding, from the largest radius the slice can hold, the
// azimuth speed and the laser count with it.  No width the generic coder
// uses exceeds 5; the laser width of a single laser (6) is never coded.
// Sets the minimum radius to 0.
void setPredGeomResidualWidths(const PredGeomSettings& s, GeometryBrickHeader& gbh);

class PredGeomEncoder : public PredGeomElementWriter {
public:
  PredGeomEncoder(
    const GeometryParameterSet& gps, const GeometryBrickHeader& gbh,
    const PredGeomEncOpts& opts, const PredGeomContexts& contexts,
    EntropyEncoderWrapper* encoder);

  // Codes the trees of one group of count points, one per node whose
  // parent is -1 in increasing index, with the end-of-trees flag 0 between
  // them.  S holds the coded coordinates of the points (their positions
  // without angular coding, then S == P) and P their positions; both are
  // overwritten with the reconstruction.  codedOrder[j] receives the group
  // index of the point coded j-th.
  void encode(
    Vec3<int32_t>* S, Vec3<int32_t>* P, const std::vector<GNode>& nodes,
    int32_t* codedOrder, const PredGeomPredictor& predictor);

  // One tree; returns the points it coded (nodes and duplicates).  A node
  // that no candidate can represent within the header's widths stops it
  // with "predgeom: can't represent residual in any mode".
  int encodeTree(
    Vec3<int32_t>* S, Vec3<int32_t>* P, const std::vector<GNode>& nodes, int32_t root,
    int32_t* codedOrder, const PredGeomPredictor& predictor);

  // The residual of a candidate for a point at coded coordinates c;
  // false when some component cannot be coded (beyond the widths of the
  // generic coder, or beyond 32 bits).
  bool residualOf(const Vec3<int32_t>& c, int64_t qpRecip, PredGeomCandidate& cand) const;

  // What the residuals of every candidate for one point share: with
  // quantised azimuths, the point's azimuth step and the bound of its
  // azimuth residual (both 0 at radius 0).
  struct PointTerms {
    int64_t step = 0;
    __int128 bound = 0;
  };
  PointTerms pointTerms(const Vec3<int32_t>& c) const;
  bool residualOf(
    const Vec3<int32_t>& c, const PointTerms& terms, int64_t qpRecip,
    PredGeomCandidate& cand) const;

  // The estimated bits of a candidate in the contexts' present state,
  // which it reads and never adapts.  Stops and returns the running total
  // once that exceeds bestCost.
  float estimateBits(
    const PredGeomCandidate& cand, const PredGeomNodePlace& place, float bestCost) const;
  float estimateResR(int32_t e, int32_t phiMul, int predIdx, bool inter, int refIdx) const;
  float estimateResPhi(int32_t e, int predIdx, bool inter, int refIdx) const;

  // The cost of one context-coded bin.
  static double binCost(int bin, dirac::SchroContext ctx);

private:
  int maxPredIdxTested;
  int maxClass[3];
  std::vector<int32_t> nodeStack;
};

// Codes the slice's points as a forest into the encoder's stream: sets the
// header's residual widths and minimum radius, leaves in cloud the
// reconstructed points in coding order (colours and reflectances moving
// with them) and, when sphericalOut is given, their coded coordinates
// (empty without angular coding); sets the predictor up on its first use
// and hands the adapted contexts back.  The cloud must hold at least one
// point and opts.predGeomTreePtsMax be at least 1.
void encodePredictiveGeometry(
  const PredGeomEncOpts& opts, const GeometryParameterSet& gps,
  GeometryBrickHeader& gbh, ZELPointSet3& cloud,
  std::vector<Vec3<int32_t>>* sphericalOut, PredGeomPredictor& predictor,
  PredGeomContexts& contexts, EntropyEncoderWrapper& encoder);

}  // namespace zel
