"""Remote system commands end to end: ping, panic, reboot, rebootdnld,
shutdown and profilesmode against the simulated target over the serial
kinds, the diag port and the channel server: the exact requests the target
receives and the exit codes."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
sys.path.insert(0, os.path.dirname(__file__))
from korvex_test import Checker, Groups, run  # noqa: E402
from fake_session import FakeTarget  # noqa: E402
from diag_session import DIAG_LINKS, DiagPeer  # noqa: E402

c = Checker()
groups = Groups()


def xor(data):
    x = 0
    for b in data:
        x ^= b
    return x


def service_packet(code, args=b""):
    """The 0xAD request on flow 0xFD, checksum computed here."""
    body = bytes([0xFD, code]) + args
    return bytes([0xAD, len(body) >> 8, len(body) & 0xFF]) + body + bytes([xor(body)])


PING = service_packet(1, b"\0\0")


def commands(peer, expect=0):
    """The peer's type-5 and type-13 requests (not the channel server's
    login and registration); waits until `expect` of them have arrived, as
    the peer may read a request after a command that does not wait for it
    has ended."""
    for _ in range(100):
        got = [q for q in peer.requests() if q["type"] in (5, 13)]
        if len(got) >= expect:
            return got
        time.sleep(0.1)
    return got


# ---- refused command lines ------------------------------------------------------

@groups("command-lines")
def command_lines():
    for args in (("ping", "extra"), ("panic", "x"), ("reboot", "1"), ("rebootdnld", "a"), ("shutdown", "now"),
                 ("profilesmode",), ("profilesmode", "1", "2")):
        r = run(*args, env={"KORVEX_DEVICE": "uart:/nonexistent/korvex-port,115200"})
        c.check(r.rc == 255 and "Usage:" in r.out and "unknown channel type" not in r.out,
                "%r: help, -1, before any link" % (args,), r)
    r = run("profilesmode", "--help")
    c.check(r.rc == 0 and "profile mode, 0/normal, 1/stop on full" in r.out and "set profile mode" in r.out,
            "profilesmode help", r)


# ---- serial: the request bytes --------------------------------------------------

@groups("uart")
def uart_link():
    with FakeTarget("uart") as target:
        link = ["--uart", target.pty + ",921600"]

        def received_after(args):
            target.command("received clear")
            r = run(args[0], *link, *args[1:])
            target.command("sync")
            return r, [bytes.fromhex(p) for p in json.loads(target.command("received"))]

        # ping: the handshake is itself a ping, so at least two go out.
        r, got = received_after(("ping",))
        c.check(r.rc == 0 and r.out == "" and got.count(PING) >= 2 and set(got) == {PING}, "uart ping", r)

        cases = [
            (("panic",), service_packet(2)),
            (("reboot",), service_packet(3, b"\0\0")),
            (("rebootdnld",), service_packet(3, b"DR")),
            (("shutdown",), service_packet(3, b"FO")),
            (("profilesmode", "1"), service_packet(29, b"\x01\x00")),
            (("profilesmode", "0"), service_packet(29, b"\x00\x00")),
            (("profilesmode", "257"), service_packet(29, b"\x01\x00")),   # the low byte travels
        ]
        for args, want in cases:
            r, got = received_after(args)
            others = [p for p in got if p != PING]
            c.check(r.rc == 0 and r.out == "" and others == [want],
                    "%r sends %s, got %r" % (args, want.hex(), [p.hex() for p in others]), r)
        # A mode that is no decimal number is refused before the link: never sent as 0.
        for mode in ("x", "0x1", "1.0", "4294967296"):
            r, got = received_after(("profilesmode", mode))
            c.check(r.rc == 255 and r.out.startswith("invalid mode %s, " % mode) and len(r.out.splitlines()) == 1
                    and got == [], "profilesmode %s refused, nothing sent" % mode, r)

        # On the uart link the handshake itself needs an answer.
        target.command("silence on")
        r = run("reboot", *link, timeout=120)
        c.check(r.rc == 255 and r.out.splitlines() == ["%s: no answer from the target after 5 tries" % target.pty,
                                                       "failed to create device channel"],
                "a silent uart target fails the handshake", r)
        target.command("silence off")


@groups("debuguart")
def debuguart_link():
    with FakeTarget("debuguart") as target:
        link = ["--debuguart", target.pty + ",921600"]
        r = run("ping", *link)
        c.check(r.rc == 0 and r.out == "", "debuguart ping", r)
        target.command("ping-echo off")
        for level, out in (("i", ""), ("e", "")):
            r = run("ping", "-d", level, *link)
            c.check(r.rc == 255 and r.out == out, "a refused ping fails silently at -d " + level, r)
        target.command("ping-echo on")
        r = run("shutdown", *link)
        c.check(r.rc == 0 and json.loads(target.command("syslog"))[-1] == {"code": 3, "args": "464f"},
                "debuguart shutdown", r)


@groups("debughost")
def debughost_link():
    with FakeTarget("debughost") as target:
        link = ["--debughost", target.pty + ",921600"]
        target.command("clear")
        for level in ("i", "e"):
            r = run("ping", "-d", level, *link)
            c.check(r.rc == 255 and r.out == "", "debughost ping fails without a message at -d " + level, r)
        pings = [q for q in target.requests() if q["flow"] == 0xFD]
        c.check(pings == [], "debughost ping sends nothing: %r" % pings)
        r = run("profilesmode", *link, "1")
        c.check(r.rc == 0 and json.loads(target.command("syslog"))[-1] == {"code": 29, "args": "0100"},
                "debughost profilesmode", r)


# ---- diag port and channel server ----------------------------------------------

def diag_link(option, frontend):
    """The system commands over one diag link kind."""
    @groups(option)
    def check_group():
        with DiagPeer(frontend) as peer:
            link = ["--" + option, peer.value]
            for word in ("ping", "profilesmode"):
                peer.command("clear")
                r = run(word, *link, *(["1"] if word == "profilesmode" else []))
                c.check(r.rc == 255 and r.out == "" and commands(peer) == [],
                        "%s %s: -1 without a request" % (option, word), r)
            for word, name, sub in (("panic", "panic", 4), ("reboot", "reboot", 0x41), ("rebootdnld", "rebootdnld", 0x42),
                                    ("shutdown", "shutdown", 0x40)):
                peer.command("clear")
                r = run(word, *link)
                got = commands(peer, 1)
                c.check(r.rc == 0 and r.out == "" and peer.command("system").split(",")[-1] == name
                        and [(q["type"], q["sub"], q["len"]) for q in got] == [(5, sub, 8)],
                        "%s %s: %r" % (option, word, got), r)
            # Nothing is awaited: a peer that answers nothing does not matter.
            peer.command("silence on")
            r = run("reboot", *link)
            c.check(r.rc == 0 and r.out == "", option + " reboot to a silent peer", r)


for option, frontend in DIAG_LINKS:
    diag_link(option, frontend)


groups.main(c)
