// Validation of the encoder settings: for sets of options, the exact list
// of messages and the stored forms the encoder receives.

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "app/kor_test_util.h"

using kortest::parseEncoder;
using namespace zel;

namespace {

// Nearly every row expects this warning, because the default neighbour boundary triggers it; only
// rows that give a larger --neighbourAvailBoundaryLog2 leave it out. Lists are compared in order,
// so its place matters too: messages before it come from option reading or earlier checks,
// messages after it from later ones. Moving a check within the sanitiser therefore changes
// expectations here even when no wording changes.
const std::string kAdjacent =
  "Warning: ignoring adjacentChildContextualization when "
  "neighbourAvailBoundaryLog2=0";

// One row of a test table: a command line, the exact output it must produce and, if wanted, a look
// at the stored settings. Rows are built with aggregate initialisation, so the order of the
// members is the order of the braces in every table below.
struct Case {
  const char* what;
  // Order counts. An --attribute option takes the attribute settings given before it, and those
  // settings stay in force for the next --attribute unless given again. With --qp=3
  // --attribute=color --qp=52 --attribute=reflectance, color gets 3 and reflectance gets 52.
  std::vector<std::string> args;
  // Every line on standard error, in order.
  std::vector<std::string> messages;
  // Optional: a row without it ends after the message list and is judged by the messages alone.
  std::function<void(const Parameters&)> check = nullptr;
};

// Parses each row, compares the whole message list, works out from that list whether parsing
// should have succeeded, then runs the row's own check. The EXPECT macros do not stop the loop, so
// one failing row does not hide the rows after it.
void
runCases(const std::vector<Case>& cases)
{
  for (const auto& c : cases) {
    // Lives until the end of this pass of the loop, so failures inside the row's check also carry
    // the row's name.
    SCOPED_TRACE(c.what);
    const auto run = parseEncoder(c.args);
    // Compares whole vectors: an extra, missing, repeated or reordered line fails the row, not
    // just a wrong wording.
    EXPECT_EQ(run.messages(), c.messages);
    // Success is derived from the expected messages, so a row need not state it: one line starting
    // with "Error: " means the run must fail, while warnings alone must leave it ok.
    bool anyError = false;
    // Searching backwards from position 0 can match only at the start of the string, so this is a
    // prefix test. The word "Error" further inside a warning would not count.
    for (const auto& m : c.messages)
      anyError |= m.rfind("Error: ", 0) == 0;
    EXPECT_EQ(run.ok, !anyError);
    // Runs after failed parses as well, so params must be filled in even then. Several error rows
    // rely on this to see which values were stored beside the error.
    if (c.check)
      c.check(*run.params);
  }
}

}  // namespace

