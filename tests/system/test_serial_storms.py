"""System tests of the USB serial link under clients that misbehave: connect
storms, resets, clients that all arrive at once, and a terminal on the
pseudo-terminal that leaves output unread."""
import argparse
import os
import select
import socket
import struct
import sys
import threading
import time
import unittest

from simulator import Simulator

BINARY = None
PROMPT = b">: "
BANNER = b"Welcome to Nimbal"
BUSY = b"busy: another client is connected"


def read_until(sock, markers, timeout):
    """Bytes up to the first of `markers` (or the close); None on timeout."""
    received = b""
    deadline = time.monotonic() + timeout
    while not any(m in received for m in markers):
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select([sock], [], [], left)
        if ready:
            try:
                chunk = sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                return received
            received += chunk
    return received


class Storms(unittest.TestCase):
    def setUp(self):
        self.sim = Simulator(BINARY, "--log-level", "debug", cli_tcp=True).start()
        self.port = self.sim.cli_port
        self.addCleanup(self.sim.stop)
        self.sim.wait_for(r"\[D\]\[CliVcp\] Enabling")

    def assert_alive_and_serving(self):
        crashes = [line for line in self.sim.lines if "[CRASH]" in line]
        self.assertEqual(crashes, [], "\n".join(self.sim.lines[-40:]))
        self.assertIsNone(self.sim.proc.poll())
        # The port is free again once the storm has passed.
        deadline = time.monotonic() + 10
        while True:
            with socket.create_connection(("127.0.0.1", self.port)) as sock:
                got = read_until(sock, [PROMPT, BUSY], 5) or b""
                if BANNER in got:
                    sock.sendall(b"?\r")
                    self.assertIsNotNone(read_until(sock, [PROMPT], 5))
                    break
            self.assertLess(time.monotonic(), deadline, "the port stays taken: %r" % got)
            time.sleep(0.2)
        self.sim._read(0.2)
        self.assertEqual([line for line in self.sim.lines if "[CRASH]" in line], [])

    def test_six_clients_that_connect_and_close_together(self):
        for _ in range(10):
            socks = [socket.create_connection(("127.0.0.1", self.port)) for _ in range(6)]
            for sock in socks:
                sock.close()
            time.sleep(0.05)
        self.assert_alive_and_serving()

    def test_connects_closed_with_a_reset(self):
        linger = struct.pack("ii", 1, 0)
        for _ in range(100):
            sock = socket.create_connection(("127.0.0.1", self.port))
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
            sock.close()
        self.assert_alive_and_serving()

    def test_clients_arriving_at_once_each_hear_an_answer(self):
        count = 20
        start = threading.Barrier(count)
        answers = [None] * count

        def client(index):
            sock = socket.socket()
            try:
                start.wait()
                sock.connect(("127.0.0.1", self.port))
                answers[index] = read_until(sock, [PROMPT, BUSY], 2.0)
            finally:
                sock.close()

        threads = [threading.Thread(target=client, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(10)
        silent = [i for i, a in enumerate(answers) if a is None or (BANNER not in a and BUSY not in a)]
        self.assertEqual(silent, [], answers)
        self.assertGreaterEqual(sum(1 for a in answers if BANNER in a), 1)
        self.assert_alive_and_serving()


class PseudoTerminal(unittest.TestCase):
    def test_output_left_unread_does_not_reach_the_next_terminal(self):
        with Simulator(BINARY, "--log-level", "debug") as sim:
            sim.wait_for(r"\[D\]\[CliVcp\] Enabling")
            link = os.path.join(sim.state, "serial")
            start = len(sim.lines)
            fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
            sim.wait_for(r"\[D\]\[CliVcp\] Connected$", start=start)
            # The banner, then the command list: all of it left unread.
            os.write(fd, b"?\r")
            time.sleep(1.0)
            os.close(fd)
            sim.wait_for(r"\[D\]\[CliVcp\] Disconnected$", start=start)

            fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
            try:
                received = b""
                deadline = time.monotonic() + 10
                while PROMPT not in received and time.monotonic() < deadline:
                    if select.select([fd], [], [], 0.5)[0]:
                        received += os.read(fd, 65536)
                while select.select([fd], [], [], 0.5)[0]:
                    received += os.read(fd, 65536)
            finally:
                os.close(fd)
            self.assertEqual(received.count(BANNER), 1, received)
            self.assertEqual(received.count(PROMPT), 1, received)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    args, rest = parser.parse_known_args()
    BINARY = os.path.abspath(args.sim)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
