/*
 * Builds parameter sets, descriptions and reproducible clouds, and drives one encoder and decoder
 * pair over them. The coding struct keeps separate contexts and inter state for each side, and
 * these persist from one brick to the next, so bricks must be decoded in the order they were
 * encoded. A round trip encodes a copy, splits the payload into header and data, decodes onto the
 * input positions and compares attributes and contexts.
 */
#pragma once

// Coding RAHT bricks through the attribute coder factories, as the engines
// do: the decoder sees the parameter set and the header as parsed.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "attribute/AttributeDecoder.h"
#include "attribute/AttributeEncoder.h"
#include "syntax/io_hls.h"

namespace zel::test {

inline AttributeParameterSet
rahtAps(int qp)
{
  AttributeParameterSet a;
  a.transformType = AttributeEncoding::RAHT;
  a.qpMinus4 = qp - 4;
  a.rahtExtension = true;
  a.rahtPredParams.rahtPredictionEnabled = true;
  a.rahtPredParams.rahtPredictionThreshold0 = 2;
  a.rahtPredParams.rahtPredictionThreshold1 = 6;
  a.rahtPredParams.rahtSubnodePredictionEnabled = true;
  a.rahtPredParams.rahtPredictionWeights = {9, 3, 1, 5, 2};
  // Must come after the weights are set, since the tables are computed from them.
  deriveRahtPredWeightTables(&a.rahtPredParams);
  return a;
}

inline AttributeDescription
rahtDescription(int dims, int bitdepth)
{
  AttributeDescription d;
  d.numDimensionsMinus1 = dims - 1;
  d.bitdepth = bitdepth;
  // Three components are labelled colour and any other count reflectance; decode() and roundTrip()
  // choose the attribute plane from the same count.
  d.label.knownLabel = dims == 3 ? AttributeLabel::kColour : AttributeLabel::kReflectance;
  return d;
}

struct RahtCoding {
  SequenceParameterSet sps;
  AttributeParameterSet aps;
  AttributeInterPredParams encInter, decInter;
  AttributeContexts encCtx, decCtx;
  PayloadBuffer payload{kAttributeBrick};
  int headerBytes = 0;

  RahtCoding(int dims, int bitdepth, const AttributeParameterSet& a) : aps(a)
  {
    // The single attribute set, which desc() returns by reference, so the list must not be emptied
    // or reallocated while that reference is held.
    sps.attributeSets.push_back(rahtDescription(dims, bitdepth));
  }

  const AttributeDescription& desc() const { return sps.attributeSets[0]; }
  int dims() const { return desc().numDimensionsMinus1 + 1; }

  // Encodes the cloud in place (it then holds the reconstruction).
  void encode(ZELPointSet3& cloud, AttributeBrickHeader abh = {})
  {
    // A fresh buffer for each brick; otherwise the new brick would follow the old one and data()
    // would return both.
    payload = PayloadBuffer(kAttributeBrick);
    makeAttributeEncoder()->encode(sps, desc(), aps, abh, encCtx, cloud, &payload, encInter);
  }

  AttributeParameterSet parsedAps() const
  {
    // Writing and parsing again limits the decoder to what the syntax carries, while encode() uses
    // the set as given.
    AttributeParameterSet p = parseAps(write(sps, aps));
    convertXyzToStv(sps, &p);
    return p;
  }

  // Decodes `data` (the brick data after the header) onto the positions
  // of `cloud`.
  ZELPointSet3 decode(const ZELPointSet3& cloud, const std::vector<uint8_t>& data,
                      const AttributeBrickHeader& abh, int skipped = 0)
  {
    ZELPointSet3 out;
    // Only positions are taken from the input, so its attributes cannot hide a value the decoder
    // failed to restore.
    out.positions = cloud.positions;
    out.setColorsPresent(dims() == 3);
    out.setReflectancesPresent(dims() == 1);
    out.resize(cloud.getPointCount());
    const AttributeParameterSet p = parsedAps();
    // Both the parameter set and the brick header must allow inter prediction. The encoder's state
    // is not set here or in encode(); the caller prepares it.
    decInter.enableAttrInterPred = p.attributeInterPredictionEnabled && abh.attrInterPredFlag;
    makeAttributeDecoder()->decode(sps, desc(), p, abh, int32_t(cloud.getPointCount()) - 1,
                                   skipped, data.data(), data.size(), decCtx, out, decInter);
    return out;
  }

