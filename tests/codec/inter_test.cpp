// Inter-predicted sequences through the encoder and back through the
// decoder: geometry predicted from the previous frame moved by a global
// motion (from a motion file, searched, or as the header has it), and
// attributes predicted from the previous frame.  The decoder's frames must
// equal the encoder's reconstruction.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "app/app_test_util.h"
#include "attribute/raht/raht_test_util.h"
#include "codec/engine_fixture.h"
#include "codec/inter_fixture.h"
#include "syntax/io_hls.h"

namespace zel {
namespace {

using namespace test;
using kortest::TempDir;

// What one run of encodeFrames leaves behind. recon has one entry per input frame, in input order,
// while payloads holds the whole sequence in coding order. params is the encoder's copy after the
// last frame, so a test can read what the encoder stored there, such as the parsed motion file in
// interGeom.motion.
struct Coded {
  EncoderParams params;
  std::vector<CloudFrame> recon;
  std::vector<PayloadBuffer> payloads;
  std::string out;
};

// Every period-th frame is coded intra, as the encoding driver does.
Coded
encodeFrames(
  EncoderParams params, const std::vector<ZELPointSet3>& frames, int period,
  const std::string& motionPath = "")
{
  Coded run;
  PayloadCollector collector;
  // One encoder object serves the whole sequence, since an inter frame is predicted from a frame
  // this same object coded before. The motion path is set before the first compress call, which
  // may already read the file.
  ZELKOREncoder3 encoder;
  encoder.motionVectorPath = motionPath;
  // Standard output is captured from before the first frame until after the last. gtest allows one
  // such capture at a time, so a caller must not hold its own while calling this function.
  testing::internal::CaptureStdout();
  for (size_t i = 0; i < frames.size(); i++) {
    // With four frames, period 5 makes only frame 0 intra, period 2 makes frames 0 and 2 intra,
    // period 3 frames 0 and 3, and period 1 codes everything intra. A period of 0 would divide by
    // zero.
    encoder.interFrame = params.gps.interPredictionEnabled && i % size_t(period) != 0;
    CloudFrame recon;
    EXPECT_EQ(encoder.compress(frames[i], &params, &collector, &recon), 0);
    run.recon.push_back(recon);
  }
  run.out = testing::internal::GetCapturedStdout();
  run.payloads = collector.payloads;
  run.params = params;
  return run;
}

// Decodes the run and compares it frame by frame. The ASSERT macros leave only this function, so a
// calling test goes on after a failure here.
void
expectDecodesToTheReconstruction(const Coded& run, DecoderParams dp = DecoderParams())
{
  const auto d = decodeCaptured(run.payloads, dp);
  ASSERT_EQ(d.result, 0) << d.err;
  ASSERT_EQ(d.frames.size(), run.recon.size());
  for (size_t i = 0; i < d.frames.size(); i++) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const auto& a = run.recon[i].cloud;
    const auto& b = d.frames[i].cloud;
    // The order of the points counts too, not just the set of positions. The attribute comparisons
    // below go by index and would mean nothing if the two clouds were ordered differently.
    ASSERT_EQ(a.positions, b.positions);
    EXPECT_EQ(a.hasColors(), b.hasColors());
    if (a.hasColors()) {
      EXPECT_TRUE(a.colors == b.colors);
    }
    if (a.hasReflectances()) {
      EXPECT_EQ(a.reflectances, b.reflectances);
    }
  }
}

// RAHT as the program sets it up by default (prediction from neighbours
// and subnodes), with inter prediction of the given type and depth.
void
useRahtInter(EncoderParams& p, int type, int depthMinus1)
{
  // Parameter sets with another transform are passed over, so tests that loop over several
  // transforms can call this unconditionally. QpShiftOfInterSlices relies on it when it passes
  // type -1 together with the Pred transform.
  for (auto& aps : p.aps) {
    if (aps.transformType != AttributeEncoding::RAHT)
      continue;
    // Only the two groups of RAHT settings are copied from this set. Everything else, the
    // quantisation included, stays as the caller configured it in p.
    const AttributeParameterSet defaults = rahtAps(22);
    aps.rahtExtension = defaults.rahtExtension;
    aps.rahtPredParams = defaults.rahtPredParams;
    aps.rahtInterPredictionType = type;
    aps.rahtInterPredictionDepthMinus1 = depthMinus1;
  }
}

// A scene of a sphere and scattered points whose frames each turn by deg
// degrees about the z axis through the coordinate origin and then move by
// t, colours and reflectances staying with their points.  The sequence's
// box is the first frame's: later frames must move up, or they would be
// cut at its lower corner.
struct Scene {
  std::vector<ZELPointSet3> frames;
  double deg;
  Vec3<double> t;
};

// Builds count frames, frame k being the base cloud after k steps of the same motion. Point i is
// the same point in all of them, because only the positions change and the attributes come with
// the copy of base.
Scene
movingScene(int count, Vec3<int> origin, double deg, Vec3<double> t)
{
  ZELPointSet3 base = sphereCloud(14, origin + Vec3<int>(20, 20, 20));
  base.append(randomCloud(300, 60, 5, origin));
  std::vector<Vec3<double>> pos;
  for (const auto& p : base.positions)
    pos.push_back({double(p[0]), double(p[1]), double(p[2])});
  const double c = std::cos(deg * M_PI / 180), s = std::sin(deg * M_PI / 180);
  Scene scene{{}, deg, t};
  for (int k = 0; k < count; k++) {
    // The exact positions stay in pos as doubles and are rounded only into the frame's copy.
    // Moving the rounded points instead would add up a new rounding error with each frame, and the
    // motion file would no longer describe the scene.
    ZELPointSet3 f = base;
    for (size_t i = 0; i < pos.size(); i++)
      for (int a = 0; a < 3; a++)
        f[i][a] = int(std::lround(pos[i][a]));
    scene.frames.push_back(f);
    // The move comes after the frame is stored, so frame 0 is the base cloud itself. The right
    // side is complete before p is assigned, so the second component still sees the old p[0]. With
    // -1 degree and t = (3, 2, 1), the corner (-500, 1000, 200) goes to about (-479.5, 1010.6,
    // 201), higher on all three axes as the sequence's box requires.
    for (auto& p : pos)
      p = {c * p[0] - s * p[1] + t[0], s * p[0] + c * p[1] + t[1], p[2] + t[2]};
  }
  return scene;
}

// The scene's motion as a motion file, one entry per frame.
std::string
motionFile(const TempDir& dir, const Scene& scene, Vec3<double> t, double upper, double lower)
{
  // The matrix must have the same signs as the update in movingScene, or prediction would turn the
  // reference the wrong way. The translation is a parameter apart from scene.t so that a test can
  // write a motion the scene does not make.
  const double c = std::cos(scene.deg * M_PI / 180), s = std::sin(scene.deg * M_PI / 180);
  std::string text;
  for (size_t k = 0; k < scene.frames.size(); k++) {
    // The fourteen numbers of an entry in the order the parser takes them: the matrix row by row,
    // the translation, then the upper and the lower bound. The scene repeats one motion, so the
    // lines are identical.
    for (double v : {c, -s, 0.0, s, c, 0.0, 0.0, 0.0, 1.0, t[0], t[1], t[2], upper, lower})
      text += std::to_string(v) + " ";
    text += "\n";
  }
  // The name is fixed, so a second call with the same directory replaces the earlier file. A loop
  // over several motions must finish encoding with one before it writes the next.
  return dir.write("motion.txt", text);
}

}  // namespace

