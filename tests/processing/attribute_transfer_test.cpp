/*
 * Checks recolour and recolourAll, which carry colours or reflectances from a source cloud to a
 * target cloud with other points. Small cases use hand-worked numbers. Larger ones compare the
 * result, value for value, with ModelTransfer, a brute-force model that takes a forward value for
 * a target, gathers backward lists from the sources and then searches for the cheapest candidate
 * between the two. The later tests cover sets whose points coincide: fullTransfer calls the
 * transfer of one attribute directly and recolour has to agree with it. Many expectations are
 * exact to the last bit of a double, so the model's order of operations matters as much as its
 * formulas.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/PointSet3.h"
#include "processing/attribute_transfer.h"
#include "processing/pointset_processing.h"
#include "processing/real_clouds.h"

using namespace zel;

namespace {

// Builds the description recolour dispatches on. Dimensions are stored minus one, so a colour gets
// 2 for its three components and every other label gets 0.
AttributeDescription
describe(int label, int bitdepth)
{
  AttributeDescription d;
  d.label.knownLabel = label;
  d.bitdepth = bitdepth;
  d.numDimensionsMinus1 = label == AttributeLabel::kColour ? 2 : 0;
  return d;
}

const AttributeDescription kRefl8 = describe(AttributeLabel::kReflectance, 8);
const AttributeDescription kColour8 = describe(AttributeLabel::kColour, 8);

// Expects one value per position, in the same order, since point i of the cloud pairs positions[i]
// with reflectances[i].
ZELPointSet3
withReflectances(
  const std::vector<Vec3<int32_t>>& positions, const std::vector<uint16_t>& values)
{
  ZELPointSet3 c;
  c.positions = positions;
  c.setReflectancesPresent(true);
  c.reflectances = values;
  return c;
}

ZELPointSet3
withColours(
  const std::vector<Vec3<int32_t>>& positions,
  const std::vector<ZELPointSet3::ColorType>& values)
{
  ZELPointSet3 c;
  c.positions = positions;
  c.setColorsPresent(true);
  c.colors = values;
  return c;
}

// A cloud with positions alone, used as a target: attributes found on it after a call must have
// been put there by recolour.
ZELPointSet3
bare(const std::vector<Vec3<int32_t>>& positions)
{
  ZELPointSet3 c;
  c.positions = positions;
  return c;
}

// A plain model of the transfer: brute-force neighbour search ordered by
// (squared distance, index), the shrinking loops and sums exactly as the
// procedure reads.  Values are vectors of one or three components.
struct ModelTransfer {
  using Value = std::vector<int>;
  // Held by reference, so the parameters must outlive the model. The tests build the model by
  // aggregate initialisation, which makes the order of these three fields part of its use:
  // parameters, largest value, colour or not.
  const RecolourParams& p;
  int maxValue;
  bool colour;

  Value get(const ZELPointSet3& c, size_t i) const
  {
    if (colour)
      return {c.colors[i][0], c.colors[i][1], c.colors[i][2]};
    return {c.reflectances[i]};
  }
  // Squared distance over all components, so the attribute limits are compared with squares: two
  // reflectances that differ by 2 are 4 apart.
  static double sqrDiff(const Value& a, const Value& b)
  {
    double s = 0;
    for (size_t k = 0; k < a.size(); k++) {
      double d = double(a[k] - b[k]);
      s += d * d;
    }
    return s;
  }
  static double spread(const std::vector<Value>& v, size_t n)
  {
    // Starting at the smallest positive normal double instead of 0 matters for an attribute limit
    // of 0: even identical values then spread by more than the limit, and the callers' loops
    // shrink the list to its nearest entry.
    double s = std::numeric_limits<double>::min();
    for (size_t i = 0; i < n; i++)
      for (size_t j = 0; j < n; j++)
        s = std::max(s, sqrDiff(v[i], v[j]));
    return s;
  }
  // A limit of 512 or more means no limit. A NaN lands there too, because NaN < 512 is false;
  // writing the test as v >= 512 would turn that round.
  static double limit(double v) { return v < 512 ? v : std::numeric_limits<double>::max(); }
  // Rounds halves away from zero first and clamps afterwards, so 255.6 becomes 256 and then 255 at
  // 8 bits. Negative results end at 0.
  int clampRound(double x) const
  {
    double r = std::min(std::round(x), double(maxValue));
    return r > 0 ? int(r) : 0;
  }
  int clampInt(int x) const
  {
    int r = std::min(x, maxValue);
    return r > 0 ? r : 0;
  }

  // Sorting pairs of squared distance and index settles equal distances in favour of the lower
  // index. The result is nearest first and shorter than k when the cloud is smaller. For an empty
  // cloud it is empty, which the forward pass of run cannot take because it reads the first entry.
  std::vector<std::pair<double, size_t>> knn(const ZELPointSet3& c, const double q[3], size_t k) const
  {
    std::vector<std::pair<double, size_t>> all;
    for (size_t i = 0; i < c.getPointCount(); i++) {
      double d = 0;
      for (int a = 0; a < 3; a++) {
        double t = q[a] - double(c[i][a]);
        d += t * t;
      }
      all.push_back({d, i});
    }
    std::sort(all.begin(), all.end());
    all.resize(std::min(k, all.size()));
    return all;
  }

  // Works in three steps: a forward value for each target from its nearest sources, a backward
  // list for each target from the sources that find it near, and a candidate search that weighs
  // the two. Both clouds need at least one point. The source positions are in input units, the
  // target's in scaled and shifted ones.
  std::vector<Value> run(const ZELPointSet3& src, double scale, Vec3<int32_t> off, const ZELPointSet3& tgt) const
  {
    const size_t nt = tgt.getPointCount(), ns = src.getPointCount();
    std::vector<Value> fwd(nt);
    for (size_t i = 0; i < nt; i++) {
      // The target point in source coordinates, (target + offset) / scale, computed with the
      // reciprocal of the scale. With scale 0.5 and offset 5, a target at 10 looks up position 30.
      double q[3];
      for (int a = 0; a < 3; a++)
        q[a] = double(tgt[i][a] + off[a]) * (1.0 / scale);
      auto nn = knn(src, q, size_t(p.recolourNumNeighboursFwd));
      size_t m = nn.size();
      // The nearest source alone decides when it is the sole neighbour, when the farthest
      // neighbour found lies beyond the limit, or when it coincides with the target and the skip
      // is on. A single far neighbour therefore cancels the whole average; it is not just left out
      // of it.
      if (m == 1 || nn[m - 1].first > limit(p.recolourMaxGeometryDist2Fwd)
          || (p.recolourSkipAvgIfIdenticalSourcePointPresentFwd && nn[0].first < 0.0001)) {
        fwd[i] = get(src, nn[0].second);
        continue;
      }
      std::vector<Value> vals;
      for (auto& e : nn)
        vals.push_back(get(src, e.second));
      // Drops the farthest neighbour until the remaining values lie close enough together. The
      // comparison is strict, so a spread equal to the limit is kept, and the nearest value always
      // survives.
      size_t n = m;
      while (n > 1 && spread(vals, n) > limit(p.recolourMaxAttributeDist2Fwd))
        n--;
      if (n == 1) {
        fwd[i] = vals[0];
        continue;
      }
      Value out(vals[0].size());
      for (size_t c = 0; c < out.size(); c++) {
        // Forward weights use the squared distance plus an offset; the offset keeps the weight
        // finite at distance 0. The backward weights further down use the plain distance instead,
        // so the two formulas must not be merged.
        double num = 0, den = 0;
        for (size_t j = 0; j < n; j++) {
          double w = p.recolourUseDistWeightedAvgFwd ? 1.0 / (nn[j].first + p.recolourDistOffsetFwd) : 1.0;
          num += w * vals[j][c];
          den += w;
        }
        out[c] = clampRound(num / den);
      }
      fwd[i] = out;
    }

    // One list per target of (squared distance, value), filled from the source side. A target that
    // is not among the nearest of any source, or whose entries fail the limit, keeps an empty
    // list.
    std::vector<std::vector<std::pair<double, Value>>> lists(nt);
    for (size_t j = 0; j < ns; j++) {
      // The inverse of the forward mapping: source x scale - offset gives the position in target
      // coordinates, so backward distances are measured in target units.
      double q[3];
      for (int a = 0; a < 3; a++)
        q[a] = double(src[j][a]) * scale - double(off[a]);
      // Here the limit is applied to each entry by itself, unlike in the forward pass. A negative
      // limit rejects even a distance of 0 and so empties every list.
      for (auto& e : knn(tgt, q, size_t(p.recolourNumNeighboursBwd)))
        if (e.first <= limit(p.recolourMaxGeometryDist2Bwd))
          lists[e.second].push_back({e.first, get(src, j)});
    }
    // The sort has to be stable: entries were added in source order, so equal distances stay in
    // that order, and this decides which value is popped first when the attribute limit shortens
    // the list.
    for (auto& l : lists)
      std::stable_sort(l.begin(), l.end(), [](auto& a, auto& b) { return a.first < b.first; });

    std::vector<Value> out(nt);
    for (size_t i = 0; i < nt; i++) {
      auto L = lists[i];
      // With no backward entry the forward value is final and no candidate search follows. Several
      // tests set a small backward distance limit to reach this branch and see the forward value
      // unchanged.
      if (L.empty()) {
        out[i] = fwd[i];
        continue;
      }
      // A source on the target itself silences the rest of the list, and the attribute limit is
      // then not consulted. If several sources coincide with the target, the one with the lowest
      // index stays.
      if (p.recolourSkipAvgIfIdenticalSourcePointPresentBwd && L[0].first < 0.0001) {
        L.resize(1);
      } else {
        // Pops the farthest entry until the spread of the whole list is within the limit or one
        // entry is left. The values are collected again in each round because the list has
        // changed.
        for (;;) {
          std::vector<Value> v;
          for (auto& e : L)
            v.push_back(e.second);
          if (L.size() > 1 && spread(v, v.size()) > limit(p.recolourMaxAttributeDist2Bwd))
            L.pop_back();
          else
            break;
        }
      }
      const size_t C = fwd[i].size();
      // The centre of the search is the backward average, rounded and clamped per component before
      // any candidate is formed.
      Value centre(C);
      for (size_t c = 0; c < C; c++) {
        double b;
        if (L.size() == 1) {
          b = L[0].second[c];
        } else {
          double num = 0, den = 0;
          for (auto& e : L) {
            // Weighted by the distance itself, hence the square root of the stored square. Entries
            // at distances 0 and 1 with an offset of 4 weigh 1/4 and 1/5.
            double w = p.recolourUseDistWeightedAvgBwd ? 1.0 / (std::sqrt(e.first) + p.recolourDistOffsetBwd) : 1.0;
            num += w * e.second[c];
            den += w;
          }
          b = num / den;
        }
        centre[c] = clampRound(b);
      }
      // A range R gives 2R + 1 candidates for a reflectance and the cube of that for a colour: 3
      // and 27 for R = 1. R = 0 leaves the centre alone, and a negative R gives no candidate, so
      // the centre is returned unsearched.
      const int R = p.recolourSearchRange;
      Value best = centre;
      double bestCost = std::numeric_limits<double>::max();
      std::vector<Value> cands;
      if (C == 1) {
        for (int t = -R; t <= R; t++)
          cands.push_back({clampInt(centre[0] + t)});
      } else {
        for (int t0 = -R; t0 <= R; t0++)
          for (int t1 = -R; t1 <= R; t1++)
            for (int t2 = -R; t2 <= R; t2++)
              cands.push_back({clampInt(centre[0] + t0), clampInt(centre[1] + t1), clampInt(centre[2] + t2)});
      }
      // Candidates are tried from low to high with the first component changing slowest, and only
      // a strictly lower cost replaces the best, so ties go to the earlier one. Clamping can
      // repeat a candidate near the ends of the range; the repeat costs the same and changes
      // nothing.
      for (auto& c : cands) {
        double sum = 0;
        for (auto& e : L)
          sum += sqrDiff(c, e.second);
        // The cost is the larger of the backward error, over the count of all sources and not the
        // length of this list, and the forward error over the count of targets. Multiplying by
        // reciprocals is deliberate: a division can round differently and tip a tie.
        double cost = std::max(sum * (1.0 / double(ns)), sqrDiff(c, fwd[i]) * (1.0 / double(nt)));
        if (cost < bestCost) {
          bestCost = cost;
          best = c;
        }
      }
      out[i] = best;
    }
    return out;
  }
};

// Brings the stored values into the model's form, one vector of ints per point, so a whole cloud
// is compared in one expectation.
std::vector<std::vector<int>>
valuesOf(const ZELPointSet3& c, bool colour)
{
  std::vector<std::vector<int>> v;
  for (size_t i = 0; i < c.getPointCount(); i++) {
    if (colour)
      v.push_back({c.colors[i][0], c.colors[i][1], c.colors[i][2]});
    else
      v.push_back({c.reflectances[i]});
  }
  return v;
}

}  // namespace

TEST(Recolour, WorkedReflectanceExample)
{
  auto source = withReflectances({{0, 0, 0}, {1, 0, 0}, {10, 0, 0}}, {100, 110, 50});
  auto target = bare({{0, 0, 0}, {10, 0, 0}});
  // The target at 0 collects 100 at distance 0 and 110 at distance 1, and its forward value is
  // 100. Candidate 105 has a backward error of (25 + 25) / 3 = 16.67 and a forward error of 25 / 2
  // = 12.5; 104 costs 52 / 3 = 17.33 and 103 costs 58 / 3 = 19.33.
  RecolourParams params;
  ASSERT_EQ(recolour(kRefl8, params, source, 1.0f, {0, 0, 0}, &target), 0);
  ASSERT_TRUE(target.hasReflectances());
  // Backward value 104.44, centre 104; of 103, 104, 105 the last costs
  // least (16.67).
  EXPECT_EQ(target.reflectances, (std::vector<uint16_t>{105, 50}));

  // Without a search window the rounded backward value stays.
  params.recolourSearchRange = 0;
  // Each call gets a fresh target, so values left by the previous call cannot satisfy the
  // expectation.
  target = bare({{0, 0, 0}, {10, 0, 0}});
  ASSERT_EQ(recolour(kRefl8, params, source, 1.0f, {0, 0, 0}, &target), 0);
  EXPECT_EQ(target.reflectances, (std::vector<uint16_t>{104, 50}));
  // A negative range searches nothing either.
  params.recolourSearchRange = -3;
  target = bare({{0, 0, 0}, {10, 0, 0}});
  ASSERT_EQ(recolour(kRefl8, params, source, 1.0f, {0, 0, 0}, &target), 0);
  EXPECT_EQ(target.reflectances, (std::vector<uint16_t>{104, 50}));
}

TEST(Recolour, ErrorsAreScaledByReciprocalsOfTheCounts)
{
  // 49 sources, all handed to the one target: 100 (three of them, one on
  // the target itself, which makes the forward value 100), 99 (45) and
  // 98 (one).  The plain mean rounds to the centre 99.  Candidate 99
  // costs 1 (its forward error); candidate 100 has a backward error of
  // 49 x (1/49), which in doubles is just below 1, so it wins.  Dividing
  // by 49 instead would tie at 1 and keep 99.
  std::vector<Vec3<int32_t>> at{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  std::vector<uint16_t> values{100, 100, 100};
  for (int i = 0; i < 45; i++) {
    // Rows of seven from y = 1 upwards, so none of these sources shares the target's position or
    // another source's.
    at.push_back({i % 7, 1 + i / 7, 0});
    values.push_back(99);
  }
  at.push_back({0, 0, 3});
  values.push_back(98);
  // Guards the premise of the test: if this product were not below 1 in the arithmetic in use, the
  // expected 100 would not follow from the rule.
  ASSERT_LT(49.0 * (1.0 / 49.0), 1.0);
  auto source = withReflectances(at, values);
  RecolourParams params;
  // The plain mean is (3 x 100 + 45 x 99 + 98) / 49 = 99.04. Against candidate 100 the squared
  // errors add up to 45 x 1 + 1 x 4 = 49.
  params.recolourUseDistWeightedAvgBwd = false;
  auto target = bare({{0, 0, 0}});
  ASSERT_EQ(recolour(kRefl8, params, source, 1.0f, {0, 0, 0}, &target), 0);
  EXPECT_EQ(target.reflectances[0], 100);
}

TEST(Recolour, SingleSourceColoursEveryTarget)
{
  // With one source the neighbour list has one entry, and its value is taken however far away the
  // target is.
  auto source = withColours({{5, 5, 5}}, {{1, 200, 33}});
  auto target = bare({{0, 0, 0}, {9, 1, 4}, {100, 100, 100}, {5, 5, 5}});
  ASSERT_EQ(recolour(kColour8, RecolourParams(), source, 1.0f, {0, 0, 0}, &target), 0);
  for (const auto& c : target.colors)
    EXPECT_EQ(c, ZELPointSet3::ColorType(1, 200, 33));
}

TEST(Recolour, GeometryLimitOfExactly512MeansNone)
{
  // The farther source (squared distance 576) is beyond a limit of 511.9:
  // the forward value is then the nearest's 100, otherwise the weighted
  // average 101.  The backward list keeps only the near source, so the
  // search settles on the forward value.
  struct Case {
    double limit;
    uint16_t want;
  };
  const Case cases[] = {
    {511.9, 100}, {512, 101}, {1000, 101}, {std::numeric_limits<double>::quiet_NaN(), 101},
    {0, 100},
  };
  auto source = withReflectances({{1, 0, 0}, {0, 24, 0}}, {100, 200});
  for (const auto& c : cases) {
    RecolourParams params;
    params.recolourMaxGeometryDist2Fwd = c.limit;
    // Keeps the source at squared distance 1 and drops the one at 576, so the centre is 100. When
    // the forward value is 101, candidate 101 costs max(1 / 2, 0) = 0.5 while 100 costs max(0, 1)
    // = 1, and the search moves to 101.
    params.recolourMaxGeometryDist2Bwd = 2;
    auto target = bare({{0, 0, 0}});
    ASSERT_EQ(recolour(kRefl8, params, source, 1.0f, {0, 0, 0}, &target), 0);
    EXPECT_EQ(target.reflectances[0], c.want) << "limit " << c.limit;
  }
}

TEST(Recolour, ForwardAttributeLimitDropsTheFartherColour)
{
  // Colours (10,10,10) and (12,10,10) spread by 4.  The backward lists are
  // emptied by their distance limit, so targets keep the forward value.
  struct Case {
    double limit;
    ZELPointSet3::ColorType want;
  };
  // A limit equal to the spread keeps both colours, since only a larger spread drops one; a limit
  // of 3 or 0 leaves the nearer colour. 600 counts as no limit. The average of 10 and 12 leans
  // towards the nearer 10 and rounds to 11.
  const Case cases[] = {{3, {10, 10, 10}}, {4, {11, 10, 10}}, {0, {10, 10, 10}}, {600, {11, 10, 10}}};
  auto source = withColours({{1, 0, 0}, {2, 0, 0}}, {{10, 10, 10}, {12, 10, 10}});
  for (const auto& c : cases) {
    RecolourParams params;
    params.recolourMaxAttributeDist2Fwd = c.limit;
    params.recolourMaxGeometryDist2Bwd = 0.5;
    auto target = bare({{0, 0, 0}});
    ASSERT_EQ(recolour(kColour8, params, source, 1.0f, {0, 0, 0}, &target), 0);
    EXPECT_EQ(target.colors[0], c.want) << "limit " << c.limit;
  }
}

TEST(Recolour, AveragesRoundHalfAwayAndClampToTheBitDepth)
{
  // Plain means at the target's own position, no search window.
  struct Case {
    std::vector<uint16_t> values;
    int bitdepth;
    uint16_t want;
  };
  const Case cases[] = {
    {{255, 255, 255, 255, 258}, 8, 255},  // 255.6 rounds to 256, clamped
    {{2, 3}, 8, 3},                       // 2.5 rounds up
    {{1000, 1001}, 10, 1001},
    {{1000, 1001}, 9, 511},
    {{0, 0, 1}, 8, 0},
  };
  for (const auto& c : cases) {
    // All sources sit on the target, so each of them enters its backward list at distance 0. With
    // a range of 0 the sole candidate is the rounded mean, and the forward value has no influence
    // on the result.
    std::vector<Vec3<int32_t>> at(c.values.size(), Vec3<int32_t>(3, 3, 3));
    auto source = withReflectances(at, c.values);
    RecolourParams params;
    params.recolourUseDistWeightedAvgBwd = false;
    params.recolourSearchRange = 0;
    auto target = bare({{3, 3, 3}});
    ASSERT_EQ(
      recolour(describe(AttributeLabel::kReflectance, c.bitdepth), params, source, 1.0f,
               {0, 0, 0}, &target),
      0);
    EXPECT_EQ(target.reflectances[0], c.want);
  }
}

TEST(Recolour, CandidatesStayInsideTheRange)
{
  auto source = withColours({{0, 0, 0}, {0, 0, 0}}, {{255, 0, 255}, {255, 1, 250}});
  RecolourParams params;
  // The centre is about (255, 1, 253), so a window of 8 would reach 263 in the first component and
  // -7 in the second without the clamp.
  params.recolourSearchRange = 8;
  auto target = bare({{0, 0, 0}});
  ASSERT_EQ(recolour(kColour8, params, source, 1.0f, {0, 0, 0}, &target), 0);
  EXPECT_EQ(target.colors[0][0], 255);
  EXPECT_LE(target.colors[0][2], 255);
}

TEST(Recolour, EqualDistancesFavourTheLowerIndex)
{
  // Three sources at squared distance 1 and one neighbour asked for: the
  // lowest-numbered one is taken, whatever the tree's layout.
  const std::vector<Vec3<int32_t>> around{{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}};
  const std::vector<std::vector<uint16_t>> orders{{10, 20, 30}, {30, 10, 20}, {20, 30, 10}};
  for (const auto& values : orders) {
    auto source = withReflectances(around, values);
    RecolourParams params;
    params.recolourNumNeighboursFwd = 1;
    // Squared distance 1 is beyond 0.5, so the backward list stays empty and the forward choice
    // can be read directly from the result.
    params.recolourMaxGeometryDist2Bwd = 0.5;
    auto target = bare({{0, 0, 0}});
    ASSERT_EQ(recolour(kRefl8, params, source, 1.0f, {0, 0, 0}, &target), 0);
    EXPECT_EQ(target.reflectances[0], values[0]);
  }
}

TEST(Recolour, ScaleAndOffsetMapTargetsOntoTheSource)
{
  // Targets at half resolution, shifted by the offset: target p stands for
  // the input position (p + offset) / scale.
  auto source = withReflectances({{10, 0, 0}, {30, 0, 0}}, {70, 90});
  RecolourParams params;
  // Target 0 maps to (0 + 5) / 0.5 = 10 and target 10 to (10 + 5) / 0.5 = 30, exactly the two
  // sources. Backwards, 10 x 0.5 - 5 = 0 and 30 x 0.5 - 5 = 10.
  params.recolourNumNeighboursFwd = 1;
  auto target = bare({{0, 0, 0}, {10, 0, 0}});
  ASSERT_EQ(recolour(kRefl8, params, source, 0.5f, {5, 0, 0}, &target), 0);
  EXPECT_EQ(target.reflectances, (std::vector<uint16_t>{70, 90}));
}

TEST(Recolour, OtherLabelsAreLeftAlone)
{
  auto source = withReflectances({{0, 0, 0}}, {9});
  for (int label : {AttributeLabel::kFrameIndex, AttributeLabel::kNormal, AttributeLabel::kOid}) {
    auto target = bare({{0, 0, 0}});
    // A label that is neither colour nor reflectance counts as success, with result 0, and adds no
    // attribute to the target.
    EXPECT_EQ(recolour(describe(label, 8), RecolourParams(), source, 1.0f, {0, 0, 0}, &target), 0);
    EXPECT_FALSE(target.hasReflectances());
    EXPECT_FALSE(target.hasColors());
  }
}

TEST(Recolour, FailureIsReportedAndLeavesTheTargetWithoutTheAttribute)
{
  struct Case {
    const char* what;
    ZELPointSet3 source, target;
    AttributeDescription desc;
    const char* message;
  };
  const Case cases[] = {
    {"empty source", withColours({}, {}), bare({{0, 0, 0}}), kColour8,
     "Error: can't transfer colors!\n"},
    {"empty target", withColours({{0, 0, 0}}, {{1, 2, 3}}), bare({}), kColour8,
     "Error: can't transfer colors!\n"},
    {"source without colours", withReflectances({{0, 0, 0}}, {4}), bare({{0, 0, 0}}), kColour8,
     "Error: can't transfer colors!\n"},
    {"source without reflectances", withColours({{0, 0, 0}}, {{1, 2, 3}}), bare({{0, 0, 0}}),
     kRefl8, "Error: can't transfer reflectance!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases are const and recolour writes through its pointer, so each runs on a copy.
    ZELPointSet3 target = c.target;
    testing::internal::CaptureStdout();
    const int result = recolour(c.desc, RecolourParams(), c.source, 1.0f, {0, 0, 0}, &target);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(target.hasColors());
    EXPECT_FALSE(target.hasReflectances());
  }
}

TEST(Recolour, RejectsSettingsThatCannotWork)
{
  auto source = withReflectances({{0, 0, 0}}, {9});
  auto target = bare({{0, 0, 0}});
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    // A plain function pointer accepts only lambdas without captures, which is why the NaN arrives
    // as a second argument that most cases ignore.
    void (*change)(RecolourParams&, double);
  };
  const Case cases[] = {
    {"no forward neighbour", [](RecolourParams& p, double) { p.recolourNumNeighboursFwd = 0; }},
    {"no backward neighbour", [](RecolourParams& p, double) { p.recolourNumNeighboursBwd = -1; }},
    {"too many neighbours",
     [](RecolourParams& p, double) { p.recolourNumNeighboursBwd = kMaxRecolourNeighboursBwd + 1; }},
    {"huge search window",
     [](RecolourParams& p, double) { p.recolourSearchRange = kMaxRecolourSearchRange + 1; }},
    {"zero forward offset", [](RecolourParams& p, double) { p.recolourDistOffsetFwd = 0; }},
    {"negative backward offset", [](RecolourParams& p, double) { p.recolourDistOffsetBwd = -1; }},
    {"offset not a number", [](RecolourParams& p, double v) { p.recolourDistOffsetFwd = v; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecolourParams params;
    c.change(params, nan);
    EXPECT_THROW(checkRecolourParams(params), std::invalid_argument);
    EXPECT_THROW(
      (void)recolour(kRefl8, params, source, 1.0f, {0, 0, 0}, &target), std::invalid_argument);
  }
  for (int bitdepth : {0, 17}) {
    EXPECT_THROW(
      (void)recolour(describe(AttributeLabel::kReflectance, bitdepth), RecolourParams(), source,
                     1.0f, {0, 0, 0}, &target),
      std::invalid_argument);
  }
  for (float scale : {0.0f, -1.0f, std::numeric_limits<float>::infinity()}) {
    EXPECT_THROW(
      (void)recolour(kRefl8, RecolourParams(), source, scale, {0, 0, 0}, &target),
      std::invalid_argument);
  }
  // The largest permitted settings must pass, which pins the checks as exclusive: one more than
  // these constants is refused above.
  RecolourParams limits;
  limits.recolourNumNeighboursFwd = INT32_MAX;  // acts as the slice's size
  limits.recolourNumNeighboursBwd = kMaxRecolourNeighboursBwd;
  limits.recolourSearchRange = kMaxRecolourSearchRange;
  EXPECT_NO_THROW(checkRecolourParams(limits));
}

TEST(Recolour, MatchesThePlainProcedureOnRandomClouds)
{
  // The fixed seed makes a failing trial repeatable with the same standard library. The sequence
  // of uniform_int_distribution is left to the implementation, so another library may draw other
  // trials.
  std::mt19937 rng(31337);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int trial = 0; trial < 300; trial++) {
    const bool colour = trial % 2 == 0;
    const int bitdepth = pick(0, 3) == 0 ? 10 : 8;
    RecolourParams p;
    p.recolourNumNeighboursFwd = pick(1, 10);
    p.recolourNumNeighboursBwd = pick(1, 4);
    p.recolourSearchRange = pick(-1, 3);
    p.recolourDistOffsetFwd = pick(1, 8) * 0.5;
    p.recolourDistOffsetBwd = pick(1, 8) * 0.5;
    // Chosen around the turning points: 0 forces the lists down, 511.9 is the last real limit in
    // the set, and 512 and 1000 mean none.
    const double limits[] = {0, 1, 3, 20, 150, 511.9, 512, 1000};
    p.recolourMaxGeometryDist2Fwd = limits[pick(0, 7)];
    p.recolourMaxGeometryDist2Bwd = limits[pick(0, 7)];
    p.recolourMaxAttributeDist2Fwd = limits[pick(0, 7)];
    p.recolourMaxAttributeDist2Bwd = limits[pick(0, 7)];
    p.recolourUseDistWeightedAvgFwd = pick(0, 1);
    p.recolourUseDistWeightedAvgBwd = pick(0, 1);
    p.recolourSkipAvgIfIdenticalSourcePointPresentFwd = pick(0, 1);
    p.recolourSkipAvgIfIdenticalSourcePointPresentBwd = pick(0, 1);

    // Sources on a small grid (many equal distances), values in a narrow
    // band so that the attribute limits matter.
    ZELPointSet3 source;
    const int ns = pick(1, 120);
    colour ? source.setColorsPresent(true) : source.setReflectancesPresent(true);
    // A base of 250 pushes some values beyond 255, so the clamp takes part in the trials with 8
    // bits.
    const int base = pick(0, 1) ? 250 : 0;
    for (int i = 0; i < ns; i++) {
      source.positions.push_back({pick(0, 12), pick(0, 12), pick(0, 3)});
      // Brings the attribute vector up to the number of positions, so that back() below is the
      // entry of the point just added.
      source.resize(source.positions.size());
      if (colour)
        source.colors.back() = ZELPointSet3::ColorType(
          uint16_t(base + pick(0, 12)), uint16_t(pick(0, 40)), uint16_t(base + pick(0, 5)));
      else
        source.reflectances.back() = uint16_t(base + pick(0, 15));
    }
    // Both scales are exact in float and double, so the model, which receives a double, works with
    // the same number.
    const float scale = pick(0, 1) ? 1.0f : 0.5f;
    const Vec3<int32_t> offset(pick(-2, 2), pick(-2, 2), 0);
    ZELPointSet3 target;
    const int nt = pick(1, 60);
    for (int i = 0; i < nt; i++)
      target.positions.push_back({pick(-2, 8), pick(-2, 8), pick(0, 2)});

    SCOPED_TRACE(testing::Message() << "trial " << trial);
    const auto desc = describe(colour ? AttributeLabel::kColour : AttributeLabel::kReflectance, bitdepth);
    // The transfer runs on a copy because the model needs the untouched target afterwards.
    ZELPointSet3 got = target;
    ASSERT_EQ(recolour(desc, p, source, scale, offset, &got), 0);
    ModelTransfer model{p, (1 << bitdepth) - 1, colour};
    EXPECT_EQ(valuesOf(got, colour), model.run(source, double(scale), offset, target));
    // EXPECT_EQ lets the loop go on, so it is left here after the first trial that fails, and the
    // trace names that trial.
    if (HasFailure())
      break;
  }
}

TEST(Recolour, LongBackwardListsUseTheSameCosts)
{
  // Every source maps to the one target: a list of 3000 entries with a
  // wide window, checked against the entry-by-entry sums.
  std::mt19937 rng(3);
  ZELPointSet3 source;
  source.setColorsPresent(true);
  for (int i = 0; i < 3000; i++) {
    source.positions.push_back({int(rng() % 50), int(rng() % 50), int(rng() % 50)});
    source.resize(source.positions.size());
    source.colors.back() = ZELPointSet3::ColorType(
      uint16_t(rng() % 1024), uint16_t(rng() % 1024), uint16_t(rng() % 1024));
  }
  RecolourParams p;
  // Gives 9 x 9 x 9 = 729 candidates, each scored by the model against every entry of the list.
  p.recolourSearchRange = 4;
  auto target = bare({{25, 25, 25}});
  const auto desc = describe(AttributeLabel::kColour, 10);
  ZELPointSet3 got = target;
  ASSERT_EQ(recolour(desc, p, source, 1.0f, {0, 0, 0}, &got), 0);
  ModelTransfer model{p, 1023, true};
  EXPECT_EQ(valuesOf(got, true), model.run(source, 1.0, {0, 0, 0}, target));
}

TEST(Recolour, RealCaptureCropMatchesThePlainProcedure)
{
  ZELPointSet3 full;
  if (!testdata::loadCloud("kinect_table_0.ply", 1000, full))
    GTEST_SKIP() << "shared point clouds not available";
  // A crop of the capture in millimetres, merged onto a 4 mm grid as the
  // encoder would before coding.
  ZELPointSet3 source;
  source.setColorsPresent(true);
  for (size_t i = 0; i < full.getPointCount() && source.getPointCount() < 1500; i += 11) {
    source.positions.push_back(full[i]);
    source.colors.push_back(full.colors[i]);
  }
  const Box3<int32_t> box(Vec3<int32_t>(0, 0, 0), Vec3<int32_t>(2147483647, 2147483647, 2147483647));
  // The grid origin is rounded down, not towards zero: a minimum of -7 gives floor(-1.75) = -2.
  // Truncation would give -1 and leave that point below the origin.
  auto origin = source.computeBoundingBox().min;
  for (int k = 0; k < 3; k++)
    origin[k] = int32_t(std::floor(origin[k] * 0.25));
  auto mapped = quantizePositionsUniq(0.25f, origin, box, source);
  // Without merged points this would not exercise several sources per target.
  ASSERT_LT(mapped.cloud.getPointCount(), source.getPointCount());

  ZELPointSet3 got = mapped.cloud;
  RecolourParams p;
  ASSERT_EQ(recolour(kColour8, p, source, 0.25f, origin, &got), 0);
  ModelTransfer model{p, 255, true};
  EXPECT_EQ(valuesOf(got, true), model.run(source, 0.25, origin, mapped.cloud));
}

namespace {

// A dense block of sources with random values, and the same positions as
// targets, shifted by the offset and in another order (as geometry coding
// leaves them).
struct MatchedSets {
  // The sets obey target + offset = source at scale 1, for every target and in no particular
  // order.
  ZELPointSet3 source, target;
  Vec3<int32_t> offset{5, -3, 7};
};

// The block has 8 x 8 x 5 = 320 distinct positions whose nearest neighbours are at squared
// distance 1. The cases below rely on that spacing when they set limits just under or at 1.
MatchedSets
matchedSets(uint32_t seed)
{
  MatchedSets m;
  std::mt19937 rng(seed);
  m.source.setColorsPresent(true);
  m.source.setReflectancesPresent(true);
  for (int x = 0; x < 8; x++)
    for (int y = 0; y < 8; y++)
      for (int z = 0; z < 5; z++) {
        m.source.positions.push_back({x + 20, y - 4, z + 9});
        m.source.resize(m.source.positions.size());
        m.source.colors.back() = ZELPointSet3::ColorType(
          uint16_t(rng() % 256), uint16_t(rng() % 256), uint16_t(rng() % 256));
        m.source.reflectances.back() = uint16_t(rng() % 256);
      }
  std::vector<Vec3<int32_t>> t;
  for (const auto& p : m.source.positions)
    t.push_back(p - m.offset);
  // Shuffled so that equal indices do not mean equal positions; a copy by index would give wrong
  // values.
  std::shuffle(t.begin(), t.end(), rng);
  m.target = bare(t);
  return m;
}

// What each target would get if the transfer returned its own source's
// value.
std::vector<std::vector<int>>
sourceValuesAt(const MatchedSets& m, bool colour)
{
  // Requires a source at every target's position plus the offset, as matchedSets provides; the
  // search result is used as an index without a check.
  ZELPointSet3 own = m.target;
  colour ? own.setColorsPresent(true) : own.setReflectancesPresent(true);
  for (size_t i = 0; i < own.getPointCount(); i++) {
    const auto it =
      std::find(m.source.positions.begin(), m.source.positions.end(), own[i] + m.offset);
    const size_t j = size_t(it - m.source.positions.begin());
    if (colour)
      own.colors[i] = m.source.colors[j];
    else
      own.reflectances[i] = m.source.reflectances[j];
  }
  return valuesOf(own, colour);
}

// Calls the function for the one attribute directly instead of going through recolour, and so
// supplies the values that recolour has to equal. The target is passed const and copied, which
// leaves it usable for further calls.
std::vector<std::vector<int>>
fullTransfer(
  const AttributeDescription& desc, const RecolourParams& p, const ZELPointSet3& source,
  float scale, const Vec3<int32_t>& offset, const ZELPointSet3& target)
{
  ZELPointSet3 got = target;
  const bool colour = desc.label.knownLabel == AttributeLabel::kColour;
  EXPECT_TRUE(
    colour ? recolourColour(desc, p, source, double(scale), offset, got)
           : recolourReflectance(desc, p, source, double(scale), offset, got));
  return valuesOf(got, colour);
}

}  // namespace

// Sets that match one to one at equal positions get their sources' values
// copied where the settings make the transfer return exactly those; each
// condition is checked where it holds (the copy equals the full transfer)
// and where it fails (the full transfer gives other values, so a copy
// would be wrong, and recolour must run the transfer).
TEST(Recolour, MatchedSetsCopyExactlyWhereTheTransferWould)
{
  struct Case {
    const char* what;
    void (*set)(RecolourParams&);
    bool copies;
    int bitdepth = 8;
  };
  const Case cases[] = {
    {"defaults", [](RecolourParams&) {}, true},
    {"forward average without the identical-point skip",
     [](RecolourParams& p) { p.recolourSkipAvgIfIdenticalSourcePointPresentFwd = false; },
     false},
    {"one forward neighbour",
     [](RecolourParams& p) {
       p.recolourSkipAvgIfIdenticalSourcePointPresentFwd = false;
       p.recolourNumNeighboursFwd = 1;
     },
     true},
    {"forward geometry limit below 1",
     [](RecolourParams& p) {
       p.recolourSkipAvgIfIdenticalSourcePointPresentFwd = false;
       // The second nearest source is at squared distance 1, beyond 0.99, so the nearest one alone
       // gives the value.
       p.recolourMaxGeometryDist2Fwd = 0.99;
     },
     true},
    {"forward geometry limit of 1 with two neighbours",
     [](RecolourParams& p) {
       p.recolourSkipAvgIfIdenticalSourcePointPresentFwd = false;
       p.recolourNumNeighboursFwd = 2;
       // A distance of exactly 1 is not beyond a limit of 1, so the neighbour is averaged in and
       // the result is no longer a copy.
       p.recolourMaxGeometryDist2Fwd = 1;
     },
     false},
    {"two backward neighbours",
     [](RecolourParams& p) { p.recolourNumNeighboursBwd = 2; }, false},
    {"two backward neighbours, identical-point skip",
     [](RecolourParams& p) {
       p.recolourNumNeighboursBwd = 2;
       p.recolourSkipAvgIfIdenticalSourcePointPresentBwd = true;
     },
     true},
    {"two backward neighbours, geometry limit below 1",
     [](RecolourParams& p) {
       p.recolourNumNeighboursBwd = 2;
       // Admits just the source on the target itself, although each source asks for two targets.
       p.recolourMaxGeometryDist2Bwd = 0.5;
     },
     true},
    {"two backward neighbours, negative geometry limit",
     [](RecolourParams& p) {
       p.recolourNumNeighboursBwd = 2;
       // Empties the backward lists, so the forward value stands, and with the default skip that
       // is the value of the coinciding source.
       p.recolourMaxGeometryDist2Bwd = -1;
     },
     true},
    {"no candidate search", [](RecolourParams& p) { p.recolourSearchRange = -1; }, true},
    {"values above the bit depth", [](RecolourParams&) {}, false, 7},
  };
  const MatchedSets m = matchedSets(41);
  for (const auto& c : cases) {
    for (const bool colour : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.what << (colour ? ", colour" : ", reflectance"));
      RecolourParams p;
      c.set(p);
      const auto desc =
        describe(colour ? AttributeLabel::kColour : AttributeLabel::kReflectance, c.bitdepth);
      const auto full = fullTransfer(desc, p, m.source, 1.0f, m.offset, m.target);
      ZELPointSet3 got = m.target;
      ASSERT_EQ(recolour(desc, p, m.source, 1.0f, m.offset, &got), 0);
      // Two separate claims: recolour agrees with the full transfer in every case, and the lines
      // after this tell whether those values happen to be plain copies. The second keeps a case
      // from passing with the wrong idea of its settings.
      EXPECT_EQ(valuesOf(got, colour), full);
      if (c.copies)
        EXPECT_EQ(full, sourceValuesAt(m, colour));
      else
        EXPECT_NE(full, sourceValuesAt(m, colour));
    }
  }
}

// Sets that almost match: recolour runs the full transfer, whose values
// differ from a copy.
TEST(Recolour, SetsThatDoNotMatchOneToOneAreTransferred)
{
  const MatchedSets m = matchedSets(42);
  struct Case {
    const char* what;
    ZELPointSet3 source, target;
    float scale;
    Vec3<int32_t> offset;
  };
  std::vector<Case> cases;
  {
    // A second source point at a target's position.
    Case c{"a source point twice", m.source, m.target, 1.0f, m.offset};
    c.source.positions.push_back(c.source.positions[10]);
    c.source.resize(c.source.positions.size());
    // The two sources at one position are set far apart, black and 200, so their average differs
    // clearly from either value.
    c.source.colors.back() = ZELPointSet3::ColorType(0, 0, 0);
    c.source.reflectances.back() = 0;
    c.source.colors[10] = ZELPointSet3::ColorType(200, 200, 200);
    c.source.reflectances[10] = 200;
    cases.push_back(c);
  }
  {
    // As many points, but one target away from every source and two
    // sources at one position.
    Case c{"one target off the sources", m.source, m.target, 1.0f, m.offset};
    // The number of points is unchanged, so equal counts do not prove a match. The source that
    // lost its target now hands its value to a neighbouring target, whose list then holds two
    // entries.
    c.target.positions[3] = c.target.positions[3] + Vec3<int32_t>(0, 0, 40);
    cases.push_back(c);
  }
  {
    // Two targets at one position, the sources distinct.
    Case c{"two targets at one position", m.source, m.target, 1.0f, m.offset};
    // The backward search prefers the lower index at equal distance, so target 7 receives the
    // source's value and target 8 has to live on its forward value.
    c.target.positions[7] = c.target.positions[8];
    cases.push_back(c);
  }
  {
    // The same positions at another scale are no match.
    Case c{"scale 2", m.source, m.target, 2.0f, m.offset};
    // Follows the mapping for scale 2: source (20, -4, 9) becomes target (35, -5, 11), and (35 +
    // 5) / 2 leads back to 20.
    for (auto& p : c.target.positions)
      p = (p + m.offset) * 2 - m.offset;
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    for (const bool colour : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.what << (colour ? ", colour" : ", reflectance"));
      const auto desc =
        describe(colour ? AttributeLabel::kColour : AttributeLabel::kReflectance, 8);
      RecolourParams p;
      ZELPointSet3 got = c.target;
      ASSERT_EQ(recolour(desc, p, c.source, c.scale, c.offset, &got), 0);
      EXPECT_EQ(valuesOf(got, colour), fullTransfer(desc, p, c.source, c.scale, c.offset, c.target));
    }
  }
}

// Several attributes share the trees and the matching: the same values as
// one transfer at a time, matched or not.
TEST(Recolour, AllAttributesAtOnceEqualOneAtATime)
{
  const MatchedSets m = matchedSets(43);
  ZELPointSet3 merged = m.target;
  // With half of the targets gone, sources outnumber targets and the sets cannot pair off, while
  // the full target covers the matched case.
  merged.positions.resize(merged.positions.size() / 2);
  const std::vector<AttributeDescription> descs = {kColour8, kRefl8};
  for (const ZELPointSet3* target : {&m.target, static_cast<const ZELPointSet3*>(&merged)}) {
    ZELPointSet3 got = *target;
    // Here -1 means that every attribute was transferred, whereas the same number from recolour
    // reports a failure. A result of 0 or more is the index of the attribute that failed.
    ASSERT_EQ(recolourAll(descs, RecolourParams(), m.source, 1.0f, m.offset, &got), -1);
    EXPECT_EQ(
      valuesOf(got, true), fullTransfer(kColour8, RecolourParams(), m.source, 1.0f, m.offset, *target));
    EXPECT_EQ(
      valuesOf(got, false), fullTransfer(kRefl8, RecolourParams(), m.source, 1.0f, m.offset, *target));
  }
  // The first attribute that cannot be transferred is named by its index.
  ZELPointSet3 noColours = m.source;
  noColours.setColorsPresent(false);
  ZELPointSet3 got = m.target;
  testing::internal::CaptureStdout();
  EXPECT_EQ(recolourAll({kRefl8, kColour8}, RecolourParams(), noColours, 1.0f, m.offset, &got), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: can't transfer colors!\n");
}

// Merged duplicates at scale 1, the engine's case for lossless geometry:
// coded points on their input points are found by position instead of
// searched for, where that point alone decides; a few coded points off
// every input point still need the trees.  Either way the values are the
// plain procedure's.
TEST(Recolour, PointsOnTheirSourcesMatchThePlainProcedure)
{
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> coord(0, 10);
  ZELPointSet3 source;
  source.setColorsPresent(true);
  source.setReflectancesPresent(true);
  for (int i = 0; i < 500; i++) {
    // There are at most 11 x 11 x 4 = 484 different positions for 500 points, so some must
    // coincide.
    source.positions.push_back({coord(rng) + 100, coord(rng) - 7, coord(rng) / 3});
    source.resize(source.positions.size());
    source.colors.back() = ZELPointSet3::ColorType(
      uint16_t(rng() % 256), uint16_t(rng() % 256), uint16_t(rng() % 256));
    source.reflectances.back() = uint16_t(rng() % 256);
  }
  const Box3<int32_t> box(Vec3<int32_t>(0, 0, 0), Vec3<int32_t>(2147483647, 2147483647, 2147483647));
  // Lies below the smallest source coordinates, so the shifted positions are not negative and fit
  // the box: x = 100 becomes 10 and y = -7 becomes 3.
  const Vec3<int32_t> origin(90, -10, 0);
  auto mapped = quantizePositionsUniq(1.0f, origin, box, source);
  ASSERT_LT(mapped.cloud.getPointCount(), source.getPointCount());
  // Takes over the positions alone, so no attribute values of the merged cloud can reach the
  // comparison.
  ZELPointSet3 target = bare(mapped.cloud.positions);
  std::shuffle(target.positions.begin(), target.positions.end(), rng);
  // Three coded points on no input point.
  for (int i = 0; i < 3; i++)
    target.positions.push_back({40 + i, 20, 9});

  struct Case {
    const char* what;
    void (*set)(RecolourParams&);
  };
  const Case cases[] = {
    {"defaults", [](RecolourParams&) {}},
    {"no forward skip", [](RecolourParams& p) { p.recolourSkipAvgIfIdenticalSourcePointPresentFwd = false; }},
    {"one forward neighbour, no skip",
     [](RecolourParams& p) {
       p.recolourSkipAvgIfIdenticalSourcePointPresentFwd = false;
       p.recolourNumNeighboursFwd = 1;
     }},
    {"three backward neighbours", [](RecolourParams& p) { p.recolourNumNeighboursBwd = 3; }},
    {"negative backward limit", [](RecolourParams& p) { p.recolourMaxGeometryDist2Bwd = -1; }},
    {"backward attribute limit",
     [](RecolourParams& p) {
       p.recolourMaxAttributeDist2Bwd = 300;
       // With this skip on, a list headed by a coinciding source is cut to that one entry before
       // the limit of 300 is looked at, so the order of the two rules shows in the result.
       p.recolourSkipAvgIfIdenticalSourcePointPresentBwd = true;
     }},
  };
  for (const auto& c : cases) {
    for (const bool colour : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.what << (colour ? ", colour" : ", reflectance"));
      RecolourParams p;
      c.set(p);
      const auto desc = colour ? kColour8 : kRefl8;
      ZELPointSet3 got = target;
      ASSERT_EQ(recolour(desc, p, source, 1.0f, origin, &got), 0);
      ModelTransfer model{p, 255, colour};
      EXPECT_EQ(valuesOf(got, colour), model.run(source, 1.0, origin, target));
    }
  }
}
