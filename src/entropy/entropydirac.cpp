/*
 * Wraps the arithmetic coder with byte buffers and an optional chunked stream that carries coded
 * bytes and raw bypass bits together. Each full chunk has 256 bytes: a count n, then n coded bytes
 * growing upwards, while bypass bytes grow down from the end. The coder delivers and fetches bytes
 * through callbacks, and context-free bits go straight to the chunk writer or reader when the
 * bypass stream is on. The decoder must run with the same mode flags as the encoder. Exp-Golomb
 * codes are built on top of both bit kinds.
 */
#include "entropy/entropydirac.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace zel::dirac {

//============================================================================
// Chunk writer

void
ChunkStreamWriter::finishBypassBytes()
{
  *bypassPos = uint8_t(*bypassPos << bitsFree);
  // Three bits after the data record how many bits stay unused. With bitsFree 4 they fit and hold
  // 1; with bitsFree 2 they move down a byte, whose 5 spare bits make the count 7.
  if (bitsFree >= 3) {
    *bypassPos |= uint8_t(bitsFree - 3);
  } else {
    // The count field no longer fits: it takes the reserved byte below.
    --bypassPos;
    *bypassPos = uint8_t(bitsFree + 5);
  }
}

void
ChunkStreamWriter::closeChunk()
{
  freeBytes = 0;
  // Chunks are closed when no byte is free, so n == 255 means that coded bytes took them all and
  // there is no bypass byte to finish.
  const int n = int(aecPos - chunk - 1);
  if (n != 255)
    finishBypassBytes();
  chunk[0] = uint8_t(n);
}

void
ChunkStreamWriter::openNextChunk()
{
  // bytesLeft counts what lies beyond the current chunk, and a whole further chunk must fit.
  if (bytesLeft <= 255)
    throw std::runtime_error("Chunk buffer overflow");
  bytesLeft -= 256;
  length += 256;
  chunk += 256;
}

void
ChunkStreamWriter::writeBypassBit(int bit)
{
  // bypassRoom is the number of bits that still fit in the claimed bytes after setting aside three
  // for the count. The first byte thus takes 5 bits before a second is claimed, and each later
  // claim adds 8, one of them used at once.
  if (bypassRoom > 0) {
    bypassRoom--;
  } else {
    if (--freeBytes < 0) {
      closeChunk();
      openNextChunk();
      // One byte is claimed and one bit stored, the same state that a first bit leaves in a fresh
      // chunk.
      freeBytes = 254;
      aecPos = chunk + 1;
      bypassPos = chunk + 255;
      bitsFree = 7;
      bypassRoom = 4;
      *bypassPos = uint8_t((*bypassPos << 1) | (bit & 1));
      return;
    }
    bypassRoom += 7;
  }

  if (--bitsFree < 0) {
    bitsFree = 7;
    --bypassPos;
  }
  *bypassPos = uint8_t((*bypassPos << 1) | (bit & 1));
}

//============================================================================
// Chunk reader

int
ChunkStreamReader::readAecByte()
{
  const int32_t c = aecLeft;
  if (c > 0) {
    aecLeft--;
    return *aecPos++;
  }
  aecLeft = 0;

  const uint8_t* chunk = aecNextChunk;
  // Chunks holding only bypass bits have a zero count and are skipped. This cursor moves
  // separately from the bypass one.
  while (chunk < end && chunk[0] == 0)
    chunk += std::min<ptrdiff_t>(256, end - chunk);
  if (chunk >= end || chunk + chunk[0] >= end) {
    // Running out of coded bytes is counted and answered with -1, not thrown, so the coder can
    // read on past the end.
    aecBytesPastEnd++;
    return int(0xFFFFFFFF);
  }

  const int n = chunk[0];
  aecPos = chunk + 2;
  aecNextChunk = chunk + std::min<ptrdiff_t>(256, end - chunk);
  aecLeft = n - 1;
  return chunk[1];
}

