"""How far each command reads its inputs, and what it says when an input is
past that or fails.

devices, pipes: an input that is not a regular file tells no size and may
  never end (/dev/zero, a pipe whose writer goes on); every command stops at
  its format's bound, at most 256 MiB (64 MiB for text, 1 MiB for keys), and
  says "X is larger than N bytes" (or the format's own words), without
  filling memory first.
sizes: a regular input just under 2 GiB (sparse, so nothing is really read)
  is refused before anything is allocated, as are sizes near 2 GiB given on
  the command line or found in a file: a byte array holds 0x7FFFFFE6 bytes.
reads: a read that hits its bound, or fails after the open, is told as what
  it is; only a file that does not open is told as an open failure.
Each is a group of its own (see korvex_test.Groups)."""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import korvex_test  # noqa: E402

c = korvex_test.Checker()
groups = korvex_test.Groups()
path = groups.path

ZERO = "/dev/zero"
GEOMETRY = "0,0x100000,0x10000,0x200"
# The system's causes, as every message of a failed read or write ends.
NOENT = "no such file or directory"
EIO = "input/output error"
# Far below the 2 GiB a command reached before stopping.
PEAK = 400 << 20


def link(name, target=ZERO):
    """A name of the kind a command looks at (an ending), for `target`."""
    os.symlink(target, path(name))
    return path(name)


def sparse(name, size):
    with open(path(name), "wb") as f:
        f.truncate(size)
    return path(name)


def check_rows(rows, peak=None, feed=None):
    """rows: (what, arguments, the last lines printed); each run must fail
    with -1 and end with those lines, below `peak` bytes when given. With
    `feed`, a command whose output is each run's standard input."""
    for what, args, tail in rows:
        if feed:
            feeder = subprocess.Popen(feed, stdout=subprocess.PIPE)
            try:
                r, used = korvex_test.run_measured(*args, cwd=groups.dir, stdin=feeder.stdout)
            finally:
                feeder.stdout.close()
                feeder.kill()
                feeder.wait()
        else:
            r, used = korvex_test.run_measured(*args, cwd=groups.dir)
        lines = r.out.splitlines()
        c.check(r.rc == 255 and lines[-len(tail):] == tail, what, r)
        if peak is not None:
            c.check(used < peak, "%s: peak %d MiB" % (what, used >> 20))


