#pragma once

// The inter reference of prediction trees: per laser, the previous frame's
// points in coded coordinates ordered by quantised azimuth, optionally a
// copy moved by the frame's global motion, and the points of the frame
// being coded.  Each engine owns one for its lifetime; encoder and decoder
// must evolve theirs identically, so every step the engines take on it is
// a member here.

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "codec/inter_opts.h"
#include "core/Vec3.h"
#include "geometry/predictive/geometry_predictive_reconstruction.h"
#include "syntax/hls.h"

namespace zel {

// The global motion of one frame as the predictive coders use it.
struct PredGeomFrameMotion {
  bool motionPresent = false;
  std::vector<int> matrix = GeometryBrickHeader::identityMatrix();
  Vec3<int> translation{0, 0, 0};
  // (upper, lower) bound of the z band that does not move.
  std::pair<int, int> zThresholds{0, 0};
};

// The motion of frame index i.  The frame counts only when the motion-
// present bits, matrices (of nine values), translations and thresholds all
// hold entry i; otherwise "Accessing unassigned values" is printed on
// standard output and the frame has no motion (identity, no translation,
// motion-present 0).  The tree coders, updateFrame and the encoder's brick
// header all take the motion from here.
PredGeomFrameMotion lookupFrameMotion(const MotionParameters& motion, int i);

// An inter reference, or none.
struct PredGeomInterRef {
  bool found = false;
  Vec3<int32_t> position{0, 0, 0};
};

// Coded coordinates (radius, azimuth, laser) by azimuth key.
using PredGeomRefMap = std::map<int32_t, Vec3<int32_t>>;

// Resampling of one laser: every point of the frame just coded takes the
// radius that the moved points of that laser give at its azimuth, by
// linear interpolation between the two nearest of them (the one with its
// key, or those around it).  With no moved point on the laser the radii
// stay.
void resampleRadii(const PredGeomRefMap& moved, PredGeomRefMap& current);

class PredGeomPredictor {
public:
  using RefMap = PredGeomRefMap;

  using InterRef = PredGeomInterRef;
  static constexpr InterRef INVALID_REF{};

  // References of indexes 0 and 1, and of 2 and 3 (moved by the motion).
  std::vector<RefMap> refMaps;
  std::vector<RefMap> motionRefMaps;
  std::vector<RefMap> curMaps;
  MotionParameters motion;

  // 0 until the first predictive brick sets the predictor up.
  int numLasers = 0;
  int azimuthKeyShift = 0;
  // The slice being coded is inter coded.
  bool interEnabled = false;
  bool globalMotionEnabled = false;
  bool resamplingEnabled = false;

  // First use, when numLasers is 0: the lasers and flags of gps.
  void init(const GeometryParameterSet& gps);

  // The azimuth rounded to azimuthKeyShift bits, halves away from zero.
  int32_t key(int32_t azimuth) const;

  // The reference of a node whose previous node in the tree lies at this
  // azimuth and laser: the first entry above the azimuth's key, for an odd
  // index the one after it; INVALID_REF when there is none.
  InterRef getInterPred(int32_t azimuth, int32_t laser, int refIdx) const;

  // Whether moved references of the current frame may be aligned to the
  // parent's azimuth: the slice is inter coded and the frame's motion is
  // present.  Without global motion there are no motion lists to consult.
  bool currentMotionPresent() const;

  // Before each predictive brick: the brick's inter flag; a slice that is
  // not inter coded forgets the references.
  void startBrick(bool inter);

  // After each predictive brick of an inter-enabled sequence: its coded
  // points join the current frame; a key already present keeps its point.
  // A laser index beyond the lasers is refused.
  void insertCodedPoints(const std::vector<Vec3<int32_t>>& coded);

  // Once per frame after the first, with global motion, before updateFrame:
  // the motion the first brick header of the frame carries.
  void appendFrameMotion(const GeometryBrickHeader& gbh);

  // Once per frame after the first: the frame just coded becomes the
  // reference, and with global motion its points moved by the next frame's
  // motion become the reference of indexes 2 and 3.
  void updateFrame(const GeometryParameterSet& gps);
};

// The prediction of an inter node with reference index refIdx: the
// reference after the previous node's azimuth and laser, for indexes 2 and
// 3 under present motion brought to the azimuth grid of the node's parent;
// (0, 0, 0) and not found when there is none.
struct PredGeomInterPrediction {
  bool found = false;
  PredGeomPrediction pred{0, 0, 0};
};

PredGeomInterPrediction predictInter(
  const PredGeomSettings& s, const PredGeomPredictor& predictor,
  const Vec3<int32_t>& previous, int32_t parentAzimuth, int refIdx,
  bool motionPresent);

}  // namespace zel
