// The decoding driver and the frame output both drivers share: scaling to
// the output coordinate system, reflectance scaling, colour conversion,
// and the walk over the payloads of a bitstream file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/kor_test_util.h"
#include "processing/colour_space.h"

using namespace zel;
using kortest::Capture;
using kortest::TempDir;

namespace {

using Stopwatch = SequenceDecoder::Stopwatch;

// A frame of one point, in the order x, y, z.
CloudFrame
onePointFrame(Vec3<int> pos)
{
  CloudFrame frame;
  frame.axisOrder = AxisOrder::kXYZ;
  frame.cloud.resize(1);
  frame.cloud[0] = pos;
  return frame;
}

// The body lines of an ASCII PLY file.
std::vector<std::string>
bodyLines(const std::string& path)
{
  // A file that can't be opened yields an empty vector, so a comparison with expected lines fails
  // instead of passing by accident.
  std::ifstream in(path);
  std::vector<std::string> out;
  bool body = false;
  for (std::string line; std::getline(in, line);) {
    if (body)
      out.push_back(line);
    // The flag is set after the push above, so the end_header line itself stays out of the result
    // and collection starts with the line after it.
    body |= line == "end_header";
  }
  return out;
}

Parameters
outputParams(OutputSystem system, double outputUnitLength = 1.0)
{
  Parameters p;
  p.outputSystem = system;
  p.outputUnitLength = outputUnitLength;
  // The tests read the output back as text through bodyLines, which can't parse binary PLY.
  p.outputBinaryPly = false;
  return p;
}

// A reflectance description with scaling parameters.
std::vector<AttributeDescription>
reflectanceScaling(int scaleMinus1, int fracBits, int offset)
{
  AttributeDescription d;
  d.label.knownLabel = AttributeLabel::kReflectance;
  d.params.scalingParametersPresent = true;
  // The field holds the scale minus one: 1 here means that values are divided by 2 on input and
  // multiplied by 2 on output.
  d.params.attrScale = scaleMinus1;
  d.params.attrScaleFracBits = fracBits;
  d.params.attrOffset = offset;
  return {d};
}

// A cloud carrying only the given reflectances; the positions are left as resize makes them, since
// the scaling tests look at nothing else.
ZELPointSet3
reflectances(std::vector<uint16_t> values)
{
  ZELPointSet3 cloud;
  cloud.setReflectancesPresent(true);
  cloud.resize(values.size());
  cloud.reflectances = values;
  return cloud;
}

// Encodes frames of synthetic points through the encoding driver; returns
// the bitstream path.
std::string
encodeFrames(
  const TempDir& dir, int frames, std::vector<std::string> options = {},
  int firstFrame = 0)
{
  // The files are numbered from firstFrame, matching the --firstFrameNum passed below, because the
  // encoder expands in%d.ply with the same numbers.
  for (int f = firstFrame; f < firstFrame + frames; f++)
    kortest::writePly(
      dir.file("in" + std::to_string(f) + ".ply"), kortest::testCloud(300, 64, f));
  options.insert(
    options.end(),
    {"--firstFrameNum=" + std::to_string(firstFrame),
     "--uncompressedDataPath=" + dir.file("in%d.ply"),
     "--compressedStreamPath=" + dir.file("s.bin"),
     "--frameCount=" + std::to_string(frames)});
  auto run = kortest::parseArgs(options);
  if (!run.ok)
    throw std::runtime_error(run.err);
  // Holds back what the encoder prints, so that it can go into the exception if encoding fails.
  // The destructor restores std::cout on either way out.
  Capture out(std::cout);
  Stopwatch sw;
  SequenceEncoder encoder(run.params.get());
  if (encoder.compress(&sw) != 0)
    throw std::runtime_error("encoding failed: " + out.str());
  return dir.file("s.bin");
}

// What one run of the decoding driver leaves behind: its return value, the captured standard
// output and error, and whether a frame failed to be written.
struct DecodeRun {
  int result = 0;
  std::string out, err;
  // Kept apart from result, because a frame that can't be written leaves the return value at 0.
  bool outputFailed = false;
};

// Runs the decoding driver in this process on one stream. Options that don't parse throw, so a
// result other than 0 comes from decompress itself.
DecodeRun
decode(const std::string& stream, const std::string& outPattern,
       std::vector<std::string> options = {})
{
  options.insert(
    options.end(),
    {"--mode=1", "--compressedStreamPath=" + stream,
     "--reconstructedDataPath=" + outPattern});
  auto run = kortest::parseArgs(options);
  if (!run.ok)
    throw std::runtime_error(run.err);
  DecodeRun r;
  // Both streams stay redirected while the decoder runs; the texts are copied into the result
  // before the captures go out of scope and put the original buffers back.
  Capture out(std::cout);
  Capture err(std::cerr);
  Stopwatch sw;
  SequenceDecoder decoder(run.params.get());
  r.result = decoder.decompress(&sw);
  r.outputFailed = decoder.outputFailed;
  r.out = out.str();
  r.err = err.str();
  return r;
}

}  // namespace

