"""Throughput of the command line's "echo" over the simulated USB serial port,
on TCP and on the pseudo-terminal, beside a plain host echo on the same kind
of link in the same run (no firmware in between). Both sides move the same
bytes in writes of WRITE_SIZE and read them back WRITE_SIZE at a time, with
the same amount in flight."""
import argparse
import os
import select
import socket
import statistics
import sys
import termios
import threading
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
from bench_echo_peer import tcp_echo  # noqa: E402
from simulator import Simulator  # noqa: E402

PROMPT = b">: "
# Printable bytes only: the shell's echo is for terminal text; no Ctrl+C inside.
PAYLOAD = bytes(range(0x20, 0x7F)) * 64
# One USB packet: the size the firmware receives and sends.
WRITE_SIZE = 64
# The device side buffers only a few packets; so may the peer.
IN_FLIGHT = 4096


def pump(write, read_ready, read, total, chunk=WRITE_SIZE):
    """Sends `total` bytes while reading the echo back; returns bytes per second."""
    sent = got = 0
    start = time.monotonic()
    deadline = start + float(os.environ.get("ECHO_DEADLINE", "60"))
    while got < total:
        if time.monotonic() > deadline:
            raise RuntimeError("echo stalled at %d of %d bytes" % (got, total))
        if sent < total and sent - got < IN_FLIGHT:
            n = min(chunk, total - sent)
            offset = sent % len(PAYLOAD)
            part = (PAYLOAD[offset:] + PAYLOAD)[:n]
            write(part)
            sent += n
        if read_ready(0.0 if sent < total and sent - got < IN_FLIGHT else 0.5):
            got += len(read())
    return total / (time.monotonic() - start)


def read_until(read_ready, read, marker, timeout=15):
    buf = b""
    deadline = time.monotonic() + timeout
    while marker not in buf:
        if time.monotonic() > deadline:
            raise RuntimeError("no %r, got %r" % (marker, buf[-200:]))
        if read_ready(0.2):
            buf += read()
    return buf


def socket_io(sock):
    return (sock.sendall,
            lambda t: bool(select.select([sock], [], [], t)[0]),
            lambda: sock.recv(65536))


def fd_io(fd):
    def write(data):
        view = memoryview(data)
        while view:
            n = os.write(fd, view)
            view = view[n:]
    return (write,
            lambda t: bool(select.select([fd], [], [], t)[0]),
            lambda: os.read(fd, 65536))


def firmware_echo(io, total):
    write, ready, read = io
    read_until(ready, read, PROMPT)
    write(b"echo\r")
    time.sleep(0.3)
    while ready(0.1):
        read()
    rate = pump(write, ready, read, total)
    write(b"\x03")
    return rate


def host_tcp_echo(total):
    with tcp_echo(WRITE_SIZE) as client:
        return pump(*socket_io(client), total)


def host_pty_echo(total):
    master, slave = os.openpty()
    tty.setraw(slave)

    def serve():
        while True:
            try:
                data = os.read(slave, WRITE_SIZE)
            except OSError:
                break
            if not data:
                break
            os.write(slave, data)

    threading.Thread(target=serve, daemon=True).start()
    rate = pump(*fd_io(master), total)
    os.close(master)
    return rate


def tcp_round(port, total):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    rate = firmware_echo(socket_io(sock), total)
    sock.close()
    return rate


def pty_round(path, total):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    termios.tcflush(fd, termios.TCIOFLUSH)
    rate = firmware_echo(fd_io(fd), total)
    os.close(fd)
    return rate


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--bytes", type=int, default=1024 * 1024)
    # The machine's load moves both sides alike within a round, so the rounds
    # alternate ours and the peer's and the medians are compared.
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    runs = {("TCP", "fw"): [], ("TCP", "raw"): [], ("pty", "fw"): [], ("pty", "raw"): []}
    with Simulator(args.sim, cli_tcp=True) as sim:
        port = sim.cli_port
        sim.wait_for(r"Startup complete")
        path = os.path.join(sim.state, "serial")
        for _ in range(args.rounds):
            runs["TCP", "fw"].append(tcp_round(port, args.bytes))
            runs["TCP", "raw"].append(host_tcp_echo(args.bytes))
            # The terminal that left must be seen gone before the next one opens.
            time.sleep(0.5)
            runs["pty", "fw"].append(pty_round(path, args.bytes))
            runs["pty", "raw"].append(host_pty_echo(args.bytes))
            time.sleep(0.5)
    print("median of %d rounds, %d bytes each" % (args.rounds, args.bytes))
    print("%-5s %16s %18s %8s %20s" % ("link", "echo (KiB/s)", "host echo (KiB/s)", "ratio", "ratio per round"))
    for name in ("TCP", "pty"):
        fw, raw = runs[name, "fw"], runs[name, "raw"]
        ratios = " ".join("%.2f" % (f / r) for f, r in zip(fw, raw))
        print("%-5s %16.1f %18.1f %8.3f %20s" % (name, statistics.median(fw) / 1024, statistics.median(raw) / 1024,
                                                  statistics.median(fw) / statistics.median(raw), ratios))


if __name__ == "__main__":
    main()
