#pragma once

#include <cstdint>
#include <string>

namespace zel {

// The pattern with each printf-style integer conversion replaced by the
// formatted value; whatever cannot be read as such a conversion is copied.
std::string expandNum(const std::string& pattern, int32_t value);

// POSIX mkdir with mode 0775: 0 on success, -1 with errno set on failure.
int mkdir(const char* path);

}  // namespace zel
