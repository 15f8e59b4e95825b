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
    write_png(os.path.join(folder, "logo.png"), 180, 36,
              draw_glyph(rounded_box(180, 36, 8, (0x3F, 0x7C, 0xAC), dark), GLYPHS["logo"], light))


if __name__ == "__main__":
    main()
