#!/usr/bin/python3
"""The one table every benchmark prints, and the measuring behind it.

Columns: path, input, our median, the peer's median, ratio, peak memory of
both, target, met or not. Every benchmark in bench/ prints its rows through
this file, so bench/run.sh can join them into one table.

Time is CPU seconds (user + system of the process and the children it
waited for) unless a row is about waiting (a link): compare_cpu and
measure_cpu take the median of at least 5 runs, ours and the peer's in
turn, each pinned to one core (taskset; BENCH_CPU picks it, default the
last core this process may use) so that both see the same load on a shared
machine. run_once, measure and compare give wall seconds, for the rows
about waiting. Each row records its clock and the machine's load (the
1-minute average of /proc/loadavg when it was printed).

Python benchmarks:
    from benchtable import compare_cpu, emit
    ours, peer = compare_cpu([korvex, "nvlist", path], ["python3", "-c", ...])
    emit("nvlist", "32000 items", ours, peer, "time<=2x", series="nvlist", scale=2)

Shell benchmarks:
    bench/benchtable.py measure [--cpu] [--runs N] [--setup CMD] -- COMMAND...
        prints "MEDIAN_SECONDS PEAK_KIB" (wall seconds; CPU seconds, pinned, with --cpu)
    bench/benchtable.py row PATH INPUT OURS_S OURS_KIB PEER_S PEER_KIB TARGET
                        [--input-bytes N] [--series NAME --scale K]
    bench/benchtable.py table ROWS_FILE

When BENCH_ROWS names a file, each row is also appended to it as one JSON
line; bench/run.sh sets it and prints the joined table at the end.

Targets are terms joined by ';':
    time<=R        our median at most R times the peer's
    peak<=N MiB    our peak at most N MiB (written "peak<=64MiB")
    peak<=Kxinput  our peak at most K times the input (needs the input size)
    size<=R        our output at most R times the peer's (sizes given with the row)
    linear         in a series of rows at n, 2n, 4n: our time at k*n at most
                   1.5*k times our time at n (a quadratic path gives k*k)
    info           no goal; the row is shown for reference
"""

import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

COLUMNS = ("path", "input", "ours", "peer", "ratio", "our peak", "peer peak", "clock", "load", "target", "met")
WIDTHS = (34, 22, 9, 9, 7, 10, 10, 5, 5, 30, 4)
MIN_RUNS = 5

# Our time at n per series, for the linear term.
_series_base = {}


class Sample:
    """Median seconds and the largest peak resident size of some runs;
    clock is "cpu" or "wall" where known."""

    def __init__(self, seconds, peak_kib, runs=(), clock=None):
        self.seconds = seconds
        self.peak_kib = peak_kib
        self.runs = list(runs)
        self.clock = clock

    def __repr__(self):
        return "Sample(%.3f s, %s KiB, %s)" % (self.seconds, self.peak_kib, self.clock or "?")


def bench_cpu():
    """The core every timed run is pinned to: $BENCH_CPU, else the last
    core this process may use."""
    chosen = os.environ.get("BENCH_CPU")
    return int(chosen) if chosen else max(os.sched_getaffinity(0))


def machine_load():
    """The 1-minute load average."""
    return os.getloadavg()[0]


