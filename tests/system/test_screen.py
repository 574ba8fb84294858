"""System tests of the simulator's screen: the picture in a terminal (run in
tmux), keys reaching the firmware, the terminal given back, PNG screenshots."""
import argparse
import os
import re
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

from simulator import Simulator

BINARY = None
BLOCKS = set("\u2580\u2584\u2588")
COLUMNS, ROWS = 140, 40


def poll(what, timeout=20.0, step=0.05):
    """Returns what() once it is truthy; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = what()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting")
        time.sleep(step)


def read_png(path):
    """(width, height, rows of RGB tuples) of an 8-bit RGB PNG, with zlib only."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        crc, = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(kind + body) & 0xFFFFFFFF == crc, "bad chunk CRC"
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert (depth, colour, interlace) == (8, 2, 0), header
    raw = zlib.decompress(idat)
    stride, bpp = width * 3, 3
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        rows.append([tuple(line[i:i + 3]) for i in range(0, stride, 3)])
        prev = line
    return width, height, rows


def is_dark(rgb):
    return sum(rgb) < 3 * 128


class Tmux:
    """One simulator in a private tmux server, its pane read as text."""

    def __init__(self, state, *args, wrapper=None):
        self.socket = "nimbal-screen-%d-%d" % (os.getpid(), int(time.monotonic() * 1000))
        self.state = state
        sim = " ".join(shlex.quote(a) for a in [BINARY, "--state", state, *args])
        script = wrapper(sim) if wrapper else sim + "; sleep 600"
        self.tmux("new-session", "-d", "-x", str(COLUMNS), "-y", str(ROWS),
                  "env LANG=C.UTF-8 bash -c %s" % shlex.quote(script))

    def tmux(self, *args):
        return subprocess.run(["tmux", "-u", "-f", "/dev/null", "-L", self.socket, *args],
                              check=True, capture_output=True, text=True).stdout

    def pane(self):
        return self.tmux("capture-pane", "-p", "-t", "0").split("\n")

    def picture(self):
        """The 32 picture rows, once the pane shows them."""
        rows = self.pane()[:32]
        return rows if any(BLOCKS & set(r) for r in rows) else None

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "0", *keys)

    def log(self):
        path = os.path.join(self.state, "log.txt")
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            return re.sub(r"\x1b\[[0-9;]*m", "", f.read().decode("utf-8", "replace"))

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)


class TerminalScreen(unittest.TestCase):
    def setUp(self):
        self.state = tempfile.mkdtemp(prefix="nimbal-screen-")
        self.session = None

    def tearDown(self):
        if self.session:
            self.session.close()
        shutil.rmtree(self.state, ignore_errors=True)

    def test_keys_reach_the_firmware_and_change_the_picture(self):
        self.session = s = Tmux(self.state, "--log-level", "debug")
        poll(s.picture)
        help_line = s.pane()[32]
        self.assertIn("Enter: OK", help_line)
        # The start-up picture is up once the desktop drew it.
        poll(lambda: "Startup complete" in s.log())
        # The desktop's view port joins the status bar a moment later.
        before = poll(lambda: (lambda p: p if p and BLOCKS & set("".join(p[8:14])) else None)(s.picture()))

        # The buttons are armed shortly after start: press until one counts
        # (Right: OK would open the main menu over the picture).
        def pressed():
            s.keys("Right")
            try:
                return poll(lambda: "[D][DesktopSrv] Input Right Press" in s.log(), timeout=2.0)
            except AssertionError:
                return False
        poll(pressed, timeout=20.0)
        poll(lambda: "Input Right Release" in s.log()[s.log().index("Input Right Press"):])
        log = s.log()
        log = log[log.index("Input Right Press"):]
        self.assertLess(log.index("Input Right Press"), log.index("Input Right Short"))
        self.assertLess(log.index("Input Right Short"), log.index("Input Right Release"))
        after = poll(lambda: (lambda p: p if p and p != before else None)(s.picture()))
        # Under the status bar (whose card icon may come later) only the key line changes.
        self.assertEqual(before[7:20], after[7:20], "only the key line of the picture changes")
        self.assertIn("key: Right", s.pane()[33])

        # Shift+arrow is a long press: Long, and no Short.
        s.keys("S-Up")
        poll(lambda: "Input Up Release" in s.log())
        up = [l for l in s.log().splitlines() if "Input Up" in l]
        self.assertEqual([l.split("Input Up ")[1] for l in up], ["Press", "Long", "Release"])
        # The log went to the file, not over the picture.
        self.assertFalse(any("Startup complete" in r for r in s.pane()))

    def test_terminal_is_given_back_after_a_restart_and_ctrl_c(self):
        saved = os.path.join(self.state, "stty")

        def wrapper(sim):
            return ("trap true INT; stty -g > {0}.before; {1}; echo $? > {0}.rc; stty -g > {0}.after; "
                    "sleep 600").format(shlex.quote(saved), sim)

        # The desktop fails once at start: the simulator restarts itself in
        # the same terminal, with the terminal still in its own mode.
        self.session = s = Tmux(self.state, "--inject-fault", "DesktopSrv:check", wrapper=wrapper)
        poll(lambda: "Nimbal crashed and was rebooted" in s.log())
        poll(s.picture)
        s.keys("C-c")
        poll(lambda: os.path.exists(saved + ".after"))
        with open(saved + ".before") as f, open(saved + ".after") as g:
            self.assertEqual(f.read(), g.read(), "terminal settings restored")
        with open(saved + ".rc") as f:
            self.assertEqual(f.read().strip(), str(128 + signal.SIGINT))
        pane = poll(lambda: (lambda p: p if any("serial log is in" in l for l in p) else None)(s.pane()))
        self.assertFalse(any(BLOCKS & set(r) for r in pane), "the normal screen is back")


