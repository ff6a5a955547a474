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

# The laser lines of the Ouster sensor for angular coding, fitted to its
# first frame by scripts/laser_lines.py as kor codes it (1024 samples per
# turn).
lasers="$work/ouster_lasers.cfg"
if command -v python3 >/dev/null && [ -f "$data/ouster_os1-128_0.ply" ]; then
  python3 "$top/scripts/laser_lines.py" "$data/ouster_os1-128_0.ply" \
    --inputScale 1000 --phi-per-turn 1024 -o "$lasers"
else
  lasers=""
fi
cfg="$top/cfg"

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

# Dense coloured frames on a 10-bit grid (about 1.5 mm), decoded in metres.
dense=(--inputScale=666 --srcUnit=1)
run kinect "colour prediction, qp 4" "$kinect" 0 3 --inputScale=666 --attribute=color
run kinect "colour prediction, qp 28" "$kinect" 0 3 --inputScale=666 --qp=28 --attribute=color
run kinect "colour lifting, qp 28" "$kinect" 0 3 --inputScale=666 --transformType=2 --qp=28 --attribute=color
run kinect "colour RAHT, qp 4" "$kinect" 0 3 --inputScale=666 --transformType=0 --qp=4 --attribute=color
run kinect "colour RAHT, qp 28" "$kinect" 0 3 --inputScale=666 --transformType=0 --qp=28 --attribute=color
run kinect "colour raw" "$kinect" 0 3 --inputScale=666 --transformType=3 --attribute=color
run kinect "cfg/dense-lossless-geometry" "$kinect" 0 3 -c "$cfg/dense-lossless-geometry.cfg" "${dense[@]}"
run kinect "cfg/dense-lossless-geometry-colour" "$kinect" 0 3 \
  -c "$cfg/dense-lossless-geometry-colour.cfg" "${dense[@]}"
for qp in 22 28 34; do
  run kinect "cfg/dense-lossy-colour-qp$qp" "$kinect" 0 3 \
    -c "$cfg/dense-lossy-colour-qp$qp.cfg" "${dense[@]}"
done

# LiDAR frames in whole millimetres.
run ouster "reflectance prediction, qp 4" "$ouster" 0 3 --inputScale=1000 --attribute=reflectance
run ouster "reflectance lifting, qp 28" "$ouster" 0 3 --inputScale=1000 --transformType=2 --qp=28 --attribute=reflectance
run ouster "reflectance RAHT, qp 4" "$ouster" 0 3 --inputScale=1000 --transformType=0 --qp=4 --attribute=reflectance
run ouster "reflectance RAHT, qp 28" "$ouster" 0 3 --inputScale=1000 --transformType=0 --qp=28 --attribute=reflectance
if [ -n "$lasers" ]; then
  run ouster "cfg/spinning-lidar-lossless-reflectance" "$ouster" 0 3 \
    -c "$cfg/spinning-lidar-lossless-reflectance.cfg" -c "$lasers"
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

# RAHT inter prediction: from the previous brick's coefficients (type 0)
# or from the reference points (type 1; colour predicts only its root DC)
# over the top D transform levels.
run kinect "inter, colour RAHT type 0, D 5, qp 28" "$kinect" 0 3 --inputScale=666 --qp=28 \
  --transformType=0 --rahtInterPredictionType=0 --rahtInterPredictionDepthMinus1=4 --attribute=color \
  --interPredictionEnabled=1 --randomAccessPeriod=3
run kinect "inter, colour RAHT type 1, D 5, qp 28" "$kinect" 0 3 --inputScale=666 --qp=28 \
  --transformType=0 --rahtInterPredictionType=1 --rahtInterPredictionDepthMinus1=4 --attribute=color \
  --interPredictionEnabled=1 --randomAccessPeriod=3
run ouster "inter, reflectance RAHT type 0, D 10, qp 4" "$ouster" 0 3 --inputScale=1000 \
  --transformType=0 --rahtInterPredictionType=0 --rahtInterPredictionDepthMinus1=9 \
  --attribute=reflectance --interPredictionEnabled=1 --randomAccessPeriod=3
run ouster "inter, reflectance RAHT type 1, D 10, qp 4" "$ouster" 0 3 --inputScale=1000 \
  --transformType=0 --rahtInterPredictionType=1 --rahtInterPredictionDepthMinus1=9 \
  --attribute=reflectance --interPredictionEnabled=1 --randomAccessPeriod=3

# Groups of frames with B frames against P frames only (same
# randomAccessPeriod 8: frames 0 and 8 intra): the three frames of each
# capture played 0 1 2 1 0 1 2 1 0, copies named by their place.
sequence="0 1 2 1 0 1 2 1 0"
place=0
for f in $sequence; do
  ln -s "$data/kinect_table_$f.ply" "$work/kinect_seq$place.ply"
  ln -s "$data/ouster_os1-128_$f.ply" "$work/ouster_seq$place.ply"
  place=$((place + 1))
