"""The service commands of flow 0xFD: a small file system, app-image
parameters, information blobs, partitions, ping and the system requests.

Request: AD len FD code args.. xor; integers little-endian, paths UTF-8 and
a 0 byte. Replies carry the code again in byte 4. Shapes:
  status   8 bytes, signed 16-bit status at 5 (0 = ok)
  sized    16-bit count c at 5, c bytes from 7, c + 8 bytes in all
  blob     the bytes from 5 up to the checksum
Codes this module does not serve stay with the target's NAK.
"""

import zlib

from . import wire

PING, PANIC, REBOOT = 1, 2, 3
TIMER_LIST, PM_SOURCE_LIST, CLOCK_CONSTRAINT = 9, 10, 11
FILE_INFO, READ_CHUNK, WRITE_CHUNK, REMOVE, LIST_DIR = 12, 13, 14, 15, 16
MKDIR, RMDIR, MKPATH, RMPATH, RENAME = 17, 18, 19, 20, 21
FLASH_GET, FLASH_SET, FILE_GET, FILE_SET = 22, 23, 24, 25
NB_TIMER_LIST, SX_TIMER_LIST, LIST_PARTITIONS, PROFILE_MODE = 26, 27, 28, 29

BLOB_CODES = (TIMER_LIST, PM_SOURCE_LIST, CLOCK_CONSTRAINT, NB_TIMER_LIST, SX_TIMER_LIST)
MODE_FILE = 0x81A4
MODE_DIR = 0x41ED


class Raw(bytes):
    """A whole packet to send as it is (the NAK, the ping echo)."""


NAK = Raw(wire.NAK)


def u16(v):
    return (v & 0xFFFF).to_bytes(2, "little")


def u32(v):
    return (v & 0xFFFFFFFF).to_bytes(4, "little")


def cstring(data, pos):
    """(text, position after the 0 byte) or (None, len) without one."""
    end = data.find(b"\0", pos)
    if end < 0:
        return None, len(data)
    return data[pos:end].decode("utf-8", "replace"), end + 1


def parent(path):
    path = path.rstrip("/")
    cut = path.rfind("/")
    return "/" if cut <= 0 else path[:cut]


