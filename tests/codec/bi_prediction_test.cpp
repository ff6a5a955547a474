// The records and plans of bi-directional prediction, the eligibility of
// a pair of anchors, the order in which a sequence is coded in groups of
// frames, and the attribute references of bi-predicted frames.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <utility>
#include <string>
#include <vector>

#include "codec/bi_prediction.h"
#include "codec/encoder.h"
#include "codec/engine_fixture.h"

namespace zel {
namespace {

using namespace test;

// The references come in pairs, two entries for each entry of the coding order: frame 4 uses 0 and
// 8, frame 2 uses 0 and 4, frame 1 uses 0 and 2, frame 3 uses 2 and 4. A frame is listed only
// after both of its references, so the order can be coded as it stands.
TEST(HierarchicalGOF, GenerateListIsDepthFirstLowerHalfFirst)
{
  HierarchicalGOFParams gof;
  // The counts must be sized before the call, one for each of the frames 0 to 8, because
  // GenerateList refuses frames that lie beyond them.
  gof.referenceCounts.assign(9, 0);
  gof.GenerateList(0, 8, 0, 0, 1);
  EXPECT_EQ(gof.codingOrder, (std::vector<int>{4, 2, 1, 3, 6, 5, 7}));
  EXPECT_EQ(
    gof.referencePairs,
    (std::vector<int>{0, 8, 0, 4, 0, 2, 2, 4, 4, 8, 4, 6, 6, 8}));
  // Each halving adds one to the level: frame 4 has 1, frames 2 and 6 have 2, and the odd frames
  // have 3.
  EXPECT_EQ(gof.levels, (std::vector<int>{1, 2, 3, 3, 2, 3, 3}));
}

TEST(HierarchicalGOF, EncoderPlans)
{
  // A group size n spans the frames 0 to n, so there are n + 1 counts. A count is the number of
  // times the frame is used as a reference, plus one for the last frame. For n = 4, frames 0, 2
  // and 4 are each used twice, which gives 2, 0, 2, 0, 3.
  struct Case {
    int n;
    std::vector<int> order, pairs, levels, counts;
  } cases[] = {
    {0, {}, {}, {}, {1}},
    {1, {}, {}, {}, {0, 1}},
    {2, {1}, {0, 2}, {2}, {1, 0, 2}},
    {4, {2, 1, 3}, {0, 4, 0, 2, 2, 4}, {2, 3, 3}, {2, 0, 2, 0, 3}},
  };
  for (const auto& c : cases) {
    HierarchicalGOFParams gof;
    // A previous plan is replaced, not extended.
    gof.planEncoderGroup(6);
    gof.planEncoderGroup(c.n);
    EXPECT_EQ(gof.codingOrder, c.order) << "n " << c.n;
    EXPECT_EQ(gof.referencePairs, c.pairs) << "n " << c.n;
    EXPECT_EQ(gof.levels, c.levels) << "n " << c.n;
    EXPECT_EQ(gof.referenceCounts, c.counts) << "n " << c.n;
  }
}

TEST(HierarchicalGOF, DecoderPlans)
{
  HierarchicalGOFParams gof;
  gof.planDecoderGroup(4);
  EXPECT_EQ(gof.codingOrder, (std::vector<int>{2, 1, 3}));
  EXPECT_EQ(gof.referencePairs, (std::vector<int>{0, 4, 0, 2, 2, 4}));
  // The decoder plan leaves the levels at 0, but the list still has one entry per coded frame.
  EXPECT_EQ(gof.levels, (std::vector<int>{0, 0, 0}));
  // Here the extra one goes to each frame between the ends and not to the last frame: frames 1 and
  // 3 are never references and have 1, frame 2 has two uses plus one.
  EXPECT_EQ(gof.referenceCounts, (std::vector<int>{2, 1, 3, 1, 2}));
  gof.planDecoderGroup(1);
  EXPECT_TRUE(gof.codingOrder.empty());
  EXPECT_EQ(gof.referenceCounts, (std::vector<int>{0, 0}));

  // Decoding the plan spends every count: each frame leaves the stores
  // once nothing needs it any more.
  for (int n = 2; n <= 33; n++) {
    gof.planDecoderGroup(n);
    ASSERT_EQ(gof.codingOrder.size(), size_t(n - 1));
    // The counts are spent on a copy, so the plan itself stays as it was made.
    auto counts = gof.referenceCounts;
    for (size_t j = 0; j < gof.codingOrder.size(); j++) {
      // Coding a frame spends one count of each of its two references and one of its own. The
      // decrement comes after the comparison, so a count may drop to 0 but must not be used again
      // from there.
      for (int i : {gof.referencePairs[2 * j], gof.referencePairs[2 * j + 1],
                    gof.codingOrder[j]})
        ASSERT_GT(counts[size_t(i)]--, 0) << "n " << n << " frame " << i;
    }
    EXPECT_EQ(counts, std::vector<int>(size_t(n) + 1, 0)) << "n " << n;
  }
}

TEST(HierarchicalGOF, RefusesPlansBeyondItsCounts)
{
  HierarchicalGOFParams gof;
  // Four counts cover frames 0 to 3, while the first frame between 0 and 8 is 4. The call has to
  // throw before it touches a count outside the list.
  gof.referenceCounts.assign(4, 0);
  EXPECT_THROW(gof.GenerateList(0, 8, 0, 0, 1), std::out_of_range);
  EXPECT_THROW(gof.planEncoderGroup(-1), std::out_of_range);
}

// Frame numbers start at 0, so -1 is the value that means no frame.
TEST(BiPredictionRecords, StartWithoutAnchorsOrReferences)
{
  BiPredictionDecodeParams dec;
  EXPECT_EQ(dec.anchorFrameNum, -1);
  EXPECT_EQ(dec.previousAnchorFrameNum, -1);
  EXPECT_EQ(dec.lastOutputFrameNum, -1);
  EXPECT_FALSE(dec.previousWasB);
  BiPredictionEncodeParams enc;
  EXPECT_EQ(enc.reference1, -1);
  EXPECT_EQ(enc.reference2, -1);
  EXPECT_FALSE(enc.isBFrame);
}

//----------------------------------------------------------------------------
// Eligibility

// Motion data of frames with the given rotation (degrees, about axis) and
// translation each, in the form a motion file leaves them.
MotionParameters
motionData(int frames, int axis, double degrees, Vec3<int> t)
{
  MotionParameters m;
  const double c = std::cos(degrees * M_PI / 180), s = std::sin(degrees * M_PI / 180);
  // The two other axes in cyclic order give the rotation the same sense about x, y and z. For axis
  // 1 (y) they are a = 2 and b = 0.
  const int a = (axis + 1) % 3, b = (axis + 2) % 3;
  // Starting from the identity keeps the row and column of the rotation axis right, since the four
  // assignments below only fill the plane of a and b.
  std::vector<double> r = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  r[size_t(3 * a + a)] = c;
  r[size_t(3 * a + b)] = -s;
  r[size_t(3 * b + a)] = s;
  r[size_t(3 * b + b)] = c;
  for (int k = 0; k < frames; k++) {
    m.matrices.push_back(r);
    m.translations.push_back(t);
    m.zThresholds.push_back({-1, 0});
  }
  m.numFrames = frames;
  return m;
}

TEST(BiPredictionEligibility, MotionOfTheGroupAgainstTheExtent)
{
  // The last frame coded spans 10000 on every axis.
  auto params = encoderParams();
  ZELPointSet3 frame;
  frame.resize(2);
  frame[0] = {0, 0, 0};
  frame[1] = {10000, 10000, 10000};
  ZELKOREncoder3 encoder;
  PayloadCollector sink;
  CloudFrame recon;
  testing::internal::CaptureStdout();
  // The eligibility test measures motion against the extent of the last frame coded, so one frame
  // has to be compressed first. Its console output is captured to keep it out of the test log.
  encoder.compress(frame, &params, &sink, &recon);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(encoder.biPrediction().extent, Vec3<int>(10000, 10000, 10000));

  params.gps.globalMotionEnabled = true;
  struct Case {
    const char* what;
    MotionParameters motion;
    int frame, previous;
    bool eligible;
    // The defaults let a row test the motion itself. The last two rows use a motion that is too
    // large and show that trisoup, or global motion switched off, makes the pair eligible anyway.
    bool trisoup = false, globalMotion = true;
  };
  MotionParameters nine = motionData(3, 0, 0, {0, 0, 0});
  // The motion from frame p to frame f sums the entries p to f - 1, so entry k belongs to frame k
  // + 1. Frames 2 and 0 add the first two entries: 4 + 5 = 9 in x and -3 - 6 = -9 in z. Both stay
  // below a thousandth of the extent, 10000 / 1000 = 10.
  nine.translations = {{4, 0, -3}, {5, 0, -6}, {0, 9, 0}};
  MotionParameters ten = nine;
  // Now x sums to 4 + 6 = 10, which equals the limit and fails, because the comparison is strict.
  ten.translations[1] = {6, 0, -6};
  const Case cases[] = {
    {"translations summing to 9", nine, 2, 0, true},
    {"translations summing to 10", ten, 2, 0, false},
    {"z translations summing to 9", nine, 3, 1, true},
    {"a frame's own translation of 9", nine, 3, 2, true},
    {"0.04 degree about x", motionData(2, 0, 0.02, {0, 0, 0}), 2, 0, true},
    {"0.06 degree about x", motionData(2, 0, 0.03, {0, 0, 0}), 2, 0, false},
    {"0.04 degree about y", motionData(2, 1, 0.04, {0, 0, 0}), 1, 0, true},
    {"0.06 degree about y", motionData(2, 1, -0.06, {0, 0, 0}), 1, 0, false},
    {"0.04 degree about z", motionData(2, 2, -0.04, {0, 0, 0}), 1, 0, true},
    {"0.06 degree about z", motionData(4, 2, 0.02, {0, 0, 0}), 4, 1, false},
    {"trisoup", ten, 2, 0, true, true},
    {"global motion off", ten, 2, 0, true, false, false},
  };
  for (const auto& c : cases) {
    params.interGeom.motion = c.motion;
    params.gps.trisoupEnabled = c.trisoup;
    params.gps.globalMotionEnabled = c.globalMotion;
    testing::internal::CaptureStdout();
    EXPECT_EQ(encoder.biPredictionEligibility(c.frame, c.previous, &params), c.eligible)
      << c.what;
    // With motion data for every frame asked about, the test must print nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.what;
  }

  // Frames the motion data lack count as still, after the message.
  params.gps.trisoupEnabled = false;
  params.gps.globalMotionEnabled = true;
  for (int frames : {3, 0}) {
    params.interGeom.motion = motionData(frames, 0, 0, {0, 4, 0});
    testing::internal::CaptureStdout();
    // With 3 frames of data the y translations sum to 4 + 4 + 4 = 12, above the limit of 10, and
    // the missing fourth adds nothing. With no data at all the sum is 0 and the pair is eligible.
    // The message appears once, however many frames are missing.
    EXPECT_EQ(encoder.biPredictionEligibility(4, 0, &params), frames == 0) << frames;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Accessing unassigned values\n");
    testing::internal::CaptureStdout();
    // Frames 4 to 6 all lie beyond the data in both rounds, so the whole motion counts as still.
    EXPECT_TRUE(encoder.biPredictionEligibility(6, 3, &params)) << frames;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Accessing unassigned values\n");
  }
}

TEST(BiPredictionEligibility, ZeroExtentFailsItsTest)
{
  // The first three rows are the rotation matrix, the fourth is the translation.
  const std::vector<std::vector<double>> still{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};
  EXPECT_TRUE(smallGroupMotion(still, {1, 1, 1}));
  // No motion is strictly smaller than a thousandth of 0, so a flat axis fails even when nothing
  // moves.
  EXPECT_FALSE(smallGroupMotion(still, {1, 0, 1}));
  auto moved = still;
  moved[3] = {0.0009, 0, 0};
  EXPECT_TRUE(smallGroupMotion(moved, {1, 1, 1}));
  moved[3] = {0.001, 0, 0};
  EXPECT_FALSE(smallGroupMotion(moved, {1, 1, 1}));
}

//----------------------------------------------------------------------------
// Coding order

struct Role {
  int frame;
  bool inter, b;
  // A reference of -1 means none. An intra frame can still carry a first reference, as frame 4 of
  // the first sequence below does. The kind is 0 for the first frame and 1 for the other anchors;
  // B frames start at 2, and in hierarchical order the kind grows with the depth.
  int ref1, ref2, kind;
  bool operator==(const Role&) const = default;
};

// GoogleTest picks this operator up to print a role when a comparison fails.
std::ostream&
operator<<(std::ostream& os, const Role& r)
{
  return os << "{" << r.frame << (r.inter ? " inter" : " intra") << (r.b ? " B " : " P ")
            << r.ref1 << " " << r.ref2 << " kind " << r.kind << "}";
}

// The roles the frames of a sequence get, in coding order; with global
// motion on and nothing coded (no extent) no pair is eligible.
std::vector<Role>
codingOrder(int mode, int randomAccess, int prediction, int frames, bool eligible = true)
{
  auto params = encoderParams();
  params.gps.interPredictionEnabled = true;
  params.gps.biPredictionEnabled = mode;
  // Switching global motion off makes every pair eligible without looking at its motion.
  params.gps.globalMotionEnabled = !eligible;
  params.randomAccessPeriod = randomAccess;
  params.gps.predictionPeriod = prediction;
  ZELKOREncoder3 encoder;
  std::vector<Role> roles;
  testing::internal::CaptureStdout();
  // The callback codes nothing: it records the state the encoder was given for the frame and
  // returns 0 for success, so the extent stays zero throughout.
  const int result = compressGroupsOfFrames(encoder, &params, frames, [&](int f) {
    const auto& b = encoder.biPrediction();
    EXPECT_EQ(b.frameIndex, f);
    roles.push_back({f, encoder.interFrame, b.isBFrame, b.reference1, b.reference2, b.frameKind});
    return 0;
  });
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 0);
  return roles;
}

std::vector<int>
framesOf(const std::vector<Role>& roles)
{
  std::vector<int> frames;
  for (const auto& r : roles)
    frames.push_back(r.frame);
  return frames;
}

TEST(GroupsOfFrames, CodingOrders)
{
  // Groups of 5 frames from 0, 4 and 8 (the last of one frame), anchors
  // every second frame, 4 and 8 shared.
  EXPECT_EQ(
    codingOrder(1, 4, 2, 9),
    (std::vector<Role>{
      {0, false, false, -1, -1, 0}, {2, true, false, 0, -1, 1}, {1, true, true, 0, 2, 2},
      {4, false, false, 2, -1, 1}, {3, true, true, 2, 4, 2}, {6, true, false, 4, -1, 1},
      {5, true, true, 4, 6, 2}, {8, false, false, 6, -1, 1}, {7, true, true, 6, 8, 2}}));
  // Without eligible pairs there are no B frames, and the frames are coded in their natural order.
  EXPECT_EQ(framesOf(codingOrder(1, 4, 2, 9, false)), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  // An ineligible frame becomes a P frame that refers to the frame just before it.
  EXPECT_EQ(
    codingOrder(2, 4, 2, 9, false)[3], (Role{3, true, false, 2, -1, 1}));

  // The last frame of a group is always an anchor.
  EXPECT_EQ(framesOf(codingOrder(1, 4, 3, 5)), (std::vector<int>{0, 3, 1, 2, 4}));
  // The groups are 0 to 3 and 3 to 6. Frames 2 and 5 are anchors by the prediction period, 3 and 6
  // because they end a group.
  EXPECT_EQ(framesOf(codingOrder(1, 3, 2, 7)), (std::vector<int>{0, 2, 1, 3, 5, 4, 6}));
  // Groups shorter than the prediction period; the last one cut short.
  EXPECT_EQ(framesOf(codingOrder(2, 2, 8, 6)), (std::vector<int>{0, 2, 1, 4, 3, 5}));
  // Outside the hierarchical order, the B frames between two anchors run in sequence, here 1, 2, 3
  // between 0 and 4. The group is cut at frame 6, which then becomes an anchor.
  EXPECT_EQ(framesOf(codingOrder(1, 8, 4, 7)), (std::vector<int>{0, 4, 1, 2, 3, 6, 5}));

  // Hierarchical, both periods 8: the plan's order, references and levels.
  EXPECT_EQ(
    codingOrder(2, 8, 8, 9),
    (std::vector<Role>{
      {0, false, false, -1, -1, 0}, {8, false, false, 0, -1, 1}, {4, true, true, 0, 8, 2},
      {2, true, true, 0, 4, 3}, {1, true, true, 0, 2, 4}, {3, true, true, 2, 4, 4},
      {6, true, true, 4, 8, 3}, {5, true, true, 4, 6, 4}, {7, true, true, 6, 8, 4}}));
  // Frame 8 closes the first group and opens the second, and is coded once.
  EXPECT_EQ(
    framesOf(codingOrder(2, 8, 8, 17)),
    (std::vector<int>{0, 8, 4, 2, 1, 3, 6, 5, 7, 16, 12, 10, 9, 11, 14, 13, 15}));
  // Periods at the top of their range: one group of all the frames.
  EXPECT_EQ(framesOf(codingOrder(1, INT32_MAX, INT32_MAX, 3)), (std::vector<int>{0, 2, 1}));
}

TEST(GroupsOfFrames, HierarchicalReferencesOutsideTheGroupAreRefused)
{
  auto params = encoderParams();
  params.gps.interPredictionEnabled = true;
  params.gps.biPredictionEnabled = 2;
  ZELKOREncoder3 encoder;
  PayloadCollector sink;
  CloudFrame recon;
  const auto frame = randomCloud(50, 16, 1);
  // Without a plan, and with references beyond the group of 5 frames.
  encoder.setBiPredEncodeParams(true, 2, 0, 4, 2);
  EXPECT_THROW(encoder.compressHGOF(frame, &params, &sink, &recon), std::runtime_error);
  encoder.initBiPredEncodeParamsGOF(4);
  encoder.resetBiPredReferenceCounts();
  encoder.gof().currentOffset = 2;
  // One reference lies just below the group's frames 0 to 4 and the other just above; the second
  // reference of the first pair and the first of the second pair are valid.
  for (const auto& [ref1, ref2] : {std::pair{-1, 4}, std::pair{0, 5}}) {
    encoder.setBiPredEncodeParams(true, 2, ref1, ref2, 2);
    try {
      encoder.compressHGOF(frame, &params, &sink, &recon);
      ADD_FAILURE() << ref1 << " " << ref2;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("outside the group of 5 frames"), std::string::npos)
        << e.what();
    }
  }
  // A refused frame must not leave a partial payload in the stream.
  EXPECT_TRUE(sink.payloads.empty());
}

//----------------------------------------------------------------------------
// Attribute references

ZELPointSet3
points(const std::vector<std::pair<Vec3<int32_t>, uint16_t>>& list)
{
  ZELPointSet3 cloud;
  cloud.setReflectancesPresent(true);
  for (const auto& [pos, refl] : list) {
    const size_t i = cloud.getPointCount();
    cloud.resize(i + 1);
    cloud[i] = pos;
    cloud.getReflectance(i) = refl;
  }
  return cloud;
}

void
expectPoints(const ZELPointSet3& cloud, const ZELPointSet3& expected, const char* what)
{
  // The vectors are compared element by element, so the order of the points matters as well.
  EXPECT_EQ(cloud.positions, expected.positions) << what;
  EXPECT_EQ(cloud.reflectances, expected.reflectances) << what;
}

TEST(BiPredictionAttributes, HeldAnchorAndFrameReference)
{
  const ZELPointSet3 frameStart = points({{{0, 0, 0}, 1}, {{5, 5, 5}, 2}, {{9, 9, 9}, 3}});
  const ZELPointSet3 anchorPoints = points({{{4, 4, 4}, 7}, {{20, 0, 0}, 8}});
  // The box drops the frame's point at 0 and keeps those at 5 and 9. Of the anchor's points it
  // keeps only the one at 4.
  const Box3<int32_t> box{{1, 1, 1}, {10, 10, 10}};

  // The anchor is used only if the first three flags are all set. The fourth then decides between
  // joining it to the frame's reference and taking it alone. The anchor's own flag needs just the
  // first two, so it is set in the third row although the anchor goes unused. Joining halves the
  // search range, 9 / 2 = 4; the other cases leave it at 9.
  struct Case {
    bool aps, suitable, bFrame, firstInter;
    AnchorAttributes use;
    bool anchorFlag;
    int range;
    ZELPointSet3 reference;
  } cases[] = {
    {false, true, true, true, AnchorAttributes::kUnused, false, 9, points({{{5, 5, 5}, 2}, {{9, 9, 9}, 3}})},
    {true, false, true, true, AnchorAttributes::kUnused, false, 9, points({{{5, 5, 5}, 2}, {{9, 9, 9}, 3}})},
    {true, true, false, true, AnchorAttributes::kUnused, true, 9, points({{{5, 5, 5}, 2}, {{9, 9, 9}, 3}})},
    {true, true, true, true, AnchorAttributes::kJoined, true, 4,
     points({{{5, 5, 5}, 2}, {{9, 9, 9}, 3}, {{4, 4, 4}, 7}})},
    {true, true, true, false, AnchorAttributes::kAlone, true, 9, points({{{4, 4, 4}, 7}})},
  };
  for (const auto& c : cases) {
    AttributeInterPredParams state, anchor;
    state.enableAttrInterPred = c.firstInter;
    // The 3 marks the brick's own state, while the anchor keeps its default of 1. Together with
    // the anchor's slice flag this shows below which state the brick ended up with.
    state.refDistanceOffset = 3;
    anchor.referencePointCloud = anchorPoints;
    anchor.enableSliceRdo = true;
    int range = 9;
    EXPECT_EQ(useHeldAnchor(state, anchor, c.aps, c.suitable, c.bFrame, range), c.use);
    EXPECT_EQ(anchor.enableAttrInterPred, c.anchorFlag);
    EXPECT_EQ(range, c.range);
    // Alone, the brick takes the anchor's whole state.
    EXPECT_EQ(state.enableSliceRdo, c.use == AnchorAttributes::kAlone);
    EXPECT_EQ(state.refDistanceOffset, c.use == AnchorAttributes::kAlone ? 1 : 3);
    expectPoints(anchor.referencePointCloud, anchorPoints, "the anchor keeps its points");

    FrameAttributeReference frame;
    frame.start(ZELPointSet3(frameStart));
    // This call needs the result of useHeldAnchor, so it comes second. In the joined case the
    // frame's points come first and the anchor's follow.
    frame.setBrickReference(state, anchor, c.use, box);
    expectPoints(state.referencePointCloud, c.reference, "brick reference");
  }

  // The frame's end: an anchor leaves its own reference cut to every
  // brick's box, a B frame its cloud.
  AttributeInterPredParams state, anchor;
  FrameAttributeReference frame;
  frame.start(ZELPointSet3(frameStart));
  frame.setBrickReference(state, anchor, AnchorAttributes::kUnused, box);
  // The point at 0, dropped by the first box, is back here: a brick is cut from the whole frame
  // reference and not from what the previous brick left.
  frame.setBrickReference(state, anchor, AnchorAttributes::kUnused, {{0, 0, 0}, {6, 6, 6}});
  expectPoints(state.referencePointCloud, points({{{0, 0, 0}, 1}, {{5, 5, 5}, 2}}),
               "each brick cuts the frame's reference");
  const ZELPointSet3 whole = points({{{3, 3, 3}, 9}});
  // Only the point at 5 lies in both boxes, so it alone remains in the state. The finished cloud
  // goes to the anchor for later B frames.
  frame.finish(state, anchor, ZELPointSet3(whole), false);
  expectPoints(state.referencePointCloud, points({{{5, 5, 5}, 2}}), "left by an anchor");
  expectPoints(anchor.referencePointCloud, whole, "the anchor held");
  frame.start(ZELPointSet3(frameStart));
  // A B frame passes its cloud to the state and leaves the anchor untouched, so the next B frame
  // can still refer to it.
  frame.finish(state, anchor, points({{{1, 2, 3}, 4}}), true);
  expectPoints(state.referencePointCloud, points({{{1, 2, 3}, 4}}), "left by a B frame");
  expectPoints(anchor.referencePointCloud, whole, "the anchor still held");
}

}  // namespace
}  // namespace zel
