"""NV item commands end to end: readnv and writenv over the diag port and
the channel server against the simulated peers, and their -8000 failure over
the serial link."""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
sys.path.insert(0, os.path.dirname(__file__))
from korvex_test import Checker, Scratch, run  # noqa: E402
from fake_session import FakeTarget  # noqa: E402
from diag_session import DIAG_LINKS, DiagPeer  # noqa: E402

c = Checker()
scratch = Scratch()
T = scratch.dir
path = scratch.path
write = scratch.write
read = scratch.read


def nv_requests(peer):
    return [q for q in peer.requests() if q["type"] == 13]


for args in (("readnv", "1"), ("readnv", "1", "a", "b"), ("writenv", "1"), ("writenv",)):
    r = run(*args, env={"KORVEX_DEVICE": "uart:/nonexistent/korvex-port,115200"})
    c.check(r.rc == 255 and "Usage:" in r.out and "unknown channel type" not in r.out, "%r: help" % (args,), r)

# ---- serial: the link carries no NV item ------------------------------------------

with FakeTarget("uart") as target:
    link = ["--uart", target.pty + ",921600"]
    not_carried = "nv item 5: --uart does not carry NV items; --diagport and --channelserver do"
    r = run("readnv", *link, "5", path("serial.nv"))
    c.check(r.rc == 255 and r.out.splitlines() == [not_carried, "failed to read nv"]
            and not os.path.exists(path("serial.nv")), "readnv over uart", r)
    write("serial-in.nv", b"\x01\x02")
    r = run("writenv", *link, "5", path("serial-in.nv"))
    c.check(r.rc == 255 and r.out.splitlines() == [not_carried, "failed to write nv"], "writenv over uart", r)
    # The -8000 failure is at info level.
    r = run("readnv", "-d", "e", *link, "5", path("serial.nv"))
    c.check(r.rc == 255 and r.out == "", "readnv over uart at -d e", r)
    packets = [q for q in target.requests() if q["flow"] == 0xFD and q["code"] != 1]
    c.check(packets == [], "no NV request on the serial link: %r" % packets)

# ---- diag port and channel server ------------------------------------------------

for option, frontend in DIAG_LINKS:
    with DiagPeer(frontend) as peer:
        link = ["--" + option, peer.value]
        item = bytes([0x7E, 0x7D, 0x00, 0xFF, 0x12]) * 100   # the diag framing's own bytes
        peer.command("nv 18 " + item.hex())

        # 0x12, 18 and 022 name the same item.
        for text in ("0x12", "18", "022"):
            out = path("%s-%s.nv" % (option, text))
            r = run("readnv", *link, text, out)
            c.check(r.rc == 0 and r.out == "" and read(out) == item, "%s readnv %s" % (option, text), r)

        peer.command("nv 7")
        r = run("readnv", *link, "7", path("empty.nv"))
        c.check(r.rc == 0 and read("empty.nv") == b"", option + " an item of zero bytes gives an empty file", r)

        # A failure leaves an existing output file as it was.
        write("keep.nv", b"keep")
        r = run("readnv", *link, "99", path("keep.nv"))
        c.check(r.rc == 255 and r.out.splitlines() == ["nv item 99: the target answered 1", "failed to read nv"]
                and read("keep.nv") == b"keep", "%s readnv 99 fails" % option, r)
        # Ids that would address another item are refused before the link.
        for text, why in ((str(0x10000 + 18), "a number from 0 to 65535 expected"), ("18x", "a number expected")):
            peer.command("clear")
            r = run("readnv", *link, text, path("keep.nv"))
            c.check(r.rc == 255 and r.out.strip() == "invalid nvid %s, %s" % (text, why)
                    and read("keep.nv") == b"keep" and nv_requests(peer) == [],
                    "%s readnv %s refused" % (option, text), r)
        r = run("readnv", "-d", "e", *link, "99", path("keep.nv"))
        c.check(r.rc == 255 and r.out == "", option + " readnv failure at -d e is silent", r)
        r = run("readnv", *link, "18", path("no/dir/x.nv"))
        c.check(r.rc == 255 and r.out.strip() == "failed to open %s for write: no such file or directory"
                % path("no/dir/x.nv"),
                option + " readnv into a missing folder", r)

        # writenv: the item holds the file's bytes as they stand.
        data = bytes(range(256)) * 8
        write("in.nv", data)
        r = run("writenv", *link, "0x30", path("in.nv"))
        c.check(r.rc == 0 and r.out == "" and bytes.fromhex(peer.command("getnv 48")) == data,
                option + " writenv", r)
        r = run("readnv", *link, "48", path("back.nv"))
        c.check(r.rc == 0 and read("back.nv") == data, option + " writenv then readnv", r)
        write("empty-in.nv", b"")
        peer.command("clear")
        r = run("writenv", *link, "49", path("empty-in.nv"))
        c.check(r.rc == 0 and peer.command("getnv 49") == "" and
                [(q["sub"], q["id"]) for q in nv_requests(peer)] == [(1, 49)],
                option + " writenv of an empty file sends the id alone", r)

        # Local failures and ids that would address another item send nothing.
        cases = [
            (("50", path("absent.nv")), "e", "failed to open %s for read: "
                                             "no such file or directory" % path("absent.nv")),
            (("abc", path("in.nv")), "e", "invalid nvid abc, a number expected"),
            (("0x10012", path("in.nv")), "e", "invalid nvid 0x10012, a number from 0 to 65535 expected"),
        ]
        for args, level, message in cases:
            peer.command("clear")
            r = run("writenv", "-d", level, *link, *args)
            c.check(r.rc == 255 and r.out.strip() == message and nv_requests(peer) == [],
                    "%s writenv %r refused" % (option, args), r)
        # An item larger than the link's 16-bit packet length is refused.
        # So is a device that never ends, read no further than an item holds.
        write("huge.nv", bytes(70000))
        for name in (path("huge.nv"), "/dev/zero"):
            peer.command("clear")
            r = run("writenv", *link, "51", name)
            c.check(r.rc == 255 and r.out.splitlines() == [
                name + " is larger than 65525 bytes, the most an nv item holds", "failed to write nv"]
                    and nv_requests(peer) == [], "%s writenv of %s refused" % (option, name), r)

        # A peer that does not answer.
        peer.command("silence on")
        r = run("writenv", *link, "52", path("in.nv"), timeout=120)
        c.check(r.rc == 255 and r.out.splitlines() == ["nv item 52: no answer from the target within 2000 ms",
                                                       "failed to write nv"], option + " writenv to a silent peer", r)

c.finish()
