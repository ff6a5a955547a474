// Whole frames through the codec engine: encode, then decode the payloads,
// with the time of each and the bits per point of the stream.  Uses the
// coloured captures of the shared data when present, else a synthetic
// coloured surface; every run checks that the decoder rebuilds the
// encoder's reconstruction.
//
//   bench_engine_codec [synthetic points]

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/ply.h"
#include "codec/decoder.h"
#include "codec/encoder.h"

using namespace zel;

namespace {

// Keeps a copy of each payload in the order the encoder emits them; main replays them to the
// decoder in that same order.
struct Collector : ZELKOREncoder3::Callbacks {
  std::vector<PayloadBuffer> payloads;
  void onOutputBuffer(const PayloadBuffer& buf) override { payloads.push_back(buf); }
  void onPostRecolour(const ZELPointSet3&, const Vec3<int32_t>&) override {}
};

// Gathers the decoded frames in output order, since main compares them by index with the encoder's
// reconstructions.
struct Frames : ZELKORDecoder3::Callbacks {
  std::vector<CloudFrame> frames;
  void onOutputCloud(const CloudFrame& f) override { frames.push_back(f); }
};

// Builds the parameters for one mode. Without colour no attribute is declared at all, so the same
// geometry settings serve both modes.
EncoderParams
settings(bool colour)
{
  EncoderParams p;
  auto& gps = p.gps;
  gps.qtbtEnabled = true;
  gps.bitwiseOccupancyCoding = true;
  gps.mergeDuplicatedPoints = true;
  gps.planarEnabled = true;
  gps.octreeDepthPlanarEligibilityEnabled = true;
  gps.octreePlanarDynamicOBUFEligibilityEnabled = true;
  gps.multiplePlanarEnabled = true;
  gps.planarModeThreshold0 = 77;
  gps.planarModeThreshold1 = 99;
  gps.planarModeThreshold2 = 113;
  gps.planarModeIdcmUseMinus1 = -1;
  gps.positionBaseQpFreqLog2 = 8;
  p.sps.bypassBinCodingWithoutProbUpdate = true;
  p.attrInterPredTranslationThresh = 1000;
  if (colour) {
    AttributeDescription desc;
    desc.numDimensionsMinus1 = 2;
    desc.bitdepth = 8;
    desc.label.knownLabel = AttributeLabel::kColour;
    p.sps.attributeSets.push_back(desc);
    AttributeParameterSet aps;
    aps.transformType = AttributeEncoding::Pred;
    // Stored less 4: the qp is 28.
    aps.qpMinus4 = 24;
    aps.numberOfNearestNeighborsInPredictionMinus1 = 2;
    aps.max_num_direct_predictors = 3;
    aps.adaptivePredictionThreshold = 64;
    aps.intraLodSearchRange = -1;
    aps.interLodSearchRange = -1;
    aps.predictionWithDistributionEnabled = true;
    aps.lod_neigh_bias = {1, 1, 1};
    aps.levelOfDetailCount = 8;
    aps.intraLodPredictionSkipLayers = -1;
    aps.quantNeighWeight[0] = 16;
    aps.quantNeighWeight[1] = 8;
    aps.quantNeighWeight[2] = 4;
    aps.max_neigh_rangeMinus1 = 4;
    p.aps.push_back(aps);
    // The attribute set, its parameter set and this entry go together by position, and the name
    // below maps to index 0, so a second attribute would need an entry in each.
    p.attributeParams.emplace_back();
    p.attributeIndexByName["color"] = 0;
  }
  return p;
}

// Frames made with different seeds sample the same surface at different points, so they resemble
// successive captures of a still object.
ZELPointSet3
syntheticSurface(size_t n, uint32_t seed)
{
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0, 1);
  ZELPointSet3 cloud;
  cloud.setColorsPresent(true);
  cloud.resize(n);
  for (size_t i = 0; i < n; i++) {
    // Taking the arc cosine of a uniform value in -1 to 1 spreads the points evenly over the
    // sphere; a uniform polar angle would crowd them at the poles. A draw of 0.5 gives b = pi / 2,
    // the equator.
    const double a = 2 * M_PI * u(gen), b = std::acos(2 * u(gen) - 1);
    // The radius stays within 3800 to 4200, so around the centre at 5000 every coordinate is
    // positive.
    const double r = 4000 + 200 * std::sin(5 * a) * std::sin(3 * b);
    cloud[i] = {
      int(5000 + r * std::sin(b) * std::cos(a)), int(5000 + r * std::sin(b) * std::sin(a)),
      int(5000 + r * std::cos(b))};
    // The first two components range over 8 to 248. The third keeps the low eight bits of the
    // radius, so 4100 gives 4 and the value jumps where the radius crosses a multiple of 256.
    cloud.getColor(i) = {
      uint16_t(128 + 120 * std::sin(a)), uint16_t(128 + 120 * std::cos(b)),
      uint16_t(int(r) & 255)};
  }
  return cloud;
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
  const size_t synthetic = argc > 1 ? size_t(std::atol(argv[1])) : 1000000;

