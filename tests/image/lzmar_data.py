"""Deterministic sample inputs shared by the lzmar and LZMA tests and the benchmark."""

import random
import struct

WORDS = ("the a of to and in block window stream match literal coder range "
         "firmware target flash image boot sector table value size offset "
         "error return status buffer length header record piece").split()


def random_bytes(n, seed=1):
    return random.Random(seed).randbytes(n)


def text(n, seed=2):
    r = random.Random(seed)
    out = []
    size = 0
    while size < n:
        line = " ".join(r.choice(WORDS) for _ in range(r.randint(3, 14)))
        line = line.capitalize() + (". " if r.random() < 0.7 else ",\n")
        out.append(line)
        size += len(line)
    return "".join(out).encode()[:n]


def firmware(n, seed=3):
    """Code-like words from a small set of opcodes, literal pools, strings and padding."""
    r = random.Random(seed)
    opcodes = [r.getrandbits(32) & 0xFC00FFFF for _ in range(40)]
    out = bytearray()
    while len(out) < n:
        kind = r.random()
        if kind < 0.75:
            for _ in range(r.randint(8, 64)):
                op = r.choice(opcodes) | (r.getrandbits(5) << 21) | (r.getrandbits(5) << 16)
                if r.random() < 0.3:
                    op = (op & 0xFFFF0000) | r.getrandbits(8)
                out += struct.pack("<I", op)
        elif kind < 0.85:
            base = 0x80000000 + (r.getrandbits(16) << 4)
            for _ in range(r.randint(4, 32)):
                out += struct.pack("<I", base + r.getrandbits(12) * 4)
        elif kind < 0.95:
            out += (" ".join(r.choice(WORDS) for _ in range(r.randint(2, 6))) + "\0").encode()
            out += bytes(-len(out) % 4)
        else:
            out += bytes([0xFF if r.random() < 0.5 else 0]) * r.randint(16, 512)
    return bytes(out[:n])


def repetitive(n, seed=4):
    r = random.Random(seed)
    unit = r.randbytes(13) + b"\0" * 3
    return (unit * (n // len(unit) + 1))[:n]


KINDS = {"random": random_bytes, "text": text, "firmware": firmware, "repetitive": repetitive}
