/*
 * Does the integer arithmetic that turns the residuals of a prediction tree into point positions.
 * Header values are first checked and gathered into one settings object, on which the later steps
 * rely. For a node, a prediction from its ancestors or from a reference may be snapped to a grid
 * of azimuth steps, the residual is added to give coded coordinates, and in angular mode these are
 * converted to a Cartesian position. Predictions and sums are 64 bits wide, and a coordinate that
 * does not fit 32 bits throws.
 */
#include "geometry/predictive/geometry_predictive_reconstruction.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "codec/engine_common.h"
#include "core/tables.h"
#include "geometry/predictive/geometry_predictive_tables.h"

namespace zel {

namespace {

[[noreturn]] void
refuse(const std::string& what)
{
  throw std::runtime_error("predictive geometry: " + what);
}

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();

int32_t
fitInt32(int64_t v, const char* what)
{
  if (v < kInt32Min || v > kInt32Max)
    refuse(std::string(what) + " " + std::to_string(v) + " beyond 32 bits");
  return int32_t(v);
}

uint64_t
magnitude(int64_t v)
{
  return v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
}

int64_t
withSign(int64_t negativeIf, uint64_t mag)
{
  return negativeIf < 0 ? -int64_t(mag) : int64_t(mag);
}

// s(t) for 0 <= t <= 2^(A+10).
int64_t
sineQuadrant(int64_t t, int A)
{
  // At t = 2^(A+10), i is 1024 and f is 0, yet entry i + 1 is still read, so kISine must reach
  // index 1025.
  const int64_t i = t >> A;
  const int64_t f = t - (i << A);
  const int64_t lo = kISine[i];
  const int64_t hi = kISine[i + 1];
  return lo + (((hi - lo) * f + ((int64_t(1) << A) >> 1)) >> A);
}

}  // namespace

//============================================================================
// Integer helpers

int64_t
iSine(int64_t phi, int A)
{
  const int64_t Q = int64_t(1) << (A + 10);
  const int64_t H = int64_t(1) << (A + 11);
  // Beyond half a turn the angle is held at the end, not wrapped. With A = 0 a quadrant is 1024
  // long: 1500 is read at 2048 - 1500 = 548, and -1500 gives the negative of that value.
  phi = std::clamp(phi, -H, H);
  if (phi >= Q)
    return sineQuadrant(H - phi, A);
  if (phi >= 0)
    return sineQuadrant(phi, A);
  if (phi < -Q)
    return -sineQuadrant(phi + H, A);
  return -sineQuadrant(-phi, A);
}

int64_t
iCosine(int64_t phi, int A)
{
  const int64_t Q = int64_t(1) << (A + 10);
  const int64_t H = int64_t(1) << (A + 11);
  const int64_t a = int64_t(std::min(magnitude(phi), uint64_t(H)));
  if (a > Q)
    return -sineQuadrant(a - Q, A);
  return sineQuadrant(Q - a, A);
}

// azSpeed must be at least 1, or the index turns negative. The speed is rounded to its top 8 bits:
// 1000 has 10 bits, so sh = 2, (1000 + 2) >> 2 = 250, the index is 249 and the shift 18. 1023
// rounds up to 256, giving 255, the highest index.
AzimuthDivider
azimuthDivider(int64_t azSpeed)
{
  const int sh = std::max(0, bitLength(uint64_t(azSpeed)) - 8);
  const int64_t index = ((azSpeed + ((int64_t(1) << sh) >> 1)) >> sh) - 1;
  AzimuthDivider d;
  d.factor = int64_t(kDivApproxDivisor[index]) + 1;
  d.shift = 16 + sh;
  return d;
}

// Gives y and e such that y / 2^e is close to 1 / x, with x below 1 taken as 1. The value is
// scaled to 31 bits, then a linear first guess is refined by one Newton step. For x = 8, len is 4,
// e is 35 and y comes out near 2^32.
RadiusReciprocal
radiusReciprocal(int64_t x)
{
  const uint64_t v = x > 0 ? uint64_t(x) : 1;
  const int len = bitLength(v);
  const int64_t xn = int64_t(len <= 31 ? v << (31 - len) : v >> (len - 31));
  RadiusReciprocal r;
  r.e = 31 + len;
  const int64_t y0 = (int64_t(0x1696969680000000) - xn * 505290270) >> 28;
  r.y = y0 + ((((int64_t(1) << 31) - ((xn * y0) >> 31)) * y0) >> 31);
  return r;
}

// About v * 2^(A+12) / x for the x behind r, cut toward zero because the magnitude is shifted.
// With r.e at least 32 and A at most 19, the shift is at least 1.
int64_t
scaleByReciprocal(int64_t v, const RadiusReciprocal& r, int A)
{
  const int64_t w = wrapMul(v, r.y);
  return withSign(w, magnitude(w) >> (r.e - (A + 12)));
}

int64_t
predGeomQpStep(int64_t qp)
{
  // From qp 224 on the step needs 32 bits.
  if (qp < 0 || qp > 223)
    refuse("position qp " + std::to_string(qp) + " outside 0 to 223");
  return ((qp & 7) + 8) << (qp >> 3);
}

//============================================================================
// Settings

int64_t
PredGeomAngular::laserHeight(int laser, int64_t rho) const
{
  // laser must index both tables and is not checked here; reconstructCoded and updateFrame refuse
  // other values beforehand.
  const int64_t h = r17(wrapMul(4 * int64_t(theta[laser]), rho));
  return r3(h - zOffset[laser]);
}

int64_t
PredGeomAngular::scaledRadius(int32_t radius) const
{
  const int64_t rho = int64_t(radius) * (int64_t(1) << radiusShift);
  if (magnitude(rho) >= (uint64_t(1) << 34))
    refuse("radius " + std::to_string(radius) + " too far from the origin");
  return rho;
}

Vec3<int64_t>
PredGeomAngular::toCartesian(const Vec3<int32_t>& c) const
{
  const int64_t rho = scaledRadius(c[0]);
  return {
    r24(rho * iCosine(c[1], azimuthBits)), r24(rho * iSine(c[1], azimuthBits)),
    laserHeight(c[2], rho)};
}

PredGeomAngular
predGeomAngular(const GeometryParameterSet& gps)
{
  PredGeomAngular a;
  // Read as unsigned, a negative value becomes huge and fails the upper bound test.
  const uint32_t azimuthBits = uint32_t(gps.positionAzimuthScaleLog2);
  const uint32_t radiusShift = uint32_t(gps.positionRadiusInvScaleLog2);
  // A = 20 would take azimuths of half a turn beyond 32 bits.
  if (azimuthBits > 19)
    refuse(
      "positionAzimuthScaleLog2 " + std::to_string(azimuthBits)
      + " outside 0 to 19");
  if (radiusShift > 31)
    refuse(
      "positionRadiusInvScaleLog2 " + std::to_string(radiusShift)
      + " outside 0 to 31");
  a.azimuthBits = int(azimuthBits);
  a.radiusShift = int(radiusShift);
  a.numLasers = int(std::min(gps.lasersTheta.size(), gps.lasersZ.size()));
  a.theta.assign(gps.lasersTheta.begin(), gps.lasersTheta.begin() + a.numLasers);
  a.zOffset.assign(gps.lasersZ.begin(), gps.lasersZ.begin() + a.numLasers);
  return a;
}

PredGeomSettings
predGeomSettings(const GeometryParameterSet& gps, const GeometryBrickHeader& gbh)
{
  PredGeomSettings s;
  s.uniquePoints = gps.mergeDuplicatedPoints;
  s.angular = gps.angularEnabled;
  s.azimuthQuant = s.angular && gps.predGeomAzimuthQuantization;
  s.secondaryResidual = s.angular && !gps.secondaryResidualDisabled;

  s.maxPredIdx = gps.predGeomMaxPredIdx;
  if (s.azimuthQuant && (s.maxPredIdx < 0 || s.maxPredIdx > 7))
    throw std::runtime_error("gps.predgeom_max_pred_index is out of bound");

  if (s.angular) {
    s.lasers = predGeomAngular(gps);
    s.laserLimit = s.lasers.numLasers;
    s.origin = gps.sliceAngularOriginPresent
      ? gbh.sliceAngularOrigin
      : wrapSub(gps.lidarHeadPosition, gbh.sliceOrigin);
    // The encoder never takes a speed beyond one turn.
    s.azSpeed = int64_t(uint32_t(gps.positionAzimuthSpeedMinus1)) + 1;
    const int64_t turn = int64_t(1) << (s.lasers.azimuthBits + 12);
    if (s.azSpeed > turn)
      refuse(
        "azimuth speed " + std::to_string(s.azSpeed) + " beyond "
        + std::to_string(turn));
    s.divide = azimuthDivider(s.azSpeed);
  }

  s.posQuant = gps.positionQuantisationEnabled;
  if (s.posQuant) {
    if (gps.positionQpMultiplierLog2 < 0 || gps.positionQpMultiplierLog2 > 3)
      refuse(
        "positionQpMultiplierLog2 " + std::to_string(gps.positionQpMultiplierLog2)
        + " outside 0 to 3");
    s.qpMultLog2 = gps.positionQpMultiplierLog2;
    // Base 20, offset -2 and qpMultLog2 1 give 18 * 2 = 36. A node offset of 1 then makes 38 in
    // nodeQpStep, and the step is (6 + 8) << 4 = 224.
    s.baseQp = (int64_t(gbh.positionSliceQpOffset)
                + int64_t(uint32_t(gps.positionBaseQp)))
      * (int64_t(1) << s.qpMultLog2);
    // The header carries its interval relative to the parameter set's, a
    // negative difference as its two's-complement pattern.  No tree has
    // more than 2^24 nodes, so larger periods all mean one offset per tree.
    const uint32_t freqLog2 = uint32_t(gbh.positionSliceQpFreqLog2)
      + uint32_t(gps.positionBaseQpFreqLog2);
    s.qpPeriodMask = (uint32_t(1) << std::min(freqLog2, 24u)) - 1;
  }

  for (int k = 0; k < 3; k++) {
    s.numBits[k] = gbh.predGeomResidualBits[k];
    // A width of 6 or 7 would walk beyond the length-class contexts.
    if (s.codesComponent(k) && (s.numBits[k] < 0 || s.numBits[k] > 5))
      refuse(
        "residual width " + std::to_string(s.numBits[k]) + " of component "
        + std::to_string(k) + " above 5");
  }
  s.minRadius = int64_t(uint32_t(gbh.predGeomMinRadius));
  s.radiusThreshold = int64_t(uint32_t(gps.predGeomRadiusPredThreshold));
  return s;
}

//============================================================================
// Reconstruction

int64_t
nodeQpStep(const PredGeomSettings& s, int32_t qpOffset)
{
  return predGeomQpStep(s.baseQp + int64_t(qpOffset) * (int64_t(1) << s.qpMultLog2));
}

// Modes 2 and 3 extrapolate: parent radius 100 and grandparent radius 90 predict 110 in mode 2.
// They throw when an ancestor is missing, while modes 0 and 1 also work without a parent.
PredGeomPrediction
predictIntra(
  const PredGeomSettings& s, int mode, const Vec3<int32_t>* p,
  const Vec3<int32_t>* gp, const Vec3<int32_t>* ggp)
{
  const PredGeomPrediction root{s.minRadius, 0, 0};
  auto wide = [](const Vec3<int32_t>& v) { return PredGeomPrediction(v); };
  switch (mode) {
  case 0:
    if (!s.angular)
      return {0, 0, 0};
    return p ? PredGeomPrediction{s.minRadius, (*p)[1], (*p)[2]} : root;
  case 1: return p ? wide(*p) : root;
  case 2:
    if (!p || !gp)
      refuse("prediction mode 2 without a grandparent");
    return wide(*p) * int64_t(2) - wide(*gp);
  default:
    if (!p || !gp || !ggp)
      refuse("prediction mode 3 without a great-grandparent");
    return wide(*p) + wide(*gp) - wide(*ggp);
  }
}

void
applyRadiusList(
  const PredGeomSettings& s, PredGeomPrediction& pred, const Vec3<int32_t>& entry)
{
  pred[0] = entry[0];
  // Keeps the azimuth a whole number of speeds away from the entry's: with speed 10 and entry
  // azimuth 100, a prediction of 107 becomes 100.
  const int64_t d = pred[1] - entry[1];
  if (-s.azSpeed < d && d < s.azSpeed)
    pred[1] = entry[1];
  else
    pred[1] = entry[1] + s.azSpeed * s.divide(d);
}

void
alignToParentAzimuth(
  const PredGeomSettings& s, PredGeomPrediction& ref, int32_t parentAzimuth)
{
  const int64_t d = ref[1] - parentAzimuth;
  const int64_t half = s.azSpeed >> 1;
  if (-half < d && d < half)
    ref[1] = parentAzimuth;
  else
    ref[1] = parentAzimuth + s.azSpeed * s.divide(d + half);
}

// At small radii one speed step covers little distance, so it is doubled. With A = 0, radius 10
// and speed 5, t = 400 doubles three times to 3200, the first value not below 2048, and the step
// is 40. Radius 0 keeps the plain speed, as doubling 0 would never end. A negative radius must not
// come in for the same reason; reconstructCoded refuses it before the call.
int64_t
azimuthStep(const PredGeomSettings& s, int64_t radius)
{
  const int A = s.lasers.azimuthBits;
  int64_t phiStep = s.azSpeed;
  // 8 radius * speed reaches 2^68, beyond 64 bits.
  const __int128 u = __int128(radius) * 8;
  __int128 t = u * s.azSpeed;
  if (u != 0 && ((t + (__int128(1) << (A + 12))) >> (A + 13)) == 0) {
    while (t < (__int128(1) << (A + 11))) {
      t *= 2;
      phiStep *= 2;
    }
  }
  return phiStep;
}

Vec3<int32_t>
reconstructCoded(
  const PredGeomSettings& s, const PredGeomPrediction& pred,
  const Vec3<int32_t>& res, int32_t phiMul, int64_t step)
{
  int64_t c[3];
  if (!s.angular) {
    for (int k = 0; k < 3; k++)
      c[k] = std::max<int64_t>(0, pred[k] + dequantise(res[k], step));
  } else if (!s.azimuthQuant) {
    c[0] = pred[0] + res[0];
    c[1] = pred[1] + phiMul * s.azSpeed + res[1];
    c[2] = pred[2] + res[2];
  } else {
    const int A = s.lasers.azimuthBits;
    // The radius comes first, because the azimuth step and the scale of the azimuth residual both
    // depend on it.
    c[0] = pred[0] + res[0];
    if (c[0] < 0)
      refuse("negative radius " + std::to_string(c[0]));
    fitInt32(c[0], "radius");
    // The scaled residual of a damaged stream may reach 2^62.
    c[1] = int64_t(
      uint64_t(pred[1]) + uint64_t(phiMul * azimuthStep(s, c[0]))
      + uint64_t(scaleByReciprocal(res[1], radiusReciprocal(8 * c[0]), A)));
    // Brings the azimuth back by at most one turn: with A = 0, 2100 becomes -1996 and 2048 becomes
    // -2048.
    const int64_t half = int64_t(1) << (A + 11);
    if (c[1] < -half)
      c[1] += 2 * half;
    if (c[1] >= half)
      c[1] -= 2 * half;
    c[2] = pred[2] + res[2];
  }

  const Vec3<int32_t> coded(
    fitInt32(c[0], "coordinate"), fitInt32(c[1], "coordinate"),
    fitInt32(c[2], "coordinate"));
  // laserHeight indexes its tables with this value; outside angular mode it is a plain coordinate
  // without such a limit.
  if (s.angular && (coded[2] < 0 || coded[2] >= s.laserLimit))
    refuse(
      "laser index " + std::to_string(coded[2]) + " outside 0 to "
      + std::to_string(s.laserLimit - 1));
  return coded;
}

// A radius change beyond the threshold counts as new and pushes out entry maxPredIdx; otherwise
// the entry at predIdx gives up its place. For predIdx 2, entries 1 and 0 move to 2 and 1, and
// those after 2 stay.
void
updateRadiusList(
  const PredGeomSettings& s, PredGeomRadiusList& list, int predIdx, bool inter,
  const Vec3<int32_t>& coded, int32_t radiusResidual)
{
  auto& e = list.entries;
  const uint64_t d = inter ? magnitude(int64_t(coded[0]) - e[0][0])
                           : magnitude(radiusResidual);
  if (d > uint64_t(s.radiusThreshold))
    predIdx = s.maxPredIdx;
  for (int i = predIdx; i > 0; i--)
    e[i] = e[i - 1];
  e[0] = Vec3<int32_t>{coded[0], coded[1], 0};
}

Vec3<int32_t>
angularPosition(
  const PredGeomSettings& s, const Vec3<int32_t>& coded,
  const Vec3<int32_t>& residual2, int64_t step)
{
  // The second residual is added after the conversion, so it can correct what the rounding of
  // sine, cosine and height lost. A negative sum becomes 0, one beyond 32 bits throws.
  const Vec3<int64_t> xyz = s.lasers.toCartesian(coded);
  Vec3<int32_t> pos;
  for (int k = 0; k < 3; k++) {
    const int64_t v = std::max<int64_t>(
      0, xyz[k] + s.origin[k] + dequantise(residual2[k], step));
    pos[k] = fitInt32(v, "position");
  }
  return pos;
}

}  // namespace zel
