#pragma once

// The constant tables of the region-adaptive hierarchical transform.

#include <cstdint>

namespace zel {

// The 12 butterflies of a block in forward order: butterfly i combines the
// values at positions kRahtButterflyA[i] and kRahtButterflyB[i] with the
// weights of weight-tree entries 2i and 2i + 1.
extern const int8_t kRahtButterflyA[12];
extern const int8_t kRahtButterflyB[12];

// The order in which a block's coefficients are coded.
extern const int8_t kRahtScanOrder[8];

// The 19 parent-level neighbours of a block (0 the parent itself, then
// faces and edges): each displacement plus one per component as an
// interleaved code of two Morton groups, and the children it touches.
extern const uint8_t kRahtNeighOffset[19];
extern const uint8_t kRahtPredMasks[19];

// The 12 child-level directions (parent-level neighbours 7..18): the
// child-number shift from a child to its neighbour across the face or
// edge, and the children that have such a neighbour.
extern const int8_t kRahtOccuShift[12];
extern const uint8_t kRahtOccuMasks[12];

// Entry i = round(2^15 / (i + 1)): the reciprocal of a weight sum i + 1.
extern const uint32_t kRahtDivisors[64];

// The zeroing decision's rate estimates: round(256 log2(v + 1)) for a
// magnitude v, and the bits of a zero run of n.
extern const int32_t kRahtMagnitudeRate[16];
extern const int32_t kRahtRunRate[11];

}  // namespace zel
