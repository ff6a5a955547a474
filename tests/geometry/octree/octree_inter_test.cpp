// Inter prediction of octree occupancy, worked out by hand: both walks
// share these steps, so a round trip cannot catch a slip in them.

#include <gtest/gtest.h>

#include <vector>

#include "geometry/octree/geometry_octree_inter.h"
#include "geometry/octree/geometry_octree_walk.h"

using namespace zel;

namespace {

ZELPointSet3
cloudOf(const std::vector<Vec3<int>>& v)
{
  ZELPointSet3 pc;
  pc.positions = v;
  return pc;
}

// A root of 4 x 4 x 4 whose children are 2 x 2 x 2: the two levels split
// every axis, at bit 1 and then at bit 0.
const Vec3<int> kLevel0Offset(2, 2, 2);
const Vec3<int> kLevel1Offset(1, 1, 1);

// The reference points of ref1: A, D in child 0, B, E in child 4, C in
// child 7 of the root.
const std::vector<Vec3<int>> kRef1 = {
  {0, 0, 0} /*A*/, {3, 0, 0} /*B*/, {3, 3, 3} /*C*/, {1, 1, 0} /*D*/, {2, 1, 1} /*E*/};
// ref2: F, H in child 0, G in child 6.
const std::vector<Vec3<int>> kRef2 = {{0, 0, 1} /*F*/, {3, 3, 0} /*G*/, {1, 0, 0} /*H*/};

// The root's occupied children in the slice: 0, 4 and 6.
constexpr int kOccupancy = 0x51;

GeometryParameterSet
gpsOf(bool bi, bool merge)
{
  GeometryParameterSet gps;
  gps.interPredictionEnabled = true;
  gps.biPredictionEnabled = bi;
  gps.frameMergeEnabled = merge;
  return gps;
}

GeometryBrickHeader
gbhOf(bool bi, Vec3<int> sliceOrigin = {0, 0, 0})
{
  GeometryBrickHeader gbh;
  gbh.interPredFlag = true;
  gbh.biPredFlag = bi;
  gbh.sliceOrigin = sliceOrigin;
  return gbh;
}

// The children of node for occupancy, set up as the walks set them up.
std::vector<ZELOctree3Node>
childrenOf(const ZELOctree3Node& node, NodePrediction& pred, int occupancy)
{
  pred.countMismatches(occupancy);
  std::vector<ZELOctree3Node> children;
  uint32_t mask = 0;
  for (int i = 0; i < 8; i++) {
    if (!((occupancy >> i) & 1))
      continue;
    ZELOctree3Node child;
    setUpChild(child, node, occupancy, 3, false, mask, &pred, i);
    children.push_back(child);
  }
  return children;
}

}  // namespace

TEST(OctreeInter, TwoLevelTreeOneReference)
{
  OctreeInterReferences refs;
  refs.setUp(gpsOf(false, false), gbhOf(false, {10, 20, 30}), cloudOf([] {
               auto v = kRef1;
               for (auto& p : v)
                 p += Vec3<int>(10, 20, 30);
               return v;
             }()),
             ZELPointSet3());
  ASSERT_TRUE(refs.inter);
  EXPECT_FALSE(refs.sortBoth);
  // The slice origin is taken off.
  EXPECT_EQ(refs.ref[0], kRef1);

  ZELOctree3Node root;
  refs.setUpRoot(root);
  EXPECT_EQ(root.predEnd, 5u);
  EXPECT_EQ(root.predEnd2, 0u);

  NodePrediction p = predictOccupancy(refs, root, kLevel0Offset);
  EXPECT_EQ(p.predOcc1, 0x91);  // children 0, 4, 7
  EXPECT_EQ(p.predOcc2, 0);
  EXPECT_TRUE(p.predUsed);
  EXPECT_EQ(p.predOcc, 0x91);
  // Bucket order, stable within a bucket: A D | B E | C.
  const std::vector<Vec3<int>> sorted = {
    {0, 0, 0}, {1, 1, 0}, {3, 0, 0}, {2, 1, 1}, {3, 3, 3}};
  EXPECT_EQ(refs.ref[0], sorted);

  // Occupied 0, 4, 6 against predicted 0, 4, 7: children 6 and 7 differ.
  auto children = childrenOf(root, p, kOccupancy);
  EXPECT_EQ(p.mis1, 2);
  EXPECT_EQ(p.mis2, 0);
  ASSERT_EQ(children.size(), 3u);
  const uint32_t ranges[3][2] = {{0, 2}, {2, 4}, {4, 4}};
  for (int j = 0; j < 3; j++) {
    EXPECT_EQ(children[j].predStart, ranges[j][0]) << j;
    EXPECT_EQ(children[j].predEnd, ranges[j][1]) << j;
    EXPECT_EQ(children[j].predStart2, children[j].predEnd2) << j;
    EXPECT_FALSE(children[j].useSecondRef);
    EXPECT_EQ(children[j].predMismatchCount, 2) << j;
  }

  // Level 1: child 0 holds A (child 0) and D (child 6), child 4 holds B
  // (child 4) and E (child 3); child 6 holds nothing.
  const int expected[3] = {0x41, 0x18, 0};
  for (int j = 0; j < 3; j++) {
    const NodePrediction q = predictOccupancy(refs, children[j], kLevel1Offset);
    EXPECT_EQ(q.predOcc1, expected[j]) << j;
    EXPECT_EQ(q.predUsed, expected[j] != 0) << j;
    EXPECT_EQ(q.predOcc, expected[j]) << j;
  }
}

