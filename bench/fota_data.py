"""Old and new firmware images for the FOTA benchmark, made on the fly and
the same on every run (fixed seeds).

A build is a list of functions laid out one after the other. Code words
call other functions by a relative offset and literal pools hold absolute
addresses, so a function that grows moves everything behind it and changes
every word that refers across the move: what a real rebuild does to an
image, and what bsdiff-style differs are made for."""

import random
import struct

BASE = 0x80000000


class Build:
    def __init__(self, seed, size):
        self.rng = random.Random(seed)
        self.opcodes = [self.rng.getrandbits(32) & 0xFC00FFFF for _ in range(64)]
        self.strings = [self._string() for _ in range(200)]
        self.functions = []
        total = 0
        while total < size:
            f = self._function()
            self.functions.append(f)
            total += 4 * len(f)

    def _string(self):
        words = "init fail ok flash block boot sector table size error status buffer".split()
        return (" ".join(self.rng.choice(words) for _ in range(self.rng.randint(2, 6))) + "\0").encode()

    def _function(self):
        """Tokens: ('op', word), ('call', function index), ('ptr', function
        index), ('data', 4 bytes). Calls and pointers pick targets among
        the first 4096 functions so they exist in every size."""
        r = self.rng
        out = []
        for _ in range(r.randint(16, 400)):
            k = r.random()
            if k < 0.86:
                out.append(('op', r.choice(self.opcodes) | (r.getrandbits(5) << 21) | (r.getrandbits(5) << 16)))
            elif k < 0.93:
                out.append(('call', r.randrange(4096)))
            else:
                out.append(('ptr', r.randrange(4096)))
        if r.random() < 0.3:
            s = r.choice(self.strings)
            s += b'\0' * (-len(s) % 4)
            out += [('data', s[i:i + 4]) for i in range(0, len(s), 4)]
        return out

    def edit(self, seed, count):
        """A few functions changed: some words rewritten, some grown or shrunk."""
        r = random.Random(seed)
        for _ in range(count):
            i = r.randrange(len(self.functions))
            f = list(self.functions[i])
            for _ in range(r.randint(1, 6)):
                at = r.randrange(len(f))
                what = r.random()
                new = ('op', r.choice(self.opcodes) | (r.getrandbits(10) << 16))
                if what < 0.4:
                    f[at] = new
                elif what < 0.8:
                    f[at:at] = [new] * r.randint(1, 12)
                elif len(f) > 8:
                    del f[at:at + r.randint(1, 4)]
            self.functions[i] = f

    def image(self, size):
        """The code laid out from BASE, cut or padded with 0 to size bytes."""
        data = self.code()
        return data[:size] + b'\0' * max(0, size - len(data))

    def code(self):
        """The code laid out from BASE, as long as its functions make it."""
        starts = []
        at = 0
        for f in self.functions:
            starts.append(at)
            at += 4 * len(f)
        words = []
        at = 0
        for f in self.functions:
            for kind, value in f:
                if kind == 'op':
                    words.append(value)
                elif kind == 'call':
                    target = starts[value % len(starts)]
                    words.append(0x94000000 | (((target - at) >> 2) & 0x03FFFFFF))
                elif kind == 'ptr':
                    words.append(BASE + starts[value % len(starts)])
                else:
                    words.append(struct.unpack('<I', value)[0])
                at += 4
        return struct.pack('<%dI' % len(words), *words)


def firmware_pair(size, seed=1):
    """(old, new): two builds of size bytes, the new one with a few changed functions."""
    b = Build(seed, size)
    old = b.image(size)
    b.edit(seed + 1000, max(3, size >> 18))
    return old, b.image(size)


# Partitions of the in-place padded image: (offset, bytes of content),
# 0xFF between.
PADDED_LAYOUT = [(0x000000, 0x10000), (0x010000, 0x180000), (0x400000, 0x80000), (0x800000, 0x60000),
                 (0xC00000, 0x40000)]


def padded_pair(size=16 << 20, seed=7):
    """(old, new): an image mostly 0xFF with a few filled partitions; the new
    one has a rebuilt program (a little longer), a few changed data bytes and
    one new resource in a partition's padding."""
    r = random.Random(seed)
    old = bytearray(b'\xff' * size)
    new = bytearray(b'\xff' * size)
    for n, (offset, length) in enumerate(PADDED_LAYOUT):
        if n == 1:
            b = Build(seed, length)
            o = b.image(length)
            b.edit(seed + 1, 6)
            nw = b.image(length + 0x1000)
        else:
            o = Build(seed + n, length).image(length) if n % 2 == 0 else r.randbytes(length)
            nw = bytearray(o)
            for _ in range(8):
                nw[r.randrange(length)] ^= 0x5A
            nw = bytes(nw)
        old[offset:offset + len(o)] = o
        new[offset:offset + len(nw)] = nw
    new[0x600000:0x608000] = r.randbytes(0x8000)
    return bytes(old), bytes(new)


