#pragma once

// Small point-set steps that the encoder and the decoder must perform
// identically.

#include <cstdint>

#include "core/PointSet3.h"
#include "core/Vec3.h"

namespace zel {

// Adds offset to every position, wrapping modulo 2^32 like the
// coordinates of the bitstream.
void translatePositions(ZELPointSet3& cloud, const Vec3<int32_t>& offset);
void untranslatePositions(ZELPointSet3& cloud, const Vec3<int32_t>& offset);

// The box of the positions; an empty set gives the inverted box
// (INT32_MAX .. INT32_MIN), which contains nothing.
Box3<int32_t> positionBox(const ZELPointSet3& cloud);

// Keeps, in order, only the points inside box (bounds included), with
// their colours and reflectances; every other stream is cut to the kept
// count.  The attribute references of inter prediction only need the
// points that can neighbour the slice.
void cropToBox(ZELPointSet3& cloud, const Box3<int32_t>& box);

}  // namespace zel
