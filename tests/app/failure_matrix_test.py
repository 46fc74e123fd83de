"""Every local command against the inputs and outputs a user gets wrong.

Each row is a command with one of its inputs marked; each case puts there
a name that does not exist, an empty file, a folder or a malformed file of
the format, or puts the output below a regular file or on /dev/full (where
the command takes such an input or writes such an output). Every case must
fail (255), write nothing (its folder, its TMPDIR and the fixtures keep
every byte and name) and say in its first line which file (the input as
given, or the output) and why; and that first line must be of a form the
README lists (the list failure_reasons_test checks against the tools),
its <path> or <file> being that file. A command that lists its progress
before it writes runs at -d w, so that its first line is the failure's.

    failure_matrix_test.py            the checks
    failure_matrix_test.py --table    also prints each case's first line
"""
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "package"))
import korvex_test  # noqa: E402
import nv_gen  # noqa: E402
import pacgen  # noqa: E402
import readme_forms  # noqa: E402

c = korvex_test.Checker()
scratch = korvex_test.Scratch()
FIX = os.path.join(scratch.dir, "fixtures")
CASES_DIR = os.path.join(scratch.dir, "cases")
ELF_DIR = os.path.join(korvex_test.BUILD_DIR, "fixtures", "elf")
CHIP_XML = os.path.join(HERE, "..", "hwdesc", "fixtures", "chip.xml")
SETTINGS = b'<?xml version="1.0"?>\n<bsdump><profile name="p">\n' \
           b'  <region title="ram" base="0x80000000" size="0x100"/>\n' \
           b'  <cpu sw="6120AP" name="ap" elf="fw.elf"/>\n</profile></bsdump>\n'
IN, OUT = "{in}", "{out}"
GEOMETRY = "0,0x40000,0x10000,0x200"


def fx(name):
    return os.path.join(FIX, name)


def write(name, data):
    return korvex_test.write_below(fx(name), data)


def read(p):
    with open(p, "rb") as f:
        return f.read()


def made(*args, **kw):
    r = korvex_test.run(*args, timeout=120, **kw)
    assert r.rc == 0, (args, r)


def bscore(regions, profile):
    def section(kind, data):
        return struct.pack("<II", kind, len(data) + 8) + data
    body = b"".join(section(2, struct.pack("<II", 0xDEADBEEF, address) + data) for address, data in regions)
    body += section(3, profile)
    return b"BSCR" + struct.pack("<II", 12 + len(body), zlib.crc32(body)) + body


