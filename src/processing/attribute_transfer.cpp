#include "processing/attribute_transfer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "processing/cell_table.h"
#include "processing/kdtree_adaptor.h"

namespace zel {

namespace {

constexpr double kIdenticalDist2 = 0.0001;
constexpr double kUnlimited = std::numeric_limits<double>::max();
// The smallest positive normal double: the spread of any set, even of
// equal values, is at least this, so a limit of 0 rejects every set.
constexpr double kMinSpread = std::numeric_limits<double>::min();

// Limits of 512 or more mean "no limit"; NaN too.
double
effectiveLimit(double v)
{
  return v < 512 ? v : kUnlimited;
}

struct ColourAccess {
  static constexpr int kDims = 3;
  using Value = std::array<int32_t, 3>;
  static bool present(const ZELPointSet3& s) { return s.hasColors(); }
  static Value get(const ZELPointSet3& s, size_t i)
  {
    const auto& c = s.colors[i];
    return {c[0], c[1], c[2]};
  }
  static void prepare(ZELPointSet3& s) { s.setColorsPresent(true); }
  static void set(ZELPointSet3& s, size_t i, const Value& v)
  {
    s.colors[i] = ZELPointSet3::ColorType(uint16_t(v[0]), uint16_t(v[1]), uint16_t(v[2]));
  }
};

struct ReflectanceAccess {
  static constexpr int kDims = 1;
  using Value = std::array<int32_t, 1>;
  static bool present(const ZELPointSet3& s) { return s.hasReflectances(); }
  static Value get(const ZELPointSet3& s, size_t i) { return {s.reflectances[i]}; }
  static void prepare(ZELPointSet3& s) { s.setReflectancesPresent(true); }
  static void set(ZELPointSet3& s, size_t i, const Value& v)
  {
    s.reflectances[i] = uint16_t(v[0]);
  }
};

template <size_t C>
double
sqrDiff(const std::array<int32_t, C>& a, const std::array<int32_t, C>& b)
{
  double sum = 0;
  for (size_t c = 0; c < C; c++) {
    const double d = double(a[c] - b[c]);
    sum += d * d;
  }
  return sum;
}

template <size_t C>
uint64_t
packValue(const std::array<int32_t, C>& v)
{
  uint64_t key = 0;
  for (size_t c = 0; c < C; c++)
    key = (key << 16) | uint64_t(uint16_t(v[c]));
  return key;
}

// The length of the longest prefix of values whose spread (largest
// squared difference of two members, at least kMinSpread) stays within
// limit; at least 1.  Dropping the last value while the spread exceeds
// the limit ends at exactly this length.  Only distinct values are
// compared with each other, so long lists of near-equal values stay cheap.
template <typename GetValue>
size_t
coherentPrefix(size_t count, GetValue valueAt, double limit)
{
  if (count <= 1 || limit == kUnlimited)
    return count;
  if (!(limit >= kMinSpread))
    return 1;
  using Value = decltype(valueAt(0));
  std::vector<Value> distinct;
  std::unordered_set<uint64_t> seen;
  for (size_t j = 0; j < count; j++) {
    const Value v = valueAt(j);
    if (!seen.insert(packValue(v)).second)
      continue;
    for (const Value& u : distinct)
      if (sqrDiff(v, u) > limit)
        return j;
    distinct.push_back(v);
  }
  return count;
}

struct Range {
  int32_t maxValue;

