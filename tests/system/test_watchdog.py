"""System test of the system tests' watchdog: a test that hangs fails after
its limit with the simulator's task list, and leaves no simulator behind."""
import argparse
import os
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BINARY = None

# A test that boots the simulator, says its pid, and then waits for ever.
HANGING = textwrap.dedent("""
    import sys, time, unittest
    sys.path.insert(0, %(here)r)
    from simulator import Simulator

    class Hangs(unittest.TestCase):
        def test_waits_for_ever(self):
            sim = Simulator(%(binary)r).start()
            self.addCleanup(sim.stop)
            sim.wait_for(r"Startup complete")
            print("pid", sim.proc.pid, flush=True)
            time.sleep(3600)

    unittest.main()
""")


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for our purpose; its parent has ended.
    with open("/proc/%d/stat" % pid) as f:
        return f.read().split(")")[-1].split()[0] != "Z"


class Watchdog(unittest.TestCase):
    def test_a_hanging_test_fails_with_the_task_list_and_stops_its_simulator(self):
        with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as f:
            f.write(HANGING % {"here": HERE, "binary": BINARY})
        self.addCleanup(os.unlink, f.name)
        env = dict(os.environ, NIMBAL_TEST_WATCHDOG="8")
        start = time.monotonic()
        child = subprocess.run([sys.executable, f.name], env=env, capture_output=True, text=True, timeout=120)
        took = time.monotonic() - start
        self.assertNotEqual(child.returncode, 0)
        self.assertLess(took, 100, "the watchdog fired long before the test's own time-out")
        err = child.stderr
        self.assertIn("watchdog: __main__.Hangs.test_waits_for_ever did not finish within 8 s", err)
        self.assertIn("FAIL: __main__.Hangs.test_waits_for_ever (watchdog)", err)
        # Each service with its state and what it waits on.
        self.assertRegex(err, r"\n  CliVcpSrv Blocked waits on \w+")
        self.assertRegex(err, r"\n  GuiSrv Blocked waits on \w+")
        self.assertIn("last log lines:", err)
        pid = int(child.stdout.split("pid", 1)[1].split()[0])
        self.assertFalse(alive(pid), "the simulator outlived its test")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    args, rest = parser.parse_known_args()
    BINARY = args.sim
    unittest.main(argv=[sys.argv[0]] + rest)
