/*
 * Loads test captures without a parsing library. The PLY reader walks the text header for the
 * point count and row layout, then decodes fixed-size binary rows; the beam reader scans JSON text
 * for one array. A missing file gives false or an empty vector, which lets callers skip.
 */
#pragma once
// A minimal reader of the binary little-endian PLY files of the shared
// test data: the vertex positions only.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zel::octree_test {

struct PlyPositions {
  std::vector<double> x, y, z;
};

// Needs an empty out, since values are appended and the final size is compared with the header's
// count. On false, out may hold part of the points.
inline bool
readPlyPositions(const std::string& path, PlyPositions& out)
{
  std::ifstream f(path, std::ios::binary);
  if (!f)
    return false;
  std::string line;
  size_t count = 0;
  struct Prop { std::string type, name; };
  std::vector<Prop> props;
  bool binaryLe = false;
  while (std::getline(f, line)) {
    std::istringstream ss(line);
    std::string word;
    ss >> word;
    if (word == "format")
      binaryLe = line.find("binary_little_endian") != std::string::npos;
    else if (word == "element") {
      // Vertices must be the sole element, as count and props describe a single row type.
      std::string what;
      ss >> what >> count;
    } else if (word == "property") {
      Prop p;
      ss >> p.type >> p.name;
      props.push_back(p);
    } else if (word == "end_header")
      break;
  }
  if (!binaryLe)
    return false;
  // Unlisted types count as one byte, as uchar does: three floats and three uchar colours make a
  // stride of 15.
  auto sizeOf = [](const std::string& t) -> size_t {
    if (t == "float" || t == "float32" || t == "int" || t == "uint") return 4;
    if (t == "double") return 8;
    if (t == "ushort" || t == "uint16" || t == "short") return 2;
    return 1;
  };
  size_t stride = 0;
  for (auto& p : props)
    stride += sizeOf(p.type);
  std::vector<char> row(stride);
  for (size_t i = 0; i < count && f.read(row.data(), ptrdiff_t(stride)); i++) {
    size_t off = 0;
    for (auto& p : props) {
      if (p.type == "float" || p.type == "float32") {
        float v;
        std::memcpy(&v, row.data() + off, 4);
        if (p.name == "x") out.x.push_back(v);
        if (p.name == "y") out.y.push_back(v);
        if (p.name == "z") out.z.push_back(v);
      }
      // Properties that are not kept must still advance the offset, or later ones would be read
      // from the wrong bytes.
      off += sizeOf(p.type);
    }
  }
  return out.x.size() == count && count > 0;
}

// The shared data directory, or "" when the build has none.
inline std::string
sharedDataDir()
{
#ifdef KOR_SHARED_DATA_DIR
  return KOR_SHARED_DATA_DIR;
#else
  return "";
#endif
}

// The 128 beam elevations of the shared Ouster capture, in degrees.
inline std::vector<double>
ousterBeamAngles(const std::string& path)
{
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string s = ss.str();
  std::vector<double> v;
  const size_t at = s.find("\"beam_altitude_angles\"");
  if (at == std::string::npos)
    return v;
  size_t p = s.find('[', at);
  const size_t end = s.find(']', p);
  // p stands on the bracket or a comma; after the last number, the next comma lies beyond end or
  // is npos, ending the loop.
  while (p != std::string::npos && p < end) {
    p++;
    char* stop = nullptr;
    const double d = std::strtod(s.c_str() + p, &stop);
    if (stop == s.c_str() + p)
      break;
    v.push_back(d);
    p = s.find(',', size_t(stop - s.c_str()));
  }
  return v;
}

}  // namespace zel::octree_test
