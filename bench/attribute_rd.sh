#!/usr/bin/env bash
# Rate and distortion of the attribute coders on the shared clouds: colour
# of the three Kinect frames (inputScale 666) and reflectance of the three
# Ouster frames (millimetres), by RAHT, prediction and lifting at QP 22,
# 28, 34 and 40.  Prints per configuration the attribute's bits per input
# point, the PSNR of each component (peak 255) of the decoded frames
# against the recoloured input the encoder codes (--postRecolorPath,
# matched by position), and the attribute's coding times summed over
# bricks (encoder, decoder).  Every decoded frame is checked against the
# encoder's reconstruction.
#
# Usage: bench/attribute_rd.sh [data-dir [kor-binary]]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-"$top/../shared/data"}
kor=${2:-"$top/build/release/kor"}
rd="$top/bench/attribute_rd.py"

[ -x "$kor" ] || { echo "no kor binary at $kor (run scripts/setup.sh)" >&2; exit 1; }
[ -d "$data" ] || { echo "no data directory at $data" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is needed for the PSNR" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sumOf() { awk -v key="$2" 'index($0, key) == 1 { s += $(NF - 1) } END { printf "%.3f", s }' "$1"; }
bytesOf() { awk -v key="$2 bitstream size " 'index($0, key) == 1 { s += $4 } END { print s + 0 }' "$1"; }

printf '| cloud | method | qp | points | %s bpp | PSNR | encode s | decode s | decoded = reconstruction |\n' "attribute"
printf '|---|---|---|---|---|---|---|---|---|\n'

# run NAME ATTRIBUTE KEY PATTERN METHOD QP OPTIONS...
run() {
  local name=$1 attr=$2 key=$3 pattern=$4 method=$5 qp=$6
  shift 6
  local t
  case $method in RAHT) t=0 ;; prediction) t=1 ;; lifting) t=2 ;; esac
  rm -f "$work"/*.ply
  "$kor" --mode=0 --uncompressedDataPath="$pattern" --frameCount=3 \
    --compressedStreamPath="$work/s.bin" --reconstructedDataPath="$work/rec%d.ply" \
    --postRecolorPath="$work/ref%d.ply" "$@" --transformType=$t --qp="$qp" \
    --attribute="$attr" >"$work/enc.log" 2>&1
  "$kor" --mode=1 --compressedStreamPath="$work/s.bin" \
    --reconstructedDataPath="$work/dec%d.ply" >"$work/dec.log" 2>&1
  local same=yes pairs=() points=0 f
  for f in 0 1 2; do
    cmp -s "$work/rec$f.ply" "$work/dec$f.ply" || same=NO
    pairs+=("$work/ref$f.ply" "$work/dec$f.ply")
    points=$((points + $(grep -a -m1 '^element vertex ' "$(printf "$pattern" "$f")" | cut -d' ' -f3)))
  done
  local psnr
  psnr=$(python3 "$rd" "${pairs[@]}" | cut -d' ' -f3-)
  awk -v name="$name" -v m="$method" -v qp="$qp" -v n="$points" \
      -v b="$(bytesOf "$work/enc.log" "$key")" -v psnr="$psnr" \
      -v e="$(sumOf "$work/enc.log" "$key processing time (user)")" \
      -v d="$(sumOf "$work/dec.log" "$key processing time (user)")" -v same="$same" \
      'BEGIN { printf "| %s | %s | %d | %d | %.3f | %s | %.2f | %.2f | %s |\n",
               name, m, qp, n, 8 * b / n, psnr, e, d, same }'
}

for method in RAHT prediction lifting; do
  for qp in 22 28 34 40; do
    run kinect color colors "$data/kinect_table_%d.ply" "$method" "$qp" --inputScale=666
  done
done
for method in RAHT prediction lifting; do
  for qp in 22 28 34 40; do
    run ouster reflectance reflectances "$data/ouster_os1-128_%d.ply" "$method" "$qp" \
      --inputScale=1000
  done
done
