"""Standard output as a data stream, lost results, signals, descriptors.

stdout-data: every command with a file output writes the same bytes into a
  file and through /dev/stdout redirected to a file; its messages then go to
  standard error, the same lines it prints beside a file output. An input
  that is the file standard output writes to is never damaged by messages.
lost-results: a command whose result is what it prints fails (255, one line
  "failed to write standard output: <cause>" on standard error) when that
  could not be written: beyond a file size limit with SIGXFSZ ignored, into a
  full device, with standard output closed. A reader that went away ends it
  quietly; a closed descriptor is never taken by an output file.
descriptors: a writer of many files holds a few descriptors whatever their
  number (pacdump of 1,100 and 5,000 entries under 64 descriptors, 1,100 under 12,
  other folder writers of many entries under 12); a resource failure fails
  the command with its cause and puts nothing in place.
signals: SIGINT, SIGTERM, SIGHUP, SIGXFSZ and SIGPIPE at several points of a
  large job leave no temporary file, every output old or whole, and end the
  process with the signal's own status; a signal during the renames of a
  folder's entries leaves the old set or the new one.
pipes: packages come through a pipe or a FIFO as from a file (bounded).
descriptor-outputs: an output that reaches a regular file through one of the
  process's descriptors is written only at the file's end and never into an
  input, for every command.
Each is a group of its own (see korvex_test.Groups)."""
import json
import os
import resource
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "package"))
sys.path.insert(0, os.path.join(HERE, "..", "diagnostics"))
import korvex_test  # noqa: E402
import nv_gen  # noqa: E402
import pacgen  # noqa: E402
from fake_session import FakeTarget  # noqa: E402

c = korvex_test.Checker()
groups = korvex_test.Groups()
path = groups.path
KORVEX = korvex_test.KORVEX
FIXTURES = os.path.join(korvex_test.BUILD_DIR, "fixtures", "elf")
CHIP_XML = os.path.join(HERE, "..", "hwdesc", "fixtures", "chip.xml")
OUT = "{out}"
q = shlex.quote


def write(name, data):
    return korvex_test.write_below(path(name), data)


def read(name):
    with open(name, "rb") as f:
        return f.read()


def korvex(*args, **kw):
    return korvex_test.run(*args, cwd=groups.dir, timeout=kw.pop("timeout", 120), **kw)


def made(*args):
    """Runs a command that makes a fixture; it must succeed."""
    r = korvex(*args)
    assert r.rc == 0, (args, r)


def temporaries(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith("."))


def small_pac(name="p.pac", entries=None):
    entries = entries or [{"ID": "A", "Name": "a.bin", "data": bytes(range(256)) * 4},
                          {"ID": "B", "Name": "b.bin", "data": b"B" * 300},
                          {"ID": "FLASH", "Name": "flash.bin", "data": bytes(range(7, 250)) * 40}]
    files = [{"ID": e["ID"], "Type": "CODE", "Base": "0x80100000", "Size": "0x40000"} for e in entries]
    entries = entries + [{"Name": "PROD.xml", "data": pacgen.bma_xml("PROD", files=files), "Flag": 2}]
    return write(name, pacgen.build(entries))


def many_entries_pac(name, count, size=16):
    entries = [{"ID": "E%d" % i, "Name": "f%d.bin" % i, "data": bytes([i & 255]) * size} for i in range(count)]
    entries.append({"Name": "PROD.xml", "data": pacgen.bma_xml("PROD", files=[{"ID": "E%d" % i}
                                                                              for i in range(count)]), "Flag": 2})
    return write(name, pacgen.build(entries))


