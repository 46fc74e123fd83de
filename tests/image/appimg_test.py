"""mkappimg and appimginfo, the size and CRC checked with zlib."""
import struct
import unittest
import zlib

from elfimage_support import TempDirTest, fixture, korvex, read, write


class AppImgTest(TempDirTest):
    def make(self):
        out = self.path("app.img")
        self.assertOk(korvex("mkappimg", "--start", "app_start", "--end", "app_end", fixture("blob.elf"), out))
        return out

    def test_size_and_crc(self):
        image = read(self.make())
        self.assertEqual(len(image), 0x90)
        magic, size, crc = struct.unpack("<3I", image[:12])
        self.assertEqual(magic, 0x41505032)
        self.assertEqual(size, len(image))
        self.assertEqual(crc, zlib.crc32(image[:8] + b"\0\0\0\0" + image[12:]))
        self.assertTrue(image.endswith(b"application body"))

    def test_appimginfo(self):
        path = self.make()
        crc = struct.unpack("<I", read(path)[8:12])[0]
        p = korvex("appimginfo", path)
        self.assertOk(p)
        self.assertEqual(p.stdout.splitlines(), [
            "magic:      0x41505032",
            "size:       144",
            "crc:        0x%08x OK" % crc,
            "stub:       2.3",
            "entry:      0x60000101",
            "exit:       0x60000201",
            "#0:         COPY 100/200/0x60000080",
            "#1:         STUB 8/16/0x60001000",
            "#2:         unknown 1/2/0x3",
            "#3:         (empty)",
            "#4:         XIP 5/6/0x7",
            "#5:         BSS 64/0/0x20000000",
        ])
        image = bytearray(read(path))
        image[130] ^= 0x40
        write(path, bytes(image))
        p = korvex("appimginfo", path)
        self.assertOk(p)
        self.assertIn("crc:        0x%08x failed" % crc, p.stdout.splitlines())

    def test_failures(self):
        out = self.path("o.img")
        cases = [
            (["--start", "short_start", "--end", "short_end"], "elf is not an appimg"),
            (["--start", "blob_start", "--end", "blob_6000"], "elf is not an appimg"),
            (["--start", "app_start", "--end", "nope"], "failed to find symbol, nope"),
        ]
        for args, message in cases:
            with self.subTest(args):
                self.assertFails(korvex("mkappimg", *args, fixture("blob.elf"), out), message)
        write(self.path("short.img"), b"\x32\x50\x50\x41" + bytes(123))
        self.assertFails(korvex("appimginfo", self.path("short.img")),
                         "appimg file is too short: " + self.path("short.img"))
        self.assertFails(korvex("appimginfo", self.path("missing")), "failed to open %s for read: "
                                                                     "no such file or directory" % self.path("missing"))


if __name__ == "__main__":
    unittest.main()
