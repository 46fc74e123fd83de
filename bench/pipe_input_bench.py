#!/usr/bin/python3
"""An input read from a pipe beside the same input read from its file:
`uimageinfo` of a uImage of n, 2n, 4n MiB through `cat img |` and
/dev/stdin, against `uimageinfo img`. Both do the same work (read it all,
CRC it); the figure is korvex's own CPU time (user+sys, from wait4), so
the cat feeding the pipe is not counted. Runs alternate, korvex pinned to
one core and cat to another. 4n stays below the 256 MiB that an input
without a size may take.

Usage: bench/pipe_input_bench.py [BUILD_DIR] [MIB]   (4n = MIB, default 192; KORVEX overrides the binary)
"""

import os
import struct
import subprocess
import sys
import tempfile
import zlib

from benchtable import compare, emit

HERE = os.path.dirname(os.path.abspath(__file__))


def uimage(path, size):
    """A uImage of `size` data bytes: firmware-like words, then 0xFF fill."""
    body = bytearray()
    word = 0x12345678
    while len(body) < size // 2:
        word = (word * 1103515245 + 12345) & 0xFFFFFFFF
        body += struct.pack("<I", word & 0x00FFFFFF)
    body = bytes(body[:size // 2]) + b"\xff" * (size - size // 2)
    header = bytearray(64)
    struct.pack_into(">IIIIIII", header, 0, 0x27051956, 0, 0, size, 0, 0, zlib.crc32(body))
    struct.pack_into(">I", header, 4, zlib.crc32(bytes(header)))
    with open(path, "wb") as f:
        f.write(bytes(header) + body)


def cores():
    mine = sorted(os.sched_getaffinity(0))
    return (mine[-1], mine[-2]) if len(mine) > 1 else (mine[0], mine[0])


def timed(korvex, image, piped):
    """One run: (korvex's CPU seconds, its peak KiB)."""
    ours_core, feeder_core = cores()
    feeder = None
    if piped:
        feeder = subprocess.Popen(["cat", image], stdout=subprocess.PIPE,
                                  preexec_fn=lambda: os.sched_setaffinity(0, {feeder_core}))
        args, stdin = [korvex, "uimageinfo", "/dev/stdin"], feeder.stdout
    else:
        args, stdin = [korvex, "uimageinfo", image], None
    p = subprocess.Popen(args, stdin=stdin, stdout=subprocess.PIPE,
                         preexec_fn=lambda: os.sched_setaffinity(0, {ours_core}))
    if feeder:
        feeder.stdout.close()
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    if feeder:
        feeder.wait()
    if p.returncode != 0 or b"dcrc:   0x" not in out or b"OK" not in out.split(b"dcrc:")[1]:
        sys.exit("uimageinfo failed (%d): %s" % (p.returncode, out.decode(errors="replace")))
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
    korvex = os.environ.get("KORVEX", os.path.join(build, "korvex"))
    top = int(sys.argv[2]) if len(sys.argv) > 2 else 192
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP")) as d:
        image = os.path.join(d, "u.img")
        for scale in (1, 2, 4):
            size = (top << 20) * scale // 4
            uimage(image, size)
            ours, peer = compare(lambda: timed(korvex, image, True), lambda: timed(korvex, image, False), runs=7)
            emit("uimageinfo from a pipe", "%d MiB (vs its file)" % (size >> 20), ours, peer, "time<=1.3x;linear",
                 size + 64, "pipe input", scale)


if __name__ == "__main__":
    main()
