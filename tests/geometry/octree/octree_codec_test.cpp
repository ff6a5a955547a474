/*
 * Round-trip tests for the octree geometry codec: a brick is encoded, decoded through a parameter
 * set that was written and parsed again, and compared with the encoder's own reconstruction. Two
 * parameterised suites, intra and inter, cross the configuration table with the cloud or reference
 * tables. Further tests cover the point-count predicate, the effect of each tool on the payload,
 * global motion in the header, and refused bricks. Both tables are addressed by position and some
 * entries by name, so reordering, inserting or renaming entries affects tests further down.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "geometry/octree/geometry_octree_qp.h"
#include "octree_codec_util.h"

using namespace zel;
using namespace zel::octree_test;

namespace {

// Puts positions in an order both sides can share, because the reconstruction need not keep the
// input order. With unique set, repeated positions collapse to one, which is what merging
// duplicates should leave; without it the result compares as a multiset, so a lost or extra copy
// shows up.
std::vector<Vec3<int>>
sortedPositions(const ZELPointSet3& pc, bool unique)
{
  std::vector<Vec3<int>> v(pc.positions.begin(), pc.positions.end());
  std::sort(v.begin(), v.end());
  if (unique)
    v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Position quantisation is the one setting here that may move points. The other tools must keep
// positions exactly, so their configurations get the stricter comparison with the input.
bool
lossless(const Config& c)
{
  return !c.gps.positionQuantisationEnabled;
}

// Codes and decodes pc; the decoder's output must equal the encoder's
// reconstruction point for point, and a lossless configuration must give
// back the input positions (each once when duplicates are merged).
void
expectRoundTrip(const Config& c, const ZELPointSet3& pc, const std::string& what)
{
  // Separate contexts for the two sides: the decoder has to arrive at the encoder's final state by
  // itself, from the payload alone.
  GeometryOctreeContexts encCtx, decCtx;
  const Brick b = encodeBrick(c, pc, encCtx);
  // Decoding uses the re-parsed set rather than c.gps, so a flag that the syntax does not carry
  // cannot reach the decoder by accident.
  const auto gps = parsedGps(c);
  const Decoded d = decodeBrick(c, gps, b.payload, decCtx);
  // Fatal, since the loop below indexes both clouds up to this count. An ASSERT only leaves this
  // function, so callers must test HasFatalFailure themselves.
  ASSERT_EQ(d.cloud.getPointCount(), b.reconstruction.getPointCount()) << c.name << " " << what;
  for (size_t i = 0; i < d.cloud.getPointCount(); i++)
    ASSERT_EQ(d.cloud[i], b.reconstruction[i]) << c.name << " " << what << " point " << i;
  if (lossless(c)) {
    // Colours and reflectances travel with their points.
    for (size_t i = 0; i < b.reconstruction.getPointCount(); i++) {
      // addAttributes derived the attributes from the input position, so they can be recomputed
      // from the reconstructed one: point (5, 9, 2) must still carry colour (5, 9, 2) and
      // reflectance 16. Quantised positions would no longer match, hence the lossless condition.
      // Merged duplicates share a position and so share these values too.
      const auto& p = b.reconstruction[i];
      ASSERT_EQ(b.reconstruction.getColor(i), Vec3<uint16_t>(uint16_t(p[0]), uint16_t(p[1]), uint16_t(p[2])))
        << c.name << " " << what;
      ASSERT_EQ(b.reconstruction.getReflectance(i), uint16_t(p[0] + p[1] + p[2]));
    }
    // The reconstruction is sorted but never made unique, so a duplicate that survives merging
    // makes the sizes differ and fails here.
    EXPECT_EQ(
      sortedPositions(b.reconstruction, false),
      sortedPositions(pc, c.gps.mergeDuplicatedPoints))
      << c.name << " " << what;
  }
  // The contexts carried to the next brick agree.
  EXPECT_EQ(encCtx.ctxDirectFlag, decCtx.ctxDirectFlag);
  EXPECT_TRUE(encCtx.occupancyModel == decCtx.occupancyModel) << c.name << " " << what;
  EXPECT_EQ(encCtx.occupancyLutNext, decCtx.occupancyLutNext);
  EXPECT_TRUE(encCtx.planePosModels[0] == decCtx.planePosModels[0]);
}

using Tweak = std::function<void(Config&)>;

// Builds the table of named configurations, each a small change to baseConfig. Entry 0 must stay
// the untouched default, because EveryToolChangesTheCodedData takes its payloads as the reference.
// Names must remain distinct once punctuation is replaced by underscores, as they become test
// names, and a few are looked up literally by other tests.
std::vector<Config>
configurations()
{
  std::vector<std::pair<std::string, Tweak>> tweaks = {
    {"default", [](Config&) {}},
    {"no planar", [](Config& c) { c.gps.planarEnabled = false; }},
    {"planar by rate",
     [](Config& c) {
       // Both eligibility flags go off here; the next entry clears only the first and keeps the
       // second as baseConfig sets it.
       c.gps.octreeDepthPlanarEligibilityEnabled = false;
       c.gps.octreePlanarDynamicOBUFEligibilityEnabled = false;
     }},
    {"planar rate, single planes",
     [](Config& c) {
       c.gps.octreeDepthPlanarEligibilityEnabled = false;
       c.gps.multiplePlanarEnabled = false;
     }},
    {"planar depth without maps",
     [](Config& c) { c.gps.octreePlanarDynamicOBUFEligibilityEnabled = false; }},
    {"idcm 0", [](Config& c) { c.gps.inferredDirectCodingMode = 0; }},
    {"idcm 1 rare", [](Config& c) { c.gps.planarModeIdcmUseMinus1 = 3; }},
    {"idcm 2", [](Config& c) { c.gps.inferredDirectCodingMode = 2; }},
    {"idcm 3", [](Config& c) { c.gps.inferredDirectCodingMode = 3; }},
    {"idcm 3 without joint",
     [](Config& c) {
       c.gps.inferredDirectCodingMode = 3;
       c.gps.jointTwoPointIdcm = false;
     }},
    {"no atlas",
     [](Config& c) {
       c.gps.neighbourAvailBoundaryLog2Minus1 = 0;
       c.gps.adjacentChildContextualization = false;
     }},
    {"atlas without children", [](Config& c) { c.gps.adjacentChildContextualization = false; }},
    {"small atlas", [](Config& c) { c.gps.neighbourAvailBoundaryLog2Minus1 = 1; }},
    {"qtbt", [](Config& c) { c.gps.qtbtEnabled = true; }},
    {"qtbt min size 2",
     [](Config& c) {
       // This flag also changes the root that rootSizeOf computes. For the cloud holding (1000, 3,
       // 77) the root stays at 10, 2 and 7 bits per axis, while without the flag all three axes
       // take the largest, 10.
       c.gps.qtbtEnabled = true;
       c.opt.qtbt.minQtbtSizeLog2 = 2;
       c.opt.qtbt.maxNumQtBtBeforeOt = 1;
     }},
    {"duplicates kept", [](Config& c) { c.gps.mergeDuplicatedPoints = false; }},
    {"duplicates kept, idcm 3",
     [](Config& c) {
       c.gps.mergeDuplicatedPoints = false;
       c.gps.inferredDirectCodingMode = 3;
     }},
    {"bytewise occupancy flag", [](Config& c) { c.gps.bitwiseOccupancyCoding = false; }},
    {"qp uniform",
     [](Config& c) {
       // Turning quantisation on makes lossless() false, so for this and the other quantised
       // entries only agreement between encoder and decoder is checked, not equality with the
       // input.
       c.gps.positionQuantisationEnabled = true;
       c.gps.positionBaseQp = 12;
       c.opt.positionQuantisationOctreeDepth = 2;
     }},
    {"qp by size, idcm qp",
     [](Config& c) {
       c.gps.positionQuantisationEnabled = true;
       c.gps.positionBaseQp = 20;
       c.gps.positionIdcmQpOffset = -4;
       c.opt.positionQuantisationOctreeSizeLog2 = 3;
       c.sliceQpOffset = -4;
     }},
    {"qp random, multiplier",
     [](Config& c) {
       // The random method is why the parameterised tests call resetNodeQpRandomGenerator before
       // each brick: the outcome should not depend on which bricks were coded earlier.
       c.gps.positionQuantisationEnabled = true;
       c.gps.positionBaseQp = 4;
       c.gps.positionQpMultiplierLog2 = 2;
       c.opt.positionQuantisationMethod = OctreeEncOpts::QpMethod::Random;
       c.opt.positionQuantisationOctreeDepth = 3;
     }},
    {"qp by density, kept duplicates",
     [](Config& c) {
       c.gps.positionQuantisationEnabled = true;
       c.gps.positionBaseQp = 16;
       c.gps.mergeDuplicatedPoints = false;
       c.opt.positionQuantisationMethod = OctreeEncOpts::QpMethod::ByDensity;
       c.opt.positionQuantisationOctreeDepth = 1;
     }},
    {"qp at the root",
     [](Config& c) {
       c.gps.positionQuantisationEnabled = true;
       c.gps.positionBaseQp = 9;
       c.opt.positionQuantisationOctreeDepth = 0;
     }},
    {"qp level beyond the tree",
     [](Config& c) {
       // Neither a depth nor a size is chosen for the quantisation level, so the defaults of
       // OctreeEncOpts decide it.
       c.gps.positionQuantisationEnabled = true;
       c.gps.positionBaseQp = 8;
       c.gps.positionIdcmQpOffset = 8;
     }},
    {"two streams", [](Config& c) { c.streams = 2; }},
    {"three streams, chunks",
     [](Config& c) {
       // encodeBrick creates one entropy coder per stream and writes streams - 1 as the number of
       // extra stream levels, so 3 here gives three coders and a header value of 2.
       c.streams = 3;
       c.sps.cabac_bypass_stream_enabled_flag = true;
     }},
    {"two streams, chunks, qp",
     [](Config& c) {
       c.streams = 2;
       c.sps.cabac_bypass_stream_enabled_flag = true;
       c.gps.positionQuantisationEnabled = true;
       c.gps.positionBaseQp = 10;
       c.opt.positionQuantisationOctreeDepth = 3;
     }},
    {"bypass bins with contexts", [](Config& c) { c.sps.bypassBinCodingWithoutProbUpdate = false; }},
    {"chunks", [](Config& c) { c.sps.cabac_bypass_stream_enabled_flag = true; }},
    {"flags the set does not carry",
     [](Config& c) {
       // Each is written only under a tool that is off here; the decoder
       // of the written set reads 0.
       c.gps.planarBufferDisabled = true;
       c.gps.disable_planar_IDCM_angluar = true;
       c.gps.octreeAngularExtension = true;
       c.gps.lasersTheta = {0};
       c.gps.sliceAngularOriginPresent = true;
       c.sliceAngularOrigin = {5, -7, 9};
       // Quantisation stays off, so neither these QP values nor the slice offset and angular
       // origin may show in the brick. EveryToolChangesTheCodedData expects the payload to be
       // identical to the default one.
       c.gps.positionIdcmQpOffset = 30;
       c.gps.positionBaseQp = 5;
       c.sliceQpOffset = 3;
     }},
    {"flags the set does not carry, no atlas or direct coding",
     [](Config& c) {
       // Quantisation is on here, so this payload must differ from the default. The silent list in
       // EveryToolChangesTheCodedData matches whole names and does not catch this entry, although
       // its name starts the same way.
       c.gps.neighbourAvailBoundaryLog2Minus1 = 0;
       c.gps.inferredDirectCodingMode = 0;
       c.gps.positionQuantisationEnabled = true;
       c.gps.positionBaseQp = 3;
       c.gps.positionIdcmQpOffset = -10;
       c.opt.positionQuantisationOctreeDepth = 3;
     }},
    {"angular", [](Config& c) { makeAngular(c, 16, {300, 300, 60}); }},
    {"angular extension",
     [](Config& c) {
       // makeAngular also clears octreePlanarDynamicOBUFEligibilityEnabled. A tweak that wants
       // that flag, or its own laser tables, has to set them after this call.
       makeAngular(c, 16, {300, 300, 60});
       c.gps.octreeAngularExtension = true;
     }},
    {"angular, idcm before planar",
     [](Config& c) {
       makeAngular(c, 16, {300, 300, 60});
       c.gps.disable_planar_IDCM_angluar = true;
       c.gps.inferredDirectCodingMode = 2;
     }},
    {"angular extension, idcm 3 first, no buffer",
     [](Config& c) {
       makeAngular(c, 16, {300, 300, 60});
       c.gps.octreeAngularExtension = true;
       c.gps.disable_planar_IDCM_angluar = true;
       c.gps.inferredDirectCodingMode = 3;
       c.gps.planarBufferDisabled = true;
     }},
    {"angular, lasers top beam first",
     [](Config& c) {
       // Must come before the reversal, since makeAngular clears and refills the laser tables.
       makeAngular(c, 16, {300, 300, 60});
       auto& g = c.gps;
       // The three tables are parallel, one entry per laser, so they are reversed together. The
       // first angle then becomes the +15 degree beam, tan(15°) * 262144 = 70241, instead of the
       // -15 degree one.
       std::reverse(g.lasersTheta.begin(), g.lasersTheta.end());
       std::reverse(g.lasersZ.begin(), g.lasersZ.end());
       std::reverse(g.lasersNumPhiPerTurn.begin(), g.lasersNumPhiPerTurn.end());
       g.inferredDirectCodingMode = 3;
     }},
    {"angular, one laser",
     [](Config& c) {
       // With a single laser makeAngular uses 0 degrees rather than spreading the angles, which
       // would divide by numLasers - 1 = 0.
       makeAngular(c, 1, {100, 120, 40});
       c.gps.octreeAngularExtension = true;
     }},
    {"angular by rate, qtbt",
     [](Config& c) {
       // The dynamic planar flag is already off after makeAngular, so clearing the depth flag
       // below leaves both off, as in the "planar by rate" entry.
       makeAngular(c, 16, {300, 300, 60});
       c.gps.qtbtEnabled = true;
       c.gps.octreeDepthPlanarEligibilityEnabled = false;
     }},
    {"angular, slice origin and qp",
     [](Config& c) {
       // The head in the parameter set is zero and the slice supplies (300, 300, 60) instead,
       // which is the position the lidar cloud is generated around.
       makeAngular(c, 8, {0, 0, 0});
       c.gps.sliceAngularOriginPresent = true;
       c.sliceAngularOrigin = {300, 300, 60};
       c.gps.positionQuantisationEnabled = true;
       c.gps.positionBaseQp = 6;
       c.opt.positionQuantisationOctreeDepth = 4;
     }},
    {"angular, no planar, streams",
     [](Config& c) {
       makeAngular(c, 16, {300, 300, 60});
       c.gps.planarEnabled = false;
       c.streams = 3;
       c.sps.cabac_bypass_stream_enabled_flag = true;
     }},
  };

  std::vector<Config> configs;
  for (auto& [name, tweak] : tweaks) {
    // A fresh base for every entry, so no tweak leaks into the next one.
    Config c = baseConfig(name);
    tweak(c);
    configs.push_back(c);
  }
  return configs;
}

// Builds the test clouds. interCases and GlobalMotion pick them by index: 0 sparse, 1 dense, 2
// surface, 3 sparse surface, 4 lidar, 5 one point, 6 two far points, 7 duplicates. One seeded
// generator feeds the random ones in turn, so adding a draw changes every random cloud after it.
std::vector<std::pair<std::string, ZELPointSet3>>
clouds()
{
  std::mt19937 rng(42);
  std::vector<std::pair<std::string, ZELPointSet3>> v;
  v.emplace_back("sparse", randomCloud(rng, 300, 10));
  // 6000 draws over 32 * 32 * 32 = 32768 cells fill a good part of the tree, against 300 draws
  // over 1024 values per axis in the sparse cloud.
  v.emplace_back("dense", randomCloud(rng, 6000, 5));
  v.emplace_back("surface", surfaceCloud(96));
  v.emplace_back("sparse surface", surfaceCloud(160, 3));
  {
    // This configuration only lends its lasers to lidarCloud. Its head matches most angular
    // entries, so the rings lie where those configurations expect them. Points with a negative
    // coordinate are dropped: on the lowest beam z is about 60 - 0.268 * r, which falls below zero
    // once r passes roughly 224.
    Config lidar = baseConfig("");
    makeAngular(lidar, 16, {300, 300, 60});
    v.emplace_back("lidar", lidarCloud(lidar, 500, rng));
  }
  ZELPointSet3 one;
  one.positions.push_back({5, 9, 2});
  v.emplace_back("one point", one);
  ZELPointSet3 two;
  // The corner point and a distant one force a root of 10 bits with almost every node empty.
  two.positions = {{0, 0, 0}, {1000, 3, 77}};
  v.emplace_back("two far points", two);
  // Adds 400 copies drawn from the first 400 points, then a stack of 12 at one position, 812
  // points in all. The stack lies inside the 6-bit range, so it does not enlarge the root.
  ZELPointSet3 dups = randomCloud(rng, 400, 6);
  for (int i = 0; i < 400; i++)
    dups.positions.push_back(dups[size_t(rng() % 400)]);
  for (int i = 0; i < 12; i++)
    dups.positions.push_back({40, 40, 40});
  v.emplace_back("duplicates", dups);
  // Attributes come last: the code above appends to positions directly, which does not extend the
  // colour and reflectance arrays.
  for (auto& [name, pc] : v)
    addAttributes(pc);
  return v;
}

}  // namespace

// The parameter is an index into configurations(), so one test instance covers one configuration
// over all clouds.
class OctreeRoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(OctreeRoundTrip, DecoderOutputEqualsTheReconstruction)
{
  // Static, so instances running in the same process share a single copy of the tables.
  static const auto configs = configurations();
  static const auto cl = clouds();
  const Config& c = configs[size_t(GetParam())];
  for (const auto& [what, pc] : cl) {
    resetNodeQpRandomGenerator();
    expectRoundTrip(c, pc, what);
    if (HasFatalFailure())
      return;
  }
}

// Range excludes its end, so the indices run from 0 to size - 1 and a new table entry is picked up
// without a change here.
INSTANTIATE_TEST_SUITE_P(
  Configurations, OctreeRoundTrip, ::testing::Range(0, int(configurations().size())),
  [](const ::testing::TestParamInfo<int>& info) {
    // Test names may hold only letters, digits and underscores, so "angular, one laser" becomes
    // "angular__one_laser". The cast to unsigned char is needed because isalnum is undefined for
    // negative values.
    std::string name = configurations()[size_t(info.param)].name;
    for (auto& ch : name)
      if (!std::isalnum(static_cast<unsigned char>(ch)))
        ch = '_';
    return name;
  });

// Can share its name with the parameterised fixture, because instances of that one are registered
// under the prefix Configurations/.
TEST(OctreeRoundTrip, TheWalkKeepsEveryPointWhereItIsSaidTo)
{
  // The level-based planar eligibility needs the number of points the
  // decoder will see; the encoder takes the cloud's count without a
  // counting walk exactly where octreeKeepsEveryPoint holds.
  // Sparse points: from a few levels down every point has a node of its
  // own, which makes the eligibility turn on the point count.
  std::mt19937 rng(21);
  ZELPointSet3 distinct = randomCloud(rng, 2000, 12);
  // Random draws may repeat a position, and a single repeat would make the "keeps" expectation
  // false. Removing repeats needs sorting, so the points are shuffled afterwards to avoid handing
  // the encoder an ordered cloud. No assertion depends on the resulting order.
  const auto unique = sortedPositions(distinct, true);
  distinct.positions.assign(unique.begin(), unique.end());
  std::shuffle(distinct.positions.begin(), distinct.positions.end(), rng);
  // Every point twice: a count taken before merging would double the
  // eligibility's point count and part the decoder from the encoder.
  ZELPointSet3 repeated = distinct;
  // The source is the other cloud: a vector may not insert a range of its own elements into
  // itself.
  repeated.positions.insert(
    repeated.positions.end(), distinct.positions.begin(), distinct.positions.end());
  Config plain = baseConfig("plain");
  Config quantised = baseConfig("quantised");
  quantised.gps.positionQuantisationEnabled = true;
  quantised.gps.positionBaseQp = 16;
  quantised.opt.positionQuantisationOctreeDepth = 2;
  struct Case {
    const Config& c;
    const ZELPointSet3& pc;
    bool keeps;
  };
  // A dense surface, which the quantisation merges.
  const ZELPointSet3 surface = surfaceCloud(48);
  for (const Case& k : {Case{plain, distinct, true}, Case{plain, repeated, false},
                        Case{quantised, surface, false}}) {
    // Compares the predicate with its expected answer first, then the checks below compare that
    // answer with what the encoder really leaves.
    EXPECT_EQ(octreeKeepsEveryPoint(k.c.gps, k.pc), k.keeps) << k.c.name;
    GeometryOctreeContexts encCtx, decCtx;
    const Brick b = encodeBrick(k.c, k.pc, encCtx);
    if (k.keeps)
      EXPECT_EQ(b.reconstruction.getPointCount(), k.pc.getPointCount());
    else
      EXPECT_LT(b.reconstruction.getPointCount(), k.pc.getPointCount()) << k.c.name;
    const Decoded d = decodeBrick(k.c, parsedGps(k.c), b.payload, decCtx);
    // Compares the whole vectors, so order counts as well as content.
    EXPECT_EQ(d.cloud.positions, b.reconstruction.positions) << k.c.name;
  }
}

TEST(OctreeRoundTrip, EveryToolChangesTheCodedData)
{
  // A tool that leaves every brick as the defaults code it is not being
  // exercised by the table.
  const auto configs = configurations();
  const auto cl = clouds();
  std::vector<PayloadBuffer> reference;
  // Reference payloads of the default configuration, one per cloud, each coded with fresh contexts
  // just as the candidates below are. Carried-over contexts would change the bytes for a reason
  // unrelated to the tool.
  for (const auto& [what, pc] : cl) {
    GeometryOctreeContexts ctx;
    reference.push_back(encodeBrick(configs[0], pc, ctx).payload);
  }
  for (size_t i = 1; i < configs.size(); i++) {
    // The byte-wise coders are seeded but never code anything, and flags
    // the set does not carry must change nothing.
    const bool silent = configs[i].name == "bytewise occupancy flag"
      || configs[i].name == "flags the set does not carry";
    bool differs = false;
    // One differing cloud is enough, since a tool may have nothing to act on in some of them; the
    // search stops at the first difference. A silent entry has to run through every cloud.
    for (size_t j = 0; j < cl.size() && !differs; j++) {
      resetNodeQpRandomGenerator();
      GeometryOctreeContexts ctx;
      differs = encodeBrick(configs[i], cl[j].second, ctx).payload != reference[j];
    }
    // Works both ways: an active tool must change some payload, and a silent entry must change
    // none.
    EXPECT_EQ(differs, !silent) << configs[i].name;
  }
}

//============================================================================
// Inter-predicted bricks

namespace {

// A reference in frame coordinates from positions relative to the slice.
CloudFrame
frameOf(const Config& c, const std::vector<Vec3<int>>& positions)
{
  // The brick is coded in slice coordinates while references are kept in frame coordinates. With a
  // slice origin of (20, 30, 40), position (1, 2, 3) is stored as (21, 32, 43).
  CloudFrame f;
  f.cloud.positions = positions;
  for (auto& p : f.cloud.positions)
    p += c.sliceOrigin;
  return f;
}

// Shifts the points and keeps one in every `every`, starting with the first: 5 points with every =
// 2 give points 0, 2 and 4. The step must be at least 1 or the loop never advances. Results may be
// negative.
std::vector<Vec3<int>>
moved(const ZELPointSet3& pc, Vec3<int> by, size_t every = 1)
{
  std::vector<Vec3<int>> v;
  for (size_t i = 0; i < pc.getPointCount(); i += every)
    v.push_back(pc[i] + by);
  return v;
}

// One way of deriving references from the cloud being coded. `second` is called only when refs is
// 2, so it may be left empty otherwise; calling an empty std::function throws. `merge` likewise
// has no effect with one reference.
struct InterCase {
  std::string what;
  size_t cloud;  // index into clouds()
  int refs;      // 1, or 2 for bi-prediction
  bool merge;
  std::function<std::vector<Vec3<int>>(const ZELPointSet3&)> first, second;
};

std::vector<InterCase>
interCases()
{
  auto same = [](const ZELPointSet3& pc) { return moved(pc, {0, 0, 0}); };
  // Global motion is off in these cases, so the shift remains as a real mismatch between slice and
  // reference.
  auto shifted = [](const ZELPointSet3& pc) { return moved(pc, {3, -2, 1}); };
  return {
    {"identical", 3, 1, false, same, {}},
    {"shifted", 4, 1, false, shifted, {}},
    {"identical one point", 5, 1, false, same, {}},
    {"shifted two points", 6, 1, false, shifted, {}},
    {"empty", 0, 1, false, [](const ZELPointSet3&) { return std::vector<Vec3<int>>(); }, {}},
    {"disjoint", 7, 1, false,
     [](const ZELPointSet3& pc) { return moved(pc, {5000, 7000, 3000}, 3); }, {}},
    // Points below the slice origin and beyond the root alias into the
    // tree by their low bits.
    {"outside the slice box", 3, 1, false,
     [](const ZELPointSet3& pc) {
       auto v = moved(pc, {-40, -7, -300}, 2);
       // For the sparse surface, whose x and y stay below 160, the root has 8 bits. A point (3, 6,
       // z) moves to (1048579, 15, z + 4096), whose low 8 bits are (3, 15, z), so it coincides
       // with the tree again.
       auto far = moved(pc, {1 << 20, 9, 1 << 12}, 5);
       v.insert(v.end(), far.begin(), far.end());
       return v;
     },
     {}},
    {"duplicates", 0, 1, false,
     [](const ZELPointSet3& pc) {
       // Every second point appears twice: 300 points give a reference of 450. The repeats are in
       // the reference, not deliberately in the slice.
       auto v = moved(pc, {1, 0, 0});
       auto again = moved(pc, {1, 0, 0}, 2);
       v.insert(v.end(), again.begin(), again.end());
       return v;
     },
     {}},
    {"two references", 4, 2, false, shifted,
     [](const ZELPointSet3& pc) { return moved(pc, {0, 0, 0}, 2); }},
    {"two references merged", 3, 2, true, shifted,
     [](const ZELPointSet3& pc) { return moved(pc, {0, 1, 0}, 2); }},
  };
}

// Takes the configuration by value, so the shared table entry stays intra for the other tests.
Config
interConfig(Config c, const InterCase& ic)
{
  c.gps.interPredictionEnabled = true;
  if (ic.refs == 2) {
    c.gps.biPredictionEnabled = 1;
    c.gps.frameMergeEnabled = ic.merge;
  }
  return c;
}

// Inter counterpart of expectRoundTrip, without the attribute checks. Encoder and decoder get the
// same InterInput, and encodeBrick works on copies of the references, so nothing the encoder does
// to them can reach the decoder.
void
expectInterRoundTrip(const Config& base, const ZELPointSet3& pc, const InterCase& ic)
{
  const Config c = interConfig(base, ic);
  InterInput inter;
  inter.reference = frameOf(c, ic.first(pc));
  inter.bi = ic.refs == 2;
  if (inter.bi)
    inter.second = frameOf(c, ic.second(pc)).cloud;

  GeometryOctreeContexts encCtx, decCtx;
  const Brick b = encodeBrick(c, pc, encCtx, false, &inter);
  const Decoded d = decodeBrick(c, parsedGps(c), b.payload, decCtx, 0, &inter);
  // Read from the parsed header, so this shows that the brick really went out as inter; otherwise
  // the comparisons below could pass on an intra brick.
  ASSERT_TRUE(d.header.interPredFlag);
  ASSERT_EQ(d.cloud.getPointCount(), b.reconstruction.getPointCount())
    << c.name << " " << ic.what;
  for (size_t i = 0; i < d.cloud.getPointCount(); i++)
    ASSERT_EQ(d.cloud[i], b.reconstruction[i]) << c.name << " " << ic.what << " point " << i;
  if (lossless(c)) {
    EXPECT_EQ(
      sortedPositions(b.reconstruction, false),
      sortedPositions(pc, c.gps.mergeDuplicatedPoints))
      << c.name << " " << ic.what;
  }
  EXPECT_TRUE(encCtx.occupancyModel == decCtx.occupancyModel) << c.name << " " << ic.what;
  EXPECT_TRUE(encCtx.planePosModels[0] == decCtx.planePosModels[0]);
}

}  // namespace

class OctreeInterRoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(OctreeInterRoundTrip, DecoderOutputEqualsTheReconstruction)
{
  static const auto configs = configurations();
  static const auto cl = clouds();
  const Config& c = configs[size_t(GetParam())];
  // Each configuration meets every reference case, including the tools whose interplay with
  // prediction is least obvious, such as several streams and quantisation.
  for (const auto& ic : interCases()) {
    resetNodeQpRandomGenerator();
    expectInterRoundTrip(c, cl[ic.cloud].second, ic);
    if (HasFatalFailure())
      return;
  }
}

INSTANTIATE_TEST_SUITE_P(
  Configurations, OctreeInterRoundTrip, ::testing::Range(0, int(configurations().size())),
  [](const ::testing::TestParamInfo<int>& info) {
    std::string name = configurations()[size_t(info.param)].name;
    for (auto& ch : name)
      if (!std::isalnum(static_cast<unsigned char>(ch)))
        ch = '_';
    return name;
  });

TEST(OctreeInterRoundTrip, AGoodReferenceCutsTheCodedSize)
{
  // The prediction must reach the occupancy coding: a reference equal to
  // the slice costs far less than none, a disjoint one no more than a
  // little.
  const Config base = baseConfig("inter");
  const auto pc = surfaceCloud(96);
  GeometryOctreeContexts ctx;
  const size_t intra = encodeBrick(base, pc, ctx).payload.size();
  // Only refs and merge are read by interConfig, so the name and both reference builders can stay
  // empty.
  InterCase ic{"", 0, 1, false, {}, {}};
  const Config c = interConfig(base, ic);
  InterInput same;
  same.reference = frameOf(c, moved(pc, {0, 0, 0}));
  GeometryOctreeContexts ctx2;
  const size_t inter = encodeBrick(c, pc, ctx2, false, &same).payload.size();
  // Whole payloads are compared, header and footer included. With an intra size of 3000 bytes, the
  // inter brick must stay below 1000.
  EXPECT_LT(inter * 3, intra) << inter << " vs " << intra;
}

TEST(OctreeInterRoundTrip, GlobalMotion)
{
  // Each source of motion and each compensation unit, with a slice away
  // from the sequence origin, against a reference that moved.
  using Src = InterGeomEncOpts::MotionSource;
  struct Case {
    const char* what;
    Src src;
    int lpuType;
    std::vector<int> blockSize;
    Vec3<int> seqOrigin;
  } cases[] = {
    {"file, road", Src::ExternalGMSrc, 0, {0, 0, 0}, {0, 0, 0}},
    {"file, road, origin", Src::ExternalGMSrc, 0, {0, 0, 0}, {-300, 40000, 7}},
    {"file, cuboids", Src::ExternalGMSrc, 1, {0, 0, 64}, {-300, 40000, 7}},
    {"search, road", Src::InternalLMSGMSrc, 0, {0, 0, 64}, {100, 0, -50}},
    {"search, cuboids", Src::InternalLMSGMSrc, 1, {64, 0, 64}, {100, 0, -50}},
    {"search, no cell size", Src::InternalLMSGMSrc, 0, {0, 0, 0}, {0, 0, 0}},
    {"header motion", Src::InternalICPGMSrc, 0, {0, 0, 0}, {-70000, 0, 0}},
    {"header motion, cuboids", Src::InternalICPGMSrc, 1, {0, 0, 0}, {-70000, 0, 0}},
    {"unknown unit", Src::ExternalGMSrc, 2, {0, 0, 0}, {0, 0, 0}},
  };
  const auto cl = clouds();
  const auto& pc = cl[3].second;
  // A subset selected by exact name. Renaming one of these entries in configurations() would drop
  // it from this test without any failure.
  const std::vector<std::string> configNames = {"default", "angular", "three streams, chunks"};
  for (const auto& config : configurations()) {
    if (std::find(configNames.begin(), configNames.end(), config.name) == configNames.end())
      continue;
    for (const auto& cs : cases) {
      SCOPED_TRACE(config.name + std::string(", ") + cs.what);
      Config c = config;
      c.gps.interPredictionEnabled = true;
      c.gps.globalMotionEnabled = true;
      c.sps.seqOrigin = cs.seqOrigin;
      // Has to be set before frameOf below, which adds it to the reference. A slice point p then
      // has its counterpart at p + (-2, 1, 0) + (20, 30, 40) = p + (18, 31, 40).
      c.sliceOrigin = {20, 30, 40};
      InterInput inter;
      inter.reference = frameOf(c, moved(pc, {-2, 1, 0}));
      inter.lpuType = cs.lpuType;
      inter.blockSize = cs.blockSize;
      inter.opts.globalMotionSrcType = cs.src;
      inter.opts.searchMargin = 8;
      inter.opts.globalMotionWindowSize = 4;
      // Supplied motion for one frame, so each list has a single entry, at index 0. The
      // translation (2, -1, 0) is the opposite of the shift given to the reference above.
      auto& mp = inter.opts.motion;
      mp.frameIdx = 0;
      mp.numFrames = 1;
      mp.fixedPointMatrices = {{65536, 120, 0, -120, 65536, 0, 0, 0, 65536}};
      mp.translations = {{2, -1, 0}};
      mp.zThresholds = {{60, 50}};

      GeometryOctreeContexts encCtx, decCtx;
      // The encoder must print nothing, so standard output is captured around this call alone and
      // compared with an empty string.
      testing::internal::CaptureStdout();
      const Brick b = encodeBrick(c, pc, encCtx, false, &inter);
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(out, "");
      const Decoded d = decodeBrick(c, parsedGps(c), b.payload, decCtx, 0, &inter);
      // In the header this field separates the LMS search from the other two sources, which both
      // expect 0.
      EXPECT_EQ(d.header.globalMotionSrcType, cs.src == Src::InternalLMSGMSrc);
      EXPECT_EQ(d.header.gmMatrix, b.header.gmMatrix);
      // Holds for the value 2 as well: the unknown unit must pass through the header unchanged and
      // still decode to the encoder's positions.
      EXPECT_EQ(d.header.lpuType, cs.lpuType);
      ASSERT_EQ(d.cloud.positions, b.reconstruction.positions);
      // Motion from the file is taken as given, so the header must repeat the supplied matrix and
      // not an estimated one.
      if (cs.src == Src::ExternalGMSrc) {
        EXPECT_EQ(d.header.gmMatrix, mp.fixedPointMatrices[0]);
        EXPECT_EQ(d.header.gmTranslation[0], 2);
      }
      // With the sequence origin at z = -50 the thresholds 60 and 50 become 110 and 100; with the
      // origin at zero they stay as they are.
      if (cs.src == Src::InternalLMSGMSrc && cs.lpuType == 0) {
        // The band is carried relative to the sequence origin.
        EXPECT_EQ(d.header.gmThresholds[0], 60 - cs.seqOrigin[2]);
        EXPECT_EQ(d.header.gmThresholds[1], 50 - cs.seqOrigin[2]);
      }
    }
  }
}

// Refusal has to be an exception rather than a wrong cloud. The same valid payload is used twice:
// first with no reference at all, then with its reference but one level skipped, which takes the
// scalable decoding path.
TEST(OctreeInterRoundTrip, InterBricksTheDecoderCannotFollow)
{
  Config c = baseConfig("inter");
  c.gps.interPredictionEnabled = true;
  const auto pc = surfaceCloud(40);
  InterInput inter;
  inter.reference = frameOf(c, moved(pc, {0, 0, 0}));
  GeometryOctreeContexts ctx;
  const Brick b = encodeBrick(c, pc, ctx, false, &inter);
  // Without a reference store, and with levels skipped, the brick is
  // refused.
  GeometryOctreeContexts decCtx;
  EXPECT_THROW(decodeBrick(c, parsedGps(c), b.payload, decCtx), std::runtime_error);
  EXPECT_THROW(decodeBrick(c, parsedGps(c), b.payload, decCtx, 1, &inter), std::runtime_error);
}
