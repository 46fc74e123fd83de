"""A failure says what went wrong before the command's own line, and the
README lists every form of message the tools print.

The table gives, for each case, the command, the lines its output starts
with (the reason first, then the command's own lines; None: a line of the
reader's own, not checked here), its exit code and the file that must not
be made. The README check reads the exit-code and message bullets of
"What you need to know" from README.md itself: each form listed there is
printed by one case below, each form the cases print is listed, and each
command that exits 0 on a check it shows as failed is named there."""
import os
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "package"))
from korvex_test import BUILD_DIR, SOURCE_DIR, Checker, Scratch, run  # noqa: E402
import nv_gen  # noqa: E402
import pacgen  # noqa: E402

c = Checker()
scratch = Scratch()
T = scratch.dir
path = scratch.path
write = scratch.write
read = scratch.read
HELP = "Usage: "   # a line that starts so: the command's help follows
NOENT = "no such file or directory"
BLOB = os.path.join(BUILD_DIR, "fixtures", "elf", "blob.elf")


# ---- inputs ------------------------------------------------------------------

write("a.bin", b"abcd")
write("empty.bin", b"")
write("ram.bin", bytes(range(0x40, 0x80)))
write("ram.cmm", b"DATA.LOAD.BINARY ram.bin 0x20000000 /NOCLEAR\n")
# A binary file given as a lod: one field of 18 KB, no line end.
write("binary.lod", b"\x7fELF" + b"Z" * (18 * 1024 - 4))
# An ELF header of the 64-bit class.
write("e64.elf", b"\x7fELF\x02\x01\x01" + bytes(9) + struct.pack("<HHIQQQIHHHHHH", 1, 62, 1, 0, 0, 0, 0, 64, 0,
                                                                    0, 64, 0, 0))
# Flash images of either version, one the other command reads.
write("config.txt", b"speed=9600\n")
for version in (1, 2):
    write("fbd%d.json" % version, (
        '{"type": "FBD%d", "offset": "0", "size": "0x40000", "erase_block": "0x10000", "logic_block": "0x200", '
        '"partiton": [{"offset": "0", "plain_file": [{"file": "etc/config.txt", "local_file": "%s"}]}]}'
        % (version, path("config.txt"))).encode())
    r = run("fbdevgen", path("fbd%d.json" % version), path("flash%d.bin" % version))
    c.check(r.rc == 0, "fbdevgen of version %d" % version, r)
write("gone.json", ('{"type": "FBD2", "offset": "0", "size": "0x40000", "erase_block": "0x10000", '
                    '"logic_block": "0x200", "partiton": [{"offset": "0", "plain_file": '
                    '[{"file": "f", "local_file": "%s"}]}]}' % path("nofile.txt")).encode())
# An NV project whose CHAR holds a value past it, and a value file past a SHORT.
calib = nv_gen.Item("calib", nv_gen.STRUCT, nvid=5, children=[nv_gen.Item("offset", nv_gen.CHAR, 0x1FF),
                                                                nv_gen.Item("gain", nv_gen.SHORT, 0x10)])
module = nv_gen.module_text("radio", [calib])
CONTENT_LINE = module[:module.index(b"ITEM_CONTENT = 0x1ff")].count(b"\n") + 1
write("radio.nvm", module)
write("radio.prj", nv_gen.project_text(["radio.nvm"]))
write("g.nv", b"radio\\calib\\gain=0x12345\n")
write("audio.nvm", nv_gen.module_text("audio", [nv_gen.Item("volume", nv_gen.LONG, 7, nvid=6)]))
write("audio.prj", nv_gen.project_text(["audio.nvm"]))
# Packages: one whose XML names an entry it lacks, one of another magic.
BOOT = {"ID": "BOOT", "Name": "boot.bin", "Version": "1", "data": b"B" * 16}
lacking = b"<BMAConfig><SchemeList><Scheme><File><ID>APP</ID></File></Scheme></SchemeList></BMAConfig>"
write("lacking.pac", pacgen.build([BOOT, {"ID": "", "Name": "demo.xml", "data": lacking, "Flag": 2}],
                                  header={"ProdName": "demo"}))
