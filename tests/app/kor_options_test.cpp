// The program's option table and parse flow: the help text, the listing of
// the effective configuration, the attribute option, and which checks run
// in which mode.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/kor_test_util.h"

using kortest::parseArgs;
using kortest::parseEncoder;
using kortest::readFile;
using kortest::TempDir;

namespace {

// The lines of a text, without their newlines.
std::vector<std::string>
lines(const std::string& text)
{
  std::vector<std::string> out;
  std::istringstream is(text);
  for (std::string line; std::getline(is, line);)
    out.push_back(line);
  return out;
}

// The listing of the effective configuration.
struct Dump {
  // In order of appearance, the option names of each run of lines with
  // the same indentation: the sections (indented by 4) form one run, each
  // attribute block (indented by 8, after its name) another.
  std::vector<std::vector<std::string>> runs;
  // Attribute name -> option name -> value text.
  std::map<std::string, std::map<std::string, std::string>> attributes;
  // Option name -> value text, for the sections indented by 4.
  std::map<std::string, std::string> values;
};

Dump
parseDump(const std::string& out)
{
  Dump d;
  std::string attribute;
  size_t lastIndent = 0;
  bool started = false;
  for (const auto& line : lines(out)) {
    if (line == "+ Effective configuration parameters") {
      started = true;
      continue;
    }
    if (!started || line.empty())
      continue;
    const size_t indent = line.find_first_not_of(' ');
    const size_t colon = line.find(" : ");
    if (colon == std::string::npos) {
      // An attribute heading.
      attribute = line.substr(indent);
      lastIndent = 0;
      continue;
    }
    std::string name = line.substr(indent, colon - indent);
    name.erase(name.find_last_not_of(' ') + 1);
    const std::string value = line.substr(colon + 3);
    if (indent != lastIndent || d.runs.empty())
      d.runs.emplace_back();
    d.runs.back().push_back(name);
    lastIndent = indent;
    if (indent == 8)
      d.attributes[attribute][name] = value;
    else
      d.values[name] = value;
  }
  return d;
}

// A blank and then length - 1 dashes.
bool
isUnderline(const std::string& line, size_t length)
{
  return line.size() == length && line[0] == ' '
    && line.find_first_not_of('-', 1) == std::string::npos;
}

}  // namespace

//============================================================================
// Help

TEST(KorHelp, NoArgumentsPrintsTheWholeHelpText)
{
  const auto run = parseArgs({});
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(
    run.out, readFile(std::string(KOR_SOURCE_DIR) + "/tests/app/data/kor_help.txt"));
}

TEST(KorHelp, SectionsAndOptionCounts)
{
  const auto run = parseArgs({"--help"});
  EXPECT_FALSE(run.ok);

  // Option lines start with "  -" (short name) or with eight blanks and
  // "--"; a title is one blank and a word, underlined on the next line.
  std::vector<std::pair<std::string, int>> sections{{"", 0}};
  const auto text = lines(run.out);
  for (size_t i = 0; i < text.size(); i++) {
    const auto& line = text[i];
    if (line.rfind("  -c,", 0) == 0 || line.rfind("        --", 0) == 0) {
      sections.back().second++;
    } else if (
      line.size() > 1 && line[0] == ' ' && line[1] != ' ' && i + 1 < text.size()
      && isUnderline(text[i + 1], line.size())) {
      EXPECT_EQ(text.at(i - 1), "") << line;
      sections.emplace_back(line.substr(1), 0);
    }
  }
  const std::vector<std::pair<std::string, int>> expect{
    {"", 2},          {"General", 13}, {"Coordinate system scaling", 7},
    {"Decoder", 2},   {"Encoder", 19}, {"Geometry", 84},
    {"Attributes", 50}, {"Recolouring", 13}};
  EXPECT_EQ(sections, expect);
  int total = 0;
  for (const auto& s : sections)
    total += s.second;
  EXPECT_EQ(total, 190);
}

