#pragma once

// The integer arithmetic of prediction trees that the encoder and the
// decoder must share bit for bit: the rounded shifts and the table sine,
// the division by the azimuth speed, the reciprocal of the radius, the QP
// step, the settings both coders read from the parameter sets, and the
// reconstruction of a node from its prediction and its residuals.
//
// Stream values reach these functions unchecked, so every sum and product
// is formed in 64 bits (wrapping as unsigned where even that may not
// hold) and a result that does not fit its 32-bit field is refused with
// std::runtime_error.  The encoder runs the same code and fails the same
// way.

#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "core/Vec3.h"
#include "syntax/hls.h"

namespace zel {

//============================================================================
// Integer helpers

// sign(v) * ((|v| + 2^(n-1)) >> n), for every 64-bit v and 1 <= n <= 62.
// Inline: the encoder's searches round millions of products.
inline int64_t
roundShift(int64_t v, int n)
{
  const uint64_t a = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  const uint64_t m = (a + (uint64_t(1) << (n - 1))) >> n;
  return v < 0 ? -int64_t(m) : int64_t(m);
}

inline int64_t r24(int64_t v) { return roundShift(v, 24); }
inline int64_t r17(int64_t v) { return roundShift(v, 17); }
inline int64_t r3(int64_t v) { return roundShift(v, 3); }

// a * b modulo 2^64, read as signed: the products of stream values that
// only damaged data lets overflow.
inline int64_t wrapMul(int64_t a, int64_t b)
{
  return int64_t(uint64_t(a) * uint64_t(b));
}

// The number of bits of x; 0 for 0.
inline int bitLength(uint64_t x) { return int(std::bit_width(x)); }

// Sine and cosine in Q24 of an azimuth phi in units of 2^-(A+12) of a
// turn, by interpolation in kISine.  Azimuths beyond half a turn either
// way count as half a turn.
int64_t iSine(int64_t phi, int azimuthBits);
int64_t iCosine(int64_t phi, int azimuthBits);

// Division of azimuths by the azimuth speed through one multiplication;
// exact enough to find the whole turns a difference spans.
struct AzimuthDivider {
  int64_t factor = 65536;
  int shift = 16;

  int64_t operator()(int64_t v) const { return wrapMul(v, factor) >> shift; }
};

// azSpeed must be at least 1 and at most 2^31.
AzimuthDivider azimuthDivider(int64_t azSpeed);

// About 2^e / x for x = 8 * radius (0 counts as 1), x < 2^62.
struct RadiusReciprocal {
  int e = 0;
  int64_t y = 0;
};

RadiusReciprocal radiusReciprocal(int64_t x);

// v * 2^(A+12) / x: an azimuth residual in units of the radius turned
// into azimuth units.
int64_t scaleByReciprocal(int64_t v, const RadiusReciprocal& r, int azimuthBits);

// ((qp mod 8) + 8) << (qp >> 3).  A qp below 0 or above 223, whose step
// does not fit 31 bits, is refused.
int64_t predGeomQpStep(int64_t qp);

// (v * step + 4) >> 3, for |v| <= 2^31 and a step of predGeomQpStep.
inline int64_t dequantise(int64_t v, int64_t step) { return (v * step + 4) >> 3; }

//============================================================================
// Settings

// What a prediction tree's arithmetic needs of the laser geometry.
struct PredGeomAngular {
  // Radius unit 2^radiusShift; a turn is 2^(azimuthBits + 12) units.
  int radiusShift = 0;
  int azimuthBits = 0;
  int numLasers = 0;
  std::vector<int32_t> theta;
  std::vector<int32_t> zOffset;

  // r3(r17(4 theta[laser] rho) - zOffset[laser]): the height of a point at
  // horizontal distance rho on that laser.
  int64_t laserHeight(int laser, int64_t rho) const;

  // The Cartesian position, relative to the angular origin, of coded
  // coordinates (radius, azimuth, laser); the laser must be one of
  // numLasers.  A radius of 2^34 or more after scaling is refused: no
  // point of a slice lies that far from its origin.
  Vec3<int64_t> toCartesian(const Vec3<int32_t>& coded) const;

  // The radius rho that toCartesian multiplies by, refused as there.
  int64_t scaledRadius(int32_t radius) const;
};

// The radius and azimuth precisions and the lasers of gps; precisions
// outside 0..19 (azimuth) and 0..31 (radius) are refused.
PredGeomAngular predGeomAngular(const GeometryParameterSet& gps);

// The settings of one brick that both tree coders read from its parameter
// set and header.
struct PredGeomSettings {
  bool uniquePoints = false;
  bool angular = false;
  // Both only with angular coding.
  bool azimuthQuant = false;
  bool secondaryResidual = false;

