/*
 * Turns header fields into the forms other code works with: identifiers and labels into text, xyz
 * vectors into the coded axis order, scales between ratio and binary form, and prediction weights
 * into tables. Each convertXyzToStv overload rewrites its structure in place through fromXyz,
 * using the axis order held by the sequence parameter set. A second call would permute the values
 * again, so a structure is converted once. Small helpers derive from an attribute parameter set
 * which coefficients are coded and how many. Bad axis orders, scales and weight counts throw
 * std::runtime_error.
 */
#include "syntax/hls.h"

#include <algorithm>
#include <cstdint>
#include <iomanip>
#include <stdexcept>
#include <string>

namespace zel {

//============================================================================

Oid::operator std::string() const
{
  std::string text;
  // The accumulator is unsigned so that an identifier with oversized arcs
  // (127 octets can hold far more than 64 bits) wraps instead of
  // overflowing; such arcs print modulo 2^64.
  uint64_t acc = 0;
  bool first = true;
  for (uint8_t octet : contents) {
    // Each octet adds seven bits, and a set top bit means the arc continues: 0x86 0x48 gives 6 *
    // 128 + 72 = 840.
    acc = (acc << 7) | (octet & 0x7f);
    if (octet & 0x80)
      continue;

    uint64_t value = acc;
    if (first) {
      // The first subidentifier packs the first two arcs as 40 a + b.
      if (value < 40) {
        text += '0';
      } else if (value >= 80) {
        // Under root 2 the second arc may exceed 39, so every value from 80 up lands here: 0x88
        // 0x37 accumulates to 1079 and prints as 2.999.
        text += '2';
        value -= 80;
      } else {
        text += '1';
        value -= 40;
      }
      first = false;
    }
    text += '.';
    text += std::to_string(value);
    acc = 0;
  }
  return text;
}

int
lengthOid(const Oid& oid)
{
  return int(oid.contents.size()) + 1;
}

std::ostream&
operator<<(std::ostream& os, const AttributeLabel& label)
{
  static const char* const kNames[] = {
    "color",        "reflectance", "opacity", "frame index",
    "frame number", "material id", "normal"};

  // The upper bound must follow the length of kNames.
  if (label.knownLabel >= 0 && label.knownLabel <= 6)
    return os << kNames[label.knownLabel];
  if (label.knownLabel == AttributeLabel::kOid)
    return os << std::string(label.oid);

  // std::hex would stay set on the caller's stream, so the flags are restored; the width lapses by
  // itself after one value. The cast prints a negative label as its 32-bit pattern.
  const auto flags = os.flags();
  os << std::hex << std::setw(8) << uint32_t(label.knownLabel);
  os.flags(flags);
  return os;
}

//============================================================================

namespace {

// Being noreturn, this lets both switches below end without a return value.
[[noreturn]] void
badAxisOrder(AxisOrder order)
{
  throw std::runtime_error(
    "axis order " + std::to_string(int(order)) + " is not one of 0 to 7");
}

}  // namespace

Vec3<int>
toXyz(AxisOrder order, const Vec3<int>& v)
{
  switch (int(order)) {
  case 0:
  case 4: return {v[2], v[1], v[0]};
  case 1:
  case 7: return v;
  case 2: return {v[0], v[2], v[1]};
  case 3: return {v[2], v[0], v[1]};
  case 5: return {v[1], v[2], v[0]};
  case 6: return {v[1], v[0], v[2]};
  }
  badAxisOrder(order);
}

// Inverse of toXyz. Only orders 3 and 5 differ between the two, being rotations; the rest are
// swaps or the identity and undo themselves. With order 3, toXyz takes (10, 20, 30) to (30, 10,
// 20) and this brings it back.
Vec3<int>
fromXyz(AxisOrder order, const Vec3<int>& v)
{
  switch (int(order)) {
  case 0:
  case 4: return {v[2], v[1], v[0]};
  case 1:
  case 7: return v;
  case 2: return {v[0], v[2], v[1]};
  case 3: return {v[1], v[2], v[0]};
  case 5: return {v[2], v[0], v[1]};
  case 6: return {v[1], v[0], v[2]};
  }
  badAxisOrder(order);
}

void
convertXyzToStv(SequenceParameterSet* sps)
{
  sps->seqOrigin = fromXyz(sps->geometry_axis_order, sps->seqOrigin);
  sps->seqSizeWhd = fromXyz(sps->geometry_axis_order, sps->seqSizeWhd);
}

void
convertXyzToStv(const SequenceParameterSet& sps, GeometryParameterSet* gps)
{
  gps->lidarHeadPosition =
    fromXyz(sps.geometry_axis_order, gps->lidarHeadPosition);
}

void
convertXyzToStv(const SequenceParameterSet& sps, AttributeParameterSet* aps)
{
  aps->lod_neigh_bias = fromXyz(sps.geometry_axis_order, aps->lod_neigh_bias);
}

void
convertXyzToStv(const SequenceParameterSet& sps, TileInventory* inv)
{
  for (auto& tile : inv->tiles) {
    tile.origin = fromXyz(sps.geometry_axis_order, tile.origin);
    tile.size = fromXyz(sps.geometry_axis_order, tile.size);
  }
}

//============================================================================

namespace {

[[noreturn]] void
notAGlobalScale()
{
  throw std::runtime_error("cannot convert Rational to GlobalScale");
}

}  // namespace

// Stores r as 2^mulLog2 * (1 + numeratorRemainder / 2^fracBits). For 5/8 that is fracBits 2,
// remainder 1 and mulLog2 -1: 1.25 * 0.5.
SequenceParameterSet::GlobalScale::GlobalScale(Rational r)
{
  // Only a positive ratio over a power of two has this form.
  if (r.numerator <= 0 || r.denominator <= 0)
    notAGlobalScale();
  const uint32_t n = uint32_t(r.numerator);
  const uint32_t d = uint32_t(r.denominator);
  if (d & (d - 1))
    notAGlobalScale();

  int log2n = 0;
  while ((n >> log2n) > 1)
    log2n++;
  int log2d = 0;
  while ((d >> log2d) > 1)
    log2d++;

  fracBits = log2n;
  numeratorRemainder = int(n - (uint32_t(1) << log2n));
  mulLog2 = log2n - log2d;

  // Drops common factors of two so that equal ratios get one form: 12/8 starts as remainder 4 over
  // 2^3 and ends as 1 over 2^1. A zero remainder runs down to fracBits 0.
  if (!(numeratorRemainder & 1)) {
    while (fracBits > 0) {
      numeratorRemainder >>= 1;
      fracBits--;
      if (numeratorRemainder & 1)
        break;
    }
  }
}

SequenceParameterSet::GlobalScale::operator Rational() const
{
  // A parsed scale can hold any coded values; refuse those that no 32-bit
  // ratio represents rather than overflow.
  auto unrepresentable = [] {
    throw std::runtime_error("global scale does not fit a 32-bit ratio");
  };
  // The range of fracBits is tested first because the shift in the last operand depends on it.
  if (fracBits < 0 || fracBits > 30 || numeratorRemainder < 0
      || numeratorRemainder >= (1 << fracBits))
    unrepresentable();

  int64_t m = (int64_t(1) << fracBits) + numeratorRemainder;
  // The net exponent mulLog2 - fracBits goes to the numerator (s) or the denominator (e), so at
  // least one of them is 0.
  int64_t s = std::max<int64_t>(0, int64_t(mulLog2) - fracBits);
  int64_t e = std::max<int64_t>(0, int64_t(fracBits) - mulLog2);
  while (!(m & 1) && e > 0) {
    m >>= 1;
    e--;
  }
  // Testing s before the shift keeps it defined: m is below 2^31 here, so m << s stays below 2^61.
  if (e > 30 || s > 30 || (m << s) > INT32_MAX)
    unrepresentable();
  return Rational(int32_t(m << s), int32_t(int64_t(1) << e));
}

//============================================================================

bool
codesLastComponentCoeffs(const AttributeParameterSet& aps, const AttributeDescription& desc)
{
  return aps.transformType == AttributeEncoding::Lift
    && aps.lastComponentPredictionEnabled && desc.numDimensionsMinus1 == 2;
}

bool
codesInterComponentCoeffs(const AttributeParameterSet& aps, const AttributeDescription& desc)
{
  return aps.transformType == AttributeEncoding::Pred
    && aps.interComponentPredictionEnabled && desc.numDimensionsMinus1 != 0;
}

int
coefficientListLength(const AttributeParameterSet& aps)
{
  // In the scalable case the length is fixed and ignores levelOfDetailCount.
  return aps.aps_scalable_enable_flag ? 21 : aps.levelOfDetailCount + 1;
}

//============================================================================

void
deriveRahtPredWeightTables(RahtPredictionParams* params)
{
  // The size is checked before indexing, as the tables read w[0] to w[4]. Both are copies, so they
  // must be derived again whenever the weights change.
  const auto& w = params->rahtPredictionWeights;
  if (w.size() != 5)
    throw std::runtime_error(
      "RAHT prediction weights: " + std::to_string(w.size())
      + " weights given, five needed");

  // Parent level: self, then the faces and edges of the neighbourhood.
  params->predWeightParent = {w[0], w[1], w[1], w[1], w[2], w[2], w[2],
                              w[2], w[2], w[1], w[2], w[1], w[1], w[2],
                              w[2], w[2], w[2], w[2], w[2]};
  // Child level: faces weighted w3, edges w4.
  params->predWeightChild = {w[4], w[4], w[3], w[4], w[3], w[3],
                             w[4], w[4], w[4], w[4], w[4], w[4]};
}

}  // namespace zel
