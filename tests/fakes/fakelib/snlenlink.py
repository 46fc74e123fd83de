"""Front ends that serve a DiagTarget: the diag port on a pseudo-terminal
(0x7E frames) and the channel server on TCP (raw stream, login, flow
registration, keep-alives).

Faults (see replyplan) for their replies:
  ok           send unchanged
  drop         never send it
  late MS      send it MS milliseconds later
  split MS     send the first half of its bytes now, the rest MS later
  badsn        another sn
  badlen       a len one too large
  abort        a type 0xFF packet instead of the reply
  trace        a type 0x98 packet just ahead of it
  other        an unrelated packet of another sn just ahead of it
  noise        on the diag line: bytes outside any frame just ahead of it
  keepalive    on the channel server: a keep-alive just ahead of it
  truncate     only the first half of its bytes on the wire; the rest never comes
  lose         its bytes on the wire without the middle one
  dup          sent twice, back to back
"""

import errno
import fcntl
import os
import termios
import tty

from . import snlen

KINDS = ("ok", "drop", "late", "split", "badsn", "badlen", "abort", "trace", "other", "noise", "keepalive", "truncate",
         "lose", "dup")
NOISE = b"\x00\x11boot: noise outside frames\r\n\x7d"


class SnLenServing:
    """Shared by both front ends: requests in, shaped replies out."""

    def __init__(self, reactor, target, plan):
        self.reactor = reactor
        self.target = target
        self.plan = plan
        self.pending_timers = 0

    def wire(self, packet):
        raise NotImplementedError

    def emit(self, data):
        raise NotImplementedError

    def send_packet(self, packet):
        self.emit(self.wire(packet))

    def serve(self, packet):
        replies = self.target.handle(packet)
        if self.plan.silent:
            return
        for reply in replies:
            self.send_reply(reply)

    def later(self, ms, callback):
        self.pending_timers += 1

        def run():
            self.pending_timers -= 1
            callback()
        self.reactor.call_later(ms / 1000.0, run)

    def send_reply(self, reply):
        kind, arg = self.plan.take()
        fields = snlen.unpack(reply)
        sn, length, ptype, sub, payload = fields
        if kind == "drop":
            return
        if kind == "badsn":
            reply = snlen.pack(sn + 1, ptype, sub, payload)
        elif kind == "badlen":
            reply = snlen.pack(sn, ptype, sub, payload, length + 1)
        elif kind == "abort":
            reply = snlen.pack(sn, snlen.ABORT, 0, b"abort")
        elif kind == "trace":
            self.send_packet(snlen.pack(0x5EED0098, snlen.TRACE, 0, b"trace: unrelated output"))
        elif kind == "other":
            self.send_packet(snlen.pack(sn ^ 0x00FF0000, ptype, sub, b"other"))
        elif kind == "noise":
            self.emit(NOISE)
        elif kind == "keepalive":
            self.emit(snlen.keepalive())
        data = self.wire(reply)
        if kind == "truncate":
            data = data[:len(data) // 2]
        elif kind == "lose":
            data = data[:len(data) // 2] + data[len(data) // 2 + 1:]
        elif kind == "dup":
            data = data + data
        if kind == "late":
            self.later(arg, lambda: self.emit(data))
        elif kind == "split":
            cut = max(1, len(data) // 2)
            self.emit(data[:cut])
            self.later(arg, lambda: self.emit(data[cut:]))
        else:
            self.emit(data)


class DiagPtyLink(SnLenServing):
    def __init__(self, reactor, target, plan):
        super().__init__(reactor, target, plan)
        self.master, self._slave = os.openpty()
        tty.setraw(self._slave)
        flags = fcntl.fcntl(self.master, fcntl.F_GETFL)
        fcntl.fcntl(self.master, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        self.path = os.ttyname(self._slave)
        self._deframer = snlen.Deframer()
        self._out = bytearray()
        self.bytes_in = 0
        self.bytes_out = 0
        reactor.add_reader(self.master, self._on_readable)

    def idle(self):
        return not self._out and self.pending_timers == 0

    def discard_unread(self):
        """Throws away what the host left unread and writes what was waiting."""
        termios.tcflush(self._slave, termios.TCIFLUSH)
        self._flush()

    def wire(self, packet):
        return snlen.hdlc(packet)

    def _on_readable(self):
        try:
            data = os.read(self.master, 1 << 16)
        except OSError as e:
            if e.errno in (errno.EAGAIN, errno.EIO):
                return
            raise
        self.bytes_in += len(data)
        for packet in self._deframer.feed(data):
            self.serve(packet)

    def emit(self, data):
        self._out += data
        self.bytes_out += len(data)
        self._flush()

    def _flush(self):
        while self._out:
            try:
                n = os.write(self.master, self._out[:1 << 16])
            except OSError as e:
                if e.errno == errno.EAGAIN:
                    break
                raise
            del self._out[:n]
        self.reactor.set_writer(self.master, self._flush if self._out else None)


class ChannelServerLink(SnLenServing):
    """register: "accept" (subcmd 1), "refuse" (subcmd 0) or "ignore" (no
    reply) for every registration."""

    def __init__(self, reactor, target, plan, server_factory, port):
        super().__init__(reactor, target, plan)
        self.register = "accept"
        self.keepalive_ms = 0
        self.logins = []
        self.registrations = []
        self._splitter = snlen.StreamSplitter()
        self.server = server_factory(reactor, port, self._on_connect, self._on_data)

    def idle(self):
        return self.server.idle() and self.pending_timers == 0

    def wire(self, packet):
        return packet

    def emit(self, data):
        self.server.send(data)

    def _on_connect(self):
        self._splitter = snlen.StreamSplitter()
        if self.keepalive_ms:
            self._tick(self.server.connections)

    def _tick(self, connection):
        if self.server.client is None or self.server.connections != connection or not self.keepalive_ms:
            return
        self.emit(snlen.keepalive())
        self.reactor.call_later(self.keepalive_ms / 1000.0, lambda: self._tick(connection))

    def _on_data(self, data):
        for packet in self._splitter.feed(data):
            fields = snlen.unpack(packet)
            sn, _, ptype, sub, payload = fields
            if ptype == snlen.LOGIN:
                self.logins.append(packet.hex())
                self.target.requests.append({"type": ptype, "sub": sub, "sn": sn, "raw": packet.hex()})
                continue
            if ptype == snlen.REGISTER:
                self.registrations.append(sub)
                self.target.requests.append({"type": ptype, "sub": sub, "sn": sn, "raw": packet.hex()})
                if self.register == "ignore" or self.plan.silent:
                    continue
                self.send_reply(snlen.pack(sn, snlen.REGISTER, 1 if self.register == "accept" else 0))
                continue
            self.serve(packet)
