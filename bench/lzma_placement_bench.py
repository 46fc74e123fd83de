#!/usr/bin/python3
"""lzmare2 of padding wherever the coder lies.

8 MiB of 0xFF (the padding that is most of a firmware image) beside 8 MiB
of random bytes, through korvex and through the same command linked with
0, 16, 32 and 48 bytes more code in front of the libraries
(lzmare2_shift<N>, bench/lzmare2_shifted.cpp): the coder then lies where an
unrelated change elsewhere in the binary would move it. The peer of each
row is the random input through the same program, so the ratio is the cost
of padding against the match finder's hardest input; goal 0.47x in every
program, with allocations where malloc puts them and with every one
page-aligned (GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4096). A last row
sets the slowest shifted program's padding time beside the fastest's (goal
1.15x), the four run in turn in each round so that the machine's load
weighs on all alike; korvex is left out there, as it starts more libraries.
CPU seconds, medians of at least 7 runs, padding and random in turn on one
pinned core (benchtable.compare_cpu). Every program must write the same
bytes.

Usage: bench/lzma_placement_bench.py [BUILD_DIR] [MIB]   (default 8; KORVEX overrides the binary)
"""

import os
import statistics
import sys
import tempfile

from benchtable import Sample, compare_cpu, cpu_once, emit

HERE = os.path.dirname(os.path.abspath(__file__))
SHIFTS = (0, 16, 32, 48)
PAGED = "glibc.malloc.mmap_threshold=4096"


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
    korvex = os.environ.get("KORVEX", os.path.join(build, "korvex"))
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    size = mib << 20
    programs = [("korvex", [korvex, "lzmare2"])]
    programs += [("shift %d" % s, [os.path.join(build, "bench", "lzmare2_shift%d" % s)]) for s in SHIFTS]
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP")) as d:
        ff, rnd = os.path.join(d, "ff.bin"), os.path.join(d, "random.bin")
        with open(ff, "wb") as f:
            f.write(b"\xff" * size)
        with open(rnd, "wb") as f:
            f.write(os.urandom(size))
        for paged in (False, True):
            env = dict(os.environ)
            if paged:
                env["GLIBC_TUNABLES"] = PAGED
            for name, cmd in programs:
                outs = [os.path.join(d, "%s-%d.%s" % (name.replace(" ", ""), paged, k)) for k in ("ff", "rnd")]
                ours, peer = compare_cpu(cmd + [ff, outs[0]], cmd + [rnd, outs[1]], runs=7, env=env, peak=False)
                emit("lzmare2 0xFF vs random (%s)" % ("page-aligned" if paged else "malloc"),
                     "%s, %d MiB" % (name, mib), ours, peer, "time<=0.47x", size)
                for out, reference in zip(outs, ("korvex-0.ff", "korvex-0.rnd")):
                    with open(out, "rb") as a, open(os.path.join(d, reference), "rb") as b:
                        if a.read() != b.read():
                            sys.exit("%s writes other bytes than korvex" % name)
        shifted = programs[1:]
        runs = {name: [] for name, _ in shifted}
        for _ in range(7):
            for name, cmd in shifted:
                runs[name].append(cpu_once(cmd + [ff, os.path.join(d, "round.ff")], peak=False)[0])
        padding = {name: Sample(statistics.median(r), None, r, "cpu") for name, r in runs.items()}
        slow = max(padding, key=lambda k: padding[k].seconds)
        fast = min(padding, key=lambda k: padding[k].seconds)
        emit("lzmare2 0xFF, slowest vs fastest", "%s / %s" % (slow, fast), padding[slow], padding[fast],
             "time<=1.15x", size)


if __name__ == "__main__":
    main()
