#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "syntax/PayloadBuffer.h"

namespace zel {

// Bit-packed syntax, most significant bit first.  The writer and reader
// below are the only primitives the parameter-set and header syntax uses;
// entropy-coded brick bodies do not go through them.

//============================================================================
// An output iterator that counts the bytes handed to it and drops them, so
// that a field sequence can be sized before it is written (the length byte
// of an attribute parameter precedes its body).

class InsertionCounter {
public:
  explicit InsertionCounter(int* counter) : counter_(counter) {}

  InsertionCounter& operator*() { return *this; }
  InsertionCounter& operator++() { return *this; }
  InsertionCounter& operator++(int) { return *this; }

  template <typename T>
  InsertionCounter& operator=(const T&)
  {
    ++*counter_;
    return *this;
  }

private:
  int* counter_;
};

//============================================================================

template <typename OutputIt>
class BitWriter {
public:
  explicit BitWriter(OutputIt out) : out_(out) {}

  void write(bool bit)
  {
    partial_ = uint8_t((partial_ << 1) | (bit ? 1 : 0));
    if (++numBits_ == 8) {
      *out_++ = char(partial_);
      partial_ = 0;
      numBits_ = 0;
    }
  }

  // The n low bits of value, most significant first; n = 0 writes nothing.
  void writeUn(int n, uint64_t value)
  {
    for (int i = n - 1; i >= 0; i--)
      write((value >> i) & 1);
  }

  // An n-bit magnitude followed by the sign bit (1 for negative values).
  void writeSn(int n, int64_t value)
  {
    uint64_t magnitude = value < 0 ? 0 - uint64_t(value) : uint64_t(value);
    writeUn(n, magnitude);
    write(value < 0);
  }

  // Exp-Golomb code of value; 4294967295 takes 65 bits.  Signed fields
  // carried as ue travel as their 32-bit two's-complement pattern.
  void writeUe(uint32_t value)
  {
    const uint64_t w = uint64_t(value) + 1;
    int len = 0;
    while ((w >> len) > 1)
      len++;
    writeUn(len, 0);
    writeUn(len + 1, w);
  }

  // Signed exp-Golomb: v > 0 as 2v - 1, v <= 0 as -2v.
  void writeSe(int32_t value)
  {
    const int64_t v = value;
    const uint64_t mapped = v > 0 ? uint64_t(2 * v - 1) : uint64_t(-2 * v);
    // INT32_MIN alone maps beyond the 32-bit code space.
    assert(mapped <= 0xffffffffu);
    writeUe(uint32_t(mapped));
  }

  // Pads the partial byte with zero bits and emits it; nothing when aligned.
  void byteAlign()
  {
    if (!numBits_)
      return;
    partial_ = uint8_t(partial_ << (8 - numBits_));
    *out_++ = char(partial_);
    partial_ = 0;
    numBits_ = 0;
  }

  bool isAligned() const { return numBits_ == 0; }

private:
  OutputIt out_;
  int numBits_ = 0;
  uint8_t partial_ = 0;
};

using PayloadBitWriter = BitWriter<std::back_insert_iterator<PayloadBuffer>>;
using CountingBitWriter = BitWriter<InsertionCounter>;

// A writer that appends to buf after the bytes already there.
inline PayloadBitWriter
makeBitWriter(PayloadBuffer* buf)
{
  return PayloadBitWriter(std::back_inserter(*buf));
}

//============================================================================
// Reads bit fields from a byte range.  Past the end of the data every bit
// reads as 0 and nothing fails, so the parsers of fixed-width fields see
// zeros in what is missing.  The exp-Golomb reader is the one exception: a
// zero prefix longer than that of the largest 32-bit value cannot be a
// valid code, and reading on past the end produces exactly such a prefix,
// so it is refused rather than taken as a value.

class BitReader {
public:
  // The longest zero prefix of a valid code (that of 4294967295).
  static constexpr int kMaxUePrefix = 32;

  BitReader(const char* begin, const char* end)
    : start_(begin), pos_(begin), end_(end)
  {}

  explicit BitReader(const std::vector<char>& buf)
    : BitReader(buf.data(), buf.data() + buf.size())
  {}

  bool read()
  {
    if (mask_) {
      bool bit = (current_ & mask_) != 0;
      mask_ >>= 1;
      return bit;
    }
    if (pos_ != end_) {
      current_ = uint8_t(*pos_++);
      mask_ = 0x40;
      return (current_ & 0x80) != 0;
    }
    return false;
  }

  // n bits, most significant first; n <= 0 reads nothing and gives 0.
  uint64_t readUn(int n)
  {
    uint64_t value = 0;
    for (int i = 0; i < n; i++)
      value = (value << 1) | (read() ? 1 : 0);
    return value;
  }

  // An n-bit magnitude (none when n <= 0), then always the sign bit.
  int64_t readSn(int n)
  {
    uint64_t magnitude = readUn(n);
    return read() ? int64_t(0 - magnitude) : int64_t(magnitude);
  }

  // One exp-Golomb code.  Returns false, having consumed the prefix, when
  // the zero prefix is longer than any valid code's.
  bool tryReadUe(uint64_t* value)
  {
    int k = 0;
    while (!read()) {
      if (++k > kMaxUePrefix)
        return false;
    }
    *value = ((uint64_t(1) << k) | readUn(k)) - 1;
    return true;
  }

  uint64_t readUe()
  {
    uint64_t value;
    if (!tryReadUe(&value))
      throw std::runtime_error("exp-Golomb code longer than 32 bits");
    return value;
  }

  // Signed exp-Golomb: an odd code c gives (c + 1) / 2, an even one -(c / 2).
  // The result is the 32-bit value a caller keeps.
  int32_t readSe()
  {
    uint64_t c = readUe();
    uint32_t mag = uint32_t((c + 1) >> 1);
    return (c & 1) ? int32_t(mag) : int32_t(0 - mag);
  }

  // Skips the unread bits of the current byte; nothing at a byte boundary.
  void byteAlign() { mask_ = 0; }

  // Bytes taken from the range so far, a partly read byte included.
  size_t bytesConsumed() const { return size_t(pos_ - start_); }

  // Bits still backed by data.
  uint64_t bitsRemaining() const
  {
    int inCurrent = 0;
    for (int m = mask_; m; m >>= 1)
      inCurrent++;
    return uint64_t(end_ - pos_) * 8 + uint64_t(inCurrent);
  }

private:
  const char* start_;
  const char* pos_;
  const char* end_;
  int mask_ = 0;
  uint8_t current_ = 0;
};

}  // namespace zel
