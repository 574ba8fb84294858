"""System tests of the loader over the serial shell and the control channel:
the "loader" command's texts, the GPIO package started by name and by path,
driven with keys and seen in the frames, the main menu from the idle screen
(compared with the loader unit test's golden frame) and a package started
from it."""
import argparse
import os
import shutil
import sys
import tempfile
import time
import unittest

from simulator import Simulator
from tcp_shell import Shell
from test_control import Control
from test_screen import poll

ARGS = None
GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui", "golden")
NOTHING = "No application is running\r\n"


def golden_frame(name):
    """A P1 golden image in the display's page layout."""
    with open(os.path.join(GOLDEN, name + ".pbm")) as f:
        tokens = f.read().split()
    assert tokens[0] == "P1" and tokens[1:3] == ["128", "64"], tokens[:3]
    bits = "".join(tokens[3:])
    data = bytearray(1024)
    for y in range(64):
        for x in range(128):
            if bits[y * 128 + x] == "1":
                data[(y // 8) * 128 + x] |= 1 << (y % 8)
    return bytes(data)


class Loader(unittest.TestCase):
    def setUp(self):
        state = tempfile.mkdtemp(prefix="nimbal-loader-")
        self.addCleanup(shutil.rmtree, state, ignore_errors=True)
        folder = self.folder = os.path.join(state, "sd", "apps", "GPIO")
        os.makedirs(folder)
        shutil.copy(ARGS.gpio, os.path.join(folder, "gpio.nap"))
        # A plug-in and a file that is no package, where packages live.
        shutil.copy(ARGS.plugin, os.path.join(folder, "plugin.nap"))
        with open(os.path.join(folder, "broken.nap"), "wb") as f:
            f.write(b"\x7fELF not a package")
        self.sim = Simulator(ARGS.sim, state=state, cli_tcp=True).start()
        self.addCleanup(self.sim.stop)
        self.sim.wait_for(r"card mounted")
        self.shell = Shell(self.sim.cli_port)
        self.addCleanup(self.shell.close)
        self.control = Control(state)
        self.addCleanup(self.control.close)

    def key(self, key, action="short"):
        self.control.ok("key %s %s" % (key, action))

    def frame(self):
        return self.control.frame().data

    def picture(self):
        """The frame below the status bar's page, which may change on its own."""
        return self.frame()[128:]

    def new_frame(self, before):
        return poll(lambda: (lambda f: f if f != before else None)(self.frame()))

    def wait_idle(self):
        poll(lambda: self.shell.run("loader info") == NOTHING)

    def test_commands_without_an_application(self):
        self.assertEqual(self.shell.run("loader list"),
                         "Apps:\r\nSettings:\r\n\tBluetooth\r\n\tLCD and Notifications\r\n\tStorage\r\n\tPower\r\n"
                         "\tDesktop\r\n\tPassport\r\n\tSystem\r\n\tExpansion Modules\r\n\tClock & Alarm\r\n\tAbout\r\n")
        cases = [
            ("loader info", NOTHING),
            ("loader close", NOTHING),
            ("loader signal 100 ab", NOTHING),
            ("loader signal x", "Signal must be a decimal number\r\n"),
            ("loader signal 1 nothex", "Signal must be a decimal number\r\n"),
            ("loader open", "No application provided\r\n"),
            ("loader open Nope", "Application \"Nope\" not found\r\n"),
            ("loader open U2F", "Application \"/ext/apps/USB/u2f.nap\" not found\r\n"),
            ('loader open GPIO "open quote', "Invalid application arguments\r\n"),
            ("loader open /ext/apps/GPIO/broken.nap", "Preload failed, /ext/apps/GPIO/broken.nap: Invalid file\r\n"),
            ("loader open /ext/apps/GPIO/plugin.nap", "Plugin /ext/apps/GPIO/plugin.nap is not runnable\r\n"),
        ]
        for line, out in cases:
            self.assertEqual(self.shell.run(line), out, line)
        usage = self.shell.run("loader")
        self.assertTrue(usage.startswith("Usage:\r\nloader <cmd> <args>\r\nCmd list:\r\n"), usage)
        self.assertIn("\tsignal <signal:number> [arg:hex]\t - Send a signal with an optional argument\r\n", usage)
        self.assertEqual(self.shell.run("loader nonsense"), usage)

    def test_the_gpio_package_by_name_and_by_path(self):
        idle = self.picture()
        for name in ("GPIO", "/ext/apps/GPIO/gpio.nap"):
            with self.subTest(name=name):
                start = len(self.sim.lines)
                self.assertEqual(self.shell.run("loader open " + name), "")
                self.sim.wait_for(r"Loaded in \d+ms", start=start)
                self.assertEqual(self.shell.run("loader info"), "Application \"GPIO\" is running\r\n")
                shown = poll(lambda: (lambda f: f if f[128:] != idle else None)(self.frame()))
                # Down moves the pin selection: the picture changes.
                self.key("down")
                self.new_frame(shown)
                self.assertEqual(self.shell.run("loader open GPIO"),
                                 "Loader is locked, please close the \"GPIO\" first\r\n")
                # The tool leaves on Back only.
                self.assertEqual(self.shell.run("loader close"),
                                 "Application \"GPIO\" has to be closed manually\r\n")
                self.assertRegex(self.shell.run("loader signal 100 1f"),
                                 r"^Signal 100 with argument 0x1f was ignored\r\n$")
                self.key("back")
                self.wait_idle()
                poll(lambda: self.picture() == idle)

    def test_the_main_menu_opens_on_ok_and_starts_a_package(self):
        idle = self.picture()
        self.key("ok")
        poll(lambda: self.frame() == golden_frame("loader_main_menu"))
        # Ok on the first entry, "GPIO", starts the package over the menu.
        self.key("ok")
        poll(lambda: self.shell.run("loader info") == "Application \"GPIO\" is running\r\n")
        self.new_frame(golden_frame("loader_main_menu"))
        self.key("back")
        self.wait_idle()
        poll(lambda: self.frame() == golden_frame("loader_main_menu"))
        # Back on the menu shows the idle screen again (its last-key line aside).
        self.key("back")
        poll(lambda: self.picture()[:5 * 128] == idle[:5 * 128])

    def test_the_apps_browser_starts_a_package_and_comes_back(self):
        # One package alone, so that the rows do not depend on the folder's order.
        for name in ("broken.nap", "plugin.nap"):
            os.remove(os.path.join(self.folder, name))
        idle = self.picture()
        self.assertEqual(self.shell.run("loader open Apps"), "")
        folders = poll(lambda: (lambda f: f if f[128:] != idle else None)(self.frame()))
        # Rows ". ." and the folder "GPIO"; in it ". ." and the package, shown by its manifest name.
        self.key("down")
        on_folder = self.new_frame(folders)
        self.key("ok")
        files = self.new_frame(on_folder)
        self.key("down")
        self.new_frame(files)
        start = len(self.sim.lines)
        self.key("ok")
        poll(lambda: self.shell.run("loader info") == "Application \"GPIO\" is running\r\n")
        self.key("back")
        self.wait_idle()
        self.sim.wait_for(r"Launch queue empty", start=start)
        # The browser shows its list again; Back leaves the folder, then the browser.
        self.key("back")
        poll(lambda: self.frame() == folders)
        self.key("back")
        poll(lambda: self.picture()[:5 * 128] == idle[:5 * 128])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--gpio", required=True)
    parser.add_argument("--plugin", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
