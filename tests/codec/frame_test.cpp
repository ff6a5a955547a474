/*
 * Checks how a frame takes its output description from a sequence parameter set, and how positions
 * are scaled to a chosen number of fractional bits. Both halves rest on tables of hand-worked
 * values, and a failing row prints its scale and precision. The remaining tests cover what a
 * parameter update keeps or replaces, frame assignment, and a cloud without points.
 */
#include <gtest/gtest.h>

#include "codec/frame.h"

namespace zel {
namespace {

SequenceParameterSet
spsWithScale(int num, int den)
{
  SequenceParameterSet sps;
  sps.globalScale = SequenceParameterSet::GlobalScale(Rational(num, den));
  return sps;
}

TEST(CloudFrame, OutputPrecisionIsLimitedByTheGlobalScale)
{
  // The expected precision is the smaller of fpBits and the log2 of the scale's denominator, with
  // -1 asking for all of it: 1/16 gives 4 for -1 or 6, but 2 for 2. The numerator has no say, so
  // 3/16 also gives 4.
  struct Case {
    int num, den, fpBits, expected;
  } cases[] = {
    {1, 16, 0, 0},  {1, 16, -1, 4}, {1, 16, 6, 4}, {1, 16, 2, 2},
    {3, 16, -1, 4}, {1, 1, -1, 0},  {1, 1, 5, 0},  {7, 1, 3, 0},
    {5, 4, 4, 2},
  };
  for (const auto& c : cases) {
    CloudFrame frame;
    frame.setParametersFrom(spsWithScale(c.num, c.den), c.fpBits);
    EXPECT_EQ(frame.outputFpBits, c.expected)
      << c.num << "/" << c.den << " fpBits " << c.fpBits;
  }
}

TEST(CloudFrame, SetParametersCopiesTheSequenceDescription)
{
  SequenceParameterSet sps = spsWithScale(1, 1);
  sps.geometry_axis_order = AxisOrder::kYZX;
  sps.seqOrigin = {-5, 7, 9};
  sps.srcUnit = ScaleUnit::kMetre;
  sps.unitLengthNumerator = 1000;
  sps.unitLengthDenominator = 1;
  sps.attributeSets.resize(2);
  sps.attributeSets[0].bitdepth = 8;
  sps.attributeSets[1].bitdepth = 10;

  CloudFrame frame;
  frame.frameNum = 17;
  frame.cloud.resize(3);
  // Longer than the two sets in the parameter set, so the update has to replace the list, not
  // merge into it.
  frame.attrDesc.resize(5);
  frame.setParametersFrom(sps, -1);

  EXPECT_EQ(frame.frameNum, 17);
  EXPECT_EQ(frame.cloud.getPointCount(), 3u);
  EXPECT_EQ(frame.axisOrder, AxisOrder::kYZX);
  EXPECT_EQ(frame.outputOrigin, Vec3<int>(-5, 7, 9));
  EXPECT_EQ(frame.outputUnit, ScaleUnit::kMetre);
  // The length is denominator over numerator: 1 / 1000 = 0.001.
  EXPECT_DOUBLE_EQ(frame.outputUnitLength, 0.001);
  EXPECT_EQ(frame.attrDesc, sps.attributeSets);

  // The frame's own descriptions as the source change nothing.
  sps.attributeSets = frame.attrDesc;
  frame.setParametersFrom(sps, 0);
  EXPECT_EQ(frame.attrDesc.size(), 2u);
}

TEST(CloudFrame, CopyTakesEveryField)
{
  CloudFrame a;
  a.frameNum = 3;
  a.outputFpBits = 2;
  a.attrDesc.resize(1);
  a.attrDesc[0].bitdepth = 12;
  a.cloud.setReflectancesPresent(true);
  a.cloud.resize(2);
  a.cloud.getReflectance(1) = 77;
  CloudFrame b;
  b = a;
  EXPECT_EQ(b.frameNum, 3);
  EXPECT_EQ(b.outputFpBits, 2);
  EXPECT_EQ(b.attrDesc, a.attrDesc);
  EXPECT_TRUE(b.cloud.hasReflectances());
  EXPECT_EQ(b.cloud.getReflectance(1), 77);
}

TEST(ScaleGeometry, ScalesToTheOutputPrecision)
{
  struct Case {
    int num, den, fpBits;
    // The result is in * num * 2^fpBits / den, with halves rounded upwards: at 3/4 and one bit, 1
    // becomes 1.5 and gives 2, while -1 becomes -1.5 and gives -1. In the wrapping row, (2^31 - 1)
    // * 20 leaves -20.
    int in, out;
  } cases[] = {
    // 3/4 at one fractional bit: (3c + 1) >> 1.
    {3, 4, 1, 1, 2},
    {3, 4, 1, -1, -1},
    {3, 4, 1, 5, 8},
    // 3/2 at one bit: exactly tripled.
    {3, 2, 1, 7, 21},
    {3, 2, 1, -7, -21},
    // 5/4 at four bits: times 20.
    {5, 4, 4, 3, 60},
    {5, 4, 4, -3, -60},
    // A scale of one at the chosen precision leaves positions alone.
    {1, 4, 2, 123, 123},
    {1, 1, 0, -9, -9},
    // Products wrap modulo 2^32.
    {5, 4, 4, 0x7FFFFFFF, int(uint32_t(0x7FFFFFFF) * 20u)},
  };
  for (const auto& c : cases) {
    ZELPointSet3 cloud;
    cloud.resize(1);
    // One value on all three axes lets a single expected number check each of them.
    cloud[0] = {c.in, c.in, c.in};
    scaleGeometry(
      cloud, SequenceParameterSet::GlobalScale(Rational(c.num, c.den)),
      c.fpBits);
    EXPECT_EQ(cloud[0], Vec3<int>(c.out, c.out, c.out))
      << c.num << "/" << c.den << " fpBits " << c.fpBits << " in " << c.in;
  }
}

TEST(ScaleGeometry, EmptyCloudStaysEmpty)
{
  ZELPointSet3 cloud;
  scaleGeometry(cloud, SequenceParameterSet::GlobalScale(Rational(3, 4)), 1);
  EXPECT_EQ(cloud.getPointCount(), 0u);
}

}  // namespace
}  // namespace zel