  // Rounded half away from zero, then clamped.
  int32_t clampRound(double x) const
  {
    double r = std::min(std::round(x), double(maxValue));
    return r > 0 ? int32_t(r) : 0;
  }
  int32_t clamp(int32_t v) const
  {
    v = std::min(v, maxValue);
    return v > 0 ? v : 0;
  }
};

template <typename Access>
struct ListEntry {
  double dist2;
  typename Access::Value value;
};

// The larger of the backward and forward errors of every candidate value
// in the window around centre; the first smallest wins.
template <typename Access>
typename Access::Value
searchCandidates(
  const typename Access::Value& centre,
  const typename Access::Value& forward,
  const std::vector<ListEntry<Access>>& list,
  size_t n,
  int32_t R,
  const Range& range,
  double invNsrc,
  double invNtgt)
{
  constexpr int C = Access::kDims;
  using Value = typename Access::Value;
  if (R < 0)
    return centre;

  // The backward error is a sum of exact integers.  While the total
  // cannot pass 2^53 every partial sum is exact too, so the sum's closed
  // form per component gives the same double as adding the entries in
  // list order; longer lists are added in order.
  constexpr double kMaxTerm = double(C) * 65535.0 * 65535.0;
  const bool closedForm = double(n) * kMaxTerm <= 9007199254740992.0;
  // Fixed-size windows: this runs once per target point, so it allocates
  // nothing.
  constexpr int32_t kMaxWidth = 2 * kMaxRecolourSearchRange + 1;
  const int32_t width = 2 * R + 1;
  std::array<std::array<int32_t, kMaxWidth>, C> cand;
  std::array<std::array<int64_t, kMaxWidth>, C> partial;
  for (int c = 0; c < C; c++) {
    for (int32_t t = -R; t <= R; t++)
      cand[c][t + R] = range.clamp(centre[c] + t);
    if (closedForm) {
      int64_t s1 = 0, s2 = 0;
      for (size_t e = 0; e < n; e++) {
        const int64_t v = list[e].value[c];
        s1 += v;
        s2 += v * v;
      }
      for (int32_t t = 0; t < width; t++) {
        const int64_t x = cand[c][t];
        partial[c][t] = int64_t(n) * x * x - 2 * x * s1 + s2;
      }
    }
  }

  Value best = centre;
  double bestCost = kUnlimited;
  auto consider = [&](const Value& v, int64_t exactSum) {
    double sum;
    if (closedForm) {
      sum = double(exactSum);
    } else {
      sum = 0;
      for (size_t e = 0; e < n; e++)
        sum += sqrDiff(v, list[e].value);
    }
    const double eBwd = sum * invNsrc;
    const double eFwd = sqrDiff(v, forward) * invNtgt;
    const double cost = std::max(eBwd, eFwd);
    if (cost < bestCost) {
      bestCost = cost;
      best = v;
    }
  };

  if constexpr (C == 1) {
    for (int32_t t = 0; t < width; t++)
      consider(Value{cand[0][t]}, closedForm ? partial[0][t] : 0);
  } else {
    for (int32_t t0 = 0; t0 < width; t0++)
      for (int32_t t1 = 0; t1 < width; t1++)
        for (int32_t t2 = 0; t2 < width; t2++) {
          const int64_t s = closedForm
            ? partial[0][t0] + partial[1][t1] + partial[2][t2]
            : 0;
          consider(Value{cand[0][t0], cand[1][t1], cand[2][t2]}, s);
        }
  }
  return best;
}

void
checkTransfer(const AttributeDescription& desc, const RecolourParams& params, double scale)
{
  checkRecolourParams(params);
  if (desc.bitdepth < 1 || desc.bitdepth > 16)
    throw std::invalid_argument(
      "attribute bitdepth " + std::to_string(desc.bitdepth) + " is outside [1, 16]");
  if (!(scale > 0) || !std::isfinite(scale))
    throw std::invalid_argument("recolouring needs a finite positive scale");
}

// The points of a set by exact position: the lowest index at each.
class PositionIndex {
public:
  explicit PositionIndex(const ZELPointSet3& points)
    : positions_(points.positions), cells_(points.getPointCount())
  {
    for (size_t j = 0; j < positions_.size(); j++) {
      int32_t& slot = cells_.find(positions_[j], positions_);
      if (slot < 0)
        slot = int32_t(j);
      else
        repeats_ = true;
    }
  }

  // The lowest index of the points at p, or -1.
  int32_t at(const Vec3<int32_t>& p) const { return cells_.lookup(p, positions_); }
  // Whether two points share a position.
  bool repeats() const { return repeats_; }

private:
  const std::vector<Vec3<int32_t>>& positions_;
  CellTable cells_;
  bool repeats_ = false;
};

// p + sign * offset, when it is a 32-bit position.
bool
shifted(const Vec3<int32_t>& p, const Vec3<int32_t>& offset, int sign, Vec3<int32_t>* out)
{
  for (int k = 0; k < 3; k++) {
    const int64_t v = int64_t(p[k]) + sign * int64_t(offset[k]);
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
      return false;
    (*out)[k] = int32_t(v);
  }
  return true;
}

// The searches over one source and target: the two k-d trees and the two
// exact-position indexes, each built when first needed and shared by the
// transfers of every attribute of a slice.
class TransferSearch {
public:
  TransferSearch(const ZELPointSet3& source, const ZELPointSet3& target)
    : source_(source), target_(target)
  {}

