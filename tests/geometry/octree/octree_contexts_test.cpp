#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "geometry/octree/DualLutCoder.h"
#include "geometry/octree/geometry_octree_contexts.h"

using namespace zel;

namespace {

// A map of tree bits T and ctx2 count n with its own model and pool.
struct MapFixture {
  CtxMapDynamicOBUF map;
  CtxModelDynamicOBUF model;
  std::vector<uint8_t> pool = std::vector<uint8_t>(kCtxMapLutPoolSize, 0);
  int next = 0;

  MapFixture(int T, int n) { map.resetStandalone(T, n, nullptr); }

  int use(int bin, int ctx1, int ctx2)
  {
    return map.getEvolve(bin, ctx1, ctx2, &next, pool.data());
  }
};

}  // namespace

TEST(DualLutCoder, InitialStateAndSeeding)
{
  DualLutCoder<true> c;
  for (int v = 0; v < 256; v++) {
    EXPECT_EQ(c.toCacheIndex[v], v < 16 ? v : 255);
    EXPECT_EQ(c.adaptiveLut.histogram[v], v < 32 ? 1u : 0u);
    EXPECT_EQ(c.adaptiveLut.toLutIndex[v], v < 32 ? v : 255);
  }
  for (int i = 0; i < 16; i++)
    EXPECT_EQ(c.cache[i], i);
  for (int i = 0; i < 32; i++)
    EXPECT_EQ(c.adaptiveLut.lut[i], i);
  EXPECT_EQ(c.cachePos, 0);
  EXPECT_EQ(c.adaptiveLut.countLimit, 1024);
  EXPECT_EQ(c.adaptiveLut.maxUpdatePeriod, 1024);
  EXPECT_EQ(c.adaptiveLut.updatePeriod, 16);
  EXPECT_EQ(c.adaptiveLut.symbolsUntilUpdate, 16);
  EXPECT_FALSE(c.adaptiveLut.reset);
  for (auto ctx : c.contexts)
    EXPECT_EQ(ctx, 0x8000);

  const uint8_t* row = kDualLutOccupancyCoderInit[0];
  EXPECT_EQ(row[0], 1);
  EXPECT_EQ(row[22], 115);
  EXPECT_EQ(row[31], 240);
  c.cache[3] = 200;
  c.init(row);
  for (int i = 0; i < 32; i++) {
    EXPECT_EQ(c.adaptiveLut.lut[i], row[i]);
    EXPECT_EQ(c.adaptiveLut.toLutIndex[row[i]], i);
    EXPECT_EQ(c.adaptiveLut.histogram[row[i]], 1u);
  }
  EXPECT_EQ(c.adaptiveLut.histogram[0], 0u);
  EXPECT_EQ(c.adaptiveLut.toLutIndex[0], 255);
  EXPECT_EQ(c.cache[3], 200);  // the cache is left alone

  c.resetLut();
  EXPECT_TRUE(c.adaptiveLut.reset);
}

TEST(CtxModelDynamicOBUF, StartsFromItsTables)
{
  CtxModelDynamicOBUF m;
  EXPECT_EQ(m.A[0], 65461);
  EXPECT_EQ(m.A[15], 34553);
  EXPECT_EQ(m.A[31], 75);
  EXPECT_EQ(m.B[0], 65535);
  EXPECT_EQ(m.B[16], 32946);
  EXPECT_EQ(m.B[32], 0);
}

TEST(CtxMapDynamicOBUF, FirstBinUsesTheMiddleClass)
{
  MapFixture f(9, 64);
  EXPECT_EQ(f.use(1, 4000, 17) >> 3, 15);
}

TEST(CtxMapDynamicOBUF, SplitAfterThreeUsesNearTheMiddle)
{
  MapFixture f(2, 3);  // ctx1 has 64 values: four spans of 16 at the bottom
  const int ctx2 = 1;
  EXPECT_EQ(f.map.at(0, ctx2).kind, 6);
  EXPECT_EQ(f.use(1, 0, ctx2), 127);
  EXPECT_EQ(f.use(0, 20, ctx2), 141);
  EXPECT_EQ(f.use(1, 40, ctx2), 127);
  // The root span of four ctx1 >> 4 values became two spans of two.
  for (int t = 0; t < 4; t++)
    EXPECT_EQ(f.map.at(t, ctx2).kind, 5) << t;
  EXPECT_EQ(f.map.at(0, ctx2).state, 141);
  EXPECT_EQ(f.map.at(2, ctx2).state, 141);
  EXPECT_EQ(f.map.at(0, ctx2).hits, 0);
  EXPECT_EQ(f.map.at(2, ctx2).hits, 0);
  // Other ctx2 values are untouched.
  EXPECT_EQ(f.map.at(0, 0).kind, 6);
  EXPECT_EQ(f.map.at(0, 0).state, 127);
  // The upper half continues from the shared state.
  EXPECT_EQ(f.use(0, 45, ctx2), 141);
}

