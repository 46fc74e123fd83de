"""qvm_tools against the decoder as it stood before its stream got a read
position and its sectors an index (built from oracle/ into a library of the
tests' own): random sessions of sectors (overlapping, added while frames
are decoded), items, and streams of every kind of frame handed over in
pieces of every size, with and without a raw area, must give the same
result, messages, text, tag, header words, trace id and raw frame at every
call. The 32-bit builds run the same sessions through a replayer and must
agree with the old decoder and with the 64-bit build.

Usage: decoder_oracle_test.py QVM_TOOLS QVM_TOOLS_BEFORE
                              [REPLAY_X86 QVM_TOOLS_X86 QVM_TOOLS_BEFORE_X86]"""
import ctypes
import os
import random
import struct
import sys
import tempfile
import unittest

from tracelib_support import descriptor, frame, load_qvm_tools, pad4, run_x86

ARGS = sys.argv[1:]
del sys.argv[1:]
NEW, OLD = ARGS[:2]
X86 = ARGS[2:5]

SESSIONS = 40
FILL = 0xEE
TEXT_AREA, RAW_AREA = 8192 + 16, 8192

# Formats for inline records and stored items: conversions of every kind.
FORMATS = [b'', b'plain text', b'%d', b'%u|%x|%X', b'%s', b'%s and %s', b'%*s', b'%4c', b'%c%c', b'%lld/%llx',
           b'%f %e', b'%%d %d', b'%p', b'%-8d|%08x|', b'id %d: %s %*s', b'50% %', b'%5s']


# ---- sessions -------------------------------------------------------------

