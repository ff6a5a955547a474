// The point-to-point geometry distortion of a decoded cloud against a
// reference: per direction the mean squared distance of each point to the
// nearest point of the other cloud, D1 the larger of the two, and its
// PSNR against a peak of 3 x peak^2 (the squared diagonal of a voxel grid
// of side peak).  Run by hand:
//
//   bench_d1_psnr reference.ply decoded.ply [peak]
//
// with both files in the same integer units (kor's reconstructions in
// coding units); peak defaults to 1023, a 10-bit grid.  Prints one line:
// "points <reference> <decoded> mse <a->b> <b->a> D1 <d1> PSNR <db>".

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/ply.h"
#include "core/PointSet3.h"
#include "processing/kdtree_adaptor.h"

using namespace zel;

namespace {

// Mean over the points of from of the squared distance to the nearest
// point of to.
double
meanNearestSquared(const ZELPointSet3& from, const ZELPointSet3& to)
{
  KDTreeVectorOfVectorsAdaptor tree(3, to);
  std::vector<uint32_t> idx;
  std::vector<double> d2;
  double sum = 0;
  for (const auto& p : from.positions) {
    const double q[3] = {double(p[0]), double(p[1]), double(p[2])};
    tree.knn(q, 1, idx, d2);
    sum += d2[0];
  }
  return sum / double(from.getPointCount());
}

}  // namespace

int
main(int argc, char** argv)
{
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s reference.ply decoded.ply [peak]\n", argv[0]);
    return 1;
  }
  const double peak = argc == 4 ? std::atof(argv[3]) : 1023.0;
  const auto& names = ply::axisOrderToPropertyNames(AxisOrder::kXYZ);
  ZELPointSet3 a, b;
  if (!ply::read(argv[1], names, 1.0, a) || !ply::read(argv[2], names, 1.0, b)) {
    std::fprintf(stderr, "cannot read %s or %s\n", argv[1], argv[2]);
    return 1;
  }
  if (a.getPointCount() == 0 || b.getPointCount() == 0) {
    std::fprintf(stderr, "an empty cloud has no distance\n");
    return 1;
  }
  const double ab = meanNearestSquared(a, b);
  const double ba = meanNearestSquared(b, a);
  const double d1 = std::max(ab, ba);
  const double psnr = d1 > 0 ? 10 * std::log10(3 * peak * peak / d1) : INFINITY;
  std::printf(
    "points %zu %zu mse %.6f %.6f D1 %.6f PSNR %.2f\n", a.getPointCount(),
    b.getPointCount(), ab, ba, d1, psnr);
  return 0;
}
