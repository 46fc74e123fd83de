"""Memory that runs out ends a command with "out of memory" and -1, never
with an abort: here the address space is limited to 1 GiB and each command
is given an input of 1.5 GiB, within its bound, that it cannot hold. (Not
run in the sanitizer build, whose shadow memory needs far more than that.)"""
import os
import resource
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import korvex_test  # noqa: E402

LIMIT = 1 << 30


def limited():
    resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))


c = korvex_test.Checker()
with tempfile.TemporaryDirectory(prefix="korvex-oom-") as folder:
    big = os.path.join(folder, "big.bin")
    with open(big, "wb") as f:
        f.truncate(3 << 29)
    out = os.path.join(folder, "out")
    for args in (["uimageinfo", big], ["nvlist", big], ["fotainfo", big], ["elf2bin", big, out],
                 ["lzmare2", big, out], ["nvlist", "-d", "x", big]):
        r = korvex_test.run(*args, preexec_fn=limited)
        said = "" if "-d" in args else "out of memory\n"
        c.check(r.rc == 255 and r.out == said and r.err == "", " ".join(args[:-1]), r)
    c.check(os.listdir(folder) == ["big.bin"], "nothing is left in the folder: %r" % os.listdir(folder))
c.finish()
