/*
 * Appends the brick header and then the raw attribute bits to one payload. Values pass through a
 * sink that holds back an incomplete byte, so they are packed without gaps and the final flush is
 * needed to emit the last bits.
 */
#include "attribute/attribute_raw_encoder.h"

#include <stdexcept>

#include "syntax/io_hls.h"

namespace zel {

namespace {

class RawBitSink {
public:
  explicit RawBitSink(PayloadBuffer* out) : out_(out) {}

  void put(uint32_t value, int bits)
  {
    for (int b = bits - 1; b >= 0; b--) {
      byte_ = uint8_t((byte_ << 1) | ((value >> b) & 1));
      if (++count_ == 8) {
        out_->push_back(char(byte_));
        byte_ = 0;
        count_ = 0;
      }
    }
  }

  void flush()
  {
    if (count_) {
      // Moves the pending bits to the top of the byte: 101 with a count of 3 becomes 10100000.
      out_->push_back(char(uint8_t(byte_ << (8 - count_))));
      byte_ = 0;
      count_ = 0;
    }
  }

private:
  PayloadBuffer* out_;
  uint8_t byte_ = 0;
  int count_ = 0;
};

}  // namespace

void
AttrRawEncoder::encode(const SequenceParameterSet& sps, const AttributeDescription& desc,
                       const AttributeParameterSet& aps, const AttributeBrickHeader& abh,
                       const ZELPointSet3& cloud, PayloadBuffer* payload)
{
  if (desc.bitdepth < 0 || desc.bitdepth > 16)
    throw std::runtime_error("bitdepth: attribute bit depth must be 0 to 16");
  // Must come before any value is put, because the sink appends to the same payload.
  write(sps, aps, abh, payload);

  const int b = desc.bitdepth;
  const size_t n = cloud.getPointCount();
  RawBitSink sink(payload);
  if (desc.numDimensionsMinus1 == 0) {
    for (size_t i = 0; i < n; i++)
      sink.put(cloud.getReflectance(i), b);
  } else if (desc.numDimensionsMinus1 == 2) {
    for (size_t i = 0; i < n; i++)
      for (int k = 0; k < 3; k++)
        sink.put(cloud.getColor(i)[k], b);
  }
  sink.flush();
}

}  // namespace zel
