#!/usr/bin/python3
"""Compiles the icon sources into constant Icon records.

Sources (in the icons directory):
  I_<name>.txt   a still icon: a line "WxH", then H rows of W characters,
                 '#' for a set pixel and '.' for a clear one.
  A_<name>/      an animated icon: "frame_rate.txt" (one number, frames per
                 second) and the frames 00.txt, 01.txt, ... in that format.

Every frame becomes a blob: {0} and the raw XBM bitmap, or {1, 0, size LE16}
and an LZSS stream (window 2^8, look-ahead 2^4) when that is smaller. The
encoder mirrors the firmware's, byte for byte, so the firmware can check it.

Usage: assets.py icons SOURCE_DIR OUTPUT_DIR
       assets.py contact SOURCE_DIR OUT.pbm [SCALE]   (a sheet to look at)
"""

import os
import re
import sys

WINDOW_BITS = 8
LOOKAHEAD_BITS = 4
MAX_BITMAP = 1024


class AssetError(Exception):
    pass


def read_frame(path):
    with open(path, encoding="ascii") as f:
        lines = [line.rstrip("\r\n") for line in f]
    while lines and not lines[-1]:
        lines.pop()
    if not lines:
        raise AssetError(f"{path}: empty")
    m = re.fullmatch(r"(\d+)x(\d+)", lines[0].strip())
    if not m:
        raise AssetError(f"{path}: first line must be WxH")
    w, h = int(m.group(1)), int(m.group(2))
    rows = lines[1:]
    if len(rows) != h:
        raise AssetError(f"{path}: {len(rows)} rows, header says {h}")
    pixels = []
    for y, row in enumerate(rows):
        if len(row) != w or set(row) - set("#."):
            raise AssetError(f"{path}:{y + 2}: need {w} characters of '#' and '.'")
        pixels.append([c == "#" for c in row])
    return w, h, pixels


def expected_size(name):
    """The size a name promises, or None when the name does not say."""
    fixed = {
        "I_SmallArrowUp_3x5": (5, 3),
        "I_SmallArrowDown_3x5": (5, 3),
        "I_InfraredArrowUp_4x8": (8, 4),
        "I_InfraredArrowDown_4x8": (8, 4),
        "A_Loading_24": (24, 24),
    }
    if name in fixed:
        return fixed[name]
    if re.fullmatch(r"I_err_0[1-7]", name):
        return (25, 25)
    m = re.search(r"_(\d+)x(\d+)$", name)
    if m:
        return (int(m.group(1)), int(m.group(2)))
    if name.endswith("10px"):
        return (10, 10)
    if name.endswith("_14"):
        return (14, 14)
    return None


