#!/usr/bin/python3
"""pacinfo, pacdump and pacstrip on generated packages of n, 2n, 4n MiB.

Peers do the same work as ours: pacinfo beside `cat` of the package (it
reads all of it for the check); pacdump and pacstrip beside `cat` of the
package into one file followed by `sync -d` of it, since every file we write
has its data flushed (fdatasync) before it is put in place. `sync -d` is
fdatasync too, whose writeback runs in the calling process as ours does;
`sync -f` (syncfs) hands the writeback to the kernel's flusher threads, so
its CPU time leaves the flush out: that figure is printed beside, for
reference.

Time is CPU seconds (user+sys) of the process and its children, the median
of RUNS runs, ours and the peer's taken in turn, both pinned to one core
(BENCH_CPU, default the last core this process may use). The package is in
the page cache before the first run.

Usage: bench/pac_bench.py [BUILD_DIR] [MIB]   (4n = MIB, default 512; KORVEX overrides the binary)
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_support import cpu_run  # noqa: E402
from benchtable import Sample, emit, shell_quote  # noqa: E402

PY = "/usr/bin/python3"
RUNS = int(os.environ.get("BENCH_RUNS", "5"))
LIMIT = 600
CORE = os.environ.get("BENCH_CPU") or str(max(os.sched_getaffinity(0)))


def pinned(cmd):
    return ["taskset", "-c", CORE] + list(cmd)


def alternating(ours, peers, setup):
    """Our Sample and one per peer command, their runs taken in turn."""
    results = [[] for _ in range(1 + len(peers))]
    for _ in range(RUNS):
        for i, cmd in enumerate([ours] + list(peers)):
            setup()
            results[i].append(cpu_run(pinned(cmd), LIMIT))
    return [Sample(statistics.median(r[0] for r in runs), max(r[1] for r in runs), [r[0] for r in runs])
            for runs in results]


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
    korvex = os.environ.get("KORVEX", os.path.join(build, "korvex"))
    top = int(sys.argv[2]) if len(sys.argv) > 2 else 512
    print("CPU seconds (user+sys), median of %d alternating runs pinned to core %s" % (RUNS, CORE))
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
            cat_copy = "cat %s > %s" % (shell_quote(pac), shell_quote(copy))
            cat_datasync = ["sh", "-c", "%s && sync -d %s" % (cat_copy, shell_quote(copy))]
            cat_syncfs = ["sh", "-c", "%s && sync -f %s" % (cat_copy, shell_quote(copy))]

            ours, peer = alternating([korvex, "pacinfo", pac], [["sh", "-c", "cat %s > /dev/null" % shell_quote(pac)]],
                                     clean)
            emit("pacinfo", label, ours, peer, "peak<=64MiB;linear", size, "pacinfo", scale)

            ours, peer, syncfs = alternating([korvex, "pacdump", pac, out], [cat_datasync, cat_syncfs], clean)
            emit("pacdump", label, ours, peer, "time<=1.2x;linear", size, "pacdump", scale)
            emit("pacdump (peer: cat+sync -f)", label, ours, syncfs, "info", size)

            ours, peer = alternating([korvex, "pacstrip", "--id", "P0", pac, strip], [cat_datasync], clean)
            emit("pacstrip", label, ours, peer, "time<=1.5x;linear", size, "pacstrip", scale)
            clean()
            os.remove(pac)


if __name__ == "__main__":
    main()
