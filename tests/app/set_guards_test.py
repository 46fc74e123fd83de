"""What the outputs of a command must never do, one level below the sets
(output_sets_test.py): each group a table over the commands it concerns.

inputs: an output whose name the command picks (a folder's entry, a
  numbered piece, a file beside the crash file) is never put in place over
  one of the inputs: "<path> is one of the inputs", 255, the input and the
  folder as they were. One the user names through a link to an input that
  was read is replaced, as the README says.
names: a folder (or the folder of a file) named L/../x, with L a link to
  ../far/deep, lands where the kernel puts it (../far/x), never at ./x.
set-id: root keeps the owner and group of a file it replaces, so a user's
  set-user-ID file stays the user's; a user who replaces someone else's
  file drops the set-ID bits.
companions: no file is made beside an output that is written into (a
  device, standard output): refused, naming the file it would make.
same-file: two outputs of one set that are one file are refused, whatever
  their names; both on standard output through a pipe still work.
lock: a run whose folder another run holds (its run lock, held here by the
  test) waits, says so at every level that shows errors, and puts its set
  in place once the folder is free, or ends cleanly on a signal; a folder
  the run makes takes no lock; a run's check of the folder (an earlier
  run's later piece) comes after it has the folder; no lock file is left.
  No lock on the folder itself (another user's, a flock(1) wrapper's) and
  no lock in a folder that is not the user's private one delays a run.
drop-folder: outputs into a folder the user may write but not read (1733)
  succeed.
made-folder: an output named inside a folder the set makes lands there.
causes: every output failure names the path as given and the cause.
Each is a group of its own (see korvex_test.Groups)."""
import fcntl
import os
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "package"))
sys.path.insert(0, os.path.join(HERE, "..", "diagnostics"))
import korvex_test  # noqa: E402
import nv_gen  # noqa: E402
import pacgen  # noqa: E402
from process_watch import blocked_opening  # noqa: E402
import run_lock  # noqa: E402
import sffs_ref  # noqa: E402
import syscall_trace  # noqa: E402
from fake_session import FakeTarget  # noqa: E402

c = korvex_test.Checker()
groups = korvex_test.Groups()
KORVEX = korvex_test.KORVEX
ELF_DIR = os.path.join(korvex_test.BUILD_DIR, "fixtures", "elf")
PROFILE_ELF = os.path.join(korvex_test.BUILD_DIR, "tests", "diagnostics", "fixtures", "profile_all.elf")
CHIP_XML = os.path.join(HERE, "..", "hwdesc", "fixtures", "chip.xml")
OTHER_USER = 65534
SETTINGS = b"""<?xml version="1.0"?>
<bsdump><profile name="p">
  <region title="ram" base="0x80000000" size="0x100"/>
  <cpu sw="6120AP" name="ap" elf="fw.elf"/>
</profile></bsdump>
"""