//============================================================================
// Frame output

TEST(KorFrameOutput, ScaleAndOrigin)
{
  // optionUnit goes into the parameters and frameUnit into the frame; line is the whole body line
  // expected for the single point.
  struct Case {
    const char* what;
    OutputSystem system;
    double optionUnit;
    double frameUnit;
    Vec3<int> origin;
    int fpBits;
    Vec3<int> pos;
    const char* line;
  };
  // Conformance output only divides by 2^fpBits: 5 / 4 = 1.25, with origin and units ignored.
  // External output is (origin + pos / 2^fpBits) * frameUnit / optionUnit: (1000 + 5) * 0.001 =
  // 1.005, then (4 + 5 / 4) * 0.5 = 2.625, and for the last case 1 * 1 / 0.25 = 4.
  const Case cases[] = {
    {"conformance: two fractional bits", OutputSystem::kConformance, 1, 0.5,
     {7, 7, 7}, 2, {5, 0, -3}, "1.25000 0.00000 -0.75000"},
    {"external: millimetres in metres", OutputSystem::kExternal, 1, 0.001,
     {1000, 0, 0}, 0, {5, 0, 0}, "1.00500 0.00000 0.00000"},
    {"external with fractional bits", OutputSystem::kExternal, 1, 0.5,
     {4, 0, 0}, 2, {5, 0, 0}, "2.62500 0.00000 0.00000"},
    {"external unit of the option", OutputSystem::kExternal, 0.25, 1, {0, 0, 0},
     0, {1, 2, 3}, "4.00000 8.00000 12.00000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto params = outputParams(c.system, c.optionUnit);
    SequenceCodec codec(&params);
    auto frame = onePointFrame(c.pos);
    frame.outputUnitLength = c.frameUnit;
    frame.outputOrigin = c.origin;
    frame.outputFpBits = c.fpBits;
    EXPECT_TRUE(codec.writeOutputFrame(dir.file("f.ply"), "", frame, frame.cloud));
    // Comparing the whole vector also checks that exactly one point was written.
    EXPECT_EQ(bodyLines(dir.file("f.ply")), std::vector<std::string>{c.line});
  }
}

TEST(KorFrameOutput, PreInverseScaleCopyAndFileNames)
{
  TempDir dir;
  auto params = outputParams(OutputSystem::kExternal);
  // The number in the file names is firstFrameNum + frameNum, here 10 + 2 = 12, which %d prints as
  // 12 and %03d as 012.
  params.firstFrameNum = 10;
  SequenceCodec codec(&params);
  auto frame = onePointFrame({5, 0, 0});
  frame.frameNum = 2;
  frame.outputUnitLength = 0.5;
  frame.outputOrigin = {4, 0, 0};
  frame.outputFpBits = 2;
  EXPECT_TRUE(codec.writeOutputFrame(
    dir.file("out%03d.ply"), dir.file("pre%d.ply"), frame, frame.cloud));
  // The unscaled copy holds the fixed-point positions as they are.
  EXPECT_EQ(bodyLines(dir.file("pre12.ply")),
            std::vector<std::string>{"5.00000 0.00000 0.00000"});
  // The main output is scaled as usual: (4 + 5 / 4) * 0.5 = 2.625. The copy above skips the
  // fractional bits, the origin and the unit alike.
  EXPECT_EQ(bodyLines(dir.file("out012.ply")),
            std::vector<std::string>{"2.62500 0.00000 0.00000"});
}

TEST(KorFrameOutput, AxisOrderNamesThePositions)
{
  TempDir dir;
  auto params = outputParams(OutputSystem::kConformance);
  SequenceCodec codec(&params);
  auto frame = onePointFrame({1, 2, 3});
  frame.axisOrder = AxisOrder::kZYX;
  ASSERT_TRUE(codec.writeOutputFrame(dir.file("f.ply"), "", frame, frame.cloud));
  const auto text = kortest::readFile(dir.file("f.ply"));
  // The axis order changes only the property names. The components are written in storage order,
  // so with kZYX the first value, 1, is the z coordinate.
  EXPECT_NE(text.find("property float z\nproperty float y\nproperty float x\n"),
            std::string::npos);
  EXPECT_EQ(bodyLines(dir.file("f.ply")),
            std::vector<std::string>{"1.00000 2.00000 3.00000"});
}

TEST(KorFrameOutput, FailedWritesAreReported)
{
  TempDir dir;
  auto params = outputParams(OutputSystem::kConformance);
  SequenceCodec codec(&params);
  auto frame = onePointFrame({1, 2, 3});
  // The directory "missing" is not created, so opening a file in it fails.
  const std::string nowhere = dir.file("missing/f.ply");
  {
    Capture out(std::cout);
    EXPECT_FALSE(codec.writeOutputFrame(nowhere, "", frame, frame.cloud));
    // The message goes to standard output, not to standard error, and appears once per file that
    // can't be opened.
    EXPECT_EQ(out.str(), "Error: can't open output file!\n");
  }
  EXPECT_TRUE(codec.outputFailed);

  // The unscaled copy is reported too; the main file is still written.
  SequenceCodec second(&params);
  {
    // A new codec is used here because outputFailed is already set on the first one and would
    // prove nothing about this call.
    Capture out(std::cout);
    EXPECT_FALSE(
      second.writeOutputFrame(dir.file("ok.ply"), nowhere, frame, frame.cloud));
    EXPECT_EQ(out.str(), "Error: can't open output file!\n");
  }
  EXPECT_TRUE(std::filesystem::exists(dir.file("ok.ply")));
  EXPECT_TRUE(second.outputFailed);
}

TEST(KorFrameOutput, PrecisionFromTheStreamIsBounded)
{
  TempDir dir;
  auto params = outputParams(OutputSystem::kConformance);
  SequenceCodec codec(&params);
  // Values just outside the accepted range on both sides, and one far beyond it. Each must throw
  // before it is used as a shift count.
  for (int bits : {-1, 32, 1000}) {
    auto frame = onePointFrame({1, 2, 3});
    frame.outputFpBits = bits;
    EXPECT_THROW(
      codec.writeOutputFrame(dir.file("f.ply"), "", frame, frame.cloud),
      std::runtime_error)
      << bits;
  }
  // 31 is the largest accepted precision: 2^30 / 2^31 = 0.5. A scale of 2^31 doesn't fit a signed
  // 32-bit integer, so computing it in int would spoil this result.
  auto frame = onePointFrame({1 << 30, 0, 0});
  frame.outputFpBits = 31;
  ASSERT_TRUE(codec.writeOutputFrame(dir.file("f.ply"), "", frame, frame.cloud));
  EXPECT_EQ(bodyLines(dir.file("f.ply")),
            std::vector<std::string>{"0.50000 0.00000 0.00000"});
}

TEST(KorFrameOutput, ReflectanceScaling)
{
  // forward selects the encoder's direction, (value - offset) << fracBits / (scaleMinus1 + 1);
  // otherwise the decoder's inverse is applied.
  struct Case {
    bool forward;
    int scaleMinus1, fracBits, offset;
    std::vector<uint16_t> in, out;
  };
  // First pair: (30 - 10) << 2 / 2 = 40 forward, and (40 * 2 >> 2) + 10 = 30 back. Second pair,
  // with scale 4 and offset -5: (3 + 5) / 4 = 2 forward, and 2 * 4 - 5 = 3 back. Results are
  // stored in 16 bits, so -8 becomes 65536 - 8 = 65528.
  const Case cases[] = {
    // A value below the offset wraps forward: (6 - 10) << 2 / 2 = -8.
    {true, 1, 2, 10, {30, 6, 10}, {40, 65528, 0}},
    {false, 1, 2, 10, {40, 0}, {30, 10}},
    {true, 3, 0, -5, {3, 7}, {2, 3}},
    {false, 3, 0, -5, {2, 3}, {3, 7}},
    // Nothing to do.
    {true, 0, 0, 0, {30, 6}, {30, 6}},
    {false, 0, 0, 0, {30, 6}, {30, 6}},
  };
  for (const auto& c : cases) {
    auto desc = reflectanceScaling(c.scaleMinus1, c.fracBits, c.offset);
    auto cloud = reflectances(c.in);
    if (c.forward)
      SequenceCodec::scaleAttributesForInput(desc, cloud);
    else
      SequenceCodec::scaleAttributesForOutput(desc, cloud);
    EXPECT_EQ(cloud.reflectances, c.out);
  }

  // These parameters would turn 40 into (40 - 10) << 2 / 2 = 60, so an unchanged 40 below shows
  // that the cleared flag is honoured.
  auto desc = reflectanceScaling(1, 2, 10);
  auto cloud = reflectances({40});
  // Scaling that is absent, or a cloud without reflectances, changes
  // nothing.
  desc[0].params.scalingParametersPresent = false;
  cloud = reflectances({40});
  SequenceCodec::scaleAttributesForInput(desc, cloud);
  EXPECT_EQ(cloud.reflectances, std::vector<uint16_t>{40});
  // Three points without reflectances: the call must neither touch values that aren't there nor
  // switch the attribute on.
  ZELPointSet3 none;
  none.resize(3);
  SequenceCodec::scaleAttributesForInput(reflectanceScaling(1, 2, 10), none);
  EXPECT_FALSE(none.hasReflectances());

  // Fractional bits from a stream are bounded before they shift.
  for (int bits : {-1, 32}) {
    // The cloud has to hold a reflectance, because one without any is left alone before the
    // parameters matter.
    cloud = reflectances({40});
    EXPECT_THROW(
      SequenceCodec::scaleAttributesForOutput(reflectanceScaling(1, bits, 10), cloud),
      std::runtime_error);
  }
}

TEST(KorFrameOutput, ColoursBackToGbrOnlyWhenAsked)
{
  // Three components of 8 bits marked as BT.709: the matrix in the description is what tells the
  // writer which conversion applies.
  AttributeDescription colour;
  colour.label.knownLabel = AttributeLabel::kColour;
  colour.numDimensionsMinus1 = 2;
  colour.bitdepth = 8;
  colour.params.colourMatrix = ColourMatrix::Bt709;

  for (bool convert : {false, true}) {
    TempDir dir;
    auto params = outputParams(OutputSystem::kConformance);
    params.convertPlyColourspace = convert;
    SequenceCodec codec(&params);
    auto frame = onePointFrame({1, 2, 3});
    frame.attrDesc = {colour};
    frame.cloud.setColorsPresent(true);
    frame.cloud.getColor(0) = {100, 110, 140};
    // The expected colour comes from the library's own conversion applied to a copy. The test
    // therefore checks when the writer converts and in which order it writes, not the arithmetic
    // of the matrix.
    ZELPointSet3 expect = frame.cloud;
    if (convert)
      convertYCbCrBt709ToGbr(expect);
    ASSERT_TRUE(codec.writeOutputFrame(dir.file("f.ply"), "", frame, frame.cloud));
    // Written as red, green, blue; the point set holds G, B, R.
    const auto& c = expect.getColor(0);
    // Without conversion the stored {100, 110, 140} is written as 140 100 110.
    EXPECT_EQ(bodyLines(dir.file("f.ply")),
              std::vector<std::string>{
                "1.00000 2.00000 3.00000 " + std::to_string(c[2]) + " "
                + std::to_string(c[0]) + " " + std::to_string(c[1])})
      << convert;
  }
}

//============================================================================
// Decoding driver

TEST(KorDecoderDriver, EmptyMissingAndDirectoryStreams)
{
  TempDir dir;
  const auto empty = dir.write("empty.bin", "");
  auto r = decode(empty, dir.file("o%d.ply"));
  // An empty file counts as a stream of zero frames: decoding succeeds, reports its size and
  // writes no output.
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.out, "Total bitstream size 0 B\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("o0.ply")));

  // The path and the reason.
  const std::string missing = dir.file("missing.bin"), directory = dir.path().string();
  for (const auto& [path, reason] :
       {std::pair{missing, "No such file or directory"},
        std::pair{directory, "is a directory, not a bitstream"}}) {
    r = decode(path, dir.file("o%d.ply"));
    // Unlike the empty file, a path that can't be read as a file fails the run, and the error line
    // is the only output.
    EXPECT_EQ(r.result, -1) << path;
    EXPECT_EQ(r.out, "Error: " + path + ": " + reason + "\n");
  }
}

TEST(KorDecoderDriver, FramesOfAStream)
{
  TempDir dir;
  const auto stream = encodeFrames(dir, 3, {}, 4);
  const auto size = std::filesystem::file_size(stream);
  // The decoder is given the same first number, as the output names are built from its own
  // parameter: the three frames become o4 to o6.
  const auto r = decode(stream, dir.file("o%d.ply"), {"--firstFrameNum=4"});
  EXPECT_EQ(r.result, 0);
  // A complete stream must not set off the warning about a payload cut short.
  EXPECT_EQ(r.err, "");
  EXPECT_NE(
    r.out.find("Total bitstream size " + std::to_string(size) + " B\n"),
    std::string::npos);
  for (int f = 4; f < 7; f++) {
    const auto in = kortest::readPly(dir.file("in" + std::to_string(f) + ".ply"));
    // Takes the cloud by value so that dropping the attributes leaves the caller's copy alone.
    // Sorting makes the comparison independent of the order in which points are decoded.
    auto positions = [](ZELPointSet3 c) {
      c.setColorsPresent(false);
      c.setReflectancesPresent(false);
      return kortest::sortedPoints(c);
    };
    EXPECT_EQ(
      positions(kortest::readPly(dir.file("o" + std::to_string(f) + ".ply"))),
      positions(in))
      << f;
  }
}

TEST(KorDecoderDriver, CutLastPayload)
{
  TempDir dir;
  const auto stream = encodeFrames(dir, 2);
  const auto bytes = kortest::readFile(stream);
  const auto payloads = kortest::readPayloads(stream);
  // The 5 is the type byte plus the four length bytes that writeTlv puts before each payload.
  // Going back lastSize bytes from the end reaches the start of the last frame, so lastSize - 2
  // bytes removed leaves its type and one length byte.
  const size_t lastSize = 5 + payloads.back().size();

  // Cut inside the last payload's bytes, and inside its five-byte frame.
  for (size_t keep : {bytes.size() - 1, bytes.size() - lastSize / 2,
                      bytes.size() - lastSize + 2}) {
    SCOPED_TRACE(keep);
    // A new directory for each cut, so that an o0.ply or o1.ply from an earlier round can't affect
    // the existence checks.
    TempDir out;
    const auto cut = out.write("cut.bin", bytes.substr(0, keep));
    const auto r = decode(cut, out.file("o%d.ply"));
    // A cut at the end is a warning and not an error: what came before it is still decoded and the
    // run succeeds.
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.err, "Warning: " + cut + ": the last payload is cut short and is ignored\n");
    // The size counts all bytes of the file, including those of the ignored payload.
    EXPECT_NE(r.out.find("Total bitstream size " + std::to_string(keep) + " B\n"),
              std::string::npos);
    // The first frame is complete; the second lost its only brick.
    EXPECT_TRUE(std::filesystem::exists(out.file("o0.ply")));
    EXPECT_FALSE(std::filesystem::exists(out.file("o1.ply")));
  }
}

