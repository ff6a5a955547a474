/*
 * Codes the planar modes and the directly coded points of octree nodes, with one template body per
 * step for encoder and decoder. An Io call is given the true value when encoding and returns the
 * value both sides continue with, so later steps must use the returned one. For a node,
 * codeNodePlanar derives the angular contexts and then the planes, and codeDirectPosition takes
 * those planes as the leading bits of its points. OctreeCoderState carries contexts, plane history
 * and each laser's last azimuth from node to node, so both sides must visit nodes in the same
 * order.
 */
#include "geometry/octree/geometry_octree_coder.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/IntMath.h"

namespace zel {

OctreeCoderState::OctreeCoderState(
  const GeometryParameterSet& gps, const GeometryBrickHeader& gbh,
  GeometryOctreeContexts ctx)
  : GeometryOctreeContexts(std::move(ctx))
  , useBitwiseOccupancyCoder(gps.bitwiseOccupancyCoding)
  , planar(gps)
  , octreeAngularExtension(gps.octreeAngularExtension)
{
  if (gps.angularEnabled) {
    const int numLasers = int(gps.lasersTheta.size());
    phiZi = AzimuthalPhiZi(numLasers, gps.lasersNumPhiPerTurn);
    // INT32_MIN marks a laser that has no sample yet; its prediction then falls back to the node's
    // own azimuth.
    phiBuffer.assign(numLasers, INT32_MIN);
    lastThetaRes.assign(numLasers, 0);
  }
  if (!gps.bitwiseOccupancyCoding && !gbh.entropyContinuationFlag)
    for (int k = 0; k < 10; k++)
      byteOccupancyCoders[k].init(kDualLutOccupancyCoderInit[k]);
}

// Must run before the first node of each level, because the plane records are indexed by positions
// in units of that level's node size.
void
OctreeCoderState::beginOctreeLevel(const Vec3<int>& planarDepth)
{
  for (auto& coder : byteOccupancyCoders)
    coder.resetLut();
  planar.initPlanes(planarDepth);
}

int
angularDirectAxis(const Vec3<int64_t>& corner)
{
  // The axis with the larger horizontal distance, x only when strictly greater; the other
  // horizontal axis is the one predicted from azimuth.
  return std::abs(corner[0]) > std::abs(corner[1]) ? 0 : 1;
}

//============================================================================
// Planar mode

namespace {

// Indexed by 2 * above + below. Neighbours on both sides favour neither plane, so 3 shares context
// 0 with no neighbour at all.
constexpr int kAdjPlaneCtx[4] = {0, 1, 2, 0};
// The multiple-planar combinations that contain each axis.
constexpr int planeId2Index[3][3] = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}};
// Bits of the face neighbours below and above along each axis.
constexpr int kFaceBelow[3] = {1, 2, 4};
constexpr int kFaceAbove[3] = {0, 3, 5};
constexpr uint8_t kNotPlanarMask[3] = {6, 5, 3};

// combination is 0 for x, y and z, 1 for x and y, 2 for x and z, 3 for y and z, and -1 when the
// flag does not apply. A value of 1 means that every axis in the combination is planar.
struct MultiPlanarFlag {
  bool signalled = false;
  int combination = -1;
  int value = 0;
};

