/*
 * Checks how attribute residuals become bins, then whether whole streams survive a round trip. The
 * bin tests pass calls through recordBins, whose observer notes bits with their contexts, and
 * compare the result with lists worked out by hand. The stream tests encode, stop, and decode with
 * the same flags, starting contexts and order of calls, because the caller, not the stream, says
 * which kind of element comes next. Equal final contexts show that both sides adapted alike, which
 * the next brick depends on. The last tests check bit-cost estimates, which need no stream.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "attribute/AttributeResiduals.h"

using namespace zel;

namespace {

struct Bin {
  int bit;
  int ctx;  // -1: bypass
  bool operator==(const Bin&) const = default;
};

// Lets a failed comparison print readable bins, such as 1@5 or, for a bypass bin, 0@-1.
std::ostream&
operator<<(std::ostream& os, const Bin& b)
{
  return os << b.bit << "@" << b.ctx;
}

class Recorder : public ResidualBinObserver {
public:
  void onBin(int bit, int ctx) override { bins.push_back({bit, ctx}); }
  std::vector<Bin> bins;
};

template <typename F>
std::vector<Bin>
recordBins(F code)
{
  // The encoder is handed a pointer to the recorder, so the recorder is declared first and
  // outlives it.
  Recorder rec;
  ZELResidualsEncoder enc(4, AttributeContexts());
  enc.setObserver(&rec);
  enc.start(false, true, 16);
  code(enc);
  enc.stop();
  return rec.bins;
}

constexpr int B = -1;  // bypass

// Runs 0 to 2 end with a zero on contexts 0 to 2. Runs 3 to 10 send run - 3 as up to three ones
// and a zero on context 3, then its low bit in bypass: 10 leaves 7 = 2 * 3 + 1, so three ones, a
// zero and a 1. A fourth one escapes to an Exp-Golomb code of run - 11 that starts at two suffix
// bits: 15 leaves 4, so a one and a zero on context 4, then three suffix bits. The run -5 codes as
// 0.
TEST(AttrResiduals, RunLengthBins)
{
  struct Case {
    int run;
    std::vector<Bin> bins;
  };
  const Case cases[] = {
    {0, {{0, 0}}},
    {1, {{1, 0}, {0, 1}}},
    {2, {{1, 0}, {1, 1}, {0, 2}}},
    {3, {{1, 0}, {1, 1}, {1, 2}, {0, 3}, {0, B}}},
    {10, {{1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 3}, {1, 3}, {0, 3}, {1, B}}},
    {11, {{1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 3}, {1, 3}, {1, 3}, {0, 4}, {0, B}, {0, B}}},
    {15, {{1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 3}, {1, 3}, {1, 3}, {1, 4}, {0, 4},
          {0, B}, {0, B}, {0, B}}},
    {-5, {{0, 0}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(recordBins([&](auto& e) { e.encodeRunLength(c.run); }), c.bins) << c.run;

  // Lengths 0 to 10 take at most 8 bins, 11 to 14 take 10.
  for (int run = 0; run <= 14; run++) {
    const size_t n = recordBins([&](auto& e) { e.encodeRunLength(run); }).size();
    EXPECT_LE(n, run <= 10 ? 8u : 10u) << run;
  }
}

// Magnitudes go out in the order component 1, 2, 0, and the signs of the nonzero ones follow in
// the order 0, 1, 2, with 1 for negative. When components 1 and 2 are both zero, component 0 is
// sent less one, so 3 becomes m0 = 2 and an all-zero colour has no code. A reflectance is likewise
// sent less one.
TEST(AttrResiduals, ValueBins)
{
  // (0, 0, 5): c1 = 0; c2 = 5 with remainder 3 in set 1; m0 = 0; one sign.
  EXPECT_EQ(recordBins([](auto& e) { e.encode(0, 0, 5); }),
            (std::vector<Bin>{{0, 5}, {1, 7}, {1, 14}, {1, 22}, {0, 23}, {0, 29}, {1, 28},
                              {0, 10}, {0, B}}));
  // (3, 0, 0): m0 = 2, remainder 0 in set 0.
  EXPECT_EQ(recordBins([](auto& e) { e.encode(3, 0, 0); }),
            (std::vector<Bin>{{0, 5}, {0, 7}, {1, 11}, {1, 18}, {0, 19}, {0, 25}, {0, B}}));
  // (-1, 2, -1): all three signs, components 0, 1, 2 in that order.
  EXPECT_EQ(recordBins([](auto& e) { e.encode(-1, 2, -1); }),
            (std::vector<Bin>{{1, 5}, {1, 12}, {0, 22}, {0, 28}, {1, 6}, {0, 13}, {1, 8},
                              {0, 16}, {1, B}, {0, B}, {1, B}}));
  EXPECT_EQ(recordBins([](auto& e) { e.encode(-1); }), (std::vector<Bin>{{0, 5}, {1, B}}));
  EXPECT_EQ(recordBins([](auto& e) { e.encode(3); }),
            (std::vector<Bin>{{1, 5}, {1, 12}, {0, 19}, {0, 25}, {0, B}}));
}

// The remainder is an Exp-Golomb code starting at k = 1. Prefix bins use contexts 19, 20 and then
// 21 for the rest; suffix bins go from the high bit down, with the context chosen by bit position:
// 25 for the lowest, 26 for the next and 27 for those above.
TEST(AttrResiduals, RemainderContextsClampAtTwo)
{
  // Reflectance r = m + 1, remainder m - 2.
  struct Case {
    int remainder;
    std::vector<Bin> tail;  // the remainder's bins
  };
  const Case cases[] = {
    {0, {{0, 19}, {0, 25}}},
    {1, {{0, 19}, {1, 25}}},
    {2, {{1, 19}, {0, 20}, {0, 26}, {0, 25}}},
    {5, {{1, 19}, {0, 20}, {1, 26}, {1, 25}}},
    // 300 = 2 + 4 + 8 + 16 + 32 + 64 + 128 (k = 8) + 46 in 8 suffix bits
    {300, {{1, 19}, {1, 20}, {1, 21}, {1, 21}, {1, 21}, {1, 21}, {1, 21}, {0, 21},
           {0, 27}, {0, 27}, {1, 27}, {0, 27}, {1, 27}, {1, 27}, {1, 26}, {0, 25}}},
  };
  for (const auto& c : cases) {
    auto bins = recordBins([&](auto& e) { e.encode(c.remainder + 3); });
    // The range below drops the two leading magnitude bins and the final sign. A shorter list
    // would make its iterators invalid, so this has to stop the test.
    ASSERT_GE(bins.size(), 3u + c.tail.size());
    std::vector<Bin> tail(bins.begin() + 2, bins.end() - 1);
    EXPECT_EQ(tail, c.tail) << c.remainder;
  }
}

struct Mode {
  bool chunk;
  bool withoutUpdate;
};
// Both ends of a stream must be started with the same pair.
const Mode kModes[] = {{false, false}, {false, true}, {true, false}};

struct Element {
  int kind;  // 0 run, 1 colour, 2 reflectance, 3 symbol
  // Unused entries stay 0. A symbol packs its last two coding arguments into v[2]: 9 stands for 9
  // >> 1 = 4 and 9 & 1 = 1.
  int32_t v[3];
};

std::vector<Element>
randomElements(uint32_t seed, int count)
{
  std::mt19937 rng(seed);
  auto value = [&](bool nonZero) {
    // The scale is drawn first so that small magnitudes, which take the short codes, are as common
    // as large ones. Everything stays below 2^28, so negation and std::abs cannot overflow.
    const int scale = int(rng() % 5);
    int32_t mag = scale == 0 ? int32_t(rng() % 2)
      : scale == 1           ? int32_t(rng() % 4)
      : scale == 2           ? int32_t(rng() % 300)
      : scale == 3           ? int32_t(rng() % 70000)
                             : int32_t(rng() % (1 << 28));
    if (nonZero && mag == 0)
      mag = 1;
    return (rng() & 1) ? -mag : mag;
  };
  std::vector<Element> out;
  for (int i = 0; i < count; i++) {
    Element e{int(rng() % 4), {0, 0, 0}};
    switch (e.kind) {
    case 0: e.v[0] = int32_t(rng() % 8 == 0 ? rng() % 100000 : rng() % 20); break;
    case 1:
      for (auto& v : e.v)
        v = value(false);
      // An all-zero colour cannot be represented, so one component is raised to 1; value(true)
      // does the same for reflectances.
      if (!e.v[0] && !e.v[1] && !e.v[2])
        e.v[rng() % 3] = 1;
      break;
    case 2: e.v[0] = value(true); break;
    case 3:
      e.v[0] = std::abs(value(false));
      e.v[1] = int32_t(rng() % 7);
      e.v[2] = int32_t(rng() % 7) * 2 + int32_t(rng() % 2);
      break;
    }
    out.push_back(e);
  }
  return out;
}

TEST(AttrResiduals, RandomStreamsRoundTripInEveryMode)
{
  for (const Mode& mode : kModes) {
    for (uint32_t seed = 1; seed <= 6; seed++) {
      const auto elements = randomElements(seed, 3000);
      ZELResidualsEncoder enc(3, AttributeContexts());
      enc.start(mode.chunk, mode.withoutUpdate, int32_t(elements.size()));
      for (const auto& e : elements) {
        switch (e.kind) {
        case 0: enc.encodeRunLength(e.v[0]); break;
        case 1: enc.encode(e.v[0], e.v[1], e.v[2]); break;
        case 2: enc.encode(e.v[0]); break;
        case 3: enc.encodeSymbol(uint32_t(e.v[0]), e.v[1], e.v[2] >> 1, e.v[2] & 1); break;
        }
      }
      const int64_t len = enc.stop();
      // The copy holds exactly len bytes, so the decoder sees nothing that the encoder's buffer
      // may hold beyond the stream.
      std::vector<uint8_t> bytes(enc.buffer(), enc.buffer() + len);

      ZELResidualsDecoder dec{AttributeContexts()};
      dec.start(mode.chunk, mode.withoutUpdate, bytes.data(), bytes.size());
      for (size_t i = 0; i < elements.size(); i++) {
        const auto& e = elements[i];
        switch (e.kind) {
        // The checks inside the loop are fatal: after one wrong element the decoder is out of
        // step, and later mismatches would say nothing new.
        case 0: ASSERT_EQ(dec.decodeRunLength(), e.v[0]) << i; break;
        case 1: {
          int32_t v[3];
          dec.decode(v);
          ASSERT_EQ(v[0], e.v[0]) << i;
          ASSERT_EQ(v[1], e.v[1]) << i;
          ASSERT_EQ(v[2], e.v[2]) << i;
          break;
        }
        case 2: ASSERT_EQ(dec.decode(), e.v[0]) << i; break;
        // The decoder must be given the same three context arguments as encodeSymbol; only the
        // symbol itself comes from the stream.
        case 3: ASSERT_EQ(dec.decodeSymbol(e.v[1], e.v[2] >> 1, e.v[2] & 1), e.v[0]) << i; break;
        }
      }
      dec.stop();
      EXPECT_EQ(dec.contexts(), enc.contexts()) << "mode " << mode.chunk << mode.withoutUpdate;
    }
  }
}

TEST(AttrResiduals, ExtremeMagnitudesRoundTrip)
{
  // These values stretch the escape codes. A reflectance of INT32_MAX - 3 leaves the remainder
  // 2^31 - 7: the prefix takes off 2 + 4 + ... + 2^29 = 2^30 - 2, and the other 2^30 - 5 fits in
  // 30 suffix bits.
  const int32_t big = INT32_MAX - 2;
  for (const Mode& mode : kModes) {
    ZELResidualsEncoder enc(1, AttributeContexts());
    // Four elements follow a count of 1, so the count passed to start does not limit what the
    // stream may hold.
    enc.start(mode.chunk, mode.withoutUpdate, 1);
    enc.encodeRunLength(INT32_MAX);
    enc.encode(big, -big, big);
    enc.encode(INT32_MAX - 3);
    enc.encode(-(INT32_MAX - 3));
    const int64_t len = enc.stop();
    ZELResidualsDecoder dec{AttributeContexts()};
    dec.start(mode.chunk, mode.withoutUpdate, enc.buffer(), size_t(len));
    EXPECT_EQ(dec.decodeRunLength(), INT32_MAX);
    int32_t v[3];
    dec.decode(v);
    EXPECT_EQ(v[0], big);
    EXPECT_EQ(v[1], -big);
    EXPECT_EQ(v[2], big);
    EXPECT_EQ(dec.decode(), INT32_MAX - 3);
    EXPECT_EQ(dec.decode(), -(INT32_MAX - 3));
  }
  // Magnitudes the decoder would not accept are refused, not written.
  ZELResidualsEncoder enc(1, AttributeContexts());
  enc.start(false, false, 1);
  // The magnitude of INT32_MIN is 2^31, which an int32_t cannot hold.
  EXPECT_THROW(enc.encode(INT32_MIN, 0, 0), std::runtime_error);
  EXPECT_THROW(enc.encode(INT32_MIN), std::runtime_error);
}

TEST(AttrResiduals, BypassBinsLeaveTheContextsAlone)
{
  // A reflectance of -1 is one context bin on 5 and a bypass sign; only
  // context 5 may move, whatever form the bypass bin takes.
  for (const Mode& mode : kModes) {
    ZELResidualsEncoder enc(1, AttributeContexts());
    enc.start(mode.chunk, mode.withoutUpdate, 1);
    // Context 5 sees fifty equal bins, which push it one way and leave it away from its fresh
    // state.
    for (int i = 0; i < 50; i++)
      enc.encode(-1);
    enc.stop();
    const AttributeContexts fresh;
    for (int i = 0; i < AttributeContexts::kCount; i++) {
      if (i == 5)
        EXPECT_NE(enc.contexts()[i], fresh[i]);
      else
        EXPECT_EQ(enc.contexts()[i], fresh[i]) << i;
    }
  }
}

TEST(AttrResiduals, ContextsCarryIntoTheNextBrick)
{
  ZELResidualsEncoder first(1, AttributeContexts());
  first.start(false, false, 10);
  for (int i = 0; i < 20; i++)
    first.encode(5, 0, 1);
  first.stop();
  const AttributeContexts carried = first.contexts();

  ZELResidualsEncoder second(1, carried);
  second.start(false, false, 10);
  second.encode(5, 0, 1);
  const int64_t len = second.stop();

  ZELResidualsDecoder wrong{AttributeContexts()};
  // Adaptive decoding works only from the state the encoder began with, so this decoder gets the
  // contexts that second was given, not those it ended with.
  ZELResidualsDecoder right{carried};
  std::vector<uint8_t> bytes(second.buffer(), second.buffer() + len);
  right.start(false, false, bytes.data(), bytes.size());
  int32_t v[3];
  right.decode(v);
  EXPECT_EQ(v[0], 5);
  EXPECT_EQ(v[2], 1);
  EXPECT_EQ(right.contexts(), second.contexts());
}

TEST(AttrResiduals, DecoderStopsOnEndlessPrefixes)
{
  // Past the end of its data the byte-form decoder reads ones, which drive
  // every prefix on; each one must end in an error.
  for (bool chunk : {false, true}) {
    // The data pointer of an empty vector may be null, so start is also called with a size of 0
    // and possibly no buffer.
    const std::vector<uint8_t> none;
    const std::vector<uint8_t> ones(64, 0xFF);
    for (const auto* data : {&none, &ones}) {
      {
        ZELResidualsDecoder dec{AttributeContexts()};
        dec.start(chunk, true, data->data(), data->size());
        EXPECT_THROW(
          {
            for (int i = 0; i < 100000; i++)
              dec.decodeRunLength();
          },
          std::runtime_error);
      }
      {
        // A new decoder is needed, since the one above threw in the middle of an element.
        ZELResidualsDecoder dec{AttributeContexts()};
        dec.start(chunk, true, data->data(), data->size());
        EXPECT_THROW(
          {
            int32_t v[3];
            for (int i = 0; i < 100000; i++)
              dec.decode(v);
          },
          std::runtime_error);
      }
    }
  }
}

TEST(AttrResiduals, RateEstimates)
{
  ZELResidualsEncoder enc(2, AttributeContexts());
  // Fresh statistics are one half: a zero costs 1 bit, a one 3 bits.
  EXPECT_DOUBLE_EQ(enc.bitsPtRefl(0, 0), 1.0);
  EXPECT_DOUBLE_EQ(enc.bitsPtRefl(0, 1), 3.0);  // the mode bit makes it 1
  // With two modes the coded value is 2 * residual + mode, here 2. On fresh statistics a value v
  // above 1 costs 4 + 2 * log2(v - 1) bits, so this one costs 4.
  EXPECT_DOUBLE_EQ(enc.bitsPtRefl(1, 0), 1.0 + 1.0 + 2 * std::log2(1.0) + 1 + 1);
  EXPECT_DOUBLE_EQ(enc.bitsPtColor({0, 0, 0}, 1), 1.0 + 3.0 + 1.0);

  // A stream of zeros makes zeros cheaper.
  for (int i = 0; i < 100; i++)
    enc.resStatUpdateRefl(0);
  EXPECT_LT(enc.bitsPtRefl(0, 0), 0.2);
  enc.resStatReset();
  EXPECT_DOUBLE_EQ(enc.bitsPtRefl(0, 0), 1.0);

  // Mode multiplexing of the estimates follows the signalling.
  ZELResidualsEncoder three(3, AttributeContexts());
  ZELResidualsEncoder two(2, AttributeContexts());
  // count 3, residual 2: modes 0, 1, 2 code as 4, 9, 11 (magnitude > 1).
  EXPECT_DOUBLE_EQ(three.bitsPtRefl(2, 0), two.bitsPtRefl(2, 0));
  // With three modes, mode 0 codes as 2 * residual and the others as 2 * (2 * residual + mode - 1)
  // + 1. Mode 1 gives 2 * 4 + 1 = 9, which costs 4 + 2 * log2(8) = 10 bits.
  EXPECT_DOUBLE_EQ(three.bitsPtRefl(2, 1), 1 + 1 + 1 + 2 * std::log2(8.0) + 1);
  EXPECT_DOUBLE_EQ(three.bitsPtRefl(2, 2), 1 + 1 + 1 + 2 * std::log2(10.0) + 1);
}

TEST(AttrResiduals, FreshEstimator)
{
  ZELResidualsEntropyEstimator est;
  est.init();
  EXPECT_DOUBLE_EQ(est.bits(0), 1.0);
  EXPECT_DOUBLE_EQ(est.bits(1), 9.0);
  est.update(1);
  EXPECT_LT(est.bits(1), 9.0);
  // The value 300 lies beyond the 256 equal counts. The temporary vector lives until the call has
  // returned, so its data pointer stays valid.
  EXPECT_GT(ZELResidualsEntropyEstimator::bitsDetail(300, 256, std::vector<uint64_t>(256, 1).data()),
            18.0);
}

}  // namespace
