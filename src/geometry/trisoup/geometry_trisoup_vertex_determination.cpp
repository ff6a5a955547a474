/*
 * Turns the points of a slice into one flag per unique segment and one quantised vertex per set
 * flag. Each block gathers counts and position sums for its twelve edges, and the records of all
 * blocks go into one list. Sorting that list brings together the records that different blocks
 * made for the same segment, and one pass merges them and picks the vertex. Leaf blocks must come
 * before border blocks, because a border edge is kept only if a leaf has already entered it in the
 * set.
 */
#include "geometry/trisoup/geometry_trisoup_vertex_determination.h"

#include <algorithm>
#include <array>
#include <bit>
#include <iostream>
#include <limits>
#include <unordered_set>

#include "geometry/trisoup/geometry_trisoup.h"
#include "geometry/trisoup/geometry_trisoup_raycast.h"
#include "geometry/trisoup/geometry_trisoup_tables.h"

namespace zel {

// Only the end points are hashed: index and counts differ between blocks that share a segment, and
// equal segments must hash alike. Coordinates are sign-extended and then shifted as unsigned
// values, so negative ones are well defined.
size_t
SegmentHash::operator()(const TrisoupSegmentEnc& s) const
{
  auto w = [](int v) { return uint64_t(int64_t(v)); };
  return size_t(
    w(s.start[0]) ^ (w(s.start[1]) << 1) ^ (w(s.start[2]) << 2) ^ (w(s.end[0]) << 3)
    ^ (w(s.end[1]) << 4) ^ (w(s.end[2]) << 5));
}

namespace {

// Which sides of its block an edge lies on: its axis, and per transverse
// axis whether it lies on the far side (coordinate = the block's size).
struct EdgeSides {
  int axis;
  int transverse[2];
  bool far[2];
};

std::array<EdgeSides, 12>
edgeSides()
{
  std::array<EdgeSides, 12> sides;
  for (int e = 0; e < 12; e++) {
    const int a = kTrisoupEdgeCorners[e][0], b = kTrisoupEdgeCorners[e][1];
    EdgeSides& s = sides[size_t(e)];
    // The two corner numbers differ in a single bit, whose position is the axis: corners 1 and 5
    // give 1 ^ 5 = 4, so axis 2.
    s.axis = std::countr_zero(unsigned(a ^ b));
    for (int j = 0; j < 2; j++) {
      const int t = kTrisoupAxisPair[s.axis][j];
      s.transverse[j] = t;
      // Both corners agree on the transverse axes, so the first one alone tells the side.
      s.far[j] = (a >> t) & 1;
    }
  }
  return sides;
}

const std::array<EdgeSides, 12> kEdgeSides = edgeSides();

bool
fitsInt(int64_t v)
{
  return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
}

// The twelve edge records of one block, and the points gathered on them.
class BlockEdges {
public:
  // False for an edge whose coordinates leave the 32-bit range: such an
  // edge (of a border block far beyond the slice) is no leaf's edge.
  bool valid[12];
  TrisoupSegmentEnc records[12];

  BlockEdges(
    const Vec3<int64_t>& origin, const Vec3<int64_t>& widths, int blockNumber,
    int distance)
    : origin_(origin), widths_(widths), distance_(distance)
  {
    for (int e = 0; e < 12; e++) {
      TrisoupSegmentEnc& r = records[e];
      valid[e] = true;
      for (int k = 0; k < 3; k++) {
        const int64_t from = origin[k] + widths[k] * ((kTrisoupEdgeCorners[e][0] >> k) & 1);
        const int64_t to = origin[k] + widths[k] * ((kTrisoupEdgeCorners[e][1] >> k) & 1);
        // Once one coordinate fails, valid stays false and the remaining ones are stored as 0, so
        // no out-of-range value is narrowed to int.
        valid[e] = valid[e] && fitsInt(from) && fitsInt(to);
        r.start[k] = valid[e] ? int(from) : 0;
        r.end[k] = valid[e] ? int(to) : 0;
      }
      r.index = 12 * blockNumber + e;
      r.uniqueIndex = -1;
      r.vertex = -1;
    }
  }