// Codes one axis and returns the plane position, 0 or 1, or -1 when the axis is not planar. Bits
// are spent only on what the copy mode, the joint flag or the reference leaves open, and the
// result goes back into the planar record.
template <class Io>
int
codePlanarAxis(
  Io& io, OctreeCoderState& st, bool planarObuf, OctreeNodePlanar& planar,
  int bufferPlane, int bufferDistance, int adjacency, int axis, int angularCtx,
  const MultiPlanarFlag& multi, const OctreeNodePlanar& reference,
  const GeometryNeighPattern& gnp)
{
  const uint8_t axisBit = uint8_t(1 << axis);
  const bool refPlanar = reference.planarMode & axisBit;
  const int refPos = (reference.planePosBits >> axis) & 1;
  const int refState = refPlanar ? 1 + refPos : 0;

  // In the encoder the record already holds the node's true planes.
  const bool truthPlanar = planar.planarMode & axisBit;
  const int truthPos = (planar.planePosBits >> axis) & 1;

  bool isPlanar = false;
  bool posKnown = false;
  int pos = 0;
  if (planar.planarCopyMode) {
    isPlanar = refPlanar;
    pos = refPos;
    posKnown = true;
  } else {
    bool coded = true;
    if (st.planar.multiplePlanarEnabled && multi.signalled) {
      const int* combos = planeId2Index[axis];
      const bool inCombination = std::find(combos, combos + 3, multi.combination) != combos + 3;
      // Only bits of earlier axes are tested below. Those are final on both sides, while the bit
      // of the current axis is already the truth in the encoder and not yet known in the decoder.
      const int m = planar.planarMode;
      if (multi.value && inCombination) {
        isPlanar = true;
        coded = false;
      } else if (!multi.value) {
        // The last axis of a combination that was not all planar, when
        // the others are.
        const bool lastOfCombination = (axis == 2 && multi.combination == 0 && (m & 3) == 3)
          || (axis == 2 && multi.combination == 2 && (m & 1))
          || (axis == 2 && multi.combination == 3 && (m & 2))
          || (axis == 1 && multi.combination == 1 && (m & 1));
        // With x and y eligible, a joint flag of 0 and x planar, y cannot be planar, so no bit is
        // sent.
        if (lastOfCombination) {
          isPlanar = false;
          coded = false;
        }
      }
    }
    if (coded)
      isPlanar = io.bit(truthPlanar, st.ctxPlanarFlag[axis + 3 * refState]);
  }

  int r = -1;
  if (!isPlanar) {
    planar.planarPossible &= kNotPlanarMask[axis];
    planar.planarMode &= uint8_t(~axisBit);
  } else {
    planar.planarMode |= axisBit;
    if (posKnown) {
    } else if (
      planar.lastEligibleAxis == axis && planar.planarMatchesRef
      && planar.planarCopyAllowed && refPlanar) {
      // Every earlier axis matched the reference and the copy flag was 0:
      // this one must differ.
      pos = 1 - refPos;
    } else if (angularCtx != -1) {
      auto& ctx = axis == 2 ? st.ctxPlanePosAngularZ[4 * refState + angularCtx]
                            : st.ctxPlanePosAngularXY[8 * refState + angularCtx];
      pos = io.bit(truthPos, ctx);
    } else {
      const int adj = kAdjPlaneCtx[adjacency];
      if (planarObuf) {
        const int R = bufferPlane < 0 ? 2 : bufferPlane + 2 * (bufferDistance > 1);
        int word1, word2;
        if (gnp.adjacencyKnown) {
          // The planes of the three face and four edge neighbours' children.
          OccupancyPlanes nb[7];
          for (int j = 0; j < 7; j++)
            nb[j] = planesOfOccupancy(j < 3 ? gnp.adjNeighOcc[j] : gnp.adjEdgeOcc[j - 3]);
          auto M = [&](int j) { return (nb[j].mode >> axis) & 1; };
          auto P = [&](int j) { return (nb[j].pos >> axis) & 1; };
          word1 = (adj << 8)
            | ((((4 * P(3) + 2 * P(4) + P(5)) << 3) | (4 * M(3) + 2 * M(4) + M(5))) << 2)
            | (2 * P(6) + M(6));
          word2 = (R << 6) | ((4 * P(0) + 2 * P(1) + P(2)) << 3) | (4 * M(0) + 2 * M(1) + M(2));
        } else {
          const int W = gnp.neighPatternExt;
          word1 = (W & 511) | 512;
          word2 = 128 | (R << 5) | ((adj << 3) & 24) | ((W >> 9) & 7);
        }
        pos = io.map(
          truthPos, st.planePosMaps[refState][axis], st.planePosModels[axis], word1,
          word2, &st.planePosLutNext, st.planePosLutPool.data());
      } else if (bufferPlane >= 0) {
        // The 108 contexts come in groups of four: adj = 1 on axis 2 without a reference plane and
        // with a near plane 1 gives 4 * 7 + 1 = 29.
        pos = io.bit(
          truthPos,
          st.ctxPlanePosHistory[4 * (adj + 3 * axis + 9 * refState) + 2 * (bufferDistance > 1)
                                + bufferPlane]);
      } else {
        pos = io.bit(truthPos, st.ctxPlanePosPlain[adj + 3 * refState]);
      }
    }
    if (pos)
      planar.planePosBits |= axisBit;
    else
      planar.planePosBits &= uint8_t(~axisBit);
    r = pos;
  }
  return r;
}

}  // namespace

