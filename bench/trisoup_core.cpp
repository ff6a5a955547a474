// Codes the surface of a sphere of about a million voxels as triangle
// soup, in blocks of 8 and of 16: the vertices where the analytic sphere
// crosses the block edges are coded and decoded, and the points rebuilt
// by the encoder (drifts measured) and by the decoder (drifts read).
// Prints times, points per second and bits per vertex.
// Run by hand:  bench_trisoup_core [radius]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "geometry/trisoup/geometry_trisoup.h"
#include "geometry/trisoup/geometry_trisoup_reconstruction.h"
#include "geometry/trisoup/geometry_trisoup_tables.h"
#include "geometry/trisoup/geometry_trisoup_vertices.h"

using namespace zel;

namespace {

using Clock = std::chrono::steady_clock;

double
seconds(Clock::time_point a, Clock::time_point b)
{
  return std::chrono::duration<double>(b - a).count();
}

struct Sphere {
  double c, r;
  // Signed distance to the surface: negative inside, positive outside. run() finds crossings by
  // its sign and places them by its size.
  double f(double x, double y, double z) const
  {
    return std::sqrt((x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c)) - r;
  }
};

// The voxels within half a voxel of the sphere.
std::vector<Vec3<int>>
shell(const Sphere& s)
{
  std::vector<Vec3<int>> pts;
  const int n = int(2 * s.c) + 2;
  const double ro = s.r + 0.5, ri = s.r - 0.5;
  for (int x = 0; x < n; x++)
    for (int y = 0; y < n; y++) {
      const double d2 = (x - s.c) * (x - s.c) + (y - s.c) * (y - s.c);
      if (d2 > ro * ro)
        continue;
      const double hi = std::sqrt(ro * ro - d2);
      // Half the height of the inner sphere in this column, or 0 where the column misses it and
      // the lower and upper runs of voxels meet at the centre.
      const double lo = d2 < ri * ri ? std::sqrt(ri * ri - d2) : 0;
      const int z0 = int(std::ceil(s.c - hi)), z1 = int(std::floor(s.c - lo));
      for (int z = z0; z <= z1; z++)
        pts.push_back({x, y, z});
      // Starting no lower than z1 + 1 keeps the centre voxel from being added twice: with lo = 0
      // and c = 284 both runs would hold z = 284.
      for (int z = std::max(int(std::ceil(s.c + lo)), z1 + 1); z <= int(std::floor(s.c + hi)); z++)
        pts.push_back({x, y, z});
    }
  return pts;
}

// Takes pts by value because it sorts them by block, while main reuses the same shell for the next
// run.
void
run(const Sphere& sphere, std::vector<Vec3<int>> pts, int nodeSizeLog2, bool fineRays)
{
  const int w = 1 << nodeSizeLog2;
  // Rounds down to the block's corner, 13 to 8 for w = 8. Integer division truncates towards zero,
  // so this needs coordinates that are not negative.
  const auto block = [w](const Vec3<int>& p) {
    return Vec3<int>(p[0] / w * w, p[1] / w * w, p[2] / w * w);
  };
  // Brings the points of a block together, so that a leaf can name them as one index range into
  // the cloud.
  std::sort(pts.begin(), pts.end(), [&](const Vec3<int>& a, const Vec3<int>& b) {
    return block(a) < block(b);
  });
  ZELPointSet3 cloud;
  cloud.positions = pts;
  ringbuf<ZELOctree3Node> leaves(pts.size() + 2);
  for (size_t i = 0; i < pts.size(); i++) {
    // A change of block opens a leaf, and each point moves the open leaf's exclusive end: three
    // points in one block and one in the next give [0, 3) and [3, 4).
    if (i == 0 || block(pts[i]) != block(pts[i - 1])) {
      auto& n = leaves.emplace_back();
      n.pos = block(pts[i]);
      n.start = uint32_t(i);
    }
    leaves.back().end = uint32_t(i + 1);
  }

  GeometryParameterSet gps;
  gps.trisoupEnabled = true;
  GeometryBrickHeader gbh;
  gbh.trisoupNodeSizeLog2Minus2 = nodeSizeLog2 - 2;
  const int bitDropped = trisoupBitDropped(gps, gbh);
  const int nbits = nodeSizeLog2 - bitDropped;

  const auto t0 = Clock::now();
  std::vector<uint16_t> patterns;
  std::vector<TrisoupNeighbourSlots> neighbours;
  determineTrisoupNeighbours(leaves, patterns, neighbours, w);
  const auto t1 = Clock::now();

  // The unique segments in their order, and where the sphere crosses
  // them (the edges lie half a voxel below the voxel centres).
  std::vector<TrisoupSegment> segs;
  int node = 0;
  for (auto it = leaves.begin(); it != leaves.end(); ++it, node++)
    for (int e = 0; e < 12; e++) {
      TrisoupSegment s;
      const int a = kTrisoupEdgeCorners[e][0], b = kTrisoupEdgeCorners[e][1];
      // Bits 0, 1 and 2 of a corner number select x, y and z, so corner 5 lies at (w, 0, w) from
      // the block's origin.
      s.start = it->pos + Vec3<int>(a & 1, a >> 1 & 1, a >> 2) * w;
      s.end = it->pos + Vec3<int>(b & 1, b >> 1 & 1, b >> 2) * w;
      s.index = 12 * node + e;
      segs.push_back(s);
    }
  // Neighbouring blocks share edges; sorting puts equal segments side by side, since unique drops
  // only adjacent duplicates.
  std::sort(segs.begin(), segs.end());
  segs.erase(std::unique(segs.begin(), segs.end()), segs.end());
  std::vector<bool> flags;
  std::vector<uint8_t> vertices;
  for (const auto& s : segs) {
    const double f0 = sphere.f(s.start[0] - 0.5, s.start[1] - 0.5, s.start[2] - 0.5);
    const double f1 = sphere.f(s.end[0] - 0.5, s.end[1] - 0.5, s.end[2] - 0.5);
    // A distance of exactly 0 counts as outside. An edge that enters and leaves the sphere has
    // equal signs at both ends and gets no vertex.
    flags.push_back((f0 < 0) != (f1 < 0));
    if (flags.back()) {
      // Linear interpolation from the start: f0 = -2 and f1 = 6 give 0.25, which is 2 for w = 8
      // with no bits dropped and 1 with one dropped. Differing signs keep the divisor from being
      // 0.
      const int v = int(std::floor(f0 / (f0 - f1) * w / (1 << bitDropped)));
      // If f1 is 0 the fraction is exactly 1 and v is 1 << nbits, one past the largest value that
      // nbits can hold.
      vertices.push_back(uint8_t(std::clamp(v, 0, (1 << nbits) - 1)));
    }
  }
  gbh.trisoupNumSegmentsMinus1 = int(patterns.size()) - 1;

  EntropyEncoderWrapper enc;
  enc.setBuffer(64 << 20);
  enc.setBypassBinCodingWithoutProbUpdate(true);
  enc.start();
  const auto t2 = Clock::now();
  encodeTrisoupVertices(flags, vertices, patterns, neighbours, bitDropped, gps, gbh, &enc);
  const auto t3 = Clock::now();
  std::vector<CentroidDrift> drifts;
  ZELPointSet3 encPoints;
  decodeTrisoupCommon(
    leaves, flags, vertices, drifts, cloud, encPoints, gps, gbh, w, 1, bitDropped, true,
    false, true, false, fineRays, nullptr, std::numeric_limits<size_t>::max());
  const auto t4 = Clock::now();
  // The drifts follow the vertices in the same stream, the order in which the decoder reads them
  // back.
  encodeTrisoupCentroidResidue(drifts, &enc);
  const size_t bytes = enc.stop();

  // Decoding: the vertices alone first, to time them apart.
  EntropyDecoderWrapper dec;
  dec.setBuffer(bytes, enc.buffer());
  dec.setBypassBinCodingWithoutProbUpdate(true);
  dec.start();
  std::vector<bool> decFlags;
  std::vector<uint8_t> decVertices;
  const auto t5 = Clock::now();
  decodeTrisoupVertices(
    decFlags, decVertices, patterns, neighbours, bitDropped, gps, gbh, dec);
  const auto t6 = Clock::now();
  // Starts empty: the decoder gets no drifts from the encoder's side and has to take them from
  // dec.
  std::vector<CentroidDrift> none;
  ZELPointSet3 decPoints;
  decodeTrisoupCommon(
    leaves, decFlags, decVertices, none, cloud, decPoints, gps, gbh, w, 1, bitDropped, true,
    true, true, false, fineRays, &dec, encPoints.getPointCount());
  const auto t7 = Clock::now();

  // The vertex bits alone, from a stream that holds only them.
  EntropyEncoderWrapper venc;
  venc.setBuffer(64 << 20);
  venc.setBypassBinCodingWithoutProbUpdate(true);
  venc.start();
  encodeTrisoupVertices(flags, vertices, patterns, neighbours, bitDropped, gps, gbh, &venc);
  const size_t vbytes = venc.stop();

  // Positions are compared in order, so the same points in another order also count as a mismatch.
  const bool same = decFlags == flags && decVertices == vertices
    && decPoints.positions == encPoints.positions;
  const double n = double(pts.size());
  std::printf(
    "blocks of %3d%s: %zu points, %zu leaves, %zu segments, %zu vertices, %zu drifts\n", w,
    fineRays ? " (fine rays)" : "", pts.size(), leaves.size(), segs.size(), vertices.size(),
    drifts.size());
  std::printf(
    "  neighbours      %7.3f s  %6.2f Mpoints/s\n", seconds(t0, t1), n / seconds(t0, t1) / 1e6);
  // The stream also carries the flags of edges without a vertex, so their cost is spread over the
  // vertices in this figure.
  std::printf(
    "  vertex coding   %7.3f s  %6.2f Mpoints/s  %5.3f bits/vertex (%zu B)\n", seconds(t2, t3),
    n / seconds(t2, t3) / 1e6, 8.0 * double(vbytes) / double(vertices.size()), vbytes);
  std::printf(
    "  vertex decoding %7.3f s  %6.2f Mpoints/s\n", seconds(t5, t6), n / seconds(t5, t6) / 1e6);
  std::printf(
    "  rebuild (enc)   %7.3f s  %6.2f Mpoints/s out  %zu points\n", seconds(t3, t4),
    double(encPoints.getPointCount()) / seconds(t3, t4) / 1e6, encPoints.getPointCount());
  // The drifts' size is the full stream less the one holding only vertices: 1500 B against 1000 B
  // with 2000 drifts gives 2 bits per drift.
  std::printf(
    "  rebuild (dec)   %7.3f s  %6.2f Mpoints/s out  drifts %5.3f bits/drift\n",
    seconds(t6, t7), double(decPoints.getPointCount()) / seconds(t6, t7) / 1e6,
    drifts.empty() ? 0.0 : 8.0 * double(bytes - vbytes) / double(drifts.size()));
  std::printf("  decoder matches the encoder: %s\n", same ? "yes" : "NO");
}

}  // namespace

int
main(int argc, char** argv)
{
  const double r = argc > 1 ? std::atof(argv[1]) : 282.0;
  // The centre at r + 2 puts the shell's lowest coordinate no lower than 1.5, which keeps block()
  // valid.
  const Sphere sphere{r + 2, r};
  const auto pts = shell(sphere);
  for (int log2 : {3, 4})
    run(sphere, pts, log2, false);
  run(sphere, pts, 3, true);
  return 0;
}
