#pragma once

// The region-adaptive hierarchical transform of one attribute brick: the
// points' attribute values (Morton order) become quantised transform
// coefficients, and back.  Encoder and decoder run one routine, so that
// the encoder's reconstruction, which it writes over its input, is what
// the decoder produces.
//
// A tree is built over the points (equal codes merged, then one Morton bit
// at a time up to a root) and walked top-down by octree levels; every
// group of up to 8 siblings is a 2x2x2 block, predicted from the level
// above and its neighbours, or from the previous frame, before its
// transform.  A block's DC comes from its parent: only the AC coefficients
// of each block and the root's DC are coded.  Points that share a code are
// split off by a chain of two-point transforms after the tree.
//
// Coefficients are planar: component k of coefficient n at k * N + n.

#include <array>
#include <cstdint>

#include "attribute/AttributeCommon.h"
#include "attribute/quantization.h"

namespace zel {

struct RahtPredictionParams;

// The largest quantised coefficient the encoder writes: the root DC's
// difference to the previous one stays codable.
constexpr int64_t kRahtMaxLevel = (int64_t(1) << 30) - 2;

// The encoder's entry point: positions (N Morton codes, sorted), attributes
// (N x K interleaved, overwritten by the reconstruction), pointQpOffsets
// (luma, chroma per point); fills coefficients (K planes of N).
void regionAdaptiveHierarchicalTransform(
  const RahtPredictionParams& rahtPredParams, const QpSet& qpSet,
  const std::array<int32_t, 2>* pointQpOffsets, const int64_t* positions,
  int32_t* attributes, int32_t numAttrs, int32_t numPoints, int32_t* coefficients,
  bool rahtExtension, AttributeInterPredParams& interParams);

// The decoder's entry point: takes the coefficients, writes the attributes.
void regionAdaptiveHierarchicalInverseTransform(
  const RahtPredictionParams& rahtPredParams, const QpSet& qpSet,
  const std::array<int32_t, 2>* pointQpOffsets, const int64_t* positions,
  int32_t* attributes, int32_t numAttrs, int32_t numPoints, int32_t* coefficients,
  bool rahtExtension, AttributeInterPredParams& interParams);

// The encoder's rate-distortion test: whether the numAttrs residuals of one
// transform position (15 fractional bits) are forced to zero.  zeroRun
// follows the run of all-zero positions.
bool rahtZeroCoefficients(const int64_t* residuals, int32_t numAttrs, int qpLayer,
                          const int64_t nodeQp[2], const QpSet& qpSet, int32_t& zeroRun);

// The quantisation of the transform: the level of a value with 8 fractional
// bits (one-third rounding offset), and the value of a level.
int64_t rahtQuantize(int64_t x, const Quantizer& q);
int64_t rahtDequantize(int64_t level, const Quantizer& q);

}  // namespace zel
