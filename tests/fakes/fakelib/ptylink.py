"""Serves a HostTarget on a pseudo-terminal.

The fake keeps its own descriptor of the terminal side open, so that the
program under test may open and close the port as often as it likes.
"""

import collections
import errno
import fcntl
import os
import termios
import time
import tty

from . import wire

TRACE_TEXT = b"trace: the quick brown fox jumps over the lazy dog 0123456789; "


def trace_payload(length):
    """Printable text: holds no start byte and nothing that looks like one."""
    reps = length // len(TRACE_TEXT) + 1
    return (TRACE_TEXT * reps)[:length]


def long_packet(flow, length):
    return wire.frame(flow, trace_payload(max(1, length)))


def embed(inner, flow, length):
    """A long packet of `flow` with `inner` inserted in the middle of its
    bytes, as the debug host interleaves short replies into trace output."""
    outer = long_packet(flow, length)
    cut = len(outer) // 2
    return outer[:cut] + inner + outer[cut:]


class PtyLink:
    def __init__(self, reactor, target, faults, escaping):
        self.reactor = reactor
        self.target = target
        self.faults = faults
        self.escaping = escaping
        self.master, self._slave = os.openpty()
        tty.setraw(self._slave)
        flags = fcntl.fcntl(self.master, fcntl.F_GETFL)
        fcntl.fcntl(self.master, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        self.path = os.ttyname(self._slave)
        self._unescape = wire.Unescaper() if escaping else None
        self._splitter = wire.Splitter()
        self._out = bytearray()
        self.bytes_in = 0
        self.bytes_out = 0
        self.before_reply = []
        self.interleave = None  # (flow, length) of the packets replies go into
        self._held = collections.deque()  # (due, reply) behind a late reply, in order
        reactor.add_reader(self.master, self._on_readable)

    def idle(self):
        return not self._out

    def discard_unread(self):
        """Throws away what the host left unread and writes what was waiting."""
        termios.tcflush(self._slave, termios.TCIFLUSH)
        self._flush()

    def _on_readable(self):
        try:
            data = os.read(self.master, 1 << 16)
        except OSError as e:
            if e.errno in (errno.EAGAIN, errno.EIO):
                return
            raise
        self.bytes_in += len(data)
        if self._unescape:
            data = self._unescape.feed(data)
        for packet in self._splitter.feed(data):
            replies = self.target.handle(packet)
            if self.faults.silent:
                continue
            for reply in replies:
                self.send_reply(reply)

    def send_reply(self, reply):
        data, delay = self.faults.apply(reply)
        if data is None:
            return
        if delay <= 0 and not self._held:
            self._emit_reply(data)
            return
        # A serial line keeps its order: a late reply holds back every reply
        # behind it. Replies of a block read carry no offset, so the host
        # could not tell them apart if they overtook each other.
        now = time.monotonic()
        due = now + delay
        if self._held:
            due = max(due, self._held[-1][0])
        self._held.append((due, data))
        self.reactor.call_later(due - now, self._release_held)

    def _release_held(self):
        now = time.monotonic()
        while self._held and self._held[0][0] <= now:
            self._emit_reply(self._held.popleft()[1])

    def _emit_reply(self, data):
        ahead, self.before_reply = self.before_reply, []
        for packet in ahead:
            self.send_packet(packet)
        if self.interleave:
            data = embed(data, *self.interleave)
        self.send_packet(data)

    def send_packet(self, packet):
        self.send_raw(wire.escape(packet) if self.escaping else packet)

    def send_raw(self, data):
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
