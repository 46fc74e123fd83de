#!/usr/bin/python3
"""pacinfo, pacdump and pacstrip on generated packages of n, 2n, 4n MiB.

Peers: pacinfo beside `cat` of the package (it reads all of it for the
check); pacdump and pacstrip beside `cat` into one file plus an fdatasync,
since every output we write is flushed before it replaces anything.

Usage: bench/pac_bench.py [BUILD_DIR] [MIB]   (4n = MIB, default 512; KORVEX overrides the binary)
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
from benchtable import compare, emit, flushed, shell_quote  # noqa: E402

PY = "/usr/bin/python3"


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
    korvex = os.environ.get("KORVEX", os.path.join(build, "korvex"))
    top = int(sys.argv[2]) if len(sys.argv) > 2 else 512
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP")) as d:
        out = os.path.join(d, "out")
        strip = os.path.join(d, "strip.pac")
        copy = os.path.join(d, "copy.pac")

        def clean():
            shutil.rmtree(out, ignore_errors=True)
            for f in (strip, copy):
                if os.path.exists(f):
                    os.remove(f)

        for scale in (1, 2, 4):
            mib = top * scale // 4
            pac = os.path.join(d, "big%d.pac" % mib)
            subprocess.run([PY, os.path.join(HERE, "..", "tests", "package", "pacgen.py"), "big", pac, str(mib)],
                           check=True)
            size = os.path.getsize(pac)
            subprocess.run(["cat", pac], stdout=subprocess.DEVNULL, check=True)  # into the page cache
            label = "%d MiB package" % mib

            ours, peer = compare([korvex, "pacinfo", pac], ["sh", "-c", "cat %s > /dev/null" % shell_quote(pac)],
                                 runs=3)
            emit("pacinfo", label, ours, peer, "peak<=64MiB;linear", size, "pacinfo", scale)

            cat_flush = flushed("cat %s > %s" % (shell_quote(pac), shell_quote(copy)), copy)
            ours, peer = compare([korvex, "pacdump", pac, out], cat_flush, runs=3, setup=clean)
            emit("pacdump", label, ours, peer, "time<=1.5x;linear", size, "pacdump", scale)

            ours, peer = compare([korvex, "pacstrip", "--id", "P0", pac, strip], cat_flush, runs=3, setup=clean)
            emit("pacstrip", label, ours, peer, "time<=1.5x;linear", size, "pacstrip", scale)
            clean()
            os.remove(pac)


if __name__ == "__main__":
    main()
