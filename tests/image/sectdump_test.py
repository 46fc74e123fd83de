"""sectdump files against objcopy --only-section, and unsafe section names."""
import os
import re
import unittest

from elfimage_support import TempDirTest, fixture, korvex, read, tool, write


def loaded_sections(elf):
    """Allocated PROGBITS sections of non-zero size, by readelf."""
    names = []
    for line in tool("readelf", "-S", "-W", elf).splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+PROGBITS\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\s+(\S*A\S*)\s", line)
        if m and int(m.group(2), 16) > 0:
            names.append(m.group(1))
    return names


class SectdumpTest(TempDirTest):
    def test_files_equal_objcopy(self):
        for name, objcopy in [("thumb.elf", "arm-none-eabi-objcopy"), ("mips.elf", "mips-linux-gnu-objcopy")]:
            with self.subTest(name):
                out = self.path(name, "deep", "er")
                self.assertOk(korvex("sectdump", fixture(name), out))
                sections = loaded_sections(fixture(name))
                self.assertTrue(sections)
                self.assertEqual(sorted(os.listdir(out)), sorted("bin" + s for s in sections))
                for section in sections:
                    ref = self.path(name + section + ".ref")
                    tool(objcopy, "-O", "binary", "--only-section=" + section, fixture(name), ref)
                    self.assertEqual(read(os.path.join(out, "bin" + section)), read(ref), section)

    def test_names_that_leave_the_folder_are_refused(self):
        out = self.path("out")
        p = korvex("sectdump", fixture("evil.elf"), out)
        self.assertFails(p, fixture("evil.elf") + ": section ../evil: no plain file name, it would leave the folder")
        # Nothing is written, not even the folder.
        self.assertEqual(sorted(os.listdir(self.dir)), [])

    def test_no_loaded_sections(self):
        out = self.path("none")
        self.assertOk(korvex("sectdump", fixture("nosect.elf"), out))
        self.assertEqual(os.listdir(out), [])

    def test_unwritable_folder(self):
        blocker = self.path("file")
        write(blocker, b"x")
        p = korvex("sectdump", fixture("thumb.elf"), blocker)
        self.assertFails(p, "failed to open %s/bin.text for write: not a directory" % blocker)


if __name__ == "__main__":
    unittest.main()
