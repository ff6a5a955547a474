#pragma once

// An open-addressing table over integer positions, for the tools that
// must find equal positions among many points without a node per entry.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/Vec3.h"

namespace zel {

// Slots of an open-addressing table of cells: each holds the index of a
// point in the caller's array of keys (which point of its cell is up to
// the caller), or -1.  A power of two of at least twice the points keeps
// probe runs short; the keys stay in the caller's array, so an entry is 4
// bytes.
class CellTable {
public:
  explicit CellTable(size_t n)
  {
    size_t size = 16;
    while (size < 2 * n)
      size *= 2;
    slots_.assign(size, -1);
    mask_ = size - 1;
  }

  // The slot of key: the one holding an index whose key equals it, or the
  // empty one where it belongs.
  int32_t& find(const Vec3<int32_t>& key, const std::vector<Vec3<int32_t>>& keys)
  {
    return slots_[slotOf(key, keys)];
  }

  // The index held for key, or -1.
  int32_t lookup(const Vec3<int32_t>& key, const std::vector<Vec3<int32_t>>& keys) const
  {
    return slots_[slotOf(key, keys)];
  }

private:
  size_t slotOf(const Vec3<int32_t>& key, const std::vector<Vec3<int32_t>>& keys) const
  {
    uint64_t h = uint64_t(uint32_t(key[0])) * 0x9e3779b97f4a7c15ull;
    h ^= uint64_t(uint32_t(key[1])) * 0xc2b2ae3d27d4eb4full;
    h ^= uint64_t(uint32_t(key[2])) * 0x165667b19e3779f9ull;
    h ^= h >> 29;
    for (size_t at = size_t(h) & mask_;; at = (at + 1) & mask_) {
      const int32_t slot = slots_[at];
      if (slot < 0 || keys[size_t(slot)] == key)
        return at;
    }
  }

  std::vector<int32_t> slots_;
  size_t mask_ = 0;
};

}  // namespace zel