// Decides for the eligible axes whether the occupied children lie in one plane, and in which. A
// copy flag can take everything from the reference; failing that, a joint flag comes first and
// then the axes in the order x, y, z. The order is fixed, as an axis may lean on the results
// before it.
template <class Io>
void
determinePlanarMode(
  Io& io, OctreeCoderState& st, bool planarObuf,
  bool adjacentChildContextualization, int occupancy, const bool eligible[3],
  int posInParent, const GeometryNeighPattern& gnp, ZELOctree3Node& node,
  OctreeNodePlanar& planar, int angularCtxZ, int azimuthCtxX, int azimuthCtxY,
  OctreeNodePlanar& reference)
{
  if constexpr (Io::kEncoder)
    setPlanesFromOccupancy(occupancy, planar);

  const uint8_t E = uint8_t(4 * eligible[2] + 2 * eligible[1] + eligible[0]);
  planar.planePosBits &= E;
  planar.planarMode &= E;
  reference.planePosBits &= E;
  reference.planarMode &= E;
  const int numEligible = eligible[0] + eligible[1] + eligible[2];

  if (planar.planarCopyAllowed) {
    int agree = 0;
    for (int k = 0; k < 3; k++) {
      const auto* row = st.planar.planarBuffer.getBuffer(k);
      if (!eligible[k] || !row)
        continue;
      const auto& e = row[node.pos[k] & OctreePlanarBuffer::kMask];
      const bool refPlanar = (reference.planarMode >> k) & 1;
      const int refPos = (reference.planePosBits >> k) & 1;
      if (refPlanar == (e.planeIdx() >= 0) && refPos == std::max(e.planeIdx(), 0))
        agree++;
    }
    // Four slots per number of eligible axes: two eligible axes of which one agrees give 4 * 1 + 1
    // = 5.
    reference.copyModeCtx = uint32_t(4 * (numEligible - 1) + agree);
    if (!planar.planarCopyCoded) {
      const bool same = planar.planarMode == reference.planarMode
        && planar.planePosBits == reference.planePosBits;
      planar.planarCopyMode =
        io.bit(same, st.ctxPlanarCopy[reference.copyModeCtx][reference.planarMode]);
      planar.planarCopyCoded = true;
    }
  } else {
    planar.planarCopyMode = false;
  }

  MultiPlanarFlag multi;
  if (st.planar.multiplePlanarEnabled && !planar.planarCopyMode && numEligible >= 2) {
    multi.combination = numEligible == 3 ? 0 : !eligible[2] ? 1 : !eligible[1] ? 2 : 3;
    multi.value = io.bit(planar.planarMode == E, st.ctxPlanarMulti);
    multi.signalled = true;
  }

  const int angularCtx[3] = {azimuthCtxX, azimuthCtxY, angularCtxZ};
  for (int axis = 0; axis < 3; axis++) {
    if (!eligible[axis])
      continue;
    const int c1 = node.pos[axis == 0 ? 1 : 0];
    const int c2 = node.pos[axis == 2 ? 1 : 2];

    auto* row = st.planar.planarBuffer.getBuffer(axis);
    OctreePlanarBuffer::Elmt* elem = nullptr;
    int bufferPlane = -1, distance = 0, m = 0;
    if (row) {
      // The larger of bits 3 to 7 of the two other coordinates: 20 and 70 give 2 and 8, so m = 8.
      // Its difference from the stored value tells how far away the recorded node was.
      m = std::max((c1 >> 3) & 31, (c2 >> 3) & 31);
      elem = &row[node.pos[axis] & OctreePlanarBuffer::kMask];
      distance = std::abs(m - elem->pos());
      bufferPlane = elem->planeIdx();
    }

    int a;
    if (!adjacentChildContextualization)
      a = (gnp.neighbourPattern >> kFaceBelow[axis]) & 1;
    else
      a = (gnp.adjNeighOcc[axis] & KAdjNeighIdxMask[axis][1]) != 0;
    int b;
    // When posInParent is in the axis' first mask, the space above lies in the same parent and the
    // sibling occupancy answers; otherwise the face neighbour above does.
    if ((KAdjNeighIdxMask[axis][0] >> posInParent) & 1)
      b = (node.siblingOccupancy & KAdjNeighIdxMask[axis][1]) != 0;
    else
      b = (gnp.neighbourPattern >> kFaceAbove[axis]) & 1;

    const int r = codePlanarAxis(
      io, st, planarObuf, planar, bufferPlane, distance, 2 * b + a, axis,
      angularCtx[axis], multi, reference, gnp);

    const bool isPlanar = r >= 0;
    // A running average with weight 1/256: a rate of 1000 becomes 1004 after a planar axis and 996
    // after any other.
    st.planar.rate[axis] = (255 * st.planar.rate[axis] + 128 + 2048 * isPlanar) >> 8;
    // Stored only after coding, because this node's own contexts must come from the node recorded
    // before it. r = -1 records that there was no plane.
    if (elem)
      elem->set(r, m);
    const bool refPlanar = (reference.planarMode >> axis) & 1;
    const int refPos = (reference.planePosBits >> axis) & 1;
    if (!(isPlanar == refPlanar && refPos == r))
      planar.planarMatchesRef = false;
  }
}

//============================================================================
// Direct coding

