#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "entropy/entropydirac.h"

namespace zel {

// The octree data of a brick coded in several entropy streams: the
// streams follow each other without lengths, and a single decoder reads
// them one after another, restarting at each boundary.
//
// In the 256-byte chunk layout the last chunk of a stream is short, while
// the decoder reads chunks of 256 bytes; so the join moves the bypass
// bytes of that chunk to the end of its 256-byte window, and the restart
// moves the bytes of the next stream back before it resumes.

// Joins the streams, in order, into the brick's octree data.
std::vector<uint8_t>
joinOctreeStreams(const std::vector<std::vector<uint8_t>>& streams, bool bypassStream);

// Stops every coder and joins their streams.
std::vector<uint8_t> joinOctreeStreams(
  std::vector<std::unique_ptr<EntropyEncoderWrapper>>& coders, bool bypassStream);

// Moves a decoder from the end of one stream to the start of the next.  In
// the chunk layout it works on a copy of the remaining data, which the
// decoder keeps alive: data coded after the octree (trisoup vertices) is
// read from it after the octree walk has ended.
class OctreeStreamRestarter {
public:
  void restart(EntropyDecoderWrapper& decoder);
};

}  // namespace zel