TEST(KorHelp, HelpAfterAConfigurationFile)
{
  // The file is read (its error printed) and unhandled arguments are
  // warned about before the help is printed.
  TempDir dir;
  const auto cfg = dir.write("a.cfg", "frameCount: 3\nnoSuchOption: 1\n");
  const auto run = parseArgs({"--help", "-c", cfg, "stray"});
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(
    run.err,
    cfg + ":2 error: Unknown option `noSuchOption' (value:`1')\n"
          "Warning: Unhandled argument ignored: stray\n");
  EXPECT_NE(run.out.find(" General\n -------\n"), std::string::npos);
  EXPECT_EQ(run.params->frameCount, 3);
}

//============================================================================
// Parse flow

TEST(KorParse, RequiredPathsPerMode)
{
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
    // Encoding: after the validation messages, input then stream.
    {{"--mode=0"},
     "Warning: ignoring adjacentChildContextualization when "
     "neighbourAvailBoundaryLog2=0\n"
     "Error: uncompressedDataPath not set\n"
     "Error: compressedStreamPath not set\n"},
    // Decoding never validates encoder settings, even bad ones.
    {{"--mode", "--trisoupNodeSizeLog2=1,4", "--qp=99", "--attribute=color"},
     "Error: reconstructedDataPath not set\n"
     "Error: compressedStreamPath not set\n"},
    {{"--mode=1", "--compressedStreamPath=s.bin", "--reconstructedDataPath=o.ply",
      "--numLasers=-3", "--angularEnabled=1"},
     ""},
  };
  for (const auto& c : cases) {
    const auto run = parseArgs(c.args);
    EXPECT_EQ(run.err, c.err) << c.args[0];
    EXPECT_EQ(run.ok, c.err.empty()) << c.args[0];
    EXPECT_EQ(
      run.out.find("+ Effective configuration parameters") != std::string::npos,
      c.err.empty());
  }
}

TEST(KorParse, DecoderOutputOptionsAreChecked)
{
  const auto run = parseArgs(
    {"--mode=1", "--compressedStreamPath=s.bin", "--reconstructedDataPath=o.ply",
     "--outputScaling=2"});
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.err, "Error: outputScaling must be 0 or 1\n");

  const auto skip = parseArgs(
    {"--mode=1", "--compressedStreamPath=s.bin", "--reconstructedDataPath=o.ply",
     "--skipOctreeLayers=-1"});
  EXPECT_FALSE(skip.ok);
  EXPECT_EQ(skip.err, "Error: skipOctreeLayers must be >= 0\n");
}

TEST(KorParse, ValuesThatCannotBeReadThrow)
{
  std::vector<const char*> argv{"kor", "--frameCount=many"};
  Parameters params;
  kortest::Capture out(std::cout);
  try {
    ParseParameters(int(argv.size()), argv.data(), params);
    FAIL() << "no ParseFailure";
  } catch (const po::program_options_lite::ParseFailure& e) {
    EXPECT_EQ(e.optionName, "frameCount");
    EXPECT_EQ(e.valueText, "many");
  }
}

