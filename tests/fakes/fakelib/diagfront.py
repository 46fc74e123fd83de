"""Front ends of fake_target.py for the diag port, the channel server and
the Brelink server:

    fake_target.py diag [--load ADDR:FILE]... [--fill BYTE]
    fake_target.py chanserver [--port N] [--keepalive MS] [--register accept|refuse|ignore] ...
    fake_target.py brelink [--port N] [--block-piece N] [--services] ...

The diag front end prints "pty <path>", the TCP ones "listen 127.0.0.1
<port>" (port 0 lets the system choose). Commands on standard input, besides
those of every front end (fault, silence, stats, clear, peek, sync, settle,
await-requests, quit):

    send hex BYTES            these bytes on the wire now, as they are
    send packet HEX           this sn/len/type packet now (framed on the diag line)
    file PATH HEX             put a file into the target's file system
    getfile PATH              a file's bytes as hex ("err" when missing)
    param flash|file ID HEX   set an app-image parameter
    blob NAME HEX             set an information blob (timers, sxtimers,
                              nbtimers, pmsources, clocks, heap, irq)
    nv ID HEX | getnv ID      set or read an NV item
    refuse ADDR STATUS        memory requests at ADDR are refused with STATUS
    status SUB VALUE|off      (diag, chanserver) every type-5 request SUB gets this status reply
    nv-status read|write VALUE|off   (diag, chanserver) every NV read or write gets this status
    system                    the system requests received, comma-separated
    register accept|refuse|ignore   (chanserver) how registrations are answered
    keepalive MS              (chanserver) a keep-alive every MS ms, 0 stops
    close                     (TCP) drop the client connection
"""

from . import (brelinkserver, control, diagtarget, hosttarget, memory, replyplan, snlen, snlenlink, store,
               tcplink)


def add_parsers(sub):
    for name in ("diag", "chanserver", "brelink"):
        p = sub.add_parser(name)
        p.add_argument("--load", action="append", default=[], metavar="ADDR:FILE")
        p.add_argument("--fill", type=control.number, default=0)
        if name != "diag":
            p.add_argument("--port", type=int, default=0)
        if name == "chanserver":
            p.add_argument("--keepalive", type=int, default=0)
            p.add_argument("--register", choices=["accept", "refuse", "ignore"], default="accept")
        if name == "brelink":
            p.add_argument("--block-piece", type=control.number, default=2048)
            # The target behind the server answers the flow-0xFD service commands.
            p.add_argument("--services", action="store_true")


def default_store():
    s = store.Store()
    s.put("/etc/version.txt", b"korvex fake target 1.0\n")
    s.mkpath("/data/logs")
    s.blobs.update({"timers": b"T" * 24, "heap": bytes(range(32))})
    return s


