"""System tests of the "storage" and "factory_reset" commands: the simulator's
serial shell on TCP, its card folder checked from the host (md5sum, GNU tar)."""
import argparse
import hashlib
import os
import select
import socket
import subprocess
import sys
import tarfile
import time
import unittest

from simulator import Simulator
from tcp_shell import PROMPT, Shell

BINARY = None


USAGE = (
    "Usage:\r\n"
    "storage <cmd> <path> <args>\r\n"
    "The path must start with /int or /ext\r\n"
    "Cmd list:\r\n"
    "\twrite_chunk\t - read data from cli and append it to file, <args> should contain how many bytes you want to write\r\n"
    "\tread_chunks\t - read data from file and print file size and content to cli, <args> should contain how many bytes you want to read in block\r\n"
    "\tlist\t\t - list files and dirs\r\n"
    "\tmd5\t\t - md5 hash of the file\r\n"
    "\tstat\t\t - info about file or dir\r\n"
    "\tinfo\t\t - get FS info\r\n"
    "\ttree\t\t - list files and dirs, recursive\r\n"
    "\tread\t\t - read text from file and print file size and content to cli\r\n"
    "\twrite\t\t - read text from cli and append it to file, stops by ctrl+c\r\n"
    "\tcopy\t\t - copy file to new file, <args> must contain new path\r\n"
    "\tremove\t\t - delete the file or directory\r\n"
    "\trename\t\t - move file to new file, <args> must contain new path\r\n"
    "\tmkdir\t\t - creates a new directory\r\n"
    "\ttimestamp\t - last modification timestamp\r\n"
    "\textract\t\t - extract tar archive to destination\r\n"
    "\tformat\t\t - format filesystem\r\n"
)