TEST(KorParse, SettingsReachTheirFields)
{
  TempDir dir;
  const auto first = dir.write("1.cfg", "frameCount: 4\nfirstFrameNum: 7\n");
  const auto second = dir.write("2.cfg", "frameCount: 5\r\n");
  const auto run = parseEncoder(
    {"-c", first, "--config=" + second, "--srcUnitLength=2.5",
     "--sequenceScale=0.5", "--positionQuantizationScale=0.25",
     "--geometry_axis_order=0", "--seqOrigin=1,2", "--lidarHeadPosition=1 2 3",
     "--partitionMethod=3", "--skipOctreeLayers=2", "--outputPrecisionBits=3"});
  ASSERT_TRUE(run.ok) << run.err;
  const auto& p = *run.params;
  // Both files are read in order; the second wins.
  EXPECT_EQ(p.frameCount, 5);
  EXPECT_EQ(p.firstFrameNum, 7);
  // An output unit of 0 follows the source unit.
  EXPECT_EQ(p.outputUnitLength, 2.5);
  // Two names, one field: the later one wins.
  EXPECT_EQ(p.encoder.sequenceScale, 0.25);
  // seqOrigin given two values keeps its third; then, like the laser
  // head, it is held in coding order (z, y, x for order 0).
  EXPECT_EQ(p.encoder.sps.seqOrigin, zel::Vec3<int>(0, 2, 1));
  EXPECT_EQ(p.encoder.gps.lidarHeadPosition, zel::Vec3<int>(3, 2, 1));
  EXPECT_EQ(int(p.encoder.partition.partitionMethod), 3);
  EXPECT_EQ(p.decoder.skipOctreeLayers, 2);
  EXPECT_EQ(p.encoder.outputFpBits, 3);
  EXPECT_EQ(p.decoder.outputFpBits, 3);
  EXPECT_EQ(p.outputFpBits, 3);

  // Given in the decoder's mode too.
  const auto dec = parseArgs(
    {"--mode=1", "--compressedStreamPath=s.bin", "--reconstructedDataPath=o.ply",
     "--srcUnitLength=2.5"});
  ASSERT_TRUE(dec.ok) << dec.err;
  EXPECT_EQ(dec.params->outputUnitLength, 2.5);
}

TEST(KorParse, AttributeOptionRecordsThePendingSettings)
{
  const auto run = parseEncoder(
    {"--bitdepth=10", "--qp=30", "--attribute=reflectance", "--qp=40",
     "--attribute=color", "--qp=20", "--attribute=color", "--bitdepth=12"});
  ASSERT_TRUE(run.ok) << run.err;
  const auto& e = run.params->encoder;
  // color was given twice: the second replaces the first in place.
  const std::map<std::string, int> names{{"reflectance", 0}, {"color", 1}};
  EXPECT_EQ(e.attributeIndexByName, names);
  ASSERT_EQ(e.sps.attributeSets.size(), 2u);
  ASSERT_EQ(e.aps.size(), 2u);
  ASSERT_EQ(e.attributeParams.size(), 2u);
  // bitdepth 10 reached both; the 12 after the last attribute none.
  EXPECT_EQ(e.sps.attributeSets[0].bitdepth, 10);
  EXPECT_EQ(e.sps.attributeSets[1].bitdepth, 10);
  EXPECT_EQ(e.aps[0].qpMinus4, 26);
  EXPECT_EQ(e.aps[1].qpMinus4, 16);
}

