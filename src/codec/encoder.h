#pragma once

// The frame encoder: one input frame in, the payloads of one frame out, in
// bitstream order, through the callbacks; on request also the frame as the
// decoder will rebuild it.  Entropy contexts, the frame counter and the
// inter-prediction references are kept from frame to frame.
//
// Every failure is a thrown std::runtime_error (or a standard-library
// exception) with a message; payloads already handed over stay handed
// over.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "attribute/AttributeCommon.h"
#include "codec/bi_prediction.h"
#include "codec/encoder_params.h"
#include "codec/frame.h"
#include "core/PointSet3.h"
#include "core/Vec3.h"
#include "geometry/predictive/geometry_predictive_contexts.h"
#include "geometry/predictive/geometry_predictive_predictor.h"
#include "processing/pointset_processing.h"
#include "syntax/PayloadBuffer.h"
#include "syntax/hls.h"

namespace zel {

//============================================================================
// Pure pieces of the frame encoder, exposed for their own tests.

// The road band of global motion estimated from a histogram of the frame's
// z values: (upper, lower) in coding units.  Nothing when the frame gives
// no histogram (a bin width below 1, no z within the configured range, or
// no point).
std::optional<std::pair<int, int>> deriveZThresholds(
  const ZELPointSet3& input, const InterGeomEncOpts& opts, double codingScale);

// Whether a motion (3x3 matrix in 16.16 fixed point and a translation) is
// small enough for attribute inter prediction: rotation under 0.1 degree
// and every translation component under translationThreshold.
bool smallMotion(
  const std::vector<int>& matrix,
  const int translation[3],
  double translationThreshold);

// Per-axis log2 of the root node of a slice of the given extent: at least
// 1, at least minLog2 (the trisoup node size), and the same on every axis
// when cubic.
Vec3<int> rootNodeSizeLog2(const Vec3<int>& boxSize, int minLog2, bool cubic);

// The points of cloud at the listed indexes, in list order, with the
// cloud's colours, reflectances and laser angles (not its frame indexes).
ZELPointSet3
getPartition(const ZELPointSet3& cloud, const std::vector<int32_t>& indexes);

// The input points merged into the listed quantised points, chain by
// chain; empty (and without attributes) when the quantiser kept no map.
ZELPointSet3 getPartition(
  const ZELPointSet3& source,
  const SrcMappedPointSet& mapped,
  const std::vector<int32_t>& indexes);

// As the two getPartition, but a cloud whose points the list names each
// exactly once is handed over (reordered in place, and left empty) instead
// of copied; otherwise it stays as it is.
ZELPointSet3 takePartition(ZELPointSet3& cloud, const std::vector<int32_t>& indexes);
ZELPointSet3 takePartition(
  ZELPointSet3& source,
  const SrcMappedPointSet& mapped,
  const std::vector<int32_t>& indexes);

//============================================================================

class ZELKOREncoder3 {
public:
  class Callbacks {
  public:
    // One finished payload, in bitstream order.
    virtual void onOutputBuffer(const PayloadBuffer& buf) = 0;

    // One slice after geometry coding and recolouring, before its
    // attribute bricks; positions relative to sliceOrigin (coding units),
    // so that the slice's real positions are the sum.
    virtual void onPostRecolour(
      const ZELPointSet3& slice, const Vec3<int32_t>& sliceOrigin) = 0;
  };

  ZELKOREncoder3();
  ~ZELKOREncoder3();

  ZELKOREncoder3(const ZELKOREncoder3&) = delete;
  ZELKOREncoder3& operator=(const ZELKOREncoder3&) = delete;

  // Codes one frame.  On the first frame the parameter-set templates of
  // params are completed in place.  recon, when given, receives the frame
  // as the decoder will rebuild it, in output units; it is required when
  // the sequence keeps inter-prediction references.  Returns 0.
  int compress(
    const ZELPointSet3& input,
    EncoderParams* params,
    Callbacks* callbacks,
    CloudFrame* recon);

  // As compress, but the encoder may take the input's storage once it
  // needs the input no more (the input is left empty), so that the frame
  // is not held twice while its slices are coded.
  int compress(
    ZELPointSet3&& input,
    EncoderParams* params,
    Callbacks* callbacks,
    CloudFrame* recon);

  // Codes one frame of a hierarchical group of frames: compress, with the
  // frame's two references taken from the group's stores and the frame
  // kept there for the frames that refer to it.  Frames that are not B
  // frames first take the group's later anchor as the held anchor.
  int compressHGOF(
    const ZELPointSet3& input,
    EncoderParams* params,
    Callbacks* callbacks,
    CloudFrame* recon);
  int compressHGOF(
    ZELPointSet3&& input,
    EncoderParams* params,
    Callbacks* callbacks,
    CloudFrame* recon);

  // Stores the bi-prediction role of the next frame.
  void setBiPredEncodeParams(
    bool isBFrame, int frameIndex, int reference1, int reference2, int frameKind);

  // The hierarchical plan for anchors n apart.
  void initBiPredEncodeParamsGOF(int n);

  // Starts the reference counts of a group from its plan.
  void resetBiPredReferenceCounts();

  // Whether the frames between the anchors previousAnchor and frame (frame
  // indexes) may be coded as B frames: without global motion always; with
  // it, when the motion of the motion data accumulated over the group is
  // small against the extent of the last frame coded.  Frames the motion
  // data lack count as no motion, after "Accessing unassigned values".
  bool biPredictionEligibility(int frame, int previousAnchor, const EncoderParams* params);

