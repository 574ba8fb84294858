"""System tests of the power service on the simulated battery: the battery is
changed through the control channel ("power ..."), and the service is read
back from outside: "info power" over the serial shell, the charging colour of
the LED from `outputs`, and the battery icon from the frames."""
import argparse
import os
import re
import shutil
import socket
import sys
import tempfile
import time
import unittest

from simulator import Simulator
from test_control import Control, Frame, wait_frame_where
from test_outputs import wait_outputs

BINARY = None
PROMPT = b"\r\n>: "
GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui", "golden")

POWER_KEYS = [
    "format.major", "format.minor", "charge.level", "charge.state", "charge.voltage.limit",
    "battery.voltage", "battery.current", "battery.temp", "battery.health",
    "capacity.remain", "capacity.full", "capacity.design",
]


class Shell:
    def __init__(self, port):
        deadline = time.monotonic() + 15
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.received = b""
        self.read_until(PROMPT, 0)

    def read_until(self, pattern, start):
        while True:
            at = self.received.find(pattern, start)
            if at >= 0:
                return at + len(pattern)
            chunk = self.sock.recv(4096)
            if not chunk:
                raise AssertionError("the shell closed the connection")
            self.received += chunk

    def run(self, line):
        # Done once the command's echo is followed by a prompt: a prompt alone
        # may be left over from the line before.
        start = len(self.received)
        self.sock.sendall(line.encode() + b"\r")
        end = self.read_until(PROMPT, self.read_until(line.encode() + b"\r\n", start))
        return self.received[start : end - len(PROMPT)].decode(errors="replace")

    def pairs(self, line):
        """The "key: value" lines of a dump, in order."""
        out = []
        for row in self.run(line).split("\r\n")[1:]:
            if ": " in row:
                key, value = row.split(": ", 1)
                out.append((key.strip(), value.strip()))
        return out

    def close(self):
        self.sock.close()


def status_bar_dark_pixels(control):
    """Dark pixels in the top page (the status bar's 8 rows) of the frame."""
    frame = bytes.fromhex(control.ok("frame").split()[3])
    return sum(bin(b).count("1") for b in frame[:128])


def golden(name):
    """A golden P1 image of the GUI tests as rows of 0/1 pixels."""
    with open(os.path.join(GOLDEN, name + ".pbm")) as f:
        tokens = [t for line in f if not line.startswith("#") for t in line.split()]
    assert tokens[0] == "P1" and tokens[1:3] == ["128", "64"], tokens[:3]
    bits = "".join(tokens[3:])
    return [[bits[y * 128 + x] == "1" for x in range(128)] for y in range(64)]


def same_rows(frame, image, y0, y1):
    return all(frame.row(y) == image[y] for y in range(y0, y1))


# Rows of the title "Battery low!", which every frame of the warning shows.
WARNING_TITLE_ROWS = (0, 13)


def warning_shown(frame):
    return same_rows(frame, golden("power_off_countdown_90"), *WARNING_TITLE_ROWS)


