#pragma once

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
void schro_arith_encode_bit(ArithCoderState* s, uint16_t* context, int bit);
void schro_arith_encode_bypass_bit(ArithCoderState* s, int bit);
void schro_arith_flush(ArithCoderState* s);

void schro_arith_decode_init(
  ArithCoderState* s, int (*readByte)(void*), void* userData);
int schro_arith_decode_bit(ArithCoderState* s, uint16_t* context);
int schro_arith_decode_bypass_bit(ArithCoderState* s);
void schro_arith_decode_flush(ArithCoderState* s);

}  // namespace zel::dirac
