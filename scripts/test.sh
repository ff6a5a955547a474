#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice:
# an optimised build and a build with AddressSanitizer and
# UndefinedBehaviorSanitizer.  Both must pass.  Then the decoder fuzzer,
# built with clang, runs for about a minute from seeds coded from the
# sample; it must find nothing.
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

if command -v clang++ >/dev/null 2>&1; then
  fuzz="$top/build/fuzz"
  CXX=clang++ "$top/scripts/setup.sh" "$fuzz" -DKOR_WERROR=ON -DKOR_FUZZ=ON \
    -DBUILD_TESTING=OFF -DKOR_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
  rm -rf "$fuzz/seeds"
  mkdir -p "$fuzz/corpus"
  "$top/fuzz/make_seeds.sh" "$top/build/release/kor" "$fuzz/seeds"
  # Inputs that once found a fault are kept in fuzz/found/ as further seeds.
  found=()
  [ -d "$top/fuzz/found" ] && found=("$top/fuzz/found")
  if ! "$fuzz/kor_decoder_fuzzer" -max_total_time=60 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$fuzz/" "$fuzz/corpus" "$fuzz/seeds" \
      "${found[@]}" >"$fuzz/fuzz.log" 2>&1; then
    tail -n 60 "$fuzz/fuzz.log"
    echo "The decoder fuzzer found a fault; the input is in $fuzz/." >&2
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$fuzz/fuzz.log"
  echo "The decoder fuzzer found nothing."
else
  echo "clang++ not found: the decoder fuzzer was not run."
fi
