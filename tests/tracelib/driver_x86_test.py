"""Runs the 32-bit driver against the x86 builds of qvm_tools and Vennolt.
Where the kernel cannot start 32-bit programs, Debian's qemu-i386 runs it.
The messages the libraries print are checked here, and each formatted text
the driver checks is also compared with the 64-bit build's."""
import ctypes
import struct
import sys
import unittest

from tracelib_support import CapturedStdout, load_qvm_tools, load_tools, run_x86

DRIVER, QVM_X86, VENNOLT, QVM_64, TOOLS_64 = sys.argv[1:6]
del sys.argv[1:]


def run_driver():
    return run_x86([DRIVER, QVM_X86, VENNOLT], 120)


class DriverTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.result = run_driver()
        cls.output = cls.result.stdout.decode('latin-1')

    def test_driver_passes(self):
        self.assertEqual(self.result.returncode, 0, self.output + self.result.stderr.decode())
        self.assertIn('pointer size 4\n', self.output)
        self.assertIn('driver passed\n', self.output)

    def test_library_messages(self):
        for message in ['no item 2000,2008,8,8\r\n', 'no sector 77\r\n',
                        'qvm host data len 36,16\r\n', 'qvm host data flowid 99\r\n',
                        'inline 4, fmtlen, 4\r\n']:
            with self.subTest(message=message):
                self.assertIn(message, self.output)

    def test_same_texts_as_the_64_bit_builds(self):
        # The driver's inputs, run through the 64-bit libraries.
        qvm = load_qvm_tools(QVM_64)
        tools = load_tools(TOOLS_64)
        out = ctypes.create_string_buffer(64)
        n = qvm.prvQvmTrace(b'<%4c> 50% %%d', 0, b'TASK', 4, out, 1)
        self.assertEqual(out.raw[:n], b'<TASK> 50% %d')
        rec = b'%d|%s|%zu\0\0\0' + struct.pack('<i', -42) + b'hi\0' + struct.pack('<Q', 2 ** 32)
        self.assertEqual(tools.QvmPrintf(rec, len(rec), out, 64, 1), 17)
        self.assertEqual(out.value, b'-42|hi|4294967296')
        with CapturedStdout() as cap:
            self.assertEqual(tools.QvmPrintf(b'raw!', 4, out, 64, 1), 4)
        self.assertIn(cap.text, self.output)


if __name__ == '__main__':
    unittest.main(verbosity=2)
