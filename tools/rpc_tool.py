#!/usr/bin/python3
"""./nimbal rpc: drive a Nimbal device over RPC from the command line.

usage: ./nimbal rpc [--port TARGET | --state DIR] COMMAND ...

TARGET is a serial device or pseudo-terminal path, "tcp:HOST:PORT" or a bare
TCP port of a simulator started with --cli-tcp PORT. Without --port the tool
talks to the simulator running on STATE (default ./.nimbal) through
STATE/serial. Device paths start with /ext or /int. Errors are reported with
the device's status name; the exit status is then 1 (2 for a bad command line).
"""
import argparse
import datetime
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rpc_link import RpcError, RpcLink, pb, status_name  # noqa: E402

# One write request carries at most one read reply's worth of data.
CHUNK = 512
# Long operations (backup of a large "/int", a listing with digests) answer late.
SLOW = 120.0

EXPLAIN = {
    "ERROR": "the operation failed",
    "ERROR_DECODE": "the device could not decode the request",
    "ERROR_NOT_IMPLEMENTED": "the device does not know this request",
    "ERROR_BUSY": "the device is busy",
    "ERROR_STORAGE_NOT_READY": "no card, or the card is not mounted",
    "ERROR_STORAGE_EXIST": "already exists",
    "ERROR_STORAGE_NOT_EXIST": "no such file or folder",
    "ERROR_STORAGE_INVALID_PARAMETER": "invalid parameter",
    "ERROR_STORAGE_DENIED": "access denied",
    "ERROR_STORAGE_INVALID_NAME": "invalid name",
    "ERROR_STORAGE_INTERNAL": "storage failure",
    "ERROR_STORAGE_NOT_IMPLEMENTED": "not supported by this storage",
    "ERROR_STORAGE_ALREADY_OPEN": "the file is open elsewhere",
    "ERROR_STORAGE_DIR_NOT_EMPTY": "the folder is not empty; rm -r removes it with all in it",
    "ERROR_CONTINUOUS_COMMAND_INTERRUPTED": "the transfer was interrupted by another request",
    "ERROR_INVALID_PARAMETERS": "invalid parameters",
}

REBOOT_MODES = {"os": 0, "dfu": 1, "update": 2}


class Failure(Exception):
    """What the user is told before the tool exits with status 1."""


def check(reply, what):
    if reply.command_status != pb.main.OK:
        name = status_name(reply.command_status)
        hint = EXPLAIN.get(name)
        raise Failure("%s: %s%s" % (what, name, " (%s)" % hint if hint else ""))
    return reply


def progress(total, desc, enabled):
    """A tqdm bar on stderr, or a stand-in with the same two methods."""
    if enabled:
        try:
            from tqdm import tqdm
            return tqdm(total=total, desc=desc, unit="B", unit_scale=True, unit_divisor=1024, leave=False,
                        file=sys.stderr)
        except ImportError:
            pass

    class Quiet:
        def update(self, _n):
            pass

        def close(self):
            pass
    return Quiet()


