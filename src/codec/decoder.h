#pragma once

// The payload-driven decoder: payloads in, frames out.  It keeps the
// parameter sets it has seen, tells frames apart by the frame-counter bits
// of brick headers, decodes every geometry brick into a slice and the
// attribute bricks of that slice into it, joins the slices of a frame and
// hands each finished frame to its caller.
//
// The stream is outside input: every failure to accept a payload (damaged
// data, a brick before its parameter sets, a tool this build cannot
// decode) makes decompress report failure, with the reason on standard
// error; nothing is read or written out of bounds.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "attribute/AttributeCommon.h"
#include "codec/bi_prediction.h"
#include "codec/frame.h"
#include "core/PointSet3.h"
#include "core/Vec3.h"
#include "geometry/predictive/geometry_predictive_predictor.h"
#include "syntax/PayloadBuffer.h"
#include "syntax/hls.h"

namespace zel {

struct GeometryOctreeContexts;
struct PredGeomContexts;
class AttributeDecoderIntf;

struct DecoderParams {
  // Number of finest octree levels not decoded.
  int skipOctreeLayers = 0;
  // When geometry bricks carry per-level point counts, the levels to skip
  // are chosen so that a slice has no more than this many points; 0 off.
  int decodeMaxPoints = 0;
  // Fractional bits of the output positions; -1 as many as the global
  // scale gives.
  int outputFpBits = -1;
};

//============================================================================
// Pure pieces of the decoder's bookkeeping, exposed for their own tests.

// Rebuilds the full frame counter from its low `bits` bits `lsb`: a
// forward distance of at least half the counter's period is taken as a
// wrap forward, a backward distance of more than half as a step back
// (never below zero).  Returns whether the low bits differ from the
// counter's, which starts a new frame.
bool rebuildFrameCounter(uint32_t& frameCounter, int bits, uint32_t lsb);

// The octree levels to skip so that a slice of pointCountMinus1 + 1 points
// with the given per-level counts (ascending, root first) keeps no more
// than maxPoints points.
int layersToSkipForPointLimit(
  const std::vector<int>& levelPointCounts, int pointCountMinus1, int maxPoints);

//============================================================================

class ZELKORDecoder3 {
public:
  class Callbacks {
  public:
    // One finished frame, positions scaled to the output precision.  The
    // frame is only borrowed for the call.
    virtual void onOutputCloud(const CloudFrame& frame) = 0;
  };

  explicit ZELKORDecoder3(const DecoderParams& params);
  ~ZELKORDecoder3();

  ZELKORDecoder3(const ZELKORDecoder3&) = delete;
  ZELKORDecoder3& operator=(const ZELKORDecoder3&) = delete;

  // Forgets every parameter set, reference and held frame and starts
  // afresh; the frame counter is kept.
  void init();

  // Handles one payload, or the end of the stream when buf is null.
  // Returns 0 when the payload was accepted, 1 for an unknown payload
  // type, and -1 when the payload cannot be decoded (the reason is written
  // to standard error); after a failure the decoder is not to be used
  // further.
  int decompress(const PayloadBuffer* buf, Callbacks* callbacks);

  // Set by the driver; the decoder itself never reads it.
  std::string motionVectorPath;

  // Slices of at least this many points give their octree contexts back
  // after their geometry (kReleaseContextsFromPoints; tests lower it).
  size_t releaseContextsFromPoints;

  // Test seam: called before each attribute brick is decoded with the
  // inter-prediction state it is decoded with and the slice in the
  // attribute coding domain.
  std::function<void(const AttributeInterPredParams&, const ZELPointSet3& slice)>
    onAttributeReference;

private:
  int decompressPayload(const PayloadBuffer* buf, Callbacks* callbacks);

  void closePendingSlice();
  bool dectectFrameBoundary(const PayloadBuffer& buf);
  void activateParameterSets();
  void storeSps(SequenceParameterSet&& sps);
  void storeGps(GeometryParameterSet&& gps);
  void storeAps(AttributeParameterSet&& aps);
  void startFrame();

