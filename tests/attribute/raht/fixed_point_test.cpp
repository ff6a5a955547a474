/*
 * Pins the fixed-point arithmetic of RAHT to exact integers, with 32768 standing for 1.0.
 * Rounding, saturation and division come first, then the butterfly coefficients of a pair of
 * weights, then the weight tree and the forward and inverse 2 x 2 x 2 transforms that run on it.
 * The expected values include the small losses of the integer method, so a change in rounding
 * shows even where the result is just as accurate.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "attribute/raht/FixedPoint.h"

using namespace zel;

namespace {

TEST(RahtFixedPoint, RoundingIsSymmetricToNearest)
{
  EXPECT_EQ(roundFixed(16384), 1);
  EXPECT_EQ(roundFixed(16383), 0);
  EXPECT_EQ(roundFixed(-16384), -1);
  EXPECT_EQ(roundFixed(-16383), 0);
  for (int64_t p : {int64_t(1), int64_t(16385), int64_t(49152), int64_t(1) << 50})
    EXPECT_EQ(roundFixed(-p), -roundFixed(p)) << p;
  // Halves up, not away from zero, for the final output.
  EXPECT_EQ(fixRoundHalfUp(16384), 1);
  EXPECT_EQ(fixRoundHalfUp(-16384), 0);
  EXPECT_EQ(fixRoundHalfUp(-16385), -1);
  // Products beyond 64 bits saturate instead of wrapping.
  EXPECT_EQ(fixMul(INT64_MAX, 32768), INT64_MAX);
  EXPECT_EQ(fixMul(INT64_MIN, 32768), INT64_MIN);
  EXPECT_EQ(fixMul(INT64_MIN, -32768), INT64_MAX);
  EXPECT_EQ(satShl(int64_t(1) << 50, 15), INT64_MAX);
  EXPECT_EQ(satAdd(INT64_MAX, 1), INT64_MAX);
  EXPECT_EQ(satSub(INT64_MIN, 1), INT64_MIN);
}

TEST(RahtFixedPoint, DivisionRoundsToNearestInBothSigns)
{
  // 1.0 / 3.0 is 32768 / 3 = 10922.67, hence 10923; the signs must not change the size.
  EXPECT_EQ(fixDiv(32768, 98304), 10923);
  EXPECT_EQ(fixDiv(-32768, 98304), -10923);
  EXPECT_EQ(fixDiv(32768, -98304), -10923);
  EXPECT_EQ(fixDiv(-32768, -98304), 10923);
  EXPECT_EQ(fixDiv(3 * 32768, 2 * 32768), 49152);
}

TEST(RahtFixedPoint, ButterflyCoefficients)
{
  struct Case {
    int64_t wa, wb, alpha, beta;
  } cases[] = {
    {1, 1, 23170, 23170},   {2, 2, 23170, 23170},   {4, 4, 23170, 23170},
    {1, 2, 18918, 26754},   {2, 1, 26754, 18918},   {1, 3, 16383, 28377},
    {3, 5, 20066, 25905},   {100, 1, 32605, 3260},
  };
  for (const auto& c : cases) {
    // alpha is close to sqrt(wa / (wa + wb)) and beta to sqrt(wb / (wa + wb)), times 32768. The
    // method can end a little low: for weights 1 and 3 alpha is one half, 16384, but 16383 is
    // expected.
    const RahtKernel k(c.wa, c.wb);
    EXPECT_EQ(k.alpha, c.alpha) << c.wa << "," << c.wb;
    EXPECT_EQ(k.beta, c.beta) << c.wa << "," << c.wb;
  }
}

struct Block {
  int64_t rows[1][8] = {};
  RahtWeightTree w = {};

  Block(std::vector<std::pair<int, int32_t>> children)
  {
    for (auto [c, weight] : children)
      w[c] = weight;
    mkWeightTree(w);
  }

  std::vector<int64_t> row() const { return {rows[0], rows[0] + 8}; }
  std::vector<int32_t> finalWeights() const { return {w + 24, w + 32}; }
};

TEST(RahtFixedPoint, WeightTrees)
{
  for (int c = 0; c < 8; c++) {
    // One child: every butterfly is skipped or a swap, the value moves to 0.
    Block b({{c, 5}});
    b.rows[0][c] = 4242;
    fwdTransformBlock222(1, b.rows, b.w);
    EXPECT_EQ(b.finalWeights(), (std::vector<int32_t>{5, 0, 0, 0, 0, 0, 0, 0})) << c;
    EXPECT_EQ(b.row(), (std::vector<int64_t>{4242, 0, 0, 0, 0, 0, 0, 0})) << c;
    invTransformBlock222(1, b.rows, b.w);
    EXPECT_EQ(b.rows[0][c], 4242);
  }
  Block pair({{0, 1}, {1, 1}});
  EXPECT_EQ(pair.w[8], 2);
  EXPECT_EQ(pair.w[12], 2);
  EXPECT_EQ(pair.finalWeights(), (std::vector<int32_t>{2, 2, 0, 0, 0, 0, 0, 0}));
  // Children 0 and 7 differ in all three bits and so meet only in the last step. Their total of 8
  // then stands at places 0 and 4, and the empty places keep weight 0.
  Block corners({{0, 3}, {7, 5}});
  EXPECT_EQ(corners.finalWeights(), (std::vector<int32_t>{8, 0, 0, 0, 8, 0, 0, 0}));
  std::vector<std::pair<int, int32_t>> all;
  for (int c = 0; c < 8; c++)
    all.push_back({c, 1});
  Block full(all);
  EXPECT_EQ(full.finalWeights(), std::vector<int32_t>(8, 8));
  EXPECT_EQ((std::vector<int32_t>{full.w[16], full.w[17]}), (std::vector<int32_t>{4, 4}));
}

TEST(RahtFixedPoint, BlockTransformsOfTheWorkedExamples)
{
  {
    Block b({{0, 1}, {1, 1}});
    b.rows[0][0] = 327680;
    b.rows[0][1] = 655360;
    fwdTransformBlock222(1, b.rows, b.w);
    // (10 + 20) x 23170 = 695100 and (20 - 10) x 23170 = 231700. 23170 is a little below 32768 /
    // sqrt(2), so the inverse returns 327667 instead of 327680, which still rounds to 10.
    EXPECT_EQ(b.row(), (std::vector<int64_t>{695100, 231700, 0, 0, 0, 0, 0, 0}));
    invTransformBlock222(1, b.rows, b.w);
    EXPECT_EQ(b.row(), (std::vector<int64_t>{327667, 655333, 0, 0, 0, 0, 0, 0}));
  }
  {
    Block b({{0, 1}, {7, 2}});
    b.rows[0][0] = 327680;
    b.rows[0][7] = 655360;
    fwdTransformBlock222(1, b.rows, b.w);
    EXPECT_EQ(b.row(), (std::vector<int64_t>{724260, 0, 0, 0, 110820, 0, 0, 0}));
    invTransformBlock222(1, b.rows, b.w);
    EXPECT_EQ(b.row(), (std::vector<int64_t>{327657, 0, 0, 0, 0, 0, 0, 655315}));
  }
  {
    // The ramp 0, 10, ..., 70, on two rows at once.
    int64_t rows[2][8];
    RahtWeightTree w = {};
    for (int c = 0; c < 8; c++) {
      w[c] = 1;
      rows[0][c] = rows[1][c] = int64_t(327680) * c;
    }
    mkWeightTree(w);
    fwdTransformBlock222(2, rows, w);
    // The ramp is linear in each bit of the child's number, so only the coefficients at 1, 2 and 4
    // are left beside the DC, each about twice the one before.
    const std::vector<int64_t> coeffs{3243667, 463380, 926762, 0, 1853525, 0, 0, 0};
    EXPECT_EQ(std::vector<int64_t>(rows[0], rows[0] + 8), coeffs);
    EXPECT_EQ(std::vector<int64_t>(rows[1], rows[1] + 8), coeffs);
    invTransformBlock222(1, rows, w);
    EXPECT_EQ(std::vector<int64_t>(rows[0], rows[0] + 8),
              (std::vector<int64_t>{1, 327639, 655280, 982918, 1310560, 1638198, 1965839,
                                    2293477}));
  }
}

}  // namespace
