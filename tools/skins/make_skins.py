#!/usr/bin/env python3
"""Draws the widget kit's skin images (small RGBA PNGs) into data/images/skin/.

The images are committed; run this again only to change them:
    python3 tools/skins/make_skins.py data/images/skin
Only the standard library is used (zlib and struct write the PNG).
"""
import os
import struct
import sys
import zlib


def write_png(path, width, height, pixels):
    """pixels: rows of (r, g, b, a) tuples."""
    raw = bytearray()
    for row in pixels:
        raw.append(0)
        for r, g, b, a in row:
            raw += bytes((r, g, b, a))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
                  + chunk(b"IEND", b""))


def rounded_box(width, height, radius, fill, border):
    """A box with transparent rounded corners: the corner pixels outside the radius have alpha 0."""
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            cx = min(x, width - 1 - x)
            cy = min(y, height - 1 - y)
            if cx < radius and cy < radius:
                dx, dy = radius - cx - 0.5, radius - cy - 0.5
                if dx * dx + dy * dy > radius * radius:
                    row.append((0, 0, 0, 0))
                    continue
                edge = dx * dx + dy * dy > (radius - 1.5) ** 2
            else:
                edge = cx == 0 or cy == 0
            row.append(border + (255,) if edge else fill + (255,))
        rows.append(row)
    return rows


def draw_glyph(rows, glyph, colour):
    """Paints a glyph given as text lines ('#' set) centred into the box."""
    gh, gw = len(glyph), len(glyph[0])
    top = (len(rows) - gh) // 2
    left = (len(rows[0]) - gw) // 2
    for y, line in enumerate(glyph):
        for x, c in enumerate(line):
            if c == "#":
                rows[top + y][left + x] = colour + (255,)
    return rows


GLYPHS = {
    "Min": ["#....#", "#...##", "#..###", "#.####", "#..###", "#...##", "#....#"],
    "Dec": ["......", "......", "......", "######", "......", "......", "......"],
    "Def": ["..##..", ".#..#.", "#....#", "#....#", "#....#", ".#..#.", "..##.."],
    "Inc": ["..##..", "..##..", "..##..", "######", "..##..", "..##..", "..##.."],
    "Max": ["#....#", "##...#", "###..#", "####.#", "###..#", "##...#", "#....#"],
}

# Per state: box fill, border, glyph colour.
SIZE_STATES = {
    "normal": ((0xE8, 0xEE, 0xF5), (0x3F, 0x7C, 0xAC), (0x1A, 0x2A, 0x40)),
    "hover": ((0xCF, 0xE2, 0xF3), (0x2A, 0x62, 0x92), (0x1A, 0x2A, 0x40)),
    "pushing": ((0x3F, 0x7C, 0xAC), (0x1F, 0x3A, 0x5F), (0xFF, 0xFF, 0xFF)),
    "disabled": ((0xEE, 0xEE, 0xEE), (0xB0, 0xB0, 0xB0), (0xB0, 0xB0, 0xB0)),
}

# The partition toggle: up states light, down states dark; transparent rounded corners.
TOGGLE_STATES = {
    "up-normal": ((0xE8, 0xEE, 0xF5), (0x3F, 0x7C, 0xAC)),
    "up-hover": ((0xCF, 0xE2, 0xF3), (0x2A, 0x62, 0x92)),
    "up-pushing": ((0xA8, 0xC8, 0xE6), (0x1F, 0x3A, 0x5F)),
    "down-normal": ((0x3F, 0x7C, 0xAC), (0x1F, 0x3A, 0x5F)),
    "down-hover": ((0x4F, 0x8E, 0xC0), (0x1F, 0x3A, 0x5F)),
    "down-pushing": ((0x2A, 0x62, 0x92), (0x10, 0x20, 0x38)),
    "disabled": ((0xEE, 0xEE, 0xEE), (0xB0, 0xB0, 0xB0)),
}


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "data/images/skin"
    os.makedirs(folder, exist_ok=True)
    for button, glyph in GLYPHS.items():
        for state, (fill, border, ink) in SIZE_STATES.items():
            rows = draw_glyph(rounded_box(20, 20, 4, fill, border), glyph, ink)
            write_png(os.path.join(folder, "size-%s-%s.png" % (button.lower(), state)), 20, 20, rows)
    for state, (fill, border) in TOGGLE_STATES.items():
        write_png(os.path.join(folder, "toggle-%s.png" % state), 96, 28, rounded_box(96, 28, 8, fill, border))


if __name__ == "__main__":
    main()
