#pragma once

// Small helpers for writing expected payloads as hex or bit strings.

#include <cctype>
#include <functional>
#include <cstdint>
#include <string>
#include <vector>

#include "syntax/PayloadBuffer.h"
#include "syntax/bitstream.h"

namespace zel::test {

// "D5 55 0A" -> bytes; blanks are ignored.
inline PayloadBuffer
fromHex(const std::string& hex, PayloadType type = kSequenceParameterSet)
{
  PayloadBuffer buf(type);
  std::string digits;
  for (char c : hex)
    if (std::isxdigit(uint8_t(c)))
      digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    buf.push_back(char(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return buf;
}

inline std::string
toHex(const std::vector<char>& bytes)
{
  static const char* kDigits = "0123456789ABCDEF";
  std::string text;
  for (char c : bytes) {
    if (!text.empty())
      text += ' ';
    text += kDigits[uint8_t(c) >> 4];
    text += kDigits[uint8_t(c) & 15];
  }
  return text;
}

// "0101 1" -> bytes, the last one padded with zero bits; blanks ignored.
inline PayloadBuffer
fromBits(const std::string& bits, PayloadType type = kSequenceParameterSet)
{
  PayloadBuffer buf(type);
  auto bs = makeBitWriter(&buf);
  for (char c : bits)
    if (c == '0' || c == '1')
      bs.write(c == '1');
  bs.byteAlign();
  return buf;
}

// The first n bits of bytes as a string of '0' and '1'.
inline std::string
bitString(const std::vector<char>& bytes, size_t n)
{
  std::string text;
  for (size_t i = 0; i < n && i / 8 < bytes.size(); i++)
    text += (uint8_t(bytes[i / 8]) >> (7 - i % 8)) & 1 ? '1' : '0';
  return text;
}

inline std::string
stripBlanks(const std::string& s)
{
  std::string out;
  for (char c : s)
    if (c != ' ')
      out += c;
  return out;
}

// The payload produced by an explicit sequence of field writes, aligned:
// the expected side of tests that spell a syntax table out field by field.
inline PayloadBuffer
fields(const std::function<void(PayloadBitWriter&)>& writes)
{
  PayloadBuffer buf;
  auto bs = makeBitWriter(&buf);
  writes(bs);
  bs.byteAlign();
  return buf;
}

}  // namespace zel::test
