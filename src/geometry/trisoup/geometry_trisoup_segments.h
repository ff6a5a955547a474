#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/Vec3.h"
#include "geometry/octree/geometry_octree.h"
#include "geometry/octree/ringbuf.h"

namespace zel {

// Local edge numbers of a block with near corner (x0, y0, z0) and far
// corner (x1, y1, z1):
//   0 x at y0 z0    3 y at x1 z0    6 z at x1 y1    9 y at x0 z1
//   1 y at x0 z0    4 z at x0 y0    7 z at x1 y0   10 x at y1 z1
//   2 x at y1 z0    5 z at x0 y1    8 x at y0 z1   11 y at x1 z1
// Every segment runs from its start to its end along its axis.

// One edge of a leaf block as the reconstruction sees it.
struct TrisoupSegment {
  Vec3<int> start{0, 0, 0};
  Vec3<int> end{0, 0, 0};
  int index = 0;  // 12 x block number + local edge number
  int uniqueIndex = -1;
  int vertex = -1;  // position on the segment; -1: no vertex
};

// One edge of a block, or the collinear segment just before or after it,
// while the segment patterns are gathered.
struct TrisoupSegmentNeighbours {
  Vec3<int> start{0, 0, 0};
  Vec3<int> end{0, 0, 0};
  int index = 0;  // 36 x block number + local entry number
  uint16_t pattern = 0;
};

// The segment order, shared by every list of segments that encoder and
// decoder must agree on: each point packs as (x << 42) | (y << 21) | z of
// its sign-extended coordinates, compared unsigned; start first, then end,
// then index.  Lexicographic while coordinates stay within [0, 2^21).
uint64_t trisoupSegmentKey(const Vec3<int>& p);

inline bool
trisoupSegmentLess(
  const Vec3<int>& s0, const Vec3<int>& e0, int i0, const Vec3<int>& s1,
  const Vec3<int>& e1, int i1)
{
  const uint64_t a = trisoupSegmentKey(s0), b = trisoupSegmentKey(s1);
  if (a != b)
    return a < b;
  const uint64_t c = trisoupSegmentKey(e0), d = trisoupSegmentKey(e1);
  if (c != d)
    return c < d;
  return i0 < i1;
}

inline bool
operator<(const TrisoupSegment& a, const TrisoupSegment& b)
{
  return trisoupSegmentLess(a.start, a.end, a.index, b.start, b.end, b.index);
}

inline bool
operator<(const TrisoupSegmentNeighbours& a, const TrisoupSegmentNeighbours& b)
{
  return trisoupSegmentLess(a.start, a.end, a.index, b.start, b.end, b.index);
}

// The same segment: start and end only.
inline bool
operator==(const TrisoupSegment& a, const TrisoupSegment& b)
{
  return a.start == b.start && a.end == b.end;
}

// Neighbour slots of one unique segment: -1 or the number of an earlier
// unique segment; slot 0 is the previous collinear segment.
using TrisoupNeighbourSlots = std::array<int, 18>;

// Lists the unique edge segments of the leaf blocks of nodes (each a cube
// of blockWidth), in segment order, and gives each its pattern (bits 0-3:
// which of its four blocks are leaves; 4-7 and 8-11: the same for the next
// and previous collinear segment; 13-14: its axis) and its neighbour
// slots.  segmentPatterns is emptied first; segmentNeighbours is appended
// to.
void determineTrisoupNeighbours(
  const ringbuf<ZELOctree3Node>& nodes, std::vector<uint16_t>& segmentPatterns,
  std::vector<TrisoupNeighbourSlots>& segmentNeighbours, int blockWidth);

// Visits the queued nodes in queue order without taking them out.
template <typename F>
void
forEachTrisoupNode(const ringbuf<ZELOctree3Node>& nodes, F&& f)
{
  // The ring offers no const iteration; nothing here writes through it.
  auto& ring = const_cast<ringbuf<ZELOctree3Node>&>(nodes);
  for (auto it = ring.begin(); it != ring.end(); ++it)
    f(*static_cast<const ZELOctree3Node*>(&*it));
}

}  // namespace zel
