#pragma once

#include <cstdint>

namespace zel {

// Local edge e of a block runs from corner kTrisoupEdgeCorners[e][0] to
// corner kTrisoupEdgeCorners[e][1], corner k lying at
// (k & 1, (k >> 1) & 1, (k >> 2) & 1) times the block's widths.
extern const int kTrisoupEdgeCorners[12][2];

// The bits an own edge gives its segment's pattern: its axis at bits 13-14
// and which of the segment's four blocks the edge's block is.
extern const uint16_t kTrisoupEdgePattern[12];

// Neighbour slots of a segment filled by each own edge of a block: row e
// lists, for local edge e, the earlier edges of the same block (ending at
// -1) and, in the same column, the slot each of them fills.
extern const int kTrisoupLocalEdgeIndex[12 * 11];
extern const int kTrisoupNeighbourSlot[12 * 11];

// Probability states of the root spans of the vertex coder's three maps,
// by second context: presence flag, first and second vertex bit.
extern const uint8_t kTrisoupPresenceRootStates[128];
extern const uint8_t kTrisoupVertexBit1RootStates[64];
extern const uint8_t kTrisoupVertexBit2RootStates[128];

// The nine neighbour slots a segment of each axis draws its contexts from,
// in context bit order.
extern const int kTrisoupNeighbourOrder[3][9];

// Slots whose vertex is read from the opposite end of its segment.
extern const bool kTrisoupNeighbourMirrored[18];

// The two other axes of each axis, lower first: the (first, second) axes
// of rays along it.
extern const int kTrisoupAxisPair[3][2];

// Sub-rays of fine ray tracing, in 1/8 voxel along the (first, second)
// axes, in the order they are tried.
extern const int kTrisoupSubRays[8][2];

}  // namespace zel
