"""Remote file-system commands end to end: getfile, putfile, filesize,
rmfile, rename, listdir, listpart, mkdir, rmdir, mkpath and rmpath against
the simulated target over the serial link (flow-0xFD service commands) and
over the diag port and the channel server (type-5 requests)."""
import json
import os
import random
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
sys.path.insert(0, os.path.dirname(__file__))
from korvex_test import Checker, Groups, run  # noqa: E402
from fake_session import FakeTarget  # noqa: E402
from diag_session import DIAG_LINKS, DiagPeer  # noqa: E402

c = Checker()
groups = Groups()


def path(name):
    return groups.path(name)


def write(name, data):
    with open(path(name), "wb") as f:
        f.write(data)
    return path(name)


def same_file(a, b):
    """cmp, the independent judge of equal bytes."""
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def xor(data):
    x = 0
    for b in data:
        x ^= b
    return x


def service_packet(code, args):
    """The 0xAD request on flow 0xFD as the target receives it."""
    body = bytes([0xFD, code]) + args
    return bytes([0xAD, len(body) >> 8, len(body) & 0xFF]) + body + bytes([xor(body)])


def payload(size, seed):
    rnd = random.Random(seed)
    return bytes(rnd.getrandbits(8) for _ in range(size))


# ---- command lines that are refused before any link is made ---------------

@groups("command-lines")
def command_lines():
    for args in (("listpart", "extra"), ("getfile", "/a"), ("putfile", "/a"), ("filesize",), ("rename", "/a"),
                 ("mkdir", "/a", "/b"), ("rmpath",)):
        r = run(*args, env={"KORVEX_DEVICE": "uart:/nonexistent/korvex-port,115200"})
        c.check(r.rc == 255 and "Usage:" in r.out and "unknown channel type" not in r.out,
                "%r: help, -1, no link tried" % (args,), r)

    for word in ("getfile", "filesize", "listdir", "listpart", "mkdir"):
        r = run(word, "--help")
        c.check(r.rc == 0 and "--uart <port,baud>" in r.out and "--cmm" not in r.out, word + " help: live links only", r)

    r = run("getfile", "/a", path("never.bin"))
    c.check(r.rc == 255 and r.out.splitlines() == [
        "no link given: one of --uart, --debuguart, --debughost, --diagport, --channelserver, --brelink, "
        "or KORVEX_DEVICE=type:value", "unknown channel type", "failed to create device channel"]
            and not os.path.exists(path("never.bin")), "getfile without a link", r)


# ---- serial link ------------------------------------------------------------

