#pragma once

#include <cassert>
#include <cstdint>

namespace zel::dirac {

// Probability that the next bit is 0, in units of 1/65536.
using SchroContext = uint16_t;
constexpr SchroContext kSchroContextInit = 0x8000;

// Adaptation steps indexed by the high byte of a probability.
extern const uint16_t lut[256];
// Entry 2i is +lut[255 - i], entry 2i + 1 is -lut[i]: one lookup gives
// the signed update for either decoded bit.
extern const int16_t lut_interleaved[512];

struct ArithCoderState {
  int (*readByte)(void* userData) = nullptr;
  void (*writeByte)(uint8_t byte, void* userData) = nullptr;
  void* userData = nullptr;
  uint32_t low = 0;
  uint32_t range = 0;
  uint32_t code = 0;
  int32_t bitCount = 0;
  int32_t pendingBytes = 0;
  bool firstByte = false;
  uint8_t heldByte = 0;
  int16_t probTable[512]{};
};

void schro_arith_encode_init(
  ArithCoderState* s, void (*writeByte)(uint8_t, void*), void* userData);
inline void schro_arith_encode_bit(ArithCoderState* s, uint16_t* context, int bit);
void schro_arith_encode_bypass_bit(ArithCoderState* s, int bit);
void schro_arith_flush(ArithCoderState* s);

void schro_arith_decode_init(
  ArithCoderState* s, int (*readByte)(void*), void* userData);
inline int schro_arith_decode_bit(ArithCoderState* s, uint16_t* context);
int schro_arith_decode_bypass_bit(ArithCoderState* s);
void schro_arith_decode_flush(ArithCoderState* s);

// Called by the encoder when eight shifts have accumulated a byte in bits
// 16 to 23.
void schro_arith_byte_emission(ArithCoderState* s);

// The per-bit steps are here, inline, as every context-coded bin of every
// coding stage runs through them.

inline void
schro_arith_encode_bit(ArithCoderState* s, uint16_t* context, int bit)
{
  uint32_t p = *context;
  // A probability below 4 gives an empty interval for a 0 and the
  // renormalisation below would never end.
  assert(p >= 4);
  const uint32_t split = (s->range * p) >> 16;
  if (bit) {
    s->low += split;
    s->range -= split;
    p -= uint32_t(int32_t(s->probTable[p >> 8]));
  } else {
    s->range = split;
    p += uint32_t(int32_t(s->probTable[255 - (p >> 8)]));
  }
  *context = uint16_t(p);

  while (s->range <= 0x4000) {
    s->range <<= 1;
    s->low <<= 1;
    if (++s->bitCount == 8)
      schro_arith_byte_emission(s);
  }
}

inline int
schro_arith_decode_bit(ArithCoderState* s, uint16_t* context)
{
  while (s->range <= 0x40000000) {
    if (--s->bitCount == 0) {
      s->code |= (uint32_t(s->readByte(s->userData)) & 0xFF) << 8;
      s->bitCount = 8;
    }
    s->range <<= 1;
    s->code <<= 1;
  }

  uint32_t p = *context;
  const uint32_t split = ((s->range >> 16) * p) & ~uint32_t(0xFFFF);
  const int bit = s->code >= split;
  p += uint32_t(int32_t(s->probTable[2 * (p >> 8) + bit]));
  *context = uint16_t(p);

  if (bit) {
    s->range -= split;
    s->code -= split;
  } else {
    s->range = split;
  }
  return bit;
}

}  // namespace zel::dirac
