#pragma once

// One frame of points together with what it takes to turn its integer
// coding positions into output coordinates.  The encoder fills one with
// its reconstruction, the decoder hands one over per decoded frame, and
// both keep copies as inter-prediction references.

#include <cstdint>
#include <vector>

#include "core/PointSet3.h"
#include "core/Vec3.h"
#include "syntax/hls.h"

namespace zel {

struct CloudFrame {
  // Counted from the first coded frame; the application adds its own
  // first frame number when it names files.
  int32_t frameNum = 0;
  // Which PLY names the three position components get.
  AxisOrder axisOrder{};
  // Length of one output unit, and whether that unit is the metre.
  double outputUnitLength = 0.0;
  ScaleUnit outputUnit{};
  // Sequence bounding-box origin, in the coding axis order.
  Vec3<int32_t> outputOrigin{0, 0, 0};
  // Fractional bits the positions carry once scaleGeometry has run.
  int32_t outputFpBits = 0;
  std::vector<AttributeDescription> attrDesc;
  ZELPointSet3 cloud;

  // Takes the axis order, origin, unit, precision and attribute
  // descriptions from the sequence; frameNum and cloud stay.  A positive
  // fpBits is limited to what the global scale can produce, a negative one
  // asks for exactly that, 0 asks for integers.  Throws std::runtime_error
  // when the sequence's global scale is not a 32-bit ratio.
  void setParametersFrom(const SequenceParameterSet& sps, int32_t fpBits);
};

// Rescales every position from coding units to the output's fixed point
// with fpBits fractional bits: c * scale * 2^fpBits, rounded half up when
// bits are dropped.  Products wrap modulo 2^32 and nothing is clamped.  A
// scale that works out to exactly one leaves the cloud untouched.
void scaleGeometry(
  ZELPointSet3& cloud,
  const SequenceParameterSet::GlobalScale& globalScale,
  int32_t fpBits);

}  // namespace zel
