#!/usr/bin/python3
"""Drives the download bridge through its line protocol.

Each session copies the bridge into a fresh folder, places the fake vendor
libraries (libaboot.so, libIFL_SWD.so, libWtptpDownLoad.so) beside it, on
LD_LIBRARY_PATH or in the working directory, writes request lines to its
standard input and reads the framed replies from its standard error byte by
byte. The fakes append every vendor call to a log, so the tests see which
calls the bridge made and how often.

The bridge is a 32-bit x86 program; where the kernel cannot run one it runs
under qemu-i386.
"""

import argparse
import errno
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

ARGS = None
LAUNCHER = []
# Only a guard against a hung bridge; no assertion depends on speed.
WATCHDOG_SECONDS = 120

LIBS = ("aboot", "IFL_SWD", "WtptpDownLoad")


def lib_file(name):
    return "lib%s.so" % name


def hexarg(data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    return data.hex().encode()


def wide_hex(text):
    return text.encode("utf-16-le").hex()


def find_launcher(program):
    try:
        subprocess.run([program], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=WATCHDOG_SECONDS, check=True)
        return []
    except OSError as e:
        if e.errno != errno.ENOEXEC:
            raise
    qemu = shutil.which("qemu-i386")
    if not qemu:
        raise RuntimeError("this kernel cannot run 32-bit programs and qemu-i386 is missing")
    return [qemu]


class FrameReader(threading.Thread):
    """Splits the error stream into frames: 0xFF tag 0xFC value (0xFD value)* 0xFE LF."""

    def __init__(self, stream, frames):
        super().__init__(daemon=True)
        self.fd = stream.fileno()
        self.frames = frames

    def run(self):
        raw = bytearray()
        while True:
            b = os.read(self.fd, 1)
            if not b:
                if raw:
                    self.frames.put(("garbage", bytes(raw)))
                self.frames.put(("eof",))
                return
            raw += b
            if b != b"\n":
                continue
            frame = bytes(raw)
            raw = bytearray()
            parsed = self.parse(frame)
            self.frames.put(parsed if parsed else ("garbage", frame))

    @staticmethod
    def parse(frame):
        if len(frame) < 4 or frame[0] != 0xFF or frame[-2:] != b"\xfe\n":
            return None
        body = frame[1:-2]
        if 0xFC not in body:
            return None
        tag, _, rest = body.partition(b"\xfc")
        if any(c in (0xFF, 0xFC, 0xFE) for c in rest) or not tag.isalpha():
            return None
        return ("frame", tag.decode(), rest.split(b"\xfd"), frame)


class Session:
    """One bridge process with its own folder, call log and fake switches."""

    def __init__(self, test, libs=LIBS, place="beside", fakes=None, env=None):
        self.test = test
        self.root = tempfile.mkdtemp(prefix="download-test-")
        test.addCleanup(shutil.rmtree, self.root, True)
        bindir = os.path.join(self.root, "bin")
        self.workdir = os.path.join(self.root, "work")
        libdir = {"beside": bindir, "path": os.path.join(self.root, "lib"), "cwd": self.workdir}[place]
        for d in (bindir, self.workdir, libdir):
            os.makedirs(d, exist_ok=True)
        self.program = os.path.join(bindir, "download")
        shutil.copy2(ARGS.program, self.program)
        for name in libs:
            shutil.copy2(os.path.join(fakes or ARGS.fakes, lib_file(name)), libdir)

        self.log = os.path.join(self.root, "calls.log")
        self.fail_file = os.path.join(self.root, "fail")
        self.release_file = os.path.join(self.root, "release")
        environment = {k: v for k, v in os.environ.items()
                       if k != "LD_LIBRARY_PATH" and not k.startswith("FAKE_")}
        environment.update(FAKE_VENDOR_LOG=self.log, FAKE_VENDOR_FAIL=self.fail_file,
                           FAKE_ABOOT_RELEASE=self.release_file)
        if place == "path":
            environment["LD_LIBRARY_PATH"] = libdir
        environment.update(env or {})

        self.frames = queue.Queue()
        self.infos = []
        self.seen_calls = 0
        self.proc = subprocess.Popen(LAUNCHER + [self.program], stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     cwd=self.workdir, env=environment)
        test.addCleanup(self.close)
        FrameReader(self.proc.stderr, self.frames).start()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass

    # -- talking ------------------------------------------------------------

    def send(self, line, newline=b"\n"):
        if isinstance(line, str):
            line = line.encode()
        self.proc.stdin.write(line + newline)
        self.proc.stdin.flush()

    def next_frame(self):
        try:
            item = self.frames.get(timeout=WATCHDOG_SECONDS)
        except queue.Empty:
            self.test.fail("the bridge did not answer")
        if item[0] == "garbage":
            self.test.fail("malformed reply line %r" % (item[1],))
        if item[0] == "eof":
            self.test.fail("the bridge closed its error stream (exit %r)" % self.proc.poll())
        return item

    def reply(self):
        """The next result or error reply; info lines before it are kept."""
        while True:
            _, tag, values, raw = self.next_frame()
            if tag == "info":
                self.infos.append(values)
                continue
            return (tag, values)

    def request(self, line):
        self.send(line)
        return self.reply()

    def result(self, line):
        tag, values = self.request(line)
        self.test.assertEqual(tag, "result", "reply to %r" % (line,))
        return [int(v) for v in values]

    def check(self, line, *expected):
        self.test.assertEqual(self.result(line), list(expected), "reply to %r" % (line,))

    def check_error(self, line):
        self.test.assertEqual(self.request(line), ("error", [b"3"]), "reply to %r" % (line,))

    def wait_info(self, message):
        while not any(info[1] == message for info in self.infos):
            _, tag, values, raw = self.next_frame()
            self.test.assertEqual(tag, "info", "unexpected reply while waiting for %r" % message)
            self.infos.append(values)

    def end(self, line=None):
        """Sends `line` (or closes the input) and expects exit code 0 with no
        further reply."""
        if line is not None:
            self.send(line)
        self.proc.stdin.close()
        self.test.assertEqual(self.proc.wait(timeout=WATCHDOG_SECONDS), 0)
        while True:
            item = self.frames.get(timeout=WATCHDOG_SECONDS)
            if item[0] == "eof":
                return
            self.test.assertEqual(item[0], "frame", "malformed line %r" % (item[1],))
            self.test.assertEqual(item[1], "info", "reply after the end: %r" % (item[3],))

    # -- fakes --------------------------------------------------------------

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    def new_calls(self):
        """The calls logged since the last look."""
        calls = self.calls()
        fresh = calls[self.seen_calls:]
        self.seen_calls = len(calls)
        return fresh

    def fail_calls(self, *names):
        with open(self.fail_file, "w") as f:
            f.write("".join(n + "\n" for n in names))

    def release(self, on):
        if on:
            open(self.release_file, "w").close()
        elif os.path.exists(self.release_file):
            os.remove(self.release_file)


STATUS_IDLE = ("result", [b"0", b"0"])
ERROR = ("error", [b"3"])


class RequestSyntaxTest(unittest.TestCase):
    """Line syntax, number forms and framing, seen through requests 1 and 7."""

    def test_status_reply_bytes(self):
        s = Session(self, libs=())
        s.send("1")
        _, tag, values, raw = s.next_frame()
        self.assertEqual(raw, b"\xffresult\xfc0\xfd0\xfe\n")
        s.send("7")
        _, tag, values, raw = s.next_frame()
        self.assertEqual(raw, b"\xffresult\xfc0\xfe\n")
        s.end()

    def test_request_number_forms(self):
        s = Session(self, libs=())
        cases = [
            (b"1", STATUS_IDLE),
            (b"   1", STATUS_IDLE),          # spaces before a field are skipped
            (b"1 ", ERROR),                  # ... but trailing ones belong to it
            (b"\t1", ERROR),                 # only 0x20 counts as a space
            (b"01", STATUS_IDLE),
            (b"0x1", STATUS_IDLE),
            (b"0X1", STATUS_IDLE),
            (b"0x00000001", STATUS_IDLE),
            (b"0x000000001", ERROR),         # more than 8 hex digits
            (b"0x1g", ERROR),
            (b"1a", ERROR),
            (b"-1", ERROR),
            (b"+1", ERROR),
            (b"9", ERROR),
            (b"0x9", ERROR),
            (b"4294967297", ERROR),          # beyond 32 bits, not wrapped to 1
            (b"99999999999999999999999999999", ERROR),
            (b'"1"', STATUS_IDLE),
            (b'" 1"', ERROR),
            (b'"1"   ', STATUS_IDLE),
            (b'"1"x', ERROR),
            (b'"1" "2"', ERROR),
            (b'"1', ERROR),                  # no closing quote
            (b'""', ERROR),
            (b'1;', STATUS_IDLE),
            (b'1;"', STATUS_IDLE),           # nothing after the semicolon is read
            (b"1,", STATUS_IDLE),
            (b"1,,,", STATUS_IDLE),
            (b'1,"a;b",c', STATUS_IDLE),
            (b"", ERROR),
            (b"    ", ERROR),
            (b";1", ERROR),
            (b",1", ERROR),
            (b"1\r", STATUS_IDLE),           # CR LF ends a line like LF
            (b"1\r\r", ERROR),               # only the CR before the LF goes
            (b"1\x00", ERROR),
            (b"7", ("result", [b"0"])),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(s.request(line), expected)
        s.end()

    def test_field_count_limit(self):
        s = Session(self, libs=())
        letters = [bytes([ord("a") + k % 26]) for k in range(32)]

        def fields(n):
            return b",".join(letters[:n])

        cases = [
            (b"1," + fields(31), STATUS_IDLE),                  # 32 fields
            (b"1," + fields(32), ERROR),                        # 33 fields
            (b"1," + fields(30) + b",", STATUS_IDLE),           # the trailing comma adds field 32
            (b"1," + fields(31) + b",", ERROR),                 # ... or field 33
            (b"1," + fields(31) + b",  ", ERROR),
            (b"1," + fields(30) + b',"q",', STATUS_IDLE),       # a last comma after quotes adds nothing
            (b"1," + fields(30) + b',"q" ,', STATUS_IDLE),
            (b"1," + fields(30) + b',"q", ', ERROR),            # ... unless spaces follow it
            (b"1," + fields(30) + b",q,", ERROR),
            (b"1," + fields(31) + b";,,,", STATUS_IDLE),
            (b"1" + b"," * 31, STATUS_IDLE),                    # empty fields count too
            (b"1" + b"," * 32, ERROR),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(s.request(line), expected)
        s.end()

    def test_line_length(self):
        s = Session(self, libs=())
        longest = b"1;" + b"x" * 4093
        self.assertEqual(len(longest), 4095)
        cases = [
            (longest, STATUS_IDLE),
            (longest + b"x", ERROR),
            (longest + b"\r", STATUS_IDLE),   # the CR of CR LF is not part of the line
            (b"1;" + b"x" * 100000, ERROR),
            (b"1," * 3000, ERROR),
        ]
        for line, expected in cases:
            with self.subTest(length=len(line)):
                # One reply per line: the status after it proves the rest
                # of a long line was dropped, not read as more requests.
                self.assertEqual(s.request(line), expected)
                self.assertEqual(s.request(b"1"), STATUS_IDLE)
        s.end()

    def test_end_of_input(self):
        s = Session(self, libs=())
        self.assertEqual(s.request(b"1"), STATUS_IDLE)
        s.end()

    def test_last_line_without_newline(self):
        s = Session(self, libs=())
        s.send(b"1", newline=b"")
        s.proc.stdin.close()
        self.assertEqual(s.reply(), STATUS_IDLE)
        self.assertEqual(s.proc.wait(timeout=WATCHDOG_SECONDS), 0)

    def test_quit_forms(self):
        for line in (b"0", b"00", b"0x", b"0X0", b' "0"', b"0,junk;", b"0x0,1,2,3"):
            with self.subTest(line=line):
                s = Session(self, libs=())
                s.end(line)


class VendorLibraryTest(unittest.TestCase):
    """Requests 2 to 8 against the fake vendor libraries."""

    def test_requests_before_loading(self):
        s = Session(self)
        for line, code in ((b"3,41", 2), (b"4,41,0", 2), (b"5", 2), (b"6,0,41", 2),
                           (b"8", 0), (b"7", 0)):
            with self.subTest(line=line):
                s.check(line, code)
        s.check(b"1", 0, 0)
        self.assertEqual(s.calls(), [])
        s.end()

    def test_no_library_found(self):
        s = Session(self, libs=())
        s.check(b"2", 0)
        for line in (b"3,41", b"4,41,0", b"5", b"6,0,41"):
            with self.subTest(line=line):
                s.check(line, 2)
        s.end()

    def test_library_search(self):
        # Beside the program or on the linker's search path; never from the
        # working directory, not even through a relative LD_LIBRARY_PATH.
        cases = [
            ("beside", {}, True),
            ("path", {}, True),
            ("cwd", {}, False),
            ("cwd", {"LD_LIBRARY_PATH": "."}, False),
            ("cwd", {"LD_LIBRARY_PATH": ""}, False),
            ("cwd", {"LD_LIBRARY_PATH": "/nonexistent::/usr/lib"}, False),
        ]
        for place, env, found in cases:
            with self.subTest(place=place, env=env):
                s = Session(self, place=place, env=env)
                s.check(b"2", 0)
                s.check(b"3,41", 0 if found else 2)
                s.check(b"6,0,41", 0 if found else 2)
                if found:
                    self.assertIn("load IFL_SWD", s.calls())
                else:
                    # Not even loaded: a planted library's own code never runs.
                    self.assertEqual(s.calls(), [])
                s.end("0")

    def test_boot_loader_without_wtptp(self):
        s = Session(self, libs=("aboot", "IFL_SWD"))
        s.check(b"2", 0)
        for line in (b"3,41", b"4,41,0", b"4,41,1", b"5"):
            with self.subTest(line=line):
                s.check(line, 2)
        s.check(b"8", 0)
        self.assertEqual(s.calls(), ["load aboot", "load IFL_SWD", "unload IFL_SWD",
                                     "aboot_download_stop", "aboot_engine_unregister_cb",
                                     "aboot_engine_exit", "unload aboot"])
        s.end()

    def test_aboot_without_enable_device(self):
        s = Session(self, fakes=ARGS.fakes_noenable, libs=("aboot",))
        s.check(b"2", 0)
        s.check(b"6,2,41", 2)
        s.check(b"6,0,41", 0)
        s.check(b"6,1,42", 0)
        s.check(b"6,2,43", 2)
        self.assertEqual(s.calls(), ["load aboot", "aboot_engine_init", "aboot_engine_register_cb context",
                                     "aboot_download_init 41", "aboot_download_start 42"])
        s.end()

    def test_boot_loader_session(self):
        blf = "C:/fw/\u00e4\u00df-\U0001F600.blf"
        img = "img.bin"
        s = Session(self)
        s.check(b"2", 0)
        self.assertEqual(s.new_calls(), ["load aboot", "load IFL_SWD", "load WtptpDownLoad"])

        # Nothing to work on yet, or a malformed upload flag: no vendor call.
        for line, code in ((b"4," + hexarg(img) + b",1", 8), (b"4," + hexarg(img) + b",2", 3),
                           (b"4," + hexarg(img), 3), (b"4," + hexarg(img) + b",x", 3), (b"5", 8)):
            with self.subTest(line=line):
                s.check(line, code)
        self.assertEqual(s.new_calls(), [])

        s.check(b"3," + hexarg(blf), 0)
        self.assertEqual(s.new_calls(), ["MallocInstanceParams 1", "ReadBLF 1 " + wide_hex(blf)])
        # Upload 1 works on the block the BLF file was read into; the upload
        # bit (0x40) is set in the fake's 0x5a5a5a5a pattern, cleared by a
        # fresh block with upload 0, and set again.
        s.check(b"4," + hexarg(img) + b",1", 0)
        s.check(b"4," + hexarg(img) + b",0", 0)
        s.check(b"4," + hexarg(img) + b",1", 0)
        self.assertEqual(s.new_calls(), [
            "PrepareUpload 1 5a5a5a5a 1 " + wide_hex(img),
            "FreeInstanceParams 1", "MallocInstanceParams 2", "PrepareUpload 2 5a5a5a1a 1 " + wide_hex(img),
            "PrepareUpload 2 5a5a5a5a 1 " + wide_hex(img)])

        s.check(b"5", 0)
        self.assertEqual(s.new_calls(), ["InitializeBL 2 callback 00000000"])
        s.check(b"1", 0, 1)
        # Busy: boot-loader requests answer 5, aboot answers 2.
        for line, code in ((b"3,41", 5), (b"4,41,0", 5), (b"4,41,1", 5), (b"5", 5), (b"6,0,41", 2)):
            with self.subTest(line=line):
                s.check(line, code)
        # Loading again keeps the libraries it holds.
        s.check(b"2", 0)
        self.assertEqual(s.new_calls(), [])
        s.wait_info(b"done")

        # Freeing the block the engine works on stops the engine first.
        s.check(b"7", 0)
        s.check(b"1", 0, 0)
        s.check(b"3,41", 0)
        self.assertEqual(s.new_calls(), ["TerminateBL", "FreeInstanceParams 2", "MallocInstanceParams 3",
                                         "ReadBLF 3 " + wide_hex("A")])

        s.check(b"8", 0)
        self.assertEqual(s.new_calls(), [
            "TerminateBL", "FreeInstanceParams 3", "unload WtptpDownLoad", "unload IFL_SWD",
            "aboot_download_stop", "aboot_engine_unregister_cb", "aboot_engine_exit", "unload aboot"])
        s.check(b"8", 0)
        s.check(b"3,41", 2)
        self.assertEqual(s.new_calls(), [])

        # Loaded anew: the fakes start from scratch.
        s.check(b"2", 0)
        s.check(b"3,41", 0)
        self.assertEqual(s.new_calls(), ["load aboot", "load IFL_SWD", "load WtptpDownLoad",
                                         "MallocInstanceParams 1", "ReadBLF 1 " + wide_hex("A")])
        s.end("0")

    def test_path_conversion(self):
        # Path bytes are UTF-8 here; what cannot be decoded becomes U+FFFD,
        # byte by byte, and the path the vendor gets is zero-terminated.
        s = Session(self)
        s.check(b"2", 0)
        # Upload 0 needs no earlier request 3: it makes its own block.
        s.check(b"4,41,0", 0)
        self.assertEqual(s.new_calls()[-2:], ["MallocInstanceParams 1", "PrepareUpload 1 5a5a5a1a 1 " + wide_hex("A")])
        cases = [
            (b"plain.blf", "plain.blf"),
            ("d:/\u00e4/\u4e2d/\U0001F600".encode(), "d:/\u00e4/\u4e2d/\U0001F600"),
            (b"\xffA\xc3", "\ufffdA\ufffd"),           # stray and truncated bytes
            (b"\xc0\xaf", "\ufffd\ufffd"),             # overlong forms of '/'
            (b"\xe0\x80\xaf", "\ufffd" * 3),
            (b"\xed\xa0\x80", "\ufffd" * 3),           # an encoded surrogate
            (b"\xf4\x90\x80\x80", "\ufffd" * 4),       # beyond U+10FFFF
        ]
        for raw, text in cases:
            with self.subTest(raw=raw):
                s.check(b"3," + raw.hex().encode(), 0)
                self.assertEqual(s.new_calls()[-1].split(" ")[2:], [wide_hex(text)])
        # Bad hex, or no field at all, is an empty path.
        for line in (b"3,4g", b"3,414", b"3"):
            with self.subTest(line=line):
                s.check(line, 0)
                self.assertEqual(s.new_calls()[-1].split(" ")[2:], [""])
        s.end()

    def test_prepare_upload_after_engine_start(self):
        s = Session(self)
        for line in (b"2", b"3,41", b"5", b"7"):
            s.check(line, 0)
        s.new_calls()
        s.check(b"4,42,0", 0)
        self.assertEqual(s.new_calls(), ["TerminateBL", "FreeInstanceParams 1", "MallocInstanceParams 2",
                                         "PrepareUpload 2 5a5a5a1a 1 " + wide_hex("B")])
        s.end()

    def test_vendor_failures(self):
        s = Session(self)
        s.check(b"2", 0)
        cases = [
            ("MallocInstanceParams", b"3,41", 8),
            ("MallocInstanceParams", b"4,41,0", 8),
            ("ReadBLF", b"3,41", 6),
            ("PrepareUpload", b"4,41,1", 6),
            ("InitializeBL", b"5", 6),
            ("aboot_download_init", b"6,0,41", 6),
            ("aboot_download_start", b"6,1,41", 6),
            ("aboot_download_enable_device", b"6,2,41", 6),
        ]
        for call, line, code in cases:
            with self.subTest(call=call):
                s.fail_calls(call)
                s.check(line, code)
                s.check(b"1", 0, 0)          # a failed call leaves the state
        s.fail_calls()
        s.check(b"5", 0)
        s.check(b"1", 0, 1)
        s.end()

    def test_progress_info_lines(self):
        s = Session(self)
        for line in (b"2", b"3,41", b"5"):
            s.check(line, 0)
        s.wait_info(b"done")
        ticks = [[b"ASR1802", b"tick %d" % k, b"%d" % k, b"%d" % (2 * k), b"%d" % (100 + k)]
                 for k in range(300)]
        self.assertEqual(s.infos, [
            [b"ASR1802", b"sync", b"10", b"11", b"1"],
            [b"ASR1802", b"helper", b"20", b"21", b"2"],
            [b"ASR1802", "Gr\u00f6\u00dfe \u2713 \U0001F600".encode(), b"30", b"31", b"3"],
            # An unpaired surrogate has no byte form: the message is dropped.
            [b"ASR1802", b"", b"40", b"41", b"4"],
            # A message without terminator ends with its field.
            [b"ASR1802", b"M" * 1452, b"5111886", b"5177423", b"5"],
        ] + ticks + [[b"ASR1802", b"done", b"0", b"0", b"999"]])
        s.end()

    def test_reply_lines_stay_whole(self):
        # Status replies from the loop race the engine's progress lines; the
        # frame reader fails the test on any line that is not one frame.
        s = Session(self)
        for line in (b"2", b"3,41", b"5"):
            s.check(line, 0)
        s.proc.stdin.write(b"1\n" * 300)
        s.proc.stdin.flush()
        for _ in range(300):
            self.assertEqual(s.reply(), ("result", [b"0", b"1"]))
        s.wait_info(b"done")
        self.assertEqual(len(s.infos), 2 + 3 + 300 + 1)
        s.end()

    def test_aboot_messages(self):
        s = Session(self, libs=("aboot",))
        s.check(b"2", 0)
        s.release(False)
        s.check(b"6,0," + hexarg("init-arg"), 0)
        s.check(b"1", 0, 2)
        # The engine's messages during the call were not shown.
        self.assertEqual(s.infos, [])
        s.release(True)
        s.wait_info(b"init: after \xe4")

        s.release(False)
        s.check(b"6,1," + hexarg("start-arg"), 0)
        s.check(b"6,2", 0)                 # no third field: an empty argument
        self.assertEqual(len(s.infos), 1)
        # Once the reply is out, the call counts as returned: released right
        # now, the message is shown.
        s.release(True)
        s.wait_info(b"start: after \xe4")
        s.wait_info(b"enable_device: after \xe4")

        s.check(b"6,3,41", 3)
        s.check(b"6,x,41", 3)
        s.check(b"6", 3)
        s.check(b"8", 0)
        self.assertEqual(sorted(s.infos), sorted([
            [b"ASR1601", b"init: after \xe4"], [b"ASR1601", b"start: after \xe4"],
            [b"ASR1601", b"enable_device: after \xe4"]]))
        self.assertEqual(s.calls(), [
            "load aboot", "aboot_engine_init", "aboot_engine_register_cb context",
            "aboot_download_init " + hexarg("init-arg").decode(),
            "aboot_download_start " + hexarg("start-arg").decode(),
            "aboot_download_enable_device ",
            "aboot_download_stop", "aboot_engine_unregister_cb", "aboot_engine_exit", "unload aboot"])
        s.end()

    def test_aboot_argument_fields(self):
        # What reaches aboot_download_init for each form of the third field.
        s = Session(self, libs=("aboot",))
        s.check(b"2", 0)
        s.release(True)
        cases = [
            (b"6,0,414243", b"ABC"),
            (b'6,0,"414243"', b"ABC"),
            (b"6,0,   414243", b"ABC"),
            (b"6,0,414243 ", b""),             # the trailing space makes it bad hex
            (b'6,0,"41,42";4344', b""),        # the quoted comma stays in the field
            (b"6,0,41;42", b"A"),
            (b"6,0,4142,ffff", b"AB"),
            (b'6,0,"4142" ,', b"AB"),
            (b"6,0,", b""),
            (b"6,0", b""),
            (b'6,0,""', b""),
            (b"6,0,414", b""),
            (b"6,0,4g", b""),
            (b'6,0,41"42', b""),               # a quote inside an unquoted field is a character
            (b"6,0,aAbB", b"\xaa\xbb"),
            (b"6,0,00", b""),                  # a zero byte ends the string
            (b"6, 0 ,41", None),               # "0 " is no number
            (b'6,0,"4142"x', ERROR),
            (b'6,0,"4142', ERROR),
            (b"6,0x2,41", b"A"),
            (b'6,"1",41', b"A"),
            (b"6,0x000000002,41", None),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                s.new_calls()
                if expected is None:
                    s.check(line, 3)
                    self.assertEqual(s.new_calls(), [])
                elif expected == ERROR:
                    self.assertEqual(s.request(line), ERROR)
                    self.assertEqual(s.new_calls(), [])
                else:
                    s.check(line, 0)
                    self.assertEqual(s.new_calls()[-1].split(" ", 1)[1], expected.hex())
        s.end()

    def test_quit_keeps_libraries(self):
        s = Session(self)
        for line in (b"2", b"3,41", b"5", b"7", b"6,0,41"):
            s.check(line, 0)
        before = s.calls()
        s.end("0")
        after = s.calls()[len(before):]
        # Only the system's unload at exit, no vendor call.
        self.assertEqual([c for c in after if not c.startswith("unload ")], [])


class BuildTest(unittest.TestCase):
    def test_32bit_x86(self):
        for path in [ARGS.program] + [os.path.join(ARGS.fakes, lib_file(n)) for n in LIBS]:
            with self.subTest(path=os.path.basename(path)):
                header = subprocess.run(["readelf", "-h", path], check=True, capture_output=True,
                                        text=True).stdout
                self.assertRegex(header, r"Class:\s+ELF32")
                self.assertRegex(header, r"Machine:\s+Intel 80386")


def main():
    global ARGS, LAUNCHER
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--fakes", required=True)
    parser.add_argument("--fakes-noenable", required=True)
    ARGS, rest = parser.parse_known_args()
    LAUNCHER = find_launcher(ARGS.program)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
