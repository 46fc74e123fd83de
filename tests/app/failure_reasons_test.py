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
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "package"))
from korvex_test import BUILD_DIR, KORVEX, Checker, Result, Scratch, installed, run  # noqa: E402
import nv_gen  # noqa: E402
import pacgen  # noqa: E402
import readme_forms  # noqa: E402
import sffs_ref  # noqa: E402

c = Checker()
scratch = Scratch()
T = scratch.dir
path = scratch.path
write = scratch.write
read = scratch.read
HELP = "Usage: "   # a line that starts so: the command's help follows
NOENT = "no such file or directory"
ELF_DIR = os.path.join(BUILD_DIR, "fixtures", "elf")
BLOB = os.path.join(ELF_DIR, "blob.elf")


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

# Empty inputs of every kind.
for name in ("empty.lz", "empty.bsc", "empty.prf", "empty.pack", "empty.lod", "empty.img", "empty.txt",
             "empty.000"):
    write(name, b"")
write("nowords.lod", b"#checksum=00000000\n")
write("gap.lod", b"@80000000\n00000001\n@80000010\n00000002\n#checksum=00000003\n")
write("boot.lod", b"#$BOOT_SECTOR\n@80000000\n00000001\n#checksum=00000001\n")
write("app.bin", bytes(range(256)) * 64)


# ELF files of one fault each, patched from a sound one.
def elf_patched(name, patch):
    elf = bytearray(read_fixture("thumb.elf"))
    u32 = lambda at: struct.unpack_from("<I", elf, at)[0]  # noqa: E731
    u16 = lambda at: struct.unpack_from("<H", elf, at)[0]  # noqa: E731
    shdr = lambda i: u32(0x20) + i * u16(0x2E)  # noqa: E731
    strtab = u32(shdr(u16(0x32)) + 16)
    names = {bytes(elf[strtab + u32(shdr(i)):].split(b"\0", 1)[0]): i for i in range(u16(0x30))}
    patch(elf, lambda at, v: struct.pack_into("<I", elf, at, v), shdr, names, u32(0x1C))
    write(name, bytes(elf))


def read_fixture(name):
    with open(os.path.join(ELF_DIR, name), "rb") as f:
        return f.read()


elf_patched("badname.elf", lambda e, put, shdr, names, phoff: put(shdr(names[b".text"]), 0x7FFFFFFF))
elf_patched("past.elf", lambda e, put, shdr, names, phoff: put(shdr(names[b".text"]) + 16, 0xFFFFFF00))
elf_patched("phdr.elf", lambda e, put, shdr, names, phoff: put(phoff + 4, len(e)))
elf_patched("symname.elf", lambda e, put, shdr, names, phoff: put(shdr(names[b".symtab"]) + 24, 0))
THUMB = os.path.join(ELF_DIR, "thumb.elf")
TWIN = os.path.join(ELF_DIR, "twin.elf")
# A package holding two entries of one name.
write("dup.pac", pacgen.build([{"ID": "A", "Name": "app.bin", "data": b"one"}, BOOT,
                               {"ID": "C", "Name": "app.bin", "data": b"two"}]))
write("boot.pac", pacgen.build([BOOT]))
write("diff.xml", b'<pacdiff>\n<pacflash id="BOOT" method="frobnicate"/>\n</pacdiff>\n')
# A file system of directories 33 deep, one more than a path may hold.
fs = sffs_ref.Writer(512, 64)
chain = [fs.add_dir("d%d" % i) for i in range(33)]
for i, n in enumerate(chain):
    fs.set_dir(n, "d%d" % i, chain[i + 1:i + 2])
fs.root_children = chain[:1]
write("deep.sffs", fs.image())
# cmmgen's settings beside the program, and the folders it is given.
program = installed(path("app"), b'<?xml version="1.0"?>\n<bsdump><profile name="7120">\n'
                                  b'<region title="ram" base="0x80000000" size="0x100"/>\n'
                                  b'<cpu sw="7120" name="m33" elf="fw.elf"/>\n</profile></bsdump>\n')[0]
