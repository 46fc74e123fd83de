"""Every way an output can reach one of the command's inputs, for inputs
named on the command line and inputs named inside another file.

outputs: an input named as the output (by its name, through a symbolic
  link) is replaced whole, after it was read, as any output is; through a
  hard link the other name is replaced and the input keeps its bytes.
  Through one of the process's own descriptors (/dev/stdout, /dev/fd/N,
  /proc/self/fd/N, /proc/thread-self/fd/N, /proc/<pid>/fd/N,
  /proc/<pid>/task/<tid>/fd/N, a link to one of them) it is refused with
  "<path> is one of the inputs" and the input keeps every byte; standard
  output made empty by the shell stays empty.
messages: when standard output is appended to an input, the command's
  messages go to standard error (the lines it prints otherwise) and the
  input keeps every byte, also when the input is named inside a file read
  after the first message could have been written.
closed: a standard descriptor the process was started without is refused
  as an output (/dev/stdin, /proc/self/fd/0, /dev/stdout, /dev/stderr) and
  as an input, rather than reaching the null device put in its place.
Each is a group of its own (see korvex_test.Groups)."""
import os
import re
import shlex
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "package"))
import korvex_test  # noqa: E402
import nv_gen  # noqa: E402

c = korvex_test.Checker()
groups = korvex_test.Groups()
KORVEX = korvex_test.KORVEX
FIXTURES = os.path.join(korvex_test.BUILD_DIR, "fixtures", "elf")
OUT = "{out}"


def read(name):
    with open(name, "rb") as f:
        return f.read()


def write(folder, name, data):
    return korvex_test.write_below(os.path.join(folder, name), data)


def made(folder, *args):
    r = korvex_test.run(*args, cwd=folder)
    assert r.rc == 0, (args, r)


def module(name, nvid):
    return nv_gen.module_text(name, [nv_gen.Item("mode", nv_gen.SHORT, 3, nvid=nvid)])


def fixtures(folder):
    """The inputs of every case, in `folder` (names relative to it)."""
    # Two pieces of lzmare3's smallest size.
    write(folder, "in.bin", bytes(range(256)) * 512)
    made(folder, "bin2lod", "--base", "0x80000000", "in.bin", "in.lod")
    made(folder, "lzmare3", "0x10000", "in.bin", "pieces")
    # The ELF and the second region are loaded after the first region was
    # told: the script names them before.
    write(folder, "first.bin", bytes(range(32)))
    write(folder, "region.bin", bytes(range(64)))
    write(folder, "fw.elf", read(os.path.join(FIXTURES, "thumb.elf")))
    write(folder, "crash.cmm", b"data.load.binary first.bin 0x90000000 /NOCLEAR\nDATA.LOAD.ELF fw.elf\n"
          b"data.load.binary region.bin 0x80010000 /NOCLEAR\n")
    write(folder, "radio.nvm", module("radio", 0x101))
    write(folder, "p.prj", nv_gen.project_text(["radio.nvm"]))
    write(folder, "values.nv", b"radio\\mode = 0x5\n")
    write(folder, "other.nvm", module("other", 0x102))
    write(folder, "q.prj", nv_gen.project_text(["other.nvm"], name="other"))
    write(folder, "local.txt", b"a file of the flash image\n" * 20)
    write(folder, "layout.json", b'{"type": "FBD2", "offset": "0", "size": "0x40000", "erase_block": "0x10000",'
          b' "logic_block": "0x200", "partiton": [{"offset": "0", "count": "64",'
          b' "plain_file": [{"file": "a.txt", "local_file": "local.txt"}]}]}')


# What is read, and the input the output must not damage: named on the
# command line, or named inside another input.
CASES = [
    ("on the command line", ["lod2bin", "in.lod", OUT], "in.lod"),
    ("a script's region file", ["memdump", "--cmm", "crash.cmm", "0x80010000", "0x40", OUT], "region.bin"),
    ("a script's ELF file", ["memdump", "--cmm", "crash.cmm", "0x80010000", "0x40", OUT], "fw.elf"),
    ("a project's module", ["nvprjdump", "--out-nv", OUT, "p.prj"], "radio.nvm"),
    ("a value file", ["nvprjdump", "--out-nv", OUT, "p.prj", "values.nv"], "values.nv"),
    ("the second project's module", ["nvprjdump", "--out-nv", OUT, "p.prj", "q.prj"], "other.nvm"),
    ("a layout's local file", ["fbdevgen", "layout.json", OUT], "local.txt"),
    ("a numbered piece", ["lzmard3", "pieces", OUT], "pieces.001"),
]

