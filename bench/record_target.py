#!/usr/bin/python3
"""The simulated serial target of tests/fakes, recording what it answers.

    record_target.py SCRIPT --kind KIND [--load ADDR:FILE]... [--block-piece N]

Serves like `fake_target.py serial ... --services` and prints "pty PATH";
when standard input closes it writes SCRIPT for pty_feeder.c: each reply
with the number of bytes the host had written when it was sent, and a last
empty step with the host's total.
"""

import argparse
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fakes"))
from fakelib import control, faults, hosttarget, memory, ptylink, reactor, services  # noqa: E402


class RecordingLink(ptylink.PtyLink):
    def __init__(self, *args, **kwargs):
        self.steps = []
        super().__init__(*args, **kwargs)

    def send_raw(self, data):
        if self.steps and self.steps[-1][0] == self.bytes_in:
            self.steps[-1][1].extend(data)
        else:
            self.steps.append((self.bytes_in, bytearray(data)))
        super().send_raw(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("script")
    parser.add_argument("--kind", required=True, choices=[hosttarget.UART, hosttarget.DEBUGUART, hosttarget.DEBUGHOST])
    parser.add_argument("--load", action="append", default=[])
    parser.add_argument("--block-piece", type=control.number, default=4096)
    args = parser.parse_args()

    loop = reactor.Reactor()
    mem = memory.Memory(0)
    for item in args.load:
        address, path = item.split(":", 1)
        mem.load_file(control.number(address), path)
    target = hosttarget.HostTarget(args.kind, mem, args.block_piece)
    services.Services(target)
    link = RecordingLink(loop, target, faults.FaultPlan(), escaping=args.kind != hosttarget.UART)
    control.Controller(loop)
    control.Controller.say("pty " + link.path)
    loop.run()
    with open(args.script, "wb") as f:
        for after, data in link.steps + [(link.bytes_in, b"")]:
            f.write(struct.pack("<QQ", after, len(data)))
            f.write(data)


if __name__ == "__main__":
    main()
