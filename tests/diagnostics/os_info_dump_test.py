"""OS information dumps end to end: pmdump (timer, NB timer, SX timer, PM
source and clock constraint sections, callbacks named from a Thumb ELF built
here and read back with nm) over the serial link and the channel server, and
heapinfo and irqinfo over the diag links, from blobs set in the simulated
targets."""
import os
import struct
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
sys.path.insert(0, os.path.dirname(__file__))
from korvex_test import Checker, run  # noqa: E402
from fake_session import FakeTarget  # noqa: E402
from diag_session import DIAG_LINKS, DiagPeer  # noqa: E402
import thumb_elf  # noqa: E402

c = Checker()
tmp = tempfile.TemporaryDirectory()
T = tmp.name
SEP = "=" * 48 + "\n"


def path(name):
    return os.path.join(T, name)


def read(name):
    with open(path(name), encoding="utf-8") as f:
        return f.read()


# ---- the firmware ELF: two Thumb functions ------------------------------------------

ELF, SYM = thumb_elf.build(T, "fw", 0x08000000, [("timer_cb", 0x40), ("nb_cb", 0x20)])
TIMER_CB, NB_CB = SYM["timer_cb"] & ~1, SYM["nb_cb"]      # nb_cb: its odd Thumb value

# ---- blobs and the report they give ---------------------------------------------------


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def timer_header(count, tick):
    return struct.pack("<Hq", count, tick)


TIMERS = (timer_header(5, -5)
          + bytes([0x00]) + u32(TIMER_CB + 0x10) + u32(0x1234) + u32(100) + u32(0xFFFFFFFF)
          + bytes([0xA1]) + u32(0x20000000) + u32(0) + struct.pack("<q", -7) + u32(5) + u32(7)
          + bytes([0x02]) + u32(-2) + u32(1) + u32(2)
          + bytes([0x22]) + u32(3) + struct.pack("<q", 1000) + u32(0) + u32(0)
          + bytes([0x06]) + u32(NB_CB) + u32(0xABC) + u32(9) + u32(10))
TIMERS_TEXT = ("TIMER\n" + SEP + "\ncount:        5\ncurrent tick: -5\n\n"
               "-- one shot timer (ISR_CB)\n  callback:   0x%08x (timer_cb)\n  context:    0x1234\n"
               "  period:     100\n  relaxed:    (infinite)\n\n"
               "++ periodic timer (THREAD_CB)\n  callback:   0x20000000 (??)\n  context:    0x0\n"
               "  expire:     -7\n  period:     5\n  relaxed:    7\n\n"
               "-- one shot timer (EV_TIMER)\n  timerid:   -2\n  period:     1\n  relaxed:    2\n\n"
               "++ one shot timer (EV_TIMER)\n  timerid:   3\n  expire:     1000\n  period:     0\n  relaxed:    0\n\n"
               "-- one shot timer (unknown)\n  callback:   0x%08x (nb_cb)\n  context:    0xabc\n"
               "  period:     9\n  relaxed:    10\n\n") % (TIMER_CB + 0x10, NB_CB)

NBTIMERS = (timer_header(2, 77)
            + b"ABCDEFGHIJKLMNOP" + u32(0xC8000000) + struct.pack("<q", 12345) + u32(1) + u32(2)
            + u32(TIMER_CB) + u32(3)
            + b"nb".ljust(16, b"\0") + u32(0x10000001) + u32(10) + u32(20) + u32(1) + u32(0))
NBTIMERS_TEXT = ("NBTIMER\n" + SEP + "\ncount:        2\ncurrent tick: 77\n\n"
                 "++ ABCDEFGHIJKLMNO (0xc8000000, running, strict, regular)\n  expire:     12345\n"
                 "  init_time:  1\n  loop_time:  2\n  callback:   0x%08x (timer_cb)\n  context:    0x3\n\n"
                 "-- nb (0x10000001, notsave)\n  init_time:  10\n  loop_time:  20\n"
                 "  callback:   0x00000001 (??)\n  context:    0x0\n\n") % TIMER_CB

