"""stacklist end to end: target memory word by word beside the symbols of
Thumb ELF files built here (values read back with nm), over the offline
image of a TRACE32 script and over the serial link."""
import os
import struct
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
sys.path.insert(0, os.path.dirname(__file__))
from korvex_test import Checker, run  # noqa: E402
from fake_session import FakeTarget  # noqa: E402
import thumb_elf  # noqa: E402

c = Checker()
tmp = tempfile.TemporaryDirectory()
T = tmp.name


def path(name):
    return os.path.join(T, name)


APP, APP_SYM = thumb_elf.build(T, "app", 0x08000000, [("main", 0x40), ("worker", 0x20)])
LIB, LIB_SYM = thumb_elf.build(T, "lib", 0x09000000, [("lib_call", 0x100)])
MAIN, WORKER, LIB_CALL = APP_SYM["main"], APP_SYM["worker"], LIB_SYM["lib_call"]

STACK_AT = 0x20001000
# (value, what stacklist names it, with both ELF files loaded)
WORDS = [
    (MAIN, "<main>"),                          # the odd Thumb value itself
    ((MAIN & ~1) + 0x10, "<main+0x10>"),       # an even return address inside main
    (0x12345678, ""),                          # no file knows it
    (WORKER & ~1, "<worker>"),
    (LIB_CALL + 0x20, "<lib_call+0x20>"),      # named by the second file
    (0xDEADBEEF, ""),
]
STACK = b"".join(struct.pack("<I", v) for v, _ in WORDS)
with open(path("stack.bin"), "wb") as f:
    f.write(STACK)
with open(path("crash.cmm"), "w") as f:
    f.write("data.load.binary stack.bin %#x /NOCLEAR\n" % STACK_AT)


def lines(count, names=True):
    return ["0x%08x 0x%08x %s" % (STACK_AT + 4 * i, WORDS[i][0], WORDS[i][1] if names else "")
            for i in range(count)]


OFFLINE = ["--cmm", path("crash.cmm")]

# ---- offline image ---------------------------------------------------------------------

r = run("stacklist", *OFFLINE, hex(STACK_AT), str(len(STACK)), APP, LIB)
c.check(r.rc == 0 and r.out.splitlines() == lines(len(WORDS)), "stacklist of the whole stack", r)
c.check(r.out.splitlines()[2].endswith("0x12345678 "), "an unknown value ends after a blank", r)

for size, count in (("0", 0), ("6", 2), ("0x8", 2), ("9", 3)):
    r = run("stacklist", *OFFLINE, hex(STACK_AT), size, APP, LIB)
    c.check(r.rc == 0 and r.out.splitlines() == lines(count), "stacklist size %s gives %d lines" % (size, count), r)

# Only the app: the library's address is unknown.
r = run("stacklist", *OFFLINE, hex(STACK_AT + 16), "4", APP)
c.check(r.rc == 0 and r.out.splitlines() == ["0x%08x 0x%08x " % (STACK_AT + 16, LIB_CALL + 0x20)],
        "an address of an ELF file not given", r)

# The address wraps at 2^32; memory the image does not hold reads 0xEE.
r = run("stacklist", *OFFLINE, "0xfffffffc", "8", APP)
c.check(r.rc == 0 and r.out.splitlines() == ["0xfffffffc 0xeeeeeeee ", "0x00000000 0xeeeeeeee "],
        "stacklist wraps at the end of the address space", r)

# A word across the end of a region is the fill byte in every byte, never
# half of the stack and half fill.
with open(path("part.bin"), "wb") as f:
    f.write(STACK[:6])
with open(path("part.cmm"), "w") as f:
    f.write("data.load.binary part.bin %#x /NOCLEAR\n" % STACK_AT)
r = run("stacklist", "--cmm", path("part.cmm"), hex(STACK_AT), "8", APP)
c.check(r.rc == 0 and r.out.splitlines() == lines(1) + ["0x%08x 0xeeeeeeee " % (STACK_AT + 4)],
        "a word across the region's end reads 0xeeeeeeee", r)

# Failures.
r = run("stacklist", *OFFLINE, "0x1000", "16")
c.check(r.rc == 255 and "Usage:" in r.out and "elf..." in r.out, "stacklist without an ELF file", r)
for level in ("i", "e"):
    r = run("stacklist", "-d", level, *OFFLINE, hex(STACK_AT), "4", APP, path("absent.elf"))
    c.check(r.rc == 255 and r.out.splitlines()[-1:] == ["failed to load elf files"] and "0x" not in r.out,
            "stacklist with a missing ELF file at -d " + level, r)
    r = run("stacklist", "-d", level, hex(STACK_AT), "4", APP)
    c.check(r.rc == 255 and r.out.splitlines() == [
        "no link given: one of --uart, --debuguart, --debughost, --diagport, --channelserver, --brelink, --cmm, "
        "or KORVEX_DEVICE=type:value", "unknown channel type", "failed to create device channel"],
            "stacklist without a link at -d " + level, r)
r = run("stacklist", hex(STACK_AT), "8", APP, env={"KORVEX_DEVICE": "cmm:" + path("crash.cmm")})
c.check(r.rc == 0 and r.out.splitlines() == lines(2), "stacklist through KORVEX_DEVICE", r)

# ---- serial link ------------------------------------------------------------------------

with FakeTarget("uart", loads=[(STACK_AT, path("stack.bin"))]) as target:
    link = ["--uart", target.pty + ",921600"]
    r = run("stacklist", *link, hex(STACK_AT), str(len(STACK)), APP, LIB)
    c.check(r.rc == 0 and r.out.splitlines() == lines(len(WORDS)), "stacklist over uart", r)
    # A misaligned word is refused by the link: -1 without a message of its own.
    r = run("stacklist", *link, hex(STACK_AT + 2), "8", APP)
    c.check(r.rc == 255 and r.out == "", "stacklist at a misaligned address", r)

tmp.cleanup()
c.finish()
