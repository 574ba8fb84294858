"""System tests of the command-line shell: the simulator serves its USB serial
port on TCP (--cli-tcp); a client types raw bytes and an independent terminal
emulator (pyte) shows what a person would see."""
import argparse
import select
import socket
import subprocess
import sys
import time
import unittest

from simulator import Simulator

BINARY = None
PROMPT = ">: "
# An empty prompt line as the screen shows it, trailing blanks cut.
EMPTY = PROMPT.rstrip()
UP, DOWN, RIGHT, LEFT = b"\x1b[A", b"\x1b[B", b"\x1b[C", b"\x1b[D"
HOME, END = b"\x1b[H", b"\x1b[F"
CTRL_LEFT, CTRL_RIGHT = b"\x1b[1;5D", b"\x1b[1;5C"
CTRL_C, CTRL_W, TAB, ESC = b"\x03", b"\x17", b"\t", b"\x1b"

try:
    import pyte
except ImportError:  # pragma: no cover
    pyte = None


def simulator_has_cli_tcp():
    out = subprocess.run([BINARY, "--help"], capture_output=True, text=True, timeout=10)
    return "--cli-tcp" in (out.stdout + out.stderr)


class Terminal:
    """A TCP client of the shell with a 100x40 emulated screen."""

    def __init__(self, port, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.connect(("127.0.0.1", port))
        self.screen = pyte.Screen(100, 40)
        self.stream = pyte.ByteStream(self.screen)
        self.raw = b""

    def pump(self, timeout):
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return False
        chunk = self.sock.recv(65536)
        if not chunk:
            raise AssertionError("the shell closed the connection")
        self.raw += chunk
        self.stream.feed(chunk)
        return True

    def wait(self, predicate, what, timeout=10.0):
        deadline = time.monotonic() + timeout
        while not predicate():
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %s on screen:\n%s" % (what, "\n".join(self.lines())))
            self.pump(min(left, 0.2))

    def wait_raw(self, text, start, timeout=10.0):
        self.wait(lambda: text in self.raw[start:], repr(text), timeout)

    def settle(self, quiet=0.3):
        """Reads until nothing arrives for `quiet` seconds."""
        while self.pump(quiet):
            pass

    def send(self, data):
        self.sock.sendall(data)

    def run(self, line, timeout=10.0):
        """Types a line and Enter; returns once the next prompt is shown."""
        start = len(self.raw)
        self.send(line + b"\r")
        self.wait_prompt(start, timeout)
        return self.raw[start:]

    def wait_prompt(self, start, timeout=10.0):
        self.wait(lambda: b"\r\n" + PROMPT.encode() in self.raw[start:]
                  and self.cursor_line() == EMPTY and self.cursor_x() == 3,
                  "new prompt", timeout)

    def lines(self):
        return [l.rstrip() for l in self.screen.display]

    def cursor_line(self):
        return self.screen.display[self.screen.cursor.y].rstrip()

    def cursor_x(self):
        return self.screen.cursor.x

    def row_above(self, n):
        return self.screen.display[self.screen.cursor.y - n].rstrip()

    def close(self):
        self.sock.close()


class CliShell(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if pyte is None:
            raise unittest.SkipTest("python3-pyte is not installed (./nimbal setup installs it)")
        if not simulator_has_cli_tcp():
            raise unittest.SkipTest("nimbal-sim has no --cli-tcp flag yet: the shell cannot be reached")

    link_failure = None

    def setUp(self):
        # One simulator that never served the port is enough to know.
        if CliShell.link_failure:
            self.fail(CliShell.link_failure)
        self.sim = Simulator(BINARY, "--log-level", "debug", cli_tcp=True).start()
        self.port = self.sim.cli_port
        self.addCleanup(self.sim.stop)
        try:
            self.sim.wait_for(r"USB serial port on TCP: 127\.0\.0\.1:%d" % self.port)
            self.sim.wait_for(r"\[D\]\[CliVcp\] Enabling")
        except AssertionError as e:
            CliShell.link_failure = "the simulator does not serve the USB serial port on TCP: %s" % str(e)[:2000]
            raise

    def connect(self, **kw):
        term = Terminal(self.port, **kw)
        self.addCleanup(term.close)
        term.wait(lambda: term.cursor_line() == EMPTY and term.cursor_x() == 3, "first prompt")
        return term

    def edit(self, term, keys):
        """Sends keys and waits for the screen to settle; returns (line, cursor column)."""
        term.send(keys)
        term.settle()
        return term.cursor_line(), term.cursor_x()

    def test_banner_welcome_and_prompt(self):
        term = self.connect()
        lines = term.lines()
        welcome = lines.index("Welcome to Nimbal Pilo Command Line Interface!")
        # Fourteen lines of art, a blank line, then the welcome text.
        self.assertEqual(lines[welcome - 1], "")
        art = lines[welcome - 15:welcome - 1]
        self.assertTrue(all(art), art)
        self.assertTrue(set("".join(art[-6:])) <= set(" _|/\\"), art[-6:])
        self.assertEqual(lines[welcome + 1], "Read the manual: https://nimbal.example/docs/cli")
        self.assertEqual(lines[welcome + 2], "Run `help` or `?` to list available commands")
        self.assertTrue(lines[welcome + 4].startswith("Firmware version: "), lines[welcome + 4])
        self.assertEqual(term.cursor_line(), EMPTY)
        self.assertEqual(term.cursor_x(), 3)
        # The art is orange, the welcome text bright white.
        self.assertEqual(term.screen.buffer[welcome - 2][0].fg, "ff8200")
        self.assertIn(term.screen.buffer[welcome][0].fg, ("brightwhite", "white"))

    def test_line_editing(self):
        term = self.connect()
        self.assertEqual(self.edit(term, b"ech world"), (">: ech world", 12))
        self.assertEqual(self.edit(term, HOME + CTRL_RIGHT), (">: ech world", 6))
        self.assertEqual(self.edit(term, b"o"), (">: echo world", 7))
        self.assertEqual(self.edit(term, END + CTRL_W), (">: echo", 8))
        self.assertEqual(self.edit(term, b"hi there" + CTRL_LEFT + CTRL_LEFT), (">: echo hi there", 10))
        self.assertEqual(self.edit(term, b"\x7f\x7f"), (">: echo  there", 8))
        self.assertEqual(self.edit(term, HOME + b"\x7f"), (">: echo  there", 3))
        self.assertEqual(self.edit(term, RIGHT * 5 + b"\x7f"), (">: echo there", 7))
        self.assertEqual(self.edit(term, b"\x0c"), (">: echo there", 7))
        self.assertEqual(term.screen.cursor.y, 0, "Ctrl+L clears the screen")
        # Ctrl+C abandons the line.
        self.edit(term, END + CTRL_C)
        self.assertEqual(term.row_above(1), ">: echo there^C")
        self.assertEqual((term.cursor_line(), term.cursor_x()), (EMPTY, 3))

    def test_history(self):
        term = self.connect()
        term.run(b"first")
        term.run(b"second")
        term.run(b"   ")
        self.assertEqual(self.edit(term, UP), (">: second", 9))
        self.assertEqual(self.edit(term, UP), (">: first", 8))
        self.assertEqual(self.edit(term, UP), (">: first", 8))
        self.assertEqual(self.edit(term, DOWN + DOWN), (EMPTY, 3))
        # Running a recalled entry makes it the newest one.
        term.send(UP + UP)
        out = term.run(b"")
        self.assertIn(b"could not find command `first`", out)
        self.assertEqual(self.edit(term, UP), (">: first", 8))
        self.assertEqual(self.edit(term, UP), (">: second", 9))

    def test_completion(self):
        term = self.connect()
        # One candidate completes at once.
        self.assertEqual(self.edit(term, b"hel" + TAB), (">: help", 7))
        self.edit(term, CTRL_C)
        # Several: a list of columns below the line, the first one highlighted.
        self.edit(term, b"s" + TAB)
        self.assertEqual((term.cursor_line(), term.cursor_x()), (">: s", 4))
        row = term.screen.cursor.y + 1
        listed = term.lines()[row]
        names = [listed[i:i + 30].strip() for i in range(0, 90, 30) if listed[i:i + 30].strip()]
        self.assertGreaterEqual(len(names), 2, listed)
        self.assertTrue(all(n.startswith("s") for n in names), names)
        self.assertTrue(term.screen.buffer[row][0].reverse)
        self.assertFalse(term.screen.buffer[row][30].reverse)
        # Right moves the highlight; Enter takes the selection and closes the list.
        self.edit(term, RIGHT)
        self.assertFalse(term.screen.buffer[row][0].reverse)
        self.assertTrue(term.screen.buffer[row][30].reverse)
        line, x = self.edit(term, b"\r")
        self.assertEqual((line, x), (PROMPT + names[1], 3 + len(names[1])))
        self.assertEqual(term.lines()[row], "")
        # A lone ESC closes a list after the escape time-out.
        self.edit(term, CTRL_C + b"s" + TAB)
        self.assertNotEqual(term.lines()[term.screen.cursor.y + 1], "")
        self.edit(term, ESC)
        self.assertEqual(term.lines()[term.screen.cursor.y + 1], "")
        # Nothing completes an argument.
        self.edit(term, CTRL_C + b"help " + TAB)
        below = term.screen.cursor.y + 1
        self.assertEqual(term.lines()[below], "no completions")
        self.assertEqual(term.screen.buffer[below][0].fg, "red")

    def test_ctrl_c_stops_sleep_and_echo(self):
        term = self.connect()
        start = len(term.raw)
        began = time.monotonic()
        term.send(b"sleep 30\r")
        time.sleep(0.5)
        term.send(CTRL_C)
        term.wait_prompt(start, timeout=5)
        self.assertLess(time.monotonic() - began, 10)

        start = len(term.raw)
        term.send(b"echo\r")
        time.sleep(0.3)
        term.send(b"abc")
        term.wait_raw(b"abc", start + len(b"echo\r\n"))
        term.send(CTRL_C)
        term.wait_prompt(start, timeout=5)
        # The shell reads keys again.
        self.assertEqual(self.edit(term, b"x"), (">: x", 4))

    def test_usage_texts_and_unknown_command(self):
        term = self.connect()
        term.run(b"sleep x")
        self.assertEqual(term.row_above(2), "sleep: illegal option -- x")
        self.assertEqual(term.row_above(1), "usage: sleep [<0-...>[<ms|s|m|h>]]")
        term.run(b"info")
        self.assertEqual(term.row_above(1), "usage: info <device|power|power_debug>")
        term.run(b"nope 1 2")
        self.assertEqual(term.row_above(1), "could not find command `nope`, try `help`")
        y = term.screen.cursor.y - 1
        self.assertEqual(term.screen.buffer[y][0].fg, "red")
        out = term.run(b"help")
        self.assertIn(b"Available commands:", out)
        self.assertIn("Find out more: https://nimbal.example/docs/cli", term.lines())

    def test_disconnect_and_reconnect_gets_a_fresh_shell(self):
        term = self.connect()
        term.run(b"remember_me")
        start = len(self.sim.lines)
        term.close()
        self.sim.wait_for(r"\[D\]\[CliVcp\] Disconnected$", start=start)
        again = self.connect()
        self.assertIn("Welcome to Nimbal Pilo Command Line Interface!", again.lines())
        # The history did not survive.
        self.assertEqual(self.edit(again, UP), (EMPTY, 3))

    def test_a_client_that_stops_reading_while_log_runs(self):
        stuck = self.connect(rcvbuf=4096)
        stuck.send(b"log debug\r")
        # Keep the system busy logging while nobody reads.
        for _ in range(20):
            stuck.send(b"x")
        time.sleep(3.0)
        self.assertIsNone(self.sim.proc.poll(), "the simulator keeps running")
        start = len(self.sim.lines)
        stuck.close()
        self.sim.wait_for(r"\[D\]\[CliVcp\] Disconnected$", start=start, timeout=10)
        term = self.connect()
        out = term.run(b"uptime")
        self.assertIn(b"Uptime: ", out)
        self.assertIsNone(self.sim.proc.poll())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    args, rest = parser.parse_known_args()
    BINARY = args.sim
    unittest.main(argv=[sys.argv[0]] + rest)
