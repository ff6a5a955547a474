#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zel {

template <typename T>
class ringbuf;

// A position in a ringbuf.  Positions count every element ever appended,
// so an iterator stays valid while the ring grows its storage; the slot it
// names is the position modulo the storage size.
template <typename T>
class ring_iterator {
public:
  ring_iterator() = default;
  ring_iterator(ringbuf<T>* ring, uint64_t idx) : ring_(ring), idx_(idx) {}

  T& operator*() const { return ring_->slot(idx_); }
  T* operator->() const { return &ring_->slot(idx_); }

  ring_iterator& operator++()
  {
    ++idx_;
    return *this;
  }
  ring_iterator operator++(int)
  {
    ring_iterator t = *this;
    ++idx_;
    return t;
  }

  friend bool operator==(const ring_iterator& a, const ring_iterator& b)
  {
    return a.idx_ == b.idx_;
  }

  // Number of elements from a to b.
  friend ptrdiff_t operator-(const ring_iterator& b, const ring_iterator& a)
  {
    return ptrdiff_t(b.idx_ - a.idx_);
  }

private:
  ringbuf<T>* ring_ = nullptr;
  uint64_t idx_ = 0;
};

// The first-in, first-out queue of the octree walks.  A ring created with
// capacity N holds at most N - 1 elements; appending to a full ring throws.
// Storage comes in chunks of 4096 elements, made as elements arrive and
// reused as the ring moves on, so that a capacity taken from a stream
// costs nothing until the data actually fills the queue, and the memory
// follows the elements held at once (a level and the next), not twice the
// most ever held.
template <typename T>
class ringbuf {
public:
  using iterator = ring_iterator<T>;

  ringbuf() = default;
  explicit ringbuf(size_t capacity) : capacity_(capacity) {}

  ringbuf(const ringbuf&) = delete;
  ringbuf& operator=(const ringbuf&) = delete;
  ringbuf(ringbuf&&) noexcept = default;
  ringbuf& operator=(ringbuf&&) noexcept = default;

  size_t capacity() const { return capacity_; }
  size_t size() const { return size_t(wr_ - rd_); }
  bool empty() const { return wr_ == rd_; }

  // Appends a default-constructed element and returns it.
  T& emplace_back()
  {
    if (size() + 1 >= capacity_)
      throw std::runtime_error("node queue capacity exceeded");
    if (!(wr_ & kChunkMask))
      makeChunkFor(wr_);
    T& e = slot(wr_++);
    e = T();
    return e;
  }

  T& front() { return slot(rd_); }
  const T& front() const { return const_cast<ringbuf*>(this)->slot(rd_); }
  T& back() { return slot(wr_ - 1); }
  void pop_front() { ++rd_; }

  iterator begin() { return iterator(this, rd_); }
  iterator end() { return iterator(this, wr_); }

private:
  friend class ring_iterator<T>;

  static constexpr int kChunkLog2 = 12;
  static constexpr uint64_t kChunkMask = (uint64_t(1) << kChunkLog2) - 1;

  T& slot(uint64_t idx)
  {
    return chunks_[size_t(idx >> kChunkLog2) & (chunks_.size() - 1)][size_t(idx & kChunkMask)];
  }

  // Chunk c holds positions c * 4096 onwards in slot c modulo the number
  // of slots, which doubles when the live chunks would not fit.
  void makeChunkFor(uint64_t idx)
  {
    const uint64_t first = rd_ >> kChunkLog2, last = idx >> kChunkLog2;
    if (last - first + 1 > chunks_.size()) {
      const size_t n = chunks_.empty() ? 1 : 2 * chunks_.size();
      std::vector<std::unique_ptr<T[]>> next(n);
      for (uint64_t c = first; c < last; c++)
        next[size_t(c) & (n - 1)] = std::move(chunks_[size_t(c) & (chunks_.size() - 1)]);
      // Chunks no element uses any more serve the slots still empty.
      size_t spare = 0;
      for (auto& chunk : chunks_) {
        if (!chunk)
          continue;
        while (next[spare])
          spare++;
        next[spare] = std::move(chunk);
      }
      chunks_.swap(next);
    }
    auto& chunk = chunks_[size_t(last) & (chunks_.size() - 1)];
    if (!chunk)
      chunk = std::make_unique<T[]>(size_t(1) << kChunkLog2);
  }

  std::vector<std::unique_ptr<T[]>> chunks_;
  size_t capacity_ = 0;
  uint64_t rd_ = 0;
  uint64_t wr_ = 0;
};

}  // namespace zel
