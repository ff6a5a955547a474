/*
 * Tests the path from coded QP values to the fixed-point steps used for attribute quantisation.
 * deriveQpSet combines a description, a parameter set and a brick header; the resulting set looks
 * up a point's region offsets and, given such offsets, hands back luma and chroma quantizers. The
 * expected steps are mostly obtained by building a Quantizer from the QP worked out by hand, so
 * the QP arithmetic tests rely on the step table checked first.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "attribute/quantization.h"
#include "syntax/hls.h"

using namespace zel;

namespace {

TEST(AttrQuantizer, StepAndReciprocalByQp)
{
  struct Case {
    int qp;
    int32_t step;
    int32_t recip;
  };
  // A QP splits into 6 * k + r: the step for residue r is shifted left by k and its reciprocal
  // right by k, dropping the low bits. QP 108 is 6 * 18, so its reciprocal is 416825 >> 18 = 1,
  // while at 113 the entry 233829 is already below 2^18 and gives 0. QPs below 4 act as 4. Step
  // times reciprocal stays near 2^26, as in 256 * 262144, until the shift eats the reciprocal.
  const Case cases[] = {
    {4, 256, 262144},  {10, 512, 131072}, {0, 256, 262144},  {-7, 256, 262144},
    {5, 287, 233829},  {28, 4096, 16384}, {108, 161 << 18, 1}, {113, 287 << 18, 0},
    {114, 161 << 19, 0}, {123, 228 << 20, 0},
  };
  for (const auto& c : cases) {
    Quantizer q(c.qp);
    EXPECT_EQ(q.stepSize, c.step) << "qp " << c.qp;
    EXPECT_EQ(q.stepSizeRecip, c.recip) << "qp " << c.qp;
  }
  // One QP of each residue: steps 161, 181, 203, 228 (times 2 at QP 6 to 9)
  // and reciprocals 416825, 370767, 330586, 294337 (halved).
  const Case table[] = {
    {6, 322, 208412}, {7, 362, 185383}, {8, 406, 165293}, {9, 456, 147168},
    {30, 161 << 5, 416825 >> 5}, {31, 181 << 5, 370767 >> 5},
    {32, 203 << 5, 330586 >> 5}, {33, 228 << 5, 294337 >> 5},
  };
  for (const auto& c : table) {
    Quantizer q(c.qp);
    EXPECT_EQ(q.stepSize, c.step) << "qp " << c.qp;
    EXPECT_EQ(q.stepSizeRecip, c.recip) << "qp " << c.qp;
  }
  // From QP 114 on the reciprocal is 0, so everything quantises to 0.
  EXPECT_EQ(Quantizer(130).quantize(int64_t(65535) << 8), 0);
}

TEST(AttrQuantizer, OneThirdRoundingIsSymmetric)
{
  // The step is 256 here, and a third of it is added to the magnitude before dividing. Values
  // therefore round up from two thirds of a step: 170 + 85 falls just short of 256, 171 + 85
  // reaches it. The sign is applied afterwards, so -171 mirrors 171.
  const Quantizer q(4);
  const std::pair<int64_t, int64_t> cases[] = {
    {512, 2}, {170, 0}, {171, 1}, {-171, -1}, {-170, 0}, {0, 0}, {-512, -2}};
  for (auto [x, expected] : cases)
    EXPECT_EQ(q.quantize(x), expected) << x;
}

AttributeDescription
desc8()
{
  AttributeDescription d;
  d.bitdepth = 8;
  return d;
}

TEST(AttrQpSet, ClampsToTheBitDepthThenAddsTheLiftingOffset)
{
  AttributeParameterSet aps;
  aps.transformType = AttributeEncoding::Pred;
  aps.qpMinus4 = 40;  // QP 44
  aps.qpChromaOffset = 3;
  AttributeBrickHeader abh;
  QpSet set = deriveQpSet(desc8(), aps, abh);
  EXPECT_EQ(set.maxQp, 51);
  EXPECT_EQ(set.fixedPointQpOffset, 0);
  auto q = set.quantizers(0, {16, 0});  // 60 -> 51, chroma 51 + 3 -> 51
  EXPECT_EQ(q[0].stepSize, Quantizer(51).stepSize);
  EXPECT_EQ(q[1].stepSize, Quantizer(51).stepSize);
  q = set.quantizers(0, {-100, -100});  // below 4 behaves as 4
  EXPECT_EQ(q[0].stepSize, 256);
  EXPECT_EQ(q[1].stepSize, 256);

  aps.transformType = AttributeEncoding::Lift;
  set = deriveQpSet(desc8(), aps, abh);
  EXPECT_EQ(set.fixedPointQpOffset, 24);
  // Clamping comes first: 60 becomes 51, then 51 + 24 = 75. Adding 24 before the clamp would give
  // 51 again and lose the extra scale, which is a factor of 16 in the step.
  q = set.quantizers(0, {16, 0});
  EXPECT_EQ(q[0].stepSize, Quantizer(75).stepSize);
  EXPECT_EQ(q[1].stepSize, Quantizer(75).stepSize);

  // The chroma offset is relative to the clamped luma QP.
  aps.transformType = AttributeEncoding::Pred;
  aps.qpMinus4 = 0;
  aps.qpChromaOffset = 6;
  set = deriveQpSet(desc8(), aps, abh);
  q = set.quantizers(0, {0, 0});
  EXPECT_EQ(q[1].stepSize, Quantizer(10).stepSize);

  // A region's offsets: luma 24 + 3 = 27; chroma adds its own offset to
  // the clamped luma QP: 27 + 2 - 5 = 24.
  aps.qpMinus4 = 20;
  aps.qpChromaOffset = 2;
  set = deriveQpSet(desc8(), aps, abh);
  q = set.quantizers(0, {3, -5});
  EXPECT_EQ(q[0].stepSize, Quantizer(27).stepSize);
  EXPECT_EQ(q[1].stepSize, Quantizer(24).stepSize);

  AttributeDescription d16;
  d16.bitdepth = 16;
  // Eight more bits of depth raise the cap by 48, from 51 to 99.
  EXPECT_EQ(deriveQpSet(d16, aps, abh).maxQp, 99);
}

TEST(AttrQpSet, LayersFollowTheHeaderDeltas)
{
  AttributeParameterSet aps;
  aps.qpMinus4 = 20;
  aps.qpChromaOffset = -2;
  AttributeBrickHeader abh;
  abh.attrQpDeltaLuma = 5;
  abh.attrQpDeltaChroma = 1;

  // Each entry holds a luma QP and a chroma offset relative to luma, not a chroma QP.
  auto layers = deriveLayerQps(aps, abh);
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(layers[0], (std::array<int64_t, 2>{24, -2}));  // slice deltas off

  aps.aps_slice_qp_deltas_present_flag = true;
  abh.qpLayerOffsetsLuma = {0, 3, -4};
  abh.qpLayerOffsetsChroma = {1, 0, 2};
  layers = deriveLayerQps(aps, abh);
  ASSERT_EQ(layers.size(), 3u);
  // Luma is 20 + 4 + 5 + 0 = 29 and chroma -2 + 1 + 1 = 0; the later layers differ only in their
  // own offsets.
  EXPECT_EQ(layers[0], (std::array<int64_t, 2>{29, 0}));
  EXPECT_EQ(layers[1], (std::array<int64_t, 2>{32, -1}));
  EXPECT_EQ(layers[2], (std::array<int64_t, 2>{25, 1}));

  // Sums cannot overflow before the clamp.
  abh.attrQpDeltaLuma = INT32_MAX;
  abh.qpLayerOffsetsLuma = {INT32_MAX};
  abh.qpLayerOffsetsChroma = {0};
  QpSet set = deriveQpSet(desc8(), aps, abh);
  // Three INT32_MAX terms plus 24 need more than 32 bits, hence the int64_t layer values.
  EXPECT_EQ(set.quantizers(0, {INT32_MAX, 0})[0].stepSize, Quantizer(51).stepSize);
}

TEST(AttrQpSet, RegionsAreClosedAndTheFirstWins)
{
  AttributeParameterSet aps;
  AttributeBrickHeader abh;
  AttributeBrickHeader::QpRegion a;
  a.regionOrigin = {0, 0, 0};
  a.regionSize = {10, 10, 10};
  a.regionQpOffset[0] = 3;
  a.regionQpOffset[1] = -1;
  AttributeBrickHeader::QpRegion b;
  b.regionOrigin = {5, 5, 5};
  b.regionSize = {20, 20, 20};
  b.regionQpOffset[0] = 7;
  abh.qpRegions = {a, b};
  QpSet set = deriveQpSet(desc8(), aps, abh);
  // Both corners belong to a region, so a covers 0 to 10 and b covers 5 to 25 on each axis. This
  // point lies in both, and list order decides.
  EXPECT_EQ(set.regionQpOffset({10, 10, 10}), (std::array<int32_t, 2>{3, -1}));
  EXPECT_EQ(set.regionQpOffset({6, 6, 6}), (std::array<int32_t, 2>{3, -1}));
  EXPECT_EQ(set.regionQpOffset({11, 6, 6}), (std::array<int32_t, 2>{7, 0}));
  EXPECT_EQ(set.regionQpOffset({25, 25, 25}), (std::array<int32_t, 2>{7, 0}));
  EXPECT_EQ(set.regionQpOffset({26, 6, 6}), (std::array<int32_t, 2>{0, 0}));
  EXPECT_EQ(set.regionQpOffset({-1, 0, 0}), (std::array<int32_t, 2>{0, 0}));

  // An origin near the top of the range does not wrap its far corner.
  b.regionOrigin = {INT32_MAX - 1, 0, 0};
  abh.qpRegions = {b};
  set = deriveQpSet(desc8(), aps, abh);
  // The far corner, INT32_MAX - 1 + 20, does not fit in 32 bits, so the bounds test needs a wider
  // sum to find this point inside.
  EXPECT_EQ(set.regionQpOffset({INT32_MAX, 0, 0})[0], 7);
  EXPECT_EQ(set.regionQpOffset({0, 0, 0})[0], 0);
}

TEST(AttrQpSet, RejectsListsOutsideTheModel)
{
  AttributeParameterSet aps;
  AttributeBrickHeader abh;
  abh.qpLayerOffsetsLuma = {1, 2};
  abh.qpLayerOffsetsChroma = {1};
  // The luma and chroma lists must have equal length, even while slice deltas are off.
  EXPECT_THROW(deriveQpSet(desc8(), aps, abh), std::runtime_error);

  // A fresh header keeps the previous mismatch from causing the next throw.
  abh = AttributeBrickHeader();
  abh.qpRegions.resize(kMaxQpRegions + 1);
  EXPECT_THROW(deriveQpSet(desc8(), aps, abh), std::runtime_error);

  abh = AttributeBrickHeader();
  abh.rahtAcCoeffQpOffsetsLuma = {{1, 2, 3, 4, 5, 6, 7}};
  abh.rahtAcCoeffQpOffsetsChroma = {{1, 2, 3}};
  EXPECT_THROW(deriveQpSet(desc8(), aps, abh), std::runtime_error);
  // Inner lists must match in length too; with seven entries on both sides the same header is
  // accepted.
  abh.rahtAcCoeffQpOffsetsChroma = {{0, 0, 0, 0, 0, 0, 9}};
  QpSet set = deriveQpSet(desc8(), aps, abh);
  // ASSERT stops the test here if the list is empty, before the indexing below.
  ASSERT_EQ(set.rahtAcCoeffQps.size(), 1u);
  EXPECT_EQ(set.rahtAcCoeffQps[0][6], (std::array<int32_t, 2>{7, 9}));

  AttributeDescription d;
  d.bitdepth = 17;
  EXPECT_THROW(deriveQpSet(d, aps, AttributeBrickHeader()), std::runtime_error);
}

}  // namespace
