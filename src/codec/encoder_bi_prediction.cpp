// The encoder's side of bi-directional prediction: the roles the driver
// gives frames, the eligibility of a pair of anchors, the reference stores
// of a hierarchical group, and the order in which the frames of a sequence
// are coded in groups.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/encoder.h"

namespace zel {

// Writes these five fields and no others, so the held anchor clouds, the counts and the extent in
// biPredParams carry over from the frame before.
void
ZELKOREncoder3::setBiPredEncodeParams(
  bool isBFrame, int frameIndex, int reference1, int reference2, int frameKind)
{
  biPredParams.isBFrame = isBFrame;
  biPredParams.frameIndex = frameIndex;
  biPredParams.reference1 = reference1;
  biPredParams.reference2 = reference2;
  biPredParams.frameKind = frameKind;
}

void
ZELKOREncoder3::initBiPredEncodeParamsGOF(int n)
{
  gofParams.planEncoderGroup(n);
}

void
ZELKOREncoder3::resetBiPredReferenceCounts()
{
  // A copy, because compressGroupFrame counts it down while the plan itself is reused for the next
  // pair of anchors the same distance apart.
  biPredParams.remainingCounts = gofParams.referenceCounts;
}

bool
ZELKOREncoder3::biPredictionEligibility(
  int frame, int previousAnchor, const EncoderParams* params)
{
  const auto& gps = params->gps;
  if (!gps.globalMotionEnabled)
    return true;

  // Three rows of an identity matrix and a row of zero translation: the starting value, which
  // stands as no motion when nothing is accumulated onto it.
  std::vector<std::vector<double>> motion{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};
  // Trisoup reads no motion data: its frames count as still.
  if (!gps.trisoupEnabled)
    params->interGeom.motion.getMotionParamsMultiple(motion, frame, previousAnchor);
  return smallGroupMotion(motion, biPredParams.extent);
}

//----------------------------------------------------------------------------

namespace {

// The store entry of a group offset; the offsets come from the caller's
// roles, which must lie within the group.
size_t
storeIndex(const std::vector<ZELPointSet3>& store, int64_t offset, const char* what)
{
  // A store of n + 1 entries accepts offsets 0 to n; an empty store rejects every offset.
  if (offset < 0 || uint64_t(offset) >= store.size())
    throw std::runtime_error(
      std::string(what) + " at offset " + std::to_string(offset)
      + " outside the group of " + std::to_string(store.size()) + " frames");
  return size_t(offset);
}

}  // namespace

int
ZELKOREncoder3::compressHGOF(
  const ZELPointSet3& input,
  EncoderParams* params,
  Callbacks* callbacks,
  CloudFrame* recon)
{
  return compressGroupFrame(input, nullptr, params, callbacks, recon);
}

int
ZELKOREncoder3::compressHGOF(
  ZELPointSet3&& input,
  EncoderParams* params,
  Callbacks* callbacks,
  CloudFrame* recon)
{
  // Both arguments name the same object, so once the cloud is taken through the pointer, the const
  // reference sees it emptied too.
  return compressGroupFrame(input, &input, params, callbacks, recon);
}

// The stores are indexed by offset from the earlier anchor: slot 0 is that anchor, the last slot
// the later one, and the slots between fill up as B frames are coded. Each B frame copies its
// references out of the stores, goes through compressFrame, and is put into its own slot.
int
ZELKOREncoder3::compressGroupFrame(
  const ZELPointSet3& input,
  ZELPointSet3* takeable,
  EncoderParams* params,
  Callbacks* callbacks,
  CloudFrame* recon)
{
  auto& g = gofParams;
  auto& b = biPredParams;

  // Filled stores mark an open group, and the first frame that is not a B frame closes it. This
  // must happen before compressFrame, which works from the held anchor.
  if (!b.isBFrame && !g.geometryStore.empty()) {
    // The group is over: its later anchor is the held anchor from now on.
    const size_t last = g.geometryStore.size() - 1;
    b.referenceCloud = std::move(g.geometryStore[last]);
    b.attributeState.referencePointCloud = std::move(g.attributeStore.at(last));
    g.geometryStore.clear();
    g.attributeStore.clear();
  }

  if (b.isBFrame) {
    if (g.geometryStore.empty()) {
      if (b.remainingCounts.empty())
        throw std::runtime_error("B frame of a group without a plan");
      // There is one count per frame of the group, both anchors included, so 9 counts mean anchors
      // 8 apart and slots 0 to 8.
      const size_t n = b.remainingCounts.size() - 1;
      g.geometryStore.assign(n + 1, ZELPointSet3());
      g.attributeStore.assign(n + 1, ZELPointSet3());
      g.geometryStore[0] = referenceFrame.cloud;
      g.geometryStore[n] = b.referenceCloud;
      g.attributeStore[0] = attrInterPredParams.referencePointCloud;
      g.attributeStore[n] = b.attributeState.referencePointCloud;
    }

    // The frame index of the earlier anchor. Frame 12 at offset 4 gives start 8, so references 8
    // and 16 become slots 0 and 8. currentOffset must therefore belong to this very frame.
    const int64_t start = int64_t(b.frameIndex) - g.currentOffset;
    const size_t i1 = storeIndex(g.geometryStore, b.reference1 - start, "first reference");
    const size_t i2 = storeIndex(g.geometryStore, b.reference2 - start, "second reference");
    referenceFrame.cloud = g.geometryStore[i1];
    b.referenceCloud = g.geometryStore[i2];
    // A hierarchical B frame predicts its attributes from its second
    // reference's.
    attrInterPredParams.referencePointCloud = g.attributeStore.at(i2);

    // A frame no later frame refers to leaves the stores.
    for (size_t i : {i1, i2}) {
      if (i >= b.remainingCounts.size())
        continue;
      // The value before the decrement is compared, so the entry goes when its last use is
      // counted. Both clouds have been copied out above, so releasing them before coding loses
      // nothing.
      if (b.remainingCounts[i]-- == 1) {
        g.geometryStore[i] = ZELPointSet3();
        g.attributeStore[i] = ZELPointSet3();
      }
    }
  }

  const int result = compressFrame(input, takeable, params, callbacks, recon);

  if (b.isBFrame) {
    const size_t i = storeIndex(g.geometryStore, g.currentOffset, "B frame");
    // Relies on the coded frame being in referenceFrame and attrInterPredParams after
    // compressFrame; B frames later in the coding order read it from this slot.
    g.geometryStore[i] = referenceFrame.cloud;
    g.attributeStore.at(i) = attrInterPredParams.referencePointCloud;
  }
  return result;
}

//============================================================================

namespace {

// The walk's state outlives a group, because the next group starts from the anchor that ended the
// previous one.
struct GroupWalk {
  ZELKOREncoder3& encoder;
  EncoderParams* params;
  const std::function<int(int)>& codeFrame;
  // The last anchor coded, -1 before the first.
  int lastAnchor = -1;
  bool firstGroupCoded = false;