class Screenshots(unittest.TestCase):
    def check_picture(self, path):
        width, height, rows = read_png(path)
        self.assertEqual((width, height), (512, 256))
        dark = sum(1 for row in rows for p in row if is_dark(p))
        self.assertGreater(dark, 0, "the start-up picture shows")
        self.assertGreater(width * height - dark, width * height // 2, "light background")
        # Every screen pixel is a 4x4 block.
        for y in range(0, height, 4):
            for x in range(0, width, 4):
                block = {rows[y + dy][x + dx] for dy in range(4) for dx in range(4)}
                self.assertEqual(len(block), 1, (x, y))
        background = rows[128][4]
        self.assertGreater(background[0], background[2], "orange-ish, not grey")
        return rows

    def test_screenshot_flag_and_signal_and_frames(self):
        out = tempfile.mkdtemp(prefix="nimbal-shot-")
        try:
            shot = os.path.join(out, "boot.png")
            frames = os.path.join(out, "frames")
            with Simulator(BINARY, "--screenshot", shot, "--frames-dir", frames) as sim:
                sim.wait_for(r"Startup complete")
                poll(lambda: os.path.exists(shot))
                first = self.check_picture(shot)

                # Every committed frame is a file, in order: the first one that
                # shows anything is the --screenshot.
                names = poll(lambda: sorted(n for n in os.listdir(frames) if n.endswith(".png")))
                self.assertTrue(all(re.fullmatch(r"frame-\d{6}\.png", n) for n in names), names)
                self.assertEqual(read_png(os.path.join(frames, names[0]))[2], first)

                # Once the picture stands still, a screenshot on request is the
                # last frame: asked again while a redraw or its file comes late.
                taken = 0

                def on_request_is_last_frame():
                    nonlocal taken
                    taken += 1
                    sim.proc.send_signal(signal.SIGUSR1)
                    on_request = os.path.join(sim.state, "screenshot-%d.png" % taken)
                    poll(lambda: os.path.exists(on_request))
                    names = sorted(n for n in os.listdir(frames) if n.endswith(".png"))
                    return self.check_picture(on_request) == read_png(os.path.join(frames, names[-1]))[2]
                poll(on_request_is_last_frame, timeout=10.0)
                sim.proc.send_signal(signal.SIGUSR1)
                poll(lambda: os.path.exists(os.path.join(sim.state, "screenshot-%d.png" % (taken + 1))))
                self.assertIsNone(sim.proc.poll(), "the simulator keeps running")
        finally:
            shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    args, rest = parser.parse_known_args()
    BINARY = os.path.abspath(args.sim)
    unittest.main(argv=[sys.argv[0], *rest])
