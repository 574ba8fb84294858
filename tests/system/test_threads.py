"""System test of the thread list as a user reads it: `top 0` over the TCP
serial port shows every thread's stack size and its lowest free stack ever."""
import argparse
import re
import select
import socket
import sys
import time
import unittest

from simulator import Simulator

BINARY = None
PROMPT = b">: "
ROW = re.compile(r"^(\S+)\s+(\S+)\s+(\w+)\s+(\d+)\s+0x[0-9a-f]+\s+(\d+)\s+(\d+)\s+(\d+)\s+[\d.]+$")


def read_until(sock, marker, start, timeout=10.0):
    data = start
    deadline = time.monotonic() + timeout
    while marker not in data:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            raise AssertionError("no %r in %r" % (marker, data[-400:]))
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("the shell closed the connection")
        data += chunk
    return data


class Threads(unittest.TestCase):
    def setUp(self):
        self.sim = Simulator(BINARY, cli_tcp=True).start()
        port = self.sim.cli_port
        self.addCleanup(self.sim.stop)
        self.sim.wait_for(r"USB serial port on TCP: 127\.0\.0\.1:%d" % port)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.addCleanup(self.sock.close)
        read_until(self.sock, PROMPT, b"")

    def top_rows(self):
        self.sock.sendall(b"top 0\r")
        out = read_until(self.sock, PROMPT, b"").decode("utf-8", "replace")
        text = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", out)
        rows = {}
        for line in text.replace("\r", "").split("\n"):
            m = ROW.match(line.strip())
            if m:
                rows[m.group(2)] = {"prio": int(m.group(4)), "stack": int(m.group(5)), "min": int(m.group(6))}
        return rows

    def test_every_thread_has_a_stack_figure_within_its_stack(self):
        rows = self.top_rows()
        for name in ("InitSrv", "StorageSrv", "CliVcpSrv", "IDLE"):
            self.assertIn(name, rows)
        # The start-up thread runs the reaper for good: its figure is its own, live.
        self.assertEqual(rows["InitSrv"]["stack"], 1024)
        self.assertEqual(rows["InitSrv"]["prio"], 4)
        for name, row in rows.items():
            with self.subTest(thread=name):
                self.assertGreater(row["min"], 0)
                self.assertLessEqual(row["min"], row["stack"])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    args, rest = parser.parse_known_args()
    BINARY = args.sim
    unittest.main(argv=[sys.argv[0]] + rest)
