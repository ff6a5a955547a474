/*
 * Codes the QP offsets of octree nodes, picks node QPs for the encoder, and converts positions
 * between full and quantised units. The upper bits of a QP give a shift and its low three bits a
 * step index, so eight QP units double the step; hence the caps of eight times the smallest size
 * exponent. geometryQuantization leaves its values shifted left in place and geometryScale reads
 * that layout, while quantMapValue and invQuantPosition take unshifted values. setNodeQpsRandom
 * draws from process-wide state that the reset, save and restore functions share.
 */
#include "geometry/octree/geometry_octree_qp.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace zel {

const int32_t QuantizerGeom::kQpStep[8] = {8, 9, 10, 11, 12, 13, 14, 15};
const int32_t QuantizerGeom::kQpStepRecip[8] = {
  1048576, 932068, 838861, 762601, 699051, 645278, 599186, 559241};

//============================================================================

void
encodeNodeQpOffsetsPresent(EntropyEncoderWrapper& enc, bool present)
{
  enc.encode(int(present));
}

bool
decodeNodeQpOffsetsPresent(EntropyDecoderWrapper& dec)
{
  return dec.decode();
}

// Zero costs a single flag; otherwise magnitude minus one and then the sign follow, so -3 is sent
// as 1, 2, 1. decodeQpOffset must read in this same order with the same contexts.
void
encodeQpOffset(EntropyEncoderWrapper& enc, GeometryOctreeContexts& ctx, int offset)
{
  enc.encode(offset != 0, ctx.ctxNodeQpOffset[0]);
  if (!offset)
    return;
  // Widening before the negation keeps the most negative int defined.
  const uint32_t magnitude = offset < 0 ? uint32_t(-int64_t(offset)) : uint32_t(offset);
  enc.encodeExpGolomb(magnitude - 1, 0, ctx.ctxNodeQpOffset[2]);
  enc.encode(offset < 0, ctx.ctxNodeQpOffset[1]);
}

int
decodeQpOffset(EntropyDecoderWrapper& dec, GeometryOctreeContexts& ctx)
{
  if (!dec.decode(ctx.ctxNodeQpOffset[0]))
    return 0;
  const uint32_t m = dec.decodeExpGolomb(0, ctx.ctxNodeQpOffset[2]);
  const bool negative = dec.decode(ctx.ctxNodeQpOffset[1]);
  // Any offset beyond a byte leaves the node QP range; the caller rejects
  // the result, so saturating here only keeps the arithmetic defined.
  const int magnitude = int(std::min<uint32_t>(m, 1u << 20)) + 1;
  return negative ? -magnitude : magnitude;
}

//============================================================================

int
nodeQpFromOffset(int baseQp, int offset, int multiplierLog2)
{
  const int64_t qp = int64_t(baseQp) + int64_t(offset) * (int64_t(1) << multiplierLog2);
  if (qp < 0 || qp > kMaxNodeQp)
    throw std::runtime_error(
      "geometry brick: node QP " + std::to_string(qp) + " out of range 0..127");
  return int(qp);
}

namespace {

Vec3<uint32_t>
fieldMasks(const Vec3<int>& sizeLog2)
{
  Vec3<uint32_t> m;
  // The 64-bit shift lets a size exponent of 32 give a mask of all ones.
  for (int k = 0; k < 3; k++)
    m[k] = uint32_t((uint64_t(1) << sizeLog2[k]) - 1);
  return m;
}

}  // namespace

OctreeLevelQuant
quantiseLevelWithOffsets(const Vec3<int>& nodeSizeLog2)
{
  OctreeLevelQuant q;
  q.sizeLog2 = nodeSizeLog2;
  q.masks = fieldMasks(nodeSizeLog2);
  q.idcmQp = 0;
  return q;
}

OctreeLevelQuant
quantiseLevelWithoutOffsets(
  const Vec3<int>& nodeSizeLog2, bool planarEnabled, int idcmQpBase)
{
  OctreeLevelQuant q;
  for (int k = 0; k < 3; k++)
    q.sizeLog2[k] = std::max(0, nodeSizeLog2[k] - (planarEnabled ? 1 : 0));
  q.masks = fieldMasks(q.sizeLog2);
  // With planar coding on, a node of exponents 5, 4, 6 has fields of 4, 3, 5 bits, so the cap is
  // 24: a shift of at most the narrowest field's 3 bits.
  const int m8 = 8 * std::min({q.sizeLog2[0], q.sizeLog2[1], q.sizeLog2[2]});
  q.idcmQp = std::min(m8, idcmQpBase);
  return q;
}

int
directCodingQp(int idcmQp)
{
  if (idcmQp < 0 || idcmQp > kMaxNodeQp)
    throw std::runtime_error(
      "geometry parameter set: direct coding QP " + std::to_string(idcmQp)
      + " out of range 0..127");
  return idcmQp;
}