// One way of predicting a sequence of four frames.
struct WayOfPredicting {
  // This text also becomes the name of the test instance, after its punctuation and spaces have
  // been replaced.
  const char* what;
  // Runs on parameters that interParams has already filled for attrs, so whatever it sets
  // overrides those defaults.
  std::function<void(EncoderParams&)> setUp;
  bool moving;    // the turning scene away from the origin, else a still one
  bool withFile;  // the scene's motion file
  int period;
  // Must not be empty: the test looks at the transform of the first entry to decide whether the
  // attribute bricks have to follow the frame's inter flag.
  std::vector<AttrConfig> attrs;
};

// Builds the list anew on each call. The test body, the instance count and the instance names
// index it separately, so the order and length must not depend on anything that changes between
// calls.
std::vector<WayOfPredicting>
waysOfPredicting()
{
  using E = AttributeEncoding;
  const std::vector<AttrConfig> both = {
    {Attr::Colour, E::Pred, 16, 2}, {Attr::Reflectance, E::Pred, 10, 2}};
  // The returned function outlives this call, so it holds src and lpu by value. The same goes for
  // rahtInter below, which also keeps a copy of the geometry function it wraps.
  auto gm = [](Src src, int lpu) {
    return [=](EncoderParams& p) { useGlobalMotion(p, src, lpu); };
  };
  auto slices = [](EncoderParams& p) {
    p.partition.partitionMethod = PartitionMethod::NPointSpans;
    p.partition.sliceMaxPoints = 900;
    p.partition.sliceMinPoints = 200;
  };
  // RAHT inter prediction of a type and depth on top of a way of
  // predicting the geometry.
  const std::vector<AttrConfig> raht = {
    {Attr::Colour, E::RAHT, 22}, {Attr::Reflectance, E::RAHT, 16}};
  auto rahtInter = [](int type, int depthMinus1, std::function<void(EncoderParams&)> geometry) {
    return [=](EncoderParams& p) {
      geometry(p);
      useRahtInter(p, type, depthMinus1);
    };
  };
  auto none = [](EncoderParams&) {};
  return {
    {"without global motion", [](EncoderParams&) {}, false, false, 5, both},
    {"file, road and objects", gm(Src::ExternalGMSrc, 0), true, true, 5, both},
    {"file, at the coordinate origin", gm(Src::ExternalGMSrc, 0), false, true, 5, both},
    {"file, cuboids", gm(Src::ExternalGMSrc, 1), true, true, 5, both},
    {"search, road and objects", gm(Src::InternalLMSGMSrc, 0), true, false, 5, both},
    {"search, cuboids", gm(Src::InternalLMSGMSrc, 1), true, false, 5, both},
    {"search with a file for its bands", gm(Src::InternalLMSGMSrc, 0), true, true, 5, both},
    {"header motion", gm(Src::InternalICPGMSrc, 0), true, false, 5, both},
    {"random access period 2", gm(Src::ExternalGMSrc, 0), true, true, 2, both},
    {"random access period 3", [](EncoderParams&) {}, true, false, 3, both},
    {"several slices",
     [=](EncoderParams& p) {
       useGlobalMotion(p, Src::ExternalGMSrc, 1);
       slices(p);
     },
     true, true, 5, both},
    {"entropy continuation",
     [=](EncoderParams& p) {
       p.sps.entropyContinuationEnabled = true;
       slices(p);
     },
     true, false, 5, both},
    {"inter entropy continuation",
     [](EncoderParams& p) {
       // Under period 3 the four frames run intra, inter, inter, intra. This way the case covers
       // an inter frame after an intra one, an inter frame after an inter one, and an intra frame
       // after an inter one.
       p.sps.InterEntropyContinuationEnabled = true;
       useGlobalMotion(p, Src::InternalLMSGMSrc, 0);
     },
     true, false, 3, both},
    {"lifting", gm(Src::ExternalGMSrc, 0), true, true, 5,
     {{Attr::Colour, E::Lift, 22, 3}, {Attr::Reflectance, E::Lift, 4, 2}}},
    {"chunked bypass stream and streams",
     [](EncoderParams& p) {
       useGlobalMotion(p, Src::ExternalGMSrc, 1);
       p.sps.cabac_bypass_stream_enabled_flag = true;
       p.sps.bypassBinCodingWithoutProbUpdate = false;
       p.gbh.numExtraOctreeStreamLevels = 2;
     },
     true, true, 5, both},
    {"RAHT type 0 without global motion", rahtInter(0, 2, none), false, false, 5, raht},
    {"RAHT type 1 without global motion", rahtInter(1, 3, none), false, false, 5, raht},
    {"RAHT type 0, file, period 2", rahtInter(0, 1, gm(Src::ExternalGMSrc, 0)), true, true, 2,
     raht},
    {"RAHT type 1, file, cuboids, period 3", rahtInter(1, 4, gm(Src::ExternalGMSrc, 1)), true,
     true, 3, raht},
    {"RAHT type 0, search, several slices",
     rahtInter(0, 3,
               [=](EncoderParams& p) {
                 useGlobalMotion(p, Src::InternalLMSGMSrc, 0);
                 slices(p);
               }),
     true, false, 3, raht},
    {"RAHT type 1, search, cuboids, several slices",
     rahtInter(1, 3,
               [=](EncoderParams& p) {
                 useGlobalMotion(p, Src::InternalLMSGMSrc, 1);
                 slices(p);
               }),
     true, false, 5, raht},
    {"RAHT type 0, entropy continuation",
     rahtInter(0, 2,
               [=](EncoderParams& p) {
                 p.sps.entropyContinuationEnabled = true;
                 slices(p);
               }),
     true, false, 5, raht},
    {"RAHT type 1, inter entropy continuation",
     rahtInter(1, 3,
               [](EncoderParams& p) {
                 p.sps.InterEntropyContinuationEnabled = true;
                 useGlobalMotion(p, Src::InternalLMSGMSrc, 0);
               }),
     true, false, 3, raht},
  };
}