def fixtures():
    """Valid inputs of every command (most made by korvex itself from small
    raw files), and malformed files of each format."""
    for name in ("thumb.elf", "blob.elf"):
        write(name, read(os.path.join(ELF_DIR, name)))
    write("chip.xml", read(CHIP_XML))
    data = bytes(range(256)) * 64
    changed = bytearray(data)
    changed[1000:1004] = b"WXYZ"
    write("in.bin", data)
    write("b.bin", bytes(changed))
    made("bin2lod", "--base", "0x80000000", fx("in.bin"), fx("a.lod"))
    made("bin2lod", "--base", "0x80000000", fx("b.bin"), fx("b.lod"))
    made("lzmare2", fx("in.bin"), fx("in.lz"))
    made("lzmare3", "0x10000", fx("in.bin"), fx("pieces"))
    entries = [{"ID": "A", "Name": "a.bin", "data": bytes(range(256)) * 4},
               {"ID": "B", "Name": "b.bin", "data": b"B" * 300},
               {"ID": "FLASH", "Name": "flash.bin", "data": bytes(range(7, 250)) * 40}]
    files = [{"ID": e["ID"], "Type": "CODE", "Base": "0x80100000", "Size": "0x40000"} for e in entries]
    write("p.pac", pacgen.build(entries + [{"Name": "PROD.xml", "data": pacgen.bma_xml("PROD", files=files),
                                            "Flag": 2}]))
    write("ext.pac", pacgen.build([{"ID": "A", "Name": "a2.bin", "data": b"new A" * 30},
                                   {"ID": "M", "Name": "m.bin", "data": b"M" * 77}]))
    write("diff.xml", b'<pacdiff><pacflash id="FLASH" blocksize="0x1000"/></pacdiff>')
    made("fotacreate2", "--lod", "%s,%s,0x1000,2" % (fx("a.lod"), fx("b.lod")), fx("f.pack"))
    write("nv.bin", nv_gen.nv_bin([(1, b"one!"), (2, b"two!"), (5, b"five")]))
    write("delta_nv.bin", nv_gen.delta_section([(2, 0, b"TWO!")]))
    write("radio.nvm", nv_gen.module_text("radio", [nv_gen.Item("mode", nv_gen.SHORT, 3, nvid=0x101)]))
    write("p.prj", nv_gen.project_text(["radio.nvm"]))
    write("audio.nvm", nv_gen.module_text("audio", [nv_gen.Item("mode", nv_gen.SHORT, 4, nvid=0x101)]))
    write("q.prj", nv_gen.project_text(["audio.nvm"], name="other"))
    write("values.nv", b"radio\\mode = 0x5\n")
    made("nvprjdump", "--out-bin", fx("values.bin"), fx("p.prj"))
    write("map.csv", b"radio\\gain, radio\\cal\\gain\n")
    write("profile.bin", struct.pack("<16I", *range(1, 17)))
    write("ten.bin", bytes(range(10)))
    layout = {"type": "FBD2", "offset": "0", "size": "0x40000", "erase_block": "0x10000", "logic_block": "0x200",
              "partiton": [{"offset": "0", "count": "64", "plain_file": [{"file": "a.txt",
                                                                          "local_file": fx("ten.bin")}]}]}
    write("layout.json", json.dumps(layout).encode())
    made("fbdevgen", fx("layout.json"), fx("flash2.bin"))
    layout["type"] = "FBD1"
    write("layout1.json", json.dumps(layout).encode())
    made("fbdevgen", fx("layout1.json"), fx("flash1.bin"))
    made("fbdevdump2", GEOMETRY, fx("flash2.bin"), fx("logical.bin"))
    write("tweak.json", b'{"module_lowercase_all": true}')
    for name in ("root", "debug", "devel"):
        made("skeygen", "--type", "ec", "--curve", "secp256r1", fx(name + ".pem"), fx(name + ".pub"))
    made("mkuimage", "--timestamp", "1700000000", fx("thumb.elf"), fx("u.img"))
    made("mkappimg", "--start", "app_start", "--end", "app_end", fx("blob.elf"), fx("app.img"))
    made("mksimage", "--timestamp", "1700000000", "--start", "app_start", "--end", "app_end", fx("blob.elf"),
         fx("unsigned.img"))
    made("ssign", "--debug_pub", fx("debug.pub"), fx("root.pem"), fx("root.pub"), "0x10", fx("unsigned.img"),
         fx("k.img"))
    made("ssigndebug", fx("debug.pem"), fx("debug.pub"), fx("devel.pub"), "0xff00", fx("k.img"), fx("kd.img"))
    write("api.txt", b"@1.1\nmalloc\n")
    compiler = write("bin/arm-none-eabi-gcc", korvex_test.FAKE_COMPILER)
    os.chmod(compiler, 0o755)
    write("crash/c.bsc", bscore([(0x20000000, b"abcd")], b"\1\2\3\4"))
    write("dump/80000000.bin", b"x" * 256)
    korvex_test.installed(fx("app"), SETTINGS)

    # Malformed files, each of a fault the format's reader must tell.
    write("bad.elf", read(fx("thumb.elf"))[:200])
    write("bad.pac", read(fx("p.pac"))[:3000])
    write("bad.pack", read(fx("f.pack"))[:40])
    write("bad.lod", b"@80000000\nxyz\n#checksum=00000000\n")
    write("bad.lz", b"\xff" * 64)
    write("bad.img", b"X" * 64 + read(fx("unsigned.img"))[64:])
    write("bad.uimg", read(fx("u.img"))[:100])
    write("bad.appimg", b"\0" * 64)
    write("bad.pem", b"-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n")
    write("bad.pri", b"-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n")
    write("bad.json", b'{"type": "FBD2", ')
    write("bad.xml", b"<chip>\n<archive relative=\"x.xml\">\n<module name=\"m\">\n")
    write("bad.flash", b"\xa5" * 0x40000)
    write("bad.logical", b"\xa5" * 0x8000)
    write("bad.prj", b"# not a project\nMODULE_FILE = \n")
    write("bad.nv", b"radio\\mode = 0x5g\n")
    write("bad.nvbin", nv_gen.nv_bin([(1, b"one!")], trailer=False) + struct.pack("<HH", 2, 400) + b"xxxx")
    delta = bytearray(nv_gen.delta_section([(2, 0, b"TWO!")]))
    struct.pack_into("<I", delta, 22, 1000)
    write("bad.delta", bytes(delta))
    write("bad.txt", b"no version line here\nmalloc\n")
    write("bad.bsc", b"BSCX" + bytes(60))
    write("bad.prf", b"\1\2\3")
    write("bad.diff.xml", b"<pacdiff><pacflash id=\"FLASH\" method=\"frobnicate\"/></pacdiff>")
    write("bad-dump/12345678.txt", b"not a region")


