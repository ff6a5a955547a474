#pragma once

// State of bi-directional prediction: the plan and reference stores of a
// hierarchical group of frames, and the per-frame bi-prediction state of
// the encoder and of the decoder.  Frame indexes are relative to the
// first coded frame; offsets are positions within a group, 0 being the
// earlier anchor and n the later one.

#include <cstdint>
#include <vector>

#include "attribute/AttributeCommon.h"
#include "core/PointSet3.h"
#include "core/Vec3.h"

namespace zel {

struct HierarchicalGOFParams {
  // Per offset 0..n: the geometry reference cloud of that frame, and its
  // points in the attribute coding domain.
  std::vector<ZELPointSet3> geometryStore;
  std::vector<ZELPointSet3> attributeStore;
  // The offsets of the frames between the anchors, in coding order, with
  // two reference offsets (earlier, later) and a temporal level each.
  std::vector<int> codingOrder;
  std::vector<int> referencePairs;
  std::vector<int> levels;
  // Per offset 0..n, how often the frame is still to be used.
  std::vector<int> referenceCounts;
  // Offset of the B frame being coded; set by the encoding driver.
  int currentOffset = 0;

  // Appends the dyadic plan of the frames strictly between lo and hi:
  // the middle frame first, predicted from lo and hi, then the lower half,
  // then the upper half.  referenceCounts must already cover hi; throws
  // std::out_of_range otherwise.
  void GenerateList(int lo, int hi, int levelLo, int levelHi, int step);

  // The encoder's plan for anchors n apart: the later anchor stays in use
  // for the next group, and the frames between get levels from 2 on.
  // Throws std::out_of_range for a negative n.
  void planEncoderGroup(int n);

  // The decoder's plan for anchors n apart: every frame between the
  // anchors counts its own decoding once and each use as a reference once,
  // so that a frame may leave the stores once its count is spent.  The
  // levels are all 0.  Throws std::out_of_range for a negative n.
  void planDecoderGroup(int n);

private:
  // An empty plan for anchors n apart with every count at count.
  void startPlan(int n, int count);
};

struct BiPredictionEncodeParams {
  bool isBFrame = false;
  int frameIndex = 0;
  // Per-axis extent (maximum minus minimum) of the last reconstructed
  // frame: the divisors of the eligibility test.
  Vec3<int> extent{0, 0, 0};
  // Frame indexes of the two references; -1 when absent.
  int reference1 = -1;
  int reference2 = -1;
  // 0 intra anchor, 1 P frame, 2 B frame between anchors, or the temporal
  // level of a hierarchical B frame.
  int frameKind = 0;
  // Set per brick when the motion towards the second reference is small
  // enough for attribute prediction from it.
  bool secondReferenceFlag = false;
  // Geometry of the held anchor (the second reference of B frames).
  ZELPointSet3 referenceCloud;
  // Attribute inter-prediction state kept for the held anchor.
  AttributeInterPredParams attributeState;
  // Working copy of the group's reference counts.
  std::vector<int> remainingCounts;
};

struct BiPredictionDecodeParams {
  // Frame numbers of the last two frames decoded that were not B frames.
  int anchorFrameNum = -1;
  int previousAnchorFrameNum = -1;
  // The last frame handed to the caller; -1 before the first.
  int lastOutputFrameNum = -1;
  ZELPointSet3 referenceCloud;
  AttributeInterPredParams attributeState;
  std::vector<int> remainingCounts;
  // The bi-prediction flag of the last geometry brick.
  bool previousWasB = false;
  // Position in the coding order of the next B frame of the group, and
  // the offset of the one being decoded.
  int bIndex = 0;
  int gofOffset = 0;
};

//============================================================================
// Encoder: the eligibility of a pair of anchors.

// Whether the motion accumulated over a group (4 rows of 3 in row-vector
// form: the rotation-scale rows, then the translation) is small enough for
// the frames between its anchors to be coded as B frames: each
// translation component under a thousandth of the frame's extent on its
// axis, and the rotation under 0.05 degree about each axis.  A test whose
// quotient is not a number (zero extent and no translation) fails.
bool smallGroupMotion(
  const std::vector<std::vector<double>>& motion, const Vec3<int>& extent);

//============================================================================
// Both engines: the attribute reference of a bi-predicted frame.
//
// Each attribute brick predicts from a copy, cut to its own box, of the
// reference in force when its frame started, together with the held
// anchor's for a B frame whose second reference is suitable.  At the
// frame's end the reference it leaves is its whole attribute-domain cloud:
// a B frame's for the next frame, an anchor's as the held anchor's; an
// anchor leaves its own reference cut to every brick's box of the frame,
// which the first B frame after it predicts from.

// How the held anchor takes part in one attribute brick.
enum class AnchorAttributes {
  kUnused,
  kJoined,  // its points join the frame's reference
  kAlone,   // the brick predicts from the anchor only
};

// Decides, before an attribute brick is set up, whether the held anchor
// serves it: the anchor's inter flag is whether it is a suitable second
// reference of a parameter set predicting between frames; a B frame then
// joins its points to its own reference (halving the search range) or,
// when the brick is not predicted from its first reference, takes the
// anchor's whole state.
AnchorAttributes useHeldAnchor(
  AttributeInterPredParams& state,
  AttributeInterPredParams& anchor,
  bool interPredictionEnabled,
  bool secondReferenceSuitable,
  bool bFrame,
  int& searchRange);

struct FrameAttributeReference {
  // The reference in force when the frame started.
  ZELPointSet3 points;
  // The box every brick of the frame lies in so far.
  Box3<int32_t> bricks;

  // Takes over the reference the frame starts with; the bricks make their
  // own from it.
  void start(ZELPointSet3&& reference);

  // The reference points of one brick whose attribute-domain positions
  // span box.
  void setBrickReference(
    AttributeInterPredParams& state,
    const AttributeInterPredParams& anchor,
    AnchorAttributes use,
    const Box3<int32_t>& box);

  // The frame's end: frameCloud, its slices in the attribute domain with
  // every attribute, becomes the reference it leaves.
  void finish(
    AttributeInterPredParams& state,
    AttributeInterPredParams& anchor,
    ZELPointSet3&& frameCloud,
    bool bFrame);
};

}  // namespace zel
