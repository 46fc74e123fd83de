#!/usr/bin/python3
"""FOTA pack creation beside bsdiff and xz on the same inputs.

Families (bench/fota_data.py builds each pair the way such images are built):
  a1, a8       program-like builds of 1 and 8 MiB, a few functions changed;
  f4, f16, f64 a small build (160 KiB, 640 KiB, 2 MiB) followed by 0xFF up to
               4, 16 and 64 MiB, against the next build padded the same way;
  r4, r16      one 40,000-byte pattern repeated to 4 and 16 MiB, against the
               same with 64 bytes put in near the start;
  x4           4 MiB of random bytes, a few changed, some put in, some taken
               out;
  b, b2        16 MiB mostly 0xFF: 4 KiB of new data in every partition's
               padding; partitions rebuilt or changed in place;
  KIND.4, KIND.16
               the lost-source family at 4 and 16 MiB (fota_data.LOST_KINDS):
               a program-like image rotated by 64 KiB, 1 MiB and half its
               size, the next build with its halves swapped, its 64 KiB
               blocks reversed, three 256 KiB regions moved round a cycle.
               Some blocks overwrite the source of blocks written after them,
               so those go as literal data; the pack size follows from the
               block order the format fixes and has no goal here;
  shift64      64 MiB, 64 KiB put in early and 1 MiB taken out late: the
               code behind the cut lost its source the same way;
  KIND.4, KIND.16
               the sparse-fill family at 4 and 16 MiB (fota_data.FILL_PATTERNS):
               flash filled with a pattern of 1, 2, 4 or 16 bytes (fill1,
               fill2, fill4, fill16) around 1 to 8 other bytes in every 64 KiB
               block, one byte changed. The alignment a block's scan starts on
               is almost as good as the block's own copy there; the diff
               rows' goal is bsdiff's time (at most 1x) and the linear term;
  KIND.4, KIND.16
               the real-code family at 4 and 16 MiB (fota_data.CODE_KINDS):
               the code and data sections of Debian's newlib and libgcc
               archives for arm-none-eabi rotated by 65,538 bytes (coderot),
               two parts swapped (codeswap), cut in 16 pieces and shuffled
               (codeshuffle). Left out, with a line saying so, when the
               archives are not installed;
  bs           a 34 KB program at --blocksize 0x1000 to 0x80000000: peak memory
               beside the same pair at the default block size, at most 1.25x
               of that (memory follows the images, not the block size);
  c            one pac pair with flash, SFFS, NV and cpio entries;
  d7500, d15000, d30000
               pac pairs holding only a cpio archive of that many files (made
               by Debian's cpio); the three rows show how the time scales.
Rows of the image families (fotacreate1 on lod files, bsdiff on the binaries):
  diff   our block differences alone (build/bench/fota_phases diff) beside
         bsdiff's whole run: at most 0.5x, peak memory at most 17x the image;
  code   our LZMA coding of the bundle they make (fota_phases code: xz's
         library called in the process) beside xz --format=lzma at the same
         settings on the same bundle (no goal of its own: it is part of the
         whole run's);
  whole  fotacreate1 beside bsdiff plus 1.2x that xz coding; the pack at most
         1.1x bsdiff's patch (the patch plus 1.5 KiB where the patch is a few
         hundred bytes: the pack's own heads), peak memory at most 17x;
  limit  f16 and f64: the whole run beside a fixed 10 s and 40 s.
The f rows are a series (4, 16, 64 MiB) for the linear term, and so is each
kind of the lost-source family (4, 16 MiB). The pac rows
compare fotacreate2 --pac with bsdiff on the two pac files.

Times are CPU seconds (user + system), the median of the runs, ours and the
peers' taken in turn, each pinned to one core; the input column ends with
the machine's one-minute load when the row was measured. Packs of the image
families are replayed onto the old image by the tests' own applier
(fotapack.py); pac packs are checked for their layout.

Usage: bench/fota_bench.py [BUILD_DIR]. KORVEX names another korvex and
FOTA_PHASES another fota_phases; KORVEX_BEFORE a korvex to compare packs
with (run once per pair, not timed: the whole row then says whether the pack
is the same, smaller or larger); FOTA_BENCH_RUNS sets the runs (default 3);
FOTA_BENCH_LIMIT the seconds after which a run is stopped (default 900);
FOTA_BENCH_CORE the core (default BENCH_CPU, else the last one this process
may use);
FOTA_BENCH_CASES a comma-separated subset of
a1,a8,f4,f16,f64,r4,r16,x4,b,b2,rot64k.4,rot1m.4,rothalf.4,swap.4,rev64k.4,
cycle.4 (and the same with .16),shift64,fill1.4,fill2.4,fill4.4,fill16.4,
coderot.4,codeswap.4,codeshuffle.4 (and the same with .16),bs,c,d7500,
d15000,d30000.
"""

