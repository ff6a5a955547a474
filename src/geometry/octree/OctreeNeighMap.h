#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/Vec3.h"
#include "core/tables.h"
#include "geometry/octree/geometry_octree.h"

namespace zel {

// The occupancy atlas: for one aligned block of the level being coded, the
// occupancy bytes of the parents of its nodes (addressed by Morton code)
// and, optionally, the occupancy bytes already coded at this level.
class MortonMap3D {
public:
  MortonMap3D() = default;
  MortonMap3D(const MortonMap3D&) = delete;
  MortonMap3D& operator=(const MortonMap3D&) = delete;

  // cubeSizeLog2 1..8; allocates the child-occupancy array on request.
  void resize(int cubeSizeLog2, bool withChildOccupancy);

  void clear();
  void clearUpdates();

  int cubeSize() const { return cubeSize_; }
  int cubeSizeLog2() const { return cubeSizeLog2_; }
  uint32_t numCells() const { return numCells_; }
  bool hasChildOccupancy() const { return childOccupancy_ != nullptr; }

  static uint32_t morton(int x, int y, int z)
  {
    return kMortonCode256X[x] | kMortonCode256Y[y] | kMortonCode256Z[z];
  }

  uint8_t get(uint32_t cell) const { return buffer_[cell]; }
  void set(uint32_t cell, uint8_t value)
  {
    buffer_[cell] = value;
    updates_.push_back(cell);
  }

  uint8_t getChildOcc(uint32_t cell) const
  {
    return childOccupancy_ ? childOccupancy_[cell] : 0;
  }
  void setChildOcc(uint32_t cell, uint8_t value) { childOccupancy_[cell] = value; }

private:
  int cubeSize_ = 0;
  int cubeSizeLog2_ = 0;
  uint32_t numCells_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  std::vector<uint32_t> updates_;
  std::unique_ptr<uint8_t[]> childOccupancy_;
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

void prepareGeometryAdvancedNeighPattern(
  OctreeNeighours& out, const GeometryNeighPattern& pattern,
  const Vec3<int>& position, int codedAxesPrevLvl, const MortonMap3D& atlas,
  const bool& extendedNeighbourhood);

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
