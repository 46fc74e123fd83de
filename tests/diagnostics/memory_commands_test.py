"""memdump and memwrite end to end: over every serial kind against the
simulated target, through KORVEX_DEVICE, and over the offline image of a
TRACE32 script; link failures and refused sizes."""
import json
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
sys.path.insert(0, os.path.dirname(__file__))
from korvex_test import BUILD_DIR, Checker, Groups, run  # noqa: E402
from fake_session import FakeTarget  # noqa: E402

c = Checker()
groups = Groups()
BASE = 0x80000000


def path(name):
    return groups.path(name)


def same_file(a, b):
    """cmp, the independent judge of equal bytes."""
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def escape_heavy(size, seed):
    """Memory full of the bytes the debug UARTs escape."""
    rnd = random.Random(seed)
    return bytes(rnd.choice((0x11, 0x13, 0x5C, 0x11, 0x13, 0x5C, rnd.randrange(256))) for _ in range(size))


def host_packet(flow, payload):
    """0xAD packet: big-endian length, flow, payload, xor of flow and payload."""
    body = bytes([flow]) + payload
    x = 0
    for b in body:
        x ^= b
    return bytes([0xAD, len(body) >> 8, len(body) & 0xFF]) + body + bytes([x])


def lod_words(text):
    """(address line, words, checksum line)."""
    lines = [line for line in text.split("\n") if line]
    return lines[0], [int(w, 16) for w in lines[1:-1]], lines[-1]


# ---- help: link options after -d, before the command's own ----------------

@groups("help")
def help_lines():
    for word, own in (("memdump", "--lod"), ("memwrite", None)):
        r = run(word, "--help")
        names = [line.split()[0].rstrip(",") if line.strip().startswith("--") else line.split()[1]
                 for line in r.out.splitlines() if line.strip().startswith("-") and "--" in line]
        want = ["--help", "--help-all", "--version", "--debug", "--uart", "--debughost", "--debuguart", "--brelink",
                "--diagport", "--channelserver", "--cmm", "--mips"] + ([own] if own else [])
        c.check(r.rc == 0 and names == want, "%s option order %r" % (word, names), r)


# ---- memdump over every serial kind ----------------------------------------

SIZES = {"uart": 0x20000, "debuguart": 0x20000, "debughost": 0x4000}