class Services:
    def __init__(self, target):
        self.target = target
        self.files = {}            # path -> bytearray
        self.dirs = {"/"}
        self.params = {"flash": {}, "file": {}}   # id -> bytes
        self.blobs = {code: bytes([code]) * 4 for code in BLOB_CODES}  # None -> NAK
        self.partitions = [("/", 4096, 1024, 512, 500, 0), ("/data", 512, 256, 128, 100, 1)]
        self.crc_lie = False       # report a wrong CRC in file info
        self.echo_ping = True
        self.forced = {}           # code -> the status every request of it is answered with
        self.log = []              # system requests that get no answer
        self.received = []         # every packet the target took in, unescaped
        target.register_service(self.match, self.handle)
        plain_handle = target.handle

        def recording_handle(packet):
            self.received.append(bytes(packet))
            return plain_handle(packet)

        target.handle = recording_handle

    # -- dispatch ---------------------------------------------------------

    def match(self, packet):
        return len(packet) >= 6 and self._handler(packet[4]) is not None

    def handle(self, packet):
        code = packet[4]
        args = bytes(packet[5:-1])
        self.target.requests.append({"flow": 0xFD, "code": code, "args": args.hex()})
        if code in self.forced:
            return [wire.frame(0xFD, bytes([code]) + self.status(self.forced[code]))]
        reply = self._handler(code)(code, args, packet)
        if reply is None:
            return []
        if isinstance(reply, Raw):
            return [bytes(reply)]
        return [wire.frame(0xFD, bytes([code]) + reply)]

    def _handler(self, code):
        if code in BLOB_CODES:
            return self._blob
        return {
            PING: self._ping, PANIC: self._system, REBOOT: self._system, PROFILE_MODE: self._system,
            FILE_INFO: self._file_info, READ_CHUNK: self._read_chunk, WRITE_CHUNK: self._write_chunk,
            REMOVE: self._remove, LIST_DIR: self._list_dir, MKDIR: self._mkdir, RMDIR: self._rmdir,
            MKPATH: self._mkpath, RMPATH: self._rmpath, RENAME: self._rename,
            FLASH_GET: self._get_param, FILE_GET: self._get_param,
            FLASH_SET: self._set_param, FILE_SET: self._set_param,
            LIST_PARTITIONS: self._list_partitions,
        }.get(code)

    @staticmethod
    def status(value):
        return u16(value)

    @staticmethod
    def sized(content):
        return u16(len(content)) + content

    # -- commands ---------------------------------------------------------

    def _ping(self, _code, _args, packet):
        return Raw(packet) if self.echo_ping else NAK

    def _system(self, code, args, _packet):
        self.log.append({"code": code, "args": args.hex()})
        return None

    def _blob(self, code, _args, _packet):
        blob = self.blobs.get(code)
        return NAK if blob is None else blob

    def _file_info(self, _code, args, _packet):
        path, _ = cstring(args, 0)
        if path in self.files:
            data = bytes(self.files[path])
            crc = zlib.crc32(data) ^ (0xFFFFFFFF if self.crc_lie else 0)
            return u32(MODE_FILE) + u32(len(data)) + u32(crc)
        if path in self.dirs:
            return u32(MODE_DIR) + u32(0) + u32(0)
        return self.status(-2)

    def _read_chunk(self, _code, args, _packet):
        offset = int.from_bytes(args[0:4], "little")
        size = int.from_bytes(args[4:6], "little")
        path, _ = cstring(args, 6)
        data = self.files.get(path)
        if data is None:
            return u16(0xFFFF)
        return self.sized(bytes(data[offset:offset + size]))

    def _write_chunk(self, _code, args, _packet):
        offset = int.from_bytes(args[0:4], "little")
        length = int.from_bytes(args[4:6], "little")
        path, pos = cstring(args, 6)
        data = args[pos:]
        if path is None or len(data) != length or parent(path) not in self.dirs or path in self.dirs:
            return self.status(-1)
        f = self.files.setdefault(path, bytearray())
        if offset == 0:
            del f[:]
        if len(f) < offset:
            f.extend(bytes(offset - len(f)))
        f[offset:offset + length] = data
        return self.status(0)

    def _remove(self, _code, args, _packet):
        path, _ = cstring(args, 0)
        return self.status(0 if self.files.pop(path, None) is not None else -1)

    def _entries(self, path):
        path = path.rstrip("/") or "/"
        prefix = "" if path == "/" else path
        names = []
        for d in sorted(self.dirs):
            if d != "/" and parent(d) == path:
                names.append((MODE_DIR, 0, d[len(prefix) + 1:]))
        for f in sorted(self.files):
            if parent(f) == path:
                names.append((MODE_FILE, len(self.files[f]), f[len(prefix) + 1:]))
        return names

    def _list_dir(self, _code, args, _packet):
        path, _ = cstring(args, 0)
        if path is None or (path.rstrip("/") or "/") not in self.dirs:
            return u16(0xFFFF)
        content = b"".join(u32(m) + u32(s) + n.encode() + b"\0" for m, s, n in self._entries(path))
        return self.sized(content)

    def _mkdir(self, _code, args, _packet):
        path, _ = cstring(args, 0)
        if path in self.dirs or path in self.files or parent(path) not in self.dirs:
            return self.status(-1)
        self.dirs.add(path)
        return self.status(0)

    def _rmdir(self, _code, args, _packet):
        path, _ = cstring(args, 0)
        if path not in self.dirs or path == "/" or self._entries(path):
            return self.status(-1)
        self.dirs.discard(path)
        return self.status(0)

    def _mkpath(self, _code, args, _packet):
        path, _ = cstring(args, 0)
        parts = [p for p in path.split("/") if p]
        cur = ""
        for p in parts:
            cur += "/" + p
            if cur in self.files:
                return self.status(-1)
            self.dirs.add(cur)
        return self.status(0)

    def _rmpath(self, _code, args, _packet):
        path, _ = cstring(args, 0)
        if path not in self.dirs or path == "/":
            return self.status(-1)
        for d in [d for d in self.dirs if d == path or d.startswith(path + "/")]:
            self.dirs.discard(d)
        for f in [f for f in self.files if f.startswith(path + "/")]:
            del self.files[f]
        return self.status(0)

    def _rename(self, _code, args, _packet):
        src, pos = cstring(args, 0)
        dst, _ = cstring(args, pos)
        if src not in self.files or dst is None or parent(dst) not in self.dirs:
            return self.status(-1)
        self.files[dst] = self.files.pop(src)
        return self.status(0)

    def _get_param(self, code, args, _packet):
        size = int.from_bytes(args[0:2], "little")
        ident = int.from_bytes(args[2:6], "little")
        table = self.params["flash" if code == FLASH_GET else "file"]
        if ident not in table:
            return u16(0xFFFF)
        value = table[ident][:size].ljust(size, b"\0")
        return self.sized(value)

    def _set_param(self, code, args, _packet):
        length = int.from_bytes(args[0:2], "little")
        ident = int.from_bytes(args[2:6], "little")
        value = args[6:]
        if len(value) != length:
            return u16(0xFFFF)
        self.params["flash" if code == FLASH_SET else "file"][ident] = bytes(value)
        return u16(length)

    def _list_partitions(self, _code, _args, _packet):
        if self.partitions is None:
            return NAK
        content = b"".join(name.encode() + b"\0" + b"".join(u32(v) for v in values)
                           for name, *values in self.partitions)
        return self.sized(content)


