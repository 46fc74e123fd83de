"""heapreport for the heap types with a heap control table (6120AP, 7120,
5190, 5140): heap control blocks, blocks and free lists built from their
target layout, read at the symbols of a cross-built ELF from the offline
image and from the simulated target over a pty; the report is checked line
by line. Also the type option, the command's failures, and hostile heaps
(looping free lists, blocks past the end of the address space, absurd
table sizes) that must end with a clear result."""
import os
import struct
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
sys.path.insert(0, os.path.dirname(__file__))
from korvex_test import Checker, run  # noqa: E402
import heap_support as hs  # noqa: E402

c = Checker()
tmp = tempfile.TemporaryDirectory()
T = tmp.name

A = hs.function_address("func_a")
B = hs.function_address("func_b")
C = hs.function_address("func_c")
TABLE, CTX = 0x20000000, 0x20000F00
RULE = "=" * 64
HEAD = ["H E A P   R E P O R T", RULE, "* block size includes block header (8 bytes)"]


def control(index, address, size, pool_start, pool_end, avail, lists=None, kind=0):
    """264-byte heap control block."""
    data = bytearray(264)
    data[0], data[1] = kind, index
    struct.pack_into("<5I", data, 4, address, size, pool_start, pool_end, avail)
    for n, first in (lists or {}).items():
        struct.pack_into("<I", data, 64 + 8 * n, first)
    return bytes(data)


def block(address, caller, size, ref, index, next_free=0, tail=None, units=None):
    """A block with its 8-byte header; free blocks end with their own address
    (or `tail`), used ones with the pattern byte 0xFD (or `tail`)."""
    units = size // 8 if units is None else units
    data = bytearray(max(size, 16))
    struct.pack_into("<3I", data, 0, caller >> 1, units | (ref << 22) | (index << 28), next_free)
    if size >= 16:
        if ref == 0:
            struct.pack_into("<I", data, size - 4, address if tail is None else tail)
        else:
            data[size - 1] = 0xFD if tail is None else tail
    return bytes(data)


def heap_lines(address, size, avail, pool_start, pool_end):
    return ["", "Heap", RULE, "    address: %#x" % address, "    size: %#x" % size, "    avail: %#x" % avail,
            "    pool_start: %#x" % pool_start, "    pool_end: %#x" % pool_end]


def main_image(ctx=2, table_size=20):
    """Five table entries: a heap full of faults, an empty slot, a heap of
    kind 3, a small sound heap, and a heap whose pool is out of bounds."""
    image = hs.Image().region(0x20000000, 0x30000)
    image.words(TABLE, 0x20000100, 0, 0x20000400, 0x20000700, 0x20000A00)
    if ctx is not None:
        image.words(CTX, ctx)
    # Heap 1: free list 0 loops b1 -> b3 -> b1; list 1 reaches blocks the
    # walk from the pool start never sees; list 2 points below the pool.
    image.put(0x20000100, control(1, 0x20010000, 0x1000, 0x20010010, 0x20010200, 0x1F0,
                                  {0: 0x20010030, 1: 0x20010180, 2: 0x20010000}))
    for address, data in (
            (0x20010010, block(0x20010010, A, 0x20, 1, 1)),
            (0x20010030, block(0x20010030, A + 4, 0x30, 0, 1, next_free=0x20010080)),
            (0x20010060, block(0x20010060, B, 0x20, 2, 1, tail=0x00)),
            (0x20010080, block(0x20010080, B + 4, 0x20, 0, 1, next_free=0x20010030, tail=0x12345678)),
            (0x200100A0, block(0x200100A0, A + 0x10, 0x20, 1, 2)),
            (0x200100C0, block(0x200100C0, 0x2000, 0x40, 63, 1)),
            (0x20010100, block(0x20010100, C, 0, 1, 1)),
            (0x20010180, block(0x20010180, A, 0x20, 0, 1)),
            (0x200101A0, block(0x200101A0, C + 2, 0x20, 1, 1)),
            (0x200101C0, block(0x200101C0, B, 0x60, 1, 3)[:16])):
        image.put(address, data)
    image.put(0x20000400, control(0, 0x20020000, 0x100, 0x20020008, 0x20020048, 0, kind=3))
    image.put(0x20000700, control(2, 0x20020000, 0x100, 0x20020008, 0x20020048, 0x20, {0: 0x20020028}))
    image.put(0x20020008, block(0x20020008, B, 0x20, 1, 2))
    image.put(0x20020028, block(0x20020028, A, 0x20, 0, 2))
    image.put(0x20000A00, control(0, 0x20028000, 0x100, 0x20028000, 0x20028080, 0))
    return image