  const KDTreeVectorOfVectorsAdaptor& sourceTree()
  {
    if (!sourceTree_)
      sourceTree_.emplace(3, source_, 10);
    return *sourceTree_;
  }
  const KDTreeVectorOfVectorsAdaptor& targetTree()
  {
    if (!targetTree_)
      targetTree_.emplace(3, target_, 10);
    return *targetTree_;
  }
  const PositionIndex& sourceAt()
  {
    if (!sourceAt_)
      sourceAt_.emplace(source_);
    return *sourceAt_;
  }
  const PositionIndex& targetAt()
  {
    if (!targetAt_)
      targetAt_.emplace(target_);
    return *targetAt_;
  }

  // For every target point, the index of the source point at its input
  // position, when the two sets match one to one at equal positions:
  // as many points, no two sources at one position, every target point's
  // position (p + offset) / scale that of a source point, no source point
  // taken twice.  Empty otherwise.  Only a scale of exactly 1 is considered:
  // then every position is an exact integer on both sides.
  const std::vector<uint32_t>& oneToOne(double scale, const Vec3<int32_t>& offset)
  {
    if (!match_)
      match_ = matchOneToOne(scale, offset);
    return *match_;
  }

private:
  std::vector<uint32_t> matchOneToOne(double scale, const Vec3<int32_t>& offset)
  {
    const size_t n = source_.getPointCount();
    if (scale != 1.0 || n != target_.getPointCount() || n == 0
        || n > size_t(std::numeric_limits<uint32_t>::max()))
      return {};
    const PositionIndex& sources = sourceAt();
    if (sources.repeats())
      return {};
    std::vector<uint32_t> match(n);
    std::vector<bool> taken(n, false);
    for (size_t i = 0; i < n; i++) {
      Vec3<int32_t> p;
      if (!shifted(target_[i], offset, 1, &p))
        return {};
      const int32_t j = sources.at(p);
      if (j < 0 || taken[size_t(j)])
        return {};
      taken[size_t(j)] = true;
      match[i] = uint32_t(j);
    }
    return match;
  }

