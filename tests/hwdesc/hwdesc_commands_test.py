"""hwcgen and hwsvdgen end to end: headers compiled by the host and the
Cortex-M cross compilers with layout, address and macro checks; the SVD
contents; the tweak and dump options; failure messages and exit codes.
The SVD files' schema check is its own test (hwdesc_svd_schema_test.py), so
that it can report itself skipped where the schema is missing."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from korvex_test import Checker, run  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")
CHIP = os.path.join(FIXTURES, "chip.xml")
TWEAK = os.path.join(FIXTURES, "chip_tweak.json")
CHECK_C = os.path.join(FIXTURES, "check_chip.c")
SHAPES = os.path.join(FIXTURES, "shapes.xml")
C_FLAGS = ["-std=c11", "-Wall", "-Wextra", "-Werror"]
TARGET = ["arm-none-eabi-gcc", "-mcpu=cortex-m33", "-mthumb"]

c = Checker()
work = tempfile.mkdtemp(prefix="hwdesc_")


def tool(*cmd, cwd=None):
    p = subprocess.run(list(cmd), capture_output=True, text=True, cwd=cwd)
    return p.returncode, p.stdout + p.stderr


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def write(name, text):
    path = os.path.join(work, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def chip_doc(body):
    return write("doc.xml", "<chip>\n<archive relative=\"regs/a.xml\">\n%s\n</archive>\n</chip>\n" % body)


# --- headers from the chip fixture, checked by compilers -------------------
out = os.path.join(work, "headers")
r = run("hwcgen", CHIP, out)
c.check(r.rc == 0 and r.out == "", "hwcgen succeeds silently", r)
c.check(sorted(os.listdir(out)) == ["dma.h", "globals.h", "timer.h", "uart.h"], "one header per archive",
        os.listdir(out) if os.path.isdir(out) else None)

for cc, extra in (("gcc", []), (TARGET[0], TARGET[1:])):
    rc, text = tool(cc, *extra, *C_FLAGS, "-fsyntax-only", "-I", out, CHECK_C)
    c.check(rc == 0, "%s accepts the headers and every layout assertion" % cc, text)
    # Each header on its own, with only stdint.h before it.
    for h in sorted(os.listdir(out)):
        src = write("one.c", "#include <stdint.h>\n#include \"%s\"\n" % h)
        rc, text = tool(cc, *extra, *C_FLAGS, "-fsyntax-only", "-I", out, src)
        c.check(rc == 0, "%s: %s stands alone" % (cc, h), text)

for define, base in ((None, "0x40020000"), ("REG_ADDRESS_FOR_A1", "0x60020000"), ("REG_ADDRESS_FOR_B2", "0x50020000")):
    flags = ["-DEXPECT_DMA_BASE=%s" % base] + (["-D%s" % define] if define else [])
    for cc, extra in (("gcc", []), (TARGET[0], TARGET[1:])):
        rc, text = tool(cc, *extra, *C_FLAGS, *flags, "-fsyntax-only", "-I", out, CHECK_C)
        c.check(rc == 0, "%s: %s selects %s" % (cc, define or "no define", base), text)

exe = os.path.join(work, "check_chip")
rc, text = tool("gcc", *C_FLAGS, "-I", out, CHECK_C, "-o", exe)
c.check(rc == 0, "host build of the run-time checks", text)
if rc == 0:
    rc, text = tool(exe)
    c.check(rc == 0 and text.strip() == "0 failed", "addresses and union bit layout at run time", text)

# The checks themselves catch a wrong header.
broken = os.path.join(work, "broken")
shutil.copytree(out, broken)
uart_h = os.path.join(broken, "uart.h")
with open(uart_h, "r+", encoding="utf-8") as f:
    text = f.read().replace("uint32_t status; // 0x00000008\n", "uint32_t status; // 0x00000008\nuint8_t extra;\n")
    f.seek(0)
    f.write(text)
    f.truncate()
rc, _ = tool("gcc", *C_FLAGS, "-fsyntax-only", "-I", broken, CHECK_C)
c.check(rc != 0, "a moved register fails the layout assertions")

uart = read(os.path.join(out, "uart.h"))
c.check(uart.startswith("/* ") and "\n */\n\n#ifndef _UART_H_\n#define _UART_H_\n\n// Auto generated (v" in uart,
        "licence block, guard and version line", uart[:700])
c.check(uart.endswith("#endif // _UART_H_\n"), "guard closes the header")

# --- SVD from the chip fixture ---------------------------------------------
svd = os.path.join(work, "chip.svd")
r = run("hwsvdgen", CHIP, svd)
c.check(r.rc == 0 and r.out == "", "hwsvdgen succeeds silently", r)
raw = open(svd, "rb").read()
c.check(raw.startswith(b"<device ") and b"<?xml" not in raw, "no XML declaration, device first", raw[:80])
c.check(b"\n  <vendor>ZORMEC</vendor>\n" in raw, "two-blank indentation")

root = ET.parse(svd).getroot()
peripherals = root.findall("./peripherals/peripheral")
c.check([p.findtext("name") for p in peripherals] == ["UART0", "UART1", "TIMER_0", "DMAMAIN"],
        "one peripheral per instance, in order", [p.findtext("name") for p in peripherals])
by_name = {p.findtext("name"): p for p in peripherals}
u1 = by_name.get("UART1")
c.check(u1 is not None and u1.get("derivedFrom") == "UART0" and u1.find("registers") is None
        and u1.findtext("baseAddress") == "0x40002000", "second UART derives from the first")
# The SVD and the header agree on every base address.
for name, macro in (("UART0", "REG_UART0_BASE"), ("TIMER_0", "REG_TIMER_0_BASE")):
    header = read(os.path.join(out, "uart.h" if name.startswith("UART") else "timer.h"))
    c.check("#define %s (%s)\n" % (macro, by_name[name].findtext("baseAddress")) in header,
            "%s address in SVD and header" % name)
timer = by_name["TIMER_0"]
c.check(timer.findtext("./addressBlock/size") == "0x94", "address block is the module size")
chan = timer.find("./registers/cluster")
c.check(chan is not None and chan.findtext("name") == "CHAN[%s]" and chan.findtext("dim") == "4"
        and chan.findtext("dimIncrement") == "12" and chan.findtext("addressOffset") == "0xc",
        "struct array becomes a dim cluster")
match = [reg for reg in timer.findall("./registers/register") if reg.findtext("name") == "MATCH[%s]"]
c.check(len(match) == 1 and match[0].findtext("dim") == "3" and match[0].findtext("addressOffset") == "0x44",
        "register array becomes a dim register")
names = {e.text for e in root.iter("name")}
c.check(not {"SRAM", "APB_BASE", "LIMITS", "IRQ_NUM", "NONE"} & names, "memories, vars and enums are not in the SVD")
ctrl_fields = [f.findtext("name") for f in by_name["UART0"].findall("./registers/register/[name='CTRL']/fields/field")]
c.check(ctrl_fields == ["EN", "MODE", "PARITY", "BAUD", "CLR"], "fields only, by bit position", ctrl_fields)

# --- tweak and dump ---------------------------------------------------------
tweaked = os.path.join(work, "tweaked")
dump = os.path.join(work, "dump.txt")
r = run("hwcgen", "--tweak", TWEAK, "--dump", dump, CHIP, tweaked)
c.check(r.rc == 0, "hwcgen with tweak and dump", r)
text = read(dump) if os.path.exists(dump) else ""
c.check(text.startswith("APB_BASE: 1073741824\nUART_STRIDE: 4096\n") and "\narchives\n  archive: globals regs/globals.xml\n" in text,
        "dump starts with the script variables, then the archives", text[:300])
c.check("        bits: speed 15:8\n" in text and "dbg" not in text and "struct: Block (60/8)" in text,
        "dump shows the model after the tweak", text)
c.check("      reg (0): src (0/4)\n" in text and "reserved_1" not in text, "lower-cased and reserved bits removed", text)
uart_t = read(os.path.join(tweaked, "uart.h"))
c.check("#define UART_SPEED(n) (((n) & 0xff) << 8)\n" in uart_t and "uint32_t speed : 8; // [15:8]\n" in uart_t,
        "renamed field in the tweaked header")
timer_t = read(os.path.join(tweaked, "timer.h"))
c.check("uint16_t __15_1 : 15; // [15:1]\n" in timer_t and "} Block;" in timer_t, "reserved field became a bit hole", timer_t)
for cc, extra in (("gcc", []), (TARGET[0], TARGET[1:])):
    src = write("all.c", "#include <stdint.h>\n" + "".join("#include \"%s\"\n" % h for h in sorted(os.listdir(tweaked))))
    rc, t = tool(cc, *extra, *C_FLAGS, "-fsyntax-only", "-I", tweaked, src)
    c.check(rc == 0, "%s accepts the tweaked headers" % cc, t)

svd_t = os.path.join(work, "tweaked.svd")
r = run("hwsvdgen", "--tweak", TWEAK, CHIP, svd_t)
c.check(r.rc == 0, "hwsvdgen with tweak", r)
c.check(b"<name>DBG</name>" not in open(svd_t, "rb").read() and b"<name>SPEED</name>" in open(svd_t, "rb").read(),
        "tweak reaches the SVD")

# Nested clusters and several modules: each instance of a module after the
# first derives from it.
shapes = SHAPES
shapes_svd = os.path.join(work, "shapes.svd")
r = run("hwsvdgen", shapes, shapes_svd)
c.check(r.rc == 0, "hwsvdgen on nested clusters", r)
shapes_root = ET.parse(shapes_svd).getroot()
derived = [(p.findtext("name"), p.get("derivedFrom")) for p in shapes_root.findall("./peripherals/peripheral")]
c.check(derived == [("O0", None), ("B0", None), ("O1", "O0"), ("B1", "B0")], "derivedFrom per module", derived)

# --- macro names that collide, round after round ---------------------------
# The header and the warnings of a chain of collisions, as the rounds over
# every macro of the archive wrote them.
chain_out = os.path.join(work, "chain")
r = run("hwcgen", "-d", "w", os.path.join(FIXTURES, "macro_chain.xml"), chain_out)
said = [line for line in (r.out + r.err).splitlines() if " overlaps bits " not in line]
c.check(r.rc == 0 and said == read(os.path.join(FIXTURES, "macro_chain.txt")).splitlines(),
        "chain: the warnings and their order", r)
chain_h = read(os.path.join(chain_out, "chain.h")) if r.rc == 0 else ""
chain_h = re.sub(r"^// Auto generated \(.*\)\.", "// Auto generated (...).", chain_h, count=1, flags=re.M)
c.check(chain_h == read(os.path.join(FIXTURES, "macro_chain.h")), "chain: the header byte for byte", chain_h)

# --- command line -----------------------------------------------------------
for word, title, last in (("hwcgen", "Generate C header from hardware xml", "output directory"),
                          ("hwsvdgen", "generate SVD from hardware xml", "output SVD file")):
    r = run(word, CHIP)
    c.check(r.rc == 255 and ("\n" + title + "\n") in r.out and "hardware XML file" in r.out and last in r.out,
            "%s with only the XML prints its help and fails" % word, r)
    r = run(word, "--help")
    c.check(r.rc == 0 and "--dump <dump>" in r.out and "dump loaded XML, for debug" in r.out
            and "--tweak <json>" in r.out and "json file for XML tweak" in r.out, "%s options" % word, r)
    r = run(word, CHIP, os.path.join(work, "x"), "extra")
    c.check(r.rc == 255, "%s with four positionals fails" % word, r)

# An empty --tweak counts as set and fails to open.
r = run("hwcgen", "--tweak", "", CHIP, os.path.join(work, "t1"))
c.check(r.rc == 255 and r.out == "failed to open  for read: "
                                 "no such file or directory\nfailed to set xml tweak\n" and r.err == "",
        "empty tweak value", r)
r = run("hwsvdgen", "--tweak", write("bad.json", "{\"module_rename\": {\"uart.nope\": \"x\"}}"), CHIP,
        os.path.join(work, "t2.svd"))
c.check(r.rc == 255 and r.out == "%s: module_rename: uart.nope: module uart holds nothing named \"nope\"\n"
        "uart.nope not exist\nfailed to set xml tweak\n" % os.path.join(work, "bad.json"), "tweak path not found", r)
c.check(not os.path.exists(os.path.join(work, "t2.svd")), "no SVD after a failed tweak")

# An empty --dump writes nothing; hwsvdgen never dumps.
cwd = os.path.join(work, "cwd")
os.mkdir(cwd)
r = run("hwcgen", "--dump", "", CHIP, "hdr", cwd=cwd)
c.check(r.rc == 0 and os.listdir(cwd) == ["hdr"], "empty dump value writes no dump", os.listdir(cwd))
r = run("hwsvdgen", "--dump", "model.txt", CHIP, "x.svd", cwd=cwd)
c.check(r.rc == 0 and sorted(os.listdir(cwd)) == ["hdr", "x.svd"], "hwsvdgen --dump creates no file", os.listdir(cwd))
# A dump that can't be written is skipped; the headers still come.
r = run("hwcgen", "--dump", os.path.join(work, "no", "dir", "d.txt"), CHIP, os.path.join(work, "h2"))
c.check(r.rc == 0 and r.out == "" and os.path.exists(os.path.join(work, "h2", "uart.h")), "unwritable dump is skipped", r)

# Reader failures: what is wrong where, the reader's line, then the
# command's own at info level.
bad = chip_doc("<module name=\"m\">\n<Foo/>\n</module>")
told = "%s:4: Foo: no element of a hardware description\ninvalid tag name foo, line 4\n" % bad
r = run("hwcgen", bad, os.path.join(work, "h3"))
c.check(r.rc == 255 and r.out == told + "failed to load hardware xml\n", "invalid tag", r)
c.check(not os.path.exists(os.path.join(work, "h3")), "no output folder after a failed load")
for level in ("e", "w"):
    r = run("hwsvdgen", "-d", level, bad, os.path.join(work, "x.svd"))
    c.check(r.rc == 255 and r.out == told, "-d %s keeps only the error lines" % level, r)
r = run("hwsvdgen", "-d", "x", bad, os.path.join(work, "x.svd"))
c.check(r.rc == 255 and r.out == "", "-d x silences everything", r)

r = run("hwcgen", write("broken.xml", "<chip>\n<archive relative=\"a\">\n</chip>\n"), os.path.join(work, "h4"))
lines = r.out.splitlines()
c.check(r.rc == 255 and len(lines) == 2 and lines[0].startswith("faile to parse %s, " % os.path.join(work, "broken.xml"))
        and lines[1] == "failed to load hardware xml", "not well-formed XML", r)
missing = os.path.join(work, "absent.xml")
r = run("hwsvdgen", missing, os.path.join(work, "x.svd"))
c.check(r.rc == 255 and r.out == "failed to open %s for read: "
                                 "no such file or directory\nfailed to load hardware xml\n" % missing, "missing XML", r)
# An expression the script engine refuses: the file, the line, the
# attribute, its text (a tab shown as \t) and the engine's own error.
for body, problem in (
        ("<var name=\"v\" value=\"5u\"/>",
         "invalid value 5u, the script engine says: SyntaxError: Unexpected token `identifier'"),
        ("<enum name=\"e\"><entry name=\"A\" value=\"1 +\"/></enum>",
         "invalid value 1 +, the script engine says: SyntaxError: Expected token `numeric literal'"),
        ("<var name=\"v\" value=\"5&#9;u\"/>",
         "invalid value 5\\tu, the script engine says: SyntaxError: Unexpected token `identifier'")):
    doc = write("script.xml", "<c>\n<archive relative=\"a\">\n%s\n</archive></c>" % body)
    for word, output in (("hwcgen", os.path.join(work, "h5")), ("hwsvdgen", os.path.join(work, "x5.svd"))):
        r = run(word, doc, output)
        c.check(r.rc == 255 and r.out == "%s:3: %s\nfailed to load hardware xml\n" % (doc, problem)
                and not os.path.exists(output), "%s names the script error of %s" % (word, body), r)

# A value past 32 bits, or one that is no number, would reach the header and
# the SVD cut or as 0: both commands refuse it by file, line and attribute
# and write nothing.
for body, line, problem in (
        ("<module name=\"m\">\n<reg name=\"r\"/>\n</module>\n<instance name=\"u\" type=\"m\" address=\"0x140001000\"/>",
         6, "invalid address 0x140001000, a 32-bit number expected"),
        ("<var name=\"BASE\" value=\"0x40000000\"/>\n<var name=\"TOP\" value=\"BASE * 4 + 1\"/>",
         4, "invalid value BASE * 4 + 1, a 32-bit number expected"),
        ("<module name=\"m\">\n<reg name=\"r\"><bits name=\"f\" pos=\"'x':0\"/></reg>\n</module>",
         4, "invalid pos 'x':0, a number expected")):
    doc = chip_doc(body)
    for word, output in (("hwcgen", os.path.join(work, "h6")), ("hwsvdgen", os.path.join(work, "x6.svd"))):
        r = run(word, doc, output)
        c.check(r.rc == 255 and r.out == "%s:%d: %s\nfailed to load hardware xml\n" % (doc, line, problem)
                and not os.path.exists(output), "%s refuses %s" % (word, problem), r)
# The -1 and ~0 of masks, and addresses up to the last word, are values.
doc = chip_doc("<var name=\"ALL\" value=\"-1\"/>\n<module name=\"m\">\n<reg name=\"r\"><bits name=\"f\" pos=\"1:0\">"
               "<options><option name=\"all\" value=\"~0\"/></options></bits></reg>\n</module>\n"
               "<instance name=\"u\" type=\"m\" address=\"0xFFFFFFFC\"/>")
r = run("hwcgen", doc, os.path.join(work, "h7"))
header = read(os.path.join(work, "h7", "a.h")) if r.rc == 0 else ""
c.check(r.rc == 0 and "0xffffffff" in header.lower() and "0xfffffffc" in header.lower(), "masks of all ones", r)

# cut is read with base 10 as QString reads it, blanks and a sign around it
# included; expressions take the blanks and signs the script language does.
# Each form gives the header and the SVD of the description without them; a
# typo is refused by file, line and attribute.
FORMS_BODY = ("<module name=\"m\">\n<reg name=\"r\"><bits name=\"d\" pos=\"7:0\" cut=\"%s\" cutprefix=\"ch\"/></reg>\n"
              "</module>\n<instance name=\"u\" type=\"m\" address=\"%s\"/>")
outputs = {}
for cut, address in (("2", "0x40000000"), (" 2", "0x40000000"), ("+2\t", "0x40000000"), ("2", " +0x40000000 ")):
    doc = chip_doc(FORMS_BODY % (cut, address))
    header_dir, svd = os.path.join(work, "hforms"), os.path.join(work, "forms.svd")
    shutil.rmtree(header_dir, ignore_errors=True)
    r1 = run("hwcgen", doc, header_dir)
    r2 = run("hwsvdgen", doc, svd)
    c.check(r1.rc == 0 and r2.rc == 0, "cut %r and address %r read" % (cut, address), (r1, r2))
    if r1.rc == 0 and r2.rc == 0:
        outputs[(cut, address)] = (read(os.path.join(header_dir, "a.h")), read(svd))
c.check(len(outputs) == 4 and len(set(outputs.values())) == 1 and "ch_3" in next(iter(outputs.values()))[0],
        "every form of cut and address gives the same header and SVD")
doc = chip_doc(FORMS_BODY % ("2u", "0x40000000"))
for word, output in (("hwcgen", os.path.join(work, "h8")), ("hwsvdgen", os.path.join(work, "x8.svd"))):
    r = run(word, doc, output)
    c.check(r.rc == 255 and r.out == "%s:4: invalid cut 2u, a number expected\nfailed to load hardware xml\n" % doc
            and not os.path.exists(output), "%s refuses a cut of 2u" % word, r)

# Generator failures.
blocker = write("blocker", "x")
r = run("hwcgen", CHIP, os.path.join(blocker, "sub"))
c.check(r.rc == 255 and r.out == "failed to mkpath %s: not a directory\nfailed to generate headers\n"
        % os.path.join(blocker, "sub"),
        "output folder can't be made", r)
partial = os.path.join(work, "partial")
os.makedirs(os.path.join(partial, "timer.h"))
r = run("hwcgen", CHIP, partial)
c.check(r.rc == 255 and r.out == "failed to open %s/timer.h for write: is a directory\nfailed to generate headers\n" % partial,
        "a header that can't be written", r)
c.check(sorted(os.listdir(partial)) == ["timer.h"], "the headers go in place together or not at all",
        os.listdir(partial))
svd_missing = os.path.join(work, "no", "such", "out.svd")
r = run("hwsvdgen", CHIP, svd_missing)
c.check(r.rc == 255 and r.out == "failed to open %s for write: no such file or directory\nfailed to generate SVD\n"
        % svd_missing, "SVD folder missing", r)
# Removing an array's register removes the array; a hole of its size keeps
# the later members in place, in the header and in the SVD.
hollow = write("hollow.json", "{\"module_remove\": [\"timer.match.match\"]}")
old = write("old.svd", "previous")
r = run("hwsvdgen", "--tweak", hollow, CHIP, old)
c.check(r.rc == 0 and r.out == "", "array removed with its register", r)
hollow_timer = [p for p in ET.parse(old).getroot().findall("./peripherals/peripheral") if p.findtext("name") == "TIMER_0"]
c.check(len(hollow_timer) == 1 and "MATCH[%s]" not in [e.findtext("name") for e in hollow_timer[0].iter("register")]
        and [e.findtext("addressOffset") for e in hollow_timer[0].iter("register") if e.findtext("name") == "TAIL"] == ["0x90"],
        "no array left in the SVD, TAIL where it was")
r = run("hwcgen", "--tweak", hollow, CHIP, os.path.join(work, "hollow"))
hollow_h = read(os.path.join(work, "hollow", "timer.h")) if r.rc == 0 else ""
c.check(r.rc == 0 and "uint32_t __68[3]; // 0x00000044\n" in hollow_h and "uint32_t tail; // 0x00000090\n" in hollow_h,
        "a hole where the array was", r)

shutil.rmtree(work)
c.finish()
