/*
 * Codes and decodes binary decisions with an adaptive range coder that moves its bytes through
 * callbacks. Each direction starts with its own init function, which loads the step table in the
 * layout that direction indexes, so a state set up for one cannot serve the other. The encoder
 * keeps the interval in low and range, holds finished bytes back while a carry may still change
 * them, and releases the rest in the flush. The decoder keeps the same range 16 bits higher and
 * follows the encoder by comparing code with the same split.
 */
#include "entropy/schroarith.h"

#include <cassert>

namespace zel::dirac {

// A coded 1 lowers the probability by lut[p >> 8] and a coded 0 raises it by lut[255 - (p >> 8)].
// From 0x8000 a 1 gives 32768 - 1935 = 30833 and a 0 gives 32768 + 1920 = 34688. Entry 0 is 0, so
// a probability at either end stops there and cannot wrap.
const uint16_t lut[256] = {
  0,    2,    5,    8,    11,   15,   20,   24,   29,   35,   41,   47,   53,   60,   67,   74,
  82,   89,   97,   106,  114,  123,  132,  141,  150,  160,  170,  180,  190,  201,  211,  222,
  233,  244,  256,  267,  279,  291,  303,  315,  327,  340,  353,  366,  379,  392,  405,  419,
  433,  447,  461,  475,  489,  504,  518,  533,  548,  563,  578,  593,  609,  624,  640,  656,
  672,  688,  705,  721,  738,  754,  771,  788,  805,  822,  840,  857,  875,  892,  910,  928,
  946,  964,  983,  1001, 1020, 1038, 1057, 1076, 1095, 1114, 1133, 1153, 1172, 1192, 1211, 1231,
  1251, 1271, 1291, 1311, 1332, 1352, 1373, 1393, 1414, 1435, 1456, 1477, 1498, 1520, 1541, 1562,
  1584, 1606, 1628, 1649, 1671, 1694, 1716, 1738, 1760, 1783, 1806, 1828, 1851, 1874, 1897, 1920,
  1935, 1942, 1949, 1955, 1961, 1968, 1974, 1980, 1985, 1991, 1996, 2001, 2006, 2011, 2016, 2021,
  2025, 2029, 2033, 2037, 2040, 2044, 2047, 2050, 2053, 2056, 2058, 2061, 2063, 2065, 2066, 2068,
  2069, 2070, 2071, 2072, 2072, 2072, 2072, 2072, 2072, 2071, 2070, 2069, 2068, 2066, 2065, 2063,
  2060, 2058, 2055, 2052, 2049, 2045, 2042, 2038, 2033, 2029, 2024, 2019, 2013, 2008, 2002, 1996,
  1989, 1982, 1975, 1968, 1960, 1952, 1943, 1934, 1925, 1916, 1906, 1896, 1885, 1874, 1863, 1851,
  1839, 1827, 1814, 1800, 1786, 1772, 1757, 1742, 1727, 1710, 1694, 1676, 1659, 1640, 1622, 1602,
  1582, 1561, 1540, 1518, 1495, 1471, 1447, 1422, 1396, 1369, 1341, 1312, 1282, 1251, 1219, 1186,
  1151, 1114, 1077, 1037, 995,  952,  906,  857,  805,  750,  690,  625,  553,  471,  376,  255,
};

// The values must stay equal to those in lut: the encoder adapts from lut and the decoder from
// here, so one differing entry would make their contexts drift apart.
const int16_t lut_interleaved[512] = {
    255,     0,   376,    -2,   471,    -5,   553,    -8,   625,   -11,   690,   -15,   750,   -20,   805,   -24,
    857,   -29,   906,   -35,   952,   -41,   995,   -47,  1037,   -53,  1077,   -60,  1114,   -67,  1151,   -74,
   1186,   -82,  1219,   -89,  1251,   -97,  1282,  -106,  1312,  -114,  1341,  -123,  1369,  -132,  1396,  -141,
   1422,  -150,  1447,  -160,  1471,  -170,  1495,  -180,  1518,  -190,  1540,  -201,  1561,  -211,  1582,  -222,
   1602,  -233,  1622,  -244,  1640,  -256,  1659,  -267,  1676,  -279,  1694,  -291,  1710,  -303,  1727,  -315,
   1742,  -327,  1757,  -340,  1772,  -353,  1786,  -366,  1800,  -379,  1814,  -392,  1827,  -405,  1839,  -419,
   1851,  -433,  1863,  -447,  1874,  -461,  1885,  -475,  1896,  -489,  1906,  -504,  1916,  -518,  1925,  -533,
   1934,  -548,  1943,  -563,  1952,  -578,  1960,  -593,  1968,  -609,  1975,  -624,  1982,  -640,  1989,  -656,
   1996,  -672,  2002,  -688,  2008,  -705,  2013,  -721,  2019,  -738,  2024,  -754,  2029,  -771,  2033,  -788,
   2038,  -805,  2042,  -822,  2045,  -840,  2049,  -857,  2052,  -875,  2055,  -892,  2058,  -910,  2060,  -928,
   2063,  -946,  2065,  -964,  2066,  -983,  2068, -1001,  2069, -1020,  2070, -1038,  2071, -1057,  2072, -1076,
   2072, -1095,  2072, -1114,  2072, -1133,  2072, -1153,  2072, -1172,  2071, -1192,  2070, -1211,  2069, -1231,
   2068, -1251,  2066, -1271,  2065, -1291,  2063, -1311,  2061, -1332,  2058, -1352,  2056, -1373,  2053, -1393,
   2050, -1414,  2047, -1435,  2044, -1456,  2040, -1477,  2037, -1498,  2033, -1520,  2029, -1541,  2025, -1562,
   2021, -1584,  2016, -1606,  2011, -1628,  2006, -1649,  2001, -1671,  1996, -1694,  1991, -1716,  1985, -1738,
   1980, -1760,  1974, -1783,  1968, -1806,  1961, -1828,  1955, -1851,  1949, -1874,  1942, -1897,  1935, -1920,
   1920, -1935,  1897, -1942,  1874, -1949,  1851, -1955,  1828, -1961,  1806, -1968,  1783, -1974,  1760, -1980,
   1738, -1985,  1716, -1991,  1694, -1996,  1671, -2001,  1649, -2006,  1628, -2011,  1606, -2016,  1584, -2021,
   1562, -2025,  1541, -2029,  1520, -2033,  1498, -2037,  1477, -2040,  1456, -2044,  1435, -2047,  1414, -2050,
   1393, -2053,  1373, -2056,  1352, -2058,  1332, -2061,  1311, -2063,  1291, -2065,  1271, -2066,  1251, -2068,
   1231, -2069,  1211, -2070,  1192, -2071,  1172, -2072,  1153, -2072,  1133, -2072,  1114, -2072,  1095, -2072,
   1076, -2072,  1057, -2071,  1038, -2070,  1020, -2069,  1001, -2068,   983, -2066,   964, -2065,   946, -2063,
    928, -2060,   910, -2058,   892, -2055,   875, -2052,   857, -2049,   840, -2045,   822, -2042,   805, -2038,
    788, -2033,   771, -2029,   754, -2024,   738, -2019,   721, -2013,   705, -2008,   688, -2002,   672, -1996,
    656, -1989,   640, -1982,   624, -1975,   609, -1968,   593, -1960,   578, -1952,   563, -1943,   548, -1934,
    533, -1925,   518, -1916,   504, -1906,   489, -1896,   475, -1885,   461, -1874,   447, -1863,   433, -1851,
    419, -1839,   405, -1827,   392, -1814,   379, -1800,   366, -1786,   353, -1772,   340, -1757,   327, -1742,
    315, -1727,   303, -1710,   291, -1694,   279, -1676,   267, -1659,   256, -1640,   244, -1622,   233, -1602,
    222, -1582,   211, -1561,   201, -1540,   190, -1518,   180, -1495,   170, -1471,   160, -1447,   150, -1422,
    141, -1396,   132, -1369,   123, -1341,   114, -1312,   106, -1282,    97, -1251,    89, -1219,    82, -1186,
     74, -1151,    67, -1114,    60, -1077,    53, -1037,    47,  -995,    41,  -952,    35,  -906,    29,  -857,
     24,  -805,    20,  -750,    15,  -690,    11,  -625,     8,  -553,     5,  -471,     2,  -376,     0,  -255,
};

namespace {

void
emitByte(ArithCoderState* s, uint8_t byte)
{
  // The first held byte is only the 0 set by init, not coded data, so it is dropped.
  if (s->firstByte)
    s->firstByte = false;
  else
    s->writeByte(byte, s->userData);
}

void
writeHeldAndPending(ArithCoderState* s, uint8_t held, uint8_t pendingValue)
{
  // The waiting bytes share one value: 0x00 once a carry has rippled through them, 0xFF without
  // one.
  emitByte(s, held);
  for (; s->pendingBytes > 0; s->pendingBytes--)
    s->writeByte(pendingValue, s->userData);
}

// Called when eight shifts have accumulated a byte in bits 16 to 23.
void
byteEmission(ArithCoderState* s)
{
  // Bit 24 is the carry. With heldByte 0x12, two pending bytes and low 0x1034567, the output is
  // 0x13 0x00 0x00, heldByte becomes 0x03 and low 0x4567.
  if (s->low > 0xFFFFFF) {
    s->heldByte++;
    writeHeldAndPending(s, s->heldByte, 0x00);
  } else if (s->low + s->range > 0xFFFFFF) {
    // The window byte is 0xFF and a carry may still reach it.
    s->pendingBytes++;
    s->low &= 0xFFFF;
    s->bitCount = 0;
    return;
  } else {
    writeHeldAndPending(s, s->heldByte, 0xFF);
  }
  s->pendingBytes = 0;
  s->heldByte = uint8_t(s->low >> 16);
  s->low &= 0xFFFF;
  s->bitCount = 0;
}

}  // namespace

void
schro_arith_encode_init(
  ArithCoderState* s, void (*writeByte)(uint8_t, void*), void* userData)
{
  *s = ArithCoderState();
  s->writeByte = writeByte;
  s->userData = userData;
  s->range = 0xFFFF;
  s->low = 0;
  s->bitCount = 0;
  s->pendingBytes = 0;
  s->heldByte = 0;
  s->firstByte = true;
  for (int i = 0; i < 256; i++) {
    s->probTable[i] = int16_t(lut[i]);
    s->probTable[256 + i] = int16_t(lut[i]);
  }
}

void
schro_arith_encode_bit(ArithCoderState* s, uint16_t* context, int bit)
{
  uint32_t p = *context;
  // A probability below 4 gives an empty interval for a 0 and the
  // renormalisation below would never end.
  assert(p >= 4);
  // The 0 takes the lower part and the 1 the rest: range 0xFFFF with p = 0x8000 gives a split of
  // 32767 and leaves 32768 for the 1.
  const uint32_t split = (s->range * p) >> 16;
  if (bit) {
    s->low += split;
    s->range -= split;
    p -= s->probTable[p >> 8];
  } else {
    s->range = split;
    p += s->probTable[255 - (p >> 8)];
  }
  *context = uint16_t(p);

  // Keeps range above 0x4000 for the next split: a range of 0x1000 takes three doublings, to
  // 0x8000.
  while (s->range <= 0x4000) {
    s->range <<= 1;
    s->low <<= 1;
    if (++s->bitCount == 8)
      byteEmission(s);
  }
}

void
schro_arith_encode_bypass_bit(ArithCoderState* s, int bit)
{
  // Doubling low while range stays the same halves the interval, so no renormalisation is needed
  // and no context changes.
  s->bitCount++;
  s->low <<= 1;
  if (bit)
    s->low += s->range;
  if (s->bitCount == 8)
    byteEmission(s);
}

void
schro_arith_flush(ArithCoderState* s)
{
  // Sets as many low bits to one as the test admits: low 0 with range 0x8000 becomes 0x7FFF. The
  // value stays inside the interval, as the next smaller mask passed the test.
  for (int i = 1; i <= 16; i++) {
    if ((s->low | ((uint32_t(1) << i) - 1)) > s->range - 1) {
      s->low |= (uint32_t(1) << (i - 1)) - 1;
      break;
    }
  }

  const int32_t b = s->bitCount;
  while (s->bitCount < 8) {
    s->low = (s->low << 1) + 1;
    s->bitCount++;
  }

  if (s->low > 0xFFFFFF) {
    s->heldByte++;
    writeHeldAndPending(s, s->heldByte, 0x00);
  } else {
    writeHeldAndPending(s, s->heldByte, 0xFF);
  }

  s->writeByte(uint8_t(s->low >> 16), s->userData);
  s->writeByte(uint8_t(s->low >> 8), s->userData);
  // When b is 0 the last byte is all padding ones, which a reader that returns 0xFF past the end
  // recreates. A stream with nothing coded comes out as 0x7F 0xFF.
  if (b > 0)
    s->writeByte(uint8_t(s->low), s->userData);
}

void
schro_arith_decode_init(ArithCoderState* s, int (*readByte)(void*), void* userData)
{
  *s = ArithCoderState();
  s->readByte = readByte;
  s->userData = userData;
  s->range = 0xFFFF0000;
  // Two bytes fill the upper half of code, so the very first shift has to fetch the third.
  s->bitCount = 1;
  const uint32_t r1 = uint32_t(readByte(userData));
  const uint32_t r2 = uint32_t(readByte(userData));
  s->code = (r1 << 24) | ((r2 & 0xFF) << 16);
  for (int i = 0; i < 512; i++)
    s->probTable[i] = lut_interleaved[i];
}

int
schro_arith_decode_bit(ArithCoderState* s, uint16_t* context)
{
  // Renormalising before the decision, where the encoder does it afterwards, fetches a byte only
  // when a further bit needs it.
  while (s->range <= 0x40000000) {
    if (--s->bitCount == 0) {
      s->code |= (uint32_t(s->readByte(s->userData)) & 0xFF) << 8;
      s->bitCount = 8;
    }
    s->range <<= 1;
    s->code <<= 1;
  }

  uint32_t p = *context;
  // The mask makes this exactly the encoder's split moved up 16 bits; any other rounding would put
  // the two sides out of step.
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

int
schro_arith_decode_bypass_bit(ArithCoderState* s)
{
  if (--s->bitCount == 0) {
    s->code |= (uint32_t(s->readByte(s->userData)) & 0xFF) << 8;
    s->bitCount = 8;
  }
  // Tests 2 * code >= range without forming the double, which can exceed 32 bits. The subtraction
  // below still comes out right after the shift drops a top bit, as both work modulo 2^32.
  const int bit = s->code >= s->range - s->code;
  s->code <<= 1;
  if (bit)
    s->code -= s->range;
  return bit;
}

void
schro_arith_decode_flush(ArithCoderState* s)
{
  // Makes the shifts the last decoded bit left undone, so that the reader moves past the bytes
  // they use up. The code value is not kept up to date, so decoding again needs a new init.
  while (s->range <= 0x40000000) {
    if (--s->bitCount == 0) {
      s->readByte(s->userData);
      s->bitCount = 8;
    }
    s->range <<= 1;
  }
}

}  // namespace zel::dirac