class StorageCli(unittest.TestCase):
    def setUp(self):
        self.sim = Simulator(BINARY, cli_tcp=True).start()
        self.port = self.sim.cli_port
        self.addCleanup(self.sim.stop)
        self.sim.wait_for(r"USB serial port on TCP: 127\.0\.0\.1:%d" % self.port)
        self.card = os.path.join(self.sim.state, "sd")
        self.sim.wait_for(r"card mounted")
        self.term = self.connect()

    def connect(self):
        term = Shell(self.port)
        self.addCleanup(term.close)
        return term

    def run_command(self, line):
        return self.term.run(line)

    def host(self, *parts):
        return os.path.join(self.card, *parts)

    def write_host(self, name, data):
        path = self.host(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def read_host(self, name):
        with open(self.host(name), "rb") as f:
            return f.read()

    def test_usage_for_missing_or_unknown_words(self):
        for line in ("storage", "storage list", "storage nonsense /ext", "storage read_chunks /ext/x abc",
                     "storage info /elsewhere", "storage format /nowhere"):
            with self.subTest(line=line):
                self.assertEqual(self.run_command(line), USAGE)

    def test_list_tree_stat_info(self):
        self.assertEqual(self.run_command("storage list /"), "\t[D] int\r\n\t[D] ext\r\n\t[D] any\r\n")
        os.makedirs(self.host("box", "inner"))
        self.write_host("box/a.bin", b"12345")
        listing = self.run_command("storage list /ext/box")
        self.assertEqual(sorted(listing.split("\r\n")), ["", "\t[D] inner", "\t[F] a.bin 5b"])
        self.assertEqual(self.run_command("storage list /ext/box/inner"), "\tEmpty\r\n")
        self.assertEqual(self.run_command("storage list /ext/missing"), "Storage error: file/dir not exist\r\n")
        tree = self.run_command("storage tree /ext/box")
        self.assertEqual(sorted(tree.split("\r\n")), sorted(["\t[D] /ext/box/inner", "\t[F] /ext/box/a.bin 5b", ""]))
        self.assertEqual(self.run_command("storage stat /"), "Storage\r\n")
        self.assertEqual(self.run_command("storage stat /ext/box"), "Directory\r\n")
        self.assertEqual(self.run_command("storage stat /ext/box/a.bin"), "File, size: 5b\r\n")
        self.assertEqual(self.run_command("storage stat /ext/none"), "Storage error: file/dir not exist\r\n")
        ext = self.run_command("storage stat /ext")
        self.assertRegex(ext, r"^Storage, \d+KiB total, \d+KiB free\r\n$")
        # The same volume: the same total (the free figure moves with the host disk).
        any_ = self.run_command("storage stat /any")
        self.assertRegex(any_, r"^Storage, \d+KiB total, \d+KiB free\r\n$")
        self.assertEqual(any_.split(",")[1], ext.split(",")[1])
        info = self.run_command("storage info /ext")
        self.assertRegex(info, r"^Label: [^\r]*\r\nType: FAT32\r\n\d+KiB total\r\n\d+KiB free\r\n"
                               r"[0-9a-f]{2}\S* \S* v\d+\.\d+\r\nSN:[0-9a-f]{4,} \d{2}/\d+\r\n$")
        self.assertRegex(self.run_command("storage info /int"),
                         r"^Label: [^\r]+\r\nType: Virtual\r\n\d+KiB total\r\n\d+KiB free\r\n$")

    def test_read_and_read_chunks(self):
        data = bytes(range(256)) * 2 + b"tail"
        self.write_host("r.bin", data)
        out = self.run_command("storage read /ext/r.bin").encode("latin-1")
        self.assertEqual(out, b"Size: 516\r\n" + data + b"\r\n")
        self.term.send(b"storage read_chunks /ext/r.bin 200\r")
        self.term.read_until(b"Size: 516\r\n")
        got = b""
        for expected in (data[:200], data[200:400], data[400:]):
            self.term.read_until(b"\r\nReady?\r\n")
            self.term.send(b"x")
            deadline = time.monotonic() + 10
            while len(self.term.received) < len(expected) and time.monotonic() < deadline:
                ready, _, _ = select.select([self.term.sock], [], [], 1)
                if ready:
                    self.term.received += self.term.sock.recv(65536)
            got += self.term.received[: len(expected)]
            self.term.received = self.term.received[len(expected):]
        self.assertEqual(got, data)
        self.assertEqual(self.term.read_until(PROMPT), b"\r\n" + PROMPT)
        self.assertEqual(self.run_command("storage read_chunks /ext/r.bin 0"), "Size: 516\r\n\r\n")
        self.assertEqual(self.run_command("storage read /ext/none"), "Storage error: file/dir not exist\r\n")

    def test_write_stores_text_until_ctrl_c(self):
        self.term.send(b"storage write /ext/w.txt\r")
        self.term.read_until(b"Just write your text data. New line by Ctrl+Enter, exit by Ctrl+C.\r\n")
        text = b"hello\nworld\r" + b"x" * 600
        self.term.send(text)
        self.term.read_until(text)
        self.term.send(b"\x03")
        self.assertEqual(self.term.read_until(PROMPT), b"\r\n" + PROMPT)
        self.assertEqual(self.read_host("w.txt"), text)
        # Ctrl+C at once: the file stays as it was.
        self.term.send(b"storage write /ext/w.txt\r")
        self.term.read_until(b"exit by Ctrl+C.\r\n")
        self.term.send(b"\x03")
        self.term.read_until(PROMPT)
        self.assertEqual(self.read_host("w.txt"), text)

    def test_write_chunk_stores_binary_bytes_exactly(self):
        data = bytes([0x00, 0x03, 0x0D, 0x0A, 0xFF]) * 500  # crosses the 1024-byte pieces
        self.term.send(b"storage write_chunk /ext/chunk.bin %d\r" % len(data))
        self.term.read_until(b"Ready\r\n")
        self.term.send(data)
        self.term.read_until(PROMPT)
        self.assertEqual(self.read_host("chunk.bin"), data)
        # The shell is usable afterwards.
        self.assertEqual(self.run_command("storage stat /ext/chunk.bin"), "File, size: %db\r\n" % len(data))
        self.assertEqual(self.run_command("storage write_chunk /ext/c.bin lots"), USAGE)

    def test_write_chunk_sender_gone_early_keeps_what_came(self):
        self.term.send(b"storage write_chunk /ext/short.bin 3000\r")
        self.term.read_until(b"Ready\r\n")
        self.term.send(b"\xff" * 1500)
        time.sleep(0.5)
        self.term.close()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if os.path.exists(self.host("short.bin")) and len(self.read_host("short.bin")) == 1500:
                break
            time.sleep(0.1)
        self.assertEqual(self.read_host("short.bin"), b"\xff" * 1500)
        self.term = self.connect()
        self.assertEqual(self.run_command("storage stat /ext/short.bin"), "File, size: 1500b\r\n")

    def test_copy_rename_remove_mkdir_md5_timestamp(self):
        data = os.urandom(5000)
        self.write_host("src.bin", data)
        self.assertEqual(self.run_command("storage copy /ext/src.bin /ext/copy.bin"), "")
        self.assertEqual(self.read_host("copy.bin"), data)
        self.assertEqual(self.run_command("storage copy /ext/src.bin /ext/copy.bin"),
                         "Storage error: file/dir already exist\r\n")
        self.assertEqual(self.run_command("storage copy /ext/src.bin"), USAGE)
        self.assertEqual(self.run_command('storage rename /ext/copy.bin "/ext/with space.bin"'), "")
        self.assertEqual(self.read_host("with space.bin"), data)
        self.assertFalse(os.path.exists(self.host("copy.bin")))
        md5 = subprocess.run(["md5sum", self.host("src.bin")], capture_output=True, text=True).stdout.split()[0]
        self.assertEqual(self.run_command("storage md5 /ext/src.bin"), md5 + "\r\n")
        self.assertEqual(self.run_command("storage md5 /ext/none"), "Storage error: file/dir not exist\r\n")
        self.assertEqual(self.run_command("storage mkdir /ext/newdir"), "")
        self.assertTrue(os.path.isdir(self.host("newdir")))
        self.assertEqual(self.run_command("storage mkdir /ext/newdir"), "Storage error: file/dir already exist\r\n")
        self.assertEqual(self.run_command("storage remove /ext/newdir"), "")
        self.assertFalse(os.path.exists(self.host("newdir")))
        self.assertEqual(self.run_command("storage remove /ext/newdir"), "Storage error: file/dir not exist\r\n")
        self.assertRegex(self.run_command("storage timestamp /ext"), r"^Timestamp \d+\r\n$")
        self.assertEqual(self.run_command("storage timestamp /nowhere"), "Invalid arguments\r\n")

    def test_extract_archive_made_by_gnu_tar(self):
        os.makedirs(self.host("pkg", "sub"))
        self.write_host("pkg/sub/f.txt", b"inside")
        subprocess.run(["tar", "--format=ustar", "-C", self.host("pkg"), "-cf", self.host("p.tar"), "sub"], check=True)
        os.makedirs(self.host("dest"))
        out = self.run_command("storage extract /ext/p.tar /ext/dest")
        self.assertRegex(out, r"^\tD sub/\r\n\tF sub/f\.txt\r\nUnpacking to /ext/dest\r\n|"
                              r"^Unpacking to /ext/dest\r\n\tD sub/\r\n\tF sub/f\.txt\r\nDecompression success in \d+ ticks \r\n$")
        self.assertEqual(self.read_host("dest/sub/f.txt"), b"inside")
        self.assertEqual(self.run_command("storage extract /ext/none.tar /ext/dest"), "Failed to open archive\r\n")
        self.assertEqual(self.run_command("storage extract /ext/p.tar"), USAGE)

    def test_format(self):
        self.assertEqual(self.run_command("storage format /int"), "Storage error: function not implemented\r\n")
        self.write_host("keep.txt", b"k")
        self.term.send(b"storage format /ext\r")
        self.term.read_until(b"Formatting SD card, All data will be lost! Are you sure (y/n)?\r\n")
        self.term.send(b"n")
        self.assertEqual(self.term.read_until(PROMPT), b"Cancelled.\r\n" + PROMPT)
        self.assertTrue(os.path.exists(self.host("keep.txt")))
        # "y" empties the card folder, and only it: a link inside is removed, not followed.
        outside = os.path.join(self.sim.state, "outside.txt")
        with open(outside, "wb") as f:
            f.write(b"o")
        os.makedirs(self.host("deep", "er"))
        self.write_host("deep/er/f.bin", b"f")
        os.symlink(outside, self.host("link"))
        self.term.send(b"storage format /ext\r")
        self.term.read_until(b"Are you sure (y/n)?\r\n")
        self.term.send(b"y")
        self.assertEqual(self.term.read_until(PROMPT),
                         b"Formatting, please wait...\r\nSD card was successfully formatted.\r\n" + PROMPT)
        self.assertEqual(os.listdir(self.card), [])
        with open(outside, "rb") as f:
            self.assertEqual(f.read(), b"o")
        self.assertRegex(self.run_command("storage info /ext"), r"^Label: Nimbal SD\r\nType: FAT32\r\n")
        self.assertEqual(self.run_command("storage list /ext"), "\tEmpty\r\n")

    def control(self, line):
        """One request on the simulator's control channel."""
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(10)
        sock.connect(os.path.join(self.sim.state, "control"))
        with sock, sock.makefile("rw", newline="\n") as f:
            f.write(line + "\n")
            f.flush()
            return f.readline().rstrip("\n")

    def test_card_removed_and_inserted_over_the_control_channel(self):
        self.assertEqual(self.control("card info"), "ok present=true label=NIMBAL SD init=ok")
        start = len(self.sim.lines)
        self.assertEqual(self.control("card remove"), "ok")
        self.sim.wait_for(r"\[I\]\[StorageExt\] card removed$", start=start)
        self.assertEqual(self.run_command("storage list /ext"), "Storage error: filesystem not ready\r\n")
        self.assertEqual(self.run_command("storage info /ext"), "Storage error: filesystem not ready\r\n")
        self.assertEqual(self.control("card info"), "ok present=false label=NIMBAL SD init=ok")
        start = len(self.sim.lines)
        self.assertEqual(self.control("card insert"), "ok")
        self.sim.wait_for(r"\[I\]\[StorageExt\] card mounted$", start=start)
        self.assertEqual(self.run_command("storage list /"), "\t[D] int\r\n\t[D] ext\r\n\t[D] any\r\n")
        self.assertTrue(self.control("card eject").startswith("error: "))

    def test_factory_reset_answered_n_then_y(self):
        os.makedirs(self.host(".int"), exist_ok=True)
        self.write_host(".int/settings.bin", b"s")
        self.write_host("keep.txt", b"k")
        self.term.send(b"factory_reset\r")
        self.term.read_until(b"All data will be lost! Are you sure (y/n)?\r\n")
        self.term.send(b"n")
        self.assertEqual(self.term.read_until(PROMPT), b"Safe choice.\r\n" + PROMPT)
        self.assertTrue(os.path.exists(self.host(".int", "settings.bin")))
        start = len(self.sim.lines)
        self.term.send(b"factory_reset\r")
        self.term.read_until(b"Are you sure (y/n)?\r\n")
        self.term.send(b"y")
        self.term.read_until(b"Data will be wiped after reboot.\r\n")
        # The system restarts and wipes the internal data at its mount.
        self.sim.wait_for(r"deleting internal storage directory", start=start, timeout=30)
        self.sim.wait_for(r"card mounted", start=start, timeout=30)
        deadline = time.monotonic() + 10
        while os.path.exists(self.host(".int", "settings.bin")) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertFalse(os.path.exists(self.host(".int", "settings.bin")))
        self.assertEqual(self.read_host("keep.txt"), b"k")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    args, rest = parser.parse_known_args()
    BINARY = args.sim
    unittest.main(argv=[sys.argv[0], *rest])
