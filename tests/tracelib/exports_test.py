"""The dynamic symbol tables of the trace libraries hold exactly their C
exports, checked with binutils' nm and readelf on every build, 64-bit and
32-bit alike."""
import subprocess
import sys
import unittest

LIBS = dict(arg.split('=', 1) for arg in sys.argv[1:])
del sys.argv[1:]

QVM_TOOLS = {'pyQvmInitDB', 'pyQvmAddDBSector', 'pyQvmAddDBItem', 'pyQvmAnalyze',
             'pyQvmDeInitDB', 'prvQvmTrace', 'pyDiff'}
TOOLS = {'QvmPrintf', 'pyDiff'}

# name given on the command line: (exports, ELF class, machine)
EXPECTED = {
    'qvm_tools': (QVM_TOOLS, 'ELF64', 'X86-64'),
    'tools': (TOOLS, 'ELF64', 'X86-64'),
    'qvm_tools_x86': (QVM_TOOLS, 'ELF32', '80386'),
    'Vennolt': (TOOLS, 'ELF32', '80386'),
}


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


class ExportTest(unittest.TestCase):
    def test_all_libraries_given(self):
        self.assertEqual(set(LIBS), set(EXPECTED))

    def test_exact_export_lists(self):
        for name, path in LIBS.items():
            with self.subTest(library=name):
                exports, _, _ = EXPECTED[name]
                defined = {}
                for line in run('nm', '-D', '--defined-only', path).splitlines():
                    fields = line.split()
                    defined[fields[-1]] = fields[-2]
                self.assertEqual(set(defined), exports)
                self.assertTrue(all(kind == 'T' for kind in defined.values()), defined)

    def test_build_flavour_and_dependencies(self):
        for name, path in LIBS.items():
            with self.subTest(library=name):
                _, elf_class, machine = EXPECTED[name]
                header = run('readelf', '-h', path)
                self.assertRegex(header, r'Class:\s+%s' % elf_class)
                self.assertIn(machine, header)
                self.assertRegex(header, r'Type:\s+DYN')
                needed = run('readelf', '-d', path)
                self.assertNotIn('Qt5', needed)
                self.assertNotIn('korvex', needed)
                # Plain C linkage: no mangled export.
                self.assertNotIn('_Z', run('nm', '-D', '--defined-only', path))

    def test_file_names(self):
        for name, path in LIBS.items():
            with self.subTest(library=name):
                base = 'lib%s.so' % name.replace('_x86', '')
                self.assertTrue(path.endswith(('/x86/' if 'x86' in name or name == 'Vennolt'
                                               else '/') + base), path)


if __name__ == '__main__':
    unittest.main(verbosity=2)
