/*
 * Keeps, per laser, the points that inter prediction draws on and carries them from frame to
 * frame. Coded points gather in curMaps brick by brick; when a frame ends they replace refMaps,
 * while motionRefMaps, under global motion, gets either a copy moved by that motion or the older
 * reference. A lookup takes the entries that follow a node's predecessor by azimuth key. With
 * global motion the motion lists must be extended before the frame update, which advances the
 * frame index and reads the entry there.
 */
#include "geometry/predictive/geometry_predictive_predictor.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/IntMath.h"
#include "geometry/predictive/geometry_predictive_reconstruction.h"

namespace zel {

namespace {

[[noreturn]] void
refuse(const std::string& what)
{
  throw std::runtime_error("predictive inter reference: " + what);
}

// x modulo 2^32, read as signed.
int32_t
low32(int64_t x)
{
  return int32_t(uint32_t(uint64_t(x)));
}

// rs16 of the dot product of one matrix row with (x, y, z): the products
// of damaged values wrap instead of overflowing.
int64_t
rotateRow(const std::vector<int>& m, int row, const Vec3<int64_t>& p)
{
  uint64_t sum = 0;
  for (int k = 0; k < 3; k++)
    sum += uint64_t(wrapMul(m[3 * row + k], p[k]));
  return roundShift(int64_t(sum), 16);
}

}  // namespace

PredGeomFrameMotion
lookupFrameMotion(const MotionParameters& motion, int i)
{
  PredGeomFrameMotion m;
  // The sign of i is tested before the cast and each length before the indexing, so -1 or an index
  // past the last frame ends in the default motion.
  const bool held = i >= 0 && size_t(i) < motion.largeMotion.size()
    && size_t(i) < motion.fixedPointMatrices.size()
    && motion.fixedPointMatrices[i].size() >= 9
    && size_t(i) < motion.translations.size()
    && size_t(i) < motion.zThresholds.size();
  if (!held) {
    std::cout << "Accessing unassigned values\n";
    return m;
  }
  m.motionPresent = motion.largeMotion[i];
  m.matrix.assign(
    motion.fixedPointMatrices[i].begin(), motion.fixedPointMatrices[i].begin() + 9);
  m.translation = motion.translations[i];
  m.zThresholds = motion.zThresholds[i];
  return m;
}

void
PredGeomPredictor::init(const GeometryParameterSet& gps)
{
  globalMotionEnabled = gps.globalMotionEnabled;
  resamplingEnabled = gps.resamplingEnabled;
  numLasers = int(gps.lasersTheta.size());
  // From 33 bits on every 32-bit azimuth has key 0.
  azimuthKeyShift = int(std::min(uint32_t(gps.interAzimScaleLog2), 33u));
  refMaps.assign(numLasers, RefMap());
  motionRefMaps.assign(numLasers, RefMap());
  curMaps.assign(numLasers, RefMap());
}

// With a shift of 3, azimuth 12 gives key 2 and -12 gives -2; azimuths that share a key compete
// for one map entry.
int32_t
PredGeomPredictor::key(int32_t azimuth) const
{
  if (azimuthKeyShift == 0)
    return azimuth;
  return int32_t(roundShift(azimuth, azimuthKeyShift));
}

// The search does not wrap at the end of the turn. On a laser with keys 10, 14 and 20, an azimuth
// of key 10 gets the point at 14 for an even index and the one at 20 for an odd index; from key 14
// an odd index finds nothing.
PredGeomPredictor::InterRef
PredGeomPredictor::getInterPred(int32_t azimuth, int32_t laser, int refIdx) const
{
  const auto& maps = refIdx < 2 ? refMaps : motionRefMaps;
  if (laser < 0 || size_t(laser) >= maps.size())
    return INVALID_REF;
  const RefMap& map = maps[laser];
  auto it = map.upper_bound(key(azimuth));
  if (it != map.end() && (refIdx & 1))
    it = std::next(it);
  if (it == map.end())
    return INVALID_REF;
  return {true, it->second};
}

bool
PredGeomPredictor::currentMotionPresent() const
{
  if (!interEnabled || !globalMotionEnabled)
    return false;
  return lookupFrameMotion(motion, motion.frameIdx).motionPresent;
}

PredGeomInterPrediction
predictInter(
  const PredGeomSettings& s, const PredGeomPredictor& predictor,
  const Vec3<int32_t>& previous, int32_t parentAzimuth, int refIdx,
  bool motionPresent)
{
  const auto ref = predictor.getInterPred(previous[1], previous[2], refIdx);
  PredGeomInterPrediction p{ref.found, PredGeomPrediction(ref.position)};
  if (refIdx > 1 && motionPresent)
    alignToParentAzimuth(s, p.pred, parentAzimuth);
  return p;
}

void
PredGeomPredictor::startBrick(bool inter)
{
  interEnabled = inter;
  // curMaps stays, since earlier bricks of the same frame may already have put points there.
  if (!inter)
    for (auto& map : refMaps)
      map.clear();
}

void
PredGeomPredictor::insertCodedPoints(const std::vector<Vec3<int32_t>>& coded)
{
  for (const auto& c : coded) {
    if (c[2] < 0 || size_t(c[2]) >= curMaps.size())
      refuse(
        "laser index " + std::to_string(c[2]) + " beyond the "
        + std::to_string(curMaps.size()) + " lasers");
    // The first point of a key wins, so encoder and decoder must pass the points in the same order
    // to end with equal maps.
    curMaps[c[2]].try_emplace(key(c[1]), c);
  }
}

void
PredGeomPredictor::appendFrameMotion(const GeometryBrickHeader& gbh)
{
  motion.largeMotion.push_back(gbh.predGeomMotionPresent);
  motion.fixedPointMatrices.push_back(gbh.gmMatrix);
  motion.zThresholds.emplace_back(gbh.gmThresholds[0], gbh.gmThresholds[1]);
  motion.translations.emplace_back(
    gbh.gmTranslation[0], gbh.gmTranslation[1], gbh.gmTranslation[2]);
  motion.numFrames++;
}

void
PredGeomPredictor::updateFrame(const GeometryParameterSet& gps)
{
  // Advanced before the lookup below, so that the index names the motion of the frame about to be
  // coded.
  motion.frameIdx++;

  if (!globalMotionEnabled) {
    for (size_t l = 0; l < curMaps.size(); l++) {
      refMaps[l].swap(curMaps[l]);
      curMaps[l].clear();
    }
    return;
  }

  for (auto& map : motionRefMaps)
    map.clear();
  const PredGeomFrameMotion fm = lookupFrameMotion(motion, motion.frameIdx);

  if (!fm.motionPresent) {
    // The moved points would be dropped: indexes 2 and 3 keep predicting
    // from the frame before the previous one.
    for (size_t l = 0; l < curMaps.size(); l++) {
      // The order matters: refMaps must be moved out before curMaps takes its place.
      motionRefMaps[l].swap(refMaps[l]);
      refMaps[l].swap(curMaps[l]);
      curMaps[l].clear();
    }
    return;
  }

  const PredGeomAngular lasers = predGeomAngular(gps);
  const int A = lasers.azimuthBits;
  const int R = lasers.radiusShift;
  const int candidates = std::min(numLasers, lasers.numLasers);
  const auto [upper, lower] = fm.zThresholds;

  for (const auto& map : curMaps) {
    for (const auto& [k, point] : map) {
      if (point[2] >= lasers.numLasers)
        refuse(
          "laser index " + std::to_string(point[2])
          + " beyond the parameter set's lasers");
      const Vec3<int64_t> p = lasers.toCartesian(point);
      Vec3<int32_t> moved = point;
      if (p[2] < lower || p[2] > upper) {
        const int32_t x = low32(rotateRow(fm.matrix, 0, p) + fm.translation[0]);
        const int32_t y = low32(rotateRow(fm.matrix, 1, p) + fm.translation[1]);
        const int32_t z = low32(rotateRow(fm.matrix, 2, p) + fm.translation[2]);
        // Eight extra fraction bits sharpen the root and the angle: x = 3 and y = 4 become 768 and
        // 1024, the squares add to 1638400, the root is 1280 and the shift by 8 gives 5. The
        // squares can sum to 2^63, hence the unsigned type.
        const int32_t X = int32_t(uint32_t(x) << 8);
        const int32_t Y = int32_t(uint32_t(y) << 8);
        const uint64_t sq = uint64_t(int64_t(X) * X) + uint64_t(int64_t(Y) * Y);
        const int64_t rho = int64_t(isqrt(sq) >> 8);

        int laser = 0;
        int64_t best = std::numeric_limits<int64_t>::max();
        // Picks the laser whose height at this radius is nearest to z; a tie stays with the lower
        // index.
        for (int l = 0; l < candidates; l++) {
          const int64_t d = lasers.laserHeight(l, rho) - z;
          const int64_t e = d < 0 ? -d : d;
          if (e < best) {
            best = e;
            laser = l;
          }
        }
        // Adding 2^(32 - A), half of the divisor 2^(33 - A), makes the shift round to nearest.
        const int64_t phi =
          ((int64_t(iatan2(Y, X)) + kQ20Pi) * 5340354 + (int64_t(1) << (32 - A)))
            >> (33 - A);
        // Undoes scaledRadius with rounding: for R = 2, rho 10 gives (10 + 2) >> 2 = 3. R = 0
        // would need a shift by -1.
        moved[0] = int32_t(R == 0 ? rho : (rho + (int64_t(1) << (R - 1))) >> R);
        moved[1] = int32_t(phi - (int64_t(1) << (A + 11)));
        moved[2] = laser;
      }
      auto [it, added] =
        motionRefMaps[moved[2]].try_emplace(key(moved[1]), moved);
      // Moved points may meet on one key; the smaller radius stays, and on equal radii the earlier
      // point.
      if (!added && it->second[0] > moved[0])
        it->second = moved;
    }
  }

  // Runs before the swap, while curMaps still holds the new frame, and after motionRefMaps is
  // complete.
  if (resamplingEnabled)
    for (size_t l = 0; l < curMaps.size(); l++)
      resampleRadii(motionRefMaps[l], curMaps[l]);
  for (size_t l = 0; l < curMaps.size(); l++) {
    refMaps[l].swap(curMaps[l]);
    curMaps[l].clear();
  }
}

void
resampleRadii(const PredGeomRefMap& moved, PredGeomRefMap& current)
{
  if (moved.empty())
    return;
  for (auto& [k, point] : current) {
    const int32_t phi = point[1];
    PredGeomRefMap::const_iterator a, b;
    const auto found = moved.find(k);
    if (found != moved.end()) {
      // If the azimuths agree, or no neighbour exists on the side of phi, b stays equal to a, dPhi
      // is 0 and the radius of a is taken unchanged.
      a = b = found;
      if (a->second[1] < phi) {
        if (std::next(a) != moved.end())
          b = std::next(a);
      } else if (a->second[1] > phi) {
        if (a != moved.begin())
          b = std::prev(a);
      }
    } else {
      // Past either end of the map a and b are the same point, so its radius is held, not
      // extrapolated.
      const auto above = moved.upper_bound(k);
      const bool hasAbove = above != moved.end();
      const bool hasBelow = above != moved.begin();
      const auto below = hasBelow ? std::prev(above) : above;
      a = hasAbove ? above : below;
      b = hasBelow ? below : above;
    }

    const int64_t dPhi = int64_t(a->second[1]) - b->second[1];
    const int64_t dR = int64_t(a->second[0]) - b->second[0];
    int64_t radius = a->second[0];
    if (dPhi != 0 && dR != 0) {
      // The product of two 32-bit differences needs 65 bits.
      const __int128 n = __int128(int64_t(phi) - a->second[1]) * dR;
      // Rounds on magnitudes, halves away from zero. With a at radius 100 and azimuth 40, b at
      // radius 90 and azimuth 20, and phi 25: n = -150, q = (150 + 10) / 20 = 8, and the radius
      // becomes 92.
      const __int128 absN = n < 0 ? -n : n;
      const __int128 absD = dPhi < 0 ? -dPhi : dPhi;
      const __int128 q = (absN + (absD >> 1)) / absD;
      const bool negative = (n < 0) != (dPhi < 0);
      const __int128 r = __int128(radius) + (negative ? -q : q);
      if (r < std::numeric_limits<int32_t>::min()
          || r > std::numeric_limits<int32_t>::max())
        refuse("resampled radius beyond 32 bits");
      radius = int64_t(r);
    }
    point[0] = int32_t(radius);
  }
}

}  // namespace zel
