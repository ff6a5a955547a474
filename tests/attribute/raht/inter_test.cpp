// RAHT inter prediction through the engines: frames whose attribute bricks
// carry the inter flag over intra geometry, decoded back to the encoder's
// reconstruction.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "attribute/raht/raht_test_util.h"
#include "codec/engine_common.h"
#include "codec/engine_fixture.h"

using namespace zel;
using namespace zel::test;

namespace {

// A cloud of distinct positions (a jittered grid) with smooth attributes.
ZELPointSet3
gridCloud(uint32_t seed, int side, Vec3<int> origin = {0, 0, 0}, int shade = 0)
{
  std::mt19937 rng(seed);
  ZELPointSet3 c;
  c.setColorsPresent(true);
  c.setReflectancesPresent(true);
  for (int x = 0; x < side; x++)
    for (int y = 0; y < side; y++)
      for (int z = 0; z < side; z++) {
        if (rng() % 3)
          continue;
        const size_t i = c.getPointCount();
        c.resize(i + 1);
        c[i] = {origin[0] + 2 * x, origin[1] + 2 * y, origin[2] + 2 * z};
        c.getColor(i) = {uint16_t((x * 7 + shade) & 255), uint16_t((y * 5 + 40) & 255),
                         uint16_t((z * 3 + x + 90) & 255)};
        c.getReflectance(i) = uint16_t((x * y + z + shade) & 255);
      }
  return c;
}

struct InterRun {
  EncoderParams params;
  std::vector<CloudFrame> recon;
  std::vector<PayloadBuffer> payloads;
  // Attribute brick bytes per frame and attribute index.
  std::vector<std::map<int, size_t>> brickBytes;

  InterRun(std::vector<AttrConfig> attrs, int type, int depthMinus1)
    : params(encoderParams(attrs))
  {
    params.sps.seqInterPredictionEnabled = true;
    for (auto& aps : params.aps) {
      aps.attributeInterPredictionEnabled = true;
      aps.rahtInterPredictionType = type;
      aps.rahtInterPredictionDepthMinus1 = depthMinus1;
      aps.rahtExtension = true;
      aps.rahtPredParams.rahtPredictionEnabled = true;
      aps.rahtPredParams.rahtPredictionThreshold0 = 2;
      aps.rahtPredParams.rahtPredictionThreshold1 = 6;
    }
  }