os.makedirs(path("emptydir"))
write("others/notes.txt", b"no region file here\n")
# Keys and images for the signing commands.
for key in ("root", "debug"):
    r = run("skeygen", "--type", "ec", "--curve", "secp256r1", path(key + ".pem"), path(key + ".pub"))
    c.check(r.rc == 0, "skeygen " + key, r)
r = run("mksimage", "--start", "app_start", "--end", "app_end", BLOB, path("u.img"))
c.check(r.rc == 0, "mksimage", r)
SIGN = ["ssign", "--debug_pub", path("debug.pub"), path("root.pem"), path("root.pub"), "1"]
write("signed.img", b"an earlier output")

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
    # The right line only, no geometry the version-1 reader would make of it.
    ("fbdevdump1 of a version-2 image", ["fbdevdump1", path("flash2.bin"), path("l.bin")], 255,
     [path("flash2.bin") + " is a version-2 flash image (FBD2, physical blocks of 0x200 bytes): fbdevdump2 reads"
      " it, given its geometry start,size,eb_size,0x200", "failed to load flash block device image"], "l.bin"),
    ("sffsdump --flash of a version-1 image", ["sffsdump", "--flash", "0,0x40000,0x10000,0x200", path("flash1.bin"),
                                               path("sd")], 255,
     [path("flash1.bin") + " holds no valid erase block (0 of 4)",
      path("flash1.bin") + " is a version-1 flash image (FBD1): fbdevdump1 reads it, then sffsdump --blocksize 0x200 "
      "its logical image", "failed to load flash block device image", "failed to load SFFS image"], "sd"),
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
    # ---- empty inputs: the file, and that it is empty, before the command's line
    ("lzmard2 of an empty file", ["lzmard2", path("empty.lz"), path("x")], 255,
     [path("empty.lz") + " is empty: an lzmar stream expected", "lzmar decompress failed"], "x"),
    ("lzmard3 of an empty piece", ["lzmard3", path("empty"), path("x")], 255,
     [path("empty.000") + " is empty: an lzmar stream expected", "lzmar decompress failed"], "x"),
    ("bscinfo of an empty file", ["bscinfo", path("empty.bsc")], 255,
     [path("empty.bsc") + " is empty: a bscore file of a 12-byte header and its sections expected",
      "failed to generate cmm script"], None),
    ("bin2prf of an empty file", ["bin2prf", path("empty.prf"), path("x")], 255,
     [path("empty.prf") + " is empty: raw profile words of 4 bytes expected", "failed to convert profile"], "x"),
    ("fotainfo of an empty file", ["fotainfo", path("empty.pack")], 255,
     [path("empty.pack") + " is empty: a FOTA pack (QVMOTA01 or QVMOTA02) expected", "invalid fota pack"], None),
    ("lod2bin of an empty file", ["lod2bin", path("empty.lod"), path("x")], 255,
     [path("empty.lod") + " is empty: a lod of one run of words expected", "invalid lod file"], "x"),
    ("fbdevdump1 of an empty file", ["fbdevdump1", path("empty.img"), path("x")], 255,
     [path("empty.img") + " is empty: a version-1 flash image's header of 0x20 bytes expected", "file is too small",
      "failed to load flash block device image"], "x"),
    ("fbdevdump2 of an empty file", ["fbdevdump2", "0,0x40000,0x10000,0x200", path("empty.img"), path("x")], 255,
     [path("empty.img") + " is empty: a flash image of at least 2 erase blocks of 0x20000 bytes expected",
      "file is too small", "failed to load flash block device image"], "x"),
    ("sffsdump of an empty file", ["sffsdump", "--flash", "0,0x40000,0x10000,0x200", path("empty.img"), path("sd")],
     255, [path("empty.img") + " is empty: a flash image of at least 2 erase blocks of 0x20000 bytes expected",
           "file is too small", "failed to load flash block device image", "failed to load SFFS image"], "sd"),
    ("simageinfo of an empty file", ["simageinfo", path("empty.img")], 255,
     [path("empty.img") + " is empty: a simage of at least 256 bytes expected", "simage is too short"], None),
    ("sclearsign of an empty file", ["sclearsign", "--keycert", path("empty.img"), path("x")], 255,
     [path("empty.img") + " is empty: a simage of at least 256 bytes expected", "simage is too short"], "x"),
    ("expgen of an empty list", ["expgen", "-p", "7120", path("empty.txt")], 255,
     [path("empty.txt") + " is empty: an export list of a version line (@1.1) and names expected",
      "version is missing"], "core_export.o"),
    # ---- writers that refuse what every reader would refuse
    ("bin2lod of an empty file", ["bin2lod", "--base", "0", path("empty.bin"), path("x.lod")], 255,
     [path("empty.bin") + " is empty: no word to write, and a lod of none is refused by every lod reader"], "x.lod"),
    ("lodmerge of an empty lod", ["lodmerge", path("x.lod"), path("empty.lod")], 255,
     [path("empty.lod") + " is empty: nothing to merge", "failed to load lod file"], "x.lod"),
    ("lodmerge of a lod of no word", ["lodmerge", path("x.lod"), path("nowords.lod")], 255,
     [path("nowords.lod") + " holds no word: nothing to merge", "failed to load lod file"], "x.lod"),
    # ---- malformed inputs: the file and the place
    ("lod2bin of a lod of no word", ["lod2bin", path("nowords.lod"), path("x")], 255,
     [path("nowords.lod") + " holds no word: a lod of one run of words expected", "invalid lod file"], "x"),
    ("lod2bin of a lod with a gap", ["lod2bin", path("gap.lod"), path("x")], 255,
     [path("gap.lod") + ": @80000010: a gap of 0xc bytes after the words that end at 0x80000004, one run of words "
      "expected", "multiple packets exist in lod file"], "x"),
    ("a lod parameter without =", ["lod2bin", path("boot.lod"), path("x")], 255,
     [path("boot.lod") + ':1: #$BOOT_SECTOR: no "=", #$NAME=VALUE expected', "invalid line 1",
      "failed to load lod file"], "x"),
    ("an ELF section name outside its table", ["elf2bin", path("badname.elf"), path("x")], 255,
     [path("badname.elf") + ": section 1: its name at 2147483647 lies outside the section name table (section 16)",
      "failed to get section name"], "x"),
    ("an ELF section past the end", ["elf2bin", path("past.elf"), path("x")], 255,
     [path("past.elf") + ": offset 4294967040: section .text (36 bytes) runs past the end of the file (%d bytes)"
     % os.path.getsize(path("past.elf"))],
     "x"),
    ("an ELF segment past the end", ["elf2bin", path("phdr.elf"), path("x")], 255,
     [path("phdr.elf") + ": offset %d: phdr 0 (56 bytes) runs past the end of the file (%d bytes)"
      % ((os.path.getsize(path("phdr.elf")),) * 2)], "x"),
    ("an ELF symbol name outside its table", ["elf2bin", path("symname.elf"), path("x")], 255,
     [path("symname.elf") + ": symbol 0: its name at 0 lies outside the string table (section 0)",
      "failed to get sym name"], "x"),
    ("an ELF without the start symbol", ["elf2bin", "--start", "nosuch", THUMB, path("x")], 255,
     [THUMB + ": nosuch: no such symbol in its symbol table (--start)", "failed to find symbol, nosuch"], "x"),
    ("sectdump of two sections of one name", ["sectdump", TWIN, path("sd")], 255,
     [TWIN + ": sections 1 and 2 are both named .text: %s/bin.text would hold both" % path("sd")], "sd"),
    ("pacdump of two entries of one name", ["pacdump", path("dup.pac"), path("pd")], 255,
     [path("dup.pac") + ": entries #0 and #2 are both named app.bin: %s/app.bin would hold both" % path("pd")],
     "pd"),
    ("sffsdump of directories too deep", ["sffsdump", "--blocksize", "512", path("deep.sffs"), path("sd")], 255,
     [path("deep.sffs") + ": block 33: an entry of " + "/".join("d%d" % i for i in range(32)) +
      " nested deeper than 32 levels", "directory nesting too deep", "failed to load SFFS image"], "sd"),
    ("a pac diff method of no kind", ["fotacreate2", "--single-pac", "%s,%s" % (path("boot.pac"), path("diff.xml")),
                                      path("f.pack")], 255,
     [path("diff.xml") + ":2:40: invalid pacflash method frobnicate, diff, replace or ignore expected",
      "invalid patch method: frobnicate"], "f.pack"),
    # ---- folders cmmgen is given
    ("cmmgen of no folder", [program, "cmmgen", "--profile", "7120", path("nofile")], 255,
     ["failed to open %s for read: %s" % (path("nofile"), NOENT), "no bin files under directory",
      "failed to generate cmm script"], None),
    ("cmmgen of a file", [program, "cmmgen", "--profile", "7120", path("a.bin")], 255,
     ["failed to open %s for read: not a directory" % path("a.bin"), "no bin files under directory",
      "failed to generate cmm script"], None),
    ("cmmgen of an empty folder", [program, "cmmgen", "--profile", "7120", path("emptydir")], 255,
     [path("emptydir") + " is empty: region files, each named by its base in 8 hexadecimal digits and .bin "
      "(80000000.bin), expected", "no bin files under directory", "failed to generate cmm script"], None),
    ("cmmgen of a folder of other files", [program, "cmmgen", "--profile", "7120", path("others")], 255,
     [path("others") + " holds no region file: a file named by its base in 8 hexadecimal digits and .bin "
      "(80000000.bin) expected", "no bin files under directory", "failed to generate cmm script"], None),
    # ---- what is expected, said
    ("lzmare3 of a piece size of no whole blocks", ["lzmare3", "4096", path("app.bin"), path("p")], 255,
     ["invalid filesize 4096, a multiple of the block size 65536 up to 0x7fffffff expected",
      "invalid file block size and block size"], "p.000"),
    ("nvprjdump of an input of no known ending", ["nvprjdump", "--out-bin", path("o"), path("nofile.x")], 255,
     ["invalid input %s, a name ending in .prj (a project), .nv (values) or .bin (an nv.bin) expected"
      % path("nofile.x"), "invalid input " + path("nofile.x")], "o"),
    ("bin2lod of an unaligned base", ["bin2lod", "--base", "0x1002", path("a.bin"), path("x.lod")], 255,
     ["invalid --base 0x1002, a multiple of 4 expected", "invalid base address, must be 4 bytes aligned"], "x.lod"),
    ("elf2romhex --padding in hexadecimal", ["elf2romhex", "--padding", "0x10", THUMB, path("x")], 255,
     ["invalid --padding 0x10, a number expected", "invalid padding"], "x"),
    ("lodmerge --padding in hexadecimal", ["lodmerge", "--padding", "0x10", path("x.lod"), path("gap.lod")], 255,
     ["invalid --padding 0x10, a number expected"], "x.lod"),
    # ---- outputs
    ("bin2lod of no file", ["bin2lod", "--base", "0", path("nofile.bin"), path("x.lod")], 255,
     ["failed to open file for read: %s: %s" % (path("nofile.bin"), NOENT)], "x.lod"),
    ("hwcgen into a file", ["hwcgen", path("chip.xml"), path("a.bin")], 255,
     ["failed to mkpath %s: file exists" % path("a.bin")], None),
    ("sffsdump below a file", ["sffsdump", "--flash", "0,0x40000,0x10000,0x200", path("flash2.bin"),
                               path("a.bin/sd")], 255,
     ["failed to create directory %s: not a directory" % path("a.bin/sd")], None),
    ("fbdevgen into a full device", ["fbdevgen", path("fbd2.json"), "/dev/full"], 255,
     ["failed to write output file /dev/full: no space left on device"], None),
    ("lzmare3 onto a device", ["lzmare3", "65536", path("app.bin"), "/dev/full"], 255,
     ["/dev/full.000 would be made beside /dev/full, which is not a regular file"], None),
    # The signing commands: an existing output and /dev/stdout without -f,
    # their input as the output even with -f.
    ("ssign onto an existing output", SIGN + [path("u.img"), path("signed.img")], 255,
     ["output file exists: " + path("signed.img")], None),
    ("ssign onto standard output", SIGN + [path("u.img"), "/dev/stdout"], 255,
     ["output file exists: /dev/stdout"], None),
    ("ssign -f onto its input", SIGN[:1] + ["-f"] + SIGN[1:] + [path("u.img"), path("u.img")], 255,
     ["input file can't be overwritten: " + path("u.img")], None),
    ("sclearsign onto its input", ["sclearsign", "--keycert", path("u.img"), path("u.img")], 255,
     ["input file can't be overwritten: " + path("u.img")], None),
]


