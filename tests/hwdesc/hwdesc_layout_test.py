"""Small hardware descriptions through hwcgen and hwsvdgen, one table.

Each description is either refused (its messages, exit code 255, no
output), or it gives
- a header that gcc and arm-none-eabi-gcc accept with -Werror and with a
  static assertion for every member: offsetof and sizeof equal to the
  offset and size of the model dump (--dump), and every register union as
  wide as its register;
- an SVD file whose registers and clusters have the dump's offsets, sizes,
  counts and strides, and which the CMSIS-SVD schema accepts.

Run with the argument "schema" it only validates each SVD against the
schema, and reports itself skipped where no schema is given (see
korvex_test.svd_schema); without it, everything else."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from korvex_test import Checker, run, skip_without_svd_schema  # noqa: E402

C_FLAGS = ["-std=c11", "-Wall", "-Wextra", "-Werror", "-fsyntax-only"]
COMPILERS = (["gcc"], ["arm-none-eabi-gcc", "-mcpu=cortex-m33", "-mthumb"])
LOOP = "(function(){ for(;;){} })()"


def doc(body, relative="regs/a.xml"):
    """A document whose body starts on line 3."""
    return '<chip>\n<archive relative="%s">\n%s\n</archive>\n</chip>\n' % (relative, body)


# Each case: a description; then either "refused" (the reader's lines, which
# both commands print before "failed to load hardware xml"; %s stands for
# the description's path), or what the
# generated names are when they are not the description's own ("c" for
# header members, "svd" for SVD names), macros to check ("macros"),
# warnings ("warnings") and a tweak file ("tweak").
CASES = [
    # -- refused -------------------------------------------------------------
    dict(name="endless count",
         xml=doc('<module name="m">\n<reg name="r" count="%s"/></module>' % LOOP),
         refused="%%s:4: invalid count %s, script ran past its time limit of 1000 ms\n"
                 "count attribute is invalid, line 4" % LOOP),
    dict(name="endless var",
         xml=doc('<var name="v" value="0; while (1) {}"/>'),
         refused="%s:3: invalid value 0; while (1) {}, script ran past its time limit of 1000 ms\n"
                 "value attribute is invalid, line 3"),
    dict(name="32-bit register after a byte",
         xml=doc('<module name="m"><reg8 name="a"/>\n<reg name="r"/></module>'),
         refused="%s:4: reg r: a C compiler would move it from 0x1 to 0x4, and the header would not match the "
                 "description\nreg r at offset 0x1 is not aligned to its width 4, line 4"),
    dict(name="register array at an odd offset",
         xml=doc('<module name="m"><memory name="x" size="3"/>\n<reg16 name="r" count="2"/></module>'),
         refused="%s:4: reg16 r: a C compiler would move it from 0x3 to 0x4, and the header would not match the "
                 "description\nreg16 r at offset 0x3 is not aligned to its width 2, line 4"),
    dict(name="struct at an offset off its widest member",
         xml=doc('<module name="m"><reg16 name="a"/>\n<struct name="s"><reg name="r"/></struct></module>'),
         refused="%s:4: struct s: a C compiler would move it from 0x2 to 0x4, and the header would not match the "
                 "description\nstruct s at offset 0x2 is not aligned to its width 4, line 4"),
    dict(name="struct a compiler would pad",
         xml=doc('<module name="m">\n<struct name="s" count="2"><reg name="a"/><reg8 name="b"/></struct></module>'),
         refused="%s:4: struct s: a C compiler would pad it from 0x5 to 0x8 bytes, and the header would not match "
                 "the description\nstruct s size 0x5 is not a multiple of its width 4, line 4"),
    dict(name="field beyond a 16-bit register",
         xml=doc('<module name="m"><reg16 name="r">\n<bits name="f" pos="19:12"/></reg16></module>'),
         refused="%s:4: bits f: pos 19:12 reaches bit 19, past bit 15, the last of reg r\n"
                 "pos attribute is invalid, line 4"),
    dict(name="field at bit 40",
         xml=doc('<module name="m"><reg name="r">\n<bits name="f" pos="40"/></reg></module>'),
         refused="%s:4: bits f: pos 40 reaches bit 40, past bit 31, the last of reg r\n"
                 "pos attribute is invalid, line 4"),
    dict(name="duplicate instance names",
         xml=doc('<module name="m"><reg name="r"/></module><instance name="u0" type="m" address="0"/>\n'
                 '<instance name="U0" type="m" address="0x100"/>'),
         refused="%s:4: instance U0: an earlier instance gives the same peripheral name U0 or pointer macro hwp_u0\n"
                 "duplicated instance U0, line 4"),

    # -- generated -------------------------------------------------------------
    dict(name="holes in a 32-bit module",
         xml=doc('<module name="h32"><reg name="a"/>'
                 '<struct name="s"><reg8 name="b"/><hole size="8"/><reg16 name="c"/></struct>'
                 '<hole size="48"/><struct name="t"><reg16 name="d"/></struct><hole size="0"/><reg name="f"/>'
                 '<struct name="u"><reg16 name="x"/><reg16 name="y"/><hole size="32"/></struct></module>'
                 '<instance name="h0" type="h32" address="0x1000"/>')),
    dict(name="holes in a 16-bit module",
         xml=doc('<module name="h16"><reg16 name="a"/><hole size="24"/><struct name="s"><reg8 name="b"/></struct><reg16 name="c"/>'
                 '<hole size="64"/><reg name="d"/><hole size="16"/><reg16 name="e" count="3"/></module>'
                 '<instance name="h1" type="h16" address="0x2000"/>')),
    dict(name="holes only",
         xml=doc('<module name="gap"><hole size="64"/><memory name="m" size="5"/><hole size="24"/></module>'
                 '<instance name="g0" type="gap" address="0x3000"/>')),
    dict(name="mixed widths, arrays and nested structs",
         xml=doc('<module name="mix"><reg8 name="a"/><ireg name="b"/><reg16 name="c"/>'
                 '<reg name="d"><bits name="top" pos="31"/><bits name="low" pos="3:0"/></reg>'
                 '<reg16 name="e"><bits name="all" pos="15:0"/></reg16><reg8 name="f"><bits name="hi" pos="7"/></reg8>'
                 '<reg8 name="g" count="5"/>'
                 '<struct name="ch" count="3"><reg name="load"/><reg16 name="flags"><bits name="irq" pos="0"/></reg16>'
                 '<reg8 name="x" count="2"/><struct name="in" count="2"><reg16 name="h"/><reg8 name="q"/><hole size="8"/></struct>'
                 '<hole size="32"/></struct>'
                 '<memory name="buf" size="6"/><struct name="odd"><reg8 name="o"/></struct><reg8 name="p"/>'
                 '<reg name="tail" count="2"/></module>'
                 '<instance name="mix0" type="mix" address="0x4000"/><instance name="mix1" type="mix" address="0x5000"/>')),
    dict(name="removals keep the offsets of what stays",
         xml=doc('<module name="dev"><reg name="ctrl"/><reg16 name="h"/><reg16 name="h2"/><reg name="arr" count="2"/>'
                 '<reg name="fl"><bits name="a" pos="3:0"/><bits name="b" pos="7:4"/><bits name="c" pos="15:8"/></reg>'
                 '<struct name="s"><reg name="in"/><reg name="gone"/></struct><reg name="tail"/></module>'
                 '<instance name="d0" type="dev" address="0x6000"/>'),
         tweak='{"module_remove": ["Dev.CTRL", "dev.arr.arr", "dev.fl.b", "dev.s.gone"]}'),
    dict(name="identifiers",
         xml=doc('<module name="1blk"><reg name="int"><bits name="d" pos="7:0" cut="2"/><bits name="CHAR" pos="8"/>'
                 '</reg><struct name="struct"><reg8 name="5"/><reg8 name="1st"/><reg16 name="ok"/></struct>'
                 '<memory name="for" size="4"/></module>'
                 '<instance name="9u" type="1blk" address="0x7000"><altaddress name="a-1" address="0x7100"/></instance>',
                 relative="x/a-2.xml"),
         c={"int": "int_", "struct": "struct_", "5": "_5", "1st": "_1st", "for": "for_"},
         svd={"5": "_5", "1ST": "_1ST", "9U": "_9U"},
         types={"1blk": "HWP_1BLK_T"}),
    dict(name="option macros that would collide",
         xml=doc('<module name="m">'
                 '<reg name="a"><bits name="mode" pos="2:1"><options><option name="fast" value="2"/>'
                 '<option name="slow"/></options></bits></reg>'
                 '<reg name="b"><bits name="mode" pos="9:8"><options><option name="fast" value="2"/></options></bits></reg>'
                 '<reg name="c"><bits name="mode" pos="2:1"><options><option name="fast" value="3"/></options></bits></reg>'
                 '</module><instance name="m0" type="m" address="0"/>'),
         macros=["M_A_MODE_FAST == (2 << 1)", "M_B_MODE_FAST == (2 << 8)", "M_C_MODE_FAST == (3 << 1)",
                 "M_MODE_SLOW == 0", "M_A_MODE_V_FAST == 2", "M_C_MODE_V_FAST == 3", "M_MODE_V_SLOW == 0"],
         warnings=["macros named M_MODE_FAST have different values, named with their register instead",
                   "macros named M_MODE_V_FAST have different values, named with their register instead"]),
    dict(name="registers of one name in different structs",
         xml=doc('<module name="m"><reg name="ctrl"><bits name="en" pos="0"/><bits name="x" pos="3:2"/></reg>'
                 '<struct name="ch" count="2"><reg name="ctrl"><bits name="en" pos="0"/><bits name="x" pos="5:4"/></reg>'
                 '<struct name="sub"><reg name="ctrl"><bits name="y" pos="7:1"/></reg></struct></struct></module>'
                 '<instance name="m0" type="m" address="0"/>'),
         macros=["sizeof(REG_M_CTRL_T) == 4", "sizeof(REG_M_CH_CTRL_T) == 4", "sizeof(REG_M_CH_SUB_CTRL_T) == 4",
                 "M_CTRL_X(3) == 0xc", "M_CH_CTRL_X(3) == 0x30", "M_EN == 1", "M_Y(1) == 2"],
         warnings=["registers named CTRL in module M are named with their structs as well"]),
    dict(name="instances inside modules and structs",
         xml=doc('<module name="uart"><reg name="r"/></module>'
                 '<module name="top"><instance name="inner" type="uart" address="0x100"/><reg name="t"/>'
                 '<struct name="s"><reg name="x"/><instance name="deep" type="uart" address="0x200"/></struct></module>'
                 '<module name="empty"><instance name="lone" type="uart" address="0x300"/></module>'
                 '<instance name="t0" type="top" address="0x1000"/><instance name="e0" type="empty" address="0x2000"/>')),
]


def tool(*cmd):
    p = subprocess.run(list(cmd), capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


class Node:
    def __init__(self, kind, name, offset=0, size=0, count=1):
        self.kind, self.name, self.offset, self.size, self.count = kind, name, offset, size, count
        self.children = []


DUMP_LINE = [
    ("module", re.compile(r"module: (\S+) .* \((\d+)/(\d+)\)$")),
    ("reg", re.compile(r"reg \(\d\): (\S+) \((\d+)/(\d+)\)$")),
    ("array", re.compile(r"array: (\S+) (\d+) \((\d+)/(\d+)\)$")),
    ("struct", re.compile(r"struct: (\S+) \((\d+)/(\d+)\)$")),
    ("hole", re.compile(r"hole: \d+ bits \((\d+)/(\d+)\)$")),
    ("memory", re.compile(r"memory: (\S+) \d+ bytes \((\d+)/(\d+)\)$")),
    ("instance", re.compile(r"instance: (\S+) (\S+) ")),
]


def parse_dump(text):
    """Modules (with their laid-out entities) and instances (name, module) of a dump."""
    modules, instances, stack = [], [], []
    for line in text.splitlines():
        depth = (len(line) - len(line.lstrip(" "))) // 2
        body = line.strip()
        for kind, rx in DUMP_LINE:
            m = rx.match(body)
            if not m:
                continue
            g = m.groups()
            if kind == "instance":
                instances.append((g[0], g[1]))
                break
            if kind == "array":
                node = Node(kind, g[0], int(g[2]), int(g[3]), int(g[1]))
            elif kind == "hole":
                node = Node(kind, None, int(g[0]), int(g[1]))
            else:
                node = Node(kind, g[0], int(g[1]), int(g[2]))
            while stack and stack[-1][0] >= depth:
                stack.pop()
            if kind == "module":
                modules.append(node)
            elif stack:
                stack[-1][1].children.append(node)
            stack.append((depth, node))
            break
    return modules, instances


def c_members(node, prefix, base, names):
    """(member designator, offset from the module, size) for each entity the header writes."""
    out = []
    for e in node.children:
        off = base + e.offset
        if e.kind == "hole":
            if e.size:
                out.append((prefix + "__%d" % e.offset, off, e.size))
            continue
        path = prefix + names.get(e.name, e.name)
        out.append((path, off, e.size))
        if e.kind == "array":
            element = e.children[0]
            out.append((path + "[0]", off, element.size))
            if e.count > 1:
                out.append((path + "[%d]" % (e.count - 1), off + (e.count - 1) * element.size, element.size))
            if element.kind == "struct":
                out += c_members(element, path + "[0].", off, names)
        elif e.kind == "struct":
            out += c_members(e, path + ".", off, names)
    return out


def dump_svd_items(node, prefix, base, names):
    """(kind, path, offset, size, dim, increment) of registers and clusters, as the dump gives them."""
    out = []
    for e in node.children:
        off = base + e.offset
        if e.kind not in ("reg", "array", "struct"):
            continue
        upper = e.name.upper()
        path = prefix + names.get(upper, upper)
        if e.kind == "reg":
            out.append(("register", path, off, e.size, 1, e.size))
        elif e.kind == "struct":
            out.append(("cluster", path, off, e.size, 1, e.size))
            out += dump_svd_items(e, path + ".", off, names)
        else:
            element = e.children[0]
            if element.kind == "reg":
                out.append(("register", path, off, element.size, e.count, element.size))
            else:
                out.append(("cluster", path, off, element.size, e.count, element.size))
                out += dump_svd_items(element, path + ".", off, names)
    return out


def svd_items(parent, prefix, base, sizes):
    """The same from an SVD registers element; cluster sizes come from the dump (SVD has none)."""
    out = []
    for e in parent:
        if e.tag not in ("register", "cluster"):
            continue
        name = e.findtext("name").replace("[%s]", "")
        off = base + int(e.findtext("addressOffset"), 16)
        dim = int(e.findtext("dim") or 1)
        path = prefix + name
        if e.tag == "register":
            size = int(e.findtext("size")) // 8
            out.append(("register", path, off, size, dim, int(e.findtext("dimIncrement") or size)))
        else:
            inc = int(e.findtext("dimIncrement") or 0)
            size = inc if dim > 1 else sizes.get(path, 0)
            out.append(("cluster", path, off, size, dim, inc if dim > 1 else size))
            out += svd_items(e, path + ".", off, sizes)
    return out


c = Checker()
# Removed when the test ends, also when it ends early (skipped).
_work = tempfile.TemporaryDirectory(prefix="hwdesc_layout_")
work = _work.name
schema = skip_without_svd_schema() if sys.argv[1:] == ["schema"] else None

for n, case in enumerate(CASES):
    label = case["name"]
    folder = os.path.join(work, "case%d" % n)
    os.mkdir(folder)
    xml = os.path.join(folder, "hw.xml")
    with open(xml, "w", encoding="utf-8") as f:
        f.write(case["xml"])
    opts = []
    if "tweak" in case:
        tweak = os.path.join(folder, "tweak.json")
        with open(tweak, "w", encoding="utf-8") as f:
            f.write(case["tweak"])
        opts = ["--tweak", tweak]
    headers = os.path.join(folder, "h")
    dump = os.path.join(folder, "dump.txt")
    svd = os.path.join(folder, "out.svd")

    if schema:
        if "refused" not in case:
            r = run("hwsvdgen", *opts, xml, svd)
            if c.check(r.rc == 0, "%s: hwsvdgen" % label, r):
                rc, text = tool("xmllint", "--noout", "--schema", schema, svd)
                c.check(rc == 0, "%s: the SVD validates" % label, text)
        continue

    if "refused" in case:
        for word, out in (("hwcgen", headers), ("hwsvdgen", svd)):
            r = run(word, *opts, xml, out)
            refused = case["refused"].replace("%s", xml)
            c.check(r.rc == 255 and r.out == refused + "\nfailed to load hardware xml\n" and r.err == "",
                    "%s: %s refuses" % (label, word), r)
            c.check(not os.path.exists(out), "%s: %s writes nothing" % (label, word))
        continue

    warnings = "".join(w + "\n" for w in case.get("warnings", []))
    r = run("hwcgen", *opts, "--dump", dump, xml, headers)
    if not c.check(r.rc == 0 and r.out == warnings, "%s: hwcgen" % label, r):
        continue
    with open(dump, encoding="utf-8") as f:
        modules, instances = parse_dump(f.read())
    c.check(modules, "%s: the dump lists the modules" % label)

    # The header against the dump, in both compilers.
    names = case.get("c", {})
    lines = ["#include <stddef.h>", "#include <stdint.h>", "#define REG_ACCESS_ADDRESS(a) (a)"]
    lines += ['#include "%s"' % h for h in sorted(os.listdir(headers))]
    for m in modules:
        t = case.get("types", {}).get(m.name, "HWP_%s_T" % m.name.upper())
        # Only the compiler's tail padding may follow the last member.
        lines.append("_Static_assert(sizeof(%s) >= %d && sizeof(%s) - %d < _Alignof(%s), \"%s size\");"
                     % (t, m.size, t, m.size, t, m.name))
        for path, off, size in c_members(m, "", 0, names):
            lines.append("_Static_assert(offsetof(%s, %s) == %d, \"%s offset\");" % (t, path, off, path))
            lines.append("_Static_assert(sizeof(((%s *)0)->%s) == %d, \"%s size\");" % (t, path, size, path))
    for h in sorted(os.listdir(headers)):
        with open(os.path.join(headers, h), encoding="utf-8") as f:
            for union in re.findall(r"^\} (REG_\w+_T);$", f.read(), re.M):
                lines.append("_Static_assert(sizeof(%s) == sizeof(((%s *)0)->v), \"%s as wide as its register\");"
                             % (union, union, union))
    lines += ["_Static_assert(%s, \"%s\");" % (m, m) for m in case.get("macros", [])]
    check_c = os.path.join(folder, "check.c")
    with open(check_c, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    for cc in COMPILERS:
        rc, text = tool(*cc, *C_FLAGS, "-I", headers, check_c)
        c.check(rc == 0, "%s: %s accepts the header and its layout" % (label, cc[0]), text)

    # The SVD against the schema and the dump.
    r = run("hwsvdgen", *opts, xml, svd)
    if not c.check(r.rc == 0 and r.out == "", "%s: hwsvdgen" % label, r):
        continue
    root = ET.parse(svd).getroot()
    c.check(not root.findall(".//registers//peripheral"), "%s: no peripheral inside registers" % label)
    svd_names = case.get("svd", {})
    by_module = {m.name: m for m in modules}
    peripherals = {p.findtext("name"): p for p in root.findall("./peripherals/peripheral")}
    expected_peripherals = [svd_names.get(i.upper(), i.upper()) for i, _ in instances]
    c.check(list(peripherals) == expected_peripherals, "%s: one top-level peripheral per instance" % label,
            (list(peripherals), expected_peripherals))
    for (inst, module_name), pname in zip(instances, expected_peripherals):
        p = peripherals.get(pname)
        m = by_module[module_name]
        if p is None or p.get("derivedFrom"):
            continue
        c.check(int(p.findtext("./addressBlock/size"), 16) == m.size, "%s: %s block size" % (label, pname))
        want = dump_svd_items(m, "", 0, svd_names)
        sizes = {item[1]: item[3] for item in want if item[0] == "cluster"}
        got = svd_items(p.find("registers") if p.find("registers") is not None else [], "", 0, sizes)
        c.check(sorted(got) == sorted(want), "%s: %s registers as in the dump" % (label, pname), (got, want))

_work.cleanup()
c.finish()
