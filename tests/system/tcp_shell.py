"""The simulator's serial shell over its TCP port."""
import select
import socket
import time

# Kept for tests written before the harness picked its own ports.
from simulator import free_port  # noqa: F401

PROMPT = b"\r\n>: "


class Link:
    """A raw client of the port: bytes as they come."""

    def __init__(self, port, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            if rcvbuf:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            self.sock.connect(("127.0.0.1", port))
        except OSError:
            self.sock.close()
            raise
        self.received = b""

    def read_until(self, text, timeout=15.0):
        deadline = time.monotonic() + timeout
        while text not in self.received:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r in %r" % (text, self.received[-400:]))
            ready, _, _ = select.select([self.sock], [], [], left)
            if ready:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise AssertionError("closed before %r; got %r" % (text, self.received[-400:]))
                self.received += chunk
        at = self.received.index(text) + len(text)
        before, self.received = self.received[:at], self.received[at:]
        return before

    def send(self, data):
        self.sock.sendall(data)

    def close(self):
        self.sock.close()


class Shell(Link):
    """The shell once its first prompt is there."""

    def __init__(self, port, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                super().__init__(port)
                break
            except ConnectionRefusedError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.read_until(b">: ")

    def run(self, line):
        """What the command printed: between its echoed line and the next prompt."""
        self.sock.sendall(line.encode() + b"\r")
        self.read_until(line.encode() + b"\r\n")
        return self.read_until(PROMPT)[: -len(PROMPT)].decode("latin-1")
