"""System tests of the USB serial link: the simulator's CDC port on TCP
(--cli-tcp) and on its pseudo-terminal, driven as a terminal would."""
import argparse
import os
import select
import shutil
import socket
import stat
import sys
import tempfile
import time
import unittest
from unittest import mock

import simulator
from simulator import Simulator
from tcp_shell import Link

BINARY = None
PROMPT = b">: "


class CliLink(unittest.TestCase):
    def setUp(self):
        self.sim = Simulator(BINARY, "--log-level", "debug", cli_tcp=True).start()
        self.port = self.sim.cli_port
        self.addCleanup(self.sim.stop)
        self.sim.wait_for(r"USB serial port on TCP: 127\.0\.0\.1:%d" % self.port)
        self.sim.wait_for(r"\[D\]\[CliVcp\] Enabling")

    def connect(self, **kw):
        term = Link(self.port, **kw)
        self.addCleanup(term.close)
        return term

    def test_a_terminal_gets_a_shell_and_bytes_flow_both_ways(self):
        start = len(self.sim.lines)
        term = self.connect()
        self.sim.wait_for(r"\[D\]\[CliVcp\] Connected$", start=start)
        motd = term.read_until(PROMPT)
        self.assertIn(b"Welcome to Nimbal", motd)
        # Longer than one packet each way: typed bytes come back as echo.
        line = b"?" + b" " * 150
        term.send(line + b"\r")
        reply = term.read_until(PROMPT)
        self.assertTrue(reply.startswith(line), reply[:200])
        self.assertIn(b"help", reply)

    def test_disconnect_ends_the_shell_and_a_reconnect_gets_a_fresh_one(self):
        for round_ in range(3):
            with self.subTest(round=round_):
                start = len(self.sim.lines)
                term = Link(self.port)
                self.sim.wait_for(r"\[D\]\[CliVcp\] Connected$", start=start)
                self.assertIn(b"Welcome to Nimbal", term.read_until(PROMPT))
                term.close()
                self.sim.wait_for(r"\[D\]\[CliVcp\] Disconnected$", start=start)
        self.assertIsNone(self.sim.proc.poll())

    def test_one_terminal_at_a_time_the_next_is_turned_away_with_a_reason(self):
        first = self.connect()
        first.read_until(PROMPT)
        second = self.connect()
        second.read_until(b"busy: another client is connected\r\n", timeout=2)
        ready, _, _ = select.select([second.sock], [], [], 2)
        self.assertTrue(ready and second.sock.recv(100) == b"", "the turned-away terminal stays open")
        # The first keeps its shell.
        first.send(b"?\r")
        first.read_until(PROMPT)
        first.close()
        self.assertIn(b"Welcome to Nimbal", self.connect().read_until(PROMPT))

    def test_a_terminal_that_stops_reading_does_not_stop_the_system(self):
        stuck = self.connect(rcvbuf=4096)
        stuck.read_until(PROMPT)
        # Far more output than the socket buffers hold, never read.
        for _ in range(100):
            stuck.send(b"?\r")
        time.sleep(2.0)
        start = len(self.sim.lines)
        stuck.close()
        self.sim.wait_for(r"\[D\]\[CliVcp\] Disconnected$", start=start, timeout=5)
        term = self.connect()
        self.assertIn(b"Welcome to Nimbal", term.read_until(PROMPT))
        term.send(b"?\r")
        term.read_until(PROMPT)
        self.assertIsNone(self.sim.proc.poll())

    def test_the_pseudo_terminal_is_linked_in_the_state_folder(self):
        link = os.path.join(self.sim.state, "serial")
        self.sim.wait_for(r"USB serial port: %s$" % link)
        self.assertTrue(os.readlink(link).startswith("/dev/pts/"))
        start = len(self.sim.lines)
        fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
        try:
            self.sim.wait_for(r"\[D\]\[CliVcp\] Connected$", start=start)
            received = b""
            deadline = time.monotonic() + 10
            while PROMPT not in received and time.monotonic() < deadline:
                ready, _, _ = select.select([fd], [], [], 0.5)
                if ready:
                    received += os.read(fd, 4096)
            self.assertIn(b"Welcome to Nimbal", received)
        finally:
            os.close(fd)
        self.sim.wait_for(r"\[D\]\[CliVcp\] Disconnected$", start=start)


class SpecialBoot(unittest.TestCase):
    def test_service_stays_off_outside_the_normal_boot_mode(self):
        with Simulator(BINARY, "--boot-mode", "post-update", "--log-level", "debug") as sim:
            sim.wait_for(r"\[W\]\[CliVcp\] Skipping start in special boot mode")


class TakenPort(unittest.TestCase):
    def test_a_port_taken_before_the_simulator_binds_it_gives_a_start_on_another(self):
        # Another process holds the first port picked, as a parallel test can
        # between the pick and the bind.
        held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(held.close)
        held.bind(("127.0.0.1", 0))
        held.listen()
        taken = held.getsockname()[1]
        state = tempfile.mkdtemp(prefix="nimbal-taken-")
        self.addCleanup(shutil.rmtree, state, True)
        with open(os.path.join(state, "kept"), "w") as f:
            f.write("mine")
        os.mkfifo(os.path.join(state, "kept.fifo"))
        picks = iter([taken])
        real = simulator.free_port
        with mock.patch.object(simulator, "free_port", lambda: next(picks, None) or real()):
            sim = Simulator(BINARY, state=state, cli_tcp=True).start()
        self.addCleanup(sim.stop)
        self.assertNotEqual(sim.cli_port, taken)
        self.assertFalse([l for l in sim.lines if "cannot listen" in l], "the second start logs afresh")
        term = Link(sim.cli_port)
        self.addCleanup(term.close)
        self.assertIn(b"Welcome to Nimbal", term.read_until(PROMPT))
        with open(os.path.join(state, "kept")) as f:
            self.assertEqual(f.read(), "mine")
        self.assertTrue(stat.S_ISFIFO(os.lstat(os.path.join(state, "kept.fifo")).st_mode))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    args, rest = parser.parse_known_args()
    BINARY = os.path.abspath(args.sim)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
