"""mksimage from ELF firmware, checked against objcopy and readelf, then the
whole signing chain on it, each certificate verified with openssl."""
import hashlib
import os
import re
import subprocess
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
FIXTURES = os.path.join(os.environ["KORVEX_BUILD_DIR"], "fixtures", "elf")


def path(name):
    return os.path.join(tmp, name)


def read(p):
    with open(p, "rb") as fh:
        return fh.read()


def tool(*args):
    p = subprocess.run(list(args), capture_output=True)
    assert p.returncode == 0, p
    return p.stdout


def symbol(elf, name):
    m = re.search(r"^\s*\d+: ([0-9a-f]+) .* %s$" % re.escape(name), tool("readelf", "-sW", elf).decode(), re.M)
    return int(m.group(1), 16)


def entry(elf):
    return int(re.search(r"Entry point address:\s+0x([0-9a-f]+)", tool("readelf", "-h", elf).decode()).group(1), 16)


def objcopy_range(objcopy, elf, sections, length):
    """Load image of the sections at their load addresses, zero-padded."""
    out = path("objcopy.bin")
    args = [objcopy, "-O", "binary"]
    for s in sections:
        args += ["-j", s]
    tool(*args, elf, out)
    data = read(out)
    return data + bytes(length - len(data))


# A fixture of our own whose end symbol lies past every segment: the tail
# of the range has no file bytes and must read as zeros.
with open(path("gap.s"), "w") as fh:
    fh.write("    .section .text, \"ax\"\n    .word 0x11223344\n    .global _start\n_start:\n"
             "    .word 0x55667788, 0x99aabbcc\n    .section .rodata, \"a\"\n    .ascii \"firmware rodata\\n\"\n")
with open(path("gap.ld"), "w") as fh:
    fh.write("ENTRY(_start)\nSECTIONS {\n  . = 0x60000000;\n  __flash_start = .;\n  .text : { *(.text) }\n"
             "  . = 0x60000100;\n  .rodata : { *(.rodata) }\n  __flash_end = .;\n  __img_end = 0x60000200;\n}\n")
tool("arm-none-eabi-as", "-o", path("gap.o"), path("gap.s"))
tool("arm-none-eabi-ld", "-T", path("gap.ld"), "-o", path("gap.elf"), path("gap.o"))

cases = [
    # name, elf, objcopy, sections, extra options
    ("thumb", os.path.join(FIXTURES, "thumb.elf"), "arm-none-eabi-objcopy", [".text", ".rodata", ".data"], [],
     "__flash_start", "__flash_end"),
    ("mips", os.path.join(FIXTURES, "mips.elf"), "mips-linux-gnu-objcopy", [".text", ".rodata"], [],
     "__flash_start", "__flash_end"),
    ("gap", path("gap.elf"), "arm-none-eabi-objcopy", [".text", ".rodata"], ["--end", "__img_end"],
     "__flash_start", "__img_end"),
]
for name, elf, objcopy, sections, extra, start_sym, end_sym in cases:
    out = path(name + ".img")
    r = run("mksimage", *extra, elf, out)
    if not c.check(r.rc == 0 and r.out == "", "mksimage " + name, r):
        continue
    data = read(out)
    h = su.header(data)
    start, end = symbol(elf, start_sym), symbol(elf, end_sym)
    payload = data[256:256 + h["payload_size"]]
    c.check(not su.verify_file(data), name + ": independent re-read", su.verify_file(data))
    c.check(h["payload_size"] == end - start, name + ": payload is end - start", (h, start, end))
    c.check(payload == objcopy_range(objcopy, elf, sections, end - start), name + ": payload equals objcopy's")
    c.check((h["load"], h["entry"]) == (start, entry(elf)), name + ": load and entry address",
            (hex(h["load"]), hex(h["entry"])))
    c.check((h["name"].rstrip(b"\0"), h["check"], h["flags"], h["header_size"]) == (b"SIMAGE", 0, 0, 256),
            name + ": defaults")
gap = read(path("gap.img"))
c.check(gap[256 + 0x110:256 + 0x200] == bytes(0xF0), "bytes past the segments are zero")

# Options go into the header as in mknullsimage.
r = run("mksimage", "--name", "firmware", "--imgver", "1.2.3", "--revision", "0x20", "--platform", "7120",
        "--check", "sha256", "--timestamp", "1700000000", os.path.join(FIXTURES, "thumb.elf"), path("fw.img"))
h = su.header(read(path("fw.img")))
c.check(r.rc == 0 and (h["name"].rstrip(b"\0"), h["major"], h["minor"], h["patch"], h["revision"], h["platform"],
                       h["check"], h["timestamp"]) == (b"firmware", 1, 2, 3, 0x20, 1, 1, 1700000000),
        "mksimage header options", h)
