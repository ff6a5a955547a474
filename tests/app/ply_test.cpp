// PLY reading and writing: header and body forms, the refusals of files
// that cannot be accepted, and round trips through both body formats.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "app/app_test_util.h"
#include "app/ply.h"

using namespace zel;
using kortest::Capture;
using kortest::TempDir;

namespace {

// Entry k names the property that fills component k of a position, so this map is the identity: x
// goes to 0, y to 1 and z to 2.
const ply::PropertyNameMap kXyz = {"x", "y", "z"};

// Little- or big-endian bytes of a value.
template <typename T>
std::string
bytes(T v, bool bigEndian = false)
{
  std::string s(sizeof(T), '\0');
  // The copy has the byte order of the host, so the result is little-endian only on a
  // little-endian host, and the reversal below then gives the big-endian form.
  std::memcpy(s.data(), &v, sizeof(T));
  if (bigEndian)
    std::reverse(s.begin(), s.end());
  return s;
}

// Outcome of one ply::read call. The two streams are kept apart because refusals are expected on
// standard output and warnings about short bodies on standard error.
struct ReadResult {
  bool ok;
  std::string out;  // standard output
  std::string err;  // standard error
  ZELPointSet3 cloud;
};

ReadResult
readPly(const std::string& path, double scale = 1.0, const ply::PropertyNameMap& names = kXyz)
{
  ReadResult r;
  // Both captures must be in place before ply::read runs, or its messages would go to the test log
  // and leave out and err empty.
  Capture out(std::cout), err(std::cerr);
  r.ok = ply::read(path, names, scale, r.cloud);
  r.out = out.str();
  r.err = err.str();
  return r;
}

ReadResult
readText(const TempDir& dir, const std::string& content, double scale = 1.0)
{
  // Every call overwrites the same t.ply, so a message that names the file can be compared with
  // dir.file("t.ply").
  return readPly(dir.write("t.ply", content), scale);
}

// Announces two vertices, so a caller has to append two body lines to get a file that reads
// without a warning.
const char* kAsciiXyz =
  "ply\nformat ascii 1.0\nelement vertex 2\n"
  "property float x\nproperty float y\nproperty float z\nend_header\n";

}  // namespace

TEST(Ply, AxisOrderNameMaps)
{
  // Row n holds the names for order n, component 0 first. Rows 0 and 4 are equal, and so are 1 and
  // 7, matching the names these numbers have in the option tables.
  const char* expect[8][3] = {
    {"z", "y", "x"}, {"x", "y", "z"}, {"x", "z", "y"}, {"y", "z", "x"},
    {"z", "y", "x"}, {"z", "x", "y"}, {"y", "x", "z"}, {"x", "y", "z"},
  };
  for (int order = 0; order < 8; order++) {
    const auto& names = ply::axisOrderToPropertyNames(AxisOrder(order));
    for (int k = 0; k < 3; k++)
      EXPECT_STREQ(names[k], expect[order][k]) << order << " " << k;
  }
  // Orders run from 0 to 7; one step outside at either end must throw instead of indexing past the
  // maps.
  EXPECT_THROW(ply::axisOrderToPropertyNames(AxisOrder(8)), std::runtime_error);
  EXPECT_THROW(ply::axisOrderToPropertyNames(AxisOrder(-1)), std::runtime_error);
}

TEST(Ply, GetTokens)
{
  struct Case { const char* text; std::vector<std::string> tokens; };
  const Case cases[] = {
    {"", {}}, {"  \t\r", {}}, {"a", {"a"}}, {" a  b\tc\r", {"a", "b", "c"}},
    {"property float x", {"property", "float", "x"}}, {"a,b c", {"a,b", "c"}},
  };
  // The stale entry meets the empty text first, where no token is added, so it would remain if
  // getTokens appended to the vector without clearing it.
  std::vector<std::string> tokens{"stale"};
  for (const auto& c : cases) {
    ply::getTokens(c.text, " \t\r", tokens);
    EXPECT_EQ(tokens, c.tokens) << c.text;
  }
}