def serial_kind(kind, size):
    """memdump and memwrite over one serial kind."""
    @groups(kind)
    def check_kind():
        image = escape_heavy(0x20200, kind)
        with open(path(kind + ".mem"), "wb") as f:
            f.write(image)
        with open(path(kind + ".want"), "wb") as f:
            f.write(image[0x100:0x100 + size])
        with FakeTarget(kind, loads=[(BASE, path(kind + ".mem"))]) as target:
            link = "%s,921600" % target.pty
            out = path(kind + ".bin")
            r = run("memdump", "--" + kind, link, hex(BASE + 0x100), hex(size), out)
            c.check(r.rc == 0 and r.out == "", kind + ": memdump succeeds silently", r)
            c.check(os.path.exists(out) and same_file(out, path(kind + ".want")), kind + ": dump equals target memory")

            # Through the environment, with the progress lines at debug level.
            out_env = path(kind + ".env.bin")
            r = run("memdump", "-d", "d", hex(BASE + 0x100), hex(size), out_env,
                    env={"KORVEX_DEVICE": "%s:%s" % (kind, link)})
            c.check(r.rc == 0 and os.path.exists(out_env) and same_file(out_env, path(kind + ".want")),
                    kind + ": KORVEX_DEVICE dump equals target memory", r)
            first = "dump at 0x%08x 0x0/0x%x" % (BASE + 0x100, size)
            last = "dump at 0x%08x 0x%x/0x%x" % (BASE + 0x100, size, size)
            lines = r.out.splitlines()
            c.check(lines[:1] == [first] and lines[-1:] == [last], kind + ": progress lines", r)

            # lod: no parameter lines, one packet at the address, lower case.
            out_lod = path(kind + ".lod")
            r = run("memdump", "--lod", "--" + kind, link, hex(BASE + 0x40), "0x20", out_lod)
            if c.check(r.rc == 0 and os.path.exists(out_lod), kind + ": memdump --lod", r):
                head, words, tail = lod_words(open(out_lod).read())
                want = [int.from_bytes(image[0x40 + i:0x44 + i], "little") for i in range(0, 0x20, 4)]
                c.check(head == "@80000040" and words == want, kind + ": lod packet holds the words")
                c.check(tail == "#checksum=%08x" % (sum(want) & 0xFFFFFFFF), kind + ": lod checksum line " + tail)
                c.check("#$" not in open(out_lod).read() and open(out_lod).read() == open(out_lod).read().lower(),
                        kind + ": lod without parameters, lower case")

            # Misaligned address or size: refused by the connection, no memory traffic.
            target.command("clear")
            for address, count in ((BASE + 2, 0x10), (BASE, 0x11)):
                out_bad = path(kind + ".bad")
                r = run("memdump", "--" + kind, link, hex(address), hex(count), out_bad)
                c.check(r.rc == 255 and "dump failed at 0x%08x/0x%x arrived 0x0" % (address, count) in r.out
                        and r.out.rstrip().endswith("failed to dump memory") and not os.path.exists(out_bad),
                        kind + ": misaligned dump refused", r)
            memory = [q for q in target.requests() if q["flow"] != 0xFD and q["code"] != 4]
            c.check(memory == [], kind + ": nothing but the handshake reached the target: %r" % memory)

            # memwrite of each width: the target's request and its memory.
            cases = [("w8", BASE + 0x1001, "0xA5", 0x80, 1, bytes([0xA5])),
                     ("w16", BASE + 0x1002, "0x2345", 0x81, 2, bytes([0x45, 0x23])),
                     ("w32", BASE + 0x1004, "0x11135C5C", 0x82, 4, bytes([0x5C, 0x5C, 0x13, 0x11])),
                     ("w32", BASE + 0x1008, "4294967295", 0x82, 4, bytes([0xFF] * 4)),
                     ("w8", BASE + 0x100D, "255", 0x80, 1, bytes([0xFF])),
                     ("w16", BASE + 0x100E, "65535", 0x81, 2, bytes([0xFF, 0xFF]))]
            flow = 0xFF if kind == "debughost" else 0xFE
            for wtype, address, value, code, length, stored in cases:
                target.command("clear")
                target.command("received clear")
                r = run("memwrite", "--" + kind, link, wtype, hex(address), value)
                c.check(r.rc == 0 and r.out.strip() == "write ok", "%s: memwrite %s" % (kind, wtype), r)
                target.command("sync")
                packet = host_packet(flow, bytes([code]) + address.to_bytes(4, "little") + stored)
                got = json.loads(target.command("received"))
                c.check(got[-1:] == [packet.hex()], "%s: %s bytes %s, got %r" % (kind, wtype, packet.hex(), got))
                writes = [q for q in target.requests() if q["code"] & 0x80 and q["code"] != 0x84]
                c.check(writes == [{"flow": 0xFF if kind == "debughost" else 0xFE, "code": code, "addr": address,
                                    "len": length}], "%s: %s request %r" % (kind, wtype, writes))
                c.check(target.peek(address, length) == stored, "%s: %s stored" % (kind, wtype))

            # A type other than the three widths, or a value past its width,
            # is refused whole: neither a wider write nor a cut value.
            target.command("clear")
            before = target.peek(BASE + 0x1000, 16)
            for args, message in ((("w32", "0x80000000", "0x100000000"), "invalid value=0x100000000"),
                                  (("w32", "0x8000zz00", "1"), "invalid address=0x8000zz00"),
                                  (("w8", "0x80000000", "1O"), "invalid value=1O"),
                                  (("xyz", "0x80001000", "0x55"), "invalid type=xyz, w8, w16 or w32 expected"),
                                  (("w64", "0x80001000", "0x55"), "invalid type=w64, w8, w16 or w32 expected"),
                                  (("W8", "0x80001001", "0x55"), "invalid type=W8, w8, w16 or w32 expected"),
                                  (("w 8", "0x80001001", "0x55"), "invalid type=w 8, w8, w16 or w32 expected"),
                                  (("", "0x80001000", "0x55"), "invalid type=, w8, w16 or w32 expected"),
                                  (("w8", "0x80001001", "300"), "invalid value=300, a number from 0 to 255 expected"),
                                  (("w8", "0x80001001", "0x100"),
                                   "invalid value=0x100, a number from 0 to 255 expected"),
                                  (("w16", "0x80001002", "0x123456"),
                                   "invalid value=0x123456, a number from 0 to 65535 expected"),
                                  (("w16", "0x80001002", "65536"),
                                   "invalid value=65536, a number from 0 to 65535 expected")):
                r = run("memwrite", "--" + kind, link, *args)
                c.check(r.rc == 255 and r.out.strip() == message, "%s: %s" % (kind, message), r)
            c.check(target.peek(BASE + 0x1000, 16) == before, kind + ": refused writes leave the memory as it was")
            r = run("memwrite", "--" + kind, link, "w32", "0x80000002", "1")
            c.check(r.rc == 255 and r.out.strip() == "write failed", kind + ": misaligned w32 fails", r)
            target.command("sync")
            writes = [q for q in target.requests() if q["code"] & 0x80 and q["code"] != 0x84]
            c.check(writes == [], kind + ": refused writes send nothing: %r" % writes)