import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

from benchtable import Sample, bench_cpu, cpu_once, emit

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "package"))
import fota_data  # noqa: E402
import fotapack  # noqa: E402
import nv_gen  # noqa: E402
import pacgen  # noqa: E402

MIB = 1 << 20
KIB = 1 << 10
RUNS = int(os.environ.get("FOTA_BENCH_RUNS", "3"))
LIMIT = float(os.environ.get("FOTA_BENCH_LIMIT", "900"))
CORE = int(os.environ.get("FOTA_BENCH_CORE", bench_cpu()))
# The bundle coder's settings (image/LzmaBuffer.cpp, kBundleWindow): lc 3,
# lp 0, pb 2, normal mode, 255 fast bytes, bt4, a 1 MiB window.
XZ = ["xz", "--format=lzma", "--lzma1=dict=1MiB,lc=3,lp=0,pb=2,mode=normal,nice=255,mf=bt4", "-c"]
LOST_CASES = ["%s.%d" % (kind, mib) for mib in (4, 16) for kind in fota_data.LOST_KINDS]
FILL_CASES = ["%s.%d" % (kind, mib) for mib in (4, 16) for kind in fota_data.FILL_PATTERNS]
CODE_CASES = ["%s.%d" % (kind, mib) for mib in (4, 16) for kind in fota_data.CODE_KINDS]
ALL_CASES = ",".join(["a1,a8,f4,f16,f64,r4,r16,x4,b,b2"] + LOST_CASES + ["shift64"] + FILL_CASES + CODE_CASES
                     + ["bs,c,d7500,d15000,d30000"])
# Block sizes of the bs rows: the smallest the benchmark uses elsewhere up to
# the largest a 32-bit power of two can be.
BLOCK_SIZES = (0x1000, 0x100000, 0x1000000, 0x10000000, 0x80000000)


def load():
    return "load %.1f" % os.getloadavg()[0]


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def timed(args):
    """(CPU seconds, peak KiB) of one run pinned to CORE, or (None, None)
    when it is stopped at LIMIT. A failed run ends the benchmark."""
    try:
        return cpu_once(args, cpu=CORE, limit=LIMIT)
    except RuntimeError as e:
        sys.exit(str(e))


def in_turn(jobs):
    """Runs every job (name -> (args, output file or None)) RUNS times on the
    pinned core, one of each in turn (benchtable.compare_cpu takes two jobs
    and no limit: here a row has up to five, and a differ that does not
    finish must not hold the table for hours). Returns name -> (median CPU
    seconds, largest peak KiB, output size), or (None, peak, None) for a
    job stopped at the limit (it is not run again)."""
    runs = {name: [] for name in jobs}
    peaks = {name: [] for name in jobs}
    stopped = set()
    for _ in range(RUNS):
        for name, (args, out) in jobs.items():
            if name in stopped:
                continue
            if out and os.path.exists(out):
                os.remove(out)
            secs, kib = timed(args)
            if secs is None:
                stopped.add(name)
                continue
            runs[name].append(secs)
            peaks[name].append(kib)
    result = {}
    for name, (args, out) in jobs.items():
        peak = max(peaks[name], default=None)
        if name in stopped:
            result[name] = (None, peak, None)
        else:
            result[name] = (statistics.median(runs[name]), peak, os.path.getsize(out) if out else None)
    return result


