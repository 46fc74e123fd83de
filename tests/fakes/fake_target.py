#!/usr/bin/python3
"""Simulated target for the link tests.

    fake_target.py serial --kind uart|debuguart|debughost [--load ADDR:FILE]...
                   [--fill BYTE] [--block-piece N] [--internal ADDR=VALUE]...
                   [--services]

Opens a pseudo-terminal, prints "pty <path>" and serves the host protocol
on it until standard input closes or the process is ended. Commands on
standard input (answered "ok ..." or "err ..."):

    fault KIND [COUNT] [ARG]      queue a fault for the next replies (see faults.py)
    silence on|off                answer nothing (requests are still logged)
    mute ADDR LEN | off           answer no memory read that touches these bytes
    interleave FLOW LEN | off     send each reply inside a long packet of FLOW
    before-reply event WORD       send a host event just ahead of the next reply
    before-reply packet FLOW LEN  send a long packet just ahead of the next reply
    send event WORD               send a host event now
    send packet FLOW LEN          send a long packet now
    send embedded-event WORD FLOW LEN   an event inside a long packet, now
    send hex BYTES                send this packet now (escaped as the link does)
    stats                         counters and the request log as JSON
    clear                         empty the request log
    peek ADDR LEN                 memory as hex
    internal ADDR                 an i8 byte
    sync                          answered once all output has been written
    settle                        the host has gone: what it left unread in the
                                  terminal is thrown away, then as sync
    await-requests N              answered once N requests have been understood
    quit

With --services the target also serves the service commands of flow 0xFD
(see fakelib/services.py for them and for their control commands).

The diag, chanserver and brelink front ends are described in
fakelib/diagfront.py.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fakelib import control, diagfront, faults, hosttarget, memory, ptylink, reactor, wire  # noqa: E402


def parse_args(argv):
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="frontend", required=True)
    serial = sub.add_parser("serial")
    serial.add_argument("--kind", choices=[hosttarget.UART, hosttarget.DEBUGUART, hosttarget.DEBUGHOST],
                        required=True)
    serial.add_argument("--load", action="append", default=[], metavar="ADDR:FILE")
    serial.add_argument("--fill", type=control.number, default=0)
    serial.add_argument("--block-piece", type=control.number, default=4096)
    serial.add_argument("--internal", action="append", default=[], metavar="ADDR=VALUE")
    serial.add_argument("--services", action="store_true")
    diagfront.add_parsers(sub)
    return parser.parse_args(argv)


def serial_commands(ctl, link, target, plan, loop):
    def fault(args):
        count = control.number(args[1]) if len(args) > 1 else 1
        arg = control.number(args[2]) if len(args) > 2 else 0
        plan.add(args[0], count, arg)
        return ""

    def silence(args):
        plan.silent = args[0] == "on"
        return ""

    def mute(args):
        if args[0] == "off":
            target.muted.clear()
        else:
            start = control.number(args[0])
            target.muted.append((start, start + control.number(args[1])))
        return ""

    def interleave(args):
        link.interleave = None if args[0] == "off" else (control.number(args[0]), control.number(args[1]))
        return ""

    def make_packet(args):
        what = args[0]
        if what == "event":
            return wire.host_event(control.number(args[1]))
        if what == "packet":
            return ptylink.long_packet(control.number(args[1]), control.number(args[2]))
        if what == "embedded-event":
            return ptylink.embed(wire.host_event(control.number(args[1])),
                                 control.number(args[2]), control.number(args[3]))
        if what == "hex":
            return bytes.fromhex("".join(args[1:]))
        raise ValueError("unknown packet " + what)

    def before_reply(args):
        link.before_reply.append(make_packet(args))
        return ""

    def send(args):
        link.send_packet(make_packet(args))
        return ""

    def stats(_args):
        return ctl.dump({
            "requests": target.requests,
            "bad_requests": target.bad_requests,
            "ignored": target.ignored,
            "bytes_in": link.bytes_in,
            "bytes_out": link.bytes_out,
            "faults_pending": plan.pending(),
            "faults_applied": dict(plan.applied),
        })

    def clear(_args):
        target.requests.clear()
        link.bytes_in = link.bytes_out = 0
        return ""

    def peek(args):
        return target.memory.read(control.number(args[0]), control.number(args[1])).hex()

    def internal(args):
        return str(target.internal.get(control.number(args[0]), 0))

    def sync(_args):
        return lambda: "" if link.idle() and loop.pending_timers() == 0 else None

    def settle(_args):
        # Replies the host never read fill the terminal, and the fake's own
        # descriptor keeps it open, so they would wait there for ever.
        def done():
            link.discard_unread()
            return "" if link.idle() and loop.pending_timers() == 0 else None
        return done

    def await_requests(args):
        count = control.number(args[0])
        return lambda: "" if len(target.requests) >= count else None

    for word, handler in (("fault", fault), ("silence", silence), ("mute", mute), ("interleave", interleave),
                          ("before-reply", before_reply), ("send", send), ("stats", stats),
                          ("clear", clear), ("peek", peek), ("internal", internal), ("sync", sync),
                          ("settle", settle), ("await-requests", await_requests)):
        ctl.add(word, handler)


def run_serial(args):
    loop = reactor.Reactor()
    mem = memory.Memory(args.fill)
    for item in args.load:
        address, path = item.split(":", 1)
        mem.load_file(control.number(address), path)
    target = hosttarget.HostTarget(args.kind, mem, args.block_piece)
    for item in args.internal:
        address, value = item.split("=", 1)
        target.internal[control.number(address)] = control.number(value)
    plan = faults.FaultPlan()
    link = ptylink.PtyLink(loop, target, plan, escaping=args.kind != hosttarget.UART)
    ctl = control.Controller(loop)
    serial_commands(ctl, link, target, plan, loop)
    if args.services:
        from fakelib import services
        services.add_commands(ctl, services.Services(target))
    ctl.say("pty " + link.path)
    loop.run()


def main(argv):
    args = parse_args(argv)
    if args.frontend == "serial":
        run_serial(args)
    else:
        diagfront.run(args)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
