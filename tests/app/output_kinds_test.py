"""Outputs of every kind, through a handful of commands.

A new or regular output is written through a temporary file and renamed into
place (a hard link to the old file keeps the old bytes; a symbolic link to a
regular file keeps pointing at the replaced target). An existing output that
is not a regular file is written into and stays what it was: a character
device, a FIFO, a socket, the process's own standard output or descriptor
(/dev/stdout, /proc/self/fd/N), where earlier lines are kept. A device that
refuses the bytes (/dev/full) fails the command with its write message.
Each command is a group of its own (see korvex_test.Groups)."""
import os
import socket
import stat
import subprocess
import sys
import threading
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import korvex_test  # noqa: E402

CHIP_XML = os.path.join(HERE, "..", "hwdesc", "fixtures", "chip.xml")
OUT = object()  # stands for the output path in a command line


def pem(data):
    return data.startswith(b"-----BEGIN ") and data.endswith(b"-----\n")


def same_xml(a, b):
    # The attributes of an element come in no fixed order.
    return ET.canonicalize(a.decode()) == ET.canonicalize(b.decode())


# Command, its arguments with OUT, the last lines it prints when the output
# can't be written ({out} is the path), how two outputs compare (bytes, or
# for the random keys their shape), and whether an existing regular file is
# replaced (a private key file never is: it could not be made again).
# Every failure names its cause.
COMMANDS = (
    ("bin2lod", ["bin2lod", "--base", "0x80000000", "{bin}", OUT],
     "failed to write {out}: no space left on device\nfailed to store lod file\n", None, True),
    ("lod2bin", ["lod2bin", "{a_lod}", OUT], "failed to write {out}: no space left on device\n", None, True),
    ("lzmare2", ["lzmare2", "{bin}", OUT], "failed to write {out}: no space left on device\n", None, True),
    ("fotacreate1", ["fotacreate1", "{a_lod}", "{b_lod}", OUT], "failed to write {out}: no space left on device\n",
     None, True),
    ("hwsvdgen", ["hwsvdgen", CHIP_XML, OUT],
     "failed to write {out}: no space left on device\nfailed to generate SVD\n", same_xml, True),
    # A key pair is one set of outputs.
    ("skeygen", ["skeygen", "--type", "ec", OUT, "{pub}"],
     "failed to write {out}: no space left on device\nfailed to generate ec key pair\n",
     lambda a, b: pem(a) and pem(b), False),
)


class Reader(threading.Thread):
    """Reads a FIFO, or one connection of a listening socket, to its end."""

    def __init__(self, path=None, server=None):
        super().__init__(daemon=True)
        self.path, self.server, self.data = path, server, None

    def run(self):
        if self.server is not None:
            conn, _ = self.server.accept()
            with conn:
                self.data = b"".join(iter(lambda: conn.recv(65536), b""))
        else:
            with open(self.path, "rb") as f:
                self.data = f.read()


