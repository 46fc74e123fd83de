"""korvex_test.Groups, which splits a long script into ctest entries: one
group runs alone, all run without a name, and a script whose table differs
from the groups CMake registered fails every entry, naming the group that
would otherwise never run."""
import os
import subprocess
import sys
import tempfile

LIB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib")
sys.path.insert(0, LIB)
from korvex_test import Checker, Groups  # noqa: E402

# Each group leaves a line "name folder" in the log named by GROUP_LOG;
# "bad" also fails one check.
SCRIPT = """
import os, sys
sys.path.insert(0, %r)
from korvex_test import Checker, Groups
c = Checker()
groups = Groups()

def note(name):
    with open(groups.path("mine"), "w") as f:
        f.write("x")
    with open(os.environ["GROUP_LOG"], "a") as f:
        f.write("%%s %%s\\n" %% (name, groups.dir))

@groups("good")
def good():
    note("good")
    c.check(True, "fine")

@groups("bad")
def bad():
    note("bad")
    c.check(False, "broken on purpose")

@groups("other")
def other():
    note("other")

groups.main(c)
""" % LIB

c = Checker()
with tempfile.TemporaryDirectory() as tmp:
    script = os.path.join(tmp, "script.py")
    with open(script, "w") as f:
        f.write(SCRIPT)
    log = os.path.join(tmp, "log")

    # (arguments, exit code, groups that ran in order, lines the output holds)
    ALL = "--registered=good,bad,other"
    cases = [
        (["good", ALL], 0, ["good"], ["== good", "0 failed"]),
        (["other", "--registered=other,good,bad"], 0, ["other"], []),
        (["bad", ALL], 1, ["bad"], ["FAIL: [bad] broken on purpose", "1 failed"]),
        ([], 1, ["good", "bad", "other"], ["FAIL: [bad] broken on purpose"]),
        (["other", "good"], 0, ["other", "good"], []),
        (["good", "--registered=good,bad"], 1, [], ["FAIL: group other is not registered with ctest"]),
        (["good", "--registered=good,bad,other,later"], 1, [],
         ["FAIL: registered group later is not in the script"]),
        (["good", "--registered=good"], 1, [],
         ["FAIL: group bad is not registered with ctest", "FAIL: group other is not registered with ctest"]),
        (["nosuch", ALL], 1, [], ["FAIL: no group nosuch"]),
    ]
    for args, rc, ran, lines in cases:
        if os.path.exists(log):
            os.remove(log)
        p = subprocess.run([sys.executable, script] + args, capture_output=True, text=True,
                           env=dict(os.environ, GROUP_LOG=log), timeout=60)
        what = "script %s" % " ".join(args)
        got = [line.split() for line in open(log)] if os.path.exists(log) else []
        c.check(p.returncode == rc, "%s exits %d, got %d\n%s%s" % (what, rc, p.returncode, p.stdout, p.stderr))
        c.check([g[0] for g in got] == ran, "%s runs %r, got %r" % (what, ran, got))
        out = p.stdout.splitlines()
        c.check(all(line in out for line in lines), "%s prints %r\n%s" % (what, lines, p.stdout))
        # Each group had a folder of its own, gone once it ended.
        folders = [g[1] for g in got]
        c.check(len(set(folders)) == len(folders) and not any(os.path.exists(d) for d in folders),
                "%s: one folder per group, each removed: %r" % (what, folders))

    # unittest groups: every test of the script's TestCase classes is in
    # one, or every entry fails naming the test left out.
    UNITS = """
import os, sys, unittest
sys.path.insert(0, %r)
from korvex_test import Checker, Groups

class One(unittest.TestCase):
    def test_a(self):
        with open(os.environ["GROUP_LOG"], "a") as f:
            f.write("One.test_a\\n")

    def test_b(self):
        with open(os.environ["GROUP_LOG"], "a") as f:
            f.write("One.test_b\\n")
        self.assertEqual(os.environ.get("B_FAILS"), None)

class Two(unittest.TestCase):
    def test_c(self):
        with open(os.environ["GROUP_LOG"], "a") as f:
            f.write("Two.test_c\\n")

c = Checker()
groups = Groups()
groups.unittest_group("first", c, "One.test_a")
groups.unittest_group("rest", c, "One.test_b"%s)
groups.main(c)
"""
    # (tests the "rest" group names besides One.test_b, arguments, B_FAILS, exit code, tests run, lines)
    cases = [
        (', Two', ["first"], None, 0, ["One.test_a"], ["0 failed"]),
        (', Two', ["rest"], None, 0, ["One.test_b", "Two.test_c"], ["0 failed"]),
        (', Two', [], None, 0, ["One.test_a", "One.test_b", "Two.test_c"], []),
        (', Two', ["rest"], "1", 1, ["One.test_b", "Two.test_c"], ["FAIL: [rest] 1 of 2 tests passed"]),
        ('', ["first"], None, 1, [], ["FAIL: test Two.test_c is in no group"]),
        ('', [], None, 1, [], ["FAIL: test Two.test_c is in no group"]),
    ]
    for extra, args, b_fails, rc, ran, lines in cases:
        with open(script, "w") as f:
            f.write(UNITS % (LIB, extra))
        if os.path.exists(log):
            os.remove(log)
        env = dict(os.environ, GROUP_LOG=log)
        if b_fails:
            env["B_FAILS"] = b_fails
        p = subprocess.run([sys.executable, script] + args, capture_output=True, text=True, env=env, timeout=60)
        what = "unittest groups %r %s" % (extra, " ".join(args))
        got = open(log).read().split() if os.path.exists(log) else []
        c.check(p.returncode == rc, "%s exits %d, got %d\n%s%s" % (what, rc, p.returncode, p.stdout, p.stderr))
        c.check(got == ran, "%s runs %r, got %r" % (what, ran, got))
        c.check(all(line in p.stdout.splitlines() for line in lines), "%s prints %r\n%s" % (what, lines, p.stdout))

# A name given twice is a mistake of the script, caught when it loads.
g = Groups()
g("x")(lambda: None)
try:
    g("x")(lambda: None)
    c.check(False, "a group defined twice is refused")
except ValueError:
    pass

c.finish()
