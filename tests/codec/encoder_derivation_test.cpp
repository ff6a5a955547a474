/*
 * Checks how encoder settings become the values that are coded, and how a slice's points are cut
 * out of a cloud. The fixup and derivation tests fill an EncoderParams, pass it by pointer and
 * read the result from the same object, so a second call in one test starts from the output of the
 * first. The remaining tests call free functions for root node size, motion size, z thresholds and
 * partitions, and compare what they return. Most are tables of inputs and expected results, with
 * rows placed on both sides of a limit.
 */
#include <gtest/gtest.h>

#include <climits>

#include "codec/encoder.h"
#include "core/same_points.h"

namespace zel {
namespace {

// Parameters with one attribute per given parameter set, named a0, a1...
EncoderParams
paramsWithAttributes(const std::vector<AttributeParameterSet>& sets)
{
  // Parameter sets, attribute parameters and SPS attribute entries grow together, so index i means
  // the same attribute in all three lists and in the name map.
  EncoderParams p;
  for (size_t i = 0; i < sets.size(); i++) {
    p.aps.push_back(sets[i]);
    p.attributeParams.emplace_back();
    p.sps.attributeSets.emplace_back();
    std::string name = "a";
    // One character per index, so names stay numeric up to ten sets: index 9 gives a9, while index
    // 10 would run past the digits.
    name += char('0' + i);
    p.attributeIndexByName[name] = int(i);
  }
  return p;
}

// The default ranges differ from each other and from zero, so a range that was dropped, or swapped
// with the other, shows up in the expectations.
AttributeParameterSet
apsOf(
  AttributeEncoding t, LodDecimationMethod d, int lods, int skip, bool scalable,
  int intraRange = 7, int interRange = 9)
{
  AttributeParameterSet aps;
  aps.transformType = t;
  aps.lodDecimator = d;
  aps.levelOfDetailCount = lods;
  aps.intraLodPredictionSkipLayers = skip;
  aps.aps_scalable_enable_flag = scalable;
  aps.intraLodSearchRange = intraRange;
  aps.interLodSearchRange = interRange;
  return aps;
}

TEST(ParameterSetFixup, LevelOfDetailSettings)
{
  using E = AttributeEncoding;
  using D = LodDecimationMethod;
  struct Case {
    AttributeParameterSet aps;
    int skip;
    // True in the rows that combine prediction or lifting with no decimation, no scalability and
    // at least one level of detail; changing any one of these turns it off.
    bool dist2Deltas;
    // Zero once the capped skip count passes the limit. With five levels the limit is 6: a skip of
    // 6 keeps the range 7, while 10 is capped to 7, passes the limit and gives 0.
    int intraRange;
    // Zero in the rows without levels of detail, except the scalable one, which keeps 9. The skip
    // count has no influence on this range.
    int interRange;
  } cases[] = {
    // Prediction with a skip count, not scalable: the count is capped at
    // L + 2 and the search stays while the limit L + 1 reaches it.
    {apsOf(E::Pred, D::None, 5, 3, false), 3, true, 7, 9},
    {apsOf(E::Pred, D::None, 5, 6, false), 6, true, 7, 9},
    {apsOf(E::Pred, D::None, 5, 10, false), 7, true, 0, 9},
    {apsOf(E::Pred, D::Periodic, 5, 3, false), 3, false, 7, 9},
    {apsOf(E::Pred, D::Centroid, 5, 3, false), 3, false, 7, 9},
    {apsOf(E::Pred, D::None, 0, 0, false), 0, false, 7, 0},
    {apsOf(E::Pred, D::None, 0, 2, false), 2, false, 0, 0},
    // Prediction, scalable: capped at 22 against a limit of 21.
    {apsOf(E::Pred, D::None, 5, 21, true), 21, false, 7, 9},
    {apsOf(E::Pred, D::None, 5, 30, true), 22, false, 0, 9},
    {apsOf(E::Pred, D::None, 0, 3, true), 3, false, 7, 9},
    // Every other case skips all levels.
    {apsOf(E::Pred, D::None, 4, -1, true), 22, false, 0, 9},
    {apsOf(E::Lift, D::None, 4, -1, true), 22, false, 0, 9},
    {apsOf(E::Pred, D::None, 4, -1, false), 6, true, 0, 9},
    {apsOf(E::Lift, D::None, 4, -1, false), 6, true, 0, 9},
    {apsOf(E::Lift, D::Periodic, 4, -1, false), 6, false, 0, 9},
    {apsOf(E::Lift, D::None, 0, -1, false), 2, false, 0, 0},
    {apsOf(E::Raw, D::None, 3, 5, false), 5, false, 0, 9},
    {apsOf(E::RAHT, D::None, 0, 0, false), 2, false, 0, 0},
    // A negative range is the full range, unless it is dropped anyway.
    {apsOf(E::Pred, D::None, 5, 3, false, -1, -1), 3, true, 1100000, 1100000},
    {apsOf(E::Pred, D::None, 0, 0, false, -1, -1), 0, false, 1100000, 0},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    auto p = paramsWithAttributes({c.aps});
    // Set beforehand so that the last expectation proves the flag is cleared, for the raw encoding
    // as well as the others, and does not just find it unset.
    p.aps[0].rawAttrVariableLength = true;
    ZELKOREncoder3::fixupParameterSets(&p);
    const auto& aps = p.aps[0];
    EXPECT_EQ(aps.intraLodPredictionSkipLayers, c.skip) << "case " << i;
    EXPECT_EQ(aps.sliceDist2DeltasPresent, c.dist2Deltas) << "case " << i;
    EXPECT_EQ(aps.intraLodSearchRange, c.intraRange) << "case " << i;
    EXPECT_EQ(aps.interLodSearchRange, c.interRange) << "case " << i;
    EXPECT_FALSE(aps.rawAttrVariableLength) << "case " << i;
  }
}

TEST(ParameterSetFixup, IdsProfileAndFieldWidths)
{
  auto p = paramsWithAttributes(
    {AttributeParameterSet(), AttributeParameterSet(), AttributeParameterSet()});
  // The ids start out wrong on purpose. Fixup replaces them: SPS and GPS ids and the references to
  // them become 0, and each attribute set is numbered by its position, so aps[1] goes from 9 to 1.
  p.sps.spsId = 5;
  p.gps.gpsId = 3;
  p.gps.spsId = 2;
  p.aps[1].apsId = 9;
  p.aps[2].spsId = 4;
  p.sps.profileLeadFlag = true;
  p.sps.profileCompatibilityBits = 0x1FFFFF;
  p.sps.level = 7;
  p.sps.InterEntropyContinuationEnabled = true;
  p.gps.positionBaseQp = 4;
  // The coded offset is relative to the base QP: 10 - 4 gives the 6 expected below.
  p.positionIdcmQp = 10;
  // At 0 the child contextualization requested on the next line is turned off; the planar test
  // below uses 3 and sees it survive.
  p.gps.neighbourAvailBoundaryLog2Minus1 = 0;
  p.gps.adjacentChildContextualization = true;
  p.gps.intra_pred_max_node_size_log2 = 6;
  p.partition.tileSize = 100;
  p.sliceAngularOrigins = {1, 2, 3};

  ZELKOREncoder3::fixupParameterSets(&p);

  EXPECT_EQ(p.sps.spsId, 0);
  EXPECT_EQ(p.gps.gpsId, 0);
  EXPECT_EQ(p.gps.spsId, 0);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(p.aps[i].apsId, i);
    EXPECT_EQ(p.aps[i].spsId, 0);
  }
  EXPECT_FALSE(p.sps.profileLeadFlag);
  EXPECT_EQ(p.sps.profileCompatibilityBits, 0u);
  EXPECT_TRUE(p.sps.profileEntropyContinuationFlag);
  EXPECT_EQ(p.sps.level, 0);
  EXPECT_EQ(p.sps.frameCtrLsbBits, 1);
  EXPECT_EQ(p.sps.sliceTagBits, 6);
  EXPECT_TRUE(p.gps.sliceOriginLog2ScalePresent);
  EXPECT_EQ(p.gps.sliceOriginLog2Scale, 0);
  // Slice angular origins belong to the angular mode.
  EXPECT_FALSE(p.gps.sliceAngularOriginPresent);
  EXPECT_EQ(p.gps.positionIdcmQpOffset, 6);
  EXPECT_FALSE(p.gps.adjacentChildContextualization);
  EXPECT_EQ(p.gps.intra_pred_max_node_size_log2, 0);

