/*
 * Codes a slice as an octree down to blocks, vertices on the block edges and centroid drifts, then
 * replaces the cloud with the points rebuilt from them. The reconstruction shared with the decoder
 * is run with growing sampling until its result fits the point budget. It also yields the drifts,
 * which is why they are coded last. The order octree, vertices, drifts is the one in which the
 * decoder reads.
 */
#include "geometry/trisoup/geometry_trisoup_encoder.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <numeric>
#include <stdexcept>
#include <string>

#include "core/IntMath.h"
#include "geometry/octree/geometry_octree_encoder.h"
#include "geometry/trisoup/geometry_trisoup.h"
#include "geometry/trisoup/geometry_trisoup_centroid.h"
#include "geometry/trisoup/geometry_trisoup_reconstruction.h"
#include "geometry/trisoup/geometry_trisoup_segments.h"
#include "geometry/trisoup/geometry_trisoup_vertex_determination.h"
#include "geometry/trisoup/geometry_trisoup_vertices.h"

namespace zel {

namespace {

// The footer carries a brick's point count minus one in 24 bits.
constexpr size_t kMaxBrickPoints = size_t(1) << 24;

// The segment order packs each coordinate of a segment's ends in 21 bits;
// the ends of a root of 2^20 stay below that.
constexpr int kMaxTrisoupRootLog2 = 20;

}  // namespace

// Groups the border points by block. sortedIndexes becomes a permutation of the point indexes, and
// each block's start and end form a half-open range into that permutation, not into borderCloud.
// blockWidth must be a power of two, since only its log2 is used.
void
trisoupBorderBlocks(
  const ZELPointSet3& borderCloud, int blockWidth, std::vector<int>& sortedIndexes,
  std::vector<ZELOctree3Node>& blocks)
{
  const int L = ilog2(uint32_t(blockWidth));
  // The corner of a point's block, rounding toward minus infinity.
  auto corner = [&](size_t i) {
    const Vec3<int>& p = borderCloud[i];
    // For blocks of 4, a coordinate of -3 shifts to -1 and back to -4. A division would give 0 and
    // merge it with the block on the other side of the origin.
    return Vec3<int>((p[0] >> L) << L, (p[1] >> L) << L, (p[2] >> L) << L);
  };

  const size_t n = borderCloud.getPointCount();
  std::vector<Vec3<int>> corners(n);
  for (size_t i = 0; i < n; i++)
    corners[i] = corner(i);
  sortedIndexes.resize(n);
  std::iota(sortedIndexes.begin(), sortedIndexes.end(), 0);
  // Sorting brings equal corners together, so the pass below can open a block whenever the corner
  // changes.
  std::sort(sortedIndexes.begin(), sortedIndexes.end(), [&](int a, int b) {
    return corners[size_t(a)] < corners[size_t(b)];
  });

  blocks.clear();
  for (size_t i = 0; i < n; i++) {
    const Vec3<int>& c = corners[size_t(sortedIndexes[i])];
    if (blocks.empty() || blocks.back().pos != c) {
      ZELOctree3Node& b = blocks.emplace_back();
      b.pos = c;
      b.start = uint32_t(i);
    }
    blocks.back().end = uint32_t(i + 1);
  }
}

// segments must be at least 1, or the subtraction wraps. Six segments store 5, and ilog2(5) = 2
// says that 3 bits hold it; a single segment stores 0 in one bit, without taking the log of 0.
void
setTrisoupSegmentCount(GeometryBrickHeader& gbh, size_t segments)
{
  const auto minus1 = uint32_t(segments - 1);
  gbh.trisoupNumSegmentsMinus1 = int(minus1);
  gbh.trisoupNumSegmentsBitsMinus1 = minus1 ? std::max(0, ilog2(minus1)) : 0;
}

int
trisoupSearchDistance(
  const TrisoupEncOpts& opt, size_t numPoints, size_t numNodes, int blockWidth,
  int bitDropped)
{
  if (!opt.improvedEncoderEnabled)
    return 1;
  // On a surface a node holds about (blockWidth / spacing)^2 points, which is solved here for the
  // spacing: width 8 with 100 nodes and 1600 points gives 2. numPoints must not be 0.
  const float estimate = std::max(
    1.0f, float(blockWidth) * std::sqrt(float(numNodes) / float(numPoints)));
  std::cout << "Estimation of sampling = " << double(estimate) << '\n';
  const int r = int(std::lround(estimate + 0.1f));
  // Coarser vertex quantisation widens the search: a spacing of 2 with 3 bits dropped gives (1 <<
  // 1) - 1 + 2 = 3.
  const int distance =
    std::clamp((1 << std::max(0, bitDropped - 2)) - 1 + r, 1, 8);
  std::cout << "distanceSearchEncoder = " << distance << '\n';
  return distance;
}

void
encodeGeometryTrisoup(
  const TrisoupEncOpts& opt, const OctreeEncOpts& octreeOpt,
  const GeometryParameterSet& gps, GeometryBrickHeader& gbh, ZELPointSet3& cloud,
  const ZELPointSet3& borderCloud, GeometryOctreeContexts& ctxtMem,
  std::vector<std::unique_ptr<EntropyEncoderWrapper>>& arithmeticEncoders,
  const CloudFrame& refFrame, const SequenceParameterSet& sps,
  const InterGeomEncOpts& interGeom)
{
  // An empty slice would write a segment count of minus one.
  if (cloud.getPointCount() == 0)
    throw std::runtime_error("trisoup encoder: a slice without points");
  // Only the node size is tested here, not the sampling as in checkTrisoupHeader, because the
  // sampling field is not written until the search below has ended.
  const int L = trisoupNodeSizeLog2(gps, gbh);
  if (L < 2 || L > kTrisoupMaxNodeSizeLog2)
    throw std::runtime_error(
      "trisoup encoder: node size log2 " + std::to_string(L) + " outside 2 to "
      + std::to_string(kTrisoupMaxNodeSizeLog2));
  const int rootLog2 =
    std::max({gbh.rootNodeSizeLog2[0], gbh.rootNodeSizeLog2[1], gbh.rootNodeSizeLog2[2]});
  if (rootLog2 > kMaxTrisoupRootLog2)
    throw std::runtime_error(
      "trisoup encoder: a slice spanning 2^" + std::to_string(rootLog2)
      + " positions on one axis exceeds the 2^20 of trisoup coding");
  if (gps.trisoup_sampling_value < 0)
    throw std::runtime_error("trisoup encoder: negative trisoup_sampling_value");
  const int blockWidth = 1 << L;
  // On entry the footer holds the point budget of the caller. It is read before the octree encoder
  // receives the header for writing.
  const int64_t budget = int64_t(gbh.footer.pointCountMinus1) + 1;

  std::vector<int> borderIndexes;
  std::vector<ZELOctree3Node> borderBlocks;
  trisoupBorderBlocks(borderCloud, blockWidth, borderIndexes, borderBlocks);

  // The blocks are coded intra: only the octree levels above them may be
  // predicted, and from the one reference alone.
  ringbuf<ZELOctree3Node> leaves;
  encodeGeometryOctree(
    octreeOpt, gps, gbh, cloud, ctxtMem, arithmeticEncoders, &leaves, refFrame, sps,
    interGeom, BiPredictionEncodeParams());
  // Vertices and drifts continue in the last of the encoders. It is looked up after the octree is
  // coded, as that call gets the whole vector and may change it.
  EntropyEncoderWrapper* coder = arithmeticEncoders.back().get();

  const int bitDropped = trisoupBitDropped(gps, gbh);
  std::cout << "Number of points = " << cloud.getPointCount() << '\n'
            << "Number of nodes = " << leaves.size() << '\n';
  const int distance = trisoupSearchDistance(
    opt, cloud.getPointCount(), leaves.size(), blockWidth, bitDropped);

  std::vector<bool> segind;
  std::vector<uint8_t> vertices;
  determineTrisoupVertices(
    leaves, segind, vertices, cloud, gps, gbh, blockWidth, bitDropped, distance,
    borderBlocks, borderCloud, borderIndexes);

  std::vector<uint16_t> patterns;
  std::vector<TrisoupNeighbourSlots> neighbours;
  // The decoder makes the same call on its own leaves, so both sides get the same segments in the
  // same order without any of this being sent.
  determineTrisoupNeighbours(leaves, patterns, neighbours, blockWidth);

  // One flag per segment, or the decoder would pair flags and segments
  // differently.
  if (segind.size() != patterns.size() || segind.empty())
    throw std::runtime_error(
      "trisoup encoder: " + std::to_string(segind.size()) + " vertex flags for "
      + std::to_string(patterns.size()) + " segments");
  setTrisoupSegmentCount(gbh, segind.size());
  encodeTrisoupVertices(segind, vertices, patterns, neighbours, bitDropped, gps, gbh, coder);

  ZELPointSet3 rec;
  rec.setColorsPresent(cloud.hasColors());
  rec.setReflectancesPresent(cloud.hasReflectances());
  rec.setLaserAnglesPresent(cloud.hasLaserAngles());
  std::vector<CentroidDrift> drifts;
  std::cout << "Loop on sampling for max " << budget << " points \n";

  // The search stops a run as soon as it leaves the budget; a run that
  // must be kept only stops at what a brick can carry.
  const bool search = gps.trisoup_sampling_value == 0;
  // A negative budget becomes 0, and one beyond a brick's capacity is cut to 2^24.
  const size_t searchLimit = size_t(std::clamp<int64_t>(budget, 0, kMaxBrickPoints));
  uint32_t sampling = search ? 1 : uint32_t(gps.trisoup_sampling_value);
  for (;;) {
    // The search ends at a sampling of blockWidth: blocks of 4 try 1, 2 and 3 against the budget,
    // and 4 is kept even above it, as long as a brick can hold the points. A sampling given in the
    // parameter set gets one run under that same looser limit.
    const bool last = !search || sampling >= uint32_t(blockWidth);
    // Without an entropy decoder to read from, this run fills drifts, where the decoder's run
    // takes them from the bitstream.
    const bool complete = decodeTrisoupCommon(
      leaves, segind, vertices, drifts, cloud, rec, gps, gbh, blockWidth, sampling,
      bitDropped, gbh.trisoupCentroidResidualEnabled, false, gbh.trisoupHaloEnabled,
      gbh.trisoupAdaptiveHaloEnabled, gbh.trisoupFineRayTracingEnabled, nullptr,
      last ? kMaxBrickPoints : searchLimit);
    if (complete) {
      std::cout << "Sub-sampling " << sampling << " gives " << rec.getPointCount()
                << " points \n";
      break;
    }
    if (last)
      throw std::runtime_error(
        "trisoup encoder: the slice rebuilds to more than the 16777216 points of a "
        "geometry brick");
    std::cout << "Sub-sampling " << sampling << " gives more than " << searchLimit
              << " points \n";
    sampling++;
  }

  // The footer cannot count no point.
  if (rec.getPointCount() == 0)
    throw std::runtime_error(
      "trisoup encoder: the slice rebuilds to no point (its surface meets no edge of "
      "its blocks of " + std::to_string(blockWidth) + ")");
  // The source points are replaced only now, since each trial above still takes cloud as input.
  cloud = std::move(rec);
  gbh.trisoupSamplingValueMinus1 = int(sampling - 1);
  // These are the drifts of the accepted run, so they belong to the sampling just stored in the
  // header. The decoder reads them while it rebuilds, after all the vertices.
  if (gbh.trisoupCentroidResidualEnabled)
    encodeTrisoupCentroidResidue(drifts, coder);
}

}  // namespace zel