namespace {

// A signed residual: zero flag, two magnitude flags, an exp-Golomb tail of
// order 1 and a sign.
template <class Io>
int64_t
codeResidual(
  Io& io, int64_t v, dirac::SchroContext* magCtx, dirac::SchroContext& egCtx,
  dirac::SchroContext& signCtx)
{
  if (!io.bit(v != 0, magCtx[0]))
    return 0;
  const uint64_t av = v < 0 ? uint64_t(-v) : uint64_t(v);
  // v = -5 passes all three flags, sends 5 - 3 = 2 as the tail and then a set sign bit; zero ends
  // at the first flag without a sign.
  int64_t mag;
  if (!io.bit(av > 1, magCtx[1]))
    mag = 1;
  else if (!io.bit(av > 2, magCtx[2]))
    mag = 2;
  else
    mag = 3 + int64_t(io.expGolomb(uint32_t(av - 3), 1, egCtx));
  return io.bit(v < 0, signCtx) ? -mag : mag;
}

}  // namespace

template <class Io>
int64_t
codeThetaRes(Io& io, OctreeCoderState& st, int64_t v, int previous)
{
  auto* mag = st.ctxAngleResidual[previous != 0 ? 1 : 0];
  auto& sign = st.ctxAngleResidualSign[previous == 0 ? 0 : previous > 0 ? 1 : 2];
  return codeResidual(io, v, mag, st.ctxAngleResidualEg, sign);
}

template <class Io>
int64_t
codeZRes(Io& io, OctreeCoderState& st, int64_t v)
{
  return codeResidual(io, v, st.ctxHeightResidual, st.ctxHeightResidualEg, st.ctxHeightResidualSign);
}

