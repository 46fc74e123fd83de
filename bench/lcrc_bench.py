#!/usr/bin/python3
"""lcrc on random files of n, 2n, 4n MiB beside zlib's crc32 called from C
(zlib_crc.c) on the same file, both reading from the page cache; CPU
seconds, medians of at least 5 runs taken in turn on one pinned core. Goal:
0.9x (lcrc folds with carry-less multiplication where the processor has it).
A first row shows what starting each program costs (an empty file). At
4n two more: lcrc --variant, and zlib's reader with its buffer 16 bytes past
a 64-byte line beside the same on a line (no goal: it tells whether the
kernel's copy into a buffer off a line costs more on this processor, which
lcrc's reads, always on a line, never pay).

Usage: bench/lcrc_bench.py [BUILD_DIR] [MIB]   (4n = MIB, default 256; KORVEX overrides the binary)
"""

import os
import subprocess
import sys
import tempfile

from benchtable import compare_cpu, emit

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
    korvex = os.environ.get("KORVEX", os.path.join(build, "korvex"))
    top = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP")) as d:
        peer_exe = os.path.join(d, "zlib_crc")
        subprocess.run(["gcc", "-O2", "-o", peer_exe, os.path.join(HERE, "zlib_crc.c"), "-lz"], check=True)
        # The fixed cost of starting each program, which the rows below include.
        empty = os.path.join(d, "empty.bin")
        open(empty, "wb").close()
        ours, peer = compare_cpu([korvex, "lcrc", empty], [peer_exe, empty])
        emit("lcrc start-up", "empty file", ours, peer, "info")
        for scale in (1, 2, 4):
            size = (top << 20) * scale // 4
            path = os.path.join(d, "big.bin")
            with open(path, "wb") as f:
                for _ in range(size >> 20):
                    f.write(os.urandom(1 << 20))
            ours_line = subprocess.run([korvex, "lcrc", path], capture_output=True, text=True).stdout
            peer_line = subprocess.run([peer_exe, path], capture_output=True, text=True).stdout
            if ours_line != peer_line:
                sys.exit("lcrc differs from zlib: %r %r" % (ours_line, peer_line))
            label = "%d MiB" % (size >> 20)
            ours, peer = compare_cpu([korvex, "lcrc", path], [peer_exe, path])
            emit("lcrc", label, ours, peer, "time<=0.9x;linear", size, "lcrc", scale)
            if scale == 4:
                ours, peer = compare_cpu([korvex, "lcrc", "--variant", path], [peer_exe, path])
                emit("lcrc --variant", label, ours, peer, "time<=0.9x", size)
                off, on = compare_cpu([peer_exe, path, "16"], [peer_exe, path])
                emit("zlib crc32, buffer off a line", label + ", 16 bytes past", off, on, "info", size)
            os.remove(path)


if __name__ == "__main__":
    main()
