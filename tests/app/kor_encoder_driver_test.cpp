// The encoding driver: the frame loop and its per-frame inter flag, the
// preparation of the input points, the checks of explicit slices, the
// outputs it writes and the failures it reports.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/kor_test_util.h"
#include "processing/colour_space.h"
#include "syntax/io_hls.h"

using namespace zel;
using kortest::Capture;
using kortest::TempDir;

namespace {

using Stopwatch = SequenceEncoder::Stopwatch;

// Holds what the driver returned, what it printed to std::cout and its outputFailed flag. The
// result is the return value of compress(), or -2 when it threw; in that case the exception text
// follows whatever was printed before it.
struct EncodeRun {
  int result = 0;
  std::string out;
  bool outputFailed = false;
};

// Runs the encoding driver over the input pattern in dir with the given
// options (paths are added unless given).
EncodeRun
encode(const TempDir& dir, std::vector<std::string> options)
{
  // The search with rfind from position 0 can only match at the start, so this is a prefix test.
  // It tells whether the caller chose its own stream path, as the bitstream failure tests do.
  bool hasStream = false;
  for (const auto& o : options)
    hasStream |= o.rfind("--compressedStreamPath=", 0) == 0;
  // Defaults go to the front so that the caller's own options are parsed after them. The %d stands
  // for the frame number, which matches the names written by writeFrames.
  options.insert(
    options.begin(), "--uncompressedDataPath=" + dir.file("in%d.ply"));
  if (!hasStream)
    options.insert(options.begin(), "--compressedStreamPath=" + dir.file("s.bin"));
  // Parsing comes before std::cout is captured, so r.out holds the driver's own output without the
  // configuration listing. Tests that compare r.out as a whole depend on this.
  auto run = kortest::parseArgs(options);
  if (!run.ok)
    throw std::runtime_error(run.err);
  EncodeRun r;
  Capture out(std::cout);
  Stopwatch sw;
  SequenceEncoder encoder(run.params.get());
  try {
    r.result = encoder.compress(&sw);
  } catch (const std::exception& e) {
    // A value apart from the -1 that the tests expect for reported failures, so an exception
    // cannot pass as one of them.
    r.result = -2;
    r.out = std::string("exception: ") + e.what() + "\n";
  }
  r.outputFailed = encoder.outputFailed;
  r.out = out.str() + r.out;
  return r;
}

// Writes in0.ply, in1.ply and so on, always numbered from 0. The value 100 + f gives each frame
// its own argument to testCloud while keeping it the same from run to run.
void
writeFrames(const TempDir& dir, int frames, size_t points = 200, bool colours = true,
            bool reflectances = true)
{
  for (int f = 0; f < frames; f++)
    kortest::writePly(
      dir.file("in" + std::to_string(f) + ".ply"),
      kortest::testCloud(points, 64, 100 + f, {0, 0, 0}, colours, reflectances));
}

// The "Total frame size" values printed.
std::vector<int64_t>
frameSizes(const std::string& out)
{
  std::vector<int64_t> sizes;
  const std::string key = "Total frame size ";
  // Each round moves pos past the key before reading, so the next search starts after it and the
  // loop ends at npos. The number is read by stoll, which stops at the first character that is not
  // a digit: "Total frame size 120 B" gives 120.
  for (size_t pos = 0; (pos = out.find(key, pos)) != std::string::npos;) {
    pos += key.size();
    sizes.push_back(std::stoll(out.substr(pos)));
  }
  return sizes;
}

// The header of every geometry brick in a stream.
std::vector<GeometryBrickHeader>
brickHeaders(const std::string& stream)
{
  // A brick can only be parsed with its parameter sets, so the latest of each kind is kept while
  // walking the payloads in stream order. The sets must therefore come before the bricks that use
  // them.
  std::vector<GeometryBrickHeader> headers;
  SequenceParameterSet sps;
  GeometryParameterSet gps;
  for (const auto& buf : kortest::readPayloads(stream)) {
    if (buf.type == kSequenceParameterSet)
      sps = parseSps(buf);
    else if (buf.type == kGeometryParameterSet)
      gps = parseGps(buf);
    else if (buf.type == kGeometryBrick)
      headers.push_back(parseGbh(sps, gps, buf, nullptr, nullptr));
  }
  return headers;
}

// Gives one flag per geometry brick in coding order, which equals one per frame only while each
// frame is coded as a single slice.
std::vector<bool>
brickInterFlags(const std::string& stream)
{
  std::vector<bool> flags;
  for (const auto& gbh : brickHeaders(stream))
    flags.push_back(gbh.interPredFlag);
  return flags;
}

}  // namespace

