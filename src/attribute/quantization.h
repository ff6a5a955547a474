#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/Vec3.h"

namespace zel {

struct AttributeDescription;
struct AttributeParameterSet;
struct AttributeBrickHeader;

// Step sizes by QP mod 6, 8 fractional bits: QP 4 is a step of 1.0 and the
// step doubles every 6 QP.
extern const int16_t kQpStep[6];
// round(2^26 / kQpStep[i]).
extern const int32_t kQpStepRecip[6];

// The largest QP a quantiser is built for: the reciprocal step is 0 beyond
// it, so every larger QP quantises alike, and the step still fits 32 bits.
constexpr int kQuantizerMaxQp = 6 * 21 + 5;

// A quantisation step with 8 fractional bits and its reciprocal, scaled so
// that stepSizeRecip is about 2^26 / stepSize.
struct Quantizer {
  int32_t stepSize;
  int32_t stepSizeRecip;

  explicit Quantizer(int32_t qp);

  // x carries 8 fractional bits; magnitudes are rounded with an offset of
  // one third of a step, symmetrically in sign.
  int64_t quantize(int64_t x) const;

  // The reconstruction of a level, 8 fractional bits.
  int64_t scale(int64_t level) const { return level * stepSize; }
};

// Rounds magnitudes with the one-third offset; t is a product that already
// carries the 2^26 scale of the reciprocal step.
inline int64_t
quantizeScaled(int64_t t)
{
  constexpr int64_t kOffset = 22369621;  // floor(2^26 / 3)
  return t >= 0 ? (t + kOffset) >> 26 : -((kOffset - t) >> 26);
}

struct QpRegionOffset {
  std::array<int32_t, 2> qpOffset{};
  Box3<int32_t> region;  // closed on both ends
};

// QP sums are held in 64 bits so that no delta can overflow before the
// quantisers clamp them.
using QpLayers = std::vector<std::array<int64_t, 2>>;
using RahtAcCoeffQps = std::vector<std::array<std::array<int32_t, 2>, 7>>;

// The quantisation parameters of one attribute brick.
struct QpSet {
  QpLayers layers;  // {QP, chroma QP offset}, at least one
  std::vector<QpRegionOffset> regions;
  RahtAcCoeffQps rahtAcCoeffQps;
  int32_t maxQp = 51;
  int32_t fixedPointQpOffset = 0;

  // Luma (or reflectance) and chroma quantisers of a layer; the layer must
  // be a valid index of `layers` (the callers clamp it).
  std::array<Quantizer, 2> quantizers(int layer, std::array<int32_t, 2> offset) const
  {
    return quantizers64(layer, offset[0], offset[1]);
  }

  // The same with 64-bit offsets, which sums of offsets need.
  std::array<Quantizer, 2> quantizers64(int layer, int64_t lumaOffset,
                                        int64_t chromaOffset) const;

  // The layer index a level of detail uses: the last layer serves every
  // finer level.
  int layerCount() const { return int(layers.size()); }

  std::array<Quantizer, 2> quantizers(const Vec3<int32_t>& pos, int layer) const
  {
    return quantizers(layer, regionQpOffset(pos));
  }

  // The offsets of the first region containing the position, else {0, 0}.
  std::array<int32_t, 2> regionQpOffset(const Vec3<int32_t>& pos) const;
};

// The limits on what a brick header may carry: more layers than levels of
// detail, or regions searched for every point, serve no stream.
constexpr size_t kMaxQpLayers = 256;
constexpr size_t kMaxQpRegions = 256;
constexpr size_t kMaxRahtQpLayers = 256;

// Throws std::runtime_error naming the field when the header's lists do not
// fit the model (chroma lists shorter than luma ones, counts beyond the
// limits above).
QpSet deriveQpSet(const AttributeDescription& desc,
                  const AttributeParameterSet& aps,
                  const AttributeBrickHeader& abh);

QpLayers deriveLayerQps(const AttributeParameterSet& aps,
                        const AttributeBrickHeader& abh);

std::vector<QpRegionOffset> deriveQpRegions(const AttributeParameterSet& aps,
                                            const AttributeBrickHeader& abh);

RahtAcCoeffQps deriveRahtAcCoeffQpOffsets(const AttributeParameterSet& aps,
                                          const AttributeBrickHeader& abh);

std::array<int64_t, 2> deriveQps(const AttributeParameterSet& aps,
                                 const AttributeBrickHeader& abh, int layer);

}  // namespace zel
