"""Small helpers shared by the command-level tests: run the built korvex and
look at its exit code, standard output and standard error."""
import collections
import os
import subprocess
import sys
import tempfile
import unittest

KORVEX = os.environ.get("KORVEX", "korvex")
SOURCE_DIR = os.environ.get("KORVEX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("KORVEX_BUILD_DIR", "")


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


def run(*args, env=None, timeout=60, cwd=None, stdin=None, **popen):
    """Runs korvex with the arguments (made text); further keywords go to subprocess.run."""
    full_env = dict(os.environ)
    full_env.pop("KORVEX_DEVICE", None)
    if env:
        full_env.update(env)
    p = subprocess.run([KORVEX] + [str(a) for a in args], capture_output=True, timeout=timeout,
                       env=full_env, cwd=cwd, input=stdin, **popen)
    return Result(p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace"))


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


class TempDirTest(unittest.TestCase):
    """A test case with its own folder (self.dir), removed after each test."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="korvex-test-", ignore_cleanup_errors=True)
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def write(self, name, data):
        """Writes bytes to a file below the folder (making its parents); gives its path."""
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()