TEST(CtxMapDynamicOBUF, SingleValueSpanBecomesALeaf)
{
  MapFixture f(0, 2);
  f.use(1, 3, 0);
  f.use(0, 3, 0);
  f.use(1, 3, 0);  // state 141, third use: a leaf
  EXPECT_EQ(f.map.at(0, 0).kind, 3);
  EXPECT_EQ(f.map.at(0, 0).state, 0);  // row 0
  EXPECT_EQ(f.map.at(0, 0).hits, 0);
  EXPECT_EQ(f.next, 1);
  for (int c = 0; c < 16; c++)
    EXPECT_EQ(f.pool[c], 141);
  // From now on each ctx1 & 15 has its own state in the row.
  EXPECT_EQ(f.use(1, 7, 0), 141);
  EXPECT_EQ(f.pool[7], 141 + kCtxMapDynamicOBUFDelta[15 - (141 >> 4)]);
  EXPECT_EQ(f.use(0, 8, 0), 141);
}

TEST(CtxMapDynamicOBUF, WrappedPoolSharesTheNearestRow)
{
  // One leaf per ctx2 value: bins 1, 0, 1 leave state 141, bins 0, 1, 0
  // leave 116.
  const int leaves = kCtxMapLutRows + 1;
  MapFixture f(0, leaves);
  for (int c = 0; c < leaves - 1; c++) {
    const int b = c == 7 ? 0 : 1;
    f.use(b, 0, c);
    f.use(!b, 0, c);
    f.use(b, 0, c);
  }
  EXPECT_EQ(f.next, 0);
  EXPECT_EQ(f.pool[7 * 16], 116);
  EXPECT_EQ(f.pool[8 * 16], 141);

  const int last = leaves - 1;
  f.use(0, 0, last);
  f.use(1, 0, last);
  f.use(0, 0, last);
  EXPECT_EQ(f.map.at(0, last).kind, 3);
  EXPECT_EQ(f.map.at(0, last).state * 256 + f.map.at(0, last).hits, 7);
  EXPECT_EQ(f.next, 8);
}

TEST(CtxMapDynamicOBUF, LeafStatesFollowTheDeltaTable)
{
  // A leaf made at state 141 then sees a fixed run of bins in one column.
  // The run visits every entry of the step table 0, 1, 1, 2, 4, 7, 9, 11,
  // 14, 16, 19, 23, 22, 22, 20, 15: a 1 adds entry 15 - (p >> 4), a 0
  // subtracts entry p >> 4.  The zero at 152 takes entry 9, the zero at
  // 209 entry 13; the climb to 240 and the fall to 15 take the others, and
  // both ends stay put (entries 0 of either direction).
  MapFixture f(0, 1);
  f.use(1, 0, 0), f.use(0, 0, 0), f.use(1, 0, 0);
  ASSERT_EQ(f.map.at(0, 0).kind, 3);
  ASSERT_EQ(f.pool[5], 141);

  const std::string bins =
    "10" + std::string(16, '1') + "0" + std::string(41, '1') + std::string(55, '0');
  const std::vector<int> states = {
    152, 136, 147, 156, 165, 172, 179, 183, 187, 191, 195, 197, 199, 201, 203, 205,
    207, 209, 187, 191, 195, 197, 199, 201, 203, 205, 207, 209, 210, 211, 212, 213,
    214, 215, 216, 217, 218, 219, 220, 221, 222, 223, 224, 225, 226, 227, 228, 229,
    230, 231, 232, 233, 234, 235, 236, 237, 238, 239, 240, 240, 225, 205, 183, 160,
    141, 127, 116, 105, 96,  87,  80,  73,  69,  65,  61,  59,  57,  55,  53,  51,
    49,  47,  46,  45,  44,  43,  42,  41,  40,  39,  38,  37,  36,  35,  34,  33,
    32,  31,  30,  29,  28,  27,  26,  25,  24,  23,  22,  21,  20,  19,  18,  17,
    16,  15,  15};
  ASSERT_EQ(bins.size(), states.size());
  int before = 141;
  for (size_t i = 0; i < bins.size(); i++) {
    EXPECT_EQ(f.use(bins[i] - '0', 5, 0), before) << i;  // coded with the old state
    EXPECT_EQ(f.pool[5], states[i]) << i;
    before = states[i];
  }
  EXPECT_EQ(f.pool[4], 141);  // the other columns keep the row's start
}

