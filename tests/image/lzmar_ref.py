"""Independent model of the lzmar formats for the tests.

A strict reader of lzmar streams and coded blocks, written from the format
description alone (not from korvex's code), and a small range encoder that
writes hand-made coded blocks for the decoder's edge cases.
"""

import struct

PROB_BITS = 10
PROB_INIT = 1 << (PROB_BITS - 1)
MOVE_BITS = 5
TOP = 1 << 24

LIT_NEXT = [0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 4, 5]


def match_next(s):
    return 7 if s < 7 else 10


def rep_next(s):
    return 8 if s < 7 else 11


def shortrep_next(s):
    return 9 if s < 7 else 11


class Models:
    """The probability entries, named rather than laid out in one table."""

    def __init__(self):
        p = PROB_INIT
        self.is_match = [p] * 12
        self.is_rep = [p] * 12
        self.rep_g0 = [p] * 12
        self.rep_g1 = [p] * 12
        self.rep_g2 = [p] * 12
        self.rep0_long = [p] * 12
        self.slot = [[p] * 64 for _ in range(4)]
        # One reverse tree per footer slot 4..13, indexed from 1.
        self.footer = {s: [p] * (1 << ((s >> 1) - 1)) for s in range(4, 14)}
        self.align = [p] * 16
        self.choice = [p]
        self.choice2 = [p]
        self.low = [p] * 8
        self.mid = [p] * 8
        self.high = [p] * 256
        self.literal = [p] * 256


def slot_of(dist):
    if dist < 4:
        return dist
    n = dist.bit_length() - 1
    return 2 * n + ((dist >> (n - 1)) & 1)


class FormatError(Exception):
    pass


class BlockReader:
    """Decodes one coded block, keeping every token for inspection."""

    def __init__(self, coded, packed_size):
        self.data = bytes(coded)
        self.packed = packed_size
        self.first_byte = self.data[0] if self.data else None
        self.pos = 1
        self.range = 0xFFFFFFFF
        self.code = 0
        for _ in range(4):
            self.code = (self.code << 8) | self._next()
        self.m = Models()

    def _next(self):
        b = self.data[self.pos] if self.pos < len(self.data) else 0
        self.pos += 1
        return b

    def _norm(self):
        if self.range < TOP:
            self.range = (self.range << 8) & 0xFFFFFFFF
            self.code = ((self.code << 8) | self._next()) & 0xFFFFFFFF

    def bit(self, probs, i):
        self._norm()
        p = probs[i]
        bound = (self.range >> PROB_BITS) * p
        if self.code < bound:
            self.range = bound
            probs[i] = p + (((1 << PROB_BITS) - p) >> MOVE_BITS)
            return 0
        self.range -= bound
        self.code -= bound
        probs[i] = p - (p >> MOVE_BITS)
        return 1

    def direct(self):
        self._norm()
        self.range >>= 1
        if self.code >= self.range:
            self.code -= self.range
            return 1
        return 0

    def tree(self, probs, bits):
        m = 1
        for _ in range(bits):
            m = (m << 1) | self.bit(probs, m)
        return m - (1 << bits)

    def rtree(self, probs, bits):
        m, v = 1, 0
        for i in range(bits):
            b = self.bit(probs, m)
            m = (m << 1) | b
            v |= b << i
        return v

    def length(self):
        m = self.m
        if self.bit(m.choice, 0) == 0:
            return 2 + self.tree(m.low, 3)
        if self.bit(m.choice2, 0) == 0:
            return 10 + self.tree(m.mid, 3)
        return 18 + self.tree(m.high, 8)

    def decode(self, raw_size):
        """Returns (bytes, tokens); tokens are ('lit', byte) or (kind, length, distance)."""
        m = self.m
        state = 0
        reps = [0, 0, 0, 0]
        out = bytearray()
        tokens = []
        while len(out) < raw_size:
            if self.pos > self.packed:
                raise FormatError("coded data used up at %d of %d bytes" % (len(out), raw_size))
            if self.bit(m.is_match, state) == 0:
                byte = self.tree(m.literal, 8)
                out.append(byte)
                tokens.append(("lit", byte))
                state = LIT_NEXT[state]
                continue
            if self.bit(m.is_rep, state) == 0:
                length = self.length()
                slot = self.tree(m.slot[min(length - 2, 3)], 6)
                if slot < 4:
                    dist = slot
                else:
                    f = (slot >> 1) - 1
                    base = (2 | (slot & 1)) << f
                    if slot < 14:
                        dist = base + self.rtree(m.footer[slot], f)
                    else:
                        direct = 0
                        for _ in range(f - 4):
                            direct = (direct << 1) | self.direct()
                        dist = base + (direct << 4) + self.rtree(m.align, 4)
                if dist == 0xFFFFFFFF:
                    raise FormatError("end marker")
                reps = [dist] + reps[:3]
                state = match_next(state)
                kind = "match"
            elif self.bit(m.rep_g0, state) == 0:
                if self.bit(m.rep0_long, state) == 0:
                    length, kind = 1, "short"
                    state = shortrep_next(state)
                else:
                    length, kind = self.length(), "rep0"
                    state = rep_next(state)
            else:
                if self.bit(m.rep_g1, state) == 0:
                    idx = 1
                elif self.bit(m.rep_g2, state) == 0:
                    idx = 2
                else:
                    idx = 3
                reps = [reps[idx]] + reps[:idx] + reps[idx + 1:]
                length, kind = self.length(), "rep%d" % idx
                state = rep_next(state)
            dist = reps[0]
            if not out:
                raise FormatError("block starts with a match")
            if dist + 1 > len(out) or dist >= 1024:
                raise FormatError("distance %d at %d" % (dist, len(out)))
            if length > 273:
                raise FormatError("length %d" % length)
            for _ in range(length):
                out.append(out[-dist - 1])
            tokens.append((kind, length, dist))
        if len(out) != raw_size:
            raise FormatError("block gives %d bytes, not %d" % (len(out), raw_size))
        if self.pos + 2 < self.packed:
            raise FormatError("only %d of %d coded bytes used" % (self.pos, self.packed))
        return bytes(out), tokens


