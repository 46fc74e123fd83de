"""heapreport --type 6120CP: byte pools and block pools built from their
target layout, read at the symbols of a cross-built ELF from the offline
image and from the simulated target over a pty, and checked line by line;
missing symbols, refused block pools, and hostile pools (chains that do not
move forward, block areas larger than one read, blocks smaller than their
profile header, many descriptors)."""
import os
import struct
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
sys.path.insert(0, os.path.dirname(__file__))
from korvex_test import Checker  # noqa: E402
import heap_support as hs  # noqa: E402

c = Checker()
tmp = tempfile.TemporaryDirectory()
T = tmp.name

A = hs.function_address("func_a")
B = hs.function_address("func_b")
C = hs.function_address("func_c")
CORE, DYN, INFO = 0x20000000, 0x20000100, 0x20000200
FREE = 0xFFFFEEEE

LEGEND = [
    "HEAP REPORT", "",
    "Output format of byte pool:",
    "    address/next/pool/thread/memtype/status/link/rc/size/lr/pattern/caller", "",
    "Output format of byte pool free block:",
    "    address/next/size", "",
    "Output format of block pool:",
    "    address/pool/thread/memtype/status/link/rc/size/lr/pattern/caller", "",
    "[  ]: normal block", "[ -]: free block", "[X?]: invalid block",
    "    P invalid pool", "    R invalid rc", "    S invalid size", "    F invalid tail pattern",
    "    I invalid profile header",
    "=" * 81,
]


def byte_control(name_at, start, size, extra=()):
    """18 words: id, name, available, fragments, list, search, start, size, owner,
    suspension_list, suspended_count, created_next, created_previous,
    huge_memory_start, min_available, available_list, mutex_ptr, watermark."""
    words = [0x42595445, name_at, 100, 7, 0x20010040, 0x20010044, start, size, 0x11,
             0x12, 3, 0x20000100, 0x20000104, 0x13, 50, 0x20010048, 0x20005000, 0x20010180]
    for index, value in extra:
        words[index] = value
    return struct.pack("<18I", *words)


def byte_control_lines(name, start, size):
    return ["    id: 0x42595445", "    name: " + name, "    available: 100", "    fragments: 7",
            "    list: 0x20010040", "    search: 0x20010044", "    start: %#x" % start, "    size: %d" % size,
            "    owner: 0x11", "    suspension_list: 0x12", "    suspended_count: 3", "    created_next: 0x20000100",
            "    created_previous: 0x20000104", "    huge_memory_start: 0x13", "    min_available: 50",
            "    available_list: 0x20010048", "    mutex_ptr: 0x20005000", "    huge_memory_watermark: 0x20010180"]


def profile(thread, memtype, status, link, rc, size, lr):
    return struct.pack("<I4B2I", thread, memtype, status, link, rc, size, lr)


def byte_block(address, next_block, owner, pad=0, header=None, tail=None, rc=None):
    """Block head, pad bytes, profile header (its rc is the pad unless given),
    user data and the tail pattern byte 0xFA (or `tail`)."""
    data = bytearray(struct.pack("<2I", next_block, owner)) + bytes(pad)
    if header is not None:
        thread, link, size, lr = header
        data += profile(thread, 0xBE, 0xAB, link, pad if rc is None else rc, size, lr)
        data += bytes(size) + bytes([0xFA if tail is None else tail])
    return bytes(data)


def block_control(name_at, total, start, size, block_size):
    """15 words: id, name, available, total, available_list, start, size,
    block_size, suspension_list, suspended_count, created_next,
    created_previous, used_size, malloc_size, min_available."""
    return struct.pack("<15I", 0x424C4B00, name_at, 2, total, 0x20020020, start, size, block_size,
                       0x21, 1, 0x20000400, 0x20000404, 0x40, 0x44, 1)


def block_control_lines(name_at, total, start, size, block_size, blockmem, desc_size, num):
    return ["    blockMem: %#x" % blockmem, "    size: %d" % desc_size, "    num: %d" % num,
            "    id: 0x424c4b00", "    name: %#x" % name_at, "    available: 2", "    total: %d" % total,
            "    available_list: 0x20020020", "    start: %#x" % start, "    size: %d" % size,
            "    block_size: %d" % block_size, "    suspension_list: 0x21", "    suspended_count: 1",
            "    created_next: 0x20000400", "    created_previous: 0x20000404", "    used_size: 64",
            "    malloc_size: 68", "    min_available: 1"]