class InterWays : public ::testing::TestWithParam<int> {};

TEST_P(InterWays, DecodedFramesAreTheReconstruction)
{
  // This has to be a copy. The list is a temporary that ends with the statement, and a reference
  // to its element would dangle.
  const WayOfPredicting c = waysOfPredicting()[size_t(GetParam())];
  TempDir dir;
  const Scene scene = c.moving ? movingScene(4, {-500, 1000, 200}, -1.0, {3, 2, 1})
                               : movingScene(4, {0, 0, 0}, 0.0, {0, 0, 0});
  // An upper bound of -1 under a lower bound of 0 is the empty road band. An empty path stands for
  // no motion file.
  const std::string file = c.withFile ? motionFile(dir, scene, scene.t, -1, 0) : "";
  auto params = interParams(c.attrs);
  c.setUp(params);
  const Coded run = encodeFrames(params, scene.frames, c.period, file);
  // The file has an entry for each frame, so no lookup may run past its end. The message would
  // betray a wrong frame index even where the stream still decodes.
  EXPECT_EQ(run.out.find("Accessing unassigned values"), std::string::npos);
  expectDecodesToTheReconstruction(run);
  const Headers h = headersOf(run.payloads);
  // One expected flag per geometry brick rather than per frame, since a frame may have several
  // slices. With period 3 and two slices a frame, the frame numbers 0 0 1 1 2 2 3 3 give two
  // false, four true and two false.
  std::vector<bool> expected;
  for (size_t f : h.geometryFrame)
    expected.push_back(f % size_t(c.period) != 0);
  EXPECT_EQ(interFlags(h), expected);
  EXPECT_EQ(h.geometryFrame.back(), scene.frames.size() - 1);
  // RAHT bricks follow the frame's flag whatever the motion.
  if (c.attrs[0].transform == AttributeEncoding::RAHT)
    for (size_t i = 0; i < h.attributes.size(); i++) {
      // attributeSlice leads from an attribute brick to its geometry brick, whose expected flag it
      // must share. The other transforms are not checked here because their flag also depends on
      // the size of the motion.
      EXPECT_EQ(h.attributes[i].attrInterPredFlag, expected[h.attributeSlice[i]]) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
  InterSequence, InterWays, ::testing::Range(0, int(waysOfPredicting().size())),
  [](const ::testing::TestParamInfo<int>& info) {
    // gtest allows only letters, digits and underscores in a name and requires names to be unique.
    // "file, cuboids" becomes "file__cuboids", so two descriptions that differ only in punctuation
    // would clash.
    std::string name = waysOfPredicting()[size_t(info.param)].what;
    for (auto& ch : name)
      if (!std::isalnum(static_cast<unsigned char>(ch)))
        ch = '_';
    return name;
  });

TEST(InterSequence, TheFileMotionIsTheScenes)
{
  // A turning scene away from the origin: the motion of the file, about
  // the coordinate origin, lines the reference up with the frame.
  TempDir dir;
  const Scene scene = movingScene(3, {-800, 600, 100}, -2.0, {5, 4, 0});
  const std::string file = motionFile(dir, scene, scene.t, -1, 0);
  auto params = interParams();
  // The baseline without global motion. encodeFrames works on its own copy, so params is unchanged
  // when the global motion is switched on for the second run.
  const Coded plain = encodeFrames(params, scene.frames, 5);
  useGlobalMotion(params, Src::ExternalGMSrc, 0);
  const Coded moved = encodeFrames(params, scene.frames, 5, file);
  expectDecodesToTheReconstruction(moved);
  const Headers a = headersOf(plain.payloads), b = headersOf(moved.payloads);
  // Frame 1 is coded with entry 0, as an entry describes the motion from its own frame into the
  // next one.
  EXPECT_EQ(b.geometry[1].gmMatrix, moved.params.interGeom.motion.fixedPointMatrices[0]);
  EXPECT_EQ(b.geometry[1].gmTranslation[0], 5);
  // Frame 0 is intra in both runs and is left out. The comparison asks for less than three
  // quarters of the baseline in whole numbers: against 1000 bytes without global motion, the moved
  // frame must stay below 750.
  for (size_t i = 1; i < 3; i++)
    EXPECT_LT(b.geometryBytes[i] * 4, a.geometryBytes[i] * 3) << i;
}

TEST(InterSequence, AttributeInterPredictionFollowsTheMotion)
{
  // The motion test of attribute inter prediction: a translation under
  // attrInterPredTranslationThresh with no rotation allows it.
  TempDir dir;
  const Scene still = movingScene(2, {0, 0, 0}, 0.0, {0, 0, 0});
  // RAHT follows the frame whatever the motion.
  for (auto transform : {AttributeEncoding::Pred, AttributeEncoding::RAHT}) {
    // The limit itself no longer allows prediction: 999 passes and 1000 does not. The scene stands
    // still, so the larger translations describe it badly, but encoder and decoder must agree on
    // them all the same.
    for (double tx : {5.0, 999.0, 1000.0}) {
      SCOPED_TRACE(std::to_string(int(transform)) + " " + std::to_string(tx));
      const std::string file = motionFile(dir, still, {tx, 0, 0}, -1, 0);
      auto params = interParams({{Attr::Reflectance, transform, 4, 2}});
      useGlobalMotion(params, Src::ExternalGMSrc, 0);
      useRahtInter(params, 1, 3);
      const Coded run = encodeFrames(params, still.frames, 5, file);
      expectDecodesToTheReconstruction(run);
      const Headers h = headersOf(run.payloads);
      ASSERT_EQ(h.attributes.size(), 2u);
      EXPECT_FALSE(h.attributes[0].attrInterPredFlag);
      EXPECT_EQ(h.attributes[1].attrInterPredFlag,
                transform == AttributeEncoding::RAHT || tx < 1000);
    }
  }
}

TEST(InterSequence, SliceDecisionBetweenIntraAndInterAttributes)
{
  // Reflectances that stay with their points predict well from the
  // previous frame; after a frame of noise the slice is coded intra.
  const Scene still = movingScene(2, {0, 0, 0}, 0.0, {0, 0, 0});
  for (bool related : {true, false}) {
    SCOPED_TRACE(related ? "related" : "unrelated");
    auto frames = still.frames;
    // Only the reference frame gets the noise, and the second frame keeps its own values. As 7919
    // is 239 modulo 256, the values run 0, 239, 222, 205 and so on, the same in every run of the
    // test.
    if (!related)
      for (size_t i = 0; i < frames[0].getPointCount(); i++)
        frames[0].getReflectance(i) = uint16_t((i * 7919) & 255);
    auto params = interParams({{Attr::Reflectance, AttributeEncoding::Pred, 4, 2}});
    params.attributeParams[0].attrInterIntraSliceRDO = true;
    const Coded run = encodeFrames(params, frames, 5);
    expectDecodesToTheReconstruction(run);
    const Headers h = headersOf(run.payloads);
    EXPECT_EQ(h.attributes[1].attrInterPredFlag, related);
  }
}

TEST(InterSequence, QpShiftOfInterSlices)
{
  const Scene still = movingScene(3, {0, 0, 0}, 0.0, {0, 0, 0});
  // Type -1 stands for the Pred transform, and 0 and 1 for the RAHT inter prediction types.
  for (int type : {-1, 0, 1}) {
    SCOPED_TRACE(type < 0 ? "prediction" : "RAHT type " + std::to_string(type));
    std::vector<size_t> sizes;
    for (bool deltas : {true, false}) {
      for (int shift : {0, 6}) {
        SCOPED_TRACE(std::to_string(deltas) + " " + std::to_string(shift));
        auto params = interParams(
          {{Attr::Colour, type < 0 ? AttributeEncoding::Pred : AttributeEncoding::RAHT, 16, 2}});
        useRahtInter(params, type, 3);
        params.aps[0].aps_slice_qp_deltas_present_flag = deltas;
        params.aps[0].QPShiftStep = shift;
        // Period 2 makes the three frames intra, inter, intra, so brick 1 is the only inter one
        // and the only one that may carry a QP delta.
        const Coded run = encodeFrames(params, still.frames, 2);
        expectDecodesToTheReconstruction(run);
        const Headers h = headersOf(run.payloads);
        ASSERT_EQ(h.attributes.size(), 3u);
        for (size_t i = 0; i < 3; i++)
          EXPECT_EQ(h.attributes[i].attrQpDeltaLuma, deltas && i == 1 ? shift : 0) << i;
        // The loops fill sizes in this order: deltas with shift 0, deltas with shift 6, no deltas
        // with shift 0, no deltas with shift 6. The comparisons after the loops depend on it: the
        // first pair must shrink with the coarser quantiser, the second must not change.
        sizes.push_back(h.attributeBytes[1]);
      }
    }
    // Only the slice QP deltas carry the shift.
    EXPECT_LT(sizes[1], sizes[0]);
    EXPECT_EQ(sizes[2], sizes[3]);
  }
}

TEST(InterSequence, RahtInterFramesOfANearlyStillSceneCostLess)
{
  // The scene as it stands, and with a few points gone and a few values
  // changed in every later frame.
  const Scene still = movingScene(4, {0, 0, 0}, 0.0, {0, 0, 0});
  auto nearly = still.frames;
  for (size_t f = 1; f < nearly.size(); f++) {
    auto& c = nearly[f];
    // Starting at f changes other points in each frame: 1, 41, 81 in frame 1 and 2, 42, 82 in
    // frame 2. Flipping the bit of value 16 moves a colour by exactly 16 up or down and cannot
    // push an 8-bit value out of range.
    for (size_t i = f; i < c.getPointCount(); i += 40) {
      c.getReflectance(i) = uint16_t(c.getReflectance(i) + 9);
      c.getColor(i)[0] = uint16_t(c.getColor(i)[0] ^ 16);
    }
    // The same range goes from all three arrays, or the remaining points would take on the
    // attributes of others. Frame f loses points 100f to 100f + 29, so frame 3 needs at least 330
    // points.
    c.positions.erase(c.positions.begin() + 100 * long(f), c.positions.begin() + 100 * long(f) + 30);
    c.colors.erase(c.colors.begin() + 100 * long(f), c.colors.begin() + 100 * long(f) + 30);
    c.reflectances.erase(
      c.reflectances.begin() + 100 * long(f), c.reflectances.begin() + 100 * long(f) + 30);
  }
  for (const bool changed : {false, true}) {
    const auto* frames = changed ? &nearly : &still.frames;
    for (int type : {0, 1}) {
      SCOPED_TRACE(std::string(changed ? "nearly still" : "still") + ", type "
                   + std::to_string(type));
      auto params = interParams(
        {{Attr::Colour, AttributeEncoding::RAHT, 22}, {Attr::Reflectance, AttributeEncoding::RAHT, 16}});
      useRahtInter(params, type, 3);
      const Coded inter = encodeFrames(params, *frames, 5);
      const Coded intra = encodeFrames(params, *frames, 1);
      expectDecodesToTheReconstruction(inter);
      const Headers a = headersOf(inter.payloads), b = headersOf(intra.payloads);
      // Four frames with two attributes each. Bricks 0 and 1 belong to the first frame, which is
      // intra in both runs, and after them even indices are colour and odd ones reflectance.
      ASSERT_EQ(a.attributes.size(), 8u);
      // Geometry apart, the intra run differs only in its attribute bricks.
      for (size_t i = 2; i < 8; i++) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(a.attributes[i].attrInterPredFlag);
        EXPECT_FALSE(b.attributes[i].attrInterPredFlag);
        // Colour under type 1 has only its root DC predicted.
        if (type == 1 && i % 2 == 0) {
          EXPECT_LE(a.attributeBytes[i], b.attributeBytes[i]);
        } else {
          EXPECT_LT(a.attributeBytes[i], b.attributeBytes[i]);
        }
      }
    }
  }
}

