"""Hand-made coded blocks, written with lzmar_ref's range encoder, expanded by lzmard2."""

import os
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import korvex_test  # noqa: E402
import lzmar_ref  # noqa: E402
from lzmar_ref import BlockWriter, build_stream  # noqa: E402


def literals(w, data):
    for b in data:
        w.literal(b)
    return w


class DecoderEdgesTest(korvex_test.TempDirTest):
    def expand(self, stream):
        src, dst = self.write("in", stream), self.path("out")
        if os.path.exists(dst):
            os.remove(dst)
        r = korvex_test.run("lzmard2", src, dst, timeout=120)
        if r.rc == 0:
            return self.read("out")
        self.assertEqual(r.rc, 255, r.out)
        self.assertIn("lzmar decompress failed", r.out)
        self.assertFalse(os.path.exists(dst))
        return None

    def one_block(self, writer, expected, raw_size=None, block_size=65536, props=0, tamper=None):
        coded = writer.finish()
        if tamper:
            coded = tamper(coded)
        size = len(expected) if raw_size is None else raw_size
        return self.expand(build_stream([(coded, expected)], size, block_size, props))

    def test_accepted_blocks(self):
        base = bytes(range(40, 80)) * 30      # 1,200 literals
        rep_base = b"ABCDEFGH"
        cases = {
            "match from the first byte": (literals(BlockWriter(), b"xyz").match(5, 2), b"xyzxyzxy"),
            "1,024 bytes back": (literals(BlockWriter(), base).match(4, 1023), base + base[-1024:-1020]),
            "distance 0, length 10": (BlockWriter().literal(0x41).match(10, 0), b"A" * 11),
            "short repeat": (BlockWriter().literal(7).short_rep().short_rep(), b"\x07" * 3),
            "length 273 (high tree)": (BlockWriter().literal(1).literal(2).match(273, 1),
                                       (b"\x01\x02" * 140)[:275]),
            "length 17 (middle tree)": (BlockWriter().literal(9).rep(0, 17), b"\x09" * 18),
            "repeats 1 to 3": (literals(BlockWriter(), rep_base).match(2, 3).match(2, 5).match(2, 7)
                               .rep(2, 2).rep(3, 3).rep(1, 2).rep(0, 2),
                               None),
            "slot with direct bits": (literals(BlockWriter(), base).match(3, 700).rep(0, 3), None),
        }
        for name, (writer, expected) in cases.items():
            with self.subTest(name):
                if expected is None:
                    expected = bytes(writer.out)
                self.assertEqual(bytes(writer.out), expected)
                self.assertEqual(self.one_block(writer, expected), expected)

    def test_refused_blocks(self):
        data = bytes(range(40, 80)) * 30
        cases = {
            "first token a match": (BlockWriter().match(2, 0).literal(1), b"\0\0\0", None, None),
            "first token a short repeat": (BlockWriter().short_rep().literal(1), b"\0\0", None, None),
            "match one byte before the block": (literals(BlockWriter(), b"xyz").match(5, 3), b"xyz" * 3,
                                                8, None),
            "1,025 bytes back": (literals(BlockWriter(), data).match(4, 1024), data + data[:4], None, None),
            "end marker": (literals(BlockWriter(), b"abc").end_marker(), b"abcd", None, None),
            "one byte more than the block": (literals(BlockWriter(), b"abcdef").rep(0, 3), b"abcdefgh",
                                             8, None),
            "bytes missing from the block": (literals(BlockWriter(), b"abcdef"), b"abcdef", 60, None),
            "coded data left over": (literals(BlockWriter(), b"abcdef"), b"abcdef", None,
                                     lambda c: c + bytes(16)),
            "packed size below 5": (BlockWriter(), b"", 1, lambda c: c[:4]),
        }
        for name, (writer, raw, raw_size, tamper) in cases.items():
            with self.subTest(name):
                self.assertIsNone(self.one_block(writer, raw, raw_size, tamper=tamper))

    def test_fields_that_do_not_change_decoding(self):
        data = b"lzmar lzmar lzmar block"
        w = literals(BlockWriter(), b"lzmar ").match(12, 5)
        w = literals(w, b"block")
        coded = w.finish()
        expected = b"lzmar lzmar lzmar block"
        self.assertEqual(self.expand(build_stream([(coded, data)], len(data), 65536, props=93)), expected)
        nonzero = bytes([0x5A]) + coded[1:]
        self.assertEqual(self.expand(build_stream([(nonzero, data)], len(data), 65536)), expected)
        self.assertEqual(self.expand(build_stream([(coded, b"")], len(data), 65536, fmt=9)), expected)

    def test_more_tokens_than_a_block_allows(self):
        # 131,072 literals in one 128 KiB block: within the areas, beyond 65,536 tokens.
        raw = bytes(i * 7 & 0xFF for i in range(131072))
        w = literals(BlockWriter(), raw)
        self.assertIsNone(self.one_block(w, raw, block_size=131072))
        # 65,536 tokens fill a block exactly.
        raw = raw[:65536]
        w = literals(BlockWriter(), raw)
        self.assertEqual(self.one_block(w, raw), raw)

    def test_two_blocks_each_from_state_zero(self):
        a = literals(BlockWriter(), b"0123456789").match(6, 9).finish()
        b = BlockWriter().literal(0x30).rep(0, 3).finish()
        stream = build_stream([(a, b"0123456789012345"), (b, b"0000")], 1024 + 4, 1024)
        self.assertIsNone(self.expand(stream))     # the first block must hold 1,024 bytes
        one = literals(BlockWriter(), bytes(1024)[:1]).rep(0, 273).rep(0, 273).rep(0, 273).rep(0, 204).finish()
        stream = build_stream([(one, b""), (b, b"")], 1024 + 4, 1024)
        self.assertEqual(self.expand(stream), bytes(1024) + b"0000")


if __name__ == "__main__":
    unittest.main()
