// Codes a dense and a sparse cloud of over a million points each with the
// octree geometry coder and prints encode and decode times, points per
// second and bits per point.  Run by hand:  bench_octree_geometry [scale]

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "geometry/octree/geometry_octree_decoder.h"
#include "geometry/octree/geometry_octree_encoder.h"
#include "geometry/octree/geometry_octree_streams.h"
#include "syntax/io_hls.h"

using namespace zel;

namespace {

using Clock = std::chrono::steady_clock;

double
seconds(Clock::time_point a, Clock::time_point b)
{
  return std::chrono::duration<double>(b - a).count();
}

// Settings common to both clouds; main adds the angular and qtbt parts for the sparse one.
GeometryParameterSet
octreeGps()
{
  GeometryParameterSet g;
  g.sliceOriginLog2ScalePresent = true;
  g.mergeDuplicatedPoints = true;
  g.neighbourAvailBoundaryLog2Minus1 = 6;
  g.inferredDirectCodingMode = 1;
  g.jointTwoPointIdcm = true;
  g.bitwiseOccupancyCoding = true;
  g.adjacentChildContextualization = true;
  g.planarEnabled = true;
  g.planarModeThreshold0 = 77;
  g.planarModeThreshold1 = 99;
  g.planarModeThreshold2 = 113;
  g.planarModeIdcmUseMinus1 = 31;
  g.octreeDepthPlanarEligibilityEnabled = true;
  g.octreePlanarDynamicOBUFEligibilityEnabled = true;
  g.multiplePlanarEnabled = true;
  return g;
}

// A wavy surface sampled on a 1024 x 1024 grid with a second layer in
// places: a dense capture.
ZELPointSet3
denseCloud(int side)
{
  ZELPointSet3 pc;
  for (int x = 0; x < side; x++)
    for (int y = 0; y < side; y++) {
      // The height stays within 300 plus or minus 160, so it is positive and the conversion to int
      // rounds down.
      const double z = 300 + 120 * std::sin(x * 0.011) * std::cos(y * 0.007) + 40 * std::sin(x * 0.05 + y * 0.03);
      pc.positions.push_back({x, y, int(z)});
      // Picks one column in eleven, since 3y runs through all remainders modulo 11 for a fixed x.
      // A side of 1024 gives 1048576 points plus about 95000 in the second layer.
      if ((x * 7 + y * 3) % 11 == 0)
        pc.positions.push_back({x, y, int(z) + 1});
    }
  return pc;
}

// A spinning sensor of 64 lasers sweeping a street-like scene, with
// measurement noise: a sparse capture.
ZELPointSet3
sparseCloud(const GeometryParameterSet& gps, int perRing)
{
  // Expects gps to hold the lasers and the head position already, because the points are laid
  // along those very beams.
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0, 1.5);
  ZELPointSet3 pc;
  const Vec3<int> head = gps.lidarHeadPosition;
  for (size_t l = 0; l < gps.lasersTheta.size(); l++) {
    // The table holds tangents of the elevation scaled by 2^18, which this division undoes.
    const double tanT = gps.lasersTheta[l] / 262144.0;
    for (int i = 0; i < perRing; i++) {
      const double phi = 2 * M_PI * i / perRing;
      // The ground for downward lasers, walls at 15 to 60 m otherwise.
      double r = tanT < -0.02 ? std::min(-1800.0 / tanT, 20000.0)
                              : 1500 + 4500 * std::fabs(std::sin(2 * phi + 0.3 * l));
      // The noise is added to the range before the projection, so it moves a point along its beam.
      // For the ground, a tangent of -0.1 gives a range of 18000, while -0.03 would give 60000 and
      // is capped at 20000.
      r += noise(rng);
      const Vec3<int> p(
        int(std::lround(head[0] + r * std::cos(phi))),
        int(std::lround(head[1] + r * std::sin(phi))),
        int(std::lround(head[2] + r * tanT)));
      // The octree starts at the origin, and rootOf sizes it for coordinates from zero upwards, so
      // points with a negative one are left out.
      if (p[0] >= 0 && p[1] >= 0 && p[2] >= 0)
        pc.positions.push_back(p);
    }
  }
  return pc;
}

// Finds per axis the smallest exponent, at least 1, whose power of two exceeds every coordinate: a
// maximum of 1023 gives 10 and 1024 gives 11. A cubic root takes the largest of the three on all
// axes.
Vec3<int>
rootOf(const ZELPointSet3& pc, bool cubic)
{
  Vec3<int> root(1, 1, 1);
  for (const auto& p : pc.positions)
    for (int k = 0; k < 3; k++)
      while ((1 << root[k]) <= p[k])
        root[k]++;
  if (cubic)
    root = Vec3<int>(std::max({root[0], root[1], root[2]}));
  return root;
}

