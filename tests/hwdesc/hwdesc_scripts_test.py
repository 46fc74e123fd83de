"""Script expressions of hardware descriptions through hwcgen, hwsvdgen and
hwcgen --dump: expressions that exhaust memory, stack or time inside the
script engine end the command with the engine's reason, the reader's line
and -1, within bounded time and memory; slow expressions share one budget
per description; a value the dump can't have fails the dump; descriptions
that use the script language beyond arithmetic work as before.

Usage: hwdesc_scripts_test.py [GROUP...] [--sanitized]
The peak-memory checks are skipped in a sanitizer build, whose helper has
its own memory bound in place of an address-space limit."""
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from korvex_test import KORVEX, Checker, Groups  # noqa: E402

SANITIZED = "--sanitized" in sys.argv
ARGS = [a for a in sys.argv[1:] if a != "--sanitized"]

c = Checker()
groups = Groups()

# What the evaluator says when the engine could not give a value.
REASON = (r"(script ran past its time limit of 1000 ms|script engine ran out of memory"
          r"|script engine ran out of CPU time|script engine ended by signal \d+ \([^)]*\)"
          r"|script engine ended with exit code \d+)")
# Safety bounds, not speed goals: one expression has a 1 s limit and the
# helper is stopped half a second after; a description has 10 s in all.
# Each is ten times what a run takes in the sanitizer build.
ONE_EXPRESSION_S = 40
WHOLE_BUDGET_S = 120
# The helper's address space is limited to 1 GiB.
PEAK_KB = 1536 * 1024

MODES = (("hwcgen", ["hwcgen"], "headers"), ("hwsvdgen", ["hwsvdgen"], "chip.svd"),
         ("hwcgen --dump", ["hwcgen", "--dump", "@dump.txt"], "headers"))


def document(body):
    """A description whose archive holds `body` from line 3 on."""
    return "<chip>\n<archive relative=\"regs/a.xml\">\n%s\n<module name=\"pad\"/>\n</archive>\n</chip>\n" % body


