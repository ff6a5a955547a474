#!/usr/bin/env bash
# Trisoup geometry against the lossless octree on the shared clouds: per
# cloud and node size, the geometry and colour bits per input point, the
# D1 PSNR of the decoded frames against the lossless octree's
# reconstruction (bench_d1_psnr, 10-bit peak), the points out per point
# in, and the encoding and decoding times (wall, whole run).  Every
# decoded frame is checked against the encoder's reconstruction.
#
# Usage: bench/trisoup_bench.sh [data-dir [build-dir]]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-"$top/../shared/data"}
build=${2:-"$top/build/release"}
kor="$build/kor"
d1="$build/bench_d1_psnr"
[ -x "$kor" ] && [ -x "$d1" ] || { echo "no kor or bench_d1_psnr in $build" >&2; exit 1; }
[ -d "$data" ] || { echo "no data directory at $data" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bricks() { awk -v key="$2 bitstream size " 'index($0, key) == 1 { s += $4 } END { print s + 0 }' "$1"; }
now() { date +%s.%N; }

printf '| cloud | geometry | geometry bpp | colour bpp | D1 PSNR dB | points out / in | encode s | decode s | decoded = reconstruction |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'

# row NAME LABEL PATTERN COUNT OPTIONS...: codes the frames 0 .. COUNT-1;
# the lossless row (label "octree lossless") leaves its reconstructions as
# the references of the later rows.
row() {
  local name=$1 label=$2 pattern=$3 count=$4
  shift 4
  local tag=$name-${label// /_}
  local t0 t1 t2 in=0 out=0 f
  t0=$(now)
  "$kor" --mode=0 --uncompressedDataPath="$pattern" --frameCount="$count" \
    --compressedStreamPath="$work/$tag.bin" --reconstructedDataPath="$work/$tag-rec%d.ply" \
    "$@" >"$work/$tag-enc.log" 2>&1 || { echo "| $name | $label | encoding failed |"; return; }
  t1=$(now)
  "$kor" --mode=1 --compressedStreamPath="$work/$tag.bin" \
    --reconstructedDataPath="$work/$tag-dec%d.ply" >"$work/$tag-dec.log" 2>&1 \
    || { echo "| $name | $label | decoding failed |"; return; }
  t2=$(now)
  local same=yes psnr="" sum=0
  for ((f = 0; f < count; f++)); do
    cmp -s "$work/$tag-rec$f.ply" "$work/$tag-dec$f.ply" || same=NO
    in=$((in + $(grep -a -m1 '^element vertex ' "$(printf "$pattern" "$f")" | cut -d' ' -f3)))
    out=$((out + $(grep -a -m1 '^element vertex ' "$work/$tag-dec$f.ply" | cut -d' ' -f3)))
    if [ "$label" != "octree lossless" ]; then
      p=$("$d1" "$work/$name-octree_lossless-rec$f.ply" "$work/$tag-dec$f.ply" | awk '{ print $NF }')
      psnr="$psnr $p"
    fi
  done
  [ -n "$psnr" ] && psnr=$(echo "$psnr" | awk '{ s = 0; for (i = 1; i <= NF; i++) s += $i; printf "%.2f", s / NF }')
  awk -v name="$name" -v label="$label" -v g="$(bricks "$work/$tag-enc.log" positions)" \
      -v c="$(bricks "$work/$tag-enc.log" colors)" -v n="$in" -v o="$out" \
      -v psnr="${psnr:--}" -v e="$(echo "$t1 - $t0" | bc)" -v d="$(echo "$t2 - $t1" | bc)" \
      -v same="$same" 'BEGIN {
    printf "| %s | %s | %.3f | %s | %s | %.3f | %.2f | %.2f | %s |\n", name, label, 8 * g / n,
      (c > 0 ? sprintf("%.3f", 8 * c / n) : "-"), psnr, o / n, e, d, same }'
}

kinect="$data/kinect_table_%d.ply"
bunny="$data/bunny.ply"
row kinect "octree lossless" "$kinect" 3 --inputScale=666 --attribute=color
for n in 2 3 4; do
  row kinect "trisoup $n" "$kinect" 3 --inputScale=666 --trisoupNodeSizeLog2=$n --attribute=color
done
row bunny "octree lossless" "$bunny" 1 --inputScale=6570
for n in 2 3 4; do
  row bunny "trisoup $n" "$bunny" 1 --inputScale=6570 --trisoupNodeSizeLog2=$n
done
