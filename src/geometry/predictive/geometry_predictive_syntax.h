#pragma once

// The node syntax of prediction trees, written once for both directions.
// Every element is a member of PredGeomSyntax over an Io (entropydirac.h):
// the encoder's Io codes the value it is given and returns it, the
// decoder's Io ignores the value and returns what it reads, so both take
// the same branches and use the same contexts.  PredGeomElementWriter and
// PredGeomElementReader name the elements for each side; node() walks a
// whole node.
//
// Decoded magnitudes that do not fit 32 bits are refused with
// std::runtime_error; the encoder's values pass the same checks.

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/Vec3.h"
#include "entropy/entropydirac.h"
#include "geometry/predictive/geometry_predictive_contexts.h"
#include "geometry/predictive/geometry_predictive_reconstruction.h"

namespace zel {

// The syntax elements of one node.  Inter nodes and nodes of azimuth
// quantisation have mode 1; refIdx is meaningful for inter nodes, predIdx
// for intra nodes of azimuth quantisation.
struct PredGeomNode {
  int32_t qpOffset = 0;
  int64_t numDuplicates = 0;
  int numChildren = 0;
  bool inter = false;
  int refIdx = 0;
  int predIdx = 0;
  int mode = 0;
  int32_t phiMul = 0;
  Vec3<int32_t> residual{0, 0, 0};
  Vec3<int32_t> residual2{0, 0, 0};

  bool operator==(const PredGeomNode&) const = default;
};

// What the node's place in its tree decides about the elements it carries.
struct PredGeomNodePlace {
  // First node of the tree or of a QP period, with position quantisation.
  bool qpOffset = false;
  // Inter slice and not the first node of the tree.
  bool interAllowed = false;
  // The inter flags of the tree's earlier nodes, the latest in bit 0.
  uint32_t history = 0;
  // Reference indexes 2 and 3 exist (global motion).
  bool twoBinRefIdx = false;
};

// Walks the places of a tree's nodes in coding order: the QP period, the
// inter flags of the nodes before.  Both tree coders place their nodes
// with it.
class PredGeomTreePlaces {
public:
  PredGeomTreePlaces(const PredGeomSettings& s, bool interSlice, bool twoBinRefIdx)
    : posQuant(s.posQuant), periodMask(s.qpPeriodMask), inter(interSlice)
  {
    place.twoBinRefIdx = twoBinRefIdx;
  }

  // The place of the next node of the tree.
  const PredGeomNodePlace& next()
  {
    place.interAllowed = inter && !first;
    place.qpOffset = posQuant && qpCounter == 0;
    if (posQuant)
      qpCounter = place.qpOffset ? periodMask : qpCounter - 1;
    return place;
  }

  // After the node: whether it was inter coded.
  void coded(bool nodeInter)
  {
    first = false;
    place.history = 2 * place.history + uint32_t(nodeInter);
  }

private:
  bool posQuant;
  uint32_t periodMask;
  bool inter;
  bool first = true;
  uint32_t qpCounter = 0;
  PredGeomNodePlace place;
};

template <class Io>
class PredGeomSyntax {
public:
  using Ctx = dirac::SchroContext;

  PredGeomSyntax(const PredGeomSettings& s, const PredGeomContexts& c, Io i)
    : ctx(c), io(i), settings(s)
  {}

  PredGeomContexts ctx;
  Io io;
  PredGeomSettings settings;

