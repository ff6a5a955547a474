/*
 * Exercises the point set container, the box distance and the integer vector type on small
 * hand-made values. The point set tests fill positions, switch optional streams on through the
 * presence setters, then check that append, resize, clear, release and swap keep those streams in
 * step with the points. Presence is a state of its own, separate from the contents: an empty set
 * can still carry colours, which is why samePoints compares the flags too.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/PointSet3.h"
#include "core/same_points.h"
#include "core/Vec3.h"

using namespace zel;

TEST(PointSet3, EmptyBoundingBoxIsInverted)
{
  ZELPointSet3 s;
  auto box = s.computeBoundingBox();
  EXPECT_EQ(box.min, Vec3i(2147483647, 2147483647, 2147483647));
  // The lowest int is written as a subtraction because 2147483648 does not fit in an int, so
  // negating it would give a wider type.
  EXPECT_EQ(box.max, Vec3i(-2147483647 - 1, -2147483647 - 1, -2147483647 - 1));
}

TEST(PointSet3, BoundingBoxCoversAllPoints)
{
  ZELPointSet3 s;
  s.positions = {{1, -5, 3}, {-2, 7, 0}, {4, 0, -9}};
  auto box = s.computeBoundingBox();
  EXPECT_EQ(box.min, Vec3i(-2, -5, -9));
  EXPECT_EQ(box.max, Vec3i(4, 7, 3));
}

TEST(PointSet3, AppendIntoEmptyTakesOverStreams)
{
  ZELPointSet3 other;
  other.positions = {{1, 2, 3}, {4, 5, 6}};
  // The presence setters come after the positions so that each stream gets one entry per point:
  // colors[1] is written below without a resize.
  other.setColorsPresent(true);
  other.setLaserAnglesPresent(true);
  other.colors[1] = {10, 20, 30};
  other.laserAngles = {7, -8};

  ZELPointSet3 s;
  s.append(other);
  ASSERT_EQ(s.getPointCount(), 2u);
  EXPECT_TRUE(s.hasColors());
  EXPECT_TRUE(s.hasLaserAngles());
  EXPECT_FALSE(s.hasReflectances());
  EXPECT_EQ(s.colors[1], (Vec3<uint16_t>(10, 20, 30)));
  EXPECT_EQ(s.laserAngles[1], -8);
  EXPECT_EQ(s[1], Vec3i(4, 5, 6));
}

TEST(PointSet3, AppendToNonEmptyKeepsOwnStreams)
{
  ZELPointSet3 other;
  other.positions = {{1, 1, 1}};
  other.setColorsPresent(true);
  other.colors[0] = {9, 9, 9};

  ZELPointSet3 s;
  s.positions = {{0, 0, 0}};
  s.setReflectancesPresent(true);
  s.reflectances[0] = 77;
  // Because s already holds a point, its own flags decide: the colours of other are dropped, and
  // its reflectances are extended to match the new count.
  s.append(other);
  ASSERT_EQ(s.getPointCount(), 2u);
  EXPECT_FALSE(s.hasColors());
  EXPECT_TRUE(s.colors.empty());
  // other has no reflectances: the new entry is zero.
  EXPECT_EQ(s.reflectances, (std::vector<uint16_t>{77, 0}));
}

TEST(PointSet3, AppendEmptyToEmptyTakesFlags)
{
  ZELPointSet3 other;
  other.setColorsPresent(true);
  other.setReflectancesPresent(true);
  other.setLaserAnglesPresent(true);
  ZELPointSet3 s;
  // With no points in s, append adopts the flags of other even though there is nothing to copy.
  s.append(other);
  EXPECT_EQ(s.getPointCount(), 0u);
  EXPECT_TRUE(s.hasColors());
  EXPECT_TRUE(s.hasReflectances());
  EXPECT_TRUE(s.hasLaserAngles());
}

// Taking another set's storage gives exactly what copying it gives, for
// every combination of streams on either side.
TEST(PointSet3, AppendTakingIsAppendCopying)
{
  for (int mask = 0; mask < 256; mask++) {
    auto make = [](int bits, int n, int base) {
      ZELPointSet3 s;
      s.resize(size_t(n));
      s.setColorsPresent(bits & 1);
      s.setReflectancesPresent(bits & 2);
      s.setFrameIndexesPresent(bits & 4);
      s.setLaserAnglesPresent(bits & 8);
      for (int i = 0; i < n; i++) {
        s[size_t(i)] = {base + i, 2 * i, -i};
        if (s.hasColors())
          s.colors[size_t(i)] = {uint16_t(base + i), 1, 2};
        if (s.hasReflectances())
          s.reflectances[size_t(i)] = uint16_t(base + 3 * i);
        if (s.hasFrameIndexes())
          s.frameIndexes[size_t(i)] = uint8_t(base + i + 1);
        if (s.hasLaserAngles())
          s.laserAngles[size_t(i)] = base - i;
      }
      return s;
    };
    // Bits 0-3: the streams of other; 4-5: the frame indexes and the
    // colours of this set; 6: this set holds points; 7: other holds none.
    const ZELPointSet3 other = make(mask & 15, mask & 128 ? 0 : 3, 50);
    // Moves mask bits 4 and 5 to the positions make() expects. For mask 53 (bits 0, 2, 4 and 5),
    // other gets three points with colours and frame indexes, and own is 4 | 1 = 5, the same two
    // streams on a set without points.
    const int own = (mask & 16 ? 4 : 0) | (mask & 32 ? 1 : 0);
    ZELPointSet3 copied = make(own, mask & 64 ? 2 : 0, 10);
    // Must be copied before the append below, so that both sets start from the same state.
    ZELPointSet3 taken = copied;
    copied.append(other);
    ZELPointSet3 given = other;
    taken.append(std::move(given));
    EXPECT_TRUE(test::samePoints(taken, copied)) << mask;
    // The source must end up without points in each case, also when this set had points and some
    // streams were discarded.
    EXPECT_EQ(given.getPointCount(), 0u) << mask;
  }
}

TEST(PointSet3, ReleaseKeepsTheStreamsItCarries)
{
  ZELPointSet3 s;
  s.positions.assign(1000, {1, 2, 3});
  s.setColorsPresent(true);
  s.setFrameIndexesPresent(true);
  s.release();
  EXPECT_EQ(s.getPointCount(), 0u);
  // Clearing a vector keeps its capacity, so checking for zero here proves that the memory itself
  // was given back.
  EXPECT_EQ(s.positions.capacity(), 0u);
  EXPECT_EQ(s.colors.capacity(), 0u);
  EXPECT_TRUE(s.hasColors());
  EXPECT_TRUE(s.hasFrameIndexes());
  EXPECT_FALSE(s.hasReflectances());
}

TEST(PointSet3, ClearKeepsFlagsAndResizeRecreatesStreams)
{
  ZELPointSet3 s;
  s.positions = {{1, 2, 3}};
  s.setColorsPresent(true);
  s.colors[0] = {5, 5, 5};
  // The nonzero position and colour set above must not reappear after the resize, which has to
  // produce zeros throughout.
  s.clear();
  EXPECT_TRUE(s.hasColors());
  s.resize(5);
  ASSERT_EQ(s.colors.size(), 5u);
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(s[i], Vec3i(0, 0, 0));
    EXPECT_EQ(s.colors[i], (Vec3<uint16_t>(0, 0, 0)));
  }
}

TEST(PointSet3, ResizeSmallerKeepsPrefix)
{
  ZELPointSet3 s;
  s.positions = {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
  s.setReflectancesPresent(true);
  s.reflectances = {10, 20, 30};
  s.resize(2);
  EXPECT_EQ(s.positions, (std::vector<Vec3i>{{1, 0, 0}, {2, 0, 0}}));
  EXPECT_EQ(s.reflectances, (std::vector<uint16_t>{10, 20}));
}

TEST(PointSet3, SwapMovesEveryStreamWithItsPoint)
{
  ZELPointSet3 s;
  s.positions = {{1, 0, 0}, {2, 0, 0}};
  s.setColorsPresent(true);
  s.setReflectancesPresent(true);
  s.setFrameIndexesPresent(true);
  s.setLaserAnglesPresent(true);
  s.colors = {{1, 1, 1}, {2, 2, 2}};
  s.reflectances = {11, 22};
  s.frameIndexes = {3, 4};
  s.laserAngles = {-1, -2};

  iter_swap(s.begin(), s.begin() + 1);
  EXPECT_EQ(s[0], Vec3i(2, 0, 0));
  EXPECT_EQ(s.colors[0], (Vec3<uint16_t>(2, 2, 2)));
  EXPECT_EQ(s.reflectances[0], 22);
  EXPECT_EQ(s.frameIndexes[0], 4);
  EXPECT_EQ(s.laserAngles[0], -2);

  // Swapping the same pair again, now by index, undoes the first swap.
  s.swapPoints(0, 1);
  EXPECT_EQ(s[0], Vec3i(1, 0, 0));
  EXPECT_EQ(s.frameIndexes[0], 3);
}

TEST(PointSet3, CopiesAreDeep)
{
  ZELPointSet3 a;
  a.positions = {{1, 2, 3}};
  a.setColorsPresent(true);
  ZELPointSet3 b = a;
  b.positions[0] = {9, 9, 9};
  b.colors[0] = {1, 1, 1};
  EXPECT_EQ(a[0], Vec3i(1, 2, 3));
  EXPECT_EQ(a.colors[0], (Vec3<uint16_t>(0, 0, 0)));
}

TEST(Box3, Dist1)
{
  Box3i box({0, 0, 0}, {10, 10, 10});
  EXPECT_EQ(box.getDist1({11, 11, 11}), 3);
  EXPECT_EQ(box.getDist1({-1, -1, -1}), 3);
  EXPECT_EQ(box.getDist1({5, 5, 5}), 0);
  EXPECT_EQ(box.getDist1({10, 0, 5}), 0);
  // The distance sums how far the point lies outside on each axis: 5 + 0 + 2 = 7. Points on a
  // face, as in the line above, count as inside.
  EXPECT_EQ(box.getDist1({15, 5, -2}), 7);
  // 32-bit wrap of the sum is part of the contract.
  Box3i far({0, 0, 0}, {0, 0, 0});
  // The sum 4000000000 exceeds the int32 range and comes back as -294967296.
  EXPECT_EQ(far.getDist1({2000000000, 2000000000, 0}), int32_t(uint32_t(4000000000u)));
}

TEST(Vec3, LexicographicOrdering)
{
  EXPECT_TRUE(Vec3i(0, 0, 1) < Vec3i(0, 0, 2));
  EXPECT_TRUE(Vec3i(0, 5, 5) < Vec3i(1, 0, 0));
  EXPECT_FALSE(Vec3i(1, 0, 0) < Vec3i(0, 5, 5));
  EXPECT_TRUE(Vec3i(-1, 9, 9) < Vec3i(0, 0, 0));

  std::map<Vec3i, int> m;
  m[{1, 0, 0}] = 1;
  m[{0, 5, 5}] = 2;
  // Equal to the first key, so it overwrites that entry instead of adding a third. The key (0, 5,
  // 5) sorts first, which makes begin() yield 2.
  m[{1, 0, 0}] = 3;
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.begin()->second, 2);
}

TEST(Vec3, ElementWiseOperations)
{
  Vec3i a(1, -2, 3), b(4, 5, -6);
  EXPECT_EQ(a + b, Vec3i(5, 3, -3));
  EXPECT_EQ(a - b, Vec3i(-3, -7, 9));
  EXPECT_EQ(a * b, Vec3i(4, -10, -18));
  EXPECT_EQ(a << 2, Vec3i(4, -8, 12));
  EXPECT_EQ(Vec3i(8, -8, 7) >> 2, Vec3i(2, -2, 1));
  EXPECT_EQ(min(a, b), Vec3i(1, -2, -6));
  EXPECT_EQ(max(a, b), Vec3i(4, 5, 3));
  EXPECT_EQ(abs(b), Vec3i(4, 5, 6));
}
