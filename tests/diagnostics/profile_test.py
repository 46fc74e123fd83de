"""profile and bin2prf end to end: profile buffers behind the symbols of a
cross-built ELF (addresses read with nm), served by the offline image of a
TRACE32 script and by the simulated target; prf files parsed with struct."""
import os
import random
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
sys.path.insert(0, os.path.dirname(__file__))
from korvex_test import BUILD_DIR, Checker, run  # noqa: E402
from fake_session import FakeTarget  # noqa: E402

c = Checker()
tmp = tempfile.TemporaryDirectory()
T = tmp.name
FIX = os.path.join(BUILD_DIR, "tests", "diagnostics", "fixtures")
ELF_ALL = os.path.join(FIX, "profile_all.elf")
ELF_HAL = os.path.join(FIX, "profile_hal.elf")
MEM_BASE = 0x20000000


def path(name):
    return os.path.join(T, name)


def symbols(elf):
    out = subprocess.run(["nm", elf], capture_output=True, text=True, check=True).stdout
    return {line.split()[2]: int(line.split()[0], 16) for line in out.splitlines()}


def words(*values):
    return b"".join(struct.pack("<I", v) for v in values)


def read(name):
    with open(name, "rb") as f:
        return f.read()


def parse_prf(data):
    """(freq, [(id, tick)]) or None when the layout is wrong."""
    if len(data) < 20 or data[:8] != b"DBGP\x02\x00\x00\x00" or data[-8:] != b"\xff" * 8 or (len(data) - 20) % 8:
        return None
    freq = struct.unpack_from("<I", data, 8)[0]
    events = []
    for off in range(12, len(data) - 8, 8):
        v = struct.unpack_from("<Q", data, off)[0]
        events.append((v & 0xFFFF, v >> 16))
    return freq, events


class Memory:
    """Target memory from 0x20000000 with the four controls."""

    def __init__(self, elf):
        self.sym = symbols(elf)
        self.data = bytearray(0x8000)

    def put(self, address, data):
        off = address - MEM_BASE
        self.data[off:off + len(data)] = data

    def ctx(self, buffer, pos, size, freq, ring=b""):
        self.put(self.sym["gProfileCtx"], struct.pack("<IIHHI", 0, buffer, pos, size, freq))
        self.put(buffer, ring)

    def hal(self, buffer, size, pos, ring=b""):
        self.put(self.sym["g_halMapAccess"] + 24, struct.pack("<IIII", 0, buffer, size, pos) + b"\x07" * 20)
        self.put(buffer, ring)

    def spal(self, buffer, pos, size, ring=b""):
        self.put(self.sym["g_spalProfileControl"], struct.pack("<IIHH", 0, buffer, pos, size))
        self.put(buffer, ring)

    def rfdig(self, buffer, size, pos, ring=b""):
        self.put(self.sym["gRfdigProfileCtxPtr"], struct.pack("<IIII", buffer, size, pos, 0))
        self.put(buffer, ring)

    def script(self, name):
        """A TRACE32 script that loads the memory as the offline image."""
        with open(path(name + ".bin"), "wb") as f:
            f.write(self.data)
        with open(path(name + ".cmm"), "w") as f:
            f.write("DATA.LOAD.BINARY %s.bin 0x%x /NOCLEAR\n" % (name, MEM_BASE))
        return path(name + ".cmm")


S = symbols(ELF_ALL)
INVALID_SECOND = ("find symbol g_spalProfileControl at 0x%x\ninvalid profile control at 0x%x\n"
                  "find symbol gRfdigProfileCtxPtr at 0x%x\ninvalid profile control at 0x%x\n"
                  % (S["g_spalProfileControl"], S["g_spalProfileControl"], S["gRfdigProfileCtxPtr"],
                     S["gRfdigProfileCtxPtr"]))


def ring_log(buffer, size, start, count):
    return ("Profile buffer: 0x%08x\nProfile size:   %d\nProfile start:  %d\nProfile count:  %d\n"
            % (buffer, size, start, count))


def profile(script, elf, out, *extra):
    return run("profile", "--cmm", script, *extra, elf, out)


# ---- gProfileCtx ring, not wrapped and wrapped --------------------------------

m = Memory(ELF_ALL)
m.ctx(0x20001000, 3, 8, 32768, words(0x00100010, 0x00200020, 0x00300030, 0, 0x00400040, 0, 0, 0))
r = profile(m.script("ctx"), ELF_ALL, path("ctx.prf"))
c.check(r.rc == 0 and r.out == "find symbol gProfileCtx at 0x%x\n" % S["gProfileCtx"] + ring_log(0x20001000, 8, 0, 3)
        + INVALID_SECOND, "unwrapped ring: messages", r)
c.check(parse_prf(read(path("ctx.prf"))) == (32768, [(0x10, 0), (0x20, 0x10), (0x30, 0x20)]) if r.rc == 0 else False,
        "unwrapped ring: the words before the position")

