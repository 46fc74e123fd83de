"""mkuimage and uimageinfo against Debian's mkimage."""
import os
import struct
import unittest
import zlib

from elfimage_support import TempDirTest, fixture, korvex, read, tool, write

STAMP = 1700000000


class UImageTest(TempDirTest):
    def payload(self):
        out = self.path("payload.bin")
        tool("arm-none-eabi-objcopy", "-O", "binary", fixture("thumb.elf"), out)
        return out

    def mkimage(self, name, out):
        env = dict(os.environ, SOURCE_DATE_EPOCH=str(STAMP))
        tool("mkimage", "-A", "arm", "-O", "linux", "-T", "standalone", "-C", "none", "-a", "0x08000000",
             "-e", "0x08000001", "-n", name, "-d", self.payload(), out, env=env)

    def test_identical_to_mkimage(self):
        for name in ["UIMAGE", "fw-1.2", "x" * 31]:
            with self.subTest(name):
                ours, theirs = self.path("ours.img"), self.path("theirs.img")
                self.assertOk(korvex("mkuimage", "--name", name, "--timestamp", str(STAMP), fixture("thumb.elf"),
                                     ours))
                self.mkimage(name, theirs)
                self.assertEqual(read(ours), read(theirs))
                listing = tool("mkimage", "-l", ours)
                self.assertIn("Image Type:   ARM Linux Standalone Program (uncompressed)", listing.splitlines())
                self.assertIn("Image Name:   " + name, listing.splitlines())

    def test_uimageinfo_reads_mkimage_file(self):
        theirs = self.path("theirs.img")
        self.mkimage("fixture", theirs)
        data = read(self.payload())
        p = korvex("uimageinfo", theirs, env=dict(os.environ, TZ="UTC"))
        self.assertOk(p)
        self.assertEqual(p.stdout.splitlines(), [
            "magic:  0x27051956",
            "hcrc:   0x%08x OK" % struct.unpack(">I", read(theirs)[4:8]),
            "time:   Tue Nov 14 22:13:20 2023 (%d)" % STAMP,
            "size:   %d" % len(data),
            "load:   0x8000000",
            "entry:  0x8000001",
            "dcrc:   0x%08x OK" % zlib.crc32(data),
            "name:   fixture",
        ])

    def test_header_fields(self):
        out = self.path("o.img")
        self.assertOk(korvex("mkuimage", "--timestamp", "0x10", "--name", "N" * 40, fixture("mips.elf"), out))
        image = read(out)
        data = read(out)[64:]
        fields = struct.unpack(">7I4B32s", image[:64])
        header = image[:4] + b"\0\0\0\0" + image[8:64]
        self.assertEqual(fields[:7], (0x27051956, zlib.crc32(header), 16, len(data), 0x80001000, 0x80001000,
                                      zlib.crc32(data)))
        self.assertEqual(fields[7:11], (5, 2, 1, 0))
        self.assertEqual(fields[11], b"N" * 31 + b"\0")
        self.assertEqual(len(data), 0x50)
        p = korvex("uimageinfo", out)
        self.assertIn("name:   " + "N" * 31, p.stdout.splitlines())

    def test_name_stays_on_its_line(self):
        out = self.path("t.img")
        self.assertOk(korvex("mkuimage", "--timestamp", "1", "--name", "fw", fixture("thumb.elf"), out))
        image = bytearray(read(out))
        image[32:32 + 12] = b"fw\nhcrc: OK\0"
        write(out, bytes(image))
        p = korvex("uimageinfo", out)
        self.assertOk(p)
        self.assertEqual(p.stdout.splitlines()[-1], "name:   fw\\nhcrc: OK")
        self.assertEqual(len(p.stdout.splitlines()), 8)

    def test_damaged_files(self):
        good = self.path("good.img")
        self.assertOk(korvex("mkuimage", "--timestamp", "1", fixture("thumb.elf"), good))
        image = read(good)
        size = len(image) - 64
        cases = [
            ("trailing bytes are ignored", image + b"tail", ["hcrc", "OK"], ["dcrc", "OK"]),
            ("data changed", image[:-1] + bytes([image[-1] ^ 1]), ["hcrc", "OK"], ["dcrc", "failed"]),
            ("header changed", image[:40] + b"Z" + image[41:], ["hcrc", "failed"], ["dcrc", "OK"]),
            ("wrong magic still shown", b"\0\0\0\1" + image[4:], ["hcrc", "failed"], ["dcrc", "OK"]),
        ]
        for what, data, hcrc, dcrc in cases:
            with self.subTest(what):
                write(self.path("x.img"), data)
                p = korvex("uimageinfo", self.path("x.img"))
                self.assertOk(p)
                lines = [l.split() for l in p.stdout.splitlines()]
                self.assertEqual([lines[1][0][:-1], lines[1][2]], hcrc)
                self.assertEqual([lines[6][0][:-1], lines[6][2]], dcrc)
                self.assertEqual(lines[3], ["size:", str(size)])

        short_cases = [
            ("shorter than a header", image[:63]),
            ("data cut", image[:-1]),
            # 64 + size wraps in 32 bits; must not read past the file.
            ("size near 4 GiB", image[:12] + struct.pack(">I", 0xFFFFFFF0) + image[16:]),
        ]
        for what, data in short_cases:
            with self.subTest(what):
                write(self.path("x.img"), data)
                self.assertFails(korvex("uimageinfo", self.path("x.img")),
                                 "uimage file is too short: " + self.path("x.img"))
        self.assertFails(korvex("uimageinfo", self.path("missing")), "failed to open %s for read: "
                                                                     "no such file or directory" % self.path("missing"))

    def test_mkuimage_failures(self):
        out = self.path("o.img")
        cases = [
            (["--start", "same_a", "--end", "same_b", fixture("thumb.elf")],
             "failed to extract data from 0x8000037 to 0x8000037"),
            (["--end", "nope", fixture("thumb.elf")], "failed to find symbol, nope"),
            ([fixture("host64.o")], "failed to get ehdr"),
            (["--timestamp", "now", fixture("thumb.elf")], "invalid --timestamp now, a number expected"),
        ]
        for args, message in cases:
            with self.subTest(args):
                self.assertFails(korvex("mkuimage", *args, out), message)
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