// The directory holds no input, so success also shows that no frame is opened when the count is 0.
// The stream file is still created, with no bytes in it.
TEST(KorEncoderDriver, NoFrames)
{
  TempDir dir;
  const auto r = encode(dir, {"--frameCount=0"});
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.out, "Total bitstream size 0 B\n");
  ASSERT_TRUE(std::filesystem::exists(dir.file("s.bin")));
  EXPECT_EQ(std::filesystem::file_size(dir.file("s.bin")), 0u);
}

TEST(KorEncoderDriver, FrameAndStreamSizes)
{
  TempDir dir;
  writeFrames(dir, 3);
  const auto r =
    encode(dir, {"--frameCount=3", "--attribute=color", "--attribute=reflectance"});
  ASSERT_EQ(r.result, 0) << r.out;
  const auto sizes = frameSizes(r.out);
  ASSERT_EQ(sizes.size(), 3u);
  const auto total = std::filesystem::file_size(dir.file("s.bin"));
  // The frame sizes must add up to the file size, so every byte of the stream is accounted to some
  // frame, parameter sets included.
  EXPECT_EQ(sizes[0] + sizes[1] + sizes[2], int64_t(total));
  EXPECT_NE(r.out.find("Total bitstream size " + std::to_string(total) + " B\n"),
            std::string::npos);
  // Each frame repeats the parameter sets, then its slice.
  std::vector<int> types;
  for (const auto& buf : kortest::readPayloads(dir.file("s.bin")))
    types.push_back(buf.type);
  // Payload types of one frame in stream order. Two attributes are configured, so 3 and 4 each
  // appear twice, which makes 7 payloads per frame and 21 for the three frames.
  const std::vector<int> frame{0, 1, 3, 3, 2, 4, 4};
  std::vector<int> expect;
  for (int f = 0; f < 3; f++)
    expect.insert(expect.end(), frame.begin(), frame.end());
  EXPECT_EQ(types, expect);
}

TEST(KorEncoderDriver, InputFailures)
{
  TempDir dir;
  // Missing, a directory, damaged, and present but without points: each
  // says why, and no bitstream file is left behind.
  const std::string in = dir.file("in0.ply");
  auto r = encode(dir, {});
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.out, "Error: " + in + ": No such file or directory\n"
                   "Error: can't open input file!\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("s.bin")));

  std::filesystem::create_directory(in);
  r = encode(dir, {});
  EXPECT_EQ(r.out, "Error: " + in + ": is a directory, not a PLY file\n"
                   "Error: can't open input file!\n");
  // The directory has the same name as the file written next, so it has to go first.
  std::filesystem::remove(in);

  // The header stops after the format line and has no end_header.
  dir.write("in0.ply", "ply\nformat ascii 1.0\n");
  r = encode(dir, {});
  EXPECT_EQ(r.out, "Error: corrupted header!\nError: can't open input file!\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("s.bin")));

  // This file opens and parses, so the message is about its content and the "can't open input
  // file!" line does not follow.
  kortest::writePly(in, ZELPointSet3());
  r = encode(dir, {});
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.out, "Error: " + in + ": the frame holds no points\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("s.bin")));

  // The second frame of three is missing: the first is coded and kept.
  TempDir two;
  // Only in0.ply exists, so the failure comes at frame 1. The result is -1 even though one frame
  // size was printed and the stream holds that frame.
  writeFrames(two, 1);
  r = encode(two, {"--frameCount=3"});
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(frameSizes(r.out).size(), 1u);
  EXPECT_NE(r.out.find("Error: can't open input file!\n"), std::string::npos);
  EXPECT_GT(std::filesystem::file_size(two.file("s.bin")), 0u);
}

TEST(KorEncoderDriver, ConfiguredAttributeMissingFromTheInput)
{
  TempDir dir;
  // Each half of the test leaves out just the attribute it then configures, and the exact
  // comparison of the output shows that nothing else is printed, such as a frame size.
  writeFrames(dir, 1, 100, /*colours*/ false, /*reflectances*/ true);
  auto r = encode(dir, {"--attribute=color"});
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.out, "Error: the input has no colours for the attribute color\n");

  TempDir noRefl;
  writeFrames(noRefl, 1, 100, true, false);
  r = encode(noRefl, {"--attribute=reflectance"});
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(
    r.out, "Error: the input has no reflectances for the attribute reflectance\n");
}

