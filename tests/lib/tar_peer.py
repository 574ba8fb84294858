#!/usr/bin/python3
"""Python's tarfile as an independent peer of the archive library.

    tar_peer.py make FORMAT ARCHIVE FOLDER   # FORMAT: pax, ustar, gnu
    tar_peer.py list ARCHIVE                  # one line per member: type mode size mtime name
    tar_peer.py extract ARCHIVE FOLDER
    tar_peer.py evil ARCHIVE                  # members that leave the destination, links
"""
import io
import os
import sys
import tarfile

FORMATS = {"pax": tarfile.PAX_FORMAT, "ustar": tarfile.USTAR_FORMAT, "gnu": tarfile.GNU_FORMAT}


def make(fmt, archive, folder):
    with tarfile.open(archive, "w", format=FORMATS[fmt]) as tar:
        for name in sorted(os.listdir(folder)):
            tar.add(os.path.join(folder, name), arcname=name)


def listing(archive):
    with tarfile.open(archive) as tar:
        for m in tar.getmembers():
            kind = "d" if m.isdir() else "f" if m.isfile() else "?"
            print(kind, oct(m.mode), m.size, m.mtime, m.name)


def extract(archive, folder):
    with tarfile.open(archive) as tar:
        tar.extractall(folder)


def evil(archive):
    def add(tar, name, data=b"x", kind=tarfile.REGTYPE, link=""):
        info = tarfile.TarInfo(name)
        info.type = kind
        info.linkname = link
        info.size = len(data) if kind == tarfile.REGTYPE else 0
        tar.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)

    name, case = archive.rsplit(":", 1)
    with tarfile.open(name, "w", format=tarfile.USTAR_FORMAT) as tar:
        add(tar, "good.txt", b"good")
        if case == "dotdot":
            add(tar, "../escaped.txt")
        elif case == "deep":
            add(tar, "sub/../../escaped.txt")
        elif case == "absolute":
            add(tar, "/escaped.txt")
        elif case == "symlink":
            add(tar, "link", kind=tarfile.SYMTYPE, link="/etc/passwd")
            add(tar, "hard", kind=tarfile.LNKTYPE, link="good.txt")
        add(tar, "after.txt", b"after")


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "make":
        make(*sys.argv[2:5])
    elif command == "list":
        listing(sys.argv[2])
    elif command == "extract":
        extract(*sys.argv[2:4])
    elif command == "evil":
        evil(sys.argv[2])
    else:
        sys.exit("unknown command " + command)
