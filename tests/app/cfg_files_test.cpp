// The configuration files under cfg/: every one parses as the program
// reads it, and every lossless one codes the shipped clouds back to
// exactly their input (the spinning-LiDAR one with the crop's laser
// lines); the lossy ones keep the geometry exact.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/kor_test_util.h"

using kortest::kSamples;
using kortest::TempDir;

namespace {

const std::string kCfgDir = std::string(KOR_SOURCE_DIR) + "/cfg/";

std::vector<std::string>
cfgFiles()
{
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(kCfgDir))
    if (e.path().extension() == ".cfg")
      names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The points of a PLY file the decoder wrote (binary, float64 positions),
// each position multiplied by scale and rounded to an integer, with its
// colour or reflectance.
zel::ZELPointSet3
readDecoded(const std::string& path, double scale)
{
  std::ifstream in(path, std::ios::binary);
  std::vector<std::pair<std::string, std::string>> props;  // type, name
  size_t count = 0;
  bool inVertex = false;
  for (std::string line; std::getline(in, line) && line != "end_header";) {
    std::istringstream ls(line);
    std::string word, type, name;
    ls >> word;
    if (word == "element") {
      size_t n = 0;
      ls >> name >> n;
      inVertex = name == "vertex";
      if (inVertex)
        count = n;
    } else if (word == "property" && inVertex) {
      ls >> type >> name;
      props.emplace_back(type, name);
    }
  }
  auto has = [&](const char* n) {
    return std::any_of(props.begin(), props.end(), [&](auto& p) { return p.second == n; });
  };
  zel::ZELPointSet3 cloud;
  cloud.setColorsPresent(has("red"));
  cloud.setReflectancesPresent(has("refc"));
  cloud.resize(count);
  for (size_t i = 0; i < count; i++) {
    int rgb[3] = {};
    for (const auto& [type, name] : props) {
      const size_t size = type == "float64" ? 8 : type == "uint16" ? 2 : 1;
      char raw[8] = {};
      in.read(raw, std::streamsize(size));
      if (type == "float64") {
        double v;
        std::memcpy(&v, raw, 8);
        cloud[i][name == "x" ? 0 : name == "y" ? 1 : 2] = int32_t(std::lround(v * scale));
      } else if (type == "uint16") {
        uint16_t v;
        std::memcpy(&v, raw, 2);
        cloud.getReflectance(i) = v;
      } else {
        const int v = uint8_t(raw[0]);
        (name == "red" ? rgb[2] : name == "green" ? rgb[0] : rgb[1]) = v;
      }
    }
    if (cloud.hasColors())
      cloud.getColor(i) = {uint16_t(rgb[0]), uint16_t(rgb[1]), uint16_t(rgb[2])};
  }
  EXPECT_TRUE(in) << path << " is shorter than its header says";
  return cloud;
}

TEST(CfgFiles, EveryFileParses)
{
  const auto names = cfgFiles();
  // The jobs the README names: dense lossless geometry, with colour,
  // lossy colour and spinning LiDAR.
  EXPECT_GE(names.size(), 4u);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // Angular coding needs a laser table, which no file carries.
    std::vector<std::string> args{"-c", kCfgDir + name};
    if (name.find("lidar") != std::string::npos)
      args.insert(args.end(), {"-c", kSamples + "ouster_os1-128_crop_lasers.cfg"});
    const auto run = kortest::parseEncoder(args);
    EXPECT_TRUE(run.ok) << run.err;
    EXPECT_EQ(run.err.find("Warning"), std::string::npos) << run.err;
  }
}

// Each file codes the clouds it is for; the lossless ones must give back
// every position and attribute value, the lossy ones every position.
TEST(CfgFiles, LosslessFilesGiveBackTheirInput)
{
  TempDir dir;
  const std::string onGrid = dir.file("on_grid.ply");
  kortest::writeSampleOnGrid(onGrid);
  const std::string crop = kSamples + "ouster_os1-128_crop.ply";

  for (const auto& name : cfgFiles()) {
    SCOPED_TRACE(name);
    const bool lidar = name.find("lidar") != std::string::npos;
    const bool lossless = name.find("lossless") != std::string::npos;
    std::vector<std::string> enc{
      "--mode=0", "--uncompressedDataPath=" + (lidar ? crop : onGrid),
      "--compressedStreamPath=" + dir.file("s.bin"), "-c", kCfgDir + name};
    if (lidar) {
      enc.push_back("-c");
      enc.push_back(kSamples + "ouster_os1-128_crop_lasers.cfg");
    }
    ASSERT_EQ(kortest::runKor(enc), 0);
    ASSERT_EQ(
      kortest::runKor(
        {"--mode=1", "--compressedStreamPath=" + dir.file("s.bin"),
         "--reconstructedDataPath=" + dir.file("dec.ply")}),
      0);

    // The LiDAR file decodes in metres (srcUnit), the others in the
    // input's integer units; the input is what kor reads (truncated to
    // millimetres for the LiDAR scan).
    zel::ZELPointSet3 input;
    {
      kortest::Capture out(std::cout);
      ASSERT_TRUE(zel::ply::read(lidar ? crop : onGrid, kortest::kXyz, lidar ? 1000 : 1, input));
    }
    const auto decoded = readDecoded(dir.file("dec.ply"), lidar ? 1000 : 1);
    const bool colour = name.find("colour") != std::string::npos;
    if (!colour)
      input.setColorsPresent(false);
    if (!lidar)
      input.setReflectancesPresent(false);
    auto want = kortest::sortedPoints(input);
    auto got = kortest::sortedPoints(decoded);
    ASSERT_EQ(got.size(), want.size());
    if (lossless) {
      EXPECT_TRUE(got == want);
    } else {
      auto position = [](const kortest::PointRecord& r) {
        return std::make_tuple(std::get<0>(r), std::get<1>(r), std::get<2>(r));
      };
      size_t moved = 0, recoloured = 0;
      for (size_t i = 0; i < got.size(); i++) {
        moved += position(got[i]) != position(want[i]);
        recoloured += got[i] != want[i];
      }
      EXPECT_EQ(moved, 0u);
      EXPECT_GT(recoloured, 0u) << "a lossy file coded the colours exactly";
    }
  }
}

}  // namespace