TEST(Ply, RefusedFilesAndTheirMessages)
{
  TempDir dir;
  const std::string xyz = "property float x\nproperty float y\nproperty float z\n";
  struct Case { const char* what; std::string content; const char* message; };
  // Where a vertex element is complete its count is 0, so no body is needed and the refusal can
  // come only from the header. In the last case the face element comes first, and the x, y and z
  // that follow do not count as coordinates although they stand under the vertex element.
  const Case cases[] = {
    {"empty file", "", "Error: corrupted file!\n"},
    {"not ply", "plx\nformat ascii 1.0\n", "Error: corrupted file!\n"},
    {"blank first line", "\nply\n", "Error: corrupted file!\n"},
    {"ply alone", "ply\n", "Error: corrupted header!\n"},
    {"no end_header", "ply\nformat ascii 1.0\nelement vertex 0\n" + xyz,
     "Error: corrupted header!\n"},
    {"short format", "ply\nformat ascii\nend_header\n", "Error: corrupted format info!\n"},
    {"long format", "ply\nformat ascii 1.0 x\nend_header\n", "Error: corrupted format info!\n"},
    {"short element", "ply\nelement vertex\nend_header\n", "Error: corrupted element info!\n"},
    {"short property", "ply\nelement vertex 1\nproperty float\nend_header\n",
     "Error: corrupted property info!\n"},
    {"list in the vertex element",
     "ply\nformat ascii 1.0\nelement vertex 0\n" + xyz
       + "property list uint8 int32 vertex_index\nend_header\n",
     "Error: corrupted property info!\n"},
    {"version 1.1", "ply\nformat ascii 1.1\nelement vertex 0\n" + xyz + "end_header\n",
     "Error: non-supported version!\n"},
    {"no coordinates z", "ply\nformat ascii 1.0\nelement vertex 0\nproperty float x\n"
                         "property float y\nend_header\n",
     "Error: missing coordinates!\n"},
    {"properties after a face element",
     "ply\nformat ascii 1.0\nelement face 0\nelement vertex 0\n" + xyz + "end_header\n",
     "Error: missing coordinates!\n"},
  };
  for (const auto& c : cases) {
    auto r = readText(dir, c.content);
    EXPECT_FALSE(r.ok) << c.what;
    // Compares the whole output, so these messages must stay exactly as they are: one line,
    // without the path of the file.
    EXPECT_EQ(r.out, c.message) << c.what;
  }

  // Nothing is said about a file that is not there, or is a directory.
  for (const std::string& path : {dir.file("missing.ply"), dir.path().string()}) {
    auto r = readPly(path);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Ply, RefusedOutsideInput)
{
  TempDir dir;
  const std::string xyz = "property float x\nproperty float y\nproperty float z\n";
  const std::string ascii = "ply\nformat ascii 1.0\n";
  const std::string binary = "ply\nformat binary_little_endian 1.0\n";
  struct Case { const char* what; std::string content; const char* needle; };
  // 18446744073709551615 is the largest 64-bit number, so it parses and falls to the size check,
  // while the next one up is already an invalid count. The long header line has 8 + 4090 = 4098
  // characters, above the limit of 4095. The unknown binary type is refused since a record cannot
  // be stepped over without its size.
  const Case cases[] = {
    {"count beyond the file size", ascii + "element vertex 1000\n" + xyz + "end_header\n",
     "vertex count 1000 exceeds the file size"},
    {"huge count", binary + "element vertex 18446744073709551615\n" + xyz + "end_header\n",
     "exceeds the file size"},
    {"count beyond 64 bits", ascii + "element vertex 18446744073709551616\n" + xyz + "end_header\n",
     "invalid vertex count \"18446744073709551616\""},
    {"negative count", ascii + "element vertex -1\n" + xyz + "end_header\n",
     "invalid vertex count \"-1\""},
    {"count with junk", ascii + "element vertex 3x\n" + xyz + "end_header\n",
     "invalid vertex count"},
    {"header line too long", "ply\ncomment " + std::string(4090, 'c') + "\n",
     "header line longer than 4095 characters"},
    {"body line too long",
     ascii + "element vertex 2\n" + xyz + "end_header\n1 2 3\n" + std::string(5000, '1') + "\n",
     "line longer than 4095 characters after vertex 1"},
    {"unknown binary type", binary + "element vertex 1\n" + xyz
       + "property float128 w\nend_header\n" + std::string(28, '\0'),
     "property w has the unknown type \"float128\""},
    {"too few values", ascii + "element vertex 2\n" + xyz + "end_header\n1 2 3\n4 5\n",
     "vertex 1 has fewer values than properties"},
    {"not a number", ascii + "element vertex 1\n" + xyz + "end_header\n1 two 3\n",
     "\"two\" is not a number"},
    {"beyond int32", ascii + "element vertex 1\n" + xyz + "end_header\n3e9 0 0\n",
     "x is outside the 32-bit range"},
    {"below int32", ascii + "element vertex 1\n" + xyz + "end_header\n0 -2147483649 0\n",
     "y is outside the 32-bit range"},
    {"nan", ascii + "element vertex 1\n" + xyz + "end_header\n0 0 nan\n",
     "z is outside the 32-bit range"},
    {"binary infinity", binary + "element vertex 1\n" + xyz + "end_header\n"
       + bytes(0.0f) + bytes(INFINITY) + bytes(0.0f),
     "y is outside the 32-bit range"},
    {"laser angle beyond int32", ascii + "element vertex 1\n" + xyz
       + "property float laserangle\nend_header\n0 0 0 1e10\n",
     "laserangle is outside the 32-bit range"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write("bad.ply", c.content);
    auto r = readPly(path);
    EXPECT_FALSE(r.ok) << c.what;
    // rfind with position 0 can match only at the start, so this demands that the message begins
    // with the path; the needle may then stand anywhere after it.
    EXPECT_EQ(r.out.rfind("Error: " + path + ": ", 0), 0u) << c.what << ": " << r.out;
    EXPECT_NE(r.out.find(c.needle), std::string::npos) << c.what << ": " << r.out;
  }

  // The limits themselves are accepted.
  const std::string longest = "comment " + std::string(4087, 'c') + "\n";
  // 8 characters of "comment ", 4087 of filler and the newline: 4095 characters without the line
  // end, which is the limit.
  ASSERT_EQ(longest.size(), 4096u);
  auto r = readText(dir, "ply\n" + longest + "format ascii 1.0\nelement vertex 1\n" + xyz
                           + "end_header\n2147483647.9 -2147483648.9 -0.9\n");
  ASSERT_TRUE(r.ok) << r.out;
  // The range applies to the truncated value. 2147483647.9 is above the largest int32_t as written
  // but becomes 2147483647, and -0.9 becomes 0.
  EXPECT_EQ(r.cloud[0], (Vec3<int32_t>{2147483647, -2147483648, 0}));
}

TEST(Ply, TypeNames)
{
  TempDir dir;
  // type of x, then whether it is a coordinate, then of reflectance.
  struct Case { const char* type; bool coordinate; bool reflectance; };
  // The two columns exclude each other: coordinates need 4 or 8 bytes and reflectance at most 2.
  // An unknown type has size 0, so it passes as reflectance in an ASCII file but not as a
  // coordinate.
  const Case cases[] = {
    {"float64", true, false}, {"double", true, false}, {"float32", true, false},
    {"float", true, false}, {"uint64", true, false}, {"uint32", true, false},
    {"uint", true, false}, {"int64", true, false}, {"int32", true, false},
    {"int", true, false}, {"uint16", false, true}, {"ushort", false, true},
    {"int16", false, true}, {"short", false, true}, {"uchar", false, true},
    {"uint8", false, true}, {"char", false, true}, {"int8", false, true},
    {"real", false, true},  // unknown: size 0
  };
  for (const auto& c : cases) {
    // The same type is used for x and for reflectance. A wide type gives a readable file whose
    // reflectance is left out; a narrow one is refused because of x.
    auto r = readText(dir, std::string("ply\nformat ascii 1.0\nelement vertex 1\n")
                             + "property " + c.type + " x\nproperty float y\nproperty float z\n"
                             + "property " + c.type + " reflectance\nend_header\n7 8 9 10\n");
    EXPECT_EQ(r.ok, c.coordinate) << c.type;
    if (!c.coordinate) {
      // The coordinate is named with its type.
      EXPECT_EQ(r.out.rfind("Error: " + dir.file("t.ply") + ": coordinate x has the type \""
                              + c.type + "\"; coordinates must be 4- or 8-byte numbers",
                            0),
                0u)
        << r.out;
      // Repeats the read with a float x, so that the reflectance of a narrow type can be looked at
      // without the coordinate getting in the way.
      r = readText(dir, std::string("ply\nformat ascii 1.0\nelement vertex 1\n")
                          + "property float x\nproperty float y\nproperty float z\n"
                          + "property " + c.type + " reflectance\nend_header\n7 8 9 10\n");
      ASSERT_TRUE(r.ok) << c.type;
    }
    // On either path r now holds a file that was read, so both checks apply to all the types.
    EXPECT_EQ(r.cloud.hasReflectances(), c.reflectance) << c.type;
    EXPECT_EQ(r.cloud[0], (Vec3<int32_t>{7, 8, 9})) << c.type;
  }
}

TEST(Ply, BinaryValuesOfEveryType)
{
  TempDir dir;
  for (bool be : {false, true}) {
    // One record takes 8 + 4 + 8 bytes for the position, 3 for colour, 2 + 2 for refc and
    // frameindex, 4 for the angle and 4 for "other": 35 in all. No role uses "other", but its
    // bytes must be stepped over or the second vertex would be read from the wrong place.
    const std::string header = std::string("ply\nformat ")
      + (be ? "binary_big_endian" : "binary_little_endian") + " 1.0\n"
      "element vertex 2\n"
      "property double x\nproperty int y\nproperty uint64 z\n"
      "property uchar red\nproperty uint8 green\nproperty uchar blue\n"
      "property ushort refc\nproperty int16 frameindex\n"
      "property float laserangle\nproperty int32 other\n"
      "element face 0\nproperty list uint8 int32 vertex_index\nend_header\n";
    std::string body;
    body += bytes(-1.75, be) + bytes(int32_t(-5), be) + bytes(uint64_t(3000000000u), be);
    body += "\x01\x02\x03" + bytes(uint16_t(65535), be) + bytes(int16_t(0x0102), be);
    body += bytes(2.5f, be) + bytes(int32_t(99), be);
    body += bytes(2.0, be) + bytes(int32_t(6), be) + bytes(uint64_t(7), be);
    // The length is given because the middle byte is zero and would end the literal after one
    // character.
    body += std::string("\xff\x00\x80", 3) + bytes(uint16_t(300), be) + bytes(int16_t(-1), be);
    body += bytes(-2.5f, be) + bytes(int32_t(0), be);

    auto r = readPly(dir.write("b.ply", header + body), 0.5);
    ASSERT_TRUE(r.ok) << r.out;
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.cloud.getPointCount(), 2u);
    // z = 3e9 * 0.5 fits once scaled; -1.75 * 0.5 truncates towards zero.
    EXPECT_EQ(r.cloud[0], (Vec3<int32_t>{0, -2, 1500000000})) << be;
    EXPECT_EQ(r.cloud[1], (Vec3<int32_t>{1, 3, 3})) << be;
    ASSERT_TRUE(r.cloud.hasColors());
    EXPECT_EQ(r.cloud.getColor(0), (Vec3<uint16_t>{2, 3, 1}));  // G, B, R
    EXPECT_EQ(r.cloud.getColor(1), (Vec3<uint16_t>{0, 128, 255}));
    EXPECT_EQ(r.cloud.getReflectance(0), 65535);
    EXPECT_EQ(r.cloud.getReflectance(1), 300);
    EXPECT_EQ(r.cloud.getFrameIndex(0), 2);    // the low byte of 0x0102
    // The int16 -1 is 0xFFFF, whose low byte is 255.
    EXPECT_EQ(r.cloud.getFrameIndex(1), 255);
    ASSERT_TRUE(r.cloud.hasLaserAngles());
    EXPECT_EQ(r.cloud.getLaserAngle(0), 3);    // halves away from zero
    EXPECT_EQ(r.cloud.getLaserAngle(1), -3);
  }
}

// Integer coordinates read at scale 1 are their own values, over the
// whole 32-bit range and in both byte orders.
TEST(Ply, IntegerCoordinatesAtUnitScale)
{
  TempDir dir;
  // Besides the two limits, 123456789 needs more than the 24 bits a float holds and would come
  // back as 123456792 if it passed through one.
  const int32_t values[2][3] = {{INT32_MIN, -1, 0}, {INT32_MAX, 123456789, -123456789}};
  for (bool be : {false, true}) {
    std::string body;
    for (const auto& point : values)
      for (int32_t v : point)
        body += bytes(v, be) + "\x07";
    const std::string header = std::string("ply\nformat ")
      + (be ? "binary_big_endian" : "binary_little_endian") + " 1.0\n"
      "element vertex 2\nproperty int32 x\nproperty uchar red\nproperty int y\n"
      "property uchar green\nproperty int32 z\nproperty uchar blue\nend_header\n";
    auto r = readPly(dir.write("i.ply", header + body), 1.0);
    ASSERT_TRUE(r.ok) << r.out;
    ASSERT_EQ(r.cloud.getPointCount(), 2u);
    for (int p = 0; p < 2; p++) {
      EXPECT_EQ(r.cloud[p], (Vec3<int32_t>{values[p][0], values[p][1], values[p][2]})) << be;
      EXPECT_EQ(r.cloud.getColor(p), (Vec3<uint16_t>{7, 7, 7})) << be;
    }
  }
}

TEST(Ply, HeaderAndBodyEdgeCases)
{
  TempDir dir;

  // Axis order 0 reads z into component 0 and x into component 2.
  auto r = readPly(dir.write("a.ply", std::string(kAsciiXyz) + "1 2 3\n4 5 6\n"), 1.0,
                   ply::axisOrderToPropertyNames(AxisOrder::kZYX));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.cloud[0], (Vec3<int32_t>{3, 2, 1}));

  // A blank body line does not count as a point.
  r = readText(dir, std::string(kAsciiXyz) + "1 2 3\n\n  \r\n4 5 6 extra\n");
  ASSERT_TRUE(r.ok);
  // The line of blanks and a carriage return counts as blank too, and the surplus word after the
  // fourth line's three values is ignored.
  ASSERT_EQ(r.cloud.getPointCount(), 2u);
  EXPECT_EQ(r.cloud[1], (Vec3<int32_t>{4, 5, 6}));

  // Scaling truncates towards zero.
  r = readText(dir, std::string(kAsciiXyz) + "0.0015 -0.0015 1.9999\n-1.9999 0 0\n", 1000.0);
  ASSERT_TRUE(r.ok);
  // The products are 1.5, -1.5 and 1999.9; rounding to the nearest would give 2, -2 and 2000.
  EXPECT_EQ(r.cloud[0], (Vec3<int32_t>{1, -1, 1999}));
  EXPECT_EQ(r.cloud[1], (Vec3<int32_t>{-1999, 0, 0}));

  // Colours need all three one-byte components; reflectance at most two
  // bytes; duplicate roles: the last property wins.
  r = readText(dir, "ply\nformat ascii 1.0\nelement vertex 1\n"
                    "property float x\nproperty float y\nproperty float z\n"
                    "property uint16 red\nproperty uchar green\nproperty uchar blue\n"
                    "property float64 reflectance\nproperty float x\nend_header\n"
                    "1 2 3 4 5 6 7 8\n");
  ASSERT_TRUE(r.ok);
  // The uint16 red does not qualify as a colour component, and green and blue alone do not make a
  // colour. The float64 reflectance is dropped for its width as well.
  EXPECT_FALSE(r.cloud.hasColors());
  EXPECT_FALSE(r.cloud.hasReflectances());
  EXPECT_FALSE(r.cloud.hasFrameIndexes());
  // Component 0 comes from the second x, the eighth value of the line, and not from the first.
  EXPECT_EQ(r.cloud[0], (Vec3<int32_t>{8, 2, 3}));

  // ASCII integers keep the width of their stream; laser angles round.
  r = readText(dir, "ply\nformat ascii 1.0\nelement vertex 1\n"
                    "property float x\nproperty float y\nproperty float z\n"
                    "property uchar red\nproperty uchar green\nproperty uchar blue\n"
                    "property uint16 refc\nproperty uchar frameindex\n"
                    "property double laserangle\nproperty float ignored\nend_header\n"
                    "0 0 0 300 255.9 -1 70000 257 -2.5 junk\n");
  ASSERT_TRUE(r.ok) << r.out;
  // Stored as G, B, R: 255.9 is cut to 255, -1 wraps to 65535 in 16 bits, and 300 is kept although
  // the property is declared uchar.
  EXPECT_EQ(r.cloud.getColor(0), (Vec3<uint16_t>{255, 65535, 300}));
  EXPECT_EQ(r.cloud.getReflectance(0), 70000 - 65536);
  // 257 is cut to its low byte, 1. The word "junk" causes no failure because its property has no
  // role and is never read as a number.
  EXPECT_EQ(r.cloud.getFrameIndex(0), 1);
  EXPECT_EQ(r.cloud.getLaserAngle(0), -3);

  // Without a format line the body is binary; an unknown format word is
  // read as little-endian binary too.
  for (const char* format : {"", "format binary 1.0\n"}) {
    r = readText(dir, std::string("ply\n") + format
                        + "element vertex 1\nproperty int x\nproperty int y\n"
                          "property int z\nend_header\n"
                        + bytes(int32_t(1)) + bytes(int32_t(-2)) + bytes(int32_t(3)));
    ASSERT_TRUE(r.ok) << format;
    EXPECT_EQ(r.cloud[0], (Vec3<int32_t>{1, -2, 3}));
  }

  // An ASCII property of unknown type is just a value to skip.
  r = readText(dir, "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\n"
                    "property mystery m\nproperty float y\nproperty float z\n"
                    "end_header\n1 ? 2 3\n");
  ASSERT_TRUE(r.ok);
  // The "?" takes up the second place on the line, so y and z still come from the third and
  // fourth.
  EXPECT_EQ(r.cloud[0], (Vec3<int32_t>{1, 2, 3}));

  // Zero vertices is an empty cloud, not an error.
  r = readText(dir, "ply\nformat ascii 1.0\nelement vertex 0\nproperty float x\n"
                    "property float y\nproperty float z\nend_header\n");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.cloud.getPointCount(), 0u);
}