def inputs():
    """The inputs of every command with a file output, most of them made by
    korvex itself from small raw files (what is compared below is only how
    the output travels)."""
    # Copies: a command that wrote into its input must not spoil the tree.
    i = {name: write(os.path.basename(source), read(source)) for name, source in (
        ("elf", os.path.join(FIXTURES, "thumb.elf")), ("blob", os.path.join(FIXTURES, "blob.elf")),
        ("mips", os.path.join(FIXTURES, "mips.elf")), ("chip", CHIP_XML))}
    # Ten bytes: bin2lod says it pads them.
    i["ten"] = write("ten.bin", bytes(range(10)))
    data = bytes(range(256)) * 64
    changed = bytearray(data)
    changed[1000:1004] = b"WXYZ"
    i["bin"] = write("in.bin", data)
    for name, content in (("a", data), ("b", bytes(changed))):
        write(name + ".bin", content)
        made("bin2lod", "--base", "0x80000000", path(name + ".bin"), path(name + ".lod"))
        i[name + "_lod"] = path(name + ".lod")
    made("bin2lod", "--base", "0x90000000", i["ten"], path("c.lod"))
    i["c_lod"] = path("c.lod")
    made("lzmare2", i["bin"], path("in.lz"))
    i["lz"] = path("in.lz")
    made("lzmare3", "0x10000", i["bin"], path("pieces"))
    i["pieces"] = path("pieces")
    i["pac"] = small_pac()
    i["ext"] = small_pac("ext.pac", [{"ID": "A", "Name": "a2.bin", "data": b"new A" * 30},
                                     {"ID": "M", "Name": "m.bin", "data": b"M" * 77}])
    i["diff_xml"] = write("diff.xml", b'<pacdiff><pacflash id="FLASH" blocksize="0x1000"/></pacdiff>')
    i["nv"] = write("nv.bin", nv_gen.nv_bin([(1, b"one!"), (2, b"two!"), (5, b"five")]))
    i["delta"] = write("delta_nv.bin", nv_gen.delta_section([(2, 0, b"TWO!")]))
    write("radio.nvm", nv_gen.module_text("radio", [nv_gen.Item("mode", nv_gen.SHORT, 3, nvid=0x101)]))
    i["prj"] = write("p.prj", nv_gen.project_text(["radio.nvm"]))
    i["csv"] = write("map.csv", b"radio\\gain, radio\\cal\\gain\n")
    i["nv_text"] = write("in.nv", b"radio\\gain = 0x1\nother=4\n")
    i["profile"] = write("profile.bin", struct.pack("<16I", *range(1, 17)))
    layout = {"type": "FBD2", "offset": "0", "size": "0x40000", "erase_block": "0x10000", "logic_block": "0x200",
              "partiton": [{"offset": "0", "count": "64",
                            "plain_file": [{"file": "a.txt", "local_file": i["ten"]}]}]}
    i["layout"] = write("layout.json", json.dumps(layout).encode())
    made("fbdevgen", i["layout"], path("flash2.bin"))
    i["fbd2"] = path("flash2.bin")
    layout["type"] = "FBD1"
    i["layout1"] = write("layout1.json", json.dumps(layout).encode())
    made("fbdevgen", i["layout1"], path("flash1.bin"))
    i["fbd1"] = path("flash1.bin")
    for name in ("root", "debug", "devel"):
        made("skeygen", "--type", "rsa", "--bits", "2048", path(name + ".pem"), path(name + ".pub"))
        i[name], i[name + "_pub"] = path(name + ".pem"), path(name + ".pub")
    made("mksimage", "--timestamp", "1700000000", "--start", "app_start", "--end", "app_end", i["blob"],
         path("unsigned.img"))
    i["unsigned"] = path("unsigned.img")
    made("ssign", "--pkcsv15", "--debug_pub", i["debug_pub"], i["root"], i["root_pub"], "0x10", i["unsigned"],
         path("k.img"))
    i["k_img"] = path("k.img")
    made("ssigndebug", "--pkcsv15", i["debug"], i["debug_pub"], i["devel_pub"], "0xff00", i["k_img"],
         path("kd.img"))
    i["kd_img"] = path("kd.img")
    i["region"] = write("region.bin", bytes(range(64)))
    i["cmm"] = write("crash.cmm", b"DATA.LOAD.ELF " + i["mips"].encode() + b"\n"
                     b"data.load.binary region.bin 0x80010000 /NOCLEAR\n")
    return i


