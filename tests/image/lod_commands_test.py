"""bin2lod, lod2bin and lodmerge: numbers, round trips and merge rules."""
import os
import random
import struct
import unittest

from elfimage_support import TempDirTest, korvex, lod_lines, lod_packets, lod_words_sum, read, write


def lod_text(params, packets):
    lines = ["#$%s=%s" % kv for kv in params]
    for address, words in packets:
        lines.append("@%08x" % address)
        lines += ["%08x" % w for w in words]
    checksum = sum(w for _, words in packets for w in words) & 0xFFFFFFFF
    return ("\n".join(lines) + "\n#checksum=%08x\n" % checksum).encode()


class Bin2lodTest(TempDirTest):
    def test_round_trips(self):
        rng = random.Random(7)
        cases = [
            # size, base, padded size (flash window chunks are padded to 4 KiB)
            (4096 * 3 + 256, 0x1000, 4096 * 3 + 256),
            (6000, 0x08000000, 8192),
            (0x10000 + 4, 0x08010000, 0x11000),
            (40, 0xFFFFFFD8, 40),
        ]
        for size, base, padded in cases:
            with self.subTest(size=size, base=hex(base)):
                data = bytes(rng.getrandbits(8) for _ in range(size))
                src, lod, back = self.path("in.bin"), self.path("x.lod"), self.path("back.bin")
                write(src, data)
                self.assertOk(korvex("bin2lod", "--base", hex(base), src, lod))
                lines = lod_lines(lod)
                self.assertEqual(lines[-1], "#checksum=%08x" % lod_words_sum(lines))
                self.assertOk(korvex("lod2bin", lod, back))
                self.assertEqual(read(back), data + b"\xff" * (padded - size))

    def test_word_padding_and_empty_input(self):
        src, lod = self.path("ten.bin"), self.path("ten.lod")
        write(src, bytes(range(10)))
        p = korvex("bin2lod", "--base", "0x100", src, lod)
        self.assertOk(p)
        self.assertEqual(p.stdout.splitlines(), ["padding binary 2 bytes, for word align"])
        self.assertEqual(lod_lines(lod), ["@00000100", "03020100", "07060504", "ffff0908", "#checksum=0a070f0c"])

        # An empty file would make a lod of no word, which every lod reader
        # refuses: it is refused here, and the lod there stays as it was.
        write(src, b"")
        p = korvex("bin2lod", "--base", "0", src, lod)
        self.assertEqual(p.returncode, 255)
        self.assertEqual(p.stdout.splitlines(), [src + " is empty: no word to write, and a lod of none is refused by "
                                                 "every lod reader"])
        self.assertEqual(lod_lines(lod), ["@00000100", "03020100", "07060504", "ffff0908", "#checksum=0a070f0c"])

    def test_uppercase(self):
        src, lod = self.path("u.bin"), self.path("u.lod")
        write(src, struct.pack("<I", 0xABCDEF12))
        self.assertOk(korvex("bin2lod", "--uppercase", "--base", "0xabc0", src, lod))
        self.assertEqual(lod_lines(lod), ["@0000ABC0", "ABCDEF12", "#checksum=ABCDEF12"])

    def test_failures(self):
        src = self.path("s.bin")
        write(src, b"1234")
        p = korvex("bin2lod", src, self.path("o.lod"))
        self.assertEqual(p.returncode, 255)
        self.assertIn("Convert .bin to .lod", p.stdout)
        p = korvex("bin2lod", "--base", "0x1002", src, self.path("o.lod"))
        self.assertEqual((p.returncode, p.stdout.splitlines()),
                         (255, ["invalid --base 0x1002, a multiple of 4 expected",
                                "invalid base address, must be 4 bytes aligned"]))
        self.assertFails(korvex("bin2lod", "--base", "0", self.path("missing"), self.path("o.lod")),
                         "failed to open file for read: %s: no such file or directory" % self.path("missing"))
        # An address that is no number is not taken as 0.
        self.assertFails(korvex("bin2lod", "--base", "0x8000_0000", src, self.path("o.lod")),
                         "invalid --base 0x8000_0000, a number expected")
        self.assertFalse(os.path.exists(self.path("o.lod")))

    def test_packet_past_the_address_space_is_refused(self):
        # The top word of the address space may be filled, not one word more;
        # a device as input is read no further than what fits.
        cases = [
            ("one word too many", 44, 0xFFFFFFD8),
            ("far too many", 0x10000, 0xFFFF0004),
            ("padding would not fit", 13, 0xFFFFFFF4),
            ("endless input", "/dev/zero", 0xFFFFF000),
        ]
        for what, size, base in cases:
            with self.subTest(what):
                src = size
                if not isinstance(size, str):
                    src = self.path("in.bin")
                    write(src, b"\x5a" * size)
                out = self.path("o.lod")
                p = korvex("bin2lod", "--base", hex(base), src, out)
                self.assertEqual((p.returncode, p.stdout.splitlines()[-1:]), (255, ["lod packet runs past 0xffffffff"]))
                self.assertFalse(os.path.exists(out))


    def test_lod_past_the_readers_bound_is_told(self):
        # A lod reader takes 512 MiB of text: 29 bytes and 9 a word here. A
        # larger lod is still written (other readers may take it), with a
        # warning; one that fits is not. Written into /dev/null, as the text
        # is all that counts.
        words = ((512 << 20) - 29) // 9
        cases = [
            ("fits", words * 4, []),
            ("one word more", words * 4 + 4,
             ["/dev/null is %d bytes, more than the 536870912 bytes a lod file is read to: lod2bin, lodmerge "
              "and fotacreate2 --lod refuse it" % (29 + 9 * (words + 1))]),
        ]
        for what, size, said in cases:
            with self.subTest(what):
                src = self.path("big.bin")
                with open(src, "wb") as f:
                    f.truncate(size)
                p = korvex("bin2lod", "--base", "0", src, "/dev/null")
                self.assertOk(p)
                self.assertEqual(p.stdout.splitlines(), said)