m = Memory(ELF_ALL)
ring = words(*[((0x600 + 0x100 * i) << 16) | (i + 1) for i in range(3)] +
           [((0x100 + 0x100 * (i - 3)) << 16) | (i + 1) for i in range(3, 8)])
m.ctx(0x20001000, 3, 8, 16384, ring)
r = profile(m.script("wrap"), ELF_ALL, path("wrap.prf"))
c.check(r.rc == 0 and ring_log(0x20001000, 8, 3, 8) in r.out, "wrapped ring: start and count", r)
c.check(r.rc == 0 and parse_prf(read(path("wrap.prf"))) ==
        (16384, [(i, 0x100 * k) for k, i in enumerate([4, 5, 6, 7, 8, 1, 2, 3])]), "wrapped ring: oldest first")

# ---- g_halMapAccess when gProfileCtx is missing ---------------------------------

m = Memory(ELF_HAL)
H = m.sym["g_halMapAccess"]
ring = words(*[((0x10 * (i + 1)) << 16) | (0x100 + i) for i in range(8)])
m.hal(0x20001000, 32, 12, ring)
r = profile(m.script("hal"), ELF_HAL, path("hal.prf"))
c.check(r.rc == 0 and r.out.startswith("cannot find symbol gProfileCtx\nfind symbol g_halMapAccess at 0x%x\n" % H
                                        + ring_log(0x20001000, 32, 3, 8)), "hal fallback", r)
# Words 3..7 then 0..2: the tick wraps once after word 7.
want = [(0x100 + i, 0x10 * (i + 1)) for i in (3, 4, 5, 6, 7)] + [(0x100 + i, 0x10000 + 0x10 * (i + 1)) for i in (0, 1, 2)]
c.check(r.rc == 0 and parse_prf(read(path("hal.prf"))) == (16384, [(i, t - 0x40) for i, t in want]), "hal ring events")

m = Memory(ELF_HAL)
m.hal(0x20001000, 0x100004, 0)
r = profile(m.script("halbig"), ELF_HAL, path("halbig.prf"))
c.check(r.rc == 255 and "invalid profile control at 0x%x\n" % (H + 24) in r.out and r.out.endswith("failed to dump profile\n")
        and not os.path.exists(path("halbig.prf")), "oversized hal buffer is refused", r)

# ---- nothing to write ---------------------------------------------------------

m = Memory(ELF_ALL)
m.ctx(0x20001000, 0, 0, 16384)
r = profile(m.script("zero"), ELF_ALL, path("zero.prf"))
c.check(r.rc == 255 and r.out.endswith(INVALID_SECOND + "failed to dump profile\n") and not os.path.exists(path("zero.prf")),
        "a buffer of size 0 gives no events and no file", r)

m = Memory(ELF_ALL)
r = profile(m.script("none"), ELF_ALL, path("none.prf"))
c.check(r.rc == 255 and r.out.startswith("find symbol gProfileCtx at 0x%x\ninvalid profile control at 0x%x\n"
                                         % (S["gProfileCtx"], S["gProfileCtx"])) and
        "invalid profile control at 0x%x\nfailed to dump profile\n" % (S["g_halMapAccess"] + 24) in r.out,
        "neither main buffer usable", r)

# ---- merging the second buffers -------------------------------------------------


def merge_memory(ctx_freq=16384):
    m = Memory(ELF_ALL)
    m.ctx(0x20001000, 3, 4, ctx_freq, words(0x00800001, 0x01002F02, 0x02008003, 0))
    # Two periods of jump before the origin.
    m.spal(0x20002000, 3, 4, words(0x00020000, 0x01006F02, 0x01500005, 0))
    # Byte-counted, wrapped at its end.
    m.rfdig(0x20003000, 8, 8, words(0x01206F02, 0x01300009))
    return m


MERGED = [(0x0001, 0x20080), (0x2F02, 0x20100), (0x6F02, 0x20100), (0x6F02, 0x20120), (0x0009, 0x20130),
          (0x0005, 0x20150), (0x8003, 0x20200)]
IGNORED = [(0x0001, 0x80), (0x2F02, 0x100), (0x6F02, 0x100), (0x6F02, 0x120), (0x0009, 0x130), (0x0005, 0x150),
           (0x8003, 0x200)]
script = merge_memory().script("merge")
for extra, events in (((), MERGED), (("--ignore-jump",), IGNORED)):
    out = path("merge%d.prf" % len(extra))
    r = profile(script, ELF_ALL, out, "--dump-raw", *extra)
    first = events[0][1]
    c.check(r.rc == 0 and parse_prf(read(out)) == (16384, [(i, t - first) for i, t in events]),
            "merged events %r" % (extra,), r)
    listing = "".join("%04x %d [out]\n" % (i & 0x7FFF, t) if i & 0x8000 else "%04x %d\n" % (i, t) for i, t in events)
    c.check(r.rc == 0 and read(out + ".txt").decode() == listing, "listing %r" % (extra,),
            read(out + ".txt") if os.path.exists(out + ".txt") else None)
    c.check(ring_log(0x20003000, 2, 0, 2) in r.out, "rfdig sizes in words", r)

