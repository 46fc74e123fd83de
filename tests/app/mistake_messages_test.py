"""A mistake says what it is: a missing or malformed option, an unknown
word, a file that is not what the command reads, a range the link refuses,
a run that did nothing. Each case gives the lines the output starts with
(the named cause, then the command's own message or the help) and the
exit code; nothing is written where the command failed."""
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "package"))
from korvex_test import Checker, Scratch, run  # noqa: E402
import pacgen  # noqa: E402

c = Checker()
scratch = Scratch()
T = scratch.dir
path = scratch.path
write = scratch.write
HELP = "Usage: "   # a line that starts so: the command's help follows


write("a.bin", b"abc")   # neither a key nor an nv.bin
write("ram.bin", bytes(range(0x40, 0x80)))
write("ram.cmm", b"DATA.LOAD.BINARY ram.bin 0x20000000 /NOCLEAR\n")
# Loads nothing: a script of TRACE32 commands alone, and a load whose file is not there.
write("empty.cmm", b"; only settings\nSYStem.CPU CortexM33\nDATA.LOAD.BINARY gone.bin 0x20000000\n")
write("chip.xml", b"<chip>\n<archive relative=\"regs/a.xml\">\n<module name=\"UART\"><reg name=\"CTRL\"/></module>\n"
      b"<instance name=\"U0\" type=\"uart\" address=\"0x1000\"/>\n</archive>\n</chip>\n")
write("tweak.json", b'{"module_lowercase_al": true, "module_lowercase": ["uart"]}')
write("known.json", b'{"module_lowercase": ["uart"]}')
# Random bytes are no flash image of any geometry.
write("random.bin", random.Random(7).randbytes(0x100000))
write("base.pac", pacgen.build([
    {"ID": "BOOT", "Name": "boot.bin", "Version": "1", "data": b"B" * 16, "Address": 0x60000000},
    {"ID": "A", "Name": "a.bin", "Version": "1", "data": b"A" * 16, "Address": 0x60010000},
    {"ID": "", "Name": "BASE.xml", "data": pacgen.bma_xml("BASE"), "Flag": 2}], header={"ProdName": "BASE"}))
write("ext.pac", pacgen.build([
    {"ID": "C", "Name": "c.bin", "Version": "1", "data": b"C" * 16, "Address": 0x70000000},
    {"ID": "", "Name": "EXT.xml", "data": pacgen.bma_xml("EXT"), "Flag": 2}], header={"ProdName": "EXT"}))

NO_VALID_EB = path("random.bin") + " holds no valid erase block (0 of 16)"
BAUD = "port,baud expected: the baud rate is no decimal number above 0"