TEST(InterSequence, SphericalAttributesOfAnAngularOctree)
{
  std::vector<double> elevations;
  for (int l = 0; l < 8; l++)
    elevations.push_back((-10.0 + 3.0 * l) * M_PI / 180);
  const Vec3<int> head(3000, 3000, 1000);
  std::vector<ZELPointSet3> frames;
  for (int f = 0; f < 3; f++) {
    ZELPointSet3 cloud;
    cloud.setReflectancesPresent(true);
    for (double theta : elevations)
      for (int i = 0; i < 200; i++) {
        // Each frame turns the scan by 0.002 radians, a small part of the 0.031 between
        // neighbouring points, and the positions also shift by 2 in x. The frames thus resemble
        // each other without being equal.
        const double phi = 2 * M_PI * i / 200 + 0.002 * f;
        const double r = 800 + 200 * std::sin(3 * phi);
        const size_t n = cloud.getPointCount();
        cloud.resize(n + 1);
        cloud[n] = {
          head[0] + int(std::lround(r * std::cos(phi))) + 2 * f,
          head[1] + int(std::lround(r * std::sin(phi))),
          head[2] + int(std::lround(r * std::tan(theta)))};
        cloud.getReflectance(n) = uint16_t(int(r) & 255);
      }
    frames.push_back(cloud);
  }
  auto params = interParams({{Attr::Reflectance, AttributeEncoding::Pred, 10, 2}});
  auto& gps = params.gps;
  gps.angularEnabled = true;
  gps.lidarHeadPosition = head;
  gps.predGeomAzimuthQuantization = true;
  for (double theta : elevations) {
    // The tangent is stored in units of 1 / 262144: the lowest elevation, -10 degrees, gives
    // -46223. The three laser lists grow together, and their length must match the 8 set in
    // numLasers below.
    gps.lasersTheta.push_back(int(std::lround(std::tan(theta) * 262144)));
    gps.lasersZ.push_back(0);
    gps.lasersNumPhiPerTurn.push_back(200);
  }
  params.numLasers = 8;
  params.octree.qtbt.angularEnabled = true;
  params.octree.qtbt.angularMaxNodeMinDimLog2ToSplitZ = 8;
  params.octree.qtbt.angularMaxDiffToSplitZ = 1;
  params.aps[0].spherical_coord_flag = true;
  const Coded run = encodeFrames(params, frames, 5);
  expectDecodesToTheReconstruction(run);
  const Headers h = headersOf(run.payloads);
  // Frame 2 is checked because its reference is itself an inter frame.
  EXPECT_TRUE(h.geometry[2].interPredFlag);
  EXPECT_TRUE(h.attributes[2].attrInterPredFlag);
}

