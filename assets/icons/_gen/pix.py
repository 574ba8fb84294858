"""A small 1-bit drawing kit for the icon generators.

The generators write the icon sources (the .txt files one level up); the
build reads only those, so these scripts run by hand when the art changes.
"""

import gzip
import math
import os
import subprocess
import tempfile

ICON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FONT_DIR = "/usr/share/fonts/X11/misc"


class Img:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.p = [[0] * w for _ in range(h)]

    # ---- pixels ----
    def set(self, x, y, v=1):
        x, y = int(round(x)), int(round(y))
        if 0 <= x < self.w and 0 <= y < self.h:
            self.p[y][x] = 1 if v else 0

    def get(self, x, y):
        return self.p[y][x] if 0 <= x < self.w and 0 <= y < self.h else 0

    def copy(self):
        c = Img(self.w, self.h)
        c.p = [row[:] for row in self.p]
        return c

    def rows(self, x, y, lines, v=1, alpha=True):
        """Blits '#' rows; with alpha off '.' clears."""
        if isinstance(lines, str):
            lines = [l for l in lines.strip("\n").split("\n")]
        for j, line in enumerate(lines):
            for i, c in enumerate(line.strip() if False else line):
                if c == "#":
                    self.set(x + i, y + j, v)
                elif c == "." and not alpha:
                    self.set(x + i, y + j, not v)

    # ---- shapes ----
    def line(self, x0, y0, x1, y1, v=1):
        x0, y0, x1, y1 = int(x0), int(y0), int(x1), int(y1)
        dx, dy = abs(x1 - x0), -abs(y1 - y0)
        sx, sy = (1 if x0 < x1 else -1), (1 if y0 < y1 else -1)
        err = dx + dy
        while True:
            self.set(x0, y0, v)
            if x0 == x1 and y0 == y1:
                break
            e2 = 2 * err
            if e2 >= dy:
                err += dy
                x0 += sx
            if e2 <= dx:
                err += dx
                y0 += sy

    def hline(self, x, y, w, v=1):
        for i in range(w):
            self.set(x + i, y, v)

    def vline(self, x, y, h, v=1):
        for j in range(h):
            self.set(x, y + j, v)

    def box(self, x, y, w, h, v=1):
        for j in range(h):
            self.hline(x, y + j, w, v)

    def frame(self, x, y, w, h, v=1):
        self.hline(x, y, w, v)
        self.hline(x, y + h - 1, w, v)
        self.vline(x, y, h, v)
        self.vline(x + w - 1, y, h, v)

    def rframe(self, x, y, w, h, r=1, v=1):
        self.hline(x + r, y, w - 2 * r, v)
        self.hline(x + r, y + h - 1, w - 2 * r, v)
        self.vline(x, y + r, h - 2 * r, v)
        self.vline(x + w - 1, y + r, h - 2 * r, v)
        if r >= 2:
            self.arc_corner(x + r, y + r, r, v, -1, -1)
            self.arc_corner(x + w - 1 - r, y + r, r, v, 1, -1)
            self.arc_corner(x + r, y + h - 1 - r, r, v, -1, 1)
            self.arc_corner(x + w - 1 - r, y + h - 1 - r, r, v, 1, 1)
        else:
            pass

    def rbox(self, x, y, w, h, r=1, v=1):
        for j in range(h):
            inset = 0
            if j < r:
                inset = r - int(math.sqrt(max(0, r * r - (r - j - 0.5) ** 2)) + 0.5)
            elif j >= h - r:
                jj = h - 1 - j
                inset = r - int(math.sqrt(max(0, r * r - (r - jj - 0.5) ** 2)) + 0.5)
            self.hline(x + inset, y + j, w - 2 * inset, v)

    def arc_corner(self, cx, cy, r, v, sx, sy):
        for a in range(0, 91, 3):
            t = math.radians(a)
            self.set(cx + sx * r * math.cos(t), cy + sy * r * math.sin(t), v)

    def fill_fn(self, inside, v=1, ss=3, bbox=None):
        """Sets every pixel whose area is mostly inside inside(x, y)."""
        x0, y0, x1, y1 = bbox if bbox else (0, 0, self.w, self.h)
        x0, y0 = max(0, int(x0) - 1), max(0, int(y0) - 1)
        x1, y1 = min(self.w, int(x1) + 2), min(self.h, int(y1) + 2)
        for y in range(y0, y1):
            for x in range(x0, x1):
                hits = 0
                for a in range(ss):
                    for b in range(ss):
                        if inside(x + (a + 0.5) / ss, y + (b + 0.5) / ss):
                            hits += 1
                if hits * 2 > ss * ss:
                    self.p[y][x] = 1 if v else 0

    def disc(self, cx, cy, r, v=1):
        self.ellipse(cx, cy, r, r, v)

    def ellipse(self, cx, cy, rx, ry, v=1):
        self.fill_fn(lambda x, y: ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0, v,
                     bbox=(cx - rx, cy - ry, cx + rx, cy + ry))

    def ring(self, cx, cy, rx, ry, t=1.0, v=1):
        def inside(x, y):
            d = ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2
            di = ((x - cx) / max(rx - t, 0.01)) ** 2 + ((y - cy) / max(ry - t, 0.01)) ** 2
            return d <= 1.0 and di > 1.0
        self.fill_fn(inside, v, bbox=(cx - rx, cy - ry, cx + rx, cy + ry))

    def circle(self, cx, cy, r, v=1):
        self.ring(cx, cy, r, r, 1.0, v)

    def polygon(self, pts, v=1):
        def inside(x, y):
            c = False
            n = len(pts)
            for i in range(n):
                x1, y1 = pts[i]
                x2, y2 = pts[(i + 1) % n]
                if (y1 > y) != (y2 > y):
                    if x < (x2 - x1) * (y - y1) / (y2 - y1) + x1:
                        c = not c
            return c
        xs, ys = [p[0] for p in pts], [p[1] for p in pts]
        self.fill_fn(inside, v, bbox=(min(xs), min(ys), max(xs), max(ys)))

    def thick_line(self, x0, y0, x1, y1, t=2.0, v=1):
        def inside(x, y):
            dx, dy = x1 - x0, y1 - y0
            L = dx * dx + dy * dy
            u = 0 if L == 0 else max(0, min(1, ((x - x0) * dx + (y - y0) * dy) / L))
            px, py = x0 + u * dx, y0 + u * dy
            return (x - px) ** 2 + (y - py) ** 2 <= (t / 2) ** 2
        self.fill_fn(inside, v, bbox=(min(x0, x1) - t, min(y0, y1) - t, max(x0, x1) + t, max(y0, y1) + t))

    def arc(self, cx, cy, r, a0, a1, v=1, t=1.0):
        """Arc of thickness t between angles a0..a1 degrees (0 = right, clockwise, y down)."""
        def inside(x, y):
            d = math.hypot(x - cx, y - cy)
            if not (r - t <= d <= r):
                return False
            a = math.degrees(math.atan2(y - cy, x - cx)) % 360
            lo, hi = a0 % 360, a1 % 360
            return lo <= a <= hi if lo <= hi else (a >= lo or a <= hi)
        self.fill_fn(inside, v, bbox=(cx - r, cy - r, cx + r, cy + r))

    def flood(self, x, y, v=1):
        target = self.get(x, y)
        if target == v:
            return
        stack = [(x, y)]
        while stack:
            x, y = stack.pop()
            if 0 <= x < self.w and 0 <= y < self.h and self.p[y][x] == target:
                self.p[y][x] = v
                stack += [(x + 1, y), (x - 1, y), (x, y + 1), (x, y - 1)]

    # ---- whole-image operations ----
    def blit(self, other, x, y, mode="or"):
        for j in range(other.h):
            for i in range(other.w):
                s = other.p[j][i]
                if mode == "or" and s:
                    self.set(x + i, y + j, 1)
                elif mode == "clear" and s:
                    self.set(x + i, y + j, 0)
                elif mode == "xor" and s:
                    self.set(x + i, y + j, not self.get(x + i, y + j))
                elif mode == "copy":
                    self.set(x + i, y + j, s)

    def mirrored(self):
        m = Img(self.w, self.h)
        m.p = [row[::-1] for row in self.p]
        return m

    def flipped(self):
        m = Img(self.w, self.h)
        m.p = [row[:] for row in self.p[::-1]]
        return m

    def inverted(self):
        m = Img(self.w, self.h)
        m.p = [[1 - v for v in row] for row in self.p]
        return m

    def dilated(self, n=1):
        m = self.copy()
        for _ in range(n):
            src = m.copy()
            for y in range(self.h):
                for x in range(self.w):
                    if not src.p[y][x] and any(src.get(x + dx, y + dy) for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1))):
                        m.p[y][x] = 1
        return m

    def outline(self):
        """The edge of a filled mask: set pixels with a clear 4-neighbour."""
        m = Img(self.w, self.h)
        for y in range(self.h):
            for x in range(self.w):
                if self.p[y][x] and not all(self.get(x + dx, y + dy) for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1))):
                    m.p[y][x] = 1
        return m

    def text(self, x, y, s, font="5x7", v=1):
        """Text from a system bitmap font, top-left of the glyph cell at (x, y)."""
        glyphs = render_text(s, font)
        for j, row in enumerate(glyphs):
            for i, c in enumerate(row):
                if c:
                    self.set(x + i, y + j, v)
        return len(glyphs[0]) if glyphs else 0

    def text_scaled(self, x, y, s, font="5x7", k=2, v=1):
        for j, row in enumerate(render_text(s, font)):
            for i, c in enumerate(row):
                if c:
                    self.box(x + i * k, y + j * k, k, k, v)

    def text_width(self, s, font="5x7"):
        g = render_text(s, font)
        return len(g[0]) if g else 0

    def save(self, name):
        path = os.path.join(ICON_DIR, name if name.endswith(".txt") else name + ".txt")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="ascii") as f:
            f.write(f"{self.w}x{self.h}\n")
            for row in self.p:
                f.write("".join("#" if v else "." for v in row) + "\n")