  // Elements in coding order.
  void node(PredGeomNode& n, const PredGeomNodePlace& place)
  {
    const auto& s = settings;
    assert(place.interAllowed || !n.inter);
    if (place.qpOffset)
      n.qpOffset = qpOffset(n.qpOffset);
    n.numDuplicates = s.uniquePoints ? 0 : numDuplicatePoints(n.numDuplicates);
    n.numChildren = numChildren(n.numChildren);
    n.inter = place.interAllowed && interFlag(n.inter, place.history);
    if (n.inter) {
      n.refIdx = refNodeIdx(n.refIdx, place.twoBinRefIdx);
      n.predIdx = 0;
      n.mode = 1;
    } else if (s.azimuthQuant) {
      n.refIdx = 0;
      n.predIdx = predIdx(n.predIdx);
      n.mode = 1;
    } else {
      n.refIdx = 0;
      n.predIdx = 0;
      n.mode = predMode(n.mode);
    }
    n.phiMul = s.angular ? phiMultiplier(n.phiMul, n.inter, n.refIdx, n.predIdx) : 0;
    n.residual = residual(n.residual, n.mode, n.phiMul, n.predIdx, n.inter, n.refIdx);
    n.residual2 = s.secondaryResidual ? residual2(n.residual2) : Vec3<int32_t>{0, 0, 0};
  }

  int32_t qpOffset(int32_t o)
  {
    if (!io.bit(o != 0, ctx.ctxQpOffsetGt0))
      return 0;
    const uint64_t mag =
      uint64_t(io.expGolomb(uint32_t(magnitude(o) - 1), 0, ctx.ctxQpOffsetPrefix)) + 1;
    const int neg = io.bit(o < 0, ctx.ctxQpOffsetSign);
    return signedValue(mag, neg, "qp offset");
  }

  int64_t numDuplicatePoints(int64_t n)
  {
    if (!io.bit(n > 0, ctx.ctxNumDupGt0))
      return 0;
    return int64_t(io.expGolomb(uint32_t(n - 1), 0, ctx.ctxNumDupPrefix)) + 1;
  }

  // n XOR 1 in truncated unary: one child is the cheapest.
  int numChildren(int n)
  {
    const int v = n ^ 1;
    if (!io.bit(v > 0, ctx.ctxNumChildren[0]))
      return 1;
    if (!io.bit(v > 1, ctx.ctxNumChildren[1]))
      return 0;
    return (2 + io.bit(v - 2, ctx.ctxNumChildren[2])) ^ 1;
  }

  int predMode(int mode)
  {
    const int hi = io.bit(mode >> 1, ctx.ctxPredMode[0]);
    const int lo = io.bit(mode & 1, ctx.ctxPredMode[1 + hi]);
    return 2 * hi + lo;
  }

  // Truncated unary up to the maximum index; no bin when that is 0.
  int predIdx(int idx)
  {
    int i = 0;
    while (i < settings.maxPredIdx && io.bit(idx > i, ctx.ctxPredIdx[i]))
      i++;
    return i;
  }

  int interFlag(int flag, uint32_t history)
  {
    return io.bit(flag, ctx.ctxInterFlag[history & 31]);
  }

  int refNodeIdx(int idx, bool twoBins)
  {
    if (!twoBins) {
      assert(idx == 0 || idx == 1);
      return io.bit(idx, ctx.ctxRefNodeIdx[1]);
    }
    const int hi = io.bit(idx >> 1, ctx.ctxRefNodeIdx[0]);
    const int lo = io.bit(idx & 1, ctx.ctxRefNodeIdx[1 + hi]);
    return 2 * hi + lo;
  }

  int32_t phiMultiplier(int32_t m, bool inter, int refIdx, int predIdx)
  {
    const int g = inter ? 2 + (refIdx > 1) : (predIdx != 0);
    const uint64_t a = magnitude(m);
    if (!io.bit(a != 0, ctx.ctxPhiMulGt01[g][0]))
      return 0;
    uint64_t mag = 1;
    if (io.bit(a > 1, ctx.ctxPhiMulGt01[g][1])) {
      const uint32_t v =
        binaryTree(uint32_t(std::min<uint64_t>(a - 2, 7)), 3, ctx.ctxPhiMulBits[g]);
      mag = 2 + v;
      if (v == 7)
        mag = 9 + uint64_t(io.expGolomb(uint32_t(a - 9), 0, ctx.ctxPhiMulPrefix[g]));
    }
    const int neg = io.bit(m < 0, ctx.ctxPhiMulSign[g]);
    return signedValue(mag, neg, "azimuth step multiplier");
  }