# Command words and arguments with OUT for the output; each writes its
# output once into a file and once through /dev/stdout.
FILE_OUTPUTS = [
    ["bin2lod", "--base", "0x1000", "{ten}", OUT],
    ["lod2bin", "{a_lod}", OUT],
    ["lodmerge", OUT, "{a_lod}", "{c_lod}"],
    ["elf2bin", "{elf}", OUT],
    ["elf2lod", "{elf}", OUT],
    ["elf2romhex", "{elf}", OUT],
    ["mkuimage", "--timestamp", "1700000000", "{elf}", OUT],
    ["mkappimg", "--start", "app_start", "--end", "app_end", "{blob}", OUT],
    ["mksimage", "--timestamp", "1700000000", "--start", "app_start", "--end", "app_end", "{blob}", OUT],
    ["mknullsimage", "--timestamp", "1700000000", OUT],
    ["sclearsign", "--debugcert", "{kd_img}", OUT],
    # (The signing commands refuse an output that exists unless forced.)
    ["ssign", "-f", "--pkcsv15", "--debug_pub", "{debug_pub}", "{root}", "{root_pub}", "0x10", "{unsigned}", OUT],
    ["ssigndebug", "-f", "--pkcsv15", "{debug}", "{debug_pub}", "{devel_pub}", "0xff00", "{k_img}", OUT],
    ["ssigndevel", "-f", "--pkcsv15", "{devel}", "{devel_pub}", "7", "0a0b0c", "{kd_img}", OUT],
    ["ssignall", "-f", "--pkcsv15", "{root}", "{root_pub}", "{debug}", "{debug_pub}", "{devel}", "{devel_pub}", "2",
     "0x3", "0x1", "deadbeef", "{unsigned}", OUT],
    ["lzmare2", "{bin}", OUT],
    ["lzmard2", "{lz}", OUT],
    ["lzmard3", "{pieces}", OUT],
    ["bin2prf", "{profile}", OUT],
    ["pacstrip", "--id", "B", "{pac}", OUT],
    ["pacmerge", "--id", "M,B", "{pac}", "{ext}", OUT],
    ["pacsubst", "--id", "A", "{pac}", "{ext}", OUT],
    ["fotacreate1", "{a_lod}", "{b_lod}", OUT],
    ["fotacreate2", "--lod", "{a_lod},{b_lod},0x1000,2", OUT],
    ["fotacreate2", "--single-pac", "{pac},{diff_xml}", OUT],
    ["nvdelta", "{nv}", "{delta}", OUT],
    ["nvprjdump", "--out-bin", OUT, "{prj}"],
    ["nvprjdump", "--out-nv", OUT, "{prj}"],
    ["deltanvmig", "{csv}", "{nv_text}", OUT],
    ["fbdevgen", "{layout}", OUT],
    ["fbdevdump1", "{fbd1}", OUT],
    ["fbdevdump2", "0,0x40000,0x10000,0x200", "{fbd2}", OUT],
    ["hwsvdgen", "{chip}", OUT],
    ["hwcgen", "--dump", OUT, "{chip}", "{headers}"],
    ["memdump", "--cmm", "{cmm}", "0x80010000", "0x40", OUT],
    ["memdump", "--cmm", "{cmm}", "--lod", "0x80010000", "0x40", OUT],
]


# nv.bin images carry the time they were made in their first word.
def without_stamp(args, data):
    return data[4:] if args[:2] == ["nvprjdump", "--out-bin"] else data


def command_line(args, values, out):
    return [a.format(out=out, **values) for a in args]


def same_through_stdout(rows, values):
    for n, args in enumerate(rows):
        what = " ".join(a for a in args[:3] if "{" not in a)
        values["headers"] = path("headers%d" % n)
        out = path("out%d" % n)
        to_file = korvex(*command_line(args, values, out))
        if not c.check(to_file.rc == 0, what + ": into a file", to_file):
            continue
        want = read(out)
        sink = path("stdout%d" % n)
        with open(sink, "wb") as f:
            p = subprocess.run([KORVEX] + command_line(args, values, "/dev/stdout"), stdout=f, stderr=subprocess.PIPE,
                               cwd=groups.dir, timeout=120)
        got = read(sink)
        c.check(p.returncode == 0 and without_stamp(args, got) == without_stamp(args, want),
                "%s: through /dev/stdout, %d bytes, %d in the file" % (what, len(got), len(want)), p.stderr)
        # The same messages, naming the output as given.
        told = p.stderr.decode("utf-8", "replace").replace("/dev/stdout", out)
        c.check(told == to_file.out, what + ": the messages go to standard error", (told, to_file.out))


@groups("stdout-data")
def stdout_data():
    values = inputs()
    same_through_stdout(FILE_OUTPUTS, values)
    # A remote file read from the simulated target: its progress lines.
    with FakeTarget("uart") as target:
        target.command("fs-put /data/big.bin " + (bytes(range(256)) * 80).hex())
        values["uart"] = target.pty + ",921600"
        same_through_stdout([["getfile", "--uart", "{uart}", "/data/big.bin", OUT]], values)

    # Messages of a command beside data on standard output: the lod carries
    # no padding line and merges as the lod written to a file does.
    piped = path("piped.lod")
    with open(piped, "wb") as f:
        subprocess.run([KORVEX, "bin2lod", "--base", "0x1000", values["ten"], "/dev/stdout"], stdout=f,
                       stderr=subprocess.DEVNULL, timeout=60)
    made("bin2lod", "--base", "0x1000", values["ten"], path("file.lod"))
    made("lodmerge", path("merged_piped.lod"), piped)
    made("lodmerge", path("merged_file.lod"), path("file.lod"))
    c.check(read(path("merged_piped.lod")) == read(path("merged_file.lod")), "a piped lod merges as a file's")
    # skeygen: a public key through standard output is the one openssl
    # derives from the private key.
    p = subprocess.run([KORVEX, "skeygen", "--type", "ec", path("k.pem"), "/dev/stdout"], capture_output=True,
                       timeout=60)
    derived = subprocess.run(["openssl", "pkey", "-in", path("k.pem"), "-pubout"], capture_output=True)
    c.check(p.returncode == 0 and p.stdout == derived.stdout and derived.returncode == 0,
            "skeygen: the public key through standard output", p)

    # An input that is standard output's own file: the refusal is told on
    # standard error and the input stays as it was.
    pac = values["pac"]
    before = read(pac)
    with open(pac, "ab") as f:
        p = subprocess.run([KORVEX, "pacstrip", "--id", "B", pac, "/dev/stdout"], stdout=f, stderr=subprocess.PIPE,
                           timeout=60)
    c.check(p.returncode == 255 and read(pac) == before, "pacstrip ... /dev/stdout >> the input keeps the input",
            p.stderr)
    c.check(p.stderr.decode().splitlines() == ["/dev/stdout is one of the inputs",
                                               "failed to open /dev/stdout for write", "failed to store pac"],
            "its refusal goes to standard error", p.stderr)
    # Any input on standard output's file, as a listing's: the words go to
    # standard error too, and the file keeps its bytes.
    with open(pac, "ab") as f:
        p = subprocess.run([KORVEX, "pacinfo", pac], stdout=f, stderr=subprocess.PIPE, timeout=60)
    c.check(p.returncode == 0 and read(pac) == before and b"=== pac header ===" in p.stderr,
            "pacinfo of its own standard output's file lists on standard error", p.stderr[:200])


