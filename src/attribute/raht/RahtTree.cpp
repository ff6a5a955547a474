#include "attribute/raht/RahtTree.h"

#include <cstddef>

namespace zel {

namespace {

// Adds the sums of node `from` to those of node `to` and pushes them.
void
mergeSums(RahtLists& l, size_t to, size_t from, int32_t numAttrs)
{
  for (int32_t k = 0; k < numAttrs; k++) {
    const int64_t v = l.attrs[from * numAttrs + k];
    l.attrs[to * numAttrs + k] += v;
    l.removedAttrs.push_back(v);
  }
}

void
copyNode(RahtLists& l, size_t to, size_t from, int32_t numAttrs)
{
  if (to == from)
    return;
  l.nodes[to] = l.nodes[from];
  for (int32_t k = 0; k < numAttrs; k++)
    l.attrs[to * numAttrs + k] = l.attrs[from * numAttrs + k];
}

// A member merged into its parent's node: weights add, QP offsets average
// (rounded toward minus infinity), the member goes on the stacks.
void
mergeMember(RahtLists& l, size_t to, size_t from, int32_t numAttrs)
{
  UrahtNode& dst = l.nodes[to];
  const UrahtNode& q = l.nodes[from];
  dst.weight += q.weight;
  dst.qp[0] = (q.qp[0] + dst.qp[0]) >> 1;
  dst.qp[1] = (q.qp[1] + dst.qp[1]) >> 1;
  l.removed.push_back(q);
  mergeSums(l, to, from, numAttrs);
}

// 2^63 apart at most: Morton distances are compared in 128 bits.
__int128
absDiff(int64_t a, int64_t b)
{
  const __int128 d = __int128(a) - b;
  return d < 0 ? -d : d;
}

// The walk of both reductions: a node joins the output node before it when
// it belongs with the previous input node, else starts a new one; the
// first node always starts one, whatever its code.
template <typename SameGroup, typename Merge>
int32_t
compact(int32_t numNodes, int32_t numAttrs, RahtLists& cur, RahtLists* ref,
        SameGroup sameGroup, Merge merge)
{
  if (numNodes <= 0)
    return 0;
  size_t out = 1;
  int64_t prev = cur.nodes[0].pos;
  for (size_t i = 1; i < size_t(numNodes); i++) {
    const int64_t pos = cur.nodes[i].pos;
    if (sameGroup(prev, pos)) {
      merge(cur, out - 1, i);
      if (ref)
        merge(*ref, out - 1, i);
    } else {
      copyNode(cur, out, i, numAttrs);
      if (ref)
        copyNode(*ref, out, i, numAttrs);
      out++;
    }
    prev = pos;
  }
  return int32_t(out);
}

}  // namespace

int32_t
reduceUnique(int32_t numNodes, int32_t numAttrs, RahtLists& cur)
{
  // Points on one code keep the first one's QP offsets.
  return compact(
    numNodes, numAttrs, cur, nullptr, [](int64_t a, int64_t b) { return a == b; },
    [numAttrs](RahtLists& l, size_t to, size_t from) {
      l.nodes[to].weight += l.nodes[from].weight;
      l.removed.push_back(l.nodes[from]);
      mergeSums(l, to, from, numAttrs);
    });
}

void
reduceUnique_ref(int32_t numNodes, int32_t numAttrs, const RahtNodes& nodes,
                 const RahtNodes& refNodesIn, const RahtSums& refAttrsIn, RahtLists& ref)
{
  const size_t n = size_t(numNodes > 0 ? numNodes : 0);
  RahtNodes work(n);
  RahtSums workAttrs(n * numAttrs, 0);
  const size_t refCount = refNodesIn.size();
  size_t r = 0;

  auto take = [&](size_t i, int taken) {
    work[i].weight++;
    for (int32_t k = 0; k < numAttrs; k++)
      workAttrs[i * numAttrs + k] += refAttrsIn[r * numAttrs + k];
    if (taken > 0) {
      ref.removed.push_back(refNodesIn[r]);
      for (int32_t k = 0; k < numAttrs; k++)
        ref.removedAttrs.push_back(refAttrsIn[r * numAttrs + k]);
    }
    r++;
  };

  if (n > 0)
    while (r < refCount && __int128(refNodesIn[r].pos) + 64 < nodes[0].pos)
      r++;

  for (size_t i = 0; i < n; i++) {
    work[i].pos = nodes[i].pos;
    work[i].qp[0] = nodes[i].qp[0];
    work[i].qp[1] = nodes[i].qp[1];
    int taken = 0;
    if (i + 1 < n) {
      const int64_t next = nodes[i + 1].pos;
      while (r < refCount && refNodesIn[r].pos <= next
             && __int128(next) - refNodesIn[r].pos > absDiff(nodes[i].pos, refNodesIn[r].pos))
        take(i, taken++);
    } else {
      // The last node takes the rest up to the first one beyond its window.
      while (r < refCount) {
        const bool beyond = __int128(refNodesIn[r].pos) > __int128(nodes[i].pos) + 64;
        take(i, taken++);
        if (beyond)
          break;
      }
    }
  }
  ref.nodes = std::move(work);
  ref.attrs = std::move(workAttrs);
}

int32_t
reduceLevel(int32_t level, int32_t numNodes, int32_t numAttrs, RahtLists& cur,
            RahtLists& ref, bool withRef)
{
  return compact(
    numNodes, numAttrs, cur, withRef ? &ref : nullptr,
    [level](int64_t a, int64_t b) { return ((a ^ b) >> level) == 0; },
    [numAttrs](RahtLists& l, size_t to, size_t from) { mergeMember(l, to, from, numAttrs); });
}

namespace {

// Restores one side's lists from the back; `merged` are the decisions
// made on the current side (true where the coarse node was a pair).
void
expandSide(const std::vector<bool>& merged, int32_t count, int32_t numAttrs, RahtLists& l)
{
  const size_t K = size_t(numAttrs);
  size_t w = l.nodes.size() - 1;
  size_t r = l.nodes.size() - size_t(count) - 1;
  size_t s = l.removed.size() - 1;
  int64_t sums[3];
  for (size_t step = 0, restored = 0; restored < size_t(count); step++, r--) {
    if (!merged[step]) {
      copyNode(l, w, r, numAttrs);
      w--;
      continue;
    }
    const UrahtNode coarse = l.nodes[r];
    for (size_t k = 0; k < K; k++)
      sums[k] = l.attrs[r * K + k];
    const UrahtNode& member = l.removed[s];
    l.nodes[w] = member;
    for (size_t k = 0; k < K; k++)
      l.attrs[w * K + k] = l.removedAttrs[s * K + k];
    UrahtNode& first = l.nodes[w - 1];
    first = coarse;
    first.weight = coarse.weight - member.weight;
    for (size_t k = 0; k < K; k++)
      l.attrs[(w - 1) * K + k] = sums[k] - l.removedAttrs[s * K + k];
    w -= 2;
    s--;
    restored++;
  }
}

}  // namespace

void
expandLevel(int32_t level, int32_t count, int32_t numAttrs, RahtLists& cur, RahtLists& ref,
            bool withRef)
{
  if (count <= 0)
    return;
  // The decisions, back to front, from the current side only.
  std::vector<bool> merged;
  {
    size_t r = cur.nodes.size() - size_t(count) - 1;
    size_t s = cur.removed.size() - 1;
    for (int32_t restored = 0; restored < count; r--) {
      const bool pair = ((cur.removed[s].pos ^ cur.nodes[r].pos) >> level) == 0;
      merged.push_back(pair);
      if (pair) {
        s--;
        restored++;
      }
    }
  }
  expandSide(merged, count, numAttrs, cur);
  if (withRef)
    expandSide(merged, count, numAttrs, ref);
}

}  // namespace zel
