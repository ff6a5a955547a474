// The option table of the program and the flow of one option parse:
// declaration, defaults, scan, help, validation, required paths and the
// listing of the effective configuration.

#include <iostream>
#include <string>

#include "app/KOR.h"

namespace popl = po::program_options_lite;
using namespace zel;

namespace {

// The settings that the options of the section "Attributes" write into;
// each occurrence of the option attribute records a copy of them under
// the given name.  The record is never reset, so a setting given before
// one attribute carries over to the next ones.
struct PendingAttributeSettings {
  // The options attrScale, attrOffset, bitdepth, defaultValue and colourMatrix write here. The
  // attribute's name is not part of the record: it reaches recordAttribute as a separate argument
  // and serves there as the key of attributeIndexByName.
  AttributeDescription desc;
  // Options store their value as given, whatever the member is called: qp, with default 4, puts 4
  // into qpMinus4, and max_neigh_range, with default 5, puts 5 into max_neigh_rangeMinus1. The
  // record thus holds raw option values. Turning them into the coded form is left to
  // sanitizeEncoderOpts, which sees the copies stored in params and not this record. The member
  // quantNeighWeight has no option bound to it and is filled in by storeInto.
  AttributeParameterSet aps;
  // Four options write into three members of this: qpLayerOffsetsLuma and qpLayerOffsetsChroma
  // into brickHeader, dist2PercentileEstimate and attrInterIntraSliceRDO into the members of the
  // same name. loadFrom copies back just these three members, so an option newly bound to another
  // member needs a line there too. Without it the listing would show the value left by the scan
  // under every attribute.
  EncoderAttributeParams encoder;
  // The parameter set holds these factors as plain ints; the option reads
  // them as unsigned numbers.
  Vec3<unsigned> quantNeighWeight{0, 0, 0};

  // The three targets have to belong to the same attribute, which recordAttribute ensures by using
  // one index for them. The method is const and leaves the record as it was, which is what makes
  // the carry-over to the next attribute work. The targets are assigned whole, so recording an
  // attribute a second time leaves nothing of its earlier settings behind.
  void storeInto(AttributeDescription& d, AttributeParameterSet& a,
                 EncoderAttributeParams& e) const
  {
    d = desc;
    a = aps;
    // This loop has to come after the assignment of aps, which would otherwise overwrite the
    // converted weights with those in the pending parameter set, where no option writes. When
    // quantNeighWeight is not given, its default {16u, 8u, 4u} arrives here and is stored as the
    // ints 16, 8 and 4.
    for (int k = 0; k < 3; k++)
      a.quantNeighWeight[k] = int(quantNeighWeight[k]);
    // The whole struct is copied, including members that no option of the section sets; those keep
    // the values they were constructed with.
    e = encoder;
  }

  // The reverse of storeInto, used for the listing: the options stay bound to this one record, so
  // the settings of an attribute have to be brought back into it before they can be printed. It
  // overwrites what the scan left here and therefore must not run while attributes are still to be
  // recorded, since the next one would then inherit the loaded settings instead of those last
  // given.
  void loadFrom(const AttributeDescription& d, const AttributeParameterSet& a,
                const EncoderAttributeParams& e)
  {
    desc = d;
    aps = a;
    // The option quantNeighWeight is bound to the separate unsigned vector and not to the
    // parameter set, so copying aps alone would leave the listing with the weights that the scan
    // gave last. Stored weights of 16, 8 and 4 come back here as 16u, 8u and 4u.
    for (int k = 0; k < 3; k++)
      quantNeighWeight[k] = unsigned(a.quantNeighWeight[k]);
    // Unlike storeInto, this copies member by member, taking the three members that options of the
    // section write. The rest of encoder keeps its value, which does not matter for the listing
    // because no option reads it.
    encoder.brickHeader = e.brickHeader;
    encoder.dist2PercentileEstimate = e.dist2PercentileEstimate;
    encoder.attrInterIntraSliceRDO = e.attrInterIntraSliceRDO;
  }
};

// Records the pending settings under an attribute name: a new name gets
// the next index, a known one has its settings replaced in place.
void
recordAttribute(
  Parameters& params, const PendingAttributeSettings& pending,
  const std::string& name)
{
  auto& enc = params.encoder;
  // The index of a new name is the number of names known so far, so it has to be read before
  // emplace adds an entry. Starting from an empty map, the first name gets 0 and the second 1.
  const int next = int(enc.attributeIndexByName.size());
  // For a known name emplace leaves the entry as it is and returns it with inserted false, so the
  // value of next is dropped. Take color, reflectance and then color again: the third call
  // computes next = 2, but it->second is still 0, so slot 0 is rewritten and no third slot
  // appears.
  const auto [it, inserted] = enc.attributeIndexByName.emplace(name, next);
  if (inserted) {
    // The three vectors grow together with the map, so that one index is valid in all of them.
    // Anything that adds, removes or reorders elements in just one of them breaks this rule and
    // pairs an attribute with the settings of another.
    enc.sps.attributeSets.emplace_back();
    enc.aps.emplace_back();
    enc.attributeParams.emplace_back();
  }
  // The index is taken from the map entry and not from next, because the two differ when the name
  // was known before. For a new name it selects the elements appended just above.
  const size_t i = size_t(it->second);
  // The call to at checks the index and throws std::out_of_range should the vectors and the map
  // have fallen out of step, where operator[] would write outside the vector.
  pending.storeInto(
    enc.sps.attributeSets.at(i), enc.aps.at(i), enc.attributeParams.at(i));
}

}  // namespace

