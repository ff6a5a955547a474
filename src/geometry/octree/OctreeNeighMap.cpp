/*
 * Turns the occupancy around an octree node into context keys for coding its eight children one
 * after another. A block of the tree is held in an atlas with two byte maps in Morton order: the
 * occupancy of parent cells, loaded from the node queue when the block changes, and that of nodes
 * already coded, stored as coding proceeds. For each node a 27-bit mask of its 3x3x3 neighbourhood
 * is built from the parent bytes, and face, edge and adjacency patterns are taken from it. Eight
 * builders, one per child, then pack such fields with the children decided so far into a pair of
 * indices.
 */
#include "geometry/octree/OctreeNeighMap.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zel {

// Constant expressions, so that the masks below can be made from them.
extern constexpr int LUTdx[20] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
// The three arrays are read together, entry i giving the offset of neighbour i. The entries run in
// ascending mask order, which edgesOf() depends on: entry 8 is (0, -1, -1), mask bit 9, and entry
// 19 is (1, 1, 1), mask bit 26.
extern constexpr int LUTdy[20] = {-1, -1, -1, 0, 0, 1, 1, 1, -1, -1, 1, 1, -1, -1, -1, 0, 0, 1, 1, 1};
extern constexpr int LUTdz[20] = {-1, 0, 1, -1, 1, -1, 0, 1, -1, 1, -1, 1, -1, 0, 1, -1, 1, -1, 0, 1};

// Nine of the twelve edge neighbours; the other three have no positive offset, and their coded
// occupancy is read instead. The order fixes bits 0 to 8 of neighPatternExt.
extern constexpr int LUTLineardx[9] = {1, 1, 1, 1, 0, 0, 0, -1, -1};
extern constexpr int LUTLineardy[9] = {1, 0, 0, -1, 1, 1, -1, 1, 0};
extern constexpr int LUTLineardz[9] = {0, 1, -1, 0, 1, -1, 1, 0, 1};