int
ChunkStreamReader::readBypassBit()
{
  if (bitsInByte > 0) {
    bitsInByte--;
    const int bit = byteRegister >> 7;
    byteRegister = uint8_t(byteRegister << 1);
    return bit;
  }

  bypassBitsLeft -= 8;
  if (bypassBitsLeft > 0) {
    const uint8_t byte = *bypassPos--;
    // The last byte may hold fewer than 8 data bits; the limit keeps the count field from being
    // read as data.
    bitsInByte = std::min<int32_t>(bypassBitsLeft, 8) - 1;
    byteRegister = uint8_t(byte << 1);
    return byte >> 7;
  }

  // Find the next chunk that carries bypass bits.
  const uint8_t* chunk = bypassNextChunk;
  while (true) {
    while (chunk < end && chunk[0] == 255)
      chunk += std::min<ptrdiff_t>(256, end - chunk);
    if (chunk >= end)
      throw std::runtime_error("bypass buffer exceeded");

    const int32_t L = int32_t(std::min<ptrdiff_t>(256, end - chunk));
    const int32_t n = chunk[0];
    bypassNextChunk = chunk + L;
    if (n + 1 >= L) {
      chunk = bypassNextChunk;
      continue;
    }
    const int32_t u = chunk[n + 1] & 7;
    // The bypass area has L - n - 1 bytes, less 3 count bits and u unused ones. With L = 14, n =
    // 10 and u = 1 this gives 32 - 1 - 11 = 20 bits.
    bypassBitsLeft = 8 * (L - n) - u - 11;
    if (bypassBitsLeft <= 0) {
      chunk = bypassNextChunk;
      continue;
    }

    const uint8_t byte = chunk[L - 1];
    bypassPos = chunk + L - 2;
    bitsInByte = std::min<int32_t>(bypassBitsLeft, 8) - 1;
    byteRegister = uint8_t(byte << 1);
    return byte >> 7;
  }
}

//============================================================================
// Encoder

void
ArithmeticEncoder::FreeBuffer::operator()(uint8_t* p) const
{
  // The memory comes from calloc, so it must go back through free.
  std::free(p);
}

void
ArithmeticEncoder::setBuffer(size_t size)
{
  // Zero-filled so that the bytes of a stream never depend on memory
  // contents (the chunk layout shifts old bits out, but only eventually).
  // A worst-case buffer is mostly never written: calloc leaves those
  // pages to the system's zero pages instead of touching every one.
  ownedBuffer.reset(static_cast<uint8_t*>(std::calloc(std::max<size_t>(size, 1), 1)));
  if (!ownedBuffer)
    throw std::bad_alloc();
  // The requested size is kept, so a buffer of size 0 still accepts no byte although one was
  // allocated.
  ownedSize = size;
  bufferStart = ownedBuffer.get();
  writePos = bufferStart;
  bytesLeft = size;
}

void
ArithmeticEncoder::start()
{
  if (bypassStreamEnabled) {
    if (ownedSize <= 255)
      throw std::runtime_error("Chunk buffer overflow");
    auto& w = chunkWriter;
    w.chunk = bufferStart;
    w.aecPos = w.chunk + 1;
    w.bypassPos = w.chunk + 255;
    w.freeBytes = 255;
    w.bitsFree = 8;
    // Starting at -3 charges the count field to the first bypass byte: the first claim adds 7 and
    // leaves room for 4 more bits.
    w.bypassRoom = -3;
    w.bytesLeft = ownedSize - 256;
    w.length = 256;
    schro_arith_encode_init(this, &writeChunkCallback, &chunkWriter);
  } else {
    writePos = bufferStart;
    bytesLeft = ownedSize;
    schro_arith_encode_init(this, &writeByteCallback, this);
  }
}

void
ArithmeticEncoder::writeByteCallback(uint8_t byte, void* self)
{
  auto* enc = static_cast<ArithmeticEncoder*>(self);
  if (enc->bytesLeft == 0)
    throw std::runtime_error("Aec stream overflow");
  *enc->writePos++ = byte;
  enc->bytesLeft--;
}

void
ArithmeticEncoder::writeChunkCallback(uint8_t byte, void* writer)
{
  auto& w = *static_cast<ChunkStreamWriter*>(writer);
  if (--w.freeBytes >= 0) {
    *w.aecPos++ = byte;
    return;
  }
  w.closeChunk();
  w.openNextChunk();
  // The byte that found no room opens the new chunk, so 254 bytes remain and the bypass state
  // starts afresh.
  w.chunk[1] = byte;
  w.aecPos = w.chunk + 2;
  w.freeBytes = 254;
  w.bitsFree = 8;
  w.bypassRoom = -3;
  w.bypassPos = w.chunk + 255;
}

