"""Every XML input costs work and memory in proportion to its size: small
files that would make the parsers expand entities far past their size, give
one element thousands of attributes, or make hwcgen parse a large DTD once
per comment, are refused at once or read in little time, here under a 1 GiB
address-space limit and a CPU-time limit far above what they need (prlimit,
from util-linux). A reference to an entity the document does not declare is
refused with its place, also when an external subset or a parameter entity
would make the parsers let it pass.

Usage: hostile_xml_test.py [GROUP...] [--sanitized]
The sanitizer build reserves terabytes of address space: there only the CPU
time is limited."""
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "package"))
import korvex_test  # noqa: E402
import pacgen  # noqa: E402

SANITIZED = "--sanitized" in sys.argv
ARGS = [a for a in sys.argv[1:] if a != "--sanitized"]
LIMIT = ([] if SANITIZED else ["--as=%d" % (1 << 30)]) + ["--cpu=60"]
BOUND = 16 << 20
ENTITY = 4000
# The reference that takes the count past the bound.
PAST = BOUND // ENTITY + 1
OVER = "entities expand to more than %d characters" % BOUND
ATTRIBUTES = 200000

c = korvex_test.Checker()
groups = korvex_test.Groups()


def write(name, data):
    return groups.write(name, data if isinstance(data, bytes) else data.encode())


def amplifying(root, refs=20000, before=""):
    """A document type declaring entity a of 4,000 characters, and the
    opening of `root` followed by `refs` references to it; line 3 once an
    XML declaration is put before."""
    return "<!DOCTYPE %s [<!ENTITY a \"%s\">]>\n%s<%s>%s" % (root, "x" * ENTITY, before, root, "&a;" * refs)


def parameters(root):
    return "<!DOCTYPE %s [<!ENTITY %% p \"<!-- %s -->\">\n%s\n]>\n<%s>" % (root, "x" * ENTITY, "%p;" * 20000, root)


def many_attributes(root):
    return "<%s%s>" % (root, "".join(" a%d=\"0\"" % i for i in range(ATTRIBUTES)))


def attribute_column(root):
    """Where the 257th attribute's "=" ends."""
    return len("<" + root) + len("".join(" a%d=\"0\"" % i for i in range(256))) + len(" a256=")