def write(path, data):
    return korvex_test.write_below(path, data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def tree(folder):
    """Every name below the folder with its bytes (a folder, a link as such)."""
    state = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            p = os.path.join(root, name)
            rel = os.path.relpath(p, folder)
            state[rel] = "link" if os.path.islink(p) else "folder" if os.path.isdir(p) else read(p)
    return state


def run(args, cwd, program=KORVEX, **kw):
    p = subprocess.run([program] + args, cwd=cwd, capture_output=True, timeout=120, **kw)
    return korvex_test.Result(p.returncode & 0xFF, p.stdout.decode("utf-8", "replace"),
                              p.stderr.decode("utf-8", "replace"))


def installed(folder):
    """A copy of the program beside a setting/bsdump.xml of its own."""
    return korvex_test.installed(folder, SETTINGS)[0]


def bscore(regions):
    body = b"".join(struct.pack("<IIII", 2, len(data) + 16, 0xDEADBEEF, address) + data
                    for address, data in regions)
    return b"BSCR" + struct.pack("<II", 12 + len(body), zlib.crc32(body)) + body


def module(name="radio", nvid=0x101):
    return nv_gen.module_text(name, [nv_gen.Item("mode", nv_gen.SHORT, 3, nvid=nvid)])


def project(folder):
    write(os.path.join(folder, "radio.nvm"), module())
    return write(os.path.join(folder, "p.prj"), nv_gen.project_text(["radio.nvm"]))


def sffs_image():
    w = sffs_ref.Writer(512, 64)
    w.root_children = [w.add_file("a.bin", b"a" * 100), w.add_file("b.bin", b"b" * 600)]
    return w.image()


def profile_inputs(folder):
    """A memory image with one profile buffer, and the script that loads it."""
    symbols = {}
    for line in subprocess.run(["nm", PROFILE_ELF], capture_output=True, text=True, check=True).stdout.splitlines():
        fields = line.split()
        symbols[fields[2]] = int(fields[0], 16)
    memory = bytearray(0x8000)
    ctx = symbols["gProfileCtx"] - 0x20000000
    memory[ctx:ctx + 16] = struct.pack("<IIHHI", 0, 0x20001000, 3, 8, 16384)
    memory[0x1000:0x1010] = struct.pack("<IIII", 0x00100010, 0x00200020, 0x00300030, 0)
    write(os.path.join(folder, "p.bin"), bytes(memory))
    return write(os.path.join(folder, "p.cmm"), b"DATA.LOAD.BINARY p.bin 0x20000000 /NOCLEAR\n")


def as_other_user(folder):
    """A function that runs a copy of the program in `folder` as another
    user (setpriv as 65534), or None where that can't be done here."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None or not korvex_test.open_to_others(folder):
        return None
    program = os.path.join(folder, "bin", "korvex")
    os.makedirs(os.path.dirname(program))
    shutil.copy(KORVEX, program)
    os.chmod(program, 0o755)
    drop = ["setpriv", "--reuid=%d" % OTHER_USER, "--regid=%d" % OTHER_USER, "--clear-groups"]

    def as_user(args, cwd, env=None):
        # The user's own environment, as a login gives it: root's TMPDIR
        # and XDG_RUNTIME_DIR are no places of the user's for its locks.
        own = {k: v for k, v in korvex_test._environment(None).items() if k not in ("TMPDIR", "XDG_RUNTIME_DIR")}
        own.update(env or {})
        p = subprocess.run(drop + [program] + args, cwd=cwd, capture_output=True, timeout=120, env=own)
        return korvex_test.Result(p.returncode & 0xFF, p.stdout.decode("utf-8", "replace"),
                                  p.stderr.decode("utf-8", "replace"))
    if as_user(["lcrc", program], folder).rc != 0:
        return None
    return as_user


def other_user_setting():
    """(a folder another user can reach, a function that runs the program
    there as that user), or (None, None) after saying why not."""
    d = open_folder()
    as_user = as_other_user(d) if d else None
    if as_user is None:
        print("skipped: needs root, setpriv and a folder another user can reach")
        if d:
            shutil.rmtree(d)
        return None, None
    return d, as_user


def open_folder():
    """A folder for the group that another user can reach, or None."""
    base = korvex_test.temp_base_open_to_others()
    if base is None:
        return None
    folder = tempfile.mkdtemp(prefix="korvex-guards-", dir=base)
    os.chmod(folder, 0o755)
    return folder


# ---- inputs ----------------------------------------------------------------

def inputs_bscinfo(d):
    write(os.path.join(d, "crash", "20000000.bin"), bscore([(0x20000000, b"abcd"), (0x30000000, b"x" * 280)]))
    return ["bscinfo", "crash/20000000.bin"], "crash/20000000.bin", KORVEX


def inputs_pacdump(d):
    write(os.path.join(d, "pd", "self.pac"), pacgen.build([{"ID": "A", "Name": "b.bin", "data": b"b"},
                                                          {"ID": "B", "Name": "self.pac", "data": b"entry"}]))
    return ["pacdump", "pd/self.pac", "pd"], "pd/self.pac", KORVEX


def inputs_bsdump(d):
    write(os.path.join(d, "out", "mem.bin"), bytes(range(256)))
    write(os.path.join(d, "out", "ap.cmm"), b"DATA.LOAD.BINARY mem.bin 0x80000000 /NOCLEAR\n")
    # (A region file may go in place ahead of the scripts.)
    return ["bsdump", "--cmm", "out/ap.cmm", "--profile", "p", "out"], "out/ap.cmm", installed(d + ".app")


def inputs_lzmare3(d):
    write(os.path.join(d, "o.000"), os.urandom(70000))
    return ["lzmare3", "65536", "o.000", "o"], "o.000", KORVEX


def inputs_nvprjdump(d):
    # The project's own folder: its module file is the input of that name.
    project(d)
    return ["nvprjdump", "p.prj", "--out-prj", "n.prj"], "radio.nvm", KORVEX


def inputs_profile(d):
    profile_inputs(d)
    shutil.copy(PROFILE_ELF, os.path.join(d, "p.prf.txt"))
    return ["profile", "--cmm", "p.cmm", "--dump-raw", "p.prf.txt", "p.prf"], "p.prf.txt", KORVEX


INPUT_ROWS = [("bscinfo beside its crash file", inputs_bscinfo), ("pacdump of an entry named as its package",
              inputs_pacdump), ("bsdump's script over the user's", inputs_bsdump),
              ("lzmare3's first piece", inputs_lzmare3), ("nvprjdump's module file", inputs_nvprjdump),
              ("profile's listing over its ELF", inputs_profile)]


@groups("inputs")
def inputs():
    for n, (what, setup) in enumerate(INPUT_ROWS):
        d = groups.path("in%d" % n)
        os.makedirs(d)
        args, source, program = setup(d)
        before = tree(d)
        r = run(args, d, program)
        told = "%s is one of the inputs" % source in r.out.splitlines()
        c.check(r.rc == 255 and told, what + ": refused, naming the input", r)
        after = {n: v for n, v in tree(d).items() if not (args[0] == "bsdump" and n.endswith("0.bin"))}
        c.check(after == before, what + ": the input and its folder as they were", sorted(set(after) ^ set(before)))
    # Named by the user through a link to an input it read: replaced whole.
    d = groups.path("named")
    write(os.path.join(d, "in.bin"), bytes(range(256)) * 4)
    c.check(run(["bin2lod", "--base", "0", "in.bin", "in.lod"], d).rc == 0, "bin2lod")
    os.symlink("in.lod", os.path.join(d, "link.lod"))
    r = run(["lod2bin", "link.lod", "link.lod"], d)
    c.check(r.rc == 0 and read(os.path.join(d, "in.lod")) == read(os.path.join(d, "in.bin")),
            "an input named as the output through a link is replaced after it was read", r)


# ---- names the kernel resolves -----------------------------------------------

def names_rows(work):
    write(os.path.join(work, "new.pac"), pacgen.build([{"ID": "A", "Name": "a.bin", "data": b"a"}]))
    write(os.path.join(work, "image.bin"), sffs_image())
    write(os.path.join(work, "mem.bin"), bytes(range(256)))
    write(os.path.join(work, "img.cmm"), b"DATA.LOAD.BINARY mem.bin 0x80000000 /NOCLEAR\n")
    write(os.path.join(work, "raw"), os.urandom(100000))
    project(work)
    write(os.path.join(work, "..", "far", "c.bsc"), bscore([(0x20000000, b"abcd"), (0x30000000, b"efgh")]))
    program = installed(os.path.join(work, "..", "app"))
    # (command, program, the name below ../far it makes)
    return [
        (["pacdump", "new.pac", "L/../x"], KORVEX, "x/a.bin"),
        (["sectdump", os.path.join(ELF_DIR, "thumb.elf"), "L/../x"], KORVEX, "x/bin.text"),
        (["sffsdump", "--blocksize", "512", "image.bin", "L/../x"], KORVEX, "x/a.bin"),
        (["hwcgen", CHIP_XML, "L/../x"], KORVEX, "x/timer.h"),
        (["bsdump", "--cmm", "img.cmm", "--profile", "p", "L/../x"], program, "x/80000000.bin"),
        (["lzmare3", "65536", "raw", "L/../x"], KORVEX, "x.000"),
        (["nvprjdump", "p.prj", "--out-prj", "L/../x.prj"], KORVEX, "radio.nvm"),
        (["bscinfo", "L/../c.bsc"], KORVEX, "20000000.bin"),
        # A missing step undone by ".." is no step at all; the next link is
        # the kernel's again.
        (["pacdump", "new.pac", "new/../L/../x"], KORVEX, "x/a.bin"),
    ]


@groups("names")
def names():
    for n, (args, program, made) in enumerate(names_rows(groups.path("w", "work"))):
        d = groups.path("r%d" % n)
        work, far = os.path.join(d, "work"), os.path.join(d, "far")
        shutil.copytree(groups.path("w"), d, symlinks=True)
        os.makedirs(os.path.join(far, "deep"), exist_ok=True)
        os.symlink("../far/deep", os.path.join(work, "L"))
        before = set(os.listdir(work))
        r = run(args, work, program)
        what = " ".join(args[:1] + args[-1:])
        c.check(r.rc == 0 and os.path.isfile(os.path.join(far, made)),
                "%s: lands in ../far as mkdir -p L/../x would (%s)" % (what, made), r)
        c.check(set(os.listdir(work)) == before, "%s: nothing made as if the name were cleaned as text" % what,
                sorted(set(os.listdir(work)) - before))
    names_the_kernel_refuses()


def deep_chain(top, parts):
    """Folders parts[0]/parts[1]/... below `top`, made step by step (the
    whole name may be longer than a path the kernel takes at once)."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for part in parts:
            os.mkdir(part, dir_fd=fd)
            inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
    finally:
        os.close(fd)


def exists_below(top, parts):
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for part in parts[:-1]:
            inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
        os.stat(parts[-1], dir_fd=fd, follow_symlinks=False)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def names_the_kernel_refuses():
    """A prefix the kernel resolves beyond PATH_MAX still counts; one it
    can't resolve fails with its cause, never a ".." taken as text."""
    d = groups.path("refused")
    work, far = os.path.join(d, "work"), os.path.join(d, "far")
    os.makedirs(work)
    os.makedirs(far)
    write(os.path.join(work, "new.pac"), pacgen.build([{"ID": "A", "Name": "a.bin", "data": b"a"}]))
    # L leads to a folder whose whole name is past 4,096 bytes.
    outer, inner = ["o%02d" % i + "o" * 196 for i in range(10)], ["i%02d" % i + "i" * 196 for i in range(12)]
    deep_chain(far, outer + inner)
    os.symlink(os.path.join("..", "far", *outer), os.path.join(work, "L0"))
    os.symlink(os.path.join(*inner), os.path.join(far, *outer, "M"))
    r = run(["pacdump", "new.pac", "L0/M/../x"], work)
    c.check(r.rc == 0 and exists_below(far, outer + inner[:-1] + ["x", "a.bin"])
            and not os.path.exists(os.path.join(work, "x")),
            "L0/M/../x with L0/M past PATH_MAX: beside M's target, as mkdir -p", r)
    os.symlink("nowhere", os.path.join(work, "D"))
    os.symlink("loop", os.path.join(work, "loop"))
    for args, line in ((["pacdump", "new.pac", "D/../D-out"],
                        "failed to create directory D/../D-out: no such file or directory"),
                       (["pacdump", "new.pac", "loop/../loop-out"],
                        "failed to create directory loop/../loop-out: too many levels of symbolic links"),
                       (["lzmare2", "new.pac", "loop/../l.lz"],
                        "failed to open loop/../l.lz for write: too many levels of symbolic links")):
        before = set(os.listdir(work))
        r = run(args, work)
        c.check(r.rc == 255 and line in r.out.splitlines(), "%s: %s" % (args[-1], line), r)
        c.check(set(os.listdir(work)) == before, "%s: nothing made" % args[-1], sorted(set(os.listdir(work)) - before))


# ---- set-ID bits -------------------------------------------------------------

@groups("set-id")
def set_id():
    d, as_user = other_user_setting()
    if as_user is None:
        return korvex_test.SKIPPED
    try:
        write(os.path.join(d, "p.pac"), pacgen.build([{"ID": "A", "Name": "a.bin", "data": b"package bytes"}]))
        write(os.path.join(d, "raw"), os.urandom(1000))
        for name in ("p.pac", "raw"):
            os.chmod(os.path.join(d, name), 0o644)
        # (command, the file it replaces, mode): root replaces a user's file.
        for args, name, mode in ((["pacdump", "p.pac", "out"], "out/a.bin", 0o4755),
                                 (["lzmare3", "65536", "raw", "o"], "o.000", 0o6755)):
            target = write(os.path.join(d, name), b"the user's")
            os.chown(target, OTHER_USER, OTHER_USER)
            os.chmod(target, mode)
            r = run(args, d)
            st = os.stat(target)
            c.check(r.rc == 0 and (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (OTHER_USER, OTHER_USER, mode),
                    "root's %s keeps the owner, group and mode of %s (%d:%d %o)"
                    % (args[0], name, st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), r)
        # A user replaces root's file, set-ID and writable by all, in a
        # folder of the user's: the new file is the user's, without set-ID.
        # (An empty one: a write by the user would clear the bits anyway.)
        write(os.path.join(d, "empty.pac"), pacgen.build([{"ID": "A", "Name": "a.bin", "data": b""}]))
        os.chmod(os.path.join(d, "empty.pac"), 0o644)
        os.chown(os.path.join(d, "out"), OTHER_USER, OTHER_USER)
        target = os.path.join(d, "out", "a.bin")
        os.chown(target, 0, 0)
        os.chmod(target, 0o6777)
        r = as_user(["pacdump", "empty.pac", "out"], d)
        st = os.stat(target)
        c.check(r.rc == 0 and st.st_uid == OTHER_USER and stat.S_IMODE(st.st_mode) == 0o777,
                "a user's pacdump over root's 6777 file: the user's, without set-ID bits (%d %o)"
                % (st.st_uid, stat.S_IMODE(st.st_mode)), r)
        # A user in the file's group keeps that group, and with it the
        # set-group-ID bit: the group alone is given where the owner can't be.
        os.chown(target, 0, 100)
        os.chmod(target, 0o2775)
        program = os.path.join(d, "bin", "korvex")
        p = subprocess.run(["setpriv", "--reuid=%d" % OTHER_USER, "--regid=%d" % OTHER_USER, "--groups=100", program,
                            "pacdump", "empty.pac", "out"], cwd=d, capture_output=True, timeout=120)
        st = os.stat(target)
        c.check(p.returncode == 0 and (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (OTHER_USER, 100, 0o2775),
                "a user of group 100 over root:100's 2775 file: the group and its bit kept (%d:%d %o)"
                % (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), p)
    finally:
        shutil.rmtree(d)


# ---- companions --------------------------------------------------------------

@groups("companions")
def companions():
    d = groups.path("c")
    profile_inputs(d)
    project(d)
    write(os.path.join(d, "raw"), os.urandom(100000))
    blob = os.path.join(ELF_DIR, "blob.elf")
    # A link to the null device stands for a device: what it would make lies
    # beside the link, here, where the test sees it.
    os.symlink("/dev/null", os.path.join(d, "dev"))
    rows = [
        (["profile", "--cmm", "p.cmm", "--dump-raw", PROFILE_ELF, "dev"], "dev.txt", "dev"),
        (["nvprjdump", "p.prj", "--out-prj", "dev"], "radio.nvm", "dev"),
        (["nvprjdump", "p.prj", "--out-prj", "./dev"], "./radio.nvm", "./dev"),
        (["elf2romhex", "--start", "blob_start", "--end", "blob_6000", "--size", "0x1000,0x1000", blob, "dev"],
         "dev.0", "dev"),
        (["lzmare3", "65536", "raw", "dev"], "dev.000", "dev"),
        (["profile", "--cmm", "p.cmm", "--dump-raw", PROFILE_ELF, "/proc/self/fd/1"], "/proc/self/fd/1.txt",
         "/proc/self/fd/1"),
    ]
    for args, made, named in rows:
        before = tree(d)
        r = run(args, d)
        told = "%s would be made beside %s, which is not a regular file" % (made, named)
        c.check(r.rc == 255 and told in (r.out + r.err).splitlines(), "%s %s: refused, naming %s" % (args[0], named, made),
                r)
        c.check(tree(d) == before, "%s %s: nothing made" % (args[0], named), sorted(set(tree(d)) ^ set(before)))
    # Standard output redirected to a file is still written into: nothing
    # beside it, whatever descriptor 1 is. (Named through a link here, so
    # that what it would make lies here.)
    os.symlink("/proc/self/fd/1", os.path.join(d, "so"))
    with open(os.path.join(d, "redirected"), "wb") as out:
        p = subprocess.run([KORVEX, "profile", "--cmm", "p.cmm", "--dump-raw", PROFILE_ELF, "so"], cwd=d,
                           stdout=out, stderr=subprocess.PIPE, timeout=60)
    told = "so.txt would be made beside so, which is not a regular file"
    c.check(p.returncode == 255 and told in p.stderr.decode().splitlines() and not os.path.exists(os.path.join(d, "so.txt")),
            "profile --dump-raw so > file, so a link to /proc/self/fd/1: refused", p)
    # Beside a regular file they are made.
    r = run(["profile", "--cmm", "p.cmm", "--dump-raw", PROFILE_ELF, "p.prf"], d)
    c.check(r.rc == 0 and os.path.isfile(os.path.join(d, "p.prf.txt")), "profile beside a file", r)


# ---- two outputs, one file ----------------------------------------------------

@groups("same-file")
def same_file():
    d = groups.path("s")
    project(d)
    os.makedirs(os.path.join(d, "out"))
    write(os.path.join(d, "a"), b"old")
    os.link(os.path.join(d, "a"), os.path.join(d, "hard"))
    rows = [
        (["nvprjdump", "p.prj", "--out-bin", "same", "--out-nv", "./same"], "./same is the same file as same"),
        (["nvprjdump", "p.prj", "--out-bin", "same", "--out-nv", "same"], "same is the same file as same"),
        (["nvprjdump", "p.prj", "--out-bin", "a", "--out-nv", "hard"], "hard is the same file as a"),
        (["nvprjdump", "p.prj", "--out-bin", "out/radio.nvm", "--out-prj", "out/n.prj"],
         "out/radio.nvm is the same file as out/radio.nvm"),
        (["sectdump", os.path.join(ELF_DIR, "twin.elf"), "sd"],
         os.path.join(ELF_DIR, "twin.elf") + ": sections 1 and 2 are both named .text: sd/bin.text would hold both"),
    ]
    for args, told in rows:
        before = tree(d)
        r = run(args, d)
        c.check(r.rc == 255 and told in r.out.splitlines(), " ".join(args[1:]) + ": refused", r)
        c.check(tree(d) == before, " ".join(args[1:]) + ": nothing of the set in place",
                sorted(set(tree(d)) ^ set(before)))
    # Both on standard output redirected to a file: one file, and no input.
    with open(os.path.join(d, "redirected"), "wb") as out:
        p = subprocess.run([KORVEX, "nvprjdump", "p.prj", "--out-bin", "/dev/stdout", "--out-nv", "/dev/stdout"], cwd=d,
                           stdout=out, stderr=subprocess.PIPE, timeout=60)
    c.check(p.returncode == 255 and "/dev/stdout is the same file as /dev/stdout" in p.stderr.decode().splitlines(),
            "--out-bin and --out-nv both on standard output in a file: the same file", p)
    # Both on standard output through a pipe: the bytes of each.
    c.check(run(["nvprjdump", "p.prj", "--out-bin", "b", "--out-nv", "v"], d).rc == 0, "both into files")
    want = os.path.getsize(os.path.join(d, "b")) + os.path.getsize(os.path.join(d, "v"))
    p = subprocess.run("%s nvprjdump p.prj --out-bin /dev/stdout --out-nv /dev/stdout | wc -c" % KORVEX, shell=True,
                       cwd=d, capture_output=True, timeout=60)
    c.check(p.returncode == 0 and int(p.stdout) == want, "--out-bin and --out-nv both through a pipe", p)


# ---- a second run ------------------------------------------------------------

def waits_for(args, cwd, folder, look, while_held=None):
    """Runs the command while the test holds the run lock of `folder`; it
    must say it waits before it puts anything in place. (first line, what
    `look` held then, not counting temporaries, or None; Result after the
    release)."""
    fd = run_lock.hold(folder)
    proc = subprocess.Popen([KORVEX] + args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        # A command that neither says it waits nor ends would hold the test:
        # a minute is far beyond what the line takes.
        ready, _, _ = select.select([proc.stdout], [], [], 60)
        first = proc.stdout.readline().decode() if ready else ""
        seen = None
        if os.path.isdir(look):
            seen = {n: v for n, v in tree(look).items() if not os.path.basename(n).startswith(".")}
        if while_held:
            while_held(proc)
    finally:
        os.close(fd)
    rest = proc.stdout.read().decode()
    return first, seen, korvex_test.Result(proc.wait(60), first + rest, "")


def ends_unheld(args, cwd, program=KORVEX, env=None):
    """Runs the command to its end; a first line saying it waits fails it
    at once (the lock it would wait for is never given back). (Result,
    whether it said it waits)."""
    proc = subprocess.Popen([program] + args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=korvex_test._environment(env))
    try:
        ready, _, _ = select.select([proc.stdout], [], [], 60)
        first = proc.stdout.readline().decode() if ready else ""
        if first.startswith("waiting for another run"):
            # Stopped here: no exit status of its own.
            return korvex_test.Result(-1, first, ""), True
        rest = proc.stdout.read().decode()
        return korvex_test.Result(proc.wait(60), first + rest, ""), False
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def lock_inputs(d):
    write(os.path.join(d, "p.pac"), pacgen.build([{"ID": "E%d" % i, "Name": "f%d.bin" % i, "data": b"new"}
                                                  for i in range(20)]))
    write(os.path.join(d, "raw"), os.urandom(3 * 65536))
    for i in range(20):
        write(os.path.join(d, "out", "f%d.bin" % i), b"old")


@groups("lock")
def lock():
    run_lock.private(groups.path(""))
    d = groups.path("l")
    lock_inputs(d)
    out = os.path.join(d, "out")
    old = tree(out)
    # Into a folder that is there: waits for its lock, at the default level
    # and at errors only.
    for args in (["pacdump", "p.pac", "out"], ["pacdump", "-d", "e", "p.pac", "out"]):
        for i in range(20):
            write(os.path.join(out, "f%d.bin" % i), b"old")
        first, seen, r = waits_for(args, d, out, out)
        what = " ".join(args[:-2])
        c.check(first.strip() == "waiting for another run writing into %s" % os.path.realpath(out),
                what + ": waits for the folder, and says so", first)
        c.check(seen == old, what + ": nothing in place while the folder is held")
        c.check(r.rc == 0 and sorted(os.listdir(out)) == sorted("f%d.bin" % i for i in range(20))
                and all(read(os.path.join(out, "f%d.bin" % i)) == b"new" for i in range(20)),
                what + ": the new set once the folder is free", r)
        c.check(run_lock.left() == [], what + ": no lock file left", run_lock.left())
    # A signal ends the wait: the old set, no temporary.
    for i in range(20):
        write(os.path.join(out, "f%d.bin" % i), b"old")
    first, _, r = waits_for(["pacdump", "p.pac", "out"], d, out, out, lambda p: p.send_signal(signal.SIGTERM))
    c.check(first.startswith("waiting for another run ") and r.rc == -signal.SIGTERM and tree(out) == old,
            "a signal ends the wait, the old set and no temporary left", (r, sorted(set(tree(out)) ^ set(old))))
    def waits_for_a_third(take_third, what):
        """A run waiting for the lock `first` while `take_third` gives a
        third run the lock under the same name; then `first` is let go: the
        waiting run must wait for the third, then put its set in place."""
        for i in range(20):
            write(os.path.join(out, "f%d.bin" % i), b"old")
        first = run_lock.hold(out)
        third = None
        proc = subprocess.Popen([KORVEX, "pacdump", "p.pac", "out"], cwd=d, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        try:
            ready, _, _ = select.select([proc.stdout], [], [], 60)
            line = proc.stdout.readline().decode() if ready else ""
            third = take_third()
            os.close(first)
            waiting = False
            while proc.poll() is None and not waiting:
                waiting = run_lock.waits(proc.pid, third)
                time.sleep(0.01)
            ended_early = proc.poll() is not None
            seen = {n: v for n, v in tree(out).items() if not n.startswith(".")}
            c.check(line.startswith("waiting for another run") and waiting and not ended_early and seen == old,
                    what, (line, ended_early))
        finally:
            if third is not None:
                os.close(third)
            rest = proc.communicate(timeout=120)[0].decode()
        return proc.returncode == 0 and all(read(os.path.join(out, "f%d.bin" % i)) == b"new"
                                            for i in range(20)), rest

    # The lock given back (its file removed, then let go) and at once taken
    # by a third run under a new file of that name: the waiting run's lock
    # on the old file is none, and it waits for the third.
    def given_back():
        os.unlink(run_lock.lock_file(out))
        return run_lock.hold(out)

    placed, rest = waits_for_a_third(
        given_back, "a lock given back and taken by a third run: the waiting run waits for it")
    c.check(placed, "then it puts its set in place", rest)
    c.check(run_lock.left() == [], "no lock file left", run_lock.left())
    # The lock folder renamed aside while a run waits in it, and another
    # run's lock taken in the one made in its place: when the first lock
    # is given back, the waiting run's lock in the folder moved aside is
    # none, and it waits for the other.
    runtime = os.environ["XDG_RUNTIME_DIR"]

    def folder_moved_aside():
        os.rename(os.path.join(runtime, "korvex"), os.path.join(runtime, "aside"))
        third = run_lock.hold(out)
        os.unlink(os.path.join(runtime, "aside", os.path.basename(run_lock.lock_file(out))))
        return third

    placed, rest = waits_for_a_third(
        folder_moved_aside,
        "the lock folder moved aside while a run waits in it: it waits for the lock where the folder lies")
    c.check(placed and run_lock.left() == [] and os.listdir(os.path.join(runtime, "aside")) == [],
            "then it puts its set in place, and leaves no lock file", rest)
    shutil.rmtree(os.path.join(runtime, "aside"))
    # A folder the run makes takes no lock: its parent held is no wait.
    fd = run_lock.hold(d)
    try:
        r, waited = ends_unheld(["pacdump", "p.pac", "new"], d)
    finally:
        os.close(fd)
    c.check(not waited and r.rc == 0 and len(os.listdir(os.path.join(d, "new"))) == 20,
            "pacdump into a new folder does not wait for its parent", r)
    # lzmare3 looks for a later piece of an earlier run once it holds the
    # folder: one that appears meanwhile is found.
    first, _, r = waits_for(["lzmare3", "65536", "raw", "o"], d, d, d,
                            lambda p: write(os.path.join(d, "o.007"), b"an earlier run's"))
    c.check(first.startswith("waiting for another run writing into ") and r.rc == 255
            and "o.007 is left from an earlier run, remove it first" in r.out
            and not os.path.exists(os.path.join(d, "o.000")), "lzmare3's check comes after the lock", r)
    os.remove(os.path.join(d, "o.007"))

    # A set written into two folders takes the lock of each: whichever of
    # them another run holds, it waits.
    for name in ("ka", "kb"):
        os.makedirs(os.path.join(d, name))
    args = ["skeygen", "--type", "ec", "ka/k.pri", "kb/k.pub"]
    for name in ("ka", "kb"):
        for key in ("ka/k.pri", "kb/k.pub"):
            if os.path.exists(os.path.join(d, key)):
                os.remove(os.path.join(d, key))
        folder = os.path.join(d, name)
        first, seen, r = waits_for(args, d, folder, folder)
        c.check(first.strip() == "waiting for another run writing into %s" % os.path.realpath(folder) and seen == {},
                "skeygen into ka and kb, %s held: waits, nothing in place" % name, first)
        c.check(r.rc == 0 and os.path.isfile(os.path.join(d, "ka", "k.pri")) and
                os.path.isfile(os.path.join(d, "kb", "k.pub")), "then both keys in place", r)

    # A flock(1) wrapper on the output folder, the usual way to keep jobs
    # apart, holds a lock of its own: the run inside it ends.
    for n, args in enumerate((["flock", "{d}", KORVEX, "pacdump", "{d}/p.pac", "{d}/new{n}"],
                              ["flock", "{d}", KORVEX, "lzmare3", "65536", "{d}/raw", "{d}/img{n}.lz"],
                              ["flock", "-o", "{d}", KORVEX, "lzmare3", "65536", "{d}/raw", "{d}/img{n}.lz"],
                              ["flock", "{d}/out", KORVEX, "pacdump", "{d}/p.pac", "{d}/out"])):
        args = [a.format(d=d, n=n) for a in args]
        # A deadlock never ends: the wrapper and the run in it are ended
        # by their group, which the test started.
        p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            out, _ = p.communicate(timeout=120)
            ended = p.returncode == 0
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            out, _ = p.communicate()
            ended = False
        c.check(ended, " ".join(a.replace(d + "/", "") for a in args[:-3] + args[-2:]) + ": the wrapped run ends", out)

    # Another user who may only read the folder holds a lock on it: no run
    # waits for that user.
    o, as_user = other_user_setting()
    if as_user is None:
        return
    holder = None
    try:
        lock_inputs(o)
        os.makedirs(os.path.join(o, "shared"))
        os.chmod(os.path.join(o, "shared"), 0o1777)
        holder = subprocess.Popen(["setpriv", "--reuid=%d" % OTHER_USER, "--regid=%d" % OTHER_USER, "--clear-groups",
                                   "sh", "-c", 'flock "$1" -c "flock \\"$2\\" -c \\"echo held; exec sleep 600\\""',
                                   "sh", o, os.path.join(o, "shared")],
                                  stdout=subprocess.PIPE, start_new_session=True)
        ready, _, _ = select.select([holder.stdout], [], [], 60)
        c.check(ready and holder.stdout.readline() == b"held\n", "the other user holds both folders")
        for args in (["pacdump", "p.pac", "out"], ["pacdump", "p.pac", "made"], ["lzmare3", "65536", "raw", "img.lz"],
                     ["lzmare2", "raw", "shared/one.lz"], ["pacdump", "p.pac", "shared/new"]):
            r, waited = ends_unheld(args, o)
            c.check(not waited and r.rc == 0, "%s %s: no wait for another user's lock on the folder"
                    % (args[0], args[-1]), r)
    finally:
        if holder is not None:
            os.killpg(holder.pid, signal.SIGKILL)
            holder.wait()
        shutil.rmtree(o)


@groups("lock-folder")
def lock_folder():
    """The folder of the locks is taken only when it is the user's own,
    0700, no link; one that someone else put there first is no lock that
    can be held against the run."""
    d = groups.path("lf")
    lock_inputs(d)
    out = os.path.join(d, "out")
    st = os.stat(out)
    name = "run-%x-%x" % (st.st_dev, st.st_ino)
    elsewhere = groups.path("elsewhere")
    os.makedirs(elsewhere, mode=0o700)

    def others(runtime):
        os.chown(os.path.join(runtime, "korvex"), OTHER_USER, OTHER_USER)

    def open_mode(runtime):
        os.chmod(os.path.join(runtime, "korvex"), 0o755)

    def linked(runtime):
        os.rmdir(os.path.join(runtime, "korvex"))
        os.symlink(elsewhere, os.path.join(runtime, "korvex"))

    for what, spoil in (("owned by another user", others), ("open to others", open_mode),
                        ("a link to a folder of the user's", linked)):
        runtime = tempfile.mkdtemp(dir=groups.path(""))
        os.makedirs(os.path.join(runtime, "korvex"), mode=0o700)
        os.chmod(os.path.join(runtime, "korvex"), 0o700)
        spoil(runtime)
        # A lock file there, held: a run that took the folder would wait.
        target = os.path.join(elsewhere if what.startswith("a link") else os.path.join(runtime, "korvex"), name)
        fd = os.open(target, os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            fallback = tempfile.mkdtemp(dir=groups.path(""))
            r, waited = ends_unheld(["pacdump", "p.pac", "out"], d,
                                    env={"XDG_RUNTIME_DIR": runtime, "TMPDIR": fallback})
        finally:
            os.close(fd)
        c.check(not waited and r.rc == 0, "a lock folder %s is not taken" % what, r)
    # Where none can be had, the run goes on unlocked and says so.
    o, as_user = other_user_setting()
    if as_user is None:
        return
    try:
        lock_inputs(o)
        for root, dirs, files in os.walk(o):
            for name in dirs + files:
                os.chown(os.path.join(root, name), OTHER_USER, OTHER_USER)
        squat = os.path.join(o, "tmp")
        os.makedirs(os.path.join(squat, "korvex-%d" % OTHER_USER), mode=0o700)
        os.chmod(squat, 0o1777)
        r = as_user(["pacdump", "p.pac", "out"], o, env={"TMPDIR": squat, "XDG_RUNTIME_DIR": ""})
        c.check(r.rc == 0 and r.out == "runs into %s are not kept apart: %s is no private folder of this user "
                "(owner 0, mode 0700)\n" % (os.path.realpath(os.path.join(o, "out")),
                                            os.path.join(squat, "korvex-%d" % OTHER_USER)),
                "a lock folder another user made first: the run goes on, unlocked, and says so", r)
        # Links planted as the lock folders: told as links.
        links = os.path.join(o, "links")
        os.makedirs(links)
        os.chown(links, OTHER_USER, OTHER_USER)
        as_other_sh("ln -s /tmp links/korvex && ln -s /tmp links/korvex-%d" % OTHER_USER, o)
        r = as_user(["pacdump", "p.pac", "out"], o, env={"TMPDIR": links, "XDG_RUNTIME_DIR": links})
        c.check(r.rc == 0 and r.out == "runs into %s are not kept apart: %s is a symbolic link\n"
                % (os.path.realpath(os.path.join(o, "out")), os.path.join(links, "korvex")),
                "a link planted as the lock folder is told as one", r)
        lock_folder_swapped(o)
    finally:
        shutil.rmtree(o)


def lock_folder_swapped(o):
    """The lock folder just made, swapped right after its mkdirat (the run
    held there) for a link, for another folder of the same owner with
    files, or for an empty folder of another user of the very mode made:
    refused, "<lock folder> changed while it was made, nothing written",
    never given a mode or a lock; the next place holds the lock."""
    decoy = os.path.join(o, "decoy")
    os.makedirs(decoy)
    os.chmod(decoy, 0o755)
    os.chown(decoy, OTHER_USER, OTHER_USER)

    def user_place(name, mode=0o700):
        folder = os.path.join(o, name)
        os.makedirs(folder)
        os.chmod(folder, mode)
        os.chown(folder, OTHER_USER, OTHER_USER)
        return folder

    def linked(runtime):
        as_other_sh("rmdir korvex && ln -s %s korvex" % decoy, runtime)
        return decoy, 0o755, OTHER_USER, []

    def mine(runtime):
        write(os.path.join(runtime, "mine", "note.txt"), b"the user's")
        os.chmod(os.path.join(runtime, "mine"), 0o755)
        for path in (os.path.join(runtime, "mine"), os.path.join(runtime, "mine", "note.txt")):
            os.chown(path, OTHER_USER, OTHER_USER)
        as_other_sh("mv korvex moved && mv mine korvex", runtime)
        return os.path.join(runtime, "korvex"), 0o755, OTHER_USER, ["note.txt"]

    def theirs(runtime):
        # Empty, and of the mode the lock folder was made with in a
        # set-group-ID place (2700): only its owner tells it.
        os.mkdir(os.path.join(runtime, "theirs"), 0o700)
        os.chown(os.path.join(runtime, "theirs"), OTHER_USER, OTHER_USER)
        os.rename(os.path.join(runtime, "korvex"), os.path.join(runtime, "moved"))
        os.rename(os.path.join(runtime, "theirs"), os.path.join(runtime, "korvex"))
        return os.path.join(runtime, "korvex"), 0o2700, OTHER_USER, []

    program = os.path.join(o, "bin", "korvex")
    drop = ["--reuid=%d" % OTHER_USER, "--regid=%d" % OTHER_USER, "--clear-groups", program]
    # (what, runs as the user, the place's mode, the swap)
    rows = [("a link to a folder of the user's", True, 0o700, linked),
            ("a folder of the user's with a file", True, 0o700, mine),
            ("another user's empty folder of the mode made", False, 0o2700, theirs)]
    for n, (what, user, mode, swap) in enumerate(rows):
        runtime = user_place("runtime%d" % n, mode) if user else os.path.join(o, "runtime%d" % n)
        fallback = user_place("tmp%d" % n) if user else os.path.join(o, "tmp%d" % n)
        if not user:
            os.makedirs(runtime)
            os.chmod(runtime, mode)
            os.makedirs(fallback, mode=0o700)
        env = {"XDG_RUNTIME_DIR": runtime, "TMPDIR": fallback}
        args, program_run = (drop + ["pacdump", "p.pac", "out"], "setpriv") if user else (["pacdump", "p.pac", "out"],
                                                                                         KORVEX)
        made = os.path.join(runtime, "korvex")
        n_call = count_to(args, o, "mkdirat", lambda k: k.ret == 0 and (k.paths or [""])[0] == made,
                          program=program_run, env=env)
        shutil.rmtree(made)
        held = Held(args, o, "mkdirat", n_call, program=program_run, env=env)
        try:
            held.wait_for(lambda: os.path.isdir(made))
            swapped, want_mode, want_owner, want_names = swap(runtime)
            r = held.go_on()
        finally:
            held.end()
        st = os.stat(swapped)
        c.check(r.rc == 0 and "%s changed while it was made, nothing written" % made in r.out.splitlines(),
                "the lock folder swapped for %s: refused, and said" % what, r)
        c.check((stat.S_IMODE(st.st_mode), st.st_uid, sorted(os.listdir(swapped))) == (want_mode, want_owner, want_names),
                "the lock folder swapped for %s: that folder keeps its mode, owner and names (%o, %d, %s)"
                % (what, stat.S_IMODE(st.st_mode), st.st_uid, sorted(os.listdir(swapped))))
        # Nothing more said: the next place held the lock (for the user
        # its TMPDIR; for root /run/korvex, where it can be had).
        c.check(r.out.splitlines() == ["%s changed while it was made, nothing written" % made] and
                (not user or os.path.isdir(os.path.join(fallback, "korvex-%d" % OTHER_USER))),
                "the lock folder swapped for %s: the next place holds the lock" % what, r)


@groups("lock-places")
def lock_places():
    """XDG_RUNTIME_DIR and TMPDIR hold the locks only where no other user
    can rename the lock folder aside: the user's own place (or root's and
    sticky), below folders only the user or root may rename in; otherwise
    the next place does. So root with a user's XDG_RUNTIME_DIR (through su
    or sudo -E) never splits its lock: the user who renames things there
    while one run holds the lock leaves the next run waiting for it."""
    o, as_user = other_user_setting()
    if as_user is None:
        return korvex_test.SKIPPED
    try:
        lock_inputs(o)
        for root, dirs, files in os.walk(o):
            for name in dirs + files:
                os.chown(os.path.join(root, name), OTHER_USER, OTHER_USER)
        program = os.path.join(o, "bin", "korvex")
        drop = ["--reuid=%d" % OTHER_USER, "--regid=%d" % OTHER_USER, "--clear-groups", program]

        def place(name, owner, mode):
            folder = os.path.join(o, name)
            os.makedirs(folder)
            os.chmod(folder, mode)
            os.chown(folder, owner, owner)
            return folder

        user_home = place("home", OTHER_USER, 0o755)
        os.makedirs(os.path.join(user_home, "rootrun"), mode=0o700)
        # (what, runs as the user, XDG_RUNTIME_DIR, TMPDIR, where the lock
        # lies: a folder or None for none; for root past XDG_RUNTIME_DIR,
        # /run/korvex)
        rows = [
            ("root, a user's XDG_RUNTIME_DIR", False, place("x0", OTHER_USER, 0o755), None, "/run/korvex"),
            ("root, its own XDG_RUNTIME_DIR writable by all", False, place("x1", 0, 0o777), None, "/run/korvex"),
            ("root, its own sticky XDG_RUNTIME_DIR", False, place("x2", 0, 0o1777), None, "x2/korvex"),
            ("root, its own XDG_RUNTIME_DIR in a user's folder", False, os.path.join(user_home, "rootrun"), None,
             "/run/korvex"),
            ("a user, a TMPDIR of its own", True, "", place("t0", OTHER_USER, 0o700), "t0/korvex-%d" % OTHER_USER),
            ("a user, root's sticky TMPDIR", True, "", place("t1", 0, 0o1777), "t1/korvex-%d" % OTHER_USER),
            ("a user, its own TMPDIR writable by all", True, "", place("t2", OTHER_USER, 0o777), None),
            ("a user, root's TMPDIR writable by all", True, "", place("t3", 0, 0o777), None),
        ]
        for what, user, runtime, tmp, where in rows:
            env = {"XDG_RUNTIME_DIR": runtime, "TMPDIR": tmp or os.path.join(o, "t0")}
            args, prog = (drop + ["pacdump", "p.pac", "out"], "setpriv") if user else (["pacdump", "p.pac", "out"],
                                                                                    KORVEX)
            calls = traced(args, o, "flock", program=prog, env=env)
            locked = [os.path.dirname(k.fd_path) for k in calls if "/run-" in (k.fd_path or "")]
            if where == "/run/korvex":
                # (Or wherever root's next place is on this machine.)
                ok = locked != [] and not locked[0].startswith(runtime + "/")
            else:
                ok = locked[:1] == [os.path.join(o, where)] if where else locked == []
            c.check(ok, "%s: the lock in %s" % (what, where), locked)
            if not user and where == "/run/korvex":
                c.check(not os.path.exists(os.path.join(runtime, "korvex")), what + ": no lock folder made there")
        r = as_user(["pacdump", "p.pac", "out"], o, env={"XDG_RUNTIME_DIR": "", "TMPDIR": os.path.join(o, "t2")})
        c.check(r.rc == 0 and r.out == "runs into %s are not kept apart: %s is no folder of this user's own "
                "(owner %d, mode 0777)\n" % (os.path.realpath(os.path.join(o, "out")), os.path.join(o, "t2"),
                                               OTHER_USER), "a place others may rename in: unlocked, and said", r)

        # Run A holds the lock (held right after its flock); the user renames
        # what is in its XDG_RUNTIME_DIR; run B into the same folder waits.
        xdg = os.path.join(o, "x0")
        env = {"XDG_RUNTIME_DIR": xdg, "TMPDIR": os.path.join(o, "t0")}
        args = ["pacdump", "p.pac", "out"]
        locked = stop_at(traced(args, o, "flock", env=env), lambda k: "/run-" in (k.fd_path or ""))
        held = Held(args, o, locked[0], locked[1], env=env)
        second = None
        try:
            held.next_stop(1)
            as_other_sh("for f in *; do mv \"$f\" \"aside-$f\"; done; mkdir korvex", xdg)
            second = subprocess.Popen([KORVEX] + args, cwd=o, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      env=korvex_test._environment(env))
            ready, _, _ = select.select([second.stdout], [], [], 60)
            line = second.stdout.readline().decode() if ready else ""
            c.check(line == "waiting for another run writing into %s\n" % os.path.realpath(os.path.join(o, "out"))
                    and second.poll() is None, "a second run waits for the first, whatever the user renamed", line)
            r = held.go_on()
        finally:
            held.end()
            if second is not None:
                rest = second.communicate(timeout=120)[0].decode()
        c.check(r.rc == 0 and second.returncode == 0, "then both end", (r, rest))
    finally:
        shutil.rmtree(o)


# ---- a write-only drop folder --------------------------------------------------

@groups("drop-folder")
def drop_folder():
    d, as_user = other_user_setting()
    if as_user is None:
        return korvex_test.SKIPPED
    try:
        drop = os.path.join(d, "drop")
        os.makedirs(drop)
        os.chmod(drop, 0o1733)
        write(os.path.join(d, "raw"), os.urandom(100000))
        write(os.path.join(d, "p.pac"), pacgen.build([{"ID": "A", "Name": "a.bin", "data": b"a"},
                                                     {"ID": "B", "Name": "b.bin", "data": b"b"}]))
        for name in ("raw", "p.pac"):
            os.chmod(os.path.join(d, name), 0o644)
        for args, made in ((["lzmare3", "65536", "raw", "drop/o"], ["o.000", "o.001"]),
                           (["lzmare2", "raw", "drop/o.lz"], ["o.lz"]),
                           (["pacdump", "p.pac", "drop"], ["a.bin", "b.bin"])):
            r = as_user(args, d)
            c.check(r.rc == 0 and r.out == "" and all(os.path.isfile(os.path.join(drop, n)) for n in made),
                    "%s into a drop folder: a success" % args[0], r)
    finally:
        shutil.rmtree(d)


# ---- inside a folder the set makes ---------------------------------------------

@groups("made-folder")
def made_folder():
    d = groups.path("m")
    os.makedirs(d)
    for dump, folder, made in (("nd/model.txt", "nd", "nd/model.txt"), ("nd2/../nd2/m.txt", "nd2", "nd2/m.txt"),
                               ("deep/model.txt", "deep/er", "deep/model.txt")):
        r = run(["hwcgen", "--dump", dump, CHIP_XML, folder], d)
        c.check(r.rc == 0 and os.path.isfile(os.path.join(d, made)) and os.path.isfile(os.path.join(d, folder, "timer.h")),
                "hwcgen --dump %s into a new %s: the dump is there" % (dump, folder), r)
    # A name that starts as the new folder's is no name inside it.
    r = run(["hwcgen", "--dump", "sibling-x-y", CHIP_XML, "sibling-x"], d)
    c.check(r.rc == 0 and os.path.isfile(os.path.join(d, "sibling-x-y")) and
            os.path.isfile(os.path.join(d, "sibling-x", "timer.h")) and
            not [n for n in os.listdir(d) if n.startswith(".")], "hwcgen --dump x-y into a new x: beside it", r)


# ---- causes ------------------------------------------------------------------

@groups("causes")
def causes():
    d = groups.path("f")
    write(os.path.join(d, "new.pac"), pacgen.build([{"ID": "A", "Name": "a.bin", "data": b"a"}]))
    write(os.path.join(d, "image.bin"), sffs_image())
    write(os.path.join(d, "f"), b"a file")
    long_name = "n" * 300
    rows = [
        (["pacdump", "new.pac", "f"], "failed to create directory f: file exists"),
        (["pacdump", "new.pac", "f/sub"], "failed to create directory f/sub: not a directory"),
        (["sffsdump", "--blocksize", "512", "image.bin", "f"], "failed to create directory f: file exists"),
        (["pacdump", "new.pac", ""], "failed to create directory : no such file or directory"),
        (["lzmare2", "new.pac", ""], "failed to open  for write: no such file or directory"),
        (["sectdump", os.path.join(ELF_DIR, "thumb.elf"), "f/sub"],
         "failed to open f/sub/bin.text for write: not a directory"),
        (["lzmare2", "new.pac", long_name], "failed to open %s for write: file name too long" % long_name),
        (["lzmare2", "new.pac", "missing/x.lz"], "failed to open missing/x.lz for write: no such file or directory"),
    ]
    for args, line in rows:
        r = run(args, d)
        c.check(r.rc == 255 and line in r.out.splitlines(), "%s %r: %s" % (args[0], args[-1][:20], line), r)
    # A read-only file system, where one can be mounted for the run.
    ro = os.path.join(d, "ro")
    os.makedirs(ro)
    probe = subprocess.run(["unshare", "-m", "sh", "-c", "mount -t tmpfs -o ro none %s" % ro], capture_output=True)
    if probe.returncode != 0:
        print("skipped: no read-only file system can be mounted here")
    else:
        for args, line in ((["lzmare2", "new.pac", "ro/x.lz"], "failed to open ro/x.lz for write: read-only file system"),
                           (["pacdump", "new.pac", "ro/out"], "failed to create directory ro/out: read-only file system")):
            p = subprocess.run(["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o ro none ro && exec "$@"', "sh", KORVEX]
                               + args, cwd=d, capture_output=True, timeout=60)
            c.check(p.returncode == 255 and line in p.stdout.decode().splitlines(), "%s into a read-only file system"
                    % args[0], p)
    # A folder the user may not write.
    o, as_user = other_user_setting()
    if as_user is None:
        return
    try:
        write(os.path.join(o, "new.pac"), read(os.path.join(d, "new.pac")))
        os.chmod(os.path.join(o, "new.pac"), 0o644)
        os.makedirs(os.path.join(o, "closed"))
        os.chmod(os.path.join(o, "closed"), 0o755)
        for args, line in ((["lzmare2", "new.pac", "closed/x.lz"], "failed to open closed/x.lz for write: permission denied"),
                           (["pacdump", "new.pac", "closed/out"], "failed to create directory closed/out: permission denied")):
            r = as_user(args, o)
            c.check(r.rc == 255 and line in r.out.splitlines(), "%s into a folder closed to the user" % args[0], r)
    finally:
        shutil.rmtree(o)


# ---- folders another user controls or can read ------------------------------

def count_to(args, cwd, call, match, program=KORVEX, env=None):
    """strace's count of the `call` (of the first thread) that `match` picks
    in a run of the command; the run changes `cwd` as the command does."""
    _, calls = syscall_trace.run(*args, cwd=cwd, program=program, calls=call, follow=False, env=env)
    picked = [k for k in calls if k.name == call]
    for n, k in enumerate(picked, 1):
        if match(k):
            return n
    raise AssertionError("%s: no such %s in %r" % (" ".join(args), call, picked))


def creates(part):
    """A match for the temporary file or folder whose name holds `part`."""
    return lambda k: k.ret is not None and k.ret >= 0 and "O_EXCL" in k.args and part in (k.paths or [""])[0]


def injected(injects):
    """strace's options for (call, signal, n): the signal right after the
    n-th such call of the first thread."""
    return [o for call, sig, n in injects for o in ("-e", "inject=%s:signal=%s:when=%d" % (call, sig, n))]


def traced(args, cwd, calls, injects=(), program=KORVEX, env=None):
    """The `calls` of the first thread of a run of the command, with
    `injects` done (strace -y: each descriptor's path)."""
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as log:
        subprocess.run(["strace", "-y", "-qq", "-s", "4096", "-e", "trace=" + calls, "-e", "signal=none"]
                       + injected(injects) + ["-o", log.name, program] + args, cwd=cwd, capture_output=True,
                       timeout=120, env=korvex_test._environment(env))
        return [k for k in syscall_trace._parse(log.read()) if k.name in calls.split(",")]


class Held:
    """The command under strace, stopped by SIGSTOP right after its n-th
    `call` (of the first thread), until go_on: the step is held, whatever
    the machine's load. With `injects` ((call, signal, n) each), at each
    of those: stop after stop, each one told by strace's log."""

    def __init__(self, args, cwd, call, n, program=KORVEX, injects=None, env=None):
        injects = injects or [(call, "SIGSTOP", n)]
        self.log = tempfile.NamedTemporaryFile("r", suffix=".strace")
        self.proc = subprocess.Popen(["strace", "-qq", "-o", self.log.name, "-e",
                                      "trace=" + ",".join(sorted({i[0] for i in injects}))] + injected(injects)
                                     + [program] + args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=korvex_test._environment(env))

    def stops(self):
        """How many times the command stopped so far."""
        with open(self.log.name) as f:
            return f.read().count("--- stopped by SIGSTOP ---")

    def next_stop(self, k):
        """Until the k-th stop is reached."""
        self.wait_for(lambda: self.stops() >= k)

    def resume(self):
        """Lets the stopped command go on to its next stop."""
        os.kill(self.pid(), signal.SIGCONT)

    def pid(self):
        for task in os.listdir("/proc/%d/task" % self.proc.pid):
            with open("/proc/%d/task/%s/children" % (self.proc.pid, task)) as f:
                children = f.read().split()
            if children:
                return int(children[0])
        return None

    def wait_for(self, reached):
        """Until `reached()` shows the step was taken (the command can't go
        further before go_on)."""
        for _ in range(60000):
            if reached():
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.01)
        raise AssertionError("the command never reached the step: %r" % (self.proc.communicate(timeout=60),))

    def go_on(self):
        pid = self.pid()
        if pid:
            os.kill(pid, signal.SIGCONT)
        out, err = self.proc.communicate(timeout=120)
        return korvex_test.Result(self.proc.returncode & 0xFF, out.decode("utf-8", "replace"),
                                  err.decode("utf-8", "replace"))

    def end(self):
        if self.proc.poll() is None:
            pid = self.pid()
            for p in ([pid] if pid else []) + [self.proc.pid]:
                try:
                    os.kill(p, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.proc.wait(60)
        self.log.close()


def names_in(folder, prefix):
    return [n for n in os.listdir(folder) if n.startswith(prefix)]


def a_lod(d):
    write(os.path.join(d, "in.bin"), bytes(range(256)) * 16)
    c.check(run(["bin2lod", "--base", "0", "in.bin", "in.lod"], d).rc == 0, "bin2lod")
    os.chmod(os.path.join(d, "in.lod"), 0o644)
    return os.path.join(d, "in.lod")


@groups("private")
def private():
    """A temporary file is no one else's to open, from the moment it is
    made: a user who may read the folder opens none of them, whether the
    final file is a key or a 0600 file replaced."""
    d, as_user = other_user_setting()
    if as_user is None:
        return korvex_test.SKIPPED
    try:
        a_lod(d)
        keys = os.path.join(d, "keys")
        os.makedirs(keys)
        os.chmod(keys, 0o755)

        def secret():
            os.chmod(write(os.path.join(keys, "secret.bin"), b"root's secret"), 0o600)

        rows = [("skeygen's private key", ["skeygen", "--type", "ec", "keys/k.pri", "keys/k.pub"], ".k.pri.",
                 "k.pri", lambda: [os.remove(os.path.join(keys, n)) for n in os.listdir(keys) if n.startswith("k.")]),
                ("lod2bin over a 0600 file", ["lod2bin", "in.lod", "keys/secret.bin"], ".secret.bin.", "secret.bin",
                 secret)]
        for what, args, temp, final, reset in rows:
            reset()
            n = count_to(args, d, "openat", creates(temp))
            reset()
            held = Held(args, d, "openat", n)
            try:
                held.wait_for(lambda: names_in(keys, temp))
                name = names_in(keys, temp)[0]
                r = as_user(["lcrc", "keys/" + name], d)
                c.check(r.rc == 255 and "failed to open keys/%s for read" % name in r.out,
                        "%s: its temporary file, just made, is not the other user's to open" % what, r)
                r = held.go_on()
            finally:
                held.end()
            mode = stat.S_IMODE(os.stat(os.path.join(keys, final)).st_mode)
            c.check(r.rc == 0 and mode == 0o600 and as_user(["lcrc", "keys/" + final], d).rc == 255,
                    "%s: in place, 0600 (%o), closed to the other user" % (what, mode), r)
    finally:
        shutil.rmtree(d)


@groups("must-not-exist")
def must_not_exist():
    """skeygen's key files must not exist when they go in place: one that
    the folder's owner plants while the key is made fails the command and
    stays as it was, the user's."""
    d, as_user = other_user_setting()
    if as_user is None:
        return korvex_test.SKIPPED
    try:
        keys = os.path.join(d, "keys")
        os.makedirs(keys)
        args = ["skeygen", "--type", "ec", "keys/k.pri", "keys/k.pub"]
        n = count_to(args, d, "openat", creates(".k.pri."))
        for name in os.listdir(keys):
            os.remove(os.path.join(keys, name))
        os.chown(keys, OTHER_USER, OTHER_USER)
        held = Held(args, d, "openat", n)
        try:
            held.wait_for(lambda: names_in(keys, ".k.pri."))
            planted = os.path.join(keys, "k.pri")
            p = subprocess.run(["setpriv", "--reuid=%d" % OTHER_USER, "--regid=%d" % OTHER_USER, "--clear-groups",
                                "sh", "-c", "echo planted > keys/k.pri"], cwd=d, capture_output=True, timeout=60)
            c.check(p.returncode == 0, "the user plants k.pri", p)
            before = (read(planted), os.stat(planted).st_uid)
            r = held.go_on()
        finally:
            held.end()
        c.check(r.rc == 255 and "failed to write keys/k.pri: file exists" in r.out.splitlines(),
                "a key file planted meanwhile fails skeygen", r)
        c.check((read(planted), os.stat(planted).st_uid) == before and sorted(os.listdir(keys)) == ["k.pri"],
                "the planted file as it was, the user's; no key, no temporary", sorted(os.listdir(keys)))
    finally:
        shutil.rmtree(d)


@groups("held-folders")
def held_folders():
    """A folder the command makes is written through the descriptor it was
    made with: its parent's owner who swaps its temporary name for a link
    to a folder of theirs gets nothing written there."""
    d, as_user = other_user_setting()
    if as_user is None:
        return korvex_test.SKIPPED
    try:
        work = os.path.join(d, "work")
        os.makedirs(work)
        pac = write(os.path.join(d, "p.pac"), pacgen.build([{"ID": "E%d" % i, "Name": "f%d.bin" % i,
                                                             "data": b"root's %d" % i} for i in range(3)]))
        os.chmod(pac, 0o644)
        args = ["pacdump", "p.pac", "work/out"]
        n = count_to(args, d, "openat", creates("/.out."))
        shutil.rmtree(os.path.join(work, "out"))
        os.chown(work, OTHER_USER, OTHER_USER)
        held = Held(args, d, "openat", n)
        try:
            held.wait_for(lambda: names_in(work, ".out."))
            staged = names_in(work, ".out.")[0]
            mode = stat.S_IMODE(os.stat(os.path.join(work, staged)).st_mode)
            c.check(mode == 0o700, "the folder being made is the process's alone until it is whole (%o)" % mode)
            swap = "mv work/{0} work/stolen && mkdir work/decoy && ln -s decoy work/{0}".format(staged)
            p = subprocess.run(["setpriv", "--reuid=%d" % OTHER_USER, "--regid=%d" % OTHER_USER, "--clear-groups",
                                "sh", "-c", swap], cwd=d, capture_output=True, timeout=60)
            c.check(p.returncode == 0, "the user swaps the folder being made", p)
            r = held.go_on()
        finally:
            held.end()
        c.check(os.listdir(os.path.join(work, "decoy")) == [], "nothing written into the user's folder",
                os.listdir(os.path.join(work, "decoy")))
        c.check(r.rc == 255 and not os.path.exists(os.path.join(work, "out")),
                "the command fails, putting nothing in place", r)
        # A real folder of the user's under the name just made, before the
        # command opens it: not the command's, so nothing goes into it.
        shutil.rmtree(work)
        os.makedirs(work)
        os.chown(work, OTHER_USER, OTHER_USER)
        n = count_to(args, d, "mkdirat", lambda k: k.ret == 0 and "/.out." in "/" + (k.paths or [""])[0])
        shutil.rmtree(work)
        os.makedirs(work)
        os.chown(work, OTHER_USER, OTHER_USER)
        held = Held(args, d, "mkdirat", n)
        try:
            held.wait_for(lambda: names_in(work, ".out."))
            staged = names_in(work, ".out.")[0]
            as_other_sh("mv work/{0} work/stolen && mkdir work/{0}".format(staged), d)
            r = held.go_on()
        finally:
            held.end()
        theirs = os.path.join(work, staged)
        c.check(r.rc == 255 and not os.path.exists(os.path.join(work, "out")) and os.path.isdir(theirs)
                and os.listdir(theirs) == [] and os.stat(theirs).st_uid == OTHER_USER,
                "a folder of the user's swapped in at the mkdir gets nothing and stays the user's", (r, tree(work)))
    finally:
        shutil.rmtree(d)


@groups("made-swap")
def made_swap():
    """A folder the run makes is held only when its first open shows the
    very folder made (the run's, empty, of the mode made): another folder
    of root's that the owner of the folder it is made in swaps in right
    after the mkdirat (the run held there) is refused, "<folder> changed
    while it was made, nothing written", and never written into, given a
    mode or removed, whatever it holds."""
    d, as_user = other_user_setting()
    if as_user is None:
        return korvex_test.SKIPPED
    try:
        pac = write(os.path.join(d, "p.pac"), pacgen.build([{"ID": "E%d" % i, "Name": "f%d.bin" % i,
                                                             "data": b"root's %d" % i} for i in range(3)]))
        api = write(os.path.join(d, "api.txt"), b"@1.1\nmalloc\nabc\n")
        for path in (pac, api):
            os.chmod(path, 0o644)

        def roots(folder, mode, files):
            for name, data in files.items():
                write(os.path.join(folder, name), data)
            os.chmod(folder, mode)
            return folder

        drop = os.path.join(d, "drop")
        tmp = os.path.join(d, "tmp")
        # (what, command, the folder it makes in, the start of the name made,
        # root's folder swapped in: its name, mode and files, the user's
        # shell after the swap, the folder named in the refusal)
        rows = [
            ("pacdump's staged folder, root's folder with a file (the run would fail)", ["pacdump", "p.pac", "drop/new"],
             drop, ".new.", "old", 0o755, {"precious.txt": b"root's precious"}, "mkdir new", "drop/new"),
            ("pacdump's staged folder, root's private folder (the run would succeed)", ["pacdump", "p.pac", "drop/new"],
             drop, ".new.", "priv", 0o700, {"secret.txt": b"root's secret"}, "", "drop/new"),
            ("expgen's scratch folder in a TMPDIR of the user's", ["expgen", "-p", "7130", "-e", "e.o", "-s", "s.o",
                                                                    "api.txt"],
             tmp, "korvex-", "rootdata", 0o700, {"precious.txt": b"root's precious"}, "", None),
            ("expgen's scratch folder in a sticky TMPDIR of the user's (its owner renames in it)",
             ["expgen", "-p", "7130", "-e", "e.o", "-s", "s.o", "api.txt"],
             tmp, "korvex-", "rootdata", 0o700, {"precious.txt": b"root's precious"}, "", None),
        ]
        for n, (what, args, folder, start, theirs, mode, files, after, shown) in enumerate(rows):
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            os.chmod(folder, 0o1755 if "sticky" in what else 0o755)
            os.chown(folder, OTHER_USER, OTHER_USER)
            env = {"TMPDIR": tmp}
            calls = traced(args, d, "mkdirat", env=env)
            made = stop_at(calls, lambda k: k.ret == 0 and os.path.basename((k.paths or [""])[0]).startswith(start))
            for name in os.listdir(folder):
                shutil.rmtree(os.path.join(folder, name))
            for name in ("e.o", "s.o"):
                if os.path.exists(os.path.join(d, name)):
                    os.remove(os.path.join(d, name))
            roots(os.path.join(folder, theirs), mode, files)
            before = tree(os.path.join(folder, theirs))
            held = Held(args, d, made[0], made[1], env=env)
            try:
                held.wait_for(lambda: names_in(folder, start))
                name = names_in(folder, start)[0]
                as_other_sh("mv {0} aside && mv {1} {0}{2}".format(name, theirs, " && " + after if after else ""),
                            folder)
                r = held.go_on()
            finally:
                held.end()
            told = "%s changed while it was made, nothing written" % (shown or os.path.join(tmp, name))
            c.check(r.rc == 255 and told in r.out.splitlines(), what + ": refused, and said", r)
            swapped = os.path.join(folder, name)
            st = os.stat(swapped) if os.path.isdir(swapped) else None
            c.check(st is not None and tree(swapped) == before and (stat.S_IMODE(st.st_mode), st.st_uid) == (mode, 0),
                    what + ": root's folder swapped in keeps its files, mode and owner", (tree(folder), st))
            c.check(not os.path.exists(os.path.join(folder, "new", "f0.bin")) and not os.path.exists(
                os.path.join(d, "e.o")), what + ": nothing of the run in place", tree(folder))
        # Inside the private folder only root itself (the test) can swap:
        # the folder made there and one made below it, each right after
        # its mkdirat, swapped for root's folder with a file.
        args = ["pacdump", "p.pac", "drop/new/deep"]
        shutil.rmtree(drop)
        os.makedirs(drop)
        calls = traced(args, d, "mkdirat")
        for depth, step in ((2, "new"), (3, "deep")):
            shutil.rmtree(drop)
            os.makedirs(drop)
            made = stop_at(calls, lambda k: k.ret == 0 and k.name == "mkdirat", which=depth)
            theirs = roots(os.path.join(d, "theirs"), 0o755, {"keep.txt": b"root's"})
            held = Held(args, d, made[0], made[1])
            try:
                held.wait_for(lambda: names_in(drop, ".new."))
                inside = os.path.join(drop, names_in(drop, ".new.")[0], *(["new", "deep"][:depth - 1]))
                held.next_stop(1)
                os.rename(inside, inside + ".aside")
                os.rename(theirs, inside)
                r = held.go_on()
            finally:
                held.end()
            st = os.stat(inside) if os.path.isdir(inside) else None
            c.check(r.rc == 255 and "%s changed while it was made, nothing written" % (
                "drop/new" if step == "new" else "drop/new/deep") in r.out.splitlines(),
                "the folder %s made inside the private one, swapped: refused, and said" % step, r)
            c.check(st is not None and tree(inside) == {"keep.txt": b"root's"} and stat.S_IMODE(st.st_mode) == 0o755,
                    "the folder %s made inside the private one, swapped: root's folder keeps its files and mode"
                    % step, tree(drop))
    finally:
        shutil.rmtree(d)


@groups("picked-links")
def picked_links():
    """A numbered piece under a link is refused as an entry is: the file or
    FIFO the link leads to gets nothing."""
    d = groups.path("p")
    write(os.path.join(d, "raw"), os.urandom(100000))
    blob = os.path.join(ELF_DIR, "blob.elf")
    rows = [(["lzmare3", "65536", "raw", "o"], "o.001"),
            (["elf2romhex", "--start", "blob_start", "--end", "blob_6000", "--size", "0x1000,0x1000", blob, "o.hex"],
             "o.hex.1")]
    for args, piece in rows:
        for kind in ("file", "fifo"):
            victim = os.path.join(d, "victim." + kind)
            if kind == "file":
                write(victim, b"keep me")
            else:
                os.mkfifo(victim)
            os.symlink(victim, os.path.join(d, piece))
            reader = os.open(victim, os.O_RDONLY | os.O_NONBLOCK) if kind == "fifo" else None
            try:
                r = run(args, d)
                got = os.read(reader, 1 << 20) if reader is not None else read(victim)
            except BlockingIOError:
                got = b""
            finally:
                if reader is not None:
                    os.close(reader)
            c.check(r.rc == 255 and "%s is a symbolic link, not written" % piece in r.out.splitlines(),
                    "%s: %s, a link to a %s, refused" % (args[0], piece, kind), r)
            c.check(got == (b"keep me" if kind == "file" else b"") and os.path.islink(os.path.join(d, piece)),
                    "%s: the %s the link leads to gets nothing" % (args[0], kind), got[:40])
            for name in os.listdir(d):
                if name.startswith(("o.", "victim")):
                    os.remove(os.path.join(d, name))


@groups("dangling")
def dangling():
    """A named output that is a link leading nowhere makes no file where it
    points, as cp; a link is followed by the kernel's lookup, so that the
    system's protection of links in shared sticky folders holds."""
    d = groups.path("g")
    a_lod(d)
    os.makedirs(os.path.join(d, "drop"))
    os.makedirs(os.path.join(d, "elsewhere"))
    os.symlink("../elsewhere/new.bin", os.path.join(d, "drop", "out.bin"))
    r = run(["lod2bin", "in.lod", "drop/out.bin"], d)
    c.check(r.rc == 255 and "not writing through dangling symlink drop/out.bin" in r.out.splitlines()
            and os.listdir(os.path.join(d, "elsewhere")) == [] and os.path.islink(os.path.join(d, "drop", "out.bin")),
            "lod2bin through a dangling link: refused, nothing made where it points", r)
    try:
        with open("/proc/sys/fs/protected_symlinks") as f:
            protected = f.read().strip() == "1"
    except OSError:
        protected = False
    o, as_user = other_user_setting()
    if not protected or as_user is None:
        print("skipped: protected links need fs.protected_symlinks=1, root and another user")
        return
    try:
        a_lod(o)
        shared = os.path.join(o, "shared")
        os.makedirs(shared)
        os.chmod(shared, 0o1777)
        target = write(os.path.join(o, "root.bin"), b"root's")
        p = subprocess.run(["setpriv", "--reuid=%d" % OTHER_USER, "--regid=%d" % OTHER_USER, "--clear-groups",
                            "ln", "-s", target, os.path.join(shared, "out.bin")], capture_output=True, timeout=60)
        c.check(p.returncode == 0, "the user's link in a shared sticky folder", p)
        r = run(["lod2bin", "in.lod", "shared/out.bin"], o)
        c.check(r.rc == 255 and read(target) == b"root's" and "permission denied" in r.out,
                "root's lod2bin through the user's link in a sticky folder: the kernel refuses it", r)
    finally:
        shutil.rmtree(o)


def acl_of(path):
    p = subprocess.run(["getfacl", "-cp", path], capture_output=True, text=True, check=True)
    return sorted(line for line in p.stdout.splitlines() if line and not line.startswith("#"))


@groups("acl")
def acl():
    """A replaced file keeps its access ACL and loses a file capability; a
    new file or folder in a folder with a default ACL gets what the system
    gives a file made there."""
    if shutil.which("setfacl") is None:
        print("skipped: setfacl (Debian's acl) is not installed")
        return korvex_test.SKIPPED
    o, as_user = other_user_setting()
    if as_user is None:
        return korvex_test.SKIPPED
    try:
        a_lod(o)
        out = write(os.path.join(o, "out.bin"), b"old")
        os.chmod(out, 0o644)
        subprocess.run(["setfacl", "-m", "u:%d:---" % OTHER_USER, out], check=True)
        before = acl_of(out)
        # A capability for binding low ports, effective (VFS_CAP_REVISION_2).
        os.setxattr(out, "security.capability", struct.pack("<IIIII", 0x02000001, 1 << 10, 0, 0, 0))
        r = run(["lod2bin", "in.lod", "out.bin"], o)
        c.check(r.rc == 0 and acl_of(out) == before and read(out) == read(os.path.join(o, "in.bin")),
                "lod2bin keeps the ACL of the file it replaces", (r, acl_of(out)))
        c.check(as_user(["lcrc", "out.bin"], o).rc == 255, "the user the ACL keeps out reads no new bytes")
        try:
            os.getxattr(out, "security.capability")
            carried = True
        except OSError:
            carried = False
        c.check(not carried, "no file capability carried onto the new bytes")
        write(os.path.join(o, "p.pac"), pacgen.build([{"ID": "A", "Name": "a.bin", "data": b"a"}]))
        # A mask, and a group entry wider than the mode with a mask or
        # without one: the mode masks the group class, whichever holds it.
        for n, default in enumerate(("u:%d:rw,g::r,m::rw,o::-" % OTHER_USER, "u:%d:r,g::rwx,m::rwx,o::-" % OTHER_USER,
                                     "u::rwx,g::rwx,o::r-x")):
            team = "team%d" % n
            shared = os.path.join(o, team)
            os.makedirs(shared)
            subprocess.run(["setfacl", "-d", "-m", default, shared], check=True)
            os.close(os.open(os.path.join(shared, "ref.bin"), os.O_CREAT | os.O_WRONLY, 0o666))
            os.mkdir(os.path.join(shared, "ref"), 0o777)
            for args, made, ref in ((["lod2bin", "in.lod", team + "/new.bin"], "new.bin", "ref.bin"),
                                    (["pacdump", "p.pac", team + "/dir"], "dir", "ref")):
                r = run(args, o)
                c.check(r.rc == 0 and acl_of(os.path.join(shared, made)) == acl_of(os.path.join(shared, ref)),
                        "%s in a folder with the default ACL %s: the ACL a file made there gets" % (args[0], default),
                        (r, acl_of(os.path.join(shared, made)), acl_of(os.path.join(shared, ref))))
    finally:
        shutil.rmtree(o)


def stop_at(calls, match, which=1):
    """(call, n): the `which`-th of `calls` that `match` picks, as the n-th
    call of its kind (what strace's injection counts)."""
    picked = [i for i, k in enumerate(calls) if match(k)]
    if len(picked) < which:
        raise AssertionError("no call %d picked in %r" % (which, calls))
    i = picked[which - 1]
    return calls[i].name, sum(1 for k in calls[:i + 1] if k.name == calls[i].name)


def as_other_sh(command, cwd):
    """`command` through sh as the other user."""
    p = subprocess.run(["setpriv", "--reuid=%d" % OTHER_USER, "--regid=%d" % OTHER_USER, "--clear-groups",
                        "sh", "-c", command], cwd=cwd, capture_output=True, timeout=60)
    c.check(p.returncode == 0, "the other user: " + command, p)
    return p


@groups("climb")
def climb():
    """A removal never leaves its tree: a folder moved elsewhere while the
    removal (here a signal's, of a folder the set makes) is inside it leads
    its ".." into another folder, and there the removal stops."""
    d = groups.path("c")
    write(os.path.join(d, "p.pac"), pacgen.build([{"ID": "E%d" % i, "Name": "f%d.bin" % i, "data": b"x"}
                                                 for i in range(3)]))
    decoy = os.path.join(d, "decoy")
    write(os.path.join(decoy, "kept"), b"the test's")
    write(os.path.join(decoy, "x", "kept"), b"the test's")
    args = ["pacdump", "p.pac", "new/a/b/c"]
    # SIGTERM once the first entry's temporary is made deep inside; the
    # removal then stopped where it lists the deepest folder.
    term = stop_at(traced(args, d, "openat"), lambda k: k.ret is not None and k.ret >= 0 and "O_EXCL" in k.args
                   and "/a/b/c/.f0.bin." in (k.paths or [""])[0])
    shutil.rmtree(os.path.join(d, "new"))
    calls = traced(args, d, "openat,getdents64", [(term[0], "SIGTERM", term[1])])
    c.check(not os.path.exists(os.path.join(d, "new")) and not names_in(d, ".new."),
            "a signal removes the folder being made", os.listdir(d))
    listing = stop_at(calls, lambda k: k.name == "getdents64" and (k.fd_path or "").endswith("/a/b/c"))
    held = Held(args, d, None, None, injects=[(term[0], "SIGTERM", term[1]), (listing[0], "SIGSTOP", listing[1])])
    try:
        held.next_stop(1)
        staged = names_in(d, ".new.")[0]
        os.rename(os.path.join(d, staged, "new", "a", "b", "c"), os.path.join(decoy, "x", "c"))
        r = held.go_on()
    finally:
        held.end()
    kept = [p for p in (os.path.join(decoy, "kept"), os.path.join(decoy, "x", "kept"), os.path.join(d, "p.pac"))
            if os.path.isfile(p)]
    c.check(len(kept) == 3 and read(kept[0]) == read(kept[1]) == b"the test's",
            "the removal stops where '..' is not the folder it came from: the folders above keep their files",
            (r, tree(d)))
    moved = os.path.join(decoy, "x", "c")
    c.check(os.path.isdir(moved) and os.listdir(moved) == [], "the moved folder, the command's own, is emptied",
            tree(d))


THREE = b"""<?xml version="1.0"?>
<bsdump><profile name="three">
  <region title="a" base="0x80000000" size="0x100"/>
  <region title="b" base="0x80001000" size="0x100"/>
  <region title="c" base="0x80002000" size="0x100"/>
  <cpu sw="6120AP" name="ap" elf="fw.elf"/>
</profile></bsdump>
"""
EARLIER = b"DATA.LOAD.BINARY 80000000.bin 0x80000000 /NOCLEAR\n"


@groups("anchor")
def anchor():
    """A dump checks its folder against the one it holds, never against
    what a name led to: the owner of the folder it is in, swapping names at
    the dump's steps, gets no region or script into root's other folder,
    and no earlier script of that folder moved aside."""
    d, as_user = other_user_setting()
    if as_user is None:
        return korvex_test.SKIPPED
    try:
        run_lock.private(d)
        program = korvex_test.installed(os.path.join(d, "app"), THREE)[0]
        mem = write(os.path.join(d, "mem.bin"), b"\x22" * 0x3000)
        u = os.path.join(d, "u")
        os.makedirs(u)
        os.chown(u, OTHER_USER, OTHER_USER)
        victim = os.path.join(d, "victim")
        write(os.path.join(victim, "ap.cmm"), EARLIER)
        before = tree(victim)

        def dump(target, out):
            return ["bsdump", "--uart", target.pty + ",921600", "--profile", "three", out]

        # A new folder: between the lock's look at the folder's name and
        # what it takes from it, the name is a link to root's other folder;
        # then the folder again until it is in place, then the link.
        with FakeTarget("uart", loads=[(0x80000000, mem)]) as target:
            calls = traced(dump(target, "u/dump"), d, "readlink,readlinkat,flock", program=program)
        shutil.rmtree(os.path.join(u, "dump"))
        named = stop_at(calls, lambda k: k.name.startswith("readlink") and "/u/.dump." in k.args)
        locked = stop_at(calls, lambda k: k.name == "flock" and "/korvex/run-" in (k.fd_path or ""))
        with FakeTarget("uart", loads=[(0x80000000, mem)]) as target:
            target.command("mute 0x80001000 0x100")
            held = Held(dump(target, "u/dump"), d, None, None, program=program,
                        injects=[(named[0], "SIGSTOP", named[1]), (locked[0], "SIGSTOP", locked[1])])
            try:
                held.next_stop(1)
                staged = names_in(u, ".dump.")[0]
                as_other_sh("mv u/{0} u/aside && ln -s {1} u/{0}".format(staged, victim), d)
                held.resume()
                held.next_stop(2)
                as_other_sh("rm u/{0} && mv u/aside u/{0}".format(staged), d)
                held.resume()
                held.wait_for(lambda: os.path.exists(os.path.join(u, "dump", "80000000.bin")))
                as_other_sh("mv u/dump u/moved && ln -s %s u/dump" % victim, d)
                target.command("mute off")
                r = held.go_on()
            finally:
                held.end()
        c.check(r.rc == 255 and "u/dump is no longer the folder the dump went into" in r.out.splitlines(),
                "a dump whose new folder's name led elsewhere at the lock fails at its next region", r)
        c.check(tree(victim) == before, "nothing of the dump in root's other folder", tree(victim))

        # A folder that is there, with an earlier dump's scripts: the name
        # swapped right after the dump's check of it, before the scripts
        # are moved aside.
        old = os.path.join(u, "old")

        def earlier():
            shutil.rmtree(old, ignore_errors=True)
            for n in ("80000000.bin", "80001000.bin", "80002000.bin"):
                write(os.path.join(old, n), b"\x11" * 0x100)
            write(os.path.join(old, "ap.cmm"), EARLIER)
            write(os.path.join(old, "loadbin.cmm"), EARLIER)

        earlier()
        with FakeTarget("uart", loads=[(0x80000000, mem)]) as target:
            calls = traced(dump(target, "u/old"), d, "newfstatat,openat", program=program)
        # The dump's look at the name once its first region's temporary is
        # made.
        made = next(i for i, k in enumerate(calls) if k.name == "openat" and "/.80000000.bin." in (k.paths or [""])[0])
        looks = [i for i, k in enumerate(calls) if k.name == "newfstatat" and (k.paths or [""])[0] == "u/old"]
        checked = stop_at(calls, lambda k: k is calls[next(i for i in looks if i > made)])
        earlier()
        with FakeTarget("uart", loads=[(0x80000000, mem)]) as target:
            held = Held(dump(target, "u/old"), d, None, None, program=program, injects=[(checked[0], "SIGSTOP", checked[1])])
            try:
                held.next_stop(1)
                as_other_sh("mv u/old u/moved-old && ln -s %s u/old" % victim, d)
                r = held.go_on()
            finally:
                held.end()
        c.check(r.rc == 255 and tree(victim) == before, "the scripts of root's other folder stay where they are",
                (r, tree(victim)))
        c.check(sorted(os.listdir(os.path.join(u, "moved-old"))) ==
                ["80000000.bin", "80001000.bin", "80002000.bin", "ap.earlier-1.cmm", "loadbin.earlier-1.cmm"],
                "the dump's own folder has its earlier scripts aside", os.listdir(os.path.join(u, "moved-old")))
    finally:
        shutil.rmtree(d)


@groups("picked-fifo")
def picked_fifo():
    """A FIFO at a name the command picks is refused at once, as anything
    but a regular file: the run never waits there for a reader."""
    d = groups.path("f")
    write(os.path.join(d, "raw"), os.urandom(100000))
    project(d)
    profile_inputs(d)
    blob = os.path.join(ELF_DIR, "blob.elf")
    rows = [(["lzmare3", "65536", "raw", "u/img.lz"], "u/img.lz.001"),
            (["elf2romhex", "--start", "blob_start", "--end", "blob_6000", "--size", "0x1000,0x1000", blob,
              "u/o.hex"], "u/o.hex.1"),
            (["nvprjdiff", "p.prj", "p.prj"], "old.nv"),
            (["profile", "--cmm", "p.cmm", "--dump-raw", PROFILE_ELF, "u/p.prf"], "u/p.prf.txt")]
    for args, fifo in rows:
        os.makedirs(os.path.join(d, "u"), exist_ok=True)
        os.mkfifo(os.path.join(d, fifo))
        proc = subprocess.Popen([KORVEX] + args, cwd=d, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        blocked = False
        try:
            while proc.poll() is None and not blocked:
                blocked = blocked_opening(proc.pid, os.path.basename(fifo))
                time.sleep(0.01)
        finally:
            if proc.poll() is None:
                proc.kill()
            out = proc.communicate()[0].decode("utf-8", "replace")
        c.check(not blocked and proc.returncode == 255 and
                "%s is not a regular file, not written" % fifo in out.splitlines(),
                "%s: a FIFO at %s, refused without waiting" % (args[0], fifo), (blocked, proc.returncode, out))
        c.check(stat.S_ISFIFO(os.lstat(os.path.join(d, fifo)).st_mode), "%s: the FIFO stays" % args[0])
        os.remove(os.path.join(d, fifo))
        shutil.rmtree(os.path.join(d, "u"))
    # A FIFO that appears right after the command's look at the name found
    # nothing there (the run held at that look): refused all the same, and
    # said so.
    args, fifo = ["lzmare3", "65536", "raw", "u/img.lz"], "u/img.lz.001"
    os.makedirs(os.path.join(d, "u"))
    look = count_to(args, d, "openat", lambda k: "O_PATH" in k.args and (k.paths or [""])[0] == fifo)
    shutil.rmtree(os.path.join(d, "u"))
    os.makedirs(os.path.join(d, "u"))
    held = Held(args, d, "openat", look)
    try:
        held.next_stop(1)
        os.mkfifo(os.path.join(d, fifo))
        r = held.go_on()
    finally:
        held.end()
    c.check(r.rc == 255 and "%s is not a regular file, not written" % fifo in r.out.splitlines()
            and stat.S_ISFIFO(os.lstat(os.path.join(d, fifo)).st_mode),
            "lzmare3: a FIFO at %s after the look, refused with its message" % fifo, r)


@groups("setgid")
def setgid():
    """A folder made in a set-group-ID folder keeps the bit, as mkdir -p
    gives it, and so does every folder made below it."""
    d = groups.path("s")
    sg = os.path.join(d, "sg")
    os.makedirs(sg)
    os.chmod(sg, 0o2775)
    write(os.path.join(d, "p.pac"), pacgen.build([{"ID": "A", "Name": "a.bin", "data": b"a"}]))
    write(os.path.join(d, "image.bin"), sffs_image())
    rows = [(["sectdump", os.path.join(ELF_DIR, "thumb.elf"), "sg/sect"], ["sg/sect"]),
            (["pacdump", "p.pac", "sg/pac/a/b"], ["sg/pac", "sg/pac/a", "sg/pac/a/b"]),
            (["hwcgen", CHIP_XML, "sg/hw"], ["sg/hw"]),
            (["sffsdump", "--blocksize", "512", "image.bin", "sg/sffs"], ["sg/sffs"])]
    for args, made in rows:
        r = run(args, d, preexec_fn=lambda: os.umask(0o022))
        modes = {m: stat.S_IMODE(os.stat(os.path.join(d, m)).st_mode) for m in made if os.path.isdir(os.path.join(d, m))}
        c.check(r.rc == 0 and modes == {m: 0o2755 for m in made}, "%s into a set-group-ID folder: %s"
                % (args[0], ", ".join("%s %o" % kv for kv in sorted(modes.items()))), r)
    program = installed(d + ".app")
    write(os.path.join(d, "crash", "mem.bin"), bytes(range(256)))
    write(os.path.join(d, "crash", "ap.cmm"), b"DATA.LOAD.BINARY mem.bin 0x80000000 /NOCLEAR\n")
    r = run(["bsdump", "--cmm", "crash/ap.cmm", "--profile", "p", "sg/dump"], d, program,
            preexec_fn=lambda: os.umask(0o022))
    mode = stat.S_IMODE(os.stat(os.path.join(sg, "dump")).st_mode) if os.path.isdir(os.path.join(sg, "dump")) else 0
    c.check(r.rc == 0 and mode == 0o2755, "bsdump into a set-group-ID folder: %o" % mode, r)
    setgid_outside_the_group()


def setgid_outside_the_group():
    """A user outside the folder's group gets the bit where mkdir -p gives
    it too: a mode set after the making would drop it (the kernel clears
    it on a chmod by a non-member), so every made folder has its mode from
    its making. With a default ACL as without."""
    o, as_user = other_user_setting()
    if as_user is None:
        return
    try:
        write(os.path.join(o, "p.pac"), pacgen.build([{"ID": "A", "Name": "a.bin", "data": b"a"}]))
        write(os.path.join(o, "image.bin"), sffs_image())
        shutil.copy(os.path.join(ELF_DIR, "thumb.elf"), os.path.join(o, "thumb.elf"))
        for name in ("p.pac", "image.bin", "thumb.elf"):
            os.chmod(os.path.join(o, name), 0o644)
        program = os.path.join(o, "bin", "korvex")

        def as_user_sh(command):
            p = subprocess.run(["setpriv", "--reuid=%d" % OTHER_USER, "--regid=%d" % OTHER_USER, "--clear-groups",
                                "sh", "-c", "umask 022 && " + command], cwd=o, capture_output=True, timeout=120)
            return korvex_test.Result(p.returncode, p.stdout.decode("utf-8", "replace"),
                                      p.stderr.decode("utf-8", "replace"))

        for acl in (None, "u::rwx,g::rwx,o::rx"):
            if acl and shutil.which("setfacl") is None:
                print("skipped: setfacl (Debian's acl) is not installed")
                continue
            s = os.path.join(o, "acl" if acl else "s")
            os.makedirs(s)
            os.chown(s, 0, 4343)
            os.chmod(s, 0o2777)
            if acl:
                subprocess.run(["setfacl", "-d", "-m", acl, s], check=True)
            top = os.path.basename(s)
            c.check(as_user_sh("mkdir -p %s/ref/deep" % top).rc == 0, "mkdir -p as the user")
            ref = os.stat(os.path.join(s, "ref"))
            want = stat.S_IMODE(ref.st_mode)
            c.check(want & 0o2000 and ref.st_gid == 4343
                    and stat.S_IMODE(os.stat(os.path.join(s, "ref", "deep")).st_mode) == want,
                    "mkdir -p gives the bit and group to a user outside the group (%o)" % want)
            rows = [(["pacdump", "p.pac", top + "/pac/deep"], [top + "/pac", top + "/pac/deep"]),
                    (["sectdump", "thumb.elf", top + "/sect"], [top + "/sect"]),
                    (["sffsdump", "--blocksize", "512", "image.bin", top + "/sffs"], [top + "/sffs"])]
            for args, made in rows:
                r = as_user_sh(" ".join([program] + args))
                modes = {m: stat.S_IMODE(os.stat(os.path.join(o, m)).st_mode) for m in made
                         if os.path.isdir(os.path.join(o, m))}
                groups_of = {os.stat(os.path.join(o, m)).st_gid for m in modes}
                c.check(r.rc == 0 and modes == {m: want for m in made} and groups_of == {4343},
                        "%s by a user outside the group into a set-group-ID folder%s: %s as mkdir -p (%o)"
                        % (args[0], " with a default ACL" if acl else "",
                           ", ".join("%s %o" % kv for kv in sorted(modes.items())), want), r)
    finally:
        shutil.rmtree(o)


@groups("mount-point")
def mount_point():
    """A file bound over the output's name (a container's volume of one
    file) can't be replaced: it gets the complete bytes in place."""
    d = groups.path("m")
    a_lod(d)
    # Shorter than the new bytes, and longer: no old tail stays.
    for old in (b"old" * 1000, b"old" * 3000):
        real = write(os.path.join(d, "real.bin"), old)
        out = write(os.path.join(d, "out.bin"), b"")
        if os.geteuid() != 0 or subprocess.run(["mount", "--bind", real, out], capture_output=True).returncode != 0:
            print("skipped: a bind mount needs root")
            return korvex_test.SKIPPED
        try:
            r = run(["lod2bin", "in.lod", "out.bin"], d)
            c.check(r.rc == 0 and read(out) == read(os.path.join(d, "in.bin")) and not names_in(d, "."),
                    "lod2bin onto a bind-mounted file of %d bytes writes it in place" % len(old), r)
        finally:
            subprocess.run(["umount", out], check=True)
        c.check(read(real) == read(os.path.join(d, "in.bin")),
                "the bound file of %d bytes holds the new bytes, and only them" % len(old), len(read(real)))


@groups("messages")
def messages():
    d = groups.path("msg")
    write(os.path.join(d, "new.pac"), pacgen.build([{"ID": "A", "Name": "a.bin", "data": b"a"}]))
    a_lod(d)
    os.symlink("self.bin", os.path.join(d, "self.bin"))
    # One form for every command that writes one output.
    for args in (["lzmare2", "new.pac", "self.bin"], ["lod2bin", "in.lod", "self.bin"]):
        r = run(args, d)
        c.check(r.rc == 255 and "failed to open self.bin for write: too many levels of symbolic links"
                in r.out.splitlines(), "%s: a link loop under the output's name, its cause" % args[0], r)


groups.main(c)
