"""gdbserver end to end with Debian's gdb-multiarch as the debugger: crash
registers and FreeRTOS tasks of the Cortex-M33 and Cortex-A5 modes from an
offline image the test writes, the MIPS and ARM save areas of a blue-screen
dump profile, a live simulated target, --launch with a recording debugger,
several debuggers at once, the target description checked by xmllint, and
the command's own failures."""
import json
import os
import re
import select
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
sys.path.insert(0, os.path.dirname(__file__))
import korvex_test  # noqa: E402
from korvex_test import BUILD_DIR, Checker, run  # noqa: E402
from fake_session import FakeTarget  # noqa: E402
import gdb_rtos_image as rt  # noqa: E402

c = Checker()
tmp = tempfile.TemporaryDirectory()
T = tmp.name
BUILT = korvex_test.KORVEX
FIX = os.path.join(BUILD_DIR, "tests", "diagnostics", "gdb_fixtures")
M33_ELF = os.path.join(FIX, "gdb_rtos_m33.elf")
A5_ELF = os.path.join(FIX, "gdb_rtos_a5.elf")
MIPS_ELF = os.path.join(BUILD_DIR, "fixtures", "elf", "mips.elf")
GDB = "gdb-multiarch"


def path(*parts):
    return os.path.join(T, *parts)


def checksum(body):
    return "%02x" % (sum(body.encode("latin-1")) % 256)


def frame(body):
    return "$%s#%s" % (body, checksum(body))


# The fixture's symbols where the image module puts its lists (nm judges).
nm = subprocess.run(["nm", "-S", M33_ELF], capture_output=True, text=True).stdout
syms = {line.split()[-1]: line.split() for line in nm.splitlines()}
c.check(int(syms["__blue_screen_end"][0], 16) == rt.BLUE_SCREEN_END
        and int(syms["pxCurrentTCB"][0], 16) == rt.CURRENT_TCB
        and int(syms["pxReadyTasksLists"][0], 16) == rt.READY and int(syms["pxReadyTasksLists"][1], 16) == 160
        and int(syms["xDelayedTaskList1"][0], 16) == rt.DELAYED1
        and int(syms["xSuspendedTaskList"][0], 16) == rt.SUSPENDED, "fixture symbols: %r" % syms)
code = {name: int(syms[name][0], 16) & ~1 for name in ("crash_here", "task_idle", "task_main", "task_net")}


class Server:
    """korvex gdbserver on a free port of the loopback address (its default);
    ended by pid."""

    def __init__(self, *args, program=None, env=None, cwd=None):
        full_env = dict(os.environ)
        full_env.pop("KORVEX_DEVICE", None)
        full_env.update(env or {})
        # Another process may take the free port first: then try another.
        for attempt in range(5):
            port = korvex_test.free_port()
            argv = [program or BUILT, "gdbserver", "--listen", str(port)] + [str(a) for a in args]
            self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env,
                                         cwd=cwd)
            self.lines = []
            self.port = None
            self.rc = None
            # Raw reads: a buffered readline would hide lines that arrived together from select.
            pending = b""
            fd = self.proc.stdout.fileno()
            while self.port is None:
                ready, _, _ = select.select([fd], [], [], 30)
                chunk = os.read(fd, 65536) if ready else b""
                if not chunk:
                    break
                pending += chunk
                *done, pending = pending.split(b"\n")
                for line in done:
                    self.lines.append(line.decode())
                    if self.lines[-1] == "listening on 127.0.0.1:%d" % port:
                        self.port = port
            self.head = pending
            if self.port or not any(line.startswith("failed to listen on") for line in self.lines):
                break
            self.proc.communicate()

    def finish(self, timeout=60):
        """Waits for the command to end by itself; kills it when it doesn't."""
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        self.lines += (self.head + out).decode().splitlines()
        self.err = err.decode()
        self.rc = self.proc.returncode
        return self.rc

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def gdb(port, commands, elf=None, arch=None, endian=None, tdesc=None):
    argv = [GDB, "-nx", "-batch"]
    if tdesc:
        argv += ["-ex", "set tdesc filename " + tdesc]
    if arch:
        argv += ["-ex", "set architecture " + arch]
    if endian:
        argv += ["-ex", "set endian " + endian]
    argv += ["-ex", "target remote 127.0.0.1:%d" % port]
    for cmd in commands:
        argv += ["-ex", cmd]
    if elf:
        argv.append(elf)
    try:
        p = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired as e:
        # A debugger still waiting (for a reply that never came) fails its checks.
        text = [t.decode() if isinstance(t, bytes) else t or "" for t in (e.stdout, e.stderr)]
        return text[0] + text[1] + "\n[debugger timed out]\n"
    return p.stdout + p.stderr


def values(text):
    """The values of p/x commands in order."""
    # A value may follow the rest of a line that an error cut short.
    return [int(v, 16) if v.startswith("0x") else v for v in re.findall(r"^\s*\$\d+ = (\S+)", text, re.M)]


