#!/usr/bin/python3
"""Renders the named icons (glob patterns) into /tmp/preview.png for a look."""
import fnmatch, os, subprocess, sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools"))
import assets

src = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
scale = int(os.environ.get("SCALE", "3"))
icons = [i for i in assets.load_icons(src) if any(fnmatch.fnmatch(i[0], p) for p in sys.argv[1:])]
tiles = [f for _, _, frames in icons for f in frames]
page_w, gap = int(os.environ.get("PAGE", "400")), 3
x = y = shelf = 0
placed = []
for w, h, px in tiles:
    if x + w + 2 > page_w:
        x, y, shelf = 0, y + shelf + gap, 0
    placed.append((x, y, w, h, px)); x += w + 2 + gap; shelf = max(shelf, h + 2)
H = y + shelf
img = [[2] * page_w for _ in range(H)]
for px0, py0, w, h, px in placed:
    for j in range(h + 2):
        for i in range(w + 2):
            img[py0 + j][px0 + i] = 1
    for j in range(h):
        for i in range(w):
            img[py0 + 1 + j][px0 + 1 + i] = 0 if px[j][i] else 3
with open("/tmp/preview.pgm", "w") as f:
    f.write(f"P2\n{page_w*scale} {H*scale}\n3\n")
    for row in img:
        line = " ".join(str(v) for v in row for _ in range(scale))
        for _ in range(scale): f.write(line + "\n")
subprocess.run("pnmtopng /tmp/preview.pgm > /tmp/preview.png", shell=True, check=True)