  // The primary residual: under azimuth quantisation the radius and the
  // azimuth have coders of their own, every other component takes the
  // generic coder; with one laser the laser residual is not coded.
  Vec3<int32_t> residual(
    const Vec3<int32_t>& res, int mode, int32_t phiMul, int predIdx, bool inter,
    int refIdx)
  {
    const auto& s = settings;
    Vec3<int32_t> out{0, 0, 0};
    int first = 0;
    if (s.azimuthQuant) {
      out[0] = resR(res[0], phiMul, predIdx, inter, refIdx);
      out[1] = resPhi(res[1], predIdx, inter, refIdx);
      first = 2;
    }
    int ctxIdx = 0;
    for (int k = first; k < 3; k++) {
      if (!s.codesComponent(k))
        continue;
      const bool unsignedFirst = k == 0 && mode == 0 && !inter;
      int lengthClass = 0;
      out[k] = component(k, res[k], inter, ctxIdx, unsignedFirst, lengthClass);
      if (!s.angular && k == 0 && out[0] != 0)
        ctxIdx = std::min((lengthClass + 1) >> 1, 4);
    }
    return out;
  }

  int32_t resR(int32_t e, int32_t phiMul, int predIdx, bool inter, int refIdx)
  {
    const int f = inter;
    const int t = inter ? refIdx > 1 : predIdx != 0;
    const int c = inter ? 2 * (magnitude(phiMul) > 2) + t : 2 * (phiMul != 0) + t;
    const uint64_t a = magnitude(e);
    if (!io.bit(a != 0, ctx.ctxResRGt0[f][c]))
      return 0;
    uint64_t mag = 1;
    if (io.bit(a > 1, ctx.ctxResRGt1[f][c])) {
      mag = 2;
      if (io.bit(a > 2, ctx.ctxResRGt2[f][c]))
        mag = 3
          + contextExpGolomb(
              a - 3, 2, ctx.ctxResRPrefix[f][c], 9, ctx.ctxResRSuffix[f][c], 9);
    }
    const int sel = (inter ? 4 : 2 * ctx.prevResRInter) + t;
    const int n = 4 * (ctx.prevPhiMul != 0) + 2 * (phiMul != 0) + ctx.prevResRSign;
    const int neg = io.bit(e < 0, ctx.ctxResRSign[sel][n]);
    const int32_t value = signedValue(mag, neg, "radius residual");
    ctx.prevResRInter = uint8_t(f);
    ctx.prevPhiMul = phiMul;
    ctx.prevResRSign = uint8_t(neg);
    return value;
  }

  int32_t resPhi(int32_t e, int predIdx, bool inter, int refIdx)
  {
    const int f = inter;
    const int t = inter ? refIdx > 1 : predIdx != 0;
    const uint64_t a = magnitude(e);
    if (!io.bit(a != 0, ctx.ctxResPhiGt0[f][t]))
      return 0;
    uint64_t mag = 1;
    if (io.bit(a > 1, ctx.ctxResPhiGt1[f][t])) {
      const int w = inter ? 1 + t : 0;
      mag = 2
        + contextExpGolomb(
            a - 2, 1, ctx.ctxResPhiPrefix[w], 3, ctx.ctxResPhiSuffix[w], 3);
    }
    const int sel = inter ? 4 : ctx.resPhiSignState;
    const int neg = io.bit(e < 0, ctx.ctxResPhiSign[t][sel]);
    const int32_t value = signedValue(mag, neg, "azimuth residual");
    ctx.resPhiSignState = inter ? 2 + (refIdx > 1) : neg;
    return value;
  }