class Session:
    """A random list of calls: (op, ...) tuples, the same for every build."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.calls = []
        self.sectors = []  # (base, count) as added
        rng = self.rng
        self.calls.append(('I',))
        for _ in range(rng.randint(0, 12)):
            self.add_sector()
        for _ in range(rng.randint(0, 30)):
            self.add_item()
        stream = b''.join(self.frame() for _ in range(rng.randint(1, 120)))
        at = 0
        while at < len(stream):
            size = rng.choice([1, 2, 3, 4, 5, 7, 16, 24, 100, 700, 4096, 9000, 20000, len(stream)])
            self.calls.append(('A', self.nulls(), stream[at:at + size]))
            at += size
            for _ in range(rng.choice([0, 0, 1, 1, 2, 5, 40])):
                self.calls.append(('A', self.nulls(), b''))
            # Sectors and items come and go while frames are decoded.
            r = rng.random()
            if r < 0.15:
                self.add_sector()
            elif r < 0.35:
                self.add_item()
            elif r < 0.36:
                self.calls.append((rng.choice('ID'),))
        self.calls += [('A', self.nulls(), b'')] * 40
        self.calls.append(('D',))

    def nulls(self):
        # Outputs a caller leaves out, now and then: second, first, tag, id, raw.
        return self.rng.choice([0] * 6 + [2, 4, 8, 16, 32, 62])

    def add_sector(self):
        rng = self.rng
        base = rng.choice([rng.randrange(0x100, 0x140), 0x100, 0x120, 0xFFFFFFF0, rng.getrandbits(32)])
        count = rng.choice([0, 1, 2, 4, 8, 16, 40, 0x20])
        self.sectors.append((base, count))
        self.calls.append(('S', base, count))

    def known_id(self):
        rng = self.rng
        if not self.sectors or rng.random() < 0.1:
            return rng.choice([0, 0x100, 0x13F, rng.getrandbits(32)])
        base, count = rng.choice(self.sectors)
        return (base + rng.randint(-1, count)) & 0xFFFFFFFF

    def add_item(self):
        rng = self.rng
        if self.sectors and rng.random() < 0.9:
            base = rng.choice(self.sectors)[0]
        else:
            base = rng.getrandbits(32)
        trace_id = self.known_id() if rng.random() < 0.3 else (base + rng.randint(-1, 8)) & 0xFFFFFFFF
        text = rng.choice(FORMATS) + rng.choice([b'', b'!', b'x' * rng.randint(0, 520)])
        length = len(text)
        if rng.random() < 0.1:
            length = max(0, length - rng.randint(1, 3))  # stored shorter than given
        self.calls.append(('T', base, trace_id, length, text))

    def args(self):
        rng = self.rng
        parts = [rng.choice([struct.pack('<i', rng.randint(-99, 99999)), struct.pack('<Q', rng.getrandbits(64)),
                             struct.pack('<d', rng.uniform(-1e6, 1e6)), pad4(b'str' * rng.randint(0, 3) + b'\0'),
                             struct.pack('<IH', rng.getrandbits(32), rng.randint(0, 12)) + bytes(
                                 rng.getrandbits(8) for _ in range(rng.randint(0, 12))),
                             bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 9)))])
                 for _ in range(rng.randint(0, 4))]
        return b''.join(parts)

    def frame(self):
        rng = self.rng
        tag = ''.join(chr(rng.randrange(32, 127)) for _ in range(4))
        level = rng.choice([0, 1, 2, 3, 4, 5, 5, 6, 7])
        head = struct.pack('<HH', rng.getrandbits(16), rng.getrandbits(16))
        kind = rng.random()
        if kind < 0.4:
            fmt = rng.choice(FORMATS) + rng.choice([b'', b'y' * rng.randint(0, 7000)])
            body = head + struct.pack('<I', descriptor(tag, level, False)) + pad4(fmt + b'\0') + self.args()
            if rng.random() < 0.1:
                body = head + struct.pack('<I', descriptor(tag, level, False)) + pad4(fmt)  # no zero byte
        elif kind < 0.8:
            body = head + struct.pack('<II', descriptor(tag, level, True), self.known_id()) + self.args()
        elif kind < 0.85:
            body = rng.choice([b'', b'\1\2\3\4', head + struct.pack('<I', descriptor(tag, level, True))])  # short
        else:
            body = head + bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 40)))
        body = pad4(body)
        flow = rng.choice([0x98] * 6 + [0x70] * 3 + [0x99, 0x00])
        length = len(body)
        r = rng.random()
        if r < 0.03:
            length += rng.choice([1, 2, 3])          # not a multiple of 4: the buffer is emptied
        elif r < 0.05:
            length = rng.choice([8192, 0xFFFC])      # too long: the buffer is emptied
        f = frame(body, flow=flow, length=length)
        r = rng.random()
        if r < 0.1:
            # Stray bytes before the head (none of them a head).
            f = bytes(rng.choice([0x00, 0x11, 0xAC, 0xFF]) for _ in range(rng.randint(1, 9))) + f
        elif r < 0.13:
            f = bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 30))) + f  # noise, heads or not
        return f


# ---- running them ---------------------------------------------------------

LIBS = {}


def run_in_process(lib_path, calls):
    """The records of one session, the library loaded into this process."""
    lib = LIBS.get(lib_path) or LIBS.setdefault(lib_path, load_qvm_tools(lib_path))
    text = ctypes.create_string_buffer(TEXT_AREA)
    raw = ctypes.create_string_buffer(RAW_AREA)
    tag = ctypes.create_string_buffer(6)
    first, second, trace_id = ctypes.c_int(), ctypes.c_int(), ctypes.c_uint32()
    records = []
    with tempfile.TemporaryFile() as out:
        sys.stdout.flush()
        saved = os.dup(1)
        os.dup2(out.fileno(), 1)
        try:
            for call in calls:
                op = call[0]
                if op == 'I':
                    records.append((lib.pyQvmInitDB(),))
                elif op == 'D':
                    records.append((lib.pyQvmDeInitDB(),))
                elif op == 'S':
                    records.append((lib.pyQvmAddDBSector(call[1], call[2]),))
                elif op == 'T':
                    records.append((lib.pyQvmAddDBItem(call[1], call[2], call[4], call[3]),))
                else:
                    nulls, data = call[1], call[2]
                    for area in (text, raw, tag):
                        ctypes.memset(area, FILL, len(area))
                    first.value, second.value, trace_id.value = -1, -1, 0xEEEEEEEE
                    result = lib.pyQvmAnalyze(data or None, len(data), text,
                                              None if nulls & 2 else ctypes.byref(second),
                                              None if nulls & 4 else ctypes.byref(first),
                                              None if nulls & 8 else tag,
                                              None if nulls & 16 else ctypes.byref(trace_id),
                                              None if nulls & 32 else raw)
                    records.append((result, first.value, second.value, trace_id.value,
                                    text.raw.rstrip(bytes([FILL])), tag.raw.rstrip(bytes([FILL])),
                                    raw.raw.rstrip(bytes([FILL]))))
                os.write(1, b'\x1e')
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        out.seek(0)
        messages = out.read().split(b'\x1e')[:-1]
    return [r + (m,) for r, m in zip(records, messages)]


def replay_x86(replay, lib_path, calls, folder):
    """The records of one session through the 32-bit replayer."""
    def hex_or_dash(b):
        return b.hex() or '-'
    path = os.path.join(folder, 'calls')
    with open(path, 'w') as f:
        for call in calls:
            op = call[0]
            if op in 'ID':
                f.write(op + '\n')
            elif op == 'S':
                f.write('S %x %x\n' % call[1:])
            elif op == 'T':
                f.write('T %x %x %x %s\n' % (call[1], call[2], call[3], hex_or_dash(call[4])))
            else:
                f.write('A %x %s\n' % (call[1], hex_or_dash(call[2])))
    done = run_x86([replay, lib_path, path], 600)
    if done.returncode != 0:
        raise AssertionError('replay failed: %s' % done.stderr.decode(errors='replace'))
    records = []
    messages = b''
    for piece in done.stdout.split(b'\x1e')[1:]:
        line, _, rest = piece.partition(b'\n')
        fields = line.split(b' ')
        if len(fields) == 1:
            record = (int(fields[0]),)
        else:
            result, first, second, trace_id = (int(x) for x in fields[:4])
            areas = tuple(b'' if x == b'-' else bytes.fromhex(x.decode()) for x in fields[4:])
            record = (result, first, second, trace_id) + areas
        records.append((record, rest))
    # What the library printed comes before each record; the first one's
    # messages come before the first marker.
    head = done.stdout.split(b'\x1e', 1)[0]
    out = []
    before = head
    for record, rest in records:
        out.append(record + (before,))
        before = rest
    return out


def shown(record):
    return tuple(x[:80] + b'...' if isinstance(x, bytes) and len(x) > 80 else x for x in record)


def first_difference(calls, got, want):
    """None, or a description of the first call whose records differ."""
    for i, (g, w) in enumerate(zip(got, want)):
        if g != w:
            return 'call %d %r:\n  got  %r\n  want %r' % (i, shown(calls[i]), shown(g), shown(w))
    if len(got) != len(want):
        return 'records: %d, want %d' % (len(got), len(want))
    return None


class OracleTest(unittest.TestCase):
    def sessions(self):
        return [Session(seed).calls for seed in range(SESSIONS)]

    def test_the_64_bit_build_agrees_call_by_call(self):
        outcomes = set()
        printed = b''
        for seed, calls in enumerate(self.sessions()):
            with self.subTest(seed=seed):
                want = run_in_process(OLD, calls)
                got = run_in_process(NEW, calls)
                self.assertIsNone(first_difference(calls, got, want))
                for call, record in zip(calls, want):
                    if call[0] == 'A':
                        outcomes.add('text' if record[0] > 0 else 'raw' if record[0] < -1 else record[0])
                    printed += record[-1]
        # The sessions reach every outcome and every message.
        self.assertEqual(outcomes, {'text', 0, -1, 'raw'})
        for message in [b'no sector', b'no item', b'no qvm host data head', b'qvm host data len must align',
                        b'qvm host data len error', b'qvm host data len ', b'qvm host data flowid',
                        b'qvm host data debug level error', b'qvm host data traceId', b'qvm host data len short']:
            self.assertIn(message, printed)

    @unittest.skipUnless(X86, 'no 32-bit builds here')
    def test_the_32_bit_build_agrees_with_the_old_one_and_the_64_bit_one(self):
        replay, new_x86, old_x86 = X86
        with tempfile.TemporaryDirectory() as d:
            for seed, calls in enumerate(self.sessions()):
                with self.subTest(seed=seed):
                    got = replay_x86(replay, new_x86, calls, d)
                    self.assertIsNone(first_difference(calls, got, replay_x86(replay, old_x86, calls, d)))
                    self.assertIsNone(first_difference(calls, got, run_in_process(NEW, calls)))


if __name__ == '__main__':
    unittest.main(verbosity=2)
