#!/usr/bin/python3
"""A script-engine helper that breaks the exchange in one way, chosen by
KORVEX_FAKE_HELPER (written from the frame layout: a little-endian u32 body
length, then the body, whose first byte is the op; Hello is op 1 with a u32
version, Result op 6).

  mute      ends before its greeting
  stranger  greets with another version
  silent    greets, then never answers
  huge      answers with a length over 16 MiB
  garbage   answers with an op no request gets
  oom       says it ran out of memory (op 8) and ends with code 3 on the
            first request, as the helper does
  exit3     ends with code 3 on the first request, saying nothing
  crash     ends by SIGSEGV on the first request
  cpu       ends by SIGXCPU on the first request, as at its CPU limit
"""
import os
import signal
import struct
import sys
import time

mode = os.environ.get("KORVEX_FAKE_HELPER", "")
inp = sys.stdin.buffer
out = sys.stdout.buffer


def frame(body):
    out.write(struct.pack("<I", len(body)) + body)
    out.flush()


if mode == "mute":
    sys.exit(0)
VERSION = 3   # scriptwire::kVersion
frame(bytes([1]) + struct.pack("<I", VERSION + 1 if mode == "stranger" else VERSION))

while True:
    head = inp.read(4)
    if len(head) < 4:
        sys.exit(0)
    inp.read(struct.unpack("<I", head)[0])
    if mode == "silent":
        time.sleep(60)
    elif mode == "huge":
        out.write(struct.pack("<I", (16 << 20) + 1) + b"\x06")
        out.flush()
        time.sleep(60)
    elif mode == "garbage":
        frame(bytes([99, 0, 0, 0, 0, 0]))
    elif mode == "oom":
        frame(bytes([8]))
        sys.exit(3)
    elif mode == "exit3":
        sys.exit(3)
    elif mode == "crash":
        os.kill(os.getpid(), signal.SIGSEGV)
    elif mode == "cpu":
        os.kill(os.getpid(), signal.SIGXCPU)
