#pragma once

// What the writers and parsers of io_hls share: the field reader that
// refuses outside values with a message naming the payload and the field,
// the limits those values are checked against and a few helpers.

#include <algorithm>
#include <cstdint>
#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/IntMath.h"
#include "syntax/bitstream.h"
#include "syntax/hls.h"

namespace zel {
namespace hls_detail {

//============================================================================
// Limits of values that outside input may carry.  Counts of elements that
// cost at least one bit are checked against the bits that remain instead.

// Positions are 32-bit, so no octree has more levels than this.
constexpr uint64_t kMaxOctreeLevels = 32;
constexpr uint64_t kMaxLevelsOfDetail = 255;
constexpr uint32_t kMaxBitdepth = 32;
// Far more components than any attribute has; it bounds what a constant
// attribute (whose cut values read as 0) may allocate.
constexpr uint64_t kMaxAttributeComponents = 65536;
// quantNeighWeight holds one factor per neighbour.
constexpr uint64_t kMaxPredictionNeighbours = 3;
constexpr uint64_t kMaxPredGeomMaxPredIdx = 7;
// Exactly five RAHT prediction weights are coded.
constexpr int kNumRahtPredWeights = 5;

//============================================================================
// Reads the fields of one payload and refuses values that cannot be
// accepted, with a message that names the payload and the field.

class FieldReader {
public:
  FieldReader(const char* payload, BitReader& bs) : payload_(payload), bs_(bs)
  {}

  [[noreturn]] void fail(const std::string& what) const
  {
    throw std::runtime_error(std::string(payload_) + ": " + what);
  }

  BitReader& bits() { return bs_; }

  bool flag() { return bs_.read(); }

  uint64_t u(int n) { return bs_.readUn(n); }

  // ue, kept modulo 2^32 as callers hold it.
  uint32_t ue(const char* field)
  {
    uint64_t v;
    if (!bs_.tryReadUe(&v))
      fail(std::string(field) + ": exp-Golomb code longer than 32 bits");
    return uint32_t(v);
  }

  // ue reinterpreted as a signed 32-bit value (negative values travel as
  // their two's-complement pattern).
  int ueInt(const char* field) { return int(ue(field)); }

  int se(const char* field)
  {
    uint64_t c;
    if (!bs_.tryReadUe(&c))
      fail(std::string(field) + ": exp-Golomb code longer than 32 bits");
    const uint32_t mag = uint32_t((c + 1) >> 1);
    return (c & 1) ? int(mag) : int(0 - mag);
  }

  // A count or width read from the stream, checked against a limit.
  int limit(const char* field, uint64_t value, uint64_t max)
  {
    if (value > max)
      fail(
        std::string(field) + " " + std::to_string(value) + " exceeds "
        + std::to_string(max));
    return int(value);
  }

  // A count of elements each costing at least minBits bits.
  uint64_t count(const char* field, uint64_t n, uint64_t minBits)
  {
    if (n && minBits && n > bs_.bitsRemaining() / minBits)
      fail(std::string(field) + " " + std::to_string(n) + " exceeds the data");
    return n;
  }

  // u(n) into a non-negative int.
  int uInt(int n, const char* field)
  {
    const uint64_t v = u(n);
    if (v > uint64_t(INT_MAX))
      fail(std::string(field) + " " + std::to_string(v) + " exceeds 2^31 - 1");
    return int(v);
  }

  // A coded value minus one, restored into a positive int.
  int uIntPlus1(int n, const char* field)
  {
    const uint64_t v = u(n);
    if (v >= uint64_t(INT_MAX))
      fail(
        std::string(field) + " " + std::to_string(v) + " + 1 exceeds 2^31 - 1");
    return int(v) + 1;
  }

  // sn(n) into an int.
  int snInt(int n, const char* field)
  {
    const int64_t v = bs_.readSn(n);
    if (v > INT_MAX || v < INT_MIN)
      fail(std::string(field) + " " + std::to_string(v) + " exceeds 32 bits");
    return int(v);
  }

  // v * 2^s, refused when it leaves the 32-bit range.
  int shiftLeft(int v, uint64_t s, const char* field)
  {
    if (v == 0)
      return 0;
    const int64_t r = s < 32 ? int64_t(v) * (int64_t(1) << s) : 0;
    if (s >= 32 || r > INT_MAX || r < INT_MIN)
      fail(
        std::string(field) + " " + std::to_string(v) + " scaled by 2^"
        + std::to_string(s) + " overflows");
    return int(r);
  }

  void byteAlign() { bs_.byteAlign(); }

private:
  const char* payload_;
  BitReader& bs_;
};

// Number of magnitude bits, minus one, of the largest |component| (0 for
// zero).
inline int
magnitudeBitsMinus1(const Vec3<int>& v)
{
  uint32_t m = 0;
  for (int k = 0; k < 3; k++)
    m = std::max(m, v[k] < 0 ? 0 - uint32_t(v[k]) : uint32_t(v[k]));
  return std::max(0, ilog2(m));
}

inline const AttributeDescription&
describedAttribute(
  const SequenceParameterSet& sps, uint32_t attrIdx, FieldReader& rd)
{
  if (attrIdx >= sps.attributeSets.size())
    rd.fail(
      "attrIdx " + std::to_string(attrIdx) + " names no attribute of the "
      + std::to_string(sps.attributeSets.size()) + " in the sequence");
  return sps.attributeSets[attrIdx];
}

// The extension of the parameter sets is written exactly when no profile
// is signalled.
inline bool
extensionPresent(const SequenceParameterSet& sps)
{
  return !sps.profileLeadFlag && !sps.profileCompatibilityBits;
}

// The flags of a geometry parameter set that brick headers and footers
// depend on, as parseGps reads them back from the set written under an
// SPS: a flag that the coded configuration leaves out reads as 0.  The
// brick writers decide by these, so that they write exactly what the
// parsers read under the written set.
struct CodedGpsFlags {
  bool sliceAngularOriginPresent = false;
  bool trisoupEnabled = false;
  bool trisoupNonCubicNodeNearOriginSideEnabled = false;
  bool trisoupNonCubicNodeFarFromOriginSideEnabled = false;
  bool interPredictionEnabled = false;
  bool globalMotionEnabled = false;
  bool biPredictionEnabled = false;
};

CodedGpsFlags codedGpsFlags(const SequenceParameterSet& sps, const GeometryParameterSet& gps);

// The same for the attribute parameter set's flags that attribute brick
// headers depend on.
struct CodedApsFlags {
  bool sliceDist2DeltasPresent = false;
  bool attributeInterPredictionEnabled = false;
};

CodedApsFlags codedApsFlags(const SequenceParameterSet& sps, const AttributeParameterSet& aps);

// The footer's per-level counts exist only for an octree.
inline bool
codedPointCountMetadata(const GeometryParameterSet& gps)
{
  return !gps.geomTreeType && gps.pointCountMetadata;
}

// Laser angles are predicted in 32-bit wrapping arithmetic so that any
// table round-trips.
inline int
wrapAdd(int a, int b)
{
  return int(uint32_t(a) + uint32_t(b));
}

inline int
wrapSub(int a, int b)
{
  return int(uint32_t(a) - uint32_t(b));
}

}  // namespace hls_detail
}  // namespace zel