def device_rows(src):
    """The commands that read a whole input, each given `src` (an input
    that never ends) wherever it takes one."""
    out = path("out")
    stream = src + " is larger than 268435456 bytes"
    text = src + " is larger than 67108864 bytes"
    rows = [
        ("appimginfo", ["appimginfo", src], [stream]),
        ("uimageinfo", ["uimageinfo", src], [stream]),
        ("simageinfo", ["simageinfo", src], [stream]),
        ("sclearsign", ["sclearsign", src, out], [stream]),
        ("elf2bin", ["elf2bin", src, out], [stream]),
        ("elf2lod", ["elf2lod", src, out], [stream]),
        ("mkuimage", ["mkuimage", src, out], [stream]),
        ("sectdump", ["sectdump", src, path("sections")], [stream]),
        ("bin2lod", ["bin2lod", "--base", "0", src, out], [stream]),
        ("lod2bin", ["lod2bin", src, out], [stream, "failed to load lod file"]),
        ("lodmerge", ["lodmerge", out, src], [stream, "failed to load lod file"]),
        ("fotacreate1", ["fotacreate1", src, src, out], [stream, "failed to load old image: " + src]),
        ("bin2prf", ["bin2prf", src, out], [stream, "failed to convert profile"]),
        ("bscinfo", ["bscinfo", src], [stream, "failed to generate cmm script"]),
        ("lzmard2", ["lzmard2", src, out], [stream]),
        ("lzmare2", ["lzmare2", src, out], [stream]),
        ("lzmare3", ["lzmare3", "0x10000", src, out], [stream]),
        ("nvlist", ["nvlist", src], [stream, "failed to load nv.bin"]),
        ("nvextract", ["nvextract", src], [stream, "failed to load nv.bin"]),
        ("nvdelta", ["nvdelta", src, src, out], [stream, "failed to load nv.bin"]),
        ("fotainfo", ["fotainfo", src], [stream]),
        # A package's header gives its size: zeros there are a package of
        # the wrong size, before anything more is read.
        ("pacinfo", ["pacinfo", src], ["invalid pac size", "failed to parse pac file"]),
        ("pacdump", ["pacdump", src, path("entries")], ["invalid pac size", "failed to parse pac file"]),
        ("pacstrip", ["pacstrip", "--id", "A", src, out], ["invalid pac size", "failed to parse pac file"]),
        ("fbdevdump1", ["fbdevdump1", src, out], [stream, "failed to load flash block device image"]),
        ("fbdevdump2", ["fbdevdump2", GEOMETRY, src, out], [stream, "failed to load flash block device image"]),
        ("sffsdump logical", ["sffsdump", "--blocksize", "512", src, path("files")],
         [stream, "failed to load SFFS image"]),
        ("sffsdump flash", ["sffsdump", "--flash", GEOMETRY, src, path("files")],
         [stream, "failed to load SFFS image"]),
        # Read in pieces, never whole: the same bound ends it.
        ("lcrc", ["lcrc", src], [stream]),
        ("lcrc --variant", ["lcrc", "--variant", src], [stream]),
        # Text and keys have bounds of their own.
        ("hwcgen", ["hwcgen", src, path("headers")], [text, "failed to load hardware xml"]),
        ("hwsvdgen", ["hwsvdgen", src, out], [text, "failed to load hardware xml"]),
        ("fbdevgen", ["fbdevgen", src, out], [text]),
        ("nvprjdiff", ["nvprjdiff", src, src], [text]),
        ("deltanvmig", ["deltanvmig", src, src, out], [text]),
        ("expgen", ["expgen", "--platform", "7120", src], [text]),
        ("memdump --cmm", ["memdump", "--cmm", src, "0", "4", out],
         [text, "failed to load cmm script " + src, "failed to create device channel"]),
        ("spubkeyhash", ["spubkeyhash", src], [src + " is larger than 1048576 bytes"]),
    ]
    # nvprjdump knows its inputs by their endings.
    for ending, bound in ((".prj", 64 << 20), (".nv", 64 << 20), (".bin", 256 << 20)):
        name = link("endless" + ending, src)
        rows.append(("nvprjdump " + ending, ["nvprjdump", "--out-bin", out, name],
                     ["%s is larger than %d bytes" % (name, bound)]))
    return rows


@groups("devices")
def devices():
    check_rows(device_rows(ZERO), PEAK)
    c.check(not os.path.exists(path("out")), "no output is left behind")


@groups("pipes")
def pipes():
    # A writer that never stops, as `cat /dev/zero | korvex ...` has.
    check_rows(device_rows("/dev/stdin"), PEAK, feed=["cat", ZERO])
    c.check(not os.path.exists(path("out")), "no output is left behind")