TEST(KorEncoderDriver, UnconfiguredAttributesAreDropped)
{
  TempDir dir;
  writeFrames(dir, 1);
  const auto r = encode(
    dir, {"--attribute=reflectance", "--reconstructedDataPath=" + dir.file("r%d.ply")});
  ASSERT_EQ(r.result, 0) << r.out;
  const auto recon = kortest::readPly(dir.file("r0.ply"));
  EXPECT_FALSE(recon.hasColors());
  EXPECT_TRUE(recon.hasReflectances());
  // 200 is the default point count of writeFrames, so dropping the colours must not drop points.
  EXPECT_EQ(recon.getPointCount(), 200u);
}

TEST(KorEncoderDriver, SliceSpanChecks)
{
  TempDir dir;
  writeFrames(dir, 1, 100);
  struct Case {
    std::vector<std::string> options;
    const char* message;
  };
  // The frame has 100 points. The first list sums to 100, so only its zero entry is wrong; the
  // second sums to 99. In the third the spans are valid, but two slices need 6 origin values and 3
  // are given.
  const Case cases[] = {
    {{"--sliceSpanPoints=50,0,50"}, "Error: sliceSpanPoints entries must be positive\n"},
    {{"--sliceSpanPoints=50,49"}, "Error: sliceSpanPoints must sum to the point count\n"},
    // Slice angular origins belong to the angular mode.
    {{"--sliceSpanPoints=50,50", "--sliceAngularOrigins=1,2,3", "--angularEnabled=1",
      "--numLasers=1", "--lasersTheta=0", "--lasersZ=0", "--lasersNumPhiPerTurn=100"},
     "Error: sliceAngularOrigins needs 3 values per slice\n"},
  };
  for (const auto& c : cases) {
    const auto r = encode(dir, c.options);
    EXPECT_EQ(r.result, -1) << c.message;
    EXPECT_EQ(r.out, c.message);
  }
}

