"""Every XML input costs work and memory in proportion to its size: small
files that would make the parsers expand entities far past their size (in
characters, or in nodes through markup inside an entity), give one element
thousands of attributes, declare thousands of entities or attributes in
their DTD, or make hwcgen parse a large DTD once per comment, are refused
at once or read in little time, here under a 1 GiB address-space limit and
a CPU-time limit far above what they need (prlimit, from util-linux).
Documents at all of these bounds at once read as they do without a DTD. A
reference to an entity the document does not declare is refused with its
place, also when an external subset or a parameter entity would make the
parsers let it pass.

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


NODES = "entities expand to more than %d nodes" % (1 << 16)
# Each bound: the most a document may have of it.
DECLARATIONS = 256
DECLARED = 256


def declarations(root):
    """A DTD of 8,000 entity declarations, then the opening of `root`; what
    the reader says of it, the 257th declaration being past the bound."""
    declared = ["<!ENTITY e%d \"x\">" % i for i in range(8000)]
    head = "<!DOCTYPE %s [" % root
    return (head + "".join(declared) + "]>\n<%s>" % root,
            ("more than %d entities declared" % DECLARATIONS, 1,
             len(head + "".join(declared[:DECLARATIONS]) + "<!ENTITY")))


def declared_attributes(root):
    """A DTD declaring 16,000 attributes of one element, then the opening
    of `root`; what the reader says of it, at the end of the 257th."""
    declared = [" x%d CDATA \"v\"" % i for i in range(16000)]
    head = "<!DOCTYPE %s [<!ATTLIST a" % root
    return (head + "".join(declared) + ">]>\n<%s>" % root,
            ("more than %d attributes declared" % DECLARED, 1, len(head + "".join(declared[:DECLARED + 1]))))


def entity_markup(root, before="", after=""):
    """An entity of 1,000 elements (16 KB of text, far below the bound on
    characters), referred to 4,000 times after `before` on line 2, then
    `after`; what the reader says of it, at the reference whose nodes pass
    65,536."""
    return ("<!DOCTYPE %s [<!ENTITY e \"%s\">]>\n%s%s%s" % (root, "<a/>" * 1000, before, "&e;" * 4000, after),
            (NODES, 2, len(before) + 3 * ((1 << 16) // 1000 + 1)))


def at_the_bounds(root):
    """A document type declaring as many entities and attributes as a
    document may (the attributes for an element no document has), and an
    entity of 16 comments: 4,096 references to it make as many nodes as a
    small document may add."""
    entities = "".join("<!ENTITY e%d \"x\">" % i for i in range(DECLARATIONS - 1))
    attributes = "".join(" x%d CDATA \"v\"" % i for i in range(DECLARED))
    return "<!DOCTYPE %s [%s<!ENTITY m \"%s\"><!ATTLIST unused%s>]>\n" % (root, entities, "<!--c-->" * 16, attributes)


BOUNDED = "&m;" * 4096


def new_shapes(root):
    """The shapes past the bounds on declarations and nodes: (what, text
    up to and with the opening of `root`, (message, line, column))."""
    return [("entity declarations",) + declarations(root),
            ("declared attributes",) + declared_attributes(root),
            ("markup made by entities",) + entity_markup(root, "<%s>" % root)]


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


def pac_rows(what, bad, good, config, message, line, column):
    """Every command that reads a package's configuration, given the
    package `bad`, whose configuration the reader refuses so."""
    out = groups.path("out.pac")
    fota = groups.path("out.fota")
    parse = ["failed to parse pac xml in %s, %s, line %d column %d" % (bad, message, line, column),
             "failed to parse pac file"]
    return [
        ("pacinfo" + what, ["pacinfo", bad], 255, parse, []),
        ("pacdump" + what, ["pacdump", bad, groups.path("dump")], 255, parse, [groups.path("dump")]),
        ("pacstrip" + what, ["pacstrip", "--id", "APP", bad, out], 255, parse, [out]),
        ("pacmerge" + what, ["pacmerge", "--id", "APP,APP", good, bad, out], 255, parse, [out]),
        ("pacsubst" + what, ["pacsubst", "--id", "APP", bad, good, out], 255, parse, [out]),
        ("fotacreate2 --pac" + what, ["fotacreate2", "--pac", "%s,%s,%s" % (bad, good, config), fota], 255,
         parse[:1] + ["failed to parse old pac", "failed to configure pac patch: %s,%s,%s" % (bad, good, config)],
         [fota]),
        ("fotacreate2 --single-pac" + what, ["fotacreate2", "--single-pac", "%s,%s" % (bad, config), fota], 255,
         parse[:1] + ["failed to parse pac", "failed to configure single pac patch: %s,%s" % (bad, config)],
         [fota]),
    ]


@groups("pac")
def pac_inputs():
    plain = pacgen.bma_xml("PROD", files=[{"ID": "APP"}]).decode()
    good = package("good.pac", plain)
    amplified = package("amplified.pac", bma(amplifying("BMAConfig")))
    config = write("config.xml", "<pacdiff/>")
    rows = pac_rows("", amplified, good, config, OVER, 3, len("<BMAConfig>") + 3 * PAST)
    # Lines of `head`; the XML declaration comes before.
    for what, head, (message, line, column) in new_shapes("BMAConfig"):
        p = package(what.replace(" ", "_") + ".pac", bma(head))
        rows += pac_rows(", " + what, p, good, config, message, line + 1, column)
    # The other shapes through one command: they all take the same road.
    shapes = [
        ("parameter entities", parameters("BMAConfig"), (OVER, 2, 3 * (BOUND // (ENTITY + 9) + 1))),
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

    # At every bound at once, a package reads as it does without a DTD.
    head, body = plain.split("\n", 1)
    text = head + "\n" + at_the_bounds("BMAConfig") + body.replace("<BMAConfig>", "<BMAConfig>" + BOUNDED, 1)
    expected = run(["pacinfo", good])
    r = run(["pacinfo", package("bounded.pac", text)])
    size = "ContentSize:  0x%x"
    c.check(expected.rc == 0 and r.rc == 0 and r.err == ""
            and r.out == expected.out.replace(size % len(plain), size % len(text)), "pacinfo, at the bounds", r)

    # The DOM gives an element no attribute default: 20,000 elements of the
    # ignored Chips, each lacking an attribute whose default is 4,000
    # characters, expand to nothing.
    chips = "<Chips>" + "<c/>" * 20000 + "</Chips>"
    text = (head + "\n<!DOCTYPE BMAConfig [<!ATTLIST c note CDATA \"%s\">]>\n" % ("y" * ENTITY)
            + body.replace("</SchemeName>", "</SchemeName>" + chips, 1))
    r = run(["pacinfo", package("defaults.pac", text)])
    c.check(chips in text and r.rc == 0 and r.err == ""
            and r.out == expected.out.replace(size % len(plain), size % len(text)), "pacinfo, attribute defaults", r)


@groups("config")
def config_inputs():
    good = package("good.pac", pacgen.bma_xml("PROD", files=[{"ID": "APP"}]).decode())
    fota = groups.path("out.fota")
    shapes = [("", amplifying("pacdiff"), (OVER, 2, len("<pacdiff>") + 3 * PAST))] + new_shapes("pacdiff")
    rows = []
    for what, text, (message, line, column) in shapes:
        config = write("config%d.xml" % len(rows), text + "</pacdiff>")
        parse = "faile to parse %s, %s, line %d column%d" % (config, message, line, column)
        what = ", " + what if what else ""
        rows += [
            ("fotacreate2 --pac" + what, ["fotacreate2", "--pac", "%s,%s,%s" % (good, good, config), fota], 255,
             [parse, "failed to configure pac patch: %s,%s,%s" % (good, good, config)], [fota]),
            ("fotacreate2 --single-pac" + what, ["fotacreate2", "--single-pac", "%s,%s" % (good, config), fota], 255,
             [parse, "failed to configure single pac patch: %s,%s" % (good, config)], [fota]),
        ]
    check_rows(rows)

    # At every bound at once, a configuration makes the pack it makes
    # without a DTD.
    packs = []
    for name, text in (("plain", "<pacdiff/>"), ("bounded", at_the_bounds("pacdiff") + "<pacdiff>" + BOUNDED
                                                          + "</pacdiff>")):
        config = write(name + ".xml", text)
        out = groups.path(name + ".fota")
        r = run(["fotacreate2", "--single-pac", "%s,%s" % (good, config), out])
        c.check(r.rc == 0 and r.err == "" and os.path.exists(out), "fotacreate2 --single-pac, %s" % name, r)
        packs.append(open(out, "rb").read() if os.path.exists(out) else None)
    c.check(packs[0] is not None and packs[0] == packs[1], "fotacreate2 --single-pac, at the bounds: same pack")


@groups("profiles")
def profile_inputs():
    # bsdump and cmmgen read setting/bsdump.xml beside the program.
    shapes = [("", amplifying("bsdump"), (OVER, 2, len("<bsdump>") + 3 * PAST))] + new_shapes("bsdump")
    for k, (what, text, (message, line, column)) in enumerate(shapes):
        program, settings = korvex_test.installed(groups.path("app%d" % k),
                                                  (text + "<profile name=\"p\"/></bsdump>").encode())
        parse = "failed to parse XML from %s, %s, line %d column %d" % (settings, message, line, column)
        what = ", " + what if what else ""
        check_rows([
            ("bsdump profile list" + what, ["bsdump", "--profile", "list"], 0,
             [parse, "supported profiles:", "  "], []),
            ("cmmgen" + what, ["cmmgen", "--profile", "p", groups.path("cmm")], 255,
             [parse, "failed to generate cmm script"], [groups.path("cmm")]),
        ], program)

    # At every bound at once, the shipped profiles read as they do without
    # a DTD.
    shipped = open(os.path.join(korvex_test.SOURCE_DIR, "diagnostics", "setting", "bsdump.xml")).read()
    head, body = shipped.split("\n", 1)
    bounded = head + "\n" + at_the_bounds("bsdump") + body.replace("<bsdump>", "<bsdump>" + BOUNDED, 1)
    said = []
    for name, text in (("shipped", shipped), ("bounded", bounded)):
        program, _ = korvex_test.installed(groups.path(name), text.encode())
        r = run(["bsdump", "--profile", "list"], program)
        c.check(r.rc == 0 and r.err == "" and "failed" not in r.out, "bsdump profile list, " + name, r)
        said.append(r.out)
    c.check(said[0].startswith("supported profiles:") and said[0].count(",") > 3 and said[0] == said[1],
            "bsdump profile list, at the bounds: same list")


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
        # The stream parser gives each register the default it lacks.
        ("attribute defaults", chip(module="\n".join("<reg name=\"r%d\"/>" % i for i in range(200)),
                                    head="<!DOCTYPE chip [<!ATTLIST reg note CDATA \"%s\">]>\n" % ("y" * 200000)),
         (OVER.replace("entities", "attribute defaults"), 5 + BOUND // 200000,
          len("<reg name=\"r%d\"/>" % (BOUND // 200000)))),
        ("many attributes", many_attributes("chip")[:-1] + chip()[len("<chip"):],
         ("more than 256 attributes on one element", 1, attribute_column("chip"))),
        ("undeclared entity, external subset", chip("&undeclared;", head="<!DOCTYPE chip SYSTEM \"none.dtd\">\n"),
         ("Entity 'undeclared' not declared.", 2, len("<chip>&undeclared;"))),
        ("undeclared entity, parameter entity",
         chip("&q;&undeclared;", head="<!DOCTYPE chip [<!ENTITY % p \"<!ENTITY q 'x'>\"> %p;]>\n"),
         ("Entity 'undeclared' not declared.", 2, len("<chip>&q;&undeclared;"))),
    ]
    for what, text, expected in new_shapes("chip"):
        refused.append((what, text[:-len("<chip>")] + chip(), expected))
    # Markup made by entities in a register's comment, on line 5.
    comment = "<reg name=\"r\"><comment>"
    text, expected = entity_markup("chip", comment, "</comment></reg>")
    head, module = text.split("\n", 1)
    refused.append(("markup made by entities in a comment", chip(module=module, head=head + "\n"),
                    expected[:1] + (5,) + expected[2:]))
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
    # Elements an entity makes cost what they cost written out: 65,520 of
    # them once took minutes, each one's text reaching back over all the
    # references before it.
    made = "<!DOCTYPE chip [<!ENTITY J \"%s\"><!ENTITY C \"%s\">]>\n<!-- %s -->\n" % (
        "<cjoker/>" * 455, "<comment a=''/>" * 182, "p" * (1 << 20))
    read = [
        ("65,520 cjoker elements made by an entity", chip(head=made, archive="&J;\n" * 144), 1),
        ("65,520 comments made by an entity", chip(head=made, module="<reg name=\"r\">%s</reg>" % ("&C;\n" * 360)), 1),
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

    # At every bound at once, a description makes the header and the SVD
    # file it makes without a DTD, also with the references in a comment.
    registers = "\n".join("<reg name=\"r%d\"><comment>register %d</comment></reg>" % (i, i) for i in range(50))
    instance = "<instance name=\"i\" type=\"m\" address=\"0x1000\"/>\n"
    outputs = []
    for name, text in (("plain", chip(module=registers)),
                       ("bounded", chip(BOUNDED, registers, head=at_the_bounds("chip"))),
                       ("bounded, in a comment", chip(module=registers.replace("register 7", "register 7" + BOUNDED),
                                                      head=at_the_bounds("chip")))):
        doc = write("bounded.xml", text.replace("</archive>", instance + "</archive>"))
        out = groups.path("headers")
        shutil.rmtree(out, ignore_errors=True)
        r = run(["hwcgen", doc, out])
        header = os.path.join(out, "a.h")
        c.check(r.rc == 0 and r.out == "" and os.path.exists(header), "hwcgen, " + name, r)
        svd = groups.path("chip.svd")
        r = run(["hwsvdgen", doc, svd])
        c.check(r.rc == 0 and r.out == "" and os.path.exists(svd), "hwsvdgen, " + name, r)
        outputs.append([open(f).read() if os.path.exists(f) else None for f in (header, svd)])
    c.check(outputs[0][0] and "uint32_t r49;" in outputs[0][0] and "<name>R49</name>" in outputs[0][1]
            and outputs.count(outputs[0]) == 3, "hwcgen and hwsvdgen, at the bounds: same outputs")


groups.main(c, ARGS)