  const ZELPointSet3& source_;
  const ZELPointSet3& target_;
  std::optional<KDTreeVectorOfVectorsAdaptor> sourceTree_, targetTree_;
  std::optional<PositionIndex> sourceAt_, targetAt_;
  // Made for the first attribute that could use it; the scale and offset
  // are the same for every attribute of a slice.
  std::optional<std::vector<uint32_t>> match_;
};

// The full transfer: forward, backward and final passes.
template <typename Access>
void
transfer(
  const AttributeDescription& desc,
  const RecolourParams& params,
  const ZELPointSet3& source,
  double scale,
  const Vec3<int32_t>& offset,
  TransferSearch& search,
  ZELPointSet3& target)
{
  using Value = typename Access::Value;
  constexpr int C = Access::kDims;

  Access::prepare(target);

  const size_t numTarget = target.getPointCount();
  const size_t numSource = source.getPointCount();
  const double invNsrc = 1.0 / double(numSource);
  const double invNtgt = 1.0 / double(numTarget);
  const Range range{int32_t((1 << desc.bitdepth) - 1)};
  const double fwdGeomLimit = effectiveLimit(params.recolourMaxGeometryDist2Fwd);
  const double bwdGeomLimit = effectiveLimit(params.recolourMaxGeometryDist2Bwd);
  const double fwdAttrLimit = effectiveLimit(params.recolourMaxAttributeDist2Fwd);
  const double bwdAttrLimit = effectiveLimit(params.recolourMaxAttributeDist2Bwd);

  std::vector<uint32_t> found;
  std::vector<double> dist2;

  // At scale 1 every query position is exact, and a point at exactly that
  // position is the nearest, at distance 0 (the lowest index among equals,
  // as the tree orders them).  Where that point alone decides the result
  // it is found by position instead of searched for: forward, when the
  // identical-point skip is on or one neighbour is asked for; backward,
  // when one neighbour is asked for.  Coding geometry without loss at
  // scale 1 puts every coded point on its input points, so the trees are
  // then never built.
  const bool exactGrid = scale == 1.0;
  const bool exactForward = exactGrid
    && (params.recolourSkipAvgIfIdenticalSourcePointPresentFwd
        || params.recolourNumNeighboursFwd == 1);
  const bool exactBackward = exactGrid && params.recolourNumNeighboursBwd == 1;

  // Forward: each target point looks at its nearest source points.
  std::vector<Value> forward(numTarget);
  const double invScale = 1.0 / scale;
  std::vector<Value> values;
  for (size_t i = 0; i < numTarget; i++) {
    Vec3<int32_t> p;
    if (exactForward && shifted(target[i], offset, 1, &p)) {
      const int32_t j = search.sourceAt().at(p);
      if (j >= 0) {
        forward[i] = Access::get(source, size_t(j));
        continue;
      }
    }
    double q[3];
    for (int k = 0; k < 3; k++)
      q[k] = double(int64_t(target[i][k]) + offset[k]) * invScale;
    const size_t m = search.sourceTree().knn(
      q, size_t(params.recolourNumNeighboursFwd), found, dist2);
    if (m == 0)
      continue;  // only for a query no distance can be computed for
    const Value nearest = Access::get(source, found[0]);
    if (
      m == 1 || dist2[m - 1] > fwdGeomLimit
      || (params.recolourSkipAvgIfIdenticalSourcePointPresentFwd
          && dist2[0] < kIdenticalDist2)) {
      forward[i] = nearest;
      continue;
    }
    values.resize(m);
    for (size_t j = 0; j < m; j++)
      values[j] = Access::get(source, found[j]);
    const size_t n =
      coherentPrefix(m, [&](size_t j) { return values[j]; }, fwdAttrLimit);
    if (n == 1) {
      forward[i] = nearest;
      continue;
    }
    double sum[C] = {};
    double sumW = 0;
    for (size_t j = 0; j < n; j++) {
      const double w = params.recolourUseDistWeightedAvgFwd
        ? 1.0 / (dist2[j] + params.recolourDistOffsetFwd)
        : 1.0;
      sumW += w;
      for (int c = 0; c < C; c++)
        sum[c] += params.recolourUseDistWeightedAvgFwd ? w * values[j][c]
                                                       : double(values[j][c]);
    }
    for (int c = 0; c < C; c++)
      forward[i][c] = range.clampRound(
        params.recolourUseDistWeightedAvgFwd ? sum[c] / sumW : sum[c] / double(n));
  }

  // Backward: each source point hands its value to its nearest targets.
  // The hand-overs are kept in source order, then grouped by target in one
  // array (a counting sort, so each group stays in source order) instead
  // of a growing list per target point.
  struct HandOver {
    uint32_t target;
    uint32_t source;
    double dist2;
  };
  std::vector<HandOver> handOvers;
  handOvers.reserve(numSource);
  for (size_t j = 0; j < numSource; j++) {
    Vec3<int32_t> p;
    if (exactBackward && shifted(source[j], offset, -1, &p)) {
      const int32_t t = search.targetAt().at(p);
      if (t >= 0) {
        if (0.0 <= bwdGeomLimit)
          handOvers.push_back({uint32_t(t), uint32_t(j), 0.0});
        continue;
      }
    }
    double q[3];
    for (int k = 0; k < 3; k++)
      q[k] = double(source[j][k]) * scale - double(offset[k]);
    const size_t m = search.targetTree().knn(
      q, size_t(params.recolourNumNeighboursBwd), found, dist2);
    for (size_t r = 0; r < m; r++) {
      if (dist2[r] <= bwdGeomLimit) {
        handOvers.push_back({found[r], uint32_t(j), dist2[r]});
      }
    }
  }
  std::vector<size_t> listStart(numTarget + 1, 0);
  for (const auto& h : handOvers)
    listStart[h.target + 1]++;
  for (size_t i = 0; i < numTarget; i++)
    listStart[i + 1] += listStart[i];
  std::vector<ListEntry<Access>> entries(handOvers.size());
  {
    std::vector<size_t> fill(listStart.begin(), listStart.end() - 1);
    for (const auto& h : handOvers)
      entries[fill[h.target]++] = {h.dist2, Access::get(source, h.source)};
  }
  std::vector<HandOver>().swap(handOvers);

  std::vector<ListEntry<Access>> list;
  for (size_t i = 0; i < numTarget; i++) {
    if (listStart[i] == listStart[i + 1]) {
      Access::set(target, i, forward[i]);
      continue;
    }
    // Equal distances keep the source order.
    list.assign(entries.begin() + ptrdiff_t(listStart[i]),
                entries.begin() + ptrdiff_t(listStart[i + 1]));
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      return a.dist2 < b.dist2;
    });
    size_t n = list.size();
    if (
      params.recolourSkipAvgIfIdenticalSourcePointPresentBwd
      && list[0].dist2 < kIdenticalDist2)
      n = 1;
    else
      n = coherentPrefix(n, [&](size_t e) { return list[e].value; }, bwdAttrLimit);

