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

// The contexts one segment codes with, from its pattern and from the
// vertices of the earlier segments in its slots (segmentVertex: per
// earlier segment its vertex or -1).  The flag codes in the presence map
// at (presence1, presence2); vertex bit 1 in the first-bit map at (bit1,
// q), bit 2 in the second-bit map at (bit2, 2q + bit 1), bit 3 with plain
// context bit3 + the two bits before; the rest bypass.
struct TrisoupVertexContexts {
  int presence1 = 0;
  int presence2 = 0;
  int bit1 = 0;
  int q = 0;
  int bit2 = 0;
  int bit3 = 0;
};

TrisoupVertexContexts trisoupVertexContexts(
  uint16_t pattern, const TrisoupNeighbourSlots& slots,
  const std::vector<int>& segmentVertex, int nbits);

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
