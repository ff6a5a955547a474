// Decodes a synthetic 64-laser scan of over a million points coded as
// prediction trees (one chain per laser, in azimuth order), in Cartesian
// coordinates and in spherical ones with and without azimuth
// quantisation, and prints the decoding speed.  The forests are written
// with the element writers and the shared reconstruction, as an encoder
// would; every decode is checked against the scan.
//
// Then codes the same scan with the encoder (tree builders, orders, mode
// decision) and prints the encoding and decoding speed; every decode is
// checked against the encoder's reconstruction.
//
// Run by hand:  bench_predictive_geometry [points per laser turn]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "geometry/predictive/geometry_predictive_decoder.h"
#include "geometry/predictive/geometry_predictive_encoder.h"
#include "geometry/predictive/geometry_predictive_reconstruction.h"
#include "geometry/predictive/geometry_predictive_syntax.h"

using namespace zel;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLasers = 64;
constexpr int kAzimuthBits = 5;  // 2^17 azimuth units per turn
const Vec3<int> kHead{100000, 100000, 10000};

GeometryParameterSet
scanGps(bool angular, bool azimuthQuant, int perTurn)
{
  GeometryParameterSet g;
  g.geomTreeType = true;
  g.mergeDuplicatedPoints = true;
  if (!angular)
    return g;
  g.angularEnabled = true;
  g.lidarHeadPosition = kHead;
  for (int l = 0; l < kLasers; l++) {
    const double deg = -25.0 + 40.0 * l / (kLasers - 1);
    g.lasersTheta.push_back(int(std::lround(std::tan(deg * M_PI / 180) * 262144)));
    g.lasersZ.push_back(0);
  }
  g.positionAzimuthScaleLog2 = kAzimuthBits;
  g.positionAzimuthSpeedMinus1 = (1 << (kAzimuthBits + 12)) / perTurn - 1;
  g.predGeomAzimuthQuantization = azimuthQuant;
  g.predGeomMaxPredIdx = 0;
  return g;
}

struct ScanPoint {
  Vec3<int32_t> coded;  // (radius, azimuth, laser)
  Vec3<int32_t> position;
};

// A street 24 m wide with the sensor 1.8 m above the road, in mm: the
// nearest of road, walls and an 80 m horizon, with a little noise.
std::vector<std::vector<ScanPoint>>
scan(const GeometryParameterSet& g, int perTurn)
{
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0, 15);
  const int turn = 1 << (kAzimuthBits + 12);
  std::vector<std::vector<ScanPoint>> lasers(kLasers);
  for (int l = 0; l < kLasers; l++) {
    const double deg = -25.0 + 40.0 * l / (kLasers - 1);
    const double t = std::tan(deg * M_PI / 180);
    for (int i = 0; i < perTurn; i++) {
      const int32_t azimuth = -turn / 2 + i * (turn / perTurn);
      const double phi = 2 * M_PI * azimuth / turn;
      double rho = 80000;
      if (t < 0)
        rho = std::min(rho, 1800 / -t);
      if (std::abs(std::sin(phi)) > 1e-9)
        rho = std::min(rho, 12000 / std::abs(std::sin(phi)));
      rho = std::max(500.0, rho + noise(rng));
      ScanPoint p;
      p.coded = {int32_t(std::lround(rho)), azimuth, l};
      p.position = {
        kHead[0] + int32_t(std::lround(rho * std::cos(phi))),
        kHead[1] + int32_t(std::lround(rho * std::sin(phi))),
        kHead[2] + int32_t(std::lround(rho * t))};
      lasers[l].push_back(p);
    }
  }
  (void)g;
  return lasers;
}

int64_t
roundedDiv(int64_t a, int64_t b)
{
  const int64_t q = (std::abs(a) + b / 2) / b;
  return a < 0 ? -q : q;
}

