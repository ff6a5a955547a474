// The kor executable end to end: PLY frames to a bitstream and back, the
// printed statistics, and the exit status of every kind of failure.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/kor_test_util.h"

using kortest::readFile;
using kortest::TempDir;

namespace {

const std::string kKor = std::string(KOR_BINARY_DIR) + "/kor";
const std::string kData = KOR_SHARED_DATA_DIR;

struct Run {
  int status = -1;
  std::string out, err;
};

std::string
quoted(const std::string& s)
{
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q.append("'\\''");
    else
      q.push_back(c);
  }
  q.push_back('\'');
  return q;
}

Run
kor(const TempDir& dir, const std::vector<std::string>& args)
{
  std::string cmd = quoted(kKor);
  for (const auto& a : args)
    cmd.append(" ").append(quoted(a));
  const std::string out = dir.file("stdout.txt"), err = dir.file("stderr.txt");
  cmd.append(" >").append(quoted(out)).append(" 2>").append(quoted(err));
  Run r;
  const int status = std::system(cmd.c_str());
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = readFile(out);
  r.err = readFile(err);
  return r;
}

// The numbers printed after each occurrence of key.
std::vector<int64_t>
numbersAfter(const std::string& text, const std::string& key)
{
  std::vector<int64_t> v;
  for (size_t pos = 0; (pos = text.find(key, pos)) != std::string::npos;) {
    pos += key.size();
    v.push_back(std::stoll(text.substr(pos)));
  }
  return v;
}

bool
endsWithTimings(const std::string& out)
{
  const size_t wall = out.rfind("Processing time (wall): ");
  const size_t user = out.rfind("Processing time (user): ");
  return wall != std::string::npos && user != std::string::npos && wall < user
    && out.find('\n', user) == out.size() - 1;
}

class KorExecutable : public ::testing::Test {
protected:
  void SetUp() override
  {
    if (!std::filesystem::exists(kKor))
      GTEST_SKIP() << "no executable at " << kKor;
  }
};

}  // namespace

