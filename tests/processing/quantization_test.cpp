/*
 * Checks how point clouds are scaled, rounded, shifted, clamped and merged into integer grids.
 * quantizePositions is expected to give one output per input, while quantizePositionsUniq and
 * samplePositionsUniq merge inputs that share a cell and return a map back to their sources. In
 * that map firstSourceIndex names the lowest input of an output, and nextSourceIndex leads from
 * each input to the next one merged with it, until an entry that names itself. Small hand-worked
 * clouds pin down exact values; larger seeded clouds go through chainOf and expectSoundMap, or are
 * compared with the results rebuilt here by referenceQuantizeUniq and by the unit-scale steps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/PointSet3.h"
#include "processing/pointset_processing.h"

using namespace zel;

namespace {

// Covers the non-negative int32_t range, so clamping to it turns a negative result into 0 and
// leaves the others as they are.
const Box3<int32_t> kEngineBox(
  Vec3<int32_t>(0, 0, 0), Vec3<int32_t>(2147483647, 2147483647, 2147483647));
// Covers the whole int32_t range, so clamping to it changes nothing. The lowest value is written
// as -2147483647 - 1 because the literal 2147483648 does not fit in a 32-bit int.
const Box3<int32_t> kOpenBox(
  Vec3<int32_t>(-2147483647 - 1, -2147483647 - 1, -2147483647 - 1),
  Vec3<int32_t>(2147483647, 2147483647, 2147483647));

// The input points of output point k, following the chain.
std::vector<int32_t>
chainOf(const SrcMappedPointSet& m, size_t k)
{
  std::vector<int32_t> chain;
  // at() throws on a bad index, and a negative entry becomes a huge size_t and throws as well, so
  // a broken map fails the test instead of reading out of bounds.
  int32_t s = m.firstSourceIndex.at(k);
  for (;;) {
    chain.push_back(s);
    // A valid chain has at most one entry per input. One entry more means that some index repeats,
    // which the sorted check and the seen counts in expectSoundMap then report.
    if (chain.size() > m.nextSourceIndex.size())
      break;  // a loop; the caller's checks fail
    const int32_t next = m.nextSourceIndex.at(s);
    if (next == s)
      break;
    s = next;
  }
  return chain;
}

// Every input in exactly one ascending chain, outputs ordered by their
// first input, and every chain member quantising to its output's key.
template <typename KeyOf>
void
expectSoundMap(const SrcMappedPointSet& m, size_t numInputs, KeyOf keyOf)
{
  // ASSERT macros return from this helper alone, not from the calling test. The sizes are settled
  // first because the loops below index by them.
  ASSERT_EQ(m.nextSourceIndex.size(), numInputs);
  ASSERT_EQ(m.firstSourceIndex.size(), m.cloud.getPointCount());
  std::vector<int> seen(numInputs, 0);
  for (size_t k = 0; k < m.cloud.getPointCount(); k++) {
    auto chain = chainOf(m, k);
    // is_sorted would accept equal neighbours, but chainOf stops at a self link, so a sorted chain
    // here is strictly ascending.
    EXPECT_TRUE(std::is_sorted(chain.begin(), chain.end()));
    if (k > 0) {
      EXPECT_LT(m.firstSourceIndex[k - 1], m.firstSourceIndex[k]);
    }
    for (int32_t s : chain) {
      // The range check must come before seen[s] is written.
      ASSERT_GE(s, 0);
      ASSERT_LT(size_t(s), numInputs);
      seen[s]++;
      // keyOf takes an input index, not an output index, and every member is compared with the
      // head of its chain.
      EXPECT_EQ(keyOf(s), keyOf(chain[0]));
    }
  }
  for (size_t i = 0; i < numInputs; i++)
    EXPECT_EQ(seen[i], 1) << "input " << i;
}

// The merging quantiser as its procedure is written: an ordered map, the
// input walked from the last point to the first, bit 31 marking each
// cell's current head, then the heads collected in input order.
SrcMappedPointSet
referenceQuantizeUniq(
  float scale, const Vec3<int32_t>& origin, const Box3<int32_t>& box,
  const ZELPointSet3& src)
{
  const size_t n = src.getPointCount();
  ZELPointSet3 q;
  // The cells come from quantizePositions itself, so a comparison with this reference tests the
  // merging, its order and its links, not the rounding.
  quantizePositions(scale, origin, box, src, &q);
  SrcMappedPointSet out;
  if (n == 0)
    return out;
  std::vector<uint32_t> next(n, 0);
  // Maps a cell to the lowest input seen so far in the backward walk. The map's own order has no
  // effect on the output, which is collected by input index further down.
  std::map<Vec3<int32_t>, int32_t> cells;
  for (size_t i = n; i-- > 0;) {
    // For a cell not seen before, emplace stores i and h equals i, so the entry ends up as a
    // marked self link. Otherwise h is the previous head, a later input of the same cell.
    auto [it, fresh] = cells.emplace(q[i], int32_t(i));
    const uint32_t h = uint32_t(it->second);
    // The old head has bit 31 set, so adding the bit again wraps around and clears it while its
    // link stays intact. For a new cell this write is replaced by the next line.
    next[h] += 0x80000000u;
    // For cells A, B, A the walk leaves next[2] = 2 unmarked, next[1] = 1 marked and next[0] = 2
    // marked. The heads are thus 0 and 1, and the final links are {2, 1, 2}.
    next[i] = h | 0x80000000u;
    it->second = int32_t(i);
  }
  if (src.hasLaserAngles())
    out.cloud.setLaserAnglesPresent(true);
  // Walking upwards through the marked entries orders the outputs by their first input.
  for (size_t j = 0; j < n; j++) {
    if (!(next[j] & 0x80000000u))
      continue;
    // The mark has to go before the links are copied out as signed indices, where bit 31 would
    // make them negative.
    next[j] &= 0x7fffffffu;
    const size_t k = out.cloud.getPointCount();
    out.cloud.resize(k + 1);
    out.cloud[k] = q[j];
    out.firstSourceIndex.push_back(int32_t(j));
    if (src.hasLaserAngles())
      out.cloud.laserAngles[k] = src.laserAngles[j];
  }
  out.nextSourceIndex.assign(next.begin(), next.end());
  return out;
}

}  // namespace

TEST(QuantizePositionsUniq, MergesDuplicatesAndChainsTheirSources)
{
  ZELPointSet3 src;
  src.positions = {{1, 2, 3}, {4, 5, 6}, {1, 2, 3}};
  auto m = quantizePositionsUniq(1.0f, {0, 0, 0}, kEngineBox, src);
  EXPECT_EQ(m.cloud.positions, (std::vector<Vec3<int32_t>>{{1, 2, 3}, {4, 5, 6}}));
  EXPECT_EQ(m.firstSourceIndex, (std::vector<int32_t>{0, 1}));
  // Input 0 leads to input 2, which ends the chain by naming itself; input 1 stands alone and
  // names itself too.
  EXPECT_EQ(m.nextSourceIndex, (std::vector<int32_t>{2, 1, 2}));
}

TEST(QuantizePositionsUniq, ChainOfThreeAndSelfReferringSingles)
{
  ZELPointSet3 src;
  for (int i = 0; i < 10; i++)
    src.positions.push_back({i, 0, 0});
  // Three of the ten inputs now share one position, so 10 - 2 = 8 outputs remain.
  for (int i : {0, 5, 9})
    src.positions[i] = {50, 50, 50};
  src.setLaserAnglesPresent(true);
  for (int i = 0; i < 10; i++)
    src.laserAngles[i] = 100 + i;

  auto m = quantizePositionsUniq(1.0f, {0, 0, 0}, kEngineBox, src);
  ASSERT_EQ(m.cloud.getPointCount(), 8u);
  EXPECT_EQ(m.cloud[0], Vec3<int32_t>(50, 50, 50));
  EXPECT_EQ(chainOf(m, 0), (std::vector<int32_t>{0, 5, 9}));
  EXPECT_EQ(m.nextSourceIndex[9], 9);
  EXPECT_EQ(m.nextSourceIndex[3], 3);
  // A merged point keeps the laser angle of its lowest-numbered input.
  ASSERT_TRUE(m.cloud.hasLaserAngles());
  EXPECT_EQ(m.cloud.laserAngles[0], 100);
  // Output 1 is input 1, the next head after input 0, hence angle 101.
  EXPECT_EQ(m.cloud.laserAngles[1], 101);
}

TEST(QuantizePositionsUniq, EmptyInputKeepsTheAttributeFlags)
{
  ZELPointSet3 src;
  src.setColorsPresent(true);
  src.setLaserAnglesPresent(true);
  auto m = quantizePositionsUniq(1.0f, {0, 0, 0}, kEngineBox, src);
  EXPECT_EQ(m.cloud.getPointCount(), 0u);
  EXPECT_TRUE(m.cloud.hasColors());
  // A flag that the source lacks must not appear in the result either.
  EXPECT_FALSE(m.cloud.hasReflectances());
  EXPECT_TRUE(m.cloud.hasLaserAngles());
  EXPECT_TRUE(m.firstSourceIndex.empty());
  EXPECT_TRUE(m.nextSourceIndex.empty());
}

TEST(QuantizePositionsUniq, MergedAttributesAreLeftForTheTransfer)
{
  ZELPointSet3 src;
  src.positions = {{0, 0, 0}, {0, 0, 0}};
  src.setColorsPresent(true);
  src.setReflectancesPresent(true);
  src.setFrameIndexesPresent(true);
  src.colors = {{9, 9, 9}, {7, 7, 7}};
  src.reflectances = {5, 6};
  auto m = quantizePositionsUniq(1.0f, {0, 0, 0}, kEngineBox, src);
  ASSERT_EQ(m.cloud.getPointCount(), 1u);
  // Neither source colour, 9 or 7, is taken over: the arrays exist at the merged size but hold
  // zeros.
  EXPECT_EQ(m.cloud.colors[0], ZELPointSet3::ColorType(0, 0, 0));
  EXPECT_EQ(m.cloud.reflectances[0], 0);
  EXPECT_FALSE(m.cloud.hasFrameIndexes());
}

TEST(QuantizePosition, RoundingOriginAndClamping)
{
  // Each case uses one coordinate, origin and wanted value on all three axes.
  struct Case {
    int32_t coord;
    float scale;
    int32_t origin;
    Box3<int32_t> box;
    int32_t want;
  };
  // The steps are scale, round, subtract the origin, then clamp. 5 x 0.5 = 2.5 must give 3, where
  // rounding half to even would give 2. In the inverted box, min(7, 2) = 2 and then max(2, 6) = 6.
  // The last case reaches 8e9 + 2e9, far above the int32_t maximum.
  const Case cases[] = {
    {3, 0.5f, 0, kOpenBox, 2},     // 1.5 rounds away from zero
    {-3, 0.5f, 0, kOpenBox, -2},   // -1.5 too
    {5, 0.5f, 0, kOpenBox, 3},
    {10, 1.0f, 12, kOpenBox, -2},  // origin above the scaled value
    {10, 1.0f, 12, kEngineBox, 0}, // ... clamped by the engine's box
    {7, 1.0f, 0, Box3<int32_t>({0, 0, 0}, {5, 5, 5}), 5},
    // An inverted box: the minimum wins.
    {7, 1.0f, 0, Box3<int32_t>({6, 6, 6}, {2, 2, 2}), 6},
    // Far beyond 32 bits after scaling: saturates instead of wrapping.
    {2000000000, 4.0f, 0, kOpenBox, 2147483647},
    {-2000000000, 4.0f, 0, kOpenBox, -2147483647 - 1},
    {2000000000, 4.0f, -2000000000, kEngineBox, 2147483647},
  };
  for (const auto& c : cases) {
    ZELPointSet3 src, dst;
    src.positions = {{c.coord, c.coord, c.coord}};
    quantizePositions(c.scale, {c.origin, c.origin, c.origin}, c.box, src, &dst);
    EXPECT_EQ(dst[0], Vec3<int32_t>(c.want, c.want, c.want))
      << c.coord << " x " << c.scale << " - " << c.origin;
    // With a single point nothing can merge, so both quantisers must agree on the position.
    auto m = quantizePositionsUniq(c.scale, {c.origin, c.origin, c.origin}, c.box, src);
    EXPECT_EQ(m.cloud[0], dst[0]);
  }
}

TEST(QuantizePositions, KeepsDuplicatesOrderAndAttributes)
{
  ZELPointSet3 src;
  src.positions = {{4, 4, 4}, {1, 1, 1}, {4, 4, 4}};
  src.setColorsPresent(true);
  src.setReflectancesPresent(true);
  src.setLaserAnglesPresent(true);
  src.setFrameIndexesPresent(true);
  src.colors = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  src.reflectances = {10, 20, 30};
  src.laserAngles = {-1, -2, -3};
  src.frameIndexes = {1, 2, 3};

  ZELPointSet3 dst;
  // The destination starts with a stale point and a frame index of 7, so the call has to resize it
  // and clear the old value.
  dst.setFrameIndexesPresent(true);
  dst.positions = {{9, 9, 9}};
  dst.frameIndexes = {7};
  // 4 x 0.5 = 2 gives x = 2 - 1 = 1, and 1 x 0.5 rounds up to 1 and gives x = 0. The two equal
  // points both stay, in input order.
  quantizePositions(0.5f, {1, 0, 0}, kEngineBox, src, &dst);
  EXPECT_EQ(dst.positions, (std::vector<Vec3<int32_t>>{{1, 2, 2}, {0, 1, 1}, {1, 2, 2}}));
  EXPECT_EQ(dst.colors, src.colors);
  EXPECT_EQ(dst.reflectances, src.reflectances);
  EXPECT_EQ(dst.laserAngles, src.laserAngles);
  // Frame indexes are never copied: the destination's stay, zeroed.
  ASSERT_TRUE(dst.hasFrameIndexes());
  EXPECT_EQ(dst.frameIndexes, (std::vector<uint8_t>{0, 0, 0}));
}

TEST(QuantizePositions, InPlaceChangesOnlyPositions)
{
  ZELPointSet3 cloud;
  cloud.positions = {{10, 20, 30}, {-4, 0, 4}};
  cloud.setReflectancesPresent(true);
  cloud.reflectances = {11, 12};
  cloud.setFrameIndexesPresent(true);
  cloud.frameIndexes = {3, 4};
  // Source and destination are the same object, so frame indexes must survive here, unlike with a
  // separate destination. The -4 scales to -2 and is clamped to 0.
  quantizePositions(0.5f, {0, 0, 0}, kEngineBox, cloud, &cloud);
  EXPECT_EQ(cloud.positions, (std::vector<Vec3<int32_t>>{{5, 10, 15}, {0, 0, 2}}));
  EXPECT_EQ(cloud.reflectances, (std::vector<uint16_t>{11, 12}));
  EXPECT_EQ(cloud.frameIndexes, (std::vector<uint8_t>{3, 4}));
}

TEST(Quantizers, RejectScalesThatAreNotNumbers)
{
  ZELPointSet3 src, dst;
  src.positions = {{1, 1, 1}};
  const float bad[] = {
    std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
  for (float s : bad) {
    EXPECT_THROW(quantizePositions(s, {0, 0, 0}, kEngineBox, src, &dst), std::invalid_argument);
    EXPECT_THROW(quantizePositionsUniq(s, {0, 0, 0}, kEngineBox, src), std::invalid_argument);
    // Either of the two scales being bad must be enough for a rejection, so each is tried with the
    // other at 1.
    EXPECT_THROW(samplePositionsUniq(s, 1.0f, {0, 0, 0}, src), std::invalid_argument);
    EXPECT_THROW(samplePositionsUniq(1.0f, s, {0, 0, 0}, src), std::invalid_argument);
  }
}

TEST(SamplePositionsUniq, OnePointPerSamplingCellOnTheCodingGrid)
{
  // Coding scale 1, sampling scale 0.5: keys round(x * 0.5), so x = 1 and
  // x = 2 share key 1 (1 * 0.5 rounds away from zero), x = 3 and 4 key 2.
  ZELPointSet3 src;
  src.positions = {{0, 0, 0}, {2, 0, 0}, {1, 0, 0}, {4, 0, 0}, {3, 0, 0}};
  src.setReflectancesPresent(true);
  // The sampling scale comes first, the coding scale second. The keys are 0, 1, 1, 2, 2, so inputs
  // 0, 1 and 3 become the heads.
  auto m = samplePositionsUniq(0.5f, 1.0f, {1, 0, 0}, src);
  ASSERT_EQ(m.cloud.getPointCount(), 3u);
  EXPECT_EQ(m.firstSourceIndex, (std::vector<int32_t>{0, 1, 3}));
  EXPECT_EQ(chainOf(m, 1), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(chainOf(m, 2), (std::vector<int32_t>{3, 4}));
  // Positions are the heads' coding positions minus the origin: not
  // snapped to the sampling grid, and not clamped.
  EXPECT_EQ(m.cloud.positions, (std::vector<Vec3<int32_t>>{{-1, 0, 0}, {1, 0, 0}, {3, 0, 0}}));
  EXPECT_TRUE(m.cloud.hasReflectances());
  EXPECT_FALSE(m.cloud.hasColors());
}

TEST(SamplePositionsUniq, FarPositionsSaturate)
{
  ZELPointSet3 src;
  src.positions = {{2147483647, -2147483647 - 1, 0}};
  // Subtracting -5 from the maximum and 5 from the minimum would leave the int32_t range on both
  // sides.
  auto m = samplePositionsUniq(1.0f, 1.0f, {-5, 5, 0}, src);
  ASSERT_EQ(m.cloud.getPointCount(), 1u);
  EXPECT_EQ(m.cloud[0], Vec3<int32_t>(2147483647, -2147483647 - 1, 0));
}

TEST(QuantizePositionsUniq, SliceOfMergedPointsMapsBackToAllItsSources)
{
  // A dense random cloud at a coarse scale merges many inputs per output.
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> coord(-40, 120);
  ZELPointSet3 src;
  for (int i = 0; i < 5000; i++)
    src.positions.push_back({coord(rng), coord(rng), coord(rng) / 8});
  // x and y scale to -5..15 and shift to 0..20, while z ends in 0..2 after the clamp. That allows
  // at most 21 x 21 x 3 = 1323 cells for 5000 points, well under the half asserted below.
  const float scale = 0.125f;
  const Vec3<int32_t> origin(-5, -5, 0);
  auto m = quantizePositionsUniq(scale, origin, kEngineBox, src);
  ZELPointSet3 direct;
  quantizePositions(scale, origin, kEngineBox, src, &direct);
  expectSoundMap(m, src.getPointCount(), [&](int32_t s) { return direct[s]; });
  ASSERT_LT(m.cloud.getPointCount(), src.getPointCount() / 2);

  // Take the outputs of one region as a slice: following the chains of
  // its points gathers exactly the inputs that quantise into it.
  std::vector<int32_t> slice;
  for (size_t k = 0; k < m.cloud.getPointCount(); k++)
    if (m.cloud[k][0] < 8 && m.cloud[k][1] >= 10)
      slice.push_back(int32_t(k));
  std::vector<int32_t> gathered;
  for (int32_t k : slice) {
    EXPECT_EQ(direct[m.firstSourceIndex[k]], m.cloud[k]);
    auto chain = chainOf(m, size_t(k));
    gathered.insert(gathered.end(), chain.begin(), chain.end());
  }
  // Chains of different outputs interleave, so the gathered indices need sorting before they can
  // match the ascending list.
  std::sort(gathered.begin(), gathered.end());
  std::vector<int32_t> expected;
  for (size_t i = 0; i < src.getPointCount(); i++)
    if (direct[i][0] < 8 && direct[i][1] >= 10)
      expected.push_back(int32_t(i));
  EXPECT_EQ(gathered, expected);
  // Guards against the comparison passing because the region happened to be empty.
  EXPECT_FALSE(expected.empty());
}

TEST(SamplePositionsUniq, SamplingMapIsSound)
{
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> coord(-3000, 3000);
  ZELPointSet3 src;
  for (int i = 0; i < 4000; i++)
    src.positions.push_back({coord(rng), coord(rng), coord(rng)});
  const float a = 0.01f, s = 0.37f;
  auto m = samplePositionsUniq(a, s, {3, -2, 1}, src);
  // The key is rounded twice, first on the coding grid and then by this ratio, so it must be
  // formed in the same steps and precision. The origin takes no part in the grouping and is left
  // out of the key.
  const float t = a / s;
  expectSoundMap(m, src.getPointCount(), [&](int32_t i) {
    Vec3<int32_t> key;
    for (int k = 0; k < 3; k++)
      key[k] = int32_t(std::round(std::round(float(src[i][k]) * s) * t));
    return key;
  });
}

TEST(ClampVolume, TruncatedBoundsClampEveryCoordinate)
{
  ZELPointSet3 cloud;
  cloud.positions = {{-10, 5, 100}, {3, -7, 2}};
  // Bounds truncate toward zero: -2.7 becomes -2, 2.9 becomes 2 and 4.2 becomes 4. Bounds of 1e30
  // in size lie beyond int32_t and must act as no limit, so 100 and -7 stay.
  clampVolume(Box3<double>({-2.7, -1e30, 0.5}, {2.9, 4.2, 1e30}), cloud);
  EXPECT_EQ(cloud.positions, (std::vector<Vec3<int32_t>>{{-2, 4, 100}, {2, -7, 2}}));
}

// Input already on the grid and sorted takes a single pass, any other a
// table of cells; both must give exactly the procedure's output: the same
// points in the same order with the same chains.
TEST(QuantizePositionsUniq, EveryPathMatchesTheProcedure)
{
  std::mt19937 rng(23);
  std::uniform_int_distribution<int> coord(0, 60);
  std::vector<Vec3<int32_t>> distinct;
  for (int i = 0; i < 3000; i++)
    distinct.push_back({coord(rng), coord(rng), coord(rng)});
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());

  auto cloudOf = [](const std::vector<Vec3<int32_t>>& points) {
    ZELPointSet3 c;
    c.setLaserAnglesPresent(true);
    c.resize(points.size());
    for (size_t i = 0; i < points.size(); i++) {
      c[i] = points[i];
      // Varying angles make it visible when a merged point takes its angle from the wrong input.
      c.laserAngles[i] = int(i % 7);
    }
    return c;
  };
  auto shuffled = distinct;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  auto repeatAtEnd = distinct;
  // Only the last point breaks the order, and it must join the chain of input 0.
  repeatAtEnd.push_back(distinct.front());
  auto repeatAdjacent = distinct;
  // Inputs 100 and 101 become equal neighbours: still sorted, but no longer distinct.
  repeatAdjacent.insert(repeatAdjacent.begin() + 100, distinct[100]);

  struct Case {
    const char* what;
    std::vector<Vec3<int32_t>> points;
    float scale;
    Vec3<int32_t> origin;
  };
  // Two cases stay sorted yet merge only after quantising: at scale 0.5 coordinates 1 and 2 both
  // give 1, and with origin 10 everything from 0 to 10 clamps to 0.
  const std::vector<Case> cases = {
    {"sorted, distinct", distinct, 1.0f, {0, 0, 0}},
    {"sorted, distinct, shifted", distinct, 1.0f, {3, -2, 5}},
    {"shuffled", shuffled, 1.0f, {0, 0, 0}},
    {"sorted, last repeats the first", repeatAtEnd, 1.0f, {0, 0, 0}},
    {"sorted, one repeated in place", repeatAdjacent, 1.0f, {0, 0, 0}},
    {"sorted, merged by the scale", distinct, 0.5f, {0, 0, 0}},
    {"sorted, merged by the clamp", distinct, 1.0f, {10, 10, 10}},
    {"empty", {}, 1.0f, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ZELPointSet3 src = cloudOf(c.points);
    const auto got = quantizePositionsUniq(c.scale, c.origin, kEngineBox, src);
    const auto want = referenceQuantizeUniq(c.scale, c.origin, kEngineBox, src);
    EXPECT_EQ(got.cloud.positions, want.cloud.positions);
    EXPECT_EQ(got.cloud.laserAngles, want.cloud.laserAngles);
    EXPECT_EQ(got.firstSourceIndex, want.firstSourceIndex);
    EXPECT_EQ(got.nextSourceIndex, want.nextSourceIndex);
  }
}

TEST(QuantizePositions, UnitScaleMatchesTheSinglePrecisionSteps)
{
  // At unit scale the integer difference stands in for the roundings
  // where they cannot change it; check it where single precision stops
  // being exact (2^24), beyond, at the 32-bit ends and against origins on
  // either side of the limit, with boxes that clamp.
  auto steps = [](int32_t p, int32_t origin, int32_t lo, int32_t hi) {
    // Both operands are rounded to float before the subtraction. With origin 0, 16777217 becomes
    // 16777216, so a plain integer difference would be off by one there.
    const float u = std::round(float(p) * 1.0f) - float(origin);
    double v = double(u);
    // Saturation comes before the cast, since converting an out-of-range double to int32_t is
    // undefined. The int32_t maximum itself becomes 2147483648.0 as a float and takes the first
    // branch.
    int32_t q = v >= 2147483647.0 ? 2147483647 : v <= -2147483648.0 ? -2147483647 - 1 : int32_t(v);
    return std::max(std::min(q, hi), lo);
  };
  std::vector<int32_t> coords = {0, 1, -1, 2147483647, -2147483647 - 1};
  for (int64_t edge : {int64_t(1) << 24, int64_t(1) << 25, int64_t(1) << 26})
    for (int64_t d = -3; d <= 3; d++)
      for (int64_t sign : {1, -1})
        coords.push_back(int32_t(sign * (edge + d)));
  std::mt19937 rng(5);
  // The random shift spreads the values over all magnitudes, and multiplying by ~0u negates modulo
  // 2^32 for every other one.
  for (int i = 0; i < 400; i++)
    coords.push_back(int32_t(uint32_t(rng() >> (rng() % 32)) * (i % 2 ? 1u : ~0u)));

  const int32_t origins[] = {0, 7, -7, 1 << 24, -(1 << 24), (1 << 24) + 1, -(1 << 24) - 3,
                             1 << 30, -2147483647 - 1};
  const Box3<int32_t> boxes[] = {kOpenBox, kEngineBox, Box3<int32_t>({-5, -5, -5}, {1 << 24, 1 << 24, 1 << 24})};
  for (int32_t o : origins) {
    for (const auto& box : boxes) {
      ZELPointSet3 src, dst;
      // The axes read the same list at offsets 0, 1 and 7, so each point mixes different
      // coordinates.
      for (size_t i = 0; i < coords.size(); i++)
        src.positions.push_back(
          {coords[i], coords[(i + 1) % coords.size()], coords[(i + 7) % coords.size()]});
      // Each axis gets its own origin, so swapped axes would show: 7 gives 7, -2 and 3.
      const Vec3<int32_t> origin(o, int32_t(-(int64_t(o) / 3)), o / 2);
      quantizePositions(1.0f, origin, box, src, &dst);
      const auto merged = quantizePositionsUniq(1.0f, origin, box, src);
      auto want = [&](size_t i) {
        Vec3<int32_t> q;
        for (int k = 0; k < 3; k++)
          q[k] = steps(src[i][k], origin[k], box.min[k], box.max[k]);
        return q;
      };
      for (size_t i = 0; i < src.getPointCount(); i++)
        ASSERT_EQ(dst[i], want(i)) << src[i] << " - " << origin;
      // Merged outputs are checked through their first source, whose expected position they must
      // carry.
      for (size_t k = 0; k < merged.cloud.getPointCount(); k++)
        ASSERT_EQ(merged.cloud[k], want(size_t(merged.firstSourceIndex[k])));
    }
  }
}
