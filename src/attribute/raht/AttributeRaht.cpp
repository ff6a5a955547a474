// Attribute coding by the region-adaptive hierarchical transform: the
// slice's points in Morton order, the transform forward or backward, and
// its coefficients as runs of zeros and values.

#include <algorithm>
#include <array>
#include <vector>

#include "attribute/AttributeDecoder.h"
#include "attribute/AttributeEncoder.h"
#include "attribute/raht/RAHT.h"

namespace zel {

namespace {

// The points of a cloud sorted by Morton code, then index.  A slice whose
// codes have both signs (z at or above 2^21 and below it) would never
// reduce to one root: its codes lose bit 63, as x and y lose their bit 21,
// and so do the codes of its reference points.
struct RahtOrder {
  // Entry k belongs to row k of the arrays in RahtBrick, and its index leads back to the point's
  // place in the cloud.
  std::vector<MortonCodeWithIndex> entries;
  // Kept so that prepareReference masks the reference codes in the same way; otherwise equal
  // positions would carry different codes in the two lists.
  bool clearBit63 = false;
};

// The count n is passed apart from the cloud so that a reference without usable reflectances can
// give an empty list.
std::vector<MortonCodeWithIndex>
codesOf(const ZELPointSet3& cloud, size_t n)
{
  std::vector<MortonCodeWithIndex> entries(n);
  for (size_t i = 0; i < n; i++) {
    entries[i].mortonCode = mortonAddr(cloud.positions[i]);
    entries[i].index = int32_t(i);
  }
  return entries;
}

void
sortCodes(std::vector<MortonCodeWithIndex>& entries, bool clearBit63)
{
  // The mask must come before the sort: codes are signed, so one with bit 63 set sorts ahead of
  // the non-negative ones, and clearing the bit afterwards would leave the list out of order.
  if (clearBit63)
    for (auto& e : entries)
      e.mortonCode &= INT64_MAX;
  std::sort(entries.begin(), entries.end());
}

RahtOrder
rahtOrder(const ZELPointSet3& cloud)
{
  RahtOrder order;
  order.entries = codesOf(cloud, cloud.getPointCount());
  bool negative = false;
  bool positive = false;
  // If every code is negative the bit stays, because it is the same in each code and cancels when
  // two codes are compared by XOR.
  for (const auto& e : order.entries)
    (e.mortonCode < 0 ? negative : positive) = true;
  order.clearBit63 = negative && positive;
  sortCodes(order.entries, order.clearBit63);
  return order;
}

// The reference points of prediction from reduced reference points, in
// Morton order; a reference without reflectances has none.
void
prepareReference(AttributeInterPredParams& inter, bool clearBit63)
{
  const ZELPointSet3& ref = inter.referencePointCloud;
  size_t m = ref.getPointCount();
  // A size mismatch counts as no reference: m = 0 gives empty arrays and a refPointCount of 0, and
  // no reflectance is read below.
  if (ref.reflectances.size() != m)
    m = 0;
  auto entries = codesOf(ref, m);
  sortCodes(entries, clearBit63);
  auto& raht = inter.raht;
  raht.refPointCount = int32_t(m);
  raht.refMortonCodes.resize(m);
  raht.refAttributes.resize(m);
  // Code and value are copied through the same sorted entry, so refAttributes[i] stays the value
  // of refMortonCodes[i].
  for (size_t i = 0; i < m; i++) {
    raht.refMortonCodes[i] = entries[i].mortonCode;
    raht.refAttributes[i] = ref.reflectances[size_t(entries[i].index)];
  }
}

// The working arrays of one brick, in Morton order.
struct RahtBrick {
  int32_t numPoints;
  int numAttrs;
  std::vector<int64_t> codes;
  std::vector<std::array<int32_t, 2>> qpOffsets;
  // Interleaved: the K values of row k start at k * K. The forward transform reads them as input,
  // and both directions leave the reconstruction here.
  std::vector<int32_t> attributes;
  // Laid out by component, numPoints values each. Starting at 0 lets the decoder skip the
  // positions inside a zero run.
  std::vector<int32_t> coefficients;

  RahtBrick(const ZELPointSet3& cloud, const RahtOrder& order, const QpSet& qpSet, int K)
    : numPoints(int32_t(order.entries.size()))
    , numAttrs(K)
    , codes(order.entries.size())
    , qpOffsets(order.entries.size())
    , attributes(order.entries.size() * size_t(K), 0)
    , coefficients(order.entries.size() * size_t(K), 0)
  {
    for (size_t k = 0; k < order.entries.size(); k++) {
      const auto& e = order.entries[k];
      codes[k] = e.mortonCode;
      qpOffsets[k] = qpSet.regionQpOffset(cloud.positions[size_t(e.index)]);
    }
  }

  // With 100 points, component 2 at n = 5 lies at 2 * 100 + 5 = 205, the layout the transform
  // reads and writes.
  int32_t& coefficient(int c, size_t n) { return coefficients[size_t(c) * numPoints + n]; }

  void transform(bool forward, const AttributeParameterSet& aps, const QpSet& qpSet,
                 AttributeInterPredParams& inter)
  {
    (forward ? regionAdaptiveHierarchicalTransform : regionAdaptiveHierarchicalInverseTransform)(
      aps.rahtPredParams, qpSet, qpOffsets.data(), codes.data(), attributes.data(), numAttrs,
      numPoints, coefficients.data(), aps.rahtExtension, inter);
  }

