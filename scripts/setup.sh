#!/usr/bin/env bash
# Installs what the build needs (only what is missing), then configures and
# builds one build tree.  Usage: scripts/setup.sh [build-dir [cmake args...]]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v make >/dev/null 2>&1 || need+=(make)
# clang builds the decoder fuzzer (scripts/test.sh).
command -v clang++ >/dev/null 2>&1 || need+=(clang)
for pkg in libgtest-dev libnanoflann-dev; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing: ${need[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${need[@]}"
fi

build=${1:-"$top/build/release"}
shift || true
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