  PredGeomAngular lasers;
  // Laser indexes a node may carry: the parameter set's lasers, fewer when
  // the inter reference was set up for fewer.
  int laserLimit = 0;
  Vec3<int32_t> origin{0, 0, 0};

  int64_t azSpeed = 1;
  AzimuthDivider divide;

  bool posQuant = false;
  int qpMultLog2 = 0;
  int64_t baseQp = 0;
  uint32_t qpPeriodMask = 0;

  int numBits[3] = {0, 0, 0};
  int64_t minRadius = 0;
  int maxPredIdx = 0;
  int64_t radiusThreshold = 0;

  // Whether the generic residual coder carries component k.
  bool codesComponent(int k) const
  {
    if (!angular)
      return true;
    if (k == 2)
      return lasers.numLasers != 1;
    return !azimuthQuant;
  }
};

// Refuses what the coders could not code within bounds: precisions and
// azimuth speed out of range, residual widths above 5 for a component the
// generic coder codes, and, under azimuth quantisation, a maximum
// predictor index above 7 ("gps.predgeom_max_pred_index is out of bound").
PredGeomSettings
predGeomSettings(const GeometryParameterSet& gps, const GeometryBrickHeader& gbh);

//============================================================================
// Reconstruction shared by the tree coders

// The QP step of the nodes from one QP offset on: the offset counts
// 2^qpMultLog2 steps from the slice QP.
int64_t nodeQpStep(const PredGeomSettings& s, int32_t qpOffset);

// A prediction in coded coordinates, before its residual is added.
using PredGeomPrediction = Vec3<int64_t>;

// The last reconstructed (radius, azimuth) pairs of a tree that azimuth
// quantisation may predict from; entry 0 is the newest.
struct PredGeomRadiusList {
  std::array<Vec3<int32_t>, 8> entries{};  // (radius, azimuth, unused)

  void reset() { entries.fill(Vec3<int32_t>{0, 0, 0}); }
};

// The prediction of intra mode 0 to 3 from the coded coordinates of a
// node's parent, grandparent and great-grandparent (null where the tree
// has none).  A mode that needs a missing ancestor is refused.
PredGeomPrediction predictIntra(
  const PredGeomSettings& s, int mode, const Vec3<int32_t>* parent,
  const Vec3<int32_t>* grandparent, const Vec3<int32_t>* greatGrandparent);

// Azimuth quantisation with predictor index > 0: the radius and the
// azimuth grid come from the radius list.
void applyRadiusList(
  const PredGeomSettings& s, PredGeomPrediction& pred,
  const Vec3<int32_t>& entry);

// A moved inter reference (index 2 or 3, frame motion present) brought to
// the azimuth grid of the node's parent.
void alignToParentAzimuth(
  const PredGeomSettings& s, PredGeomPrediction& ref, int32_t parentAzimuth);

// The azimuth step of azimuth quantisation at a radius >= 0: the azimuth
// speed, doubled while a step would move a point at that radius by less
// than half a radius unit.
int64_t azimuthStep(const PredGeomSettings& s, int64_t radius);

// The coded coordinates of a node from its prediction, its primary
// residual and its azimuth step multiplier; step is the QP step of the
// node (Cartesian residuals only).  Refuses a coordinate beyond 32 bits,
// a negative radius under azimuth quantisation and, with angular coding,
// a laser index outside [0, laserLimit).
Vec3<int32_t> reconstructCoded(
  const PredGeomSettings& s, const PredGeomPrediction& pred,
  const Vec3<int32_t>& residual, int32_t phiMul, int64_t step);

// After a node under azimuth quantisation: a new radius (its change beyond
// the threshold) enters at the maximum index, otherwise the entry that
// predicted it moves to the front.
void updateRadiusList(
  const PredGeomSettings& s, PredGeomRadiusList& list, int predIdx,
  bool inter, const Vec3<int32_t>& coded, int32_t radiusResidual);

// With angular coding, the output position of coded coordinates and the
// secondary residual (dequantised by step): Cartesian, plus the origin,
// negative components clamped to 0.  A component beyond 2^31 - 1 is
// refused.
Vec3<int32_t> angularPosition(
  const PredGeomSettings& s, const Vec3<int32_t>& coded,
  const Vec3<int32_t>& residual2, int64_t step);

}  // namespace zel
