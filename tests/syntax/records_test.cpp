/*
 * Pins the values that freshly constructed brick headers, parameter sets and payload buffers hold
 * before anything is parsed into them.
 */
#include <gtest/gtest.h>

#include "syntax/hls.h"
#include "syntax/io_hls.h"
#include "syntax/io_tlv.h"

using namespace zel;

// The defaults that a fresh record must hold because parsers and encoder
// rely on them where the syntax carries nothing.
TEST(Records, DefaultsWhereTheSyntaxCarriesNothing)
{
  // One is represented as 65536 on the diagonal, so an untouched matrix leaves positions
  // unchanged.
  const std::vector<int> identity{65536, 0, 0, 0, 65536, 0, 0, 0, 65536};
  GeometryBrickHeader gbh;
  EXPECT_EQ(gbh.gmMatrix, identity);
  EXPECT_EQ(gbh.gmMatrix2, identity);
  EXPECT_EQ(gbh.globalMotionBlockSize, std::vector<int>({0, 0, 0}));
  EXPECT_TRUE(gbh.octreeLvlAxisMasks.empty());

  AttributeParameterSet aps;
  EXPECT_EQ(aps.intraLodPredictionSkipLayers, 2147483647);
  EXPECT_EQ(aps.rahtInterPredictionType, -1);
  // This is the layout derived from leading weights 4, 2 and 1, while the child table stays empty
  // until it is derived.
  EXPECT_EQ(
    aps.rahtPredParams.predWeightParent,
    std::vector<int>({4, 2, 2, 2, 1, 1, 1, 1, 1, 2, 1, 2, 2, 1, 1, 1, 1, 1, 1}));
  EXPECT_TRUE(aps.rahtPredParams.predWeightChild.empty());

  GeometryParameterSet gps;
  EXPECT_EQ(gps.predGeomMaxPredIdx, 3);
  EXPECT_EQ(gps.predGeomRadiusPredThreshold, 0);

  PayloadBuffer buf(kGeometryBrick);
  EXPECT_EQ(buf.type, kGeometryBrick);
  // Storage is reserved up front, but the size is still zero.
  EXPECT_GE(buf.capacity(), 4096u);
  EXPECT_TRUE(buf.empty());
}