namespace {

inline uint64_t
sq(int64_t v)
{
  return uint64_t(v) * uint64_t(v);
}

inline int64_t
mulWrap(int64_t a, uint64_t b)
{
  return int64_t(uint64_t(a) * b);
}

// x / 2^n truncated towards zero.
inline int64_t
divPow2(int64_t v, int n)
{
  return v < 0 ? -int64_t((uint64_t(-(v + 1)) + 1) >> n) : v >> n;
}

inline int32_t
atan2At(int64_t y, int64_t x)
{
  return iatan2(int32_t(uint32_t(y)), int32_t(uint32_t(x)));
}

// Moves p by whole steps of the laser to the sample nearest target, so the result stays on the
// laser's own grid of azimuths. The 2^29 rounds the step count to nearest.
inline int64_t
rebasePhi(int64_t p, int64_t target, int laser, const AzimuthalPhiZi& phi)
{
  return p
    - ((mulWrap(p - target, uint64_t(phi.invDeltaPhi[laser])) + (int64_t(1) << 29)) >> 30)
    * phi.deltaPhi[laser];
}

// One point of an angular direct node: the direct axis in plain bits, the
// laser as a residual, the azimuth axis against the laser's predicted
// sample and z against its elevation.  Returns the point relative to the
// node origin in quantised units.
template <class Io>
Vec3<int64_t>
codePointPositionAngular(
  Io& io, OctreeCoderState& st, const DirectCodingParams& p, Vec3<int> bitCounts,
  int nodeLaser, const Vec3<int64_t>& nodeOrigin, Vec3<int64_t> corner,
  Vec3<int64_t> prefix, const Vec3<int>& known)
{
  const OctreeAngPosScaler s = p.scaler;
  const bool ext = st.octreeAngularExtension;
  const Vec3<int> head = p.headPosition;

  // 1. The direct axis.
  const int a = angularDirectAxis(corner);
  const int b = 1 - a;
  for (int bit = bitCounts[a] - 1; bit >= 0; bit--)
    prefix[a] = 2 * prefix[a] + io.bypass((known[a] >> bit) & 1);

  // 2. The corner of the remaining region.
  for (int k : {b, 2})
    corner[k] += s.scale(k, prefix[k] << bitCounts[k]);
  corner[a] = s.scale(a, nodeOrigin[a] + prefix[a]) - head[a];

  // 3. The laser, against the node's.
  int64_t r = 0;
  if constexpr (Io::kEncoder) {
    Vec3<int64_t> pt;
    for (int k = 0; k < 3; k++)
      pt[k] = s.scale(k, nodeOrigin[k] + known[k]) - head[k];
    int l;
    if (!ext)
      l = findLaser(
        Vec3<int>(int(pt[0]), int(pt[1]), int(pt[2])), p.lasersTheta, p.numLasers,
        p.lasersAscending);
    else
      l = nearestLaserByElevation(pt, p.elevations, nodeLaser);  // mostly the node's
    r = l - nodeLaser;
  }
  r = codeThetaRes(io, st, r, st.lastThetaRes[nodeLaser]);
  const int64_t lw = nodeLaser + r;
  // The decoded residual can take values outside the table, and l indexes the laser tables and
  // phiBuffer below, so the range test precedes the narrowing to int.
  if (lw < 0 || lw >= p.numLasers)
    throw std::runtime_error(
      "geometry brick: decoded laser index " + std::to_string(lw) + " outside 0.."
      + std::to_string(p.numLasers - 1));
  const int l = int(lw);
  if (ext)
    st.lastThetaRes[nodeLaser] = int32_t(r);

  // 4. The azimuth range of the remaining region along b.
  auto moved = [&](int64_t by) {
    return b == 1 ? atan2At(corner[1] + by, corner[0]) : atan2At(corner[1], corner[0] + by);
  };
  const int64_t size = int64_t(1) << bitCounts[b];
  int64_t phi0 = atan2At(corner[1], corner[0]);
  int64_t phi1 = moved(size);
  int64_t mid = (phi0 + phi1) >> 1;
  // Averaging fails over a wide range, for instance when the two ends lie on either side of the
  // jump of atan2 at pi, so the middle is then computed directly.
  if (ext && std::abs(phi1 - phi0) >= 8192)
    mid = moved(size >> 1);

  // 5. The laser's sample nearest the region.
  const int64_t base = ext ? mid : phi0;
  int64_t pred = st.phiBuffer[l] == INT32_MIN ? base : rebasePhi(st.phiBuffer[l], base, l, st.phiZi);

  // 6. The azimuth axis, bit by bit.  The axis' state, the laser's step
  // and the contexts are held in scalars: the coder's calls could change
  // anything they point at, so the compiler would load and store them
  // again for every bit.
  auto* const ctxs = st.ctxDirectAngular;
  const int64_t ca = corner[a];
  const int64_t kb = known[b];
  int64_t cb = corner[b];
  int64_t pb = prefix[b];
  auto movedBy = [&](int64_t by) {
    return b == 1 ? atan2At(cb + by, ca) : atan2At(ca, cb + by);
  };
  if (!ext) {
    const int32_t last = st.phiBuffer[l];
    // A is the azimuth at the start of the region and B that at its middle. A set bit moves the
    // start to the middle, and the prediction is rebased to the sample nearest the new start.
    for (int64_t m = size >> 1; m >= 1; m >>= 1) {
      const int64_t mp = s.scale(b, m);
      const int64_t B = movedBy(mp), A = phi0;
      const int bit = io.bit((kb & m) != 0, ctxs[azimuthSampleContext(A, B, pred, 2)][0]);
      pb = 2 * pb + bit;
      if (bit) {
        cb += mp;
        phi0 = B;
        pred = last == INT32_MIN ? B : rebasePhi(last, B, l, st.phiZi);
      }
    }
  } else {
    const int64_t dp = st.phiZi.deltaPhi[l];
    const int64_t idp = st.phiZi.invDeltaPhi[l];
    int n = bitCounts[b];
    for (int64_t m = size >> 1; m >= 1; m >>= 1, n--) {
      const int64_t mp = s.scale(b, m);
      // A and B are interpolated for the lower and upper half instead of calling atan2. Without
      // scaling, n = 3 puts them 3/8 of span into their halves, n = 2 gives phi0 and mid + span /
      // 2, and n = 1 gives phi0 - span and mid + span.
      const int c = n <= 2 ? 3 - n : 0;  // n is at least 1
      const uint32_t span = uint32_t(mid - phi0);
      const int64_t B = (int32_t(uint32_t(c + mp - 1) * span) >> n) + mid;
      const int64_t A = (int32_t(uint32_t(mp - 1 - c) * span) >> n) + phi0;
      const int64_t spanAB = std::abs(A - B);
      // Compares the laser's step with the distance between A and B. For a distance of 30, a step
      // of 60 gives 0, 50 gives 1 and 39 gives 2.
      const int ctx2 = (dp < 2 * spanAB) + (3 * dp < 4 * spanAB);
      const int bit = io.bit((kb & m) != 0, ctxs[azimuthSampleContext(A, B, pred, 2)][ctx2]);
      pb = 2 * pb + bit;
      if (bit) {
        cb += mp;
        phi0 = mid;
      } else {
        phi1 = mid;
      }
      const int64_t gap = phi0 - phi1;
      mid = gap >= -8191 && gap <= 8191 ? (phi0 + phi1) >> 1 : movedBy(mp >> 1);
      pred = pred - ((mulWrap(pred - mid, uint64_t(idp)) + (int64_t(1) << 29)) >> 30) * dp;
    }
  }
  corner[b] = cb;
  prefix[b] = pb;
  // The next point on this laser, in this node or a later one, is predicted from this azimuth. It
  // comes from coded values only, so the decoder stores the same.
  st.phiBuffer[l] = int32_t(phi0);

  // 7. z.
  if (bitCounts[2] > 0) {
    const int64_t mz = int64_t(1) << (bitCounts[2] - 1);
    if (ext) {
      const int64_t R = isqrt(sq(256 * corner[0]) + sq(256 * corner[1]));
      const int64_t q = mulWrap(p.lasersTheta[l], uint64_t(R))
        - mulWrap(p.lasersZ[l], uint64_t(1) << 23);
      // The laser's height at this distance, rounded to nearest. The 26 bits are 18 of the tangent
      // and 8 from the factor 256 in R.
      int64_t zp = q >= 0 ? (q + (int64_t(1) << 25)) >> 26 : -(((int64_t(1) << 25) - q) >> 26);
      zp = std::clamp(zp, corner[2], corner[2] + 2 * mz - 1);
      int64_t res = 0;
      if constexpr (Io::kEncoder)
        res = (nodeOrigin[2] + known[2] - head[2]) - zp;
      res = codeZRes(io, st, res);
      prefix[2] = res + zp + head[2] - nodeOrigin[2];
    } else {
      const uint64_t inv =
        irsqrt(sq(256 * corner[0] - 128) + sq(256 * corner[1] - 128));
      const int64_t thetaL = p.lasersTheta[l] - divPow2(mulWrap(p.lasersZ[l], inv), 17);
      // w is halved with each bit, so the near and far contexts keep their proportion to the half
      // being tested. The four contexts number the cases as determineContextAngleForPlanar does.
      int64_t w = int64_t((uint64_t(s.scale(2, mz)) * inv) >> 18);
      for (int64_t m = mz; m >= 1; m >>= 1) {
        const int64_t mp = s.scale(2, m);
        const int64_t theta = divPow2(mulWrap(2 * (corner[2] + mp) - 1, inv), 15);
        const int64_t d = thetaL - theta;
        const int ctx = (d < 0 ? 1 : 0) + (d >= w || d < -w ? 2 : 0);
        const int bit = io.bit((known[2] & m) != 0, st.ctxDirectAngularZ[ctx]);
        prefix[2] = 2 * prefix[2] + bit;
        if (bit)
          corner[2] += mp;
        w >>= 1;
      }
    }
  }
  return prefix;
}

}  // namespace

