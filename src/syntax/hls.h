#pragma once

// The records of the bitstream's parameter sets, headers and small
// payloads.  They are plain structures: behaviour lives in the writers and
// parsers of io_hls.h.  In memory every coordinate triple is in the coding
// axis order of the sequence; the syntax carries x, y, z.

#include <climits>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/Rational.h"
#include "core/Vec3.h"

namespace zel {

//============================================================================
// Object identifiers

// An object identifier held as the content octets of its X.690 encoding
// (no tag, no length).  Coded as u(1) 0, u(7) octet count, the octets.
struct Oid {
  std::vector<uint8_t> contents;

  // The dotted decimal text, e.g. "1.2.840".
  operator std::string() const;

  friend bool operator==(const Oid& a, const Oid& b)
  {
    return a.contents == b.contents;
  }
};

// The coded size of an identifier in bytes.
int lengthOid(const Oid& oid);

//============================================================================
// What an attribute is: a known label, or an identifier.

struct AttributeLabel {
  static constexpr int kColour = 0;
  static constexpr int kReflectance = 1;
  static constexpr int kOpacity = 2;
  static constexpr int kFrameIndex = 3;
  static constexpr int kFrameNumber = 4;
  static constexpr int kMaterialId = 5;
  static constexpr int kNormal = 6;
  // The attribute is named by oid instead.
  static constexpr int kOid = -1;

  int knownLabel = 0;
  Oid oid;

  bool operator==(const AttributeLabel&) const = default;
};

// Prints the label's name ("color", "reflectance", ...) or the dotted text
// of its identifier, and nothing else.
std::ostream& operator<<(std::ostream& os, const AttributeLabel& label);

//============================================================================
// Axis orders

// The coding order of the three position components (s, t, v), named by
// which of x, y, z each one is.  4 and 7 repeat 0 and 1.
enum class AxisOrder : int32_t {
  kZYX = 0,
  kXYZ = 1,
  kXZY = 2,
  kYZX = 3,
  kZYX4 = 4,
  kZXY = 5,
  kYXZ = 6,
  kXYZ7 = 7,
};

// Coding order to x, y, z.  Throws std::runtime_error for a value outside
// 0 to 7, which has no permutation.
Vec3<int> toXyz(AxisOrder order, const Vec3<int>& stv);

// x, y, z to coding order; the inverse of toXyz.
Vec3<int> fromXyz(AxisOrder order, const Vec3<int>& xyz);

//============================================================================
// Attribute parameters

enum class ColourMatrix : uint8_t {
  Identity = 0,
  Bt709 = 1,
  Unspecified = 2,
  Reserved = 3,
  Usa47Cfr73dot682a20 = 4,
  Bt601 = 5,
  Smpte170M = 6,
  Smpte240M = 7,
  kYCgCo = 8,
  Bt2020Ncl = 9,
  Bt2020Cl = 10,
  Smpte2085 = 11,
};

// The type byte of an attribute parameter; 5 to 255 are opaque.
enum class AttributeParameterType : uint8_t {
  kItuT35 = 0,
  kOid = 1,
  kCicp = 2,
  kScaling = 3,
  kDefaultValue = 4,
};

// A parameter the codec carries without interpreting it.
struct OpaqueAttributeParameter {
  // 0 (ITU-T T.35), 1 (object identifier) or 5 to 255.
  uint8_t paramType = 0;
  // Type 0 only; 255 means that the extension byte follows.
  int t35CountryCode = 0;
  int t35CountryCodeExtension = 0;
  // Type 1 only.
  Oid oid;
  std::vector<uint8_t> content;

  bool operator==(const OpaqueAttributeParameter&) const = default;
};

struct AttributeParameters {
  bool cicpParametersPresent = false;
  int cicpColourPrimaries = 0;
  int cicpTransferCharacteristics = 0;
  ColourMatrix colourMatrix = ColourMatrix::Identity;
  bool cicpVideoFullRange = false;

  bool scalingParametersPresent = false;
  int attrScale = 0;
  int attrScaleFracBits = 0;
  int attrOffset = 0;

  // One value per component; empty when no default is given.
  std::vector<int> defaultValue;

  std::vector<OpaqueAttributeParameter> opaqueParameters;