TEST(InterSequence, MissingMotionEntriesAreTheIdentity)
{
  // A file of one frame for three: the third frame reports the missing
  // entry and codes with the identity.
  TempDir dir;
  const Scene scene = movingScene(3, {-500, 1000, 200}, -1.0, {3, 2, 1});
  // The second line has thirteen numbers before the word that stops the reading, so it is not a
  // whole frame and only the first entry counts.
  const std::string file = dir.write(
    "short.txt", "1 0 0 0 1 0 0 0 1 3 2 1 -1 0\n1 0 0 0 1 0 0 0 1 3 2 1 -1 stop");
  auto params = interParams();
  useGlobalMotion(params, Src::ExternalGMSrc, 0);
  const Coded run = encodeFrames(params, scene.frames, 5, file);
  // The first and the last occurrence coincide, so the message appears at most once. Both searches
  // also agree when it is absent, which is why the next check is needed.
  EXPECT_EQ(run.out.find("Accessing unassigned values"), run.out.rfind("Accessing unassigned values"));
  EXPECT_NE(run.out.find("Accessing unassigned values"), std::string::npos);
  expectDecodesToTheReconstruction(run);
  const Headers h = headersOf(run.payloads);
  EXPECT_EQ(h.geometry[1].gmTranslation[0], 3);
  EXPECT_EQ(h.geometry[2].gmTranslation[0], 0);
  EXPECT_EQ(h.geometry[2].gmMatrix, GeometryBrickHeader::identityMatrix());
  // The band of the missing entry is the last one stored.
  EXPECT_EQ(h.geometry[2].gmThresholds[0], -1);
  EXPECT_EQ(h.geometry[2].gmThresholds[1], 0);
}

