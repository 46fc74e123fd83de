"""What a target keeps besides its memory: a small file system with
partitions, app-image parameters, information blobs and NV items."""

import posixpath
import zlib

REGULAR, DIRECTORY = 0x8000, 0x4000


class Store:
    def __init__(self):
        self.files = {}            # path -> bytearray
        self.dirs = {"/"}
        self.partitions = [("/", 4096, 1000, 600, 600, 0), ("/modem", 512, 64, 10, 10, 1)]
        self.flash_params = {}     # id -> bytes
        self.file_params = {}
        self.blobs = {}            # name -> bytes
        self.nv = {}               # id -> bytes
        self.system = []           # system requests in arrival order

    @staticmethod
    def norm(path):
        path = posixpath.normpath("/" + path.lstrip("/"))
        return path

    def parent_exists(self, path):
        return posixpath.dirname(path) in self.dirs

    def put(self, path, data):
        path = self.norm(path)
        self.mkpath(posixpath.dirname(path))
        self.files[path] = bytearray(data)

    def info(self, path):
        """(mode, size, crc) or None."""
        path = self.norm(path)
        if path in self.files:
            data = bytes(self.files[path])
            return REGULAR | 0o644, len(data), zlib.crc32(data) & 0xFFFFFFFF
        if path in self.dirs:
            return DIRECTORY | 0o755, 0, 0
        return None

    def read(self, path, offset, size):
        data = self.files.get(self.norm(path))
        if data is None or offset > len(data):
            return None
        return bytes(data[offset:offset + size])

    def write(self, path, offset, data):
        path = self.norm(path)
        if path in self.dirs or not self.parent_exists(path):
            return False
        cur = self.files.setdefault(path, bytearray())
        if offset > len(cur):
            cur += bytes(offset - len(cur))
        cur[offset:offset + len(data)] = data
        return True

    def remove(self, path):
        return self.files.pop(self.norm(path), None) is not None

    def mkdir(self, path):
        path = self.norm(path)
        if path in self.dirs or path in self.files or not self.parent_exists(path):
            return False
        self.dirs.add(path)
        return True

    def mkpath(self, path):
        path = self.norm(path)
        parts = [p for p in path.split("/") if p]
        cur = "/"
        for p in parts:
            cur = posixpath.join(cur, p)
            if cur in self.files:
                return False
            self.dirs.add(cur)
        return True

    def children(self, path):
        path = self.norm(path)
        names = set()
        for p in list(self.files) + list(self.dirs):
            if p != path and posixpath.dirname(p) == path:
                names.add(posixpath.basename(p))
        return sorted(names)

    def rmdir(self, path):
        path = self.norm(path)
        if path not in self.dirs or path == "/" or self.children(path):
            return False
        self.dirs.discard(path)
        return True

    def rmpath(self, path):
        path = self.norm(path)
        if path not in self.dirs or path == "/":
            return False
        prefix = path + "/"
        self.files = {p: d for p, d in self.files.items() if not p.startswith(prefix)}
        self.dirs = {d for d in self.dirs if d != path and not d.startswith(prefix)}
        return True

    def rename(self, old, new):
        old, new = self.norm(old), self.norm(new)
        if old not in self.files or new in self.dirs or not self.parent_exists(new):
            return False
        self.files[new] = self.files.pop(old)
        return True

    def listdir(self, path):
        """[(mode, size, name)] or None when no such directory."""
        path = self.norm(path)
        if path not in self.dirs:
            return None
        out = []
        for name in self.children(path):
            mode, size, _ = self.info(posixpath.join(path, name))
            out.append((mode, size, name))
        return out
