"""Shared by the heap and allocation-record command tests: a small firmware
ELF made with the cross binutils (Thumb functions to name callers, absolute
data symbols with sizes), target memory images as TRACE32 scripts for the
offline link, and one runner that asks the same question of the offline
image and of the simulated target over a pty."""
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
sys.path.insert(0, os.path.dirname(__file__))
from korvex_test import run  # noqa: E402
from fake_session import FakeTarget  # noqa: E402

TEXT = 0x08000000
# Thumb functions laid out from TEXT in this order: (name, size).
FUNCTIONS = (("func_a", 0x40), ("func_b", 0x40), ("func_c", 0x20))


def function_address(name):
    """Even start address of a function (its symbol carries bit 0)."""
    address = TEXT
    for n, size in FUNCTIONS:
        if n == name:
            return address
        address += size
    raise KeyError(name)


def make_elf(folder, name, symbols, functions=FUNCTIONS):
    """symbols: {name: (address, size)} as absolute data objects."""
    lines = ["    .syntax unified", "    .thumb", "    .text"]
    for fname, size in functions:
        lines += ["    .global %s" % fname, "    .type %s, %%function" % fname, "    .thumb_func",
                  "%s:" % fname, "    .space %d" % size, "    .size %s, . - %s" % (fname, fname)]
    for sname, (address, size) in symbols.items():
        lines += ["    .global %s" % sname, "    .type %s, %%object" % sname,
                  "    .set %s, %#x" % (sname, address), "    .size %s, %d" % (sname, size)]
    src = os.path.join(folder, name + ".s")
    obj = os.path.join(folder, name + ".o")
    script = os.path.join(folder, name + ".ld")
    elf = os.path.join(folder, name + ".elf")
    with open(src, "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(script, "w") as f:
        f.write("SECTIONS { .text %#x : { *(.text) } }\n" % TEXT)
    subprocess.run(["arm-none-eabi-as", "-o", obj, src], check=True)
    subprocess.run(["arm-none-eabi-ld", "-T", script, "-o", elf, obj], check=True)
    return elf


def nm_symbols(elf):
    """{name: (address, size)} as Debian's nm sees them."""
    out = subprocess.run(["arm-none-eabi-nm", "-S", elf], capture_output=True, text=True, check=True).stdout
    result = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4:
            result[parts[3]] = (int(parts[0], 16), int(parts[1], 16))
    return result


class Image:
    """Sparse target memory built from little-endian pieces."""

    def __init__(self):
        self.regions = {}   # start -> bytearray

    def region(self, start, size):
        self.regions[start] = bytearray(size)
        return self

    def put(self, address, data):
        for start, buf in self.regions.items():
            if start <= address and address + len(data) <= start + len(buf):
                buf[address - start:address - start + len(data)] = data
                return self
        raise ValueError("no region holds %#x" % address)

    def words(self, address, *values):
        return self.put(address, struct.pack("<%dI" % len(values), *values))

    def files(self, folder, tag):
        """Writes one file per region: [(address, path)]."""
        loads = []
        for start, buf in sorted(self.regions.items()):
            path = os.path.join(folder, "%s-%08x.bin" % (tag, start))
            with open(path, "wb") as f:
                f.write(bytes(buf))
            loads.append((start, path))
        return loads

    def cmm(self, folder, tag):
        loads = self.files(folder, tag)
        script = os.path.join(folder, tag + ".cmm")
        with open(script, "w") as f:
            for start, path in loads:
                f.write("DATA.LOAD.BINARY %s %#x /NOCLEAR\n" % (os.path.basename(path), start))
        return script


class Outcome:
    def __init__(self, result, output):
        self.result = result
        self.output = output   # None when no file was written

    @property
    def lines(self):
        return None if self.output is None else self.output.split("\n")

    def __repr__(self):
        return "%r\nfile:\n%s" % (self.result, self.output)


def read_output(path):
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read().decode("utf-8")


def run_offline(folder, tag, image, command, options, output, elfs):
    script = image.cmm(folder, tag)
    out = os.path.join(folder, tag + "." + output)
    r = run(command, "--cmm", script, *options, out, *elfs)
    return Outcome(r, read_output(out))


def run_pty(folder, tag, image, command, options, output, elfs, kind="uart"):
    """The simulated target fills unloaded memory as the offline image does."""
    loads = image.files(folder, tag + "-pty")
    out = os.path.join(folder, tag + ".pty." + output)
    with FakeTarget(kind, loads=loads, extra=["--fill", "0xee"]) as target:
        r = run(command, "--" + kind, "%s,921600" % target.pty, *options, out, *elfs, timeout=300)
    return Outcome(r, read_output(out))