  std::vector<uint8_t> data()
  {
    const AttributeParameterSet p = parsedAps();
    // Called for the header length alone, which marks where the brick data begins.
    parseAbh(sps, p, payload, &headerBytes);
    return std::vector<uint8_t>(payload.begin() + headerBytes, payload.end());
  }

  AttributeBrickHeader header()
  {
    return parseAbh(sps, parsedAps(), payload, &headerBytes);
  }

  // Encodes and decodes; expects the decoder to rebuild the encoder's
  // reconstruction and returns the reconstruction.
  ZELPointSet3 roundTrip(const ZELPointSet3& input, AttributeBrickHeader abh = {})
  {
    // Encoding overwrites the cloud, so it works on a copy and leaves the input for the decoder's
    // positions.
    ZELPointSet3 rec = input;
    encode(rec, abh);
    const auto d = data();
    AttributeBrickHeader parsed = header();
    // The caller's flag replaces the parsed one, so both sides run with the same choice.
    parsed.attrInterPredFlag = abh.attrInterPredFlag;
    const ZELPointSet3 out = decode(input, d, parsed);
    if (dims() == 3)
      EXPECT_EQ(out.colors, rec.colors);
    else
      EXPECT_EQ(out.reflectances, rec.reflectances);
    // Equal attributes are not enough: contexts that differ here would make the next brick decode
    // differently.
    EXPECT_EQ(encCtx, decCtx);
    return rec;
  }
};

// n points within a cube of side `extent` above `origin`, attributes a
// smooth ramp of the position plus noise, within `bitdepth` bits.
inline ZELPointSet3
rahtCloud(uint32_t seed, int n, int extent, int bitdepth, Vec3<int32_t> origin = {0, 0, 0},
          int noise = 8)
{
  // The generator's sequence is fixed by the standard and is reduced with a plain remainder, so a
  // seed gives the same cloud everywhere. Positions are drawn independently and may repeat.
  std::mt19937 rng(seed);
  ZELPointSet3 c;
  c.setColorsPresent(true);
  c.setReflectancesPresent(true);
  c.resize(size_t(n));
  const int64_t maxv = (int64_t(1) << bitdepth) - 1;
  for (int i = 0; i < n; i++) {
    Vec3<int32_t> p;
    for (int k = 0; k < 3; k++)
      p[k] = origin[k] + int32_t(rng() % uint32_t(extent));
    c.positions[size_t(i)] = p;
    // The weighted sum is at most 6 * (extent - 1), so f stays in [0, 1): for extent 64 the
    // largest is 378 / 384.
    const double f = double(int64_t(p[0] - origin[0]) + 2 * int64_t(p[1] - origin[1])
                            + 3 * int64_t(p[2] - origin[2]))
      / (6.0 * extent);
    auto value = [&](double g) {
      // For noise 8 the remainder by 17 gives 0 to 16, shifted to -8 to 8. The sum can leave the
      // range near either end, hence the clamp.
      const int64_t v = int64_t(g * double(maxv)) + int64_t(rng() % uint32_t(2 * noise + 1))
        - noise;
      return uint16_t(std::clamp<int64_t>(v, 0, maxv));
    };
    // Braced elements are evaluated left to right, which keeps the order of the random draws
    // fixed.
    c.colors[size_t(i)] = {value(f), value(1 - f), value(f / 2)};
    c.reflectances[size_t(i)] = value(f);
  }
  return c;
}

inline double
meanAbsError(const ZELPointSet3& a, const ZELPointSet3& b, int dims)
{
  double e = 0;
  for (size_t i = 0; i < a.getPointCount(); i++) {
    if (dims == 3)
      for (int k = 0; k < 3; k++)
        e += std::abs(int(a.colors[i][k]) - int(b.colors[i][k]));
    else
      e += std::abs(int(a.reflectances[i]) - int(b.reflectances[i]));
  }
  // The maximum with 1 makes the error of two empty clouds 0 instead of a division by zero.
  return e / double(std::max<size_t>(a.getPointCount(), 1)) / dims;
}

}  // namespace zel::test
