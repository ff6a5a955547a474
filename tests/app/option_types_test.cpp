// Value types of the option library: how each type reads a value text and
// how it prints in the help text (default) and in the listing (value).

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/program_options_lite.h"
#include "core/Vec3.h"

namespace popl = po::program_options_lite;
using zel::Vec3;

// Enumerations shaped like the program's: 32-bit unless noted.
enum class TOutputSystem : uint32_t {};
enum class TScaleUnit : uint8_t {};
enum class TAxisOrder : uint32_t {};
enum class TPartitionMethod : uint32_t {};
enum class TQpMethod : uint32_t {};
enum class TLpuType : uint32_t {};
enum class TMotionSource : uint32_t {};
enum class TSortMode : uint32_t {};
enum class TColourMatrix : uint8_t {};
enum class TAttributeEncoding : uint32_t {};
enum class TLodDecimation : uint32_t {};
// Stored wider than it prints: the table still keeps only 8 bits.
enum class TWideColourMatrix : int32_t {};

// Specialises EnumOptionTraits for T, so that Option<T> finds its name table through names(). Each
// use must come before the first Option<T> over that type is instantiated, or the primary template
// would already have been chosen.
#define BIND(T, table)                                             \
  template <>                                                      \
  struct po::program_options_lite::EnumOptionTraits<T> {           \
    static const EnumNameTable& names() { return popl::table; }    \
  }
BIND(TOutputSystem, kOutputSystemNames);
BIND(TScaleUnit, kScaleUnitNames);
BIND(TAxisOrder, kAxisOrderNames);
BIND(TPartitionMethod, kPartitionMethodNames);
BIND(TQpMethod, kQpMethodNames);
BIND(TLpuType, kLpuTypeNames);
BIND(TMotionSource, kMotionSourceNames);
BIND(TSortMode, kPredGeomSortModeNames);
BIND(TColourMatrix, kColourMatrixNames);
BIND(TAttributeEncoding, kAttributeEncodingNames);
BIND(TLodDecimation, kLodDecimationMethodNames);
// Shares its table with TColourMatrix, so the two differ only in storage, and the 264 case can
// show that the cut to 8 bits does not come from a uint8_t.
BIND(TWideColourMatrix, kColourMatrixNames);
#undef BIND

namespace {

// Parses text into a fresh option over T (starting from init) and returns
// the listing form of the result.
template <typename T>
std::string
parsed(const std::string& text, T init = T{})
{
  // Starting from init makes untouched parts visible: "7,8" read over {1, 2, 3} must list as "7,
  // 8, 3".
  T var = init;
  popl::Option<T> opt("opt,o", "", var, init);
  // A text that does not parse leaves here as popl::ParseFailure, so the calling test fails by
  // exception instead of comparing a half-read value.
  opt.parse(text, popl::default_error_reporter);
  std::ostringstream os;
  opt.writeValue(os);
  return os.str();
}

// The value text a failing parse reports, or "<no failure>".
template <typename T>
std::string
failure(const std::string& text, T init = T{})
{
  T var = init;
  popl::Option<T> opt("opt,o", "", var, init);
  try {
    opt.parse(text, popl::default_error_reporter);
  }
  catch (const popl::ParseFailure& e) {
    EXPECT_EQ(e.optionName, "opt,o");
    EXPECT_STREQ(e.what(), "Option Parse Failure");
    // For scalars this is the full text as given, blanks included; for lists and triples it is
    // just the element that failed, so "9,a,1" returns "a".
    return e.valueText;
  }
  // Has to differ from the empty string, which is itself a reported value: "1,,2" fails with "".
  return "<no failure>";
}

template <typename T>
std::string
listing(T value)
{
  T var = value;
  popl::Option<T> opt("x", "", var, value);
  std::ostringstream os;
  opt.writeValue(os);
  return os.str();
}

template <typename T>
std::string
helpDefault(T value)
{
  // Stays at its zero value while the option's default is value, so a writeDefault that printed
  // the variable instead would be caught.
  T var{};
  popl::Option<T> opt("x", "", var, value);
  std::ostringstream os;
  opt.writeDefault(os);
  return os.str();
}

}  // namespace