KINDS = ("missing", "empty", "folder", "malformed", "below a file", "/dev/full")
# An empty input is told as such, or (the format's own words for
# uimageinfo and appimginfo) as too short.
CAUSES = {"missing": r"no such file or directory", "empty": r"\bis empty: |^\w+ file is too short: ",
          "folder": r"is a directory",
          "below a file": r"not a directory", "/dev/full": r"no space left on device"}


class Row:
    """A command with the input under test marked IN (a fixture's name,
    `good`), the malformed file of its format (`bad`, a fixture; None where
    the format has none) and the words the first line of that case must
    hold (`cause`), and which output cases apply (`out`: "file" for a file,
    also /dev/full; "folder" for a folder it makes; None). `empty_ok`: an
    empty input is one the format takes. `progress`: the command lists its
    work at info level before it writes, so the cases run at -d w, where
    the failure's first line is the first line."""

    def __init__(self, label, args, good, bad=None, cause=None, out=None, empty_ok=False, env=None, program=None,
                 suffix="", progress=False, causes=None, folder_input=False):
        self.label, self.args, self.good, self.bad, self.cause = label, args, good, bad, cause
        self.out, self.empty_ok, self.env, self.program, self.suffix = out, empty_ok, env, program, suffix
        self.progress, self.folder_input = progress, folder_input
        # The words of a case where the command's own differ from CAUSES'.
        self.causes = dict(CAUSES, **(causes or {}))


def compiler_env():
    return {"PATH": fx("bin") + os.pathsep + os.environ["PATH"]}