@groups("uart")
def uart_link():
    with FakeTarget("uart") as target:
        link = ["--uart", target.pty + ",921600"]

        def fs():
            return json.loads(target.command("fs-list"))

        def sent(code):
            """Service requests of `code` the target took in since the last clear."""
            return [q for q in target.requests() if q["flow"] == 0xFD and q["code"] == code]

        # getfile of 20000 bytes: chunks of 8192, progress lines, equal bytes.
        big = payload(20000, 1)
        target.command("fs-put /data/big.bin " + big.hex())
        want = write("big.want", big)
        target.command("clear")
        r = run("getfile", *link, "/data/big.bin", path("big.got"))
        c.check(r.rc == 0 and same_file(path("big.got"), want), "getfile 20000 bytes", r)
        c.check(r.out.splitlines() == ["read remote file, 8192/20000", "read remote file, 16384/20000",
                                       "read remote file, 20000/20000"], "getfile progress lines", r)
        sizes = [int.from_bytes(bytes.fromhex(q["args"][8:12]), "little") for q in sent(13)]
        c.check(sizes == [8192, 8192, 3616], "getfile chunk sizes %r" % sizes)

        # An empty remote file truncates an existing local file.
        target.command("fs-put /data/empty.bin")
        write("was-full.bin", b"old contents")
        r = run("getfile", *link, "/data/empty.bin", path("was-full.bin"))
        c.check(r.rc == 0 and os.path.getsize(path("was-full.bin")) == 0, "getfile of an empty file", r)

        # Failures leave an existing local file as it was.
        write("keep.bin", b"keep me")
        target.command("crc-lie on")
        r = run("getfile", *link, "/data/big.bin", path("keep.bin"))
        target.command("crc-lie off")
        crc = zlib.crc32(big)
        c.check(r.rc == 255 and "get remote file CRC mismatch, /data/big.bin target/0x%08x local/0x%08x"
                % (crc ^ 0xFFFFFFFF, crc) in r.out and r.out.splitlines()[-2:] == [
                    "/data/big.bin: the CRC-32 of the bytes read differs from the target's",
                    "failed to get file from remote, /data/big.bin"]
                and open(path("keep.bin"), "rb").read() == b"keep me",
                "getfile with a CRC mismatch fails and keeps the local file", r)
        for remote, what, why in (("/data", "a directory", "not a regular file (mode 0x41ed)"),
                                  ("/data/none.bin", "a missing file", "the target answered -2")):
            target.command("clear")
            r = run("getfile", *link, remote, path("keep.bin"))
            c.check(r.rc == 255 and r.out.splitlines() == ["%s: %s" % (remote, why),
                                                           "failed to get file from remote, " + remote]
                    and open(path("keep.bin"), "rb").read() == b"keep me", "getfile of " + what, r)
            c.check(sent(13) == [], "getfile of %s reads no chunk" % what)
        r = run("getfile", *link, "/data/empty.bin", path("no/such/dir/x.bin"))
        c.check(r.rc == 255 and r.out.strip() ==
                "failed to open %s for write: no such file or directory" % path("no/such/dir/x.bin"),
                "getfile into a folder that does not exist", r)

        # putfile: the target holds exactly the local bytes.
        up = payload(9000, 2)
        write("up.bin", up)
        r = run("putfile", *link, "/data/up.bin", path("up.bin"))
        c.check(r.rc == 0 and r.out.splitlines() == ["write remote file, 8192/9000", "write remote file, 9000/9000"],
                "putfile 9000 bytes", r)
        c.check(bytes.fromhex(target.command("fs-get /data/up.bin")) == up, "putfile stored the bytes")
        write("empty.bin", b"")
        target.command("clear")
        r = run("putfile", *link, "/data/new-empty.bin", path("empty.bin"))
        c.check(r.rc == 0 and r.out == "" and sent(14) == [] and "/data/new-empty.bin" not in fs()["files"],
                "putfile of an empty file sends nothing", r)
        target.command("clear")
        r = run("putfile", *link, "/data/x.bin", path("absent.bin"))
        c.check(r.rc == 255 and r.out.strip() == "failed to open %s for read: "
                                                 "no such file or directory" % path("absent.bin") and sent(14) == [],
                "putfile of a missing local file", r)
        r = run("putfile", *link, "/nodir/x.bin", path("up.bin"))
        c.check(r.rc == 255 and r.out.splitlines() == [
            "/nodir/x.bin: the target answered -1, writing 8192 bytes at offset 0",
            "failed to put file to remote, /nodir/x.bin"], "putfile refused by the target", r)

        # filesize: CRC-32 as zlib computes it.
        r = run("filesize", *link, "/data/up.bin")
        c.check(r.rc == 0 and r.out.strip() == "/data/up.bin mode/0x81a4 size/9000 crc/0x%08x" % zlib.crc32(up),
                "filesize line", r)
        r = run("filesize", *link, "/data/none")
        c.check(r.rc == 255 and r.out.splitlines() == ["/data/none: the target answered -2",
                                                       "failed to get target file info, /data/none"],
                "filesize of nothing", r)

        # Single-path operations and rename: the message names the path (after
        # the target's status), the target's file system shows the effect.
        target.command("fs-put /w/f.txt 41")
        cases = [
            (("mkdir", "/w/d"), True, lambda s: "/w/d" in s["dirs"]),
            (("mkdir", "/w/d"), "failed to create remote directory, /w/d", None),
            (("mkdir", "/x/y"), "failed to create remote directory, /x/y", None),
            (("mkpath", "/w/p/q/r"), True, lambda s: {"/w/p", "/w/p/q", "/w/p/q/r"} <= set(s["dirs"])),
            (("mkpath", "/w/f.txt/z"), "failed to create remote directory recursive, /w/f.txt/z", None),
            (("rmdir", "/w/p"), "failed to delete remote directory, /w/p", None),
            (("rmdir", "/w/d"), True, lambda s: "/w/d" not in s["dirs"]),
            (("rmpath", "/w/p"), True, lambda s: not any(d.startswith("/w/p") for d in s["dirs"])),
            (("rmpath", "/w/p"), "failed to delete remote directory recursive, /w/p", None),
            (("rename", "/w/f.txt", "/w/g.txt"), True, lambda s: "/w/g.txt" in s["files"] and "/w/f.txt" not in s["files"]),
            (("rename", "/w/f.txt", "/w/h.txt"), "failed to rename remote, from /w/f.txt to /w/h.txt", None),
            (("rmfile", "/w/g.txt"), True, lambda s: "/w/g.txt" not in s["files"]),
            (("rmfile", "/w/g.txt"), "failed to delete remote file, /w/g.txt", None),
        ]
        for args, outcome, effect in cases:
            r = run(args[0], *link, *args[1:])
            if outcome is True:
                c.check(r.rc == 0 and r.out == "" and effect(fs()), "%r succeeds silently" % (args,), r)
                continue
            want = ["%s: the target answered -1" % " to ".join(args[1:]), outcome]
            c.check(r.rc == 255 and r.out.splitlines() == want, "%r fails" % (args,), r)
            # The failures are errors: still printed at -d e.
            r = run(args[0], "-d", "e", *link, *args[1:])
            c.check(r.rc == 255 and r.out.splitlines() == want, "%r fails at -d e" % (args,), r)

        # A non-ASCII path reaches the target as its UTF-8 bytes.
        target.command("received clear")
        r = run("mkdir", *link, "/w/données")
        received = json.loads(target.command("received"))
        want_packet = service_packet(17, "/w/données".encode() + b"\0").hex()
        c.check(r.rc == 0 and want_packet in received and "/w/données" in fs()["dirs"], "UTF-8 path on the wire", r)

        # listdir: the target's order, files with their size, directories with a slash.
        target.command("fs-put /l/a.txt " + bytes(1234).hex())
        r = run("mkdir", *link, "/l/log")
        r = run("listdir", *link, "/l")
        c.check(r.rc == 0 and r.out.splitlines() == [" " * 9 + "log/", "    1234 a.txt"], "listdir lines", r)
        r = run("mkdir", *link, "/e")
        r = run("listdir", *link, "/e")
        c.check(r.rc == 0 and r.out.strip() == "remote directory is empty, /e", "listdir of an empty directory", r)
        r = run("listdir", *link, "/none")
        c.check(r.rc == 255 and r.out.splitlines() == ["/none: the target answered -1",
                                                       "failed to list directory, /none"], "listdir of nothing", r)

        # listpart.
        r = run("listpart", *link)
        c.check(r.rc == 0 and r.out.splitlines() == [
            "               / f_bsize/4096 f_blocks/1024 f_bfree/512 f_bavail/500 f_flag/0",
            "           /data f_bsize/512 f_blocks/256 f_bfree/128 f_bavail/100 f_flag/1"], "listpart lines", r)

        # Success output and the listing failures are at info level.
        for args, rc in ((("filesize", "/data/up.bin"), 0), (("listdir", "/l"), 0), (("listpart",), 0),
                         (("listdir", "/none"), 255)):
            for level in ("e", "w"):
                r = run(args[0], "-d", level, *link, *args[1:])
                c.check(r.rc == rc and r.out == "", "%r at -d %s prints nothing" % (args, level), r)
        target.command("partitions nak")
        for level, out in (("i", ["partitions: the target does not serve this request", "failed to list partition"]),
                           ("e", [])):
            r = run("listpart", "-d", level, *link)
            c.check(r.rc == 255 and r.out.splitlines() == out, "listpart refused by the target at -d " + level, r)


