"""Boots the simulator in a private state folder and reads its serial log.

Importing this module also arms a watchdog on every unittest test: a test
that runs longer than NIMBAL_TEST_WATCHDOG seconds (60 by default, or the
test class's `watchdog_seconds`) prints the task list of each simulator still
running, stops them and ends the test process with a failure, so CI sees
which test hung and where the firmware was instead of waiting for its own
timeout."""
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ANSI = re.compile(r"\x1b\[[0-9;]*m")
LINE = re.compile(r"^(\d+) \[([ EWIDT])\]\[([^\]]*)\] (.*)$")


WATCHDOG_SECONDS = float(os.environ.get("NIMBAL_TEST_WATCHDOG", "60"))
# Simulators started and not yet stopped, for the watchdog.
_running = set()


def control_request(state, line, timeout=2.0):
    """One request on the simulator's control channel; the reply line."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(os.path.join(state, "control"))
        s.sendall(line.encode() + b"\n")
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    return reply.decode("utf-8", "replace").strip()


def _report_hang(test_id, limit):
    out = sys.stderr
    out.write("\nwatchdog: %s did not finish within %g s\n" % (test_id, limit))
    for sim in list(_running):
        out.write("simulator (pid %d) tasks:\n" % sim.proc.pid)
        try:
            reply = control_request(sim.state, "tasks")
            tasks = reply[len("ok "):].split("; ") if reply.startswith("ok ") else [reply]
        except OSError as e:
            tasks = ["no answer on the control channel: %s" % e]
        for task in tasks:
            out.write("  %s\n" % task)
        out.write("last log lines:\n")
        for line in list(sim.lines)[-15:]:
            out.write("  %s\n" % line)
        sim.proc.kill()
        sim.proc.wait()
        if sim.own_state:
            shutil.rmtree(sim.state, ignore_errors=True)
    out.write("FAIL: %s (watchdog)\n" % test_id)
    out.flush()
    # The test's own thread may be stuck anywhere: the process ends here.
    os._exit(1)


_unwatched_run = unittest.TestCase.run


def _watched_run(self, result=None):
    limit = float(getattr(self, "watchdog_seconds", WATCHDOG_SECONDS))
    timer = threading.Timer(limit, _report_hang, (self.id(), limit))
    timer.daemon = True
    timer.start()
    try:
        return _unwatched_run(self, result)
    finally:
        timer.cancel()


unittest.TestCase.run = _watched_run


class Simulator:
    def __init__(self, binary, *args, state=None):
        self.binary = binary
        self.own_state = state is None
        self.state = state or tempfile.mkdtemp(prefix="nimbal-sys-")
        self.args = ["--state", self.state, "--headless", *args]
        self.proc = None
        self.lines = []
        self._buf = b""

    def start(self):
        self.proc = subprocess.Popen([self.binary, *self.args], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        _running.add(self)
        return self

    def _read(self, timeout):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            return False
        chunk = os.read(self.proc.stdout.fileno(), 65536)
        if not chunk:
            return False
        self._buf += chunk
        while b"\n" in self._buf:
            raw, self._buf = self._buf.split(b"\n", 1)
            self.lines.append(ANSI.sub("", raw.decode("utf-8", "replace")).rstrip("\r"))
        return True

    def wait_for(self, pattern, timeout=15.0, start=0):
        """Returns the index of the first line from `start` matching `pattern`."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        index = start
        while True:
            while index < len(self.lines):
                if rx.search(self.lines[index]):
                    return index
                index += 1
            left = deadline - time.monotonic()
            if left <= 0 or (not self._read(left) and self.proc.poll() is not None):
                raise AssertionError("no line matching %r; log:\n%s" % (pattern, "\n".join(self.lines[-60:])))

    @staticmethod
    def parse(line):
        """(tick, level letter, tag, message) of a log line, or None."""
        m = LINE.match(line)
        return (int(m.group(1)), m.group(2), m.group(3), m.group(4)) if m else None

    def stop(self):
        _running.discard(self)
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.proc.stdout.close()
        if self.own_state:
            shutil.rmtree(self.state, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