void
ArithmeticEncoder::encode(int bit)
{
  if (bypassStreamEnabled) {
    chunkWriter.writeBypassBit(bit);
  } else if (bypassBinCodingWithoutProbUpdate) {
    schro_arith_encode_bypass_bit(this, bit);
  } else {
    // A fresh context for each bit keeps the probability from adapting; decode() does the same to
    // stay in step.
    SchroContext ctx = kSchroContextInit;
    schro_arith_encode_bit(this, &ctx, bit);
  }
}

size_t
ArithmeticEncoder::stop()
{
  // Flushing comes first because the bytes it emits can move aecPos or open another chunk.
  schro_arith_flush(this);
  if (!bypassStreamEnabled)
    return size_t(writePos - bufferStart);

  auto& w = chunkWriter;
  const int n = int(w.aecPos - w.chunk - 1);
  // True when bypass bits claimed at least one byte. Those bytes are then moved down against the
  // coded ones to close the gap. With 10 coded bytes and 20 bypass bits, 3 bytes move, 242 are
  // free and the last chunk shrinks to 14.
  if (256 - w.freeBytes - n != 1) {
    w.finishBypassBytes();
    if (w.freeBytes > 0) {
      const size_t count = size_t(w.chunk + 256 - w.bypassPos);
      std::memmove(w.chunk + n + 1, w.bypassPos, count);
    }
  }
  w.chunk[0] = uint8_t(n);
  w.length -= uint64_t(w.freeBytes);
  return size_t(w.length);
}

//============================================================================
// Decoder

void
ArithmeticDecoder::start()
{
  if (bypassStreamEnabled) {
    auto& r = chunkReader;
    // Clears state left from an earlier stream before both cursors are set to the first chunk.
    r = ChunkStreamReader();
    r.end = readPos + bytesLeft;
    r.aecNextChunk = readPos;
    r.bypassNextChunk = readPos;
    schro_arith_decode_init(this, &readChunkCallback, &chunkReader);
  } else {
    bytesPastEnd = 0;
    schro_arith_decode_init(this, &readByteCallback, this);
  }
}

int
ArithmeticDecoder::readByteCallback(void* self)
{
  auto* dec = static_cast<ArithmeticDecoder*>(self);
  if (dec->bytesLeft == 0) {
    dec->bytesPastEnd++;
    return int(0xFFFFFFFF);
  }
  dec->bytesLeft--;
  return *dec->readPos++;
}

int
ArithmeticDecoder::readChunkCallback(void* reader)
{
  return static_cast<ChunkStreamReader*>(reader)->readAecByte();
}

int
ArithmeticDecoder::decode()
{
  if (bypassStreamEnabled)
    return chunkReader.readBypassBit();
  if (bypassBinCodingWithoutProbUpdate)
    return schro_arith_decode_bypass_bit(this);
  SchroContext ctx = kSchroContextInit;
  return schro_arith_decode_bit(this, &ctx);
}

}  // namespace zel::dirac

namespace zel {

void
EntropyEncoderWrapper::encodeExpGolomb(uint32_t value, int k, dirac::SchroContext& ctx)
{
  // Each prefix one subtracts 2^k and raises k. Value 4 with k = 0 leaves 3, then 1 with k = 2,
  // giving prefix 110 and suffix 01.
  while (value >= (uint32_t(1) << (k & 31))) {
    encode(1, ctx);
    value -= uint32_t(1) << (k & 31);
    k++;
  }
  encode(0, ctx);
  for (int i = k - 1; i >= 0; i--)
    encode(i < 32 ? int((value >> i) & 1) : 0);
}

uint32_t
EntropyDecoderWrapper::decodeExpGolomb(int k, dirac::SchroContext& ctx)
{
  // Any 32-bit value needs at most 32 prefix ones, whatever k is.
  uint32_t sum = 0;
  int ones = 0;
  while (decode(ctx)) {
    if (++ones > 32)
      throw std::runtime_error("exp-Golomb prefix exceeds 32 bits");
    sum += uint32_t(1) << (k & 31);
    k++;
  }
  uint32_t suffix = 0;
  // The suffix has as many bits as k after the prefix. For 110 01 the sum is 1 + 2 and the suffix
  // 1, which restores 4.
  for (int i = 0; i < k; i++)
    suffix = (suffix << 1) | uint32_t(decode());
  return sum + suffix;
}

}  // namespace zel