TEST(Ply, ShortBodiesAreZeroFilledWithAWarning)
{
  TempDir dir;
  auto r = readText(dir, "ply\nformat ascii 1.0\nelement vertex 5\nproperty float x\n"
                         "property float y\nproperty float z\nproperty uchar red\n"
                         "property uchar green\nproperty uchar blue\nend_header\n"
                         "1 1 1 9 9 9\n2 2 2 9 9 9\n3 3 3 9 9 9");  // no final newline
  // A short body is no failure: the cloud keeps the announced five points, and only the warning
  // tells that two of them were not in the file.
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.cloud.getPointCount(), 5u);
  // The third line has no newline at its end and must still count as a vertex.
  EXPECT_EQ(r.cloud[2], (Vec3<int32_t>{3, 3, 3}));
  EXPECT_EQ(r.cloud[3], (Vec3<int32_t>{0, 0, 0}));
  EXPECT_EQ(r.cloud.getColor(4), (Vec3<uint16_t>{0, 0, 0}));
  EXPECT_NE(r.err.find("Warning: "), std::string::npos);
  EXPECT_NE(r.err.find("holds 3 of 5 vertices"), std::string::npos) << r.err;

  // Binary: a record cut off at the end counts as missing.
  const std::string header = "ply\nformat binary_little_endian 1.0\nelement vertex 3\n"
                             "property int32 x\nproperty int32 y\nproperty int32 z\nend_header\n";
  // 16 bytes arrive where three records of 12 are announced: one whole vertex and the first 4
  // bytes of another.
  r = readText(dir, header + bytes(int32_t(5)) + bytes(int32_t(6)) + bytes(int32_t(7))
                      + bytes(int32_t(8)));
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.cloud.getPointCount(), 3u);
  EXPECT_EQ(r.cloud[0], (Vec3<int32_t>{5, 6, 7}));
  // The 8 that did arrive is not kept as x; an incomplete record leaves the point at zero
  // altogether.
  EXPECT_EQ(r.cloud[1], (Vec3<int32_t>{0, 0, 0}));
  EXPECT_NE(r.err.find("holds 1 of 3 vertices"), std::string::npos) << r.err;

  // A complete body says nothing.
  r = readText(dir, std::string(kAsciiXyz) + "1 2 3\n4 5 6\n");
  EXPECT_EQ(r.err, "");
}

