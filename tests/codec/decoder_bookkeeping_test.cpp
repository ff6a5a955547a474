#include <gtest/gtest.h>

#include "codec/decoder.h"

namespace zel {
namespace {

TEST(FrameCounter, RebuildsTheFullCounterFromItsLowBits)
{
  struct Case {
    uint32_t counter;
    int bits;
    uint32_t lsb;
    uint32_t expected;
    bool boundary;
  } cases[] = {
    // Two bits (period 4, half 2): a forward distance of exactly two wraps
    // forward, a backward one of two does not step back.
    {3, 2, 1, 5, true},
    {5, 2, 3, 7, true},
    {5, 2, 1, 5, false},
    {6, 2, 3, 7, true},
    {7, 2, 0, 8, true},
    // A backward distance above half steps the upper bits back ...
    {8, 2, 3, 7, true},
    // ... but never below zero.
    {0, 2, 3, 3, true},
    {1, 2, 0, 0, true},
    // One bit, as the encoder writes without bi-prediction.
    {0, 1, 0, 0, false},
    {0, 1, 1, 1, true},
    {1, 1, 0, 2, true},
    {2, 1, 1, 3, true},
    // No counter bits: every payload continues the frame.
    {9, 0, 0, 9, false},
    // Bits of the low part beyond the counter width are ignored.
    {4, 2, 0xFF, 3, true},
    // The widest counter.
    {0x7FFFFFFF, 31, 0, 0x80000000, true},
  };
  for (const auto& c : cases) {
    uint32_t counter = c.counter;
    const bool boundary = rebuildFrameCounter(counter, c.bits, c.lsb);
    EXPECT_EQ(counter, c.expected)
      << "counter " << c.counter << " bits " << c.bits << " lsb " << c.lsb;
    EXPECT_EQ(boundary, c.boundary)
      << "counter " << c.counter << " bits " << c.bits << " lsb " << c.lsb;
  }
}

TEST(PointLimit, ChoosesTheLevelsToSkip)
{
  const std::vector<int> counts = {1, 8, 60, 400, 2500};
  struct Case {
    std::vector<int> counts;
    int pointCountMinus1;
    int maxPoints;
    int expected;
  } cases[] = {
    {counts, 2499, 500, 2},
    {counts, 2499, 100, 3},
    {counts, 2499, 8, 5},
    {counts, 2499, 9, 4},
    {counts, 2499, 1, 5},
    {counts, 2499, 2500, 0},
    {counts, 2499, 100000, 0},
    // No level reaches the limit below the full slice.
    {{1, 8, 60}, 2499, 100, 1},
    // Lists too short for a search.
    {{}, 99, 10, 0},
    {{4}, 99, 10, 1},
    {{4}, 99, 2, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
      layersToSkipForPointLimit(c.counts, c.pointCountMinus1, c.maxPoints),
      c.expected)
      << "limit " << c.maxPoints << " with " << c.counts.size() << " counts";
}

}  // namespace
}  // namespace zel