# The debug UARTs carry the same commands (escaped bytes in the data).
@groups("debuguart")
def debuguart_link():
    with FakeTarget("debuguart") as target:
        link = ["--debuguart", target.pty + ",921600"]
        data = bytes([0x11, 0x13, 0x5C, 0xAD]) * 3000
        write("esc.bin", data)
        r = run("putfile", *link, "/esc.bin", path("esc.bin"))
        c.check(r.rc == 0 and bytes.fromhex(target.command("fs-get /esc.bin")) == data, "debuguart putfile", r)
        r = run("getfile", *link, "/esc.bin", path("esc.got"))
        c.check(r.rc == 0 and same_file(path("esc.got"), path("esc.bin")), "debuguart getfile", r)


# ---- diag port and channel server --------------------------------------------

def diag_link(option, frontend):
    """The file commands over one diag link kind."""
    @groups(option)
    def check_link():
        with DiagPeer(frontend) as peer:
            link = ["--" + option, peer.value]
            data = payload(5000, 3)
            write("diag.bin", data)
            r = run("putfile", *link, "/data/d.bin", path("diag.bin"))
            c.check(r.rc == 0 and r.out.splitlines() == ["write remote file, 2048/5000", "write remote file, 4096/5000",
                                                         "write remote file, 5000/5000"], option + " putfile", r)
            c.check(bytes.fromhex(peer.command("getfile /data/d.bin")) == data, option + " putfile stored the bytes")
            peer.command("clear")
            r = run("getfile", *link, "/data/d.bin", path("diag.got"))
            c.check(r.rc == 0 and same_file(path("diag.got"), path("diag.bin")) and len(r.out.splitlines()) == 3,
                    option + " getfile", r)
            chunks = [q["size"] for q in peer.requests() if q.get("sub") == 0x4A]
            c.check(chunks == [2048, 2048, 904], option + " getfile chunks %r" % chunks)
            r = run("getfile", *link, "/data", path("diag.dir"))
            c.check(r.rc == 255 and r.out.splitlines() == ["/data: not a regular file (mode 0x41ed)",
                                                           "failed to get file from remote, /data"]
                    and not os.path.exists(path("diag.dir")), option + " getfile of a directory", r)
            r = run("filesize", *link, "/data/d.bin")
            c.check(r.rc == 0 and r.out.strip() == "/data/d.bin mode/0x81a4 size/5000 crc/0x%08x" % zlib.crc32(data),
                    option + " filesize", r)
            for args, ok in ((("mkpath", "/data/x/y"), True), (("rename", "/data/d.bin", "/data/x/e.bin"), True),
                             (("rmdir", "/data/x"), False), (("rmfile", "/data/x/e.bin"), True),
                             (("rmdir", "/data/x/y"), True), (("mkdir", "/data/x/z"), True),
                             (("rmpath", "/data/x"), True), (("rmfile", "/data/x/e.bin"), False)):
                r = run(args[0], *link, *args[1:])
                c.check((r.rc == 0 and r.out == "") if ok else (r.rc == 255 and r.out.strip() != ""),
                        "%s %r" % (option, args), r)
            peer.command("file /data/logs/a.txt " + bytes(1234).hex())
            r = run("listdir", *link, "/data")
            c.check(r.rc == 0 and r.out.splitlines() == [" " * 9 + "logs/"], option + " listdir after rmpath", r)
            r = run("listdir", *link, "/data/logs")
            c.check(r.rc == 0 and r.out.splitlines() == ["    1234 a.txt"], option + " listdir of files", r)
            r = run("listpart", *link)
            c.check(r.rc == 0 and r.out.splitlines() == [
                "               / f_bsize/4096 f_blocks/1000 f_bfree/600 f_bavail/600 f_flag/0",
                "          /modem f_bsize/512 f_blocks/64 f_bfree/10 f_bavail/10 f_flag/1"], option + " listpart", r)
            # The same link through the environment.
            r = run("listdir", "/data/logs", env={"KORVEX_DEVICE": "%s:%s" % (option, peer.value)})
            c.check(r.rc == 0 and r.out.splitlines() == ["    1234 a.txt"], option + " by KORVEX_DEVICE", r)
            peer.command("silence on")
            r = run("rmfile", *link, "/data/logs/a.txt", timeout=120)
            c.check(r.rc == 255 and r.out.splitlines() == ["/data/logs/a.txt: no answer from the target within 2000 ms",
                                                           "failed to delete remote file, /data/logs/a.txt"],
                    option + " silent peer", r)


for option, frontend in DIAG_LINKS:
    diag_link(option, frontend)


groups.main(c)

