"""Boots the simulator in a private state folder and reads its serial log."""
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time

ANSI = re.compile(r"\x1b\[[0-9;]*m")
LINE = re.compile(r"^(\d+) \[([ EWIDT])\]\[([^\]]*)\] (.*)$")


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
