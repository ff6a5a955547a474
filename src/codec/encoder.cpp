#include "codec/encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "attribute/AttributeEncoder.h"
#include "codec/coordinate_conversion.h"
#include "codec/engine_common.h"
#include "core/IntMath.h"
#include "core/Rational.h"
#include "core/zel_chrono.h"
#include "entropy/entropydirac.h"
#include "geometry/octree/geometry_octree_angular.h"
#include "geometry/octree/geometry_octree_encoder.h"
#include "geometry/octree/geometry_octree_streams.h"
#include "geometry/predictive/geometry_predictive_encoder.h"
#include "geometry/trisoup/geometry_trisoup_encoder.h"
#include "syntax/io_hls.h"

namespace zel {

namespace {

// A geometry brick's footer carries the point count minus one in 24 bits.
constexpr size_t kMaxBrickPoints = size_t(1) << 24;

// The payload count field of the tile inventory has sixteen bits.
constexpr size_t kMaxTiles = 65535;

constexpr int32_t kIntMax = std::numeric_limits<int32_t>::max();

// floor(log2 |v|), 0 for 0 and 1; the magnitude of INT32_MIN is taken
// without overflow.
int
ilog2Abs(int32_t v)
{
  const uint32_t m = v < 0 ? 0u - uint32_t(v) : uint32_t(v);
  return std::max(0, ilog2(m));
}

// A coordinate derived in double precision that must fit the 32-bit
// coordinates of the bitstream.
int32_t
toCoordinate(double v, const char* what)
{
  if (!(v >= double(std::numeric_limits<int32_t>::min()) && v <= double(kIntMax)))
    throw std::runtime_error(
      std::string(what) + " outside the 32-bit coordinate range");
  return int32_t(v);
}

// The low `bits` bits of a counter (a frame counter or a tile id).
int
counterBits(int counter, int bits)
{
  if (bits <= 0)
    return 0;
  if (bits >= 32)
    return counter;
  return int(uint32_t(counter) & ((uint32_t(1) << bits) - 1));
}

}  // namespace

//============================================================================

ZELKOREncoder3::ZELKOREncoder3()
  : releaseContextsFromPoints(kReleaseContextsFromPoints)
  , octreeContexts(std::make_unique<GeometryOctreeContexts>())
  , predGeomContexts(std::make_unique<PredGeomContexts>())
{}

ZELKOREncoder3::~ZELKOREncoder3() = default;

void
ZELKOREncoder3::setUpFirstFrame(const ZELPointSet3& input, EncoderParams* params)
{
  auto& p = *params;
  auto& gps = p.gps;

  inputSampleScale = 1.0;
  if (gps.geomTreeType && gps.angularEnabled) {
    inputSampleScale = p.codingScale;
    p.codingScale = p.codingScale / p.sequenceScale;
    p.sequenceScale = 1.0;
  }
  deriveParameterSets(params);
  fixupParameterSets(params);
  frameCodingScale = p.codingScale;

  // The sequence bounding box, in input units.
  auto& sps = p.sps;
  Box3<double> box;
  bool sizeGiven = false;
  for (int k = 0; k < 3; k++) {
    if (sps.seqSizeWhd[k] != 0) {
      sizeGiven = sps.seqSizeWhd[k] > 0;
      break;
    }
  }
  if (p.autoSeqBbox) {
    if (input.getPointCount() == 0)
      throw std::runtime_error("empty first frame");
    const auto b = input.computeBoundingBox();
    for (int k = 0; k < 3; k++) {
      box.min[k] = b.min[k];
      box.max[k] = b.max[k];
    }
  } else {
    const Vec3<int> size = sizeGiven ? sps.seqSizeWhd : Vec3<int>(2097151);
    for (int k = 0; k < 3; k++) {
      box.min[k] = sps.seqOrigin[k];
      box.max[k] = double(sps.seqOrigin[k]) + double(size[k]) - 1;
    }
  }

  const Rational g = sps.globalScale;
  Vec3<int32_t> origin, size;
  for (int k = 0; k < 3; k++) {
    const int64_t o = toCoordinate(
      std::round(box.min[k] * p.sequenceScale), "sequence bounding box");
    const int64_t m = toCoordinate(
      std::round(box.max[k] * p.sequenceScale), "sequence bounding box");
    // The origin moves down to a multiple of the scale's numerator so that
    // it is a whole number of coding units.
    const int64_t r = ((o % g.numerator) + g.numerator) % g.numerator;
    origin[k] = toCoordinate(double(o - r), "sequence bounding box");
    size[k] = toCoordinate(double(m - o + 1 + r), "sequence bounding box");
    codingOrigin[k] = toCoordinate(
      double(origin[k]) / (double(g.numerator) / double(g.denominator)),
      "coding origin");
  }
  sps.seqOrigin = origin;
  sps.seqSizeWhd = size;
  sps.seqOriginBits =
    std::max({ilog2Abs(origin[0]), ilog2Abs(origin[1]), ilog2Abs(origin[2])}) + 1;
  sps.seqSizeBits = sizeGiven
    ? std::max({ilog2Abs(size[0]), ilog2Abs(size[1]), ilog2Abs(size[2])}) + 1
    : 0;

  // Angular origins in coding coordinates.
  for (int k = 0; k < 3; k++)
    gps.lidarHeadPosition[k] = int32_t(
      uint32_t(toCoordinate(gps.lidarHeadPosition[k] * p.codingScale, "angular origin"))
      - uint32_t(codingOrigin[k]));
  codedSliceAngularOrigins.clear();
  for (size_t i = 0; i + 2 < p.sliceAngularOrigins.size(); i += 3) {
    Vec3<int32_t> o;
    for (int k = 0; k < 3; k++)
      o[k] = int32_t(
        uint32_t(toCoordinate(
          p.sliceAngularOrigins[i + k] * p.codingScale, "slice angular origin"))
        - uint32_t(codingOrigin[k]));
    codedSliceAngularOrigins.push_back(o);
  }

  if (gps.angularEnabled) {
    const double s = double(g.numerator) / double(g.denominator);
    const auto& head = gps.lidarHeadPosition;
    auto absDiff = [](int64_t a, int64_t b) { return std::abs(a - b); };
    int64_t r = std::max(
      {absDiff(int64_t((size[0] - 1) / s), head[0]), std::abs(int64_t(head[0])),
       std::abs(int64_t(head[1])), absDiff(int64_t((size[1] - 1) / s), head[1])});
    int64_t phi = 25735;
    if (gps.geomTreeType) {
      phi = int64_t(1) << std::clamp(gps.positionAzimuthScaleLog2 + 12, 0, 30);
      r >>= std::clamp(gps.positionRadiusInvScaleLog2, 0, 62);
    }
    const int lasers = int(gps.lasersTheta.size()) - 1;
    const Box3<int32_t> sphBox{
      {0, 0, 0},
      {int32_t(std::min<int64_t>(r, kIntMax)), int32_t(phi), lasers}};
    const int shift = gps.predGeomAzimuthQuantization ? p.attrSphericalMaxLog2 : 0;
    const auto w = normalisedAxesWeights(sphBox, shift);
    for (auto& aps : p.aps) {
      if (!aps.spherical_coord_flag)
        continue;
      for (int k = 0; k < 3; k++)
        aps.sphericalAxisWeights[k] = w[k];
    }
  }

  attributeContexts.resize(sps.attributeSets.size());

  // Octree global motion takes its motions, or at least its road bands,
  // from the motion file in coding units; predictive geometry takes the
  // file's values as they stand, into its inter reference; trisoup reads
  // none.
  if (gps.globalMotionEnabled && !gps.trisoupEnabled) {
    const bool predictive = gps.geomTreeType;
    auto& motion = predictive ? predGeomPredictor.motion : p.interGeom.motion;
    if (!motionVectorPath.empty()) {
      if (!motion.parseFile(motionVectorPath, predictive ? 1.0 : p.codingScale))
        throw std::runtime_error(
          "motionVectorPath: cannot read the motion file " + motionVectorPath);
      if (motion.numFrames == 0)
        throw std::runtime_error(
          "motionVectorPath: the motion file " + motionVectorPath
          + " holds no whole frame of 14 numbers");
    }
    if (!predictive)
      deriveMotionParams(params);
  }
}

//----------------------------------------------------------------------------

SrcMappedPointSet
ZELKOREncoder3::quantization(const ZELPointSet3& input)
{
  const Box3<int32_t> clamp{{0, 0, 0}, {kIntMax, kIntMax, kIntMax}};
  if (inputSampleScale == 1.0) {
    if (gps->mergeDuplicatedPoints)
      return quantizePositionsUniq(
        float(frameCodingScale), codingOrigin, clamp, input);
    SrcMappedPointSet out;
    quantizePositions(
      float(frameCodingScale), codingOrigin, clamp, input, &out.cloud);
    return out;
  }
  return samplePositionsUniq(
    float(inputSampleScale), float(frameCodingScale), codingOrigin, input);
}

void
ZELKOREncoder3::appendSlice(ZELPointSet3& target)
{
  translatePositions(sliceCloud, sliceOrigin);
  target.append(std::move(sliceCloud));
}

//----------------------------------------------------------------------------

int
ZELKOREncoder3::compress(
  const ZELPointSet3& input,
  EncoderParams* params,
  Callbacks* callbacks,
  CloudFrame* recon)
{
  return compressFrame(input, nullptr, params, callbacks, recon);
}

int
ZELKOREncoder3::compress(
  ZELPointSet3&& input,
  EncoderParams* params,
  Callbacks* callbacks,
  CloudFrame* recon)
{
  return compressFrame(input, &input, params, callbacks, recon);
}

int
ZELKOREncoder3::compressFrame(
  const ZELPointSet3& input,
  ZELPointSet3* takeable,
  EncoderParams* params,
  Callbacks* callbacks,
  CloudFrame* recon)
{
  auto& p = *params;

  // Under bi-prediction frames are coded out of order and carry the
  // number the driver gives them.
  const bool biPred = p.gps.biPredictionEnabled != 0;
  frameCounter = biPred ? biPredParams.frameIndex : frameCounter + 1;

  if (!setUpDone) {
    setUpFirstFrame(input, params);
    setUpDone = true;
  }

  // The road band of this frame, from its own z values, which the next
  // frame's global motion reads.
  if (p.gps.globalMotionEnabled && p.interGeom.deriveGMThreshold && !p.gps.trisoupEnabled) {
    auto& motion = p.gps.geomTreeType ? predGeomPredictor.motion : p.interGeom.motion;
    motion.storeZThresholds(
      frameCounter, deriveZThresholds(input, p.interGeom, p.codingScale));
  }

  sps = &p.sps;
  gps = &p.gps;
  hasColourAttribute = findLabel(sps->attributeSets, AttributeLabel::kColour);
  hasReflectanceAttribute =
    findLabel(sps->attributeSets, AttributeLabel::kReflectance);
  // The geometry coder works on the parameter set exactly as the decoder
  // will parse it, so that fields the set does not carry hold the values
  // the decoder assumes for them.
  codedGps = parseGps(write(*sps, *gps));
  convertXyzToStv(*sps, &codedGps);
  // The sampling of trisoup rays is the encoder's own setting; the brick
  // headers carry the one it picks.
  codedGps.trisoup_sampling_value = gps->trisoup_sampling_value;
  apsList.clear();
  for (const auto& aps : p.aps)
    apsList.push_back(&aps);
  sliceId = 0;
  tileId = 0;
  sliceOrigin = {0, 0, 0};
  firstSliceInFrame = true;

  if (sps->seqInterPredictionEnabled && !recon)
    throw std::runtime_error(
      "a reconstruction frame is needed to keep inter-prediction references");
  if (recon) {
    recon->setParametersFrom(*sps, p.outputFpBits);
    recon->frameNum = frameCounter;
  }

  SrcMappedPointSet q = quantization(input);
  const ZELPointSet3& qCloud = q.cloud;

  callbacks->onOutputBuffer(write(*sps));
  callbacks->onOutputBuffer(write(*sps, *gps));
  for (const auto* aps : apsList)
    callbacks->onOutputBuffer(write(*sps, *aps));

  // Tiles.
  std::vector<std::vector<int32_t>> tiles;
  TileInventory inventory;
  if (p.partition.tileSize == 0) {
    tiles.emplace_back(qCloud.getPointCount());
    for (size_t i = 0; i < tiles[0].size(); i++)
      tiles[0][i] = int32_t(i);
  } else {
    tiles = tilePartition(p.partition, qCloud);
    if (tiles.size() > kMaxTiles)
      throw std::runtime_error(
        "frame of " + std::to_string(tiles.size())
        + " tiles exceeds the 65535 a tile inventory can list");
    const Rational g = sps->globalScale;
    const double s = double(g.numerator) / double(g.denominator);
    for (size_t t = 0; t < tiles.size(); t++) {
      Box3<int32_t> b{Vec3<int32_t>(kIntMax), Vec3<int32_t>(-kIntMax - 1)};
      for (int32_t i : tiles[t]) {
        b.min = min(b.min, qCloud[size_t(i)]);
        b.max = max(b.max, qCloud[size_t(i)]);
      }
      TileInventory::Entry entry;
      entry.tileId = int(t);
      for (int k = 0; k < 3; k++) {
        entry.origin[k] = toCoordinate(std::trunc(b.min[k] * s), "tile origin");
        entry.size[k] = toCoordinate(
          std::ceil(b.max[k] * s) - entry.origin[k] + 1, "tile size");
      }
      inventory.tiles.push_back(entry);
    }
  }

  if (tiles.size() > 1) {
    std::cout << "Tile number: " << tiles.size() << std::endl;
    inventory.spsId = sps->spsId;
    inventory.frameCtrLsbBits = sps->frameCtrLsbBits;
    inventory.frameCtrLsb = counterBits(frameCounter, sps->frameCtrLsbBits);
    inventory.tileIdBits = 0;
    inventory.origin = sps->seqOrigin;
    inventory.originBitsMinus1 = std::max(
      {ilog2Abs(sps->seqOrigin[0]), ilog2Abs(sps->seqOrigin[1]),
       ilog2Abs(sps->seqOrigin[2])});
    int32_t maxOrigin = 1, maxSize = 1;
    for (const auto& e : inventory.tiles) {
      for (int k = 0; k < 3; k++) {
        maxOrigin = std::max(maxOrigin, e.origin[k]);
        maxSize = std::max(maxSize, e.size[k] - 1);
      }
    }
    inventory.tileOriginBitsMinus1 = std::max(0, ilog2(uint32_t(maxOrigin)));
    inventory.tileSizeBitsMinus1 = std::max(0, ilog2(uint32_t(maxSize)));
    callbacks->onOutputBuffer(write(*sps, inventory));
  }

  // Slices.
  const bool trisoupSlices = !p.trisoupNodeSizeLog2.empty();
  const int maxTrisoupLog2 = trisoupSlices
    ? *std::max_element(p.trisoupNodeSizeLog2.begin(), p.trisoupNodeSizeLog2.end())
    : 0;

  std::vector<Partition> slices;
  if (!p.sliceSpanPoints.empty()) {
    int64_t start = 0;
    for (size_t i = 0; i < p.sliceSpanPoints.size(); i++) {
      const int span = p.sliceSpanPoints[i];
      if (span < 0 || start + span > int64_t(qCloud.getPointCount()))
        throw std::runtime_error("sliceSpanPoints does not sum to the point count");
      Partition slice;
      slice.sliceId = int(i);
      slice.tileId = 0;
      slice.pointIndexes.resize(size_t(span));
      for (int j = 0; j < span; j++)
        slice.pointIndexes[j] = int32_t(start + j);
      start += span;
      slices.push_back(std::move(slice));
    }
    if (start != int64_t(qCloud.getPointCount()))
      throw std::runtime_error("sliceSpanPoints does not sum to the point count");
  } else {
    for (size_t t = 0; t < tiles.size(); t++) {
      const auto& tileIndexes = tiles[t];
      const int32_t tid = inventory.tiles.empty() ? 0 : inventory.tiles[t].tileId;
      const bool oneSlice = tileIndexes.size() < size_t(p.partition.sliceMaxPoints)
        || p.partition.partitionMethod == PartitionMethod::None;
      std::vector<Partition> parts;
      if (oneSlice && p.partition.tileSize == 0) {
        // The only tile is the frame in order, and one slice takes it
        // whole: no copy of it is needed to find that slice.
        parts = partitionNone(p.partition, qCloud, tid);
      } else {
        ZELPointSet3 tile = getPartition(qCloud, tileIndexes);
        untranslatePositions(tile, positionBox(tile).min);
        if (oneSlice) {
          parts = partitionNone(p.partition, tile, tid);
        } else {
          switch (p.partition.partitionMethod) {
          case PartitionMethod::UniformGeom:
            parts = partitionByUniformGeom(p.partition, tile, tid, maxTrisoupLog2);
            break;
          case PartitionMethod::UniformOctree:
            parts = partitionByOctreeDepth(p.partition, tile, tid, false);
            break;
          case PartitionMethod::UniformSquare:
            parts = partitionByUniformSquare(p.partition, tile, tid, maxTrisoupLog2);
            break;
          case PartitionMethod::NPointSpans:
            parts = partitionByNpts(p.partition, tile, tid);
            break;
          default:
            throw std::runtime_error(
              "partitionMethod "
              + std::to_string(int(p.partition.partitionMethod))
              + " is not a slicing method");
          }
        }
      }

      auto toFrame = [&](std::vector<int32_t>& indexes) {
        for (auto& i : indexes)
          i = tileIndexes[size_t(i)];
      };
      for (auto& part : parts) {
        toFrame(part.pointIndexes);
        if (trisoupSlices) {
          toFrame(part.borderPointIndexes);
          toFrame(part.cutPointIndexes);
        } else {
          part.borderPointIndexes.clear();
          part.cutPointIndexes.clear();
        }
        slices.push_back(std::move(part));
      }
    }
  }
  std::cout << "Slice number: " << slices.size() << std::endl;
  tiles = std::vector<std::vector<int32_t>>();

  // Frame advance of the inter references.
  if (frameCounter > 0 && !gps->geomTreeType && !gps->trisoupEnabled)
    p.interGeom.motion.frameIdx++;
  if (gps->geomTreeType) {
    if (frameCounter == 0)
      predGeomPredictor.globalMotionEnabled = gps->globalMotionEnabled;
    else
      predGeomPredictor.updateFrame(codedGps);
  }

  // A frame that is not a B frame is predicted from the held anchor.
  if (biPred && !biPredParams.isBFrame) {
    attrInterPredParams.referencePointCloud = biPredParams.attributeState.referencePointCloud;
    referenceFrame.cloud = biPredParams.referenceCloud;
  }
  if (biPred)
    frameAttributeReference.start(std::move(attrInterPredParams.referencePointCloud));

  // The last slice takes over what is left of the frame: the quantised
  // points (and the input, when the caller gave it up) go before its
  // geometry is coded, and neither is copied when the slice is the whole
  // frame in order.
  size_t lastSlice = slices.size();
  for (size_t s = 0; s < slices.size(); s++)
    if (!slices[s].pointIndexes.empty())
      lastSlice = s;

  CloudFrame attributeFrame;
  for (size_t s = 0; s < slices.size(); s++) {
    auto& slice = slices[s];
    // An empty slice would code a point count of minus one; it has nothing
    // to carry, so it is not coded at all.
    if (slice.pointIndexes.empty())
      continue;
    if (slice.pointIndexes.size() > kMaxBrickPoints)
      throw std::runtime_error(
        "slice of " + std::to_string(slice.pointIndexes.size())
        + " points exceeds the 16777216 points of a geometry brick");

    ZELPointSet3 border;
    if (trisoupSlices) {
      border = getPartition(qCloud, slice.borderPointIndexes);
      border.append(getPartition(qCloud, slice.cutPointIndexes));
    }
    // Input points are only recoloured from, which needs an attribute.
    const bool recolours = !sps->attributeSets.empty();
    ZELPointSet3 slicePoints;
    ZELPointSet3 sourcePoints;
    if (s == lastSlice) {
      if (takeable) {
        if (recolours)
          sourcePoints = takePartition(*takeable, q, slice.pointIndexes);
        *takeable = ZELPointSet3();
      } else if (recolours) {
        sourcePoints = getPartition(input, q, slice.pointIndexes);
      }
      slicePoints = takePartition(q.cloud, slice.pointIndexes);
      q = SrcMappedPointSet();
    } else {
      slicePoints = getPartition(qCloud, slice.pointIndexes);
      if (recolours)
        sourcePoints = getPartition(input, q, slice.pointIndexes);
    }
    slice.pointIndexes = std::vector<int32_t>();
    slice.borderPointIndexes = std::vector<int32_t>();
    slice.cutPointIndexes = std::vector<int32_t>();

    sliceId = slice.sliceId;
    tileId = slice.tileId;
    sliceOrigin = positionBox(slicePoints).min;
    angularOrigin = gps->sliceAngularOriginPresent
      ? codedSliceAngularOrigins.at(size_t(sliceId))
      : gps->lidarHeadPosition;

    // The frame's attribute-domain cloud is only kept as a reference.
    compressPartition(
      std::move(slicePoints), std::move(sourcePoints), border, params, callbacks, recon,
      sps->seqInterPredictionEnabled || biPred ? &attributeFrame : nullptr);
  }

  if (!biPred) {
    if (sps->seqInterPredictionEnabled) {
      referenceFrame = *recon;
      attributeReferenceFrame = std::move(attributeFrame);
    }
  } else {
    // The attribute reference a bi-predicted frame leaves is kept with the
    // bi-prediction state, not in attributeReferenceFrame.
    frameAttributeReference.finish(
      attrInterPredParams, biPredParams.attributeState, std::move(attributeFrame.cloud),
      biPredParams.isBFrame);
    if (sps->seqInterPredictionEnabled) {
      if (biPredParams.isBFrame)
        referenceFrame = *recon;
      else if (!gps->geomTreeType)
        // The anchor is held: the second reference of the B frames before
        // it, the first of the frames after them.
        biPredParams.referenceCloud = recon->cloud;
    }
  }

  if (recon && recon->cloud.getPointCount() > 0) {
    const auto b = recon->cloud.computeBoundingBox();
    for (int k = 0; k < 3; k++)
      biPredParams.extent[k] = int32_t(uint32_t(b.max[k]) - uint32_t(b.min[k]));
  } else {
    biPredParams.extent = {0, 0, 0};
  }

  if (recon) {
    if (gps->zCompensationEnabled) {
      const Rational scale(
        int32_t(uint32_t(sps->unitLengthDenominator) * 1000u),
        sps->unitLengthNumerator);
      compensateZCoordinate(
        recon->cloud, gps, scale, gps->lidarHeadPosition,
        recon->outputUnitLength, recon->outputOrigin);
    }
    scaleGeometry(recon->cloud, sps->globalScale, recon->outputFpBits);
  }
  return 0;
}

//----------------------------------------------------------------------------
// One slice

void
ZELKOREncoder3::compressPartition(
  ZELPointSet3 slicePoints,
  ZELPointSet3 sourcePoints,
  const ZELPointSet3& borderPoints,
  EncoderParams* params,
  Callbacks* callbacks,
  CloudFrame* recon,
  CloudFrame* attributeFrame)
{
  auto& p = *params;
  slicePointsGiven = slicePoints.getPointCount();
  sliceCloud = std::move(slicePoints);
  sliceBorderCloud = borderPoints;
  // The slice carries exactly the attributes the sequence codes, as the
  // decoder's slices do, whatever else the input held.
  sliceCloud.setColorsPresent(hasColourAttribute);
  sliceCloud.setReflectancesPresent(hasReflectanceAttribute);

  p.gbh.trisoupNodeSizeLog2Minus2 = 0;
  if (gps->trisoupEnabled && !p.trisoupNodeSizeLog2.empty()) {
    const size_t i =
      std::min(size_t(sliceId), p.trisoupNodeSizeLog2.size() - 1);
    p.gbh.trisoupNodeSizeLog2Minus2 = p.trisoupNodeSizeLog2[i] - 2;
  }

  untranslatePositions(sliceCloud, sliceOrigin);
  untranslatePositions(sliceBorderCloud, sliceOrigin);
  const Box3<int32_t> b = positionBox(sliceCloud);

  p.gbh.trisoupNearCornerBits = 0;
  p.gbh.trisoupNearCorner = {0, 0, 0};
  p.gbh.trisoupFarExtentBits = 0;
  p.gbh.trisoupFarExtent = {0, 0, 0};
  if (gps->trisoupEnabled) {
    const int log2 = std::clamp(p.gbh.trisoupNodeSizeLog2Minus2 + 2, 0, 30);
    const int32_t mask = (int32_t(1) << log2) - 1;
    if (gps->trisoupNonCubicNodeNearOriginSideEnabled) {
      p.gbh.trisoupNearCorner = b.min;
      if ((b.min[0] | b.min[1] | b.min[2]) & mask)
        p.gbh.trisoupNearCornerBits =
          std::max({ilog2Abs(b.min[0]), ilog2Abs(b.min[1]), ilog2Abs(b.min[2])})
          + 1;
    }
    if (gps->trisoupNonCubicNodeFarFromOriginSideEnabled) {
      p.gbh.trisoupFarExtent = b.max - p.gbh.trisoupNearCorner;
      const auto& far = p.gbh.trisoupFarExtent;
      if ((b.max[0] | b.max[1] | b.max[2]) & mask)
        p.gbh.trisoupFarExtentBits =
          std::max({ilog2Abs(far[0]), ilog2Abs(far[1]), ilog2Abs(far[2])}) + 1;
    }
  }

  sliceBoxSize = b.max + Vec3<int32_t>(1, 1, 1);

  // Geometry.
  {
    PayloadBuffer payload(kGeometryBrick);
    const auto start = chrono::utime_inc_children_clock::now();
    encodeGeometryBrick(params, &payload);
    const auto end = chrono::utime_inc_children_clock::now();
    std::cout << "positions bitstream size " << payload.size() << " B ("
              << 8.0 * double(payload.size()) / double(slicePointsGiven)
              << " bpp)\n"
              << "positions processing time (user): "
              << elapsedSeconds(end - start) << " s" << std::endl;
    callbacks->onOutputBuffer(payload);
  }
  releaseContextsAfterSlice(
    sps->entropyContinuationEnabled || sps->InterEntropyContinuationEnabled,
    sliceCloud.getPointCount(), releaseContextsFromPoints, octreeContexts);

  if (p.enforceLevelLimits && sliceCloud.getPointCount() > 1100000)
    throw std::runtime_error(
      "level slice point count limit (1100000) exceeded: "
      + std::to_string(sliceCloud.getPointCount()));

  if ((gps->mergeDuplicatedPoints || gps->trisoupEnabled)
      && sliceCloud.getPointCount() > 0) {
    // A failed transfer would leave the slice without the attribute its
    // bricks are about to code.
    const Vec3<int32_t> offset = wrapSub(codingOrigin, -sliceOrigin);
    const int failed = recolourAll(
      sps->attributeSets, p.recolour, sourcePoints, float(frameCodingScale), offset,
      &sliceCloud);
    if (failed >= 0) {
      std::ostringstream msg;
      msg << "recolouring of the " << sps->attributeSets[size_t(failed)].label
          << " attribute failed";
      throw std::runtime_error(msg.str());
    }
  }
  sourcePoints = ZELPointSet3();

  callbacks->onPostRecolour(sliceCloud, sliceOrigin);

  attributeOut.clear();
  attributeOut.resize(0);
  std::unique_ptr<AttributeEncoderIntf> attrEncoder = makeAttributeEncoder();
  bool anyAttribute = false;
  size_t attributesLeft = p.attributeIndexByName.size();
  for (const auto& [name, index] : p.attributeIndexByName) {
    const auto& desc = sps->attributeSets.at(size_t(index));
    const auto& aps = *apsList.at(size_t(index));
    const auto& opts = p.attributeParams.at(size_t(index));

    PayloadBuffer payload(kAttributeBrick);
    const auto start = chrono::utime_inc_children_clock::now();

    AttributeBrickHeader abh;
    abh.apsId = aps.apsId;
    abh.attrIdx = index;
    abh.sliceId = sliceId;
    abh.qpLayerOffsetsLuma = opts.brickHeader.qpLayerOffsetsLuma;
    abh.qpLayerOffsetsChroma = opts.brickHeader.qpLayerOffsetsChroma;
    // Inter slices may be coded coarser; the shift acts where the
    // parameter set lets slices carry QP deltas.
    int64_t qpShift = lastBrickHeader.interPredFlag ? aps.QPShiftStep : 0;
    if (gps->biPredictionEnabled)
      qpShift *= biPredParams.frameKind;
    abh.attrQpDeltaLuma = int(std::clamp<int64_t>(
      qpShift, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    abh.attrQpDeltaChroma = 0;

    const bool frameFlag =
      aps.transformType == AttributeEncoding::RAHT ? interFrame : attrInterPredAllowed;
    abh.attrInterPredFlag = frameFlag;
    abh.attrInterPredSearchRange = aps.attrInterPredSearchRange;
    abh.attrInterRefUnsuitable = !biPredParams.secondReferenceFlag;
    attrInterPredParams.enableAttrInterPred =
      aps.attributeInterPredictionEnabled && frameFlag;
    AnchorAttributes anchorUse = AnchorAttributes::kUnused;
    if (gps->biPredictionEnabled)
      anchorUse = useHeldAnchor(
        attrInterPredParams, biPredParams.attributeState,
        aps.attributeInterPredictionEnabled, biPredParams.secondReferenceFlag,
        biPredParams.isBFrame, abh.attrInterPredSearchRange);
    else
      biPredParams.attributeState.enableAttrInterPred = false;
    setRahtInterPrediction(attrInterPredParams, apsAsCoded(*sps, aps), desc);
    attrInterPredParams.enableSliceRdo =
      opts.attrInterIntraSliceRDO && aps.attributeInterPredictionEnabled;

    // The positions of a spherical set come back after its attributes.
    std::vector<Vec3<int32_t>> cartesian;
    if (aps.spherical_coord_flag) {
      cartesian = sliceCloud.positions;
      toAttributeSphericalPositions(
        sliceCloud, sphericalPositions, *gps, lastBrickHeader, aps,
        attrInterPredParams.enableAttrInterPred
          || biPredParams.attributeState.enableAttrInterPred,
        sphericalOffset, attrInterPredParams.referencePointCloud);
    }

    if (aps.sliceDist2DeltasPresent)
      abh.attrDist2Delta =
        estimateDist2(sliceCloud, 100, 128, opts.dist2PercentileEstimate)
        - aps.dist2;

    if (!attrEncoder->isReusable(aps, abh))
      attrEncoder = makeAttributeEncoder();

    if (!aps.spherical_coord_flag)
      translatePositions(sliceCloud, sliceOrigin);
    if (sps->seqInterPredictionEnabled) {
      // Only the reference points inside the slice's box can be neighbours.
      if (gps->biPredictionEnabled) {
        frameAttributeReference.setBrickReference(
          attrInterPredParams, biPredParams.attributeState, anchorUse,
          positionBox(sliceCloud));
      } else {
        attrInterPredParams.referencePointCloud = attributeReferenceFrame.cloud;
        cropToBox(attrInterPredParams.referencePointCloud, positionBox(sliceCloud));
      }
    }
    if (onAttributeReference)
      onAttributeReference(attrInterPredParams, sliceCloud);

    attrEncoder->encode(
      *sps, desc, aps, abh, attributeContexts.at(size_t(index)), sliceCloud,
      &payload, attrInterPredParams);

    // The levels of detail the last attribute built serve no other: they
    // go before the slice is copied below.
    if (--attributesLeft == 0)
      attrEncoder.reset();

    // What the next slice and frame predict from, exactly as the decoder
    // will hold it; under bi-prediction the frame's end sets it.
    if (attributeFrame)
      attributeOut = sliceCloud;
    if (!gps->biPredictionEnabled)
      attrInterPredParams.referencePointCloud = sliceCloud;
    if (aps.spherical_coord_flag)
      sliceCloud.positions = std::move(cartesian);
    else
      untranslatePositions(sliceCloud, sliceOrigin);
    anyAttribute = true;

    const auto end = chrono::utime_inc_children_clock::now();
    std::cout << desc.label << "s bitstream size " << int(payload.size())
              << " B (" << 8.0 * double(payload.size()) / double(slicePointsGiven)
              << " bpp)\n"
              << desc.label << "s processing time (user): "
              << elapsedSeconds(end - start) << " s" << std::endl;
    callbacks->onOutputBuffer(payload);
  }

  // The slice's points join the predictive reference of the next frame.
  if (gps->geomTreeType && gps->interPredictionEnabled)
    predGeomPredictor.insertCodedPoints(sphericalPositions);

  firstSliceInFrame = false;
  previousSliceId = sliceId;
  sliceId++;

  // The slice is not held beyond its bricks.
  if (recon)
    appendSlice(recon->cloud);
  sliceCloud.release();
  if (attributeFrame && anyAttribute)
    attributeFrame->cloud.append(std::move(attributeOut));
}

//----------------------------------------------------------------------------
// Geometry brick

void
ZELKOREncoder3::encodeGeometryBrick(const EncoderParams* params, PayloadBuffer* buf)
{
  const auto& p = *params;

  GeometryBrickHeader gbh;
  gbh.gpsId = gps->gpsId;
  // The tile id travels as the slice tag, its low bits when there are more
  // tiles than the tag counts; no decoder step reads it back.
  gbh.sliceTag = counterBits(std::max(0, tileId), sps->sliceTagBits);
  gbh.sliceId = sliceId;
  gbh.frameCtrLsb = counterBits(frameCounter, sps->frameCtrLsbBits);
  gbh.sliceOrigin = sliceOrigin;
  gbh.sliceOriginLog2Scale = 0;
  gbh.sliceOriginBitsMinus1 = std::max(
    {ilog2Abs(sliceOrigin[0]), ilog2Abs(sliceOrigin[1]), ilog2Abs(sliceOrigin[2])});
  gbh.sliceAngularOrigin = wrapSub(angularOrigin, sliceOrigin);

  const bool trisoup = gps->trisoupEnabled;
  const int trisoupLog2 = trisoup ? p.gbh.trisoupNodeSizeLog2Minus2 + 2 : 0;
  gbh.rootNodeSizeLog2 = rootNodeSizeLog2(
    sliceBoxSize, trisoupLog2, !gps->geomTreeType && !gps->qtbtEnabled);
  gbh.rootNodeMaxSizeLog2 = std::max(
    {gbh.rootNodeSizeLog2[0], gbh.rootNodeSizeLog2[1], gbh.rootNodeSizeLog2[2]});

  gbh.positionSliceQpOffset = p.gbh.positionSliceQpOffset;
  gbh.positionSliceQpFreqLog2 = p.gbh.positionSliceQpFreqLog2;
  gbh.numExtraOctreeStreamLevels = p.gbh.numExtraOctreeStreamLevels;
  gbh.trisoupNodeSizeLog2Minus2 = p.gbh.trisoupNodeSizeLog2Minus2;
  gbh.trisoupQuantizationBits = p.gbh.trisoupQuantizationBits;
  gbh.trisoupCentroidResidualEnabled = p.gbh.trisoupCentroidResidualEnabled;
  gbh.trisoupHaloEnabled = p.gbh.trisoupHaloEnabled;
  gbh.trisoupAdaptiveHaloEnabled = p.gbh.trisoupAdaptiveHaloEnabled;
  gbh.trisoupFineRayTracingEnabled = p.gbh.trisoupFineRayTracingEnabled;
  gbh.trisoupNearCornerBits = p.gbh.trisoupNearCornerBits;
  gbh.trisoupNearCorner = p.gbh.trisoupNearCorner;
  gbh.trisoupFarExtentBits = p.gbh.trisoupFarExtentBits;
  gbh.trisoupFarExtent = p.gbh.trisoupFarExtent;

  gbh.footer.pointCountMinus1 = int(sliceCloud.getPointCount()) - 1;
  gbh.entropyContinuationFlag =
    sps->entropyContinuationEnabled && !firstSliceInFrame;
  gbh.prevSliceId = previousSliceId;
  // Flags the parameter set does not let the header carry must not steer
  // the coders either, or the decoder would read the brick differently;
  // and without the sequence's inter flag neither side keeps a reference.
  const bool inter =
    interFrame && gps->interPredictionEnabled && sps->seqInterPredictionEnabled;
  gbh.interPredFlag = inter;
  gbh.biPredFlag = biPredParams.isBFrame && gps->biPredictionEnabled;
  gbh.gmMatrix = GeometryBrickHeader::identityMatrix();
  gbh.gmMatrix2 = GeometryBrickHeader::identityMatrix();
  for (int k = 0; k < 3; k++)
    gbh.gmTranslation[k] = gbh.gmTranslation2[k] = 0;
  gbh.gmThresholds[0] = gbh.gmThresholds[1] = 0;
  gbh.gmThresholds2[0] = gbh.gmThresholds2[1] = 0;
  gbh.predGeomMotionPresent = false;
  if (inter && !gps->geomTreeType) {
    gbh.lpuType = int(p.interGeom.lpuType);
    gbh.globalMotionBlockSize = p.gbh.globalMotionBlockSize;
  }

  startContextsUnlessContinued(
    *sps, gbh, octreeContexts, *predGeomContexts, attributeContexts);

  // Streams, each with a buffer for the worst case so that the sinks never
  // run out.
  // Each level halves at least one axis, so the tree has at most as many
  // levels as the root's log2 sizes add up to; the octree coder needs no
  // more streams than levels, and a buffer is only set up for those.
  // A predictive brick has one stream: its header has no stream count.
  const bool predictive = gps->geomTreeType;
  const int maxLevels = std::max(
    1, gbh.rootNodeSizeLog2[0] + gbh.rootNodeSizeLog2[1] + gbh.rootNodeSizeLog2[2]);
  const int numStreams = predictive
    ? 1
    : std::min(std::max(gbh.numExtraOctreeStreamLevels, 0) + 1, maxLevels);
  // A node of a prediction tree may take three wide residuals and as many
  // secondary ones, and a trisoup block of few points codes up to twelve
  // vertices: far more than an octree leaf.
  const size_t bytesPerPoint = predictive || trisoup ? 32 : 12;
  const size_t bufferSize = bytesPerPoint * sliceCloud.getPointCount() + 1024;
  std::vector<std::unique_ptr<EntropyEncoderWrapper>> coders;
  for (int i = 0; i < numStreams; i++) {
    auto coder = std::make_unique<EntropyEncoderWrapper>();
    coder->setBuffer(bufferSize);
    coder->enableBypassStream(sps->cabac_bypass_stream_enabled_flag);
    coder->setBypassBinCodingWithoutProbUpdate(
      sps->bypassBinCodingWithoutProbUpdate);
    coder->start();
    coders.push_back(std::move(coder));
  }

  if (trisoup) {
    // The footer's count is the reconstruction's point budget until the
    // real count replaces it.
    gbh.footer.pointCountMinus1 = int(int64_t(p.partition.sliceMaxPointsTrisoup) - 1);
    encodeGeometryTrisoup(
      p.trisoup, p.octree, codedGps, gbh, sliceCloud, sliceBorderCloud, *octreeContexts,
      coders, referenceFrame, *sps, p.interGeom);
    sphericalPositions.clear();
  } else if (predictive) {
    auto& motion = predGeomPredictor.motion;
    predGeomPredictor.startBrick(inter);
    // The frame after an intra frame does not predict from moved points.
    if (!inter && gps->globalMotionEnabled) {
      const int64_t next = int64_t(motion.frameIdx) + 1;
      if (next >= 0 && size_t(next) < motion.largeMotion.size())
        motion.largeMotion[size_t(next)] = false;
    }
    encodePredictiveGeometry(
      p.predGeom, codedGps, gbh, sliceCloud, &sphericalPositions, predGeomPredictor,
      *predGeomContexts, *coders[0]);
    // The header carries the motion the tree coder predicted with, which
    // the decoder appends to its own lists.
    if (inter && gps->globalMotionEnabled) {
      const PredGeomFrameMotion fm = lookupFrameMotion(motion, motion.frameIdx);
      gbh.predGeomMotionPresent = fm.motionPresent;
      gbh.gmMatrix = fm.matrix;
      for (int k = 0; k < 3; k++)
        gbh.gmTranslation[k] = fm.translation[k];
      gbh.gmThresholds[0] = fm.zThresholds.first;
      gbh.gmThresholds[1] = fm.zThresholds.second;
    }
  } else {
    sphericalPositions.clear();
    encodeGeometryOctree(
      p.octree, codedGps, gbh, sliceCloud, *octreeContexts, coders, referenceFrame,
      *sps, p.interGeom, biPredParams);
  }

  gbh.footer.pointCountMinus1 = int(sliceCloud.getPointCount()) - 1;
  if (sliceCloud.getPointCount() > kMaxBrickPoints)
    throw std::runtime_error("geometry brick of more than 16777216 points");

  attrInterPredParams.refDistanceOffset = 1;
  attrInterPredAllowed = false;
  biPredParams.secondReferenceFlag = false;
  if (inter) {
    attrInterPredAllowed = smallMotion(
      gbh.gmMatrix, gbh.gmTranslation, p.attrInterPredTranslationThresh);
    if (biPredParams.isBFrame)
      biPredParams.secondReferenceFlag = smallMotion(
        gbh.gmMatrix2, gbh.gmTranslation2, p.attrInterPredTranslationThresh);
  }

  write(*sps, *gps, gbh, buf);
  const auto data = joinOctreeStreams(coders, sps->cabac_bypass_stream_enabled_flag);
  buf->insert(buf->end(), data.begin(), data.end());
  write(*gps, gbh, gbh.footer, buf);

  lastBrickHeader = gbh;
}

}  // namespace zel
