#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice:
# an optimised build and a build with AddressSanitizer and
# UndefinedBehaviorSanitizer.  Both must pass.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$top/scripts/setup.sh" "$top/build/release" -DKOR_WERROR=ON
(cd "$top/build/release" && ctest --output-on-failure -j"$jobs")

"$top/scripts/setup.sh" "$top/build/asan" -DKOR_WERROR=ON -DKOR_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd "$top/build/asan" && \
  ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs")
echo "All tests passed in both builds."