// Codes the points of one directly coded node: their number, any shared leading bits, then each
// position. coded is the number of positions sent and count the number of points, so one position
// with count 5 stands for five points in the same place.
template <class Io>
DirectPoints
codeDirectPosition(
  Io& io, OctreeCoderState& st, const DirectCodingParams& p,
  const ZELOctree3Node& node, const OctreeNodePlanar& planar,
  const DirectPoints& known)
{
  DirectPoints out;
  // A single position with count = 5 sends 0 here, 1 for each of the two count flags and a tail of
  // 2. With uniquePoints a single position implies a single point and nothing more is sent.
  const bool two = io.bit(known.coded == 2, st.ctxDirectTwoPoints);
  if (two)
    out.count = 2;
  else if (p.uniquePoints)
    out.count = 1;
  else if (!io.bit(known.count > 1, st.ctxCountAboveOne))
    out.count = 1;
  else if (!io.bit(known.count > 2, st.ctxCountAboveTwo))
    out.count = 2;
  else
    out.count = 3 + int64_t(io.expGolomb(uint32_t(known.count - 3), 0, st.ctxCountExpGolomb));
  out.coded = two ? 2 : 1;

  // The plane position is the top bit of a planar axis.
  Vec3<int> bitCounts;
  Vec3<int64_t> prefix[2];
  for (int k = 0; k < 3; k++) {
    const int s = p.nodeSizeLog2[k];
    bitCounts[k] = std::max(0, s);
    prefix[0][k] = prefix[1][k] = 0;
    // With s = 3 and plane 1 the prefix is 1 and two bits remain, which limits the offset to 4..7.
    if (s > 0 && ((planar.planarMode >> k) & 1)) {
      prefix[0][k] = prefix[1][k] = (planar.planePosBits >> k) & 1;
      bitCounts[k]--;
    }
  }

  Vec3<int64_t> nodeOrigin, corner;
  for (int k = 0; k < 3; k++) {
    const int s = p.nodeSizeLog2[k];
    nodeOrigin[k] = s >= 0 ? int64_t(node.pos[k]) << s : int64_t(node.pos[k]) >> -s;
    corner[k] = p.scaler.scale(k, nodeOrigin[k]) - p.headPosition[k];
  }

  if (two && p.jointTwoPointIdcm) {
    bool direct[3] = {true, true, true};
    if (p.angular) {
      const int a = angularDirectAxis(corner);
      // With angular coding the other two axes are predicted per point from the laser, so only the
      // direct axis is coded jointly.
      direct[0] = a == 0, direct[1] = a == 1, direct[2] = false;
    }
    bool ordered = false;
    for (int k = 0; k < 3; k++) {
      if (!direct[k])
        continue;
      for (int i = 0; bitCounts[k] > 0; i++) {
        const int bit = bitCounts[k] - 1;
        const int b0 = (known.offset[0][k] >> bit) & 1;
        const int b1 = (known.offset[1][k] >> bit) & 1;
        // Offsets 5 and 6 in three bits share the first bit and differ at the second: the prefixes
        // become 2 and 3, and one bit each is left for the per-point step.
        const int same = io.bit(b0 == b1, st.ctxCommonPrefixBit[k][std::min(i, 4)]);
        bitCounts[k]--;
        if (same) {
          const int v = io.bypass(b0);
          prefix[0][k] = 2 * prefix[0][k] + v;
          prefix[1][k] = 2 * prefix[1][k] + v;
          continue;
        }
        // The two points have no order of their own, so at the first difference the first point is
        // taken to hold the 0 and no bit is sent. The encoder must therefore pass the points in
        // that order. On later axes the order is fixed and the bit is needed.
        const int v = ordered ? io.bypass(b0) : 0;
        prefix[0][k] = 2 * prefix[0][k] + v;
        prefix[1][k] = 2 * prefix[1][k] + (1 - v);
        ordered = true;
        break;
      }
    }
  }

  int nodeLaser = 0;
  if (p.angular) {
    // The centre of the region left after the planes and shared bits, taken from the first point's
    // prefix, gives one laser for both points. The decoder has the same values here.
    Vec3<int64_t> centre;
    for (int k = 0; k < 3; k++)
      centre[k] = p.scaler.scale(
                    k, nodeOrigin[k] + (prefix[0][k] << bitCounts[k])
                         + ((int64_t(1) << bitCounts[k]) >> 1))
        - p.headPosition[k];
    if (!st.octreeAngularExtension)
      nodeLaser = findLaser(
        Vec3<int>(int(centre[0]), int(centre[1]), int(centre[2])), p.lasersTheta,
        p.numLasers, p.lasersAscending);
    else
      nodeLaser = nearestLaserByElevation(
        centre, p.elevations, node.laserIndex == 255 ? -1 : node.laserIndex);
  }

  // corner is passed by value, so the second point starts from the node again, but phiBuffer and
  // lastThetaRes may already hold the first point's results.
  for (int i = 0; i < out.coded; i++) {
    Vec3<int64_t> pt;
    if (p.angular) {
      pt = codePointPositionAngular(
        io, st, p, bitCounts, nodeLaser, nodeOrigin, corner, prefix[i], known.offset[i]);
    } else {
      pt = prefix[i];
      for (int k = 0; k < 3; k++)
        for (int bit = bitCounts[k] - 1; bit >= 0; bit--)
          pt[k] = 2 * pt[k] + io.bypass((known.offset[i][k] >> bit) & 1);
    }
    for (int k = 0; k < 3; k++)
      out.offset[i][k] = int32_t(uint32_t(uint64_t(pt[k])));
  }
  return out;
}

