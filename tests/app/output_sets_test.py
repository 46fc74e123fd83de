"""Every command that writes several files puts them in place as one set.

Over an earlier set (or where the command makes its folder, over nothing),
each command is interrupted at chosen moments, found in a trace of a clean
run and hit exactly with strace's fault injection (the signal is delivered
when the n-th call of a kind is entered, or that call fails):

- a signal (SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ) when the first or
  the last temporary file is made, or at the last flush before the renames:
  the old set stays byte for byte (in the group other-signals, SIGQUIT,
  SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM and SIGPROF at the first temporary
  and the first and the last rename, for a few of the commands);
- the same signal at the first, at the last of the renames that show the
  set, or at the folder flush after them: the renames run with the signals
  held, so the new set is whole when the signal ends the command;
- the k-th output (the first, the second, the last) failing to be made
  (no space), written (no space) or flushed (an I/O error), or a file size
  limit just below what the k-th output holds; a folder the command makes
  failing to be made (no space): the old set stays and the command fails
  with the cause.

A row may name outputs that go in place each by itself as soon as they are
written, ahead of the set (case.kept: bsdump's region files, read from a
target that may not give them again): a run interrupted after one of them
was put in place keeps it, with a folder made for it, and the rest is the
old set; a signal at its rename comes once it is there. Earlier outputs the
row moves aside before its first kept output replaces anything (case.aside:
bsdump's scripts of an earlier dump, which would load a mix) are under their
new names from that move on.

After each run nothing else is there: no temporary file, no temporary or
half-made folder, the inputs as they were. The exit status is the signal's,
or 255. Each command is a group of its own (see korvex_test.Groups).
"""
import copy
import hashlib
import os
import random
import resource
import shutil
import signal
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
import sffs_ref  # noqa: E402
import syscall_trace  # noqa: E402

ELF_DIR = os.path.join(korvex_test.BUILD_DIR, "fixtures", "elf")
PROFILE_ELF = os.path.join(korvex_test.BUILD_DIR, "tests", "diagnostics", "fixtures", "profile_all.elf")
CHIP_XML = os.path.join(HERE, "..", "hwdesc", "fixtures", "chip.xml")
SIGNALS = ("INT", "TERM", "HUP", "PIPE", "XFSZ")
# The other signals whose default action ends a process: a terminal's quit,
# the user signals, the timers'.
OTHER_SIGNALS = ("QUIT", "USR1", "USR2", "ALRM", "VTALRM", "PROF")
SIGNAL_NUMBERS = {name: int(getattr(signal, "SIG" + name)) for name in SIGNALS + OTHER_SIGNALS}
TRACED = "write,openat,mkdir,mkdirat,fdatasync,fsync,rename,renameat,renameat2"
RENAMES = ("rename", "renameat", "renameat2")
CAUSES = {"ENOSPC": "no space left on device", "EIO": "input/output error"}
SETTINGS = b"""<?xml version="1.0"?>
<bsdump><profile name="p">
  <region title="ram" base="0x80000000" size="0x100"/>
  <region title="tail" base="0x80000100" size="0x100"/>
  <cpu sw="6120AP" name="ap" elf="fw.elf"/>
  <cpu sw="7120" name="m33" elf="fw.elf"/>
</profile><profile name="earlier">
  <region title="ram" base="0x80000000" size="0x100"/>
  <region title="tail" base="0x80000100" size="0x100"/>
  <cpu sw="6120AP" name="ap" elf="old.elf"/>
  <cpu sw="7120" name="m33" elf="old.elf"/>
</profile></bsdump>
"""

c = korvex_test.Checker()
groups = korvex_test.Groups()


write = korvex_test.write_below


def read(path):
    with open(path, "rb") as f:
        return f.read()


# ---- the commands ------------------------------------------------------------
#
# Each row: setup(case) writes the inputs below case.dir and gives the
# earlier run's arguments (None where there is no earlier set) and this
# run's; both run in case.work. case.program and case.env are set where the
# command needs its own.


