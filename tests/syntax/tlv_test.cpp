/*
 * Checks the framing that stores payloads one after another in a stream: one type byte, a
 * four-byte big-endian length, then the bytes. Writing and reading are tested through string
 * streams, and the state of the stream tells whether a whole payload was read. The remaining tests
 * cover reuse of the output buffer, truncated input and a length far larger than the data.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "syntax/io_tlv.h"
#include "syntax_test_util.h"

using namespace zel;
using namespace zel::test;

namespace {

std::string
framed(const PayloadBuffer& buf)
{
  std::ostringstream os;
  writeTlv(buf, os);
  return os.str();
}

// The step of 7 varies neighbouring bytes, so lost or swapped ones show up in a comparison.
PayloadBuffer
payload(PayloadType type, size_t n)
{
  PayloadBuffer buf(type);
  for (size_t i = 0; i < n; i++)
    buf.push_back(char(i * 7 + 1));
  return buf;
}

}  // namespace

TEST(Tlv, FrameIsTypeBigEndianLengthAndBytes)
{
  auto buf = payload(kGeometryBrick, 300);
  const std::string frame = framed(buf);
  // Five header bytes plus 300; the length 300 is 0x12C.
  ASSERT_EQ(frame.size(), 305u);
  EXPECT_EQ(toHex({frame.begin(), frame.begin() + 5}), "02 00 00 01 2C");
  EXPECT_EQ(frame.substr(5), std::string(buf.begin(), buf.end()));

  std::istringstream is(frame);
  PayloadBuffer back;
  readTlv(is, &back);
  EXPECT_TRUE(is);
  EXPECT_EQ(back.type, kGeometryBrick);
  EXPECT_EQ(back, buf);
}

TEST(Tlv, EmptyPayload)
{
  PayloadBuffer buf(kFrameBoundaryMarker);
  const std::string frame = framed(buf);
  EXPECT_EQ(toHex({frame.begin(), frame.end()}), "06 00 00 00 00");

  std::istringstream is(frame);
  // Starts with another type and old bytes, both of which the read must replace.
  PayloadBuffer back = payload(kUserData, 3);
  readTlv(is, &back);
  EXPECT_TRUE(is);
  EXPECT_EQ(back.type, kFrameBoundaryMarker);
  EXPECT_TRUE(back.empty());
}

TEST(Tlv, StreamOfPayloadsReadsBackInOrderThenEnds)
{
  const PayloadBuffer sent[] = {
    payload(kSequenceParameterSet, 8), payload(kAttributeBrick, 0),
    payload(kUserData, 70000), payload(PayloadType(200), 2)};
  std::string file;
  for (const auto& buf : sent)
    file += framed(buf);

  std::istringstream is(file);
  PayloadBuffer back;
  for (const auto& buf : sent) {
    readTlv(is, &back);
    ASSERT_TRUE(is);
    // Types are not judged here, 200 included.
    EXPECT_EQ(back.type, buf.type);
    EXPECT_EQ(back, buf);
  }
  // A read at the end fails the stream and also clears the two bytes left from the last payload.
  readTlv(is, &back);
  EXPECT_FALSE(is);
  EXPECT_TRUE(back.empty());
}

TEST(Tlv, CutInputFailsTheStream)
{
  const std::string frame = framed(payload(kGeometryBrick, 40));
  // Empty file, inside the frame header, inside the payload.
  for (size_t cut : {size_t(0), size_t(3), size_t(5), size_t(20), size_t(44)}) {
    std::istringstream is(frame.substr(0, cut));
    PayloadBuffer back;
    readTlv(is, &back);
    EXPECT_FALSE(is) << cut;
    if (cut < 5) {
      EXPECT_TRUE(back.empty()) << cut;
    }
  }
}

TEST(Tlv, DamagedLengthDoesNotAllocateBeyondTheData)
{
  // Declares 4 GiB - 1 and delivers 10 bytes.
  std::string frame = "\x04\xff\xff\xff\xff" + std::string(10, 'x');
  std::istringstream is(frame);
  PayloadBuffer back;
  readTlv(is, &back);
  EXPECT_FALSE(is);
  // The limit is 16 MiB, so the declared length must not be reserved before data arrives.
  EXPECT_LT(back.capacity(), size_t(16) << 20);
}
