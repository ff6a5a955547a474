/*
 * Tests the arithmetic coder at two levels. CoreEncoder and CoreDecoder drive the bare coding
 * functions through byte callbacks, while the later tests use the encoder and decoder classes,
 * which add a fixed buffer, an optional chunk layout with separate bypass bits, and two ways of
 * coding bypass bits without it. Buffer and modes are set before start(), and the decoder must use
 * the encoder's modes. Contexts adapt with each bit, so both sides start them at the same value
 * and use them in the same order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <vector>

#include "entropy/entropydirac.h"
#include "entropy/schroarith.h"

using namespace zel;
using namespace zel::dirac;
using Bytes = std::vector<uint8_t>;

namespace {

// Drives the core on a growable byte vector.
struct CoreEncoder {
  ArithCoderState s;
  Bytes out;
  CoreEncoder()
  {
    // The coder holds the address of out for its later callbacks, so a CoreEncoder must stay where
    // it was built; a copy would still write into the first object's vector.
    schro_arith_encode_init(
      &s, [](uint8_t b, void* u) { static_cast<Bytes*>(u)->push_back(b); }, &out);
  }
  Bytes finish()
  {
    // The flush pushes out the bytes still held in the coder state, so this is called once, after
    // the last bit.
    schro_arith_flush(&s);
    return out;
  }
};

struct CoreDecoder {
  ArithCoderState s;
  Bytes in;
  size_t pos = 0;
  explicit CoreDecoder(Bytes data) : in(std::move(data))
  {
    schro_arith_decode_init(
      &s,
      [](void* u) {
        auto* d = static_cast<CoreDecoder*>(u);
        // Past the end the callback returns -1 and leaves pos alone, so the decoder can run on
        // without reading outside the vector.
        return d->pos < d->in.size() ? int(d->in[d->pos++]) : int(0xFFFFFFFF);
      },
      this);
  }
};

Bytes
streamBytes(ArithmeticEncoder& enc, size_t len)
{
  // The buffer is larger than the stream, so only the length reported by stop() is copied.
  return Bytes(enc.buffer(), enc.buffer() + len);
}

}  // namespace

TEST(ArithCore, FlushOfEmptyStream)
{
  CoreEncoder e;
  EXPECT_EQ(e.finish(), (Bytes{0x7F, 0xFF}));
}

TEST(ArithCore, SingleContextBits)
{
  {
    CoreEncoder e;
    // A context holds the probability of a zero bit in 16 bits, here one half. Coding a 0 raises
    // it to 0x8780; coding a 1, as in the next block, lowers it to 0x7871.
    uint16_t ctx = 0x8000;
    schro_arith_encode_bit(&e.s, &ctx, 0);
    EXPECT_EQ(e.finish(), (Bytes{0x3F, 0xFF}));
    EXPECT_EQ(ctx, 0x8780);
  }
  {
    CoreEncoder e;
    uint16_t ctx = 0x8000;
    schro_arith_encode_bit(&e.s, &ctx, 1);
    EXPECT_EQ(e.finish(), (Bytes{0x7F, 0xFF}));
    EXPECT_EQ(ctx, 0x7871);
  }
}

TEST(ArithCore, BypassBitSequences)
{
  struct Case { std::vector<int> bits; Bytes expect; };
  const Case cases[] = {
    {std::vector<int>(8, 1), {0xFE, 0xFF, 0x7F}},
    {std::vector<int>(16, 1), {0xFF, 0xFE, 0x7F, 0xFF}},
    {{1, 0, 1, 1}, {0xAF, 0xFF, 0x5F}},
  };
  for (const auto& c : cases) {
    CoreEncoder e;
    for (int b : c.bits)
      schro_arith_encode_bypass_bit(&e.s, b);
    Bytes bytes = e.finish();
    EXPECT_EQ(bytes, c.expect);

    CoreDecoder d(bytes);
    for (int b : c.bits)
      EXPECT_EQ(schro_arith_decode_bypass_bit(&d.s), b);
  }
}

TEST(ArithCore, CarryThroughHeldByte)
{
  const std::vector<int> bits = {1, 1, 1, 0, 1, 0, 0, 0, 1, 0, 1, 1, 1,
                                 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 1, 1};
  CoreEncoder e;
  uint16_t ctx = 0x8000;
  for (int b : bits)
    schro_arith_encode_bit(&e.s, &ctx, b);
  Bytes bytes = e.finish();
  EXPECT_EQ(bytes, (Bytes{0xE2, 0x00, 0x22, 0x9F, 0xF0}));
  EXPECT_EQ(ctx, 0x72FC);

  CoreDecoder d(bytes);
  uint16_t dctx = 0x8000;
  for (int b : bits)
    EXPECT_EQ(schro_arith_decode_bit(&d.s, &dctx), b);
  // Equal final contexts show that both sides adapted alike; a difference would make any further
  // bits decode wrongly.
  EXPECT_EQ(dctx, 0x72FC);
}

TEST(ArithCore, ProbabilityLimits)
{
  CoreEncoder e;
  // A zero pushes the context up and a one pushes it down, so these two values are each driven
  // towards their nearer end, where a further step could wrap around.
  uint16_t high = 0xFF10;
  schro_arith_encode_bit(&e.s, &high, 0);
  EXPECT_EQ(high, 0xFF10);  // lut[0] is 0: no rise at the top
  uint16_t low = 0x00F0;
  schro_arith_encode_bit(&e.s, &low, 1);
  EXPECT_EQ(low, 0x00F0);  // lut[0] = 0: no fall at the bottom
}

TEST(ArithCore, DecoderOnEmptyInputKeepsReturningBits)
{
  // With no data, no particular bits are expected, only that both kinds of decoding keep working
  // on the shared state.
  CoreDecoder d({});
  uint16_t ctx = 0x8000;
  for (int i = 0; i < 1000; i++) {
    int b = schro_arith_decode_bit(&d.s, &ctx);
    EXPECT_TRUE(b == 0 || b == 1);
    b = schro_arith_decode_bypass_bit(&d.s);
    EXPECT_TRUE(b == 0 || b == 1);
  }
  schro_arith_decode_flush(&d.s);
}

TEST(ArithStreams, ChunkLayoutExamples)
{
  struct Case {
    std::function<void(ArithmeticEncoder&)> code;
    Bytes expect;
  };
  // A chunk holds the count of arithmetic-coded bytes, those bytes, then bypass bits filled from
  // the chunk's last byte backwards. After the bits come zero padding and three bits giving the
  // padding length. Six ones make 0xFC, then 0x07: six data bits, seven of padding, and 7 in the
  // last three bits. With no bypass bits, that part is left out.
  const Case cases[] = {
    {[](ArithmeticEncoder&) {}, {0x02, 0x7F, 0xFF}},
    {[](ArithmeticEncoder& e) { e.encode(1); }, {0x02, 0x7F, 0xFF, 0x84}},
    {[](ArithmeticEncoder& e) { e.encode(1), e.encode(0), e.encode(1); },
     {0x02, 0x7F, 0xFF, 0xA2}},
    {[](ArithmeticEncoder& e) { for (int i = 0; i < 6; i++) e.encode(1); },
     {0x02, 0x7F, 0xFF, 0x07, 0xFC}},
    {[](ArithmeticEncoder& e) {
       SchroContext ctx = 0x8000;
       e.encode(0, ctx);
       for (int i = 0; i < 5; i++) e.encode(1);
     },
     {0x02, 0x3F, 0xFF, 0xF8}},
  };
  for (const auto& c : cases) {
    ArithmeticEncoder enc;
    enc.setBuffer(1024);
    enc.enableBypassStream(true);
    enc.start();
    c.code(enc);
    size_t len = enc.stop();
    EXPECT_EQ(streamBytes(enc, len), c.expect);
  }
}

TEST(ArithStreams, ReadingPastTheBypassBitsThrows)
{
  // The six-ones chunk from the layout examples. Its padding count of 7 leaves exactly six bits,
  // so a seventh read has to throw instead of returning padding.
  const Bytes data = {0x02, 0x7F, 0xFF, 0x07, 0xFC};
  ArithmeticDecoder dec;
  dec.setBuffer(data.size(), data.data());
  dec.enableBypassStream(true);
  dec.start();
  for (int i = 0; i < 6; i++)
    EXPECT_EQ(dec.decode(), 1);
  try {
    dec.decode();
    FAIL() << "expected an exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "bypass buffer exceeded");
  }
}

TEST(ArithStreams, ByteModeBypassVariants)
{
  // With the chunk layout off, a bypass bit goes into the arithmetic stream itself. In the false
  // mode a single 1 gives the same two bytes as a 1 coded with a fresh context; the other mode
  // needs a third byte.
  for (bool withoutUpdate : {true, false}) {
    ArithmeticEncoder enc;
    enc.setBuffer(64);
    enc.setBypassBinCodingWithoutProbUpdate(withoutUpdate);
    enc.start();
    enc.encode(1);
    size_t len = enc.stop();
    if (withoutUpdate)
      EXPECT_EQ(streamBytes(enc, len), (Bytes{0x7F, 0xFF, 0xFF}));
    else
      EXPECT_EQ(streamBytes(enc, len), (Bytes{0x7F, 0xFF}));
  }
}

TEST(ArithStreams, BufferOverflows)
{
  {
    ArithmeticEncoder enc;
    // One byte short of a 256-byte chunk, so start() already fails, before any bit is coded.
    enc.setBuffer(255);
    enc.enableBypassStream(true);
    EXPECT_THROW(
      {
        try {
          enc.start();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Chunk buffer overflow");
          // Rethrown so that EXPECT_THROW still sees the exception after its message was checked.
          throw;
        }
      },
      std::runtime_error);
  }
  {
    // A one-point geometry stream's buffer: four chunks fit, a fifth not.
    ArithmeticEncoder enc;
    // Four chunks take 1024 bytes; the remaining 12 cannot hold another.
    enc.setBuffer(1036);
    enc.enableBypassStream(true);
    enc.start();
    // Declared outside the try block because the loop ends only by the exception, and the count of
    // bits accepted is needed afterwards.
    int bits = 0;
    try {
      for (;; bits++)
        enc.encode(bits & 1);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Chunk buffer overflow");
    }
    // Four chunks hold 4 * (255 * 8 - 3) bypass bits at most.
    EXPECT_GT(bits, 3 * (255 * 8 - 3));
    // The limit is 4 * 2037 = 8148 bits. The lower bound of 6111 shows that the fourth chunk was
    // really used.
    EXPECT_LE(bits, 4 * (255 * 8 - 3));
  }
  {
    ArithmeticEncoder enc;
    enc.setBuffer(4);
    enc.start();
    EXPECT_THROW(
      {
        try {
          for (int i = 0; i < 1000; i++)
            enc.encode(1);
          // Also inside the try block, since flushing writes bytes and may be what overflows the
          // buffer.
          enc.stop();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Aec stream overflow");
          throw;
        }
      },
      std::runtime_error);
  }
}

TEST(ArithStreams, FullAecChunkIsSkippedByBypassReader)
{
  // Enough context-coded bits with a skewed context to fill a chunk with
  // arithmetic-coded bytes before the first bypass bit.
  std::mt19937 rng(7);
  std::vector<int> ctxBits;
  ArithmeticEncoder enc;
  enc.setBuffer(4096);
  enc.enableBypassStream(true);
  enc.start();
  SchroContext ctx = 0x8000;
  // Evenly random bits cost about one bit each, so 4000 of them need roughly 500 bytes, more than
  // the 255 that fit in one chunk.
  for (int i = 0; i < 4000; i++) {
    int b = rng() & 1;
    ctxBits.push_back(b);
    enc.encode(b, ctx);
  }
  std::vector<int> bypass;
  for (int i = 0; i < 50; i++) {
    bypass.push_back(int(rng() & 1));
    enc.encode(bypass.back());
  }
  size_t len = enc.stop();
  const uint8_t* buf = enc.buffer();
  ASSERT_GT(len, 256u);
  // The first chunk is full of arithmetic-coded bytes and has no room for bypass bits, so the
  // bypass reader must look for its first bit in a later chunk.
  EXPECT_EQ(buf[0], 255);

  ArithmeticDecoder dec;
  dec.setBuffer(len, buf);
  dec.enableBypassStream(true);
  dec.start();
  SchroContext dctx = 0x8000;
  for (int b : ctxBits)
    ASSERT_EQ(dec.decode(dctx), b);
  for (int b : bypass)
    ASSERT_EQ(dec.decode(), b);
}

TEST(ArithStreams, LongMixedStreamInEveryLayoutAndMode)
{
  struct Mode { bool chunk, withoutUpdate; };
  const Mode modes[] = {{false, true}, {false, false}, {true, true}, {true, false}};
  for (auto mode : modes) {
    // Seeded anew for each mode, so all four modes code the same symbols.
    std::mt19937 rng(2024);
    struct Sym { int kind; int ctx; int bit; };
    std::vector<Sym> syms;
    for (int i = 0; i < 200000; i++) {
      int kind = int(rng() % 3);  // 0, 1: context-coded, 2: bypass
      // Context 0 sees only zeros, which drives its probability to the upper limit, while contexts
      // 1 to 3 get a mix.
      int c = int(rng() % 4);
      // Context c is biased towards 1 with probability c / 4.
      int bit = (rng() % 4) < unsigned(c) ? 1 : 0;
      syms.push_back({kind, c, bit});
    }

    ArithmeticEncoder enc;
    enc.setBuffer(200000 * 2 + 1024);
    enc.enableBypassStream(mode.chunk);
    enc.setBypassBinCodingWithoutProbUpdate(mode.withoutUpdate);
    enc.start();
    SchroContext ctx[4] = {0x8000, 0x8000, 0x8000, 0x8000};
    for (auto s : syms) {
      if (s.kind == 2)
        enc.encode(s.bit);
      else
        enc.encode(s.bit, ctx[s.ctx]);
    }
    size_t len = enc.stop();

    ArithmeticDecoder dec;
    dec.setBuffer(len, enc.buffer());
    dec.enableBypassStream(mode.chunk);
    dec.setBypassBinCodingWithoutProbUpdate(mode.withoutUpdate);
    dec.start();
    SchroContext dctx[4] = {0x8000, 0x8000, 0x8000, 0x8000};
    for (size_t i = 0; i < syms.size(); i++) {
      auto s = syms[i];
      // Kind and context are taken from the symbol list because the stream does not store them;
      // the decoder has to ask for the right one each time.
      int got = s.kind == 2 ? dec.decode() : dec.decode(dctx[s.ctx]);
      ASSERT_EQ(got, s.bit) << "symbol " << i << " chunk " << mode.chunk;
    }
    dec.stop();
    for (int c = 0; c < 4; c++)
      EXPECT_EQ(ctx[c], dctx[c]);
  }
}

TEST(ArithStreams, WholeStreamsReadNothingPastTheirEnd)
{
  // What a damaged-data check may rely on: decoding exactly the symbols of
  // a stream never asks for a byte beyond it, whatever the layout, the
  // bypass mode, the skew of the contexts and where the stream stops.
  struct Mode { bool chunk, withoutUpdate; };
  const Mode modes[] = {{false, true}, {false, false}, {true, true}, {true, false}};
  std::mt19937 rng(99);
  for (int trial = 0; trial < 4000; trial++) {
    const Mode mode = modes[trial % 4];
    // The first 40 trials take each length from 0 to 39, the next go up to 63 symbols and those
    // from 2000 on up to 2999, so streams stop at many different positions.
    const int n = trial < 40 ? trial : int(rng() % (trial < 2000 ? 64 : 3000));
    const unsigned skew = 1 + rng() % 64;  // 1: bins almost always 1
    struct Sym { int kind, ctx, bit; };
    std::vector<Sym> syms;
    for (int i = 0; i < n; i++) {
      const int kind = int(rng() % 5 == 0 ? 2 : rng() % 2);
      const int c = int(rng() % 4);
      // A bit is 0 with a chance of 1 in skew, except that c = 3 always gives 1. At skew 64 zeros
      // are rare and the contexts become very uneven.
      syms.push_back({kind, c, int(rng() % skew != 0 || c == 3 ? 1 : 0)});
    }

    ArithmeticEncoder enc;
    enc.setBuffer(size_t(n) * 2 + 1024);
    enc.enableBypassStream(mode.chunk);
    enc.setBypassBinCodingWithoutProbUpdate(mode.withoutUpdate);
    enc.start();
    SchroContext ctx[4] = {0x8000, 0x8000, 0x8000, 0x8000};
    for (auto s : syms)
      s.kind == 2 ? enc.encode(s.bit) : enc.encode(s.bit, ctx[s.ctx]);
    const size_t len = enc.stop();

    ArithmeticDecoder dec;
    dec.setBuffer(len, enc.buffer());
    dec.enableBypassStream(mode.chunk);
    dec.setBypassBinCodingWithoutProbUpdate(mode.withoutUpdate);
    dec.start();
    SchroContext dctx[4] = {0x8000, 0x8000, 0x8000, 0x8000};
    for (size_t i = 0; i < syms.size(); i++) {
      const auto s = syms[i];
      ASSERT_EQ(s.kind == 2 ? dec.decode() : dec.decode(dctx[s.ctx]), s.bit);
    }
    // The decoder loads bytes ahead of the bins it returns, so a zero here also shows that the
    // encoder's flush wrote enough bytes to cover that lead.
    ASSERT_EQ(dec.bytesReadPastEnd(), 0u) << "trial " << trial << ", " << n << " symbols";
  }

  // No data at all: the two bytes loaded before the first bin, then more
  // as bins are decoded.
  for (bool chunk : {false, true}) {
    ArithmeticDecoder dec;
    // With a length of zero the null pointer must not be read; the missing bytes are only counted.
    dec.setBuffer(0, nullptr);
    dec.enableBypassStream(chunk);
    dec.setBypassBinCodingWithoutProbUpdate(true);
    dec.start();
    EXPECT_EQ(dec.bytesReadPastEnd(), 2u);
    SchroContext c = 0x8000;
    for (int i = 0; i < 64; i++)
      dec.decode(c);
    EXPECT_GT(dec.bytesReadPastEnd(), 2u);
  }
}
