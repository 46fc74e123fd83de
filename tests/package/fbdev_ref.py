"""Independent model of the FBD1 and FBD2 raw flash layouts for the tests:
writers that lay PBs out by hand (so that odd images can be made) and strict
readers that check every field of what korvex writes."""

import struct
import zlib

import crcmod

# CRC-8/ROHC: polynomial 0x07 reflected, initial 0xFF, no final XOR.
crc8_rohc = crcmod.mkCrcFun(0x107, initCrc=0xFF, rev=True, xorOut=0)


class Geometry:
    def __init__(self, start, size, eb, pb):
        self.start, self.size, self.eb, self.pb = start, size, eb, pb
        self.eb_count = size // eb
        self.pb_count = size // pb
        self.per_eb = eb // pb

    def text(self):
        return '%#x,%#x,%#x,%#x' % (self.start, self.size, self.eb, self.pb)

    # FBD1 LB size and count
    def v1(self):
        return self.pb, (self.per_eb - 1) * (self.eb_count - 1) - 1

    # FBD2 LB size and count
    def v2(self):
        return self.pb - 12, self.per_eb * (self.eb_count - 1) - 1

    def tag(self):
        t = crc8_rohc(struct.pack('<5I', 0x00020000, self.start, self.size, self.eb, self.pb))
        return {0: 1, 0xFF: 0x7F}.get(t, t)


def pb_check(body):
    c = zlib.crc32(body) & 0xFFFFFFFF
    return {0: 1, 0xFFFFFFFF: 0x7FFFFFFF}.get(c, c)


# --- FBD2 -------------------------------------------------------------------

def v2_free_pb(g):
    return bytes([g.tag(), 1, 0, 0]) + b'\xff' * (g.pb - 12) + b'\x00' * 8


def v2_used_pb(g, lb, data, tag=None, bad_check=False):
    assert len(data) == g.pb - 12
    body = bytes([g.tag() if tag is None else tag, 1, 0, 0]) + data + struct.pack('<HH', 1, lb)
    check = pb_check(body) ^ (0x5A if bad_check else 0)
    return body + struct.pack('<I', check)


def v2_blank(g):
    return bytearray(v2_free_pb(g) * g.pb_count)


def v2_put(image, g, pb_index, pb):
    image[pb_index * g.pb:(pb_index + 1) * g.pb] = pb


def v2_read(raw, g):
    """Strict reader of an FBD2 image: every PB must be free or valid.
    Returns {lb: data} in the order korvex keeps (last copy wins)."""
    assert len(raw) == g.size
    lbs = {}
    lb_size, lb_count = g.v2()
    for k in range(g.pb_count):
        pb = raw[k * g.pb:(k + 1) * g.pb]
        assert pb[:4] == bytes([g.tag(), 1, 0, 0]), 'PB %d head %r' % (k, pb[:4])
        if pb[-8:] == b'\x00' * 8:
            assert pb[4:-8] == b'\xff' * lb_size, 'free PB %d holds data' % k
            continue
        one, lb, check = struct.unpack('<HHI', pb[-8:])
        assert one == 1 and lb < lb_count
        assert check == pb_check(pb[:-4]), 'PB %d check' % k
        lbs[lb] = pb[4:-8]
    return lbs


# --- FBD1 -------------------------------------------------------------------

def v1_header(g, entries):
    """Header PB with entries[i] = LB number of PB i (None: free)."""
    h = struct.pack('<IIIIIIH', 0xFFFFFF0E, 1, 0x00010001, g.start, g.size, g.eb, g.pb) + b'\xff' * 6
    h += b'\xff\xff\xff'
    for lb in entries[1:]:
        h += b'\xff\xff\xff' if lb is None else struct.pack('<HB', lb, 0x0E)
    return h + b'\xff' * (g.pb - len(h))


def v1_eb(g, lbs):
    """One EB holding lbs[i] = (lb, data) in PB i + 1."""
    entries = [None] + [lb for lb, _ in lbs] + [None] * (g.per_eb - 1 - len(lbs))
    body = b''.join(data for _, data in lbs)
    eb = v1_header(g, entries) + body
    return eb + b'\xff' * (g.eb - len(eb))


def v1_read(raw, g):
    """Strict reader of an FBD1 image as korvex writes it: header PBs in
    the leading EBs that hold data, all 0xFF after them."""
    assert len(raw) == g.size
    lbs = {}
    lb_size, lb_count = g.v1()
    data_ended = False
    for e in range(g.eb_count):
        eb = raw[e * g.eb:(e + 1) * g.eb]
        if eb == b'\xff' * g.eb:
            data_ended = True
            continue
        assert not data_ended, 'data after a blank EB'
        head = struct.unpack('<IIIIIIH', eb[:26])
        assert head == (0xFFFFFF0E, 1, 0x00010001, g.start, g.size, g.eb, g.pb), head
        assert eb[26:35] == b'\xff' * 9
        for i in range(1, g.per_eb):
            entry = eb[32 + 3 * i:35 + 3 * i]
            pb = eb[i * g.pb:(i + 1) * g.pb]
            if entry == b'\xff\xff\xff':
                assert pb == b'\xff' * g.pb
                continue
            lb, marker = struct.unpack('<HB', entry)
            assert marker == 0x0E and lb < lb_count
            lbs[lb] = pb
        assert eb[32 + 3 * g.per_eb:g.pb] == b'\xff' * (g.pb - 32 - 3 * g.per_eb)
    return lbs


def logical(lbs, lb_size, lb_count):
    out = bytearray(b'\xff' * (lb_size * lb_count))
    for lb, data in lbs.items():
        out[lb * lb_size:(lb + 1) * lb_size] = data
    return bytes(out)
