#pragma once

// Runs of the program's option parse with captured output.

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "app/KOR.h"
#include "app/app_test_util.h"
#include "app/ply.h"
#include "syntax/PayloadBuffer.h"
#include "syntax/io_tlv.h"

namespace kortest {

struct ParseRun {
  bool ok = false;
  std::string out;
  std::string err;
  std::unique_ptr<Parameters> params = std::make_unique<Parameters>();

  // Standard error split into lines, without their newlines.
  std::vector<std::string> messages() const
  {
    std::vector<std::string> lines;
    std::istringstream is(err);
    for (std::string line; std::getline(is, line);)
      lines.push_back(line);
    return lines;
  }
};

// Parses the arguments (the program name is added in front).
inline ParseRun
parseArgs(const std::vector<std::string>& args)
{
  std::vector<const char*> argv{"kor"};
  for (const auto& a : args)
    argv.push_back(a.c_str());
  ParseRun run;
  Capture out(std::cout);
  Capture err(std::cerr);
  run.ok = ParseParameters(int(argv.size()), argv.data(), *run.params);
  run.out = out.str();
  run.err = err.str();
  return run;
}

// An encoder run with both required paths and the given options.
inline ParseRun
parseEncoder(std::vector<std::string> args)
{
  args.insert(
    args.begin(), {"--uncompressedDataPath=in.ply", "--compressedStreamPath=out.bin"});
  return parseArgs(args);
}

// A cloud of n distinct points within a cube of side `extent` above
// `origin`, with colours and reflectances that vary with position.
inline zel::ZELPointSet3
testCloud(
  size_t n, int extent, uint32_t seed, zel::Vec3<int> origin = {0, 0, 0},
  bool colours = true, bool reflectances = true)
{
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> coord(0, extent - 1);
  std::vector<zel::Vec3<int>> positions;
  while (positions.size() < n) {
    const zel::Vec3<int> p(
      origin[0] + coord(gen), origin[1] + coord(gen), origin[2] + coord(gen));
    if (std::find(positions.begin(), positions.end(), p) == positions.end())
      positions.push_back(p);
  }
  zel::ZELPointSet3 cloud;
  cloud.setColorsPresent(colours);
  cloud.setReflectancesPresent(reflectances);
  cloud.resize(n);
  for (size_t i = 0; i < n; i++) {
    const auto& p = positions[i];
    cloud[i] = p;
    if (colours)
      cloud.getColor(i) = {
        uint16_t((p[0] * 3) & 255), uint16_t((p[1] * 5 + 17) & 255),
        uint16_t((p[2] * 7 + 101) & 255)};
    if (reflectances)
      cloud.getReflectance(i) = uint16_t(((p[0] + p[1] + p[2]) * 7) & 255);
  }
  return cloud;
}

inline const zel::ply::PropertyNameMap kXyz{"x", "y", "z"};

// Writes a cloud as an x, y, z PLY file.
inline void
writePly(const std::string& path, const zel::ZELPointSet3& cloud, bool ascii = false)
{
  if (!zel::ply::write(cloud, kXyz, 1.0, {0, 0, 0}, path, ascii))
    throw std::runtime_error("cannot write " + path);
}

inline zel::ZELPointSet3
readPly(const std::string& path)
{
  zel::ZELPointSet3 cloud;
  Capture out(std::cout);
  if (!zel::ply::read(path, kXyz, 1.0, cloud))
    throw std::runtime_error("cannot read " + path + ": " + out.str());
  return cloud;
}

// A point with its attributes, for comparing clouds regardless of order.
using PointRecord = std::tuple<int, int, int, int, int, int, int>;

inline std::vector<PointRecord>
sortedPoints(const zel::ZELPointSet3& cloud)
{
  std::vector<PointRecord> out;
  for (size_t i = 0; i < cloud.getPointCount(); i++) {
    const auto& p = cloud[i];
    int g = -1, b = -1, r = -1, refl = -1;
    if (cloud.hasColors()) {
      g = cloud.getColor(i)[0];
      b = cloud.getColor(i)[1];
      r = cloud.getColor(i)[2];
    }
    if (cloud.hasReflectances())
      refl = cloud.getReflectance(i);
    out.emplace_back(p[0], p[1], p[2], g, b, r, refl);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The program run in this process with the given arguments (the program
// name is added in front), its output captured and dropped; the exit
// status.
inline int
runKor(const std::vector<std::string>& args)
{
  std::vector<const char*> argv{"kor"};
  for (const auto& a : args)
    argv.push_back(a.c_str());
  Capture out(std::cout);
  Capture err(std::cerr);
  return korMain(int(argv.size()), argv.data());
}

inline const std::string kSamples = std::string(KOR_SOURCE_DIR) + "/samples/";

// The shipped sample quantised to whole millimetres, one point per
// position (the first one's colour), sorted by x, y, z and written as a
// PLY file: input already on the grid without duplicates, as a voxelising
// tool writes it.
inline void
writeSampleOnGrid(const std::string& path)
{
  zel::ZELPointSet3 cloud;
  {
    Capture out(std::cout);
    if (!zel::ply::read(kSamples + "kinect_table_crop.ply", kXyz, 1000.0, cloud))
      throw std::runtime_error("cannot read the sample: " + out.str());
  }
  std::vector<size_t> order(cloud.getPointCount());
  for (size_t i = 0; i < order.size(); i++)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return cloud[a] < cloud[b];
  });
  zel::ZELPointSet3 grid;
  grid.setColorsPresent(true);
  for (size_t i : order) {
    const size_t n = grid.getPointCount();
    if (n > 0 && grid[n - 1] == cloud[i])
      continue;
    grid.resize(n + 1);
    grid[n] = cloud[i];
    grid.getColor(n) = cloud.getColor(i);
  }
  if (!zel::ply::write(grid, kXyz, 1.0, {0, 0, 0}, path, false))
    throw std::runtime_error("cannot write " + path);
}

// The payloads of a bitstream file.
inline std::vector<zel::PayloadBuffer>
readPayloads(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::vector<zel::PayloadBuffer> out;
  while (in.peek() != std::ifstream::traits_type::eof()) {
    zel::PayloadBuffer buf;
    if (!zel::readTlv(in, &buf))
      break;
    out.push_back(std::move(buf));
  }
  return out;
}

}  // namespace kortest