namespace {

int
clampNodeQp(int qp, int multiplierLog2)
{
  // The largest multiple of the QP unit within range: a multiplierLog2 of 2 gives 124. Only the
  // bounds are enforced; a value between them is not rounded.
  const int maxQp = (kMaxNodeQp >> multiplierLog2) << multiplierLog2;
  return std::clamp(qp, 0, maxQp);
}

int
minComponent(const Vec3<int>& v)
{
  return std::min({v[0], v[1], v[2]});
}

// The minimal standard generator x' = 48271 x mod (2^31 - 1).
struct MinStdRand {
  uint64_t state = 1;

  void seed(int32_t s)
  {
    // Zero would map to itself for ever, so it is replaced by 1. From any other state the
    // generator stays within 1 .. 2^31 - 2, because the modulus is prime.
    state = uint64_t(int64_t(s)) % 2147483647u;
    if (state == 0)
      state = 1;
  }

  uint32_t next()
  {
    state = (state * 48271u) % 2147483647u;
    return uint32_t(state);
  }
};

struct RandomQpGenerator {
  MinStdRand rng;
  bool seeded = false;
};

RandomQpGenerator&
randomQpGenerator()
{
  static RandomQpGenerator gen;
  return gen;
}

int32_t
seedFromEnvironment()
{
  const char* s = std::getenv("SEED");
  return s ? int32_t(std::strtol(s, nullptr, 10)) : 0;
}

}  // namespace

void
resetNodeQpRandomGenerator()
{
  // The state itself stays; the next random assignment reads SEED again and overwrites it.
  randomQpGenerator().seeded = false;
}

NodeQpRandomState
saveNodeQpRandomState()
{
  return {randomQpGenerator().rng.state, randomQpGenerator().seeded};
}

void
restoreNodeQpRandomState(const NodeQpRandomState& s)
{
  // The flag must go back with the state, or a snapshot taken before the first draw would not be
  // seeded again on the second run.
  randomQpGenerator().rng.state = s.state;
  randomQpGenerator().seeded = s.seeded;
}

void
setNodeQpsUniform(
  Vec3<int> nodeSizeLog2, int baseQp, int multiplierLog2,
  ring_iterator<ZELOctree3Node> first, ring_iterator<ZELOctree3Node> last)
{
  const int m8 = 8 * minComponent(nodeSizeLog2);
  const int qp = clampNodeQp(std::min(baseQp, m8), multiplierLog2);
  for (auto it = first; it != last; ++it)
    it->qp = int8_t(qp);
}

void
setNodeQpsRandom(
  Vec3<int> nodeSizeLog2, int /*baseQp*/, int multiplierLog2,
  ring_iterator<ZELOctree3Node> first, ring_iterator<ZELOctree3Node> last)
{
  // The variable is read on every call, as a user would expect of an
  // environment setting, but only the first call seeds the sequence.
  const int32_t seed = seedFromEnvironment();
  auto& gen = randomQpGenerator();
  if (!gen.seeded) {
    gen.rng.seed(seed);
    gen.seeded = true;
  }

  const uint32_t range = uint32_t(8 * std::max(0, minComponent(nodeSizeLog2)));
  // x - 1 spans 0 .. 2147483645 and is cut into range + 1 equal buckets; draws in the incomplete
  // last bucket are repeated so that no QP is favoured. For a smallest exponent of 10, range is
  // 80, scaling 26512143 and limit 2147483583, which leaves 63 values to redraw.
  const uint32_t scaling = 2147483645u / (range + 1);
  const uint32_t limit = (range + 1) * scaling;
  // Clearing the low bits rounds each draw down to a whole QP unit.
  const uint32_t lowBits = ~0u << multiplierLog2;
  for (auto it = first; it != last; ++it) {
    uint32_t x;
    do {
      x = gen.rng.next();
    } while (x - 1 >= limit);
    const int v = int(((x - 1) / scaling) & lowBits);
    it->qp = int8_t(clampNodeQp(v, multiplierLog2));
  }
}

