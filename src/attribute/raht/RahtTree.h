#pragma once

// The tree of the region-adaptive hierarchical transform, built bottom-up
// from Morton-ordered points one Morton bit at a time and walked top-down
// again.  Each merge pushes what it removed on a stack, so that the
// top-down pass rebuilds every level from the level above and the stack
// instead of keeping a copy of every level.
//
// The lists are compacted in place: the reduce operations return the new
// node count and leave the containers' sizes alone (entries from the count
// on are stale).  A second, reference set of lists can be carried along,
// merged and restored in lock step with the current one.

#include <cstdint>
#include <vector>

namespace zel {

struct UrahtNode {
  // The Morton code of the node's first (lowest-coded) member; the bits
  // below the merge level are not cleared.
  int64_t pos = 0;
  // The number of points merged into the node.
  int32_t weight = 0;
  // Luma and chroma QP offsets with 4 fractional bits; merges average them.
  int64_t qp[2] = {0, 0};
  // The occupied children of the node's 2x2x2 block, and their range in
  // the node list of the next finer level (set by the transform).
  uint8_t occupancy = 0;
  int32_t firstChild = 0;
  int32_t lastChild = 0;
};

using RahtNodes = std::vector<UrahtNode>;
// Attribute sums, numAttrs per node in node order.
using RahtSums = std::vector<int64_t>;

// One side's lists: nodes and sums, and the stacks of removed ones.
struct RahtLists {
  RahtNodes nodes;
  RahtNodes removed;
  RahtSums attrs;
  RahtSums removedAttrs;
};

// Merges the nodes with equal codes; returns the number left.
int32_t reduceUnique(int32_t numNodes, int32_t numAttrs, RahtLists& cur);

// Makes a reference list with one entry per current node (the first
// numNodes of cur): every reference node goes to the current node nearest
// in Morton code, ties to the later one, within a window of 64 codes.
void reduceUnique_ref(int32_t numNodes, int32_t numAttrs, const RahtNodes& nodes,
                      const RahtNodes& refNodesIn, const RahtSums& refAttrsIn,
                      RahtLists& ref);

// Merges the siblings whose codes differ only below bit `level`; returns
// the number left.  With withRef the reference lists follow the decisions
// made on the current ones.
int32_t reduceLevel(int32_t level, int32_t numNodes, int32_t numAttrs, RahtLists& cur,
                    RahtLists& ref, bool withRef);

// Undoes the reduceLevel at `level` that removed `count` nodes; the lists
// have been enlarged by count entries and the stacks hold the removed nodes
// on top.  The stacks are read, not shrunk.
void expandLevel(int32_t level, int32_t count, int32_t numAttrs, RahtLists& cur,
                 RahtLists& ref, bool withRef);

}  // namespace zel