  bool operator==(const AttributeParameters&) const = default;
};

//============================================================================
// Sequence parameter set

enum class ScaleUnit : uint8_t {
  kDimensionless = 0,
  kMetre = 1,
};

// One attribute of the sequence.
struct AttributeDescription {
  // 2 for colour, 0 for reflectance.
  int numDimensionsMinus1 = 0;
  int instanceId = 0;
  int bitdepth = 0;
  AttributeLabel label;
  AttributeParameters params;

  bool operator==(const AttributeDescription&) const = default;
};

struct SequenceParameterSet {
  // 2^mulLog2 * (1 + numeratorRemainder / 2^fracBits).  Canonical when
  // numeratorRemainder is odd or fracBits is 0.
  struct GlobalScale {
    int mulLog2 = 0;
    int numeratorRemainder = 0;
    int fracBits = 0;

    GlobalScale() = default;

    // The canonical scale of r; throws std::runtime_error "cannot convert
    // Rational to GlobalScale" unless the denominator is a power of two.
    GlobalScale(Rational r);

    // The value as a reduced ratio.
    operator Rational() const;

    bool operator==(const GlobalScale&) const = default;
  };

  int spsId = 0;
  bool profileLeadFlag = false;
  // 21 bits.
  uint32_t profileCompatibilityBits = 0;
  bool profileEntropyContinuationFlag = false;
  bool profileTrailFlag = false;
  int level = 0;

  // 0: no origin is coded.
  int seqOriginBits = 0;
  Vec3<int> seqOrigin{0, 0, 0};
  // 0: no size is coded.
  int seqSizeBits = 0;
  Vec3<int> seqSizeWhd{0, 0, 0};

  int unitLengthNumerator = 1;
  int unitLengthDenominator = 1;
  ScaleUnit srcUnit = ScaleUnit::kDimensionless;
  GlobalScale globalScale;

  // The index in this list is the attribute index of parameter sets and
  // bricks.
  std::vector<AttributeDescription> attributeSets;

  int frameCtrLsbBits = 0;
  int sliceTagBits = 0;

  AxisOrder geometry_axis_order = AxisOrder::kXYZ;

  bool cabac_bypass_stream_enabled_flag = false;
  bool bypassBinCodingWithoutProbUpdate = false;
  bool entropyContinuationEnabled = false;
  bool seqInterPredictionEnabled = false;
  bool InterEntropyContinuationEnabled = false;

  bool operator==(const SequenceParameterSet&) const = default;
};

//============================================================================
// Attribute-parameter inventory

struct AttributeParamInventoryHdr {
  int spsId = 0;
  int frameCtrLsb = 0;
  int attrIdx = 0;

  bool operator==(const AttributeParamInventoryHdr&) const = default;
};

//============================================================================
// Geometry parameter set

struct GeometryParameterSet {
  int gpsId = 0;
  int spsId = 0;

  bool sliceOriginLog2ScalePresent = false;
  int sliceOriginLog2Scale = 0;

  // 0 octree, 1 predictive tree.
  bool geomTreeType = false;
  bool mergeDuplicatedPoints = false;

  int neighbourAvailBoundaryLog2Minus1 = 0;
  // 0 off, 1 fully, 2 partially constrained, 3 unconstrained.
  int inferredDirectCodingMode = 0;
  bool jointTwoPointIdcm = false;
  bool bitwiseOccupancyCoding = false;
  bool adjacentChildContextualization = false;
  int intra_pred_max_node_size_log2 = 0;

  bool trisoupEnabled = false;
  bool trisoupNonCubicNodeNearOriginSideEnabled = false;
  bool trisoupNonCubicNodeFarFromOriginSideEnabled = false;
  // Encoder only; 0 lets the encoder search for it.
  int trisoup_sampling_value = 0;

  bool positionQuantisationEnabled = false;
  int positionQpMultiplierLog2 = 0;
  int positionBaseQp = 0;
  int positionIdcmQpOffset = 0;

  bool qtbtEnabled = false;

  bool planarEnabled = false;
  bool octreeDepthPlanarEligibilityEnabled = false;
  bool octreePlanarDynamicOBUFEligibilityEnabled = false;
  bool multiplePlanarEnabled = false;
  int planarModeThreshold0 = 0;
  int planarModeThreshold1 = 0;
  int planarModeThreshold2 = 0;
  int planarModeIdcmUseMinus1 = 0;
  bool disable_planar_IDCM_angluar = false;