// A leaf made while the pool's next row is in use: rows next .. next + 19
// are searched for the state nearest the leaf's in its column.
struct SharedRowCase {
  int next;
  std::vector<std::pair<int, int>> rows;  // (row, value in column 0)
  int chosen;
};

int
sharedRowOf(const SharedRowCase& c)
{
  MapFixture f(0, 1);
  for (int r = 0; r < 40; r++)
    std::fill_n(f.pool.begin() + 16 * r, 16, uint8_t(200));
  for (auto [row, v] : c.rows)
    f.pool[size_t(16 * row)] = uint8_t(v);
  f.next = c.next;
  f.use(1, 0, 0), f.use(0, 0, 0), f.use(1, 0, 0);  // a leaf at state 141
  EXPECT_EQ(f.map.at(0, 0).kind, 3);
  EXPECT_EQ(f.next, f.map.at(0, 0).state * 256 + f.map.at(0, 0).hits + 1);
  return f.map.at(0, 0).state * 256 + f.map.at(0, 0).hits;
}

TEST(CtxMapDynamicOBUF, SharedRowSearchWindowAndTies)
{
  const SharedRowCase cases[] = {
    // Distance 1 at next + 19 is inside the window, distance 0 at + 20 not.
    {3, {{22, 142}, {23, 141}}, 22},
    // Nothing nearer than the row at next itself: it stays.
    {3, {}, 3},
    // Equal distances: the first row wins.
    {3, {{8, 142}, {10, 140}}, 8},
    {3, {{8, 140}, {10, 142}, {12, 141}}, 12},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sharedRowOf(c), c.chosen) << c.next << " " << c.rows.size();
}

TEST(CtxMapDynamicOBUF, ExtremeClassesNeverMoveTheirOuterBound)
{
  CtxModelDynamicOBUF m;
  dirac::ArithmeticEncoder enc;
  enc.setBuffer(1 << 16);
  enc.start();
  for (int i = 0; i < 2000; i++) {
    enc.encode(i & 1, 0, m.A[0], m.B);
    enc.encode(i % 3 == 0, 31, m.A[31], m.B);
  }
  EXPECT_EQ(m.B[0], 65535);
  EXPECT_EQ(m.B[32], 0);
}

TEST(CtxMapDynamicOBUF, EncoderAndDecoderEvolveAlike)
{
  // Skewed keys and bins so that spans split and leaves form.
  GeometryOctreeContexts enc, dec;
  enc.resetMap(false, false);
  dec = enc;
  std::mt19937 rng(7);
  struct Sym { int bin, ctx1, ctx2, sparse; };
  std::vector<Sym> syms;
  for (int i = 0; i < 60000; i++) {
    const int ctx1 = int(rng() % 8192) & (rng() % 4 ? 0x10f : 0x1fff);
    const int ctx2 = int(rng() % 64) & (rng() % 2 ? 3 : 63);
    const int bin = (rng() % 100) < (ctx1 & 1 ? 85 : 20);
    const int sparse = rng() % 3 == 0;
    syms.push_back({bin, sparse ? ctx1 & 0xfff : ctx1, ctx2, sparse});
  }

  EntropyEncoderWrapper coder;
  coder.setBuffer(1 << 20);
  coder.start();
  for (const auto& s : syms) {
    auto& map = s.sparse ? enc.occupancyMapsSparse[1][2] : enc.occupancyMaps[0][5];
    encodeEvolve(
      &coder, map, enc.occupancyModel, s.bin, s.ctx1, s.ctx2,
      &enc.occupancyLutNext, enc.occupancyLutPool.data());
  }
  const size_t len = coder.stop();

  EntropyDecoderWrapper decoder;
  decoder.setBuffer(len, coder.buffer());
  decoder.start();
  for (const auto& s : syms) {
    auto& map = s.sparse ? dec.occupancyMapsSparse[1][2] : dec.occupancyMaps[0][5];
    ASSERT_EQ(
      map.decodeEvolve(
        &decoder, dec.occupancyModel, s.ctx1, s.ctx2, &dec.occupancyLutNext,
        dec.occupancyLutPool.data()),
      s.bin);
  }
  EXPECT_TRUE(enc.occupancyMaps[0][5] == dec.occupancyMaps[0][5]);
  EXPECT_TRUE(enc.occupancyMapsSparse[1][2] == dec.occupancyMapsSparse[1][2]);
  EXPECT_TRUE(enc.occupancyModel == dec.occupancyModel);
  EXPECT_EQ(enc.occupancyLutPool, dec.occupancyLutPool);
  EXPECT_EQ(enc.occupancyLutNext, dec.occupancyLutNext);
  EXPECT_GT(enc.occupancyLutNext, 100);  // leaves were made
  EXPECT_FALSE(enc.occupancyModel == CtxModelDynamicOBUF());
}

