/*
 * Reads uncompressed attribute values from a byte range into the cloud's reflectances or colours.
 * The bit depth is checked first, then one bit reader runs through the data while values are
 * stored in point order, three in a row per point for colours. With any component count other than
 * one or three, nothing is read or stored.
 */
#include "attribute/attribute_raw_decoder.h"

#include <stdexcept>

namespace zel {

namespace {

class RawBitSource {
public:
  RawBitSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // n bits, most significant first; only the low 64 bits are kept.
  uint64_t get(int n)
  {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) {
      int bit = 0;
      // At the end of the data the position stays put and zeros are shifted in, so a short buffer
      // still yields n bits.
      if (pos_ < size_) {
        bit = (data_[pos_] >> (7 - bitPos_)) & 1;
        if (++bitPos_ == 8) {
          bitPos_ = 0;
          pos_++;
        }
      }
      v = (v << 1) | uint64_t(bit);
    }
    return v;
  }

private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  int bitPos_ = 0;
};

}  // namespace

void
AttrRawDecoder::decode(const AttributeDescription& desc, const AttributeParameterSet& aps,
                       const AttributeBrickHeader&, const uint8_t* data, size_t size,
                       ZELPointSet3& cloud)
{
  if (desc.bitdepth < 0 || desc.bitdepth > 16)
    throw std::runtime_error("bitdepth: attribute bit depth must be 0 to 16");
  const size_t n = cloud.getPointCount();
  RawBitSource src(data, size);
  // A count byte of 2 reads 16 bits, and 0 reads none and gives 0. A longer count consumes all its
  // bits, but only the last 16 survive the cast.
  auto value = [&]() {
    const int w = aps.rawAttrVariableLength ? 8 * int(src.get(8)) : desc.bitdepth;
    return uint16_t(src.get(w));
  };

  if (desc.numDimensionsMinus1 == 0) {
    if (cloud.reflectances.size() != n)
      cloud.setReflectancesPresent(true);
    for (size_t i = 0; i < n; i++)
      cloud.getReflectance(i) = value();
  } else if (desc.numDimensionsMinus1 == 2) {
    if (cloud.colors.size() != n)
      cloud.setColorsPresent(true);
    for (size_t i = 0; i < n; i++)
      for (int k = 0; k < 3; k++)
        cloud.getColor(i)[k] = value();
  }
}

}  // namespace zel
