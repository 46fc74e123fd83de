"""Bad arguments as users type them, across the commands: each ends the
command with -1 and messages that name what was wrong (the number, the
item, the link option, the file with its path), and leaves no file behind.
Every number is read as QString's conversion reads it (blanks around and
a '+' sign are taken, a typo is refused); a number beyond 32 bits is
refused by name;
an item asked for and absent writes nothing; the link selection says what
is wrong on the line before "unknown channel type", or before "failed to
load cmm script" for an offline script that does not load."""
import os
import shutil
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "package"))
import korvex_test  # noqa: E402
from korvex_test import BUILD_DIR, Checker, run  # noqa: E402
import nv_gen  # noqa: E402

c = Checker()
tmp = tempfile.TemporaryDirectory()
IN = os.path.join(tmp.name, "in")      # inputs, never changed
os.makedirs(IN)
ELF_DIR = os.path.join(BUILD_DIR, "fixtures", "elf")
THUMB = os.path.join(ELF_DIR, "thumb.elf")
GDB_ELF = os.path.join(BUILD_DIR, "tests", "diagnostics", "gdb_fixtures", "gdb_rtos_m33.elf")


def inp(name):
    return os.path.join(IN, name)


def write(name, data):
    with open(inp(name), "wb") as f:
        f.write(data)
    return inp(name)


write("in.bin", bytes(range(16)))
write("ram.bin", bytes(range(0x40, 0x50)))
write("a.cmm", b"DATA.LOAD.BINARY ram.bin 0x20000000 /NOCLEAR\n")
write("typo.cmm", b"; dumped\r\nDATA.LOAD.BINARY ram.bin 0x2000000G /NOCLEAR\r\n")
write("nv.bin", nv_gen.nv_bin([(5, b"five"), (0x20, b"")]))
r = run("bin2lod", "--base", "0", inp("in.bin"), inp("a.lod"))
c.check(r.rc == 0, "the lod fixture", r)

NO_LINK = ("no link given: one of --uart, --debuguart, --debughost, --diagport, --channelserver, --brelink, --cmm, "
           "or KORVEX_DEVICE=type:value")
NO_LINK_ONLINE = ("no link given: one of --uart, --debuguart, --debughost, --diagport, --channelserver, --brelink, "
                  "or KORVEX_DEVICE=type:value")
TYPES = "type:value expected with a type of uart, debuguart, debughost, diagport, channelserver, brelink, cmm"
NO_CHANNEL = ["unknown channel type", "failed to create device channel"]
NOENT = "No such file or directory"