TRUNCATED_ELF = r": offset \d+: the section header table of \d+ bytes runs past the end of the file \(200 bytes\)"
PAC_SIZE = r": offset 48: file size \d+, the file holds 3000 bytes"
SIMAGE_MAGIC = r": offset 0: magic 0x58585858, 0x52484953 \(SIHR\) expected"
BAD_LOD = r":2: invalid word xyz, a number expected"
NV_PAST = r": offset 12: nv item 0x2 of 400 bytes runs past the end of the file \(20 bytes\)"
# The signing commands refuse an output that exists unless forced
# (/dev/full exists): forced here, so that the write itself is tried.
KEY = ["-f", "--debug_pub", "{debug.pub}"]
ROWS = [
    Row("elf2lod", ["elf2lod", IN, OUT], "thumb.elf", "bad.elf", TRUNCATED_ELF, "file"),
    Row("elf2bin", ["elf2bin", IN, OUT], "thumb.elf", "bad.elf", TRUNCATED_ELF, "file"),
    Row("elf2romhex", ["elf2romhex", IN, OUT], "thumb.elf", "bad.elf", TRUNCATED_ELF, "file"),
    Row("sectdump", ["sectdump", IN, OUT], "thumb.elf", "bad.elf", TRUNCATED_ELF, "folder"),
    Row("mkuimage", ["mkuimage", "--timestamp", "1700000000", IN, OUT], "thumb.elf", "bad.elf", TRUNCATED_ELF,
        "file"),
    Row("mkappimg", ["mkappimg", "--start", "app_start", "--end", "app_end", IN, OUT], "blob.elf", "bad.elf",
        TRUNCATED_ELF, "file"),
    Row("mksimage", ["mksimage", "--timestamp", "1700000000", "--start", "app_start", "--end", "app_end", IN, OUT],
        "blob.elf", "bad.elf", TRUNCATED_ELF, "file"),
    Row("mknullsimage", ["mknullsimage", "--timestamp", "1700000000", OUT], None, out="file"),
    Row("uimageinfo", ["uimageinfo", IN], "u.img", "bad.uimg", r"^uimage file is too short: "),
    Row("appimginfo", ["appimginfo", IN], "app.img", "bad.appimg", r"^appimg file is too short: "),
    Row("simageinfo", ["simageinfo", IN], "unsigned.img", "bad.img", SIMAGE_MAGIC),
    Row("skeygen", ["skeygen", "--type", "ec", "--curve", "secp256r1", OUT, "{pubout}"], None, out="file"),
    Row("spubkeyhash", ["spubkeyhash", IN], "root.pub", "bad.pem", r" is not a PEM public key: "),
    Row("ssign", ["ssign"] + KEY + ["{root.pem}", "{root.pub}", "0x10", IN, OUT], "unsigned.img", "bad.img",
        SIMAGE_MAGIC, "file"),
    Row("ssign key", ["ssign"] + KEY + [IN, "{root.pub}", "0x10", "{unsigned.img}", OUT], "root.pem", "bad.pri",
        r" is not a PEM private key: "),
    Row("ssigndebug", ["ssigndebug", "-f", "{debug.pem}", "{debug.pub}", "{devel.pub}", "0xff00", IN, OUT], "k.img",
        "bad.img", SIMAGE_MAGIC, "file"),
    Row("ssigndevel", ["ssigndevel", "-f", "{devel.pem}", "{devel.pub}", "7", "0a0b0c", IN, OUT], "kd.img",
        "bad.img", SIMAGE_MAGIC, "file"),
    Row("ssignall", ["ssignall", "-f", "{root.pem}", "{root.pub}", "{debug.pem}", "{debug.pub}", "{devel.pem}",
                     "{devel.pub}", "2", "0x3", "0x1", "deadbeef", IN, OUT], "unsigned.img", "bad.img", SIMAGE_MAGIC,
        "file"),
    Row("sclearsign", ["sclearsign", "--debugcert", IN, OUT], "kd.img", "bad.img", SIMAGE_MAGIC, "file"),
    Row("fbdevdump1", ["fbdevdump1", IN, OUT], "flash1.bin", "bad.flash",
        r": offset 8: version 0xa5a5a5a5, 0x00010001 \(a version-1 flash image\) expected", "file"),
    Row("fbdevdump2", ["fbdevdump2", GEOMETRY, IN, OUT], "flash2.bin", "bad.flash",
        r" holds no valid erase block \(0 of 4\)", "file"),
    Row("sffsdump --flash", ["sffsdump", "--flash", GEOMETRY, IN, OUT], "flash2.bin", "bad.flash",
        r" holds no valid erase block \(0 of 4\)", "folder"),
    Row("sffsdump --blocksize", ["sffsdump", "--blocksize", "500", IN, OUT], "logical.bin", "bad.logical",
        r": block 0: tag 0xa5a5a5a5 version 0xa5a5a5a5, a root block", "folder"),
    Row("fbdevgen", ["fbdevgen", IN, OUT], "layout.json", "bad.json", r":1:\d+: invalid JSON at offset", "file"),
    Row("pacinfo", ["pacinfo", IN], "p.pac", "bad.pac", PAC_SIZE),
    Row("pacdump", ["pacdump", IN, OUT], "p.pac", "bad.pac", PAC_SIZE, "folder"),
    Row("pacmerge", ["pacmerge", "--id", "M,B", IN, "{ext.pac}", OUT], "p.pac", "bad.pac", PAC_SIZE, "file"),
    Row("pacmerge ext", ["pacmerge", "--id", "M,B", "{p.pac}", IN, OUT], "ext.pac", "bad.pac", PAC_SIZE),
    Row("pacsubst", ["pacsubst", "--id", "A", IN, "{ext.pac}", OUT], "p.pac", "bad.pac", PAC_SIZE, "file"),
    Row("pacstrip", ["pacstrip", "--id", "B", IN, OUT], "p.pac", "bad.pac", PAC_SIZE, "file"),
    Row("fotacreate2 --lod", ["fotacreate2", "--lod", IN + ",{b.lod},0x1000,2", OUT], "a.lod", "bad.lod", BAD_LOD,
        "file"),
    Row("fotacreate2 --single-pac", ["fotacreate2", "--single-pac", IN + ",{diff.xml}", OUT], "p.pac", "bad.pac",
        PAC_SIZE, "file"),
    Row("fotacreate2 diff.xml", ["fotacreate2", "--single-pac", "{p.pac}," + IN, OUT], "diff.xml",
        "bad.diff.xml", r":1:\d+: invalid pacflash method frobnicate, diff, replace or ignore expected"),
    Row("fotacreate1", ["fotacreate1", IN, "{b.lod}", OUT], "a.lod", "bad.lod", BAD_LOD, "file", progress=True),
    Row("fotainfo", ["fotainfo", IN], "f.pack", "bad.pack", r": offset 8: file size \d+, the file holds 40 bytes"),
    Row("nvprjdump", ["nvprjdump", "--out-bin", OUT, IN], "p.prj", "bad.prj",
        r":1: # not a project, the header of an NV project expected", "file"),
    # A value file of no line sets no value.
    Row("nvprjdump .nv", ["nvprjdump", "--out-bin", OUT, "{p.prj}", IN], "values.nv", "bad.nv",
        r":1: invalid radio\\mode 0x5g, a number expected", empty_ok=True),
    Row("nvprjdump .bin", ["nvprjdump", "--out-bin", OUT, "{p.prj}", IN], "values.bin", "bad.nvbin",
        NV_PAST),
    Row("nvprjdiff", ["nvprjdiff", IN, "{q.prj}"], "p.prj", "bad.prj",
        r":1: # not a project, the header of an NV project expected"),
    # A name map and a value file of any text are copied, line by line.
    Row("deltanvmig", ["deltanvmig", IN, "{values.nv}", OUT], "map.csv", out="file", empty_ok=True),
    Row("deltanvmig input", ["deltanvmig", "{map.csv}", IN, OUT], "values.nv", empty_ok=True),
    Row("nvlist", ["nvlist", IN], "nv.bin", "bad.nvbin", NV_PAST),
    Row("nvdelta", ["nvdelta", IN, "{delta_nv.bin}", OUT], "nv.bin", "bad.nvbin",
        NV_PAST, "file"),
    # A delta of no section changes nothing.
    Row("nvdelta delta", ["nvdelta", "{nv.bin}", IN, OUT], "delta_nv.bin", "bad.delta",
        r": offset 0: a section of 1000 bytes runs past the end of the file \(38 bytes\)", empty_ok=True),
    Row("nvextract", ["nvextract", "--all", IN], "nv.bin", "bad.nvbin",
        NV_PAST),
    Row("expgen", ["expgen", "-p", "7130", "-e", OUT, "-s", "{stubout}", IN], "api.txt", "bad.txt",
        r":2: the file ends with no version line", "file", env=compiler_env, progress=True),
    Row("lzmare2", ["lzmare2", IN, OUT], "in.bin", out="file"),
    # Its pieces are named beside the output: a device has no such place.
    Row("lzmare3", ["lzmare3", "0x10000", IN, OUT], "in.bin", out="file",
        causes={"/dev/full": r"would be made beside /dev/full, which is not a regular file"}),
    Row("lzmard2", ["lzmard2", IN, OUT], "in.lz", "bad.lz", r": offset 0: raw size 4294967295, 1 to \d+ expected",
        "file"),
    Row("lzmard3", ["lzmard3", IN, OUT], "pieces", "bad.lz", r": offset 0: raw size 4294967295, 1 to \d+ expected",
        "file", suffix=".000"),
    Row("hwcgen", ["hwcgen", IN, OUT], "chip.xml", "bad.xml", r"^faile to parse .*, line 4 column", "folder"),
    # A tweak that is no JSON object is warned of and ignored.
    Row("hwcgen --tweak", ["hwcgen", "--tweak", IN, "{chip.xml}", OUT], "tweak.json", empty_ok=True),
    Row("hwsvdgen", ["hwsvdgen", IN, OUT], "chip.xml", "bad.xml", r"^faile to parse .*, line 4 column", "file"),
    # The CRC of no byte is a CRC.
    Row("lcrc", ["lcrc", IN], "in.bin", empty_ok=True),
    Row("bin2lod", ["bin2lod", "--base", "0", IN, OUT], "in.bin", out="file"),
    Row("lod2bin", ["lod2bin", IN, OUT], "a.lod", "bad.lod", BAD_LOD, "file"),
    Row("lodmerge", ["lodmerge", OUT, IN], "a.lod", "bad.lod", BAD_LOD, "file"),
    Row("bin2prf", ["bin2prf", IN, OUT], "profile.bin", "bad.prf", r": 3 bytes, a raw profile holds words of 4",
        "file"),
    # Its input is a folder of region files: "empty" is an empty folder,
    # "a folder" a file.
    Row("cmmgen", ["cmmgen", "--profile", "p", IN], "dump", "bad-dump", r" holds no region file: ", program="app",
        causes={"folder": r"for read: not a directory"}, folder_input=True),
    Row("bscinfo", ["bscinfo", IN], "crash/c.bsc", "bad.bsc", r": offset 0: magic BSCX, BSCR expected"),
]

