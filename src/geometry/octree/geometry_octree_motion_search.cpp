/*
 * Fits an affine motion to pairs of slice and reference points and writes it to the brick header
 * in integers. SearchGlobalMotionPerTile takes the cell size, root size and road band from the
 * header, and SearchGlobalMotion runs the steps: select slice points near the reference, thin them
 * out, pair them, fit and quantize. Each step consumes the previous one's output, and samples and
 * matched must stay aligned by index. The fit works in row-vector form, and the matrix is
 * transposed only when it is handed out.
 */
#include "geometry/octree/geometry_octree_motion_search.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "geometry/octree/geometry_octree_motion.h"

namespace zel {

namespace {

// Samples drawn from the likely world.
constexpr int kMaxSamples = 100;

// No reference point farther than this (L1) is a partner.
constexpr int64_t kNoMatch = int64_t(1) << 30;

using CellSet = std::unordered_set<Vec3<int>, PositionHash>;

// Truncation is toward zero, so small negative values share cell 0 with small positive ones: -5
// with cell size 8 gives 0.
int64_t
cellIndex(double v, int cellSize)
{
  return int64_t(std::trunc(v / cellSize));
}

void
setIdentity(double motion[4][3])
{
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 3; c++)
      motion[r][c] = r == c ? 1.0 : 0.0;
}

}  // namespace

void
PopulatePCLikelyWorld(
  uint32_t n, int margin, int cellSize, int upper, int lower, bool cuboidalRegions,
  const ZELPointSet3& current, const ZELPointSet3& reference, std::vector<Vec3<int>>& out)
{
  if (!n || cellSize <= 0)
    return;
  const int64_t cells = int64_t(n);
  auto inGrid = [&](int64_t i) { return i >= 0 && i < cells; };

  // A grid of n^3 cells can be far too large for a bit per cell: only the
  // cells that some reference point reaches are kept.
  CellSet marked;
  const int axes = cuboidalRegions ? 2 : 3;
  for (const auto& p : reference.positions) {
    int64_t cand[3][2] = {};
    for (int k = 0; k < axes; k++) {
      // A coordinate of 30 with margin 5 and cell size 32 yields 35 and 25, hence cells 1 and 0.
      // The loops below combine the two candidates of each axis, up to eight cells per point, and
      // the set absorbs duplicates.
      cand[k][0] = cellIndex(double(p[k]) + margin, cellSize);
      cand[k][1] = cellIndex(double(p[k]) - margin, cellSize);
    }
    for (int a = 0; a < 2; a++)
      for (int b = 0; b < 2; b++)
        for (int c = 0; c < (cuboidalRegions ? 1 : 2); c++) {
          const int64_t z = cuboidalRegions ? 0 : cand[2][c];
          if (inGrid(cand[0][a]) && inGrid(cand[1][b]) && inGrid(z))
            marked.insert(Vec3<int>(int(cand[0][a]), int(cand[1][b]), int(z)));
        }
  }

  // A slice point's cell is found from its combined index, which is all
  // that is checked against the grid.
  const __int128 numCells = cuboidalRegions ? __int128(cells) * cells
                                            : __int128(cells) * cells * cells;
  for (const auto& p : current.positions) {
    // The cube of a 32-bit cell count needs up to 96 bits, hence the 128-bit index. An index
    // beyond the grid on one axis carries into the axis before it: with 4 cells per axis and two
    // axes, x 0 and y 5 give index 5, looked up as cell (1, 1).
    __int128 index = __int128(cellIndex(p[0], cellSize)) * cells + cellIndex(p[1], cellSize);
    if (!cuboidalRegions)
      index = index * cells + cellIndex(p[2], cellSize);
    if (index < 0 || index >= numCells)
      continue;
    Vec3<int> cell;
    if (cuboidalRegions) {
      cell = Vec3<int>(int(index / cells), int(index % cells), 0);
    } else {
      cell = Vec3<int>(
        int(index / (__int128(cells) * cells)), int((index / cells) % cells),
        int(index % cells));
    }
    if (!marked.count(cell))
      continue;
    // Points on either limit count as road, as they do in compensateWithRoadObjClassfication.
    if (p[2] < lower || p[2] > upper)
      out.push_back(p);
  }
}

std::vector<Vec3<int>>
sampleLikelyWorld(const std::vector<Vec3<int>>& world)
{
  std::vector<Vec3<int>> samples;
  // The rounding keeps the result at 100 points or fewer: 99 points give step 1 and 99 samples,
  // 100 give step 2 and 50, 250 give step 3 and 84.
  const size_t step = world.size() / kMaxSamples + 1;
  for (size_t i = 0; i < world.size(); i += step)
    samples.push_back(world[i]);
  return samples;
}

