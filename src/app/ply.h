#pragma once

// Point clouds as PLY files: one vertex element of scalar properties, ASCII
// or binary.  The reader is for outside input: it checks what the header
// declares against what the file holds before trusting it.

#include <array>
#include <string>
#include <vector>

#include "core/PointSet3.h"
#include "core/Vec3.h"
#include "syntax/hls.h"

namespace zel {
namespace ply {

// The PLY property names of position components 0, 1 and 2 of a point set
// (which holds positions in coding axis order).
using PropertyNameMap = std::array<const char*, 3>;

// One row per axis order; rows 0 and 4, and rows 1 and 7, are the same.
extern const PropertyNameMap kAxisOrderToPropertyNames[8];

// The row of kAxisOrderToPropertyNames; throws std::runtime_error for an
// axis order outside 0 to 7.
const PropertyNameMap& axisOrderToPropertyNames(AxisOrder order);

// Reads a PLY file into cloud, each position multiplied by scale and
// truncated towards zero.  Returns false when the file cannot be opened
// (silently) or cannot be accepted (after a message on standard output).
// A body shorter than the vertex count leaves the missing points zero, with
// a warning on standard error.
bool read(
  const std::string& fileName,
  const PropertyNameMap& names,
  double scale,
  ZELPointSet3& cloud);

// Writes cloud with each position written as position * scale + offset:
// float64 positions and one-byte colours when binary, decimal text when
// ASCII.  Returns false when the file could not be written completely.
bool write(
  const ZELPointSet3& cloud,
  const PropertyNameMap& names,
  double scale,
  const Vec3<double>& offset,
  const std::string& fileName,
  bool asAscii);

// Splits str at any of the separator characters; no empty tokens.
void getTokens(const char* str, const char* sep, std::vector<std::string>& tokens);

}  // namespace ply
}  // namespace zel
