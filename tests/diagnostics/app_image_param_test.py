"""App-image parameter commands end to end: flashimgget, flashimgset,
fileimgget and fileimgset over the serial link (the exact value bytes the
target stores) and over the diag port and the channel server."""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
sys.path.insert(0, os.path.dirname(__file__))
from korvex_test import Checker, Groups, run  # noqa: E402
from fake_session import FakeTarget  # noqa: E402
from diag_session import DIAG_LINKS, DiagPeer  # noqa: E402

c = Checker()
groups = Groups()
KINDS = (("flash", "flashimgget", "flashimgset", 22, 23), ("file", "fileimgget", "fileimgset", 24, 25))


# ---- command lines ---------------------------------------------------------------

@groups("command-lines")
def command_lines():
    for word in ("flashimgget", "fileimgget", "flashimgset", "fileimgset"):
        for extra in ((), ("1", "2")):
            r = run(word, *extra, env={"KORVEX_DEVICE": "uart:/nonexistent/korvex-port,115200"})
            c.check(r.rc == 255 and "Usage:" in r.out and "unknown channel type" not in r.out,
                    "%s with %d ids: help" % (word, len(extra)), r)
        which = "file" if word.startswith("file") else "flash"
        entry = "get_param" if word.endswith("get") else "set_param"
        r = run(word, "--help")
        c.check(r.rc == 0 and ("This will call %s of %s appimg. The supported ID and\nparameter value size depends on "
                               "running appimg" % (entry, which)) in r.out, word + " help paragraph", r)
    for args in (("flashimgget", "--str"), ("fileimgset", "--int"), ("flashimgset", "-b")):
        r = run(*args)
        c.check(r.rc == 1 and "Missing value" in r.err, "%r without a value is a parser error" % (args,), r)


# ---- serial ------------------------------------------------------------------------

@groups("uart")
def uart_link():
    with FakeTarget("uart") as target:
        link = ["--uart", target.pty + ",921600"]

        def requests_of(code):
            return [q["args"] for q in target.requests() if q["flow"] == 0xFD and q["code"] == code]

        for which, get, put, get_code, set_code in KINDS:
            # What set sends: the stored value bytes.
            sets = [
                (("--bin", "123"), "0123"),
                (("--bin", "de ad be ef"), "deadbeef"),
                (("--str", "abc"), "616263"),
                (("--int", "0x1234"), "34120000"),
                (("--int", "1", "--str", "abc"), "01000000"),   # --int wins in set
                (("--str", "xy", "--bin", "01"), "7879"),
            ]
            for opts, want in sets:
                r = run(put, *link, *opts, "0x20")
                got = target.command("param-get %s 0x20" % which)
                c.check(r.rc == 0 and r.out == "" and got == want, "%s %r stores %s, got %s" % (put, opts, want, got), r)

            # What get asks for and prints.
            target.command("param %s 0x10 2a000000" % which)
            target.command("param %s 0x11 ffffffff" % which)
            target.command("param %s 0x12 6b6f7276657800ff" % which)     # "korvex", NUL, garbage
            target.command("param %s 0x13 6869" % which)
            gets = [
                ((), "0x10", 4, "0x10: 42/0x2a"),
                (("--int",), "16", 4, "0x10: 42/0x2a"),
                ((), "0x11", 4, "0x11: -1/0xffffffff"),
                (("--str", "8"), "0x12", 8, "0x12: korvex"),
                (("--str", "16", "--bin", "4"), "0x12", 16, "0x12: korvex"),    # --str wins in get
                (("--int", "--bin", "4"), "0x12", 4, "0x12: 6b 6f 72 76"),
                (("-b", "0x3"), "0x12", 3, "0x12: 6b 6f 72"),
                (("--str", "2"), "0x13", 2, "0x13: hi"),                        # no NUL: all bytes
            ]
            for opts, ident, size, line in gets:
                target.command("clear")
                r = run(get, *link, *opts, ident)
                asked = [int.from_bytes(bytes.fromhex(a[:4]), "little") for a in requests_of(get_code)]
                c.check(r.rc == 0 and r.out.strip() == line and asked == [size],
                        "%s %r %s asks %d and prints %r" % (get, opts, ident, size, line), r)

            # The binary form reads back into --bin unchanged.
            r = run(get, *link, "--bin", "4", "0x11")
            printed = r.out.strip().split(": ", 1)[1]
            r = run(put, *link, "--bin", printed, "0x14")
            c.check(r.rc == 0 and target.command("param-get %s 0x14" % which) == "ffffffff", get + " output back to set", r)

            r = run(get, *link, "--bin", "0", "0x10")
            c.check(r.rc == 0 and r.out == "0x10: \n", get + " empty binary value", r)

            # Failures of the target are at info level.
            target.command("clear")
            r = run(get, *link, "0x99")
            c.check(r.rc == 255 and r.out.splitlines() == ["parameter 0x99: the target answered -1",
                                                           "failed to call get_param from appimg"],
                    get + " 0x99 fails", r)
            r = run(get, "-d", "e", *link, "0x99")
            c.check(r.rc == 255 and r.out == "", get + " 0x99 fails silently at -d e", r)
            # Arguments that would ask for or set something else are refused
            # by name before the link is made, at error level.
            refused = [
                ((get, "--str", "70000", "0x12"), "invalid --str 70000, a number from 0 to 65535 expected"),
                ((get, "--bin", "4k", "0x12"), "invalid --bin 4k, a number expected"),
                ((get, "0x1g"), "invalid parameter ID 0x1g, a number expected"),
                ((put, "--int", "-1", "0x20"), "invalid --int -1, a number expected"),
                ((put, "--int", "0x100000000", "0x20"), "invalid --int 0x100000000, a 32-bit number expected"),
                ((put, "--bin", "zz", "0x20"), "invalid --bin zz, hexadecimal bytes expected"),
                ((put, "--bin", "", "0x20"), "invalid --bin , hexadecimal bytes expected"),
                ((put, "--int", "5", "abc"), "invalid parameter ID abc, a number expected"),
            ]
            for args, message in refused:
                target.command("clear")
                r = run(args[0], "-d", "e", *link, *args[1:])
                c.check(r.rc == 255 and r.out.strip() == message and target.requests() == [],
                        "%r refused before the link" % (args,), r)

            # A set without a value makes the connection, then refuses.
            target.command("clear")
            r = run(put, *link, "0x20")
            c.check(r.rc == 255 and r.out.splitlines() == ["missing option --int, --str or --bin",
                                                           "parameter value is not provided"]
                    and requests_of(set_code) == []
                    and requests_of(1) != [], put + " without a value: handshake, nothing set", r)


