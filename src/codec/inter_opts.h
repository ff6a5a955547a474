#pragma once

// The encoder's options of octree inter prediction and the per-frame
// global motion they carry.  Plain records: the option table binds to
// their fields; estimating, reading and applying motion belong to the
// inter-prediction coder.

#include <cstdint>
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