MAIN_CTX2 = HEAD + heap_lines(0x20010000, 0x1000, 0x1F0, 0x20010010, 0x20010200) + [
    "",
    "        address     caller     size ref tail",
    "[  ] 0x20010010 0x08000000       32   1   fd <func_a>",
    "[ -] 0x20010030 0x08000004       48   0   00 <func_a+0x4>",
    "[X ] 0x20010060 0x08000040       32   2   00 <func_b>",
    "   X block tail pattern error",
    "[X-] 0x20010080 0x08000044       32   0   00 <func_b+0x4>",
    "   X block tail pointer error",
    "[X ] 0x200100a0 0x08000010       32   1   fd <func_a+0x10>",
    "   X block index error",
    "[  ] 0x200100c0 0x00002000       64  63   fd ",
    "[X ] 0x20010100 0x08000080        0   1   00 <func_c>",
    "   X block size error",
    "[ -] 0x20010180 0x08000000       32   0   00 <func_a>",
    "[  ] 0x200101a0 0x08000082       32   1   fd <func_c+0x2>",
    "[X ] 0x200101c0 0x08000040       96   1   00 <func_b>",
    "   X block size error",
    "   X block index error",
] + heap_lines(0x20020000, 0x100, 0x20, 0x20020008, 0x20020048) + [
    "",
    "        address     caller     size ref tail",
    "[  ] 0x20020008 0x08000040       32   1   fd <func_b>",
    "[ -] 0x20020028 0x08000000       32   0   00 <func_a>",
] + heap_lines(0x20028000, 0x100, 0, 0x20028000, 0x20028080) + ["    X pool start/end error", "", ""]

MAIN_CTX1 = HEAD + heap_lines(0x20010000, 0x1000, 0x1F0, 0x20010010, 0x20010200) + [
    "",
    "        address     caller     size ref",
    "[  ] 0x20010010 0x08000000       32   1 <func_a>",
    "[ -] 0x20010030 0x08000004       48   0 <func_a+0x4>",
    "[  ] 0x20010060 0x08000040       32   2 <func_b>",
    "[X-] 0x20010080 0x08000044       32   0 <func_b+0x4>",
    "   X block tail pointer error",
    "[X ] 0x200100a0 0x08000010       32   1 <func_a+0x10>",
    "   X block index error",
    "[  ] 0x200100c0 0x00002000       64  63 ",
    "[X ] 0x20010100 0x08000080        0   1 <func_c>",
    "   X block size error",
    "[ -] 0x20010180 0x08000000       32   0 <func_a>",
    "[  ] 0x200101a0 0x08000082       32   1 <func_c+0x2>",
    "[X ] 0x200101c0 0x08000040       96   1 <func_b>",
    "   X block size error",
    "   X block index error",
] + heap_lines(0x20020000, 0x100, 0x20, 0x20020008, 0x20020048) + [
    "",
    "        address     caller     size ref",
    "[  ] 0x20020008 0x08000040       32   1 <func_b>",
    "[ -] 0x20020028 0x08000000       32   0 <func_a>",
] + heap_lines(0x20028000, 0x100, 0, 0x20028000, 0x20028080) + ["    X pool start/end error", "", ""]

ELF = hs.make_elf(T, "fw", {"gOsiHeaps": (TABLE, 20), "gMemCtxType": (CTX, 4)})
ELF_NOCTX = hs.make_elf(T, "noctx", {"gOsiHeaps": (TABLE, 20)})
nm = hs.nm_symbols(ELF)
c.check(nm.get("gOsiHeaps") == (TABLE, 20) and nm.get("func_c") == (0x08000080, 0x20), "fixture ELF %r" % nm)

# ---- the report, offline for every type of this layout, and over a pty --------

for heap_type in ("6120AP", "7120", "5190", "5140"):
    o = hs.run_offline(T, "main-" + heap_type, main_image(), "heapreport", ["--type", heap_type], "txt", [ELF])
    c.check(o.result.rc == 0 and o.result.out.splitlines() == ["invalid heap type 3"] and o.lines == MAIN_CTX2,
            "type %s: context type 2 report" % heap_type, o)
    for got, want in zip(o.lines or [], MAIN_CTX2):
        if got != want:
            print("first difference:\n  got  %r\n  want %r" % (got, want))
            break

o = hs.run_pty(T, "main-pty", main_image(), "heapreport", ["--type", "6120AP"], "txt", [ELF])
c.check(o.result.rc == 0 and o.result.out.splitlines() == ["invalid heap type 3"] and o.lines == MAIN_CTX2,
        "over the pty: context type 2 report", o)