// The nodes of one chain per laser, each predicted from the one before,
// as an encoder would code them; positions come back exactly through the
// secondary residual (angular) or the residual itself (Cartesian).
std::vector<std::vector<PredGeomNode>>
chains(const PredGeomSettings& s, const std::vector<std::vector<ScanPoint>>& lasers)
{
  std::vector<std::vector<PredGeomNode>> trees;
  for (const auto& points : lasers) {
    std::vector<PredGeomNode> t;
    Vec3<int32_t> parent{0, 0, 0};
    for (size_t i = 0; i < points.size(); i++) {
      PredGeomNode n;
      n.numChildren = i + 1 < points.size();
      n.mode = 1;
      PredGeomPrediction pred = i == 0 ? PredGeomPrediction{s.minRadius, 0, 0}
                                       : PredGeomPrediction(parent);
      if (!s.angular) {
        const auto& p = points[i].position;
        if (i == 0)
          pred = {0, 0, 0}, n.mode = 0;
        for (int k = 0; k < 3; k++)
          n.residual[k] = int32_t(p[k] - pred[k]);
        parent = p;
      } else {
        const auto& c = points[i].coded;
        n.residual[0] = int32_t(c[0] - pred[0]);
        n.residual[2] = int32_t(c[2] - pred[2]);
        const int64_t K = c[1] - pred[1];
        if (!s.azimuthQuant) {
          n.phiMul = int32_t(roundedDiv(K, s.azSpeed));
          n.residual[1] = int32_t(K - n.phiMul * s.azSpeed);
        } else {
          const int A = s.lasers.azimuthBits;
          const int64_t step = azimuthStep(s, c[0]);
          n.phiMul = int32_t(roundedDiv(K, step));
          const int64_t rest = K - n.phiMul * step;
          const int64_t u = 8 * int64_t(c[0]);
          const int64_t v = roundShift(s.azSpeed * u, A + 13);
          n.residual[1] = int32_t(std::clamp(roundShift(u * rest, A + 12), -v, v));
        }
        const Vec3<int32_t> coded = reconstructCoded(s, pred, n.residual, n.phiMul, 8);
        const Vec3<int64_t> xyz = s.lasers.toCartesian(coded);
        for (int k = 0; k < 3; k++)
          n.residual2[k] = int32_t(points[i].position[k] - xyz[k] - s.origin[k]);
        parent = coded;
      }
      t.push_back(n);
    }
    trees.push_back(t);
  }
  return trees;
}

// The smallest widths that carry every generic residual.
void
fitWidths(
  const PredGeomSettings& s, const std::vector<std::vector<PredGeomNode>>& trees,
  GeometryBrickHeader& gbh)
{
  int longest[3] = {0, 0, 0};
  for (const auto& t : trees)
    for (const auto& n : t)
      for (int k = 0; k < 3; k++)
        if (n.residual[k])
          longest[k] =
            std::max(longest[k], bitLength(uint64_t(std::abs(int64_t(n.residual[k]))) - 1));
  for (int k = 0; k < 3; k++)
    gbh.predGeomResidualBits[k] = s.codesComponent(k) ? bitLength(uint64_t(longest[k])) : 0;
}

std::vector<uint8_t>
writeForest(const PredGeomSettings& s, const std::vector<std::vector<PredGeomNode>>& trees)
{
  size_t n = 0;
  for (const auto& t : trees)
    n += t.size();
  EntropyEncoderWrapper enc;
  enc.setBuffer(64 * n + 1024);
  enc.setBypassBinCodingWithoutProbUpdate(true);
  enc.start();
  PredGeomElementWriter w(s, PredGeomContexts(), &enc);
  for (size_t t = 0; t < trees.size(); t++) {
    PredGeomTreePlaces places(s, false, false);
    for (const auto& node : trees[t]) {
      w.encodeNode(node, places.next());
      places.coded(node.inter);
    }
    w.encodeEndOfTreesFlag(t + 1 == trees.size());
  }
  const size_t len = enc.stop();
  return std::vector<uint8_t>(enc.buffer(), enc.buffer() + len);
}

