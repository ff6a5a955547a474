// The motion parameters of octree global motion: the motion file, the
// chaining and reversal of motions, missing entries and the road bands.

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <string>

#include "app/app_test_util.h"
#include "codec/inter_opts.h"

namespace zel {
namespace {

using kortest::Capture;
using kortest::TempDir;

const std::vector<int> kIdentity = {65536, 0, 0, 0, 65536, 0, 0, 0, 65536};

// One frame of a motion file: matrix, translation, upper and lower bound.
std::string
frameLine(
  const std::vector<double>& m, double tx, double ty, double tz, double upper = 10,
  double lower = -10)
{
  std::string s;
  for (double v : m)
    s += std::to_string(v) + " ";
  for (double v : {tx, ty, tz, upper, lower})
    s += std::to_string(v) + " ";
  return s + "\n";
}

const std::vector<double> kUnit = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// A rotation of deg degrees about axis (0 x, 1 y, 2 z), row-major.
std::vector<double>
rotation(int axis, double deg)
{
  const double c = std::cos(deg * M_PI / 180), s = std::sin(deg * M_PI / 180);
  std::vector<double> m = kUnit;
  const int a = (axis + 1) % 3, b = (axis + 2) % 3;
  m[size_t(3 * a + a)] = c;
  m[size_t(3 * a + b)] = -s;
  m[size_t(3 * b + a)] = s;
  m[size_t(3 * b + b)] = c;
  return m;
}

MotionParameters
parse(const TempDir& dir, const std::string& text, double scale = 1.0)
{
  MotionParameters mp;
  EXPECT_TRUE(mp.parseFile(dir.write("m.txt", text), scale));
  return mp;
}

TEST(MotionFile, FramesAreWholeGroupsOfFourteenNumbers)
{
  TempDir dir;
  std::string thirteen;
  for (int i = 0; i < 13; i++)
    thirteen += "1 ";
  struct Case {
    std::string text;
    int frames;
  } cases[] = {
    {"", 0},
    {thirteen, 0},
    {frameLine(kUnit, 1, 2, 3) + frameLine(kUnit, 4, 5, 6) + "7", 2},
    // Reading stops at a word, also one that starts like a number's name.
    {frameLine(kUnit, 1, 2, 3) + "end " + frameLine(kUnit, 4, 5, 6), 1},
    {frameLine(kUnit, 1, 2, 3) + "nan " + frameLine(kUnit, 4, 5, 6), 1},
    {frameLine(kUnit, 1, 2, 3) + "12abc " + thirteen, 1},
    // Cut in the middle of a frame.
    {frameLine(kUnit, 1, 2, 3) + "1 0 0 0 1", 1},
    // Any white space separates numbers; a leading plus is a sign.
    {"1\t0 0\n0 +1 0\r\n0 0 1 5 6 7 8 9", 1},
  };
  for (const auto& c : cases) {
    const MotionParameters mp = parse(dir, c.text);
    EXPECT_EQ(mp.numFrames, c.frames) << c.text;
    EXPECT_EQ(mp.fixedPointMatrices.size(), size_t(c.frames));
    EXPECT_EQ(mp.translations.size(), size_t(c.frames));
    EXPECT_EQ(mp.zThresholds.size(), size_t(c.frames));
    EXPECT_EQ(mp.largeMotion.size(), size_t(c.frames));
  }
  EXPECT_EQ(parse(dir, cases[7].text).translations[0], Vec3<int>(5, 6, 7));
  EXPECT_EQ(parse(dir, cases[7].text).zThresholds[0], std::make_pair(8, 9));

  // The file is read once; a file that cannot be opened is reported.
  MotionParameters mp = parse(dir, cases[2].text);
  EXPECT_TRUE(mp.parseFile(dir.write("other.txt", frameLine(kUnit, 9, 9, 9)), 1.0));
  EXPECT_EQ(mp.numFrames, 2);
  EXPECT_EQ(mp.translations[0], Vec3<int>(1, 2, 3));
  MotionParameters none;
  EXPECT_FALSE(none.parseFile(dir.file("missing.txt"), 1.0));
  EXPECT_EQ(none.numFrames, 0);
}

TEST(MotionFile, FixedPointAndScaledValues)
{
  TempDir dir;
  const MotionParameters mp = parse(
    dir,
    frameLine({1.0, 0.5, -0.5, 0, 0.99999, 0, 0, 0, 1}, 1.25, -1.25, -2.7, 3.5, -0.75), 2.0);
  const std::vector<int> fixed = {65536, 32768, -32768, 0, 65535, 0, 0, 0, 65536};
  EXPECT_EQ(mp.fixedPointMatrices[0], fixed);
  EXPECT_DOUBLE_EQ(mp.matrices[0][4], double(0.99999f));
  // Translations and bounds are scaled, then rounded half away from zero.
  EXPECT_EQ(mp.translations[0], Vec3<int>(3, -3, -5));
  EXPECT_EQ(mp.zThresholds[0], std::make_pair(7, -2));
  EXPECT_EQ(mp.frameIdx, -1);
}

TEST(MotionFile, LargeMotion)
{
  TempDir dir;
  struct Case {
    std::vector<double> matrix;
    double t[3];
    bool large;
  } cases[] = {
    {kUnit, {249, -249, 0}, false},
    {kUnit, {250, 0, 0}, true},
    {kUnit, {0, 0, -250}, true},
    {rotation(0, 0.1), {0, 0, 0}, false},
    {rotation(1, 0.1), {0, 0, 0}, false},
    {rotation(2, 0.1), {0, 0, 0}, false},
    {rotation(0, 0.2), {0, 0, 0}, true},
    {rotation(1, 0.2), {0, 0, 0}, true},
    {rotation(2, 0.2), {0, 0, 0}, true},
  };
  for (const auto& c : cases) {
    const MotionParameters mp = parse(dir, frameLine(c.matrix, c.t[0], c.t[1], c.t[2]));
    EXPECT_EQ(mp.largeMotion[0], c.large) << c.matrix[1] << " " << c.t[0];
  }
  // 0.1 degree is 114 / 65536 in fixed point, below the tangent limit.
  EXPECT_EQ(parse(dir, frameLine(rotation(2, 0.1), 0, 0, 0)).fixedPointMatrices[0][1], -114);
}

TEST(MotionFile, ValuesThatCannotBeCarriedAreErrors)
{
  TempDir dir;
  const std::string good = frameLine(kUnit, 1, 2, 3);
  struct Case {
    std::string text;
    const char* what;
  } cases[] = {
    {good + "1e30 0 0 0 1 0 0 0 1 0 0 0 0 0\n", "frame 1: value 1e+30 leaves the 32-bit range"},
    {good + "1 0 0 0 1 0 0 0 1 0 3e9 0 0 0\n", "frame 1: value 3e+09 leaves the 32-bit range"},
    {"1 0 0 0 1 0 0 0 1 -inf 0 0 0 0\n", "frame 0: value -inf is not finite"},
    {good + "1 0 0 0 1e39 0 0 0 1 0 0 0 0 0\n", "frame 1: value 1e39 is out of range"},
  };
  for (const auto& c : cases) {
    MotionParameters mp;
    const std::string path = dir.write("bad.txt", c.text);
    try {
      mp.parseFile(path, 1.0);
      ADD_FAILURE() << "no error for " << c.what;
    }
    catch (const std::runtime_error& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find(path), std::string::npos) << msg;
      EXPECT_NE(msg.find(c.what), std::string::npos) << msg;
    }
    // Nothing is kept of a file that fails.
    EXPECT_EQ(mp.numFrames, 0);
    EXPECT_TRUE(mp.translations.empty());
  }
  // A translation that fits only before scaling.
  MotionParameters mp;
  EXPECT_THROW(mp.parseFile(dir.write("s.txt", frameLine(kUnit, 2e6, 0, 0)), 2000.0),
               std::runtime_error);
}

TEST(MotionParameters, ChainingAndReversal)
{
  TempDir dir;
  const MotionParameters mp = parse(
    dir, frameLine(kUnit, -3, 0, 0, 5, -5) + frameLine({0.9, 0, 0, 0, 1, 0, 0, 0, 1}, 0, 0, 0, 6, -6)
           + frameLine({0, 1, 0, 1, 0, 0, 0, 0, 1}, 0, 0, 7, 7, -7)
           + frameLine(kUnit, -2.7, 1, 0, 8, -8));
  ASSERT_EQ(mp.numFrames, 4);

  // Row-vector chaining: p M1 M2 + t1 M2 + t2.
  std::vector<std::vector<double>> out;
  mp.getMotionParamsMultiple(out, 3, 1);
  ASSERT_EQ(out.size(), 4u);
  const double m12[3][3] = {{0, double(0.9f), 0}, {1, 0, 0}, {0, 0, 1}};
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++)
      EXPECT_DOUBLE_EQ(out[size_t(r)][size_t(c)], m12[r][c]) << r << c;
  EXPECT_EQ(out[3], (std::vector<double>{0, 0, 7}));