void
map_reference(
  std::vector<Vec3<int>>& samples, const std::vector<Vec3<int>>& reference,
  std::vector<Vec3<int>>& matched)
{
  std::vector<Vec3<int>> pairedSamples, partners;
  std::vector<int64_t> distances;
  int64_t total = 0;
  for (const auto& s : samples) {
    int64_t best = kNoMatch;
    const Vec3<int>* partner = nullptr;
    for (const auto& r : reference) {
      const int64_t d = std::abs(int64_t(s[0]) - r[0]) + std::abs(int64_t(s[1]) - r[1])
        + std::abs(int64_t(s[2]) - r[2]);
      if (d < best) {
        best = d;
        partner = &r;
      }
    }
    // A sample with nothing near it has no partner.
    if (!partner)
      continue;
    pairedSamples.push_back(s);
    partners.push_back(*partner);
    distances.push_back(best);
    total += best;
  }

  // Pairs farther apart than twice the mean are outliers.
  const int64_t k = int64_t(distances.size());
  samples.clear();
  for (size_t i = 0; i < distances.size(); i++) {
    // Compares with twice the mean without dividing. Distances 1, 1 and 10 have total 12 and k =
    // 3, so the last pair fails 24 >= 30 and is dropped. When all distances are zero, every pair
    // stays.
    if (2 * total >= k * distances[i]) {
      samples.push_back(pairedSamples[i]);
      matched.push_back(partners[i]);
    }
  }
}

bool
LMS3D(
  const std::vector<Vec3<int>>& matched, const std::vector<Vec3<int>>& samples,
  uint32_t maxPos, double motion[4][3])
{
  // The constant coordinate is scaled to the positions so that the
  // normal equations stay balanced.
  const double w = double(maxPos >> 4);
  // N sums the products of the reference coordinates with each other and C their products with the
  // sample coordinates; the fit X solves N X = C. A maxPos below 16 makes w zero, which leaves the
  // last pivot zero and the fit returns false.
  double N[4][4] = {}, C[4][3] = {};
  for (size_t i = 0; i < matched.size() && i < samples.size(); i++) {
    const double a[4] = {double(matched[i][0]), double(matched[i][1]), double(matched[i][2]), w};
    for (int r = 0; r < 4; r++) {
      for (int c = 0; c < 4; c++)
        N[r][c] += a[r] * a[c];
      for (int c = 0; c < 3; c++)
        C[r][c] += a[r] * double(samples[i][c]);
    }
  }

  // Gauss-Jordan elimination without pivoting.  A pivot that rounding
  // alone keeps from zero is zero: the pairs do not span the space.
  double scale = 0;
  // The zero test is relative to the largest diagonal entry, so it does not depend on the number
  // of pairs or the size of the coordinates.
  for (int i = 0; i < 4; i++)
    scale = std::max(scale, std::abs(N[i][i]));
  const double tiny = scale * 1e-12;
  double inv[4][4] = {};
  for (int i = 0; i < 4; i++)
    inv[i][i] = 1;
  auto addRow = [&](int dst, int src, double f) {
    for (int c = 0; c < 4; c++) {
      N[dst][c] += f * N[src][c];
      inv[dst][c] += f * inv[src][c];
    }
  };
  // This pass clears the entries below the diagonal and the next one those above it. inv receives
  // the same row operations, so dividing by the pivots at the end turns it into the inverse of N.
  // The negated comparisons also reject a NaN pivot.
  for (int k = 0; k < 3; k++) {
    if (!(std::abs(N[k][k]) > tiny))
      return false;
    for (int i = k + 1; i < 4; i++)
      addRow(i, k, -N[i][k] / N[k][k]);
  }
  for (int k = 3; k > 0; k--) {
    if (!(std::abs(N[k][k]) > tiny))
      return false;
    for (int i = 0; i < k; i++)
      addRow(i, k, -N[i][k] / N[k][k]);
  }
  for (int i = 0; i < 4; i++) {
    if (!(std::abs(N[i][i]) > tiny))
      return false;
    for (int c = 0; c < 4; c++)
      inv[i][c] /= N[i][i];
  }

  double X[4][3] = {};
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 3; c++)
      for (int j = 0; j < 4; j++)
        X[r][c] += inv[r][j] * C[j][c];

  // motion <- motion composed with (A, b), in row-vector form.
  double out[4][3] = {};
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 3; c++) {
      // The constant coordinate was w instead of 1, so the fitted last row must be multiplied by w
      // to become a translation.
      double v = r == 3 ? w * X[3][c] : 0.0;
      for (int j = 0; j < 3; j++)
        v += motion[r][j] * X[j][c];
      out[r][c] = v;
    }
  // All entries are tested before the first is stored, so a failure cannot leave motion half
  // updated.
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 3; c++) {
      if (!std::isfinite(out[r][c]))
        return false;
    }
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 3; c++)
      motion[r][c] = out[r][c];
  return true;
}

