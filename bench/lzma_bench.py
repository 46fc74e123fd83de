#!/usr/bin/python3
"""The LZMA-alone codec and lzmar beside xz on the same inputs.

Inputs: firmware-like bytes (at n, 2n, 4n MiB, for the scaling) and text (at
n and 4n), made on the fly by tests/image/lzmar_data.py. Times are CPU
seconds, medians of at least 5 runs, ours and xz's in turn on one pinned
core (benchtable.compare_cpu).

  LZMA-alone compress (driver)     the buffer codec through the test driver
                                   lzma_alone_driver (no korvex command exposes
                                   the codec alone; the FOTA rows time it inside
                                   fotacreate), beside xz --format=lzma at the
                                   same settings, at n only (the encoder's 32 MiB
                                   window makes 4n slow); goal 1.2x
  LZMA-alone decompress (driver)   the same driver and xz -d on the same stream
                                   (xz's), neither flushing; goal 1.05x
  lzmare2                          size within 15% of xz at a 4 KiB dictionary
                                   (the smallest xz takes; lzmar's window is 1 KiB),
                                   at 4n; its time is shown, without a goal
  lzmard2                          beside xz -d of xz's own stream at that
                                   dictionary, both outputs flushed and both run
                                   from sh; goal 1x on firmware, 1.15x on text
                                   (the 1 KiB window and 64 KiB blocks set that
                                   floor); a first row shows the start-up of each
                                   on 1 byte

Usage: bench/lzma_bench.py [BUILD_DIR] [MIB]   (4n = MIB, default 16; KORVEX overrides the binary)
"""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "image"))
import lzmar_data  # noqa: E402
from benchtable import compare_cpu, emit, flushed, shell_quote  # noqa: E402

XZ_ALONE = "--lzma1=dict=32MiB,lc=3,lp=0,pb=2,mode=normal,nice=255,mf=bt4"
XZ_SMALL = "--lzma1=dict=4KiB"


def check_same(a, b):
    with open(a, "rb") as x, open(b, "rb") as y:
        if x.read() != y.read():
            sys.exit("round trip differs: %s" % b)


def xz(args, src, dst, flush=False):
    line = "xz --format=lzma -T1 %s -c < %s > %s" % (args, shell_quote(src), shell_quote(dst))
    return flushed(line, dst) if flush else ["sh", "-c", line]


def in_shell(cmd):
    """cmd run from sh, as the peer's pipeline is."""
    return ["sh", "-c", " ".join(shell_quote(a) for a in cmd)]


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
        ours, peer = compare_cpu(in_shell([korvex, "lzmard2", p, b]), xz("-d", xp, xb, flush=True))
        emit("lzmard2 start-up", "1 byte", ours, peer, "info")
        cases = [("firmware", 1), ("text", 1), ("firmware", 2), ("firmware", 4), ("text", 4)]
        for name, scale in cases:
            size = (top << 20) * scale // 4
            src = os.path.join(d, name)
            with open(src, "wb") as f:
                f.write(getattr(lzmar_data, name)(size))
            label = "%s %d MiB" % (name, size >> 20)
            series = name == "firmware"

            # The LZMA-alone codec; its encoder at n only.
            if scale == 1:
                ours, peer = compare_cpu([driver, "c", src, p], xz(XZ_ALONE, src, xp))
                emit("LZMA-alone compress (driver)", label, ours, peer, "time<=1.2x", size)
                subprocess.run([driver, "d", p, b], check=True)
                check_same(src, b)
            else:
                subprocess.run(xz(XZ_ALONE, src, xp), check=True)
            if series or scale == 1:
                ours, peer = compare_cpu([driver, "d", xp, b], xz("-d", xp, xb))
                check_same(src, b)
                check_same(src, xb)
                emit("LZMA-alone decompress (driver)", label, ours, peer,
                     "time<=1.05x;linear" if series else "time<=1.05x", size,
                     "lzma-alone-d" if series else None, scale if series else None)

            if scale == 4:
                ours, peer = compare_cpu(in_shell([korvex, "lzmare2", src, p]), xz(XZ_SMALL, src, xp, flush=True))
                sizes = (os.path.getsize(p), os.path.getsize(xp))
                emit("lzmare2 (size %.3f of xz)" % (sizes[0] / sizes[1]), label, ours, peer, "size<=1.15x", size,
                     sizes=sizes)
            else:
                subprocess.run([korvex, "lzmare2", src, p], check=True)
                subprocess.run(xz(XZ_SMALL, src, xp), check=True)

            ours, peer = compare_cpu(in_shell([korvex, "lzmard2", p, b]), xz("-d", xp, xb, flush=True))
            check_same(src, b)
            check_same(src, xb)
            emit("lzmard2", label, ours, peer, ("time<=1x" if name == "firmware" else "time<=1.15x") + ";linear",
                 size, "lzmard2-" + name, scale)
            os.remove(src)


if __name__ == "__main__":
    main()