@groups("sizes")
def sizes():
    out = path("out")
    # Sparse files: one byte past what a byte array holds, and 2 GiB - 1.
    for size in (0x7FFFFFE7, 0x7FFFFFFF):
        big = sparse("big%x.bin" % size, size)
        past = big + " is larger than 2147483622 bytes"
        rows = [
            ("uimageinfo", ["uimageinfo", big], [past]),
            ("appimginfo", ["appimginfo", big], [past]),
            ("simageinfo", ["simageinfo", big], [past]),
            ("nvlist", ["nvlist", big], [past, "failed to load nv.bin"]),
            ("nvdelta", ["nvdelta", big, big, out], [past, "failed to load nv.bin"]),
            ("elf2bin", ["elf2bin", big, out], [past]),
            ("fotainfo", ["fotainfo", big], [past]),
            ("lzmard2", ["lzmard2", big, out], [past]),
            ("bscinfo", ["bscinfo", big], [past, "failed to generate cmm script"]),
            ("fbdevdump1", ["fbdevdump1", big, out], [past, "failed to load flash block device image"]),
            # A lod never comes near 2 GiB; a binary must leave room for the
            # padding to a whole word.
            ("lod2bin", ["lod2bin", big, out], [big + " is larger than 536870912 bytes", "failed to load lod file"]),
            ("bin2lod", ["bin2lod", "--base", "0", big, out], [big + " is larger than 2147483620 bytes"]),
        ]
        check_rows([("%s of %#x bytes" % (w, size), a, t) for w, a, t in rows], 64 << 20)
        os.remove(big)

    # Sizes given on the command line: the offline image has nothing there,
    # and the size is refused before anything is allocated.
    with open(path("empty.cmm"), "w") as f:
        f.write("; nothing loaded\n")
    rows = [("memdump of %s bytes" % size, ["memdump", "--cmm", path("empty.cmm"), "0x20000000", size, out],
             ["memory size %#x is larger than 2147483622 bytes" % int(size, 16), "failed to dump memory"])
            for size in ("0x7FFFFFFF", "0x7FFFFFE8", "0x7FFFFFE7")]

    # A range of an ELF file just under 2 GiB, mostly .bss.
    with open(path("big.s"), "w") as f:
        f.write('    .section .text, "ax"\n    .word 0x01020304\n')
    with open(path("big.ld"), "w") as f:
        f.write("SECTIONS {\n  . = 0x10000000;\n  .text : { __flash_start = .; *(.text) }\n"
                "  .bss : { . += 0x7FFFFFE8; __flash_end = .; }\n}\n")
    subprocess.run(["arm-none-eabi-as", "-o", path("big.o"), path("big.s")], check=True)
    subprocess.run(["arm-none-eabi-ld", "-T", path("big.ld"), "-o", path("big.elf"), path("big.o")], check=True)
    extract = ["failed to extract data from 0x10000000 to 0x8fffffec"]
    rows += [("%s of a range of 0x7fffffec bytes" % word, [word, path("big.elf"), out], extract)
             for word in ("elf2bin", "elf2lod", "mkuimage", "mkappimg")]
    check_rows(rows, 64 << 20)
    c.check(not os.path.exists(out), "no output is left behind")


def fbdev_layout(name, partition):
    """A layout `name` of one small partition: 16 logical blocks of 512
    bytes, so 8 KiB of plain file or 16 pieces of 1 KiB."""
    layout = {"type": "FBD2", "offset": "0", "size": "0x100000", "erase_block": "0x10000", "logic_block": "0x200",
              "partiton": [dict(offset="0", count="16", **partition)]}
    with open(path(name), "w") as f:
        json.dump(layout, f)
    return path(name)