class Raw:
    """A debugger by hand: packets and the exact bytes that come back."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=30)

    def ask(self, body):
        return self.send(frame(body))

    def send(self, text):
        """Sends bytes as they are; returns the acknowledgement and the reply."""
        self.s.sendall(text.encode("latin-1"))
        data = b""
        while not re.search(rb"^\+\$.*#[0-9a-f]{2}$", data, re.S):
            chunk = self.s.recv(65536)
            if not chunk:
                break
            data += chunk
        return data.decode("latin-1")

    def close(self):
        self.s.close()


def features(raw, query="qSupported:multiprocess+"):
    """The features a qSupported reply announces."""
    reply = raw.ask(query)
    return reply[2:-3].split(";") if reply.startswith("+$") else []


# ---- the FreeRTOS crash image -----------------------------------------------

def rtos_image(a5):
    """Five tasks; 3 (main) runs. Stacked pcs point into the fixture's code."""
    im = rt.Image()
    im.add_task(rt.READY + 40, 0x20001100, 3, "main", 2, 0x20005000)
    im.add_task(rt.READY + 40, 0x20001300, 7, "net", 2, 0x20007000)
    im.add_task(rt.READY, 0x20001000, 1, "IDLE", 0, 0x20004000)
    im.add_task(rt.DELAYED1, 0x20001200, 5, "timer", 4, 0x20006000)
    im.add_task(rt.SUSPENDED, 0x20001400, 9, "0123456789abcdefXYZ", 1, 0x20008000)
    im.put32(rt.CURRENT_TCB, 0x20001100)
    im.put32(0x20000090, 0x20001300)            # a second current-task word for --symbol
    if a5:
        f = [0] * 26
        f[0] = 0x03000000                       # fpscr
        f[8], f[9], f[11], f[12] = 0x20009000, code["task_main"] + 1, 0x60000013, code["crash_here"] + 2
        for r in range(13):
            f[13 + r] = 0xA00 + r
        im.words(rt.BLUE_SCREEN_END - 104, f)
        # IDLE: basic frame; timer: d8-d15 frame; net and the suspended task: d0-d31 frame.
        im.words(0x20004000, [0, 0] + [0x1000 + r for r in range(13)] + [0, code["task_idle"] + 2, 0x13])
        im.words(0x20006000, [2, 0] + [0x3ff80000 * (i % 2) for i in range(16)] + [0]
                 + [0x5000 + r for r in range(13)] + [0, code["task_main"] + 2, 0x13])
        frame1 = [1, 0] + [0x40080000 * (i % 2) for i in range(32)] + [0x40000000 * (i % 2) for i in range(32)] + [0] \
            + [0x7000 + r for r in range(13)] + [0, code["task_net"] + 2, 0x13]
        im.words(0x20007000, frame1)
        im.words(0x20008000, frame1[:81] + [code["task_idle"] + 4, 0x13])
    else:
        f = [0] * 28
        f[2], f[9] = 0x01000000, 0x03000000
        for i in range(4):
            f[10 + i] = 0xA0 + i
        f[14], f[15], f[16], f[17] = 0xAC, 0x20009000, code["task_main"] + 1, code["crash_here"] + 2
        for r in range(4, 12):
            f[15 + r] = 0xB0 + r
        im.words(rt.BLUE_SCREEN_END - 112, f)

        def basic(top, pc, xpsr, seed):
            im.words(top, [0x20000000, 0xFFFFFFFD] + [seed + r for r in range(4, 12)]
                     + [seed, seed + 1, seed + 2, seed + 3, seed + 12, 1, pc, xpsr])
        basic(0x20004000, code["task_idle"] + 2, 0x01000000, 0x1000)
        basic(0x20006000, code["task_main"] + 2, 0x01000200, 0x5000)   # aligned: sp + 4
        basic(0x20008000, code["task_idle"] + 4, 0x01000000, 0x9000)
        im.words(0x20007000, [0x20000000, 0xFFFFFFED] + [0x7000 + r for r in range(4, 12)]
                 + [0x40000000 + i for i in range(16)]
                 + [0x7000, 0x7001, 0x7002, 0x7003, 0x700C, 1, code["task_net"] + 2, 0x01000000]
                 + [0x3FC00000] + [0] * 15 + [0x02000000, 0])
    return im


THREADS_WANT = [(1, "IDLE,ready,0"), (3, "main,ready,2"), (5, "timer,delay,4"), (7, "net,ready,2"),
                (9, "0123456789abcdef,suspend,1")]


def thread_table(text):
    """(gdb number, task id, extra info, function of its frame) of info threads."""
    return re.findall(r"^[* ] (\d+)\s+Thread (\d+) \(([^)]*)\)\s+0x[0-9a-f]+ in (\w+) \(\)", text, re.M)


# ---- Cortex-M33 crash with tasks ---------------------------------------------