  // A reference of -1 means none. The kind is 0 for the opening intra frame, 1 for P frames, 2 for
  // B frames coded in order, and the plan's level for hierarchical ones.
  int code(int f, bool inter, bool bFrame, int ref1, int ref2, int kind)
  {
    encoder.interFrame = inter;
    encoder.setBiPredEncodeParams(bFrame, f, ref1, ref2, kind);
    return codeFrame(f);
  }

  // Every randomAccessPeriod-th frame is coded without inter prediction.
  bool interFlagOf(int f) const { return f % params->randomAccessPeriod != 0; }

  int group(int start, int size);
};

int
GroupWalk::group(int start, int size)
{
  const int mode = params->gps.biPredictionEnabled;
  const int64_t period = params->gps.predictionPeriod;

  std::vector<int> anchors;
  // With period 4, a group of 9 frames gets anchors 0, 4 and 8; a group of 8 gets 0 and 4, and
  // then 7 as its last frame.
  for (int64_t offset = 0; offset < size; offset += period)
    anchors.push_back(int(offset));
  if (anchors.back() != size - 1)
    anchors.push_back(size - 1);

  // Anchor 0 of a later group was coded as the end of the group before. A final group of one frame
  // thus codes nothing more.
  for (size_t i = firstGroupCoded ? 1 : 0; i < anchors.size(); i++) {
    const int a = start + anchors[i];
    int result = 0;
    if (lastAnchor < 0) {
      // The intra frame that opens the sequence.
      result = code(a, false, false, -1, -1, 0);
    } else if (!encoder.biPredictionEligibility(a, lastAnchor, params)) {
      // The anchor itself is the last frame of this loop, so it too is predicted from its direct
      // predecessor.
      for (int f = lastAnchor + 1; f <= a && !result; f++)
        result = code(f, interFlagOf(f), false, f - 1, -1, 1);
    } else {
      result = code(a, interFlagOf(a), false, lastAnchor, -1, 1);
      if (mode == 2) {
        const int n = a - lastAnchor;
        // Anchors n apart have n - 1 frames between them, so a matching size means the plan still
        // fits; a shorter last pair gets a new plan.
        if (encoder.gof().codingOrder.size() != size_t(n - 1))
          encoder.initBiPredEncodeParamsGOF(n);
        encoder.resetBiPredReferenceCounts();
        const auto& plan = encoder.gof();
        for (size_t j = 0; j < plan.codingOrder.size() && !result; j++) {
          const int offset = plan.codingOrder[j];
          // Must be set before the frame is coded, since compressGroupFrame derives the group's
          // start and the frame's slot from it.
          encoder.gof().currentOffset = offset;
          result = code(
            lastAnchor + offset, true, true, lastAnchor + plan.referencePairs[2 * j],
            lastAnchor + plan.referencePairs[2 * j + 1], plan.levels[j]);
        }
      } else {
        for (int f = lastAnchor + 1; f < a && !result; f++)
          result = code(f, true, true, f - 1, a, 2);
      }
    }
    if (result)
      return result;
    lastAnchor = a;
  }
  firstGroupCoded = true;
  return 0;
}

}  // namespace

int
compressGroupsOfFrames(
  ZELKOREncoder3& encoder,
  EncoderParams* params,
  int frameCount,
  const std::function<int(int)>& codeFrame)
{
  // A zero randomAccessPeriod would divide by zero in interFlagOf, and a zero predictionPeriod
  // would keep the anchor loop from advancing.
  if (params->randomAccessPeriod < 1 || params->gps.predictionPeriod < 1)
    throw std::runtime_error(
      "groups of frames need a randomAccessPeriod and a predictionPeriod of at least 1");
  GroupWalk walk{encoder, params, codeFrame};
  const int64_t period = params->randomAccessPeriod;
  for (int64_t start = 0; start < frameCount; start += period) {
    // Twenty frames with period 8 form groups starting at 0, 8 and 16, of 9, 9 and 4 frames.
    const int size = start + period >= frameCount ? int(frameCount - start) : int(period + 1);
    if (const int result = walk.group(int(start), size))
      return result;
  }
  return 0;
}

}  // namespace zel
