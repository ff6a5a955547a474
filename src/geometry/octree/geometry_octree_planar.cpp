#include "geometry/octree/geometry_octree_planar.h"

#include <algorithm>

namespace zel {

void
setPlanesFromOccupancy(int occupancy, OctreeNodePlanar& planar)
{
  const OccupancyPlanes planes = planesOfOccupancy(occupancy);
  planar.planarMode = planes.mode;
  planar.planePosBits = planes.pos;
}

namespace {

// A plane at position 1 excludes the lower half, at 0 the upper half.
int
maskOfAxis(const OctreeNodePlanar& planar, int k)
{
  if (!((planar.planarMode >> k) & 1))
    return 0;
  return (planar.planePosBits >> k) & 1 ? KAdjNeighIdxMask[k][0]
                                        : KAdjNeighIdxMask[k][1];
}

}  // namespace

int maskPlanarX(const OctreeNodePlanar& planar) { return maskOfAxis(planar, 0); }
int maskPlanarY(const OctreeNodePlanar& planar) { return maskOfAxis(planar, 1); }
int maskPlanarZ(const OctreeNodePlanar& planar) { return maskOfAxis(planar, 2); }

void
maskPlanar(OctreeNodePlanar& planar, int masks[3], int splitAxes)
{
  // Bits 2, 1, 0 of splitAxes stand for x, y, z.
  for (int k = 0; k < 3; k++) {
    if (!((splitAxes >> (2 - k)) & 1)) {
      planar.planarMode |= uint8_t(1 << k);
      planar.planePosBits &= uint8_t(~(1 << k));
    }
  }
  for (int k = 0; k < 3; k++)
    masks[k] = maskOfAxis(planar, k);
}

//============================================================================

OctreePlanarBuffer&
OctreePlanarBuffer::operator=(const OctreePlanarBuffer& other)
{
  if (this != &other) {
    storage_ = other.storage_;
    std::copy_n(other.rowSize_, 3, rowSize_);
    rebase();
    if (!other.planes_[0])
      std::fill_n(planes_, 3, nullptr);
  }
  return *this;
}

OctreePlanarBuffer&
OctreePlanarBuffer::operator=(OctreePlanarBuffer&& other) noexcept
{
  if (this != &other) {
    const bool filled = other.planes_[0] != nullptr;
    storage_ = std::move(other.storage_);
    std::copy_n(other.rowSize_, 3, rowSize_);
    rebase();
    if (!filled)
      std::fill_n(planes_, 3, nullptr);
    other.clear();
  }
  return *this;
}

void
OctreePlanarBuffer::rebase()
{
  Elmt* base = storage_.data();
  planes_[0] = base;
  planes_[1] = base + rowSize_[0];
  planes_[2] = base + rowSize_[0] + rowSize_[1];
}

void
OctreePlanarBuffer::clear()
{
  storage_.clear();
  std::fill_n(rowSize_, 3, 0);
  std::fill_n(planes_, 3, nullptr);
}

void
OctreePlanarBuffer::resize(Vec3<int> numElts)
{
  for (int k = 0; k < 3; k++)
    rowSize_[k] = std::clamp(numElts[k], 0, kNumElements);
  storage_.clear();
  if (storage_.capacity() < size_t(3 * kNumElements))
    storage_.reserve(3 * kNumElements);
  // The fill keeps bit 7 of reused storage only in the sense that it is
  // never read; a fresh element is "nothing coded yet".
  storage_.resize(size_t(rowSize_[0] + rowSize_[1] + rowSize_[2]), Elmt());
  rebase();
}

//============================================================================

OctreePlanarState::OctreePlanarState(const GeometryParameterSet& gps)
{
  // The buffer can only be switched off in the angular mode.
  planarBufferEnabled =
    gps.planarEnabled && !(gps.angularEnabled && gps.planarBufferDisabled);
  multiplePlanarEnabled = gps.planarEnabled && gps.multiplePlanarEnabled;
  rateThreshold[0] = gps.planarModeThreshold0 << 4;
  rateThreshold[1] = gps.planarModeThreshold1 << 4;
  rateThreshold[2] = gps.planarModeThreshold2 << 4;
}

void
OctreePlanarState::updateRate(int occupancy, int numOccupiedChildren)
{
  for (int k = 0; k < 3; k++) {
    const bool low = occupancy & KAdjNeighIdxMask[k][0];
    const bool high = occupancy & KAdjNeighIdxMask[k][1];
    const int p = (low && high) ? 0 : 2048;
    rate[k] = (255 * rate[k] + p + 128) >> 8;
  }
  localDensity = (255 * localDensity + 1024 * numOccupiedChildren) >> 8;
}

void
OctreePlanarState::isEligible(bool eligible[3]) const
{
  eligible[0] = eligible[1] = eligible[2] = false;
  if (localDensity >= 3072)
    return;

  // Rank the axes by rate, highest first; ties keep the lower axis first.
  int order[3] = {0, 1, 2};
  std::stable_sort(order, order + 3, [&](int a, int b) { return rate[a] > rate[b]; });
  for (int r = 0; r < 3; r++)
    eligible[order[r]] = rate[order[r]] >= rateThreshold[r];
}

void
OctreePlanarState::initPlanes(const Vec3<int>& depthLog2)
{
  if (!planarBufferEnabled)
    return;
  Vec3<int> n;
  for (int k = 0; k < 3; k++) {
    // Beyond the row size coordinates wrap anyway; clamping the exponent
    // keeps the shift defined for deep trees.
    const int d = std::clamp(depthLog2[k], 0, OctreePlanarBuffer::kNumElementsLog2);
    n[k] = 1 << d;
  }
  planarBuffer.resize(n);
}

//============================================================================

AzimuthalPhiZi::AzimuthalPhiZi(int numLasers, const std::vector<int>& numPhi)
  : deltaPhi(numLasers), invDeltaPhi(numLasers)
{
  for (int i = 0; i < numLasers; i++) {
    deltaPhi[i] = 6588397 / numPhi[i];
    invDeltaPhi[i] = (int64_t(numPhi[i]) << 30) / 6588397;
  }
}

}  // namespace zel
