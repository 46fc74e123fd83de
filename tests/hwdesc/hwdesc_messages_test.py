"""What is wrong in a hardware description or its tweak is told by the file,
the place in it and the reason, before the line the reader or the tweak
has always given; a tweak entry of the wrong shape and bit fields that
overlap are warned about. Each case gives the command, its input, every
line the command prints (%(xml)s and %(json)s stand for the input's paths),
the exit code and, where the command fails, the output it must not make."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from korvex_test import Checker, run  # noqa: E402

c = Checker()
tmp = tempfile.TemporaryDirectory()
T = tmp.name
LOAD = "failed to load hardware xml"
TWEAK = "failed to set xml tweak"


def path(name):
    return os.path.join(T, name)


def doc(*lines):
    """A description of a UART block: its module starts on line 3, and the
    given lines follow it from line 6 on."""
    head = ['<chip>', '<archive relative="regs/uart.xml">', '<module name="uart">',
            '<reg name="ctrl"><bits name="en" pos="0"/><bits name="baud" pos="15:8"/></reg>',
            '<reg name="data"/>']
    return "\n".join(head + list(lines) + ['</module>', '<instance name="u0" type="uart" address="0x1000"/>',
                                           '</archive>', '</chip>']) + "\n"


PLAIN = doc()
# (what, command, description, tweak, exit code, the lines printed, made or not)
CASES = [
    # ---- refusals of the description: where, what, then the reader's line
    ("an instance of a module that is not there", "hwcgen",
     doc('</module>', '<module name="spi"><reg name="r"/>', '<instance name="s0" type="uartx" address="0"/>'), None, 255,
     ["%(xml)s:8: instance s0: type uartx names no module that ends before it", "type attribute is invalid, line 8",
      LOAD]),
    ("a register without a name", "hwsvdgen", doc('<reg16 name=""/>'), None, 255,
     ["%(xml)s:6: reg16: no name attribute, or an empty one", "name attribute is missing, line 6", LOAD]),
    ("a register named twice", "hwcgen", doc('<reg name="DATA"/>', '<reg8 name="data"/>'), None, 255,
     ["%(xml)s:7: reg8 data: module uart already holds one named data", "duplicated reg8 data, line 7", LOAD]),
    ("an element where it may not stand", "hwcgen", doc('<archive relative="x"/>'), None, 255,
     ["%(xml)s:6: archive x: not allowed inside module uart", "invalid tag name archive, line 6", LOAD]),
    ("a field past its register", "hwsvdgen", doc('<reg8 name="s"><bits name="f" pos="8"/></reg8>'), None, 255,
     ["%(xml)s:6: bits f: pos 8 reaches bit 8, past bit 7, the last of reg s", "pos attribute is invalid, line 6",
      LOAD]),
    ("a hole of bits that make no bytes", "hwcgen", doc('<hole size="12"/>'), None, 255,
     ["%(xml)s:6: hole: size 12 bits is no whole number of bytes", "size attribute is invalid, line 6", LOAD]),
    ("a cut that does not divide its field", "hwcgen", doc('<reg name="c"><bits name="d" pos="7:0" cut="3"/></reg>'),
     None, 255,
     ["%(xml)s:6: bits d: cut 3 does not divide the field's 8 bits", "cut attribute is invalid, line 6", LOAD]),
    ("options that link no enum", "hwcgen",
     doc('<reg name="c"><bits name="d" pos="1">', '<options linkenum="modes"/></bits></reg>'), None, 255,
     ["%(xml)s:7: options: linkenum modes names no enum that ends before it", "linkenum attribute is invalid, line 7",
      LOAD]),
    ("a group of a field declared after it", "hwcgen",
     doc('<reg name="c"><bitgroup name="g">', '<entry ref="late"/></bitgroup><bits name="late" pos="1"/></reg>'),
     None, 255,
     ["%(xml)s:7: entry: ref late names no bits or bitgroup before it in reg c", "ref attribute is invalid, line 7",
      LOAD]),
    ("a register a compiler would move", "hwsvdgen", doc('<reg8 name="b"/>', '<reg name="w"/>'), None, 255,
     ["%(xml)s:7: reg w: a C compiler would move it from 0x9 to 0xc, and the header would not match the description",
      "reg w at offset 0x9 is not aligned to its width 4, line 7", LOAD]),
    ("an expression that gives no number", "hwcgen", doc('<reg name="a" count="0x1 + "/>'), None, 255,
     ["%(xml)s:6: invalid count 0x1 + , the script engine says: SyntaxError: Expected token `numeric literal'", LOAD]),
    # ---- refusals of the tweak: the file and the entry, then the tweak's line
    ("a removal of a register that is not there", "hwcgen", PLAIN, '{"module_remove": ["uart.data", "uart.dat"]}',
     255, ['%(json)s: module_remove[1]: module uart holds nothing named "dat"', "uart.dat not exist", TWEAK]),
    ("a removal of a module itself", "hwsvdgen", PLAIN, '{"module_remove": ["UART"]}', 255,
     ["%(json)s: module_remove[0]: uart is a module: only what a module holds can be removed", "UART not exist",
      TWEAK]),
    ("a rename below a field", "hwcgen", PLAIN, '{"module_rename": {"uart.ctrl.en.on": "x"}}', 255,
     ['%(json)s: module_rename: uart.ctrl.en.on: bits en holds nothing named "on"', "uart.ctrl.en.on not exist",
      TWEAK]),
    ("a module that is not there", "hwcgen", PLAIN, '{"module_lowercase": ["uart", "spi"]}', 255,
     ['%(json)s: module_lowercase[1]: "spi" names no module', "module not exist, spi", TWEAK]),
    ("an archive named by its path", "hwsvdgen", PLAIN, '{"archive_remove_reserved_bits": ["regs/uart.xml"]}', 255,
     ['%(json)s: archive_remove_reserved_bits[0]: "regs/uart.xml" names no archive (an archive is named by the base '
      'name of its relative path)', "archive not exist, regs/uart.xml", TWEAK]),
    # ---- warned about: the command goes on as before
    ("a list given as a string", "hwcgen", PLAIN, '{"module_remove": "uart.data"}', 0,
     ["%(json)s: module_remove: a list of paths expected, ignored"], True),
    ("a flag given as a string", "hwsvdgen", PLAIN, '{"module_lowercase_all": "true"}', 0,
     ["%(json)s: module_lowercase_all: true or false expected, ignored"], True),
    ("renames given as a list", "hwcgen", PLAIN, '{"module_rename": [["uart.data", "d"]]}', 0,
     ["%(json)s: module_rename: an object of paths and names expected, ignored"], True),
    ("a tweak that is no JSON", "hwsvdgen", PLAIN, "module_remove: uart.data\n", 0,
     ["%(json)s:1:1: invalid JSON at offset 1: illegal value, nothing tweaked"], True),
    ("bit fields that overlap", "hwcgen", doc('<reg name="c">', '<bits name="baud" pos="15:8"/>',
                                              '<bits name="en" pos="8"/></reg>'), None, 0,
     ["%(xml)s:8: bits en [8] overlaps bits baud [15:8] (line 7) in reg c: the header and the SVD take fields to be "
      "apart"], True),
    ("bit fields that overlap, in the SVD", "hwsvdgen", doc('<reg name="c"><bits name="all" pos="31:0"/>',
                                                             '<bits name="low" pos="3:0"/></reg>'), None, 0,
     ["%(xml)s:7: bits low [3:0] overlaps bits all [31:0] (line 6) in reg c: the header and the SVD take fields to "
      "be apart"], True),
]

inputs = {}
for n, case in enumerate(CASES):
    what, command, description, tweak, rc, lines = case[:6]
    xml = path("hw%d.xml" % n)
    with open(xml, "w") as f:
        f.write(description)
    args = [command]
    json_path = path("t%d.json" % n)
    if tweak is not None:
        with open(json_path, "w") as f:
            f.write(tweak)
        args += ["--tweak", json_path]
    inputs[what] = (xml, json_path)
    out = path("out%d" % n) + (".svd" if command == "hwsvdgen" else "")
    r = run(*(args + [xml, out]))
    expected = [line % {"xml": xml, "json": json_path} for line in lines]
    c.check(r.rc == rc and r.out.splitlines() == expected and r.err == "", what, (r, expected))
    made = len(case) > 6 and case[6]
    c.check(os.path.exists(out) == made, what + (": output made" if made else ": nothing written"))

# What is only warned about is left out as before: the headers are those of
# the description without the tweak.
xml, json_path = inputs["a list given as a string"]
r1 = run("hwcgen", "--tweak", json_path, xml, path("with"))
r2 = run("hwcgen", xml, path("without"))
same = r1.rc == 0 and r2.rc == 0 and sorted(os.listdir(path("with"))) == sorted(os.listdir(path("without"))) and all(
    open(os.path.join(path("with"), h), "rb").read() == open(os.path.join(path("without"), h), "rb").read()
    for h in os.listdir(path("without")))
c.check(same, "a tweak entry of the wrong shape changes nothing", (r1, r2))

c.finish()