c.check(not su.verify_file(read(path("fw.img"))), "sha256 checks recomputed with hashlib")

# Refusals write nothing.
thumb = os.path.join(FIXTURES, "thumb.elf")
with open(path("not-elf.bin"), "wb") as fh:
    fh.write(b"not an elf file at all" * 10)
refusals = [
    (["--start", "no_such_symbol", thumb], thumb + ": no_such_symbol: no such symbol in its symbol table (--start)\n"
                                               "failed to find symbol, no_such_symbol\n"),
    (["--end", "missing_end", thumb], thumb + ": missing_end: no such symbol in its symbol table (--end)\n"
                                      "failed to find symbol, missing_end\n"),
    (["--start", "__flash_end", "--end", "__flash_start", thumb],
     "failed to extract data from 0x800003c to 0x8000000\n"),
    (["--start", "__flash_start", "--end", "__flash_start", thumb],
     "failed to extract data from 0x8000000 to 0x8000000\n"),
    (["--check", "SHA256", thumb], "invalid image check type\n"),
    (["--platform", "x", thumb], "invalid platform\n"),
    ([path("missing.elf")], None),
    ([path("not-elf.bin")], None),
]
for args, message in refusals:
    out = path("refused.img")
    r = run("mksimage", *args, out)
    ok = r.rc == 255 and not os.path.exists(out)
    if message:
        ok = ok and r.out == message
    else:
        ok = ok and r.out != "" and "\n" in r.out  # the ELF reader says why
    c.check(ok, "mksimage refuses %s" % args, r)
r = run("mksimage", "--imgver", "1.2.3.4", thumb, path("refused.img"))
c.check(r.rc == 255 and r.out.startswith("invalid --imgver 1.2.3.4, major.minor[.patch] expected\nUsage:") and
        not os.path.exists(path("refused.img")), "imgver named before the help", r)
r = run("mksimage", "--check", "list", "--platform", "list")
c.check(r.rc == 0 and r.out == "supported check methods:\n  crc, sha256\nsupported platforms:\n  7120\n",
        "mksimage list answers", r)

# The whole chain on real keys from skeygen: RSA root, EC debug, EC devel.
for stem, extra in (("root", ["--type", "rsa", "--bits", "2048"]), ("debug", ["--type", "ec", "--curve", "secp521r1"]),
                    ("devel", ["--type", "ec", "--curve", "secp256k1"])):
    r = run("skeygen", *extra, path(stem + ".pri"), path(stem + ".pub"))
    assert r.rc == 0, r
K = {s: (path(s + ".pri"), path(s + ".pub")) for s in ("root", "debug", "devel")}
steps = [
    ["ssign", "--debug_pub", K["debug"][1], K["root"][0], K["root"][1], "2", path("fw.img"), path("fw-k.img")],
    ["ssigndebug", K["debug"][0], K["debug"][1], K["devel"][1], "0x3", path("fw-k.img"), path("fw-kd.img")],
    ["ssigndevel", K["devel"][0], K["devel"][1], "0x1", "deadbeef", path("fw-kd.img"), path("fw-kdv.img")],
    ["ssignall", K["root"][0], K["root"][1], K["debug"][0], K["debug"][1], K["devel"][0], K["devel"][1], "2", "0x3",
     "0x1", "deadbeef", path("fw.img"), path("fw-all.img")],
]
for args in steps:
    r = run(*args)
    c.check(r.rc == 0 and r.out == "", args[0] + " on the ELF image", r)
fw_payload = read(path("fw.img"))[256:256 + su.header(read(path("fw.img")))["payload_size"]]
for image in ("fw-kdv.img", "fw-all.img"):
    data = read(path(image))
    c.check(not su.verify_file(data), image + ": independent re-read", su.verify_file(data))
    cs = su.certs(data)
    c.check(cs["key"][1048:1080] == hashlib.sha256(fw_payload).digest(), image + ": payload hash")
    for kind, signer in (("key", "root"), ("debug", "debug"), ("devel", "devel")):
        ok, text = su.openssl_verify_cert(cs[kind], K[signer][1])
        c.check(ok, "%s: openssl verifies the %s cert" % (image, kind), text)
    r = run("simageinfo", path(image), env={"TZ": "UTC"})
    c.check(r.rc == 0 and r.out.count("  verify:           OK\n") == 3 and "failed" not in r.out
            and "image timestamp:    Tue Nov 14 22:13:20 2023\n" in r.out
            and "data load address:  0x8000000\n" in r.out, image + ": simageinfo all OK", r)
# Both routes sign the same fields; only the signatures (random) differ.
a, b = su.certs(read(path("fw-kdv.img"))), su.certs(read(path("fw-all.img")))
c.check(all(a[k][1036:] == b[k][1036:] for k in a), "step by step and ssignall sign the same fields")

c.finish()
