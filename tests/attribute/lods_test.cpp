#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

#include "attribute/AttributeLods.h"
#include "syntax/hls.h"

using namespace zel;

namespace {

ZELPointSet3
cloudOf(const std::vector<Vec3<int32_t>>& pts)
{
  ZELPointSet3 c;
  c.positions = pts;
  return c;
}

ZELPointSet3
randomCloud(uint32_t seed, int n, int extent)
{
  std::mt19937 rng(seed);
  std::vector<Vec3<int32_t>> pts;
  for (int i = 0; i < n; i++)
    pts.push_back({int32_t(rng() % extent), int32_t(rng() % extent), int32_t(rng() % extent)});
  return cloudOf(pts);
}

LodBuildParams
baseParams()
{
  LodBuildParams p;
  p.transformType = 1;
  p.levelOfDetailCount = 6;
  p.dist2 = 2;
  p.numNeighbours = 3;
  p.intraLodSearchRange = 128;
  p.interLodSearchRange = 128;
  p.intraLodPredictionSkipLayers = 8;
  return p;
}

TEST(AttrMorton, CodesAndLanes)
{
  EXPECT_EQ(mortonAddr({1, 0, 0}), 4);
  EXPECT_EQ(mortonAddr({0, 1, 0}), 2);
  EXPECT_EQ(mortonAddr({0, 0, 1}), 1);
  EXPECT_EQ(mortonAddr({255, 0, 0}), 9586980);
  EXPECT_EQ(mortonAddr({0, 0, 256}), int64_t(1) << 24);
  // Bit 21 of z lands on bit 63; bit 21 of x and y is dropped.
  EXPECT_EQ(mortonAddr({0, 0, 1 << 21}), INT64_MIN);
  EXPECT_EQ(mortonAddr({1 << 21, 1 << 21, 0}), 0);
  EXPECT_EQ(mortonAddr({-1, 0, 0}), int64_t(0x4924924924924924ull));

  // Lanes move on their own and wrap within their full 64-bit masks.
  const int64_t c = mortonAddr({5, 9, 2});
  EXPECT_EQ(mortonNeighbour(c, 1, 0, 0), mortonAddr({6, 9, 2}));
  EXPECT_EQ(mortonNeighbour(c, -1, 1, -1), mortonAddr({4, 10, 1}));
  EXPECT_EQ(mortonNeighbour(0, -1, 0, 0), int64_t(0x4924924924924924ull));
  EXPECT_EQ(mortonNeighbour(int64_t(0x4924924924924924ull), 1, 0, 0), 0);
  EXPECT_EQ(mortonNeighbour(0, 0, 0, -1), int64_t(0x9249249249249249ull));
}

TEST(AttrMorton, NeighboursFromLanesAreTheMovedCodes)
{
  std::mt19937_64 rng(4);
  std::vector<int64_t> codes = {0, -1, INT64_MIN, INT64_MAX, int64_t(0x4924924924924924ull),
                                int64_t(0x2492492492492492ull), int64_t(0x9249249249249249ull)};
  for (int i = 0; i < 200; i++)
    codes.push_back(int64_t(rng()));
  for (int64_t c : codes) {
    const MortonNeighbours around(c);
    for (int dx = -1; dx <= 1; dx++)
      for (int dy = -1; dy <= 1; dy++)
        for (int dz = -1; dz <= 1; dz++)
          ASSERT_EQ(around.at(dx, dy, dz), mortonNeighbour(c, dx, dy, dz)) << c;
  }
}

TEST(AttrMorton, CellAtlasHoldsTheRangesOfItsCells)
{
  // Cells are node codes modulo 2^21; the table grows past its first size
  // and clearing empties every cell.
  MortonIndexMap3d atlas;
  std::map<int64_t, std::pair<int32_t, int32_t>> plain;
  std::mt19937 rng(5);
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 5000; i++) {
      const int64_t node = int64_t(rng() % 300000) + (int64_t(round) << 21);
      auto& r = atlas.insert(node);
      auto& q = plain[node & MortonIndexMap3d::cellMask];
      ASSERT_EQ(r, (q.first ? q : std::pair<int32_t, int32_t>(-1, -1)));
      r = q = {i + 1, i + 2};
    }
    for (int64_t c = 0; c < 300000; c++) {
      const auto it = plain.find(c);
      const auto want = it == plain.end() ? std::pair<int32_t, int32_t>(-1, -1) : it->second;
      ASSERT_EQ(atlas.find(c + (int64_t(7) << 21)), want) << c;
    }
    atlas.clear();
    plain.clear();
    for (int64_t c = 0; c < 300000; c += 97)
      ASSERT_EQ(atlas.find(c).first, -1);
  }
}

TEST(AttrMorton, OrderIsCodeThenIndex)
{
  MortonCodeWithIndex a{5, {}, 3}, b{5, {}, 1}, c{-1, {}, 9};
  EXPECT_TRUE(b < a);
  EXPECT_TRUE(c < b);
  EXPECT_FALSE(a < a);
}

