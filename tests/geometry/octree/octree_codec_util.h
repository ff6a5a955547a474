#pragma once
// Helpers of the octree codec tests: configurations, test clouds, and a
// brick coded and decoded through the real header, footer and parameter
// set syntax.

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/IntMath.h"
#include "core/PointSet3.h"
#include "geometry/octree/geometry_octree_decoder.h"
#include "geometry/octree/geometry_octree_encoder.h"
#include "geometry/octree/geometry_octree_streams.h"
#include "syntax/io_hls.h"

namespace zel::octree_test {

struct Config {
  std::string name;
  GeometryParameterSet gps;
  OctreeEncOpts opt;
  SequenceParameterSet sps;
  int streams = 1;
  int sliceQpOffset = 0;
  Vec3<int> sliceOrigin{0, 0, 0};
  Vec3<int> sliceAngularOrigin{0, 0, 0};
};

// The encoder's defaults for an octree: planar mode, direct coding mode 1,
// neighbour contexts over 2^6 nodes with adjacent children.
inline Config
baseConfig(std::string name)
{
  Config c;
  c.name = std::move(name);
  auto& g = c.gps;
  g.sliceOriginLog2ScalePresent = true;
  g.mergeDuplicatedPoints = true;
  g.neighbourAvailBoundaryLog2Minus1 = 6;
  g.inferredDirectCodingMode = 1;
  g.jointTwoPointIdcm = true;
  g.bitwiseOccupancyCoding = true;
  g.adjacentChildContextualization = true;
  g.intra_pred_max_node_size_log2 = 0;
  g.planarEnabled = true;
  g.planarModeThreshold0 = 77;
  g.planarModeThreshold1 = 99;
  g.planarModeThreshold2 = 113;
  g.planarModeIdcmUseMinus1 = 31;
  g.octreeDepthPlanarEligibilityEnabled = true;
  g.octreePlanarDynamicOBUFEligibilityEnabled = true;
  g.multiplePlanarEnabled = true;
  c.sps.bypassBinCodingWithoutProbUpdate = true;
  return c;
}

// Spinning-laser geometry with n lasers from -15 to +15 degrees.
inline void
makeAngular(Config& c, int numLasers, Vec3<int> head, int numPhi = 1800)
{
  auto& g = c.gps;
  g.angularEnabled = true;
  g.lidarHeadPosition = head;
  g.lasersTheta.clear();
  g.lasersZ.clear();
  g.lasersNumPhiPerTurn.clear();
  for (int i = 0; i < numLasers; i++) {
    const double deg = numLasers == 1 ? 0.0 : -15.0 + 30.0 * i / (numLasers - 1);
    g.lasersTheta.push_back(int(std::lround(std::tan(deg * M_PI / 180) * 262144)));
    g.lasersZ.push_back((i % 3) - 1);
    g.lasersNumPhiPerTurn.push_back(numPhi);
  }
  c.opt.qtbt.angularEnabled = true;
  c.opt.qtbt.angularMaxNodeMinDimLog2ToSplitZ = 8;
  c.opt.qtbt.angularMaxDiffToSplitZ = 1;
  // Level-based planar eligibility and the dynamic planar maps are not
  // angular tools.
  g.octreePlanarDynamicOBUFEligibilityEnabled = false;
}

//============================================================================
// Clouds

inline ZELPointSet3
randomCloud(std::mt19937& rng, int n, int bits)
{
  ZELPointSet3 pc;
  pc.resize(size_t(n));
  for (int i = 0; i < n; i++)
    for (int k = 0; k < 3; k++)
      pc[i][k] = int(rng() & ((1u << bits) - 1));
  return pc;
}

// A surface z = f(x, y) sampled on a grid: dense and locally planar.
inline ZELPointSet3
surfaceCloud(int side, int step = 1)
{
  ZELPointSet3 pc;
  for (int x = 0; x < side; x += step)
    for (int y = 0; y < side; y += step) {
      const double z = 0.3 * side + 0.15 * side * std::sin(x * 0.07) * std::cos(y * 0.05);
      pc.positions.push_back({x, y, int(z)});
      if ((x + y) % 7 == 0)
        pc.positions.push_back({x, y, int(z) + 1});
    }
  return pc;
}

// Rings of a spinning laser sensor at head, one per laser of the config.
inline ZELPointSet3
lidarCloud(const Config& c, int perRing, std::mt19937& rng)
{
  ZELPointSet3 pc;
  const auto& g = c.gps;
  const Vec3<int> head = g.lidarHeadPosition;
  for (size_t l = 0; l < g.lasersTheta.size(); l++) {
    const double tanT = g.lasersTheta[l] / 262144.0;
    for (int i = 0; i < perRing; i++) {
      const double phi = 2 * M_PI * i / perRing;
      const double r = 200 + 150 * std::sin(3 * phi) + double(rng() % 40);
      Vec3<int> p(
        int(std::lround(head[0] + r * std::cos(phi))),
        int(std::lround(head[1] + r * std::sin(phi))),
        int(std::lround(head[2] + r * tanT + g.lasersZ[l] / 8.0)));
      if (p[0] >= 0 && p[1] >= 0 && p[2] >= 0)
        pc.positions.push_back(p);
    }
  }
  return pc;
}

inline void
addAttributes(ZELPointSet3& pc)
{
  pc.setColorsPresent(true);
  pc.setReflectancesPresent(true);
  for (size_t i = 0; i < pc.getPointCount(); i++) {
    const auto& p = pc[i];
    pc.getColor(i) = Vec3<uint16_t>(uint16_t(p[0]), uint16_t(p[1]), uint16_t(p[2]));
    pc.getReflectance(i) = uint16_t(p[0] + p[1] + p[2]);
  }
}

//============================================================================
// Bricks

struct Brick {
  PayloadBuffer payload;
  ZELPointSet3 reconstruction;
  GeometryBrickHeader header;  // as the encoder completed it
  int streamsUsed = 0;
};

inline Vec3<int>
rootSizeOf(const Config& c, const ZELPointSet3& pc)
{
  Vec3<int> root(1, 1, 1);
  for (size_t i = 0; i < pc.getPointCount(); i++)
    for (int k = 0; k < 3; k++)
      root[k] = std::max(root[k], ilog2(uint32_t(std::max(pc[i][k], 1))) + 1);
  if (c.gps.trisoupEnabled)
    root = max(root, Vec3<int>(2));
  if (!c.gps.qtbtEnabled) {
    const int m = std::max({root[0], root[1], root[2]});
    root = Vec3<int>(m);
  }
  return root;
}

// The references of an inter-predicted brick, in frame coordinates (the
// slice origin added), with the global-motion settings of the brick.
struct InterInput {
  CloudFrame reference;
  ZELPointSet3 second;  // the second reference, when bi
  bool bi = false;
  InterGeomEncOpts opts;
  int lpuType = 0;
  std::vector<int> blockSize{0, 0, 0};
};

// Codes pc as one geometry brick with the given contexts; inter predicted
// from inter when given.
inline Brick
encodeBrick(const Config& c, ZELPointSet3 pc, GeometryOctreeContexts& ctx,
            bool continuation = false, const InterInput* inter = nullptr)
{
  Brick b;
  GeometryBrickHeader& gbh = b.header;
  gbh.sliceOrigin = c.sliceOrigin;
  gbh.sliceOriginBitsMinus1 = 31;
  gbh.sliceAngularOrigin = c.sliceAngularOrigin;
  gbh.rootNodeSizeLog2 = rootSizeOf(c, pc);
  gbh.numExtraOctreeStreamLevels = c.streams - 1;
  gbh.positionSliceQpOffset = c.sliceQpOffset;
  gbh.entropyContinuationFlag = continuation;
  CloudFrame ref;
  BiPredictionEncodeParams biPred;
  if (inter) {
    gbh.interPredFlag = true;
    gbh.biPredFlag = inter->bi;
    gbh.lpuType = inter->lpuType;
    gbh.globalMotionBlockSize = inter->blockSize;
    ref = inter->reference;
    biPred.referenceCloud = inter->second;
  }

  std::vector<std::unique_ptr<EntropyEncoderWrapper>> coders;
  for (int i = 0; i < c.streams; i++) {
    auto e = std::make_unique<EntropyEncoderWrapper>();
    e->setBuffer(12 * pc.getPointCount() + 1024);
    e->enableBypassStream(c.sps.cabac_bypass_stream_enabled_flag);
    e->setBypassBinCodingWithoutProbUpdate(c.sps.bypassBinCodingWithoutProbUpdate);
    e->start();
    coders.push_back(std::move(e));
  }

  encodeGeometryOctree(
    c.opt, c.gps, gbh, pc, ctx, coders, ref, c.sps, inter ? inter->opts : InterGeomEncOpts(),
    biPred);
  b.streamsUsed = int(coders.size());
  gbh.footer.pointCountMinus1 = int(pc.getPointCount()) - 1;
  b.reconstruction = std::move(pc);

  b.payload = PayloadBuffer(kGeometryBrick);
  write(c.sps, c.gps, gbh, &b.payload);
  const auto data = joinOctreeStreams(coders, c.sps.cabac_bypass_stream_enabled_flag);
  b.payload.insert(b.payload.end(), data.begin(), data.end());
  write(c.gps, gbh, gbh.footer, &b.payload);
  return b;
}

// The parameter set as a decoder sees it.
inline GeometryParameterSet
parsedGps(const Config& c)
{
  auto gps = parseGps(write(c.sps, c.gps));
  convertXyzToStv(c.sps, &gps);
  return gps;
}

struct Decoded {
  ZELPointSet3 cloud;
  GeometryBrickHeader header;
};

// Decodes a brick payload; skip > 0 decodes partially.  An inter brick
// takes its references from inter.
inline Decoded
decodeBrick(
  const Config& c, const GeometryParameterSet& gps, const PayloadBuffer& payload,
  GeometryOctreeContexts& ctx, int skip = 0, const InterInput* inter = nullptr)
{
  Decoded d;
  int headBytes = 0, footBytes = 0;
  d.header = parseGbh(c.sps, gps, payload, &headBytes, &footBytes);
  const auto* data = reinterpret_cast<const uint8_t*>(payload.data()) + headBytes;
  const size_t len = payload.size() - size_t(headBytes) - size_t(footBytes);

  EntropyDecoderWrapper dec;
  dec.setBuffer(len, data);
  dec.enableBypassStream(c.sps.cabac_bypass_stream_enabled_flag);
  dec.setBypassBinCodingWithoutProbUpdate(c.sps.bypassBinCodingWithoutProbUpdate);
  dec.start();

  const ZELPointSet3 noRef;
  const CloudFrame* ref = inter ? &inter->reference : nullptr;
  const ZELPointSet3& second = inter ? inter->second : noRef;
  const Vec3<int> origin = c.sps.seqOrigin;
  if (skip)
    decodeGeometryOctreeScalable(gps, d.header, skip, d.cloud, ctx, dec, ref, second, origin);
  else
    decodeGeometryOctree(gps, d.header, d.cloud, ctx, dec, ref, second, origin);
  return d;
}

}  // namespace zel::octree_test
