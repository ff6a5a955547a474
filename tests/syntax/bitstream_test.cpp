#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "syntax/bitstream.h"
#include "syntax_test_util.h"

using namespace zel;
using namespace zel::test;

namespace {

// The bytes a writer produces for one sequence of writes, aligned.
PayloadBuffer
written(const std::function<void(PayloadBitWriter&)>& writes)
{
  PayloadBuffer buf;
  auto bs = makeBitWriter(&buf);
  writes(bs);
  bs.byteAlign();
  return buf;
}

std::string
all32Zeros()
{
  return std::string(32, '0');
}

}  // namespace

TEST(BitWriter, ExpGolombCodes)
{
  struct Case { uint32_t value; std::string bits; };
  const Case cases[] = {
    {0, "1"}, {1, "010"}, {2, "011"}, {3, "00100"}, {6, "00111"},
    {7, "0001000"}, {254, "0000000 11111111"},
    {4294967295u, all32Zeros() + "1" + all32Zeros()},
  };
  for (const auto& c : cases) {
    // A trailing 1 shows that the reader stops exactly at the code's end.
    auto buf = written([&](auto& bs) { bs.writeUe(c.value); bs.write(1); });
    EXPECT_EQ(buf, fromBits(c.bits + "1")) << c.value;

    BitReader bs(buf);
    EXPECT_EQ(bs.readUe(), c.value);
    EXPECT_TRUE(bs.read()) << c.value;
  }
}

TEST(BitWriter, NegativeIntsTravelThroughUeAsTheir32BitPattern)
{
  for (int32_t v : {-1, -2, -8, INT32_MIN, INT32_MAX}) {
    auto buf = written([&](auto& bs) { bs.writeUe(uint32_t(v)); });
    BitReader bs(buf);
    EXPECT_EQ(int32_t(bs.readUe()), v);
  }
  // -1 is the longest code.
  auto buf = written([](auto& bs) { bs.writeUe(uint32_t(-1)); });
  EXPECT_EQ(buf.size(), 9u);
}

TEST(BitWriter, SignedExpGolombMapsPositiveToOddCodes)
{
  struct Case { int32_t value; uint32_t code; };
  const Case cases[] = {
    {0, 0}, {1, 1}, {-1, 2}, {2, 3}, {-2, 4}, {127, 253}, {-128, 256},
    {INT32_MAX, 4294967293u}, {-INT32_MAX, 4294967294u},
  };
  for (const auto& c : cases) {
    auto se = written([&](auto& bs) { bs.writeSe(c.value); });
    auto ue = written([&](auto& bs) { bs.writeUe(c.code); });
    EXPECT_EQ(se, ue) << c.value;
    BitReader bs(se);
    EXPECT_EQ(bs.readSe(), c.value);
  }
}

TEST(BitWriter, SignMagnitude)
{
  struct Case { int n; int64_t value; std::string bits; };
  const Case cases[] = {
    {4, -5, "0101 1"}, {4, 0, "0000 0"}, {0, -3, "1"}, {0, 3, "0"},
    {3, 7, "111 0"}, {31, -2147483647, std::string(31, '1') + "1"},
  };
  for (const auto& c : cases) {
    auto buf = written([&](auto& bs) { bs.writeSn(c.n, c.value); bs.write(1); });
    EXPECT_EQ(buf, fromBits(c.bits + "1")) << c.n << " " << c.value;
    BitReader bs(buf);
    // With no magnitude bits only the sign is read.
    EXPECT_EQ(bs.readSn(c.n), c.n ? c.value : 0);
    EXPECT_TRUE(bs.read());
  }
}

TEST(BitWriter, WriteUnKeepsTheLowBitsOnly)
{
  EXPECT_EQ(written([](auto& bs) { bs.writeUn(4, 0xfd); }), fromBits("1101"));
  EXPECT_EQ(written([](auto& bs) { bs.writeUn(0, 0xff); }).size(), 0u);
  auto wide = written([](auto& bs) { bs.writeUn(64, 0x0123456789abcdefull); });
  EXPECT_EQ(toHex(wide), "01 23 45 67 89 AB CD EF");
}