// Mostly geometry settings, each row changing as few options as it takes to reach one check. The
// first row pins the defaults, which every later row builds on: a changed default can alter the
// messages of rows that never mention the option.
TEST(KorSanitize, MessagesAndStoredForms)
{
  runCases({
    {"defaults", {"--attribute=color"}, {kAdjacent},
     [](const Parameters& p) {
       const auto& e = p.encoder;
       // The field holds the QP less 4, so 0 stands for 4, the lowest QP the range check [4,51]
       // accepts.
       EXPECT_EQ(e.aps.at(0).qpMinus4, 0);
       // Fields ending in Minus1 hold the option's value less one. A stored 2 is three neighbours,
       // the most the check allows: a value of 4 is refused in the levels of detail row.
       EXPECT_EQ(e.aps.at(0).numberOfNearestNeighborsInPredictionMinus1, 2);
       EXPECT_EQ(e.aps.at(0).max_neigh_rangeMinus1, 4);
       EXPECT_EQ(e.gbh.numExtraOctreeStreamLevels, 0);
       EXPECT_EQ(e.gps.positionAzimuthSpeedMinus1, 362);
       // Here -1 is a planarModeIdcmUse of 0, less one. It is a legal outcome of the conversion,
       // so readers of this field must not treat it as unsigned.
       EXPECT_EQ(e.gps.planarModeIdcmUseMinus1, -1);
       // The stored boundary is 0 by default and 1 for an option value of 2. With the stored 0,
       // contexts from adjacent children are switched off, which is what kAdjacent reports.
       EXPECT_EQ(e.gps.neighbourAvailBoundaryLog2Minus1, 0);
       EXPECT_FALSE(e.gps.adjacentChildContextualization);
       // planarModeIdcmUse 0 with mode 1 turns direct coding off quietly.
       EXPECT_EQ(e.gps.inferredDirectCodingMode, 0);
       // An option value below 0 is reported as an error in other rows, yet this default raises
       // nothing. The stored number is therefore not the option as typed, and a negative value in
       // this field is normal.
       EXPECT_EQ(e.gbh.positionSliceQpFreqLog2, -8);
       EXPECT_FALSE(e.gps.trisoupEnabled);
       // An empty list is the stored form of "no trisoup". The flag, the list and
       // safeTrisoupPartionning must agree; the trisoup row below checks the opposite state of all
       // three.
       EXPECT_TRUE(e.trisoupNodeSizeLog2.empty());
       EXPECT_FALSE(e.partition.safeTrisoupPartionning);
       // The source depends on whether a motion file is named. None is given here, so the internal
       // one is chosen even though global motion is not in use.
       EXPECT_EQ(e.interGeom.globalMotionSrcType,
                 InterGeomEncOpts::MotionSource::InternalLMSGMSrc);
       // "color": three components, the colour label and its description.
       const auto& d = e.sps.attributeSets.at(0);
       EXPECT_EQ(d.numDimensionsMinus1, 2);
       EXPECT_EQ(d.label.knownLabel, AttributeLabel::kColour);
       EXPECT_TRUE(d.params.cicpParametersPresent);
       // In the CICP code points, 2 means unspecified, for the primaries and for the transfer
       // characteristics alike.
       EXPECT_EQ(d.params.cicpColourPrimaries, 2);
       EXPECT_EQ(d.params.cicpTransferCharacteristics, 2);
       EXPECT_TRUE(d.params.cicpVideoFullRange);
       EXPECT_FALSE(d.params.scalingParametersPresent);
       EXPECT_EQ(d.params.attrScale, 0);
       // An empty list is accepted here, whereas the row with --lodDecimator=2 reports it as an
       // error, since a decimator that samples by period needs at least one entry.
       EXPECT_TRUE(e.aps.at(0).lodSamplingPeriod.empty());
       EXPECT_FALSE(e.aps.at(0).attributeInterPredictionEnabled);
     }},
    {"direct coding above 1 raises planarModeIdcmUse",
     {"--inferredDirectCodingMode=2"},
     {"Warning: ignoring planarModeIdcmUse < 32: contradicts "
      "inferredDirectCodingMode > 1",
      kAdjacent},
     [](const Parameters& p) {
       // The value is raised to 32 and stored less one, giving 31. Direct coding mode 2 survives,
       // unlike mode 1 in the defaults row, where a planarModeIdcmUse of 0 turns the mode off
       // instead of being raised.
       EXPECT_EQ(p.encoder.gps.planarModeIdcmUseMinus1, 31);
       EXPECT_EQ(p.encoder.gps.inferredDirectCodingMode, 2);
     }},
    {"trisoup with duplicates kept and direct coding",
     {"--trisoupNodeSizeLog2=4", "--planarModeIdcmUse=8",
      "--mergeDuplicatedPoints=0"},
     {"Warning: TriSoup geometry does not preserve duplicated points",
      "Warning: TriSoup geometry is incompatable with IDCM", kAdjacent},
     [](const Parameters& p) {
       // Trisoup overrides the two settings it cannot work with and warns about each. The option
       // --planarModeIdcmUse=8 is needed to see the second warning: with the default of 0, direct
       // coding is already off when the trisoup check is reached, as the next row shows.
       const auto& e = p.encoder;
       EXPECT_TRUE(e.gps.trisoupEnabled);
       // The partitioning parameters hold their own copy of the flag, which has to follow the one
       // in gps. The angular flag is copied in the same way and checked further down.
       EXPECT_TRUE(e.octree.qtbt.trisoupEnabled);
       // Forced to true against the explicit --mergeDuplicatedPoints=0.
       EXPECT_TRUE(e.gps.mergeDuplicatedPoints);
       EXPECT_EQ(e.gps.inferredDirectCodingMode, 0);
       EXPECT_TRUE(e.partition.safeTrisoupPartionning);
       EXPECT_EQ(e.trisoupNodeSizeLog2, std::vector<int>{4});
     }},
    {"trisoup with the default planarModeIdcmUse",
     {"--trisoupNodeSizeLog2=4", "--mergeDuplicatedPoints=0"},
     {"Warning: TriSoup geometry does not preserve duplicated points", kAdjacent}},
    {"one trisoup size of 1 is no trisoup", {"--trisoupNodeSizeLog2=1"},
     {kAdjacent},
     [](const Parameters& p) {
       // A lone size of 1 switches trisoup off without a message and empties the list. As one
       // entry among several, 1 is an error instead: in the next row the sizes 1,4,8 break both
       // ends of the accepted range, which is 2 to 7.
       EXPECT_FALSE(p.encoder.gps.trisoupEnabled);
       EXPECT_TRUE(p.encoder.trisoupNodeSizeLog2.empty());
     }},
    {"trisoup sizes 1 and 4, and one too large",
     {"--trisoupNodeSizeLog2=1,4,8"},
     {"Error: Trisoup node size must be greater than 1",
      "Error: Trisoup node size must be less than 8", kAdjacent}},
    {"trisoup vertex quantisation",
     {"--trisoupNodeSizeLog2=3", "--trisoupQuantizationBits=33"},
     {"Error: trisoupQuantizationBits must be in the range [0,32]", kAdjacent}},
    {"negative trisoup sampling",
     {"--trisoupNodeSizeLog2=3", "--trisoup_sampling_value=-1"},
     {"Error: trisoup_sampling_value must be at least 0", kAdjacent}},
    {"trisoup with predictive geometry",
     {"--trisoupNodeSizeLog2=3", "--geomTreeType=1"},
     {"Error: trisoup cannot be used with predictive geometry", kAdjacent}},
    {"bytewise occupancy coding", {"--bitwiseOccupancyCoding=0"},
     {"Warning: Bytewise geometry coding does not support planar mode", kAdjacent},
     [](const Parameters& p) { EXPECT_FALSE(p.encoder.gps.planarEnabled); }},
    {"lasers given without angular mode", {"--lasersTheta=1,2", "--numLasers=7"},
     {kAdjacent},
     [](const Parameters& p) {
       // Without angular mode the laser list is dropped before its length is compared with
       // numLasers. That is why two angles against a count of 7 give no error.
       EXPECT_TRUE(p.encoder.gps.lasersTheta.empty());
       EXPECT_FALSE(p.encoder.gps.predGeomAzimuthQuantization);
     }},
    {"angular with one laser offset too few",
     {"--angularEnabled=1", "--numLasers=2", "--lasersTheta=0.5,-0.25",
      "--lasersZ=1.5", "--lasersNumPhiPerTurn=1000,1000", "--codingScale=0.5"},
     {"Error: lasersZ.size() != numLasers", kAdjacent},
     [](const Parameters& p) {
       const auto& e = p.encoder;
       // Elevations are stored as fixed point with 18 fractional bits: 0.5 * 262144 = 131072 and
       // -0.25 * 262144 = -65536. They do not depend on codingScale, unlike the offsets below.
       EXPECT_EQ(e.gps.lasersTheta, (std::vector<int>{131072, -65536}));
       // 0.5 * 1.5 * 8 = 6.
       EXPECT_EQ(e.gps.lasersZ, std::vector<int>{6});
       // log2(0.5) + 8 and + 1.
       EXPECT_EQ(e.octree.qtbt.angularMaxNodeMinDimLog2ToSplitZ, 7);
       EXPECT_EQ(e.octree.qtbt.angularMaxDiffToSplitZ, 0);
       EXPECT_TRUE(e.octree.qtbt.angularEnabled);
     }},
    {"lasers listed top beam first are sorted with their offsets and samples",
     {"--angularEnabled=1", "--numLasers=4", "--lasersTheta=0.5,0.25,-0.25,0.25",
      "--lasersZ=1,2,3,4", "--lasersNumPhiPerTurn=10,20,30,40"},
     {"Warning: lasersTheta is not in ascending order: sorting the lasers "
      "(lasersZ and lasersNumPhiPerTurn follow)",
      kAdjacent},
     [](const Parameters& p) {
       const auto& e = p.encoder;
       // Equal elevations keep their order.
       EXPECT_EQ(e.gps.lasersTheta, (std::vector<int>{-65536, 65536, 65536, 131072}));
       // The offsets 1,2,3,4 reordered as 3,2,4,1 and multiplied by 8, the scale being 1 here.
       EXPECT_EQ(e.gps.lasersZ, (std::vector<int>{24, 16, 32, 8}));
       // Reordered by the same indices but not scaled. If one of the three lists were left
       // unsorted, an elevation would be paired with another laser's offset or sample count.
       EXPECT_EQ(e.gps.lasersNumPhiPerTurn, (std::vector<int>{30, 20, 40, 10}));
       // The unscaled angles are kept in a second list, which must be sorted as well, or it would
       // no longer match the fixed-point one.
       EXPECT_EQ(e.lasersTheta, (std::vector<double>{-0.25, 0.25, 0.25, 0.5}));
     }},
    {"angular without lasers",
     {"--angularEnabled=1"},
     {"Error: numLasers must be at least 1", kAdjacent}},
    {"predictive angular: azimuth speed, prediction index and radius threshold",
     {"--geomTreeType=1", "--angularEnabled=1", "--numLasers=1", "--lasersTheta=0",
      "--lasersZ=0", "--lasersNumPhiPerTurn=100", "--positionAzimuthSpeed=131073",
      "--predGeomMaxPredIdx=8", "--positionRadiusInvScaleLog2=3"},
     {"Error: positionAzimuthSpeed > max (131072)", kAdjacent,
      "Error: predGeomMaxPredIdx must be lower than or equal to 7"},
     [](const Parameters& p) {
       // The default threshold is scaled down by the radius precision: 2048 >> 3 = 256.
       EXPECT_EQ(p.encoder.gps.predGeomRadiusPredThreshold, 2048 >> 3);
       // The refused value 8 is still stored unchanged. An error marks the run as failed; it does
       // not clamp the setting. The same index passes in the next row, where angular mode is off.
       EXPECT_EQ(p.encoder.predGeom.predGeomMaxPredIdxTested, 8);
     }},
    {"prediction index 8 passes without angular mode", {"--predGeomMaxPredIdx=8"},
     {kAdjacent}},
    {"codingScale above sequenceScale", {"--codingScale=2"},
     {"Warning: codingScale must be <= sequenceScale, adjusting", kAdjacent},
     [](const Parameters& p) { EXPECT_EQ(p.encoder.codingScale, 1.0); }},
    {"slice limits", {"--sliceMaxPoints=10", "--sliceMinPoints=20"},
     {kAdjacent,
      "Error: sliceMaxPoints must be greater than or equal to sliceMinPoints"}},
    {"position QP multiplier", {"--positionQpMultiplierLog2=4"},
     {"Error: positionQpMultiplierLog2 must be in the range 0..3", kAdjacent}},
    {"planar buffer without angular", {"--planarBufferDisabled=1"},
     {"Warning: ignoring planarBufferDisabled without angularEnabled", kAdjacent}},
    {"slice angular origins without angular", {"--sliceAngularOrigins=1,2,3"},
     {"Warning: ignoring sliceAngularOrigins without angularEnabled", kAdjacent},
     [](const Parameters& p) { EXPECT_TRUE(p.encoder.sliceAngularOrigins.empty()); }},
    {"intra prediction without neighbours", {"--intra_pred_max_node_size_log2=3"},
     {kAdjacent,
      "Warning: ignoring intra_pred_max_node_size_log2 when "
      "neighbourAvailBoundaryLog2=0"}},
    {"neighbour boundary of 2 keeps the neighbour contexts",
     {"--neighbourAvailBoundaryLog2=2"}, {},
     [](const Parameters& p) {
       // This row expects no message at all: a boundary of 2 is stored as 1, which is enough to
       // keep the adjacent child contexts and silence kAdjacent.
       EXPECT_EQ(p.encoder.gps.neighbourAvailBoundaryLog2Minus1, 1);
       EXPECT_TRUE(p.encoder.gps.adjacentChildContextualization);
     }},
    {"bypass stream", {"--cabac_bypass_stream_enabled_flag=1"}, {kAdjacent},
     [](const Parameters& p) {
       // Must read false once the separate bypass stream is on. Nothing is printed about it, so
       // only this check would notice a change.
       EXPECT_FALSE(p.encoder.sps.bypassBinCodingWithoutProbUpdate);
     }},
    {"source unit over the input scale", {"--srcUnitLength=2", "--inputScale=1000"},
     {kAdjacent},
     [](const Parameters& p) { EXPECT_EQ(p.encoder.srcUnitLength, 0.002); }},
  });
}