# (what, arguments, environment, the whole output, or None to compare only
# its last lines with `tail`). Outputs are named in the working folder,
# which must be empty afterwards; "nodir/" is a folder that does not exist.
CASES = [
    # ---- numbers -------------------------------------------------------------------------------
    ("memdump address not a number", ["memdump", "--cmm", inp("a.cmm"), "zz", "16", "o.bin"], None,
     ["invalid address zz, a number expected", "failed to dump memory"]),
    ("memdump address beyond 32 bits", ["memdump", "--cmm", inp("a.cmm"), "0x100000000", "16", "o.bin"], None,
     ["invalid address 0x100000000, a 32-bit number expected", "failed to dump memory"]),
    ("memdump size with a unit", ["memdump", "--cmm", inp("a.cmm"), "0x20000000", "1k", "o.bin"], None,
     ["invalid size 1k, a number expected", "failed to dump memory"]),
    ("memdump address with a blank inside", ["memdump", "--cmm", inp("a.cmm"), "0x2000 0000", "16", "o.bin"], None,
     ["invalid address 0x2000 0000, a number expected", "failed to dump memory"]),
    ("memdump bad number, no link", ["memdump", "8x", "16", "o.bin"], None,
     ["invalid address 8x, a number expected", "failed to dump memory"]),
    ("memwrite address", ["memwrite", "--cmm", inp("a.cmm"), "w32", "zz", "1"], None, ["invalid address=zz"]),
    ("memwrite value, no link", ["memwrite", "w32", "0x20000000", "0x100000000"], None,
     ["invalid value=0x100000000"]),
    ("stacklist size", ["stacklist", "--cmm", inp("a.cmm"), "0x20000000", "4k", THUMB], None,
     ["invalid size 4k, a number expected"]),
    ("stacklist address beyond 32 bits", ["stacklist", "--cmm", inp("a.cmm"), "0x120000000", "4", THUMB], None,
     ["invalid address 0x120000000, a 32-bit number expected"]),
    ("readnv id", ["readnv", "zz", "o.bin"], None, ["invalid nvid zz, a number expected"]),
    ("readnv id beyond 16 bits", ["readnv", "0x10005", "o.bin"], None,
     ["invalid nvid 0x10005, a number from 0 to 65535 expected"]),
    ("writenv id", ["writenv", "5x", inp("in.bin")], None, ["invalid nvid 5x, a number expected"]),
    ("fileimgget id", ["fileimgget", "0x1g"], None, ["invalid parameter ID 0x1g, a number expected"]),
    ("flashimgget size", ["flashimgget", "--str", "70000", "1"], None,
     ["invalid --str 70000, a number from 0 to 65535 expected"]),
    ("fileimgset value", ["fileimgset", "--int", "1x", "1"], None, ["invalid --int 1x, a number expected"]),
    ("flashimgset bytes", ["flashimgset", "--bin", "zz", "1"], None, ["invalid --bin zz, hexadecimal bytes expected"]),
    ("profilesmode mode", ["profilesmode", "0x1"], None, ["invalid mode 0x1, a number expected"]),
    ("gdbserver symbol value", ["gdbserver", "--mode", "7120", "--symbol", "pxCurrentTCB=0x2000z", GDB_ELF], None,
     ["invalid symbol value 0x2000z, a number expected", "invalid symbol option: pxCurrentTCB=0x2000z"]),
    ("gdbserver port", ["gdbserver", "--mode", "7120", "--listen", "70000", GDB_ELF], None,
     ["invalid --listen 70000, a port from 1 to 65535 expected"]),
    ("comdump baud", ["comdump", "/dev/null", "96oo"], None,
     ["invalid baud 96oo, a decimal number from 1 to 2147483647 expected"]),
    ("bin2prf frequency", ["bin2prf", "-f", "zz", inp("in.bin"), "o.prf"], None,
     ["invalid --freq zz, a number expected", "failed to convert profile"]),
    ("bin2prf frequency with two signs", ["bin2prf", "-f", "+-16384", inp("in.bin"), "o.prf"], None,
     ["invalid --freq +-16384, a number expected", "failed to convert profile"]),
    ("profilesmode mode beyond 32 bits", ["profilesmode", "4294967296"], None,
     ["invalid mode 4294967296, a 32-bit number expected"]),
    ("fileimgset bytes split inside a byte", ["fileimgset", "--bin", "1 23", "1"], None,
     ["invalid --bin 1 23, hexadecimal bytes expected"]),
    ("flashimgset bytes with a prefix", ["flashimgset", "--bin", "0x0123", "1"], None,
     ["invalid --bin 0x0123, hexadecimal bytes expected"]),
    ("flashimgset half a byte after a separator", ["flashimgset", "--bin", "01:2", "1"], None,
     ["invalid --bin 01:2, hexadecimal bytes expected"]),
    ("gdbserver port with a minus", ["gdbserver", "--mode", "7120", "--listen", "-80", GDB_ELF], None,
     ["invalid --listen -80, a port from 1 to 65535 expected"]),
    ("gdbserver port in hexadecimal", ["gdbserver", "--mode", "7120", "--listen", "0x50", GDB_ELF], None,
     ["invalid --listen 0x50, a port from 1 to 65535 expected"]),
    ("skeygen bits in hexadecimal", ["skeygen", "--type", "rsa", "--bits", "0x800", "o.pri", "o.pub"], None,
     ["invalid bits 0x800, 2048, 3072 or 4096 expected"]),
    ("skeygen bits with a blank inside", ["skeygen", "--type", "rsa", "--bits", "2 048", "o.pri", "o.pub"], None,
     ["invalid bits 2 048, 2048, 3072 or 4096 expected"]),
    ("lzmare2 block size with a blank inside", ["lzmare2", "--block-size", "1 024", inp("in.bin"), "o.lz"], None,
     ["invalid --block-size 1 024, a multiple of 1024 from 1024 to 65536 expected"]),
    ("lzmare2 block size with a minus", ["lzmare2", "--block-size", "-1024", inp("in.bin"), "o.lz"], None,
     ["invalid --block-size -1024, a multiple of 1024 from 1024 to 65536 expected"]),
    ("lzmare3 block size with a unit", ["lzmare3", "--block-size", "1024 k", "4096", inp("in.bin"), "o"], None,
     ["invalid --block-size 1024 k, a multiple of 1024 from 1024 to 65536 expected"]),
    ("memwrite address with a sign after 0x", ["memwrite", "w32", "0x+16", "1"], None, ["invalid address=0x+16"]),
    ("memwrite value with a blank after 0x", ["memwrite", "w32", "16", "0x 1"], None, ["invalid value=0x 1"]),
    ("nvextract id", ["nvextract", "--id", "zz", inp("nv.bin")], None, ["invalid --id zz, a number expected"]),
    ("nvextract absent item", ["nvextract", "--id", "7", inp("nv.bin")], None,
     ["no nv item 0x7 in " + inp("nv.bin")]),
    ("nvextract absent among present", ["nvextract", "--id", "5", "--id", "0x99", inp("nv.bin")], None,
     ["no nv item 0x99 in " + inp("nv.bin")]),
    ("lzmare3 piece size", ["lzmare3", "64k", inp("in.bin"), "o"], None, ["invalid filesize 64k, a number expected"]),
    ("bin2lod base beyond 32 bits", ["bin2lod", "--base", "0x100000000", inp("in.bin"), "o.lod"], None,
     ["invalid --base 0x100000000, a 32-bit number expected"]),
    ("lodmerge padding", ["lodmerge", "--padding", "x", "o.lod", inp("a.lod")], None,
     ["invalid --padding x, a number expected"]),
    ("elf2romhex padding", ["elf2romhex", "--padding", "2", THUMB, "o.hex"], None,
     ["invalid --padding 2, a number from 0 to 1 expected", "invalid padding"]),
    ("elf2romhex block size", ["elf2romhex", "--size", "0x40,4k", THUMB, "o.hex"], None,
     ["invalid --size 4k, a number expected", "invalid size"]),
    ("mknullsimage version", ["mknullsimage", "--imgver", "1.x", "o.img"], None,
     ["invalid minor version x, a number expected"]),
    ("skeygen bits", ["skeygen", "--type", "rsa", "--bits", "20x8", "o.pri", "o.pub"], None,
     ["invalid bits 20x8, 2048, 3072 or 4096 expected"]),
    ("fotacreate1 block size", ["fotacreate1", "--blocksize", "64k", inp("a.lod"), inp("a.lod"), "o.fota"], None,
     ["invalid --blocksize 64k, a number expected"]),
    ("fotacreate2 lod block size", ["fotacreate2", "--lod", "%s,%s,zz,1" % (inp("a.lod"), inp("a.lod")), "o.fota"],
     None, ["invalid block_size zz, a number expected",
            "failed to configure lod patch: %s,%s,zz,1" % (inp("a.lod"), inp("a.lod"))]),
    ("fbdevdump2 geometry", ["fbdevdump2", "0,zz,0x10000,0x200", inp("in.bin"), "o.bin"], None,
     ["invalid flash size zz, a number expected"]),
    ("sffsdump block size", ["sffsdump", "--blocksize", "4k", inp("in.bin"), "out"], None,
     ["invalid --blocksize 4k, a number expected"]),
    ("sffsdump geometry", ["sffsdump", "--flash", "0,1,2", inp("in.bin"), "out"], None,
     ["invalid --flash 0,1,2, start,size,eb_size,pb_size expected"]),
    # ---- link selection ------------------------------------------------------------------------
    ("cmm script missing", ["memdump", "--cmm", inp("missing.cmm"), "0", "16", "o.bin"], None,
     ["failed to open %s for read: %s" % (inp("missing.cmm"), NOENT), "failed to load cmm script " + inp("missing.cmm"),
      "failed to create device channel"]),
    ("no link option", ["memdump", "0", "16", "o.bin"], None, [NO_LINK] + NO_CHANNEL),
    ("no link option, online", ["ping"], None, [NO_LINK_ONLINE] + NO_CHANNEL),
    ("option without baud", ["memdump", "--uart", "/dev/ttyUSB0", "0", "16", "o.bin"], None,
     ["invalid --uart /dev/ttyUSB0, port,baud expected: the baud rate is missing"] + NO_CHANNEL),
    ("option with a bad baud", ["readnv", "--diagport", "/dev/ttyUSB0,96oo", "5", "o.bin"], None,
     ["invalid --diagport /dev/ttyUSB0,96oo, port,baud expected: the baud rate is no decimal number above 0"] + NO_CHANNEL),
    ("option with a negative baud", ["memdump", "--uart", "/dev/ttyUSB0,-9600", "0", "16", "o.bin"], None,
     ["invalid --uart /dev/ttyUSB0,-9600, port,baud expected: the baud rate is no decimal number above 0"] + NO_CHANNEL),
    ("environment with a blank inside the baud", ["memdump", "0", "16", "o.bin"],
     {"KORVEX_DEVICE": "uart:/dev/ttyUSB0,96 00"},
     ["invalid KORVEX_DEVICE uart:/dev/ttyUSB0,96 00, port,baud expected: the baud rate is no decimal number above 0"]
     + NO_CHANNEL),
    # A load line's address is read as strictly as a typed one: that load
    # is skipped naming the script, its line and the field, and the rest of
    # the script loads (tests/link/offline_script_test.py). (The ELF is
    # missing, so that a server never starts: the script is read first.)
    ("cmm script address typo, gdbserver", ["gdbserver", "--mode", "7120", "--cmm", inp("typo.cmm"),
                                            inp("missing.elf")], None,
     [inp("typo.cmm") + ":2: invalid address 0x2000000G, a number expected; ram.bin not loaded",
      inp("typo.cmm") + " loads no memory: every read gives 0xee",
      "failed to open %s for read: no such file or directory" % inp("missing.elf")]),
    ("TCP link without its port", ["memdump", "--brelink", "10.0.0.2", "0", "16", "o.bin"], None,
     ["invalid --brelink 10.0.0.2, host:port expected: the port is missing"] + NO_CHANNEL),
    ("port that is not there", ["memdump", "--debuguart", inp("ttyNONE") + ",115200", "0", "16", "o.bin"], None,
     ["failed to open %s for read and write: no such file or directory" % inp("ttyNONE"),
      "failed to open port: " + inp("ttyNONE")] + NO_CHANNEL),
    ("port that is no serial port", ["memdump", "--uart", inp("in.bin") + ",115200", "0", "16", "o.bin"], None,
     ["failed to open %s for read and write: inappropriate ioctl for device" % inp("in.bin"),
      "failed to open port: " + inp("in.bin")] + NO_CHANNEL),
    ("environment of another type", ["memdump", "0", "16", "o.bin"], {"KORVEX_DEVICE": "serial:/dev/ttyUSB0,9600"},
     ["invalid KORVEX_DEVICE serial:/dev/ttyUSB0,9600, " + TYPES] + NO_CHANNEL),
    ("environment without baud", ["memdump", "0", "16", "o.bin"], {"KORVEX_DEVICE": "uart:COM3"},
     ["invalid KORVEX_DEVICE uart:COM3, port,baud expected: the baud rate is missing"] + NO_CHANNEL),
    ("offline image for an online command", ["ping"], {"KORVEX_DEVICE": "cmm:" + inp("a.cmm")},
     ["invalid KORVEX_DEVICE cmm:%s, this command takes no offline image" % inp("a.cmm")] + NO_CHANNEL),
    # ---- files named with their path -----------------------------------------------------------
    ("bin2lod input", ["bin2lod", "--base", "0", inp("missing.bin"), "o.lod"], None,
     ["failed to open file for read: " + inp("missing.bin") + ": no such file or directory"]),
    ("bin2lod output", ["bin2lod", "--base", "0", inp("in.bin"), "nodir/o.lod"], None,
     ["failed to open nodir/o.lod for write: no such file or directory", "failed to store lod file"]),
    ("lod2bin input", ["lod2bin", inp("missing.lod"), "o.bin"], None,
     ['failed to open "%s" for read: no such file or directory' % inp("missing.lod"), "failed to load lod file"]),
    ("lod2bin output", ["lod2bin", inp("a.lod"), "nodir/o.bin"], None,
     ["failed to open nodir/o.bin for write: no such file or directory"]),
    ("lodmerge output", ["lodmerge", "nodir/o.lod", inp("a.lod")], None,
     ["failed to open nodir/o.lod for write: no such file or directory", "failed to store lod file"]),
    ("elf2lod input", ["elf2lod", inp("missing.elf"), "o.lod"], None,
     ["failed to open %s for read: no such file or directory" % inp("missing.elf")]),
    ("elf2lod output", ["elf2lod", THUMB, "nodir/o.lod"], None,
     ["failed to open nodir/o.lod for write: no such file or directory", "failed to store lod file"]),
    ("elf2romhex output", ["elf2romhex", THUMB, "nodir/o.hex"], None,
     ["failed to open nodir/o.hex for write: no such file or directory"]),
    ("fotacreate1 input", ["fotacreate1", inp("missing.lod"), inp("a.lod"), "o.fota"], None,
     ['failed to open "%s" for read: no such file or directory' % inp("missing.lod"),
      "failed to load old image: " + inp("missing.lod")]),
    # The pack is verified (and its figures told) before it is written.
    ("fotacreate1 output", ["fotacreate1", inp("a.lod"), inp("a.lod"), "nodir/o.fota"], None,
     ("tail", ["failed to open nodir/o.fota for write: no such file or directory"])),
]


