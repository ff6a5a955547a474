#pragma once

#include <cstdint>

#include "entropy/entropydirac.h"

namespace zel {

// The adaptive contexts of the prediction-tree syntax and the four state
// words that steer the signs of the spherical residuals.  A plain record
// that nothing points into: the per-brick coder copies it in and the
// engine takes the adapted copy back, so that a brick that continues the
// entropy state of the previous one starts where that one stopped.
struct PredGeomContexts {
  using Ctx = dirac::SchroContext;

  Ctx ctxNumChildren[3];
  Ctx ctxPredMode[3];
  Ctx ctxPredIdx[7];
  // [inter][component]
  Ctx ctxResGt0[2][3];
  Ctx ctxResSign[2][3];
  // [inter][context index][component][length-class tree node - 1]
  Ctx ctxResNumBits[2][5][3][31];
  Ctx ctxNumDupGt0;
  Ctx ctxNumDupPrefix;
  Ctx ctxInterFlag[32];
  Ctx ctxRefNodeIdx[3];
  // [component]
  Ctx ctxRes2Gt0[3];
  Ctx ctxRes2Gt1[3];
  Ctx ctxRes2Sign[3];
  Ctx ctxRes2Prefix[3][5];
  Ctx ctxRes2Suffix[3][4];
  Ctx ctxQpOffsetGt0;
  Ctx ctxQpOffsetSign;
  Ctx ctxQpOffsetPrefix;
  // [group][0: non-zero, 1: magnitude above 1]
  Ctx ctxPhiMulGt01[4][2];
  Ctx ctxPhiMulSign[4];
  Ctx ctxPhiMulPrefix[4];
  Ctx ctxPhiMulBits[4][7];
  Ctx ctxEndOfTrees;
  // [inter][class]
  Ctx ctxResRGt0[2][4];
  Ctx ctxResRGt1[2][4];
  Ctx ctxResRGt2[2][4];
  Ctx ctxResRPrefix[2][4][10];
  Ctx ctxResRSuffix[2][4][10];
  Ctx ctxResPhiGt0[2][2];
  // [class][selector]
  Ctx ctxResPhiSign[2][5];
  Ctx ctxResPhiGt1[2][2];
  // [0 intra, 1 + class for inter]
  Ctx ctxResPhiPrefix[3][4];
  Ctx ctxResPhiSuffix[3][4];
  Ctx ctxResRSign[6][8];

  // Inter flag and sign (1 negative) of the last non-zero radius residual.
  uint8_t prevResRInter = 0;
  uint8_t prevResRSign = 0;
  // Selects the sign context of the azimuth residual.
  int32_t resPhiSignState = 3;
  // The azimuth step multiplier that went with the last non-zero radius
  // residual.
  int32_t prevPhiMul = 0;

  PredGeomContexts();

  bool operator==(const PredGeomContexts&) const = default;
};

}  // namespace zel
