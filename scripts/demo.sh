#!/usr/bin/env bash
# Installs what is missing and builds (scripts/setup.sh), then encodes the
# sample cloud that ships with the project, decodes it, checks the decoded
# cloud against the encoder's reconstruction and prints the bitstream size,
# the bits per point and the timings.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

"$top/scripts/setup.sh" "$top/build/release"
kor="$top/build/release/kor"
sample="$top/samples/kinect_table_crop.ply"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The sample is in metres: code it in whole millimetres, with its colours.
echo "Encoding $sample"
"$kor" --mode=0 \
  --uncompressedDataPath="$sample" \
  --compressedStreamPath="$work/sample.bin" \
  --reconstructedDataPath="$work/reconstructed.ply" \
  --inputScale=1000 \
  --attribute=color >"$work/encode.log"

echo "Decoding $work/sample.bin"
"$kor" --mode=1 \
  --compressedStreamPath="$work/sample.bin" \
  --reconstructedDataPath="$work/decoded.ply" >"$work/decode.log"

if ! cmp -s "$work/reconstructed.ply" "$work/decoded.ply"; then
  echo "FAILED: the decoded cloud differs from the encoder's reconstruction" >&2
  exit 1
fi

points=$(grep -a -m1 '^element vertex ' "$sample" | cut -d' ' -f3)
coded=$(grep -a -m1 '^element vertex ' "$work/decoded.ply" | cut -d' ' -f3)
bytes=$(stat -c %s "$work/sample.bin")

# "positions bitstream size 8430 B (4.33781 bpp)" and its colour twin.
brick() { sed -n "s/^$1 bitstream size \([0-9]*\) B.*/\1/p" "$work/encode.log" | head -1; }
timing() { sed -n "s/^Processing time ($2): //p" "$work/$1.log"; }

echo
echo "Decoded cloud matches the encoder's reconstruction ($coded points)."
echo "Input points:            $points"
echo "Bitstream size:          $bytes B"
awk -v b="$bytes" -v g="$(brick positions)" -v c="$(brick colors)" -v n="$points" 'BEGIN {
  printf "Bits per input point:    %.3f (geometry %.3f, colour %.3f)\n", 8 * b / n, 8 * g / n, 8 * c / n }'
echo "Encoding time:           $(timing encode wall) wall, $(timing encode user) user"
echo "Decoding time:           $(timing decode wall) wall, $(timing decode user) user"
