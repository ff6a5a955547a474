// The decoder's side of bi-directional prediction: the two references of
// each frame, the anchors and B frames held while later frames need them,
// and the output in frame order.
//
// The stream is outside input: a B frame that lies outside its group (no
// two anchors yet, anchors too far apart, a number between them that is
// not the plan's next) fails decoding, and nothing that was decoded is
// lost: before a frame replaces what is held, and at the end of the
// stream, every held frame goes out in frame order under its own number.

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "codec/decoder.h"

namespace zel {

namespace {

// The farthest apart two anchors may be for the frames between them to be
// B frames: each group holds one stored frame per frame it spans.
constexpr int64_t kMaxGroupSpan = 65536;

[[noreturn]] void
refuseFrame(int64_t frame, const std::string& why)
{
  throw std::runtime_error("B frame " + std::to_string(frame) + ": " + why);
}

}  // namespace

void
ZELKORDecoder3::startBiPredFrame(Callbacks* callbacks)
{
  auto& bp = biPredParams;
  const int64_t f = outputFrame.frameNum;
  const int64_t previous = bp.previousAnchorFrameNum;
  const int64_t anchor = bp.anchorFrameNum;

  if (frameIsB) {
    if (previous < 0 || anchor < 0)
      refuseFrame(f, "no two anchors precede it");
    const int64_t n = anchor - previous;
    if (n < 2 || n > kMaxGroupSpan)
      refuseFrame(f, "its anchors are " + std::to_string(n) + " frames apart");
    if (f <= previous || f >= anchor)
      refuseFrame(
        f, "outside its anchors " + std::to_string(previous) + " and "
             + std::to_string(anchor));
    if (f <= bp.lastOutputFrameNum)
      refuseFrame(f, "frame " + std::to_string(bp.lastOutputFrameNum) + " is already out");
  } else if (anchor >= 0 && f <= anchor) {
    throw std::runtime_error(
      "frame " + std::to_string(f) + " is no B frame but does not follow the anchor "
      + std::to_string(anchor));
  }

  // The first frame has no reference.
  if (frameCounter != 0) {
    if (activeGps->biPredictionEnabled == 2)
      processHierarchicalGOF(callbacks);
    if (!frameIsB) {
      attrInterPredParams.referencePointCloud = bp.attributeState.referencePointCloud;
      if (activeReference)
        activeReference->cloud = bp.referenceCloud;
    }
  }
  frameAttributeReference.start(std::move(attrInterPredParams.referencePointCloud));
}

void
ZELKORDecoder3::processHierarchicalGOF(Callbacks* callbacks)
{
  auto& g = gofParams;
  auto& bp = biPredParams;

  if (!frameIsB) {
    // A group has ended: its later anchor is the held anchor from now on.
    if (!g.geometryStore.empty()) {
      flushHeldFrames(callbacks);
      const size_t last = g.geometryStore.size() - 1;
      bp.referenceCloud = std::move(g.geometryStore[last]);
      bp.attributeState.referencePointCloud = std::move(g.attributeStore[last]);
      g.geometryStore.clear();
      g.attributeStore.clear();
    }
    return;
  }

  const int64_t f = outputFrame.frameNum;
  // Within 2 .. 65536, as the frame's start checked.
  const int n = int(int64_t(bp.anchorFrameNum) - bp.previousAnchorFrameNum);
  if (g.codingOrder.size() != size_t(n - 1))
    g.planDecoderGroup(n);
  if (!bp.previousWasB)
    bp.remainingCounts = g.referenceCounts;
  if (bp.remainingCounts.size() != size_t(n) + 1)
    refuseFrame(f, "its group's plan is not that of its anchors");

  if (g.geometryStore.empty()) {
    g.geometryStore.assign(size_t(n) + 1, ZELPointSet3());
    g.attributeStore.assign(size_t(n) + 1, ZELPointSet3());
    if (activeReference)
      g.geometryStore[0] = activeReference->cloud;
    g.geometryStore[size_t(n)] = bp.referenceCloud;
    g.attributeStore[0] = attrInterPredParams.referencePointCloud;
    g.attributeStore[size_t(n)] = bp.attributeState.referencePointCloud;
    bp.bIndex = 0;
  }
  if (g.geometryStore.size() != size_t(n) + 1)
    refuseFrame(f, "its group's stores are not those of its anchors");

  if (bp.bIndex < 0 || size_t(bp.bIndex) >= g.codingOrder.size())
    refuseFrame(f, "its group has no B frame left");
  const int offset = g.codingOrder[size_t(bp.bIndex)];
  if (f != bp.previousAnchorFrameNum + int64_t(offset))
    refuseFrame(
      f, "the group's next B frame is "
           + std::to_string(bp.previousAnchorFrameNum + int64_t(offset)));

  const size_t a = size_t(g.referencePairs[2 * size_t(bp.bIndex)]);
  const size_t b = size_t(g.referencePairs[2 * size_t(bp.bIndex) + 1]);
  bp.gofOffset = offset;
  if (activeReference)
    activeReference->cloud = g.geometryStore[a];
  bp.referenceCloud = g.geometryStore[b];
  attrInterPredParams.referencePointCloud = g.attributeStore[b];
  bp.remainingCounts[a]--;
  bp.remainingCounts[b]--;
  bp.remainingCounts[size_t(offset)]--;
  bp.bIndex++;
}

void
ZELKORDecoder3::storeCurrentCloudAsBRef(Callbacks* callbacks)
{
  if (awaitingFirstBrick)
    return;
  auto& bp = biPredParams;

  // Inter prediction cannot follow the encoder from a coarser frame, and
  // under bi-prediction any earlier frame may be a reference.
  if (activeSps)
    coarseReferences[activeSps->spsId] |= frameLayersSkipped;

  if (!frameIsB) {
    // The anchor held so far must not be lost.
    flushHeldFrames(callbacks);
    bp.referenceCloud = frameCloud;
    heldAnchorFrameNum = outputFrame.frameNum;
  } else if (activeReference) {
    activeReference->cloud = frameCloud;
  }

  frameAttributeReference.finish(
    attrInterPredParams, bp.attributeState, std::move(attributeReferenceCloud), frameIsB);
  attributeReferenceCloud = ZELPointSet3();

  if (frameIsB && activeGps->biPredictionEnabled == 2) {
    auto& g = gofParams;
    const size_t i = size_t(bp.gofOffset);
    if (i < g.geometryStore.size()) {
      g.geometryStore[i] = frameCloud;
      g.attributeStore[i] = attrInterPredParams.referencePointCloud;
    }
  }
}

void
ZELKORDecoder3::outputGOFCurrentCloud(Callbacks* callbacks)
{
  if (awaitingFirstBrick)
    return;
  auto& bp = biPredParams;
  auto& g = gofParams;
  const int32_t f = outputFrame.frameNum;

  if (!frameIsB) {
    // An anchor waits for the B frames before it.
    if (f == 0 || int64_t(f) == int64_t(bp.lastOutputFrameNum) + 1)
      outputFrameAs(f, callbacks);
    frameCloud = ZELPointSet3();
    return;
  }

  // Every frame goes out with the unit and origin the frame had before the
  // z compensation of the first.
  const double unitLength = outputFrame.outputUnitLength;
  const Vec3<int32_t> origin = outputFrame.outputOrigin;
  auto restore = [&] {
    outputFrame.outputUnitLength = unitLength;
    outputFrame.outputOrigin = origin;
  };

  if (activeGps->biPredictionEnabled != 2) {
    outputFrameAs(f, callbacks);
    if (int64_t(f) + 1 == bp.anchorFrameNum && bp.anchorFrameNum > bp.lastOutputFrameNum) {
      frameCloud = bp.referenceCloud;
      restore();
      outputFrameAs(bp.anchorFrameNum, callbacks);
    }
    frameCloud = ZELPointSet3();
    return;
  }

  // Out go the frames in order while nothing still needs them.
  const ZELPointSet3 current = frameCloud;
  int64_t next = int64_t(bp.lastOutputFrameNum) + 1;
  int64_t k = next - bp.previousAnchorFrameNum;
  if (k < 0)
    refuseFrame(f, "frames before its group are still to be output");
  if (bp.remainingCounts.empty())
    refuseFrame(f, "its group has no plan");
  const size_t last = bp.remainingCounts.size() - 1;
  while (size_t(k) < bp.remainingCounts.size() && size_t(k) < g.geometryStore.size()
         && bp.remainingCounts[size_t(k)] == 0) {
    frameCloud = next == f ? current : g.geometryStore[size_t(k)];
    if (size_t(k) != last) {
      g.geometryStore[size_t(k)] = ZELPointSet3();
      g.attributeStore[size_t(k)] = ZELPointSet3();
    }
    restore();
    outputFrameAs(int32_t(next), callbacks);
    k++;
    next++;
  }
  restore();
  frameCloud = ZELPointSet3();
}

void
ZELKORDecoder3::flushHeldFrames(Callbacks* callbacks)
{
  auto& bp = biPredParams;
  auto& g = gofParams;

  // The frame being finished and its output parameters stay as they are.
  ZELPointSet3 current = std::move(frameCloud);
  const int32_t frameNum = outputFrame.frameNum;
  const double unitLength = outputFrame.outputUnitLength;
  const Vec3<int32_t> origin = outputFrame.outputOrigin;
  auto restore = [&] {
    outputFrame.outputUnitLength = unitLength;
    outputFrame.outputOrigin = origin;
  };

  if (!g.geometryStore.empty()) {
    // The frames of the group decoded so far: the later anchor and the
    // plan's frames up to the last started.
    const size_t n = g.geometryStore.size() - 1;
    std::vector<bool> decoded(n + 1, false);
    decoded[n] = true;
    for (size_t j = 0; j < size_t(std::max(bp.bIndex, 0)) && j < g.codingOrder.size(); j++)
      if (size_t(g.codingOrder[j]) <= n)
        decoded[size_t(g.codingOrder[j])] = true;
    for (size_t k = 1; k <= n; k++) {
      const int64_t num = int64_t(bp.previousAnchorFrameNum) + int64_t(k);
      if (!decoded[k] || num <= bp.lastOutputFrameNum)
        continue;
      frameCloud = g.geometryStore[k];
      restore();
      outputFrameAs(int32_t(num), callbacks);
    }
  }
  if (heldAnchorFrameNum > bp.lastOutputFrameNum) {
    frameCloud = bp.referenceCloud;
    restore();
    outputFrameAs(heldAnchorFrameNum, callbacks);
  }

  frameCloud = std::move(current);
  outputFrame.frameNum = frameNum;
  restore();
}

void
ZELKORDecoder3::outputFrameAs(int32_t frameNum, Callbacks* callbacks)
{
  auto& bp = biPredParams;
  const int64_t expected = int64_t(bp.lastOutputFrameNum) + 1;
  if (frameNum > expected) {
    std::cerr << "Warning: ";
    if (frameNum - expected == 1)
      std::cerr << "frame " << expected << " is";
    else
      std::cerr << "frames " << expected << " to " << frameNum - 1 << " are";
    std::cerr << " missing from the stream" << std::endl;
  }
  outputFrame.frameNum = frameNum;
  compensateZ();
  outputCurrentCloud(callbacks);
  bp.lastOutputFrameNum = frameNum;
}

}  // namespace zel
