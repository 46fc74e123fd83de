#!/usr/bin/python3
"""The LZMA-alone codec and lzmar beside xz on the same inputs.

Inputs: firmware-like bytes (at n, 2n, 4n MiB for the lzmar decoder's
scaling) and text (at n and 4n), made on the fly by tests/image/lzmar_data.py.

  LZMA-alone compress/decompress   the buffer codec (lzma_alone_driver) beside
                                   xz --format=lzma at the same settings; goal 1.2x
                                   (at n: the encoder takes a minute at 4n)
  lzmare2                          size within 15% of xz at a 4 KiB dictionary
                                   (the smallest xz takes; lzmar's window is 1 KiB)
  lzmard2                          decoding at least as fast as xz -d of xz's own
                                   stream at that dictionary; both outputs flushed
                                   (a first row shows the start-up of each on 1 byte)

Usage: bench/lzma_bench.py [BUILD_DIR] [MIB]   (4n = MIB, default 16; KORVEX overrides the binary)
"""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "image"))
import lzmar_data  # noqa: E402
from benchtable import compare, emit, flushed, shell_quote  # noqa: E402

XZ_ALONE = "--lzma1=dict=32MiB,lc=3,lp=0,pb=2,mode=normal,nice=255,mf=bt4"
XZ_SMALL = "--lzma1=dict=4KiB"


def check_same(a, b):
    with open(a, "rb") as x, open(b, "rb") as y:
        if x.read() != y.read():
            sys.exit("round trip differs: %s" % b)


def xz(args, src, dst, flush=False):
    line = "xz --format=lzma -T1 %s -c < %s > %s" % (args, shell_quote(src), shell_quote(dst))
    return flushed(line, dst) if flush else ["sh", "-c", line]


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
    korvex = os.environ.get("KORVEX", os.path.join(build, "korvex"))
    driver = os.path.join(build, "tests", "image", "lzma_alone_driver")
    top = int(sys.argv[2]) if len(sys.argv) > 2 else 16
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP")) as d:
        p, b, xp, xb = (os.path.join(d, n) for n in ("p", "b", "xp", "xb"))
        # What starting each program costs: one byte through both decoders.
        one = os.path.join(d, "one")
        with open(one, "wb") as f:
            f.write(b"x")
        subprocess.run([korvex, "lzmare2", one, p], check=True)
        subprocess.run(xz(XZ_SMALL, one, xp), check=True)
        ours, peer = compare([korvex, "lzmard2", p, b], xz("-d", xp, xb, flush=True))
        emit("lzmard2 start-up", "1 byte", ours, peer, "info")
        cases = [("firmware", 1), ("text", 1), ("firmware", 2), ("firmware", 4), ("text", 4)]
        for name, scale in cases:
            size = (top << 20) * scale // 4
            src = os.path.join(d, name)
            with open(src, "wb") as f:
                f.write(getattr(lzmar_data, name)(size))
            label = "%s %d MiB" % (name, size >> 20)

            # The LZMA-alone codec at n only: its encoder takes a minute at 4n.
            if scale == 1:
                ours, peer = compare([driver, "c", src, p], xz(XZ_ALONE, src, xp), runs=3)
                emit("LZMA-alone compress", label, ours, peer, "time<=1.2x", size)
                ours, peer = compare([driver, "d", p, b], xz("-d", xp, xb), runs=3)
                check_same(src, b)
                check_same(src, xb)
                emit("LZMA-alone decompress", label, ours, peer, "time<=1.2x", size)

            ours, peer = compare([korvex, "lzmare2", src, p], xz(XZ_SMALL, src, xp, flush=True),
                                 runs=1 if scale < 4 else 3)
            sizes = (os.path.getsize(p), os.path.getsize(xp))
            if scale == 4:
                emit("lzmare2 (size %.3f of xz)" % (sizes[0] / sizes[1]), label, ours, peer, "size<=1.15x", size,
                     sizes=sizes)

            ours, peer = compare([korvex, "lzmard2", p, b], xz("-d", xp, xb, flush=True), runs=5)
            check_same(src, b)
            check_same(src, xb)
            series = "lzmard2-" + name
            in_series = name == "firmware"
            emit("lzmard2", label, ours, peer, "time<=1x;linear" if in_series else "time<=1x", size,
                 series if in_series else None, scale if in_series else None)
            os.remove(src)


if __name__ == "__main__":
    main()