  // The reconstruction, clamped to the attribute's range, back into the
  // cloud's own point order.
  void writeBack(const AttributeDescription& desc, const RahtOrder& order,
                 ZELPointSet3& cloud) const
  {
    const int32_t maxValue = int32_t((uint32_t(1) << desc.bitdepth) - 1);
    for (size_t k = 0; k < order.entries.size(); k++) {
      const size_t i = size_t(order.entries[k].index);
      // Quantisation can carry a value past either end, say to -3 or 258 at 8 bits. Without the
      // clamp the cast to 16 bits would turn -3 into 65533.
      auto value = [&](int c) {
        return uint16_t(std::clamp(attributes[k * numAttrs + size_t(c)], 0, maxValue));
      };
      if (numAttrs == 3)
        cloud.colors[i] = {value(0), value(1), value(2)};
      else
        cloud.reflectances[i] = value(0);
    }
  }
};

void
encodeRaht(int K, const AttributeDescription& desc, const AttributeParameterSet& aps,
           const QpSet& qpSet, ZELPointSet3& cloud, ZELResidualsEncoder& enc,
           AttributeInterPredParams& inter)
{
  const RahtOrder order = rahtOrder(cloud);
  RahtBrick brick(cloud, order, qpSet, K);
  for (size_t k = 0; k < order.entries.size(); k++) {
    const size_t i = size_t(order.entries[k].index);
    for (int c = 0; c < K; c++)
      brick.attributes[k * K + size_t(c)] = K == 3 ? cloud.colors[i][c] : cloud.reflectances[i];
  }
  // Only reflectances get reference points, and these must be ready before the transform, which
  // reads inter.raht. They take the slice's own clearBit63 so that both sets of codes can be
  // compared.
  if (K == 1 && inter.enableAttrInterPred)
    prepareReference(inter, order.clearBit63);

  // The forward transform also overwrites brick.attributes with its reconstruction, so writeBack
  // below replaces the source values in the cloud by the coded ones.
  brick.transform(true, aps, qpSet, inter);

  ZeroRunEncoder runs(enc);
  // The stream goes by position n with the components of n together, although the array is laid
  // out by component.
  for (size_t n = 0; n < size_t(brick.numPoints); n++) {
    if (K == 3)
      runs.put(brick.coefficient(0, n), brick.coefficient(1, n), brick.coefficient(2, n));
    else
      runs.put(brick.coefficient(0, n));
  }
  // An empty slice has no run to end, and decodeRaht asks for no position in that case.
  if (brick.numPoints > 0)
    runs.finish();
  brick.writeBack(desc, order, cloud);
}

void
decodeRaht(int K, const AttributeDescription& desc, const AttributeParameterSet& aps,
           const QpSet& qpSet, ZELResidualsDecoder& dec, ZELPointSet3& cloud,
           AttributeInterPredParams& inter)
{
  // The positions must be in the cloud by now: the order and the regional QP offsets are derived
  // from them, not read from the stream.
  const RahtOrder order = rahtOrder(cloud);
  RahtBrick brick(cloud, order, qpSet, K);
  ZeroRunDecoder runs(dec);
  for (size_t n = 0; n < size_t(brick.numPoints); n++) {
    // A position inside a zero run keeps the 0 the constructor gave it; the values of a coded
    // position are read from dec right after the run says so.
    if (!runs.nextIsCoded())
      continue;
    if (K == 3) {
      int32_t v[3];
      dec.decode(v);
      for (int c = 0; c < 3; c++)
        brick.coefficient(c, n) = v[c];
    } else {
      brick.coefficient(0, n) = dec.decode();
    }
  }
  // The reference matters to the inverse transform only, so the coefficients above are parsed
  // without it.
  if (K == 1 && inter.enableAttrInterPred)
    prepareReference(inter, order.clearBit63);

  brick.transform(false, aps, qpSet, inter);
  brick.writeBack(desc, order, cloud);
}

}  // namespace

void
AttributeEncoder::encodeColorsTransformRaht(const AttributeDescription& desc,
                                            const AttributeParameterSet& aps,
                                            const QpSet& qpSet, ZELPointSet3& cloud,
                                            ZELResidualsEncoder& enc,
                                            AttributeInterPredParams& inter)
{
  encodeRaht(3, desc, aps, qpSet, cloud, enc, inter);
}

void
AttributeEncoder::encodeReflectancesTransformRaht(const AttributeDescription& desc,
                                                  const AttributeParameterSet& aps,
                                                  const QpSet& qpSet, ZELPointSet3& cloud,
                                                  ZELResidualsEncoder& enc,
                                                  AttributeInterPredParams& inter)
{
  encodeRaht(1, desc, aps, qpSet, cloud, enc, inter);
}

void
AttributeDecoder::decodeColorsRaht(const AttributeDescription& desc,
                                   const AttributeParameterSet& aps, const QpSet& qpSet,
                                   ZELResidualsDecoder& dec, ZELPointSet3& cloud,
                                   AttributeInterPredParams& inter)
{
  decodeRaht(3, desc, aps, qpSet, dec, cloud, inter);
}

void
AttributeDecoder::decodeReflectancesRaht(const AttributeDescription& desc,
                                         const AttributeParameterSet& aps,
                                         const QpSet& qpSet, ZELResidualsDecoder& dec,
                                         ZELPointSet3& cloud, AttributeInterPredParams& inter)
{
  decodeRaht(1, desc, aps, qpSet, dec, cloud, inter);
}

}  // namespace zel
