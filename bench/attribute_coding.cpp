// Speed and rate of attribute coding by prediction, by lifting and by RAHT
// on a
// coloured cloud of a million points: a real capture when the shared data
// is present (positions in millimetres), else a synthetic surface.
//
//   bench_attribute_coding [points]

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "attribute/AttributeDecoder.h"
#include "attribute/AttributeEncoder.h"
#include "syntax/io_hls.h"

using namespace zel;

namespace {

// Reads a binary little-endian PLY of float x, y, z and uchar r, g, b
// followed by any other properties; returns false if it is not one.
bool
readKinectPly(const std::string& path, ZELPointSet3& out, Vec3<int32_t> offset)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  std::string line;
  size_t count = 0;
  std::vector<std::pair<std::string, std::string>> props;
  // Collects the property names and types in their declared order and stops at end_header, which
  // leaves the stream at the first binary record. Each element line overwrites count, so the
  // points have to be the last element declared.
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string word;
    ls >> word;
    if (word == "element") {
      std::string name;
      ls >> name >> count;
    } else if (word == "property") {
      std::string type, name;
      ls >> type >> name;
      props.push_back({type, name});
    } else if (word == "end_header") {
      break;
    }
  }
  // Only the first and fourth names are tested; the record layout used below (three floats, then
  // three colour bytes) rests on them.
  if (props.size() < 6 || props[0].second != "x" || props[3].second != "red")
    return false;
  size_t stride = 0;
  // The record length is summed from the declared types so that properties after the colours are
  // skipped. Three floats, three uchars and one uint16 give 12 + 3 + 2 = 17 bytes.
  for (auto& p : props)
    stride += p.first == "float" ? 4 : p.first == "uint16" ? 2 : 1;
  std::vector<char> rec(stride);
  // Points are appended after those already in out, which lets main gather several frames in one
  // cloud by calling this repeatedly.
  const size_t base = out.getPointCount();
  out.resize(base + count);
  out.setColorsPresent(true);
  out.setReflectancesPresent(true);
  for (size_t i = 0; i < count; i++) {
    in.read(rec.data(), std::streamsize(stride));
    float xyz[3];
    std::memcpy(xyz, rec.data(), 12);
    const uint8_t* c = reinterpret_cast<const uint8_t*>(rec.data() + 12);
    // Scales by 1000 and rounds, then shifts the point. A coordinate of -1.234 with an offset of
    // 3000 becomes -1234 + 3000 + 4000 = 5766.
    for (int k = 0; k < 3; k++)
      out.positions[base + i][k] = int32_t(std::lround(xyz[k] * 1000.0f)) + offset[k] + 4000;
    // Stored G, B, R, as the codec holds colours.
    out.colors[base + i] = {c[1], c[2], c[0]};
    // Luma-like weighting of R, G and B. The weights sum to 256, so the shift by 8 normalises them
    // and white (255, 255, 255) gives exactly 255, within the 8 bits declared in run.
    out.reflectances[base + i] = uint16_t((c[0] * 77 + c[1] * 150 + c[2] * 29) >> 8);
  }
  return bool(in);
}

// Samples a rippled sphere around (4096, 4096, 4096). The radius stays between 1700 and 2300, so
// no coordinate is negative. The seed is fixed, so equal n gives the same cloud in every run.
// Positions are truncated to integers and may coincide.
ZELPointSet3
syntheticCloud(size_t n)
{
  std::mt19937 rng(1);
  ZELPointSet3 c;
  c.resize(n);
  c.setColorsPresent(true);
  c.setReflectancesPresent(true);
  for (size_t i = 0; i < n; i++) {
    const double u = double(rng() % 100000) / 100000.0 * 6.283;
    const double v = double(rng() % 100000) / 100000.0 * 3.1416;
    const double r = 2000 + 300 * std::sin(5 * u) * std::sin(3 * v);
    c.positions[i] = {int32_t(4096 + r * std::cos(u) * std::sin(v)),
                      int32_t(4096 + r * std::sin(u) * std::sin(v)),
                      int32_t(4096 + r * std::cos(v))};
    // The sine keeps g between 28 and 228, so g, 255 - g and the wrapped third component all fit
    // in 8 bits.
    const int g = int(128 + 100 * std::sin(3 * u + v));
    c.colors[i] = {uint16_t(g), uint16_t(255 - g), uint16_t((g * 3) % 256)};
    c.reflectances[i] = uint16_t(g);
  }
  return c;
}

double
seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
  return std::chrono::duration<double>(b - a).count();
}

