"""Every command in the subcommand table follows the shared handler rules:
--help exits 0, an unknown option exits 1 with the parser's text on stderr,
a wrong positional count prints the help and exits 255, and -d x silences
every message. The loop grows by itself as commands are added; its words
run in groups, one per heading of the help, plus the hidden words."""
import concurrent.futures
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from korvex_test import Checker, Groups, run  # noqa: E402

HIDDEN = {"cmdlist", "fotacreate1", "gdbserver"}
# Word groups: the help's headings, in order.
HEADINGS = [("remote", "remote tools"), ("system", "remote system command"), ("appimg", "app image"),
            ("files", "remote file system tools"), ("elf", "elf tools"), ("simage", "simage sign tools"),
            ("sffs", "sffs tools"), ("pac", "pac tools"), ("nv", "nv tools"), ("core", "core export"),
            ("lzmar", "lzmar tools"), ("local", "local tools")]

c = Checker()
groups = Groups()


def help_sections():
    """The help's words under each heading."""
    description = run().out.split("\nOptions:\n")[0]
    sections = {}
    for block in description.split("\n\n"):
        lines = block.splitlines()
        if lines and lines[0].endswith(":"):
            sections[lines[0][:-1]] = re.findall(r"^  (\S+) {1,}\S", block, re.M)
    return sections


@groups("top-level")
def top_level():
    r = run()
    c.check(r.rc == 255 and "Meta tools with various remote link." in r.out, "no subcommand prints help, 255", r)
    help_text = r.out
    r = run("--help")
    c.check(r.rc == 0 and r.out == help_text, "--help prints the same help and exits 0", r)
    r = run("Memdump")
    c.check(r.rc == 255 and r.out == "unknown command Memdump\n" + help_text, "lookup is case-sensitive", r)
    r = run("no-such-command")
    c.check(r.rc == 255 and r.out == "unknown command no-such-command\n" + help_text,
            "unknown word is named before the help, 255", r)
    r = run("-x", "lcrc")
    c.check(r.rc == 1 and r.err.strip() != "" and r.out == "", "option before the word is the top parser's error", r)
    r = run("--version")
    c.check(r.rc == 0 and re.search(r"v\d+\.\d+-\d+-g\S+", r.out), "--version prints the build string", r)

    # The help lists 83 words in twelve groups; hidden words are not listed.
    description = help_text.split("\nOptions:\n")[0]
    listed = re.findall(r"^  (\S+) {1,}\S", description, re.M)
    c.check(len(listed) == 83, "help lists 83 commands, got %d" % len(listed))
    c.check(not HIDDEN & set(listed), "hidden words are not listed")
    c.check("\n  profilesmode    set profile mode\n" in help_text, "profilesmode has four blanks")
    c.check("\n  lcrc           local file crc\n" in help_text, "words padded to 15 columns")
    # Our text ends with a newline after the last command; Qt adds one more
    # before "Options:".
    c.check(help_text.startswith("Usage: ") and description.endswith("  stacklist      list memory, and possible symbols\n\n"),
            "help description ends after the last command line", description[-200:])
    headings = re.findall(r"^(\S.*):$", description, re.M)
    c.check(headings == ["remote tools", "remote system command", "app image", "remote file system tools",
                         "elf tools", "simage sign tools", "sffs tools", "pac tools", "nv tools", "core export",
                         "lzmar tools", "local tools"], "twelve group headings in order", headings)
    c.check(headings == [h for _, h in HEADINGS], "each heading's words run in a group of their own", headings)
    c.check("\n\nMeta tools with various remote link.\n\nremote tools:\n  bsdump         blue screen dump\n" in description,
            "description opens with an empty line and the title")

    r = run("cmdlist", "extra", "-d", "n")
    words = r.out.split()
    c.check(r.rc == 0 and r.out.count("\n") == 1, "cmdlist prints one line and exits 0", r)
    c.check(words == sorted(words) and "cmdlist" in words and "lcrc" in words, "cmdlist is sorted", r)
    c.check(set(words) - HIDDEN <= set(listed), "every table word but the hidden ones is in the help")


def positional_spec(word):
    """Positionals from the usage line: (count including the word, is_list)."""
    r = run(word, "--help")
    m = re.search(r"^Usage: \S+ \[options\] (.*)$", r.out, re.M)
    tokens = m.group(1).split() if m else []
    return len(tokens), bool(tokens) and ("..." in tokens[-1] or tokens[-1].startswith("["))


def check_word(word):
    """The handler rules for one word; gives (passed, what, result) tuples."""
    out = []
    r = run(word, "--help")
    out.append((r.rc == 0 and "Usage:" in r.out and " " + word in r.out.splitlines()[0], word + " --help", r))
    out.append(("-d, --debug <debug>  debug level, e/w/i/d/v" in r.out or
                re.search(r"-d, --debug <debug>\s+debug level, e/w/i/d/v", r.out), word + " has -d/--debug", r))
    r = run(word, "--no-such-option-xyz")
    out.append((r.rc == 1 and r.err.strip() != "" and r.out == "", word + " unknown option exits 1", r))

    # Only the word is too few for any command with positionals of its own
    # (fixed or a list); a command without any gets one too many.
    # The count is named first, as the help lists the positionals (a list
    # the usage line does not mark, as lodmerge's inputs, says "at least").
    count, is_list = positional_spec(word)
    r = run(word) if count > 1 else run(word, "extra")
    wanted = count - 1
    named = r"%s takes %s%d argument%s, %d given" % (word, "at least " if is_list else "(at least )?", wanted,
                                                     "" if wanted == 1 else "s", 0 if count > 1 else 1)
    lines = r.out.splitlines()
    out.append((r.rc == 255 and re.fullmatch(named, lines[0] if lines else "") is not None and lines[1:2] != [] and
                lines[1].startswith("Usage:"), word + " wrong count is named, then the help, 255", r))

    # The right count of names that do not exist: the command fails, silently.
    names = [groups.path("missing%d" % i) for i in range(count - 1)]
    if word == "comdump":
        # Waits for its port until it is ended: watch it a while, then end it.
        # (Its baud rate must be a number: a typo is refused at once.)
        try:
            r = run(word, "-d", "x", names[0], "115200", timeout=3)
            out.append((False, "comdump ended by itself", r))
        except subprocess.TimeoutExpired as e:
            out.append((not e.stdout and not e.stderr, "comdump -d x writes nothing", None))
        return out
    r = run(word, "-d", "x", *names, timeout=120)
    silent = r.out == "" or (r.rc == 255 and r.out.startswith("Usage:"))
    out.append((silent and r.err == "", word + " -d x writes nothing", r))
    return out


def check_words(words):
    c.check(words != [], "the group has words")
    # Words run side by side: each process is independent, and a sanitizer
    # build starts slowly.
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for results in pool.map(check_word, words):
            for passed, what, result in results:
                c.check(passed, what, result)


def heading_group(name, heading):
    @groups(name)
    def check_heading():
        check_words(help_sections().get(heading, []))


for entry in HEADINGS:
    heading_group(*entry)


@groups("hidden")
def hidden_words():
    """cmdlist's words that the help does not list."""
    listed = {w for section in help_sections().values() for w in section}
    check_words([w for w in run("cmdlist").out.split() if w not in listed and w != "cmdlist"])


groups.main(c)
