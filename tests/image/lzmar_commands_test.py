"""The lzmare2, lzmare3, lzmard2 and lzmard3 commands: results, messages and failures."""

import os
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import korvex_test  # noqa: E402
import lzmar_data  # noqa: E402
import lzmar_ref  # noqa: E402


class LzmarCommandsTest(korvex_test.TempDirTest):
    def setUp(self):
        super().setUp()
        self.data = lzmar_data.firmware(300000)
        self.raw = self.write("raw.bin", self.data)

    def run_korvex(self, *args):
        # A timeout here means a hang, which is a failure of its own.
        return korvex_test.run(*args, timeout=120)[:2]

    def assert_fails(self, args, message, absent=()):
        rc, out = self.run_korvex(*args)
        self.assertEqual(rc, 255, out)
        self.assertEqual(out.strip(), message)
        for name in absent:
            self.assertFalse(os.path.exists(self.path(name)), name)

    def test_round_trip_and_header(self):
        cases = {None: 64, "0x8000": 32, "1024": 1, "010000": 4}
        for option, kib in cases.items():
            with self.subTest(option):
                opts = ["--block-size", option] if option else []
                self.assertEqual(self.run_korvex("lzmare2", *opts, self.raw, self.path("p")), (0, ""))
                stream = self.read("p")
                self.assertEqual(struct.unpack_from("<IHBB", stream), (len(self.data), kib, 1, 0))
                self.assertEqual(self.run_korvex("lzmard2", self.path("p"), self.path("back")), (0, ""))
                self.assertEqual(self.read("back"), self.data)

    def test_pieces_and_gaps(self):
        self.assertEqual(self.run_korvex("lzmare3", "131072", self.raw, self.path("out")), (0, ""))
        for n, size in enumerate((131072, 131072, 37856)):
            self.assertEqual(struct.unpack_from("<I", self.read("out.%03d" % n))[0], size)
        self.assertFalse(os.path.exists(self.path("out.003")))
        self.assertEqual(self.run_korvex("lzmard3", self.path("out"), self.path("back")), (0, ""))
        self.assertEqual(self.read("back"), self.data)
        # A gap before a later piece would shorten the output silently.
        os.rename(self.path("out.001"), self.path("moved"))
        self.assert_fails(["lzmard3", self.path("out"), self.path("gap.out")],
                          "missing piece %s, but %s exists" % (self.path("out.001"), self.path("out.002")),
                          absent=("gap.out",))
        # Without a later piece the gap is the end of the pieces.
        os.remove(self.path("out.002"))
        self.assertEqual(self.run_korvex("lzmard3", self.path("out"), self.path("back")), (0, ""))
        self.assertEqual(self.read("back"), self.data[:131072])

    def test_compress_failures(self):
        empty = self.write("empty.bin", b"")
        missing = self.path("missing.bin")
        no_dir = self.path("no/such/dir/p")
        invalid = ("invalid filesize %s, a multiple of the block size %s up to 0x7fffffff expected\n"
                   "invalid file block size and block size")
        block = "invalid --block-size %s, a multiple of 1024 from 1024 to 65536 expected"
        cases = [
            (["lzmare2", empty, self.path("p")], "%s is empty: nothing to compress\nlzmar compress failed" % empty),
            (["lzmare2", missing, self.path("p")], "failed to open %s for read: no such file or directory" % missing),
            (["lzmare2", self.raw, no_dir], "failed to open %s for write: no such file or directory" % no_dir),
            (["lzmare2", "--block-size", "0", self.raw, self.path("p")], block % "0"),
            (["lzmare2", "--block-size", "1000", self.raw, self.path("p")], block % "1000"),
            (["lzmare2", "--block-size", "131072", self.raw, self.path("p")], block % "131072"),
            (["lzmare2", "--block-size", "many", self.raw, self.path("p")], block % "many"),
            (["lzmare2", "--block-size", "0x100000400", missing, self.path("p")], block % "0x100000400"),
            (["lzmare3", "100000", self.raw, self.path("p")], invalid % ("100000", 65536)),
            (["lzmare3", "32768", self.raw, self.path("p")], invalid % ("32768", 65536)),
            (["lzmare3", "--block-size", "0", "65536", self.raw, self.path("p")], block % "0"),
            (["lzmare3", "0", self.raw, self.path("p")], invalid % ("0", 65536)),
            (["lzmare3", "--block-size", "1000", "2000", self.raw, self.path("p")], block % "1000"),
            (["lzmare3", "65536", empty, self.path("p")],
             "%s is empty: nothing to compress\nlzmar compress failed" % empty),
            (["lzmare3", "65536", missing, self.path("p")], "failed to open %s for read: "
                                                            "no such file or directory" % missing),
        ]
        for args, message in cases:
            with self.subTest(" ".join(args[:3])):
                self.assert_fails(args, message, absent=("p", "p.000"))

    def test_decompress_failures(self):
        self.run_korvex("lzmare2", "--block-size", "4096", self.raw, self.path("good"))
        good = self.read("good")
        offsets = [8]
        while len(offsets) < 3:
            offsets.append(offsets[-1] + 8 + ((struct.unpack_from("<I", good, offsets[-1])[0] + 7) & ~7))

        def patched(offset, fmt, value):
            b = bytearray(good)
            struct.pack_into(fmt, b, offset, value)
            return bytes(b)

        # Each stream and what is wrong with it, said by the file (and the
        # place) before "lzmar decompress failed".
        size = len(good)
        block = r"offset %d: block %d does not decode to its 4096 raw bytes"
        streams = {
            "empty file": (b"", r" is empty: an lzmar stream expected"),
            "short header": (good[:6], r": offset 0: the file ends at 6 bytes, a header of 8 bytes expected"),
            "header only": (good[:8], r": offset 8: the file ends before block 0, %d raw bytes short" % len(self.data)),
            "raw size 0": (patched(0, "<I", 0), r": offset 0: raw size 0, 1 to 2147418112 expected"),
            "block size field 0": (patched(4, "<H", 0), r": offset 4: block size 0 KiB, 1 to 256 expected"),
            "block size field 0xFFFF": (patched(4, "<H", 0xFFFF), r": offset 4: block size 65535 KiB, 1 to 256 expected"),
            "packed size grown": (patched(offsets[1], "<I", struct.unpack_from("<I", good, offsets[1])[0] + 9),
                                  ": " + block % (offsets[1], 1)),
            "packed size 3": (patched(offsets[2], "<I", 3), ": " + block % (offsets[2], 2)),
            "packed size 0xFFFFFFFF": (patched(offsets[0], "<I", 0xFFFFFFFF),
                                       r": offset 8: block 0 of 4294967295 coded bytes runs past the end of the file "
                                       r"\(%d bytes\)" % size),
            "truncated": (good[:size // 2], r": offset \d+: block \d+ of \d+ coded bytes runs past the end of the "
                                           r"file \(%d bytes\)" % (size // 2)),
            "raw size larger": (patched(0, "<I", len(self.data) + 5000),
                                r": offset \d+: block \d+ does not decode to its 4096 raw bytes"),
            "raw size 0x7FFFFFFF": (patched(0, "<I", 0x7FFFFFFF), r": offset 0: raw size 2147483647, 1 to 2147418112 "
                                                                  r"expected"),
            "coded bytes zeroed": (good[:offsets[1] + 8] + bytes(200) + good[offsets[1] + 208:],
                                   ": " + block % (offsets[1], 1)),
        }
        for name, (stream, why) in streams.items():
            with self.subTest(name):
                src = self.write("bad", stream)
                self.write("keep", b"old contents")
                rc, out = self.run_korvex("lzmard2", src, self.path("keep"))
                self.assertEqual(rc, 255, out)
                self.assertRegex(out, "^" + re.escape(src) + why + "\nlzmar decompress failed\n$")
                self.assertEqual(self.read("keep"), b"old contents")
                # The piece that fails is named.
                self.write("bad.000", stream)
                rc, out = self.run_korvex("lzmard3", self.path("bad"), self.path("out3"))
                self.assertEqual(rc, 255, out)
                self.assertRegex(out, "^" + re.escape(src + ".000") + why + "\nlzmar decompress failed\n$")
                self.assertFalse(os.path.exists(self.path("out3")))

    def test_missing_inputs_of_the_decompressors(self):
        missing = self.path("gone")
        self.assert_fails(["lzmard2", missing, self.path("o")], "failed to open %s for read: "
                                                                "no such file or directory" % missing, ("o",))
        # The piece it opened is named with the cause, then the name given.
        self.assert_fails(["lzmard3", missing, self.path("o")],
                          "failed to open %s.000 for read: no such file or directory\nfailed to open %s for read"
                          % (missing, missing), ("o",))

    def test_command_lines(self):
        for word, count in (("lzmare2", 2), ("lzmare3", 3), ("lzmard2", 2), ("lzmard3", 2)):
            with self.subTest(word):
                rc, out = self.run_korvex(word, "--help")
                self.assertEqual(rc, 0)
                self.assertIn("lzmar", out)
                if word.startswith("lzmare"):
                    self.assertIn("a multiple of 1024 from 1024 to 65536", " ".join(out.split()))
                args = [self.path("a%d" % i) for i in range(count + 1)]
                self.assertEqual(self.run_korvex(word, *args)[0], 255)
                self.assertEqual(self.run_korvex(word, *args[:count - 1])[0], 255)
                self.assertEqual(self.run_korvex(word, "--no-such-option", *args[:count])[0], 1)
        rc, out = self.run_korvex("cmdlist")
        self.assertTrue({"lzmare2", "lzmare3", "lzmard2", "lzmard3"} <= set(out.split()))

    def test_independent_reader_agrees(self):
        self.run_korvex("lzmare2", self.raw, self.path("p"))
        self.assertEqual(lzmar_ref.decode_stream(self.read("p"))[0], self.data)


# Groups of tests, one ctest entry each.
T = "LzmarCommandsTest."
c = korvex_test.Checker()
groups = korvex_test.Groups()
groups.unittest_group("round-trip", c, T + "test_round_trip_and_header", T + "test_pieces_and_gaps",
                      T + "test_independent_reader_agrees")
groups.unittest_group("compress-failures", c, T + "test_compress_failures")
groups.unittest_group("decompress-failures", c, T + "test_decompress_failures",
                      T + "test_missing_inputs_of_the_decompressors")
groups.unittest_group("command-lines", c, T + "test_command_lines")
groups.main(c)