  bool angularEnabled = false;
  bool zCompensationEnabled = false;
  bool secondaryResidualDisabled = false;
  bool sliceAngularOriginPresent = false;
  Vec3<int> lidarHeadPosition{0, 0, 0};
  // Per laser: elevation tangent in Q18, vertical offset in eighths of a
  // position unit, samples per turn (octree only).  The laser count is the
  // size of lasersTheta.
  std::vector<int> lasersTheta;
  std::vector<int> lasersZ;
  std::vector<int> lasersNumPhiPerTurn;
  bool planarBufferDisabled = false;

  int positionBaseQpFreqLog2 = 0;
  int positionAzimuthScaleLog2 = 0;
  int positionAzimuthSpeedMinus1 = 0;
  int positionRadiusInvScaleLog2 = 0;

  bool pointCountMetadata = false;

  bool predGeomAzimuthQuantization = false;
  bool octreeAngularExtension = false;
  // Both are used by every predictive-tree configuration but coded only
  // under azimuth quantisation; a parsed set that does not carry them
  // holds these values, so an encoder must hold them too.
  int predGeomMaxPredIdx = 3;
  int predGeomRadiusPredThreshold = 0;

  bool interPredictionEnabled = false;
  int interAzimScaleLog2 = 0;
  bool globalMotionEnabled = false;
  bool resamplingEnabled = false;
  // 0 off, 1 groups of frames, 2 hierarchical groups.
  int biPredictionEnabled = 0;
  bool frameMergeEnabled = false;
  // Encoder only.
  int predictionPeriod = 0;

  bool operator==(const GeometryParameterSet&) const = default;
};

//============================================================================
// Attribute parameter set

enum class AttributeEncoding : int32_t {
  RAHT = 0,
  Pred = 1,
  Lift = 2,
  Raw = 3,
};

enum class LodDecimationMethod : int32_t {
  None = 0,
  Periodic = 1,
  Centroid = 2,
};

struct RahtPredictionParams {
  // The parent table both ends use when no weights are coded.
  static constexpr int kDefaultPredWeightParent[19] = {
    4, 2, 2, 2, 1, 1, 1, 1, 1, 2, 1, 2, 2, 1, 1, 1, 1, 1, 1};

  bool rahtPredictionEnabled = false;
  int rahtPredictionThreshold0 = 0;
  int rahtPredictionThreshold1 = 0;
  bool rahtSubnodePredictionEnabled = false;
  // The five coded weights w0 .. w4.
  std::vector<int> rahtPredictionWeights;
  // Derived from the five weights (deriveRahtPredWeightTables).
  std::vector<int> predWeightParent{
    std::begin(kDefaultPredWeightParent), std::end(kDefaultPredWeightParent)};
  std::vector<int> predWeightChild;

  bool operator==(const RahtPredictionParams&) const = default;
};

// Builds predWeightParent (19 entries) and predWeightChild (12 entries)
// from the five entries of rahtPredictionWeights.  Throws
// std::runtime_error when there are not exactly five.
void deriveRahtPredWeightTables(RahtPredictionParams* params);

struct AttributeParameterSet {
  int apsId = 0;
  int spsId = 0;

  AttributeEncoding transformType = AttributeEncoding::RAHT;
  LodDecimationMethod lodDecimator = LodDecimationMethod::None;
  bool canonical_point_order_flag = false;
  int max_points_per_sort_log2_plus1 = 0;

  int numberOfNearestNeighborsInPredictionMinus1 = 0;
  int max_num_direct_predictors = 0;
  bool direct_avg_predictor_disabled_flag = false;
  int adaptivePredictionThreshold = 0;
  // -1: full range.
  int intraLodSearchRange = 0;
  int interLodSearchRange = 0;
  bool predictionWithDistributionEnabled = false;
  int quantNeighWeight[3] = {0, 0, 0};
  Vec3<int> lod_neigh_bias{0, 0, 0};
  // -1: all levels; INT_MAX when the set does not carry it.
  int intraLodPredictionSkipLayers = INT_MAX;
  bool interComponentPredictionEnabled = false;
  bool lastComponentPredictionEnabled = false;
  bool predWeightBlending = false;

