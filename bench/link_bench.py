#!/usr/bin/python3
"""Serial link figures, beside a plain copy through the same kind of pipe.

  1. HostPacketParser throughput on a 64 MiB stream of mixed packets, fed in
     4 KiB reads and in one piece (linear parsing shows as equal speeds).
  2. A 16 MiB block read from the simulated target over a pseudo-terminal
     for each serial kind: time and wire bytes per payload byte, beside
     `cat` of the same bytes into a pseudo-terminal read by `head -c`.

Usage: bench/link_bench.py [BUILD_DIR]   (default: build)
Not run by ctest.
"""

import os
import subprocess
import sys
import tempfile

from bench_support import raw_pty_copy

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    bench = os.path.join(build, "tests", "link", "link_bench")
    if not os.path.exists(bench):
        sys.exit("build first: %s missing" % bench)

    subprocess.run([bench, "parser", "64"], check=True)

    size = 16 * 1024 * 1024
    with tempfile.TemporaryDirectory() as tmp:
        image = os.path.join(tmp, "image.bin")
        with open(image, "wb") as f:
            f.write(os.urandom(size))
        raw = min(raw_pty_copy(image, size) for _ in range(3))
        print("raw pty copy (cat | head -c): %.3f s, %.1f MB/s, wire bytes per payload byte 1.0000"
              % (raw, size / raw / 1e6))
        # Best of three runs each: the figures are noisy on a shared machine.
        for kind in ("uart", "debuguart"):
            best = None
            for _ in range(3):
                out = subprocess.run([bench, "blockread", kind, image, "8192"], check=False,
                                     capture_output=True, text=True)
                line = out.stdout.strip() or out.stderr.strip()
                seconds = next((float(w.split()[0]) for w in out.stdout.split(",")
                                if w.strip().endswith(" s")), None)
                if seconds is not None and (best is None or seconds < best[0]):
                    best = (seconds, line)
            if best is None:
                print("blockread %s failed: %s" % (kind, line))
                continue
            print(best[1])
            print("  %s block read / raw copy: %.2fx (goal 1.5x)" % (kind, best[0] / raw))
        # DebugHost reads word by word (11-byte request and 10-byte reply per
        # 4 bytes), far from the raw copy by design; shown on 1 MiB.
        small = os.path.join(tmp, "small.bin")
        with open(small, "wb") as f:
            f.write(os.urandom(1024 * 1024))
        out = subprocess.run([bench, "blockread", "debughost", small], capture_output=True, text=True)
        print(out.stdout.strip() or out.stderr.strip())


if __name__ == "__main__":
    main()
