/*
 * Cuts a cloud into slices of point indexes. uniformGeom, uniformSquare and octreeDepth each sort
 * the points into grid cells, give every cell a location, and hand the cells to refine together
 * with the grid's dimensions. There, oversized cells are cut by splitSlice and small neighbouring
 * ones are merged, and the slice list is replaced by the result. Locations must be unique and
 * inside the grid, because refine uses them as table keys. The order of points and slices is part
 * of the result, so the tie rules matter as much as the sizes.
 */
#pragma once

// A deliberately plain model of the grid slicing methods and the slice
// refinement: dense tables sized by the grid, a quadratic selection sort,
// list erasures and full exchange passes, exactly as the procedure reads.
// It is only usable on small clouds; the tests compare the production
// code (sparse tables, tree-based ordering) against it slice by slice.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/PointSet3.h"
#include "processing/partitioning.h"

namespace ref {

using zel::Partition;
using zel::PartitionParams;
using zel::Vec3;
using zel::ZELPointSet3;

// One grid cell, found again through its location. The index lists are filled for a group's first
// cell only; cells merged in later carry just counts and location.
struct Node {
  int pointCount = 0;
  int partitionIndex = 0;
  Vec3<int> location;
  std::vector<int> pointIndexes, borderPointIndexes, cutPointIndexes;
};

// A group of cells that will become one slice. pointCount is the sum over its cells, and centre is
// the plain mean of their locations, not weighted by points.
struct Nodes {
  int pointCount = 0;
  int borderPointCount = 0;
  double centre[3] = {0, 0, 0};
  std::vector<Node> nodes;
};

// A part holding exactly maxPoints does not count as below, while an empty one does. With a limit
// of 10, sizes 1, 2, 10, 11 give 2/4 and fail; 1, 2, 9, 11 give 3/4 and pass.
inline bool
halfQualified(const std::vector<Partition>& parts, int maxPoints)
{
  if (parts.empty())
    return false;
  int below = 0;
  for (const auto& p : parts)
    if (int64_t(p.pointIndexes.size()) < int64_t(maxPoints))
      below++;
  return double(below) / double(parts.size()) > 0.5;
}

inline int
maxEdgeAxis(const ZELPointSet3& cloud, const std::vector<int>& idx)
{
  if (idx.size() < 2)
    return 0;
  int best = 0;
  int bestRange = -1;
  for (int k = 0; k < 3; k++) {
    int lo = cloud[idx[0]][k], hi = lo;
    for (int i : idx) {
      lo = std::min(lo, cloud[i][k]);
      hi = std::max(hi, cloud[i][k]);
    }
    // The strict comparison gives ties to the lower axis; starting from -1 lets axis 0 win even
    // when its range is 0.
    if (hi - lo > bestRange) {
      bestRange = hi - lo;
      best = k;
    }
  }
  return bestRange == 0 ? 0 : best;
}

// Cuts the group's first cell along its longest axis, sorting that cell's lists in place. The
// caller passes only cells with more than maxPoints points, so there are at least two nominal
// pieces and avg is at least 1.
inline void
splitSlice(
  Nodes& group, std::vector<Nodes>& pieces, const ZELPointSet3& cloud,
  int maxPoints, int blockSize)
{
  Node& cell = group.nodes[0];
  const int axis = ref::maxEdgeAxis(cloud, cell.pointIndexes);
  auto cmp = [&](int a, int b) { return cloud[a][axis] < cloud[b][axis]; };
  // Stability keeps points with equal coordinates in their earlier order, so the cuts and the
  // output order are reproducible.
  std::stable_sort(cell.pointIndexes.begin(), cell.pointIndexes.end(), cmp);
  std::stable_sort(cell.borderPointIndexes.begin(), cell.borderPointIndexes.end(), cmp);
  const auto& a = cell.pointIndexes;
  const auto& b = cell.borderPointIndexes;
  const int n = int(a.size());
  auto coord = [&](int i) { return cloud[i][axis]; };
  const int N = int(std::ceil(double(n) / double(maxPoints)));
  const int avg = n / N;

  std::vector<int> starts;
  // Without alignment the cuts depend on counts alone, and the last piece takes the remainder: 50
  // points with a limit of 8 give N = 7 and avg = 7, so six pieces of 7 and one of 8.
  if (blockSize <= 0) {
    for (int i = 0; i < N; i++)
      starts.push_back(i * avg);
  } else {
    const int B = blockSize;
    std::vector<int> cand{0};
    for (int i = 0; i <= n - 2; i++) {
      int q = coord(a[i]), p = coord(a[i + 1]);
      // A cut may fall before point i + 1 if the gap exceeds B, or if point i sits on the last
      // coordinate of a block and the next one differs. With B = 8, the pairs 7, 9 and 10, 20
      // qualify; 6, 9 does not. Equal coordinates are never separated.
      if (p - q > B || ((q + 1) % B == 0 && p != q))
        cand.push_back(i + 1);
    }
    cand.push_back(n - 1);
    const int target = (maxPoints + avg) / 2;
    starts.push_back(0);
    int last = 0;
    for (size_t k = 1; k < cand.size(); k++) {
      // Once a candidate lies more than target points past the last cut, the cut goes to the
      // candidate before it. With target 7 and candidates 0, 5, 9, 12, the 9 triggers a cut at 5;
      // 12 is then only 7 away, so the starts are 0 and 5.
      if (cand[k] - last > target) {
        starts.push_back(cand[k - 1]);
        last = cand[k - 1];
      }
    }
    // An empty piece (a repeated start) is dropped.
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  }

  const int M = int(starts.size());
  pieces.assign(M, Nodes());
  for (int i = 0; i < M; i++) {
    int end = i + 1 < M ? starts[i + 1] : n;
    Node node;
    node.pointIndexes.assign(a.begin() + starts[i], a.begin() + end);
    pieces[i].nodes.push_back(node);
    pieces[i].pointCount = end - starts[i];
  }
  if (blockSize <= 0)
    return;

  std::vector<int> cut(M);
  for (int k = 1; k < M; k++)
    cut[k] = coord(a[starts[k]]);
  // Each border point lands in exactly one piece: the ranges are half-open between strictly rising
  // cuts, and the outer pieces are unbounded on their far side.
  for (int k = 0; k < M; k++) {
    for (int e : b) {
      bool ok = true;
      if (k >= 1 && !(coord(e) >= cut[k]))
        ok = false;
      if (k < M - 1 && !(coord(e) < cut[k + 1]))
        ok = false;
      if (ok)
        pieces[k].nodes[0].borderPointIndexes.push_back(e);
    }
  }
  // Points within d of a cut are also listed for the piece across it, without leaving their own.
  // For a cut at 16 with d = 8, the lower piece receives coordinates 16 to 23 and the upper one 9
  // to 15.
  const int d = std::min(blockSize, 8);
  for (int i = 0; i < M; i++) {
    auto& out = pieces[i].nodes[0].cutPointIndexes;
    if (i < M - 1)
      for (int j = starts[i + 1]; j < n && coord(a[j]) < cut[i + 1] + d; j++)
        out.push_back(a[j]);
    if (i >= 1) {
      int lo = starts[i];
      while (lo - 1 >= 0 && coord(a[lo - 1]) > cut[i] - d)
        lo--;
      for (int j = lo; j < starts[i]; j++)
        out.push_back(a[j]);
    }
  }
}

// Drops empty slices, orders the rest by size, splits those over the limit, then merges small
// neighbours greedily. slots keeps the original cells by location, so the final point lists can be
// rebuilt from locations alone.
inline void
refine(
  const PartitionParams& params, const ZELPointSet3& cloud, Vec3<int> grid,
  std::vector<Partition>& slices, int blockSize)
{
  const int block = params.safeTrisoupPartionning ? blockSize : 0;
  const int maxPoints = params.sliceMaxPoints;
  auto cellIndex = [&](Vec3<int> l) { return (l[0] * grid[1] + l[1]) * grid[2] + l[2]; };
  std::vector<Partition> slots(size_t(grid[0]) * grid[1] * grid[2]);
  // Holds the position of the owning group plus one; 0 marks a cell that is empty or was split,
  // which therefore cannot be merged.
  std::vector<int> cellMap(slots.size(), 0);
  for (const auto& s : slices)
    slots[cellIndex(s.location)] = s;

  std::vector<Nodes> groups;
  for (size_t i = 0; i < slices.size(); i++) {
    Nodes g;
    g.pointCount = int(slices[i].pointIndexes.size());
    g.borderPointCount = int(slices[i].borderPointIndexes.size());
    for (int k = 0; k < 3; k++)
      g.centre[k] = slices[i].location[k];
    Node node;
    node.pointCount = g.pointCount;
    node.partitionIndex = int(i);
    node.location = slices[i].location;
    node.pointIndexes = slices[i].pointIndexes;
    node.borderPointIndexes = slices[i].borderPointIndexes;
    g.nodes.push_back(node);
    groups.push_back(g);
  }
  groups.erase(
    std::remove_if(groups.begin(), groups.end(), [](const Nodes& g) { return g.pointCount == 0; }),
    groups.end());

  // The swaps make this sort unstable, and that order shows in the result: sizes 2a, 2b, 1 become
  // 1, 2b, 2a.
  if (groups.size() >= 2) {
    for (size_t i = 0; i + 1 < groups.size(); i++) {
      size_t m = i;
      for (size_t j = i + 1; j < groups.size(); j++)
        if (groups[j].pointCount < groups[m].pointCount)
          m = j;
      std::swap(groups[i], groups[m]);
    }
  }

  std::vector<Nodes> pieces;
  std::vector<Nodes> keep;
  for (auto& g : groups) {
    if (g.pointCount > maxPoints) {
      std::vector<Nodes> p;
      splitSlice(g, p, cloud, maxPoints, block);
      pieces.insert(pieces.end(), p.begin(), p.end());
    } else {
      keep.push_back(g);
    }
  }
  groups = keep;
  for (size_t p = 0; p < groups.size(); p++)
    for (const auto& node : groups[p].nodes)
      cellMap[cellIndex(node.location)] = int(p) + 1;

  size_t g = 0;
  // g stays put after a merge, so whichever group now stands there is tried next. Each round
  // either advances g or removes a group, so the loop ends.
  while (g < groups.size()) {
    int x = int(groups[g].centre[0]), y = int(groups[g].centre[1]), z = int(groups[g].centre[2]);
    const int nb[6][3] = {{x - 1, y, z}, {x + 1, y, z}, {x, y - 1, z},
                          {x, y + 1, z}, {x, y, z - 1}, {x, y, z + 1}};
    // The point limit serves as the starting distance but rejects no possible merge: a merge needs
    // a limit of at least 3, and a probed cell is always nearer than 2.5.
    double best = double(maxPoints);
    int cand = -1;
    for (const auto& c : nb) {
      if (c[0] < 0 || c[1] < 0 || c[2] < 0 || c[0] >= grid[0] || c[1] >= grid[1] || c[2] >= grid[2])
        continue;
      int e = cellMap[cellIndex(Vec3<int>(c[0], c[1], c[2]))];
      if (e == 0 || e == int(g) + 1)
        continue;
      int k = e - 1;
      double dx = groups[g].centre[0] - c[0];
      double dy = groups[g].centre[1] - c[1];
      double dz = groups[g].centre[2] - c[2];
      double dist = std::sqrt(dx * dx + dy * dy + dz * dz);
      // On equal distance the later probe wins, so +z beats the others. The combined size must
      // stay strictly below the limit.
      if (dist <= best && groups[g].pointCount + groups[k].pointCount < maxPoints) {
        best = dist;
        cand = k;
      }
    }
    if (cand < 0) {
      g++;
      continue;
    }
    size_t k = size_t(cand);
    for (const auto& node : groups[k].nodes) {
      Node copy;
      copy.pointCount = node.pointCount;
      copy.partitionIndex = node.partitionIndex;
      copy.location = node.location;
      groups[g].nodes.push_back(copy);
    }
    groups[g].pointCount += groups[k].pointCount;
    groups.erase(groups.begin() + k);
    // One pass carries the grown group past smaller ones: 5, 3, 4, 9 becomes 3, 4, 5, 9.
    for (size_t i = g; i + 1 < groups.size(); i++)
      if (groups[i].pointCount > groups[i + 1].pointCount)
        std::swap(groups[i], groups[i + 1]);
    // The erase shifts every group after k, which may lie before g, and the pass above moves
    // groups from g on. Renumbering from the smaller of the two keeps cellMap in step with both.
    for (size_t p = std::min(g, k); p < groups.size(); p++) {
      double sum[3] = {0, 0, 0};
      for (const auto& node : groups[p].nodes) {
        cellMap[cellIndex(node.location)] = int(p) + 1;
        for (int a = 0; a < 3; a++)
          sum[a] += node.location[a];
      }
      for (int a = 0; a < 3; a++)
        groups[p].centre[a] = sum[a] / double(groups[p].nodes.size());
    }
  }

  std::vector<Partition> out;
  for (const auto& grp : groups) {
    Partition s;
    for (const auto& node : grp.nodes) {
      const auto& from = slots[cellIndex(node.location)];
      s.pointIndexes.insert(s.pointIndexes.end(), from.pointIndexes.begin(), from.pointIndexes.end());
    }
    // Only the starting cell's border list survives a merge.
    s.borderPointIndexes = grp.nodes[0].borderPointIndexes;
    out.push_back(s);
  }
  for (const auto& p : pieces) {
    Partition s;
    s.pointIndexes = p.nodes[0].pointIndexes;
    s.borderPointIndexes = p.nodes[0].borderPointIndexes;
    s.cutPointIndexes = p.nodes[0].cutPointIndexes;
    out.push_back(s);
  }
  for (size_t i = 0; i < out.size(); i++) {
    out[i].sliceId = int(i);
    out[i].tileId = -1;
  }
  slices = out;
}

// Bins the longest axis, doubling the bin count until enough bins are below the limit. For points
// at 0 to 7, limit 3 and no alignment, one bin holds 8, two hold 3 and 5, and four of width 1 hold
// 1, 1, 1 and 5, which passes with 3/4.
inline std::vector<Partition>
uniformGeom(const PartitionParams& params, const ZELPointSet3& cloud, int tileId, int boundaryLog2)
{
  auto box = cloud.computeBoundingBox();
  int e[3];
  for (int k = 0; k < 3; k++)
    e[k] = box.max[k] - box.min[k];
  int A = e[1] > e[0] ? 1 : 0;
  if (e[2] > e[A])
    A = 2;
  const int L = e[A], low = box.min[A];
  const int s = std::min({e[0], e[1], e[2]});
  const int G = 1 << boundaryLog2;
  int count = s > 0 ? L / s : 1;
  int width = s > 0 ? s : L;
  auto align = [&](int w) { return w % G != 0 ? (w / G + 1) * G : w; };
  width = align(width);
  std::vector<Partition> slices;
  for (;;) {
    slices.assign(count, Partition());
    for (int k = 0; k < count; k++) {
      slices[k].sliceId = k;
      slices[k].tileId = tileId;
      slices[k].location = Vec3<int>(k, 0, 0);
    }
    for (size_t i = 0; i < cloud.getPointCount(); i++) {
      int c = cloud[i][A];
      int best = 0;
      // Takes the last bin whose lower bound is not above c, so points past the final bin's width
      // still land in it. With three bins of width 32, coordinate 100 goes to bin 2.
      for (int k = 0; k < count; k++)
        if (low + k * width <= c)
          best = k;
      slices[best].pointIndexes.push_back(int(i));
    }
    if (ref::halfQualified(slices, params.sliceMaxPoints))
      break;
    count *= 2;
    width = align(L / count);
  }
  slices.erase(
    std::remove_if(slices.begin(), slices.end(), [](const Partition& p) { return p.pointIndexes.empty(); }),
    slices.end());
  refine(params, cloud, Vec3<int>(count, 1, 1), slices, G);
  return slices;
}

// Lays columns along P and cells along Q, with the shortest extent as cell width. Coordinates must
// start at 0, since they are divided by the width without subtracting the minimum.
inline std::vector<Partition>
uniformSquare(
  const PartitionParams& params, const ZELPointSet3& cloud, int tileId, int boundaryLog2,
  int widthFactor = 1)
{
  auto box = cloud.computeBoundingBox();
  const int eX = box.max[0] - box.min[0], eY = box.max[1] - box.min[1], eZ = box.max[2] - box.min[2];
  int P, Q, w;
  if (eX == eY && eY == eZ) { P = 0; Q = 1; w = eZ; }
  else if (eX == eY && eX > eZ) { P = 0; Q = 1; w = eZ; }
  else if (eX == eZ && eX > eY) { P = 0; Q = 2; w = eY; }
  else if (eY == eZ && eY > eX) { P = 1; Q = 2; w = eX; }
  else if (eX == eY && eX < eZ) { P = 2; Q = 1; w = eX; }
  else if (eX == eZ && eX < eY) { P = 1; Q = 2; w = eX; }
  else if (eY == eZ && eY < eX) { P = 0; Q = 2; w = eY; }
  else {
    int e[3] = {eX, eY, eZ};
    int hi = 0, lo = 0;
    for (int k = 1; k < 3; k++) {
      if (e[k] > e[hi]) hi = k;
      if (e[k] < e[lo]) lo = k;
    }
    P = hi;
    Q = 3 - hi - lo;
    w = e[lo];
  }
  const int e[3] = {eX, eY, eZ};
  // A flat cloud has a shortest extent of 0; the floor of 1 avoids dividing by it.
  const int wp = std::max(1, w) * widthFactor;
  // Counted with the unrounded width. W is never smaller, so c / W stays inside the grid: extents
  // 200 and 45 with width 32 give 7 columns and 2 cells.
  const int nP = e[P] / wp + 1, nQ = e[Q] / wp + 1;
  const int G = 1 << boundaryLog2;
  const int W = wp % G != 0 ? (wp / G + 1) * G : wp;
  const int d = std::min(G, 8);

  std::vector<Partition> slices(size_t(nP) * nQ);
  for (int i = 0; i < nP; i++)
    for (int j = 0; j < nQ; j++) {
      auto& s = slices[size_t(i) * nQ + j];
      s.sliceId = i * nQ + j;
      s.tileId = tileId;
      s.location = Vec3<int>(i, j, 0);
    }
  std::vector<Partition> cols(nP);
  for (size_t p = 0; p < cloud.getPointCount(); p++) {
    int c = cloud[p][P];
    int m = c / W, off = c - m * W;
    cols[m].pointIndexes.push_back(int(p));
    if (off <= d && m > 0)
      cols[m - 1].borderPointIndexes.push_back(int(p));
    if (off >= W - d && m + 1 < nP)
      cols[m + 1].borderPointIndexes.push_back(int(p));
  }
  for (int i = 0; i < nP; i++) {
    auto place = [&](int p, bool border) {
      int c = cloud[p][Q];
      int o = c / W, off = c - o * W;
      auto& cell = slices[size_t(i) * nQ + o];
      (border ? cell.borderPointIndexes : cell.pointIndexes).push_back(p);
      if (off <= d && o > 0)
        slices[size_t(i) * nQ + o - 1].borderPointIndexes.push_back(p);
      if (off >= W - d && o + 1 < nQ)
        slices[size_t(i) * nQ + o + 1].borderPointIndexes.push_back(p);
    };
    for (int p : cols[i].pointIndexes)
      place(p, false);
    // A column's border points are spread along Q as well, so a point near a corner also reaches
    // the diagonal cell. They follow the column's own points, which fixes the list order.
    for (int p : cols[i].borderPointIndexes)
      place(p, true);
  }
  refine(params, cloud, Vec3<int>(nP, nQ, 1), slices, G);
  return slices;
}

inline std::vector<Partition>
octreeDepth(const PartitionParams& params, const ZELPointSet3& cloud, int tileId, bool fixedDepth)
{
  int M = 0;
  for (const auto& p : cloud.positions)
    M = std::max({M, p[0], p[1], p[2]});
  // D is the bit length of the largest coordinate: 7 gives 3, 8 gives 4, and 0 gives 0, leaving a
  // single cell.
  int D = 0;
  while ((M >> D) != 0)
    D++;
  int d = fixedDepth ? params.partitionOctreeDepth : 1;
  d = std::min(d, D);  // the procedure has no meaning past D
  std::vector<Partition> slices;
  int S;
  for (;;) {
    S = 1 << d;
    std::vector<int> count(size_t(S) * S * S, 0);
    auto cellOf = [&](int i) {
      const auto& p = cloud[i];
      // Takes the top d of D bits. With D = 3 and d = 1, coordinate 3 falls in the lower half and
      // 4 in the upper.
      int cx = (p[0] >> (D - d)) & (S - 1), cy = (p[1] >> (D - d)) & (S - 1),
          cz = (p[2] >> (D - d)) & (S - 1);
      return (cx * S + cy) * S + cz;
    };
    for (size_t i = 0; i < cloud.getPointCount(); i++)
      count[cellOf(int(i))]++;
    slices.clear();
    std::vector<int> sliceOf(count.size(), -1);
    for (size_t c = 0; c < count.size(); c++) {
      if (!count[c])
        continue;
      Partition s;
      s.sliceId = int(slices.size());
      s.tileId = tileId;
      // Reverses cellOf: with S = 4, cell 27 is (1, 2, 3), as (1 * 4 + 2) * 4 + 3 = 27.
      s.location = Vec3<int>(int(c) / (S * S), (int(c) / S) % S, int(c) % S);
      sliceOf[c] = int(slices.size());
      slices.push_back(s);
    }
    for (size_t i = 0; i < cloud.getPointCount(); i++)
      slices[sliceOf[cellOf(int(i))]].pointIndexes.push_back(int(i));
    if (ref::halfQualified(slices, params.sliceMaxPoints))
      break;
    if (fixedDepth || d >= D)
      break;
    d++;
  }
  // Block size 0 keeps the cuts unaligned even when safeTrisoupPartionning is set.
  refine(params, cloud, Vec3<int>(S, S, S), slices, 0);
  return slices;
}

}  // namespace ref
