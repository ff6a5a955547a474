#!/usr/bin/env bash
# Runs kor over the shared test clouds and prints, per cloud and
# configuration, the bits per input point (geometry, each attribute, whole
# bitstream), encoding and decoding times and peak memory.  Every decoded
# frame is checked against the encoder's reconstruction.
#
# Usage: bench/kor_bench.sh [data-dir [kor-binary]]
#   data-dir defaults to ../shared/data beside the repository, the binary
#   to build/release/kor (built by scripts/setup.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-"$top/../shared/data"}
kor=${2:-"$top/build/release/kor"}

[ -x "$kor" ] || { echo "no kor binary at $kor (run scripts/setup.sh)" >&2; exit 1; }
[ -d "$data" ] || { echo "no data directory at $data" >&2; exit 1; }

timer=""
[ -x /usr/bin/time ] && timer=/usr/bin/time

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The lasers of the Ouster sensor for angular coding, from its calibration:
# elevation tangents, no vertical offsets, 1024 samples per turn.
lasers="$work/ouster_lasers.cfg"
if command -v python3 >/dev/null && [ -f "$data/ouster_os1-128_metadata.json" ]; then
  python3 - "$data/ouster_os1-128_metadata.json" >"$lasers" <<'EOF'
import json, math, sys
angles = json.load(open(sys.argv[1]))["beam_altitude_angles"]
print("numLasers: %d" % len(angles))
print("lasersTheta: " + ", ".join("%.8f" % math.tan(math.radians(a)) for a in angles))
print("lasersZ: " + ", ".join("0" for _ in angles))
print("lasersNumPhiPerTurn: " + ", ".join("1024" for _ in angles))
EOF
else
  lasers=""
fi

# Runs a command and leaves "wall_seconds peak_kb" in $work/time.
measured() {
  if [ -n "$timer" ]; then
    "$timer" -o "$work/time" -f "%e %M" "$@"
  else
    local t0 t1
    t0=$(date +%s.%N)
    "$@"
    t1=$(date +%s.%N)
    echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }') 0" >"$work/time"
  fi
}

# Sum of the byte counts of the bricks whose lines start with $2.
bricks() { awk -v key="$2 bitstream size " 'index($0, key) == 1 { s += $4 } END { print s + 0 }' "$1"; }
userTime() { sed -n 's/^Processing time (user): \([0-9.e+-]*\) s$/\1/p' "$1"; }

printf '| cloud | configuration | frames | points | geometry bpp | colour bpp | reflectance bpp | total bpp | encode s (wall / coding) | decode s (wall / coding) | peak MB (enc / dec) | decoded = reconstruction |\n'
printf '|---|---|---|---|---|---|---|---|---|---|---|---|\n'

# run NAME CONFIG PATTERN FIRST COUNT OPTIONS...
run() {
  local name=$1 config=$2 pattern=$3 first=$4 count=$5
  shift 5
  local points=0 f
  for ((f = first; f < first + count; f++)); do
    local file
    file=$(printf "$pattern" "$f")
    [ -f "$file" ] || { echo "| $name | $config | missing $file |"; return; }
    points=$((points + $(grep -a -m1 '^element vertex ' "$file" | cut -d' ' -f3)))
  done

  rm -f "$work"/rec*.ply "$work"/dec*.ply
  if ! measured "$kor" --mode=0 --uncompressedDataPath="$pattern" \
      --firstFrameNum="$first" --frameCount="$count" \
      --compressedStreamPath="$work/s.bin" --reconstructedDataPath="$work/rec%d.ply" \
      "$@" >"$work/enc.log" 2>&1; then
    echo "| $name | $config | encoding failed: $(grep -m1 '^Error' "$work/enc.log") |"
    return
  fi
  read -r encWall encKb <"$work/time"
  if ! measured "$kor" --mode=1 --firstFrameNum="$first" \
      --compressedStreamPath="$work/s.bin" --reconstructedDataPath="$work/dec%d.ply" \
      >"$work/dec.log" 2>&1; then
    echo "| $name | $config | decoding failed: $(grep -m1 '^Error' "$work/dec.log") |"
    return
  fi
  read -r decWall decKb <"$work/time"

  local same=yes
  for ((f = first; f < first + count; f++)); do
    cmp -s "$work/rec$f.ply" "$work/dec$f.ply" || same=NO
  done

  local bytes geom col refl
  bytes=$(stat -c %s "$work/s.bin")
  geom=$(bricks "$work/enc.log" positions)
  col=$(bricks "$work/enc.log" colors)
  refl=$(bricks "$work/enc.log" reflectances)
  awk -v name="$name" -v config="$config" -v frames="$count" -v n="$points" \
      -v g="$geom" -v c="$col" -v r="$refl" -v b="$bytes" \
      -v ew="$encWall" -v eu="$(userTime "$work/enc.log")" \
      -v dw="$decWall" -v du="$(userTime "$work/dec.log")" \
      -v em="$encKb" -v dm="$decKb" -v same="$same" 'BEGIN {
    printf "| %s | %s | %d | %d | %.3f | %s | %s | %.3f | %.2f / %.2f | %.2f / %.2f | %.0f / %.0f | %s |\n",
      name, config, frames, n, 8 * g / n,
      (c > 0 ? sprintf("%.3f", 8 * c / n) : "-"),
      (r > 0 ? sprintf("%.3f", 8 * r / n) : "-"),
      8 * b / n, ew, eu, dw, du, em / 1024, dm / 1024, same }'
}