DirectCodingParams
directCodingParams(
  const GeometryParameterSet& gps, const OctreeWalkTools& tools, int qp,
  const Vec3<int>& effNodeSizeLog2, const Vec3<uint32_t>& posQuantMasks)
{
  DirectCodingParams p;
  p.uniquePoints = gps.mergeDuplicatedPoints;
  p.jointTwoPointIdcm = gps.jointTwoPointIdcm;
  p.angular = tools.angular;
  p.nodeSizeLog2 = effNodeSizeLog2;
  p.scaler = OctreeAngPosScaler(qp, posQuantMasks);
  p.headPosition = tools.headPos;
  // The laser pointers refer to the vectors in gps, which must outlive the result.
  p.lasersZ = gps.lasersZ.data();
  p.lasersTheta = gps.lasersTheta.data();
  p.numLasers = tools.numLasers;
  p.lasersAscending = tools.lasersAscending;
  p.elevations = tools.elevations;
  return p;
}

// Leaves must come through here too: the angular step may set the laser that codeDirectPosition
// starts from, and the rate countdown has to see every sibling.
template <class Io>
OctreeNodePlanar
codeNodePlanar(
  Io& io, OctreeCoderState& st, const GeometryParameterSet& gps,
  const OctreeWalkTools& tools, ZELOctree3Node& node, const Vec3<int>& nodeSizeLog2,
  const OctreeNodeShape& shape, const GeometryNeighPattern& gnp,
  const Vec3<uint32_t>& posQuantMasks, bool levelPlanarEligible, bool predUsed,
  int predOcc, int occupancy, int& planarRateCountdown)
{
  OctreeNodePlanar planar;
  int contextAngle = -1, azimuthCtxX = -1, azimuthCtxY = -1;
  if (tools.angular)
    contextAngle = determineContextAngleForPlanar(
      node, nodeSizeLog2, tools.headPos, gps.lasersZ.data(), gps.lasersTheta.data(),
      tools.numLasers, tools.lasersAscending, tools.deltaAngle, st.phiZi, st.phiBuffer.data(),
      &azimuthCtxX, &azimuthCtxY, posQuantMasks);

  if (tools.planarRate) {
    // The rate is updated once per parent, at its first occupied child. With three siblings the
    // countdown goes 2, 1, 0 and the next node starts a new parent. This comes before
    // planarEligibility, which is handed st.planar.
    if (!planarRateCountdown) {
      st.planar.updateRate(node.siblingOccupancy, node.siblingCount);
      planarRateCountdown = node.siblingCount - 1;
    } else {
      planarRateCountdown--;
    }
  }

  if (gps.planarEnabled && !shape.isLeaf) {
    bool eligible[3];
    planarEligibility(
      gps, st.planar, shape.axesNode, levelPlanarEligible, contextAngle,
      azimuthCtxX, azimuthCtxY, eligible);
    if (eligible[0] || eligible[1] || eligible[2]) {
      std::copy_n(eligible, 3, planar.axisEligible);
      planar.lastEligibleAxis = eligible[2] ? 2 : eligible[1] ? 1 : 0;
      planar.planarMatchesRef = true;
      planar.planarCopyAllowed = predUsed;
      OctreeNodePlanar reference;
      setPlanesFromOccupancy(predOcc, reference);
      determinePlanarMode(
        io, st, tools.planarObuf, tools.adjacentChild, occupancy, eligible,
        shape.posInParent, gnp, node, planar, contextAngle, azimuthCtxX, azimuthCtxY,
        reference);
    }
  }
  return planar;
}

