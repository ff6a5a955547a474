/*
 * Gives the prediction-tree contexts their starting state by descending through each array,
 * whatever its number of dimensions, and setting every single context to the same initial value.
 */
#include "geometry/predictive/geometry_predictive_contexts.h"

#include <type_traits>

namespace zel {

namespace {

template <typename T>
void
setHalf(T& ctx)
{
  if constexpr (std::is_array_v<T>) {
    for (auto& c : ctx)
      setHalf(c);
  } else {
    ctx = dirac::kSchroContextInit;
  }
}

template <typename... T>
void
setAllHalf(T&... ctx)
{
  (setHalf(ctx), ...);
}

}  // namespace

// A context added to the record must be listed here too; the four state words start from their
// in-class values.
PredGeomContexts::PredGeomContexts()
{
  setAllHalf(
    ctxNumChildren, ctxPredMode, ctxPredIdx, ctxResGt0, ctxResSign,
    ctxResNumBits, ctxNumDupGt0, ctxNumDupPrefix, ctxInterFlag, ctxRefNodeIdx,
    ctxRes2Gt0, ctxRes2Gt1, ctxRes2Sign, ctxRes2Prefix, ctxRes2Suffix,
    ctxQpOffsetGt0, ctxQpOffsetSign, ctxQpOffsetPrefix, ctxPhiMulGt01,
    ctxPhiMulSign, ctxPhiMulPrefix, ctxPhiMulBits, ctxEndOfTrees, ctxResRGt0,
    ctxResRGt1, ctxResRGt2, ctxResRPrefix, ctxResRSuffix, ctxResPhiGt0,
    ctxResPhiSign, ctxResPhiGt1, ctxResPhiPrefix, ctxResPhiSuffix,
    ctxResRSign);
}

}  // namespace zel
