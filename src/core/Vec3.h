/*
 * Provides small vectors and boxes for positions, colours and similar triples, plus a hash for
 * using positions as keys. The compound assignments do the element-wise work, and the binary
 * operators apply them to a copy of one operand. Boxes are built from two vectors, which the
 * component-wise min and max can grow point by point. Neither indexes nor the order of box corners
 * are checked.
 */
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <type_traits>

namespace zel {

// A three-component vector.  Arithmetic is element-wise; the ordering is
// lexicographic so that positions can key sorted containers.
template <typename T>
struct Vec3 {
  // The braces zero the components, so a default vector is (0, 0, 0) and containers that grow add
  // zero vectors.
  T data[3]{};

  constexpr Vec3() = default;
  constexpr Vec3(T a, T b, T c) : data{a, b, c} {}
  // Explicit, so a scalar does not silently turn into a vector.
  constexpr explicit Vec3(T a) : data{a, a, a} {}

  // Converts each component with a plain cast, so narrowing can lose digits; explicit makes the
  // caller ask for it.
  template <typename U>
  constexpr explicit Vec3(const Vec3<U>& o)
    : data{T(o[0]), T(o[1]), T(o[2])} {}

  constexpr T& operator[](int i) { return data[i]; }
  constexpr const T& operator[](int i) const { return data[i]; }

  constexpr T& x() { return data[0]; }
  constexpr T& y() { return data[1]; }
  constexpr T& z() { return data[2]; }
  constexpr const T& x() const { return data[0]; }
  constexpr const T& y() const { return data[1]; }
  constexpr const T& z() const { return data[2]; }

  constexpr Vec3& operator+=(const Vec3& o)
  {
    for (int i = 0; i < 3; i++) data[i] += o.data[i];
    return *this;
  }
  constexpr Vec3& operator-=(const Vec3& o)
  {
    for (int i = 0; i < 3; i++) data[i] -= o.data[i];
    return *this;
  }
  constexpr Vec3& operator*=(const Vec3& o)
  {
    for (int i = 0; i < 3; i++) data[i] *= o.data[i];
    return *this;
  }
  // The factor is passed by value, so a component of this same vector may be given: it keeps its
  // old value while data changes.
  constexpr Vec3& operator*=(T s)
  {
    for (int i = 0; i < 3; i++) data[i] *= s;
    return *this;
  }
  // Integer division rounds towards zero while the right shift below rounds down: -3 / 2 gives -1,
  // but -3 >> 1 gives -2. The two are not interchangeable for negative components.
  constexpr Vec3& operator/=(T s)
  {
    for (int i = 0; i < 3; i++) data[i] /= s;
    return *this;
  }
  constexpr Vec3& operator<<=(int s)
  {
    for (int i = 0; i < 3; i++) data[i] <<= s;
    return *this;
  }
  constexpr Vec3& operator>>=(int s)
  {
    for (int i = 0; i < 3; i++) data[i] >>= s;
    return *this;
  }

  friend constexpr Vec3 operator+(Vec3 a, const Vec3& b) { return a += b; }
  friend constexpr Vec3 operator-(Vec3 a, const Vec3& b) { return a -= b; }
  friend constexpr Vec3 operator*(Vec3 a, const Vec3& b) { return a *= b; }
  friend constexpr Vec3 operator*(Vec3 a, T s) { return a *= s; }
  friend constexpr Vec3 operator*(T s, Vec3 a) { return a *= s; }
  friend constexpr Vec3 operator/(Vec3 a, T s) { return a /= s; }
  friend constexpr Vec3 operator<<(Vec3 a, int s) { return a <<= s; }
  friend constexpr Vec3 operator>>(Vec3 a, int s) { return a >>= s; }
  friend constexpr Vec3 operator-(const Vec3& a) { return Vec3(-a[0], -a[1], -a[2]); }

  friend constexpr bool operator==(const Vec3& a, const Vec3& b)
  {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
  }
  friend constexpr bool operator!=(const Vec3& a, const Vec3& b) { return !(a == b); }