# (what, arguments, exit code, the first lines of the output, the file that must not be made)
CASES = [
    # ---- a missing or malformed option, named before the help
    ("skeygen without --type", ["skeygen", path("k.pri"), path("k.pub")], 255,
     ["missing option --type", HELP], "k.pri"),
    ("bin2lod without --base", ["bin2lod", path("a.bin"), path("x.lod")], 255,
     ["missing option --base", HELP], "x.lod"),
    ("pacmerge id without its base id", ["pacmerge", "--id", "C", path("base.pac"), path("ext.pac"), path("m.pac")],
     255, ["invalid --id C, ext_id,base_id expected", HELP], "m.pac"),
    ("fotacreate2 lod of three fields", ["fotacreate2", "--lod", "a,b,0x1000", path("f.bin")], 255,
     ["invalid --lod a,b,0x1000, old,new,block_size,bundle expected", HELP], "f.bin"),
    ("fotacreate2 without a patch", ["fotacreate2", path("f.bin")], 255,
     ["no patch given: one of --single-pac, --pac, --lod", HELP], "f.bin"),
    ("expgen without -p", ["expgen", path("a.bin")], 255, ["missing option --platform", HELP], None),
    ("expgen with an unknown platform", ["expgen", "-p", "7140", path("a.bin")], 255,
     ["invalid --platform 7140, 5190, 5130, 5140, 6120, 6130, 7120 or 7130 expected", HELP], None),
    ("unknown word", ["nosuchword"], 255, ["unknown command nosuchword", HELP], None),
    ("bsdump without --profile", ["bsdump", "--cmm", path("ram.cmm"), path("bs")], 255,
     ["missing option --profile", HELP], "bs"),
    ("cmmgen without --profile", ["cmmgen", path("cm")], 255, ["missing option --profile", HELP], "cm"),
    # ---- a failure names what failed, beside the command's own message
    ("pacmerge id not in the external package",
     ["pacmerge", "--id", "Z,A", path("base.pac"), path("ext.pac"), path("m.pac")], 255,
     ["no id Z in " + path("ext.pac"), "failed to copy image"], "m.pac"),
    ("pacmerge base id not in the base package",
     ["pacmerge", "--id", "C,Y", path("base.pac"), path("ext.pac"), path("m.pac")], 255,
     ["no id Y in " + path("base.pac"), "failed to copy image"], "m.pac"),
    ("pacsubst id not in the external package", ["pacsubst", "--id", "Z", path("base.pac"), path("ext.pac"),
                                                 path("m.pac")], 255,
     ["no id Z in " + path("ext.pac"), "failed to subst image"], "m.pac"),
    ("nvlist of a file that is no nv.bin", ["nvlist", path("a.bin")], 255,
     [path("a.bin") + ": 3 bytes, an nv.bin holds at least 8", "failed to load nv.bin"], None),
    ("spubkeyhash of a file that is no key", ["spubkeyhash", path("a.bin")], 255,
     [path("a.bin") + " is not a PEM public key: ", None], None),
    ("lzmard3 names the piece it opened", ["lzmard3", path("nofile"), path("out")], 255,
     ["failed to open %s.000 for read: no such file or directory" % path("nofile"),
      "failed to open %s for read" % path("nofile")], "out"),
    ("memdump at an address of no whole word", ["memdump", "--cmm", path("ram.cmm"), "0x20000002", "16",
                                                path("d.bin")], 255,
     ["address 0x20000002 is not a multiple of 4", "dump failed at 0x20000002/0x10 arrived 0x0",
      "failed to dump memory"], "d.bin"),
    ("memdump of a size of no whole word", ["memdump", "--cmm", path("ram.cmm"), "0x20000000", "0x12",
                                            path("d.bin")], 255,
     ["size 0x12 is not a multiple of 4", "dump failed at 0x20000000/0x12 arrived 0x0", "failed to dump memory"],
     "d.bin"),
    ("baud rate in hexadecimal", ["memdump", "--uart", "/dev/null,0x1c200", "0", "16", path("d.bin")], 255,
     ["invalid --uart /dev/null,0x1c200, " + BAUD, "unknown channel type"], "d.bin"),
    # ---- success that did nothing is told
    ("fbdevdump2 of random bytes", ["fbdevdump2", "0,0x100000,0x10000,0x200", path("random.bin"), path("l.bin")],
     255, [NO_VALID_EB, "failed to load flash block device image"], "l.bin"),
    ("a script that loads nothing", ["memdump", "--cmm", path("empty.cmm"), "0x20000000", "16", path("e.bin")], 0,
     [path("empty.cmm") + ":3: failed to open " + path("gone.bin") + " for read: no such file or directory; gone.bin "
      "not loaded", path("empty.cmm") + " loads no memory: every read gives 0xee"], None),
    ("a tweak key hwcgen does not know", ["hwcgen", "--tweak", path("tweak.json"), path("chip.xml"), path("h")], 0,
     [path("tweak.json") + ": module_lowercase_al: unknown key ignored"], None),
]

for what, args, rc, lines, absent in CASES:
    r = run(*args)
    got = r.out.splitlines()
    # None: a line of the library's own (its code); a line ending in ": "
    # goes on with the library's words for the cause.
    same = len(got) >= len(lines) and all(
        want is None or (got[i].startswith(want) if want == HELP or want.endswith(": ") else got[i] == want)
        for i, want in enumerate(lines))
    c.check(r.rc == rc and same, what, r)
    if absent:
        c.check(not os.path.exists(path(absent)), what + ": nothing written")

# The runs that did nothing still did what they did before: every read
# of the empty image gives the fill byte, and the tweak's known keys apply.
with open(path("e.bin"), "rb") as f:
    c.check(f.read() == b"\xee" * 16, "a script that loads nothing reads as 0xee")


def headers(folder):
    return {n: open(os.path.join(folder, n), "rb").read() for n in sorted(os.listdir(folder))}


r1 = run("hwcgen", "--tweak", path("known.json"), path("chip.xml"), path("h-known"))
r2 = run("hwcgen", path("chip.xml"), path("h-plain"))
c.check(r1.rc == 0 and r1.out == "" and r2.rc == 0 and headers(path("h")) == headers(path("h-known")) and
        headers(path("h")) != headers(path("h-plain")), "the unknown key changes nothing, the known one applies",
        (r1, r2))
# The messages are the command's: -d x silences them, the help stays.
r = run("skeygen", "-d", "x", path("k.pri"), path("k.pub"))
c.check(r.rc == 255 and r.out.startswith(HELP), "skeygen -d x: the help alone", r)
# A file that is read is no file that "must not exist".
r = run("spubkeyhash", "--help")
c.check(r.rc == 0 and "public_key_file" in r.out and "must not exist" not in r.out, "spubkeyhash --help", r)

c.finish()
