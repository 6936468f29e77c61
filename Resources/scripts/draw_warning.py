#!/usr/bin/env python3
"""Draws warning.png: a yellow warning triangle with a black outline and a black
exclamation mark on a transparent background, 8-bit RGBA. Standard library
only; edges are smoothed by 8 x 8 supersampling.

The screen draws the picture into a 64 x 64 square. The figure is laid out on
a 56 x 55 grid and drawn stretched over 128 x 128 pixels, twice the square, so
that it is as sharp on a desktop at 200 % as it is at 100 %."""
import struct
import sys
import zlib

W, H, S = 128, 128, 8
GRID_W, GRID_H = 56.0, 55.0
YELLOW, BLACK = (255, 204, 0), (0, 0, 0)

# Triangle corners (grid units), with rounded tips from the outline's thickness.
TOP, LEFT, RIGHT = (28.0, 3.0), (2.5, 51.5), (53.5, 51.5)
OUTLINE = 3.2


def edge(p, a, b):
    return (b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0])


def dist_to_segment(p, a, b):
    ax, ay = p[0] - a[0], p[1] - a[1]
    bx, by = b[0] - a[0], b[1] - a[1]
    t = max(0.0, min(1.0, (ax * bx + ay * by) / (bx * bx + by * by)))
    dx, dy = ax - t * bx, ay - t * by
    return (dx * dx + dy * dy) ** 0.5


def inside_triangle(p):
    return edge(p, TOP, LEFT) <= 0 and edge(p, LEFT, RIGHT) <= 0 and edge(p, RIGHT, TOP) <= 0


def sample(x, y):
    p = (x, y)
    near_edge = min(dist_to_segment(p, TOP, LEFT), dist_to_segment(p, LEFT, RIGHT), dist_to_segment(p, RIGHT, TOP))
    if near_edge <= OUTLINE / 2:
        return BLACK
    if not inside_triangle(p):
        return None
    # Exclamation mark: a tapered bar and a round dot.
    if 18.0 <= y <= 37.0:
        half = 2.9 - (y - 18.0) * 0.05
        if abs(x - 28.0) <= half:
            return BLACK
    if (x - 28.0) ** 2 + (y - 43.5) ** 2 <= 3.0 ** 2:
        return BLACK
    return YELLOW


def render():
    rows = []
    for py in range(H):
        row = bytearray([0])  # filter type none
        for px in range(W):
            r = g = b = a = 0
            for sy in range(S):
                for sx in range(S):
                    c = sample((px + (sx + 0.5) / S) * GRID_W / W, (py + (sy + 0.5) / S) * GRID_H / H)
                    if c:
                        r += c[0]; g += c[1]; b += c[2]; a += 1
            if a:
                row += bytes((r // a, g // a, b // a, round(255 * a / (S * S))))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return b''.join(rows)


def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)


def main(path):
    png = b'\x89PNG\r\n\x1a\n'
    png += chunk(b'IHDR', struct.pack('>IIBBBBB', W, H, 8, 6, 0, 0, 0))
    png += chunk(b'IDAT', zlib.compress(render(), 9))
    png += chunk(b'IEND', b'')
    with open(path, 'wb') as f:
        f.write(png)


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'warning.png')
