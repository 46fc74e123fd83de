"""elf2bin, elf2lod and elf2romhex against objcopy and independent sums."""
import os
import struct
import unittest

from elfimage_support import (TempDirTest, fixture, korvex, lod_lines, lod_packets, lod_words_sum, read,
                              tool, write)


class Elf2binTest(TempDirTest):
    def test_equals_objcopy_binary(self):
        cases = [
            ("thumb.elf", "arm-none-eabi-objcopy", []),
            ("evil.elf", "arm-none-eabi-objcopy", []),
            ("mips.elf", "mips-linux-gnu-objcopy", ["--only-section=.text", "--only-section=.rodata"]),
            ("blob.elf", "arm-none-eabi-objcopy", ["--only-section=.text"]),
        ]
        for name, objcopy, only in cases:
            with self.subTest(name):
                ours, theirs = self.path(name + ".bin"), self.path(name + ".objcopy")
                extra = ["--end", "blob_6000"] if name == "blob.elf" else []
                self.assertOk(korvex("elf2bin", *extra, fixture(name), ours))
                tool(objcopy, "-O", "binary", *only, fixture(name), theirs)
                expected = read(theirs)[:6000] if name == "blob.elf" else read(theirs)
                self.assertEqual(read(ours), expected)

    def test_ranges(self):
        out = self.path("out.bin")
        cases = [
            # args, exit code, message
            (["--start", "same_a", "--end", "same_b"], 255, "invalid range from 0x8000037 to 0x8000037"),
            (["--start", "same_a", "--end", "same_b", "--allow-empty"], 0, None),
            (["--start", "nope", "--end", "nope2", "--allow-empty"], 0, None),
            # The file and the option that named the symbol first.
            (["--start", "nope"], 255, [fixture("thumb.elf") + ": nope: no such symbol in its symbol table (--start)",
                                        "failed to find symbol, nope"]),
            (["--end", "nope"], 255, [fixture("thumb.elf") + ": nope: no such symbol in its symbol table (--end)",
                                      "failed to find symbol, nope"]),
            (["--start", "counter", "--end", "__flash_start"], 255,
             "failed to extract data from 0x20000000 to 0x8000000"),
            # Far beyond the file's segments: refused, not allocated.
            (["--end", "counter"], 255, "failed to extract data from 0x8000000 to 0x20000000"),
        ]
        for args, code, message in cases:
            with self.subTest(args):
                if os.path.exists(out):
                    os.remove(out)
                p = korvex("elf2bin", *args, fixture("thumb.elf"), out)
                self.assertEqual(p.returncode, code, p.stdout)
                if message:
                    self.assertEqual(p.stdout.splitlines(), message if isinstance(message, list) else [message])
                    self.assertFalse(os.path.exists(out))
                else:
                    self.assertEqual(p.stdout, "")
                    self.assertEqual(read(out), b"")

    def test_elf_failures(self):
        missing = self.path("missing.elf")
        for path, message in [(missing, f"failed to open {missing} for read: no such file or directory"),
                              (fixture("host64.o"), "failed to get ehdr")]:
            with self.subTest(path):
                self.assertFails(korvex("elf2bin", path, self.path("o.bin")), message)

    def test_unwritable_output_is_a_failure(self):
        out = self.path("no", "such", "dir", "o.bin")
        self.assertFails(korvex("elf2bin", fixture("thumb.elf"), out),
                         f"failed to open {out} for write: no such file or directory")


