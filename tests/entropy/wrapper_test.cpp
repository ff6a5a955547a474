/*
 * Tests the arithmetic coder wrappers at two levels. Exp-Golomb values are coded under several
 * bypass settings, compared byte for byte with the same bins coded by hand, and decoded back;
 * damaged input must throw. The two-rate bound adjustment is called directly on small hand-made
 * rows, then run through a long encode and decode. Encoder and decoder share no state but the
 * bytes, so both sides must get the same settings, starting contexts and rows, in the same order
 * of calls.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "entropy/entropydirac.h"

using namespace zel;
using namespace zel::dirac;
using Bytes = std::vector<uint8_t>;

namespace {

// Both flags are set before start(), and a stream has to be decoded with the Mode it was encoded
// with.
struct Mode {
  bool chunk;
  bool withoutUpdate;
};
const Mode kModes[] = {{false, true}, {false, false}, {true, false}};

// A bin as the coder sees it: context-coded (with the one context) or bypass.
struct Bin {
  bool bypass;
  int bit;
};

// Builds the reference bytes for BinPatterns. Its setup has to match encodeExpGolomb, or the byte
// comparison would fail for reasons other than the bins.
Bytes
encodeBins(const std::vector<Bin>& bins, Mode mode)
{
  EntropyEncoderWrapper enc;
  enc.setBuffer(4096);
  enc.enableBypassStream(mode.chunk);
  enc.setBypassBinCodingWithoutProbUpdate(mode.withoutUpdate);
  enc.start();
  SchroContext ctx = kSchroContextInit;
  for (auto b : bins) {
    if (b.bypass)
      enc.encode(b.bit);
    else
      enc.encode(b.bit, ctx);
  }
  size_t len = enc.stop();
  // Copied out because enc, which holds the buffer, ends with this function.
  return Bytes(enc.buffer(), enc.buffer() + len);
}

Bytes
encodeExpGolomb(uint32_t value, int k, Mode mode)
{
  EntropyEncoderWrapper enc;
  enc.setBuffer(4096);
  enc.enableBypassStream(mode.chunk);
  enc.setBypassBinCodingWithoutProbUpdate(mode.withoutUpdate);
  enc.start();
  SchroContext ctx = kSchroContextInit;
  enc.encodeExpGolomb(value, k, ctx);
  size_t len = enc.stop();
  return Bytes(enc.buffer(), enc.buffer() + len);
}

uint32_t
decodeExpGolomb(const Bytes& data, int k, Mode mode)
{
  EntropyDecoderWrapper dec;
  dec.setBuffer(data.size(), data.data());
  dec.enableBypassStream(mode.chunk);
  dec.setBypassBinCodingWithoutProbUpdate(mode.withoutUpdate);
  dec.start();
  // Starts from the same value as the encoder's context; the decoder has to repeat its adaptation
  // bin by bin.
  SchroContext ctx = kSchroContextInit;
  return dec.decodeExpGolomb(k, ctx);
}

}  // namespace

TEST(ExpGolomb, BinPatterns)
{
  const Bin c0{false, 0}, c1{false, 1}, b0{true, 0}, b1{true, 1};
  struct Case { uint32_t value; int k; std::vector<Bin> bins; };
  // Each 1 in the prefix takes 2^k off the value and raises k by one; a 0 ends it, and the rest
  // follows in k bypass bits, high bit first. For 5 with k = 0: 5 - 1 = 4, 4 - 2 = 2, now k = 2,
  // so the bins are 1, 1, 0 and then 1, 0.
  const Case cases[] = {
    {0, 0, {c0}},
    {1, 0, {c1, c0, b0}},
    {2, 0, {c1, c0, b1}},
    {3, 0, {c1, c1, c0, b0, b0}},
    {5, 0, {c1, c1, c0, b1, b0}},
    {3, 2, {c0, b1, b1}},
    {4, 2, {c1, c0, b0, b0, b0}},
  };
  for (auto mode : kModes) {
    for (const auto& c : cases) {
      Bytes got = encodeExpGolomb(c.value, c.k, mode);
      EXPECT_EQ(got, encodeBins(c.bins, mode)) << c.value << " k=" << c.k;
      EXPECT_EQ(decodeExpGolomb(got, c.k, mode), c.value);
    }
  }
}

TEST(ExpGolomb, RandomValuesRoundTripInEveryMode)
{
  for (auto mode : kModes) {
    // Seeded inside the loop, so every mode codes the same values.
    std::mt19937 rng(99);
    std::vector<std::pair<uint32_t, int>> values;
    for (int i = 0; i < 2000; i++) {
      int k = int(rng() % 4);
      // The random shift of 0 to 31 spreads the values over short and long prefixes; unshifted
      // ones would nearly all be large.
      uint32_t v = rng() >> (rng() % 32);
      values.push_back({v, k});
    }
    // The largest value, where the prefix arithmetic comes closest to overflow: 1 + 2 + ... + 2^31
    // is exactly 0xFFFFFFFF.
    values.push_back({0xFFFFFFFFu, 0});
    values.push_back({0xFFFFFFFFu, 3});

    EntropyEncoderWrapper enc;
    enc.setBuffer(1 << 20);
    enc.enableBypassStream(mode.chunk);
    enc.setBypassBinCodingWithoutProbUpdate(mode.withoutUpdate);
    enc.start();
    SchroContext ctx[4] = {0x8000, 0x8000, 0x8000, 0x8000};
    for (auto [v, k] : values)
      enc.encodeExpGolomb(v, k, ctx[k]);
    size_t len = enc.stop();

    EntropyDecoderWrapper dec;
    dec.setBuffer(len, enc.buffer());
    dec.enableBypassStream(mode.chunk);
    dec.setBypassBinCodingWithoutProbUpdate(mode.withoutUpdate);
    dec.start();
    // Fresh contexts, since encoding has already moved those in ctx.
    SchroContext dctx[4] = {0x8000, 0x8000, 0x8000, 0x8000};
    for (auto [v, k] : values)
      ASSERT_EQ(dec.decodeExpGolomb(k, dctx[k]), v);
  }
}

TEST(ExpGolomb, LongPrefixOnlyMovesTheContext)
{
  EntropyEncoderWrapper enc;
  enc.setBuffer(4096);
  enc.setBypassBinCodingWithoutProbUpdate(true);
  enc.start();
  SchroContext ctx = kSchroContextInit;
  // 0xFFFF is 1 + 2 + ... + 2^15, so the prefix takes off everything and the suffix is all zeros.
  enc.encodeExpGolomb(0xFFFFu, 0, ctx);
  // Sixteen ones and a zero drive the context towards 1.
  EXPECT_LT(ctx, 0x8000);
  enc.stop();
}

TEST(ExpGolomb, DamagedInputIsRejectedNotLooped)
{
  // Past the end the decoder sees 0xFF bytes, i.e. a run of ones.
  for (auto mode : {Mode{false, true}, Mode{false, false}}) {
    EXPECT_THROW(decodeExpGolomb({}, 0, mode), std::runtime_error);
    // Here the run of ones starts in real data and goes on past its end.
    EXPECT_THROW(decodeExpGolomb(Bytes(16, 0xFF), 2, mode), std::runtime_error);
  }
}

TEST(TwoRateBin, Adjustment)
{
  // ctx above row[idx]: pulled down to it; row[idx] moves up by a quarter step.
  {
    uint16_t row[34] = {};
    // row[2] lies far above, so the full quarter step fits.
    row[3] = 0x6000, row[4] = 0x2000, row[2] = 0xF000;
    SchroContext ctx = 0x7000;
    ArithmeticEncoder::twoRateAdjust(3, ctx, row);
    EXPECT_EQ(ctx, 0x6000);
    EXPECT_EQ(row[3], 0x6000 + (dirac::lut[255 - 0x60] >> 2));
  }
  // The raised bound never passes its upper neighbour.
  {
    uint16_t row[34] = {};
    // Only 0x10 of room below row[2], less than the quarter step, so the bound stops there.
    row[2] = 0x6010, row[3] = 0x6000, row[4] = 0x2000;
    SchroContext ctx = 0x7000;
    ArithmeticEncoder::twoRateAdjust(3, ctx, row);
    EXPECT_EQ(row[3], 0x6010);
  }
  // idx = 0 skips the upper neighbour test.
  {
    uint16_t row[34] = {};
    row[0] = 0x6000, row[1] = 0x2000;
    SchroContext ctx = 0x7000;
    ArithmeticEncoder::twoRateAdjust(0, ctx, row);
    EXPECT_EQ(row[0], 0x6000 + (dirac::lut[255 - 0x60] >> 2));
  }
  // ctx below row[idx + 1]: pulled up; the bound moves down, not past row[idx + 2].
  {
    uint16_t row[34] = {};
    row[5] = 0x9000, row[6] = 0x4000, row[7] = 0x3FF0;
    SchroContext ctx = 0x1000;
    ArithmeticEncoder::twoRateAdjust(5, ctx, row);
    EXPECT_EQ(ctx, 0x4000);
    EXPECT_EQ(row[6], 0x3FF0);
  }
  {
    uint16_t row[34] = {};
    row[5] = 0x9000, row[6] = 0x4000, row[7] = 0x1000;
    SchroContext ctx = 0x1000;
    ArithmeticEncoder::twoRateAdjust(5, ctx, row);
    EXPECT_EQ(row[6], 0x4000 - (dirac::lut[0x40] >> 2));
  }
  // idx = 30 is the last index whose lowered bound is held above row[32].
  {
    uint16_t row[34] = {};
    row[30] = 0x9000, row[31] = 0x4000, row[32] = 0x3FF0;
    SchroContext ctx = 0x1000;
    ArithmeticEncoder::twoRateAdjust(30, ctx, row);
    EXPECT_EQ(ctx, 0x4000);
    EXPECT_EQ(row[31], 0x3FF0);
  }
  // idx = 31: the lower neighbour row[33] is not consulted.
  {
    uint16_t row[34] = {};
    // 0xFFFF would show in the result if it were used as a limit. Rows of 33 entries, as in the
    // next test, have no row[33] to read.
    row[31] = 0x9000, row[32] = 0x4000, row[33] = 0xFFFF;
    SchroContext ctx = 0x1000;
    ArithmeticEncoder::twoRateAdjust(31, ctx, row);
    EXPECT_EQ(row[32], 0x4000 - (dirac::lut[0x40] >> 2));
  }
  // Inside the band: nothing changes.
  {
    uint16_t row[34] = {};
    // A band of zero width with ctx on both bounds: equality must not count as outside.
    row[3] = 0x6000, row[4] = 0x6000;
    SchroContext ctx = 0x6000;
    ArithmeticEncoder::twoRateAdjust(3, ctx, row);
    EXPECT_EQ(ctx, 0x6000);
    EXPECT_EQ(row[3], 0x6000);
    EXPECT_EQ(row[4], 0x6000);
  }
}

TEST(TwoRateBin, EncoderAndDecoderStayInStep)
{
  std::mt19937 rng(5);
  std::vector<std::pair<int, int>> bins;  // (idx, bit)
  // idx stops at 31 because the band also needs row[idx + 1]. About one bit in five is 1.
  for (int i = 0; i < 20000; i++)
    bins.push_back({int(rng() % 32), int(rng() % 5 == 0)});

  auto initRow = [](uint16_t* row) {
    for (int i = 0; i < 33; i++)
      row[i] = uint16_t(0xFFFF - i * 1900);
  };
  uint16_t erow[33], drow[33];
  initRow(erow);
  initRow(drow);

  EntropyEncoderWrapper enc;
  enc.setBuffer(1 << 16);
  enc.start();
  SchroContext ectx = 0x8000;
  // One context serves all 32 indices, so it often arrives outside the band of the next idx.
  for (auto [idx, bit] : bins)
    enc.encode(bit, idx, ectx, erow);
  size_t len = enc.stop();

  EntropyDecoderWrapper dec;
  dec.setBuffer(len, enc.buffer());
  dec.start();
  SchroContext dctx = 0x8000;
  for (auto [idx, bit] : bins)
    ASSERT_EQ(dec.decode(idx, dctx, drow), bit);
  // Equal bits alone could hide a small drift, so the final context and bounds are compared too.
  EXPECT_EQ(ectx, dctx);
  for (int i = 0; i < 33; i++)
    EXPECT_EQ(erow[i], drow[i]);
  // A row that starts non-increasing stays so.
  for (int i = 0; i < 32; i++)
    EXPECT_GE(erow[i], erow[i + 1]);
}