  Vec3<int32_t> residual2(const Vec3<int32_t>& res)
  {
    Vec3<int32_t> out{0, 0, 0};
    for (int k = 0; k < 3; k++) {
      const uint64_t a = magnitude(res[k]);
      if (!io.bit(a != 0, ctx.ctxRes2Gt0[k]))
        continue;
      uint64_t mag = 1;
      if (io.bit(a > 1, ctx.ctxRes2Gt1[k]))
        mag = 2
          + contextExpGolomb(a - 2, 0, ctx.ctxRes2Prefix[k], 4, ctx.ctxRes2Suffix[k], 3);
      const int neg = io.bit(res[k] < 0, ctx.ctxRes2Sign[k]);
      out[k] = signedValue(mag, neg, "secondary residual");
    }
    return out;
  }

  int endOfTrees(int last) { return io.bit(last, ctx.ctxEndOfTrees); }

private:
  static uint64_t magnitude(int64_t v)
  {
    return v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  }

  static int32_t signedValue(uint64_t mag, int negative, const char* what)
  {
    if (mag > uint64_t(std::numeric_limits<int32_t>::max()))
      throw std::runtime_error(
        std::string("predictive geometry: ") + what + " beyond 32 bits");
    return negative ? -int32_t(mag) : int32_t(mag);
  }

  // n bins, most significant first, each with the context of its node.
  uint32_t binaryTree(uint32_t v, int n, Ctx* tree)
  {
    uint32_t node = 1;
    for (int b = n - 1; b >= 0; b--)
      node = 2 * node + uint32_t(io.bit(int((v >> b) & 1), tree[node - 1]));
    return node - (uint32_t(1) << n);
  }

  // Exp-Golomb of order k0 with a context per prefix bin and per suffix
  // bit position (the last ones shared).  A prefix beyond any 32-bit value
  // is refused.
  uint64_t contextExpGolomb(
    uint64_t v, int k0, Ctx* prefix, int lastPrefix, Ctx* suffix, int lastSuffix)
  {
    int k = k0;
    int j = 0;
    uint64_t sum = 0;
    while (io.bit(v >= (uint64_t(1) << k), prefix[std::min(j, lastPrefix)])) {
      if constexpr (Io::kEncoder)
        v -= uint64_t(1) << k;
      sum += uint64_t(1) << k;
      k++;
      j++;
      if (sum > std::numeric_limits<uint32_t>::max())
        throw std::runtime_error(
          "predictive geometry: exp-Golomb prefix beyond 32 bits");
    }
    uint64_t bits = 0;
    for (int b = k - 1; b >= 0; b--)
      bits |= uint64_t(io.bit(int((v >> b) & 1), suffix[std::min(b, lastSuffix)])) << b;
    return sum + bits;
  }

  // The generic component coder: non-zero flag, length class as a binary
  // tree of numBits bins, the bits below the top one as bypass bins (least
  // significant first), the sign.
  int32_t component(
    int k, int32_t e, bool inter, int ctxIdx, bool unsignedValue, int& lengthClass)
  {
    const int f = inter;
    if (!io.bit(e != 0, ctx.ctxResGt0[f][k]))
      return 0;
    const int n = settings.numBits[k];
    const uint64_t a = magnitude(e) - 1;
    int length = 0;
    if constexpr (Io::kEncoder) {
      length = bitLength(a);
      assert((length >> n) == 0);
    }
    const int L = n ? int(binaryTree(uint32_t(length), n, ctx.ctxResNumBits[f][ctxIdx][k])) : 0;
    uint64_t mag = uint64_t(L) + 1;
    if (L > 1) {
      uint64_t low = 0;
      for (int b = 0; b < L - 1; b++)
        low |= uint64_t(io.bypass(int((a >> b) & 1))) << b;
      mag = (uint64_t(1) << (L - 1)) + low + 1;
    }
    lengthClass = L;
    const int neg = unsignedValue ? 0 : io.bit(e < 0, ctx.ctxResSign[f][k]);
    return signedValue(mag, neg, "residual");
  }
};

// The element writers of the encoder and the readers of the decoder.
class PredGeomElementWriter : public PredGeomSyntax<EntropyEncodeIo> {
public:
  PredGeomElementWriter(
    const PredGeomSettings& s, const PredGeomContexts& c,
    EntropyEncoderWrapper* coder)
    : PredGeomSyntax(s, c, EntropyEncodeIo{coder})
  {}