// Numbers are read from the front and the rest of the text is ignored, so "12abc" is 12 and the
// bool "1 0" is 1.
TEST(OptionTypes, Scalars)
{
  struct Case { const char* text; const char* value; };

  const Case bools[] = {{"1", "1"}, {"0", "0"}, {"1x", "1"}, {"1 0", "1"}, {" 0", "0"}};
  for (auto c : bools)
    EXPECT_EQ(parsed<bool>(c.text), c.value) << c.text;
  for (const char* bad : {"true", "yes", "2", "", " ", "-"})
    EXPECT_EQ(failure<bool>(bad), bad) << bad;

  const Case ints[] = {{"12abc", "12"}, {" -7", "-7"}, {"+3", "3"},
                       {"2147483647", "2147483647"}, {"-2147483648", "-2147483648"}};
  for (auto c : ints)
    EXPECT_EQ(parsed<int>(c.text), c.value) << c.text;
  // The last three lie outside the int range, two of them by exactly one, and are refused rather
  // than clamped.
  for (const char* bad : {"abc", "", "2147483648", "-2147483649", "99999999999"})
    EXPECT_EQ(failure<int>(bad), bad) << bad;

  const Case doubles[] = {{"1e3", "1000"}, {"0.5x", "0.5"}, {"-2.25", "-2.25"}, {"7", "7"}};
  for (auto c : doubles)
    EXPECT_EQ(parsed<double>(c.text), c.value) << c.text;
  for (const char* bad : {"x1", "", "e5"})
    EXPECT_EQ(failure<double>(bad), bad) << bad;

  // A float is widened to double before printing, so the listing shows the
  // single-precision value itself.
  EXPECT_EQ(parsed<float>("0.85"), "0.85");
  // 0.85f is about 0.850000024 once widened, so the expected text needs that tail rounded off, as
  // six significant digits do.
  EXPECT_EQ(listing<float>(0.85f), "0.85");
  EXPECT_EQ(listing<float>(1.5f), "1.5");
  // 1e50 fits a double but is above the largest float, about 3.4e38, so the range that counts is
  // that of the option's own type.
  EXPECT_EQ(failure<float>("1e50"), "1e50");
}

TEST(OptionTypes, StringsTakeTheWholeText)
{
  // Inner quotes are printed as they are and the trailing blank stays; only the outer pair of
  // quotes is added.
  EXPECT_EQ(parsed<std::string>("a b \"c\" "), "\"a b \"c\" \"");
  // Empty text is a value here and replaces "was set", whereas it is a failure for the numbers
  // above.
  EXPECT_EQ(parsed<std::string>("", std::string("was set")), "\"\"");
  EXPECT_EQ(helpDefault<std::string>("x.ply"), "\"x.ply\"");
}

TEST(OptionTypes, ListsAndTriples)
{
  using VI = std::vector<int>;
  using V3 = Vec3<int>;

  // Commas, blanks and tabs all separate; the list is replaced whole.
  for (const char* text : {"1,2,3", "1, 2, 3", "1 2 3", "1\t2\t3", " 1,2,3", "1,2,3 "})
    EXPECT_EQ(parsed<VI>(text, VI{9, 9, 9, 9, 9}), "1, 2, 3") << text;
  EXPECT_EQ(parsed<VI>("4", VI{0, 0, 4096}), "4");
  EXPECT_EQ(parsed<VI>("12abc,3"), "12, 3");
  // An empty value clears a list (a configuration line cannot be empty,
  // but a command-line "--name=" can).
  EXPECT_EQ(parsed<VI>("", VI{1, 2}), "");
  EXPECT_EQ(parsed<VI>("  ", VI{1, 2}), "");
  EXPECT_EQ(parsed<std::vector<double>>("0.5, -1e1"), "0.5, -10");

  // A missing element is an empty text, which no number reads.
  struct Fail { const char* text; const char* element; };
  // A comma needs an element after it. In "1 ,2" the blank already ends the first element, so the
  // comma closes an empty second one; in "1, 2" the comma and the blank act as one separator. "1x"
  // still reads as 1, so "9,3,1x,q" fails at "q".
  const Fail fails[] = {
    {"1 ,2", ""}, {"1,,2", ""}, {",1", ""}, {"1,2,", ""}, {"1, ", ""},
    {"9,a,1", "a"}, {"9,3,1x,q", "q"}, {"1,99999999999", "99999999999"},
  };
  for (auto f : fails)
    EXPECT_EQ(failure<VI>(f.text), f.element) << f.text;

  // A triple keeps the components it is not given.
  EXPECT_EQ(parsed<V3>("7,8", V3{1, 2, 3}), "7, 8, 3");
  EXPECT_EQ(parsed<V3>("7 8 9", V3{1, 2, 3}), "7, 8, 9");
  EXPECT_EQ(failure<V3>("1 ,2"), "");
  // The fourth element has no component to go to, so it is the one reported.
  EXPECT_EQ(failure<V3>("1,2,3,4"), "4");
  // Unlike a list, a triple cannot be emptied, so empty text fails even though trailing components
  // may be left out.
  EXPECT_EQ(failure<V3>(""), "");
  EXPECT_EQ(parsed<Vec3<unsigned>>("16,8,4"), "16, 8, 4");
  EXPECT_EQ(failure<Vec3<unsigned>>("16,x,4"), "x");
}

