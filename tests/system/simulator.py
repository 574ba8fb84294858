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
import stat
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


def free_port():
    """A loopback TCP port free at this moment. Anyone may take it before the
    simulator binds it: a Simulator asked for a TCP listener picks its own
    ports and starts again when one was taken."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The simulator's TCP listeners: its flag, what it prints once it listens and
# when the port was taken (both end with the port).
TCP_LISTENERS = {
    "cli": ("--cli-tcp", "USB serial port on TCP: 127.0.0.1:", "cannot listen on 127.0.0.1:"),
    "control": ("--control-tcp", "control on TCP: 127.0.0.1:", "cannot listen for control on 127.0.0.1:"),
}
BIND_ATTEMPTS = 8


def _sockets(folder, names):
    return [n for n in names if stat.S_ISSOCK(os.lstat(os.path.join(folder, n)).st_mode)]


def _copy_entry(source, target):
    # A test may plant a FIFO where a state file belongs: it stays a FIFO.
    mode = os.lstat(source).st_mode
    if stat.S_ISFIFO(mode):
        os.mkfifo(target, stat.S_IMODE(mode))
    else:
        shutil.copy2(source, target)


def _copy_state(source, target):
    shutil.copytree(source, target, symlinks=True, ignore=_sockets, copy_function=_copy_entry, dirs_exist_ok=True)


class Simulator:
    """`cli_tcp` / `control_tcp`: also serve the serial port / the control
    channel on a free loopback port, `cli_port` / `control_port` once started."""

    def __init__(self, binary, *args, state=None, cli_tcp=False, control_tcp=False):
        self.binary = binary
        self.own_state = state is None
        self.state = state or tempfile.mkdtemp(prefix="nimbal-sys-")
        self.args = ["--state", self.state, "--headless", *args]
        self.listeners = [name for name, wanted in (("cli", cli_tcp), ("control", control_tcp)) if wanted]
        self.ports = {}
        self.proc = None
        self.lines = []
        self._buf = b""

    @property
    def cli_port(self):
        return self.ports["cli"]

    @property
    def control_port(self):
        return self.ports["control"]

    def start(self):
        if not self.listeners:
            self._spawn([])
            return self
        # A retry boots the state folder as the first attempt found it.
        kept = tempfile.mkdtemp(prefix="nimbal-kept-")
        try:
            _copy_state(self.state, kept)
            for _ in range(BIND_ATTEMPTS):
                if self._start_listening():
                    return self
                self._end_process()
                shutil.rmtree(self.state)
                _copy_state(kept, self.state)
        finally:
            shutil.rmtree(kept, ignore_errors=True)
        raise AssertionError("no free TCP port in %d attempts; log:\n%s" % (BIND_ATTEMPTS, "\n".join(self.lines[-20:])))

    def _start_listening(self):
        """Boots on fresh ports; False when another process took one first."""
        self.ports = {name: free_port() for name in self.listeners}
        flags = []
        for name, port in self.ports.items():
            flags += [TCP_LISTENERS[name][0], str(port)]
        self._spawn(flags)
        for name, port in self.ports.items():
            _, bound, taken = TCP_LISTENERS[name]
            at = self.wait_for("(%s|%s)%d(?!\\d)" % (re.escape(bound), re.escape(taken), port))
            if taken in self.lines[at]:
                return False
        return True

    def _spawn(self, flags):
        self.lines = []
        self._buf = b""
        self.proc = subprocess.Popen([self.binary, *self.args, *flags], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        _running.add(self)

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

    def _end_process(self):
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

    def stop(self):
        self._end_process()
        if self.own_state:
            shutil.rmtree(self.state, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
