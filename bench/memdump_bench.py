#!/usr/bin/python3
"""memdump figures beside a plain copy of the same bytes.

  1. memdump of 16 MiB over --uart from the simulated target through a
     pseudo-terminal, beside `cat` of the same bytes into a pseudo-terminal
     read by `head -c`.
  2. memdump of 16 MiB from an offline image (a TRACE32 script loading one
     region file), beside `cp` of that file.

Prints seconds, the ratio (goal: within 1.5x) and korvex's peak memory
against the dump size. Usage: bench/memdump_bench.py [BUILD_DIR]
"""

import os
import subprocess
import sys
import tempfile
import time

from bench_support import raw_pty_copy

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIZE = 16 * 1024 * 1024


def timed(args, env=None):
    """(seconds, peak KiB, cpu seconds) of one run of args under /usr/bin/time."""
    with tempfile.NamedTemporaryFile("r") as t:
        start = time.monotonic()
        subprocess.run(["/usr/bin/time", "-o", t.name, "-f", "%M %U %S"] + args, check=True,
                       stdout=subprocess.DEVNULL, env=env)
        elapsed = time.monotonic() - start
        peak, user, system = t.read().split()[-3:]
        return elapsed, int(peak), float(user) + float(system)


def same(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    korvex = os.environ.get("KORVEX", os.path.join(build, "korvex"))
    fake = os.path.join(ROOT, "tests", "fakes", "fake_target.py")
    with tempfile.TemporaryDirectory() as tmp:
        image = os.path.join(tmp, "80000000.bin")
        with open(image, "wb") as f:
            f.write(os.urandom(SIZE))
        out = os.path.join(tmp, "out.bin")

        # 1. Over the UART of the simulated target.
        proc = subprocess.Popen(["/usr/bin/python3", fake, "serial", "--kind", "uart", "--services",
                                 "--block-piece", "8192", "--load", "0x80000000:" + image],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            line = proc.stdout.readline()
            link = line.split()[1] + ",921600"
            raw = min(raw_pty_copy(image, SIZE) for _ in range(3))
            runs = [timed([korvex, "memdump", "--uart", link, "0x80000000", hex(SIZE), out]) for _ in range(3)]
            ours, peak, cpu = min(runs)
            ok = same(out, image)
        finally:
            proc.stdin.close()
            proc.wait(timeout=10)
        # The rest of the elapsed time is the simulated target's (python) work.
        print("memdump --uart 16MiB   ours %6.3fs (korvex cpu %.3fs)  raw pty copy %6.3fs  ratio %.2f (goal 1.5)  "
              "peak %d KiB (%.1fx the dump)%s"
              % (ours, cpu, raw, ours / raw, peak, peak * 1024 / SIZE, "" if ok else "  WRONG BYTES"))

        # 2. From the offline image.
        script = os.path.join(tmp, "crash.cmm")
        with open(script, "w") as f:
            f.write("DATA.LOAD.BINARY 80000000.bin 0x80000000 /NOCLEAR\n")
        copy = os.path.join(tmp, "copy.bin")
        cp = min(timed(["cp", image, copy]) for _ in range(3))[0]
        runs = [timed([korvex, "memdump", "--cmm", script, "0x80000000", hex(SIZE), out]) for _ in range(3)]
        ours, peak, cpu = min(runs)
        ok = same(out, image)
        start = min(timed([korvex, "cmdlist"]) for _ in range(3))[0]
        print("memdump --cmm 16MiB    ours %6.3fs (korvex cpu %.3fs, start-up alone %.3fs)  cp %6.3fs  ratio %.2f  "
              "peak %d KiB (%.1fx the dump)%s"
              % (ours, cpu, start, cp, ours / cp, peak, peak * 1024 / SIZE, "" if ok else "  WRONG BYTES"))


if __name__ == "__main__":
    main()
