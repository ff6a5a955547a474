#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "entropy/schroarith.h"

namespace zel::dirac {

// The adaptation table as the dynamic context maps use it.
inline const uint16_t (&diraclut)[256] = lut;

// Chunk-mode output state: arithmetic-coded bytes fill a 256-byte chunk
// from the front and bypass bits from the back.
struct ChunkStreamWriter {
  uint64_t bytesLeft = 0;
  uint64_t length = 0;
  uint8_t* chunk = nullptr;
  int32_t freeBytes = 0;
  uint8_t* aecPos = nullptr;
  uint8_t* bypassPos = nullptr;
  int32_t bitsFree = 0;
  int32_t bypassRoom = 0;

  void closeChunk();
  void openNextChunk();
  void writeBypassBit(int bit);
  // Finishes the bypass bytes of the current chunk (count field included).
  void finishBypassBytes();
};

struct ChunkStreamReader {
  const uint8_t* end = nullptr;
  int32_t aecLeft = 0;
  const uint8_t* aecPos = nullptr;
  const uint8_t* aecNextChunk = nullptr;
  const uint8_t* bypassNextChunk = nullptr;
  const uint8_t* bypassPos = nullptr;
  int32_t bitsInByte = 0;
  int32_t bypassBitsLeft = 0;
  uint8_t byteRegister = 0;
  uint64_t aecBytesPastEnd = 0;

  int readAecByte();
  int readBypassBit();
};

// The arithmetic encoder on a memory buffer.  The coder state comes first
// so that coders may drive the core functions directly.  Not copyable or
// movable: the core's callback points back into the object.
class ArithmeticEncoder : public ArithCoderState {
public:
  ArithmeticEncoder() = default;
  ArithmeticEncoder(const ArithmeticEncoder&) = delete;
  ArithmeticEncoder& operator=(const ArithmeticEncoder&) = delete;

  void setBuffer(size_t size);
  void enableBypassStream(bool enabled) { bypassStreamEnabled = enabled; }
  void setBypassBinCodingWithoutProbUpdate(bool enabled)
  {
    bypassBinCodingWithoutProbUpdate = enabled;
  }

  void start();

  // One context-coded bit.
  void encode(int bit, SchroContext& ctx)
  {
    schro_arith_encode_bit(this, &ctx, bit);
  }

  // One bypass bit, in the selected layout and mode.
  void encode(int bit);

  // A two-rate bin: ctx is pulled into the band row[idx + 1] .. row[idx]
  // before it codes bit; the bound that stopped it moves slowly.
  void encode(int bit, const int& idx, SchroContext& ctx, uint16_t* row)
  {
    twoRateAdjust(idx, ctx, row);
    schro_arith_encode_bit(this, &ctx, bit);
  }

  // Ends the stream; returns its length in bytes.
  size_t stop();

  const uint8_t* buffer() const { return bufferStart; }
  uint8_t* buffer() { return bufferStart; }
  size_t bufferSize() const { return ownedSize; }

  static void twoRateAdjust(int idx, SchroContext& ctx, uint16_t* row)
  {
    const uint16_t c = ctx;
    const uint16_t a = row[idx];
    if (a < c) {
      ctx = a;
      uint16_t v = uint16_t(a + (diraclut[255 - (a >> 8)] >> 2));
      if (idx > 0 && row[idx - 1] < v)
        v = row[idx - 1];
      row[idx] = v;
      return;
    }
    const uint16_t b = row[idx + 1];
    if (c < b) {
      ctx = b;
      uint16_t v = uint16_t(b - (diraclut[b >> 8] >> 2));
      if (idx <= 30 && row[idx + 2] > v)
        v = row[idx + 2];
      row[idx + 1] = v;
    }
  }

private:
  static void writeByteCallback(uint8_t byte, void* self);
  static void writeChunkCallback(uint8_t byte, void* writer);

  uint8_t* bufferStart = nullptr;
  uint8_t* writePos = nullptr;
  uint64_t bytesLeft = 0;
  // calloc'd: pages the stream never reaches are never made resident.
  struct FreeBuffer {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t[], FreeBuffer> ownedBuffer;
  size_t ownedSize = 0;
  bool bypassStreamEnabled = false;
  bool bypassBinCodingWithoutProbUpdate = false;
  ChunkStreamWriter chunkWriter;
};

class ArithmeticDecoder : public ArithCoderState {
public:
  ArithmeticDecoder() = default;
  ArithmeticDecoder(const ArithmeticDecoder&) = delete;
  ArithmeticDecoder& operator=(const ArithmeticDecoder&) = delete;

