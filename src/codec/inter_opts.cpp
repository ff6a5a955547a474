/*
 * Reads per-frame global motion from a text file into parallel lists and hands it out as 16.16
 * matrices, integer translations and road bands. parseFile fills the lists together;
 * storeZThresholds may then replace or add bands, so the band list can outgrow the others.
 * frameMotion gives one stored entry, while getMotionParamsMultiple2 chains the entries between
 * two frames in double precision and rounds only the result. Bad numbers in the file throw, but a
 * lookup that finds nothing falls back to the identity or the last band.
 */
#include "codec/inter_opts.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace zel {

namespace {

constexpr int kNumbersPerFrame = 14;

// The band that holds no z value: nothing is road.
constexpr std::pair<int, int> kEmptyBand{-1, 0};

void
reportUnassigned()
{
  std::cout << "Accessing unassigned values\n";
}

std::vector<int>
identityMatrix()
{
  return {65536, 0, 0, 0, 65536, 0, 0, 0, 65536};
}

// A float in the int32 range, truncated.
bool
floatToInt(float v, int& out)
{
  // Written as a negation so that NaN fails too. The upper bound is exclusive because 2147483648
  // is the first float above the int range, and converting it would be undefined.
  if (!(v >= -2147483648.0f && v < 2147483648.0f))
    return false;
  out = int(v);
  return true;
}

bool
doubleToInt(double v, int& out)
{
  // Truncation toward zero makes -2147483648.5 fit as INT32_MIN, hence a lower bound one below
  // that of the float version.
  if (!(v > -2147483649.0 && v < 2147483648.0))
    return false;
  out = int(v);
  return true;
}

// The numbers at the start of text, up to the first that cannot be read.
// A value beyond the single-precision range throws.
std::vector<float>
readNumbers(const std::string& text, const std::string& path)
{
  std::vector<float> numbers;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (true) {
    while (p != end && std::isspace(static_cast<unsigned char>(*p)))
      p++;
    if (p == end)
      break;
    const char* b = p;
    // from_chars takes no leading plus sign, so it is skipped here.
    if (*b == '+' && b + 1 != end)
      b++;
    // A word is where reading stops, also one that starts like "inf".
    if (!(std::isdigit(static_cast<unsigned char>(*b)) || *b == '.' || *b == '-'))
      break;
    float v = 0;
    // Unlike stream input, from_chars ignores the locale. A lone '-' or '.' ends the reading,
    // while "-inf" is read as a number and left to the finiteness test in parseFile.
    const auto r = std::from_chars(b, end, v, std::chars_format::general);
    if (r.ec == std::errc::invalid_argument)
      break;
    if (r.ec == std::errc::result_out_of_range)
      throw std::runtime_error(
        "motion file " + path + ", frame " + std::to_string(numbers.size() / kNumbersPerFrame)
        + ": value " + std::string(b, r.ptr) + " is out of range");
    numbers.push_back(v);
    p = r.ptr;
  }
  return numbers;
}

using Rows = std::vector<std::vector<double>>;

// Frame k's matrix and translation in double precision; false, with the
// identity, when the file does not hold it.
bool
loadFrame(const MotionParameters& mp, int k, double m[3][3], double t[3])
{
  const bool present = k >= 0 && size_t(k) < mp.matrices.size()
    && size_t(k) < mp.translations.size() && mp.matrices[size_t(k)].size() >= 9;
  for (int r = 0; r < 3; r++) {
    t[r] = present ? double(mp.translations[size_t(k)][r]) : 0.0;
    for (int c = 0; c < 3; c++)
      m[r][c] = present ? mp.matrices[size_t(k)][size_t(3 * r + c)] : double(r == c);
  }
  return present;
}

}  // namespace

//============================================================================