TEST(AttrLods, SortRules)
{
  std::vector<MortonCodeWithIndex> base;
  for (int i = 0; i < 10; i++)
    base.push_back({int64_t(100 - i), {}, i});
  auto indexesOf = [](const std::vector<MortonCodeWithIndex>& l) {
    std::vector<int> out;
    for (auto& e : l)
      out.push_back(e.index);
    return out;
  };

  LodBuildParams p;
  auto l = base;
  sortMortonList(l, p, l.size());
  EXPECT_EQ(indexesOf(l), (std::vector<int>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));

  p.canonicalPointOrder = true;
  l = base;
  sortMortonList(l, p, l.size());
  EXPECT_EQ(indexesOf(l), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  p.canonicalPointOrder = false;
  p.maxPointsPerSortLog2Plus1 = 1;
  l = base;
  sortMortonList(l, p, l.size());
  EXPECT_EQ(indexesOf(l), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // Blocks of four; the reference rule stops the blocks at the slice's
  // point count (six here): the rest keeps the cloud's order.
  p.maxPointsPerSortLog2Plus1 = 3;
  l = base;
  sortMortonList(l, p, l.size());
  EXPECT_EQ(indexesOf(l), (std::vector<int>{3, 2, 1, 0, 7, 6, 5, 4, 9, 8}));
  l = base;
  sortMortonList(l, p, 6);
  EXPECT_EQ(indexesOf(l), (std::vector<int>{3, 2, 1, 0, 5, 4, 6, 7, 8, 9}));

  // A huge block size sorts the whole list.
  p.maxPointsPerSortLog2Plus1 = 2000000;
  l = base;
  sortMortonList(l, p, l.size());
  EXPECT_EQ(indexesOf(l), (std::vector<int>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
}

TEST(AttrLods, RadixSortedListIsTheSortedList)
{
  // Repeated positions (equal codes, ordered by index), negative and
  // 2^21-wide coordinates (codes of either sign, and the code spans that
  // leave too few bits for the index: the plain sort), one point, none;
  // with block sorts and the canonical order, which keep the plain path.
  std::mt19937 rng(21);
  auto cloudIn = [&](int n, int32_t lo, uint32_t extent) {
    std::vector<Vec3<int32_t>> pts;
    for (int i = 0; i < n; i++) {
      Vec3<int32_t> v;
      for (int k = 0; k < 3; k++)
        v[k] = int32_t(uint32_t(lo) + rng() % extent);
      pts.push_back(v);
    }
    return pts;
  };
  std::vector<std::vector<Vec3<int32_t>>> clouds = {
    cloudIn(3000, 0, 16),             // many repeats
    cloudIn(5000, 0, 1024),
    cloudIn(2000, -300, 600),         // codes of both signs
    cloudIn(2000, INT32_MIN, ~0u),    // full width: the plain sort
    cloudIn(1, 5, 1), {},
  };
  auto big = cloudIn(70000, 0, 1 << 14);  // past 2^16 points: more index bits
  clouds.push_back(big);
  for (int s : {0, 3}) {
    for (bool canonical : {false, true}) {
      LodBuildParams p;
      p.maxPointsPerSortLog2Plus1 = s;
      p.canonicalPointOrder = canonical;
      for (const auto& pts : clouds) {
        const auto cloud = cloudOf(pts);
        auto want = makeMortonList(cloud);
        sortMortonList(want, p, want.size() / 2);
        const auto got = makeSortedMortonList(cloud, p, want.size() / 2);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) {
          ASSERT_EQ(got[i].mortonCode, want[i].mortonCode) << i;
          ASSERT_EQ(got[i].index, want[i].index) << i;
          ASSERT_EQ(got[i].position, want[i].position) << i;
        }
      }
    }
  }
}

TEST(AttrLods, DistanceSubsampling)
{
  auto run = [](const std::vector<Vec3<int32_t>>& pts, int64_t e) {
    auto cloud = cloudOf(pts);
    auto packed = makeMortonList(cloud);
    std::sort(packed.begin(), packed.end());
    std::vector<uint32_t> input, retained, level;
    for (uint32_t i = 0; i < packed.size(); i++)
      input.push_back(i);
    MortonIndexMap3d atlas;
    subsampleByDistance(packed, input, e, retained, level, atlas);
    std::vector<int> r, l;
    for (auto i : retained)
      r.push_back(packed[i].index);
    for (auto i : level)
      l.push_back(packed[i].index);
    return std::make_pair(r, l);
  };
  auto [r1, l1] = run({{0, 0, 0}, {1, 1, 1}, {2, 0, 0}}, 0);
  EXPECT_EQ(r1, (std::vector<int>{0, 2}));
  EXPECT_EQ(l1, (std::vector<int>{1}));
  auto [r2, l2] = run({{1, 1, 1}, {2, 1, 1}}, 0);
  EXPECT_EQ(r2, (std::vector<int>{0}));
  EXPECT_EQ(l2, (std::vector<int>{1}));
  auto [r3, l3] = run({{7, 7, 7}}, 0);
  EXPECT_TRUE(r3.empty());
  EXPECT_EQ(l3, (std::vector<int>{0}));
  // Exponents far beyond the code width neither overflow nor shift past 63.
  auto [r4, l4] = run({{0, 0, 0}, {1000, 0, 0}, {0, 5000, 7}}, 40);
  EXPECT_EQ(r4.size() + l4.size(), 3u);
  EXPECT_EQ(r4.size(), 1u);
}

TEST(AttrLods, DistanceSubsamplingWorkedCells)
{
  // e = 0: nodes of side 2, threshold T = 3.  The input is walked in the
  // order given, so the first point is retained and the second is tested
  // against it through the neighbour cells.
  auto levelOf = [](const std::vector<Vec3<int32_t>>& pts) {
    auto cloud = cloudOf(pts);
    auto packed = makeMortonList(cloud);
    std::vector<uint32_t> input = {0, 1}, retained, level;
    MortonIndexMap3d atlas;
    subsampleByDistance(packed, input, 0, retained, level, atlas);
    return level;
  };
  // Squared distance exactly T, from the cell (-1, -1, -1): to the level.
  EXPECT_EQ(levelOf({{1, 1, 1}, {2, 2, 2}}), (std::vector<uint32_t>{1}));
  // Squared distance 4: retained.
  EXPECT_TRUE(levelOf({{1, 1, 1}, {3, 1, 1}}).empty());
  // The retained point's node (1, 0, 0) is the cell (+1, -1, 0) of the
  // second point's node (0, 1, 0); squared distance 2.
  EXPECT_EQ(levelOf({{2, 1, 1}, {1, 2, 1}}), (std::vector<uint32_t>{1}));
  // The cells (+1, 0, 0) and (0, +1, +1) are not among the twenty.
  EXPECT_TRUE(levelOf({{2, 1, 1}, {1, 1, 1}}).empty());
  EXPECT_TRUE(levelOf({{1, 2, 2}, {1, 1, 1}}).empty());
}

TEST(AttrLods, OctreeSubsampling)
{
  auto run = [](const std::vector<Vec3<int32_t>>& pts, bool backward) {
    auto cloud = cloudOf(pts);
    auto packed = makeMortonList(cloud);
    std::vector<uint32_t> input, retained, level;
    for (uint32_t i = 0; i < packed.size(); i++)
      input.push_back(i);
    subsampleByOctree(cloud, packed, input, 0, retained, level, backward, 0);
    return std::make_pair(retained, level);
  };
  // S = (2, 1, 1); costs 4, 3 and 5.
  auto [r1, l1] = run({{0, 0, 0}, {1, 0, 0}, {1, 1, 1}}, false);
  EXPECT_EQ(r1, (std::vector<uint32_t>{1}));
  EXPECT_EQ(l1, (std::vector<uint32_t>{0, 2}));
  // Equal costs: the last member when backward, the first otherwise.
  EXPECT_EQ(run({{0, 0, 0}, {1, 1, 1}}, true).first, (std::vector<uint32_t>{1}));
  EXPECT_EQ(run({{0, 0, 0}, {1, 1, 1}}, false).first, (std::vector<uint32_t>{0}));
  // Two nodes make two groups.
  auto [r2, l2] = run({{0, 0, 0}, {1, 0, 0}, {4, 0, 0}, {5, 0, 0}}, false);
  EXPECT_EQ(r2.size(), 2u);
  EXPECT_EQ(l2.size(), 2u);
}

std::vector<ZELPredictor>
weightsOf(std::vector<std::vector<uint64_t>> dists)
{
  std::vector<ZELPredictor> preds;
  for (auto& d : dists) {
    ZELPredictor p;
    p.neighborCount = uint32_t(d.size());
    for (size_t j = 0; j < d.size(); j++)
      p.neighbors[j].weight = d[j];
    preds.push_back(p);
  }
  computePredictorWeights(preds);
  return preds;
}

TEST(AttrLods, PredictionWeights)
{
  struct Case {
    std::vector<uint64_t> dists;
    std::vector<uint64_t> weights;
  };
  const Case cases[] = {
    {{1}, {256}},
    {{1, 255, 256}, {255, 1}},
    {{1, 300}, {256}},
    {{1, 3}, {192, 64}},
    {{4, 4, 4}, {86, 85, 85}},
    {{1000, 1000}, {129, 127}},
    {{100000, 120000, 130000}, {}},  // scaled first; checked for the sum
    // Wrapped distances of large biases: a sum of 0, and a sum whose
    // rounding passes 2^64, leave the first neighbour alone.
    {{1, 0, 0}, {256, 0, 0}},
    // (255 x 0x0101..01 wraps to 2^64 - 1.)
    {{255, 0x0101010101010101u, 0}, {256, 0, 0}},
  };
  for (const auto& c : cases) {
    auto p = weightsOf({c.dists})[0];
    uint64_t sum = 0;
    for (uint32_t j = 0; j < p.neighborCount; j++)
      sum += p.neighbors[j].weight;
    EXPECT_EQ(sum, 256u);
    if (c.weights.empty())
      continue;
    ASSERT_EQ(p.neighborCount, c.weights.size());
    for (size_t j = 0; j < c.weights.size(); j++)
      EXPECT_EQ(p.neighbors[j].weight, c.weights[j]) << j;
  }
}

TEST(AttrLods, PredictionWeightReciprocalIsRounded)
{
  // Distances 100 and 157: S = 257 has nine bits, so t = 1 and
  // q = (257 + 1) >> 1 = 129 (rounded, not 128); v = round(65536 / 129)
  // = 508; w1 = (100 * 508) >> 9 = 99 and w0 = 256 - 99 = 157.
  auto p = weightsOf({{100, 157}})[0];
  ASSERT_EQ(p.neighborCount, 2u);
  EXPECT_EQ(p.neighbors[0].weight, 157u);
  EXPECT_EQ(p.neighbors[1].weight, 99u);
  // Three neighbours 2, 3, 3: S = 6 + 5 * 3 = 21, t = 0, v = 3121;
  // w1 = (2 * 3 * 3121) >> 8 = 73, w2 = 73, w0 = 110.
  p = weightsOf({{2, 3, 3}})[0];
  EXPECT_EQ(p.neighbors[0].weight, 110u);
  EXPECT_EQ(p.neighbors[1].weight, 73u);
  EXPECT_EQ(p.neighbors[2].weight, 73u);
}

TEST(AttrLods, WeightBlendingByNeighbourSpacing)
{
  // Neighbours at (0,0,0), (4,0,0), (5,0,0): D01 = 16, D02 = 25, D12 = 1.
  // From weights 86, 85, 85:
  //   w0' = (860 + 5 * 85 + 5 * 85) >> 4 = 1710 >> 4 = 106 (D12 below both);
  //   w1' = (850 + 1 * 86 + 1 * 85) >> 4 = 1021 >> 4 = 63 (D02 not below
  //         D01; D12 below D02 takes factor 1);
  //   w2' = 256 - 106 - 63 = 87.
  ZELPointSet3 cloud = cloudOf({{0, 0, 0}, {4, 0, 0}, {5, 0, 0}, {9, 9, 9}});
  std::vector<uint32_t> indexes = {0, 1, 2, 3};
  std::vector<ZELPredictor> preds(4);
  auto& pr = preds[3];
  pr.neighborCount = 3;
  const uint64_t w[3] = {86, 85, 85};
  for (uint32_t j = 0; j < 3; j++) {
    pr.neighbors[j].predictorIndex = j;
    pr.neighbors[j].pointIndex = j;
    pr.neighbors[j].weight = w[j];
  }
  blendPredictorWeights(preds, indexes, cloud, false, ZELPointSet3());
  EXPECT_EQ(pr.neighbors[0].weight, 106u);
  EXPECT_EQ(pr.neighbors[1].weight, 63u);
  EXPECT_EQ(pr.neighbors[2].weight, 87u);

  // (0,0,0), (5,0,0), (1,0,0): D01 = 25, D02 = 1, D12 = 16.
  //   w0' = (860 + 5 * 85 + 1 * 85) >> 4 = 1370 >> 4 = 85;
  //   w1' = (850 + 5 * 86 + 5 * 85) >> 4 = 1705 >> 4 = 106 (D12 not below
  //         D02 takes factor 5);
  //   w2' = 256 - 85 - 106 = 65.
  cloud = cloudOf({{0, 0, 0}, {5, 0, 0}, {1, 0, 0}, {9, 9, 9}});
  for (uint32_t j = 0; j < 3; j++)
    pr.neighbors[j].weight = w[j];
  blendPredictorWeights(preds, indexes, cloud, false, ZELPointSet3());
  EXPECT_EQ(pr.neighbors[0].weight, 85u);
  EXPECT_EQ(pr.neighbors[1].weight, 106u);
  EXPECT_EQ(pr.neighbors[2].weight, 65u);
}

TEST(AttrLods, EmptyAndTinyBuilds)
{
  const AttributeInterPredParams inter;
  AttributeLods lods;
  LodBuildParams p = baseParams();

  lods.generate(p, -1, 0, ZELPointSet3(), false, inter);
  EXPECT_TRUE(lods.predictors.empty());
  EXPECT_TRUE(lods.indexes.empty());
  EXPECT_EQ(lods.numPointsPerLod, (std::vector<uint32_t>{0}));

  const auto one = cloudOf({{3, 4, 5}});
  for (int decimator : {0, 2}) {
    p.lodDecimator = decimator;
    p.lodSamplingPeriod.assign(6, 4);
    lods.generate(p, 0, 0, one, false, inter);
    EXPECT_EQ(lods.numPointsPerLod, (std::vector<uint32_t>{1})) << decimator;
    EXPECT_EQ(lods.predictors[0].neighborCount, 0u);
  }
  p.lodDecimator = 1;
  lods.generate(p, 0, 0, one, false, inter);
  EXPECT_EQ(lods.numPointsPerLod, std::vector<uint32_t>(7, 1));
  EXPECT_EQ(lods.indexes, (std::vector<uint32_t>{0}));

  // A period of 1 retains every point at every level: all of them end in
  // the last level, every earlier level empty.
  const auto cloud = randomCloud(3, 50, 64);
  p.lodSamplingPeriod.assign(6, 1);
  lods.generate(p, 49, 0, cloud, false, inter);
  EXPECT_EQ(lods.numPointsPerLod, std::vector<uint32_t>(7, 50));
  EXPECT_EQ(lods.indexes.size(), 50u);
}

// The checks every build must pass: a permutation, current-frame
// neighbours earlier in the order, at most the configured neighbour count,
// weights summing to 256.
void
checkInvariants(const AttributeLods& lods, size_t n, int maxNeighbours, size_t refCount = 0)
{
  ASSERT_EQ(lods.indexes.size(), n);
  ASSERT_EQ(lods.predictors.size(), n);
  std::vector<uint32_t> sorted = lods.indexes;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < n; i++)
    ASSERT_EQ(sorted[i], i);
  ASSERT_FALSE(lods.numPointsPerLod.empty());
  EXPECT_EQ(lods.numPointsPerLod.back(), n);
  EXPECT_TRUE(std::is_sorted(lods.numPointsPerLod.begin(), lods.numPointsPerLod.end()));
  for (size_t i = 0; i < n; i++) {
    const auto& pr = lods.predictors[i];
    ASSERT_LE(pr.neighborCount, uint32_t(maxNeighbours));
    uint64_t sum = 0;
    for (uint32_t j = 0; j < pr.neighborCount; j++) {
      const auto& nb = pr.neighbors[j];
      sum += nb.weight;
      if (nb.interFrameRef) {
        ASSERT_LT(nb.pointIndex, refCount);
      } else {
        ASSERT_LT(nb.predictorIndex, i);
        ASSERT_EQ(lods.indexes[nb.predictorIndex], nb.pointIndex);
      }
    }
    if (pr.neighborCount) {
      ASSERT_EQ(sum, 256u) << i;
    }
  }
}

TEST(AttrLods, RandomCloudsKeepTheInvariants)
{
  const AttributeInterPredParams inter;
  struct Config {
    const char* name;
    void (*apply)(LodBuildParams&);
  };
  const Config configs[] = {
    {"distance", [](LodBuildParams&) {}},
    {"single level", [](LodBuildParams& p) { p.levelOfDetailCount = 0; p.intraLodPredictionSkipLayers = 0; }},
    {"periodic", [](LodBuildParams& p) { p.lodDecimator = 1; p.lodSamplingPeriod.assign(6, 3); }},
    {"centroid", [](LodBuildParams& p) { p.lodDecimator = 2; p.lodSamplingPeriod.assign(6, 4); }},
    {"scalable", [](LodBuildParams& p) { p.scalable = true; p.maxNeighRange = 2; p.intraLodPredictionSkipLayers = 22; }},
    {"scalable bias", [](LodBuildParams& p) { p.scalable = true; p.lodNeighBias = {1, 2, 3}; p.intraLodPredictionSkipLayers = 22; }},
    {"distribution", [](LodBuildParams& p) { p.predictionWithDistribution = true; }},
    {"blending", [](LodBuildParams& p) { p.predWeightBlending = true; }},
    {"one neighbour", [](LodBuildParams& p) { p.numNeighbours = 1; }},
    {"intra everywhere", [](LodBuildParams& p) { p.intraLodPredictionSkipLayers = 0; p.intraLodSearchRange = 4; }},
    {"narrow windows", [](LodBuildParams& p) { p.interLodSearchRange = 0; p.intraLodSearchRange = 0; }},
    {"bias", [](LodBuildParams& p) { p.lodNeighBias = {1, 1, 4}; }},
    {"block sort", [](LodBuildParams& p) { p.levelOfDetailCount = 0; p.maxPointsPerSortLog2Plus1 = 5; p.intraLodPredictionSkipLayers = 0; }},
    {"huge dist2", [](LodBuildParams& p) { p.dist2 = 20; }},
  };
  for (const auto& c : configs) {
    for (uint32_t seed = 1; seed <= 3; seed++) {
      LodBuildParams p = baseParams();
      c.apply(p);
      const auto cloud = randomCloud(seed, 600 + 300 * int(seed), 40 << seed);
      AttributeLods a, b;
      a.generate(p, int32_t(cloud.getPointCount()) - 1, 0, cloud, false, inter);
      SCOPED_TRACE(c.name);
      checkInvariants(a, cloud.getPointCount(), p.numNeighbours);
      // The decoder builds the same levels from the same positions.
      b.generate(p, int32_t(cloud.getPointCount()) - 1, 0, cloud, false, inter);
      EXPECT_EQ(a.indexes, b.indexes);
      EXPECT_EQ(a.numPointsPerLod, b.numPointsPerLod);
      for (size_t i = 0; i < a.predictors.size(); i++) {
        ASSERT_EQ(a.predictors[i].neighborCount, b.predictors[i].neighborCount);
        for (uint32_t j = 0; j < a.predictors[i].neighborCount; j++) {
          ASSERT_EQ(a.predictors[i].neighbors[j].weight, b.predictors[i].neighbors[j].weight);
          ASSERT_EQ(a.predictors[i].neighbors[j].predictorIndex,
                    b.predictors[i].neighbors[j].predictorIndex);
        }
      }
    }
  }
}

TEST(AttrLods, InterBuildsKeepTheInvariants)
{
  AttributeInterPredParams inter;
  inter.referencePointCloud = randomCloud(77, 900, 200);
  for (bool distribution : {false, true}) {
    LodBuildParams p = baseParams();
    p.predictionWithDistribution = distribution;
    p.interPredSearchRange = 64;
    const auto cloud = randomCloud(78, 800, 200);
    AttributeLods lods;
    lods.generate(p, 799, 0, cloud, true, inter);
    checkInvariants(lods, 800, 3, 900);
    size_t refs = 0;
    for (auto& pr : lods.predictors) {
      for (uint32_t j = 0; j < pr.neighborCount; j++)
        refs += pr.neighbors[j].interFrameRef;
    }
    EXPECT_GT(refs, 0u);
    EXPECT_TRUE(lods.interBuilt);
  }
}

TEST(AttrLods, SkippedLevels)
{
  const AttributeInterPredParams inter;
  const auto cloud = randomCloud(5, 700, 256);
  for (bool scalable : {false, true}) {
    LodBuildParams p = baseParams();
    p.scalable = scalable;
    p.intraLodPredictionSkipLayers = 22;
    for (int skipped : {1, 3, p.lastLod(), p.lastLod() + 5, 1000}) {
      AttributeLods a, b;
      // A decoder that skipped levels knows more points than it decoded.
      a.generate(p, 2000, skipped, cloud, false, inter);
      b.generate(p, 2000, skipped, cloud, false, inter);
      SCOPED_TRACE(skipped);
      checkInvariants(a, 700, 3);
      EXPECT_EQ(a.indexes, b.indexes);
    }
    AttributeLods lods;
    EXPECT_THROW(lods.generate(p, 699, -1, cloud, false, inter), std::runtime_error);
  }
}

TEST(AttrLods, ReusableOnlyForTheSameBuild)
{
  const AttributeInterPredParams inter;
  const auto cloud = randomCloud(9, 100, 64);
  const LodBuildParams base = baseParams();
  AttributeLods lods;
  EXPECT_TRUE(lods.isReusable(base, false));  // empty: always
  lods.generate(base, 99, 0, cloud, false, inter);

  struct Case {
    const char* field;
    void (*change)(LodBuildParams&);
    bool reusable;
  };
  const Case cases[] = {
    {"nothing", [](LodBuildParams&) {}, true},
    {"neighbours", [](LodBuildParams& p) { p.numNeighbours = 2; }, false},
    {"inter range", [](LodBuildParams& p) { p.interLodSearchRange = 7; }, false},
    {"intra range", [](LodBuildParams& p) { p.intraLodSearchRange = 7; }, false},
    {"lod count", [](LodBuildParams& p) { p.levelOfDetailCount = 5; }, false},
    {"bias", [](LodBuildParams& p) { p.lodNeighBias = {1, 1, 2}; }, false},
    {"scalable", [](LodBuildParams& p) { p.scalable = true; }, false},
    {"decimator", [](LodBuildParams& p) { p.lodDecimator = 2; }, false},
    {"dist2", [](LodBuildParams& p) { p.dist2 = 3; }, false},
    {"periods", [](LodBuildParams& p) { p.lodSamplingPeriod = {2}; }, false},
    {"skip layers", [](LodBuildParams& p) { p.intraLodPredictionSkipLayers = 2; }, false},
    {"canonical", [](LodBuildParams& p) { p.canonicalPointOrder = true; }, false},
    {"sort blocks", [](LodBuildParams& p) { p.maxPointsPerSortLog2Plus1 = 4; }, false},
    {"blending", [](LodBuildParams& p) { p.predWeightBlending = true; }, false},
    // Not compared, on both sides alike.
    {"distribution", [](LodBuildParams& p) { p.predictionWithDistribution = true; }, true},
    {"max range", [](LodBuildParams& p) { p.maxNeighRange = 9; }, true},
    {"reference range", [](LodBuildParams& p) { p.interPredSearchRange = 9; }, true},
    {"lifting", [](LodBuildParams& p) { p.transformType = 2; }, true},
    {"raw", [](LodBuildParams& p) { p.transformType = 3; p.dist2 = 9; }, true},
  };
  for (const auto& c : cases) {
    LodBuildParams o = base;
    c.change(o);
    EXPECT_EQ(lods.isReusable(o, false), c.reusable) << c.field;
    // Levels without reference neighbours serve an inter attribute too.
    EXPECT_EQ(lods.isReusable(o, true), c.reusable) << c.field;
  }

  // Levels with reference neighbours serve only an attribute that predicts
  // from the reference frame as well.
  AttributeInterPredParams withRef;
  withRef.referencePointCloud = randomCloud(10, 50, 64);
  lods.generate(base, 99, 0, cloud, true, withRef);
  EXPECT_TRUE(lods.isReusable(base, true));
  EXPECT_FALSE(lods.isReusable(base, false));
}

TEST(AttrLods, ParametersFromTheParameterSet)
{
  AttributeParameterSet aps;
  aps.transformType = AttributeEncoding::Pred;
  aps.numberOfNearestNeighborsInPredictionMinus1 = 2;
  aps.levelOfDetailCount = 4;
  aps.dist2 = 3;
  aps.sliceDist2DeltasPresent = true;
  aps.intraLodSearchRange = -1;
  aps.interLodSearchRange = 50;
  aps.intraLodPredictionSkipLayers = -1;
  aps.lod_neigh_bias = {1, 1, 1};
  AttributeBrickHeader abh;
  abh.attrDist2Delta = 2;
  abh.attrInterPredSearchRange = -1;

  auto p = makeLodBuildParams(aps, abh);
  EXPECT_EQ(p.dist2, 5);
  EXPECT_EQ(p.intraLodSearchRange, 1100000);
  EXPECT_EQ(p.interLodSearchRange, 50);
  EXPECT_EQ(p.interPredSearchRange, 1100000);
  EXPECT_EQ(p.intraLodPredictionSkipLayers, INT32_MAX);
  EXPECT_EQ(p.numNeighbours, 3);
  aps.sliceDist2DeltasPresent = false;  // the header carries no offset
  EXPECT_EQ(makeLodBuildParams(aps, abh).dist2, 3);

  struct Bad {
    const char* field;
    void (*apply)(AttributeParameterSet&, AttributeBrickHeader&);
  };
  const Bad bad[] = {
    {"levelOfDetailCount", [](auto& a, auto&) { a.levelOfDetailCount = 256; }},
    {"levelOfDetailCount", [](auto& a, auto&) { a.levelOfDetailCount = -1; }},
    {"neighbours", [](auto& a, auto&) { a.numberOfNearestNeighborsInPredictionMinus1 = 3; }},
    {"dist2", [](auto& a, auto& h) { a.sliceDist2DeltasPresent = true; h.attrDist2Delta = -4; }},
    {"period", [](auto& a, auto&) { a.lodDecimator = LodDecimationMethod::Periodic; a.lodSamplingPeriod = {2, 2, 1, 2}; }},
    {"periods", [](auto& a, auto&) { a.lodDecimator = LodDecimationMethod::Centroid; a.lodSamplingPeriod = {2, 2}; }},
  };
  for (const auto& b : bad) {
    AttributeParameterSet a = aps;
    AttributeBrickHeader h = abh;
    b.apply(a, h);
    EXPECT_THROW(makeLodBuildParams(a, h), std::runtime_error) << b.field;
  }
}

TEST(AttrNeighbours, DistributionRule)
{
  // Neighbours in octants 0, 1 and 3; an extra in 6, opposite to 1.
  const int extra6[] = {6};
  EXPECT_EQ(distributionReplacement(0, 1, 3, extra6, 1), 0);
  EXPECT_EQ(distributionReplacement(0, 1, 3, extra6, 0), -1);  // too far
  EXPECT_TRUE(distributionExtraUsable(10, 6));                 // 320 < 324
  EXPECT_FALSE(distributionExtraUsable(10, 5));                // 320 >= 270
  EXPECT_FALSE(distributionExtraUsable(27, 16));               // 864 = 864
  // All in octant 0; extras in 1 then 3: nothing is opposite, and the
  // extra in 3 (a two-axis neighbour of 0) wins although 1 is nearer.
  const int extras13[] = {1, 3};
  EXPECT_EQ(distributionReplacement(0, 0, 0, extras13, 2), 1);
  // Opposite neighbours already surround the point.
  EXPECT_EQ(distributionReplacement(2, 5, 5, extras13, 2), -1);
  EXPECT_EQ(distributionReplacement(2, 4, 3, extras13, 2), -1);
  // o0 = o1 != o2: kept when o2 is a two-axis neighbour of o0.
  EXPECT_EQ(distributionReplacement(0, 0, 3, extras13, 2), -1);
  const int extras5[] = {1, 5};
  EXPECT_EQ(distributionReplacement(0, 0, 1, extras5, 2), 1);
  // o0 != o1, o2 repeats one of them: kept when o1 pairs with o0, else the
  // first extra outside both.
  EXPECT_EQ(distributionReplacement(0, 3, 0, extras13, 2), -1);
  const int extras04[] = {0, 1, 4};
  EXPECT_EQ(distributionReplacement(0, 1, 1, extras04, 3), 2);
  // All three different: kept.
  EXPECT_EQ(distributionReplacement(0, 1, 2, extras13, 2), -1);
}

// Runs the neighbour search of one level directly: `retained` points are
// the coarser ones, `level` the points to predict.
struct DirectSearch {
  LodBuildParams p = baseParams();
  ZELPointSet3 cloud;
  std::vector<MortonCodeWithIndex> packed, refPacked;
  std::vector<uint32_t> indexes, pointToLod, refIndexes;
  std::vector<ZELPredictor> predictors;
  MortonIndexMap3d atlas;
  int32_t P = 0;
  bool pruneByGroups = true;

  void run(const std::vector<Vec3<int32_t>>& pts, const std::vector<uint32_t>& retained,
           const std::vector<uint32_t>& level)
  {
    cloud = cloudOf(pts);
    packed = makeMortonList(cloud);  // left unsorted: positions are indexes
    indexes = level;
    pointToLod.assign(pts.size(), 0);
    predictors.assign(pts.size(), ZELPredictor());
    P = int32_t(pts.size());
    NeighbourSearchContext ctx;
    ctx.params = &p;
    ctx.packed = &packed;
    ctx.refPacked = &refPacked;
    ctx.indexes = &indexes;
    ctx.predictors = &predictors;
    ctx.pointToLod = &pointToLod;
    ctx.refIndexes = &refIndexes;
    ctx.atlas = &atlas;
    ctx.predictorCounter = &P;
    ctx.pruneByGroups = pruneByGroups;
    computeNearestNeighbors(ctx, retained, 0, int32_t(level.size()), 0, false, 0, 0);
  }

  const ZELPredictor& of(uint32_t point) const { return predictors[pointToLod[point]]; }
};

TEST(AttrNeighbours, TiesKeepTheEarlierCandidate)
{
  // The retained points lie in another atlas block, so the window search
  // evaluates them in list order.
  DirectSearch s;
  s.p.dist2 = 0;
  s.run({{0, 0, 0}, {300, 0, 0}, {0, 300, 0}, {0, 0, 400}, {400, 0, 0}}, {1, 2, 3, 4}, {0});
  const auto& pr = s.of(0);
  ASSERT_EQ(pr.neighborCount, 3u);
  EXPECT_EQ(pr.neighbors[0].predictorIndex, 1u);
  EXPECT_EQ(pr.neighbors[1].predictorIndex, 2u);
  EXPECT_EQ(pr.neighbors[2].predictorIndex, 3u);  // 4 ties with it: dropped
  EXPECT_EQ(pr.neighbors[0].weight, 90000u);
  EXPECT_EQ(pr.neighbors[2].weight, 160000u);
}

TEST(AttrNeighbours, AtlasCellsBoundTheSearch)
{
  // dist2 0 at level 0: nodes of side 2, so the point (10, 10, 10) in node
  // (5, 5, 5) looks at the cells of nodes 4..6 on each axis, coordinates
  // 8..13.  By L1 distance: (9, 10, 10) 2, (11, 11, 11) 3, (10, 10, 14) 4
  // and (8, 8, 11) 5; but (10, 10, 14) lies in node z 7, outside the
  // cells, and the three found there fill every slot, so no window search
  // follows.  Weights are the squared distances 1, 3 and 9.
  DirectSearch s;
  s.p.dist2 = 0;
  s.run({{10, 10, 10}, {9, 10, 10}, {11, 11, 11}, {10, 10, 14}, {8, 8, 11}}, {1, 2, 3, 4}, {0});
  const auto& pr = s.of(0);
  ASSERT_EQ(pr.neighborCount, 3u);
  EXPECT_EQ(pr.neighbors[0].predictorIndex, 1u);
  EXPECT_EQ(pr.neighbors[1].predictorIndex, 2u);
  EXPECT_EQ(pr.neighbors[2].predictorIndex, 4u);
  EXPECT_EQ(pr.neighbors[0].weight, 1u);
  EXPECT_EQ(pr.neighbors[1].weight, 3u);
  EXPECT_EQ(pr.neighbors[2].weight, 9u);
}

TEST(AttrNeighbours, DistributionCountsAnEqualCoordinateAsAbove)
{
  // The point (300, 300, 300) lies in another atlas block than the
  // retained points, so they come from the window around the retained
  // cursor, which stops at the last entry: positions 3, 2, 1, then 0 by
  // the backward scan.  By L1 distance: (250, 299, 299) 52, (250, 298, 299)
  // 53, (250, 298, 298) 54, all below on every axis (octant 0); then
  // (246, 300, 300) at 54 ties with the third and becomes the extra.
  // Equal y and z count as above: octant 2 + 1 = 3, one of the octants two
  // axes away from 0, and 32 x 54 < 54 x 54, so it replaces the third.
  auto thirdOf = [](Vec3<int32_t> extra, bool distribution) {
    DirectSearch s;
    s.p.dist2 = 0;
    s.p.predictionWithDistribution = distribution;
    s.run({{300, 300, 300}, {250, 299, 299}, {250, 298, 299}, {250, 298, 298}, extra},
          {4, 3, 2, 1}, {0});
    const auto& pr = s.of(0);
    EXPECT_EQ(pr.neighborCount, 3u);
    EXPECT_EQ(pr.neighbors[0].predictorIndex, 1u);
    EXPECT_EQ(pr.neighbors[1].predictorIndex, 2u);
    return std::make_pair(pr.neighbors[2].predictorIndex, pr.neighbors[2].weight);
  };
  EXPECT_EQ(thirdOf({246, 300, 300}, true), std::make_pair(4u, uint64_t(54 * 54)));
  // The same with the extra at (300, 300, 246): equal x and y, octant
  // 4 + 2 = 6, also two axes away from 0.
  EXPECT_EQ(thirdOf({300, 300, 246}, true).first, 4u);
  // Without the option the third stays.
  EXPECT_EQ(thirdOf({246, 300, 300}, false).first, 3u);
}

TEST(AttrNeighbours, GroupPruningFindsTheSameNeighbours)
{
  // Sparse clouds, so that the atlas cells rarely fill the slots and the
  // window search runs for most points over lists of several blocks; the
  // coarse lattices make many distances equal, where the distribution
  // test's extras depend on which boxes the search enters.
  struct Case {
    const char* name;
    int step;  // lattice spacing
    bool distribution;
    bool intra;
    int neighbours;
  };
  const Case cases[] = {
    {"fine, distribution", 1, true, false, 3},
    {"fine, plain", 1, false, false, 3},
    {"lattice, distribution", 16, true, false, 3},
    {"lattice, plain, intra", 16, false, true, 3},
    {"lattice, distribution, intra", 16, true, true, 2},
    {"coarse lattice, distribution, intra", 64, true, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(uint32_t(c.step) * 7 + c.distribution + 2 * c.intra);
    std::vector<Vec3<int32_t>> pts;
    for (int i = 0; i < 4000; i++)
      pts.push_back({int32_t(rng() % (4096 / c.step)) * c.step,
                     int32_t(rng() % (4096 / c.step)) * c.step, int32_t(rng() % 64) * c.step});
    // Sorted by code, as the build lists them; a third are retained.
    const auto list = makeMortonList(cloudOf(pts));
    auto sorted = list;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); i++)
      pts[i] = sorted[i].position;
    std::vector<uint32_t> retained, level;
    for (uint32_t i = 0; i < pts.size(); i++)
      (i % 3 ? level : retained).push_back(i);
    DirectSearch pruned, plain;
    for (DirectSearch* s : {&pruned, &plain}) {
      s->p.dist2 = 0;
      s->p.predictionWithDistribution = c.distribution;
      s->p.numNeighbours = c.neighbours;
      s->p.interLodSearchRange = s->p.intraLodSearchRange = 1100000;
      s->p.intraLodPredictionSkipLayers = c.intra ? 0 : INT32_MAX;
      s->pruneByGroups = s == &pruned;
      s->run(pts, retained, level);
    }
    size_t full = 0;
    for (uint32_t q : level) {
      const auto& a = pruned.of(q);
      const auto& b = plain.of(q);
      ASSERT_EQ(a.neighborCount, b.neighborCount) << q;
      full += a.neighborCount == uint32_t(c.neighbours);
      for (uint32_t j = 0; j < a.neighborCount; j++) {
        ASSERT_EQ(a.neighbors[j].predictorIndex, b.neighbors[j].predictorIndex) << q;
        ASSERT_EQ(a.neighbors[j].weight, b.neighbors[j].weight) << q;
      }
    }
    EXPECT_GT(full, level.size() / 2);
  }
}

TEST(AttrNeighbours, BiasScalesTheDistances)
{
  DirectSearch s;
  s.p.lodNeighBias = {1, 1, 4};
  s.run({{8, 8, 8}, {8, 8, 9}}, {0}, {1});
  const auto& pr = s.of(1);
  ASSERT_EQ(pr.neighborCount, 1u);
  EXPECT_EQ(pr.neighbors[0].weight, 16u);
}

TEST(AttrNeighbours, SingleLevelWithoutIntraHasNoNeighbours)
{
  LodBuildParams p = baseParams();
  p.levelOfDetailCount = 0;
  p.intraLodPredictionSkipLayers = 1;
  const auto cloud = randomCloud(4, 200, 32);
  AttributeLods lods;
  lods.generate(p, 199, 0, cloud, false, AttributeInterPredParams());
  for (const auto& pr : lods.predictors)
    EXPECT_EQ(pr.neighborCount, 0u);
  EXPECT_EQ(lods.numPointsPerLod, (std::vector<uint32_t>{200}));
}

}  // namespace

