"""mknullsimage (and the header options it shares with mksimage): list
answers, number notations, refusals; every file re-read independently."""
import os
import struct
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
sys.path.insert(0, os.path.dirname(__file__))
from korvex_test import Checker, run  # noqa: E402
import simage_util as su  # noqa: E402

c = Checker()
# Removed when the test ends, however it ends.
_tmp = tempfile.TemporaryDirectory()
tmp = _tmp.name
out = os.path.join(tmp, "null.img")


def make(*options):
    if os.path.exists(out):
        os.remove(out)
    return run("mknullsimage", *options, out)


def image():
    with open(out, "rb") as fh:
        return fh.read()


# "list" answers: before the count test, check methods first.
r = run("mknullsimage", "--platform", "list", "--check", "list")
c.check(r.rc == 0 and r.out == "supported check methods:\n  crc, sha256\nsupported platforms:\n  7120\n",
        "both lists, check methods first", r)
r = run("mknullsimage", "--check", "list", out)
c.check(r.rc == 0 and r.out == "supported check methods:\n  crc, sha256\n" and not os.path.exists(out),
        "a list answer writes nothing", r)
r = run("mknullsimage", "-d", "w", "--check", "list")
c.check(r.rc == 0 and r.out == "", "list answers are info level", r)

# Defaults: a 256-byte header, crc checks, version 1.0.0, name SIMAGE.
r = make("--timestamp", "1700000000")
data = image()
h = su.header(data)
c.check(r.rc == 0 and r.out == "" and len(data) == 256 and not su.verify_file(data), "default null image", r)
c.check((h["name"].rstrip(b"\0"), h["check"], h["platform"], h["major"], h["minor"], h["patch"], h["revision"],
         h["timestamp"], h["payload_offset"], h["payload_size"], h["load"], h["entry"])
        == (b"SIMAGE", 0, 0, 1, 0, 0, 0, 1700000000, 256, 0, 0, 0), "default header fields", h)
c.check(data[132:164] == bytes(32), "payload check of nothing is CRC 0")
r = run("simageinfo", out, env={"TZ": "UTC"})
c.check(r.rc == 0 and "data:               256/0\n" in r.out and "key cert:           0/0\npriv data cert" in r.out
        and "image timestamp:    Tue Nov 14 22:13:20 2023\n" in r.out and "header check:       OK\n" in r.out
        and "payload check:      OK\n" in r.out and "verify" not in r.out, "simageinfo of a null image", r)

# The current time when --timestamp is absent.
import time  # noqa: E402
before = int(time.time())
make()
c.check(before - 1 <= su.header(image())["timestamp"] <= int(time.time()) + 1, "timestamp defaults to now")

# Header options, each re-read with struct.
option_cases = [
    (["--imgver", "2.5"], {"major": 2, "minor": 5, "patch": 0}),
    (["--imgver", "1.0.65535"], {"major": 1, "minor": 0, "patch": 65535}),
    (["--revision", "0x10"], {"revision": 16}),
    (["--revision", "010"], {"revision": 8}),
    (["--timestamp", "0x20"], {"timestamp": 32}),
    (["--check", "sha256"], {"check": 1}),
    (["--platform", "7120"], {"platform": 1}),
    (["--name", "n" * 70], {"name": b"n" * 64}),
    (["--name", ""], {"name": bytes(64)}),
]
for options, expected in option_cases:
    r = make(*options)
    if not c.check(r.rc == 0, "mknullsimage %s" % options, r):
        continue
    data = image()
    h = su.header(data)
    got = {k: h[k] for k in expected}
    c.check(got == expected and not su.verify_file(data), "mknullsimage %s -> %s" % (options, expected), got)

r = make("--name", "n" * 70)
r = run("simageinfo", out)
c.check("image name:         " + "n" * 64 + "\n" in r.out, "a 64-byte name lists whole", r)
r = make("--check", "sha256", "--imgver", "3.4.5", "--revision", "0x80000001", "--platform", "7120")
r = run("simageinfo", out)
c.check(all(s in r.out for s in ("image checksum:     sha256\n", "image platform:     7120\n",
                                 "image version:      3.4.5\n", "image revision:     2147483649 0x80000001\n",
                                 "header check:       OK\n", "payload check:      OK\n")), "simageinfo fields", r)

# Refusals write nothing.
refusals = [
    (["--check", "SHA256"], "invalid image check type\n"),
    (["--check", ""], "invalid image check type\n"),
    (["--platform", "7121"], "invalid platform\n"),
    (["--revision", "abc"], "invalid --revision abc, a number expected\n"),
    (["--timestamp", "1700000000s"], "invalid --timestamp 1700000000s, a number expected\n"),
    # Version parts are decimal numbers of 16 bits, never guessed or cut.
    (["--imgver", "1..3"], "invalid minor version , a number expected\n"),
    (["--imgver", "1.2.70000"], "invalid patch version 70000, a number from 0 to 65535 expected\n"),
    (["--imgver", "70001.x.9"], "invalid major version 70001, a number from 0 to 65535 expected\n"),
    (["--imgver", "1.0x2"], "invalid minor version 0x2, a number expected\n"),
]
for options, message in refusals:
    r = make(*options)
    c.check(r.rc == 255 and r.out == message and not os.path.exists(out), "refused: %s" % options, r)
for version in ("1", "1.2.3.4", ""):
    r = make("--imgver", version)
    c.check(r.rc == 255 and r.out.startswith("invalid --imgver %s, major.minor[.patch] expected\nUsage:" % version)
            and not os.path.exists(out), "imgver %r is named before the help" % version, r)
r = run("mknullsimage", os.path.join(tmp, "no-such-dir", "x.img"))
c.check(r.rc == 255 and r.out.startswith("failed to open ") and "for write" in r.out, "unwritable output", r)

# simageinfo refusals come from the header tests: the file and what is
# wrong first, then the header test's own line.
for name, data, message in (
        ("short", b"SIHR" + bytes(251), "{f}: 255 bytes, a simage holds at least 256\nsimage is too short"),
        ("bad magic", b"XIHR" + su.build_image()[4:],
         "{f}: offset 0: magic 0x52484958, 0x52484953 (SIHR) expected\ninvalid simage header"),
        ("debug without key", su.build_image(b"p", debug=bytes(1152)),
         "{f}: offset 224: a debug cert of 1152 bytes without a key cert\ndebug cert without key cert")):
    p = os.path.join(tmp, "bad.img")
    with open(p, "wb") as fh:
        fh.write(data)
    r = run("simageinfo", p)
    c.check(r.rc == 255 and r.out == message.format(f=p) + "\n", "simageinfo refuses " + name, r)

c.finish()