class OutputKindsTest(korvex_test.TempDirTest):
    commands = COMMANDS  # the group's command

    def setUp(self):
        super().setUp()
        data = bytes(range(256)) * 32
        self.inputs = {"bin": self.write("in.bin", data), "pub": self.path("pub.pem")}
        changed = bytearray(data)
        changed[100:104] = b"WXYZ"
        for name, content in (("a", data), ("b", bytes(changed))):
            raw = self.write(name + ".bin", content)
            self.inputs[name + "_lod"] = self.path(name + ".lod")
            self.assertEqual(korvex_test.run("bin2lod", "--base", "0x80000000", raw, self.path(name + ".lod")).rc, 0)

    def cmdline(self, args, out, quiet=True):
        """The command's words with OUT given; "-d e" keeps only errors, so that
        standard output holds nothing but the output."""
        level = ["-d", "e"] if quiet else []
        # skeygen's public key file is an output too, refused when it exists.
        if os.path.exists(self.inputs["pub"]):
            os.remove(self.inputs["pub"])
        return [args[0]] + level + [out if a is OUT else a.format(**self.inputs) for a in args[1:]]

    def run_cmd(self, args, out, quiet=True):
        return korvex_test.run(*self.cmdline(args, out, quiet), timeout=60)

    def reference(self, word, args):
        out = self.path(word + ".reference")
        r = self.run_cmd(args, out)
        self.assertEqual(r.rc, 0, r)
        with open(out, "rb") as f:
            return f.read()

    def assert_same(self, got, want, compare):
        if compare:
            self.assertTrue(compare(got, want), got[:80])
        else:
            self.assertEqual(got, want)

    def assert_write_fails(self, args, out, last_lines):
        r = self.run_cmd(args, out, quiet=False)
        self.assertEqual(r.rc, 255, r)
        # Whole lines at the end: a command may say more before them.
        self.assertTrue(("\n" + r.out).endswith("\n" + last_lines.format(out=out)), r)

    def test_each_command_each_output_kind(self):
        for word, args, write_failure, compare, replaces in self.commands:
            want = self.reference(word, args)

            with self.subTest(word, kind="new file"):
                out = self.path(word + ".new")
                self.assertEqual(self.run_cmd(args, out).rc, 0)
                self.assert_same(self.read(word + ".new"), want, compare)

            with self.subTest(word, kind="regular file, hard link keeps the old bytes"):
                out = self.write(word + ".old", b"old bytes")
                os.link(out, self.path(word + ".hard"))
                self.assertEqual(self.run_cmd(args, out).rc, 0 if replaces else 255)
                if replaces:
                    self.assert_same(self.read(word + ".old"), want, compare)
                else:
                    self.assertEqual(self.read(word + ".old"), b"old bytes")
                self.assertEqual(self.read(word + ".hard"), b"old bytes")

            with self.subTest(word, kind="symbolic link to a regular file"):
                target = self.write(word + ".target", b"old bytes")
                link = self.path(word + ".link")
                os.symlink(target, link)
                self.assertEqual(self.run_cmd(args, link).rc, 0 if replaces else 255)
                self.assertTrue(os.path.islink(link))
                if replaces:
                    self.assert_same(self.read(word + ".target"), want, compare)
                else:
                    self.assertEqual(self.read(word + ".target"), b"old bytes")

            with self.subTest(word, kind="FIFO"):
                fifo = self.path(word + ".fifo")
                os.mkfifo(fifo)
                reader = Reader(path=fifo)
                reader.start()
                r = self.run_cmd(args, fifo)
                reader.join(30)
                self.assertEqual(r.rc, 0, r)
                self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
                self.assert_same(reader.data, want, compare)

            with self.subTest(word, kind="socket"):
                path = self.path(word + ".sock")
                server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                with server:
                    server.bind(path)
                    server.listen(1)
                    reader = Reader(server=server)
                    reader.start()
                    r = self.run_cmd(args, path)
                    reader.join(30)
                self.assertEqual(r.rc, 0, r)
                self.assertTrue(stat.S_ISSOCK(os.lstat(path).st_mode))
                self.assert_same(reader.data, want, compare)

            with self.subTest(word, kind="pipe on standard output"):
                p = subprocess.run([korvex_test.KORVEX] + self.cmdline(args, "/dev/stdout"), capture_output=True,
                                   timeout=60)
                self.assertEqual((p.returncode, p.stderr), (0, b""))
                self.assert_same(p.stdout, want, compare)

            with self.subTest(word, kind="standard output redirected to a file keeps earlier lines"):
                path = self.path(word + ".stdout")
                with open(path, "wb") as f:
                    f.write(b"earlier line\n")
                    f.flush()
                    p = subprocess.run([korvex_test.KORVEX] + self.cmdline(args, "/dev/stdout"), stdout=f, timeout=60)
                self.assertEqual(p.returncode, 0)
                got = self.read(word + ".stdout")
                self.assertTrue(got.startswith(b"earlier line\n"), got[:40])
                self.assert_same(got[len(b"earlier line\n"):], want, compare)

            with self.subTest(word, kind="/proc/self/fd/N of a pipe"):
                rfd, wfd = os.pipe()
                fd_path = "/proc/self/fd/%d" % wfd
                with os.fdopen(rfd, "rb") as rf:
                    proc = subprocess.Popen([korvex_test.KORVEX] + self.cmdline(args, fd_path), pass_fds=(wfd,),
                                            stdout=subprocess.PIPE)
                    os.close(wfd)
                    got = rf.read()
                    proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, 0)
                self.assert_same(got, want, compare)

    def test_devices(self):
        nodes = self.make_nodes()
        for word, args, write_failure, _, _ in self.commands:
            node_ok = False
            if nodes:
                with self.subTest(word, node="null made here"):
                    r = self.run_cmd(args, nodes["null"])
                    self.assertEqual(r.rc, 0, r)
                    st = os.lstat(nodes["null"])
                    self.assertTrue(stat.S_ISCHR(st.st_mode) and st.st_rdev == os.makedev(1, 3))
                    self.assertEqual(stat.S_IMODE(st.st_mode), 0o666, "the node's mode is not touched")
                with self.subTest(word, node="full made here"):
                    self.assert_write_fails(args, nodes["full"], write_failure)
                    st = os.lstat(nodes["full"])
                    self.assertTrue(stat.S_ISCHR(st.st_mode) and st.st_rdev == os.makedev(1, 7))
                    node_ok = True
            # A fault here would rename a file over the system's /dev/full
            # wherever /dev is writable: try it only once the node made here
            # showed that the command writes into a device.
            with self.subTest(word, node="/dev/full"):
                if not node_ok and os.access("/dev", os.W_OK):
                    self.skipTest("no node of our own to try first")
                if not stat.S_ISCHR(os.stat("/dev/full").st_mode):
                    self.skipTest("/dev/full is not a device on this machine")
                self.assert_write_fails(args, "/dev/full", write_failure)
                self.assertTrue(stat.S_ISCHR(os.stat("/dev/full").st_mode))
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith(".")), [], "no temporary file left")

    def make_nodes(self):
        """Character devices null and full in the test's folder, or None where
        mknod is refused."""
        nodes = {}
        for name, minor in (("null", 3), ("full", 7)):
            nodes[name] = self.path(name)
            try:
                os.mknod(nodes[name], 0o666 | stat.S_IFCHR, os.makedev(1, minor))
            except PermissionError:
                return None
            os.chmod(nodes[name], 0o666)
        return nodes


c = korvex_test.Checker()
groups = korvex_test.Groups()


def command_group(word):
    @groups(word)
    def every_kind():
        OutputKindsTest.commands = [cmd for cmd in COMMANDS if cmd[0] == word]
        tests = unittest.defaultTestLoader.loadTestsFromTestCase(OutputKindsTest)
        result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(tests)
        c.check(result.testsRun == 2 and result.wasSuccessful(), word + ": every output kind")


for command in COMMANDS:
    command_group(command[0])
groups.main(c)