TEST(GeometryOctreeContexts, InitialState)
{
  GeometryOctreeContexts c;
  EXPECT_EQ(c.ctxOnlyChildFlag, 0x8000);
  EXPECT_EQ(c.ctxCommonPrefixBit[2][4], 0x8000);
  EXPECT_EQ(c.ctxPlanarCopy[11][7], 0x8000);
  EXPECT_EQ(c.ctxPlanePosHistory[107], 0x8000);
  EXPECT_EQ(c.ctxDirectAngular[7][2], 0x8000);
  EXPECT_EQ(c.ctxNodeQpOffset[2], 0x8000);
  for (auto& bank : c.occupancyMaps)
    for (auto& m : bank)
      EXPECT_FALSE(m.isSetUp());
  EXPECT_FALSE(c.planePosMaps[2][2].isSetUp());
  EXPECT_EQ(c.occupancyLutPool.size(), size_t(kCtxMapLutPoolSize));
  EXPECT_EQ(c.occupancyLutNext, 0);
  EXPECT_EQ(c.planePosLutNext, 0);
}

TEST(GeometryOctreeContexts, ResetMapShapes)
{
  struct Shape { uint32_t ctx1; int ctx2, T; size_t entries; };
  const Shape dense[8] = {{8192, 64, 9, 32768}, {8192, 64, 9, 32768},
                          {8192, 64, 9, 32768}, {2048, 64, 7, 8192},
                          {8192, 64, 9, 32768}, {8192, 64, 9, 32768},
                          {8192, 64, 9, 32768}, {2048, 64, 7, 8192}};
  const Shape sparse[8] = {{4096, 16, 8, 4096},   {4096, 128, 8, 32768},
                           {4096, 128, 8, 32768}, {4096, 64, 8, 16384},
                           {4096, 16, 8, 4096},   {4096, 128, 8, 32768},
                           {4096, 128, 8, 32768}, {4096, 64, 8, 16384}};
  auto check = [](const CtxMapDynamicOBUF& m, const Shape& s) {
    EXPECT_EQ(m.kCtx1Count, s.ctx1);
    EXPECT_EQ(m.kCtx2Count, s.ctx2);
    EXPECT_EQ(m.ctx1TreeBits, s.T);
    EXPECT_EQ(m.ctx1LutBits, 4);
    ASSERT_EQ(m.entries.size(), s.entries);
    for (auto e : m.entries)
      ASSERT_EQ(e.kind, 4 + s.T);
    for (int c = 0; c < s.ctx2; c++) {
      EXPECT_EQ(m.at(0, c).state, 127);
      EXPECT_EQ(m.at(0, c).hits, 0);
    }
  };

  GeometryOctreeContexts c;
  c.occupancyLutNext = 55;
  c.planePosLutNext = 66;
  c.occupancyLutPool[9] = 3;
  c.resetMap(false, false);
  for (int b = 0; b < 2; b++)
    for (int i = 0; i < 8; i++) {
      check(c.occupancyMaps[b][i], dense[i]);
      check(c.occupancyMapsSparse[b][i], sparse[i]);
    }
  EXPECT_FALSE(c.planePosMaps[0][0].isSetUp());
  EXPECT_EQ(c.occupancyLutPool[9], 0);
  EXPECT_EQ(c.occupancyLutNext, 55);  // carries on across bricks
  EXPECT_EQ(c.planePosLutNext, 66);

  const Shape plane = {1024, 256, 6, 16384};
  c.planePosLutPool[5] = 1;
  c.resetMap(false, true);
  for (int k = 0; k < 3; k++) {
    check(c.planePosMaps[0][k], plane);
    EXPECT_FALSE(c.planePosMaps[1][k].isSetUp());
  }
  EXPECT_EQ(c.planePosLutNext, 0);
  EXPECT_EQ(c.planePosLutPool[5], 0);
  EXPECT_EQ(c.occupancyLutNext, 55);

  c.resetMap(true, true);
  for (int r = 0; r < 3; r++)
    for (int k = 0; k < 3; k++)
      check(c.planePosMaps[r][k], plane);

  // A rebuilt store starts both free-row indexes again.
  c = GeometryOctreeContexts();
  EXPECT_EQ(c.occupancyLutNext, 0);
  EXPECT_EQ(c.planePosLutNext, 0);
}