class Tool:
    def __init__(self, link, show_progress):
        self.link = link
        self.show_progress = show_progress

    def one(self, what, timeout=10.0, **content):
        replies = self.link.request(self.link.main(**content), timeout)
        for reply in replies:
            check(reply, what)
        return replies

    # ---- system --------------------------------------------------------

    def ping(self, args):
        data = args.data.encode()
        reply = self.one("ping", system_ping_request=pb.system.PingRequest(data=data))[-1]
        if reply.system_ping_response.data != data:
            raise Failure("ping: the device answered %r" % reply.system_ping_response.data)
        print("pong" + (" " + reply.system_ping_response.data.decode("utf-8", "replace") if data else ""))

    def info(self, args):
        if args.power:
            replies = self.one("power info", system_power_info_request=pb.system.PowerInfoRequest())
            pairs = [(r.system_power_info_response.key, r.system_power_info_response.value) for r in replies]
        else:
            replies = self.one("device info", system_device_info_request=pb.system.DeviceInfoRequest())
            pairs = [(r.system_device_info_response.key, r.system_device_info_response.value) for r in replies]
        width = max([len(k) for k, _ in pairs] + [0])
        for key, value in pairs:
            if key:
                print("%-*s : %s" % (width, key, value))

    def date(self, args):
        if args.action == "set":
            when = parse_when(args.when)
            dt = pb.system.DateTime(hour=when.hour, minute=when.minute, second=when.second, day=when.day,
                                    month=when.month, year=when.year, weekday=when.isoweekday())
            self.one("date set", system_set_datetime_request=pb.system.SetDateTimeRequest(datetime=dt))
        reply = self.one("date", system_get_datetime_request=pb.system.GetDateTimeRequest())[-1]
        d = reply.system_get_datetime_response.datetime
        print("%04d-%02d-%02d %02d:%02d:%02d (weekday %d)" % (d.year, d.month, d.day, d.hour, d.minute, d.second,
                                                            d.weekday))

    def reboot(self, args):
        # A reboot has no reply: the device restarts. Only a refusal answers.
        msg = self.link.main(system_reboot_request=pb.system.RebootRequest(mode=REBOOT_MODES[args.mode]))
        self.link.send(msg)
        try:
            reply = self.link.recv_none(1.0)
        except RpcError:
            reply = None  # the restart closed the link
        if reply is not None:
            check(reply, "reboot")
        self.link.in_session = False
        print("rebooting (%s)" % args.mode)

    # ---- storage --------------------------------------------------------

    def ls(self, args):
        request = pb.storage.ListRequest(path=args.path, include_md5=args.md5, filter_max_size=args.max_size)
        replies = self.one("ls %s" % args.path, SLOW, storage_list_request=request)
        entries = [f for r in replies for f in r.storage_list_response.file]
        entries.sort(key=lambda f: (f.type != pb.storage.File.DIR, f.name.lower()))
        for f in entries:
            if f.type == pb.storage.File.DIR:
                print("%s/" % f.name if not args.long else "%-10s %s/" % ("dir", f.name))
            elif args.long or args.md5:
                print("%10d %s%s" % (f.size, (f.md5sum + "  ") if args.md5 else "", f.name))
            else:
                print(f.name)

    def stat(self, args):
        reply = self.one("stat %s" % args.path, storage_stat_request=pb.storage.StatRequest(path=args.path))[-1]
        f = reply.storage_stat_response.file
        if f.type == pb.storage.File.DIR:
            print("%s: folder" % args.path)
        else:
            print("%s: file, %d bytes" % (args.path, f.size))

    def md5(self, args):
        reply = self.one("md5 %s" % args.path, SLOW, storage_md5sum_request=pb.storage.Md5sumRequest(path=args.path))
        print("%s  %s" % (reply[-1].storage_md5sum_response.md5sum, args.path))

    def remote_size(self, path):
        replies = self.link.request(self.link.main(storage_stat_request=pb.storage.StatRequest(path=path)))
        reply = replies[-1]
        return reply.storage_stat_response.file.size if reply.command_status == pb.main.OK else None

    def get(self, args):
        local = args.local or os.path.basename(args.remote.rstrip("/")) or "out"
        total = self.remote_size(args.remote)
        out = sys.stdout.buffer if local == "-" else None
        partial = None
        if out is None:
            partial = local + ".part"
            out = open(partial, "wb")
        bar = progress(total, os.path.basename(args.remote), self.show_progress and local != "-")
        try:
            msg = self.link.main(storage_read_request=pb.storage.ReadRequest(path=args.remote))
            self.link.send(msg)
            while True:
                reply = self.link.recv(30.0)
                if reply.command_id != msg.command_id:
                    raise Failure("get: a reply for request %d arrived during the transfer" % reply.command_id)
                check(reply, "get %s" % args.remote)
                data = reply.storage_read_response.file.data
                out.write(data)
                bar.update(len(data))
                if not reply.has_next:
                    break
        except BaseException:
            if partial:
                out.close()
                os.unlink(partial)
            raise
        finally:
            bar.close()
        if partial:
            out.close()
            # The local file appears only once it is complete.
            os.replace(partial, local)
        if local != "-":
            print("%s -> %s" % (args.remote, local))

    def put(self, args):
        remote = args.remote
        if remote.endswith("/"):
            remote += os.path.basename(args.local)
        what = "put %s" % remote
        with open(args.local, "rb") as source:
            size = os.fstat(source.fileno()).st_size
            bar = progress(size, os.path.basename(args.local), self.show_progress)
            command_id = self.link.main().command_id
            try:
                chunk = source.read(CHUNK)
                sent = 0
                while True:
                    following = source.read(CHUNK)
                    request = pb.storage.WriteRequest(path=remote, file=pb.storage.File(data=chunk))
                    self.link.send(self.link.main(command_id=command_id, has_next=bool(following),
                                                  storage_write_request=request))
                    bar.update(len(chunk))
                    sent += 1
                    if not following:
                        break
                    # The device answers a chunk only when the write failed: stop sending then.
                    if sent % 64 == 0:
                        early = self.link.recv_none(0.0)
                        if early is not None:
                            check(early, what)
                            raise Failure("%s: unexpected reply %s" % (what, early))
                    chunk = following
            finally:
                bar.close()
        for reply in self.link.replies(command_id, SLOW):
            check(reply, what)
        print("%s -> %s" % (args.local, remote))

    def rm(self, args):
        self.one("rm %s" % args.path, SLOW,
                 storage_delete_request=pb.storage.DeleteRequest(path=args.path, recursive=args.recursive))

    def mkdir(self, args):
        self.one("mkdir %s" % args.path, storage_mkdir_request=pb.storage.MkdirRequest(path=args.path))

    def mv(self, args):
        self.one("mv %s %s" % (args.old, args.new), SLOW,
                 storage_rename_request=pb.storage.RenameRequest(old_path=args.old, new_path=args.new))

    def df(self, args):
        reply = self.one("df %s" % args.path, storage_info_request=pb.storage.InfoRequest(path=args.path))[-1]
        i = reply.storage_info_response
        print("%s: %d bytes total, %d bytes free" % (args.path, i.total_space, i.free_space))

    def backup(self, args):
        self.one("backup %s" % args.archive, SLOW,
                 storage_backup_create_request=pb.storage.BackupCreateRequest(archive_path=args.archive))
        print("/int -> %s" % args.archive)

    def restore(self, args):
        self.one("restore %s" % args.archive, SLOW,
                 storage_backup_restore_request=pb.storage.BackupRestoreRequest(archive_path=args.archive))
        print("%s -> /int" % args.archive)

    def extract(self, args):
        self.one("extract %s" % args.archive, SLOW,
                 storage_tar_extract_request=pb.storage.TarExtractRequest(tar_path=args.archive, out_path=args.dest))
        print("%s -> %s" % (args.archive, args.dest))


