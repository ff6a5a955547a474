// Many small slices through the codec engine: the fixed cost of a brick
// (its contexts, maps and pools) against the points it codes.  Codes a
// cloud of random points as slices of a few points each, with and without
// entropy continuation, and prints the time per brick of the encoder and
// the decoder; checks that the decoder rebuilds the reconstruction.
//
//   bench_many_slices [points [points per slice]]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>
#include <vector>

#include "codec/decoder.h"
#include "codec/encoder.h"

using namespace zel;

namespace {

struct Collector : ZELKOREncoder3::Callbacks {
  std::vector<PayloadBuffer> payloads;
  void onOutputBuffer(const PayloadBuffer& buf) override { payloads.push_back(buf); }
  void onPostRecolour(const ZELPointSet3&, const Vec3<int32_t>&) override {}
};

struct Frames : ZELKORDecoder3::Callbacks {
  std::vector<CloudFrame> frames;
  void onOutputCloud(const CloudFrame& f) override { frames.push_back(f); }
};

// The program's defaults for an octree, in their stored forms.
EncoderParams
settings(int pointsPerSlice, bool continuation)
{
  EncoderParams p;
  auto& gps = p.gps;
  gps.bitwiseOccupancyCoding = true;
  gps.mergeDuplicatedPoints = true;
  gps.inferredDirectCodingMode = 1;
  gps.jointTwoPointIdcm = true;
  gps.planarEnabled = true;
  gps.octreeDepthPlanarEligibilityEnabled = true;
  gps.octreePlanarDynamicOBUFEligibilityEnabled = true;
  gps.multiplePlanarEnabled = true;
  gps.planarModeThreshold0 = 77;
  gps.planarModeThreshold1 = 99;
  gps.planarModeThreshold2 = 113;
  gps.planarModeIdcmUseMinus1 = 31;
  gps.positionBaseQpFreqLog2 = 8;
  p.gbh.positionSliceQpFreqLog2 = -8;
  p.sps.bypassBinCodingWithoutProbUpdate = true;
  p.sps.entropyContinuationEnabled = continuation;
  p.partition.partitionMethod = PartitionMethod::NPointSpans;
  p.partition.sliceMaxPoints = pointsPerSlice;
  p.partition.sliceMinPoints = pointsPerSlice;
  p.attrInterPredTranslationThresh = 1000;
  return p;
}

double
seconds(std::chrono::steady_clock::duration d)
{
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int
main(int argc, char** argv)
{
  const size_t numPoints = argc > 1 ? size_t(std::atol(argv[1])) : 4000;
  const int perSlice = argc > 2 ? std::atoi(argv[2]) : 1;

  std::mt19937 gen(1);
  std::uniform_int_distribution<int> coord(0, 999);
  ZELPointSet3 cloud;
  cloud.resize(numPoints);
  for (size_t i = 0; i < numPoints; i++)
    cloud[i] = {coord(gen), coord(gen), coord(gen)};

  for (bool continuation : {false, true}) {
    EncoderParams params = settings(perSlice, continuation);
    Collector collector;
    ZELKOREncoder3 encoder;
    CloudFrame recon;

    // The engine prints a line per brick; it is not part of the figures.
    std::ostringstream sink;
    auto* old = std::cout.rdbuf(sink.rdbuf());
    auto t0 = std::chrono::steady_clock::now();
    const int encoded = encoder.compress(cloud, &params, &collector, &recon);
    const double encodeTime = seconds(std::chrono::steady_clock::now() - t0);

    Frames frames;
    ZELKORDecoder3 decoder{DecoderParams()};
    t0 = std::chrono::steady_clock::now();
    bool ok = encoded == 0;
    for (const auto& buf : collector.payloads)
      ok = ok && decoder.decompress(&buf, &frames) == 0;
    ok = ok && decoder.decompress(nullptr, &frames) == 0;
    const double decodeTime = seconds(std::chrono::steady_clock::now() - t0);
    std::cout.rdbuf(old);

    size_t bricks = 0, bytes = 0;
    for (const auto& buf : collector.payloads) {
      bricks += buf.type == kGeometryBrick;
      bytes += buf.size() + 5;
    }
    ok = ok && frames.frames.size() == 1
      && frames.frames[0].cloud.positions == recon.cloud.positions;
    std::printf(
      "%s: %zu points in %zu bricks, %zu bytes\n"
      "  encode %.3f s (%.1f us per brick), decode %.3f s (%.1f us per brick), %s\n",
      continuation ? "entropy continuation" : "contexts restarted per brick",
      numPoints, bricks, bytes, encodeTime, 1e6 * encodeTime / double(bricks), decodeTime,
      1e6 * decodeTime / double(bricks), ok ? "decoder output matches" : "MISMATCH");
    if (!ok)
      return 1;
  }
  return 0;
}