done
kinectSeq="$work/kinect_seq%d.ply"
ousterSeq="$work/ouster_seq%d.ply"
kinectInter=(--inputScale=666 --qp=28 --attribute=color --interPredictionEnabled=1 --randomAccessPeriod=8)
ousterInter=(--inputScale=1000 --attribute=reflectance --interPredictionEnabled=1 --randomAccessPeriod=8)
run kinect "9 frames, P frames, colour qp 28" "$kinectSeq" 0 9 "${kinectInter[@]}"
run kinect "9 frames, IBBB, predictionPeriod 2" "$kinectSeq" 0 9 "${kinectInter[@]}" \
  --biPredictionEnabled=1 --predictionPeriod=2
run kinect "9 frames, IBBB, predictionPeriod 4" "$kinectSeq" 0 9 "${kinectInter[@]}" \
  --biPredictionEnabled=1 --predictionPeriod=4
run kinect "9 frames, hierarchical, predictionPeriod 4" "$kinectSeq" 0 9 "${kinectInter[@]}" \
  --biPredictionEnabled=2 --predictionPeriod=4
run kinect "9 frames, hierarchical, predictionPeriod 8" "$kinectSeq" 0 9 "${kinectInter[@]}" \
  --biPredictionEnabled=2 --predictionPeriod=8
run ouster "9 frames, P frames, reflectance qp 4" "$ousterSeq" 0 9 "${ousterInter[@]}"
run ouster "9 frames, IBBB, predictionPeriod 4" "$ousterSeq" 0 9 "${ousterInter[@]}" \
  --biPredictionEnabled=1 --predictionPeriod=4
run ouster "9 frames, hierarchical, predictionPeriod 4" "$ousterSeq" 0 9 "${ousterInter[@]}" \
  --biPredictionEnabled=2 --predictionPeriod=4
run ouster "9 frames, hierarchical, predictionPeriod 8" "$ousterSeq" 0 9 "${ousterInter[@]}" \
  --biPredictionEnabled=2 --predictionPeriod=8
# The sensor's motion in the sequence's order, from its poses in that order.
seqMotion="$work/ouster_seq_motion.txt"
if command -v python3 >/dev/null && [ -f "$data/ouster_os1-128_poses_kitti.txt" ]; then
  for f in $sequence; do sed -n "$((f + 1))p" "$data/ouster_os1-128_poses_kitti.txt"; done \
    >"$work/ouster_seq_poses.txt"
  if python3 "$top/scripts/motion_from_poses.py" "$work/ouster_seq_poses.txt" --input-scale 1000 \
      --metadata "$data/ouster_os1-128_metadata.json" >"$seqMotion"; then
    gm=(--globalMotionEnabled=1 --motionVectorPath="$seqMotion" --deriveGMThreshold=1)
    run ouster "9 frames, P frames, motion from poses" "$ousterSeq" 0 9 "${ousterInter[@]}" "${gm[@]}"
    run ouster "9 frames, IBBB, predictionPeriod 4, motion from poses" "$ousterSeq" 0 9 \
      "${ousterInter[@]}" "${gm[@]}" --biPredictionEnabled=1 --predictionPeriod=4
    run ouster "9 frames, hierarchical, predictionPeriod 8, motion from poses" "$ousterSeq" 0 9 \
      "${ousterInter[@]}" "${gm[@]}" --biPredictionEnabled=2 --predictionPeriod=8
    run ouster "9 frames, P frames, searched motion" "$ousterSeq" 0 9 "${ousterInter[@]}" \
      --globalMotionEnabled=1
    run ouster "9 frames, hierarchical, predictionPeriod 4, searched motion" "$ousterSeq" 0 9 \
      "${ousterInter[@]}" --globalMotionEnabled=1 --biPredictionEnabled=2 --predictionPeriod=4
  fi
fi

# Predictive trees: of the coloured frames and of the LiDAR frames in
# Cartesian coordinates (nearest-neighbour trees), and of the LiDAR frames
# as one chain per laser, with the sensor's lasers in ascending order of
# elevation, each beam's z offset the beam origin offset (15.806 mm) times
# its tangent, 1024 samples a turn; chains in Morton order (the default)
# or in azimuth order, with and without azimuth quantisation; intra, inter
# (every third frame intra) and with the motion from the poses.
predLasers="$work/ouster_pred_lasers.cfg"
if command -v python3 >/dev/null && [ -f "$data/ouster_os1-128_metadata.json" ]; then
  python3 - "$data/ouster_os1-128_metadata.json" >"$predLasers" <<'EOF2'