TEST(Ply, PipesAreReadWithoutTrustingTheCount)
{
  // A pipe has no size to check the count against up front; the count is
  // checked against what arrived instead.
  TempDir dir;
  const std::string fifo = dir.file("pipe.ply");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case { const char* count; bool ok; };
  // Two vertices arrive each time. A count of 3 is merely short and is zero filled, while 100000
  // cannot be matched by so few bytes and is refused.
  for (auto c : {Case{"2", true}, Case{"3", true}, Case{"100000", false}}) {
    // Opening a pipe for writing blocks until someone opens it for reading, so the writer needs a
    // thread of its own; on one thread the test would hang here.
    std::thread writer([&] {
      std::ofstream(fifo, std::ios::binary)
        << "ply\nformat ascii 1.0\nelement vertex " << c.count
        << "\nproperty float x\nproperty float y\nproperty float z\nend_header\n"
           "1 2 3\n4 5 6\n";
    });
    auto r = readPly(fifo);
    // Joined before any check, so the thread is finished with c and the pipe before the next round
    // reuses the path, and no thread object is destroyed while still joinable.
    writer.join();
    EXPECT_EQ(r.ok, c.ok) << c.count << r.out;
    if (c.ok) {
      EXPECT_EQ(r.cloud.getPointCount(), size_t(std::stoi(c.count)));
      EXPECT_EQ(r.cloud[1], (Vec3<int32_t>{4, 5, 6}));
    } else {
      EXPECT_NE(r.out.find("vertex count 100000 exceeds the file size"), std::string::npos);
    }
  }
}

