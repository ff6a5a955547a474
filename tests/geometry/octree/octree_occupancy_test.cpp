/*
 * Checks how an occupancy byte is turned into planes and exclusion masks, and how the byte is then
 * entropy coded with adaptive contexts. In the byte, bit i is child i, and i holds x in bit 2, y
 * in bit 1 and z in bit 0, so the lower halves are 0x0F, 0x33 and 0x55. Plane fields count the
 * other way, with x in bit 0. Encoder and decoder contexts must start equal and see the same nodes
 * in the same order. Several tests compare contexts with freshly reset ones to learn which
 * children were really coded, so those contexts must be reset first.
 */
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <vector>

#include "geometry/octree/geometry_octree_occupancy.h"
#include "geometry/octree/geometry_octree_planar.h"

using namespace zel;

TEST(PlanarFromOccupancy, PlanesAndMasks)
{
  // mode and pos are plane bits: 1 for x, 2 for y, 4 for z. A pos bit is set when the plane lies
  // in the upper half.
  struct Case { int occupancy, mode, pos; };
  const Case cases[] = {
    {0x00, 0, 0},      // nothing planar
    {0x01, 7, 0},      // child 0: planar at 0 along every axis
    {0x80, 7, 7},      // child 7: planar at 1 along every axis
    {0x0F, 1, 0},      // lower x half: planar in x at 0
    {0xCC, 2, 2},      // upper y half
    {0xAA, 4, 4},      // upper z half
    {0x81, 0, 0},      // opposite corners
    {0x30, 3, 1},      // children 4, 5: x upper, y lower
  };
  for (const auto& c : cases) {
    OctreeNodePlanar p;
    setPlanesFromOccupancy(c.occupancy, p);
    EXPECT_EQ(p.planarMode, c.mode) << c.occupancy;
    EXPECT_EQ(p.planePosBits, c.pos) << c.occupancy;
    EXPECT_EQ(p.planarPossible, 7);  // untouched
  }

  // Every occupancy against the rule: planar along k when the occupied
  // children lie in one half only, at 1 when that is the upper half.
  for (int occ = 0; occ < 256; occ++) {
    // Example 0x30: against 0x0F it is all high, so x sets both mode and pos. Against 0x33 it is
    // all low, so y sets mode alone. Against 0x55 it has 0x10 low and 0x20 high, so z sets
    // nothing. The result is mode 3, pos 1. An empty byte has neither half occupied, which leaves
    // low equal to high and so not planar.
    int mode = 0, pos = 0;
    for (int k = 0; k < 3; k++) {
      const int lowHalf = k == 0 ? 0x0F : k == 1 ? 0x33 : 0x55;
      const bool low = occ & lowHalf, high = occ & ~lowHalf & 0xFF;
      mode |= (low != high) << k;
      pos |= (high && !low) << k;
    }
    OctreeNodePlanar q;
    setPlanesFromOccupancy(occ, q);
    ASSERT_EQ(q.planarMode, mode) << occ;
    ASSERT_EQ(q.planePosBits, pos) << occ;
    ASSERT_EQ(planesOfOccupancy(occ).mode, mode) << occ;
    ASSERT_EQ(planesOfOccupancy(occ).pos, pos) << occ;
  }

  OctreeNodePlanar p;
  setPlanesFromOccupancy(0x30, p);
  int masks[3];
  // The last argument says which axes are split, with x in bit 2 and z in bit 0, the reverse of
  // the plane bits. 7 splits all three. The masks name the children that cannot be occupied.
  maskPlanar(p, masks, 7);
  EXPECT_EQ(masks[0], 0x0f);  // x at 1 excludes the lower half
  EXPECT_EQ(masks[1], 0xcc);  // y at 0 excludes the upper half
  EXPECT_EQ(masks[2], 0);
  EXPECT_EQ(maskPlanarX(p), 0x0f);
  EXPECT_EQ(maskPlanarY(p), 0xcc);
  EXPECT_EQ(maskPlanarZ(p), 0);

  // An axis the level does not split is planar at 0 whatever was coded.
  OctreeNodePlanar q;
  q.planarMode = 4;
  q.planePosBits = 4;
  // 6 splits x and y but not z. maskPlanar also changes the node it is given: the position bit set
  // above is cleared while the mode bit stays, and the mask excludes the upper z half.
  maskPlanar(q, masks, 6);
  EXPECT_EQ(masks[2], 0xaa);
  EXPECT_EQ(q.planarMode & 4, 4);
  EXPECT_EQ(q.planePosBits & 4, 0);
}

