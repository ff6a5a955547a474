#pragma once

// Loads the shared real point clouds for tests: binary little-endian PLY
// with float positions and uchar / uint16 attributes, positions scaled to
// integers.  A missing file yields false so that tests can skip.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/PointSet3.h"

namespace testdata {

inline std::string
sharedPath(const std::string& name)
{
#ifdef KOR_SHARED_DATA_DIR
  return std::string(KOR_SHARED_DATA_DIR) + "/" + name;
#else
  return name;
#endif
}

// Positions are multiplied by scale and rounded; colours and reflectances
// are kept when the file has them.
inline bool
loadCloud(const std::string& name, double scale, zel::ZELPointSet3& cloud)
{
  std::ifstream in(sharedPath(name), std::ios::binary);
  if (!in)
    return false;
  struct Property {
    std::string type, name;
  };
  std::vector<Property> props;
  size_t count = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string word;
    ls >> word;
    if (word == "element") {
      std::string what;
      ls >> what >> count;
    } else if (word == "property") {
      Property p;
      ls >> p.type >> p.name;
      props.push_back(p);
    } else if (word == "end_header") {
      break;
    }
  }
  size_t stride = 0;
  for (const auto& p : props)
    stride += p.type == "float" ? 4 : p.type == "uint16" ? 2 : 1;
  std::vector<char> data(count * stride);
  in.read(data.data(), std::streamsize(data.size()));
  if (size_t(in.gcount()) != data.size())
    return false;

  bool hasColour = false, hasRefl = false;
  for (const auto& p : props) {
    hasColour |= p.name == "red";
    hasRefl |= p.name == "reflectance";
  }
  cloud.clear();
  cloud.setColorsPresent(hasColour);
  cloud.setReflectancesPresent(hasRefl);
  cloud.resize(count);
  for (size_t i = 0; i < count; i++) {
    const char* rec = data.data() + i * stride;
    for (const auto& p : props) {
      double v = 0;
      if (p.type == "float") {
        float f;
        std::memcpy(&f, rec, 4);
        v = f;
        rec += 4;
      } else if (p.type == "uint16") {
        uint16_t u;
        std::memcpy(&u, rec, 2);
        v = u;
        rec += 2;
      } else {
        v = uint8_t(*rec);
        rec += 1;
      }
      if (p.name == "x" || p.name == "y" || p.name == "z")
        cloud[i][p.name[0] - 'x'] = int32_t(std::lround(v * scale));
      else if (p.name == "green")
        cloud.colors[i][0] = uint16_t(v);
      else if (p.name == "blue")
        cloud.colors[i][1] = uint16_t(v);
      else if (p.name == "red")
        cloud.colors[i][2] = uint16_t(v);
      else if (p.name == "reflectance")
        cloud.reflectances[i] = uint16_t(v);
    }
  }
  return true;
}

}  // namespace testdata
