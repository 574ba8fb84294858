"""System tests of the RPC storage requests and the ./nimbal rpc tool: the
simulator's serial port on TCP (and its pty), requests encoded by Google's
python protobuf from our .proto files, results checked on the card folder with
hashlib, GNU tar and the host file system."""
import argparse
import hashlib
import io
import os
import shutil
import subprocess
import sys
import tarfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from rpc_link import RpcLink, pb, status_name  # noqa: E402
from simulator import Simulator  # noqa: E402

BINARY = None
TOOL = os.path.join(ROOT, "tools", "rpc_tool.py")
MiB = 1024 * 1024


def need_peer(name):
    """A missing independent peer fails under CI and skips elsewhere."""
    if shutil.which(name):
        return
    if os.environ.get("NIMBAL_CI"):
        raise AssertionError("test peer missing: install %s" % name)
    raise unittest.SkipTest("test peer missing: %s (under NIMBAL_CI=1 this fails)" % name)


def payload(size, seed):
    """Bytes that differ in every 512-byte chunk, so a reordered or lost chunk shows."""
    out = bytearray()
    counter = seed
    while len(out) < size:
        out += hashlib.sha256(counter.to_bytes(8, "little")).digest()
        counter += 1
    return bytes(out[:size])


def status(reply):
    return status_name(reply.command_status)


