"""Commands that write numbered pieces (lzmare3's "out.000", elf2romhex's
"hex.0") refuse, before writing anything, when a higher-numbered piece of an
earlier run is there: a reader joining the pieces would take it for one of
this run's."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import korvex_test  # noqa: E402
import lzmar_data  # noqa: E402
from elfimage_support import fixture  # noqa: E402

ROMHEX = ["elf2romhex", "--start", "blob_start", "--end", "blob_6000"]


class NumberedPiecesTest(korvex_test.TempDirTest):
    def files(self):
        return {n: self.read(n) for n in sorted(os.listdir(self.dir))}

    def test_an_earlier_runs_later_pieces_are_refused(self):
        small, large = lzmar_data.firmware(100000), lzmar_data.firmware(300000)
        self.write("small.bin", small)
        self.write("large.bin", large)
        elf = fixture("blob.elf")
        rows = [
            # what, the earlier run (None: files written by hand), the run, the piece named
            ("lzmare3 after a longer run", ["lzmare3", "65536", self.path("large.bin"), self.path("out")],
             {}, ["lzmare3", "65536", self.path("small.bin"), self.path("out")], "out.002"),
            ("lzmare3, a later piece behind a gap", None, {"out.000": b"x", "out.007": b"y"},
             ["lzmare3", "65536", self.path("small.bin"), self.path("out")], "out.007"),
            ("elf2romhex after a run of more blocks", ROMHEX + ["--size", "0x800,0x800,0x800,0x800", elf,
                                                               self.path("rom")],
             {}, ROMHEX + ["--size", "0x1000,4096", elf, self.path("rom")], "rom.2"),
            ("elf2romhex, a later block behind a gap", None, {"rom.0": b"x", "rom.12": b"y"},
             ROMHEX + ["--size", "0x1000,4096", elf, self.path("rom")], "rom.12"),
        ]
        for what, earlier, made, args, later in rows:
            with self.subTest(what):
                for name in os.listdir(self.dir):
                    if name.startswith(("out", "rom")):
                        os.remove(self.path(name))
                if earlier:
                    self.assertEqual(korvex_test.run(*earlier).rc, 0)
                for name, data in made.items():
                    self.write(name, data)
                before = self.files()
                r = korvex_test.run(*args)
                self.assertEqual((r.rc, r.out), (255, "%s is left from an earlier run, remove it first\n"
                                                  % self.path(later)))
                self.assertEqual(self.files(), before, "nothing written")

        # The earlier run stays whole, as the refusal leaves it.
        self.assertEqual(korvex_test.run("lzmare3", "65536", self.path("large.bin"), self.path("out")).rc, 0)
        self.assertEqual(korvex_test.run("lzmare3", "65536", self.path("small.bin"), self.path("out")).rc, 255)
        self.assertEqual(korvex_test.run("lzmard3", self.path("out"), self.path("back")).rc, 0)
        self.assertEqual(self.read("back"), large)

    def test_no_earlier_piece_above_this_runs_last(self):
        # Rebuilding into the same name is the normal case: pieces this run
        # writes again, and names that are no piece of the pattern, are fine.
        small = self.write("small.bin", lzmar_data.firmware(100000))
        self.write("out.2", b"not %03d")
        self.write("out.0002", b"not %03d")
        self.write("rom.02", b"not %d")
        for _ in range(2):
            self.assertEqual(korvex_test.run("lzmare3", "65536", small, self.path("out")).rc, 0)
            r = korvex_test.run(*ROMHEX, "--size", "0x1000,4096", fixture("blob.elf"), self.path("rom"))
            self.assertEqual((r.rc, r.out), (0, ""))
        self.assertEqual(korvex_test.run("lzmard3", self.path("out"), self.path("back")).rc, 0)
        self.assertEqual(self.read("back"), self.read("small.bin"))


if __name__ == "__main__":
    import unittest
    unittest.main()
