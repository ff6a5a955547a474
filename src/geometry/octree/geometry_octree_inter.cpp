/*
 * Forms each node's predicted occupancy by sorting its share of the reference points into
 * children, with the nodes holding only index ranges into the arrays in ref. setUp fills those
 * arrays and setUpRoot hands the root their full extent. For a node, predictOccupancy reorders its
 * ranges in place, countMismatches compares the outcome with the real occupancy, and setUpChild
 * passes sub-ranges on. That order matters: child ranges index the reordered arrays, and
 * setUpChild reads the mismatch counts.
 */
#include "geometry/octree/geometry_octree_inter.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace zel {

namespace {

// With childOffset (4, 4, 0), point (5, 2, 7) has the x bit set and the y bit clear, and z cannot
// contribute, so it falls in child 4.
int
childOfPoint(const Vec3<int>& p, const Vec3<int>& childOffset)
{
  return ((p[0] & childOffset[0]) ? 4 : 0) | ((p[1] & childOffset[1]) ? 2 : 0)
    | ((p[2] & childOffset[2]) ? 1 : 0);
}

// A stable counting sort of [begin, end) into the eight children.
void
sortIntoChildren(
  std::vector<Vec3<int>>& ref, uint32_t begin, uint32_t end, const Vec3<int>& childOffset,
  uint32_t count[8], uint32_t start[8], std::vector<Vec3<int>>& scratch)
{
  for (int c = 0; c < 8; c++)
    count[c] = 0;
  for (uint32_t i = begin; i < end; i++)
    count[childOfPoint(ref[i], childOffset)]++;
  uint32_t pos[8];
  for (int c = 0, acc = 0; c < 8; c++) {
    // start indexes ref and pos indexes scratch. With begin 10 and counts 2, 0, 3, the first three
    // starts are 10, 12, 12 and the positions 0, 2, 2.
    start[c] = begin + uint32_t(acc);
    pos[c] = uint32_t(acc);
    acc += int(count[c]);
  }
  // Zero or one point is already in order, and the counts and starts that callers need are set by
  // now.
  if (end - begin < 2)
    return;
  scratch.resize(end - begin);
  for (uint32_t i = begin; i < end; i++)
    scratch[pos[childOfPoint(ref[i], childOffset)]++] = ref[i];
  std::copy(scratch.begin(), scratch.end(), ref.begin() + begin);
}

int
occupancyOf(const uint32_t count[8])
{
  int occ = 0;
  for (int c = 0; c < 8; c++)
    if (count[c])
      occ |= 1 << c;
  return occ;
}

}  // namespace

void
OctreeInterReferences::setUp(
  const GeometryParameterSet& gps, const GeometryBrickHeader& gbh, const ZELPointSet3& first,
  const ZELPointSet3& second)
{
  inter = gbh.interPredFlag;
  const bool bi = inter && gbh.biPredFlag;
  ref[0].clear();
  ref[1].clear();
  if (!inter)
    return;
  ref[0] = first.positions;
  if (bi)
    ref[1] = second.positions;
  for (auto& r : ref)
    for (auto& p : r)
      for (int k = 0; k < 3; k++)
        p[k] = int32_t(uint32_t(p[k]) - uint32_t(gbh.sliceOrigin[k]));

  sortBoth = bi && !gps.frameMergeEnabled;
  if (bi && gps.frameMergeEnabled) {
    ref[0].insert(ref[0].end(), ref[1].begin(), ref[1].end());
    ref[1].clear();
  }
  // Node ranges are 32-bit indices.
  if (ref[0].size() > UINT32_MAX || ref[1].size() > UINT32_MAX)
    throw std::runtime_error("octree inter prediction: reference of 2^32 points or more");
}

void
OctreeInterReferences::setUpRoot(ZELOctree3Node& root) const
{
  root.predStart = 0;
  root.predEnd = uint32_t(ref[0].size());
  root.predStart2 = 0;
  root.predEnd2 = uint32_t(ref[1].size());
  root.useSecondRef = false;
  root.predMismatchCount = 0;
}

void
OctreeInterReferences::beginLevel(const Vec3<int>& nodeSizeLog2)
{
  // From here on a node sorts only the reference it has chosen; the other one's range becomes
  // empty in its children.
  if (nodeSizeLog2[0] == 0)
    sortBoth = false;
}

NodePrediction
predictOccupancy(
  OctreeInterReferences& refs, const ZELOctree3Node& node, const Vec3<int>& childOffset)
{
  NodePrediction p;
  p.sortBoth = refs.sortBoth;
  p.sorted[0] = refs.sortBoth || !node.useSecondRef;
  p.sorted[1] = refs.sortBoth || node.useSecondRef;
  const uint32_t begin[2] = {node.predStart, node.predStart2};
  const uint32_t end[2] = {node.predEnd, node.predEnd2};
  for (int r = 0; r < 2; r++) {
    for (int c = 0; c < 8; c++)
      p.start[r][c] = begin[r];
    if (p.sorted[r])
      sortIntoChildren(
        refs.ref[r], begin[r], end[r], childOffset, p.count[r], p.start[r], refs.scratch);
  }
  p.predOcc1 = p.sorted[0] ? occupancyOf(p.count[0]) : 0;
  p.predOcc2 = p.sorted[1] ? occupancyOf(p.count[1]) : 0;
  const int predOcc = node.useSecondRef ? p.predOcc2 : p.predOcc1;
  p.predUsed = predOcc != 0 && node.predMismatchCount <= kMaxPredMismatches;
  p.predOcc = p.predUsed ? predOcc : 0;
  return p;
}

void
NodePrediction::countMismatches(int occupancy)
{
  // Each differing bit is one child: occupancy 10110000 against prediction 10010001 differs in two
  // bits, so the count is 2.
  mis1 = sorted[0] ? std::popcount(unsigned(occupancy ^ predOcc1)) : 0;
  mis2 = sorted[1] ? std::popcount(unsigned(occupancy ^ predOcc2)) : 0;
}

void
NodePrediction::setUpChild(const ZELOctree3Node& parent, ZELOctree3Node& child, int i)
{
  // A reference that was not sorted leaves the child an empty range.
  const uint32_t c1 = sorted[0] ? count[0][i] : 0;
  const uint32_t c2 = sorted[1] ? count[1][i] : 0;
  child.predStart = start[0][i];
  child.predEnd = start[0][i] + c1;
  child.predStart2 = start[1][i];
  child.predEnd2 = start[1][i] + c2;

  // A child without points in either reference takes the first. Once a call has copied mis2 into
  // mis1 below, later children with points in both references see a tie and inherit the parent's
  // choice, so the call order affects the result.
  if (!sortBoth)
    child.useSecondRef = parent.useSecondRef;
  else if (!c2)
    child.useSecondRef = false;
  else if (!c1)
    child.useSecondRef = true;
  else if (mis2 != mis1)
    child.useSecondRef = mis2 < mis1;
  else
    child.useSecondRef = parent.useSecondRef;

  // The parent's choice sets the count its children inherit; from then
  // on the two counts agree.
  if (parent.useSecondRef)
    mis1 = mis2;
  child.predMismatchCount = uint8_t(mis1);
}

}  // namespace zel
