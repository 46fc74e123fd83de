"""QvmPrintf of the tools library through ctypes: its own printf engine
checked against glibc's snprintf where both must agree, the intended
differences, the bounded output and the record layouts."""
import ctypes
import struct
import threading
import unittest

from tracelib_support import CapturedStdout, library_args, load_tools

LIB_PATH, = library_args(1)
LIB = load_tools(LIB_PATH)
LIBC = ctypes.CDLL(None)
LIBC.snprintf.restype = ctypes.c_int
FIELD_MAX = 65535


# An argument as (kind, value): i signed 32-bit, u unsigned 32-bit,
# q 64-bit, d double, s string. Each gives its bytes in the record and the
# ctypes value glibc receives.
def arg_bytes(kind, value):
    if kind == 's':
        return value + b'\0'
    return struct.pack({'i': '<i', 'u': '<I', 'q': '<q', 'Q': '<Q', 'd': '<d'}[kind], value)


def c_value(kind, value):
    return {'i': ctypes.c_int, 'u': ctypes.c_uint, 'q': ctypes.c_longlong,
            'Q': ctypes.c_ulonglong, 'd': ctypes.c_double, 's': ctypes.c_char_p}[kind](value)


def record(fmt, args, packed):
    data = fmt + b'\0'
    if packed:
        data += b'\0' * (-len(data) % 4)
    return data + b''.join(arg_bytes(k, v) for k, v in args)


def qvm_printf(data, packed=True, out_size=4096):
    out = ctypes.create_string_buffer(b'\xee' * (out_size + 8))
    with CapturedStdout() as cap:
        n = LIB.QvmPrintf(data, len(data), out, out_size, 1 if packed else 0)
    return n, out.raw, cap.text


def ours(fmt, args, packed=True):
    n, raw, _ = qvm_printf(record(fmt, args, packed), packed)
    return n, raw[:raw.index(b'\0')]


def glibc(fmt, args):
    buf = ctypes.create_string_buffer(4096)
    n = LIBC.snprintf(buf, 4096, fmt, *[c_value(k, v) for k, v in args])
    return n, buf.raw[:n]


# Formats where the engine and the C library must print the same text.
AGREE = [
    (b'%d %i %u', [('i', -123), ('i', 0), ('u', 4294967295)]),
    (b'%5d|%-5d|%05d|%+d|% d|% +d', [('i', 42)] * 6),
    (b'%+u|% x', [('u', 5), ('u', 10)]),  # no sign for unsigned conversions
    (b'%+05d|%-+6d|% 7.3d|%-07d', [('i', -7), ('i', 7), ('i', 7), ('i', 7)]),
    (b'%.3d|%8.5d|%-8.5d|%08.5d|%.0d', [('i', -12), ('i', 34), ('i', -56), ('i', 78), ('i', 9)]),
    (b'%x|%X|%#x|%#X|%#010x|%-#8x|%08X', [('u', 0xBEEF)] * 7),
    (b'%#x|%#o|%o|%#.3o|%#5o', [('u', 0), ('u', 0), ('u', 8), ('u', 8), ('u', 8)]),
    (b'%.4x|%#.4x|%#12.6X', [('u', 0x1F), ('u', 0x1F), ('u', 0xABC)]),
    (b'%u|%10u|%-10u|%010u', [('u', 3000000000)] * 4),
    (b'%hd|%hu|%hx', [('i', -2), ('u', 65535), ('u', 0xFFFF)]),
    (b'%zd|%zu', [('q', -(2 ** 40)), ('Q', 2 ** 63 + 5)]),
    (b'%d|%d', [('i', -2147483648), ('i', 2147483647)]),
    (b'[%s][%.2s][%8s][%-8s][%.10s]', [('s', b'abc')] * 5),
    (b'%c%c%c', [('i', ord('x')), ('i', ord('%')), ('i', ord(' '))]),
    (b'%f|%e|%g|%E|%G|%F', [('d', 3.14159265)] * 6),
    (b'%.2f|%10.3e|%12g|%.0f|%.10g', [('d', -2.5), ('d', 12345.678), ('d', 1e-7),
                                     ('d', 2.5), ('d', 1 / 3)]),
    (b'%g|%g|%f', [('d', 1e300), ('d', 0.0), ('d', float('inf'))]),
    (b'100%%|%%d|%5%', []),
    (b'%*d|%-*d|%.*d|%*.*x', [('i', 6), ('i', 42), ('i', 6), ('i', 42), ('i', 4), ('i', 42),
                              ('i', 8), ('i', 3), ('u', 0xA)]),
    (b'%*d|', [('i', -6), ('i', 42)]),
    (b'%.*d|%.*s', [('i', -1), ('i', 5), ('i', 2), ('s', b'xyz')]),
    (b'%*f|%.*e', [('i', 12), ('d', 1.5), ('i', 2), ('d', 1.5)]),
    (b'plain text only', []),
]