class RpcStorageBase(unittest.TestCase):
    SIM_ARGS = ()

    def setUp(self):
        self.sim = Simulator(BINARY, *self.SIM_ARGS, cli_tcp=True).start()
        self.port = self.sim.cli_port
        self.addCleanup(self.sim.stop)
        self.sim.wait_for(r"USB serial port on TCP: 127\.0\.0\.1:%d" % self.port)
        self.sim.wait_for(r"card mounted")
        self.card = os.path.join(self.sim.state, "sd")
        self.link = self.connect()

    def connect(self):
        deadline = time.monotonic() + 10
        while True:
            try:
                link = RpcLink.open(str(self.port))
                break
            except ConnectionRefusedError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.addCleanup(link.close)
        link.start_session()
        return link

    def host(self, *parts):
        return os.path.join(self.card, *parts)

    def plant(self, relative, data):
        path = self.host(relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def ask(self, timeout=30.0, **content):
        return self.link.request(self.link.main(**content), timeout)

    def simple(self, **content):
        replies = self.ask(**content)
        self.assertEqual(len(replies), 1, replies)
        return replies[0]

    def put(self, path, data, chunk=512):
        command_id = self.link.main().command_id
        pieces = [data[i:i + chunk] for i in range(0, len(data), chunk)] or [b""]
        for n, piece in enumerate(pieces):
            request = pb.storage.WriteRequest(path=path, file=pb.storage.File(data=piece))
            self.link.send(self.link.main(command_id=command_id, has_next=n + 1 < len(pieces),
                                          storage_write_request=request))
        return self.link.replies(command_id, 60.0)

    def get(self, path):
        replies = self.ask(60.0, storage_read_request=pb.storage.ReadRequest(path=path))
        return replies, b"".join(r.storage_read_response.file.data for r in replies)

    def md5(self, path):
        return self.simple(storage_md5sum_request=pb.storage.Md5sumRequest(path=path))

    def listing(self, path, **options):
        return self.ask(60.0, storage_list_request=pb.storage.ListRequest(path=path, **options))


class Transfers(RpcStorageBase):
    def test_one_mebibyte_put_and_get_match_hashlib_and_the_device_digest(self):
        data = payload(MiB, 1)
        expected = hashlib.md5(data).hexdigest()
        replies = self.put("/ext/big.bin", data)
        self.assertEqual([status(r) for r in replies], ["OK"])
        with open(self.host("big.bin"), "rb") as f:
            self.assertEqual(hashlib.md5(f.read()).hexdigest(), expected)
        self.assertEqual(self.md5("/ext/big.bin").storage_md5sum_response.md5sum, expected)

        replies, back = self.get("/ext/big.bin")
        self.assertEqual(hashlib.md5(back).hexdigest(), expected)
        self.assertEqual(len(replies), MiB // 512)
        self.assertTrue(all(r.has_next for r in replies[:-1]) and not replies[-1].has_next)
        self.assertTrue(all(r.command_id == replies[0].command_id for r in replies))

    def test_read_chunking(self):
        cases = [("empty", 0, []), ("one byte", 1, [1]), ("exactly one chunk", 512, [512]),
                 ("one past two chunks", 1025, [512, 512, 1])]
        for name, size, sizes in cases:
            with self.subTest(name):
                data = payload(size, size)
                self.plant("chunks/%d.bin" % size, data)
                replies, back = self.get("/ext/chunks/%d.bin" % size)
                self.assertEqual(back, data)
                if size == 0:
                    # One reply whose file is present with empty data.
                    self.assertEqual(len(replies), 1)
                    self.assertTrue(replies[0].HasField("storage_read_response"))
                    self.assertTrue(replies[0].storage_read_response.HasField("file"))
                else:
                    self.assertEqual([len(r.storage_read_response.file.data) for r in replies], sizes)
                self.assertFalse(replies[-1].has_next)

    def test_put_replaces_an_existing_file_and_a_put_of_nothing_makes_an_empty_one(self):
        self.plant("old.txt", b"x" * 5000)
        self.assertEqual([status(r) for r in self.put("/ext/old.txt", b"short")], ["OK"])
        with open(self.host("old.txt"), "rb") as f:
            self.assertEqual(f.read(), b"short")
        self.assertEqual([status(r) for r in self.put("/ext/none.txt", b"")], ["OK"])
        self.assertEqual(os.path.getsize(self.host("none.txt")), 0)

    def test_a_read_cut_short_under_the_transfer_is_reported_as_a_failure(self):
        size = 8 * MiB
        self.plant("shrinks.bin", payload(size, 3))
        msg = self.link.main(storage_read_request=pb.storage.ReadRequest(path="/ext/shrinks.bin"))
        self.link.send(msg)
        first = self.link.recv(30.0)
        self.assertEqual(status(first), "OK")
        # The device is held back by the unread replies; the file shrinks meanwhile.
        os.truncate(self.host("shrinks.bin"), 4096)
        replies = [first] + self.link.replies(msg.command_id, 60.0)
        got = sum(len(r.storage_read_response.file.data) for r in replies)
        self.assertLess(got, size)
        self.assertNotEqual(status(replies[-1]), "OK")
        self.assertFalse(replies[-1].HasField("storage_read_response"))


class PtyTransfer(RpcStorageBase):
    def connect(self):
        link = RpcLink.open(os.path.join(self.sim.state, "serial"))
        self.addCleanup(link.close)
        link.start_session()
        return link

    def test_put_and_get_over_the_pty(self):
        data = payload(256 * 1024, 9)
        self.assertEqual([status(r) for r in self.put("/ext/pty.bin", data)], ["OK"])
        _, back = self.get("/ext/pty.bin")
        self.assertEqual(back, data)
        self.link.stop_session()


class Listing(RpcStorageBase):
    def names(self, replies):
        return [f.name for r in replies for f in r.storage_list_response.file]

    def test_root_lists_the_three_storages(self):
        replies = self.listing("/")
        self.assertEqual(len(replies), 1)
        files = replies[0].storage_list_response.file
        self.assertEqual([(f.name, f.type) for f in files], [("any", 1), ("int", 1), ("ext", 1)])

    def test_batches_of_at_most_eight(self):
        for count, batches in [(0, [0]), (8, [8]), (9, [8, 1]), (20, [8, 8, 4])]:
            with self.subTest(entries=count):
                folder = "list%d" % count
                os.makedirs(self.host(folder))
                for i in range(count):
                    self.plant("%s/f%02d.txt" % (folder, i), b"%d" % i)
                replies = self.listing("/ext/" + folder)
                self.assertEqual([len(r.storage_list_response.file) for r in replies], batches)
                self.assertEqual([r.has_next for r in replies], [True] * (len(batches) - 1) + [False])
                self.assertEqual(sorted(self.names(replies)), ["f%02d.txt" % i for i in range(count)])

    def test_md5_size_filter_and_types(self):
        blobs = {"small.bin": payload(100, 1), "exact.bin": payload(300, 2), "large.bin": payload(5000, 3)}
        for name, data in blobs.items():
            self.plant("mixed/" + name, data)
        os.makedirs(self.host("mixed", "sub"))
        replies = self.listing("/ext/mixed", include_md5=True, filter_max_size=300)
        files = {f.name: f for r in replies for f in r.storage_list_response.file}
        self.assertEqual(sorted(files), ["exact.bin", "small.bin", "sub"])
        self.assertEqual(files["sub"].type, pb.storage.File.DIR)
        self.assertEqual(files["sub"].md5sum, "")
        for name in ("small.bin", "exact.bin"):
            self.assertEqual(files[name].size, len(blobs[name]))
            self.assertEqual(files[name].md5sum, hashlib.md5(blobs[name]).hexdigest())

    def test_missing_folder(self):
        self.assertEqual(status(self.listing("/ext/no_such_folder")[-1]), "ERROR_STORAGE_NOT_EXIST")


class ChunkedWrite(RpcStorageBase):
    def chunk(self, command_id, path, data, has_next=True):
        request = pb.storage.WriteRequest(path=path, file=pb.storage.File(data=data))
        self.link.send(self.link.main(command_id=command_id, has_next=has_next, storage_write_request=request))

    def test_three_chunks_get_one_reply_and_a_ping_between_does_not_interrupt(self):
        self.chunk(500, "/ext/three.txt", b"one ")
        reply = self.simple(system_ping_request=pb.system.PingRequest(data=b"between"))
        self.assertEqual(reply.system_ping_response.data, b"between")
        self.chunk(500, "/ext/three.txt", b"two ")
        self.chunk(500, "/ext/three.txt", b"three", has_next=False)
        self.assertEqual([status(r) for r in self.link.replies(500)], ["OK"])
        with open(self.host("three.txt"), "rb") as f:
            self.assertEqual(f.read(), b"one two three")

    def test_another_storage_request_interrupts_the_write(self):
        self.chunk(600, "/ext/cut.txt", b"first ")
        self.chunk(600, "/ext/cut.txt", b"second ")
        list_request = self.link.main(storage_list_request=pb.storage.ListRequest(path="/"))
        self.link.send(list_request)
        interrupted = self.link.recv()
        self.assertEqual((interrupted.command_id, status(interrupted)),
                         (600, "ERROR_CONTINUOUS_COMMAND_INTERRUPTED"))
        listed = self.link.replies(list_request.command_id)
        self.assertEqual(len(listed[-1].storage_list_response.file), 3)
        # A later chunk of the old id starts a new write, answered as usual.
        self.chunk(600, "/ext/cut.txt", b"again", has_next=False)
        self.assertEqual([status(r) for r in self.link.replies(600)], ["OK"])

    def test_a_write_under_a_new_id_interrupts_the_old_one(self):
        self.chunk(700, "/ext/a.txt", b"a")
        self.chunk(701, "/ext/b.txt", b"b", has_next=False)
        first = self.link.recv()
        self.assertEqual((first.command_id, status(first)), (700, "ERROR_CONTINUOUS_COMMAND_INTERRUPTED"))
        self.assertEqual([status(r) for r in self.link.replies(701)], ["OK"])

    def test_a_failed_write_is_answered_once(self):
        # Each chunk of a failed transfer used to restart it: more replies, and
        # an open after a failure truncated the file and wrote the tail.
        cases = [("invalid name", "/ext/bad?name.txt", "ERROR_STORAGE_INVALID_NAME"),
                 ("missing folder", "/ext/no_folder/x.txt", "ERROR_STORAGE_NOT_EXIST"),
                 ("escaping path", "/ext/../x.txt", "ERROR_STORAGE_INVALID_NAME")]
        for n, (name, path, expected) in enumerate(cases):
            with self.subTest(name):
                command_id = 800 + n
                for i in range(3):
                    self.chunk(command_id, path, b"chunk %d" % i, has_next=i < 2)
                self.assertEqual([status(r) for r in self.link.replies(command_id)], [expected])
                self.assertIsNone(self.link.recv_none(0.5))
                # The session goes on.
                self.assertEqual(status(self.simple(system_ping_request=pb.system.PingRequest())), "OK")

    def test_a_session_closed_mid_write_leaves_the_chunks_written_and_no_reply(self):
        self.chunk(900, "/ext/half.txt", b"kept ")
        self.link.stop_session()
        self.link.start_session()
        replies = self.ask(storage_stat_request=pb.storage.StatRequest(path="/ext/half.txt"))
        self.assertEqual(status(replies[-1]), "OK")
        with open(self.host("half.txt"), "rb") as f:
            self.assertEqual(f.read(), b"kept ")


class Operations(RpcStorageBase):
    def test_stat_info_timestamp(self):
        self.plant("st/file.bin", b"12345")
        f = self.simple(storage_stat_request=pb.storage.StatRequest(path="/ext/st/file.bin")).storage_stat_response.file
        self.assertEqual((f.type, f.size, f.name), (pb.storage.File.FILE, 5, ""))
        d = self.simple(storage_stat_request=pb.storage.StatRequest(path="/ext/st")).storage_stat_response.file
        self.assertEqual(d.type, pb.storage.File.DIR)
        missing = self.simple(storage_stat_request=pb.storage.StatRequest(path="/ext/st/none"))
        self.assertEqual(status(missing), "ERROR_STORAGE_NOT_EXIST")
        info = self.simple(storage_info_request=pb.storage.InfoRequest(path="/ext")).storage_info_response
        self.assertGreater(info.total_space, 0)
        self.assertLessEqual(info.free_space, info.total_space)
        stamp = self.simple(storage_timestamp_request=pb.storage.TimestampRequest(path="/ext/st/file.bin"))
        self.assertEqual(status(stamp), "OK")

    def test_delete_mkdir_rename(self):
        self.plant("tree/a/b.txt", b"b")
        delete = pb.storage.DeleteRequest
        cases = [
            ("missing path is fine", delete(path="/ext/nothing_here"), "OK"),
            ("no path", delete(path=""), "ERROR_INVALID_PARAMETERS"),
            ("non-empty folder", delete(path="/ext/tree"), "ERROR_STORAGE_DIR_NOT_EMPTY"),
            ("recursive", delete(path="/ext/tree", recursive=True), "OK"),
        ]
        for name, request, expected in cases:
            with self.subTest(name):
                self.assertEqual(status(self.simple(storage_delete_request=request)), expected)
        self.assertFalse(os.path.exists(self.host("tree")))

        mkdir = pb.storage.MkdirRequest
        for path, expected in [("/ext/made", "OK"), ("/ext/made", "ERROR_STORAGE_EXIST"),
                               ("/ext/what?", "ERROR_STORAGE_INVALID_NAME"), ("", "ERROR_INVALID_PARAMETERS")]:
            with self.subTest(mkdir=path):
                self.assertEqual(status(self.simple(storage_mkdir_request=mkdir(path=path))), expected)
        self.assertTrue(os.path.isdir(self.host("made")))

        self.plant("made/from.txt", b"moved")
        rename = pb.storage.RenameRequest
        reply = self.simple(storage_rename_request=rename(old_path="/ext/made/from.txt", new_path="/ext/to.txt"))
        self.assertEqual(status(reply), "OK")
        with open(self.host("to.txt"), "rb") as f:
            self.assertEqual(f.read(), b"moved")
        reply = self.simple(storage_rename_request=rename(old_path="/ext/to.txt", new_path="/ext/bad|name"))
        self.assertEqual(status(reply), "ERROR_STORAGE_INVALID_NAME")

    def test_escaping_paths_are_refused_and_nothing_outside_the_card_changes(self):
        outside_before = sorted(os.listdir(self.sim.state))
        self.plant("inside.txt", b"inside")
        S = pb.storage
        cases = [
            ("read", dict(storage_read_request=S.ReadRequest(path="/ext/../sd.card"))),
            ("read through int", dict(storage_read_request=S.ReadRequest(path="/int/../../rtc.bin"))),
            ("write", dict(storage_write_request=S.WriteRequest(path="/ext/../escaped.txt",
                                                                file=S.File(data=b"x")))),
            ("mkdir", dict(storage_mkdir_request=S.MkdirRequest(path="/ext/../made"))),
            ("list", dict(storage_list_request=S.ListRequest(path="/ext/.."))),
            ("stat", dict(storage_stat_request=S.StatRequest(path="/ext/sub/../../sd.card"))),
            ("md5", dict(storage_md5sum_request=S.Md5sumRequest(path="/ext\\..\\sd.card"))),
            ("rename out", dict(storage_rename_request=S.RenameRequest(old_path="/ext/inside.txt",
                                                                      new_path="/ext/../moved.txt"))),
            ("delete", dict(storage_delete_request=S.DeleteRequest(path="/ext/..", recursive=True))),
            ("extract", dict(storage_tar_extract_request=S.TarExtractRequest(tar_path="/ext/a.tar",
                                                                            out_path="/ext/../out"))),
        ]
        for name, content in cases:
            with self.subTest(name):
                replies = self.ask(**content)
                self.assertNotEqual(status(replies[-1]), "OK")
                self.assertFalse(any(r.HasField("storage_read_response") for r in replies))
        self.assertEqual(sorted(os.listdir(self.sim.state)), outside_before)
        self.assertTrue(os.path.exists(self.host("inside.txt")))


class HandlerLog(RpcStorageBase):
    SIM_ARGS = ("--log-level", "debug")

    def test_each_handler_logs_its_name(self):
        S = pb.storage
        requests = [("List", dict(storage_list_request=S.ListRequest(path="/"))),
                    ("Stat", dict(storage_stat_request=S.StatRequest(path="/ext"))),
                    ("Mkdir", dict(storage_mkdir_request=S.MkdirRequest(path="/ext/logged"))),
                    ("Read", dict(storage_read_request=S.ReadRequest(path="/ext/none"))),
                    ("Delete", dict(storage_delete_request=S.DeleteRequest(path="/ext/logged")))]
        for name, content in requests:
            with self.subTest(name):
                self.ask(**content)
                self.sim.wait_for(r"\[D\]\[RpcStorage\] %s$" % name)


class Secrets(RpcStorageBase):
    SECRET = b"\x18bonding keys of this device"

    def setUp(self):
        super().setUp()
        self.plant(".int/.bt.keys", self.SECRET)
        self.plant(".int/visible.settings", b"fine to read")

    def test_the_keys_are_not_readable_by_any_spelling(self):
        S = pb.storage
        spellings = ["/int/.bt.keys", "/ext/.int/.bt.keys", "/any/.int/.bt.keys", "/int//.BT.KEYS",
                     "/ext/.INT/.bt.keys/", "/int\\.bt.keys"]
        for path in spellings:
            with self.subTest(path):
                replies = self.ask(storage_read_request=S.ReadRequest(path=path))
                self.assertEqual([status(r) for r in replies], ["ERROR_STORAGE_DENIED"])
                self.assertEqual(status(self.md5(path)), "ERROR_STORAGE_DENIED")
        # Other files on /int are readable.
        _, data = self.get("/int/visible.settings")
        self.assertEqual(data, b"fine to read")

    def test_the_keys_cannot_be_moved_out_or_digested_in_a_listing(self):
        S = pb.storage
        for old in ["/int/.bt.keys", "/int", "/ext/.int"]:
            with self.subTest(old):
                reply = self.simple(storage_rename_request=S.RenameRequest(old_path=old, new_path="/ext/taken"))
                self.assertEqual(status(reply), "ERROR_STORAGE_DENIED")
        self.assertFalse(os.path.exists(self.host("taken")))
        with open(self.host(".int", ".bt.keys"), "rb") as f:
            self.assertEqual(f.read(), self.SECRET)
        extract = S.TarExtractRequest(tar_path="/int/.bt.keys", out_path="/ext/out")
        self.assertEqual(status(self.simple(storage_tar_extract_request=extract)), "ERROR_STORAGE_INVALID_PARAMETER")
        files = {f.name: f for r in self.listing("/int", include_md5=True) for f in r.storage_list_response.file}
        self.assertEqual(files[".bt.keys"].md5sum, "")
        self.assertEqual(files["visible.settings"].md5sum, hashlib.md5(b"fine to read").hexdigest())

    def test_backup_leaves_the_keys_out_and_restore_keeps_the_device_copy(self):
        need_peer("tar")
        self.plant(".int/state/pet.state", payload(2000, 5))
        reply = self.simple(storage_backup_create_request=pb.storage.BackupCreateRequest(archive_path="/ext/b.tar"))
        self.assertEqual(status(reply), "OK")
        members = subprocess.run(["tar", "-tf", self.host("b.tar")], check=True, capture_output=True,
                                 text=True).stdout.split()
        self.assertIn("visible.settings", members)
        self.assertIn("state/pet.state", members)
        self.assertFalse([m for m in members if "bt.keys" in m.lower()])

        # Changes after the backup go; the keys stay.
        self.plant(".int/visible.settings", b"changed")
        self.plant(".int/new.file", b"new")
        reply = self.simple(storage_backup_restore_request=pb.storage.BackupRestoreRequest(archive_path="/ext/b.tar"))
        self.assertEqual(status(reply), "OK")
        with open(self.host(".int", "visible.settings"), "rb") as f:
            self.assertEqual(f.read(), b"fine to read")
        with open(self.host(".int", "state", "pet.state"), "rb") as f:
            self.assertEqual(f.read(), payload(2000, 5))
        self.assertFalse(os.path.exists(self.host(".int", "new.file")))
        with open(self.host(".int", ".bt.keys"), "rb") as f:
            self.assertEqual(f.read(), self.SECRET)

    def test_restore_of_a_damaged_archive_fails_and_keeps_int(self):
        self.plant("damaged.tar", payload(3000, 8))
        reply = self.simple(
            storage_backup_restore_request=pb.storage.BackupRestoreRequest(archive_path="/ext/damaged.tar"))
        self.assertEqual(status(reply), "ERROR")
        with open(self.host(".int", "visible.settings"), "rb") as f:
            self.assertEqual(f.read(), b"fine to read")


class TarExtract(RpcStorageBase):
    def test_an_archive_made_by_gnu_tar(self):
        need_peer("tar")
        src = os.path.join(self.sim.state, "tree")
        files = {"top.txt": b"top", "dir/inner.bin": payload(70000, 4), "dir/deeper/empty": b""}
        for name, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(src, name)), exist_ok=True)
            with open(os.path.join(src, name), "wb") as f:
                f.write(data)
        subprocess.run(["tar", "-C", src, "-cf", self.host("gnu.tar"), "."], check=True)
        request = pb.storage.TarExtractRequest(tar_path="/ext/gnu.tar", out_path="/ext/unpacked")
        self.assertEqual(status(self.simple(storage_tar_extract_request=request)), "OK")
        for name, data in files.items():
            with open(self.host("unpacked", name), "rb") as f:
                self.assertEqual(f.read(), data, name)

    def test_bad_archives(self):
        evil = io.BytesIO()
        with tarfile.open(fileobj=evil, mode="w", format=tarfile.USTAR_FORMAT) as tar:
            info = tarfile.TarInfo("../../escaped.txt")
            info.size = 4
            tar.addfile(info, io.BytesIO(b"evil"))
        self.plant("evil.tar", evil.getvalue())
        S = pb.storage
        cases = [("missing archive", S.TarExtractRequest(tar_path="/ext/none.tar", out_path="/ext/o"),
                  "ERROR_STORAGE_INVALID_PARAMETER"),
                 ("bad destination name", S.TarExtractRequest(tar_path="/ext/evil.tar", out_path="/ext/o*"),
                  "ERROR_STORAGE_INVALID_NAME"),
                 ("member leaving the destination", S.TarExtractRequest(tar_path="/ext/evil.tar", out_path="/ext/o"),
                  "ERROR_STORAGE_INTERNAL")]
        for name, request, expected in cases:
            with self.subTest(name):
                self.assertEqual(status(self.simple(storage_tar_extract_request=request)), expected)
        self.assertFalse(os.path.exists(os.path.join(self.sim.state, "escaped.txt")))
        self.assertFalse(os.path.exists(self.host("escaped.txt")))