  int decodeGeometryBrick(const PayloadBuffer& buf, Callbacks* callbacks);
  void decodeGeometrySlice(const uint8_t* data, size_t length);
  void decodeAttributeBrick(const PayloadBuffer& buf);
  void decodeConstantAttribute(const PayloadBuffer& buf);
  void decodeAttrParamInventory(const PayloadBuffer& buf);

  void emplaceRefFrame(const SequenceParameterSet& sps);
  void storeCurrentCloudAsRef();
  void compensateZ();
  void outputCurrentCloud(Callbacks* callbacks);

  // Bi-prediction: the references of a frame at its first brick, the
  // frame's end, and the output in frame order.
  void startBiPredFrame(Callbacks* callbacks);
  void processHierarchicalGOF(Callbacks* callbacks);
  void storeCurrentCloudAsBRef(Callbacks* callbacks);
  void outputGOFCurrentCloud(Callbacks* callbacks);
  void flushHeldFrames(Callbacks* callbacks);
  void outputFrameAs(int32_t frameNum, Callbacks* callbacks);

  const SequenceParameterSet& requireActiveSps(const char* payload) const;

  DecoderParams params;

  bool awaitingFirstBrick = true;
  bool frameJustStarted = true;
  bool frameOpen = false;
  // A decoded slice that has not joined its frame yet, and whether an
  // attribute brick decoded into it left the copy that joins the frame's
  // attribute reference (only sequences that keep references need one).
  bool slicePending = false;
  bool sliceHasAttributes = false;

  int sliceId = 0;
  int previousSliceId = 0;
  uint32_t frameCounter = 0;
  Vec3<int32_t> brickOrigin{0, 0, 0};
  // Octree levels the geometry of the current slice really skipped; the
  // attribute decoder must work on exactly that many.
  int layersSkipped = 0;
  // Whether a slice of the current frame skipped levels, and per sequence
  // parameter set id whether its reference frame did: inter prediction
  // from such a coarser reference cannot follow the encoder's.
  bool frameLayersSkipped = false;
  std::map<int, bool> coarseReferences;
  // The contexts a next brick may continue from are those of a slice
  // decoded partially, not those its encoder went on from.
  bool contextsOfPartialSlice = false;

  ZELPointSet3 sliceCloud;
  ZELPointSet3 attributeSliceCloud;
  ZELPointSet3 frameCloud;
  ZELPointSet3 attributeReferenceCloud;
  CloudFrame outputFrame;
  std::vector<Vec3<int32_t>> sliceSpherical;

  std::map<int, SequenceParameterSet> storedSps;
  std::map<int, GeometryParameterSet> storedGps;
  std::map<int, AttributeParameterSet> storedAps;
  std::map<int, CloudFrame> referenceFrames;
  std::map<int, CloudFrame> attributeReferenceFrames;
  TileInventory tileInventory;

  const SequenceParameterSet* activeSps = nullptr;
  const GeometryParameterSet* activeGps = nullptr;
  CloudFrame* activeReference = nullptr;
  CloudFrame* activeAttributeReference = nullptr;

  GeometryBrickHeader brickHeader;

  std::unique_ptr<GeometryOctreeContexts> octreeContexts;
  std::unique_ptr<PredGeomContexts> predGeomContexts;
  std::vector<AttributeContexts> attributeContexts;
  std::vector<int> attributeSliceIds;
  std::unique_ptr<AttributeDecoderIntf> attributeDecoder;
  // The predictive inter reference, kept for the decoder's lifetime.
  PredGeomPredictor predGeomPredictor;

  AttributeInterPredParams attrInterPredParams;
  Vec3<int32_t> sphericalOffset{0, 0, 0};
  BiPredictionDecodeParams biPredParams;
  HierarchicalGOFParams gofParams;
  // Whether the frame being decoded is a B frame, from its first brick.
  bool frameIsB = false;
  // The frame number of the anchor held in the bi-prediction state; -1
  // when none is held.
  int32_t heldAnchorFrameNum = -1;
  // Under bi-prediction, the attribute reference of the frame being
  // decoded.
  FrameAttributeReference frameAttributeReference;

  // Coded bytes of the current geometry brick, copied so that the coders
  // may rearrange them in place.
  std::vector<uint8_t> brickData;
};

}  // namespace zel
