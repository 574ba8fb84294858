#!/usr/bin/python3
"""Pictures and backgrounds: status bar, lock doors, recovery and DFU screens,
pairing, storage question, updating, warnings, the passport frame, labels."""

import random

from pix import Img, from_rows
from gen_pet import pet


def device(img, x, y, w, h, screen=True):
    """The handheld seen from the front: body, screen, pad and back button."""
    img.rbox(x, y, w, h, 4, 0)
    img.rframe(x, y, w, h, 4)
    img.rframe(x + 1, y + 1, w - 2, h - 2, 3)
    if screen:
        sw, sh = int(w * 0.55), int(h * 0.5)
        img.frame(x + 4, y + 4, sw, sh)
    pad_r = max(3, int(h * 0.16))
    px, py = x + w - pad_r - 6, y + h // 2 - 2
    img.circle(px, py, pad_r)
    img.disc(px, py, max(1, pad_r // 3))
    img.disc(px + 1, y + h - 6, 1.5)
    return (x + 4, y + 4)


def background():
    # The status bar paints white boxes at (1,1) 9x7, (7,3) 58x6, (61,1) 32x7,
    # (89,3) 38x6 and lays this outline (and a shadow) over them.
    img = Img(128, 11)
    img.hline(0, 0, 11)
    img.vline(0, 0, 9)
    img.hline(0, 8, 7)
    img.vline(10, 0, 3)
    img.hline(10, 2, 52)
    img.vline(61, 0, 3)
    img.hline(61, 0, 33)
    img.vline(93, 0, 3)
    img.hline(93, 2, 35)
    img.vline(127, 2, 8)
    img.vline(6, 8, 2)
    img.hline(6, 9, 60)
    img.vline(65, 8, 2)
    img.hline(65, 8, 25)
    img.vline(89, 8, 2)
    img.hline(89, 9, 39)
    # shadow
    img.hline(7, 10, 59)
    img.hline(90, 10, 38)
    return img


def door():
    """The left door; the right one is its mirror image."""
    img = Img(70, 55)
    img.box(0, 0, 70, 55, 0)
    img.frame(0, 0, 70, 55)
    img.frame(2, 2, 66, 51)
    # diagonal hazard stripes along the top and bottom
    for band_y in (4, 45):
        img.box(4, band_y, 62, 6)
        for i in range(-8, 70, 6):
            for k in range(3):
                for j in range(6):
                    if 4 <= 4 + i + j + k < 66:
                        img.set(4 + i + j + k, band_y + j, 0)
    # rivets
    for ry in (14, 40):
        for rx in (7, 62):
            img.disc(rx, ry, 1.2)
    # half of the lock emblem at the meeting edge
    cx = 69
    img.disc(cx, 27, 12, 0)
    img.ring(cx, 27, 12, 12, 2.0)
    img.box(cx - 5, 24, 11, 9)
    img.arc(cx, 24, 5, 180, 360, t=2.0)
    img.disc(cx, 27, 1.4, 0)
    img.vline(cx, 28, 3, 0)
    img.vline(69, 0, 55)
    return img


def erase_pin():
    img = Img(128, 64)
    img.text(2, 1, "Reset PIN and all", "6x10")
    img.text(2, 11, "internal storage?", "6x10")
    img.text(2, 24, "Your settings and", "5x7")
    img.text(2, 32, "saved keys are lost.", "5x7")
    # the way out: Down
    img.rows(4, 43, ["#######", ".#####.", "..###..", "...#..."])
    img.text(14, 41, "Exit", "5x7")
    # bottom bar: hold Right to reset
    img.box(0, 52, 128, 12)
    img.text(4, 54, "Hold", "6x10", 0)
    img.rows(31, 55, ["#...", "##..", "###.", "####", "###.", "##..", "#..."], v=0)
    img.text(39, 54, "to reset", "6x10", 0)
    pet(img, 114, 30, 8)
    return img


def dfu():
    img = Img(128, 50)
    # the handheld on the left, a cable to a computer on the right
    device(img, 4, 18, 44, 26)
    img.text(9, 25, "DFU", "5x7")
    img.box(48, 30, 6, 4)
    img.hline(54, 31, 16)
    img.hline(54, 32, 16)
    img.line(70, 31, 76, 38)
    img.line(70, 32, 76, 39)
    img.hline(76, 38, 8)
    img.hline(76, 39, 8)
    # computer
    img.rframe(84, 8, 40, 28, 2)
    img.frame(87, 11, 34, 22)
    img.box(100, 36, 8, 4)
    img.rbox(90, 40, 28, 4, 1)
    # a transfer arrow and a progress bar on its screen
    img.box(102, 13, 4, 6)
    img.polygon([(98, 19), (110, 19), (104, 25)])
    img.frame(90, 27, 28, 4)
    img.box(91, 28, 15, 2)
    img.hline(0, 49, 128)
    return img


def ble_pairing():
    img = Img(128, 64)
    device(img, 2, 30, 46, 28)
    # a phone on the right
    img.rframe(102, 22, 22, 38, 3)
    img.frame(105, 27, 16, 24)
    img.hline(110, 24, 6)
    img.disc(113, 55, 1.5)
    # waves both ways between them
    for r in (5, 9, 13):
        img.arc(52, 44, r, 305, 55, t=1.0)
        img.arc(98, 44, r, 125, 235, t=1.0)
    # the radio rune between
    x, y = 75, 28
    img.thick_line(x - 5, y + 4, x + 5, y + 14, 2)
    img.thick_line(x - 5, y + 14, x + 5, y + 4, 2)
    img.thick_line(x, y, x, y + 18, 2)
    img.thick_line(x, y, x + 5, y + 4, 2)
    img.thick_line(x, y + 18, x + 5, y + 14, 2)
    img.hline(0, 63, 128)
    return img


def big_question():
    q = from_rows("""
.#####.
##...##
##...##
.....##
....##.
...##..
...##..
.......
...##..
...##..
""")
    big = Img(14, 20)
    for y in range(q.h):
        for x in range(q.w):
            if q.p[y][x]:
                big.box(2 * x, 2 * y, 2, 2)
    return big


def sd_question():
    img = Img(35, 43)
    img.polygon([(0, 5), (5, 0), (35, 0), (35, 43), (0, 43)])
    inner = Img(35, 43)
    inner.polygon([(2, 6), (6, 2), (33, 2), (33, 41), (2, 41)])
    img.blit(inner, 0, 0, "clear")
    for i in range(4):
        img.box(10 + i * 5, 4, 3, 7)
    img.blit(big_question(), 10, 16)
    return img


def updating():
    img = Img(32, 40)
    img.rframe(0, 0, 32, 40, 4)
    img.rframe(1, 1, 30, 38, 3)
    img.frame(4, 4, 24, 20)
    # a turning arrow on the screen: a ring with a gap and a head
    img.ring(16, 14, 6.5, 6.5, 2.0)
    img.box(16, 6, 7, 6, 0)
    img.polygon([(14, 4.5), (19, 8), (14, 11.5)])
    # the pad below
    img.circle(16, 31, 4.5)
    img.disc(16, 31, 1.5)
    return img


def warning():
    img = Img(30, 23)
    img.polygon([(15, 0), (30, 23), (0, 23)])
    img.polygon([(15, 4), (26.5, 21), (3.5, 21)], v=0)
    img.box(14, 8, 3, 8)
    img.box(14, 17, 3, 2)
    return img


def hourglass(size):
    img = Img(size, size)
    s = size
    img.box(3, 0, s - 6, 2)
    img.box(3, s - 2, s - 6, 2)
    img.polygon([(5, 2), (s - 5, 2), (s / 2 + 1, s / 2), (s - 5, s - 2), (5, s - 2), (s / 2 - 1, s / 2)])
    img.polygon([(7, 3), (s - 7, 3), (s / 2 + 0.5, s / 2 - 0.5), (s / 2 + 0.5, s / 2 + 0.5),
                 (s - 7, s - 3), (7, s - 3), (s / 2 - 0.5, s / 2 + 0.5), (s / 2 - 0.5, s / 2 - 0.5)], v=0)
    # sand: a little left on top, a heap below, a thin stream
    img.polygon([(9, 6), (s - 9, 6), (s / 2, s / 2 - 1)])
    img.polygon([(s / 2, s - 9), (s - 8, s - 3), (8, s - 3)])
    img.vline(s // 2, s // 2, s // 2 - 6)
    return img


def battery_body():
    img = Img(52, 28)
    img.rframe(0, 0, 48, 28, 3)
    img.rframe(1, 1, 46, 26, 2)
    img.rbox(48, 8, 4, 12, 1)
    return img


def unplug_top():
    img = Img(128, 14)
    # a cable across the top, coming down into a plug in the middle
    img.hline(0, 3, 56)
    img.hline(0, 4, 56)
    img.arc(56, 9, 5.5, 270, 360, t=2.0)
    img.rbox(56, 8, 16, 6, 1)
    img.box(59, 6, 10, 2)
    img.hline(72, 3, 56)
    img.hline(72, 4, 56)
    img.arc(72, 9, 5.5, 180, 270, t=2.0)
    return img


def unplug_bottom():
    img = Img(128, 10)
    img.hline(0, 9, 128)
    img.rframe(52, 0, 24, 9, 1)
    img.box(56, 3, 16, 3)
    for x in (8, 30, 98, 120):
        img.vline(x, 6, 3)
    return img


def passport_bottom():
    img = Img(128, 18)
    img.hline(0, 0, 128)
    img.hline(0, 17, 128)
    # machine-readable style line
    line = "P<NIMBAL<<PET<<<<<<<<<<<<"
    img.text(1, 3, line[:25], "5x7")
    img.text(1, 10, "0018<<NB<<26<<<<<<<<<<<<", "4x6")
    return img


def passport_left():
    img = Img(6, 46)
    img.vline(5, 0, 46)
    for y in range(2, 44, 6):
        img.hline(1, y, 3)
        img.hline(1, y + 1, 3)
    return img


def qr():
    img = Img(25, 25)
    rng = random.Random(25)
    for y in range(25):
        for x in range(25):
            img.set(x, y, rng.random() < 0.5)

    def finder(x, y):
        img.box(x - 1, y - 1, 9, 9, 0)
        img.frame(x, y, 7, 7)
        img.box(x + 2, y + 2, 3, 3)
    finder(0, 0)
    finder(18, 0)
    finder(0, 18)
    for i in range(8, 17):
        img.set(i, 6, i % 2 == 0)
        img.set(6, i, i % 2 == 0)
    img.box(15, 15, 5, 5, 0)
    img.frame(16, 16, 5, 5)
    img.set(18, 18)
    return img


def labels():
    out = {}
    # Regulatory pages: marks in boxes and identifiers of this model.
    c1 = Img(103, 56)
    c1.rframe(0, 0, 103, 56, 2)
    c1.text(4, 3, "Model: NB-18", "6x10")
    c1.text(4, 14, "ID: 2A18N-NB18", "5x7")
    c1.text(4, 23, "IC: 10018A-NB18", "5x7")
    # conformity-style letters in circles
    c1.ring(15, 42, 8, 8, 2.0)
    c1.box(17, 34, 7, 17, 0)
    c1.ring(32, 42, 8, 8, 2.0)
    c1.box(34, 34, 7, 17, 0)
    c1.box(30, 41, 8, 2)
    # crossed-out bin
    c1.rframe(52, 34, 14, 17, 1)
    c1.hline(50, 33, 18)
    c1.line(48, 30, 70, 54)
    c1.line(70, 30, 48, 54)
    c1.text(74, 36, "ROHS", "5x7")
    c1.text(74, 45, "IP20", "5x7")
    out["I_Certification1_103x56"] = c1

    c2 = Img(46, 33)
    c2.rframe(0, 0, 46, 33, 2)
    c2.text(4, 3, "R-NB-", "5x7")
    c2.text(4, 11, "018-26", "5x7")
    c2.frame(30, 18, 12, 12)
    c2.text(33, 20, "R", "5x7")
    c2.text(4, 21, "NB18", "5x7")
    out["I_Certification2_46x33"] = c2

    cn0 = Img(121, 41)
    cn0.rframe(0, 0, 121, 41, 2)
    cn0.text(4, 3, "Model: NB-18", "6x10")
    cn0.text(4, 15, "ID: 2026NB0018", "5x7")
    cn0.text(4, 24, "Input: 5V 1A", "5x7")
    cn0.text(4, 32, "Made for Nimbal", "5x7")
    cn0.ring(104, 20, 12, 12, 2.0)
    cn0.text(96, 16, "NB", "6x10")
    out["I_CertificationChina0_121x41"] = cn0

    cn1 = Img(124, 47)
    cn1.rframe(0, 0, 124, 47, 2)
    cn1.text(4, 3, "Hazardous substances", "5x7")
    cn1.frame(4, 13, 116, 30)
    for x in (40, 60, 80, 100):
        cn1.vline(x, 13, 30)
    cn1.hline(4, 27, 116)
    cn1.text(7, 17, "Part", "5x7")
    cn1.text(7, 31, "PCB", "5x7")
    for i, x in enumerate((40, 60, 80, 100)):
        cn1.text(x + 4, 17, ("Pb", "Hg", "Cd", "Cr")[i], "5x7")
        cn1.text(x + 7, 31, "o", "5x7")
    out["I_CertificationChina1_124x47"] = cn1

    mx = Img(98, 41)
    mx.rframe(0, 0, 98, 41, 2)
    mx.text(4, 3, "IFT: NB18-2026", "6x10")
    mx.text(4, 15, "Handheld NB-18", "5x7")
    mx.text(4, 24, "5 Vcc  1 A", "5x7")
    mx.text(4, 32, "Hecho para Nimbal", "4x6")
    out["I_CertificationMexico_98x41"] = mx

    tw = Img(33, 32)
    tw.rframe(0, 0, 33, 32, 2)
    tw.ring(16, 13, 9, 9, 2.0)
    tw.text(10, 9, "NB", "5x7")
    tw.text(3, 24, "CCAI26", "4x6")
    out["I_CertificationTaiwan_33x32"] = tw
    return out


def main():
    background().save("I_Background_128x11")
    door().save("I_DoorLeft_70x55")
    door().mirrored().save("I_DoorRight_70x55")
    erase_pin().save("I_Erase_pin_128x64")
    dfu().save("I_DFU_128x50")
    ble_pairing().save("I_BLE_Pairing_128x64")
    sd_question().save("I_SDQuestion_35x43")
    updating().save("I_Updating_32x40")
    warning().save("I_Warning_30x23")
    hourglass(24).save("I_LoadingHourglass_24x24")
    battery_body().save("I_BatteryBody_52x28")
    unplug_top().save("I_Unplug_bg_top_128x14")
    unplug_bottom().save("I_Unplug_bg_bottom_128x10")
    passport_bottom().save("I_passport_bottom_128x18")
    passport_left().save("I_passport_left_6x46")
    qr().save("I_qr_benchmark_25x25")
    for name, img in labels().items():
        img.save(name)


if __name__ == "__main__":
    main()