def starts(got, lines):
    return len(got) >= len(lines) and all(
        want is None or (got[i].startswith(want) if want == HELP else got[i] == want) for i, want in enumerate(lines))


def run_case(args):
    """korvex, or the copy of it beside its settings named first."""
    if args[0] == program:
        p = subprocess.run([str(a) for a in args], capture_output=True, timeout=120, cwd=T)
        return Result(p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace"))
    # Outputs a command names by itself (expgen's objects) land in the scratch folder.
    return run(*args, cwd=T)


outputs = {}
for what, args, rc, lines, absent in CASES:
    r = run_case(args)
    outputs[what] = r
    # With an output on standard output, the messages go to standard error.
    told = r.err if "/dev/stdout" in args else r.out
    c.check(r.rc == rc and starts(told.splitlines(), lines), what, r)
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

exit_line = readme_forms.bullet("Exit codes:")
message_line = readme_forms.bullet("Messages ")
c.check(exit_line and message_line, "README: the exit-code and message bullets", (exit_line, message_line))

# Every command the README says exits 0 on a shown failure is one shown so
# here, and each shown so is named there.
named = set(re.findall(r"`(\w+info)`", exit_line))
c.check(named == set(SHOWN), "README: the commands that exit 0 on a failed check", (named, sorted(SHOWN)))
c.check("nvextract takes 1 argument, 2 given" in exit_line, "README: the count is named in the exit-code line",
        exit_line)

# The forms: each a text with <placeholders>, which stand for any text.
# Which case prints each form (a form of the README that no case prints,
# or a case's form the README lacks, fails). failure_matrix_test checks
# that the first line of every failure of the local commands is of one.
FORMS = {
    "<file>:<line>: <what>": "a binary file given as a lod",
    "<file>: <entry>:<line>:<column>: <what>": "a package naming an entry it lacks",
    "<file>: offset <n>: <what>": "a package of another magic",
    "<file>: <key>: <what>": "a tweak key of another shape",
    "<path> is <what>": "lzmard2 of an empty file",
    "<path> holds <what>": "lodmerge of a lod of no word",
    "<file>: <n> bytes, <what>": "a short nv.bin",
    "failed to open <path> for read: <cause>": "elf2bin of no file",
    "failed to open for read: <path>: <cause>": "pacinfo of no file",
    'failed to open "<path>" for read: <cause>': "lodmerge of no file",
    "failed to open file for read: <path>: <cause>": "bin2lod of no file",
    "failed to read <path>: <cause>": "a read that fails after the open",
    "<path> is larger than <n> bytes": "larger",
    "failed to open <path> for write: <cause>": "unwritable",
    "failed to write <path>: <cause>": "full",
    "failed to write output file <path>: <cause>": "fbdevgen into a full device",
    "failed to create directory <path>: <cause>": "sffsdump below a file",
    "failed to mkpath <path>: <cause>": "hwcgen into a file",
    "<path> changed while it was made, nothing written": "a made folder not there at its first open",
    "<path> would be made beside <path>, which is not a regular file": "lzmare3 onto a device",
    "output file exists: <path>": "ssign onto an existing output",
    "input file can't be overwritten: <path>": "ssign -f onto its input",
    "missing option --<name>": "sffsdump with neither geometry",
    "invalid <name> <value>, <what> expected": "lodmerge --align 3",
    "<word> takes <count>, <n> given": "a wrong number of arguments",
    "unknown command <word>": "unknown",
    "faile to parse <path>, <what>, line <line> column<column>": "an XML document that ends early",
    "uimage file is too short: <path>": "a short uimage",
    "appimg file is too short: <path>": "a short appimg",
    "<file>:<line>: value <v> of <type> <item> cut to <w>": "a module value past its CHAR",
}
# The forms no case of the table prints.
with open(path("big.lod"), "wb") as f:
    f.truncate((512 << 20) + 1)
outputs["larger"] = run("lod2bin", path("big.lod"), path("x.bin"))
outputs["unwritable"] = run("elf2bin", BLOB, path("no/such/x.bin"))
outputs["full"] = run("bin2lod", "--base", "0", path("a.bin"), "/dev/full")
outputs["unknown"] = run("nosuchword")
outputs["a short nv.bin"] = run("nvlist", path("a.bin"))
write("early.xml", b"<chip>\n<archive>\n")
outputs["an XML document that ends early"] = run("hwsvdgen", path("early.xml"), path("early.svd"))
outputs["a short uimage"] = run("uimageinfo", path("a.bin"))
outputs["a short appimg"] = run("appimginfo", path("a.bin"))
# The folder's making skipped by strace: its first open finds no folder of
# the run's own, as when another one was swapped into its name.
r = subprocess.run(["strace", "-f", "-o", "/dev/null", "-e", "trace=mkdirat", "-e",
                    "inject=mkdirat:retval=0:when=1", KORVEX, "sectdump", BLOB, path("sd-swapped")],
                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                   # a sanitizer build's leak check cannot run under ptrace
                   env=dict(os.environ, ASAN_OPTIONS=":".join(
                       o for o in (os.environ.get("ASAN_OPTIONS"), "detect_leaks=0") if o)))
outputs["a made folder not there at its first open"] = Result(r.returncode, r.stdout, "")
c.check(r.returncode == 255 and not os.path.exists(path("sd-swapped")), "a folder not the one made: 255, nothing",
        r.stdout)

listed = readme_forms.listed()
c.check(sorted(listed) == sorted(FORMS), "README: the message forms are the ones printed here",
        (sorted(set(listed) - set(FORMS)), sorted(set(FORMS) - set(listed))))
for form, case in FORMS.items():
    pattern = readme_forms.pattern(form)
    r = outputs.get(case)
    c.check(r is not None and any(pattern.fullmatch(line) for line in r.out.splitlines()),
            "form %s, printed by %s" % (form, case), r)

# -d takes its letter in either case; the README says so where it says
# that any other value silences every message.
r = run("lcrc", "-d", "E", path("nofile.bin"))
c.check(r.rc == 255 and r.out.startswith("failed to open " + path("nofile.bin")), "-d E is -d e", r)
r = run("lcrc", "-d", "X", path("nofile.bin"))
c.check(r.rc == 255 and r.out == "", "-d X silences every message", r)
silencing = [b for b in readme_forms.bullets(everywhere=True) if "silences every message" in b]
c.check(silencing and all("`-d V`" in b for b in silencing), "README: -d V is -d v where any other value silences",
        silencing)

c.finish()
