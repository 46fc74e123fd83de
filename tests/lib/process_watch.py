"""A command watched while it runs: whether it sleeps in an open (of a FIFO
no one writes), and strace's SIGSTOP at a counted openat of any process of
its tree (a compiler's driver, its compiler proper, its assembler), so that
a test acts at that very step whatever the machine's load."""
import os
import re
import signal
import subprocess
import tempfile
import time

import korvex_test
import syscall_trace


def blocked_opening(pid, name):
    """True when the process sleeps in an open of `name` (its last part): its
    call and the name it passed, as the kernel shows them."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        with open("/proc/%d/syscall" % pid) as f:
            fields = f.read().split()
        if state != "S" or not fields or fields[0] not in ("2", "257"):
            return False
        with open("/proc/%d/mem" % pid, "rb") as m:
            m.seek(int(fields[1 if fields[0] == "2" else 2], 16))
            opened = m.read(4096).split(b"\0")[0].decode("utf-8", "replace")
        # Reopened through a descriptor of its own: what that one is.
        if opened.startswith("/proc/self/fd/"):
            opened = os.readlink("/proc/%d/fd/%s" % (pid, opened[len("/proc/self/fd/"):]))
    except (OSError, ValueError, IndexError):
        return False
    return os.path.basename(opened) == os.path.basename(name)


def run_watched(argv, name, cwd=None, env=None, until=None):
    """Runs argv to its end, or until `until(output so far)` holds (then it
    is ended by its id, as a server is); gives (Result, blocked): blocked when
    it was seen sleeping in an open of `name`, and ended there."""
    with tempfile.TemporaryFile() as out:
        proc = subprocess.Popen(argv, cwd=cwd, env=korvex_test._environment(env), stdout=out,
                                stderr=subprocess.STDOUT)
        blocked = False
        try:
            while proc.poll() is None and not blocked:
                blocked = blocked_opening(proc.pid, name)
                # pread: a seek would move the offset the program writes at
                # too (one open file, shared), and its next line overwrite.
                if until and until(os.pread(out.fileno(), 1 << 20, 0).decode("utf-8", "replace")):
                    break
                time.sleep(0.01)
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        out.seek(0)
        text = out.read().decode("utf-8", "replace")
    return korvex_test.Result(proc.returncode & 0xFF, text, ""), blocked


def _traced_env(env):
    # A sanitizer build's leak check cannot run under ptrace; the other
    # checks still do.
    env = dict(env or {})
    env["ASAN_OPTIONS"] = ":".join(o for o in (os.environ.get("ASAN_OPTIONS"), "detect_leaks=0") if o)
    return korvex_test._environment(env)


def openat_count(argv, match, cwd=None, env=None, which=1):
    """n such that a process of the run's tree makes its `which`-th openat
    that `match`es (a regex on the call's arguments) as its n-th openat; a
    run of its own, under strace."""
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as log:
        subprocess.run(["strace", "-f", "-qq", "-s", "4096", "-e", "trace=openat", "-e", "signal=none", "-o",
                        log.name] + argv, cwd=cwd, env=_traced_env(env), capture_output=True, timeout=300)
        counts, seen = {}, 0
        for call in syscall_trace._parse(log.read()):
            if call.name != "openat":
                continue
            counts[call.pid] = counts.get(call.pid, 0) + 1
            if re.search(match, call.args):
                seen += 1
                if seen == which:
                    return counts[call.pid]
    raise AssertionError("no openat matching %r in a run of %r" % (match, argv))


def held_at_openat(argv, match, act, cwd=None, env=None, which=1, blocked_name=None):
    """Runs argv under strace, each process of its tree stopped by SIGSTOP
    right after its n-th openat (see openat_count, `which`). The first one
    stopped there by an openat that `match`es is held while `act()` runs;
    every other goes on at once. With `blocked_name`, a process seen
    sleeping in an open of that name ends the run there. Gives (Result,
    whether act ran, whether it was seen blocked)."""
    n = openat_count(argv, match, cwd, env, which)
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as log, tempfile.TemporaryFile() as out:
        # Signals are shown: each stop is told in the log.
        proc = subprocess.Popen(["strace", "-f", "-qq", "-s", "4096", "-e", "trace=openat",
                                 "-e", "inject=openat:signal=SIGSTOP:when=%d" % n, "-o", log.name] + argv,
                                cwd=cwd, env=_traced_env(env), stdout=out, stderr=subprocess.STDOUT)
        pending, handled, acted, blocked = "", set(), False, False
        try:
            # A run that never ends is ended (a failure, not a verdict by time).
            for _ in range(60000):
                pending += log.read()
                stopped = [p for p in re.findall(r"^(\d+)\s+--- stopped by SIGSTOP ---$", pending, re.M)
                           if p not in handled]
                calls = syscall_trace._parse(pending) if stopped else []
                for pid in stopped:
                    handled.add(pid)
                    mine = [k for k in calls if k.pid == pid and k.name == "openat"]
                    if not acted and mine and re.search(match, mine[-1].args):
                        acted = True
                        act()
                    os.kill(int(pid), signal.SIGCONT)
                if blocked_name and any(blocked_opening(int(p), blocked_name)
                                        for p in set(re.findall(r"^(\d+)\s", pending, re.M))):
                    blocked = True
                    break
                if proc.poll() is not None:
                    break
                time.sleep(0.01)
        finally:
            if proc.poll() is None:
                # Ended by id: strace, and what it traced, stopped or not.
                for pid in set(re.findall(r"^(\d+)\s", pending + log.read(), re.M)):
                    try:
                        os.kill(int(pid), signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                proc.kill()
            proc.wait(60)
        out.seek(0)
        text = out.read().decode("utf-8", "replace")
    return korvex_test.Result(proc.returncode & 0xFF, text, ""), acted, blocked