def pool_block(owner, thread=0, memtype=0xBC, status=0xAB, link=0, rc=0, size=0, lr=0, tail=0xFA, stride=0x20):
    data = bytearray(stride)
    struct.pack_into("<I", data, 0, owner)
    if owner and memtype is not None:
        data[4:20] = profile(thread, memtype, status, link, rc, size, lr)
        if 20 + size < stride:
            data[20 + size] = tail
    return bytes(data)


def main_image():
    image = hs.Image().region(0x20000000, 0x30000)
    # Core byte pool: every kind of block line.
    image.put(CORE, byte_control(0x20000080, 0x20010000, 0x200)).put(0x20000080, b"core pool\0")
    for address, data in (
            (0x20010000, byte_block(0x20010000, 0x20010040, CORE, 0, (0x20030000, 0x11, 0x10, A + 4))),
            (0x20010040, byte_block(0x20010040, 0x20010080, FREE)),
            (0x20010080, byte_block(0x20010080, 0x200100C0, CORE, 12, (0x20030004, 0, 8, B), tail=0xFB)),
            (0x200100C0, byte_block(0x200100C0, 0x20010100, CORE, 4, (0x20030006, 0, 4, B), rc=5)),
            (0x20010100, byte_block(0x20010100, 0x20010140, DYN)),
            (0x20010140, byte_block(0x20010140, 0x20010180, CORE)
             + profile(0x20030008, 0xBE, 0xAB, 1, 0, 0x100, 0x2000)),
            (0x20010180, byte_block(0x20010180, 0x200101E0, CORE, 3, (0x2003000C, 0, 0x20, C))),
            (0x200101E0, byte_block(0x200101E0, 0x20010200, FREE))):
        image.put(address, data)
    # Dynamic byte pool: smaller than one block head.
    image.put(DYN, byte_control(0x20000180, 0x20018000, 16)).put(0x20000180, b"dyn\0")
    # Two block pool descriptors; the second's total differs from its num.
    image.words(INFO, 0x20000300, 0x100, 8, 0x20000400, 0x60, 4)
    image.put(0x20000300, block_control(0x20000380, 8, 0x20020000, 0x100, 0x1C)).put(0x20000380, b"blk\0")
    for k, data in enumerate((
            pool_block(0x20000300, 0x20030010, size=4, lr=B + 4),
            pool_block(0),
            pool_block(0x20020060),
            pool_block(0x30000000),
            pool_block(0x20000300, 0x20030014, size=12, lr=A),
            pool_block(0x20000300, 0x20030018, link=2, rc=1, size=4, lr=A + 2),
            pool_block(0x20000300, 0x2003001C, link=5, size=11, lr=0x2000, tail=0),
            pool_block(0x20020100))):
        image.put(0x20020000 + 0x20 * k, data)
    image.put(0x20000400, block_control(0x20000480, 3, 0x20021000, 0x60, 0x1C))
    return image


CORE_LINES = ["", "osiCoreByteMemoryPool"] + byte_control_lines("core pool", 0x20010000, 512) + [
    "[  ] 20010000 20010040 20000000 20030000 be ab 11 00 00000010 08000004 fa <func_a+0x4>",
    "[ -] 20010040 20010080 ffffeeee 00000040",
    "[XF] 20010080 200100c0 20000000 20030004 be ab 00 0c 00000008 08000040 fb <func_b>",
    "[XR] 200100c0 20010100 20000000",
    "[XP] 20010100 20010140 20000100",
    "[XS] 20010140 20010180 20000000 20030008 be ab 01 00 00000100 00002000 -- ",
    "[  ] 20010180 200101e0 20000000 2003000c be ab 00 03 00000020 08000080 fa <func_c>",
    "[ -] 200101e0 20010200 ffffeeee 00000020",
]
DYN_LINES = ["", "osiDynByteMemoryPool"] + byte_control_lines("dyn", 0x20018000, 16)
BLOCK_LINES = ["", "a_osi_blockMeminfo[0]"] + block_control_lines(
    0x20000380, 8, 0x20020000, 256, 28, 0x20000300, 256, 8) + [
    "[  ] 20020000 20000300 20030010 bc ab 00 00 00000004 08000044 fa <func_b+0x4>",
    "[XP] 20020060 30000000",
    "[XS] 20020080 20000300 20030014 bc ab 00 00 0000000c 08000000 -- <func_a>",
    "[XI] 200200a0 20000300 20030018 bc ab 02 01 00000004 08000002 -- <func_a+0x2>",
    "[XF] 200200c0 20000300 2003001c bc ab 05 00 0000000b 00002000 00 ",
    "[XP] 200200e0 20020100",
] + ["", "a_osi_blockMeminfo[1]"] + block_control_lines(0x20000480, 3, 0x20021000, 96, 28, 0x20000400, 96, 4)

