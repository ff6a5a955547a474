/*
 * Reads and writes point clouds as PLY files. The reader parses the header, matches property names
 * to roles such as coordinates or colours, checks the declared counts and types, then decodes an
 * ASCII or binary body into the point set. Header and body share one Input, so the body starts
 * exactly at the byte after the header's last newline. The role of each property must be settled
 * before a body is decoded, since the body readers look only at roles. The writer goes the other
 * way, building rows or records in a memory buffer and flushing it in large chunks.
 */
#include "app/ply.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>

namespace zel {
namespace ply {

// Entry k of a row is the property name that feeds component k of a position. Row 2, {"x", "z",
// "y"}, puts x in component 0, z in component 1 and y in component 2.
const PropertyNameMap kAxisOrderToPropertyNames[8] = {
  {"z", "y", "x"}, {"x", "y", "z"}, {"x", "z", "y"}, {"y", "z", "x"},
  {"z", "y", "x"}, {"z", "x", "y"}, {"y", "x", "z"}, {"x", "y", "z"},
};

// The reference points into the constant table above, so callers may keep it. An order outside the
// table throws instead of indexing past its end.
const PropertyNameMap&
axisOrderToPropertyNames(AxisOrder order)
{
  const auto index = int32_t(order);
  if (index < 0 || index > 7)
    throw std::runtime_error(
      "geometry_axis_order " + std::to_string(index) + " is outside 0..7");
  return kAxisOrderToPropertyNames[index];
}

// Replaces whatever tokens held. Runs of separators count as one, and separators at either end
// give no empty token: " a  b" with a space separator yields "a" and "b". The pieces are copies,
// so str may change afterwards.
void
getTokens(const char* str, const char* sep, std::vector<std::string>& tokens)
{
  tokens.clear();
  std::string token;
  for (const char* p = str; *p; p++) {
    if (std::strchr(sep, *p)) {
      if (!token.empty())
        tokens.push_back(std::move(token));
      // A moved-from string is valid but its content is unspecified, so it must be cleared before
      // the next token is built in it.
      token.clear();
    } else {
      token.push_back(*p);
    }
  }
  if (!token.empty())
    tokens.push_back(std::move(token));
}

namespace {

  //==========================================================================
  // Property types

  enum TypeCode {
    // The codes tell loadAsDouble how to interpret the loaded bits; the width travels separately
    // in PropertyType::size.
    kFloat64 = 0,
    kFloat32 = 1,
    kUint64 = 2,
    kUint32 = 3,
    kUint16 = 4,
    kUint8 = 5,
    kInt64 = 6,
    kInt32 = 7,
    kInt16 = 8,
    kInt8 = 9,
  };

  struct PropertyType {
    int code;
    int size;  // bytes; 0 for a type name we do not know
  };

  // Matching is exact and case-sensitive. An unknown name is not an error here: it comes back with
  // size 0, which assignRoles will not accept for a coordinate and which read refuses in a binary
  // file. An ASCII body can still step over such a property, because its values are split by
  // separators.
  PropertyType
  lookupType(const std::string& name)
  {
    struct Entry { const char* name; PropertyType type; };
    // The sized names, and the classic names that many tools write.
    static const Entry kTypes[] = {
      {"float64", {kFloat64, 8}}, {"double", {kFloat64, 8}},
      {"float32", {kFloat32, 4}}, {"float", {kFloat32, 4}},
      {"uint64", {kUint64, 8}},
      {"uint32", {kUint32, 4}},   {"uint", {kUint32, 4}},
      {"uint16", {kUint16, 2}},   {"ushort", {kUint16, 2}},
      {"uchar", {kUint8, 1}},     {"uint8", {kUint8, 1}},
      {"int64", {kInt64, 8}},
      {"int32", {kInt32, 4}},     {"int", {kInt32, 4}},
      {"int16", {kInt16, 2}},     {"short", {kInt16, 2}},
      {"char", {kInt8, 1}},       {"int8", {kInt8, 1}},
    };
    for (const auto& e : kTypes)
      if (name == e.name)
        return e.type;
    return {kFloat64, 0};
  }

  // What a property feeds.
  enum Role {
    // Properties with this role are skipped by both body readers, though their bytes or tokens
    // still count towards the layout.
    kNone = -1,
    // The three position roles must stay 0, 1 and 2: they double as the component index into a
    // point, and the test "role <= kPos2" picks out coordinates once kNone has been excluded.
    kPos0 = 0,
    kPos1,
    kPos2,
    kRed,
    kGreen,
    kBlue,
    kReflectance,
    kFrameIndex,
    kLaserAngle,
    // Sizes the index array that assignRoles fills and read inspects, so it must stay last.
    kNumRoles,
  };

