"""Small helpers shared by the command-level tests: run the built korvex and
look at its exit code, standard output and standard error."""
import collections
import os
import socket
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

KORVEX = os.environ.get("KORVEX", "korvex")
SOURCE_DIR = os.environ.get("KORVEX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("KORVEX_BUILD_DIR", "")

# A target compiler for expgen's commands: writes its input where -o says,
# as a compiler writes its object.
FAKE_COMPILER = b"""#!/bin/sh
out=
prev=
for a in "$@"; do
    if [ "$prev" = -o ]; then out=$a; fi
    prev=$a
done
exec cat > "$out"
"""


# ctest's code for a test that reported itself skipped (SKIP_RETURN_CODE).
SKIPPED = 77


def svd_schema():
    """The CMSIS-SVD schema: beside the source tree when a checkout has it,
    else the file named by KORVEX_SVD_SCHEMA; None when neither is given.
    A name given on purpose that is not there is returned all the same, so
    that the check fails rather than skips."""
    beside = os.path.join(SOURCE_DIR, "..", "shared", "schemas", "CMSIS-SVD.xsd")
    if os.path.isfile(beside):
        return beside
    return os.environ.get("KORVEX_SVD_SCHEMA") or None


def skip_without_svd_schema():
    """The schema, or the process ends as skipped with a line saying why."""
    schema = svd_schema()
    if schema is None:
        print("skipped: no ../shared/schemas/CMSIS-SVD.xsd beside the source tree and KORVEX_SVD_SCHEMA is not set")
        sys.exit(SKIPPED)
    return schema


class Result(collections.namedtuple("Result", "rc out err")):
    """A finished run; unpacks and indexes as (rc, out, err)."""
    __slots__ = ()

    def __repr__(self):
        return "rc=%d\nstdout:\n%s\nstderr:\n%s" % (self.rc, self.out, self.err)


def _environment(env):
    full_env = dict(os.environ)
    full_env.pop("KORVEX_DEVICE", None)
    if env:
        full_env.update(env)
    return full_env


def run(*args, env=None, timeout=60, cwd=None, stdin=None, **popen):
    """Runs korvex with the arguments (made text); further keywords go to subprocess.run."""
    p = subprocess.run([KORVEX] + [str(a) for a in args], capture_output=True, timeout=timeout,
                       env=_environment(env), cwd=cwd, input=stdin, **popen)
    return Result(p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace"))


def run_measured(*args, env=None, timeout=120, **popen):
    """Runs korvex as run() does; gives (Result, the peak resident size of
    that process in bytes). A run past `timeout` seconds is killed."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.Popen([KORVEX] + [str(a) for a in args], stdout=out, stderr=err, env=_environment(env),
                             **popen)
        timer = threading.Timer(timeout, p.kill)
        timer.start()
        try:
            _, status, usage = os.wait4(p.pid, 0)
        finally:
            timer.cancel()
        p.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        result = Result(p.returncode, out.read().decode("utf-8", "replace"), err.read().decode("utf-8", "replace"))
        return result, usage.ru_maxrss * 1024


class Checker:
    """Collects failures so that one run reports every broken case."""

    def __init__(self):
        self.failures = []

    def check(self, cond, what, result=None):
        if not cond:
            self.failures.append(what + ("\n" + repr(result) if result is not None else ""))
        return cond

    def finish(self):
        for f in self.failures:
            print("FAIL:", f)
        print("%d failed" % len(self.failures))
        sys.exit(1 if self.failures else 0)


def write_below(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return path


def installed(folder, settings):
    """The program in folder, beside setting/bsdump.xml holding the bytes
    settings, as it reads its settings from beside itself; returns the
    program's and the settings' paths."""
    path = write_below(os.path.join(folder, "setting", "bsdump.xml"), settings)
    program = os.path.join(folder, "korvex")
    try:
        os.link(KORVEX, program)
    except OSError:
        shutil.copy2(KORVEX, program)
    return program, path


def open_to_others(path):
    """Whether every folder on the way to path lets other users through."""
    path = os.path.realpath(path)
    while True:
        if not os.stat(path).st_mode & 0o001:
            return False
        parent = os.path.dirname(path)
        if parent == path:
            return True
        path = parent


def temp_base_open_to_others():
    """A folder for temporary folders another user can reach: the usual
    one, unless a folder above it is closed to others (TMPDIR below a home
    folder of mode 0700), then /tmp, /var/tmp or /dev/shm; None if none is."""
    for base in (tempfile.gettempdir(), "/tmp", "/var/tmp", "/dev/shm"):
        if os.path.isdir(base) and open_to_others(base):
            return base
    return None


class FolderFiles:
    """Files below a folder, self.dir."""

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def write(self, name, data):
        """Writes bytes to a file below the folder (making its parents); gives its path."""
        return write_below(self.path(name), data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()


class Scratch(FolderFiles):
    """A script's own folder, removed when the script ends, however it ends."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="korvex-test-")
        self.dir = self.tmp.name


class TempDirTest(unittest.TestCase, FolderFiles):
    """A test case with its own folder (self.dir), removed after each test.
    With reachable_by_others set, the folder lies where another user can
    reach it, if there is such a place."""

    reachable_by_others = False

    def setUp(self):
        base = temp_base_open_to_others() if self.reachable_by_others else None
        self.tmp = tempfile.TemporaryDirectory(prefix="korvex-test-", dir=base, ignore_cleanup_errors=True)
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()


class Groups:
    """The behaviour groups of one script, so that ctest runs each group as
    an entry of its own and spreads a long script over its jobs.

        groups = Groups()

        @groups("reads")
        def reads():
            ... groups.path("x.bin") ...

        groups.main(checker)

    `script.py GROUP...` runs the named groups, `script.py` all of them,
    each in a folder of its own (groups.dir) removed after it. CMake names
    the groups it registered with --registered=a,b,c (see
    korvex_add_py_test's GROUPS); when that list and the script's table
    differ, the entry fails, so a group added on one side only is never
    silently left out. A script of unittest cases names its groups with
    unittest_group; there every test of the script must be in a group."""

    def __init__(self):
        self.table = {}
        self.dir = None
        self.grouped_tests = []

    def __call__(self, name):
        def add(fn):
            if name in self.table:
                raise ValueError("group %s defined twice" % name)
            self.table[name] = fn
            return fn
        return add

    def unittest_group(self, name, checker, *tests):
        """A group of the script's unittest tests: TestCase classes or
        "Class.test_name"; their failures are reported by unittest and
        counted as one failed check. When every test of the group skipped
        itself (it cannot run on this machine), the group is reported
        skipped."""
        main = sys.modules["__main__"]
        loader = unittest.defaultTestLoader
        ids = []
        for t in tests:
            if isinstance(t, str):
                ids.append(t)
            else:
                ids += ["%s.%s" % (t.__name__, m) for m in loader.getTestCaseNames(t)]
        self.grouped_tests += ids

        @self(name)
        def run_tests():
            suite = loader.loadTestsFromNames(ids, main)
            result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(suite)
            failed = len(result.failures) + len(result.errors)
            checker.check(result.testsRun == len(ids) and result.wasSuccessful(),
                          "%d of %d tests passed" % (result.testsRun - failed, len(ids)))
            # A group none of whose tests could run here is reported skipped.
            if result.testsRun and len(result.skipped) == result.testsRun:
                for _, why in result.skipped:
                    print("skipped:", why)
                return SKIPPED
            return None

    def ungrouped_tests(self):
        """Tests of the script's TestCase classes that no unittest group runs."""
        if not self.grouped_tests:
            return []
        main = sys.modules["__main__"]
        every = ["%s.%s" % (k.__name__, m) for k in vars(main).values()
                 if isinstance(k, type) and issubclass(k, unittest.TestCase) and k.__module__ == main.__name__
                 for m in unittest.defaultTestLoader.getTestCaseNames(k)]
        return [t for t in every if t not in self.grouped_tests]

    def path(self, *names):
        """A name inside the running group's folder."""
        return os.path.join(self.dir, *names)

    def write(self, name, data):
        """Writes bytes to a file below the group's folder (making its parents); gives its path."""
        return write_below(self.path(name), data)

    def mismatch(self, registered):
        """Lines naming each group that only one side knows; empty when both agree."""
        lines = ["group %s is not registered with ctest" % g for g in self.table if g not in registered]
        lines += ["registered group %s is not in the script" % g for g in registered if g not in self.table]
        return lines

    def main(self, checker, argv=None):
        args = sys.argv[1:] if argv is None else argv
        names = [a for a in args if not a.startswith("--registered=")]
        registered = [a.split("=", 1)[1] for a in args if a.startswith("--registered=")]
        problems = []
        if registered:
            problems += self.mismatch([g for g in registered[-1].split(",") if g])
        problems += ["no group %s" % n for n in names if n not in self.table]
        problems += ["test %s is in no group" % t for t in self.ungrouped_tests()]
        if problems:
            for line in problems:
                print("FAIL:", line)
            print("groups: %s" % ", ".join(self.table))
            sys.exit(1)
        run = names or list(self.table)
        skipped = 0
        for name in run:
            print("== %s" % name)
            before = len(checker.failures)
            with tempfile.TemporaryDirectory(prefix="korvex-%s-" % name, ignore_cleanup_errors=True) as folder:
                self.dir = folder
                try:
                    if self.table[name]() == SKIPPED:
                        skipped += 1
                finally:
                    self.dir = None
            # Each failure says which group it came from.
            checker.failures[before:] = ["[%s] %s" % (name, f) for f in checker.failures[before:]]
        if skipped == len(run) and not checker.failures:
            print("every group skipped")
            sys.exit(SKIPPED)
        checker.finish()


def free_port():
    """A port nothing listens on at 127.0.0.1 just now."""
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port
