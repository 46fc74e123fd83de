#!/usr/bin/python3
"""FOTA pack creation beside bsdiff on the same old and new inputs.

Cases:
  (a) two firmware-like builds that differ in a few functions (addresses
      shift behind them), 1 MiB and 8 MiB: fotacreate1;
  (b) 16 MiB images, mostly 0xFF padding, with small changes: fotacreate1;
      once with new data written into the padding of every partition
      (where bsdiff's scan turns quadratic), once with a few partitions
      rebuilt or changed in place and one resource added;
  (c) one pac pair with flash, SFFS, NV and cpio entries: fotacreate2 --pac;
  (d) pac pairs holding only a cpio archive of 7,500, 15,000 and 30,000
      files (made by Debian's cpio with their directories): fotacreate2
      --pac; the three rows show how the time scales.
Each row: our median time (user + system CPU seconds) and bsdiff's over the
runs, their ratio, the peak memory of both (ours also as a multiple of the
new input), pack and patch sizes, the target and whether it is met. The
packs of (a) and (b) are replayed onto the old image by the tests' own
applier (fotapack.py); those of (c) and (d) are checked for their layout.

Usage: bench/fota_bench.py [BUILD_DIR]. KORVEX names another korvex;
FOTA_BENCH_RUNS sets the runs per case (default 3); FOTA_BENCH_LIMIT the
seconds after which a run is stopped (default 900); FOTA_BENCH_CASES a
comma-separated subset of a1,a8,b,b2,c,d7500,d15000,d30000.
"""

import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

from bench_support import median_run
from benchtable import Sample, emit

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "package"))
import fota_data  # noqa: E402
import fotapack  # noqa: E402
import nv_gen  # noqa: E402
import pacgen  # noqa: E402

MIB = 1 << 20
RUNS = int(os.environ.get("FOTA_BENCH_RUNS", "3"))
LIMIT = float(os.environ.get("FOTA_BENCH_LIMIT", "900"))


def measure(args, out):
    return median_run(args, RUNS, LIMIT, out)


def row(path, what, new_size, ours, peer, time_goal, note=""):
    """One row of the shared table; the pack's size beside the patch's is
    part of the path's text. A run stopped at the limit has no figure."""
    (t, kib, size), (pt, pkib, psize) = ours, peer
    target = ("time<=%gx;" % time_goal if time_goal is not None else "") + "size<=1.1x;peak<=17xinput"
    if size is not None and psize:
        path = "%s (size %.3f of bsdiff)" % (path, size / psize)
    if t is None or pt is None:
        print("%s  %s: stopped after %d s%s" % (path, what, LIMIT, note), flush=True)
        return
    emit(path + note, what, Sample(t, kib), Sample(pt, pkib), target, input_bytes=new_size,
         sizes=(size, psize) if size is not None and psize else None)


def bsdiff(old, new, patch):
    return measure(["bsdiff", old, new, patch], patch)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


class Bench:
    def __init__(self, korvex, tmp):
        self.korvex, self.tmp = korvex, tmp

    def path(self, name):
        return os.path.join(self.tmp, name)

    def run(self, *args):
        p = subprocess.run([self.korvex] + list(args), capture_output=True)
        if p.returncode != 0:
            sys.exit("korvex %s failed: %s" % (" ".join(args), p.stdout.decode(errors="replace")))

    def image_case(self, tag, what, old, new, time_goal):
        """fotacreate1 on two lod files, bsdiff on the two binaries."""
        lods = [write(self.path("%s.%s.lod" % (tag, k)), fotapack.lod_text(fota_data.BASE, d))
                for k, d in (("old", old), ("new", new))]
        bins = [write(self.path("%s.%s.bin" % (tag, k)), d) for k, d in (("old", old), ("new", new))]
        pack = self.path(tag + ".pack")
        ours = measure([self.korvex, "fotacreate1", lods[0], lods[1], pack], pack)
        note = ""
        if ours[0] is not None:
            with open(pack, "rb") as f:
                try:
                    replayed = fotapack.apply_pack1(f.read(), old, len(new)) == new
                except AssertionError:
                    replayed = False
            if not replayed:
                note = "  PACK DOES NOT REPLAY"
        row("fotacreate1", what, len(new), ours, bsdiff(bins[0], bins[1], self.path(tag + ".patch")),
            time_goal, note)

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
        ours = measure([self.korvex, "fotacreate2", "--pac", "%s,%s,%s" % (pacs[0], pacs[1], xml), pack], pack)
        if ours[0] is not None:
            with open(pack, "rb") as f:
                fotapack.check_pack2(f.read())
        row("fotacreate2 --pac", what, os.path.getsize(pacs[1]), ours,
            bsdiff(pacs[0], pacs[1], self.path(tag + ".patch")), None)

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
        self.pac_case("flash 2MiB+sffs+nv+cpio", "c", entries(flash_old, plain_old, res_old, cpio_old, nv_old, "c-old"),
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
        self.pac_case("cpio %d files" % count, "d%d" % count, entry(old, "d-old"), entry(new, "d-new"),
                      '<pacdiff><paccpio id="CPIO"/></pacdiff>\n')


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    korvex = os.environ.get("KORVEX", os.path.join(build, "korvex"))
    cases = os.environ.get("FOTA_BENCH_CASES", "a1,a8,b,b2,c,d7500,d15000,d30000").split(",")
    print("fotacreate beside bsdiff: median CPU seconds of %d runs, peak resident memory; korvex %s"
          % (RUNS, korvex))
    with tempfile.TemporaryDirectory() as tmp:
        b = Bench(korvex, tmp)
        for mib in (1, 8):
            if "a%d" % mib in cases:
                old, new = fota_data.firmware_pair(mib * MIB)
                b.image_case("a%d" % mib, "(a) firmware %d MiB" % mib, old, new, 2)
        if "b" in cases:
            old, new = fota_data.padded_growth_pair()
            b.image_case("b", "(b) 16 MiB 0xFF, data added", old, new, 0.5)
        if "b2" in cases:
            old, new = fota_data.padded_pair()
            b.image_case("b2", "(b) 16 MiB 0xFF, partitions", old, new, 0.5)
        if "c" in cases:
            b.mixed_pac()
        for count in (7500, 15000, 30000):
            if "d%d" % count in cases:
                b.cpio_pac(count)


if __name__ == "__main__":
    main()
