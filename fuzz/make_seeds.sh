#!/usr/bin/env bash
# Codes the shipped sample, on a coarse grid so that the streams stay
# small, in configurations that between them reach every decoder path that
# this build has, and writes one bitstream per configuration: the seeds of
# the decoder fuzzer.
#
# Usage: fuzz/make_seeds.sh kor-binary out-dir
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kor=$1
out=$2
sample="$top/samples/kinect_table_crop.ply"
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

lasers=(--angularEnabled=1 --lidarHeadPosition=0,0,0 --numLasers=4
  --lasersTheta=-0.2,-0.05,0.1,0.3 --lasersZ=0,1,-1,0
  --lasersNumPhiPerTurn=400,400,400,400)

# seed NAME OPTIONS...
seed() {
  local name=$1
  shift
  if ! "$kor" --mode=0 --uncompressedDataPath="$sample" \
      --compressedStreamPath="$out/$name.bin" --inputScale=100 "$@" \
      >"$work/log" 2>&1; then
    echo "seed $name: encoding failed" >&2
    tail -3 "$work/log" >&2
    return 1
  fi
}

seed geometry
seed colour-pred --attribute=color
seed colour-lods --levelOfDetailCount=6 --intraLodPredictionSkipLayers=0 --attribute=color
seed colour-lift --transformType=2 --attribute=color
seed colour-raw --transformType=3 --attribute=color
seed colour-ycgco --colourMatrix=8 --convertPlyColourspace=1 --attribute=color
seed duplicates --mergeDuplicatedPoints=0 --inputScale=20
seed atlas-idcm --neighbourAvailBoundaryLog2=8 --inferredDirectCodingMode=3 \
  --planarModeIdcmUse=8 --attribute=color
seed bytewise --bitwiseOccupancyCoding=0 --qtbtEnabled=0
seed streams-chunks --numOctreeEntropyStreams=3 --cabac_bypass_stream_enabled_flag=1 \
  --attribute=color
seed node-qp --positionQuantisationEnabled=1 --positionBaseQp=12 \
  --positionQuantisationOctreeDepth=3 --inferredDirectCodingMode=1 --positionIdcmQp=20
seed tiles-slices --tileSize=20 --partitionMethod=2 --sliceMaxPoints=300 \
  --sliceMinPoints=100 --entropyContinuationEnabled=1 --pointCountMetadata=1 \
  --attribute=color
seed coding-scale --codingScale=0.5 --pointCountMetadata=1 --attribute=color
seed two-frames --frameCount=2 --attribute=color
seed angular "${lasers[@]}" --inferredDirectCodingMode=1 --attribute=color
seed angular-extension "${lasers[@]}" --octreeAngularExtension=1 \
  --inferredDirectCodingMode=3 --disable_planar_IDCM_angluar=1 --zCompensationEnabled=1 \
  --spherical_coord_flag=1 --attribute=color
seed trisoup-inter --frameCount=2 --trisoupNodeSizeLog2=2 --interPredictionEnabled=1 \
  --randomAccessPeriod=2 --globalMotionEnabled=1 --lpuType=1 --attribute=color
