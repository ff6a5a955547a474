// The kor executable end to end: PLY frames to a bitstream and back, the
// printed statistics, and the exit status of every kind of failure.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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

// Encodes input with the options, writing the reconstruction to rec.ply,
// decodes the stream to dec.ply, and checks that the two are the same.
void
expectDecodedIsReconstruction(
  const TempDir& dir, const std::string& input, const std::vector<std::string>& options,
  std::string* encoderOutput = nullptr)
{
  std::vector<std::string> args{
    "--uncompressedDataPath=" + input, "--compressedStreamPath=" + dir.file("s.bin"),
    "--reconstructedDataPath=" + dir.file("rec.ply")};
  args.insert(args.end(), options.begin(), options.end());
  const auto enc = kor(dir, args);
  ASSERT_EQ(enc.status, 0) << enc.out << enc.err;
  if (encoderOutput)
    *encoderOutput = enc.out;
  const auto dec = kor(
    dir, {"--mode=1", "--compressedStreamPath=" + dir.file("s.bin"),
          "--reconstructedDataPath=" + dir.file("dec.ply")});
  ASSERT_EQ(dec.status, 0) << dec.out << dec.err;
  EXPECT_EQ(readFile(dir.file("dec.ply")), readFile(dir.file("rec.ply")));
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

  // A coding scale the stream cannot carry is refused before any coding.
  r = kor(dir, {"--uncompressedDataPath=a.ply", "--compressedStreamPath=b.bin",
                "--codingScale=0.3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: codingScale=0.3 cannot be coded"), std::string::npos);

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
namespace {

struct RealCloud {
  std::string file;
  std::vector<std::string> options;
  bool shipped;
};

// Codes each cloud and decodes it: the decoded frame is the encoder's
// reconstruction, byte for byte.  Skips when no shared cloud is found.
void
codeRealClouds(const std::vector<RealCloud>& cases)
{
  int ran = 0, shipped = 0;
  for (const auto& c : cases) {
    if (!std::filesystem::exists(c.file)) {
      EXPECT_FALSE(c.shipped) << c.file;
      continue;
    }
    SCOPED_TRACE(c.file);
    TempDir dir;
    std::string out;
    expectDecodedIsReconstruction(dir, c.file, c.options, &out);
    if (std::count(c.options.begin(), c.options.end(), "--partitionMethod=2")) {
      const auto slices = numbersAfter(out, "Slice number: ");
      ASSERT_FALSE(slices.empty());
      EXPECT_GT(slices.back(), 1);
    }
    ran++;
    shipped += c.shipped;
  }
  if (ran == shipped)
    GTEST_SKIP() << "shared clouds not found in " << kData;
}

}  // namespace

TEST_F(KorExecutable, RealClouds)
{
  codeRealClouds({
    {std::string(KOR_SOURCE_DIR) + "/samples/kinect_table_crop.ply",
     {"--inputScale=1000", "--attribute=color"}, true},
    {std::string(KOR_SOURCE_DIR) + "/samples/kinect_table_crop.ply",
     {"--inputScale=1000", "--trisoupNodeSizeLog2=3", "--attribute=color"}, true},
    {kData + "/bunny.ply", {"--inputScale=6570"}, false},
    {kData + "/ouster_os1-128_0.ply",
     {"--inputScale=1000", "--attribute=reflectance"}, false},
  });
}

// RAHT over several slices.  A full LiDAR frame is what the reflectance
// coder meets in use, which makes this one of the longer tests (a few
// seconds under the sanitizers); the Kinect frame is coded on a coarser
// grid to keep it short.
TEST_F(KorExecutable, RealCloudsByRaht)
{
  const std::vector<std::string> slices{"--transformType=0", "--partitionMethod=2",
                                        "--sliceMaxPoints=40000", "--sliceMinPoints=4000"};
  auto with = [&slices](std::vector<std::string> a) {
    a.insert(a.begin(), slices.begin(), slices.end());
    return a;
  };
  codeRealClouds({
    {std::string(KOR_SOURCE_DIR) + "/samples/kinect_table_crop.ply",
     {"--inputScale=1000", "--transformType=0", "--partitionMethod=2", "--sliceMaxPoints=6000",
      "--sliceMinPoints=2000", "--attribute=color"},
     true},
    {kData + "/kinect_table_0.ply", with({"--inputScale=200", "--qp=34", "--attribute=color"}),
     false},
    {kData + "/ouster_os1-128_0.ply", with({"--inputScale=1000", "--attribute=reflectance"}),
     false},
  });
}

// Settings under which the encoder's reconstruction once differed from
// what the decoder rebuilds, or the coders read outside a table: attribute
// values wider than the bit depth, and neighbour biases so large that the
// biased distances wrap.
TEST_F(KorExecutable, ReconstructionIsWhatTheDecoderRebuilds)
{
  TempDir dir;
  kortest::writePly(dir.file("colour.ply"), kortest::testCloud(300, 64, 3));
  // A reflectance of 70000 read into 16 bits, far above bit depth 8.
  const auto wide = dir.write(
    "wide.ply",
    "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
    "property float z\nproperty uint16 reflectance\nend_header\n"
    "0 0 0 70000\n1 0 0 5\n0 2 0 300\n");
  // The first 5000 points of an Ouster frame, in millimetres: enough for
  // wrapped neighbour distances under a bias of 30000 (the whole frame
  // too, but slowly under the sanitizers).
  const std::string ouster = dir.file("ouster.ply");
  bool haveOuster = false;
  {
    zel::ZELPointSet3 frame;
    kortest::Capture quiet(std::cout);
    if (zel::ply::read(kData + "/ouster_os1-128_0.ply", kortest::kXyz, 1000.0, frame)) {
      frame.resize(5000);
      kortest::writePly(ouster, frame);
      haveOuster = true;
    }
  }

  struct Case {
    std::string input;
    std::vector<std::string> options;
    std::vector<int> reflectances;  // of the reconstruction, in order, when given
  };
  std::vector<Case> cases{
    {dir.file("colour.ply"),
     {"--transformType=3", "--mergeDuplicatedPoints=0", "--bitdepth=4", "--attribute=color"},
     {}},
    {wide, {"--transformType=3", "--mergeDuplicatedPoints=0", "--attribute=reflectance"},
     {255, 5, 255}},
    // Reflectances below the offset wrap to 16-bit values (recolouring
    // would clamp them).
    {dir.file("colour.ply"),
     {"--transformType=3", "--mergeDuplicatedPoints=0", "--attrOffset=5",
      "--attribute=reflectance"},
     {}},
  };
  if (haveOuster) {
    cases.push_back({ouster,
                     {"--transformType=3", "--mergeDuplicatedPoints=0", "--attrOffset=5",
                      "--attribute=reflectance"},
                     {}});
    cases.push_back(
      {ouster, {"--lod_neigh_bias=30000,30000,30000", "--attribute=reflectance"}, {}});
  }
  for (const auto& c : cases) {
    std::string trace = c.input;
    for (const auto& o : c.options)
      trace += " " + o;
    SCOPED_TRACE(trace);
    expectDecodedIsReconstruction(dir, c.input, c.options);
    if (!c.reflectances.empty()) {
      const auto rec = kortest::readPly(dir.file("rec.ply"));
      std::vector<int> got(rec.reflectances.begin(), rec.reflectances.end());
      EXPECT_EQ(got, c.reflectances);
    }
  }
  if (!haveOuster)
    GTEST_SKIP() << "Ouster frame not found in " << kData;
}

// Decoded colours as a reader that takes red, green and blue by position
// sees them: Open3D, where it is installed.
TEST_F(KorExecutable, DecodedColoursLoadInOpen3d)
{
  TempDir dir;
  kortest::writePly(dir.file("in.ply"), kortest::testCloud(200, 64, 5));
  expectDecodedIsReconstruction(dir, dir.file("in.ply"), {"--attribute=color"});

  const auto script = dir.write(
    "read.py",
    "import sys\n"
    "try:\n"
    "    import open3d\n"
    "except ImportError:\n"
    "    sys.exit(3)\n"
    "pc = open3d.io.read_point_cloud(sys.argv[1])\n"
    "for p, c in zip(pc.points, pc.colors):\n"
    "    print(*[round(v) for v in p], *[round(v * 255) for v in c])\n");
  // The interpreter on the path, else the system's, where Debian's
  // package installs the module.
  const std::string listing = dir.file("open3d.txt");
  bool ran = false;
  for (const std::string python : {"python3", "/usr/bin/python3"}) {
    const int status = std::system((python + " " + quoted(script) + " "
                                    + quoted(dir.file("dec.ply")) + " >" + quoted(listing)
                                    + " 2>&1")
                                     .c_str());
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 0) {
      ran = true;
      break;
    }
    // 3: no module there; 127: no such interpreter.
    ASSERT_TRUE(code == 3 || code == 127) << python << ": " << readFile(listing);
  }
  if (!ran)
    GTEST_SKIP() << "no python3 with open3d";

  // Each line: x y z red green blue; ours holds colours as G, B, R.
  std::vector<std::array<int, 6>> seen;
  std::istringstream in(readFile(listing));
  for (std::array<int, 6> v; in >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5];)
    seen.push_back(v);
  std::sort(seen.begin(), seen.end());
  std::vector<std::array<int, 6>> expect;
  for (const auto& [x, y, z, g, b, r, refl] : kortest::sortedPoints(kortest::readPly(dir.file("dec.ply"))))
    expect.push_back({x, y, z, r, g, b});
  std::sort(expect.begin(), expect.end());
  EXPECT_EQ(seen, expect);
}