class Case:
    def __init__(self, folder):
        self.dir = folder
        self.work = os.path.join(folder, "work")
        self.tmp = os.path.join(folder, "tmp")
        os.makedirs(self.work)
        os.makedirs(self.tmp)
        self.program = korvex_test.KORVEX
        # A sanitizer build's leak check cannot run under ptrace.
        asan = ":".join(o for o in (os.environ.get("ASAN_OPTIONS"), "detect_leaks=0") if o)
        self.env = {"TMPDIR": self.tmp, "ASAN_OPTIONS": asan}

    def at(self, *names):
        return os.path.join(self.work, *names)

    def install(self):
        """The program beside its setting/bsdump.xml, outside the case."""
        app = self.dir + ".app"
        self.program = korvex_test.installed(app, SETTINGS)[0]

    def copy(self, folder):
        """The same case in another folder: its files, bytes, modes and
        times, with the settings that name the folder moved along."""
        shutil.copytree(self.dir, folder, symlinks=True)
        other = copy.copy(self)
        other.dir, other.work, other.tmp = folder, os.path.join(folder, "work"), os.path.join(folder, "tmp")
        other.env = {k: v.replace(self.dir, folder) for k, v in self.env.items()}
        return other


def elf(name):
    return os.path.join(ELF_DIR, name)


def sectdump(case):
    return ["sectdump", elf("mips.elf"), "out"], ["sectdump", elf("thumb.elf"), "out"]


def sectdump_new_folder(case):
    return None, ["sectdump", elf("thumb.elf"), "new/deep"]


def packages(case):
    write(case.at("old.pac"), pacgen.build([{"ID": "A", "Name": "a.bin", "data": b"a" * 3000},
                                           {"ID": "B", "Name": "b.bin", "data": b"b" * 70000},
                                           {"ID": "C", "Name": "c.bin", "data": b"c" * 10}]))
    write(case.at("new.pac"), pacgen.build([{"ID": "A", "Name": "a.bin", "data": b"A" * 5000},
                                           {"ID": "B", "Name": "b.bin", "data": b"B" * 90000},
                                           {"ID": "D", "Name": "d.bin", "data": b"D" * 64}]))


def pacdump(case):
    packages(case)
    return ["pacdump", "old.pac", "out"], ["pacdump", "new.pac", "out"]


def pacdump_new_folder(case):
    packages(case)
    return None, ["pacdump", "new.pac", "new/deep"]


def nvextract(case):
    write(case.at("old.bin"), nv_gen.nv_bin([(i, b"old%d" % i) for i in range(1, 40)]))
    write(case.at("new.bin"), nv_gen.nv_bin([(i, b"new!%d" % i) for i in range(1, 40)]))
    return ["nvextract", "--all", "old.bin"], ["nvextract", "--all", "new.bin"]


def sffsdump(case):
    w = sffs_ref.Writer(512, 64)
    d = w.add_dir("d")
    inner = w.add_dir("inner")
    w.set_dir(inner, "inner", [w.add_file("deep.bin", b"x" * 700)])
    w.set_dir(d, "d", [w.add_file("e.bin", b"e" * 3000), inner])
    w.root_children = [w.add_file("a.bin", b"a" * 100), w.add_file("b.bin", b"b" * 600), d]
    write(case.at("image.bin"), w.image())
    return None, ["sffsdump", "--blocksize", "512", "image.bin", "out"]


def lzmare3(case):
    data = bytearray(random.Random(7).randbytes(3 * 65536))
    write(case.at("old.raw"), bytes(data))
    data[100:200] = b"\0" * 100
    write(case.at("new.raw"), bytes(data))
    return ["lzmare3", "65536", "old.raw", "o"], ["lzmare3", "65536", "new.raw", "o"]


def elf2romhex(case):
    common = ["--start", "blob_start", "--end", "blob_6000", "--size", "0x1000,0x1000", elf("blob.elf"), "rom"]
    return ["elf2romhex", "--padding", "0"] + common, ["elf2romhex", "--padding", "1"] + common