TEST(KorEncoderDriver, PerFrameInterFlag)
{
  // Every randomAccessPeriod-th frame, counted from the first, is coded
  // without inter prediction.
  struct Case {
    bool inter;
    int period;
    std::vector<bool> flags;
  };
  // With period 4 over six frames, frames 0 and 4 are the ones without inter prediction. Period 1
  // makes that every frame, and with inter prediction off the period makes no difference.
  const Case cases[] = {
    {true, 4, {false, true, true, true, false, true}},
    {true, 1, {false, false, false, false, false, false}},
    {false, 4, {false, false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.period);
    TempDir dir;
    writeFrames(dir, 6, 100);
    const auto r = encode(
      dir, {"--frameCount=6", "--interPredictionEnabled=" + std::to_string(c.inter),
            "--randomAccessPeriod=" + std::to_string(c.period),
            "--firstFrameNum=0"});
    ASSERT_EQ(r.result, 0) << r.out;
    EXPECT_EQ(brickInterFlags(dir.file("s.bin")), c.flags);
  }
}

TEST(KorEncoderDriver, GroupsOfFramesKeepEachFramesOwnNumber)
{
  // Frames 10 .. 14 coded as 10, 14, 11, 12, 13: each reconstruction and
  // recoloured cloud is that of its own input frame, under its number.
  TempDir dir;
  std::vector<std::vector<Vec3<int32_t>>> inputs;
  for (int f = 10; f < 15; f++) {
    // Every frame spans the first frame's box, which bounds the sequence.
    auto cloud = kortest::testCloud(150, 64, 300 + f);
    for (const Vec3<int32_t> corner : {Vec3<int32_t>(0, 0, 0), Vec3<int32_t>(63, 63, 63)}) {
      // A corner is added only when the cloud lacks it, so this step never creates a duplicate
      // point. The new point goes into the last slot, and only its position matters to the checks
      // below.
      if (std::find(cloud.positions.begin(), cloud.positions.end(), corner)
          == cloud.positions.end()) {
        cloud.resize(cloud.getPointCount() + 1);
        cloud[cloud.getPointCount() - 1] = corner;
      }
    }
    kortest::writePly(dir.file("in" + std::to_string(f) + ".ply"), cloud);
    auto positions = cloud.positions;
    // Positions are compared as sorted lists, which makes the check independent of the order of
    // points in the output. Entry 0 of inputs belongs to frame 10.
    std::sort(positions.begin(), positions.end());
    inputs.push_back(positions);
  }
  for (const char* mode : {"1", "2"}) {
    SCOPED_TRACE(mode);
    const auto r = encode(
      dir, {"--frameCount=5", "--firstFrameNum=10", "--interPredictionEnabled=1",
            std::string("--biPredictionEnabled=") + mode, "--randomAccessPeriod=4",
            "--predictionPeriod=4", "--attribute=color",
            "--reconstructedDataPath=" + dir.file("r%d.ply"),
            "--postRecolorPath=" + dir.file("p%d.ply")});
    ASSERT_EQ(r.result, 0) << r.out;
    EXPECT_EQ(frameSizes(r.out).size(), 5u);
    for (int f = 10; f < 15; f++) {
      for (const char* kind : {"r", "p"}) {
        auto positions =
          kortest::readPly(dir.file(kind + std::to_string(f) + ".ply")).positions;
        std::sort(positions.begin(), positions.end());
        EXPECT_EQ(positions, inputs[size_t(f - 10)]) << kind << f;
      }
    }

    std::vector<int> counters;
    for (const auto& gbh : brickHeaders(dir.file("s.bin")))
      counters.push_back(gbh.frameCtrLsb);
    // Counters run from the first frame, so 0 is frame 10 and 4 is frame 14. Both modes code the
    // two ends first; mode 2 then takes the middle frame 12 before 11 and 13, while mode 1 goes on
    // in input order.
    const std::vector<int> order = std::string(mode) == "1"
      ? std::vector<int>{0, 4, 1, 2, 3}
      : std::vector<int>{0, 4, 2, 1, 3};
    EXPECT_EQ(counters, order);
  }
}

TEST(KorEncoderDriver, BitstreamFileFailures)
{
  TempDir dir;
  writeFrames(dir, 1);
  // Cannot be opened: the path and the reason.
  auto r = encode(dir, {"--compressedStreamPath=" + dir.file("no/s.bin")});
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.out, "Error: " + dir.file("no/s.bin") + ": No such file or directory\n");
  r = encode(dir, {"--compressedStreamPath=" + dir.path().string()});
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.out, "Error: " + dir.path().string() + ": Is a directory\n");

  // Opens, but writing fails: the frame is not counted as written.
  if (std::filesystem::exists("/dev/full")) {
    r = encode(dir, {"--compressedStreamPath=/dev/full"});
    EXPECT_EQ(r.result, -1);
    // Text printed before the failure is ignored, but the error must be the last thing printed. If
    // there is no "Error" at all, substr throws and the test fails.
    EXPECT_EQ(r.out.substr(r.out.find("Error")), "Error: can't write compressed stream!\n");
    EXPECT_TRUE(frameSizes(r.out).empty());
  }
}