  // The bytes to decode; the caller keeps them alive.
  void setBuffer(size_t length, const uint8_t* data)
  {
    readPos = data;
    bytesLeft = length;
  }
  // The bytes from offset on of data, which the decoder keeps alive itself
  // for as long as it reads them: a copy made to resume at a later stream,
  // from which data coded after the octree is read too.
  void setOwnedBuffer(std::vector<uint8_t>&& data, size_t offset)
  {
    ownedData = std::move(data);
    setBuffer(ownedData.size() - offset, ownedData.data() + offset);
  }
  void enableBypassStream(bool enabled) { bypassStreamEnabled = enabled; }
  void setBypassBinCodingWithoutProbUpdate(bool enabled)
  {
    bypassBinCodingWithoutProbUpdate = enabled;
  }

  void start();

  int decode(SchroContext& ctx) { return schro_arith_decode_bit(this, &ctx); }
  int decode();
  int decode(const int& idx, SchroContext& ctx, uint16_t* row)
  {
    ArithmeticEncoder::twoRateAdjust(idx, ctx, row);
    return schro_arith_decode_bit(this, &ctx);
  }

  void stop() { schro_arith_decode_flush(this); }

  // Where byte-mode reading stands (the restart of a later stream needs it).
  const uint8_t* position() const { return readPos; }
  uint64_t remaining() const { return bytesLeft; }

  // The arithmetic-coded bytes asked for beyond the end of the data since
  // start() (each read as 0xFF).  A decoder of a whole stream never reads
  // beyond the bytes its encoder wrote, so a count above a few bytes marks
  // data that ended early.
  uint64_t bytesReadPastEnd() const
  {
    return bypassStreamEnabled ? chunkReader.aecBytesPastEnd : bytesPastEnd;
  }

  // Whether the decoder has read further past the end of the data than the
  // coder's own look-ahead: the data ended before what it codes did.  Bytes
  // beyond the end read as 0xFF and would otherwise let a few bytes of a
  // damaged brick decode up to the point count its header claims.
  bool dataEndedEarly() const { return bytesReadPastEnd() > kLookAheadBytes; }

  static constexpr uint64_t kLookAheadBytes = 2;

  // Chunk-mode reading state, for the same purpose.
  bool bypassStream() const { return bypassStreamEnabled; }
  const ChunkStreamReader& chunkStream() const { return chunkReader; }

private:
  static int readByteCallback(void* self);
  static int readChunkCallback(void* reader);

  const uint8_t* readPos = nullptr;
  uint64_t bytesLeft = 0;
  uint64_t bytesPastEnd = 0;
  bool bypassStreamEnabled = false;
  bool bypassBinCodingWithoutProbUpdate = false;
  ChunkStreamReader chunkReader;
  std::vector<uint8_t> ownedData;
};

}  // namespace zel::dirac

namespace zel {

// The coding tools' interface to the arithmetic encoder: context-coded
// and bypass bits plus exp-Golomb codes.
class EntropyEncoderWrapper : public dirac::ArithmeticEncoder {
public:
  using dirac::ArithmeticEncoder::encode;

  // Order-k exp-Golomb: prefix context-coded with ctx, suffix bypass.
  void encodeExpGolomb(uint32_t value, int k, dirac::SchroContext& ctx);
};

class EntropyDecoderWrapper : public dirac::ArithmeticDecoder {
public:
  using dirac::ArithmeticDecoder::decode;

  // Throws std::runtime_error on a prefix longer than any 32-bit value
  // needs, which only damaged or truncated data produce.
  uint32_t decodeExpGolomb(int k, dirac::SchroContext& ctx);
};

// The two directions of the coder behind one interface, so that a syntax
// is written once and both sides take the same decisions.  Every call
// takes the value the encoder knows; the encoder codes it and returns it,
// the decoder ignores it and returns what it reads.
struct EntropyEncodeIo {
  static constexpr bool kEncoder = true;
  EntropyEncoderWrapper* coder;

  int bit(int b, dirac::SchroContext& ctx)
  {
    coder->encode(b, ctx);
    return b;
  }
  int bypass(int b)
  {
    coder->encode(b);
    return b;
  }
  uint32_t expGolomb(uint32_t v, int k, dirac::SchroContext& ctx)
  {
    coder->encodeExpGolomb(v, k, ctx);
    return v;
  }
};

struct EntropyDecodeIo {
  static constexpr bool kEncoder = false;
  EntropyDecoderWrapper* coder;

  int bit(int, dirac::SchroContext& ctx) { return coder->decode(ctx); }
  int bypass(int) { return coder->decode(); }
  uint32_t expGolomb(uint32_t, int k, dirac::SchroContext& ctx)
  {
    return coder->decodeExpGolomb(k, ctx);
  }
};

}  // namespace zel