TEST(OccupancyCoding, KnownEmptyCountsFromTheirRule)
{
  // Each entry is a row number followed by six counts, in the order x low, x high, y low, y high,
  // z low, z high. The row is a base 3 number, x + 3y + 9z, where a digit of 1 means the lower
  // half is excluded and 2 the upper half. Row 4 has x and y at 1, so 0x0f | 0x33 = 0x3f is known
  // empty: 4 and 2 along x, 4 and 2 along y, 3 and 3 along z.
  const int given[][7] = {{0, 0, 0, 0, 0, 0, 0}, {1, 4, 0, 2, 2, 2, 2},
                          {3, 2, 2, 4, 0, 2, 2}, {4, 4, 2, 4, 2, 3, 3},
                          {9, 2, 2, 2, 2, 4, 0}};
  for (const auto& g : given)
    for (int h = 0; h < 6; h++)
      EXPECT_EQ(LUTinitCoded0[g[0]][h], g[h + 1]) << "row " << g[0];
  // Every row counts each excluded child once per axis.
  for (int r = 0; r < 27; r++)
    for (int axis = 0; axis < 3; axis++)
      EXPECT_EQ(LUTinitCoded0[r][2 * axis] + LUTinitCoded0[r][2 * axis + 1],
                LUTinitCoded0[r][0] + LUTinitCoded0[r][1]);
  EXPECT_EQ(LUTinitCoded0[26][0] + LUTinitCoded0[26][1], 7);  // 0xf0|0xcc|0xaa
}

namespace {

struct Node {
  int occupancy;
  GeometryNeighPattern gnp;
  int masks[3];
  int possible[3];
  int predicted;
  bool atLeastTwoDirect;  // -1: through the shortcuts
  bool direct;
};

// One coder pair over one sequence of nodes.
struct OccupancyStream {
  GeometryOctreeContexts encCtx, decCtx;
  MortonMap3D atlas;
  EntropyEncoderWrapper enc;

  // The decoder contexts are copied after the reset, so both sides adapt from the same state. If
  // they started apart, the decoder would read bins with other probabilities than the encoder
  // wrote them with.
  OccupancyStream()
  {
    encCtx.resetMap(false, false);
    decCtx = encCtx;
    enc.setBuffer(1 << 22);
    enc.start();
  }
};

// Which child maps a coding step evolved.
int
touchedChildren(const GeometryOctreeContexts& after)
{
  // The comparison is with contexts reset by (false, false), so the result means something just
  // for contexts that were reset the same way before the step. A change in either bank, in the
  // dense or the sparse map, marks the child.
  GeometryOctreeContexts fresh;
  fresh.resetMap(false, false);
  int touched = 0;
  for (int b = 0; b < 2; b++)
    for (int i = 0; i < 8; i++)
      if (!(after.occupancyMaps[b][i] == fresh.occupancyMaps[b][i])
          || !(after.occupancyMapsSparse[b][i] == fresh.occupancyMapsSparse[b][i]))
        touched |= 1 << i;
  return touched;
}

std::vector<uint8_t>
finish(EntropyEncoderWrapper& enc)
{
  // stop() must come before the bytes are read, as it ends the stream and gives its length. The
  // bytes are copied out, so the result does not depend on the encoder staying alive.
  const size_t n = enc.stop();
  return std::vector<uint8_t>(enc.buffer(), enc.buffer() + n);
}

// Codes occupancy through the shortcuts with fresh contexts; returns the
// bytes, and the contexts through ctx.
std::vector<uint8_t>
codeOne(
  int occupancy, int maskX, int maskY, int maskZ, int possibleX, int possibleY,
  int possibleZ, int pattern, GeometryOctreeContexts& ctx)
{
  // The reset lets callers read from ctx afterwards just what this one node changed.
  ctx.resetMap(false, false);
  MortonMap3D atlas;
  GeometryNeighPattern gnp;
  gnp.neighbourPattern = uint8_t(pattern);
  EntropyEncoderWrapper enc;
  enc.setBuffer(4096);
  enc.start();
  encodeOccupancyFullNeihbourgs(
    enc, ctx, occupancy, gnp, maskX, maskY, maskZ, possibleX, possibleY,
    possibleZ, 0);
  return finish(enc);
}

// Starting and stopping without a bin in between gives the baseline for a node that codes nothing.
// Its length need not be zero, so tests compare with these bytes instead of testing for an empty
// vector.
std::vector<uint8_t>
emptyStream()
{
  EntropyEncoderWrapper enc;
  enc.setBuffer(64);
  enc.start();
  return finish(enc);
}

}  // namespace

