#!/usr/bin/env python3
"""Attribute rate and distortion of kor's decoded frames.

  attribute_rd.py REFERENCE DECODED [REFERENCE DECODED ...]

Each pair is a reference PLY (the recoloured input that --postRecolorPath
writes) and the decoded PLY of the same frame.  Points are matched by
position; prints, over all pairs, the number of points matched and the
PSNR (peak 255) of red, green, blue and reflectance, from the pooled
squared error.
"""
import math
import struct
import sys

TYPES = {'float64': 'd', 'double': 'd', 'float32': 'f', 'float': 'f', 'uchar': 'B',
         'uint8': 'B', 'uint16': 'H', 'int16': 'h', 'int32': 'i', 'uint32': 'I'}


def read_ply(path):
    with open(path, 'rb') as f:
        props, count, fmt, element = [], 0, None, None
        while True:
            words = f.readline().decode('ascii').split()
            if not words:
                continue
            if words[0] == 'format':
                fmt = words[1]
            elif words[0] == 'element':
                element = words[1]
                if element == 'vertex':
                    count = int(words[2])
            elif words[0] == 'property' and element == 'vertex' and words[1] != 'list':
                props.append((words[1], words[2]))
            elif words[0] == 'end_header':
                break
        names = [n for _, n in props]
        if fmt == 'ascii':
            rows = [tuple(float(v) for v in f.readline().split()[:len(props)])
                    for _ in range(count)]
        else:
            st = struct.Struct('<' + ''.join(TYPES[t] for t, _ in props))
            data = f.read(st.size * count)
            rows = [st.unpack_from(data, i * st.size) for i in range(count)]
    return names, rows


def main(args):
    if len(args) < 2 or len(args) % 2:
        sys.exit(__doc__)
    squared, matched, missing, present = {}, 0, 0, None
    for ref_path, dec_path in zip(args[0::2], args[1::2]):
        rn, rows_r = read_ply(ref_path)
        dn, rows_d = read_ply(dec_path)
        attrs = [a for a in ('red', 'green', 'blue', 'reflectance', 'refc') if a in rn and a in dn]
        present = attrs
        pos_r = [rn.index(c) for c in 'xyz']
        pos_d = [dn.index(c) for c in 'xyz']
        ref = {}
        for r in rows_r:
            ref.setdefault(tuple(r[i] for i in pos_r), r)
        for d in rows_d:
            r = ref.get(tuple(d[i] for i in pos_d))
            if r is None:
                missing += 1
                continue
            matched += 1
            for a in attrs:
                e = d[dn.index(a)] - r[rn.index(a)]
                squared[a] = squared.get(a, 0.0) + e * e
    out = ['points %d' % matched]
    for a in present or []:
        mse = squared.get(a, 0.0) / max(matched, 1)
        out.append('%s %.2f' % (a, 99.99 if mse == 0 else 10 * math.log10(255 * 255 / mse)))
    if missing:
        out.append('unmatched %d' % missing)
    print(' '.join(out))


if __name__ == '__main__':
    main(sys.argv[1:])
