#pragma once

// Settings, clouds and callback sinks for the engine's tests.  The
// settings are given in the stored forms the option validation leaves
// (counts minus one, QPs minus four, ...), so that they reach the engine
// as the program would hand them over.

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "codec/decoder.h"
#include "codec/encoder.h"
#include "syntax/PayloadBuffer.h"

namespace zel::test {

enum class Attr { Colour, Reflectance };

struct AttrConfig {
  Attr kind;
  AttributeEncoding transform;
  int qp;
  int levelOfDetailCount;
  int bitdepth;
  std::string name;  // "color" or "reflectance" when empty

  AttrConfig(
    Attr k = Attr::Colour, AttributeEncoding t = AttributeEncoding::Pred,
    int q = 4, int lods = 1, int bd = 8, std::string n = "")
    : kind(k), transform(t), qp(q), levelOfDetailCount(lods), bitdepth(bd)
    , name(std::move(n))
  {}
};

inline AttributeDescription
describe(const AttrConfig& c)
{
  AttributeDescription desc;
  desc.bitdepth = c.bitdepth;
  if (c.kind == Attr::Colour) {
    desc.numDimensionsMinus1 = 2;
    desc.label.knownLabel = AttributeLabel::kColour;
    desc.params.cicpParametersPresent = true;
    desc.params.colourMatrix = ColourMatrix::Identity;
    desc.params.cicpColourPrimaries = 2;
    desc.params.cicpTransferCharacteristics = 2;
  } else {
    desc.numDimensionsMinus1 = 0;
    desc.label.knownLabel = AttributeLabel::kReflectance;
    desc.params.colourMatrix = ColourMatrix::Unspecified;
  }
  return desc;
}

inline AttributeParameterSet
parameterSet(const AttrConfig& c)
{
  AttributeParameterSet aps;
  aps.transformType = c.transform;
  aps.qpMinus4 = c.qp - 4;
  aps.numberOfNearestNeighborsInPredictionMinus1 = 2;
  aps.max_num_direct_predictors = 3;
  aps.adaptivePredictionThreshold = 64;
  aps.intraLodSearchRange = -1;
  aps.interLodSearchRange = -1;
  aps.predictionWithDistributionEnabled = true;
  aps.lod_neigh_bias = {1, 1, 1};
  aps.levelOfDetailCount = c.levelOfDetailCount;
  aps.intraLodPredictionSkipLayers = -1;
  aps.quantNeighWeight[0] = 16;
  aps.quantNeighWeight[1] = 8;
  aps.quantNeighWeight[2] = 4;
  aps.lastComponentPredictionEnabled = true;
  aps.attrInterPredSearchRange = 128;
  aps.rahtInterPredictionType = 0;
  aps.max_neigh_rangeMinus1 = 4;
  if (c.transform == AttributeEncoding::Lift)
    aps.adaptivePredictionThreshold = 0;
  if (c.transform == AttributeEncoding::Raw
      || c.transform == AttributeEncoding::RAHT) {
    aps.levelOfDetailCount = 0;
    aps.adaptivePredictionThreshold = 0;
  }
  if (c.kind == Attr::Reflectance)
    aps.qpChromaOffset = 0;
  return aps;
}

// The default geometry settings in their stored forms: octree with
// QtBt, planar mode and bitwise occupancy, duplicates merged.
inline EncoderParams
encoderParams(const std::vector<AttrConfig>& attrs = {})
{
  EncoderParams p;
  auto& gps = p.gps;
  gps.qtbtEnabled = true;
  gps.bitwiseOccupancyCoding = true;
  gps.mergeDuplicatedPoints = true;
  gps.inferredDirectCodingMode = 0;
  gps.jointTwoPointIdcm = true;
  gps.planarEnabled = true;
  gps.octreeDepthPlanarEligibilityEnabled = true;
  gps.octreePlanarDynamicOBUFEligibilityEnabled = true;
  gps.multiplePlanarEnabled = true;
  gps.planarModeThreshold0 = 77;
  gps.planarModeThreshold1 = 99;
  gps.planarModeThreshold2 = 113;
  gps.planarModeIdcmUseMinus1 = -1;
  gps.positionBaseQpFreqLog2 = 8;
  gps.positionAzimuthScaleLog2 = 5;
  gps.positionAzimuthSpeedMinus1 = 362;
  gps.octreeAngularExtension = true;
  gps.interAzimScaleLog2 = 1;
  gps.predictionPeriod = 1;
  p.gbh.positionSliceQpFreqLog2 = -8;
  p.sps.bypassBinCodingWithoutProbUpdate = true;
  p.partition.partitionMethod = PartitionMethod::None;
  p.attrInterPredTranslationThresh = 1000;

  for (const auto& a : attrs) {
    const std::string name = !a.name.empty()
      ? a.name
      : (a.kind == Attr::Colour ? "color" : "reflectance");
    const int index = int(p.aps.size());
    p.attributeIndexByName[name] = index;
    p.sps.attributeSets.push_back(describe(a));
    p.aps.push_back(parameterSet(a));
    p.attributeParams.emplace_back();
  }
  return p;
}

// Trisoup slices of 2^nodeSizeLog2, as the option validation leaves them,
// with the option defaults of the trisoup tools.
inline void
useTrisoup(EncoderParams& p, int nodeSizeLog2)
{
  p.trisoupNodeSizeLog2 = {nodeSizeLog2};
  p.gps.trisoupEnabled = true;
  p.octree.qtbt.trisoupEnabled = true;
  p.gps.mergeDuplicatedPoints = true;
  p.gps.inferredDirectCodingMode = 0;
  p.gps.trisoupNonCubicNodeNearOriginSideEnabled = true;
  p.gps.trisoupNonCubicNodeFarFromOriginSideEnabled = true;
  p.gbh.trisoupCentroidResidualEnabled = true;
  p.gbh.trisoupHaloEnabled = true;
  p.gbh.trisoupAdaptiveHaloEnabled = true;
  p.gbh.trisoupFineRayTracingEnabled = true;
}

// A cloud of n points: random positions within a cube of side `extent`
// above `origin`, with colours and reflectances that vary smoothly with
// position so that prediction has something to find.
inline ZELPointSet3
randomCloud(
  size_t n, int extent, uint32_t seed, Vec3<int> origin = {0, 0, 0},
  bool colours = true, bool reflectances = true)
{
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> coord(0, extent - 1);
  ZELPointSet3 cloud;
  cloud.setColorsPresent(colours);
  cloud.setReflectancesPresent(reflectances);
  cloud.resize(n);
  for (size_t i = 0; i < n; i++) {
    const Vec3<int> pos(
      origin[0] + coord(gen), origin[1] + coord(gen), origin[2] + coord(gen));
    cloud[i] = pos;
    if (colours)
      cloud.getColor(i) = {
        uint16_t((pos[0] * 3) & 255), uint16_t((pos[1] * 5 + 17) & 255),
        uint16_t((pos[2] * 7 + 101) & 255)};
    if (reflectances)
      cloud.getReflectance(i) = uint16_t((pos[0] + pos[1] + pos[2]) & 255);
  }
  return cloud;
}

// Points on the surface of a sphere: a dense, structured cloud.
inline ZELPointSet3
sphereCloud(int radius, Vec3<int> centre, bool colours = true, bool reflectances = true)
{
  ZELPointSet3 cloud;
  cloud.setColorsPresent(colours);
  cloud.setReflectancesPresent(reflectances);
  const int r2lo = (radius - 1) * (radius - 1), r2hi = radius * radius;
  for (int x = -radius; x <= radius; x++)
    for (int y = -radius; y <= radius; y++)
      for (int z = -radius; z <= radius; z++) {
        const int d2 = x * x + y * y + z * z;
        if (d2 < r2lo || d2 >= r2hi)
          continue;
        const size_t i = cloud.getPointCount();
        cloud.resize(i + 1);
        cloud[i] = {centre[0] + x, centre[1] + y, centre[2] + z};
        if (colours)
          cloud.getColor(i) = {
            uint16_t(128 + x), uint16_t(128 + y), uint16_t(128 + z)};
        if (reflectances)
          cloud.getReflectance(i) = uint16_t(x * x + z);
      }
  return cloud;
}

// The payload damaged the trial-th way: cut in half for trial 0, else
// with `trial` bits flipped at random.
inline PayloadBuffer
damaged(PayloadBuffer buf, int trial, std::mt19937& rng)
{
  if (trial == 0)
    buf.resize(buf.size() / 2);
  else
    for (int f = 0; f < trial; f++)
      buf[rng() % buf.size()] ^= char(1 << (rng() % 8));
  return buf;
}

struct PayloadCollector : ZELKOREncoder3::Callbacks {
  std::vector<PayloadBuffer> payloads;
  std::vector<ZELPointSet3> recoloured;
  std::vector<Vec3<int32_t>> recolouredOrigins;