def run(args, program=None):
    """korvex (or `program`) with the arguments, under the limits."""
    env = dict(os.environ)
    env.pop("KORVEX_DEVICE", None)
    p = subprocess.run(["prlimit"] + LIMIT + [program or korvex_test.KORVEX] + args, capture_output=True,
                       timeout=300, env=env)
    return korvex_test.Result(p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace"))


def check_rows(rows, program=None):
    """rows: (what, arguments, exit code, whole output lines, paths that must
    not exist afterwards)."""
    for what, args, code, lines, absent in rows:
        r = run(args, program)
        c.check(r.rc == code and r.out.splitlines() == lines and r.err == "", what, r)
        for p in absent:
            c.check(not os.path.exists(p), "%s: %s not written" % (what, p))


def package(name, xml):
    return write(name, pacgen.build([{"ID": "APP", "Name": "app.bin", "data": b"A" * 64},
                                     {"ID": "", "Name": "PROD.xml", "data": xml.encode(), "Flag": 2}]))


def bma(head, tail="</BMAConfig>"):
    """A package configuration whose document element opens with `head`."""
    body = pacgen.bma_xml("PROD", files=[{"ID": "APP"}]).decode().split("\n", 1)[1]
    return "<?xml version=\"1.0\"?>\n" + head + body.split("<BMAConfig>", 1)[1].replace("</BMAConfig>", tail)


@groups("pac")
def pac_inputs():
    good = package("good.pac", pacgen.bma_xml("PROD", files=[{"ID": "APP"}]).decode())
    amplified = package("amplified.pac", bma(amplifying("BMAConfig")))
    config = write("config.xml", "<pacdiff/>")
    out = groups.path("out.pac")
    fota = groups.path("out.fota")
    where = "failed to parse pac xml in %s, %%s, line %%d column %%d" % amplified
    parse = [where % (OVER, 3, len("<BMAConfig>") + 3 * PAST), "failed to parse pac file"]
    rows = [
        ("pacinfo", ["pacinfo", amplified], 255, parse, []),
        ("pacdump", ["pacdump", amplified, groups.path("dump")], 255, parse, [groups.path("dump")]),
        ("pacstrip", ["pacstrip", "--id", "APP", amplified, out], 255, parse, [out]),
        ("pacmerge", ["pacmerge", "--id", "APP,APP", good, amplified, out], 255, parse, [out]),
        ("pacsubst", ["pacsubst", "--id", "APP", amplified, good, out], 255, parse, [out]),
        ("fotacreate2 --pac", ["fotacreate2", "--pac", "%s,%s,%s" % (amplified, good, config), fota], 255,
         parse[:1] + ["failed to parse old pac", "failed to configure pac patch: %s,%s,%s" % (amplified, good, config)],
         [fota]),
        ("fotacreate2 --single-pac", ["fotacreate2", "--single-pac", "%s,%s" % (amplified, config), fota], 255,
         parse[:1] + ["failed to parse pac", "failed to configure single pac patch: %s,%s" % (amplified, config)],
         [fota]),
    ]
    # The other shapes through one command: they all take the same road.
    shapes = [
        ("parameter entities", parameters("BMAConfig"), (OVER, 2, 3 * (BOUND // (ENTITY + 9) + 1))),
        ("attribute defaults", "<!DOCTYPE BMAConfig [<!ATTLIST File note CDATA \"%s\">]>\n<BMAConfig>%s"
         % ("y" * 200000, "<File/>" * 100), (OVER, 2, len("<BMAConfig>") + 7 * (BOUND // 200000 + 1))),
        ("many attributes", many_attributes("BMAConfig"),
         ("more than 256 attributes on one element", 1, attribute_column("BMAConfig"))),
        ("undeclared entity, external subset", "<!DOCTYPE BMAConfig SYSTEM \"none.dtd\">\n<BMAConfig>&undeclared;",
         ("Entity 'undeclared' not declared.", 2, len("<BMAConfig>&undeclared;"))),
        ("undeclared entity, parameter entity",
         "<!DOCTYPE BMAConfig [<!ENTITY % p \"<!ENTITY q 'x'>\"> %p;]>\n<BMAConfig>&q;&undeclared;",
         ("Entity 'undeclared' not declared.", 2, len("<BMAConfig>&q;&undeclared;"))),
    ]
    # Lines of `head`; the XML declaration comes before.
    for what, head, (message, line, column) in shapes:
        p = package(what.replace(" ", "_").replace(",", "") + ".pac", bma(head))
        rows.append(("pacinfo, " + what, ["pacinfo", p], 255,
                     ["failed to parse pac xml in %s, %s, line %d column %d" % (p, message, line + 1, column),
                      "failed to parse pac file"], []))
    check_rows(rows)


@groups("config")
def config_inputs():
    good = package("good.pac", pacgen.bma_xml("PROD", files=[{"ID": "APP"}]).decode())
    config = write("config.xml", amplifying("pacdiff") + "</pacdiff>")
    fota = groups.path("out.fota")
    parse = "faile to parse %s, %s, line 2 column%d" % (config, OVER, len("<pacdiff>") + 3 * PAST)
    check_rows([
        ("fotacreate2 --pac", ["fotacreate2", "--pac", "%s,%s,%s" % (good, good, config), fota], 255,
         [parse, "failed to configure pac patch: %s,%s,%s" % (good, good, config)], [fota]),
        ("fotacreate2 --single-pac", ["fotacreate2", "--single-pac", "%s,%s" % (good, config), fota], 255,
         [parse, "failed to configure single pac patch: %s,%s" % (good, config)], [fota]),
    ])


@groups("profiles")
def profile_inputs():
    # bsdump and cmmgen read setting/bsdump.xml beside the program.
    program, settings = korvex_test.installed(groups.path("app"),
                                              (amplifying("bsdump") + "<profile name=\"p\"/></bsdump>").encode())
    parse = "failed to parse XML from %s, %s, line 2 column %d" % (settings, OVER, len("<bsdump>") + 3 * PAST)
    check_rows([
        ("bsdump profile list", ["bsdump", "--profile", "list"], 0, [parse, "supported profiles:", "  "], []),
        ("cmmgen", ["cmmgen", "--profile", "p", groups.path("cmm")], 255,
         [parse, "failed to generate cmm script"], [groups.path("cmm")]),
    ], program)


def chip(body="", module="<reg name=\"r\"/>", head="", archive=""):
    return ("%s<chip>%s\n<archive relative=\"regs/a.xml\">\n%s<module name=\"m\">\n%s\n</module>\n</archive>\n"
            "</chip>\n" % (head, body, archive, module))


@groups("hardware")
def hardware_inputs():
    refused = [
        ("entities", chip("&a;" * 300000, head=amplifying("chip", 0).rsplit("<chip>", 1)[0]),
         (OVER, 2, len("<chip>") + 3 * PAST)),
        ("parameter entities", parameters("chip").rsplit("<chip>", 1)[0] + chip(),
         (OVER, 2, 3 * (BOUND // (ENTITY + 9) + 1))),
        ("attribute defaults", chip(module="\n".join("<reg name=\"r%d\"/>" % i for i in range(200)),
                                    head="<!DOCTYPE chip [<!ATTLIST reg note CDATA \"%s\">]>\n" % ("y" * 200000)),
         (OVER, 5 + BOUND // 200000, len("<reg name=\"r%d\"/>" % (BOUND // 200000)))),
        ("many attributes", many_attributes("chip")[:-1] + chip()[len("<chip"):],
         ("more than 256 attributes on one element", 1, attribute_column("chip"))),
        ("undeclared entity, external subset", chip("&undeclared;", head="<!DOCTYPE chip SYSTEM \"none.dtd\">\n"),
         ("Entity 'undeclared' not declared.", 2, len("<chip>&undeclared;"))),
        ("undeclared entity, parameter entity",
         chip("&q;&undeclared;", head="<!DOCTYPE chip [<!ENTITY % p \"<!ENTITY q 'x'>\"> %p;]>\n"),
         ("Entity 'undeclared' not declared.", 2, len("<chip>&q;&undeclared;"))),
    ]
    rows = []
    for what, text, (message, line, column) in refused:
        doc = write(what.replace(" ", "_").replace(",", "") + ".xml", text)
        for word in ("hwcgen", "hwsvdgen"):
            out = groups.path(word + "_out")
            rows.append(("%s, %s" % (word, what), [word, doc, out], 255,
                         ["faile to parse %s, %s, line %d column%d" % (doc, message, line, column),
                          "failed to load hardware xml"], [out]))
    check_rows(rows)

    # Read in full: what once cost a parse of the whole DTD for every cjoker
    # and every comment with markup, and the most attributes an element may
    # have on many elements.
    dtd = "<!DOCTYPE chip [\n<!-- %s -->\n<!ENTITY ver \"1.0\">\n]>\n" % ("z" * (1 << 20))
    cjokers = "".join("<cjoker>#define X%d <b>%d</b> &ver;</cjoker>\n" % (i, i) for i in range(2000))
    comments = "\n".join("<reg name=\"r%d\"><comment>line %d<br/>of &ver; &lt;text&gt;</comment></reg>" % (i, i)
                         for i in range(2000))
    wide = "\n".join("<reg name=\"r%d\"%s/>" % (i, "".join(" a%d=\"%d\"" % (k, k) for k in range(255)))
                     for i in range(200))
    read = [
        ("2000 cjoker elements after a DTD of 1 MiB", chip(head=dtd, archive=cjokers), 1),
        ("2000 comments with markup after a DTD of 1 MiB", chip(head=dtd, module=comments), 2000),
        ("200 registers of 256 attributes", chip(module=wide), 200),
    ]
    for what, text, registers in read:
        doc = write("read.xml", text)
        out = groups.path("headers")
        shutil.rmtree(out, ignore_errors=True)
        r = run(["hwcgen", doc, out])
        header = os.path.join(out, "a.h")
        body = open(header).read() if os.path.exists(header) else ""
        c.check(r.rc == 0 and r.out == "" and body.count("; // 0x") == registers, "hwcgen, " + what, r)
        r = run(["hwsvdgen", doc, groups.path("chip.svd")])
        c.check(r.rc == 0 and r.out == "", "hwsvdgen, " + what, r)


groups.main(c, ARGS)