SYMBOLS = {"osiCoreByteMemoryPool": (CORE, 72), "osiDynByteMemoryPool": (DYN, 72), "a_osi_blockMeminfo": (INFO, 26)}
ELF = hs.make_elf(T, "cp", SYMBOLS)
INFO_LINES = ["osiCoreByteMemoryPool address: 0x20000000", "osiDynByteMemoryPool address: 0x20000100",
              "a_osi_blockMeminfo address: 0x20000200 size : 26"]


def show_difference(got, want):
    for g, w in zip(got or [], want):
        if g != w:
            print("first difference:\n  got  %r\n  want %r" % (g, w))
            return


WANT = LEGEND + CORE_LINES + DYN_LINES + BLOCK_LINES + [""]
for kind in ("offline", "uart"):
    runner = hs.run_offline if kind == "offline" else hs.run_pty
    o = runner(T, "main-" + kind, main_image(), "heapreport", ["--type", "6120CP"], "txt", [ELF])
    c.check(o.result.rc == 0 and o.result.out.splitlines() == INFO_LINES + ["invalid block info"] and o.lines == WANT,
            kind + ": byte and block pool report", o)
    show_difference(o.lines, WANT)

# Symbols that are missing are skipped silently; without the descriptors the
# report ends after the byte pools.
VARIANTS = [
    ("no dynamic pool", {k: v for k, v in SYMBOLS.items() if k != "osiDynByteMemoryPool"},
     [INFO_LINES[0], INFO_LINES[2], "invalid block info"], LEGEND + CORE_LINES + BLOCK_LINES + [""]),
    ("no block pools", {k: v for k, v in SYMBOLS.items() if k != "a_osi_blockMeminfo"},
     INFO_LINES[:2], LEGEND + CORE_LINES + DYN_LINES + [""]),
    ("no pools at all", {"gOsiHeaps": (0x20000000, 4)}, [], LEGEND + [""]),
    ("one descriptor", dict(SYMBOLS, a_osi_blockMeminfo=(INFO, 23)),
     INFO_LINES[:2] + ["a_osi_blockMeminfo address: 0x20000200 size : 23"],
     LEGEND + CORE_LINES + DYN_LINES + BLOCK_LINES[:BLOCK_LINES.index("a_osi_blockMeminfo[1]") - 1] + [""]),
]
for n, (name, symbols, messages, want) in enumerate(VARIANTS):
    elf = hs.make_elf(T, "variant%d" % n, symbols)
    o = hs.run_offline(T, "variant%d" % n, main_image(), "heapreport", ["--type", "6120CP"], "txt", [elf])
    c.check(o.result.rc == 0 and o.result.out.splitlines() == messages and o.lines == want, name, o)
    show_difference(o.lines, want)

# ---- hostile pools ---------------------------------------------------------------

H = 0x20040000


def hostile_image():
    image = hs.Image().region(0x20000000, 0x60000)
    # Core pool: a free block whose next is itself.
    image.put(CORE, byte_control(0x20000080, H, 0x100)).put(0x20000080, b"loop\0")
    image.put(H, byte_block(H, H, FREE))
    # Dynamic pool: the second block points back to the first; the third
    # block's size runs past the end of the address space.
    image.put(DYN, byte_control(0x20000180, H + 0x1000, 0x200)).put(0x20000180, b"back\0")
    image.put(H + 0x1000, byte_block(H + 0x1000, H + 0x1040, DYN) + profile(1, 0xBE, 0xAB, 0, 0, 0xFFFFFFF0, A))
    image.put(H + 0x1040, byte_block(H + 0x1040, H + 0x1000, FREE))
    # Block pools: an area larger than one read (most of it outside the
    # loaded memory), a block size whose stride overflows, blocks smaller
    # than their own profile header.
    image.words(INFO, 0x20000300, 0, 0x11, 0x20000400, 0, 1, 0x20000500, 0, 2)
    image.put(0x20000300, block_control(0x20000380, 0x11, 0x20050000, 0x11 * 0x10000, 0xFFFC))
    image.put(0x20000400, block_control(0x20000380, 1, 0x20050000, 3, 0xFFFFFFFF))
    image.put(0x20000500, block_control(0x20000380, 2, 0x20050000, 8, 0))
    image.words(0x20050000, 0x20000500, 0x20000500)
    return image