// For lists and triples the listing joins with ", " and adds no quotes, while the help text joins
// with "," inside quotes, even when there is one element or none.
TEST(OptionTypes, PrintedForms)
{
  EXPECT_EQ(listing<bool>(true), "1");
  EXPECT_EQ(helpDefault<bool>(false), "0");
  EXPECT_EQ(listing<Vec3<int>>({1, -2, 3}), "1, -2, 3");
  EXPECT_EQ(helpDefault<Vec3<int>>({1, -2, 3}), "\"1,-2,3\"");
  EXPECT_EQ(helpDefault<Vec3<unsigned>>({16, 8, 4}), "\"16,8,4\"");
  EXPECT_EQ(listing<std::vector<int>>({9, 3, 1, 5, 2}), "9, 3, 1, 5, 2");
  EXPECT_EQ(helpDefault<std::vector<int>>({9, 3, 1, 5, 2}), "\"9,3,1,5,2\"");
  EXPECT_EQ(listing<std::vector<int>>({}), "");
  EXPECT_EQ(helpDefault<std::vector<int>>({}), "\"\"");
  EXPECT_EQ(helpDefault<std::vector<double>>({0.25}), "\"0.25\"");
}

TEST(OptionTypes, SetDefaultRestoresWholeValues)
{
  // The list starts shorter than its default, so a restore that only overwrote existing elements
  // would leave one entry instead of three.
  std::vector<int> list{5};
  Vec3<int> v{0, 0, 0};
  popl::Option<std::vector<int>> a("a", "", list, {9, 3, 1});
  popl::Option<Vec3<int>> b("b", "", v, {4, 5, 6});
  a.setDefault();
  b.setDefault();
  // The parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(list, (std::vector<int>{9, 3, 1}));
  EXPECT_EQ(v, (Vec3<int>{4, 5, 6}));
}

TEST(OptionTypes, EnumerationNames)
{
  // number -> listing, for every value with a name and a few without.
  struct Case { uint32_t n; const char* text; };
  // Only the type of tag matters: T is recovered from it, and the numbers are cast to T because a
  // scoped enumeration takes no implicit conversion.
  auto check = [](auto tag, std::initializer_list<Case> cases) {
    using T = decltype(tag);
    for (auto c : cases) {
      EXPECT_EQ(listing<T>(T(c.n)), c.text) << c.n;
      EXPECT_EQ(helpDefault<T>(T(c.n)), c.text) << c.n;
    }
  };
  check(TOutputSystem{}, {{0, "0 (Conformance)"}, {1, "1 (External)"}, {2, ""}});
  // 5 prints as entry 0, number and name alike, where the other tables keep the number, print
  // nothing or say "Unknown".
  check(TScaleUnit{}, {{0, "0 (Dimensionless)"}, {1, "1 (Metre)"}, {5, "0 (Dimensionless)"}});
  // 0 and 4 share the name zyx, and 1 and 7 share xyz, so only the number in front tells them
  // apart.
  check(TAxisOrder{}, {{0, "0 (zyx)"}, {1, "1 (xyz)"}, {2, "2 (xzy)"}, {3, "3 (yzx)"},
                       {4, "4 (zyx)"}, {5, "5 (zxy)"}, {6, "6 (yxz)"}, {7, "7 (xyz)"},
                       {8, ""}});
  check(TPartitionMethod{}, {{0, "0 (None)"}, {1, "1 (Unknown)"}, {2, "2 (UniformGeom)"},
                             {3, "3 (UniformOctree)"}, {4, "4 (UniformSquare)"},
                             {5, "5 (NPointSpans)"}, {6, "6 (Unknown)"}});
  check(TQpMethod{}, {{0, "0 (Uniform)"}, {1, "1 (Random)"}, {2, "2 (ByDensity)"},
                      {3, "3 (Unknown)"}});
  check(TLpuType{}, {{0, "0 (RoadObjClassfication)"}, {1, "1 (CuboidPartition)"},
                     {2, "2 (Unknown)"}});
  check(TMotionSource{}, {{0, "0 (ExternalGMSrc)"}, {1, "1 (InternalLMSGMSrc)"},
                          {2, "2 (InternalICPGMSrc)"}, {3, "3 (Unknown)"}});
  check(TSortMode{}, {{0, "0 (None)"}, {1, "1 (Morton)"}, {2, "2 (Azimuth)"},
                      {3, "3 (Radius)"}, {4, "4 (LaserAngle)"}, {9, "9 (Unknown)"}});
  // Past the last name this table gives the bare word "Unknown", without the number that the
  // partition, QP or sort tables keep.
  check(TColourMatrix{}, {{0, "0 (Identity)"}, {1, "1 (Bt709)"}, {2, "2 (Unspecified)"},
                          {3, "3 (Reserved)"}, {4, "4 (Usa47Cfr73dot682a20)"},
                          {5, "5 (Bt601)"}, {6, "6 (Smpte170M)"}, {7, "7 (Smpte240M)"},
                          {8, "8 (kYCgCo)"}, {9, "9 (Bt2020Ncl)"}, {10, "10 (Bt2020Cl)"},
                          {11, "11 (Smpte2085)"}, {12, "Unknown"}});
  check(TAttributeEncoding{}, {{0, "0 (RAHT)"}, {1, "1 (Pred)"}, {2, "2 (Lift)"},
                               {3, "3 (Raw)"}, {9, ""}});
  check(TLodDecimation{}, {{0, "0 (None)"}, {1, "1 (Periodic)"}, {2, "2 (Centroid)"},
                           {3, ""}});
}

