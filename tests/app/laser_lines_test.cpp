// scripts/laser_lines.py, the tool that writes the laser table for
// angular coding: run on the shipped crop (its output is the table the
// tests use) and on the shared Ouster frame, whose calibration it must
// reproduce.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/kor_test_util.h"

using kortest::readFile;
using kortest::TempDir;

namespace {

const std::string kTool = std::string(KOR_SOURCE_DIR) + "/scripts/laser_lines.py";
const std::string kData = KOR_SHARED_DATA_DIR;

bool
havePython()
{
  return std::system("python3 -c 0 >/dev/null 2>&1") == 0;
}

// The tool's exit status; its standard error in err.
int
runTool(const TempDir& dir, const std::string& args, std::string* err = nullptr)
{
  const std::string errFile = dir.file("tool.err");
  const int status =
    std::system(("python3 '" + kTool + "' " + args + " 2>'" + errFile + "'").c_str());
  if (err)
    *err = readFile(errFile);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The name: value lines of a configuration file, values split at commas.
std::map<std::string, std::vector<double>>
readTable(const std::string& path)
{
  std::map<std::string, std::vector<double>> table;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (line.empty() || line[0] == '#' || colon == std::string::npos)
      continue;
    std::istringstream values(line.substr(colon + 1));
    auto& v = table[line.substr(0, colon)];
    for (std::string item; std::getline(values, item, ',');)
      v.push_back(std::stod(item));
  }
  return table;
}

TEST(LaserLines, CropTableIsTheToolsOutput)
{
  if (!havePython())
    GTEST_SKIP() << "python3 not available";
  TempDir dir;
  const std::string out = dir.file("lasers.cfg");
  ASSERT_EQ(
    runTool(
      dir, "'" + kortest::kSamples + "ouster_os1-128_crop.ply' --inputScale 1000"
             " --phi-per-turn 1024 -o '" + out + "'"),
    0);
  EXPECT_EQ(readFile(out), readFile(kortest::kSamples + "ouster_os1-128_crop_lasers.cfg"));

  const auto t = readTable(out);
  ASSERT_EQ(t.at("numLasers"), std::vector<double>{128});
  ASSERT_EQ(t.at("lasersTheta").size(), 128u);
  ASSERT_EQ(t.at("lasersZ").size(), 128u);
  EXPECT_EQ(t.at("lasersNumPhiPerTurn"), std::vector<double>(128, 1024));
  for (size_t i = 1; i < 128; i++)
    EXPECT_LT(t.at("lasersTheta")[i - 1], t.at("lasersTheta")[i]);
}

// The shared frame is a sensor model: every beam leaves 15.806 mm off the
// axis at its calibrated elevation.  Fitted before truncation, the lines
// are that model's; fitted as kor codes them, they differ (truncation
// moves every coordinate toward zero).
TEST(LaserLines, ReproducesTheSensorCalibration)
{
  const std::string frame = kData + "/ouster_os1-128_0.ply";
  if (!havePython() || !std::ifstream(frame))
    GTEST_SKIP() << "python3 or the shared point clouds not available";
  const std::string meta = readFile(kData + "/ouster_os1-128_metadata.json");
  const size_t at = meta.find("\"beam_altitude_angles\"");
  ASSERT_NE(at, std::string::npos);
  std::vector<double> tangents;
  const std::string list = meta.substr(meta.find('[', at) + 1, meta.find(']', at) - meta.find('[', at) - 1);
  std::istringstream items(list);
  for (std::string item; std::getline(items, item, ',');)
    tangents.push_back(std::tan(std::stod(item) * M_PI / 180));
  std::sort(tangents.begin(), tangents.end());
  ASSERT_EQ(tangents.size(), 128u);

  TempDir dir;
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "before truncation" : "as coded");
    const std::string out = dir.file("lasers.cfg");
    ASSERT_EQ(
      runTool(
        dir, "'" + frame + "' --inputScale 1000 --phi-per-turn 1024"
               + (before ? " --before-truncation" : "") + " -o '" + out + "'"),
      0);
    const auto t = readTable(out);
    const auto& theta = t.at("lasersTheta");
    const auto& z = t.at("lasersZ");
    ASSERT_EQ(theta.size(), 128u);
    double worstTheta = 0, worstOffset = 0;
    for (size_t i = 0; i < 128; i++) {
      worstTheta = std::max(worstTheta, std::abs(theta[i] - tangents[i]));
      worstOffset = std::max(worstOffset, std::abs(z[i] - 15.806 * tangents[i]));
    }
    if (before) {
      EXPECT_LT(worstTheta, 5e-7);
      EXPECT_LT(worstOffset, 0.05);
    } else {
      EXPECT_GT(worstTheta, 1e-5);
    }
  }
}

TEST(LaserLines, RefusesCloudsItCannotFit)
{
  if (!havePython())
    GTEST_SKIP() << "python3 not available";
  TempDir dir;
  std::string err;
  // No beam index.
  EXPECT_NE(
    runTool(dir, "'" + kortest::kSamples + "kinect_table_crop.ply' --phi-per-turn 1024", &err), 0);
  EXPECT_NE(err.find("no beam index"), std::string::npos) << err;
  // A beam whose points all lie at one distance.
  const std::string one = dir.write(
    "one.ply",
    "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\n"
    "property float z\nproperty uchar ring\nend_header\n1 0 0 0\n0 1 1 0\n");
  EXPECT_NE(runTool(dir, "'" + one + "' --phi-per-turn 16", &err), 0);
  EXPECT_NE(err.find("beam 0"), std::string::npos) << err;
  // A body shorter than its header.
  const std::string cut = dir.write(
    "cut.ply",
    "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
    "property float z\nproperty uchar ring\nend_header\n1 0 0 0\n");
  EXPECT_NE(runTool(dir, "'" + cut + "' --phi-per-turn 16", &err), 0);
  EXPECT_NE(err.find("fewer vertices"), std::string::npos) << err;
}

}  // namespace