def listing(folder):
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in files + dirs:
            p = os.path.join(root, name)
            st = os.lstat(p)
            found[os.path.relpath(p, folder)] = (st.st_mode, st.st_size, st.st_mtime_ns)
    return found


before = listing(IN)
for what, args, env, want in CASES:
    work = tempfile.mkdtemp(dir=tmp.name)
    r = run(*args, env=env, cwd=work, timeout=60)
    lines = r.out.splitlines()
    if isinstance(want, tuple):
        good = lines[-len(want[1]):] == want[1]
        want = want[1]
    else:
        good = lines == want
    c.check(r.rc == 255 and good, "%s: %s" % (what, " / ".join(want)), r)
    left = os.listdir(work)
    c.check(left == [], "%s leaves no file behind: %s" % (what, left))
    shutil.rmtree(work)
c.check(listing(IN) == before, "the inputs are unchanged")

# Every number a command's description accepts is taken: decimal leading
# zeros where the number is decimal, separators between whole bytes, the
# whole 32-bit range. Remote commands read their numbers before the link,
# so getting to the link shows the number was taken.
AT_LINK = [NO_LINK] + NO_CHANNEL
AT_ONLINE_LINK = [NO_LINK_ONLINE] + NO_CHANNEL
ACCEPTED = [
    # (what, arguments, exit code, output, files written)
    ("bin2prf frequency 0", ["bin2prf", "-f", "0", inp("in.bin"), "o.prf"], 0, [], ["o.prf"]),
    ("bin2prf frequency with leading zeros", ["bin2prf", "-f", "016384", inp("in.bin"), "o.prf"], 0, [], ["o.prf"]),
    ("skeygen bits with a leading zero", ["skeygen", "--type", "rsa", "--bits", "02048", "o.pri", "o.pub"], 0, [],
     ["o.pri", "o.pub"]),
    ("profilesmode mode 2^31", ["profilesmode", "2147483648"], 255, AT_ONLINE_LINK, []),
    ("profilesmode mode 2^32 - 1", ["profilesmode", "4294967295"], 255, AT_ONLINE_LINK, []),
    ("fileimgset bytes split by colons", ["fileimgset", "--bin", "01:23", "1"], 255, AT_ONLINE_LINK, []),
    ("flashimgset bytes split by dashes and blanks", ["flashimgset", "--bin", "01-23 45", "1"], 255, AT_ONLINE_LINK,
     []),
    ("flashimgset odd digits without separators", ["flashimgset", "--bin", "123", "1"], 255, AT_ONLINE_LINK, []),
    ("gdbserver port with a leading zero", ["gdbserver", "--mode", "7120", "--listen", "026401", GDB_ELF], 255,
     AT_LINK, []),
    ("gdbserver port with leading zeros", ["gdbserver", "--mode", "7120", "--listen", "00080", GDB_ELF], 255,
     AT_LINK, []),
    ("lzmare2 block size in hexadecimal", ["lzmare2", "--block-size", "0x400", inp("in.bin"), "o.lz"], 0, [],
     ["o.lz"]),
    ("lzmare2 block size in octal", ["lzmare2", "--block-size", "02000", inp("in.bin"), "o.lz"], 0, [], ["o.lz"]),
    ("memwrite decimal address with a leading zero", ["memwrite", "w32", "010", "0X1f"], 255, AT_LINK, []),
    ("option baud with a leading zero", ["memdump", "--uart", inp("ttyNONE") + ",09600", "0", "16", "o.bin"], 255,
     ["failed to open %s for read and write: no such file or directory" % inp("ttyNONE"),
      "failed to open port: " + inp("ttyNONE")] + NO_CHANNEL, []),
]
for what, args, rc, want, files in ACCEPTED:
    work = tempfile.mkdtemp(dir=tmp.name)
    r = run(*args, cwd=work, timeout=120)
    c.check(r.rc == (rc & 0xFF) and r.out.splitlines() == want, "%s: %s" % (what, " / ".join(want) or "taken"), r)
    c.check(sorted(os.listdir(work)) == files, "%s writes %s" % (what, files), sorted(os.listdir(work)))
    shutil.rmtree(work)


