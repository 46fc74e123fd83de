#!/usr/bin/python3
"""NV commands over many items, beside one-pass python loops on the same files;
CPU seconds, medians of at least 5 runs taken in turn on one pinned core.

  nvlist      nv.bin of n, 2n, 4n items   peer: a struct loop printing the same lines
  nvdelta     a delta patching every item peer: dict index, patch, write, fdatasync
  nvprjdump   project + nv.bin to nv.bin  no peer; the scaling shows a per-item walk

Usage: bench/nv_bench.py [BUILD_DIR]   (default: build; KORVEX overrides the binary)
"""

import os
import random
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "package"))
import nv_gen  # noqa: E402
from benchtable import compare_cpu, emit, measure_cpu  # noqa: E402

PY = "/usr/bin/python3"   # the Debian interpreter: a shim on PATH may cost seconds
SIZES = tuple(int(x) for x in os.environ.get("NV_SIZES", "16000,32000,64000").split(","))

LIST_PEER = r"""
import struct, sys
image = open(sys.argv[1], "rb").read()
out = []
pos = 4
first = {}
heads = []
while pos + 4 < len(image):
    nvid, size = struct.unpack_from("<HH", image, pos)
    if nvid == 0xFFFF:
        break
    first.setdefault(nvid, size)
    heads.append(nvid)
    pos += 4 + (size + 3) // 4 * 4
sys.stdout.write("".join("0x%x: %d\n" % (i, first[i]) for i in heads))
"""

DELTA_PEER = r"""
import os, struct, sys
image = bytearray(open(sys.argv[1], "rb").read())
delta = open(sys.argv[2], "rb").read()
where = {}
pos = 4
while pos + 4 < len(image):
    nvid, size = struct.unpack_from("<HH", image, pos)
    if nvid == 0xFFFF:
        break
    where.setdefault(nvid, pos + 4)
    pos += 4 + (size + 3) // 4 * 4
p = 0
while p + 28 < len(delta):
    size = struct.unpack_from("<I", delta, p + 22)[0]
    e = p + 26
    while e != p + size - 2:
        nvid, off, n = struct.unpack_from("<HHH", delta, e)
        at = where[nvid] + off
        image[at:at + n] = delta[e + 6:e + 6 + n]
        e += 6 + n
    p += size
with open(sys.argv[3], "wb") as f:
    f.write(image)
    f.flush()
    os.fdatasync(f.fileno())
"""


def items_for(n, rng):
    return [(i, bytes(rng.randrange(256) for _ in range(rng.choice((4, 8, 12, 16, 32))))) for i in range(n)]


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
    korvex = os.environ.get("KORVEX", os.path.join(build, "korvex"))
    rng = random.Random(22)
    with tempfile.TemporaryDirectory() as d:
        for scale, n in zip((1, 2, 4), SIZES):
            items = items_for(n, rng)
            nvbin = os.path.join(d, "nv%d.bin" % n)
            with open(nvbin, "wb") as f:
                f.write(nv_gen.nv_bin(items))
            ours, peer = compare_cpu([korvex, "nvlist", nvbin], [PY, "-c", LIST_PEER, nvbin])
            emit("nvlist", "%d items" % n, ours, peer, "time<=2x;linear", series="nvlist", scale=scale)

            delta = os.path.join(d, "delta%d.bin" % n)
            with open(delta, "wb") as f:
                f.write(nv_gen.delta_section([(i, 0, b"\xa5\x5a\x01\x02") for i, _ in items]))
            out = os.path.join(d, "out.bin")
            ours, peer = compare_cpu([korvex, "nvdelta", nvbin, delta, out],
                                     [PY, "-c", DELTA_PEER, nvbin, delta, out])
            emit("nvdelta", "%d items" % n, ours, peer, "time<=2x;linear", series="nvdelta", scale=scale)

            # One module of n LONG items, and the image of the same layout.
            tops = [nv_gen.Item("item%d" % i, nv_gen.LONG, value=i, nvid=i) for i in range(n)]
            with open(os.path.join(d, "big.nvm"), "wb") as f:
                f.write(nv_gen.module_text("big", tops))
            prj = os.path.join(d, "big.prj")
            with open(prj, "wb") as f:
                f.write(nv_gen.project_text(["big.nvm"]))
            values = os.path.join(d, "values%d.bin" % n)
            with open(values, "wb") as f:
                f.write(nv_gen.nv_bin([(i, (i * 7).to_bytes(4, "little")) for i in range(n)]))
            ours = measure_cpu([korvex, "nvprjdump", prj, values, "--out-bin", out])
            emit("nvprjdump prj+bin", "%d items" % n, ours, None, "linear", series="nvprjdump", scale=scale)


if __name__ == "__main__":
    main()