TEST(KorDecoderDriver, RejectedPayloadsFail)
{
  TempDir dir;
  const auto stream = encodeFrames(dir, 1);
  auto bytes = kortest::readFile(stream);

  // A payload type the decoder does not know.
  auto unknown = bytes;
  // The first byte of the stream is the type of its first payload. The length after it stays
  // valid, so only the type can be the cause of the failure.
  unknown[0] = char(12);
  auto r = decode(dir.write("u.bin", unknown), dir.file("u%d.ply"));
  EXPECT_EQ(r.result, -1);
  // Only the text from the last "Error" on is compared, which leaves room for other output before
  // it.
  EXPECT_EQ(r.out.substr(r.out.rfind("Error")), "Error: can't decompress point cloud!\n");

  // A file that is no bitstream: its first "payload" has an unknown type
  // and a length beyond the end of the file.
  r = decode(dir.write("ply.bin", "ply\nformat ascii 1.0\n"), dir.file("p%d.ply"));
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.out, "Error: can't decompress point cloud!\n");
  // The type is 'p' = 112, and the length bytes 'l', 'y', newline, 'f' declare about 1.8 billion
  // bytes where 16 remain. The unknown type has to win over the cut: otherwise such a file would
  // pass with a warning and result 0.
  EXPECT_NE(r.err.find("payload of unknown type 112"), std::string::npos);

  // A geometry brick before any parameter set.
  const auto payloads = kortest::readPayloads(stream);
  // With one frame encoded, the last payload is its brick. Framing it again with writeTlv gives a
  // well-formed stream that lacks the parameter sets the brick refers to.
  std::ostringstream os;
  zel::writeTlv(payloads.back(), os);
  r = decode(dir.write("b.bin", os.str()), dir.file("b%d.ply"));
  EXPECT_EQ(r.result, -1);
  EXPECT_NE(r.out.find("Error: can't decompress point cloud!\n"), std::string::npos);
  // Only the presence of a reason is checked, not its wording.
  EXPECT_NE(r.err, "");
}