// One mask per axis leaves a single candidate. 0xf0 | 0xcc | 0xaa = 0xfe leaves child 0, so the
// byte is known without reading the stream.
TEST(OccupancyCoding, PlanarAlongEveryAxisCodesNothing)
{
  GeometryOctreeContexts ctx;
  EXPECT_EQ(codeOne(0x01, 0xf0, 0xcc, 0xaa, 1, 1, 1, 0, ctx), emptyStream());
  EXPECT_EQ(touchedChildren(ctx), 0);
  EXPECT_EQ(ctx.ctxOnlyChildFlag, 0x8000);

  MortonMap3D atlas;
  GeometryNeighPattern gnp;
  EntropyDecoderWrapper dec;
  const auto bytes = emptyStream();
  dec.setBuffer(bytes.size(), bytes.data());
  dec.start();
  // The masks join to 0x0f | 0x33 | 0xaa = 0xbf, which leaves bit 6. The decoder has to return it
  // from a stream that holds no bins.
  EXPECT_EQ(decodeOccupancyFullNeihbourgs(
              dec, ctx, gnp, 0x0f, 0x33, 0xaa, 1, 1, 1, 0),
            1 << 6);  // x 1, y 1, z 0
}

// With a neighbour pattern of 0, a single occupied child is sent as a flag of 1 and then its
// position bits for the axes no mask has fixed, in the order z, y, x. Child 6 with x fixed sends z
// = 0 and y = 1. The expected bytes are built by hand, so a change in bin order or context use
// shows up here.
TEST(OccupancyCoding, IsolatedSingleChildIsAFlagAndBypassBits)
{
  struct Case { int occupancy, maskX, maskY, maskZ; std::vector<int> bypass; };
  const Case cases[] = {
    {1 << 5, 0, 0, 0, {1, 0, 1}},       // z, y, x of child 5
    {1 << 6, 0x0f, 0, 0, {0, 1}},       // x fixed at 1
    {1 << 3, 0, 0x33, 0x55, {0}},       // y and z fixed: x only
    {1 << 2, 0xf0, 0x33, 0, {0}},       // x and y fixed: z only
  };
  for (const auto& c : cases) {
    GeometryOctreeContexts ctx, ref;
    const auto bytes = codeOne(c.occupancy, c.maskX, c.maskY, c.maskZ, 1, 1, 1, 0, ctx);
    EntropyEncoderWrapper enc;
    enc.setBuffer(64);
    enc.start();
    enc.encode(1, ref.ctxOnlyChildFlag);
    for (int b : c.bypass)
      enc.encode(b);
    EXPECT_EQ(bytes, finish(enc)) << c.occupancy;
    EXPECT_EQ(touchedChildren(ctx), 0);
  }
}