class Elf2lodTest(TempDirTest):
    def test_round_trip_through_lod2bin(self):
        cases = [
            # file, args, padded to 4 KiB (flash window)
            ("blob.elf", ["--end", "blob_6000"], False),
            ("thumb.elf", [], True),
            ("evil.elf", [], False),
        ]
        for name, args, padded in cases:
            with self.subTest(name):
                lod, back, bin_ = self.path(name + ".lod"), self.path(name + ".back"), self.path(name + ".bin")
                self.assertOk(korvex("elf2lod", *args, fixture(name), lod))
                self.assertOk(korvex("elf2bin", *args, fixture(name), bin_))
                self.assertOk(korvex("lod2bin", lod, back))
                original = read(bin_)
                if padded:
                    original += b"\xff" * (-len(original) % 4096)
                self.assertEqual(read(back), original)
                lines = lod_lines(lod)
                self.assertEqual(lines[-1], "#checksum=%08x" % lod_words_sum(lines))

    def test_mips_physical_address_and_boot_sector(self):
        lod = self.path("m.lod")
        self.assertOk(korvex("elf2lod", "--mips", "--boot", "--param", "BOOT_SECTOR=7", "--param", "X=1",
                             "--param", "X=2", fixture("mips.elf"), lod))
        lines = lod_lines(lod)
        self.assertEqual(lines[:3], ["#$BOOT_SECTOR=0x1000", "#$X=2", "@00001000"])
        # What elf2lod writes, lod2bin reads back; a boot sector given by
        # hand stays as written.
        self.assertOk(korvex("elf2lod", "--param", "BOOT_SECTOR= 010", fixture("mips.elf"), lod))
        self.assertEqual(lod_lines(lod)[0], "#$BOOT_SECTOR= 010")
        self.assertOk(korvex("lod2bin", lod, self.path("back.bin")))
        start, end = 0x80001000, 0x80001050
        objcopy = self.path("m.bin")
        tool("mips-linux-gnu-objcopy", "-O", "binary", "--only-section=.text", "--only-section=.rodata",
             fixture("mips.elf"), objcopy)
        self.assertEqual(lod_packets(lines), {0x1000: read(objcopy)[: end - start]})

    def test_lod_past_the_readers_bound_is_told(self):
        # As bin2lod: a lod reader takes 512 MiB of text, 29 bytes and 9 a
        # word here. The image is an ELF segment without file bytes (zeros),
        # the lod written into /dev/null.
        words = ((512 << 20) - 29) // 9
        elf = self.path("big.elf")
        write(elf, segment_only_elf(0x10000000, {"big_start": 0, "fits": 4 * words, "over": 4 * words + 4}))
        cases = [
            ("fits", []),
            ("over", ["/dev/null is %d bytes, more than the 536870912 bytes a lod file is read to: lod2bin, "
                      "lodmerge and fotacreate2 --lod refuse it" % (29 + 9 * (words + 1))]),
        ]
        for end, said in cases:
            with self.subTest(end):
                p = korvex("elf2lod", "--start", "big_start", "--end", end, elf, "/dev/null")
                self.assertOk(p)
                self.assertEqual(p.stdout.splitlines(), said)

    def test_failures(self):
        out = self.path("o.lod")
        cases = [
            # Parameters are checked before the ELF file is read.
            (["--param", "A=1=2", self.path("missing.elf")], "invalid param, A=1=2"),
            (["--param", "NOVALUE", self.path("missing.elf")], "invalid param, NOVALUE"),
            # A boot sector the lod readers could not read back.
            (["--param", "BOOT_SECTOR=0x1000O", self.path("missing.elf")],
             "--param: invalid BOOT_SECTOR 0x1000O, a number expected"),
            (["--start", "blob_odd", fixture("blob.elf")], "lod packet address should be word aligned"),
            (["--end", "blob_6002", "--start", "blob_start", fixture("blob.elf")],
             "lod packet size should be word aligned"),
            (["--start", "same_a", "--end", "same_b", fixture("thumb.elf")],
             "failed to extract data from 0x8000037 to 0x8000037"),
            (["--start", "nope", fixture("thumb.elf")],
             [fixture("thumb.elf") + ": nope: no such symbol in its symbol table (--start)",
              "failed to find symbol, nope"]),
        ]
        for args, message in cases:
            with self.subTest(args):
                p = korvex("elf2lod", *args, out)
                self.assertEqual(p.returncode, 255)
                self.assertEqual(p.stdout.splitlines(), message if isinstance(message, list) else [message])
                self.assertFalse(os.path.exists(out))


def segment_only_elf(memsz, symbols):
    """A little-endian ELF32 for ARM of one load segment at 0 of `memsz`
    bytes and none in the file, and global symbols (name: value)."""
    strtab = b"\0" + b"".join(name.encode() + b"\0" for name in symbols)
    symtab = bytes(16)
    at = 1
    for name, value in symbols.items():
        symtab += struct.pack("<IIIBBH", at, value, 0, 0x10, 0, 0xFFF1)
        at += len(name) + 1
    shstrtab = b"\0.shstrtab\0.strtab\0.symtab\0"
    body_at = 52 + 32
    strtab_at = body_at + len(shstrtab)
    symtab_at = (strtab_at + len(strtab) + 3) & ~3
    sh_at = symtab_at + len(symtab)
    body = shstrtab + strtab + bytes(symtab_at - strtab_at - len(strtab)) + symtab
    head = struct.pack("<16sHHIIIIIHHHHHH", b"\x7fELF\x01\x01\x01" + bytes(9), 2, 40, 1, 0, 52, sh_at, 0x5000000,
                       52, 32, 1, 40, 4, 1)
    segment = struct.pack("<8I", 1, 0, 0, 0, 0, memsz, 6, 4)
    sections = (bytes(40) + struct.pack("<10I", 1, 3, 0, 0, body_at, len(shstrtab), 0, 0, 1, 0)
                + struct.pack("<10I", 11, 3, 0, 0, strtab_at, len(strtab), 0, 0, 1, 0)
                + struct.pack("<10I", 19, 2, 0, 0, symtab_at, len(symtab), 2, 1, 4, 16))
    return head + segment + body + sections