def nv_project(case, folder, value):
    radio = nv_gen.module_text("radio", [nv_gen.Item("mode", nv_gen.SHORT, value, nvid=0x101),
                                         nv_gen.Item("gain", nv_gen.LONG, 7, nvid=0x102)])
    audio = nv_gen.module_text("audio", [nv_gen.Item("mute", nv_gen.CHAR, value & 0xFF, nvid=0x201)])
    write(case.at(folder, "radio.nvm"), radio)
    write(case.at(folder, "audio.nvm"), audio)
    write(case.at(folder, "p.prj"), nv_gen.project_text(["radio.nvm", "audio.nvm"]))
    return os.path.join(folder, "p.prj")


def nvprjdump(case):
    # nv.bin starts with the time it was made.
    case.normalise = lambda name, data: data[4:] if name.endswith("nv.bin") else data
    old, new = nv_project(case, "old", 3), nv_project(case, "new", 9)
    os.makedirs(case.at("out"))
    outputs = ["--out-bin", "out/nv.bin", "--out-nv", "out/v.nv", "--out-prj", "out/n.prj"]
    return ["nvprjdump", old] + outputs, ["nvprjdump", new] + outputs


def nvprjdiff(case):
    a, b, c_ = nv_project(case, "a", 3), nv_project(case, "b", 9), nv_project(case, "c", 12)
    return ["nvprjdiff", a, b], ["nvprjdiff", a, c_]


def hwcgen(case):
    with open(CHIP_XML, "rb") as f:
        chip = f.read()
    write(case.at("old.xml"), chip.replace(b'"0x40000000"', b'"0x50000000"'))
    write(case.at("new.xml"), chip)
    return ["hwcgen", "--dump", "model.txt", "old.xml", "out"], ["hwcgen", "--dump", "model.txt", "new.xml", "out"]


def crash_images(case):
    case.install()
    write(case.at("old.bin"), bytes(range(256)) * 2)
    write(case.at("new.bin"), bytes(range(255, -1, -1)) * 2)
    write(case.at("old.cmm"), b"DATA.LOAD.BINARY old.bin 0x80000000 /NOCLEAR\n")
    write(case.at("new.cmm"), b"DATA.LOAD.BINARY new.bin 0x80000000 /NOCLEAR\n")


def bsdump(case):
    crash_images(case)
    case.kept = ["out/80000000.bin", "out/80000100.bin"]
    case.aside = {"out/%s.cmm" % n: "out/%s.earlier-1.cmm" % n for n in ("ap", "loadbin", "m33")}
    # The earlier scripts load another ELF, so that old and new ones differ.
    return (["bsdump", "--cmm", "old.cmm", "--profile", "earlier", "out"],
            ["bsdump", "--cmm", "new.cmm", "--profile", "p", "out"])


def bsdump_new_folder(case):
    crash_images(case)
    case.kept = ["new/deep/80000000.bin", "new/deep/80000100.bin"]
    return None, ["bsdump", "--cmm", "new.cmm", "--profile", "p", "new/deep"]


def cmmgen(case):
    case.install()
    write(case.at("out", "80000000.bin"), b"x" * 256)

    def more():
        # Between the runs, one more region file: the new scripts load it.
        write(case.at("out", "90000000.bin"), b"y" * 256)
    case.between = more
    return ["cmmgen", "--profile", "p", "out"], ["cmmgen", "--profile", "p", "out"]


