"""expgen with the real cross compilers, and with a fake one that records
its arguments and standard input."""
import hashlib
import os
import re
import stat
import subprocess
import unittest

from elfimage_support import KORVEX, SOURCE_DIR, TempDirTest, korvex, read, tool, write
import process_watch  # noqa: E402

LIST = b"# comment\nnot a version line, ignored\n@1.1\nmalloc\nabc  # release\n\n"
TAGS = {"abc": 0xba7816bf, "malloc": 0xe3c52ebf}

# Like a compiler, it writes its object where -o says; it notes where it
# runs and the TMPDIR it was given (with what that is there).
FAKE = """#!/bin/sh
printf '%s\\n' "$@" >> "{log}/args"
echo --- >> "{log}/args"
{{ pwd -P; echo "TMPDIR=$TMPDIR"; /usr/bin/stat -c '%F %a' "$TMPDIR"; echo "MARK=$KORVEX_TEST_MARK"; }} >> "{log}/where"
echo --- >> "{log}/where"
/bin/cat >> "{log}/stdin"
echo --- >> "{log}/stdin"
while [ $# -gt 0 ]; do
    if [ "$1" = -o ]; then printf 'object %s\\n' "$2" > "$2"; fi
    shift
done
exit {code}
"""


class ExpgenTest(TempDirTest):
    def run_expgen(self, *args, path=None, listing=LIST):
        write(self.path("api.txt"), listing)
        env = dict(os.environ)
        if path is not None:
            env["PATH"] = path
        # The compiler's objects wait in a folder of their own there.
        env["TMPDIR"] = self.path("tmp")
        # The rest of the environment reaches the compiler as it is.
        env["KORVEX_TEST_MARK"] = "kept \u00e9"
        os.makedirs(env["TMPDIR"], exist_ok=True)
        p = korvex("expgen", *args, "api.txt", cwd=self.dir, env=env)
        self.assertEqual(os.listdir(env["TMPDIR"]), [], "nothing stays in the temporary folder")
        return p

    def fake_compiler(self, name, code=0):
        bindir = self.path("bin")
        os.makedirs(bindir, exist_ok=True)
        script = os.path.join(bindir, name)
        with open(script, "w") as f:
            f.write(FAKE.format(log=self.dir, code=code))
        os.chmod(script, stat.S_IRWXU)
        return bindir

    def recorded(self, name):
        return read(self.path(name)).decode().split("---\n")[:-1]

    def test_arm_objects(self):
        cases = [("7130", "v7E-M", "VFPv4-D16"), ("7120", "v8-M.mainline", "FPv5/FP-D16 for ARMv8"),
                 ("6120", "v7", "VFPv4")]
        for platform, arch, fp in cases:
            with self.subTest(platform):
                p = self.run_expgen("-p", platform, "-e", "exp.o", "-s", "stub.o")
                self.assertOk(p)
                self.assertEqual(p.stdout.splitlines(), ["core export version 1.1, count 2"])
                for obj in ["exp.o", "stub.o"]:
                    attributes = [l.strip() for l in tool("readelf", "-A", self.path(obj)).splitlines()]
                    self.assertIn("Tag_CPU_arch: " + arch, attributes)
                    self.assertIn("Tag_FP_arch: " + fp, attributes)
                attributes = [l.strip() for l in tool("readelf", "-A", self.path("exp.o")).splitlines()]
                self.assertIn("Tag_ABI_VFP_args: VFP registers", attributes)
                exported = tool("nm", self.path("exp.o"))
                for symbol in ["T appImageLoadStub", "D gCoreExportVersion", "r gCoreApiTable", "U malloc",
                               "U abc", "U bsearch"]:
                    self.assertRegex(exported, r"\b" + symbol + r"\n")
                stub = tool("nm", self.path("stub.o"))
                for symbol in ["T abc", "T malloc", "R gAppImageCoreHeader", "U appimg_enter", "U appimg_exit",
                               "U appimg_get_param", "U appimg_set_param"]:
                    self.assertRegex(stub, r"\b" + symbol + r"\n")
                disassembly = tool("arm-none-eabi-objdump", "-d", self.path("stub.o"))
                for name, tag in TAGS.items():
                    block = disassembly.split("<%s>:" % name)[1].split("Disassembly")[0]
                    self.assertIn("ldr.w\tpc, [pc]", block)
                    self.assertIn(".word\t0x%08x" % tag, block)
                # The table in tag order and the version word.
                data = tool("arm-none-eabi-objdump", "-s", "-j", ".rodata", "-j", ".data", self.path("exp.o"))
                self.assertIn("bf1678ba", data)
                self.assertIn("01000100", data)
                self.assertLess(data.index("bf1678ba"), data.index("bf2ec5e3"))

    def test_stubs_linked_after_odd_sized_objects(self):
        # A stub's "ldr.w pc, [pc, #0]" loads from its own address + 4 rounded
        # down to a word: only a word-aligned stub finds its tag there. Linked
        # after 2 bytes of code and 1 byte of constants, every stub and the
        # header must still start on a word.
        write(self.path("pre.s"), b"    .syntax unified\n    .thumb\n    .section .text.pre, \"ax\"\n"
                                  b"    .balign 2\npre:\n    nop\n"
                                  b"    .section .rodata.pre, \"a\"\n    .byte 0x55\n")
        tool("arm-none-eabi-as", "-o", self.path("pre.o"), self.path("pre.s"))
        self.assertOk(self.run_expgen("-p", "7130", "-e", "exp.o", "-s", "stub.o"))
        entries = {"appimg_enter": 0x11, "appimg_exit": 0x21, "appimg_get_param": 0x31, "appimg_set_param": 0x41}
        defsyms = ["--defsym=%s=0x%x" % item for item in entries.items()]
        tool("arm-none-eabi-ld", "-Ttext=0x1000", "-e", "0x1000", *defsyms, "-o", self.path("app.elf"),
             self.path("pre.o"), self.path("stub.o"))

        memory = {}
        for line in tool("arm-none-eabi-objdump", "-s", "-j", ".text", "-j", ".rodata",
                         self.path("app.elf")).splitlines():
            fields = line.strip().split("  ")[0].split()
            if len(fields) >= 2 and all(re.fullmatch(r"[0-9a-f]+", f) for f in fields):
                for i, b in enumerate(bytes.fromhex("".join(fields[1:]))):
                    memory[int(fields[0], 16) + i] = b

        def word(address):
            return int.from_bytes(bytes(memory[address + i] for i in range(4)), "little")

        disassembly = tool("arm-none-eabi-objdump", "-d", self.path("app.elf"))
        symbols = {}
        for line in tool("readelf", "-sW", self.path("app.elf")).splitlines():
            fields = line.split()
            if len(fields) == 8 and fields[0][:-1].isdigit():
                symbols[fields[7]] = int(fields[1], 16)
        for name, tag in TAGS.items():
            with self.subTest(name):
                address = symbols[name] & ~1
                self.assertRegex(disassembly, r"\n\s*%x:\s+f8df f000\s+ldr\.w\tpc, \[pc\]" % address)
                self.assertEqual(word((address + 4) & ~3), tag)
        header = symbols["gAppImageCoreHeader"]
        self.assertEqual(header % 4, 0)
        self.assertEqual([word(header + 4 * i) for i in range(5)], [0x00010001] + list(entries.values()))

    def test_mips_objects(self):
        wrapper_dir = os.path.join(SOURCE_DIR, "tests", "image")
        p = self.run_expgen("-p", "5190", path=wrapper_dir + os.pathsep + os.environ["PATH"])
        self.assertOk(p)
        for obj in ["core_export.o", "core_stub.o"]:
            header = tool("readelf", "-h", self.path(obj))
            self.assertIn("MIPS R3000", header)
            self.assertIn("little endian", header)
        stub = tool("nm", self.path("core_stub.o"))
        self.assertRegex(stub, r"T abc\n")
        self.assertRegex(stub, r"R gAppImageCoreHeader\n")
        self.assertIn("mips16", tool("mips-linux-gnu-objdump", "-d", "-M", "no-aliases", self.path("core_stub.o")).lower()
                      + tool("readelf", "-s", self.path("core_stub.o")).lower())

    def test_fake_compiler_sees_exact_arguments_and_input(self):
        cases = [
            ("7120", "arm-none-eabi-gcc", ["-mcpu=cortex-m33", "-mtune=cortex-m33", "-mthumb", "-mfpu=fpv5-sp-d16",
                                           "-mfloat-abi=hard", "-mno-unaligned-access",
                                           "-fsingle-precision-constant", "-fno-builtin"], "thumb"),
            ("6130", "arm-none-eabi-gcc", ["-mcpu=cortex-a5", "-mtune=generic-armv7-a", "-mthumb",
                                           "-mfpu=neon-vfpv4", "-mfloat-abi=hard", "-mno-unaligned-access",
                                           "-fno-builtin"], "thumb"),
            ("5140", "mips-qvm-elf-gcc", ["-EL", "-fno-builtin", "-msoft-float", "-G0"], "mips16"),
        ]
        for platform, compiler, flags, flavour in cases:
            with self.subTest(platform):
                for f in ["args", "stdin", "where"]:
                    if os.path.exists(self.path(f)):
                        os.remove(self.path(f))
                bindir = self.fake_compiler(compiler)
                p = self.run_expgen("--platform", platform, path=bindir)
                self.assertOk(p)
                calls = self.recorded("args")
                # Each object is made in a folder of the run's own in the
                # temporary folder, the compiler's working folder, and named
                # relative to it; then put in place.
                self.assertEqual(calls, [
                    "\n".join(flags + ["-x", "c", "-O2", "-c", "-o", "export.o", "-"]) + "\n",
                    "\n".join(flags + ["-x", "assembler", "-O2", "-c", "-o", "stub.o", "-"]) + "\n",
                ])
                where = [w.splitlines() for w in self.recorded("where")]
                scratch = where[0][0]
                self.assertEqual(os.path.dirname(scratch), os.path.realpath(self.path("tmp")))
                self.assertRegex(os.path.basename(scratch), r"^korvex-[A-Za-z0-9]{6}$")
                # Its own temporaries go into a private folder inside it,
                # named relative to it; the rest of the environment as it is.
                self.assertEqual(where, [[scratch, "TMPDIR=tmp", "directory 700", "MARK=kept \u00e9"]] * 2)
                self.assertEqual(read(self.path("core_export.o")), b"object export.o\n")
                self.assertEqual(read(self.path("core_stub.o")), b"object stub.o\n")
                source, stubs = self.recorded("stdin")
                self.assertEqual(re.findall(r"^DECLARE_API\((\w+)\);$", source, re.M), ["abc", "malloc"])
                self.assertEqual(re.findall(r"^    \{(0x[0-9a-f]{8}), (\w+)\},$", source, re.M),
                                 [("0xba7816bf", "abc"), ("0xe3c52ebf", "malloc")])
                self.assertTrue(source.endswith("unsigned gCoreExportVersion = 0x00010001;\n"))
                self.assertEqual(re.findall(r"^(\w+):$", stubs, re.M), ["abc", "malloc", "gAppImageCoreHeader"])
                if flavour == "thumb":
                    self.assertTrue(stubs.startswith("    .syntax unified\n    .thumb\n"))
                    self.assertIn("abc:\n    ldr pc, [pc, #0]\n    .word 0xba7816bf\n", stubs)
                else:
                    self.assertIn("    .set mips16\nabc:\n    lw $2, 4\n    jr $2\n    .word 0xba7816bf\n"
                                  "    .end abc\n", stubs)
                self.assertIn("gAppImageCoreHeader:\n    .word 0x00010001\n    .word appimg_enter\n", stubs)

    def test_compiler_failures(self):
        empty = self.path("empty")
        os.makedirs(empty)
        self.assertFails(self.run_expgen("-p", "7130", path=empty), "failed to invoke arm-none-eabi-gcc")
        # A compiler that rejects its input is a failure, and the second run is not started.
        bindir = self.fake_compiler("arm-none-eabi-gcc", code=1)
        self.assertFails(self.run_expgen("-p", "7130", path=bindir), "failed to execute arm-none-eabi-gcc")
        self.assertEqual(len(self.recorded("args")), 1)

    def test_objects_are_read_back_only_as_regular_files(self):
        # What stands where the compiler was to make its object is read only
        # when it is a regular file there: a link is not followed (to a file
        # of someone else's), a FIFO is not waited for.
        write(self.path("secret.txt"), b"not the compiler's")
        rows = [("/bin/ln -s %s" % self.path("secret.txt"), "is a symbolic link, not read"),
                ("/usr/bin/mkfifo", "is a FIFO, not a regular file, not read")]
        for make, message in rows:
            with self.subTest(make):
                bindir = self.path("bin-" + make.split()[0].rsplit("/", 1)[-1])
                os.makedirs(bindir)
                script = os.path.join(bindir, "arm-none-eabi-gcc")
                with open(script, "w") as f:
                    f.write('#!/bin/sh\n/bin/cat > /dev/null\nwhile [ "$1" != -o ]; do shift; done\n'
                            '%s "$2"\n' % make)
                os.chmod(script, stat.S_IRWXU)
                write(self.path("api.txt"), LIST)
                for f in ["e.o", "s.o"]:
                    if os.path.exists(self.path(f)):
                        os.remove(self.path(f))
                tmp = self.path("tmp")
                os.makedirs(tmp, exist_ok=True)
                r, blocked = process_watch.run_watched(
                    [KORVEX, "expgen", "-p", "7130", "-e", "e.o", "-s", "s.o", "api.txt"], "export.o",
                    cwd=self.dir, env={"PATH": bindir, "TMPDIR": tmp})
                self.assertFalse(blocked, "waited at the object's open")
                self.assertEqual(r.rc, 255, r.out)
                self.assertRegex(r.out.splitlines()[-1],
                                 "^%s/korvex-[A-Za-z0-9]{6}/export.o %s$" % (re.escape(tmp), message))
                self.assertFalse(os.path.exists(self.path("e.o")))
                self.assertEqual(os.listdir(tmp), [], "nothing stays in the temporary folder")

    def test_list_errors(self):
        bindir = self.fake_compiler("arm-none-eabi-gcc")
        cases = [
            # The version line is read as sscanf's "@%d.%d" reads it: a
            # refusal where that fails or a part leaves its 16 bits, by file
            # and line.
            (b"@0.0\nabc\n", "api.txt:1: invalid version @0.0, a version above 0.0 expected"),
            (b"@1\nabc\n", "api.txt:1: invalid version @1, @major.minor expected"),
            (b"@x.1\nabc\n", "api.txt:1: invalid major version x, a number expected"),
            (b"@1 .1\nabc\n", "api.txt:1: invalid major version 1 , a number expected"),
            (b"@0x1.1\nabc\n", "api.txt:1: invalid major version 0x1, a number expected"),
            (b"@1h.1\nabc\n", "api.txt:1: invalid major version 1h, a number expected"),
            (b"@1.-1\nabc\n", "api.txt:1: invalid minor version -1, a number from 0 to 65535 expected"),
            (b"@-1.1\nabc\n", "api.txt:1: invalid major version -1, a number from 0 to 65535 expected"),
            (b"@1.\nabc\n", "api.txt:1: invalid minor version , a number expected"),
            (b"@1.beta\nabc\n", "api.txt:1: invalid minor version beta, a number expected"),
            (b"@1.+-1\nabc\n", "api.txt:1: invalid minor version +-1, a number expected"),
            (b"@1.4294967296\nabc\n", "api.txt:1: invalid minor version 4294967296, a number from 0 to 65535 expected"),
            (b"@1.65536\nabc\n", "api.txt:1: invalid minor version 65536, a number from 0 to 65535 expected"),
            (b"@70000.1\nabc\n", "api.txt:1: invalid major version 70000, a number from 0 to 65535 expected"),
            (b"@99999999999999999999.1\nabc\n",
             "api.txt:1: invalid major version 99999999999999999999, a number from 0 to 65535 expected"),
            (b"@1.0\n", "empty export list"),
            (b"# only\n@1.0\n# names\n\n", "empty export list"),
            (b"abc\nmalloc\n", "version is missing"),
            (b"@1.1\ngCoreApiTable\n", "gCoreApiTable is reserved"),
            (b"@1.1\nabc\nfree\nabc\n", "duplicated symbol abc"),
            # Names go into C and assembler text: only identifiers.
            (b"@1.1\nabc\nx; .word 0\n", "invalid symbol name at line 3: x; .word 0"),
            (b"@1.1\nmalloc free\n", "invalid symbol name at line 2: malloc free"),
            (b"@1.1\n9lives\n", "invalid symbol name at line 2: 9lives"),
        ]
        for listing, message in cases:
            with self.subTest(listing):
                self.assertFails(self.run_expgen("-p", "7130", path=bindir, listing=listing), message)
        self.assertFalse(os.path.exists(self.path("args")))
        # The forms sscanf reads: text after the minor ignored, blanks and
        # signs before each part, leading zeros (decimal), the largest parts.
        for listing, version in ((b"@01.010\tbuild 7  # next\nabc\n", "1.10"), (b"@65535.65535\nabc\n", "65535.65535"),
                                 (b"@0.1\nabc\n", "0.1"), (b"@2.3.1\nabc\n", "2.3"), (b"@2.3beta\nabc\n", "2.3"),
                                 (b"@2.3;\nabc\n", "2.3"), (b"# v\n\n@ 2.3\nabc\n", "2.3"),
                                 (b"@+2.\t+3\nabc\n", "2.3"), (b"@-0.3\nabc\n", "0.3"), (b"@1.1O\nabc\n", "1.1")):
            p = self.run_expgen("-p", "7130", path=bindir, listing=listing)
            self.assertOk(p)
            self.assertEqual(p.stdout.splitlines(), ["core export version %s, count 1" % version])
        os.remove(self.path("args"))
        os.remove(self.path("stdin"))
        p = self.run_expgen("-p", "7130", path=bindir, listing=b"@2.3 beta\r\nbsearch\r\n")
        self.assertOk(p)
        self.assertEqual(p.stdout.splitlines(), ["core export version 2.3, count 1"])
        source = self.recorded("stdin")[0]
        self.assertNotIn("DECLARE_API(bsearch);", source)
        tag = int.from_bytes(hashlib.sha256(b"bsearch").digest()[:4], "big")
        self.assertIn("    {0x%08x, bsearch},\n" % tag, source)
        self.assertTrue(source.endswith("gCoreExportVersion = 0x00020003;\n"))

    def test_command_line_checks(self):
        for args in [["-p", "8000"], [], ["-p", "7130", "-e", ""], ["-p", "7130", "-s", ""]]:
            with self.subTest(args):
                p = self.run_expgen(*args)
                self.assertEqual(p.returncode, 255)
                self.assertIn("Generate export and stub", p.stdout)
        self.assertFails(korvex("expgen", "-p", "7130", self.path("missing.txt")),
                         "failed to open %s for read: no such file or directory" % self.path("missing.txt"))

    def test_outputs_never_replace_each_other_or_the_list(self):
        # The compiler replaces its output without a question.
        bindir = self.fake_compiler("arm-none-eabi-gcc")
        os.makedirs(self.path("sub"))
        cases = [
            (["-e", "x.o", "-s", "x.o"], "export and stub are the same file, x.o"),
            (["-e", "x.o", "-s", "sub/../x.o"], "export and stub are the same file, x.o"),
            (["-e", "api.txt"], "output api.txt would replace the export list"),
            (["-s", "./api.txt"], "output ./api.txt would replace the export list"),
        ]
        for args, message in cases:
            with self.subTest(args):
                self.assertFails(self.run_expgen("-p", "7130", *args, path=bindir), message)
                self.assertEqual(read(self.path("api.txt")), LIST)
                self.assertFalse(os.path.exists(self.path("args")))


if __name__ == "__main__":
    unittest.main()
