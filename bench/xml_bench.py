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
              the DTD, which every register would carry (refused)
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

Rows: "xml reader" is bench/xml_read (the DOM reader every pac, profile and
diff configuration goes through: the pre-scan, then Qt's parsers);
"hwcgen" the whole command. The peer is `xmllint --noout`, with `--noent`
(entities expanded, as our readers do) where the document refers to
entities. The input column says whether the file was
refused or read. Time is CPU seconds, medians of at least 5 runs taken in
turn with the peer's, pinned to one core; peaks from one more run of each.
Targets: linear (at 2n and 4n at most 1.5x per unit the time at n) and a
peak of at most 64 MiB plus 16x the file, the bound an accepted document
may expand to; for the shapes of declarations and nodes the peak the
README states, 128 MiB plus 128x the file (what the DOM spends on the
characters and nodes entities may make).

Usage: bench/xml_bench.py [BUILD_DIR] [--n N] [--runs R] [--shapes a,b] [--any]
       bench/xml_bench.py --generate SHAPE N OUT.xml
Not run by ctest.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from benchtable import compare_cpu, cpu_once, emit

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

HEAD = '<?xml version="1.0" encoding="UTF-8"?>\n'
ENTITY = "x" * 4000


def chip(body, module="<reg name=\"r\"/>", doctype="", root_attributes=""):
    """A description hwcgen reads: `body` stands in the document element
    before the archive, `module` inside its one module."""
    return (HEAD + doctype + "<chip%s>\n%s\n<archive relative=\"regs/a.xml\">\n<module name=\"m\">\n%s\n"
            "</module>\n</archive>\n</chip>\n" % (root_attributes, body, module))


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


# shape: (generator, n, what the reader does with it, whether it refers to entities)
SHAPES = {
    "entities": (entities, 25000, "refused", False),
    "parameters": (parameters, 25000, "refused", False),
    "defaults": (defaults, 10000, "refused", False),
    "attributes": (attributes, 20000, "refused", False),
    "wide": (wide, 5000, "read", False),
    "cjokers": (cjokers, 500, "read", False),
    "comments": (comments, 500, "read", False),
    "declarations": (declarations, 8000, "refused", True),
    "declared": (declared, 16000, "refused", False),
    "markup": (markup, 1000, "refused", True),
    "bounded": (bounded, 10000, "read", True),
}
# The peak the README states for the shapes of declarations and nodes.
DOM_PEAK = ("declarations", "declared", "markup", "bounded")


def generate(shape, n, path):
    with open(path, "w", encoding="utf-8") as f:
        f.write(SHAPES[shape][0](n))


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    ap.add_argument("--n", type=float, default=1.0, help="scale of every shape's n")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--shapes", default=",".join(SHAPES))
    ap.add_argument("--any", action="store_true",
                    help="rows whatever the build does with a shape (a build from before a bound)")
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
        for shape in args.shapes.split(","):
            base, expected, expands = SHAPES[shape][1:]
            for scale in (1, 2, 4):
                n = max(1, int(base * args.n)) * scale
                xml = os.path.join(tmp, "%s%d.xml" % (shape, n))
                generate(shape, n, xml)
                size = os.path.getsize(xml)
                peer_cmd = ["xmllint", "--noout"] + (["--noent"] if expands else []) + [xml]
                if shape in DOM_PEAK:
                    target = "linear;peak<=%dMiB" % (128 + 128 * size // (1 << 20))
                else:
                    target = "linear;peak<=%dMiB" % (64 + 16 * size // (1 << 20))
                for path, cmd in (("xml reader, " + shape, [reader, xml]),
                                  ("hwcgen, " + shape, [korvex, "hwcgen", xml, os.path.join(tmp, "h")])):
                    said = verdict(cmd)
                    if said != expected and not args.any:
                        sys.exit("%s: %s %s, not %s" % (path, xml, said, expected))
                    ours, peer = compare_cpu(bare(cmd), bare(peer_cmd), runs=args.runs, peak=False)
                    ours.peak_kib = peak_kib(cmd)
                    peer.peak_kib = peak_kib(peer_cmd)
                    emit(path, "n=%d %.2fMiB %s" % (n, size / (1 << 20), said), ours, peer, target,
                         input_bytes=size, series=path, scale=scale)


if __name__ == "__main__":
    main()
