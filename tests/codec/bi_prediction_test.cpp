#include <gtest/gtest.h>

#include "codec/bi_prediction.h"

namespace zel {
namespace {

TEST(HierarchicalGOF, GenerateListIsDepthFirstLowerHalfFirst)
{
  HierarchicalGOFParams gof;
  gof.referenceCounts.assign(9, 0);
  gof.GenerateList(0, 8, 0, 0, 1);
  EXPECT_EQ(gof.codingOrder, (std::vector<int>{4, 2, 1, 3, 6, 5, 7}));
  EXPECT_EQ(
    gof.referencePairs,
    (std::vector<int>{0, 8, 0, 4, 0, 2, 2, 4, 4, 8, 4, 6, 6, 8}));
  EXPECT_EQ(gof.levels, (std::vector<int>{1, 2, 3, 3, 2, 3, 3}));
}

TEST(HierarchicalGOF, EncoderPlans)
{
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

TEST(HierarchicalGOF, RefusesPlansBeyondItsCounts)
{
  HierarchicalGOFParams gof;
  gof.referenceCounts.assign(4, 0);
  EXPECT_THROW(gof.GenerateList(0, 8, 0, 0, 1), std::out_of_range);
  EXPECT_THROW(gof.planEncoderGroup(-1), std::out_of_range);
}

TEST(BiPredictionRecords, StartWithoutAnchorsOrReferences)
{
  BiPredictionDecodeParams dec;
  EXPECT_EQ(dec.anchorFrameNum, -1);
  EXPECT_EQ(dec.previousAnchorFrameNum, -1);
  EXPECT_FALSE(dec.previousWasB);
  BiPredictionEncodeParams enc;
  EXPECT_EQ(enc.reference1, -1);
  EXPECT_EQ(enc.reference2, -1);
  EXPECT_FALSE(enc.isBFrame);
}

}  // namespace
}  // namespace zel
