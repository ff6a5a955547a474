#pragma once

// The kor program: its settings, the option table that fills them, the
// validation of the encoder settings, and the two drivers that loop over
// the input frames (encoding) and over the payloads of a bitstream file
// (decoding).

#include <cstdint>
#include <fstream>
#include <string>

#include "app/ply.h"
#include "app/program_options_lite.h"
#include "codec/decoder.h"
#include "codec/encoder.h"
#include "codec/encoder_params.h"
#include "codec/frame.h"
#include "core/PointSet3.h"
#include "core/Vec3.h"
#include "core/zel_chrono.h"
#include "syntax/hls.h"

//============================================================================
// Settings

// How decoded positions are written: as fixed-point values scaled down by
// their fractional bits alone (conformance), or additionally in the unit
// and about the origin of the sequence (external).
enum class OutputSystem : int32_t {
  kConformance = 0,
  kExternal = 1,
};

// Everything the program is configured with, owned by korMain for the run.
struct Parameters {
  // false: encode, true: decode.
  bool isDecoder = false;
  bool positionQuantizationScaleAdjustsDist2 = false;
  // Applied to input PLY positions before they are truncated to integers.
  double inputScale = 0;
  // The external output unit (0 or less: the source unit length).
  double outputUnitLength = 0;
  bool outputBinaryPly = false;
  // Fractional bits of output positions; -1 automatic, 0 integers.
  int outputFpBits = 0;
  OutputSystem outputSystem = OutputSystem::kConformance;
  bool disableAttributeCoding = false;
  // Added to every frame number that names a file.
  int firstFrameNum = 0;
  int frameCount = 0;

  std::string uncompressedDataPath;
  std::string compressedStreamPath;
  std::string reconstructedDataPath;
  std::string postRecolorPath;
  std::string preInvScalePath;

  zel::EncoderParams encoder;
  zel::DecoderParams decoder;

  // Convert colours between the PLY's GBR and the coded colour space.
  bool convertPlyColourspace = false;
  bool sortInputByAzimuth = false;
  std::string motionVectorPath;
};

// Fills params from the command line and the configuration files it names.
// Returns false when the program is to stop (help was printed, or an
// option error was reported on standard error).  Throws
// program_options_lite::ParseFailure for a value that cannot be read.
bool ParseParameters(int argc, const char* const argv[], Parameters& params);

// Reports settings of the output that neither driver can use.
void checkOutputOptions(
  const Parameters& params, po::program_options_lite::ErrorReporter& reporter);

// Checks the encoder settings and turns them into the forms the encoder
// codes with (counts minus one, QPs minus four, coding axis order, ...).
// Runs once per encoding run; every problem is reported, errors through
// reporter.error, so that the caller can fail after all of them.
void sanitizeEncoderOpts(
  Parameters& params, po::program_options_lite::ErrorReporter& reporter);

// The program: banner, options, one driver, timings.  Returns the exit
// status (0, 1 for option errors and help, 255 when coding fails).
int korMain(int argc, const char* const argv[]);

//============================================================================
// Frame output shared by both drivers

// The first attribute description with the colour or reflectance label.
const zel::AttributeDescription*
findColourAttrDesc(const std::vector<zel::AttributeDescription>& attrDesc);
const zel::AttributeDescription*
findReflAttrDesc(const std::vector<zel::AttributeDescription>& attrDesc);

// Colour conversion out of (before coding) and back to (after decoding)
// the PLY's GBR, chosen by the first colour description's matrix: 1 BT.709
// YCbCr, 8 YCgCo-R; any other leaves the colours alone.
void convertFromGbr(
  const std::vector<zel::AttributeDescription>& attrDesc, zel::ZELPointSet3& cloud);
void convertToGbr(
  const std::vector<zel::AttributeDescription>& attrDesc, zel::ZELPointSet3& cloud);

class SequenceCodec {
public:
  explicit SequenceCodec(Parameters* params) : params(params) {}

  // Writes frame's points (given separately, so that they may be a copy
  // the writer is free to change) to the file that path names for the
  // frame, and first, when preInvScalePath is not empty, unscaled to the
  // one it names.  Returns false when the main file could not be written
  // (after printing "Error: can't open output file!").
  bool writeOutputFrame(
    const std::string& path,
    const std::string& preInvScalePath,
    const zel::CloudFrame& frame,
    zel::ZELPointSet3& points);

  // Output coordinate = position * outputScale + outputOrigin.
  double outputScale(const zel::CloudFrame& frame) const;
  zel::Vec3<double> outputOrigin(const zel::CloudFrame& frame) const;

