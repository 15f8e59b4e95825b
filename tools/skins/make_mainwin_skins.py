#!/usr/bin/env python3
"""Draws the main window's and the language dialog's skin images into data/images/mainwin/.

The images are committed; run this again only to change them:
    python3 tools/skins/make_mainwin_skins.py data/images/mainwin
Buttons carry no text: the main window draws its translated labels over them.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_skins import draw_glyph, rounded_box, write_png  # noqa: E402

# Per state: fill and border. The labels drawn over them are white (the "Button" style), grey
# when disabled.
STATES = {
    "normal": ((0x4F, 0x8E, 0xC0), (0x2A, 0x62, 0x92)),
    "hover": ((0x63, 0xA2, 0xD4), (0x2A, 0x62, 0x92)),
    "down": ((0x1F, 0x3A, 0x5F), (0x10, 0x20, 0x38)),
    "disabled": ((0xDD, 0xDD, 0xDD), (0xB0, 0xB0, 0xB0)),
}

# Button families: size of the box.
FAMILIES = {"category": (156, 32), "page": (96, 28), "tool": (72, 28)}

GLYPHS = {
    "ok": ["........#", ".......##", "#.....##.", "##...##..", ".##.##...", "..###....", "...#....."],
    "exit": ["#.....#", "##...##", ".##.##.", "..###..", ".##.##.", "##...##", "#.....#"],
    "help": [".####.", "##..##", "....##", "...##.", "..##..", "......", "..##.."],
    "logo": ["#.....#", "#.....#", ".#...#.", ".#...#.", "..#.#..", "..#.#..", "...#..."],
}


# The wordmark's letters, 5 x 7 cells each.
LETTERS = {
    "V": ["#...#", "#...#", "#...#", "#...#", ".#.#.", ".#.#.", "..#.."],
    "E": ["#####", "#....", "#....", "####.", "#....", "#....", "#####"],
    "L": ["#....", "#....", "#....", "#....", "#....", "#....", "#####"],
    "D": ["####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."],
    "R": ["####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"],
    "I": ["#####", "..#..", "..#..", "..#..", "..#..", "..#..", "#####"],
    "N": ["#...#", "##..#", "#.#.#", "#.#.#", "#..##", "#...#", "#...#"],
}


def paint_cells(rows, glyph, left, top, scale, colour):
    """Paints a glyph ('#' set) with each cell a scale x scale square, its corner at left, top."""
    for y, line in enumerate(glyph):
        for x, c in enumerate(line):
            if c != "#":
                continue
            for dy in range(scale):
                for dx in range(scale):
                    rows[top + y * scale + dy][left + x * scale + dx] = colour + (255,)
    return rows


def draw_logo(width, height):
    """The product logo on a transparent ground: a drive in a rounded square (a flash chip's
    rows of cells with a check mark over them) and the wordmark beside it, with a soft shadow."""
    dark, mid, light = (0x1F, 0x3A, 0x5F), (0x3F, 0x7C, 0xAC), (0xFF, 0xFF, 0xFF)
    shadow = (0x9A, 0xAE, 0xC4)
    rows = [[(0, 0, 0, 0)] * width for _ in range(height)]
    mark = rounded_box(height, height, 8, mid, dark)
    for y in range(height):
        rows[y][:height] = mark[y]
    # Flash cells: three rows of four, and a check mark drawn over them.
    for row in range(3):
        for col in range(4):
            x0, y0 = 7 + col * 6, 8 + row * 7
            for dy in range(4):
                for dx in range(4):
                    rows[y0 + dy][x0 + dx] = (0x8F, 0xB8, 0xDA, 255)
    check = ["........##", ".......##.", "##....##..", ".##..##...", "..####....", "...##....."]
    paint_cells(rows, check, 6, 10, 2, light)
    # The wordmark: shadow one pixel down and right, then the letters.
    word = "VELDRIN"
    scale, gap = 3, 3
    left = height + 10
    top = (height - 7 * scale) // 2
    for colour, offset in ((shadow, 1), (dark, 0)):
        x = left + offset
        for letter in word:
            paint_cells(rows, LETTERS[letter], x, top + offset, scale, colour)
            x += 5 * scale + gap
    return rows


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "data/images/mainwin"
    os.makedirs(folder, exist_ok=True)
    for family, (w, h) in FAMILIES.items():
        for state, (fill, border) in STATES.items():
            write_png(os.path.join(folder, "%s-%s.png" % (family, state)), w, h, rounded_box(w, h, 6, fill, border))
    for name in ("ok", "exit"):
        for state, (fill, border) in STATES.items():
            ink = (0xB0, 0xB0, 0xB0) if state == "disabled" else (0xFF, 0xFF, 0xFF)
            rows = draw_glyph(rounded_box(40, 28, 6, fill, border), GLYPHS[name], ink)
            write_png(os.path.join(folder, "language-%s-%s.png" % (name, state)), 40, 28, rows)
    dark, light = (0x1F, 0x3A, 0x5F), (0xFF, 0xFF, 0xFF)
    write_png(os.path.join(folder, "help.png"), 20, 20, draw_glyph(rounded_box(20, 20, 10, dark, dark), GLYPHS["help"], light))
    write_png(os.path.join(folder, "icon.png"), 32, 32, draw_glyph(rounded_box(32, 32, 6, dark, dark), GLYPHS["logo"], light))
    write_png(os.path.join(folder, "logo.png"), 180, 36, draw_logo(180, 36))


if __name__ == "__main__":
    main()
