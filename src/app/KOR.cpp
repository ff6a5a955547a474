// The program's entry and its two drivers: SequenceEncoder walks the input
// frames and writes the payloads of each to the bitstream file;
// SequenceDecoder feeds the payloads of a bitstream file to the decoder and
// writes every decoded frame.  SequenceCodec holds the frame output both
// share.

#include "app/KOR.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/misc.h"
#include "core/version.h"
#include "processing/azimuth_order.h"
#include "processing/colour_space.h"
#include "syntax/io_tlv.h"

namespace popl = po::program_options_lite;
using namespace zel;

namespace {

// Why a file could not be opened, from errno as the failed open left it.
std::string
openFailure()
{
  return errno ? std::strerror(errno) : "cannot be opened";
}

// "Error: " with the path and the reason, for the files the drivers open.
void
reportFileError(const std::string& path, const std::string& reason)
{
  std::cout << "Error: " << path << ": " << reason << std::endl;
}

}  // namespace

//============================================================================
// Attribute descriptions and their conversions

const AttributeDescription*
findColourAttrDesc(const std::vector<AttributeDescription>& attrDesc)
{
  for (const auto& desc : attrDesc)
    if (desc.label.knownLabel == AttributeLabel::kColour)
      return &desc;
  return nullptr;
}

const AttributeDescription*
findReflAttrDesc(const std::vector<AttributeDescription>& attrDesc)
{
  for (const auto& desc : attrDesc)
    if (desc.label.knownLabel == AttributeLabel::kReflectance)
      return &desc;
  return nullptr;
}

void
convertFromGbr(const std::vector<AttributeDescription>& attrDesc, ZELPointSet3& cloud)
{
  const auto* desc = findColourAttrDesc(attrDesc);
  if (!desc)
    return;
  if (desc->params.colourMatrix == ColourMatrix::Bt709)
    convertGbrToYCbCrBt709(cloud);
  else if (desc->params.colourMatrix == ColourMatrix::kYCgCo)
    convertGbrToYCgCoR(desc->bitdepth - 1, cloud);
}

void
convertToGbr(const std::vector<AttributeDescription>& attrDesc, ZELPointSet3& cloud)
{
  const auto* desc = findColourAttrDesc(attrDesc);
  if (!desc)
    return;
  if (desc->params.colourMatrix == ColourMatrix::Bt709)
    convertYCbCrBt709ToGbr(cloud);
  else if (desc->params.colourMatrix == ColourMatrix::kYCgCo)
    convertYCgCoRToGbr(desc->bitdepth - 1, cloud);
}

namespace {

// The reflectance scaling of a sequence, or none when it has nothing to do.
struct ReflectanceScaling {
  int32_t scaleMinus1 = 0;
  int32_t fracBits = 0;
  int32_t offset = 0;
};

bool
reflectanceScaling(
  const std::vector<AttributeDescription>& attrDesc, const ZELPointSet3& cloud,
  ReflectanceScaling* out)
{
  const auto* desc = findReflAttrDesc(attrDesc);
  if (!desc || !cloud.hasReflectances())
    return false;
  const auto& p = desc->params;
  if (!p.scalingParametersPresent)
    return false;
  if (!p.attrScale && !p.attrScaleFracBits && !p.attrOffset)
    return false;
  // The fractional bits come from the stream when decoding; a shift of a
  // 32-bit value has no meaning beyond 31.
  if (p.attrScaleFracBits < 0 || p.attrScaleFracBits > 31)
    throw std::runtime_error(
      "reflectance scaling: " + std::to_string(p.attrScaleFracBits)
      + " fractional bits outside 0 to 31");
  *out = {p.attrScale, p.attrScaleFracBits, p.attrOffset};
  return true;
}

}  // namespace

