#!/usr/bin/python3
"""The offline image from a TRACE32 script, end to end through memdump: a
load line whose address is no number is skipped with a warning naming the
script, its line and the field, and every other region still loads; a
script that cannot be read ends the link with "failed to load cmm script",
not "unknown channel type"."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from korvex_test import Checker, run  # noqa: E402

c = Checker()
tmp = tempfile.TemporaryDirectory()
RAM = bytes(range(0x40, 0x60))          # 32 bytes
LUT = bytes(range(0xA0, 0xB0))          # 16 bytes
FILL = b"\xee"


def path(*names):
    return os.path.join(tmp.name, *names)


def write(name, data):
    with open(path(name), "wb") as f:
        f.write(data)
    return path(name)


write("ram.bin", RAM)
write("lut.bin", LUT)


def dump(script, address, size, env=None):
    """(result, the bytes memdump wrote, or None)."""
    out = path("out.bin")
    if os.path.exists(out):
        os.remove(out)
    args = ["memdump"] + (["--cmm", script] if script else []) + [hex(address), hex(size), out]
    r = run(*args, env=env)
    data = None
    if os.path.exists(out):
        with open(out, "rb") as f:
            data = f.read()
    return r, data


RAM_LINE = b"DATA.LOAD.BINARY ram.bin 0x20000000 /NOCLEAR"
LUT_LINE = b"DATA.LOAD.BINARY lut.bin 0x30000000 /NOCLEAR"
# (what, script text, the warnings after "<script>:", whether ram.bin and
# lut.bin are loaded)
CASES = [
    ("a TRACE32 macro as address", b"; crash of 1/1\n" + RAM_LINE + b"\nDATA.LOAD.BINARY lut.bin &base /NOCLEAR\n",
     ["3: invalid address &base, a number expected; lut.bin not loaded"], True, False),
    ("a missing address", b"DATA.LOAD.BINARY ram.bin /NOCLEAR\n" + LUT_LINE + b"\n",
     ["1: invalid address /NOCLEAR, a number expected; ram.bin not loaded"], False, True),
    ("a typo, CR LF line ends", b"; dumped\r\nDATA.LOAD.BINARY ram.bin 0x2000000G /NOCLEAR\r\n" + LUT_LINE + b"\r\n",
     ["2: invalid address 0x2000000G, a number expected; ram.bin not loaded"], False, True),
    ("an address beyond 32 bits", b"DATA.LOAD.BINARY ram.bin 0x120000000 /NOCLEAR\n" + LUT_LINE + b"\n",
     ["1: invalid address 0x120000000, a 32-bit number expected; ram.bin not loaded"], False, True),
    # A tab is no separator: it stays in the field and shows as \t.
    ("a tab inside the address", RAM_LINE + b"\nDATA.LOAD.BINARY lut.bin 0x3000\t0000 /NOCLEAR\n",
     ["2: invalid address 0x3000\\t0000, a number expected; lut.bin not loaded"], True, False),
    ("two lines skipped", b"DATA.LOAD.BINARY ram.bin base /NOCLEAR\n" + LUT_LINE + b"\nDATA.LOAD.BINARY ram.bin\n"
     b"data.load.binary ram.bin 0x2000,0000 /NOCLEAR\n",
     ["1: invalid address base, a number expected; ram.bin not loaded",
      "4: invalid address 0x2000,0000, a number expected; ram.bin not loaded"], False, True),
    ("every address a number", RAM_LINE + b"\n" + LUT_LINE + b"\n", [], True, True),
]
for what, text, warnings, ram, lut in CASES:
    script = write("s.cmm", text)
    want = [script + ":" + w for w in warnings]
    r, data = dump(script, 0x20000000, len(RAM))
    c.check(r.rc == 0 and r.out.splitlines() == want, "%s: the line is skipped with a warning" % what, r)
    c.check(data == (RAM if ram else FILL * len(RAM)), "%s: ram.bin %s" % (what, "loaded" if ram else "absent"), data)
    r, data = dump(script, 0x30000000, len(LUT))
    c.check(r.rc == 0 and data == (LUT if lut else FILL * len(LUT)),
            "%s: lut.bin %s" % (what, "loaded" if lut else "absent"), r)

# A script that cannot be read: its reason, then that it was not loaded.
# Its type is known, so "unknown channel type" is not said.
missing = path("missing.cmm")
noent = "failed to open %s for read: No such file or directory" % missing
for what, script, env, lines in (
        ("--cmm missing", missing, None, [noent, "failed to load cmm script " + missing]),
        ("KORVEX_DEVICE cmm missing", None, {"KORVEX_DEVICE": "cmm:" + missing},
         [noent, "failed to load cmm script " + missing]),
        ("--cmm a folder", tmp.name, None,
         ["failed to open %s for read: it is a folder" % tmp.name, "failed to load cmm script " + tmp.name]),
        # The environment is tried last: a port it names decides the end.
        ("--cmm missing, then a port", missing, {"KORVEX_DEVICE": "uart:%s,115200" % path("ttyNONE")},
         [noent, "failed to load cmm script " + missing,
          "failed to open %s for read and write: no such file or directory" % path("ttyNONE"),
          "failed to open port: " + path("ttyNONE"), "unknown channel type"]),
        ("no link", None, None,
         ["no link given: one of --uart, --debuguart, --debughost, --diagport, --channelserver, --brelink, --cmm, "
          "or KORVEX_DEVICE=type:value", "unknown channel type"])):
    r, data = dump(script, 0x20000000, 4, env=env)
    c.check(r.rc == 255 and r.out.splitlines() == lines + ["failed to create device channel"] and data is None,
            what, r)

c.finish()
