/*
 * Turns a slice's point positions into octree data by a breadth-first walk over a queue of nodes,
 * each owning a contiguous range of the cloud. The upper overload of encodeGeometryOctree checks
 * the header, prepares references and level sizes, and derives the axis masks before any level is
 * walked. runEncoderWalk then sorts each node's points into children in place, coding either the
 * points directly or the node's occupancy. pointOrder ties the two together: the walk records each
 * point's output index or its removal there, and the caller builds the reconstruction from it. The
 * same walk can run without coders first, to learn how many points survive.
 */
#include "geometry/octree/geometry_octree_encoder.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "geometry/octree/OctreeNeighMap.h"
#include "geometry/octree/geometry_octree_angular.h"
#include "geometry/octree/geometry_octree_coder.h"
#include "geometry/octree/geometry_octree_inter.h"
#include "geometry/octree/geometry_octree_occupancy.h"
#include "geometry/octree/geometry_octree_qp.h"
#include "geometry/octree/geometry_octree_walk.h"
#include "processing/cell_table.h"

namespace zel {

// Decides from the point count first and compares positions only when duplicates are kept. With
// uniquePoints, three or more points rule direct coding out, and two give kTwoPoints without a
// look at their values. Otherwise four equal points give kAllPointSame, two equal ones as well,
// and two different ones kTwoPoints. More than ten points are refused even if all are equal.
DirectMode
canEncodeDirectPosition(bool uniquePoints, const ZELOctree3Node& node, const ZELPointSet3& points)
{
  const uint32_t n = node.end - node.start;
  if (n > 10)
    return DirectMode::kUnavailable;
  if (n <= 1 || uniquePoints)
    return n <= 2 ? DirectMode::kTwoPoints : DirectMode::kUnavailable;
  const auto& first = points[node.start];
  bool allSame = true;
  for (uint32_t i = node.start + 1; i < node.end; i++)
    allSame &= points[i] == first;
  if (allSame)
    return DirectMode::kAllPointSame;
  return n == 2 ? DirectMode::kTwoPoints : DirectMode::kUnavailable;
}

// Errs on the side of false: with position quantisation on, it answers without testing whether
// points would really merge. Otherwise it looks for a repeated position.
bool
octreeKeepsEveryPoint(const GeometryParameterSet& gps, const ZELPointSet3& cloud)
{
  if (gps.positionQuantisationEnabled)
    return false;
  const size_t n = cloud.getPointCount();
  CellTable seen(n);
  for (size_t i = 0; i < n; i++) {
    // The slot holds the index of the earlier point at this position and is negative while there
    // is none.
    int32_t& slot = seen.find(cloud[i], cloud.positions);
    if (slot >= 0)
      return false;
    slot = int32_t(i);
  }
  return true;
}

namespace {

// Removes repeated positions from a node: a repeat is exchanged with the
// node's last point, which leaves the node, and is marked as dropped.
void
checkDuplicatePoints(
  ZELPointSet3& cloud, ZELOctree3Node& node, std::vector<int32_t>& pointOrder,
  std::unordered_set<Vec3<int>, PositionHash>& seen)
{
  // The set is shared by all nodes to reuse its storage, so it must be emptied first, or points of
  // an earlier node would count as repeats here.
  seen.clear();
  uint32_t i = node.start;
  while (i < node.end) {
    if (seen.insert(cloud[i]).second) {
      i++;
      continue;
    }
    // i stays put after the exchange because the point swapped in has not been tested yet.
    // Positions A B A C become A B C A: the end drops from 4 to 3, C is tested at index 2, and
    // slot 3 is marked -2 so that the reconstruction skips it.
    node.end--;
    if (i != node.end)
      cloud.swapPoints(i, node.end);
    pointOrder[node.end] = -2;
  }
}

// Moves the points of every present stream within [start, start + n) into
// child order, keeping their order within each child: point i has child
// childOf[i], and child c's points start at childStart[c].
class PointSorter {
public:
  // Every present stream gets the same permutation, so attributes stay with their positions.
  // childStart is relative to start, not to the cloud.
  void apply(
    ZELPointSet3& cloud, uint32_t start, const std::vector<uint8_t>& childOf,
    const uint32_t childStart[8])
  {
    permute(cloud.positions, start, childOf, childStart, pos_);
    if (cloud.hasColors())
      permute(cloud.colors, start, childOf, childStart, col_);
    if (cloud.hasReflectances())
      permute(cloud.reflectances, start, childOf, childStart, refl_);
    if (cloud.hasFrameIndexes())
      permute(cloud.frameIndexes, start, childOf, childStart, fidx_);
    if (cloud.hasLaserAngles())
      permute(cloud.laserAngles, start, childOf, childStart, laser_);
  }

private:
  template <typename T>
  static void permute(
    std::vector<T>& v, uint32_t start, const std::vector<uint8_t>& childOf,
    const uint32_t childStart[8], std::vector<T>& tmp)
  {
    // The range is copied out first because the writes below land in the same range and would
    // overwrite points not yet read.
    tmp.assign(v.begin() + start, v.begin() + start + childOf.size());
    // Next free place per child. Points are read in their old order and each child's place only
    // moves forward, which keeps the order within a child.
    uint32_t next[8];
    std::copy_n(childStart, 8, next);
    T* out = v.data() + start;
    for (size_t i = 0; i < childOf.size(); i++)
      out[next[childOf[i]]++] = tmp[i];
  }