//============================================================================

bool
ParseParameters(int argc, const char* const argv[], Parameters& params)
{
  // The options are bound by reference to members of params and to the locals below. This is why
  // the scan fills params directly, and why the listing at the end prints the values those
  // variables hold at that time and not the text that was given. It also means that opts must not
  // be used after this function returns.
  popl::Options opts;
  bool printHelp = false;
  // The scratch record behind most of the section "Attributes". It lives for one parse only:
  // settings given after the last occurrence of attribute, or without any attribute at all, are
  // copied nowhere and have no effect on the coding. With the arguments attribute=color and then
  // qp=34, color keeps the default qp of 4.
  PendingAttributeSettings pending;
  // One reporter collects the errors of the scan, of the checks of the settings and of the path
  // checks. Its errorReported flag is read once, after all of these, so that a single run can show
  // several mistakes.
  popl::ErrorReporter reporter;
  auto& enc = params.encoder;

  // The coders, the PLY reader and writer and the drivers know these two
  // attributes only; any other name would be coded as geometry alone and
  // fail only once the attribute is to be transferred.
  auto attributeHandler =
    [&](popl::Options&, const std::string& name, popl::ErrorReporter& err) {
      // The comparison is exact, so "Color" or an empty name is refused as well. A further
      // attribute needs more than a new name here, because both the PLY code and the coders have
      // to know it too.
      if (name != "color" && name != "reflectance") {
        err.error("") << "attribute \"" << name
                      << "\" is not known: the attributes are color and reflectance\n";
        // Returning here without recording keeps the unknown name out of the map and the three
        // vectors. The scan carries on with the options that follow, and the reported error makes
        // the parse fail at the end.
        return;
      }
      // The copy is taken at this moment of the scan, so the order of the options matters. For
      // qp=34, attribute=color, bitdepth=10, attribute=reflectance, color is stored with qp 34 and
      // the default bitdepth 8, while reflectance is stored with qp 34, carried over, and bitdepth
      // 10.
      recordAttribute(params, pending, name);
    };

  // clang-format off
  opts.addOptions()
    ("help", printHelp, false, "this help text")
    ("config,c", popl::parseConfigFile, "configuration file name")
    ("General")
    ("mode", params.isDecoder, false,
     "The encoding/decoding mode:\n  0: encode\n  1: decode")
    ("firstFrameNum", params.firstFrameNum, 0,
     "Frame number for use with interpolating %d format specifiers in input/output filenames")
    ("frameCount", params.frameCount, 1, "Number of frames to encode")
    ("reconstructedDataPath", params.reconstructedDataPath, {},
     "The ouput reconstructed pointcloud file path (decoder only)")
    ("uncompressedDataPath", params.uncompressedDataPath, {},
     "The input pointcloud file path")
    ("compressedStreamPath", params.compressedStreamPath, {},
     "The compressed bitstream path (encoder=output, decoder=input)")
    ("postRecolorPath", params.postRecolorPath, {},
     "Recolored pointcloud file path (encoder only)")
    ("preInvScalePath", params.preInvScalePath, {},
     "Pre inverse scaled pointcloud file path (decoder only)")
    ("convertPlyColourspace", params.convertPlyColourspace, true,
     "Convert ply colourspace according to attribute colourMatrix")
    ("outputBinaryPly", params.outputBinaryPly, true,
     "Output ply files using binary (or ascii) format")
    ("outputUnitLength", params.outputUnitLength, 0.0,
     "Length of reconstructed point cloud x,y,z unit vectors\n 0: use srcUnitLength")
    ("outputScaling", params.outputSystem, OutputSystem::kExternal,
     "Output coordnate system scaling\n 0: Conformance\n 1: External")
    ("outputPrecisionBits", params.outputFpBits, -1,
     "Fractional bits in conformance output (prior to external scaling)\n 0: integer,  -1: automatic (full)")
    ("Coordinate system scaling")
    ("srcUnitLength", enc.srcUnitLength, 1.0,
     "Length of source point cloud x,y,z unit vectors in srcUnits")
    ("srcUnit", enc.sps.srcUnit, ScaleUnit::kDimensionless,
     " 0: dimensionless\n 1: metres")
    ("inputScale", params.inputScale, 1.0,
     "Scale input while reading src ply. Eg, 1000 converts metres to integer millimetres")
    ("codingScale", enc.codingScale, 1.0,
     "Scale used to represent coded geometry. Relative to inputScale")
    ("sequenceScale", enc.sequenceScale, 1.0,
     "Scale used to obtain sequence coordinate system. Relative to inputScale")
    ("positionQuantizationScale", enc.sequenceScale, 1.0, "(deprecated)")
    ("externalScale", enc.externalScale, 1.0,
     "Scale used to define external coordinate system.\nMeaningless when srcUnit = metres\n  0: Use srcUnitLength\n >0: Relative to inputScale")
    ("Decoder")
    ("skipOctreeLayers", params.decoder.skipOctreeLayers, 0,
     "Partial decoding of octree and attributes\n 0   : Full decode\n N>0 : Skip the bottom N layers in decoding process")
    ("decodeMaxPoints", params.decoder.decodeMaxPoints, 0,
     "Partially decode up to N points")
    ("Encoder")
    ("sortInputByAzimuth", params.sortInputByAzimuth, false,
     "Sort input points by azimuth angle")
    ("geometry_axis_order", enc.sps.geometry_axis_order, AxisOrder::kXYZ,
     "Sets the geometry axis coding order:\n  0: (zyx)\n  1: (xyz)\n  2: (xzy)\n  3: (yzx)\n  4: (zyx)\n  5: (zxy)\n  6: (yxz)\n  7: (xyz)")
    ("autoSeqBbox", enc.autoSeqBbox, true,
     "Calculate seqOrigin and seqSizeWhd automatically.")
    ("seqOrigin", enc.sps.seqOrigin, {0, 0, 0},
     "Origin (x,y,z) of the sequence bounding box (in input coordinate system). Requires autoSeqBbox=0")
    ("seqSizeWhd", enc.sps.seqSizeWhd, {0, 0, 0},
     "Size of the sequence bounding box (in input coordinate system). Requires autoSeqBbox=0")
    ("mergeDuplicatedPoints", enc.gps.mergeDuplicatedPoints, true,
     "Enables removal of duplicated points")
    ("partitionMethod", enc.partition.partitionMethod, PartitionMethod::UniformSquare,
     "Method used to partition input point cloud into slices/tiles:\n  0: none\n  2: n Uniform-geometry partition bins along the longest edge\n  3: Uniform geometry partition at n octree depth\n  4: Uniform square partition\n  5: n-point spans of input")
    ("safeTrisoupPartionning", enc.partition.safeTrisoupPartionning, true,
     "Use safer partitioning to not break Trisoup surfaces\n  This is compatible with partitionMethod 2 and 4, but sliceMaxPoints\n  may be exceeded.")
    ("partitionOctreeDepth", enc.partition.partitionOctreeDepth, 1,
     "Depth of octree partition for partitionMethod=4")
    ("sliceMaxPointsTrisoup", enc.partition.sliceMaxPointsTrisoup, 1100000,
     "Maximum number of points per slice")
    ("sliceMaxPoints", enc.partition.sliceMaxPoints, 1100000,
     "Maximum number of points per slice")
    ("sliceMinPoints", enc.partition.sliceMinPoints, 550000,
     "Minimum number of points per slice (soft limit)")
    ("tileSize", enc.partition.tileSize, 0,
     "Partition input into cubic tiles of given size")
    ("cabac_bypass_stream_enabled_flag", enc.sps.cabac_bypass_stream_enabled_flag, false,
     "Controls coding method for ep(bypass) bins")
    ("entropyContinuationEnabled", enc.sps.entropyContinuationEnabled, false,
     "Propagate context state between slices")
    ("bypassBinCodingWithoutProbUpdate", enc.sps.bypassBinCodingWithoutProbUpdate, true,
     "Codes the bypass bins without using probability updateOnly applies when cabac_bypass_stream_enabled_flag is 0.")
    ("InterEntropyContinuationEnabled", enc.sps.InterEntropyContinuationEnabled, false,
     "Propagate context state between P frames")
    ("disableAttributeCoding", params.disableAttributeCoding, false,
     "Ignore attribute coding configuration")
    ("enforceLevelLimits", enc.enforceLevelLimits, true,
     "Abort if level limits exceeded")
    ("Geometry")
    ("geomTreeType", enc.gps.geomTreeType, false,
     "Selects the tree coding method:\n  0: octree\n  1: predictive")
    ("qtbtEnabled", enc.gps.qtbtEnabled, true,
     "Enables non-cubic geometry bounding box")
    ("maxNumQtBtBeforeOt", enc.octree.qtbt.maxNumQtBtBeforeOt, 4,
     "Max number of qtbt partitions before ot")
    ("minQtbtSizeLog2", enc.octree.qtbt.minQtbtSizeLog2, 0,
     "Minimum size of qtbt partitions")
    ("numOctreeEntropyStreams", enc.gbh.numExtraOctreeStreamLevels, 1,
     "Number of entropy streams for octree coding")
    ("bitwiseOccupancyCoding", enc.gps.bitwiseOccupancyCoding, true,
     "Selects between bitwise and bytewise occupancy coding:\n  0: bytewise\n  1: bitwise")
    ("neighbourAvailBoundaryLog2", enc.gps.neighbourAvailBoundaryLog2Minus1, 0,
     "Defines the avaliability volume for neighbour occupancy lookups:\n<2: Limited to sibling nodes only")
    ("inferredDirectCodingMode", enc.gps.inferredDirectCodingMode, 1,
     "Early termination of the geometry octree for isolated points: 0: disabled\n 1: fully constrained\n 2: partially constrained\n 3: unconstrained (fastest)")
    ("jointTwoPointIdcm", enc.gps.jointTwoPointIdcm, true,
     "Jointly code common prefix of two IDCM points")
    ("adjacentChildContextualization", enc.gps.adjacentChildContextualization, true,
     "Occupancy contextualization using neighbouring adjacent children")
    ("intra_pred_max_node_size_log2", enc.gps.intra_pred_max_node_size_log2, 0,
     "octree nodesizes eligible for occupancy intra prediction")
    ("planarEnabled", enc.gps.planarEnabled, true,
     "Use planar mode for geometry coding")
    ("octreeDepthPlanarEligibilityEnabled", enc.gps.octreeDepthPlanarEligibilityEnabled, true,
     "Determine the eligibility for planar mode per octree depth")
    ("octreePlanarDynamicOBUFEligibilityEnabled", enc.gps.octreePlanarDynamicOBUFEligibilityEnabled, true,
     "Determine the eligibility for planar mode by using the Dynamic OBUF")
    ("multiplePlanarEnabled", enc.gps.multiplePlanarEnabled, true,
     "Use multiple planar mode for geometry coding")
    ("planarModeThreshold0", enc.gps.planarModeThreshold0, 77,
     "Activation threshold (0-127) of first planar mode when the eligibility is not determined per octree depth. Lower values imply more use of the first planar mode")
    ("planarModeThreshold1", enc.gps.planarModeThreshold1, 99,
     "Activation threshold (0-127) of second planar mode when the eligibility is not determined per octree depth. Lower values imply more use of the first planar mode")
    ("planarModeThreshold2", enc.gps.planarModeThreshold2, 113,
     "Activation threshold (0-127) of third planar mode when the eligibility is not determined per octree depth. Lower values imply more use of the third planar mode")
    ("planarModeIdcmUse", enc.gps.planarModeIdcmUseMinus1, 0,
     "Degree (1/32%) of IDCM activation when planar mode is enabled\n  0 => never, 32 => always")
    ("trisoupNodeSizeLog2", enc.trisoupNodeSizeLog2, {0},
     "Node size for surface triangulation\n <2: disabled")
    ("trisoup_sampling_value", enc.gps.trisoup_sampling_value, 0,
     "Trisoup voxelisation sampling rate\n  0: automatic")
    ("trisoupQuantizationBits", enc.gbh.trisoupQuantizationBits, 0,
     "Trisoup number of bits for quantization of position of vertices along edges\n  0: inferred to trisoupNodeSizeLog2")
    ("trisoupCentroidResidualEnabled", enc.gbh.trisoupCentroidResidualEnabled, true,
     "Trisoup activate residual position value for the centroid vertex")
    ("trisoupHaloEnabled", enc.gbh.trisoupHaloEnabled, true,
     "Trisoup activate halo around triangles for ray tracing")
    ("trisoupAdaptiveHaloEnabled", enc.gbh.trisoupAdaptiveHaloEnabled, true,
     "Trisoup activate adaptive halo around triangles for ray tracing when halo is activated")
    ("trisoupFineRayTracingEnabled", enc.gbh.trisoupFineRayTracingEnabled, true,
     "Trisoup activate more ray tracing from non-integer origin")
    ("trisoupImprovedEncoderEnabled", enc.trisoup.improvedEncoderEnabled, true,
     "Trisoup activate improved determination of vertex position (encoder only)")
    ("trisoupNonCubicNodeNearOriginSideEnabled", enc.gps.trisoupNonCubicNodeNearOriginSideEnabled, true,
     "Trisoup activate non-cubic-node near the origin side of the slice bounding box")
    ("trisoupNonCubicNodeFarFromOriginSideEnabled", enc.gps.trisoupNonCubicNodeFarFromOriginSideEnabled, true,
     "Trisoup activate non-cubic-node far from the origin side of the slice bounding box")
    ("positionQuantisationEnabled", enc.gps.positionQuantisationEnabled, false,
     "Enable in-loop quantisation of positions")
    ("positionQuantisationMethod", enc.octree.positionQuantisationMethod, OctreeEncOpts::QpMethod::Uniform,
     "Method used to determine per-node QP:\n  0: uniform\n  1: random\n  2: by node point density")
    ("positionQpMultiplierLog2", enc.gps.positionQpMultiplierLog2, 0,
     "Granularity of QP to step size mapping:\n  n: 2^n QPs per doubling interval, n in 0..3")
    ("positionBaseQp", enc.gps.positionBaseQp, 0,
     "Base QP used in position quantisation (0 = lossless)")
    ("positionIdcmQp", enc.positionIdcmQp, 0,
     "QP used in position quantisation of IDCM nodes")
    ("positionSliceQpOffset", enc.gbh.positionSliceQpOffset, 0,
     "Per-slice QP offset used in position quantisation")
    ("positionQuantisationOctreeSizeLog2", enc.octree.positionQuantisationOctreeSizeLog2, -1,
     "Octree node size used for signalling position QP offsets (-1 => disabled)")
    ("positionQuantisationOctreeDepth", enc.octree.positionQuantisationOctreeDepth, -1,
     "Octree depth used for signalling position QP offsets (-1 => disabled)")
    ("positionBaseQpFreqLog2", enc.gps.positionBaseQpFreqLog2, 8,
     "Frequency of sending QP offsets in predictive geometry coding")
    ("positionSliceQpFreqLog2", enc.gbh.positionSliceQpFreqLog2, 0,
     "Frequency of sending QP offsets in predictive geometry coding")
    ("angularEnabled", enc.gps.angularEnabled, false,
     "Controls angular contextualisation of occupancy")
    ("zCompensationEnabled", enc.gps.zCompensationEnabled, false,
     "Enables z compensation when using octree")
    ("secondaryResidualDisabled", enc.gps.secondaryResidualDisabled, false,
     "Controls disabling of quantized cartesian residual in lossy pred tree")
    ("lidarHeadPosition", enc.gps.lidarHeadPosition, {0, 0, 0},
     "laser head position (x,y,z) in angular mode")
    ("sliceSpanPoints", enc.sliceSpanPoints, {},
     "Extension: code consecutive spans of the input point order as slices")
    ("sliceAngularOrigins", enc.sliceAngularOrigins, {},
     "Extension: angular origin x,y,z of each slice (source coordinates)")
    ("numLasers", enc.numLasers, 0, "Number of lasers in angular mode")
    ("lasersTheta", enc.lasersTheta, {}, "Vertical laser angle in angular mode")
    ("lasersZ", enc.lasersZ, {}, "Vertical laser offset in angular mode")
    ("lasersNumPhiPerTurn", enc.gps.lasersNumPhiPerTurn, {},
     "Number of sampling poisitions in a complete laser turn in angular mode")
    ("planarBufferDisabled", enc.gps.planarBufferDisabled, false,
     "Disable planar buffer (when angular mode is enabled)")
    ("octreeAngularExtension", enc.gps.octreeAngularExtension, true,
     "Enable extension for octree angular")
    ("predGeomAzimuthQuantization", enc.gps.predGeomAzimuthQuantization, true,
     "Quantize azimuth according to radius in predictive geometry coding")
    ("positionAzimuthScaleLog2", enc.gps.positionAzimuthScaleLog2, 5,
     "Additional bits to represent azimuth angle in predictive geometry coding")
    ("positionAzimuthSpeed", enc.gps.positionAzimuthSpeedMinus1, 363,
     "Scale factor applied to azimuth angle in predictive geometry coding")
    ("positionRadiusInvScaleLog2", enc.gps.positionRadiusInvScaleLog2, 0,
     "Inverse scale factor applied to radius in predictive geometry coding")
    ("disable_planar_IDCM_angluar", enc.gps.disable_planar_IDCM_angluar, true,
     "Disable planar mode for geometry coding of IDCM coded nodes when angular coding is enabled")
    ("interAzimScaleLog2", enc.gps.interAzimScaleLog2, 1,
     "Scale factor applied to azimuth angle during inter search")
    ("randomAccessPeriod", enc.randomAccessPeriod, 1,
     "Distance (in pictures) between random access points when encoding a sequence")
    ("interPredictionEnabled", enc.gps.interPredictionEnabled, false,
     "Enable inter prediciton")
    ("biPredictionEnabled", enc.gps.biPredictionEnabled, 0,
     "Enable bi-directional inter prediciton: 0: disable bi-directional inter prediction\n 1: enable bi-directional inter prediction using IBBB GOF structure\n 2: enable bi-directional inter prediction using hierarchical GOF     structure")
    ("frameMergeEnabled", enc.gps.frameMergeEnabled, false,
     "Enable frameMerge mode for bi-directional inter prediciton")
    ("predictionPeriod", enc.gps.predictionPeriod, 1,
     "Maxium distance (in pictures) between I-frame and P-frame when encoding a sequence using bi-direction inter prediction")
    ("globalMotionEnabled", enc.gps.globalMotionEnabled, false,
     "Enable global motion compensation for inter prediction")
    ("resamplingEnabled", enc.gps.resamplingEnabled, false,
     "Enable resampling of reference frame in inter prediction")
    ("motionVectorPath", params.motionVectorPath, {},
     "File path containing motion vector information")
    ("lpuType", enc.interGeom.lpuType, InterGeomEncOpts::LPUType::RoadObjClassfication,
     "Reference motion used in MC for LPU:  0: use road and object classification-based LPU\n  1: use cuboid partition-based LPU\n")
    ("globalMotionSrcType", enc.interGeom.globalMotionSrcType, InterGeomEncOpts::MotionSource::ExternalGMSrc,
     "If using outside global motion matrix:  0: external GM\n  1: internal GM based on LMS\n  2: internal GM based on ICP")
    ("globalMotionBlockSize", enc.interGeom.globalMotionBlockSize, {0, 0, 4096},
     "Block size for global moton compensation")
    ("globalMotionWindowSize", enc.interGeom.globalMotionWindowSize, 512,
     "Window size for global moton compensation")
    ("deriveGMThreshold", enc.interGeom.deriveGMThreshold, false,
     "Derive thresholds for applying global motion compensation")
    ("gmThresholdHistScale", enc.interGeom.gmThresholdHistScale, 100.0f,
     "Scale value used for histogram computation in GM threshold deriation")
    ("gmThresholdMinZ", enc.interGeom.gmThresholdMinZ, -4000,
     "Min Z value used for histogram computation in GM threshold deriation")
    ("gmThresholdMaxZ", enc.interGeom.gmThresholdMaxZ, -500,
     "Max Z value used for histogram computation in GM threshold deriation")
    ("gmThresholdLeftScale", enc.interGeom.gmThresholdLeftScale, 1.5f,
     "Scale value to calculate lower threshold to apply GM")
    ("gmThresholdRightScale", enc.interGeom.gmThresholdRightScale, 1.5f,
     "Scale value to calculate upper threshold to apply GM")
    ("use_cuboidal_regions_in_GM_estimation", enc.interGeom.use_cuboidal_regions_in_GM_estimation, false,
     "Use cuboidal regions with square cross-section in xy-plane for global motion estimation using LMS0: Use cubic regions1: Use cuboidal regions")
    ("predGeomSort", enc.predGeom.predGeomSort, PredGeomEncOpts::SortMode::Morton,
     "Predictive geometry tree construction order")
    ("predGeomAzimuthSortPrecision", enc.predGeom.predGeomAzimuthSortPrecision, 0.0f,
     "Reciprocal precision used in azimuthal sorting for tree construction")
    ("predGeomLasersPerBeam", enc.predGeom.predGeomLasersPerBeam, 1,
     "Extension: group this many consecutive lasers into one prediction chain")
    ("predGeomTreePtsMax", enc.predGeom.predGeomTreePtsMax, 1100000,
     "Maximum number of points per predictive geometry tree")
    ("pointCountMetadata", enc.gps.pointCountMetadata, false,
     "Add octree layer point count metadata")
    ("predGeomMaxPredIdx", enc.gps.predGeomMaxPredIdx, 3,
     "Maximum prediction index usable in the prediction list,\n default is 3, maximum allowed is 7.")
    ("predGeomMaxPredIdxTested", enc.predGeom.predGeomMaxPredIdxTested, -1,
     "Maximum prediction index tested by encoder in prediction list,\n a value lower than 0 or higher than predGeomMaxPredIdx implies\n the maximum prediction index is set equal to predGeomMaxPredIdx;\n default is -1.")
    ("predGeomRadiusPredThreshold", enc.predGeom.predGeomRadiusPredThreshold, 2048,
     "Threshold for considering new predictor in the list,\n the threshold effectively used is predGeomRadiusPredThreshold,\n scaled accordingly to positionRadiusInvScaleLog2.")
    ("Attributes")
    ("attribute", attributeHandler,
     "Encode the given attribute (NB, must appear after thefollowing attribute parameters)")
    ("attrScale", pending.desc.params.attrScale, 1,
     "Scale factor used to interpret coded attribute values")
    ("attrOffset", pending.desc.params.attrOffset, 0,
     "Offset used to interpret coded attribute values")
    ("bitdepth", pending.desc.bitdepth, 8, "Attribute bitdepth")
    ("defaultValue", pending.desc.params.defaultValue, {},
     "Default attribute component value(s) in case of data omission")
    ("colourMatrix", pending.desc.params.colourMatrix, ColourMatrix::Bt709,
     "Matrix used in colourspace conversion\n  0: none (identity)\n  1: ITU-T BT.709\n  8: YCgCo")
    ("transformType", pending.aps.transformType, AttributeEncoding::Pred,
     "Coding method to use for attribute:\n  0: Region Adaptive Hierarchical Transform (RAHT)\n  1: Hierarchical neighbourhood prediction\n  2: Hierarchical neighbourhood prediction as lifting transform")
    ("rahtExtension", pending.aps.rahtExtension, true,
     "Enable extensions of RAHT coding, including buffer precision increase and skipping transform domain prediction in one-subnode condition")
    ("rahtPredictionEnabled", pending.aps.rahtPredParams.rahtPredictionEnabled, true,
     "Controls the use of transform-domain prediction")
    ("rahtPredictionThreshold0", pending.aps.rahtPredParams.rahtPredictionThreshold0, 2,
     "Grandparent threshold for early transform-domain prediction termination")
    ("rahtPredictionThreshold1", pending.aps.rahtPredParams.rahtPredictionThreshold1, 6,
     "Parent threshold for early transform-domain prediction termination")
    ("rahtSubnodePredictionEnabled", pending.aps.rahtPredParams.rahtSubnodePredictionEnabled, true,
     "Controls the use of transform-domain subnode prediction")
    ("rahtPredictionWeights", pending.aps.rahtPredParams.rahtPredictionWeights, {9, 3, 1, 5, 2},
     "Prediction weights for neighbours")
    ("numberOfNearestNeighborsInPrediction", pending.aps.numberOfNearestNeighborsInPredictionMinus1, 3,
     "Attribute's maximum number of nearest neighbors to be used for prediction")
    ("adaptivePredictionThreshold", pending.aps.adaptivePredictionThreshold, 64,
     "Neighbouring attribute value difference that enables direct prediction. 8-bit value scaled to attribute bitdeph. Applies to transformType=0 only")
    ("intraLodSearchRange", pending.aps.intraLodSearchRange, -1,
     "Intra LoD nearest neighbor search range\n -1: Full-range")
    ("interLodSearchRange", pending.aps.interLodSearchRange, -1,
     "Inter LoD nearest neighbor search range\n -1: Full-range")
    ("predictionWithDistributionEnabled", pending.aps.predictionWithDistributionEnabled, true,
     "enable LoD prediction with distribution")
    ("lod_neigh_bias", pending.aps.lod_neigh_bias, {1, 1, 1},
     "Attribute's (x,y,z) component intra prediction weights")
    ("lodDecimator", pending.aps.lodDecimator, LodDecimationMethod::None,
     "LoD decimation method:\n 0: none\n 1: periodic subsampling using lodSamplingPeriod\n 2: centroid subsampling using lodSamplingPeriod")
    ("max_num_direct_predictors", pending.aps.max_num_direct_predictors, 3,
     "Maximum number of nearest neighbour candidates used in directattribute prediction")
    ("direct_avg_predictor_disabled_flag", pending.aps.direct_avg_predictor_disabled_flag, false,
     "Disable average predictor")
    ("predWeightBlending", pending.aps.predWeightBlending, false,
     "Blend prediction weights according to neigbour distances. Applies to transformType=0 only")
    ("levelOfDetailCount", pending.aps.levelOfDetailCount, 1,
     "Attribute's number of levels of detail")
    ("dist2", pending.aps.dist2, 0,
     "Initial squared distance used in LoD generation")
    ("dist2PercentileEstimate", pending.encoder.dist2PercentileEstimate, 0.85f,
     "Percentile for dist2 estimation during nearest neighbour search")
    ("positionQuantizationScaleAdjustsDist2", params.positionQuantizationScaleAdjustsDist2, false,
     "Scale dist2 values by squared positionQuantizationScale")
    ("lodSamplingPeriod", pending.aps.lodSamplingPeriod, {4},
     "List of per LoD sampling periods used in LoD generation")
    ("intraLodPredictionSkipLayers", pending.aps.intraLodPredictionSkipLayers, -1,
     "Number of finest detail levels that skip intra prediction\n -1: skip all (disables intra pred)")
    ("interComponentPredictionEnabled", pending.aps.interComponentPredictionEnabled, false,
     "Use primary attribute component to predict values of subsequent components")
    ("lastComponentPredictionEnabled", pending.aps.lastComponentPredictionEnabled, true,
     "Use second attribute component to predict value of the final component")
    ("canonical_point_order_flag", pending.aps.canonical_point_order_flag, false,
     "Enable skipping morton sort in case of number of LoD equal to 1, when max_points_per_sort_log2_plus1 is equal to 0")
    ("max_points_per_sort_log2_plus1", pending.aps.max_points_per_sort_log2_plus1, 0,
     "max number of points per sort based on morton code in case of number of LoD equal to 1")
    ("spherical_coord_flag", pending.aps.spherical_coord_flag, false,
     "Code attributes in spherical domain")
    ("attrSphericalMaxLog2", enc.attrSphericalMaxLog2, 0,
     "Override spherical coordinate normalisation factor")
    ("aps_scalable_enable_flag", pending.aps.aps_scalable_enable_flag, false,
     "Enable scalable attritube coding")
    ("max_neigh_range", pending.aps.max_neigh_rangeMinus1, 5,
     "maximum nearest neighbour range for scalable lifting")
    ("qp", pending.aps.qpMinus4, 4, "Attribute's luma quantisation parameter")
    ("qpChromaOffset", pending.aps.qpChromaOffset, 0,
     "Attribute's chroma quantisation parameter offset (relative to luma)")
    ("aps_slice_qp_deltas_present_flag", pending.aps.aps_slice_qp_deltas_present_flag, false,
     "Enable signalling of per-slice QP values")
    ("qpLayerOffsetsLuma", pending.encoder.brickHeader.qpLayerOffsetsLuma, {},
     "Attribute's per layer luma QP offsets")
    ("qpLayerOffsetsChroma", pending.encoder.brickHeader.qpLayerOffsetsChroma, {},
     "Attribute's per layer chroma QP offsets")
    ("quantNeighWeight", pending.quantNeighWeight, {16u, 8u, 4u},
     "Factors used to derive quantization weights (transformType=1)")
    ("attributeInterPredictionEnabled", pending.aps.attributeInterPredictionEnabled, true,
     "Enable inter prediction for attributes")
    ("attrInterPredSearchRange", pending.aps.attrInterPredSearchRange, 128,
     "Search range for nearest neighbour search in inter prediction candidate-1: Full range")
    ("rahtInterPredictionType", pending.aps.rahtInterPredictionType, 0,
     "Type of inter prediction for RAHT")
    ("attrInterPredTranslationThresh", enc.attrInterPredTranslationThresh, 1000.0,
     "Maximum translation threshold used to disable attr inter prediction")
    ("QPShiftStep", pending.aps.QPShiftStep, 0,
     "QP shift step used to derive the QP shift for attrbute coding in inter predicted pictures")
    ("attrInterIntraSliceRDO", pending.encoder.attrInterIntraSliceRDO, false,
     "Enable rate and distortion optimization to choose between intra or interprediction for a slice")
    ("rahtInterPredictionDepthMinus1", pending.aps.rahtInterPredictionDepthMinus1, 0,
     "Maximun depth of inter prediction for RAHT")
    ("Recolouring")
    ("recolourSearchRange", enc.recolour.recolourSearchRange, 1)
    ("recolourNumNeighboursFwd", enc.recolour.recolourNumNeighboursFwd, 8)
    ("recolourNumNeighboursBwd", enc.recolour.recolourNumNeighboursBwd, 1)
    ("recolourUseDistWeightedAvgFwd", enc.recolour.recolourUseDistWeightedAvgFwd, true)
    ("recolourUseDistWeightedAvgBwd", enc.recolour.recolourUseDistWeightedAvgBwd, true)
    ("recolourSkipAvgIfIdenticalSourcePointPresentFwd", enc.recolour.recolourSkipAvgIfIdenticalSourcePointPresentFwd, true)
    ("recolourSkipAvgIfIdenticalSourcePointPresentBwd", enc.recolour.recolourSkipAvgIfIdenticalSourcePointPresentBwd, false)
    ("recolourDistOffsetFwd", enc.recolour.recolourDistOffsetFwd, 4.0)
    ("recolourDistOffsetBwd", enc.recolour.recolourDistOffsetBwd, 4.0)
    ("recolourMaxGeometryDist2Fwd", enc.recolour.recolourMaxGeometryDist2Fwd, 1000.0)
    ("recolourMaxGeometryDist2Bwd", enc.recolour.recolourMaxGeometryDist2Bwd, 1000.0)
    ("recolourMaxAttributeDist2Fwd", enc.recolour.recolourMaxAttributeDist2Fwd, 1000.0)
    ("recolourMaxAttributeDist2Bwd", enc.recolour.recolourMaxAttributeDist2Bwd, 1000.0)
  ;
  // clang-format on

  popl::setDefaults(opts);
  // The defaults have to be in place before the scan, as setting them afterwards would wipe out
  // what was given. Values are applied in the order they are met, so the last one wins, and this
  // holds across names too: sequenceScale and the deprecated positionQuantizationScale are bound
  // to the same variable, and giving 0.5 for the first and then 0.25 for the second leaves 0.25. A
  // ParseFailure thrown in here is not caught and passes on to the caller.
  const auto unhandled =
    popl::scanArgv(opts, unsigned(argc), argv, reporter);
  // Arguments that belong to no option are reported with warn and not with error, so a stray word
  // on the command line does not stop the run by itself.
  for (const char* arg : unhandled)
    reporter.warn("") << "Unhandled argument ignored: " << arg << '\n';

  // An argc of 1 means that nothing but the program name was given. The test has to follow the
  // scan, which is what sets printHelp, and it comes before the validation so that a request for
  // help is not answered with complaints about missing paths.
  if (argc == 1 || printHelp) {
    // The help text is laid out for a width of 78 columns and goes to standard output, whereas
    // problems with options go to standard error.
    popl::doHelp(std::cout, opts, 78);
    return false;
  }

  // Replaces the "use srcUnitLength" value by a real length, so that later code need not treat 0
  // specially. It waits for the end of the scan because srcUnitLength may be given after
  // outputUnitLength. With srcUnitLength 0.001 and outputUnitLength left at 0 the result is 0.001;
  // an outputUnitLength of 0.002 stays as it is. Both modes need this, so it stands before the
  // branch.
  if (params.outputUnitLength <= 0)
    params.outputUnitLength = enc.srcUnitLength;

  // The one option outputPrecisionBits serves the program, the encoder and the decoder, each of
  // which has its own member. Both copies are made whatever the mode is, and before the checks
  // below, so that those see the value that was given. The value -1, automatic, is passed on
  // unresolved. A later change to params.outputFpBits alone would reach neither copy.
  enc.outputFpBits = params.outputFpBits;
  params.decoder.outputFpBits = params.outputFpBits;

  if (!params.isDecoder) {
    // This rewrites settings in place, so it must be called once and after the scan: a second call
    // would convert values that are already converted. It also runs when the scan has reported
    // errors, because the flag is tested further down, and so has to cope with settings that
    // stayed at their defaults and with an empty set of attributes.
    sanitizeEncoderOpts(params, reporter);
    // The input cloud is the one path that encoding needs beyond the bitstream. The reconstruction
    // and the recoloured cloud are optional outputs here, so leaving their paths empty is not an
    // error.
    if (params.uncompressedDataPath.empty())
      reporter.error("") << "uncompressedDataPath not set\n";
  } else {
    // The decoder's own settings; the encoder's are not looked at.
    checkOutputOptions(params, reporter);
    // The value counts octree layers to leave out, with 0 for a full decode, so a negative count
    // has no meaning. The option is read as a signed number, which lets such a value get this far
    // and be reported here.
    if (params.decoder.skipOctreeLayers < 0)
      reporter.error("") << "skipOctreeLayers must be >= 0\n";
    // Writing the decoded cloud is the purpose of a decoding run, so a path that is optional when
    // encoding is required here. The pre inverse scaled output stays optional.
    if (params.reconstructedDataPath.empty())
      reporter.error("") << "reconstructedDataPath not set\n";
  }
  // The bitstream is the output of one mode and the input of the other, so this check stands
  // outside the branch.
  if (params.compressedStreamPath.empty())
    reporter.error("") << "compressedStreamPath not set\n";

  // The single exit for all errors reported so far. An encoding run with an unknown attribute name
  // and neither path set therefore prints at least three messages before it stops here. Everything
  // below may assume that the settings passed their checks.
  if (reporter.errorReported)
    return false;

  // The listing comes after the validation, so for an encoding run it shows the settings as
  // sanitizeEncoderOpts left them, which can differ from the numbers that were given. Nothing is
  // listed for a run that was refused.
  std::cout << "+ Effective configuration parameters\n";
  popl::dumpCfg(std::cout, opts, "General", 4);
  if (params.isDecoder) {
    // A decoding run lists just its own section besides "General". Options of other sections are
    // still accepted and stored, so that one configuration file can serve both modes.
    popl::dumpCfg(std::cout, opts, "Decoder", 4);
  } else {
    // The numbers passed to dumpCfg are the indentation: 4 for the sections, and 8 for the
    // settings of an attribute, which stand below its name.
    popl::dumpCfg(std::cout, opts, "Coordinate system scaling", 4);
    popl::dumpCfg(std::cout, opts, "Encoder", 4);
    popl::dumpCfg(std::cout, opts, "Geometry", 4);
    popl::dumpCfg(std::cout, opts, "Recolouring", 4);

    // The Attributes options are bound to the pending record: load each
    // attribute's stored settings into it so that the listing shows them.
    for (const auto& [name, index] : enc.attributeIndexByName) {
      // The stored index is used because the order in which the map yields its names need not be
      // the order in which the attributes were recorded.
      const size_t i = size_t(index);
      // Overwriting the pending record is harmless at this point, since the scan is over and
      // nothing more is recorded from it. It has to be done anew for each attribute before the
      // dump, or the same settings would be printed under every name.
      pending.loadFrom(
        enc.sps.attributeSets.at(i), enc.aps.at(i), enc.attributeParams.at(i));
      std::cout << "    " << name << '\n';
      // Three options of this section are not bound to the pending record:
      // positionQuantizationScaleAdjustsDist2, attrSphericalMaxLog2 and
      // attrInterPredTranslationThresh. They have one value for the whole run, the last one given,
      // whatever their place relative to attribute, and so appear with the same value under each
      // name.
      popl::dumpCfg(std::cout, opts, "Attributes", 8);
    }
  }
  // Besides ending the listing with an empty line, std::endl flushes it, so that the configuration
  // is visible before the possibly long coding run begins.
  std::cout << std::endl;

  return true;
}