namespace {

// Every step-th point of the three frames of a shared capture, positions
// multiplied by scale and truncated.
std::vector<zel::ZELPointSet3>
thinnedCapture(const std::string& name, double scale, size_t step)
{
  std::vector<zel::ZELPointSet3> frames(3);
  for (int f = 0; f < 3; f++) {
    zel::ZELPointSet3 all;
    EXPECT_TRUE(zel::ply::read(
      kData + "/" + name + std::to_string(f) + ".ply", zel::ply::kAxisOrderToPropertyNames[1],
      scale, all));
    auto& kept = frames[size_t(f)];
    kept.setColorsPresent(all.hasColors());
    kept.setReflectancesPresent(all.hasReflectances());
    for (size_t i = 0; i < all.getPointCount(); i += step) {
      const size_t n = kept.getPointCount();
      kept.resize(n + 1);
      kept[n] = all[i];
      if (all.hasColors())
        kept.getColor(n) = all.getColor(i);
      if (all.hasReflectances())
        kept.getReflectance(n) = all.getReflectance(i);
    }
  }
  return frames;
}

bool
haveThreeFrameCaptures()
{
  return std::filesystem::exists(kData + "/ouster_os1-128_2.ply")
    && std::filesystem::exists(kData + "/kinect_table_2.ply");
}

// The three frames of the shared captures, every 16th point kept so that
// the tests stay quick, as ouster0..2.ply and kinect0..2.ply: integer
// positions (millimetres, or the 666 grid) written as they are, to be read
// back with an input scale of 1.
void
thinCaptures(const TempDir& dir)
{
  auto thin = [&](const std::string& name, double scale, const std::string& out) {
    const auto frames = thinnedCapture(name, scale, 16);
    for (int f = 0; f < 3; f++)
      ASSERT_TRUE(zel::ply::write(
        frames[size_t(f)], zel::ply::kAxisOrderToPropertyNames[1], 1.0, {0, 0, 0},
        dir.file(out + std::to_string(f) + ".ply"), false));
  };
  thin("ouster_os1-128_", 1000, "ouster");
  thin("kinect_table_", 666, "kinect");
  // A triangle soup rebuilds whole surfaces however thinly they are
  // sampled: its frames are thinned on a grid eight times coarser.
  thin("kinect_table_", 666 / 8.0, "kinect_coarse");
}

struct InterCase {
  std::string what, frames;
  std::vector<std::string> options;
};

// Codes the three thinned frames of each case with every third frame
// intra and decodes them: the decoded frames are the reconstruction, byte
// for byte.
void
expectInterFramesDecodeToTheReconstruction(const TempDir& dir, const std::vector<InterCase>& cases)
{
  const std::vector<std::string> inter = {
    "--interPredictionEnabled=1", "--randomAccessPeriod=3", "--inputScale=1"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames + ", " + c.what);
    std::vector<std::string> args{
      "--uncompressedDataPath=" + dir.file(c.frames + "%d.ply"), "--frameCount=3",
      "--compressedStreamPath=" + dir.file("s.bin"),
      "--reconstructedDataPath=" + dir.file("rec%d.ply")};
    args.insert(args.end(), inter.begin(), inter.end());
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto enc = kor(dir, args);
    ASSERT_EQ(enc.status, 0) << enc.out << enc.err;
    EXPECT_EQ(enc.out.find("Accessing unassigned values"), std::string::npos);
    const auto dec = kor(
      dir, {"--mode=1", "--compressedStreamPath=" + dir.file("s.bin"),
            "--reconstructedDataPath=" + dir.file("dec%d.ply")});
    ASSERT_EQ(dec.status, 0) << dec.out << dec.err;
    for (int f = 0; f < 3; f++)
      EXPECT_EQ(
        readFile(dir.file("dec" + std::to_string(f) + ".ply")),
        readFile(dir.file("rec" + std::to_string(f) + ".ply")))
        << f;
  }
}

}  // namespace

