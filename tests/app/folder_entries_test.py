"""Commands that write named entries into a folder never follow what is
already there: a symbolic link planted under an entry's name (pointing at a
file outside, or dangling) is refused with "<entry> is not a regular file",
the file outside stays as it was and nothing is created where a dangling link
points. A regular file of that name is simply replaced, unless the user may
not write it: a read-only entry is kept, as a read-only named output is.
Every command fails when an entry was not written; pacdump still writes the
other entries.
Entry names up to the file system's limit of 255 bytes are written (their
temporary names fit too)."""
import os
import shutil
import stat
import struct
import subprocess
import sys
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "package"))
import korvex_test  # noqa: E402
import nv_gen  # noqa: E402
import pacgen  # noqa: E402

ELF = os.path.join(korvex_test.BUILD_DIR, "fixtures", "elf", "thumb.elf")
CHIP_XML = os.path.join(HERE, "..", "hwdesc", "fixtures", "chip.xml")
# The user the read-only cases run as when the tests run as root, whom file
# permissions don't stop.
OTHER_USER = "65534"


def bscore(regions):
    body = b"".join(struct.pack("<IIII", 2, len(data) + 16, 0xDEADBEEF, address) + data
                    for address, data in regions)
    return b"BSCR" + struct.pack("<II", 12 + len(body), zlib.crc32(body)) + body


class CannotRun(Exception):
    """What keeps a group from running here: it is reported as skipped."""