r = profile(merge_memory(32768).script("freq"), ELF_ALL, path("freq.prf"))
c.check(r.rc == 0 and r.out.count("failed to merge profile with different freq 32768 16384\n") == 2 and
        parse_prf(read(path("freq.prf"))) == (32768, [(1, 0), (0x2F02, 0x80), (0x8003, 0x180)]),
        "a buffer of another frequency is left out", r)

# The same memory on the simulated target gives the same file.
with FakeTarget("uart", loads=[(MEM_BASE, path("merge.bin"))]) as target:
    r = run("profile", "--uart", "%s,921600" % target.pty, ELF_ALL, path("live.prf"))
    c.check(r.rc == 0 and read(path("live.prf")) == read(path("merge0.prf")), "simulated target gives the same prf", r)

r = profile(script, path("no.elf"), path("x.prf"))
c.check(r.rc == 255 and r.out.endswith("failed to dump profile\n") and r.out.count("\n") >= 2, "missing ELF", r)
r = run("profile", ELF_ALL, path("x.prf"))
c.check(r.rc == 255 and r.out.endswith("failed to create device channel\n"), "no link", r)

# ---- bin2prf ----------------------------------------------------------------


def raw(name, data):
    with open(path(name), "wb") as f:
        f.write(data)
    return path(name)


one = raw("one.bin", words(0x00052F02))
r = run("bin2prf", one, path("one.prf"))
c.check(r.rc == 0 and read(path("one.prf")) == b"DBGP\x02\x00\x00\x00" + struct.pack("<IQ", 16384, 0x2F02) + b"\xff" * 8,
        "one event is 28 bytes", r)
# Every 32-bit decimal frequency is written as given, 0 and leading zeros
# included, and blanks and a sign as base-10 conversion reads them.
for freq, want in (("1000", 1000), ("4294967295", 0xFFFFFFFF), ("0", 0), ("016384", 16384), ("+5", 5),
                   (" 1000\t", 1000)):
    r = run("bin2prf", "--freq", freq, one, path("f.prf"))
    c.check(r.rc == 0 and parse_prf(read(path("f.prf")))[0] == want, "--freq " + freq, r)
# A frequency that is no decimal number is refused, never written as 0.
os.remove(path("f.prf"))
for freq, why in (("abc", "a number expected"), ("0x10", "a number expected"), ("5 Hz", "a number expected"),
                  ("4294967296", "a 32-bit number expected")):
    r = run("bin2prf", "--freq", freq, one, path("f.prf"))
    c.check(r.rc == 255 and r.out.splitlines() == ["invalid --freq %s, %s" % (freq, why), "failed to convert profile"]
            and not os.path.exists(path("f.prf")), "--freq " + freq + " refused", r)
r = run("bin2prf", "-f", "7", one, path("f.prf"))
c.check(r.rc == 0 and parse_prf(read(path("f.prf")))[0] == 7, "-f", r)

# A long random buffer against a plain decoding of the words.
rnd = random.Random(3)
values = [rnd.choice((0, rnd.randrange(1, 0x10000))) | (rnd.randrange(0x10000) << 16) for _ in range(5000)]
data = words(*values) + b"\x01\x02"
events, base, prev = [], 0, 0
for v in values:
    ident, tick = v & 0xFFFF, v >> 16
    if ident == 0:
        base += tick << 16
        continue
    if tick < prev:
        base += 0x10000
    events.append((ident, base + tick))
    prev = tick
r = run("bin2prf", raw("long.bin", data), path("long.prf"))
c.check(r.rc == 0 and parse_prf(read(path("long.prf"))) == (16384, [(i, t - events[0][1]) for i, t in events]),
        "random buffer decodes as its words say", r)

# No event: the file and why first.
for name, data, why in (("short.bin", b"\x01\x02\x03", ": 3 bytes, a raw profile holds words of 4"),
                        ("empty.bin", b"", " is empty: raw profile words of 4 bytes expected"),
                        ("jumps.bin", struct.pack("<2I", 0x10000, 0x20000),
                         " holds no profile event: every word is a jump record (event id 0)")):
    r = run("bin2prf", raw(name, data), path("empty.prf"))
    c.check(r.rc == 255 and r.out == path(name) + why + "\nfailed to convert profile\n" and
            not os.path.exists(path("empty.prf")), "no event: " + name, r)
r = run("bin2prf", path("missing.bin"), path("m.prf"))
c.check(r.rc == 255 and r.out == "failed to open %s for read: "
                                 "no such file or directory\nfailed to convert profile\n" % path("missing.bin"),
        "missing input", r)

c.finish()
