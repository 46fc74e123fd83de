"""bscinfo end to end: bscore crash files built here with struct and zlib
(CRC-32), their memory files, profile.bin and TRACE32 scripts, the scripts
loaded back as the offline image, and the damaged headers and sections."""
import os
import struct
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from korvex_test import Checker, run  # noqa: E402

c = Checker()
tmp = tempfile.TemporaryDirectory()
T = tmp.name

CP15 = [0x0, 0x100, 0x200, 0x300, 0x500, 0x10, 0x110, 0x210, 0x310, 0x410, 0x510, 0x610, 0x710, 0x20, 0x120,
        0x220, 0x320, 0x420, 0x520, 0x1000, 0x1100, 0x1700, 0x2000, 0x1, 0x101, 0x201, 0x11, 0x111, 0x211, 0x311,
        0x2, 0x102, 0x202, 0x3, 0x5, 0x105, 0x15, 0x115, 0x6, 0x206, 0x47, 0x2a, 0x12a, 0xc, 0x10c, 0x1c, 0x11c,
        0x10d, 0x20d, 0x30d, 0x40d, 0x400f, 0x500f]
END = struct.pack("<II", 0, 16) + b"COREEND\0"


def section(kind, data):
    return struct.pack("<II", kind, len(data) + 8) + data


def memory(address, data):
    return section(2, struct.pack("<II", 0xDEADBEEF, address) + data)