void
setNodeQpsByDensity(
  Vec3<int> nodeSizeLog2, int baseQp, int multiplierLog2,
  ring_iterator<ZELOctree3Node> first, ring_iterator<ZELOctree3Node> last)
{
  if (first == last)
    return;

  const int m8 = 8 * minComponent(nodeSizeLog2);
  const int qpLow = clampNodeQp(std::max(0, std::min(m8, baseQp - 8)), multiplierLog2);
  const int qpMid = clampNodeQp(std::min(m8, baseQp), multiplierLog2);
  const int qpHigh = clampNodeQp(std::min(m8, baseQp + 8), multiplierLog2);

  std::vector<uint32_t> counts;
  uint32_t total = 0;
  for (auto it = first; it != last; ++it) {
    const uint32_t n = it->end - it->start;
    counts.push_back(n);
    total += n;
  }
  // Walking the nodes from sparse to dense, t1 is the count at which the running share of points
  // passes 5%, and t2 a later one at which it passes 60%. Counts 1, 4, 15, 20 give shares 0.025,
  // 0.125, 0.5, 1, so t1 is 4 and t2 is 20: the first node gets qpHigh, the next two qpMid, the
  // last qpLow. A lone non-empty node never sets t2 and gets qpMid.
  std::sort(counts.begin(), counts.end());

  constexpr uint32_t kNone = 0xFFFFFFFFu;
  uint32_t t1 = kNone;
  uint32_t t2 = kNone;
  double sum = 0;
  for (size_t j = 0; j < counts.size(); j++) {
    sum += counts[j];
    const double share = sum / double(int32_t(total));
    if (t1 == kNone) {
      if (share > 0.05)
        t1 = counts[j];
    } else if (share > 0.6) {
      t2 = counts[j];
      break;
    }
  }

  for (auto it = first; it != last; ++it) {
    const uint32_t n = it->end - it->start;
    const int qp = n < t1 ? qpHigh : n >= t2 ? qpLow : qpMid;
    it->qp = int8_t(qp);
  }
}

//============================================================================

void
geometryQuantization(ZELPointSet3& cloud, ZELOctree3Node& node, Vec3<int> sizeLog2)
{
  const int qp = node.qp;
  const int shift = qp >> 3;
  // The reciprocal carries 20 fractional bits. For QP 12 it is 699051 >> 1 = 349525, so 30 in a
  // 5-bit field becomes 10, the step being 3 units.
  const int64_t recip = QuantizerGeom::kQpStepRecip[qp & 7] >> shift;
  for (int k = 0; k < 3; k++) {
    const uint32_t mask = uint32_t((uint64_t(1) << sizeLog2[k]) - 1);
    const int64_t vmax = int64_t(mask >> shift);
    for (uint32_t i = node.start; i < node.end; i++) {
      const uint32_t p = uint32_t(cloud[i][k]);
      int64_t v = (int64_t(p & mask) * recip + (1 << 19)) >> 20;
      v = std::clamp<int64_t>(v, 0, vmax);
      // The value goes back shifted left, 10 as 20 in that case, and the bits above the field are
      // kept. The clamp to vmax stops rounding from carrying into them.
      cloud[i][k] = int32_t((uint32_t(v) << shift) | (p & ~mask));
    }
  }
}

void
geometryScale(ZELPointSet3& cloud, ZELOctree3Node& node, Vec3<int> sizeLog2)
{
  const int qp = node.qp;
  // QP 0 scales by a step of one: every position stays as it is.
  if (qp == 0 && QuantizerGeom::kQpStep[0] == 8)
    return;
  const int shift = qp >> 3;
  const int64_t step = int64_t(QuantizerGeom::kQpStep[qp & 7]) << shift;
  for (int k = 0; k < 3; k++) {
    const uint32_t mask = uint32_t((uint64_t(1) << sizeLog2[k]) - 1);
    for (uint32_t i = node.start; i < node.end; i++) {
      const uint32_t p = uint32_t(cloud[i][k]);
      const int64_t u = (p & mask) >> shift;
      // Adding 4 rounds the division by eight: at QP 12, a stored 20 gives u = 10 and (10 * 24 +
      // 4) >> 3 = 30.
      const int64_t v = std::clamp<int64_t>((u * step + 4) >> 3, 0, mask);
      cloud[i][k] = int32_t((p & ~mask) | uint32_t(v));
    }
  }
}

int32_t
quantMapValue(int qp, uint32_t mask, int32_t v)
{
  if (!qp)
    return v;
  const int shift = qp >> 3;
  const int64_t step = int64_t(QuantizerGeom::kQpStep[qp & 7]) << shift;
  // Only the low bits left after the shift are scaled; the bits above them move up by the shift.
  // At QP 12 with mask 31, v = 42 splits into 32 and u = 10, which become 64 and 30, giving 94.
  const uint32_t u = uint32_t(v) & (mask >> shift);
  const int64_t s = std::clamp<int64_t>((int64_t(u) * step + 4) >> 3, 0, mask);
  return int32_t(((uint32_t(v) ^ u) << shift) | uint32_t(s));
}

Vec3<int>
invQuantPosition(int qp, Vec3<uint32_t> masks, const Vec3<int>& pos)
{
  Vec3<int> out;
  for (int k = 0; k < 3; k++)
    out[k] = quantMapValue(qp, masks[k], pos[k]);
  return out;
}

}  // namespace zel
