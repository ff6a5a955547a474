#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/Vec3.h"
#include "core/tables.h"
#include "geometry/octree/geometry_octree.h"

namespace zel {

// A byte for each cell of a block, zero until written, kept in pages of
// 512 cells that exist only where cells were written since the last
// clear: the memory follows the nodes of a block, not its volume.
class PagedBytes {
public:
  static constexpr int kPageLog2 = 9;

  // numCells a multiple of the page size, at most 2^24; every cell zero.
  void reset(uint32_t numCells);

  uint8_t get(uint32_t cell) const
  {
    return pages_[(size_t(table_[cell >> kPageLog2]) << kPageLog2) | (cell & kCellMask)];
  }

  uint8_t& at(uint32_t cell)
  {
    uint16_t& page = table_[cell >> kPageLog2];
    if (!page) {
      page = newPage();
      tableUsed_.push_back(cell >> kPageLog2);
    }
    return pages_[(size_t(page) << kPageLog2) | (cell & kCellMask)];
  }

  // Every cell back to zero; the pages stay for the next cells written.
  void clear();

private:
  static constexpr uint32_t kCellMask = (uint32_t(1) << kPageLog2) - 1;

  uint16_t newPage();

  // The page of each run of 512 cells; page 0 is all zero and never written.
  std::vector<uint16_t> table_;
  std::vector<uint8_t> pages_;
  std::vector<uint32_t> tableUsed_;  // the table entries that hold a page
  std::vector<uint16_t> freePages_;
};

// The occupancy atlas: for one aligned block of the level being coded, the
// occupancy bytes of the parents of its nodes (addressed by Morton code)
// and, optionally, the occupancy bytes already coded at this level.
class MortonMap3D {
public:
  MortonMap3D() = default;
  MortonMap3D(const MortonMap3D&) = delete;
  MortonMap3D& operator=(const MortonMap3D&) = delete;

  // cubeSizeLog2 1..8; keeps the child occupancy on request.  Every cell
  // is empty.
  void resize(int cubeSizeLog2, bool withChildOccupancy);

  // Empties every cell, for the next block.
  void clear();

  int cubeSize() const { return cubeSize_; }
  int cubeSizeLog2() const { return cubeSizeLog2_; }
  uint32_t numCells() const { return numCells_; }
  bool hasChildOccupancy() const { return withChildOccupancy_; }

  static uint32_t morton(int x, int y, int z)
  {
    return kMortonCode256X[x] | kMortonCode256Y[y] | kMortonCode256Z[z];
  }

  uint8_t get(uint32_t cell) const { return parents_.get(cell); }
  void set(uint32_t cell, uint8_t value) { parents_.at(cell) = value; }