  std::vector<ZELPointSet3> frames;
  std::string source;
  for (int i = 0; i < 3; i++) {
    const std::string path =
      std::string(KOR_SHARED_DATA_DIR) + "/kinect_table_" + std::to_string(i) + ".ply";
    ZELPointSet3 cloud;
    if (!std::ifstream(path).good()
        || !ply::read(path, ply::kAxisOrderToPropertyNames[1], 1000, cloud))
      break;
    frames.push_back(cloud);
  }
  // The captures are used only when all three were read. Otherwise any already loaded are dropped,
  // so the two sources never mix in one sequence.
  if (frames.size() == 3) {
    source = "kinect_table_0..2 (millimetres)";
  } else {
    frames.clear();
    for (uint32_t i = 0; i < 3; i++)
      frames.push_back(syntheticSurface(synthetic, i + 1));
    source = "synthetic surface of " + std::to_string(synthetic) + " points";
  }
  std::printf("source: %s\n", source.c_str());

  for (bool colour : {false, true}) {
    EncoderParams params = settings(colour);
    Collector collector;
    // One encoder codes all the frames of a mode, so state may carry from frame to frame, and each
    // mode starts with a new one.
    ZELKOREncoder3 encoder;
    std::vector<CloudFrame> recon(frames.size());
    size_t points = 0;

    // The engine prints its statistics; they are not part of the figures.
    std::fflush(stdout);
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < frames.size(); i++) {
      encoder.compress(frames[i], &params, &collector, &recon[i]);
      // Counts the points of the reconstruction, not of the input, because merging duplicates can
      // leave fewer. The speeds and the bits per point use this count.
      points += recon[i].cloud.getPointCount();
    }
    const double encodeTime = seconds(std::chrono::steady_clock::now() - t0);

    Frames sink;
    ZELKORDecoder3 decoder{DecoderParams()};
    t0 = std::chrono::steady_clock::now();
    for (const auto& buf : collector.payloads)
      if (decoder.decompress(&buf, &sink))
        return 1;
    // A null buffer marks the end of the stream, as no further payload will come to close the last
    // frame. It has to precede the comparison and is part of the decode time.
    decoder.decompress(nullptr, &sink);
    const double decodeTime = seconds(std::chrono::steady_clock::now() - t0);

    // Each payload is charged five bytes beyond its own size: three payloads of 100 bytes count as
    // 315.
    size_t bytes = 0;
    for (const auto& buf : collector.payloads)
      bytes += buf.size() + 5;
    // The number of frames is checked first, which keeps the indexing below within sink.frames.
    bool same = sink.frames.size() == recon.size();
    for (size_t i = 0; same && i < recon.size(); i++)
      same = sink.frames[i].cloud.positions == recon[i].cloud.positions
        && sink.frames[i].cloud.colors == recon[i].cloud.colors;

    std::printf(
      "\n%s: %zu frames, %zu coded points\n"
      "  encode %.3f s (%.0f points/s), decode %.3f s (%.0f points/s)\n"
      "  %zu bytes, %.3f bits per point, decoder output %s\n",
      colour ? "geometry and colour" : "geometry only", recon.size(), points,
      encodeTime, points / encodeTime, decodeTime, points / decodeTime, bytes,
      8.0 * double(bytes) / double(points), same ? "matches" : "DIFFERS");
    // The figures are printed before this exit, so a failing mode still shows its line and the
    // program ends with status 1.
    if (!same)
      return 1;
  }
  return 0;
}