bool
quantizeGlobalMotion(const double motion[4][3], int out[4][3])
{
  auto fits = [](double v) { return std::isfinite(v) && std::abs(v) < 2147483647.0; };
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 3; c++) {
      const double v = motion[r][c];
      double q;
      if (r == c) {
        // The diagonal is rounded as its difference from 1, so halves round away from 1: an off of
        // -0.5 gives 65535. A value of 1.25 gives 16384 + 65536 = 81920.
        const double off = (v - 1) * 65536;
        if (!fits(off))
          return false;
        q = double(roundIntegerHalfInf(off)) + 65536.0;
      } else {
        const double s = r == 3 ? v : v * 65536;
        if (!fits(s))
          return false;
        q = double(roundIntegerHalfInf(s));
      }
      // Adding 65536 can push a diagonal entry past the int range even though off itself fitted.
      if (!(q >= -2147483648.0 && q <= 2147483647.0))
        return false;
      out[r][c] = int(q);
    }
  return true;
}

void
SearchGlobalMotion(
  const ZELPointSet3& current, const ZELPointSet3& reference, int cellSize, int margin,
  uint32_t maxPos, bool cuboidalRegions, std::vector<int>& matrix, Vec3<int>& translation,
  std::pair<int, int> thresholds)
{
  // Without a cell size the grid is one cell over the root.
  if (cellSize <= 0)
    cellSize = int(std::min<uint64_t>(uint64_t(maxPos) + 1, 0x7fffffff));
  // Rounds the cell count up: maxPos 1023 with cell size 512 gives 2. A maxPos of 0 gives no
  // cells, so no samples, and the identity results.
  const uint32_t n = maxPos / uint32_t(cellSize) + (maxPos % uint32_t(cellSize) ? 1 : 0);

  std::vector<Vec3<int>> world;
  PopulatePCLikelyWorld(
    n, margin, cellSize, thresholds.first, thresholds.second, cuboidalRegions, current,
    reference, world);

  double motion[4][3];
  setIdentity(motion);

  std::vector<Vec3<int>> samples = sampleLikelyWorld(world);

  std::vector<Vec3<int>> matched;
  map_reference(samples, reference.positions, matched);

  int q[4][3];
  // The tests run in this order because quantizing needs a successful fit. A failed quantization
  // may have written part of q, so q is computed afresh from the identity.
  if (samples.empty() || !LMS3D(matched, samples, maxPos, motion)
      || !quantizeGlobalMotion(motion, q)) {
    // Data that give no usable fit leave the reference where it is.
    setIdentity(motion);
    quantizeGlobalMotion(motion, q);
  }

  // The compensation applies the matrix to column vectors: the fitted
  // row-vector matrix is transposed.
  matrix.assign(9, 0);
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++)
      matrix[size_t(3 * r + c)] = q[c][r];
  translation = Vec3<int>(q[3][0], q[3][1], q[3][2]);
}

void
SearchGlobalMotionPerTile(
  const ZELPointSet3& current, const ZELPointSet3& reference, GeometryBrickHeader& gbh,
  int margin, bool cuboidalRegions, bool secondRef)
{
  MotionSlot slot = motionSlot(gbh, secondRef);
  // Without a third block size entry the cell size is 0, which SearchGlobalMotion turns into a
  // single cell over the root.
  const int cellSize = gbh.globalMotionBlockSize.size() > 2 ? gbh.globalMotionBlockSize[2] : 0;
  // Clamping to 31 keeps maxPos at 2^31 - 1 or less, so positions up to it fit an int; a root size
  // of 10 gives 1023.
  const int rootLog2 = std::clamp(gbh.rootNodeMaxSizeLog2, 0, 31);
  const uint32_t maxPos = uint32_t((uint64_t(1) << rootLog2) - 1);
  Vec3<int> translation;
  SearchGlobalMotion(
    current, reference, cellSize, margin, maxPos, cuboidalRegions, slot.matrix, translation,
    {slot.thresholds[0], slot.thresholds[1]});
  // The matrix was already written through the slot's reference; only the translation still has to
  // be copied.
  for (int k = 0; k < 3; k++)
    slot.translation[k] = translation[k];
}

}  // namespace zel