class Lod2binTest(TempDirTest):
    def test_cases(self):
        cases = [
            ("adjacent packets join", [(0x10, [1, 2]), (0x18, [3])], 0, None),
            # What is wrong, by file and place, then the command's own line.
            ("gap", [(0x10, [1]), (0x20, [2])], 255,
             ["{lod}: @00000020: a gap of 0xc bytes after the words that end at 0x00000014, one run of words expected",
              "multiple packets exist in lod file"]),
            ("no packet", [], 255, ["{lod} holds no word: a lod of one run of words expected", "invalid lod file"]),
        ]
        for what, packets, code, message in cases:
            with self.subTest(what):
                lod, out = self.path("in.lod"), self.path("out.bin")
                write(lod, lod_text([("P", "1")], packets))
                p = korvex("lod2bin", lod, out)
                self.assertEqual(p.returncode, code, p.stdout)
                if message:
                    self.assertEqual(p.stdout.splitlines(), [line.format(lod=lod) for line in message])
                else:
                    self.assertEqual(read(out), struct.pack("<3I", 1, 2, 3))

    def test_words_past_the_address_space_are_refused(self):
        lod, out = self.path("in.lod"), self.path("out.bin")
        write(lod, lod_text([], [(0xFFFFFFF8, [1, 2, 3])]))
        p = korvex("lod2bin", lod, out)
        self.assertEqual(p.returncode, 255)
        # Named by the file and the line of the word that does not fit.
        self.assertEqual(p.stdout.splitlines(), [lod + ":4: lod packet runs past 0xffffffff", "failed to load lod file"])
        self.assertFalse(os.path.exists(out))

    def test_unreadable_input(self):
        missing = self.path("missing.lod")
        p = korvex("lod2bin", missing, self.path("o.bin"))
        self.assertEqual(p.returncode, 255)
        self.assertEqual(p.stdout.splitlines(), ['failed to open "%s" for read: no such file or directory' % missing,
                                                 "failed to load lod file"])


