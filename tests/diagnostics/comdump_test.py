"""comdump end to end: the serial port monitor watches a port name (a
symbolic link to the simulated target's pseudo-terminal) that appears after
the start, counts what the target sends, notices the target going away and a
new one coming back under the same name, and keeps its total."""
import os
import queue
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
sys.path.insert(0, os.path.dirname(__file__))
from korvex_test import KORVEX, Checker, run  # noqa: E402
from fake_session import FakeTarget  # noqa: E402

c = Checker()
tmp = tempfile.TemporaryDirectory()
PORT = os.path.join(tmp.name, "ttyWATCH")
STAMP = r"\[\d{8}-\d\d:\d\d:\d\d\]"
REPORT = re.compile(STAMP + r" received (\d+) \((\d+) byte/s\)$")

for args in (("comdump", PORT), ("comdump", PORT, "115200", "x")):
    r = run(*args)
    c.check(r.rc == 255 and "Usage:" in r.out, "%r: help" % (args,), r)
r = run("comdump", "--help")
c.check(r.rc == 0 and "uart port name" in r.out and "uart port baud rate" in r.out, "comdump help", r)

# A baud rate that is no positive number is refused at once, on a port
# that is there: waiting for ever would look like an unplugged cable.
with FakeTarget("uart", services=False) as target:
    for baud in ("abc", "0", "+0", "96OO", "", "4294967296"):
        try:
            r = run("comdump", target.pty, baud, timeout=30)
        except subprocess.TimeoutExpired:
            c.check(False, "baud %r: still running after 30 s" % baud)
            continue
        c.check(r.rc == 255 and r.out.splitlines() == ["invalid baud %s, a decimal number from 1 to 2147483647 expected"
                                                       % baud], "baud %r refused" % baud, r)


class Watch:
    """korvex comdump as a child; its lines gathered by a reader thread."""

    def __init__(self, *args):
        env = dict(os.environ)
        env.pop("KORVEX_DEVICE", None)
        self.proc = subprocess.Popen([KORVEX, "comdump"] + list(args), stdout=subprocess.PIPE, text=True, env=env)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def wait_for_monitor(self):
        """Returns once the monitor thread runs (its first open of the port
        follows at once), so that a port made afterwards is one that was
        not there at the start."""
        for _ in range(600):
            with open("/proc/%d/status" % self.proc.pid) as f:
                threads = [int(l.split()[1]) for l in f if l.startswith("Threads:")]
            if threads and threads[0] >= 2:
                time.sleep(0.5)
                return
            time.sleep(0.1)
        c.check(False, "comdump did not start its monitor thread")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def until(self, test, what, timeout=30):
        """Lines up to the first that passes `test`; fails the check when
        none has come within `timeout` seconds."""
        got = []
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                c.check(False, "comdump: no line for %s after %r" % (what, got[-5:]))
                return got
            got.append(line)
            if test(line):
                return got

    def stop(self):
        self.proc.terminate()  # by its own process id
        self.proc.wait(30)


def report(line):
    m = REPORT.match(line)
    return (int(m.group(1)), int(m.group(2))) if m else None


def link_port(target):
    """Points the name at the target's terminal in one step, as udev does."""
    os.symlink(target.pty, PORT + ".new")
    os.replace(PORT + ".new", PORT)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


