"""Numbers of options, link values and offline scripts in the forms
QString's conversion reads (blanks and tabs around the number, a '+'
sign): each reads to the value of the same number written without them,
so the command gives the same result; a typo of the same field is still
refused by its name. A NUL ends no number field of a file: what follows it
is refused as the same text after a tab is."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "diagnostics"))
from korvex_test import Checker, Scratch, run  # noqa: E402
from fake_session import FakeTarget  # noqa: E402

c = Checker()
scratch = Scratch()
T = scratch.dir
path = scratch.path
write = scratch.write


def read(name):
    with open(name, "rb") as f:
        return f.read()


def pieces(folder):
    return {n: read(os.path.join(folder, n)) for n in sorted(os.listdir(folder))}


raw = write("in.bin", bytes((i * 7 + i // 256) & 0xFF for i in range(20000)))

# ---- options ---------------------------------------------------------------

# lzmare3: the block size and the piece size.
for n, (block, piece) in enumerate((("4096", "8192"), (" 4096", "8192"), ("4096 ", " +8192"), ("\t+0x1000", "8192"))):
    os.makedirs(path("lz%d" % n))
    r = run("lzmare3", "--block-size", block, piece, raw, path("lz%d" % n, "p"))
    c.check(r.rc == 0 and r.out == "", "lzmare3 --block-size %r %r" % (block, piece), r)
c.check(all(pieces(path("lz%d" % n)) == pieces(path("lz0")) for n in range(1, 4)) and pieces(path("lz0")),
        "every form of the sizes gives the pieces of the plain numbers")
r = run("lzmare3", "--block-size", "4096 bytes", "8192", raw, path("lz0", "q"))
c.check(r.rc == 255 and "invalid --block-size 4096 bytes, a multiple of 1024 from 1024 to 65536 expected" in r.out
        and not os.path.exists(path("lz0", "q.000")), "lzmare3 refuses a block size with a unit", r)

# lzmare2 with a block size that has a sign.
r1 = run("lzmare2", "--block-size", "2048", raw, path("a.lz"))
r2 = run("lzmare2", "--block-size", "+2048", raw, path("b.lz"))
c.check(r1.rc == 0 and r2.rc == 0 and read(path("a.lz")) == read(path("b.lz")), "lzmare2 --block-size +2048", (r1, r2))

# ---- link values and the simulated target ------------------------------------

BASE = 0x80000000
mem = write("mem.bin", bytes((i * 13) & 0xFF for i in range(0x2000)))
with FakeTarget("uart", loads=[(BASE, mem)]) as target:
    dumps = []
    for n, (option, env) in enumerate((
            (["--uart", "%s,921600" % target.pty], None),
            (["--uart", "%s, 921600" % target.pty], None),
            (["--uart", "%s,\t+921600 " % target.pty], None),
            ([], {"KORVEX_DEVICE": "uart:%s, 921600" % target.pty}))):
        out = path("dump%d.bin" % n)
        r = run("memdump", *option, " 0x80000100", "+0x100", out, env=env)
        c.check(r.rc == 0 and os.path.exists(out), "memdump %r %r" % (option, env), r)
        dumps.append(read(out) if os.path.exists(out) else None)
    c.check(dumps[0] == read(mem)[0x100:0x200] and all(d == dumps[0] for d in dumps),
            "every form of the baud rate, address and size dumps the same memory")
r = run("memdump", "--uart", "/dev/null,921600 baud", "0", "16", path("never.bin"))
c.check(r.rc == 255 and "invalid --uart /dev/null,921600 baud, port,baud expected: the baud rate is no decimal number above 0"
        in r.out and not os.path.exists(path("never.bin")), "a baud rate with a unit is refused", r)

# ---- offline scripts ---------------------------------------------------------

write("ram.bin", bytes(range(0x40, 0x80)))
want = None
for n, address in enumerate(("0x20000000", "+0x20000000", "\t0x20000000\t", "+536870912", "04000000000")):
    script = write("s%d.cmm" % n, b"DATA.LOAD.BINARY ram.bin " + address.encode() + b" /NOCLEAR\r\n")
    out = path("cmm%d.bin" % n)
    r = run("memdump", "--cmm", script, "0x20000010", "16", out)
    got = read(out) if r.rc == 0 and os.path.exists(out) else None
    if n == 0:
        want = got
    c.check(got is not None and got == bytes(range(0x50, 0x60)) and got == want,
            "a load line's address %r loads the region where the plain number does" % address, r)
# (A load line whose address is no number is the offline image's own
# matter: bad_arguments_test.py.)

# ---- a NUL ends no field -----------------------------------------------------

# (what, command, file name, bytes before the tail, bytes after it, the
# message's place and text before the tail, exit code, message after it).
# The same tail after a tab and after a NUL: both are part of the field.
write("ram.bin", bytes(range(0x40, 0x80)))
FIELDS = [
    ("lod word", ["lod2bin", "@in", path("o.bin")], "w.lod", b"@00000000\n12345678", b"\n", ":2: invalid word 12345678",
     255, ["failed to load lod file"]),
    ("lod address", ["lod2bin", "@in", path("o.bin")], "a.lod", b"@00000010", b"\n12345678\n",
     ":1: invalid address 00000010", 255, ["failed to load lod file"]),
    ("lod checksum", ["lod2bin", "@in", path("o.bin")], "c.lod", b"@00000000\n12345678\n#checksum=12345678", b"\n",
     ":3: invalid checksum 12345678", 255, ["failed to load lod file"]),
    ("cmm load address", ["memdump", "--cmm", "@in", "0x80010000", "16", path("o.bin")], "l.cmm",
     b"DATA.LOAD.BINARY ram.bin 0x80010000", b"\n", ":1: invalid address 0x80010000", 0, None),
]
for what, args, name, head, end, message, rc, after in FIELDS:
    outputs = []
    for tail, shown in ((b"", None), (b"\tjunk", "\\tjunk"), (b"\0junk", "\\x00junk"), (b"\0", "\\x00")):
        source = write(name, head + tail + end)
        if os.path.exists(path("o.bin")):
            os.remove(path("o.bin"))
        r = run(*[source if a == "@in" else a for a in args])
        if shown is None:
            c.check(r.rc == 0 and r.out == "", "%s without a tail reads" % what, r)
            continue
        lines = [source + message + shown + ", a number expected" + ("; ram.bin not loaded" if rc == 0 else "")]
        lines += after if after else [source + " loads no memory: every read gives 0xee"]
        c.check(r.rc == rc and r.out.splitlines() == lines, "%s with the tail %r is refused" % (what, tail), r)
        outputs.append(read(path("o.bin")) if os.path.exists(path("o.bin")) else None)
    # Refused alike: no output of the lod, the fill byte of a load left out.
    c.check(all(o == (b"\xee" * 16 if rc == 0 else None) for o in outputs), what + ": refused alike", outputs)

# A file name of a load is read whole too: cut at its NUL it would name
# another file, so the load is left out and said.
script = write("n.cmm", b"DATA.LOAD.BINARY ram.bin\0x 0x80010000\n")
r = run("memdump", "--cmm", script, "0x80010000", "16", path("o.bin"))
c.check(r.rc == 0 and r.out.splitlines() == [
    script + ":1: invalid file name ram.bin\\x00x; ram.bin\\x00x not loaded",
    script + " loads no memory: every read gives 0xee"] and read(path("o.bin")) == b"\xee" * 16,
    "a load's file name with a NUL is left out", r)

c.finish()
