#pragma once

// Inter-prediction settings and the brick headers of a coded stream, for
// the tests of inter-predicted and bi-predicted sequences.

#include <map>
#include <vector>

#include "codec/engine_fixture.h"
#include "syntax/io_hls.h"

namespace zel::test {

// The headers of the stream's bricks, as a decoder parses them.
struct Headers {
  std::vector<GeometryBrickHeader> geometry;
  // The frame of each geometry brick, counted in stream order.
  std::vector<size_t> geometryFrame;
  std::vector<AttributeBrickHeader> attributes;
  std::vector<size_t> attributeSlice;  // the geometry brick of each attribute brick
  std::vector<size_t> geometryBytes, attributeBytes;
};

inline Headers
headersOf(const std::vector<PayloadBuffer>& payloads)
{
  Headers h;
  SequenceParameterSet sps;
  GeometryParameterSet gps;
  std::map<int, AttributeParameterSet> aps;
  for (const auto& buf : payloads) {
    switch (buf.type) {
    case kSequenceParameterSet:
      sps = parseSps(buf);
      convertXyzToStv(&sps);
      break;
    case kGeometryParameterSet:
      gps = parseGps(buf);
      convertXyzToStv(sps, &gps);
      break;
    case kAttributeParameterSet: {
      auto a = parseAps(buf);
      convertXyzToStv(sps, &a);
      aps[a.apsId] = a;
      break;
    }
    case kGeometryBrick:
      h.geometry.push_back(parseGbh(sps, gps, buf, nullptr, nullptr));
      h.geometryFrame.push_back(
        h.geometry.size() == 1 ? 0
          : h.geometryFrame.back()
            + (h.geometry.back().frameCtrLsb != h.geometry[h.geometry.size() - 2].frameCtrLsb));
      h.geometryBytes.push_back(buf.size());
      break;
    case kAttributeBrick:
      h.attributes.push_back(parseAbh(sps, aps.at(parseAbhIds(buf).apsId), buf, nullptr));
      h.attributeSlice.push_back(h.geometry.size() - 1);
      h.attributeBytes.push_back(buf.size());
      break;
    default: break;
    }
  }
  return h;
}

inline std::vector<bool>
interFlags(const Headers& h)
{
  std::vector<bool> v;
  for (const auto& g : h.geometry)
    v.push_back(g.interPredFlag);
  return v;
}

// The settings the option validation leaves for octree inter prediction.
inline EncoderParams
interParams(const std::vector<AttrConfig>& attrs = {})
{
  auto p = encoderParams(attrs);
  p.gps.interPredictionEnabled = true;
  p.gps.multiplePlanarEnabled = false;
  p.sps.seqInterPredictionEnabled = true;
  for (auto& aps : p.aps)
    aps.attributeInterPredictionEnabled = true;
  return p;
}

using Src = InterGeomEncOpts::MotionSource;

inline void
useGlobalMotion(EncoderParams& p, Src src, int lpuType)
{
  p.gps.globalMotionEnabled = true;
  p.interGeom.globalMotionSrcType = src;
  p.interGeom.lpuType = InterGeomEncOpts::LPUType(lpuType);
  p.interGeom.deriveGMThreshold = src == Src::InternalLMSGMSrc;
  p.interGeom.globalMotionBlockSize = {0, 0, 64};
  p.interGeom.globalMotionWindowSize = 16;
}

}  // namespace zel::test