  // Reflectance scaling by the first reflectance description: forward
  // before coding, inverse before writing.
  static void scaleAttributesForInput(
    const std::vector<zel::AttributeDescription>& attrDesc,
    zel::ZELPointSet3& cloud);
  static void scaleAttributesForOutput(
    const std::vector<zel::AttributeDescription>& attrDesc,
    zel::ZELPointSet3& cloud);

  // Set when any PLY output could not be written; the run goes on but ends
  // with a failure status.
  bool outputFailed = false;

protected:
  Parameters* params;
};

//============================================================================
// Decoding

class SequenceDecoder : public SequenceCodec, private zel::ZELKORDecoder3::Callbacks {
public:
  using Stopwatch = zel::chrono::Stopwatch<zel::chrono::utime_inc_children_clock>;

  explicit SequenceDecoder(Parameters* params);

  // Decodes the whole bitstream file; 0, or -1 on failure.
  int decompress(Stopwatch* stopwatch);

private:
  void onOutputCloud(const zel::CloudFrame& frame) override;

  zel::ZELKORDecoder3 decoder;
  Stopwatch* stopwatch = nullptr;
};

//============================================================================
// Encoding

class SequenceEncoder : public SequenceCodec, private zel::ZELKOREncoder3::Callbacks {
public:
  using Stopwatch = zel::chrono::Stopwatch<zel::chrono::utime_inc_children_clock>;

  explicit SequenceEncoder(Parameters* params);

  // Codes every frame into the bitstream file; 0, or -1 on failure.
  int compress(Stopwatch* stopwatch);

private:
  int compressOneFrame(Stopwatch* stopwatch);

  // Reads input frame currentFrame into cloud; false, after saying why, when
  // the file cannot be read or holds no point.
  bool readInputFrame(zel::ZELPointSet3& cloud) const;

  // Writes the recoloured slices of the frame being coded, gathered into
  // one file per frame.
  void flushRecolouredFrame();

  void onOutputBuffer(const zel::PayloadBuffer& buf) override;
  void onPostRecolour(
    const zel::ZELPointSet3& slice, const zel::Vec3<int32_t>& sliceOrigin) override;

  zel::ply::PropertyNameMap propertyNames;
  zel::Vec3<int> angularOrigin;
  zel::ZELKOREncoder3 encoder;
  std::ofstream bitstream;
  // The number of the frame being coded (firstFrameNum included), which
  // names its input, reconstruction and recoloured slices.
  int currentFrame = 0;

  // The first frame, read before the bitstream file is created.
  zel::ZELPointSet3 firstFrame;
  bool firstFrameRead = false;

  // The recoloured slices of the frame being coded, at their real
  // positions in coding units.
  zel::ZELPointSet3 recolouredFrame;
  bool recolouredFramePending = false;
};

//============================================================================
// The vocabularies of the enumerated options.

template <>
struct po::program_options_lite::EnumOptionTraits<OutputSystem> {
  static const EnumNameTable& names() { return kOutputSystemNames; }
};
template <>
struct po::program_options_lite::EnumOptionTraits<zel::ScaleUnit> {
  static const EnumNameTable& names() { return kScaleUnitNames; }
};
template <>
struct po::program_options_lite::EnumOptionTraits<zel::AxisOrder> {
  static const EnumNameTable& names() { return kAxisOrderNames; }
};
template <>
struct po::program_options_lite::EnumOptionTraits<zel::PartitionMethod> {
  static const EnumNameTable& names() { return kPartitionMethodNames; }
};
template <>
struct po::program_options_lite::EnumOptionTraits<zel::OctreeEncOpts::QpMethod> {
  static const EnumNameTable& names() { return kQpMethodNames; }
};
template <>
struct po::program_options_lite::EnumOptionTraits<zel::InterGeomEncOpts::LPUType> {
  static const EnumNameTable& names() { return kLpuTypeNames; }
};
template <>
struct po::program_options_lite::EnumOptionTraits<zel::InterGeomEncOpts::MotionSource> {
  static const EnumNameTable& names() { return kMotionSourceNames; }
};
template <>
struct po::program_options_lite::EnumOptionTraits<zel::PredGeomEncOpts::SortMode> {
  static const EnumNameTable& names() { return kPredGeomSortModeNames; }
};
template <>
struct po::program_options_lite::EnumOptionTraits<zel::ColourMatrix> {
  static const EnumNameTable& names() { return kColourMatrixNames; }
};
template <>
struct po::program_options_lite::EnumOptionTraits<zel::AttributeEncoding> {
  static const EnumNameTable& names() { return kAttributeEncodingNames; }
};
template <>
struct po::program_options_lite::EnumOptionTraits<zel::LodDecimationMethod> {
  static const EnumNameTable& names() { return kLodDecimationMethodNames; }
};