  struct Property {
    std::string name;
    // Kept as written in the header so that error messages can quote it, even when lookupType does
    // not know it.
    std::string typeName;
    PropertyType type;
    Role role = kNone;
  };

  //==========================================================================
  // Input

  // A buffered file that hands out bounded lines (the header and an ASCII
  // body) and raw bytes (a binary body).
  class Input {
  public:
    // The longest line a PLY file may hold, without its newline.
    static constexpr size_t kMaxLine = 4095;

    enum class Line { kOk, kEnd, kTooLong, kError };

    // The FILE is borrowed, not owned: it must outlive this object, and nothing else should read
    // from it meanwhile, since up to 64 KiB is taken ahead of what has been handed out.
    explicit Input(std::FILE* f) : file_(f), buffer_(1 << 16) {}

    // Joins pieces across buffer refills until a newline is found. The newline is consumed but not
    // stored, while a carriage return stays in the line. An empty line gives kOk with an empty
    // string, which is how it differs from kEnd.
    Line getLine(std::string& line)
    {
      line.clear();
      while (true) {
        // A last line without a newline still counts as kOk; kEnd comes only when nothing was
        // collected. A read error takes precedence, even over a partly collected line.
        if (pos_ == end_ && !fill())
          return failed_ ? Line::kError : line.empty() ? Line::kEnd : Line::kOk;
        const char* begin = buffer_.data() + pos_;
        const char* nl =
          static_cast<const char*>(std::memchr(begin, '\n', end_ - pos_));
        const size_t n = nl ? size_t(nl - begin) : end_ - pos_;
        // Tested before appending, so a file without newlines cannot grow the string without
        // bound. With 4000 characters held, 95 more are accepted and 96 are not.
        if (line.size() + n > kMaxLine)
          return Line::kTooLong;
        line.append(begin, n);
        pos_ += n;
        if (nl) {
          // Steps over the newline, so that after "end_header" the next read starts at the first
          // byte of a binary body.
          pos_++;
          return Line::kOk;
        }
      }
    }

    // Reads up to n bytes; fewer only at the end of the file or on an error.
    size_t read(char* dst, size_t n)
    {
      size_t done = 0;
      while (done < n) {
        if (pos_ == end_ && !fill())
          break;
        // Takes whatever is left in the buffer first, which after the header is usually the
        // beginning of the body.
        const size_t k = std::min(n - done, end_ - pos_);
        std::memcpy(dst + done, buffer_.data() + pos_, k);
        pos_ += k;
        done += k;
      }
      return done;
    }

    bool failed() const { return failed_; }

    // Bytes taken from the file so far (buffered or not).
    uint64_t consumed() const { return consumed_; }

    // Bytes handed out so far: where the next read starts in the file.
    uint64_t position() const { return consumed_ - (end_ - pos_); }

  private:
    // Call only when pos_ equals end_, because the buffer is overwritten. False means end of file
    // or error, and failed_ tells the two apart.
    bool fill()
    {
      if (failed_)
        return false;
      pos_ = 0;
      end_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
      consumed_ += end_;
      // If an error follows some good bytes, those are handed out first; the stream's error flag
      // stays set, so the failure is recorded by the next fill that gets nothing. Once set,
      // failed_ is never cleared.
      if (end_ == 0 && std::ferror(file_))
        failed_ = true;
      return end_ > 0;
    }

    std::FILE* file_;
    std::vector<char> buffer_;
    size_t pos_ = 0;
    size_t end_ = 0;
    uint64_t consumed_ = 0;
    bool failed_ = false;
  };

  // Lets a unique_ptr close the file on each of the many early returns in read.
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };

  void
  fail(const char* message)
  {
    std::cout << "Error: " << message << std::endl;
  }

  void
  failIn(const std::string& fileName, const std::string& message)
  {
    std::cout << "Error: " << fileName << ": " << message << std::endl;
  }

  // The whole text must be a decimal number that fits 64 bits. "12x" fails because parsing stops
  // before the end, "-1" because from_chars takes no sign for unsigned types, and an empty text
  // because there are no digits.
  bool
  parseCount(const std::string& text, uint64_t& count)
  {
    const char* b = text.data();
    const char* e = b + text.size();
    auto r = std::from_chars(b, e, count);
    return r.ec == std::errc() && r.ptr == e;
  }

