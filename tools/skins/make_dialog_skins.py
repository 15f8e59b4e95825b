#!/usr/bin/env python3
"""Draws the skin images of the About dialog, the erase page and the write-cache page (small RGBA
PNGs) into data/images/skin/, with the drawing helpers of make_skins.py.

The images are committed; run this again only to change them:
    python3 tools/skins/make_dialog_skins.py data/images/skin
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_skins import SIZE_STATES, draw_glyph, rounded_box, write_png  # noqa: E402

# 9 x 9 glyphs, '#' set.
GLYPHS = {
    "language": ["..#####..", ".#..#..#.", "#..#.#..#", "#########", "#..#.#..#", "#########",
                 "#..#.#..#", ".#..#..#.", "..#####.."],
    "close": ["#.......#", ".#.....#.", "..#...#..", "...#.#...", "....#....", "...#.#...",
              "..#...#..", ".#.....#.", "#.......#"],
    "erase": ["...###...", "#########", ".........", ".#.#.#.#.", ".#.#.#.#.", ".#.#.#.#.",
              ".#.#.#.#.", ".#.#.#.#.", "..#####.."],
    "stop": [".........", ".#######.", ".#######.", ".#######.", ".#######.", ".#######.",
             ".#######.", ".#######.", "........."],
    "enable": [".........", "........#", ".......##", "......##.", "#....##..", "##..##...",
               ".####....", "..##.....", "........."],
    "disable": [".........", ".........", ".........", ".........", "#########", "#########",
                ".........", ".........", "........."],
}

BUTTONS = {
    "about-language": "language",
    "about-close": "close",
    "wipe-start": "erase",
    "wipe-cancel": "stop",
    "settings-enable": "enable",
    "settings-disable": "disable",
}

# A 5 x 7 block font for the logo's letters.
FONT = {
    "V": ["#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."],
    "E": ["#####", "#....", "#....", "####.", "#....", "#....", "#####"],
    "L": ["#....", "#....", "#....", "#....", "#....", "#....", "#####"],
    "D": ["####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."],
    "R": ["####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"],
    "I": ["#####", "..#..", "..#..", "..#..", "..#..", "..#..", "#####"],
    "N": ["#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"],
    "T": ["#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."],
    "O": [".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    "K": ["#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"],
    " ": [".....", ".....", ".....", ".....", ".....", ".....", "....."],
}


def logo(text, width, height, scale):
    """The text in white block letters over a blue gradient, centred."""
    top_colour, bottom_colour = (0x3F, 0x7C, 0xAC), (0x1F, 0x3A, 0x5F)
    rows = []
    for y in range(height):
        t = y / (height - 1)
        colour = tuple(int(a + (b - a) * t) for a, b in zip(top_colour, bottom_colour))
        rows.append([colour + (255,)] * width)
    text_width = len(text) * 6 * scale - scale
    left = (width - text_width) // 2
    top = (height - 7 * scale) // 2
    for i, letter in enumerate(text):
        for gy, line in enumerate(FONT[letter]):
            for gx, c in enumerate(line):
                if c != "#":
                    continue
                for dy in range(scale):
                    for dx in range(scale):
                        rows[top + gy * scale + dy][left + (i * 6 + gx) * scale + dx] = (0xFF, 0xFF, 0xFF, 255)
    return rows


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "data/images/skin"
    os.makedirs(folder, exist_ok=True)
    for name, glyph in BUTTONS.items():
        for state, (fill, border, ink) in SIZE_STATES.items():
            rows = draw_glyph(rounded_box(24, 24, 5, fill, border), GLYPHS[glyph], ink)
            write_png(os.path.join(folder, "%s-%s.png" % (name, state)), 24, 24, rows)
    write_png(os.path.join(folder, "about-logo.png"), 360, 64, logo("VELDRIN TROVIK", 360, 64, 3))


if __name__ == "__main__":
    main()
