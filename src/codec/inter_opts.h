#pragma once

// The encoder's options of octree inter prediction and the per-frame
// global motion they carry.  The option table binds to their fields;
// estimating and applying motion belong to the inter-prediction coder.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Vec3.h"

namespace zel {

// Per frame of the sequence, the global motion that carries frame k onto
// frame k + 1 and the z band of the road.
struct MotionParameters {
  // Frames read from the motion file; 0 until one whole frame was read.
  int numFrames = 0;
  // 3x3 row-major matrices in 16.16 fixed point, diagonal entries holding
  // the whole value (about 65536 for no rotation).
  std::vector<std::vector<int>> fixedPointMatrices;
  // The same matrices as read.
  std::vector<std::vector<double>> matrices;
  std::vector<Vec3<int>> translations;
  // (upper, lower) z bounds of the road band.
  std::vector<std::pair<int, int>> zThresholds;
  // Motion entry of the frame being coded; advanced once per frame after
  // the first.
  int frameIdx = -1;
  // Per frame, whether the motion fails the small-motion test.
  std::vector<bool> largeMotion;

  // Reads the motion file once: 14 numbers per frame (matrix row by row,
  // translation and the upper and lower bound of the road band, the last
  // five in input units, scaled by scale).  Reading stops at the first
  // text that is not a number; a trailing incomplete frame is ignored.
  // Returns false when the file cannot be opened.  A value that is not
  // finite, or whose fixed-point or scaled form leaves the 32-bit range,
  // throws std::runtime_error naming the file and the frame; the record is
  // then unchanged.  Does nothing once a frame has been read.
  bool parseFile(const std::string& path, double scale);

  // The motions of frames first .. last - 1 chained into out (4 rows of 3:
  // the matrix rows, then the translation), a point taken as a row vector
  // (p M + t).  A frame the file does not hold counts as the identity.
  void getMotionParamsMultiple(
    std::vector<std::vector<double>>& out, int last, int first) const;

  // The motion that carries frame refFrame onto frame, in the 16.16 form
  // of the brick header, with the reference frame's road band.  A
  // reference in the future takes the inverse of the chained matrix and
  // the negated translation; a singular matrix, or a result that leaves
  // the 32-bit range, gives the identity.
  void getMotionParamsMultiple2(
    std::pair<int, int>& thresholds, std::vector<int>& matrix, Vec3<int>& translation,
    int frame, int refFrame) const;

  // Determinant of the leading n x n block of a.
  double GetA(const double a[3][3], int n) const;

  // Entry k in the brick header's form.  Returns false, having printed
  // "Accessing unassigned values", when an entry that is needed is absent:
  // the motion (when withMotion) or the road band.  A missing motion is the
  // identity with no translation; a missing band is the last one stored, or
  // the empty band (upper -1, lower 0) when there is none.  An index below 0
  // (no motion kept, as under trisoup) takes the same values silently.
  bool frameMotion(
    int k, bool withMotion, std::vector<int>& matrix, Vec3<int>& translation,
    std::pair<int, int>& thresholds) const;

  // The road band of entry k, else of the last entry, else the empty band.
  std::pair<int, int> thresholdsOf(int k) const;

  // Keeps the road band estimated for frame (nothing when the frame gave
  // no histogram): an entry of the list is replaced, the entry after the
  // last appended.  A frame without an estimate keeps its entry or else
  // repeats the last band stored.
  void storeZThresholds(int frame, const std::optional<std::pair<int, int>>& band);
};

struct InterGeomEncOpts {
  enum class MotionSource : int32_t {
    ExternalGMSrc = 0,
    InternalLMSGMSrc = 1,
    InternalICPGMSrc = 2,
  };

  enum class LPUType : int32_t {
    RoadObjClassfication = 0,
    CuboidPartition = 1,
  };

  MotionSource globalMotionSrcType = MotionSource::ExternalGMSrc;
  LPUType lpuType = LPUType::RoadObjClassfication;
  // Filled only from the motion file, never by an option.
  MotionParameters motion;
  bool use_cuboidal_regions_in_GM_estimation = false;
  bool deriveGMThreshold = false;
  float gmThresholdHistScale = 100;
  int gmThresholdMinZ = -4000;
  int gmThresholdMaxZ = -500;
  float gmThresholdLeftScale = 1.5f;
  float gmThresholdRightScale = 1.5f;
  std::vector<int> globalMotionBlockSize{0, 0, 4096};
  int globalMotionWindowSize = 512;
  // Margin of the motion search grid, in coding units; derived on the
  // first frame from the coding scale.
  int searchMargin = 0;
};

}  // namespace zel
