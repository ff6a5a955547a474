/*
 * Finds the unique edge segments of a set of equal cubic leaf blocks and describes the
 * surroundings of each. determineTrisoupNeighbours lists every block's edges with their collinear
 * neighbours, sorts the list by trisoupSegmentKey so that equal segments meet, and merges each
 * group into one pattern and one set of slots. Groups that are no block's own edge are dropped.
 */
#include "geometry/trisoup/geometry_trisoup_segments.h"

#include <algorithm>

#include "geometry/trisoup/geometry_trisoup_tables.h"

namespace zel {

uint64_t
trisoupSegmentKey(const Vec3<int>& p)
{
  return (uint64_t(int64_t(p[0])) << 42) | (uint64_t(int64_t(p[1])) << 21)
    | uint64_t(int64_t(p[2]));
}

namespace {

Vec3<int>
cornerOffset(int k, int w)
{
  return Vec3<int>(k & 1, (k >> 1) & 1, (k >> 2) & 1) * w;
}

bool
hasLeafBits(uint16_t pattern)
{
  // Without a bit in 0-3 the group holds only places before or after some edge.
  return (pattern & 0xF) != 0;
}

}  // namespace

void
determineTrisoupNeighbours(
  const ringbuf<ZELOctree3Node>& nodes, std::vector<uint16_t>& segmentPatterns,
  std::vector<TrisoupNeighbourSlots>& segmentNeighbours, int blockWidth)
{
  segmentPatterns.clear();
  const int w = blockWidth;

  // Per block its 12 edges (entries 0-11), the collinear segments just
  // before them (12-23) and just after them (24-35).  The shift by one
  // block keeps the segments before blocks at 0 non-negative.
  std::vector<TrisoupSegmentNeighbours> entries;
  entries.reserve(36 * nodes.size());
  int block = 0;
  forEachTrisoupNode(nodes, [&](const ZELOctree3Node& node) {
    const Vec3<int> q = node.pos + Vec3<int>(w);
    for (int e = 0; e < 12; e++) {
      const Vec3<int> from = cornerOffset(kTrisoupEdgeCorners[e][0], w);
      const Vec3<int> step = cornerOffset(kTrisoupEdgeCorners[e][1], w) - from;
      const uint16_t own = kTrisoupEdgePattern[e];
      const uint16_t leaf = own & 0xF;
      const int base = 36 * block;
      entries.push_back({q + from, q + from + step, base + e, own});
      // Seen from the segment before, this edge is the next one, so the leaf bit moves to bits
      // 4-7; for the segment after, it is the previous one, in bits 8-11.
      entries.push_back({q + from - step, q + from, base + 12 + e, uint16_t(leaf << 4)});
      entries.push_back({q + from + step, q + from + step + step, base + 24 + e,
                         uint16_t(leaf << 8)});
    }
    block++;
  });
  if (entries.empty())
    return;

  std::sort(entries.begin(), entries.end());

  std::vector<int> entryToSegment(entries.size(), -1);
  int count = 0;
  TrisoupNeighbourSlots slots;
  slots.fill(-1);
  uint16_t merged = entries[0].pattern;
  const auto closeGroup = [&] {
    if (!hasLeafBits(merged))
      return;  // a dropped group keeps what it wrote in slot 0
    segmentPatterns.push_back(merged);
    segmentNeighbours.push_back(slots);
    count++;
    slots.fill(-1);
  };

  for (size_t i = 0; i < entries.size(); i++) {
    const auto& entry = entries[i];
    if (i > 0) {
      const auto& prev = entries[i - 1];
      if (entry.start == prev.start && entry.end == prev.end) {
        merged |= entry.pattern;
      } else {
        closeGroup();
        merged = entry.pattern;
      }
    }
    // count is the number the current group receives if it is kept.
    entryToSegment[size_t(entry.index)] = count;

    if (entry.pattern >= 0x0100 && entry.pattern <= 0x0800) {
      // The segment after an own edge follows that edge's segment.
      const int s = entryToSegment[size_t(entry.index - 24)];
      if (s != -1)
        slots[0] = s;
    } else if ((entry.pattern & 0x0FFF) <= 8) {
      // Own edges only: the entries before an edge carry 0x10 or more.
      const int e = entry.index % 12;
      const int b = entry.index - e;
      for (int j = 0; j < 11; j++) {
        const int m = kTrisoupLocalEdgeIndex[11 * e + j];
        if (m == -1)
          break;
        slots[size_t(kTrisoupNeighbourSlot[11 * e + j])] = entryToSegment[size_t(b + m)];
      }
    }
  }
  // No later entry follows to close the last group.
  closeGroup();
}

}  // namespace zel