// Two fixed axes leave two candidates. A flag of 0 says that there is more than one child, so both
// are occupied and no further bit is needed. When the free axis is known not to be planar, both of
// its halves must be occupied, and even the flag is dropped.
TEST(OccupancyCoding, TwoChildrenAfterAZeroFlag)
{
  struct Case { int occupancy, maskX, maskY, maskZ, possibleZ; bool flag; };
  const Case cases[] = {
    {(1 << 1) | (1 << 5), 0, 0xcc, 0x55, 1, true},    // x free: children 1, 5
    {(1 << 2) | (1 << 3), 0xf0, 0x33, 0, 1, true},    // z free: children 2, 3
    {(1 << 2) | (1 << 3), 0xf0, 0x33, 0, 0, false},   // z known not planar
    {(1 << 4) | (1 << 6), 0x0f, 0, 0xaa, 1, true},    // y free: children 4, 6
  };
  for (const auto& c : cases) {
    GeometryOctreeContexts ctx, ref;
    const auto bytes =
      codeOne(c.occupancy, c.maskX, c.maskY, c.maskZ, 1, 1, c.possibleZ, 0, ctx);
    EntropyEncoderWrapper enc;
    enc.setBuffer(64);
    enc.start();
    if (c.flag)
      enc.encode(0, ref.ctxOnlyChildFlag);
    EXPECT_EQ(bytes, finish(enc)) << c.occupancy;
    EXPECT_EQ(touchedChildren(ctx), 0);

    MortonMap3D atlas;
    GeometryNeighPattern gnp;
    GeometryOctreeContexts dctx;
    dctx.resetMap(false, false);
    EntropyDecoderWrapper dec;
    dec.setBuffer(bytes.size(), bytes.data());
    dec.start();
    EXPECT_EQ(decodeOccupancyFullNeihbourgs(
                dec, dctx, gnp, c.maskX, c.maskY, c.maskZ, 1, 1, c.possibleZ, 0),
              c.occupancy);
  }
}

TEST(OccupancyCoding, InferredChildrenAreNeverCoded)
{
  // coded is a bit set over children. A child missing from it must be inferred as occupied, and
  // its maps must stay as they were after the reset.
  struct Case {
    const char* what;
    int occupancy, possibleX;
    bool atLeastTwo;
    int coded;  // children whose bit goes through a map
  };
  // Children are visited from 0 to 7. For 0x80, seven coded zeros leave child 7 as the sole
  // possible one. For 0xc0 with at least two children, six zeros settle both 6 and 7. For 0x18 not
  // planar in x, zeros for 0, 1 and 2 force child 3, since the lower x half cannot be empty, while
  // child 4 is still coded.
  const Case cases[] = {
    {"seven known empty", 0x80, 1, false, 0x7f},
    {"at least two, six known empty", 0xc0, 1, true, 0x3f},
    {"not planar in x, lower x half", 0x18, 0, false, 0xf7},
    {"nothing to infer", 0x5a, 1, false, 0xff},
  };
  for (const auto& c : cases) {
    GeometryOctreeContexts ectx, dctx;
    ectx.resetMap(false, false);
    dctx.resetMap(false, false);
    MortonMap3D atlas;
    GeometryNeighPattern gnp;
    gnp.neighbourPattern = 3;
    EntropyEncoderWrapper enc;
    enc.setBuffer(4096);
    enc.start();
    encodeOccupancyFullNeihbourgsNZ(
      enc, ectx, c.occupancy, gnp, 0, 0, 0, c.possibleX, 1, 1, 0, c.atLeastTwo);
    const auto bytes = finish(enc);
    EXPECT_EQ(touchedChildren(ectx), c.coded) << c.what;

    EntropyDecoderWrapper dec;
    dec.setBuffer(bytes.size(), bytes.data());
    dec.start();
    EXPECT_EQ(decodeOccupancyFullNeihbourgsNZ(
                dec, dctx, gnp, 0, 0, 0, c.possibleX, 1, 1, 0, c.atLeastTwo),
              c.occupancy)
      << c.what;
  }
}