elf = hs.make_elf(T, "hostile", dict(SYMBOLS, a_osi_blockMeminfo=(INFO, 36)))
want = LEGEND + ["", "osiCoreByteMemoryPool"] + byte_control_lines("loop", H, 256) + [
    "[ -] 20040000 20040000 ffffeeee 00000000",
] + ["", "osiDynByteMemoryPool"] + byte_control_lines("back", H + 0x1000, 512) + [
    "[XS] 20041000 20041040 20000100 00000001 be ab 00 00 fffffff0 08000000 -- <func_a>",
    "[ -] 20041040 20041000 ffffeeee ffffffc0",
] + ["", "a_osi_blockMeminfo[0]"] + block_control_lines(0x20000380, 0x11, 0x20050000, 0x11 * 0x10000, 0xFFFC,
                                                       0x20000300, 0, 0x11) + [
    "[XP] 20050000 20000500",
] + ["[XP] %08x eeeeeeee" % (0x20050000 + 0x10000 * k) for k in range(1, 0x11)
] + ["", "a_osi_blockMeminfo[1]"] + block_control_lines(0x20000380, 1, 0x20050000, 3, -1, 0x20000400, 0, 1) + [
] + ["", "a_osi_blockMeminfo[2]"] + block_control_lines(0x20000380, 2, 0x20050000, 8, 0, 0x20000500, 0, 2) + [
    "[XS] 20050000 20000500 20000500 00 00 00 00 00000000 00000000 -- ",
    "[XS] 20050004 20000500 00000000 00 00 00 00 00000000 00000000 -- ",
    ""]
messages = INFO_LINES[:2] + ["a_osi_blockMeminfo address: 0x20000200 size : 36"]
errors = ["byte pool chain does not move forward at 0x20040000",
          "byte pool chain does not move forward at 0x20041040",
          "invalid block info"]
for kind in ("offline", "uart"):
    runner = hs.run_offline if kind == "offline" else hs.run_pty
    o = runner(T, "hostile-" + kind, hostile_image(), "heapreport", ["-d", "e", "--type", "6120CP"], "txt", [elf])
    # The offline image answers a read that runs past its region with the
    # fill byte in every byte: the first block of the oversized area, read
    # with the rest of its piece, is fill there; a target has the bytes.
    wanted = [line.replace("[XP] 20050000 20000500", "[XP] 20050000 eeeeeeee") for line in want] \
        if kind == "offline" else want
    c.check(o.result.rc == 0 and o.result.out.splitlines() == errors and o.lines == wanted,
            kind + ": hostile pools end with their errors", o)
    show_difference(o.lines, wanted)
    o = runner(T, "hostile-i-" + kind, hostile_image(), "heapreport", ["--type", "6120CP"], "txt", [elf])
    c.check(o.result.rc == 0 and o.result.out.splitlines() == [messages[0], errors[0], messages[1], errors[1], messages[2]] + errors[2:],
            kind + ": messages in order", o)

# More descriptors than a firmware usually has: every one is listed.
MANY, COUNT = 0x20100000, 0x1001
image = main_image().region(MANY, 12 * COUNT)
image.put(MANY, struct.pack("<3I", 0x20000400, 0x60, 3) * COUNT)
elf = hs.make_elf(T, "manyinfo", dict(SYMBOLS, a_osi_blockMeminfo=(MANY, 12 * COUNT)))
o = hs.run_offline(T, "manyinfo", image, "heapreport", ["--type", "6120CP"], "txt", [elf])
pool = block_control_lines(0x20000480, 3, 0x20021000, 0x60, 0x1C, 0x20000400, 0x60, 3)
want = LEGEND + CORE_LINES + DYN_LINES
for i in range(COUNT):
    want += ["", "a_osi_blockMeminfo[%d]" % i] + pool
c.check(o.result.rc == 0 and o.result.out.splitlines() == INFO_LINES[:2] + [
    "a_osi_blockMeminfo address: 0x20100000 size : %d" % (12 * COUNT)] and o.lines == want + [""],
    "%d descriptors all listed" % COUNT, o)
show_difference(o.lines, want)

c.finish()
