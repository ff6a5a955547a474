#!/usr/bin/env bash
# Compares two kor binaries (before and after a change) on the runs that
# the speed work is measured by, and fails unless both write identical
# bitstreams and decoded PLY files.
#
# Usage: bench/compare_speed.sh BEFORE AFTER [data-dir]
#   data-dir defaults to ../shared/data beside the repository.
#
# Inputs, made once with the shared data's plyvox.py and kept in
# ${KOR_BENCH_INPUTS:-build/bench-inputs}: Kinect frame 0 on a 10-bit grid
# (265,697 int32 points with colour) and Ouster OS-1-128 frame 0 in whole
# millimetres (107,647 int32 points with reflectance); the laser lines of the
# Ouster frame come from scripts/laser_lines.py (fitted before truncation,
# as the integer file was rounded).
#
# Every run is a whole process with PLY input and output, pinned to one core
# (${KOR_BENCH_CPU:-1}); each figure is the best of three: points per second
# of wall time and of processor time (user + system), and peak resident
# memory (/usr/bin/time).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || { sed -n '2,17p' "$0" >&2; exit 2; }
before=$1
after=$2
data=${3:-"$top/../shared/data"}
inputs=${KOR_BENCH_INPUTS:-"$top/build/bench-inputs"}
cpu=${KOR_BENCH_CPU:-1}

for b in "$before" "$after"; do
  [ -x "$b" ] || { echo "no kor binary at $b" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed for the memory figures" >&2; exit 2; }
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$cpu")

mkdir -p "$inputs"
kinect="$inputs/kinect_table_0_10bit.ply"
ouster="$inputs/ouster_os1-128_0_mm.ply"
lasers="$inputs/ouster_os1-128_lasers.cfg"
vox="$data/tools/plyvox.py"
[ -f "$kinect" ] || python3 "$vox" "$data/kinect_table_0.ply" "$kinect" \
  --voxel-bits 10 --box=-0.9174,-0.7320,0.6660,1.5352
[ -f "$ouster" ] || python3 "$vox" "$data/ouster_os1-128_0.ply" "$ouster" --scale 1000
[ -f "$lasers" ] || python3 "$top/scripts/laser_lines.py" "$data/ouster_os1-128_0.ply" \
  --inputScale 1000 --before-truncation --phi-per-turn 1024 -o "$lasers"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# best3 OUT CMD...: runs CMD three times; OUT gets "best_wall_s best_cpu_s
# best_peak_kb" (cpu: user + system time, which other load on the machine
# disturbs less than the wall time).
best3() {
  local out=$1 i wall cpu kb bw="" bc="" bk=""
  shift
  for i in 1 2 3; do
    "${pin[@]}" /usr/bin/time -o "$work/t" -f "%e %U %S %M" "$@" >"$work/log" 2>&1 \
      || { cat "$work/log" >&2; return 1; }
    read -r wall u sy kb <"$work/t"
    cpu=$(awk -v a="$u" -v b="$sy" 'BEGIN { print a + b }')
    bw=$(awk -v a="$wall" -v b="$bw" 'BEGIN { print (b == "" || a < b) ? a : b }')
    bc=$(awk -v a="$cpu" -v b="$bc" 'BEGIN { print (b == "" || a < b) ? a : b }')
    bk=$(awk -v a="$kb" -v b="$bk" 'BEGIN { print (b == "" || a < b) ? a : b }')
  done
  echo "$bw $bc $bk" >"$out"
}

failed=0
printf '| run | points | encode Mpts/s, wall (before / after) | encode Mpts/s, cpu | decode Mpts/s, wall | decode Mpts/s, cpu | peak MB encode | peak MB decode | bytes |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'

# run NAME INPUT OPTIONS...
run() {
  local name=$1 input=$2 side
  shift 2
  local points
  points=$(grep -a -m1 '^element vertex ' "$input" | cut -d' ' -f3)
  for side in before after; do
    local kor=$before
    [ "$side" = after ] && kor=$after
    best3 "$work/$side.enc" "$kor" --mode=0 --uncompressedDataPath="$input" \
      --compressedStreamPath="$work/$side.bin" "$@"
    best3 "$work/$side.dec" "$kor" --mode=1 --compressedStreamPath="$work/$side.bin" \
      --reconstructedDataPath="$work/$side.ply"
  done
  local same=identical
  if ! cmp -s "$work/before.bin" "$work/after.bin"; then
    same="BITSTREAMS DIFFER"
  elif ! cmp -s "$work/before.ply" "$work/after.ply"; then
    same="DECODED PLY DIFFERS"
  fi
  [ "$same" = identical ] || failed=1
  read -r ebw ebc ebk <"$work/before.enc"
  read -r eaw eac eak <"$work/after.enc"
  read -r dbw dbc dbk <"$work/before.dec"
  read -r daw dac dak <"$work/after.dec"
  awk -v n="$points" -v name="$name" -v same="$same" \
      -v ebw="$ebw" -v eaw="$eaw" -v dbw="$dbw" -v daw="$daw" \
      -v ebc="$ebc" -v eac="$eac" -v dbc="$dbc" -v dac="$dac" \
      -v ebk="$ebk" -v eak="$eak" -v dbk="$dbk" -v dak="$dak" 'function rate(t) {
        return t > 0 ? sprintf("%.2f", n / t / 1e6) : "-" }
    BEGIN {
      printf "| %s | %d | %s / %s | %s / %s | %s / %s | %s / %s | %.0f / %.0f | %.0f / %.0f | %s |\n",
        name, n, rate(ebw), rate(eaw), rate(ebc), rate(eac), rate(dbw), rate(daw),
        rate(dbc), rate(dac), ebk / 1024, eak / 1024, dbk / 1024, dak / 1024, same }'
}

atlas=(--neighbourAvailBoundaryLog2=8 --adjacentChildContextualization=1)
run "dense geometry, atlas" "$kinect" "${atlas[@]}"
run "dense geometry + colour, prediction, 10 lods, qp 28" "$kinect" "${atlas[@]}" \
  --levelOfDetailCount=10 --qp=28 --attribute=color
run "LiDAR angular, direct coding, atlas, reflectance" "$ouster" \
  --angularEnabled=1 -c "$lasers" --inferredDirectCodingMode=3 --planarModeIdcmUse=32 \
  "${atlas[@]}" --qtbtEnabled=0 --attribute=reflectance

if [ "$failed" != 0 ]; then
  echo "FAILED: the two binaries do not write the same bytes" >&2
  exit 1
fi
