#!/usr/bin/python3
"""Serial link figures, each beside its like.

  1. HostPacketParser on a 64 MiB stream of mixed packets fed in 4 KiB reads,
     beside the same parser fed the stream in one piece: equal times show
     that a packet cut across reads is not scanned again from its start.
     CPU seconds, medians of five runs of each taken in turn inside
     link_bench, pinned to the bench core.
  2. A 16 MiB block read over a pseudo-terminal for uart and debuguart (and
     1 MiB for debughost, word by word by design), from a target that costs
     nothing: the replies are recorded once from the simulated target and
     played back by pty_feeder.c; beside a copy of the same reply bytes
     through a pseudo-terminal (one thread writing, one reading). Both are
     timed around the transfer alone, without process start-up, in wall
     seconds: these rows are about waiting. Medians of five, taken in turn.

Usage: bench/link_bench.py [BUILD_DIR]   (default: build)
Not run by ctest.
"""

import os
import re
import statistics
import subprocess
import sys
import tempfile

from bench_support import build_feeder, pty_copy_in_process, record_session, replies_of, Feeder
from benchtable import Sample, bench_cpu, emit

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def seconds_of(output):
    m = re.search(r", ([0-9.]+) s,", output)
    if not m or ", data ok," not in output:
        raise RuntimeError("block read failed: " + output)
    return float(m.group(1))


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    bench = os.path.join(build, "tests", "link", "link_bench")
    if not os.path.exists(bench):
        sys.exit("build first: %s missing" % bench)

    out = subprocess.run(["taskset", "-c", str(bench_cpu()), bench, "parser", "64"], check=True, capture_output=True,
                         text=True).stdout
    print(out, end="")
    for m in re.finditer(r"kind (\d+) feed 4 KiB .*?([0-9.]+) s .*\n\s+kind \d+ feed whole .*?([0-9.]+) s", out):
        kind, piecewise, whole = m.group(1), float(m.group(2)), float(m.group(3))
        emit("HostPacketParser kind %s" % kind, "64 MiB in 4 KiB reads", Sample(piecewise, None),
             Sample(whole, None), "time<=1.5x", clock="cpu")

    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP")) as tmp:
        feeder = build_feeder(tmp)
        for kind, mib in (("uart", 16), ("debuguart", 16), ("debughost", 1)):
            size = mib << 20
            image = os.path.join(tmp, "image.bin")
            with open(image, "wb") as f:
                f.write(os.urandom(size))
            script, stream = os.path.join(tmp, "replies"), os.path.join(tmp, "stream")
            record_session(script, kind, [(0x80000000, image)], 8192, [bench, "blockread", kind, image, "8192", "PTY"])
            wire = replies_of(script, stream)
            runs, copies, peak = [], [], 0
            for _ in range(5):
                with Feeder(feeder, script) as fed:
                    line = subprocess.run(["/usr/bin/time", "-f", "%M", bench, "blockread", kind, image, "8192",
                                           fed.path], capture_output=True, text=True)
                runs.append(seconds_of(line.stdout))
                peak = max(peak, int(line.stderr.split()[-1]))
                copies.append(pty_copy_in_process(stream, wire))
            ours = Sample(statistics.median(runs), peak, runs, "wall")
            peer = Sample(statistics.median(copies), None, copies, "wall")
            # Word reads carry 11-byte requests and 10-byte replies per word:
            # far from a raw copy by design, shown for reference.
            target = "info" if kind == "debughost" else "time<=1.5x"
            emit("block read --%s (fed)" % kind, "%d MiB, %.2f wire/byte" % (mib, wire / size), ours, peer,
                 target, size)


if __name__ == "__main__":
    main()
