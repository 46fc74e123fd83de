"""A small Thumb firmware ELF assembled with Debian's arm-none-eabi
binutils, and its symbol values as arm-none-eabi-nm reads them."""
import os
import subprocess


def build(folder, name, address, functions):
    """functions: [(name, size)] laid out from `address`. Returns (path of
    the ELF, {symbol: value}); Thumb function values are odd."""
    lines = ["    .syntax unified", "    .thumb", "    .text"]
    for fn, size in functions:
        lines += ["    .global %s" % fn, "    .thumb_func", "    .type %s, %%function" % fn, "%s:" % fn,
                  "    .space %d" % size, "    .size %s, .-%s" % (fn, fn)]
    src = os.path.join(folder, name + ".s")
    obj = os.path.join(folder, name + ".o")
    elf = os.path.join(folder, name + ".elf")
    with open(src, "w") as f:
        f.write("\n".join(lines) + "\n")
    subprocess.run(["arm-none-eabi-as", "-o", obj, src], check=True)
    subprocess.run(["arm-none-eabi-ld", "-Ttext=%#x" % address, "-o", elf, obj], check=True)
    out = subprocess.run(["arm-none-eabi-nm", elf], check=True, capture_output=True, text=True).stdout
    symbols = {}
    for line in out.splitlines():
        words = line.split()
        if len(words) == 3:
            symbols[words[2]] = int(words[0], 16)
    return elf, symbols
