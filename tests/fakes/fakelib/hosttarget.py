"""The target side of the serial host protocol.

Memory requests arrive on the host flow (0xFF on DebugHost, 0xFE on
DebugUart and Uart); the one-byte "i8" accesses on 0xFF, or 0xFE on Uart.
Byte 4 of a request is the access code (bit 0x80 set for a write), bytes
5..8 the address (little-endian). Reads carry a request id in byte 9 that
the reply echoes in its byte 4; block reads (DebugUart/Uart, codes 3 and
11) add a 16-bit little-endian length and are answered by as many replies
as the target likes. Writes are never answered, nor are reads that touch
a muted range (a target that stops answering for part of its memory).

Requests on the service flow 0xFD go to registered handlers; a request no
handler serves is answered with the NAK.
"""

from . import wire

DEBUGHOST, DEBUGUART, UART = "debughost", "debuguart", "uart"

SINGLE_SIZES = {0: 1, 1: 2, 2: 4, 10: 4}
SERVICE_FLOW = 0xFD


class HostTarget:
    def __init__(self, kind, memory, block_piece=4096):
        self.kind = kind
        self.memory = memory
        self.block_piece = max(1, block_piece)
        self.host_flow = 0xFF if kind == DEBUGHOST else 0xFE
        self.i8_flow = 0xFE if kind == UART else 0xFF
        self.internal = {3: 0x80}  # i8 space; byte 3 is the link state
        self.requests = []  # log of every request understood
        self.bad_requests = 0
        self.ignored = 0
        self.services = []  # (match(packet) -> bool, handler(packet) -> [replies])
        self.muted = []  # (start, end) of the memory whose reads get no reply

    def register_service(self, match, handler):
        self.services.append((match, handler))

    def handle(self, packet):
        """Returns the reply packets for one received packet."""
        if not wire.packet_ok(packet):
            self.bad_requests += 1
            return []
        flow = packet[3]
        if flow == SERVICE_FLOW:
            for match, handler in self.services:
                if match(packet):
                    return handler(packet)
            self.requests.append({"flow": flow, "code": packet[4] if len(packet) > 5 else -1, "nak": True})
            return [wire.NAK]
        if flow in (self.host_flow, self.i8_flow) and len(packet) >= 10:
            return self._memory_request(flow, packet)
        self.ignored += 1
        return []

    def _memory_request(self, flow, p):
        code = p[4]
        address = int.from_bytes(p[5:9], "little")
        entry = {"flow": flow, "code": code, "addr": address}
        self.requests.append(entry)
        base = code & 0x7F
        if code & 0x80:
            data = p[9:-1]
            entry["len"] = len(data)
            if base == 4 and flow == self.i8_flow:
                if data:
                    self.internal[address] = data[0]
            else:
                self.memory.write(address, data)
            return []
        if len(p) < 11:
            self.bad_requests += 1
            return []
        rid = p[9]
        entry["rid"] = rid
        if base == 4 and flow == self.i8_flow:
            entry["len"] = 1
            return [wire.frame(flow, bytes([rid, self.internal.get(address, 0)]))]
        if self._touches_muted(base, address, p):
            entry["muted"] = True
            return []
        if base in (3, 11) and self.kind != DEBUGHOST and len(p) >= 13:
            length = int.from_bytes(p[10:12], "little")
            entry["len"] = length
            data = self.memory.read(address, length)
            return [wire.frame(flow, bytes([rid]) + data[i:i + self.block_piece])
                    for i in range(0, len(data), self.block_piece)]
        size = SINGLE_SIZES.get(base)
        if size is None or (base == 10 and self.kind == DEBUGHOST):
            self.bad_requests += 1
            return []
        entry["len"] = size
        return [wire.frame(flow, bytes([rid]) + self.memory.read(address, size))]

    def _touches_muted(self, base, address, p):
        if base in (3, 11) and self.kind != DEBUGHOST and len(p) >= 13:
            length = int.from_bytes(p[10:12], "little")
        else:
            length = SINGLE_SIZES.get(base, 1)
        return any(address < end and start < address + length for start, end in self.muted)