class LodmergeTest(TempDirTest):
    def merge(self, *args, inputs):
        names = []
        for i, (params, packets) in enumerate(inputs):
            names.append(self.path("in%d.lod" % i))
            write(names[-1], lod_text(params, packets))
        out = self.path("merged.lod")
        p = korvex("lodmerge", *args, out, *names)
        return p, out

    def test_first_input_wins_parameters(self):
        p, out = self.merge(inputs=[([("A", "first"), ("B", "b")], [(0x0, [1])]),
                                    ([("A", "second"), ("C", "c")], [(0x4, [2])])])
        self.assertOk(p)
        self.assertEqual(lod_lines(out), ["#$A=first", "#$B=b", "#$C=c", "@00000000", "00000001", "00000002",
                                          "#checksum=00000003"])

    def test_alignment_fill(self):
        words = list(range(0x600))   # 0x1800 bytes
        for args, fill in [([], 0xFFFFFFFF), (["--padding", "0"], 0), (["--padding", "7"], 0xFFFFFFFF)]:
            with self.subTest(args):
                p, out = self.merge("--align", "0x1000", *args, inputs=[([], [(0x10000, words)])])
                self.assertOk(p)
                packets = lod_packets(lod_lines(out))
                self.assertEqual(packets, {0x10000: struct.pack("<%dI" % 0x800, *(words + [fill] * 0x200))})

    def test_absurd_alignment_is_refused_like_a_packet(self):
        p, out = self.merge("--align", "0x80000000", inputs=[([], [(0x10000, [1] * 0x600)])])
        self.assertOk(p)
        self.assertEqual(p.stdout.splitlines(), ["lod padding of 0x7fffe800 bytes at 0x11800 is too large"])
        self.assertEqual(lod_packets(lod_lines(out)), {0x10000: struct.pack("<I", 1) * 0x600})

    def test_fill_never_wraps_to_address_zero(self):
        # The packet ends at the top of the address space: its fill has no room.
        p, out = self.merge("--align", "0x10", inputs=[([], [(0x100, [7]), (0xFFFFFFF8, [1, 2])])])
        self.assertOk(p)
        self.assertEqual(p.stdout.splitlines(), ["lod packet runs past 0xffffffff"])
        self.assertEqual(lod_packets(lod_lines(out)), {0x100: struct.pack("<I", 7) + b"\xff" * 12,
                                                       0xFFFFFFF8: struct.pack("<2I", 1, 2)})

    def test_no_code_is_dropped(self):
        # Two inputs that claim the same bytes fail the merge, naming both
        # and the bytes; fill never takes the place of a packet that starts
        # inside its alignment block, from the same input or a later one.
        boot = [0xB0000000 + i for i in range(0x2000)]   # 32 KiB
        app = [0xA0000000 + i for i in range(0x4000)]    # 64 KiB
        rows = [
            ("overlapping boot and application", [], [([], [(0x08000000, boot)]), ([], [(0x08007000, app)])],
             ["lod packet overlap at 0x08007000-0x08007fff, in {0} and in {1}"], None),
            ("packets that overlap in one input", [], [([], [(0x100, [1, 2, 3]), (0x108, [9, 9])])],
             ["lod packet overlap at 0x00000108-0x0000010b, twice in {0}"], None),
            ("a later input inside an earlier one", [], [([], [(0x100, [1, 2])]), ([], [(0x104, [9, 9]), (0x200, [3])])],
             ["lod packet overlap at 0x00000104-0x00000107, in {0} and in {1}"], None),
            ("an address the image refuses", [], [([], [(0x0, [1])]), ([], [(0x102, [2])])],
             ["lod packet address should be word aligned", "lod packet at 0x00000102 of {1} refused"], None),
            ("a later input inside the fill block", ["--align", "0x1000"], [([], [(0x0, [1] * 0x10)]),
                                                                          ([], [(0x100, [2] * 0x20)])],
             [], {0x0: [1] * 0x10 + [0xFFFFFFFF] * 0x30 + [2] * 0x20 + [0xFFFFFFFF] * 0x3E0}),
            ("the same input inside the fill block", ["--align", "0x1000", "--padding", "0"],
             [([], [(0x0, [1] * 0x10), (0x100, [2] * 0x20)])],
             [], {0x0: [1] * 0x10 + [0] * 0x30 + [2] * 0x20 + [0] * 0x3E0}),
        ]
        for what, args, inputs, messages, words in rows:
            with self.subTest(what):
                p, out = self.merge(*args, inputs=inputs)
                names = [self.path("in%d.lod" % i) for i in range(len(inputs))]
                self.assertEqual(p.stdout.splitlines(), [m.format(*names) for m in messages])
                if words is None:
                    self.assertEqual(p.returncode, 255)
                    self.assertFalse(os.path.exists(out))
                else:
                    self.assertOk(p)
                    self.assertEqual(lod_packets(lod_lines(out)),
                                     {a: struct.pack("<%dI" % len(w), *w) for a, w in words.items()})
                    os.remove(out)

    def test_boot_sector_handling(self):
        magic = 0xD9EF0045
        inputs = [([("BOOT_SECTOR", "0x1000")], [(0x1000, [1, 2])]),
                  ([("BOOT_SECTOR", "0x80002000")], [(0x2000, [3, 4])])]
        cases = [
            ([], "0x1000", [1, 2, magic, 4]),
            (["--bootmagic-all"], None, [magic, 2, magic, 4]),
            (["--bootmagic-none"], "0x1000", [1, 2, 3, 4]),
            (["--bootmagic-all", "--bootmagic-none"], "0x1000", [1, 2, 3, 4]),
        ]
        for args, boot, words in cases:
            with self.subTest(args):
                p, out = self.merge(*args, inputs=inputs)
                self.assertOk(p)
                lines = lod_lines(out)
                params = [l for l in lines if l.startswith("#$")]
                self.assertEqual(params, ["#$BOOT_SECTOR=" + boot] if boot else [])
                self.assertEqual(lod_packets(lines), {0x1000: struct.pack("<2I", *words[:2]),
                                                      0x2000: struct.pack("<2I", *words[2:])})
                self.assertEqual(lines[-1], "#checksum=%08x" % lod_words_sum(lines))

    def test_uppercase_and_failures(self):
        p, out = self.merge("--uppercase", inputs=[([], [(0xABC0, [0xDEADBEEF])])])
        self.assertOk(p)
        self.assertEqual(lod_lines(out), ["@0000ABC0", "DEADBEEF", "#checksum=DEADBEEF"])

        bad = self.path("bad.lod")
        write(bad, b"#$A=1=2\n")
        out = self.path("never.lod")
        p = korvex("lodmerge", out, self.path("in0.lod"), bad)
        self.assertEqual(p.returncode, 255)
        self.assertEqual(p.stdout.splitlines(), [bad + ':1: #$A: a second "=", #$NAME=VALUE expected', "invalid line 1",
                                                 "failed to load lod file"])
        self.assertFalse(os.path.exists(out))

        p = korvex("lodmerge", out)
        self.assertEqual(p.returncode, 255)
        self.assertIn("Merge multiple lod files.", p.stdout)

        # Values that are no number are refused, not read as 0.
        for args, message in [(["--align", "4k"], "invalid --align 4k, a number expected"),
                              (["--padding", "ff"], "invalid --padding ff, a number expected")]:
            with self.subTest(args):
                p = korvex("lodmerge", *args, out, self.path("in0.lod"))
                self.assertFails(p, message)
                self.assertFalse(os.path.exists(out))

    def test_help_states_the_defaults(self):
        help_text = " ".join(korvex("lodmerge", "--help").stdout.split())
        self.assertIn("--padding <padding> fill of the alignment padding: 0 for 0x00, 1 for 0xff (default)", help_text)
        self.assertIn("--bootmagic-none is specified", help_text)
        merged, out = self.merge("--align", "8", inputs=[([], [(0x0, [1])])])
        self.assertOk(merged)
        self.assertEqual(lod_packets(lod_lines(out)), {0: struct.pack("<2I", 1, 0xFFFFFFFF)})


