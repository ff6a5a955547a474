#include "codec/frame.h"

#include <algorithm>

#include "core/IntMath.h"
#include "core/Rational.h"

namespace zel {

void
CloudFrame::setParametersFrom(const SequenceParameterSet& sps, int32_t fpBits)
{
  if (fpBits == 0) {
    outputFpBits = 0;
  } else {
    const Rational scale = sps.globalScale;
    const int32_t d = ilog2(uint32_t(scale.denominator));
    outputFpBits = fpBits < 0 ? d : std::min(fpBits, d);
  }

  axisOrder = sps.geometry_axis_order;
  outputOrigin = sps.seqOrigin;
  outputUnit = sps.srcUnit;
  outputUnitLength =
    double(sps.unitLengthDenominator) / double(sps.unitLengthNumerator);
  if (&attrDesc != &sps.attributeSets)
    attrDesc = sps.attributeSets;
}

void
scaleGeometry(
  ZELPointSet3& cloud,
  const SequenceParameterSet::GlobalScale& globalScale,
  int32_t fpBits)
{
  const Rational scale = globalScale;
  const int64_t d = ilog2(uint32_t(scale.denominator));

  // Shift counts beyond 31 only arise from precisions no frame carries;
  // they are still defined here: the multiplier wraps to 0 and a right
  // shift of 32 or more leaves only the sign.
  const int64_t up = std::max<int64_t>(0, int64_t(fpBits) - d);
  const int64_t s = std::max<int64_t>(0, d - int64_t(fpBits));
  const uint32_t m = up >= 32 ? 0u : uint32_t(scale.numerator) << up;

  if (s < 32 && uint64_t(m) == (uint64_t(1) << s))
    return;

  const uint32_t round = s == 0 || s > 32 ? 0u : uint32_t(uint64_t(1) << (s - 1));
  for (auto& pos : cloud.positions) {
    for (int k = 0; k < 3; k++) {
      const int32_t v = int32_t(uint32_t(pos[k]) * m + round);
      pos[k] = s >= 32 ? (v < 0 ? -1 : 0) : v >> s;
    }
  }
}

}  // namespace zel