bool
MotionParameters::parseFile(const std::string& path, double scale)
{
  if (numFrames != 0)
    return true;

  std::ifstream in(path);
  if (!in)
    return false;
  const std::string text(
    (std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<float> numbers = readNumbers(text, path);

  const int n = int(numbers.size() / kNumbersPerFrame);
  // The work goes into a copy that replaces the record only at the end, so a throw changes
  // nothing. The copy keeps frameIdx, while bands stored earlier are overwritten.
  MotionParameters out = *this;
  out.numFrames = n;
  out.fixedPointMatrices.assign(size_t(n), std::vector<int>(9));
  out.matrices.assign(size_t(n), std::vector<double>(9));
  out.translations.assign(size_t(n), Vec3<int>(0, 0, 0));
  out.zThresholds.assign(size_t(n), {0, 0});
  out.largeMotion.assign(size_t(n), false);

  for (int k = 0; k < n; k++) {
    const float* e = &numbers[size_t(k) * kNumbersPerFrame];
    auto fail = [&](int i, const char* what) {
      std::ostringstream msg;
      msg << "motion file " << path << ", frame " << k << ": value " << e[i] << " " << what;
      throw std::runtime_error(msg.str());
    };
    for (int i = 0; i < kNumbersPerFrame; i++)
      if (!std::isfinite(e[i]))
        fail(i, "is not finite");

    auto& fixed = out.fixedPointMatrices[size_t(k)];
    for (int i = 0; i < 9; i++) {
      out.matrices[size_t(k)][size_t(i)] = double(e[i]);
      // The diagonal rounds its deviation from 1, so halves round away from 1: an entry of 1 -
      // 2^-17 gives -0.5, then -1 and 65535, where rounding the whole value would give 65536.
      // getMotionParamsMultiple2 rounds the same way.
      const float f = i % 4 == 0 ? std::roundf((e[i] - 1.0f) * 65536.0f) + 65536.0f
                                 : std::roundf(e[i] * 65536.0f);
      if (!floatToInt(f, fixed[size_t(i)]))
        fail(i, "leaves the 32-bit range in 16.16 fixed point");
    }
    int scaled[5];
    // The matrix has no length unit, so only these five are scaled: 1.25 at scale 1000 becomes
    // 1250.
    for (int i = 0; i < 5; i++)
      if (!doubleToInt(std::round(double(e[9 + i]) * scale), scaled[i]))
        fail(9 + i, "leaves the 32-bit range once scaled");
    out.translations[size_t(k)] = Vec3<int>(scaled[0], scaled[1], scaled[2]);
    out.zThresholds[size_t(k)] = {scaled[3], scaled[4]};

    auto F = [&](int i) { return double(fixed[size_t(i)]) / 65536.0; };
    constexpr double kTan = 0.0017453310241888004;
    constexpr double kSin = 0.0017453283658983088;
    // The test uses the rounded 16.16 entries. With a diagonal of 65536, an off-diagonal entry of
    // 114 passes (0.0017395) and one of 115 fails (0.0017548). A zero divisor gives infinity or
    // NaN, the comparison fails, and the motion counts as large.
    bool small = std::abs(F(5) / F(8)) < kTan && std::abs(F(2)) < kSin
      && std::abs(F(1) / F(0)) < kTan;
    for (int i = 0; i < 3; i++)
      small = small && std::abs(scaled[i]) <= 249;
    out.largeMotion[size_t(k)] = !small;
  }

  *this = std::move(out);
  return true;
}

void
MotionParameters::getMotionParamsMultiple(Rows& out, int last, int first) const
{
  double m[3][3], t[3];
  bool complete = loadFrame(*this, first, m, t);
  out.assign(4, std::vector<double>(3, 0.0));
  for (int r = 0; r < 3; r++) {
    out[3][size_t(r)] = t[r];
    for (int c = 0; c < 3; c++)
      out[size_t(r)][size_t(c)] = m[r][c];
  }

  // Following p M0 + t0 with M1 and t1 gives p M0 M1 + t0 M1 + t1, so the old translation row is
  // multiplied too. A translation (10, 0, 0), then a matrix that turns x into y with a translation
  // (0, 5, 0), gives (0, 15, 0).
  for (int k = first + 1; k < last; k++) {
    complete &= loadFrame(*this, k, m, t);
    Rows next(4, std::vector<double>(3, 0.0));
    for (int r = 0; r < 4; r++)
      for (int c = 0; c < 3; c++) {
        double v = r == 3 ? t[c] : 0.0;
        for (int j = 0; j < 3; j++)
          v += out[size_t(r)][size_t(j)] * m[j][c];
        next[size_t(r)][size_t(c)] = v;
      }
    out = std::move(next);
  }
  if (!complete)
    reportUnassigned();
}

// Expands along the first row: each entry times the determinant of what remains without its row
// and column, with alternating signs. The rows (1, 2) and (3, 4) give 1 * 4 - 2 * 3 = -2. The
// fixed arrays limit n to 3.
double
MotionParameters::GetA(const double a[3][3], int n) const
{
  if (n <= 0)
    return 0;
  if (n == 1)
    return a[0][0];
  double sum = 0;
  for (int i = 0; i < n; i++) {
    double minor[3][3] = {};
    for (int r = 1; r < n; r++)
      for (int c = 0, j = 0; c < n; c++)
        if (c != i)
          minor[r - 1][j++] = a[r][c];
    const double term = a[0][i] * GetA(minor, n - 1);
    sum += i % 2 ? -term : term;
  }
  return sum;
}

void
MotionParameters::getMotionParamsMultiple2(
  std::pair<int, int>& thresholds, std::vector<int>& matrix, Vec3<int>& translation,
  int frame, int refFrame) const
{
  if (zThresholds.empty())
    reportUnassigned();
  thresholds = thresholdsOf(refFrame);

  Rows a;
  // Frame 5 from reference 3 chains entries 3 and 4; frame 3 from reference 5 chains the same two
  // and then inverts the matrix.
  if (frame > refFrame) {
    getMotionParamsMultiple(a, frame, refFrame);
  } else {
    Rows b;
    getMotionParamsMultiple(b, refFrame, frame);
    double m[3][3];
    for (int r = 0; r < 3; r++)
      for (int c = 0; c < 3; c++)
        m[r][c] = b[size_t(r)][size_t(c)];
    const double det = GetA(m, 3);
    a.assign(4, std::vector<double>(3, 0.0));
    if (det != 0 && std::isfinite(det)) {
      // The inverse is the adjugate over the determinant: entry (r, c) is
      // the cofactor of (c, r).
      for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) {
          // The cyclic indices already carry the cofactor's sign: for r = 0 and c = 1 they give
          // m21 m02 - m22 m01, the plain minor negated.
          const int r0 = (c + 1) % 3, r1 = (c + 2) % 3;
          const int c0 = (r + 1) % 3, c1 = (r + 2) % 3;
          a[size_t(r)][size_t(c)] = (m[r0][c0] * m[r1][c1] - m[r0][c1] * m[r1][c0]) / det;
        }
      for (int c = 0; c < 3; c++)
        a[3][size_t(c)] = -b[3][size_t(c)];
    } else {
      for (int r = 0; r < 3; r++)
        a[size_t(r)][size_t(r)] = 1.0;
    }
  }

  std::vector<int> fixed(9);
  Vec3<int> move;
  bool fits = true;
  for (int r = 0; r < 3; r++) {
    for (int c = 0; c < 3; c++) {
      const double v = a[size_t(r)][size_t(c)];
      const double f = r == c ? std::round((v - 1) * 65536) + 65536 : std::round(v * 65536);
      fits &= doubleToInt(f, fixed[size_t(3 * r + c)]);
    }
    // Chaining can make translations fractional; the fraction is dropped toward zero, 12.9 to 12
    // and -12.9 to -12.
    fits &= doubleToInt(std::trunc(a[3][size_t(r)]), move[r]);
  }
  // One entry out of range discards matrix and translation together, so the two never come from
  // different motions. This also catches the huge entries that a nearly singular matrix gives when
  // inverted.
  if (!fits) {
    fixed = identityMatrix();
    move = Vec3<int>(0, 0, 0);
  }
  matrix = std::move(fixed);
  translation = move;
}

std::pair<int, int>
MotionParameters::thresholdsOf(int k) const
{
  if (k >= 0 && size_t(k) < zThresholds.size())
    return zThresholds[size_t(k)];
  return zThresholds.empty() ? kEmptyBand : zThresholds.back();
}

bool
MotionParameters::frameMotion(
  int k, bool withMotion, std::vector<int>& matrix, Vec3<int>& translation,
  std::pair<int, int>& thresholds) const
{
  bool complete = true;
  matrix = identityMatrix();
  translation = Vec3<int>(0, 0, 0);
  if (withMotion) {
    if (k >= 0 && size_t(k) < fixedPointMatrices.size() && size_t(k) < translations.size()
        && fixedPointMatrices[size_t(k)].size() == 9) {
      matrix = fixedPointMatrices[size_t(k)];
      translation = translations[size_t(k)];
    } else {
      complete = false;
    }
  }
  complete &= k >= 0 && size_t(k) < zThresholds.size();
  thresholds = thresholdsOf(k);
  // An index below 0 names no frame at all: no motion is kept (trisoup
  // reads, stores and advances none), which is not worth a message.
  if (!complete && k >= 0)
    reportUnassigned();
  return complete;
}

void
MotionParameters::storeZThresholds(
  int frame, const std::optional<std::pair<int, int>>& band)
{
  if (frame < 0)
    return;
  // Returns a copy, since push_back may move the storage that the last band lives in.
  auto previous = [&] { return zThresholds.empty() ? kEmptyBand : zThresholds.back(); };
  // Closes the gap before frame: with two bands stored and frame 4, entries 2 and 3 repeat entry 1
  // before entry 4 is appended.
  while (zThresholds.size() < size_t(frame))
    zThresholds.push_back(previous());
  if (size_t(frame) < zThresholds.size()) {
    if (band)
      zThresholds[size_t(frame)] = *band;
  } else {
    zThresholds.push_back(band ? *band : previous());
  }
}

}  // namespace zel