write("magic.pac", pacgen.patch(pacgen.build([BOOT]), pacgen.H, "magic", 0x12345678))
# Hardware descriptions: an instance of no module, fields that share bits;
# a tweak whose list is given as a string.
write("chip.xml", b'<chip>\n<archive relative="regs/uart.xml">\n<module name="uart">\n'
      b'<reg name="ctrl"><bits name="baud" pos="15:8"/>\n<bits name="en" pos="0"/></reg>\n</module>\n'
      b'<instance name="u0" type="uart" address="0x1000"/>\n</archive>\n</chip>\n')
write("uartx.xml", read("chip.xml").replace(b'type="uart"', b'type="uartx"'))
write("overlap.xml", read("chip.xml").replace(b'pos="0"', b'pos="8"'))
write("shape.json", b'{"module_remove": "uart.ctrl"}')

# (what, arguments, exit code, the first lines of the output, the file that must not be made)
CASES = [
    # ---- the command line
    ("a wrong number of arguments", ["nvextract", "--id", "1", path("a.bin"), path("a.bin")], 255,
     ["nvextract takes 1 argument, 2 given", HELP], None),
    ("too few of a list", ["nvprjdump"], 255, ["nvprjdump takes at least 1 argument, 0 given", HELP], None),
    ("sffsdump with neither geometry", ["sffsdump", path("flash2.bin"), path("sd")], 255,
     ["missing option --flash or --blocksize", HELP], "sd"),
    ("sffsdump with both geometries", ["sffsdump", "--flash", "0,0x40000,0x10000,0x200", "--blocksize", "500",
                                       path("flash2.bin"), path("sd")], 255,
     ["--flash and --blocksize given, one of them expected", HELP], "sd"),
    ("lodmerge --align 3", ["lodmerge", "--align", "3", path("m.lod"), path("binary.lod")], 255,
     ["invalid --align 3, 0, 1, 2 or a multiple of 4 expected"], "m.lod"),
    # ---- the reason before the command's line
    ("memdump of size 0", ["memdump", "--cmm", path("ram.cmm"), "0x20000000", "0", path("d.bin")], 255,
     ["size 0 dumps nothing, a multiple of 4 above 0 expected", "failed to dump memory"], "d.bin"),
    ("memdump from an unaligned start", ["memdump", "--cmm", path("ram.cmm"), "0x20000002", "0x8", path("d.bin")],
     255, ["address 0x20000002 is not a multiple of 4", "dump failed at 0x20000002/0x8 arrived 0x0",
           "failed to dump memory"], "d.bin"),
    ("lzmare2 of an empty file", ["lzmare2", path("empty.bin"), path("e.lz")], 255,
     [path("empty.bin") + " is empty: nothing to compress", "lzmar compress failed"], "e.lz"),
    ("fbdevdump1 of a version-2 image", ["fbdevdump1", path("flash2.bin"), path("l.bin")], 255,
     [path("flash2.bin") + " is a version-2 flash image (FBD2, physical blocks of 0x200 bytes): fbdevdump2 reads"
      " it, given its geometry start,size,eb_size,0x200", None, "failed to load flash block device image"], "l.bin"),
    ("fbdevdump2 of a version-1 image", ["fbdevdump2", "0,0x40000,0x10000,0x200", path("flash1.bin"), path("l.bin")],
     255, [path("flash1.bin") + " holds no valid erase block (0 of 4)",
           path("flash1.bin") + " is a version-1 flash image (FBD1): fbdevdump1 reads it",
           "failed to load flash block device image"], "l.bin"),
    ("a geometry of one physical block an erase block",
     ["fbdevdump2", "0,0x40000,0x10000,0x10000", path("flash2.bin"), path("l.bin")], 255,
     ["invalid flash geometry 0x0,0x40000,0x10000,0x10000: at least 2 erase blocks of at least 2 physical blocks "
      "expected", "failed to load flash block device image"], "l.bin"),
    ("elf2bin of a 64-bit ELF", ["elf2bin", path("e64.elf"), path("x.bin")], 255,
     [path("e64.elf") + " is a 64-bit ELF file, a 32-bit one expected", "failed to get ehdr"], "x.bin"),
    ("a binary file given as a lod", ["lod2bin", path("binary.lod"), path("x.bin")], 255,
     [path("binary.lod") + ":1: invalid word \\x7fELF" + "Z" * 28 + "... (18432 characters), a number expected",
      "failed to load lod file"], "x.bin"),
    # ---- the causes of reads that failed
    ("pacinfo of no file", ["pacinfo", path("nofile.pac")], 255,
     ["failed to open for read: %s: %s" % (path("nofile.pac"), NOENT), "failed to parse pac file"], None),
    ("fbdevgen's local file missing", ["fbdevgen", path("gone.json"), path("g.bin")], 255,
     ["failed to open for read: %s: %s" % (path("nofile.txt"), NOENT), None], "g.bin"),
    ("lodmerge of no file", ["lodmerge", path("m.lod"), path("nofile.lod")], 255,
     ['failed to open "%s" for read: %s' % (path("nofile.lod"), NOENT), "failed to load lod file"], "m.lod"),
    ("fotacreate2 --lod of no file", ["fotacreate2", "--lod", "%s,%s,0x1000,0" % (path("nofile.lod"),
                                                                                   path("binary.lod")), path("f.pack")],
     255, ['failed to open "%s" for read: %s' % (path("nofile.lod"), NOENT),
           "failed to load old image: " + path("nofile.lod")], "f.pack"),
    ("elf2bin of no file", ["elf2bin", path("nofile.elf"), path("x.bin")], 255,
     ["failed to open %s for read: %s" % (path("nofile.elf"), NOENT)], "x.bin"),
    ("a read that fails after the open", ["lcrc", "/proc/self/mem"], 255,
     ["failed to read /proc/self/mem: input/output error"], None),
    # ---- packages: the file, the place and what was wrong
    ("a package naming an entry it lacks", ["pacinfo", path("lacking.pac")], 255,
     [path("lacking.pac") + ": demo.xml:1:41: File ID APP names no entry of the package", "failed to parse pac file"],
     None),
    ("a package of another magic", ["pacdump", path("magic.pac"), path("pd")], 255,
     [path("magic.pac") + ": offset 2116: magic 0x12345678, 0xfffafffa expected", "invalid pac magic",
      "failed to parse pac file"], "pd"),
    # ---- hardware descriptions: the file, the line and what was wrong
    ("a description naming a module it lacks", ["hwcgen", path("uartx.xml"), path("hx")], 255,
     [path("uartx.xml") + ":7: instance u0: type uartx names no module that ends before it",
      "type attribute is invalid, line 7"], "hx"),
    # ---- told, and the run goes on
    ("a tweak key of another shape", ["hwcgen", "--tweak", path("shape.json"), path("chip.xml"), path("hs")], 0,
     [path("shape.json") + ": module_remove: a list of paths expected, ignored"], None),
    ("bit fields that overlap", ["hwsvdgen", path("overlap.xml"), path("chip.svd")], 0,
     [path("overlap.xml") + ":5: bits en [8] overlaps bits baud [15:8] (line 4) in reg ctrl: the header and the SVD "
      "take fields to be apart"], None),
    ("nvprjdump asked for nothing", ["nvprjdump", path("audio.prj")], 0,
     ["nothing written: no --out-bin, --out-nv or --out-prj given"], None),
    ("a module value past its CHAR", ["nvprjdump", "--out-bin", path("m.bin"), path("radio.prj")], 0,
     ["%s:%d: value 0x1ff of CHAR offset cut to 0xff" % (path("radio.nvm"), CONTENT_LINE),
      "char value 0x1ff overflow at line %d" % CONTENT_LINE], None),
    ("a value file's value past its SHORT", ["nvprjdump", "--out-bin", path("g.bin"), path("radio.prj"),
                                              path("g.nv")], 0,
     ["%s:%d: value 0x1ff of CHAR offset cut to 0xff" % (path("radio.nvm"), CONTENT_LINE), None,
      "%s:1: value 0x12345 of SHORT radio\\calib\\gain cut to 0x2345" % path("g.nv")], None),
]