  // Scratch copies, one per stream type, kept between calls so that their storage is reused from
  // node to node.
  std::vector<Vec3<int>> pos_;
  std::vector<Vec3<uint16_t>> col_;
  std::vector<uint16_t> refl_;
  std::vector<uint8_t> fidx_;
  std::vector<int32_t> laser_;
};

// Adds no data members to OctreeCoderState, so copying that base to a checkpoint and back carries
// the encoder's whole state.
class GeometryOctreeEncoder : public OctreeCoderState {
public:
  GeometryOctreeEncoder(
    const GeometryParameterSet& gps, const GeometryBrickHeader& gbh,
    GeometryOctreeContexts ctx)
    : OctreeCoderState(gps, gbh, std::move(ctx))
  {}
};

// What one run of the walk needs besides the cloud.
struct EncoderSetup {
  // These three pointers are borrowed; what they point to must outlive the run.
  const OctreeEncOpts* opt;
  const GeometryParameterSet* gps;
  const GeometryBrickHeader* gbh;
  std::vector<Vec3<int>> lvlNodeSizeLog2;  // with the leaf size repeated
  // Number of levels walked. The size list must have an entry at index maxDepth, the size of the
  // nodes left after the last level.
  int maxDepth;
  int numStreams;
  int64_t numPoints;  // P of the level-based planar eligibility
};

// The outcome of a run.
struct EncoderResult {
  int64_t numOutput = 0;
  // One entry for each level the walk reached, which can be fewer than maxDepth.
  std::vector<int> levelCounts;
  Vec3<uint32_t> posQuantMasks;
  Vec3<int> sq;
  int streamsUsed = 1;
};

// The encoder's walk.  Without coders it only follows the tree: it makes
// every decision that moves or drops points but codes nothing, which gives
// the number of points the decoder will output.
EncoderResult
runEncoderWalk(
  const EncoderSetup& setup, ZELPointSet3& cloud, std::vector<int32_t>& pointOrder,
  const OctreeInterReferences& references, GeometryOctreeContexts* ctxtMem,
  std::vector<std::unique_ptr<EntropyEncoderWrapper>>* coders,
  ringbuf<ZELOctree3Node>* nodesRemaining)
{
  const OctreeEncOpts& opt = *setup.opt;
  const GeometryParameterSet& gps = *setup.gps;
  const GeometryBrickHeader& gbh = *setup.gbh;
  const auto& lvlNodeSizeLog2 = setup.lvlNodeSizeLog2;
  const int maxDepth = setup.maxDepth;
  // Calls that code are made only when this is set; steps that move, merge or number points must
  // stay outside such conditions, or the two kinds of run would disagree on the point count.
  const bool coding = coders != nullptr;

  EncoderResult result;

  // The walk reorders the references: it works on its own copy.
  OctreeInterReferences refs = references;
  const bool interFlag = refs.inter;

  // Under trisoup the decoder's queue holds the nodes of 1100000 points,
  // whatever the slice: a slice whose nodes overflow it must fail here.
  const bool trisoupQueue = gps.trisoupEnabled && gbh.trisoupNodeSizeLog2Minus2 != -2;
  const size_t queuePoints = trisoupQueue
    ? std::min(cloud.getPointCount(), size_t(kTrisoupPointBudget))
    : cloud.getPointCount();
  // Only occupied children are queued, so P points give at most P nodes, plus the parent that
  // stays at the front while its children are appended. The full check below refuses a further
  // node at that limit.
  ringbuf<ZELOctree3Node> fifo(queuePoints + 2);
  {
    auto& root = fifo.emplace_back();
    root.start = 0;
    root.end = uint32_t(cloud.getPointCount());
    root.siblingCount = 8;
    refs.setUpRoot(root);
  }

  const OctreeWalkTools tools(gps, gbh);

  MortonMap3D atlas;
  if (tools.useAtlas)
    atlas.resize(gps.neighbourAvailBoundaryLog2Minus1 + 1, tools.adjacentChild);
  Vec3<int> atlasOrigin(-1, -1, -1);

  // A walk that codes nothing uses no context.
  GeometryOctreeEncoder encoder(
    gps, gbh,
    ctxtMem ? std::move(*ctxtMem)
            : GeometryOctreeContexts(GeometryOctreeContexts::WithoutPools{}));
  // The contexts were moved out of ctxtMem into the encoder above; giveBack after the last level
  // ends the loan.
  ContextsLoan loan(ctxtMem, encoder);
  std::unique_ptr<OctreeCoderState> checkpoint;
  int currentCoder = 0;
  EntropyEncoderWrapper* coder = coding ? (*coders)[0].get() : nullptr;
  OctreeEncodeIo io{coder};

  if (coding)
    encoder.resetMap(interFlag, tools.planarObuf);

  // S is the number of extra streams. With maxDepth 10 and three streams, S is 2 and split is 7:
  // the first coder takes levels 0 to 7, the others levels 8 and 9, one each.
  const int S = setup.numStreams - 1;
  const int split = maxDepth - 1 - S;

  // Quantisation.
  const int m = gps.positionQuantisationEnabled ? gps.positionQpMultiplierLog2 : 0;
  // QPs are kept in units scaled by 2^m throughout the walk; only the coded node offset is scaled
  // back down.
  const int baseQp = (gbh.positionSliceQpOffset + gps.positionBaseQp) * (1 << m);
  const int idcmQpBase = (idcmQpOffset(gps) + gps.positionBaseQp) * (1 << m);
  // A negative countdown means that no level codes quantisation syntax.
  int qpCountdown = -1;
  if (gps.positionQuantisationEnabled) {
    int qpLevel = -1;
    if (opt.positionQuantisationOctreeSizeLog2 > 0) {
      // The size option wins over the depth option: the first level whose smallest side is at or
      // below it is taken. If there is no such level, the depth applies, and a negative depth puts
      // the QP level past the last one, so that no node offsets are ever coded.
      for (int d = 0; d < maxDepth; d++) {
        const auto& s = lvlNodeSizeLog2[d];
        if (std::min({s[0], s[1], s[2]}) <= opt.positionQuantisationOctreeSizeLog2) {
          qpLevel = d;
          break;
        }
      }
    }
    if (qpLevel < 0)
      qpLevel = opt.positionQuantisationOctreeDepth < 0 ? maxDepth
                                                        : opt.positionQuantisationOctreeDepth;
    qpCountdown = qpLevel + 1;
  }
  SetNodeQpsFn setNodeQps = setNodeQpsUniform;
  if (opt.positionQuantisationMethod == OctreeEncOpts::QpMethod::Random)
    setNodeQps = setNodeQpsRandom;
  else if (opt.positionQuantisationMethod == OctreeEncOpts::QpMethod::ByDensity)
    setNodeQps = setNodeQpsByDensity;
  int idcmQp = 0;
  Vec3<uint32_t> posQuantMasks(~0u, ~0u, ~0u);
  Vec3<int> sq(0, 0, 0);

  bool levelPlanarEligible = false;
  int nodesNext = 0;
  int64_t directPoints = 0;
  int planarRateCountdown = 1;

  // Output index of the next point. It advances in the order in which nodes finish, so points
  // coded directly at an upper level come before those of deeper nodes.
  int64_t outIndex = 0;
  PointSorter sorter;
  std::vector<uint8_t> childOf;
  std::unordered_set<Vec3<int>, PositionHash> seen;

  for (int d = 0; d < maxDepth; d++) {
    // The queue runs dry early when every remaining node was coded directly; the levels below then
    // code nothing and start no stream.
    if (fifo.empty())
      break;
    atlasOrigin = Vec3<int>(-1, -1, -1);
    // Children are appended behind this mark, so the loop below ends with the current level
    // although the queue keeps growing.
    const auto levelEnd = fifo.end();

    const Vec3<int> nodeSizeLog2 = lvlNodeSizeLog2[d];
    const Vec3<int> childSizeLog2 = lvlNodeSizeLog2[d + 1];
    const int codedAxesCurLvl = gbh.octreeLvlAxisMasks[d] & 7;
    // The root has no parent level and is treated as if all three axes had been split above it.
    const int codedAxesPrevLvl = d ? gbh.octreeLvlAxisMasks[d - 1] & 7 : 7;
    refs.beginLevel(nodeSizeLog2);
    const Vec3<int> childOffset = childOffsetOf(codedAxesCurLvl, childSizeLog2);
    // Per axis, the position bit that tells the children apart, and 1
    // where the level splits the axis (0 leaves the axis out).
    uint32_t childBit[3], childBitMask[3];
    for (int k = 0; k < 3; k++) {
      childBitMask[k] = childOffset[k] ? 1 : 0;
      childBit[k] = childOffset[k] ? uint32_t(std::countr_zero(uint32_t(childOffset[k]))) : 0;
    }

    bool qpLevel = false;
    if (qpCountdown >= 0) {
      // With the QP level at 2 the countdown starts at 3: levels 0 and 1 bring it to 2 and 1 and
      // signal no offsets, level 2 brings it to 0 and codes them, and level 3 makes it -1. From
      // then on sq, idcmQp and the masks keep the values of level 2.
      qpCountdown--;
      if (qpCountdown > 0) {
        if (coding)
          encodeNodeQpOffsetsPresent(*coder, false);
        const auto q = quantiseLevelWithoutOffsets(nodeSizeLog2, gps.planarEnabled, idcmQpBase);
        sq = q.sizeLog2, idcmQp = q.idcmQp, posQuantMasks = q.masks;
      } else if (qpCountdown == 0) {
        if (coding)
          encodeNodeQpOffsetsPresent(*coder, true);
        const auto q = quantiseLevelWithOffsets(nodeSizeLog2);
        sq = q.sizeLog2, idcmQp = q.idcmQp, posQuantMasks = q.masks;
        // QPs are assigned to the whole level before its first node is coded, since each node's
        // offset is taken from node.qp in the loop below.
        setNodeQps(nodeSizeLog2, baseQp, m, fifo.begin(), levelEnd);
        qpLevel = true;
      }
    }

    // Taken before the split level changes the state, so each extra stream starts from the same
    // point and does not depend on the levels coded in between.
    if (coding && S && d == split)
      checkpoint = std::make_unique<OctreeCoderState>(encoder);
    if (coding && S && d > split) {
      // The coder and io.coder must change together: some calls below code through one and some
      // through the other.
      static_cast<OctreeCoderState&>(encoder) = *checkpoint;
      coder = (*coders)[++currentCoder].get();
      io.coder = coder;
    }

    // Rotated from the tool mask by the level number, so bit d of the mask comes down to bit 0 for
    // level d.
    uint32_t idcmLevelMask = rotateRight(tools.idcmEnableMask, d);
    // The difference is the number of times each axis has been halved since the root.
    if (coding)
      encoder.beginOctreeLevel(lvlNodeSizeLog2[0] - nodeSizeLog2);
    const bool extendedNeighbourhood = tools.planarObuf && levelPlanarEligible;
    const int nodeMaxDimLog2 = std::max({nodeSizeLog2[0], nodeSizeLog2[1], nodeSizeLog2[2]});
    int nodesQueued = 0;

    for (; fifo.begin() != levelEnd; fifo.pop_front()) {
      // A copy: appending children may move the queue's storage.
      ZELOctree3Node node = fifo.front();
      NodePrediction pred;
      if (interFlag)
        pred = predictOccupancy(refs, node, childOffset);
      const int predOcc = pred.predOcc;
      const bool predUsed = pred.predUsed;

      if (qpLevel) {
        // With m = 2, a base QP of 16 and a node QP of 24, the coded offset is 8 >> 2 = 2.
        if (coding)
          encodeQpOffset(*coder, encoder, (node.qp - baseQp) >> m);
        // The points are quantised in place and stay so for all levels below until geometryScale
        // is called when they are output or handed on. Distinct points can fall together here,
        // hence the check for repeats, which must precede the count and the sorting.
        geometryQuantization(cloud, node, sq);
        if (gps.mergeDuplicatedPoints)
          checkDuplicatePoints(cloud, node, pointOrder, seen);
      }

      OctreeNodeShape shape =
        shapeOfNode(node, nodeSizeLog2, childSizeLog2, codedAxesCurLvl, codedAxesPrevLvl);
      const GeometryNeighPattern gnp = neighPatternOfNode(
        tools, node, shape.posInParent, codedAxesPrevLvl, extendedNeighbourhood, fifo,
        levelEnd, atlas, atlasOrigin);
      // Cleared before the direct mode is chosen, so a leaf gets neither the direct flag nor
      // direct coding.
      if (shape.isLeaf)
        node.idcmEligible = false;

      // Sort the node's points into its children.
      const uint32_t n = node.end - node.start;
      uint32_t childCount[8] = {};
      childOf.resize(n);
      {
        const Vec3<int>* pts = cloud.positions.data() + node.start;
        for (uint32_t i = 0; i < n; i++) {
          // The x bit has weight 4, y 2 and z 1. With childOffset (8, 0, 4), point (13, 6, 5)
          // gives x bit 1, no y bit and z bit 1, so child 5.
          const int c = int(((uint32_t(pts[i][0]) >> childBit[0]) & childBitMask[0]) << 2)
            | int(((uint32_t(pts[i][1]) >> childBit[1]) & childBitMask[1]) << 1)
            | int((uint32_t(pts[i][2]) >> childBit[2]) & childBitMask[2]);
          childOf[i] = uint8_t(c);
          childCount[c]++;
        }
      }
      int occupancy = 0;
      uint32_t childStart[8];
      // Running sums turn counts into starts relative to the node: 3 points in child 1 and 2 in
      // child 4 give starts 0, 0, 3, 3, 3, 5, 5, 5 and occupancy 2 + 16 = 18.
      for (int c = 0, acc = 0; c < 8; c++) {
        childStart[c] = uint32_t(acc);
        acc += int(childCount[c]);
        if (childCount[c])
          occupancy |= 1 << c;
      }
      // With a single occupied child the points are already in child order.
      if (std::popcount(unsigned(occupancy)) > 1)
        sorter.apply(cloud, node.start, childOf, childStart);

      DirectMode directMode = DirectMode::kUnavailable;
      if (node.idcmEligible)
        directMode = canEncodeDirectPosition(gps.mergeDuplicatedPoints, node, cloud);
      const bool direct = directMode != DirectMode::kUnavailable;

      // The direct flag is coded once, either here ahead of the planar data or after it, as
      // idcmFirst says. When it comes first and the node is direct under angular coding, the
      // planar step is skipped and planar keeps its defaults.
      bool planarSetup = true;
      if (node.idcmEligible && tools.idcmFirst) {
        if (coding)
          codeIsIdcm(io, encoder, direct);
        if (direct && tools.angular)
          planarSetup = false;
      }

      // Read only by calls that code, so its defaults do no harm in a run without coders.
      OctreeNodePlanar planar;
      if (coding && planarSetup)
        planar = codeNodePlanar(
          io, encoder, gps, tools, node, nodeSizeLog2, shape, gnp, posQuantMasks,
          levelPlanarEligible, predUsed, predOcc, occupancy, planarRateCountdown);

      if (node.idcmEligible) {
        if (coding && !tools.idcmFirst)
          codeIsIdcm(io, encoder, direct);
        if (direct) {
          // A nonzero idcmQp requantises the node for direct coding. The shift is QP / 8 rounded
          // down: idcmQp 20 gives 2, so a side of log2 size 6 becomes 4 in quantised units.
          if (idcmQp) {
            node.qp = int8_t(directCodingQp(idcmQp));
            shape.shift = idcmQp >> 3;
            shape.effNodeSizeLog2 = nodeSizeLog2 - Vec3<int>(shape.shift);
            geometryQuantization(cloud, node, sq);
          }
          // With merging on, the mode was chosen by count alone, so two points that are equal, or
          // became so by the quantisation, are reduced to one here, before known.count is taken.
          if (gps.mergeDuplicatedPoints)
            checkDuplicatePoints(cloud, node, pointOrder, seen);

          const DirectCodingParams p =
            directCodingParams(gps, tools, node.qp, shape.effNodeSizeLog2, posQuantMasks);

          // The points in the node's quantised units, relative to it.
          auto offsetOf = [&](uint32_t i) {
            // The subtraction is unsigned so that it wraps instead of overflowing. With shift 1
            // and effective size log2 3, position 42 in a node at 2 gives 21 - 16 = 5.
            Vec3<int> o;
            for (int k = 0; k < 3; k++)
              o[k] = int32_t(
                uint32_t(cloud[i][k] >> shape.shift)
                - uint32_t(shiftSigned(node.pos[k], shape.effNodeSizeLog2[k])));
            return o;
          };
          // count covers all points of the node, coded only the offsets stored: five equal points
          // give count 5 and coded 1.
          DirectPoints known;
          known.count = node.end - node.start;
          // Two points take the two-points form by the mode chosen before
          // the direct-coding QP, even where it merged them.
          known.coded = directMode == DirectMode::kTwoPoints && known.count == 2 ? 2 : 1;
          if (known.coded == 2 && gps.jointTwoPointIdcm) {
            // The first point comes first along the directly coded axes.
            Vec3<int> a = offsetOf(node.start), b = offsetOf(node.start + 1);
            bool directAxis[3] = {true, true, true};
            // Under angular coding only x or y can be the directly coded axis, chosen from the
            // node corner relative to the head position; z never decides the order.
            if (tools.angular) {
              Vec3<int64_t> corner;
              for (int k = 0; k < 3; k++)
                corner[k] =
                  p.scaler.scale(k, shiftSigned(node.pos[k], shape.effNodeSizeLog2[k]))
                  - tools.headPos[k];
              const int axis = angularDirectAxis(corner);
              directAxis[0] = axis == 0, directAxis[1] = axis == 1, directAxis[2] = false;
            }
            // The first usable axis on which the points differ decides, and later ones are
            // ignored. Offsets (4, 7, 1) and (4, 2, 9) tie on x and differ on y, so they are
            // swapped. The cloud itself is changed, so that the output indices follow the coded
            // order.
            for (int k = 0; k < 3; k++) {
              if (!directAxis[k] || a[k] == b[k])
                continue;
              if (b[k] < a[k])
                cloud.swapPoints(node.start, node.start + 1);
              break;
            }
          }
          // Read again from the cloud, because the swap above may have exchanged the two points.
          for (int i = 0; i < known.coded; i++)
            known.offset[i] = offsetOf(node.start + uint32_t(i));

          DirectPoints coded = known;
          if (coding)
            coded = codeDirectPosition(io, encoder, p, node, planar, known);
          if (tools.countPlanarLevels)
            directPoints += coded.count;
          // Scaling back must wait until the offsets have been taken, as they are in quantised
          // units.
          geometryScale(cloud, node, sq);
          for (uint32_t i = node.start; i < node.end; i++)
            pointOrder[i] = int32_t(outIndex++);
          // A directly coded node has no children, so it is recorded with occupancy 0.
          if (tools.adjacentChild)
            updateGeometryOccupancyAtlasOccChild(node.pos, 0, &atlas);
          continue;
        }
      }

      if (!shape.isLeaf) {
        if (coding) {
          int masks[3];
          maskPlanar(planar, masks, shape.axesNode);
          encodeOccupancyFullNeihbourgs(
            *coder, encoder, occupancy, gnp, masks[0], masks[1], masks[2],
            planar.planarPossible & 1, (planar.planarPossible >> 1) & 1,
            (planar.planarPossible >> 2) & 1, predOcc);
        }
      } else {
        // A leaf has one implied child, so nothing is coded; childCount still reflects the
        // position bits and must not be used for it.
        occupancy = 1;
      }
      if (tools.adjacentChild)
        updateGeometryOccupancyAtlasOccChild(node.pos, uint8_t(occupancy), &atlas);

      const int numOccupied = std::popcount(unsigned(occupancy));
      if (tools.countPlanarLevels)
        nodesNext += numOccupied;
      if (interFlag)
        pred.countMismatches(occupancy);

      // The children are single cells, so their points are output now and nothing is queued.
      if (shape.isLeafChild) {
        geometryScale(cloud, node, sq);
        // A leaf node's points all go to its only child.
        const uint32_t* counts = childCount;
        uint32_t leafCount[8] = {};
        if (shape.isLeaf) {
          leafCount[0] = n;
          counts = leafCount;
        }
        uint32_t idx = node.start;
        for (int c = 0; c < 8; c++) {
          if (!counts[c])
            continue;
          // With merging, a child holding 3 points outputs the first and marks the other two -2,
          // and no count is coded. Without it all 3 get indices and the count is coded, since
          // occupancy alone cannot tell how many there are.
          if (gps.mergeDuplicatedPoints) {
            pointOrder[idx] = int32_t(outIndex++);
            for (uint32_t j = 1; j < counts[c]; j++)
              pointOrder[idx + j] = -2;
          } else {
            for (uint32_t j = 0; j < counts[c]; j++)
              pointOrder[idx + j] = int32_t(outIndex++);
            if (coding)
              codePositionLeafNumPoints(io, encoder, counts[c]);
          }
          idx += counts[c];
        }
        continue;
      }

      // Worked out once from the parent, so the answer is the same for all its children.
      const bool childIdcmAllowed = isDirectCodingEligible(
        gps.inferredDirectCodingMode, interFlag, tools.angular, predUsed, nodeMaxDimLog2,
        gnp.neighbourPattern, numOccupied, node.siblingCount);
      for (int c = 0; c < 8; c++) {
        if (!childCount[c])
          continue;
        if (fifo.size() + 1 >= fifo.capacity())
          throw std::runtime_error(
            trisoupQueue ? "octree encoder: the slice has more octree nodes than the "
                           "1100001 a trisoup decoder can queue"
                         : "octree encoder: node queue full");
        ZELOctree3Node& child = fifo.emplace_back();
        child.pos = childPosition(node.pos, codedAxesCurLvl, c);
        child.start = node.start + childStart[c];
        child.end = child.start + childCount[c];
        setUpChild(
          child, node, occupancy, numOccupied, childIdcmAllowed, idcmLevelMask,
          interFlag ? &pred : nullptr, c);
        nodesQueued++;
      }
    }

    if (tools.countPlanarLevels) {
      // The result takes effect from the next level. nodesNext starts again for each level, while
      // directPoints adds up over the whole walk.
      levelPlanarEligible = levelPlanarEligibility(setup.numPoints, directPoints, nodesNext);
      nodesNext = 0;
    }
    // One less than the points a decoder gets by stopping after this level, where each queued node
    // stands for one point: 40 points output and 25 nodes queued give 64.
    result.levelCounts.push_back(int(outIndex + nodesQueued - 1));
  }

  if (coding) {
    encoder.clearMap(interFlag, tools.planarObuf);
    loan.giveBack();
  }
  result.streamsUsed = currentCoder + 1;
  result.numOutput = outIndex;
  result.posQuantMasks = posQuantMasks;
  result.sq = sq;

  if (nodesRemaining) {
    // The nodes handed on take the decoder's positions: shifted by their
    // quantised size, then inverse-quantised, which differs from the
    // whole leaf size for QPs that are not multiples of 8.
    const Vec3<int> leafSize = lvlNodeSizeLog2[maxDepth];
    for (auto it = fifo.begin(); it != fifo.end(); ++it) {
      // Converts the node's grid position in place. With QP 12 the shift is 1, so at leaf size
      // log2 3 grid position 5 becomes 5 << 2 = 20 before the inverse quantisation.
      const int shift = it->qp >> 3;
      Vec3<int> pos;
      for (int k = 0; k < 3; k++)
        pos[k] = shiftSigned(it->pos[k], leafSize[k] - shift);
      it->pos = invQuantPosition(it->qp, posQuantMasks, pos);
      geometryScale(cloud, *it, sq);
    }
    *nodesRemaining = std::move(fifo);
  }
  return result;
}

}  // namespace

// Fills in the header fields that depend on the tree, then runs the walk. The level masks and the
// stream count must be final before the walk, which reads them from the header and the setup.
// Invalid parameters end in std::runtime_error, by which time the header may already be partly
// changed.
void
encodeGeometryOctree(
  const OctreeEncOpts& opt, const GeometryParameterSet& gps,
  GeometryBrickHeader& gbh, ZELPointSet3& cloud, GeometryOctreeContexts& ctxtMem,
  std::vector<std::unique_ptr<EntropyEncoderWrapper>>& arithmeticEncoders,
  ringbuf<ZELOctree3Node>* nodesRemaining, const CloudFrame& refFrame,
  const SequenceParameterSet& sps, const InterGeomEncOpts& interGeom,
  const BiPredictionEncodeParams& biPred)
{
  checkOctreeParameters(gps, gbh);
  if (arithmeticEncoders.empty())
    throw std::runtime_error("octree encoder: no entropy coder");
  // Output indices are stored as int32_t; with 2^31 points the largest index is 2^31 - 1, which
  // still fits.
  if (cloud.getPointCount() > size_t(1) << 31)
    throw std::runtime_error("octree encoder: too many points in a slice");

  const Vec3<int> root = gbh.rootNodeSizeLog2;
  for (int k = 0; k < 3; k++)
    if (root[k] < 0 || root[k] > kMaxOctreeNodeSizeLog2)
      throw std::runtime_error(
        "octree encoder: root node size log2 " + std::to_string(root[k]) + " outside 0..30");
  if (!gps.qtbtEnabled && !(root[0] == root[1] && root[1] == root[2]))
    throw std::runtime_error("octree encoder: a non-cubic root node needs QtBt");
  gbh.rootNodeMaxSizeLog2 = std::max({root[0], root[1], root[2]});

  // The references, moved by the brick's global motion, whose choice
  // fills the header's motion fields and may code cuboid flags ahead of
  // the octree.  Every run of the walk below starts from them.
  OctreeInterReferences refs;
  if (gbh.interPredFlag) {
    const bool bi = gbh.biPredFlag;
    ZELPointSet3 first, second;
    // The motion is applied to copies of the positions, so the reference clouds stay as they are.
    first.positions = refFrame.cloud.positions;
    if (bi)
      second.positions = biPred.referenceCloud.positions;
    if (gps.globalMotionEnabled) {
      // Motion syntax goes to the first coder, for the first reference and then the second, before
      // the walk codes anything.
      EntropyEncoderWrapper* coder = arithmeticEncoders[0].get();
      applyGlobalMotion(
        interGeom, sps, gps, gbh, cloud, refFrame.cloud, first, coder, false, biPred);
      if (bi)
        applyGlobalMotion(
          interGeom, sps, gps, gbh, cloud, biPred.referenceCloud, second, coder, true, biPred);
    }
    refs.setUp(gps, gbh, first, second);
  }

  EncoderSetup setup;
  setup.opt = &opt;
  setup.gps = &gps;
  setup.gbh = &gbh;
  auto& lvl = setup.lvlNodeSizeLog2;
  lvl = mkQtBtNodeSizeList(gps, opt.qtbt, gbh);

  // Under trisoup the walk stops at the trisoup node size: sizes below it
  // are raised to it, which the decoder rebuilds from the same masks.
  int64_t numPoints = int64_t(cloud.getPointCount());
  if (gps.trisoupEnabled) {
    const int t = gbh.trisoupNodeSizeLog2Minus2 + 2;
    if (t < 0 || t > kMaxOctreeNodeSizeLog2)
      throw std::runtime_error("octree encoder: trisoup node size log2 outside 0..30");
    std::vector<Vec3<int>> trimmed;
    // Repeats are dropped because a level that splits no axis would be empty. With t = 2, cubic
    // sizes 5, 4, 3, 2, 1, 0 become 5, 4, 3, 2.
    for (auto s : lvl) {
      s = max(s, Vec3<int>(t));
      if (trimmed.empty() || trimmed.back() != s)
        trimmed.push_back(s);
    }
    if (trimmed.back() != Vec3<int>(t))
      throw std::runtime_error("octree encoder: level sizes do not end at the trisoup size");
    lvl = trimmed;
    // The walk's planar eligibility then works from the fixed trisoup budget instead of the
    // slice's own count.
    if (gbh.trisoupNodeSizeLog2Minus2 != -2)
      numPoints = kTrisoupPointBudget;
  }
  lvl.push_back(lvl.back());
  // One level per step between sizes: the list 3, 2, 1, 0 grows to five entries and gives maxDepth
  // 3. Under trisoup 0 is allowed: the root then has the trisoup size already and is handed on
  // unsplit.
  setup.maxDepth = int(lvl.size()) - 2;
  if (!gps.trisoupEnabled && setup.maxDepth < 1)
    throw std::runtime_error("octree encoder: the root node must have at least one level");

  gbh.octreeLvlAxisMasks.clear();
  for (int d = 1; d <= setup.maxDepth; d++) {
    // Bit 2 stands for x, bit 1 for y and bit 0 for z. From (5, 4, 4) to (4, 4, 3) only y is
    // equal, so equal is 2 and the mask of split axes is 5.
    const int equal = (lvl[d - 1][0] == lvl[d][0]) << 2 | (lvl[d - 1][1] == lvl[d][1]) << 1
      | (lvl[d - 1][2] == lvl[d][2]);
    gbh.octreeLvlAxisMasks.push_back(int8_t(~equal & 7));
  }

  // A tree too shallow for the streams asked for uses fewer.
  const int extra = std::min(gbh.numExtraOctreeStreamLevels, std::max(0, setup.maxDepth - 1));
  if (size_t(extra) + 1 > arithmeticEncoders.size())
    throw std::runtime_error("octree encoder: fewer entropy coders than streams");
  gbh.numExtraOctreeStreamLevels = extra;
  arithmeticEncoders.resize(size_t(extra) + 1);
  setup.numStreams = extra + 1;

  // The level-based planar eligibility counts the points the decoder will
  // see: when the walk can drop points, a first run without coding finds
  // that count.
  const bool countPlanarLevels =
    gps.planarEnabled && gps.octreeDepthPlanarEligibilityEnabled && !gps.angularEnabled;
  if (countPlanarLevels && gps.mergeDuplicatedPoints && !gps.trisoupEnabled
      && !octreeKeepsEveryPoint(gps, cloud)) {
    // Positions alone are enough here, since attributes do not affect the walk's decisions, and
    // the caller's cloud must stay unsorted and unquantised for the real run.
    ZELPointSet3 positions;
    positions.positions = cloud.positions;
    std::vector<int32_t> order(cloud.getPointCount(), -1);
    // Random node QPs must come out the same in both runs; otherwise the real one could merge
    // different points and the count would not match.
    const auto rng = saveNodeQpRandomState();
    setup.numPoints = numPoints;
    numPoints =
      runEncoderWalk(setup, positions, order, refs, nullptr, nullptr, nullptr).numOutput;
    restoreNodeQpRandomState(rng);
  }
  setup.numPoints = numPoints;

  // An entry of 0 or more is an output index, -2 a dropped point, and -1 a point the walk has not
  // output.
  std::vector<int32_t> pointOrder(cloud.getPointCount(), -1);
  const EncoderResult r = runEncoderWalk(
    setup, cloud, pointOrder, refs, &ctxtMem, &arithmeticEncoders, nodesRemaining);

  // Streams that no level reached are dropped.
  arithmeticEncoders.resize(size_t(r.streamsUsed));

  if (gps.pointCountMetadata) {
    auto counts = r.levelCounts;
    // A walk that ended early repeats its final count for the levels it did
    // not reach, so that the footer always holds one count per level but
    // the last.
    while (int(counts.size()) < setup.maxDepth)
      counts.push_back(int(r.numOutput) - 1);
    if (!counts.empty())
      counts.pop_back();
    gbh.footer.octreeLvlPointCounts = counts;
  }

  // The remaining nodes refer to ranges of the cloud in the walk's order, so it must not be
  // reordered.
  if (nodesRemaining)
    return;

  // The reconstruction in the decoder's output order.
  ZELPointSet3 out;
  out.setColorsPresent(cloud.hasColors());
  out.setReflectancesPresent(cloud.hasReflectances());
  // Points still at -1 follow the numbered ones in cloud order. An order of 2, -2, 0, 1, -1 with
  // numOutput 3 gives total 4: the first point goes to place 2, the second is left out and the
  // last goes to place 3.
  int64_t total = r.numOutput;
  for (int32_t o : pointOrder)
    total += o == -1;
  out.resize(size_t(total));
  size_t next = size_t(r.numOutput);
  for (size_t i = 0; i < pointOrder.size(); i++) {
    const int32_t o = pointOrder[i];
    if (o == -2)
      continue;
    const size_t dst = o >= 0 ? size_t(o) : next++;
    out[dst] = cloud[i];
    if (cloud.hasColors())
      out.getColor(dst) = cloud.getColor(i);
    if (cloud.hasReflectances())
      out.getReflectance(dst) = cloud.getReflectance(i);
  }
  cloud = std::move(out);
}

// Passes no queue for remaining nodes, so the cloud is always replaced by the reconstruction.
void
encodeGeometryOctree(
  const OctreeEncOpts& opt, const GeometryParameterSet& gps,
  GeometryBrickHeader& gbh, ZELPointSet3& cloud, GeometryOctreeContexts& ctxtMem,
  std::vector<std::unique_ptr<EntropyEncoderWrapper>>& arithmeticEncoders,
  const CloudFrame& refFrame, const SequenceParameterSet& sps,
  const InterGeomEncOpts& interGeom, const BiPredictionEncodeParams& biPred)
{
  encodeGeometryOctree(
    opt, gps, gbh, cloud, ctxtMem, arithmeticEncoders, nullptr, refFrame, sps,
    interGeom, biPred);
}

}  // namespace zel