//============================================================================
// Recorded builds: the levels and predictors of a fixed set of clouds and
// settings, as 64-bit FNV-1a digests.  Any change to the build that moves
// one neighbour, weight or level shows here, whatever the speed-up.

namespace {

struct Digest {
  uint64_t h = 0xcbf29ce484222325ull;
  void add(uint64_t v)
  {
    for (int b = 0; b < 8; b++) {
      h ^= (v >> (8 * b)) & 0xff;
      h *= 0x100000001b3ull;
    }
  }
};

uint64_t
digestOf(const AttributeLods& lods)
{
  Digest d;
  for (uint32_t v : lods.numPointsPerLod)
    d.add(v);
  for (uint32_t v : lods.indexes)
    d.add(v);
  for (uint32_t v : lods.refIndexes)
    d.add(v);
  for (const auto& pr : lods.predictors) {
    d.add(pr.neighborCount);
    for (uint32_t j = 0; j < pr.neighborCount; j++) {
      const auto& nb = pr.neighbors[j];
      d.add(nb.weight);
      d.add(nb.predictorIndex);
      d.add(nb.pointIndex);
      d.add(nb.interFrameRef);
    }
  }
  return d.h;
}

// Points along 16 rings of a spinning sensor, in whole millimetres: dense
// along each ring, sparse across them, as the LiDAR clouds are.
ZELPointSet3
ringCloud(uint32_t seed, int perRing)
{
  std::mt19937 rng(seed);
  std::vector<Vec3<int32_t>> pts;
  for (int r = 0; r < 16; r++) {
    const double elev = -0.3 + 0.04 * r;
    for (int i = 0; i < perRing; i++) {
      const double az = 6.283185307179586 * i / perRing;
      const double range = 4000 + int(rng() % 20000);
      pts.push_back({int32_t(range * std::cos(az)) + 30000, int32_t(range * std::sin(az)) + 30000,
                     int32_t(range * elev) + 8000});
    }
  }
  std::shuffle(pts.begin(), pts.end(), rng);
  return cloudOf(pts);
}

}  // namespace

