#pragma once

#include <cstdint>
#include <vector>

#include "entropy/entropydirac.h"
#include "geometry/trisoup/geometry_trisoup_segments.h"
#include "syntax/hls.h"

namespace zel {

// The presence flag and vertex of every unique segment (in the order of
// determineTrisoupNeighbours), coded right after the octree data of the
// brick.  A vertex is its position along the segment in steps of
// 2^bitDropped, in node size log2 - bitDropped bits.  Every call starts
// its contexts afresh.

// Appends one flag per segment and one vertex per set flag.  Throws
// std::runtime_error when the header's segment count is not the number of
// patterns (damaged data); the entropy decoder's errors pass through.
void decodeTrisoupVertices(
  std::vector<bool>& segind, std::vector<uint8_t>& vertices,
  const std::vector<uint16_t>& segmentPatterns,
  const std::vector<TrisoupNeighbourSlots>& segmentNeighbours, int bitDropped,
  const GeometryParameterSet& gps, const GeometryBrickHeader& gbh,
  EntropyDecoderWrapper& arithmeticDecoder);

// The encoder's twin: codes the given flags and vertices.  The header's
// segment count must already be the number of patterns.
void encodeTrisoupVertices(
  const std::vector<bool>& segind, const std::vector<uint8_t>& vertices,
  const std::vector<uint16_t>& segmentPatterns,
  const std::vector<TrisoupNeighbourSlots>& segmentNeighbours, int bitDropped,
  const GeometryParameterSet& gps, const GeometryBrickHeader& gbh,
  EntropyEncoderWrapper* arithmeticEncoder);

}  // namespace zel
