"""The README's quick start, run as printed.

Reads the "Quick start" section of README.md itself, makes the inputs its
commands name in a temporary folder, starts the simulated target on a
pseudo-terminal for the port the README calls /dev/ttyUSB0, and runs every
line of every `sh` block there with the built korvex first on PATH. Each line
must exit with 0; each name of a "# makes" comment must exist afterwards; what
a block prints must be what the `text` block after it shows ("..." stands for
any lines, a line ending in "..." for any line that begins so), and a block
without one must print nothing. A fenced block whose info string names a file
("json layout.json") is written under that name before the blocks after it."""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "package"))
sys.path.insert(0, os.path.join(HERE, "..", "diagnostics"))
import korvex_test  # noqa: E402
from korvex_test import BUILD_DIR, SOURCE_DIR, Checker  # noqa: E402
import fotapack  # noqa: E402
import nv_gen  # noqa: E402
import pacgen  # noqa: E402
from fake_session import FakeTarget  # noqa: E402

README = os.path.join(SOURCE_DIR, "README.md")
# The one text of the examples that is replaced before they run.
PORT = "/dev/ttyUSB0"
RAM = 0x20000000

# Every family the quick start promises an example of: (command word, the
# link option it must run with, or None).
FAMILIES = [
    ("elf2lod", None), ("elf2bin", None), ("elf2romhex", None),
    ("skeygen", None), ("ssign", None), ("simageinfo", None),
    ("pacinfo", None), ("pacdump", None),
    ("nvprjdump", None),
    ("fbdevgen", None), ("sffsdump", None),
    ("fotacreate2", None), ("fotainfo", None),
    ("hwcgen", None), ("hwsvdgen", None),
    ("memdump", "--uart"), ("bsdump", "--uart"),
    ("memdump", "--cmm"), ("bsdump", "--cmm"),
]

c = Checker()


# ---- the README's section, as blocks ----------------------------------------

def quick_start(text):
    """The lines of the section "## Quick start", up to the next "## " heading."""
    lines = text.split("\n")
    start = lines.index("## Quick start")
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
    return lines[start + 1:end]


def fenced_blocks(lines):
    """[(info string, [lines])] of the fenced blocks, in order."""
    blocks = []
    i = 0
    while i < len(lines):
        if lines[i].startswith("```"):
            info = lines[i][3:].strip()
            j = i + 1
            while j < len(lines) and lines[j] != "```":
                j += 1
            if j == len(lines):
                raise ValueError("a fenced block that does not end: %r" % lines[i])
            blocks.append((info, lines[i + 1:j]))
            i = j + 1
        else:
            i += 1
    return blocks


MAKES = re.compile(r"\s#\s*makes\s+(.+)$")


def made_names(line):
    """The names of the line's "# makes" comment: "a, b and c/" (text after a
    "(" is a remark)."""
    m = MAKES.search(line)
    if not m:
        return []
    names = m.group(1).split("(")[0].strip()
    return [n for n in re.split(r",\s*|\s+and\s+", names) if n]


def steps(blocks):
    """[("file", name, text) or ("run", [command lines], [expected lines] or None)]."""
    out = []
    for info, body in blocks:
        words = info.split()
        if words == ["sh"]:
            commands = [line for line in body if line.strip() and not line.lstrip().startswith("#")]
            out.append(["run", commands, None])
        elif words == ["text"]:
            if not out or out[-1][0] != "run" or out[-1][2] is not None:
                raise ValueError("a text block that follows no sh block: %r" % body[:1])
            out[-1][2] = body
        elif len(words) == 2:
            out.append(["file", words[1], "\n".join(body) + "\n"])
        else:
            raise ValueError("a fenced block of an unknown kind: %r" % info)
    return out


def shows(expected, printed):
    """Whether the printed lines are what the expected lines show: "..."
    matches any lines (none too), "text..." a line that begins with text."""
    memo = {}

    def match(i, j):
        if (i, j) in memo:
            return memo[(i, j)]
        if i == len(expected):
            result = j == len(printed)
        elif expected[i] == "...":
            result = any(match(i + 1, k) for k in range(j, len(printed) + 1))
        elif j == len(printed):
            result = False
        elif expected[i].endswith("..."):
            result = printed[j].startswith(expected[i][:-3]) and match(i + 1, j + 1)
        else:
            result = printed[j] == expected[i] and match(i + 1, j + 1)
        memo[(i, j)] = result
        return result

    return match(0, 0)


# ---- the inputs the examples name -------------------------------------------