SXTIMERS = timer_header(1, 0) + u32(5) + u32(0xA) + u32(0xB) + u32(0xC) + struct.pack("<H", 0x12)
SXTIMERS_TEXT = ("SXTIMER\n" + SEP + "\ncount:        1\ncurrent tick: 0\n\n"
                 "++ 0xa 0xb 0xc\n  delta:      5\n  id:         0x0012\n\n")

PMSOURCES = bytes([1, 2, 0, 1]) + b"SLP1" + b"US\0\0" + b"ABCD" + b"RES1"
PMSOURCES_TEXT = ("PM SOURCE\n" + SEP + "\nprepare count: 1\n  SLP1\n\nactive count: 2\n  US\n  ABCD\n\n"
                  "inactive count: 0\n\nresume count: 1\n  RES1\n\n")

CLOCKS = struct.pack("<H", 2) + b"CPU0" + u32(1) + u32(1000) + b"DSP\0" + u32(3) + u32(500)
CLOCKS_TEXT = ("CLOCK CONSTRAINT\n" + SEP + "\ncount:        2\n\n"
               "CPU0 (0x1)\n    minimal frequency\n    frequency: 1000\n"
               "DSP (0x3)\n    minimal frequency\n    hard minimal frequency\n    frequency: 500\n")

SECTION_LOG = ["timer dump", "nbtimer dump", "sxtimer dump", "PM source dump", "clock constraint dump"]

# ---- command lines ----------------------------------------------------------------------

for args in (("pmdump", ELF), ("heapinfo",), ("irqinfo", "a", "b")):
    r = run(*args, env={"KORVEX_DEVICE": "uart:/nonexistent/korvex-port,115200"})
    c.check(r.rc == 255 and "Usage:" in r.out and "unknown channel type" not in r.out, "%r: help" % (args,), r)

# ---- pmdump over the serial link ---------------------------------------------------------

