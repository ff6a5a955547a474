#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "attribute/AttributeCommon.h"
#include "core/Vec3.h"
#include "entropy/entropydirac.h"

namespace zel {

struct SequenceParameterSet;
struct AttributeParameterSet;
struct AttributeBrickHeader;

// Sees every bin the residual coder codes: ctx is the flat context index,
// or -1 for a bypass bin.  Only tests install one.
class ResidualBinObserver {
public:
  virtual ~ResidualBinObserver() = default;
  virtual void onBin(int bit, int ctx) = 0;
};

// The number of prediction modes that the predicting transform signals.
int numPredModesOf(const AttributeParameterSet& aps);


//============================================================================

// Codes the residual symbols of one brick.  The symbols are collected and
// arithmetic-coded by stop(): the output buffer is then sized from the
// symbols themselves and grown if it still proves too small, so the size
// of a brick is never limited by a guess made before coding.  The bytes
// are those of coding every bin at once; buffer sizes never change them.
class ZELResidualsEncoder {
public:
  ZELResidualsEncoder(const AttributeParameterSet& aps,
                      const AttributeBrickHeader& abh,
                      const AttributeContexts& ctxtMem);
  ZELResidualsEncoder(int numPredModes, const AttributeContexts& ctxtMem);

  // Starts a new stream for about pointCount points.
  void start(const SequenceParameterSet& sps, int32_t pointCount);
  // The same, with the stream form given directly.
  void start(bool bypassStream, bool bypassWithoutProbUpdate, int32_t pointCount);

  // Codes the stream; returns its length in bytes (the buffer's first bytes).
  int64_t stop();

  void encodeRunLength(int32_t runLength);
  void encode(int32_t c0, int32_t c1, int32_t c2);  // not all zero
  void encode(int32_t value);                        // not zero
  void encodeSymbol(uint32_t value, int k1, int k2, int set);

  void resStatReset();
  void resStatUpdateColor(const Vec3<int32_t>& values);
  void resStatUpdateRefl(int32_t value);
  double bitsPtColor(Vec3<int32_t> values, int predMode) const;
  double bitsPtRefl(int32_t value, int predMode) const;

  // Valid after stop().
  const uint8_t* buffer() const { return arith ? arith->buffer() : nullptr; }
  size_t bufferSize() const { return arith ? arith->bufferSize() : 0; }
  // The adapted contexts; after stop() they are those the stream ends with.
  const AttributeContexts& contexts() const { return ctx; }

  void setObserver(ResidualBinObserver* o) { observer = o; }

  int numPredModes;

private:
  enum class Kind : uint8_t { kRun, kColor, kRefl, kSymbol };
  struct Symbol {
    Kind kind;
    int8_t k1, k2, set;  // encodeSymbol only
    int32_t v[3];
  };

  struct Coder;
  void codeAll(Coder& c) const;

  std::vector<Symbol> symbols;
  uint64_t binBound = 0;  // bins of the collected symbols, an upper bound
  bool started = false;
  bool bypassStream = false;
  bool bypassWithoutProbUpdate = false;
  int32_t pointCount = 0;

  AttributeContexts ctx;  // initial contexts until stop(), final after
  std::unique_ptr<EntropyEncoderWrapper> arith;
  ResidualBinObserver* observer = nullptr;

  static constexpr int32_t resStatMax = 1 << 20;
  static constexpr int32_t resStatShift = 6;
  int32_t resStatNonZero[3];
  int32_t resStatAboveOne[3];

  void resStatUpdate(int k, int32_t x);
  double cost(int64_t x, int k) const;
};

//============================================================================

class ZELResidualsDecoder {
public:
  ZELResidualsDecoder(const AttributeBrickHeader& abh, const AttributeContexts& ctxtMem);
  explicit ZELResidualsDecoder(const AttributeContexts& ctxtMem);

  void start(const SequenceParameterSet& sps, const uint8_t* data, int32_t size);
  void start(bool bypassStream, bool bypassWithoutProbUpdate,
             const uint8_t* data, size_t size);
  void stop();

  // Every prefix is bounded, so damaged or truncated data (past the end the
  // arithmetic decoder reads ones) ends in std::runtime_error, not a hang.
  int32_t decodeRunLength();
  void decode(int32_t values[3]);
  int32_t decode();
  int32_t decodeSymbol(int k1, int k2, int set);

  const AttributeContexts& contexts() const { return ctx; }

private:
  int decodeBin(int ctxIdx) { return arith.decode(ctx[ctxIdx]); }
  int decodeBypass() { return arith.decode(); }
  uint32_t decodeRemainder(int set);

  AttributeContexts ctx;
  EntropyDecoderWrapper arith;
};

//============================================================================
// Zero levels are not coded one by one: a non-zero level comes after the
// length of the run of zeros in front of it, and a run that reaches the
// end of the brick is coded on its own.

class ZeroRunEncoder {
public:
  explicit ZeroRunEncoder(ZELResidualsEncoder& enc) : enc_(enc) {}

  void put(int32_t l)
  {
    if (l == 0) {
      zeros_++;
      return;
    }
    enc_.encodeRunLength(zeros_);
    enc_.encode(l);
    zeros_ = 0;
  }

  void put(int32_t l0, int32_t l1, int32_t l2)
  {
    if (l0 == 0 && l1 == 0 && l2 == 0) {
      zeros_++;
      return;
    }
    enc_.encodeRunLength(zeros_);
    enc_.encode(l0, l1, l2);
    zeros_ = 0;
  }

  void finish()
  {
    if (zeros_)
      enc_.encodeRunLength(zeros_);
  }

private:
  ZELResidualsEncoder& enc_;
  int32_t zeros_ = 0;
};

class ZeroRunDecoder {
public:
  explicit ZeroRunDecoder(ZELResidualsDecoder& dec) : dec_(dec) {}

  // Whether the next point's level is coded; it is zero otherwise.
  bool nextIsCoded()
  {
    if (--run_ < 0)
      run_ = dec_.decodeRunLength();
    return run_ == 0;
  }

private:
  ZELResidualsDecoder& dec_;
  int64_t run_ = 0;
};

//============================================================================
// A histogram cost model of the residuals.  No coder uses one: the mode
// decisions of the predicting encoders take their rates from the residual
// coder's running statistics.

class ZELResidualsEntropyEstimator {
public:
  void init();
  void update(uint32_t c);
  void update(uint32_t c0, uint32_t c1, uint32_t c2);
  double bits(uint32_t c) const;
  double bits(uint32_t c0, uint32_t c1, uint32_t c2) const;
  static double bitsDetail(uint32_t symbol, uint64_t total, const uint64_t* freq);

private:
  uint64_t symbolFreq0[256];
  uint64_t symbolFreq12[256];
  uint64_t symbolCount;
  uint64_t componentCount;
  uint64_t zeroCount0;
  uint64_t zeroCount12;
};

}  // namespace zel
