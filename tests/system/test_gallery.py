"""System test of the module gallery: opened from the desktop with a long Up
through the control channel, every module's page opened by keys, one frame of
each checked by its digest and by its pixels decoded here against a golden
image in tests/system/gallery/. Pages whose content moves on its own (the
loading animation) or comes from the card (the file browser and picker) are
checked by the pixels that do not."""
import argparse
import os
import sys
import tempfile
import time
import unittest

from simulator import Simulator
from test_control import Control, desktop_drawn, wait_frame_where

BINARY = None
RECORD = None
GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gallery")

# (list entry, golden name, digest or None when only pixels are compared)
PAGES = [
    ("Submenu", "submenu", "d"),
    ("Variable item list", "variable_item_list", "d"),
    ("Menu", "menu", None),
    ("Button menu", "button_menu", "d"),
    ("Dialog", "dialog", "d"),
    ("Popup", "popup", "d"),
    ("Text box", "text_box", "d"),
    ("Loading", "loading", None),
    ("Widget", "widget", "d"),
    ("Text input", "text_input", "d"),
    ("Byte input", "byte_input", "d"),
    ("Number input", "number_input", "d"),
    ("Date and time input", "date_time_input", "d"),
    ("Button panel", "button_panel", "d"),
    ("File browser", "file_browser", None),
    ("Empty screen", "empty_screen", "d"),
    ("Message box", "message_box", "d"),
    ("File picker", "file_picker", None),
]

DIGESTS = {}


def read_pbm(path):
    """P1 text image: a list of rows of 0/1."""
    with open(path) as f:
        words = [w for line in f for w in line.split("#")[0].split()]
    assert words[0] == "P1", path
    width, height = int(words[1]), int(words[2])
    bits = "".join(words[3:])
    assert len(bits) == width * height, path
    return [[bits[y * width + x] == "1" for x in range(width)] for y in range(height)]


def write_pbm(path, frame):
    with open(path, "w") as f:
        f.write("P1\n128 64\n")
        for y in range(64):
            f.write("".join("1" if frame.pixel(x, y) else "0" for x in range(128)) + "\n")


def differing(frame, golden, skip=None):
    """Pixels that differ, outside the box skip (x0, y0, x1, y1)."""
    out = []
    for y in range(64):
        for x in range(128):
            if skip and skip[0] <= x < skip[2] and skip[1] <= y < skip[3]:
                continue
            if frame.pixel(x, y) != golden[y][x]:
                out.append((x, y))
    return out


# The parts of a page that move on their own: (x0, y0, x1, y1).
MOVING = {
    "menu": (4, 25, 18, 39),  # the selected item's animated icon
    "loading": (52, 20, 76, 44),  # the animation
    "file_browser": (15, 0, 128, 64),  # names and count come from the card
    "file_picker": (15, 0, 128, 64),
}


class Gallery(unittest.TestCase):
    def setUp(self):
        self.sim = Simulator(BINARY).start()
        self.addCleanup(self.sim.stop)
        self.c = Control(self.sim.state)
        self.addCleanup(self.c.close)
        wait_frame_where(self.c, desktop_drawn)

    def settled(self, after, moving=False):
        """The first frame after `after` that stays the same for 300 ms (some
        views redraw on a timer with nothing changed); for a page that moves
        on its own, the frame 300 ms after the first new one."""
        frame = wait_frame_where(self.c, lambda f: f.number > after.number)
        deadline = time.monotonic() + 10
        while True:
            time.sleep(0.3)
            again = self.c.frame()
            if moving or again.digest == frame.digest:
                return again
            self.assertLess(time.monotonic(), deadline, "the frame does not settle")
            frame = again

    def test_every_module_page_by_digest_and_pixels(self):
        before = self.c.frame()
        self.c.ok("key up long")
        listing = self.settled(before)
        failures = []
        for position, (entry, name, digest) in enumerate(PAGES):
            self.c.ok("key ok short")
            page = self.settled(listing, moving=name in MOVING)
            if RECORD:
                write_pbm(os.path.join(RECORD, name + ".pbm"), page)
                print("%s %s" % (name, page.digest))
            else:
                failures += self.check(name, page, digest)
            self.c.ok("key back short")
            if name == "loading":
                # It takes every key, Back too, and leaves on its own.
                time.sleep(0.2)
                self.assertNotEqual(self.c.frame().digest, listing.digest)
                wait_frame_where(self.c, lambda f: f.digest == listing.digest, timeout=10)
            listing = self.settled(page)
            self.assertEqual(self.c.frame().digest, listing.digest)
            self.c.ok("key down short")
            listing = self.settled(listing)
        self.assertEqual(failures, [])
        # Back on the list leaves the gallery for the desktop.
        self.c.ok("key back short")
        wait_frame_where(self.c, desktop_drawn)

    def test_file_picker_returns_the_chosen_path(self):
        folder = os.path.join(self.sim.state, "sd", "gallery")
        os.makedirs(folder)
        with open(os.path.join(folder, "only.txt"), "w") as f:
            f.write("planted by the test\n")
        before = self.c.frame()
        self.c.ok("key up long")
        listing = self.settled(before)
        self.c.ok("key up short")  # from the first entry round to the last: the picker
        listing = self.settled(listing)
        self.c.ok("key ok short")
        picker = self.settled(listing, moving=True)
        # ". ." selected on top, the planted file below it.
        self.assertTrue(all(picker.pixel(x, 3) for x in range(3, 120)), "the back entry is selected")
        self.assertGreater(picker.dark(15, 16, 110, 26), 10, "the file's name")
        self.c.ok("key down short")
        self.c.ok("key ok short")
        self.sim.wait_for(r"\[ModuleGallery\] File chosen: /ext/gallery/only.txt", timeout=10)
        shown = self.settled(picker)
        self.assertGreater(shown.dark(0, 0, 128, 12), 20, "the answer's header")
        self.assertGreater(shown.dark(0, 24, 128, 40), 20, "the chosen path")
        self.c.ok("key ok short")
        back = self.settled(shown)
        self.assertEqual(back.digest, listing.digest, "back on the list, at the picker")

    def check(self, name, frame, digest):
        golden = read_pbm(os.path.join(GOLDEN, name + ".pbm"))
        problems = []
        bad = differing(frame, golden, MOVING.get(name))
        if bad:
            actual = os.path.join(tempfile.gettempdir(), "gallery_%s.pbm" % name)
            write_pbm(actual, frame)
            problems.append("%s: %d pixels differ, first %s; actual in %s" % (name, len(bad), bad[:4], actual))
        if name in MOVING:
            # What moves still shows something.
            x0, y0, x1, y1 = MOVING[name]
            if frame.dark(x0, y0, x1, y1) == 0:
                problems.append("%s: nothing drawn where the content moves" % name)
        elif digest and frame.digest != DIGESTS.get(name):
            problems.append("%s: digest %s, expected %s" % (name, frame.digest, DIGESTS.get(name)))
        return problems


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--record", help="write each page's frame to this folder and print its digest")
    args, rest = parser.parse_known_args()
    BINARY = os.path.abspath(args.sim)
    RECORD = args.record
    with open(os.path.join(GOLDEN, "digests.txt")) if not RECORD else open(os.devnull) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                key, value = line.split()
                DIGESTS[key] = value
    unittest.main(argv=[sys.argv[0], *rest])
