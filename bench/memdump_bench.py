#!/usr/bin/python3
"""memdump beside plain copies of the same bytes, at n, 2n and 4n MiB.

  --cmm    from an offline image (a TRACE32 script loading one file), beside
           `cp` of that file plus an fdatasync of the copy (we flush too)
  --uart   over a pseudo-terminal from a target that costs nothing: replies
           recorded once from the simulated target and played back by
           pty_feeder.c; beside `cat` of the same reply bytes into a
           pseudo-terminal read by `head -c` into a flushed file. The pty has
           no baud limit, so these "fed" rows measure the host's overhead
           (its work and its waits on the link), not a serial line's speed:
           wall time, as the row is about waiting.

Both sides flush their output. Each row is the median of 5 runs of each
side, the two sides taking turns, all on the same cores (BENCH_CPUS, a
comma-separated list; default the last three).

The peak goal (1.2x the dump) is set at the largest size, where the fixed
start-up memory of the program (about 14 MiB of shared libraries) weighs
least.

Usage: bench/memdump_bench.py [BUILD_DIR] [MIB]   (4n = MIB, default 64; KORVEX overrides the binary)
"""

import os
import subprocess
import sys
import tempfile

from bench_support import Feeder, build_feeder, raw_pty_copy, record_session, replies_of
from benchtable import compare, emit, flushed, run_once, shell_quote

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BASE = 0x80000000


def same(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def pin():
    """Puts this process, and so both sides' runs, on the same cores."""
    chosen = os.environ.get("BENCH_CPUS")
    cpus = sorted(os.sched_getaffinity(0))
    wanted = [int(c) for c in chosen.split(",")] if chosen else cpus[-3:]
    os.sched_setaffinity(0, wanted)
    return wanted


def main():
    print("cores: %s" % ",".join(str(c) for c in pin()))
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    korvex = os.environ.get("KORVEX", os.path.join(build, "korvex"))
    top = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP")) as tmp:
        feeder = build_feeder(tmp)
        out = os.path.join(tmp, "out.bin")
        copy = os.path.join(tmp, "copy.bin")
        for scale in (1, 2, 4):
            size = (top << 20) * scale // 4
            label = "%d MiB dump" % (size >> 20)
            image = os.path.join(tmp, "80000000.bin")
            with open(image, "wb") as f:
                f.write(os.urandom(size))
            script = os.path.join(tmp, "crash.cmm")
            with open(script, "w") as f:
                f.write("DATA.LOAD.BINARY 80000000.bin 0x80000000 /NOCLEAR\n")

            ours, peer = compare([korvex, "memdump", "--cmm", script, hex(BASE), hex(size), out],
                                 flushed("cp %s %s" % (shell_quote(image), shell_quote(copy)), copy))
            if not same(out, image):
                sys.exit("memdump --cmm gave wrong bytes")
            target = "time<=2x;linear" + (";peak<=1.2xinput" if scale == 4 else "")
            emit("memdump --cmm", label, ours, peer, target, size, "memdump-cmm", scale)

            replies = os.path.join(tmp, "uart.replies")
            stream = os.path.join(tmp, "uart.stream")
            cmd = [korvex, "memdump", "--uart", "PTY,921600", hex(BASE), hex(size), out]
            record_session(replies, "uart", [(BASE, image)], 8192, cmd)
            wire = replies_of(replies, stream)
            os.remove(out)

            def fed():
                with Feeder(feeder, replies) as f:
                    return run_once([f.path + ",921600" if a == "PTY,921600" else a for a in cmd])
            ours, peer = compare(fed, lambda: raw_pty_copy(stream, wire, copy))
            if not same(out, image):
                sys.exit("memdump --uart gave wrong bytes")
            # No baud limit: the row shows the host's overhead, not the line's.
            emit("memdump --uart (fed)", "%d MiB: host overhead" % (size >> 20), ours, peer, "time<=1.2x;linear",
                 size, "memdump-uart", scale)
            for f in (stream, replies, out, copy):
                if os.path.exists(f):
                    os.remove(f)


if __name__ == "__main__":
    main()
