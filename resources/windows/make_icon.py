#!/usr/bin/env python3
"""Writes update.ico: the updater's icon (a blue tile with a white downward arrow) at 16, 32
and 48 pixels, 32-bit colour with alpha, as plain BMP entries that every Windows reads."""
import struct
import sys


def pixel(x, y, size):
    """RGBA of the pixel at (x, y), y counted from the top."""
    u = (x + 0.5) / size
    v = (y + 0.5) / size
    margin = 1.5 / size
    corner = 0.18
    # The rounded tile.
    dx = max(corner + margin - u, 0, u - (1 - margin - corner))
    dy = max(corner + margin - v, 0, v - (1 - margin - corner))
    if dx * dx + dy * dy > corner * corner:
        return (0, 0, 0, 0)
    # The arrow: a shaft and a head pointing down, above a bar.
    shaft = abs(u - 0.5) < 0.09 and 0.18 < v < 0.55
    head = 0.45 <= v < 0.72 and abs(u - 0.5) < (0.72 - v) * 1.15
    bar = 0.78 < v < 0.86 and 0.25 < u < 0.75
    if shaft or head or bar:
        return (255, 255, 255, 255)
    shade = int(40 * v)
    return (30 + shade, 110 + shade, 200 + shade // 2, 255)


def bitmap(size):
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for y in reversed(range(size)):  # bottom-up
        row = bytearray()
        for x in range(size):
            r, g, b, a = pixel(x, y, size)
            row += bytes((b, g, r, a))
        rows.append(bytes(row))
    mask_row = bytes(((size + 31) // 32) * 4)  # the AND mask: all zero, alpha decides
    return header + b''.join(rows) + mask_row * size


def main(path):
    sizes = (16, 32, 48)
    images = [bitmap(s) for s in sizes]
    out = struct.pack('<HHH', 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, image in zip(sizes, images):
        out += struct.pack('<BBBBHHII', s, s, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    out += b''.join(images)
    with open(path, 'wb') as f:
        f.write(out)


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'update.ico')