  const HierarchicalGOFParams& gof() const { return gofParams; }
  HierarchicalGOFParams& gof() { return gofParams; }
  const BiPredictionEncodeParams& biPrediction() const { return biPredParams; }

  // Test seam: called before each attribute brick is coded with the
  // inter-prediction state it is coded with and the slice in the
  // attribute coding domain.
  std::function<void(const AttributeInterPredParams&, const ZELPointSet3& slice)>
    onAttributeReference;

  // The first-frame derivations, on the templates of params.
  static void deriveParameterSets(EncoderParams* params);
  static void fixupParameterSets(EncoderParams* params);
  static void deriveMotionParams(EncoderParams* params);

  // Slices of at least this many points give their octree contexts back
  // after their geometry (kReleaseContextsFromPoints; tests lower it).
  size_t releaseContextsFromPoints;

  // Per-frame inter flag, set by the driver before each frame.
  bool interFrame = false;
  // Path of the motion file, set by the driver.
  std::string motionVectorPath;

private:
  void setUpFirstFrame(const ZELPointSet3& input, EncoderParams* params);

  SrcMappedPointSet quantization(const ZELPointSet3& input);

  // compress and compressHGOF; takeable is the input itself when the
  // caller gave it up, else null.
  int compressFrame(
    const ZELPointSet3& input,
    ZELPointSet3* takeable,
    EncoderParams* params,
    Callbacks* callbacks,
    CloudFrame* recon);
  int compressGroupFrame(
    const ZELPointSet3& input,
    ZELPointSet3* takeable,
    EncoderParams* params,
    Callbacks* callbacks,
    CloudFrame* recon);

  // Takes the slice's points and its input points over: the slice becomes
  // sliceCloud, the input points go once they are recoloured from.
  void compressPartition(
    ZELPointSet3 slicePoints,
    ZELPointSet3 sourcePoints,
    const ZELPointSet3& borderPoints,
    EncoderParams* params,
    Callbacks* callbacks,
    CloudFrame* recon,
    CloudFrame* attributeFrame);

  void encodeGeometryBrick(const EncoderParams* params, PayloadBuffer* buf);

  void encodeAttributeBrick(
    const std::string& name,
    int index,
    EncoderParams* params,
    PayloadBuffer* buf);

  void appendSlice(ZELPointSet3& target);

  ZELPointSet3 sliceCloud;
  ZELPointSet3 sliceBorderCloud;
  std::vector<Vec3<int32_t>> sphericalPositions;

  double inputSampleScale = 1.0;
  double frameCodingScale = 1.0;
  Vec3<int32_t> codingOrigin{0, 0, 0};
  Vec3<int32_t> sliceOrigin{0, 0, 0};
  std::vector<Vec3<int32_t>> codedSliceAngularOrigins;
  Vec3<int32_t> angularOrigin{0, 0, 0};
  Vec3<int32_t> sliceBoxSize{0, 0, 0};

  const SequenceParameterSet* sps = nullptr;
  const GeometryParameterSet* gps = nullptr;
  std::vector<const AttributeParameterSet*> apsList;
  GeometryParameterSet codedGps;
  bool hasColourAttribute = false;
  bool hasReflectanceAttribute = false;

  GeometryBrickHeader lastBrickHeader;
  bool firstSliceInFrame = true;
  int sliceId = 0;
  int previousSliceId = 0;
  int tileId = 0;
  int frameCounter = -1;

  std::unique_ptr<GeometryOctreeContexts> octreeContexts;
  std::unique_ptr<PredGeomContexts> predGeomContexts;
  std::vector<AttributeContexts> attributeContexts;
  PredGeomPredictor predGeomPredictor;

  AttributeInterPredParams attrInterPredParams;
  bool attrInterPredAllowed = false;
  Vec3<int32_t> sphericalOffset{0, 0, 0};
  CloudFrame referenceFrame;
  CloudFrame attributeReferenceFrame;
  BiPredictionEncodeParams biPredParams;
  HierarchicalGOFParams gofParams;
  // Under bi-prediction, the attribute reference of the frame being coded.
  FrameAttributeReference frameAttributeReference;
  bool setUpDone = false;

  // The slice's points as given to the attribute coders, for the frame's
  // attribute-domain cloud.
  ZELPointSet3 attributeOut;
  // The number of points handed to the slice coder, which the bits per
  // point lines divide by.
  size_t slicePointsGiven = 0;
};

//============================================================================
// The coding order of a sequence in groups of frames.

// Codes frames 0 .. frameCount - 1 (indexes relative to the first frame)
// in groups of randomAccessPeriod + 1 frames, consecutive groups sharing
// their boundary frame.  Within a group the anchors lie every
// predictionPeriod frames, the group's last frame always one; each anchor
// is coded as a P frame from the previous anchor before the frames between
// them, which are coded as B frames when the pair is eligible (in order,
// from the previous frame and the later anchor, under biPredictionEnabled
// 1; in the hierarchical plan under 2), else all in order as P frames.
// codeFrame(f) codes frame f once its role and inter flag are set on the
// encoder.  Returns 0, or the first non-zero result of codeFrame.
int compressGroupsOfFrames(
  ZELKOREncoder3& encoder,
  EncoderParams* params,
  int frameCount,
  const std::function<int(int)>& codeFrame);

}  // namespace zel