def snapshot(folder):
    """Every name below the folder with its bytes' digest (folders: None)."""
    seen = {}
    for top, dirs, files in os.walk(folder):
        for d in dirs:
            seen[os.path.relpath(os.path.join(top, d), folder)] = None
        for f in files:
            p = os.path.join(top, f)
            seen[os.path.relpath(p, folder)] = hashlib.sha256(read(p)).hexdigest() if os.path.isfile(p) else "other"
    return seen


def applies(row, kind):
    if kind in ("below a file", "/dev/full"):
        return row.out == "file" or (row.out == "folder" and kind == "below a file")
    if row.good is None:
        return False
    if kind == "malformed":
        return row.bad is not None
    if kind == "empty" and row.empty_ok:
        return False
    return True


def prepare(row, kind, folder):
    """The case's arguments and the path its first line must name."""
    os.makedirs(folder)
    given = fx(row.good) if row.good else None
    named = None
    if kind in ("missing", "empty", "folder", "malformed"):
        given = named = os.path.join(folder, "input" + ("" if row.suffix else os.path.splitext(row.good)[1]))
        made_at = given + row.suffix
        if kind == "missing":
            pass
        elif kind == "malformed" and os.path.isdir(fx(row.bad)):
            shutil.copytree(fx(row.bad), made_at)
        elif kind == "malformed":
            korvex_test.write_below(made_at, read(fx(row.bad)))
        elif (kind == "empty") == row.folder_input:
            # An empty folder where a folder is read; else a folder where a
            # file is, a file where a folder is.
            os.makedirs(made_at)
        else:
            korvex_test.write_below(made_at, b"" if kind == "empty" else b"a file")
    out = os.path.join(folder, "out")
    if kind == "below a file":
        korvex_test.write_below(os.path.join(folder, "file"), b"a regular file\n")
        out = named = os.path.join(folder, "file", "out")
    elif kind == "/dev/full":
        out = named = "/dev/full"
    values = {"in": given, "out": out, "pubout": os.path.join(folder, "pub"), "stubout": os.path.join(folder, "stub.o")}
    args = [re.sub(r"\{([^}]+)\}", lambda m: values.get(m.group(1)) or fx(m.group(1)), a) for a in row.args]
    return args, named