# The intended differences: (format, arguments, what the engine prints).
# Where glibc can be called with the same format, it must print something
# else, so the table keeps showing real differences.
DIFFERENT = [
    (b'%p', [('u', 0)], b'0'),                       # glibc: (nil)
    (b'%s|', [('s', b'')], b'<NULL>|'),              # glibc: an empty string
    (b'%.0d|%.0x', [('i', 0), ('u', 0)], b'0|0'),    # glibc: nothing
    (b'%5c|%-3c|', [('i', 65), ('i', 66)], b'A|B|'),  # width does not apply to c
    (b'%-10f|%+f|%010.2f', [('d', 1.5)] * 3, b'  1.500000|1.500000|      1.50'),
    (b'%+ d', [('i', 42)], b' 42'),                 # the later sign flag wins
]

# Argument sizes that follow the record layout rather than C's: bytes in,
# text out.
SIZES = [
    (b'%hd|%d', b'\xff\xff\x01\x00' + struct.pack('<i', 7), b'-1|7'),
    (b'%lu|%d', b'\x00\x00\x00\x80' + struct.pack('<i', 7), b'2147483648|7'),
    (b'%lld|%d', struct.pack('<ii', -1, 7), b'-1|7'),
    (b'%llx|%d', struct.pack('<Ii', 0xABC, 7), b'abc|7'),
    (b'%zu|%d', struct.pack('<Qi', 2 ** 40, 7), b'1099511627776|7'),
    (b'%zx|%d', struct.pack('<Ii', 0xFF, 7), b'ff|7'),
    (b'%zo|%d', struct.pack('<Ii', 8, 7), b'10|7'),
    (b'%lc|%d', struct.pack('<Ii', 0x141, 7), b'A|7'),
    (b'%hp|%d', struct.pack('<Ii', 0x12345, 7), b'0x12345|7'),
    (b'%Lf|%d', struct.pack('<di', 0.5, 7), b'%Lf|0'),  # L is no length letter here
]


class AgreementTest(unittest.TestCase):
    def test_agrees_with_glibc(self):
        for fmt, args in AGREE:
            for packed in (True, False):
                with self.subTest(fmt=fmt, packed=packed):
                    self.assertEqual(ours(fmt, args, packed), glibc(fmt, args))


class DifferenceTest(unittest.TestCase):
    def test_intended_differences(self):
        for fmt, args, expected in DIFFERENT:
            with self.subTest(fmt=fmt, args=args):
                self.assertEqual(ours(fmt, args), (len(expected), expected))
        for fmt, args, _ in DIFFERENT:
            with self.subTest(glibc=fmt):
                self.assertNotEqual(ours(fmt, args), glibc(fmt, args))

    def test_argument_sizes(self):
        for fmt, args, expected in SIZES:
            with self.subTest(fmt=fmt):
                data = fmt + b'\0' + args
                n, raw, _ = qvm_printf(data, packed=False)
                self.assertEqual(raw[:n], expected)


