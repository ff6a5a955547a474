#pragma once

#include <cstddef>
#include <cstdint>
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
// Storage is allocated as elements arrive, so a capacity taken from a
// stream costs nothing until the data actually fills the queue.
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
    if (size() == buf_.size())
      grow();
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

  T& slot(uint64_t idx) { return buf_[size_t(idx) & (buf_.size() - 1)]; }

  void grow()
  {
    size_t n = buf_.empty() ? 64 : 2 * buf_.size();
    std::vector<T> next(n);
    for (uint64_t i = rd_; i != wr_; i++)
      next[size_t(i) & (n - 1)] = std::move(slot(i));
    buf_.swap(next);
  }

  std::vector<T> buf_;
  size_t capacity_ = 0;
  uint64_t rd_ = 0;
  uint64_t wr_ = 0;
};

}  // namespace zel
