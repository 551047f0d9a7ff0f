"""Draws the ZOVA logo: a white Z on a violet-to-blue tile, as a PNG of a given size.

Shared by the one-line scripts beside it, one per picture in icons/."""
import os
import struct
import zlib

SAMPLES = 4  # supersampling per axis



def inside_rounded_square(x, y, size, radius):
    cx = min(max(x, radius), size - radius)
    cy = min(max(y, radius), size - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def inside_polygon(x, y, points):
    hit = False
    j = len(points) - 1
    for i in range(len(points)):
        xi, yi = points[i]
        xj, yj = points[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


def z_shape(size):
    s = size / 128.0
    top = [(34, 30), (94, 30), (94, 46), (34, 46)]
    bottom = [(34, 82), (94, 82), (94, 98), (34, 98)]
    diagonal = [(76, 46), (94, 46), (52, 82), (34, 82)]
    return [[(px * s, py * s) for px, py in shape] for shape in (top, bottom, diagonal)]


def pixel(x, y, SIZE, rounded):
    shapes = z_shape(SIZE)
    tile = 0
    mark = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            px = x + (sx + 0.5) / SAMPLES
            py = y + (sy + 0.5) / SAMPLES
            if not rounded or inside_rounded_square(px, py, SIZE, 28):
                tile += 1
                if any(inside_polygon(px, py, shape) for shape in shapes):
                    mark += 1
    n = SAMPLES * SAMPLES
    t = y / (SIZE - 1)
    r = round(124 * (1 - t) + 56 * t)
    g = round(58 * (1 - t) + 110 * t)
    b = round(237 * (1 - t) + 230 * t)
    if tile == 0:
        return (0, 0, 0, 0)
    m = mark / tile
    r = round(r * (1 - m) + 255 * m)
    g = round(g * (1 - m) + 255 * m)
    b = round(b * (1 - m) + 255 * m)
    return (r, g, b, round(255 * tile / n))


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def write(size, rounded, name):
    """Writes icons/<name>: a `size`×`size` logo; `rounded` gives the tile rounded, transparent corners."""
    rows = [[pixel(x, y, size, rounded) for x in range(size)] for y in range(size)]
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", name)
    with open(out, "wb") as f:
        f.write(png(size, size, rows))
