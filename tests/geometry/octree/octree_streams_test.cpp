#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "geometry/octree/geometry_octree_streams.h"

using namespace zel;

namespace {

struct Symbol {
  bool bypass;
  int ctx;
  int bit;
};

using Stream = std::vector<Symbol>;

Stream
randomStream(std::mt19937& rng, int length)
{
  Stream s;
  const int bypassShare = int(rng() % 101);
  for (int i = 0; i < length; i++) {
    Symbol sym;
    sym.bypass = int(rng() % 100) < bypassShare;
    sym.ctx = int(rng() % 4);
    sym.bit = sym.bypass ? int(rng() & 1) : int(int(rng() % 100) < 20 * (sym.ctx + 1));
    s.push_back(sym);
  }
  return s;
}

std::vector<uint8_t>
encodeStream(const Stream& s, bool chunked, bool bypassNoUpdate)
{
  EntropyEncoderWrapper enc;
  enc.setBuffer(s.size() + 1024);
  enc.enableBypassStream(chunked);
  enc.setBypassBinCodingWithoutProbUpdate(bypassNoUpdate);
  enc.start();
  dirac::SchroContext ctx[4] = {0x8000, 0x8000, 0x8000, 0x8000};
  for (const auto& sym : s) {
    if (sym.bypass)
      enc.encode(sym.bit);
    else
      enc.encode(sym.bit, ctx[sym.ctx]);
  }
  const size_t n = enc.stop();
  return std::vector<uint8_t>(enc.buffer(), enc.buffer() + n);
}

// Decodes every stream from the joined data; true when all bits match.
bool
decodeJoined(
  const std::vector<uint8_t>& data, const std::vector<Stream>& streams, bool chunked,
  bool bypassNoUpdate)
{
  EntropyDecoderWrapper dec;
  dec.setBuffer(data.size(), data.data());
  dec.enableBypassStream(chunked);
  dec.setBypassBinCodingWithoutProbUpdate(bypassNoUpdate);
  dec.start();
  OctreeStreamRestarter restarter;
  for (size_t i = 0; i < streams.size(); i++) {
    if (i)
      restarter.restart(dec);
    dirac::SchroContext ctx[4] = {0x8000, 0x8000, 0x8000, 0x8000};
    for (const auto& sym : streams[i]) {
      const int bit = sym.bypass ? dec.decode() : dec.decode(ctx[sym.ctx]);
      if (bit != sym.bit)
        return false;
    }
  }
  return true;
}

}  // namespace

TEST(OctreeStreams, JoinedStreamsDecodeWithRestarts)
{
  std::mt19937 rng(17);
  int wholeChunks = 0, almostWhole = 0, shortTails = 0;
  for (int trial = 0; trial < 3000; trial++) {
    const bool chunked = trial % 3 != 0;
    const bool bypassNoUpdate = trial % 2;
    const int count = 2 + int(rng() % 3);
    std::vector<Stream> streams;
    std::vector<std::vector<uint8_t>> bytes;
    for (int i = 0; i < count; i++) {
      // Mostly streams of a few chunks, some tiny ones.
      const int len = rng() % 4 ? 500 + int(rng() % 3000) : int(rng() % 40);
      streams.push_back(randomStream(rng, len));
      bytes.push_back(encodeStream(streams.back(), chunked, bypassNoUpdate));
      if (i + 1 < count && chunked) {
        wholeChunks += bytes.back().size() % 256 == 0;
        almostWhole += bytes.back().size() % 256 == 255;
      }
    }
    const auto data = joinOctreeStreams(bytes, chunked);
    size_t total = 0;
    for (auto& b : bytes)
      total += b.size();
    ASSERT_EQ(data.size(), total);
    if (chunked && bytes.back().size() < 100 && bytes[count - 2].size() % 256 > 200)
      shortTails++;
    ASSERT_TRUE(decodeJoined(data, streams, chunked, bypassNoUpdate))
      << "trial " << trial << " chunked " << chunked;
  }
  // The layouts that need care were met.
  EXPECT_GT(wholeChunks, 3);
  EXPECT_GT(almostWhole, 3);
  EXPECT_GT(shortTails, 3);
}

TEST(OctreeStreams, ByteStreamsAreConcatenated)
{
  const std::vector<std::vector<uint8_t>> streams = {{1, 2, 3}, {}, {4, 5}};
  EXPECT_EQ(joinOctreeStreams(streams, false), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

TEST(OctreeStreams, RestartRefusesABoundaryOutsideTheData)
{
  // A first chunk whose count runs past the data: nothing was read from
  // it, so no stream boundary can be found.
  std::vector<uint8_t> data(100, 0);
  data[0] = 250;
  EntropyDecoderWrapper dec;
  dec.setBuffer(data.size(), data.data());
  dec.enableBypassStream(true);
  dec.start();
  dirac::SchroContext ctx = 0x8000;
  for (int i = 0; i < 50; i++)
    dec.decode(ctx);
  OctreeStreamRestarter restarter;
  EXPECT_THROW(restarter.restart(dec), std::runtime_error);
}

TEST(OctreeStreams, NextStreamWhoseFirstByteLooksLikeABypassCount)
{
  // A stream whose last chunk is 255 bytes long, with data bits in its
  // lowest bypass byte, followed by a stream whose first byte has 6 or 7 in
  // its low bits: only one foreign byte sits below the bypass bytes and the
  // decoder's idea of the chunk's bypass bit count is off by that byte.
  std::mt19937 rng(23);
  Stream first, second;
  std::vector<uint8_t> a, b;
  for (int tries = 0;; tries++) {
    ASSERT_LT(tries, 20000);
    first = randomStream(rng, 1500 + int(rng() % 4000));
    a = encodeStream(first, true, true);
    if (a.size() % 256 != 255)
      continue;
    const size_t c = a.size() / 256 * 256;
    const size_t lowest = c + 1 + a[c];
    if (lowest < a.size() && (a[lowest] & 7) == 0)
      break;
  }
  for (int tries = 0;; tries++) {
    ASSERT_LT(tries, 20000);
    second = randomStream(rng, 20 + int(rng() % 60));
    b = encodeStream(second, true, true);
    if ((b[0] & 7) == 7)
      break;
  }
  const auto data = joinOctreeStreams({a, b}, true);
  EXPECT_TRUE(decodeJoined(data, {first, second}, true, true));
}