// Each row here expects kAdjacent and nothing else: the inter prediction settings are adjusted
// without a word to the user. The checks on the stored values are thus the only thing that can
// catch a wrong adjustment.
TEST(KorSanitize, InterPredictionSettings)
{
  runCases({
    {"octree inter prediction with global motion and no motion file",
     {"--interPredictionEnabled=1", "--globalMotionEnabled=1", "--attribute=color"},
     {kAdjacent},
     [](const Parameters& p) {
       const auto& e = p.encoder;
       // The sequence-level flag follows the geometry option. It has to be cleared again when
       // inter prediction is off, which a later row checks.
       EXPECT_TRUE(e.sps.seqInterPredictionEnabled);
       // Multiple planar mode is off when inter prediction is on, although no option here asks for
       // that.
       EXPECT_FALSE(e.gps.multiplePlanarEnabled);
       EXPECT_EQ(e.interGeom.globalMotionSrcType,
                 InterGeomEncOpts::MotionSource::InternalLMSGMSrc);
       // The threshold is derived only for the internal motion source. With a motion file, as in
       // the next row, both the source and this flag flip together.
       EXPECT_TRUE(e.interGeom.deriveGMThreshold);
       // Attribute inter prediction comes with the geometry's: no attribute option is given for
       // it, and in the defaults row it is false.
       EXPECT_TRUE(e.aps.at(0).attributeInterPredictionEnabled);
     }},
    {"a motion file keeps the external motion",
     {"--interPredictionEnabled=1", "--globalMotionEnabled=1",
      "--motionVectorPath=m.txt", "--biPredictionEnabled=1"},
     {kAdjacent},
     [](const Parameters& p) {
       EXPECT_EQ(p.encoder.interGeom.globalMotionSrcType,
                 InterGeomEncOpts::MotionSource::ExternalGMSrc);
       EXPECT_FALSE(p.encoder.interGeom.deriveGMThreshold);
       // Bi-prediction keeps its value because no attribute is declared. The next row adds a RAHT
       // attribute, and the value drops to 0 for the geometry as well.
       EXPECT_EQ(p.encoder.gps.biPredictionEnabled, 1);
     }},
    {"a RAHT attribute turns bi-prediction off",
     {"--interPredictionEnabled=1", "--biPredictionEnabled=2",
      "--transformType=0", "--attribute=reflectance"},
     {kAdjacent},
     [](const Parameters& p) { EXPECT_EQ(p.encoder.gps.biPredictionEnabled, 0); }},
    {"no inter prediction, no bi-prediction",
     {"--biPredictionEnabled=2", "--globalMotionEnabled=1"}, {kAdjacent},
     [](const Parameters& p) {
       // Everything that depends on inter prediction is cleared, even though both options were
       // given explicitly.
       EXPECT_EQ(p.encoder.gps.biPredictionEnabled, 0);
       EXPECT_FALSE(p.encoder.gps.globalMotionEnabled);
       EXPECT_FALSE(p.encoder.sps.seqInterPredictionEnabled);
     }},
    {"predictive geometry without angular mode has no inter prediction",
     {"--geomTreeType=1", "--interPredictionEnabled=1", "--biPredictionEnabled=1"},
     {kAdjacent},
     [](const Parameters& p) {
       // Inter prediction was requested but is withdrawn for lack of angular mode. Bi-prediction
       // must fall with it, so the dependent settings have to be settled after this decision, not
       // from the raw options.
       EXPECT_FALSE(p.encoder.gps.interPredictionEnabled);
       EXPECT_EQ(p.encoder.gps.biPredictionEnabled, 0);
     }},
    {"z compensation needs angular octree coding without trisoup",
     {"--zCompensationEnabled=1"}, {kAdjacent},
     [](const Parameters& p) { EXPECT_FALSE(p.encoder.gps.zCompensationEnabled); }},
  });
}