kinect="$data/kinect_table_%d.ply"
ouster="$data/ouster_os1-128_%d.ply"
bunny="$data/bunny.ply"

# Dense coloured frames on a 10-bit grid (about 1.5 mm).
run kinect "colour prediction, qp 4" "$kinect" 0 3 --inputScale=666 --attribute=color
run kinect "colour prediction, qp 28" "$kinect" 0 3 --inputScale=666 --qp=28 --attribute=color
run kinect "colour lifting, qp 28" "$kinect" 0 3 --inputScale=666 --transformType=2 --qp=28 --attribute=color
run kinect "colour RAHT, qp 4" "$kinect" 0 3 --inputScale=666 --transformType=0 --qp=4 --attribute=color
run kinect "colour RAHT, qp 28" "$kinect" 0 3 --inputScale=666 --transformType=0 --qp=28 --attribute=color
run kinect "colour raw" "$kinect" 0 3 --inputScale=666 --transformType=3 --attribute=color

# LiDAR frames in whole millimetres.
run ouster "reflectance prediction, qp 4" "$ouster" 0 3 --inputScale=1000 --attribute=reflectance
run ouster "reflectance lifting, qp 28" "$ouster" 0 3 --inputScale=1000 --transformType=2 --qp=28 --attribute=reflectance
run ouster "reflectance RAHT, qp 4" "$ouster" 0 3 --inputScale=1000 --transformType=0 --qp=4 --attribute=reflectance
run ouster "reflectance RAHT, qp 28" "$ouster" 0 3 --inputScale=1000 --transformType=0 --qp=28 --attribute=reflectance
if [ -n "$lasers" ]; then
  run ouster "angular octree, reflectance prediction, qp 4" "$ouster" 0 3 --inputScale=1000 \
    --angularEnabled=1 -c "$lasers" --attribute=reflectance
fi

# Inter prediction: every third frame intra (randomAccessPeriod 3), the
# others predicted from the previous frame, geometry moved by a global
# motion (none, searched, or from the sensor poses) and reflectance
# predicted from the reference.
run kinect "inter, colour prediction, qp 28" "$kinect" 0 3 --inputScale=666 --qp=28 --attribute=color \
  --interPredictionEnabled=1 --randomAccessPeriod=3
run kinect "inter, searched motion, colour prediction, qp 28" "$kinect" 0 3 --inputScale=666 \
  --qp=28 --attribute=color --interPredictionEnabled=1 --randomAccessPeriod=3 --globalMotionEnabled=1
run kinect "inter, searched motion, cuboids, colour prediction, qp 28" "$kinect" 0 3 \
  --inputScale=666 --qp=28 --attribute=color --interPredictionEnabled=1 --randomAccessPeriod=3 \
  --globalMotionEnabled=1 --lpuType=1
run ouster "inter, reflectance prediction, qp 4" "$ouster" 0 3 --inputScale=1000 --attribute=reflectance \
  --interPredictionEnabled=1 --randomAccessPeriod=3
# The poses follow the sensor frame, the frames the lidar frame.
motion="$work/ouster_motion.txt"
if command -v python3 >/dev/null && [ -f "$data/ouster_os1-128_poses_kitti.txt" ] \
    && python3 "$top/scripts/motion_from_poses.py" "$data/ouster_os1-128_poses_kitti.txt" \
      --input-scale 1000 --metadata "$data/ouster_os1-128_metadata.json" >"$motion"; then
  run ouster "inter, motion from poses, road band, reflectance prediction, qp 4" "$ouster" 0 3 \
    --inputScale=1000 --attribute=reflectance --interPredictionEnabled=1 --randomAccessPeriod=3 \
    --globalMotionEnabled=1 --motionVectorPath="$motion" --deriveGMThreshold=1
fi
run ouster "inter, searched motion, reflectance prediction, qp 4" "$ouster" 0 3 --inputScale=1000 \
  --attribute=reflectance --interPredictionEnabled=1 --randomAccessPeriod=3 --globalMotionEnabled=1

# The bunny on a 10-bit grid, geometry only; lossless and at half resolution.
run bunny "geometry lossless" "$bunny" 0 1 --inputScale=6570
run bunny "geometry, codingScale 0.5" "$bunny" 0 1 --inputScale=6570 --codingScale=0.5

# Triangle soups over blocks of 4, 8 and 16 (lossy geometry; the colours
# are coded on the rebuilt points).  bench/trisoup_bench.sh gives their
# distortion.
for n in 2 3 4; do
  run kinect "trisoup $n, colour prediction, qp 4" "$kinect" 0 3 --inputScale=666 \
    --trisoupNodeSizeLog2=$n --attribute=color
done
for n in 2 3 4; do
  run bunny "trisoup $n, geometry" "$bunny" 0 1 --inputScale=6570 --trisoupNodeSizeLog2=$n
done

# Inter-predicted triangle soups: the octree levels above the blocks
# predicted from the previous frame (every third frame intra), the blocks
# coded intra; without global motion and with the searched one.
for n in 3 4; do
  run kinect "trisoup $n, inter, colour prediction, qp 4" "$kinect" 0 3 --inputScale=666 \
    --trisoupNodeSizeLog2=$n --attribute=color --interPredictionEnabled=1 --randomAccessPeriod=3
  run kinect "trisoup $n, inter, searched motion, colour prediction, qp 4" "$kinect" 0 3 \
    --inputScale=666 --trisoupNodeSizeLog2=$n --attribute=color --interPredictionEnabled=1 \
    --randomAccessPeriod=3 --globalMotionEnabled=1
done