void
SequenceCodec::scaleAttributesForInput(
  const std::vector<AttributeDescription>& attrDesc, ZELPointSet3& cloud)
{
  ReflectanceScaling s;
  if (!reflectanceScaling(attrDesc, cloud, &s))
    return;
  const int64_t divisor = int64_t(s.scaleMinus1) + 1;
  if (divisor == 0)
    throw std::runtime_error("reflectance scaling: a scale of 0");
  for (auto& r : cloud.reflectances) {
    // 32-bit arithmetic as the decoder's inverse assumes; values below
    // the offset wrap, and the inverse brings them back.
    const int32_t diff = int32_t(uint32_t(r) - uint32_t(s.offset));
    const int32_t shifted = int32_t(uint32_t(diff) << s.fracBits);
    r = uint16_t(int64_t(shifted) / divisor);
  }
}

void
SequenceCodec::scaleAttributesForOutput(
  const std::vector<AttributeDescription>& attrDesc, ZELPointSet3& cloud)
{
  ReflectanceScaling s;
  if (!reflectanceScaling(attrDesc, cloud, &s))
    return;
  const uint32_t factor = uint32_t(s.scaleMinus1) + 1;
  for (auto& r : cloud.reflectances) {
    const int32_t product = int32_t(uint32_t(r) * factor);
    r = uint16_t(uint32_t(s.offset) + uint32_t(product >> s.fracBits));
  }
}

//============================================================================
// Frame output

namespace {

// 2^fpBits as the divisor of fixed-point output positions.  The bits of a
// decoded frame derive from the stream; positions are 32-bit.
double
fixedPointUnit(int32_t fpBits)
{
  if (fpBits < 0 || fpBits > 31)
    throw std::runtime_error(
      "output precision: " + std::to_string(fpBits)
      + " fractional bits outside 0 to 31");
  return double(uint32_t(1) << fpBits);
}

}  // namespace

double
SequenceCodec::outputScale(const CloudFrame& frame) const
{
  if (params->outputSystem != OutputSystem::kExternal)
    return 1.0;
  return frame.outputUnitLength / params->outputUnitLength;
}

Vec3<double>
SequenceCodec::outputOrigin(const CloudFrame& frame) const
{
  if (params->outputSystem != OutputSystem::kExternal)
    return {0.0, 0.0, 0.0};
  const double ratio = outputScale(frame);
  return {
    double(frame.outputOrigin[0]) * ratio, double(frame.outputOrigin[1]) * ratio,
    double(frame.outputOrigin[2]) * ratio};
}

bool
SequenceCodec::writeOutputFrame(
  const std::string& path,
  const std::string& preInvScalePath,
  const CloudFrame& frame,
  ZELPointSet3& points)
{
  scaleAttributesForOutput(frame.attrDesc, points);
  if (params->convertPlyColourspace)
    convertToGbr(frame.attrDesc, points);

  const int32_t number =
    int32_t(uint32_t(params->firstFrameNum) + uint32_t(frame.frameNum));
  const auto& names = ply::axisOrderToPropertyNames(frame.axisOrder);
  const bool ascii = !params->outputBinaryPly;
  const double unit = fixedPointUnit(frame.outputFpBits);

  bool ok = true;
  if (!preInvScalePath.empty()) {
    // A lost output file is worth a message even when it is only the
    // unscaled copy.
    if (!ply::write(
          points, names, 1.0, {0.0, 0.0, 0.0}, expandNum(preInvScalePath, number),
          ascii)) {
      std::cout << "Error: can't open output file!" << std::endl;
      ok = false;
    }
  }

  if (!ply::write(
        points, names, outputScale(frame) / unit, outputOrigin(frame),
        expandNum(path, number), ascii)) {
    std::cout << "Error: can't open output file!" << std::endl;
    ok = false;
  }

  if (!ok)
    outputFailed = true;
  return ok;
}

//============================================================================
// Decoding

SequenceDecoder::SequenceDecoder(Parameters* params)
  : SequenceCodec(params), decoder(params->decoder)
{}

