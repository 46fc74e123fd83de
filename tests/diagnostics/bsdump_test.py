"""bsdump and cmmgen end to end: a copy of the program beside its own
setting/bsdump.xml, the simulated target on a pty and the offline image of
the scripts bsdump writes (dumping from them again must give the same
files), the shipped settings file, and the failures: a dump that fails or
is ended by a signal keeps the regions it read."""
import os
import random
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "package"))
import korvex_test  # noqa: E402
import pacgen  # noqa: E402
import run_lock  # noqa: E402
from korvex_test import BUILD_DIR, Checker, run  # noqa: E402
from fake_session import FakeTarget  # noqa: E402

c = Checker()
tmp = tempfile.TemporaryDirectory(dir=BUILD_DIR or None)
T = tmp.name
run_lock.private(T)
BUILT = korvex_test.KORVEX
FIXTURES = os.path.join(BUILD_DIR, "fixtures", "elf")

SETTINGS = """<?xml version="1.0"?>
<bsdump>
  <regions name="tail">
    <region title="tail" base="0x80108000" size="0x1000"/>
  </regions>
  <profile name="arm">
    <region title="ram" base="0x80000000" size="0x10000"/>
    <include_regions name="tail"/>
    <region title="lut" base="0x80100000" size="0x800">
      <require addr="0x8000ff00" mask="0xff" value="1"/>
    </region>
    <region title="never" base="0x80104000" size="0x100">
      <require addr="0x8000ff00"/>
    </region>
    <region title="unread" base="0x80105000" size="0x100">
      <require addr="0x8000ff02"/>
    </region>
    <region title="off" base="0x80106000" size="0x100" skip="1"/>
    <region title="nil" base="0x80107000"/>
    <cpu sw="6120AP" name="ap" elf="fw.elf"/>
    <cpu sw="6120cp" name="cp" elf="cp.elf" addr="0x80000f00"/>
  </profile>
  <profile name="mips">
    <region title="int" base="0x00100000" size="0x1000"/>
    <cpu sw="5190" name="xcpu" elf="xcpu.elf" addr="0x81c00270"/>
    <cpu sw="5190BCPU" name="bcpu" elf="" addr="0x81980270"/>
  </profile>
  <profile name="odd">
    <region title="first" base="0x80000000" size="0x100"/>
    <region title="odd" base="0x80000002" size="0x100"/>
    <region title="later" base="0x80001000" size="0x10"/>
    <cpu sw="6120AP" name="ap" elf="fw.elf"/>
  </profile>
  <profile name="empty"/>
  <profile name="escape">
    <region title="r" base="0x80000000" size="0x10"/>
    <cpu sw="6120AP" name="../evil" elf="fw.elf"/>
  </profile>
  <profile name="three">
    <region title="a" base="0x80000000" size="0x100"/>
    <region title="b" base="0x80001000" size="0x100"/>
    <region title="c" base="0x80002000" size="0x100"/>
    <cpu sw="6120AP" name="ap" elf="fw.elf"/>
  </profile>
</bsdump>
"""


def path(*parts):
    return os.path.join(T, *parts)


def install(folder, settings):
    """A copy of the program whose setting/bsdump.xml holds `settings`
    (None: no settings file)."""
    os.makedirs(os.path.join(folder, "setting"))
    program = os.path.join(folder, "korvex")
    try:
        os.link(BUILT, program)
    except OSError:
        shutil.copy2(BUILT, program)
    if settings is not None:
        with open(os.path.join(folder, "setting", "bsdump.xml"), "w") as f:
            f.write(settings)
    return program


def kx(program, *args, **kw):
    korvex_test.KORVEX = program
    try:
        return run(*args, **kw)
    finally:
        korvex_test.KORVEX = BUILT


def read(name):
    with open(name, "rb") as f:
        return f.read()


