"""No descriptor left when a command opens one of its inputs: the message
names the file and says "too many open files". strace makes the open of
that one path fail with EMFILE (at its n-th open), whatever else the
process holds."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import korvex_test  # noqa: E402
from korvex_test import Checker, Scratch  # noqa: E402

c = Checker()
scratch = Scratch()
T = scratch.dir
path = scratch.path
write = scratch.write
CAUSE = "too many open files"


BIG = bytes(range(256)) * 512          # 128 KiB: a region read from its file
write("ram.bin", BIG)
SCRIPT = write("crash.cmm", b"DATA.LOAD.BINARY ram.bin 0x20000000 /NOCLEAR\n")
LOD = write("x.lod", b"@00000000\n01020304\n")
PROGRAM, SETTINGS = korvex_test.installed(path("app"), b'<bsdump><profile name="p"/></bsdump>\n')
OUT = path("out.bin")

# (what, the path whose open fails, at which of its opens, the arguments,
# exit code, the lines expected)
CASES = [
    ("lcrc", LOD, 1, ["lcrc", LOD], 255, ["failed to open %s for read: %s" % (LOD, CAUSE)]),
    ("lod2bin", LOD, 1, ["lod2bin", LOD, OUT], 255,
     ['failed to open "%s" for read: %s' % (LOD, CAUSE), "failed to load lod file"]),
    ("elf2bin", LOD, 1, ["elf2bin", LOD, OUT], 255, ["failed to open %s for read: %s" % (LOD, CAUSE)]),
    ("pacinfo", LOD, 1, ["pacinfo", LOD], 255,
     ["failed to open for read: %s: %s" % (LOD, CAUSE), "failed to parse pac file"]),
    ("bsdump's profiles", SETTINGS, 1, ["bsdump", "--profile", "list"], 0,
     ["failed to open %s for read: %s" % (SETTINGS, CAUSE), "supported profiles:", "  "]),
    ("a --cmm load file at the load", path("ram.bin"), 1, ["memdump", "--cmm", SCRIPT, "0x20000000", "16", OUT], 0,
     ["%s:1: failed to open %s for read: %s; ram.bin not loaded" % (SCRIPT, path("ram.bin"), CAUSE),
      "%s loads no memory: every read gives 0xee" % SCRIPT]),
    # Left in its file at the load, opened again for the read.
    ("a --cmm load file at the read", path("ram.bin"), 2,
     ["memdump", "--cmm", SCRIPT, "0x20000000", hex(len(BIG)), OUT], 0,
     ["failed to open %s for read: %s: its region at 0x20000000 reads as 0xee" % (path("ram.bin"), CAUSE)]),
]
# A sanitizer build's leak check cannot run under ptrace.
ENV = korvex_test._environment({"ASAN_OPTIONS": ":".join(
    o for o in (os.environ.get("ASAN_OPTIONS"), "detect_leaks=0") if o)})
for what, failing, when, args, rc, lines in CASES:
    if os.path.exists(OUT):
        os.remove(OUT)
    p = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-P", failing, "-e", "trace=openat,open",
                        "-e", "inject=openat,open:error=EMFILE:when=%d" % when, PROGRAM] + args,
                       capture_output=True, timeout=120, env=ENV)
    r = korvex_test.Result(p.returncode, p.stdout.decode(), p.stderr.decode())
    c.check(r.rc == (rc & 0xFF) and r.out.splitlines() == lines, what, r)

c.finish()