# ---- results that could not be written ------------------------------------

def lost_result_rows():
    pac = many_entries_pac("listing.pac", 2000)
    nv = write("list.bin", nv_gen.nv_bin([(n, b"x" * n) for n in range(1, 200)]))
    made("mknullsimage", "--timestamp", "1700000000", path("null.img"))
    made("mkuimage", "--timestamp", "1700000000", write("thumb.elf", read(os.path.join(FIXTURES, "thumb.elf"))),
         path("u.img"))
    made("mkappimg", "--start", "app_start", "--end", "app_end",
         write("blob.elf", read(os.path.join(FIXTURES, "blob.elf"))), path("app.img"))
    made("skeygen", "--type", "ec", path("k.pem"), path("k.pub"))
    a = write("a.bin", bytes(range(256)) * 64)
    made("bin2lod", "--base", "0", a, path("a.lod"))
    made("fotacreate1", path("a.lod"), path("a.lod"), path("pack"))
    return [
        ["lcrc", a],
        ["lcrc", "--variant", a],
        ["cmdlist"],
        ["pacinfo", pac],
        ["nvlist", nv],
        ["simageinfo", path("null.img")],
        ["uimageinfo", path("u.img")],
        ["appimginfo", path("app.img")],
        ["spubkeyhash", path("k.pub")],
        ["fotainfo", path("pack")],
        ["memdump", "--help"],
    ]


def run_with(args, stdout, before=None, **kw):
    """korvex with standard output as given; (returncode, standard error)."""
    p = subprocess.run([KORVEX] + args, stdout=stdout, stderr=subprocess.PIPE, cwd=groups.dir, timeout=120,
                       preexec_fn=before, **kw)
    return p.returncode, p.stderr.decode("utf-8", "replace")


def small_file_limit():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (64 << 10, 64 << 10))


@groups("lost-results")
def lost_results():
    for args in lost_result_rows():
        what = " ".join(a for a in args[:2] if not a.startswith("/"))
        # A file already at the limit: every result written goes past it.
        sink = write("limited.txt", b"x" * (64 << 10))
        with open(sink, "ab") as f:
            rc, err = run_with(args, f, small_file_limit)
        c.check((rc, err) == (255, "failed to write standard output: file too large\n"),
                what + ": beyond the file size limit", (rc, err))
        rc, err = run_with(args, subprocess.DEVNULL, lambda: os.close(1))
        c.check((rc, err) == (255, "failed to write standard output: bad file descriptor\n"),
                what + ": standard output closed", (rc, err))
        with open("/dev/full", "wb") as f:
            rc, err = run_with(args, f)
        c.check((rc, err) == (255, "failed to write standard output: no space left on device\n"),
                what + ": a full device", (rc, err))
        rc, err = run_with(args + ["-d", "x"] if args[0] not in ("cmdlist",) and "--help" not in args else args,
                           subprocess.DEVNULL)
        c.check(rc == 0 and err == "", what + ": written, nothing said", (rc, err))

    # A reader that went away: the command ends quietly, by SIGPIPE, or with
    # 255 and no message when SIGPIPE is ignored.
    listing = ["pacinfo", path("listing.pac")]
    for ignored in (False, True):
        def before(ignored=ignored):
            signal.signal(signal.SIGPIPE, signal.SIG_IGN if ignored else signal.SIG_DFL)
        p = subprocess.Popen([KORVEX] + listing, stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=before)
        p.stdout.read(10)
        p.stdout.close()
        err = p.stderr.read()
        p.wait(60)
        want = 255 if ignored else -signal.SIGPIPE
        c.check((p.returncode, err) == (want, b""), "a reader that went away, SIGPIPE %s"
                % ("ignored" if ignored else "default"), (p.returncode, err))

    # A closed standard output is not taken by an output file: the file
    # gets its bytes alone, the message that could not be written is told.
    ten = write("ten.bin", bytes(range(10)))
    made("bin2lod", "--base", "0x1000", ten, path("want.lod"))
    for args, out in ((["bin2lod", "--base", "0x1000", ten, path("got.lod")], "got.lod"),
                      (["lzmare2", path("a.bin"), path("got.lz")], "got.lz")):
        rc, err = run_with(args, subprocess.DEVNULL, lambda: os.close(1))
        if out == "got.lod":
            c.check((rc, err) == (255, "failed to write standard output: bad file descriptor\n")
                    and read(path(out)) == read(path("want.lod")), "bin2lod with standard output closed", err)
        else:
            made("lzmare2", path("a.bin"), path("want.lz"))
            c.check(rc == 0 and read(path(out)) == read(path("want.lz")), "lzmare2 with standard output closed", err)


