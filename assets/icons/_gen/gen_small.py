#!/usr/bin/python3
"""Small UI icons: buttons, arrows, status-bar marks, keyboard keys, 10px list icons."""

import math

from pix import Img, from_rows

HAND = {
    # ---- buttons and arrows ----
    "I_ButtonCenter_7x7": """
..###..
.#####.
#######
#######
#######
.#####.
..###..
""",
    "I_ButtonUp_7x4": """
...#...
..###..
.#####.
#######
""",
    "I_ButtonLeft_4x7": """
...#
..##
.###
####
.###
..##
...#
""",
    "I_ButtonLeftSmall_3x5": """
..#
.##
###
.##
..#
""",
    "I_SmallArrowUp_3x5": """
..#..
.###.
#####
""",
    "I_InfraredArrowUp_4x8": """
...##...
..####..
.######.
########
""",
    "I_arrow_up_3x2": """
.#.
###
""",
    "I_Pin_arrow_up_7x9": """
...#...
..###..
.#####.
#######
..###..
..###..
..###..
..###..
..###..
""",
    "I_Pin_pointer_5x3": """
..#..
.#.#.
#...#
""",
    "I_Pin_star_7x7": """
...#...
.#.#.#.
..###..
#######
..###..
.#.#.#.
...#...
""",
    "I_Pin_back_arrow_10x8": """
..#.......
.##.......
#######...
########..
.##....##.
..#.....##
.......##.
..######..
""",
    "I_Hashmark_7x7": """
.#...#.
.#...#.
#######
.#...#.
#######
.#...#.
.#...#.
""",
    "I_More_data_placeholder_5x7": """
.....
.....
.....
.....
.....
.....
#.#.#
""",
    "I_Ok_btn_9x9": """
..#####..
.#.....#.
#..###..#
#.#####.#
#.#####.#
#.#####.#
#..###..#
.#.....#.
..#####..
""",
    # ---- status bar ----
    "I_Lock_7x8": """
..###..
.#...#.
.#...#.
#######
###.###
###.###
#######
#######
""",
    "I_Muted_8x8": """
..#.....
.##.....
###.#..#
###..##.
###..##.
###.#..#
.##.....
..#.....
""",
    "I_GameMode_11x8": """
.#########.
#..#......#
#.###..#..#
#..#..#.#.#
#......#..#
#...###...#
#..#...#..#
.##.....##.
""",
    "I_Hidden_window_9x8": """
#########
#########
#.......#
#.#.#.#.#
#.......#
#.#.#.#.#
#.......#
#########
""",
    "I_Rpc_active_7x8": """
.#.....
###....
.#...#.
.#...#.
.#...#.
.#...#.
....###
.....#.
""",
    "I_Exp_module_connected_12x8": """
############
#..........#
#.##....##.#
#.##....##.#
#..........#
############
..#.#.#.#...
..#.#.#.#...
""",
    "I_BLE_beacon_7x8": """
.#...#.
#..#..#
#.###.#
#..#..#
.#.#.#.
...#...
...#...
..###..
""",
    "I_Bluetooth_Idle_5x8": """
..#..
..##.
#.#.#
.###.
.###.
#.#.#
..##.
..#..
""",
    "I_Bluetooth_Connected_16x8": """
.......#........
.......##.......
.....#.#.#......
##.##.###.##.##.
##.##.###.##.##.
.....#.#.#......
.......##.......
.......#........
""",
    "I_SDcardMounted_11x8": """
..#########
.#.#.#.#..#
#..#.#.#..#
#.........#
#.........#
#.........#
#.........#
###########
""",
    "I_SDcardFail_11x8": """
..#########
.#.#.#.#..#
#..#.#.#..#
#...#.#...#
#....#....#
#...#.#...#
#.........#
###########
""",
    "I_Charging_lightning_9x10": """
.....###.
....###..
...###...
..######.
.######..
....##...
...##....
..##.....
.##......
.#.......
""",
    # ---- 10 x 10 list icons ----
    "I_dir_10px": """
..........
.####.....
#....#####
#........#
#........#
#........#
#........#
#........#
##########
..........
""",
    "I_back_10px": """
..#.......
.###......
#####.....
..#.......
..#.......
..#.......
..#.......
..#######.
..........
..........
""",
    "I_unknown_10px": """
.#####....
.#...##...
.#...#.#..
.#...####.
.#..##...#
.#.#..#..#
.#....#..#
.#...#...#
.#.......#
.#...#...#
""",
    "I_js_script_10px": """
..........
.###..####
...#.#....
...#.#....
...#..###.
...#.....#
#..#.....#
#..#.....#
.##..####.
..........
""",
    "I_settings_10px": """
....##....
.##.##.##.
.########.
..##..##..
###....###
###....###
..##..##..
.########.
.##.##.##.
....##....
""",
    "I_loading_10px": """
.########.
.#......#.
..#....#..
...#..#...
....##....
....##....
...#..#...
..#.##.#..
.#.####.#.
.########.
""",
    "I_update_10px": """
....##....
....##....
....##....
..######..
...####...
#...##...#
#........#
#........#
##########
..........
""",
    "I_u2f_10px": """
..........
.###......
#...#.....
#.#.######
#...#..#.#
.###...#.#
..........
..........
..........
..........
""",
    "I_ir_10px": """
......#...
.###.#..#.
#...#..#..
#.#.#.#..#
#...#.#..#
#.#.#..#..
#...#...#.
#.#.#.....
#...#.....
.###......
""",
    "I_sub1_10px": """
#.......#.
#.#...#.#.
#.#.#.#.#.
#.#.#.#.#.
#.#...#.#.
#...#...#.
....#.....
....#.....
...###....
..#####...
""",
    "I_Nfc_10px": """
..........
.....#.#..
...#..#.#.
.#..#.#.#.
.#..#.#.#.
.#..#.#.#.
...#..#.#.
.....#.#..
..........
..........
""",
    "I_125_10px": """
.########.
#........#
#.######.#
#.#....#.#
#.#.##.#.#
#.#.##.#.#
#.#....#.#
#.######.#
#........#
.########.
""",
    "I_ibutt_10px": """
..####....
.#....#...
#..##..#..
#.#..#.#..
#.#..#.#..
#..##..#..
.#....#...
..####....
...##.....
...##.....
""",
    "I_badusb_10px": """
...####...
...#..#...
.########.
.#......#.
.#.##.#.#.
.#.##.#.#.
.#......#.
.#.#..#.#.
.#..##..#.
.########.
""",
}