class FolderEntriesTest(korvex_test.TempDirTest):
    # The read-only cases run as another user, in this folder.
    reachable_by_others = True

    def runner_for_read_only(self):
        """A function that runs korvex so that file permissions stop it. As
        root, that is another user through setpriv, running a copy of the
        program from this test's folder: the checkout may lie below a folder
        that user cannot enter (a home folder of mode 0700). Raises
        CannotRun when that user cannot reach the folder either."""
        if os.geteuid() != 0:
            return lambda args, cwd=None: korvex_test.run(*args, cwd=cwd, timeout=60)
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            raise CannotRun("running as root and setpriv (util-linux) is not installed")
        os.chmod(self.dir, 0o755)
        program = self.path("bin", "korvex")
        os.makedirs(os.path.dirname(program))
        shutil.copy(korvex_test.KORVEX, program)
        os.chmod(os.path.dirname(program), 0o755)
        os.chmod(program, 0o755)
        drop = [setpriv, "--reuid=" + OTHER_USER, "--regid=" + OTHER_USER, "--clear-groups"]

        def run(args, cwd=None):
            p = subprocess.run(drop + [program] + args, capture_output=True, timeout=60, cwd=cwd)
            return korvex_test.Result(p.returncode, p.stdout.decode("utf-8", "replace"),
                                      p.stderr.decode("utf-8", "replace"))

        # The user reads a file of the folder: some kernels start a program
        # below a closed folder all the same.
        probe = run(["lcrc", program])
        if probe.rc != 0:
            raise CannotRun("user %s cannot run %s (is a folder above %s closed to others? TMPDIR picks "
                            "another place):\n%r" % (OTHER_USER, program, self.dir, probe))
        return run

    def commands(self):
        """Word, arguments with the folder's name {dir}, inputs that go into the
        folder, whether the command runs inside the folder, and whether it goes
        on after a refused entry (and fails at the end all the same)."""
        pac = self.write("in.pac", pacgen.build([
            {"ID": "A", "Name": "a.bin", "data": b"A" * 64},
            {"ID": "B", "Name": "b.bin", "data": b"B" * 64}]))
        nv = self.write("nv.bin", nv_gen.nv_bin([(1, b"one!"), (2, b"two!")]))
        # bscinfo writes beside the crash file.
        bsc = {"c.bsc": bscore([(0x20000000, b"abcd"), (0x30000000, b"efgh")])}
        with open(ELF, "rb") as f:
            elf = self.write("thumb.elf", f.read())
        return (
            ("sectdump", ["sectdump", elf, "{dir}"], {}, False, False),
            ("pacdump", ["pacdump", pac, "{dir}"], {}, False, True),
            ("nvextract", ["nvextract", "--all", nv], {}, True, False),
            ("hwcgen", ["hwcgen", CHIP_XML, "{dir}"], {}, False, False),
            ("bscinfo", ["bscinfo", "{dir}/c.bsc"], bsc, False, False),
        )

    def run_in(self, args, folder, inputs, inside):
        os.makedirs(folder, exist_ok=True)
        for name, data in inputs.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        return korvex_test.run(*[a.format(dir=folder) for a in args], cwd=folder if inside else None, timeout=60)

    def test_planted_links_are_refused(self):
        for word, args, inputs, inside, goes_on in self.commands():
            reference = self.path(word, "reference")
            r = self.run_in(args, reference, inputs, inside)
            self.assertEqual(r.rc, 0, r)
            entries = sorted(set(os.listdir(reference)) - set(inputs))
            self.assertGreaterEqual(len(entries), 2, (word, entries))
            first = entries[0]

            for kind in ("link to a file outside", "dangling link", "regular file"):
                with self.subTest(word, kind=kind):
                    folder = self.path(word, kind.replace(" ", "_"))
                    os.makedirs(folder)
                    victim = self.write(os.path.join(word, kind.replace(" ", "_") + ".victim"), b"keep me")
                    planted = os.path.join(folder, first)
                    if kind == "link to a file outside":
                        os.symlink(victim, planted)
                    elif kind == "dangling link":
                        os.symlink(victim + ".new", planted)
                    else:
                        with open(planted, "wb") as f:
                            f.write(b"old")
                    r = self.run_in(args, folder, inputs, inside)
                    with open(victim, "rb") as f:
                        self.assertEqual(f.read(), b"keep me")
                    self.assertFalse(os.path.exists(victim + ".new"))
                    if kind == "regular file":
                        self.assertEqual(r.rc, 0, r)
                        with open(planted, "rb") as f, open(os.path.join(reference, first), "rb") as g:
                            self.assertEqual(f.read(), g.read())
                        continue
                    self.assertTrue(os.path.islink(planted))
                    self.assertIn("%s is not a regular file" % (first if inside else planted), r.out.splitlines(), r)
                    self.assertEqual(r.rc, 255, r)
                    if goes_on:
                        # The other entries are still written.
                        self.assertEqual(sorted(set(os.listdir(folder)) - set(inputs)), entries)


    def test_read_only_entries_are_kept(self):
        # hwcgen's headers already kept theirs; the others replaced them.
        try:
            as_user = self.runner_for_read_only()
        except CannotRun as why:
            self.skipTest(str(why))
        for word, args, inputs, inside, goes_on in self.commands():
            if word == "hwcgen":
                continue
            with self.subTest(word):
                reference = self.path(word, "reference")
                r = self.run_in(args, reference, inputs, inside)
                self.assertEqual(r.rc, 0, r)
                entries = sorted(set(os.listdir(reference)) - set(inputs))
                first = entries[0]
                folder = self.path(word, "read_only")
                os.makedirs(folder)
                for name, data in inputs.items():
                    with open(os.path.join(folder, name), "wb") as f:
                        f.write(data)
                kept = os.path.join(folder, first)
                with open(kept, "wb") as f:
                    f.write(b"old")
                os.chmod(kept, 0o444)
                for d in (self.path(word), folder):
                    os.chmod(d, 0o777)
                r = as_user([a.format(dir=folder) for a in args], cwd=folder if inside else None)
                with open(kept, "rb") as f:
                    self.assertEqual(f.read(), b"old")
                self.assertEqual(stat.S_IMODE(os.lstat(kept).st_mode), 0o444)
                # Named as the command names its entries (by path, or bscinfo by
                # name), with the system's cause.
                told = ("failed to open %s for write: permission denied" % n for n in (first, kept))
                self.assertTrue(any(line in told for line in r.out.splitlines()), r)
                self.assertEqual(r.rc, 255, r)
                if goes_on:
                    self.assertEqual(sorted(os.listdir(folder)), sorted(os.listdir(reference)))
                self.assertEqual(sorted(n for n in os.listdir(folder) if n.startswith(".")), [], "no temporary left")

    def test_names_up_to_the_limit(self):
        def pacdump(length):
            name = "n" * (length - 4) + ".bin"
            pac = self.write("long%d.pac" % length, pacgen.build([
                {"ID": "A", "Name": name, "data": b"A" * 64}, {"ID": "B", "Name": "b.bin", "data": b"B" * 64}]))
            return ["pacdump", pac, "{out}"], sorted([name, "b.bin"])

        def hwcgen(length):
            archive = "h" * (length - 2)   # the header is the archive's name and ".h"
            xml = self.write("long.xml", ('<chip name="c"><archive relative="regs/%s.xml"><var name="A" value="1"/>'
                                          '</archive><archive relative="regs/b.xml"><var name="B" value="2"/>'
                                          '</archive></chip>' % archive).encode())
            return ["hwcgen", xml, "{out}"], sorted(["b.h", archive + ".h"])

        def nvprjdump(length):
            module = "m" * (length - 4) + ".nvm"
            self.write(module, nv_gen.module_text("radio", [nv_gen.Item("mode", nv_gen.SHORT, 3, nvid=0x101)]))
            self.write("p.prj", nv_gen.project_text([module]))
            return ["nvprjdump", self.path("p.prj"), "--out-prj", "{out}/n.prj"], sorted([module, "n.prj"])

        for make, length in ((pacdump, 248), (pacdump, 251), (pacdump, 255), (hwcgen, 255), (nvprjdump, 255)):
            with self.subTest(make.__name__, length=length):
                args, want = make(length)
                out = self.path("%s%d" % (make.__name__, length))
                os.makedirs(out)
                r = korvex_test.run(*[a.format(out=out) for a in args], timeout=60)
                self.assertEqual((r.rc, r.out), (0, ""))
                self.assertEqual(sorted(os.listdir(out)), want)


groups = korvex_test.Groups()
checker = korvex_test.Checker()
groups.unittest_group("links", checker, "FolderEntriesTest.test_planted_links_are_refused")
groups.unittest_group("names", checker, "FolderEntriesTest.test_names_up_to_the_limit")
# Its own group, so that a machine where it cannot run reports it skipped.
groups.unittest_group("read-only", checker, "FolderEntriesTest.test_read_only_entries_are_kept")


if __name__ == "__main__":
    groups.main(checker)
