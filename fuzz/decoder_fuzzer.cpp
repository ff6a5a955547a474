// libFuzzer target: arbitrary bytes as a bitstream file.  The bytes are cut
// into type-length-value payloads as the decoding program reads them and
// handed to the decoder engine one by one, then the end of the stream; the
// same bytes are decoded in full, then partially (octree levels skipped, or
// a point limit, by the parity of the length).  The decoder must refuse
// what it cannot read with an error, and never read or write out of
// bounds, hang, leak or take memory that the bytes do not justify.
//
// Built by configuring a tree with clang and -DKOR_FUZZ=ON (scripts/test.sh
// does, with seeds coded from the shipped sample); run as
//   build/fuzz/kor_decoder_fuzzer [libFuzzer options] corpus-dir [seed-dir...]
// fuzz/found/ keeps the inputs that found faults, as further seeds.

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>

#include "codec/decoder.h"
#include "syntax/io_tlv.h"

namespace {

struct DiscardFrames : zel::ZELKORDecoder3::Callbacks {
  void onOutputCloud(const zel::CloudFrame&) override {}
};

// The decoder's statistics and messages would only slow the run down.
class NullBuffer : public std::streambuf {
protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
};

void
decode(const std::string& bytes, const zel::DecoderParams& params)
{
  zel::ZELKORDecoder3 decoder(params);
  DiscardFrames sink;
  std::istringstream in(bytes);
  zel::PayloadBuffer buf;
  while (in.peek() != std::istringstream::traits_type::eof()) {
    if (!zel::readTlv(in, &buf))
      break;
    if (decoder.decompress(&buf, &sink) != 0)
      return;
  }
  decoder.decompress(nullptr, &sink);
}

}  // namespace

extern "C" int
LLVMFuzzerInitialize(int*, char***)
{
  static NullBuffer null;
  std::cout.rdbuf(&null);
  std::cerr.rdbuf(&null);
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  zel::DecoderParams params;
  decode(bytes, params);
  if (size % 2)
    params.decodeMaxPoints = 50;
  else
    params.skipOctreeLayers = 2;
  decode(bytes, params);
  return 0;
}