def _start_pinned(cmd, cpu, **kw):
    """Popen of cmd on core `cpu` alone: the child inherits this process's
    affinity, set around the start and restored, so no launcher is timed."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {cpu})
    try:
        return subprocess.Popen(cmd, **kw)
    finally:
        os.sched_setaffinity(0, before)


def cpu_once(cmd, setup=None, env=None, stdout=subprocess.DEVNULL, check=True, cpu=None, limit=None, peak=True):
    """(CPU seconds, peak KiB) of one run of cmd pinned to one core: user
    plus system time of the process and of the children it waited for, at
    the kernel's resolution. setup() runs first, untimed. The peak comes
    from /usr/bin/time, whose own start is then timed too (a few ms on both
    sides of a row); with peak=False the command runs bare and the peak is
    None. With `limit` (wall seconds), a run still going then is killed and
    gives (None, None)."""
    if setup:
        setup()
    with tempfile.NamedTemporaryFile("r", suffix=".time") as t:
        full = (["/usr/bin/time", "-o", t.name, "-f", "%M"] if peak else []) + list(cmd)
        p = _start_pinned(full, bench_cpu() if cpu is None else cpu, stdout=stdout, stderr=subprocess.PIPE,
                          env=env, start_new_session=True)
        # Drained by a thread: a chatty stderr must not block the child.
        err = []
        reader = threading.Thread(target=lambda: err.append(p.stderr.read()))
        reader.start()
        deadline = None if limit is None else time.monotonic() + limit
        while True:
            pid, status, usage = os.wait4(p.pid, os.WNOHANG if deadline else 0)
            if pid:
                break
            if time.monotonic() > deadline:
                os.killpg(p.pid, signal.SIGKILL)
                os.wait4(p.pid, 0)
                p.returncode = -signal.SIGKILL
                reader.join()
                p.stderr.close()
                return None, None
            time.sleep(0.005)
        p.returncode = os.waitstatus_to_exitcode(status)
        reader.join()
        p.stderr.close()
        if check and p.returncode != 0:
            raise RuntimeError("failed (%d): %s\n%s" % (p.returncode, " ".join(cmd),
                                                         b"".join(err).decode(errors="replace")))
        kib = None
        if peak:
            lines = [line for line in t.read().split() if line.isdigit()]
            kib = int(lines[-1]) if lines else None
    return usage.ru_utime + usage.ru_stime, kib


def run_once(cmd, setup=None, env=None, stdout=subprocess.DEVNULL, check=True):
    """(wall seconds, peak KiB) of one run of cmd under /usr/bin/time;
    setup() runs first, untimed."""
    if setup:
        setup()
    with tempfile.NamedTemporaryFile("r", suffix=".time") as t:
        start = time.perf_counter()
        done = subprocess.run(["/usr/bin/time", "-o", t.name, "-f", "%M"] + list(cmd), stdout=stdout, env=env)
        elapsed = time.perf_counter() - start
        if check and done.returncode != 0:
            raise RuntimeError("failed (%d): %s" % (done.returncode, " ".join(cmd)))
        lines = [line for line in t.read().split() if line.isdigit()]
    return elapsed, int(lines[-1]) if lines else 0


def _sample(results, clock=None):
    peaks = [r[1] for r in results if r[1] is not None]
    return Sample(statistics.median(r[0] for r in results), max(peaks) if peaks else None, [r[0] for r in results],
                  clock)


def measure(cmd, runs=5, setup=None, env=None, stdout=subprocess.DEVNULL, check=True):
    """Median wall seconds of `runs` runs of cmd; the peak is the largest
    of the runs."""
    return _sample([run_once(cmd, setup, env, stdout, check) for _ in range(runs)], "wall")


def compare(ours, peer, runs=5, setup=None):
    """Our sample and the peer's in wall seconds (for rows about waiting),
    their runs taken in turn so that both see the same load on a shared
    machine. ours and peer are commands, or callables that do one run and
    give (seconds, peak KiB or None)."""
    def one(job):
        return job() if callable(job) else run_once(job, setup)
    results = ([], [])
    for _ in range(runs):
        results[0].append(one(ours))
        results[1].append(one(peer))
    return _sample(results[0], "wall"), _sample(results[1], "wall")


def _peak_of(job, setup, env):
    """The peak KiB of one more run of a command under /usr/bin/time (its
    CPU time not used); None for a callable."""
    return None if callable(job) else cpu_once(job, setup, env)[1]


def measure_cpu(cmd, runs=MIN_RUNS, setup=None, env=None, stdout=subprocess.DEVNULL, check=True, peak=True):
    """Median CPU seconds of at least 5 pinned runs of cmd, run bare; the
    peak from one more run under /usr/bin/time (peak=False: none)."""
    results = [cpu_once(cmd, setup, env, stdout, check, peak=False) for _ in range(max(runs, MIN_RUNS))]
    sample = _sample(results, "cpu")
    if peak:
        sample.peak_kib = cpu_once(cmd, setup, env, stdout, check)[1]
    return sample


def compare_cpu(ours, peer, runs=MIN_RUNS, setup=None, env=None, peak=True):
    """Our sample and the peer's in CPU seconds: at least 5 pinned runs
    each, ours and the peer's in turn, run bare, then one more of each
    under /usr/bin/time for the peaks (peak=False: none). ours and peer are
    commands, or callables that do one run and give (CPU seconds, peak KiB
    or None)."""
    def one(job):
        return job() if callable(job) else cpu_once(job, setup, env, peak=False)
    results = ([], [])
    for _ in range(max(runs, MIN_RUNS)):
        results[0].append(one(ours))
        results[1].append(one(peer))
    samples = _sample(results[0], "cpu"), _sample(results[1], "cpu")
    if peak:
        for sample, job in zip(samples, (ours, peer)):
            kib = _peak_of(job, setup, env)
            if kib is not None:
                sample.peak_kib = kib
    return samples


def flushed(command, output):
    """A shell command line followed by fdatasync of its output, as
    QSaveFile does before it renames."""
    return ["sh", "-c", "%s && sync -d %s" % (command, shell_quote(output))]


def shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def _check(target, ours_s, ours_kib, peer_s, input_bytes, series, scale, sizes):
    """(met, notes) of one row: met is True, False or None (no goal)."""
    met = None
    for term in [t.strip() for t in target.split(";") if t.strip()]:
        ok = None
        if term.startswith("time<="):
            limit = float(term[len("time<="):].rstrip("x"))
            ok = peer_s is not None and peer_s > 0 and ours_s <= limit * peer_s
        elif term.startswith("peak<=") and term.endswith("xinput"):
            limit = float(term[len("peak<="):-len("xinput")])
            ok = bool(input_bytes) and ours_kib * 1024 <= limit * input_bytes
        elif term.startswith("peak<=") and term.endswith("MiB"):
            limit = float(term[len("peak<="):-len("MiB")])
            ok = ours_kib <= limit * 1024
        elif term.startswith("size<="):
            limit = float(term[len("size<="):].rstrip("x"))
            ok = bool(sizes) and sizes[0] <= limit * sizes[1]
        elif term == "linear":
            if series is None or scale is None:
                raise ValueError("linear needs a series and a scale")
            if scale == 1:
                _series_base[series] = ours_s
                ok = True
            else:
                base = _series_base.get(series)
                ok = base is not None and ours_s <= 1.5 * scale * base
        elif term == "info":
            continue
        else:
            raise ValueError("unknown target term: " + term)
        met = ok if met is None else (met and ok)
    return met


def make_row(path, input_text, ours, peer, target, input_bytes=None, series=None, scale=None, sizes=None,
             clock=None):
    """ours, peer: Sample, or None where there is no such figure; sizes:
    (our output bytes, the peer's) for the size term; clock: "cpu" or
    "wall" when the samples do not say."""
    ours_s = ours.seconds if ours else None
    ours_kib = ours.peak_kib if ours else None
    peer_s = peer.seconds if peer else None
    peer_kib = peer.peak_kib if peer else None
    met = _check(target, ours_s, ours_kib or 0, peer_s, input_bytes, series, scale, sizes)
    return {
        "path": path, "input": input_text, "ours_s": ours_s, "peer_s": peer_s,
        "ratio": (ours_s / peer_s) if ours_s is not None and peer_s else None,
        "ours_kib": ours_kib, "peer_kib": peer_kib, "target": target,
        "met": met, "input_bytes": input_bytes, "series": series, "scale": scale,
        "sizes": list(sizes) if sizes else None,
        "clock": clock or getattr(ours, "clock", None) or getattr(peer, "clock", None),
        "load": machine_load(),
        "runs": len(ours.runs) if ours and ours.runs else None,
    }


def _cells(row):
    def secs(v):
        return "-" if v is None else "%.3fs" % v

    def mib(v):
        return "-" if v is None else "%.1fMiB" % (v / 1024)

    met = {True: "yes", False: "NO", None: "-"}[row["met"]]
    ratio = "-" if row["ratio"] is None else "%.2fx" % row["ratio"]
    load = "-" if row.get("load") is None else "%.1f" % row["load"]
    return (row["path"], row["input"], secs(row["ours_s"]), secs(row["peer_s"]), ratio,
            mib(row["ours_kib"]), mib(row["peer_kib"]), row.get("clock") or "-", load, row["target"], met)


def format_line(cells):
    return "  ".join(str(c).ljust(w) for c, w in zip(cells, WIDTHS)).rstrip()


def header():
    return format_line(COLUMNS) + "\n" + format_line(["-" * w for w in WIDTHS])


def emit(path, input_text, ours, peer, target, input_bytes=None, series=None, scale=None, sizes=None, clock=None):
    """Prints one row (with the header before the first one of this process)
    and appends it to $BENCH_ROWS when set."""
    row = make_row(path, input_text, ours, peer, target, input_bytes, series, scale, sizes, clock)
    if not getattr(emit, "said_header", False):
        print(header())
        emit.said_header = True
    print(format_line(_cells(row)), flush=True)
    rows_file = os.environ.get("BENCH_ROWS")
    if rows_file:
        with open(rows_file, "a") as f:
            f.write(json.dumps(row) + "\n")
    return row


def print_table(rows_file):
    rows = []
    with open(rows_file) as f:
        for line in f:
            if line.strip():
                rows.append(json.loads(line))
    print(header())
    for row in rows:
        print(format_line(_cells(row)))
    missed = [r for r in rows if r["met"] is False]
    print("%d rows, %d with a goal, %d missed" % (len(rows), sum(r["met"] is not None for r in rows), len(missed)))
    loads = [r["load"] for r in rows if r.get("load") is not None]
    if loads:
        print("load (1-minute average) %.1f to %.1f on %d cores; CPU-time runs pinned to core %d"
              % (min(loads), max(loads), os.cpu_count(), bench_cpu()))


def _main(argv):
    if not argv:
        sys.exit(__doc__)
    word, args = argv[0], argv[1:]
    if word == "measure":
        runs, setup, cpu = 5, None, False
        while args and args[0] != "--":
            if args[0] == "--cpu":
                cpu, args = True, args[1:]
            elif args[0] == "--runs":
                runs, args = int(args[1]), args[2:]
            elif args[0] == "--setup":
                setup, args = args[1], args[2:]
            else:
                sys.exit("unknown option " + args[0])
        cmd = args[1:]
        s = (measure_cpu if cpu else measure)(cmd, runs,
                                              (lambda: subprocess.run(["sh", "-c", setup], check=True)) if setup
                                              else None)
        print("%.6f %d" % (s.seconds, s.peak_kib))
    elif word == "row":
        opts = {}
        plain = []
        while args:
            if args[0] in ("--input-bytes", "--series", "--scale"):
                opts[args[0][2:]] = args[1]
                args = args[2:]
            else:
                plain.append(args[0])
                args = args[1:]
        path, input_text, ours_s, ours_kib, peer_s, peer_kib, target = plain
        ours = Sample(float(ours_s), int(ours_kib))
        peer = None if peer_s == "-" else Sample(float(peer_s), int(peer_kib))
        scale = int(opts["scale"]) if "scale" in opts else None
        series = opts.get("series")
        if series and scale and scale != 1 and os.environ.get("BENCH_ROWS"):
            # A shell benchmark calls once per row: the base is its row at n.
            with open(os.environ["BENCH_ROWS"]) as f:
                for line in f:
                    r = json.loads(line)
                    if r.get("series") == series and r.get("scale") == 1:
                        _series_base[series] = r["ours_s"]
        emit.said_header = True   # one row a call: the caller prints its own heading
        emit(path, input_text, ours, peer, target,
             int(opts["input-bytes"]) if "input-bytes" in opts else None, series, scale)
    elif word == "table":
        print_table(args[0])
    else:
        sys.exit("unknown word " + word)


if __name__ == "__main__":
    _main(sys.argv[1:])