TEST(OctreeInter, TooManyMismatchesStopThePrediction)
{
  OctreeInterReferences refs;
  refs.setUp(gpsOf(false, false), gbhOf(false), cloudOf(kRef1), ZELPointSet3());
  for (int mismatches : {5, 6}) {
    ZELOctree3Node node;
    refs.setUpRoot(node);
    node.predMismatchCount = uint8_t(mismatches);
    NodePrediction p = predictOccupancy(refs, node, kLevel0Offset);
    EXPECT_EQ(p.predUsed, mismatches == 5);
    EXPECT_EQ(p.predOcc, mismatches == 5 ? 0x91 : 0);
    // The children's counts still follow the reference, so that the
    // prediction can resume one level down.
    const auto children = childrenOf(node, p, kOccupancy);
    EXPECT_EQ(children[0].predMismatchCount, 2);
    EXPECT_EQ(children[1].predEnd - children[1].predStart, 2u);
  }

  // Without reference points the children count every occupied child.
  ZELOctree3Node empty;
  empty.predStart = empty.predEnd = 3;
  NodePrediction p = predictOccupancy(refs, empty, kLevel0Offset);
  EXPECT_FALSE(p.predUsed);
  const auto children = childrenOf(empty, p, kOccupancy);
  EXPECT_EQ(children[2].predMismatchCount, 3);
  EXPECT_EQ(children[2].predStart, 3u);
  EXPECT_EQ(children[2].predEnd, 3u);
}

TEST(OctreeInter, TwoReferencesChooseAReferencePerChild)
{
  OctreeInterReferences refs;
  refs.setUp(gpsOf(true, false), gbhOf(true), cloudOf(kRef1), cloudOf(kRef2));
  ASSERT_TRUE(refs.sortBoth);
  ZELOctree3Node root;
  refs.setUpRoot(root);
  EXPECT_EQ(root.predEnd2, 3u);

  NodePrediction p = predictOccupancy(refs, root, kLevel0Offset);
  EXPECT_EQ(p.predOcc1, 0x91);
  EXPECT_EQ(p.predOcc2, 0x41);  // children 0 and 6
  EXPECT_EQ(p.predOcc, 0x91);   // the root uses ref1
  const auto children = childrenOf(root, p, kOccupancy);
  EXPECT_EQ(p.mis1, 2);
  EXPECT_EQ(p.mis2, 1);  // child 4

  // Child 0 has points of both and ref2 mispredicts less; child 4 has
  // none of ref2; child 6 none of ref1.  All inherit the root's count.
  const bool second[3] = {true, false, true};
  const uint32_t ranges2[3][2] = {{0, 2}, {2, 2}, {2, 3}};
  for (int j = 0; j < 3; j++) {
    EXPECT_EQ(children[j].useSecondRef, second[j]) << j;
    EXPECT_EQ(children[j].predMismatchCount, 2) << j;
    EXPECT_EQ(children[j].predStart2, ranges2[j][0]) << j;
    EXPECT_EQ(children[j].predEnd2, ranges2[j][1]) << j;
  }

  // Child 0 predicts from ref2: F (child 1) and H (child 4).
  const NodePrediction q = predictOccupancy(refs, children[0], kLevel1Offset);
  EXPECT_EQ(q.predOcc2, 0x12);
  EXPECT_EQ(q.predOcc1, 0x41);
  EXPECT_EQ(q.predOcc, 0x12);

  // Once nodes are one unit wide along x, each node sorts only the
  // reference it uses.
  refs.beginLevel({1, 0, 0});
  EXPECT_TRUE(refs.sortBoth);
  refs.beginLevel({0, 1, 1});
  EXPECT_FALSE(refs.sortBoth);
  const NodePrediction r = predictOccupancy(refs, children[1], kLevel1Offset);
  EXPECT_TRUE(r.sorted[0]);
  EXPECT_FALSE(r.sorted[1]);
}

