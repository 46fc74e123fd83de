"""The host debug socket server of the Brelink link, on TCP.

Everything travels in frames  BB | N (16-bit big-endian) | kind | N bytes.
Kinds to the server: 0xB0 flow registration (01 00 00 00, flow), 0xFF
memory access (code, address LE, write data), 0xFE block read (3, address
LE, count LE), 0xB5 an 0xAD host packet for the target. Kinds from the
server: 0x7F memory data (address LE, data), 0x7E write acknowledgement,
0xB5 an 0xAD packet from the target (forwarded only on registered flows).

Faults (see replyplan) for what the server sends back:
  ok, drop, late MS, split MS
  badaddr   memory data for an address 4 bytes further on
  extra     four more data bytes than asked for
  short     only half of the data
  noise     a 0xB5 frame of trace output and a frame of an unknown kind ahead
  decoy     ahead of a memory reply: a 0xB5 frame whose 0xAD packet has the
            reply's kind as its flow; ahead of a host reply: a bare frame whose
            kind is the reply's flow
  truncate  only the first half of the frame's bytes; the rest never comes
  lose      the frame without its middle byte
  dup       the frame twice, back to back
  badsum    the frame's last byte flipped (in a 0xB5 frame: the checksum of
            the 0xAD packet it carries)
"""

import struct

from . import ptylink, wire

KINDS = ("ok", "drop", "late", "split", "badaddr", "extra", "short", "noise", "decoy", "truncate", "lose", "dup",
         "badsum")
READ_SIZES = {0: 1, 1: 2, 2: 4, 4: 1}


def frame(kind, payload):
    payload = bytes(payload)
    return bytes([0xBB, (len(payload) >> 8) & 0xFF, len(payload) & 0xFF, kind]) + payload


class FrameSplitter:
    def __init__(self):
        self._buf = bytearray()
        self.skipped = 0

    def feed(self, data):
        self._buf += data
        out = []
        while True:
            at = self._buf.find(b"\xbb")
            if at < 0:
                self.skipped += len(self._buf)
                self._buf.clear()
                break
            if at:
                self.skipped += at
                del self._buf[:at]
            if len(self._buf) < 4:
                break
            total = int.from_bytes(self._buf[1:3], "big") + 4
            if len(self._buf) < total:
                break
            out.append(bytes(self._buf[:total]))
            del self._buf[:total]
        return out


class BrelinkServer:
    def __init__(self, reactor, memory, host_target, plan, server_factory, port, block_piece=2048):
        self.reactor = reactor
        self.memory = memory
        self.host = host_target
        self.plan = plan
        self.block_piece = max(1, block_piece)
        self.requests = []
        self.registered = set()
        self.pending_timers = 0
        self._splitter = FrameSplitter()
        self.server = server_factory(reactor, port, self._on_connect, self._on_data)

    def idle(self):
        return self.server.idle() and self.pending_timers == 0

    def _on_connect(self):
        self._splitter = FrameSplitter()
        self.registered = set()

    def _on_data(self, data):
        for f in self._splitter.feed(data):
            self._handle(f[3], f[4:])

    def _handle(self, kind, p):
        if kind == 0xB0 and len(p) >= 5:
            self.registered.add(p[4])
            self.requests.append({"kind": kind, "flow": p[4], "raw": p.hex()})
        elif kind == 0xFF and len(p) >= 5:
            self._memory(p[0], int.from_bytes(p[1:5], "little"), p[5:])
        elif kind == 0xFE and len(p) >= 9:
            address, count = struct.unpack_from("<II", p, 1)
            self.requests.append({"kind": kind, "code": p[0], "addr": address, "len": count})
            if self.plan.silent:
                return
            data = self.memory.read(address, count)
            for at in range(0, count, self.block_piece):
                self._reply_data(address + at, data[at:at + self.block_piece])
        elif kind == 0xB5 and len(p) >= 4:
            flow = p[3]
            self.requests.append({"kind": kind, "flow": flow, "raw": p.hex()})
            for reply in self.host.handle(p):
                if self.plan.silent or reply[3] not in self.registered:
                    continue
                self._send(frame(0xB5, reply), host_flow=reply[3])
        else:
            self.requests.append({"kind": kind, "bad": True, "raw": p.hex()})

    def _memory(self, code, address, data):
        entry = {"kind": 0xFF, "code": code, "addr": address}
        self.requests.append(entry)
        if code & 0x80:
            entry["len"] = len(data)
            if code == 0x84:
                if data:
                    self.host.internal[address] = data[0]
            else:
                self.memory.write(address, data)
            if not self.plan.silent:
                self._send(frame(0x7E, address.to_bytes(4, "little")), bare=0x7E)
            return
        size = READ_SIZES.get(code)
        entry["len"] = size
        if size is None or self.plan.silent:
            return
        value = bytes([self.host.internal.get(address, 0)]) if code == 4 else self.memory.read(address, size)
        self._reply_data(address, value)

    def _reply_data(self, address, data):
        kind, arg = self.plan.take()
        if kind == "badaddr":
            address += 4
        elif kind == "extra":
            data += b"\xee\xee\xee\xee"
        elif kind == "short":
            data = data[:max(1, len(data) // 2)]
        self._shape(kind, arg, frame(0x7F, address.to_bytes(4, "little") + data), bare=0x7F)

    def _send(self, data, bare=None, host_flow=None):
        kind, arg = self.plan.take()
        self._shape(kind, arg, data, bare, host_flow)

    def _shape(self, kind, arg, data, bare=None, host_flow=None):
        if kind == "drop":
            return
        if kind == "noise":
            self.server.send(frame(0xB5, ptylink.long_packet(0x98, 40)) + frame(0x55, b"\x01\x02"))
        elif kind == "decoy":
            if bare is not None:
                # an 0xAD packet whose flow byte looks like the frame kind awaited
                self.server.send(frame(0xB5, wire.frame(bare, bytes(12))))
            elif host_flow is not None:
                self.server.send(frame(host_flow, bytes(12)))
        if kind == "truncate":
            data = data[:len(data) // 2]
        elif kind == "lose":
            data = data[:len(data) // 2] + data[len(data) // 2 + 1:]
        elif kind == "dup":
            data = data + data
        elif kind == "badsum":
            data = data[:-1] + bytes([data[-1] ^ 0x5A])
        if kind == "late":
            self._later(arg, lambda: self.server.send(data))
        elif kind == "split":
            cut = max(1, len(data) // 2)
            self.server.send(data[:cut])
            self._later(arg, lambda: self.server.send(data[cut:]))
        else:
            self.server.send(data)

    def _later(self, ms, callback):
        self.pending_timers += 1

        def run():
            self.pending_timers -= 1
            callback()
        self.reactor.call_later(ms / 1000.0, run)
