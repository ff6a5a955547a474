#pragma once

// The inter-prediction records the octree coder receives belong to the
// codec engine, which defines them in full.
#include "codec/bi_prediction.h"
#include "codec/inter_opts.h"
