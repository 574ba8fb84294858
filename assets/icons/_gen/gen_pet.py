#!/usr/bin/python3
"""The desktop pet: a round, big-eared critter with a belly patch. Portraits,
warning and passport pictures, battery-screen faces and the level-up scenes."""

import math

from pix import Img, save_anim


def pet_mask(w, h, cx, cy, s, ears=True, feet=True):
    m = Img(w, h)
    m.ellipse(cx, cy, s * 1.0, s * 0.86)
    if ears:
        for sx in (-1, 1):
            m.disc(cx + sx * s * 0.66, cy - s * 0.72, s * 0.32)
    if feet:
        for sx in (-1, 1):
            m.ellipse(cx + sx * s * 0.45, cy + s * 0.84, s * 0.3, s * 0.16)
    return m


def draw_eyes(img, cx, cy, s, kind):
    ex, ey = s * 0.38, cy - s * 0.12
    rx, ry = max(1.3, s * 0.15), max(1.8, s * 0.22)
    for sx in (-1, 1):
        x = cx + sx * ex
        if kind == "open":
            img.ellipse(x, ey, rx, ry)
            img.set(x - rx * 0.3, ey - ry * 0.4, 0)
            if s >= 16:
                img.set(x - rx * 0.3 + 1, ey - ry * 0.4, 0)
        elif kind == "happy":  # closed, curved up
            img.arc(x, ey + ry * 0.6, rx * 1.4, 180, 360, t=max(1.0, s * 0.06))
        elif kind == "sad":
            img.ellipse(x, ey + 1, rx, ry * 0.8)
            img.set(x - rx * 0.3, ey, 0)
            # brows sloping down to the outside
            img.thick_line(x - sx * rx * 1.6, ey - ry * 1.1, x + sx * rx * 0.8, ey - ry * 1.8, max(1.0, s * 0.07))
        elif kind == "closed":
            img.thick_line(x - rx * 1.2, ey, x + rx * 1.2, ey, max(1.0, s * 0.07))
        elif kind == "x":
            d = rx * 1.1
            img.line(x - d, ey - d, x + d, ey + d)
            img.line(x - d, ey + d, x + d, ey - d)
        elif kind == "wide":
            img.ring(x, ey, rx * 1.5, ry * 1.2, 1.0)
            img.disc(x, ey, max(0.8, rx * 0.5))


def draw_mouth(img, cx, cy, s, kind):
    my = cy + s * 0.18
    t = max(1.0, s * 0.06)
    if kind == "smile":
        img.arc(cx, my - s * 0.12, s * 0.2, 20, 160, t=t)
    elif kind == "grin":
        img.polygon([(cx - s * 0.22, my), (cx + s * 0.22, my), (cx + s * 0.12, my + s * 0.18), (cx - s * 0.12, my + s * 0.18)])
    elif kind == "frown":
        img.arc(cx, my + s * 0.2, s * 0.18, 200, 340, t=t)
    elif kind == "flat":
        img.thick_line(cx - s * 0.14, my + 1, cx + s * 0.14, my + 1, t)
    elif kind == "o":
        img.ring(cx, my + s * 0.05, s * 0.09 + 0.6, s * 0.11 + 0.6, 1.0)


def pet(img, cx, cy, s, eyes="open", mouth="smile", belly=False, outline=2):
    mask = pet_mask(img.w, img.h, cx, cy, s)
    img.blit(mask, 0, 0, "clear")
    edge = mask.outline()
    if outline >= 2:
        edge = edge.dilated(1)
        inner = Img(img.w, img.h)
        inner.blit(edge, 0, 0)
        for y in range(img.h):
            for x in range(img.w):
                if inner.p[y][x] and not mask.p[y][x]:
                    edge.p[y][x] = 0
    img.blit(edge, 0, 0)
    # inner ears
    for sx in (-1, 1):
        img.arc(cx + sx * s * 0.66, cy - s * 0.72, s * 0.16, 180, 360, t=1.0)
    if belly and s >= 10:
        img.arc(cx, cy + s * 0.8, s * 0.42, 205, 335, t=1.0)
    draw_eyes(img, cx, cy, s, eyes)
    draw_mouth(img, cx, cy, s, mouth)
    # cheeks
    if s >= 14:
        for sx in (-1, 1):
            img.hline(int(cx + sx * s * 0.68) - 1, int(cy + s * 0.22), 3)