# ---- descriptors -----------------------------------------------------------

def sanitized():
    """True for a build with the address and undefined-behaviour sanitizers."""
    try:
        with open(os.path.join(korvex_test.BUILD_DIR, "CMakeCache.txt")) as f:
            return "KORVEX_SANITIZE:BOOL=ON" in f.read()
    except OSError:
        return False


def descriptor_limit(n):
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))


def dumped_whole(folder, count, size=16):
    """Every entry of many_entries_pac in the folder, with its bytes."""
    names = set(os.listdir(folder))
    if names != {"f%d.bin" % i for i in range(count)} | {"PROD.xml"}:
        return False
    return all(read(os.path.join(folder, "f%d.bin" % i)) == bytes([i & 255]) * size for i in range(count))


@groups("descriptors")
def descriptors():
    # (Each entry is flushed to disk: 5,000 of them take a while.)
    for count, limits in ((1100, (64, 12)), (5000, (64,))):
        pac = many_entries_pac("many%d.pac" % count, count)
        for limit in limits:
            out = path("dump%d_%d" % (count, limit))
            r = korvex("pacdump", pac, out, preexec_fn=descriptor_limit(limit))
            c.check((r.rc, r.out) == (0, "") and dumped_whole(out, count),
                    "pacdump of %d entries under %d descriptors" % (count, limit), r)

    # Other writers of many entries, each under a dozen descriptors.
    archives = "".join('<archive relative="regs/m%d.xml"><var name="V%d" value="%d"/></archive>' % (n, n, n)
                       for n in range(300))
    chip = write("many.xml", ('<chip name="c">%s</chip>' % archives).encode())
    nv = write("many_nv.bin", nv_gen.nv_bin([(n, b"%d" % n) for n in range(1, 301)]))
    files = [{"file": "d%d/f%d" % (n % 12, n), "local_file": write("src/f%d" % n, b"%d" % n)} for n in range(300)]
    layout = {"type": "FBD2", "offset": "0", "size": "0x100000", "erase_block": "0x10000", "logic_block": "0x200",
              "partiton": [{"offset": "0", "count": "1500", "plain_file": files}]}
    made("fbdevgen", write("many.json", json.dumps(layout).encode()), path("many_flash.bin"))
    os.makedirs(path("nvx"))
    writers = [
        ("hwcgen", ["hwcgen", chip, path("headers")], path("headers"), 300),
        ("nvextract", ["nvextract", "--all", nv], path("nvx"), 300),
        ("sffsdump", ["sffsdump", "--flash", "0,0x100000,0x10000,0x200", path("many_flash.bin"), path("sffs")],
         path("sffs"), 300),
    ]
    for word, args, folder, count in writers:
        r = korvex_test.run(*args, cwd=path("nvx"), timeout=120, preexec_fn=descriptor_limit(12))
        written = sum(len(names) for _, _, names in os.walk(folder))
        c.check(r.rc == 0 and written == count, "%s of %d entries under 12 descriptors: %d" % (word, count, written), r)

    # Resource failures fail the command with their cause; pacdump then puts
    # nothing in place, and no temporary file stays.
    pac = path("many1100.pac")
    old = path("old_set")
    os.makedirs(old)
    for i in range(0, 1100, 100):
        write("old_set/f%d.bin" % i, b"old")
    before = {n: read(os.path.join(old, n)) for n in os.listdir(old)}
    if sanitized():
        # Its checks of a call's dynamic type need descriptors of their own.
        print("skipped: pacdump without descriptors, in a sanitizer build")
    else:
        # (The folder itself is held by a descriptor: without one left, it
        # is the folder that can't be had.)
        r = korvex("pacdump", pac, old, preexec_fn=descriptor_limit(5))
        c.check(r.rc == 255 and r.out.endswith(": too many open files\nfailed to dump pac to directory\n")
                and r.out.count("\n") == 2, "pacdump without descriptors", r)
        c.check({n: read(os.path.join(old, n)) for n in os.listdir(old)} == before, "nothing in place, no temporary")
        # Into a new folder: the folder made under a temporary name goes too,
        # although no descriptor is left to list it.
        around = sorted(os.listdir(path()))
        r = korvex("pacdump", pac, path("new_set"), preexec_fn=descriptor_limit(5))
        c.check(r.rc == 255 and r.out.endswith(": too many open files\nfailed to dump pac to directory\n"),
                "pacdump into a new folder without descriptors", r)
        c.check(sorted(os.listdir(path())) == around, "no folder made, none left under a temporary name",
                sorted(set(os.listdir(path())) - set(around)))
    big = many_entries_pac("big_entries.pac", 4, 100000)

    def file_limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (50000, 50000))

    r = korvex("pacdump", big, old, preexec_fn=file_limit)
    c.check(r.rc == 255 and r.out == "failed to write %s/f0.bin: file too large\nfailed to dump pac to directory\n"
            % old, "pacdump past the file size limit", r)
    c.check({n: read(os.path.join(old, n)) for n in os.listdir(old)} == before, "nothing in place, no temporary")
    def tiny_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (60, 60))

    headers_before = {n: read(path("headers", n)) for n in os.listdir(path("headers"))}
    r = korvex("hwcgen", write("chip.xml", read(CHIP_XML)), path("headers"), preexec_fn=tiny_files)
    c.check(r.rc == 255 and ": file too large\n" in r.out, "hwcgen past the file size limit", r)
    c.check({n: read(path("headers", n)) for n in os.listdir(path("headers"))} == headers_before,
            "none of hwcgen's headers in place, no temporary")