m33_cmm = rtos_image(False).save(T, "m33")
with Server("--cmm", m33_cmm, "--mode", "7120", M33_ELF) as srv:
    if not c.check(srv.port and srv.lines[:2] == ["found 5 threads", "found active thread 3"], "7120 starts",
                   srv.lines):
        srv.finish()
        print(srv.lines, srv.err)
        c.finish()
    out = gdb(srv.port, ["info threads", "p/x $r0", "p/x $r4", "p/x $r12", "p/x $sp", "p/x $lr", "p/x $pc",
                         "p/x $xpsr", "p/x $fpscr",
                         "thread 4", "p/x $pc", "p/x $sp", "p/x $r4", "p/x $r12", "p/x $s0", "p/x $s16",
                         "p/x $fpscr",
                         "thread 3", "p/x $sp", "thread 1", "p/x $sp", "p/x $r0",
                         "x/4wx 0x20001000",
                         "set {int}0x20000300 = 0x12345678", "x/1wx 0x20000300"], elf=M33_ELF)
    table = thread_table(out)
    c.check([(int(t[1]), t[2]) for t in table] == THREADS_WANT, "m33: threads and their extra info", out)
    c.check([t[3] for t in table] == ["task_idle", "crash_here", "task_main", "task_net", "task_idle"],
            "m33: each task's frame", out)
    c.check(re.search(r"^\* 2\s+Thread 3 ", out, re.M), "m33: the running task is current", out)
    c.check(values(out) == [0xA0, 0xB4, 0xAC, 0x20009000, code["task_main"] + 1, code["crash_here"] + 2,
                            0x01000000, 0x03000000,
                            code["task_net"] + 2, 0x20007000 + 208, 0x7004, 0x700C, 0x3FC00000, 0x40000000,
                            0x02000000,
                            0x20006000 + 72 + 4, 0x20004000 + 72, 0x1000], "m33: registers", out)
    c.check("0x20001000:\t0x20004000\t0x00000000\t0x20000108\t0x20000108" in out, "m33: memory", out)
    c.check("0x20000300:\t0x12345678" in out, "m33: written memory reads back", out)
    c.check(srv.finish() == 0 and "disconnection from 127.0.0.1:" in srv.lines[-1],
            "m33: the command ends with the debugger", srv.lines)

# ---- Cortex-A5 crash with the target description -----------------------------

a5_cmm = rtos_image(True).save(T, "a5")
with Server("--cmm", a5_cmm, "--mode", "6120AP", A5_ELF) as srv:
    out = gdb(srv.port, ["info threads", "p/x $r0", "p/x $r12", "p/x $sp", "p/x $lr", "p/x $pc", "p/x $cpsr",
                         "p/x $fpscr", "thread 1", "p/x $sp", "p/x $pc", "p/x $r0", "thread 3", "p/x $sp",
                         "p $d8", "p/x $r12", "thread 4", "p/x $sp", "p $d16", "p $d0", "p/x $cpsr",
                         "info registers d31"], elf=A5_ELF, arch="arm")
    table = thread_table(out)
    c.check([(int(t[1]), t[2]) for t in table] == THREADS_WANT, "a5: threads", out)
    c.check(values(out) == [0xA00, 0xA0C, 0x20009000, code["task_main"] + 1, code["crash_here"] + 2, 0x60000013,
                            0x03000000, 0x20004000 + 72, code["task_idle"] + 2, 0x1000, 0x20006000 + 140, "1.5",
                            0x500C, 0x20007000 + 332, "3", "2", 0x13], "a5: registers", out)
    c.check(re.search(r"^d31\s+3\s", out, re.M), "a5: d31 of the full frame", out)
    c.check(srv.finish() == 0, "a5: ends with the debugger", srv.lines)

# --nothread: no task list is read; --symbol moves the current-task word.
with Server("--cmm", a5_cmm, "--mode", "6120AP", "--nothread", A5_ELF) as srv:
    out = gdb(srv.port, ["info threads", "p/x $pc"], arch="arm")
    c.check(not any("found" in line for line in srv.lines) and len(re.findall(r"^[* ] \d+ ", out, re.M)) == 1
            and values(out) == [code["crash_here"] + 2], "nothread: one thread, the crash", (srv.lines, out))
    srv.finish()
with Server("--cmm", a5_cmm, "--mode", "6120AP", "--symbol", "pxCurrentTCB=0x20000090", A5_ELF) as srv:
    raw = Raw(srv.port)
    c.check(raw.ask("qC") == "+" + frame("QC7"), "symbol override: current task from the given address")
    raw.close()
    c.check(srv.finish() == 0 and "found active thread 7" in srv.lines, "symbol override", srv.lines)

# ---- several debuggers: the command ends after the last --------------------------

with Server("--cmm", m33_cmm, "--mode", "7120", M33_ELF) as srv:
    raw = Raw(srv.port)
    c.check(raw.ask("?") == "+" + frame("T05thread:3;"), "first debugger served")
    out = gdb(srv.port, ["p/x $pc"], elf=M33_ELF)
    c.check(values(out) == [code["crash_here"] + 2], "second debugger served", out)
    c.check(raw.ask("qAttached") == "+" + frame("1") and srv.proc.poll() is None,
            "the first debugger is still served after the second has gone")
    raw.close()
    c.check(srv.finish() == 0 and sum("disconnection" in line for line in srv.lines) == 2,
            "ends after the last debugger", srv.lines)

# ---- replies within the packet size; a debugger that never reads its replies ---------