def parse_when(text):
    """Now (local time) without text; else "YYYY-MM-DD HH:MM:SS" or ISO 8601."""
    if not text:
        return datetime.datetime.now().replace(microsecond=0)
    try:
        return datetime.datetime.fromisoformat(" ".join(text))
    except ValueError:
        raise Failure("date set: %r is not YYYY-MM-DD HH:MM:SS" % " ".join(text))


def parser():
    p = argparse.ArgumentParser(prog="./nimbal rpc", description=__doc__.split("\n\n")[2],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", metavar="TARGET", help="device path, tcp:HOST:PORT or a TCP port")
    p.add_argument("--tcp", type=int, metavar="PORT", help="127.0.0.1:PORT (a simulator run with --cli-tcp PORT)")
    p.add_argument("--state", default=".nimbal", help="state folder of the simulator (default ./.nimbal)")
    p.add_argument("--baud", type=int, default=230400, help="line speed of a serial device (default 230400)")
    p.add_argument("--no-progress", action="store_true", help="no progress bars")
    sub = p.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def cmd(name, text, *arguments):
        s = sub.add_parser(name, help=text, description=text)
        for names, options in arguments:
            s.add_argument(*names, **options)
        s.set_defaults(handler=name)
        return s

    cmd("ping", "check the link; the device echoes DATA", (["data"], {"nargs": "?", "default": ""}))
    cmd("info", "device information (or the power service's with --power)",
        (["--power"], {"action": "store_true"}))
    cmd("ls", "list a folder (\"/\" lists the roots)", (["path"], {}),
        (["-l", "--long"], {"action": "store_true", "help": "sizes"}),
        (["--md5"], {"action": "store_true", "help": "MD5 digests of the files"}),
        (["--max-size"], {"type": int, "default": 0, "metavar": "BYTES", "help": "leave out larger files"}))
    cmd("stat", "type and size of a path", (["path"], {}))
    cmd("get", "copy a device file to LOCAL (default: its name here; \"-\": standard output)",
        (["remote"], {}), (["local"], {"nargs": "?"}))
    cmd("put", "copy a local file to the device (REMOTE ending in \"/\" keeps the name)",
        (["local"], {}), (["remote"], {}))
    cmd("rm", "remove a file or an empty folder", (["path"], {}),
        (["-r", "--recursive"], {"action": "store_true", "help": "a folder with everything in it"}))
    cmd("mkdir", "create a folder", (["path"], {}))
    cmd("md5", "MD5 digest of a device file", (["path"], {}))
    cmd("mv", "rename or move", (["old"], {}), (["new"], {}))
    cmd("df", "total and free bytes of a storage", (["path"], {"nargs": "?", "default": "/ext"}))
    cmd("date", "read the clock; \"date set [YYYY-MM-DD HH:MM:SS]\" sets it (default: this computer's time)",
        (["action"], {"nargs": "?", "choices": ["set"]}), (["when"], {"nargs": "*"}))
    cmd("reboot", "restart the device", (["mode"], {"nargs": "?", "default": "os", "choices": sorted(REBOOT_MODES)}))
    cmd("backup", "archive \"/int\" as a tar file on the device", (["archive"], {}))
    cmd("restore", "replace \"/int\" by a backup archive on the device", (["archive"], {}))
    cmd("extract", "unpack a tar (or .ths) archive on the device into a folder", (["archive"], {}), (["dest"], {}))
    return p


def main(argv):
    args = parser().parse_args(argv)
    target = args.port or ("tcp:127.0.0.1:%d" % args.tcp if args.tcp else os.path.join(args.state, "serial"))
    try:
        link = RpcLink.open(target, baud=args.baud)
    except (OSError, ValueError) as e:
        print("rpc: cannot open %s: %s (is the simulator running? ./nimbal run)" % (target, getattr(e, "strerror", None)
                                                                                    or e), file=sys.stderr)
        return 1
    tool = Tool(link, not args.no_progress and sys.stderr.isatty())
    try:
        link.start_session()
        getattr(tool, args.handler)(args)
        return 0
    except Failure as e:
        print("rpc: %s" % e, file=sys.stderr)
        return 1
    except (RpcError, OSError) as e:
        print("rpc: %s: %s" % (args.command, e), file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("rpc: interrupted", file=sys.stderr)
        return 130
    finally:
        try:
            if link.in_session:
                link.stop_session(5.0)
        except (RpcError, OSError):
            pass
        link.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
