#pragma once

// Tools for the prediction-tree tests: a recording Io that lists every bin
// with the context it used, a forest writer built on the element writers,
// and the decode of a forest.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "core/PointSet3.h"
#include "entropy/entropydirac.h"
#include "geometry/predictive/geometry_predictive_contexts.h"
#include "geometry/predictive/geometry_predictive_decoder.h"
#include "geometry/predictive/geometry_predictive_predictor.h"
#include "geometry/predictive/geometry_predictive_syntax.h"
#include "syntax/hls.h"

namespace zel::test {

// One bin: its value and its context, null for a bypass bin.
struct RecordedBin {
  int bit;
  const dirac::SchroContext* ctx;

  bool operator==(const RecordedBin&) const = default;
};

inline std::ostream&
operator<<(std::ostream& os, const RecordedBin& b)
{
  return os << b.bit << "@" << (b.ctx ? "ctx" : "bypass");
}

// Codes nothing; lists the bins an encoder would code.  The exp-Golomb
// code is the wrapper's, bin by bin.
struct RecordingIo {
  static constexpr bool kEncoder = true;
  std::vector<RecordedBin>* bins;

  int bit(int b, dirac::SchroContext& ctx)
  {
    bins->push_back({b, &ctx});
    return b;
  }
  int bypass(int b)
  {
    bins->push_back({b, nullptr});
    return b;
  }
  uint32_t expGolomb(uint32_t v, int k, dirac::SchroContext& ctx)
  {
    uint32_t rest = v;
    while (rest >= (uint32_t(1) << k)) {
      bit(1, ctx);
      rest -= uint32_t(1) << k;
      k++;
    }
    bit(0, ctx);
    for (int b = k - 1; b >= 0; b--)
      bypass(int((rest >> b) & 1));
    return v;
  }
};

// A syntax coder over the recording Io, with its own bin list.
struct Recorder {
  std::vector<RecordedBin> bins;
  PredGeomSyntax<RecordingIo> syntax;

  explicit Recorder(const PredGeomSettings& s, const PredGeomContexts& c = {})
    : syntax(s, c, RecordingIo{&bins})
  {}

  PredGeomContexts& ctx() { return syntax.ctx; }
};

// Settings of a Cartesian tree with the given residual widths.
inline PredGeomSettings
cartesianSettings(int bits = 3)
{
  PredGeomSettings s;
  for (int k = 0; k < 3; k++)
    s.numBits[k] = bits;
  return s;
}

// A tree as its nodes in coding order (depth first, last pushed child
// first).
using Tree = std::vector<PredGeomNode>;

// The entropy settings of a test stream.
struct StreamModes {
  bool bypassStream = false;
  bool bypassWithoutUpdate = true;
};

// Writes trees and their end flags with the element writers, placing each
// node as the coders do.  contexts is read and receives the adapted state.
inline std::vector<uint8_t>
writeForest(
  const PredGeomSettings& s, const std::vector<Tree>& trees, bool inter,
  bool twoBinRefIdx, PredGeomContexts& contexts, StreamModes modes = {})
{
  EntropyEncoderWrapper enc;
  enc.setBuffer(1 << 16);
  enc.enableBypassStream(modes.bypassStream);
  enc.setBypassBinCodingWithoutProbUpdate(modes.bypassWithoutUpdate);
  enc.start();
  PredGeomElementWriter w(s, contexts, &enc);
  for (size_t t = 0; t < trees.size(); t++) {
    PredGeomTreePlaces places(s, inter, twoBinRefIdx);
    for (const auto& n : trees[t]) {
      w.encodeNode(n, places.next());
      places.coded(n.inter);
    }
    w.encodeEndOfTreesFlag(t + 1 == trees.size());
  }
  contexts = w.ctx;
  const size_t n = enc.stop();
  return std::vector<uint8_t>(enc.buffer(), enc.buffer() + n);
}

inline std::vector<uint8_t>
writeForest(
  const PredGeomSettings& s, const std::vector<Tree>& trees, bool inter = false,
  bool twoBinRefIdx = false)
{
  PredGeomContexts ctx;
  return writeForest(s, trees, inter, twoBinRefIdx, ctx);
}

struct DecodedSlice {
  std::vector<Vec3<int32_t>> positions;
  std::vector<Vec3<int32_t>> spherical;
};

// Decodes a forest of gbh's point count with decodePredictiveGeometry.
inline DecodedSlice
decodeForest(
  const GeometryParameterSet& gps, const GeometryBrickHeader& gbh,
  const std::vector<uint8_t>& data, PredGeomPredictor& predictor,
  PredGeomContexts& contexts, StreamModes modes = {})
{
  EntropyDecoderWrapper dec;
  dec.setBuffer(data.size(), data.data());
  dec.enableBypassStream(modes.bypassStream);
  dec.setBypassBinCodingWithoutProbUpdate(modes.bypassWithoutUpdate);
  dec.start();
  ZELPointSet3 cloud;
  DecodedSlice out;
  decodePredictiveGeometry(gps, gbh, cloud, &out.spherical, predictor, contexts, dec);
  out.positions = cloud.positions;
  return out;
}

inline DecodedSlice
decodeForest(
  const GeometryParameterSet& gps, const GeometryBrickHeader& gbh,
  const std::vector<uint8_t>& data)
{
  PredGeomPredictor predictor;
  PredGeomContexts ctx;
  return decodeForest(gps, gbh, data, predictor, ctx);
}

// A node with the given elements; the rest 0.
inline PredGeomNode
node(int numChildren, int mode, Vec3<int32_t> residual, int64_t numDuplicates = 0)
{
  PredGeomNode n;
  n.numChildren = numChildren;
  n.mode = mode;
  n.residual = residual;
  n.numDuplicates = numDuplicates;
  return n;
}

inline PredGeomNode
angularNode(
  int numChildren, int mode, int32_t phiMul, Vec3<int32_t> residual,
  Vec3<int32_t> residual2 = {0, 0, 0})
{
  PredGeomNode n = node(numChildren, mode, residual);
  n.phiMul = phiMul;
  n.residual2 = residual2;
  return n;
}

inline PredGeomNode
interNode(int numChildren, int refIdx, Vec3<int32_t> residual)
{
  PredGeomNode n = angularNode(numChildren, 1, 0, residual);
  n.inter = true;
  n.refIdx = refIdx;
  return n;
}

inline size_t
pointCount(const std::vector<Tree>& trees)
{
  size_t n = 0;
  for (const auto& t : trees)
    for (const auto& nd : t)
      n += 1 + size_t(nd.numDuplicates);
  return n;
}

}  // namespace zel::test
