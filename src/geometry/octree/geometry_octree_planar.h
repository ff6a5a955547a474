#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/Vec3.h"
#include "syntax/hls.h"

namespace zel {

// The planar information of one node: along which axes its occupied
// children all lie in one half, and in which half.
struct OctreeNodePlanar {
  uint8_t planarPossible = 7;  // bit k cleared: axis k found not planar
  uint8_t planePosBits = 0;    // bit k: only the upper half along k is used
  uint8_t planarMode = 0;      // bit k: axis k is planar
  bool planarCopyMode = false;
  bool planarCopyCoded = false;
  bool planarCopyAllowed = true;
  bool planarMatchesRef = true;
  int32_t lastEligibleAxis = 0;
  bool axisEligible[3] = {false, false, false};
  uint32_t copyModeCtx = 0;
};

// Child masks of the lower and upper half along each axis.
constexpr int KAdjNeighIdxMask[3][2] = {{15, 240}, {51, 204}, {85, 170}};

// The planes a child occupancy shows: bit k of mode when the occupied
// children along axis k all lie in one half, bit k of pos when that is the
// upper half.
struct OccupancyPlanes {
  uint8_t mode = 0;
  uint8_t pos = 0;
};

namespace planar_detail {
// Every occupancy's planes, worked out once: the coders look them up for
// the node and up to seven neighbours.
constexpr std::array<OccupancyPlanes, 256> kOccupancyPlanes = [] {
  std::array<OccupancyPlanes, 256> t{};
  for (int occ = 0; occ < 256; occ++) {
    for (int k = 0; k < 3; k++) {
      const bool low = occ & KAdjNeighIdxMask[k][0];
      const bool high = occ & KAdjNeighIdxMask[k][1];
      if (low != high)
        t[size_t(occ)].mode |= uint8_t(1 << k);
      if (high && !low)
        t[size_t(occ)].pos |= uint8_t(1 << k);
    }
  }
  return t;
}();
}  // namespace planar_detail

// occupancy: 0 .. 255.
inline OccupancyPlanes
planesOfOccupancy(int occupancy)
{
  return planar_detail::kOccupancyPlanes[size_t(occupancy & 255)];
}

void setPlanesFromOccupancy(int occupancy, OctreeNodePlanar& planar);

// Makes every axis that the level does not split planar at 0, then gives
// per axis the children that a plane excludes (0 when not planar).
void maskPlanar(OctreeNodePlanar& planar, int masks[3], int splitAxes);
int maskPlanarX(const OctreeNodePlanar& planar);
int maskPlanarY(const OctreeNodePlanar& planar);
int maskPlanarZ(const OctreeNodePlanar& planar);

// The plane last coded at each coordinate along each axis.
class OctreePlanarBuffer {
public:
  static constexpr int kNumElementsLog2 = 14;
  static constexpr int kNumElements = 1 << kNumElementsLog2;
  static constexpr int kMask = kNumElements - 1;

  // pos: bits 0-4; planeIdx: bits 5-6, two-bit signed (-2 nothing coded,
  // -1 not planar, 0 or 1 the plane); bit 7 unused.
  struct Elmt {
    uint8_t bits = 0x40;

    int pos() const { return bits & 31; }
    int planeIdx() const { return int8_t(uint8_t(bits << 1)) >> 6; }
    void set(int planeIdx, int pos)
    {
      bits = uint8_t((bits & 0x80) | ((planeIdx & 3) << 5) | (pos & 31));
    }
    bool operator==(const Elmt&) const = default;
  };

  OctreePlanarBuffer() = default;
  OctreePlanarBuffer(const OctreePlanarBuffer& other) { *this = other; }
  OctreePlanarBuffer(OctreePlanarBuffer&& other) noexcept { *this = std::move(other); }
  OctreePlanarBuffer& operator=(const OctreePlanarBuffer& other);
  OctreePlanarBuffer& operator=(OctreePlanarBuffer&& other) noexcept;

  void clear();
  // Refills the three rows with the given entry counts (each at most
  // kNumElements).
  void resize(Vec3<int> numElts);

  // Row of axis k, null until the buffer is first filled.
  Elmt* getBuffer(int k) const { return planes_[k]; }

private:
  void rebase();

  std::vector<Elmt> storage_;
  int rowSize_[3] = {0, 0, 0};
  Elmt* planes_[3] = {nullptr, nullptr, nullptr};
};

// The brick coder's planar state: adaptive rates and the plane history.
struct OctreePlanarState {
  bool planarBufferEnabled = false;
  bool multiplePlanarEnabled = false;
  OctreePlanarBuffer planarBuffer;
  int32_t rate[3] = {1024, 1024, 1024};
  int32_t localDensity = 4096;
  int32_t rateThreshold[3] = {0, 0, 0};

  OctreePlanarState() = default;
  explicit OctreePlanarState(const GeometryParameterSet& gps);

  void updateRate(int occupancy, int numOccupiedChildren);
  void isEligible(bool eligible[3]) const;
  // depthLog2: root size minus the level's node size, per axis.
  void initPlanes(const Vec3<int>& depthLog2);
};

// Per laser, the azimuth step of one sample and its reciprocal.
struct AzimuthalPhiZi {
  std::vector<int32_t> deltaPhi;
  std::vector<int64_t> invDeltaPhi;

  AzimuthalPhiZi() = default;
  // Every entry of numPhi must be positive.
  AzimuthalPhiZi(int numLasers, const std::vector<int>& numPhi);
};

}  // namespace zel
