#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "geometry/octree/geometry_octree_qp.h"
#include "octree_codec_util.h"

using namespace zel;
using namespace zel::octree_test;

namespace {

std::vector<Vec3<int>>
sortedPositions(const ZELPointSet3& pc, bool unique)
{
  std::vector<Vec3<int>> v(pc.positions.begin(), pc.positions.end());
  std::sort(v.begin(), v.end());
  if (unique)
    v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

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
  GeometryOctreeContexts encCtx, decCtx;
  const Brick b = encodeBrick(c, pc, encCtx);
  const auto gps = parsedGps(c);
  const Decoded d = decodeBrick(c, gps, b.payload, decCtx);
  ASSERT_EQ(d.cloud.getPointCount(), b.reconstruction.getPointCount()) << c.name << " " << what;
  for (size_t i = 0; i < d.cloud.getPointCount(); i++)
    ASSERT_EQ(d.cloud[i], b.reconstruction[i]) << c.name << " " << what << " point " << i;
  if (lossless(c)) {
    // Colours and reflectances travel with their points.
    for (size_t i = 0; i < b.reconstruction.getPointCount(); i++) {
      const auto& p = b.reconstruction[i];
      ASSERT_EQ(b.reconstruction.getColor(i), Vec3<uint16_t>(uint16_t(p[0]), uint16_t(p[1]), uint16_t(p[2])))
        << c.name << " " << what;
      ASSERT_EQ(b.reconstruction.getReflectance(i), uint16_t(p[0] + p[1] + p[2]));
    }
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

std::vector<Config>
configurations()
{
  std::vector<std::pair<std::string, Tweak>> tweaks = {
    {"default", [](Config&) {}},
    {"no planar", [](Config& c) { c.gps.planarEnabled = false; }},
    {"planar by rate",
     [](Config& c) {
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
       c.gps.positionQuantisationEnabled = true;
       c.gps.positionBaseQp = 8;
       c.gps.positionIdcmQpOffset = 8;
     }},
    {"two streams", [](Config& c) { c.streams = 2; }},
    {"three streams, chunks",
     [](Config& c) {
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
       c.gps.positionIdcmQpOffset = 30;
       c.gps.positionBaseQp = 5;
       c.sliceQpOffset = 3;
     }},
    {"flags the set does not carry, no atlas or direct coding",
     [](Config& c) {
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
       makeAngular(c, 16, {300, 300, 60});
       auto& g = c.gps;
       std::reverse(g.lasersTheta.begin(), g.lasersTheta.end());
       std::reverse(g.lasersZ.begin(), g.lasersZ.end());
       std::reverse(g.lasersNumPhiPerTurn.begin(), g.lasersNumPhiPerTurn.end());
       g.inferredDirectCodingMode = 3;
     }},
    {"angular, one laser",
     [](Config& c) {
       makeAngular(c, 1, {100, 120, 40});
       c.gps.octreeAngularExtension = true;
     }},
    {"angular by rate, qtbt",
     [](Config& c) {
       makeAngular(c, 16, {300, 300, 60});
       c.gps.qtbtEnabled = true;
       c.gps.octreeDepthPlanarEligibilityEnabled = false;
     }},
    {"angular, slice origin and qp",
     [](Config& c) {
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
    Config c = baseConfig(name);
    tweak(c);
    configs.push_back(c);
  }
  return configs;
}

std::vector<std::pair<std::string, ZELPointSet3>>
clouds()
{
  std::mt19937 rng(42);
  std::vector<std::pair<std::string, ZELPointSet3>> v;
  v.emplace_back("sparse", randomCloud(rng, 300, 10));
  v.emplace_back("dense", randomCloud(rng, 6000, 5));
  v.emplace_back("surface", surfaceCloud(96));
  v.emplace_back("sparse surface", surfaceCloud(160, 3));
  {
    Config lidar = baseConfig("");
    makeAngular(lidar, 16, {300, 300, 60});
    v.emplace_back("lidar", lidarCloud(lidar, 500, rng));
  }
  ZELPointSet3 one;
  one.positions.push_back({5, 9, 2});
  v.emplace_back("one point", one);
  ZELPointSet3 two;
  two.positions = {{0, 0, 0}, {1000, 3, 77}};
  v.emplace_back("two far points", two);
  ZELPointSet3 dups = randomCloud(rng, 400, 6);
  for (int i = 0; i < 400; i++)
    dups.positions.push_back(dups[size_t(rng() % 400)]);
  for (int i = 0; i < 12; i++)
    dups.positions.push_back({40, 40, 40});
  v.emplace_back("duplicates", dups);
  for (auto& [name, pc] : v)
    addAttributes(pc);
  return v;
}

}  // namespace

class OctreeRoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(OctreeRoundTrip, DecoderOutputEqualsTheReconstruction)
{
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

INSTANTIATE_TEST_SUITE_P(
  Configurations, OctreeRoundTrip, ::testing::Range(0, int(configurations().size())),
  [](const ::testing::TestParamInfo<int>& info) {
    std::string name = configurations()[size_t(info.param)].name;
    for (auto& ch : name)
      if (!std::isalnum(static_cast<unsigned char>(ch)))
        ch = '_';
    return name;
  });

TEST(OctreeRoundTrip, EveryToolChangesTheCodedData)
{
  // A tool that leaves every brick as the defaults code it is not being
  // exercised by the table.
  const auto configs = configurations();
  const auto cl = clouds();
  std::vector<PayloadBuffer> reference;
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
    for (size_t j = 0; j < cl.size() && !differs; j++) {
      resetNodeQpRandomGenerator();
      GeometryOctreeContexts ctx;
      differs = encodeBrick(configs[i], cl[j].second, ctx).payload != reference[j];
    }
    EXPECT_EQ(differs, !silent) << configs[i].name;
  }
}
