"""Every XML input is checked before a recursive parser sees it: elements (and
DTD declarations) nested past the fixed limit of 256 levels, and documents
that are not well-formed, end the command with a message naming the file,
line and column, never with a crash or a lenient second reading. The JSON
readers are bounded by Qt's own nesting limit; a case here keeps it so."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "package"))
import korvex_test  # noqa: E402
import pacgen  # noqa: E402

LIMIT = 256
# Deep enough to exhaust the stack of a parser that recurses per level.
DEEP = 25000
c = korvex_test.Checker()
groups = korvex_test.Groups()


def nested(root, levels, tag=b"a"):
    """A document whose root holds `levels` nested elements."""
    return b"<%s>" % root + b"<%s>" % tag * levels + b"</%s>" % tag * levels + b"</%s>" % root


def deep_at(root, tag=b"a", column="column "):
    """The message part of a document made by nested(root, levels, tag): the
    start tag that goes past the limit ends at this column of line 1."""
    return "elements nested deeper than %d levels, line 1 %s%d" % (LIMIT, column, len(root) + 2 + (len(tag) + 2) * LIMIT)


def write(name, data):
    return groups.write(name, data)


def package(name, xml):
    return write(name, pacgen.build([{"ID": "APP", "Name": "app.bin", "data": b"A" * 64},
                                     {"ID": "", "Name": "PROD.xml", "data": xml, "Flag": 2}]))


def check_rows(rows):
    """rows: (what, arguments, exit code, whole output lines, paths that must
    not exist afterwards)."""
    for what, args, code, lines, absent in rows:
        r = korvex_test.run(*args, timeout=120)
        c.check(r.rc == code and r.out.splitlines() == lines, what, r)
        for p in absent:
            c.check(not os.path.exists(p), "%s: %s not written" % (what, p))


@groups("pac")
def pac_inputs():
    good = package("good.pac", pacgen.bma_xml("PROD", files=[{"ID": "APP"}]))
    deep = package("deep.pac", nested(b"BMAConfig", DEEP))
    # The DOM parser also recurses through the content models of a DTD, on
    # smaller frames: it takes more levels to end it.
    dtd = package("dtd.pac", b"<?xml version=\"1.0\"?>\n<!DOCTYPE BMAConfig [\n<!ELEMENT BMAConfig "
                  + b"(" * 4 * DEEP + b"a" + b")" * 4 * DEEP + b">\n]>\n<BMAConfig/>")
    config = write("config.xml", b"<pacdiff/>")
    deep_config = write("deep_config.xml", nested(b"pacdiff", DEEP))
    out = groups.path("out.pac")
    parse = ["failed to parse pac xml in %s, %s" % (deep, deep_at(b"BMAConfig")), "failed to parse pac file"]
    dtd_line = "failed to parse pac xml in %s, declarations nested deeper than %d levels, line 3 column %d" % (
        dtd, LIMIT, len("<!ELEMENT BMAConfig ") + LIMIT + 1)
    fota = groups.path("out.fota")
    config_parse = "faile to parse %s, %s" % (deep_config, deep_at(b"pacdiff", column="column"))
    check_rows([
        ("pacinfo", ["pacinfo", deep], 255, parse, []),
        ("pacdump", ["pacdump", deep, groups.path("dump")], 255, parse, [groups.path("dump")]),
        ("pacstrip", ["pacstrip", "--id", "APP", deep, out], 255, parse, [out]),
        ("pacmerge", ["pacmerge", "--id", "APP,APP", good, deep, out], 255, parse, [out]),
        ("pacsubst", ["pacsubst", "--id", "APP", deep, good, out], 255, parse, [out]),
        ("fotacreate2 --pac, nested package", ["fotacreate2", "--pac", "%s,%s,%s" % (deep, good, config), fota], 255,
         parse[:1] + ["failed to parse old pac", "failed to configure pac patch: %s,%s,%s" % (deep, good, config)],
         [fota]),
        ("fotacreate2 --single-pac, nested package", ["fotacreate2", "--single-pac", "%s,%s" % (deep, config), fota],
         255, parse[:1] + ["failed to parse pac", "failed to configure single pac patch: %s,%s" % (deep, config)],
         [fota]),
        ("fotacreate2 --pac, nested configuration",
         ["fotacreate2", "--pac", "%s,%s,%s" % (good, good, deep_config), fota], 255,
         [config_parse, "failed to configure pac patch: %s,%s,%s" % (good, good, deep_config)], [fota]),
        ("fotacreate2 --single-pac, nested configuration",
         ["fotacreate2", "--single-pac", "%s,%s" % (good, deep_config), fota], 255,
         [config_parse, "failed to configure single pac patch: %s,%s" % (good, deep_config)], [fota]),
        ("pacinfo, nested DTD", ["pacinfo", dtd], 255, [dtd_line, "failed to parse pac file"], []),
    ])


@groups("hardware")
def hardware_inputs():
    def chip(name, attributes=b"", content=b"<reg name=\"r\"/>", depth=0):
        return write(name, b"<chip%s>\n<archive relative=\"a\"><module name=\"m\">%s</module></archive>%s</chip>\n"
                     % (attributes, content, b"<x>" * depth + b"</x>" * depth))

    rows = []
    cases = [
        # What the stream parser refuses went to the lenient DOM parser, which
        # took it as it stood, or crashed on the deep part behind it.
        ("duplicated attribute", b" a=\"1\" a=\"2\"", b"<reg name=\"r\"/>", 0, "Attribute 'a' redefined., line 1 column18"),
        ("undeclared entity", b"", b"<comment>&undef;</comment>", 0, "Entity 'undef' not declared., line 2 column55"),
        ("character 0", b"", b"<comment>&#0;</comment>", DEEP, "Invalid character reference., line 2 column52"),
        ("duplicated attribute, nested", b" a=\"1\" a=\"2\"", b"<reg name=\"r\"/>", DEEP,
         "Attribute 'a' redefined., line 1 column18"),
    ]
    for what, attributes, content, depth, message in cases:
        doc = chip(what.replace(" ", "_").replace(",", "") + ".xml", attributes, content, depth)
        for word in ("hwcgen", "hwsvdgen"):
            out = groups.path(word + "_out")
            rows.append(("%s, %s" % (word, what), [word, doc, out], 255,
                         ["faile to parse %s, %s" % (doc, message), "failed to load hardware xml"], [out]))
    check_rows(rows)


@groups("profiles")
def profile_inputs():
    # bsdump and cmmgen read setting/bsdump.xml beside the program.
    program, settings = korvex_test.installed(groups.path("app"), nested(b"bsdump", DEEP, b"profile"))
    parse = "failed to parse XML from %s, %s" % (settings, deep_at(b"bsdump", b"profile"))
    built = korvex_test.KORVEX
    korvex_test.KORVEX = program
    try:
        check_rows([
            ("bsdump profile list", ["bsdump", "--profile", "list"], 0, [parse, "supported profiles:", "  "], []),
            ("cmmgen", ["cmmgen", "--profile", "p", groups.path("cmm")], 255,
             [parse, "failed to generate cmm script"], [groups.path("cmm")]),
        ])
    finally:
        korvex_test.KORVEX = built


@groups("json")
def json_inputs():
    # Qt's JSON parser refuses nesting past its own limit of 1024 levels.
    deep = write("deep.json", b"{\"type\": \"FBD1\", \"x\": " + b"[" * 100000 + b"]" * 100000 + b"}")
    r = korvex_test.run("fbdevgen", deep, groups.path("flash.bin"), timeout=120)
    c.check(r.rc == 255 and r.out.splitlines()[0].startswith("%s:1:" % deep)
            and ": invalid JSON at offset " in r.out.splitlines()[0]
            and r.out.splitlines()[0].endswith(": too deeply nested document"), "fbdevgen, nested layout", r)
    chip = write("chip.xml", b"<chip><archive relative=\"a\"><module name=\"m\"><reg name=\"r\"/></module></archive>"
                             b"</chip>")
    # A tweak that is no JSON object changes nothing.
    r = korvex_test.run("hwcgen", "--tweak", deep, chip, groups.path("headers"), timeout=120)
    c.check(r.rc == 0 and os.listdir(groups.path("headers")) == ["a.h"], "hwcgen, nested tweak", r)


groups.main(c)