class Stream:
    def __init__(self, raw_size, kib, fmt, props, blocks):
        self.raw_size, self.kib, self.fmt, self.props, self.blocks = raw_size, kib, fmt, props, blocks


def parse_stream(data):
    """Splits an lzmar stream; each block is (packed_size, byte_sum, coded, padding)."""
    if len(data) < 8:
        raise FormatError("short header")
    raw_size, kib, fmt, props = struct.unpack_from("<IHBB", data, 0)
    block = kib * 1024
    if block == 0:
        raise FormatError("block size 0")
    pos = 8
    blocks = []
    left = raw_size
    while left > 0:
        if pos % 8:
            raise FormatError("record at %d not aligned" % pos)
        packed, total = struct.unpack_from("<II", data, pos)
        pos += 8
        padded = (packed + 7) & ~7
        if pos + padded > len(data):
            raise FormatError("record runs past the end")
        blocks.append((packed, total, data[pos:pos + packed], data[pos + packed:pos + padded]))
        pos += padded
        left -= min(block, left)
    if pos != len(data):
        raise FormatError("%d bytes after the last record" % (len(data) - pos))
    return Stream(raw_size, kib, fmt, props, blocks)


def decode_stream(data, facts=None):
    """Strictly decodes a whole stream; `facts` gets a list of tokens per block."""
    s = parse_stream(data)
    block = s.kib * 1024
    out = bytearray()
    for i, (packed, total, coded, padding) in enumerate(s.blocks):
        n = min(block, s.raw_size - i * block)
        reader = BlockReader(coded, packed)
        raw, tokens = reader.decode(n)
        if reader.first_byte != 0:
            raise FormatError("first coded byte %d" % reader.first_byte)
        if total != sum(raw) & 0xFFFFFFFF:
            raise FormatError("byte sum of block %d" % i)
        if any(padding):
            raise FormatError("padding of block %d" % i)
        if facts is not None:
            facts.append(tokens)
        out += raw
    return bytes(out), s


class RangeEncoder:
    def __init__(self):
        self.low = 0
        self.range = 0xFFFFFFFF
        self.cache = 0
        self.cache_size = 1
        self.out = bytearray()

    def _shift_low(self):
        if self.low < 0xFF000000 or self.low >= 1 << 32:
            carry = self.low >> 32
            temp = self.cache
            while True:
                self.out.append((temp + carry) & 0xFF)
                temp = 0xFF
                self.cache_size -= 1
                if self.cache_size == 0:
                    break
            self.cache = (self.low >> 24) & 0xFF
        self.cache_size += 1
        self.low = (self.low & 0x00FFFFFF) << 8

    def bit(self, probs, i, b):
        p = probs[i]
        bound = (self.range >> PROB_BITS) * p
        if b == 0:
            self.range = bound
            probs[i] = p + (((1 << PROB_BITS) - p) >> MOVE_BITS)
        else:
            self.low += bound
            self.range -= bound
            probs[i] = p - (p >> MOVE_BITS)
        while self.range < TOP:
            self.range = (self.range << 8) & 0xFFFFFFFF
            self._shift_low()

    def direct(self, value, bits):
        for i in reversed(range(bits)):
            self.range >>= 1
            if (value >> i) & 1:
                self.low += self.range
            while self.range < TOP:
                self.range = (self.range << 8) & 0xFFFFFFFF
                self._shift_low()

    def finish(self):
        for _ in range(5):
            self._shift_low()
        return bytes(self.out)