  void encodeQpOffset(int32_t o) { qpOffset(o); }
  void encodeNumDuplicatePoints(int64_t n) { numDuplicatePoints(n); }
  void encodeNumChildren(int n) { numChildren(n); }
  void encodePredMode(int mode) { predMode(mode); }
  void encodePredIdx(int idx) { predIdx(idx); }
  void encodeInterFlag(bool flag, uint32_t history) { interFlag(flag, history); }
  void encodeRefNodeIdx(int idx, bool twoBins) { refNodeIdx(idx, twoBins); }
  void encodePhiMultiplier(int32_t m, bool inter, int refIdx, int predIdx)
  {
    phiMultiplier(m, inter, refIdx, predIdx);
  }
  void encodeResidual(
    const Vec3<int32_t>& res, int mode, int32_t phiMul, int predIdx, bool inter,
    int refIdx)
  {
    residual(res, mode, phiMul, predIdx, inter, refIdx);
  }
  void encodeResR(int32_t r, int32_t phiMul, int predIdx, bool inter, int refIdx)
  {
    resR(r, phiMul, predIdx, inter, refIdx);
  }
  void encodeResPhi(int32_t phi, int predIdx, bool inter, int refIdx)
  {
    resPhi(phi, predIdx, inter, refIdx);
  }
  void encodeResidual2(const Vec3<int32_t>& res) { residual2(res); }
  void encodeEndOfTreesFlag(bool last) { endOfTrees(last); }
  void encodeNode(PredGeomNode n, const PredGeomNodePlace& place) { node(n, place); }
};

class PredGeomElementReader : public PredGeomSyntax<EntropyDecodeIo> {
public:
  PredGeomElementReader(
    const PredGeomSettings& s, const PredGeomContexts& c,
    EntropyDecoderWrapper* coder)
    : PredGeomSyntax(s, c, EntropyDecodeIo{coder})
  {}

  int32_t decodeQpOffset() { return qpOffset(0); }
  int64_t decodeNumDuplicatePoints() { return numDuplicatePoints(0); }
  int decodeNumChildren() { return numChildren(0); }
  int decodePredMode() { return predMode(0); }
  int decodePredIdx() { return predIdx(0); }
  bool decodeInterFlag(uint32_t history) { return interFlag(0, history); }
  int decodeRefNodeIdx(bool twoBins) { return refNodeIdx(0, twoBins); }
  int32_t decodePhiMultiplier(bool inter, int refIdx, int predIdx)
  {
    return phiMultiplier(0, inter, refIdx, predIdx);
  }
  Vec3<int32_t> decodeResidual(int mode, int32_t phiMul, int predIdx, bool inter, int refIdx)
  {
    return residual({0, 0, 0}, mode, phiMul, predIdx, inter, refIdx);
  }
  int32_t decodeResR(int32_t phiMul, int predIdx, bool inter, int refIdx)
  {
    return resR(0, phiMul, predIdx, inter, refIdx);
  }
  int32_t decodeResPhi(int predIdx, bool inter, int refIdx)
  {
    return resPhi(0, predIdx, inter, refIdx);
  }
  Vec3<int32_t> decodeResidual2() { return residual2({0, 0, 0}); }
  bool decodeEndOfTreesFlag() { return endOfTrees(0); }
  PredGeomNode decodeNode(const PredGeomNodePlace& place)
  {
    PredGeomNode n;
    node(n, place);
    return n;
  }
};

}  // namespace zel
