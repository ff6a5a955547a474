#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zel {

// The kind of one payload of the bitstream; its low byte is the first byte
// of the payload's frame.  Held as a plain 32-bit value because a reader
// stores whatever type byte arrives (including the end-of-file value) and
// leaves the judgement to the decoder.
enum PayloadType : int32_t {
  kSequenceParameterSet = 0,
  kGeometryParameterSet = 1,
  kGeometryBrick = 2,
  kAttributeParameterSet = 3,
  kAttributeBrick = 4,
  kTileInventory = 5,
  kFrameBoundaryMarker = 6,
  kConstantAttribute = 7,
  kAttributeParamInventory = 8,
  kUserData = 9,
};

// The bytes of one payload together with its type.  Syntax writers append
// to the end of the vector, which is what lets a back-insert iterator over
// it serve as a bit writer's output.
struct PayloadBuffer : public std::vector<char> {
  // Small parameter sets and headers are written bit by bit; reserving
  // ahead keeps those appends from reallocating.
  static constexpr std::size_t kReservedBytes = 4096;

  PayloadType type = kSequenceParameterSet;

  PayloadBuffer() { reserve(kReservedBytes); }
  explicit PayloadBuffer(PayloadType t) : type(t) { reserve(kReservedBytes); }
};

}  // namespace zel