def save_area(size, first):
    return b"".join(struct.pack("<I", first + i) for i in range(size // 4))


def image(sections, magic=b"BSCR", size=None, crc=None, trailing=b""):
    body = b"".join(sections)
    size = 12 + len(body) if size is None else size
    crc = zlib.crc32(body[:max(size - 12, 0)]) if crc is None else crc
    return magic + struct.pack("<II", size, crc) + body + trailing


def case_dir(name):
    d = os.path.join(T, name)
    os.makedirs(d)
    return d


def write(folder, data, name="core.bsc"):
    p = os.path.join(folder, name)
    with open(p, "wb") as f:
        f.write(data)
    return p


def read(p):
    with open(p, "rb") as f:
        return f.read()


def word(area, offset):
    return struct.unpack_from("<I", area, offset)[0]


def header(comment, cpu, elf):
    lines = ["; %s" % comment] if comment else []
    return lines + ["; ARM load script", "screen.on", "SYStem.RESet", "SYStem.CPU " + cpu, "SYStem.Up",
                    "DATA.LOAD.ELF %s /NOCLEAR" % elf]


def loads(addresses):
    return ["DATA.LOAD.BINARY %08x.bin 0x%x /NOCLEAR" % (a, a) for a in addresses]


def a5_ap_lines(d):
    out = ["Register.Set cpsr 0x%x" % word(d, 0x140)]
    out += ["Register.Set r%d 0x%x" % (n, word(d, 4 * n)) for n in range(15)]
    out.append("Register.Set pc 0x%x" % word(d, 0x3c))
    for name, off in (("r13_svc", 0x160), ("r14_svc", 0x164), ("spsr_svc", 0x168), ("r13_irq", 0x190),
                      ("r14_irq", 0x194), ("spsr_irq", 0x198), ("r13_abt", 0x16c), ("r14_abt", 0x170),
                      ("spsr_abt", 0x174), ("r13_und", 0x178), ("r14_und", 0x17c), ("spsr_und", 0x180)):
        out.append("Register.Set %s 0x%x" % (name, word(d, off)))
    at = {code: 0x1bc + 4 * i for i, code in enumerate(CP15)}
    order = [0x2, 0x3, 0x1] + [code for code in CP15 if code not in (0x1, 0x2, 0x3)]
    out += ["PER.Set.simple C15:0x%x %%Long 0x%x" % (code, word(d, at[code])) for code in order]
    return out


def a5_cp_lines(d):
    out = ["Register.Set cpsr 0x%x" % word(d, 0x40)]
    out += ["Register.Set r%d 0x%x" % (n, word(d, 4 * n)) for n in range(15)]
    out.append("Register.Set pc 0x%x" % word(d, 0x3c))
    out += ["PER.Set.simple C15:0x1 %%Long 0x%x" % word(d, 0x48), "PER.Set.simple C15:0x2 %%Long 0x%x" % word(d, 0x4c),
            "PER.Set.simple C15:0x3 %Long 0x55555555"]
    return out


def m33_lines(d):
    out = ["Register.Set %s 0x%x" % (name, word(d, off)) for name, off in
           (("msp", 0xe0), ("psp", 0xe4), ("xpsr", 0xc0), ("primask", 0xd8), ("basepri", 0xd4),
            ("faultmask", 0xdc), ("control", 0xd0), ("msplim", 0xe8), ("psplim", 0xec))]
    out.append("FPU.Set fpscr 0x%x" % word(d, 0xc4))
    out += ["Register.Set r%d 0x%x" % (n, word(d, 4 * n)) for n in range(16)]
    return out


def script(lines):
    return ("\n".join(lines) + "\n").encode()


RAM = bytes((i * 7 + 3) & 0xFF for i in range(0x400))
LUT = bytes((i * 13) & 0xFF for i in range(0x40))
AP = save_area(0x290, 0x11000000)
CP = save_area(0x50, 0x22000000)
M33 = save_area(0xF0, 0x33000000)
PROFILE = struct.pack("<III", 0x00102F02, 0x00200011, 0x00308011)

# ---- a whole crash file ----------------------------------------------------

d = case_dir("full")
work = case_dir("work")
full = image([section(1, b"v1.2.3\0junk"), memory(0x80000000, RAM), section(4, b"ap data abort"),
              memory(0x80100000, LUT), section(3, PROFILE), section(5, b"cp undef\0after"), section(64, AP),
              section(65, CP), section(99, b"ignored"), END], trailing=b"\xff" * 5)
bsc = write(d, full)
r = run("bscinfo", "-d", "d", bsc, cwd=work)
c.check(r.rc == 0, "full image succeeds", r)
info = [line for line in r.out.splitlines() if not line.startswith("section ")]
c.check(info == ["swversion: v1.2.3", "exception: ap data abort", "cp exception: cp undef"], "printed texts", r)
c.check("section 2 at 0x1f size 1040" in r.out and "section 0 at 0x%x size 16" % (len(full) - 5 - 16) in r.out,
        "debug lines name each section", r)
c.check(sorted(os.listdir(d)) == ["80000000.bin", "80100000.bin", "ap.cmm", "core.bsc", "cp.cmm"], "outputs beside the file",
        os.listdir(d))
c.check(read(os.path.join(d, "80000000.bin")) == RAM and read(os.path.join(d, "80100000.bin")) == LUT, "memory files")
c.check(os.listdir(work) == ["profile.bin"] and read(os.path.join(work, "profile.bin")) == PROFILE,
        "profile.bin in the working directory")
addresses = [0x80000000, 0x80100000]
c.check(read(os.path.join(d, "ap.cmm")) == script(header("v1.2.3", "Cortexa5", "ap.elf") + loads(addresses) + a5_ap_lines(AP)),
        "ap.cmm of the A5 application core", read(os.path.join(d, "ap.cmm")).decode()[:600])
c.check(read(os.path.join(d, "cp.cmm")) == script(header("v1.2.3", "Cortexa5", "cp.elf") + loads(addresses) + a5_cp_lines(CP)),
        "cp.cmm of the A5 communication core", read(os.path.join(d, "cp.cmm")).decode())
c.check(read(os.path.join(d, "ap.cmm")).count(b"PER.Set.simple") == 53, "53 CP15 lines")

# The scripts as an offline image give back the memory; the profile
# section converts to a prf.
for name, address, want in (("ap.cmm", "0x80000000", RAM), ("cp.cmm", "0x80100000", LUT)):
    out = os.path.join(work, name + ".mem")
    r = run("memdump", "--cmm", os.path.join(d, name), address, hex(len(want)), out)
    c.check(r.rc == 0 and read(out) == want, name + " loads the memory back", r)
r = run("bin2prf", os.path.join(work, "profile.bin"), os.path.join(work, "p.prf"))
c.check(r.rc == 0 and read(os.path.join(work, "p.prf"))[12:36] ==
        struct.pack("<QQQ", 0x2F02, (0x10 << 16) | 0x11, (0x20 << 16) | 0x8011), "profile.bin converts to prf", r)

# ---- variants that succeed -------------------------------------------------

d = case_dir("m33later")
r = run("bscinfo", write(d, image([section(1, b""), section(64, AP), memory(0x20000000, b"abcd"), section(66, M33)])),
        cwd=d)
c.check(r.rc == 0 and r.out == "swversion: \n", "empty version", r)
c.check(read(os.path.join(d, "ap.cmm")) == script(header("", "CortexM33F", "ap.elf") + loads([0x20000000]) + m33_lines(M33)),
        "the later register section writes ap.cmm; an empty version gives no comment", read(os.path.join(d, "ap.cmm")))

# A section given twice: every output is written, each of the later one, as
# ap.cmm of two register sections is (the crash can't be captured again).
CP2 = save_area(0x50, 0x44000000)
for what, sections, want in (
        ("a memory region", [memory(0x20000000, b"1111"), memory(0x20000000, b"2222"), section(65, CP)],
         {"20000000.bin": b"2222",
          "cp.cmm": script(header("", "Cortexa5", "cp.elf") + loads([0x20000000] * 2) + a5_cp_lines(CP))}),
        ("the CP register section", [memory(0x20000000, b"abcd"), section(65, CP), section(65, CP2)],
         {"20000000.bin": b"abcd",
          "cp.cmm": script(header("", "Cortexa5", "cp.elf") + loads([0x20000000]) + a5_cp_lines(CP2))}),
        ("the profile section", [section(3, PROFILE), section(3, PROFILE[::-1])], {"profile.bin": PROFILE[::-1]})):
    d = case_dir("twice-" + what.split()[-2])
    r = run("bscinfo", write(d, image(sections)), cwd=d)
    c.check(r.rc == 0 and r.out == "", what + " twice: a success", r)
    c.check(sorted(os.listdir(d)) == sorted(list(want) + ["core.bsc"])
            and all(read(os.path.join(d, n)) == data for n, data in want.items()),
            what + " twice: every output written, of the later section", os.listdir(d))

d = case_dir("crc")
bad_crc = image([memory(0x1000, b"wxyz")], crc=0x12345678)
r = run("bscinfo", write(d, bad_crc), cwd=d)
c.check(r.rc == 0 and r.out == "bscore crc mismatch, may be corrupted\n" and read(os.path.join(d, "00001000.bin")) == b"wxyz",
        "a CRC mismatch warns and goes on", r)

d = case_dir("cleared")
body = memory(0x2000, b"A" * (0x1000 - 12 - 16)) + END + b"tail after the image"
cleared = b"\0" * 12 + body
r = run("bscinfo", write(d, cleared), cwd=d)
c.check(r.rc == 0 and r.out == "bscore header is cleared, guest size 4112\n" and
        read(os.path.join(d, "00002000.bin")) == b"A" * (0x1000 - 28), "cleared header finds its size", r)

d = case_dir("minimal")
r = run("bscinfo", write(d, image([])), cwd=d)
c.check(r.rc == 0 and r.out == "" and os.listdir(d) == ["core.bsc"], "12-byte image writes nothing", r)

d = case_dir("leftover")
for extra in range(1, 8):
    data = image([memory(0x3000, b"1234"), b"\x07" * extra])
    r = run("bscinfo", write(d, data), cwd=d)
    c.check(r.rc == 0 and r.out == "", "%d leftover bytes are ignored" % extra, r)

d = case_dir("noterm")
r = run("bscinfo", write(d, image([section(4, b"no zero here"), section(5, b"x")])), cwd=d)
c.check(r.rc == 0 and r.out == "exception: no zero here\ncp exception: x\n", "texts end with their section", r)

# ---- texts of the crash file stay on their lines -------------------------------

# A version holding line breaks would otherwise put its own commands into the
# scripts a user runs; an exception text would add lines to the log.
d = case_dir("injected")
r = run("bscinfo", write(d, image([section(1, b"v9\r\nSYStem.Down\r\nDATA.SET 0x0 %Long 0\x1b[2J\0"),
                                   memory(0x80000000, RAM), section(4, b"abort\nswversion: fake\0"),
                                   section(65, CP)])), cwd=d)
c.check(r.rc == 0 and r.out == "swversion: v9\\r\\nSYStem.Down\\r\\nDATA.SET 0x0 %Long 0\\x1b[2J\n"
        "exception: abort\\nswversion: fake\n", "crash file texts print one line each", r)
c.check(read(os.path.join(d, "cp.cmm")) ==
        script(header("v9??SYStem.Down??DATA.SET 0x0 %Long 0?[2J", "Cortexa5", "cp.elf") + loads([0x80000000])
               + a5_cp_lines(CP)), "the version is one comment line", read(os.path.join(d, "cp.cmm")))
out = os.path.join(d, "back.bin")
r = run("memdump", "--cmm", os.path.join(d, "cp.cmm"), "0x80000000", hex(len(RAM)), out)
c.check(r.rc == 0 and read(out) == RAM, "the script still loads its memory back", r)

# Texts from the file stay on their line: a line feed in the version would
# otherwise put a command of the file's choosing into the scripts.
d = case_dir("oneline")
r = run("bscinfo", write(d, image([section(1, b"v2\nDATA.SET 0x0 0xdead\r\x7f"), section(4, b"abort\nat\tpc"),
                                   section(66, M33)])), cwd=d)
c.check(r.rc == 0 and r.out == "swversion: v2\\nDATA.SET 0x0 0xdead\\r\\x7f\nexception: abort\\nat\\tpc\n",
        "control characters of texts show as escapes in the messages", r)
c.check(read(os.path.join(d, "ap.cmm")) == script(header("v2?DATA.SET 0x0 0xdead??", "CortexM33F", "ap.elf") + loads([]) +
                                                  m33_lines(M33)),
        "and in the script comment", read(os.path.join(d, "ap.cmm")))

# ---- failures ----------------------------------------------------------------

FAIL = "failed to generate cmm script\n"
good = image([memory(0x4000, b"data"), section(65, CP)])
# Each: the file, where in it and what is wrong ({f} the file), then the
# format's own line (none for a file shorter than a header).
cases = [
    ("short file", b"BSCR\x0c\0\0", "{f}: 7 bytes, a bscore file's header holds 12\n"),
    ("empty file", b"", "{f} is empty: a bscore file of a 12-byte header and its sections expected\n"),
    ("bad magic", b"BSCX" + good[4:], "{f}: offset 0: magic BSCX, BSCR expected\ninvalid bscore header\n"),
    ("size beyond the file", good[:4] + struct.pack("<I", len(good) + 1) + good[8:],
     "{f}: offset 4: size 121, 12 to the file's 120 bytes expected\ninvalid bscore header\n"),
    ("size below the header", good[:4] + struct.pack("<I", 8) + good[8:],
     "{f}: offset 4: size 8, 12 to the file's 120 bytes expected\ninvalid bscore header\n"),
    ("cleared magic with a size", b"\0\0\0\0" + good[4:],
     "{f}: offset 4: size 120 under a cleared magic, 0 expected\ninvalid bscore header\n"),
    ("cleared without end marker", b"\0" * 12 + memory(0x4000, b"data"),
     "{f}: offset 0: a cleared header, and no end marker (COREEND) after it\n"
     "bscore header is cleared, and guess size failed\n"),
    ("section past the image", image([memory(0x4000, b"data")], size=12 + 8 + 8 + 4 - 1),
     "{f}: offset 12: section of type 2 and size 20 runs past the image's end, 19 bytes on\n"
     "invalid section header\n"),
    ("section size 0", image([struct.pack("<II", 1, 0) + b"12345678"]),
     "{f}: offset 12: section of type 1 and size 0, at least 8 expected\ninvalid section header\n"),
    ("memory section without address", image([section(2, b"\0\0\0\0")]),
     "{f}: offset 12: section of type 2 and size 12, at least 16 expected\ninvalid section header\n"),
    ("short A5 save area", image([section(64, AP[:-4])]),
     "{f}: offset 12: section of type 64 and size %d, at least %d expected\ninvalid section header\n"
     % (len(AP) + 4, len(AP) + 8)),
    ("short M33 save area", image([section(66, M33[:-4])]),
     "{f}: offset 12: section of type 66 and size %d, at least %d expected\ninvalid section header\n"
     % (len(M33) + 4, len(M33) + 8)),
    ("short cp save area", image([memory(0x4000, b"data"), section(65, CP[:-4])]),
     "{f}: offset 32: section of type 65 and size %d, at least %d expected\ninvalid section header\n"
     % (len(CP) + 4, len(CP) + 8)),
]
for what, data, message in cases:
    d = case_dir(what.replace(" ", "_"))
    crash = write(d, data)
    r = run("bscinfo", crash, cwd=d, timeout=20)
    c.check(r.rc == 255 and r.out == message.format(f=crash) + FAIL, what, r)
    c.check(os.listdir(d) == ["core.bsc"], what + ": nothing written", os.listdir(d))

missing = os.path.join(T, "missing.bsc")
r = run("bscinfo", missing)
c.check(r.rc == 255 and r.out == "failed to open %s for read: "
                                 "no such file or directory\n" % missing + FAIL, "missing file", r)

# An output that can't be written: a directory in the way of profile.bin.
d = case_dir("blocked")
os.makedirs(os.path.join(d, "profile.bin"))
r = run("bscinfo", write(d, image([memory(0x5000, b"mem!"), section(3, PROFILE), section(65, CP)])), cwd=d)
c.check(r.rc == 255 and r.out == "failed to open profile.bin for write: is a directory\n" + FAIL, "unwritable profile.bin fails", r)
# The outputs go in place together or not at all.
c.check(sorted(os.listdir(d)) == ["core.bsc", "profile.bin"], "no output stays, earlier or later", os.listdir(d))
d = case_dir("blocked_script")
os.makedirs(os.path.join(d, "ap.cmm"))
r = run("bscinfo", write(d, image([section(66, M33)])), cwd=d)
c.check(r.rc == 255 and r.out == "failed to open ap.cmm for write: is a directory\n" + FAIL, "unwritable script fails", r)

c.finish()