big = rt.Image()
big.put(rt.RAM, os.urandom(0x10000))
big_cmm = big.save(T, "big")
big_mem = bytes(big.mem)


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class RssWatch(threading.Thread):
    """Samples the server's resident size; past the bound it ends the
    server at once, so that a blow-up never takes the machine's memory."""

    def __init__(self, proc, bound_kib):
        super().__init__(daemon=True)
        self.proc, self.bound, self.peak, self.over = proc, bound_kib, 0, False
        self.running = True
        self.start()

    def run(self):
        while self.running and self.proc.poll() is None:
            self.peak = max(self.peak, rss_kib(self.proc.pid))
            if self.peak > self.bound:
                self.over = True
                self.proc.kill()
                return
            time.sleep(0.05)

    def stop(self):
        self.running = False
        self.join()


with Server("--cmm", big_cmm, "--mode", "7120Live", M33_ELF) as srv:
    raw = Raw(srv.port)
    sizes = [int(f[len("PacketSize="):], 16) for f in features(raw) if f.startswith("PacketSize=")]
    c.check(len(sizes) == 1 and sizes[0] >= 0x400, "a packet size is announced", sizes)
    packet_size = sizes[0] if sizes else 0
    # "+", then "$", the digits, "#" and the checksum.
    reply = raw.ask("m20000000,100000")[1:]
    data = bytes.fromhex(reply[1:-3]) if reply.startswith("$") else b""
    c.check(data and len(reply) <= packet_size and big_mem.startswith(data),
            "a large read gets what fits in the packet size: %d bytes, %d on the wire" % (len(data), len(reply)))
    # The debugger asks for the rest of what a reply did not carry.
    out = gdb(srv.port, ["dump binary memory %s 0x20000000 0x20010000" % path("gdbdump.bin")], elf=M33_ELF)
    c.check(os.path.exists(path("gdbdump.bin")) and open(path("gdbdump.bin"), "rb").read() == big_mem,
            "the debugger reads 64 KiB in parts", out)

    # A debugger that pipelines 1,500 reads of 1 MiB and never reads the
    # replies; another keeps being answered, and the server's memory stays
    # within a generous bound of where it started.
    start_kib = rss_kib(srv.proc.pid)
    watch = RssWatch(srv.proc, start_kib + 64 * 1024)
    greedy = socket.socket()
    greedy.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    greedy.connect(("127.0.0.1", srv.port))
    count = 1500
    greedy.sendall(frame("m20000000,100000").encode() * count)
    raw.s.settimeout(10)
    answered = 0
    try:
        for _ in range(20):
            if raw.ask("m20000000,4") != "+" + frame(big_mem[:4].hex()):
                break
            answered += 1
            time.sleep(0.1)
    except OSError:
        pass
    time.sleep(2)   # the greedy one's replies have stopped by now
    watch.stop()
    c.check(answered == 20, "another debugger is answered meanwhile: %d of 20" % answered)
    c.check(not watch.over, "the server's memory stays bounded: %d KiB from %d KiB" % (watch.peak, start_kib))
    # Once it reads, it gets every reply.
    greedy.settimeout(30)
    replies = 0
    try:
        while replies < count:
            chunk = greedy.recv(1 << 16)
            if not chunk:
                break
            replies += chunk.count(b"#")
    except OSError:
        pass
    c.check(replies == count, "the greedy debugger gets all %d replies once it reads: %d" % (count, replies))
    greedy.close()
    raw.close()
    c.check(srv.finish() == 0, "ends after both", srv.lines)

# ---- the target description, judged by xmllint ------------------------------------

with Server("--cmm", m33_cmm, "--mode", "6120APLive", A5_ELF) as srv:
    raw = Raw(srv.port)
    reply = raw.ask("qXfer:features:read:target.xml:0,fff")
    doc = reply[3:-3]
    c.check(reply.startswith("+$l") and len(doc) == 2543, "description in one reply: %d bytes" % len(doc))
    lint = subprocess.run(["xmllint", "--noout", "-"], input=doc.encode(), capture_output=True)
    c.check(lint.returncode == 0, "xmllint accepts the description: " + lint.stderr.decode())
    parts = ""
    offset = 0
    while True:
        r = raw.ask("qXfer:features:read:target.xml:%x,200" % offset)
        parts += r[3:-3]
        offset += 0x200
        if r.startswith("+$l"):
            break
    c.check(parts == doc, "description in 512-byte parts equals the whole")
    out = gdb(srv.port, ["p $d31", "p/x $cpsr", "p/x $fpscr"])
    c.check(values(out) == ["0", 0, 0], "zero registers through the description", out)
    raw.close()
    srv.finish()

# ---- save areas of a blue-screen dump profile ------------------------------------

SETTINGS = """<bsdump>
  <profile name="6120DM"><cpu sw="6120CP" name="cp" elf="cp.elf" addr="0x20000400"/></profile>
  <profile name="5140FreeRTOS">
    <cpu sw="5140" name="xcpu" elf="x.elf" addr="0x20000500"/>
    <cpu sw="5140BCPU" name="bcpu" elf="b.elf" addr="0x20000600"/>
  </profile>
  <profile name="5190FreeRTOS"><cpu sw="5190BCPU" name="bcpu" elf="b.elf" addr="0x20000700"/></profile>
</bsdump>
"""


def install(folder, settings):
    os.makedirs(os.path.join(folder, "setting"))
    program = os.path.join(folder, "korvex")
    try:
        os.link(BUILT, program)
    except OSError:
        shutil.copy2(BUILT, program)
    if settings is not None:
        with open(os.path.join(folder, "setting", "bsdump.xml"), "w") as f:
            f.write(settings)
    return program


