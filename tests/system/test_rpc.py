"""System tests of RPC over the USB serial link: the simulator's CDC port on
TCP and on its pseudo-terminal, driven with Google's protobuf (the modules
generated from our .proto files) through tools/rpc_link.py."""
import argparse
import os
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from rpc_link import RpcLink, pb  # noqa: E402
from simulator import Simulator  # noqa: E402

BINARY = None


def date_time(**fields):
    return pb.system.DateTime(**fields)


class RpcOverLink:
    """The cases, run once per link kind; each test has a session of its own."""

    @classmethod
    def setUpClass(cls):
        pb.load()  # the generated modules must be there: a missing peer fails
        cls.sim = Simulator(BINARY, "--log-level", "debug", cli_tcp=True).start()
        cls.port = cls.sim.cli_port
        cls.sim.wait_for(r"USB serial port on TCP: 127\.0\.0\.1:%d" % cls.port)
        cls.sim.wait_for(r"\[D\]\[CliVcp\] Enabling")

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def target(self):
        raise NotImplementedError

    def open_session(self):
        start = len(self.sim.lines)
        link = RpcLink.open(self.target())
        self.addCleanup(self.close_link, link)
        link.start_session()
        self.sim.wait_for(r"\[D\]\[RpcSrv\] Session started", start=start)
        return link

    def close_link(self, link):
        start = len(self.sim.lines)
        try:
            link.close()
        except OSError:
            pass
        if getattr(self, "rebooted", False):
            return
        if link.in_session:
            # The next test's shell comes only after this session has gone.
            self.sim.wait_for(r"\[D\]\[RpcSrv\] Session terminated", start=start)
        self.sim.wait_for(r"\[D\]\[CliVcp\] Disconnected", start=start)

    def one(self, link, **content):
        replies = link.request(link.main(**content))
        self.assertEqual(len(replies), 1, replies)
        return replies[0]

    def test_ping_echoes_its_data(self):
        link = self.open_session()
        for data in [b"", b"hello", bytes(range(256)) * 2]:
            reply = self.one(link, system_ping_request=pb.system.PingRequest(data=data))
            self.assertEqual(reply.command_status, pb.main.OK)
            self.assertEqual(reply.WhichOneof("content"), "system_ping_response")
            self.assertEqual(reply.system_ping_response.data, data)

    def test_protocol_version_is_0_25(self):
        link = self.open_session()
        reply = self.one(link, system_protobuf_version_request=pb.system.ProtobufVersionRequest())
        self.assertEqual((reply.system_protobuf_version_response.major,
                          reply.system_protobuf_version_response.minor), (0, 25))

    def test_device_and_power_info_come_one_pair_per_reply(self):
        link = self.open_session()
        for request, field in [
            (dict(system_device_info_request=pb.system.DeviceInfoRequest()), "system_device_info_response"),
            (dict(system_power_info_request=pb.system.PowerInfoRequest()), "system_power_info_response"),
        ]:
            replies = link.request(link.main(**request))
            self.assertGreater(len(replies), 3)
            self.assertEqual([r.has_next for r in replies], [True] * (len(replies) - 1) + [False])
            pairs = {getattr(r, field).key: getattr(r, field).value for r in replies}
            self.assertEqual(len(pairs), len(replies), "keys repeat")
            if field == "system_device_info_response":
                self.assertEqual(pairs.get("protobuf_version_major"), "0")
                self.assertEqual(pairs.get("protobuf_version_minor"), "25")
                self.assertTrue(all("." not in key for key in pairs), "key parts are joined with _")

    def test_a_request_without_handler_is_not_implemented(self):
        link = self.open_session()
        # A device-to-host message sent by the host.
        msg = link.main(system_ping_response=pb.system.PingResponse(data=b"x"))
        reply = link.request(msg)[0]
        self.assertEqual((reply.command_id, reply.command_status), (msg.command_id, pb.main.ERROR_NOT_IMPLEMENTED))
        self.assertEqual(reply.WhichOneof("content"), "empty")
        # The session goes on.
        self.assertEqual(self.one(link, system_ping_request=pb.system.PingRequest()).command_status, pb.main.OK)

    def test_garbage_gets_one_decode_error_then_silence(self):
        link = self.open_session()
        start = len(self.sim.lines)
        link.send_raw(b"\x03\xff\xff\xff")
        reply = link.recv()
        self.assertEqual((reply.command_id, reply.command_status), (0, pb.main.ERROR_DECODE))
        self.sim.wait_for(r"\[E\]\[RpcSrv\] Decode failed, error: ", start=start)
        link.send(link.main(system_ping_request=pb.system.PingRequest()))
        self.assertIsNone(link.recv_none(1.0))

    def test_date_time_is_set_read_back_and_checked(self):
        link = self.open_session()
        value = date_time(year=2029, month=3, day=4, hour=5, minute=6, second=7, weekday=7)
        reply = self.one(link, system_set_datetime_request=pb.system.SetDateTimeRequest(datetime=value))
        self.assertEqual(reply.command_status, pb.main.OK)
        now = self.one(link, system_get_datetime_request=pb.system.GetDateTimeRequest())
        got = now.system_get_datetime_response.datetime
        self.assertEqual((got.year, got.month, got.day, got.hour, got.minute, got.weekday), (2029, 3, 4, 5, 6, 7))

        for bad in [date_time(year=2029, month=13, day=1, hour=1, weekday=1),
                    date_time(year=2029, month=0, day=1, hour=1, weekday=1),
                    date_time(year=2029, month=2, day=30, hour=1, weekday=1)]:
            reply = self.one(link, system_set_datetime_request=pb.system.SetDateTimeRequest(datetime=bad))
            self.assertEqual(reply.command_status, pb.main.ERROR_INVALID_PARAMETERS, bad)
        reply = self.one(link, system_set_datetime_request=pb.system.SetDateTimeRequest())
        self.assertEqual(reply.command_status, pb.main.ERROR_INVALID_PARAMETERS)
        got = self.one(link, system_get_datetime_request=pb.system.GetDateTimeRequest())
        got = got.system_get_datetime_response.datetime
        self.assertEqual((got.year, got.month, got.day), (2029, 3, 4), "a refused date changed the clock")

    def test_update_without_a_package_says_so(self):
        link = self.open_session()
        reply = self.one(link, system_update_request=pb.system.UpdateRequest(update_manifest="/ext/update/none/update.nuf"))
        self.assertEqual(reply.command_status, pb.main.ERROR_INVALID_PARAMETERS)
        self.assertEqual(reply.system_update_response.code, pb.system.UpdateResponse.ManifestFolderNotFound)

    def test_reboot_with_an_unknown_mode_is_refused(self):
        link = self.open_session()
        for mode in (3, 0x7FFFFFFF):
            reply = self.one(link, system_reboot_request=pb.system.RebootRequest(mode=mode))
            self.assertEqual(reply.command_status, pb.main.ERROR_INVALID_PARAMETERS)
        # The device's enums are unsigned: a negative one (a ten-byte varint) does not decode.
        link.send(link.main(system_reboot_request=pb.system.RebootRequest(mode=-1)))
        reply = link.recv()
        self.assertEqual((reply.command_id, reply.command_status), (0, pb.main.ERROR_DECODE))

    def test_stop_session_returns_to_the_prompt_and_a_new_session_starts(self):
        link = self.open_session()
        start = len(self.sim.lines)
        # The prompt must come back with no further byte from the host.
        link.stop_session()
        self.sim.wait_for(r"\[D\]\[RpcSrv\] Session terminated", start=start)
        link.send_raw(b"?\r")
        self.assertIn(b"Available commands", link.read_text_until(b">: "))
        link.start_session(wait_prompt=False)
        self.assertEqual(self.one(link, system_ping_request=pb.system.PingRequest()).command_status, pb.main.OK)

    def test_a_host_that_stops_reading_loses_no_request(self):
        # The host sends far more than the device and the host computer's
        # buffers hold (64 KiB each way on the simulated port) and reads
        # nothing for longer than a feed waits: the device must hold the link
        # back, not drop.
        start = len(self.sim.lines)
        link = RpcLink.open(self.target(), **self.slow_host)
        self.addCleanup(self.close_link, link)
        link.start_session()
        self.sim.wait_for(r"\[D\]\[RpcSrv\] Session started", start=start)
        count = 600
        payload = bytes(range(256)) * 2
        requests = [link.main(system_ping_request=pb.system.PingRequest(data=payload)) for _ in range(count)]
        sender = threading.Thread(target=lambda: [link.send(m) for m in requests])
        sender.start()
        time.sleep(4.5)
        replies = [link.recv(20) for _ in range(count)]
        sender.join(20)
        self.assertEqual([r.command_id for r in replies], [m.command_id for m in requests])
        self.assertTrue(all(r.system_ping_response.data == payload for r in replies))

    def test_z_reboot_into_each_mode(self):
        # (mode, what the next start logs); the update mode comes last: it starts without the serial port.
        cases = [
            (pb.system.RebootRequest.OS, [r"Boot mode 0, starting services"]),
            (pb.system.RebootRequest.DFU, [r"USB firmware upgrade mode", r"Boot mode 0, starting services"]),
            (pb.system.RebootRequest.UPDATE, [r"Boot mode 2, starting services"]),
        ]
        self.rebooted = True
        for mode, expected in cases:
            with self.subTest(mode=mode):
                link = self.open_session()
                start = len(self.sim.lines)
                link.send(link.main(system_reboot_request=pb.system.RebootRequest(mode=mode)))
                for pattern in expected:
                    start = self.sim.wait_for(pattern, start=start, timeout=30)
                if mode != pb.system.RebootRequest.UPDATE:
                    self.sim.wait_for(r"\[D\]\[CliVcp\] Enabling", start=start)

class RpcOverTcp(RpcOverLink, unittest.TestCase):
    slow_host = {"rcvbuf": 4096}

    def target(self):
        return "tcp:127.0.0.1:%d" % self.port


class RpcOverPty(RpcOverLink, unittest.TestCase):
    slow_host = {}

    def target(self):
        return os.path.join(self.sim.state, "serial")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    args, rest = parser.parse_known_args()
    BINARY = os.path.abspath(args.sim)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
