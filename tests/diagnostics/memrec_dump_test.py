"""memrecdump end to end: the allocation ring read at the firmware symbols of
a cross-built ELF, from the offline image of a TRACE32 script and from the
simulated target over a pty; ring order, caller names, refused counts,
missing symbols and the command's own failures."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
sys.path.insert(0, os.path.dirname(__file__))
from korvex_test import Checker, run  # noqa: E402
import heap_support as hs  # noqa: E402

c = Checker()
tmp = tempfile.TemporaryDirectory()
T = tmp.name

COUNT, POS, RECORDS = 0x20000000, 0x20000004, 0x20000100
SYMBOLS = {"gOsiMemRecordCount": (COUNT, 4), "gOsiMemRecordPos": (POS, 4), "gOsiMemRecords": (RECORDS, 64)}
ELF = hs.make_elf(T, "fw", SYMBOLS)
HEAD = ["       address    caller                        ", "=" * 48]

# The layout the expectations below rely on, as Debian's nm reads it (nm
# shows Thumb functions without their bit 0).
nm = hs.nm_symbols(ELF)
c.check(nm.get("func_a") == (0x08000000, 0x40) and nm.get("func_b") == (0x08000040, 0x40)
        and nm.get("gOsiMemRecords") == (RECORDS, 64), "fixture ELF layout %r" % nm)


def alloc(caller):
    return 0x80000000 | (caller >> 1)


def free(caller):
    return caller >> 1


def ring(count, pos, records, size=0x1000):
    image = hs.Image().region(0x20000000, size)
    image.words(COUNT, count).words(POS, pos)
    for index, (word0, address) in records.items():
        image.words(RECORDS + 8 * index, word0, address)
    return image


A = hs.function_address("func_a")
B = hs.function_address("func_b")
# name, count, pos, {index: (word 0, block)}, expected record lines
CASES = [
    ("nothing written yet", 4, 0, {}, []),
    ("not wrapped: records before the position", 8, 3,
     {0: (alloc(A), 0x20001000), 1: (free(A), 0x20001000), 2: (alloc(B + 0x10), 0x20002000)},
     ["ALLOC: 0x20001000 0x08000000 <func_a>",
      "FREE:  0x20001000 0x08000000 <func_a>",
      "ALLOC: 0x20002000 0x08000050 <func_b+0x10>"]),
    ("wrapped: oldest first from the position", 4, 1,
     {0: (alloc(A), 0x10), 1: (alloc(A + 4), 0x11), 2: (free(A + 4), 0x12), 3: (free(B), 0x13)},
     ["ALLOC: 0x00000011 0x08000004 <func_a+0x4>",
      "FREE:  0x00000012 0x08000004 <func_a+0x4>",
      "FREE:  0x00000013 0x08000040 <func_b>",
      "ALLOC: 0x00000010 0x08000000 <func_a>"]),
    ("caller bit 31 drops out; callers no ELF covers have no name", 2, 0,
     {0: (0x80001000, 0x20003000), 1: (0x00001000, 0x20003000)},
     ["ALLOC: 0x20003000 0x00002000 ", "FREE:  0x20003000 0x00002000 "]),
]

for kind in ("offline", "uart"):
    for name, count, pos, records, want in CASES:
        image = ring(count, pos, records)
        tag = "%s-%d" % (kind, CASES.index((name, count, pos, records, want)))
        if kind == "offline":
            o = hs.run_offline(T, tag, image, "memrecdump", [], "txt", [ELF])
        else:
            o = hs.run_pty(T, tag, image, "memrecdump", [], "txt", [ELF])
        c.check(o.result.rc == 0 and o.result.out == "" and o.lines == HEAD + want + [""],
                "%s: %s" % (kind, name), o)

    # Counts and positions the firmware never has: no file, both numbers named.
    for count, pos in ((0, 0), (4, 4), (4, 9), (0x100001, 0), (0xFFFFFFFF, 1)):
        image = ring(count, pos, {0: (alloc(A), 1)})
        tag = "%s-bad-%x-%x" % (kind, count, pos)
        if kind == "offline":
            o = hs.run_offline(T, tag, image, "memrecdump", [], "txt", [ELF])
        else:
            o = hs.run_pty(T, tag, image, "memrecdump", [], "txt", [ELF])
        c.check(o.result.rc == 255 and o.output is None
                and o.result.out.splitlines() == ["invalid count/%u pos/%u" % (count, pos),
                                                  "failed to dump memory allocation records"],
                "%s: count %#x pos %d refused" % (kind, count, pos), o)

# The largest ring: 8 MiB in one read, nothing written yet.
o = hs.run_offline(T, "max", ring(0x100000, 0, {}, size=0x100 + 0x800000), "memrecdump", [], "txt", [ELF])
c.check(o.result.rc == 0 and o.lines == HEAD + [""], "0x100000 records are read", o)

# Memory where nothing is loaded reads 0xEE: an absurd count, refused.
empty = hs.Image().region(0x30000000, 0x10)
o = hs.run_offline(T, "unloaded", empty, "memrecdump", [], "txt", [ELF])
c.check(o.result.rc == 255 and o.output is None and "invalid count/4008636142 pos/4008636142" in o.result.out,
        "unloaded ring refused", o)

# Debug lines: the three symbol addresses and the ring's numbers.
image = ring(4, 1, {1: (alloc(A), 0x20)})
o = hs.run_offline(T, "debug", image, "memrecdump", ["-d", "d"], "txt", [ELF])
c.check(o.result.rc == 0 and o.result.out.splitlines() == [
    "[debug-20000000.bin] address/0x20000000 size/0x1000",
    "symbols: count/0x20000000 pos/0x20000004 records20000100", "record: count/4 pos/1"], "debug lines", o)

# Symbols asked of the ELF files in order: the records only in the second.
first = hs.make_elf(T, "first", {"gOsiMemRecordCount": (COUNT, 4), "gOsiMemRecordPos": (POS, 4)}, functions=())
second = hs.make_elf(T, "second", {"gOsiMemRecords": (RECORDS, 8), "gOsiMemRecordPos": (0x7000, 4)})
o = hs.run_offline(T, "two-elfs", ring(2, 1, {0: (alloc(A), 5)}), "memrecdump", [], "txt", [first, second])
c.check(o.result.rc == 0 and o.lines == HEAD + ["ALLOC: 0x00000005 0x08000000 <func_a>", ""],
        "symbols found across two ELF files", o)

# A missing symbol: its own message, no file.
for missing in ("gOsiMemRecordCount", "gOsiMemRecordPos", "gOsiMemRecords"):
    others = {k: v for k, v in SYMBOLS.items() if k != missing}
    elf = hs.make_elf(T, "no-" + missing, others)
    o = hs.run_offline(T, "no-" + missing, ring(2, 1, {}), "memrecdump", [], "txt", [elf])
    c.check(o.result.rc == 255 and o.output is None
            and o.result.out.splitlines() == ["no symbol " + missing, "failed to dump memory allocation records"],
            "missing " + missing, o)

# An ELF that does not load: the reader's message, then the command's.
bogus = os.path.join(T, "bogus.elf")
with open(bogus, "wb") as f:
    f.write(b"not an elf at all")
o = hs.run_offline(T, "bogus", ring(2, 1, {}), "memrecdump", [], "txt", [ELF, bogus])
c.check(o.result.rc == 255 and o.output is None and len(o.result.out.splitlines()) >= 2
        and o.result.out.splitlines()[-1] == "failed to dump memory allocation records", "bad ELF file", o)

# An output that cannot be opened.
script = ring(2, 1, {}).cmm(T, "nodir")
out = os.path.join(T, "no", "such", "dir.txt")
r = run("memrecdump", "--cmm", script, out, ELF)
c.check(r.rc == 255 and r.out.splitlines() == ["failed to open %s for write: no such file or directory" % out,
                                               "failed to dump memory allocation records"], "output unopenable", r)

# No link at all, and too few positionals.
r = run("memrecdump", os.path.join(T, "x.txt"), ELF)
c.check(r.rc == 255 and r.out.splitlines()[-1:] == ["failed to create device channel"]
        and not os.path.exists(os.path.join(T, "x.txt")), "no link", r)
r = run("memrecdump", "--cmm", script, os.path.join(T, "y.txt"))
c.check(r.rc == 255 and "Memory alloc free record dump" in r.out and "elf..." in r.out
        and not os.path.exists(os.path.join(T, "y.txt")), "an ELF file is required", r)

c.finish()
