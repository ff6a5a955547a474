#pragma once

// Prediction of a 2x2x2 block's children before the transform: from the
// reconstructed parent level and its face and edge neighbours (intra), and
// from the reference points attached to each child (inter).  The
// predictions are transformed like the values, so only the difference of
// the AC coefficients is coded.
//
// Both predictions come in two variants: without the extension the values
// are integer means, with it they are kept with 15 fractional bits.

#include <cstdint>

#include "attribute/raht/RahtTree.h"

namespace zel {

struct RahtPredictionParams;

// Positions, counted from the start of their node lists, of the block's
// parent-level neighbours (entry 0 the parent itself) and of the
// child-level neighbours of each child per direction; -1 where absent.
struct RahtNeighbours {
  int32_t parent[19];
  int32_t child[12][8];
};

// parents: the parent-level nodes (increasing pos), current the block's
// parent among them, children the child-level nodes; shift turns a node's
// pos into its parent-level code.  Only neighbours that touch an occupied
// child are searched, and child-level neighbours only with subnode
// prediction (else `child` is not written).
void findNeighbours(const UrahtNode* parents, const UrahtNode* parentsEnd,
                    const UrahtNode* current, const UrahtNode* children, int32_t shift,
                    uint8_t occupancy, RahtNeighbours& neighbours, bool subnodePrediction);

// Writes the prediction of every occupied child into pred[0..numAttrs-1]
// (with 15 fractional bits) and the acceptance window of neighbour values.
// The values hold numAttrs means per node.  Throws std::runtime_error when
// the weights that reach a child do not sum to 1..64.
template <bool ext>
void intraDcPred(int32_t numAttrs, const RahtNeighbours& neighbours, int32_t occupancy,
                 const int64_t* parentValues, const int64_t* childValues,
                 int64_t (*pred)[8], const RahtPredictionParams& params, int64_t& limitLow,
                 int64_t& limitHigh);

// Predicts each occupied child by the mean of the reference points attached
// to its node (refNodes from refIdx on, one per occupied child in child
// order), where that mean passes the window; 0 elsewhere.
template <bool ext>
void interDcPred(int32_t numAttrs, int32_t occupancy, const RahtSums& refAttrs,
                 const RahtNodes& refNodes, int64_t (*pred)[8], int32_t refIdx,
                 int64_t limitLow, int64_t limitHigh);

}  // namespace zel
