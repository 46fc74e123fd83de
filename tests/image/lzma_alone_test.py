"""LZMA-alone buffer codec against xz-utils, both ways, through the test driver."""

import os
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import korvex_test  # noqa: E402
import lzmar_data  # noqa: E402

DRIVER = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("LZMA_ALONE_DRIVER")
XZ_ARGS = ["xz", "--format=lzma", "--lzma1=dict=32MiB,lc=3,lp=0,pb=2,mode=normal,nice=255,mf=bt4"]

SAMPLES = {
    "empty": b"",
    "one byte": b"\x5a",
    "random": lzmar_data.random_bytes(70000),
    "text": lzmar_data.text(300000),
    "firmware": lzmar_data.firmware(200000),
    "repetitive": lzmar_data.repetitive(500000),
}


class LzmaAloneTest(korvex_test.TempDirTest):
    def driver(self, mode, data):
        src, dst = self.path("in"), self.path("out")
        with open(src, "wb") as f:
            f.write(data)
        if os.path.exists(dst):
            os.remove(dst)
        r = subprocess.run([DRIVER, mode, src, dst], capture_output=True, timeout=300)
        out = open(dst, "rb").read() if r.returncode == 0 else None
        return r.returncode, out

    def xz(self, args, data):
        r = subprocess.run(args, input=data, capture_output=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_our_output_decoded_by_xz(self):
        for name, data in SAMPLES.items():
            with self.subTest(name):
                rc, packed = self.driver("c", data)
                self.assertEqual(rc, 0)
                # Properties 0x5D, 32 MiB dictionary, the size, then the stream.
                self.assertEqual(packed[:5], bytes([0x5D, 0, 0, 0, 2]))
                self.assertEqual(struct.unpack_from("<Q", packed, 5)[0], len(data))
                self.assertEqual(self.xz(["xz", "--format=lzma", "-d", "-c"], packed), data)
                self.assertEqual(self.driver("d", packed), (0, data))

    def test_xz_output_decoded_by_us(self):
        for name, data in SAMPLES.items():
            with self.subTest(name):
                packed = self.xz(XZ_ARGS + ["-c"], data)
                # xz writes an unknown size and ends the stream with a marker.
                self.assertEqual(struct.unpack_from("<Q", packed, 5)[0], 2 ** 64 - 1)
                self.assertEqual(self.driver("d", packed), (0, data))

    def test_damaged_streams_refused(self):
        data = SAMPLES["text"]
        xz_packed = self.xz(XZ_ARGS + ["-c"], data)
        rc, ours = self.driver("c", data)
        self.assertEqual(rc, 0)

        def patched(buf, offset, value):
            b = bytearray(buf)
            b[offset:offset + len(value)] = value
            return bytes(b)

        middle = len(xz_packed) // 2
        cases = {
            "12 bytes": ours[:12],
            "head only, size 5": ours[:13],
            "truncated, known size": ours[:len(ours) // 2],
            "truncated by one byte, known size": ours[:-1],
            "truncated, end marker": xz_packed[:len(xz_packed) - 20],
            "end marker missing": xz_packed[:-6],
            "properties byte 225": patched(ours, 0, b"\xE1"),
            "refused magic": b"\xFF\x4C\x5A\x4D\x41" + ours[5:],
            "declared size above the data": patched(ours, 5, struct.pack("<Q", len(data) + 1000)),
            "declared size above 2 GiB": patched(ours, 5, struct.pack("<Q", 1 << 33)),
            "garbage in an end-marker stream": patched(xz_packed, middle, bytes(64)),
            "end marker before the declared size": patched(xz_packed, 5, struct.pack("<Q", len(data) + 1)),
        }
        for name, buf in cases.items():
            with self.subTest(name):
                rc, out = self.driver("d", buf)
                self.assertEqual(rc, 1)

    def test_declared_size_below_the_stream_stops_there(self):
        data = SAMPLES["firmware"]
        packed = self.xz(XZ_ARGS + ["-c"], data)
        short = packed[:5] + struct.pack("<Q", 1000) + packed[13:]
        self.assertEqual(self.driver("d", short), (0, data[:1000]))


if __name__ == "__main__":
    unittest.main()