class EngineTest(unittest.TestCase):
    def test_specifications_that_are_not_conversions(self):
        cases = [
            (b'%k', b'%k'),
            (b'%-5k|%d', b'%-5k|0'),
            (b'50%', b'50%'),
            (b'50%-', b'50%-'),
            (b'%n', b'%n'),
            (b'%p|%#X', b'0|0'),       # missing arguments read as 0
            (b'%.-3s|', b'|'),        # a negative precision cuts a string to nothing
            (b'%.-3d|', b'0|'),       # and adds no zeros
            (b'%-05d|', b'0    |'),   # left-justified wins over zero padding
            (b'%00d|%005d', b'0|00000'),
        ]
        for fmt, expected in cases:
            with self.subTest(fmt=fmt):
                self.assertEqual(ours(fmt, []), (len(expected), expected))

    def test_bounded_output_counts_everything(self):
        text = bytes(range(0x41, 0x41 + 26)) * 6  # 156 characters
        for size in (1, 2, 10, 63, 64, 65, 66, 127, 128, 129, 156, 157, 300):
            with self.subTest(size=size):
                n, raw, _ = qvm_printf(text + b'\0', out_size=size)
                self.assertEqual(n, len(text))
                shown = min(size - 1, len(text))
                self.assertEqual(raw[:shown + 1], text[:shown] + b'\0')
                self.assertEqual(raw[size:size + 1], b'\xee')  # nothing past the area
        n, raw, _ = qvm_printf(b'0123456789abcdefghij\0', out_size=10)
        self.assertEqual((n, raw[:10]), (20, b'012345678\0'))

    def test_counting_only(self):
        data = b'%d-%s\0' + struct.pack('<i', 1234) + b'xyz\0'
        for out in (None, ctypes.create_string_buffer(b'\xee' * 8)):
            with self.subTest(out=out is not None):
                self.assertEqual(LIB.QvmPrintf(data, len(data), out, 0, 0), 8)
                if out is not None:
                    self.assertEqual(out.raw, b'\xee' * 8 + b'\0')

    def test_widths_are_saturated(self):
        cases = [
            (b'%99999999999d', b'', FIELD_MAX),
            (b'%*d', struct.pack('<ii', -2 ** 31, 1), FIELD_MAX),
            (b'%.*d', struct.pack('<ii', 2 ** 31 - 1, 1), FIELD_MAX),
            (b'%99999999999f', b'', FIELD_MAX),
            (b'%65535d%65535d', b'', 2 * FIELD_MAX),
        ]
        for fmt, args, length in cases:
            with self.subTest(fmt=fmt):
                data = fmt + b'\0' + args
                self.assertEqual(LIB.QvmPrintf(data, len(data), None, 0, 0), length)

    def test_inline_record(self):
        for size, shown in ((16, 5), (3, 3)):
            with self.subTest(out_size=size):
                n, raw, text = qvm_printf(b'no zero', out_size=size)
                self.assertEqual(text, 'inline 7, fmtlen, 7\r\n')
                self.assertEqual(n, 7)
                self.assertEqual(raw[:shown], b'no zero'[:shown])
                self.assertEqual(raw[7 if size > 7 else size:][:1], b'\xee')
        self.assertEqual(qvm_printf(b'no zero', out_size=16)[1][:8], b'no zero\xee')

    def test_layouts_read_different_offsets(self):
        # "%x" has 2 characters: packed arguments start at 4, plain ones at 3.
        data = b'%x\0' + bytes([0x11, 0x22, 0x33, 0x44, 0x55])
        self.assertEqual(qvm_printf(data, packed=True)[1][:9], b'55443322\0')
        self.assertEqual(qvm_printf(data, packed=False)[1][:9], b'44332211\0')
        # A block that would begin past the record's end is empty.
        self.assertEqual(qvm_printf(b'%d%s\0', packed=True)[1][:7], b'0<NULL>')

    def test_calls_on_several_threads(self):
        jobs = [(fmt, args, glibc(fmt, args)) for fmt, args in AGREE]
        failures = []

        def work():
            for _ in range(20):
                for fmt, args, expected in jobs:
                    n = LIB.QvmPrintf(record(fmt, args, True), len(record(fmt, args, True)),
                                      None, 0, 1)
                    if n != expected[0]:
                        failures.append(fmt)

        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])


class PyDiffTest(unittest.TestCase):
    def test_counts_differing_positions(self):
        self.assertEqual(LIB.pyDiff(b'\x00\x01\x02', b'\x00\x07\x08', 3), 2)
        self.assertEqual(LIB.pyDiff(b'\x00\x01\x02', b'\x00\x07\x08', 0), 0)
        self.assertEqual(LIB.pyDiff(b'\x00\x01\x02', b'\x00\x07\x08', -3), 0)


if __name__ == '__main__':
    unittest.main(verbosity=2)
