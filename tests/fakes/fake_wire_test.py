"""The simulated target's own wire layer against the byte examples of the
host packet format, and its protocol handling without a terminal."""

import os
import sys
import time
import tty
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fakelib import faults, hosttarget, memory, ptylink, reactor, wire  # noqa: E402


class WireTest(unittest.TestCase):
    def test_checksums(self):
        for packet in ("AD0004FD010000FC", "AD0006FF0078563412F7", "AD0002FDFF02", "AD0007FE02001000800 16D"):
            data = bytes.fromhex(packet.replace(" ", ""))
            self.assertTrue(wire.packet_ok(data), packet)
        self.assertEqual(wire.frame(0xFD, b"\xff"), wire.NAK)
        self.assertEqual(wire.host_event(0x12345678), bytes.fromhex("AD0006FF0078563412F7"))
        for n in range(0, 70):
            data = bytes((i * 31 + 7) & 0xFF for i in range(n))
            expected = 0
            for b in data:
                expected ^= b
            self.assertEqual(wire.xor_fold(data), expected, n)

    def test_escaping_round_trip_over_any_split(self):
        packet = wire.frame(0x98, bytes([0x11, 0x13, 0x5C, 0xAD, 0x00, 0xEE]))
        escaped = wire.escape(packet)
        self.assertNotIn(0x11, escaped)
        self.assertNotIn(0x13, escaped)
        for step in (1, 2, 3, len(escaped)):
            un = wire.Unescaper()
            out = b"".join(un.feed(escaped[i:i + step]) for i in range(0, len(escaped), step))
            self.assertEqual(out, packet, step)
        # Bare flow-control characters are not data.
        self.assertEqual(wire.Unescaper().feed(b"\x11\xad\x13"), b"\xad")

    def test_splitter(self):
        s = wire.Splitter()
        self.assertEqual(s.feed(bytes.fromhex("0000AD0004FD01")), [])
        self.assertEqual(s.feed(bytes.fromhex("0000FCAD00")), [bytes.fromhex("AD0004FD010000FC")])
        self.assertEqual(s.skipped, 2)


class TargetTest(unittest.TestCase):
    def setUp(self):
        self.mem = memory.Memory(fill=0xEE)
        self.mem.write(0x80001000, bytes(range(16)))

    def test_uart_read32_example(self):
        target = hosttarget.HostTarget(hosttarget.UART, self.mem)
        request = bytes.fromhex("AD0007FE020010008001" "6D")
        reply, = target.handle(request)
        self.assertEqual(reply, wire.frame(0xFE, bytes([1, 0, 1, 2, 3])))
        self.assertEqual(target.requests, [{"flow": 0xFE, "code": 2, "addr": 0x80001000, "rid": 1, "len": 4}])

    def test_block_read_pieces_and_unloaded_fill(self):
        target = hosttarget.HostTarget(hosttarget.DEBUGUART, self.mem, block_piece=6)
        request = bytearray.fromhex("AD0009FE0308100080 07 1000 00".replace(" ", ""))
        request[-1] = wire.xor_fold(request[3:-1])
        replies = target.handle(bytes(request))
        self.assertEqual([len(r) - 6 for r in replies], [6, 6, 4])
        self.assertEqual(b"".join(r[5:-1] for r in replies), bytes(range(8, 16)) + b"\xee" * 8)
        self.assertTrue(all(r[4] == 7 for r in replies))

    def test_writes_and_bad_requests(self):
        target = hosttarget.HostTarget(hosttarget.DEBUGHOST, self.mem)
        write = bytearray.fromhex("AD000AFF8200200080 44332211 00".replace(" ", ""))
        write[-1] = wire.xor_fold(write[3:-1])
        self.assertEqual(target.handle(bytes(write)), [])
        self.assertEqual(self.mem.read(0x80002000, 4), bytes.fromhex("44332211"))
        write[-1] ^= 1
        self.assertEqual(target.handle(bytes(write)), [])
        self.assertEqual(target.bad_requests, 1)
        # Service requests nobody serves get the NAK.
        self.assertEqual(target.handle(wire.frame(0xFD, b"\x01\x02")), [wire.NAK])

    def test_fault_plan(self):
        plan = faults.FaultPlan()
        reply = wire.frame(0xFE, bytes([5, 1, 2, 3, 4]))
        plan.add("ok")
        plan.add("badrid")
        plan.add("badsum")
        plan.add("drop")
        plan.add("short")
        self.assertEqual(plan.apply(reply), (reply, 0.0))
        badrid, _ = plan.apply(reply)
        self.assertNotEqual(badrid[4], 5)
        self.assertTrue(wire.packet_ok(badrid))
        badsum, _ = plan.apply(reply)
        self.assertFalse(wire.packet_ok(badsum))
        self.assertEqual(plan.apply(reply), (None, 0.0))
        short, _ = plan.apply(reply)
        self.assertEqual(len(short), 5)
        self.assertEqual(plan.apply(reply), (reply, 0.0))

    def test_damage_at_byte_level(self):
        plan = faults.FaultPlan()
        reply = wire.frame(0xFE, bytes([5]) + bytes(range(20)))
        for kind, arg, want in (
                # The length field still announces the whole reply.
                ("truncate", 0, reply[:len(reply) // 2]),
                ("truncate", 7, reply[:7]),
                ("lose", 0, reply[:len(reply) // 2] + reply[len(reply) // 2 + 1:]),
                ("lose", 3, reply[:3] + reply[4:]),
                ("dup", 0, reply + reply)):
            plan.add(kind, 1, arg)
            self.assertEqual(plan.apply(reply), (want, 0.0), kind)
        self.assertEqual(plan.applied["lose"], 2)


class PtyLinkTest(unittest.TestCase):
    def test_late_reply_holds_back_the_replies_behind_it(self):
        mem = memory.Memory(fill=0)
        mem.write(0x80000000, bytes(range(16)))
        target = hosttarget.HostTarget(hosttarget.UART, mem, block_piece=4)
        plan = faults.FaultPlan()
        plan.add("ok")
        plan.add("late", 1, 150)
        loop = reactor.Reactor()
        link = ptylink.PtyLink(loop, target, plan, escaping=False)
        host = os.open(link.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            tty.setraw(host)
            request = bytearray.fromhex("AD0009FE0300000080 01 1000 00".replace(" ", ""))
            request[-1] = wire.xor_fold(request[3:-1])
            os.write(host, bytes(request))
            splitter = wire.Splitter()
            replies = []
            arrival = []
            started = time.monotonic()

            def collect():
                try:
                    data = os.read(host, 4096)
                except BlockingIOError:
                    data = b""
                for packet in splitter.feed(data):
                    replies.append(packet)
                    arrival.append(time.monotonic() - started)
                if len(replies) == 4 or time.monotonic() - started > 10:
                    loop.stop()

            loop.add_idle(collect)
            loop.add_reader(host, lambda: None)
            loop.run()
        finally:
            os.close(host)
        # In memory order although the second one was late.
        self.assertEqual(b"".join(r[5:-1] for r in replies), bytes(range(16)))
        self.assertGreaterEqual(arrival[1], 0.15)
        self.assertGreaterEqual(arrival[3], arrival[1])


if __name__ == "__main__":
    unittest.main()