def bscore(regions, profile):
    def section(kind, data):
        return struct.pack("<II", kind, len(data) + 8) + data
    body = b"".join(section(2, struct.pack("<II", 0xDEADBEEF, address) + data) for address, data in regions)
    body += section(3, profile)
    body += section(66, b"".join(struct.pack("<I", 0x33000000 + i) for i in range(0xF0 // 4)))
    return b"BSCR" + struct.pack("<II", 12 + len(body), zlib.crc32(body)) + body


def bscinfo(case):
    write(case.at("old", "c.bsc"), bscore([(0x20000000, b"abcd"), (0x30000000, b"efgh")], b"\1\2\3\4"))
    write(case.at("new", "c.bsc"), bscore([(0x20000000, b"ABCD"), (0x30000000, b"EFGH")], b"\5\6\7\x08"))

    def swap():
        # The same crash file name, with the new crash in it.
        shutil.copy(case.at("new", "c.bsc"), case.at("crash", "c.bsc"))
    write(case.at("crash", "c.bsc"), read(case.at("old", "c.bsc")))
    case.between = swap
    return ["bscinfo", "crash/c.bsc"], ["bscinfo", "crash/c.bsc"]




def expgen(case):
    # Qt ignores SIGPIPE once a program is started, so that a compiler that
    # stops reading fails the run rather than ending it: here that signal
    # ends nothing, and the run puts its set in place.
    case.ignored = {"PIPE"}
    # Under a file size limit the compiler's own object is the first to
    # fail, and the compiler with it.
    case.too_large = "failed to execute arm-none-eabi-gcc"
    compiler = write(os.path.join(case.dir, "bin", "arm-none-eabi-gcc"), korvex_test.FAKE_COMPILER)
    os.chmod(compiler, 0o755)
    case.env["PATH"] = os.path.dirname(compiler) + os.pathsep + os.environ["PATH"]
    write(case.at("old.txt"), b"@1.1\nabc\n")
    write(case.at("new.txt"), b"@1.2\nabc\nmalloc\n")
    return ["expgen", "-p", "7130", "old.txt"], ["expgen", "-p", "7130", "new.txt"]


def skeygen(case):
    case.normalise = lambda name, data: b"<pem>" if data.startswith(b"-----BEGIN ") else data
    return None, ["skeygen", "--type", "ec", "--curve", "secp256r1", "key.pem", "key.pub"]


def profile(case):
    symbols = {}
    for line in subprocess.run(["nm", PROFILE_ELF], capture_output=True, text=True, check=True).stdout.splitlines():
        fields = line.split()
        symbols[fields[2]] = int(fields[0], 16)
    for name, freq in (("old", 16384), ("new", 32768)):
        memory = bytearray(0x8000)
        ctx = symbols["gProfileCtx"] - 0x20000000
        memory[ctx:ctx + 16] = struct.pack("<IIHHI", 0, 0x20001000, 3, 8, freq)
        memory[0x1000:0x1010] = struct.pack("<IIII", 0x00100010, 0x00200020, 0x00300030, 0)
        write(case.at(name + ".bin"), bytes(memory))
        write(case.at(name + ".cmm"), b"DATA.LOAD.BINARY %s.bin 0x20000000 /NOCLEAR\n" % name.encode())
    return (["profile", "--cmm", "old.cmm", "--dump-raw", PROFILE_ELF, "p.prf"],
            ["profile", "--cmm", "new.cmm", "--dump-raw", PROFILE_ELF, "p.prf"])


ROWS = {
    "sectdump": sectdump,
    "sectdump-new-folder": sectdump_new_folder,
    "pacdump": pacdump,
    "pacdump-new-folder": pacdump_new_folder,
    "nvextract": nvextract,
    "sffsdump": sffsdump,
    "lzmare3": lzmare3,
    "elf2romhex": elf2romhex,
    "nvprjdump": nvprjdump,
    "nvprjdiff": nvprjdiff,
    "hwcgen": hwcgen,
    "bsdump": bsdump,
    "bsdump-new-folder": bsdump_new_folder,
    "cmmgen": cmmgen,
    "bscinfo": bscinfo,
    "expgen": expgen,
    "skeygen": skeygen,
    "profile": profile,
}


# ---- runs and what they leave -------------------------------------------------


def snapshot(case):
    """Every name below the case folder, each with its bytes (a folder as
    such): what a run left, inputs and temporaries included."""
    normalise = getattr(case, "normalise", lambda name, data: data)
    state = {}
    for root, dirs, files in os.walk(case.dir):
        for name in dirs:
            state[os.path.relpath(os.path.join(root, name), case.dir)] = "folder"
        for name in files:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, case.dir)
            state[rel] = "link" if os.path.islink(path) else hashlib.sha256(normalise(rel, read(path))).hexdigest()
    return state


def differences(got, want):
    lines = ["missing %s" % n for n in sorted(set(want) - set(got))]
    lines += ["left %s" % n for n in sorted(set(got) - set(want))]
    lines += ["changed %s" % n for n in sorted(set(got) & set(want)) if got[n] != want[n]]
    return lines


def no_core():
    """SIGQUIT ends a process with a core dump: none here."""
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def run_plain(case, args):
    return subprocess.run([case.program] + args, cwd=case.work, env=dict(os.environ, **case.env),
                          capture_output=True, timeout=120)


def run_injected(case, args, call, inject):
    """The command under strace, `inject` done to the first thread's calls
    of the kind `call`; gives (exit status, output)."""
    p = subprocess.run(["strace", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                        "inject=%s:%s" % (call, inject), case.program] + args, cwd=case.work,
                       env=dict(os.environ, **case.env), capture_output=True, timeout=120, preexec_fn=no_core)
    return p.returncode, (p.stdout + p.stderr).decode("utf-8", "replace")


MADE = {}


def prepared(name, setup, label):
    """A case folder of the row with the earlier set in place; (case,
    arguments of this run, the state before it). The row's first one is
    made by its earlier run; the others are copies of it."""
    if name not in MADE:
        case = Case(groups.path(name, "made"))
        old_args, new_args = setup(case)
        if old_args is not None:
            p = run_plain(case, old_args)
            if p.returncode != 0:
                raise AssertionError("%s: the earlier run failed: %r" % (name, p))
        between = getattr(case, "between", None)
        if between:
            between()
        MADE[name] = case, new_args, snapshot(case)
    case, new_args, before = MADE[name]
    return case.copy(groups.path(name, label)), new_args, before


def is_temporary(case, path):
    rel = os.path.relpath(path, case.dir)
    return not rel.startswith("..") and any(part.startswith(".") for part in rel.split(os.sep))


def renamed_to(case, call):
    """Where a rename of the trace put its file, or None for any other
    call, a failed rename or one to a temporary name."""
    if call.name not in RENAMES or call.ret != 0 or len(call.paths) < 2:
        return None
    path = os.path.normpath(os.path.join(case.work, call.paths[1]))
    if moved_to(case, call) in getattr(case, "aside", {}).values():
        return None
    return None if is_temporary(case, path) else path


def moved_to(case, call):
    """Where a rename put its file, relative to case.work (the trace's
    paths take the folder of the call's descriptor)."""
    if call.name not in RENAMES or call.ret != 0 or len(call.paths) < 2:
        return None
    work = os.path.realpath(case.work)
    return os.path.relpath(os.path.join(work, call.paths[1]), work)


def aside_renames(case, calls):
    """For each output the row moves aside: (its new name, the index of the
    rename that moves it), both names below the case folder."""
    out = {}
    for old, new in getattr(case, "aside", {}).items():
        at = [i for i, k in enumerate(calls) if moved_to(case, k) == new]
        if at:
            out[os.path.join("work", old)] = (os.path.join("work", new), at[0])
    return out


def kept_renames(case, calls):
    """For each output the row keeps as soon as it is written: the index of
    the rename that shows it, its own or (in a folder made for it) the
    folder's."""
    out = {}
    shown = [(i, renamed_to(case, k)) for i, k in enumerate(calls) if renamed_to(case, k)]
    for name in getattr(case, "kept", ()):
        path = os.path.join(case.work, name)
        own = [i for i, to in shown if to == path]
        above = [i for i, to in shown if path.startswith(to + os.sep)]
        if own or above:
            out[name] = (own or above)[0]
    return out


def kept_state(case, want, new, kept, i, held, aside):
    """`want` with each kept output shown by the i-th call new, with the
    folders above it (at the i-th call itself when a signal is held there),
    and each output moved aside before the i-th call under its new name."""
    want = dict(want)
    for old, (moved, at) in aside.items():
        if at < i and old in want:
            want[moved] = want.pop(old)
    for name, at in kept.items():
        if at < i or (held and at == i):
            rel = os.path.relpath(os.path.join(case.work, name), case.dir)
            while rel:
                if rel in new:
                    want[rel] = new[rel]
                rel = os.path.dirname(rel)
    return want


def moments(case, calls, kept):
    """From the trace of a clean run: (label, call kind, its count n, the
    call's index, whether the new set stands after a signal there), and the
    temporary files in the order they were made."""
    def count(i):
        return sum(1 for k in calls[:i + 1] if k.name == calls[i].name)

    temporaries = []
    for i, k in enumerate(calls):
        if k.name == "openat" and k.ret is not None and k.ret >= 0 and "O_EXCL" in k.args and k.paths:
            path = os.path.normpath(os.path.join(case.work, k.paths[0]))
            if is_temporary(case, path) or path.startswith(case.tmp + os.sep):
                temporaries.append((i, path))
    shown = [i for i, k in enumerate(calls) if renamed_to(case, k) and i not in kept.values()]
    if not temporaries or not shown:
        return None, temporaries
    first, last = shown[0], shown[-1]
    before = max(i for i, k in enumerate(calls[:first]) if k.name == "fdatasync")
    after = next(i for i, k in enumerate(calls) if i > last and k.name == "fsync")
    points = [("making the first temporary", temporaries[0][0], False),
              ("making the last temporary", temporaries[-1][0], False),
              ("the last flush before the renames", before, False), ("the first rename", first, True),
              ("the last rename", last, True), ("the flush after the renames", after, True)]
    points += [("the rename that shows " + name, at, False) for name, at in sorted(kept.items(), key=lambda x: x[1])]
    return [(label, calls[i].name, count(i), i, new) for label, i, new in points], temporaries


def failures(calls, temporaries):
    """(label, call kind, count n, the call's index, error) for the k-th
    output: made, written, flushed; and for the first and the last folder
    the command makes."""
    picks = sorted({0, 1, len(temporaries) - 1} & set(range(len(temporaries))))
    out = []
    for kind in ("mkdir", "mkdirat"):
        made = [i for i, x in enumerate(calls) if x.name == kind and x.ret == 0]
        for n in sorted({1, len(made)} if made else ()):
            out.append(("folder %d of %d made" % (n, len(made)), kind, n, made[n - 1], "ENOSPC"))
    for k in picks:
        made, path = temporaries[k]
        out.append(("output %d of %d made" % (k + 1, len(temporaries)), "openat",
                    sum(1 for x in calls[:made + 1] if x.name == "openat"), made, "ENOSPC"))
        writes = [i for i, x in enumerate(calls) if x.name == "write" and x.fd_path == path]
        if writes:
            out.append(("output %d of %d written" % (k + 1, len(temporaries)), "write",
                        sum(1 for x in calls[:writes[0] + 1] if x.name == "write"), writes[0], "ENOSPC"))
        flushes = [i for i, x in enumerate(calls) if x.name == "fdatasync" and x.fd_path == path]
        if flushes:
            out.append(("output %d of %d flushed" % (k + 1, len(temporaries)), "fdatasync",
                        sum(1 for x in calls[:flushes[0] + 1] if x.name == "fdatasync"), flushes[0], "EIO"))
    return out


def size_limits(calls, temporaries):
    """(label, limit, index) for the k-th output: a file size limit one byte
    below what the clean run wrote into it, so that the first output that
    reaches that size fails to be written; the index is where that one was
    made."""
    def size(k):
        return sum(x.ret for x in calls if x.name == "write" and x.fd_path == temporaries[k][1] and x.ret > 0)

    out = []
    for k in sorted({0, 1, len(temporaries) - 1} & set(range(len(temporaries)))):
        if size(k) > 0:
            failing = next(j for j in range(len(temporaries)) if size(j) >= size(k))
            out.append(("a file size limit of %d bytes (output %d of %d)" % (size(k) - 1, k + 1, len(temporaries)),
                        size(k) - 1, temporaries[failing][0]))
    return out


def run_limited(case, args, limit):
    """The command with files limited to `limit` bytes and SIGXFSZ ignored,
    so that the write past the limit fails (EFBIG) as on a full disk."""
    def limited():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    p = subprocess.run([case.program] + args, cwd=case.work, env=dict(os.environ, **case.env),
                       capture_output=True, timeout=120, preexec_fn=limited)
    return p.returncode, (p.stdout + p.stderr).decode("utf-8", "replace")


def check_row(name, signals=SIGNALS, only=None, faults_too=True):
    """The row's command at every moment of `moments` (or those labelled
    in `only`) with each of `signals`; with faults_too, each failure and
    size limit as well."""
    setup = ROWS[name]
    # This run's set, from a clean run: its state and its calls.
    case, args, old = prepared(name, setup, "reference")
    r, calls = syscall_trace.run(*args, cwd=case.work, env=case.env, program=case.program, calls=TRACED,
                                 follow=False)
    if not c.check(r.rc == 0, "%s: a clean run" % name, r):
        return
    new = snapshot(case)
    c.check(new != old, "%s: the run changes the set" % name)
    kept = kept_renames(case, calls)
    c.check(len(kept) == len(getattr(case, "kept", ())), "%s: the trace shows the kept outputs' renames" % name, kept)
    aside = aside_renames(case, calls)
    c.check(len(aside) == len(getattr(case, "aside", ())) and
            all(at < min(kept.values()) for _, at in aside.values()),
            "%s: the trace shows the moves aside, before the first kept output is shown" % name, aside)
    points, temporaries = moments(case, calls, kept)
    if not c.check(points and len(temporaries) >= 2, "%s: the trace shows the outputs and their renames (%d)"
                   % (name, len(temporaries))):
        return
    print("%s: %d outputs; %s" % (name, len(temporaries), ", ".join("%s=%s:%d" % (p[0], p[1], p[2]) for p in points)))
    # The kept outputs come first, each in place before the next output is
    # begun.
    for k, kept_name in enumerate(getattr(case, "kept", ())):
        c.check(kept.get(kept_name, len(calls)) < temporaries[k + 1][0],
                "%s: %s is in place before the next output is begun" % (name, kept_name))

    old_set = "the old set" + (", the kept outputs shown so far new" if kept else "")
    runs = 0
    for label, call, n, at, stands in points:
        if only is not None and label not in only:
            continue
        for sig in signals:
            case, args, before = prepared(name, setup, "%d" % runs)
            runs += 1
            rc, out = run_injected(case, args, call, "signal=%s:when=%d" % (sig, n))
            ignored = sig in getattr(case, "ignored", ())
            want = new if stands or ignored else kept_state(case, before, new, kept, at, True, aside)
            what = "%s: SIG%s at %s (%s #%d)" % (name, sig, label, call, n)
            c.check(rc == (0 if ignored else -SIGNAL_NUMBERS[sig]), what + ": ends by the signal (%d)" % rc, out)
            faults = differences(snapshot(case), want)
            c.check(not faults, what + ": %s: " % ("the new set" if stands else old_set) + "; ".join(faults[:6]))
    if not faults_too:
        return
    for label, call, n, at, error in failures(calls, temporaries):
        case, args, before = prepared(name, setup, "%d" % runs)
        runs += 1
        rc, out = run_injected(case, args, call, "error=%s:when=%d" % (error, n))
        what = "%s: %s fails (%s #%d, %s)" % (name, label, call, n, error)
        c.check(rc == 255, what + ": exit status 255 (%d)" % rc, out)
        c.check(CAUSES[error] in out, what + ": tells the cause", out)
        faults = differences(snapshot(case), kept_state(case, before, new, kept, at, False, aside))
        c.check(not faults, what + ": %s: " % old_set + "; ".join(faults[:6]), out)
    for label, limit, at in size_limits(calls, temporaries):
        case, args, before = prepared(name, setup, "%d" % runs)
        runs += 1
        rc, out = run_limited(case, args, limit)
        what = "%s: %s" % (name, label)
        c.check(rc == 255, what + ": exit status 255 (%d)" % rc, out)
        c.check(getattr(case, "too_large", "file too large") in out.lower(), what + ": tells the cause", out)
        faults = differences(snapshot(case), kept_state(case, before, new, kept, at, False, aside))
        c.check(not faults, what + ": %s: " % old_set + "; ".join(faults[:6]), out)


for row in ROWS:
    groups(row)(lambda row=row: check_row(row))


@groups("other-signals")
def other_signals():
    # Held during the renames and cleaned before them, as SIGTERM is.
    for row in ("pacdump", "pacdump-new-folder", "lzmare3"):
        check_row(row, OTHER_SIGNALS, ("making the first temporary", "the first rename", "the last rename"),
                  faults_too=False)


if __name__ == "__main__":
    if shutil.which("strace") is None:
        print("skipped: strace is not installed")
        sys.exit(korvex_test.SKIPPED)
    groups.main(c)