  int levelOfDetailCount = 0;
  std::vector<int> lodSamplingPeriod;
  int dist2 = 0;
  bool sliceDist2DeltasPresent = false;

  int qpMinus4 = 0;
  int qpChromaOffset = 0;
  bool aps_slice_qp_deltas_present_flag = false;

  bool rahtExtension = false;
  RahtPredictionParams rahtPredParams;

  bool aps_scalable_enable_flag = false;
  int max_neigh_rangeMinus1 = 0;

  bool spherical_coord_flag = false;
  int sphericalAxisWeights[3] = {0, 0, 0};

  bool rawAttrVariableLength = false;

  bool attributeInterPredictionEnabled = false;
  int attrInterPredSearchRange = 0;
  // Encoder only.
  int QPShiftStep = 0;
  // -1 when the set does not carry it.
  int rahtInterPredictionType = -1;
  int rahtInterPredictionDepthMinus1 = 0;

  bool operator==(const AttributeParameterSet&) const = default;
};

//============================================================================
// Geometry brick header and footer

struct GeometryBrickFooter {
  int pointCountMinus1 = 0;
  // One count per octree level but the last (point-count metadata only).
  std::vector<int> octreeLvlPointCounts;

  bool operator==(const GeometryBrickFooter&) const = default;
};

struct GeometryBrickHeader {
  // The identity in 16.16 fixed point.
  static std::vector<int> identityMatrix()
  {
    return {65536, 0, 0, 0, 65536, 0, 0, 0, 65536};
  }

  int gpsId = 0;
  int sliceTag = 0;
  int sliceId = 0;
  int frameCtrLsb = 0;

  Vec3<int> sliceOrigin{0, 0, 0};
  int sliceOriginLog2Scale = 0;
  int sliceOriginBitsMinus1 = 0;
  // Relative to sliceOrigin.
  Vec3<int> sliceAngularOrigin{0, 0, 0};

  // Not coded: set by the encoder and rebuilt by the octree decoder.
  Vec3<int> rootNodeSizeLog2{0, 0, 0};
  int predGeomResidualBits[3] = {0, 0, 0};
  int rootNodeMaxSizeLog2 = 0;

  // Per octree level, root first: the axes split at that level (bit 2 the
  // first coding axis); 7 splits all three.
  std::vector<int8_t> octreeLvlAxisMasks;

  int positionSliceQpOffset = 0;
  int positionSliceQpFreqLog2 = 0;

  int numExtraOctreeStreamLevels = 0;

  int trisoupNodeSizeLog2Minus2 = 0;
  int trisoupSamplingValueMinus1 = 0;
  int trisoupNumSegmentsMinus1 = 0;
  int trisoupNumSegmentsBitsMinus1 = 0;
  int trisoupQuantizationBits = 0;
  bool trisoupCentroidResidualEnabled = false;
  bool trisoupHaloEnabled = false;
  bool trisoupAdaptiveHaloEnabled = false;
  bool trisoupFineRayTracingEnabled = false;
  // 0: no near-side non-cubic box.
  int trisoupNearCornerBits = 0;
  int trisoupNearCornerLog2Scale = 0;
  Vec3<int> trisoupNearCorner{0, 0, 0};
  // 0: no far-side non-cubic box.
  int trisoupFarExtentBits = 0;
  int trisoupFarExtentLog2Scale = 0;
  Vec3<int> trisoupFarExtent{0, 0, 0};

  GeometryBrickFooter footer;

  bool entropyContinuationFlag = false;
  int prevSliceId = 0;

  int predGeomMinRadius = 0;

  bool interPredFlag = false;
  bool biPredFlag = false;

  // First reference: 3x3 row-major motion in 16.16, translation, and the
  // upper ([0]) and lower ([1]) z bound of the road band.
  std::vector<int> gmMatrix = identityMatrix();
  int gmTranslation[3] = {0, 0, 0};
  int gmThresholds[2] = {0, 0};
  // Second reference of bi-prediction.
  std::vector<int> gmMatrix2 = identityMatrix();
  int gmTranslation2[3] = {0, 0, 0};
  int gmThresholds2[2] = {0, 0};