TEST(InterSequence, MotionFilesThatCannotBeUsed)
{
  TempDir dir;
  const Scene scene = movingScene(2, {0, 0, 0}, 0.0, {0, 0, 0});
  struct Case {
    std::string path;
    const char* message;
  } cases[] = {
    {dir.file("missing.txt"), "motionVectorPath: cannot read the motion file"},
    {dir.write("short.txt", "1 0 0 0 1 0 0 0 1 3 -2 1 -1"), "holds no whole frame"},
    {dir.write("huge.txt", "1e30 0 0 0 1 0 0 0 1 3 -2 1 -1 0"), "frame 0: value 1e+30"},
  };
  for (const auto& c : cases) {
    auto params = interParams();
    useGlobalMotion(params, Src::ExternalGMSrc, 0);
    // A fresh encoder and fresh parameters for each case, because a motion file is read only once
    // and an earlier case must not decide a later one.
    ZELKOREncoder3 encoder;
    encoder.motionVectorPath = c.path;
    PayloadCollector collector;
    CloudFrame recon;
    // The encoder is driven directly because compress is expected to throw. The capture is closed
    // after the catch block, which both the throwing and the returning path reach.
    testing::internal::CaptureStdout();
    try {
      encoder.compress(scene.frames[0], &params, &collector, &recon);
      ADD_FAILURE() << "no error for " << c.path;
    }
    catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    testing::internal::GetCapturedStdout();
  }
}

