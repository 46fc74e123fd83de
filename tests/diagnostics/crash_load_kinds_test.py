"""The files a crash script loads (DATA.LOAD.BINARY, DATA.LOAD.ELF), in each
command that reads a crash offline:

kinds: a load file that is no regular file (a FIFO no one writes, a
  device, a socket) is skipped with its path and what it is, at once: the
  run never waits in its open, and reads nothing of a device that never
  ends; the rest of the crash loads.
changed: a region file of a crash another user owns, changed by that
  user between root's load and read (held there by strace's SIGSTOP at
  the counted open): one replaced by a FIFO is never waited for and its
  region reads as 0xee after a warning; one cut short is warned about, as
  a replaced one is."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import korvex_test  # noqa: E402
import process_watch  # noqa: E402
import syscall_trace  # noqa: E402

c = korvex_test.Checker()
groups = korvex_test.Groups()
GOOD = bytes(range(16))
SETTINGS = b"""<?xml version="1.0"?>
<bsdump><profile name="p">
  <region title="ram" base="0x20000000" size="0x10"/>
  <cpu sw="6120AP" name="ap" elf="app.elf"/>
</profile></bsdump>
"""
GDB_ELF = os.path.join(korvex_test.BUILD_DIR, "tests", "diagnostics", "gdb_fixtures", "gdb_rtos_m33.elf")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def listening(out):
    """The server is up (or another process took the port first: the
    loads came before either)."""
    return any(line.startswith(("listening on 127.0.0.1:", "failed to listen on")) for line in out.splitlines())


# Each command that opens a crash offline: its arguments (the script is
# ap.cmm, the command runs in the crash's folder), and what it makes of
# the region that did load (None: a server, ended once it listens).
COMMANDS = [
    ("memdump", lambda d, program: [program, "memdump", "--cmm", "ap.cmm", "0x20000000", "16", "o.bin"],
     lambda d: read(os.path.join(d, "o.bin"))),
    ("bsdump", lambda d, program: [program, "bsdump", "--cmm", "ap.cmm", "--profile", "p", "out"],
     lambda d: read(os.path.join(d, "out", "20000000.bin"))),
    ("gdbserver", lambda d, program: [program, "gdbserver", "--listen", str(korvex_test.free_port()), "--cmm", "ap.cmm", "--mode", "7120",
                                      GDB_ELF], None),
]


@groups("kinds")
def kinds():
    d = groups.path("crash")
    os.makedirs(d)
    korvex_test.write_below(os.path.join(d, "good.bin"), GOOD)
    os.mkfifo(os.path.join(d, "f.bin"))
    os.mkfifo(os.path.join(d, "f.elf"))
    os.symlink("/dev/zero", os.path.join(d, "zero.bin"))
    server = socket.socket(socket.AF_UNIX)
    server.bind(os.path.join(d, "s.bin"))
    program, _ = korvex_test.installed(groups.path("app"), SETTINGS)
    # The line, the name it gives, its path as the warning shows it, and
    # what that is.
    rows = [("DATA.LOAD.BINARY f.bin 0x20001000 /NOCLEAR", "f.bin", os.path.join(d, "f.bin"), "a FIFO"),
            ("DATA.LOAD.ELF f.elf", "f.elf", os.path.join(d, "f.elf"), "a FIFO"),
            ("Data.Load.Elf /dev/zero", "/dev/zero", "/dev/zero", "a character device"),
            ("DATA.LOAD.BINARY zero.bin 0x20001000 /NOCLEAR", "zero.bin", os.path.join(d, "zero.bin"),
             "a character device"),
            ("DATA.LOAD.BINARY s.bin 0x20001000 /NOCLEAR", "s.bin", os.path.join(d, "s.bin"), "a socket")]
    try:
        for line, name, shown, kind in rows:
            korvex_test.write_below(os.path.join(d, "ap.cmm"),
                                    b"DATA.LOAD.BINARY good.bin 0x20000000 /NOCLEAR\n" + line.encode() + b"\n")
            warning = "ap.cmm:2: %s is %s, not a regular file; %s not loaded" % (shown, kind, name)
            for command, args, loaded in COMMANDS:
                what = "%s, %s" % (command, line)
                shutil.rmtree(os.path.join(d, "out"), ignore_errors=True)
                if os.path.exists(os.path.join(d, "o.bin")):
                    os.remove(os.path.join(d, "o.bin"))
                r, blocked = process_watch.run_watched(args(d, program), name, cwd=d,
                                                       until=None if loaded else listening)
                c.check(not blocked, "%s: never waits in an open" % what, r)
                c.check(warning in r.out.splitlines(), "%s: skipped, said with its path and what it is" % what,
                        (warning, r))
                if loaded:
                    c.check(r.rc == 0 and loaded(d) == GOOD, "%s: the rest of the crash loads" % what, r)
                else:
                    c.check(listening(r.out), "%s: the server goes on to listen" % what, r)
        # Nothing is read of a device that never ends (it was read to the
        # stream bound, 256 MiB, before it was refused).
        korvex_test.write_below(os.path.join(d, "ap.cmm"), b"DATA.LOAD.ELF /dev/zero\n"
                                b"DATA.LOAD.BINARY zero.bin 0x20001000\n")
        r, calls = syscall_trace.run("memdump", "--cmm", "ap.cmm", "0x20000000", "16", "o.bin", cwd=d,
                                     calls="openat,read,pread64")
        taken = sum(k.ret for k in calls if k.name in ("read", "pread64") and k.fd_path == "/dev/zero" and k.ret)
        c.check(r.rc == 0 and taken == 0, "no byte of /dev/zero is read", (taken, r))
    finally:
        server.close()


# A region file of the crash, how it changes between the load and the read
# (the open the command is held at: 1, the load's; 2, the read's), and the
# warning that says so. The read is a small one (served from memory) or a
# large one (streamed from the file).
CHANGES = [
    ("replaced by a FIFO", "mkfifo r.fifo && mv r.fifo r.bin", 1,
     lambda path, size: "%s is no longer the file the script loaded at 0x20000000: its region reads as 0xee" % path),
    ("cut short", "truncate -s %(half)d r.bin", 2,
     lambda path, size: "%s is shorter than when the script loaded it at 0x20000000 (%d of %d bytes): its region "
                        "past 0x%08x reads as 0xee" % (path, size // 2, size, 0x20000000 + size // 2)),
]
OTHER_USER = 65534


def crash_folder():
    """The crash's folder and how its owner runs a command there: root
    reads a crash another user owns, who acts through setpriv; without
    root (or a folder that user can reach) the test's own user does."""
    base = korvex_test.temp_base_open_to_others()
    if os.geteuid() != 0 or shutil.which("setpriv") is None or base is None:
        d = groups.path("crash")
        os.makedirs(d)
        return d, []
    # A name of its own, whatever an earlier run left there.
    d = tempfile.mkdtemp(prefix="korvex-crash-", dir=base)
    os.chmod(d, 0o755)
    os.chown(d, OTHER_USER, OTHER_USER)
    return d, ["setpriv", "--reuid=%d" % OTHER_USER, "--regid=%d" % OTHER_USER, "--clear-groups"]