# Context type: 1 drops the tail column and the tail byte; no symbol or a
# value other than 1 and 2 keeps type 2.
CTX_CASES = [
    ("context type 1", main_image(ctx=1), ELF, [], MAIN_CTX1),
    ("no gMemCtxType symbol", main_image(ctx=None), ELF_NOCTX, [], MAIN_CTX2),
    ("gMemCtxType 7", main_image(ctx=7), ELF, ["symbol gMemCtxType value invalid 7"], MAIN_CTX2),
]
for name, image, elf, messages, want in CTX_CASES:
    o = hs.run_offline(T, "ctx-%d" % CTX_CASES.index((name, image, elf, messages, want)), image, "heapreport",
                       ["--type", "7120"], "txt", [elf])
    c.check(o.result.rc == 0 and o.result.out.splitlines() == messages + ["invalid heap type 3"]
            and o.lines == want, name, o)
o = hs.run_pty(T, "ctx1-pty", main_image(ctx=1), "heapreport", ["--type", "5140"], "txt", [ELF])
c.check(o.result.rc == 0 and o.lines == MAIN_CTX1, "over the pty: context type 1 report", o)

# Debug lines name the heaps, the blocks and the free-list pass.
o = hs.run_offline(T, "debug", main_image(), "heapreport", ["-d", "d", "--type", "5190"], "txt", [ELF])
out = o.result.out.splitlines()
c.check(o.result.rc == 0 and "parse heap at 0x20000700" in out and "parse block at 0x20020028" in out
        and out.count("parse free list") == 2, "debug lines", o)

# ---- table sizes -----------------------------------------------------------------

for size in (0, 3):
    elf = hs.make_elf(T, "table%d" % size, {"gOsiHeaps": (TABLE, size)})
    o = hs.run_offline(T, "table%d" % size, main_image(), "heapreport", ["--type", "6120AP"], "txt", [elf])
    c.check(o.result.rc == 0 and o.result.out == "" and o.lines == HEAD + [""],
            "gOsiHeaps of %d bytes: the heading only" % size, o)

# A table larger than one read is read in pieces: its first and its last
# entry (beyond the first 64 KiB) both name the small sound heap.
BIG, ENTRIES = 0x20100000, 0x4002
image = main_image().region(BIG, 4 * ENTRIES)
image.words(BIG, 0x20000700)
image.words(BIG + 4 * (ENTRIES - 1), 0x20000700)
elf = hs.make_elf(T, "bigtable", {"gOsiHeaps": (BIG, 4 * ENTRIES), "gMemCtxType": (CTX, 4)})
SMALL = heap_lines(0x20020000, 0x100, 0x20, 0x20020008, 0x20020048) + [
    "",
    "        address     caller     size ref tail",
    "[  ] 0x20020008 0x08000040       32   1   fd <func_b>",
    "[ -] 0x20020028 0x08000000       32   0   00 <func_a>",
]
for kind in ("offline", "uart"):
    runner = hs.run_offline if kind == "offline" else hs.run_pty
    o = runner(T, "bigtable-" + kind, image, "heapreport", ["--type", "6120AP"], "txt", [elf])
    c.check(o.result.rc == 0 and o.result.out == "" and o.lines == HEAD + SMALL + SMALL + [""],
            kind + ": a heap table of %d entries is read whole" % ENTRIES, o)

elf = hs.make_elf(T, "notable", {"gMemCtxType": (CTX, 4)})
o = hs.run_offline(T, "notable", main_image(), "heapreport", ["--type", "6120AP"], "txt", [elf])
c.check(o.result.rc == 255 and o.result.out.splitlines() == ["cannot find symbol gOsiHeaps",
                                                             "failed to dump heap report"] and o.output == "",
        "no gOsiHeaps: failure, empty report", o)

# ---- hostile heaps -----------------------------------------------------------------

# A heap at the top of the address space whose block runs past 0xFFFFFFFF: a
# size error (not a block ending at a small address), and the walk ends.
# Its free list loops on a block through itself.
top = hs.Image().region(0x20000000, 0x1000).region(0xFFFFE000, 0x1000)
top.words(TABLE, 0xFFFFE000)
top.put(0xFFFFE000, control(5, 0xFFFFE000, 0x1FF8, 0xFFFFE200, 0xFFFFFFF8, 0, {7: 0xFFFFE200}))
top.put(0xFFFFE200, block(0xFFFFE200, A, 0x20, 0, 5, next_free=0xFFFFE200))
top.put(0xFFFFE220, block(0xFFFFE220, B, 0x20, 0, 5, units=0x3FFFFF)[:16])
elf = hs.make_elf(T, "top", {"gOsiHeaps": (TABLE, 4)})
want = HEAD + heap_lines(0xFFFFE000, 0x1FF8, 0, 0xFFFFE200, 0xFFFFFFF8) + [
    "",
    "        address     caller     size ref tail",
    "[ -] 0xffffe200 0x08000000       32   0   00 <func_a>",
    "[X-] 0xffffe220 0x08000040 33554424   0   00 <func_b>",
    "   X block size error",
    ""]