class Power(unittest.TestCase):
    def setUp(self):
        self.state = tempfile.mkdtemp(prefix="nimbal-power-")
        self.addCleanup(shutil.rmtree, self.state, True)
        self.sim = Simulator(BINARY, state=self.state, cli_tcp=True).start()
        self.port = self.sim.cli_port
        self.addCleanup(self.sim.stop)
        self.sim.wait_for(r"Startup complete")
        self.control = Control(self.state)
        self.addCleanup(self.control.close)
        self.sim.wait_for(r"USB serial port on TCP: 127\.0\.0\.1:%d" % self.port)
        self.shell = Shell(self.port)
        self.addCleanup(self.shell.close)

    def info(self):
        return dict(self.shell.pairs("info power"))

    def wait_info(self, key, value, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            info = self.info()
            if info.get(key) == value:
                return info
            if time.monotonic() > deadline:
                raise AssertionError("%s never became %s: %s" % (key, value, info))
            time.sleep(0.2)

    def test_info_power_lists_every_key_of_a_full_battery_on_usb(self):
        pairs = self.shell.pairs("info power")
        self.assertEqual([key for key, _ in pairs], POWER_KEYS)
        info = dict(pairs)
        self.assertEqual(info["format.major"], "2")
        self.assertEqual(info["format.minor"], "1")
        self.assertEqual(info["charge.level"], "100")
        self.assertEqual(info["charge.state"], "charged")
        self.assertEqual(info["battery.temp"], "25")
        self.assertEqual(info["battery.health"], "100")
        self.assertTrue(4100 <= int(info["battery.voltage"]) <= 4250, info)
        self.assertTrue(4100 <= int(info["charge.voltage.limit"]) <= 4400, info)
        self.assertTrue(1000 <= int(info["capacity.design"]) <= 5000, info)
        self.assertEqual(info["capacity.full"], info["capacity.design"])
        self.assertEqual(info["capacity.remain"], info["capacity.full"])

    def test_battery_changes_show_in_the_info_the_led_and_the_icon(self):
        # Full on USB: charged, green.
        wait_outputs(self.control, "led", "0,255,0")
        self.control.ok("power usb off")
        wait_outputs(self.control, "led", "0,0,0")
        self.wait_info("charge.state", "discharging")
        full = status_bar_dark_pixels(self.control)

        self.control.ok("power charge 50")
        info = self.wait_info("charge.level", "50")
        self.assertEqual(int(info["capacity.remain"]), int(info["capacity.full"]) // 2)
        self.assertLess(int(info["battery.current"]), 0)
        self.assertLess(int(info["battery.voltage"]), 4100)
        # The icon's bar is 4 rows high and a pixel per 5 %: 10 columns shorter.
        deadline = time.monotonic() + 5
        while status_bar_dark_pixels(self.control) != full - 40:
            self.assertLess(time.monotonic(), deadline, "the battery bar did not shrink by 10 columns")
            time.sleep(0.1)

        self.control.ok("power usb on")
        wait_outputs(self.control, "led", "255,0,0")
        info = self.wait_info("charge.state", "charging")
        self.assertGreater(int(info["battery.current"]), 0)

        self.control.ok("power temperature 41")
        self.wait_info("battery.temp", "41")

    def test_drain_lowers_the_level_over_time(self):
        self.control.ok("power usb off")
        self.control.ok("power drain 600")  # 10 % a second
        deadline = time.monotonic() + 20
        while int(self.info()["charge.level"]) > 60:
            self.assertLess(time.monotonic(), deadline, "the battery did not drain")
            time.sleep(0.2)
        self.control.ok("power drain 0")
        level = self.info()["charge.level"]
        time.sleep(1.2)
        self.assertEqual(self.info()["charge.level"], level)

    def test_a_failing_gauge_reads_as_empty_not_as_nonsense(self):
        self.control.ok("power gauge fail")
        info = self.wait_info("battery.voltage", "0")
        self.assertEqual(info["charge.level"], "0")
        self.assertEqual(info["capacity.design"], "0")
        debug = self.shell.pairs("info power_debug")
        # Without the gauge the charger's readings end the dump.
        self.assertEqual(debug[-1][0], "charger.ntc")
        self.control.ok("power gauge ok")
        debug = self.shell.pairs("info power_debug")
        self.assertEqual(debug[-1], ("gauge.temperature", "25"))
        self.assertEqual(dict(debug)["gauge.battpres"], "1")

    def test_power_command_usage_and_the_5v_output(self):
        usage = ("Usage:\r\npower <cmd> <args>\r\nCmd list:\r\n\toff\t - shutdown power\r\n"
                 "\treboot\t - reboot\r\n\treboot2dfu\t - reboot to dfu bootloader\r\n"
                 "\t5v <0 or 1>\t - enable or disable 5v ext\r\n")
        for line in ["power", "power sleep", "power 3v3 1"]:
            self.assertTrue(self.shell.run(line).endswith(usage), line)
        for line, arg in [("power 5v", ""), ("power 5v 2", "2"), ("power 5v on", "on")]:
            self.assertTrue(
                self.shell.run(line).endswith("power_otg: illegal option -- %s\r\nusage: power_otg <1|0>" % arg),
                line)
        # 5 V on the bus: the output waits until USB goes.
        self.shell.run("power 5v 1")
        self.assertIn("otg=off", self.control.ok("power"))
        self.sim.wait_for(r"Postponing OTG enable: VBUS\(5\.0\) >= 4\.5v")
        self.control.ok("power usb off")
        deadline = time.monotonic() + 5
        while "otg=on" not in self.control.ok("power"):
            self.assertLess(time.monotonic(), deadline, "the 5 V output never came on")
            time.sleep(0.1)
        self.shell.run("power 5v 0")
        self.assertIn("otg=off", self.control.ok("power"))

    def test_reboot_commands_land_in_their_boot_paths(self):
        shell = self.shell
        for command, path in [("power reboot", None), ("power reboot2dfu", r"USB firmware upgrade mode")]:
            with self.subTest(command=command):
                start = len(self.sim.lines)
                shell.sock.sendall(command.encode() + b"\r")
                if path:
                    at = self.sim.wait_for(path, start=start)
                    self.assertFalse([l for l in self.sim.lines[start:at] if "starting services" in l])
                    start = at
                self.sim.wait_for(r"Boot mode 0, starting services", start=start)
                self.sim.wait_for(r"Startup complete", start=start)
                self.sim.wait_for(r"USB serial port on TCP: 127\.0\.0\.1:%d" % self.port, start=start)
                shell.close()
                shell = Shell(self.port)
                self.addCleanup(shell.close)

    def test_off_without_usb_ends_the_simulator_cleanly(self):
        self.control.ok("power usb off")
        self.shell.sock.sendall(b"power off\r")
        self.assertEqual(self.sim.proc.wait(timeout=10), 0)

    def test_health_charge_rate_and_otg_fault_settings_reach_the_service(self):
        # A worn battery: the full capacity follows the health.
        self.assertIn("health=60", self.control.ok("power health 60"))
        info = self.wait_info("battery.health", "60")
        self.assertEqual(int(info["capacity.full"]), int(info["capacity.design"]) * 60 // 100)

        # 600 % a minute on USB: from half to full in about 5 s.
        self.control.ok("power usb off")
        self.control.ok("power charge 50")
        self.wait_info("charge.level", "50")
        self.assertIn("charge-rate=600", self.control.ok("power charge-rate 600"))
        self.control.ok("power usb on")
        self.wait_info("charge.state", "charged", timeout=15)

        # A boost fault: the 5 V output stays off and the request is dropped.
        self.control.ok("power usb off")
        self.assertIn("otg-fault=on", self.control.ok("power otg-fault on"))
        self.shell.run("power 5v 1")
        self.sim.wait_for(r"OTG fault detected, disabling OTG")
        self.control.ok("power otg-fault off")
        time.sleep(1.5)
        self.assertIn("otg=off", self.control.ok("power"))

    def test_bad_settings_are_refused_and_change_nothing(self):
        before = self.control.ok("power")
        for line, reason in [
            ("power usb maybe", "usb takes on or off"),
            ("power charge 101", "charge takes a percentage"),
            ("power charge -1", "charge takes a percentage"),
            ("power charge nan", "charge takes a percentage"),
            ("power drain -5", "drain takes a rate"),
            ("power gauge broken", "gauge takes ok or fail"),
            ("power temperature hot", "temperature takes degrees"),
            ("power charge-rate -1", "charge-rate takes a rate"),
            ("power health 101", "health takes a whole percentage"),
            ("power health 50.5", "health takes a whole percentage"),
            ("power otg-fault yes", "otg-fault takes on or off"),
            ("power charge", "usage"),
            ("power charge 5 6", "usage"),
            ("power volume 3", "usage"),
        ]:
            reply = self.control.request(line)
            self.assertTrue(reply.startswith("error: ") and reason in reply, (line, reply))
        self.assertEqual(self.control.ok("power"), before)


class LowBattery(unittest.TestCase):
    """The battery drained through the control channel until the warning and
    the power-off, seen in the log, the frames and the process's end."""

    def boot(self, *args):
        self.state = tempfile.mkdtemp(prefix="nimbal-lowbat-")
        self.addCleanup(shutil.rmtree, self.state, True)
        self.sim = Simulator(BINARY, "--log-level", "debug", *args, state=self.state).start()
        self.addCleanup(self.sim.stop)
        self.sim.wait_for(r"Startup complete")
        self.control = Control(self.state)
        self.addCleanup(self.control.close)

    def test_drained_battery_warns_counts_down_and_switches_off(self):
        self.boot("--power-off-countdown", "5")
        start = len(self.sim.lines)
        self.control.ok("power usb off")
        self.control.ok("power charge 6")
        bar = wait_frame_where(self.control, lambda f: f.dark(100, 0, 128, 8) > 0)
        self.control.ok("power drain 120")  # 2 % a second
        # The icon's bar loses a column before the warning covers it.
        wait_frame_where(self.control, lambda f: not warning_shown(f) and f.dark(100, 0, 128, 8) < bar.dark(100, 0, 128, 8))
        wait_frame_where(self.control, warning_shown)
        event = r"\[D\]\[Power\] Event: level, battery level (\d+)$"
        self.sim.wait_for(event.replace(r"(\d+)", "0"), start=start)
        levels = [int(re.search(event, l).group(1)) for l in self.sim.lines[start:] if re.search(event, l)]
        # 6 % as set, then two points a second: each tick a lower level, down to 0.
        self.assertEqual(levels[0], 6, levels)
        self.assertGreaterEqual(len(levels), 4, levels)
        self.assertEqual(levels, sorted(set(levels), reverse=True), levels)
        # The last second of the countdown, as the golden image has it.
        last = golden("power_off_countdown_1")
        wait_frame_where(self.control, lambda f: same_rows(f, last, 0, 64))
        self.assertEqual(self.sim.proc.wait(timeout=10), 0)

    def test_usb_during_the_countdown_keeps_it_on_and_a_later_drain_warns_again(self):
        self.boot()
        for _ in range(2):
            self.control.ok("power usb off")
            self.control.ok("power charge 0")
            wait_frame_where(self.control, warning_shown)
            self.control.ok("power usb on")
            wait_frame_where(self.control, lambda f: not warning_shown(f))
        time.sleep(2)
        self.assertIsNone(self.sim.proc.poll(), "the simulator keeps running on USB")

    def test_cancel_takes_the_warning_down_and_the_device_stays_on(self):
        self.boot("--power-off-countdown", "3")
        self.control.ok("power usb off")
        self.control.ok("power charge 0")
        wait_frame_where(self.control, warning_shown)
        self.control.ok("key left short")
        wait_frame_where(self.control, lambda f: not warning_shown(f))
        time.sleep(5)
        self.assertIsNone(self.sim.proc.poll(), "Cancel keeps the device on")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    args, rest = parser.parse_known_args()
    BINARY = args.sim
    unittest.main(argv=[sys.argv[0]] + rest)
