#!/usr/bin/env python3
"""Writes a kor motion file (option motionVectorPath) from sensor poses.

The poses are in the KITTI layout: one line per frame, the 3x4 matrix
[R | t] row by row, which maps the frame's sensor coordinates to world
coordinates (p_world = R p + t).  Entry k of the motion file carries frame
k onto frame k + 1:

    M_k = R_{k+1}^T R_k,    t_k = R_{k+1}^T (t_k - t_{k+1})

applied to column vectors (p_{k+1} = M_k p_k + t_k) about the origin of the
sensor coordinates, which is where kor applies motions from a file.  The
translation is written in input units (the poses' units times the
inputScale the frames are read with), followed by the upper and lower z
bound of the road band.  The default band (-1, 0) is empty: every point
moves.  Run kor with --deriveGMThreshold=1 to estimate the band per frame.

Frames whose points are not in the poses' frame need the transform from
their frame to it: --metadata reads an Ouster sensor's
lidar_to_sensor_transform (4x4 row by row, translation in mm), for frames
written in the lidar frame while the poses follow the sensor frame.  The
motion becomes A^-1 M A, A^-1 (M b + t - b) for p_sensor = A p + b.

Usage: motion_from_poses.py POSES [--input-scale S] [--band UPPER LOWER]
                            [--metadata META.json]
Writes to standard output; 14 numbers per line, one line per frame but the
last.  Pure Python 3.
"""

import argparse
import json
import sys


def read_poses(path):
    poses = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            values = line.split()
            if not values:
                continue
            if len(values) != 12:
                sys.exit("%s:%d: a pose has 12 numbers, found %d" % (path, number, len(values)))
            v = [float(x) for x in values]
            rotation = [v[0:3], v[4:7], v[8:11]]
            translation = [v[3], v[7], v[11]]
            poses.append((rotation, translation))
    return poses


def transpose(m):
    return [[m[c][r] for c in range(3)] for r in range(3)]


def mat_mul(a, b):
    return [[sum(a[r][k] * b[k][c] for k in range(3)) for c in range(3)] for r in range(3)]


def mat_vec(a, v):
    return [sum(a[r][k] * v[k] for k in range(3)) for r in range(3)]


def lidar_to_sensor(path):
    """The rotation A and translation b (metres) of p_sensor = A p + b."""
    with open(path) as f:
        t = json.load(f)["lidar_to_sensor_transform"]
    if len(t) != 16:
        sys.exit("%s: lidar_to_sensor_transform has 16 numbers" % path)
    a = [t[0:3], t[4:7], t[8:11]]
    b = [t[3] / 1000.0, t[7] / 1000.0, t[11] / 1000.0]
    return a, b


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("poses")
    parser.add_argument("--input-scale", type=float, default=1000.0,
                        help="inputScale of the frames (default 1000: metres to mm)")
    parser.add_argument("--band", type=float, nargs=2, default=[-1.0, 0.0],
                        metavar=("UPPER", "LOWER"),
                        help="road band in input units (default: empty)")
    parser.add_argument("--metadata",
                        help="Ouster metadata whose lidar_to_sensor_transform maps the frames' "
                             "coordinates to the poses' frame")
    args = parser.parse_args()
    frame = lidar_to_sensor(args.metadata) if args.metadata else None

    poses = read_poses(args.poses)
    if len(poses) < 2:
        sys.exit("%s: two poses at least are needed for one motion" % args.poses)
    for (r0, t0), (r1, t1) in zip(poses, poses[1:]):
        r1t = transpose(r1)
        m = mat_mul(r1t, r0)
        t = mat_vec(r1t, [a - b for a, b in zip(t0, t1)])
        if frame:
            # A is a rotation: its inverse is its transpose.
            a, b = frame
            at = transpose(a)
            mb = mat_vec(m, b)
            t = mat_vec(at, [x + y - z for x, y, z in zip(mb, t, b)])
            m = mat_mul(mat_mul(at, m), a)
        numbers = [x for row in m for x in row]
        numbers += [x * args.input_scale for x in t]
        numbers += args.band
        print(" ".join("%.9g" % x for x in numbers))


if __name__ == "__main__":
    main()
