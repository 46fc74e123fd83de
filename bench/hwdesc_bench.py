#!/usr/bin/python3
"""hwsvdgen and hwcgen on a large generated hardware XML, beside a plain
parse of the same XML by python3's ElementTree.

Scaling rows at n, 2n and 4n archives (default n = 1000; 4n is a 13 MB
document) show a path that grows faster than its input. Each row: path,
input, our median, the peer's median, ratio, peak memory of both, target,
met or not. Times are CPU seconds, medians of at least 5 runs taken in turn
on one pinned core. Our time is the whole command (loading, generating,
writing and flushing the output, and any helper process it waits for); the
peer's is the parse alone, timed inside the interpreter. Targets: time at most 5x the plain parse, peak at most 10x
the XML, and (checked on the largest row) linear: at 4n archives at
most 1.5x the time per archive at n.

The third path adds a tweak that removes and renames registers in a
quarter of the archives and lower-cases every module.

Usage: bench/hwdesc_bench.py [BUILD_DIR] [--n N] [--runs R]
       (default: build; KORVEX overrides the binary)
       bench/hwdesc_bench.py --generate ARCHIVES OUT.xml
Not run by ctest.
"""

import argparse
import json
import os
import sys
import tempfile

from benchtable import compare_cpu, cpu_once, emit

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PY = "/usr/bin/python3"   # the Debian interpreter: a shim on PATH may cost seconds
# Ours at most 5x the plain parse, peak at most 10x the XML, and our time
# per archive at 2n and 4n at most 1.5x the time per archive at n.
TARGET = "time<=5x;peak<=10xinput;linear"


def archive_text(i):
    """One archive in the style of a real register map: constants, an enum,
    a module with fields, options, a cut field, a bit group, a struct array,
    a register array, holes and memory, and two instances of it."""
    b = "blk%d" % i
    B = b.upper()
    out = []
    w = out.append
    w('    <archive relative="regs/%s.xml">\n' % b)
    w('      <comment>Block %d: a peripheral of the bench chip</comment>\n' % i)
    w('      <var name="%s_OFFSET" value="0x%x"/>\n' % (B, (i % 4096) * 0x1000))
    w('      <var name="%s_FIFO_DEPTH" value="EXP2(%d)"/>\n' % (B, 2 + i % 4))
    w('      <enum name="%s_mode">\n' % b)
    w('        <entry name="%s_MODE_OFF" value="0"/>\n' % B)
    for m in ("IDLE", "RUN", "SLEEP"):
        w('        <entry name="%s_MODE_%s"/>\n' % (B, m))
    w('        <bound name="%s_MODE_COUNT"/>\n' % B)
    w('      </enum>\n')
    w('      <module name="%s" category="Peripheral">\n' % b)
    w('        <comment>Registers of block %d.\n          <br/>\n          Second line &lt;of text&gt;.\n'
      '        </comment>\n' % i)
    w('        <reg name="ctrl" protect="rw">\n')
    w('          <comment>Control register</comment>\n')
    w('          <bits name="enable" pos="0"><comment>Block enable</comment></bits>\n')
    w('          <bits name="mode" pos="2:1">\n')
    w('            <options linkenum="%s_mode"/>\n' % b)
    w('          </bits>\n')
    w('          <bits name="speed" pos="5:4">\n')
    w('            <options>\n')
    w('              <option name="slow" value="0"/>\n')
    w('              <option name="normal" value="1"/>\n')
    w('              <option name="fast" value="2"/>\n')
    w('              <option name="turbo" value="3"/>\n')
    w('              <default/>\n')
    w('            </options>\n')
    w('          </bits>\n')
    w('          <bits name="divider" pos="15:8" access="rw"/>\n')
    w('          <bits name="irq_clear" pos="31" access="rc"/>\n')
    w('          <bitgroup name="cfg">\n')
    w('            <entry ref="mode"/>\n')
    w('            <entry ref="speed"/>\n')
    w('          </bitgroup>\n')
    w('        </reg>\n')
    w('        <reg name="status" protect="r">\n')
    w('          <bits name="busy" pos="0"/>\n')
    w('          <bits name="level" pos="7:4"/>\n')
    w('          <bits name="error" pos="8"/>\n')
    w('          <bits name="reserved_0" pos="31:9"/>\n')
    w('        </reg>\n')
    w('        <reg name="irq_mask">\n')
    w('          <bits name="src" pos="7:0" cut="1" cutprefix="src"/>\n')
    w('        </reg>\n')
    w('        <reg name="irq_status" protect="r">\n')
    w('          <comment>Pending interrupts, one bit per source</comment>\n')
    w('          <bits name="rx_ready" pos="0"/>\n')
    w('          <bits name="tx_empty" pos="1"/>\n')
    w('          <bits name="overrun" pos="2"/>\n')
    w('          <bits name="timeout" pos="3"/>\n')
    w('        </reg>\n')
    w('        <reg name="data">\n')
    w('          <bits name="value" pos="31:0"/>\n')
    w('        </reg>\n')
    w('        <reg16 name="fifo_count"/>\n')
    w('        <reg8 name="fifo_level"/>\n')
    w('        <reg8 name="fifo_flags" protect="r"/>\n')
    w('        <hole size="32"/>\n')
    w('        <struct name="chan" count="4">\n')
    w('          <reg name="src_addr"/>\n')
    w('          <reg name="dst_addr"/>\n')
    w('          <reg name="length">\n')
    w('            <bits name="count" pos="23:0"/>\n')
    w('            <bits name="width" pos="25:24"/>\n')
    w('          </reg>\n')
    w('          <hole size="32"/>\n')
    w('        </struct>\n')
    w('        <reg name="fifo" count="%s_FIFO_DEPTH"/>\n' % B)
    w('        <memory name="buffer" size="0x40"/>\n')
    w('        <reg name="debug" protect="w">\n')
    w('          <bits name="trigger" pos="0" access="ws"/>\n')
    w('          <bits name="select" pos="3:1"/>\n')
    w('        </reg>\n')
    w('      </module>\n')
    w('      <instance name="%s_0" type="%s" address="APB_BASE + %s_OFFSET"/>\n' % (b, b, B))
    w('      <instance name="%s_1" type="%s" address="APB_BASE + %s_OFFSET + 0x800">\n' % (b, b, B))
    w('        <altaddress name="secure" address="0x10000000 + APB_BASE + %s_OFFSET + 0x800"/>\n' % B)
    w('      </instance>\n')
    w('    </archive>\n')
    return "".join(out)