TEST(OccupancyCoding, InferenceFollowsTheCountsOfKnownEmptyChildren)
{
  // The coder keeps its counts of known empty children packed in one
  // word; here they are kept plainly, per half, and the children whose bit
  // must go through a map are compared for random planes, planar
  // possibilities and bytes.
  const int kMasks[3][3] = {{0, 0x0f, 0xf0}, {0, 0x33, 0xcc}, {0, 0x55, 0xaa}};
  // Two halves per axis, lower then upper, so that an axis and a child's bit along it give the
  // index directly.
  const int kHalves[6] = {0x0f, 0xf0, 0x33, 0xcc, 0x55, 0xaa};
  GeometryOctreeContexts fresh, ctx;
  fresh.resetMap(false, false);
  ctx.resetMap(false, false);
  GeometryNeighPattern gnp;
  gnp.neighbourPattern = 5;
  std::mt19937 rng(3);
  int inferredSeen = 0;
  for (int n = 0; n < 600; n++) {
    int mask[3], possible[3];
    // Often no half to test at all, where only the count in all decides.
    for (int k = 0; k < 3; k++) {
      mask[k] = rng() % 2 ? 0 : kMasks[k][1 + rng() % 2];
      possible[k] = int(rng() % 4 != 0);
    }
    // Three masks would leave one candidate, with nothing to code. Dropping the z mask keeps at
    // least two.
    if (mask[0] && mask[1] && mask[2])
      mask[2] = 0;
    const bool atLeastTwo = rng() % 2;
    const int excluded = mask[0] | mask[1] | mask[2];
    // Mostly empty children, so that inference happens often.
    int occupancy = 0;
    for (int i = 0; i < 8; i++)
      occupancy |= int(rng() % 6 == 0) << i;
    // An excluded child must not be occupied. Beyond that the byte may contradict what gets
    // inferred, and may even be zero. That does not matter here, because nothing is decoded and
    // the test looks just at which maps were used.
    occupancy &= ~excluded;

    int expected = 0, empty = excluded;
    for (int i = 0; i < 8; i++) {
      if ((excluded >> i) & 1)
        continue;
      // The half that holds child i along each axis. Child 6 is binary 110, giving 0xf0, 0xcc and
      // 0x55.
      const int halves[3] = {kHalves[(i >> 2) & 1], kHalves[2 + ((i >> 1) & 1)],
                             kHalves[4 + (i & 1)]};
      // A node has at least one child, so seven empty ones settle the eighth. With at least two
      // children, six empty ones already settle the other two.
      bool inferred = std::popcount(unsigned(empty)) >= 7 - int(atLeastTwo);
      // A half can be tested when it is known to hold a child: either the axis is planar and this
      // is the half left over, or the axis is not planar and both halves are occupied. Three
      // empties then force the fourth. On a planar axis all children share the one half, so with
      // at least two of them two empties are enough. On an axis that is not planar, the second
      // child may be in the other half, and the limit stays 3.
      for (int k = 0; k < 3; k++) {
        const bool test = mask[k] || !possible[k];
        const int limit = mask[k] && atLeastTwo ? 2 : 3;
        inferred |= test && std::popcount(unsigned(empty & halves[k])) >= limit;
      }
      if (inferred) {
        inferredSeen++;
        continue;
      }
      expected |= 1 << i;
      // The empty set grows with coded zeros alone. An inferred child is taken as occupied, so the
      // loop above moves on without touching the set, whatever the random byte says.
      if (!((occupancy >> i) & 1))
        empty |= 1 << i;
    }

    EntropyEncoderWrapper enc;
    enc.setBuffer(4096);
    enc.start();
    encodeOccupancyFullNeihbourgsNZ(
      enc, ctx, occupancy, gnp, mask[0], mask[1], mask[2], possible[0], possible[1],
      possible[2], 0, atLeastTwo);
    // A map's first bin in a column changes the column's root.
    auto used = [](const CtxMapDynamicOBUF& m, const CtxMapDynamicOBUF& f) {
      for (int c = 0; c < m.kCtx2Count; c++)
        if (!(m.at(0, c) == f.at(0, c)))
          return true;
      return false;
    };
    int touched = 0;
    for (int b = 0; b < 2; b++)
      for (int i = 0; i < 8; i++)
        if (used(ctx.occupancyMaps[b][i], fresh.occupancyMaps[b][i])
            || used(ctx.occupancyMapsSparse[b][i], fresh.occupancyMapsSparse[b][i]))
          touched |= 1 << i;
    ASSERT_EQ(touched, expected) << "case " << n << " occupancy " << occupancy;
    // The contexts are reused between cases, so they are reset here. Without this, maps used by
    // earlier cases would count as touched in the next one.
    ctx.resetMap(false, false);
  }
  // Guards against random input that rarely reaches the inference rules, which would let the
  // comparison above pass without testing much.
  EXPECT_GT(inferredSeen, 100);
}