// Checks made per attribute. Their messages start with the attribute's name, so one command line
// can give color and reflectance different faults and the list shows which is which. Attributes
// are reported in the order they were declared.
TEST(KorSanitize, Attributes)
{
  // Some bounds move with other settings. The prediction modes may number four, counting the
  // average: with it, max_num_direct_predictors stops at 3, and without it at 4. Hence 4 fails for
  // color but passes for reflectance, where the average is disabled, and 5 fails even then.
  runCases({
    {"names other than color and reflectance are refused when read",
     {"--attribute=Color", "--attribute=colour", "--attribute=reflectance"},
     {"Error: attribute \"Color\" is not known: the attributes are color and reflectance",
      "Error: attribute \"colour\" is not known: the attributes are color and reflectance",
      kAdjacent},
     [](const Parameters& p) {
       // The refused names leave no entry behind, so the index holds reflectance alone. Matching
       // is case-sensitive, and the British spelling is not accepted as an alias.
       EXPECT_EQ(p.encoder.attributeIndexByName.size(), 1u);
       EXPECT_EQ(p.encoder.attributeIndexByName.count("reflectance"), 1u);
     }},
    {"scaling is for reflectance only",
     {"--attrScale=2", "--attribute=color"},
     {"Warning: color: scaling not supported, disabling", kAdjacent},
     [](const Parameters& p) {
       // Only the presence flag is cleared, which keeps the scaling out of use. The value itself
       // is still range-checked: a scale of 0 for color is an error in a later test.
       EXPECT_FALSE(p.encoder.sps.attributeSets.at(0).params.scalingParametersPresent);
     }},
    {"reflectance keeps its scaling and loses chroma settings",
     {"--attrScale=3", "--attrOffset=10", "--qpChromaOffset=5",
      "--qpLayerOffsetsChroma=1,2", "--colourMatrix=8", "--attribute=reflectance"},
     {kAdjacent},
     [](const Parameters& p) {
       const auto& d = p.encoder.sps.attributeSets.at(0);
       EXPECT_EQ(d.label.knownLabel, AttributeLabel::kReflectance);
       EXPECT_EQ(d.numDimensionsMinus1, 0);
       EXPECT_TRUE(d.params.scalingParametersPresent);
       // A scale of 3 is stored less one, while the offset below is stored as given.
       EXPECT_EQ(d.params.attrScale, 2);
       EXPECT_EQ(d.params.attrOffset, 10);
       EXPECT_EQ(d.params.colourMatrix, ColourMatrix::Unspecified);
       // The matrix was reset before YCgCo could widen the bit depth.
       EXPECT_EQ(d.bitdepth, 8);
       // With a single component there is no chroma, so the offset is zeroed and the chroma layer
       // offsets emptied without a warning. Clearing them also avoids the error for luma and
       // chroma lists of different lengths.
       EXPECT_EQ(p.encoder.aps.at(0).qpChromaOffset, 0);
       EXPECT_TRUE(p.encoder.attributeParams.at(0).brickHeader.qpLayerOffsetsChroma.empty());
     }},
    {"YCgCo colour codes one more bit; default values fitted",
     {"--colourMatrix=8", "--defaultValue=7", "--attribute=color",
      "--defaultValue=1,2,3,4", "--attribute=reflectance"},
     {kAdjacent},
     [](const Parameters& p) {
       const auto& c = p.encoder.sps.attributeSets.at(0);
       // Raised from 8 by the YCgCo matrix before the depth is checked. That explains the bit
       // depths row: color asks for 16, which becomes 17 and breaks the limit of less than 17.
       EXPECT_EQ(c.bitdepth, 9);
       // The list is fitted to the number of components: a single 7 is repeated for all three of
       // color, and 1,2,3,4 is cut to its first value for reflectance.
       EXPECT_EQ(c.params.defaultValue, (std::vector<int>{7, 7, 7}));
       EXPECT_EQ(p.encoder.sps.attributeSets.at(1).params.defaultValue,
                 std::vector<int>{1});
     }},
    {"colour layer offsets of different lengths",
     {"--qpLayerOffsetsLuma=1,2", "--qpLayerOffsetsChroma=1", "--attribute=color"},
     {kAdjacent, "Error: color.qpLayerOffsetsLuma length != .qpLayerOffsetsChroma"}},
    {"QP ranges",
     {"--qp=3", "--qpChromaOffset=-48", "--attribute=color", "--qp=52",
      "--qpChromaOffset=47", "--attribute=reflectance"},
     {kAdjacent, "Error: color.qp must be in the range [4,51]",
      "Error: color.qpChromaOffset must be in the range [-47,47]",
      "Error: reflectance.qp must be in the range [4,51]"}},
    {"bit depths", {"--bitdepth=16", "--colourMatrix=8", "--attribute=color",
                    "--bitdepth=0", "--colourMatrix=1", "--attribute=reflectance"},
     {kAdjacent, "Error: color.bitdepth must be less than 17",
      "Error: reflectance.bitdepth must be greater than 0"}},
    {"levels of detail of prediction",
     {"--levelOfDetailCount=256", "--dist2=21", "--lodDecimator=1",
      "--lodSamplingPeriod=1,3", "--adaptivePredictionThreshold=-1",
      "--numberOfNearestNeighborsInPrediction=4", "--canonical_point_order_flag=1",
      "--attribute=color"},
     {kAdjacent, "Error: color.levelOfDetailCount must be in the range [0,255]",
      "Error: color.dist2 must be in the range [0,20]",
      "Error: colorwhen levelOfDetailCount > 0, canonical_point_order_flag must be 0",
      "Error: color.lodSamplingPeriod values must be > 1",
      "Error: color.adaptivePredictionThreshold must be positive",
      "Error: color.numberOfNearestNeighborsInPrediction must be <= 3"}},
    {"a negative level count is reported, not used to size the list",
     {"--levelOfDetailCount=-1", "--lodDecimator=1", "--lodSamplingPeriod=4",
      "--attribute=color"},
     {kAdjacent, "Error: color.levelOfDetailCount must be in the range [0,255]"},
     [](const Parameters& p) {
       // The list must be left alone when the count is invalid. Passed to a vector as a size, -1
       // would turn into a huge unsigned number, so the range check has to guard the resize and
       // not merely print.
       EXPECT_EQ(p.encoder.aps.at(0).lodSamplingPeriod, std::vector<int>{4});
     }},
    {"sampling periods fitted to the level count",
     {"--levelOfDetailCount=3", "--lodDecimator=2", "--lodSamplingPeriod=4,5",
      "--attribute=color", "--lodSamplingPeriod=", "--attribute=reflectance"},
     {kAdjacent, "Error: reflectance.lodSamplingPeriod must contain at least one entry"},
     [](const Parameters& p) {
       // Three levels need three periods, so the last one given is repeated: 4,5 becomes 4,5,5. An
       // empty list has no last entry to repeat, which is why reflectance gets an error instead.
       EXPECT_EQ(p.encoder.aps.at(0).lodSamplingPeriod, (std::vector<int>{4, 5, 5}));
     }},
    {"at most four prediction modes",
     {"--max_num_direct_predictors=4", "--attribute=color",
      "--direct_avg_predictor_disabled_flag=1", "--attribute=reflectance"},
     {kAdjacent, "Error: color.max_num_direct_predictors must be in the range [0,3]"}},
    {"at most four prediction modes without the average",
     {"--max_num_direct_predictors=5", "--direct_avg_predictor_disabled_flag=1",
      "--attribute=reflectance"},
     {kAdjacent, "Error: reflectance.max_num_direct_predictors must be in the range [0,4]"}},
    {"no levels of detail needs no intra skip",
     {"--levelOfDetailCount=0", "--attribute=color"},
     {kAdjacent,
      "Error: when transformType == 0 (Pred) and levelOfDetailCount == 0, "
      "intraLodPredictionSkipLayers must be 0"}},
    {"sorting limits with levels of detail",
     {"--max_points_per_sort_log2_plus1=2", "--canonical_point_order_flag=1",
      "--attribute=color"},
     {kAdjacent,
      "Error: colorwhen levelOfDetailCount > 0, maxPointsPerSortLog2Plus1 must be 0"},
     [](const Parameters& p) {
       // The flag was set to 1 but is cleared because a sorting limit is given too. That is why
       // the row reports the sorting limit alone and not the canonical order as well.
       EXPECT_FALSE(p.encoder.aps.at(0).canonical_point_order_flag);
     }},
    {"scalable lifting",
     {"--transformType=2", "--aps_scalable_enable_flag=1", "--lodDecimator=1",
      "--trisoupNodeSizeLog2=3", "--attribute=color"},
     {kAdjacent, "Error: color.lod_decimation_type must be 0",
      "Error: color trisoup_enabled_flag must be disabled",
      "Error: color positionQpMultiplierLog2 must be 3"},
     [](const Parameters& p) {
       const auto& aps = p.encoder.aps.at(0);
       // Neither this threshold nor the skipped layers are given in the row. They must end at 0
       // and -1 for the lifting transform without any message.
       EXPECT_EQ(aps.adaptivePredictionThreshold, 0);
       EXPECT_EQ(aps.intraLodPredictionSkipLayers, -1);
     }},
    {"spherical coordinates need angular mode",
     {"--spherical_coord_flag=1", "--attribute=color"},
     {"Warning: color.spherical_coord_flag=1 requires angularEnabled=1, disabling",
      kAdjacent}},
    {"dist2 follows the coding scale",
     {"--positionQuantizationScaleAdjustsDist2=1", "--codingScale=0.25",
      "--dist2=3", "--attribute=color", "--dist2=1", "--attribute=reflectance"},
     {kAdjacent},
     [](const Parameters& p) {
       // A coding scale of 1/4 takes 3 to 1 and 1 to 0. The second result shows that the adjusted
       // value stays within the range the dist2 check accepts.
       EXPECT_EQ(p.encoder.aps.at(0).dist2, 1);
       EXPECT_EQ(p.encoder.aps.at(1).dist2, 0);
     }},
  });
}