TEST(AttrLods, BuildsKeepTheirRecordedDigests)
{
  constexpr int64_t kFull = 1100000;  // what a negative search range maps to
  struct Config {
    const char* name;
    void (*apply)(LodBuildParams&);
  };
  const Config configs[] = {
    {"distance", [](LodBuildParams&) {}},
    {"distribution", [](LodBuildParams& p) { p.predictionWithDistribution = true; }},
    {"full windows", [](LodBuildParams& p) {
       p.interLodSearchRange = p.intraLodSearchRange = kFull; p.intraLodPredictionSkipLayers = 0; }},
    {"full windows, distribution", [](LodBuildParams& p) {
       p.interLodSearchRange = p.intraLodSearchRange = kFull; p.intraLodPredictionSkipLayers = 0;
       p.predictionWithDistribution = true; }},
    {"one level, no intra", [](LodBuildParams& p) {
       p.levelOfDetailCount = 1; p.dist2 = 0; p.interLodSearchRange = kFull;
       p.intraLodPredictionSkipLayers = INT32_MAX; p.predictionWithDistribution = true; p.numNeighbours = 2; }},
    {"single level", [](LodBuildParams& p) { p.levelOfDetailCount = 0; p.intraLodPredictionSkipLayers = 0; }},
    {"scalable", [](LodBuildParams& p) { p.scalable = true; p.maxNeighRange = 2; p.intraLodPredictionSkipLayers = 22; }},
    {"scalable bias", [](LodBuildParams& p) { p.scalable = true; p.lodNeighBias = {1, 2, 3}; p.intraLodPredictionSkipLayers = 22; }},
    {"bias", [](LodBuildParams& p) { p.lodNeighBias = {1, 1, 4}; p.predictionWithDistribution = true; }},
    {"block sort", [](LodBuildParams& p) { p.maxPointsPerSortLog2Plus1 = 6; p.intraLodPredictionSkipLayers = 0; }},
    {"ten levels", [](LodBuildParams& p) { p.levelOfDetailCount = 10; p.dist2 = 0; p.intraLodPredictionSkipLayers = 0; }},
  };
  // One digest per configuration and cloud: uniform, rings, rings inter
  // predicted from another ring cloud.
  const uint64_t expected[][3] = {
    {0x48ac3e347bd86ba3ull, 0xa6a0c215efb6e635ull, 0x3818c4e03aa0a4f0ull},
    {0x2e4ab0385aee8e98ull, 0xa6a0c215efb6e635ull, 0xcf137c66400d450aull},
    {0x98a1ba51f8d9926dull, 0xe7df8443b51c9546ull, 0x81437e0b11f425a9ull},
    {0xcbd5aaf7889dc88dull, 0x18ab0415c05f6efcull, 0xc2643718a942d76aull},
    {0x2b1d91207196e005ull, 0xf81ecc109f7ad6e9ull, 0x305728d3f26adc4dull},
    {0x6d03479d4de2e634ull, 0xb09685dd7cd2ec78ull, 0x9f50d7f578bf3db3ull},
    {0x28bada60388ca040ull, 0xe847024fb50929cfull, 0xe847024fb50929cfull},
    {0x2128c5591c08e57bull, 0x93ddd056363d518eull, 0x93ddd056363d518eull},
    {0x75fef2c0bf2f30f8ull, 0x89fbf6d3d9734a85ull, 0xe3830b32f5652c0ull},
    {0xd535f10f4aa8e6aaull, 0x62e880a313861e3aull, 0xfa446e2b83e7e003ull},
    {0x5c1b92f48cb4fb6aull, 0x88fe63b1160cacd2ull, 0x5692a78cef484ac8ull},
  };
  static_assert(std::size(expected) == std::size(configs));

  const auto uniform = randomCloud(11, 2000, 300);
  const auto rings = ringCloud(12, 160);
  AttributeInterPredParams inter;
  inter.referencePointCloud = ringCloud(13, 150);
  const AttributeInterPredParams none;
  bool allMatch = true;
  for (size_t c = 0; c < std::size(configs); c++) {
    LodBuildParams p = baseParams();
    configs[c].apply(p);
    uint64_t got[3];
    for (int k = 0; k < 3; k++) {
      const auto& cloud = k == 0 ? uniform : rings;
      LodBuildParams q = p;
      if (k == 2)
        q.interPredSearchRange = 200;
      AttributeLods lods;
      lods.generate(q, int32_t(cloud.getPointCount()) - 1, 0, cloud, k == 2 && !p.scalable,
                    k == 2 ? inter : none);
      got[k] = digestOf(lods);
      allMatch &= got[k] == expected[c][k];
    }
    if (got[0] != expected[c][0] || got[1] != expected[c][1] || got[2] != expected[c][2])
      ADD_FAILURE() << configs[c].name << ": {0x" << std::hex << got[0] << "ull, 0x" << got[1]
                    << "ull, 0x" << got[2] << "ull},";
  }
  EXPECT_TRUE(allMatch);
}
