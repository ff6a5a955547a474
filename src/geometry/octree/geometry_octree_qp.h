#pragma once

#include <cstdint>

#include "core/PointSet3.h"
#include "core/Vec3.h"
#include "entropy/entropydirac.h"
#include "geometry/octree/geometry_octree.h"
#include "geometry/octree/geometry_octree_contexts.h"

namespace zel {

// Geometry quantiser constants, shared with predictive geometry.  QP q is a
// step of (8 + q mod 8) << (q >> 3) eighths of a position unit.
struct QuantizerGeom {
  static const int32_t kQpStep[8];
  static const int32_t kQpStepRecip[8];  // round(2^23 / (8 + k))
};

// Largest node QP the walks accept: a node QP lives in a signed byte.
constexpr int kMaxNodeQp = 127;

// The node-QP offsets syntax: presence flag of a level and one offset per
// node of that level.
void encodeNodeQpOffsetsPresent(EntropyEncoderWrapper& enc, bool present);
bool decodeNodeQpOffsetsPresent(EntropyDecoderWrapper& dec);
void encodeQpOffset(EntropyEncoderWrapper& enc, GeometryOctreeContexts& ctx, int offset);
int decodeQpOffset(EntropyDecoderWrapper& dec, GeometryOctreeContexts& ctx);

// The decoder's QP of a node at the QP level, computed in full precision;
// throws when it leaves 0 .. 127.
int nodeQpFromOffset(int baseQp, int offset, int multiplierLog2);

// The quantisation in force below a level.  sizeLog2 is the per-axis size
// of the quantised field (the encoder's sq), masks its bits, idcmQp the QP
// of directly coded nodes (0: a node keeps its own).
struct OctreeLevelQuant {
  Vec3<int> sizeLog2{0, 0, 0};
  Vec3<uint32_t> masks{~0u, ~0u, ~0u};
  int idcmQp = 0;
};

// The level that carries the node QP offsets.
OctreeLevelQuant quantiseLevelWithOffsets(const Vec3<int>& nodeSizeLog2);

// A level above it.  idcmQpBase is (positionIdcmQpOffset + positionBaseQp)
// << positionQpMultiplierLog2.  The resulting direct-coding QP may lie
// outside the node QP range: only a node that takes it makes it wrong.
OctreeLevelQuant quantiseLevelWithoutOffsets(
  const Vec3<int>& nodeSizeLog2, bool planarEnabled, int idcmQpBase);

// The QP a directly coded node takes from a level's idcmQp (not 0); throws
// when it leaves 0 .. 127.
int directCodingQp(int idcmQp);

// The encoder's node-QP choices for the nodes [first, last) of a level.
// Every QP set lies in 0 .. (127 >> multiplierLog2) << multiplierLog2, so
// that its offset from the base QP is a whole number of QP units.
using SetNodeQpsFn = void (*)(
  Vec3<int> nodeSizeLog2, int baseQp, int multiplierLog2,
  ring_iterator<ZELOctree3Node> first, ring_iterator<ZELOctree3Node> last);

void setNodeQpsUniform(
  Vec3<int> nodeSizeLog2, int baseQp, int multiplierLog2,
  ring_iterator<ZELOctree3Node> first, ring_iterator<ZELOctree3Node> last);
void setNodeQpsRandom(
  Vec3<int> nodeSizeLog2, int baseQp, int multiplierLog2,
  ring_iterator<ZELOctree3Node> first, ring_iterator<ZELOctree3Node> last);
void setNodeQpsByDensity(
  Vec3<int> nodeSizeLog2, int baseQp, int multiplierLog2,
  ring_iterator<ZELOctree3Node> first, ring_iterator<ZELOctree3Node> last);

// The random QPs come from one generator for the whole process, seeded
// from the environment variable SEED on first use.  Tests restart it.
void resetNodeQpRandomGenerator();

// The generator's position, for a caller that runs the walk twice and must
// draw the same QPs both times.
struct NodeQpRandomState {
  uint64_t state = 1;
  bool seeded = false;
};
NodeQpRandomState saveNodeQpRandomState();
void restoreNodeQpRandomState(const NodeQpRandomState& s);

// The encoder's quantisation of a node's points with the node's QP, and
// the reconstruction of the quantised values.
void geometryQuantization(ZELPointSet3& cloud, ZELOctree3Node& node, Vec3<int> sizeLog2);
void geometryScale(ZELPointSet3& cloud, ZELOctree3Node& node, Vec3<int> sizeLog2);

// The decoder's reconstruction of a position given in quantised units.
Vec3<int> invQuantPosition(int qp, Vec3<uint32_t> masks, const Vec3<int>& pos);

// The quantised-unit value v mapped to full units under qp and mask (the
// same mapping as invQuantPosition, on one coordinate).
int32_t quantMapValue(int qp, uint32_t mask, int32_t v);

}  // namespace zel
