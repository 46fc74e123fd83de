#!/usr/bin/python3
"""An input read from a pipe beside the same input read from its file:
`uimageinfo` of a uImage of n, 2n, 4n MiB through a named pipe that `cat`
fills, against `uimageinfo img`. Both do the same work (read it all, CRC
it). The figure is korvex's own CPU time (user+sys), pinned to the bench
core (BENCH_CPU); cat runs pinned to the next core and is not counted. Runs
alternate, median of at least 5. 4n stays below the 256 MiB that an input
without a size may take: a larger one is refused, whatever the format.

Usage: bench/pipe_input_bench.py [BUILD_DIR] [MIB]   (4n = MIB, default 240; KORVEX overrides the binary)
"""

import os
import random
import struct
import subprocess
import sys
import tempfile
import zlib

from benchtable import bench_cpu, compare_cpu, cpu_once, emit

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = 64


def uimage(path, size):
    """A uImage of `size` data bytes: noise, then 0xFF fill, written in
    pieces so that only one piece is held at a time."""
    rng = random.Random(size)
    piece = 8 << 20
    crc = 0
    with open(path, "wb") as f:
        f.seek(HEADER)
        done = 0
        while done < size:
            n = min(piece, size - done)
            noise = max(0, min(n, size // 2 - done))
            data = rng.randbytes(noise) + b"\xff" * (n - noise)
            crc = zlib.crc32(data, crc)
            f.write(data)
            done += n
        header = bytearray(HEADER)
        struct.pack_into(">IIIIIII", header, 0, 0x27051956, 0, 0, size, 0, 0, crc)
        struct.pack_into(">I", header, 4, zlib.crc32(bytes(header)))
        f.seek(0)
        f.write(header)


def feeder_cpu():
    """The core next to the bench core that cat is pinned to."""
    mine = sorted(os.sched_getaffinity(0))
    ours = bench_cpu()
    later = [c for c in mine if c > ours]
    others = later or [c for c in mine if c != ours] or [ours]
    return others[0]


def start_feeder(image, fifo):
    """cat of the image into the fifo, pinned beside the bench core."""
    core = feeder_cpu()
    return subprocess.Popen(["sh", "-c", 'exec cat "$0" > "$1"', image, fifo],
                            preexec_fn=lambda: os.sched_setaffinity(0, {core}))


def run(korvex, image, fifo, report):
    """One run of uimageinfo over the file, or over the fifo when given:
    (korvex's CPU seconds, None); its output must say the data CRC is OK."""
    feeder = None
    if fifo:
        feeder = start_feeder(image, fifo)
    with open(report, "w+b") as out:
        try:
            seconds, _ = cpu_once([korvex, "uimageinfo", fifo or image], stdout=out, peak=False)
        except BaseException:
            # A run that never opened the fifo leaves cat waiting for it.
            if feeder:
                feeder.kill()
            raise
        finally:
            if feeder:
                feeder.wait()
        out.seek(0)
        said = out.read()
    dcrc = [line for line in said.splitlines() if line.startswith(b"dcrc:")]
    if not dcrc or not dcrc[0].endswith(b"OK"):
        sys.exit("uimageinfo %s: %s" % (fifo or image, said.decode(errors="replace")))
    return seconds, None


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
    korvex = os.environ.get("KORVEX", os.path.join(build, "korvex"))
    top = int(sys.argv[2]) if len(sys.argv) > 2 else 240
    if (top << 20) + HEADER > 256 << 20:
        sys.exit("4n must leave room for the header below 256 MiB")
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP")) as d:
        image, fifo, report = (os.path.join(d, n) for n in ("u.img", "fifo", "report"))
        os.mkfifo(fifo)
        for scale in (1, 2, 4):
            size = (top << 20) * scale // 4
            uimage(image, size)
            ours, peer = compare_cpu(lambda: run(korvex, image, fifo, report),
                                     lambda: run(korvex, image, None, report), peak=False)
            # Peaks from one more run of each under /usr/bin/time.
            feeder = start_feeder(image, fifo)
            ours.peak_kib = cpu_once([korvex, "uimageinfo", fifo])[1]
            feeder.wait()
            peer.peak_kib = cpu_once([korvex, "uimageinfo", image])[1]
            emit("uimageinfo from a pipe", "%d MiB (vs its file)" % (size >> 20), ours, peer, "time<=1.3x;linear",
                 size + HEADER, "pipe input", scale)


if __name__ == "__main__":
    main()
