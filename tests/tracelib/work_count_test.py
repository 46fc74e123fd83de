"""The work of qvm_tools' decoder, counted by the tests' build of it (which
exports qvmWorkCounts): a buffered stream is drained with each byte moved
a bounded number of times, however it was handed over; and a trace id finds
its sector, and an item its sector by base id, without a walk over the
sectors before it, however they overlap. A move of what is left at each
frame, a buffer grown to exactly what it holds, or a walk per frame costs
the square of the count and fails here."""
import ctypes
import struct
import unittest

from tracelib_support import CapturedStdout, frame, id_record, inline_record, library_args, load_qvm_tools

LIB_PATH, = library_args(1)
LIB = load_qvm_tools(LIB_PATH)
LIB.qvmWorkCounts.argtypes = [ctypes.POINTER(ctypes.c_uint64)] * 2
LIB.qvmWorkCounts.restype = None

TEXT = ctypes.create_string_buffer(8192 + 16)
RAW = ctypes.create_string_buffer(8192)


def counts():
    moved, looked = ctypes.c_uint64(), ctypes.c_uint64()
    LIB.qvmWorkCounts(ctypes.byref(moved), ctypes.byref(looked))
    return moved.value, looked.value


def analyze(data=b''):
    """(result, text) of one call."""
    n = LIB.pyQvmAnalyze(data, len(data), TEXT, None, None, None, None, RAW)
    return n, TEXT.raw[:max(n, 0)]


def first_difference(got, want):
    """None, or the first place where two long lists differ (a plain
    assertEqual's diff of them takes minutes)."""
    for i, (a, b) in enumerate(zip(got, want)):
        if a != b:
            return i, a, b
    return None if len(got) == len(want) else ('lengths', len(got), len(want))


class Work:
    """Bytes moved and sectors looked at inside the block."""

    def __enter__(self):
        self._start = counts()
        return self

    def __exit__(self, *exc):
        end = counts()
        self.moved, self.looked = end[0] - self._start[0], end[1] - self._start[1]
        return False


class DrainTest(unittest.TestCase):
    FRAMES = 8000

    def setUp(self):
        LIB.pyQvmInitDB()
        # Frames of 20 bytes, every tenth one of 200: each decodes to its number.
        self.frames = [frame(inline_record(b'%d' + (b'.' * 178 if i % 10 == 9 else b''), struct.pack('<I', i)))
                       for i in range(self.FRAMES)]
        self.stream = b''.join(self.frames)

    def tearDown(self):
        LIB.pyQvmDeInitDB()

    def hand_over(self, pieces, drained):
        """Hands the pieces over one a call, each drained with count 0 or
        all of them at the end; gives the texts decoded in order."""
        texts = []

        def drain():
            while True:
                n, text = analyze()
                if n <= 0:
                    break
                texts.append(text)
        with CapturedStdout():  # a piece that ends inside a frame prints its length line
            for piece in pieces:
                n, text = analyze(piece)
                if n > 0:
                    texts.append(text)
                if drained:
                    drain()
            drain()
        return texts

    def test_each_byte_is_moved_a_bounded_number_of_times(self):
        s, f = self.stream, self.frames
        def cut(size):
            return [s[i:i + size] for i in range(0, len(s), size)]
        cases = [
            # what, pieces, each piece drained before the next
            ('all in one call', [s], False),
            ('pieces of 4 KiB, drained at the end', cut(4096), False),
            ('pieces of 4 KiB, each drained', cut(4096), True),
            ('pieces of 64 KiB, each drained', cut(65536), True),
            ('pieces of 7 bytes', cut(7), False),
            ('one frame a call', f, False),
            # One decoded a call: what is held grows by a frame each time.
            ('two frames a call', [b''.join(f[i:i + 2]) for i in range(0, len(f), 2)], False),
        ]
        expected = [b'%d' % i + (b'.' * 178 if i % 10 == 9 else b'') for i in range(self.FRAMES)]
        for what, pieces, drained in cases:
            with self.subTest(what):
                LIB.pyQvmInitDB()
                with Work() as work:
                    texts = self.hand_over(pieces, drained)
                self.assertIsNone(first_difference(texts, expected))
                self.assertLessEqual(work.moved, 2 * len(s))


class SectorTest(unittest.TestCase):
    N = 3000

    def setUp(self):
        LIB.pyQvmInitDB()

    def tearDown(self):
        LIB.pyQvmDeInitDB()

    def decode(self, trace_id):
        n, text = analyze(frame(id_record(trace_id)))
        self.assertGreaterEqual(n, 0, hex(trace_id))
        return text

    def test_a_sector_per_frame(self):
        n = self.N
        with Work() as work:
            for i in range(n):
                LIB.pyQvmAddDBSector(0x1000 * i, 1)
                LIB.pyQvmAddDBItem(0x1000 * i, 0x1000 * i, b'S%d' % i, len(b'S%d' % i))
            texts = [self.decode(0x1000 * i) for i in range(n)]
        self.assertIsNone(first_difference(texts, [b'S%d' % i for i in range(n)]))
        self.assertLessEqual(work.looked, 4 * 2 * n)

    def test_items_added_across_the_sectors(self):
        # Each item names a sector other than the current one: found by base id.
        n = self.N
        with Work() as work:
            for i in range(n):
                LIB.pyQvmAddDBSector(0x10 * i, 2)
            for k in range(2):
                for i in range(n):
                    text = b'%d.%d' % (i, k)
                    self.assertEqual(LIB.pyQvmAddDBItem(0x10 * i, 0x10 * i + k, text, len(text)), 0)
            texts = [self.decode(0x10 * i + 1) for i in range(n)]
        self.assertIsNone(first_difference(texts, [b'%d.1' % i for i in range(n)]))
        self.assertLessEqual(work.looked, 4 * 3 * n)

    def test_overlapping_sectors(self):
        # Small sectors with gaps, then some that cover them all: the odd ids
        # decode with the first of those, the even ones with their own.
        n = self.N
        with Work() as work:
            for i in range(n // 2):
                LIB.pyQvmAddDBSector(2 * i, 1)
                LIB.pyQvmAddDBItem(2 * i, 2 * i, b'small', 5)
            for i in range(100):
                LIB.pyQvmAddDBSector(0, n)
                LIB.pyQvmAddDBItem(0, 1, b'big%d' % i, len(b'big%d' % i))
            texts = [self.decode(i) for i in range(n)]
        # An item goes to the current sector when the base ids agree: the
        # first of the large ones holds only its own item.
        expected = [b'small' if i % 2 == 0 else b'big0' if i == 1 else b'' for i in range(n)]
        self.assertIsNone(first_difference(texts, expected))
        self.assertLessEqual(work.looked, 4 * 2 * n)

    def test_sectors_added_between_frames(self):
        n = self.N
        with Work() as work:
            texts = []
            for i in range(n):
                LIB.pyQvmAddDBSector(0x100 * (n - i), 4)
                LIB.pyQvmAddDBItem(0x100 * (n - i), 0x100 * (n - i) + 3, b'S%d' % i, len(b'S%d' % i))
                texts.append(self.decode(0x100 * (n - i) + 3))
        self.assertIsNone(first_difference(texts, [b'S%d' % i for i in range(n)]))
        self.assertLessEqual(work.looked, 4 * 2 * n)


if __name__ == '__main__':
    unittest.main(verbosity=2)
