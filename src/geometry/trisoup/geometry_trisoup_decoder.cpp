#include "geometry/trisoup/geometry_trisoup_decoder.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "geometry/octree/geometry_octree_decoder.h"
#include "geometry/trisoup/geometry_trisoup.h"
#include "geometry/trisoup/geometry_trisoup_centroid.h"
#include "geometry/trisoup/geometry_trisoup_reconstruction.h"
#include "geometry/trisoup/geometry_trisoup_segments.h"
#include "geometry/trisoup/geometry_trisoup_vertices.h"

namespace zel {

void
decodeGeometryTrisoup(
  const GeometryParameterSet& gps, GeometryBrickHeader& gbh, ZELPointSet3& cloud,
  GeometryOctreeContexts& ctxtMem, EntropyDecoderWrapper& arithmeticDecoder,
  const CloudFrame* refFrame, const Vec3<int>& origin)
{
  checkTrisoupHeader(gps, gbh);

  // The blocks are coded intra: only the octree levels above them may be
  // predicted, and from the one reference alone.
  const ZELPointSet3 noSecondReference;
  ringbuf<ZELOctree3Node> leaves;
  decodeGeometryOctree(
    gps, gbh, 0, cloud, ctxtMem, arithmeticDecoder, &leaves, refFrame, noSecondReference,
    origin);

  const int blockWidth = 1 << trisoupNodeSizeLog2(gps, gbh);
  const int bitDropped = trisoupBitDropped(gps, gbh);

  std::vector<uint16_t> patterns;
  std::vector<TrisoupNeighbourSlots> neighbours;
  determineTrisoupNeighbours(leaves, patterns, neighbours, blockWidth);

  std::vector<bool> segind;
  std::vector<uint8_t> vertices;
  decodeTrisoupVertices(
    segind, vertices, patterns, neighbours, bitDropped, gps, gbh, arithmeticDecoder);
  // Past the end the bytes read as 0xFF: a brick cut after its octree
  // would still give vertices and drifts.
  checkDataLeft(arithmeticDecoder, "geometry brick: trisoup data ends before its vertices do");

  ZELPointSet3 rec;
  rec.setColorsPresent(cloud.hasColors());
  rec.setReflectancesPresent(cloud.hasReflectances());
  rec.setLaserAnglesPresent(cloud.hasLaserAngles());
  std::vector<CentroidDrift> drifts;
  // The footer counts the rebuilt points exactly: the reconstruction stops
  // at it, and a brick that rebuilds fewer is as damaged.
  const size_t count = size_t(uint32_t(gbh.footer.pointCountMinus1)) + 1;
  decodeTrisoupCommon(
    leaves, segind, vertices, drifts, cloud, rec, gps, gbh, blockWidth,
    trisoupSampling(gbh), bitDropped, gbh.trisoupCentroidResidualEnabled, true,
    gbh.trisoupHaloEnabled, gbh.trisoupAdaptiveHaloEnabled,
    gbh.trisoupFineRayTracingEnabled, &arithmeticDecoder, count);
  checkDataLeft(
    arithmeticDecoder, "geometry brick: trisoup data ends before its centroid drifts do");
  if (rec.getPointCount() != count)
    throw std::runtime_error(
      "geometry brick footer: a point count of " + std::to_string(count) + " for the "
      + std::to_string(rec.getPointCount()) + " points the trisoup data rebuilds");
  cloud = std::move(rec);
}

}  // namespace zel
