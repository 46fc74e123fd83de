"""Pieces shared by the bench scripts: the raw pty copy that serial links are
compared with, and the recorded target that answers them at no cost."""

import os
import pty
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import tty

from benchtable import Sample, cpu_once

HERE = os.path.dirname(os.path.abspath(__file__))
PY = "/usr/bin/python3"   # the Debian interpreter: a shim on PATH may cost seconds


def raw_pty_copy(path, size, out=None):
    """(seconds, reader's peak KiB) of `cat path` into a pty master until
    `head -c size` has read it all from the slave; with `out`, head writes
    there and the copy is flushed (fdatasync) as our outputs are."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    name = os.ttyname(slave)
    sink = open(out, "wb") if out else subprocess.DEVNULL
    with tempfile.NamedTemporaryFile("r", suffix=".time") as t:
        start = time.perf_counter()
        reader = subprocess.Popen(["/usr/bin/time", "-o", t.name, "-f", "%M", "head", "-c", str(size), name],
                                  stdout=sink)
        writer = subprocess.Popen(["cat", path], stdout=master)
        reader.wait()
        if out:
            sink.close()
            subprocess.run(["sync", "-d", out], check=True)
        elapsed = time.perf_counter() - start
        writer.kill()
        writer.wait()
        os.close(master)
        os.close(slave)
        lines = [line for line in t.read().split() if line.isdigit()]
    return elapsed, int(lines[-1]) if lines else 0


def pty_copy_in_process(path, size):
    """Seconds of the same copy with no process started inside the timing:
    a thread writes the bytes into the master while this one reads the
    slave; for figures that a program times around its own transfer."""
    import threading
    with open(path, "rb") as f:
        data = f.read(size)
    master, slave = pty.openpty()
    tty.setraw(slave)

    def write():
        view = memoryview(data)
        while view:
            view = view[os.write(master, view[:1 << 16]):]

    start = time.perf_counter()
    writer = threading.Thread(target=write)
    writer.start()
    got = 0
    while got < size:
        got += len(os.read(slave, 1 << 16))
    elapsed = time.perf_counter() - start
    writer.join()
    os.close(master)
    os.close(slave)
    return elapsed


def cpu_run(args, limit):
    """(CPU seconds, peak KiB) of one run of args pinned to the bench core
    (benchtable.cpu_once), or (None, None) when it is stopped after `limit`
    seconds. User plus system time is a one-thread program's wall time on
    an idle machine, and it stays steady on a busy one. A failed run ends
    the benchmark."""
    try:
        return cpu_once(args, limit=limit)
    except RuntimeError as e:
        sys.exit(str(e))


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


def build_feeder(workdir):
    """Compiles pty_feeder.c into workdir; returns the program's path."""
    exe = os.path.join(workdir, "pty_feeder")
    subprocess.run(["gcc", "-O2", "-o", exe, os.path.join(HERE, "pty_feeder.c")], check=True)
    return exe


def _start(cmd):
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().split()
    if len(line) != 2 or line[0] != "pty":
        proc.kill()
        raise RuntimeError("%s did not start: %r" % (cmd[0], line))
    return proc, line[1]


def record_session(script, kind, loads, piece, host_cmd):
    """Runs host_cmd (a list holding the word PTY where the port goes)
    against the simulated target and keeps its replies in `script`.
    Returns the bytes the target sent in all."""
    cmd = [PY, os.path.join(HERE, "record_target.py"), script, "--kind", kind, "--block-piece", str(piece)]
    for address, path in loads:
        cmd += ["--load", "0x%x:%s" % (address, path)]
    proc, name = _start(cmd)
    try:
        subprocess.run([name if a == "PTY" else a.replace("PTY", name) for a in host_cmd], check=True,
                       stdout=subprocess.DEVNULL)
    finally:
        proc.stdin.close()
        proc.wait(timeout=60)
    return replies_of(script, None)


def replies_of(script, out):
    """Bytes the recorded target sent; with `out`, they are written there
    as one stream (what the raw copy moves)."""
    total = 0
    sink = open(out, "wb") if out else None
    with open(script, "rb") as f:
        while True:
            head = f.read(16)
            if len(head) < 16:
                break
            _, length = struct.unpack("<QQ", head)
            data = f.read(length)
            total += length
            if sink:
                sink.write(data)
    if sink:
        sink.close()
    return total


class Feeder:
    """pty_feeder playing `script`; use as a context manager, `path` is the
    port. On leaving, the feeder must have played everything and heard
    exactly the recorded requests."""

    def __init__(self, exe, script):
        self.exe, self.script = exe, script

    def __enter__(self):
        self.proc, self.path = _start([self.exe, self.script])
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        tail = self.proc.stdout.read().strip()
        rc = self.proc.wait(timeout=10)
        if rc != 0 and exc[0] is None:
            raise RuntimeError("the host did not follow the recorded session: " + tail)
        return False


def which(tool):
    return shutil.which(tool) is not None
