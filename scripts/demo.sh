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

# The sample is in metres: code it in whole millimetres, with its colours,
# and say so in the stream (srcUnit) so that it decodes in metres again.
echo "Encoding $sample"
"$kor" --mode=0 \
  --uncompressedDataPath="$sample" \
  --compressedStreamPath="$work/sample.bin" \
  --reconstructedDataPath="$work/reconstructed.ply" \
  --inputScale=1000 --srcUnit=1 \
  --attribute=color >"$work/encode.log"

echo "Decoding $work/sample.bin"
"$kor" --mode=1 \
  --compressedStreamPath="$work/sample.bin" \
  --reconstructedDataPath="$work/decoded.ply" >"$work/decode.log"

if ! cmp -s "$work/reconstructed.ply" "$work/decoded.ply"; then
  echo "FAILED: the decoded cloud differs from the encoder's reconstruction" >&2
  exit 1
fi

# The bounding box of a binary little-endian PLY file's vertices, as
# "min_x min_y min_z max_x max_y max_z" (perl is part of every Debian).
bbox() {
  perl -e '
    open(my $f, "<:raw", $ARGV[0]) or die "cannot open $ARGV[0]\n";
    my ($n, $in, @props) = (0, 0);
    while (my $l = <$f>) {
      last if $l =~ /^end_header/;
      if ($l =~ /^element (\S+) (\d+)/) { $in = $1 eq "vertex"; $n = $2 if $in; }
      elsif ($in && $l =~ /^property (\S+) (\S+)/) { push @props, [$1, $2]; }
    }
    my %code = (float => "f<", float32 => "f<", double => "d<", float64 => "d<",
                uchar => "C", uint8 => "C", uint16 => "S<", ushort => "S<",
                int => "l<", int32 => "l<");
    my $fmt = join "", map { $code{$_->[0]} // die "type $_->[0]\n" } @props;
    my $size = length pack($fmt, (0) x @props);
    my %at; $at{$props[$_][1]} = $_ for 0 .. $#props;
    my (@lo, @hi);
    for (1 .. $n) {
      read($f, my $rec, $size) == $size or die "short file\n";
      my @v = unpack $fmt, $rec;
      for my $k (0 .. 2) {
        my $c = $v[$at{("x", "y", "z")[$k]}];
        $lo[$k] = $c if !defined $lo[$k] || $c < $lo[$k];
        $hi[$k] = $c if !defined $hi[$k] || $c > $hi[$k];
      }
    }
    print "@lo @hi\n";' "$1"
}

# Decoded in the input's units: the box of the decoded points is the
# input's, to the millimetre the positions were truncated to.
read -r -a inBox <<<"$(bbox "$sample")"
read -r -a outBox <<<"$(bbox "$work/decoded.ply")"
for k in 0 1 2 3 4 5; do
  if ! awk -v a="${inBox[$k]}" -v b="${outBox[$k]}" 'BEGIN { exit !(a - b < 0.0011 && b - a < 0.0011) }'; then
    echo "FAILED: the decoded cloud is not in the input's units" \
      "(box ${outBox[*]}, input ${inBox[*]})" >&2
    exit 1
  fi
done

points=$(grep -a -m1 '^element vertex ' "$sample" | cut -d' ' -f3)
coded=$(grep -a -m1 '^element vertex ' "$work/decoded.ply" | cut -d' ' -f3)
bytes=$(stat -c %s "$work/sample.bin")

# "positions bitstream size 8430 B (4.33781 bpp)" and its colour twin.
brick() { sed -n "s/^$1 bitstream size \([0-9]*\) B.*/\1/p" "$work/encode.log" | head -1; }
timing() { sed -n "s/^Processing time ($2): //p" "$work/$1.log"; }

echo
echo "Decoded cloud matches the encoder's reconstruction ($coded points)."
echo "Decoded cloud lies in the input's units (metres)."
echo "Input points:            $points"
echo "Bitstream size:          $bytes B"
awk -v b="$bytes" -v g="$(brick positions)" -v c="$(brick colors)" -v n="$points" 'BEGIN {
  printf "Bits per input point:    %.3f (geometry %.3f, colour %.3f)\n", 8 * b / n, 8 * g / n, 8 * c / n }'
echo "Encoding time:           $(timing encode wall) wall, $(timing encode user) user"
echo "Decoding time:           $(timing decode wall) wall, $(timing decode user) user"