// The templates are defined here rather than in the header, so an Io type used elsewhere needs its
// own instantiation in this list.
template OctreeNodePlanar codeNodePlanar<OctreeEncodeIo>(
  OctreeEncodeIo&, OctreeCoderState&, const GeometryParameterSet&, const OctreeWalkTools&,
  ZELOctree3Node&, const Vec3<int>&, const OctreeNodeShape&, const GeometryNeighPattern&,
  const Vec3<uint32_t>&, bool, bool, int, int, int&);
template OctreeNodePlanar codeNodePlanar<OctreeDecodeIo>(
  OctreeDecodeIo&, OctreeCoderState&, const GeometryParameterSet&, const OctreeWalkTools&,
  ZELOctree3Node&, const Vec3<int>&, const OctreeNodeShape&, const GeometryNeighPattern&,
  const Vec3<uint32_t>&, bool, bool, int, int, int&);
template void determinePlanarMode<OctreeEncodeIo>(
  OctreeEncodeIo&, OctreeCoderState&, bool, bool, int, const bool[3], int,
  const GeometryNeighPattern&, ZELOctree3Node&, OctreeNodePlanar&, int, int, int,
  OctreeNodePlanar&);
template void determinePlanarMode<OctreeDecodeIo>(
  OctreeDecodeIo&, OctreeCoderState&, bool, bool, int, const bool[3], int,
  const GeometryNeighPattern&, ZELOctree3Node&, OctreeNodePlanar&, int, int, int,
  OctreeNodePlanar&);
template int64_t codeThetaRes<OctreeEncodeIo>(OctreeEncodeIo&, OctreeCoderState&, int64_t, int);
template int64_t codeThetaRes<OctreeDecodeIo>(OctreeDecodeIo&, OctreeCoderState&, int64_t, int);
template int64_t codeZRes<OctreeEncodeIo>(OctreeEncodeIo&, OctreeCoderState&, int64_t);
template int64_t codeZRes<OctreeDecodeIo>(OctreeDecodeIo&, OctreeCoderState&, int64_t);
template DirectPoints codeDirectPosition<OctreeEncodeIo>(
  OctreeEncodeIo&, OctreeCoderState&, const DirectCodingParams&,
  const ZELOctree3Node&, const OctreeNodePlanar&, const DirectPoints&);
template DirectPoints codeDirectPosition<OctreeDecodeIo>(
  OctreeDecodeIo&, OctreeCoderState&, const DirectCodingParams&,
  const ZELOctree3Node&, const OctreeNodePlanar&, const DirectPoints&);

}  // namespace zel