  bool predGeomMotionPresent = false;
  std::vector<int> globalMotionBlockSize{0, 0, 0};
  // 0 road/object split, 1 cuboid partition.
  int lpuType = 0;
  // 0 motion from the file about the coordinate origin, 1 searched motion
  // about the sequence origin.
  bool globalMotionSrcType = false;

  bool operator==(const GeometryBrickHeader&) const = default;
};

//============================================================================
// Attribute brick header

struct AttributeBrickHeader {
  struct QpRegion {
    Vec3<int> regionOrigin{0, 0, 0};
    Vec3<int> regionSize{0, 0, 0};
    // First component, other components.
    int regionQpOffset[2] = {0, 0};

    bool operator==(const QpRegion&) const = default;
  };

  int attrIdx = 0;
  int apsId = 0;
  int sliceId = 0;

  // Per level of detail (or 21 entries with scalable lifting); the list
  // must hold exactly as many entries as the parser will read.
  std::vector<int8_t> lastComponentPredCoeffs;
  std::vector<Vec3<int8_t>> interComponentPredCoeffs;

  int attrQpDeltaLuma = 0;
  int attrQpDeltaChroma = 0;

  std::vector<int> qpLayerOffsetsLuma;
  std::vector<int> qpLayerOffsetsChroma;

  // Per RAHT layer, 7 offsets each.
  std::vector<std::vector<int>> rahtAcCoeffQpOffsetsLuma;
  std::vector<std::vector<int>> rahtAcCoeffQpOffsetsChroma;

  std::vector<QpRegion> qpRegions;
  int qpRegionBitsMinus1 = 0;

  int attrDist2Delta = 0;

  // Coded when the parameter set enables attribute inter prediction; the
  // engine sets the flag per frame and the encoder's slice choice may
  // clear it.
  bool attrInterPredFlag = false;
  bool attrInterRefUnsuitable = false;
  // Not coded: copied from the parameter set by the engine on both sides.
  int attrInterPredSearchRange = 0;

  bool operator==(const AttributeBrickHeader&) const = default;
};

// Which coefficient lists an attribute brick header carries, and their
// length in entries.
bool codesLastComponentCoeffs(const AttributeParameterSet& aps, const AttributeDescription& desc);
bool codesInterComponentCoeffs(const AttributeParameterSet& aps, const AttributeDescription& desc);
int coefficientListLength(const AttributeParameterSet& aps);

//============================================================================
// Tile inventory

struct TileInventory {
  struct Entry {
    int tileId = 0;
    Vec3<int> origin{0, 0, 0};
    Vec3<int> size{0, 0, 0};

    bool operator==(const Entry&) const = default;
  };

  int spsId = 0;
  int frameCtrLsbBits = 0;
  int frameCtrLsb = 0;
  // 0: tile ids are not coded.
  int tileIdBits = 0;
  Vec3<int> origin{0, 0, 0};
  int originBitsMinus1 = 0;
  std::vector<Entry> tiles;
  int tileOriginBitsMinus1 = 0;
  int tileSizeBitsMinus1 = 0;

  bool operator==(const TileInventory&) const = default;
};

//============================================================================
// Small payloads

struct FrameBoundaryMarker {
  int frameCtrLsb = 0;

  bool operator==(const FrameBoundaryMarker&) const = default;
};

// Stands in for the attribute brick of one slice whose points all share
// the values carried here.
struct ConstantAttribute {
  int attrIdx = 0;
  int apsId = 0;
  int sliceId = 0;
  std::vector<int> values;

  bool operator==(const ConstantAttribute&) const = default;
};

struct UserData {
  Oid oid;

  bool operator==(const UserData&) const = default;
};

//============================================================================
// Conversion of parsed parameter sets from x, y, z to the coding order.
// Each set must be converted exactly once.

// seqOrigin and seqSizeWhd, by the set's own axis order.
void convertXyzToStv(SequenceParameterSet* sps);

// lidarHeadPosition.
void convertXyzToStv(const SequenceParameterSet& sps, GeometryParameterSet* gps);

// lod_neigh_bias.
void convertXyzToStv(const SequenceParameterSet& sps, AttributeParameterSet* aps);

// The origin and size of every tile; the inventory's own origin is left.
void convertXyzToStv(const SequenceParameterSet& sps, TileInventory* inv);

}  // namespace zel