# How the output reaches the input: (what, output, redirection, expected).
# {input} is the input, {link} a symbolic link to it, {hard} a hard link,
# {fd3} a symbolic link to /proc/thread-self/fd/3; $$ is the process's own
# number (the shell's, which becomes korvex by exec).
WAYS = [
    ("by name", "{input}", "", "replaced"),
    ("through a symbolic link", "{link}", "", "replaced"),
    ("through a hard link", "{hard}", "", "beside"),
    ("/dev/stdout >>", "/dev/stdout", ">> {input}", "refused"),
    ("/dev/stdout >", "/dev/stdout", "> {input}", "emptied"),
    ("/dev/fd/3", "/dev/fd/3", "3>> {input}", "refused"),
    ("/proc/self/fd/3", "/proc/self/fd/3", "3>> {input}", "refused"),
    ("/proc/self/fd/3 open to update", "/proc/self/fd/3", "3<> {input}", "refused"),
    ("/proc/thread-self/fd/3", "/proc/thread-self/fd/3", "3>> {input}", "refused"),
    ("/proc/<pid>/fd/3", "/proc/$$/fd/3", "3>> {input}", "refused"),
    ("/proc/<pid>/task/<tid>/fd/3", "/proc/$$/task/$$/fd/3", "3>> {input}", "refused"),
    ("/proc/self/task/<tid>/fd/3", "/proc/self/task/$$/fd/3", "3>> {input}", "refused"),
    ("a link to /proc/thread-self/fd/3", "{fd3}", "3>> {input}", "refused"),
]


def word(text):
    """Quoted for the shell, with $$ left to it."""
    return '"%s"' % text if "$$" in text else shlex.quote(text)


def shell(folder, args, redirection=""):
    """korvex with the arguments, started by exec from sh -c (so that $$ is
    its own number) in `folder`; (rc, stdout, stderr)."""
    line = "exec " + " ".join(word(a) for a in [KORVEX] + args) + " " + redirection
    p = subprocess.run(["sh", "-c", line], capture_output=True, cwd=folder, timeout=120)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def command(args, out):
    return [out if a == OUT else a for a in args]


@groups("outputs")
def outputs():
    master = groups.path("master")
    fixtures(master)
    for n, (case, args, source) in enumerate(CASES):
        fresh = groups.path("fresh%d" % n)
        shutil.copytree(master, fresh)
        r = korvex_test.run(*command(args, "fresh.out"), cwd=fresh)
        if not c.check(r.rc == 0, case + ": into a fresh file", r):
            continue
        want = read(os.path.join(fresh, "fresh.out"))
        for m, (way, out, redirection, expected) in enumerate(WAYS):
            what = "%s, %s" % (case, way)
            folder = groups.path("run%d_%d" % (n, m))
            shutil.copytree(master, folder)
            before = read(os.path.join(master, source))
            os.symlink(source, os.path.join(folder, "link"))
            os.link(os.path.join(folder, source), os.path.join(folder, "hard"))
            # The input's own bytes, whatever happens to its name.
            os.link(os.path.join(folder, source), os.path.join(folder, "kept"))
            os.symlink("/proc/thread-self/fd/3", os.path.join(folder, "fd3"))
            names = {"input": source, "link": "link", "hard": "hard", "fd3": "fd3"}
            out = out.format(**names)
            rc, text, err = shell(folder, command(args, out), redirection.format(**names))
            got = read(os.path.join(folder, source))
            kept = read(os.path.join(folder, "kept")) == before
            if expected == "replaced":
                c.check(rc == 0 and got == want and kept, what + ": replaced whole, never written in place",
                        (rc, text, err))
            elif expected == "beside":
                c.check(rc == 0 and got == before and read(os.path.join(folder, "hard")) == want,
                        what + ": the other name replaced, the input kept", (rc, text, err))
            elif expected == "emptied":
                c.check(rc == 255 and got == b"", what + ": nothing written into it", (rc, text, err))
            else:
                shown = re.escape(out).replace(r"\$\$", r"\d+")
                told = [line for line in (text + err).splitlines() if re.fullmatch(shown + " is one of the inputs", line)]
                c.check(rc == 255 and got == before and kept and told, what + ": refused, the input kept",
                        (rc, text, err))


BSDUMP_SETTINGS = b"""<?xml version="1.0"?>
<bsdump>
  <profile name="p">
    <region title="ram" base="0x80010000" size="0x40"/>
    <cpu sw="6120AP" name="ap" elf="fw.elf"/>
  </profile>
</bsdump>
"""


