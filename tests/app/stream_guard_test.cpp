// The byte guard: a fixed matrix of configurations over the clouds that
// ship in samples/, each coded by the program and decoded again, with a
// 64-bit FNV-1a hash of the whole bitstream and of every decoded frame
// (the PLY body: positions and attributes in output order) compared with
// the table below.  Work on speed must leave every hash as it is; a change
// that moves bytes on purpose updates its rows in the same commit and says
// why.  A failing row prints the line that would replace it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/kor_test_util.h"

using kortest::readFile;
using kortest::TempDir;

namespace {

using kortest::kSamples;

uint64_t
fnv1a64(const std::string& bytes)
{
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// The points of a PLY file written by the decoder: everything after the
// header, so that the hash covers exactly the values in output order.
std::string
plyBody(const std::string& file)
{
  const std::string marker = "end_header\n";
  const size_t at = file.find(marker);
  return at == std::string::npos ? std::string() : file.substr(at + marker.size());
}

enum class Input { Sample, Crop, SampleOnGrid };

struct GuardCase {
  const char* name;
  Input input;
  int frames;
  std::vector<std::string> options;
};

// The configurations.  Attribute settings come before the --attribute
// option they apply to; "@lasers" stands for the crop's laser lines.
const std::vector<GuardCase> kCases = {
  {"sample-geometry", Input::Sample, 1, {"--inputScale=1000"}},
  {"sample-colour-pred", Input::Sample, 1,
   {"--inputScale=1000", "--qp=28", "--attribute=color"}},
  {"sample-colour-lods", Input::Sample, 1,
   {"--inputScale=1000", "--levelOfDetailCount=8", "--intraLodPredictionSkipLayers=0",
    "--qp=22", "--attribute=color"}},
  {"sample-colour-lift", Input::Sample, 1,
   {"--inputScale=1000", "--transformType=2", "--qp=28", "--attribute=color"}},
  {"sample-colour-raw", Input::Sample, 1,
   {"--inputScale=1000", "--transformType=3", "--attribute=color"}},
  {"sample-slices-tiles", Input::Sample, 1,
   {"--inputScale=1000", "--tileSize=150", "--partitionMethod=2", "--sliceMaxPoints=3000",
    "--sliceMinPoints=1000", "--qp=28", "--attribute=color"}},
  {"sample-chunks-streams", Input::Sample, 1,
   {"--inputScale=1000", "--numOctreeEntropyStreams=3",
    "--cabac_bypass_stream_enabled_flag=1", "--qp=28", "--attribute=color"}},
  {"on-grid-atlas-colour", Input::SampleOnGrid, 2,
   {"--neighbourAvailBoundaryLog2=8", "--adjacentChildContextualization=1",
    "--levelOfDetailCount=10", "--intraLodPredictionSkipLayers=0", "--qp=28",
    "--attribute=color"}},
  {"crop-refl-pred", Input::Crop, 1, {"--inputScale=1000", "--attribute=reflectance"}},
  {"crop-angular-idcm", Input::Crop, 1,
   {"--inputScale=1000", "--angularEnabled=1", "@lasers", "--inferredDirectCodingMode=3",
    "--planarModeIdcmUse=8", "--neighbourAvailBoundaryLog2=8", "--qtbtEnabled=0",
    "--attribute=reflectance"}},
  {"crop-angular-qp-streams", Input::Crop, 1,
   {"--inputScale=1000", "--angularEnabled=1", "@lasers", "--positionQuantisationEnabled=1",
    "--positionBaseQp=8", "--positionQuantisationOctreeDepth=6",
    "--numOctreeEntropyStreams=3", "--cabac_bypass_stream_enabled_flag=1",
    "--transformType=2", "--qp=28", "--attribute=reflectance"}},
};

struct GuardHash {
  uint64_t stream;
  std::vector<uint64_t> frames;
};

// One line per configuration: the bitstream's hash, then each frame's.
const std::map<std::string, GuardHash> kHashes = {
  // clang-format off
  {"sample-geometry", {0x942f610b59b46cf1, {0x5d3a735994663b52}}},
  {"sample-colour-pred", {0xe6a65c77cae44efc, {0x806528521fb9dc45}}},
  {"sample-colour-lods", {0x51b8c1789b191552, {0x955f52f63bc73c10}}},
  {"sample-colour-lift", {0x878cd7ebfcb47a5d, {0xa64500fe961361eb}}},
  {"sample-colour-raw", {0x113a5bd3d07b3347, {0xc2ca5796ef45a409}}},
  {"sample-slices-tiles", {0x4964c444bd6fdfdb, {0x4a9d9bad979bec31}}},
  {"sample-chunks-streams", {0x304e311447c75c50, {0x806528521fb9dc45}}},
  {"on-grid-atlas-colour", {0xe32203d1f60a55bf, {0x37472fc2eda4fcf2, 0x37472fc2eda4fcf2}}},
  {"crop-refl-pred", {0x966f01a1600e2ecc, {0x72ad084a611dc33f}}},
  {"crop-angular-idcm", {0x60d8333d91895c4e, {0x316ab85c2542a937}}},
  {"crop-angular-qp-streams", {0x5e4fd1a7202b1ea3, {0xbb3ef157c66d131c}}},
  // clang-format on
};

std::string
hex(uint64_t v)
{
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016" PRIx64, v);
  return buf;
}

// Test names say which configuration failed; the parameter needs no dump.
void
PrintTo(const GuardCase& c, std::ostream* os)
{
  *os << c.name;
}

class StreamGuard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(StreamGuard, HashesAreUnchanged)
{
  const GuardCase& c = GetParam();
  TempDir dir;
  std::string input;
  switch (c.input) {
  case Input::Sample: input = kSamples + "kinect_table_crop.ply"; break;
  case Input::Crop: input = kSamples + "ouster_os1-128_crop.ply"; break;
  case Input::SampleOnGrid:
    input = dir.file("on_grid.ply");
    kortest::writeSampleOnGrid(input);
    break;
  }

  std::vector<std::string> enc{
    "--mode=0", "--uncompressedDataPath=" + input,
    "--compressedStreamPath=" + dir.file("s.bin"),
    "--frameCount=" + std::to_string(c.frames)};
  for (const auto& o : c.options) {
    if (o == "@lasers") {
      enc.push_back("-c");
      enc.push_back(kSamples + "ouster_os1-128_crop_lasers.cfg");
    } else {
      enc.push_back(o);
    }
  }
  ASSERT_EQ(kortest::runKor(enc), 0) << c.name << ": encoding failed";
  ASSERT_EQ(
    kortest::runKor(
      {"--mode=1", "--compressedStreamPath=" + dir.file("s.bin"),
       "--reconstructedDataPath=" + dir.file("dec%d.ply")}),
    0)
    << c.name << ": decoding failed";

  GuardHash got;
  got.stream = fnv1a64(readFile(dir.file("s.bin")));
  for (int f = 0; f < c.frames; f++) {
    const std::string body = plyBody(readFile(dir.file("dec" + std::to_string(f) + ".ply")));
    ASSERT_FALSE(body.empty()) << c.name << ": no decoded frame " << f;
    got.frames.push_back(fnv1a64(body));
  }

  std::string line = std::string("  {\"") + c.name + "\", {" + hex(got.stream) + ", {";
  for (size_t f = 0; f < got.frames.size(); f++)
    line += (f ? ", " : "") + hex(got.frames[f]);
  line += "}}},";

  const auto it = kHashes.find(c.name);
  ASSERT_NE(it, kHashes.end()) << "no row for " << c.name << "; add\n" << line;
  EXPECT_TRUE(it->second.stream == got.stream && it->second.frames == got.frames)
    << "bytes of " << c.name << " moved; if on purpose, the row becomes\n" << line;
}

INSTANTIATE_TEST_SUITE_P(
  Matrix, StreamGuard, ::testing::ValuesIn(kCases),
  [](const ::testing::TestParamInfo<GuardCase>& info) {
    std::string n = info.param.name;
    std::replace(n.begin(), n.end(), '-', '_');
    return n;
  });

// Every configuration has its row and every row its configuration, so that
// a renamed or dropped configuration cannot leave the table guarding
// nothing.
TEST(StreamGuardTable, RowsMatchConfigurations)
{
  std::vector<std::string> names;
  for (const auto& c : kCases)
    names.push_back(c.name);
  for (const auto& [name, hash] : kHashes)
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end())
      << "row " << name << " has no configuration";
  EXPECT_EQ(kHashes.size(), kCases.size());
}

}  // namespace
