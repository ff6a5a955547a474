/*
 * Rebuilds a brick's points from its forest of prediction trees. Each node is parsed, predicted
 * from its ancestors or from the reference frame, corrected by its residual and appended along
 * with its duplicates, so later nodes can predict from it by index. The point arrays and the
 * parent list grow in step and share that index across all trees of the brick, while the stack,
 * radius list and quantisation step start afresh with each tree. Malformed input ends the decoding
 * with an exception.
 */
#include "geometry/predictive/geometry_predictive_decoder.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "geometry/predictive/geometry_predictive_reconstruction.h"

namespace zel {

namespace {

[[noreturn]] void
refuse(const std::string& what)
{
  throw std::runtime_error("predictive geometry: " + what);
}

}  // namespace

PredGeomDecoder::PredGeomDecoder(
  const GeometryParameterSet& gps, const GeometryBrickHeader& gbh,
  const PredGeomContexts& contexts, EntropyDecoderWrapper* decoder)
  : PredGeomElementReader(predGeomSettings(gps, gbh), contexts, decoder)
{
  nodeStack.reserve(1024);
}

int
PredGeomDecoder::decode(
  int numPoints, std::vector<Vec3<int32_t>>& positions,
  std::vector<Vec3<int32_t>>* spherical, PredGeomPredictor& predictor)
{
  // A laser beyond those the reference was set up with has no maps.
  settings.laserLimit = std::min(settings.lasers.numLasers, predictor.numLasers);

  positions.clear();
  parents.clear();
  std::vector<Vec3<int32_t>> local;
  std::vector<Vec3<int32_t>>& S = !settings.angular ? positions
                                  : spherical       ? *spherical
                                                    : local;
  if (settings.angular)
    S.clear();
  else if (spherical)
    spherical->clear();

  int total = 0;
  for (;;) {
    total += decodeTree(numPoints, S, positions, predictor);
    const bool last = decodeEndOfTreesFlag();
    // The end flag and the count must agree after every tree. With 10 points in trees of 6 and 4,
    // the flag has to be clear at 6 and set at 10.
    if (last != (total == numPoints))
      refuse(
        last ? "forest of " + std::to_string(total) + " points, the header counts "
                 + std::to_string(numPoints)
             : "tree beyond the header's " + std::to_string(numPoints) + " points");
    if (last)
      return total;
  }
}

int
PredGeomDecoder::decodeTree(
  int numPoints, std::vector<Vec3<int32_t>>& S, std::vector<Vec3<int32_t>>& P,
  const PredGeomPredictor& predictor)
{
  const auto& s = settings;
  // When both names refer to one array, a second insert would store each node twice and shift the
  // indexes that parents and nodeStack hold.
  const bool separate = &S != &P;
  const int first = int(P.size());

  // With position quantisation the first node sets the step.
  int64_t step = 8;
  nodeStack.clear();
  nodeStack.push_back(-1);
  PredGeomRadiusList list;
  list.reset();
  int32_t prevNode = -1;
  PredGeomTreePlaces places(s, predictor.interEnabled, predictor.globalMotionEnabled);
  const bool motionFlag = predictor.currentMotionPresent();

  while (!nodeStack.empty()) {
    const int32_t p = nodeStack.back();
    nodeStack.pop_back();

    const PredGeomNodePlace& place = places.next();
    const int32_t cur = int32_t(P.size());
    if (cur >= numPoints)
      refuse("node beyond the header's " + std::to_string(numPoints) + " points");
    // Past the end of its data a brick would go on decoding nodes up to the
    // count its header claims.
    if (io.coder->dataEndedEarly())
      refuse("data ends before the tree does");

    const PredGeomNode node = decodeNode(place);
    if (place.qpOffset)
      step = nodeQpStep(s, node.qpOffset);
    // The node itself takes one place, hence >=: at index 7 of 10, two duplicates fill the brick
    // and three are refused. The check precedes the inserts, so a huge count allocates nothing.
    if (node.numDuplicates >= int64_t(numPoints) - cur)
      refuse(
        std::to_string(node.numDuplicates) + " duplicates beyond the header's "
        + std::to_string(numPoints) + " points");

    PredGeomPrediction pred;
    if (!node.inter) {
      // Ancestors are followed through parents, and a null pointer marks where the chain ends. The
      // pointers are used before the inserts below, which may reallocate S.
      const Vec3<int32_t>* parent = p >= 0 ? &S[p] : nullptr;
      const int32_t gp = p >= 0 ? parents[p] : -1;
      const int32_t ggp = gp >= 0 ? parents[gp] : -1;
      pred = predictIntra(
        s, node.mode, parent, gp >= 0 ? &S[gp] : nullptr,
        ggp >= 0 ? &S[ggp] : nullptr);
      // Index 0 keeps the prediction as it is; only a higher one brings in an entry of the radius
      // list.
      if (s.azimuthQuant && node.predIdx > 0)
        applyRadiusList(s, pred, list.entries[node.predIdx]);
    } else {
      // Only a tree's first node, the root, lacks a parent, and it is
      // never inter coded.
      pred = predictInter(s, predictor, S[prevNode], S[p][1], node.refIdx, motionFlag).pred;
    }

    const Vec3<int32_t> c =
      reconstructCoded(s, pred, node.residual, node.phiMul, step);
    // The list changes only after this node's prediction has read it, so the node sees the state
    // left by its predecessors.
    if (s.azimuthQuant)
      updateRadiusList(s, list, node.predIdx, node.inter, c, node.residual[0]);

    const Vec3<int32_t> pos =
      s.angular ? angularPosition(s, c, node.residual2, step) : c;
    const size_t copies = size_t(node.numDuplicates) + 1;
    P.insert(P.end(), copies, pos);
    if (separate)
      S.insert(S.end(), copies, c);
    // Only the first copy can become a parent, since the stack receives cur; the -1 entries for
    // the other copies just keep parents aligned with S and P.
    parents.push_back(p);
    parents.insert(parents.end(), copies - 1, -1);

    // One entry per child, each popped when that child is decoded. A child pushes its own children
    // on top, so its whole subtree comes before its next sibling.
    nodeStack.insert(nodeStack.end(), size_t(node.numChildren), cur);
    prevNode = cur;
    places.coded(node.inter);
  }
  return int(P.size()) - first;
}

void
decodePredictiveGeometry(
  const GeometryParameterSet& gps, const GeometryBrickHeader& gbh,
  ZELPointSet3& cloud, std::vector<Vec3<int32_t>>* sphericalOut,
  PredGeomPredictor& predictor, PredGeomContexts& contexts,
  EntropyDecoderWrapper& decoder)
{
  PredGeomDecoder dec(gps, gbh, contexts, &decoder);
  // This has to precede decode, which caps the laser limit at the predictor's laser count.
  if (predictor.numLasers == 0)
    predictor.init(gps);
  dec.decode(gbh.footer.pointCountMinus1 + 1, cloud.positions, sphericalOut, predictor);
  cloud.resize(cloud.positions.size());
  // Reached only when the whole forest decoded; after an exception the caller's contexts are still
  // those passed in.
  contexts = dec.ctx;
}

}  // namespace zel
