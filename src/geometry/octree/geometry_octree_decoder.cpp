/*
 * Decodes the octree of a geometry brick into points. Nodes wait in a queue that is walked level
 * by level: a node is either coded directly as points or gives an occupancy byte, whose set bits
 * become child nodes at the back of the queue or, at the last level, points. Motion flags, QP
 * offsets, planar data and occupancy share one arithmetic decoder, so the order of the calls is
 * part of the format. The scalable entry stops the walk some levels early and turns the nodes left
 * in the queue into one point apiece.
 */
#include "geometry/octree/geometry_octree_decoder.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <stdexcept>
#include <string>

#include "geometry/octree/OctreeNeighMap.h"
#include "geometry/octree/geometry_octree_angular.h"
#include "geometry/octree/geometry_octree_coder.h"
#include "geometry/octree/geometry_octree_inter.h"
#include "geometry/octree/geometry_octree_motion.h"
#include "geometry/octree/geometry_octree_occupancy.h"
#include "geometry/octree/geometry_octree_qp.h"
#include "geometry/octree/geometry_octree_streams.h"
#include "geometry/octree/geometry_octree_walk.h"

namespace zel {

// Without this check a few bytes of data could expand nodes up to the
// header's point count.
void
checkDataLeft(const EntropyDecoderWrapper& dec, const char* message)
{
  if (dec.dataEndedEarly())
    throw std::runtime_error(message);
}

namespace {

// The per-brick decoding state: contexts, planar and per-laser state, and
// the arithmetic decoder, held outside the part that checkpoints copy.
class GeometryOctreeDecoder : public OctreeCoderState {
public:
  GeometryOctreeDecoder(
    const GeometryParameterSet& gps, const GeometryBrickHeader& gbh,
    GeometryOctreeContexts ctx, EntropyDecoderWrapper* decoder)
    : OctreeCoderState(gps, gbh, std::move(ctx)), arithmeticDecoder(decoder), io{decoder}
  {}

  // Not owned. This pointer and io belong to the derived class, so assigning a checkpoint to the
  // OctreeCoderState part leaves them as they are.
  EntropyDecoderWrapper* arithmeticDecoder;
  OctreeDecodeIo io;

  bool decodeIsIdcm() { return codeIsIdcm(io, *this, 0); }
  int64_t decodePositionLeafNumPoints() { return codePositionLeafNumPoints(io, *this, 0); }
};

// The cloud being filled: never beyond the brick's point count.
class PointWriter {
public:
  PointWriter(ZELPointSet3& cloud, int64_t limit) : cloud_(cloud), limit_(limit) {}

  void write(const Vec3<int>& pos, int64_t times)
  {
    // Comparing with the room left, rather than adding times to the count, cannot overflow for a
    // huge decoded value.
    if (times < 0 || times > limit_ - count_)
      throw std::runtime_error(
        "geometry brick: octree data holds more points than the point count "
        + std::to_string(limit_));
    const size_t needed = size_t(count_ + times);
    // Growth doubles but stops at the limit: with 40 points held, a limit of 100 and one more to
    // write, the cloud is resized to 80. Until the caller trims it, the cloud may be longer than
    // count().
    if (needed > cloud_.getPointCount())
      cloud_.resize(size_t(std::min<int64_t>(
        limit_, std::max<int64_t>(int64_t(needed), 2 * int64_t(cloud_.getPointCount())))));
    for (int64_t i = 0; i < times; i++)
      cloud_[size_t(count_++)] = pos;
  }