class BlockWriter:
    """Writes a coded block token by token, any token the format can express."""

    def __init__(self):
        self.rc = RangeEncoder()
        self.m = Models()
        self.state = 0
        self.reps = [0, 0, 0, 0]
        # The bytes the tokens stand for (zeros where a token reaches outside).
        self.out = bytearray()

    def _copy(self, length):
        dist = self.reps[0]
        for _ in range(length):
            self.out.append(self.out[-dist - 1] if dist < len(self.out) else 0)

    def _tree(self, probs, bits, v):
        m = 1
        for i in reversed(range(bits)):
            b = (v >> i) & 1
            self.rc.bit(probs, m, b)
            m = (m << 1) | b

    def _rtree(self, probs, bits, v):
        m = 1
        for i in range(bits):
            b = (v >> i) & 1
            self.rc.bit(probs, m, b)
            m = (m << 1) | b

    def _length(self, length):
        m = self.m
        v = length - 2
        if v < 8:
            self.rc.bit(m.choice, 0, 0)
            self._tree(m.low, 3, v)
        elif v < 16:
            self.rc.bit(m.choice, 0, 1)
            self.rc.bit(m.choice2, 0, 0)
            self._tree(m.mid, 3, v - 8)
        else:
            self.rc.bit(m.choice, 0, 1)
            self.rc.bit(m.choice2, 0, 1)
            self._tree(m.high, 8, v - 16)

    def literal(self, byte):
        self.rc.bit(self.m.is_match, self.state, 0)
        self._tree(self.m.literal, 8, byte)
        self.state = LIT_NEXT[self.state]
        self.out.append(byte)
        return self

    def match(self, length, dist):
        m = self.m
        self.rc.bit(m.is_match, self.state, 1)
        self.rc.bit(m.is_rep, self.state, 0)
        self._length(length)
        slot = slot_of(dist) if dist != 0xFFFFFFFF else 63
        self._tree(m.slot[min(length - 2, 3)], 6, slot)
        if slot >= 4:
            f = (slot >> 1) - 1
            base = (2 | (slot & 1)) << f
            r = dist - base
            if slot < 14:
                self._rtree(m.footer[slot], f, r)
            else:
                self.rc.direct(r >> 4, f - 4)
                self._rtree(m.align, 4, r & 15)
        self.reps = [dist] + self.reps[:3]
        self.state = match_next(self.state)
        if dist != 0xFFFFFFFF:
            self._copy(length)
        return self

    def end_marker(self):
        return self.match(2, 0xFFFFFFFF)

    def short_rep(self):
        m = self.m
        self.rc.bit(m.is_match, self.state, 1)
        self.rc.bit(m.is_rep, self.state, 1)
        self.rc.bit(m.rep_g0, self.state, 0)
        self.rc.bit(m.rep0_long, self.state, 0)
        self.state = shortrep_next(self.state)
        self._copy(1)
        return self

    def rep(self, idx, length):
        m = self.m
        self.rc.bit(m.is_match, self.state, 1)
        self.rc.bit(m.is_rep, self.state, 1)
        if idx == 0:
            self.rc.bit(m.rep_g0, self.state, 0)
            self.rc.bit(m.rep0_long, self.state, 1)
        else:
            self.rc.bit(m.rep_g0, self.state, 1)
            if idx == 1:
                self.rc.bit(m.rep_g1, self.state, 0)
            else:
                self.rc.bit(m.rep_g1, self.state, 1)
                self.rc.bit(m.rep_g2, self.state, idx - 2)
            self.reps = [self.reps[idx]] + self.reps[:idx] + self.reps[idx + 1:]
        self._length(length)
        self.state = rep_next(self.state)
        self._copy(length)
        return self

    def finish(self):
        return self.rc.finish()


def build_stream(blocks, raw_size, block_size, props=0, fmt=1):
    """An lzmar stream around coded blocks; each block is (coded, raw bytes for the sum)."""
    out = bytearray(struct.pack("<IHBB", raw_size, block_size >> 10, fmt, props))
    for coded, raw in blocks:
        out += struct.pack("<II", len(coded), sum(raw) & 0xFFFFFFFF)
        out += coded + bytes(-len(coded) % 8)
    return bytes(out)
