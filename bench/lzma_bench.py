#!/usr/bin/python3
"""Speed and size of the LZMA-alone codec and of lzmar beside xz, on the same inputs.

Usage: bench/lzma_bench.py [build-dir]   (default: build)
Inputs: a 16 MiB firmware-like file and a 16 MiB text file, made on the fly.
Goals: the LZMA-alone codec within 1.2x of xz's time at the same settings;
lzmar within 15% of xz's size at a 4 KiB dictionary; lzmard2 above 50 MB/s.
"""

import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "image"))
import lzmar_data  # noqa: E402

SIZE = 16 << 20
XZ_ALONE = "--lzma1=dict=32MiB,lc=3,lp=0,pb=2,mode=normal,nice=255,mf=bt4"


def timed(cmd, stdin=None, stdout=None):
    t = time.perf_counter()
    subprocess.run(cmd, stdin=stdin, stdout=stdout, check=True)
    return time.perf_counter() - t


def xz_pair(args, src, packed, back):
    with open(src, "rb") as i, open(packed, "wb") as o:
        tc = timed(["xz", "--format=lzma", "-T1"] + args + ["-c"], stdin=i, stdout=o)
    with open(packed, "rb") as i, open(back, "wb") as o:
        td = timed(["xz", "--format=lzma", "-d", "-c"], stdin=i, stdout=o)
    return tc, td, os.path.getsize(packed)


def check_same(a, b):
    with open(a, "rb") as x, open(b, "rb") as y:
        if x.read() != y.read():
            sys.exit("round trip differs: %s" % b)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
    korvex = os.path.join(build, "korvex")
    driver = os.path.join(build, "tests", "image", "lzma_alone_driver")
    mb = SIZE / 1e6
    with tempfile.TemporaryDirectory() as d:
        inputs = {"firmware": lzmar_data.firmware(SIZE), "text": lzmar_data.text(SIZE)}
        print("%-9s %-26s %9s %9s %11s %11s" % ("input", "codec", "size", "ratio", "comp MB/s", "dec MB/s"))
        for name, data in inputs.items():
            src = os.path.join(d, name)
            with open(src, "wb") as f:
                f.write(data)
            p, b = os.path.join(d, "p"), os.path.join(d, "b")

            tc = timed([driver, "c", src, p])
            size = os.path.getsize(p)
            td = timed([driver, "d", p, b])
            check_same(src, b)
            xc, xd, xsize = xz_pair([XZ_ALONE], src, p, b)
            check_same(src, b)
            print("%-9s %-26s %9d %9.3f %11.2f %11.2f" % (name, "lzmaCompress/Decompress", size, size / SIZE,
                                                          mb / tc, mb / td))
            print("%-9s %-26s %9d %9.3f %11.2f %11.2f" % (name, "xz lzma1 dict=32MiB", xsize, xsize / SIZE,
                                                          mb / xc, mb / xd))
            print("%-9s %-26s %9s %9.2fx %10.2fx %10.2fx" % (name, "  ours vs xz (time)", "", size / xsize,
                                                             tc / xc, td / xd))

            tc = timed([korvex, "lzmare2", src, p])
            size = os.path.getsize(p)
            td = timed([korvex, "lzmard2", p, b])
            check_same(src, b)
            xc, xd, xsize = xz_pair(["--lzma1=dict=4KiB"], src, p, b)
            check_same(src, b)
            print("%-9s %-26s %9d %9.3f %11.2f %11.2f" % (name, "lzmare2/lzmard2", size, size / SIZE,
                                                          mb / tc, mb / td))
            print("%-9s %-26s %9d %9.3f %11.2f %11.2f" % (name, "xz lzma1 dict=4KiB", xsize, xsize / SIZE,
                                                          mb / xc, mb / xd))
            print("%-9s %-26s %9s %9.2fx %10.2fx %10.2fx" % (name, "  ours vs xz (size, time)", "",
                                                             size / xsize, tc / xc, td / xd))


if __name__ == "__main__":
    main()