// Number of set bits in a value from 0 to 15; larger values must be masked first.
const int LUTNN[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

//============================================================================

void
PagedBytes::reset(uint32_t numCells)
{
  // Every table entry starts on page 0, which is all zeros and which newPage() never hands out.
  // The minimum of one entry keeps the table usable for zero cells.
  table_.assign(size_t(std::max<uint32_t>(numCells >> kPageLog2, 1)), 0);
  pages_.assign(size_t(1) << kPageLog2, 0);
  tableUsed_.clear();
  freePages_.clear();
}

uint16_t
PagedBytes::newPage()
{
  uint16_t page;
  if (!freePages_.empty()) {
    page = freePages_.back();
    freePages_.pop_back();
    // Recycled pages are zeroed here rather than in clear(), so clearing costs only the table
    // entries in use.
    std::memset(pages_.data() + (size_t(page) << kPageLog2), 0, size_t(1) << kPageLog2);
  } else {
    page = uint16_t(pages_.size() >> kPageLog2);
    // Growing may move the whole store, so pointers into pages_ do not survive a call. Page
    // numbers are 16 bits wide, which bounds the store at 65536 pages.
    pages_.resize(pages_.size() + (size_t(1) << kPageLog2), 0);
  }
  return page;
}

void
PagedBytes::clear()
{
  // tableUsed_ must name an entry once only: a second visit would find 0 there and put the shared
  // zero page on the free list.
  for (uint32_t t : tableUsed_) {
    freePages_.push_back(table_[t]);
    table_[t] = 0;
  }
  tableUsed_.clear();
}

void
MortonMap3D::resize(int cubeSizeLog2, bool withChildOccupancy)
{
  cubeSizeLog2_ = cubeSizeLog2;
  cubeSize_ = 1 << cubeSizeLog2;
  // A log2 size of 4 gives 16 x 16 x 16 = 4096 cells; 10 is the largest that keeps this shift
  // below 32.
  numCells_ = uint32_t(1) << (3 * cubeSizeLog2);
  withChildOccupancy_ = withChildOccupancy;
  parents_.reset(numCells_);
  children_.reset(withChildOccupancy ? numCells_ : 0);
}

void
MortonMap3D::clear()
{
  parents_.clear();
  children_.clear();
}

//============================================================================

namespace {

// Which axes the previous level split: bit 2 is x, bit 1 y, bit 0 z. An axis that was not split
// has the same coordinate in parent and node, so it is neither shifted nor given a child bit.
struct LevelAxes {
  int sx, sy, sz;

  explicit LevelAxes(int codedAxesPrevLvl)
    : sx((codedAxesPrevLvl >> 2) & 1)
    , sy((codedAxesPrevLvl >> 1) & 1)
    , sz(codedAxesPrevLvl & 1)
  {}

  // The parent cell of a node at local coordinates (x, y, z).
  uint32_t cell(int x, int y, int z) const
  {
    return MortonMap3D::morton(x >> sx, y >> sy, z >> sz);
  }

  // The node's bit in its parent's occupancy byte.
  int childIdx(int x, int y, int z) const
  {
    // With all axes split, node (5, 2, 3) lies in parent cell (2, 1, 1) as child 4 + 0 + 1 = 5.
    return ((x & sx) << 2) | ((y & sy) << 1) | (z & sz);
  }
};

// The bit of offset (dx, dy, dz) in a mask of the 3x3x3 neighbourhood.
constexpr int
aroundBit(int dx, int dy, int dz)
{
  return 9 * (dx + 1) + 3 * (dy + 1) + (dz + 1);
}

template <size_t N>
constexpr std::array<int, N>
aroundBits(const int (&dx)[N], const int (&dy)[N], const int (&dz)[N])
{
  std::array<int, N> b{};
  for (size_t i = 0; i < N; i++)
    b[i] = aroundBit(dx[i], dy[i], dz[i]);
  return b;
}

// Where the 20 edge and corner neighbours and the nine edge neighbours of
// the extended pattern sit in a neighbourhood mask.
constexpr auto kEdgeBits = aroundBits(LUTdx, LUTdy, LUTdz);
constexpr auto kLinearBits = aroundBits(LUTLineardx, LUTLineardy, LUTLineardz);

// The 20 edge and corner bits of a neighbourhood mask in table order: the
// table runs in the mask's own order and leaves out the node and its six
// faces (bits 4, 10, 12, 13, 14, 16 and 22), so the bits close up in runs.
constexpr uint32_t
edgesOf(uint32_t m)
{
  // Each run moves down by the number of dropped bits below it: bits 5 to 9 by one, 11 by two, 15
  // by five, 17 to 21 by six and 23 to 26 by seven.
  return (m & 0xf) | ((m >> 1) & 0x1f0) | ((m >> 2) & 0x200) | ((m >> 5) & 0x400)
    | ((m >> 6) & 0xf800) | ((m >> 7) & 0xf0000);
}

constexpr bool
edgesOfFollowsTheTable()
{
  for (int i = 0; i < 20; i++)
    if (edgesOf(uint32_t(1) << kEdgeBits[size_t(i)]) != uint32_t(1) << i)
      return false;
  for (int b : {4, 10, 12, 13, 14, 16, 22})
    if (edgesOf(uint32_t(1) << b))
      return false;
  return true;
}
// Stops the build if the offset tables are reordered without the shifts in edgesOf().
static_assert(edgesOfFollowsTheTable());

// The 3x3x3 neighbourhood of a node at local (x, y, z) in the atlas:
// which neighbours are occupied (positions outside the block count as
// empty), and the cells of the neighbours at offsets -1 and 0, whose coded
// occupancy the patterns read.
// An occupancy byte spread over a 4x4x4 cube of bits (bit 16 X + 4 Y + Z),
// child (cx, cy, cz) at X = cx, Y = cy, Z = cz.
constexpr std::array<uint64_t, 256>
makeSpread()
{
  // Byte 0x81 holds children 0 and 7, which become bit 0 and bit 16 + 4 + 1 = 21.
  std::array<uint64_t, 256> t{};
  for (int b = 0; b < 256; b++)
    for (int i = 0; i < 8; i++)
      if ((b >> i) & 1)
        t[size_t(b)] |= uint64_t(1) << (16 * ((i >> 2) & 1) + 4 * ((i >> 1) & 1) + (i & 1));
  return t;
}

constexpr auto kSpread = makeSpread();

// Both ways of filling occupied give the same mask; the first needs at most eight atlas reads but
// works only when every axis was split. ownCell holds, per axis, the Morton bits of the node's
// coordinate minus one and of the coordinate itself; one entry per axis ORed together addresses a
// node cell.
struct Neighbourhood {
  uint32_t occupied = 0;  // bit aroundBit(dx, dy, dz)
  uint32_t ownCell[3][2];

  Neighbourhood(const MortonMap3D& atlas, const LevelAxes& ax, int x, int y, int z)
  {
    static const uint32_t* const kTables[3] = {kMortonCode256X, kMortonCode256Y, kMortonCode256Z};
    const int pos[3] = {x, y, z};
    for (int k = 0; k < 3; k++)
      for (int d = 0; d < 2; d++) {
        const int v = pos[k] + d - 1;
        // At coordinate 0 the lower neighbour lies outside, and index 0 merely keeps the lookup
        // valid. Callers therefore test the occupied mask before reading that neighbour's
        // occupancy.
        ownCell[k][d] = kTables[k][v >= 0 ? v : 0];
      }
    if (ax.sx && ax.sy && ax.sz)
      fromParentCube(atlas, pos);
    else
      fromEachNeighbour(atlas, ax, pos);
  }

  // Parents that split every axis: the 3x3x3 neighbourhood lies in the
  // 2x2x2 parents around the node, whose bytes make a 4x4x4 cube of
  // children.
  void fromParentCube(const MortonMap3D& atlas, const int pos[3])
  {
    static const uint32_t* const kTables[3] = {kMortonCode256X, kMortonCode256Y, kMortonCode256Z};
    const int parents = atlas.cubeSize() >> 1;
    // Per axis: the Morton bits of the lower and upper parent (where they
    // lie inside the block) and the neighbour at offset -1, in cube units.
    uint32_t bits[3][2];
    bool inside[3][2];
    int at[3];
    for (int k = 0; k < 3; k++) {
      // The two parents cover the four nodes from 2 * base on. Position 6 gives base 2, nodes 4 to
      // 7, with its lower neighbour 5 at index 1; position 7 gives base 3, nodes 6 to 9, with 6 at
      // index 0.
      const int o = pos[k] & 1;
      const int base = (pos[k] >> 1) - 1 + o;  // the lower of the two parents
      at[k] = 1 - o;
      inside[k][0] = base >= 0;
      inside[k][1] = base + 1 < parents;
      bits[k][0] = inside[k][0] ? kTables[k][base] : 0;
      bits[k][1] = kTables[k][base + 1];
    }
    uint64_t cube = 0;
    for (int a = 0; a < 2; a++) {
      if (!inside[0][a])
        continue;
      for (int b = 0; b < 2; b++) {
        if (!inside[1][b])
          continue;
        const uint32_t cellXY = bits[0][a] | bits[1][b];
        // A step to the next parent is two children: 2 * 16 bits along x, 2 * 4 along y and 2
        // along z.
        const int shiftXY = 32 * a + 8 * b;
        if (inside[2][0])
          cube |= kSpread[atlas.get(cellXY | bits[2][0])] << shiftXY;
        if (inside[2][1])
          cube |= kSpread[atlas.get(cellXY | bits[2][1])] << (shiftXY + 2);
      }
    }
    // Brings offset (-1, -1, -1) down to bit 0; each run of three z bits then moves from the
    // cube's 16 and 4 spacing to the mask's 9 and 3.
    const uint64_t c = cube >> (16 * at[0] + 4 * at[1] + at[2]);
    for (int dx = 0; dx < 3; dx++)
      for (int dy = 0; dy < 3; dy++)
        occupied |= uint32_t((c >> (16 * dx + 4 * dy)) & 7) << (9 * dx + 3 * dy);
  }

  // Any parents: every neighbour on its own.
  void fromEachNeighbour(const MortonMap3D& atlas, const LevelAxes& ax, const int pos[3])
  {
    static const uint32_t* const kTables[3] = {kMortonCode256X, kMortonCode256Y, kMortonCode256Z};
    const int c = atlas.cubeSize();
    const int split[3] = {ax.sx, ax.sy, ax.sz};
    // Per axis and offset: inside the block, the Morton bits of the parent
    // cell, and the node's bit in its parent's byte.
    bool inside[3][3];
    uint32_t parentCell[3][3];
    int childBit[3][3];
    for (int k = 0; k < 3; k++)
      for (int d = 0; d < 3; d++) {
        const int v = pos[k] + d - 1;
        inside[k][d] = v >= 0 && v < c;
        // Outside positions use coordinate 0 to keep the lookup valid and are skipped below. On a
        // split x axis, coordinate 5 gives parent 2 and child bit 4; unsplit, it gives parent 5
        // and child bit 0.
        const int w = inside[k][d] ? v : 0;
        parentCell[k][d] = kTables[k][w >> split[k]];
        childBit[k][d] = (w & split[k]) << (2 - k);
      }
    for (int dx = 0; dx < 3; dx++) {
      if (!inside[0][dx])
        continue;
      for (int dy = 0; dy < 3; dy++) {
        if (!inside[1][dy])
          continue;
        const uint32_t cellXY = parentCell[0][dx] | parentCell[1][dy];
        const int bitXY = childBit[0][dx] | childBit[1][dy];
        for (int dz = 0; dz < 3; dz++) {
          if (!inside[2][dz])
            continue;
          const uint32_t b = (atlas.get(cellXY | parentCell[2][dz]) >> (bitXY | childBit[2][dz])) & 1;
          occupied |= b << (9 * dx + 3 * dy + dz);
        }
      }
    }
  }

  bool at(int dx, int dy, int dz) const { return (occupied >> aroundBit(dx, dy, dz)) & 1; }

  // The coded occupancy of a neighbour at offsets -1 or 0 inside the block.
  uint8_t childOccupancy(const MortonMap3D& atlas, int dx, int dy, int dz) const
  {
    return atlas.getChildOcc(ownCell[0][dx + 1] | ownCell[1][dy + 1] | ownCell[2][dz + 1]);
  }
};

}  // namespace

// Reloads the parent map when the current node enters another block of the atlas size. The nodes
// of that block must lie together at the front of the queue, as the scan stops at the first one
// outside it. An equal origin returns at once, so a caller starting a new level must first give
// atlasOrigin a value no block has, or the old level's contents stay in use.
void
updateGeometryOccupancyAtlas(
  const Vec3<int>& currentPosition, int codedAxesPrevLvl,
  ringbuf<ZELOctree3Node>& fifo,
  const ring_iterator<ZELOctree3Node>& fifoCurrLvlEnd, MortonMap3D* atlas,
  Vec3<int>* atlasOrigin)
{
  const int L = atlas->cubeSizeLog2();
  const int mask = atlas->cubeSize() - 1;
  const Vec3<int> origin = currentPosition >> L;
  if (origin == *atlasOrigin)
    return;
  *atlasOrigin = origin;
  atlas->clear();

  const LevelAxes ax(codedAxesPrevLvl);
  for (auto it = fifo.begin(); it != fifoCurrLvlEnd; ++it) {
    if ((it->pos >> L) != origin)
      break;
    if (!it->siblingOccupancy)
      continue;
    // The low bits are the position within the block: with a log2 size of 4, x = 35 is block 2,
    // local 3.
    const uint32_t cell = ax.cell(it->pos[0] & mask, it->pos[1] & mask, it->pos[2] & mask);
    atlas->set(cell, it->siblingOccupancy);
  }
}

// Stores the occupancy under the node's own cell, not its parent's, for nodes coded later to read.
// The mask drops the block part of the position, so the atlas must already stand on this node's
// block.
void
updateGeometryOccupancyAtlasOccChild(
  const Vec3<int>& position, uint8_t childOccupancy, MortonMap3D* atlas)
{
  const int mask = atlas->cubeSize() - 1;
  atlas->setChildOcc(
    MortonMap3D::morton(position[0] & mask, position[1] & mask, position[2] & mask),
    childOccupancy);
}

GeometryNeighPattern
makeGeometryNeighPattern(
  bool adjacentChildContextualization, const Vec3<int>& position,
  int codedAxesPrevLvl, const MortonMap3D& atlas,
  const bool& extendedNeighbourhood)
{
  GeometryNeighPattern gnp;
  const int mask = atlas.cubeSize() - 1;
  const LevelAxes ax(codedAxesPrevLvl);
  const Neighbourhood nh(atlas, ax, position[0] & mask, position[1] & mask, position[2] & mask);
  auto occ = [&](int dx, int dy, int dz) { return int(nh.at(dx, dy, dz)); };

  // Bits 0 to 5 are +x, -x, -y, +y, -z, +z; the y pair runs the other way round from x and z.
  gnp.neighbourPattern = uint8_t(
    occ(1, 0, 0) | occ(-1, 0, 0) << 1 | occ(0, -1, 0) << 2 | occ(0, 1, 0) << 3
    | occ(0, 0, -1) << 4 | occ(0, 0, 1) << 5);

  gnp.neighb20 = edgesOf(nh.occupied);
  // The children of the -x-z, -y-z and -x-y edge neighbours that touch the
  // node, where the atlas holds coded occupancy.
  if (nh.at(-1, 0, -1)) {
    // The children that touch the node have x and z both 1, numbers 5 and 7, and go to bits 0 and
    // 1. The next two cases put children 3 and 7 in bits 2 and 3, and 6 and 7 in bits 4 and 5.
    const int o = nh.childOccupancy(atlas, -1, 0, -1);
    gnp.touchEdges |= uint8_t(((o >> 5) & 1) | ((o >> 6) & 2));
  }
  if (nh.at(0, -1, -1)) {
    const int o = nh.childOccupancy(atlas, 0, -1, -1);
    gnp.touchEdges |= uint8_t((((o >> 3) & 1) | ((o >> 6) & 2)) << 2);
  }
  if (nh.at(-1, -1, 0)) {
    const int o = nh.childOccupancy(atlas, -1, -1, 0);
    gnp.touchEdges |= uint8_t((((o >> 6) & 1) | ((o >> 6) & 2)) << 4);
  }

  if (!adjacentChildContextualization)
    return gnp;

  if (gnp.neighbourPattern) {
    // Only the faces at negative offsets are read, which are the ones ownCell can address.
    if (gnp.neighbourPattern & 2)
      gnp.adjNeighOcc[0] = nh.childOccupancy(atlas, -1, 0, 0);
    if (gnp.neighbourPattern & 4)
      gnp.adjNeighOcc[1] = nh.childOccupancy(atlas, 0, -1, 0);
    if (gnp.neighbourPattern & 16)
      gnp.adjNeighOcc[2] = nh.childOccupancy(atlas, 0, 0, -1);
  }

  if (!extendedNeighbourhood)
    return gnp;

  static const int kEdge[4][3] = {{-1, -1, 0}, {-1, 0, -1}, {0, -1, -1}, {-1, -1, -1}};
  for (int i = 0; i < 4; i++) {
    if (occ(kEdge[i][0], kEdge[i][1], kEdge[i][2]))
      gnp.adjEdgeOcc[i] = nh.childOccupancy(atlas, kEdge[i][0], kEdge[i][1], kEdge[i][2]);
  }

  // Any coded occupancy found makes the extended pattern unnecessary; it is built only when all
  // seven bytes are zero.
  gnp.adjacencyKnown = gnp.adjNeighOcc[0] || gnp.adjNeighOcc[1] || gnp.adjNeighOcc[2]
    || gnp.adjEdgeOcc[0] || gnp.adjEdgeOcc[1] || gnp.adjEdgeOcc[2]
    || gnp.adjEdgeOcc[3];
  if (gnp.adjacencyKnown)
    return gnp;

  const int np = gnp.neighbourPattern;
  // Bits 9, 10 and 11 are the +z, +y and +x faces, so a pattern of 0x28 contributes 0x600. The
  // nine edge neighbours fill the bits below.
  int ext = ((np >> 5) & 1) << 9 | ((np >> 3) & 1) << 10 | (np & 1) << 11;
  for (int i = 0; i < 9; i++)
    ext |= int((nh.occupied >> kLinearBits[size_t(i)]) & 1) << i;
  gnp.neighPatternExt = uint16_t(ext);
  return gnp;
}

// Finds the face neighbours among the siblings alone by flipping one axis bit of the child number,
// with the bit layout of neighbourPattern. Child 5 with sibling occupancy 0x32 finds sibling 1 at
// -x and sibling 4 at -z but not sibling 7, giving 2 + 16 = 18.
int
neighPatternFromOccupancy(int childIdx, int siblingOccupancy)
{
  int pattern = 0;
  if ((siblingOccupancy >> (childIdx ^ 4)) & 1)
    pattern |= childIdx & 4 ? 2 : 1;
  if ((siblingOccupancy >> (childIdx ^ 2)) & 1)
    pattern |= childIdx & 2 ? 4 : 8;
  if ((siblingOccupancy >> (childIdx ^ 1)) & 1)
    pattern |= childIdx & 1 ? 16 : 32;
  return pattern;
}

//============================================================================
// Per-child keys.  Each builder packs fields of the neighbourhood and the
// bits decided so far into one word W, split into ctx1 (low bits) and ctx2.

namespace {

inline int bit(int v, int k) { return (v >> k) & 1; }
inline int nbit(int v, int k) { return 1 - ((v >> k) & 1); }
inline int isZero(int v) { return v == 0; }

// Position of the highest set bit, counted from 1; 0 for 0.
inline int highBitPos(int v)
{
  // The value 6 gives 3. Negative values must not be passed, as shifting them right never reaches
  // 0.
  int p = 0;
  while (v) {
    p++;
    v >>= 1;
  }
  return p;
}

}  // namespace

// Key for child 0, before any child is decided. As in all eight builders, W is laid out in one of
// two ways and sparse tells which; the two ranges of keys overlap, so the flag has to stay with
// them. Fields within a case must not share bits, and both coding directions must build the same
// W. The outputs are ctx2 first, then ctx1, and swapping them would compile unnoticed.
void
makeGeometryAdvancedNeighPattern0(
  OctreeNeighours& n, int /*codedBits*/, int& ctx2, int& ctx1, bool& sparse)
{
  const int X = n.touchX, Y = n.touchY, Z = n.touchZ;
  const int AX = n.adjOccX, AY = n.adjOccY, AZ = n.adjOccZ, AA = n.adjOccAny;
  const int E = n.touchEdges, P = n.facesPositive, N = n.facesNegative;
  const int nb = n.neighb20;
  const int count = LUTNN[X] + LUTNN[Y] + LUTNN[Z];
  sparse = count < 2;
  int W = 0;

  if (sparse) {
    W |= bit(nb, 1) << 10 | bit(nb, 3) << 9 | bit(nb, 8) << 8 | bit(nb, 0) << 7;
    W |= bit(nb, 18) << 2 | bit(nb, 19) << 1 | bit(nb, 11);
    // Bits 14 and 15 name the axis of the single contact: 0 none, 1 X, 2 Y, 3 Z. With X = 1 and N
    // = 1, bits 14, 12 and 11 are set, so ctx2 is 5.
    if (count == 0)
      W |= N << 11;
    else if (X)
      W |= 1 << 14 | nbit(X, 0) << 13 | nbit(N, 2) << 12 | nbit(N, 1) << 11;
    else if (Y)
      W |= 1 << 15 | nbit(Y, 0) << 13 | nbit(N, 2) << 12 | nbit(N, 0) << 11;
    else
      W |= 1 << 15 | 1 << 14 | nbit(Z, 0) << 13 | nbit(N, 1) << 12 | nbit(N, 0) << 11;

    // Bit k of adjOccAny decides for child k whether bit k of the three adjacency bytes enters the
    // key as it is. Otherwise coarser tests of other bits take that place, with the leading flag
    // left at 0.
    if (N && (AA & 1))
      W |= 1 << 6 | bit(AZ, 0) << 5 | bit(AY, 0) << 4 | bit(AX, 0) << 3;
    else if (N) {
      W |= isZero(E) << 5;
      W |= ((bit(AX, 2) || bit(AY, 1)) ? 1 : bit(AZ, 2)) << 4;
      W |= ((bit(AX, 1) || bit(AY, 4)) ? 1 : bit(AZ, 4)) << 3;
    } else {
      W |= isZero(E & 0x30) << 6 | isZero(E & 0xc) << 5 | isZero(E & 0x3) << 4;
    }
    ctx1 = W & 0xfff;
    ctx2 = W >> 12;
    return;
  }

  // Bits 16 to 18 tell the cases apart: 4 for all three axes, 5 for X and Z, 7 for X and Y, 6 for
  // Y and Z, and 0, 1, 2 for X, Y, Z alone. An axis on its own has at least two contacts here, as
  // fewer would be sparse.
  if (X && Y && Z) {
    W |= 1 << 18 | bit(Z, 0) << 15 | bit(Y, 0) << 14 | bit(X, 0) << 13;
    W |= bit(Z, 2) << 12 | bit(Z, 1) << 11 | bit(Y, 2) << 10 | bit(Y, 1) << 9;
    W |= bit(X, 2) << 8 | bit(X, 1) << 7 | P << 4;
    W |= bit(nb, 8) << 3 | bit(nb, 3) << 2 | bit(nb, 1) << 1 | bit(nb, 0);
  } else {
    if (X && Z) {
      W |= 1 << 18 | 1 << 16 | bit(Z, 0) << 15 | bit(X, 0) << 14;
      W |= bit(Z, 2) << 13 | bit(Z, 1) << 12 | bit(X, 2) << 11 | bit(X, 1) << 10;
      W |= nbit(Z, 3) << 9 | nbit(X, 3) << 8 | nbit(P, 1) << 7;
    } else if (X && Y) {
      W |= 1 << 18 | 1 << 17 | 1 << 16 | bit(Y, 0) << 15 | bit(X, 0) << 14;
      W |= bit(Y, 2) << 13 | bit(Y, 1) << 12 | bit(X, 2) << 11 | bit(X, 1) << 10;
      W |= nbit(Y, 3) << 9 | nbit(X, 3) << 8 | nbit(P, 2) << 7;
    } else if (Y && Z) {
      W |= 1 << 18 | 1 << 17 | bit(Z, 0) << 15 | bit(Y, 0) << 14;
      W |= bit(Z, 2) << 13 | bit(Z, 1) << 12 | bit(Y, 2) << 11 | bit(Y, 1) << 10;
      W |= nbit(Z, 3) << 9 | nbit(Y, 3) << 8 | nbit(P, 0) << 7;
    } else if (X) {
      W |= bit(X, 0) << 15 | bit(X, 2) << 14 | bit(X, 1) << 13 | nbit(X, 3) << 12;
      W |= bit(E, 3) << 11 | bit(E, 2) << 10 | P << 7;
    } else if (Y) {
      W |= 1 << 16 | bit(Y, 0) << 15 | bit(Y, 2) << 14 | bit(Y, 1) << 13 | nbit(Y, 3) << 12;
      W |= bit(E, 1) << 11 | bit(E, 0) << 10 | P << 7;
    } else {
      W |= 1 << 17 | bit(Z, 0) << 15 | bit(Z, 2) << 14 | bit(Z, 1) << 13 | nbit(Z, 3) << 12;
      W |= bit(E, 5) << 11 | bit(E, 4) << 10 | P << 7;
    }
    W |= bit(nb, 8) << 6 | bit(nb, 3) << 5 | bit(nb, 1) << 4 | bit(nb, 0) << 3;
    W |= bit(nb, 18) << 2 | bit(nb, 19) << 1 | bit(nb, 11);
  }
  ctx1 = W & 0x1fff;
  ctx2 = W >> 13;
}

// Key for child 1, with child 0 decided in bit 0 of C. Sparse here means no contact in Y, whatever
// X and Z hold. The sparse word splits after 12 bits, the dense one after 13.
void
makeGeometryAdvancedNeighPattern1(
  OctreeNeighours& n, int C, int& ctx2, int& ctx1, bool& sparse)
{
  const int X = n.touchX, Y = n.touchY, Z = n.touchZ;
  const int AX = n.adjOccX, AY = n.adjOccY, AZ = n.adjOccZ, AA = n.adjOccAny;
  const int E = n.touchEdges, P = n.facesPositive;
  const int nb = n.neighb20;
  sparse = Y == 0;
  int W = 0;

  if (sparse) {
    W |= bit(C, 0) << 18 | nbit(X, 1) << 17 | nbit(P, 2) << 16 | nbit(X, 0) << 15;
    W |= nbit(X, 3) << 14 | nbit(X, 2) << 13 | bit(P, 0) << 12 | bit(nb, 1) << 11;
    W |= bit(nb, 4) << 10 | bit(nb, 9) << 9 | bit(nb, 2) << 8 | isZero(Z) << 3;
    W |= bit(nb, 11) << 2 | bit(nb, 16) << 1 | bit(nb, 19);
    if (AA & 2)
      W |= 1 << 7 | nbit(AZ, 1) << 6 | nbit(AY, 1) << 5 | nbit(AX, 1) << 4;
    else {
      W |= isZero(E & 0x35) << 6;
      W |= (bit(AX, 3) ? 1 : bit(AY, 5)) << 5;
      W |= (bit(AX, 0) ? 1 : bit(AY, 0)) << 4;
    }
    ctx1 = W & 0xfff;
    ctx2 = W >> 12;
    return;
  }

  W |= bit(C, 0) << 18 | nbit(Y, 1) << 17 | bit(nb, 11) << 2 | bit(nb, 16) << 1 | bit(nb, 19);
  // Bit 16 separates the two dense layouts; without X contacts its room goes to adjacency bits.
  if (X) {
    W |= nbit(X, 1) << 15 | nbit(P, 2) << 14 | nbit(Y, 0) << 13 | nbit(Y, 3) << 12;
    W |= nbit(X, 0) << 11 | nbit(X, 3) << 10 | nbit(Y, 2) << 9 | nbit(X, 2) << 8;
    W |= bit(P, 0) << 7 | bit(nb, 9) << 6 | bit(nb, 4) << 5 | bit(nb, 1) << 4 | bit(nb, 2) << 3;
  } else {
    W |= 1 << 16 | nbit(P, 2) << 15 | nbit(Y, 0) << 14 | nbit(Y, 3) << 13 | nbit(Y, 2) << 12;
    W |= bit(nb, 9) << 11 | bit(nb, 4) << 10 | bit(nb, 1) << 9 | bit(nb, 2) << 8;
    W |= nbit(AZ, 1) << 7 | nbit(AY, 1) << 6 | nbit(AX, 1) << 5 | bit(P, 1) << 4 | bit(P, 0) << 3;
  }
  ctx1 = W & 0x1fff;
  ctx2 = W >> 13;
}

// Key for child 2, built like that of child 1 but with Z deciding sparseness. Children 0 and 1
// come from C.
void
makeGeometryAdvancedNeighPattern2(
  OctreeNeighours& n, int C, int& ctx2, int& ctx1, bool& sparse)
{
  const int X = n.touchX, Y = n.touchY, Z = n.touchZ;
  const int AX = n.adjOccX, AY = n.adjOccY, AZ = n.adjOccZ, AA = n.adjOccAny;
  const int E = n.touchEdges, P = n.facesPositive;
  const int nb = n.neighb20;
  sparse = Z == 0;
  int W = 0;

  if (sparse) {
    W |= bit(C, 0) << 18 | nbit(X, 2) << 17 | nbit(P, 1) << 16 | nbit(C, 1) << 15;
    W |= nbit(X, 3) << 14 | nbit(X, 0) << 13 | nbit(X, 1) << 12 | bit(nb, 3) << 11;
    W |= bit(nb, 6) << 10 | bit(nb, 10) << 9 | bit(nb, 5) << 8 | isZero(Y) << 3;
    W |= bit(nb, 18) << 2 | bit(nb, 19) << 1 | bit(nb, 11);
    if (AA & 4)
      W |= 1 << 7 | nbit(AX, 2) << 6 | nbit(AZ, 2) << 5 | nbit(AY, 2) << 4;
    else {
      W |= (bit(AX, 0) ? 1 : bit(AZ, 0)) << 6;
      W |= (bit(AX, 3) ? 1 : bit(AZ, 6)) << 5;
      W |= isZero(E & 0x3) << 4;
    }
    ctx1 = W & 0xfff;
    ctx2 = W >> 12;
    return;
  }

  W |= bit(C, 0) << 18 | nbit(Z, 1) << 17 | nbit(Z, 3) << 12 | bit(nb, 0) << 3;
  W |= bit(nb, 18) << 2 | bit(nb, 19) << 1 | bit(nb, 11);
  if (X) {
    W |= nbit(X, 2) << 15 | nbit(P, 1) << 14 | nbit(C, 1) << 13 | nbit(X, 3) << 11;
    W |= nbit(X, 0) << 10 | nbit(Z, 0) << 9 | bit(nb, 10) << 8 | bit(nb, 6) << 7;
    W |= bit(nb, 3) << 6 | nbit(Z, 2) << 5 | nbit(X, 1) << 4;
  } else {
    W |= 1 << 16 | nbit(P, 1) << 15 | nbit(C, 1) << 14 | nbit(Z, 0) << 13 | nbit(Z, 2) << 11;
    W |= bit(nb, 10) << 10 | bit(nb, 6) << 9 | bit(nb, 3) << 8 | nbit(P, 2) << 7;
    W |= nbit(AX, 2) << 6 | nbit(AZ, 2) << 5 | nbit(AY, 2) << 4;
  }
  ctx1 = W & 0x1fff;
  ctx2 = W >> 13;
}

// Key for child 3. It counts the three children decided before it together with the X contacts,
// and fewer than two make it sparse. The dense word splits after 11 bits instead of 13.
void
makeGeometryAdvancedNeighPattern3(
  OctreeNeighours& n, int C, int& ctx2, int& ctx1, bool& sparse)
{
  const int X = n.touchX, Y = n.touchY, Z = n.touchZ;
  const int AX = n.adjOccX, AY = n.adjOccY, AZ = n.adjOccZ, AA = n.adjOccAny;
  const int E = n.touchEdges, P = n.facesPositive;
  const int nb = n.neighb20;
  sparse = LUTNN[C & 7] + LUTNN[X] < 2;
  int W = 0;

  if (sparse) {
    W |= bit(P, 2) << 14 | bit(P, 1) << 13 | bit(nb, 4) << 12 | bit(nb, 6) << 11;
    W |= bit(nb, 11) << 10 | bit(nb, 7) << 9 | isZero(Z) << 4 | isZero(Y) << 3;
    W |= bit(nb, 18) << 2 | bit(nb, 19) << 1 | bit(nb, 16);
    // Bits 15 to 17 name the one occupied earlier child as 1 to 3, or hold 4 plus the position of
    // the X contact: C = 2 gives 2, X = 8 gives 4 + 3 = 7.
    if (C & 7)
      W |= highBitPos(C & 7) << 15;
    else
      W |= 1 << 17 | (X ? highBitPos(X) - 1 : 0) << 15;
    if (AA & 8)
      W |= 1 << 8 | nbit(AZ, 3) << 7 | nbit(AY, 3) << 6 | nbit(AX, 3) << 5;
    else
      W |= bit(AX, 2) << 7 | bit(AX, 1) << 6 | isZero(E & 0x32) << 5;
    ctx1 = W & 0xfff;
    ctx2 = W >> 12;
    return;
  }

  W |= nbit(C, 2) << 16 | nbit(C, 1) << 15 | nbit(X, 3) << 14 | P << 11;
  W |= nbit(C, 0) << 10 | nbit(X, 2) << 9 | nbit(X, 1) << 8 | bit(X, 0) << 7;
  W |= bit(nb, 11) << 6 | bit(nb, 6) << 5 | bit(nb, 4) << 4 | bit(nb, 0) << 3;
  W |= bit(nb, 16) << 2 | bit(nb, 19) << 1 | bit(nb, 18);
  ctx1 = W & 0x7ff;
  ctx2 = W >> 11;
}

// Key for child 4, the first in the upper half of x. The four lower children in C form the layer
// next to it at -x, so C4 takes the place that touchX has for child 0, and touchX is not used.
void
makeGeometryAdvancedNeighPattern4(
  OctreeNeighours& n, int C, int& ctx2, int& ctx1, bool& sparse)
{
  const int Y = n.touchY, Z = n.touchZ;
  const int AX = n.adjOccX, AY = n.adjOccY, AZ = n.adjOccZ, AA = n.adjOccAny;
  const int E = n.touchEdges, P = n.facesPositive, N = n.facesNegative;
  const int nb = n.neighb20;
  const int C4 = C & 15;
  const int count = LUTNN[Y] + LUTNN[C4] + LUTNN[Z];
  sparse = count < 2;
  int W = 0;

  if (sparse) {
    W |= bit(nb, 8) << 10 | bit(nb, 13) << 9 | bit(nb, 15) << 8 | bit(nb, 12) << 7;
    W |= bit(nb, 16) << 2 | bit(nb, 18) << 1 | bit(nb, 19);
    if (count == 0)
      W |= N << 11;
    else if (C4)
      W |= 1 << 14 | nbit(C, 0) << 13 | nbit(N, 2) << 12 | nbit(N, 1) << 11;
    else if (Y)
      W |= 1 << 15 | nbit(Y, 0) << 13 | nbit(N, 2) << 12 | nbit(N, 0) << 11;
    else
      W |= 1 << 15 | 1 << 14 | nbit(Z, 0) << 13 | nbit(N, 1) << 12 | nbit(N, 0) << 11;

    if (N && (AA & 16))
      W |= 1 << 6 | nbit(AZ, 4) << 5 | nbit(AY, 4) << 4 | nbit(AX, 4) << 3;
    else if (N) {
      W |= isZero(E) << 5;
      W |= ((bit(AX, 6) || bit(AY, 3)) ? 1 : bit(AZ, 3)) << 4;
      W |= ((bit(AX, 5) || bit(AY, 6)) ? 1 : bit(AZ, 5)) << 3;
    } else {
      W |= isZero(E & 0x30) << 6 | isZero(E & 0xc) << 5 | isZero(E & 0x3) << 4;
    }
    ctx1 = W & 0xfff;
    ctx2 = W >> 12;
    return;
  }

  // The low bits shared by every case but the first.
  const int tail = bit(nb, 15) << 5 | bit(nb, 13) << 4 | bit(nb, 8) << 3
    | bit(nb, 12) << 2 | bit(nb, 16) << 1 | bit(nb, 18);

  // With all three present bit 18 is set, and bits 15 to 17 are free for data. The other cases
  // keep bit 18 clear and are numbered in bits 15 to 17: C4 and Y 6, C4 and Z 4, Y and Z 5, then
  // C4, Y, Z alone 0, 1, 2.
  if (Y && Z && C4) {
    W |= 1 << 18 | nbit(Z, 2) << 17 | nbit(Y, 2) << 16 | bit(C, 0) << 15;
    W |= nbit(P, 0) << 14 | nbit(Z, 0) << 13 | nbit(Z, 3) << 12 | nbit(Y, 0) << 11;
    W |= nbit(Y, 3) << 10 | nbit(C, 1) << 9 | nbit(C, 2) << 8 | nbit(Z, 1) << 7;
    W |= nbit(Y, 1) << 6 | bit(P, 2) << 5 | bit(P, 1) << 4 | bit(nb, 15) << 3;
    W |= bit(nb, 13) << 2 | bit(nb, 8) << 1 | bit(nb, 12);
  } else if (C4 && Y) {
    W |= 1 << 17 | 1 << 16 | nbit(Y, 2) << 14 | nbit(C, 0) << 13 | nbit(P, 0) << 12;
    W |= nbit(Y, 0) << 11 | nbit(Y, 3) << 10 | nbit(C, 1) << 9 | nbit(C, 2) << 8;
    W |= nbit(Y, 1) << 7 | nbit(C, 3) << 6 | tail;
  } else if (C4 && Z) {
    W |= 1 << 17 | nbit(Z, 2) << 14 | nbit(C, 0) << 13 | nbit(P, 0) << 12;
    W |= nbit(Z, 0) << 11 | nbit(Z, 3) << 10 | nbit(C, 1) << 9 | nbit(C, 2) << 8;
    W |= nbit(Z, 1) << 7 | nbit(C, 3) << 6 | tail;
  } else if (Y && Z) {
    W |= 1 << 17 | 1 << 15 | nbit(Z, 2) << 14 | nbit(Y, 2) << 13 | nbit(P, 0) << 12;
    W |= nbit(Z, 0) << 11 | nbit(Z, 3) << 10 | nbit(Y, 0) << 9 | nbit(Y, 3) << 8;
    W |= nbit(Z, 1) << 7 | nbit(Y, 1) << 6 | tail;
  } else if (C4) {
    W |= bit(C, 0) << 14 | nbit(P, 0) << 13 | bit(C, 2) << 12 | bit(C, 1) << 11;
    W |= nbit(C, 3) << 10 | bit(E, 3) << 9 | bit(E, 2) << 8 | bit(P, 2) << 7;
    W |= bit(P, 1) << 6 | tail;
  } else if (Y) {
    W |= 1 << 15 | nbit(Y, 2) << 14 | nbit(P, 0) << 13 | nbit(Y, 0) << 12;
    W |= nbit(Y, 3) << 11 | nbit(Y, 1) << 10 | bit(E, 1) << 9 | bit(E, 0) << 8;
    W |= bit(P, 2) << 7 | bit(P, 1) << 6 | tail;
  } else {
    W |= 1 << 16 | nbit(Z, 2) << 14 | (!bit(P, 0) || !bit(Z, 0)) << 12;
    W |= nbit(Z, 3) << 11 | nbit(Z, 1) << 10 | bit(E, 5) << 9 | bit(E, 4) << 8;
    W |= bit(P, 2) << 7 | bit(P, 1) << 6 | tail;
  }
  ctx1 = W & 0x1fff;
  ctx2 = W >> 13;
}

// Key for child 5, with children 0 to 4 decided. No Y contact means sparse, as for child 1, and C
// & 15 selects the dense layout where child 1 used X. Child 4 enters inverted in the sparse word
// and plain in the dense one.
void
makeGeometryAdvancedNeighPattern5(
  OctreeNeighours& n, int C, int& ctx2, int& ctx1, bool& sparse)
{
  const int X = n.touchX, Y = n.touchY, Z = n.touchZ;
  const int AX = n.adjOccX, AY = n.adjOccY, AZ = n.adjOccZ, AA = n.adjOccAny;
  const int E = n.touchEdges, P = n.facesPositive;
  const int nb = n.neighb20;
  sparse = Y == 0;
  int W = 0;

  if (sparse) {
    W |= nbit(C, 4) << 18 | nbit(C, 1) << 17 | nbit(P, 2) << 16 | nbit(P, 0) << 15;
    W |= nbit(C, 0) << 14 | nbit(C, 3) << 13 | nbit(X, 2) << 12 | bit(nb, 9) << 11;
    W |= bit(nb, 13) << 10 | bit(nb, 16) << 9 | bit(nb, 14) << 8 | isZero(Z) << 3;
    W |= bit(nb, 18) << 2 | bit(nb, 19) << 1 | bit(nb, 11);
    if (AA & 32)
      W |= 1 << 7 | nbit(AZ, 5) << 6 | nbit(AY, 5) << 5 | nbit(AX, 5) << 4;
    else {
      W |= isZero(E & 0x3c) << 6;
      W |= (bit(AX, 7) ? 1 : bit(AY, 1)) << 5;
      W |= (bit(AX, 4) ? 1 : bit(AY, 4)) << 4;
    }
    ctx1 = W & 0xfff;
    ctx2 = W >> 12;
    return;
  }

  W |= bit(C, 4) << 18 | nbit(Y, 3) << 17 | bit(nb, 18) << 2 | bit(nb, 19) << 1 | bit(nb, 11);
  if (C & 15) {
    W |= nbit(C, 1) << 15 | nbit(P, 2) << 14 | nbit(P, 0) << 13 | nbit(Y, 1) << 12;
    W |= nbit(Y, 2) << 11 | nbit(C, 0) << 10 | nbit(C, 3) << 9 | nbit(Y, 0) << 8;
    W |= nbit(C, 2) << 7 | bit(nb, 16) << 6 | bit(nb, 13) << 5 | bit(nb, 9) << 4;
    W |= bit(nb, 14) << 3;
  } else {
    W |= 1 << 16 | nbit(P, 2) << 15 | nbit(P, 0) << 14 | nbit(Y, 1) << 13;
    W |= nbit(Y, 2) << 12 | nbit(Y, 0) << 11 | bit(nb, 16) << 10 | bit(nb, 13) << 9;
    W |= bit(nb, 9) << 8 | bit(nb, 14) << 7 | nbit(AZ, 5) << 6 | nbit(AY, 5) << 5;
    W |= nbit(AX, 5) << 4 | nbit(P, 1) << 3;
  }
  ctx1 = W & 0x1fff;
  ctx2 = W >> 13;
}

// Key for child 6, with children 0 to 5 decided. Z decides sparseness, as for child 2, and C & 15
// selects the dense layout through bit 16.
void
makeGeometryAdvancedNeighPattern6(
  OctreeNeighours& n, int C, int& ctx2, int& ctx1, bool& sparse)
{
  const int X = n.touchX, Y = n.touchY, Z = n.touchZ;
  const int AX = n.adjOccX, AY = n.adjOccY, AZ = n.adjOccZ, AA = n.adjOccAny;
  const int E = n.touchEdges, P = n.facesPositive;
  const int nb = n.neighb20;
  (void)X;
  sparse = Z == 0;
  int W = 0;

  if (sparse) {
    W |= nbit(C, 4) << 18 | nbit(C, 2) << 17 | nbit(P, 0) << 16 | nbit(C, 5) << 15;
    W |= nbit(C, 3) << 14 | nbit(C, 0) << 13 | nbit(C, 1) << 12 | bit(nb, 17) << 11;
    W |= bit(nb, 18) << 10 | bit(nb, 15) << 9 | bit(nb, 10) << 8 | isZero(Y) << 3;
    W |= bit(nb, 19) << 2 | bit(nb, 16) << 1 | bit(nb, 11);
    if (AA & 64)
      W |= 1 << 7 | nbit(AX, 6) << 6 | nbit(AZ, 6) << 5 | nbit(AY, 6) << 4;
    else {
      W |= (bit(AX, 0) ? 1 : bit(AZ, 0)) << 6;
      W |= (bit(AX, 3) ? 1 : bit(AZ, 6)) << 5;
      W |= isZero(E & 0x3) << 4;
    }
    ctx1 = W & 0xfff;
    ctx2 = W >> 12;
    return;
  }

  W |= nbit(C, 4) << 18 | nbit(Z, 3) << 17;
  if (C & 15) {
    W |= nbit(C, 2) << 15 | nbit(P, 0) << 14 | nbit(P, 1) << 13 | nbit(C, 5) << 12;
    W |= nbit(Z, 1) << 11 | nbit(C, 0) << 10 | nbit(C, 3) << 9 | nbit(Z, 2) << 8;
    W |= bit(nb, 18) << 7 | bit(nb, 15) << 6 | bit(nb, 10) << 5 | nbit(Z, 0) << 4;
    W |= nbit(C, 1) << 3 | bit(nb, 17) << 2 | bit(nb, 0) << 1 | bit(nb, 11);
  } else {
    W |= 1 << 16 | nbit(P, 1) << 15 | nbit(P, 0) << 14 | nbit(C, 5) << 13;
    W |= nbit(Z, 1) << 12 | nbit(Z, 2) << 11 | nbit(Z, 0) << 10 | nbit(AX, 6) << 9;
    W |= nbit(AZ, 6) << 8 | nbit(AY, 6) << 7 | bit(nb, 18) << 6 | bit(nb, 15) << 5;
    W |= bit(nb, 10) << 4 | bit(nb, 17) << 3 | bit(nb, 0) << 2 | bit(nb, 11) << 1;
    W |= bit(nb, 19);
  }
  ctx1 = W & 0x1fff;
  ctx2 = W >> 13;
}

// Key for child 7, which rests mostly on its seven decided siblings: it is sparse when fewer than
// two of them are occupied. The dense word splits after 11 bits, as for child 3.
void
makeGeometryAdvancedNeighPattern7(
  OctreeNeighours& n, int C, int& ctx2, int& ctx1, bool& sparse)
{
  const int Y = n.touchY, Z = n.touchZ;
  const int AX = n.adjOccX, AY = n.adjOccY, AZ = n.adjOccZ, AA = n.adjOccAny;
  const int P = n.facesPositive;
  const int nb = n.neighb20;
  sparse = LUTNN[(C >> 4) & 7] + LUTNN[C & 15] < 2;
  int W = 0;

  if (sparse) {
    W |= nbit(P, 2) << 13 | bit(nb, 11) << 12 | bit(nb, 16) << 11 | bit(nb, 18) << 10;
    W |= bit(nb, 19) << 9 | isZero(Z) << 4 | isZero(Y) << 3 | bit(nb, 7) << 2;
    W |= bit(nb, 17) << 1 | bit(nb, 10);
    // Bits 15 to 17 name the occupied sibling: C = 0x20 gives 2 for child 5, and C = 8 gives 4 + 3
    // = 7 for child 3.
    if (C & 0x70)
      W |= highBitPos((C >> 4) & 7) << 15 | nbit(P, 1) << 14;
    else
      W |= 1 << 17 | (C & 15 ? highBitPos(C & 15) - 1 : 0) << 15 | nbit(P, 0) << 14;
    if (AA & 128)
      W |= 1 << 8 | nbit(AX, 7) << 7 | nbit(AY, 7) << 6 | nbit(AZ, 7) << 5;
    else
      W |= bit(AX, 6) << 7 | bit(AX, 5) << 6 | ((Y & 3) || (Z & 6)) << 5;
    ctx1 = W & 0xfff;
    ctx2 = W >> 12;
    return;
  }

  W |= nbit(C, 6) << 16 | nbit(C, 5) << 15 | nbit(C, 3) << 14 | P << 11;
  W |= nbit(C, 4) << 10 | bit(nb, 11) << 9 | nbit(C, 2) << 8 | bit(nb, 16) << 7;
  W |= nbit(C, 1) << 6 | bit(nb, 18) << 5 | bit(C, 0) << 4 | bit(nb, 19) << 3;
  W |= bit(nb, 0) << 2 | bit(nb, 17) << 1 | bit(nb, 10);
  ctx1 = W & 0x7ff;
  ctx2 = W >> 11;
}

// Indexed by child number. Children must be coded in the order 0 to 7, as each builder reads the
// bits of lower-numbered children from codedBits.
const GeometryAdvancedNeighPatternFn pointer2FunctionContext[8] = {
  makeGeometryAdvancedNeighPattern0, makeGeometryAdvancedNeighPattern1,
  makeGeometryAdvancedNeighPattern2, makeGeometryAdvancedNeighPattern3,
  makeGeometryAdvancedNeighPattern4, makeGeometryAdvancedNeighPattern5,
  makeGeometryAdvancedNeighPattern6, makeGeometryAdvancedNeighPattern7};

}  // namespace zel