import json, math, sys
t = sorted(math.tan(math.radians(a)) for a in json.load(open(sys.argv[1]))["beam_altitude_angles"])
print("numLasers: %d" % len(t))
print("lasersTheta: " + ", ".join("%.8f" % v for v in t))
print("lasersZ: " + ", ".join("%.4f" % (15.806 * v) for v in t))
print("lasersNumPhiPerTurn: " + ", ".join("1024" for _ in t))
EOF2
else
  predLasers=""
fi
run kinect "predictive, colour prediction, qp 28" "$kinect" 0 3 --inputScale=666 --qp=28 \
  --geomTreeType=1 --attribute=color
run ouster "predictive, reflectance prediction, qp 4" "$ouster" 0 3 --inputScale=1000 \
  --geomTreeType=1 --attribute=reflectance
if [ -n "$predLasers" ]; then
  angular=(--inputScale=1000 --geomTreeType=1 --angularEnabled=1 --positionAzimuthSpeed=128 -c "$predLasers")
  run ouster "predictive angular, Morton order, reflectance prediction, qp 4" "$ouster" 0 3 \
    "${angular[@]}" --attribute=reflectance
  for quant in 0 1; do
    q="azimuth quantisation $quant"
    run ouster "predictive angular, $q, reflectance prediction, qp 4" "$ouster" 0 3 \
      "${angular[@]}" --predGeomAzimuthQuantization=$quant --predGeomSort=2 --attribute=reflectance
    run ouster "predictive angular, $q, inter, reflectance prediction, qp 4" "$ouster" 0 3 \
      "${angular[@]}" --predGeomAzimuthQuantization=$quant --predGeomSort=2 \
      --interPredictionEnabled=1 --randomAccessPeriod=3 --attribute=reflectance
    if [ -s "$motion" ]; then
      run ouster "predictive angular, $q, inter, motion from poses, reflectance prediction, qp 4" \
        "$ouster" 0 3 "${angular[@]}" --predGeomAzimuthQuantization=$quant --predGeomSort=2 \
        --interPredictionEnabled=1 --randomAccessPeriod=3 --globalMotionEnabled=1 \
        --motionVectorPath="$motion" --attribute=reflectance
    fi
  done
fi

# The bunny on a 10-bit grid, geometry only; lossless and at half resolution.
run bunny "geometry lossless" "$bunny" 0 1 --inputScale=6570
run bunny "geometry, codingScale 0.5" "$bunny" 0 1 --inputScale=6570 --codingScale=0.5
run bunny "cfg/dense-lossless-geometry" "$bunny" 0 1 -c "$cfg/dense-lossless-geometry.cfg" \
  --inputScale=6570 --srcUnit=1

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

# Triangle soups in groups of frames against P frames only: the coloured
# capture played 0 1 2 1 0 (copies named by their place), random access
# period 8 (the group is the five frames, frame 0 intra).  A B frame's
# octree levels predict from its first reference alone, its colours as
# any B frame's.
place=0
for f in 0 1 2 1 0; do
  ln -s "$data/kinect_table_$f.ply" "$work/kinect_short$place.ply"
  place=$((place + 1))
done
kinectShort="$work/kinect_short%d.ply"
trisoupInter=(--inputScale=666 --trisoupNodeSizeLog2=3 --attribute=color --interPredictionEnabled=1
  --randomAccessPeriod=8)
run kinect "5 frames, trisoup 3, P frames, colour prediction, qp 4" "$kinectShort" 0 5 \
  "${trisoupInter[@]}"
run kinect "5 frames, trisoup 3, IBBB, predictionPeriod 2" "$kinectShort" 0 5 \
  "${trisoupInter[@]}" --biPredictionEnabled=1 --predictionPeriod=2
run kinect "5 frames, trisoup 3, IBBB, predictionPeriod 4" "$kinectShort" 0 5 \
  "${trisoupInter[@]}" --biPredictionEnabled=1 --predictionPeriod=4
run kinect "5 frames, trisoup 3, hierarchical, predictionPeriod 4" "$kinectShort" 0 5 \
  "${trisoupInter[@]}" --biPredictionEnabled=2 --predictionPeriod=4
run kinect "5 frames, trisoup 3, P frames, searched motion" "$kinectShort" 0 5 \
  "${trisoupInter[@]}" --globalMotionEnabled=1
run kinect "5 frames, trisoup 3, hierarchical, predictionPeriod 4, searched motion" \
  "$kinectShort" 0 5 "${trisoupInter[@]}" --globalMotionEnabled=1 --biPredictionEnabled=2 \
  --predictionPeriod=4
