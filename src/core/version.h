#pragma once

namespace zel {

// The release identification printed at start-up; empty for this release.
extern const char* const kVersionString;

}  // namespace zel
