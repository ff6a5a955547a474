#include "processing/kdtree_adaptor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace zel {

namespace {

// Keeps the k smallest (distance, index) pairs seen.  The tree only
// offers points strictly nearer than worstDist(), so once full it reports
// a bound just above the current k-th distance: points at exactly that
// distance are still offered and the lower index wins.
class OrderedKnnResult {
public:
  using DistanceType = double;
  using IndexType = uint32_t;

  OrderedKnnResult(size_t capacity, uint32_t* indexes, double* dists)
    : capacity_(capacity), indexes_(indexes), dists_(dists)
  {}

  size_t size() const { return count_; }
  bool full() const { return count_ == capacity_; }

  bool addPoint(double dist, uint32_t index)
  {
    if (full()) {
      const double worst = dists_[capacity_ - 1];
      if (dist > worst || (dist == worst && index > indexes_[capacity_ - 1]))
        return true;
    }
    size_t i = full() ? capacity_ - 1 : count_++;
    while (i > 0
           && (dists_[i - 1] > dist
               || (dists_[i - 1] == dist && indexes_[i - 1] > index))) {
      dists_[i] = dists_[i - 1];
      indexes_[i] = indexes_[i - 1];
      i--;
    }
    dists_[i] = dist;
    indexes_[i] = index;
    // The tree asks for the bound far more often than it changes.
    if (full())
      bound_ = std::nextafter(
        dists_[capacity_ - 1], std::numeric_limits<double>::infinity());
    return true;
  }

  double worstDist() const { return bound_; }

private:
  size_t capacity_;
  size_t count_ = 0;
  uint32_t* indexes_;
  double* dists_;
  double bound_ = std::numeric_limits<double>::max();
};

}  // namespace

KDTreeVectorOfVectorsAdaptor::KDTreeVectorOfVectorsAdaptor(
  size_t dims, const ZELPointSet3& points, size_t leafMaxSize)
  : points_(points)
{
  if (dims != 3)
    throw std::invalid_argument("k-d tree over positions needs 3 dimensions");
  if (points.getPointCount() > size_t(std::numeric_limits<uint32_t>::max()))
    throw std::length_error("too many points for a k-d tree");
  tree_ = std::make_unique<Tree>(
    3, *this, nanoflann::KDTreeSingleIndexAdaptorParams(leafMaxSize));
}

KDTreeVectorOfVectorsAdaptor::~KDTreeVectorOfVectorsAdaptor() = default;

size_t
KDTreeVectorOfVectorsAdaptor::knn(
  const double query[3],
  size_t k,
  std::vector<uint32_t>& indexes,
  std::vector<double>& sqrDistances) const
{
  k = std::min(k, kdtree_get_point_count());
  indexes.resize(k);
  sqrDistances.resize(k);
  if (k == 0)
    return 0;
  OrderedKnnResult result(k, indexes.data(), sqrDistances.data());
  tree_->findNeighbors(result, query, nanoflann::SearchParams());
  indexes.resize(result.size());
  sqrDistances.resize(result.size());
  return result.size();
}

}  // namespace zel