// Codes colour and then reflectance of one cloud with one transform and qp. The decoder's result
// is compared with the encoder's reconstruction, while the error is measured against the untouched
// input.
void
run(const char* label, const ZELPointSet3& input, AttributeEncoding t, int qp)
{
  SequenceParameterSet sps;
  // Attribute 0 gets three components and attribute 1 gets one; the coding loop below relies on
  // this order when it picks colours or reflectances.
  for (int dims : {3, 1}) {
    AttributeDescription d;
    d.numDimensionsMinus1 = dims - 1;
    d.bitdepth = 8;
    sps.attributeSets.push_back(d);
  }
  AttributeParameterSet aps;
  aps.transformType = t;
  // Stored less 4, so a qp of 22 is held as 18.
  aps.qpMinus4 = qp - 4;
  aps.numberOfNearestNeighborsInPredictionMinus1 = 2;
  aps.lod_neigh_bias = {1, 1, 1};
  aps.levelOfDetailCount = 12;
  aps.dist2 = 0;
  aps.intraLodSearchRange = 128;
  aps.interLodSearchRange = 128;
  aps.intraLodPredictionSkipLayers = t == AttributeEncoding::Pred ? 0 : 14;
  aps.max_num_direct_predictors = 3;
  aps.adaptivePredictionThreshold = 64;
  aps.quantNeighWeight[0] = 16;
  aps.quantNeighWeight[1] = 8;
  aps.quantNeighWeight[2] = 4;
  aps.lastComponentPredictionEnabled = true;
  aps.dist2 = estimateDist2(input, 100, 128, 0.85f);
  if (t == AttributeEncoding::RAHT) {
    // The option defaults.
    aps.levelOfDetailCount = 0;
    aps.adaptivePredictionThreshold = 0;
    aps.rahtExtension = true;
    auto& raht = aps.rahtPredParams;
    raht.rahtPredictionEnabled = true;
    raht.rahtPredictionThreshold0 = 2;
    raht.rahtPredictionThreshold1 = 6;
    raht.rahtSubnodePredictionEnabled = true;
    raht.rahtPredictionWeights = {9, 3, 1, 5, 2};
    // Has to follow the assignment of the weights, from which it fills the tables held in the same
    // structure.
    deriveRahtPredWeightTables(&raht);
  }

  // The encoder overwrites the attributes of cloud with its reconstruction, so it works on a copy.
  // The decoder gets a second copy because it needs the positions, which are not coded here.
  ZELPointSet3 cloud = input;
  ZELPointSet3 decoded = input;
  // Both objects outlive the attribute loop, so the levels of detail built for colour can serve
  // again for reflectance. Its times therefore do not include building them, as the printed note
  // says.
  auto enc = makeAttributeEncoder();
  auto dec = makeAttributeDecoder();
  AttributeInterPredParams interE, interD;
  const size_t n = input.getPointCount();
  for (int attr : {0, 1}) {
    const auto& desc = sps.attributeSets[size_t(attr)];
    // Encoder and decoder each start every attribute from their own fresh contexts; adaptive
    // coding only stays in step when both begin in the same state.
    AttributeContexts ce, cd;
    AttributeBrickHeader abh;
    abh.attrIdx = attr;
    PayloadBuffer payload(kAttributeBrick);
    const auto t0 = std::chrono::steady_clock::now();
    enc->encode(sps, desc, aps, abh, ce, cloud, &payload, interE);
    const auto t1 = std::chrono::steady_clock::now();
    int header = 0;
    // The decoder works from parameters that were written and parsed again, so a field lost in the
    // syntax can show up as a mismatch. This round trip falls inside the decode time.
    const auto parsedAps = parseAps(write(sps, aps));
    const auto parsed = parseAbh(sps, parsedAps, payload, &header);
    dec->decode(sps, desc, parsedAps, parsed, int32_t(n) - 1, 0,
                reinterpret_cast<const uint8_t*>(payload.data()) + header,
                payload.size() - size_t(header), cd, decoded, interD);
    const auto t2 = std::chrono::steady_clock::now();
    const bool same = attr == 0 ? decoded.colors == cloud.colors
                                : decoded.reflectances == cloud.reflectances;
    double err = 0;
    for (size_t i = 0; i < n; i++) {
      // Colour adds the mean of its three component errors, so differences of 3, 0 and 6 add 3 and
      // both attributes report an error per point on the same scale.
      if (attr == 0)
        for (int k = 0; k < 3; k++)
          err += std::abs(int(cloud.colors[i][k]) - int(input.colors[i][k])) / 3.0;
      else
        err += std::abs(int(cloud.reflectances[i]) - int(input.reflectances[i]));
    }
    // The rate covers the whole payload, header included: 500000 bytes for a million points print
    // as 4.000 bpp. A mismatch is only printed and does not stop the remaining runs.
    std::printf("%-10s %-5s qp %2d %-11s %8zu pts  %6.3f bpp  mae %5.2f  enc %6.3f s  dec %6.3f s%s%s\n",
                label,
                t == AttributeEncoding::Pred   ? "pred"
                : t == AttributeEncoding::Lift ? "lift"
                                               : "raht",
                qp,
                attr == 0 ? "colour" : "reflectance", n, 8.0 * double(payload.size()) / double(n),
                err / double(n), seconds(t0, t1), seconds(t1, t2),
                attr == 1 && t != AttributeEncoding::RAHT ? " (levels reused)" : "",
                same ? "" : "  MISMATCH");
  }
}

}  // namespace

int
main(int argc, char** argv)
{
  const size_t target = argc > 1 ? size_t(std::atol(argv[1])) : 1000000;
  ZELPointSet3 real;
  const std::string dir = KOR_SHARED_DATA_DIR;
  // Three frames of a capture side by side, then a fourth copy, make about
  // a million points.
  for (int copy = 0; copy < 4 && real.getPointCount() < target; copy++)
    readKinectPly(dir + "/kinect_table_" + std::to_string(copy % 3) + ".ply", real,
                  {copy * 3000, 0, 0});
  // The last file read can overshoot the target, so the surplus is cut off its end.
  if (real.getPointCount() > target)
    real.resize(target);

  const ZELPointSet3 synthetic = syntheticCloud(target);
  for (auto t : {AttributeEncoding::Pred, AttributeEncoding::Lift, AttributeEncoding::RAHT}) {
    for (int qp : {22, 34}) {
      // With no capture loaded the cloud is empty and only the synthetic one is coded, which also
      // avoids dividing by zero points in run.
      if (real.getPointCount())
        run("kinect", real, t, qp);
      run("synthetic", synthetic, t, qp);
    }
  }
  return 0;
}