TEST(OccupancyCoding, EveryByteRoundTripsUnderPlanesNeighboursAndPrediction)
{
  std::mt19937 rng(5);
  OccupancyStream s;
  s.atlas.resize(2, true);
  for (int i = 0; i < 40; i++) {
    s.atlas.set(uint32_t(rng() % s.atlas.numCells()), uint8_t(rng()));
    s.atlas.setChildOcc(uint32_t(rng() % s.atlas.numCells()), uint8_t(rng()));
  }

  struct Coded {
    int occupancy, masks[3], possible[3], predicted, codedAxes;
    GeometryNeighPattern gnp;
    Vec3<int> pos;
    bool extended;
  };
  std::vector<Coded> nodes;
  // Axis sets with x in bit 2 and z in bit 0: all three split, or z, y or x left unsplit in turn.
  const int axesChoices[] = {7, 6, 5, 3};
  for (int occ = 1; occ < 256; occ++) {
    for (int axes : axesChoices) {
      // An unsplit axis has only the lower half.
      bool consistent = true;
      for (int k = 0; k < 3; k++)
        if (!((axes >> (2 - k)) & 1) && (occ & KAdjNeighIdxMask[k][1]))
          consistent = false;
      if (!consistent)
        continue;
      OctreeNodePlanar truth;
      setPlanesFromOccupancy(occ, truth);
      for (int elig = 0; elig < 8; elig++) {
        // elig uses plane bit order, so the axis bits are mirrored before the test, and an unsplit
        // axis is never eligible. With three axes, 255 bytes times 8 subsets give 2040 nodes. Each
        // pair of axes allows 15 bytes and 4 subsets, adding 3 * 60 = 180, which makes 2220 in
        // all.
        if (elig & ~((axes >> 2 & 1) | (axes & 2) | (axes << 2 & 4)))
          continue;
        OctreeNodePlanar planar;
        // An eligible axis tells the truth, either its plane and position or that it is not
        // planar. An axis that is not eligible keeps the defaults, so the coder must cope with a
        // plane it was not told about. For 0x30 with x and z eligible, mode and pos become 1 and
        // planarPossible becomes 3, and nothing is said about y.
        for (int k = 0; k < 3; k++) {
          if (!((elig >> k) & 1))
            continue;
          if ((truth.planarMode >> k) & 1) {
            planar.planarMode |= uint8_t(1 << k);
            planar.planePosBits |= truth.planePosBits & (1 << k);
          } else {
            planar.planarPossible &= uint8_t(~(1 << k));
          }
        }
        Coded c;
        c.occupancy = occ;
        c.codedAxes = axes;
        maskPlanar(planar, c.masks, axes);
        for (int k = 0; k < 3; k++)
          c.possible[k] = (planar.planarPossible >> k) & 1;
        // No prediction, a perfect one, a random one and the exact complement, so that right and
        // wrong predictions both reach the coder.
        const int predChoices[] = {0, occ, int(rng() & 255), 255 - occ};
        c.predicted = predChoices[rng() % 4];
        c.pos = Vec3<int>(int(rng() % 4), int(rng() % 4), int(rng() % 4));
        c.extended = rng() & 1;
        // About two thirds of the nodes take their neighbours from the atlas. The rest get a
        // pattern by hand, mostly 0, so that the shortcuts for isolated nodes are mixed into the
        // same stream as the full coding.
        if (rng() % 3) {
          c.gnp = makeGeometryNeighPattern(true, c.pos, 7, s.atlas, c.extended);
        } else {
          c.gnp.neighbourPattern = uint8_t(rng() % 4 ? 0 : rng() & 63);
          c.gnp.adjNeighOcc[0] = uint8_t(rng());
        }
        nodes.push_back(c);
      }
    }
  }
  ASSERT_GT(nodes.size(), 2000u);

  // All nodes share one stream and one set of contexts. The decoding loop must therefore run in
  // the same order with the same masks, patterns and predictions, as each node depends on the
  // adaptation left by those before it.
  for (auto& c : nodes)
    encodeOccupancyFullNeihbourgs(
      s.enc, s.encCtx, c.occupancy, c.gnp, c.masks[0], c.masks[1], c.masks[2],
      c.possible[0], c.possible[1], c.possible[2], c.predicted);
  const auto bytes = finish(s.enc);

  EntropyDecoderWrapper dec;
  dec.setBuffer(bytes.size(), bytes.data());
  dec.start();
  int bankOne = 0;
  for (auto& c : nodes) {
    const int occ = decodeOccupancyFullNeihbourgs(
      dec, s.decCtx, c.gnp, c.masks[0], c.masks[1], c.masks[2], c.possible[0],
      c.possible[1], c.possible[2], c.predicted);
    ASSERT_EQ(occ, c.occupancy) << "masks " << c.masks[0] << " " << c.masks[1]
                                << " " << c.masks[2];
    // Counts nodes with a prediction, which send at least one child to the second bank if that
    // child is coded.
    bankOne += c.predicted != 0;
  }
  EXPECT_GT(bankOne, 1000);
  // Equal bytes are not enough: the adapted state must match too, or a longer stream could drift
  // apart later.
  for (int b = 0; b < 2; b++)
    for (int i = 0; i < 8; i++) {
      EXPECT_TRUE(s.encCtx.occupancyMaps[b][i] == s.decCtx.occupancyMaps[b][i]);
      EXPECT_TRUE(s.encCtx.occupancyMapsSparse[b][i] == s.decCtx.occupancyMapsSparse[b][i]);
      // Both banks were used.
      GeometryOctreeContexts fresh;
      fresh.resetMap(false, false);
      EXPECT_FALSE(s.encCtx.occupancyMaps[b][i] == fresh.occupancyMaps[b][i]) << b << i;
    }
  EXPECT_TRUE(s.encCtx.occupancyModel == s.decCtx.occupancyModel);
  EXPECT_EQ(s.encCtx.occupancyLutPool, s.decCtx.occupancyLutPool);
  EXPECT_EQ(s.encCtx.ctxOnlyChildFlag, s.decCtx.ctxOnlyChildFlag);
}

