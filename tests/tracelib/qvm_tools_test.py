"""qvm_tools through ctypes, as outside scripts drive it: the trace database,
the host-data frame cutter and decoder, prvQvmTrace and pyDiff."""
import ctypes
import struct
import unittest

from tracelib_support import (CapturedStdout, frame, id_record, inline_record, library_args,
                              load_qvm_tools, pad4)

LIB_PATH, = library_args(1)
LIB = load_qvm_tools(LIB_PATH)
LIBC = ctypes.CDLL(None)
LIBC.snprintf.restype = ctypes.c_int

TEXT_MAX = 8192


class Decoder:
    """One pyQvmAnalyze call with every output the caller gets back."""

    def __init__(self, data):
        self.text_area = ctypes.create_string_buffer(b'\xee' * (TEXT_MAX + 16))
        self.raw_area = ctypes.create_string_buffer(b'\xee' * 8192)
        self.tag_area = ctypes.create_string_buffer(b'\xee' * 6)
        self.first = ctypes.c_int(-1)
        self.second = ctypes.c_int(-1)
        self.trace_id = ctypes.c_uint32(0xEEEEEEEE)
        with CapturedStdout() as out:
            self.result = LIB.pyQvmAnalyze(data, len(data), self.text_area,
                                           ctypes.byref(self.second), ctypes.byref(self.first),
                                           self.tag_area, ctypes.byref(self.trace_id),
                                           self.raw_area)
        self.messages = out.text

    @property
    def text(self):
        return self.text_area.raw[:max(self.result, 0)]

    @property
    def tag(self):
        return self.tag_area.raw[:6]

    @property
    def raw(self):
        return self.raw_area.raw[:max(-self.result, 0)]


def analyze(data=b''):
    return Decoder(data)


def call(fn, *args):
    with CapturedStdout() as out:
        result = fn(*args)
    return result, out.text


def trace(fmt, args=b'', packed=True):
    out = ctypes.create_string_buffer(b'\xee' * (TEXT_MAX + 16))
    n = LIB.prvQvmTrace(fmt, len(fmt), args, len(args), out, 1 if packed else 0)
    return out.raw[:n], out.raw[n:n + 1]


