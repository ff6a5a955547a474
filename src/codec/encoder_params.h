#pragma once

// Every setting of the frame encoder: the parameter-set templates that the
// option table fills and the validation converts to their stored forms,
// the per-attribute encoder settings, and the option records of the
// geometry coders, partitioning and recolouring.  The encoder completes
// the templates on its first frame and writes them on every frame.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "codec/inter_opts.h"
#include "geometry/octree/geometry_octree.h"
#include "geometry/octree/geometry_octree_contexts.h"
#include "geometry/trisoup/geometry_trisoup_encoder.h"
#include "processing/attribute_transfer.h"
#include "processing/partitioning.h"
#include "syntax/hls.h"

namespace zel {

struct EncoderAttributeParams {
  // Template of the attribute's brick headers: only the per-layer QP
  // offsets are taken from it.
  AttributeBrickHeader brickHeader;
  // Percentile of the neighbour distances that the per-slice dist2
  // estimate reports.
  float dist2PercentileEstimate = 0.85f;
  bool attrInterIntraSliceRDO = false;
};

struct PredGeomEncOpts {
  enum class SortMode : int32_t {
    None = 0,
    Morton = 1,
    Azimuth = 2,
    Radius = 3,
    LaserAngle = 4,
  };

  SortMode predGeomSort = SortMode::Morton;
  int predGeomTreePtsMax = 1100000;
  int predGeomLasersPerBeam = 1;
  float predGeomAzimuthSortPrecision = 0;
  int predGeomMaxPredIdxTested = -1;
  int predGeomRadiusPredThreshold = 2048;
};

struct EncoderParams {
  SequenceParameterSet sps;
  GeometryParameterSet gps;
  GeometryBrickHeader gbh;
  // One parameter set and one settings record per attribute; the index is
  // the attribute index.
  std::vector<AttributeParameterSet> aps;
  std::vector<EncoderAttributeParams> attributeParams;
  // Attribute name to attribute index; bricks follow the names' order.
  std::map<std::string, int> attributeIndexByName;

  bool autoSeqBbox = true;
  double srcUnitLength = 1.0;
  double codingScale = 1.0;
  double sequenceScale = 1.0;
  double externalScale = 1.0;
  // Fractional bits of reconstructed positions; -1 as many as the global
  // scale gives.
  int outputFpBits = -1;

  OctreeEncOpts octree;
  TrisoupEncOpts trisoup;
  PredGeomEncOpts predGeom;
  InterGeomEncOpts interGeom;
  PartitionParams partition;
  RecolourParams recolour;

  // Point counts of consecutive spans of the input order, each coded as
  // one slice when the list is not empty.
  std::vector<int> sliceSpanPoints;
  // Per slice, an angular origin x, y, z in source coordinates.
  std::vector<int> sliceAngularOrigins;
  int numLasers = 0;
  std::vector<double> lasersTheta;
  std::vector<double> lasersZ;
  // Trisoup node sizes (log2) by slice index, the last serving all further
  // slices; empty when trisoup is off.
  std::vector<int> trisoupNodeSizeLog2;
  bool enforceLevelLimits = true;
  int positionIdcmQp = 0;
  int attrSphericalMaxLog2 = 0;
  int randomAccessPeriod = 1;
  double attrInterPredTranslationThresh = 1000;
};

}  // namespace zel
