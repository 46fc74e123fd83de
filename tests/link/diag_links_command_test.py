#!/usr/bin/python3
"""memdump and memwrite end to end over --diagport, --channelserver and
--brelink (and the same words of KORVEX_DEVICE) against the simulated peers,
the dumps compared with cmp."""
import json
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import korvex_test  # noqa: E402

FAKE = os.path.join(korvex_test.SOURCE_DIR, "tests", "fakes", "fake_target.py")
BASE = 0x80000000


class Peer:
    def __init__(self, frontend, image, *extra):
        self.proc = subprocess.Popen(["/usr/bin/python3", FAKE, frontend, "--load", "0x%x:%s" % (BASE, image)]
                                     + list(extra), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        words = self.proc.stdout.readline().split()
        if words[0] == "pty":
            self.value = words[1] + ",921600"
        else:
            self.value = "%s:%s" % (words[1], words[2])  # 127.0.0.1:port

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().strip()
        if not answer.startswith("ok"):
            raise RuntimeError("%s: %s" % (line, answer))
        return answer[3:]

    def requests(self):
        return json.loads(self.command("stats"))["requests"]

    def close(self):
        self.proc.terminate()  # by its own process id
        self.proc.wait(30)


def cmp(a, b):
    return subprocess.run(["cmp", a, b], capture_output=True).returncode == 0


c = korvex_test.Checker()
groups = korvex_test.Groups()


def memory_image():
    """The peer's memory, written to the group's folder: (bytes, path)."""
    rnd = random.Random(5)
    memory = bytes(rnd.getrandbits(8) for _ in range(0x12000))
    # Plenty of the bytes that the links frame or escape.
    memory = bytes(b if i % 5 else (0x7E, 0x7D, 0xBB, 0xAD)[i // 5 % 4] for i, b in enumerate(memory))
    image = groups.path("memory.bin")
    with open(image, "wb") as f:
        f.write(memory)
    return memory, image


def link_group(option, frontend):
    @groups(option)
    def check_link():
        memory, image = memory_image()
        peer = Peer(frontend, image)
        try:
            for offset, size, how in ((0, 0x12000, "option"), (0x104, 0x1004, "option"),
                                      (0x804, 5000, "environment")):
                out = groups.path("%s-%x.bin" % (option, offset))
                ref = groups.path("ref-%x-%x.bin" % (offset, size))
                with open(ref, "wb") as f:
                    f.write(memory[offset:offset + size])
                args = ["memdump", "0x%x" % (BASE + offset), "0x%x" % size, out]
                if how == "option":
                    r = korvex_test.run(args[0], "--" + option, peer.value, *args[1:])
                else:
                    r = korvex_test.run(*args, env={"KORVEX_DEVICE": "%s:%s" % (option, peer.value)})
                what = "%s memdump %x+%x by %s" % (option, offset, size, how)
                c.check(r.rc == 0, what, r)
                c.check(os.path.exists(out) and cmp(out, ref), what + ": dump differs", r)

            # Every width, with bytes the links escape; the last write of
            # each run must reach the peer before the process ends.
            for width, address, value, expect in (("w8", 0x10, "0x7e", "7e"),
                                                  ("w16", 0x22, "0x7d7e", "7e7d"),
                                                  ("w32", 0x34, "0xBBAD7E7D", "7d7eadbb")):
                r = korvex_test.run("memwrite", "--" + option, peer.value, width, "0x%x" % (BASE + address),
                                    value)
                c.check(r.rc == 0 and "write ok" in r.out, "%s memwrite %s" % (option, width), r)
                got = peer.command("peek %d %d" % (BASE + address, len(expect) // 2))
                c.check(got == expect, "%s memwrite %s wrote %s" % (option, width, got))

            # A dump from a silent peer fails with the command's message.
            peer.command("silence on")
            out = groups.path("silent.bin")
            r = korvex_test.run("memdump", "--" + option, peer.value, "0x%x" % BASE, "16", out, timeout=120)
            c.check(r.rc == 255 and "failed to dump memory" in r.out and not os.path.exists(out),
                    option + " silent peer", r)
        finally:
            peer.close()


for entry in (("diagport", "diag"), ("channelserver", "chanserver"), ("brelink", "brelink")):
    link_group(*entry)


@groups("no-link")
def no_link():
    """Values that name no link."""
    for option, value in (("diagport", "/dev/null-korvex-none"), ("diagport", "COM7"),
                          ("channelserver", "127.0.0.1:1"), ("brelink", "127.0.0.1:1")):
        r = korvex_test.run("memdump", "--" + option, value, "0x0", "4", groups.path("x.bin"))
        c.check(r.rc == 255 and "unknown channel type" in r.out and "failed to create device channel" in r.out,
                "%s %s gives no link" % (option, value), r)
    r = korvex_test.run("memdump", "--diagport", "/dev/null-korvex-none,115200", "0x0", "4", groups.path("x.bin"))
    c.check("failed to open port: /dev/null-korvex-none" in r.out, "diag port that does not open", r)


groups.main(c)