namespace {

// Builds four points that a lossless round trip must carry: positions at both int32_t limits, and
// attributes that reach the top of their ranges where present.
ZELPointSet3
sampleCloud(bool colours, bool refl, bool frameIdx)
{
  ZELPointSet3 c;
  c.resize(4);
  c.setColorsPresent(colours);
  c.setReflectancesPresent(refl);
  c.setFrameIndexesPresent(frameIdx);
  const Vec3<int32_t> pos[4] = {{0, 0, 0}, {1, -2, 3}, {-1000000, 1023, 65536},
                                {2147483647, -2147483648, 7}};
  for (int i = 0; i < 4; i++) {
    c[i] = pos[i];
    // The components stay at or below 255, so the binary format, which writes one byte per colour,
    // loses nothing.
    if (colours) c.getColor(i) = {uint16_t(10 * i), uint16_t(255 - i), uint16_t(i * 60)};
    // 3 * 21845 is 65535, the largest 16-bit value; likewise 3 * 85 is 255 for the frame index
    // below.
    if (refl) c.getReflectance(i) = uint16_t(i * 21845);
    if (frameIdx) c.getFrameIndex(i) = uint8_t(i * 85);
  }
  return c;
}

void
expectSame(const ZELPointSet3& a, const ZELPointSet3& b)
{
  // A fatal failure returns from this helper only, so the caller carries on. It keeps clouds of
  // different sizes from being compared further.
  ASSERT_EQ(a.getPointCount(), b.getPointCount());
  EXPECT_EQ(a.positions, b.positions);
  // The flags are compared along with the arrays, so an attribute that is present but holds the
  // same data as an absent one would still be noticed.
  EXPECT_EQ(a.hasColors(), b.hasColors());
  EXPECT_EQ(a.colors, b.colors);
  EXPECT_EQ(a.hasReflectances(), b.hasReflectances());
  EXPECT_EQ(a.reflectances, b.reflectances);
  EXPECT_EQ(a.hasFrameIndexes(), b.hasFrameIndexes());
  EXPECT_EQ(a.frameIndexes, b.frameIndexes);
}

}  // namespace