TEST(OctreeInter, ANodeOnTheSecondReferenceHandsItsCountOn)
{
  // Slice children 0, 4, 6; ref1 predicts exactly those (mis1 0), ref2
  // predicts 0, 1, 4 (mis2 2).
  const std::vector<Vec3<int>> ref1 = {{0, 0, 0}, {2, 0, 0}, {3, 3, 1}};
  const std::vector<Vec3<int>> ref2 = {{0, 0, 0}, {0, 0, 3}, {2, 1, 0}};
  OctreeInterReferences refs;
  refs.setUp(gpsOf(true, false), gbhOf(true), cloudOf(ref1), cloudOf(ref2));
  ZELOctree3Node node;
  refs.setUpRoot(node);
  node.useSecondRef = true;
  NodePrediction p = predictOccupancy(refs, node, kLevel0Offset);
  EXPECT_EQ(p.predOcc, 0x13);
  const auto children = childrenOf(node, p, kOccupancy);
  // The first child compares 2 with 0 and keeps ref1; from then on both
  // counts are the node's (2), so the second, with points of both, takes
  // the node's choice; the third has no ref2 points.
  const bool second[3] = {false, true, false};
  for (int j = 0; j < 3; j++) {
    EXPECT_EQ(children[j].useSecondRef, second[j]) << j;
    EXPECT_EQ(children[j].predMismatchCount, 2) << j;
  }

  // With one reference sorted the node's choice is inherited, and the
  // reference it does not use leaves the children empty ranges.
  OctreeInterReferences single;
  single.setUp(gpsOf(true, false), gbhOf(true), cloudOf(ref1), cloudOf(ref2));
  single.sortBoth = false;
  single.setUpRoot(node);
  node.useSecondRef = true;
  NodePrediction s = predictOccupancy(single, node, kLevel0Offset);
  EXPECT_EQ(s.predOcc1, 0);
  s.countMismatches(kOccupancy);
  EXPECT_EQ(s.mis1, 0);  // ref1 was not sorted
  EXPECT_EQ(s.mis2, 2);
  const auto kids = childrenOf(node, s, kOccupancy);
  EXPECT_EQ(s.mis1, 2);
  for (const auto& k : kids) {
    EXPECT_TRUE(k.useSecondRef);
    EXPECT_EQ(k.predMismatchCount, 2);
    EXPECT_EQ(k.predStart, 0u);
    EXPECT_EQ(k.predEnd, 0u);
  }
}

TEST(OctreeInter, FrameMergeSearchesOneCloud)
{
  OctreeInterReferences refs;
  refs.setUp(gpsOf(true, true), gbhOf(true, {1, 1, 1}), cloudOf(kRef1), cloudOf(kRef2));
  EXPECT_FALSE(refs.sortBoth);
  ASSERT_EQ(refs.ref[0].size(), 8u);
  EXPECT_TRUE(refs.ref[1].empty());
  EXPECT_EQ(refs.ref[0][5], kRef2[0] - Vec3<int>(1, 1, 1));
  ZELOctree3Node root;
  refs.setUpRoot(root);
  EXPECT_EQ(root.predEnd, 8u);
  EXPECT_EQ(root.predEnd2, 0u);
  NodePrediction p = predictOccupancy(refs, root, kLevel0Offset);
  for (const auto& c : childrenOf(root, p, 0xff))
    EXPECT_FALSE(c.useSecondRef);

  // An intra brick has no references.
  OctreeInterReferences none;
  GeometryBrickHeader intra;
  none.setUp(gpsOf(false, false), intra, cloudOf(kRef1), ZELPointSet3());
  EXPECT_FALSE(none.inter);
  EXPECT_TRUE(none.ref[0].empty());
}