for kind, size in SIZES.items():
    serial_kind(kind, size)


# memwrite's own number rules: 0X is hexadecimal, a leading 0 is decimal.
@groups("numbers")
def numbers():
    with FakeTarget("uart") as target:
        link = "%s,115200" % target.pty
        for text, address in (("0X10", 0x10), ("010", 10), ("16", 16)):
            target.command("clear")
            r = run("memwrite", "--uart", link, "w8", text, "1")
            target.command("sync")
            writes = [q["addr"] for q in target.requests() if q["code"] == 0x80]
            c.check(r.rc == 0 and writes == [address], "memwrite address %s is %d" % (text, address), r)

        # memdump's numbers are C base 0.
        for text in ("0x80000000", "2147483648", "020000000000"):
            target.command("clear")
            run("memdump", "--uart", link, text, "4", path("n.bin"))
            reads = [q["addr"] for q in target.requests() if q["code"] in (3, 11)]
            c.check(reads == [BASE], "memdump address %s reads 0x80000000: %r" % (text, reads))


# ---- failures of the link -------------------------------------------------

@groups("link-failures")
def link_failures():
    r = run("memdump", "--uart", "/nonexistent/korvex-port,115200", "0", "4", path("x.bin"))
    c.check(r.rc == 255 and r.out.splitlines() == [
        "failed to open /nonexistent/korvex-port for read and write: no such file or directory",
        "failed to open port: /nonexistent/korvex-port", "unknown channel type",
        "failed to create device channel"], "missing port", r)
    # Each malformed KORVEX_DEVICE says what is wrong before the factory's words.
    types = "type:value expected with a type of uart, debuguart, debughost, diagport, channelserver, brelink, cmm"
    baud = "port,baud expected: the baud rate is no decimal number above 0"
    for env, why in (("uart:/dev/null", "invalid KORVEX_DEVICE uart:/dev/null, port,baud expected: "
                                        "the baud rate is missing"),
                     ("uart:/dev/null,0", "invalid KORVEX_DEVICE uart:/dev/null,0, " + baud),
                     ("uart:/dev/null,fast", "invalid KORVEX_DEVICE uart:/dev/null,fast, " + baud),
                     ("Uart:/dev/null,9600", "invalid KORVEX_DEVICE Uart:/dev/null,9600, " + types),
                     ("bogus", "invalid KORVEX_DEVICE bogus, " + types),
                     ("", "no link given: one of --uart, --debuguart, --debughost, --diagport, --channelserver, "
                          "--brelink, --cmm, or KORVEX_DEVICE=type:value")):
        r = run("memdump", "0", "4", path("x.bin"), env={"KORVEX_DEVICE": env})
        c.check(r.rc == 255 and r.out.splitlines() == [why, "unknown channel type", "failed to create device channel"],
                "malformed KORVEX_DEVICE %r" % env, r)
    c.check(not os.path.exists(path("x.bin")), "failed connections write no file")

    for kind in ("uart", "debuguart"):
        with FakeTarget(kind) as target:
            target.command("silence on")
            r = run("memdump", "--" + kind, "%s,115200" % target.pty, "0", "4", path("silent.bin"), timeout=120)
            c.check(r.rc == 255 and r.out.strip().endswith("failed to create device channel")
                    and "unknown channel type" not in r.out and not os.path.exists(path("silent.bin")),
                    kind + ": silent port fails the handshake", r)
            requests = target.requests()
            if kind == "uart":
                c.check(len([q for q in requests if q["flow"] == 0xFD and q["code"] == 1]) == 5,
                        "uart handshake pings five times")
            else:
                c.check([q["code"] for q in requests] == [4, 0x84] * 5,
                        "debuguart handshake reads and rewrites the marker five times: %r" % requests)

    # Sizes a byte array cannot hold are refused before any link is opened.
    for size in ("0x80000000", "0xFFFFFFFC"):
        r = run("memdump", "--uart", "/nonexistent/korvex-port,115200", "0", size, path("huge.bin"))
        c.check(r.rc == 255 and r.out.splitlines() == ["memory size %#x is larger than 2147483622 bytes" % int(size, 16),
                                                       "failed to dump memory"]
                and not os.path.exists(path("huge.bin")),
                "memdump size %s refused before connecting" % size, r)


# ---- offline image --------------------------------------------------------