def padded_growth_pair(size=16 << 20, parts=8, content=256 << 10, seed=5):
    """(old, new): `parts` equal partitions, each a program of `content`
    bytes and 0xFF up to the next one; the new release changes a few bytes
    of every program and writes 4 KiB of new data into the middle of every
    partition's padding (what a release that fills free space does)."""
    r = random.Random(seed)
    step = size // parts
    old = bytearray(b'\xff' * size)
    new = bytearray(old)
    for i in range(parts):
        c = Build(10 + i, content).image(content)
        old[i * step:i * step + content] = c
        nc = bytearray(c)
        for _ in range(6):
            nc[r.randrange(content)] ^= 0x20
        new[i * step:i * step + content] = nc
        at = i * step + step // 2
        new[at:at + 4096] = r.randbytes(4096)
    return bytes(old), bytes(new)


def fill_pair(size, build_size, seed=11):
    """(old, new): a build of about build_size bytes followed by 0xFF up to
    size bytes, as a flash image of a small program is made, against the
    next build (a few functions changed, so a little longer or shorter)
    padded the same way."""
    b = Build(seed, build_size)
    old = b.code()
    b.edit(seed + 1000, max(3, build_size >> 16))
    new = b.code()
    return (old[:size] + b'\xff' * max(0, size - len(old)),
            new[:size] + b'\xff' * max(0, size - len(new)))


