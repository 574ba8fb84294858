"""The RPC link's framing and the generated schema, against bytes written out
by hand (python protobuf is the encoder here, independent of the firmware)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rpc_link  # noqa: E402
from rpc_link import FrameReader, RpcError, decode_varint, encode_varint, frame, pb  # noqa: E402

# (what, message builder, wire bytes with the length prefix)
GOLDEN = [
    ("protocol version request",
     lambda: pb.main.Main(command_id=1, system_protobuf_version_request=pb.system.ProtobufVersionRequest()),
     "05 08 01 ba 02 00"),
    ("protocol version reply",
     lambda: pb.main.Main(command_id=1, system_protobuf_version_response=pb.system.ProtobufVersionResponse(
         major=0, minor=25)),
     "07 08 01 c2 02 02 10 19"),
    ("decode-error reply",
     lambda: pb.main.Main(command_id=0, command_status=pb.main.ERROR_DECODE, empty=pb.main.Empty()),
     "04 10 02 22 00"),
    ("ping with data and has_next",
     lambda: pb.main.Main(command_id=300, has_next=True, system_ping_request=pb.system.PingRequest(data=b"ab")),
     "0b 08 ac 02 18 01 2a 04 0a 02 61 62"),
]


class Schema(unittest.TestCase):
    def test_golden_bytes(self):
        for name, build, wire in GOLDEN:
            with self.subTest(name):
                self.assertEqual(frame(build().SerializeToString()).hex(" "), wire)

    def test_tags_and_enum_values_hosts_rely_on(self):
        main = pb.main.Main.DESCRIPTOR.fields_by_name
        for field, tag in [("command_id", 1), ("command_status", 2), ("has_next", 3), ("empty", 4),
                           ("stop_session", 19), ("system_protobuf_version_request", 39),
                           ("storage_tar_extract_request", 71), ("app_button_press_release_request", 75)]:
            self.assertEqual(main[field].number, tag, field)
        self.assertEqual(len(pb.main.Main.DESCRIPTOR.oneofs_by_name["content"].fields), 72)
        self.assertEqual(pb.main.ERROR_GPIO_UNKNOWN_PIN_MODE, 59)
        self.assertEqual(pb.gpio.ReadPinResponse.DESCRIPTOR.fields_by_name["value"].number, 2)
        self.assertEqual(pb.system.UpdateResponse.UnspecifiedError, 10)


class Framing(unittest.TestCase):
    def test_varint_round_trip(self):
        for value, wire in [(0, "00"), (1, "01"), (127, "7f"), (128, "80 01"), (300, "ac 02"),
                            (0xFFFFFFFF, "ff ff ff ff 0f")]:
            with self.subTest(value):
                self.assertEqual(encode_varint(value).hex(" "), wire)
                self.assertEqual(decode_varint(bytes.fromhex(wire)), (value, len(bytes.fromhex(wire))))
        self.assertIsNone(decode_varint(b"\x80"))
        self.assertRaises(ValueError, encode_varint, -1)

    def test_reader_splits_any_piece_sizes(self):
        stream = frame(b"x" * 200) + frame(b"") + frame(b"yz")
        for piece in (1, 2, 7, len(stream)):
            with self.subTest(piece=piece):
                reader = FrameReader()
                got = []
                for at in range(0, len(stream), piece):
                    reader.feed(stream[at:at + piece])
                    while (payload := reader.next()) is not None:
                        got.append(payload)
                self.assertEqual(got, [b"x" * 200, b"", b"yz"])

    def test_reader_refuses_a_length_beyond_its_limit(self):
        reader = FrameReader(max_frame=16)
        reader.feed(encode_varint(17))
        self.assertRaises(RpcError, reader.next)

    def test_status_names(self):
        self.assertEqual(rpc_link.status_name(7), "ERROR_STORAGE_NOT_EXIST")
        self.assertEqual(rpc_link.status_name(40), "40")


if __name__ == "__main__":
    unittest.main(verbosity=2)