@groups("offline")
def offline():
    ELF = os.path.join(BUILD_DIR, "fixtures", "elf", "mips.elf")
    with open(path("region.bin"), "wb") as f:
        f.write(bytes(range(64)))
    with open(path("crash.cmm"), "wb") as f:
        f.write(b"; written on windows\r\n"
                b"DATA.LOAD.ELF " + ELF.encode() + b"\r\n"
                b"data.load.binary region.bin 0x80010000 /NOCLEAR\r\n")


    def objcopy(section, out):
        subprocess.run(["mips-linux-gnu-objcopy", "-O", "binary", "--only-section=" + section, ELF, out], check=True)


    objcopy(".text", path("text.want"))
    objcopy(".uncached", path("uncached.want"))
    subprocess.run(["mips-linux-gnu-objcopy", "-O", "binary", "--only-section=.text", "--only-section=.rodata",
                    ELF, path("flash.want")], check=True)
    flash_size = os.path.getsize(path("flash.want"))
    cases = [
        ([], 0x80001000, os.path.getsize(path("text.want")), path("text.want")),
        ([], 0x80001000, flash_size, path("flash.want")),
        ([], 0xA0003000, 8, path("uncached.want")),
        (["--mips"], 0x80003000, 8, path("uncached.want")),      # the cached view of the uncached section
        (["--mips"], 0xA0001000, flash_size, path("flash.want")),
    ]
    for extra, address, size, want in cases:
        out = path("offline.bin")
        if os.path.exists(out):
            os.remove(out)
        r = run("memdump", "--cmm", path("crash.cmm"), *extra, hex(address), hex(size), out)
        c.check(r.rc == 0 and os.path.exists(out) and same_file(out, want),
                "offline dump %s %#x matches objcopy" % (extra, address), r)

    r = run("memdump", "--cmm", path("crash.cmm"), "0x80003000", "8", path("nomask.bin"))
    c.check(r.rc == 0 and open(path("nomask.bin"), "rb").read() == b"\xee" * 8, "without --mips the alias is unloaded", r)

    # A read not wholly inside one region is the fill byte in every byte,
    # loaded or not: past the region's end, before its start, around it.
    for address, size in ((0x80010030, 0x20), (0x8000fff0, 0x20), (0x8000fff0, 0x60), (0x8001003c, 8)):
        r = run("memdump", "--cmm", path("crash.cmm"), hex(address), hex(size), path("edge.bin"))
        c.check(r.rc == 0 and open(path("edge.bin"), "rb").read() == b"\xee" * size,
                "a read of %#x bytes at %#x across the region's edge is all fill" % (size, address), r)
    r = run("memdump", "--cmm", path("crash.cmm"), "0x80010030", "0x10", path("edge.bin"))
    c.check(r.rc == 0 and open(path("edge.bin"), "rb").read() == bytes(range(48, 64)),
            "a read up to the region's end is served", r)

    r = run("memdump", "-d", "d", "0x80010000", "0x40", path("env.bin"), env={"KORVEX_DEVICE": "cmm:" + path("crash.cmm")})
    c.check(r.rc == 0 and open(path("env.bin"), "rb").read() == bytes(range(64)), "cmm through KORVEX_DEVICE", r)
    c.check("[region.bin] address/0x80010000 size/0x40" in r.out and "dump at 0x80010000 0x0/0x40" in r.out,
            "offline debug lines", r)

    r = run("memwrite", "--cmm", path("crash.cmm"), "w32", "0x90000000", "0x12345678")
    c.check(r.rc == 0 and r.out.strip() == "write ok", "memwrite on the offline image", r)

    r = run("memdump", "--cmm", path("crash.cmm"), "0x80010000", "0", path("zero.bin"))
    c.check(r.rc == 255 and r.out.splitlines() == ["size 0 dumps nothing, a multiple of 4 above 0 expected",
                                                   "failed to dump memory"] and not os.path.exists(path("zero.bin")),
            "size 0 writes no file, saying why", r)

    r = run("memdump", "--cmm", path("crash.cmm"), "0x80010000", "0x40", path("no/such/dir/out.bin"))
    c.check(r.rc == 255 and path("no/such/dir/out.bin") in r.out and "failed to dump memory" in r.out,
            "unwritable output names the file", r)

    r = run("memdump", "--cmm", path("absent.cmm"), "0", "4", path("x.bin"))
    c.check(r.rc == 255 and r.out.splitlines() == [
        "failed to open %s for read: No such file or directory" % path("absent.cmm"),
        "failed to load cmm script " + path("absent.cmm"), "failed to create device channel"], "missing script", r)


groups.main(c)
