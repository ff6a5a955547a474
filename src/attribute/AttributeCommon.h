#pragma once

#include <cstdint>
#include <vector>

#include "core/PointSet3.h"
#include "core/Vec3.h"
#include "entropy/schroarith.h"

namespace zel {

struct SequenceParameterSet;
struct AttributeParameterSet;
struct AttributeBrickHeader;
struct AttributeDescription;

//============================================================================
// The adaptive contexts of the attribute residual coder.  The engines keep
// one set per attribute so that adaptation carries from brick to brick.

struct AttributeContexts {
  static constexpr int kCount = 31;

  // Flat indexes of the groups below, as the bin syntax names them.
  static constexpr int kRunLength = 0;       // 5 contexts
  static constexpr int kGtN0 = 5;            // ctxCoeffGtN[0][0..6]
  static constexpr int kGtN1 = 12;           // ctxCoeffGtN[1][0..6]
  static constexpr int kRemPrefix0 = 19;     // ctxCoeffRemPrefix[0][0..2]
  static constexpr int kRemPrefix1 = 22;     // ctxCoeffRemPrefix[1][0..2]
  static constexpr int kRemSuffix0 = 25;     // ctxCoeffRemSuffix[0][0..2]
  static constexpr int kRemSuffix1 = 28;     // ctxCoeffRemSuffix[1][0..2]

  dirac::SchroContext ctxRunLength[5];
  dirac::SchroContext ctxCoeffGtN[2][7];
  dirac::SchroContext ctxCoeffRemPrefix[2][3];
  dirac::SchroContext ctxCoeffRemSuffix[2][3];

  AttributeContexts() { reset(); }

  void reset()
  {
    for (int i = 0; i < kCount; i++)
      (*this)[i] = dirac::kSchroContextInit;
  }

  // The contexts by flat index 0..30, in declaration order.
  dirac::SchroContext& operator[](int i) { return flat()[i]; }
  const dirac::SchroContext& operator[](int i) const
  {
    return const_cast<AttributeContexts*>(this)->flat()[i];
  }

  friend bool operator==(const AttributeContexts& a, const AttributeContexts& b)
  {
    for (int i = 0; i < kCount; i++)
      if (a[i] != b[i])
        return false;
    return true;
  }

private:
  dirac::SchroContext* flat() { return &ctxRunLength[0]; }
};

static_assert(sizeof(AttributeContexts) == 31 * sizeof(dirac::SchroContext),
              "the contexts must be contiguous for flat indexing");

//============================================================================
// Inter-prediction state of one attribute brick.

// One block's reconstructed transform coefficients, kept across frames by
// the transform-domain inter prediction of RAHT.
struct NodeInfoRAHT {
  int64_t coefficients[3][8]{};
  int64_t position = 0;
};

using RahtStore = std::vector<std::vector<NodeInfoRAHT>>;

struct AttributeInterPredParamsForRAHT {
  int32_t refPointCount = 0;
  std::vector<int64_t> refMortonCodes;
  std::vector<int32_t> refAttributes;
  std::vector<int32_t> prevRootDc;
  int32_t rahtInterPredictionDepthMinus1 = 0;
  int32_t rahtInterPredictionType = 0;
  bool apsInterPredEnabled = false;
  RahtStore reflStoreA;
  RahtStore reflStoreB;
  RahtStore colourStoreA;
  RahtStore colourStoreB;

  // The stores by index: 0, 1 the reflectance stores A, B; 2, 3 the colour
  // stores A, B; nullptr for any other index.
  RahtStore* store(int index)
  {
    switch (index) {
    case 0: return &reflStoreA;
    case 1: return &reflStoreB;
    case 2: return &colourStoreA;
    case 3: return &colourStoreB;
    default: return nullptr;
    }
  }
};

struct AttributeInterPredParams {
  ZELPointSet3 referencePointCloud;
  int32_t refDistanceOffset = 1;
  bool enableAttrInterPred = false;
  bool enableSliceRdo = false;
  double rdoLambda = 0.0;
  int32_t codedSize = 0;
  double distortion = 0.0;

  AttributeInterPredParamsForRAHT raht;

  // The stores of `raht` that the transform-domain prediction of the
  // current brick writes and reads (indexes of raht.store, -1 for none),
  // and per attribute kind (0 reflectance, 1 colour) which of its two
  // stores (0 A, 1 B) the kind's next brick writes.  Being indexes, they
  // copy with the record.
  int writeStore = -1;
  int readStore = -1;
  int rahtNextWrite[2] = {1, 1};
};

//============================================================================
// Morton order.

// A point's Morton code (x in the highest bit of every 3-bit group), its
// position and its index in its cloud.
struct MortonCodeWithIndex {
  int64_t mortonCode = 0;
  Vec3<int32_t> position;
  int32_t index = 0;

  friend bool operator<(const MortonCodeWithIndex& a, const MortonCodeWithIndex& b)
  {
    if (a.mortonCode != b.mortonCode)
      return a.mortonCode < b.mortonCode;
    return a.index < b.index;
  }
};

// The 64-bit Morton code of a position: coordinate bits 0 to 20 take part,
// and bit 21 of z lands on bit 63; higher bits are dropped.
int64_t mortonAddr(const Vec3<int32_t>& position);

//============================================================================
// Parameters as both coder sides see them.

// The parameter set as the decoder parses it from what the writer codes:
// fields that the syntax leaves out for the set's configuration take the
// parser's values.  The encoder codes with this copy so that it never
// relies on a value the decoder cannot know.
AttributeParameterSet apsAsCoded(const SequenceParameterSet& sps,
                                 const AttributeParameterSet& aps);

// The dist2 offset the brick header carries (0 when it carries none).
int32_t dist2Offset(const AttributeParameterSet& aps, const AttributeBrickHeader& abh);

// Checks the values that drive shifts, loops and allocations of the
// attribute coders; throws std::runtime_error naming the field.
void checkAttributeCodingParams(const AttributeDescription& desc,
                                const AttributeParameterSet& aps);

// The inter-prediction flag the coders of this attribute act on: colour
// never predicts from the reference frame, on either side.
bool effectiveInterFlag(const AttributeDescription& desc,
                        const AttributeInterPredParams& inter);

// Brings the header's coefficient lists that the syntax carries for this
// attribute to the length the parser reads (zero entries where no coder
// filled them), so that the written header parses back as written.
void fitHeaderCoefficientLists(const AttributeDescription& desc,
                               const AttributeParameterSet& aps, AttributeBrickHeader& abh);

}  // namespace zel
