#!/usr/bin/python3
"""Menu icons (14 x 14, animated), the loading spinner, the 16 x 16 info
icons, the PIN d-pad and the loader's error pictures."""

import math

from pix import Img, from_rows, save_anim
from gen_small import gear


def loading():
    frames = []
    n = 7
    for f in range(n):
        img = Img(24, 24)
        for k in range(n):
            a = math.radians(k * 360 / n - 90)
            x, y = 12 + 8.5 * math.cos(a), 12 + 8.5 * math.sin(a)
            age = (f - k) % n
            if age < 3:
                img.disc(x, y, (2.8, 2.2, 1.7)[age])
            else:
                img.box(int(x), int(y), 2, 2)
        frames.append(img)
    return frames


def settings():
    return [gear(14, 6, 6.9, 4.9, 2.1, phase=math.radians(6 * f)) for f in range(10)]


def file_manager():
    frames = []
    for f in range(10):
        lift = (0, 1, 2, 3, 4, 4, 3, 2, 1, 0)[f]
        img = Img(14, 14)
        # a sheet rising out of the folder
        img.box(3, 5 - lift, 8, 7, 0)
        img.frame(3, 5 - lift, 8, 7)
        img.hline(5, 7 - lift, 4)
        img.hline(5, 9 - lift, 3)
        # folder: back tab and front pocket
        img.hline(0, 3, 5)
        img.line(5, 3, 6, 4)
        img.vline(0, 3, 10)
        img.vline(13, 4, 9)
        img.hline(6, 4, 8)
        img.box(1, 8, 12, 5, 0)
        img.hline(0, 8, 14)
        img.hline(0, 13, 14)
        img.vline(0, 8, 6)
        img.vline(13, 8, 6)
        frames.append(img)
    return frames


def gpio():
    frames = []
    pins = [(2, 4), (2, 9), (4, 2), (9, 2), (11, 4), (11, 9), (9, 11), (4, 11)]
    order = [0, 2, 3, 4, 5, 6, 7, 1]
    for f in range(8):
        img = Img(14, 14)
        img.frame(3, 3, 8, 8)
        img.box(5, 5, 4, 4)
        for i, (x, y) in enumerate(pins):
            lit = order[f] == i
            horizontal = y in (4, 9) and x in (2, 11)
            if horizontal:
                x0 = 0 if x == 2 else 11
                img.hline(x0, y, 3)
                if lit:
                    img.hline(x0, y + 1, 3)
            else:
                y0 = 0 if y == 2 else 11
                img.vline(x, y0, 3)
                if lit:
                    img.vline(x + 1, y0, 3)
        frames.append(img)
    return frames


def plugins():
    frames = []
    for f in range(9):
        gap = (4, 3, 2, 1, 0, 0, 1, 2, 3)[f]
        img = Img(14, 14)
        # socket on the right
        img.frame(9, 2, 5, 10)
        img.box(10, 5, 2, 1)
        img.box(10, 8, 2, 1)
        # plug with prongs moving in
        x = 5 - gap
        img.box(x - 4, 3, 4, 8)
        img.hline(x, 5, 3)
        img.hline(x, 8, 3)
        img.hline(max(0, x - 6), 7, 2)
        img.hline(max(0, x - 6), 6, 2)
        if gap == 0:
            img.set(7, 0)
            img.set(7, 13)
            img.set(5, 1)
            img.set(5, 12)
        frames.append(img)
    return frames


