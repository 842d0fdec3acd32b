#!/usr/bin/env python3
"""Draws the program's icon and writes it as a Windows .ico file.

The design: a blue rounded square with a white downward arrow over a white
tray. Nine 32-bit images: 16, 24, 32, 48, 64, 96, 128 and 256 pixels as
bitmaps (DIB), and 256 pixels again as PNG. Every shape is a signed distance
field, so each size is drawn crisply with smooth edges. Standard library
only; the output is the same byte for byte on every run.

Usage: make_icon.py OUTPUT.ico
"""

import math
import struct
import sys
import zlib

BITMAP_SIZES = (16, 24, 32, 48, 64, 96, 128, 256)
PNG_SIZE = 256

TOP_COLOR = (58, 140, 222)
BOTTOM_COLOR = (22, 86, 166)
MARK_COLOR = (255, 255, 255)


def rounded_box(x, y, cx, cy, half_w, half_h, radius):
    qx = abs(x - cx) - (half_w - radius)
    qy = abs(y - cy) - (half_h - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - radius


def convex_polygon(x, y, vertices):
    """Distance to a convex polygon given clockwise in image coordinates
    (y down); exact near edges, slightly sharp at the corners."""
    distance = -math.inf
    count = len(vertices)
    for i in range(count):
        ax, ay = vertices[i]
        bx, by = vertices[(i + 1) % count]
        ex, ey = bx - ax, by - ay
        length = math.hypot(ex, ey)
        # Outward normal of a clockwise edge in a y-down frame.
        nx, ny = ey / length, -ex / length
        distance = max(distance, (x - ax) * nx + (y - ay) * ny)
    return distance


def coverage(distance, pixels):
    return min(max(0.5 - distance * pixels, 0.0), 1.0)


def render(size):
    """Rows of (r, g, b, a) tuples, top row first, colours not premultiplied."""
    arrow_head = ((0.26, 0.44), (0.74, 0.44), (0.50, 0.69))
    rows = []
    for row in range(size):
        y = (row + 0.5) / size
        pixels = []
        for column in range(size):
            x = (column + 0.5) / size
            plate = rounded_box(x, y, 0.5, 0.5, 0.46, 0.46, 0.17)
            alpha = coverage(plate, size)
            if alpha == 0.0:
                pixels.append((0, 0, 0, 0))
                continue
            shaft = rounded_box(x, y, 0.5, 0.34, 0.075, 0.14, 0.02)
            head = convex_polygon(x, y, arrow_head)
            tray = rounded_box(x, y, 0.5, 0.785, 0.25, 0.045, 0.045)
            mark = coverage(min(shaft, head, tray), size)
            t = min(max((y - 0.04) / 0.92, 0.0), 1.0)
            base = [TOP_COLOR[i] + (BOTTOM_COLOR[i] - TOP_COLOR[i]) * t for i in range(3)]
            color = [base[i] + (MARK_COLOR[i] - base[i]) * mark for i in range(3)]
            pixels.append(tuple(int(round(c)) for c in color) + (int(round(alpha * 255)),))
        rows.append(pixels)
    return rows


def dib_image(rows):
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    color = bytearray()
    for pixels in reversed(rows):
        for r, g, b, a in pixels:
            color += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for pixels in reversed(rows):
        line = bytearray(mask_stride)
        for column, (_, _, _, a) in enumerate(pixels):
            if a == 0:
                line[column // 8] |= 0x80 >> (column % 8)
        mask += line
    return header + bytes(color) + bytes(mask)


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png_image(rows):
    size = len(rows)
    raw = bytearray()
    for pixels in rows:
        raw.append(0)
        for pixel in pixels:
            raw += bytes(pixel)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header)
            + png_chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + png_chunk(b"IEND", b""))


def icon_file(images):
    """images: list of (size, bytes)."""
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = bytearray()
    data = bytearray()
    for size, image in images:
        side = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset + len(data))
        data += image
    return directory + bytes(entries) + bytes(data)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_icon.py OUTPUT.ico")
    drawn = {size: render(size) for size in BITMAP_SIZES}
    images = [(size, dib_image(drawn[size])) for size in BITMAP_SIZES]
    images.append((PNG_SIZE, png_image(drawn[PNG_SIZE])))
    with open(sys.argv[1], "wb") as out:
        out.write(icon_file(images))


if __name__ == "__main__":
    main()
