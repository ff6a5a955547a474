#pragma once

#include "core/PointSet3.h"

namespace zel {

// A frame of points with what turns its coded positions into output
// coordinates.  Only the point set is needed so far (by the octree coders,
// as the reference of inter prediction); the output description comes
// with the codec engine.
struct CloudFrame {
  ZELPointSet3 cloud;
};

}  // namespace zel
