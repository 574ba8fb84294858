"""System tests of what a client can throw at the shell over the TCP serial
port: one line far beyond any command, a megabyte of random bytes, and a
failing card that must not hold the welcome text."""
import argparse
import os
import random
import select
import shutil
import sys
import tempfile
import threading
import unittest

from simulator import Simulator
from test_cli_shell import EMPTY, Terminal
import test_cli_shell

BINARY = None
LINE_MAX = 4095
BELL = b"\x07"


class Reader(threading.Thread):
    """Drains the socket while the test writes, so neither side stalls the other."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock = sock
        self.data = bytearray()
        self.closed = False
        self.stop = False

    def run(self):
        while not self.stop:
            ready, _, _ = select.select([self.sock], [], [], 0.2)
            if not ready:
                continue
            try:
                chunk = self.sock.recv(1 << 16)
            except OSError:
                break
            if not chunk:
                self.closed = True
                break
            self.data += chunk


class ShellInput(unittest.TestCase):
    def boot(self, state=None):
        # Info level: nobody reads the log while the bytes flow, and a full pipe would stall the device.
        self.sim = Simulator(BINARY, "--log-level", "info", state=state, cli_tcp=True).start()
        self.port = self.sim.cli_port
        self.addCleanup(self.sim.stop)
        self.sim.wait_for(r"USB serial port on TCP: 127\.0\.0\.1:%d" % self.port)

    def connect(self):
        term = Terminal(self.port)
        self.addCleanup(term.close)
        term.wait(lambda: term.cursor_line() == EMPTY and term.cursor_x() == 3, "first prompt", timeout=30)
        return term

    def flood(self, term, data):
        """Sends `data` while another thread reads; returns what the shell printed."""
        reader = Reader(term.sock)
        reader.start()
        term.sock.sendall(data)
        # Ctrl+C ends whatever the bytes left half typed; the marker shows everything before it was read.
        term.sock.sendall(b"\x03")
        marker = b"^C\r\n>: "
        deadline = 120
        while deadline > 0 and not reader.data.endswith(marker) and not reader.closed:
            reader.join(0.5)
            deadline -= 0.5
        reader.stop = True
        reader.join()
        self.assertFalse(reader.closed, "the shell closed the connection")
        return bytes(reader.data)

    def assert_usable(self, term):
        out = term.run(b"uptime", timeout=30)
        self.assertIn(b"Uptime: ", out)
        self.assertIsNone(self.sim.proc.poll(), "the simulator keeps running")
        self.assertFalse([l for l in self.sim.lines if "CRASH" in l], "no crash in the log")

    def test_a_64_kib_line_rings_past_the_bound_and_runs_cut(self):
        self.boot()
        term = self.connect()
        out = self.flood(term, b"a" * 65536 + b"\r")
        self.assertEqual(out.count(b"a" * LINE_MAX), 2, "echoed once, then named in the error")
        self.assertNotIn(b"a" * (LINE_MAX + 1), out)
        self.assertEqual(out.count(BELL), 65536 - LINE_MAX)
        self.assertIn(b"could not find command `" + b"a" * LINE_MAX + b"`", out)
        self.assert_usable(term)

    def test_a_full_line_stays_editable(self):
        self.boot()
        term = self.connect()
        out = self.flood(term, b"x" * 5000 + b"\x7f" * LINE_MAX + b"uptime\r")
        self.assertEqual(out.count(BELL), 5000 - LINE_MAX)
        self.assertIn(b"Uptime: ", out)
        self.assert_usable(term)

    def test_a_megabyte_of_random_bytes_leaves_the_shell_usable(self):
        self.boot()
        term = self.connect()
        self.flood(term, random.Random(22).randbytes(1 << 20))
        self.assert_usable(term)

    def test_a_failing_card_does_not_hold_the_welcome_text(self):
        state = tempfile.mkdtemp(prefix="nimbal-sys-")
        self.addCleanup(shutil.rmtree, state, True)
        with open(os.path.join(state, "sd.card"), "w") as f:
            f.write("init: fail\n")
        self.boot(state)
        term = Terminal(self.port)
        self.addCleanup(term.close)
        term.wait(lambda: b"Welcome to Nimbal" in term.raw and term.cursor_line() == EMPTY, "welcome text", timeout=30)
        # Ten init cycles of a second each: the welcome text came before the storage gave up.
        while self.sim._read(0.1):
            pass
        self.assertFalse([l for l in self.sim.lines if "sd init error" in l], "\n".join(self.sim.lines[-30:]))
        # The card failing in the end changes nothing for the shell.
        self.sim.wait_for(r"sd init error", timeout=30)
        self.assert_usable(term)

    def test_plugin_files_on_the_card_never_hide_built_ins_and_fail_with_a_reason(self):
        state = tempfile.mkdtemp(prefix="nimbal-sys-")
        self.addCleanup(shutil.rmtree, state, True)
        plugins = os.path.join(state, "sd", "apps_data", "cli", "plugins")
        os.makedirs(plugins)
        for name in ("cli_help.nal", "cli_uptime.nal", "cli_hello.nal"):
            with open(os.path.join(plugins, name), "wb") as f:
                f.write(b"\x7fELF not really")
        self.boot(state)
        term = self.connect()
        self.assertIn(b"Uptime: ", term.run(b"uptime"))
        self.assertIn(b"Available commands:", term.run(b"help"))
        out = term.run(b"hello")
        self.assertIn(b"\x1b[31mfailed to load external command\x1b[0m: "
                      b"the plug-in file could not be loaded", out)
        self.assert_usable(term)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    args, rest = parser.parse_known_args()
    BINARY = args.sim
    test_cli_shell.BINARY = args.sim
    unittest.main(argv=[sys.argv[0]] + rest)