TEST(KorSanitize, RahtPredictionWeights)
{
  // The bound in the error text is w0 + 3 max(w1, w3) + 3 max(w2, w4) <= 64. For 10,6,0,12,6 it
  // gives 10 + 36 + 18 = 64, just allowed; for 10,11,12,13,14 it gives 10 + 39 + 42 = 91. The list
  // 0,1,1,1,1 fails on w0 alone. Weights of -1,99 pass when subnode prediction is off, since they
  // are then neither padded nor checked.
  runCases({
    {"three weights padded with zeros",
     {"--transformType=0", "--rahtPredictionWeights=9,3,1", "--attribute=color"},
     {"Warning: Five raht prediciton weights to be specified, appending with zeros",
      kAdjacent},
     [](const Parameters& p) {
       const auto& raht = p.encoder.aps.at(0).rahtPredParams;
       // Missing weights become zeros, so the list always has five entries when prediction is on.
       // The sum is 9 + 3 * 3 + 3 * 1 = 21, well inside the bound.
       EXPECT_EQ(raht.rahtPredictionWeights, (std::vector<int>{9, 3, 1, 0, 0}));
       const auto& aps = p.encoder.aps.at(0);
       // RAHT uses no levels of detail, so the count and the prediction threshold are zeroed,
       // whatever their defaults.
       EXPECT_EQ(aps.levelOfDetailCount, 0);
       EXPECT_EQ(aps.adaptivePredictionThreshold, 0);
     }},
    {"seven weights cut to five, then expanded",
     {"--transformType=0", "--rahtPredictionWeights=10,2,3,4,5,15,16",
      "--attribute=color"},
     {"Warning: Only five raht prediciton weights to be specified, ignoring others.",
      kAdjacent},
     [](const Parameters& p) {
       const auto& raht = p.encoder.aps.at(0).rahtPredParams;
       // The cut keeps the first five. The dropped 15 and 16 must not reach the expanded tables
       // below.
       EXPECT_EQ(raht.rahtPredictionWeights, (std::vector<int>{10, 2, 3, 4, 5}));
       // Twelve entries made of the last two weights: w3 = 4 at three places and w4 = 5 at the
       // other nine. The positions matter, so swapping two entries is a change in behaviour even
       // though the sum stays the same.
       EXPECT_EQ(raht.predWeightChild,
                 (std::vector<int>{5, 5, 4, 5, 4, 4, 5, 5, 5, 5, 5, 5}));
       // Nineteen entries: w0 = 10 once at the front, then w1 = 2 six times and w2 = 3 twelve
       // times.
       EXPECT_EQ(raht.predWeightParent,
                 (std::vector<int>{10, 2, 2, 2, 3, 3, 3, 3, 3, 2, 3, 2,
                                   2, 3, 3, 3, 3, 3, 3}));
     }},
    {"weights whose sums leave the reciprocal table",
     {"--transformType=0", "--rahtPredictionWeights=10,11,12,13,14", "--attribute=color",
      "--rahtPredictionWeights=0,1,1,1,1", "--attribute=reflectance"},
     {kAdjacent,
      "Error: color.rahtPredictionWeights must not be negative, with w0 >= 1 and "
      "w0 + 3 max(w1, w3) + 3 max(w2, w4) <= 64",
      "Error: reflectance.rahtPredictionWeights must not be negative, with w0 >= 1 and "
      "w0 + 3 max(w1, w3) + 3 max(w2, w4) <= 64"}},
    {"weights at the bound",
     {"--transformType=0", "--rahtPredictionWeights=10,6,0,12,6", "--attribute=color",
      "--rahtSubnodePredictionEnabled=0", "--rahtPredictionWeights=-1,99",
      "--attribute=reflectance"},
     {kAdjacent}},
    {"without prediction the list stays as given",
     {"--transformType=0", "--rahtPredictionEnabled=0",
      "--rahtPredictionWeights=1,2", "--attribute=color",
      "--transformType=1", "--rahtPredictionEnabled=1", "--attribute=reflectance"},
     {kAdjacent},
     [](const Parameters& p) {
       // Turning RAHT prediction off also turns off its subnode part. The two weights are then
       // neither padded to five nor warned about.
       const auto& raht = p.encoder.aps.at(0).rahtPredParams;
       EXPECT_FALSE(raht.rahtSubnodePredictionEnabled);
       EXPECT_EQ(raht.rahtPredictionWeights, (std::vector<int>{1, 2}));
       // The second attribute inherits the list and has prediction on again, but its transform is
       // no longer RAHT, so the weights are left untouched here too.
       EXPECT_EQ(p.encoder.aps.at(1).rahtPredParams.rahtPredictionWeights,
                 (std::vector<int>{1, 2}));
     }},
  });
}

