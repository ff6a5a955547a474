#include "codec/bi_prediction.h"

#include <algorithm>
#include <stdexcept>

namespace zel {

void
HierarchicalGOFParams::GenerateList(
  int lo, int hi, int levelLo, int levelHi, int step)
{
  if (hi - lo < 2)
    return;
  if (lo < 0 || size_t(hi) >= referenceCounts.size())
    throw std::out_of_range("group-of-frames plan beyond its reference counts");

  const int mid = (lo + hi) / 2;
  const int level = step + std::max(levelLo, levelHi);
  codingOrder.push_back(mid);
  referencePairs.push_back(lo);
  referencePairs.push_back(hi);
  referenceCounts[lo] += 1;
  referenceCounts[hi] += 1;
  levels.push_back(level);

  GenerateList(lo, mid, levelLo, level, step);
  GenerateList(mid, hi, level, levelHi, step);
}

void
HierarchicalGOFParams::planEncoderGroup(int n)
{
  if (n < 0)
    throw std::out_of_range("negative distance between anchors");
  codingOrder.clear();
  referencePairs.clear();
  levels.clear();
  referenceCounts.assign(size_t(n) + 1, 0);
  referenceCounts[n] += 1;
  if (n >= 2)
    GenerateList(0, n, 1, 1, 1);
}

}  // namespace zel
