#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "core/Vec3.h"

namespace zel {

// The positions of one cloud with its optional per-point attribute streams.
// A plain container: it never sorts, deduplicates or validates.
class ZELPointSet3 {
public:
  using PointType = Vec3<int32_t>;
  using ColorType = Vec3<uint16_t>;  // held in the order G, B, R

  std::vector<PointType> positions;
  std::vector<ColorType> colors;
  std::vector<uint16_t> reflectances;
  std::vector<uint8_t> frameIndexes;
  bool colorsPresent = false;
  bool reflectancesPresent = false;
  bool frameIndexesPresent = false;
  std::vector<int32_t> laserAngles;
  bool laserAnglesPresent = false;

  // One point of a set: the set and an index.
  class Proxy {
  public:
    Proxy(ZELPointSet3* set, size_t index) : set_(set), index_(index) {}

    PointType& position() const { return set_->positions[index_]; }
    ColorType& color() const { return set_->colors[index_]; }
    uint16_t& reflectance() const { return set_->reflectances[index_]; }
    int32_t& laserAngle() const { return set_->laserAngles[index_]; }
    size_t index() const { return index_; }
    ZELPointSet3* set() const { return set_; }

    // Exchanges the two points behind the proxies, as swapPoints does.
    friend void swap(Proxy a, Proxy b) { a.set_->swapPoints(a.index_, b.index_); }

  private:
    ZELPointSet3* set_;
    size_t index_;
  };

  class iterator {
  public:
    using iterator_category = std::random_access_iterator_tag;
    using difference_type = std::ptrdiff_t;
    using value_type = Proxy;
    using reference = Proxy;
    using pointer = void;

    iterator() = default;
    iterator(ZELPointSet3* set, size_t index) : set_(set), index_(index) {}

    Proxy operator*() const { return Proxy(set_, index_); }
    Proxy operator[](difference_type n) const { return Proxy(set_, index_ + n); }

    iterator& operator++() { ++index_; return *this; }
    iterator& operator--() { --index_; return *this; }
    iterator operator++(int) { iterator t = *this; ++index_; return t; }
    iterator operator--(int) { iterator t = *this; --index_; return t; }
    iterator& operator+=(difference_type n) { index_ += n; return *this; }
    iterator& operator-=(difference_type n) { index_ -= n; return *this; }
    friend iterator operator+(iterator a, difference_type n) { return a += n; }
    friend iterator operator+(difference_type n, iterator a) { return a += n; }
    friend iterator operator-(iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const iterator& a, const iterator& b)
    {
      return difference_type(a.index_) - difference_type(b.index_);
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.index_ == b.index_; }
    friend auto operator<=>(const iterator& a, const iterator& b) { return a.index_ <=> b.index_; }

    friend void iter_swap(iterator a, iterator b) { a.set_->swapPoints(a.index_, b.index_); }

    size_t index() const { return index_; }

  private:
    ZELPointSet3* set_ = nullptr;
    size_t index_ = 0;
  };

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, positions.size()); }

  size_t getPointCount() const { return positions.size(); }
  size_t pointCount() const { return positions.size(); }

  PointType& operator[](size_t i) { return positions[i]; }
  const PointType& operator[](size_t i) const { return positions[i]; }

  ColorType& getColor(size_t i) { return colors[i]; }
  const ColorType& getColor(size_t i) const { return colors[i]; }
  uint16_t& getReflectance(size_t i) { return reflectances[i]; }
  const uint16_t& getReflectance(size_t i) const { return reflectances[i]; }
  uint8_t& getFrameIndex(size_t i) { return frameIndexes[i]; }
  const uint8_t& getFrameIndex(size_t i) const { return frameIndexes[i]; }
  int32_t& getLaserAngle(size_t i) { return laserAngles[i]; }
  const int32_t& getLaserAngle(size_t i) const { return laserAngles[i]; }

  bool hasColors() const { return colorsPresent; }
  bool hasReflectances() const { return reflectancesPresent; }
  bool hasFrameIndexes() const { return frameIndexesPresent; }
  bool hasLaserAngles() const { return laserAnglesPresent; }

  // A stream switched on is sized to the points (new entries zero); one
  // switched off gives its storage back.
  void setColorsPresent(bool present);
  void setReflectancesPresent(bool present);
  void setFrameIndexesPresent(bool present);
  void setLaserAnglesPresent(bool present);

  // Takes over other's colour, reflectance and laser-angle streams (not
  // its frame indexes).
  void adoptAttributes(const ZELPointSet3& other);

  void resize(size_t count);
  // Gives back the storage beyond the points held.
  void shrinkToFit();
  void append(const ZELPointSet3& other);
  // As append, but into a set without points other's storage is taken
  // instead of copied; other is left empty either way.
  void append(ZELPointSet3&& other);
  void clear();
  // Empties the set and gives its storage back; the streams it carries
  // stay.
  void release();

  // Exchanges two points with every stream that this set carries.
  void swapPoints(size_t i, size_t j);

  Box3<int32_t> computeBoundingBox() const;
};

}  // namespace zel
