"""Helpers shared by the command tests of the ELF, lod and image commands."""
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import korvex_test  # noqa: E402

KORVEX = os.environ["KORVEX"]
BUILD_DIR = os.environ["KORVEX_BUILD_DIR"]
SOURCE_DIR = os.environ["KORVEX_SOURCE_DIR"]
FIXTURES = os.path.join(BUILD_DIR, "fixtures", "elf")


def fixture(name):
    path = os.path.join(FIXTURES, name)
    assert os.path.exists(path), path
    return path


def korvex(*args, cwd=None, env=None):
    """Runs korvex; gives the finished process with text stdout/stderr."""
    return subprocess.run([KORVEX, *map(str, args)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=120)


def tool(*args, cwd=None, env=None):
    """Runs an independent tool that must succeed; gives its stdout."""
    p = subprocess.run([*map(str, args)], cwd=cwd, env=env, capture_output=True, text=True, timeout=120)
    if p.returncode != 0:
        raise AssertionError(f"{args}: {p.returncode} {p.stderr}")
    return p.stdout


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def nm_symbols(elf):
    """Name to value from nm."""
    out = {}
    for line in tool("nm", elf).splitlines():
        parts = line.split()
        if len(parts) == 3:
            out[parts[2]] = int(parts[0], 16)
    return out


def lod_lines(path):
    with open(path, "rb") as f:
        text = f.read().decode()
    assert text.endswith("\n")
    return text[:-1].split("\n")


def lod_words_sum(lines):
    """Independent checksum: the sum of every word line modulo 2^32."""
    return sum(int(l, 16) for l in lines if not l.startswith(("#", "@"))) & 0xFFFFFFFF


def lod_packets(lines):
    """Address to bytes from lod text (every address line starts a packet)."""
    packets, current = {}, None
    for line in lines:
        if line.startswith("@"):
            current = int(line[1:], 16)
            packets[current] = b""
        elif not line.startswith("#"):
            packets[current] += struct.pack("<I", int(line, 16))
    return packets


class TempDirTest(korvex_test.TempDirTest):
    def assertOk(self, p):
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def assertFails(self, p, message):
        self.assertEqual(p.returncode, 255, p.stdout + p.stderr)
        self.assertIn(message, p.stdout.splitlines())
