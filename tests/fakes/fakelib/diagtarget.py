"""The target side of the sn/len/type requests: type 11 memory access,
type 5 commands (files, parameters, information blobs, system requests)
and type 13 NV items. Every reply carries the sn of its request."""

import struct

from . import snlen

UNITS = {0: 1, 1: 2, 2: 4}
READ, WRITE = 0xA003, 0xA004

BLOB_COMMANDS = {0x44: "timers", 0x45: "sxtimers", 0x46: "nbtimers", 0x47: "pmsources", 0x48: "clocks",
                 0x43: "heap", 0x58: "irq"}
SYSTEM_COMMANDS = {0x04: "panic", 0x41: "reboot", 0x42: "rebootdnld", 0x40: "shutdown"}


def cstring(data, at):
    """(text, position after the NUL); text None without a NUL."""
    end = data.find(b"\0", at)
    if end < 0:
        return None, len(data)
    return data[at:end].decode("utf-8", "replace"), end + 1


class DiagTarget:
    def __init__(self, memory, store):
        self.memory = memory
        self.store = store
        self.requests = []
        self.bad_requests = 0
        self.refuse_status = {}  # address -> status for memory requests there
        self.forced = {}         # (type, sub) -> the status every such request is answered with

    def handle(self, packet):
        fields = snlen.unpack(packet)
        if fields is None or fields[1] != len(packet):
            self.bad_requests += 1
            return []
        sn, _, ptype, sub, payload = fields
        if ptype == snlen.MEMORY:
            return self._memory(sn, payload)
        if ptype == snlen.COMMAND:
            return self._command(sn, sub, payload)
        if ptype == snlen.NV:
            return self._nv(sn, sub, payload)
        self.requests.append({"type": ptype, "sub": sub, "sn": sn, "raw": packet.hex()})
        return []

    # --- memory

    def _memory(self, sn, p):
        if len(p) < 16:
            self.bad_requests += 1
            return []
        opcode, size, access, address, count = struct.unpack_from("<HHIII", p)
        unit = UNITS.get(access, 0)
        entry = {"type": 11, "sn": sn, "opcode": opcode, "size": size, "access": access, "addr": address,
                 "count": count}
        self.requests.append(entry)
        status = self.refuse_status.get(address, 0)
        if unit == 0:
            status = status or 1
        n = count * unit
        if opcode == WRITE:
            data = p[16:]
            entry["len"] = len(data)
            if status == 0 and len(data) == n:
                self.memory.write(address, data)
            elif status == 0:
                status = 3
            return [self._memory_reply(sn, opcode, access, address, status, count, b"")]
        entry["len"] = n
        data = self.memory.read(address, n) if status == 0 else b""
        return [self._memory_reply(sn, opcode, access, address, status, count, data)]

    @staticmethod
    def _memory_reply(sn, opcode, access, address, status, count, data):
        body = struct.pack("<HHIiI", opcode, 16 + len(data), access, status, count) + data
        return snlen.pack(sn, snlen.MEMORY, 0, body)

    # --- type 5 commands

    def _command(self, sn, sub, p):
        entry = {"type": 5, "sub": sub, "sn": sn, "len": len(p) + 8}
        self.requests.append(entry)
        store = self.store
        if (5, sub) in self.forced:
            return [snlen.pack(sn, 5, sub, struct.pack("<h", self.forced[(5, sub)]))]

        def status(ok):
            return [snlen.pack(sn, 5, sub, struct.pack("<h", 0 if ok else -1))]

        def counted(data):
            if data is None:
                return [snlen.pack(sn, 5, sub, b"\xff\xff")]
            return [snlen.pack(sn, 5, sub, struct.pack("<H", len(data)) + data)]

        if sub in SYSTEM_COMMANDS:
            store.system.append(SYSTEM_COMMANDS[sub])
            entry["system"] = SYSTEM_COMMANDS[sub]
            return []
        if sub in BLOB_COMMANDS:
            blob = store.blobs.get(BLOB_COMMANDS[sub])
            return [snlen.pack(sn, 5, sub, blob if blob is not None else b"")]
        if sub == 0x49:  # I: file info
            path, _ = cstring(p, 0)
            entry["path"] = path
            info = store.info(path) if path is not None else None
            if info is None:
                return [snlen.pack(sn, 5, sub)]
            return [snlen.pack(sn, 5, sub, struct.pack("<III", *info))]
        if sub == 0x4A:  # J: read chunk
            if len(p) < 6:
                return counted(None)
            offset, size = struct.unpack_from("<IH", p)
            path, _ = cstring(p, 6)
            entry.update(path=path, offset=offset, size=size)
            return counted(store.read(path, offset, size) if path is not None else None)
        if sub == 0x4B:  # K: write chunk
            if len(p) < 6:
                return status(False)
            offset, size = struct.unpack_from("<IH", p)
            path, at = cstring(p, 6)
            data = p[at:]
            entry.update(path=path, offset=offset, size=size)
            return status(path is not None and len(data) == size and store.write(path, offset, data))
        if sub in (0x4C, 0x4E, 0x4F, 0x50, 0x51):  # L N O P Q
            path, _ = cstring(p, 0)
            entry["path"] = path
            op = {0x4C: store.remove, 0x4E: store.mkdir, 0x4F: store.rmdir, 0x50: store.mkpath,
                  0x51: store.rmpath}[sub]
            return status(path is not None and op(path))
        if sub == 0x52:  # R: rename
            old, at = cstring(p, 0)
            new, _ = cstring(p, at)
            entry.update(path=old, to=new)
            return status(old is not None and new is not None and store.rename(old, new))
        if sub == 0x4D:  # M: list directory
            path, _ = cstring(p, 0)
            entry["path"] = path
            items = store.listdir(path) if path is not None else None
            if items is None:
                return counted(None)
            return counted(b"".join(struct.pack("<II", m, s) + n.encode() + b"\0" for m, s, n in items))
        if sub == 0x53:  # S: partitions
            return counted(b"".join(name.encode() + b"\0" + struct.pack("<5I", *vals)
                                    for name, *vals in store.partitions))
        if sub in (0x54, 0x56):  # T V: get parameter
            if len(p) < 6:
                return counted(None)
            size, pid = struct.unpack_from("<HI", p)
            entry.update(id=pid, size=size)
            params = store.flash_params if sub == 0x54 else store.file_params
            return counted(params.get(pid))
        if sub in (0x55, 0x57):  # U W: set parameter
            if len(p) < 6:
                return [snlen.pack(sn, 5, sub, b"\xff\xff")]
            size, pid = struct.unpack_from("<HI", p)
            value = p[6:]
            entry.update(id=pid, size=size)
            if len(value) != size:
                return [snlen.pack(sn, 5, sub, b"\xff\xff")]
            params = store.flash_params if sub == 0x55 else store.file_params
            params[pid] = value
            return [snlen.pack(sn, 5, sub, struct.pack("<H", size))]
        return [snlen.pack(sn, 5, sub, struct.pack("<h", -1))]

    # --- NV items

    def _nv(self, sn, sub, p):
        entry = {"type": 13, "sub": sub, "sn": sn}
        self.requests.append(entry)
        if len(p) < 2:
            return [snlen.pack(sn, snlen.NV, 1)]
        (nid,) = struct.unpack_from("<H", p)
        entry["id"] = nid
        if (snlen.NV, sub) in self.forced:   # the status rides in the reply's subcmd
            return [snlen.pack(sn, snlen.NV, self.forced[(snlen.NV, sub)] & 0xFF, struct.pack("<H", nid))]
        if sub == 0:
            data = self.store.nv.get(nid)
            if data is None:
                return [snlen.pack(sn, snlen.NV, 1, struct.pack("<H", nid))]
            return [snlen.pack(sn, snlen.NV, 0, struct.pack("<H", nid) + data)]
        if sub == 1:
            self.store.nv[nid] = p[2:]
            return [snlen.pack(sn, snlen.NV, 0)]
        return [snlen.pack(sn, snlen.NV, 1)]