def starts(got, lines):
    return len(got) >= len(lines) and all(
        want is None or (got[i].startswith(want) if want == HELP else got[i] == want) for i, want in enumerate(lines))


outputs = {}
for what, args, rc, lines, absent in CASES:
    r = run(*args)
    outputs[what] = r
    c.check(r.rc == rc and starts(r.out.splitlines(), lines), what, r)
    if absent:
        c.check(not os.path.exists(path(absent)), what + ": nothing written")

# The values cut are the ones kept: the image takes the low bytes.
for name, data in (("m.bin", b"\xff\x00\x10\x00"), ("g.bin", b"\xff\x00\x45\x23")):
    items = dict(nv_gen.parse_nv_bin(read(name))[1]) if os.path.exists(path(name)) else {}
    c.check(items.get(5) == data, "%s holds the cut values" % name, items)

# ---- what exits 0 on a check it shows as failed --------------------------------

# Each made from the ELF fixture, with its last byte changed: its data check
# fails, and the info command lists it and exits 0.
SHOWN = {}
for word, make in (("uimageinfo", ["mkuimage"]), ("appimginfo", ["mkappimg", "--start", "app_start", "--end",
                                                                  "app_end"]), ("simageinfo", ["mksimage"])):
    image = path(word + ".img")
    r = run(*make, BLOB, image)
    if not c.check(r.rc == 0, word + ": made", r):
        continue
    data = bytearray(read(word + ".img"))
    data[-1] ^= 0xFF
    write(word + ".img", bytes(data))
    r = run(word, image)
    SHOWN[word] = r
    c.check(r.rc == 0 and re.search(r"\bfailed$", r.out, re.M) is not None, word + " shows a failed check, 0", r)