prog = install(path("prog"), SETTINGS)
bare = install(path("bare"), None)
im = rt.Image()
im.words(0x20000400, [0xC00 + i for i in range(20)])
im.words(0x20000500, [0x500 + i for i in range(38)])
im.words(0x20000600, [0x600 + i for i in range(42)])
im.words(0x20000700, [0x700 + i for i in range(42)])
save_cmm = im.save(T, "save")

MIPS_REGS = ["zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7",
             "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "t8", "t9", "k0", "k1", "gp", "sp", "s8", "ra",
             "sr", "lo", "hi", "bad", "cause", "pc"]
ROM = {"at": 0, "v0": 2, "v1": 3, "a0": 28, "a1": 4, "a2": 5, "a3": 6, "t0": 1, "t1": 7, "t2": 8, "t3": 9,
       "t4": 10, "t5": 11, "t6": 12, "t7": 13, "s0": 19, "s1": 20, "s2": 21, "s3": 22, "s4": 23, "s5": 24,
       "s6": 25, "s7": 26, "t8": 14, "t9": 15, "s8": 27, "ra": 16, "lo": 17, "hi": 18, "pc": 29}
cases = [
    ("5140Xcpu", [0x500 + i for i in range(38)]),
    ("5140Bcpu", [0x600 + i if i != 29 else 0x600 + 41 for i in range(38)]),
    ("5140XcpuRom", [0x500 + ROM[name] if name in ROM else 0 for name in MIPS_REGS]),
    ("5190Bcpu", [0x700 + i if i != 29 else 0x700 + 41 for i in range(38)]),
]
for mode, want in cases:
    with Server("--cmm", save_cmm, "--mode", mode, MIPS_ELF, program=prog) as srv:
        out = gdb(srv.port, ["p/x $" + r for r in MIPS_REGS], arch="mips", endian="little") if srv.port else ""
        c.check(values(out) == want, mode + ": save area registers", (srv.lines, out))
        c.check(srv.finish() == 0, mode + ": ends with the debugger", srv.lines)
with Server("--cmm", save_cmm, "--mode", "6120CP", A5_ELF, program=prog) as srv:
    raw = Raw(srv.port)
    c.check(raw.ask("p19") == "+" + frame("100c0000"), "6120CP: cpsr is register 25")
    # Register n at word n, word 25 cpsr: the server's own description says so.
    out = gdb(srv.port, ["p/x $r%d" % i for i in range(13)] + ["p/x $sp", "p/x $lr", "p/x $pc", "p/x $fill16",
                                                               "p/x $fill24", "p/x $cpsr"])
    c.check(values(out) == [0xC00 + i for i in range(16)] + [0, 0, 0xC10], "6120CP: save area registers", out)
    raw.close()
    srv.finish()
# A profile without the mode's cpu fails silently; no settings file names itself.
for program, mode, want in ((prog, "5190Xcpu", []),
                            (bare, "5140Xcpu", ["failed to open %s for read: "
                                                "no such file or directory" % os.path.join(path("bare"), "setting",
                                                                                            "bsdump.xml")])):
    with Server("--cmm", save_cmm, "--mode", mode, MIPS_ELF, program=program) as srv:
        c.check(srv.finish() == 255 and srv.lines == want, mode + ": start fails", srv.lines)

# ---- every mode: a whole debugger session -----------------------------------------

# Save areas whose pcs point into RAM, where the debugger reads instructions.
SESSION_SETTINGS = """<bsdump>
  <profile name="6120DM"><cpu sw="6120CP" name="cp" elf="cp.elf" addr="0x20000400"/></profile>
  <profile name="5140FreeRTOS">
    <cpu sw="5140" name="xcpu" elf="x.elf" addr="0x20000500"/>
    <cpu sw="5140BCPU" name="bcpu" elf="b.elf" addr="0x20000600"/>
  </profile>
  <profile name="5190FreeRTOS">
    <cpu sw="5190" name="xcpu" elf="x.elf" addr="0x20000700"/>
    <cpu sw="5190BCPU" name="bcpu" elf="b.elf" addr="0x20000800"/>
  </profile>
</bsdump>
"""
session_prog = install(path("session"), SESSION_SETTINGS)
CODE = 0x20000c00
sess = rt.Image()
sess.words(0x20000000, [0x11223344, 0x55667788])
sess.words(0x20000400, [0xC00 + i if i != 15 else CODE for i in range(20)])
for base in (0x20000500, 0x20000600, 0x20000700, 0x20000800):
    # Word 37 is the pc of a save area, word 29 the pc of a ROM save area.
    sess.words(base, [base + i if i not in (29, 37) else CODE for i in range(42)])
sess_cmm = sess.save(T, "sess")
A5_RTOS = {"cmm": a5_cmm, "elf": A5_ELF, "pc": code["crash_here"] + 2, "status": ("cpsr", 0x60000013),
           "threads": [1, 3, 5, 7, 9]}
M33_RTOS = {"cmm": m33_cmm, "elf": M33_ELF, "pc": code["crash_here"] + 2, "status": ("xpsr", 0x01000000),
            "threads": [1, 3, 5, 7, 9]}