  // Truncates or rounds a value into the 32-bit signed range; false when it
  // lies outside (or is not a number).
  bool
  toInt32(double v, bool round, int32_t& out)
  {
    const double t = round ? std::round(v) : std::trunc(v);
    // Written as a negated range test because comparisons with NaN are false, so NaN is refused
    // too. The test must precede the cast, which is undefined for values out of range. It applies
    // to the adjusted value: 2147483647.6 passes when truncated but fails when rounded.
    if (!(t >= -2147483648.0 && t <= 2147483647.0))
      return false;
    out = int32_t(t);
    return true;
  }

  //==========================================================================
  // Binary values

  // One word of the file's byte order, as a native unsigned value.
  template <typename U>
  U
  loadWord(const unsigned char* p, bool bigEndian)
  {
    U v;
    // Copies instead of casting the pointer, since a word may sit at any alignment inside a
    // record.
    std::memcpy(&v, p, sizeof v);
    if (bigEndian != (std::endian::native == std::endian::big)) {
      if constexpr (sizeof(U) == 2)
        v = __builtin_bswap16(v);
      else if constexpr (sizeof(U) == 4)
        v = __builtin_bswap32(v);
      else if constexpr (sizeof(U) == 8)
        v = __builtin_bswap64(v);
    }
    return v;
  }

  // Returns the raw bits zero-extended to 64, even for signed and floating-point types; giving
  // them a meaning is left to the caller.
  uint64_t
  loadUnsigned(const unsigned char* p, int size, bool bigEndian)
  {
    switch (size) {
    case 1: return p[0];
    case 2: return loadWord<uint16_t>(p, bigEndian);
    case 4: return loadWord<uint32_t>(p, bigEndian);
    case 8: return loadWord<uint64_t>(p, bigEndian);
    }
    uint64_t v = 0;
    for (int i = 0; i < size; i++) {
      const int byte = bigEndian ? i : size - 1 - i;
      v = (v << 8) | p[byte];
    }
    return v;
  }

  double
  loadAsDouble(const unsigned char* p, const PropertyType& t, bool bigEndian)
  {
    // The byte order is fully dealt with here, so the cases below work on native values and differ
    // only in interpretation.
    const uint64_t u = loadUnsigned(p, t.size, bigEndian);
    switch (t.code) {
    case kFloat64: {
      double d;
      std::memcpy(&d, &u, 8);
      return d;
    }
    case kFloat32: {
      const uint32_t u32 = uint32_t(u);
      float f;
      std::memcpy(&f, &u32, 4);
      return f;
    }
    case kUint64:
    case kUint32:
    case kUint16:
    case kUint8: return double(u);
    // Signed types are narrowed to their own width first, so that the sign bit lands in the right
    // place: an int16 with bits 0xFFFE loads as 65534 and becomes -2. 64-bit integers beyond 2^53
    // may be rounded by the conversion to double.
    case kInt64: return double(int64_t(u));
    case kInt32: return double(int32_t(uint32_t(u)));
    case kInt16: return double(int16_t(uint16_t(u)));
    case kInt8: return double(int8_t(uint8_t(u)));
    }
    return 0;
  }

  //==========================================================================

  struct Header {
    // A header without a format line keeps these defaults and is therefore read as little-endian
    // binary, version 1.0.
    bool ascii = false;
    bool bigEndian = false;
    double version = 1.0;
    uint64_t vertexCount = 0;
    std::vector<Property> properties;
  };

