#!/usr/bin/python3
"""Turn an X11 BDF font into a canvas font table (a C++ source file).

The table is one constant byte blob, so a font can be passed around as a
plain pointer (see canvas_font.h for the layout):

  header (8 bytes)
    0  format version (1)
    1  glyph count, low byte
    2  glyph count, high byte
    3  max_char_height: height of the union of all glyph boxes
    4  ascent of 'A' (signed; the digit '0' for fonts without 'A')
    5  descent of 'g' (signed, <= 0; 0 for fonts without 'g')
    6  lowest glyph row relative to the baseline (signed)
    7  reserved (0)
  glyph index, sorted by code, 10 bytes each
    0-1 code (little-endian)   2-3 bitmap offset from the blob start
    4 width  5 height  6 x offset (signed)  7 y offset (signed)
    8 advance (signed)  9 reserved
  bitmaps: rows top to bottom, ceil(width/8) bytes a row, bit 0 leftmost

Glyph boxes are trimmed to their ink, so the metrics describe what is drawn.

usage: bdf2canvas.py FONT.bdf SYMBOL CHARSET OUT.cpp
       bdf2canvas.py --dump FONT.bdf CHARSET
CHARSET: comma-separated codes and ranges, e.g. "32-126" or "32,42-58".
"""
import sys


def parse_charset(text):
    codes = set()
    for part in text.split(","):
        if "-" in part:
            lo, hi = part.split("-")
            codes.update(range(int(lo, 0), int(hi, 0) + 1))
        else:
            codes.add(int(part, 0))
    return codes


def parse_bdf(path):
    glyphs = {}
    with open(path, encoding="latin-1") as f:
        lines = f.read().splitlines()
    i = 0
    font_dwidth = None
    while i < len(lines):
        words = lines[i].split()
        i += 1
        if not words:
            continue
        if words[0] == "DWIDTH" and font_dwidth is None:
            font_dwidth = int(words[1])
        if words[0] != "STARTCHAR":
            continue
        code = None
        dwidth = font_dwidth
        bbx = None
        rows = []
        while i < len(lines):
            words = lines[i].split()
            i += 1
            if not words:
                continue
            key = words[0]
            if key == "ENCODING":
                code = int(words[1])
            elif key == "DWIDTH":
                dwidth = int(words[1])
            elif key == "BBX":
                bbx = tuple(int(w) for w in words[1:5])
            elif key == "BITMAP":
                w, h = bbx[0], bbx[1]
                for _ in range(h):
                    hexrow = lines[i].strip()
                    i += 1
                    value = int(hexrow, 16) if hexrow else 0
                    bits = len(hexrow) * 4
                    rows.append([(value >> (bits - 1 - c)) & 1 if c < bits else 0 for c in range(w)])
            elif key == "ENDCHAR":
                break
        if code is None or code < 0 or bbx is None or dwidth is None:
            continue
        glyphs[code] = trim(bbx, rows, dwidth)
    return glyphs


def trim(bbx, rows, advance):
    """Cut the box to the ink; an empty glyph keeps only its advance."""
    w, h, xoff, yoff = bbx
    ink = [(r, c) for r in range(h) for c in range(w) if rows[r][c]]
    if not ink:
        return {"w": 0, "h": 0, "x": 0, "y": 0, "adv": advance, "rows": []}
    r0 = min(r for r, _ in ink)
    r1 = max(r for r, _ in ink)
    c0 = min(c for _, c in ink)
    c1 = max(c for _, c in ink)
    nw, nh = c1 - c0 + 1, r1 - r0 + 1
    # yoff is the row of the bottom bitmap line; rows below r1 are cut.
    nyoff = yoff + (h - 1 - r1)
    return {
        "w": nw,
        "h": nh,
        "x": xoff + c0,
        "y": nyoff,
        "adv": advance,
        "rows": [rows[r][c0:c1 + 1] for r in range(r0, r1 + 1)],
    }


def s8(v):
    if not -128 <= v <= 127:
        raise SystemExit("value out of range: %d" % v)
    return v & 0xFF


def build(glyphs, codes):
    chosen = sorted(c for c in codes if c in glyphs and c <= 0xFFFF)
    if not chosen:
        raise SystemExit("no glyphs in the character set")
    inked = [glyphs[c] for c in chosen if glyphs[c]["h"]]
    top = max(g["y"] + g["h"] for g in inked)
    bottom = min(g["y"] for g in inked)
    max_h = top - bottom
    ref = glyphs.get(ord("A")) if ord("A") in chosen else glyphs.get(ord("0"))
    ascent_a = (ref["y"] + ref["h"]) if ref else top
    g = glyphs.get(ord("g")) if ord("g") in chosen else None
    descent_g = g["y"] if g else 0
    header = [1, len(chosen) & 0xFF, len(chosen) >> 8, max_h, s8(ascent_a), s8(descent_g), s8(bottom), 0]
    index = []
    bitmaps = []
    offset = len(header) + 10 * len(chosen)
    for c in chosen:
        gl = glyphs[c]
        data = []
        for row in gl["rows"]:
            for b in range(0, gl["w"], 8):
                byte = 0
                for k, bit in enumerate(row[b:b + 8]):
                    byte |= bit << k
                data.append(byte)
        if offset + len(data) > 0xFFFF:
            raise SystemExit("font too large")
        index += [c & 0xFF, c >> 8, offset & 0xFF, offset >> 8, gl["w"], gl["h"], s8(gl["x"]), s8(gl["y"]), s8(gl["adv"]), 0]
        bitmaps += data
        offset += len(data)
    return bytes(header + index + bitmaps)


def dump(glyphs, codes):
    for c in sorted(codes):
        if c not in glyphs:
            continue
        g = glyphs[c]
        print("%d %r w=%d h=%d x=%d y=%d adv=%d" % (c, chr(c), g["w"], g["h"], g["x"], g["y"], g["adv"]))
        for row in g["rows"]:
            print("  " + "".join("#" if b else "." for b in row))


def main(argv):
    if len(argv) == 4 and argv[1] == "--dump":
        dump(parse_bdf(argv[2]), parse_charset(argv[3]))
        return
    if len(argv) != 5:
        raise SystemExit(__doc__)
    src, symbol, charset, out = argv[1:]
    blob = build(parse_bdf(src), parse_charset(charset))
    lines = ["// Generated from %s by tools/bdf2canvas.py; do not edit." % src.split("/")[-1],
             "#include <stdint.h>",
             "",
             'extern "C" const uint8_t %s[%d] = {' % (symbol, len(blob))]
    for i in range(0, len(blob), 16):
        lines.append("    " + ", ".join("0x%02x" % b for b in blob[i:i + 16]) + ",")
    lines.append("};")
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv)