class DatabaseTest(unittest.TestCase):
    def setUp(self):
        self.assertEqual(LIB.pyQvmInitDB(), 0)

    def tearDown(self):
        self.assertEqual(LIB.pyQvmDeInitDB(), 0)

    def test_items_decode_by_trace_id(self):
        self.assertEqual(LIB.pyQvmAddDBSector(0x1000, 16), 0)
        self.assertEqual(LIB.pyQvmAddDBSector(0x5000, 4), 0)
        # Alternating sectors: each add finds its sector by base id.
        for base, tid, text in [(0x1000, 0x1003, b'boot %d'), (0x5000, 0x5001, b'irq %x'),
                                (0x1000, 0x100F, b'last %s')]:
            self.assertEqual(call(LIB.pyQvmAddDBItem, base, tid, text, len(text)), (0, ''))
        cases = [
            (0x1003, struct.pack('<i', -3), b'boot -3'),
            (0x5001, struct.pack('<I', 0xBEEF), b'irq beef'),
            (0x100F, b'done\0', b'last done'),
            (0x1004, b'', b''),  # an item never stored decodes to nothing
        ]
        for tid, args, text in cases:
            with self.subTest(trace_id=hex(tid)):
                record = id_record(tid, args, tag='KRN ', level=1, first=0xA1, second=0xB2)
                d = analyze(frame(record))
                self.assertEqual((d.result, d.text), (len(text), text))
                self.assertEqual(d.tag, b'KRN /E')
                self.assertEqual(d.trace_id.value, tid)
                self.assertEqual((d.first.value, d.second.value), (0xA1, 0xB2))
                self.assertEqual(d.messages, '')

    def test_item_errors(self):
        self.assertEqual(LIB.pyQvmAddDBSector(0x200, 8), 0)
        cases = [
            # base, trace id, length, result, message
            (0x200, 0x201, 513, -1, ''),
            (0x200, 0x201, 512, 0, ''),
            (0x300, 0x300, 4, -1, 'no sector 300\r\n'),
            (0x200, 0x208, 4, -1, 'no item 200,208,8,8\r\n'),
            (0x200, 0x1FF, 4, -1, 'no item 200,1ff,8,-1\r\n'),
        ]
        for base, tid, length, result, message in cases:
            with self.subTest(base=base, trace_id=tid, length=length):
                text = b'y' * length
                self.assertEqual(call(LIB.pyQvmAddDBItem, base, tid, text, length),
                                 (result, message))
        # After "no sector" the sector is found again by its base id.
        self.assertEqual(call(LIB.pyQvmAddDBItem, 0x200, 0x202, b'ok', 2), (0, ''))

    def test_stored_text_is_read_only_up_to_its_length(self):
        self.assertEqual(LIB.pyQvmAddDBSector(10, 3), 0)
        LIB.pyQvmAddDBItem(10, 11, b'first long text', 15)
        LIB.pyQvmAddDBItem(10, 11, b'2nd', 3)
        full = b'%d' + b'z' * 510  # no zero byte in the whole text area
        LIB.pyQvmAddDBItem(10, 12, full, 512)
        self.assertEqual(analyze(frame(id_record(11))).text, b'2nd')
        d = analyze(frame(id_record(12, struct.pack('<I', 4))))
        self.assertEqual(d.text, b'4' + b'z' * 510)

    def test_unknown_trace_ids(self):
        LIB.pyQvmAddDBSector(0x40, 4)
        LIB.pyQvmAddDBSector(0xFFFFFFFC, 8)  # would wrap past the top of the ids
        for tid in (0x44, 0x3F, 0x2, 0x0):
            with self.subTest(trace_id=hex(tid)):
                f = frame(id_record(tid, tag='NET ', level=5))
                d = analyze(f)
                self.assertEqual(d.result, -len(f))
                self.assertEqual(d.messages, 'qvm host data traceId %08x\r\n' % tid)
                self.assertEqual(d.raw, f)
                self.assertEqual(d.tag, b'NET /V')
                self.assertEqual(d.trace_id.value, tid)
                self.assertEqual(d.first.value, -1)  # header words not filled
        LIB.pyQvmAddDBItem(0xFFFFFFFC, 0xFFFFFFFF, b'top', 3)
        self.assertEqual(analyze(frame(id_record(0xFFFFFFFF))).text, b'top')

    def test_reinit_and_deinit_start_afresh(self):
        LIB.pyQvmAddDBSector(0x10, 2)
        LIB.pyQvmAddDBItem(0x10, 0x10, b'old', 3)
        half = frame(inline_record(b'abc'))[:6]
        self.assertEqual(analyze(half).result, 0)
        LIB.pyQvmInitDB()
        self.assertEqual(call(LIB.pyQvmAddDBItem, 0x10, 0x10, b'x', 1), (-1, 'no sector 10\r\n'))
        f = frame(inline_record(b'new'))
        self.assertEqual(analyze(f).text, b'new')  # the stale half frame went with the buffer
        self.assertEqual(LIB.pyQvmDeInitDB(), 0)
        # After DeInit, the decoder works again with a buffer of its own.
        self.assertEqual(analyze(f).text, b'new')
        self.assertEqual(analyze(frame(id_record(0x10))).messages,
                         'qvm host data traceId 00000010\r\n')


