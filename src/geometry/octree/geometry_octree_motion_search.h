#pragma once
// The encoder's estimate of a brick's global motion: the affine motion
// that carries the reference onto the slice in the least-squares sense,
// fitted to pairs of slice points and their nearest reference points.

#include <cstdint>
#include <utility>
#include <vector>

#include "core/PointSet3.h"
#include "core/Vec3.h"
#include "syntax/hls.h"

namespace zel {

// Estimates the motion of one reference into its slot of the header (the
// matrix and translation; the road band is only read).  current holds
// the slice's points with the slice origin added.  Data that give no
// usable fit leave the identity.
void SearchGlobalMotionPerTile(
  const ZELPointSet3& current, const ZELPointSet3& reference, GeometryBrickHeader& gbh,
  int margin, bool cuboidalRegions, bool secondRef);

void SearchGlobalMotion(
  const ZELPointSet3& current, const ZELPointSet3& reference, int cellSize, int margin,
  uint32_t maxPos, bool cuboidalRegions, std::vector<int>& matrix, Vec3<int>& translation,
  std::pair<int, int> thresholds);

// The object points of current (z outside the road band) that lie in a
// cell of the n-cell grid that some reference point reaches by moving at
// most margin along each axis; appended to out.
void PopulatePCLikelyWorld(
  uint32_t n, int margin, int cellSize, int upper, int lower, bool cuboidalRegions,
  const ZELPointSet3& current, const ZELPointSet3& reference, std::vector<Vec3<int>>& out);

// About a hundred points of the likely world, evenly spread over its
// order.
std::vector<Vec3<int>> sampleLikelyWorld(const std::vector<Vec3<int>>& world);

// Pairs each sample with its nearest reference position (L1; the earlier
// of equally near ones) and keeps the pairs no farther apart than twice
// the mean; samples shrinks to the kept ones, matched receives their
// partners.
void map_reference(
  std::vector<Vec3<int>>& samples, const std::vector<Vec3<int>>& reference,
  std::vector<Vec3<int>>& matched);

// Fits (A, b) minimising |s - (p A + b)|^2 over the pairs and composes
// motion (rows 0-2 the matrix, row 3 the translation, row-vector form)
// with it.  False, with motion unchanged, when the system has no usable
// solution.
bool LMS3D(
  const std::vector<Vec3<int>>& matched, const std::vector<Vec3<int>>& samples,
  uint32_t maxPos, double motion[4][3]);

// The motion in integers: the matrix in 16.16 (diagonal holding the whole
// value), the translation in coded units.  False when a value is not
// finite or leaves the int range.
bool quantizeGlobalMotion(const double motion[4][3], int out[4][3]);

}  // namespace zel
