"""lcrc against python's zlib on files of several sizes, and its failures."""
import os
import random
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from korvex_test import Checker, run  # noqa: E402

c = Checker()
# Removed when the test ends, however it ends.
_tmp = tempfile.TemporaryDirectory()
tmp = _tmp.name
rng = random.Random(1)
for size in [0, 1, 3, 7, 8, 9, 4096, (1 << 20) + 3, (3 << 20) + 5]:
    path = os.path.join(tmp, "f%d.bin" % size)
    data = bytes(rng.getrandbits(8) for _ in range(size)) if size < 5000 else os.urandom(size)
    with open(path, "wb") as f:
        f.write(data)
    want = zlib.crc32(data)
    want_variant = zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF
    r = run("lcrc", path)
    c.check(r.rc == 0 and r.out == "0x%08x %s\n" % (want, path), "crc of %d bytes" % size, r)
    r = run("lcrc", "--variant", path)
    c.check(r.rc == 0 and r.out == "0x%08x %s\n" % (want_variant, path), "variant crc of %d bytes" % size, r)

abc = os.path.join(tmp, "abc")
with open(abc, "wb") as f:
    f.write(b"abc")
c.check(run("lcrc", abc).out == "0x352441c2 %s\n" % abc, "abc")
c.check(run("lcrc", abc, "--variant").out == "0xca6598d0 %s\n" % abc, "abc variant")

missing = os.path.join(tmp, "missing")
r = run("lcrc", missing)
c.check(r.rc == 255 and r.out == "failed to open %s for read: no such file or directory\n" % missing, "missing file", r)
r = run("lcrc", missing, "-d", "n")
c.check(r.rc == 255 and r.out == "", "missing file, silenced", r)
r = run("lcrc", missing, "-d", "e")
c.check(r.rc == 255 and r.out != "", "errors show at level e", r)
r = run("lcrc", abc, "-d", "e")
c.check(r.rc == 0 and r.out == "", "the checksum is an info message", r)
for args in [(), (abc, abc)]:
    r = run("lcrc", *args)
    c.check(r.rc == 255 and r.out.startswith("lcrc takes 1 argument, %d given\nUsage:" % len(args)),
            "wrong count %r" % (args,), r)
c.finish()