# ---- diag port and channel server --------------------------------------------------

def diag_link(option, frontend):
    """The parameter commands over one diag link kind."""
    @groups(option)
    def check_group():
        with DiagPeer(frontend) as peer:
            link = ["--" + option, peer.value]
            for which, get, put, _, _ in KINDS:
                r = run(put, *link, "--str", "diag value", "0x40")
                c.check(r.rc == 0, "%s %s" % (option, put), r)
                r = run(get, *link, "--str", "32", "0x40")
                c.check(r.rc == 0 and r.out.strip() == "0x40: diag value", "%s %s string back" % (option, get), r)
                # The diag target answers with the length it likes.
                peer.command("param %s 0x41 2a00" % which)
                r = run(get, *link, "0x41")
                c.check(r.rc == 0 and r.out.strip() == "0x41: 42/0x2a", "%s %s short integer" % (option, get), r)
                # The largest value whose request length fits 16 bits, and one more.
                r = run(put, *link, "--str", "v" * 65521, "0x44")
                r2 = run(get, *link, "--bin", "3", "0x44")
                c.check(r.rc == 0 and r2.out.startswith("0x44: 76 76 76"), "%s %s of 65521 bytes" % (option, put), r)
                peer.command("clear")
                r = run(put, *link, "--str", "w" * 65522, "0x44")
                sets = [q for q in peer.requests() if q.get("sub") in (0x55, 0x57)]
                c.check(r.rc == 255 and r.out.splitlines() == [
                    "parameter 0x44: a value of 65522 bytes, at most 65521 fit a request",
                    "failed to call set_param from appimg"] and sets == [],
                        "%s %s of 65522 bytes refused" % (option, put), r)
                r = run(get, *link, "0x43")
                c.check(r.rc == 255 and r.out.splitlines() == ["parameter 0x43: the target answered -1",
                                                               "failed to call get_param from appimg"],
                        "%s %s refused by the target" % (option, get), r)


for option, frontend in DIAG_LINKS:
    diag_link(option, frontend)


groups.main(c)
