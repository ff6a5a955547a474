// Predictive bricks through the decoder engine: bricks made with the
// header writer and the element writers, several frames with the inter
// reference, entropy continuation, spherical attributes, damaged bricks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "attribute/AttributeEncoder.h"
#include "codec/decoder.h"
#include "codec/engine_common.h"
#include "codec/engine_fixture.h"
#include "geometry/predictive/pred_geom_test_util.h"
#include "syntax/io_hls.h"

namespace zel {
namespace {

using namespace test;

using Points = std::vector<Vec3<int32_t>>;

// A stream of predictive bricks under one sequence and geometry parameter
// set, as the parser will hand them to the decoder.
struct PredStream {
  SequenceParameterSet sps;
  GeometryParameterSet gps;
  std::vector<AttributeParameterSet> aps;
  std::vector<PayloadBuffer> payloads;

  PredStream()
  {
    sps.frameCtrLsbBits = 8;
    sps.bypassBinCodingWithoutProbUpdate = true;
  }

  void parameterSets()
  {
    payloads.push_back(write(sps));
    payloads.push_back(write(sps, gps));
    for (const auto& a : aps)
      payloads.push_back(write(sps, a));
  }

  // A brick of the given trees; ctx carries the entropy state over when
  // the header continues it.
  void brick(
    GeometryBrickHeader gbh, const std::vector<Tree>& trees, PredGeomContexts* ctx = nullptr)
  {
    gbh.footer.pointCountMinus1 = int(pointCount(trees)) - 1;
    PayloadBuffer buf(kGeometryBrick);
    write(sps, gps, gbh, &buf);
    PredGeomContexts fresh;
    PredGeomContexts& c = ctx ? *ctx : fresh;
    const auto data = writeForest(
      predGeomSettings(gps, gbh), trees, gbh.interPredFlag, gps.globalMotionEnabled, c,
      {sps.cabac_bypass_stream_enabled_flag, sps.bypassBinCodingWithoutProbUpdate});
    buf.insert(buf.end(), data.begin(), data.end());
    write(gps, gbh, gbh.footer, &buf);
    payloads.push_back(buf);
  }
};

struct Decoded {
  std::vector<int> results;
  std::vector<CloudFrame> frames;
  std::string out, err;
};

// Decodes the payloads and the end of the stream, stopping at the first
// failure; standard output and error are kept.
Decoded
decodeStream(const std::vector<PayloadBuffer>& payloads)
{
  Decoded d;
  FrameCollector sink;
  ZELKORDecoder3 decoder{DecoderParams()};
  std::ostringstream out, err;
  auto* coutBuf = std::cout.rdbuf(out.rdbuf());
  auto* cerrBuf = std::cerr.rdbuf(err.rdbuf());
  for (const auto& buf : payloads) {
    d.results.push_back(decoder.decompress(&buf, &sink));
    if (d.results.back())
      break;
  }
  if (d.results.back() == 0)
    d.results.push_back(decoder.decompress(nullptr, &sink));
  std::cout.rdbuf(coutBuf);
  std::cerr.rdbuf(cerrBuf);
  d.out = out.str();
  d.err = err.str();
  d.frames = sink.frames;
  return d;
}

bool
allAccepted(const Decoded& d)
{
  return std::all_of(d.results.begin(), d.results.end(), [](int r) { return r == 0; });
}

int
count(const std::string& text, const std::string& what)
{
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    n++;
  return n;
}

// A = 0 (a turn is 4096), R = 0, speed 16 (a quarter turn is 64 steps);
// laser 0 level with the head at (1000, 1000, 100), laser 1 at a slope of
// 1/8 (height r3(rho)).
GeometryParameterSet
lidarGps()
{
  GeometryParameterSet gps;
  gps.geomTreeType = true;
  gps.angularEnabled = true;
  gps.lidarHeadPosition = {1000, 1000, 100};
  gps.lasersTheta = {0, 32768};
  gps.lasersZ = {0, 0};
  gps.positionAzimuthSpeedMinus1 = 15;
  gps.secondaryResidualDisabled = true;
  return gps;
}

GeometryBrickHeader
brickHeader(int frame, int sliceId, bool inter)
{
  GeometryBrickHeader gbh;
  gbh.frameCtrLsb = frame;
  gbh.sliceId = sliceId;
  gbh.interPredFlag = inter;
  for (int k = 0; k < 3; k++)
    gbh.predGeomResidualBits[k] = 4;
  return gbh;
}

TEST(PredGeomEngine, ThreeFramesWithGlobalMotion)
{
  PredStream s;
  s.sps.seqInterPredictionEnabled = true;
  s.gps = lidarGps();
  s.gps.interPredictionEnabled = true;
  s.gps.globalMotionEnabled = true;
  s.parameterSets();

  // Frame 0, intra: laser 0 at azimuths 0 and half a turn, laser 1 at 0.
  s.brick(
    brickHeader(0, 0, false),
    {{angularNode(1, 1, 0, {100, 0, 0}), angularNode(0, 1, 128, {20, 0, 0})},
     {angularNode(0, 1, 0, {80, 0, 1})}});

  // Frame 1 moves by (10, 0, 0) (no band stays: lower above upper).  The
  // moved frame 0: laser 0 (110, 0) and (110, 2048), laser 1 (90, 0).
  auto gbh = brickHeader(1, 0, true);
  gbh.predGeomMotionPresent = true;
  gbh.gmTranslation[0] = 10;
  gbh.gmThresholds[0] = -10;
  gbh.gmThresholds[1] = 10;
  s.brick(
    gbh,
    {{angularNode(1, 1, -64, {95, 0, 0}),
      // Index 0 after -1024: frame 0's (100, 0, 0), plus 1.
      interNode(1, 0, {1, 0, 0}),
      // Index 2 after 0: the moved (110, 2048, 0), on the parent's grid.
      interNode(0, 2, {0, 0, 0})}});
  // A second slice of frame 1 still predicts from frame 0: index 2 after
  // (-1024, laser 1) finds the moved (90, 0, 1).
  gbh.sliceId = 1;
  s.brick(gbh, {{angularNode(1, 1, -64, {85, 0, 1}), interNode(0, 2, {0, 0, 0})}});

  // Frame 2 comes without motion: indexes 2 and 3 use frame 0 as it was,
  // indexes 0 and 1 frame 1.
  gbh = brickHeader(2, 0, true);
  s.brick(
    gbh,
    {{angularNode(1, 1, -64, {50, 0, 0}),
      interNode(1, 0, {0, 0, 0}),   // frame 1's (101, 0, 0)
      interNode(1, 2, {0, 0, 0}),   // frame 0's (120, 2048, 0), not moved
      interNode(0, 1, {7, 0, 0})}});  // nothing after 2048: (0, 0, 0) + 7

  const auto d = decodeStream(s.payloads);
  ASSERT_TRUE(allAccepted(d)) << d.err;
  ASSERT_EQ(d.frames.size(), 3u);
  EXPECT_EQ(
    d.frames[0].cloud.positions,
    (Points{{1100, 1000, 100}, {880, 1000, 100}, {1080, 1000, 110}}));
  EXPECT_EQ(
    d.frames[1].cloud.positions,
    (Points{
      {1000, 905, 100}, {1101, 1000, 100}, {890, 1000, 100},  // slice 0
      {1000, 915, 111}, {1090, 1000, 111}}));                  // slice 1
  EXPECT_EQ(
    d.frames[2].cloud.positions,
    (Points{{1000, 950, 100}, {1101, 1000, 100}, {880, 1000, 100}, {1007, 1000, 100}}));
  EXPECT_EQ(count(d.out, "Accessing unassigned values"), 0);
}

TEST(PredGeomEngine, InterWithoutGlobalMotionPrintsNothing)
{
  PredStream s;
  s.gps = lidarGps();
  s.gps.interPredictionEnabled = true;
  s.parameterSets();
  for (int frame = 0; frame < 3; frame++)
    s.brick(
      brickHeader(frame, 0, frame > 0),
      {{angularNode(1, 1, 0, {100 + frame, 0, 0}), node(0, 1, {0, 0, 0})},
       {angularNode(1, 1, 0, {50, 0, 1}),
        frame > 0 ? interNode(0, 0, {0, 0, 0}) : node(0, 1, {0, 0, 0})}});
  const auto d = decodeStream(s.payloads);
  ASSERT_TRUE(allAccepted(d)) << d.err;
  ASSERT_EQ(d.frames.size(), 3u);
  EXPECT_EQ(count(d.out, "Accessing unassigned values"), 0);
  // Index 0 after the root at azimuth 0 finds nothing above 0: the node
  // is (0, 0, 0) on laser 0.
  EXPECT_EQ(d.frames[2].cloud.positions[3], (Vec3<int32_t>{1000, 1000, 100}));

  // With global motion, an inter brick of the first frame has no motion
  // yet: one report per tree.
  PredStream g;
  g.gps = lidarGps();
  g.gps.interPredictionEnabled = true;
  g.gps.globalMotionEnabled = true;
  g.parameterSets();
  g.brick(
    brickHeader(0, 0, true),
    {{angularNode(0, 1, 0, {100, 0, 0})}, {angularNode(0, 1, 0, {50, 0, 1})}});
  const auto e = decodeStream(g.payloads);
  ASSERT_TRUE(allAccepted(e)) << e.err;
  EXPECT_EQ(count(e.out, "Accessing unassigned values"), 2);
}

TEST(PredGeomEngine, EntropyContinuationKeepsTheStateWords)
{
  PredStream s;
  s.sps.entropyContinuationEnabled = true;
  s.gps = lidarGps();
  s.gps.predGeomAzimuthQuantization = true;
  s.gps.predGeomMaxPredIdx = 2;
  s.gps.predGeomRadiusPredThreshold = 4;
  s.parameterSets();

  // Three new radii fill the radius list; then small residuals of both
  // signs, which move the sign state words.
  auto chain = [](int sign) {
    Tree t;
    for (int i = 0; i < 40; i++) {
      const int32_t r = i < 3 ? 100 : sign * ((i % 5) - 2);
      PredGeomNode n = angularNode(i < 39, 1, (i % 3) - 1, {r, (i % 4) - 2, 0});
      n.predIdx = i < 3 ? 0 : i % 3;
      t.push_back(n);
    }
    return t;
  };
  PredGeomContexts ctx;
  auto first = brickHeader(0, 0, false);
  s.brick(first, {chain(1)}, &ctx);
  const PredGeomContexts afterFirst = ctx;
  auto second = brickHeader(0, 1, false);
  second.entropyContinuationFlag = true;
  second.prevSliceId = 0;
  s.brick(second, {chain(-1)}, &ctx);

  // What the second slice decodes to from the continued state, and from
  // that state with the four words reset.
  const auto gbh2 = parseGbh(s.sps, s.gps, s.payloads.back());
  int head = 0, foot = 0;
  parseGbh(s.sps, s.gps, s.payloads.back(), &head, &foot);
  const std::vector<uint8_t> data(
    s.payloads.back().begin() + head, s.payloads.back().end() - foot);
  PredGeomPredictor p1, p2;
  PredGeomContexts continued = afterFirst, wordsReset = afterFirst;
  wordsReset.prevResRInter = wordsReset.prevResRSign = 0;
  wordsReset.resPhiSignState = 3;
  wordsReset.prevPhiMul = 0;
  const auto want = decodeForest(s.gps, gbh2, data, p1, continued).positions;
  Points other;
  try {
    other = decodeForest(s.gps, gbh2, data, p2, wordsReset).positions;
  } catch (const std::runtime_error&) {
  }
  ASSERT_NE(want, other);

  const auto d = decodeStream(s.payloads);
  ASSERT_TRUE(allAccepted(d)) << d.err;
  ASSERT_EQ(d.frames.size(), 1u);
  const Points& frame = d.frames[0].cloud.positions;
  ASSERT_EQ(frame.size(), 80u);
  EXPECT_EQ(Points(frame.begin() + 40, frame.end()), want);
}

TEST(PredGeomEngine, SphericalAttributesWithInterPrediction)
{
  for (bool spsInter : {false, true}) {
    PredStream s;
    s.sps.seqInterPredictionEnabled = spsInter;
    AttrConfig refl(Attr::Reflectance, AttributeEncoding::Pred, 4, 3);
    s.sps.attributeSets.push_back(describe(refl));
    AttributeParameterSet aps = parameterSet(refl);
    aps.spherical_coord_flag = true;
    aps.sphericalAxisWeights[0] = 512;
    aps.sphericalAxisWeights[1] = 64;
    aps.sphericalAxisWeights[2] = 256;
    aps.attributeInterPredictionEnabled = true;
    s.aps.push_back(aps);
    s.gps = lidarGps();
    s.parameterSets();

    // The mirror of the encoder engine's attribute steps.
    AttributeContexts actx;
    AttributeInterPredParams inter;
    Vec3<int32_t> sphericalOffset{0, 0, 0};
    ZELPointSet3 attributeReference;
    std::vector<std::vector<uint16_t>> reconstructed;

    for (int frame = 0; frame < 2; frame++) {
      // A scan of 24 points per laser; frame 1 starts 3 azimuth steps
      // earlier, so its azimuth minimum falls below frame 0's, while its
      // radii lie further out.
      std::vector<Tree> trees;
      for (int laser = 0; laser < 2; laser++) {
        Tree t;
        for (int i = 0; i < 24; i++) {
          const int32_t res0 = i == 0 ? 300 + 40 * laser + 20 * frame : (i % 3) - 1;
          PredGeomNode n = angularNode(
            i < 23, 1, i == 0 ? (frame ? -3 : 0) : 1, {res0, 0, i == 0 ? laser : 0});
          t.push_back(n);
        }
        trees.push_back(t);
      }
      auto gbh = brickHeader(frame, 0, false);
      s.brick(gbh, trees);

      const auto parsed = parseGbh(s.sps, s.gps, s.payloads.back());
      int head = 0, foot = 0;
      parseGbh(s.sps, s.gps, s.payloads.back(), &head, &foot);
      const std::vector<uint8_t> data(
        s.payloads.back().begin() + head, s.payloads.back().end() - foot);
      PredGeomPredictor pred;
      PredGeomContexts pctx;
      const auto geom = decodeForest(s.gps, parsed, data, pred, pctx);

      ZELPointSet3 slice;
      slice.setReflectancesPresent(true);
      slice.positions = geom.positions;
      slice.resize(slice.positions.size());
      for (size_t i = 0; i < slice.getPointCount(); i++)
        slice.getReflectance(i) = uint16_t(40 + (i * 7 + frame * 13) % 150);

      AttributeBrickHeader abh;
      abh.attrIdx = 0;
      abh.apsId = aps.apsId;
      abh.sliceId = 0;
      abh.attrInterPredFlag = frame > 0;
      abh.attrInterPredSearchRange = aps.attrInterPredSearchRange;
      inter.refDistanceOffset = 1;
      inter.enableAttrInterPred = abh.attrInterPredFlag;
      setRahtInterPrediction(inter, aps, s.sps.attributeSets[0]);
      toPredictiveSphericalAttributePositions(
        slice, geom.spherical, aps, inter.enableAttrInterPred, sphericalOffset,
        inter.referencePointCloud);
      if (spsInter) {
        inter.referencePointCloud = attributeReference;
        cropToBox(inter.referencePointCloud, positionBox(slice));
      }
      // Every geometry brick starts the attribute contexts and coder afresh.
      actx = AttributeContexts();
      auto encoder = makeAttributeEncoder();
      PayloadBuffer payload(kAttributeBrick);
      encoder->encode(s.sps, s.sps.attributeSets[0], aps, abh, actx, slice, &payload, inter);
      s.payloads.push_back(payload);
      inter.referencePointCloud = slice;
      attributeReference = slice;
      reconstructed.push_back(slice.reflectances);
    }
    EXPECT_LT(sphericalOffset[1], 0);

    const auto d = decodeStream(s.payloads);
    ASSERT_TRUE(allAccepted(d)) << d.err;
    ASSERT_EQ(d.frames.size(), 2u);
    for (int f = 0; f < 2; f++)
      EXPECT_EQ(d.frames[f].cloud.reflectances, reconstructed[f])
        << "frame " << f << " sps inter " << spsInter;
  }
}

TEST(PredGeomEngine, SphericalPositionsOfPredictiveSlices)
{
  AttributeParameterSet aps;
  aps.sphericalAxisWeights[0] = 256;
  aps.sphericalAxisWeights[1] = 512;
  aps.sphericalAxisWeights[2] = 128;
  const Points spherical = {{100, 10, 0}, {120, -6, 1}};
  ZELPointSet3 slice, ref;
  slice.resize(2);
  ref.resize(1);
  ref[0] = {5, 5, 5};

  // With inter prediction the offset keeps below the last one, (90, -2,
  // 0): (90, -6, 0).  The reference moves up by the fall of 4 azimuth
  // units, weighted: 4 * 512 / 256 = 8.
  Vec3<int32_t> offset{90, -2, 0};
  toPredictiveSphericalAttributePositions(slice, spherical, aps, true, offset, ref);
  EXPECT_EQ(offset, (Vec3<int32_t>{90, -6, 0}));
  EXPECT_EQ(ref[0], (Vec3<int32_t>{5, 13, 5}));
  // ((100 - 90) * 256 + 128) >> 8 = 10, ((10 + 6) * 512 + 128) >> 8 = 32,
  // (0 * 128 + 128) >> 8 = 0; and (30, 0, 1).
  EXPECT_EQ(slice.positions, (Points{{10, 32, 0}, {30, 0, 1}}));

  // Without it the slice's own minimum, and the reference stays.
  offset = {90, -2, 0};
  toPredictiveSphericalAttributePositions(slice, spherical, aps, false, offset, ref);
  EXPECT_EQ(offset, (Vec3<int32_t>{100, -6, 0}));
  EXPECT_EQ(ref[0], (Vec3<int32_t>{5, 13, 5}));
  EXPECT_EQ(slice.positions, (Points{{0, 32, 0}, {20, 0, 1}}));

  // A slice without coded coordinates cannot take them.
  EXPECT_THROW(
    toPredictiveSphericalAttributePositions(slice, {}, aps, false, offset, ref),
    std::runtime_error);
}

//----------------------------------------------------------------------------
// Damaged bricks

TEST(PredGeomEngine, SphericalAttributesNeedTheAngularMode)
{
  PredStream s;
  AttrConfig refl(Attr::Reflectance, AttributeEncoding::Raw);
  s.sps.attributeSets.push_back(describe(refl));
  AttributeParameterSet aps = parameterSet(refl);
  aps.spherical_coord_flag = true;
  aps.sphericalAxisWeights[0] = aps.sphericalAxisWeights[1] = aps.sphericalAxisWeights[2] = 256;
  s.aps.push_back(aps);
  s.gps.geomTreeType = true;
  s.parameterSets();
  s.brick(brickHeader(0, 0, false), {{node(0, 0, {1, 2, 3})}});
  PayloadBuffer attr(kAttributeBrick);
  AttributeBrickHeader abh;
  write(s.sps, aps, abh, &attr);
  attr.insert(attr.end(), 16, '\0');
  s.payloads.push_back(attr);
  const auto d = decodeStream(s.payloads);
  EXPECT_EQ(d.results.back(), -1);
  EXPECT_NE(d.err.find("angular mode"), std::string::npos) << d.err;
}

TEST(PredGeomEngine, DamagedBricksAreRefusedWithAReason)
{
  struct Case {
    const char* what;
    std::vector<Tree> trees;
    int countDelta;  // added to the true point count in the footer
    const char* message;
  };
  const Case cases[] = {
    {"more points than counted",
     {{angularNode(0, 1, 0, {10, 0, 0})}, {angularNode(0, 1, 0, {10, 0, 0})}},
     -1,
     "tree beyond"},
    {"fewer points than counted", {{angularNode(0, 1, 0, {10, 0, 0})}}, 1, "the header counts"},
    {"laser beyond the lasers", {{angularNode(0, 1, 0, {10, 0, 2})}}, 0, "laser index 2"},
    {"mode 3 at the root", {{angularNode(0, 3, 0, {10, 0, 0})}}, 0, "great-grandparent"},
  };
  for (const auto& c : cases) {
    PredStream s;
    s.gps = lidarGps();
    s.parameterSets();
    auto gbh = brickHeader(0, 0, false);
    PayloadBuffer buf(kGeometryBrick);
    gbh.footer.pointCountMinus1 = int(pointCount(c.trees)) - 1 + c.countDelta;
    write(s.sps, s.gps, gbh, &buf);
    PredGeomContexts ctx;
    const auto data = writeForest(predGeomSettings(s.gps, gbh), c.trees, false, false, ctx);
    buf.insert(buf.end(), data.begin(), data.end());
    write(s.gps, gbh, gbh.footer, &buf);
    s.payloads.push_back(buf);
    const auto d = decodeStream(s.payloads);
    EXPECT_EQ(d.results.back(), -1) << c.what;
    EXPECT_NE(d.err.find(c.message), std::string::npos) << c.what << ": " << d.err;
    EXPECT_TRUE(d.frames.empty()) << c.what;
  }

  // A header whose widths the generic coder cannot walk.
  PredStream s;
  s.gps = lidarGps();
  s.parameterSets();
  auto gbh = brickHeader(0, 0, false);
  gbh.predGeomResidualBits[0] = 7;
  PayloadBuffer buf(kGeometryBrick);
  write(s.sps, s.gps, gbh, &buf);
  buf.insert(buf.end(), 8, '\0');
  write(s.gps, gbh, gbh.footer, &buf);
  s.payloads.push_back(buf);
  const auto d = decodeStream(s.payloads);
  EXPECT_EQ(d.results.back(), -1);
  EXPECT_NE(d.err.find("residual width 7"), std::string::npos) << d.err;
}

// Every cut and many bit flips of valid predictive bricks end in a frame
// or a clean refusal (the sanitizer build checks that nothing is read or
// written out of bounds).
TEST(PredGeomEngine, CutAndFlippedBricksEndCleanly)
{
  std::vector<PredStream> streams(3);
  streams[0].gps.geomTreeType = true;
  streams[1].gps = lidarGps();
  streams[1].gps.interPredictionEnabled = true;
  streams[1].gps.globalMotionEnabled = true;
  streams[1].gps.resamplingEnabled = true;
  streams[2].gps = lidarGps();
  streams[2].gps.predGeomAzimuthQuantization = true;
  streams[2].gps.positionQuantisationEnabled = true;
  streams[2].sps.cabac_bypass_stream_enabled_flag = true;
  for (auto& s : streams) {
    s.parameterSets();
    for (int frame = 0; frame < 2; frame++) {
      auto gbh = brickHeader(frame, 0, frame > 0 && s.gps.interPredictionEnabled);
      gbh.predGeomMotionPresent = gbh.interPredFlag;
      gbh.gmTranslation[0] = 3;
      gbh.gmThresholds[0] = -10;
      gbh.gmThresholds[1] = 10;
      Tree t;
      for (int i = 0; i < 30; i++) {
        PredGeomNode n = s.gps.angularEnabled
          ? angularNode(i < 29, 1, i % 3 - 1, {i < 3 ? 120 : (i % 5) - 2, (i % 3) - 1, i == 0})
          : node(i < 29 ? 1 : 0, i == 0 ? 0 : 1, {i == 0 ? 9 : 1, (i % 3) - 1, 1});
        n.numDuplicates = i % 7 == 3;
        n.inter = gbh.interPredFlag && i % 2 == 1;
        n.refIdx = i % 4;
        if (s.gps.predGeomAzimuthQuantization)
          n.predIdx = i < 3 ? 0 : i % 3;
        t.push_back(n);
      }
      s.brick(gbh, {t});
    }
  }

  for (const auto& s : streams) {
    ASSERT_TRUE(allAccepted(decodeStream(s.payloads)));
    const size_t firstBrick = s.payloads.size() - 2;
    for (size_t b = firstBrick; b < s.payloads.size(); b++) {
      const PayloadBuffer& brick = s.payloads[b];
      auto withBrick = [&](const PayloadBuffer& damaged) {
        auto p = s.payloads;
        p[b] = damaged;
        p.resize(b + 1);
        return decodeStream(p);
      };
      for (size_t len = 0; len < brick.size(); len++) {
        PayloadBuffer cut(brick.type);
        cut.assign(brick.begin(), brick.begin() + long(len));
        withBrick(cut);
      }
      for (size_t bit = 0; bit < 8 * brick.size(); bit += 3) {
        PayloadBuffer flipped = brick;
        flipped[bit / 8] = char(flipped[bit / 8] ^ (1 << (bit % 8)));
        withBrick(flipped);
      }
    }
  }
}

}  // namespace
}  // namespace zel
