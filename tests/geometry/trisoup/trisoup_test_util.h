#pragma once
// Helpers of the trisoup tests: leaf queues, headers, the unique segments
// of a set of leaves, coders in each bypass layout, and a hand-driven coder
// that replays the bins a test expects.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "entropy/entropydirac.h"
#include "geometry/octree/geometry_octree.h"
#include "geometry/octree/geometry_octree_contexts.h"
#include "geometry/trisoup/geometry_trisoup.h"
#include "geometry/trisoup/geometry_trisoup_raycast.h"
#include "geometry/trisoup/geometry_trisoup_segments.h"
#include "geometry/trisoup/geometry_trisoup_tables.h"
#include "syntax/hls.h"

namespace zel::trisoup_test {

using Bytes = std::vector<uint8_t>;

// Leaves at the given corners, with the given point ranges when known.
inline ringbuf<ZELOctree3Node>
makeLeaves(
  const std::vector<Vec3<int>>& corners,
  const std::vector<std::pair<uint32_t, uint32_t>>& ranges = {})
{
  ringbuf<ZELOctree3Node> q(corners.size() + 2);
  for (size_t i = 0; i < corners.size(); i++) {
    auto& n = q.emplace_back();
    n.pos = corners[i];
    if (i < ranges.size()) {
      n.start = ranges[i].first;
      n.end = ranges[i].second;
    }
  }
  return q;
}

inline GeometryParameterSet
trisoupGps(bool nearCut = false, bool farCut = false)
{
  GeometryParameterSet gps;
  gps.trisoupEnabled = true;
  gps.trisoupNonCubicNodeNearOriginSideEnabled = nearCut;
  gps.trisoupNonCubicNodeFarFromOriginSideEnabled = farCut;
  return gps;
}

// A header for leaves of 2^nodeSizeLog2 with vertices of quantBits bits
// (0: all).
inline GeometryBrickHeader
trisoupGbh(int nodeSizeLog2, int quantBits = 0)
{
  GeometryBrickHeader gbh;
  gbh.trisoupNodeSizeLog2Minus2 = nodeSizeLog2 - 2;
  gbh.trisoupQuantizationBits = quantBits;
  return gbh;
}

// The slice box of a header, near corner and far extent in voxels.
inline void
setSliceBox(GeometryBrickHeader& gbh, Vec3<int> nearCorner, Vec3<int> farExtent)
{
  gbh.trisoupNearCornerBits = 16;
  gbh.trisoupNearCorner = nearCorner;
  gbh.trisoupFarExtentBits = 16;
  gbh.trisoupFarExtent = farExtent;
}

inline std::vector<Vertex>
vertices(const std::vector<Vec3<int>>& positions)
{
  std::vector<Vertex> v;
  for (const auto& p : positions)
    v.push_back({p, 0, 0});
  return v;
}

// The unique edge segments of the leaves in segment order, as the
// reconstruction lists them.
inline std::vector<TrisoupSegment>
uniqueSegments(
  const ringbuf<ZELOctree3Node>& leaves, const GeometryParameterSet& gps,
  const GeometryBrickHeader& gbh, int blockWidth)
{
  std::vector<TrisoupSegment> segs;
  const Box3<int64_t> box = trisoupSliceBox(gbh);
  int n = 0;
  forEachTrisoupNode(leaves, [&](const ZELOctree3Node& node) {
    Vec3<int> start, widths, corners[8];
    nonCubicNode(gps, gbh, node.pos, blockWidth, box, start, widths, corners);
    for (int e = 0; e < 12; e++) {
      TrisoupSegment s;
      s.start = start + corners[kTrisoupEdgeCorners[e][0]];
      s.end = start + corners[kTrisoupEdgeCorners[e][1]];
      s.index = 12 * n + e;
      segs.push_back(s);
    }
    n++;
  });
  std::sort(segs.begin(), segs.end());
  segs.erase(std::unique(segs.begin(), segs.end()), segs.end());
  return segs;
}

//============================================================================
// Coders

// The three bypass layouts: bins with a fresh context, bins without
// update, and the separate chunked bypass stream.
struct Layout {
  bool chunk;
  bool withoutUpdate;
};

inline std::unique_ptr<EntropyEncoderWrapper>
makeEncoder(Layout layout, size_t size = 1 << 20)
{
  auto enc = std::make_unique<EntropyEncoderWrapper>();
  enc->setBuffer(size);
  enc->enableBypassStream(layout.chunk);
  enc->setBypassBinCodingWithoutProbUpdate(layout.withoutUpdate);
  enc->start();
  return enc;
}

inline Bytes
finish(EntropyEncoderWrapper& enc)
{
  const size_t len = enc.stop();
  return Bytes(enc.buffer(), enc.buffer() + len);
}

inline std::unique_ptr<EntropyDecoderWrapper>
makeDecoder(const Bytes& data, Layout layout)
{
  auto dec = std::make_unique<EntropyDecoderWrapper>();
  dec->setBuffer(data.size(), data.data());
  dec->enableBypassStream(layout.chunk);
  dec->setBypassBinCodingWithoutProbUpdate(layout.withoutUpdate);
  dec->start();
  return dec;
}

// A bin the vertex coder is expected to code: through map 'A' (presence),
// 'B' (first vertex bit) or 'C' (second vertex bit) at (ctx1, ctx2),
// through plain context 'x' number ctx1, or 'b' bypass.
struct VertexBin {
  char kind;
  int ctx1;
  int ctx2;
  int bit;
};

inline Bytes
codeVertexBins(const std::vector<VertexBin>& bins, Layout layout)
{
  CtxModelDynamicOBUF model;
  CtxMapDynamicOBUF maps[3];
  maps[0].resetStandalone(11, 128, kTrisoupPresenceRootStates);
  maps[1].resetStandalone(7, 64, kTrisoupVertexBit1RootStates);
  maps[2].resetStandalone(11, 128, kTrisoupVertexBit2RootStates);
  std::vector<uint8_t> pool(kCtxMapLutPoolSize, 0);
  int next = 0;
  std::vector<dirac::SchroContext> ctx(120, dirac::kSchroContextInit);

  auto enc = makeEncoder(layout);
  for (const auto& b : bins) {
    if (b.kind == 'x')
      enc->encode(b.bit, ctx[size_t(b.ctx1)]);
    else if (b.kind == 'b')
      enc->encode(b.bit);
    else
      encodeEvolve(
        enc.get(), maps[b.kind - 'A'], model, b.bit, b.ctx1, b.ctx2, &next, pool.data());
  }
  return finish(*enc);
}

}  // namespace zel::trisoup_test