def mirrored(name, src):
    return name, from_rows(HAND[src]).mirrored()


def flipped(name, src):
    return name, from_rows(HAND[src]).flipped()


def gear(size, teeth, r_out, r_in, r_hole, phase=0.0, cx=None, cy=None):
    img = Img(size, size)
    cx = (size / 2) if cx is None else cx
    cy = (size / 2) if cy is None else cy

    def inside(x, y):
        dx, dy = x - cx, y - cy
        d = math.hypot(dx, dy)
        a = math.atan2(dy, dx) - phase
        tooth = (math.cos(a * teeth) > 0.1)
        r = r_out if tooth else r_in
        return r_hole < d <= r

    img.fill_fn(inside, ss=4)
    return img


def key(w, h, label_fn, selected):
    img = Img(w, h)
    if selected:
        img.rbox(0, 0, w, h, 1)
        label_fn(img, 0)
    else:
        img.rframe(0, 0, w, h, 1)
        label_fn(img, 1)
    return img


def text_label(text, font="4x6", strike=False):
    def fn(img, v):
        tw = img.text_width(text, font)
        x = (img.w - tw) // 2 + 1
        img.text(x, 3, text, font, v)
        if strike:
            img.hline(2, 5, img.w - 4, v)
    return fn


def backspace_key(selected):
    img = Img(16, 9)
    shape = Img(16, 9)
    shape.polygon([(0.5, 4.5), (5, 0), (16, 0), (16, 9), (5, 9)])
    if selected:
        img.blit(shape, 0, 0)
        v = 0
    else:
        img.blit(shape.outline(), 0, 0)
        v = 1
    for i in range(5):
        img.set(7 + i, 2 + i, v)
        img.set(11 - i, 2 + i, v)
    return img


def main():
    out = {name: from_rows(rows) for name, rows in HAND.items()}
    for name, img in (
        mirrored("I_ButtonRight_4x7", "I_ButtonLeft_4x7"),
        mirrored("I_ButtonRightSmall_3x5", "I_ButtonLeftSmall_3x5"),
        flipped("I_ButtonDown_7x4", "I_ButtonUp_7x4"),
        flipped("I_SmallArrowDown_3x5", "I_SmallArrowUp_3x5"),
        flipped("I_InfraredArrowDown_4x8", "I_InfraredArrowUp_4x8"),
        flipped("I_arrow_down_3x2", "I_arrow_up_3x2"),
    ):
        out[name] = img
    out["I_Charging_lightning_mask_9x10"] = out["I_Charging_lightning_9x10"].dilated(1)
    battery = Img(26, 8)
    battery.rframe(0, 0, 24, 8, 1)
    battery.box(24, 2, 2, 4)
    out["I_Battery_26x8"] = battery

    out["I_KeyBackspace_16x9"] = backspace_key(False)
    out["I_KeyBackspaceSelected_16x9"] = backspace_key(True)
    out["I_KeySave_24x11"] = key(24, 11, text_label("SAVE"), False)
    out["I_KeySaveSelected_24x11"] = key(24, 11, text_label("SAVE"), True)
    out["I_KeySaveBlocked_24x11"] = key(24, 11, text_label("SAVE", strike=True), False)
    out["I_KeySaveBlockedSelected_24x11"] = key(24, 11, text_label("SAVE", strike=True), True)
    out["I_KeySign_21x11"] = key(21, 11, text_label("+/-"), False)
    out["I_KeySignSelected_21x11"] = key(21, 11, text_label("+/-"), True)
    for name, img in out.items():
        img.save(name)


if __name__ == "__main__":
    main()