def listing(folder):
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def same_file(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def holds(name, data):
    return os.path.isfile(name) and read(name) == data


def temporaries(folder):
    """The names below `folder` that a run left under a temporary name."""
    return [os.path.relpath(os.path.join(root, n), folder) for root, dirs, files in os.walk(folder)
            for n in dirs + files if n.startswith(".")]


APP = install(path("app"), SETTINGS)
BARE = install(path("bare"), None)

rnd = random.Random(7)
mem = bytearray(rnd.randrange(256) for _ in range(0x120000))
mem[0xFF00:0xFF04] = (0x5A5A0001).to_bytes(4, "little")
with open(path("mem.bin"), "wb") as f:
    f.write(mem)
low = bytes(rnd.randrange(256) for _ in range(0x1000))
with open(path("low.bin"), "wb") as f:
    f.write(low)
BASE = 0x80000000


def slice_of(address, size):
    return bytes(mem[address - BASE:address - BASE + size])


# ---- listing ---------------------------------------------------------------

for word in ("bsdump", "cmmgen"):
    r = kx(APP, word, "--profile", "list")
    c.check(r.rc == 0 and r.out == "supported profiles:\n  arm, mips, odd, empty, escape, three\n",
            word + " lists the profiles without a link or a positional", r)
    r = kx(BARE, word, "--profile", "list")
    want = ("failed to open %s for read: no such file or directory\nsupported profiles:\n  \n"
            % os.path.join(path("bare"), "setting", "bsdump.xml"))
    c.check(r.rc == 0 and r.out == want, word + " lists nothing without a settings file", r)

# The shipped settings file: well-formed, beside the built program, with
# the profiles the gdb server reads.
shipped = os.path.join(os.path.dirname(BUILT), "setting", "bsdump.xml")
c.check(subprocess.run(["xmllint", "--noout", shipped]).returncode == 0, "shipped bsdump.xml is well-formed XML")
r = run("bsdump", "--profile", "list")
names = r.out.split("\n")[1].strip().split(", ") if r.rc == 0 and "\n" in r.out else []
c.check({"6120DM", "5140FreeRTOS", "5190FreeRTOS"} <= set(names), "shipped profiles include the gdb ones", r)

# ---- bsdump over the simulated target --------------------------------------

OUT = path("out")
ARM_FILES = ["80000000.bin", "80100000.bin", "80108000.bin", "ap.cmm", "cp.cmm", "loadbin.cmm"]
with FakeTarget("uart", loads=[(BASE, path("mem.bin")), (0x00100000, path("low.bin"))]) as target:
    link = "%s,921600" % target.pty
    r = kx(APP, "bsdump", "--uart", link, "--profile", "arm", OUT)
    c.check(r.rc == 0 and r.out == "skip section never, value at 0x8000ff00 is 0x5a5a0001\n"
            "failed to read word at 0x8000ff02, skip section unread\n", "arm dump skips by its tests", r)
    c.check(listing(OUT) == ARM_FILES, "arm dump writes the dumped regions and three scripts", listing(OUT))
    for name, address, size in (("80000000.bin", 0x80000000, 0x10000), ("80100000.bin", 0x80100000, 0x800),
                                ("80108000.bin", 0x80108000, 0x1000)):
        c.check(os.path.exists(path("out", name)) and read(path("out", name)) == slice_of(address, size),
                name + " holds the target's memory")
    loads = ("DATA.LOAD.BINARY 80000000.bin 0x80000000 /NOCLEAR\n"
             "DATA.LOAD.BINARY 80100000.bin 0x80100000 /NOCLEAR\n"
             "DATA.LOAD.BINARY 80108000.bin 0x80108000 /NOCLEAR\n")
    c.check(read(path("out", "loadbin.cmm")).decode() == loads, "loadbin.cmm: own regions first, then the group")
    ap = read(path("out", "ap.cmm")).decode()
    c.check(ap.startswith("; ARM load script\nscreen.on\nSYStem.RESet\nSYStem.CPU Cortexa5\nSYStem.Up\n"
                          "DATA.LOAD.ELF fw.elf /NOCLEAR\n" + loads), "ap.cmm header and load lines", ap[:400])
    cp = read(path("out", "cp.cmm")).decode()
    c.check("Register.Set cpsr Data.Long(D:0x80000f40)\n" in cp and "threadx.t32" in cp, "cp.cmm save area block")
    # Nothing of the skipped regions was read.
    reads = {q["addr"] for q in target.requests() if "addr" in q and not q["code"] & 0x80}
    c.check(not reads & {0x80104000, 0x80105000, 0x80106000, 0x80107000}, "skipped regions are never read", reads)

    # MIPS: the region goes to the cached and uncached windows.
    r = kx(APP, "bsdump", "--uart", link, "--profile", "mips", path("mips"))
    c.check(r.rc == 0 and listing(path("mips")) == ["00100000.bin", "bcpu.cmm", "loadbin.cmm", "xcpu.cmm"],
            "mips dump", r)
    c.check(read(path("mips", "loadbin.cmm")) == b"DATA.LOAD.BINARY 00100000.bin 0x100000 /NOCLEAR\n",
            "loadbin.cmm loads a MIPS region once, where it was read")
    xcpu = read(path("mips", "xcpu.cmm")).decode()
    c.check("DATA.LOAD.BINARY 00100000.bin 0x80100000 /NOCLEAR\nDATA.LOAD.BINARY 00100000.bin 0xa0100000 /NOCLEAR\n"
            in xcpu, "xcpu.cmm loads into both windows")
    c.check("DATA.LOAD.ELF  /NOCLEAR\n" in read(path("mips", "bcpu.cmm")).decode(), "an empty elf still gets its line")

    # A misaligned region ends the dump before any script; the region read
    # before it stays, in the folder the dump made.
    r = kx(APP, "bsdump", "--uart", link, "--profile", "odd", path("odd"))
    c.check(r.rc == 255 and r.out == "dump odd failed at 0x80000002/0x100, arrived 0x0\nfailed to dump blue screen\n",
            "misaligned region fails the dump", r)
    c.check(listing(path("odd")) == ["80000000.bin"] and holds(path("odd", "80000000.bin"), slice_of(BASE, 0x100))
            and not [n for n in os.listdir(T) if n.startswith(".odd.")],
            "a failed dump keeps the region read before, and no script", listing(path("odd")))

    for profile, want in (("nosuch", "profile nosuch not exist\nfailed to dump blue screen\n"),
                          ("empty", "failed to dump blue screen\n")):
        r = kx(APP, "bsdump", "--uart", link, "--profile", profile, path(profile))
        c.check(r.rc == 255 and r.out == want and not os.path.exists(path(profile)), "profile " + profile, r)

    r = kx(APP, "bsdump", "--uart", link, "--profile", "escape", path("esc", "inner"))
    c.check(r.rc == 255 and not os.path.exists(path("esc", "evil.cmm")) and "failed to open ../evil.cmm for write" in r.out,
            "a core name never leaves the output folder", r)

    # Through KORVEX_DEVICE, with the progress lines at debug level.
    r = kx(APP, "bsdump", "-d", "d", "--profile", "mips", path("env"), env={"KORVEX_DEVICE": "uart:" + link})
    c.check(r.rc == 0 and "dump int at 0x100000 0x0/0x1000" in r.out and "dump int at 0x100000 0x1000/0x1000" in r.out
            and "section int /1: 0x00100000 size 0x1000" in r.out and "cpu xcpu, type 5190, address 0x81c00270" in r.out,
            "debug level shows the profile and the progress", r)

# ---- what a failed or interrupted dump keeps ---------------------------------

# The target may not crash the same way again: a dump whose k-th region
# gets no answer keeps regions 1..k-1 whole, in the folder it made (none
# when nothing was read), writes no script and leaves no temporary. The
# debug host link gives up on the first word that gets no reply.
THREE = [("a", 0x80000000), ("b", 0x80001000), ("c", 0x80002000)]
for k in range(1, len(THREE) + 1):
    case = path("fails-%d" % k)
    os.makedirs(case)
    title, address = THREE[k - 1]
    with FakeTarget("debughost", loads=[(BASE, path("mem.bin"))]) as target:
        target.command("mute %#x 0x100" % address)
        r = kx(APP, "bsdump", "--debughost", target.pty + ",921600", "--profile", "three",
               os.path.join(case, "new", "deep"), timeout=120)
    what = "region %d of 3 gets no answer" % k
    c.check(r.rc == 255 and r.out.endswith("dump %s failed at %#x/0x100, arrived 0x0\nfailed to dump blue screen\n"
                                           % (title, address)), what + ": the dump fails", r)
    kept = ["%08x.bin" % a for _, a in THREE[:k - 1]]
    c.check(listing(os.path.join(case, "new", "deep")) == kept, what + ": the regions read before stay, no script",
            listing(os.path.join(case, "new", "deep")))
    c.check(all(holds(os.path.join(case, "new", "deep", "%08x.bin" % a), slice_of(a, 0x100)) for _, a in THREE[:k - 1]),
            what + ": each kept region whole")
    c.check(os.listdir(case) == (["new"] if kept else []) and not temporaries(case),
            what + ": no temporary, a folder only with a region in it", (os.listdir(case), temporaries(case)))

# A signal that ends the dump once the first region is in place (the second
# gets no answer, and the serial link asks again and again) leaves that
# region whole, no script and no temporary.
for sig in (signal.SIGTERM, signal.SIGINT):
    case = path("signal-%s" % sig.name)
    os.makedirs(case)
    out = os.path.join(case, "new", "deep")
    with FakeTarget("uart", loads=[(BASE, path("mem.bin"))]) as target:
        target.command("mute 0x80001000 0x100")
        p = subprocess.Popen([APP, "bsdump", "--uart", target.pty + ",921600", "--profile", "three", out],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=korvex_test._environment(None))
        try:
            # Polled, not slept: the region's name shows once it is whole.
            deadline = time.monotonic() + 120
            while not os.path.exists(os.path.join(out, "80000000.bin")) and p.poll() is None \
                    and time.monotonic() < deadline:
                time.sleep(0.02)
            # The folder it made is held (it was locked as made); its parent
            # is not.
            held = [folder for folder in (case, out) if run_lock.is_held(folder)]
            p.send_signal(sig)
            output = p.communicate(timeout=120)[0].decode("utf-8", "replace")
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
    what = "%s after the first region" % sig.name
    c.check(p.returncode == -sig, what + ": ends the dump (%d)" % p.returncode, output)
    c.check(listing(out) == ["80000000.bin"] and holds(os.path.join(out, "80000000.bin"), slice_of(BASE, 0x100)),
            what + ": the region read stays whole, no script", listing(out))
    c.check(not temporaries(case), what + ": no temporary", temporaries(case))
    # Each region is put in place on its own: the run holds the folder it
    # made, so that a second dump can't put its regions between these, and
    # nothing else.
    c.check(held == [out], what + ": the dump holds its own folder and not its parent", held)

# ---- runs beside a stuck dump ---------------------------------------------------

for name, byte in (("mem11.bin", 0x11), ("mem22.bin", 0x22)):
    with open(path(name), "wb") as f:
        f.write(bytes([byte]) * 0x3000)
THREE_FILES = ["80000000.bin", "80001000.bin", "80002000.bin"]


def started(program, *args):
    return subprocess.Popen([program] + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=korvex_test._environment(None))


def first_line(p):
    ready, _, _ = select.select([p.stdout], [], [], 120)
    return p.stdout.readline().decode() if ready else ""


def ended(p):
    """Ends what a check left running; gives its output (once read, kept)."""
    if p.poll() is None:
        p.kill()
    if not hasattr(p, "output"):
        p.output = p.communicate()[0].decode("utf-8", "replace")
    return p.output


def unwaited(program, *args):
    """(exit status or None, output) of a run to its end; one that says it
    waits is stopped there (what it waits for is never given back)."""
    p = started(program, *args)
    line = first_line(p)
    if line.startswith("waiting for another run"):
        return None, line + ended(p)
    return p.wait(120), line + ended(p)


def wait_for(name, p):
    """Polls, not sleeps: a region's name shows once it is whole."""
    deadline = time.monotonic() + 120
    while not os.path.exists(name) and p.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    return os.path.exists(name)


def three_dump(target, out, link="uart"):
    return kx(APP, "bsdump", "--" + link, target.pty + ",921600", "--profile", "three", out, timeout=120)


# A dump whose target stopped answering at its second region (the serial
# link asks again and again) holds its own folder: runs into the folder
# beside it and a second dump into a sibling folder go on, and a second
# dump into the same folder waits for it.
SHARED = path("shared")
os.makedirs(SHARED)
write_below = korvex_test.write_below
write_below(os.path.join(SHARED, "raw"), bytes(range(256)) * 1024)
write_below(path("x.pac"), pacgen.build([{"ID": "A", "Name": "a.bin", "data": b"a"}]))
with FakeTarget("uart", loads=[(BASE, path("mem11.bin"))]) as stuck, \
        FakeTarget("uart", loads=[(BASE, path("mem22.bin"))]) as other:
    stuck.command("mute 0x80001000 0x100")
    A = os.path.join(SHARED, "A")
    first = started(APP, "bsdump", "--uart", stuck.pty + ",921600", "--profile", "three", A)
    second = None
    try:
        c.check(wait_for(os.path.join(A, "80000000.bin"), first), "the stuck dump put its first region in place")
        c.check(run_lock.is_held(A) and not run_lock.is_held(SHARED),
                "a stuck dump holds its own folder, not the one it is in")
        for args, made in ((["pacdump", path("x.pac"), os.path.join(SHARED, "other")], "other/a.bin"),
                           (["lzmare3", "65536", os.path.join(SHARED, "raw"), os.path.join(SHARED, "img.lz")],
                            "img.lz.003"),
                           (["lzmare2", os.path.join(SHARED, "raw"), os.path.join(SHARED, "one.lz")], "one.lz"),
                           (["bsdump", "--uart", other.pty + ",921600", "--profile", "three",
                             os.path.join(SHARED, "B")], "B/ap.cmm")):
            rc, output = unwaited(APP, *args)
            c.check(rc == 0 and os.path.isfile(os.path.join(SHARED, made)),
                    "%s beside a stuck dump: no wait" % args[0], output)
        second = started(APP, "bsdump", "--uart", other.pty + ",921600", "--profile", "three", A)
        line = first_line(second)
        c.check(line == "waiting for another run writing into %s\n" % os.path.realpath(A),
                "a second dump into the stuck one's folder waits, and says so", line)
        stuck.command("mute off")
        c.check(first.wait(120) == 0, "the stuck dump ends once its target answers", ended(first))
        c.check(second.wait(120) == 0, "then the second one dumps", ended(second))
    finally:
        ended(first)
        if second is not None:
            ended(second)
    c.check(all(holds(os.path.join(A, n), b"\x22" * 0x100) for n in THREE_FILES)
            and listing(A) == THREE_FILES + ["ap.cmm", "ap.earlier-1.cmm", "loadbin.cmm", "loadbin.earlier-1.cmm"],
            "the folder holds the second dump whole, the first one's scripts aside", listing(A))
c.check(run_lock.left() == [], "no lock file left", run_lock.left())

# ---- a dump over an earlier one --------------------------------------------------

# Failing at each region: the regions read so far are this dump's, the rest
# the earlier one's; no script that claims a whole dump stays, the earlier
# scripts are kept under names that say so, and the message tells it. A
# whole dump after that writes its own scripts and leaves those aside.
for k in range(1, 4):
    title, address = THREE[k - 1]
    out = path("over-%d" % k, "out")
    with FakeTarget("debughost", loads=[(BASE, path("mem11.bin"))]) as target:
        r = three_dump(target, out, "debughost")
    c.check(r.rc == 0, "the earlier dump", r)
    earlier = {n: read(os.path.join(out, n)) for n in listing(out)}
    with FakeTarget("debughost", loads=[(BASE, path("mem22.bin"))]) as target:
        target.command("mute %#x 0x100" % address)
        r = three_dump(target, out, "debughost")
    what = "a dump over an earlier one failing at region %s" % title
    new = THREE_FILES[:k - 1]
    moved = ["ap.earlier-1.cmm", "loadbin.earlier-1.cmm"] if new else []
    # (The debug host link tells of the word that got no reply first.)
    told = "dump %s failed at %#x/0x100, arrived 0x0\n" % (title, address)
    moving = ("scripts of an earlier dump in %s moved aside: ap.cmm to ap.earlier-1.cmm, loadbin.cmm to "
              "loadbin.earlier-1.cmm\n" % out)
    if new:
        told += ("%s holds the regions of this dump read so far (%s) and no scripts of it; the scripts of the "
                 "earlier dump are now ap.earlier-1.cmm, loadbin.earlier-1.cmm\n" % (out, ", ".join(new)))
    c.check(r.rc == 255 and r.out.endswith(told + "failed to dump blue screen\n")
            and r.out.startswith(moving) == bool(new), what + ": fails and says what is there", r)
    c.check(all(holds(os.path.join(out, n), (b"\x22" if n in new else b"\x11") * 0x100) for n in THREE_FILES),
            what + ": the regions read are this dump's, the others the earlier one's")
    want = dict(earlier) if not new else {n: earlier[n] for n in THREE_FILES}
    want.update({m: earlier[m.replace(".earlier-1", "")] for m in moved})
    c.check(listing(out) == sorted(want) and all(read(os.path.join(out, n)) == want[n] for n in want if n not in new),
            what + ": " + ("the earlier scripts aside, as they were" if new else "nothing replaced, nothing moved"),
            listing(out))
    with FakeTarget("debughost", loads=[(BASE, path("mem22.bin"))]) as target:
        r = three_dump(target, out, "debughost")
    after = ["ap.earlier-1.cmm", "loadbin.earlier-1.cmm"]
    c.check(r.rc == 0 and listing(out) == sorted(THREE_FILES + ["ap.cmm", "loadbin.cmm"] + after)
            and all(read(os.path.join(out, m)) == earlier[m.replace(".earlier-1", "")] for m in after)
            and all(holds(os.path.join(out, n), b"\x22" * 0x100) for n in THREE_FILES),
            what + ", then a whole dump: its own scripts, the earlier ones aside", (r, listing(out)))

# A script of the user's that loads no region of the dump stays where it is.
out = path("over-1", "out")
with open(os.path.join(out, "mine.cmm"), "w") as f:
    f.write("DATA.LOAD.BINARY other.bin 0x90000000 /NOCLEAR\n")
with FakeTarget("debughost", loads=[(BASE, path("mem11.bin"))]) as target:
    r = three_dump(target, out, "debughost")
c.check(r.rc == 0 and "mine.cmm" in listing(out) and "ap.earlier-2.cmm" in listing(out)
        and "loadbin.earlier-2.cmm" in listing(out) and "ap.earlier-1.cmm" in listing(out),
        "scripts aside take the next free number; one loading no region of the dump stays", (r, listing(out)))

# A region loaded as ./NAME, in quotes or both is loaded all the same: such
# scripts go aside too.
out = path("forms", "out")
FORMS = [("dot.cmm", b"DATA.LOAD.BINARY ./80001000.bin 0x80001000 /NOCLEAR\n"),
         ("quoted.cmm", b'Data.Load.Binary "80002000.bin" 0x80002000 /NOCLEAR\n'),
         ("both.cmm", b'D.LOAD.B "./80000000.bin" 0x80000000\n')]
for name, text in FORMS:
    write_below(os.path.join(out, name), text)
with FakeTarget("debughost", loads=[(BASE, path("mem22.bin"))]) as target:
    r = three_dump(target, out, "debughost")
for name, text in FORMS:
    aside = name[:-4] + ".earlier-1.cmm"
    c.check(r.rc == 0 and name not in listing(out) and aside in listing(out) and read(os.path.join(out, aside)) == text,
            "a script loading a region as %r goes aside" % text.split()[1].decode(), (r, listing(out)))

# NAME.earlier-9999.cmm is the last name a script goes aside as; with
# every NAME.earlier-N.cmm taken, nothing can go aside: the dump fails,
# naming the folder, before it replaces anything.
for last_free in (True, False):
    out = path("full-%d" % last_free, "out")
    write_below(os.path.join(out, "ap.cmm"), b"DATA.LOAD.BINARY 80000000.bin 0x80000000 /NOCLEAR\n")
    write_below(os.path.join(out, "80000000.bin"), b"\x11" * 0x100)
    for n in range(1, 9999 if last_free else 10000):
        open(os.path.join(out, "ap.earlier-%d.cmm" % n), "wb").close()
    with FakeTarget("debughost", loads=[(BASE, path("mem22.bin"))]) as target:
        r = three_dump(target, out, "debughost")
    if last_free:
        c.check(r.rc == 0 and read(os.path.join(out, "ap.earlier-9999.cmm")) ==
                b"DATA.LOAD.BINARY 80000000.bin 0x80000000 /NOCLEAR\n" and "ap.cmm" in listing(out),
                "NAME.earlier-1 to 9998 taken: the earlier script goes aside as NAME.earlier-9999.cmm", r)
        continue
    c.check(r.rc == 255 and r.out == "no free name to move the scripts of an earlier dump in %s aside (ap.cmm): "
            "NAME.earlier-1.cmm to NAME.earlier-9999.cmm are taken\nfailed to dump blue screen\n" % out,
            "no free name for an earlier script: the dump fails, naming the folder", r)
    c.check(read(os.path.join(out, "ap.cmm")) == b"DATA.LOAD.BINARY 80000000.bin 0x80000000 /NOCLEAR\n"
            and read(os.path.join(out, "80000000.bin")) == b"\x11" * 0x100 and len(listing(out)) == 10001
            and not temporaries(out), "nothing replaced, nothing moved, no temporary", len(listing(out)))

# ---- the folder swapped during a dump ----------------------------------------------

# The name no longer leads to the folder the regions went into (a link to
# someone else's folder, another folder): the dump fails, naming it, and
# writes nothing more, neither there nor in the folder it began.
for muted, how in ((0x80001000, "a link"), (0x80002000, "another folder")):
    case = path("swap-%x" % muted)
    out, victim, moved = os.path.join(case, "out"), os.path.join(case, "victim"), os.path.join(case, "moved")
    write_below(os.path.join(victim, "ap.cmm"), b"root's own\n")
    before = [n for n in THREE_FILES if int(n[:8], 16) < muted]
    with FakeTarget("uart", loads=[(BASE, path("mem11.bin"))]) as target:
        target.command("mute %#x 0x100" % muted)
        p = started(APP, "bsdump", "--uart", target.pty + ",921600", "--profile", "three", out)
        try:
            c.check(wait_for(os.path.join(out, before[-1]), p), how + ": the regions before the stuck one")
            os.rename(out, moved)
            if how == "a link":
                os.symlink(victim, out)
            else:
                os.makedirs(out)
            target.command("mute off")
            rc = p.wait(120)
        finally:
            output = ended(p)
    what = "the folder swapped for %s during a dump" % how
    c.check(rc == 255 and output.endswith("%s is no longer the folder the dump went into\nfailed to dump blue screen\n"
                                          % out), what + ": the dump fails, naming the folder", output)
    c.check(listing(victim) == ["ap.cmm"] and read(os.path.join(victim, "ap.cmm")) == b"root's own\n"
            and (how == "a link" or listing(out) == []), what + ": nothing written where the name leads now",
            listing(victim))
    c.check(listing(moved) == before and not temporaries(case), what + ": the regions read stay, no script",
            listing(moved))

r = kx(APP, "bsdump", "--profile", "arm", path("nolink"))
c.check(r.rc == 255 and r.out.endswith("failed to create device channel\n") and not os.path.exists(path("nolink")),
        "no link", r)
r = kx(APP, "bsdump", "--profile", "arm")
c.check(r.rc == 255 and r.out.startswith("bsdump takes 1 argument, 0 given\nUsage:"),
        "bsdump needs its output unless listing", r)

# ---- the scripts as an offline image -----------------------------------------

shutil.copy(os.path.join(FIXTURES, "thumb.elf"), path("out", "fw.elf"))
r = kx(APP, "bsdump", "--cmm", path("out", "ap.cmm"), "--profile", "arm", path("again"))
c.check(r.rc == 0, "bsdump from its own script", r)
AGAIN_OUT = r.out
for name in ARM_FILES:
    c.check(same_file(path("out", name), path("again", name)), name + " is the same when dumped from the script")
r = run("memdump", "--cmm", path("out", "cp.cmm"), "0x80108000", "0x1000", path("tail.bin"))
c.check(r.rc == 0 and read(path("tail.bin")) == slice_of(0x80108000, 0x1000), "memdump reads the dumped memory back", r)

# MIPS scripts: with --mips every window reaches the region; without it the
# physical address holds nothing.
for window in (0x00100000, 0x80100000, 0xA0100000):
    r = run("memdump", "--cmm", path("mips", "xcpu.cmm"), "--mips", hex(window), "0x1000", path("w.bin"))
    c.check(r.rc == 0 and read(path("w.bin")) == low, "mips image at %#x" % window, r)
r = run("memdump", "--cmm", path("mips", "bcpu.cmm"), "0xa0100000", "0x1000", path("w.bin"))
c.check(r.rc == 0 and read(path("w.bin")) == low, "uncached window without --mips", r)
r = run("memdump", "--cmm", path("mips", "bcpu.cmm"), "0x100000", "0x10", path("w.bin"))
c.check(r.rc == 0 and read(path("w.bin")) == b"\xee" * 16, "physical address without --mips is not loaded", r)

# ---- cmmgen ----------------------------------------------------------------

shutil.copytree(path("out"), path("gen"))
for name in ("ap.cmm", "cp.cmm", "loadbin.cmm"):
    os.remove(path("gen", name))
for name, data in (("profile.bin", b"x" * 16), ("notes.txt", b"hello"), ("0000000a.bin", b"")):
    with open(path("gen", name), "wb") as f:
        f.write(data)
r = kx(APP, "cmmgen", "--profile", "arm", path("gen"))
c.check(r.rc == 0 and r.out == "", "cmmgen", r)
# Regions from the file names, sorted: the same ones as the dump; the empty
# file and profile.bin are named nowhere.
want = ("DATA.LOAD.BINARY 80000000.bin 0x80000000 /NOCLEAR\n"
        "DATA.LOAD.BINARY 80100000.bin 0x80100000 /NOCLEAR\n"
        "DATA.LOAD.BINARY 80108000.bin 0x80108000 /NOCLEAR\n")
c.check(read(path("gen", "loadbin.cmm")).decode() == want, "cmmgen loadbin.cmm", read(path("gen", "loadbin.cmm")))
c.check(read(path("gen", "ap.cmm")).decode() == ap, "cmmgen ap.cmm is the dump's")
r = run("memdump", "--cmm", path("gen", "ap.cmm"), "0x80100000", "0x800", path("lut.bin"))
c.check(r.rc == 0 and read(path("lut.bin")) == slice_of(0x80100000, 0x800), "cmmgen script loads back", r)

os.makedirs(path("nobins"))
# The folder and why it gave no region first.
for args, want in (([path("nobins")], path("nobins") + " is empty: region files, each named by its base in 8 "
                    "hexadecimal digits and .bin (80000000.bin), expected\nno bin files under directory\n"
                    "failed to generate cmm script\n"),
                   ([path("missing-dir")], "failed to open %s for read: no such file or directory\n"
                    "no bin files under directory\nfailed to generate cmm script\n" % path("missing-dir"))):
    r = kx(APP, "cmmgen", "--profile", "arm", *args)
    c.check(r.rc == 255 and r.out == want, "cmmgen without bins", r)
r = kx(APP, "cmmgen", "--profile", "nosuch", path("gen"))
c.check(r.rc == 255 and r.out == "profile nosuch not exist\nfailed to generate cmm script\n", "cmmgen bad profile", r)
r = kx(BARE, "cmmgen", "--profile", "arm", path("gen"))
c.check(r.rc == 255 and r.out.endswith("for read: no such file or directory\nfailed to generate cmm script\n"),
        "cmmgen without settings", r)

# Region files named with upper-case digits are loaded under the names they
# have; a name of that length that holds no 8 hexadecimal digits is some
# other file, passed over with a warning rather than loaded at address 0.
os.makedirs(path("upper"))
shutil.copy(path("out", "80100000.bin"), path("upper", "8010ABC0.bin"))
with open(path("upper", "2000000G.bin"), "wb") as f:
    f.write(b"\x11" * 16)
r = kx(APP, "cmmgen", "--profile", "arm", path("upper"))
c.check(r.rc == 0 and r.out == "skipped %s: a region file is named by 8 hexadecimal digits\n"
        % path("upper", "2000000G.bin"), "cmmgen passes over a name with no hexadecimal base", r)
c.check(read(path("upper", "loadbin.cmm")) == b"DATA.LOAD.BINARY 8010ABC0.bin 0x8010abc0 /NOCLEAR\n",
        "cmmgen names an upper-case region file as it is", read(path("upper", "loadbin.cmm")))
r = run("memdump", "--cmm", path("upper", "ap.cmm"), "0x8010abc0", "0x800", path("w.bin"))
c.check(r.rc == 0 and read(path("w.bin")) == slice_of(0x80100000, 0x800), "the upper-case file loads back", r)

# ---- numbers of the settings file ---------------------------------------------

# The shipped file: every profile reads (cmmgen loads it whole before it
# looks at the folder).
os.makedirs(path("one"))
shutil.copy(path("out", "80100000.bin"), path("one", "80100000.bin"))
for name in names:
    r = run("cmmgen", "--profile", name, path("one"))
    c.check(r.rc == 0, "shipped profile %s reads" % name, r)

# A typo in a number of the profile fails the command by file, line and
# attribute, before any link is made or anything is written.
os.makedirs(path("two"))
shutil.copy(path("out", "80100000.bin"), path("two", "80100000.bin"))
for attribute, line, good, typo, problem in (
        ("base", 9, 'base="0x80100000"', 'base="0x8010000G"', "invalid base 0x8010000G, a number expected"),
        ("size", 9, 'size="0x800"', 'size="0x800h"', "invalid size 0x800h, a number expected"),
        ("mask", 10, 'mask="0xff"', 'mask="0x1ff00000000"', "invalid mask 0x1ff00000000, a 32-bit number expected"),
        ("empty mask", 10, 'mask="0xff"', 'mask=""', "invalid mask , a number expected"),
        ("cpu addr", 21, 'addr="0x80000f00"', 'addr="-0x80000f00"', "invalid addr -0x80000f00, a number expected"),
        ("skip", 18, 'skip="1"', 'skip="1 // off"', "invalid skip 1 // off, a number expected")):
    typo_app = install(path("typo-" + attribute.replace(" ", "-")), SETTINGS.replace(good, typo, 1))
    settings = os.path.join(path("typo-" + attribute.replace(" ", "-")), "setting", "bsdump.xml")
    r = kx(typo_app, "bsdump", "--cmm", path("out", "ap.cmm"), "--profile", "arm", path("typo-out"))
    c.check(r.rc == 255 and r.out == "%s:%d: %s\nfailed to dump blue screen\n" % (settings, line, problem)
            and not os.path.exists(path("typo-out")), "bsdump refuses a profile with a mistyped " + attribute, r)
    r = kx(typo_app, "cmmgen", "--profile", "arm", path("two"))
    c.check(r.rc == 255 and r.out == "%s:%d: %s\nfailed to generate cmm script\n" % (settings, line, problem)
            and os.listdir(path("two")) == ["80100000.bin"],
            "cmmgen refuses a profile with a mistyped " + attribute, r)

# Hand-edited settings: blanks, tabs and line ends inside the quotes, '+'
# signs and empty attributes whose missing value is 0 read as base-0
# conversion reads them, to the same profile as the file without them.
os.makedirs(path("gen-canonical"))
shutil.copy(path("out", "80100000.bin"), path("gen-canonical", "80100000.bin"))
r = kx(APP, "cmmgen", "--profile", "arm", path("gen-canonical"))
c.check(r.rc == 0, "cmmgen of the canonical settings", r)
for n, (good, form) in enumerate((
        ('base="0x80100000"', 'base=" 0x80100000"'),
        ('size="0x800"', 'size="0x800 "'),
        ('size="0x800"', 'size="\t0x800\n"'),
        ('mask="0xff"', 'mask=" +0xff"'),
        ('value="1"', 'value="+1"'),
        ('addr="0x80000f00"', 'addr="+0x80000f00 "'),
        ('skip="1"', 'skip=" 1\t"'),
        ('<region title="nil" base="0x80107000"/>', '<region title="nil" base="0x80107000" size="" skip=""/>'))):
    form_app = install(path("form-%d" % n), SETTINGS.replace(good, form, 1))
    r = kx(form_app, "bsdump", "--cmm", path("out", "ap.cmm"), "--profile", "arm", path("form-out-%d" % n))
    c.check(r.rc == 0 and r.out == AGAIN_OUT and listing(path("form-out-%d" % n)) == ARM_FILES
            and all(same_file(path("again", name), path("form-out-%d" % n, name)) for name in ARM_FILES),
            "bsdump reads %s as %s" % (form, good), r)
    os.makedirs(path("form-gen-%d" % n))
    shutil.copy(path("out", "80100000.bin"), path("form-gen-%d" % n, "80100000.bin"))
    r = kx(form_app, "cmmgen", "--profile", "arm", path("form-gen-%d" % n))
    c.check(r.rc == 0 and all(same_file(path("gen-canonical", name), path("form-gen-%d" % n, name))
                              for name in ("ap.cmm", "cp.cmm", "loadbin.cmm")),
            "cmmgen reads %s as %s" % (form, good), r)

# ---- texts of the settings file stay on their lines ---------------------------

# An ELF name and a region title with line breaks: the script gets no
# command of its own from them, the log no line of its own. (Other control
# characters, an escape say, are no XML: the file would be refused.)
INJECT = """<bsdump><profile name="p">
  <region title="ram&#10;SYStem.Down" base="0x80000000" size="0x10"><require addr="0x80000000" value="7"/></region>
  <region title="lut" base="0x80100000" size="0x10"/>
  <cpu sw="6120AP" name="ap" elf="fw.elf&#13;&#10;SYStem.Down"/>
</profile></bsdump>
"""
INJECT_APP = install(path("inject"), INJECT)
r = kx(INJECT_APP, "bsdump", "--cmm", path("gen", "loadbin.cmm"), "--profile", "p", path("inject-out"))
c.check(r.rc == 0 and r.out == "skip section ram\\nSYStem.Down, value at 0x80000000 is 0x%x\n"
        % int.from_bytes(slice_of(BASE, 4), "little"), "a title in a log line stays one line", r)
script = read(path("inject-out", "ap.cmm")).decode()
c.check("\nDATA.LOAD.ELF fw.elf??SYStem.Down /NOCLEAR\n" in script
        and not any(line.startswith("SYStem.Down") for line in script.split("\n")),
        "an ELF name in a script stays one line", script)
r = kx(INJECT_APP, "cmmgen", "--profile", "p", path("inject-out"))
c.check(r.rc == 0 and read(path("inject-out", "ap.cmm")).decode() == script, "cmmgen writes the same line", r)

c.finish()