  // Reads the header up to and including "end_header".
  bool
  readHeader(Input& in, const std::string& fileName, Header& h)
  {
    std::string line;
    std::vector<std::string> tokens;
    // The carriage return is a separator so that headers with CRLF line ends parse like those with
    // plain newlines.
    static const char* const kSeparators = " \t\r";

    auto nextLine = [&](Input::Line& status) {
      // The end of the file is not a failure here: it returns true with no tokens, and the caller
      // decides. For the first line it fails the "ply" test; later on it means that end_header
      // never came.
      status = in.getLine(line);
      if (status == Input::Line::kTooLong) {
        failIn(fileName, "header line longer than 4095 characters");
        return false;
      }
      if (status == Input::Line::kError) {
        failIn(fileName, "read error");
        return false;
      }
      getTokens(line.c_str(), kSeparators, tokens);
      return true;
    };

    Input::Line status;
    if (!nextLine(status))
      return false;
    if (tokens.empty() || tokens[0] != "ply") {
      fail("corrupted file!");
      return false;
    }

    // Turns false at the first element other than vertex and stays false, so that the properties
    // of faces, including three-token ones, do not enlarge the vertex record.
    bool collecting = true;
    while (true) {
      if (!nextLine(status))
        return false;
      if (status == Input::Line::kEnd) {
        fail("corrupted header!");
        return false;
      }
      if (tokens.empty())
        continue;

      const std::string& key = tokens[0];
      if (key == "end_header")
        return true;
      if (key == "comment")
        continue;

      if (key == "format") {
        if (tokens.size() != 3) {
          fail("corrupted format info!");
          return false;
        }
        h.ascii = tokens[1] == "ascii";
        // Big-endian data read as little-endian would be garbage; every
        // other word is read as little-endian binary.
        h.bigEndian = tokens[1] == "binary_big_endian";
        // Text that is not a number gives 0, which read then refuses as an unsupported version.
        h.version = std::strtod(tokens[2].c_str(), nullptr);
      } else if (key == "element") {
        if (tokens.size() != 3) {
          fail("corrupted element info!");
          return false;
        }
        if (tokens[1] == "vertex") {
          if (!parseCount(tokens[2], h.vertexCount)) {
            failIn(fileName, "invalid vertex count \"" + tokens[2] + "\"");
            return false;
          }
        } else {
          collecting = false;
        }
      } else if (key == "property" && collecting) {
        // A list property has five tokens, so one inside the vertex element is refused here;
        // fixed-size records depend on this.
        if (tokens.size() != 3) {
          fail("corrupted property info!");
          return false;
        }
        // Order matters: a property's place in this vector is its column in an ASCII row and
        // determines its offset in a binary record.
        Property p;
        p.typeName = tokens[1];
        p.type = lookupType(tokens[1]);
        p.name = tokens[2];
        h.properties.push_back(std::move(p));
      }
    }
  }

  // Gives each property its role; when several properties claim one role
  // the last one wins and the others are skipped.
  void
  assignRoles(const PropertyNameMap& names, std::vector<Property>& props, int (&index)[kNumRoles])
  {
    // -1 marks a role that no property fills; read uses this to detect missing coordinates and
    // absent attributes.
    std::fill(std::begin(index), std::end(index), -1);
    for (int i = 0; i < int(props.size()); i++) {
      const Property& p = props[i];
      const int size = p.type.size;
      Role role = kNone;
      // Narrower coordinates get no role here, and read later reports them by name.
      if (size == 4 || size == 8) {
        for (int k = 0; k < 3; k++) {
          if (p.name == names[k]) {
            role = Role(kPos0 + k);
            break;
          }
        }
      }
      if (role == kNone) {
        if (size == 1 && p.name == "red")
          role = kRed;
        else if (size == 1 && p.name == "green")
          role = kGreen;
        else if (size == 1 && p.name == "blue")
          role = kBlue;
        else if (size <= 2 && (p.name == "refc" || p.name == "reflectance"))
          role = kReflectance;
        else if (size <= 2 && p.name == "frameindex")
          role = kFrameIndex;
        else if (p.name == "laserangle")
          role = kLaserAngle;
      }
      if (role != kNone)
        index[role] = i;
    }
    // Roles are set in a second pass from the finished index, so a property that lost its role to
    // a later one ends as kNone. If "x" appears as properties 0 and 3, index[kPos0] is 3 and
    // property 0 is skipped.
    for (auto& p : props)
      p.role = kNone;
    for (int r = 0; r < kNumRoles; r++)
      if (index[r] >= 0)
        props[index[r]].role = Role(r);
  }

  // Grows the point set as points arrive, so that memory follows the data
  // actually present rather than the declared count; `present` points are
  // known to be there (the file's size holds their records).
  void
  makeRoom(ZELPointSet3& cloud, size_t i, uint64_t count, uint64_t present = 0)
  {
    // Needs i < count; the size set below is then always greater than i, so point i may be written
    // after the call.
    if (i < cloud.getPointCount())
      return;
    // Doubling keeps the number of resizes small. With a count of 10000 and nothing known to be
    // present, the set grows to 4096 points, then to 8192 at i = 4096, and then to 10000 at i =
    // 8192.
    const uint64_t grown = std::max<uint64_t>({4096, uint64_t(i) * 2, present});
    cloud.resize(size_t(std::min(count, grown)));
  }