# ---- packages through pipes ------------------------------------------------

def through_fifo(args, data, name):
    """Runs korvex with a FIFO fed `data` where {fifo} stands."""
    fifo = path(name)
    os.mkfifo(fifo)

    def feed():
        with open(fifo, "wb") as f:
            try:
                f.write(data)
            except BrokenPipeError:
                pass

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    r = korvex(*[a.replace("{fifo}", fifo) for a in args])
    feeder.join(30)
    return r


@groups("pipes")
def pipes():
    pac = small_pac()
    data = read(pac)
    xml = write("diff.xml", b'<pacdiff><pacflash id="FLASH" blocksize="0x1000"/></pacdiff>')
    # Straight from one korvex into another.
    p = subprocess.run("%s pacstrip --id B %s /dev/stdout | %s pacinfo /dev/stdin" % (q(KORVEX), q(pac), q(KORVEX)),
                       shell=True, capture_output=True, cwd=groups.dir)
    made("pacstrip", "--id", "B", pac, path("stripped.pac"))
    c.check(p.returncode == 0 and p.stdout.decode() == korvex("pacinfo", path("stripped.pac")).out,
            "pacstrip ... /dev/stdout | pacinfo /dev/stdin", p)
    # From a FIFO as from the file.
    rows = [
        (["pacdump", "{fifo}", path("dump_fifo")], ["pacdump", pac, path("dump_file")],
         lambda: sorted((n, read(path("dump_fifo", n))) for n in os.listdir(path("dump_fifo"))),
         lambda: sorted((n, read(path("dump_file", n))) for n in os.listdir(path("dump_file")))),
        (["pacstrip", "--id", "A", "{fifo}", path("s_fifo.pac")], ["pacstrip", "--id", "A", pac, path("s_file.pac")],
         lambda: read(path("s_fifo.pac")), lambda: read(path("s_file.pac"))),
        (["pacmerge", "--id", "A,B", pac, "{fifo}", path("m_fifo.pac")],
         ["pacmerge", "--id", "A,B", pac, pac, path("m_file.pac")],
         lambda: read(path("m_fifo.pac")), lambda: read(path("m_file.pac"))),
        (["fotacreate2", "--single-pac", "{fifo},%s" % xml, path("f_fifo")],
         ["fotacreate2", "--single-pac", "%s,%s" % (pac, xml), path("f_file")],
         lambda: read(path("f_fifo")), lambda: read(path("f_file"))),
        (["pacinfo", "{fifo}"], ["pacinfo", pac], None, None),
    ]
    for n, (fifo_args, file_args, got, want) in enumerate(rows):
        r = through_fifo(fifo_args, data, "fifo%d" % n)
        f = korvex(*file_args)
        c.check(r.rc == 0 and f.rc == 0 and r.out == f.out and (got is None or got() == want()),
                fifo_args[0] + " from a FIFO", (r, f))

    # A stream is read once, to the size its header gives, at most 256 MiB:
    # shorter or longer is the wrong size, a larger claim is refused before
    # anything more is read.
    claim = pacgen.patch(data, pacgen.H, "file_size", (256 << 20) + 1)
    # Each wrong size is named, with what the header gives, first.
    size = len(data)
    cases = [
        ("cut short", data[:-1], ["{fifo}: the input ended before the %d bytes its header gives" % size,
                                  "invalid pac size", "failed to parse pac file"]),
        ("a byte too many", data + b"x", ["{fifo}: more bytes follow the %d its header gives" % size,
                                          "invalid pac size", "failed to parse pac file"]),
        ("larger than a stream may be", claim,
         ["{fifo} is larger than 268435456 bytes", "failed to parse pac file"]),
        ("only part of a header", data[:100], ["{fifo}: the input ended before the 2124 bytes of a header",
                                               "invalid pac size", "failed to parse pac file"]),
    ]
    for n, (what, stream, lines) in enumerate(cases):
        for word, extra in (("pacinfo", []), ("pacdump", [path("never%d" % n)])):
            fifo = "bad%d_%s" % (n, word)
            r = through_fifo([word, "{fifo}"] + extra, stream, fifo)
            c.check(r.rc == 255 and r.out.splitlines() == [x.replace("{fifo}", path(fifo)) for x in lines],
                    "%s: a stream %s" % (word, what), r)
    r = korvex("pacinfo", "/dev/zero")
    c.check(r.rc == 255 and r.out.splitlines() == ["/dev/zero: offset 48: file size 0, a package holds at least 2124",
                                                   "invalid pac size", "failed to parse pac file"],
            "pacinfo /dev/zero", r)