// Inter prediction of the shared three-frame captures: the LiDAR frames
// with the motion the script makes from the sensor poses and with the
// search, the coloured frames with and without global motion, as an octree
// and as a triangle soup.
TEST_F(KorExecutable, InterFramesOfRealCaptures)
{
  if (!haveThreeFrameCaptures())
    GTEST_SKIP() << "shared clouds not found in " << kData;
  if (std::system("python3 -c '' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no python3 for the motion-file script";

  TempDir dir;
  thinCaptures(dir);
  ASSERT_FALSE(HasFatalFailure());
  const std::string motion = dir.file("motion.txt");
  const std::string script = std::string(KOR_SOURCE_DIR) + "/scripts/motion_from_poses.py";
  ASSERT_EQ(
    std::system((quoted("python3") + " " + quoted(script) + " "
                 + quoted(kData + "/ouster_os1-128_poses_kitti.txt") + " --metadata "
                 + quoted(kData + "/ouster_os1-128_metadata.json") + " >" + quoted(motion))
                  .c_str()),
    0);
  const std::string lines = readFile(motion);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);

  expectInterFramesDecodeToTheReconstruction(dir, {
    {"poses", "ouster", {"--attribute=reflectance", "--globalMotionEnabled=1",
                         "--motionVectorPath=" + motion, "--deriveGMThreshold=1"}},
    {"search, cuboids", "ouster",
     {"--attribute=reflectance", "--globalMotionEnabled=1", "--lpuType=1"}},
    {"search", "kinect", {"--qp=28", "--attribute=color", "--globalMotionEnabled=1"}},
    {"trisoup", "kinect_coarse", {"--qp=28", "--attribute=color", "--trisoupNodeSizeLog2=3"}},
    {"trisoup, search", "kinect_coarse",
     {"--qp=28", "--attribute=color", "--trisoupNodeSizeLog2=3", "--globalMotionEnabled=1"}},
  });
}

// Both ways of predicting RAHT coefficients between frames, over the
// inter-predicted geometry of both captures.
TEST_F(KorExecutable, InterFramesOfRealCapturesByRaht)
{
  if (!haveThreeFrameCaptures())
    GTEST_SKIP() << "shared clouds not found in " << kData;
  TempDir dir;
  thinCaptures(dir);
  ASSERT_FALSE(HasFatalFailure());
  expectInterFramesDecodeToTheReconstruction(dir, {
    {"type 0", "kinect",
     {"--transformType=0", "--rahtInterPredictionType=0", "--qp=28", "--attribute=color"}},
    {"type 1, depth 3", "kinect",
     {"--transformType=0", "--rahtInterPredictionType=1", "--rahtInterPredictionDepthMinus1=2",
      "--qp=28", "--attribute=color"}},
    {"type 0, depth 3, search", "ouster",
     {"--transformType=0", "--rahtInterPredictionType=0", "--rahtInterPredictionDepthMinus1=2",
      "--globalMotionEnabled=1", "--attribute=reflectance"}},
    {"type 1, depth 4", "ouster",
     {"--transformType=0", "--rahtInterPredictionType=1", "--rahtInterPredictionDepthMinus1=3",
      "--attribute=reflectance"}},
  });
}

namespace {

// The order of the captures' frames in the sequences with B frames.
const std::vector<int> kGroupOrder = {0, 1, 2, 1, 0};

// Every step-th point of a shared capture, its frames in the group order
// as out0.ply, out1.ply, ...
void
writeGroupSequence(
  const TempDir& dir, const std::string& name, double scale, const std::string& out,
  size_t step = 64)
{
  const auto kept = thinnedCapture(name, scale, step);
  for (size_t f = 0; f < kGroupOrder.size(); f++)
    ASSERT_TRUE(zel::ply::write(
      kept[size_t(kGroupOrder[f])], zel::ply::kAxisOrderToPropertyNames[1], 1.0, {0, 0, 0},
      dir.file(out + std::to_string(f) + ".ply"), false));
}

// Codes each case's sequence in groups of frames and decodes it: every
// decoded frame is byte-equal to the reconstruction of the same number,
// and each frame's recoloured slices carry its number.
void
expectGroupsDecodeToTheReconstruction(const TempDir& dir, const std::vector<InterCase>& cases)
{
  const int frames = int(kGroupOrder.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames + ", " + c.what);
    std::vector<std::string> args{
      "--uncompressedDataPath=" + dir.file(c.frames + "%d.ply"),
      "--frameCount=" + std::to_string(frames), "--compressedStreamPath=" + dir.file("s.bin"),
      "--reconstructedDataPath=" + dir.file("rec%d.ply"),
      "--postRecolorPath=" + dir.file("post%d.ply"), "--interPredictionEnabled=1",
      "--inputScale=1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto enc = kor(dir, args);
    ASSERT_EQ(enc.status, 0) << enc.out << enc.err;
    const auto dec = kor(
      dir, {"--mode=1", "--compressedStreamPath=" + dir.file("s.bin"),
            "--reconstructedDataPath=" + dir.file("dec%d.ply")});
    ASSERT_EQ(dec.status, 0) << dec.out << dec.err;
    EXPECT_EQ(dec.err, "");
    for (int f = 0; f < frames; f++) {
      const std::string rec = readFile(dir.file("rec" + std::to_string(f) + ".ply"));
      EXPECT_EQ(readFile(dir.file("dec" + std::to_string(f) + ".ply")), rec) << f;
      auto positions = [&](const std::string& file) {
        auto p = kortest::readPly(dir.file(file + std::to_string(f) + ".ply")).positions;
        std::sort(p.begin(), p.end());
        return p;
      };
      EXPECT_EQ(positions("post"), positions("rec")) << f;
    }
  }
}

}  // namespace

// Groups of frames with B frames through the program: the shared captures,
// thinned, in the order 0 1 2 1 0 (copies named by their place in the
// sequence).
TEST_F(KorExecutable, BiPredictedGroupsOfRealCaptures)
{
  if (!haveThreeFrameCaptures())
    GTEST_SKIP() << "shared clouds not found in " << kData;
  if (std::system("python3 -c '' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no python3 for the motion-file script";

  TempDir dir;
  writeGroupSequence(dir, "ouster_os1-128_", 1000, "ouster");
  writeGroupSequence(dir, "kinect_table_", 666, "kinect");
  ASSERT_FALSE(HasFatalFailure());

  // The sensor's motion in the sequence's order, from its poses in that
  // order.
  const auto poseLines = [&] {
    std::vector<std::string> lines;
    std::istringstream is(readFile(kData + "/ouster_os1-128_poses_kitti.txt"));
    for (std::string line; std::getline(is, line);)
      if (!line.empty())
        lines.push_back(line);
    return lines;
  }();
  ASSERT_EQ(poseLines.size(), 3u);
  std::string poses;
  for (int f : kGroupOrder)
    poses += poseLines[size_t(f)] + "\n";
  const std::string posesFile = dir.write("poses.txt", poses);
  const std::string motion = dir.file("motion.txt");
  const std::string script = std::string(KOR_SOURCE_DIR) + "/scripts/motion_from_poses.py";
  ASSERT_EQ(
    std::system((quoted("python3") + " " + quoted(script) + " " + quoted(posesFile)
                 + " --metadata " + quoted(kData + "/ouster_os1-128_metadata.json") + " >"
                 + quoted(motion))
                  .c_str()),
    0);

  expectGroupsDecodeToTheReconstruction(dir, {
    {"IBBB, periods 4 and 2", "kinect",
     {"--qp=28", "--attribute=color", "--biPredictionEnabled=1", "--randomAccessPeriod=4",
      "--predictionPeriod=2"}},
    {"hierarchical, periods 8 (a group of 4)", "kinect",
     {"--qp=28", "--attribute=color", "--biPredictionEnabled=2", "--randomAccessPeriod=8",
      "--predictionPeriod=8"}},
    {"hierarchical, motion from the poses", "ouster",
     {"--attribute=reflectance", "--biPredictionEnabled=2", "--randomAccessPeriod=4",
      "--predictionPeriod=4", "--globalMotionEnabled=1", "--motionVectorPath=" + motion,
      "--deriveGMThreshold=1"}},
    {"IBBB, searched motion, cuboids", "ouster",
     {"--attribute=reflectance", "--biPredictionEnabled=1", "--randomAccessPeriod=8",
      "--predictionPeriod=3", "--globalMotionEnabled=1", "--lpuType=1"}},
  });
}

// The coloured capture as triangle soups in groups of frames, on the
// coarser grid of the inter frames test (a soup rebuilds whole surfaces
// however thinly they are sampled).
TEST_F(KorExecutable, BiPredictedTriangleSoupsOfTheColouredCapture)
{
  if (!haveThreeFrameCaptures())
    GTEST_SKIP() << "shared clouds not found in " << kData;
  TempDir dir;
  writeGroupSequence(dir, "kinect_table_", 666 / 8.0, "kinect_coarse", 16);
  ASSERT_FALSE(HasFatalFailure());
  expectGroupsDecodeToTheReconstruction(dir, {
    {"IBBB, periods 4 and 2", "kinect_coarse",
     {"--qp=28", "--attribute=color", "--trisoupNodeSizeLog2=3", "--biPredictionEnabled=1",
      "--randomAccessPeriod=4", "--predictionPeriod=2"}},
    {"hierarchical, periods 8, searched motion", "kinect_coarse",
     {"--qp=28", "--attribute=color", "--trisoupNodeSizeLog2=3", "--biPredictionEnabled=2",
      "--randomAccessPeriod=8", "--predictionPeriod=8", "--globalMotionEnabled=1"}},
  });
}

namespace {

// The Ouster's lasers for angular coding, from its calibration: tangents
// of the beam altitudes in ascending order, each beam's height offset the
// beam origin's 15.806 mm times the tangent, 1024 samples a turn.
std::string
ousterLaserConfig(const std::string& metadataPath)
{
  const std::string json = readFile(metadataPath);
  const size_t key = json.find("\"beam_altitude_angles\"");
  const size_t open = json.find('[', key);
  const size_t close = json.find(']', open);
  std::vector<double> tangents;
  std::istringstream list(json.substr(open + 1, close - open - 1));
  for (std::string item; std::getline(list, item, ',');)
    tangents.push_back(std::tan(std::stod(item) * M_PI / 180));
  std::sort(tangents.begin(), tangents.end());
  std::ostringstream cfg;
  cfg.precision(10);
  auto line = [&](const char* name, auto value) {
    cfg << name << ":";
    for (size_t i = 0; i < tangents.size(); i++)
      cfg << (i ? ", " : " ") << value(tangents[i]);
    cfg << "\n";
  };
  cfg << "numLasers: " << tangents.size() << "\n";
  line("lasersTheta", [](double t) { return t; });
  line("lasersZ", [](double t) { return 15.806 * t; });
  line("lasersNumPhiPerTurn", [](double) { return 1024; });
  return cfg.str();
}

std::vector<zel::Vec3<int32_t>>
sortedPositions(const std::string& path)
{
  zel::ZELPointSet3 cloud;
  EXPECT_TRUE(zel::ply::read(path, zel::ply::kAxisOrderToPropertyNames[1], 1.0, cloud));
  auto p = cloud.positions;
  std::sort(p.begin(), p.end());
  return p;
}

}  // namespace

// Predictive trees over the shared LiDAR frames (every 24th point, in
// millimetres): Cartesian, and angular with the sensor's lasers with and
// without azimuth quantisation, intra, inter and with the motion the
// script makes from the poses.  Positions come back exactly; the decoded
// frames are the reconstruction byte for byte.
TEST_F(KorExecutable, PredictiveTreesOfTheLidarCapture)
{
  if (!std::filesystem::exists(kData + "/ouster_os1-128_2.ply"))
    GTEST_SKIP() << "shared clouds not found in " << kData;
  const bool python = std::system("python3 -c '' >/dev/null 2>&1") == 0;

  TempDir dir;
  const auto kept = thinnedCapture("ouster_os1-128_", 1000, 24);
  for (int f = 0; f < 3; f++)
    ASSERT_TRUE(zel::ply::write(
      kept[size_t(f)], zel::ply::kAxisOrderToPropertyNames[1], 1.0, {0, 0, 0},
      dir.file("ouster" + std::to_string(f) + ".ply"), false));
  const std::string lasers =
    dir.write("lasers.cfg", ousterLaserConfig(kData + "/ouster_os1-128_metadata.json"));
  const std::string motion = python ? dir.file("motion.txt") : "";
  if (python) {
    const std::string script = std::string(KOR_SOURCE_DIR) + "/scripts/motion_from_poses.py";
    ASSERT_EQ(
      std::system((quoted("python3") + " " + quoted(script) + " "
                   + quoted(kData + "/ouster_os1-128_poses_kitti.txt") + " --metadata "
                   + quoted(kData + "/ouster_os1-128_metadata.json") + " >" + quoted(motion))
                    .c_str()),
      0);
  }

  const std::vector<std::string> angular = {
    "--angularEnabled=1", "--positionAzimuthSpeed=128", "-c", lasers};
  const std::vector<std::string> inter = {
    "--interPredictionEnabled=1", "--randomAccessPeriod=3"};
  struct Case {
    std::string what;
    std::vector<std::string> options;
  };
  std::vector<Case> cases = {{"cartesian", {}}};
  for (const char* quant : {"0", "1"}) {
    const std::string q = std::string("--predGeomAzimuthQuantization=") + quant;
    cases.push_back({q + ", intra", {q}});
    cases.push_back({q + ", inter", {q, "--predGeomSort=2"}});
    cases.back().options.insert(cases.back().options.end(), inter.begin(), inter.end());
    if (python) {
      cases.push_back({q + ", motion", cases.back().options});
      cases.back().options.insert(
        cases.back().options.end(), {"--globalMotionEnabled=1", "--motionVectorPath=" + motion});
    }
    for (size_t i = cases.size() - (python ? 3 : 2); i < cases.size(); i++)
      cases[i].options.insert(cases[i].options.begin(), angular.begin(), angular.end());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{
      "--uncompressedDataPath=" + dir.file("ouster%d.ply"), "--frameCount=3",
      "--compressedStreamPath=" + dir.file("s.bin"),
      "--reconstructedDataPath=" + dir.file("rec%d.ply"), "--geomTreeType=1",
      "--inputScale=1",
      // A box for all frames: points below the first frame's would be
      // clamped onto it.
      "--autoSeqBbox=0", "--seqOrigin=-250000,-250000,-250000",
      "--seqSizeWhd=500000,500000,500000"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("--attribute=reflectance");
    const auto enc = kor(dir, args);
    ASSERT_EQ(enc.status, 0) << enc.out << enc.err;
    EXPECT_EQ(enc.out.find("Accessing unassigned values"), std::string::npos);
    const auto dec = kor(
      dir, {"--mode=1", "--compressedStreamPath=" + dir.file("s.bin"),
            "--reconstructedDataPath=" + dir.file("dec%d.ply")});
    ASSERT_EQ(dec.status, 0) << dec.out << dec.err;
    for (int f = 0; f < 3; f++) {
      const std::string n = std::to_string(f);
      EXPECT_EQ(readFile(dir.file("dec" + n + ".ply")), readFile(dir.file("rec" + n + ".ply")))
        << f;
      EXPECT_EQ(sortedPositions(dir.file("rec" + n + ".ply")),
                sortedPositions(dir.file("ouster" + n + ".ply")))
        << f;
    }
  }
}