  uint8_t getChildOcc(uint32_t cell) const
  {
    return withChildOccupancy_ ? children_.get(cell) : 0;
  }
  void setChildOcc(uint32_t cell, uint8_t value) { children_.at(cell) = value; }

private:
  int cubeSize_ = 0;
  int cubeSizeLog2_ = 0;
  uint32_t numCells_ = 0;
  bool withChildOccupancy_ = false;
  PagedBytes parents_;
  PagedBytes children_;
};

// The neighbourhood of one node as the atlas shows it.
struct GeometryNeighPattern {
  // Face neighbours: bit 0 +x, 1 -x, 2 -y, 3 +y, 4 -z, 5 +z.
  uint8_t neighbourPattern = 0;
  // Coded occupancy of the -x, -y, -z neighbours.
  uint8_t adjNeighOcc[3] = {0, 0, 0};
  // Coded occupancy of the neighbours at (-1,-1,0), (-1,0,-1), (0,-1,-1)
  // and (-1,-1,-1).
  uint8_t adjEdgeOcc[4] = {0, 0, 0, 0};
  // Nine edge neighbours (bits 0-8), then +z, +y, +x faces (bits 9-11).
  uint16_t neighPatternExt = 0;
  bool adjacencyKnown = false;
  // The 20 edge and corner neighbours (bit i: offset LUTdx[i], LUTdy[i],
  // LUTdz[i]), and which children of the -x-z, -y-z and -x-y edge
  // neighbours touch the node (bits 0-1, 2-3, 4-5), as far as the atlas
  // holds their coded occupancy.  What the occupancy keys add to the faces.
  uint32_t neighb20 = 0;
  uint8_t touchEdges = 0;
};

// The summary from which the per-child occupancy keys are made.
struct OctreeNeighours {
  int adjOccX = 0;
  int adjOccY = 0;
  int adjOccZ = 0;
  int touchX = 0;
  int touchY = 0;
  int touchZ = 0;
  int adjOccAny = 0;
  int touchEdges = 0;
  int facesPositive = 0;
  int facesPositiveXY = 0;
  int facesNegative = 0;
  int neighb20 = 0;
};

// The 20 edge and corner neighbours, and the nine edge neighbours of the
// extended pattern, as offsets.
extern const int LUTdx[20];
extern const int LUTdy[20];
extern const int LUTdz[20];
extern const int LUTLineardx[9];
extern const int LUTLineardy[9];
extern const int LUTLineardz[9];
extern const int LUTNN[16];

// Refills the atlas when the node at the front of the queue (at
// currentPosition) enters a block other than *atlasOrigin.
void updateGeometryOccupancyAtlas(
  const Vec3<int>& currentPosition, int codedAxesPrevLvl,
  ringbuf<ZELOctree3Node>& fifo,
  const ring_iterator<ZELOctree3Node>& fifoCurrLvlEnd, MortonMap3D* atlas,
  Vec3<int>* atlasOrigin);

void updateGeometryOccupancyAtlasOccChild(
  const Vec3<int>& position, uint8_t childOccupancy, MortonMap3D* atlas);

GeometryNeighPattern makeGeometryNeighPattern(
  bool adjacentChildContextualization, const Vec3<int>& position,
  int codedAxesPrevLvl, const MortonMap3D& atlas,
  const bool& extendedNeighbourhood);

// The face pattern known without an atlas: the siblings across the
// node's inner faces.
int neighPatternFromOccupancy(int childIdx, int siblingOccupancy);

// The summary of a node's neighbourhood for its occupancy keys.
inline void
prepareGeometryAdvancedNeighPattern(OctreeNeighours& out, const GeometryNeighPattern& pattern)
{
  out.neighb20 = int(pattern.neighb20);
  out.touchEdges = pattern.touchEdges;

  out.adjOccX = pattern.adjNeighOcc[0];
  out.adjOccY = pattern.adjNeighOcc[1];
  out.adjOccZ = pattern.adjNeighOcc[2];
  out.touchX = out.adjOccX >> 4;
  out.touchY = ((out.adjOccY >> 2) & 3) | ((out.adjOccY >> 4) & 12);
  const int az = out.adjOccZ;
  out.touchZ = ((az >> 1) & 1) | ((az >> 2) & 2) | ((az >> 3) & 4) | ((az >> 4) & 8);
  out.adjOccAny = out.adjOccX | out.adjOccY | out.adjOccZ;

  const int np = pattern.neighbourPattern;
  out.facesNegative = ((np >> 1) & 1) | ((np >> 1) & 2) | ((np >> 2) & 4);
  out.facesPositive = (np & 1) | ((np >> 2) & 2) | ((np >> 3) & 4);
  out.facesPositiveXY = out.facesPositive & 3;
}

// The keys of the occupancy map of child i given the bits decided so far.
void makeGeometryAdvancedNeighPattern0(OctreeNeighours& n, int codedBits, int& ctx2, int& ctx1, bool& sparse);
void makeGeometryAdvancedNeighPattern1(OctreeNeighours& n, int codedBits, int& ctx2, int& ctx1, bool& sparse);
void makeGeometryAdvancedNeighPattern2(OctreeNeighours& n, int codedBits, int& ctx2, int& ctx1, bool& sparse);
void makeGeometryAdvancedNeighPattern3(OctreeNeighours& n, int codedBits, int& ctx2, int& ctx1, bool& sparse);
void makeGeometryAdvancedNeighPattern4(OctreeNeighours& n, int codedBits, int& ctx2, int& ctx1, bool& sparse);
void makeGeometryAdvancedNeighPattern5(OctreeNeighours& n, int codedBits, int& ctx2, int& ctx1, bool& sparse);
void makeGeometryAdvancedNeighPattern6(OctreeNeighours& n, int codedBits, int& ctx2, int& ctx1, bool& sparse);
void makeGeometryAdvancedNeighPattern7(OctreeNeighours& n, int codedBits, int& ctx2, int& ctx1, bool& sparse);

using GeometryAdvancedNeighPatternFn =
  void (*)(OctreeNeighours&, int, int&, int&, bool&);
extern const GeometryAdvancedNeighPatternFn pointer2FunctionContext[8];

}  // namespace zel