# ---- signals ---------------------------------------------------------------

def stopped_when(proc, ready):
    """Stops the process as soon as ready() holds; False when it ended first.
    A look every millisecond: a busy loop here would take a processor from
    the command it watches."""
    while proc.poll() is None:
        if ready():
            proc.send_signal(signal.SIGSTOP)
            return True
        time.sleep(0.001)
    return False


def temporary_sizes(folder):
    """Sizes of the temporary files in the folder (some may go meanwhile)."""
    sizes = []
    for name in temporaries(folder):
        try:
            sizes.append(os.path.getsize(os.path.join(folder, name)))
        except OSError:
            pass
    return sizes


def signalled(args, folder, point, sig, before=None):
    """Runs korvex, stops it at `point` (a test on the folder), sends `sig`
    and lets it go on. (rc, reached): reached is False when the command ended
    before the point."""
    proc = subprocess.Popen([KORVEX] + args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            cwd=groups.dir, preexec_fn=before)
    try:
        reached = stopped_when(proc, lambda: point(folder))
        if reached:
            proc.send_signal(sig)
            proc.send_signal(signal.SIGCONT)
        return proc.wait(), reached
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


POINTS = {
    "a temporary file made": lambda folder: temporaries(folder) != [],
    "a temporary file past 4 MiB": lambda folder: any(n > (4 << 20) for n in temporary_sizes(folder)),
}