watch = Watch(PORT, "115200")
try:
    watch.wait_for_monitor()
    # The port is not there yet: nothing is printed until it appears.
    first = FakeTarget("uart", services=False)
    try:
        link_port(first)
        lines = watch.until(lambda l: "connected" in l, "the first connection")
        c.check(len(lines) == 1 and re.match(STAMP + " %s connected$" % re.escape(PORT), lines[0]) is not None,
                "only the connection line once the port appears: %r" % lines)
        lines = watch.until(lambda l: report(l) is not None, "a silent report")
        c.check(report(lines[-1]) == (0, 0), "a silent port reports 0 (0 byte/s): %r" % lines)

        # 4096 bytes from the target: the rates add up to the total, and a
        # later second shows the total unchanged at 0 byte/s.
        first.command("clear")
        first.command("send packet 0x90 4091")
        first.command("sync")
        sent = first.stats()["bytes_out"]
        c.check(sent == 4096, "the target sent %d bytes" % sent)
        lines = watch.until(lambda l: report(l) is not None and report(l)[0] >= sent, "the total")
        rates = [report(l) for l in lines if report(l)]
        c.check(rates[-1][0] == sent and sum(rate for _, rate in rates) == sent, "rates add up to the total: %r" % rates)
        lines = watch.until(lambda l: report(l) is not None and report(l)[1] == 0, "a quiet second after data")
        c.check(report(lines[-1]) == (sent, 0), "the total stays after the data stopped: %r" % lines)
    finally:
        first.close()

    # The target goes away: the monitor reports it and stops reporting.
    lines = watch.until(lambda l: "disconnected" in l, "the disconnection")
    c.check(re.match(STAMP + " %s disconnected$" % re.escape(PORT), lines[-1]) is not None,
            "disconnection line %r" % lines[-1:])
    os.remove(PORT)

    # A new target under the same name: connected again, the total goes on.
    second = FakeTarget("uart", services=False)
    try:
        link_port(second)
        lines = watch.until(lambda l: "connected" in l, "the reconnection")
        c.check(all(report(l) is None for l in lines) and lines[-1].endswith(" %s connected" % PORT),
                "no report while the port was away, then the connection: %r" % lines)
        second.command("send packet 0x90 95")
        second.command("sync")
        lines = watch.until(lambda l: report(l) is not None and report(l)[0] >= sent + 100, "the total after reconnection")
        c.check(report(lines[-1])[0] == sent + 100, "the total continues: %r" % lines[-1:])
    finally:
        second.close()
finally:
    watch.stop()

# ---- a device replaced under the same name --------------------------------

os.remove(PORT)
watch = Watch(PORT, "115200")
try:
    watch.wait_for_monitor()
    first = FakeTarget("uart", services=False)
    link_port(first)
    watch.until(lambda l: "connected" in l, "the first connection")
    first.command("send packet 0x90 1019")  # 1024 bytes
    watch.until(lambda l: report(l) is not None and report(l)[0] == 1024, "the first device's bytes")

    # The device goes away and another one takes its name within 100 ms.
    second = FakeTarget("uart", services=False)
    try:
        first.close()
        link_port(second)
        lines = watch.until(lambda l: "connected" in l and "disconnected" not in l, "the new device")
        c.check(any(l.endswith(" %s disconnected" % PORT) for l in lines),
                "the replaced device is reported gone: %r" % lines)
        # It is counted, and the monitor idles while the line is quiet.
        second.command("send packet 0x90 95")
        lines = watch.until(lambda l: report(l) is not None and report(l)[0] >= 1124, "the new device's bytes")
        c.check(report(lines[-1])[0] == 1124, "the total goes on with the new device: %r" % lines[-1:])
        used = cpu_seconds(watch.proc.pid)
        watch.until(lambda l: report(l) is not None, "a report")
        watch.until(lambda l: report(l) is not None, "a second report")
        watch.until(lambda l: report(l) is not None, "a third report")
        used = cpu_seconds(watch.proc.pid) - used
        c.check(used < 1.0, "no busy loop: %.2f s of processor time in three seconds" % used)

        # The name comes to stand for another device while the one held is
        # still there, silent: the monitor follows the name.
        third = FakeTarget("uart", services=False)
        try:
            link_port(third)
            lines = watch.until(lambda l: "connected" in l and "disconnected" not in l, "the third device")
            c.check(any(l.endswith(" %s disconnected" % PORT) for l in lines),
                    "a name that leads to another device is a disconnection: %r" % lines)
            third.command("send packet 0x90 45")
            lines = watch.until(lambda l: report(l) is not None and report(l)[0] >= 1174, "the third device's bytes")
            c.check(report(lines[-1])[0] == 1174, "the third device is counted: %r" % lines[-1:])
        finally:
            third.close()
    finally:
        second.close()
        first.close()
finally:
    watch.stop()

tmp.cleanup()
c.finish()
