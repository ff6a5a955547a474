#pragma once

#include <cstdint>
#include <vector>

#include "attribute/AttributeCommon.h"
#include "attribute/AttributeLods.h"
#include "core/PointSet3.h"
#include "syntax/hls.h"

namespace zel {

// Per-point quantisation weights of the predicting transform, 1/256 units:
// a point's weight grows with the points that predict from it, and its
// whole weight passes its shares on, however far it exceeds the step.
// Weights saturate at 2^62.
std::vector<uint64_t> computePredQuantWeights(const std::vector<ZELPredictor>& predictors,
                                              const AttributeParameterSet& aps,
                                              bool skipReferenceNeighbours);

// Whether a point may carry a signalled prediction mode: two or more
// neighbours whose values spread at least the scaled threshold.
bool predModeEligibleColor(const AttributeDescription& desc, const AttributeParameterSet& aps,
                           const ZELPointSet3& cloud, const std::vector<uint32_t>& indexes,
                           const ZELPredictor& pred);
bool predModeEligibleRefl(const AttributeDescription& desc, const AttributeParameterSet& aps,
                          const ZELPointSet3& cloud, const std::vector<uint32_t>& indexes,
                          const ZELPredictor& pred, const AttributeInterPredParams& inter);

// The reflectance of a neighbour: by point index, from the reference cloud
// for a reference-frame neighbour, when inter prediction is on.
inline uint16_t
neighbourReflectance(const ZELPointSet3& cloud, const std::vector<uint32_t>& indexes,
                     const ZELPredictor::Neighbor& nb, bool inter, const ZELPointSet3& ref)
{
  if (inter)
    return nb.interFrameRef ? ref.reflectances[nb.pointIndex] : cloud.reflectances[nb.pointIndex];
  return cloud.reflectances[indexes[nb.predictorIndex]];
}

inline const Vec3<uint16_t>&
neighbourColor(const ZELPointSet3& cloud, const std::vector<uint32_t>& indexes,
               const ZELPredictor::Neighbor& nb)
{
  return cloud.colors[indexes[nb.predictorIndex]];
}

}  // namespace zel