TEST(OccupancyCoding, PredictionSelectsTheBankPerChild)
{
  // Child i goes through bank (predicted >> i) & 1.
  for (int predicted : {0x00, 0xff, 0x55}) {
    GeometryOctreeContexts ctx, fresh;
    ctx.resetMap(false, false);
    fresh.resetMap(false, false);
    MortonMap3D atlas;
    GeometryNeighPattern gnp;
    gnp.neighbourPattern = 1;
    EntropyEncoderWrapper enc;
    enc.setBuffer(4096);
    enc.start();
    // All children are occupied and no axis is masked or ruled out as planar, so no known empty
    // child ever builds up and nothing is inferred. All eight go through a map, which the check on
    // each child below relies on. With 0x55 the even children use bank 1 and the odd ones bank 0.
    encodeOccupancyFullNeihbourgsNZ(
      enc, ctx, 0xff, gnp, 0, 0, 0, 1, 1, 1, predicted, false);
    for (int i = 0; i < 8; i++) {
      const int bank = (predicted >> i) & 1;
      // A coded bin may show in the dense or the sparse map, so a change in either counts as use.
      // The other bank must be unchanged in both.
      const bool used = !(ctx.occupancyMaps[bank][i] == fresh.occupancyMaps[bank][i])
        || !(ctx.occupancyMapsSparse[bank][i] == fresh.occupancyMapsSparse[bank][i]);
      const bool other = !(ctx.occupancyMaps[1 - bank][i] == fresh.occupancyMaps[1 - bank][i])
        || !(ctx.occupancyMapsSparse[1 - bank][i] == fresh.occupancyMapsSparse[1 - bank][i]);
      EXPECT_TRUE(used) << predicted << " " << i;
      EXPECT_FALSE(other) << predicted << " " << i;
    }
  }
}
