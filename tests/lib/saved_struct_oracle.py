"""Reference reader and writer of saved settings files, with Python's struct.

  write PATH MAGIC VERSION A B C D   header and payload '<IhBB' (a u32, b i16, c u8, d u8)
  read PATH                          prints: magic version checksum flags timestamp a b c d ok|bad
"""
import struct
import sys

HEADER = struct.Struct('<BBBBI')
PAYLOAD = struct.Struct('<IhBB')


def main():
    command, path = sys.argv[1], sys.argv[2]
    if command == 'write':
        magic, version, a, b, c, d = (int(x) for x in sys.argv[3:9])
        payload = PAYLOAD.pack(a, b, c, d)
        with open(path, 'wb') as f:
            f.write(HEADER.pack(magic, version, sum(payload) % 256, 0, 0) + payload)
    elif command == 'read':
        with open(path, 'rb') as f:
            data = f.read()
        magic, version, checksum, flags, timestamp = HEADER.unpack_from(data, 0)
        payload = data[HEADER.size:]
        fields = PAYLOAD.unpack(payload)
        ok = 'ok' if sum(payload) % 256 == checksum else 'bad'
        print(magic, version, checksum, flags, timestamp, *fields, ok)
    else:
        sys.exit('unknown command')


main()
