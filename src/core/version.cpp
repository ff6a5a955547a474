#include "core/version.h"

namespace zel {

const char* const kVersionString = "";

}  // namespace zel
