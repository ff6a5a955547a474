// Predictive-tree geometry through the frame encoder and back through the
// decoder: LiDAR sequences intra and inter, with and without a motion
// file, several slices, entropy continuation, the sampling quantiser and
// spherical attributes.  The decoder's frames must equal the encoder's
// reconstruction; which predictions the streams use is read back from
// their node syntax.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_test_util.h"
#include "codec/coordinate_conversion.h"
#include "codec/engine_fixture.h"
#include "geometry/predictive/geometry_predictive_syntax.h"
#include "syntax/io_hls.h"

namespace zel {
namespace {

using namespace test;
using kortest::TempDir;

//============================================================================
// A spinning sensor driving down a street

constexpr int kLasers = 16;
constexpr int kColumns = 128;
constexpr int kAzimuthBits = 5;

double
tangentOf(int l)
{
  return -0.3 + 0.45 * l / (kLasers - 1);
}

// Frame f in the sensor's own coordinates (mm): the sensor has driven
// speed * f along x past a road 1.8 m below, walls 9 m to either side and a
// pole; the columns start `offset` of a column apart.
ZELPointSet3
streetFrame(int f, int speed = 250, double offset = 0, uint32_t seed = 1)
{
  std::mt19937 rng(seed + uint32_t(f));
  std::uniform_int_distribution<int> noise(-2, 2);
  const double sx = double(f) * speed;
  ZELPointSet3 cloud;
  cloud.setReflectancesPresent(true);
  for (int col = 0; col < kColumns; col++) {
    const double a = 2 * M_PI * (col + offset) / kColumns - M_PI;
    const double ca = std::cos(a), sa = std::sin(a);
    for (int l = 0; l < kLasers; l++) {
      const double t = tangentOf(l);
      double rho = 60000;
      if (t < 0)
        rho = std::min(rho, 1800 / -t);
      if (std::abs(sa) > 1e-9)
        rho = std::min(rho, 9000 / std::abs(sa));
      // A pole of radius 400 at (20000, 2500) in the street.
      const double px = 20000 - sx, py = 2500;
      const double b = px * ca + py * sa;
      const double disc = b * b - (px * px + py * py - 400.0 * 400.0);
      if (disc >= 0 && b - std::sqrt(disc) > 0 && t > -0.1)
        rho = std::min(rho, b - std::sqrt(disc));
      const size_t i = cloud.getPointCount();
      cloud.resize(i + 1);
      cloud[i] = {
        int32_t(std::lround(rho * ca)) + noise(rng), int32_t(std::lround(rho * sa)),
        int32_t(std::lround(rho * t)) + noise(rng)};
      cloud.getReflectance(i) = uint16_t((l * 13 + int(rho / 500)) & 255);
    }
  }
  return cloud;
}

// Predictive angular geometry for the street's sensor, in the stored
// forms the option validation leaves; reflectance coded by prediction.
EncoderParams
streetParams(bool azimuthQuant = false)
{
  auto p = encoderParams({{Attr::Reflectance}});
  auto& gps = p.gps;
  gps.geomTreeType = true;
  gps.angularEnabled = true;
  p.numLasers = kLasers;
  for (int l = 0; l < kLasers; l++) {
    gps.lasersTheta.push_back(int32_t(std::lround(tangentOf(l) * 262144)));
    gps.lasersZ.push_back(0);
    gps.lasersNumPhiPerTurn.push_back(kColumns);
  }
  gps.lidarHeadPosition = {0, 0, 0};
  gps.positionAzimuthScaleLog2 = kAzimuthBits;
  gps.positionAzimuthSpeedMinus1 = (1 << (kAzimuthBits + 12)) / kColumns - 1;
  gps.predGeomAzimuthQuantization = azimuthQuant;
  gps.predGeomMaxPredIdx = 3;
  gps.predGeomRadiusPredThreshold = 2048;
  p.predGeom.predGeomSort = PredGeomEncOpts::SortMode::Azimuth;
  return p;
}

void
enableInter(EncoderParams& p, bool globalMotion = false)
{
  p.gps.interPredictionEnabled = true;
  p.gps.globalMotionEnabled = globalMotion;
  p.sps.seqInterPredictionEnabled = true;
  p.gps.multiplePlanarEnabled = false;
}

//============================================================================
// Coding and decoding

struct CodedRun {
  EncoderParams params;
  std::vector<CloudFrame> recon;
  std::vector<PayloadBuffer> payloads;
  std::string out;
};

// Every period-th frame is coded intra, as the encoding driver does.
CodedRun
encodeFrames(
  EncoderParams params, const std::vector<ZELPointSet3>& frames, int period = 1000,
  const std::string& motionPath = "")
{
  CodedRun run;
  PayloadCollector collector;
  ZELKOREncoder3 encoder;
  encoder.motionVectorPath = motionPath;
  testing::internal::CaptureStdout();
  try {
    for (size_t i = 0; i < frames.size(); i++) {
      encoder.interFrame = params.gps.interPredictionEnabled && i % size_t(period) != 0;
      CloudFrame recon;
      EXPECT_EQ(encoder.compress(frames[i], &params, &collector, &recon), 0);
      run.recon.push_back(recon);
    }
  }
  catch (const std::exception& e) {
    testing::internal::GetCapturedStdout();
    ADD_FAILURE() << e.what();
    return run;
  }
  run.out = testing::internal::GetCapturedStdout();
  run.payloads = collector.payloads;
  run.params = params;
  return run;
}

void
expectDecodesToTheReconstruction(const CodedRun& run)
{
  const auto d = decodeCaptured(run.payloads);
  ASSERT_EQ(d.result, 0) << d.err;
  ASSERT_EQ(d.frames.size(), run.recon.size());
  for (size_t i = 0; i < d.frames.size(); i++) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const auto& a = run.recon[i].cloud;
    const auto& b = d.frames[i].cloud;
    ASSERT_GT(a.getPointCount(), 0u);
    ASSERT_EQ(a.positions, b.positions);
    ASSERT_EQ(a.hasReflectances(), b.hasReflectances());
    if (a.hasReflectances()) {
      EXPECT_EQ(a.reflectances, b.reflectances);
    }
  }
}

// The geometry bricks of a stream as the decoder parses them, and what
// their nodes do: a walk over the node syntax alone (the tree's shape and
// the elements never depend on the reconstruction).  Bricks that continue
// an entropy state are not walked.
struct Brick {
  GeometryBrickHeader gbh;
  size_t bytes = 0;
  int interNodes[4] = {0, 0, 0, 0};
  int intraModes[4] = {0, 0, 0, 0};
  int predIdx[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int nodes = 0;
  int points = 0;
};

std::vector<Brick>
bricksOf(const std::vector<PayloadBuffer>& payloads)
{
  std::vector<Brick> out;
  SequenceParameterSet sps;
  GeometryParameterSet gps;
  for (const auto& buf : payloads) {
    if (buf.type == kSequenceParameterSet) {
      sps = parseSps(buf);
      convertXyzToStv(&sps);
    } else if (buf.type == kGeometryParameterSet) {
      gps = parseGps(buf);
      convertXyzToStv(sps, &gps);
    }
    if (buf.type != kGeometryBrick)
      continue;
    Brick b;
    int headerBytes = 0, footerBytes = 0;
    b.gbh = parseGbh(sps, gps, buf, &headerBytes, &footerBytes);
    b.bytes = buf.size();
    if (!b.gbh.entropyContinuationFlag
        && !(sps.InterEntropyContinuationEnabled && b.gbh.interPredFlag)) {
      EntropyDecoderWrapper dec;
      dec.setBuffer(
        buf.size() - size_t(headerBytes + footerBytes),
        reinterpret_cast<const uint8_t*>(buf.data()) + headerBytes);
      dec.enableBypassStream(sps.cabac_bypass_stream_enabled_flag);
      dec.setBypassBinCodingWithoutProbUpdate(sps.bypassBinCodingWithoutProbUpdate);
      dec.start();
      const PredGeomSettings s = predGeomSettings(gps, b.gbh);
      PredGeomElementReader reader(s, PredGeomContexts(), &dec);
      do {
        PredGeomTreePlaces places(s, b.gbh.interPredFlag, gps.globalMotionEnabled);
        int pending = 1;
        while (pending > 0 && b.points <= b.gbh.footer.pointCountMinus1) {
          pending--;
          const PredGeomNode n = reader.decodeNode(places.next());
          places.coded(n.inter);
          if (n.inter)
            b.interNodes[n.refIdx]++;
          else if (s.azimuthQuant)
            b.predIdx[n.predIdx]++;
          else
            b.intraModes[n.mode]++;
          b.nodes++;
          b.points += 1 + int(n.numDuplicates);
          pending += n.numChildren;
        }
      } while (!reader.decodeEndOfTreesFlag() && b.points <= b.gbh.footer.pointCountMinus1);
      EXPECT_EQ(b.points, b.gbh.footer.pointCountMinus1 + 1);
    }
    out.push_back(b);
  }
  return out;
}

size_t
geometryBytes(const std::vector<Brick>& bricks)
{
  size_t n = 0;
  for (const auto& b : bricks)
    n += b.bytes;
  return n;
}

std::vector<ZELPointSet3>
streetFrames(int count, int speed = 250)
{
  std::vector<ZELPointSet3> frames;
  for (int f = 0; f < count; f++)
    frames.push_back(streetFrame(f, speed));
  return frames;
}

// A motion file: per frame the identity and the translation that carries
// the frame onto the next, an empty road band.
std::string
motionFile(const std::vector<int>& dx)
{
  std::ostringstream s;
  for (int d : dx)
    s << "1 0 0 0 1 0 0 0 1 " << d << " 0 0 -1 0\n";
  return s.str();
}

//============================================================================

TEST(PredictiveSequence, IntraFrames)
{
  for (bool azimuthQuant : {false, true}) {
    SCOPED_TRACE(azimuthQuant);
    const CodedRun run = encodeFrames(streetParams(azimuthQuant), streetFrames(3));
    expectDecodesToTheReconstruction(run);
    // Lossless at 1 mm: every input point comes back.
    EXPECT_EQ(run.recon[1].cloud.getPointCount(), streetFrame(1).getPointCount());
    const auto bricks = bricksOf(run.payloads);
    ASSERT_EQ(bricks.size(), 3u);
    for (const auto& b : bricks) {
      EXPECT_FALSE(b.gbh.interPredFlag);
      EXPECT_EQ(b.interNodes[0] + b.interNodes[1], 0);
    }
    if (azimuthQuant) {
      EXPECT_GT(bricks[0].predIdx[1] + bricks[0].predIdx[2], 0);
    }
  }

  // Cartesian trees, with position quantisation too.
  auto p = streetParams();
  p.gps.angularEnabled = false;
  expectDecodesToTheReconstruction(encodeFrames(p, streetFrames(2)));
  p.gps.positionQuantisationEnabled = true;
  p.gps.positionBaseQp = 12;
  expectDecodesToTheReconstruction(encodeFrames(p, streetFrames(2)));
}

TEST(PredictiveSequence, InterWithoutGlobalMotion)
{
  const auto frames = streetFrames(4, 60);
  const size_t intraBytes = geometryBytes(bricksOf(encodeFrames(streetParams(), frames).payloads));
  for (int keyShift : {0, 1, 2}) {
    SCOPED_TRACE(keyShift);
    auto p = streetParams();
    enableInter(p);
    p.gps.interAzimScaleLog2 = keyShift;
    const CodedRun run = encodeFrames(p, frames);
    expectDecodesToTheReconstruction(run);
    const auto bricks = bricksOf(run.payloads);
    ASSERT_EQ(bricks.size(), 4u);
    EXPECT_FALSE(bricks[0].gbh.interPredFlag);
    int refs[2] = {0, 0};
    for (size_t f = 1; f < 4; f++) {
      EXPECT_TRUE(bricks[f].gbh.interPredFlag);
      refs[0] += bricks[f].interNodes[0];
      refs[1] += bricks[f].interNodes[1];
      EXPECT_EQ(bricks[f].interNodes[2] + bricks[f].interNodes[3], 0);
    }
    EXPECT_GT(refs[0], 0);
    EXPECT_GT(refs[1], 0);
    EXPECT_LT(geometryBytes(bricks), intraBytes);
  }
}

TEST(PredictiveSequence, GlobalMotionFromAFile)
{
  TempDir dir;
  // Frame 2 moves on by only 100: its entry passes the small-motion test
  // and carries no motion.
  const std::vector<int> speeds{250, 250, 100, 250, 250};
  std::vector<ZELPointSet3> frames;
  int driven = 0;
  for (int f = 0; f < 5; f++) {
    frames.push_back(streetFrame(0, 0, 0, uint32_t(f)));
    // Shift the whole scene as the sensor drives on.
    for (auto& pos : frames.back().positions)
      pos[0] -= driven;
    driven += speeds[size_t(f)];
  }
  std::vector<int> dx;
  for (int s : speeds)
    dx.push_back(-s);
  const std::string path = dir.write("motion.txt", motionFile(dx));

  for (bool resampling : {false, true}) {
    for (bool azimuthQuant : {false, true}) {
      SCOPED_TRACE(std::to_string(resampling) + " " + std::to_string(azimuthQuant));
      auto p = streetParams(azimuthQuant);
      enableInter(p, true);
      p.gps.resamplingEnabled = resampling;
      const CodedRun run = encodeFrames(p, frames, 1000, path);
      expectDecodesToTheReconstruction(run);
      const auto bricks = bricksOf(run.payloads);
      ASSERT_EQ(bricks.size(), 5u);
      // The header of frame f carries entry f - 1 of the file; the intra
      // frame 0 cleared entry 0.
      EXPECT_FALSE(bricks[1].gbh.predGeomMotionPresent);
      EXPECT_TRUE(bricks[2].gbh.predGeomMotionPresent);
      EXPECT_FALSE(bricks[3].gbh.predGeomMotionPresent);
      EXPECT_TRUE(bricks[4].gbh.predGeomMotionPresent);
      EXPECT_EQ(bricks[2].gbh.gmTranslation[0], -250);
      EXPECT_EQ(bricks[4].gbh.gmTranslation[0], -250);
      EXPECT_EQ(bricks[4].gbh.gmMatrix, GeometryBrickHeader::identityMatrix());
      EXPECT_EQ(bricks[4].gbh.gmThresholds[0], -1);
      EXPECT_EQ(bricks[4].gbh.gmThresholds[1], 0);
      int moved = 0;
      for (const auto& b : bricks)
        moved += b.interNodes[2] + b.interNodes[3];
      EXPECT_GT(moved, 0);
      // Nothing is missing: no message.
      EXPECT_EQ(run.out.find("Accessing unassigned values"), std::string::npos);
    }
  }

  // Road bands from the frames' own heights replace the file's.
  {
    auto p = streetParams();
    enableInter(p, true);
    p.interGeom.deriveGMThreshold = true;
    const CodedRun run = encodeFrames(p, frames, 1000, path);
    expectDecodesToTheReconstruction(run);
    const auto bricks = bricksOf(run.payloads);
    const auto band = deriveZThresholds(frames[3], p.interGeom, 1.0);
    ASSERT_TRUE(band.has_value());
    EXPECT_LT(band->second, band->first);
    EXPECT_EQ(bricks[4].gbh.gmThresholds[0], band->first);
    EXPECT_EQ(bricks[4].gbh.gmThresholds[1], band->second);
  }

  // A file shorter than the sequence: the last frame has no entry and no
  // motion, and says so.
  auto p = streetParams();
  enableInter(p, true);
  const CodedRun run =
    encodeFrames(p, frames, 1000, dir.write("short.txt", motionFile({-250, -250, -100})));
  expectDecodesToTheReconstruction(run);
  const auto bricks = bricksOf(run.payloads);
  EXPECT_TRUE(bricks[2].gbh.predGeomMotionPresent);
  EXPECT_FALSE(bricks[4].gbh.predGeomMotionPresent);
  EXPECT_NE(run.out.find("Accessing unassigned values"), std::string::npos);
}

TEST(PredictiveSequence, RandomAccessPeriods)
{
  TempDir dir;
  const std::string path = dir.write("motion.txt", motionFile({-250, -250, -250, -250}));
  const auto frames = streetFrames(5);
  auto p = streetParams();
  enableInter(p, true);
  const CodedRun run = encodeFrames(p, frames, 2, path);
  expectDecodesToTheReconstruction(run);
  const auto bricks = bricksOf(run.payloads);
  ASSERT_EQ(bricks.size(), 5u);
  for (size_t f = 0; f < 5; f++) {
    SCOPED_TRACE(f);
    EXPECT_EQ(bricks[f].gbh.interPredFlag, f % 2 == 1);
    // An intra frame clears the motion of the frame after it.
    EXPECT_FALSE(bricks[f].gbh.predGeomMotionPresent);
    EXPECT_EQ(bricks[f].interNodes[2] + bricks[f].interNodes[3], 0);
  }
  EXPECT_GT(bricks[1].interNodes[0] + bricks[3].interNodes[1], 0);
}

TEST(PredictiveSequence, SlicesAndEntropyContinuation)
{
  const auto frames = streetFrames(3, 60);
  struct Case {
    const char* what;
    std::function<void(EncoderParams&)> apply;
  } cases[] = {
    {"slices", [](EncoderParams&) {}},
    {"continuation", [](EncoderParams& p) { p.sps.entropyContinuationEnabled = true; }},
    {"inter continuation",
     [](EncoderParams& p) { p.sps.InterEntropyContinuationEnabled = true; }},
    {"chunked bypass stream",
     [](EncoderParams& p) {
       p.sps.cabac_bypass_stream_enabled_flag = true;
       p.sps.bypassBinCodingWithoutProbUpdate = false;
       // More streams than a predictive brick has: one is opened.
       p.gbh.numExtraOctreeStreamLevels = 2;
     }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = streetParams(true);
    enableInter(p);
    p.partition.partitionMethod = PartitionMethod::NPointSpans;
    p.partition.sliceMaxPoints = 700;
    p.partition.sliceMinPoints = 100;
    c.apply(p);
    const CodedRun run = encodeFrames(p, frames);
    expectDecodesToTheReconstruction(run);
    const auto bricks = bricksOf(run.payloads);
    EXPECT_GT(bricks.size(), 6u);
    bool continued = false;
    for (const auto& b : bricks)
      continued |= b.gbh.entropyContinuationFlag;
    EXPECT_EQ(continued, p.sps.entropyContinuationEnabled);
  }
}

TEST(PredictiveSequence, QuantisersAndDuplicates)
{
  // The angular mode with coding scale 1 takes the plain quantiser:
  // without merging, the copies stay.
  auto frame = streetFrame(0);
  const size_t n = frame.getPointCount();
  frame.append(streetFrame(0));
  auto p = streetParams();
  p.gps.mergeDuplicatedPoints = false;
  CodedRun run = encodeFrames(p, {frame});
  expectDecodesToTheReconstruction(run);
  EXPECT_EQ(run.recon[0].cloud.getPointCount(), 2 * n);

  // With coding scale 0.5 the sampling quantiser keeps one point a cell.
  p.codingScale = 0.5;
  run = encodeFrames(p, {frame});
  expectDecodesToTheReconstruction(run);
  EXPECT_LE(run.recon[0].cloud.getPointCount(), n);
  EXPECT_GT(run.recon[0].cloud.getPointCount(), n / 2);
  // The reconstruction is in input units again, about the sequence origin.
  const auto box = run.recon[0].cloud.computeBoundingBox();
  const auto inputBox = frame.computeBoundingBox();
  const auto& origin = run.recon[0].outputOrigin;
  EXPECT_NEAR(box.max[0] + origin[0], inputBox.max[0], 4);
  EXPECT_NEAR(box.min[1] + origin[1], inputBox.min[1], 4);

  // Merged by the plain quantiser, then recoloured.
  p = streetParams(true);
  p.gps.mergeDuplicatedPoints = true;
  run = encodeFrames(p, {frame});
  expectDecodesToTheReconstruction(run);
  EXPECT_LE(run.recon[0].cloud.getPointCount(), n);
  EXPECT_GT(run.recon[0].cloud.getPointCount(), n - 10);
}

TEST(PredictiveSequence, FirstFrameDerivations)
{
  // Predictive geometry has no planar mode; the spherical axis weights
  // take a turn of 2^(A + 12) and the radius in its own unit.
  auto p = streetParams(true);
  p.gps.planarEnabled = true;
  p.gps.positionRadiusInvScaleLog2 = 2;
  p.gps.predGeomRadiusPredThreshold = 2048 >> 2;
  p.aps[0].spherical_coord_flag = true;
  p.attrSphericalMaxLog2 = 0;
  const CodedRun run = encodeFrames(p, {streetFrame(0)});
  expectDecodesToTheReconstruction(run);
  const auto& e = run.params;
  EXPECT_FALSE(e.gps.planarEnabled);
  const Vec3<int32_t> head = e.gps.lidarHeadPosition;
  const Vec3<int32_t> size = e.sps.seqSizeWhd;
  const int64_t r = std::max(
    {std::abs(int64_t(size[0] - 1) - head[0]), std::abs(int64_t(head[0])),
     std::abs(int64_t(head[1])), std::abs(int64_t(size[1] - 1) - head[1])});
  const Box3<int32_t> box{{0, 0, 0}, {int32_t(r >> 2), 1 << 17, kLasers - 1}};
  EXPECT_EQ(
    Vec3<int32_t>(
      e.aps[0].sphericalAxisWeights[0], e.aps[0].sphericalAxisWeights[1],
      e.aps[0].sphericalAxisWeights[2]),
    normalisedAxesWeights(box, 0));
}

// A far outlier: Cartesian trees code it; spherical radii beyond 32 bits
// stop the brick with a reason, a coarser radius unit codes them.
TEST(PredictiveSequence, FarOutlier)
{
  auto frame = streetFrame(0);
  const size_t n = frame.getPointCount();
  frame.resize(n + 1);
  frame[n] = {2000000000, 2000000000, 5};
  frame.getReflectance(n) = 7;

  auto p = streetParams();
  p.gps.angularEnabled = false;
  CodedRun run = encodeFrames(p, {frame});
  expectDecodesToTheReconstruction(run);
  EXPECT_EQ(run.recon[0].cloud.getPointCount(), n + 1);

  p = streetParams();
  PayloadCollector collector;
  ZELKOREncoder3 encoder;
  CloudFrame recon;
  testing::internal::CaptureStdout();
  try {
    encoder.compress(frame, &p, &collector, &recon);
    ADD_FAILURE() << "no error";
  }
  catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("beyond 32 bits"), std::string::npos) << e.what();
  }
  testing::internal::GetCapturedStdout();

  p = streetParams();
  p.gps.positionRadiusInvScaleLog2 = 1;
  p.gps.predGeomRadiusPredThreshold = 1024;
  run = encodeFrames(p, {frame});
  expectDecodesToTheReconstruction(run);
  EXPECT_EQ(run.recon[0].cloud.getPointCount(), n + 1);
}

TEST(PredictiveSequence, SphericalReflectanceWithInterPrediction)
{
  for (bool azimuthQuant : {false, true}) {
    SCOPED_TRACE(azimuthQuant);
    auto p = streetParams(azimuthQuant);
    enableInter(p);
    p.aps[0].spherical_coord_flag = true;
    p.aps[0].attributeInterPredictionEnabled = true;
    p.attrSphericalMaxLog2 = 10;
    const CodedRun run = encodeFrames(p, streetFrames(3, 60));
    expectDecodesToTheReconstruction(run);
    // The axis weights were derived on the first frame.
    const auto& w = run.params.aps[0].sphericalAxisWeights;
    EXPECT_TRUE(w[0] != 1 || w[1] != 1 || w[2] != 1);
  }
}

}  // namespace
}  // namespace zel
