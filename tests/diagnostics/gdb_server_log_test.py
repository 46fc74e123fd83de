"""gdbserver over the offline image as a debugger on 127.0.0.1 sees it: a
read not wholly inside one region of the image is the fill byte in every
byte; and a client that repeats one fault as fast as it can (empty
packets "$#", bad checksums) grows the log by a few lines a second, the
first of each kind in full, with counts that add up to what it sent."""
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import korvex_test  # noqa: E402
from korvex_test import BUILD_DIR, Checker  # noqa: E402

c = Checker()
tmp = tempfile.TemporaryDirectory()
T = tmp.name
M33_ELF = os.path.join(BUILD_DIR, "tests", "diagnostics", "gdb_fixtures", "gdb_rtos_m33.elf")
REGION = 0x20000000
MEMORY = bytes(range(0x40, 0x50))   # 16 bytes: the image's one region


def path(name):
    return os.path.join(T, name)


def frame(body):
    return "$%s#%02x" % (body, sum(body.encode("latin-1")) % 256)


with open(path("ram.bin"), "wb") as f:
    f.write(MEMORY)
with open(path("ram.cmm"), "w") as f:
    f.write("DATA.LOAD.BINARY ram.bin %#x /NOCLEAR\n" % REGION)


class Server:
    """korvex gdbserver on a free loopback port, its log in a file; ended by
    pid when it does not end by itself."""

    def __init__(self):
        self.log = path("server.log")
        for _ in range(5):
            probe = socket.socket()
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
            probe.close()
            with open(self.log, "wb") as out:
                self.proc = subprocess.Popen([korvex_test.KORVEX, "gdbserver", "--listen", str(self.port),
                                              "--cmm", path("ram.cmm"), "--mode", "7120Live", "--nothread",
                                              M33_ELF], stdout=out, stderr=subprocess.STDOUT)
            deadline = time.time() + 30
            while time.time() < deadline and self.proc.poll() is None:
                if "listening on 127.0.0.1:%d\n" % self.port in self.text():
                    return
                time.sleep(0.05)
            self.stop()
        raise RuntimeError("gdbserver did not start: " + self.text())

    def text(self):
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def finish(self, timeout=60):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.stop()
        return self.proc.returncode

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def ask(sock, body):
    """One packet; its acknowledgement and reply."""
    sock.sendall(frame(body).encode())
    data = b""
    while not re.search(rb"^\+\$.*#[0-9a-f]{2}$", data, re.S):
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data.decode("latin-1")


# ---- reads across the region's end ------------------------------------------

server = Server()
try:
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=30)
    sock.settimeout(None)  # a reply takes what a busy machine makes it take
    cases = [
        ("m20000000,10", MEMORY.hex()),                  # the whole region
        ("m20000008,8", MEMORY[8:].hex()),               # up to its end
        ("m2000000c,8", "ee" * 8),                       # past its end: all fill
        ("m1ffffffc,8", "ee" * 8),                       # before its start
        ("m1ffffff8,20", "ee" * 0x20),                   # around it
        ("m20000010,4", "ee" * 4),                       # just after it
    ]
    for body, want in cases:
        c.check(ask(sock, body) == "+" + frame(want), "%s gives %s" % (body, want))
    sock.close()
    c.check(server.finish() == 0, "the server ends with its debugger", server.text())
finally:
    server.stop()


# ---- floods ---------------------------------------------------------------

def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def served(proc, answered, received):
    """Whether the answer comes while the server is at work: False once it
    has ended, or has neither used the processor nor sent a byte for two
    minutes (a starved process on a busy machine does neither only for
    moments), without it."""
    seen, idle = None, 0
    while not answered.wait(1):
        if proc.poll() is not None:
            return answered.is_set()
        try:
            now = (cpu_seconds(proc.pid), received[0])
        except OSError:
            return answered.is_set()
        idle = idle + 1 if now == seen else 0
        seen = now
        if idle >= 120:
            return False
    return True