    double backward[C];
    if (n == 1) {
      for (int c = 0; c < C; c++)
        backward[c] = double(list[0].value[c]);
    } else {
      double sum[C] = {};
      double sumW = 0;
      for (size_t e = 0; e < n; e++) {
        if (params.recolourUseDistWeightedAvgBwd) {
          const double w = 1.0 / (std::sqrt(list[e].dist2) + params.recolourDistOffsetBwd);
          sumW += w;
          for (int c = 0; c < C; c++)
            sum[c] += w * list[e].value[c];
        } else {
          for (int c = 0; c < C; c++)
            sum[c] += double(list[e].value[c]);
        }
      }
      for (int c = 0; c < C; c++)
        backward[c] =
          params.recolourUseDistWeightedAvgBwd ? sum[c] / sumW : sum[c] / double(n);
    }

    Value centre;
    for (int c = 0; c < C; c++)
      centre[c] = range.clampRound(backward[c]);
    Access::set(
      target, i,
      searchCandidates<Access>(
        centre, forward[i], list, n, params.recolourSearchRange, range, invNsrc,
        invNtgt));
  }
}

// Whether the transfer gives every target point exactly the value of its
// matched source point, for sets that match one to one.  Every other
// point then lies at a squared distance of at least 1 on both sides, so:
// - forward: the nearest source point is the match, at distance 0, and its
//   value is taken unchanged when the identical-point skip is on, when a
//   single neighbour is asked for or exists, or when the geometry limit is
//   below 1 (the farthest of two or more neighbours then exceeds it);
// - backward: a target's list holds only its match's value when one
//   neighbour is asked for or exists, when the identical-point skip cuts
//   the list to its first entry (the match, at distance 0), or when the
//   geometry limit is below 1; a list left empty by a negative limit gives
//   the forward value, the match's too;
// - final: a value within the attribute's range is its own rounded and
//   clamped centre, and the only candidate of cost 0 (the forward and
//   backward errors vanish there and nowhere else), so the search keeps it.
template <typename Access>
bool
keepsMatchedValues(
  const AttributeDescription& desc, const RecolourParams& params,
  const ZELPointSet3& source)
{
  const size_t n = source.getPointCount();
  const bool forward = params.recolourSkipAvgIfIdenticalSourcePointPresentFwd
    || params.recolourNumNeighboursFwd == 1 || n == 1
    || effectiveLimit(params.recolourMaxGeometryDist2Fwd) < 1;
  const bool backward = params.recolourSkipAvgIfIdenticalSourcePointPresentBwd
    || params.recolourNumNeighboursBwd == 1 || n == 1
    || effectiveLimit(params.recolourMaxGeometryDist2Bwd) < 1;
  if (!forward || !backward)
    return false;
  const int32_t maxValue = int32_t((1 << desc.bitdepth) - 1);
  for (size_t j = 0; j < n; j++)
    for (int32_t v : Access::get(source, j))
      if (v > maxValue)
        return false;
  return true;
}

