"""System tests of the simulator's control channel: keys as button edges,
frames with their digests checked by hashlib and by pixels decoded here from
the page layout, the GUI demo driven through the channel only, scripts."""
import argparse
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from simulator import Simulator

BINARY = None


class Control:
    """One client of STATE/control (or of a TCP port)."""

    def __init__(self, state=None, port=None, timeout=20.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                if port:
                    self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
                else:
                    self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    self.sock.settimeout(10)
                    try:
                        self.sock.connect(os.path.join(state, "control"))
                    except OSError:
                        self.sock.close()
                        raise
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.file = self.sock.makefile("rw", newline="\n")

    def request(self, line):
        self.file.write(line + "\n")
        self.file.flush()
        reply = self.file.readline()
        assert reply.endswith("\n"), "no whole reply to %r" % line
        return reply.rstrip("\n")

    def ok(self, line):
        reply = self.request(line)
        assert reply == "ok" or reply.startswith("ok "), "%r -> %r" % (line, reply)
        return reply

    def frame(self, line="frame"):
        return Frame(self.ok(line))

    def close(self):
        self.file.close()
        self.sock.close()


class Frame:
    """A frame reply: number, digest, bytes and pixels (page layout decoded here)."""

    def __init__(self, reply):
        parts = reply.split(" ")
        assert len(parts) == 4 and parts[0] == "ok", reply[:80]
        self.number = int(parts[1])
        self.digest = parts[2]
        self.data = bytes.fromhex(parts[3])
        assert len(self.data) == 1024
        assert hashlib.sha256(self.data).hexdigest() == self.digest, "digest of the bytes sent"

    def pixel(self, x, y):
        return (self.data[(y // 8) * 128 + x] >> (y % 8)) & 1 == 1

    def row(self, y, x0=0, x1=128):
        return [self.pixel(x, y) for x in range(x0, x1)]

    def dark(self, x0, y0, x1, y1):
        return sum(self.pixel(x, y) for y in range(y0, y1) for x in range(x0, x1))


def wait_frame_where(control, test, timeout=10.0):
    """The first frame for which test(frame) holds."""
    deadline = time.monotonic() + timeout
    frame = control.frame()
    while not test(frame):
        if time.monotonic() > deadline:
            raise AssertionError("no such frame; last %d" % frame.number)
        reply = control.request("wait-frame %d 500" % frame.number)
        if reply != "error: timeout":
            frame = Frame(reply)
    return frame


def desktop_drawn(frame):
    # The start-up picture's name under the status bar.
    return frame.dark(20, 14, 108, 26) > 30


def window_drawn(frame):
    # The demo's window: a frame around 0,13 128x51.
    return all(frame.row(13)) and all(frame.pixel(0, y) for y in range(13, 64))


class ControlChannel(unittest.TestCase):
    def boot(self, *args, **options):
        self.sim = Simulator(BINARY, *args, **options).start()
        self.addCleanup(self.sim.stop)
        control = Control(self.sim.state)
        self.addCleanup(control.close)
        return control

    def test_demo_through_keys_and_frames_only(self):
        c = self.boot()
        desktop = wait_frame_where(c, desktop_drawn)
        self.assertEqual(desktop.dark(8, 14, 40, 26), 0, "no crash report")

        c.ok("key ok long")
        counter = wait_frame_where(c, window_drawn)
        self.assertGreater(counter.number, desktop.number)

        c.ok("key up short")
        c.ok("key up short")
        up = wait_frame_where(c, lambda f: f.digest != counter.digest)
        self.assertTrue(window_drawn(up))
        c.ok("key down short")
        c.ok("key down short")
        back_at_zero = wait_frame_where(c, lambda f: f.digest == counter.digest)
        self.assertGreater(back_at_zero.number, up.number)

        c.ok("key ok short")
        # The result scene: a rounded frame, so its corner pixel is clear.
        result = wait_frame_where(c, lambda f: not f.pixel(0, 13) and f.pixel(3, 13))
        c.ok("key back short")
        wait_frame_where(c, lambda f: f.digest == counter.digest)
        c.ok("key back short")
        # Leaving the demo shows the desktop again, as the OK gesture left it.
        home = wait_frame_where(c, lambda f: desktop_drawn(f) and not window_drawn(f))
        self.assertNotEqual(home.digest, result.digest)
        again = c.frame()
        self.assertEqual(again.digest, home.digest, "nothing moves once the demo is gone")

    def test_key_replies_after_the_input_service_took_the_release(self):
        c = self.boot("--log-level", "debug")
        wait_frame_where(c, desktop_drawn)
        c.ok("key left short")
        # The reply came after the Release: the log already shows it in order.
        line = self.sim.wait_for(r"\[DesktopSrv\] Input Left Release", timeout=5)
        short = self.sim.wait_for(r"\[DesktopSrv\] Input Left Short", timeout=5)
        self.assertLess(short, line)
        c.ok("key right long")
        start = self.sim.wait_for(r"Input Right Press")
        self.sim.wait_for(r"Input Right Release", start=start)
        kinds = [l.split("Input Right ")[1] for l in self.sim.lines[start:] if "Input Right " in l]
        self.assertEqual(kinds, ["Press", "Long", "Release"])
        c.ok("key down press")
        c.ok("key down release")
        c.ok("key back hold 700")
        start = self.sim.wait_for(r"Input Back Press")
        self.sim.wait_for(r"Input Back Release", start=start)
        kinds = [l.split("Input Back ")[1] for l in self.sim.lines[start:] if "Input Back " in l]
        self.assertEqual(kinds[:2], ["Press", "Long"])
        self.assertIn("Repeat", kinds)

    def test_requests_and_errors(self):
        c = self.boot()
        first = wait_frame_where(c, desktop_drawn)
        cases = [
            ("bogus", "error: unknown command bogus"),
            ("", "error: empty request"),
            ("key", "error: key takes up, down, left, right, ok or back"),
            ("key ok", "error: key ACTION is press, release, short, long or hold MS (1-60000)"),
            ("key ok hold 0", "error: key ACTION is press, release, short, long or hold MS (1-60000)"),
            ("key ok tap", "error: key ACTION is press, release, short, long or hold MS (1-60000)"),
            ("frame 1", "error: frame takes no arguments"),
            ("wait-frame x", "error: wait-frame takes [AFTER] [MS]"),
            ("wait-frame 1 2 3", "error: wait-frame takes [AFTER] [MS]"),
            ("wait-frame 4000000 20", "error: timeout"),
            ("expect-frame abc", "error: expect-frame takes a SHA-256 digest in lower-case hex"),
            ("sleep", "error: sleep takes milliseconds (0-600000)"),
            ("x" * 5000, "error: line too long"),
        ]
        for line, reply in cases:
            self.assertEqual(c.request(line), reply, line[:40])
        # AFTER below the current counter answers at once with the current frame.
        self.assertEqual(c.frame("wait-frame 0").number, c.frame().number)
        self.assertGreaterEqual(c.frame().number, first.number)

        # Several clients at once, each with its own replies.
        other = Control(self.sim.state)
        self.addCleanup(other.close)
        other.file.write("frame\n")
        other.file.flush()
        self.assertEqual(c.request("sleep 1"), "ok")
        self.assertTrue(other.file.readline().startswith("ok "))

    def test_screenshots_and_tcp_confinement(self):
        out = tempfile.mkdtemp(prefix="nimbal-ctl-")
        self.addCleanup(shutil.rmtree, out, True)
        c = self.boot(control_tcp=True)
        wait_frame_where(c, desktop_drawn)
        shot = os.path.join(out, "shot.png")
        c.ok("screenshot " + shot)
        with open(shot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        tcp = Control(port=self.sim.control_port)
        self.addCleanup(tcp.close)
        refused = "error: over TCP a screenshot goes to a relative path in the state folder"
        for path in (os.path.join(out, "tcp.png"), "../escape.png", "a/../../b.png"):
            self.assertEqual(tcp.request("screenshot " + path), refused)
        self.assertFalse(os.path.exists(os.path.join(out, "tcp.png")))
        tcp.ok("screenshot tcp.png")
        self.assertTrue(os.path.exists(os.path.join(self.sim.state, "tcp.png")))
        self.assertEqual(len(tcp.frame().digest), 64)


class CrashReport(unittest.TestCase):
    def test_desktop_view_port_shows_the_crash_after_the_restart(self):
        sim = Simulator(BINARY, "--inject-fault", "GuiSrv:check").start()
        self.addCleanup(sim.stop)
        sim.wait_for(r"Nimbal crashed and was rebooted: rova_check failed")
        c = Control(sim.state)
        self.addCleanup(c.close)
        # "Nimbal crashed" reaches further left than the plain name does.
        crashed = wait_frame_where(c, lambda f: desktop_drawn(f) and f.dark(8, 14, 40, 26) > 10)
        # The message itself on the line below.
        self.assertGreater(crashed.dark(4, 27, 124, 37), 20)


class FrameFiles(unittest.TestCase):
    def test_every_committed_frame_is_written_once(self):
        from test_screen import read_png, is_dark
        out = tempfile.mkdtemp(prefix="nimbal-frames-")
        self.addCleanup(shutil.rmtree, out, True)
        frames = os.path.join(out, "frames")
        sim = Simulator(BINARY, "--frames-dir", frames).start()
        self.addCleanup(sim.stop)
        c = Control(sim.state)
        self.addCleanup(c.close)
        wait_frame_where(c, desktop_drawn)
        for line in ("key ok long", "key up short", "key up short", "key ok short", "key back short"):
            c.ok(line)
        # Redraws may still follow the keys and the files lag the frames: count
        # once the frame number holds still around a listing that has caught up.
        deadline = time.monotonic() + 10
        while True:
            last = c.frame()
            names = sorted(n for n in os.listdir(frames) if n.endswith(".png"))
            if (len(names) == last.number and c.frame().number == last.number) or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(len(names), last.number, "one file per committed frame")
        width, height, rows = read_png(os.path.join(frames, names[-1]))
        self.assertEqual((width, height), (512, 256))
        for y in range(64):
            for x in range(128):
                self.assertEqual(is_dark(rows[y * 4][x * 4]), last.pixel(x, y), (x, y))


class Scripts(unittest.TestCase):
    def run_script(self, text, *extra):
        folder = tempfile.mkdtemp(prefix="nimbal-script-")
        self.addCleanup(shutil.rmtree, folder, True)
        script = os.path.join(folder, "case.txt")
        with open(script, "w") as f:
            f.write(text)
        proc = subprocess.run([BINARY, "--headless", "--state", os.path.join(folder, "state"), "--script", script,
                               *extra], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        return proc.returncode, proc.stdout.decode("utf-8", "replace"), folder

    def test_failing_line_reports_digests_and_writes_the_frame(self):
        wrong = "0" * 64
        code, out, folder = self.run_script("# wait for the desktop\nwait-frame 0 5000\n\nsleep 200\n"
                                            "expect-frame %s\nkey ok short\n" % wrong, "--exit-after-script")
        self.assertEqual(code, 1, out[-400:])
        self.assertIn("case.txt:5: expect-frame %s: error: frame " % wrong, out)
        self.assertRegex(out, r"differs: expected 0{64}, actual [0-9a-f]{64}")
        png = os.path.join(folder, "case.txt.line5.png")
        with open(png, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_passing_script_exits_with_zero(self):
        code, out, _ = self.run_script("wait-frame 0 5000\nkey ok short   # a comment\nsleep 10\n",
                                       "--exit-after-script")
        self.assertEqual(code, 0, out[-400:])
        self.assertIn("done", out)

    def test_exit_after_script_needs_a_script(self):
        proc = subprocess.run([BINARY, "--headless", "--exit-after-script"], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=30)
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn(b"--exit-after-script needs --script", proc.stdout)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    args, rest = parser.parse_known_args()
    BINARY = os.path.abspath(args.sim)
    unittest.main(argv=[sys.argv[0], *rest])
