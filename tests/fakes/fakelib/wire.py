"""The 0xAD host packet as it travels on the serial links.

    AD | N (16-bit big-endian, bytes after it minus one) | flow | payload | xor

The xor covers the flow byte and the payload. On the two debug UARTs the
bytes 0x11, 0x13 and 0x5C travel as 0x5C followed by their complement;
a bare 0x11 or 0x13 on the wire is a flow-control character, not data.
"""

START = 0xAD
ESC = 0x5C
XON, XOFF = 0x11, 0x13

NAK = bytes([0xAD, 0x00, 0x02, 0xFD, 0xFF, 0x02])


def xor_fold(data):
    """XOR of all bytes, by folding the bytes as one big integer."""
    if not data:
        return 0
    value = int.from_bytes(data, "little")
    width = 8
    while width < len(data) * 8:
        width *= 2
    while width > 8:
        width //= 2
        value = (value >> width) ^ (value & ((1 << width) - 1))
    return value


def frame(flow, payload):
    body = bytes([flow]) + bytes(payload)
    n = len(body)  # total length minus 4
    return bytes([START, (n >> 8) & 0xFF, n & 0xFF]) + body + bytes([xor_fold(body)])


def host_event(word):
    return frame(0xFF, bytes([0]) + (word & 0xFFFFFFFF).to_bytes(4, "little"))


def packet_ok(packet):
    return len(packet) >= 5 and xor_fold(packet[3:-1]) == packet[-1]


def escape(data):
    return (bytes(data).replace(b"\x5c", b"\x5c\xa3")
            .replace(b"\x11", b"\x5c\xee")
            .replace(b"\x13", b"\x5c\xec"))


class Unescaper:
    """Undoes the debug UART escaping across read boundaries."""

    def __init__(self):
        self._escaped = False

    def feed(self, data):
        out = bytearray()
        for byte in data:
            if self._escaped:
                out.append(byte ^ 0xFF)
                self._escaped = False
            elif byte == ESC:
                self._escaped = True
            elif byte in (XON, XOFF):
                continue
            else:
                out.append(byte)
        return bytes(out)


class Splitter:
    """Cuts whole packets out of a received byte stream."""

    def __init__(self):
        self._buf = bytearray()
        self.skipped = 0

    def feed(self, data):
        self._buf += data
        packets = []
        while True:
            at = self._buf.find(bytes([START]))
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
            packets.append(bytes(self._buf[:total]))
            del self._buf[:total]
        return packets
