"""korvex run under strace, and the calls a test looks at afterwards: which
files were read how much, flushed, renamed. strace comes from Debian's
strace package (see build.sh)."""
import os
import re
import subprocess
import tempfile

import korvex_test

CALLS = "openat,read,pread64,fdatasync,fsync,syncfs,sync,rename,renameat,renameat2"

# "pid call(...)" with -f; without, the call alone.
_LINE = re.compile(r"^(?:(\d+)\s+)?([a-z_<].*)$")
_CALL = re.compile(r"^(\w+)\((.*)\)\s+=\s+(-?\d+|\?)")
_FD = re.compile(r"^(?:AT_FDCWD|\d+)<([^>]*)>")
_STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')
# A name with the folder descriptor it is taken in, if any (openat,
# renameat, unlinkat).
_NAME = re.compile(r'(?:(?:AT_FDCWD|\d+<([^>]*)>),\s*)?"((?:[^"\\]|\\.)*)"')


def _text(s):
    return s.encode("latin-1").decode("unicode_escape")


class Call:
    def __init__(self, name, args, ret, pid=None):
        self.name, self.args, self.ret, self.pid = name, args, ret, pid
        m = _FD.match(args)
        # The path of the descriptor a call works on (strace -y).
        self.fd_path = m.group(1) if m else None
        self.strings = [_text(s) for s in _STRING.findall(args)]
        # Each string as a path: below the folder of the descriptor it is
        # taken in, or as it is (relative to the working folder).
        self.paths = [os.path.join(_text(d), _text(s)) if d else _text(s) for d, s in _NAME.findall(args)]

    def __repr__(self):
        return "%s(%s) = %s" % (self.name, self.args, self.ret)


def _parse(text):
    calls, pending = [], {}
    for line in text.splitlines():
        m = _LINE.match(line)
        if not m:
            continue
        pid, rest = m.groups()
        if rest.endswith("<unfinished ...>"):
            pending[pid] = rest[:-len("<unfinished ...>")]
            continue
        if rest.startswith("<... "):
            rest = pending.pop(pid, "") + rest.split("resumed>", 1)[1]
        c = _CALL.match(rest)
        if c:
            name, args, ret = c.groups()
            calls.append(Call(name, args, None if ret == "?" else int(ret), pid))
    return calls


def run(*args, cwd=None, env=None, timeout=120, program=None, calls=CALLS, follow=True):
    """(korvex_test.Result, [Call]) of one run of korvex (or `program`):
    the system calls `calls` of every thread and child, or with follow
    False of the first thread alone."""
    # A sanitizer build's leak check cannot run under ptrace; the other
    # checks still do.
    env = dict(env or {})
    env["ASAN_OPTIONS"] = ":".join(o for o in (os.environ.get("ASAN_OPTIONS"), "detect_leaks=0") if o)
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as log:
        saved = korvex_test.KORVEX
        korvex_test.KORVEX = "strace"
        try:
            result = korvex_test.run(*(["-f"] if follow else []), "-y", "-qq", "-s", "4096", "-e", "trace=" + calls,
                                     "-e", "signal=none", "-o", log.name, program or saved, *args, cwd=cwd, env=env,
                                     timeout=timeout)
        finally:
            korvex_test.KORVEX = saved
        return result, _parse(log.read())


def bytes_read(calls, path):
    """Bytes the traced program read from the file at `path`."""
    real = os.path.realpath(path)
    return sum(c.ret for c in calls if c.name in ("read", "pread64") and c.fd_path == real and c.ret > 0)


def _renames(calls, cwd=None):
    """(index, source, destination) of every rename that worked, as absolute paths."""
    base = os.path.realpath(cwd or os.getcwd())
    for i, c in enumerate(calls):
        if c.name in ("rename", "renameat", "renameat2") and c.ret == 0 and len(c.paths) >= 2:
            src, dst = (os.path.normpath(os.path.join(base, s)) for s in c.paths[:2])
            yield i, src, dst


def aliases(calls, folder, cwd=None):
    """The names `folder` had while it was made: a folder built under a
    temporary name and renamed into place whole (or inside such a folder).
    (name, index of the rename that gave the folder its place or None)."""
    real = os.path.realpath(folder)
    out = [(real, None)]
    for i, src, dst in _renames(calls, cwd):
        if real == dst or real.startswith(dst + "/"):
            out.append((src + real[len(dst):], i))
    return out


def placements(calls, folder, cwd=None):
    """Names put into `folder` by a rename, in order: (name, index of the
    rename in calls, the temporary file's absolute path). A rename into a
    name the folder had while it was made counts when it came before the
    rename that put the folder in place."""
    names = aliases(calls, folder, cwd)
    out = []
    for i, src, dst in _renames(calls, cwd):
        for alias, placed in names:
            if os.path.dirname(dst) == alias and (placed is None or i < placed):
                out.append((os.path.basename(dst), i, src))
    return out


def _flushed(calls, path, after):
    return any(c.name == "fsync" and c.fd_path == path and c.ret == 0 for c in calls[after:])


def flush_faults(calls, folder, names, cwd=None):
    """What keeps the entries `names` of `folder` from being on disk once the
    program ends: an entry not put in place by a rename, one whose data was
    not flushed (fdatasync or fsync of its temporary file) before its
    rename, the folder not flushed (fsync) after the last rename into it
    (under the name it had then), a folder made under a temporary name whose
    parent was not flushed after it was renamed into place, or a flush of a
    whole file system (syncfs, sync) that waits for everyone's data. Empty
    when there is none."""
    faults = ["%s called" % c.name for c in calls if c.name in ("syncfs", "sync")]
    placed = {name: (at, src) for name, at, src in placements(calls, folder, cwd)}
    for name in names:
        if name not in placed:
            faults.append("%s: not put in place by a rename" % name)
            continue
        at, src = placed[name]
        if not any(c.name in ("fdatasync", "fsync") and c.fd_path == src and c.ret == 0 for c in calls[:at]):
            faults.append("%s: data not flushed before its rename" % name)
    if placed:
        last = max(at for at, _ in placed.values())
        if not any(_flushed(calls, alias, last) for alias, _ in aliases(calls, folder, cwd)):
            faults.append("%s: folder not flushed after its entries" % folder)
    for i, src, dst in _renames(calls, cwd):
        real = os.path.realpath(folder)
        if (real == dst or real.startswith(dst + "/")) and not _flushed(calls, os.path.dirname(dst), i):
            faults.append("%s: not flushed after %s was put in place" % (os.path.dirname(dst), dst))
    return faults


def folder_flushes(calls, folder, cwd=None):
    """How often the folder itself was flushed, under any name it had."""
    names = {alias for alias, _ in aliases(calls, folder, cwd)}
    return sum(1 for c in calls if c.name == "fsync" and c.fd_path in names and c.ret == 0)