int
SequenceDecoder::decompress(Stopwatch* stopwatch)
{
  const std::string& path = params->compressedStreamPath;
  // A directory opens as a stream that reads nothing, which would pass
  // for an empty bitstream.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    reportFileError(path, "is a directory, not a bitstream");
    return -1;
  }
  errno = 0;
  std::ifstream fin(path, std::ios::binary);
  if (!fin) {
    reportFileError(path, openFailure());
    return -1;
  }

  decoder.motionVectorPath = params->motionVectorPath;
  this->stopwatch = stopwatch;
  stopwatch->start();

  PayloadBuffer buf;
  while (fin.peek() != std::ifstream::traits_type::eof()) {
    readTlv(fin, &buf);
    if (!fin) {
      // A payload of a type no stream holds is damage, not a cut: the
      // decoder would refuse it whole, so it is refused cut short too
      // (this is also what a file that is no bitstream at all looks like).
      if (uint32_t(buf.type) > uint32_t(kUserData)) {
        std::cerr << "Error: " << path << ": payload of unknown type "
                  << int(buf.type) << " at the end of the file" << std::endl;
        std::cout << "Error: can't decompress point cloud!" << std::endl;
        return -1;
      }
      // A payload cut short can only be the last one: decoding ends as at
      // the end of the file, but the loss is not silent.
      std::cerr << "Warning: " << path
                << ": the last payload is cut short and is ignored"
                << std::endl;
      break;
    }
    if (decoder.decompress(&buf, this)) {
      std::cout << "Error: can't decompress point cloud!" << std::endl;
      return -1;
    }
  }

  if (decoder.decompress(nullptr, this)) {
    std::cout << "Error: can't decompress point cloud!" << std::endl;
    return -1;
  }

  fin.clear();
  fin.seekg(0, std::ios::end);
  std::cout << "Total bitstream size " << int64_t(fin.tellg()) << " B"
            << std::endl;
  stopwatch->stop();
  return 0;
}

void
SequenceDecoder::onOutputCloud(const CloudFrame& frame)
{
  // Writing files is not part of the decoding time.
  stopwatch->stop();
  ZELPointSet3 points = frame.cloud;
  writeOutputFrame(
    params->reconstructedDataPath, params->preInvScalePath, frame, points);
  stopwatch->start();
}

//============================================================================
// Encoding

SequenceEncoder::SequenceEncoder(Parameters* params)
  : SequenceCodec(params)
  , propertyNames(
      ply::axisOrderToPropertyNames(params->encoder.sps.geometry_axis_order))
  , angularOrigin(params->encoder.gps.lidarHeadPosition)
{}

int
SequenceEncoder::compress(Stopwatch* stopwatch)
{
  const auto& enc = params->encoder;

  const int64_t first = params->firstFrameNum;
  const int64_t end = first + params->frameCount;

  // An input that cannot be coded leaves no bitstream file behind.  Every
  // order of coding starts with the first frame.
  if (first < end) {
    currentFrame = int(first);
    if (!readInputFrame(firstFrame))
      return -1;
    firstFrameRead = true;
  }

  errno = 0;
  bitstream.open(
    params->compressedStreamPath,
    std::ios::binary | std::ios::out | std::ios::trunc);
  if (!bitstream) {
    reportFileError(params->compressedStreamPath, openFailure());
    return -1;
  }

  encoder.motionVectorPath = params->motionVectorPath;
  if (enc.gps.biPredictionEnabled == 0) {
    for (int64_t n = first; n < end; n++) {
      currentFrame = int(n);
      encoder.interFrame = enc.gps.interPredictionEnabled
        && (n - first) % enc.randomAccessPeriod != 0;
      if (compressOneFrame(stopwatch))
        return -1;
    }
  } else {
    // Groups of frames: anchors first, then the frames between them.
    const int result = compressGroupsOfFrames(
      encoder, &params->encoder, params->frameCount, [&](int frame) {
        currentFrame = int(first + frame);
        return compressOneFrame(stopwatch);
      });
    if (result)
      return -1;
  }

  const int64_t size = int64_t(bitstream.tellp());
  bitstream.close();
  if (!bitstream) {
    std::cout << "Error: can't write compressed stream!" << std::endl;
    return -1;
  }
  std::cout << "Total bitstream size " << size << " B" << std::endl;
  return 0;
}