  // The first differing component decides: (1, 9, 9) comes before (2, 0, 0).
  friend constexpr bool operator<(const Vec3& a, const Vec3& b)
  {
    if (a[0] != b[0]) return a[0] < b[0];
    if (a[1] != b[1]) return a[1] < b[1];
    return a[2] < b[2];
  }
  friend constexpr bool operator>(const Vec3& a, const Vec3& b) { return b < a; }

  friend std::ostream& operator<<(std::ostream& os, const Vec3& v)
  {
    using P = std::conditional_t<(sizeof(T) < sizeof(int)), int, T>;
    // Types narrower than int are widened first, otherwise 8-bit components would print as
    // characters.
    return os << P(v[0]) << ' ' << P(v[1]) << ' ' << P(v[2]);
  }
};

// Works per component, so the result may equal neither argument: (1, 5, 0) and (3, 2, 4) give (1,
// 2, 0).
template <typename T>
constexpr Vec3<T> min(const Vec3<T>& a, const Vec3<T>& b)
{
  return {std::min(a[0], b[0]), std::min(a[1], b[1]), std::min(a[2], b[2])};
}

template <typename T>
constexpr Vec3<T> max(const Vec3<T>& a, const Vec3<T>& b)
{
  return {std::max(a[0], b[0]), std::max(a[1], b[1]), std::max(a[2], b[2])};
}

template <typename T>
constexpr Vec3<T> abs(const Vec3<T>& a)
{
  // Negating a type narrower than int yields an int, and the cast back is needed because braces
  // reject narrowing.
  if constexpr (std::is_signed_v<T>)
    return {a[0] < 0 ? T(-a[0]) : a[0], a[1] < 0 ? T(-a[1]) : a[1],
            a[2] < 0 ? T(-a[2]) : a[2]};
  else
    return a;
}

// An axis-aligned box; both corners are inclusive.
template <typename T>
struct Box3 {
  Vec3<T> min;
  Vec3<T> max;

  // A default box has both corners at zero, so it contains the origin and is not empty.
  constexpr Box3() = default;
  constexpr Box3(const Vec3<T>& lo, const Vec3<T>& hi) : min(lo), max(hi) {}

  // L1 distance from p to the box; 0 inside or on its surface.  The sum
  // keeps 32-bit wrap-around, which the neighbour search relies on.
  T getDist1(const Vec3<T>& p) const
  {
    if constexpr (std::is_same_v<T, int32_t>) {
      uint32_t sum = 0;
      for (int k = 0; k < 3; k++) {
        // The differences are taken unsigned because signed overflow would be undefined. For a box
        // from 0 to 10 and p at 13, above is 3 and below is -13, so 3 is added; inside the box
        // neither is positive.
        int32_t above = int32_t(uint32_t(p[k]) - uint32_t(max[k]));
        int32_t below = int32_t(uint32_t(min[k]) - uint32_t(p[k]));
        int32_t d = std::max(above, below);
        if (d > 0) sum += uint32_t(d);
      }
      return int32_t(sum);
    } else {
      T sum = 0;
      for (int k = 0; k < 3; k++) {
        T d = std::max<T>(p[k] - max[k], min[k] - p[k]);
        if (d > 0) sum += d;
      }
      return sum;
    }
  }

  bool contains(const Vec3<T>& p) const
  {
    return p[0] >= min[0] && p[0] <= max[0] && p[1] >= min[1] && p[1] <= max[1]
      && p[2] >= min[2] && p[2] <= max[2];
  }
};

using Vec3i = Vec3<int32_t>;
using Box3i = Box3<int32_t>;

// For unordered containers keyed by positions.
struct PositionHash {
  size_t operator()(const Vec3<int32_t>& p) const
  {
    // The cast through uint32_t stops a negative coordinate from spreading its sign over the upper
    // half.
    uint64_t h = uint64_t(uint32_t(p[0]));
    // The product is formed before the xor, which makes the order of the coordinates count: (1, 2,
    // 0) and (2, 1, 0) hash differently.
    h = h * 0x9E3779B97F4A7C15ull ^ uint32_t(p[1]);
    h = h * 0x9E3779B97F4A7C15ull ^ uint32_t(p[2]);
    // Folds high bits into the low ones, which pick the bucket in tables sized by powers of two.
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    return size_t(h);
  }
};

}  // namespace zel