TEST(KorDecoderDriver, BothOutputsPerFrame)
{
  TempDir dir;
  const auto stream = encodeFrames(dir, 2);
  // Both patterns are expanded with the same frame number, so each frame gives an o and a p file.
  const auto r = decode(
    stream, dir.file("o%d.ply"), {"--preInvScalePath=" + dir.file("p%d.ply")});
  EXPECT_EQ(r.result, 0);
  for (int f = 0; f < 2; f++) {
    EXPECT_TRUE(std::filesystem::exists(dir.file("o" + std::to_string(f) + ".ply")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("p" + std::to_string(f) + ".ply")));
  }
}

TEST(KorDecoderDriver, UnwritableOutputGoesOn)
{
  TempDir dir;
  const auto stream = encodeFrames(dir, 2);
  const auto r = decode(stream, dir.file("missing/o%d.ply"));
  // Decoding itself succeeded, so the return value stays 0; a caller has to look at outputFailed
  // as well to learn that files are missing.
  EXPECT_EQ(r.result, 0);
  EXPECT_TRUE(r.outputFailed);
  size_t count = 0;
  // Counts the occurrences of the message. Each search starts one character after the last match,
  // and pos is advanced only after a match, so npos is not incremented.
  for (size_t pos = 0; (pos = r.out.find("Error: can't open output file!", pos))
       != std::string::npos; pos++)
    count++;
  // One message per frame shows that the second frame was still decoded and tried after the first
  // failed to be written.
  EXPECT_EQ(count, 2u);
}