  // Stores the low bits that fit the target: a frame index of 257 becomes 1. Colour components go
  // to their G, B, R places, so red is component 2.
  void
  storeSmall(ZELPointSet3& cloud, size_t i, Role role, uint64_t v)
  {
    switch (role) {
    case kRed: cloud.getColor(i)[2] = uint16_t(v); break;
    case kGreen: cloud.getColor(i)[0] = uint16_t(v); break;
    case kBlue: cloud.getColor(i)[1] = uint16_t(v); break;
    case kReflectance: cloud.getReflectance(i) = uint16_t(v); break;
    case kFrameIndex: cloud.getFrameIndex(i) = uint8_t(v); break;
    default: break;
    }
  }

  bool
  readAsciiBody(
    Input& in, const std::string& fileName, const Header& h, double scale,
    bool hasColours, ZELPointSet3& cloud, uint64_t& pointsRead)
  {
    static const char* const kSeparators = " \t\r";
    std::string line;
    std::vector<std::string> tokens;
    const size_t numProps = h.properties.size();

    uint64_t i = 0;
    while (i < h.vertexCount) {
      const Input::Line status = in.getLine(line);
      if (status == Input::Line::kEnd)
        break;
      if (status == Input::Line::kTooLong) {
        failIn(fileName, "line longer than 4095 characters after vertex " + std::to_string(i));
        return false;
      }
      if (status == Input::Line::kError) {
        failIn(fileName, "read error");
        return false;
      }
      getTokens(line.c_str(), kSeparators, tokens);
      // Blank lines are skipped without using up a vertex number.
      if (tokens.empty())
        continue;
      // Guards the tokens[k] accesses below. Extra values at the end of a row are ignored.
      if (tokens.size() < numProps) {
        failIn(fileName, "vertex " + std::to_string(i) + " has fewer values than properties");
        return false;
      }

      makeRoom(cloud, size_t(i), h.vertexCount);
      for (size_t k = 0; k < numProps; k++) {
        const Role role = h.properties[k].role;
        if (role == kNone)
          continue;
        // Colours are stored only when red, green and blue are all present; a lone red property
        // keeps its role but has no storage to go to.
        if ((role == kRed || role == kGreen || role == kBlue) && !hasColours)
          continue;
        const char* text = tokens[k].c_str();
        char* end = nullptr;
        if (role <= kPos2 || role == kLaserAngle) {
          const double v = std::strtod(text, &end);
          int32_t out;
          if (end == text) {
            failIn(fileName, "vertex " + std::to_string(i) + ": \"" + tokens[k] + "\" is not a number");
            return false;
          }
          const bool isPos = role <= kPos2;
          // Coordinates are scaled and truncated towards zero, while laser angles are rounded and
          // not scaled. With a scale of 1000, a coordinate of 1.2345 becomes 1234; a laser angle
          // of 2.5 becomes 3.
          if (!toInt32(isPos ? v * scale : v, !isPos, out)) {
            failIn(fileName, "vertex " + std::to_string(i) + ": " + h.properties[k].name
                               + " is outside the 32-bit range");
            return false;
          }
          if (isPos)
            cloud[size_t(i)][role] = out;
          else
            cloud.getLaserAngle(size_t(i)) = out;
        } else {
          const long long v = std::strtoll(text, &end, 10);
          if (end == text) {
            failIn(fileName, "vertex " + std::to_string(i) + ": \"" + tokens[k] + "\" is not a number");
            return false;
          }
          storeSmall(cloud, size_t(i), role, uint64_t(v));
        }
      }
      i++;
    }
    // May be less than the declared count when the file ends early; that still counts as success
    // here, and read decides what to do.
    pointsRead = i;
    return true;
  }