class Elf2romhexTest(TempDirTest):
    def image(self, size):
        return read(fixture_bin(self, "blob_6002"))[:size]

    def words(self, path):
        with open(path) as f:
            lines = f.read().splitlines()
        for line in lines:
            self.assertRegex(line, r"^[0-9a-f]{8}$")
        return [int(l, 16) for l in lines]

    def test_blocks_and_fill(self):
        data = self.image(6000)
        for padding, fill in [("0", 0), ("1", 0xFFFFFFFF)]:
            with self.subTest(padding=padding):
                hexname = self.path("r%s.hex" % padding)
                self.assertOk(korvex("elf2romhex", "--start", "blob_start", "--end", "blob_6000", "--padding",
                                     padding, "--size", "0x1000,4096", fixture("blob.elf"), hexname))
                self.assertFalse(os.path.exists(hexname))
                first, second = self.words(hexname + ".0"), self.words(hexname + ".1")
                self.assertEqual(len(first), 1024)
                self.assertEqual(len(second), 1024)
                expected = list(struct.unpack("<1500I", data)) + [fill] * 548
                self.assertEqual(first + second, expected)

    def test_single_block_pads_a_partial_word(self):
        data = self.image(6002)
        for padding, pad in [("0", b"\0\0"), ("1", b"\xff\xff")]:
            with self.subTest(padding=padding):
                hexname = self.path("one%s.hex" % padding)
                self.assertOk(korvex("elf2romhex", "--start", "blob_start", "--end", "blob_6002", "--padding",
                                     padding, fixture("blob.elf"), hexname))
                self.assertEqual(self.words(hexname), list(struct.unpack("<1501I", data + pad)))

    def test_failures(self):
        hexname = self.path("bad.hex")
        common = ["--start", "blob_start", "--end", "blob_6000"]
        cases = [
            (common + ["--size", "0x1000"], ["size list is too small"]),
            (common + ["--size", "4095,0x1000"], ["invalid --size 4095, a multiple of 4 expected", "invalid size"]),
            (common + ["--size", "0x1000,4k,0x1000"], ["invalid --size 4k, a number expected", "invalid size"]),
            (common + ["--size", "0x1000,,0x1000"], ["invalid --size , a number expected", "invalid size"]),
            (common + ["--size", "0x100000000"], ["invalid --size 0x100000000, a 32-bit number expected",
                                                  "invalid size"]),
            (common + ["--padding", "2"], ["invalid --padding 2, a number from 0 to 1 expected", "invalid padding"]),
            (common + ["--padding", "x"], ["invalid --padding x, a number expected", "invalid padding"]),
            (["--start", "same_a", "--end", "same_b"], None),
        ]
        for args, message in cases:
            with self.subTest(args):
                elf = fixture("thumb.elf") if message is None else fixture("blob.elf")
                p = korvex("elf2romhex", *args, elf, hexname)
                self.assertEqual(p.returncode, 255)
                expected = message or ["failed to extract data from 0x8000037 to 0x8000037"]
                self.assertEqual(p.stdout.splitlines(), expected)
                self.assertFalse([n for n in os.listdir(self.dir) if n.startswith("bad.hex")])


class HelpTest(TempDirTest):
    def test_every_range_command_names_its_elf_input(self):
        for word in ["elf2lod", "elf2bin", "elf2romhex", "mkuimage", "mkappimg", "mksimage"]:
            with self.subTest(word):
                p = korvex(word, "--help")
                self.assertOk(p)
                lines = [" ".join(line.split()) for line in p.stdout.splitlines()]
                self.assertRegex(lines[0], r"^Usage: \S+ \[options\] %s elf \w+$" % word)
                self.assertIn("elf elf file", lines)


def fixture_bin(test, end_symbol):
    """The blob bytes up to a symbol, by objcopy."""
    out = test.path("blob-%s.objcopy" % end_symbol)
    tool("arm-none-eabi-objcopy", "-O", "binary", "--only-section=.text", fixture("blob.elf"), out)
    return out


if __name__ == "__main__":
    unittest.main()
