"""System tests of the simulator's state folder and run flags against damage:
FIFOs and damaged files in place of the state files, wrong sizes, a heap too
small to run, unknown fault-injection names and a firmware that crashes at
every start."""
import argparse
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import shutil
import time
import unittest
import zlib

from simulator import Simulator

BINARY = None
PROMPT = b">: "
RTC_SIZE = 116


def shell(port, command, timeout=10):
    """Runs one command in a fresh session; the reply up to the next prompt."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        received = b""
        deadline = time.monotonic() + timeout
        while received.count(PROMPT) < 1:
            chunk = sock.recv(65536)
            if not chunk or time.monotonic() > deadline:
                raise AssertionError("no prompt: %r" % received[-300:])
            received += chunk
        sock.sendall(command + b"\r")
        received = b""
        while PROMPT not in received:
            chunk = sock.recv(65536)
            if not chunk or time.monotonic() > deadline:
                raise AssertionError("no reply to %r: %r" % (command, received[-300:]))
            received += chunk
        return received.decode("utf-8", "replace")


def info_value(reply, key):
    m = re.search(r"^%s\s*: (\S+)" % re.escape(key), reply, re.M)
    return m.group(1) if m else None


class StateFolder(unittest.TestCase):
    def setUp(self):
        self.state = tempfile.mkdtemp(prefix="nimbal-state-")
        self.addCleanup(shutil.rmtree, self.state, True)

    def path(self, name):
        return os.path.join(self.state, name)

    def boot(self, *args):
        sim = Simulator(BINARY, *args, state=self.state, cli_tcp=True).start()
        port = sim.cli_port
        self.addCleanup(sim.stop)
        sim.wait_for(r"Startup complete", timeout=20)
        return sim, port

    def first_boot(self):
        sim, _ = self.boot()
        sim.stop()

    def test_a_fifo_in_place_of_a_state_file_is_refused_and_the_boot_goes_on(self):
        for name in ["rtc.bin", "rtc_fault.txt", "otp.bin", "uid.bin", "enclave.bin", "sd.card"]:
            with self.subTest(name=name):
                for entry in os.listdir(self.state):
                    if not os.path.isdir(self.path(entry)):
                        os.unlink(self.path(entry))
                os.mkfifo(self.path(name))
                sim, port = self.boot()
                # The enclave is read on first use.
                reply = shell(port, b"info device")
                self.assertIn("hardware.uid", reply)
                sim.wait_for(r"%s.*(not a regular file|cannot be read)" % re.escape(name), timeout=5)
                sim.stop()

    def test_a_damaged_rtc_block_is_kept_beside_and_reported(self):
        self.first_boot()
        with open(self.path("rtc.bin"), "rb") as f:
            sound = f.read()
        self.assertEqual(len(sound), RTC_SIZE)
        flipped_crc = bytearray(sound)
        flipped_crc[20] ^= 0x01
        other_version = bytearray(sound)
        other_version[4] = 9
        other_version[-4:] = struct.pack("<I", zlib.crc32(bytes(other_version[:-4])))
        cases = [
            ("fails its checksum", bytes(flipped_crc)),
            ("has no RTC magic", b"XXXX" + sound[4:]),
            ("has an unknown format version", bytes(other_version)),
            ("has the wrong size", sound[:50]),
            ("has the wrong size", b""),
        ]
        for reason, damaged in cases:
            with self.subTest(reason=reason, size=len(damaged)):
                with open(self.path("rtc.bin"), "wb") as f:
                    f.write(damaged)
                sim, _ = self.boot()
                sim.wait_for(r"\[E\]\[RovaHalRtc\] rtc\.bin %s: kept as rtc\.bin\.damaged" % reason, timeout=5)
                with open(self.path("rtc.bin.damaged"), "rb") as f:
                    self.assertEqual(f.read(), damaged)
                self.assertEqual(os.path.getsize(self.path("rtc.bin")), RTC_SIZE)
                sim.stop()

    def test_a_sound_rtc_block_is_used_without_a_word(self):
        self.first_boot()
        sim, _ = self.boot()
        sim.stop()
        self.assertFalse(any("RovaHalRtc] rtc.bin" in line for line in sim.lines))
        self.assertFalse(os.path.exists(self.path("rtc.bin.damaged")))

    def test_identity_files_of_the_wrong_size_are_refused(self):
        sim, port = self.boot()
        uid = info_value(shell(port, b"info device"), "hardware.uid")
        sim.stop()
        for name, size in [("otp.bin", 32), ("uid.bin", 8)]:
            for wrong in [b"", b"\x01\x02\x03", bytes(size + 1)]:
                with self.subTest(name=name, length=len(wrong)):
                    with open(self.path(name), "wb") as f:
                        f.write(wrong)
                    sim, port = self.boot()
                    sim.wait_for(r"version: %s (holds \d+ of %d bytes|is longer than %d bytes): using the defaults"
                                 % (re.escape(name), size, size), timeout=5)
                    reply = shell(port, b"info device")
                    self.assertNotEqual(info_value(reply, "hardware.uid"), "0000000000000000")
                    sim.stop()
                    with open(self.path(name + ".damaged"), "rb") as f:
                        self.assertEqual(f.read(), wrong)
                    self.assertEqual(os.path.getsize(self.path(name)), size)
        self.assertIsNotNone(uid)

    def test_the_enclave_is_valid_when_fresh_and_invalid_after_a_bit_flip(self):
        sim, port = self.boot()
        self.assertEqual(info_value(shell(port, b"info device"), "enclave.valid"), "true")
        sim.stop()
        with open(self.path("enclave.bin"), "rb") as f:
            data = bytearray(f.read())
        # Slot 1's key bytes: after the 8-byte header, slot 0 (34 bytes) and slot 1's flags.
        data[8 + 34 + 2 + 5] ^= 0x10
        with open(self.path("enclave.bin"), "wb") as f:
            f.write(data)
        sim, port = self.boot()
        reply = shell(port, b"info device")
        self.assertEqual(info_value(reply, "enclave.valid"), "false")
        self.assertEqual(info_value(reply, "enclave.keys.valid"), "0")
        sim.wait_for(r"enclave\.bin is damaged", timeout=5)

    def test_a_slot_file_of_the_earlier_format_stays_readable(self):
        # Magic, version 1, then 101 records of (used, size, 32 key bytes), no checksum.
        records = [bytes(34)] + [b"\x01\x20" + bytes([i]) * 32 for i in range(1, 11)] + [bytes(34)] * 90
        with open(self.path("enclave.bin"), "wb") as f:
            f.write(struct.pack("<II", 0x434E454E, 1) + b"".join(records))
        sim, port = self.boot()
        reply = shell(port, b"info device")
        self.assertEqual(info_value(reply, "enclave.valid"), "true")
        self.assertEqual(info_value(reply, "enclave.keys.valid"), "10")


class RunFlags(unittest.TestCase):
    def run_sim(self, *args, timeout=20):
        state = tempfile.mkdtemp(prefix="nimbal-flags-")
        try:
            return subprocess.run([BINARY, "--state", state, "--headless", *args], capture_output=True,
                                  text=True, timeout=timeout)
        finally:
            shutil.rmtree(state, ignore_errors=True)

    def test_refused_values_end_the_program_with_a_reason(self):
        cases = [
            (["--heap-size", "16384"], r"heap size 16384 out of range: at least 65536 bytes"),
            (["--heap-size", "20000"], r"heap size 20000 out of range"),
            (["--inject-fault", "NoSuchSrv:check"], r'no service named "NoSuchSrv"'),
            (["--inject-fault", "CliVcpSrv:explode"], r"kind is check, segv or abort, not: explode"),
            (["--inject-fault", "CliVcpSrv"], r"takes SERVICE:KIND"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = self.run_sim(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertRegex(result.stderr, message)

    def test_quick_restarts_after_crashes_end_in_a_crash_loop_report(self):
        # What the restart path carries from one start to the next: the
        # quick restarts so far and the start time of the one before.
        now = time.clock_gettime_ns(time.CLOCK_BOOTTIME)
        cases = [
            ("4 %d" % now, True, 4),
            ("4 %d" % (now - 60 * 10**9), True, None),
            ("4 %d" % now, False, None),
        ]
        for carried, fault_pending, expected in cases:
            with self.subTest(carried=carried, fault_pending=fault_pending):
                state = tempfile.mkdtemp(prefix="nimbal-loop-")
                self.addCleanup(shutil.rmtree, state, True)
                if fault_pending:
                    with open(os.path.join(state, "rtc_fault.txt"), "w") as f:
                        f.write("out of memory")
                env = dict(os.environ, NIMBAL_SIM_QUICK_RESTARTS=carried)
                proc = subprocess.Popen([BINARY, "--state", state, "--headless"], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    out, err = proc.communicate(timeout=3)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    out, err = proc.communicate()
                    self.assertIsNone(expected, "kept running: " + err[-500:])
                    continue
                self.assertEqual(proc.returncode, expected, err[-500:])
                self.assertIn("crash loop", err)
                self.assertIn("last fault: out of memory", err)
                self.assertNotIn("Startup complete", out)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    args, rest = parser.parse_known_args()
    BINARY = os.path.abspath(args.sim)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