// The ninth bit comes from the differences in the transform: Co = R - B runs from -255 to 255 for
// 8-bit colours. Merging of duplicated points is turned off so that points sharing a position
// would all survive to the comparison.
TEST(KorEncoderDriver, ReconstructionAndColourConversion)
{
  TempDir dir;
  writeFrames(dir, 2);
  // YCgCo-R on an 8-bit colour codes 9-bit values and converts back
  // exactly; the reconstruction is the input.
  const auto r = encode(
    dir, {"--frameCount=2", "--colourMatrix=8", "--attribute=color",
          "--attribute=reflectance", "--mergeDuplicatedPoints=0",
          "--reconstructedDataPath=" + dir.file("r%d.ply")});
  ASSERT_EQ(r.result, 0) << r.out;
  for (int f = 0; f < 2; f++) {
    const auto in = kortest::readPly(dir.file("in" + std::to_string(f) + ".ply"));
    const auto recon = kortest::readPly(dir.file("r" + std::to_string(f) + ".ply"));
    EXPECT_EQ(kortest::sortedPoints(recon), kortest::sortedPoints(in)) << f;
  }
}

TEST(KorEncoderDriver, RecolouredSlicesGatheredPerFrame)
{
  TempDir dir;
  // With 400 points and at most 100 per slice, at least four slices are needed, so the gathering
  // of several slices into one file is exercised.
  writeFrames(dir, 2, 400);
  const auto r = encode(
    dir, {"--frameCount=2", "--attribute=color", "--partitionMethod=5",
          "--sliceMaxPoints=100", "--sliceMinPoints=50",
          "--postRecolorPath=" + dir.file("c%d.ply"),
          "--reconstructedDataPath=" + dir.file("r%d.ply")});
  ASSERT_EQ(r.result, 0) << r.out;
  EXPECT_NE(r.out.find("Slice number: 4"), std::string::npos) << r.out;
  for (int f = 0; f < 2; f++) {
    // Every slice of the frame, at its real position: the reconstruction's
    // positions, with the colours transferred from the input.
    auto recoloured = kortest::readPly(dir.file("c" + std::to_string(f) + ".ply"));
    auto recon = kortest::readPly(dir.file("r" + std::to_string(f) + ".ply"));
    EXPECT_TRUE(recoloured.hasColors());
    // The two output files are compared with each other, not with the input. A slice missing from
    // the recoloured cloud, or written at an offset, would show up here.
    EXPECT_EQ(kortest::sortedPoints(recoloured), kortest::sortedPoints(recon)) << f;
  }
}

TEST(KorEncoderDriver, LasersListedTopBeamFirstCodeAsSorted)
{
  TempDir dir;
  writeFrames(dir, 1, 400);
  // Codes the same input with the given laser lists under its own file name and returns the bytes.
  // The check inside is an EXPECT because ASSERT returns without a value, which a lambda that
  // returns the stream cannot do.
  auto stream = [&](const std::string& name, const std::string& theta,
                    const std::string& z, const std::string& phi) {
    const auto r = encode(
      dir, {"--compressedStreamPath=" + dir.file(name), "--angularEnabled=1",
            "--lidarHeadPosition=32,32,20", "--numLasers=4", "--lasersTheta=" + theta,
            "--lasersZ=" + z, "--lasersNumPhiPerTurn=" + phi,
            "--inferredDirectCodingMode=1", "--attribute=reflectance"});
    EXPECT_EQ(r.result, 0) << r.out;
    return kortest::readFile(dir.file(name));
  };
  const auto sorted = stream("a.bin", "-0.3,-0.1,0.2,0.4", "1,2,3,4", "500,600,700,800");
  // All three lists are reversed together, so each laser keeps its values: theta -0.3 still goes
  // with z 1 and 500 steps. Sorting theta alone would break these pairs and change the laser
  // settings that are coded.
  const auto listed = stream("b.bin", "0.4,0.2,-0.1,-0.3", "4,3,2,1", "800,700,600,500");
  // Two empty streams would compare equal, so emptiness is ruled out first.
  ASSERT_FALSE(sorted.empty());
  // Comparing inside EXPECT_TRUE keeps a failure from printing both binary streams.
  EXPECT_TRUE(sorted == listed);
}
