#include "core/misc.h"

#include <cstdio>
#include <sys/stat.h>
#include <sys/types.h>

namespace zel {

namespace {

bool
isDigit(char c)
{
  return c >= '0' && c <= '9';
}

}  // namespace

std::string
expandNum(const std::string& s, int32_t value)
{
  std::string out;
  size_t i = 0;
  const size_t n = s.size();

  while (true) {
    size_t p = s.find('%', i);
    if (p == std::string::npos) {
      out.append(s, i, std::string::npos);
      return out;
    }
    out.append(s, i, p - i);

    // Parse flags, width, precision and the conversion character.  Only
    // a space and '0' are accepted as flags: the others would format the
    // value in ways the file names never use.
    size_t q = p + 1;
    bool rejected = false;
    while (q < n && (s[q] == ' ' || s[q] == '0' || s[q] == '#')) {
      if (s[q] == '#')
        rejected = true;
      q++;
    }
    if (q < n && s[q] >= '1' && s[q] <= '9') {
      while (q < n && isDigit(s[q]))
        q++;
    }
    if (q < n && s[q] == '.') {
      q++;
      if (q < n && s[q] == '-') {
        rejected = true;
        q++;
      }
      while (q < n && isDigit(s[q]))
        q++;
    }

    if (q < n && s[q] == '%' && q == p + 1) {
      out += '%';
      i = p + 2;
      continue;
    }

    const size_t convLen = q - p + 1;
    if (!rejected && q < n && s[q] == 'd' && convLen <= 31) {
      const std::string conv = s.substr(p, convLen);
      char buf[32];
      int len = std::snprintf(buf, sizeof buf, conv.c_str(), int(value));
      if (len < 0 || len > 31)
        out += conv;
      else
        out.append(buf, size_t(len));
      i = q + 1;
      continue;
    }

    // Not a conversion we format: copy it as text and go on after it.
    if (q >= n) {
      out.append(s, p, std::string::npos);
      return out;
    }
    out.append(s, p, q + 1 - p);
    i = q + 1;
  }
}

int
mkdir(const char* path)
{
  return ::mkdir(path, 0775);
}

}  // namespace zel
