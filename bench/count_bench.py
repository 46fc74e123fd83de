#!/usr/bin/python3
"""Commands over many things at once: a command's cost must grow with the
number of its outputs, package entries or NV modules, not with its square.

Each command runs at n and at 10n things (default 3,000 and 30,000); its
inputs are made beforehand, outside the timing. The peer of a count row is
the same command at n, scaled by 10: what a linear path costs at 10n. The
row at 10n shows our time there beside that figure, its input the growth
per 10x, and meets its goal (growth<=13x) when our time grew at most 13
times. A quadratic path grows about 100 times.

  sectdump             an ELF of n loaded sections          n files
  hwcgen               a description of n archives          n headers
  hwcgen macro chain   n fields whose macro names collide   one header (n = 800)
                       in a chain, one link each; each name
                       a register longer than the last, so
                       the input grows about 100x per 10x
                       and the peer is scaled by that
  nvextract -a         an nv.bin of n items                 n files
  nvprjdump --out-prj  a project of n one-item modules      n + 1 files
  nvprjdump --out-bin  the same project                     one image (the modules' load)
  lzmare3              n KiB cut into 1 KiB pieces          n files
  pacdump              a package of n entries               n files
  pacinfo              the same package                     n entries listed
  sffsdump             an SFFS image of n files             n files
  pacsubst             two packages of n entries, n --id    one package (n = 2,000)
  pacmerge             the same, n --id ext_id,base_id      one package of 2n entries
  pacstrip             a package of n entries, n/2 --id     one package of n/2 entries
  nvprjdump items      a module of n items: n/2 structures, n values (n = 20,000)
                       then n/2 members of the first
  sffsdump (a folder each)  n files, each in a folder of its own  n folders, n files
  memdump --cmm        a crash script of n load lines       the last region's 16 bytes
                                                            (n = 6,000)
  hwcgen --tweak ...   a tweak of n entries over a description of n things
                       (module_rename, module_remove: n registers of one
                       module; module_remove instances: n instances declared
                       in one module; module_remove fields: n fields of one
                       register and a group of them all;
                       module_lowercase: n modules named;
                       module_remove_reserved_bits: one module of n registers
                       with reserved fields in groups;
                       archive_remove_reserved_bits: n archives named;
                       n = 6,000 for module_remove and module_lowercase,
                       10,000 for instances and fields)
  lodmerge             a lod of 10n one-word packets, gaps  one lod (n counts tens, 6,000)
  lodmerge --align 16  the same lod, each packet padded     one lod (n counts tens, 6,000)
  lodmerge (lods)      n lods of one packet each            one lod
  lod2bin              a lod of 100n one-word packets that  one image (n counts hundreds,
                                                            6,000)
                       follow each other
  elf2bin              an ELF of 10n sections, a symbol     one image (n counts tens)
                       at each

One more row: pacinfo of 20,000 entries and 50,000 File elements that all
name the last entry, beside the same package whose elements all name the
first one (goal: at most 1.2 times).

Time is CPU seconds (user+sys) of the command, the median of RUNS runs
(default 5, at least 5), the runs at n and at 10n taken in turn on one
pinned core (BENCH_CPU), each output folder removed before a run, outside
its time. The peak is that of one more run of each. The log line of each
command gives user and system time apart: the work per thing is user time,
while a disk's flush of every file written is system time in proportion to
the files, which on a real disk outweighs the rest at these counts. So the
inputs and outputs live in /dev/shm unless BENCH_TMP names a folder.

Usage: bench/count_bench.py [BUILD_DIR] [COMMAND...]
       (default: build and every command; KORVEX overrides the binary,
       COUNT_N sets n, BENCH_RUNS the runs)
"""

import json
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "package"))
import nv_gen  # noqa: E402
import pacgen  # noqa: E402
import sffs_ref  # noqa: E402
from benchtable import Sample, _start_pinned, bench_cpu, cpu_once, emit  # noqa: E402

N = int(os.environ.get("COUNT_N", "3000"))
RUNS = max(5, int(os.environ.get("BENCH_RUNS", "5")))
LIMIT = 900          # wall seconds a run may take before the row is given up
GOAL = 13.0          # growth per 10x; linear is 10


# ---- inputs -------------------------------------------------------------

