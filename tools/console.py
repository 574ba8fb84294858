#!/usr/bin/python3
"""A terminal on the simulator's USB serial port: ./nimbal console.

usage: console.py [--state DIR] [--tcp PORT]

Connects to STATE/serial (the pseudo-terminal of a running simulator, state
folder ./.nimbal by default) or, with --tcp, to 127.0.0.1:PORT (a simulator
started with --cli-tcp PORT). The local terminal is put in raw mode, so every
key (Ctrl+C included) goes to the device; Ctrl-] leaves. The terminal is given
back as it was on every way out: Ctrl-], the simulator going away, SIGTERM,
SIGHUP, SIGINT from outside, or an error.
"""
import argparse
import errno
import os
import select
import signal
import socket
import sys
import termios
import tty

LEAVE = 0x1D  # Ctrl-]


class Stop(Exception):
    pass


def on_signal(number, _frame):
    raise Stop("stopped by signal %d" % number)


class PtyLink:
    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_CLOEXEC)
        # The simulator sets the line raw; a terminal program that ran
        # before may have changed it (echo, CR/LF mapping).
        tty.setraw(self.fd)

    def fileno(self):
        return self.fd

    def read(self):
        try:
            return os.read(self.fd, 4096)
        except OSError as e:
            if e.errno == errno.EIO:  # the simulator closed its end
                return b""
            raise

    def write(self, data):
        while data:
            data = data[os.write(self.fd, data):]

    def close(self):
        os.close(self.fd)


class TcpLink:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.settimeout(None)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def fileno(self):
        return self.sock.fileno()

    def read(self):
        try:
            return self.sock.recv(4096)
        except ConnectionResetError:
            return b""

    def write(self, data):
        self.sock.sendall(data)

    def close(self):
        self.sock.close()


def write_out(data):
    view = memoryview(data)
    while view:
        view = view[os.write(sys.stdout.fileno(), view):]


def pump(link, stdin_fd):
    """Copies bytes both ways until Ctrl-] or the link closes; returns why it ended."""
    while True:
        ready, _, _ = select.select([link, stdin_fd], [], [])
        if link in ready:
            data = link.read()
            if not data:
                return "the simulator closed the port"
            write_out(data)
        if stdin_fd in ready:
            data = os.read(stdin_fd, 4096)
            if not data:
                return None
            cut = data.find(bytes([LEAVE]))
            if cut >= 0:
                if cut:
                    link.write(data[:cut])
                return None
            link.write(data)


def main(argv):
    parser = argparse.ArgumentParser(prog="./nimbal console", description=__doc__.split("\n\n")[1],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--state", default=".nimbal", help="state folder of the simulator (default ./.nimbal)")
    parser.add_argument("--tcp", type=int, metavar="PORT", help="connect to 127.0.0.1:PORT instead of STATE/serial")
    args = parser.parse_args(argv)

    try:
        if args.tcp is not None:
            where = "127.0.0.1:%d" % args.tcp
            link = TcpLink(args.tcp)
        else:
            where = os.path.join(args.state, "serial")
            link = PtyLink(where)
    except OSError as e:
        hint = "start one with ./nimbal run" + (" --cli-tcp %d" % args.tcp if args.tcp is not None else "")
        print("console: cannot connect to %s: %s (is the simulator running? %s)"
              % (where, e.strerror or e, hint), file=sys.stderr)
        return 1

    stdin_fd = sys.stdin.fileno()
    saved = termios.tcgetattr(stdin_fd) if os.isatty(stdin_fd) else None
    for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(number, on_signal)
    why = None
    try:
        if saved is not None:
            tty.setraw(stdin_fd)
        sys.stderr.write("Connected to %s. Ctrl-] leaves.\r\n" % where)
        sys.stderr.flush()
        why = pump(link, stdin_fd)
    except Stop as e:
        why = str(e)
    finally:
        if saved is not None:
            termios.tcsetattr(stdin_fd, termios.TCSAFLUSH, saved)
        link.close()
    print("\nconsole: %s" % (why or "left"), file=sys.stderr)
    return 0 if why is None else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
