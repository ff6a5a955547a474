/*
 * Turns the points of one slice into forests of prediction trees and writes them through the
 * entropy encoder, group by group. The header's residual widths are fixed first, because the
 * encoder copies its settings from the header when it is constructed. For each node, candidates
 * get a residual from residualOf and a price from estimateBits, and the cheapest is coded. The
 * point is then replaced by its reconstruction, so later predictions start from what the decoder
 * will have. The context state is shared between pricing, which reads it, and coding, so nodes
 * must be handled in coding order.
 */
#include "geometry/predictive/geometry_predictive_encoder.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "codec/engine_common.h"
#include "geometry/octree/geometry_octree_qp.h"
#include "geometry/predictive/geometry_predictive_orders.h"
#include "geometry/predictive/geometry_predictive_reconstruction.h"

namespace zel {

namespace {

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

uint64_t
absoluteValue(int64_t v)
{
  // The negation is done in unsigned arithmetic because the magnitude of the smallest int64_t does
  // not fit a signed value.
  return v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
}

// The bit length, 0 for a value that is not positive.
int
lengthOf(int64_t v)
{
  return v <= 0 ? 0 : bitLength(uint64_t(v));
}

// sign(v) * ((|v| + 2^(n-1)) >> n), for the products that need 128 bits.
__int128
roundShift128(__int128 v, int n)
{
  // n must be at least 1, since the half unit is a shift by n - 1. Working on the magnitude makes
  // the rounding symmetric about zero.
  const __int128 half = __int128(1) << (n - 1);
  return v < 0 ? -((-v + half) >> n) : (v + half) >> n;
}

// a / b rounded to nearest, halves away from zero; b > 0.
int64_t
roundDiv(int64_t a, int64_t b)
{
  // Half the divisor is added to the magnitude before a truncating division: -7 / 2 gives (7 + 1)
  // / 2 = 4, so -4.
  const int64_t q = int64_t((absoluteValue(a) + uint64_t(b >> 1)) / uint64_t(b));
  return a < 0 ? -q : q;
}

// The reciprocal of the step of qp, 2^20 / step in fixed point; qp must
// have a step (0 to 223).
int64_t
qpReciprocal(int64_t qp)
{
  // The low three bits of qp select a table entry and every 8 further QPs halve the reciprocal,
  // which doubles the step.
  return QuantizerGeom::kQpStepRecip[qp & 7] >> (qp >> 3);
}

// A residual quantised by the reciprocal of its step.
int64_t
quantise(int64_t d, int64_t recip)
{
  // The shift is arithmetic, so halves go upwards and not away from zero: with a reciprocal of
  // 2^18 (step 4), 6 gives 2 while -6 gives -1.
  return (d * recip + (int64_t(1) << 19)) >> 20;
}

// An azimuth difference brought into [-turn / 2, turn / 2).
int64_t
wrapTurn(int64_t d, int azimuthBits)
{
  // A turn has 2^(azimuthBits + 12) units. With a turn of 4096, a difference of 3000 becomes (5048
  // % 4096) - 2048 = -1096, the shorter way round.
  const int64_t turn = int64_t(1) << (azimuthBits + 12);
  const int64_t half = turn >> 1;
  int64_t r = (d + half) % turn;
  // The remainder of a negative number is negative or zero in C++, so it is lifted into [0, turn)
  // before the half turn is taken off again.
  if (r < 0)
    r += turn;
  return r - half;
}

}  // namespace

//============================================================================

void
setPredGeomResidualWidths(const PredGeomSettings& s, GeometryBrickHeader& gbh)
{
  // A class of 31 carries any residual of 32 bits.
  auto width = [](int64_t v) { return std::min(5, lengthOf(lengthOf(v))); };
  if (!s.angular) {
    predGeomQpStep(s.baseQp);
    const int64_t recip = qpReciprocal(s.baseQp);
    for (int k = 0; k < 3; k++) {
      const int sizeLog2 = std::clamp(gbh.rootNodeSizeLog2[k], 0, 32);
      // The largest difference two coordinates of the root box can have. A size of 2^10 at step 1
      // gives 1023; 1022 has bit length 10, and 10 itself takes 4 bits, so the width is 4.
      const int64_t extent = (int64_t(1) << sizeLog2) - 1;
      const int64_t m = std::max<int64_t>(1, quantise(extent, recip));
      // The width is taken of m - 1 because the coder classes a residual by the bit length of its
      // magnitude minus one. At least one bit is kept even for a box of a single position.
      gbh.predGeomResidualBits[k] = std::max(1, width(m - 1));
    }
  } else {
    const int A = s.lasers.azimuthBits;
    const int R = s.lasers.radiusShift;
    // The farthest the root box reaches from the origin along axis k, whichever end of the box
    // that is.
    auto reach = [&](int k) {
      const int sizeLog2 = std::clamp(gbh.rootNodeSizeLog2[k], 0, 32);
      const int64_t far = (int64_t(1) << sizeLog2) - 1;
      return double(std::max(std::abs(far - s.origin[k]), std::abs(int64_t(s.origin[k]))));
    };
    // The builder may move a radius up by two steps past the rounding.
    const int64_t rhoMax =
      std::llround(std::hypot(reach(0), reach(1))) + (int64_t(2) << R);
    const int64_t halfStep = R > 0 ? int64_t(1) << (R - 1) : 0;
    // From here the radius is in coded units, rounded by the shift R; halfStep is 0 when R is 0 to
    // avoid a negative shift.
    const int64_t rho1 = (rhoMax + halfStep) >> R;
    gbh.predGeomResidualBits[0] = width(rho1 - 1);
    // Taking the nearest multiple of the azimuth speed leaves at most half of it as remainder.
    const int64_t h = s.azSpeed >> 1;
    if (!s.azimuthQuant) {
      gbh.predGeomResidualBits[1] = width(h - 1);
    } else {
      // With quantised azimuths the remainder is coded as an arc length, so its bound grows with
      // the radius, held here in eighths before the shift by R.
      const int64_t rho2 = (8 * rhoMax + halfStep) >> R;
      const int64_t m = int64_t(roundShift128(__int128(h + 1) * rho2, A + 12));
      gbh.predGeomResidualBits[1] = width(m - 1);
    }
    // A single laser gives 6: its component is never coded.
    const uint32_t lasersMinus2 = uint32_t(s.lasers.numLasers) - 2;
    gbh.predGeomResidualBits[2] = lengthOf(lengthOf(int64_t(lasersMinus2)));
  }
  gbh.predGeomMinRadius = 0;
}

//============================================================================

PredGeomEncoder::PredGeomEncoder(
  const GeometryParameterSet& gps, const GeometryBrickHeader& gbh,
  const PredGeomEncOpts& opts, const PredGeomContexts& contexts,
  EntropyEncoderWrapper* encoder)
  : PredGeomElementWriter(predGeomSettings(gps, gbh), contexts, encoder)
{
  // A negative option, or one above the limit in the settings, means that every index the settings
  // allow is tried.
  const int tested = opts.predGeomMaxPredIdxTested;
  maxPredIdxTested =
    tested < 0 || tested > settings.maxPredIdx ? settings.maxPredIdx : tested;
  // The largest class that a width of numBits bits can signal: 4 bits give 15, and so magnitudes
  // up to 2^15.
  for (int k = 0; k < 3; k++)
    maxClass[k] = (1 << std::clamp(settings.numBits[k], 0, 6)) - 1;
  nodeStack.reserve(1024);
}

PredGeomEncoder::PointTerms
PredGeomEncoder::pointTerms(const Vec3<int32_t>& c) const
{
  const auto& s = settings;
  PointTerms t;
  const int64_t u = 8 * int64_t(c[0]);
  // At radius 0 both terms stay 0, and residualOf then leaves the azimuth out altogether.
  if (s.angular && s.azimuthQuant && u != 0) {
    t.step = azimuthStep(s, c[0]);
    // Half the azimuth speed as an arc at this radius: the extra bit in the shift, 13 and not 12,
    // does the halving.
    t.bound = roundShift128(__int128(s.azSpeed) * u, s.lasers.azimuthBits + 13);
  }
  return t;
}

bool
PredGeomEncoder::residualOf(
  const Vec3<int32_t>& c, int64_t qpRecip, PredGeomCandidate& cand) const
{
  return residualOf(c, pointTerms(c), qpRecip, cand);
}

bool
PredGeomEncoder::residualOf(
  const Vec3<int32_t>& c, const PointTerms& terms, int64_t qpRecip,
  PredGeomCandidate& cand) const
{
  const auto& s = settings;
  const auto& pred = cand.pred;
  int64_t e[3];
  int64_t phiMul = 0;
  if (!s.angular) {
    // Without angular coding the residual is quantised here, so the reconstruction may differ from
    // the point. The angular differences below are not quantised by the QP.
    for (int k = 0; k < 3; k++)
      e[k] = quantise(c[k] - pred[k], qpRecip);
  } else {
    e[0] = c[0] - pred[0];
    e[2] = c[2] - pred[2];
    const int A = s.lasers.azimuthBits;
    if (!s.azimuthQuant) {
      // The decoder does not wrap the azimuth here: the multiplier must
      // take the whole difference, also across the seam of the turn.
      const int64_t d = c[1] - pred[1];
      // With a speed of 7 a difference of 10 gives multiplier 1 and remainder 3, while 11 gives 2
      // and -3.
      phiMul = roundDiv(d, s.azSpeed);
      e[1] = d - phiMul * s.azSpeed;
    } else {
      const int64_t u = 8 * int64_t(c[0]);
      e[1] = 0;
      if (u != 0) {
        const int64_t step = terms.step;
        // The difference is wrapped first so that the multiplier goes the short way round. What
        // remains after whole steps is wrapped again, turned into an arc length and limited to the
        // bound of half an azimuth speed.
        phiMul = roundDiv(wrapTurn(c[1] - pred[1], A), step);
        const int64_t K = wrapTurn(c[1] - (pred[1] + phiMul * step), A);
        const __int128 v = terms.bound;
        const __int128 w = roundShift128(__int128(u) * K, A + 12);
        e[1] = int64_t(std::clamp(w, -v, v));
      }
    }
  }

  // The test is on the magnitude, so INT32_MIN is refused too and negating the multiplier stays
  // within 32 bits.
  if (absoluteValue(phiMul) > uint64_t(kInt32Max))
    return false;
  // Component 0 of intra mode 0 carries no sign.
  if (cand.mode == 0 && !cand.inter && e[0] < 0)
    return false;
  for (int k = 0; k < 3; k++) {
    const uint64_t a = absoluteValue(e[k]);
    if (a > uint64_t(kInt32Max))
      return false;
    if (s.azimuthQuant && k < 2)
      continue;  // coders of their own, without a width
    // A component that is not coded must already be matched by the prediction, as the stream has
    // no place for a correction.
    if (!s.codesComponent(k)) {
      if (a != 0)
        return false;
      continue;
    }
    // The bit length of a - 1 must not exceed maxClass. With a width of 2 the largest class is 3:
    // a magnitude of 8 passes (7 >> 3 = 0) and 9 fails (8 >> 3 = 1).
    if (a != 0 && ((a - 1) >> maxClass[k]) != 0)
      return false;
  }
  // The candidate is written only once every check has passed; a refused one keeps its previous
  // multiplier and residual.
  cand.phiMul = int32_t(phiMul);
  for (int k = 0; k < 3; k++)
    cand.residual[k] = int32_t(e[k]);
  return true;
}

//----------------------------------------------------------------------------
// Cost model

namespace {

// -log2(q / 128) for q = 1 .. 127, worked out once: the search prices
// millions of bins.
const std::array<double, 128>&
binCostTable()
{
  // Entry 0 stays 0 and is never read, because binCost keeps its index at 1 or more.
  static const std::array<double, 128> table = [] {
    std::array<double, 128> t{};
    for (int q = 1; q < 128; q++)
      t[size_t(q)] = -std::log2(double(q) / 128.0);
    return t;
  }();
  return table;
}

}  // namespace

double
PredGeomEncoder::binCost(int bin, dirac::SchroContext ctx)
{
  // A 16-bit state keeps p7 and q within 1 .. 127.
  const int p7 = std::max(1, int(ctx >> 9));
  // The top seven bits of the state act as the probability of a 0 bin in 1/128 units. At 64 either
  // bin costs one bit; at 96 a 0 costs about 0.42 bits and a 1 costs 2.
  const int q = bin ? 128 - p7 : p7;
  return binCostTable()[size_t(q)];
}

float
PredGeomEncoder::estimateResR(
  int32_t e, int32_t phiMul, int predIdx, bool inter, int refIdx) const
{
  const int f = inter;
  const int t = inter ? refIdx > 1 : predIdx != 0;
  // The context depends on the multiplier as well as on the prediction: an inter node asks whether
  // its magnitude exceeds 2, an intra node whether it is nonzero.
  const int c = inter ? 2 * (std::abs(int64_t(phiMul)) > 2) + t : 2 * (phiMul != 0) + t;
  const uint64_t a = absoluteValue(e);
  float bits = 0;
  bits += binCost(a != 0, ctx.ctxResRGt0[f][c]);
  if (a == 0)
    return bits;
  bits += binCost(a > 1, ctx.ctxResRGt1[f][c]);
  if (a > 1) {
    bits += binCost(a > 2, ctx.ctxResRGt2[f][c]);
    if (a > 2) {
      // The rest of the magnitude is priced without contexts, in steps of two bits: 3 to 6 cost 3
      // bits, 7 to 14 cost 5.
      const int len = bitLength(a + 1);
      bits += len < 3 ? 3.0 : 2.0 * len - 3.0;
    }
  }
  // The sign context mixes this node's multiplier with state left by earlier nodes, so the
  // estimate holds for the next node to be coded and no later one.
  const int sel = (inter ? 4 : 2 * ctx.prevResRInter) + t;
  const int n = 4 * (ctx.prevPhiMul != 0) + 2 * (phiMul != 0) + ctx.prevResRSign;
  bits += binCost(e < 0, ctx.ctxResRSign[sel][n]);
  return bits;
}

float
PredGeomEncoder::estimateResPhi(int32_t e, int predIdx, bool inter, int refIdx) const
{
  const int f = inter;
  const int t = inter ? refIdx > 1 : predIdx != 0;
  const uint64_t a = absoluteValue(e);
  float bits = 0;
  bits += binCost(a != 0, ctx.ctxResPhiGt0[f][t]);
  if (a == 0)
    return bits;
  bits += binCost(a > 1, ctx.ctxResPhiGt1[f][t]);
  if (a > 1) {
    // Magnitudes 2 and 3 cost 2 bits, 4 to 7 cost 4.
    const int len = bitLength(a);
    bits += len < 2 ? 2.0 : 2.0 * len - 2.0;
  }
  const int sel = inter ? 4 : ctx.resPhiSignState;
  bits += binCost(e < 0, ctx.ctxResPhiSign[t][sel]);
  return bits;
}

float
PredGeomEncoder::estimateBits(
  const PredGeomCandidate& cand, const PredGeomNodePlace& place, float bestCost) const
{
  const auto& s = settings;
  float bits = 0;

  // How the node is predicted.
  if (cand.inter) {
    const int r = cand.refIdx;
    if (place.twoBinRefIdx) {
      bits += binCost(r >> 1, ctx.ctxRefNodeIdx[0]);
      bits += binCost(r & 1, ctx.ctxRefNodeIdx[1 + (r >> 1)]);
    } else {
      bits += binCost(r, ctx.ctxRefNodeIdx[1]);
    }
  } else if (s.azimuthQuant) {
    // The index is unary, with the closing 0 dropped at the maximum. With a maximum of 3, index 2
    // costs the bins 1, 1, 0 and index 3 costs 1, 1, 1.
    for (int i = 0; i < cand.predIdx; i++)
      bits += binCost(1, ctx.ctxPredIdx[i]);
    if (cand.predIdx < s.maxPredIdx)
      bits += binCost(0, ctx.ctxPredIdx[cand.predIdx]);
  } else {
    const int hi = cand.mode >> 1;
    bits += binCost(hi, ctx.ctxPredMode[0]);
    bits += binCost(cand.mode & 1, ctx.ctxPredMode[1 + hi]);
  }
  // Bin costs are positive, so a total already above bestCost cannot win. The partial sum is
  // returned, which is enough for the caller's comparison to reject the candidate.
  if (bits > bestCost)
    return bits;

  if (place.interAllowed)
    bits += binCost(cand.inter, ctx.ctxInterFlag[place.history & 31]);
  if (bits > bestCost)
    return bits;

  if (s.angular) {
    const int g = cand.inter ? 2 + (cand.refIdx > 1) : (cand.predIdx != 0);
    const uint64_t a = absoluteValue(cand.phiMul);
    bits += binCost(a != 0, ctx.ctxPhiMulGt01[g][0]);
    if (a != 0) {
      bits += binCost(a > 1, ctx.ctxPhiMulGt01[g][1]);
      if (a > 1) {
        // Magnitudes 2 to 8 are told apart by three bins, 7 marking an escape. The bins walk a
        // binary tree whose node number picks the context: magnitude 5 gives v = 3, bins 0, 1, 1
        // and contexts 0, 1, 4.
        const uint32_t v = uint32_t(std::min<uint64_t>(a - 2, 7));
        uint32_t node = 1;
        for (int b = 2; b >= 0; b--) {
          const int bin = int((v >> b) & 1);
          bits += binCost(bin, ctx.ctxPhiMulBits[g][node - 1]);
          node = 2 * node + uint32_t(bin);
        }
        // The escape price is a smooth approximation, not a whole bit count: magnitude 9 adds 1
        // bit, 10 adds 3 and 11 about 4.2.
        if (v == 7)
          bits += 2.0 * std::log2(double(a - 8)) + 1.0;
      }
      bits += binCost(cand.phiMul < 0, ctx.ctxPhiMulSign[g]);
    }
    if (bits > bestCost)
      return bits;
  }

  int first = 0;
  if (s.azimuthQuant) {
    bits += estimateResR(cand.residual[0], cand.phiMul, cand.predIdx, cand.inter, cand.refIdx);
    bits += estimateResPhi(cand.residual[1], cand.predIdx, cand.inter, cand.refIdx);
    // The radius and azimuth residuals have just been priced by their own estimators, which leaves
    // the laser component to the generic loop.
    first = 2;
    if (bits > bestCost)
      return bits;
  }

  const int f = cand.inter;
  int ctxIdx = 0;
  for (int k = first; k < 3; k++) {
    if (!s.codesComponent(k))
      continue;
    const int32_t e = cand.residual[k];
    bits += binCost(e != 0, ctx.ctxResGt0[f][k]);
    if (e != 0) {
      if (!(k == 0 && cand.mode == 0 && !cand.inter))
        bits += binCost(e < 0, ctx.ctxResSign[f][k]);
      // The class L is priced bin by bin from the top, then the L - 1 bits below its leading one
      // at a bit each. For a residual of 10, 9 has bit length 4, so three plain bits follow.
      const int L = bitLength(absoluteValue(e) - 1);
      const int n = s.numBits[k];
      uint32_t node = 1;
      for (int b = n - 1; b >= 0; b--) {
        const int bin = (L >> b) & 1;
        bits += binCost(bin, ctx.ctxResNumBits[f][ctxIdx][k][node - 1]);
        node = 2 * node + uint32_t(bin);
      }
      bits += float(std::max(0, L - 1));
      // The class of the first component selects the contexts of the next two, since large
      // residuals tend to come together; a zero residual leaves index 0.
      if (!s.angular && k == 0)
        ctxIdx = std::min((L + 1) >> 1, 4);
    }
    if (bits > bestCost)
      return bits;
  }
  return bits;
}

//----------------------------------------------------------------------------
// Trees

void
PredGeomEncoder::encode(
  Vec3<int32_t>* S, Vec3<int32_t>* P, const std::vector<GNode>& nodes,
  int32_t* codedOrder, const PredGeomPredictor& predictor)
{
  const int count = int(nodes.size());
  int coded = 0;
  for (int i = 0; i < count; i++) {
    // Entries are indexed by point, duplicates included. A duplicate's entry must not have parent
    // -1, or it would be coded again as a root.
    if (nodes[size_t(i)].parent != -1)
      continue;
    coded += encodeTree(S, P, nodes, i, codedOrder + coded, predictor);
    // The flag is written between trees only. After the last one the caller decides whether
    // another group follows or the slice ends.
    if (coded < count)
      encodeEndOfTreesFlag(false);
  }
  assert(coded == count);
}

int
PredGeomEncoder::encodeTree(
  Vec3<int32_t>* S, Vec3<int32_t>* P, const std::vector<GNode>& nodes, int32_t root,
  int32_t* codedOrder, const PredGeomPredictor& predictor)
{
  const auto& s = settings;
  // Every QP offset this encoder writes is 0: the slice QP throughout.
  const int64_t step = nodeQpStep(s, 0);
  const int64_t recip = qpReciprocal(s.baseQp);
  const int numRefs = predictor.globalMotionEnabled ? 4 : 2;

  nodeStack.clear();
  nodeStack.push_back(root);
  // The radius list starts afresh with each tree, as do the ancestors and the previously coded
  // node.
  PredGeomRadiusList list;
  list.reset();
  int32_t prev = -1;
  int coded = 0;
  PredGeomTreePlaces places(s, predictor.interEnabled, predictor.globalMotionEnabled);
  const bool motionPresent = predictor.currentMotionPresent();

  while (!nodeStack.empty()) {
    const int32_t y = nodeStack.back();
    nodeStack.pop_back();
    // next() and coded() are called in turn, once per node, so that the inter history follows the
    // coding order.
    const PredGeomNodePlace& place = places.next();
    const GNode& g = nodes[size_t(y)];
    if (s.uniquePoints && g.numDups > 0)
      throw std::runtime_error(
        "predictive geometry: duplicate points in a slice whose parameter set "
        "promises unique points");

    const int32_t p = g.parent;
    const int32_t gp = p >= 0 ? nodes[size_t(p)].parent : -1;
    const int32_t ggp = gp >= 0 ? nodes[size_t(gp)].parent : -1;
    // Ancestors are coded before their descendants, so these point at reconstructed coordinates
    // and not at the input ones.
    const Vec3<int32_t>* parent = p >= 0 ? &S[p] : nullptr;
    const Vec3<int32_t>* grandparent = gp >= 0 ? &S[gp] : nullptr;
    const Vec3<int32_t>* greatGrandparent = ggp >= 0 ? &S[ggp] : nullptr;
    const Vec3<int32_t> c = S[y];

    PredGeomCandidate best;
    float bestCost = FLT_MAX;
    bool found = false;
    const PointTerms terms = pointTerms(c);
    // The candidate is taken by value since residualOf fills it in. On equal cost the earlier one
    // is kept, so the order of trial breaks ties.
    auto consider = [&](PredGeomCandidate cand) {
      if (!residualOf(c, terms, recip, cand))
        return;
      const float cost = estimateBits(cand, place, bestCost);
      if (!found || cost < bestCost) {
        best = cand;
        bestCost = cost;
        found = true;
      }
    };
    auto considerInter = [&] {
      if (!place.interAllowed)
        return;
      // Only a tree's root lacks a parent, and it is never inter coded.
      assert(p >= 0 && prev >= 0);
      for (int r = 0; r < numRefs; r++) {
        const auto ref = predictInter(s, predictor, S[prev], S[p][1], r, motionPresent);
        if (!ref.found)
          continue;
        PredGeomCandidate cand;
        cand.mode = 1;
        cand.inter = true;
        cand.refIdx = r;
        cand.pred = ref.pred;
        consider(cand);
      }
    };

    if (s.azimuthQuant) {
      // Index 0 uses the parent's prediction as it stands; higher indexes adjust it with an entry
      // of the radius list. The inter candidates come right after index 0 and so win ties against
      // the later ones.
      for (int i = 0; i <= maxPredIdxTested; i++) {
        PredGeomCandidate cand;
        cand.mode = 1;
        cand.predIdx = i;
        cand.pred = predictIntra(s, 1, parent, nullptr, nullptr);
        if (i > 0)
          applyRadiusList(s, cand.pred, list.entries[size_t(i)]);
        consider(cand);
        if (i == 0)
          considerInter();
      }
    } else {
      // Mode 0 needs no ancestor and each higher mode needs one more generation, so a root can try
      // mode 0 alone.
      for (int mode = 0; mode < 4; mode++) {
        if ((mode >= 1 && !parent) || (mode >= 2 && !grandparent)
            || (mode == 3 && !greatGrandparent))
          continue;
        PredGeomCandidate cand;
        cand.mode = mode;
        cand.pred = predictIntra(s, mode, parent, grandparent, greatGrandparent);
        consider(cand);
        if (mode == 0)
          considerInter();
      }
    }
    if (!found)
      throw std::runtime_error("predgeom: can't represent residual in any mode");

    // The reconstruction, exactly as the decoder forms it.
    const Vec3<int32_t> rec =
      reconstructCoded(s, best.pred, best.residual, best.phiMul, step);
    // The list is fed the reconstructed radius and coded residual, values the decoder also has, so
    // that both sides keep equal lists.
    if (s.azimuthQuant)
      updateRadiusList(s, list, best.predIdx, best.inter, rec, best.residual[0]);

    PredGeomNode node;
    node.numDuplicates = g.numDups;
    node.numChildren = g.childrenCount;
    node.inter = best.inter;
    node.refIdx = best.refIdx;
    node.predIdx = best.predIdx;
    node.mode = best.mode;
    node.phiMul = best.phiMul;
    node.residual = best.residual;
    // Without angular coding S and P are the same array, so this one write replaces the position
    // too.
    if (!s.angular) {
      S[y] = rec;
    } else {
      if (s.secondaryResidual) {
        const Vec3<int64_t> xyz = s.lasers.toCartesian(rec);
        for (int k = 0; k < 3; k++) {
          // The correction in Cartesian space makes up for what the angular coordinates lose. It
          // needs the input position, so it must be computed before P[y] is overwritten below.
          const int64_t r2 = quantise(int64_t(P[y][k]) - xyz[k] - s.origin[k], recip);
          if (absoluteValue(r2) > uint64_t(kInt32Max))
            throw std::runtime_error(
              "predictive geometry: secondary residual " + std::to_string(r2)
              + " beyond 32 bits");
          node.residual2[k] = int32_t(r2);
        }
      }
      P[y] = angularPosition(s, rec, node.residual2, step);
      S[y] = rec;
    }
    encodeNode(node, place);
    places.coded(node.inter);

    codedOrder[coded] = y;
    // Duplicates lie directly behind their node in the group and cost only the count. They take
    // the same reconstruction but keep their own indexes, so their attributes can still be found.
    for (int32_t i = 1; i <= g.numDups; i++) {
      codedOrder[coded + i] = y + i;
      S[y + i] = S[y];
      P[y + i] = P[y];
    }
    coded += 1 + g.numDups;

    // The stack returns the last child first: of children 0, 1, 2, child 2 and its whole subtree
    // are coded before child 1.
    for (int32_t i = 0; i < g.childrenCount; i++)
      nodeStack.push_back(g.children[i]);
    prev = y;
  }
  return coded;
}

//============================================================================

void
encodePredictiveGeometry(
  const PredGeomEncOpts& opts, const GeometryParameterSet& gps,
  GeometryBrickHeader& gbh, ZELPointSet3& cloud,
  std::vector<Vec3<int32_t>>* sphericalOut, PredGeomPredictor& predictor,
  PredGeomContexts& contexts, EntropyEncoderWrapper& encoder)
{
  const size_t N = cloud.getPointCount();
  // An empty forest has no syntax: the engine codes no empty slice.
  assert(N > 0);
  assert(opts.predGeomTreePtsMax >= 1);
  const bool angular = gps.angularEnabled;

  for (int k = 0; k < 3; k++)
    gbh.predGeomResidualBits[k] = 0;
  // This must precede the construction of the encoder, which derives its largest classes from the
  // header's widths.
  setPredGeomResidualWidths(predGeomSettings(gps, gbh), gbh);
  PredGeomEncoder enc(gps, gbh, opts, contexts, &encoder);
  if (predictor.numLasers == 0)
    predictor.init(gps);
  enc.settings.laserLimit = std::min(enc.settings.lasers.numLasers, predictor.numLasers);

  // The sensor origin the orders turn about.
  Vec3<int32_t> origin = gps.sliceAngularOriginPresent
    ? gbh.sliceAngularOrigin
    : wrapSub(gps.lidarHeadPosition, gbh.sliceOrigin);
  // This origin steers the sorting alone; the angular trees are built about the origin in the
  // encoder's settings.
  if (!angular && cloud.hasLaserAngles())
    origin = originFromLaserAngle(cloud);
  const int depth = std::max(
    {gbh.rootNodeSizeLog2[0], gbh.rootNodeSizeLog2[1], gbh.rootNodeSizeLog2[2]});
  const double precision = double(opts.predGeomAzimuthSortPrecision);

  ZELPointSet3 out;
  out.setColorsPresent(cloud.hasColors());
  out.setReflectancesPresent(cloud.hasReflectances());
  out.resize(N);
  std::vector<int32_t> codedOrder(N, -1);
  std::vector<Vec3<int32_t>> spherical(angular ? N : 0);
  if (sphericalOut) {
    sphericalOut->clear();
    sphericalOut->resize(angular ? N : 0);
  }

  // With 1000 points and a maximum of 300 the groups hold 300, 300, 300 and 100 points. Sorting
  // stays within a group, so a point never moves to another one.
  const size_t groupSize = std::min(N, size_t(std::max(1, opts.predGeomTreePtsMax)));
  for (size_t start = 0; start < N; start += groupSize) {
    const size_t end = std::min(start + groupSize, N);
    using Sort = PredGeomEncOpts::SortMode;
    switch (opts.predGeomSort) {
    case Sort::Morton: mortonSort(cloud, start, end, depth); break;
    case Sort::Azimuth: sortByAzimuth(cloud, start, end, precision, origin); break;
    case Sort::Radius: sortByRadius(cloud, start, end, origin); break;
    case Sort::LaserAngle: sortByLaserAngle(cloud, start, end, precision, origin); break;
    default: break;
    }

    // Both pointers lead into live storage: encoding overwrites the cloud's positions, and the
    // spherical coordinates with angular coding.
    Vec3<int32_t>* P = cloud.positions.data() + start;
    Vec3<int32_t>* S = angular ? spherical.data() + start : P;
    const std::vector<GNode> nodes = angular
      ? generateGeomPredictionTreeAngular(
          gps, enc.settings.origin, P, P + (end - start), S, opts.predGeomLasersPerBeam)
      : generateGeomPredictionTree(gps, P, P + (end - start));

    // The minimum has to be known before the first node is coded, while radii are produced group
    // by group. It is therefore used when one group holds the whole slice, and otherwise stays 0.
    // The encoder's copy of the settings must be updated along with the header.
    if (angular && groupSize == N) {
      int32_t minRadius = std::numeric_limits<int32_t>::max();
      for (size_t i = start; i < end; i++)
        minRadius = std::min(minRadius, spherical[i][0]);
      gbh.predGeomMinRadius = minRadius;
      enc.settings.minRadius = minRadius;
    }
    if (start > 0)
      enc.encodeEndOfTreesFlag(false);
    enc.encode(S, P, nodes, codedOrder.data() + start, predictor);

    // codedOrder counts from the start of the group: with start 300, an entry of 5 refers to point
    // 305. Attributes are copied by that index, so they stay with their point.
    for (size_t j = start; j < end; j++) {
      const size_t from = start + size_t(codedOrder[j]);
      out.positions[j] = cloud.positions[from];
      if (out.hasColors())
        out.colors[j] = cloud.colors[from];
      if (out.hasReflectances())
        out.reflectances[j] = cloud.reflectances[from];
      if (sphericalOut && angular)
        (*sphericalOut)[j] = spherical[from];
    }
  }
  enc.encodeEndOfTreesFlag(true);
  // The adapted contexts go back to the caller, and the cloud is replaced last, when nothing reads
  // its old order any more.
  contexts = enc.ctx;
  cloud = std::move(out);
}

}  // namespace zel