  // Codes the frames (inter flags per frame) and decodes them; expects the
  // decoder's frames to be the encoder's reconstruction.
  void run(const std::vector<ZELPointSet3>& frames, const std::vector<bool>& inter)
  {
    ZELKOREncoder3 encoder;
    PayloadCollector collector;
    testing::internal::CaptureStdout();
    for (size_t f = 0; f < frames.size(); f++) {
      encoder.interFrame = inter[f];
      CloudFrame r;
      const size_t before = collector.payloads.size();
      ASSERT_EQ(encoder.compress(frames[f], &params, &collector, &r), 0);
      recon.push_back(r);
      brickBytes.emplace_back();
      for (size_t i = before; i < collector.payloads.size(); i++)
        if (collector.payloads[i].type == kAttributeBrick)
          brickBytes.back()[parseAbhIds(collector.payloads[i]).attrIdx] +=
            collector.payloads[i].size();
    }
    payloads = collector.payloads;
    ZELKORDecoder3 decoder{DecoderParams()};
    FrameCollector sink;
    for (const auto& buf : payloads)
      ASSERT_EQ(decoder.decompress(&buf, &sink), 0);
    ASSERT_EQ(decoder.decompress(nullptr, &sink), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(sink.frames.size(), recon.size());
    for (size_t f = 0; f < recon.size(); f++) {
      SCOPED_TRACE("frame " + std::to_string(f));
      ASSERT_EQ(sink.frames[f].cloud.positions, recon[f].cloud.positions);
      EXPECT_TRUE(sink.frames[f].cloud.colors == recon[f].cloud.colors);
      EXPECT_EQ(sink.frames[f].cloud.reflectances, recon[f].cloud.reflectances);
    }
  }
};

const std::vector<AttrConfig> kBoth = {{Attr::Colour, AttributeEncoding::RAHT, 22},
                                       {Attr::Reflectance, AttributeEncoding::RAHT, 22}};

TEST(RahtInter, TransformDomainPredictionOfUnchangedFrames)
{
  const ZELPointSet3 frame = gridCloud(1, 16);
  for (int depthMinus1 : {0, 1, 2}) {
    SCOPED_TRACE("D = " + std::to_string(depthMinus1 + 1));
    InterRun r(kBoth, 0, depthMinus1);
    r.run({frame, frame, frame, frame}, {false, true, true, true});
    // An unchanged slice codes mostly zeros: fewer bytes than intra, far
    // fewer once the store covers most levels.
    for (int attr : {0, 1})
      for (size_t f = 1; f < 4; f++) {
        EXPECT_LT(r.brickBytes[f][attr], r.brickBytes[0][attr]) << attr << " " << f;
        if (depthMinus1 == 2) {
          EXPECT_LT(2 * r.brickBytes[f][attr], r.brickBytes[0][attr]) << attr << " " << f;
        }
      }
  }
}

TEST(RahtInter, TransformDomainPredictionOfChangingFrames)
{
  // Blocks absent before, points gone, attributes shifted; an inter brick
  // first of its kind; frames coded intra between inter ones.
  std::vector<ZELPointSet3> frames;
  for (int f = 0; f < 5; f++) {
    ZELPointSet3 c = gridCloud(10 + f % 2, 14, {0, 0, 0}, 3 * f);
    if (f >= 2)
      c.append(gridCloud(30, 8, {80, 0, 40}, f));
    frames.push_back(c);
  }
  for (int depthMinus1 : {0, 2, 20, -1, INT32_MAX}) {
    SCOPED_TRACE("depth minus 1 = " + std::to_string(depthMinus1));
    InterRun r(kBoth, 0, depthMinus1);
    r.run(frames, {true, true, false, true, true});
  }
}

TEST(RahtInter, KindsAlternateAroundASinglePointSlice)
{
  // Three slices per frame, the middle one of one point: every brick of a
  // kind flips its stores, the one-point brick without touching them.
  const ZELPointSet3 a = gridCloud(4, 14);
  const ZELPointSet3 b = gridCloud(5, 14, {60, 60, 60});
  ZELPointSet3 frame = a;
  ZELPointSet3 one;
  one.setColorsPresent(true);
  one.setReflectancesPresent(true);
  one.resize(1);
  one[0] = {40, 40, 40};
  one.getColor(0) = {10, 20, 30};
  one.getReflectance(0) = 77;
  frame.append(one);
  frame.append(b);
  for (int type : {0, 1}) {
    SCOPED_TRACE("type " + std::to_string(type));
    InterRun r(kBoth, type, 2);
    r.params.sliceSpanPoints = {int(a.getPointCount()), 1, int(b.getPointCount())};
    r.run({frame, frame, frame, frame}, {false, true, true, true});
  }
}

TEST(RahtInter, ReducedReferencePoints)
{
  std::vector<ZELPointSet3> frames;
  for (int f = 0; f < 4; f++)
    frames.push_back(gridCloud(20 + f, 16, {f, 0, 0}, f));
  const ZELPointSet3& still = frames[0];
  // D = 3 and 5 predict the top levels; a large D none (3 D beyond the
  // tree), but the root DC still codes against the previous one.
  for (int depthMinus1 : {2, 4, 40}) {
    SCOPED_TRACE("D = " + std::to_string(depthMinus1 + 1));
    // The first brick is inter with no reference point yet.
    InterRun moving(kBoth, 1, depthMinus1);
    moving.run(frames, {true, true, true, true});

    InterRun r(kBoth, 1, depthMinus1);
    r.run({still, still, still}, {false, true, true});
    InterRun intra(kBoth, 1, depthMinus1);
    intra.run({still, still, still}, {false, false, false});
    // Reflectance predicts from the points of the previous frame; colour
    // reads none, and only the root DC of both changes with a large D.
    if (depthMinus1 < 40) {
      EXPECT_LT(r.brickBytes[2][1], intra.brickBytes[2][1]);
    }
    for (size_t i = r.payloads.size() - 2; i < r.payloads.size(); i++)
      EXPECT_NE(r.payloads[i], intra.payloads[i]);
  }
  // Reflectance alone and colour alone.
  for (const auto& attrs : {std::vector<AttrConfig>{kBoth[1]}, std::vector<AttrConfig>{kBoth[0]}}) {
    InterRun r(attrs, 1, 3);
    r.run(frames, {false, true, true, true});
  }
}

// The inter state copies by value: a copy codes on exactly as the
// original, and coding with one leaves the other alone.
TEST(RahtInter, ACopyOfTheStateGoesOnIdentically)
{
  for (int type : {0, 1}) {
    SCOPED_TRACE("type " + std::to_string(type));
    for (int dims : {1, 3}) {
      auto aps = rahtAps(22);
      aps.attributeInterPredictionEnabled = true;
      aps.rahtInterPredictionType = type;
      aps.rahtInterPredictionDepthMinus1 = 3;
      RahtCoding c(dims, 8, aps);
      const ZELPointSet3 f0 = rahtCloud(1, 1200, 64, 8);
      const ZELPointSet3 f1 = rahtCloud(2, 1200, 64, 8);
      AttributeInterPredParams state;
      state.raht.rahtInterPredictionType = type;
      state.raht.rahtInterPredictionDepthMinus1 = 3;
      setRahtInterPrediction(state, apsAsCoded(c.sps, aps), c.desc());
      ZELPointSet3 rec0 = f0;
      AttributeContexts ctx;
      PayloadBuffer p0(kAttributeBrick);
      AttributeBrickHeader abh;
      makeAttributeEncoder()->encode(c.sps, c.desc(), aps, abh, ctx, rec0, &p0, state);

      AttributeInterPredParams copy = state;
      auto next = [&](AttributeInterPredParams& s) {
        s.enableAttrInterPred = true;
        s.referencePointCloud = rec0;
        setRahtInterPrediction(s, apsAsCoded(c.sps, aps), c.desc());
        ZELPointSet3 rec = f1;
        AttributeContexts x = ctx;
        PayloadBuffer p(kAttributeBrick);
        AttributeBrickHeader h;
        h.attrInterPredFlag = true;
        makeAttributeEncoder()->encode(c.sps, c.desc(), aps, h, x, rec, &p, s);
        return std::make_pair(p, rec);
      };
      const auto viaState = next(state);
      const auto viaCopy = next(copy);
      EXPECT_EQ(viaState.first, viaCopy.first);
      EXPECT_EQ(viaState.second.colors, viaCopy.second.colors);
      EXPECT_EQ(viaState.second.reflectances, viaCopy.second.reflectances);
      EXPECT_EQ(state.writeStore, copy.writeStore);
      EXPECT_EQ(state.raht.prevRootDc, copy.raht.prevRootDc);
    }
  }
}

}  // namespace