  // The one input changed before the second call, so the origin flag follows the angular mode.
  // Fixup also has to accept parameters it has already processed.
  p.gps.angularEnabled = true;
  ZELKOREncoder3::fixupParameterSets(&p);
  EXPECT_TRUE(p.gps.sliceAngularOriginPresent);
}

TEST(ParameterSetFixup, FrameCounterBitsFollowThePredictionPeriod)
{
  // Mode 0 needs a single bit whatever the period. For the other modes the widths fit
  // floor(log2(period)) + 2, with period 0 treated like 1: 8 gives 3 + 2 = 5. Period 3 shows the
  // rounding: down gives 3 bits, up would give 4.
  struct Case {
    int biPred, period, bits;
  } cases[] = {
    {0, 8, 1}, {0, 0, 1}, {1, 8, 5}, {2, 8, 5}, {1, 2, 3},
    {1, 3, 3}, {1, 1, 2},  {1, 0, 2}, {2, 16, 6},
  };
  for (const auto& c : cases) {
    EncoderParams p;
    p.gps.biPredictionEnabled = c.biPred;
    p.gps.predictionPeriod = c.period;
    ZELKOREncoder3::fixupParameterSets(&p);
    EXPECT_EQ(p.sps.frameCtrLsbBits, c.bits)
      << "mode " << c.biPred << " period " << c.period;
  }
}

TEST(ParameterSetFixup, QpLayerOffsetListsGetOneLength)
{
  auto p = paramsWithAttributes({AttributeParameterSet(), AttributeParameterSet()});
  // Within an attribute the shorter list is extended to the longer one. A list that has a value
  // repeats it, so {5} becomes {5, 5, 5}; an empty one is filled with zeros. Attributes are
  // independent, hence lengths 3 and 2 here.
  p.attributeParams[0].brickHeader.qpLayerOffsetsLuma = {5};
  p.attributeParams[0].brickHeader.qpLayerOffsetsChroma = {1, 2, 3};
  p.attributeParams[1].brickHeader.qpLayerOffsetsLuma = {-1, 4};
  ZELKOREncoder3::fixupParameterSets(&p);
  EXPECT_EQ(p.attributeParams[0].brickHeader.qpLayerOffsetsLuma, (std::vector<int>{5, 5, 5}));
  EXPECT_EQ(p.attributeParams[0].brickHeader.qpLayerOffsetsChroma, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(p.attributeParams[1].brickHeader.qpLayerOffsetsLuma, (std::vector<int>{-1, 4}));
  EXPECT_EQ(p.attributeParams[1].brickHeader.qpLayerOffsetsChroma, (std::vector<int>{0, 0}));
}

TEST(ParameterSetFixup, PredictiveGeometryHasNoPlanarMode)
{
  EncoderParams p;
  p.gps.planarEnabled = true;
  p.gps.neighbourAvailBoundaryLog2Minus1 = 3;
  p.gps.adjacentChildContextualization = true;
  ZELKOREncoder3::fixupParameterSets(&p);
  EXPECT_TRUE(p.gps.planarEnabled);
  EXPECT_TRUE(p.gps.adjacentChildContextualization);
  // Planar mode came through the first call, so the switch to the other geometry tree is what
  // clears it in the second.
  p.gps.geomTreeType = true;
  ZELKOREncoder3::fixupParameterSets(&p);
  EXPECT_FALSE(p.gps.planarEnabled);
}

TEST(ParameterSetDerivation, Scales)
{
  {
    // A metre source unit takes the unit length whatever externalScale says.
    EncoderParams p;
    // Unit length 0.5 replaces the external scale of 2. The unit fraction is its inverse, 1 / 0.5
    // = 2/1, and the global scale is sequence scale over coding scale, 1 / 0.5 = 2/1.
    p.sps.srcUnit = ScaleUnit::kMetre;
    p.srcUnitLength = 0.5;
    p.externalScale = 2;
    p.sequenceScale = 1;
    p.codingScale = 0.5;
    ZELKOREncoder3::deriveParameterSets(&p);
    EXPECT_EQ(p.externalScale, 0.5);
    EXPECT_EQ(p.sps.unitLengthNumerator, 2);
    EXPECT_EQ(p.sps.unitLengthDenominator, 1);
    const Rational g = p.sps.globalScale;
    EXPECT_EQ(g.numerator, 2);
    EXPECT_EQ(g.denominator, 1);
  }
  {
    EncoderParams p;
    // An external scale of zero counts as not given and is filled from the unit length, 4. The
    // inverse gives the unit 1/4, and 1 / 4 is also the global scale.
    p.externalScale = 0;
    p.srcUnitLength = 4;
    p.sequenceScale = 1;
    p.codingScale = 4;
    ZELKOREncoder3::deriveParameterSets(&p);
    EXPECT_EQ(p.externalScale, 4);
    EXPECT_EQ(p.sps.unitLengthNumerator, 1);
    EXPECT_EQ(p.sps.unitLengthDenominator, 4);
    const Rational g = p.sps.globalScale;
    EXPECT_EQ(g.numerator, 1);
    EXPECT_EQ(g.denominator, 4);
  }
  {
    // A global scale must be a ratio over a power of two.
    EncoderParams p;
    // Dividing by 3 leaves a denominator that no power of two can express, and the derivation
    // throws instead of rounding to a nearby ratio.
    p.codingScale = 3;
    EXPECT_THROW(ZELKOREncoder3::deriveParameterSets(&p), std::runtime_error);
  }
}

TEST(ParameterSetDerivation, MotionSettingsInCodingUnits)
{
  EncoderParams p;
  p.codingScale = 1;
  // Zero stays zero, while positive sizes are scaled and raised to at least 64, so 10 becomes 64.
  // The results go to the brick header, and the requested sizes stay separate from them.
  p.interGeom.globalMotionBlockSize = {0, 10, 4096};
  p.interGeom.globalMotionWindowSize = 512;
  ZELKOREncoder3::deriveMotionParams(&p);
  EXPECT_EQ(p.gbh.globalMotionBlockSize, (std::vector<int>{0, 64, 4096}));
  EXPECT_EQ(p.interGeom.globalMotionWindowSize, 512);
  EXPECT_EQ(p.interGeom.searchMargin, 1000);

  // At this scale 7000 becomes 70, and 4096 becomes 40.96 and is raised to 64. A negative size is
  // treated as 0, not lifted to the minimum. The margin shrinks in step, from 1000 to 10.
  p.codingScale = 0.01;
  p.interGeom.globalMotionBlockSize = {-3, 7000, 4096};
  // The window is rewritten in place, so it must be set again before a second derivation or the
  // earlier result would be scaled once more. Here 150 * 0.01 = 1.5 comes out as 2.
  p.interGeom.globalMotionWindowSize = 150;
  ZELKOREncoder3::deriveMotionParams(&p);
  EXPECT_EQ(p.gbh.globalMotionBlockSize, (std::vector<int>{0, 70, 64}));
  EXPECT_EQ(p.interGeom.globalMotionWindowSize, 2);
  EXPECT_EQ(p.interGeom.searchMargin, 10);
}

TEST(RootNodeSize, FromTheSliceExtent)
{
  // Each axis gets the smallest exponent whose power of two holds its size, but never below 1 or
  // minLog2: 5, 40, 3 give 3, 6, 2, and a minimum of 4 turns that into 4, 6, 4. Cubic nodes use
  // the largest exponent on all axes. Sizes 64 and 65 straddle a step, and 1 << 30 is the largest
  // power of two a 32-bit int can hold.
  struct Case {
    Vec3<int> size;
    int minLog2;
    bool cubic;
    Vec3<int> expected;
  } cases[] = {
    {{1, 1, 1}, 0, true, {1, 1, 1}},
    {{1, 1, 1}, 0, false, {1, 1, 1}},
    {{2, 2, 2}, 0, false, {1, 1, 1}},
    {{5, 40, 3}, 0, true, {6, 6, 6}},
    {{5, 40, 3}, 0, false, {3, 6, 2}},
    {{5, 40, 3}, 4, false, {4, 6, 4}},
    {{64, 65, 0}, 0, false, {6, 7, 1}},
    {{1 << 30, 1, 1}, 0, true, {30, 30, 30}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rootNodeSizeLog2(c.size, c.minLog2, c.cubic), c.expected)
      << c.size << " min " << c.minLog2 << " cubic " << c.cubic;
}

TEST(SmallMotion, RotationAndTranslationBounds)
{
  const auto identity = GeometryBrickHeader::identityMatrix();
  // Works on a copy, so every check starts from the identity with a single entry replaced.
  auto with = [&](int index, int value) {
    auto m = identity;
    m[index] = value;
    return m;
  };
  // The translation bound is strict and applies to magnitudes: 1000 fails against 1000, -999
  // passes, and even no movement fails against a bound of 0. The rotation checks therefore pass a
  // bound of 1 with no translation.
  const int none[3] = {0, 0, 0};
  const int small[3] = {5, 0, 0};
  const int large[3] = {1000, 0, 0};
  const int negative[3] = {0, 0, -999};
  EXPECT_TRUE(smallMotion(identity, small, 1000));
  EXPECT_FALSE(smallMotion(identity, large, 1000));
  EXPECT_TRUE(smallMotion(identity, negative, 1000));
  EXPECT_FALSE(smallMotion(identity, none, 0));

  // 114 / 65536 lies under tan 0.1 degree, 115 / 65536 above.
  EXPECT_TRUE(smallMotion(with(1, 114), none, 1));
  EXPECT_FALSE(smallMotion(with(1, 115), none, 1));
  EXPECT_TRUE(smallMotion(with(5, -114), none, 1));
  EXPECT_FALSE(smallMotion(with(5, -115), none, 1));
  EXPECT_TRUE(smallMotion(with(2, 114), none, 1));
  EXPECT_FALSE(smallMotion(with(2, 115), none, 1));
  // The diagonal scales the tangents: half the factor doubles them.
  auto halfScale = with(0, 32768);
  // 60 / 32768 equals 120 / 65536 and is over the limit, while 56 / 32768 equals 112 / 65536 and
  // is under it. Without the division by the diagonal both would pass.
  halfScale[1] = 60;
  EXPECT_FALSE(smallMotion(halfScale, none, 1));
  halfScale[1] = 56;
  EXPECT_TRUE(smallMotion(halfScale, none, 1));
  // Entries the test does not read leave it alone.
  EXPECT_TRUE(smallMotion(with(3, 5000), none, 1));
  // A degenerate diagonal is never small.
  EXPECT_FALSE(smallMotion(with(8, 0), none, 1));
}

ZELPointSet3
cloudOfZ(const std::vector<int>& zs)
{
  ZELPointSet3 cloud;
  cloud.resize(zs.size());
  // The index serves as x, which keeps points distinct even when z values repeat.
  for (size_t i = 0; i < zs.size(); i++)
    cloud[i] = {int(i), 0, zs[i]};
  return cloud;
}

TEST(ZThresholds, RoadBandFromTheHistogram)
{
  InterGeomEncOpts opts;
  // Bins of 100 from -1500: three points in bin 0, one in bin 1; the top
  // point (-1000) lies on the closing edge and is not counted.  The mean
  // is -1425, sigma sqrt(1875), the peak centre -1450.
  const auto band =
    deriveZThresholds(cloudOfZ({-1450, -1500, -1401, -1350, -1000}), opts, 1.0);
  ASSERT_TRUE(band.has_value());
  // 1.5 sigma is about 64.95, cut to 64, so the upper threshold is -1386.
  EXPECT_EQ(band->first, -1450 + int(1.5f * std::sqrt(1875.f)));
  EXPECT_EQ(band->second, -1500);

  const auto scaled =
    deriveZThresholds(cloudOfZ({-1450, -1500, -1401, -1350, -1000}), opts, 2.0);
  ASSERT_TRUE(scaled.has_value());
  // The scale is applied after the cut to a whole number: 2 * -1386 = -2772, whereas scaling first
  // would give about -2770.
  EXPECT_EQ(scaled->first, 2 * band->first);
  EXPECT_EQ(scaled->second, -3000);
}

TEST(ZThresholds, FramesWithoutHistogramStoreNothing)
{
  InterGeomEncOpts opts;
  EXPECT_FALSE(deriveZThresholds(ZELPointSet3(), opts, 1.0));
  // All z above the band.
  EXPECT_FALSE(deriveZThresholds(cloudOfZ({0, 10, 20}), opts, 1.0));
  // A z range narrower than one bin.
  EXPECT_FALSE(deriveZThresholds(cloudOfZ({-1000, -950}), opts, 1.0));
  // A bin width below one.
  opts.gmThresholdHistScale = 0.5f;
  EXPECT_FALSE(deriveZThresholds(cloudOfZ({-1000, -600, -3000}), opts, 1.0));
  // The options object is reused, so this replaces the 0.5 set above. A negative width cannot
  // yield a usable bin count and must lead to an empty result too.
  opts.gmThresholdHistScale = -10;
  EXPECT_FALSE(deriveZThresholds(cloudOfZ({-1000, -600, -3000}), opts, 1.0));
}

TEST(SliceExtraction, PointsOfAnIndexList)
{
  ZELPointSet3 cloud;
  cloud.setColorsPresent(true);
  cloud.setReflectancesPresent(true);
  cloud.setFrameIndexesPresent(true);
  cloud.resize(4);
  for (int i = 0; i < 4; i++) {
    cloud[i] = {i, 10 * i, -i};
    cloud.getColor(i) = {uint16_t(i), uint16_t(i + 1), uint16_t(i + 2)};
    cloud.getReflectance(i) = uint16_t(100 + i);
    cloud.getFrameIndex(i) = uint8_t(7);
  }

  // The output follows the list, not the cloud: point 3 comes first and point 1 appears twice,
  // which is why reflectance 2 is 101. Frame indexes are left out although the source has them.
  const auto part = getPartition(cloud, {3, 1, 1});
  ASSERT_EQ(part.getPointCount(), 3u);
  EXPECT_TRUE(part.hasColors());
  EXPECT_TRUE(part.hasReflectances());
  EXPECT_FALSE(part.hasFrameIndexes());
  EXPECT_EQ(part[0], Vec3<int>(3, 30, -3));
  EXPECT_EQ(part[1], Vec3<int>(1, 10, -1));
  EXPECT_EQ(part.getColor(0), Vec3<uint16_t>(3, 4, 5));
  EXPECT_EQ(part.getReflectance(2), 101);

  // An empty list gives no points but still carries the colour and reflectance flags, so an empty
  // slice has the same attributes as a full one.
  const auto empty = getPartition(cloud, {});
  EXPECT_EQ(empty.getPointCount(), 0u);
  EXPECT_TRUE(empty.hasColors());
  EXPECT_TRUE(empty.hasReflectances());
}

TEST(SliceExtraction, SourcePointsFollowTheMergeChains)
{
  ZELPointSet3 input;
  input.setReflectancesPresent(true);
  input.resize(5);
  for (int i = 0; i < 5; i++) {
    input[i] = {i, 0, 0};
    input.getReflectance(i) = uint16_t(i);
  }
  // Quantised point 0 merged inputs 0, 2 and 4; point 1 merged 1 and 3.
  SrcMappedPointSet mapped;
  mapped.cloud.resize(2);
  mapped.firstSourceIndex = {0, 1};
  // Each entry names the next input merged into the same coded point, and an entry naming itself
  // ends the chain: 0, 2, 4 and 1, 3. A chain without such an end would have no stopping point.
  mapped.nextSourceIndex = {2, 3, 4, 3, 4};

  const auto src = getPartition(input, mapped, {1, 0});
  ASSERT_EQ(src.getPointCount(), 5u);
  EXPECT_TRUE(src.hasReflectances());
  // Coded point 1 is listed first, so its whole chain 1, 3 precedes the chain 0, 2, 4.
  const int expected[] = {1, 3, 0, 2, 4};
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(src.getReflectance(i), expected[i]);

  // Without a map there are no source points at all.
  SrcMappedPointSet unmapped;
  unmapped.cloud.resize(2);
  const auto none = getPartition(input, unmapped, {0, 1});
  EXPECT_EQ(none.getPointCount(), 0u);
  EXPECT_FALSE(none.hasReflectances());

  // Taking the source points gives the same points; the input itself is
  // handed over when the chains name each of its points once.
  SrcMappedPointSet unmerged;
  unmerged.firstSourceIndex = {0, 1, 2, 3, 4};
  unmerged.nextSourceIndex = {0, 1, 2, 3, 4};
  // Chains that name every input point in order although the coded points
  // are not in order of their first input.
  SrcMappedPointSet chained;
  // The chains are 0, 1 and 2, 3, 4. Listing the coded points as {1, 0} therefore has to yield 2,
  // 3, 4, 0, 1.
  chained.firstSourceIndex = {0, 2};
  chained.nextSourceIndex = {1, 1, 3, 4, 4};
  const struct {
    const SrcMappedPointSet* mapped;
    std::vector<int32_t> indexes;
    // Whether the source ends up empty. Matching the count is not enough: {1, 0, 2, 3, 1} names
    // five inputs but repeats 1 and misses 4, so it has to be copied.
    bool taken;
  } cases[] = {
    {&unmerged, {0, 1, 2, 3, 4}, true},
    {&unmerged, {0, 1, 2, 3}, false},
    {&unmerged, {1, 0, 2, 3, 4}, true},
    {&unmerged, {1, 0, 2, 3, 1}, false},
    {&mapped, {0, 1}, true},
    {&mapped, {1, 0}, true},
    {&mapped, {1}, false},
    {&chained, {0, 1}, true},
    {&chained, {1, 0}, true},
    {&unmapped, {0, 1}, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, because taking may empty its source. The untouched input supplies
    // the expected points.
    ZELPointSet3 source = input;
    const ZELPointSet3 copy = getPartition(input, *c.mapped, c.indexes);
    const ZELPointSet3 taken = takePartition(source, *c.mapped, c.indexes);
    EXPECT_TRUE(test::samePoints(taken, copy));
    EXPECT_EQ(source.getPointCount(), c.taken ? 0u : 5u);
  }
}

TEST(SliceExtraction, TakingIsCopyingUnlessTheListNamesEveryPointOnce)
{
  ZELPointSet3 cloud;
  cloud.setColorsPresent(true);
  cloud.setLaserAnglesPresent(true);
  cloud.setFrameIndexesPresent(true);
  cloud.resize(4);
  for (int i = 0; i < 4; i++) {
    cloud[i] = {i, 10 * i, -i};
    cloud.getColor(i) = {uint16_t(i), uint16_t(i + 1), uint16_t(i + 2)};
    // Values that differ per point and run against the index expose a stream that is not reordered
    // along with the positions.
    cloud.getLaserAngle(i) = 5 - i;
    cloud.getFrameIndex(i) = uint8_t(7);
  }
  // A stream left behind by hand while its flag is off travels with
  // neither a copy nor a taken cloud.
  cloud.reflectances.assign(4, 9);

  // The taken rows cover different permutations: the identity, a swap of two points, and a cycle
  // that moves all four, which a reorder handling just pairwise swaps would get wrong. {0, 1, 2,
  // 2} has the right length but misses point 3.
  const struct {
    std::vector<int32_t> indexes;
    bool taken;
  } cases[] = {
    {{0, 1, 2, 3}, true},
    {{0, 2, 1, 3}, true},   // every point, out of order
    {{3, 0, 1, 2}, true},   // one cycle through all
    {{0, 1, 2}, false},     // a prefix
    {{1, 2, 3}, false},     // a suffix
    {{0, 1, 2, 2}, false},  // as many, one twice
    {{}, false},
  };
  for (const auto& c : cases) {
    ZELPointSet3 source = cloud;
    const ZELPointSet3 copy = getPartition(cloud, c.indexes);
    const ZELPointSet3 taken = takePartition(source, c.indexes);
    EXPECT_TRUE(test::samePoints(taken, copy)) << c.indexes.size();
    EXPECT_EQ(source.getPointCount(), c.taken ? 0u : 4u) << c.indexes.size();
    // A source that was not taken must keep its points and attributes unchanged, so that further
    // slices can still be cut from it.
    if (!c.taken) {
      EXPECT_TRUE(test::samePoints(source, cloud)) << c.indexes.size();
    }
  }
}

}  // namespace
}  // namespace zel