with FakeTarget("uart") as target:
    link = ["--uart", target.pty + ",921600"]
    CODES = {"timers": 9, "nbtimers": 26, "sxtimers": 27, "pm": 10, "clocks": 11}

    def blobs(**values):
        """Blob per list: bytes, b"" for an empty reply, None for the NAK."""
        for name, code in CODES.items():
            value = values.get(name, b"")
            target.command("blob %d %s" % (code, "nak" if value is None else (value.hex() or "-")))

    blobs(timers=TIMERS, nbtimers=NBTIMERS, sxtimers=SXTIMERS, pm=PMSOURCES, clocks=CLOCKS)
    r = run("pmdump", *link, ELF, path("pm.txt"))
    want = TIMERS_TEXT + NBTIMERS_TEXT + SXTIMERS_TEXT + PMSOURCES_TEXT + CLOCKS_TEXT
    c.check(r.rc == 0 and r.out.splitlines() == SECTION_LOG, "pmdump log", r)
    c.check(os.path.exists(path("pm.txt")) and read("pm.txt") == want, "pmdump report:\n" + (
        read("pm.txt") if os.path.exists(path("pm.txt")) else "(none)"))

    # Edge cases: (blobs, report, failure lines after the section names).
    # A refused PM or clock list writes nothing of its section; why comes first.
    REFUSED = "the target does not serve this request"
    NO_PM_CLOCK = ["pm source list: " + REFUSED, "failed to dump pm source info", "failed to dump PM source",
                   "clock constraints: " + REFUSED, "failed for clock constraint info command",
                   "failed to dump clock constraint"]
    cases = [
        ("empty timer blobs", dict(pm=None, clocks=None), "", NO_PM_CLOCK),
        ("1-byte and count-0 blobs", dict(timers=b"\x05", nbtimers=b"\0\0" + bytes(8), sxtimers=b"\0\0",
                                          pm=None, clocks=None), "", NO_PM_CLOCK),
        ("header without a tick", dict(timers=b"\x01\x00\xff\xff", pm=None, clocks=None),
         "TIMER\n" + SEP + "\ncount:        1\ncurrent tick: 0\n\n", ["failed to dump timer"] + NO_PM_CLOCK),
        # The second record's timer id has one byte of four: it reads 0.
        ("record cut short", dict(timers=timer_header(2, 1) + bytes([0x80]) + u32(TIMER_CB) + u32(1) + u32(2)
                                  + u32(3) + bytes([0x02, 0x07]), pm=None, clocks=None),
         "TIMER\n" + SEP + "\ncount:        2\ncurrent tick: 1\n\n"
         "-- periodic timer (ISR_CB)\n  callback:   0x%08x (timer_cb)\n  context:    0x1\n"
         "  period:     2\n  relaxed:    3\n\n"
         "-- one shot timer (EV_TIMER)\n  timerid:   0\n  period:     0\n  relaxed:    0\n\n" % TIMER_CB,
         ["failed to dump timer"] + NO_PM_CLOCK),
        ("all PM counts 0", dict(pm=b"\0\0\0\0", clocks=b"\0\0"),
         "PM SOURCE\n" + SEP + "\nprepare count: 0\n\nactive count: 0\n\ninactive count: 0\n\nresume count: 0\n\n"
         "CLOCK CONSTRAINT\n" + SEP + "\ncount:        0\n\n", None),
        ("short PM and clock blobs", dict(pm=bytes([0, 1, 0, 0]) + b"AB", clocks=struct.pack("<H", 1) + b"XY"),
         "PM SOURCE\n" + SEP + "\nprepare count: 0\n\nactive count: 1\n  \n\ninactive count: 0\n\nresume count: 0\n\n"
         "CLOCK CONSTRAINT\n" + SEP + "\ncount:        1\n\n (0x0)\n    frequency: 0\n", None),
    ]
    for what, values, report, failures in cases:
        blobs(**values)
        r = run("pmdump", *link, ELF, path("edge.txt"))
        log = [line for line in r.out.splitlines() if line not in SECTION_LOG]
        c.check(r.rc == 0 and [line for line in r.out.splitlines() if line in SECTION_LOG] == SECTION_LOG
                and log == (failures or []), "pmdump %s: log" % what, r)
        c.check(read("edge.txt") == report, "pmdump %s: report\n%s" % (what, read("edge.txt")))

    # Refused timer lists: why, the section's error, then its failure; the rest goes on.
    blobs(timers=None, nbtimers=None, sxtimers=None, pm=PMSOURCES, clocks=CLOCKS)
    r = run("pmdump", *link, ELF, path("nak.txt"))
    c.check(r.rc == 0 and r.out.splitlines() == [
        "timer dump", "timer list: " + REFUSED, "failed for timer info command", "failed to dump timer",
        "nbtimer dump", "nbtimer list: " + REFUSED, "failed for nbtimer info command", "failed to dump nbtimer",
        "sxtimer dump", "sxtimer list: " + REFUSED, "failed for sxtimer info command", "failed to dump sxtimer",
        "PM source dump", "clock constraint dump"] and read("nak.txt") == PMSOURCES_TEXT + CLOCKS_TEXT,
        "pmdump with refused timer lists", r)
    r = run("pmdump", "-d", "e", *link, ELF, path("nak.txt"))
    c.check(r.rc == 0 and r.out.splitlines() == [
        "timer list: " + REFUSED, "failed for timer info command", "nbtimer list: " + REFUSED,
        "failed for nbtimer info command", "sxtimer list: " + REFUSED, "failed for sxtimer info command"],
        "pmdump errors at -d e", r)

    # An ELF that does not load skips the timer sections only.
    blobs(timers=TIMERS, nbtimers=NBTIMERS, sxtimers=SXTIMERS, pm=PMSOURCES, clocks=CLOCKS)
    r = run("pmdump", *link, path("absent.elf"), path("noelf.txt"))
    c.check(r.rc == 0 and all(r.out.count("failed to dump %s\n" % s) == 1 for s in ("timer", "nbtimer", "sxtimer"))
            and read("noelf.txt") == PMSOURCES_TEXT + CLOCKS_TEXT, "pmdump with a missing ELF", r)

    r = run("pmdump", *link, ELF, path("no/dir/pm.txt"))
    c.check(r.rc == 255 and r.out.strip() == "failed to open %s for write" % path("no/dir/pm.txt"),
            "pmdump into a missing folder", r)

    # heapinfo and irqinfo need the diag links; the failed run leaves an
    # empty report, also in place of an older one of the same name.
    for word, failure in (("heapinfo", "heap info"), ("irqinfo", "irq info")):
        with open(path("stale.txt"), "w") as f:
            f.write("an older report")
        r = run(word, *link, path("stale.txt"))
        c.check(r.rc == 255 and r.out.splitlines() == [
            "%s: --uart does not carry %s; --diagport and --channelserver do" % (failure, failure),
            "failed to dump " + failure] and read("stale.txt") == "", word + " over uart", r)
        r = run(word, *link, path("serial-%s.txt" % word))
        c.check(r.rc == 255 and read("serial-%s.txt" % word) == "", word + " over uart: an empty file", r)

