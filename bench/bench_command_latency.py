"""Time from sending a short shell command over the TCP serial port to its
prompt coming back, median of ROUNDS, beside a plain host echo server on
TCP answering the same bytes with a reply of the same length in the same run
(no firmware in between). Also `./nimbal run` on a built tree beside the
simulator binary started directly, when --nimbal is given."""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
from simulator import Simulator  # noqa: E402

PROMPT = b">: "
COMMAND = b"uptime\r"
ROUNDS = 100


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def read_until(sock, marker, buf=b""):
    while marker not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed; got %r" % buf[-200:])
        buf += chunk
    return buf[buf.index(marker) + len(marker):]


def one_round(sock, marker):
    start = time.perf_counter()
    sock.sendall(COMMAND)
    read_until(sock, marker)
    return time.perf_counter() - start


def plain_echo_server(reply_size):
    """A host server that answers each command with a reply of the same size as the shell's."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)

    def serve():
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = b""
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                return
            buf += chunk
            while b"\r" in buf:
                _, buf = buf.split(b"\r", 1)
                conn.sendall(b"x" * max(0, reply_size - len(PROMPT)) + PROMPT)
    threading.Thread(target=serve, daemon=True).start()
    return listener


def median_ms(times):
    return statistics.median(times) * 1000


def command_latency(binary):
    with Simulator(binary, cli_tcp=True) as sim:
        port = sim.cli_port
        sim.wait_for(r"\[Nimbal\] Startup complete")
        sock = connect(port)
        sock.sendall(b"\r")
        read_until(sock, PROMPT)
        # The reply's size, for the peer to send as much.
        sock.sendall(COMMAND)
        reply = b""
        while PROMPT not in reply:
            reply += sock.recv(65536)
        listener = plain_echo_server(len(reply))
        peer = connect(listener.getsockname()[1])
        ours, theirs = [], []
        for _ in range(ROUNDS):  # alternated: load falls on both
            ours.append(one_round(sock, PROMPT))
            theirs.append(one_round(peer, PROMPT))
        sock.close()
        peer.close()
        listener.close()
    print("short command over TCP (%r, %d-byte reply), median of %d:" % (COMMAND.strip(), len(reply), ROUNDS))
    print("  shell      %8.3f ms" % median_ms(ours))
    print("  plain echo %8.3f ms   (host server, same bytes)" % median_ms(theirs))
    print("  ratio      %8.2f x the plain echo's time; goal: well under 5 ms" % (median_ms(ours) / median_ms(theirs)))


def run_overhead(nimbal, binary, rounds=15):
    def once(command):
        start = time.perf_counter()
        subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        return time.perf_counter() - start
    once([nimbal, "run", "--help"])  # builds what is missing
    ours, direct = [], []
    for _ in range(rounds):  # alternated, as above
        ours.append(once([nimbal, "run", "--help"]))
        direct.append(once([binary, "--help"]))
    print("./nimbal run --help on a built tree, median of %d:" % rounds)
    print("  ./nimbal run      %8.1f ms" % median_ms(ours))
    print("  nimbal-sim direct %8.1f ms" % median_ms(direct))
    print("  overhead          %8.1f ms (goal: under 100 ms)" % (median_ms(ours) - median_ms(direct)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--nimbal", help="the nimbal script, to time ./nimbal run as well")
    args = parser.parse_args()
    command_latency(os.path.abspath(args.sim))
    if args.nimbal:
        run_overhead(args.nimbal, os.path.abspath(args.sim))


if __name__ == "__main__":
    main()