def zero(status, elf=None):
    return {"cmm": sess_cmm, "elf": elf, "pc": 0, "status": (status, 0)}


def saved(status, base, elf=MIPS_ELF):
    return {"cmm": sess_cmm, "elf": elf, "pc": CODE, "status": (status, base + 32 if status == "sr" else 0)}


SESSIONS = {
    "6120AP": A5_RTOS,
    "6120CP": dict(saved("cpsr", 0), elf=None, status=("cpsr", 0xC10)),
    "6120APLive": zero("cpsr"),
    "6120CPLive": zero("cpsr"),
    "7120": M33_RTOS,
    "7120Live": {"cmm": sess_cmm, "elf": None, "pc": 15, "status": ("xpsr", 16)},
    "5140Xcpu": saved("sr", 0x20000500),
    "5140Bcpu": saved("sr", 0x20000600),
    "5140XcpuRom": dict(saved("sr", 0x20000500), status=("sr", 0)),
    "5140XcpuLive": zero("sr", MIPS_ELF),
    "5140BcpuLive": zero("sr", MIPS_ELF),
    "5190Xcpu": saved("sr", 0x20000700),
    "5190Bcpu": saved("sr", 0x20000800),
    "5190XcpuRom": dict(saved("sr", 0x20000700), status=("sr", 0)),
    "5190XcpuLive": zero("sr", MIPS_ELF),
    "5190BcpuLive": zero("sr", MIPS_ELF),
}
c.check(sorted(SESSIONS) == sorted(run("gdbserver", "--mode", "list").out.split("\n")[1].strip().split(", ")),
        "a session for every mode")


def thread_rows(text):
    """(current, gdb number, what, frame) of each info threads row."""
    return re.findall(r"^([* ]) (\d+)\s+(Thread \d+|Remote target)\b(.*)$", text, re.M)


def description_bits(raw):
    """The description the server offers, and the sum of its registers' sizes."""
    if "qXfer:features:read+" not in features(raw, "qSupported:multiprocess+;xmlRegisters=arm"):
        return None, 0
    reply = raw.ask("qXfer:features:read:target.xml:0,ffff")
    doc = reply[3:-3]
    return doc, sum(int(b) for b in re.findall(r'<reg [^>]*bitsize="(\d+)"', doc))


