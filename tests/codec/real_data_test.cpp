// Real captures through the encoder and back (skipped when the shared data
// are not there).

#include <gtest/gtest.h>

#include <fstream>

#include "app/ply.h"
#include "codec/engine_fixture.h"

namespace zel {
namespace {

using namespace test;

// Loads PLY clouds from the shared data directory, thins them where asked, codes them as one
// sequence and compares what comes back. A test first calls readCloud and skips itself if that
// fails, then sets the slicing or tools it wants and hands parameters and frames to
// expectRoundTrip. There a single encoder and a single decoder serve the whole sequence, so state
// carried from frame to frame is exercised, and the payloads must reach the decoder in the order
// the encoder gave them.
std::string
dataFile(const char* name)
{
  return std::string(KOR_SHARED_DATA_DIR) + "/" + name;
}

// Returns false both for a file that cannot be opened and for one that ply::read rejects, leaving
// cloud as it was. keepEvery must be at least 1, since 0 would never advance the loop; 24 keeps
// points 0, 24, 48 and so on.
bool
readCloud(const char* name, double scale, size_t keepEvery, ZELPointSet3& cloud)
{
  if (!std::ifstream(dataFile(name)).good())
    return false;
  ZELPointSet3 all;
  if (!ply::read(dataFile(name), ply::kAxisOrderToPropertyNames[1], scale, all))
    return false;
  std::vector<int32_t> keep;
  for (size_t i = 0; i < all.getPointCount(); i += keepEvery)
    keep.push_back(int32_t(i));
  cloud = getPartition(all, keep);
  return true;
}

// Frames through encoder and decoder; the decoder's frames must be the
// encoder's reconstructions.
void
expectRoundTrip(EncoderParams params, const std::vector<ZELPointSet3>& frames)
{
  PayloadCollector collector;
  ZELKOREncoder3 encoder;
  std::vector<CloudFrame> recon(frames.size());
  testing::internal::CaptureStdout();
  for (size_t i = 0; i < frames.size(); i++)
    ASSERT_EQ(encoder.compress(frames[i], &params, &collector, &recon[i]), 0);

  FrameCollector sink;
  ZELKORDecoder3 decoder{DecoderParams()};
  for (const auto& buf : collector.payloads)
    ASSERT_EQ(decoder.decompress(&buf, &sink), 0);
  // The null buffer ends the stream, so the frames are counted only after it.
  ASSERT_EQ(decoder.decompress(nullptr, &sink), 0);
  testing::internal::GetCapturedStdout();

  ASSERT_EQ(sink.frames.size(), frames.size());
  for (size_t i = 0; i < frames.size(); i++) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_GT(recon[i].cloud.getPointCount(), 0u);
    EXPECT_EQ(sink.frames[i].cloud.positions, recon[i].cloud.positions);
    if (recon[i].cloud.hasColors()) {
      EXPECT_TRUE(sink.frames[i].cloud.colors == recon[i].cloud.colors);
    }
  }
}

TEST(RealData, ColouredCaptureFrames)
{
  // Every 24th point of two consecutive frames keeps the test quick.
  std::vector<ZELPointSet3> frames(2);
  for (int i = 0; i < 2; i++) {
    const std::string name = "kinect_table_" + std::to_string(i) + ".ply";
    if (!readCloud(name.c_str(), 1000, 24, frames[i]))
      GTEST_SKIP() << "no " << name << " in " << KOR_SHARED_DATA_DIR;
  }
  for (auto transform : {AttributeEncoding::Pred, AttributeEncoding::Lift}) {
    // A fresh parameter set per transform keeps the two runs apart.
    auto params = encoderParams({{Attr::Colour, transform, 28, 6}});
    params.partition.partitionMethod = PartitionMethod::UniformSquare;
    params.partition.sliceMaxPoints = 6000;
    params.partition.sliceMinPoints = 2000;
    expectRoundTrip(params, frames);
  }
}

TEST(RealData, ScannedSurfaceGeometry)
{
  ZELPointSet3 bunny;
  if (!readCloud("bunny.ply", 10000, 1, bunny))
    GTEST_SKIP() << "no bunny.ply in " << KOR_SHARED_DATA_DIR;
  auto params = encoderParams();
  params.gps.inferredDirectCodingMode = 1;
  params.gps.planarModeIdcmUseMinus1 = 31;
  expectRoundTrip(params, {bunny});
}

TEST(RealData, MoreTilesThanTheSliceTagCounts)
{
  // Millimetres in tiles of 1 cm: some 740 tiles, beyond the 64 that the
  // 6-bit slice tag tells apart.
  ZELPointSet3 bunny;
  if (!readCloud("bunny.ply", 1000, 1, bunny))
    GTEST_SKIP() << "no bunny.ply in " << KOR_SHARED_DATA_DIR;
  auto params = encoderParams();
  // With some 740 tiles over 64 tags, at least one tag is shared by 12 tiles or more.
  params.partition.tileSize = 10;
  expectRoundTrip(params, {bunny});
}

}  // namespace
}  // namespace zel