TEST(Ply, RoundTrips)
{
  TempDir dir;
  for (bool ascii : {false, true}) {
    // Bit 0 of the mask turns on colours, bit 1 reflectance and bit 2 frame indexes, so every
    // combination is written, including positions alone.
    for (int mask = 0; mask < 8; mask++) {
      const ZELPointSet3 in = sampleCloud(mask & 1, mask & 2, mask & 4);
      // 1 is the identity, 0 swaps the outer two axes, and 5 (zxy) moves all three. Unlike a swap,
      // 5 is not its own inverse, so it would expose a map applied in the wrong direction.
      for (int order : {1, 0, 5}) {
        const auto& names = ply::axisOrderToPropertyNames(AxisOrder(order));
        const std::string path = dir.file("rt.ply");
        {
          // The capture ends with this block, before readPly sets up its own on the same stream.
          Capture err(std::cerr);
          ASSERT_TRUE(ply::write(in, names, 1.0, {0, 0, 0}, path, ascii));
          EXPECT_EQ(err.str(), "");
        }
        auto r = readPly(path, 1.0, names);
        ASSERT_TRUE(r.ok) << r.out;
        EXPECT_EQ(r.err, "");
        expectSame(in, r.cloud);
      }
    }
  }
}

TEST(Ply, WrittenHeadersAndScaling)
{
  TempDir dir;
  ZELPointSet3 c = sampleCloud(true, true, true);
  c.setLaserAnglesPresent(true);  // never written
  // Keeps points 0 and 1 only, {0, 0, 0} and {1, -2, 3}, so the expected text stays short.
  c.resize(2);
  const std::string path = dir.file("h.ply");
  // Each component is written as position * 0.25 plus its offset. Point 1 gives 1 * 0.25 + 1000 =
  // 1000.25, -2 * 0.25 = -0.5 and 3 * 0.25 - 0.5 = 0.25; component 0 stands first, under the name
  // z.
  ASSERT_TRUE(ply::write(c, ply::axisOrderToPropertyNames(AxisOrder::kZYX), 0.25,
                         {1000, 0, -0.5}, path, true));
  // Colours change order on the way out: point 1 holds G, B, R = 10, 254, 60 and is written as red
  // 60, green 10, blue 254.
  EXPECT_EQ(kortest::readFile(path),
            "ply\nformat ascii 1.0\nelement vertex 2\n"
            "property float z\nproperty float y\nproperty float x\n"
            "property uchar red\nproperty uchar green\nproperty uchar blue\n"
            "property uint16 refc\nproperty uint8 frameindex\n"
            "element face 0\nproperty list uint8 int32 vertex_index\nend_header\n"
            "1000.00000 0.00000 -0.50000 0 0 255 0 0\n"
            "1000.25000 -0.50000 0.25000 60 10 254 21845 85\n");

  ASSERT_TRUE(ply::write(c, kXyz, 1.0, {0, 0, 0}, path, false));
  const std::string bin = kortest::readFile(path);
  const std::string header =
    "ply\nformat binary_little_endian 1.0\nelement vertex 2\n"
    "property float64 x\nproperty float64 y\nproperty float64 z\n"
    "property uchar red\nproperty uchar green\nproperty uchar blue\n"
    "property uint16 refc\nproperty uint8 frameindex\n"
    "element face 0\nproperty list uint8 int32 vertex_index\nend_header\n";
  // Three 8-byte coordinates, three colour bytes, a 2-byte reflectance and a 1-byte frame index
  // make 30 bytes per point, with nothing added for the empty face element.
  ASSERT_EQ(bin.size(), header.size() + 2 * (24 + 3 + 2 + 1));
  EXPECT_EQ(bin.substr(0, header.size()), header);
  // Skips the 30 bytes of point 0, which are mostly zero, and compares point 1, where a wrong
  // order or width would show.
  EXPECT_EQ(bin.substr(header.size() + 30, 30),
            bytes(1.0) + bytes(-2.0) + bytes(3.0) + "\x3c\x0a\xfe" + bytes(uint16_t(21845))
              + "\x55");
}