  std::pair<int, int> band;
  std::vector<int> m;
  Vec3<int> t;
  // The motion into the next frame is the reference frame's own.
  mp.getMotionParamsMultiple2(band, m, t, 3, 2);
  EXPECT_EQ(m, mp.fixedPointMatrices[2]);
  EXPECT_EQ(t, Vec3<int>(0, 0, 7));
  EXPECT_EQ(band, std::make_pair(7, -7));

  // The same frame: the inverse matrix, the translation only negated.
  mp.getMotionParamsMultiple2(band, m, t, 1, 1);
  EXPECT_EQ(m, (std::vector<int>{72818, 0, 0, 0, 65536, 0, 0, 0, 65536}));
  mp.getMotionParamsMultiple2(band, m, t, 0, 0);
  EXPECT_EQ(m, kIdentity);
  EXPECT_EQ(t, Vec3<int>(3, 0, 0));
  EXPECT_EQ(band, std::make_pair(5, -5));

  // A reference at the end of the list chains up to the last frame,
  // takes the last band and reports nothing.
  {
    Capture cap(std::cout);
    mp.getMotionParamsMultiple2(band, m, t, 0, 4);
    EXPECT_EQ(cap.str(), "");
  }
  EXPECT_EQ(band, std::make_pair(8, -8));

