#pragma once

// A static k-d tree over the positions of one point set, with exact
// k-nearest queries whose results are ordered by (squared distance,
// index): equal distances never depend on the tree's traversal order.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <nanoflann.hpp>

#include "core/PointSet3.h"

namespace zel {

class KDTreeVectorOfVectorsAdaptor {
public:
  // dims must be 3.  The point set is held by reference and must outlive
  // the adaptor and stay unchanged while it exists.
  KDTreeVectorOfVectorsAdaptor(
    size_t dims, const ZELPointSet3& points, size_t leafMaxSize = 10);
  ~KDTreeVectorOfVectorsAdaptor();

  KDTreeVectorOfVectorsAdaptor(const KDTreeVectorOfVectorsAdaptor&) = delete;
  KDTreeVectorOfVectorsAdaptor& operator=(const KDTreeVectorOfVectorsAdaptor&) = delete;

  // The up to k nearest points to query, nearest first (ties by lower
  // index), into indexes and squared distances; returns how many.
  size_t knn(
    const double query[3],
    size_t k,
    std::vector<uint32_t>& indexes,
    std::vector<double>& sqrDistances) const;

  // The data-set interface the tree reads.
  size_t kdtree_get_point_count() const { return points_.getPointCount(); }
  double kdtree_get_pt(size_t idx, size_t dim) const
  {
    return double(points_.positions[idx][int(dim)]);
  }
  template <class Box>
  bool kdtree_get_bbox(Box&) const
  {
    return false;
  }

private:
  using Metric = nanoflann::L2_Simple_Adaptor<double, KDTreeVectorOfVectorsAdaptor>;
  using Tree =
    nanoflann::KDTreeSingleIndexAdaptor<Metric, KDTreeVectorOfVectorsAdaptor, 3, uint32_t>;

  const ZELPointSet3& points_;
  std::unique_ptr<Tree> tree_;
};

}  // namespace zel