// Settings that the bitstream cannot carry as given, or that the coders
// divide, shift or loop by.
TEST(KorSanitize, RangesTheCodersRelyOn)
{
  // No row here has a check; the messages are the whole test. Some follow from earlier
  // adjustments: sequenceScale=-1 first pulls codingScale down to -1, so both are reported as not
  // positive. Scales are judged by sequenceScale / codingScale: 1 / 0.75 = 4/3 has no finite
  // binary fraction, while 0.9375 / 0.625 = 3/2 is one plus a half. For bi-prediction, one of the
  // two periods within 65536 is enough, but predictionPeriod must stay below 1073741824 in any
  // case.
  runCases({
    {"fixed-width and ue fields",
     {"--planarModeIdcmUse=33", "--inferredDirectCodingMode=4",
      "--neighbourAvailBoundaryLog2=9", "--planarModeThreshold1=-1",
      "--positionBaseQp=-2", "--positionAzimuthSpeed=0", "--interAzimScaleLog2=-1",
      "--predGeomRadiusPredThreshold=-5", "--numOctreeEntropyStreams=0"},
     {"Error: planarModeIdcmUse must be in the range [0,32]",
      "Error: inferredDirectCodingMode must be in the range [0,3]",
      "Error: neighbourAvailBoundaryLog2 must be <= 8",
      "Error: numOctreeEntropyStreams must be in the range [1,32]",
      "Error: planarModeThreshold0..2 must not be negative",
      "Error: positionBaseQp must not be negative",
      "Error: positionAzimuthSpeed must be at least 1",
      "Error: interAzimScaleLog2 must not be negative",
      "Error: predGeomRadiusPredThreshold must not be negative"}},
    {"attribute fields",
     {"--adaptivePredictionThreshold=256", "--lod_neigh_bias=1,0,1",
      "--attrScale=0", "--dist2PercentileEstimate=1", "--attribute=color",
      "--transformType=0", "--rahtPredictionThreshold0=-1",
      "--dist2PercentileEstimate=-0.5", "--attribute=reflectance"},
     {"Warning: color: scaling not supported, disabling", kAdjacent,
      "Error: color.attrScale must be at least 1",
      "Error: color.adaptivePredictionThreshold must be <= 255",
      "Error: color.lod_neigh_bias components must be at least 1",
      "Error: color.dist2PercentileEstimate must be in the range [0,1)",
      "Error: reflectance.attrScale must be at least 1",
      "Error: reflectance.rahtPredictionThreshold0 and 1 must not be negative",
      "Error: reflectance.dist2PercentileEstimate must be in the range [0,1)"}},
    {"scales and periods",
     {"--inputScale=0", "--sequenceScale=-1", "--randomAccessPeriod=0",
      "--interPredictionEnabled=1", "--biPredictionEnabled=3",
      "--predGeomTreePtsMax=0"},
     {"Warning: codingScale must be <= sequenceScale, adjusting", kAdjacent,
      "Error: inputScale must be greater than 0",
      "Error: codingScale must be greater than 0",
      "Error: sequenceScale must be greater than 0",
      "Error: predGeomTreePtsMax must be at least 1",
      "Error: randomAccessPeriod must be at least 1",
      "Error: biPredictionEnabled must be in the range [0,2]"}},
    {"more entropy streams than octree levels",
     {"--numOctreeEntropyStreams=33"},
     {kAdjacent, "Error: numOctreeEntropyStreams must be in the range [1,32]"}},
    {"bi-prediction needs a prediction period",
     {"--interPredictionEnabled=1", "--biPredictionEnabled=1",
      "--predictionPeriod=0"},
     {kAdjacent, "Error: predictionPeriod must be at least 1"}},
    // The frame counter's five-bit field, and groups the decoder accepts.
    {"bi-prediction with periods too long",
     {"--interPredictionEnabled=1", "--biPredictionEnabled=2",
      "--predictionPeriod=1073741824", "--randomAccessPeriod=65537"},
     {kAdjacent, "Error: predictionPeriod must be below 1073741824 with bi-prediction",
      "Error: with bi-prediction, predictionPeriod or randomAccessPeriod must be at most "
      "65536 (anchors at most 65536 frames apart)"}},
    {"bi-prediction with anchors 65536 apart",
     {"--interPredictionEnabled=1", "--biPredictionEnabled=1",
      "--predictionPeriod=1073741823", "--randomAccessPeriod=65536"},
     {kAdjacent}},
    {"enumerations out of range",
     {"--geometry_axis_order=8", "--outputScaling=2", "--partitionMethod=6",
      "--transformType=4", "--lodDecimator=3", "--attribute=color",
      "--transformType=1", "--attribute=reflectance"},
     {"Error: geometry_axis_order must be in the range [0,7]", kAdjacent,
      "Error: color.transformType must be in the range [0,3]",
      "Error: reflectance.lodDecimator must be in the range [0,2]",
      "Error: outputScaling must be 0 or 1",
      "Error: partitionMethod must be one of 0, 2, 3, 4, 5"}},
    {"partitions and tiles",
     {"--sliceMaxPoints=0", "--sliceMinPoints=0", "--tileSize=-1"},
     {kAdjacent, "Error: sliceMaxPoints must be at least 1",
      "Error: tileSize must not be negative"}},
    {"recolouring",
     {"--recolourNumNeighboursFwd=0", "--recolourNumNeighboursBwd=33",
      "--recolourSearchRange=9", "--recolourDistOffsetFwd=0",
      "--recolourDistOffsetBwd=-1"},
     {kAdjacent, "Error: recolourNumNeighboursFwd must be at least 1",
      "Error: recolourNumNeighboursBwd must be in the range [1,32]",
      "Error: recolourSearchRange must be <= 8",
      "Error: recolourDistOffsetFwd must be greater than 0",
      "Error: recolourDistOffsetBwd must be greater than 0"}},
    // The forward count costs no memory beyond one query's neighbours.
    {"recolouring with many forward neighbours",
     {"--recolourNumNeighboursFwd=100000", "--recolourNumNeighboursBwd=32",
      "--recolourSearchRange=8"},
     {kAdjacent}},
    {"partition method 1 has no partitioner",
     {"--partitionMethod=1"},
     {kAdjacent, "Error: partitionMethod must be one of 0, 2, 3, 4, 5"}},
    {"coding scales the stream cannot carry",
     {"--codingScale=0.75"},
     {kAdjacent,
      "Error: codingScale=0.75 cannot be coded: sequenceScale / codingScale (4/3) must be "
      "a power of two times one plus a binary fraction"}},
    {"coding scales the stream carries",
     {"--codingScale=0.625", "--sequenceScale=0.9375"},  // 3/2
     {kAdjacent}},
    {"predictive angular geometry folds the sequence scale in",
     {"--geomTreeType=1", "--angularEnabled=1", "--numLasers=1", "--lasersTheta=0",
      "--lasersZ=0", "--lasersNumPhiPerTurn=8", "--codingScale=0.3", "--sequenceScale=0.5"},
     {kAdjacent,
      "Error: codingScale=0.3 cannot be coded: sequenceScale / codingScale (5/3) must be "
      "a power of two times one plus a binary fraction"}},
    {"laser values beyond the int range",
     {"--angularEnabled=1", "--numLasers=1", "--lasersTheta=10000",
      "--lasersZ=1e300", "--lasersNumPhiPerTurn=8"},
     {"Error: lasersTheta value 10000 out of range",
      "Error: lasersZ value 1e+300 out of range", kAdjacent}},
    {"extreme values stay defined",
     {"--planarModeIdcmUse=-2147483648", "--qp=-2147483648",
      "--positionSliceQpFreqLog2=-2147483648", "--positionAzimuthScaleLog2=2147483647",
      "--attribute=color"},
     {kAdjacent, "Error: color.qp must be in the range [4,51]",
      "Error: planarModeIdcmUse must be in the range [0,32]",
      "Error: positionSliceQpFreqLog2 must not be negative"}},
  });
}