TEST(KorParse, DumpPerSectionAndPerAttribute)
{
  const auto run = parseEncoder(
    {"--qp=30", "--attribute=color", "--qp=40", "--transformType=0",
     "--attribute=reflectance", "--qp=50"});
  ASSERT_TRUE(run.ok) << run.err;
  const auto dump = parseDump(run.out);

  // Sections in the encoder's order, then one block per attribute in the
  // order of the names; the Decoder section is left out.
  ASSERT_EQ(dump.runs.size(), 1u + 2u);
  const auto& top = dump.runs[0];
  EXPECT_EQ(top.front(), "mode");
  EXPECT_EQ(top.at(13), "srcUnitLength");
  EXPECT_EQ(top.at(20), "sortInputByAzimuth");
  EXPECT_EQ(top.at(39), "geomTreeType");
  EXPECT_EQ(top.at(123), "recolourSearchRange");
  EXPECT_EQ(top.size(), 13u + 7u + 19u + 84u + 13u);
  EXPECT_EQ(dump.values.count("skipOctreeLayers"), 0u);
  EXPECT_EQ(dump.values.count("help"), 0u);
  EXPECT_EQ(dump.values.count("config"), 0u);
  EXPECT_EQ(dump.runs[1].size(), 50u);
  EXPECT_EQ(dump.runs[1].front(), "attribute");

  // Stored forms, as the validation leaves them.
  EXPECT_EQ(dump.values.at("numOctreeEntropyStreams"), "0");
  EXPECT_EQ(dump.values.at("positionAzimuthSpeed"), "362");
  EXPECT_EQ(dump.values.at("planarModeIdcmUse"), "-1");
  EXPECT_EQ(dump.values.at("trisoupNodeSizeLog2"), "");
  EXPECT_EQ(dump.values.at("outputScaling"), "1 (External)");
  EXPECT_EQ(dump.values.at("seqOrigin"), "0, 0, 0");

  // Each attribute shows its own stored settings, not the last parsed.
  const auto& colour = dump.attributes.at("color");
  const auto& refl = dump.attributes.at("reflectance");
  EXPECT_EQ(colour.at("qp"), "26");
  EXPECT_EQ(refl.at("qp"), "36");
  EXPECT_EQ(colour.at("transformType"), "1 (Pred)");
  EXPECT_EQ(refl.at("transformType"), "0 (RAHT)");
  EXPECT_EQ(refl.at("colourMatrix"), "2 (Unspecified)");
  EXPECT_EQ(colour.at("numberOfNearestNeighborsInPrediction"), "2");
  EXPECT_EQ(colour.at("quantNeighWeight"), "16, 8, 4");
  EXPECT_EQ(colour.at("dist2PercentileEstimate"), "0.85");
  EXPECT_EQ(colour.at("attrScale"), "0");
  // The blocks are in name order: color before reflectance.
  EXPECT_LT(run.out.find("    color\n"), run.out.find("    reflectance\n"));
}

TEST(KorParse, DecoderDumpHasGeneralAndDecoderOnly)
{
  const auto run = parseArgs(
    {"--mode=1", "--compressedStreamPath=s.bin", "--reconstructedDataPath=o.ply",
     "--attribute=color"});
  ASSERT_TRUE(run.ok) << run.err;
  const auto dump = parseDump(run.out);
  ASSERT_EQ(dump.runs.size(), 1u);
  EXPECT_EQ(dump.runs[0].size(), 13u + 2u);
  EXPECT_EQ(dump.runs[0].back(), "decodeMaxPoints");
  EXPECT_TRUE(dump.attributes.empty());
}

TEST(KorParse, DisabledAttributeCodingDumpsNoAttribute)
{
  const auto run =
    parseEncoder({"--attribute=color", "--disableAttributeCoding=1"});
  ASSERT_TRUE(run.ok) << run.err;
  EXPECT_TRUE(parseDump(run.out).attributes.empty());
  EXPECT_TRUE(run.params->encoder.attributeIndexByName.empty());
  EXPECT_TRUE(run.params->encoder.sps.attributeSets.empty());
  EXPECT_TRUE(run.params->encoder.aps.empty());
}

TEST(KorParse, ValuesWithoutNamesInTheListing)
{
  // Values the validation refuses (partitionMethod 1 among them), listed
  // through the program's own enumeration types.
  namespace popl = po::program_options_lite;
  zel::AttributeEncoding transform{};
  zel::PredGeomEncOpts::SortMode sort{};
  zel::ColourMatrix matrix{};
  popl::Options opts;
  opts.addOptions()
    ("Attributes")
    ("transformType", transform, zel::AttributeEncoding::Pred, "")
    ("predGeomSort", sort, zel::PredGeomEncOpts::SortMode::Morton, "")
    ("colourMatrix", matrix, zel::ColourMatrix::Bt709, "");
  popl::setDefaults(opts);
  std::vector<const char*> argv{
    "kor", "--transformType=9", "--predGeomSort=9", "--colourMatrix=264"};
  popl::scanArgv(opts, unsigned(argv.size()), argv.data(), popl::default_error_reporter);
  std::ostringstream os;
  popl::dumpCfg(os, opts, "Attributes", 4);
  EXPECT_EQ(
    os.str(),
    "    transformType : \n"
    "    predGeomSort  : 9 (Unknown)\n"
    "    colourMatrix  : 8 (kYCgCo)\n");
}
