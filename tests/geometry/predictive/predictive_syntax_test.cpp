// The prediction-tree syntax bin by bin, worked out from its definition,
// and the element writers and readers in step through the real coder.

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <stdexcept>
#include <vector>

#include "geometry/predictive/pred_geom_test_util.h"

namespace zel {
namespace {

using namespace test;

// Expected bins pair a value with the address of the context that codes it, so a null pointer
// stands for a bin that has no adaptive context. Context pointers must come from the same Recorder
// whose bins are compared.
constexpr const dirac::SchroContext* B = nullptr;  // bypass

using Bins = std::vector<RecordedBin>;

// Each residual component gets a length-class field of 3 bits, so classes run from 0 to 7. With
// azimuthQuant set, radius and azimuth residuals go through resR and resPhi, and only the laser
// component still uses these classes.
PredGeomSettings
angularSettings(int numLasers, bool azimuthQuant)
{
  PredGeomSettings s;
  s.angular = true;
  s.azimuthQuant = azimuthQuant;
  s.secondaryResidual = true;
  s.lasers.numLasers = numLasers;
  s.laserLimit = numLasers;
  s.numBits[0] = s.numBits[1] = s.numBits[2] = 3;
  s.maxPredIdx = 3;
  return s;
}

// The coded value is n ^ 1, cut off at 3: one child becomes 0 and costs a single bin, none becomes
// 1 (bins 1 0), three becomes 2 (1 1 0), and two becomes 3 (1 1 1), which needs no closing zero
// because nothing larger exists.
TEST(PredGeomSyntax, ChildCountIsTruncatedUnaryOfCountXorOne)
{
  Recorder r(cartesianSettings());
  auto& c = r.ctx().ctxNumChildren;
  const Bins expected[4] = {
    {{1, &c[0]}, {0, &c[1]}},
    {{0, &c[0]}},
    {{1, &c[0]}, {1, &c[1]}, {1, &c[2]}},
    {{1, &c[0]}, {1, &c[1]}, {0, &c[2]}},
  };
  for (int n = 0; n < 4; n++) {
    r.bins.clear();
    EXPECT_EQ(r.syntax.numChildren(n), n);
    EXPECT_EQ(r.bins, expected[n]) << n;
  }
}

// Only the low five history bits choose the context: 0b100101 is 37, and 37 & 31 is 5, the same
// context as 0b101. A full history gives 31, so 32 contexts are enough.
TEST(PredGeomSyntax, InterFlagContextIsTheLastFiveFlags)
{
  Recorder r(cartesianSettings());
  auto& c = r.ctx().ctxInterFlag;
  const struct {
    uint32_t history;
    int ctx;
  } cases[] = {{0, 0}, {0b101, 5}, {0b100101, 5}, {0xffffffff, 31}};
  for (const auto& k : cases) {
    r.bins.clear();
    r.syntax.interFlag(1, k.history);
    EXPECT_EQ(r.bins, (Bins{{1, &c[k.ctx]}})) << k.history;
  }
}

// The expected list also fixes the element order: duplicates, children, mode, then the residual
// flags. Mode 1 is written as the two bits 0 1, and the second bit takes context 1 plus the first
// bit. Cartesian settings add no multiplier bins, and the empty place adds neither a QP offset nor
// an inter flag.
TEST(PredGeomSyntax, PlainCartesianNode)
{
  // One child, no duplicates, mode 1, zero residual.
  Recorder r(cartesianSettings());
  auto& c = r.ctx();
  PredGeomNode n = node(1, 1, {0, 0, 0});
  r.syntax.node(n, {});
  EXPECT_EQ(
    r.bins,
    (Bins{
      {0, &c.ctxNumDupGt0},
      {0, &c.ctxNumChildren[0]},
      {0, &c.ctxPredMode[0]},
      {1, &c.ctxPredMode[1]},
      {0, &c.ctxResGt0[0][0]},
      {0, &c.ctxResGt0[0][1]},
      {0, &c.ctxResGt0[0][2]}}));
}

// Mode and two-bin reference index share one layout: the high bit uses context 0 and the low bit
// context 1 or 2, depending on the high bit. A one-bin reference index codes just the low bit, in
// context 1. The predictor index is unary, cut off at maxPredIdx, so 3 ends without a zero.
TEST(PredGeomSyntax, SmallElements)
{
  auto s = cartesianSettings();
  s.maxPredIdx = 3;
  Recorder r(s);
  auto& c = r.ctx();
  // Clearing first leaves the bins of one element in the result, whatever earlier checks recorded.
  auto bins = [&](auto code) {
    r.bins.clear();
    code();
    return r.bins;
  };

  EXPECT_EQ(
    bins([&] { r.syntax.predMode(2); }),
    (Bins{{1, &c.ctxPredMode[0]}, {0, &c.ctxPredMode[2]}}));
  EXPECT_EQ(
    bins([&] { r.syntax.predMode(3); }),
    (Bins{{1, &c.ctxPredMode[0]}, {1, &c.ctxPredMode[2]}}));
  EXPECT_EQ(bins([&] { r.syntax.predIdx(0); }), (Bins{{0, &c.ctxPredIdx[0]}}));
  EXPECT_EQ(
    bins([&] { r.syntax.predIdx(2); }),
    (Bins{{1, &c.ctxPredIdx[0]}, {1, &c.ctxPredIdx[1]}, {0, &c.ctxPredIdx[2]}}));
  EXPECT_EQ(
    bins([&] { r.syntax.predIdx(3); }),
    (Bins{{1, &c.ctxPredIdx[0]}, {1, &c.ctxPredIdx[1]}, {1, &c.ctxPredIdx[2]}}));
  EXPECT_EQ(
    bins([&] { r.syntax.refNodeIdx(2, true); }),
    (Bins{{1, &c.ctxRefNodeIdx[0]}, {0, &c.ctxRefNodeIdx[2]}}));
  EXPECT_EQ(
    bins([&] { r.syntax.refNodeIdx(1, true); }),
    (Bins{{0, &c.ctxRefNodeIdx[0]}, {1, &c.ctxRefNodeIdx[1]}}));
  EXPECT_EQ(bins([&] { r.syntax.refNodeIdx(1, false); }), (Bins{{1, &c.ctxRefNodeIdx[1]}}));
  // 3: non-zero, then the order-0 exp-Golomb of 2 (prefix 1 0, suffix 1).
  EXPECT_EQ(
    bins([&] { r.syntax.numDuplicatePoints(3); }),
    (Bins{{1, &c.ctxNumDupGt0}, {1, &c.ctxNumDupPrefix}, {0, &c.ctxNumDupPrefix}, {1, B}}));
  // The magnitude is coded less one once the first flag says it is non-zero: |-3| - 1 = 2 gives
  // prefix 1 0 and suffix 1. The sign comes last, with 1 for negative.
  EXPECT_EQ(
    bins([&] { r.syntax.qpOffset(-3); }),
    (Bins{
      {1, &c.ctxQpOffsetGt0},
      {1, &c.ctxQpOffsetPrefix},
      {0, &c.ctxQpOffsetPrefix},
      {1, B},
      {1, &c.ctxQpOffsetSign}}));
  EXPECT_EQ(bins([&] { r.syntax.endOfTrees(1); }), (Bins{{1, &c.ctxEndOfTrees}}));

  // With unique points no duplicate count at all.
  s.uniquePoints = true;
  Recorder u(s);
  PredGeomNode n = node(1, 1, {0, 0, 0});
  u.syntax.node(n, {});
  EXPECT_EQ(u.bins.front(), (RecordedBin{0, &u.ctx().ctxNumChildren[0]}));
}

// Coding the maximum itself takes maxIdx ones and no terminator, so a maximum of 0 takes no bins
// at all and 7 takes seven ones, each in its own context.
TEST(PredGeomSyntax, PredictorIndexWithoutBinsAtMaximumZero)
{
  auto s = angularSettings(4, true);
  for (int maxIdx : {0, 7}) {
    s.maxPredIdx = maxIdx;
    Recorder r(s);
    r.syntax.predIdx(maxIdx);
    EXPECT_EQ(r.bins.size(), size_t(maxIdx)) << maxIdx;
    for (int i = 0; i < maxIdx; i++)
      EXPECT_EQ(r.bins[i], (RecordedBin{1, &r.ctx().ctxPredIdx[i]}));
  }
}

// A non-zero component codes a = |e| - 1 by its bit length, then the bits below the leading one,
// lowest first. For |e| = 6, a is 5 (binary 101): class 3, then 1 and 0. The class is walked down
// a binary tree in which node i leads to 2i + 1 or 2i + 2, hence contexts 0, 1, 4 for 011.
TEST(PredGeomSyntax, GenericComponentLengthClasses)
{
  auto s = cartesianSettings(3);
  s.numBits[1] = 0;
  Recorder r(s);
  auto& c = r.ctx();
  auto& nb = c.ctxResNumBits[0][0][0];

  // |e| = 2: length class 1 (tree 001), nothing in bypass.
  r.syntax.residual({2, 0, 0}, 1, 0, 0, false, 0);
  EXPECT_EQ(
    r.bins,
    (Bins{
      {1, &c.ctxResGt0[0][0]}, {0, &nb[0]}, {0, &nb[1]}, {1, &nb[3]},
      {0, &c.ctxResSign[0][0]}, {0, &c.ctxResGt0[0][1]}, {0, &c.ctxResGt0[0][2]}}));

  // |e| = 6: a = 5, class 3 (tree 011), low bits 1 then 0; the next
  // components use context index min((3 + 1) >> 1, 4) = 2.  Component 1
  // has no width: magnitude 1, its flag and sign only.
  r.bins.clear();
  EXPECT_EQ(r.syntax.residual({-6, -1, 1}, 1, 0, 0, false, 0), (Vec3<int32_t>{-6, -1, 1}));
  auto& nb2 = c.ctxResNumBits[0][2][2];
  EXPECT_EQ(
    r.bins,
    (Bins{
      {1, &c.ctxResGt0[0][0]}, {0, &nb[0]}, {1, &nb[1]}, {1, &nb[4]}, {1, B}, {0, B},
      {1, &c.ctxResSign[0][0]},
      {1, &c.ctxResGt0[0][1]}, {1, &c.ctxResSign[0][1]},
      {1, &c.ctxResGt0[0][2]}, {0, &nb2[0]}, {0, &nb2[1]}, {0, &nb2[3]},
      {0, &c.ctxResSign[0][2]}}));
}

// Mode 0 saves exactly the sign bin of the first component. In mode 1 that bin sits at index 4,
// after the non-zero flag and the three class bins, giving seven bins against six. A reader that
// took a sign in mode 0 would lose step with the writer.
TEST(PredGeomSyntax, FirstComponentOfModeZeroIsUnsigned)
{
  Recorder r(cartesianSettings(3));
  auto& c = r.ctx();
  r.syntax.residual({1, 0, 0}, 0, 0, 0, false, 0);
  const Bins mode0 = r.bins;
  r.bins.clear();
  r.syntax.residual({1, 0, 0}, 1, 0, 0, false, 0);
  EXPECT_EQ(mode0.size() + 1, r.bins.size());
  EXPECT_EQ(r.bins[4], (RecordedBin{0, &c.ctxResSign[0][0]}));
  // Inter nodes count as mode 1 whatever mode is passed.
  r.bins.clear();
  r.syntax.residual({1, 0, 0}, 0, 0, 0, true, 0);
  EXPECT_EQ(r.bins[4], (RecordedBin{0, &c.ctxResSign[1][0]}));
}

// After the two flags for magnitudes above 0 and above 1, a 3-bit tree holds |m| - 2. Its top
// value 7 announces an escape of |m| - 9, so 9 is the smallest magnitude with an escape, here the
// single prefix bin 0.
TEST(PredGeomSyntax, MultiplierEscapeAndGroups)
{
  auto s = angularSettings(4, false);
  Recorder r(s);
  auto& c = r.ctx();
  // |m| = 9: tree value 7 (nodes 1, 3, 7), then the escape 0.
  r.syntax.phiMultiplier(9, false, 0, 0);
  EXPECT_EQ(
    r.bins,
    (Bins{
      {1, &c.ctxPhiMulGt01[0][0]}, {1, &c.ctxPhiMulGt01[0][1]},
      {1, &c.ctxPhiMulBits[0][0]}, {1, &c.ctxPhiMulBits[0][2]}, {1, &c.ctxPhiMulBits[0][6]},
      {0, &c.ctxPhiMulPrefix[0]}, {0, &c.ctxPhiMulSign[0]}}));
  // Groups: intra with predictor index (1), inter with index 0/1 (2) and
  // 2/3 (3).
  const struct {
    // The group picks a separate set of contexts for flags and sign. Intra nodes are split by
    // predictor index, inter nodes by reference index, so -1 gives the same bin values each time
    // but in different contexts.
    bool inter;
    int refIdx, predIdx, group;
  } groups[] = {{false, 0, 2, 1}, {true, 1, 0, 2}, {true, 3, 0, 3}};
  for (const auto& g : groups) {
    r.bins.clear();
    r.syntax.phiMultiplier(-1, g.inter, g.refIdx, g.predIdx);
    EXPECT_EQ(
      r.bins,
      (Bins{
        {1, &c.ctxPhiMulGt01[g.group][0]}, {0, &c.ctxPhiMulGt01[g.group][1]},
        {1, &c.ctxPhiMulSign[g.group]}}));
  }
}

// With a single laser the third component is not coded, and residual returns 0 for the 5 passed
// in, which is the value a reader would get. From two lasers on, its flag is the last bin even
// when it is zero.
TEST(PredGeomSyntax, OneLaserCodesNoLaserResidual)
{
  Recorder one(angularSettings(1, false));
  EXPECT_EQ(one.syntax.residual({0, 0, 5}, 1, 0, 0, false, 0), (Vec3<int32_t>{0, 0, 0}));
  EXPECT_EQ(
    one.bins,
    (Bins{{0, &one.ctx().ctxResGt0[0][0]}, {0, &one.ctx().ctxResGt0[0][1]}}));
  Recorder two(angularSettings(2, true));
  two.syntax.residual({0, 0, 0}, 1, 0, 0, false, 0);
  EXPECT_EQ(two.bins.back(), (RecordedBin{0, &two.ctx().ctxResGt0[0][2]}));
}

// The radius escape is |r| - 3 after three flags, and the azimuth escape |p| - 2 after two. For
// radius 8 the escape 5 exceeds the first order-2 range of 4, so the prefix gets a one and the
// remaining 1 takes three suffix bits, highest first. Unlike the QP offset, these suffixes use
// contexts.
TEST(PredGeomSyntax, RadiusAndAzimuthResidualsOfAzimuthQuantisation)
{
  Recorder r(angularSettings(4, true));
  auto& c = r.ctx();
  // Radius 8, intra, no multiplier: class 0, escape 5 in order 2 (prefix
  // 1 0, suffix 001), sign context [0][0].
  r.syntax.resR(8, 0, 0, false, 0);
  EXPECT_EQ(
    r.bins,
    (Bins{
      {1, &c.ctxResRGt0[0][0]}, {1, &c.ctxResRGt1[0][0]}, {1, &c.ctxResRGt2[0][0]},
      {1, &c.ctxResRPrefix[0][0][0]}, {0, &c.ctxResRPrefix[0][0][1]},
      {0, &c.ctxResRSuffix[0][0][2]}, {0, &c.ctxResRSuffix[0][0][1]},
      {1, &c.ctxResRSuffix[0][0][0]}, {0, &c.ctxResRSign[0][0]}}));

  // Inter, reference 2, multiplier 3: class 2 * (3 > 2) + 1 = 3; the sign
  // context follows the last non-zero radius (positive, multiplier 0).
  r.bins.clear();
  r.syntax.resR(-1, 3, 0, true, 2);
  EXPECT_EQ(
    r.bins,
    (Bins{{1, &c.ctxResRGt0[1][3]}, {0, &c.ctxResRGt1[1][3]}, {1, &c.ctxResRSign[5][2]}}));
  // The state now holds that residual: the next intra sign context is
  // [2 * 1 + 0][4 * 1 + 0 + 1].
  r.bins.clear();
  r.syntax.resR(1, 0, 0, false, 0);
  EXPECT_EQ(r.bins.back(), (RecordedBin{0, &c.ctxResRSign[2][5]}));

  // Azimuth 3, intra, predictor index 1: class 1, escape 1 in order 1
  // (prefix 0, suffix 1), sign with the initial state 3.
  r.bins.clear();
  r.syntax.resPhi(3, 1, false, 0);
  EXPECT_EQ(
    r.bins,
    (Bins{
      {1, &c.ctxResPhiGt0[0][1]}, {1, &c.ctxResPhiGt1[0][1]},
      {0, &c.ctxResPhiPrefix[0][0]}, {1, &c.ctxResPhiSuffix[0][0]},
      {0, &c.ctxResPhiSign[1][3]}}));
  // Inter, reference 3: prefix set 1 + 1, sign selector 4.
  r.bins.clear();
  r.syntax.resPhi(-2, 0, true, 3);
  EXPECT_EQ(
    r.bins,
    (Bins{
      {1, &c.ctxResPhiGt0[1][1]}, {1, &c.ctxResPhiGt1[1][1]},
      {0, &c.ctxResPhiPrefix[2][0]}, {0, &c.ctxResPhiSuffix[2][0]},
      {1, &c.ctxResPhiSign[1][4]}}));
}

// A zero residual has no sign, so it must leave the state alone. A non-zero radius replaces the
// inter flag, the sign (1 for negative) and the multiplier together, while a non-zero azimuth
// touches only resPhiSignState. Writer and reader must update at the same points, or later signs
// would use different contexts.
TEST(PredGeomSyntax, SignStateChangesOnlyOnNonZeroResiduals)
{
  Recorder r(angularSettings(4, true));
  const auto& c = r.ctx();
  auto state = [&] {
    return std::vector<int>{
      c.prevResRInter, c.prevResRSign, c.resPhiSignState, c.prevPhiMul};
  };
  EXPECT_EQ(state(), (std::vector<int>{0, 0, 3, 0}));
  r.syntax.resR(0, 5, 0, true, 0);
  r.syntax.resPhi(0, 0, true, 2);
  EXPECT_EQ(state(), (std::vector<int>{0, 0, 3, 0}));
  r.syntax.resR(-3, 5, 0, true, 0);
  EXPECT_EQ(state(), (std::vector<int>{1, 1, 3, 5}));
  r.syntax.resPhi(-2, 0, false, 0);
  EXPECT_EQ(state(), (std::vector<int>{1, 1, 1, 5}));
  r.syntax.resPhi(4, 0, true, 2);
  EXPECT_EQ(state(), (std::vector<int>{1, 1, 3, 5}));
  r.syntax.resR(2, 0, 0, false, 0);
  EXPECT_EQ(state(), (std::vector<int>{0, 0, 3, 0}));
}

// Each component has flags above 0 and above 1, then |v| - 2 in order-0 exp-Golomb and the sign.
// For -4 the escape is 2: prefix 1 0, suffix 1, both with contexts.
TEST(PredGeomSyntax, SecondaryResidual)
{
  Recorder r(angularSettings(4, false));
  auto& c = r.ctx();
  r.syntax.residual2({0, -4, 1});
  EXPECT_EQ(
    r.bins,
    (Bins{
      {0, &c.ctxRes2Gt0[0]},
      {1, &c.ctxRes2Gt0[1]}, {1, &c.ctxRes2Gt1[1]}, {1, &c.ctxRes2Prefix[1][0]},
      {0, &c.ctxRes2Prefix[1][1]}, {1, &c.ctxRes2Suffix[1][0]}, {1, &c.ctxRes2Sign[1]},
      {1, &c.ctxRes2Gt0[2]}, {0, &c.ctxRes2Gt1[2]}, {0, &c.ctxRes2Sign[2]}}));
}

TEST(PredGeomSyntax, TreePlaces)
{
  // QP offsets every second node; inter flags from the second node on,
  // their history the flags of the nodes before.
  auto s = cartesianSettings();
  s.posQuant = true;
  s.qpPeriodMask = 1;
  PredGeomTreePlaces places(s, true, true);
  const bool flags[5] = {false, true, true, false, true};
  const struct {
    bool qp, inter;
    uint32_t history;
  } want[5] = {
    {true, false, 0}, {false, true, 0}, {true, true, 1}, {false, true, 3}, {true, true, 6}};
  // For each node next is called before coded, so a node's own flag shows up only in the history
  // of later ones. The history shifts left by one flag at a time: after false, true, true, false
  // it is binary 0110, the 6 expected for the fifth node.
  for (int i = 0; i < 5; i++) {
    const PredGeomNodePlace p = places.next();
    EXPECT_EQ(p.qpOffset, want[i].qp) << i;
    EXPECT_EQ(p.interAllowed, want[i].inter) << i;
    EXPECT_EQ(p.history, want[i].history) << i;
    EXPECT_TRUE(p.twoBinRefIdx);
    places.coded(flags[i]);
  }
  // An intra slice never carries the flag; without position quantisation
  // no offset.
  PredGeomTreePlaces intra(cartesianSettings(), false, false);
  for (int i = 0; i < 3; i++) {
    const PredGeomNodePlace p = intra.next();
    EXPECT_FALSE(p.interAllowed || p.qpOffset);
    intra.coded(false);
  }
}

//----------------------------------------------------------------------------
// Writers and readers through the arithmetic coder

PredGeomNode
randomNode(std::mt19937& gen, const PredGeomSettings& s, const PredGeomNodePlace& place)
{
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
  // Drawing the bit length first makes small magnitudes as frequent as large ones; a plain uniform
  // draw would hardly ever reach the short codes. Length 0 gives the value 0.
  auto value = [&](int bits) {
    const int b = pick(0, bits);
    return pick(-(1 << b) + 1, (1 << b) - 1);
  };
  auto fit = [&](int k) {
    // Magnitudes whose length class fits the width.
    const int maxLength = (1 << s.numBits[k]) - 1;
    // A width of 3 allows 7 bits, so values stay within 127 either way. A width of 5 would allow
    // 31, and the cap at 20 keeps the shift in value within int. A width of 0 leaves just -1, 0
    // and 1, since nothing but flag and sign is coded.
    const int bits = std::min(maxLength, 20);
    return bits == 0 ? pick(-1, 1) : value(bits);
  };
  PredGeomNode n;
  // Whole nodes are compared after decoding, so an element that is not coded under these settings
  // must hold the value the reader reports for it: 0 for most fields, 1 for the mode.
  n.qpOffset = place.qpOffset ? value(6) : 0;
  n.numDuplicates = s.uniquePoints ? 0 : (pick(0, 3) == 0 ? pick(0, 40) : 0);
  n.numChildren = pick(0, 3);
  n.inter = place.interAllowed && pick(0, 1);
  n.refIdx = n.inter ? pick(0, place.twoBinRefIdx ? 3 : 1) : 0;
  n.predIdx = !n.inter && s.azimuthQuant ? pick(0, s.maxPredIdx) : 0;
  n.mode = n.inter || s.azimuthQuant ? 1 : pick(0, 3);
  // A third of the draws use the wide range, so that the multiplier's escape is exercised as well
  // as its short codes.
  n.phiMul = s.angular ? (pick(0, 2) ? value(5) : value(20)) : 0;
  for (int k = 0; k < 3; k++)
    n.residual[k] = s.codesComponent(k) ? fit(k) : (s.azimuthQuant && k < 2 ? value(22) : 0);
  // The first component of mode 0 is written without a sign, so a negative value would come back
  // positive.
  if (n.mode == 0 && !n.inter && !s.azimuthQuant)
    n.residual[0] = std::abs(n.residual[0]);
  if (s.secondaryResidual)
    n.residual2 = {value(10), value(3), value(16)};
  return n;
}

TEST(PredGeomSyntax, ReadersReturnWhatTheWritersWrote)
{
  struct Config {
    const char* name;
    PredGeomSettings s;
    StreamModes modes;
  };
  std::vector<Config> configs;
  configs.push_back({"cartesian", cartesianSettings(3), {}});
  auto q = cartesianSettings(5);
  q.posQuant = true;
  q.qpPeriodMask = 3;
  q.uniquePoints = true;
  configs.push_back({"cartesian qp unique chunks", q, {true, false}});
  configs.push_back({"angular", angularSettings(16, false), {false, false}});
  auto az = angularSettings(16, true);
  az.maxPredIdx = 5;
  configs.push_back({"azimuth quantisation", az, {}});
  auto one = angularSettings(1, true);
  one.secondaryResidual = false;
  configs.push_back({"one laser", one, {true, true}});

  for (const auto& cfg : configs) {
    for (bool inter : {false, true}) {
      // The generator is seeded anew for every configuration and inter setting, so a failing case
      // does not depend on the ones run before it.
      std::mt19937 gen(17);
      std::vector<std::vector<PredGeomNode>> trees(3);
      std::vector<std::vector<PredGeomNodePlace>> places(3);
      for (auto& t : trees) {
        const size_t i = &t - trees.data();
        for (int k = 0; k < 60; k++) {
          // Places are made up here instead of coming from PredGeomTreePlaces; coding needs only
          // that writer and reader receive the same ones. Two-bin reference indexes occur in the
          // second tree alone, where randomNode may draw up to 3 instead of 1.
          PredGeomNodePlace p;
          p.qpOffset = cfg.s.posQuant && k % 4 == 0;
          p.interAllowed = inter && k > 0;
          p.history = uint32_t(k * 7);
          p.twoBinRefIdx = i == 1;
          places[i].push_back(p);
          t.push_back(randomNode(gen, cfg.s, p));
        }
      }

      EntropyEncoderWrapper enc;
      enc.setBuffer(1 << 18);
      enc.enableBypassStream(cfg.modes.bypassStream);
      enc.setBypassBinCodingWithoutProbUpdate(cfg.modes.bypassWithoutUpdate);
      enc.start();
      // One writer serves all three trees, so the contexts adapted in one carry over to the next.
      // The reader below is kept across the trees in the same way.
      PredGeomElementWriter w(cfg.s, PredGeomContexts(), &enc);
      for (size_t t = 0; t < trees.size(); t++) {
        for (size_t k = 0; k < trees[t].size(); k++)
          w.encodeNode(trees[t][k], places[t][k]);
        w.encodeEndOfTreesFlag(t == 2);
      }
      const size_t len = enc.stop();
      std::vector<uint8_t> data(enc.buffer(), enc.buffer() + len);

      // Both bypass modes must match the encoder's, as they decide how bypass bins are laid out in
      // the data.
      EntropyDecoderWrapper dec;
      dec.setBuffer(data.size(), data.data());
      dec.enableBypassStream(cfg.modes.bypassStream);
      dec.setBypassBinCodingWithoutProbUpdate(cfg.modes.bypassWithoutUpdate);
      dec.start();
      PredGeomElementReader rd(cfg.s, PredGeomContexts(), &dec);
      for (size_t t = 0; t < trees.size(); t++) {
        for (size_t k = 0; k < trees[t].size(); k++) {
          PredGeomNode want = trees[t][k];
          if (want.inter)
            want.mode = 1;
          // After a first mismatch the reader may be out of step with the stream, so the test
          // stops instead of reporting every later node.
          ASSERT_EQ(rd.decodeNode(places[t][k]), want)
            << cfg.name << " tree " << t << " node " << k;
        }
        EXPECT_EQ(rd.decodeEndOfTreesFlag(), t == 2);
      }
      // Equal values are not enough: the adapted contexts and sign state must agree too, or a
      // longer stream could drift apart later.
      EXPECT_EQ(rd.ctx, w.ctx) << cfg.name;
    }
  }
}

// A writer whose value fails the reader's bounds codes its bins before it
// throws; the stream it leaves is what a damaged brick would hold.
template <typename F>
std::vector<uint8_t>
failedWrite(const PredGeomSettings& s, F write)
{
  EntropyEncoderWrapper enc;
  enc.setBuffer(4096);
  enc.setBypassBinCodingWithoutProbUpdate(true);
  enc.start();
  PredGeomElementWriter w(s, PredGeomContexts(), &enc);
  EXPECT_THROW(write(w), std::runtime_error);
  // The throw can cut an element short, so extra bins follow to give the reader something to
  // decode up to the point where it must refuse.
  for (int i = 0; i < 64; i++)
    enc.encode(1);
  const size_t n = enc.stop();
  return std::vector<uint8_t>(enc.buffer(), enc.buffer() + n);
}

template <typename F>
void
expectReadRefused(const PredGeomSettings& s, const std::vector<uint8_t>& data, F read)
{
  // The bypass setting and the fresh contexts repeat those of the stream's writer; otherwise the
  // reader would see other bins and might throw for another reason, or not at all.
  EntropyDecoderWrapper dec;
  dec.setBuffer(data.size(), data.data());
  dec.setBypassBinCodingWithoutProbUpdate(true);
  dec.start();
  PredGeomElementReader rd(s, PredGeomContexts(), &dec);
  EXPECT_THROW(read(rd), std::runtime_error);
}

TEST(PredGeomSyntax, MagnitudesBeyond32BitsAreRefused)
{
  // Width 5 is needed to reach class 31: |INT_MIN| - 1 is 2^31 - 1, which has 31 bits.
  auto s = cartesianSettings(5);
  // Length class 31 with all low bits set: 2^31.
  expectReadRefused(
    s, failedWrite(s, [](auto& w) { w.encodeResidual({INT_MIN, 0, 0}, 1, 0, 0, false, 0); }),
    [](auto& rd) { rd.decodeResidual(1, 0, 0, false, 0); });
  // The remaining elements reach 2^31 through exp-Golomb escapes: 2^31 - 9 for the multiplier,
  // 2^31 - 1 for the QP offset and 2^31 - 3 for the radius.
  auto a = angularSettings(4, true);
  expectReadRefused(
    a, failedWrite(a, [](auto& w) { w.encodePhiMultiplier(INT_MIN, false, 0, 0); }),
    [](auto& rd) { rd.decodePhiMultiplier(false, 0, 0); });
  expectReadRefused(
    a, failedWrite(a, [](auto& w) { w.encodeQpOffset(INT_MIN); }),
    [](auto& rd) { rd.decodeQpOffset(); });
  expectReadRefused(
    a, failedWrite(a, [](auto& w) { w.encodeResR(INT_MIN, 0, 0, false, 0); }),
    [](auto& rd) { rd.decodeResR(0, 0, false, 0); });
}

TEST(PredGeomSyntax, ContextExpGolombStopsBeyond32Bits)
{
  // Radius residual above 2, then nothing but prefix ones.
  PredGeomContexts c;
  EntropyEncoderWrapper enc;
  enc.setBuffer(4096);
  enc.setBypassBinCodingWithoutProbUpdate(true);
  enc.start();
  enc.encode(1, c.ctxResRGt0[0][0]);
  enc.encode(1, c.ctxResRGt1[0][0]);
  enc.encode(1, c.ctxResRGt2[0][0]);
  // The escape starts at order 2 and each prefix one raises the order, so 40 ones go well past 32
  // bits. From the tenth one on the last context is reused; the bins must be coded in the contexts
  // the reader will pick, or it would not see ones.
  for (int j = 0; j < 40; j++)
    enc.encode(1, c.ctxResRPrefix[0][0][std::min(j, 9)]);
  const size_t n = enc.stop();
  const std::vector<uint8_t> data(enc.buffer(), enc.buffer() + n);
  expectReadRefused(angularSettings(4, true), data, [](auto& rd) {
    rd.decodeResR(0, 0, false, 0);
  });
}

}  // namespace
}  // namespace zel