TEST(Ply, WideColours)
{
  TempDir dir;
  ZELPointSet3 c = sampleCloud(true, false, false);
  // Green and red are above 255 and blue is exactly 255, so the warning has to count 2 values and
  // not 3.
  c.getColor(1) = {300, 255, 256};
  const std::string path = dir.file("c.ply");

  // ASCII keeps every value; binary keeps the low byte and says so.
  {
    Capture err(std::cerr);
    ASSERT_TRUE(ply::write(c, kXyz, 1.0, {0, 0, 0}, path, true));
    EXPECT_EQ(err.str(), "");
  }
  auto r = readPly(path);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.cloud.getColor(1), (Vec3<uint16_t>{300, 255, 256}));

  {
    Capture err(std::cerr);
    ASSERT_TRUE(ply::write(c, kXyz, 1.0, {0, 0, 0}, path, false));
    EXPECT_EQ(err.str(), "Warning: " + path + ": 2 colour values above 255 written as their low byte\n");
  }
  r = readPly(path);
  ASSERT_TRUE(r.ok);
  // 300 - 256 = 44 and 256 - 256 = 0, while 255 is unchanged.
  EXPECT_EQ(r.cloud.getColor(1), (Vec3<uint16_t>{44, 255, 0}));
}

TEST(Ply, FailedWritesAreReported)
{
  TempDir dir;
  const ZELPointSet3 c = sampleCloud(true, true, true);
  // The parent directories do not exist and are not created by the write; the next case names a
  // directory as the file itself. Both must fail when the file is opened.
  EXPECT_FALSE(ply::write(c, kXyz, 1.0, {0, 0, 0}, dir.file("no/such/dir.ply"), false));
  EXPECT_FALSE(ply::write(c, kXyz, 1.0, {0, 0, 0}, dir.path().string(), true));
  // /dev/full can be opened, but writes to it fail for lack of space. Four points may fit into a
  // stream buffer, so the error can appear as late as the flush or close, and the result has to
  // cover that. Systems without the device skip this part.
  if (std::filesystem::exists("/dev/full")) {
    EXPECT_FALSE(ply::write(c, kXyz, 1.0, {0, 0, 0}, "/dev/full", false));
    EXPECT_FALSE(ply::write(c, kXyz, 1.0, {0, 0, 0}, "/dev/full", true));
  }
}