  bool
  readBinaryBody(
    Input& in, const std::string& fileName, const Header& h, double scale,
    bool hasColours, ZELPointSet3& cloud, uint64_t& pointsRead, uint64_t bodyBytes)
  {
    // Cannot be zero: read has already required three coordinates of at least 4 bytes each, so the
    // divisions below are sound.
    size_t recordSize = 0;
    for (const auto& p : h.properties)
      recordSize += size_t(p.type.size);
    const uint64_t present = bodyBytes / recordSize;

    // Blocks hold whole records, about 1 MiB in all, so no record straddles two reads. For 15-byte
    // records that is 69905 records, or 1048575 bytes.
    const size_t kBlock = std::max<size_t>(1, (1 << 20) / recordSize);
    std::vector<unsigned char> block(kBlock * recordSize);

    // The properties that are read, with their places in a record and how
    // each is stored; the others are only stepped over.  An int32
    // coordinate at scale 1 is its own value (the double product and its
    // truncation give it back exactly).
    enum class Kind { kIntPosition, kPosition, kLaserAngle, kColour, kSkip, kSmall };
    struct Field {
      size_t offset;
      // Points into h.properties, which must not change while the fields are in use.
      const Property* prop;
      Kind kind;
      int component;
    };
    std::vector<Field> fields;
    size_t offset = 0;
    for (const auto& prop : h.properties) {
      const Role role = prop.role;
      if (role != kNone) {
        Field f{offset, &prop, Kind::kSmall, 0};
        if (role <= kPos2) {
          f.kind = prop.type.code == kInt32 && scale == 1.0 ? Kind::kIntPosition
                                                              : Kind::kPosition;
          f.component = role;
        } else if (role == kLaserAngle) {
          f.kind = Kind::kLaserAngle;
        } else if (role == kRed || role == kGreen || role == kBlue) {
          // The point set holds colours as G, B, R.
          f.kind = hasColours ? Kind::kColour : Kind::kSkip;
          f.component = role == kRed ? 2 : role == kGreen ? 0 : 1;
        }
        if (f.kind != Kind::kSkip)
          fields.push_back(f);
      }
      // Advances for skipped properties as well, otherwise every later field would be read from
      // the wrong place.
      offset += size_t(prop.type.size);
    }

    uint64_t i = 0;
    while (i < h.vertexCount) {
      const size_t want = size_t(std::min<uint64_t>(kBlock, h.vertexCount - i));
      const size_t got = in.read(reinterpret_cast<char*>(block.data()), want * recordSize);
      // Has to come before the short count is looked at, since a read error also returns fewer
      // bytes than asked and would pass for a truncated file.
      if (in.failed()) {
        failIn(fileName, "read error");
        return false;
      }
      // A record cut off by the end of the file is not a point.
      const size_t records = got / recordSize;
      // i runs on across blocks while r restarts in each one. If 100 bytes of 15-byte records
      // arrive, 6 points are stored and the last 10 bytes are dropped.
      for (size_t r = 0; r < records; r++, i++) {
        makeRoom(cloud, size_t(i), h.vertexCount, present);
        const unsigned char* record = block.data() + r * recordSize;
        auto& position = cloud[size_t(i)];
        for (const Field& field : fields) {
          const Property& prop = *field.prop;
          const unsigned char* v = record + field.offset;
          int32_t out;
          switch (field.kind) {
          case Kind::kIntPosition:
            position[field.component] = int32_t(loadWord<uint32_t>(v, h.bigEndian));
            break;
          case Kind::kPosition:
            if (!toInt32(loadAsDouble(v, prop.type, h.bigEndian) * scale, false, out)) {
              failIn(fileName, "vertex " + std::to_string(i) + ": " + prop.name
                                 + " is outside the 32-bit range");
              return false;
            }
            position[field.component] = out;
            break;
          case Kind::kLaserAngle:
            if (!toInt32(loadAsDouble(v, prop.type, h.bigEndian), true, out)) {
              failIn(fileName, "vertex " + std::to_string(i) + ": " + prop.name
                                 + " is outside the 32-bit range");
              return false;
            }
            cloud.getLaserAngle(size_t(i)) = out;
            break;
          case Kind::kColour: cloud.getColor(size_t(i))[field.component] = v[0]; break;
          case Kind::kSkip: break;
          case Kind::kSmall:
            // Reflectances keep 16 bits, frame indexes their low byte.
            storeSmall(cloud, size_t(i), prop.role, loadUnsigned(v, prop.type.size, h.bigEndian));
            break;
          }
        }
      }
      if (got < want * recordSize)
        break;
    }
    pointsRead = i;
    return true;
  }

}  // namespace

//============================================================================

bool
read(
  const std::string& fileName, const PropertyNameMap& names, double scale,
  ZELPointSet3& cloud)
{
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(fileName.c_str(), "rb"));
  if (!file)
    return false;