def elf_of_sections(path, n):
    """A little-endian ELF32 executable for ARM with n allocated PROGBITS
    sections of 16 bytes each (.s0, .s1, ...), at ascending addresses; no
    program headers, as sectdump reads sections."""
    names = b"\0.shstrtab\0" + b"".join(b".s%d\0" % i for i in range(n))
    data_off = 52
    data = b"".join(struct.pack("<4I", i, i, i, i) for i in range(n))
    strtab_off = data_off + len(data)
    sh_off = (strtab_off + len(names) + 3) & ~3
    count = n + 2
    head = struct.pack("<16sHHIIIIIHHHHHH", b"\x7fELF\x01\x01\x01" + b"\0" * 9, 2, 40, 1, 0x10000, 0, sh_off,
                       0x5000000, 52, 32, 0, 40, count, 1)
    sections = [bytes(40),
                struct.pack("<10I", 1, 3, 0, 0, strtab_off, len(names), 0, 0, 1, 0)]
    name_at = 11
    for i in range(n):
        sections.append(struct.pack("<10I", name_at, 1, 6, 0x10000 + 16 * i, data_off + 16 * i, 16, 0, 0, 4, 0))
        name_at += len(b".s%d\0" % i)
    with open(path, "wb") as f:
        f.write(head + data + names + bytes(sh_off - strtab_off - len(names)) + b"".join(sections))