TEST(GeometryOctreeContexts, ClearMapTakesOnlyWhatWasSetUpOutOfUse)
{
  GeometryOctreeContexts c;
  c.resetMap(false, false);
  c.occupancyModel.A[3] = 1234;
  c.ctxDirectFlag = 77;
  c.clearMap(true, true);  // the planar maps were never set up
  for (int b = 0; b < 2; b++)
    for (int i = 0; i < 8; i++) {
      EXPECT_FALSE(c.occupancyMaps[b][i].isSetUp());
      EXPECT_FALSE(c.occupancyMapsSparse[b][i].isSetUp());
    }
  for (auto& row : c.planePosMaps)
    for (auto& m : row)
      EXPECT_FALSE(m.isSetUp());
  EXPECT_EQ(c.occupancyModel.A[3], 1234);
  EXPECT_EQ(c.ctxDirectFlag, 77);
  // The arrays stay for the next brick.
  EXPECT_EQ(c.occupancyMaps[0][0].entries.size(), 32768u);
}

namespace {

// Codes random bins through some of the maps, in a few columns or in many.
void
useMaps(GeometryOctreeContexts& c, std::mt19937& rng, int bins, int columns)
{
  for (int i = 0; i < bins; i++) {
    const int ctx2 = int(rng() % unsigned(columns));
    const int bin = int(rng() % 4 != 0);
    switch (rng() % 3) {
    case 0:
      c.occupancyMaps[1][3].getEvolve(
        bin, int(rng() % 2048), ctx2, &c.occupancyLutNext, c.occupancyLutPool.data());
      break;
    case 1:
      c.occupancyMapsSparse[0][6].getEvolve(
        bin, int(rng() % 64), ctx2, &c.occupancyLutNext, c.occupancyLutPool.data());
      break;
    default:
      c.planePosMaps[2][1].getEvolve(
        bin, int(rng() % 1024), ctx2 * 4, &c.planePosLutNext, c.planePosLutPool.data());
    }
  }
}

bool
sameMaps(const GeometryOctreeContexts& a, const GeometryOctreeContexts& b)
{
  bool same = a.occupancyLutPool == b.occupancyLutPool
    && a.planePosLutPool == b.planePosLutPool;
  for (int x = 0; x < 2; x++)
    for (int i = 0; i < 8; i++)
      same = same && a.occupancyMaps[x][i] == b.occupancyMaps[x][i]
        && a.occupancyMapsSparse[x][i] == b.occupancyMapsSparse[x][i];
  for (int r = 0; r < 3; r++)
    for (int k = 0; k < 3; k++)
      same = same && a.planePosMaps[r][k] == b.planePosMaps[r][k];
  return same;
}

}  // namespace

