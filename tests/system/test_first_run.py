"""The first run as the README tells it: boot, connect with ./nimbal console
through a terminal, run a command, leave with Ctrl-]; stop the simulator with
each stop signal in each mode and find the serial link gone; the boot log and
the files a fresh state folder gets."""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import pexpect

from simulator import Simulator

BINARY = None
NIMBAL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "nimbal")
COLUMNS, ROWS = 140, 40


def poll(what, timeout=20.0, step=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = what()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting")
        time.sleep(step)


def ignore_interrupts():
    # What a shell does for a job it starts in the background.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGQUIT, signal.SIG_IGN)


class StateFolder(unittest.TestCase):
    def setUp(self):
        self.state = tempfile.mkdtemp(prefix="nimbal-first-")
        self.link = os.path.join(self.state, "serial")

    def tearDown(self):
        shutil.rmtree(self.state, ignore_errors=True)


class StopSignals(StateFolder):
    """Every stop signal ends the simulator through its exit path, in every mode."""

    def boot_headless(self, background):
        proc = subprocess.Popen([BINARY, "--state", self.state, "--headless"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                preexec_fn=ignore_interrupts if background else None)
        return proc, proc.pid

    def boot_screen(self, background):
        term = pexpect.spawn(BINARY, ["--state", self.state], dimensions=(ROWS, COLUMNS),
                             env=dict(os.environ, LANG="C.UTF-8"), preexec_fn=ignore_interrupts if background else None)
        return term, term.pid

    def wait_ended(self, handle, timeout=10.0):
        """The signal that ended the process, or None if it exited."""
        if isinstance(handle, subprocess.Popen):
            code = handle.wait(timeout)
            return -code if code < 0 else None
        handle.expect(pexpect.EOF, timeout=timeout)
        handle.close()
        return handle.signalstatus

    def test_each_signal_in_each_mode_removes_the_serial_link(self):
        for mode in ("headless", "screen"):
            for background in (False, True):
                for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                    with self.subTest(mode=mode, background=background, signal=sig.name):
                        boot = self.boot_headless if mode == "headless" else self.boot_screen
                        handle, pid = boot(background)
                        try:
                            poll(lambda: os.path.islink(self.link))
                            poll(lambda: os.path.exists(os.path.join(self.state, "sd.card")))
                            os.kill(pid, sig)
                            self.assertEqual(self.wait_ended(handle), sig, "ended by the signal itself")
                        finally:
                            if isinstance(handle, subprocess.Popen):
                                if handle.poll() is None:
                                    handle.kill()
                                    handle.wait()
                            elif handle.isalive():
                                handle.terminate(force=True)
                        self.assertFalse(os.path.lexists(self.link), "serial link left behind")
                        if mode == "screen":
                            shown = handle.before.decode("utf-8", "replace") if handle.before else ""
                            self.assertIn("\x1b[?1049l", shown, "alternate screen left")
                            self.assertIn("serial log is in", shown)

    def test_a_link_replaced_by_another_simulator_stays(self):
        sim = Simulator(BINARY, state=self.state).start()
        try:
            poll(lambda: os.path.islink(self.link))
            # A second simulator on the same folder took the name over.
            os.unlink(self.link)
            os.symlink("/dev/null", self.link)
        finally:
            sim.stop()
        self.assertEqual(os.readlink(self.link), "/dev/null")


class FreshStateFolder(StateFolder):
    def test_boot_log_and_files(self):
        proc = subprocess.Popen([BINARY, "--state", self.state, "--headless"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        raw = b""
        try:
            deadline = time.monotonic() + 20
            while b"Startup complete" not in raw and time.monotonic() < deadline:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                raw += chunk
        finally:
            proc.send_signal(signal.SIGINT)
            raw += proc.stdout.read()
            proc.wait(10)
            proc.stdout.close()
        text = raw.decode("utf-8", "replace")
        self.assertIn("Startup complete", text)
        # A pipe gets plain LF lines: no colour escapes, no carriage returns.
        self.assertNotIn("\x1b", text)
        self.assertNotIn("\r", text)
        self.assertRegex(text, r"(?m)^\d+ \[I\]\[RovaHalVersion\] Init OK$")
        self.assertRegex(text, r"(?m)^\d+ \[I\]\[RovaHalMemory\] SRAM2A: 0x[0-9a-f]+, \d+$")
        self.assertNotIn("0x0x", text)
        with open(os.path.join(self.state, "sd.card")) as f:
            card = f.read()
        self.assertRegex(card, r"(?m)^present: true$")
        self.assertRegex(card, r"(?m)^filesystem: FAT32$")

    def test_edited_card_descriptor_is_kept(self):
        with open(os.path.join(self.state, "sd.card"), "w") as f:
            f.write("present: false\n")
        with Simulator(BINARY, state=self.state) as sim:
            sim.wait_for(r"\[Nimbal\] Startup complete")
        with open(os.path.join(self.state, "sd.card")) as f:
            self.assertEqual(f.read(), "present: false\n")

    def test_screen_log_file_is_plain(self):
        term = pexpect.spawn(BINARY, ["--state", self.state], dimensions=(ROWS, COLUMNS),
                             env=dict(os.environ, LANG="C.UTF-8"))
        log = os.path.join(self.state, "log.txt")

        def text():
            if not os.path.exists(log):
                return ""
            with open(log, "rb") as f:
                return f.read().decode("utf-8", "replace")
        try:
            poll(lambda: "Startup complete" in text())
        finally:
            term.kill(signal.SIGTERM)
            term.expect(pexpect.EOF, timeout=10)
            term.close()
        self.assertNotIn("\x1b", text())
        self.assertNotIn("\r", text())
        self.assertIn("[I][RovaHalVersion] Init OK\n", text())


class ReadmeWalkThrough(StateFolder):
    def test_console_runs_a_command_and_leaves_with_ctrl_bracket(self):
        sim = Simulator(BINARY, state=self.state).start()
        try:
            sim.wait_for(r"\[Nimbal\] Startup complete")
            console = pexpect.spawn(NIMBAL, ["console", "--state", self.state], dimensions=(ROWS, COLUMNS),
                                    timeout=15)
            console.expect("Ctrl-] leaves")
            console.send("\r")
            console.expect(">: ")
            console.send("info device\r")
            # A fresh state folder holds a whole set of enclave keys.
            console.expect(r"enclave\.valid\s*: (\w+)\r")
            self.assertEqual(console.match.group(1), b"true")
            console.expect(">: ")
            console.send("\x1d")
            console.expect(pexpect.EOF)
            console.close()
            self.assertEqual(console.exitstatus, 0)
            self.assertTrue(os.path.islink(self.link), "the simulator keeps running")
        finally:
            sim.stop()
        self.assertFalse(os.path.lexists(self.link))

    def test_console_without_a_simulator_says_so(self):
        console = pexpect.spawn(NIMBAL, ["console", "--state", self.state], timeout=15)
        console.expect(pexpect.EOF)
        console.close()
        self.assertEqual(console.exitstatus, 1)
        self.assertIn(b"is the simulator running?", console.before)

    def test_console_over_tcp(self):
        with Simulator(BINARY, state=self.state, cli_tcp=True) as sim:
            port = sim.cli_port
            sim.wait_for(r"\[Nimbal\] Startup complete")
            console = pexpect.spawn(NIMBAL, ["console", "--tcp", str(port)], timeout=15)
            console.expect("Ctrl-] leaves")
            console.send("\r")
            console.expect(">: ")
            console.send("echo\r")  # echoes what follows until Ctrl-C
            console.send("abc")
            console.expect("abc")
            console.send("\x03")
            console.expect(">: ")
            console.send("\x1d")
            console.expect(pexpect.EOF)
            console.close()
            self.assertEqual(console.exitstatus, 0)
            # The simulator goes away under a connected console: it ends too.
            console = pexpect.spawn(NIMBAL, ["console", "--tcp", str(port)], timeout=15)
            console.expect("Ctrl-] leaves")
            sim.stop()
            console.expect("closed the port")
            console.expect(pexpect.EOF)
            console.close()
            self.assertEqual(console.exitstatus, 1)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    args, rest = parser.parse_known_args()
    BINARY = os.path.abspath(args.sim)
    unittest.main(argv=[sys.argv[0], *rest])