def write(name, text):
    path = groups.path(name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def measured(args, timeout):
    """Runs korvex under /usr/bin/time: (rc, stdout, stderr, seconds, peak KB
    of korvex and the helper it waited for)."""
    stats = groups.path("time.txt")
    env = dict(os.environ)
    env.pop("KORVEX_DEVICE", None)
    start = time.monotonic()
    # A session of its own, so that a run past the timeout ends with
    # everything it started.
    p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", stats, KORVEX] + args, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=env, start_new_session=True)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, err = p.communicate()
        return -1, "", "still running after %d s" % timeout, time.monotonic() - start, 0
    seconds = time.monotonic() - start
    with open(stats, encoding="utf-8") as f:
        peak = int(f.read().split()[-1])
    return p.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"), seconds, peak


def run_modes(what, xml, expected, seconds, modes=MODES):
    """Each command on `xml`: exit 255 and output matching `expected` (a
    regular expression), within `seconds` and the peak bound, no output
    left behind."""
    for label, words, output in modes:
        out_path = groups.path(output)
        dump = groups.path("dump.txt")
        for stale in (out_path, dump):
            if os.path.isdir(stale):
                shutil.rmtree(stale)
            elif os.path.exists(stale):
                os.remove(stale)
        args = [w.replace("@", groups.path("")) if w.startswith("@") else w for w in words] + [xml, out_path]
        rc, out, err, took, peak = measured(args, timeout=seconds * 3)
        result = "rc=%d seconds=%.1f peak=%d KB\nstdout:\n%s\nstderr:\n%s" % (rc, took, peak, out, err)
        c.check(rc == 255 and re.fullmatch(expected, out) is not None, "%s: %s fails with its reason" % (what, label),
                result)
        c.check(took < seconds, "%s: %s ends within %d s" % (what, label, seconds), result)
        if SANITIZED:
            print("skipped: peak memory of %s under %s (the sanitizer build bounds the helper by its own RSS limit)"
                  % (what, label))
        else:
            c.check(peak < PEAK_KB, "%s: %s stays below %d KB" % (what, label, PEAK_KB), result)
        c.check(not os.path.exists(out_path) and not os.path.exists(dump), "%s: %s leaves no output" % (what, label))


def invalid_value(attribute, line):
    # Where, the attribute and its text (any), and why; the reader's line.
    return (r"[^\n]+\.xml:%d: invalid %s [^\n]*, " % (line, attribute) + REASON
            + r"\n%s attribute is invalid, line %d\nfailed to load hardware xml\n" % (attribute, line))


def hostile_rows(rows):
    for what, body, attribute in rows:
        xml = write("hostile.xml", document(body))
        run_modes(what, xml, invalid_value(attribute, 3), ONE_EXPRESSION_S)


@groups("memory")
def memory():
    hostile_rows([
        ("a 2 GiB string", "<var name=\"v\" value=\"'x'.repeat(1&lt;&lt;30).length\"/>", "value"),
        ("an array of 2e8 items", "<module name=\"m\"><memory name=\"x\" size=\"new Array(2e8).fill(1).length\"/>"
         "</module>", "size"),
        ("a string split into 5e7 pieces",
         "<module name=\"m\"/><instance name=\"i\" type=\"m\" address=\"'x'.repeat(5e7).split('').length\"/>",
         "address"),
    ])


@groups("stack")
def stack():
    hostile_rows([
        ("arrays nested 1e6 deep made a string",
         "<var name=\"v\" value=\"(function(){var a=[];for(var i=0;i&lt;1e6;i++)a=[a];return String(a).length})()\"/>",
         "value"),
        ("objects nested 1e5 deep through JSON.stringify",
         "<enum name=\"e\"><entry name=\"A\" value=\"(function(){var o={};for(var i=0;i&lt;1e5;i++)o={a:o};"
         "return JSON.stringify(o).length})()\"/></enum>", "value"),
        ("arrays nested 1e5 deep joined",
         "<module name=\"m\"><reg name=\"r\" count=\"(function(){var a=[];for(var i=0;i&lt;1e5;i++)a=[a];"
         "return a.join().length})()\"/></module>", "count"),
    ])


@groups("time")
def endless():
    hostile_rows([
        ("an endless loop", "<var name=\"v\" value=\"(function(){for(;;){}})()\"/>", "value"),
        ("an endless loop in valueOf",
         "<module name=\"m\"><hole size=\"({valueOf: function() { for (;;) {} }})\"/></module>", "size"),
    ])


@groups("budget")
def budget():
    # Each expression stays far inside its limit (a tenth of it: a busy
    # machine cannot stretch one past it); together they pass the budget
    # three times over.
    slow = "(function(){var t=Date.now();while(Date.now()-t&lt;100);return 8})()"
    body = "\n".join("<var name=\"v%d\" value=\"%s\"/>" % (i, slow) for i in range(300))
    xml = write("slow.xml", document(body))
    expected = (r"[^\n]+/slow\.xml:(\d+): invalid value [^\n]*, "
                r"scripts ran past the time budget of 10000 ms for the description\n"
                r"value attribute is invalid, line \1\nfailed to load hardware xml\n")
    run_modes("300 slow expressions", xml, expected, WHOLE_BUDGET_S)


@groups("dump")
def dump():
    # A variable whose text never comes: only the dump asks for it.
    xml = write("getter.xml", document(
        "<var name=\"v\" value=\"({valueOf: function() { return 5; }, toString: function() { for (;;) {} }})\"/>"))
    run_modes("a value whose text never ends", xml,
              r"script ran past its time limit of 1000 ms\nfailed to dump hardware xml\n", ONE_EXPRESSION_S,
              modes=MODES[2:])
    for label, words, output in MODES[:2]:
        rc, out, err, _, _ = measured(words + [xml, groups.path(output)], timeout=60)
        c.check(rc == 0 and out == "" and err == "", "a value whose text never ends: %s without dump succeeds" % label,
                (rc, out, err))


@groups("engine")
def engine():
    # The script language beyond arithmetic, as descriptions may use it:
    # values, the dump's order and texts are the engine's.
    xml = write("script.xml", document(
        "<var name=\"A\" value=\"Math.max(3, 7)\"/>\n"
        "<var name=\"B\" value=\"A * 2\"/>\n"
        "<var name=\"S\" value=\"'1' + '2'\"/>\n"
        "<var name=\"H\" value=\"1/2\"/>\n"
        "<enum name=\"e\"><entry name=\"E0\"/><entry name=\"E1\" value=\"[1, 2].length + A\"/></enum>\n"
        "<module name=\"m\"><reg name=\"r\" count=\"(function() { return 2; })()\"/></module>\n"
        "<instance name=\"i\" type=\"m\" address=\"A &lt;&lt; 28\"/>"))
    dump_path = groups.path("dump.txt")
    rc, out, err, _, _ = measured(["hwcgen", "--dump", dump_path, xml, groups.path("headers")], timeout=60)
    c.check(rc == 0 and out == "" and err == "", "hwcgen on script expressions", (rc, out, err))
    text = open(dump_path, encoding="utf-8").read() if os.path.exists(dump_path) else ""
    c.check(text.startswith("A: 7\nB: 14\nS: 12\nH: 0.5\nE0: 0\nE1: 9\narchives\n"), "the engine's variables dumped",
            text)
    c.check("    array: r 2 (0/8)\n" in text and "instance: i m 0x70000000 0x00000008" in text,
            "script values in the model", text)
    rc, out, err, _, _ = measured(["hwsvdgen", xml, groups.path("chip.svd")], timeout=60)
    c.check(rc == 0 and "<baseAddress>0x70000000</baseAddress>" in open(groups.path("chip.svd")).read(),
            "hwsvdgen on script expressions", (rc, out, err))

    # korvex without its helper, or beside one that can't serve: what needs
    # the engine fails saying what happened (under a 1 GiB address-space
    # limit, as the helper sets its own), arithmetic alone still works.
    alone = groups.path("alone")
    os.mkdir(alone)
    lonely = os.path.join(alone, "korvex")
    shutil.copy2(KORVEX, lonely)
    helper = os.path.join(alone, "korvex-script")

    def program(text, mode):
        with open(helper, "w") as f:
            f.write(text)
        os.chmod(helper, mode)

    def folder():
        os.mkdir(helper)

    broken = [
        ("without the helper", lambda: None, "script engine %s not found" % helper),
        ("a helper without execute permission", lambda: program("#!/bin/sh\nexit 0\n", 0o644),
         "script engine %s is not executable" % helper),
        ("a folder in the helper's place", folder, "failed to start script engine %s: Is a directory" % helper),
        ("a helper that is no program", lambda: program("\x7f" * 64, 0o755),
         "failed to start script engine %s: Exec format error" % helper),
        # Exit code 3 is what the helper ends with when out of memory, after
        # saying so; any other program may end with it too.
        ("a helper that ends with code 3", lambda: program("#!/bin/sh\nexit 3\n", 0o755),
         "script engine ended with exit code 3"),
    ]
    limit = [] if SANITIZED else ["prlimit", "--as=%d" % (1 << 30), "--"]
    for what, make, message in broken:
        if os.path.isdir(helper):
            os.rmdir(helper)
        elif os.path.exists(helper):
            os.remove(helper)
        make()
        p = subprocess.run(limit + [lonely, "hwcgen", xml, groups.path("h2")], capture_output=True, text=True,
                           timeout=60)
        c.check(p.returncode == 255 and p.stdout == "%s:3: invalid value Math.max(3, 7), %s\n"
                "value attribute is invalid, line 3\nfailed to load hardware xml\n" % (xml, message), what,
                (p.returncode, p.stdout, p.stderr))
        c.check(not os.path.exists(groups.path("h2")), what + ": no headers written")
    os.remove(helper)
    plain = write("plain.xml", document("<var name=\"A\" value=\"0x40 + 4*EXP2(3)\"/>\n"
                                        "<enum name=\"e\"><entry name=\"E0\"/><bound name=\"N\"/></enum>"))
    p = subprocess.run([lonely, "hwcgen", "--dump", dump_path, plain, groups.path("h3")], capture_output=True,
                       text=True, timeout=60)
    c.check(p.returncode == 0 and p.stdout == "" and open(dump_path).read().startswith("A: 96\nE0: 0\nN: 1\narchives\n"),
            "arithmetic needs no helper, dump included", (p.returncode, p.stdout, p.stderr))


groups.main(c, ARGS)