@groups("signals")
def signals():
    big = path("big.pac")
    pacgen.write_big(big, 64)
    # Compresses to past the file size limit below.
    raw = write("big.bin", os.urandom(1 << 20) * 2)
    # 8 MiB that decompress from a few KiB: one large output written at
    # once, after little work (compressing megabytes each time would cost
    # seconds of every run under the sanitizers).
    zeros = write("zeros.bin", bytes(8 << 20))
    made("lzmare2", zeros, path("zeros.lz"))
    old = {"pac": b"old package", "raw": b"old raw data"}
    jobs = [
        ("pacdump", lambda: ["pacdump", big, path("dump")], path("dump"), None),
        ("pacstrip", lambda: ["pacstrip", "--id", "P1", big, path("out", "stripped.pac")], path("out"),
         ("stripped.pac", old["pac"])),
        ("lzmard2", lambda: ["lzmard2", path("zeros.lz"), path("out", "unpacked.bin")], path("out"),
         ("unpacked.bin", old["raw"])),
    ]
    os.makedirs(path("dump"))
    os.makedirs(path("out"))
    for word, args, folder, kept in jobs:
        for point, ready in POINTS.items():
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE, signal.SIGXFSZ):
                what = "%s, %s at %s" % (word, signal.Signals(sig).name, point)
                # The old outputs afresh: a run that ended first replaced them.
                if kept:
                    write(os.path.join("out", kept[0]), kept[1])
                else:
                    shutil.rmtree(folder)
                    write("dump/p0.bin", b"old entry")
                rc, reached = signalled(args(), folder, ready, sig)
                if not reached:
                    # Too quick to stop there on this machine: nothing to see.
                    print("skipped:", what, "(the command ended first)")
                    continue
                c.check(rc == -sig, what + ": ends by the signal", rc)
                c.check(temporaries(folder) == [], what + ": no temporary file left", temporaries(folder))
                if kept:
                    c.check(read(os.path.join(folder, kept[0])) == kept[1], what + ": the output is the old one")
                else:
                    c.check(os.listdir(folder) == ["p0.bin"] and read(path("dump", "p0.bin")) == b"old entry",
                            what + ": the folder is the old one", os.listdir(folder))

    # A file size limit ends a command by SIGXFSZ: its temporary goes too.
    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))

    for args, folder in ((["lzmare2", raw, path("out", "limited.lz")], path("out")),
                         (["pacdump", big, path("dump")], path("dump"))):
        p = subprocess.run([KORVEX] + args, capture_output=True, preexec_fn=limit, timeout=120)
        c.check(p.returncode == -signal.SIGXFSZ and temporaries(folder) == [],
                args[0] + " past the file size limit ends by SIGXFSZ, no temporary left",
                (p.returncode, temporaries(folder)))
    c.check(not os.path.exists(path("out", "limited.lz")), "no partial output")

    # A signal while pacdump puts its entries in place: it waits for the last
    # one, so the folder is the new set; the old set when it came before.
    count = 5000
    pac = many_entries_pac("many.pac", count, 8)
    folder = path("renamed")
    os.makedirs(folder)
    for i in range(count):
        write("renamed/f%d.bin" % i, b"old")
    first = os.path.join(folder, "f0.bin")
    old_inode = os.stat(first).st_ino

    def first_renamed(folder):
        try:
            return os.stat(first).st_ino != old_inode
        except FileNotFoundError:
            return False

    caught = False
    for attempt in range(5):
        rc, reached = signalled(["pacdump", pac, folder], folder, first_renamed, signal.SIGTERM)
        if not reached or rc != -signal.SIGTERM:
            continue
        caught = True
        c.check(temporaries(folder) == [] and dumped_whole(folder, count, 8),
                "SIGTERM during the renames: the new set, whole", temporaries(folder)[:5])
        break
    if not caught:
        print("skipped: the renames went by before the test could stop them")


# ---- outputs through the process's own descriptors ---------------------------

def first_input(args, values):
    """The first file the arguments name as an input (a part of a
    comma-separated value too), or None."""
    for a in args:
        if a == OUT:
            continue
        for part in a.split(","):
            if part.startswith("{") and part.endswith("}") and os.path.isfile(values.get(part[1:-1], "")):
                return values[part[1:-1]]
    return None


def shell(args, values, out, redirection):
    line = " ".join(q(a) for a in [KORVEX] + command_line(args, values, out)) + " " + redirection
    p = subprocess.run(["bash", "-c", line], capture_output=True, cwd=groups.dir, timeout=120)
    return p.returncode, p.stdout.decode("utf-8", "replace")


@groups("descriptor-outputs")
def descriptor_outputs():
    values = inputs()
    os.symlink("/proc/self/fd/3", path("fd3.link"))
    for n, args in enumerate(FILE_OUTPUTS):
        what = " ".join(a for a in args[:3] if "{" not in a)
        values["headers"] = path("headers%d" % n)
        out = path("out%d" % n)
        if not c.check(korvex(*command_line(args, values, out)).rc == 0, what + ": into a file"):
            continue
        want = read(out)
        old = b"old bytes, more of them than any output leaves unwritten " * 2
        # hwcgen goes on without a dump that does not open.
        refused = 0 if args[:2] == ["hwcgen", "--dump"] else 255
        for name in ("/proc/self/fd/3", path("fd3.link")):
            target = write("target%d" % n, old)
            rc, text = shell(args, values, name, "3<>" + q(target))
            c.check(rc == refused and read(target) == old and "%s would write over a file in place" % name in text,
                    "%s: %s opened for update is refused" % (what, name), text)
        target = write("target%d" % n, b"earlier\n")
        rc, text = shell(args, values, "/proc/self/fd/3", "3>>" + q(target))
        got = read(target)
        c.check(rc == 0 and got[:8] == b"earlier\n" and without_stamp(args, got[8:]) == without_stamp(args, want),
                what + ": appended to", text)
        rc, text = shell(args, values, "/proc/self/fd/3", "3>" + q(path("fresh%d" % n)))
        c.check(rc == 0 and without_stamp(args, read(path("fresh%d" % n))) == without_stamp(args, want),
                what + ": a file made empty", text)
        source = first_input(args, values)
        if source:
            before = read(source)
            for redirection in ("3<>", "3>>"):
                rc, text = shell(args, values, "/proc/self/fd/3", redirection + q(source))
                c.check(rc == refused and read(source) == before and "/proc/self/fd/3 is one of the inputs" in text,
                        "%s: its input %s through %s is refused" % (what, os.path.basename(source), redirection),
                        text)


groups.main(c)
