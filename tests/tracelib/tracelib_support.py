"""Helpers shared by the trace library tests: loading through ctypes,
capturing what the libraries print on the process's standard output, and
building host-data frames."""
import ctypes
import errno
import os
import shutil
import subprocess
import struct
import sys
import tempfile
import unittest


class CapturedStdout:
    """Captures file descriptor 1 while C code writes to it. Nothing is
    flushed on the library's behalf: it must flush its own messages."""

    def __enter__(self):
        sys.stdout.flush()
        self._saved = os.dup(1)
        self._file = tempfile.TemporaryFile()
        os.dup2(self._file.fileno(), 1)
        self.text = ''
        return self

    def __exit__(self, *exc):
        os.dup2(self._saved, 1)
        os.close(self._saved)
        self._file.seek(0)
        self.text = self._file.read().decode('latin-1')
        self._file.close()
        return False


def load_qvm_tools(path):
    lib = ctypes.CDLL(path)
    u32, c_int, p = ctypes.c_uint32, ctypes.c_int, ctypes.c_char_p
    lib.pyQvmInitDB.argtypes = []
    lib.pyQvmAddDBSector.argtypes = [u32, u32]
    lib.pyQvmAddDBItem.argtypes = [u32, u32, p, u32]
    lib.pyQvmAnalyze.argtypes = [p, u32, ctypes.c_void_p, ctypes.POINTER(c_int),
                                 ctypes.POINTER(c_int), ctypes.c_void_p,
                                 ctypes.POINTER(u32), ctypes.c_void_p]
    lib.pyQvmDeInitDB.argtypes = []
    lib.prvQvmTrace.argtypes = [p, u32, p, u32, ctypes.c_void_p, ctypes.c_uint8]
    lib.pyDiff.argtypes = [p, p, c_int]
    for name in ('pyQvmInitDB', 'pyQvmAddDBSector', 'pyQvmAddDBItem', 'pyQvmAnalyze',
                 'pyQvmDeInitDB', 'prvQvmTrace', 'pyDiff'):
        getattr(lib, name).restype = c_int
    return lib


def load_tools(path):
    lib = ctypes.CDLL(path)
    lib.QvmPrintf.argtypes = [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_void_p,
                              ctypes.c_uint32, ctypes.c_int]
    lib.QvmPrintf.restype = ctypes.c_uint32
    lib.pyDiff.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
    lib.pyDiff.restype = ctypes.c_int
    return lib


def descriptor(tag, level, by_id):
    word = 0
    for i, ch in enumerate(tag.encode('ascii')):
        word |= (ch & 0x7F) << (7 * i)
    return word | (level << 28) | (0x80000000 if by_id else 0)


def pad4(data):
    return data + b'\0' * (-len(data) % 4)


def frame(payload, flow=0x98, length=None):
    """A host-data frame: head, big-endian length, flow, then the payload."""
    n = len(payload) if length is None else length
    return b'\xad' + struct.pack('>H', n) + bytes([flow]) + payload


def inline_record(fmt, args=b'', tag='APP ', level=3, first=0, second=0):
    head = pad4(struct.pack('<HHI', first, second, descriptor(tag, level, False)) + fmt + b'\0')
    return pad4(head + args)


def id_record(trace_id, args=b'', tag='SYS ', level=3, first=0, second=0):
    return pad4(struct.pack('<HHII', first, second, descriptor(tag, level, True), trace_id) + args)


def library_args(count):
    """The library paths the test was given; unittest sees no arguments."""
    paths = sys.argv[1:1 + count]
    del sys.argv[1:]
    return paths


def run_x86(cmd, timeout):
    """Runs a 32-bit x86 program, through qemu-i386 where the kernel runs
    none; skips the test where neither can."""
    try:
        return subprocess.run(cmd, capture_output=True, timeout=timeout)
    except OSError as e:
        if e.errno != errno.ENOEXEC:
            raise
    qemu = shutil.which('qemu-i386')
    if not qemu:
        raise unittest.SkipTest('no way to run 32-bit programs here')
    return subprocess.run([qemu, '-L', '/'] + cmd, capture_output=True, timeout=timeout)
