"""Pieces shared by the bench scripts."""

import os
import pty
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import tty


def raw_pty_copy(path, size):
    """Seconds for `cat path` into a pty master until `head` has read all."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    name = os.ttyname(slave)
    start = time.monotonic()
    reader = subprocess.Popen(["head", "-c", str(size), name], stdout=subprocess.DEVNULL)
    writer = subprocess.Popen(["cat", path], stdout=master)
    reader.wait()
    elapsed = time.monotonic() - start
    writer.kill()
    writer.wait()
    os.close(master)
    os.close(slave)
    return elapsed


def cpu_run(args, limit):
    """(CPU seconds, peak KiB) of one run of args under /usr/bin/time, or
    (None, None) when it is stopped after `limit` seconds. User plus system
    time is a one-thread program's wall time on an idle machine, and it
    stays steady on a busy one. A failed run ends the benchmark."""
    with tempfile.NamedTemporaryFile("r") as t:
        p = subprocess.Popen(["/usr/bin/time", "-o", t.name, "-f", "%U %S %M"] + list(args),
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        try:
            _, err = p.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            return None, None
        if p.returncode != 0:
            sys.exit("failed (%d): %s\n%s" % (p.returncode, " ".join(args), err.decode(errors="replace")))
        user, system, kib = t.read().split()[-3:]
        return float(user) + float(system), int(kib)


def median_run(args, runs, limit, out=None):
    """Median CPU seconds and largest peak KiB over `runs` runs, and the size
    of the output file `out` (removed before each run). A run stopped at
    `limit` ends the series: (None, peak so far, None)."""
    times, peaks = [], []
    for _ in range(runs):
        if out and os.path.exists(out):
            os.remove(out)
        secs, kib = cpu_run(args, limit)
        if secs is None:
            return None, max(peaks, default=None), None
        times.append(secs)
        peaks.append(kib)
    return statistics.median(times), max(peaks), os.path.getsize(out) if out else None