@groups("reads")
def reads():
    out = path("out")
    os.makedirs(path("src"))
    with open(path("src", "f2000"), "wb") as f:
        f.write(bytes(range(256)) * 80)
    past_container = sparse("huge.bin", 0x7FFFFFE7)
    past_text = sparse("huge.txt", (64 << 20) + 1)
    huge = past_container + " is larger than 2147483622 bytes"
    text = past_text + " is larger than 67108864 bytes"
    # A file that opens and fails at the first read.
    mem = "/proc/self/mem"
    os.symlink(mem, path("piece.000"))
    rows = [
        ("fbdevgen, a file larger than its partition",
         ["fbdevgen", fbdev_layout("plain.json", {"plain_file": [{"file": "f2000", "local_file": "src/f2000"}]}), out],
         ["too many blocks", path("plain.json") + ": partiton[0].plain_file[0]: failed to add: f2000"]),
        ("fbdevgen, a blocked file larger than its partition",
         ["fbdevgen", fbdev_layout("blocked.json", {"lzma_block_size": "0x400",
                                    "lzma3_file": [{"file": "f2000", "local_file": "src/f2000"}]}), out],
         ["too many blocks", path("blocked.json") + ": partiton[0].lzma3_file[0]: failed to add: f2000"]),
        ("sffsdump, SFFS image", ["sffsdump", "--blocksize", "512", past_container, path("files")],
         [huge, "failed to load SFFS image"]),
        ("sffsdump, flash image", ["sffsdump", "--flash", GEOMETRY, past_container, path("files")],
         [huge, "failed to load SFFS image"]),
        ("bin2prf, raw profile", ["bin2prf", sparse("profile.bin", (256 << 20) + 4), out],
         [path("profile.bin") + " is larger than 268435456 bytes", "failed to convert profile"]),
        ("bscinfo, crash file", ["bscinfo", past_container], [huge, "failed to generate cmm script"]),
        ("hwcgen, hardware description", ["hwcgen", past_text, path("headers")], [text, "failed to load hardware xml"]),
        ("hwcgen, tweak", ["hwcgen", "--tweak", past_text, os.path.join(HERE, "..", "hwdesc", "fixtures", "chip.xml"),
                           path("headers")], [text, "failed to set xml tweak"]),
        ("lod2bin, lod", ["lod2bin", sparse("huge.lod", (512 << 20) + 1), out],
         [path("huge.lod") + " is larger than 536870912 bytes", "failed to load lod file"]),
        ("nvprjdiff, project", ["nvprjdiff", link("huge.prj", past_text), link("other.prj", past_text)],
         [path("huge.prj") + " is larger than 67108864 bytes"]),
        ("expgen, export list", ["expgen", "--platform", "7120", past_text], [text]),
        ("memdump, script", ["memdump", "--cmm", link("huge.cmm", past_text), "0", "4", out],
         [path("huge.cmm") + " is larger than 67108864 bytes", "failed to load cmm script " + path("huge.cmm"),
          "failed to create device channel"]),
        ("uimageinfo, read error", ["uimageinfo", mem], ["failed to read %s: %s" % (mem, EIO)]),
        ("lcrc, read error", ["lcrc", mem], ["failed to read %s: %s" % (mem, EIO)]),
        ("lzmard3, a piece that fails", ["lzmard3", path("piece"), out],
         ["failed to read %s: %s" % (path("piece.000"), EIO)]),
    ]
    # Only a file that does not open is told as an open failure, in each
    # format's own words, with the system's cause.
    missing = path("missing")
    opened = "failed to open %s for read: %s" % (missing, NOENT)
    quoted = 'failed to open "%s" for read: %s' % (missing, NOENT)
    chip = os.path.join(HERE, "..", "hwdesc", "fixtures", "chip.xml")
    rows += [
        ("fbdevgen, a file that is not there",
         ["fbdevgen", fbdev_layout("absent.json", {"plain_file": [{"file": "f", "local_file": "src/missing"}]}), out],
         ["failed to open for read: src/missing: " + NOENT,
          path("absent.json") + ": partiton[0].plain_file[0]: failed to add: f"]),
        ("sffsdump, SFFS image not there", ["sffsdump", "--blocksize", "512", missing, path("files")],
         [quoted, "failed to load SFFS image"]),
        ("sffsdump, flash image not there", ["sffsdump", "--flash", GEOMETRY, missing, path("files")],
         [quoted, "failed to load SFFS image"]),
        ("fbdevdump1, not there", ["fbdevdump1", missing, out], [opened, "failed to load flash block device image"]),
        ("fbdevdump2, not there", ["fbdevdump2", GEOMETRY, missing, out],
         [opened, "failed to load flash block device image"]),
        ("bin2prf, not there", ["bin2prf", missing, out], [opened, "failed to convert profile"]),
        ("bscinfo, not there", ["bscinfo", missing], [opened, "failed to generate cmm script"]),
        ("hwcgen, not there", ["hwcgen", missing, path("headers")], [opened, "failed to load hardware xml"]),
        ("hwcgen, tweak not there", ["hwcgen", "--tweak", missing, chip, path("headers")],
         [opened, "failed to set xml tweak"]),
        ("lod2bin, not there", ["lod2bin", missing, out], [quoted, "failed to load lod file"]),
        ("lcrc, not there", ["lcrc", missing], [opened]),
    ]
    check_rows(rows)
    c.check(not os.path.exists(out), "no output is left behind")


if __name__ == "__main__":
    groups.main(c)
