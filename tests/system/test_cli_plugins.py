"""External commands from plug-in files: the simulator's card holds command
plug-ins built with the SDK; the serial shell loads and runs them."""
import argparse
import os
import re
import shutil
import sys
import tempfile
import unittest

from simulator import Simulator
from tcp_shell import Shell

ARGS = None
PLUGINS = "apps_data/cli/plugins"
ANSI = re.compile(r"\x1b\[[0-9;]*m")


class CliPlugins(unittest.TestCase):
    def setUp(self):
        state = tempfile.mkdtemp(prefix="nimbal-plugins-")
        self.addCleanup(shutil.rmtree, state, ignore_errors=True)
        self.folder = os.path.join(state, "sd", PLUGINS)
        os.makedirs(self.folder)
        for plugin in (ARGS.hello, ARGS.broken):
            shutil.copy(plugin, self.folder)
        self.sim = Simulator(ARGS.sim, state=state, cli_tcp=True).start()
        port = self.sim.cli_port
        self.addCleanup(self.sim.stop)
        self.sim.wait_for(r"card mounted")
        self.shell = Shell(port)
        self.addCleanup(self.shell.close)

    def run_plain(self, line):
        return ANSI.sub("", self.shell.run(line))

    def test_a_plugin_runs_as_a_command(self):
        self.assertEqual(self.run_plain("hello Nimbal"), "Hello, Nimbal! I am a plug-in.\r\n")
        self.assertEqual(self.run_plain("hello"), "Hello, world! I am a plug-in.\r\n")
        self.assertRegex(self.run_plain("help"), r"\bhello\b")

    def test_a_plugin_needing_a_symbol_the_firmware_lacks_is_refused(self):
        out = self.run_plain("broken")
        self.assertEqual(out, "failed to load external command: the plug-in file could not be loaded")
        self.sim.wait_for(r"No symbol address of storage_file_replace")
        self.sim.wait_for(r"Failed to load /ext/apps_data/cli/plugins/cli_broken\.nal")
        # The shell goes on.
        self.assertEqual(self.run_plain("hello again"), "Hello, again! I am a plug-in.\r\n")

    def test_a_file_added_later_appears_after_a_rescan_and_must_name_its_command(self):
        self.assertIn("could not find command `hi`", self.run_plain("hi"))
        shutil.copy(ARGS.hello, os.path.join(self.folder, "cli_hi.nal"))
        self.assertIn("OK!", self.run_plain("reload_ext_cmds"))
        self.assertEqual(self.run_plain("hi"),
                         "failed to load external command: the plug-in's entry point names another command")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--hello", required=True)
    parser.add_argument("--broken", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])