def flood(unit, seconds, most):
    """Sends `unit` again and again for `seconds` (at most `most` bytes) from
    127.0.0.1 while reading what comes back; gives the bytes sent, the bytes
    received, the exit code, the log and the seconds the server took."""
    server = Server()
    started = time.time()
    try:
        sock = socket.create_connection(("127.0.0.1", server.port), timeout=30)
        # A busy server may take minutes between two replies: the reader
        # waits for them rather than giving up, which would leave the
        # server blocked on a full socket, idle, the answer never read.
        sock.settimeout(None)
        received = [0]
        tail = [b""]
        answered = threading.Event()

        def drain():
            try:
                while True:
                    chunk = sock.recv(1 << 16)
                    if not chunk:
                        return
                    received[0] += len(chunk)
                    tail[0] = (tail[0] + chunk)[-64:]
                    if b"$T05#b9" in tail[0]:
                        answered.set()
            except OSError:
                return
        reader = threading.Thread(target=drain)
        reader.start()
        block = unit.encode() * (65536 // len(unit))
        sent = 0
        end = time.time() + seconds
        while time.time() < end and sent < most:
            sock.sendall(block)
            sent += len(block)
        # Still served after the flood; the answer comes once all before it
        # has been taken, which takes a slow build on a busy machine minutes:
        # the server fails only when it stops working without an answer.
        sock.sendall(frame("?").encode())
        c.check(served(server.proc, answered, received), unit + ": served after the flood")
        sock.shutdown(socket.SHUT_WR)
        reader.join(60)
        sock.close()
        rc = server.finish()
        return sent, received[0], rc, server.text(), time.time() - started
    finally:
        server.stop()


def told(lines, message):
    """How many faults of one kind the log tells of: the lines of the
    message and the counts of the lines that sum up its repeats."""
    n = 0
    for line in lines:
        m = re.match(r"^repeated (\d+) times from 127\.0\.0\.1:\d+ in [0-9.]+ s: (.*)$", line)
        if m and m.group(2) == message:
            n += int(m.group(1))
        elif line == message:
            n += 1
    return n


# A few seconds, or a few MiB for a slow (sanitizer) build to work through.
SECONDS = int(os.environ.get("FLOOD_SECONDS", "3"))
MOST = 1 << 20
for unit, message, per_unit in (("$#", "incomplete packet dropped, 2 bytes", 1),
                                ("$g#00", "command crc mismatch 0x67, expected 0x00", 1),
                                ("$g#zz", "invalid crc in command", 1)):
    sent, received, rc, text, took = flood(unit, SECONDS, MOST)
    lines = text.splitlines()
    faults = sent // len(unit) * per_unit
    c.check(rc == 0 and lines[-1].startswith("disconnection from 127.0.0.1:"), unit + ": ends with its client", text[-2000:])
    # The first in full, on the line after the connection's.
    c.check(len(lines) > 2 and lines[1].startswith("connection from 127.0.0.1:") and lines[2] == message,
            unit + ": the first fault is logged as it comes", lines[:4])
    # Every fault is counted; the log holds a few lines a second, whatever was sent.
    # A "$#" just before the "$?#3f" that ends the flood is one more.
    c.check(faults <= told(lines, message) <= faults + 1, unit + ": %d of %d faults told" % (told(lines, message), faults),
            lines[:8])
    # At most one line a second while the server works through the flood,
    # beside its four lines of listening, connection, first fault and
    # disconnection.
    c.check(len(lines) <= 4 + 2 + int(took),
            unit + ": %d log lines (%d bytes) for %d bytes sent in %.1f s" % (len(lines), len(text), sent, took),
            lines[:20])
    print("%s: %d bytes sent, %d faults, %d log lines, %d log bytes" % (unit, sent, faults, len(lines), len(text)))

c.finish()