  void onOutputBuffer(const PayloadBuffer& buf) override
  {
    payloads.push_back(buf);
  }

  void onPostRecolour(
    const ZELPointSet3& slice, const Vec3<int32_t>& sliceOrigin) override
  {
    recoloured.push_back(slice);
    recolouredOrigins.push_back(sliceOrigin);
  }
};

struct FrameCollector : ZELKORDecoder3::Callbacks {
  std::vector<CloudFrame> frames;

  void onOutputCloud(const CloudFrame& frame) override { frames.push_back(frame); }
};

// What a stream decodes to: the frames output, the result of the first
// call that did not return 0 (else 0), and what the decoder wrote on
// standard error.
struct DecodedStream {
  int result = 0;
  std::vector<CloudFrame> frames;
  std::string err;
};

// Feeds every payload, then the end of the stream, with the decoder's
// output captured.
inline DecodedStream
decodeCaptured(
  const std::vector<PayloadBuffer>& payloads, const DecoderParams& dp = DecoderParams())
{
  DecodedStream d;
  FrameCollector sink;
  ZELKORDecoder3 decoder{dp};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (const auto& buf : payloads)
    if ((d.result = decoder.decompress(&buf, &sink)) != 0)
      break;
  if (d.result == 0)
    d.result = decoder.decompress(nullptr, &sink);
  testing::internal::GetCapturedStdout();
  d.err = testing::internal::GetCapturedStderr();
  d.frames = std::move(sink.frames);
  return d;
}

}  // namespace zel::test
