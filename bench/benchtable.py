#!/usr/bin/python3
"""The one table every benchmark prints, and the measuring behind it.

Columns: path, input, our median, the peer's median, ratio, peak memory of
both, target, met or not. Every benchmark in bench/ prints its rows through
this file, so bench/run.sh can join them into one table.

Python benchmarks:
    from benchtable import measure, emit
    ours = measure([korvex, "nvlist", path])
    peer = measure(["python3", "-c", ...])
    emit("nvlist", "32000 items", ours, peer, "time<=2x", series="nvlist", scale=2)

Shell benchmarks:
    bench/benchtable.py measure [--runs N] [--setup CMD] -- COMMAND...
        prints "MEDIAN_SECONDS PEAK_KIB"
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
import statistics
import subprocess
import sys
import tempfile
import time

COLUMNS = ("path", "input", "ours", "peer", "ratio", "our peak", "peer peak", "target", "met")
WIDTHS = (28, 22, 9, 9, 7, 10, 10, 34, 4)

# Our time at n per series, for the linear term.
_series_base = {}


class Sample:
    """Median wall seconds and the largest peak resident size of some runs."""

    def __init__(self, seconds, peak_kib, runs=()):
        self.seconds = seconds
        self.peak_kib = peak_kib
        self.runs = list(runs)

    def __repr__(self):
        return "Sample(%.3f s, %d KiB)" % (self.seconds, self.peak_kib)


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


def _sample(results):
    peaks = [r[1] for r in results if r[1] is not None]
    return Sample(statistics.median(r[0] for r in results), max(peaks) if peaks else None, [r[0] for r in results])


def measure(cmd, runs=5, setup=None, env=None, stdout=subprocess.DEVNULL, check=True):
    """Median of `runs` runs of cmd; the peak is the largest of the runs."""
    return _sample([run_once(cmd, setup, env, stdout, check) for _ in range(runs)])


def compare(ours, peer, runs=5, setup=None):
    """Our sample and the peer's, their runs taken in turn so that both see
    the same load on a shared machine. ours and peer are commands, or
    callables that do one run and give (seconds, peak KiB or None)."""
    def one(job):
        return job() if callable(job) else run_once(job, setup)
    results = ([], [])
    for _ in range(runs):
        results[0].append(one(ours))
        results[1].append(one(peer))
    return _sample(results[0]), _sample(results[1])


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


def make_row(path, input_text, ours, peer, target, input_bytes=None, series=None, scale=None, sizes=None):
    """ours, peer: Sample, or None where there is no such figure; sizes:
    (our output bytes, the peer's) for the size term."""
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
    }


def _cells(row):
    def secs(v):
        return "-" if v is None else "%.3fs" % v

    def mib(v):
        return "-" if v is None else "%.1fMiB" % (v / 1024)

    met = {True: "yes", False: "NO", None: "-"}[row["met"]]
    ratio = "-" if row["ratio"] is None else "%.2fx" % row["ratio"]
    return (row["path"], row["input"], secs(row["ours_s"]), secs(row["peer_s"]), ratio,
            mib(row["ours_kib"]), mib(row["peer_kib"]), row["target"], met)


def format_line(cells):
    return "  ".join(str(c).ljust(w) for c, w in zip(cells, WIDTHS)).rstrip()


def header():
    return format_line(COLUMNS) + "\n" + format_line(["-" * w for w in WIDTHS])


def emit(path, input_text, ours, peer, target, input_bytes=None, series=None, scale=None, sizes=None):
    """Prints one row (with the header before the first one of this process)
    and appends it to $BENCH_ROWS when set."""
    row = make_row(path, input_text, ours, peer, target, input_bytes, series, scale, sizes)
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


def _main(argv):
    if not argv:
        sys.exit(__doc__)
    word, args = argv[0], argv[1:]
    if word == "measure":
        runs, setup = 5, None
        while args and args[0] != "--":
            if args[0] == "--runs":
                runs, args = int(args[1]), args[2:]
            elif args[0] == "--setup":
                setup, args = args[1], args[2:]
            else:
                sys.exit("unknown option " + args[0])
        cmd = args[1:]
        s = measure(cmd, runs, (lambda: subprocess.run(["sh", "-c", setup], check=True)) if setup else None)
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
