#!/usr/bin/env bash
# Inter prediction on the shared three-frame captures: per capture and
# setting, the bits per input point of frames 1 and 2 (geometry and the
# attribute, frame 0 being intra in every setting) and their coding times
# as kor reports them, intra against inter.  Every decoded frame is checked
# against the encoder's reconstruction.
#
# Usage: bench/inter_frames.sh [data-dir [kor-binary]]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-"$top/../shared/data"}
kor=${2:-"$top/build/release/kor"}

[ -x "$kor" ] || { echo "no kor binary at $kor (run scripts/setup.sh)" >&2; exit 1; }
[ -d "$data" ] || { echo "no data directory at $data" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

motion="$work/ouster_motion.txt"
python3 "$top/scripts/motion_from_poses.py" "$data/ouster_os1-128_poses_kitti.txt" \
  --input-scale 1000 --metadata "$data/ouster_os1-128_metadata.json" >"$motion"

printf '| capture | setting | geometry bpp, frames 1-2 | attribute bpp, frames 1-2 | geometry s | attribute s | decoded = reconstruction |\n'
printf '|---|---|---|---|---|---|---|\n'

# run CAPTURE SETTING PATTERN ATTRIBUTE OPTIONS...
run() {
  local capture=$1 setting=$2 pattern=$3 attr=$4
  shift 4
  local points=0 f
  for f in 1 2; do
    points=$((points + $(grep -a -m1 '^element vertex ' "$(printf "$pattern" "$f")" | cut -d' ' -f3)))
  done
  rm -f "$work"/rec*.ply "$work"/dec*.ply
  "$kor" --mode=0 --uncompressedDataPath="$pattern" --frameCount=3 \
    --compressedStreamPath="$work/s.bin" --reconstructedDataPath="$work/rec%d.ply" \
    "$@" >"$work/enc.log" 2>&1 || { echo "| $capture | $setting | encoding failed |"; return; }
  "$kor" --mode=1 --compressedStreamPath="$work/s.bin" --reconstructedDataPath="$work/dec%d.ply" \
    >"$work/dec.log" 2>&1 || { echo "| $capture | $setting | decoding failed |"; return; }
  local same=yes
  for f in 0 1 2; do cmp -s "$work/rec$f.ply" "$work/dec$f.ply" || same=NO; done
  awk -v capture="$capture" -v setting="$setting" -v n="$points" -v attr="$attr" -v same="$same" '
    /^positions bitstream size / { g[gi++] = $4 }
    /^positions processing time/ { gt[gti++] = $5 }
    index($0, attr "s bitstream size ") == 1 { a[ai++] = $4 }
    index($0, attr "s processing time") == 1 { at[ati++] = $5 }
    END {
      printf "| %s | %s | %.3f | %.3f | %.3f | %.3f | %s |\n", capture, setting,
        8 * (g[1] + g[2]) / n, 8 * (a[1] + a[2]) / n, gt[1] + gt[2], at[1] + at[2], same
    }' "$work/enc.log"
}

kinect="$data/kinect_table_%d.ply"
ouster="$data/ouster_os1-128_%d.ply"
kopts=(--inputScale=666 --qp=28 --attribute=color)
oopts=(--inputScale=1000 --attribute=reflectance)
inter=(--interPredictionEnabled=1 --randomAccessPeriod=3)

run kinect "intra" "$kinect" color "${kopts[@]}"
run kinect "intra, inter tools on" "$kinect" color "${kopts[@]}" --interPredictionEnabled=1
run kinect "inter" "$kinect" color "${kopts[@]}" "${inter[@]}"
run kinect "inter, searched motion" "$kinect" color "${kopts[@]}" "${inter[@]}" --globalMotionEnabled=1
run kinect "inter, searched motion, cuboids" "$kinect" color "${kopts[@]}" "${inter[@]}" \
  --globalMotionEnabled=1 --lpuType=1

# Triangle soups: only the octree levels above the blocks are predicted.
topts=(--inputScale=666 --attribute=color)
for n in 3 4; do
  run kinect "trisoup $n, intra" "$kinect" color "${topts[@]}" --trisoupNodeSizeLog2=$n
  run kinect "trisoup $n, inter" "$kinect" color "${topts[@]}" --trisoupNodeSizeLog2=$n "${inter[@]}"
  run kinect "trisoup $n, inter, searched motion" "$kinect" color "${topts[@]}" \
    --trisoupNodeSizeLog2=$n "${inter[@]}" --globalMotionEnabled=1
  run kinect "trisoup $n, inter, searched motion, cuboids" "$kinect" color "${topts[@]}" \
    --trisoupNodeSizeLog2=$n "${inter[@]}" --globalMotionEnabled=1 --lpuType=1
done

run ouster "intra" "$ouster" reflectance "${oopts[@]}"
run ouster "intra, inter tools on" "$ouster" reflectance "${oopts[@]}" --interPredictionEnabled=1
run ouster "inter" "$ouster" reflectance "${oopts[@]}" "${inter[@]}"
run ouster "inter, motion from poses, every point moved" "$ouster" reflectance "${oopts[@]}" \
  "${inter[@]}" --globalMotionEnabled=1 --motionVectorPath="$motion"
run ouster "inter, motion from poses, road band" "$ouster" reflectance "${oopts[@]}" \
  "${inter[@]}" --globalMotionEnabled=1 --motionVectorPath="$motion" --deriveGMThreshold=1
run ouster "inter, motion from poses, cuboids" "$ouster" reflectance "${oopts[@]}" \
  "${inter[@]}" --globalMotionEnabled=1 --motionVectorPath="$motion" --lpuType=1
run ouster "inter, searched motion" "$ouster" reflectance "${oopts[@]}" "${inter[@]}" \
  --globalMotionEnabled=1
run ouster "inter, searched motion, cuboids" "$ouster" reflectance "${oopts[@]}" "${inter[@]}" \
  --globalMotionEnabled=1 --lpuType=1
run ouster "inter, reflectance qp 28" "$ouster" reflectance --inputScale=1000 --qp=28 \
  --attribute=reflectance "${inter[@]}"
run ouster "intra, reflectance qp 28" "$ouster" reflectance --inputScale=1000 --qp=28 \
  --attribute=reflectance

# RAHT: coefficients predicted from the previous brick's (type 0) or the
# reference points reduced alongside the frame's (type 1, reflectance
# only; colour predicts its root DC alone), over the top D transform
# levels (D = rahtInterPredictionDepthMinus1 + 1).
kraht=(--inputScale=666 --qp=28 --transformType=0 --attribute=color)
run kinect "RAHT intra" "$kinect" color "${kraht[@]}"
run kinect "RAHT inter, type 0" "$kinect" color "${inter[@]}" --rahtInterPredictionType=0 "${kraht[@]}"
run kinect "RAHT inter, type 0, D 5" "$kinect" color "${inter[@]}" --rahtInterPredictionType=0 \
  --rahtInterPredictionDepthMinus1=4 "${kraht[@]}"
run kinect "RAHT inter, type 0, D 5, searched motion" "$kinect" color "${inter[@]}" \
  --globalMotionEnabled=1 --rahtInterPredictionType=0 --rahtInterPredictionDepthMinus1=4 "${kraht[@]}"
run kinect "RAHT inter, type 1, D 5" "$kinect" color "${inter[@]}" --rahtInterPredictionType=1 \
  --rahtInterPredictionDepthMinus1=4 "${kraht[@]}"
for qp in 4 28; do
  oraht=(--inputScale=1000 --qp=$qp --transformType=0 --attribute=reflectance)
  run ouster "RAHT intra, qp $qp" "$ouster" reflectance "${oraht[@]}"
  run ouster "RAHT inter, type 0, qp $qp" "$ouster" reflectance "${inter[@]}" \
    --rahtInterPredictionType=0 "${oraht[@]}"
  run ouster "RAHT inter, type 0, D 10, qp $qp" "$ouster" reflectance "${inter[@]}" \
    --rahtInterPredictionType=0 --rahtInterPredictionDepthMinus1=9 "${oraht[@]}"
  run ouster "RAHT inter, type 1, D 10, qp $qp" "$ouster" reflectance "${inter[@]}" \
    --rahtInterPredictionType=1 --rahtInterPredictionDepthMinus1=9 "${oraht[@]}"
done
run ouster "RAHT inter, type 1, D 10, motion from poses, road band, qp 4" "$ouster" reflectance \
  "${inter[@]}" --globalMotionEnabled=1 --motionVectorPath="$motion" --deriveGMThreshold=1 \
  --rahtInterPredictionType=1 --rahtInterPredictionDepthMinus1=9 --inputScale=1000 --qp=4 \
  --transformType=0 --attribute=reflectance
