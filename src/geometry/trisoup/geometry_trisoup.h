#pragma once

#include <cstdint>

#include "core/Vec3.h"
#include "syntax/hls.h"

namespace zel {

// Header values shared by the trisoup coders and the reconstruction.

// log2 of the leaf block size; 0 without trisoup.
int trisoupNodeSizeLog2(const GeometryParameterSet& gps, const GeometryBrickHeader& gbh);

// Low bits dropped from every vertex: none when the header asks for no
// quantisation or for more bits than a block edge has.
int trisoupBitDropped(const GeometryParameterSet& gps, const GeometryBrickHeader& gbh);

// The largest leaf size the coders take: vertices travel in 8 bits and the
// reconstruction's ranges stop at 127.
constexpr int kTrisoupMaxNodeSizeLog2 = 7;

// The sampling of the rays: the header's value minus one, plus one, in
// 32 bits (a coded 2^32 - 1 wraps to 0).
uint32_t trisoupSampling(const GeometryBrickHeader& gbh);

// Refuses, with std::runtime_error naming the field, a trisoup header the
// coders cannot take: a node size log2 outside 2 .. kTrisoupMaxNodeSizeLog2
// or a sampling of 0.
void checkTrisoupHeader(const GeometryParameterSet& gps, const GeometryBrickHeader& gbh);

// The slice box that may cut the nodes at the slice border, both corners
// inclusive: near corner << its scale, and that plus the far extent << its
// scale.  In 64 bits, since a damaged header may place it anywhere.
Box3<int64_t> trisoupSliceBox(const GeometryBrickHeader& gbh);

}  // namespace zel
