/*
 * Plans how the frames between two anchors are coded and assembles the points that their attribute
 * bricks predict from. A plan starts from reset lists; a recursion then halves the gap and counts
 * how often each offset serves as a reference. For attributes, start opens a frame, useHeldAnchor
 * must run before setBrickReference, which acts on its verdict, and finish hands the frame's cloud
 * to the state or to the held anchor.
 */
#include "codec/bi_prediction.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "codec/engine_common.h"

namespace zel {

void
HierarchicalGOFParams::GenerateList(
  int lo, int hi, int levelLo, int levelHi, int step)
{
  // No frame lies between neighbours, so the recursion ends here.
  if (hi - lo < 2)
    return;
  if (lo < 0 || size_t(hi) >= referenceCounts.size())
    throw std::out_of_range("group-of-frames plan beyond its reference counts");

  const int mid = (lo + hi) / 2;
  // planEncoderGroup(4) gives the order 2, 1, 3 with levels 2, 3, 3: the middle gets 1 + max(1,
  // 1), each half 1 + max(1, 2).
  const int level = step + std::max(levelLo, levelHi);
  codingOrder.push_back(mid);
  referencePairs.push_back(lo);
  referencePairs.push_back(hi);
  referenceCounts[lo] += 1;
  referenceCounts[hi] += 1;
  levels.push_back(level);

  GenerateList(lo, mid, levelLo, level, step);
  GenerateList(mid, hi, level, levelHi, step);
}

void
HierarchicalGOFParams::startPlan(int n, int count)
{
  if (n < 0)
    throw std::out_of_range("negative distance between anchors");
  codingOrder.clear();
  referencePairs.clear();
  levels.clear();
  referenceCounts.assign(size_t(n) + 1, count);
}

void
HierarchicalGOFParams::planEncoderGroup(int n)
{
  startPlan(n, 0);
  // With n = 4 the counts end as 2, 0, 2, 0, 3.
  referenceCounts[n] += 1;
  if (n >= 2)
    GenerateList(0, n, 1, 1, 1);
}

void
HierarchicalGOFParams::planDecoderGroup(int n)
{
  startPlan(n, 1);
  // The plan does not decode the anchors, so their initial count is taken back; n = 4 ends with 2,
  // 1, 3, 1, 2.
  referenceCounts[0] -= 1;
  referenceCounts[n] -= 1;
  if (n >= 2)
    GenerateList(0, n, 0, 0, 0);
}

//============================================================================

namespace {

// The doubles nearest the tangent and the sine of 0.05 degree.
constexpr double kTan005 = 0.0008726648475212713;
constexpr double kSin005 = 0.0008726645152351496;

}  // namespace

bool
smallGroupMotion(const std::vector<std::vector<double>>& m, const Vec3<int>& extent)
{
  if (m.size() < 4)
    return false;
  for (const auto& row : m)
    if (row.size() < 3)
      return false;
  // Comparisons of a NaN are false, so such a test fails.
  for (int k = 0; k < 3; k++)
    if (!(std::abs(m[3][size_t(k)]) / double(extent[k]) < 0.001))
      return false;
  // A quotient of two entries is a tangent and a lone entry a sine, hence the two limits.
  return std::abs(m[1][2] / m[2][2]) < kTan005 && std::abs(m[0][2]) < kSin005
    && std::abs(m[0][1] / m[0][0]) < kTan005;
}

//============================================================================

AnchorAttributes
useHeldAnchor(
  AttributeInterPredParams& state,
  AttributeInterPredParams& anchor,
  bool interPredictionEnabled,
  bool secondReferenceSuitable,
  bool bFrame,
  int& searchRange)
{
  if (!interPredictionEnabled || !secondReferenceSuitable) {
    anchor.enableAttrInterPred = false;
    return AnchorAttributes::kUnused;
  }
  anchor.enableAttrInterPred = true;
  if (!bFrame)
    return AnchorAttributes::kUnused;
  if (state.enableAttrInterPred) {
    searchRange /= 2;
    return AnchorAttributes::kJoined;
  }
  // The anchor's whole state, but its points: the brick's reference is
  // made from them once the brick's box is known.
  ZELPointSet3 points = std::move(anchor.referencePointCloud);
  state = anchor;
  anchor.referencePointCloud = std::move(points);
  state.refDistanceOffset = 1;
  return AnchorAttributes::kAlone;
}

void
FrameAttributeReference::start(ZELPointSet3&& reference)
{
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  points = std::move(reference);
  // The widest box, so that the first intersection yields the first brick's own box.
  bricks = {{kMin, kMin, kMin}, {kMax, kMax, kMax}};
}

void
FrameAttributeReference::setBrickReference(
  AttributeInterPredParams& state,
  const AttributeInterPredParams& anchor,
  AnchorAttributes use,
  const Box3<int32_t>& box)
{
  // An intersection, not a union: bricks spanning 0..10 and 5..20 on an axis leave 5..10.
  bricks.min = max(bricks.min, box.min);
  bricks.max = min(bricks.max, box.max);

  auto& ref = state.referencePointCloud;
  if (use == AnchorAttributes::kAlone) {
    ref = anchor.referencePointCloud;
  } else {
    // Copied, not moved, since later bricks of the frame cut their share from the same points.
    ref = points;
    if (use == AnchorAttributes::kJoined)
      ref.append(anchor.referencePointCloud);
  }
  cropToBox(ref, box);
}

void
FrameAttributeReference::finish(
  AttributeInterPredParams& state,
  AttributeInterPredParams& anchor,
  ZELPointSet3&& frameCloud,
  bool bFrame)
{
  // A B frame leaves the held anchor's cloud as it is, for the B frames still to come.
  if (bFrame) {
    state.referencePointCloud = std::move(frameCloud);
    return;
  }
  anchor.referencePointCloud = std::move(frameCloud);
  state.referencePointCloud = std::move(points);
  cropToBox(state.referencePointCloud, bricks);
  points = ZELPointSet3();
}

}  // namespace zel