  // A chained translation is truncated, -3 x 0.9 giving -2, while -2.7 in
  // the file is rounded to -3.
  mp.getMotionParamsMultiple2(band, m, t, 2, 0);
  EXPECT_EQ(t, Vec3<int>(-2, 0, 0));
  EXPECT_EQ(m[0], 58982);
  EXPECT_EQ(mp.translations[3], Vec3<int>(-3, 1, 0));
}

TEST(MotionParameters, MissingAndUnusableMotionsAreTheIdentity)
{
  TempDir dir;
  const MotionParameters mp = parse(
    dir, frameLine({2, 0, 0, 0, 1, 0, 0, 0, 0}, 4, 5, 6, 8, -8)
           + frameLine({200, 0, 0, 0, 1, 0, 0, 0, 1}, 0, 0, 0, 9, -9)
           + frameLine({200, 0, 0, 0, 1, 0, 0, 0, 1}, 0, 0, 0, 9, -9));
  std::pair<int, int> band;
  std::vector<int> m;
  Vec3<int> t;
  auto expectIdentity = [&] {
    EXPECT_EQ(m, kIdentity);
    EXPECT_EQ(t, Vec3<int>(0, 0, 0));
  };

  // A singular matrix has no reverse; 200 x 200 leaves 16.16.
  mp.getMotionParamsMultiple2(band, m, t, 0, 0);
  expectIdentity();
  mp.getMotionParamsMultiple2(band, m, t, 3, 1);
  expectIdentity();

  // An entry beyond the file: the message, the identity, the last band.
  {
    Capture cap(std::cout);
    EXPECT_FALSE(mp.frameMotion(3, true, m, t, band));
    EXPECT_EQ(cap.str(), "Accessing unassigned values\n");
  }
  expectIdentity();
  EXPECT_EQ(band, std::make_pair(9, -9));
  {
    Capture cap(std::cout);
    EXPECT_TRUE(mp.frameMotion(0, true, m, t, band));
    EXPECT_EQ(cap.str(), "");
  }
  EXPECT_EQ(t, Vec3<int>(4, 5, 6));
  EXPECT_EQ(band, std::make_pair(8, -8));

  // A chain over a frame the file does not hold takes it as the identity.
  {
    Capture cap(std::cout);
    std::vector<std::vector<double>> out;
    mp.getMotionParamsMultiple(out, 5, 2);
    EXPECT_EQ(cap.str(), "Accessing unassigned values\n");
    EXPECT_DOUBLE_EQ(out[0][0], 200);
  }

  // Without any entry only the road band is needed, and it is empty.
  MotionParameters none;
  {
    Capture cap(std::cout);
    EXPECT_FALSE(none.frameMotion(0, false, m, t, band));
    EXPECT_EQ(cap.str(), "Accessing unassigned values\n");
  }
  expectIdentity();
  EXPECT_EQ(band, std::make_pair(-1, 0));
  none.zThresholds = {{3, 1}};
  {
    Capture cap(std::cout);
    EXPECT_TRUE(none.frameMotion(0, false, m, t, band));
    EXPECT_EQ(cap.str(), "");
  }
}

TEST(MotionParameters, RoadBandsOfTheFrames)
{
  MotionParameters mp;
  using Band = std::optional<std::pair<int, int>>;
  // Without an estimate the first frame stores the empty band, later
  // frames repeat the last one; an estimate replaces an entry, or appends.
  mp.storeZThresholds(0, Band());
  mp.storeZThresholds(1, Band({5, 2}));
  mp.storeZThresholds(2, Band());
  mp.storeZThresholds(1, Band({6, 3}));
  mp.storeZThresholds(0, Band());
  const std::vector<std::pair<int, int>> expected = {{-1, 0}, {6, 3}, {5, 2}};
  EXPECT_EQ(mp.zThresholds, expected);
  // A frame beyond the list never fails.
  mp.storeZThresholds(5, Band({1, 1}));
  EXPECT_EQ(mp.zThresholds.size(), 6u);
  EXPECT_EQ(mp.zThresholds[4], std::make_pair(5, 2));
  EXPECT_EQ(mp.zThresholds[5], std::make_pair(1, 1));
  EXPECT_EQ(mp.thresholdsOf(9), std::make_pair(1, 1));
}

}  // namespace
}  // namespace zel