for mode, want in SESSIONS.items():
    mips = want["status"][0] == "sr"
    with Server("-d", "d", "--cmm", want["cmm"], "--mode", mode, want["elf"] or A5_ELF, program=session_prog) as srv:
        if not c.check(srv.port, mode + ": starts", srv.lines):
            continue
        # A raw client stays connected meanwhile: the register block beside its description.
        raw = Raw(srv.port)
        doc, bits = description_bits(raw)
        block = raw.ask("g")[2:-3]
        if mips:
            c.check(doc is None and len(block) == 2 * 152, mode + ": no description, the debugger's MIPS layout")
        else:
            lint = subprocess.run(["xmllint", "--noout", "-"], input=doc.encode(), capture_output=True) \
                if doc else None
            c.check(doc and lint.returncode == 0 and bits == 8 * len(block) // 2,
                    mode + ": the description covers the block bit for bit (%d bits, %d bytes)"
                    % (bits, len(block) // 2), doc)
        status, status_value = want["status"]
        out = gdb(srv.port, ["info registers", "p/x $pc", "p/x $" + status, "x/2wx 0x20000000", "info threads",
                             "continue", "info threads", "stepi", "p/x $pc", "detach"],
                  elf=want["elf"], arch="mips" if mips else None, endian="little" if mips else None)
        raw.close()
        # info registers lists pc and the status register (MIPS: in a row of names).
        shown = re.search(r"^\s+sr\s+lo\s+hi\s+bad\s+cause\s+pc\s*$", out, re.M) if mips else \
            re.search(r"^pc\s+0x", out, re.M) and re.search(r"^%s\s+0x" % status, out, re.M)
        c.check(shown and values(out)[:2] == [want["pc"], status_value], mode + ": pc and %s" % status, out)
        c.check("Could not fetch register" not in out, mode + ": every register the debugger asks for is answered",
                out)
        with open(want["cmm"][:-4] + ".bin", "rb") as f:
            words = struct.unpack("<2I", f.read(8))
        c.check("0x20000000:\t0x%08x\t0x%08x" % words in out, mode + ": memory read", out)
        parts = out.split("received signal SIGTRAP")
        before = thread_rows(parts[0])
        after = thread_rows(parts[-1])
        if "threads" in want:
            ids = [int(r[2].split()[1]) for r in before]
            c.check(ids == want["threads"] and [r[:3] for r in before if r[0] == "*"] == [("*", "2", "Thread 3")],
                    mode + ": threads", out)
        else:
            c.check(len(before) == 1 and before[0][0] == "*", mode + ": one thread", out)
        c.check(len(parts) == 2 and after == before, mode + ": continue answered, the same thread stopped", out)
        c.check(values(out)[2:] == [want["pc"]], mode + ": step answered, the target stays", out)
        c.check("[Inferior 1 (Remote target) detached]" in out, mode + ": detached", out)
        c.check(srv.finish() == 0, mode + ": ends after the debugger", srv.lines)
        # Each resume (MIPS steps by a breakpoint and continue) got the stop reply.
        resumes = [i for i, line in enumerate(srv.lines) if re.match(r"-> \$(c|s|vCont;[cs])[^#]*#", line)]
        stop = "T05thread:3;" if "threads" in want else "T05"
        c.check(resumes and all(srv.lines[i + 2] == "<- " + frame(stop) for i in resumes),
                mode + ": every resume answered " + stop, [srv.lines[i:i + 3] for i in resumes])

# ---- a live target: the simulated target on a pty ---------------------------------

with open(path("live.bin"), "wb") as f:
    f.write(bytes(range(256)) * 4)
with FakeTarget("uart", loads=[(0x20000000, path("live.bin"))]) as target:
    with Server("--uart", target.pty + ",921600", "--mode", "7120Live", M33_ELF) as srv:
        out = gdb(srv.port, ["p/x $r5", "p/x $fpscr", "x/4wx 0x20000010", "set {int}0x20000020 = 0xcafef00d"],
                  elf=M33_ELF)
        c.check(values(out) == [5, 49], "live: register pattern", out)
        c.check("0x20000010:\t0x13121110\t0x17161514\t0x1b1a1918\t0x1f1e1d1c" in out, "live: target memory", out)
        c.check(srv.finish() == 0, "live: ends with the debugger", srv.lines)
        c.check(target.peek(0x20000020, 4) == bytes.fromhex("0df0feca"), "live: the write reached the target")

# ---- --launch: a recording debugger on PATH ----------------------------------------

bindir = path("bin")
os.makedirs(bindir)
record = path("launched.json")
fake_gdb = os.path.join(bindir, "fakegdb")
with open(fake_gdb, "w") as f:
    f.write("""#!/usr/bin/python3
import json, os, sys
with open(%r, "w") as f:
    json.dump({"argv": sys.argv[1:], "pid": os.getpid()}, f)
out = os.open(%r, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
os.dup2(out, 1)
os.dup2(out, 2)
os.execvp("gdb-multiarch", ["gdb-multiarch", "-nx", "-batch"] + sys.argv[1:] + ["-ex", "p/x $pc"])
""" % (record, path("launched.out")))
os.chmod(fake_gdb, os.stat(fake_gdb).st_mode | stat.S_IXUSR)
shutil.copy(M33_ELF, path("fw.elf"))
env = {"PATH": bindir + os.pathsep + os.environ.get("PATH", "")}
with Server("--cmm", m33_cmm, "--mode", "7120", "--launch", "fakegdb", "fw.elf", env=env, cwd=T) as srv:
    rc = srv.finish()
    launched = json.load(open(record)) if os.path.exists(record) else {}
    c.check(launched.get("argv") == ["-ex", "target remote 127.0.0.1:%d" % srv.port, "fw.elf"],
            "launch: the debugger's arguments", launched)
    if launched.get("pid"):
        try:
            os.kill(launched["pid"], 9)   # it has normally ended by now
        except ProcessLookupError:
            pass
    c.check(rc == 0, "launch: the command ends with the launched debugger", srv.lines)
    c.check(os.path.exists(path("launched.out")) and "$1 = 0x%x" % (code["crash_here"] + 2)
            in open(path("launched.out")).read(), "launch: the debugger was served")

# ---- the command's own answers and failures ----------------------------------------

r = run("gdbserver", "--mode", "list")
c.check(r.rc == 0 and r.out == "supported modes:\n  6120AP, 6120CP, 6120APLive, 6120CPLive, 7120, 7120Live, "
        "5140Xcpu, 5140Bcpu, 5140XcpuRom, 5140XcpuLive, 5140BcpuLive, 5190Xcpu, 5190Bcpu, 5190XcpuRom, "
        "5190XcpuLive, 5190BcpuLive\n", "mode list", r)
r = run("gdbserver", "--help")
c.check(r.rc == 0 and "gdb server\n\nThis is the gdb server. Optionally, it can launch gdb. To launch gdb\nmanually:\n"
        "    gdb -ex \"target remote <host>:<port>\" <elf>\n" in r.out, "help text", r)
# What is wrong with --mode comes first; mode names are case-sensitive.
for args, why in (((M33_ELF,), "missing option --mode"),
                  (("--mode", "6120ap", M33_ELF), "invalid --mode 6120ap, a name that --mode list shows expected"),
                  (("--mode", "", M33_ELF), "invalid --mode , a name that --mode list shows expected")):
    r = run("gdbserver", *args)
    c.check(r.rc == 255 and r.out == why + "\ninvalid gdb server mode\n", "invalid mode %r before any link" % (args,),
            r)
for args in ((), (M33_ELF, "extra")):
    r = run("gdbserver", "--mode", "7120", *args)
    c.check(r.rc == 255 and r.out.startswith("gdbserver takes 1 argument, %d given\nUsage:" % len(args)),
            "positional count %r" % (args,), r)
r = run("gdbserver", "--mode", "7120", M33_ELF)
c.check(r.rc == 255 and r.out == "no link given: one of --uart, --debuguart, --debughost, --diagport, "
        "--channelserver, --brelink, --cmm, or KORVEX_DEVICE=type:value\n"
        "unknown channel type\nfailed to create device channel\n", "no link", r)
for value in ("pxCurrentTCB", "a=1=2"):
    r = run("gdbserver", "--cmm", m33_cmm, "--mode", "7120", "--symbol", "x=1", "--symbol", value, M33_ELF)
    c.check(r.rc == 255 and r.out == "invalid --symbol %s, sym=value expected\ninvalid symbol option: %s\n"
            % (value, value), "symbol " + value, r)
# A value that is no number is refused, before any link, rather than taken as 0.
for value, why in (("a=", "a number expected"), ("a=0x2000z", "a number expected"),
                   ("a=0x100000000", "a 32-bit number expected")):
    r = run("gdbserver", "--mode", "7120", "--symbol", value, M33_ELF)
    c.check(r.rc == 255 and r.out == "invalid symbol value %s, %s\ninvalid symbol option: %s\n"
            % (value.split("=")[1], why, value), "symbol " + value, r)
r = run("gdbserver", "--cmm", m33_cmm, "--mode", "7120", "--listen", "nohost:1", M33_ELF)
c.check(r.rc == 255 and r.out == "invalid --listen nohost:1, an IP address before the port expected\n",
        "listen address", r)
r = run("gdbserver", "--cmm", m33_cmm, "--mode", "7120", "--listen", str(korvex_test.free_port()), "--launch",
        path("no-such-gdb"), M33_ELF)
c.check(r.rc == 255 and r.out.endswith("failed to launch gdb\n"), "launch failure", r)
r = run("gdbserver", "--cmm", m33_cmm, "--mode", "7120", path("missing.elf"))
c.check(r.rc == 255 and r.out == "failed to open %s for read: "
                                 "no such file or directory\n" % path("missing.elf"), "missing ELF file", r)
with Server("--cmm", m33_cmm, "--mode", "7120", "--symbol", "__blue_screen_end=0", M33_ELF) as srv:
    # The crash frame is read below address 0, where the offline image holds
    # only its fill bytes.
    raw = Raw(srv.port) if srv.port else None
    c.check(raw and raw.ask("pf") == "+" + frame("eeeeeeee"), "symbol value 0 is address 0", srv.lines)
    if raw:
        raw.close()
    srv.finish()

# --listen: a port from 1 to 65535, alone or after a host; refused before any link is opened.
for value in ("70000", "65536", "0", "abc", "", "-1", "80x", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:99999"):
    r = run("gdbserver", "--mode", "7120", "--listen", value, M33_ELF)
    c.check(r.rc == 255 and r.out == "invalid --listen %s, a port from 1 to 65535 expected\n" % value,
            "listen %r refused" % value, r)


def listeners(port):
    """Local addresses listening on the port, from the kernel's socket tables."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        if not os.path.exists(table):
            continue
        with open(table) as f:
            for line in f.readlines()[1:]:
                local, state = line.split()[1], line.split()[3]
                address, p = local.split(":")
                if state == "0A" and int(p, 16) == port:
                    found.append(address)
    return found


# A port alone listens on 127.0.0.1 only; a host opens that address.
with Server("--cmm", m33_cmm, "--mode", "7120Live", M33_ELF) as srv:
    c.check(srv.port and listeners(srv.port) == ["0100007F"], "the loopback address by default",
            (srv.lines, listeners(srv.port or 0)))
    raw = Raw(srv.port)
    c.check(raw.ask("p7") == "+" + frame("07000000"), "served on the loopback address")
    raw.close()
    c.check(srv.finish() == 0, "loopback: ends with the debugger", srv.lines)
port = korvex_test.free_port()
proc = subprocess.Popen([BUILT, "gdbserver", "--cmm", m33_cmm, "--mode", "7120Live", "--listen",
                         "127.0.0.1:%d" % port, M33_ELF], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
try:
    line = proc.stdout.readline().decode()
    c.check(line == "listening on 127.0.0.1:%d\n" % port, "listening on the given host", line)
    raw = Raw(port)
    c.check(raw.ask("p7") == "+" + frame("07000000"), "served on the given host")
    raw.close()
    proc.communicate(timeout=60)
    c.check(proc.returncode == 0, "given host: ends with the debugger")
finally:
    if proc.poll() is None:
        proc.kill()
        proc.communicate()

# A port in use: the port and the system's reason.
holder = socket.socket()
holder.bind(("127.0.0.1", 0))
holder.listen(1)
taken = holder.getsockname()[1]
r = run("gdbserver", "--cmm", m33_cmm, "--mode", "7120Live", "--listen", str(taken), M33_ELF)
holder.close()
c.check(r.rc == 255 and re.fullmatch(r"failed to listen on 127\.0\.0\.1:%d, .*address.*in use\n" % taken, r.out),
        "port in use", r)
r = run("gdbserver", "--help")
help_words = r"--listen <listen> listen TCP socket port, on the loopback address only; HOST:PORT listens on that " \
    r"address instead \(0\.0\.0\.0:26331 opens the target to the network\)"
c.check(re.search(help_words.replace(" ", r"\s+"), r.out),
        "the help says where the server listens", r)

c.finish()