def xbm(w, h, pixels):
    stride = (w + 7) // 8
    out = bytearray(stride * h)
    for y in range(h):
        for x in range(w):
            if pixels[y][x]:
                out[y * stride + x // 8] |= 1 << (x % 8)
    return bytes(out)


def lzss_encode(data):
    """Greedy longest match, nearest first, over a window that starts as zeros."""
    window = 1 << WINDOW_BITS
    lookahead = 1 << LOOKAHEAD_BITS
    buf = bytes(window) + bytes(data)
    end = len(buf)
    # Candidate positions per byte value, newest last.
    positions = [[] for _ in range(256)]
    for i in range(window):
        positions[0].append(i)
    bits = []
    pos = window
    while pos < end:
        max_len = min(end - pos, lookahead)
        best_len, best_dist = 0, 0
        chain = positions[buf[pos]]
        for k in range(len(chain) - 1, -1, -1):
            c = chain[k]
            dist = pos - c
            if dist > window:
                break
            length = 1
            while length < max_len and buf[c + length] == buf[pos + length]:
                length += 1
            if length > best_len:
                best_len, best_dist = length, dist
                if length == max_len:
                    break
        if best_len and best_len * 9 > 1 + WINDOW_BITS + LOOKAHEAD_BITS:
            bits.append((0, 1))
            bits.append((best_dist - 1, WINDOW_BITS))
            bits.append((best_len - 1, LOOKAHEAD_BITS))
        else:
            best_len = 1
            bits.append((1, 1))
            bits.append((buf[pos], 8))
        for i in range(best_len):
            positions[buf[pos + i]].append(pos + i)
        pos += best_len
    acc, count, out = 0, 0, bytearray()
    for value, n in bits:
        acc = (acc << n) | value
        count += n
        while count >= 8:
            count -= 8
            out.append((acc >> count) & 0xFF)
    if count:
        out.append((acc << (8 - count)) & 0xFF)
    return bytes(out)


def frame_blob(bitmap):
    packed = lzss_encode(bitmap)
    if 4 + len(packed) < 1 + len(bitmap) and len(packed) <= 0xFFFF:
        return bytes([1, 0, len(packed) & 0xFF, len(packed) >> 8]) + packed
    return bytes([0]) + bitmap


def load_icons(src):
    icons = []
    for entry in sorted(os.listdir(src)):
        path = os.path.join(src, entry)
        if entry.startswith("I_") and entry.endswith(".txt"):
            icons.append((entry[:-4], 0, [read_frame(path)]))
        elif entry.startswith("A_") and os.path.isdir(path):
            try:
                with open(os.path.join(path, "frame_rate.txt"), encoding="ascii") as f:
                    rate = int(f.read().strip())
            except (OSError, ValueError):
                raise AssetError(f"{path}: frame_rate.txt missing or not a number")
            names = sorted(n for n in os.listdir(path) if re.fullmatch(r"\d\d\.txt", n))
            if [n for n in names] != [f"{i:02d}.txt" for i in range(len(names))]:
                raise AssetError(f"{path}: frames must be 00.txt, 01.txt, ... without gaps")
            if not names or not 1 <= rate <= 255:
                raise AssetError(f"{path}: needs frames and a frame rate of 1..255")
            icons.append((entry, rate, [read_frame(os.path.join(path, n)) for n in names]))
    if not icons:
        raise AssetError(f"{src}: no icons")
    for name, _, frames in icons:
        if not re.fullmatch(r"[AI]_[A-Za-z0-9_]+", name):
            raise AssetError(f"{name}: not a C identifier")
        w, h, _ = frames[0]
        if any((fw, fh) != (w, h) for fw, fh, _ in frames):
            raise AssetError(f"{name}: frames differ in size")
        want = expected_size(name)
        if want and want != (w, h):
            raise AssetError(f"{name}: is {w}x{h}, its name says {want[0]}x{want[1]}")
        if ((w + 7) // 8) * h > MAX_BITMAP:
            raise AssetError(f"{name}: larger than the {MAX_BITMAP}-byte decode buffer")
        if len(frames) > 255:
            raise AssetError(f"{name}: too many frames")
    return icons


def c_bytes(data):
    lines = []
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join(f"0x{b:02x}" for b in data[i:i + 16]) + ",")
    return "\n".join(lines)


def write_text(path, text):
    with open(path, "w", encoding="ascii") as f:
        f.write(text)


def generate(src, out_dir):
    icons = load_icons(src)
    header = [
        "/* Generated by tools/assets.py from assets/icons: do not edit. */",
        "#pragma once",
        "",
        '#include "applications/services/gui/icon.h"',
        "",
        "#ifdef __cplusplus",
        'extern "C" {',
        "#endif",
        "",
        f"#define ASSETS_ICON_COUNT {len(icons)}",
        "",
    ]
    header += [f"extern const Icon {name};" for name, _, _ in icons]
    header += [
        "",
        "/* Every icon, sorted by name, for tests and tools. */",
        "typedef struct {",
        "    const char* name;",
        "    const Icon* icon;",
        "} AssetsIconEntry;",
        "extern const AssetsIconEntry assets_icons[ASSETS_ICON_COUNT];",
        "",
        "#ifdef __cplusplus",
        "}",
        "#endif",
        "",
    ]
    body = [
        "/* Generated by tools/assets.py from assets/icons: do not edit. */",
        '#include "assets_icons.h"',
        "",
        '#include "applications/services/gui/icon_record.h"',
        "",
        "namespace {",
        "",
    ]
    for name, _, frames in icons:
        for i, (w, h, pixels) in enumerate(frames):
            blob = frame_blob(xbm(w, h, pixels))
            body.append(f"const uint8_t {name}_frame_{i}[] = {{\n{c_bytes(blob)}\n}};")
        refs = ", ".join(f"{name}_frame_{i}" for i in range(len(frames)))
        body.append(f"const uint8_t* const {name}_frames[] = {{{refs}}};")
        body.append("")
    body += ["} // namespace", "", 'extern "C" {', ""]
    for name, rate, frames in icons:
        w, h, _ = frames[0]
        body.append(
            f"const Icon {name} = {{.width = {w}, .height = {h}, .frame_count = {len(frames)}, "
            f".frame_rate = {rate}, .frames = {name}_frames}};"
        )
    body += ["", "const AssetsIconEntry assets_icons[ASSETS_ICON_COUNT] = {"]
    body += [f'    {{"{name}", &{name}}},' for name, _, _ in icons]
    body += ["};", "", '} // extern "C"', ""]
    os.makedirs(out_dir, exist_ok=True)
    write_text(os.path.join(out_dir, "assets_icons.h"), "\n".join(header))
    write_text(os.path.join(out_dir, "assets_icons.cpp"), "\n".join(body))


def contact_sheet(src, out_path, scale=4):
    """All frames on one page, a gap between them, as a plain PBM."""
    icons = load_icons(src)
    page_w, gap = 260, 3
    tiles = []
    for name, _, frames in icons:
        for w, h, pixels in frames:
            tiles.append((w, h, pixels))
    # Shelf packing, a frame line around each tile so empty pixels show.
    x = y = shelf = 0
    placed = []
    for w, h, pixels in tiles:
        if x + w + 2 > page_w:
            x, y, shelf = 0, y + shelf + gap, 0
        placed.append((x, y, w, h, pixels))
        x += w + 2 + gap
        shelf = max(shelf, h + 2)
    page_h = y + shelf
    img = [[0] * page_w for _ in range(page_h)]
    for px, py, w, h, pixels in placed:
        for i in range(w + 2):
            img[py][px + i] = img[py + h + 1][px + i] = 2
        for j in range(h + 2):
            img[py + j][px] = img[py + j][px + w + 1] = 2
        for j in range(h):
            for i in range(w):
                img[py + 1 + j][px + 1 + i] = 1 if pixels[j][i] else 0
    with open(out_path, "w", encoding="ascii") as f:
        f.write(f"P2\n{page_w * scale} {page_h * scale}\n2\n")
        shade = {0: "2", 1: "0", 2: "1"}
        for row in img:
            line = " ".join(shade[v] for v in row for _ in range(scale))
            for _ in range(scale):
                f.write(line + "\n")


def main(argv):
    try:
        if len(argv) == 4 and argv[1] == "icons":
            generate(argv[2], argv[3])
        elif len(argv) in (4, 5) and argv[1] == "contact":
            contact_sheet(argv[2], argv[3], int(argv[4]) if len(argv) == 5 else 4)
        else:
            sys.stderr.write(__doc__)
            return 2
    except AssetError as e:
        sys.stderr.write(f"assets: {e}\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
