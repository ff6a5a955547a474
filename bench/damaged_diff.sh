#!/usr/bin/env bash
# Decodes damaged copies of bitstreams with two kor binaries and lists
# every copy on which they part: another exit status, another message, or
# other decoded frames.  A change meant to keep decoding byte-identical
# must also keep it so on input it refuses; digests of valid streams
# cannot show that.  The damage is deterministic: bytes flipped or
# replaced, the stream cut short, and whole payloads dropped, repeated or
# swapped.
#
# Usage: bench/damaged_diff.sh old-kor new-kor copies-per-stream stream.bin...
set -euo pipefail
old=$1 new=$2 copies=$3
shift 3
[ -x "$old" ] && [ -x "$new" ] || { echo "need two kor binaries" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" "$copies" "$@" <<'PY'
import os, random, struct, sys
out, copies, streams = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
for s, path in enumerate(streams):
    data = open(path, 'rb').read()
    payloads, i = [], 0
    while i + 5 <= len(data):
        n = struct.unpack('>I', data[i + 1:i + 5])[0]
        payloads.append(data[i:i + 5 + n])
        i += 5 + n
    rng = random.Random(s)
    for c in range(copies):
        kind = rng.random()
        if kind < 0.1 or not payloads:
            b = data[:rng.randrange(1, len(data))]
        elif kind < 0.7:
            b = bytearray(data)
            for _ in range(rng.choice([1, 1, 2, 3, 8])):
                p = rng.randrange(len(b))
                b[p] = b[p] ^ (1 << rng.randrange(8)) if rng.random() < 0.5 else rng.randrange(256)
        else:
            q = list(payloads)
            for _ in range(rng.choice([1, 1, 2])):
                j, r = rng.randrange(len(q)), rng.random()
                if r < 0.4 and len(q) > 1:
                    del q[j]
                elif r < 0.7:
                    q.insert(rng.randrange(len(q) + 1), q[j])
                else:
                    k = rng.randrange(len(q))
                    q[j], q[k] = q[k], q[j]
            b = b''.join(q)
        open(os.path.join(out, '%02d_%04d.bin' % (s, c)), 'wb').write(bytes(b))
PY

# outcome KOR STREAM: exit status, first error line and decoded digest.
outcome() {
  local dir rc
  dir=$(mktemp -d -p "$work")
  rc=0
  timeout 120 "$1" --mode=1 --compressedStreamPath="$2" \
    --reconstructedDataPath="$dir/d%d.ply" >"$dir/log" 2>&1 || rc=$?
  echo "rc=$rc $(grep -m1 '^Error' "$dir/log" || true)" \
    "$(cat "$dir"/d*.ply 2>/dev/null | sha256sum | cut -c1-16)"
  rm -rf "$dir"
}

parted=0 total=0
for f in "$work"/*.bin; do
  a=$(outcome "$old" "$f")
  b=$(outcome "$new" "$f")
  total=$((total + 1))
  if [ "$a" != "$b" ]; then
    parted=$((parted + 1))
    mkdir -p damaged_diff
    cp "$f" damaged_diff/
    echo "$(basename "$f"): old $a | new $b"
  fi
done
echo "$parted of $total damaged streams decode differently (kept in ./damaged_diff/)"
[ "$parted" = 0 ]
