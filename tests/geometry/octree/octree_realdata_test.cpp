/*
 * Sends real captures through the octree encoder and decoder and checks both the points and the
 * coded size. Each test loads a PLY file, shifts it to non-negative integers, builds
 * configurations and hands them to expectRoundTrip. Missing data skips a test instead of failing
 * it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "octree_codec_util.h"
#include "octree_ply_util.h"

using namespace zel;
using namespace zel::octree_test;

namespace {

// Positions scaled to integers and moved to the positive octant; origin
// receives the offset that was added.
ZELPointSet3
quantise(const PlyPositions& in, double scale, Vec3<int>* origin)
{
  // The input must not be empty, or lo would stay at 1e30, beyond int. With a lowest x of -1.2345
  // at scale 1000, floor gives -1235, so that point lands on 0 and origin receives 1235.
  double lo[3] = {1e30, 1e30, 1e30};
  const std::vector<double>* c[3] = {&in.x, &in.y, &in.z};
  for (int k = 0; k < 3; k++)
    for (double v : *c[k])
      lo[k] = std::min(lo[k], std::floor(v * scale));
  ZELPointSet3 pc;
  pc.resize(in.x.size());
  for (size_t i = 0; i < in.x.size(); i++)
    for (int k = 0; k < 3; k++)
      pc[i][k] = int(std::floor((*c[k])[i] * scale) - lo[k]);
  for (int k = 0; k < 3; k++)
    (*origin)[k] = int(-lo[k]);
  return pc;
}

void
expectRoundTrip(const Config& c, const ZELPointSet3& pc, double maxBitsPerPoint)
{
  // Separate contexts keep anything the encoder adapts from reaching the decoder.
  GeometryOctreeContexts encCtx, decCtx;
  const Brick b = encodeBrick(c, pc, encCtx);
  const Decoded d = decodeBrick(c, parsedGps(c), b.payload, decCtx);
  // The reference is the encoder's reconstruction, not pc, because node QPs may change positions.
  EXPECT_EQ(d.cloud.positions, b.reconstruction.positions) << c.name;
  const double bpp = 8.0 * double(b.payload.size()) / double(b.reconstruction.getPointCount());
  EXPECT_LT(bpp, maxBitsPerPoint) << c.name;
}

}  // namespace

TEST(OctreeRealData, DenseCapture)
{
  PlyPositions ply;
  if (!readPlyPositions(sharedDataDir() + "/kinect_table_0.ply", ply))
    GTEST_SKIP() << "shared data not available";
  Vec3<int> origin;
  const auto pc = quantise(ply, 1000, &origin);  // millimetres
  Config c = baseConfig("kinect, defaults");
  expectRoundTrip(c, pc, 12);
  Config q = baseConfig("kinect, node QPs and streams");
  q.gps.positionQuantisationEnabled = true;
  q.gps.positionBaseQp = 8;
  q.opt.positionQuantisationOctreeDepth = 4;
  q.opt.positionQuantisationMethod = OctreeEncOpts::QpMethod::ByDensity;
  q.streams = 2;
  q.sps.cabac_bypass_stream_enabled_flag = true;
  expectRoundTrip(q, pc, 12);
}

TEST(OctreeRealData, SpinningLidar)
{
  PlyPositions ply;
  const auto angles = ousterBeamAngles(sharedDataDir() + "/ouster_os1-128_metadata.json");
  if (!readPlyPositions(sharedDataDir() + "/ouster_os1-128_0.ply", ply) || angles.size() != 128)
    GTEST_SKIP() << "shared data not available";
  Vec3<int> origin;
  const auto pc = quantise(ply, 200, &origin);  // half centimetres

  Config c = baseConfig("ouster, angular");
  makeAngular(c, 1, origin, 1024);
  auto& g = c.gps;
  g.lasersTheta.clear();
  g.lasersZ.clear();
  g.lasersNumPhiPerTurn.clear();
  std::vector<double> sorted(angles);
  std::sort(sorted.begin(), sorted.end());
  for (double a : sorted) {
    // Tangents are stored in units of 2^-18: 45 degrees gives 262144, and a beam below the horizon
    // a negative entry. The three tables stay parallel, with one entry per laser.
    g.lasersTheta.push_back(int(std::lround(std::tan(a * M_PI / 180) * 262144)));
    g.lasersZ.push_back(0);
    g.lasersNumPhiPerTurn.push_back(1024);
  }
  c.gps.qtbtEnabled = true;
  c.gps.inferredDirectCodingMode = 1;
  expectRoundTrip(c, pc, 30);
  // Copied after the laser tables are filled, so the second run differs only in its name and the
  // extension flag.
  Config e = c;
  e.name = "ouster, angular extension";
  e.gps.octreeAngularExtension = true;
  expectRoundTrip(e, pc, 30);
}
