#pragma once

#include "core/PointSet3.h"

namespace zel {

// The encoder's options of octree inter prediction.  Inter-predicted
// octree bricks are not coded yet; the options arrive with that coding.
struct InterGeomEncOpts {};

// The encoder's per-frame bi-prediction state as the octree encoder and
// its global motion read it.  The codec engine owns the record and
// completes it.
struct BiPredictionEncodeParams {
  bool isBFrame = false;
  int frameIndex = 0;
  int reference1 = -1;
  int reference2 = -1;
  ZELPointSet3 referenceCloud;
};

}  // namespace zel
