#!/usr/bin/python3
"""The XML reader and hwcgen on hostile shapes of a hardware description, at
n, 2n and 4n, beside `xmllint --noout` on the same files.

Each shape is a small file that once asked for work or memory far beyond its
size; every XML input now costs time in proportion to its size, refused or
read:

  entities    n references to one internal entity of 4,000 characters
              (refused once they would expand past the bound)
  parameters  n references to a parameter entity of 4,000 characters in
              the DTD (refused the same way)
  defaults    n registers and an attribute default of 16n characters in
              the DTD (read by the DOM, which gives no default; refused by
              hwcgen, whose stream parser would make it for every register
              before the reader drops it: its characters pass the bound)
  attributes  one element with n attributes (refused past 256)
  wide        n/50 registers of 256 attributes each (read: the most the
              reader lets through, to show that the parsers stay linear)
  cjokers     a DTD holding a comment of 512n characters, then n cjoker
              elements with markup (read; each one's text once meant a
              parse of the whole DTD)
  comments    the same with n comment elements with markup in registers
  declarations  a DTD of n entity declarations, a register's comment
              naming all of them (refused past 256 declarations)
  declared    a DTD declaring n attributes of one element (refused past
              256)
  markup      an entity of 1,000 elements, far below the bound on
              characters, referred to n times in a register's comment
              (refused once the nodes it makes pass the bound)
  bounded     every bound at once: 256 entity declarations, 256 declared
              attributes, and n registers (100 to a module) whose comments
              name two entities, one of them 4 comments (read; each comment
              is parsed on its own after the declarations it uses)
  entity cjokers   an entity of 455 empty cjoker elements used n/455 times
              (3,640 to 65,520 elements; read: each costs what it costs
              written out)
  entity comments  the same with an entity of 182 comment elements of one
              empty attribute, in a register (the document padded to the
              size whose node bound their attributes need)
  written cjokers, written comments  the same elements written out
  defaults 70000  70,000 registers and three attribute defaults declared
              for them (read: no reader keeps a default, so the 210,000 the
              stream parser makes are characters, no node)
  textref     an entity of characters naming another, used 100,000 times
              in a comment (read: characters make no node)
  one module  n registers in one module (20,000 and 200,000; read)

Memory at the bounds, one document of n MiB (4 and 8) per bound, all of it
in one register's comment for hwcgen (parsed on its own, the worst case):
  characters  an entity of 4,000 characters expanding to 16 times the file
  nodes       an entity of 16 elements making one node per 8 characters
  own nodes   no DTD: the file as dense in nodes as XML gets, an element
              and a piece of text in 5 characters
  entity set  256 entity declarations of 4,000 characters, all used, to
              16 times the file
  attributes  elements of 256 attributes filling the file
  depth       elements nested 256 deep, over and over
  every bound all of these at once (and 256 declared attributes)

Rows: "xml reader" is bench/xml_read (the DOM reader every pac, profile and
diff configuration goes through: the pre-scan, then Qt's parsers);
"fotacreate2" the whole --single-pac command with the document as its
configuration (a DOM path); "hwcgen" and "hwsvdgen" the whole commands. The
peer is `xmllint --noout`, with `--noent` (entities expanded, as our
readers do) where the document refers to entities; it refuses what its
own guard against amplification takes for one. The input column says
whether the file was refused or read. Time is CPU seconds, medians of at
least 5 runs taken in turn with the peer's, pinned to one core; peaks from
one more run of each; the memory rows take one run of each, in turn.
Targets: linear (at k*n at most 1.5x per unit the time at n) and a peak of
at most 64 MiB plus 16x the file, the bound an accepted document may
expand to (none for one module, a plain document); hwcgen on cjoker and
comment elements, made by an entity or written out, within 2x the peer;
for the shapes of
declarations and nodes and the memory rows the peak the README states,
128 MiB plus 150x the file on the DOM paths, 192 MiB plus 224x for hwcgen
and hwsvdgen.

Usage: bench/xml_bench.py [BUILD_DIR] [--n N] [--runs R] [--shapes a,b] [--any] [--once [--limit S]]
       bench/xml_bench.py --generate SHAPE N OUT.xml
Not run by ctest.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from benchtable import Sample, compare_cpu, cpu_once, emit

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "package"))
import pacgen  # noqa: E402

MIB = 1 << 20

HEAD = '<?xml version="1.0" encoding="UTF-8"?>\n'
ENTITY = "x" * 4000


def chip(body, module="<reg name=\"r\"/>", doctype="", root_attributes="", archive=""):
    """A description hwcgen reads: `body` stands in the document element
    before the archive, `archive` in the archive before its one module,
    `module` inside the module."""
    return (HEAD + doctype + "<chip%s>\n%s\n<archive relative=\"regs/a.xml\">\n%s<module name=\"m\">\n%s\n"
            "</module>\n</archive>\n</chip>\n" % (root_attributes, body, archive, module))


def entities(n):
    return chip("&a;" * n, doctype="<!DOCTYPE chip [<!ENTITY a \"%s\">]>\n" % ENTITY)


def parameters(n):
    return chip("", doctype="<!DOCTYPE chip [<!ENTITY %% p \"<!-- %s -->\">\n%s\n]>\n" % (ENTITY, "%p;" * n))


def defaults(n):
    regs = "\n".join("<reg name=\"r%d\"/>" % i for i in range(n))
    return chip("", regs, doctype="<!DOCTYPE chip [<!ATTLIST reg note CDATA \"%s\">]>\n" % ("y" * (16 * n)))


def attributes(n):
    return chip("", root_attributes="".join(" a%d=\"0\"" % i for i in range(n)))


def wide(n):
    extra = "".join(" a%d=\"%d\"" % (i, i) for i in range(255))
    regs = "\n".join("<reg name=\"r%d\"%s/>" % (i, extra) for i in range(max(1, n // 50)))
    return chip("", regs)


def big_dtd(n):
    return "<!DOCTYPE chip [\n<!-- %s -->\n<!ENTITY ver \"1.0\">\n]>\n" % ("z" * (512 * n))


def cjokers(n):
    return (HEAD + big_dtd(n) + "<chip>\n<archive relative=\"regs/a.xml\">\n"
            + "".join("<cjoker>#define X%d <b>%d</b> &ver;</cjoker>\n" % (i, i) for i in range(n))
            + "<module name=\"m\"><reg name=\"r\"/></module>\n</archive>\n</chip>\n")


def comments(n):
    regs = "\n".join("<reg name=\"r%d\"><comment>line %d<br/>of &ver; &lt;text&gt;</comment></reg>" % (i, i)
                     for i in range(n))
    return chip("", regs, doctype=big_dtd(n))


def declarations(n):
    names = ["e%d" % i for i in range(n)]
    return chip("", "<reg name=\"r\"><comment>%s</comment></reg>" % "".join("&%s;" % e for e in names),
                doctype="<!DOCTYPE chip [%s]>\n" % "".join("<!ENTITY %s \"x\">" % e for e in names))


def declared(n):
    return chip("", doctype="<!DOCTYPE chip [<!ATTLIST a%s>]>\n" % "".join(" x%d CDATA \"v\"" % i for i in range(n)))


def markup(n):
    return chip("", "<reg name=\"r\"><comment>%s</comment></reg>" % ("&m;" * n),
                doctype="<!DOCTYPE chip [<!ENTITY m \"%s\">]>\n" % ("<a/>" * 1000))


def bounded(n):
    dtd = ("<!DOCTYPE chip [%s<!ENTITY m \"%s\"><!ATTLIST unused%s>]>\n"
           % ("".join("<!ENTITY e%d \"entity %d\">" % (i, i) for i in range(255)), "<!--c-->" * 4,
              "".join(" x%d CDATA \"v\"" % i for i in range(256))))
    # Modules of 100 registers: the model looks for a register's name among
    # those of its module before it.
    regs = "\n".join("%s<reg name=\"r%d\"><comment>&e%d; &m;</comment></reg>"
                     % ("</module><module name=\"m%d\">" % i if i and i % 100 == 0 else "", i, i % 255)
                     for i in range(n))
    return chip("", regs, doctype=dtd)


def entity_elements(element, per, n, pad_to_nodes=0):
    """n elements made by an entity of `per` of them, referred to n/per
    times; the document padded to 8 characters per node when each element
    makes `pad_to_nodes` nodes."""
    uses = max(1, n // per)
    text = ("<!DOCTYPE chip [<!ENTITY J \"%s\">]>\n" % (element * per), "&J;\n" * uses)
    head = HEAD + text[0]
    pad = max(0, 8 * pad_to_nodes * per * uses - len(head) - len(text[1]) + 1024) if pad_to_nodes else 0
    return head + ("<!-- %s -->\n" % ("p" * pad) if pad else ""), text[1]


def entity_cjokers(n):
    head, refs = entity_elements("<cjoker/>", 455, n)
    return head + "<chip>\n<archive relative=\"regs/a.xml\">\n%s<module name=\"m\"><reg name=\"r\"/></module>\n" \
        "</archive>\n</chip>\n" % refs


def entity_comments(n):
    head, refs = entity_elements("<comment a=''/>", 182, n, 2)
    return head + "<chip>\n<archive relative=\"regs/a.xml\">\n<module name=\"m\"><reg name=\"r\">%s</reg></module>\n" \
        "</archive>\n</chip>\n" % refs


def written_cjokers(n):
    return chip("", archive="<cjoker/>" * n)


def written_comments(n):
    # Padded as the entity's are, for the same cost of reading.
    head, _ = entity_elements("<comment a=''/>", 182, n, 2)
    return head.replace("<!DOCTYPE chip [<!ENTITY J \"%s\">]>\n" % ("<comment a=''/>" * 182), "") \
        + "<chip>\n<archive relative=\"regs/a.xml\">\n<module name=\"m\"><reg name=\"r\">%s</reg></module>\n" \
        "</archive>\n</chip>\n" % ("<comment a=''/>\n" * n)


def attribute_defaults(n):
    regs = "\n".join("<reg name=\"r%d\"/>" % i for i in range(n))
    return chip("", regs, doctype="<!DOCTYPE chip [<!ATTLIST reg access CDATA \"rw\" group CDATA \"g\" note CDATA \"\">]>\n")


def textref(n):
    return chip("", "<reg name=\"r\"><comment>%s</comment></reg>" % ("&v;" * n),
                doctype="<!DOCTYPE chip [<!ENTITY w \"b\"><!ENTITY v \"a&w;\">]>\n")


def one_module(n):
    return chip("", "\n".join("<reg name=\"r%d\"><bits name=\"f%d\" pos=\"3:0\"/></reg>" % (i, i % 7)
                              for i in range(n)))


def at_bound(kind, mib, root="chip", hw=True):
    """A document of `mib` MiB at one bound (see the shapes above), or at
    all of them: what expands, and what is dense in nodes, stands in one
    register's comment for hwcgen (`hw`), else under the document
    element named `root`."""
    size = int(mib * MIB)
    every = kind == "every bound"
    entities = []
    body = []
    if kind == "entity set":
        entities = ["<!ENTITY e%d \"%s\">" % (i, "x" * 4000) for i in range(256)]
        refs = 16 * size // 4000 - 1
        body.append("".join("&e%d;" % (i % 256) for i in range(refs)))
    nodes = kind == "nodes" or every
    chars = kind == "characters" or every
    if every:
        entities += ["<!ENTITY e%d \"entity %d\">" % (i, i) for i in range(254)]
    if nodes or chars:
        entities += ["<!ENTITY c \"%s\">" % ("x" * 4000), "<!ENTITY m \"%s\">" % ("<x/>" * 16)]
    refs_m = (size // 8) // 16 - 1 if nodes else 0
    refs_c = (16 * size - 64 * refs_m) // 4000 - 1 if chars else 0
    body.append("&m;" * refs_m + "&c;" * refs_c)
    levels = 256 - (5 if hw else 1)
    if kind == "depth" or every:
        body.append("<a>" * levels + "</a>" * levels)
    wide = "<w%s/>" % "".join(" a%d=\"%d\"" % (k, k) for k in range(256))
    if every:
        body.append(wide)
    declared = "<!ATTLIST unused%s>" % "".join(" a%d CDATA \"v\"" % i for i in range(256)) if every else ""
    doctype = "<!DOCTYPE %s [%s%s]>\n" % (root, "".join(entities), declared) if entities or declared else ""
    if hw:
        head = (HEAD + doctype + "<%s>\n<archive relative=\"regs/a.xml\">\n<module name=\"m\">\n<reg name=\"r\"><comment>"
                % root)
        tail = "</comment></reg>\n</module>\n<instance name=\"i\" type=\"m\" address=\"0x1000\"/>\n</archive>\n</%s>\n" % root
    else:
        head = HEAD + doctype + "<%s>\n" % root
        tail = "</%s>\n" % root
    text = "".join(body)
    left = size - len(head) - len(text) - len(tail)
    # The rest: what the bound is about, or padding that costs nothing.
    if kind == "own nodes" or every:
        fill = "<a/>x" * (left // 5) + " " * (left % 5)
    elif kind == "attributes":
        fill = wide * (left // len(wide)) + " " * (left % len(wide))
    elif kind == "depth":
        nest = "<a>" * levels + "</a>" * levels
        fill = nest * (left // len(nest)) + " " * (left % len(nest))
    else:
        fill = "<!-- %s -->" % ("z" * (left - 9))
    return head + text + fill + tail


# shape: (generator, n, what the reader does with it (or by path), whether it refers to entities)
SHAPES = {
    "entities": (entities, 25000, "refused", False),
    "parameters": (parameters, 25000, "refused", False),
    # The DOM gives no default; hwcgen's stream parser makes all of them.
    "defaults": (defaults, 10000, {"xml reader": "read", "hwcgen": "refused"}, False),
    "attributes": (attributes, 20000, "refused", False),
    "wide": (wide, 5000, "read", False),
    "cjokers": (cjokers, 500, "read", False),
    "comments": (comments, 500, "read", False),
    "declarations": (declarations, 8000, "refused", True),
    "declared": (declared, 16000, "refused", False),
    "markup": (markup, 1000, "refused", True),
    "bounded": (bounded, 10000, "read", True),
    "entity cjokers": (entity_cjokers, 3640, "read", True),
    "entity comments": (entity_comments, 3640, "read", True),
    "written cjokers": (written_cjokers, 3640, "read", False),
    "written comments": (written_comments, 3640, "read", False),
    "defaults 70000": (attribute_defaults, 70000, "read", False),
    "textref": (textref, 100000, "read", True),
    "one module": (one_module, 20000, "read", False),
}
# The sizes each shape is taken at, in units of its n (default 1, 2, 4).
SCALES = {
    "entity cjokers": (1, 2, 4, 18),
    "entity comments": (1, 2, 4, 18),
    "written cjokers": (1, 2, 4, 18),
    "written comments": (1, 2, 4, 18),
    "defaults 70000": (1,),
    "textref": (1,),
    "one module": (1, 10),
}
# Memory at one bound each, and at all of them: n MiB.
BOUNDS = ("characters", "nodes", "own nodes", "entity set", "attributes", "depth", "every bound")
BOUND_SIZES = (4, 8)
MEMORY_TARGET = {"dom": (128, 150), "hw": (192, 224)}
# The peak the README states for the shapes of declarations and nodes.
DOM_PEAK = ("declarations", "declared", "markup", "bounded")


def generate(shape, n, path):
    with open(path, "w", encoding="utf-8") as f:
        f.write(at_bound(shape, n) if shape in BOUNDS else SHAPES[shape][0](n))


def bare(cmd):
    """A callable for compare_cpu: one pinned run that may fail (a refusal
    is the work being timed)."""
    return lambda: cpu_once(cmd, check=False, peak=False)


def peak_kib(cmd):
    return cpu_once(cmd, check=False)[1]


def verdict(cmd):
    """"read" or "refused" by the exit code of one run; anything else ends
    the benchmark."""
    p = subprocess.run(cmd, capture_output=True, text=True)
    if p.returncode == 0:
        return "read"
    if p.returncode in (1, 255) and p.stdout:
        return "refused"
    sys.exit("%s ended with %d:\n%s%s" % (" ".join(cmd), p.returncode, p.stdout, p.stderr))


def peak_target(size, path):
    a, k = MEMORY_TARGET["hw" if path.startswith("hw") else "dom"]
    return "peak<=%dMiB" % (a + k * size // MIB)


def memory_rows(tmp, shape, sizes, korvex, reader, fota_pac):
    """One run of each path and of the peer, in turn: the peak is what
    these rows are about."""
    for mib in sizes:
        dom = os.path.join(tmp, "%s-%d-dom.xml" % (shape.replace(" ", "_"), mib))
        hw = os.path.join(tmp, "%s-%d-hw.xml" % (shape.replace(" ", "_"), mib))
        with open(dom, "w") as f:
            f.write(at_bound(shape, mib, "pacdiff", hw=False))
        with open(hw, "w") as f:
            f.write(at_bound(shape, mib))
        out = os.path.join(tmp, "out")
        for path, xml, cmd in (("xml reader", dom, [reader, dom]),
                               ("fotacreate2", dom, [korvex, "fotacreate2", "--single-pac", "%s,%s" % (fota_pac, dom),
                                                     out + ".fota"]),
                               ("hwcgen", hw, [korvex, "hwcgen", hw, out + "-h"]),
                               ("hwsvdgen", hw, [korvex, "hwsvdgen", hw, out + ".svd"])):
            size = os.path.getsize(xml)
            said = verdict(cmd)
            seconds, kib = cpu_once(cmd, check=False)
            ours = Sample(seconds, kib, [seconds], "cpu")
            peer_cmd = ["xmllint", "--noout", "--noent", xml]
            seconds, kib = cpu_once(peer_cmd, check=False)
            peer = Sample(seconds, kib, [seconds], "cpu")
            emit("%s, at %s" % (path, shape), "%dMiB %s" % (mib, said), ours, peer, peak_target(size, path),
                 input_bytes=size)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    ap.add_argument("--n", type=float, default=1.0, help="scale of every shape's n")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--shapes", default=",".join(list(SHAPES) + list(BOUNDS)))
    ap.add_argument("--any", action="store_true",
                    help="rows whatever the build does with a shape (a build from before a bound)")
    ap.add_argument("--once", action="store_true",
                    help="one run of each, in turn (a build whose slow rows would take hours)")
    ap.add_argument("--limit", type=float, help="with --once: seconds after which our run is stopped")
    ap.add_argument("--generate", nargs=3, metavar=("SHAPE", "N", "OUT"))
    args = ap.parse_args()
    if args.generate:
        generate(args.generate[0], int(args.generate[1]), args.generate[2])
        return
    build = os.path.abspath(args.build)
    korvex = os.environ.get("KORVEX", os.path.join(build, "korvex"))
    reader = os.path.join(build, "bench", "xml_read")
    for program in (korvex, reader):
        if not os.path.exists(program):
            sys.exit("build first: %s missing" % program)
    if not shutil.which("xmllint"):
        sys.exit("xmllint missing (Debian: libxml2-utils)")

    with tempfile.TemporaryDirectory(prefix="xml_bench_") as tmp:
        # The package whose patch a configuration at the bounds drives.
        fota_pac = os.path.join(tmp, "good.pac")
        with open(fota_pac, "wb") as f:
            f.write(pacgen.build([{"ID": "APP", "Name": "app.bin", "data": b"A" * 64},
                                  {"ID": "", "Name": "PROD.xml", "data": pacgen.bma_xml("PROD", files=[{"ID": "APP"}]),
                                   "Flag": 2}]))
        for shape in args.shapes.split(","):
            if shape in BOUNDS:
                memory_rows(tmp, shape, BOUND_SIZES if shape == "every bound" else BOUND_SIZES[-1:], korvex, reader,
                            fota_pac)
                continue
            base, expected, expands = SHAPES[shape][1:]
            for scale in SCALES.get(shape, (1, 2, 4)):
                n = max(1, int(base * args.n)) * scale
                xml = os.path.join(tmp, "%s%d.xml" % (shape.replace(" ", "_"), n))
                generate(shape, n, xml)
                size = os.path.getsize(xml)
                peer_cmd = ["xmllint", "--noout"] + (["--noent"] if expands else []) + [xml]
                for path, cmd in (("xml reader", [reader, xml]),
                                  ("hwcgen", [korvex, "hwcgen", xml, os.path.join(tmp, "h")])):
                    if shape in DOM_PEAK:
                        target = "linear;" + peak_target(size, path)
                    elif shape == "one module":
                        target = "linear"   # a plain document: what its elements cost
                    else:
                        target = "linear;peak<=%dMiB" % (64 + 16 * size // MIB)
                    if shape.split()[0] in ("entity", "written") and path == "hwcgen":
                        target += ";time<=2x"
                    want = expected.get(path) if isinstance(expected, dict) else expected
                    row = "%s, %s" % (path, shape)
                    if args.once:
                        seconds, kib = cpu_once(cmd, check=False, limit=args.limit)
                        peer = Sample(*cpu_once(peer_cmd, check=False), clock="cpu")
                        if seconds is None:
                            emit(row, "n=%d %.2fMiB >%ds" % (n, size / MIB, args.limit), None, peer, "info",
                                 input_bytes=size, clock="cpu")
                            continue
                        # A slow run is not taken twice for its verdict.
                        said = verdict(cmd) if seconds < 60 else "(one run)"
                        ours = Sample(seconds, kib, [seconds], "cpu")
                    else:
                        said = verdict(cmd)
                        if said != want and not args.any:
                            sys.exit("%s, %s: %s %s, not %s" % (path, shape, xml, said, want))
                        ours, peer = compare_cpu(bare(cmd), bare(peer_cmd), runs=args.runs, peak=False)
                        ours.peak_kib = peak_kib(cmd)
                        peer.peak_kib = peak_kib(peer_cmd)
                    emit(row, "n=%d %.2fMiB %s" % (n, size / MIB, said), ours, peer, target,
                         input_bytes=size, series=row, scale=scale)


if __name__ == "__main__":
    main()