# ---- diag links ----------------------------------------------------------------------------

HEAP = (bytes([2]) + u32(0x80000000) + u32(4096) + u32(1000) + u32(512)
        + u32(0x80100000) + u32(-1) + u32(0) + u32(0))
HEAP_TEXT = ("HEAP (total 2)\n" + SEP + "\n#0: start/0x80000000 size/4096 avail/1000 max block/512\n"
             "#1: start/0x80100000 size/-1 avail/0 max block/0\n\n")
HEAP_SHORT = bytes([2]) + u32(0x80000000) + u32(16)
HEAP_SHORT_TEXT = ("HEAP (total 2)\n" + SEP + "\n#0: start/0x80000000 size/16 avail/0 max block/0\n"
                   "#1: start/0x00000000 size/0 avail/0 max block/0\n\n")
IRQ = (struct.pack("<H", 3) + struct.pack("<HIII", 5, 1, 0x1000, 0x2000) + struct.pack("<HIII", 6, 0, 1, 2)
       + struct.pack("<HIII", 200, 0xFFFFFFFF, 0xABCDEF01, 0x7E7D7E7D))
IRQ_TEXT = ("IRQ (total 3)\n" + SEP + "\n#5  : handle/0x00001000 ctx/0x00002000 count/1\n"
            "#200: handle/0xabcdef01 ctx/0x7e7d7e7d count/4294967295\n\n")

for option, frontend in DIAG_LINKS:
    with DiagPeer(frontend) as peer:
        link = ["--" + option, peer.value]
        for word, blob, data, text in (("heapinfo", "heap", HEAP, HEAP_TEXT), ("heapinfo", "heap", HEAP_SHORT,
                                                                               HEAP_SHORT_TEXT),
                                       ("irqinfo", "irq", IRQ, IRQ_TEXT)):
            peer.command("blob %s %s" % (blob, data.hex()))
            out = path("%s-%s.txt" % (option, word))
            r = run(word, *link, out)
            c.check(r.rc == 0 and r.out == "" and read(out) == text, "%s %s report:\n%s" % (option, word, read(out)), r)
        r = run("irqinfo", *link, path("no/dir/irq.txt"))
        c.check(r.rc == 255 and r.out.strip() == "failed to open %s for write" % path("no/dir/irq.txt"),
                option + " irqinfo into a missing folder", r)
        peer.command("silence on")
        with open(path("stale.txt"), "w") as f:
            f.write("an older report")
        r = run("heapinfo", *link, path("stale.txt"), timeout=120)
        c.check(r.rc == 255 and r.out.splitlines() == ["heap info: no answer from the target within 2000 ms",
                                                       "failed to dump heap info"] and read("stale.txt") == "",
                option + " heapinfo from a silent peer", r)
        peer.command("silence off")

        # The pmdump sections over the diag requests.
        for name, data in (("timers", TIMERS), ("nbtimers", NBTIMERS), ("sxtimers", SXTIMERS),
                           ("pmsources", PMSOURCES), ("clocks", CLOCKS)):
            peer.command("blob %s %s" % (name, data.hex()))
        r = run("pmdump", *link, ELF, path("diag-pm.txt"))
        c.check(r.rc == 0 and r.out.splitlines() == SECTION_LOG and read("diag-pm.txt") == (
            TIMERS_TEXT + NBTIMERS_TEXT + SXTIMERS_TEXT + PMSOURCES_TEXT + CLOCKS_TEXT), option + " pmdump", r)

tmp.cleanup()
c.finish()
