"""expgen run by root with a TMPDIR another user owns (inherited through su
or sudo -E), the real cross compiler at work: whatever that user does to
the names there while the compiler runs (held at the compiler's own calls
by strace), the compiler reads and writes only in the run's own folder,
entered through the descriptor the run holds, and its temporaries stay
inside it. The objects are root's, built from root's list; root's other
folders keep what they hold."""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import korvex_test  # noqa: E402
import process_watch  # noqa: E402

c = korvex_test.Checker()
groups = korvex_test.Groups()
OTHER_USER = 65534
COMPILER = "arm-none-eabi-gcc"
LIST = b"@1.1\nmalloc\nabc\n"


def setting():
    """(the test's folder, TMPDIR in it owned by the other user, root's
    decoy folder beside it), or None after saying why it can't run here."""
    missing = [tool for tool in ("setpriv", "strace", COMPILER) if shutil.which(tool) is None]
    base = korvex_test.temp_base_open_to_others()
    if os.geteuid() != 0 or missing or base is None:
        print("skipped: needs root, a folder another user can reach and %s" % ", ".join(missing or ["nothing more"]))
        return None
    # A name of its own, whatever an earlier run left there.
    d = tempfile.mkdtemp(prefix="korvex-expgen-", dir=base)
    os.makedirs(os.path.join(d, "tmp"))
    os.chmod(d, 0o755)
    os.chown(os.path.join(d, "tmp"), OTHER_USER, OTHER_USER)
    korvex_test.write_below(os.path.join(d, "decoy", "precious.txt"), b"root's")
    korvex_test.write_below(os.path.join(d, "api.txt"), LIST)
    return d


def as_other(command, cwd):
    """`command` through sh as the other user; its output."""
    p = subprocess.run(["setpriv", "--reuid=%d" % OTHER_USER, "--regid=%d" % OTHER_USER, "--clear-groups",
                        "sh", "-c", command], cwd=cwd, capture_output=True, text=True, timeout=60)
    return p.stdout + p.stderr


def symbols(path):
    p = subprocess.run(["nm", path], capture_output=True, text=True)
    return {line.split()[-1] for line in p.stdout.splitlines() if line.split()} if p.returncode == 0 else None


def tree(folder):
    """Every name below the folder: a file with its bytes, else what it is."""
    state = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            p = os.path.join(root, name)
            if os.path.islink(p) or not os.path.isfile(p):
                state[os.path.relpath(p, folder)] = "link" if os.path.islink(p) else "folder"
            else:
                with open(p, "rb") as f:
                    state[os.path.relpath(p, folder)] = f.read()
    return state


# Each race: the compiler's call it is held at (a regex on the openat's
# arguments, the first process of the tree that makes it), what the other
# user does in TMPDIR meanwhile, and what that user must not reach.
RACES = [
    # The run's folder renamed aside and a link to root's other folder put
    # under its name, once the driver has made its first temporary: the
    # assembler's export.o, and the second run's stub.o, would land there
    # through the name.
    ("folder", r'cc\w+\.s", O_RDWR\|O_CREAT\|O_EXCL',
     'd=$(ls -d korvex-*) && mv "$d" aside && ln -s ../decoy "$d" && echo swapped'),
    # The assembly the compiler proper writes, replaced before the
    # assembler reads it: wherever the user finds one in TMPDIR.
    ("assembly", r'cc\w+\.s", O_WRONLY',
     'for f in cc*.s; do [ -f "$f" ] || continue; '
     'printf "\\t.data\\n\\t.global theirs\\ntheirs:\\t.word 0xdeadbeef\\n" > x.s && mv -f x.s "$f" '
     '&& echo "replaced $f"; done; true'),
]


@groups("races")
def races():
    d = setting()
    if d is None:
        return korvex_test.SKIPPED
    try:
        tmp = os.path.join(d, "tmp")
        env = {"TMPDIR": tmp}
        argv = [korvex_test.KORVEX, "expgen", "-p", "7130", "-e", "e.o", "-s", "s.o", "api.txt"]
        for what, call, action in RACES:
            said = []
            r, acted, _ = process_watch.held_at_openat(argv, call, lambda: said.append(as_other(action, tmp)),
                                                    cwd=d, env=env)
            c.check(acted, "%s: the compiler reached the held call" % what, r)
            exported, stub = symbols(os.path.join(d, "e.o")), symbols(os.path.join(d, "s.o"))
            c.check(r.rc == 0 and exported is not None and {"gCoreApiTable", "appImageLoadStub", "malloc",
                                                             "abc"} <= exported and "theirs" not in exported
                    and stub is not None and {"gAppImageCoreHeader", "abc", "malloc"} <= stub,
                    "%s: the objects are the compiler's, from root's list" % what, (r, said, exported, stub))
            decoy = tree(os.path.join(d, "decoy"))
            c.check(decoy == {"precious.txt": b"root's"}, "%s: root's other folder holds what it held" % what,
                    sorted(decoy))
            if what == "folder":
                # Told as what it is; the folder moved aside is emptied, and
                # its name, the user's link now, left alone.
                scratch = [l for l in r.out.splitlines() if l.endswith(" is no longer the folder made for the "
                                                                      "compiler: the objects were read from the "
                                                                      "folder made, wherever it is now")]
                c.check(said == ["swapped\n"] and len(scratch) == 1 and "failed to execute" not in r.out,
                        "folder: the move is told, not taken for a compiler that failed", (r, said))
                aside = os.path.join(tmp, "aside")
                c.check(os.path.isdir(aside) and os.listdir(aside) == [], "folder: the moved folder is emptied",
                        tree(tmp))
            else:
                # Nothing of the compiler's in a folder the user may write.
                c.check(said == [""], "assembly: no temporary of the compiler in TMPDIR", (said, r))
            for f in os.listdir(tmp):
                p = os.path.join(tmp, f)
                if os.path.isdir(p) and not os.path.islink(p):
                    shutil.rmtree(p)
                else:
                    os.remove(p)
            for f in ("e.o", "s.o"):
                if os.path.exists(os.path.join(d, f)):
                    os.remove(os.path.join(d, f))
            shutil.rmtree(os.path.join(d, "decoy"))
            korvex_test.write_below(os.path.join(d, "decoy", "precious.txt"), b"root's")
    finally:
        shutil.rmtree(d)


groups.main(c)