def run(args):
    from . import reactor  # noqa: E402
    loop = reactor.Reactor()
    mem = memory.Memory(args.fill)
    for item in args.load:
        address, path = item.split(":", 1)
        mem.load_file(control.number(address), path)
    st = default_store()
    ctl = control.Controller(loop)

    if args.frontend == "brelink":
        host = hosttarget.HostTarget(hosttarget.UART, mem)
        plan = replyplan.ReplyPlan(brelinkserver.KINDS)
        link = brelinkserver.BrelinkServer(loop, mem, host, plan, tcplink.TcpServer, args.port, args.block_piece)
        requests = link.requests
        target = None
    else:
        target = diagtarget.DiagTarget(mem, st)
        plan = replyplan.ReplyPlan(snlenlink.KINDS)
        if args.frontend == "diag":
            link = snlenlink.DiagPtyLink(loop, target, plan)
        else:
            link = snlenlink.ChannelServerLink(loop, target, plan, tcplink.TcpServer, args.port)
            link.register = args.register
            link.keepalive_ms = args.keepalive
        requests = target.requests

    def fault(a):
        plan.add(a[0], control.number(a[1]) if len(a) > 1 else 1, control.number(a[2]) if len(a) > 2 else 0)
        return ""

    def silence(a):
        plan.silent = a[0] == "on"
        return ""

    def stats(_a):
        out = {"requests": requests, "faults_pending": plan.pending(), "faults_applied": dict(plan.applied)}
        if target is not None:
            out["bad_requests"] = target.bad_requests
        if args.frontend == "chanserver":
            out.update(logins=link.logins, registrations=link.registrations, connections=link.server.connections)
        if args.frontend == "brelink":
            out["connections"] = link.server.connections
        return ctl.dump(out)

    def clear(_a):
        del requests[:]
        return ""

    def peek(a):
        return mem.read(control.number(a[0]), control.number(a[1])).hex()

    def sync(_a):
        return lambda: "" if link.idle() and loop.pending_timers() == 0 else None

    def settle(_a):
        # A terminal keeps what the host left unread; a closed socket drops it.
        discard = getattr(link, "discard_unread", lambda: None)

        def done():
            discard()
            return "" if link.idle() and loop.pending_timers() == 0 else None
        return done

    def await_requests(a):
        count = control.number(a[0])
        return lambda: "" if len(requests) >= count else None

    def send(a):
        data = bytes.fromhex("".join(a[1:]))
        if a[0] == "hex":
            (link.emit if args.frontend != "brelink" else link.server.send)(data)
        elif a[0] == "packet" and args.frontend != "brelink":
            link.send_packet(data)
        else:
            raise ValueError("unknown send " + a[0])
        return ""

    def file_(a):
        st.put(a[0], bytes.fromhex(a[1]) if len(a) > 1 else b"")
        return ""

    def getfile(a):
        data = st.files.get(st.norm(a[0]))
        if data is None:
            raise KeyError("no file " + a[0])
        return bytes(data).hex()

    def param(a):
        (st.flash_params if a[0] == "flash" else st.file_params)[control.number(a[1])] = bytes.fromhex(a[2])
        return ""

    def blob(a):
        st.blobs[a[0]] = bytes.fromhex(a[1]) if len(a) > 1 else b""
        return ""

    def nv(a):
        st.nv[control.number(a[0])] = bytes.fromhex(a[1]) if len(a) > 1 else b""
        return ""

    def getnv(a):
        return st.nv[control.number(a[0])].hex()

    def refuse(a):
        target.refuse_status[control.number(a[0])] = control.number(a[1])
        return ""

    def status(a):
        key = (5, control.number(a[0]))
        if a[1] == "off":
            target.forced.pop(key, None)
        else:
            target.forced[key] = control.number(a[1])
        return ""

    def nv_status(a):
        key = (snlen.NV, {"read": 0, "write": 1}[a[0]])
        if a[1] == "off":
            target.forced.pop(key, None)
        else:
            target.forced[key] = control.number(a[1])
        return ""

    def system(_a):
        return ",".join(st.system)

    def register(a):
        link.register = a[0]
        return ""

    def keepalive(a):
        link.keepalive_ms = control.number(a[0])
        if link.keepalive_ms:
            link._tick(link.server.connections)
        return ""

    def close(_a):
        link.server.close_client()
        return ""

    for word, handler in (("fault", fault), ("silence", silence), ("stats", stats), ("clear", clear),
                          ("peek", peek), ("sync", sync), ("settle", settle), ("await-requests", await_requests), ("send", send),
                          ("file", file_), ("getfile", getfile), ("param", param), ("blob", blob), ("nv", nv),
                          ("getnv", getnv), ("refuse", refuse), ("system", system)):
        ctl.add(word, handler)
    if target is not None:
        ctl.add("status", status)
        ctl.add("nv-status", nv_status)
    if args.frontend == "brelink" and args.services:
        from . import services
        services.add_commands(ctl, services.Services(host))  # its blob and param replace the ones above
    if args.frontend == "chanserver":
        ctl.add("register", register)
        ctl.add("keepalive", keepalive)
    if args.frontend != "diag":
        ctl.add("close", close)
        ctl.say("listen 127.0.0.1 %d" % link.server.port)
    else:
        ctl.say("pty " + link.path)
    loop.run()