TEST_F(KorExecutable, HelpAndOptionErrorsEndWithStatus1)
{
  TempDir dir;
  auto r = kor(dir, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("Quelm ZEL kor version \n", 0), 0u);
  EXPECT_NE(r.out.find("\n Geometry\n --------\n"), std::string::npos);
  EXPECT_EQ(r.out.find("Processing time"), std::string::npos);

  r = kor(dir, {"--help"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("  -c,   --config=..."), std::string::npos);

  r = kor(dir, {"--frameCount=x7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error parsing option \"frameCount\" with argument \"x7\".\n");
  EXPECT_EQ(r.out, "Quelm ZEL kor version \n");

  r = kor(dir, {"--uncompressedDataPath=a.ply", "--compressedStreamPath=b.bin",
                "--noSuchOption=1", "--qp=60", "--attribute=color"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
    r.err.find("command line error: Unknown option `noSuchOption' (value:`1')\n"),
    std::string::npos);
  EXPECT_NE(r.err.find("Error: color.qp must be in the range [4,51]\n"),
            std::string::npos);
  EXPECT_EQ(r.out.find("Effective configuration"), std::string::npos);
}

TEST_F(KorExecutable, SequenceRoundTripWithColourAndReflectance)
{
  TempDir dir;
  std::vector<zel::ZELPointSet3> frames;
  for (int f = 0; f < 3; f++) {
    frames.push_back(kortest::testCloud(500, 128, 7 + f, {-50, 20, 1000}));
    // ASCII input, frame numbers from 5.
    kortest::writePly(dir.file("in" + std::to_string(5 + f) + ".ply"), frames.back(), true);
  }
  // Attribute settings from a configuration file.
  const auto cfg = dir.write(
    "attr.cfg",
    "# colour by prediction, reflectance by lifting\n"
    "attribute: color\n"
    "transformType: 2\n"
    "attribute: reflectance\n");

  const auto enc = kor(
    dir, {"--mode=0", "--firstFrameNum=5", "--frameCount=3",
          "--uncompressedDataPath=" + dir.file("in%d.ply"),
          "--compressedStreamPath=" + dir.file("s.bin"),
          "--reconstructedDataPath=" + dir.file("rec%d.ply"),
          "--mergeDuplicatedPoints=0", "-c", cfg});
  ASSERT_EQ(enc.status, 0) << enc.out << enc.err;
  EXPECT_TRUE(endsWithTimings(enc.out));

  const auto size = int64_t(std::filesystem::file_size(dir.file("s.bin")));
  const auto frameSizes = numbersAfter(enc.out, "Total frame size ");
  ASSERT_EQ(frameSizes.size(), 3u);
  EXPECT_EQ(frameSizes[0] + frameSizes[1] + frameSizes[2], size);
  EXPECT_EQ(numbersAfter(enc.out, "Total bitstream size "), std::vector<int64_t>{size});

  const auto dec = kor(
    dir, {"--mode=1", "--firstFrameNum=5", "--compressedStreamPath=" + dir.file("s.bin"),
          "--reconstructedDataPath=" + dir.file("dec%d.ply")});
  ASSERT_EQ(dec.status, 0) << dec.out << dec.err;
  EXPECT_EQ(numbersAfter(dec.out, "Total bitstream size "), std::vector<int64_t>{size});
  EXPECT_TRUE(endsWithTimings(dec.out));

  for (int f = 0; f < 3; f++) {
    const std::string n = std::to_string(5 + f);
    // The decoder's frame is the encoder's reconstruction, byte for byte.
    const auto rec = readFile(dir.file("rec" + n + ".ply"));
    ASSERT_FALSE(rec.empty());
    EXPECT_EQ(readFile(dir.file("dec" + n + ".ply")), rec) << n;
    // Geometry is lossless; colours (through YCbCr) and reflectances at
    // qp 4 come back within a step or two.
    const auto decoded =
      kortest::sortedPoints(kortest::readPly(dir.file("dec" + n + ".ply")));
    const auto input = kortest::sortedPoints(frames[size_t(f)]);
    ASSERT_EQ(decoded.size(), input.size());
    int worst = 0;
    for (size_t i = 0; i < input.size(); i++) {
      const auto& [x, y, z, g, b, r, refl] = decoded[i];
      const auto& [x0, y0, z0, g0, b0, r0, refl0] = input[i];
      ASSERT_EQ(std::tie(x, y, z), std::tie(x0, y0, z0)) << n;
      for (int d : {g - g0, b - b0, r - r0, refl - refl0})
        worst = std::max(worst, std::abs(d));
    }
    EXPECT_LE(worst, 3) << n;
  }
}

TEST_F(KorExecutable, CodingFailuresEndWithStatus255)
{
  TempDir dir;
  kortest::writePly(dir.file("in0.ply"), kortest::testCloud(100, 32, 1));
  const std::string in = "--uncompressedDataPath=" + dir.file("in%d.ply");
  const std::string stream = "--compressedStreamPath=" + dir.file("s.bin");

  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
    {{"--uncompressedDataPath=" + dir.file("none%d.ply"), stream},
     "Error: can't open input file!\n"},
    // A setting the engine cannot derive a parameter set from throws
    // below the driver.
    {{in, stream, "--codingScale=0.3"},
     "Error: cannot convert Rational to GlobalScale\n"},
    {{in, stream, "--interPredictionEnabled=1", "--biPredictionEnabled=1"},
     "Error: bi-directional prediction (biPredictionEnabled=1) is not "
     "supported yet\n"},
  };
  for (const auto& c : cases) {
    const auto r = kor(dir, c.args);
    EXPECT_EQ(r.status, 255) << c.line;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_TRUE(endsWithTimings(r.out)) << r.out;
  }

  // A damaged stream: a brick without its parameter sets.
  ASSERT_EQ(kor(dir, {in, stream}).status, 0);
  const auto payloads = kortest::readPayloads(dir.file("s.bin"));
  std::ostringstream os;
  zel::writeTlv(payloads.back(), os);
  const auto bad = dir.write("bad.bin", os.str());
  const auto r = kor(
    dir, {"--mode=1", "--compressedStreamPath=" + bad,
          "--reconstructedDataPath=" + dir.file("o%d.ply")});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("Error: can't decompress point cloud!\n"), std::string::npos);
  EXPECT_TRUE(endsWithTimings(r.out));
}

TEST_F(KorExecutable, UnwritableOutputFinishesButFails)
{
  TempDir dir;
  kortest::writePly(dir.file("in0.ply"), kortest::testCloud(100, 32, 1));
  ASSERT_EQ(
    kor(dir, {"--uncompressedDataPath=" + dir.file("in%d.ply"),
              "--compressedStreamPath=" + dir.file("s.bin")})
      .status,
    0);
  const auto r = kor(
    dir, {"--mode=1", "--compressedStreamPath=" + dir.file("s.bin"),
          "--reconstructedDataPath=" + dir.file("missing/o%d.ply")});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("Error: can't open output file!\n"), std::string::npos);
  EXPECT_NE(r.out.find("Total bitstream size "), std::string::npos);
}