def first_lines(argv, count=0, seconds=3):
    """What a command that runs until it is ended says first: its first
    `count` lines, however long a busy machine makes them take (and what
    came with them), or everything when it ends before; with no count, what
    it says in its first seconds."""
    env = {k: v for k, v in os.environ.items() if k != "KORVEX_DEVICE"}
    with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env) as p:
        lines = []
        try:
            if count:
                while len(lines) < count:
                    line = p.stdout.readline()
                    if not line:
                        break
                    lines.append(line.rstrip("\n"))
            else:
                p.wait(seconds)
        except subprocess.TimeoutExpired:
            pass
        p.kill()
        out, _ = p.communicate()
        return lines + out.splitlines()


# comdump waits for a port that is not there without a word, but a port
# that is there and refuses says why before it waits.
c.check(first_lines([korvex_test.KORVEX, "comdump", inp("ttyNONE"), "115200"]) == [],
        "comdump waits for a missing port in silence")
c.check(first_lines([korvex_test.KORVEX, "comdump", inp("ttyNONE"), "0115200"]) == [],
        "comdump takes a decimal baud with a leading zero")
# (A baud that is refused ends the command at once; one taken would wait.)
c.check(first_lines([korvex_test.KORVEX, "comdump", inp("ttyNONE"), "0x2580"], 1) ==
        ["invalid baud 0x2580, a decimal number from 1 to 2147483647 expected"],
        "comdump refuses a hexadecimal baud")