  struct stat st;
  // On some systems fopen succeeds on a directory in read mode, so directories are turned away
  // here. Like a failed open, this returns false without a message.
  if (fstat(fileno(file.get()), &st) != 0 || S_ISDIR(st.st_mode))
    return false;
  // Only a regular file has a meaningful st_size. For a pipe, the vertex count is checked after
  // the body, against the bytes actually consumed.
  const bool sizeKnown = S_ISREG(st.st_mode);
  const uint64_t fileSize = sizeKnown ? uint64_t(st.st_size) : 0;

  Input in(file.get());
  Header h;
  if (!readHeader(in, fileName, h))
    return false;

  if (h.version != 1.0) {
    fail("non-supported version!");
    return false;
  }

  int index[kNumRoles];
  assignRoles(names, h.properties, index);
  if (index[kPos0] < 0 || index[kPos1] < 0 || index[kPos2] < 0) {
    // A coordinate that is there but of a type too narrow for positions
    // is named, rather than reported missing.
    for (int k = 0; k < 3; k++) {
      if (index[kPos0 + k] >= 0)
        continue;
      for (const auto& p : h.properties) {
        if (p.name == names[k]) {
          failIn(fileName, "coordinate " + p.name + " has the type \"" + p.typeName
                             + "\"; coordinates must be 4- or 8-byte numbers (float32, "
                               "float64, int32, uint32, int64, uint64)");
          return false;
        }
      }
    }
    fail("missing coordinates!");
    return false;
  }

  if (!h.ascii) {
    // Without its size, a property's bytes cannot even be skipped.
    for (const auto& p : h.properties) {
      if (p.type.size == 0) {
        failIn(fileName, "property " + p.name + " has the unknown type \""
                           + p.typeName + "\"");
        return false;
      }
    }
  }

  // Every point takes at least one byte, so a count beyond the file's size
  // cannot be genuine; refuse it before anything is sized by it.
  if (sizeKnown && h.vertexCount > fileSize) {
    failIn(fileName, "vertex count " + std::to_string(h.vertexCount)
                       + " exceeds the file size");
    return false;
  }

  const bool hasColours = index[kRed] >= 0 && index[kGreen] >= 0 && index[kBlue] >= 0;
  // Until this point a failure leaves the caller's cloud untouched; a failure in the body leaves
  // it partly filled. The attributes are switched on before the body readers run because those
  // write straight into them.
  cloud.clear();
  cloud.setColorsPresent(hasColours);
  cloud.setReflectancesPresent(index[kReflectance] >= 0);
  cloud.setFrameIndexesPresent(index[kFrameIndex] >= 0);
  cloud.setLaserAnglesPresent(index[kLaserAngle] >= 0);

  uint64_t pointsRead = 0;
  const bool ok = h.ascii
    ? readAsciiBody(in, fileName, h, scale, hasColours, cloud, pointsRead)
    : readBinaryBody(
        in, fileName, h, scale, hasColours, cloud, pointsRead,
        sizeKnown && fileSize > in.position() ? fileSize - in.position() : 0);
  if (!ok)
    return false;

  if (pointsRead < h.vertexCount) {
    // Reading stopped short, so the stream was read to its end and consumed() is its full length.
    // This gives pipes the same limit as regular files, before the resize below allocates the
    // declared count.
    if (!sizeKnown && h.vertexCount > in.consumed()) {
      failIn(fileName, "vertex count " + std::to_string(h.vertexCount)
                         + " exceeds the file size");
      return false;
    }
    std::cerr << "Warning: " << fileName << ": the body holds " << pointsRead
              << " of " << h.vertexCount
              << " vertices; the missing ones are set to zero" << std::endl;
  }
  // Points past the last one read were never written: they are zero.
  cloud.resize(size_t(h.vertexCount));
  return true;
}

//============================================================================

namespace {

  // Writes 8 bytes in the order announced by the header, whatever the machine's own order, and
  // returns the position just after them.
  char*
  putDoubleLE(char* out, double v)
  {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out, &u, 8);
    } else {
      for (int i = 0; i < 8; i++)
        out[i] = char(uint8_t(u >> (8 * i)));
    }
    return out + 8;
  }

  void
  putFixed5(std::string& out, double v)
  {
    // Large enough for any finite double: the largest has 309 digits before the point, plus a
    // sign, the point and 5 decimals. That is why the result code is not checked. Unlike printf,
    // to_chars ignores the locale, so the decimal separator is always a point.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 5);
    out.append(buf, r.ptr);
  }

  // The point set's colour components (G, B, R) in the order written.
  constexpr int kRgbComponents[3] = {2, 0, 1};

  template <typename T>
  void
  putInt(std::string& out, T v)
  {
    // A 64-bit integer needs at most 20 characters with its sign, so this cannot overflow.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }

}  // namespace

