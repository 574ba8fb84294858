"""System tests: boot the simulator and follow its serial log."""
import argparse
import os
import shutil
import sys
import tempfile
import unittest

from simulator import Simulator

SERVICES = ["CliVcpSrv", "BtSrv", "DialogsSrv", "MurloSrv", "DesktopSrv", "GuiSrv",
            "InputSrv", "LoaderSrv", "NotificationSrv", "PowerSrv", "StorageSrv"]
BINARY = None


class Boot(unittest.TestCase):
    def test_services_start_in_table_order_at_debug_level(self):
        with Simulator(BINARY, "--log-level", "debug") as sim:
            done = sim.wait_for(r"\[I\]\[Nimbal\] Startup complete")
            started = []
            for line in sim.lines[:done]:
                parsed = Simulator.parse(line)
                if parsed and parsed[3].startswith("Starting service "):
                    self.assertEqual(parsed[1], "D", line)
                    self.assertEqual(parsed[2], "Nimbal")
                    started.append(parsed[3][len("Starting service "):])
            self.assertEqual(started, SERVICES)
            sim.wait_for(r"\[I\]\[Nimbal\] Boot mode 0, starting services")
            self.assertIsNone(sim.proc.poll(), "the simulator keeps running")

    def test_info_level_hides_service_lines(self):
        with Simulator(BINARY, "--log-level", "info") as sim:
            done = sim.wait_for(r"Startup complete")
            self.assertFalse([l for l in sim.lines[:done] if "Starting service" in l])

    def test_led_shows_white_then_green_on_normal_boot(self):
        with Simulator(BINARY, "--log-level", "trace") as sim:
            done = sim.wait_for(r"Startup complete")
            leds = [Simulator.parse(l)[3] for l in sim.lines[:done]
                    if Simulator.parse(l) and Simulator.parse(l)[2] == "RovaHalLight"]
            # "RGB" for 100 ms, then "rgb G"; then the notification service
            # takes the LED over and may already have cleared it.
            self.assertEqual(leds[:7], ["red 255", "green 255", "blue 255", "red 0", "green 0", "blue 0", "green 255"])
            self.assertTrue(set(leds[7:]) <= {"green 0", "backlight 255"}, leds)

    def test_state_survives_in_the_state_folder(self):
        with Simulator(BINARY) as sim:
            sim.wait_for(r"Startup complete")
            rtc = os.path.join(sim.state, "rtc.bin")
            self.assertTrue(os.path.exists(rtc))
            self.assertEqual(os.stat(rtc).st_mode & 0o777, 0o600)


class BootPaths(unittest.TestCase):
    def test_left_held_enters_firmware_upgrade_then_resets_into_normal_boot(self):
        with Simulator(BINARY, "--boot-hold", "left", "--log-level", "trace") as sim:
            dfu = sim.wait_for(r"USB firmware upgrade mode")
            # Blue on with the backlight, colours off before it.
            leds = [Simulator.parse(l)[3] for l in sim.lines[:dfu]
                    if Simulator.parse(l) and Simulator.parse(l)[2] == "RovaHalLight"]
            self.assertEqual(leds[-2:], ["backlight 255", "blue 255"])
            # The reset releases the button: the next boot is a normal one.
            sim.wait_for(r"Boot mode 0, starting services", start=dfu)
            sim.wait_for(r"Startup complete", start=dfu)

    def test_stored_boot_mode_and_held_buttons_pick_the_path(self):
        # (flags, first path's log text or None for a normal start, boot mode number of the normal start)
        cases = [
            (["--boot-mode", "update", "--boot-hold", "left"], r"USB firmware upgrade mode", 0),
            (["--boot-mode", "update", "--boot-hold", "up"], r"Boot-time update is not available", 0),
            (["--boot-mode", "update"], r"Boot-time update is not available", 0),
            (["--boot-mode", "dfu"], r"USB firmware upgrade mode", 0),
            (["--boot-mode", "post-update"], None, 4),
            (["--boot-mode", "pre-update"], None, 2),
        ]
        for flags, path, mode in cases:
            with self.subTest(flags=flags), Simulator(BINARY, *flags) as sim:
                start = sim.wait_for(path) if path else 0
                if path:
                    self.assertFalse([l for l in sim.lines[:start] if "starting services" in l])
                sim.wait_for(r"Boot mode %d, starting services" % mode, start=start)
                sim.wait_for(r"Startup complete", start=start)

    def test_up_held_enters_recovery(self):
        with Simulator(BINARY, "--boot-hold", "up") as sim:
            rec = sim.wait_for(r"Recovery is not available")
            sim.wait_for(r"Startup complete", start=rec)


class CrashRestart(unittest.TestCase):
    def check_crash(self, kind, message):
        # The test's own folder: both boots must see the same state.
        state = tempfile.mkdtemp(prefix="nimbal-sys-")
        self.addCleanup(shutil.rmtree, state, True)
        with Simulator(BINARY, "--inject-fault", "GuiSrv:" + kind, state=state) as sim:
            crash = sim.wait_for(r"\[CRASH\]\[GuiSrv\] " + message)
            sim.wait_for(r"\tr0 : ", start=crash)
            sim.wait_for(r"\tlr : ", start=crash)
            sim.wait_for(r"heap total: ", start=crash)
            sim.wait_for(r"Rebooting system\.", start=crash)
            # The same process restarts and the desktop reports the stored text once.
            shown = sim.wait_for(r"\[W\]\[DesktopSrv\] Nimbal crashed and was rebooted: " + message, start=crash)
            sim.wait_for(r"Startup complete", start=shown)
            self.assertIsNone(sim.proc.poll())
        # Cleared after it was shown: the next boot reports nothing.
        with Simulator(BINARY, state=state) as again:
            again.wait_for(r"Startup complete")
            again.wait_for(r"Startup complete")
            self.assertFalse([l for l in again.lines if "Nimbal crashed" in l])

    def test_failed_check_in_a_service(self):
        self.check_crash("check", "rova_check failed")

    def test_segfault_in_a_service(self):
        self.check_crash("segv", "NULL pointer dereference")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    args, rest = parser.parse_known_args()
    BINARY = os.path.abspath(args.sim)
    unittest.main(argv=[sys.argv[0], *rest])
