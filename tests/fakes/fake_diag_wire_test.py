"""The simulated diag, channel-server and Brelink peers' own layers against
the byte examples of their formats, and their request handling without a
terminal or a socket."""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fakelib import brelinkserver, diagtarget, memory, snlen, store  # noqa: E402


class SnLenTest(unittest.TestCase):
    def test_framing_examples(self):
        self.assertEqual(snlen.hdlc(bytes.fromhex("017D7E02")), bytes.fromhex("7E017D5D7D5E027E"))
        d = snlen.Deframer()
        wire = b"junk" + snlen.hdlc(bytes.fromhex("7E0102030405067D")) + b"\x7e" + snlen.hdlc(b"abcdefgh")
        out = []
        for i in range(len(wire)):  # split at every byte
            out += d.feed(wire[i:i + 1])
        self.assertEqual(out, [bytes.fromhex("7E0102030405067D"), b"abcdefgh"])
        self.assertEqual(d.skipped, 4)

    def test_stream_splitter(self):
        s = snlen.StreamSplitter()
        a = snlen.pack(1, 5, 0x49, b"/x\0")
        self.assertEqual(s.feed(a[:5]), [])
        self.assertEqual(s.feed(a[5:] + snlen.keepalive()), [a, snlen.keepalive()])
        self.assertEqual(snlen.keepalive(), bytes.fromhex("0000000008 00 D3 00".replace(" ", "")))


class DiagTargetTest(unittest.TestCase):
    def setUp(self):
        self.mem = memory.Memory()
        self.mem.write(0x1000, bytes(range(16)))
        self.target = diagtarget.DiagTarget(self.mem, store.Store())

    def request(self, sn, ptype, sub, payload):
        return self.target.handle(snlen.pack(sn, ptype, sub, payload))

    def test_memory_read_and_write(self):
        (reply,) = self.request(7, 11, 0, struct.pack("<HHIII", 0xA003, 16, 1, 0x1002, 2))
        sn, length, ptype, _, payload = snlen.unpack(reply)
        self.assertEqual((sn, length, ptype), (7, 28, 11))
        self.assertEqual(struct.unpack_from("<iI", payload, 8), (0, 2))
        self.assertEqual(payload[16:], bytes([2, 3, 4, 5]))
        (reply,) = self.request(8, 11, 0, struct.pack("<HHIII", 0xA004, 18, 1, 0x1000, 1) + b"\x34\x12")
        self.assertEqual(len(reply), 24)
        self.assertEqual(self.mem.read(0x1000, 2), b"\x34\x12")
        # A wrong len in the header is no request.
        self.assertEqual(self.target.handle(snlen.pack(9, 11, 0, b"", length=30)), [])
        self.assertEqual(self.target.bad_requests, 1)

    def test_files_and_nv(self):
        (r,) = self.request(1, 5, ord("K"), struct.pack("<IH", 0, 3) + b"/f\0abc")
        self.assertEqual(snlen.unpack(r)[4], b"\0\0")
        (r,) = self.request(2, 5, ord("I"), b"/f\0")
        mode, size, crc = struct.unpack("<III", snlen.unpack(r)[4])
        self.assertEqual((mode & 0x8000, size, crc), (0x8000, 3, 0x352441C2))  # crc32("abc")
        (r,) = self.request(3, 5, ord("M"), b"/\0")
        self.assertEqual(snlen.unpack(r)[4], struct.pack("<HII", 10, mode, 3) + b"f\0")
        (r,) = self.request(4, 13, 1, b"\x05\x00xy")
        self.assertEqual(snlen.unpack(r)[3], 0)
        (r,) = self.request(5, 13, 0, b"\x05\x00")
        self.assertEqual(snlen.unpack(r)[3:], (0, b"\x05\x00xy"))
        self.assertEqual(self.request(6, 5, 4, b""), [])
        self.assertEqual(self.target.store.system, ["panic"])


class ReplyDamageTest(unittest.TestCase):
    """truncate, lose and dup shape the bytes on the wire, framing included."""

    class Sink:
        def __init__(self, serving):
            self.out = b""
            serving.emit = self.emit

        def emit(self, data):
            self.out += data

    def test_diag_line(self):
        from fakelib import replyplan, snlenlink
        mem = memory.Memory()
        mem.write(0x1000, bytes(range(16)))
        target = diagtarget.DiagTarget(mem, store.Store())
        request = snlen.pack(7, 11, 0, struct.pack("<HHIII", 0xA003, 16, 0, 0x1000, 16))
        whole = snlen.hdlc(target.handle(request)[0])
        for kind, want in (("truncate", whole[:len(whole) // 2]),
                           ("lose", whole[:len(whole) // 2] + whole[len(whole) // 2 + 1:]),
                           ("dup", whole + whole)):
            plan = replyplan.ReplyPlan(snlenlink.KINDS)
            serving = snlenlink.SnLenServing(None, target, plan)
            serving.wire = snlen.hdlc
            sink = self.Sink(serving)
            plan.add(kind)
            serving.serve(request)
            self.assertEqual(sink.out, want, kind)

    def test_brelink_frames(self):
        from fakelib import replyplan
        sent = []

        class Server:
            def send(self, data):
                sent.append(data)

        plan = replyplan.ReplyPlan(brelinkserver.KINDS)
        server = brelinkserver.BrelinkServer.__new__(brelinkserver.BrelinkServer)
        server.server = Server()
        server.plan = plan
        frame = brelinkserver.frame(0xB5, bytes.fromhex("AD0004FD01000000") + b"\xfc")
        for kind, want in (("truncate", frame[:len(frame) // 2]),
                           ("lose", frame[:len(frame) // 2] + frame[len(frame) // 2 + 1:]),
                           ("dup", frame + frame),
                           ("badsum", frame[:-1] + bytes([frame[-1] ^ 0x5A]))):
            plan.add(kind)
            server._send(frame)
            self.assertEqual(sent.pop(), want, kind)


class BrelinkFrameTest(unittest.TestCase):
    def test_frames(self):
        self.assertEqual(brelinkserver.frame(0xFF, bytes.fromhex("0200100000")), bytes.fromhex("BB0005FF0200100000"))
        s = brelinkserver.FrameSplitter()
        f = brelinkserver.frame(0x7F, b"\x00\x10\x00\x00abcd")
        self.assertEqual(s.feed(b"\x01" + f[:3]), [])
        self.assertEqual(s.feed(f[3:]), [f])
        self.assertEqual(s.skipped, 1)


if __name__ == "__main__":
    unittest.main()
