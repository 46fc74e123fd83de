"""Misbehaviour injected into the replies a target sends.

A plan is a queue: every outgoing reply takes the next entry (none left:
the reply goes out as it is). Kinds:
  ok        send unchanged (to aim a later fault at the n-th reply)
  drop      never send it
  badsum    flip the checksum
  badrid    change the request id byte
  late MS   send it MS milliseconds later (the link holds back the
            replies behind it, as a serial line keeps its order)
  extra     add four data bytes (more than was asked for)
  short     send only the first five bytes, with a length to match
  truncate [KEEP]  send only the first KEEP bytes (default half), the
            length field unchanged: the next reply's head is glued on
  lose [AT] lose the byte at offset AT (default the middle one)
  dup       send it twice, back to back
"""

import collections

KINDS = ("ok", "drop", "badsum", "badrid", "late", "extra", "short", "truncate", "lose", "dup")


class Fault:
    def __init__(self, kind, arg=0):
        if kind not in KINDS:
            raise ValueError("unknown fault " + kind)
        self.kind = kind
        self.arg = arg


class FaultPlan:
    def __init__(self):
        self._queue = collections.deque()
        self.silent = False
        self.applied = collections.Counter()

    def add(self, kind, count=1, arg=0):
        for _ in range(count):
            self._queue.append(Fault(kind, arg))

    def clear(self):
        self._queue.clear()

    def pending(self):
        return len(self._queue)

    def apply(self, reply):
        """Returns (bytes or None, delay in seconds)."""
        if not self._queue:
            return reply, 0.0
        fault = self._queue.popleft()
        self.applied[fault.kind] += 1
        data = bytearray(reply)
        if fault.kind == "drop":
            return None, 0.0
        if fault.kind == "badsum":
            data[-1] ^= 0x5A
        elif fault.kind == "badrid":
            data[4] = (data[4] % 255) + 1 if data[4] != 0 else 1
            data[-1] ^= reply[4] ^ data[4]
        elif fault.kind == "late":
            return bytes(data), fault.arg / 1000.0
        elif fault.kind == "extra":
            body = bytes(data[3:-1]) + b"\xee\xee\xee\xee"
            n = len(body)
            xor = 0
            for b in body:
                xor ^= b
            data = bytearray([data[0], n >> 8, n & 0xFF]) + body + bytes([xor])
        elif fault.kind == "short":
            data = bytearray([data[0], 0, 1, data[3], data[3]])
        elif fault.kind == "truncate":
            keep = fault.arg if 0 < fault.arg < len(data) else len(data) // 2
            data = data[:keep]
        elif fault.kind == "lose":
            at = fault.arg if 0 < fault.arg < len(data) else len(data) // 2
            del data[at]
        elif fault.kind == "dup":
            data = data + data
        return bytes(data), 0.0