TEST(GeometryOctreeContexts, ResetAfterUseIsAFreshReset)
{
  // The reset of a brick restores only what the last brick used of the
  // maps and pools; the result must be the state a full reset gives.
  std::mt19937 rng(17);
  GeometryOctreeContexts c;
  for (int brick = 0; brick < 24; brick++) {
    c.resetMap(true, true);
    GeometryOctreeContexts fresh;
    fresh.occupancyLutNext = c.occupancyLutNext;
    fresh.resetMap(true, true);
    ASSERT_TRUE(sameMaps(c, fresh)) << "brick " << brick;
    // Light bricks touch a few columns, heavy ones most of them.
    const bool heavy = brick % 3 == 2;
    useMaps(c, rng, heavy ? 40000 : 1 + brick, heavy ? 64 : 3);
    c.clearMap(true, true);
  }
  EXPECT_GT(c.occupancyLutNext, 100);

  // A pool that leaves went all the way round has no unused row left.
  c.resetMap(false, false);
  for (int r = 0; r < kCtxMapLutRows; r++)
    c.occupancyLutPool[size_t(r) * 16] = 20;
  c.resetMap(false, false);
  EXPECT_EQ(std::count(c.occupancyLutPool.begin(), c.occupancyLutPool.end(), 0),
            kCtxMapLutPoolSize);

  // New contexts in old storage.
  c.ctxDirectFlag = 5;
  c.occupancyModel.A[0] = 9;
  c.resetMap(true, true);
  useMaps(c, rng, 500, 8);
  c.restart();
  GeometryOctreeContexts fresh;
  EXPECT_EQ(c.ctxDirectFlag, 0x8000);
  EXPECT_TRUE(c.occupancyModel == fresh.occupancyModel);
  EXPECT_EQ(c.occupancyLutNext, 0);
  EXPECT_FALSE(c.occupancyMaps[1][3].isSetUp());
  c.resetMap(true, true);
  fresh.resetMap(true, true);
  EXPECT_TRUE(sameMaps(c, fresh));
}

TEST(GeometryOctreeContexts, CopiesAreDeep)
{
  GeometryOctreeContexts a;
  a.resetMap(true, true);
  GeometryOctreeContexts b(a);
  b.occupancyMaps[0][1].at(0, 0).state = 9;
  b.planePosMaps[2][1].at(0, 5).kind = 1;
  b.occupancyLutPool[100] = 8;
  b.planePosLutPool[100] = 8;
  b.ctxPlanarFlag[4] = 1;
  b.byteOccupancyCoders[3].adaptiveLut.lut[0] = 99;
  EXPECT_EQ(a.occupancyMaps[0][1].at(0, 0).state, 127);
  EXPECT_EQ(a.planePosMaps[2][1].at(0, 5).kind, 10);
  EXPECT_EQ(a.occupancyLutPool[100], 0);
  EXPECT_EQ(a.planePosLutPool[100], 0);
  EXPECT_EQ(a.ctxPlanarFlag[4], 0x8000);
  EXPECT_EQ(a.byteOccupancyCoders[3].adaptiveLut.lut[0], 0);

  GeometryOctreeContexts c;
  c = b;
  b.occupancyMaps[0][1].at(0, 0).state = 10;
  EXPECT_EQ(c.occupancyMaps[0][1].at(0, 0).state, 9);
}

TEST(CtxMapDynamicOBUF, StandaloneConfiguration)
{
  std::vector<uint8_t> roots(128);
  for (int c = 0; c < 128; c++)
    roots[c] = uint8_t(15 + c);
  CtxMapDynamicOBUF m;
  m.resetStandalone(11, 128, roots.data());
  EXPECT_EQ(m.kCtx1Count, 32768u);
  ASSERT_EQ(m.entries.size(), size_t(1) << 18);
  for (int t = 0; t < 2048; t++)
    for (int c = 0; c < 128; c++) {
      const auto& e = m.at(t, c);
      ASSERT_EQ(e.state, t == 0 ? roots[size_t(c)] : 0) << t << " " << c;
      ASSERT_EQ(e.kind, 15);
      ASSERT_EQ(e.hits, 0);
    }

  std::vector<uint8_t> pool(kCtxMapLutPoolSize, 0);
  int next = 0;
  EXPECT_EQ(m.getEvolve(true, 1000, 40, &next, pool.data()), roots[40]);
  for (int i = 0; i < 50; i++)
    m.getEvolve(i & 1, 1000 + 16 * i, 40, &next, pool.data());

  // A second reset brings back exactly the configured state.
  CtxMapDynamicOBUF fresh;
  fresh.resetStandalone(11, 128, roots.data());
  m.resetStandalone(11, 128, roots.data());
  EXPECT_TRUE(m == fresh);

  // Without per-root states the roots start at 127.
  m.resetStandalone(7, 64, nullptr);
  EXPECT_EQ(m.at(0, 63).state, 127);
  EXPECT_EQ(m.at(1, 0).state, 0);
  EXPECT_EQ(m.at(0, 0).kind, 11);
}
