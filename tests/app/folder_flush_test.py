"""Every command that writes entries into a folder has them on disk when it
reports success: each entry's data is flushed (fdatasync) before its rename
puts it in place, and the folder is flushed (fsync) after the last one. No
command flushes a whole file system (syncfs waits for every other process's
data). Seen from the calls themselves, under strace."""
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "package"))
import korvex_test  # noqa: E402
import nv_gen  # noqa: E402
import pacgen  # noqa: E402
import sffs_ref  # noqa: E402
import syscall_trace  # noqa: E402

ELF = os.path.join(korvex_test.BUILD_DIR, "fixtures", "elf", "thumb.elf")
CHIP_XML = os.path.join(HERE, "..", "hwdesc", "fixtures", "chip.xml")
SETTINGS = """<?xml version="1.0"?>
<bsdump><profile name="p">
  <region title="ram" base="0x80000000" size="0x100"/>
  <region title="tail" base="0x80000100" size="0x100"/>
  <cpu sw="6120AP" name="ap" elf="fw.elf"/>
</profile></bsdump>
"""

c = korvex_test.Checker()
groups = korvex_test.Groups()


write = korvex_test.write_below


def bscore(regions):
    body = b"".join(struct.pack("<IIII", 2, len(data) + 16, 0xDEADBEEF, address) + data
                    for address, data in regions)
    return b"BSCR" + struct.pack("<II", 12 + len(body), zlib.crc32(body)) + body


def installed(folder):
    """A copy of the program beside a setting/bsdump.xml of its own."""
    return korvex_test.installed(folder, SETTINGS.encode())[0]


def sffs_image():
    w = sffs_ref.Writer(512, 64)
    d = w.add_dir("d")
    inner = [w.add_file("inner.bin", b"i" * 3000), w.add_file("tiny.bin", b"t" * 10)]
    w.set_dir(d, "d", inner)
    w.root_children = [w.add_file("a.bin", b"a" * 100), w.add_file("b.bin", b"b" * 600), d]
    return w.image()


def case_pacdump(d):
    pac = write(d + "/in.pac", pacgen.build([{"ID": "A", "Name": "a.bin", "data": b"A" * 5000},
                                             {"ID": "B", "Name": "b.bin", "data": b"B" * 64}]))
    return ["pacdump", pac, d + "/out"], d + "/out", None, None


def case_sectdump(d):
    return ["sectdump", ELF, d + "/out"], d + "/out", None, None


def case_nvextract(d):
    nv = write(d + "/nv.bin", nv_gen.nv_bin([(1, b"one!"), (2, b"two!")]))
    os.makedirs(d + "/out")
    return ["nvextract", "--all", nv], d + "/out", d + "/out", None


def case_sffsdump(d):
    image = write(d + "/image.bin", sffs_image())
    return ["sffsdump", "--blocksize", "512", image, d + "/out"], d + "/out", None, None


def case_sffsdump_subfolder(d):
    args, _, _, _ = case_sffsdump(d)
    return args, d + "/out/d", None, None


def case_bscinfo(d):
    bsc = write(d + "/out/c.bsc", bscore([(0x20000000, b"abcd"), (0x30000000, b"efgh")]))
    return ["bscinfo", bsc], d + "/out", None, None


def case_bsdump(d):
    program = installed(d + "/app")
    write(d + "/mem.bin", bytes(range(256)) * 2)
    script = write(d + "/img.cmm", b"DATA.LOAD.BINARY mem.bin 0x80000000 /NOCLEAR\n")
    return ["bsdump", "--cmm", script, "--profile", "p", d + "/out"], d + "/out", None, program


def case_cmmgen(d):
    program = installed(d + "/app")
    write(d + "/out/80000000.bin", b"x" * 256)
    return ["cmmgen", "--profile", "p", d + "/out"], d + "/out", None, program


def case_nvprjdump(d):
    write(d + "/radio.nvm", nv_gen.module_text("radio", [nv_gen.Item("mode", nv_gen.SHORT, 3, nvid=0x101)]))
    write(d + "/audio.nvm", nv_gen.module_text("audio", [nv_gen.Item("mute", nv_gen.CHAR, 0, nvid=0x201)]))
    write(d + "/p.prj", nv_gen.project_text(["radio.nvm", "audio.nvm"]))
    os.makedirs(d + "/out")
    return ["nvprjdump", d + "/p.prj", "--out-prj", d + "/out/n.prj"], d + "/out", None, None


def case_hwcgen(d):
    return ["hwcgen", CHIP_XML, d + "/out"], d + "/out", None, None


# Each row: the command and the folder whose entries it must leave on disk.
ROWS = (
    ("pacdump", case_pacdump),
    ("sectdump", case_sectdump),
    ("nvextract", case_nvextract),
    ("sffsdump", case_sffsdump),
    ("sffsdump into a folder it made", case_sffsdump_subfolder),
    ("bscinfo", case_bscinfo),
    ("bsdump", case_bsdump),
    ("cmmgen", case_cmmgen),
    ("nvprjdump --out-prj", case_nvprjdump),
    ("hwcgen", case_hwcgen),
)


@groups("entries")
def entries_are_flushed():
    for name, make in ROWS:
        d = groups.path(name.replace(" ", "_"))
        os.makedirs(d)
        args, folder, cwd, program = make(d)
        before = set(os.listdir(folder)) if os.path.isdir(folder) else set()
        r, calls = syscall_trace.run(*args, cwd=cwd, program=program)
        if not c.check(r.rc == 0, name + ": runs", r):
            continue
        written = sorted(n for n in os.listdir(folder) if n not in before and os.path.isfile(os.path.join(folder, n)))
        c.check(len(written) >= 2, "%s: writes entries (%s)" % (name, written))
        faults = syscall_trace.flush_faults(calls, folder, written, cwd)
        c.check(not faults, "%s: %s" % (name, "; ".join(faults)))


groups.main(c)