TEST(OptionTypes, EnumerationsReadNumbersUnchecked)
{
  // The read itself succeeds and stores 9; the empty text comes from printing a number that has no
  // name.
  EXPECT_EQ(parsed<TAttributeEncoding>("9"), "");
  EXPECT_EQ(parsed<TSortMode>("9"), "9 (Unknown)");
  EXPECT_EQ(parsed<TColourMatrix>("12"), "Unknown");
  EXPECT_EQ(parsed<TPartitionMethod>("1"), "1 (Unknown)");
  EXPECT_EQ(parsed<TAxisOrder>("4"), "4 (zyx)");
  EXPECT_EQ(parsed<TAxisOrder>("7x"), "7 (xyz)");

  // The colour matrix keeps its low 8 bits, whatever it is stored in.
  EXPECT_EQ(parsed<TColourMatrix>("264"), "8 (kYCgCo)");
  // 264 is 256 + 8, and an int32_t could hold all of it, so the 8 shows a deliberate narrowing and
  // not a limit of the storage.
  EXPECT_EQ(parsed<TWideColourMatrix>("264"), "8 (kYCgCo)");
  // A 32-bit enumeration keeps the whole number.
  TQpMethod q{};
  popl::Option<TQpMethod> opt("q", "", q, TQpMethod{});
  // The number is above 2147483647, so it survives only if it is read as unsigned.
  opt.parse("4000000000", popl::default_error_reporter);
  EXPECT_EQ(uint32_t(q), 4000000000u);

  // Names are not accepted, and neither is anything beyond 32 bits.
  for (const char* bad : {"RAHT", "", "4294967296"})
    EXPECT_EQ(failure<TAttributeEncoding>(bad), bad);
}

TEST(OptionTypes, ScaleUnitTakesParityOrTheWordMetre)
{
  struct Case { const char* text; uint32_t stored; };
  // A number is reduced to its lowest bit, so 3 and 255 store 1 and 2 stores 0. For the word,
  // leading blanks and anything after the next blank are ignored.
  const Case cases[] = {{"metre", 1}, {" metre extra", 1}, {"3", 1}, {"2", 0},
                        {"1", 1}, {"0", 0}, {"255", 1}};
  for (auto c : cases) {
    TScaleUnit u{};
    popl::Option<TScaleUnit> opt("srcUnit", "", u, TScaleUnit{});
    opt.parse(c.text, popl::default_error_reporter);
    EXPECT_EQ(uint32_t(u), c.stored) << c.text;
  }
  // The word is compared whole and with its case, so "Metre", "metres" and "m" all fail, and the
  // report keeps the text as given.
  for (const char* bad : {"Metre", "metres", "", "  ", "m"})
    EXPECT_EQ(failure<TScaleUnit>(bad), bad) << bad;
}
