#!/usr/bin/env python3
"""Writes the laser lines of a spinning LiDAR for kor's angular coding.

  scripts/laser_lines.py CLOUD.ply --phi-per-turn N [--inputScale S]
                         [--origin X,Y,Z] [--before-truncation] [-o LASERS.cfg]

CLOUD.ply must carry a per-point beam index (a property named laser, ring
or channel).  For every beam, z is fitted against the horizontal distance
from the origin by least squares, z = tan * d - offset, in the units kor
codes: positions are multiplied by inputScale and truncated toward zero,
as kor reads them, and the origin (kor's lidarHeadPosition) is in those
units.  The output is a configuration file for kor's -c option: numLasers,
lasersTheta (the tangents, ascending), lasersZ (the offsets, in the same
order) and lasersNumPhiPerTurn (N for every beam).

Truncation moves every coordinate toward zero by up to one unit, so the
lines kor sees are not quite the sensor's; fitting what kor codes saves
bits (0.7 bits per point on the shared Ouster frame in metres at
inputScale 1000).  --before-truncation fits the scaled positions as they
are instead: the sensor's own geometry (on that frame, its calibrated
tangents to 6 digits and offsets of 15.8 mm x tan), the better choice
for files that are already integers, where the two fits agree.

Pure Python 3, no other packages: reads ASCII and binary PLY files.
"""
import argparse
import math
import struct
import sys

BEAM_NAMES = ("laser", "ring", "channel")

TYPES = {
    "char": "b", "int8": "b", "uchar": "B", "uint8": "B",
    "short": "h", "int16": "h", "ushort": "H", "uint16": "H",
    "int": "i", "int32": "i", "uint": "I", "uint32": "I",
    "float": "f", "float32": "f", "double": "d", "float64": "d",
}


def fail(message):
    sys.exit("laser_lines.py: " + message)


def read_header(f):
    if f.readline().strip() != b"ply":
        fail("not a PLY file")
    fmt = None
    elements = []  # (name, count, [(type, name) or ('list', ...)])
    while True:
        line = f.readline()
        if not line:
            fail("the header has no end_header line")
        words = line.decode("ascii", "replace").split()
        if not words or words[0] in ("comment", "obj_info"):
            continue
        if words[0] == "end_header":
            break
        if words[0] == "format":
            fmt = words[1]
        elif words[0] == "element":
            elements.append((words[1], int(words[2]), []))
        elif words[0] == "property":
            if not elements:
                fail("a property before any element")
            if words[1] == "list":
                elements[-1][2].append(("list", words[-1]))
            else:
                if words[1] not in TYPES:
                    fail("unknown property type " + words[1])
                elements[-1][2].append((words[1], words[2]))
    if fmt not in ("ascii", "binary_little_endian", "binary_big_endian"):
        fail("unknown format %s" % fmt)
    return fmt, elements


def read_vertices(path):
    """The vertex element's rows as tuples, with the property names."""
    with open(path, "rb") as f:
        fmt, elements = read_header(f)
        body = f.read()
    # Elements before the vertex element are skipped; they must have fixed
    # sizes in a binary file.
    pos = 0
    lines = body.decode("ascii", "replace").splitlines() if fmt == "ascii" else None
    endian = "<" if fmt == "binary_little_endian" else ">"
    for name, count, props in elements:
        if name == "vertex":
            break
        if fmt == "ascii":
            pos += count
            continue
        if any(t == "list" for t, _ in props):
            fail("cannot skip element %s with a list property" % name)
        pos += count * struct.calcsize(endian + "".join(TYPES[t] for t, _ in props))
    else:
        fail("no vertex element")
    if any(t == "list" for t, _ in props):
        fail("the vertex element has a list property")
    names = [n for _, n in props]
    rows = []
    if fmt == "ascii":
        if len(lines) < pos + count:
            fail("the file holds fewer vertices than its header says")
        for line in lines[pos:pos + count]:
            rows.append(tuple(float(v) for v in line.split()[:len(names)]))
    else:
        rec = struct.Struct(endian + "".join(TYPES[t] for t, _ in props))
        if len(body) < pos + count * rec.size:
            fail("the file holds fewer vertices than its header says")
        rows = [r for r in rec.iter_unpack(body[pos:pos + count * rec.size])]
    return names, rows


def fit(points):
    """Least-squares line z = a * d + b through (d, z) pairs; (a, b)."""
    n = len(points)
    md = sum(d for d, _ in points) / n
    mz = sum(z for _, z in points) / n
    sdd = sum((d - md) * (d - md) for d, _ in points)
    sdz = sum((d - md) * (z - mz) for d, z in points)
    if sdd <= 0:
        return None
    a = sdz / sdd
    return a, mz - a * md


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("cloud")
    ap.add_argument("--phi-per-turn", type=int, required=True,
                    help="samples per turn of each beam (lasersNumPhiPerTurn)")
    ap.add_argument("--inputScale", type=float, default=1.0,
                    help="kor's inputScale: positions times this, truncated")
    ap.add_argument("--origin", default="0,0,0",
                    help="kor's lidarHeadPosition, in scaled units")
    ap.add_argument("--before-truncation", action="store_true",
                    help="fit the scaled positions before kor's truncation")
    ap.add_argument("-o", "--output", help="write here instead of standard output")
    a = ap.parse_args()
    if a.phi_per_turn < 1:
        fail("--phi-per-turn must be at least 1")
    try:
        origin = [float(v) for v in a.origin.split(",")]
    except ValueError:
        origin = []
    if len(origin) != 3:
        fail("--origin takes three numbers, x,y,z")

    names, rows = read_vertices(a.cloud)
    for c in "xyz":
        if c not in names:
            fail("the vertices have no %s" % c)
    beam = next((n for n in BEAM_NAMES if n in names), None)
    if beam is None:
        fail("the vertices carry no beam index (%s)" % ", ".join(BEAM_NAMES))
    ix, iy, iz, ib = (names.index(n) for n in ("x", "y", "z", beam))

    per_beam = {}
    s = a.inputScale
    scaled = (lambda v: v * s) if a.before_truncation else (lambda v: math.trunc(v * s))
    for r in rows:
        x, y, z = (scaled(r[i]) for i in (ix, iy, iz))
        d = math.hypot(x - origin[0], y - origin[1])
        per_beam.setdefault(int(r[ib]), []).append((d, z - origin[2]))

    lines = []
    for b in sorted(per_beam):
        line = fit(per_beam[b]) if len(per_beam[b]) >= 2 else None
        if line is None:
            fail("beam %d has too few points at distinct distances to fit" % b)
        lines.append(line)
    lines.sort()

    out = open(a.output, "w") if a.output else sys.stdout
    out.write("# Laser lines of %s (inputScale %g, origin %s%s), by\n"
              "# scripts/laser_lines.py: per beam, z = tan * d - offset.\n"
              % (a.cloud.split("/")[-1], s, a.origin,
                 ", before truncation" if a.before_truncation else ""))
    out.write("numLasers: %d\n" % len(lines))
    out.write("lasersTheta: %s\n" % ", ".join("%.8f" % t for t, _ in lines))
    out.write("lasersZ: %s\n" % ", ".join("%.4f" % -b for _, b in lines))
    out.write("lasersNumPhiPerTurn: %s\n"
              % ", ".join(str(a.phi_per_turn) for _ in lines))
    if out is not sys.stdout:
        out.close()


if __name__ == "__main__":
    main()