def make_inputs(folder):
    """The files the quick start reads that are the user's own."""
    def write(name, data):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

    # A firmware whose flash image (__flash_start .. __flash_end) starts at 0x00100000.
    shutil.copy(os.path.join(BUILD_DIR, "fixtures", "elf", "blob.elf"), os.path.join(folder, "app.elf"))

    files = [{"ID": "BOOT", "IDAlias": "Bootloader", "Type": "CODE", "Base": "0x60000000", "Size": "0x10000"},
             {"ID": "APP", "IDAlias": "Application", "Type": "CODE", "Base": "0x60010000", "Size": "0x100000"}]
    write("firmware.pac", pacgen.build([
        {"ID": "BOOT", "Name": "boot.bin", "Version": "1.0", "data": b"B" * 256, "Address": 0x60000000},
        {"ID": "APP", "Name": "app.bin", "Version": "1.0", "data": bytes(range(256)) * 16, "Address": 0x60010000},
        {"ID": "", "Name": "demo.xml", "data": pacgen.bma_xml("demo", files=files), "Flag": 2},
    ], header={"ProdName": "demo"}))

    items = [nv_gen.Item("volume", nv_gen.LONG, 7, nvid=5),
             nv_gen.Item("calib", nv_gen.STRUCT, nvid=26, children=[
                 nv_gen.Item("gain", nv_gen.SHORT, 0x100), nv_gen.Item("offset", nv_gen.CHAR, 3)])]
    write("radio.nvm", nv_gen.module_text("radio", items))
    write("radio.prj", nv_gen.project_text(["radio.nvm"], name="radio"))

    write("config.txt", b"volume=7\n")

    old = bytes(range(256)) * 32
    new = old[:100] + b"0123456789" + old[110:]
    write("old.lod", fotapack.lod_text(0x08000000, old))
    write("new.lod", fotapack.lod_text(0x08000000, new))


def main():
    with open(README, encoding="utf-8") as f:
        plan = steps(fenced_blocks(quick_start(f.read())))

    # The examples must cover every family, on the links promised.
    ran = set()
    for step in plan:
        if step[0] != "run":
            continue
        for line in step[1]:
            argv = shlex.split(line, comments=True)
            if argv and argv[0] == "korvex" and len(argv) > 1:
                ran.add((argv[1], None))
                for option in ("--uart", "--cmm"):
                    if option in argv:
                        ran.add((argv[1], option))
    for family in FAMILIES:
        c.check(family in ran, "the quick start has no example of %s%s"
                % (family[0], " " + family[1] if family[1] else ""))

    program = os.path.realpath(korvex_test.KORVEX)
    env = dict(os.environ)
    env.pop("KORVEX_DEVICE", None)
    env["PATH"] = os.path.dirname(program) + os.pathsep + env.get("PATH", "")
    found = shutil.which("korvex", path=env["PATH"])
    c.check(found is not None and os.path.realpath(found) == program,
            "korvex on the path is %s, not %s" % (found, program))

    with tempfile.TemporaryDirectory(dir=BUILD_DIR or None) as tmp:
        work = os.path.join(tmp, "work")
        os.mkdir(work)
        make_inputs(work)
        ram = os.path.join(tmp, "ram.bin")
        with open(ram, "wb") as f:
            f.write(bytes((i * 7 + 3) & 0xFF for i in range(0x1000)))
        with FakeTarget("uart", loads=[(RAM, ram)]) as target:
            for step in plan:
                if step[0] == "file":
                    with open(os.path.join(work, step[1]), "w") as f:
                        f.write(step[2])
                    continue
                _, commands, expected = step
                printed = []
                for line in commands:
                    command = line.replace(PORT, target.pty)
                    p = subprocess.run(["/bin/sh", "-c", command], cwd=work, env=env, capture_output=True,
                                       timeout=600)
                    out = p.stdout.decode("utf-8", "replace") + p.stderr.decode("utf-8", "replace")
                    printed += out.splitlines()
                    c.check(p.returncode == 0, "%s: exit %d\n%s" % (line, p.returncode, out))
                    for name in made_names(line):
                        where = os.path.join(work, name)
                        made = os.path.isdir(where) if name.endswith("/") else os.path.isfile(where)
                        c.check(made, "%s: made no %s" % (line, name))
                lines = [line.rstrip() for line in printed]
                want = expected if expected is not None else []
                c.check(shows(want, lines), "%s\nprinted:\n%s\nthe README shows:\n%s"
                        % ("\n".join(commands), "\n".join(lines), "\n".join(want)))
    c.finish()


if __name__ == "__main__":
    main()