// Takes the cloud by value because the encoder replaces it with the reconstruction, against which
// the decoder is then checked. The input size is saved before that happens.
void
run(const char* name, const GeometryParameterSet& gps, const OctreeEncOpts& opt, ZELPointSet3 pc)
{
  SequenceParameterSet sps;
  sps.bypassBinCodingWithoutProbUpdate = true;
  const size_t inputPoints = pc.getPointCount();

  GeometryBrickHeader gbh;
  // Unequal sides are allowed only with qtbt; otherwise the root is made a cube.
  gbh.rootNodeSizeLog2 = rootOf(pc, !gps.qtbtEnabled);
  std::vector<std::unique_ptr<EntropyEncoderWrapper>> coders;
  coders.push_back(std::make_unique<EntropyEncoderWrapper>());
  coders[0]->setBuffer(12 * pc.getPointCount() + 1024);
  // This setting has to agree with the sequence parameters above and with the decoder below, or
  // the two sides would interpret the bypass bins differently.
  coders[0]->setBypassBinCodingWithoutProbUpdate(true);
  coders[0]->start();

  GeometryOctreeContexts encCtx;
  const auto t0 = Clock::now();
  encodeGeometryOctree(opt, gps, gbh, pc, encCtx, coders, CloudFrame(), sps, {}, {});
  const auto data = joinOctreeStreams(coders, false);
  const auto t1 = Clock::now();
  // Set after encoding because merging duplicates may shrink the cloud. The decoder receives the
  // count through this header, stored less one.
  gbh.footer.pointCountMinus1 = int(pc.getPointCount()) - 1;

  EntropyDecoderWrapper dec;
  dec.setBuffer(data.size(), data.data());
  dec.setBypassBinCodingWithoutProbUpdate(true);
  dec.start();
  // The decoder gets fresh contexts of its own; those of the encoder have already adapted to the
  // data and would put it out of step.
  GeometryOctreeContexts decCtx;
  ZELPointSet3 out;
  const auto t2 = Clock::now();
  decodeGeometryOctree(gps, gbh, out, decCtx, dec, nullptr, ZELPointSet3(), {0, 0, 0});
  const auto t3 = Clock::now();

  // Compares point by point, so the decoder has to reproduce the order of the reconstruction as
  // well as its positions.
  const bool same = out.positions == pc.positions;
  const double n = double(pc.getPointCount());
  std::printf(
    "%-8s %9zu points in, %9zu coded  encode %.3f s (%.2f Mpt/s)  decode %.3f s "
    "(%.2f Mpt/s)  %.3f bits/point  %s\n",
    name, inputPoints, pc.getPointCount(), seconds(t0, t1), n / seconds(t0, t1) / 1e6,
    seconds(t2, t3), n / seconds(t2, t3) / 1e6, 8.0 * double(data.size()) / n,
    same ? "decoded = reconstruction" : "MISMATCH");
}

}  // namespace

int
main(int argc, char** argv)
{
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;

  GeometryParameterSet dense = octreeGps();
  OctreeEncOpts opt;
  // The side grows with the square root of the scale, so the number of points grows with the scale
  // itself: 4 gives a side of 2048 and four times the points.
  run("dense", dense, opt, denseCloud(int(1024 * std::sqrt(scale))));

  GeometryParameterSet sparse = octreeGps();
  sparse.angularEnabled = true;
  sparse.qtbtEnabled = true;
  sparse.octreePlanarDynamicOBUFEligibilityEnabled = false;
  sparse.lidarHeadPosition = {21000, 21000, 2000};
  for (int l = 0; l < 64; l++) {
    // Spreads the 64 elevations evenly from -25 degrees at laser 0 to 3 degrees at laser 63. The
    // three laser lists grow together and stay of equal length.
    const double deg = -25.0 + 28.0 * l / 63;
    sparse.lasersTheta.push_back(int(std::lround(std::tan(deg * M_PI / 180) * 262144)));
    sparse.lasersZ.push_back(0);
    sparse.lasersNumPhiPerTurn.push_back(16384);
  }
  OctreeEncOpts angularOpt;
  // The encoder options carry their own angular switch, set here to match the one in the parameter
  // set.
  angularOpt.qtbt.angularEnabled = true;
  angularOpt.qtbt.angularMaxNodeMinDimLog2ToSplitZ = 8;
  angularOpt.qtbt.angularMaxDiffToSplitZ = 1;
  // The points per ring scale directly: 64 rings of 16384 make 1048576 samples at scale 1.
  run("sparse", sparse, angularOpt, sparseCloud(sparse, int(16384 * scale)));
  return 0;
}