def from_rows(text):
    lines = [l for l in text.strip("\n").split("\n")]
    img = Img(max(len(l) for l in lines), len(lines))
    img.rows(0, 0, lines)
    return img


def save_anim(name, frames, rate):
    d = os.path.join(ICON_DIR, name)
    os.makedirs(d, exist_ok=True)
    for f in os.listdir(d):
        if f.endswith(".txt"):
            os.remove(os.path.join(d, f))
    with open(os.path.join(d, "frame_rate.txt"), "w") as f:
        f.write(f"{rate}\n")
    for i, fr in enumerate(frames):
        fr.save(os.path.join(name, f"{i:02d}"))


_font_cache = {}


def _bdf(font):
    if font not in _font_cache:
        tmp = os.path.join(tempfile.gettempdir(), f"icon_font_{font}.bdf")
        if not os.path.exists(tmp):
            subprocess.run(["pcf2bdf", "-o", tmp, os.path.join(FONT_DIR, font + ".pcf.gz")], check=True)
        _font_cache[font] = tmp
    return _font_cache[font]


def render_text(s, font):
    out = subprocess.run(["pbmtext", "-nomargins", "-font", _bdf(font), s], check=True, capture_output=True).stdout
    # P4 from pbmtext
    parts = out.split(b"\n", 2)
    w, h = map(int, parts[1].split())
    data = parts[2]
    stride = (w + 7) // 8
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            row.append((data[y * stride + x // 8] >> (7 - x % 8)) & 1)
        rows.append(row)
    return rows