def add_commands(ctl, services):
    """Control commands: steer and inspect the service state."""
    from . import control

    def fs_put(args):
        path = args[0]
        services.files[path] = bytearray(bytes.fromhex(args[1]) if len(args) > 1 else b"")
        d = parent(path)
        while d not in services.dirs:
            services.dirs.add(d)
            d = parent(d)
        return ""

    def fs_put_file(args):
        with open(args[1], "rb") as f:
            return fs_put([args[0], f.read().hex()])

    def fs_get(args):
        data = services.files.get(args[0])
        if data is None:
            raise KeyError("no file " + args[0])
        return bytes(data).hex()

    def fs_list(_args):
        return ctl.dump({"files": sorted(services.files), "dirs": sorted(services.dirs)})

    def crc_lie(args):
        services.crc_lie = args[0] == "on"
        return ""

    def ping_echo(args):
        services.echo_ping = args[0] == "on"
        return ""

    def blob(args):
        code = control.number(args[0])
        services.blobs[code] = None if args[1] == "nak" else bytes.fromhex(args[1] if args[1] != "-" else "")
        return ""

    def param(args):
        services.params[args[0]][control.number(args[1])] = bytes.fromhex(args[2])
        return ""

    def param_get(args):
        value = services.params[args[0]].get(control.number(args[1]))
        if value is None:
            raise KeyError("no param " + args[1])
        return value.hex()

    def syslog(_args):
        return ctl.dump(services.log)

    def received(args):
        """Hex of the packets received since the last "received clear"."""
        if args and args[0] == "clear":
            services.received.clear()
            return ""
        return ctl.dump([p.hex() for p in services.received])

    def status(args):
        """status CODE VALUE|off: answer every request of CODE with this status."""
        code = control.number(args[0])
        if args[1] == "off":
            services.forced.pop(code, None)
        else:
            services.forced[code] = control.number(args[1])
        return ""

    def partitions(args):
        services.partitions = None if args[0] == "nak" else services.partitions
        return ""

    for word, handler in (("fs-put", fs_put), ("fs-put-file", fs_put_file), ("fs-get", fs_get),
                          ("fs-list", fs_list), ("crc-lie", crc_lie), ("ping-echo", ping_echo),
                          ("blob", blob), ("param", param), ("param-get", param_get),
                          ("syslog", syslog), ("partitions", partitions),
                          ("received", received), ("status", status)):
        ctl.add(word, handler)