class Tool(RpcStorageBase):
    """./nimbal rpc end to end; the test's own session is closed so the tool gets the port."""

    def setUp(self):
        super().setUp()
        self.link.stop_session()
        self.link.close()

    def tool(self, *args, expect=0):
        result = subprocess.run(["/usr/bin/python3", TOOL, "--port", "tcp:127.0.0.1:%d" % self.port, *args],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, expect, result.stdout + result.stderr)
        return result

    def test_put_ls_md5_get_mv_rm(self):
        local = os.path.join(self.sim.state, "local.bin")
        data = payload(300000, 6)
        with open(local, "wb") as f:
            f.write(data)
        self.tool("mkdir", "/ext/work")
        self.tool("put", local, "/ext/work/")
        self.assertIn("local.bin", self.tool("ls", "-l", "/ext/work").stdout)
        md5 = self.tool("md5", "/ext/work/local.bin").stdout.split()[0]
        self.assertEqual(md5, hashlib.md5(data).hexdigest())
        back = os.path.join(self.sim.state, "back.bin")
        self.tool("get", "/ext/work/local.bin", back)
        with open(back, "rb") as f:
            self.assertEqual(f.read(), data)
        self.tool("mv", "/ext/work/local.bin", "/ext/work/renamed.bin")
        self.assertIn("300000 bytes", self.tool("stat", "/ext/work/renamed.bin").stdout)
        failed = self.tool("rm", "/ext/work", expect=1)
        self.assertIn("ERROR_STORAGE_DIR_NOT_EMPTY", failed.stderr)
        self.tool("rm", "-r", "/ext/work")
        self.assertFalse(os.path.exists(self.host("work")))

    def test_errors_name_the_status_and_exit_non_zero(self):
        local = os.path.join(self.sim.state, "sent.bin")
        with open(local, "wb") as f:
            f.write(payload(200000, 7))
        cases = [(["put", local, "/ext/no/such/folder.bin"], "ERROR_STORAGE_NOT_EXIST"),
                 (["put", local, "/ext/bad:name"], "ERROR_STORAGE_INVALID_NAME"),
                 (["get", "/ext/missing.bin", os.path.join(self.sim.state, "x")], "ERROR_STORAGE_NOT_EXIST"),
                 (["get", "/int/.bt.keys", os.path.join(self.sim.state, "k")], "ERROR_STORAGE_"),
                 (["mkdir", "/ext/a?b"], "ERROR_STORAGE_INVALID_NAME"),
                 (["ls", "/ext/../"], "ERROR_STORAGE_INVALID_NAME")]
        for args, text in cases:
            with self.subTest(" ".join(args[:2])):
                self.assertIn(text, self.tool(*args, expect=1).stderr)
        # No partial local file is left by a failed get.
        self.assertFalse(os.path.exists(os.path.join(self.sim.state, "x")))
        self.assertFalse(os.path.exists(os.path.join(self.sim.state, "x.part")))

    def test_system_commands(self):
        self.assertIn("pong hello", self.tool("ping", "hello").stdout)
        self.assertIn("protobuf_version_minor", self.tool("info").stdout)
        out = self.tool("date", "set", "2026-02-03", "04:05:06").stdout
        self.assertIn("2026-02-03 04:05", out)

    def test_the_default_link_is_the_simulators_pty(self):
        result = subprocess.run(["/usr/bin/python3", TOOL, "--state", self.sim.state, "ping", "pty"],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual((result.returncode, result.stdout), (0, "pong pty\n"), result.stderr)
        result = subprocess.run(["/usr/bin/python3", TOOL, "--state", os.path.join(self.sim.state, "none"), "ping"],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertIn("is the simulator running?", result.stderr)

    def test_backup_and_restore(self):
        self.plant(".int/keep.me", b"kept")
        self.tool("backup", "/ext/tool.tar")
        os.remove(self.host(".int", "keep.me"))
        self.tool("restore", "/ext/tool.tar")
        with open(self.host(".int", "keep.me"), "rb") as f:
            self.assertEqual(f.read(), b"kept")


def main():
    global BINARY
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    args, rest = parser.parse_known_args()
    BINARY = args.sim
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