class FrameTest(unittest.TestCase):
    def setUp(self):
        LIB.pyQvmInitDB()

    def tearDown(self):
        LIB.pyQvmDeInitDB()

    def test_stray_bytes_before_the_head_are_dropped(self):
        f = frame(inline_record(b'hi'))
        self.assertEqual(len(f), 16)
        self.assertEqual(analyze(b'\x00\x11' + f).text, b'hi')

    def test_malformed_data_empties_the_buffer(self):
        cases = [
            (b'\x01\x02\x03\x04\x05', 'no qvm host data head\r\n'),
            (frame(b'\0' * 6), 'qvm host data len must align 4byte 6\r\n'),
            (frame(b'', length=8192), 'qvm host data len error 8192\r\n'),
        ]
        for data, message in cases:
            with self.subTest(message=message):
                d = analyze(data)
                self.assertEqual((d.result, d.messages), (-1, message))
                self.assertEqual(analyze().result, 0)  # nothing left buffered
                self.assertEqual(analyze(frame(inline_record(b'next'))).text, b'next')

    def test_incomplete_frames_wait_for_more(self):
        f = frame(inline_record(b'split %d', struct.pack('<I', 77)))
        self.assertEqual(analyze(f[:3]).result, 0)  # fewer than 4 bytes: silent
        d = analyze(f[3:10])
        self.assertEqual((d.result, d.messages), (0, 'qvm host data len %d,%d\r\n' % (len(f) - 4, 6)))
        d = analyze(f[10:])
        self.assertEqual(d.text, b'split 77')

    def test_undecodable_frames_come_back_raw(self):
        cases = [
            (frame(inline_record(b'x'), flow=0x99), 'qvm host data flowid 99\r\n'),
            (frame(inline_record(b'x', level=6)), 'qvm host data debug level error 6\r\n'),
            (frame(inline_record(b'x', level=7)), 'qvm host data debug level error 7\r\n'),
            (frame(b'\1\2\3\4'), 'qvm host data len short 4\r\n'),
            (frame(struct.pack('<HHI', 0, 0, 0x80000000)), 'qvm host data len short 8\r\n'),
        ]
        for data, message in cases:
            with self.subTest(message=message):
                d = analyze(data + frame(inline_record(b'after')))
                self.assertEqual(d.result, -len(data))
                self.assertEqual(d.messages, message)
                self.assertEqual(d.raw, data)
                self.assertEqual((d.first.value, d.second.value), (-1, -1))
                self.assertEqual(analyze().text, b'after')

    def test_inline_record_fields(self):
        record = inline_record(b'%d', struct.pack('<I', 1), tag='APP ', level=4,
                               first=0x1234, second=0xFEDC)
        for flow in (0x98, 0x70):
            with self.subTest(flow=flow):
                d = analyze(frame(record, flow=flow))
                self.assertEqual(d.text, b'1')
                self.assertEqual(d.tag, b'APP /D')
                self.assertEqual(d.trace_id.value, 0)
                self.assertEqual((d.first.value, d.second.value), (0x1234, 0xFEDC))

    def test_inline_format_without_zero_byte(self):
        payload = struct.pack('<HHI', 0, 0, 0x30000000) + b'%d%dab'
        payload += b'cd'  # 16 bytes, no zero anywhere from offset 12 on
        d = analyze(frame(payload))
        self.assertEqual(d.text, b'00abcd')

    def test_frames_are_decoded_one_per_call(self):
        data = frame(inline_record(b'one')) + frame(inline_record(b'two'))
        self.assertEqual(analyze(data).text, b'one')
        self.assertEqual(analyze().text, b'two')
        self.assertEqual(analyze().result, 0)

    def test_empty_text_gives_zero(self):
        d = analyze(frame(inline_record(b'')))
        self.assertEqual((d.result, d.messages), (0, ''))
        self.assertEqual(d.tag, b'APP /I')