TEST(InterSequence, PartialDecodingOfInterFramesIsRefused)
{
  // Levels skipped in the inter frame itself, or only in its reference
  // (the point limit spares the small second frame).
  const Scene still = movingScene(2, {0, 0, 0}, 0.0, {0, 0, 0});
  auto frames = still.frames;
  // Forty points stay under the limit of 50 used below, so in that case only the first frame loses
  // levels and the second is refused on account of its reference.
  frames[1].resize(40);
  auto params = interParams();
  params.gps.pointCountMetadata = true;
  const Coded run = encodeFrames(params, frames, 5);
  for (int how : {0, 1}) {
    DecoderParams dp;
    if (how)
      dp.decodeMaxPoints = 50;
    else
      dp.skipOctreeLayers = 1;
    FrameCollector sink;
    ZELKORDecoder3 decoder(dp);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int result = 0;
    for (const auto& buf : run.payloads)
      if (!result)
        result = decoder.decompress(&buf, &sink);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -1);
    EXPECT_NE(err.find("octree levels skipped"), std::string::npos) << err;
    // The refusal must name its cause: the reference is mentioned when the point limit coarsened
    // it, and not when the inter frame itself skips a level.
    EXPECT_EQ(err.find("reference frame was decoded") != std::string::npos, how == 1) << err;
    // The intra frame was decoded, coarser.
    EXPECT_EQ(sink.frames.size(), 1u);
  }
}

}  // namespace zel

