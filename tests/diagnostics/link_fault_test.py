"""One damaged reply on every link kind: the simulated targets cut a reply
short, lose one of its bytes, send it twice or spoil its checksum, and the
command must still end well: with the right dump or listing, or with its
failure, in either case within a generous bound. One table per link kind;
each row is one fault and the end it must reach."""
import contextlib
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
sys.path.insert(0, os.path.dirname(__file__))
from korvex_test import Checker, Groups, run  # noqa: E402
from fake_session import FakeTarget  # noqa: E402
from diag_session import DiagPeer  # noqa: E402

c = Checker()
groups = Groups()
BASE = 0x80000000
SIZE = 0x4000
PIECE = 1024  # bytes of memory per reply of the serial and Brelink targets
# memdump reads a large dump in pieces of 0x38000 bytes (4 serial chunks of
# 0xE000, 224 replies here); this dump is three of them.
PIECES_SIZE = 3 * 0x38000


def path(name):
    return groups.path(name)


# Counting bytes hold runs like AD AE AF: a parser that locks onto a start
# byte inside the data reads a huge length there. The count steps once per
# reply piece, so that no two pieces are equal and a reply stored in the
# wrong place shows.
MEMORY = bytes((i + 3 * (i // PIECE)) & 0xFF for i in range(PIECES_SIZE))

DUMP, PIECES, LIST, HEAP = "memdump", "memdump in pieces", "listdir", "heapinfo"
WORD = {PIECES: DUMP}
OK, FAIL = "ok", "fail"
FAILURE_LINE = {DUMP: "failed to dump memory", PIECES: "failed to dump memory", LIST: "failed to list directory, /",
                HEAP: "failed to dump heap info"}
DUMP_SIZE = {DUMP: SIZE, PIECES: PIECES_SIZE}
# Seconds: generous, yet far below the minutes that a read locked onto a
# wrong start byte takes to exhaust its retries.
BOUND = 60

# Rows: (what, faults for the target, command, end). A fault is aimed at
# one reply by the "ok" entries ahead of it; the serial handshake takes one
# reply and the channel server's three registrations take three.
SERIAL = [
    ("3rd reply cut short", ["ok 3", "truncate"], DUMP, OK),
    ("3rd reply cut after its first data bytes", ["ok 3", "truncate 1 7"], DUMP, OK),
    ("one byte lost from the 3rd reply", ["ok 3", "lose"], DUMP, OK),
    ("one byte lost from the last reply", ["ok 16", "lose"], DUMP, OK),
    ("last reply cut short", ["ok 16", "truncate"], DUMP, OK),
    ("3rd reply twice", ["ok 3", "dup"], DUMP, OK),
    ("last reply twice", ["ok 16", "dup"], DUMP, OK),
    ("3rd reply with a bad checksum", ["ok 3", "badsum"], DUMP, OK),
    ("3rd reply lost", ["ok 3", "drop"], DUMP, OK),
    ("listing with a bad checksum", ["ok 1", "badsum"], LIST, FAIL),
    ("listing cut short", ["ok 1", "truncate"], LIST, FAIL),
    ("listing without one byte", ["ok 1", "lose"], LIST, FAIL),
    ("listing twice", ["ok 1", "dup"], LIST, OK),
    # A reply sent twice in a chunk's middle shifts the data behind it; the
    # chunk's true last reply comes one too many, here held back until the
    # next request is out. At the end of a piece the next piece's first
    # chunk meets it; at the end of the dump one more request does.
    ("a reply of a piece's last chunk twice, the surplus late", ["ok 200", "dup", "ok 23", "late 1 400"],
     PIECES, OK),
    ("last reply of a piece twice", ["ok 224", "dup"], PIECES, OK),
    ("first reply of the next piece twice", ["ok 225", "dup"], PIECES, OK),
    ("a reply of the dump's last chunk twice, the surplus late", ["ok 650", "dup", "ok 21", "late 1 400"],
     PIECES, OK),
    ("last reply of the dump twice", ["ok 672", "dup"], PIECES, OK),
]
# The word reads of the debug host are not retried: the first bad word
# ends the read.
DEBUGHOST = [
    ("3rd word cut short", ["ok 3", "truncate"], DUMP, FAIL),
    ("one byte lost from the 3rd word", ["ok 3", "lose"], DUMP, FAIL),
    ("3rd word twice", ["ok 3", "dup"], DUMP, FAIL),
    ("3rd word with a bad checksum", ["ok 3", "badsum"], DUMP, FAIL),
    ("3rd word lost", ["ok 3", "drop"], DUMP, FAIL),
    ("listing with a bad checksum", ["ok 1", "badsum"], LIST, FAIL),
    ("listing cut short", ["ok 1", "truncate"], LIST, FAIL),
    ("listing twice", ["ok 1", "dup"], LIST, OK),
]
# Brelink data frames carry their address, so nothing lands in the wrong
# place; its block read is not retried.
BRELINK = [
    ("3rd frame cut short", ["ok 2", "truncate"], DUMP, FAIL),
    ("one byte lost from the 3rd frame", ["ok 2", "lose"], DUMP, FAIL),
    ("3rd frame twice", ["ok 2", "dup"], DUMP, FAIL),
    ("3rd frame lost", ["ok 2", "drop"], DUMP, FAIL),
    ("listing with a bad checksum", ["badsum"], LIST, FAIL),
    ("listing cut short", ["truncate"], LIST, FAIL),
    ("listing without one byte", ["lose"], LIST, FAIL),
    ("listing twice", ["dup"], LIST, OK),
]
# Diag replies are matched by sequence number; a second copy matches no
# later request. The memory read is not retried.
DIAG = [
    ("2nd reply cut short", ["ok 1", "truncate"], DUMP, FAIL),
    ("one byte lost from the 2nd reply", ["ok 1", "lose"], DUMP, FAIL),
    ("2nd reply twice", ["ok 1", "dup"], DUMP, OK),
    ("2nd reply lost", ["ok 1", "drop"], DUMP, FAIL),
    ("heap table cut short", ["truncate"], HEAP, FAIL),
    ("heap table without one byte", ["lose"], HEAP, FAIL),
    ("heap table twice", ["dup"], HEAP, OK),
]
CHANSERVER = [(what, ["ok 3"] + faults, command, end) for what, faults, command, end in DIAG]

HEAP_BLOB = bytes([2]) + bytes(range(1, 33))


def check_row(kind, start, row, clean):
    """Runs one row against a target of its own: the leftovers of a failed
    run, still in the terminal, must not meet the next row's fault."""
    what, faults, command, end = row
    name = "%s: %s" % (kind, what)
    out = path("%s-%s.out" % (kind, len(os.listdir(groups.dir))))
    args = {DUMP: (hex(BASE), hex(SIZE), out), PIECES: (hex(BASE), hex(PIECES_SIZE), out), LIST: ("/",),
            HEAP: (out,)}[command]
    with start() as (target, link):
        for fault in faults:
            target.command("fault " + fault)
        started = time.monotonic()
        try:
            r = run(WORD.get(command, command), *link, *args, timeout=BOUND)
        except subprocess.TimeoutExpired:
            c.check(False, "%s: no end within %d s" % (name, BOUND))
            return
        took = time.monotonic() - started
        target.command("settle")
        c.check(target.stats()["faults_pending"] == 0, name + ": every fault was used")
    print("%-10s %-45s %-4s rc=%3d %6.1f s" % (kind, what, end, r.rc, took))
    if end == OK:
        if command in DUMP_SIZE:
            c.check(r.rc == 0 and os.path.exists(out) and open(out, "rb").read() == MEMORY[:DUMP_SIZE[command]],
                    name + ": the dump equals the target's memory", r)
        elif command == HEAP:
            c.check(r.rc == 0 and open(out).read() == clean, name + ": the report of a clean run", r)
        else:
            c.check(r.rc == 0 and r.out == clean, name + ": the listing of a clean run", r)
    else:
        c.check(r.rc == 255 and r.out.rstrip().endswith(FAILURE_LINE[command]), name + ": fails", r)
        if command in DUMP_SIZE:
            c.check(not os.path.exists(out), name + ": no dump written")
        if command == HEAP:
            c.check(os.path.exists(out) and open(out).read() == "", name + ": an empty report is left")


class PeerStats(DiagPeer):
    def stats(self):
        return json.loads(self.command("stats"))


@contextlib.contextmanager
def serial_target(kind):
    with FakeTarget(kind, loads=[(BASE, path("memory.bin"))], extra=["--block-piece", str(PIECE)]) as target:
        target.command("fs-put /notes.txt 6b6f72766578")
        yield target, ["--" + kind, "%s,921600" % target.pty]


@contextlib.contextmanager
def brelink_peer():
    with PeerStats("brelink", ["--load", "%#x:%s" % (BASE, path("memory.bin")), "--block-piece", str(PIECE),
                               "--services"]) as target:
        target.command("fs-put /notes.txt 6b6f72766578")
        yield target, ["--brelink", target.value]


@contextlib.contextmanager
def diag_peer(option, frontend):
    with PeerStats(frontend, ["--load", "%#x:%s" % (BASE, path("memory.bin"))]) as target:
        target.command("blob heap " + HEAP_BLOB.hex())
        yield target, ["--" + option, target.value]


def clean_run(start, command):
    out = path("clean.out")
    args = {LIST: ("/",), HEAP: (out,)}[command]
    with start() as (_, link):
        r = run(command, *link, *args, timeout=BOUND)
    assert r.rc == 0, r
    return open(out).read() if command == HEAP else r.out


TABLES = [("uart", SERIAL, lambda: serial_target("uart"), LIST),
          ("debuguart", SERIAL, lambda: serial_target("debuguart"), LIST),
          ("debughost", DEBUGHOST, lambda: serial_target("debughost"), LIST),
          ("brelink", BRELINK, brelink_peer, LIST),
          ("diag", DIAG, lambda: diag_peer("diagport", "diag"), HEAP),
          ("chanserver", CHANSERVER, lambda: diag_peer("channelserver", "chanserver"), HEAP)]


def link_kind(kind, table, start, clean_command):
    """One group per link kind: its clean run, then its table."""
    @groups(kind)
    def check_table():
        with open(path("memory.bin"), "wb") as f:
            f.write(MEMORY)
        clean = clean_run(start, clean_command)
        for row in table:
            check_row(kind, start, row, clean)


for entry in TABLES:
    link_kind(*entry)
groups.main(c)