for kind in ("offline", "uart"):
    runner = hs.run_offline if kind == "offline" else hs.run_pty
    o = runner(T, "top-" + kind, top, "heapreport", ["--type", "6120AP"], "txt", [elf])
    c.check(o.result.rc == 0 and o.result.out == "" and o.lines == want,
            "%s: block past the end of the address space, self-looping free list" % kind, o)

# Every one of the 25 free lists loops through the same two blocks.
loops = hs.Image().region(0x20000000, 0x30000)
loops.words(TABLE, 0x20000100)
loops.put(0x20000100, control(1, 0x20010000, 0x100, 0x20010008, 0x20010048, 0,
                              {n: 0x20010008 + 0x20 * (n % 2) for n in range(25)}))
loops.put(0x20010008, block(0x20010008, A, 0x20, 0, 1, next_free=0x20010028))
loops.put(0x20010028, block(0x20010028, A, 0x20, 0, 1, next_free=0x20010008))
elf = hs.make_elf(T, "loops", {"gOsiHeaps": (TABLE, 4)})
o = hs.run_offline(T, "loops", loops, "heapreport", ["--type", "6120AP"], "txt", [elf])
c.check(o.result.rc == 0 and o.lines == HEAD + heap_lines(0x20010000, 0x100, 0, 0x20010008, 0x20010048) + [
    "", "        address     caller     size ref tail",
    "[ -] 0x20010008 0x08000000       32   0   00 <func_a>",
    "[ -] 0x20010028 0x08000000       32   0   00 <func_a>", ""], "looping free lists end", o)

# A heap table whose entries point where nothing is loaded: 0xEE bytes give a
# heap of kind 0xEE, skipped with its message.
unloaded = hs.Image().region(0x20000000, 0x100)
unloaded.words(TABLE, 0x50000000)
o = hs.run_offline(T, "unloaded", unloaded, "heapreport", ["--type", "6120AP"], "txt", [elf])
c.check(o.result.rc == 0 and o.result.out.splitlines() == ["invalid heap type 238"] and o.lines == HEAD + [""],
        "heap control in unloaded memory", o)

# ---- the command -----------------------------------------------------------------

r = run("heapreport", "--type", "list")
c.check(r.rc == 0 and r.out == "supported types:\n  6120AP, 6120CP, 7120, 5190, 5140\n", "--type list", r)

script = main_image().cmm(T, "cmd")
for options, name in ((["--type", "6120ap"], "lower case"), ([], "no type"), (["--type", ""], "empty"),
                      (["--type", "6120"], "unknown")):
    out = os.path.join(T, "cmd-%s.txt" % name.replace(" ", "-"))
    r = run("heapreport", "--cmm", script, *options, out, ELF)
    c.check(r.rc == 255 and r.out.splitlines() == ["invalid heap type"] and not os.path.exists(out),
            "type refused: " + name, r)

# The connection comes before the type.
out = os.path.join(T, "nolink.txt")
r = run("heapreport", "--type", "bogus", out, ELF)
c.check(r.rc == 255 and r.out.splitlines()[-1:] == ["failed to create device channel"]
        and "invalid heap type" not in r.out, "no link", r)

r = run("heapreport", "--cmm", script, "--type", "6120AP", os.path.join(T, "one.txt"))
c.check(r.rc == 255 and "Heap analysis report" in r.out and not os.path.exists(os.path.join(T, "one.txt")),
        "an ELF file is required", r)

out = os.path.join(T, "badelf.txt")
r = run("heapreport", "--cmm", script, "--type", "6120AP", out, ELF, os.path.join(T, "absent.elf"))
c.check(r.rc == 255 and r.out.splitlines()[-1:] == ["failed to dump heap report"] and len(r.out.splitlines()) >= 2
        and not os.path.exists(out), "an ELF that does not load: no report", r)

out = os.path.join(T, "no", "dir", "r.txt")
r = run("heapreport", "--cmm", script, "--type", "6120AP", out, ELF)
c.check(r.rc == 255 and r.out.splitlines() == ["failed to open %s for write" % out, "failed to dump heap report"],
        "output unopenable", r)

c.finish()