int
SequenceEncoder::compressOneFrame(Stopwatch* stopwatch)
{
  const auto& enc = params->encoder;
  const auto& gps = enc.gps;

  ZELPointSet3 cloud;
  if (firstFrameRead) {
    cloud = std::move(firstFrame);
    firstFrame = ZELPointSet3();
    firstFrameRead = false;
  } else if (!readInputFrame(cloud)) {
    return -1;
  }

  const int azimuthBits = gps.positionAzimuthScaleLog2 + 12;
  const int azimuthSpeed = gps.positionAzimuthSpeedMinus1 + 1;
  const auto& spans = enc.sliceSpanPoints;
  if (!spans.empty()) {
    int64_t total = 0;
    for (int span : spans) {
      if (span < 1) {
        std::cout << "Error: sliceSpanPoints entries must be positive" << std::endl;
        return -1;
      }
      total += span;
    }
    if (total != int64_t(cloud.getPointCount())) {
      std::cout << "Error: sliceSpanPoints must sum to the point count" << std::endl;
      return -1;
    }
    const auto& origins = enc.sliceAngularOrigins;
    if (!origins.empty() && origins.size() != 3 * spans.size()) {
      std::cout << "Error: sliceAngularOrigins needs 3 values per slice"
                << std::endl;
      return -1;
    }
    if (params->sortInputByAzimuth) {
      int32_t start = 0;
      for (size_t i = 0; i < spans.size(); i++) {
        const Vec3<int> origin = origins.empty()
          ? angularOrigin
          : Vec3<int>(origins[3 * i], origins[3 * i + 1], origins[3 * i + 2]);
        sortByAzimuth(
          cloud, start, start + spans[i], 0.0, origin, azimuthBits,
          azimuthSpeed, gps.lasersTheta, gps.lasersZ);
        start += spans[i];
      }
    }
  } else if (params->sortInputByAzimuth) {
    sortByAzimuth(
      cloud, 0, int32_t(cloud.getPointCount()), 0.0, angularOrigin, azimuthBits,
      azimuthSpeed, gps.lasersTheta, gps.lasersZ);
  }

  // Attributes that are not coded do not travel with the points, and an
  // attribute that is to be coded must be there.
  const auto& names = enc.attributeIndexByName;
  const bool colourCoded = names.count("color") != 0;
  const bool reflectanceCoded = names.count("reflectance") != 0;
  if (!colourCoded)
    cloud.setColorsPresent(false);
  if (!reflectanceCoded)
    cloud.setReflectancesPresent(false);
  if (colourCoded && !cloud.hasColors()) {
    std::cout << "Error: the input has no colours for the attribute color"
              << std::endl;
    return -1;
  }
  if (reflectanceCoded && !cloud.hasReflectances()) {
    std::cout << "Error: the input has no reflectances for the attribute "
                 "reflectance"
              << std::endl;
    return -1;
  }

  stopwatch->start();

  if (params->convertPlyColourspace)
    convertFromGbr(enc.sps.attributeSets, cloud);
  scaleAttributesForInput(enc.sps.attributeSets, cloud);

  // The encoder keeps its inter-prediction references from the
  // reconstruction, so it needs one then even when nobody writes it.
  CloudFrame recon;
  const bool wantRecon =
    !params->reconstructedDataPath.empty() || enc.sps.seqInterPredictionEnabled;

  recolouredFrame = ZELPointSet3();
  recolouredFramePending = false;

  const auto before = int64_t(bitstream.tellp());
  CloudFrame* reconstruction = wantRecon ? &recon : nullptr;
  // The frame goes to the encoder, which lets it go as soon as it can.
  const int result = gps.biPredictionEnabled == 2
    ? encoder.compressHGOF(std::move(cloud), &params->encoder, this, reconstruction)
    : encoder.compress(std::move(cloud), &params->encoder, this, reconstruction);
  if (result != 0) {
    std::cout << "Error: can't compress point cloud!" << std::endl;
    return -1;
  }
  // A frame counts as written once it has reached the file.
  bitstream.flush();
  if (!bitstream) {
    std::cout << "Error: can't write compressed stream!" << std::endl;
    return -1;
  }
  const auto after = int64_t(bitstream.tellp());

  std::cout << "Total frame size " << int32_t(after - before) << " B"
            << std::endl;
  stopwatch->stop();

  flushRecolouredFrame();
  if (!params->reconstructedDataPath.empty())
    writeOutputFrame(params->reconstructedDataPath, "", recon, recon.cloud);

  return 0;
}

