#pragma once

#include <cstdint>
#include <vector>

#include "core/PointSet3.h"
#include "core/Vec3.h"
#include "entropy/entropydirac.h"
#include "geometry/trisoup/geometry_trisoup_raycast.h"

namespace zel {

// The centroid of a node with four or more edge vertices may move along
// the normal of the vertex polygon by a small signed integer, its drift.
// Coordinates are node-relative in 1/256 voxel, as in the reconstruction.

// One node's drift with the bounds and contexts both sides derive for it.
struct CentroidDrift {
  int drift = 0;  // -lowBound <= drift <= highBound
  int lowBound = 0;
  int highBound = 0;
  int rangeContext = 0;  // extent of the vertices along the dominant axis
  int lowPosition = 0;  // centroid above the lowest vertex
  int highPosition = 0;  // highest vertex above the centroid
};

// Bounds and contexts of the drift at centroid C of vertices (ordered
// around dominant axis a), with nodeWidth the node's width along a; drift
// is left 0.  normal receives the polygon's unit normal, in 1/256.
CentroidDrift deriveCentroidDrift(
  const Vec3<int>& C, const std::vector<Vertex>& vertices, int a, int nodeWidth,
  int bitDropped, Vec3<int>& normal);

// Encoder: the mean signed distance, along normal, of the points
// [start, end) of cloud from the centroid, weighted by their closeness to
// the normal line through it (nodeStart: the node's start).
int measureCentroidDrift(
  const ZELPointSet3& cloud, uint32_t start, uint32_t end, const Vec3<int>& nodeStart,
  const Vec3<int>& C, const Vec3<int>& normal, uint32_t sampling, int bitDropped);

// Encoder: the coded value of a measured drift, before its bounds apply.
int quantizeCentroidDrift(int drift, int bitDropped);

// Both sides: C moved by the coded drift q along normal.
Vec3<int> applyCentroidDrift(
  const Vec3<int>& C, const Vec3<int>& normal, int q, int bitDropped);

// The adaptive contexts of the drift syntax, one half at the start of
// every brick (and of every trial reconstruction).
struct CentroidDriftContexts {
  dirac::SchroContext zero[9];
  dirac::SchroContext sign[192];
  dirac::SchroContext magnitude[4];

  CentroidDriftContexts();
};

// Codes the drifts of a brick in node order.
void encodeTrisoupCentroidResidue(
  const std::vector<CentroidDrift>& drifts, EntropyEncoderWrapper* arithmeticEncoder);

// Reads the drift of one node whose bounds and contexts are in bounds.
int decodeTrisoupCentroidDrift(
  const CentroidDrift& bounds, CentroidDriftContexts& ctx,
  EntropyDecoderWrapper& arithmeticDecoder);

}  // namespace zel
