"""Throughput of RPC file transfer over the simulator's serial port on TCP: a
16 MiB write (chunked write requests of 512 bytes) and read (512-byte read
replies), beside a plain host TCP echo moving the same framed bytes in the
same run (no firmware in between). The echo is timed from the first byte sent
to the last byte back, as the transfers are from the first request to the
last reply."""
import argparse
import hashlib
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from bench_echo_peer import tcp_echo  # noqa: E402
from rpc_link import RpcLink, encode_varint, frame, pb  # noqa: E402
from simulator import Simulator  # noqa: E402

CHUNK = 512
PATH = "/ext/bench_rpc.bin"


def write_frames(link, data, command_id):
    out = []
    for offset in range(0, len(data), CHUNK):
        request = pb.storage.WriteRequest(path=PATH, file=pb.storage.File(data=data[offset:offset + CHUNK]))
        msg = link.main(command_id=command_id, has_next=offset + CHUNK < len(data), storage_write_request=request)
        out.append(frame(msg.SerializeToString()))
    return out


def rpc_write(link, frames, command_id):
    start = time.monotonic()
    # Batches keep the socket busy; TCP and the device's input buffer pace them.
    for i in range(0, len(frames), 64):
        link.send_raw(b"".join(frames[i:i + 64]))
    replies = link.replies(command_id, 300.0)
    elapsed = time.monotonic() - start
    if replies[-1].command_status != pb.main.OK:
        raise RuntimeError("write failed: %s" % replies[-1])
    return elapsed


def rpc_read(link, size):
    msg = link.main(storage_read_request=pb.storage.ReadRequest(path=PATH))
    start = time.monotonic()
    link.send(msg)
    got = 0
    reply_bytes = 0
    md5 = hashlib.md5()
    while True:
        reply = link.recv(60.0)
        data = reply.storage_read_response.file.data
        md5.update(data)
        got += len(data)
        encoded = reply.ByteSize()
        reply_bytes += encoded + len(encode_varint(encoded))
        if not reply.has_next:
            break
    elapsed = time.monotonic() - start
    if got != size:
        raise RuntimeError("read %d of %d bytes" % (got, size))
    return elapsed, reply_bytes, md5.hexdigest()


def host_echo(stream, piece):
    """Seconds for `stream` to go through a plain host TCP echo and back."""
    with tcp_echo() as client:
        received = [0]

        def drain():
            while received[0] < len(stream):
                data = client.recv(65536)
                if not data:
                    break
                received[0] += len(data)

        start = time.monotonic()
        reader = threading.Thread(target=drain)
        reader.start()
        view = memoryview(stream)
        for offset in range(0, len(stream), piece):
            client.sendall(view[offset:offset + piece])
        reader.join()
        return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--bytes", type=int, default=16 * 1024 * 1024)
    args = parser.parse_args()
    data = os.urandom(args.bytes)
    with Simulator(args.sim, "--log-level", "info", cli_tcp=True) as sim:
        port = sim.cli_port
        sim.wait_for(r"card mounted")
        link = RpcLink.open(str(port))
        link.start_session()
        command_id = link.main().command_id
        frames = write_frames(link, data, command_id)
        write_stream = b"".join(frames)
        write_s = rpc_write(link, frames, command_id)
        with open(os.path.join(sim.state, "sd", os.path.basename(PATH)), "rb") as f:
            if hashlib.md5(f.read()).digest() != hashlib.md5(data).digest():
                raise RuntimeError("the written file differs")
        read_s, read_stream_size, digest = rpc_read(link, args.bytes)
        if digest != hashlib.md5(data).hexdigest():
            raise RuntimeError("the read bytes differ")
        link.stop_session()
        link.close()
    raw_write_s = host_echo(write_stream, 64 * 1024)
    raw_read_s = host_echo(os.urandom(read_stream_size), 64 * 1024)
    mib = args.bytes / (1024 * 1024)
    print("%-6s %14s %18s %8s" % ("rpc", "RPC (MiB/s)", "host echo (MiB/s)", "ratio"))
    for name, rpc_s, raw_s in (("write", write_s, raw_write_s), ("read", read_s, raw_read_s)):
        print("%-6s %14.2f %18.2f %8.4f" % (name, mib / rpc_s, mib / raw_s, raw_s / rpc_s))


if __name__ == "__main__":
    main()
