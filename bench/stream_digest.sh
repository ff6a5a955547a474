#!/usr/bin/env bash
# Codes a fixed set of configurations and prints, per configuration, a
# digest of the bitstream and of the decoded frames, after checking that
# the decoder rebuilds exactly the encoder's reconstruction.  Run it with
# the binary before and after a change that must not move any byte, and
# compare the two listings (diff).
#
# Usage: bench/stream_digest.sh [kor-binary [data-dir]]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kor=${1:-"$top/build/release/kor"}
data=${2:-"$top/../shared/data"}
sample="$top/samples/kinect_table_crop.ply"

[ -x "$kor" ] || { echo "no kor binary at $kor" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The Ouster lasers in ascending order of elevation, each beam's z offset
# being the beam origin offset (15.806 mm) times the tangent.
lasers="$work/lasers.cfg"
have_data=0
if [ -f "$data/ouster_os1-128_0.ply" ] && command -v python3 >/dev/null; then
  have_data=1
  python3 - "$data/ouster_os1-128_metadata.json" >"$lasers" <<'PY'
import json, math, sys
a = sorted(json.load(open(sys.argv[1]))["beam_altitude_angles"])
t = [math.tan(math.radians(x)) for x in a]
print("numLasers: %d" % len(t))
print("lasersTheta: " + ", ".join("%.8f" % v for v in t))
print("lasersZ: " + ", ".join("%.4f" % (15.806 * v) for v in t))
print("lasersNumPhiPerTurn: " + ", ".join("1024" for _ in t))
PY
fi

# digest NAME INPUT FRAMES OPTIONS...  (attribute settings come before the
# --attribute option they apply to)
digest() {
  local name=$1 input=$2 frames=$3
  shift 3
  rm -f "$work"/rec*.ply "$work"/dec*.ply "$work"/s.bin
  if ! "$kor" --mode=0 --uncompressedDataPath="$input" --frameCount="$frames" \
      --compressedStreamPath="$work/s.bin" --reconstructedDataPath="$work/rec%d.ply" \
      "$@" >"$work/enc.log" 2>&1; then
    echo "$name encode-failed $(grep -m1 '^Error' "$work/enc.log" || tail -1 "$work/enc.log")"
    return
  fi
  if ! "$kor" --mode=1 --compressedStreamPath="$work/s.bin" \
      --reconstructedDataPath="$work/dec%d.ply" >"$work/dec.log" 2>&1; then
    echo "$name decode-failed $(grep -m1 '^Error' "$work/dec.log" || tail -1 "$work/dec.log")"
    return
  fi
  local same=match f
  for f in "$work"/rec*.ply; do
    cmp -s "$f" "$work/dec${f#"$work"/rec}" || same=MISMATCH
  done
  printf '%-28s %6d B  stream %s  decoded %s  %s\n' "$name" "$(stat -c %s "$work/s.bin")" \
    "$(sha256sum "$work/s.bin" | cut -c1-16)" \
    "$(cat "$work"/dec*.ply | sha256sum | cut -c1-16)" "$same"
}

mm=--inputScale=1000
digest sample-geometry "$sample" 1 $mm
digest sample-colour-pred "$sample" 1 $mm --qp=28 --attribute=color
digest sample-colour-lods "$sample" 1 $mm --levelOfDetailCount=8 --intraLodPredictionSkipLayers=0 --qp=22 --attribute=color
digest sample-colour-lift "$sample" 1 $mm --transformType=2 --qp=28 --attribute=color
digest sample-colour-raw "$sample" 1 $mm --transformType=3 --attribute=color
digest sample-keep-duplicates "$sample" 1 $mm --mergeDuplicatedPoints=0 --attribute=color
digest sample-atlas-idcm "$sample" 1 $mm --neighbourAvailBoundaryLog2=8 --inferredDirectCodingMode=3 --planarModeIdcmUse=8 --attribute=color
digest sample-streams-chunks "$sample" 1 $mm --numOctreeEntropyStreams=3 --cabac_bypass_stream_enabled_flag=1 --attribute=color
digest sample-node-qp "$sample" 1 $mm --positionQuantisationEnabled=1 --positionBaseQp=12 --positionQuantisationOctreeDepth=4 --attribute=color
digest sample-slices-tiles "$sample" 1 $mm --tileSize=150 --partitionMethod=2 --sliceMaxPoints=3000 --sliceMinPoints=1000 --attribute=color
digest sample-coding-scale "$sample" 1 $mm --codingScale=0.5 --attribute=color
if [ "$have_data" = 1 ]; then
  ouster="$data/ouster_os1-128_0.ply"
  digest ouster-refl-pred "$ouster" 1 $mm --attribute=reflectance
  digest ouster-angular-idcm "$ouster" 1 $mm --angularEnabled=1 -c "$lasers" \
    --inferredDirectCodingMode=3 --planarModeIdcmUse=8 --neighbourAvailBoundaryLog2=8 --qtbtEnabled=0 --attribute=reflectance
  digest ouster-angular-qp-streams "$ouster" 1 $mm --angularEnabled=1 -c "$lasers" \
    --positionQuantisationEnabled=1 --positionBaseQp=8 --positionQuantisationOctreeDepth=6 \
    --numOctreeEntropyStreams=3 --cabac_bypass_stream_enabled_flag=1 --transformType=2 --qp=28 --attribute=reflectance
  digest bunny-half "$data/bunny.ply" 1 --inputScale=6570 --codingScale=0.5
else
  echo "(shared data absent: Ouster and bunny rows skipped)"
fi
# RAHT, listed after the rows above so that those keep their order.
digest sample-colour-raht "$sample" 1 $mm --transformType=0 --qp=28 --attribute=color
digest sample-raht-plain-slices "$sample" 1 $mm --transformType=0 --rahtExtension=0 \
  --rahtSubnodePredictionEnabled=0 --partitionMethod=2 --sliceMaxPoints=3000 --sliceMinPoints=1000 \
  --cabac_bypass_stream_enabled_flag=1 --qp=22 --attribute=color
if [ "$have_data" = 1 ]; then
  digest ouster-refl-raht "$ouster" 1 $mm --transformType=0 --qp=28 --attribute=reflectance
fi
# RAHT inter prediction over inter-predicted octree geometry, three frames.
if [ "$have_data" = 1 ] && [ -f "$data/kinect_table_2.ply" ] && [ -f "$data/ouster_os1-128_2.ply" ]; then
  digest kinect-raht-inter-type0 "$data/kinect_table_%d.ply" 3 --inputScale=666 --qp=28 \
    --interPredictionEnabled=1 --randomAccessPeriod=3 --transformType=0 --rahtInterPredictionType=0 \
    --rahtInterPredictionDepthMinus1=4 --attribute=color
  digest ouster-raht-inter-type1 "$data/ouster_os1-128_%d.ply" 3 $mm --qp=28 \
    --interPredictionEnabled=1 --randomAccessPeriod=3 --globalMotionEnabled=1 --transformType=0 \
    --rahtInterPredictionType=1 --rahtInterPredictionDepthMinus1=9 --attribute=reflectance
fi
