#!/usr/bin/env python3
"""Draws the launcher page's images into ui/ (run it after changing a drawing; the results are committed).

Only the standard library: shapes are signed distance functions, each pixel is covered by the distance to the
shape's edge (about one pixel of anti-aliasing), and the PNG and ICO files are written by hand.

    python3 src/web_server/draw_ui_images.py
"""

import math
import os
import struct
import zlib

UI = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ui")

TEAL = (20, 184, 166)
INDIGO = (99, 102, 241)
NIGHT = (11, 17, 32)
WHITE = (255, 255, 255)


def png(width, height, pixels):
    """PNG bytes of RGBA rows (a list of `height` lists of `width` (r, g, b, a) tuples of 0-255)."""
    raw = bytearray()
    for row in pixels:
        raw.append(0)
        for r, g, b, a in row:
            raw += bytes((r, g, b, a))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) +
            chunk(b"IEND", b""))


def ico(images):
    """An ICO file holding PNG images, given as (size, png bytes)."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    data = b""
    for size, image in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset + len(data))
        data += image
    return head + entries + data


def clamp(x, lo=0.0, hi=1.0):
    return lo if x < lo else hi if x > hi else x


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def over(dst, colour, alpha):
    """Paints `colour` with coverage `alpha` over a premultiplied-free RGBA float pixel."""
    r, g, b, a = dst
    out_a = alpha + a * (1 - alpha)
    if out_a <= 0:
        return (0.0, 0.0, 0.0, 0.0)
    blend = [(colour[i] * alpha + (r, g, b)[i] * a * (1 - alpha)) / out_a for i in range(3)]
    return (blend[0], blend[1], blend[2], out_a)


def rounded_box(px, py, cx, cy, half_w, half_h, radius):
    qx = abs(px - cx) - half_w + radius
    qy = abs(py - cy) - half_h + radius
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def circle(px, py, cx, cy, radius):
    return math.hypot(px - cx, py - cy) - radius


def coverage(distance_px):
    return clamp(0.5 - distance_px)


def render(width, height, paint):
    """Calls paint(x, y) -> RGBA floats (0-255 colour, 0-1 alpha) for every pixel centre."""
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            r, g, b, a = paint(x + 0.5, y + 0.5)
            row.append((round(clamp(r, 0, 255)), round(clamp(g, 0, 255)), round(clamp(b, 0, 255)),
                        round(clamp(a) * 255)))
        rows.append(row)
    return png(width, height, rows)


def mark(size, plate=True):
    """The product mark: a gradient plate holding four app tiles, one of them a dot."""
    s = float(size)

    def paint(x, y):
        u, v = x / s, y / s
        pixel = (0.0, 0.0, 0.0, 0.0)
        if plate:
            d = rounded_box(u, v, 0.5, 0.5, 0.5, 0.5, 0.23) * s
            colour = mix(TEAL, INDIGO, clamp((u + v) / 2))
            pixel = over(pixel, colour, coverage(d))
        tile = 0.145
        gap = 0.045
        for i, j in ((0, 0), (1, 0), (0, 1), (1, 1)):
            cx = 0.5 + (i - 0.5) * (2 * tile + gap)
            cy = 0.5 + (j - 0.5) * (2 * tile + gap)
            if (i, j) == (1, 0):
                d = circle(u, v, cx, cy, tile * 0.92) * s
            else:
                d = rounded_box(u, v, cx, cy, tile, tile, 0.06) * s
            alpha = 1.0 if (i, j) != (1, 1) else 0.62
            pixel = over(pixel, WHITE, coverage(d) * alpha)
        return pixel

    return render(size, size, paint)


def cloud(size):
    """A cloud, white on transparent: the page uses it as a mask and fills it with the badge's colour."""
    s = float(size)

    def paint(x, y):
        u, v = x / s, y / s
        d = min(
            circle(u, v, 0.52, 0.45, 0.22),
            circle(u, v, 0.31, 0.58, 0.15),
            circle(u, v, 0.72, 0.58, 0.155),
            rounded_box(u, v, 0.515, 0.64, 0.36, 0.12, 0.12),
        )
        return over((0.0, 0.0, 0.0, 0.0), WHITE, coverage(d * s))

    return render(size, size, paint)


def backdrop(width, height):
    """The page's background: night blue with a teal glow top left and an indigo glow bottom right."""
    def paint(x, y):
        u, v = x / width, y / height
        colour = mix(NIGHT, (15, 23, 42), v)
        aspect = width / height
        teal = clamp(1 - math.hypot((u - 0.08) * aspect, v + 0.05) / 1.25) ** 2
        indigo = clamp(1 - math.hypot((u - 0.95) * aspect, v - 1.05) / 1.35) ** 2
        colour = mix(colour, TEAL, 0.28 * teal)
        colour = mix(colour, INDIGO, 0.30 * indigo)
        return (colour[0], colour[1], colour[2], 1.0)

    return render(width, height, paint)


def dots(size):
    """A faint dot grid laid over the background."""
    def paint(x, y):
        d = circle(x, y, size / 2, size / 2, 0.9)
        return over((0.0, 0.0, 0.0, 0.0), WHITE, coverage(d) * 0.07)

    return render(size, size, paint)


def write(name, data):
    path = os.path.join(UI, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)
    print(f"{name}: {len(data)} bytes")


def main():
    icons = {size: mark(size) for size in (16, 32, 48)}
    for size, data in icons.items():
        write(f"favicon-{size}x{size}.png", data)
    write("favicon.ico", ico(sorted(icons.items())))
    write("android-chrome-192x192.png", mark(192))
    write("android-chrome-512x512.png", mark(512))
    write("assets/logo-dark-8060cbbc.png", mark(96))
    write("logo.png", mark(160, plate=False))
    write("cloud-icon.png", cloud(48))
    write("assets/bg-7a158861.png", backdrop(240, 144))
    write("bg.png", dots(28))


if __name__ == "__main__":
    main()