  int64_t count() const { return count_; }

private:
  ZELPointSet3& cloud_;
  int64_t limit_;
  int64_t count_ = 0;
};

constexpr const char* kOctreeDataEnds =
  "geometry brick: octree data ends before the octree does";

// Node sizes of every coded level from the root, the leaf size last.
std::vector<Vec3<int>>
levelSizesFromMasks(const GeometryParameterSet& gps, const GeometryBrickHeader& gbh)
{
  if (gbh.octreeLvlAxisMasks.size() > 64)
    throw std::runtime_error("geometry brick header: too many octree levels");
  // Sizes are summed from the leaf up, so the masks are read backwards; bit 2 belongs to axis 0
  // and bit 0 to axis 2. Without trisoup, masks {7, 6} give (0,0,0), (1,1,0), (2,2,1), which the
  // reversal turns into root first. There is one more size than there are masks.
  Vec3<int> size(0, 0, 0);
  if (gps.trisoupEnabled) {
    const int t = gbh.trisoupNodeSizeLog2Minus2 + 2;
    if (t < 0 || t > kMaxOctreeNodeSizeLog2)
      throw std::runtime_error(
        "geometry brick header: trisoup node size log2 " + std::to_string(t)
        + " outside 0..30");
    size = Vec3<int>(t);
  }
  std::vector<Vec3<int>> sizes = {size};
  for (size_t i = gbh.octreeLvlAxisMasks.size(); i-- > 0;) {
    const int m = gbh.octreeLvlAxisMasks[i];
    size += Vec3<int>((m >> 2) & 1, (m >> 1) & 1, m & 1);
    for (int k = 0; k < 3; k++)
      if (size[k] > kMaxOctreeNodeSizeLog2)
        throw std::runtime_error(
          "geometry brick header: octree node size log2 " + std::to_string(size[k])
          + " exceeds 30");
    sizes.push_back(size);
  }
  std::reverse(sizes.begin(), sizes.end());
  return sizes;
}

}  // namespace

// Walks maxDepth levels, the coded ones less skipLayers. It also writes the root sizes into gbh,
// takes the contexts out of ctxtMem for the duration, and hands over the unexpanded queue if
// nodesRemaining is given. Bad headers and exhausted data end in std::runtime_error.
void
decodeGeometryOctree(
  const GeometryParameterSet& gps, GeometryBrickHeader& gbh, int skipLayers,
  ZELPointSet3& cloud, GeometryOctreeContexts& ctxtMem,
  EntropyDecoderWrapper& arithmeticDecoder,
  ringbuf<ZELOctree3Node>* nodesRemaining, const CloudFrame* refFrame,
  const ZELPointSet3& refCloud2, const Vec3<int>& origin)
{
  checkOctreeParameters(gps, gbh);
  const bool interFlag = gbh.interPredFlag;
  if (interFlag && !refFrame)
    throw std::runtime_error("geometry brick: inter-predicted brick without a reference frame");

  // Node sizes.
  std::vector<Vec3<int>> lvlNodeSizeLog2 = levelSizesFromMasks(gps, gbh);
  gbh.rootNodeSizeLog2 = lvlNodeSizeLog2[0];
  gbh.rootNodeMaxSizeLog2 = std::max(
    {lvlNodeSizeLog2[0][0], lvlNodeSizeLog2[0][1], lvlNodeSizeLog2[0][2]});
  const int numLevels = int(lvlNodeSizeLog2.size()) - 1;
  skipLayers = std::clamp(skipLayers, 0, numLevels);
  const int maxDepth = numLevels - skipLayers;
  lvlNodeSizeLog2.push_back(lvlNodeSizeLog2.back());

  const int S = gbh.numExtraOctreeStreamLevels;
  if (S && S >= numLevels)
    throw std::runtime_error(
      "geometry brick header: numExtraOctreeStreamLevels " + std::to_string(S)
      + " leaves no level of the " + std::to_string(numLevels) + " to the first stream");
  // The last level of the first stream. With 10 levels and S = 3 it is 6, and levels 7, 8 and 9
  // each start a stream of their own. The check above keeps it from going below 0.
  const int split = numLevels - 1 - S;

  // Point count and queue.
  int64_t P = int64_t(uint32_t(gbh.footer.pointCountMinus1)) + 1;
  // With trisoup nodes larger than one unit (-2 means log2 size 0) a fixed budget replaces the
  // footer's count as the limit on nodes and points.
  if (gps.trisoupEnabled && gbh.trisoupNodeSizeLog2Minus2 != -2)
    P = kTrisoupPointBudget;
  // Room for P nodes plus their current parent, which stays at the front until its children have
  // been appended. The test in newNode turns excess nodes into an error before the queue passes
  // this size.
  ringbuf<ZELOctree3Node> fifo(size_t(P) + 2);
  auto newNode = [&]() -> ZELOctree3Node& {
    if (fifo.size() + 1 >= fifo.capacity())
      throw std::runtime_error(
        "geometry brick: octree data holds more nodes than the point count allows");
    return fifo.emplace_back();
  };

  PointWriter out(cloud, P);

  const OctreeWalkTools tools(gps, gbh);

  MortonMap3D atlas;
  if (tools.useAtlas)
    atlas.resize(gps.neighbourAvailBoundaryLog2Minus1 + 1, tools.adjacentChild);
  Vec3<int> atlasOrigin(-1, -1, -1);

  GeometryOctreeDecoder decoder(gps, gbh, std::move(ctxtMem), &arithmeticDecoder);
  // The contexts were moved out of ctxtMem just above; the loan puts them back when giveBack is
  // called after the walk.
  ContextsLoan loan(&ctxtMem, decoder);
  std::unique_ptr<OctreeCoderState> checkpoint;
  OctreeStreamRestarter restarter;

  // The references, moved by the brick's global motion; cuboid flags come
  // before any element of the octree.
  OctreeInterReferences refs;
  if (interFlag) {
    const bool bi = gbh.biPredFlag;
    ZELPointSet3 first, second;
    first.positions = refFrame->cloud.positions;
    if (bi)
      second.positions = refCloud2.positions;
    if (gps.globalMotionEnabled) {
      const Vec3<int> shift = globalMotionShift(gbh, origin);
      // The source cloud and the copy being moved are separate arguments, hence the copies above.
      // The first reference has to be handled before the second, as both calls read from the same
      // arithmetic decoder.
      compensateGlobalMotion(gps, gbh, refFrame->cloud, first, &arithmeticDecoder, shift, false);
      if (bi)
        compensateGlobalMotion(gps, gbh, refCloud2, second, &arithmeticDecoder, shift, true);
    }
    refs.setUp(gps, gbh, first, second);
  }
  {
    ZELOctree3Node& root = newNode();
    // The root has no parent to set this; the value enters the direct coding test for the root's
    // children.
    root.siblingCount = 8;
    refs.setUpRoot(root);
  }

  decoder.resetMap(interFlag, tools.planarObuf);

  // Quantisation.
  const int m = gps.positionQuantisationEnabled ? gps.positionQpMultiplierLog2 : 0;
  const int baseQp = (gps.positionBaseQp + gbh.positionSliceQpOffset) * (1 << m);
  const int idcmQpBase = (idcmQpOffset(gps) + gps.positionBaseQp) * (1 << m);
  // Without quantisation this starts as true, so no presence flag is read at any level.
  bool offsetsSeen = !gps.positionQuantisationEnabled;
  int idcmQp = 0;
  Vec3<uint32_t> posQuantMasks(~0u, ~0u, ~0u);

  // Planar eligibility.
  bool levelPlanarEligible = false;
  int nodesNext = 0;
  int64_t directPoints = 0;
  int planarRateCountdown = 1;

  for (int d = 0; d < maxDepth; d++) {
    if (fifo.empty())
      break;
    atlasOrigin = Vec3<int>(-1, -1, -1);
    // Taken before any child is appended, so the node loop stops where this level ends although
    // the queue grows behind it.
    const auto levelEnd = fifo.end();

    const Vec3<int> nodeSizeLog2 = lvlNodeSizeLog2[d];
    const Vec3<int> childSizeLog2 = lvlNodeSizeLog2[d + 1];
    const int codedAxesCurLvl = gbh.octreeLvlAxisMasks[d] & 7;
    const int codedAxesPrevLvl = d ? gbh.octreeLvlAxisMasks[d - 1] & 7 : 7;
    refs.beginLevel(nodeSizeLog2);
    const Vec3<int> childOffset = childOffsetOf(codedAxesCurLvl, childSizeLog2);

    bool qpLevel = false;
    // One presence flag is read per level until a level answers yes. With answers 0, 0, 1 the
    // nodes of level 2 carry offsets, and deeper levels read neither flags nor offsets.
    if (!offsetsSeen) {
      if (decodeNodeQpOffsetsPresent(arithmeticDecoder)) {
        qpLevel = true;
        offsetsSeen = true;
        const auto q = quantiseLevelWithOffsets(nodeSizeLog2);
        idcmQp = q.idcmQp;
        posQuantMasks = q.masks;
      } else {
        const auto q = quantiseLevelWithoutOffsets(nodeSizeLog2, gps.planarEnabled, idcmQpBase);
        idcmQp = q.idcmQp;
        posQuantMasks = q.masks;
      }
    }

    // Copies the state as it stands before the split level is decoded, without the decoder members
    // of the derived class.
    if (S && d == split)
      checkpoint = std::make_unique<OctreeCoderState>(decoder);
    if (S && d > split) {
      // Later levels all restart from the same checkpoint, not from the state the level before
      // left behind. Nothing learned in one extra stream is thus needed by the next.
      static_cast<OctreeCoderState&>(decoder) = *checkpoint;
      restarter.restart(arithmeticDecoder);
    }

    uint32_t idcmLevelMask = rotateRight(tools.idcmEnableMask, d);
    decoder.beginOctreeLevel(lvlNodeSizeLog2[0] - nodeSizeLog2);
    // levelPlanarEligible was settled at the end of the previous level, from data already decoded.
    const bool extendedNeighbourhood = tools.planarObuf && levelPlanarEligible;
    const int nodeMaxDimLog2 = std::max({nodeSizeLog2[0], nodeSizeLog2[1], nodeSizeLog2[2]});

    for (; fifo.begin() != levelEnd; fifo.pop_front()) {
      checkDataLeft(arithmeticDecoder, kOctreeDataEnds);
      // A copy: appending children may move the queue's storage.
      ZELOctree3Node node = fifo.front();
      NodePrediction pred;
      if (interFlag)
        pred = predictOccupancy(refs, node, childOffset);
      const int predOcc = pred.predOcc;
      const bool predUsed = pred.predUsed;

      // The offset has to be read before shapeOfNode, which receives the node with its QP.
      if (qpLevel)
        node.qp = int8_t(nodeQpFromOffset(baseQp, decodeQpOffset(arithmeticDecoder, decoder), m));

      OctreeNodeShape shape =
        shapeOfNode(node, nodeSizeLog2, childSizeLog2, codedAxesCurLvl, codedAxesPrevLvl);
      const GeometryNeighPattern gnp = neighPatternOfNode(
        tools, node, shape.posInParent, codedAxesPrevLvl, extendedNeighbourhood, fifo,
        levelEnd, atlas, atlasOrigin);
      if (shape.isLeaf)
        node.idcmEligible = false;

      bool direct = false;
      bool planarSetup = true;
      // An eligible node has its direct flag read once, either here or after the planar data, as
      // tools.idcmFirst says. With angular coding a direct node skips the planar step below.
      if (node.idcmEligible && tools.idcmFirst) {
        direct = decoder.decodeIsIdcm();
        if (direct && tools.angular)
          planarSetup = false;
      }

      OctreeNodePlanar planar;
      if (planarSetup)
        planar = codeNodePlanar(
          decoder.io, decoder, gps, tools, node, nodeSizeLog2, shape, gnp, posQuantMasks,
          levelPlanarEligible, predUsed, predOcc, 0, planarRateCountdown);

      if (node.idcmEligible) {
        if (!tools.idcmFirst)
          direct = decoder.decodeIsIdcm();
        if (direct) {
          // The node's own QP gives way to the direct coding one, and 8 QP steps take one bit off
          // the coded size: idcmQp 16 gives a shift of 2, so a log2 size of 5 becomes 3.
          if (idcmQp) {
            node.qp = int8_t(directCodingQp(idcmQp));
            shape.shift = idcmQp >> 3;
            shape.effNodeSizeLog2 = nodeSizeLog2 - Vec3<int>(shape.shift);
          }
          const DirectCodingParams p =
            directCodingParams(gps, tools, node.qp, shape.effNodeSizeLog2, posQuantMasks);
          const DirectPoints pts = codeDirectPosition(decoder.io, decoder, p, node, planar, {});
          for (int i = 0; i < pts.coded; i++) {
            Vec3<int> pos;
            for (int k = 0; k < 3; k++)
              pos[k] = int32_t(
                uint32_t(shiftSigned(node.pos[k], shape.effNodeSizeLog2[k]))
                + uint32_t(pts.offset[i][k]));
            // The last coded position takes all the remaining copies: count 5 with one coded
            // position writes it 5 times, while count 2 with two coded positions writes each once.
            const int64_t times = i + 1 < pts.coded ? 1 : pts.count - (pts.coded - 1);
            out.write(invQuantPosition(node.qp, posQuantMasks, pos), times);
          }
          if (tools.countPlanarLevels)
            directPoints += pts.count;
          // A direct node has no children, so the atlas records an empty occupancy for it.
          if (tools.adjacentChild)
            updateGeometryOccupancyAtlasOccChild(node.pos, 0, &atlas);
          continue;
        }
      }

      // A leaf reads no occupancy and goes on as if child 0 alone were occupied.
      int occupancy = 1;
      if (!shape.isLeaf) {
        int masks[3];
        maskPlanar(planar, masks, shape.axesNode);
        occupancy = decodeOccupancyFullNeihbourgs(
          arithmeticDecoder, decoder, gnp, masks[0], masks[1], masks[2],
          planar.planarPossible & 1, (planar.planarPossible >> 1) & 1,
          (planar.planarPossible >> 2) & 1, predOcc);
      }
      if (tools.adjacentChild)
        updateGeometryOccupancyAtlasOccChild(node.pos, uint8_t(occupancy), &atlas);

      const int numOccupied = std::popcount(unsigned(occupancy));
      if (tools.countPlanarLevels)
        nodesNext += numOccupied;
      // Has to come before the child loop, which passes pred on to setUpChild.
      if (interFlag)
        pred.countMismatches(occupancy);
      // Worked out once, since the answer depends on the parent and its occupancy and not on the
      // child index.
      const bool childIdcmAllowed = isDirectCodingEligible(
        gps.inferredDirectCodingMode, interFlag, tools.angular, predUsed, nodeMaxDimLog2,
        gnp.neighbourPattern, numOccupied, node.siblingCount);

      for (int i = 0; i < 8; i++) {
        if (!((occupancy >> i) & 1))
          continue;
        const Vec3<int32_t> cpos = childPosition(node.pos, codedAxesCurLvl, i);
        if (!shape.isLeafChild) {
          // The reference holds until the next newNode call, which may move the storage, so the
          // child is filled in at once.
          ZELOctree3Node& child = newNode();
          child.pos = cpos;
          setUpChild(
            child, node, occupancy, numOccupied, childIdcmAllowed, idcmLevelMask,
            interFlag ? &pred : nullptr, i);
          continue;
        }
        // With duplicates merged no count is in the data and the point is written once; otherwise
        // a count is read for this leaf before the next child is handled.
        const int64_t count =
          gps.mergeDuplicatedPoints ? 1 : decoder.decodePositionLeafNumPoints();
        Vec3<int> pos;
        for (int k = 0; k < 3; k++)
          pos[k] = shiftSigned(cpos[k], shape.effChildSizeLog2[k]);
        out.write(invQuantPosition(node.qp, posQuantMasks, pos), count);
      }
    }

    if (tools.countPlanarLevels) {
      // Sets the eligibility for the next level. directPoints runs on over all levels, whereas
      // nodesNext counts the children of this level alone and starts again from 0.
      levelPlanarEligible = levelPlanarEligibility(P, directPoints, nodesNext);
      nodesNext = 0;
    }
  }

  // The check in the loop runs before a node is read, so the reads of the last node still need
  // this one.
  checkDataLeft(arithmeticDecoder, kOctreeDataEnds);
  decoder.clearMap(interFlag, tools.planarObuf);
  loan.giveBack();
  // The cloud grew by doubling as points arrived.
  cloud.resize(size_t(out.count()));
  cloud.shrinkToFit();

  if (nodesRemaining) {
    // The queue now holds nodes of the level where the walk stopped. Their positions change from
    // node units to full-resolution coordinates: scaled by the node size less the QP shift, then
    // dequantised.
    const Vec3<int> leafSize = lvlNodeSizeLog2[maxDepth];
    for (auto it = fifo.begin(); it != fifo.end(); ++it) {
      const int shift = it->qp >> 3;
      Vec3<int> pos;
      for (int k = 0; k < 3; k++)
        pos[k] = shiftSigned(it->pos[k], leafSize[k] - shift);
      it->pos = invQuantPosition(it->qp, posQuantMasks, pos);
    }
    *nodesRemaining = std::move(fifo);
  }
}

void
decodeGeometryOctree(
  const GeometryParameterSet& gps, GeometryBrickHeader& gbh, ZELPointSet3& cloud,
  GeometryOctreeContexts& ctxtMem, EntropyDecoderWrapper& arithmeticDecoder,
  const CloudFrame* refFrame, const ZELPointSet3& refCloud2, const Vec3<int>& origin)
{
  decodeGeometryOctree(
    gps, gbh, 0, cloud, ctxtMem, arithmeticDecoder, nullptr, refFrame, refCloud2, origin);
}

void
decodeGeometryOctreeScalable(
  const GeometryParameterSet& gps, GeometryBrickHeader& gbh, int skipLayers,
  ZELPointSet3& cloud, GeometryOctreeContexts& ctxtMem,
  EntropyDecoderWrapper& arithmeticDecoder, const CloudFrame* refFrame,
  const ZELPointSet3& refCloud2, const Vec3<int>& origin)
{
  ringbuf<ZELOctree3Node> nodes;
  skipLayers = std::max(skipLayers, 0);
  // A walk that stops early cannot rebuild the encoder's prediction, which
  // follows the reference down to the last level.
  if (gbh.interPredFlag && skipLayers > 0)
    throw std::runtime_error(
      "geometry brick: inter-predicted bricks cannot be decoded with octree levels skipped");
  decodeGeometryOctree(
    gps, gbh, skipLayers, cloud, ctxtMem, arithmeticDecoder, &nodes, refFrame,
    refCloud2, origin);

  const int numLevels = int(gbh.octreeLvlAxisMasks.size());
  // No more levels can be skipped than the brick has. At 0 the cloud is already complete and stays
  // as decoded.
  const int N = std::min(skipLayers, numLevels);
  if (N <= 0)
    return;

  // Clears the low N bits: for N = 3 the coordinate 21 becomes 16.
  const int32_t mask = int32_t(~0u << N);
  size_t kept = 0;
  // Compacts in place, which works because kept does not overtake i. A point is compared with the
  // last one kept, so equal points merge when they follow one another: for N = 2 the coordinates 5
  // and 6 both become 4.
  for (size_t i = 0; i < cloud.getPointCount(); i++) {
    Vec3<int> p = cloud[i];
    for (int k = 0; k < 3; k++)
      p[k] &= mask;
    if (kept && cloud[kept - 1] == p)
      continue;
    cloud[kept++] = p;
  }
  cloud.resize(kept + nodes.size());
  // Half a node's edge moves a remaining node's point to the middle: for N = 3 a position of 17
  // becomes 16 + 4 = 20. For N = 1 the position is used as it is.
  const int32_t centre = N == 1 ? 0 : int32_t(1) << (N - 1);
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    Vec3<int> p = it->pos;
    if (N > 1)
      for (int k = 0; k < 3; k++)
        p[k] = (p[k] & mask) + centre;
    cloud[kept++] = p;
  }
}

}  // namespace zel
