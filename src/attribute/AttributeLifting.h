#pragma once

#include <cstdint>
#include <vector>

#include "attribute/AttributeLods.h"
#include "core/Vec3.h"

namespace zel {

// Quantisation weights of the lifting transform, 1/256 units: 1 plus the
// shares of every point predicted from the point, directly or not.
std::vector<uint64_t> computeLiftingWeights(const std::vector<ZELPredictor>& predictors,
                                            bool skipReferenceNeighbours);

// The same for scalable levels: floor(P / C(j)) for level j, the last
// level 1 unless octree levels were skipped.
std::vector<uint64_t> computeScalableLiftingWeights(const std::vector<uint32_t>& numPointsPerLod,
                                                    int64_t pointCount, bool layersSkipped);

// The predict step over the points first .. end-1 of one level: forward
// (direct) subtracts the prediction, inverse adds it back.  T is int64_t
// (reflectance, which may read reference-frame neighbours from
// referenceValues when useReference is set) or Vec3<int64_t> (colour).
template <typename T>
void ZELLiftPredict(const std::vector<ZELPredictor>& predictors, size_t first, size_t end,
                    bool direct, std::vector<T>& values, bool useReference = false,
                    const std::vector<int64_t>& referenceValues = {});

// The update step feeding the level's details back into points 0 .. first-1.
template <typename T>
void ZELLiftUpdate(const std::vector<ZELPredictor>& predictors,
                   const std::vector<uint64_t>& weights, size_t first, size_t end, bool direct,
                   std::vector<T>& values, bool skipReferenceNeighbours = false);

// sqrt(w) with 4 fractional bits and about 2^40 / sqrt(w).
struct LiftingScale {
  uint64_t s;
  uint64_t r;
  explicit LiftingScale(uint64_t w);
};

// Quantises a coefficient scaled by sqrt of its weight.
int64_t liftQuantize(int64_t x, const LiftingScale& sc, int32_t stepSizeRecip);
// Scales a dequantised product back by the inverse square root of its
// weight; 128-bit intermediate, so 16-bit attributes do not overflow.
int64_t liftScale(__int128 p, const LiftingScale& sc);

}  // namespace zel
