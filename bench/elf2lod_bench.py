#!/usr/bin/python3
"""elf2lod on a firmware ELF of n, 2n, 4n MiB, beside `objcopy -O ihex` of
the same file plus an fdatasync of its output (we flush ours); both run
from sh. CPU seconds, medians of at least 5 runs taken in turn on one
pinned core.

The ELF is linked by the ARM cross binutils from random bytes at the flash
window address, with __flash_start and __flash_end around them. The peak
goal (3x the image) is set at the largest size, where the fixed start-up
memory weighs least.

Usage: bench/elf2lod_bench.py [BUILD_DIR] [MIB]   (4n = MIB, default 32; KORVEX overrides the binary)
"""

import os
import subprocess
import sys
import tempfile

from bench_support import which
from benchtable import compare_cpu, emit, flushed, shell_quote

HERE = os.path.dirname(os.path.abspath(__file__))

LINKER_SCRIPT = """
SECTIONS {
  . = 0x08000000;
  __flash_start = .;
  .text : { *(.text) }
  __flash_end = .;
}
"""


def make_elf(d, size):
    blob = os.path.join(d, "blob.bin")
    with open(blob, "wb") as f:
        f.write(os.urandom(size))
    with open(os.path.join(d, "blob.s"), "w") as f:
        f.write('.text\n.incbin "%s"\n' % blob)
    with open(os.path.join(d, "flash.ld"), "w") as f:
        f.write(LINKER_SCRIPT)
    obj, elf = os.path.join(d, "blob.o"), os.path.join(d, "fw%d.elf" % size)
    subprocess.run(["arm-none-eabi-as", "-o", obj, os.path.join(d, "blob.s")], check=True)
    subprocess.run(["arm-none-eabi-ld", "-T", os.path.join(d, "flash.ld"), "-o", elf, obj], check=True)
    os.remove(blob)
    os.remove(obj)
    return elf


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
    korvex = os.environ.get("KORVEX", os.path.join(build, "korvex"))
    top = int(sys.argv[2]) if len(sys.argv) > 2 else 32
    objcopy = "objcopy" if which("objcopy") else "arm-none-eabi-objcopy"
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP")) as d:
        lod, hexfile = os.path.join(d, "out.lod"), os.path.join(d, "out.hex")
        for scale in (1, 2, 4):
            size = (top << 20) * scale // 4
            elf = make_elf(d, size)
            subprocess.run(["cat", elf], stdout=subprocess.DEVNULL, check=True)
            peer_cmd = flushed("%s -O ihex %s %s" % (objcopy, shell_quote(elf), shell_quote(hexfile)), hexfile)
            ours, peer = compare_cpu(["sh", "-c", "%s elf2lod %s %s" % (shell_quote(korvex), shell_quote(elf),
                                                                       shell_quote(lod))], peer_cmd)
            target = "time<=2x;linear" + (";peak<=3xinput" if scale == 4 else "")
            emit("elf2lod", "%d MiB image" % (size >> 20), ours, peer, target, size, "elf2lod", scale)
            for f in (elf, lod, hexfile):
                if os.path.exists(f):
                    os.remove(f)


if __name__ == "__main__":
    main()