@groups("changed")
def changed():
    d, owner = crash_folder()
    path = os.path.join(d, "r.bin")

    def as_owner(command):
        p = subprocess.run(owner + ["sh", "-c", command], cwd=d, capture_output=True, text=True, timeout=60)
        c.check(p.returncode == 0, "the crash's owner: " + command, p)
    try:
        for size in (1024, 128 * 1024):
            for what, change, which, warning in CHANGES:
                label = "%s, a read of %d bytes" % (what, size)
                for f in (path, os.path.join(d, "o.bin")):
                    if os.path.lexists(f):
                        os.remove(f)
                as_owner("head -c %d /dev/urandom > r.bin && "
                         "echo 'DATA.LOAD.BINARY r.bin 0x20000000 /NOCLEAR' > ap.cmm" % size)
                argv = [korvex_test.KORVEX, "memdump", "--cmm", "ap.cmm", "0x20000000", str(size), "o.bin"]
                r, acted, blocked = process_watch.held_at_openat(argv, r'r\.bin"',
                                                                lambda: as_owner(change % {"half": size // 2}),
                                                                cwd=d, which=which, blocked_name="r.bin")
                c.check(acted and not blocked, "%s: changed at the held open, never waited for" % label,
                        (acted, blocked, r))
                c.check(r.rc == 0 and warning(path, size) in r.out.splitlines(), "%s: said" % label,
                        (warning(path, size), r))
                out = os.path.join(d, "o.bin")
                c.check(os.path.isfile(out) and read(out) == b"\xee" * size, "%s: the region reads as 0xee" % label,
                        r)
    finally:
        shutil.rmtree(d)


groups.main(c)