def description_of_archives(path, n):
    """A hardware description of n archives, each a module of one register:
    hwcgen writes a header for each."""
    with open(path, "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<chip name="count">\n<bigarchive>\n')
        for i in range(n):
            f.write('<archive relative="regs/a%d.xml"><module name="m%d"><reg name="r"/></module></archive>\n'
                    % (i, i))
        f.write('</bigarchive>\n</chip>\n')


def nv_bin_of_items(path, n):
    with open(path, "wb") as f:
        f.write(nv_gen.nv_bin([(i + 1, struct.pack("<I", i)) for i in range(n)]))


def project_of_modules(folder, n):
    """A project of n modules of one LONG item each; gives its path."""
    os.makedirs(folder)
    files = []
    for i in range(n):
        name = "m%d.nvm" % i
        with open(os.path.join(folder, name), "wb") as f:
            f.write(nv_gen.module_text("m%d" % i, [nv_gen.Item("v", nv_gen.LONG, value=i, nvid=i + 1)]))
        files.append(name)
    path = os.path.join(folder, "p.prj")
    with open(path, "wb") as f:
        f.write(nv_gen.project_text(files))
    return path


def package_of_entries(path, n, named=None, elements=None):
    """A package of n entries of 4 bytes and its document; with `named`, the
    document holds `elements` File elements that all name entry `named`."""
    entries = [{"ID": "E%d" % i, "Name": "e%d.bin" % i, "data": struct.pack("<I", i)} for i in range(n)]
    if named is None:
        files = [{"ID": e["ID"], "Description": "d"} for e in entries]
    else:
        files = [{"ID": "E%d" % named, "Description": "d%d" % k} for k in range(elements)]
    xml = pacgen.bma_xml("PROD", files=files)
    entries.append({"ID": "", "Name": "PROD.xml", "data": xml, "Flag": 2})
    with open(path, "wb") as f:
        f.write(pacgen.build(entries))


def package_of_ids(path, ids):
    """A package of entries of 4 bytes with these IDs and its document. The
    rows' IDs have one width: telling two apart takes more than their
    lengths."""
    entries = [{"ID": i, "Name": i.lower() + ".bin", "data": struct.pack("<I", k)} for k, i in enumerate(ids)]
    xml = pacgen.bma_xml("PROD", files=[{"ID": i, "Description": "d"} for i in ids])
    entries.append({"ID": "", "Name": "PROD.xml", "data": xml, "Flag": 2})
    with open(path, "wb") as f:
        f.write(pacgen.build(entries))


def module_out_of_order(folder, n):
    """A project of one module of n items: n/2 structures, then n/2 LONG
    members of the first one, all long after it; gives its path."""
    os.makedirs(folder)
    half = n // 2
    lines = ["# Dravensoft Quortane NV Module File, Format Version 1.0", "  MODULE = m", "  DESCRIPTION = d"]
    block = "  BEGIN_ITEM\n    ITEM_NAME = %s\n    ITEM_ID = %d\n    ITEM_TYPE = %s\n%s" \
            "    ITEM_INDEX = 0\n    ITEM_PARENT = %d\n    ITEM_DESC = \n  END_ITEM\n"
    for i in range(half):
        lines.append(block % ("s%d" % i, i % 0xFFFF, "7 (STRUCT)", "", -1))
    for i in range(half):
        lines.append(block % ("v%d" % i, 0, "4 (LONG)", "    ITEM_CONTENT = 0x%x\n" % i, 0))
    with open(os.path.join(folder, "m.nvm"), "w") as f:
        f.write("\n".join(lines) + "\n")
    path = os.path.join(folder, "p.prj")
    with open(path, "wb") as f:
        f.write(nv_gen.project_text(["m.nvm"]))
    return path


def description_of_one_module(path, n, instances=False):
    """A description of one module of n registers of three fields each (the
    last reserved, with the first in a group), or, with `instances`, of n
    instances of another module declared inside it."""
    with open(path, "w") as f:
        f.write('<chip>\n<archive relative="regs/a.xml">\n<module name="t"><reg name="r"/></module>\n'
                '<module name="m">\n')
        if instances:
            for i in range(n):
                f.write('<instance name="i%d" type="t" address="0x%x"><altaddress name="secure" address="0x%x"/>'
                        '</instance>\n' % (i, 0x40000000 + 4 * i, 0x50000000 + 4 * i))
        for i in range(1 if instances else n):
            f.write('<reg name="r%d"><bits name="en" pos="0"/><bits name="mode" pos="3:1"/>'
                    '<bits name="reserved" pos="31:4"/><bitgroup name="g"><entry ref="en"/><entry ref="reserved"/>'
                    '</bitgroup></reg>\n' % i)
        f.write('</module>\n<instance name="u0" type="m" address="0x50000000"/>\n</archive>\n</chip>\n')


def description_of_one_register(path, n):
    """A description of one register of n one-bit fields and a group of them
    all."""
    with open(path, "w") as f:
        f.write('<chip>\n<archive relative="regs/a.xml">\n<module name="m"><reg name="r">\n')
        for i in range(n):
            f.write('<bits name="f%d" pos="%d"/>\n' % (i, i % 32))
        f.write('<bitgroup name="all">' + "".join('<entry ref="f%d"/>' % i for i in range(n)) + '</bitgroup>\n')
        f.write('</reg></module>\n</archive>\n</chip>\n')


def description_of_modules(path, n, archives=False):
    """A description of n modules of one register, in one archive or each in
    an archive of its own."""
    with open(path, "w") as f:
        f.write('<chip>\n' + ('' if archives else '<archive relative="regs/a.xml">\n'))
        for i in range(n):
            module = ('<module name="m%d"><reg name="R"><bits name="en" pos="0"/><bits name="reserved" pos="31:1"/>'
                      '</reg></module>\n' % i)
            f.write('<archive relative="regs/a%d.xml">%s</archive>\n' % (i, module) if archives else module)
        f.write(('' if archives else '</archive>\n') + '</chip>\n')


def description_of_chain(path, n):
    """A description of one module whose n fields collide in a chain: x of
    register a and x of b differ, so both take their register; M_A_X is
    then also field a_x of b, which takes its register to be M_B_A_X, field
    b_a_x of a, and so on, one link for each field. Each link's name is a
    register longer than the one before, so the header holds about n * n
    characters of names."""
    fields = {"a": [], "b": ['<bits name="x" pos="1:0"/>']}
    name = "x"
    for i in range(n):
        reg = "ab"[i % 2]
        fields[reg].append('<bits name="%s" pos="%d"/>' % (name, i % 2))
        name = reg + "_" + name
    with open(path, "w") as f:
        f.write('<chip>\n<archive relative="regs/a.xml">\n<module name="m">\n')
        for reg, bits in fields.items():
            f.write('<reg name="%s">\n%s\n</reg>\n' % (reg, "\n".join(bits)))
        f.write('</module>\n</archive>\n</chip>\n')


def tweak_run(d, tweak):
    """hwcgen of chip.xml in `d` with the tweak."""
    json_path = os.path.join(d, "t.json")
    with open(json_path, "w") as f:
        json.dump(tweak, f)
    out = os.path.join(d, "out")
    return ["hwcgen", "--tweak", json_path, os.path.join(d, "chip.xml"), out], [out]


SFFS_BLOCK = 1024


def sffs_of_files(path, n):
    """An SFFS image of n tiny files in folders of as many as a folder holds."""
    w = sffs_ref.Writer(SFFS_BLOCK, 65535)
    per = w.l.dir_max
    for start in range(0, n, per):
        d = w.add_dir("d%d" % (start // per))
        children = [w.add_file("f%d" % i, struct.pack("<4I", i, i, i, i)) for i in range(start, min(n, start + per))]
        w.set_dir(d, "d%d" % (start // per), children)
        w.root_children.append(d)
    with open(path, "wb") as f:
        f.write(w.image(block_count=len(w.blocks), fill=False))


def sffs_of_folders(path, n):
    """An SFFS image of n tiny files, each in a folder of its own, the
    folders in groups of as many as a folder holds."""
    w = sffs_ref.Writer(SFFS_BLOCK, 65535)
    per = w.l.dir_max
    for start in range(0, n, per):
        g = w.add_dir("g%d" % (start // per))
        folders = []
        for i in range(start, min(n, start + per)):
            d = w.add_dir("d%d" % i)
            w.set_dir(d, "d%d" % i, [w.add_file("f", struct.pack("<4I", i, i, i, i))])
            folders.append(d)
        w.set_dir(g, "g%d" % (start // per), folders)
        w.root_children.append(g)
    with open(path, "wb") as f:
        f.write(w.image(block_count=len(w.blocks), fill=False))


def crash_of_load_lines(folder, n):
    """A crash script of n load lines, each a region file of 16 bytes apart
    from the others; gives the script's path and the last region's address."""
    os.makedirs(folder)
    lines = []
    for i in range(n):
        name = "%08x.bin" % (0x20000000 + 32 * i)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(struct.pack("<4I", i, i, i, i))
        lines.append("DATA.LOAD.BINARY %s 0x%x /NOCLEAR\n" % (name, 0x20000000 + 32 * i))
    script = os.path.join(folder, "crash.cmm")
    with open(script, "w") as f:
        f.write("".join(lines))
    return script, 0x20000000 + 32 * (n - 1)


def lod_of_packets(path, n, gaps):
    """n packets of one word, each at an address line of its own, with a
    word of gap between them or following each other."""
    step = 8 if gaps else 4
    total = 0
    with open(path, "w") as f:
        for i in range(n):
            total += i
            f.write("@%08x\n%08x\n" % (0x100000 + step * i, i))
        f.write("#checksum=%08x\n" % (total & 0xFFFFFFFF))


def lods_of_one_packet(folder, n):
    """n lods of one word each, at ascending addresses with gaps; gives
    their names (short: they all go on one command line)."""
    names = []
    for i in range(n):
        names.append("%x.lod" % i)
        with open(os.path.join(folder, names[-1]), "w") as f:
            f.write("#$NAME=l%d\n@%08x\n%08x\n#checksum=%08x\n" % (i, 0x100000 + 8 * i, i, i))
    return names


def elf_of_symbolled_sections(path, n):
    """A little-endian ELF32 executable for ARM with n allocated PROGBITS
    sections of 16 bytes at ascending addresses, a global symbol at each
    (s0, s1, ...) and "end" past the last, and one load segment over them.
    Past 0xff00 sections the count goes in section 0 (extended numbering)."""
    base = 0x10000
    data_off = 52 + 32
    data = b"".join(struct.pack("<4I", i, i, i, i) for i in range(n))
    names = b"\0.shstrtab\0.strtab\0.symtab\0" + b"".join(b".s%d\0" % i for i in range(n))
    symbols = [(b"s%d" % i, base + 16 * i, 4 + i) for i in range(n)] + [(b"end", base + 16 * n, 0xFFF1)]
    strtab = b"\0" + b"".join(name + b"\0" for name, _, _ in symbols)
    symtab = bytearray(16)
    at = 1
    for name, value, index in symbols:
        symtab += struct.pack("<IIIBBH", at, value, 0, 0x12, 0, index if index < 0xFF00 else 0xFFF1)
        at += len(name) + 1
    names_off = data_off + len(data)
    strtab_off = names_off + len(names)
    symtab_off = (strtab_off + len(strtab) + 3) & ~3
    sh_off = (symtab_off + len(symtab) + 3) & ~3
    count = n + 4
    shnum = count if count < 0xFF00 else 0
    head = struct.pack("<16sHHIIIIIHHHHHH", b"\x7fELF\x01\x01\x01" + b"\0" * 9, 2, 40, 1, base, 52, sh_off,
                       0x5000000, 52, 32, 1, 40, shnum, 1)
    segment = struct.pack("<8I", 1, data_off, base, base, len(data), len(data), 5, 4)
    sections = [struct.pack("<10I", 0, 0, 0, 0, 0, 0 if shnum else count, 0, 0, 0, 0),
                struct.pack("<10I", 1, 3, 0, 0, names_off, len(names), 0, 0, 1, 0),
                struct.pack("<10I", 11, 3, 0, 0, strtab_off, len(strtab), 0, 0, 1, 0),
                struct.pack("<10I", 19, 2, 0, 0, symtab_off, len(symtab), 2, 1, 4, 16)]
    name_at = 27
    for i in range(n):
        sections.append(struct.pack("<10I", name_at, 1, 6, base + 16 * i, data_off + 16 * i, 16, 0, 0, 4, 0))
        name_at += len(b".s%d\0" % i)
    with open(path, "wb") as f:
        f.write(head + segment + data + names + strtab + bytes(symtab_off - strtab_off - len(strtab)) + symtab
                + bytes(sh_off - symtab_off - len(symtab)) + b"".join(sections))


# ---- the commands -------------------------------------------------------

class Command:
    """One row pair: `make(folder, n)` makes the inputs and gives the
    arguments after the program and the outputs to remove before a run."""

    def __init__(self, path, unit, make, n=None, by_input=False):
        self.path, self.unit, self.make = path, unit, make
        # Where N is too small for the row to be timed well.
        self.n = n or N
        # Where the input grows faster than the count (names that grow with
        # it): the peer is the run at n scaled by the input's growth.
        self.by_input = by_input


def sectdump(d, n):
    elf = os.path.join(d, "in.elf")
    elf_of_sections(elf, n)
    out = os.path.join(d, "out")
    return ["sectdump", elf, out], [out]


def hwcgen(d, n):
    xml = os.path.join(d, "chip.xml")
    description_of_archives(xml, n)
    out = os.path.join(d, "out")
    return ["hwcgen", xml, out], [out]


def hwcgen_chain(d, n):
    xml = os.path.join(d, "chip.xml")
    description_of_chain(xml, n)
    out = os.path.join(d, "out")
    return ["hwcgen", xml, out], [out]


def nvextract(d, n):
    image = os.path.join(d, "nv.bin")
    nv_bin_of_items(image, n)
    out = os.path.join(d, "out")
    # Its files go into the folder it runs in.
    return ["@cd", out, "nvextract", "-a", image], [out]


def nvprjdump_prj(d, n):
    prj = project_of_modules(os.path.join(d, "prj"), n)
    out = os.path.join(d, "out")
    return ["@mkdir", out, "nvprjdump", prj, "--out-prj", os.path.join(out, "q.prj")], [out]


def nvprjdump_bin(d, n):
    prj = project_of_modules(os.path.join(d, "prj"), n)
    out = os.path.join(d, "nv.bin")
    return ["nvprjdump", prj, "--out-bin", out], [out]


def lzmare3(d, n):
    raw = os.path.join(d, "raw.bin")
    with open(raw, "wb") as f:
        f.write(bytes(1024 * n))
    out = os.path.join(d, "out")
    return ["@mkdir", out, "lzmare3", "--block-size", "1024", "1024", raw, os.path.join(out, "p")], [out]


def pacdump(d, n):
    pac = os.path.join(d, "in.pac")
    package_of_entries(pac, n)
    out = os.path.join(d, "out")
    return ["pacdump", pac, out], [out]


def pacinfo(d, n):
    pac = os.path.join(d, "in.pac")
    package_of_entries(pac, n)
    return ["pacinfo", pac], []


def sffsdump(d, n):
    image = os.path.join(d, "sffs.bin")
    sffs_of_files(image, n)
    out = os.path.join(d, "out")
    return ["sffsdump", "--blocksize", str(SFFS_BLOCK), image, out], [out]


def pacsubst(d, n):
    base, ext = os.path.join(d, "base.pac"), os.path.join(d, "ext.pac")
    ids = ["E%05d" % i for i in range(n)]
    package_of_ids(base, ids)
    package_of_ids(ext, ids)
    out = os.path.join(d, "out.pac")
    # From the last: a scan from the front meets every entry before it.
    return ["pacsubst", base, ext, out] + [a for i in reversed(ids) for a in ("--id", i)], [out]


def pacmerge(d, n):
    base, ext = os.path.join(d, "base.pac"), os.path.join(d, "ext.pac")
    package_of_ids(base, ["E%05d" % i for i in range(n)])
    package_of_ids(ext, ["X%05d" % i for i in range(n)])
    out = os.path.join(d, "out.pac")
    return (["pacmerge", base, ext, out] +
            [a for i in reversed(range(n)) for a in ("--id", "X%05d,E%05d" % (i, i))], [out])


def pacstrip(d, n):
    pac = os.path.join(d, "in.pac")
    package_of_ids(pac, ["E%05d" % i for i in range(n)])
    out = os.path.join(d, "out.pac")
    return ["pacstrip", pac, out] + [a for i in reversed(range(1, n, 2)) for a in ("--id", "E%05d" % i)], [out]


def nvprjdump_items(d, n):
    prj = module_out_of_order(os.path.join(d, "prj"), n)
    # Values, not an image: the first structure outgrows an image's item.
    out = os.path.join(d, "values.nv")
    return ["nvprjdump", prj, "--out-nv", out], [out]


def sffsdump_folders(d, n):
    image = os.path.join(d, "sffs.bin")
    sffs_of_folders(image, n)
    out = os.path.join(d, "out")
    return ["sffsdump", "--blocksize", str(SFFS_BLOCK), image, out], [out]


def memdump_cmm(d, n):
    script, last = crash_of_load_lines(os.path.join(d, "crash"), n)
    out = os.path.join(d, "last.bin")
    return ["memdump", "--cmm", script, hex(last), "16", out], [out]


def tweak_rename(d, n):
    description_of_one_module(os.path.join(d, "chip.xml"), n)
    return tweak_run(d, {"module_rename": {"m.r%d" % i: "s%d" % i for i in range(n)}})


def tweak_remove(d, n):
    description_of_one_module(os.path.join(d, "chip.xml"), n)
    return tweak_run(d, {"module_remove": ["m.r%d" % i for i in range(n)]})


def tweak_remove_instances(d, n):
    description_of_one_module(os.path.join(d, "chip.xml"), n, instances=True)
    # The last first: each removal finds its place among those before it.
    return tweak_run(d, {"module_remove": ["m.i%d" % i for i in reversed(range(n))]})


def tweak_remove_fields(d, n):
    description_of_one_register(os.path.join(d, "chip.xml"), n)
    return tweak_run(d, {"module_remove": ["m.r.f%d" % i for i in range(n)]})


def tweak_lowercase(d, n):
    description_of_modules(os.path.join(d, "chip.xml"), n)
    return tweak_run(d, {"module_lowercase": ["M%d" % i for i in range(n)]})


def tweak_reserved(d, n):
    description_of_one_module(os.path.join(d, "chip.xml"), n)
    return tweak_run(d, {"module_remove_reserved_bits": ["m"]})


def tweak_archive_reserved(d, n):
    description_of_modules(os.path.join(d, "chip.xml"), n, archives=True)
    return tweak_run(d, {"archive_remove_reserved_bits": ["A%d" % i for i in range(n)]})
# The lod and ELF rows take ten things per count (lod2bin a hundred): at
# n = 3,000 a run of 3,000 packets or sections is over before the timer can
# tell it.
def lodmerge_packets(d, n):
    lod = os.path.join(d, "in.lod")
    lod_of_packets(lod, 10 * n, gaps=True)
    out = os.path.join(d, "out.lod")
    return ["lodmerge", out, lod], [out]


def lodmerge_align(d, n):
    args, outputs = lodmerge_packets(d, n)
    return args[:1] + ["--align", "16"] + args[1:], outputs


def lodmerge_lods(d, n):
    folder = os.path.join(d, "lods")
    os.makedirs(folder)
    names = lods_of_one_packet(folder, n)
    out = os.path.join(d, "out.lod")
    return ["@cd", folder, "lodmerge", out] + names, [out]


def lod2bin_packets(d, n):
    lod = os.path.join(d, "in.lod")
    lod_of_packets(lod, 100 * n, gaps=False)
    out = os.path.join(d, "out.bin")
    return ["lod2bin", lod, out], [out]


def elf2bin_sections(d, n):
    elf = os.path.join(d, "in.elf")
    elf_of_symbolled_sections(elf, 10 * n)
    out = os.path.join(d, "out.bin")
    return ["elf2bin", "--start", "s0", "--end", "end", elf, out], [out]


COMMANDS = [
    Command("sectdump", "sections", sectdump),
    Command("hwcgen", "archives", hwcgen),
    Command("hwcgen macro chain", "fields in a chain", hwcgen_chain, n=800, by_input=True),
    Command("nvextract -a", "items", nvextract),
    Command("nvprjdump --out-prj", "modules", nvprjdump_prj),
    Command("nvprjdump --out-bin", "modules", nvprjdump_bin),
    Command("lzmare3", "pieces", lzmare3),
    Command("pacdump", "entries", pacdump),
    Command("pacinfo", "entries", pacinfo),
    Command("sffsdump", "files", sffsdump),
    Command("pacsubst", "entries", pacsubst, n=2000),
    Command("pacmerge", "entries", pacmerge, n=2000),
    Command("pacstrip", "entries", pacstrip, n=2000),
    Command("nvprjdump items", "items", nvprjdump_items, n=20000),
    Command("sffsdump (a folder each)", "folders", sffsdump_folders),
    Command("memdump --cmm", "load lines", memdump_cmm, n=6000),
    Command("hwcgen --tweak module_rename", "registers", tweak_rename),
    Command("hwcgen --tweak module_remove", "registers", tweak_remove, n=6000),
    Command("hwcgen --tweak module_remove instances", "instances", tweak_remove_instances, n=10000),
    Command("hwcgen --tweak module_remove fields", "fields", tweak_remove_fields, n=10000),
    Command("hwcgen --tweak module_lowercase", "modules", tweak_lowercase, n=6000),
    Command("hwcgen --tweak module_remove_reserved_bits", "registers", tweak_reserved),
    Command("hwcgen --tweak archive_remove_reserved_bits", "archives", tweak_archive_reserved),
    Command("lodmerge", "tens of packets", lodmerge_packets, n=6000),
    Command("lodmerge --align 16", "tens of packets", lodmerge_align, n=6000),
    Command("lodmerge (lods)", "lods", lodmerge_lods),
    Command("lod2bin", "hundreds of packets", lod2bin_packets, n=6000),
    Command("elf2bin", "tens of sections", elf2bin_sections),
]


# ---- measuring ----------------------------------------------------------

def command_line(korvex, args):
    """The command as run: "@cd DIR" runs it in DIR, "@mkdir DIR" makes DIR
    first (both before the timing starts, by the setup); gives the command
    and the folder to run it in."""
    cwd = None
    while args and args[0] in ("@cd", "@mkdir"):
        if args[0] == "@cd":
            cwd = args[1]
        args = args[2:]
    return [korvex] + args, cwd


def setup_for(args, outputs):
    made = [args[i + 1] for i in range(len(args) - 1) if args[i] in ("@cd", "@mkdir")]

    def setup():
        for out in outputs:
            if os.path.isdir(out):
                shutil.rmtree(out)
            elif os.path.exists(out):
                os.remove(out)
        for folder in made:
            os.makedirs(folder, exist_ok=True)
    return setup


def in_folder(cmd, cwd):
    # A shell that only changes folder and becomes the command: its own
    # start is timed too, a millisecond on both sides of a row.
    return ["sh", "-c", 'cd "$0" && exec "$@"', cwd] + cmd if cwd else cmd


def peak_of(cmd, cwd, setup):
    setup()
    return cpu_once(in_folder(cmd, cwd), limit=LIMIT)[1]


class Run:
    """Medians of some runs: user, system and both."""

    def __init__(self, runs):
        self.user = statistics.median(u for u, _ in runs)
        self.system = statistics.median(s for _, s in runs)
        self.both = [u + s for u, s in runs]


def alternating(jobs):
    """(Sample, Run) of each (cmd, cwd, setup) job, their runs taken in turn;
    (None, None) for a job whose run passes LIMIT."""
    times = [[] for _ in jobs]
    gave_up = [False] * len(jobs)
    for _ in range(RUNS):
        for i, job in enumerate(jobs):
            if gave_up[i]:
                continue
            got = timed(*job)
            if got is None:
                gave_up[i] = True
            else:
                times[i].append(got)
    results = []
    for i, job in enumerate(jobs):
        if gave_up[i]:
            results.append((None, None))
            continue
        run = Run(times[i])
        results.append((Sample(statistics.median(run.both), peak_of(*job), run.both, "cpu"), run))
    return results


def timed(cmd, cwd, setup):
    """(user, system) seconds of one pinned run through wait4, or None."""
    setup()
    p = _start_pinned(in_folder(cmd, cwd), bench_cpu(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                      start_new_session=True)
    deadline = time.monotonic() + LIMIT
    while True:
        pid, status, usage = os.wait4(p.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            os.killpg(p.pid, signal.SIGKILL)
            os.wait4(p.pid, 0)
            return None
        time.sleep(0.005)
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit("failed (%d): %s" % (p.returncode, " ".join(cmd)))
    return usage.ru_utime, usage.ru_stime


def bytes_below(folder):
    return sum(os.path.getsize(os.path.join(top, name)) for top, _, names in os.walk(folder) for name in names)


def growth_rows(korvex, command, d):
    jobs = []
    sizes = []
    n = command.n
    for count in (n, 10 * n):
        folder = os.path.join(d, "%s-%d" % ("".join(c if c.isalnum() else "_" for c in command.path), count))
        os.makedirs(folder)
        args, outputs = command.make(folder, count)
        sizes.append(bytes_below(folder))
        cmd, cwd = command_line(korvex, list(args))
        jobs.append((cmd, cwd, setup_for(args, outputs)))
    (small, small_run), (large, large_run) = alternating(jobs)
    emit(command.path, "%d %s" % (n, command.unit), small, None, "info")
    scale, peer = (sizes[1] / sizes[0], " (peer: n x input growth)") if command.by_input else (10, " (peer: n x10)")
    if small is None or large is None:
        emit(command.path + peer, "%d: past %ds" % (10 * n, LIMIT), None, None, "info")
        return
    growth = large.seconds / small.seconds if small.seconds > 0 else float("inf")
    linear = Sample(scale * small.seconds, small.peak_kib, [scale * t for t in small.runs], "cpu")
    row = emit(command.path + peer, "%d: %.1fx per 10x" % (10 * n, growth), large, linear,
               "time<=%.1fx" % (GOAL / 10))
    print("  %s: %.3fs at %d, %.3fs at %d: %.1fx per 10x beside %.3gx, goal %.3gx, %s; user %.3fs -> %.3fs (%.1fx), "
          "system %.3fs -> %.3fs"
          % (command.path, small.seconds, n, large.seconds, 10 * n, growth, scale, GOAL / 10 * scale,
             "met" if row["met"] else "NOT met", small_run.user, large_run.user,
             large_run.user / max(small_run.user, 1e-9), small_run.system, large_run.system), flush=True)


def first_and_last_rows(korvex, d):
    entries, elements = 20000, 50000
    jobs = []
    for named in (entries - 1, 0):
        pac = os.path.join(d, "named%d.pac" % named)
        package_of_entries(pac, entries, named=named, elements=elements)
        jobs.append(([korvex, "pacinfo", pac], None, lambda: None))
    (last, last_run), (first, first_run) = alternating(jobs)
    emit("pacinfo File: last (peer: first)", "%dk entries, %dk File" % (entries // 1000, elements // 1000), last,
         first, "time<=1.2x")
    print("  pacinfo, %d File elements naming the last of %d entries: user %.3fs; naming the first: user %.3fs"
          % (elements, entries, last_run.user, first_run.user), flush=True)


def main():
    args = sys.argv[1:]
    build = os.path.abspath(args.pop(0) if args and os.path.isdir(args[0]) else os.path.join(HERE, "..", "build"))
    korvex = os.environ.get("KORVEX", os.path.join(build, "korvex"))
    chosen = set(args)
    tmp = os.environ.get("BENCH_TMP") or ("/dev/shm" if os.path.isdir("/dev/shm") else None)
    print("CPU seconds (user+sys), medians of %d runs at n = %d and 10n in turn, pinned to one core; peer of a "
          "count row: our run at n x10; files in %s" % (RUNS, N, tmp or tempfile.gettempdir()), flush=True)
    with tempfile.TemporaryDirectory(prefix="count_bench_", dir=tmp) as d:
        for command in COMMANDS:
            if not chosen or command.path in chosen or command.path.split()[0] in chosen:
                growth_rows(korvex, command, d)
        if not chosen or "first-last" in chosen:
            first_and_last_rows(korvex, d)


if __name__ == "__main__":
    main()