def repeated_pair(size, period=40000, inserted=64, at=4096, seed=13):
    """(old, new): one pattern of `period` bytes repeated up to size bytes
    (a table, a font, a fill pattern), against the same image with
    `inserted` bytes put in near the start (so size + inserted bytes)."""
    r = random.Random(seed)
    pattern = r.randbytes(period)
    old = (pattern * (size // period + 1))[:size]
    return old, old[:at] + r.randbytes(inserted) + old[at:]


def random_pair(size, seed=17):
    """(old, new): random bytes, and the same with a few bytes changed, 100
    bytes put in and 60 taken out."""
    r = random.Random(seed)
    old = r.randbytes(size)
    new = bytearray(old)
    for _ in range(8):
        new[r.randrange(size)] ^= 0x41
    at = r.randrange(size // 2)
    new[at:at] = r.randbytes(100)
    at = size // 2 + r.randrange(size // 4)
    del new[at:at + 60]
    return old, bytes(new)


# The lost-source family: partitions that change places. Whatever order the
# blocks are written in, some of them overwrite the old bytes that later
# blocks are copies of, so those later blocks go as literal data.
LOST_KINDS = ("rot64k", "rot1m", "rothalf", "swap", "rev64k", "cycle")


def lost_pair(kind, size, seed=1):
    """(old, new): a program-like image of size bytes and the same image
    rearranged: rotated by 64 KiB, 1 MiB or half its size (rot64k, rot1m,
    rothalf); the next build with its halves swapped (swap); its 64 KiB
    blocks in reverse order (rev64k); three 256 KiB regions moved round a
    cycle A->B->C->A, A at an eighth of the image, B at half, C at three
    quarters (cycle)."""
    old = Build(seed, size).image(size)
    if kind in ("rot64k", "rot1m", "rothalf"):
        k = {"rot64k": 64 << 10, "rot1m": 1 << 20, "rothalf": size // 2}[kind]
        return old, old[k:] + old[:k]
    if kind == "swap":
        old, new = firmware_pair(size, seed)
        return old, new[size // 2:] + new[:size // 2]
    if kind == "rev64k":
        step = 64 << 10
        return old, b"".join(old[i:i + step] for i in range(size - step, -1, -step))
    if kind == "cycle":
        n = 256 << 10
        a, b, c = size // 8, size // 2, 3 * size // 4
        new = bytearray(old)
        new[b:b + n] = old[a:a + n]
        new[c:c + n] = old[b:b + n]
        new[a:a + n] = old[c:c + n]
        return old, bytes(new)
    raise ValueError(kind)


def shift_pair(size=64 << 20, seed=19):
    """(old, new): a program-like image, and the same with 64 KiB of new
    code put in at 1 MiB and 1 MiB taken out at seven eighths of the image:
    the code between moves up, the code behind the cut moves down onto
    blocks that the moved-up code has already overwritten."""
    old = Build(seed, size).image(size)
    fresh = Build(seed + 1, 64 << 10).image(64 << 10)
    cut = size // 8 * 7
    return old, old[:1 << 20] + fresh + old[1 << 20:cut] + old[cut + (1 << 20):]


# The sparse-fill family: unused flash filled with a repeating pattern
# around a few bytes of data or configuration in every 64 KiB block.
# Patterns of 1, 2, 4 and 16 bytes: erased flash, a half-word, 0xDEADBEEF
# as a little-endian word, a 16-byte marker.
FILL_PATTERNS = {
    "fill1": b"\xff",
    "fill2": b"\x5a\xa5",
    "fill4": b"\xef\xbe\xad\xde",
    "fill16": b"FREE\xff\x00\x55\xaa-SPACE-\x01",
}


def sparse_fill_pair(kind, size, seed=23, same=False):
    """(old, new): size bytes of the kind's pattern with 1 to 8 other bytes
    at random places in every 64 KiB block; the new image has one byte
    changed, or none with same=True."""
    r = random.Random(seed)
    pattern = FILL_PATTERNS[kind]
    image = bytearray((pattern * (size // len(pattern) + 1))[:size])
    for block in range(0, size, 64 << 10):
        for _ in range(r.randint(1, 8)):
            image[block + r.randrange(min(64 << 10, size - block))] = r.randrange(256)
    old = bytes(image)
    if not same:
        image[r.randrange(size)] ^= 0x5A
    return old, bytes(image)


# The real-code family: the code and read-only data of Debian's newlib and
# libgcc archives for arm-none-eabi (packages libnewlib-arm-none-eabi and
# gcc-arm-none-eabi), laid out as a linker lays out sections, rearranged the
# way partitions and link orders move.
CODE_KINDS = ("coderot", "codeswap", "codeshuffle")
CODE_ARCHIVES = ("/usr/lib/arm-none-eabi/newlib", "/usr/lib/gcc/arm-none-eabi")


def _archive_members(data):
    """The members of an ar archive, as byte strings."""
    if data[:8] != b"!<arch>\n":
        return
    at = 8
    while at + 60 <= len(data):
        size = int(data[at + 48:at + 58])
        at += 60
        yield data[at:at + size]
        at += size + (size & 1)


def _loaded_sections(obj):
    """(alignment, bytes) of every section of a 32-bit little-endian ELF
    object that is loaded and holds bytes (code, read-only data, data)."""
    if obj[:4] != b"\x7fELF" or obj[4] != 1 or obj[5] != 1:
        return []
    shoff, = struct.unpack_from("<I", obj, 32)
    shentsize, shnum = struct.unpack_from("<HH", obj, 46)
    out = []
    for i in range(shnum):
        _, kind, flags, _, offset, size, _, _, align, _ = struct.unpack_from("<10I", obj, shoff + i * shentsize)
        if kind == 1 and flags & 2 and size:
            out.append((max(align, 1), obj[offset:offset + size]))
    return out


def real_code(size, seed=29):
    """size bytes of real compiled code: the loaded sections of every object
    in the archives of each multilib variant (the debugging copies libg*
    left out: they hold the same code), variants in a fixed shuffled order
    so that neighbours are built for different processors, repeated if the
    archives hold less. None when the archives are not installed."""
    import glob
    import os
    archives = []
    for root in CODE_ARCHIVES:
        archives += [p for p in glob.glob(os.path.join(root, "**", "*.a"), recursive=True)
                     if not os.path.basename(p).startswith("libg")]
    if not archives:
        return None
    variants = {}
    for path in sorted(archives):
        variants.setdefault(os.path.dirname(path).split("/arm-none-eabi/", 1)[1], []).append(path)
    order = sorted(variants)
    random.Random(seed).shuffle(order)
    out = bytearray()
    while len(out) < size:
        for variant in order:
            for path in variants[variant]:
                with open(path, "rb") as f:
                    data = f.read()
                for member in _archive_members(data):
                    for align, section in _loaded_sections(member):
                        out += b"\0" * (-len(out) % align)
                        out += section
                if len(out) >= size:
                    return bytes(out[:size])
    return bytes(out[:size])


def code_pair(kind, size, seed=31):
    """(old, new): real code of size bytes (real_code) and the same
    rearranged: rotated by 65,538 bytes (coderot), two parts of unequal size in
    the middle swapped (codeswap), cut in 16 pieces of unequal size put in a
    shuffled order (codeshuffle). None without the archives."""
    old = real_code(size)
    if old is None:
        return None
    if kind == "coderot":
        k = 65538
        return old, old[k:] + old[:k]
    if kind == "codeswap":
        a, b, c = size // 8 + 4100, size // 2 - 1234, size * 7 // 8 + 777
        return old, old[:a] + old[b:c] + old[a:b] + old[c:]
    if kind == "codeshuffle":
        r = random.Random(seed)
        cuts = sorted(r.sample(range(1, size), 15))
        pieces = [old[a:b] for a, b in zip([0] + cuts, cuts + [size])]
        r.shuffle(pieces)
        return old, b"".join(pieces)
    raise ValueError(kind)