def sparkle(img, x, y, r=2):
    img.hline(x - r, y, 2 * r + 1)
    img.vline(x, y - r, 2 * r + 1)


def speech(img, x, y, w, h, text=None, font="6x10"):
    img.box(x, y, w, h, 0)
    img.rframe(x, y, w, h, 2)
    if text:
        tw = img.text_width(text, font)
        img.text(x + (w - tw) // 2 + 1, y + 2, text, font)


def warning_murlo():
    img = Img(45, 42)
    pet(img, 19, 24, 15, eyes="open", mouth="o")
    # a '!' bubble at the top right
    img.box(33, 0, 12, 15, 0)
    img.rframe(33, 0, 12, 14, 2)
    img.box(38, 3, 2, 6)
    img.box(38, 10, 2, 2)
    img.line(34, 13, 31, 16)
    return img


def murlo_cry():
    img = Img(49, 54)
    pet(img, 24, 29, 20, eyes="sad", mouth="frown")
    for sx in (-1, 1):
        x = int(24 + sx * 9)
        img.vline(x, 30, 4)
        img.ellipse(x, 36, 1.6, 2.2)
    # puddle
    img.hline(6, 53, 37)
    return img


def murlo_done():
    img = Img(80, 58)
    pet(img, 30, 32, 21, eyes="happy", mouth="grin")
    # check badge
    img.disc(66, 16, 11)
    img.thick_line(60, 16, 65, 21, 2.2, 0)
    img.thick_line(65, 21, 72, 11, 2.2, 0)
    for x, y, r in ((6, 8, 2), (52, 48, 2), (74, 40, 3), (14, 50, 1)):
        sparkle(img, x, y, r)
    img.hline(0, 57, 80)
    return img


def murlo_mafia():
    img = Img(119, 62)
    pet(img, 36, 36, 23, eyes="open", mouth="flat")
    # hat: brim and crown over the ears
    img.rbox(8, 12, 56, 4, 1)
    img.rbox(18, 0, 36, 13, 2)
    img.box(18, 8, 36, 3, 0)
    img.frame(18, 8, 36, 3)
    # sunglasses
    for sx in (-1, 1):
        x = 36 + sx * 8
        img.rbox(x - 5, 27, 11, 7, 2)
    img.hline(26, 28, 20)
    img.line(18, 27, 13, 26)
    img.line(54, 27, 59, 26)
    # a card with the removed PIN, torn
    img.rframe(70, 24, 44, 26, 2)
    img.text(75, 29, "PIN", "6x10")
    for i in range(4):
        img.text(75 + i * 9, 39, "*", "6x10")
    img.thick_line(71, 49, 113, 25, 1.5)
    img.hline(0, 61, 119)
    return img


def passport(mood, level):
    img = Img(46, 49)
    eyes, mouth = {"happy": ("happy", "grin"), "okay": ("open", "smile"), "bad": ("sad", "frown")}[mood]
    pet(img, 23, 28, 17, eyes=eyes, mouth=mouth)
    if level == 2:  # a bow between the ears
        img.polygon([(16, 4), (23, 8), (16, 12)])
        img.polygon([(30, 4), (23, 8), (30, 12)])
        img.disc(23, 8, 2)
    elif level == 3:  # a crown
        img.polygon([(13, 10), (13, 1), (18, 6), (23, 0), (28, 6), (33, 1), (33, 10)])
        img.set(23, 6, 0)
        img.set(18, 8, 0)
        img.set(28, 8, 0)
    return img


def face(kind):
    img = Img(29, 14)
    if kind == "normal":
        for x in (7, 21):
            img.ellipse(x, 5, 2, 3)
            img.set(x - 1, 3, 0)
        img.arc(14, 7, 4, 20, 160)
    elif kind == "charging":
        for x in (7, 21):
            img.arc(x, 6, 3, 180, 360)
        img.polygon([(10, 9), (18, 9), (16, 13), (12, 13)])
    elif kind == "confused":
        img.ellipse(7, 5, 2, 3)
        img.set(6, 3, 0)
        img.ring(21, 5, 3.5, 3.5, 1.0)
        img.set(21, 5)
        for i, y in enumerate((11, 10, 11, 12, 11, 10, 11, 12, 11)):
            img.set(10 + i, y)
        img.line(1, 1, 4, 0)
    elif kind == "nopower":
        for x in (7, 21):
            img.line(x - 2, 3, x + 2, 7)
            img.line(x - 2, 7, x + 2, 3)
        img.hline(11, 11, 7)
    return img


def levelup(level):
    frames = []
    for f in range(11):
        img = Img(128, 64)
        jump = (0, 0, 0, 2, 6, 8, 6, 2, 0, 0, 0)[f]
        eyes = "happy" if f >= 3 else "open"
        mouth = "grin" if f >= 4 else "smile"
        cx, cy = 34, 38 - jump
        # stars bursting outwards behind the pet
        if f >= 3:
            r = 18 + (f - 3) * 2
            for k in range(6):
                a = math.radians(k * 60 + f * 9)
                sx, sy = int(cx + r * 1.2 * math.cos(a)), int(cy - 4 + r * 0.9 * math.sin(a))
                if sx < 60:
                    sparkle(img, sx, sy, 1 if f % 2 else 2)
        pet(img, cx, cy, 19, eyes=eyes, mouth=mouth)
        # shadow on the ground shrinks while in the air
        shadow = 14 - jump
        img.hline(cx - shadow, 61, 2 * shadow)
        img.hline(cx - shadow + 3, 62, 2 * shadow - 6)
        # banner
        if f >= 5:
            img.rbox(64, 10, 60, 18, 3)
            img.text(70, 14, "LEVEL UP!", "6x10", 0)
        if f >= 7:
            text = f"LV {level} > {level + 1}"
            if f % 2 == 1 or f >= 9:
                img.rframe(64, 34, 60, 16, 3)
                img.text(68, 37, text, "6x10")
        frames.append(img)
    return frames


def alarm():
    frames = []
    for f in range(5):
        img = Img(47, 39)
        dx = (0, -2, 2, -2, 2)[f]
        cx, cy = 23 + dx, 21
        # bells
        for sx in (-1, 1):
            img.disc(cx + sx * 11, cy - 13, 5)
        img.disc(cx, cy, 15, 0)
        img.ring(cx, cy, 15, 15, 2.0)
        img.disc(cx, cy, 13, 0)
        # ticks and hands
        for k in range(12):
            a = math.radians(k * 30)
            img.set(cx + 11 * math.cos(a), cy + 11 * math.sin(a))
        img.thick_line(cx, cy, cx, cy - 8, 1.5)
        img.thick_line(cx, cy, cx + 6, cy + 2, 1.5)
        img.disc(cx, cy, 1.5)
        # legs and handle
        img.thick_line(cx - 9, cy + 12, cx - 13, cy + 17, 2)
        img.thick_line(cx + 9, cy + 12, cx + 13, cy + 17, 2)
        img.arc(cx, cy - 15, 5, 180, 360)
        # ringing marks
        if f:
            side = 1 if f % 2 else -1
            for i in range(3):
                x = 23 + side * (19 + i % 2)
                img.line(x, 4 + i * 5, x + side * 3, 3 + i * 5)
        frames.append(img)
    return frames


def main():
    warning_murlo().save("I_WarningMurlo_45x42")
    warning_murlo().mirrored().save("I_WarningMurloFlip_45x42")
    murlo_cry().save("I_murlo_cry_49x54")
    murlo_done().save("I_MurloDone_80x58")
    murlo_mafia().save("I_MurloMafia_119x62")
    for mood in ("happy", "okay", "bad"):
        for level in (1, 2, 3):
            passport(mood, level).save(f"I_passport_{mood}{level}_46x49")
    for kind, name in (("normal", "Normal"), ("charging", "Charging"), ("confused", "Confused"), ("nopower", "Nopower")):
        face(kind).save(f"I_Face{name}_29x14")
    save_anim("A_Levelup1_128x64", levelup(1), 2)
    save_anim("A_Levelup2_128x64", levelup(2), 2)
    save_anim("A_Alarm_47x39", alarm(), 2)


if __name__ == "__main__":
    main()
