#!/usr/bin/python3
"""Renders golden/icons.pbm straight from the icon text sources, following the
canvas bitmap rules on its own, for test_icons."""
import os
HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(HERE, "..", "..", "assets", "icons")
W, H = 128, 64
img = [[0] * W for _ in range(H)]
def load(name):
    lines = open(os.path.join(SRC, name + ".txt")).read().split("\n")
    w, h = map(int, lines[0].split("x"))
    return w, h, [[c == "#" for c in l] for l in lines[1:1 + h]]
def put(x, y, v):
    if 0 <= x < W and 0 <= y < H: img[y][x] = v
def icon(name, x, y, color=1, alpha=False):
    w, h, px = load(name)
    for j in range(h):
        for i in range(w):
            if px[j][i]: put(x + i, y + j, color)
            elif not alpha: put(x + i, y + j, 1 - color)
icon("I_WarningMurlo_45x42", 0, 0)
icon("I_dir_10px", 50, 2)
icon("I_Lock_7x8", 64, 2)
icon("I_Warning_30x23", 76, 0)
icon("I_Battery_26x8", 118, 30)
for j in range(12):
    for i in range(30): put(50 + i, 30 + j, 1)
icon("I_KeySave_24x11", 52, 31, color=0, alpha=True)
icon("I_err_05", 82, 41)
icon("I_Pin_arrow_up_7x9", 110, 45)
with open(os.path.join(HERE, "golden", "icons.pbm"), "w") as f:
    f.write("P1\n128 64\n")
    for row in img: f.write("".join("1" if v else "0" for v in row) + "\n")