class LodNumbersTest(TempDirTest):
    """A typo in a number of a lod, or a word edited after its checksum was
    written, fails every command that reads the lod, naming the file, the
    line and the field (or both sums), and nothing is written."""

    def test_typos_and_edits_are_refused_by_every_reader(self):
        good = lod_text([("BOOT_SECTOR", "0x10000")], [(0x10000, [0x11111111] * 1024)]).decode()
        rows = [
            ("letter in a word", good.replace("11111111", "5555555G", 1), "{0}:3: invalid word 5555555G, a number expected"),
            ("word past 32 bits", good.replace("11111111", "111111111", 1),
             "{0}:3: invalid word 111111111, a 32-bit number expected"),
            ("h after a word", good.replace("11111111", "11111111h", 1), "{0}:3: invalid word 11111111h, a number expected"),
            ("comment after a word", good.replace("11111111", "11111111 # one", 1),
             "{0}:3: invalid word 11111111 # one, a number expected"),
            ("comment line", good.replace("@00010000", "# image\n@00010000"),
             "{0}:2: invalid word # image, a number expected"),
            ("0x alone", good.replace("11111111", "0x", 1), "{0}:3: invalid word 0x, a number expected"),
            ("blank inside a word", good.replace("11111111", "1111 1111", 1),
             "{0}:3: invalid word 1111 1111, a number expected"),
            ("letter in an address", good.replace("@00010000", "@0001000G"),
             "{0}:2: invalid address 0001000G, a number expected"),
            ("empty address", good.replace("@00010000", "@"), "{0}:2: invalid address , a number expected"),
            ("letter in the boot sector", good.replace("0x10000", "0x1000O"),
             "{0}:1: invalid BOOT_SECTOR 0x1000O, a number expected"),
            ("word edited after the checksum", good.replace("11111111", "11111112", 1),
             "{0}:1027: bad checksum 44444400, the words sum to 44444401"),
            ("checksum with a remark", good.replace("#checksum=44444400", "#checksum=44444400 ok"),
             "{0}:1027: invalid checksum 44444400 ok, a number expected"),
            ("letter in the checksum", good.replace("#checksum=44444400", "#checksum=4444440O"),
             "{0}:1027: invalid checksum 4444440O, a number expected"),
        ]
        sound = self.path("sound.lod")
        write(sound, good.encode())
        bad, out = self.path("bad.lod"), self.path("out")
        # Each command with the bad lod, and the line it adds of its own.
        commands = [
            (["lod2bin", bad, out], "failed to load lod file"),
            (["lodmerge", out, sound, bad], "failed to load lod file"),
            (["fotacreate1", bad, sound, out], "failed to load old image: " + bad),
            (["fotacreate1", sound, bad, out], "failed to load new image: " + bad),
            (["fotacreate2", "--lod", "%s,%s,0x1000,0" % (sound, bad), out], "failed to load new image: " + bad),
        ]
        for what, text, message in rows:
            write(bad, text.encode())
            for args, then in commands:
                with self.subTest(what=what, command=args[0]):
                    p = korvex(*args)
                    self.assertEqual(p.returncode, 255, p.stdout)
                    self.assertEqual(p.stdout.splitlines()[:2], [message.format(bad), then])
                    self.assertFalse(os.path.exists(out))

    def test_forms_the_writers_and_the_format_give_are_read(self):
        # Upper- and lower-case digits, CR LF, short words, leading zeros,
        # blanks around the boot sector's number, and no checksum at all.
        text = ("#$BOOT_SECTOR = x\r\n#$BOOT_SECTOR= 0X10000 \r\n@00010000\r\nAbCdEf01\r\nff\r\n"
                "000000002\r\n#checksum=ABCDF002\r\n@0001000c\n00000001\n")
        lod, out = self.path("forms.lod"), self.path("forms.bin")
        write(lod, text.encode())
        self.assertOk(korvex("lod2bin", lod, out))
        self.assertEqual(read(out), struct.pack("<4I", 0xABCDEF01, 0xFF, 2, 1))
        merged = self.path("merged.lod")
        self.assertOk(korvex("lodmerge", "--bootmagic-all", merged, lod))
        lines = lod_lines(merged)
        self.assertEqual(lines[0], "#$BOOT_SECTOR = x")
        self.assertEqual(lines[-1], "#checksum=%08x" % lod_words_sum(lines))
        self.assertEqual(lod_packets(lines), {0x10000: struct.pack("<4I", 0xD9EF0045, 0xFF, 2, 1)})

    def test_forms_base_16_conversion_reads_are_read_as_before(self):
        # A 0x prefix and a '+' on words, addresses and checksums, blanks
        # after '@' and '=', a sign on the boot sector: each file reads to
        # the image of the same file without them.
        good = lod_text([("BOOT_SECTOR", "0x10000")], [(0x10000, [0x11111111, 0x22222222, 0x33333333])]).decode()
        sound, want = self.path("sound.lod"), self.path("sound.bin")
        write(sound, good.encode())
        self.assertOk(korvex("lod2bin", sound, want))
        self.assertOk(korvex("lodmerge", self.path("sound-merged.lod"), sound))
        rows = [
            ("0x before a word", good.replace("11111111", "0x11111111", 1)),
            ("0X and a sign before a word", good.replace("22222222", "+0X22222222", 1)),
            ("0x before the address", good.replace("@00010000", "@0x00010000")),
            ("blank after the @", good.replace("@00010000", "@ 00010000")),
            ("0x before the checksum", good.replace("#checksum=", "#checksum=0x")),
            ("blank and sign before the checksum", good.replace("#checksum=", "#checksum= +")),
            ("sign and tab around the boot sector", good.replace("=0x10000", "=\t+0x10000")),
            ("empty checksum", good.replace("#checksum=66666666", "#checksum=")),
        ]
        for what, text in rows:
            with self.subTest(what):
                self.assertNotEqual(text, good)
                lod, out, merged = self.path("form.lod"), self.path("form.bin"), self.path("form-merged.lod")
                write(lod, text.encode())
                self.assertOk(korvex("lod2bin", lod, out))
                self.assertEqual(read(out), read(want))
                self.assertOk(korvex("lodmerge", merged, lod))
                self.assertEqual(lod_packets(lod_lines(merged)), lod_packets(lod_lines(self.path("sound-merged.lod"))))

    def test_lods_joined_whole_read(self):
        # Two lod files joined with cat: the second checksum is the sum of
        # the second file's words; a sum of every word before it is as good.
        first = lod_text([], [(0x100, [1, 2])]).decode()
        second = lod_text([], [(0x200, [3, 4])]).decode()
        joined, out = self.path("joined.lod"), self.path("joined.bin")
        write(joined, (first + second).encode())
        self.assertOk(korvex("lodmerge", self.path("m.lod"), joined))
        self.assertEqual(lod_packets(lod_lines(self.path("m.lod"))),
                         {0x100: struct.pack("<2I", 1, 2), 0x200: struct.pack("<2I", 3, 4)})
        total = first + second.replace("#checksum=00000007", "#checksum=0000000a")
        write(joined, total.encode())
        self.assertOk(korvex("lodmerge", out, joined))
        # Neither sum: refused, naming both.
        write(joined, (first + second.replace("#checksum=00000007", "#checksum=00000008")).encode())
        p = korvex("lodmerge", out + "2", joined)
        self.assertEqual(p.returncode, 255)
        self.assertEqual(p.stdout.splitlines()[0], "%s:8: bad checksum 00000008, the words sum to 0000000a, "
                                                   "00000007 since the previous checksum" % joined)
        self.assertFalse(os.path.exists(out + "2"))

    def test_what_the_writers_write_reads_back(self):
        src, lod, merged, back = self.path("in.bin"), self.path("in.lod"), self.path("m.lod"), self.path("back.bin")
        data = bytes(random.Random(3).getrandbits(8) for _ in range(6000))
        write(src, data)
        for args in (["--uppercase"], []):
            with self.subTest(args):
                self.assertOk(korvex("bin2lod", *args, "--base", "0x08000000", src, lod))
                self.assertOk(korvex("lodmerge", *args, "--align", "0x10000", merged, lod))
                self.assertOk(korvex("lod2bin", merged, back))
                self.assertEqual(read(back), data + b"\xff" * (0x10000 - len(data)))

    def test_alignment_that_would_cut_a_word(self):
        # A fill is align - size % align bytes: any alignment but 0, 1, 2 or
        # a multiple of 4 could need part of a word. Refused before any
        # input is read.
        out = self.path("never.lod")
        for value in ["6", "3", "0x1002", "4097"]:
            with self.subTest(value):
                p = korvex("lodmerge", "--align", value, out, self.path("missing.lod"))
                self.assertEqual((p.returncode, p.stdout.splitlines()),
                                 (255, ["invalid --align %s, 0, 1, 2 or a multiple of 4 expected" % value]))
                self.assertFalse(os.path.exists(out))
        lod = self.path("one.lod")
        write(lod, lod_text([], [(0x100, [1])]))
        for value, words in [("0", [1]), ("1", [1]), ("2", [1]), ("12", [1, 0xFFFFFFFF, 0xFFFFFFFF])]:
            with self.subTest(value):
                p = korvex("lodmerge", "--align", value, out, lod)
                self.assertOk(p)
                self.assertEqual(p.stdout, "")
                self.assertEqual(lod_packets(lod_lines(out)), {0x100: struct.pack("<%dI" % len(words), *words)})


if __name__ == "__main__":
    unittest.main()
