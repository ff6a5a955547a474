#pragma once

// State of bi-directional prediction: the plan and reference stores of a
// hierarchical group of frames, and the per-frame bi-prediction state of
// the encoder and of the decoder.  Frame indexes are relative to the
// first coded frame; offsets are positions within a group, 0 being the
// earlier anchor and n the later one.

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
  int lastOutputFrameNum = 0;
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

}  // namespace zel
