"""A crash script of 10,000 region files, read by the commands that take
--cmm under a limit of 64 descriptors: a load line holds none, so every
region loads and every command ends as it would under any limit."""
import os
import resource
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
sys.path.insert(0, os.path.dirname(__file__))
import korvex_test  # noqa: E402
from korvex_test import BUILD_DIR, Checker, run  # noqa: E402
import thumb_elf  # noqa: E402

c = Checker()
tmp = tempfile.TemporaryDirectory(dir=BUILD_DIR or None)
T = tmp.name
LINES = 10000
BASE = 0x20000000
STEP = 0x20          # each region 16 bytes, apart from the next
LIMIT = 64


def path(*parts):
    return os.path.join(T, *parts)


def region(i):
    """Region i's bytes: its number, and a word that names a function."""
    return i.to_bytes(4, "little") + bytes((i * 7 + k) & 0xFF for k in range(8)) + FN.to_bytes(4, "little")


def address(i):
    return BASE + STEP * i


ELF, SYMBOLS = thumb_elf.build(T, "app", 0x08000000, [("crash_fn", 0x40)])
FN = SYMBOLS["crash_fn"]

os.mkdir(path("crash"))
with open(path("crash", "ap.cmm"), "w") as script:
    script.write("; ARM load script\nSYStem.CPU Cortexa5\n")
    for i in range(LINES):
        name = "%08x.bin" % address(i)
        with open(path("crash", name), "wb") as f:
            f.write(region(i))
        script.write("DATA.LOAD.BINARY %s 0x%x /NOCLEAR\n" % (name, address(i)))
SCRIPT = path("crash", "ap.cmm")

# bsdump finds its profiles beside the program.
PICKED = [0, 1, LINES // 2, LINES - 1]
settings = '<?xml version="1.0"?>\n<bsdump>\n  <profile name="many">\n'
for i in PICKED:
    settings += '    <region title="r%d" base="0x%x" size="0x10"/>\n' % (i, address(i))
settings += '    <cpu sw="6120AP" name="ap" elf="app.elf"/>\n  </profile>\n</bsdump>\n'
PROGRAM, _ = korvex_test.installed(path("app"), settings.encode())


def limited():
    resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, LIMIT))


def kx(*args, program=None):
    """korvex (or `program`) under the limit."""
    built = korvex_test.KORVEX
    korvex_test.KORVEX = program or built
    try:
        return run(*args, preexec_fn=limited, timeout=300)
    finally:
        korvex_test.KORVEX = built


def read(name):
    with open(name, "rb") as f:
        return f.read()


OFFLINE = ["--cmm", SCRIPT]
for i in (0, LINES // 3, LINES - 1):
    out = path("m%d.bin" % i)
    r = kx("memdump", *OFFLINE, hex(address(i)), "16", out)
    c.check(r.rc == 0 and r.out == "" and os.path.isfile(out) and read(out) == region(i),
            "memdump of region %d" % i, r)

r = kx("memwrite", *OFFLINE, "w32", hex(address(LINES - 1)), "0x11223344")
c.check(r.rc == 0 and r.out == "write ok\n", "memwrite into the last region", r)

r = kx("stacklist", *OFFLINE, hex(address(LINES - 1)), "16", ELF)
want = ["0x%08x 0x%08x %s" % (address(LINES - 1) + 4 * k, int.from_bytes(region(LINES - 1)[4 * k:4 * k + 4], "little"),
                              "<crash_fn>" if k == 3 else "") for k in range(4)]
c.check(r.rc == 0 and r.out.splitlines() == want, "stacklist of the last region names its function", r)

out = path("again")
r = kx("bsdump", *OFFLINE, "--profile", "many", out, program=PROGRAM)
c.check(r.rc == 0, "bsdump of four regions of the crash", r)
for i in PICKED:
    name = os.path.join(out, "%08x.bin" % address(i))
    c.check(os.path.isfile(name) and read(name) == region(i), "bsdump wrote region %d" % i)
c.check(os.path.isfile(os.path.join(out, "ap.cmm")) and read(os.path.join(out, "loadbin.cmm")).count(b"\n") == 4,
        "bsdump wrote its scripts")

c.finish()