// What the predictive decoder refuses is refused before coding.
TEST(KorSanitize, PredictiveTreeRanges)
{
  // A complete predictive angular setup with one laser, every list holding the single entry that
  // numLasers asks for. It produces no message of its own, so whatever a row reports comes from
  // the options the row adds.
  const std::vector<std::string> laser = {
    "--geomTreeType=1", "--angularEnabled=1", "--numLasers=1", "--lasersTheta=0",
    "--lasersZ=0", "--lasersNumPhiPerTurn=8"};
  // Takes its argument by value, so the row's options can be extended in place and returned. The
  // laser options go first, leaving the row's own options last on the command line.
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), laser.begin(), laser.end());
    return args;
  };
  // Rows with a bad azimuth precision also set the speed to 1, the lowest accepted, so the speed
  // cannot add a message. For the slice QP, 126 + 1 = 127 just fits, 64 << 1 = 128 is one too
  // many, and 2 - 3 = -1 is too low. A base QP of 200 passes while position quantisation is off,
  // because the slice QP is not used then.
  runCases({
    {"azimuth and radius precisions at their limits",
     with({"--positionAzimuthScaleLog2=19", "--positionRadiusInvScaleLog2=31"}),
     {kAdjacent}},
    {"azimuth precision beyond half a turn in 32 bits",
     with({"--positionAzimuthScaleLog2=20", "--positionAzimuthSpeed=1"}),
     {"Error: positionAzimuthScaleLog2 must be in the range [0,19]", kAdjacent}},
    {"negative azimuth precision", with({"--positionAzimuthScaleLog2=-1",
                                         "--positionAzimuthSpeed=1"}),
     {"Error: positionAzimuthScaleLog2 must be in the range [0,19]", kAdjacent}},
    // Checked with and without azimuth quantisation, once.
    {"radius precision, azimuth quantised", with({"--positionRadiusInvScaleLog2=32"}),
     {"Error: positionRadiusInvScaleLog2 must be in the range [0,31]", kAdjacent}},
    {"radius precision, not quantised",
     with({"--positionRadiusInvScaleLog2=-1", "--predGeomAzimuthQuantization=0"}),
     {"Error: positionRadiusInvScaleLog2 must be in the range [0,31]", kAdjacent}},
    // The octree's angular mode reads neither.
    {"octree angular", {"--angularEnabled=1", "--numLasers=1", "--lasersTheta=0",
                        "--lasersZ=0", "--lasersNumPhiPerTurn=8",
                        "--positionAzimuthScaleLog2=25", "--predGeomAzimuthQuantization=0",
                        "--positionRadiusInvScaleLog2=40"},
     {kAdjacent}},
    {"slice QP at its limits",
     {"--geomTreeType=1", "--positionQuantisationEnabled=1", "--positionBaseQp=126",
      "--positionSliceQpOffset=1"},
     {kAdjacent}},
    {"slice QP above 127",
     {"--geomTreeType=1", "--positionQuantisationEnabled=1", "--positionBaseQp=64",
      "--positionQpMultiplierLog2=1"},
     {kAdjacent,
      "Error: (positionBaseQp + positionSliceQpOffset) << positionQpMultiplierLog2 must "
      "be in the range [0,127]"}},
    {"slice QP below 0",
     {"--positionQuantisationEnabled=1", "--positionBaseQp=2", "--positionSliceQpOffset=-3"},
     {kAdjacent,
      "Error: (positionBaseQp + positionSliceQpOffset) << positionQpMultiplierLog2 must "
      "be in the range [0,127]"}},
    {"slice QP unused without position quantisation",
     {"--positionBaseQp=200"}, {kAdjacent}},
    // A negative interval would code the period of another.
    {"QP offset intervals",
     {"--geomTreeType=1", "--positionBaseQpFreqLog2=-1", "--positionSliceQpFreqLog2=-2"},
     {kAdjacent, "Error: positionBaseQpFreqLog2 must not be negative",
      "Error: positionSliceQpFreqLog2 must not be negative"}},
    {"QP offset intervals below the default",
     {"--geomTreeType=1", "--positionBaseQpFreqLog2=0", "--positionSliceQpFreqLog2=0"},
     {kAdjacent},
     [](const Parameters& p) { EXPECT_EQ(p.encoder.gbh.positionSliceQpFreqLog2, 0); }},
  });

  // The option reader takes no infinity; settings made otherwise are
  // checked all the same.
  for (float precision : {std::numeric_limits<float>::quiet_NaN(),
                          -std::numeric_limits<float>::infinity()}) {
    // Built directly rather than parsed, so the value reaches the sanitiser without passing the
    // option reader. A fresh object for each value keeps the adjustments of one pass out of the
    // next.
    Parameters params;
    // NaN is the harder case: every ordered comparison with it is false, so a plain range test
    // would let it through. Negative infinity covers the other kind of non-finite value.
    params.encoder.predGeom.predGeomAzimuthSortPrecision = precision;
    po::program_options_lite::ErrorReporter reporter;
    // Has to be in place before the sanitiser runs, since the text it collects is what the test
    // searches.
    kortest::Capture err(std::cerr);
    sanitizeEncoderOpts(params, reporter);
    // Searches for one line instead of comparing the whole output, as directly built settings may
    // raise other messages too. The newline in the pattern makes sure the message ends there.
    EXPECT_NE(
      err.str().find("Error: predGeomAzimuthSortPrecision must be finite\n"),
      std::string::npos);
    // Checked apart from the text: a message printed without marking the reporter would look like
    // a warning to code that reads only this flag.
    EXPECT_TRUE(reporter.errorReported);
  }
}