TEST_F(KorExecutable, CutStreamDecodesWhatIsWhole)
{
  TempDir dir;
  for (int f = 0; f < 2; f++)
    kortest::writePly(
      dir.file("in" + std::to_string(f) + ".ply"), kortest::testCloud(100, 32, f));
  ASSERT_EQ(
    kor(dir, {"--uncompressedDataPath=" + dir.file("in%d.ply"), "--frameCount=2",
              "--compressedStreamPath=" + dir.file("s.bin")})
      .status,
    0);
  const auto bytes = readFile(dir.file("s.bin"));
  const auto cut = dir.write("cut.bin", bytes.substr(0, bytes.size() - 3));
  const auto r = kor(
    dir, {"--mode=1", "--compressedStreamPath=" + cut,
          "--reconstructedDataPath=" + dir.file("o%d.ply")});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("the last payload is cut short"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir.file("o0.ply")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("o1.ply")));
}

// Real captures: the shipped sample, and the shared clouds when present.
TEST_F(KorExecutable, RealClouds)
{
  struct Case {
    std::string file;
    std::vector<std::string> options;
    bool shipped;
  };
  const std::vector<Case> cases{
    {std::string(KOR_SOURCE_DIR) + "/samples/kinect_table_crop.ply",
     {"--inputScale=1000", "--attribute=color"}, true},
    {std::string(KOR_SOURCE_DIR) + "/samples/kinect_table_crop.ply",
     {"--inputScale=1000", "--trisoupNodeSizeLog2=3", "--attribute=color"}, true},
    {kData + "/bunny.ply", {"--inputScale=6570"}, false},
    {kData + "/ouster_os1-128_0.ply",
     {"--inputScale=1000", "--attribute=reflectance"}, false},
  };
  int ranShared = 0;
  for (const auto& c : cases) {
    if (!std::filesystem::exists(c.file)) {
      EXPECT_FALSE(c.shipped) << c.file;
      continue;
    }
    SCOPED_TRACE(c.file);
    TempDir dir;
    std::vector<std::string> args{
      "--uncompressedDataPath=" + c.file, "--compressedStreamPath=" + dir.file("s.bin"),
      "--reconstructedDataPath=" + dir.file("rec.ply")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto enc = kor(dir, args);
    ASSERT_EQ(enc.status, 0) << enc.out << enc.err;
    const auto dec = kor(
      dir, {"--mode=1", "--compressedStreamPath=" + dir.file("s.bin"),
            "--reconstructedDataPath=" + dir.file("dec.ply")});
    ASSERT_EQ(dec.status, 0) << dec.out << dec.err;
    EXPECT_EQ(readFile(dir.file("dec.ply")), readFile(dir.file("rec.ply")));
    ranShared += !c.shipped;
  }
  if (ranShared == 0)
    GTEST_SKIP() << "shared clouds not found in " << kData;
}
