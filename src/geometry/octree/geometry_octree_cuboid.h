#pragma once
// Cuboid global motion: the reference is cut into a grid of cuboids, and
// per cuboid a coded flag says whether the prediction takes the moved or
// the unmoved reference points there.  The grid follows from the
// reference alone, so both sides derive the same one.

#include <cstdint>
#include <map>
#include <vector>

#include "core/PointSet3.h"
#include "core/Vec3.h"
#include "entropy/entropydirac.h"
#include "syntax/hls.h"

namespace zel {

struct CuboidGrid {
  std::vector<int> size;  // per axis; 0 leaves the axis undivided
  Vec3<int> origin;       // the reference's lowest corner
  int32_t count[3];
  // count[0] x count[1] x count[2], saturated at INT64_MAX.
  int64_t numCuboids;

  // The cuboid of q, or -1 when q lies outside the grid.
  int64_t cuboidOf(const Vec3<int>& q) const;
};

// The grid of reference with cuboids of the given sizes.  A negative
// size or count throws std::runtime_error naming globalMotionBlockSize.
CuboidGrid makeCuboidGrid(const ZELPointSet3& reference, const std::vector<int>& sizes);

// Positions per cuboid, only for cuboids that hold some; each list keeps
// the cloud's order.
using CuboidLists = std::map<int64_t, std::vector<Vec3<int>>>;

// Each point of cloud in the list of its cuboid; points outside the grid
// in none.
void populateWindowList(CuboidLists& windows, const ZELPointSet3& cloud, const CuboidGrid& grid);

// Each point of cloud, once, in the block of every cuboid that one of
// the corners q + (+-w, +-w, +-w) falls in (q itself when w is 0).
void populateCuboidBlocks(
  CuboidLists& blocks, const ZELPointSet3& cloud, const CuboidGrid& grid, int window);

// The flags of the cuboids that matter; every other cuboid's flag is 1.
using CuboidFlags = std::map<int64_t, bool>;

// The prediction: per cuboid in order, the points of moved where its
// flag is 1, else those of reference; positions only.
void compensateCuboidGlobalMotion(
  ZELPointSet3& out, const ZELPointSet3& reference, const ZELPointSet3& moved,
  const CuboidFlags& flags, const CuboidGrid& grid);

// Encoder: decides each cuboid's flag by comparing the cost of the moved
// and of the unmoved points against the slice (current, in the
// reference's coordinates), codes the flags and rebuilds the prediction.
// A grid of 2^32 cuboids or more throws naming globalMotionBlockSize.
void encodeCuboidGlobalMotion(
  const ZELPointSet3& current, const std::vector<int>& sizes, int window,
  EntropyEncoderWrapper* coder, const ZELPointSet3& reference, ZELPointSet3& out,
  const ZELPointSet3& moved);

// Decoder: reads the flags and rebuilds the prediction.  A grid of more
// cuboids than maxCuboids (more flags than the data can hold) throws.
void decodeCuboidGlobalMotion(
  const std::vector<int>& sizes, EntropyDecoderWrapper* decoder, const ZELPointSet3& reference,
  ZELPointSet3& out, const ZELPointSet3& moved, int64_t maxCuboids);

// Replace prediction (a copy of reference) by its cuboid compensation
// with the motion of the header's slot.
void compensateWithCuboidPartition(
  const ZELPointSet3& current, const ZELPointSet3& reference, ZELPointSet3& prediction,
  const GeometryBrickHeader& gbh, int window, const Vec3<int>& shift,
  EntropyEncoderWrapper* coder, bool secondRef);

void decodeCompensateWithCuboidPartition(
  const ZELPointSet3& reference, ZELPointSet3& prediction, const GeometryBrickHeader& gbh,
  const Vec3<int>& shift, EntropyDecoderWrapper* decoder, bool secondRef);

// The most cuboid flags that remaining bytes of arithmetic-coded data can
// carry: every flag costs more than 1/200 bit.
int64_t maxCuboidFlags(uint64_t remainingBytes);

}  // namespace zel
