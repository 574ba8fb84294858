"""System tests of the board's outputs: the simulator is driven through its
control channel and serial shell, and its LED, backlight and motor are read
back with the control channel's `outputs` and `outputs-log`."""
import argparse
import os
import shutil
import socket
import struct
import sys
import tempfile
import time
import unittest

from simulator import Simulator
from test_control import Control

BINARY = None
PROMPT = b"\r\n>: "


def settings_image(display_off_delay_ms):
    # version, pad, display, led, volume (floats), delay, contrast, vibro, pad
    return struct.pack("<B3xfffIbB2x", 2, 1.0, 1.0, 1.0, display_off_delay_ms, 0, 1)


def outputs(control):
    reply = control.ok("outputs")
    return dict(field.split("=", 1) for field in reply.split()[1:])


def wait_outputs(control, key, value, timeout=15.0):
    deadline = time.monotonic() + timeout
    while True:
        state = outputs(control)
        if state[key] == value:
            return state
        if time.monotonic() > deadline:
            raise AssertionError("%s never became %s: %s" % (key, value, state))
        time.sleep(0.05)


def log_changes(control, since=0):
    """(next serial, [(tick, name, value)]) of the outputs log."""
    fields = control.ok("outputs-log %d" % since).split()[1:]
    changes = []
    for field in fields[1:]:
        tick, change = field.split(":", 1)
        name, value = change.split("=", 1)
        changes.append((int(tick), name, int(value)))
    return int(fields[0]), changes


def wait_quiet(control, quiet=0.5, timeout=15.0):
    """Waits until the outputs log has had no change for `quiet` seconds, so
    the boot's own LED signals (the card mount's flashes) are over."""
    deadline = time.monotonic() + timeout
    serial, _ = log_changes(control)
    still_since = time.monotonic()
    while time.monotonic() - still_since < quiet:
        if time.monotonic() > deadline:
            raise AssertionError("the outputs never settled")
        time.sleep(0.05)
        now, _ = log_changes(control, serial)
        if now != serial:
            serial, still_since = now, time.monotonic()


class Outputs(unittest.TestCase):
    def setUp(self):
        self.state = tempfile.mkdtemp(prefix="nimbal-outputs-")
        self.addCleanup(shutil.rmtree, self.state, True)
        # A short backlight delay from the card, so the timeout shows quickly.
        os.makedirs(os.path.join(self.state, "sd", ".int"))
        with open(os.path.join(self.state, "sd", ".int", ".notification.settings"), "wb") as f:
            f.write(settings_image(1500))
        self.sim = Simulator(BINARY, state=self.state, cli_tcp=True).start()
        self.port = self.sim.cli_port
        self.addCleanup(self.sim.stop)
        self.sim.wait_for(r"Startup complete")
        self.control = Control(self.state)
        self.addCleanup(self.control.close)

    def test_key_press_lights_the_backlight_until_its_timeout(self):
        wait_outputs(self.control, "backlight", "0")
        since, _ = log_changes(self.control)
        self.control.ok("key ok short")
        wait_outputs(self.control, "backlight", "255")
        wait_outputs(self.control, "backlight", "0")
        _, changes = log_changes(self.control, since)
        backlight = [(tick, value) for tick, name, value in changes if name == "backlight"]
        self.assertEqual([value for _, value in backlight], [255, 0], changes)
        # The timer runs from the last key event, so never less than the delay.
        self.assertGreaterEqual(backlight[1][0] - backlight[0][0], 1500)

    def test_led_and_vibro_commands_over_the_shell(self):
        self.sim.wait_for(r"USB serial port on TCP: 127\.0\.0\.1:%d" % self.port)
        self.sim.wait_for(r"card mounted")
        wait_quiet(self.control)
        deadline = time.monotonic() + 15
        while True:
            try:
                shell = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.addCleanup(shell.close)
        received = b""

        def read_until(pattern, start):
            nonlocal received
            while True:
                at = received.find(pattern, start)
                if at >= 0:
                    return at + len(pattern)
                chunk = shell.recv(4096)
                self.assertTrue(chunk, "the shell closed the connection")
                received += chunk

        # A command is done once its echo is followed by a new prompt; a prompt
        # alone may be the one left over from the line before.
        def run(line):
            start = len(received)
            shell.sendall(line + b"\r")
            read_until(PROMPT, read_until(line + b"\r\n", start))

        read_until(PROMPT, 0)
        run(b"led r 255")
        self.assertEqual(outputs(self.control)["led"], "255,0,0")
        run(b"led b 0x20")
        self.assertEqual(outputs(self.control)["led"], "255,0,32")
        run(b"vibro 1")
        self.assertEqual(outputs(self.control)["vibro"], "1")
        run(b"vibro 0")
        self.assertEqual(outputs(self.control)["vibro"], "0")
        run(b"led r 0")
        self.assertEqual(outputs(self.control)["led"], "0,0,32")

    def test_outputs_log_refuses_a_bad_since(self):
        self.assertTrue(self.control.request("outputs-log x").startswith("error: "))
        self.assertTrue(self.control.request("outputs 1").startswith("error: "))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    args, rest = parser.parse_known_args()
    BINARY = args.sim
    import test_control
    test_control.BINARY = BINARY
    unittest.main(argv=[sys.argv[0]] + rest)