bool
write(
  const ZELPointSet3& cloud, const PropertyNameMap& names, double scale,
  const Vec3<double>& offset, const std::string& fileName, bool asAscii)
{
  // Binary mode keeps newlines as single bytes and leaves the binary records unaltered. An
  // existing file is emptied as soon as it is opened.
  std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
  if (!out.is_open())
    return false;

  const size_t count = cloud.getPointCount();
  const bool colours = cloud.hasColors();
  const bool refl = cloud.hasReflectances();
  const bool frameIdx = cloud.hasFrameIndexes();

  // The properties must be declared in the same order in which the loop below emits their values:
  // position, colours, reflectance, frame index. Laser angles are not written.
  out << "ply\n";
  out << (asAscii ? "format ascii 1.0\n" : "format binary_little_endian 1.0\n");
  out << "element vertex " << count << "\n";
  for (int k = 0; k < 3; k++)
    out << (asAscii ? "property float " : "property float64 ") << names[k] << "\n";
  // Colours go out as red, green, blue: many readers take the three by
  // position in that order, whatever their names (ours reads by name).
  if (colours)
    out << "property uchar red\nproperty uchar green\nproperty uchar blue\n";
  if (refl)
    out << "property uint16 refc\n";
  if (frameIdx)
    out << "property uint8 frameindex\n";
  out << "element face 0\n";
  out << "property list uint8 int32 vertex_index\n";
  out << "end_header\n";

  // Counts components, not points, so one point can add up to three. Only the binary branch adds
  // to it; there a value of 300 is written as 44.
  uint64_t truncatedColours = 0;
  std::string buf;
  buf.reserve(1 << 20);
  for (size_t i = 0; i < count; i++) {
    const auto& pos = cloud[i];
    if (asAscii) {
      for (int k = 0; k < 3; k++) {
        if (k)
          buf.push_back(' ');
        putFixed5(buf, pos[k] * scale + offset[k]);
      }
      if (colours) {
        for (int k : kRgbComponents) {
          buf.push_back(' ');
          putInt(buf, cloud.getColor(i)[k]);
        }
      }
      if (refl) {
        buf.push_back(' ');
        putInt(buf, cloud.getReflectance(i));
      }
      if (frameIdx) {
        buf.push_back(' ');
        putInt(buf, unsigned(cloud.getFrameIndex(i)));
      }
      buf.push_back('\n');
    } else {
      // One record at a time: a byte at a time into the string would check
      // its capacity for each.
      char rec[3 * 8 + 3 + 2 + 1];
      // The room above covers the fullest record, 30 bytes; r marks the end of what is used, 24
      // bytes when only positions are present.
      char* r = rec;
      for (int k = 0; k < 3; k++)
        r = putDoubleLE(r, pos[k] * scale + offset[k]);
      if (colours) {
        for (int k : kRgbComponents) {
          const uint16_t c = cloud.getColor(i)[k];
          truncatedColours += c > 255;
          *r++ = char(uint8_t(c));
        }
      }
      if (refl) {
        // Split by shifts, low byte first, to match the little-endian header on any machine.
        const uint16_t v = cloud.getReflectance(i);
        *r++ = char(uint8_t(v));
        *r++ = char(uint8_t(v >> 8));
      }
      if (frameIdx)
        *r++ = char(cloud.getFrameIndex(i));
      buf.append(rec, size_t(r - rec));
    }
    // Flushes a little before the reserved size so that the next record normally fits without a
    // reallocation. The remainder is written after the loop.
    if (buf.size() >= (1 << 20) - 256) {
      out.write(buf.data(), std::streamsize(buf.size()));
      buf.clear();
    }
  }
  out.write(buf.data(), std::streamsize(buf.size()));
  // Closing flushes the stream's own buffer, so an error such as a full disk may show only now;
  // fail() must therefore be asked after this call.
  out.close();

  if (truncatedColours)
    std::cerr << "Warning: " << fileName << ": " << truncatedColours
              << " colour values above 255 written as their low byte" << std::endl;

  return !out.fail();
}

}  // namespace ply
}  // namespace zel