c.check(first_lines([korvex_test.KORVEX, "comdump", inp("ttyNONE"), " +9600"]) == [],
        "comdump takes a baud with a blank and a sign, as base-10 conversion does")
c.check(first_lines([korvex_test.KORVEX, "comdump", inp("in.bin"), "115200"], 1) ==
        ["failed to open %s for read and write: inappropriate ioctl for device; waiting for it" % inp("in.bin")],
        "comdump says why a port that is there does not open")


# A port the user may not open: the system's reason, and the group whose
# members may. File permissions stop only an unprivileged user, so as root
# the command runs as nobody, from a copy of the program in a folder that
# user may enter (the build may lie under one only root may enter).
def as_nobody_port():
    if os.geteuid() != 0:
        print("skipped: the permission case needs root to run the command as another user")
        return
    try:
        import grp
        dialout = grp.getgrnam("dialout").gr_gid
    except KeyError:
        print("skipped: no dialout group")
        return
    base = korvex_test.temp_base_open_to_others()
    if base is None:
        print("skipped: the permission case needs a temporary folder that user 65534 can reach")
        return
    open_dir = tempfile.mkdtemp(dir=base)
    try:
        os.chmod(open_dir, 0o755)
        program = os.path.join(open_dir, "korvex")
        shutil.copy(korvex_test.KORVEX, program)
        os.chmod(program, 0o755)
        port = os.path.join(open_dir, "ttyLOCKED")
        open(port, "wb").close()
        os.chown(port, 0, dialout)
        os.chmod(port, 0o660)
        p = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program, "memdump",
                            "--uart", port + ",115200", "0", "4", os.path.join(open_dir, "o.bin")],
                           capture_output=True, text=True, timeout=60, cwd=open_dir,
                           env={k: v for k, v in os.environ.items() if k != "KORVEX_DEVICE"})
        want = ["failed to open %s for read and write: permission denied (members of group dialout may open it; "
                "this user is not one)" % port, "failed to open port: " + port] + NO_CHANNEL
        c.check(p.returncode == 255 and p.stdout.splitlines() == want, "a port of the dialout group",
                korvex_test.Result(p.returncode, p.stdout, p.stderr))
        c.check(not os.path.exists(os.path.join(open_dir, "o.bin")), "no dump of a port that did not open")
        os.chmod(port, 0o600)   # no group may: the reason alone
        p = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program, "memdump",
                            "--uart", port + ",115200", "0", "4", os.path.join(open_dir, "o.bin")],
                           capture_output=True, text=True, timeout=60, cwd=open_dir,
                           env={k: v for k, v in os.environ.items() if k != "KORVEX_DEVICE"})
        c.check(p.returncode == 255 and p.stdout.splitlines()[:2] == [
            "failed to open %s for read and write: permission denied" % port, "failed to open port: " + port],
                "a port of no group", korvex_test.Result(p.returncode, p.stdout, p.stderr))
        os.chmod(port, 0o660)
        lines = first_lines(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program, "comdump", port,
                             "115200"], 1)
        c.check(lines == ["failed to open %s for read and write: permission denied (members of group dialout may "
                          "open it; this user is not one); waiting for it" % port],
                "comdump on a port of the dialout group",
                lines)
    finally:
        shutil.rmtree(open_dir)


as_nobody_port()
c.finish()