TEST(Ply, ShippedSample)
{
  const std::string path = std::string(KOR_SOURCE_DIR) + "/samples/kinect_table_crop.ply";
  // The scale of 1000 turns metres into whole millimetres, so the bounds below are in millimetres
  // too.
  auto r = readPly(path, 1000.0);
  ASSERT_TRUE(r.ok) << r.out;
  ASSERT_EQ(r.cloud.getPointCount(), 15547u);
  ASSERT_TRUE(r.cloud.hasColors());
  const auto box = r.cloud.computeBoundingBox();
  EXPECT_GE(box.min[0], -180);
  EXPECT_LE(box.max[0], 40);
  EXPECT_GE(box.min[1], -40);
  EXPECT_LE(box.max[1], 140);

  // Both body formats carry the millimetre cloud unchanged.
  TempDir dir;
  for (bool ascii : {true, false}) {
    const std::string out = dir.file("copy.ply");
    ASSERT_TRUE(ply::write(r.cloud, kXyz, 1.0, {0, 0, 0}, out, ascii));
    // Read at scale 1, since the copy already holds millimetres; scaling again would multiply them
    // by another 1000.
    auto back = readPly(out);
    ASSERT_TRUE(back.ok);
    expectSame(r.cloud, back.cloud);
  }
}

TEST(Ply, SharedDataClouds)
{
  const std::string dataDir = KOR_SHARED_DATA_DIR;
  struct Case { const char* file; size_t points; bool colours, refl; };
  const Case cases[] = {
    {"kinect_table_0.ply", 271575, true, false},
    {"ouster_os1-128_0.ply", 107647, false, true},
    {"bunny.ply", 35947, false, false},
  };
  TempDir dir;
  int found = 0;
  for (const auto& c : cases) {
    const std::string path = dataDir + "/" + c.file;
    // A missing cloud is passed over, so the test still checks whichever of the three are there.
    if (!std::filesystem::exists(path))
      continue;
    found++;
    auto r = readPly(path, 1000.0);
    ASSERT_TRUE(r.ok) << c.file << ": " << r.out;
    // An empty error stream means that no short-body warning was given, so the count below is of
    // vertices really present and not of zero filling.
    EXPECT_EQ(r.err, "") << c.file;
    EXPECT_EQ(r.cloud.getPointCount(), c.points) << c.file;
    EXPECT_EQ(r.cloud.hasColors(), c.colours) << c.file;
    EXPECT_EQ(r.cloud.hasReflectances(), c.refl) << c.file;
    EXPECT_FALSE(r.cloud.hasLaserAngles()) << c.file;  // "laser" is not "laserangle"

    // Millimetre integers survive a binary round trip exactly.
    const std::string out = dir.file("copy.ply");
    // The binary form writes coordinates as float64, which holds each int32_t exactly.
    ASSERT_TRUE(ply::write(r.cloud, kXyz, 1.0, {0, 0, 0}, out, false));
    auto back = readPly(out);
    ASSERT_TRUE(back.ok);
    expectSame(r.cloud, back.cloud);
  }
  // With no cloud found nothing was checked, so the test reports itself as skipped instead of
  // passed.
  if (!found)
    GTEST_SKIP() << "no shared clouds in " << dataDir;
}