@groups("messages")
def messages():
    master = groups.path("master")
    fixtures(master)
    program, settings = korvex_test.installed(groups.path("app"), BSDUMP_SETTINGS)
    # (lod2bin and lzmard3 say nothing, even at -d v; lcrc tells its result.)
    rows = [("on the command line", ["lcrc", "in.bin"], "in.bin")]
    rows += [(case, [args[0], "-d", "v"] + args[1:], source) for case, args, source in CASES
             if args[0] not in ("lod2bin", "lzmard3")]
    for n, (case, args, source) in enumerate(rows):
        folder = groups.path("run%d" % n)
        shutil.copytree(master, folder)
        r = korvex_test.run(*command(args, "plain.out"), cwd=folder)
        # Lines that would land in the input: the case is void without them.
        if not c.check(r.rc == 0 and r.out != "", case + ": messages on standard output", r):
            continue
        if os.path.exists(os.path.join(folder, "plain.out")):
            os.remove(os.path.join(folder, "plain.out"))
        before = read(os.path.join(folder, source))
        rc, text, err = shell(folder, command(args, "plain.out"), ">> " + shlex.quote(source))
        c.check(rc == 0 and read(os.path.join(folder, source)) == before and err == r.out and text == "",
                case + ": standard output appended to it, the messages on standard error", (rc, text, err, r.out))

    # The blue screen settings beside the program, read after the link
    # made from a script has spoken.
    folder = groups.path("bsdump")
    shutil.copytree(master, folder)
    args = ["-d", "v", "--cmm", "crash.cmm", "--profile", "p", "dump"]
    p = subprocess.run([program, "bsdump"] + args, capture_output=True, cwd=folder, timeout=120)
    shutil.rmtree(os.path.join(folder, "dump"))
    if c.check(p.returncode == 0 and p.stdout != b"", "bsdump: messages on standard output", p):
        before = read(settings)
        with open(settings, "ab") as f:
            q = subprocess.run([program, "bsdump"] + args, stdout=f, stderr=subprocess.PIPE, cwd=folder,
                               timeout=120)
        c.check(q.returncode == 0 and read(settings) == before and q.stderr == p.stdout,
                "bsdump with standard output appended to its settings: the messages on standard error",
                (q, p.stdout))


# (what, output or input, redirection, the line that tells it).
CLOSED = [
    ("/dev/stdin with standard input closed", ["lod2bin", "in.lod", "/dev/stdin"], "<&-",
     "failed to open /dev/stdin for write: bad file descriptor"),
    ("/proc/self/fd/0 with standard input closed", ["lod2bin", "in.lod", "/proc/self/fd/0"], "<&-",
     "failed to open /proc/self/fd/0 for write: bad file descriptor"),
    ("/proc/thread-self/fd/0 with standard input closed", ["lod2bin", "in.lod", "/proc/thread-self/fd/0"], "<&-",
     "failed to open /proc/thread-self/fd/0 for write: bad file descriptor"),
    ("/dev/stdout with standard output closed", ["lod2bin", "in.lod", "/dev/stdout"], ">&-",
     "failed to open /dev/stdout for write: bad file descriptor"),
    ("/dev/stderr with standard error closed", ["lod2bin", "in.lod", "/dev/stderr"], "2>&-",
     "failed to open /dev/stderr for write: bad file descriptor"),
    ("an input /dev/stdin with standard input closed", ["lcrc", "/dev/stdin"], "<&-",
     "failed to open /dev/stdin for read: bad file descriptor"),
]


@groups("closed")
def closed():
    folder = groups.path("in")
    fixtures(folder)
    for what, args, redirection, line in CLOSED:
        rc, text, err = shell(folder, args, redirection)
        c.check(rc == 255 and line in (text + err).splitlines(), what + ": refused", (rc, text, err))
    # The same outputs and input with the descriptors open: they work.
    want = read(os.path.join(folder, "in.bin"))
    with open(os.path.join(folder, "got"), "wb") as f:
        p = subprocess.run([KORVEX, "lod2bin", "in.lod", "/dev/stdout"], stdout=f, stderr=subprocess.PIPE,
                           cwd=folder, timeout=60)
    c.check(p.returncode == 0 and read(os.path.join(folder, "got")) == want, "/dev/stdout open: written", p)
    rc, text, err = shell(folder, ["lcrc", "/dev/stdin"], "< in.bin")
    crc = korvex_test.run("lcrc", "in.bin", cwd=folder).out.split()[0]
    c.check(rc == 0 and text.split()[0] == crc, "/dev/stdin open: read", (rc, text, err))


groups.main(c)