TEST(BitWriter, AlignmentPadsWithZerosOnce)
{
  PayloadBuffer buf;
  auto bs = makeBitWriter(&buf);
  bs.writeUn(3, 7);
  EXPECT_TRUE(buf.empty());
  bs.byteAlign();
  EXPECT_EQ(toHex(buf), "E0");
  bs.byteAlign();
  EXPECT_EQ(buf.size(), 1u);
}

TEST(BitWriter, SuccessiveWritersAppend)
{
  PayloadBuffer buf = fromHex("AB");
  {
    auto bs = makeBitWriter(&buf);
    bs.writeUn(8, 0xcd);
  }
  {
    auto bs = makeBitWriter(&buf);
    bs.write(1);
    bs.byteAlign();
  }
  EXPECT_EQ(toHex(buf), "AB CD 80");
}

TEST(InsertionCounter, CountsWhatTheWriterWouldEmit)
{
  int count = 0;
  CountingBitWriter counter{InsertionCounter(&count)};
  counter.writeUn(13, 0x1fff);
  counter.byteAlign();
  EXPECT_EQ(count, 2);

  // The same writes on a counter and on a payload agree in size, the
  // 65-bit code included.
  auto writes = [](auto& bs) {
    bs.writeUe(4294967295u);
    bs.writeUe(17);
    bs.writeSn(5, -9);
    bs.byteAlign();
  };
  count = 0;
  CountingBitWriter counter2{InsertionCounter(&count)};
  writes(counter2);
  PayloadBuffer buf;
  auto bs = makeBitWriter(&buf);
  writes(bs);
  EXPECT_EQ(size_t(count), buf.size());
}

TEST(BitReader, ReadsPastTheEndAsZeros)
{
  auto buf = fromHex("A5");
  BitReader bs(buf);
  EXPECT_EQ(bs.readUn(4), 0xau);
  EXPECT_EQ(bs.bitsRemaining(), 4u);
  // Four bits left: they come first, then zeros.
  EXPECT_EQ(bs.readUn(12), 0x500u);
  EXPECT_EQ(bs.bitsRemaining(), 0u);
  EXPECT_EQ(bs.readUn(8), 0u);
  EXPECT_EQ(bs.bytesConsumed(), 1u);
  EXPECT_EQ(bs.readUn(0), 0u);
  EXPECT_EQ(bs.readUn(-3), 0u);
}

TEST(BitReader, SignMagnitudeWithoutMagnitudeReadsOneBit)
{
  auto buf = fromBits("1 0 1");
  BitReader bs(buf);
  EXPECT_EQ(bs.readSn(0), 0);
  EXPECT_EQ(bs.readSn(0), 0);
  EXPECT_TRUE(bs.read());
}

TEST(BitReader, AlignmentSkipsTheRestOfTheCurrentByte)
{
  auto buf = fromHex("FF 81");
  BitReader bs(buf);
  bs.byteAlign();
  EXPECT_EQ(bs.bytesConsumed(), 0u);
  EXPECT_EQ(bs.readUn(3), 7u);
  bs.byteAlign();
  EXPECT_EQ(bs.bitsRemaining(), 8u);
  EXPECT_EQ(bs.readUn(8), 0x81u);
  bs.byteAlign();
  EXPECT_EQ(bs.bytesConsumed(), 2u);
}

TEST(BitReader, RefusesExpGolombPrefixesLongerThan32Bits)
{
  // 33 zero bits cannot start a code of a 32-bit value.
  auto longPrefix = fromBits(std::string(33, '0') + "1");
  BitReader a(longPrefix);
  uint64_t value;
  EXPECT_FALSE(a.tryReadUe(&value));
  BitReader a2(longPrefix);
  EXPECT_THROW(a2.readUe(), std::runtime_error);

  // Reading on past the end gives such a prefix too.
  PayloadBuffer empty;
  BitReader b(empty);
  EXPECT_FALSE(b.tryReadUe(&value));

  // A prefix cut by the end of the data.
  auto cut = fromBits("0000 0");
  BitReader c(cut);
  EXPECT_THROW(c.readUe(), std::runtime_error);

  // A 32-bit prefix with a value beyond 32 bits is still a code; callers
  // keep it modulo 2^32.
  auto beyond = fromBits(all32Zeros() + "1" + std::string(31, '0') + "1");
  BitReader d(beyond);
  EXPECT_EQ(d.readUe(), 4294967296ull);
}
