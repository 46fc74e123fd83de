"""lzmare2/lzmare3 output read by the independent decoder of lzmar_ref.

A decoder and an encoder that share a misunderstanding would still round-trip
with each other; this reader is written from the format alone and is strict
about every format fact.
"""

import os
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import korvex_test  # noqa: E402
import lzmar_data  # noqa: E402
import lzmar_ref  # noqa: E402


class LzmarFormatTest(korvex_test.TempDirTest):
    def korvex(self, *args):
        r = korvex_test.run(*args, timeout=300)
        self.assertEqual(r.rc, 0, r.out + r.err)

    def compress(self, data, block_size=None):
        with open(self.path("raw"), "wb") as f:
            f.write(data)
        opts = ["--block-size", str(block_size)] if block_size else []
        self.korvex("lzmare2", *opts, self.path("raw"), self.path("packed"))
        return open(self.path("packed"), "rb").read()

    def check_stream(self, stream, data, block_size):
        facts = []
        raw, s = lzmar_ref.decode_stream(stream, facts)
        self.assertEqual(raw, data)
        self.assertEqual((s.raw_size, s.kib, s.fmt, s.props), (len(data), block_size >> 10, 1, 0))
        self.assertEqual(len(s.blocks), -(-len(data) // block_size))
        for tokens in facts:
            self.assertEqual(tokens[0][0], "lit")
            for t in tokens[1:]:
                if t[0] != "lit":
                    self.assertLessEqual(t[1], 273)
                    self.assertLess(t[2], 1024)
        return facts

    def test_kinds_of_data(self):
        for kind, make in lzmar_data.KINDS.items():
            with self.subTest(kind):
                data = make(150000)
                stream = self.compress(data)
                facts = self.check_stream(stream, data, 65536)
                kinds = {t[0] for tokens in facts for t in tokens}
                if kind in ("text", "firmware"):
                    # The parser uses new matches and repeats on real data.
                    self.assertTrue({"match", "rep0"} <= kinds, kinds)
                if kind == "random":
                    self.assertLess(len(stream), len(data) * 1.03)
                else:
                    self.assertLess(len(stream), len(data) * 0.8)

    def test_block_sizes_across_the_range(self):
        data = lzmar_data.firmware(40000) + lzmar_data.text(30000)
        for block_size in (1024, 3072, 4096, 16384, 31744, 65536):
            with self.subTest(block_size):
                self.check_stream(self.compress(data, block_size), data, block_size)

    def test_identical_bytes_become_long_repeats(self):
        data = b"\x55" * 4096
        facts = self.check_stream(self.compress(data), data, 65536)
        tokens = facts[0]
        self.assertEqual(tokens[0], ("lit", 0x55))
        self.assertTrue(all(t[0] != "lit" and t[2] == 0 for t in tokens[1:]))
        self.assertGreaterEqual(max(t[1] for t in tokens[1:]), 200)

    def test_pieces_written_by_lzmare3(self):
        data = lzmar_data.text(300000)
        with open(self.path("raw"), "wb") as f:
            f.write(data)
        self.korvex("lzmare3", "--block-size", "32768", "131072", self.path("raw"), self.path("out"))
        joined = b""
        for n, size in enumerate((131072, 131072, 37856)):
            stream = open(self.path("out.%03d" % n), "rb").read()
            self.assertEqual(struct.unpack_from("<I", stream)[0], size)
            joined += lzmar_ref.decode_stream(stream)[0]
        self.assertFalse(os.path.exists(self.path("out.003")))
        self.assertEqual(joined, data)


if __name__ == "__main__":
    unittest.main()