namespace zel {
namespace {

int
decodeAll(const std::vector<PayloadBuffer>& payloads, std::string* err = nullptr)
{
  auto d = decodeCaptured(payloads);
  if (err)
    *err = std::move(d.err);
  return d.result;
}

}  // namespace

TEST(InterSequence, DamagedStreamsFailCleanly)
{
  TempDir dir;
  const Scene scene = movingScene(3, {-500, 1000, 200}, -1.0, {3, 2, 1});
  const std::string file = motionFile(dir, scene, scene.t, -1, 0);
  auto params = interParams({{Attr::Reflectance, AttributeEncoding::Pred, 4, 2}});
  useGlobalMotion(params, Src::ExternalGMSrc, 1);
  const Coded run = encodeFrames(params, scene.frames, 5, file);
  ASSERT_EQ(decodeAll(run.payloads), 0);

  // A fixed seed makes the damage repeatable. The generator runs on through the trials, so a
  // change in the number of bricks or trials also changes the damage done later.
  std::mt19937 rng(3);
  for (size_t i = 0; i < run.payloads.size(); i++) {
    if (run.payloads[i].type != kGeometryBrick && run.payloads[i].type != kAttributeBrick)
      continue;
    for (int trial = 0; trial < 6; trial++) {
      auto payloads = run.payloads;
      payloads[i] = damaged(payloads[i], trial, rng);
      const int r = decodeAll(payloads);
      // Damage may leave a stream that still decodes, so success is accepted along with the
      // ordinary error. An escaping exception or another return value fails the test.
      EXPECT_TRUE(r == 0 || r == -1) << r;
    }
  }

  // A sequence parameter set that keeps no references: the inter bricks
  // cannot be decoded.
  auto payloads = run.payloads;
  for (auto& buf : payloads) {
    if (buf.type != kSequenceParameterSet)
      continue;
    // Only this one flag changes; the bricks stay as they were coded and still call for a
    // reference the decoder now does not keep.
    auto sps = parseSps(buf);
    sps.seqInterPredictionEnabled = false;
    buf = write(sps);
  }
  std::string err;
  EXPECT_EQ(decodeAll(payloads, &err), -1);
  EXPECT_NE(err.find("without a reference frame"), std::string::npos) << err;

  // The encoder codes no inter brick when the sequence keeps no
  // references.
  params.sps.seqInterPredictionEnabled = false;
  params.gps.globalMotionEnabled = false;
  // interPredictionEnabled is still set, so encodeFrames goes on requesting inter for frames 1 and
  // 2. The flags checked below are false only if the encoder itself declines the request.
  const Coded intra = encodeFrames(params, scene.frames, 5, file);
  EXPECT_EQ(interFlags(headersOf(intra.payloads)), std::vector<bool>(3, false));
  EXPECT_EQ(decodeAll(intra.payloads), 0);
}

}  // namespace zel