class TraceTextTest(unittest.TestCase):
    def test_packed_arguments(self):
        args = struct.pack('<I', 5) + b'xy\0\0' + struct.pack('<IH', 0x1000, 2) + b'\xab\xcd'
        self.assertEqual(trace(b'%d, %s, %*s', args)[0], b'5, xy, (0x00001000/2) AB CD ')

    def test_unpacked_arguments(self):
        args = b'xy\0' + struct.pack('<I', 7) + b'abc\0'
        self.assertEqual(trace(b'%s=%d %*s', args, packed=False)[0], b'xy=7 abc')

    def test_conversions(self):
        cases = [
            (b'%4c', b'TASK', b'TASK'),
            (b'%%d', b'', b'%d'),
            (b'%lld|%d', struct.pack('<qi', -2 ** 40, 3), b'-1099511627776|3'),
            (b'%ld|%lx', struct.pack('<iI', -5, 0xFFFFFFFF), b'-5|ffffffff'),
            (b'%hd|%hhu', struct.pack('<iI', 0x18000, 0x1FF), b'-32768|255'),
            (b'%p|%08p', struct.pack('<II', 0xBEEF, 0x12), b'beef|00000012'),
            (b'%llp|%d', struct.pack('<II', 0xAB, 9), b'ab|9'),
            (b'%a|%A', struct.pack('<dd', 1.5, -2.25), b'1.500000|-2.250000'),
            (b'%b|%#b|%6b|%-6b|', struct.pack('<IIII', 5, 5, 3, 3), b'101|0b101|    11|11    |'),
            (b'%llb', struct.pack('<Q', 2 ** 33), b'1' + b'0' * 33),
            (b'%c%c', struct.pack('<II', 0x41, 0x42), b'AB'),
            (b'%s', b'abc', b'abc'),  # the string ends with the block
            (b'%d %d', struct.pack('<i', 7), b'7 0'),
        ]
        for fmt, args, expected in cases:
            with self.subTest(fmt=fmt):
                self.assertEqual(trace(fmt, args)[0], expected)

    def test_agrees_with_the_c_library(self):
        cases = [
            (b'%-+8.3d|', ctypes.c_int(42), struct.pack('<i', 42)),
            (b'% 05d|', ctypes.c_int(-42), struct.pack('<i', -42)),
            (b'%#o|%#10X|', None, None),
            (b'%08.3f|', ctypes.c_double(-3.14159), struct.pack('<d', -3.14159)),
            (b'%+.2e|', ctypes.c_double(12345.678), struct.pack('<d', 12345.678)),
            (b'%#g|', ctypes.c_double(0.5), struct.pack('<d', 0.5)),
            (b'%10u|', ctypes.c_uint(4000000000), struct.pack('<I', 4000000000)),
            (b'%-5c|', ctypes.c_int(ord('q')), struct.pack('<I', ord('q'))),
            (b'%lli|', ctypes.c_longlong(-9), struct.pack('<q', -9)),
        ]
        for fmt, c_arg, packed in cases:
            with self.subTest(fmt=fmt):
                if c_arg is None:
                    c_args = (ctypes.c_uint(8), ctypes.c_uint(0xabc))
                    packed = struct.pack('<II', 8, 0xabc)
                else:
                    c_args = (c_arg,)
                buf = ctypes.create_string_buffer(128)
                n = LIBC.snprintf(buf, 128, fmt, *c_args)
                self.assertEqual(trace(fmt, packed)[0], buf.raw[:n])

    def test_target_text_is_never_passed_as_written(self):
        cases = [
            (b'50% now', b'50% now'),
            (b'%n|%d', b'%n|7'),
            (b'%*d|%.*f', b'%*d|%.*f'),
            (b'%5%d', b'%57'),
            (b'%' + b'1' * 45 + b'd', b'%' + b'1' * 45 + b'd'),
            (b'done %', b'done %'),
            (b'%-', b'%-'),
        ]
        for fmt, expected in cases:
            with self.subTest(fmt=fmt):
                self.assertEqual(trace(fmt, struct.pack('<i', 7))[0], expected)

    def test_each_conversion_is_cut_at_127_characters(self):
        self.assertEqual(trace(b'%300d|', struct.pack('<i', 1))[0], b' ' * 127 + b'|')
        self.assertEqual(trace(b'%-200s|', b'ab\0')[0], b'ab|')  # no width for strings

    def test_hex_dump_stays_inside_the_block(self):
        args = struct.pack('<IH', 0xCAFE, 50) + b'\x01\x02'
        self.assertEqual(trace(b'%*s|%d', args)[0], b'(0x0000cafe/50) 01 02 |0')

    def test_text_is_bounded(self):
        fmt = b'x' * 10000
        text, after = trace(fmt)
        self.assertEqual(text, b'x' * TEXT_MAX)
        self.assertEqual(after, b'\xee')  # nothing written past the bound


class PyDiffTest(unittest.TestCase):
    def test_counts_differing_positions(self):
        cases = [(b'abcd', b'abcd', 4, 0), (b'abcd', b'xbcy', 4, 2), (b'abcd', b'xbcy', 3, 1),
                 (b'ab', b'cd', 0, 0), (b'ab', b'cd', -1, 0)]
        for a, b, n, expected in cases:
            with self.subTest(a=a, b=b, n=n):
                self.assertEqual(LIB.pyDiff(a, b, n), expected)


if __name__ == '__main__':
    unittest.main(verbosity=2)