def bad_usb():
    frames = []
    for f in range(11):
        img = Img(14, 14)
        # a stick with a grin on the left
        img.frame(1, 0, 5, 3)
        img.set(2, 1)
        img.set(4, 1)
        img.box(0, 3, 7, 11)
        img.set(2, 6, 0)
        img.set(4, 6, 0)
        img.hline(2, 9, 3, 0)
        img.set(1, 8, 0)
        img.set(5, 8, 0)
        # keystrokes it types, three lines, then a fresh page
        typed = f
        for i in range(typed):
            row, col = divmod(i, 3)
            if row < 3:
                img.box(8 + col * 2, 4 + row * 3, 1, 1)
        if typed < 9:  # the cursor
            img.vline(8 + (typed % 3) * 2, 3 + (typed // 3) * 3, 2)
        frames.append(img)
    return frames


def u2f():
    frames = []
    for f in range(4):
        img = Img(14, 14)
        # a token: connector and a body with a touch pad
        img.frame(4, 0, 6, 3)
        img.rframe(2, 3, 10, 11, 2)
        img.circle(7, 8.5, 2.5)
        if f >= 1:
            img.set(7, 8, 1)
            img.set(6, 8, 1)
            img.set(7, 9, 1)
            img.set(6, 9, 1)
        if f >= 2:
            img.set(0, 8)
            img.set(13, 8)
        if f == 3:
            img.vline(0, 7, 3)
            img.vline(13, 7, 3)
        frames.append(img)
    return frames


def info_icons():
    out = {}
    b = Img(16, 16)
    b.box(6, 0, 4, 2)
    b.rframe(3, 1, 10, 15, 1)
    for y in (4, 8, 12):
        b.box(5, y, 6, 2)
    out["I_Battery_16x16"] = b

    h = Img(16, 16)
    h.disc(4.5, 5, 4)
    h.disc(11.5, 5, 4)
    h.polygon([(0.7, 6.5), (15.3, 6.5), (8, 15)])
    for x, y in ((1, 8), (2, 8), (3, 8), (4, 8), (5, 6), (6, 5), (7, 7), (8, 9), (9, 11), (10, 8), (11, 8), (12, 8), (13, 8), (14, 8)):
        h.set(x, y, 0)
    out["I_Health_16x16"] = h

    t = from_rows("""
......###.......
.....#...#......
.....#.#.#.##...
.....#.#.#......
.....#.#.#.##...
.....#.#.#......
.....#.#.#.##...
.....#.#.#......
....#..#..#.....
...#.#####.#....
...#.#####.#....
...#.#####.#....
....#.###.#.....
.....#...#......
......###.......
................
""")
    out["I_Temperature_16x16"] = t

    v = from_rows("""
.....######.....
...##......##...
..#.....##...#..
.#.....##.....#.
.#....##......#.
#....##........#
#...######.....#
#......##......#
#.....##.......#
#....##........#
.#..##........#.
.#..#.........#.
..#..........#..
...##......##...
.....######.....
................
""")
    out["I_Voltage_16x16"] = v

    d = Img(29, 29)
    d.circle(14, 14, 14)
    d.circle(14, 14, 4.5)
    d.polygon([(14, 2.5), (19, 8), (9, 8)])
    d.polygon([(14, 26.5), (19, 21), (9, 21)])
    d.polygon([(2.5, 14), (8, 9), (8, 19)])
    d.polygon([(26.5, 14), (21, 9), (21, 19)])
    out["I_Pin_attention_dpad_29x29"] = d
    return out


def err_icons():
    out = {}
    # 01: not found, a magnifier over nothing
    e = Img(25, 25)
    e.ring(10, 10, 8.5, 8.5, 2.0)
    e.thick_line(16, 16, 23, 23, 3.5)
    e.text(8, 4, "?", "6x10")
    out["I_err_01"] = e
    # 02: invalid file, a sheet with a cross
    e = Img(25, 25)
    e.polygon([(3, 0), (16, 0), (22, 6), (22, 25), (3, 25)])
    e.polygon([(5, 2), (15, 2), (15, 7), (20, 7), (20, 23), (5, 23)], v=0)
    e.thick_line(8, 11, 17, 20, 2)
    e.thick_line(17, 11, 8, 20, 2)
    out["I_err_02"] = e
    # 03: invalid manifest, a clipboard list with a cross
    e = Img(25, 25)
    e.rframe(2, 2, 21, 23, 2)
    e.rbox(8, 0, 9, 4, 1)
    for y in (8, 12, 16):
        e.box(5, y, 2, 2)
        e.hline(9, y, 10)
    e.disc(18, 19, 5, 0)
    e.ring(18, 19, 5, 5, 1.0)
    e.line(16, 17, 20, 21)
    e.line(20, 17, 16, 21)
    out["I_err_03"] = e
    # 04: missing imports, a grid with one piece missing
    e = Img(25, 25)
    for gx in (0, 13):
        for gy in (0, 13):
            if (gx, gy) == (13, 13):
                for i in range(0, 12, 2):
                    e.set(13 + i, 13)
                    e.set(13 + i, 24)
                    e.set(13, 13 + i)
                    e.set(24, 13 + i)
            else:
                e.box(gx, gy, 12, 12)
    # knobs joining the pieces
    e.box(11, 4, 3, 4)
    e.box(4, 11, 4, 3)
    out["I_err_04"] = e
    # 05: hardware mismatch, a chip with a "not equal"
    e = Img(25, 25)
    e.rframe(5, 5, 15, 15, 1)
    for i in range(3):
        p = 8 + i * 4
        e.vline(p, 0, 5)
        e.vline(p, 20, 5)
        e.hline(0, p, 5)
        e.hline(20, p, 5)
    e.hline(8, 10, 9)
    e.hline(8, 14, 9)
    e.line(14, 7, 10, 17)
    out["I_err_05"] = e
    # 06: outdated app, a window with a clock
    e = Img(25, 25)
    e.rframe(0, 2, 20, 18, 1)
    e.box(0, 2, 20, 4)
    e.disc(17, 17, 7.5, 0)
    e.ring(17, 17, 7, 7, 1.5)
    e.vline(17, 12, 6)
    e.hline(17, 17, 4)
    out["I_err_06"] = e
    # 07: outdated firmware, a chip with an up arrow
    e = Img(25, 25)
    e.rframe(5, 5, 15, 15, 1)
    for i in range(3):
        p = 8 + i * 4
        e.vline(p, 0, 5)
        e.vline(p, 20, 5)
        e.hline(0, p, 5)
        e.hline(20, p, 5)
    e.polygon([(12.5, 7), (17.5, 12), (7.5, 12)])
    e.box(11, 12, 3, 5)
    out["I_err_07"] = e
    return out


def main():
    save_anim("A_Loading_24", loading(), 5)
    save_anim("A_Settings_14", settings(), 3)
    save_anim("A_FileManager_14", file_manager(), 3)
    save_anim("A_GPIO_14", gpio(), 3)
    save_anim("A_Plugins_14", plugins(), 3)
    save_anim("A_BadUsb_14", bad_usb(), 3)
    save_anim("A_U2F_14", u2f(), 3)
    for name, img in list(info_icons().items()) + list(err_icons().items()):
        img.save(name)


if __name__ == "__main__":
    main()