// The best of reps decodes of the forest, in seconds.
double
bestDecode(
  const GeometryParameterSet& gps, const GeometryBrickHeader& gbh,
  const std::vector<uint8_t>& data, int reps, ZELPointSet3& cloud,
  std::vector<Vec3<int32_t>>& spherical)
{
  double best = 1e30;
  for (int rep = 0; rep < reps; rep++) {
    EntropyDecoderWrapper dec;
    dec.setBuffer(data.size(), data.data());
    dec.setBypassBinCodingWithoutProbUpdate(true);
    dec.start();
    PredGeomPredictor predictor;
    PredGeomContexts ctx;
    const auto t0 = Clock::now();
    decodePredictiveGeometry(gps, gbh, cloud, &spherical, predictor, ctx, dec);
    const auto t1 = Clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

void
run(const char* name, bool angular, bool azimuthQuant, int perTurn)
{
  const GeometryParameterSet gps = scanGps(angular, azimuthQuant, perTurn);
  const auto lasers = scan(scanGps(true, false, perTurn), perTurn);
  GeometryBrickHeader gbh;
  for (int k = 0; k < 3; k++)
    gbh.predGeomResidualBits[k] = 5;
  PredGeomSettings s = predGeomSettings(gps, gbh);
  const auto trees = chains(s, lasers);
  fitWidths(s, trees, gbh);
  s = predGeomSettings(gps, gbh);
  const auto data = writeForest(s, trees);
  const size_t numPoints = size_t(kLasers) * size_t(perTurn);
  gbh.footer.pointCountMinus1 = int(numPoints) - 1;

  ZELPointSet3 cloud;
  std::vector<Vec3<int32_t>> spherical;
  const double best = bestDecode(gps, gbh, data, 5, cloud, spherical);

  size_t i = 0;
  for (const auto& points : lasers)
    for (const auto& p : points)
      if (cloud.positions.at(i++) != p.position) {
        std::printf("%s: point %zu differs from the scan\n", name, i - 1);
        std::exit(1);
      }
  std::printf(
    "%-28s %8zu points  %9zu B  %6.2f bpp  decode %.3f s  %6.2f Mpoints/s\n", name,
    numPoints, data.size(), 8.0 * double(data.size()) / double(numPoints), best,
    double(numPoints) / best / 1e6);
}

// The scan through the encoder: Cartesian trees from the nearest
// neighbour builder, or per-laser chains in the given order.
void
runEncoder(
  const char* name, bool angular, bool azimuthQuant, PredGeomEncOpts::SortMode sort,
  int perTurn)
{
  GeometryParameterSet gps = scanGps(angular, azimuthQuant, perTurn);
  gps.predGeomMaxPredIdx = 3;
  gps.predGeomRadiusPredThreshold = 2048;
  const auto lasers = scan(scanGps(true, false, perTurn), perTurn);
  ZELPointSet3 input;
  for (const auto& points : lasers)
    for (const auto& p : points)
      input.positions.push_back(p.position);
  input.resize(input.positions.size());
  const size_t numPoints = input.getPointCount();

  GeometryBrickHeader header;
  const auto box = input.computeBoundingBox();
  for (int k = 0; k < 3; k++)
    header.rootNodeSizeLog2[k] = bitLength(uint64_t(std::max<int64_t>(int64_t(box.max[k]) + 1, 2) - 1));
  PredGeomEncOpts opts;
  opts.predGeomSort = sort;

  double encodeTime = 0;
  std::vector<uint8_t> data;
  GeometryBrickHeader gbh;
  ZELPointSet3 recon;
  std::vector<Vec3<int32_t>> spherical;
  {
    EntropyEncoderWrapper enc;
    enc.setBuffer(32 * numPoints + 1024);
    enc.setBypassBinCodingWithoutProbUpdate(true);
    enc.start();
    gbh = header;
    recon = input;
    PredGeomPredictor predictor;
    PredGeomContexts ctx;
    const auto t0 = Clock::now();
    encodePredictiveGeometry(opts, gps, gbh, recon, &spherical, predictor, ctx, enc);
    const size_t len = enc.stop();
    const auto t1 = Clock::now();
    encodeTime = std::chrono::duration<double>(t1 - t0).count();
    data.assign(enc.buffer(), enc.buffer() + len);
    gbh.footer.pointCountMinus1 = int(numPoints) - 1;
  }

  ZELPointSet3 cloud;
  std::vector<Vec3<int32_t>> decodedSpherical;
  const double decodeTime = bestDecode(gps, gbh, data, 3, cloud, decodedSpherical);
  if (cloud.positions != recon.positions || decodedSpherical != spherical) {
    std::printf("%s: the decoder does not rebuild the reconstruction\n", name);
    std::exit(1);
  }
  std::printf(
    "%-28s %8zu points  %9zu B  %6.2f bpp  encode %.3f s  %6.2f Mpoints/s  decode %.3f s  "
    "%6.2f Mpoints/s\n",
    name, numPoints, data.size(), 8.0 * double(data.size()) / double(numPoints), encodeTime,
    double(numPoints) / encodeTime / 1e6, decodeTime, double(numPoints) / decodeTime / 1e6);
}

}  // namespace

int
main(int argc, char** argv)
{
  // 16384 samples a turn: 2^20 points; the azimuth speed is the turn over
  // this count.
  const int perTurn = argc > 1 ? std::atoi(argv[1]) : 16384;
  if (perTurn < 16 || ((1 << (kAzimuthBits + 12)) % perTurn) != 0) {
    std::fprintf(stderr, "points per turn must divide %d\n", 1 << (kAzimuthBits + 12));
    return 1;
  }
  run("cartesian", false, false, perTurn);
  run("angular", true, false, perTurn);
  run("angular, azimuth quantised", true, true, perTurn);

  using Sort = PredGeomEncOpts::SortMode;
  std::printf("\nencoder:\n");
  runEncoder("cartesian, Morton order", false, false, Sort::Morton, perTurn);
  runEncoder("angular, Morton order", true, false, Sort::Morton, perTurn);
  runEncoder("angular, azimuth order", true, false, Sort::Azimuth, perTurn);
  runEncoder("azimuth quantised, azimuth", true, true, Sort::Azimuth, perTurn);
  return 0;
}