  void add(const Vec3<int>& p)
  {
    // Per axis: on the near or far side's line, near the near or far side.
    bool onNear[3], onFar[3], nearNear[3], nearFar[3];
    int64_t c[3];
    for (int k = 0; k < 3; k++) {
      c[k] = int64_t(p[k]) - origin_[k];
      const int64_t s = widths_[k];
      // With width 8 and distance 2, offset 0 is on the near line and 7 on the far one, while 0 to
      // 1 and 6 to 7 count as near. The tests are one-sided, so a point beyond the block still
      // counts for the side it passed.
      onNear[k] = c[k] < 1;
      onFar[k] = c[k] > s - 2;
      nearNear[k] = c[k] < distance_;
      nearFar[k] = c[k] > s - distance_ - 1;
    }
    for (int e = 0; e < 12; e++) {
      const EdgeSides& s = kEdgeSides[size_t(e)];
      const int t0 = s.transverse[0], t1 = s.transverse[1];
      const bool near = (s.far[0] ? nearFar[t0] : nearNear[t0])
        && (s.far[1] ? nearFar[t1] : nearNear[t1]);
      // The on-edge test is reached only by near points, so a point on the line enters both pairs
      // of sums.
      if (!near)
        continue;
      TrisoupSegmentEnc& r = records[e];
      const int64_t along = c[s.axis];
      r.nearCount++;
      r.nearSum += along;
      if ((s.far[0] ? onFar[t0] : onNear[t0]) && (s.far[1] ? onFar[t1] : onNear[t1])) {
        r.onEdgeCount++;
        r.onEdgeSum += along;
      }
    }
  }

private:
  Vec3<int64_t> origin_;
  Vec3<int64_t> widths_;
  int64_t distance_;
};

}  // namespace

void
determineTrisoupVertices(
  const ringbuf<ZELOctree3Node>& leaves, std::vector<bool>& segind,
  std::vector<uint8_t>& vertices, const ZELPointSet3& pointCloud,
  const GeometryParameterSet& gps, const GeometryBrickHeader& gbh, int blockWidth,
  int bitDropped, int distanceSearchEncoder,
  const std::vector<ZELOctree3Node>& borderBlocks, const ZELPointSet3& borderPoints,
  const std::vector<int>& borderIndexes)
{
  const Box3<int64_t> sliceBox = trisoupSliceBox(gbh);
  std::cout << "SliceBB: " << sliceBox.min[0] << ' ' << sliceBox.min[1] << ' '
            << sliceBox.min[2] << ' ' << sliceBox.max[0] << ' ' << sliceBox.max[1] << ' '
            << sliceBox.max[2] << std::endl;

  std::unordered_set<TrisoupSegmentEnc, SegmentHash> leafSegments;
  leafSegments.max_load_factor(1);
  leafSegments.reserve(12 * leaves.size());
  std::vector<TrisoupSegmentEnc> entries;
  entries.reserve(12 * (leaves.size() + borderBlocks.size()));

  int blockNumber = 0;
  forEachTrisoupNode(leaves, [&](const ZELOctree3Node& leaf) {
    Vec3<int> start, widths, corners[8];
    nonCubicNode(gps, gbh, leaf.pos, blockWidth, sliceBox, start, widths, corners);
    BlockEdges block(
      Vec3<int64_t>(start), Vec3<int64_t>(widths), blockNumber++, distanceSearchEncoder);
    for (uint32_t i = leaf.start; i < leaf.end; i++)
      block.add(pointCloud[i]);
    for (const auto& r : block.records) {
      entries.push_back(r);
      leafSegments.insert(r);
    }
  });

  for (const auto& border : borderBlocks) {
    Vec3<int64_t> start, widths;
    nonCubicNodeExtent(gps, gbh, border.pos, blockWidth, sliceBox, start, widths);
    BlockEdges block(start, widths, blockNumber++, distanceSearchEncoder);
    for (uint32_t i = border.start; i < border.end; i++)
      block.add(borderPoints[size_t(borderIndexes[i])]);
    // Edges that no leaf has are dropped, so border points can move or create a vertex but never
    // add a segment.
    for (int e = 0; e < 12; e++)
      if (block.valid[e] && leafSegments.count(block.records[e]))
        entries.push_back(block.records[e]);
  }

  // The merge below needs equal segments side by side, and this order is also that of the appended
  // flags.
  std::sort(entries.begin(), entries.end());

  // Vertices in steps of 2^bitDropped, held to the bits that code them:
  // points that quantised node positions leave beyond their block could
  // otherwise give a vertex past the segment's end.
  const int nbits = std::countr_zero(unsigned(blockWidth)) - bitDropped;
  const int64_t maxVertex = (int64_t(1) << nbits) - 1;
  for (size_t i = 0; i < entries.size();) {
    int64_t C1 = 0, S1 = 0, C2 = 0, S2 = 0;
    size_t j = i;
    // Equal segments have the same end points, so positions measured from the origins of different
    // blocks can be added directly.
    for (; j < entries.size() && entries[j] == entries[i]; j++) {
      C1 += entries[j].onEdgeCount;
      S1 += entries[j].onEdgeSum;
      C2 += entries[j].nearCount;
      S2 += entries[j].nearSum;
    }
    i = j;

    // One point on the line is enough, while points merely near it must be at least two. Either
    // way C2 is above 0, so the division below is defined.
    const bool present = C1 > 0 || C2 > 1;
    segind.push_back(present);
    if (!present)
      continue;
    // The mean has 10 fractional bits in units of 2^bitDropped; an on-edge point weighs 3 in it,
    // being in both sums, and a near one 1. The next line adds half a voxel and drops the
    // fraction: with bitDropped 1, an average of 5 gives 2560, then 2816 >> 10 = 2.
    const int64_t mean = ((S2 + 2 * S1) * (int64_t(1) << (10 - bitDropped))) / (C2 + 2 * C1);
    const int64_t v = (mean + (int64_t(1) << (9 - bitDropped))) >> 10;
    vertices.push_back(uint8_t(std::clamp<int64_t>(v, 0, maxVertex)));
  }
}

}  // namespace zel