# ---- the README's lines ---------------------------------------------------------

with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
    readme = f.read()
section = readme.split("## What you need to know", 1)[1].split("\n## ", 1)[0]
bullets = [" ".join(b.split()) for b in re.split(r"\n- ", section)]
exit_line = next((b for b in bullets if b.startswith("Exit codes:")), "")
message_line = next((b for b in bullets if b.startswith("Messages ")), "")
c.check(exit_line and message_line, "README: the exit-code and message bullets", (exit_line, message_line))

# Every command the README says exits 0 on a shown failure is one shown so
# here, and each shown so is named there.
named = set(re.findall(r"`(\w+info)`", exit_line))
c.check(named == set(SHOWN), "README: the commands that exit 0 on a failed check", (named, sorted(SHOWN)))
c.check("nvextract takes 1 argument, 2 given" in exit_line, "README: the count is named in the exit-code line",
        exit_line)

# The forms: each a text with <placeholders>, which stand for any text.
# Which case prints each form (a form of the README that no case prints,
# or a case's form the README lacks, fails).
FORMS = {
    "<file>:<line>: <what>": "a binary file given as a lod",
    "<file>: <entry>:<line>:<column>: <what>": "a package naming an entry it lacks",
    "<file>: offset <n>: <what>": "a package of another magic",
    "<file>: <key>: <what>": "a tweak key of another shape",
    "failed to open <path> for read: <cause>": "elf2bin of no file",
    "failed to open for read: <path>: <cause>": "pacinfo of no file",
    'failed to open "<path>" for read: <cause>': "lodmerge of no file",
    "failed to read <path>: <cause>": "a read that fails after the open",
    "<path> is larger than <n> bytes": "larger",
    "failed to open <path> for write: <cause>": "unwritable",
    "failed to write <path>: <cause>": "full",
    "missing option --<name>": "sffsdump with neither geometry",
    "invalid --<name> <value>, <what> expected": "lodmerge --align 3",
    "<word> takes <count>, <n> given": "a wrong number of arguments",
    "unknown command <word>": "unknown",
    "<file>:<line>: value <v> of <type> <item> cut to <w>": "a module value past its CHAR",
}
# The forms no case of the table prints.
with open(path("big.lod"), "wb") as f:
    f.truncate((512 << 20) + 1)
outputs["larger"] = run("lod2bin", path("big.lod"), path("x.bin"))
outputs["unwritable"] = run("elf2bin", BLOB, path("no/such/x.bin"))
outputs["full"] = run("bin2lod", "--base", "0", path("a.bin"), "/dev/full")
outputs["unknown"] = run("nosuchword")

listed = re.findall(r"`([^`]*<[^`]*)`", message_line)
c.check(sorted(listed) == sorted(FORMS), "README: the message forms are the ones printed here",
        (sorted(set(listed) - set(FORMS)), sorted(set(FORMS) - set(listed))))
for form, case in FORMS.items():
    pattern = re.compile("".join(".+" if part.startswith("<") else re.escape(part)
                                 for part in re.split(r"(<[^>]+>)", form)))
    r = outputs.get(case)
    c.check(r is not None and any(pattern.fullmatch(line) for line in r.out.splitlines()),
            "form %s, printed by %s" % (form, case), r)

c.finish()