// One attribute: the matched values when they are what the transfer would
// give, the full transfer otherwise.  False when there is nothing to
// transfer (empty sets, or a source without the attribute).
template <typename Access>
bool
transferOne(
  const AttributeDescription& desc,
  const RecolourParams& params,
  const ZELPointSet3& source,
  double scale,
  const Vec3<int32_t>& offset,
  TransferSearch& search,
  bool mayCopy,
  ZELPointSet3& target)
{
  checkTransfer(desc, params, scale);
  if (source.getPointCount() == 0 || target.getPointCount() == 0
      || !Access::present(source))
    return false;
  if (mayCopy && keepsMatchedValues<Access>(desc, params, source)) {
    const std::vector<uint32_t>& match = search.oneToOne(scale, offset);
    if (!match.empty()) {
      Access::prepare(target);
      for (size_t i = 0; i < match.size(); i++)
        Access::set(target, i, Access::get(source, match[i]));
      return true;
    }
  }
  transfer<Access>(desc, params, source, scale, offset, search, target);
  return true;
}

// The labels recolouring knows: 0 on success or for any other label, -1
// after the message when the attribute could not be transferred.
int
recolourLabel(
  const AttributeDescription& desc,
  const RecolourParams& params,
  const ZELPointSet3& source,
  double scale,
  const Vec3<int32_t>& offset,
  TransferSearch& search,
  ZELPointSet3& target)
{
  if (desc.label.knownLabel == AttributeLabel::kColour) {
    if (!transferOne<ColourAccess>(
          desc, params, source, scale, offset, search, true, target)) {
      std::cout << "Error: can't transfer colors!" << std::endl;
      return -1;
    }
  } else if (desc.label.knownLabel == AttributeLabel::kReflectance) {
    if (!transferOne<ReflectanceAccess>(
          desc, params, source, scale, offset, search, true, target)) {
      std::cout << "Error: can't transfer reflectance!" << std::endl;
      return -1;
    }
  }
  return 0;
}

}  // namespace

void
checkRecolourParams(const RecolourParams& p)
{
  if (p.recolourNumNeighboursFwd < 1)
    throw std::invalid_argument("recolourNumNeighboursFwd must be at least 1");
  if (p.recolourNumNeighboursBwd < 1 || p.recolourNumNeighboursBwd > kMaxRecolourNeighboursBwd)
    throw std::invalid_argument(
      "recolourNumNeighboursBwd must be between 1 and "
      + std::to_string(kMaxRecolourNeighboursBwd));
  if (p.recolourSearchRange > kMaxRecolourSearchRange)
    throw std::invalid_argument(
      "recolourSearchRange must not exceed " + std::to_string(kMaxRecolourSearchRange));
  auto offset = [](double v, const char* name) {
    if (!(v > 0) || !std::isfinite(v))
      throw std::invalid_argument(std::string(name) + " must be a positive number");
  };
  offset(p.recolourDistOffsetFwd, "recolourDistOffsetFwd");
  offset(p.recolourDistOffsetBwd, "recolourDistOffsetBwd");
}

bool
recolourColour(
  const AttributeDescription& desc,
  const RecolourParams& params,
  const ZELPointSet3& source,
  double scale,
  const Vec3<int32_t>& offset,
  ZELPointSet3& target)
{
  TransferSearch search(source, target);
  return transferOne<ColourAccess>(
    desc, params, source, scale, offset, search, false, target);
}

bool
recolourReflectance(
  const AttributeDescription& desc,
  const RecolourParams& params,
  const ZELPointSet3& source,
  double scale,
  const Vec3<int32_t>& offset,
  ZELPointSet3& target)
{
  TransferSearch search(source, target);
  return transferOne<ReflectanceAccess>(
    desc, params, source, scale, offset, search, false, target);
}

int
recolour(
  const AttributeDescription& desc,
  const RecolourParams& params,
  const ZELPointSet3& source,
  float scale,
  const Vec3<int32_t>& offset,
  ZELPointSet3* target)
{
  return recolourAll({desc}, params, source, scale, offset, target) < 0 ? 0 : -1;
}

int
recolourAll(
  const std::vector<AttributeDescription>& descs,
  const RecolourParams& params,
  const ZELPointSet3& source,
  float scale,
  const Vec3<int32_t>& offset,
  ZELPointSet3* target)
{
  checkRecolourParams(params);
  TransferSearch search(source, *target);
  for (size_t d = 0; d < descs.size(); d++)
    if (recolourLabel(descs[d], params, source, double(scale), offset, search, *target) < 0)
      return int(d);
  return -1;
}

}  // namespace zel
