"""The sn/len/type packet of the diag port and the channel server.

    sn (u32) | len (u16, whole packet) | type (u8) | subcmd (u8) | payload

little-endian. On the diag port each packet travels between two 0x7E
flags, with 0x7D and 0x7E inside sent as 0x7D and the byte XOR 0x20. On
the channel server's TCP stream packets follow each other unframed.
"""

import struct

HEADER = struct.Struct("<IHBB")
FLAG, ESC = 0x7E, 0x7D

COMMAND, MEMORY, NV, REGISTER, TRACE, LOGIN, KEEPALIVE, ABORT = 5, 11, 13, 0x63, 0x98, 0xD1, 0xD3, 0xFF


def pack(sn, ptype, subcmd, payload=b"", length=None):
    body = bytes(payload)
    if length is None:
        length = HEADER.size + len(body)
    return HEADER.pack(sn & 0xFFFFFFFF, length & 0xFFFF, ptype, subcmd) + body


def unpack(packet):
    """(sn, len, type, subcmd, payload) or None when shorter than a header."""
    if len(packet) < HEADER.size:
        return None
    sn, length, ptype, subcmd = HEADER.unpack_from(packet)
    return sn, length, ptype, subcmd, bytes(packet[HEADER.size:])


def keepalive():
    return pack(0, KEEPALIVE, 0)


def hdlc(packet):
    out = bytearray([FLAG])
    for b in packet:
        if b in (FLAG, ESC):
            out += bytes([ESC, b ^ 0x20])
        else:
            out.append(b)
    out.append(FLAG)
    return bytes(out)


class Deframer:
    """Packets out of the diag line's byte stream: everything between two
    flags, unescaped. Bytes outside frames are counted and dropped."""

    def __init__(self):
        self._inside = False
        self._escaped = False
        self._cur = bytearray()
        self.skipped = 0

    def feed(self, data):
        out = []
        for b in data:
            if b == FLAG:
                if self._inside and self._cur:
                    out.append(bytes(self._cur))
                    self._cur = bytearray()
                    self._escaped = False
                    # a closing flag; the next frame brings its own opening one
                    self._inside = False
                else:
                    self._inside = True
                continue
            if not self._inside:
                self.skipped += 1
                continue
            if self._escaped:
                self._cur.append(b ^ 0x20)
                self._escaped = False
            elif b == ESC:
                self._escaped = True
            else:
                self._cur.append(b)
        return out


class StreamSplitter:
    """Packets out of the channel server's TCP stream, by their len."""

    def __init__(self):
        self._buf = bytearray()
        self.bad = 0

    def feed(self, data):
        self._buf += data
        out = []
        while len(self._buf) >= HEADER.size:
            length = HEADER.unpack_from(self._buf)[1]
            if length < HEADER.size:
                self.bad += 1
                del self._buf[:HEADER.size]
                continue
            if len(self._buf) < length:
                break
            out.append(bytes(self._buf[:length]))
            del self._buf[:length]
        return out