bool
SequenceEncoder::readInputFrame(ZELPointSet3& cloud) const
{
  const std::string path = expandNum(params->uncompressedDataPath, currentFrame);
  // The reader says nothing of a file it cannot open.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    reportFileError(path, "is a directory, not a PLY file");
    std::cout << "Error: can't open input file!" << std::endl;
    return false;
  }
  errno = 0;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fclose(f);
  } else {
    reportFileError(path, openFailure());
    std::cout << "Error: can't open input file!" << std::endl;
    return false;
  }
  if (!ply::read(path, propertyNames, params->inputScale, cloud)) {
    std::cout << "Error: can't open input file!" << std::endl;
    return false;
  }
  if (cloud.getPointCount() == 0) {
    reportFileError(path, "the frame holds no points");
    return false;
  }
  return true;
}

void
SequenceEncoder::onOutputBuffer(const PayloadBuffer& buf)
{
  writeTlv(buf, bitstream);
}

void
SequenceEncoder::onPostRecolour(
  const ZELPointSet3& slice, const Vec3<int32_t>& sliceOrigin)
{
  if (params->postRecolorPath.empty())
    return;

  // Slices arrive relative to their own origin; the file shows the frame
  // as one cloud at its real positions.
  const size_t base = recolouredFrame.getPointCount();
  recolouredFrame.append(slice);
  for (size_t i = base; i < recolouredFrame.getPointCount(); i++) {
    auto& pos = recolouredFrame[i];
    for (int k = 0; k < 3; k++)
      pos[k] = int32_t(uint32_t(pos[k]) + uint32_t(sliceOrigin[k]));
  }
  recolouredFramePending = true;
}

void
SequenceEncoder::flushRecolouredFrame()
{
  if (!recolouredFramePending)
    return;
  recolouredFramePending = false;

  const auto& enc = params->encoder;
  CloudFrame frame;
  frame.setParametersFrom(enc.sps, enc.outputFpBits);
  frame.frameNum = currentFrame - params->firstFrameNum;
  // Scaled from coding units to the output's fixed point as the
  // reconstruction is.
  scaleGeometry(recolouredFrame, enc.sps.globalScale, frame.outputFpBits);
  writeOutputFrame(params->postRecolorPath, "", frame, recolouredFrame);
  recolouredFrame = ZELPointSet3();
}

//============================================================================
// The program

int
korMain(int argc, const char* const argv[])
{
  std::cout << "Quelm ZEL kor version " << kVersionString << std::endl;

  Parameters params;
  try {
    if (!ParseParameters(argc, argv, params))
      return 1;
  } catch (const popl::ParseFailure& e) {
    std::cerr << "Error parsing option \"" << e.optionName << "\" with argument \""
              << e.valueText << "\"." << std::endl;
    return 1;
  }

  SequenceEncoder::Stopwatch userClock;
  userClock.reset();
  const auto wallStart = std::chrono::steady_clock::now();

  int result = 0;
  bool outputFailed = false;
  try {
    if (params.isDecoder) {
      SequenceDecoder decoder(&params);
      result = decoder.decompress(&userClock);
      outputFailed = decoder.outputFailed;
    } else {
      SequenceEncoder encoder(&params);
      result = encoder.compress(&userClock);
      outputFailed = encoder.outputFailed;
    }
  } catch (const std::exception& e) {
    // Failures deep in the codec (a damaged stream, a limit exceeded, a
    // setting the engine cannot derive) end the run like any other
    // coding failure.
    std::cout << "Error: " << e.what() << std::endl;
    result = -1;
  }

  const auto wallEnd = std::chrono::steady_clock::now();
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto wallMs = duration_cast<milliseconds>(wallEnd - wallStart).count();
  const auto userMs = duration_cast<milliseconds>(userClock.count()).count();
  std::cout << "Processing time (wall): " << double(wallMs) / 1000.0 << " s\n";
  std::cout << "Processing time (user): " << double(userMs) / 1000.0 << " s\n";
  std::cout.flush();

  if (result != 0 || outputFailed)
    return 255;
  return 0;
}