def size_limit(patch):
    """Largest pack/patch ratio allowed: 1.1, or the patch plus 1.5 KiB for
    a patch of a few hundred bytes."""
    return 1.1 if patch >= KIB else max(1.1, (patch + 1.5 * KIB) / patch)


class Bench:
    def __init__(self, korvex, phases, tmp, before=None):
        self.korvex, self.phases, self.tmp, self.before = korvex, phases, tmp, before

    def path(self, name):
        return os.path.join(self.tmp, name)

    def run(self, *args):
        p = subprocess.run([self.korvex] + list(args), capture_output=True)
        if p.returncode != 0:
            sys.exit("korvex %s failed: %s" % (" ".join(args), p.stdout.decode(errors="replace")))

    def compared(self, lods, pack):
        """What the pack is beside KORVEX_BEFORE's of the same pair: "",
        "same as before", "smaller than before's N B" or "LARGER than
        before's N B"."""
        if not self.before:
            return ""
        theirs = pack + ".before"
        p = subprocess.run([self.before, "fotacreate1", lods[0], lods[1], theirs], capture_output=True)
        if p.returncode != 0:
            return "before failed"
        with open(pack, "rb") as f, open(theirs, "rb") as g:
            ours, before = f.read(), g.read()
        if ours == before:
            return "same as before"
        return "%s than before's %d B" % ("smaller" if len(ours) < len(before) else "LARGER", len(before))

    def image_case(self, tag, what, old, new, series=None, scale=None, limit=None, sized=True, diff_goal=0.5):
        """The diff, code and whole rows of one pair of images; sized=False
        shows the pack size without a goal; diff_goal is the diff rows' time
        goal beside bsdiff."""
        lods = [write(self.path("%s.%s.lod" % (tag, k)), fotapack.lod_text(fota_data.BASE, d))
                for k, d in (("old", old), ("new", new))]
        bins = [write(self.path("%s.%s.bin" % (tag, k)), d) for k, d in (("old", old), ("new", new))]
        bundle, coded, pack, patch = (self.path(tag + s) for s in (".bundle", ".coded", ".pack", ".patch"))
        jobs = {
            "diff": ([self.phases, "diff", bins[0], bins[1], self.path(tag + ".bundle2")], None),
            "bsdiff": (["bsdiff", bins[0], bins[1], patch], patch),
            "whole": ([self.korvex, "fotacreate1", lods[0], lods[1], pack], pack),
        }
        # The bundle the code rows work on, made once up front (within the
        # limit: a differ that does not finish leaves no code rows).
        if timed([self.phases, "diff", bins[0], bins[1], bundle])[0] is not None:
            jobs["code"] = ([self.phases, "code", bundle, coded], None)
            jobs["xz"] = (XZ + [bundle], None)
        else:
            jobs.pop("diff")
        m = in_turn(jobs)
        for name in ("diff", "code", "xz"):
            m.setdefault(name, (None, None, None))
        note = ""
        before = ""
        if m["whole"][0] is not None:
            with open(pack, "rb") as f:
                try:
                    replayed = fotapack.apply_pack1(f.read(), old, len(new)) == new
                except AssertionError:
                    replayed = False
            if not replayed:
                note = "  PACK DOES NOT REPLAY"
            before = self.compared(lods, pack)
        text = "%s, %s" % (what, load())
        size = m["whole"][2]
        psize = m["bsdiff"][2]

        def sample(name):
            secs, kib, _ = m[name]
            return None if secs is None else Sample(secs, kib)

        def line(path, ours, peer, target, **kw):
            if ours is None or peer is None:
                print("%s  %s: stopped after %d s%s" % (path, text, LIMIT, note), flush=True)
                return
            emit(path + note, text, ours, peer, target, input_bytes=len(new), clock="cpu", **kw)

        linear = ";linear" if series else ""
        line("fotacreate1 diff", sample("diff"), sample("bsdiff"), "time<=%gx;peak<=17xinput" % diff_goal + linear,
             series=series and series + " diff", scale=scale)
        line("fotacreate1 code", sample("code"), sample("xz"), "info")
        peer = None
        if m["bsdiff"][0] is not None and m["xz"][0] is not None:
            peer = Sample(m["bsdiff"][0] + 1.2 * m["xz"][0], m["bsdiff"][1])
        whole = "fotacreate1 whole"
        sizes = None
        target = "time<=1x;peak<=17xinput" + linear
        if size is not None and psize:
            whole += " (pack %d B = %.2fx patch%s)" % (size, size / psize, before and "; " + before)
            if sized:
                sizes = (size, psize)
                target += ";size<=%.2fx" % size_limit(psize)
        line(whole, sample("whole"), peer, target, sizes=sizes, series=series and series + " whole", scale=scale)
        if limit:
            line("fotacreate1 whole (peer: %g s)" % limit, sample("whole"), Sample(limit, 0), "time<=1x")

    def block_sizes(self):
        """Peak memory of a 34 KB pair at each block size beside the same
        pair at the default one."""
        old, new = fota_data.firmware_pair(34000)
        lods = [write(self.path("bs.%s.lod" % k), fotapack.lod_text(fota_data.BASE, d))
                for k, d in (("old", old), ("new", new))]
        pack = self.path("bs.pack")
        jobs = {"default": ([self.korvex, "fotacreate1"] + lods + [pack], pack)}
        for size in BLOCK_SIZES:
            jobs[size] = ([self.korvex, "fotacreate1", "--blocksize", hex(size)] + lods + [pack], pack)
        m = in_turn(jobs)
        base = m["default"]
        if base[0] is None:
            print("fotacreate1 --blocksize: the default block size stopped after %d s" % LIMIT, flush=True)
            return
        goal = 1.25 * base[1] / 1024
        for size in BLOCK_SIZES:
            text = "34 KB, --blocksize %#x, %s" % (size, load())
            if m[size][0] is None:
                print("fotacreate1 --blocksize  %s: stopped after %d s" % (text, LIMIT), flush=True)
                continue
            emit("fotacreate1 --blocksize (peer: 0x10000)", text, Sample(*m[size][:2]), Sample(*base[:2]),
                 "peak<=%.1fMiB" % goal, input_bytes=len(new), clock="cpu")

    def cpio(self, files, tag):
        """An old-binary archive of `files` (name -> bytes) with its
        directories and ".", as `find . | cpio -o -H bin` makes it."""
        root = self.path("cpio-" + tag)
        shutil.rmtree(root, ignore_errors=True)
        for name, data in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)
        names = subprocess.run(["find", "."], cwd=root, capture_output=True, check=True).stdout
        out = subprocess.run(["cpio", "-o", "-H", "bin", "--quiet"], cwd=root, input=names, capture_output=True,
                             check=True).stdout
        shutil.rmtree(root)
        return out

    def pac_case(self, what, tag, entries_old, entries_new, config):
        pacs = []
        for k, entries in (("old", entries_old), ("new", entries_new)):
            files = [{"ID": e["ID"], "Type": "CODE", "Base": hex(e.get("Address", 0)), "Size": e.get("Size", "0x0")}
                     for e in entries]
            full = entries + [{"ID": "", "Name": "PROD.xml", "data": pacgen.bma_xml("PROD", files=files), "Flag": 2}]
            pacs.append(write(self.path("%s.%s.pac" % (tag, k)), pacgen.build(full)))
        xml = self.path(tag + ".xml")
        with open(xml, "w") as f:
            f.write(config)
        pack = self.path(tag + ".pack")
        patch = self.path(tag + ".patch")
        m = in_turn({
            "ours": ([self.korvex, "fotacreate2", "--pac", "%s,%s,%s" % (pacs[0], pacs[1], xml), pack], pack),
            "bsdiff": (["bsdiff", pacs[0], pacs[1], patch], patch),
        })
        text = "%s, %s" % (what, load())
        if m["ours"][0] is None or m["bsdiff"][0] is None:
            print("fotacreate2 --pac  %s: stopped after %d s" % (text, LIMIT), flush=True)
            return
        with open(pack, "rb") as f:
            fotapack.check_pack2(f.read())
        size, psize = m["ours"][2], m["bsdiff"][2]
        emit("fotacreate2 --pac (pack %.2fx patch)" % (size / psize), text, Sample(*m["ours"][:2]),
             Sample(*m["bsdiff"][:2]), "size<=%.2fx;peak<=17xinput" % size_limit(psize),
             input_bytes=os.path.getsize(pacs[1]), sizes=(size, psize), clock="cpu")

    def sffs_image(self, tag, plain, blocked):
        layout = os.path.join(self.tmp, tag + "-layout.json")
        local = []
        for i, (name, data) in enumerate(sorted(plain.items())):
            local.append({"file": name, "local_file": write(self.path("%s-plain%d" % (tag, i)), data)})
        big = write(self.path(tag + "-blocked"), blocked)
        with open(layout, "w") as f:
            json.dump({"type": "FBD2", "offset": "0x200000", "size": "0x100000", "erase_block": "0x10000",
                       "logic_block": "0x1000",
                       "partiton": [{"offset": "0", "lzma_block_size": "0x1000", "plain_file": local,
                                     "lzma3_file": [{"file": "fw/res", "local_file": big}]}]}, f)
        image = self.path(tag + "-fs.bin")
        self.run("fbdevgen", layout, image)
        with open(image, "rb") as f:
            return f.read()

    def mixed_pac(self):
        r = random.Random(5)
        flash_old, flash_new = fota_data.firmware_pair(2 * MIB, seed=3)
        words = [b"rate", b"mode", b"level", b"=", b"1", b"2", b"on", b"off", b"\n"]
        text = lambda n: b" ".join(r.choice(words) for _ in range(n))
        plain_old = {"etc/net.conf": text(300), "etc/ui.conf": text(2000), "gone.txt": text(50)}
        plain_new = dict(plain_old, **{"etc/ui.conf": plain_old["etc/ui.conf"][:3000] + text(20)
                                       + plain_old["etc/ui.conf"][3000:], "fresh.txt": text(80)})
        del plain_new["gone.txt"]
        res_old = fota_data.Build(9, 160 * 1024).image(160 * 1024)
        res_new = res_old[:50000] + bytes(r.randbytes(200)) + res_old[50000:]
        cpio_old = {"app/%s/f%03d.lua" % (d, i): text(60 + i) for d in ("ui", "net", "core") for i in range(60)}
        cpio_new = dict(cpio_old)
        for i in range(0, 60, 7):
            cpio_new["app/ui/f%03d.lua" % i] = text(70 + i)
        cpio_new["app/net/added.lua"] = text(90)
        del cpio_new["app/core/f005.lua"]
        nv_old = [(i, r.randbytes(40)) for i in range(1, 40)]
        nv_new = [(i, d if i % 9 else d[:20] + b"changed") for i, d in nv_old]

        def entries(flash, plain, res, files, nv, tag):
            return [
                {"ID": "FLASH", "Name": "flash.bin", "data": flash, "Address": 0x80010000, "Size": "0x400000"},
                {"ID": "FS", "Name": "fs.bin", "data": self.sffs_image(tag, plain, res), "Address": 0x80200000,
                 "Size": "0x100000"},
                {"ID": "NV", "Name": "nv.bin", "data": nv_gen.nv_bin(nv), "Address": 0x80300000},
                {"ID": "CPIO", "Name": "app.cpio", "data": self.cpio(files, tag), "Address": 0},
            ]
        config = """<pacdiff>
  <pacflash id="FLASH" flash="SFL1" blocksize="0x10000" bundleblock="8"/>
  <pacsffs id="FS" ebsize="0x10000" pbsize="0x1000" mount="/fs"/>
  <pacnv id="NV"><i id="9" runningnv="/nv/9.bin"/><i id="18" runningnv="/nv/18.bin"><c onchange="any"/></i></pacnv>
  <paccpio id="CPIO"/>
</pacdiff>
"""
        self.pac_case("(c) flash 2MiB+sffs+nv+cpio", "c",
                      entries(flash_old, plain_old, res_old, cpio_old, nv_old, "c-old"),
                      entries(flash_new, plain_new, res_new, cpio_new, nv_new, "c-new"), config)

    def cpio_pac(self, count):
        r = random.Random(count)
        old = {"d%03d/file%05d.txt" % (i % 150, i): b"file %d " % i + r.randbytes(r.randint(50, 400))
               for i in range(count)}
        new = dict(old)
        names = sorted(old)
        for name in r.sample(names, count // 100):
            new[name] = old[name][:30] + b"changed" + old[name][30:]
        for name in r.sample(names, count // 300):
            new.pop(name, None)
        for i in range(count // 300):
            new["d%03d/added%05d.txt" % (i % 150, i)] = r.randbytes(200)
        entry = lambda files, tag: [{"ID": "CPIO", "Name": "root.cpio", "data": self.cpio(files, tag), "Address": 0}]
        self.pac_case("(d) cpio %d files" % count, "d%d" % count, entry(old, "d-old"), entry(new, "d-new"),
                      '<pacdiff><paccpio id="CPIO"/></pacdiff>\n')


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    korvex = os.environ.get("KORVEX", os.path.join(build, "korvex"))
    before = os.environ.get("KORVEX_BEFORE")
    phases = os.environ.get("FOTA_PHASES", os.path.join(build, "bench", "fota_phases"))
    cases = os.environ.get("FOTA_BENCH_CASES", ALL_CASES).split(",")
    print("fotacreate beside bsdiff and xz: median CPU seconds of %d runs in turn on core %d, peak resident "
          "memory; korvex %s" % (RUNS, CORE, korvex))
    with tempfile.TemporaryDirectory() as tmp:
        b = Bench(korvex, phases, tmp, before)
        for mib in (1, 8):
            if "a%d" % mib in cases:
                b.image_case("a%d" % mib, "(a) program %d MiB" % mib, *fota_data.firmware_pair(mib * MIB))
        for scale, (mib, build_kib, limit) in zip((1, 4, 16), ((4, 160, None), (16, 640, 10), (64, 2048, 40))):
            if "f%d" % mib in cases:
                b.image_case("f%d" % mib, "(f) %d KiB build, 0xFF to %d MiB" % (build_kib, mib),
                             *fota_data.fill_pair(mib * MIB, build_kib * KIB), series="fill", scale=scale,
                             limit=limit)
        for mib in (4, 16):
            if "r%d" % mib in cases:
                b.image_case("r%d" % mib, "(r) pattern repeated, %d MiB" % mib, *fota_data.repeated_pair(mib * MIB))
        if "x4" in cases:
            b.image_case("x4", "(x) random, few changes, 4 MiB", *fota_data.random_pair(4 * MIB))
        if "b" in cases:
            b.image_case("b", "(b) 16 MiB 0xFF, data added", *fota_data.padded_growth_pair())
        if "b2" in cases:
            b.image_case("b2", "(b) 16 MiB 0xFF, partitions", *fota_data.padded_pair())
        for case in LOST_CASES:
            if case in cases:
                kind, mib = case.split(".")
                b.image_case(case, "(l) %s, %s MiB" % (kind, mib), *fota_data.lost_pair(kind, int(mib) * MIB),
                             series="lost " + kind, scale=int(mib) // 4, sized=False)
        if "shift64" in cases:
            b.image_case("shift64", "(l) 64 MiB, 64 KiB in, 1 MiB out", *fota_data.shift_pair(), sized=False)
        for case in FILL_CASES:
            if case in cases:
                kind, mib = case.split(".")
                b.image_case(case, "(s) %s, %s MiB" % (kind, mib), *fota_data.sparse_fill_pair(kind, int(mib) * MIB),
                             series="sparse " + kind, scale=int(mib) // 4, diff_goal=1)
        for case in CODE_CASES:
            if case in cases:
                kind, mib = case.split(".")
                pair = fota_data.code_pair(kind, int(mib) * MIB)
                if pair is None:
                    print("fotacreate1 %s: no arm-none-eabi archives in %s" % (case, ", ".join(fota_data.CODE_ARCHIVES)),
                          flush=True)
                    continue
                b.image_case(case, "(k) %s, %s MiB" % (kind, mib), *pair, series="code " + kind,
                             scale=int(mib) // 4, sized=False)
        if "bs" in cases:
            b.block_sizes()
        if "c" in cases:
            b.mixed_pac()
        for count in (7500, 15000, 30000):
            if "d%d" % count in cases:
                b.cpio_pac(count)


if __name__ == "__main__":
    main()