def generate_tweak(archives, path):
    """A tweak touching a quarter of the archives: removals, renames, and
    every module's names lower-cased."""
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"module_remove": ["blk%d.debug" % i for i in range(0, archives, 4)],
                   "module_rename": {"blk%d.ctrl" % i: "control" for i in range(2, archives, 4)},
                   "module_lowercase_all": True}, f)


def generate(archives, path):
    with open(path, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<chip name="bench">\n')
        f.write('  <archive relative="regs/globals.xml">\n')
        f.write('    <var name="APB_BASE" value="0x40000000"/>\n')
        f.write('  </archive>\n  <bigarchive>\n')
        for i in range(archives):
            f.write(archive_text(i))
        f.write('  </bigarchive>\n</chip>\n')


# The peer: the parse alone, its CPU seconds taken inside the interpreter so
# that its start (slow on a loaded machine) does not flatter our ratio.
PEER = """
import sys, time, xml.etree.ElementTree as ET
start = time.process_time()
ET.parse(sys.argv[1])
print(time.process_time() - start)
"""


def peer_run(xml):
    """A callable for compare_cpu: one pinned run of the peer, giving the
    CPU seconds it reports."""
    def run():
        with tempfile.TemporaryFile("w+") as out:
            cpu_once([PY, "-c", PEER, xml], stdout=out, peak=False)
            out.seek(0)
            return float(out.read().split()[-1]), None
    return run


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    ap.add_argument("--n", type=int, default=1000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--generate", nargs=2, metavar=("ARCHIVES", "OUT"))
    args = ap.parse_args()
    if args.generate:
        generate(int(args.generate[0]), args.generate[1])
        return
    korvex = os.environ.get("KORVEX", os.path.join(os.path.abspath(args.build), "korvex"))
    if not os.path.exists(korvex):
        sys.exit("build first: %s missing" % korvex)

    with tempfile.TemporaryDirectory(prefix="hwdesc_bench_") as tmp:
        for scale in (1, 2, 4):
            archives = args.n * scale
            xml = os.path.join(tmp, "chip%d.xml" % archives)
            generate(archives, xml)
            xml_mib = os.path.getsize(xml) / (1 << 20)
            peer_kib = cpu_once([PY, "-c", PEER, xml])[1]
            tweak = os.path.join(tmp, "tweak%d.json" % archives)
            generate_tweak(archives, tweak)
            svd = os.path.join(tmp, "out.svd")
            for path, cmd in (("hwsvdgen", ["hwsvdgen", xml, svd]),
                              ("hwcgen", ["hwcgen", xml, os.path.join(tmp, "h")]),
                              ("hwsvdgen --tweak", ["hwsvdgen", "--tweak", tweak, xml, svd])):
                ours, peer = compare_cpu([korvex] + cmd, peer_run(xml), runs=args.runs)
                peer.peak_kib = peer_kib
                emit(path, "%d archives %.1f MiB" % (archives, xml_mib), ours, peer, TARGET,
                     input_bytes=os.path.getsize(xml), series=path, scale=scale)


if __name__ == "__main__":
    main()