def run_case(n, row, kind):
    """Runs one case in a folder of its own; gives what main() checks."""
    folder = os.path.join(CASES_DIR, "%03d" % n)
    args, named = prepare(row, kind, folder)
    if row.progress:
        args[1:1] = ["-d", "w"]
    before = snapshot(folder)
    program = os.path.join(fx(row.program), "korvex") if row.program else korvex_test.KORVEX
    env = dict(row.env()) if row.env else {}
    # A compiler's scratch folder goes elsewhere, not among the case's files.
    env["TMPDIR"] = folder + ".tmp"
    os.makedirs(env["TMPDIR"])
    p = subprocess.run([program] + args, capture_output=True, timeout=300, cwd=folder,
                       env=korvex_test._environment(env))
    r = korvex_test.Result(p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace"))
    after = snapshot(folder)
    changes = sorted(set(after) ^ set(before)) + sorted(k for k in before if k in after and before[k] != after[k])
    # Only a run lock's folder may stay in TMPDIR (for a user without /run).
    changes += ["TMPDIR/" + n for n in os.listdir(env["TMPDIR"]) if not n.startswith("korvex-")]
    return row, kind, named, r, changes


def form_of(line, named, forms):
    """The README form the line is of, its <path> or <file> being the named
    path (or a name that holds it, as a numbered piece's); None if none."""
    own = r"\S*" + re.escape(named) + r"\S*"
    for form in forms:
        parts = re.split(r"(<[^>]+>)", form)
        pattern = "".join((own if part in ("<path>", "<file>") else ".+") if part.startswith("<") else re.escape(part)
                          for part in parts)
        if re.fullmatch(pattern, line):
            return form
    return None


def main():
    table = "--table" in sys.argv[1:]
    fixtures()
    fixed = snapshot(FIX)
    os.makedirs(CASES_DIR)
    cases = [(row, kind) for row in ROWS for kind in KINDS if applies(row, kind)]
    forms = readme_forms.listed()
    c.check(forms != [], "the README lists message forms")
    # Cases side by side: each is a process of its own in a folder of its own.
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        results = list(pool.map(lambda nc: run_case(nc[0], *nc[1]), enumerate(cases)))
    rows = []
    for row, kind, named, r, changes in results:
        first = r.out.splitlines()[0] if r.out else ""
        what = "%s, %s" % (row.label, kind)
        cause = row.cause if kind == "malformed" else row.causes[kind]
        said = named in first and re.search(cause, first) is not None
        form = form_of(first, named, forms)
        c.check(r.rc == 255, what + ": exit code 255", r)
        c.check(not changes, what + ": nothing written (%s)" % changes, r)
        c.check(said, "%s: the first line names %s and says %s" % (what, named, cause), r)
        c.check(form is not None, what + ": the first line is of a form the README lists", r)
        rows.append((row.label, kind, r.rc, "--" if changes else "ok", "ok" if said else "--", "ok" if form else "--",
                     first.replace(scratch.dir, "T")))
    c.check(snapshot(FIX) == fixed, "the fixtures keep every byte")
    c.check(stat.S_ISCHR(os.stat("/dev/full").st_mode), "/dev/full is still the device")
    if table:
        print("| command | case | exit | nothing written | file and cause first | README form | first line |")
        print("|---|---|---|---|---|---|---|")
        for line in rows:
            print("| %s | %s | %d | %s | %s | %s | `%s` |" % line)
        print("%d cases, %d pass every check" % (len(rows), sum(
            1 for line in rows if line[2] == 255 and line[3] == line[4] == line[5] == "ok")))
    c.finish()


main()
