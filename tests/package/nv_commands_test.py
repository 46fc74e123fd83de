"""The NV commands against nv.bin, delta and project fixtures written by
nv_gen (not by korvex); what korvex writes is re-read by nv_gen."""
import functools
import os
import shutil
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, '..', 'lib'))
import korvex_test  # noqa: E402
import nv_gen  # noqa: E402
from nv_gen import Item, CHAR, SHORT, LONG, ARRAY, STRUCT, WSTRING  # noqa: E402

run = functools.partial(korvex_test.run, timeout=120)


ITEMS = [(5, b'first!'), (0x20, b''), (5, b'second'), (0x1234, b'\x01\x02\x03\x04\x05'), (7, b'abcd')]


def radio_items(gain=0x11):
    return [Item('cal', STRUCT, nvid=0x100, children=[
                Item('gain', CHAR, gain),
                Item('bias', LONG, 0x11223344),
                Item('tab', ARRAY, size=3, children=[Item('t0', SHORT, 0xBEEF), Item('t1', CHAR, 2)]),
                Item('name', WSTRING, size=8)]),
            Item('mode', SHORT, 3, nvid=0x101),
            Item('empty', ARRAY, nvid=0x102, size=0)]


def audio_items(volume=9):
    return [Item('volume', LONG, volume, nvid=0x200), Item('mute', CHAR, 0, nvid=0x201)]


class NvTest(korvex_test.TempDirTest):
    def write_project(self, prj='p.prj', modules=(('radio', None), ('audio', None)), subdir='', sep='/'):
        """Module files beside the project (or in subdir, named in the project
        with the separator sep); gives the (name, items) list."""
        made = []
        names = []
        for name, items in modules:
            items = items if items is not None else (radio_items() if name == 'radio' else audio_items())
            rel = os.path.join(subdir, name + '.nvm') if subdir else name + '.nvm'
            self.write(os.path.join(os.path.dirname(prj), rel), nv_gen.module_text(name, items))
            names.append(rel.replace('/', sep))
            made.append((name, items))
        self.write(prj, nv_gen.project_text(names))
        return made

    # ---- nvlist ----

    def test_nvlist(self):
        rc, out, _ = run('nvlist', self.write('nv.bin', nv_gen.nv_bin(ITEMS)))
        self.assertEqual(rc, 0)
        self.assertEqual(out, '0x5: 6\n0x20: 0\n0x5: 6\n0x1234: 5\n0x7: 4\n')

        rc, out, _ = run('nvlist', self.write('nv8.bin', b'\0' * 8))
        self.assertEqual((rc, out), (0, ''))

        no_marker = nv_gen.nv_bin([(1, b'ab'), (2, b'abc')], trailer=False)
        rc, out, _ = run('nvlist', self.write('nm.bin', no_marker))
        self.assertEqual((rc, out), (0, '0x1: 2\n0x2: 3\n'))

    def test_nvlist_failures(self):
        past_end = bytearray(nv_gen.nv_bin([(1, b'abcd')], trailer=False))
        past_end[6] = 9
        # A file that is no nv.bin is named with the reason.
        for name, data, why in [('short.bin', b'\0' * 7, '7 bytes, an nv.bin holds at least 8'),
                                ('past.bin', bytes(past_end), 'offset 4: nv item 0x1 of 9 bytes runs past the end of the file (12 bytes)')]:
            rc, out, _ = run('nvlist', self.write(name, data))
            self.assertEqual((rc, out), (255, '%s: %s\nfailed to load nv.bin\n' % (self.path(name), why)), name)
        missing = self.path('none.bin')
        rc, out, _ = run('nvlist', missing)
        self.assertEqual((rc, out), (255, 'failed to open %s for read: '
                                          'no such file or directory\nfailed to load nv.bin\n' % missing))

    # ---- nvdelta ----

    def test_nvdelta_applies_sections(self):
        items = [(1, b'abcdefgh'), (2, b'\0' * 5), (3, b'xy')]
        sections = [[(1, 0, b'AB'), (2, 4, b'Z')], [], [(1, 7, b'H'), (3, 0, b'XY'), (2, 0, b'')]]
        delta = b''.join(nv_gen.delta_section(s) for s in sections) + b'\0' * 28
        src = nv_gen.nv_bin(items, stamp=0x12345678)
        rc, out, _ = run('nvdelta', '-d', 'd', self.write('nv.bin', src), self.write('delta_nv.bin', delta),
                         self.path('out.bin'))
        self.assertEqual(rc, 0, out)
        self.assertIn('apply nvid/2 offset/4 dlen/1 \n', out)
        written = self.read('out.bin')
        self.assertEqual(len(written), len(src))
        self.assertEqual(nv_gen.parse_nv_bin(written), (0x12345678, nv_gen.apply_delta(items, sections)))
        self.assertEqual(written[-8:], b'\xff' * 8)

    def test_nvdelta_failures(self):
        src = self.write('nv.bin', nv_gen.nv_bin([(1, b'abcd')]))
        missing_item = self.write('d1.bin', nv_gen.delta_section([(1, 0, b'Q'), (9, 0, b'Q')]))
        too_long = self.write('d2.bin', nv_gen.delta_section([(1, 2, b'QRS')]))
        short_area = self.write('d3.bin', nv_gen.delta_section([], extra=struct.pack('<HHH', 1, 0, 4) + b'QRS'))
        huge_section = self.write('d4.bin', b'H' * 22 + struct.pack('<I', 0x80000000) + b'\0' * 8)
        # The delta file and the place first, then the reader's own line.
        cases = [(missing_item, missing_item + ': offset 33: nv item 0x9, which the nv.bin does not hold\n'),
                 (too_long, too_long + ': offset 26: 3 bytes at 2 of nv item 0x1, which holds 4\n'),
                 (short_area, short_area + ': offset 26: an entry of 4 bytes runs past its section, which ends at 35\n'
                  'invalid size 4 at pos 26\n'),
                 (huge_section, huge_section + ': offset 0: a section of 2147483648 bytes runs past the end of the file '
                  '(34 bytes)\ninvalid size 2147483648 at pos 0\n'),
                 (self.path('none'), 'failed to open %s for read: no such file or directory\n' % self.path('none'))]
        for delta, messages in cases:
            out_path = self.path('out.bin')
            rc, out, _ = run('nvdelta', src, delta, out_path)
            self.assertEqual((rc, out), (255, messages + 'failed to apply deltanv\n'), delta)
            self.assertFalse(os.path.exists(out_path), delta)

        bad_out = self.path('no/dir/out.bin')
        rc, out, _ = run('nvdelta', src, self.write('d.bin', nv_gen.delta_section([(1, 0, b'Q')])), bad_out)
        self.assertEqual((rc, out), (255, 'failed to open %s for write: no such file or directory\nfailed to store nv.bin\n'
                                      % bad_out))

    def test_nvdelta_in_place(self):
        src = self.write('nv.bin', nv_gen.nv_bin([(1, b'abcd')]))
        rc, out, _ = run('nvdelta', src, self.write('d.bin', nv_gen.delta_section([(1, 3, b'D')])), src)
        self.assertEqual(rc, 0, out)
        self.assertEqual(nv_gen.parse_nv_bin(self.read('nv.bin'))[1], [(1, b'abcD')])

    # ---- nvextract ----

    def extracted(self):
        return {n: self.read(n) for n in sorted(os.listdir(self.dir)) if n.startswith('nv_')}

    def test_nvextract(self):
        src = self.write('in/src.bin', nv_gen.nv_bin(ITEMS))
        cases = [(['--id', '0x1234', '--id', '05', '--id', '7'],
                  {'nv_1234.bin': b'\x01\x02\x03\x04\x05', 'nv_5.bin': b'first!', 'nv_7.bin': b'abcd'}),
                 (['--id', '0x20'], {'nv_20.bin': b''}),   # an item of no bytes is there
                 ([], {}),
                 (['-a', '--id', '7'], {'nv_5.bin': b'first!', 'nv_20.bin': b'', 'nv_1234.bin': b'\x01\x02\x03\x04\x05',
                                        'nv_7.bin': b'abcd'})]
        for args, files in cases:
            for n in self.extracted():
                os.remove(self.path(n))
            rc, out, _ = run('nvextract', src, *args, cwd=self.dir)
            self.assertEqual((rc, out), (0, ''), args)
            self.assertEqual(self.extracted(), files, args)

        # An id asked for that is absent, or no 16-bit number, fails the
        # command by name before any file is written.
        name = src
        refusals = [(['--id', '0x10', '--id', '16'], 'no nv item 0x10 in %s\n' % name),
                    (['--id', '5', '--id', '99'], 'no nv item 0x63 in %s\n' % name),
                    (['--id', 'junk', '--id', '5'], 'invalid --id junk, a number expected\n'),
                    (['--id', '0x10005'], 'invalid --id 0x10005, a number from 0 to 65535 expected\n')]
        for n in self.extracted():
            os.remove(self.path(n))
        for args, message in refusals:
            rc, out, _ = run('nvextract', src, *args, cwd=self.dir)
            self.assertEqual((rc, out), (255, message), args)
            self.assertEqual(self.extracted(), {}, args)

        # The same data twice under one name.
        self.write('nvx.bin', nv_gen.nv_bin([(0x10, b'sixteen!')]))
        rc, _, _ = run('nvextract', 'nvx.bin', '--id', '0x10', '--id', '16', cwd=self.dir)
        self.assertEqual((rc, self.read('nv_10.bin')), (0, b'sixteen!'))

    def test_nvextract_unwritable_stops(self):
        src = self.write('in/src2.bin', nv_gen.nv_bin(ITEMS))
        os.mkdir(self.path('nv_20.bin'))
        rc, out, _ = run('nvextract', src, '--all', cwd=self.dir)
        self.assertEqual((rc, out), (255, 'failed to open nv_20.bin for write: is a directory\n'))
        # The item files go in place together or not at all.
        self.assertEqual(sorted(os.listdir(self.dir)), ['in', 'nv_20.bin'])

    # ---- nvprjdump ----

    def test_nvprjdump_outputs(self):
        modules = self.write_project()
        before = int(time.time())
        rc, out, _ = run('nvprjdump', self.path('p.prj'), '--out-bin', self.path('o.bin'),
                         '--out-nv', self.path('o.nv'))
        after = int(time.time())
        self.assertEqual((rc, out), (0, ''))
        stamp, items = nv_gen.parse_nv_bin(self.read('o.bin'))
        self.assertEqual(items, nv_gen.project_items(modules))
        self.assertTrue(before <= stamp <= after)
        self.assertEqual(self.read('o.bin')[-8:], b'\xff' * 8)
        self.assertEqual(self.read('o.nv').decode().splitlines(), nv_gen.dump_lines(modules))
        self.assertIn('radio\\cal\\tab\\t0=0xbeef // nvid/0 offset/8 type/2', self.read('o.nv').decode())

    def test_nvprjdump_overlays(self):
        # Project, then values, then an image: the image's bytes replace the
        # low bytes the value file gave.
        self.write_project()
        self.write('v.nv', b'radio\\cal\\gain=0x1FF\nradio\\mode = 0x12345 // nvid\naudio\\volume=0x77\n')
        self.write('img.bin', nv_gen.nv_bin([(0x101, b'\xaa\xbb\0\0'), (0x200, b'\x01\0\0\0')]))
        rc, out, _ = run('nvprjdump', self.path('p.prj'), self.path('v.nv'), self.path('img.bin'),
                         '--out-nv', self.path('o.nv'), '--out-bin', self.path('o.bin'))
        # Values past their CHAR or SHORT are kept, and each cut is told.
        v = self.path('v.nv')
        self.assertEqual((rc, out.splitlines()), (0, ['%s:1: value 0x1ff of CHAR radio\\cal\\gain cut to 0xff' % v,
                                                      '%s:2: value 0x12345 of SHORT radio\\mode cut to 0x2345' % v]))
        dump = self.read('o.nv').decode()
        self.assertIn('radio\\cal\\gain=0x1ff //', dump)
        self.assertIn('radio\\mode=0x1bbaa //', dump)
        self.assertIn('audio\\volume=0x1 //', dump)
        items = dict(nv_gen.parse_nv_bin(self.read('o.bin'))[1])
        self.assertEqual(items[0x100][0], 0xFF)
        self.assertEqual(items[0x101], b'\xaa\xbb\0\0')

    def test_nvprjdump_out_prj_elsewhere(self):
        # Projects made on Windows name their module files with backslashes.
        for sep in ('/', '\\'):
            with self.subTest(sep=sep):
                for n in os.listdir(self.dir):
                    if os.path.isdir(self.path(n)):
                        shutil.rmtree(self.path(n))
                    else:
                        os.remove(self.path(n))
                self.check_out_prj_elsewhere(sep)

    def check_out_prj_elsewhere(self, sep):
        modules = self.write_project(modules=(('radio', None), ('audio', None)), subdir='mods/deeper', sep=sep)
        self.write('v.nv', b'audio\\volume=0x42\n')
        os.mkdir(self.path('out'))
        rc, out, _ = run('nvprjdump', self.path('p.prj'), self.path('v.nv'), '--out-prj', self.path('out/n.prj'))
        self.assertEqual((rc, out), (0, ''))
        self.assertEqual(sorted(os.listdir(self.path('out'))), ['audio.nvm', 'n.prj', 'radio.nvm'])
        prj = self.read('out/n.prj').decode()
        self.assertTrue(prj.startswith('# Dravensoft Quortane Project File, Format Version 1.0\n'))
        self.assertIn('\n  MODULE     =  radio.nvm\n  MODULE     =  audio.nvm\n', prj)
        self.assertTrue(self.read('out/radio.nvm').startswith(
            b'# Dravensoft Quortane NV Module File, Format Version 1.0\n'))
        # The written project reads back to the same values.
        rc, out, _ = run('nvprjdump', self.path('out/n.prj'), '--out-nv', self.path('again.nv'))
        self.assertEqual(rc, 0, out)
        modules[1][1][0].value = 0x42
        self.assertEqual(self.read('again.nv').decode().splitlines(), nv_gen.dump_lines(modules))

    def test_nvprjdump_reads_every_line_end(self):
        """Projects and modules with CR LF or CR alone (classic Mac) at their
        line ends read as those with LF: the same values, never an empty
        project."""
        modules = self.write_project()
        want = nv_gen.dump_lines(modules)
        texts = {name: self.read(name) for name in ('p.prj', 'radio.nvm', 'audio.nvm')}
        for end in (b'\n', b'\r\n', b'\r'):
            for name, text in texts.items():
                self.write(name, text.replace(b'\n', end))
            with self.subTest(end=end):
                rc, out, _ = run('nvprjdump', self.path('p.prj'), '--out-nv', self.path('o.nv'))
                self.assertEqual((rc, out), (0, ''))
                self.assertEqual(self.read('o.nv').decode().splitlines(), want)
                # A typo is told at its line whatever the line ends.
                self.write('radio.nvm', texts['radio.nvm'].replace(b'ITEM_PARENT = 0', b'ITEM_PARENT = 9')
                           .replace(b'\n', end))
                line = texts['radio.nvm'][:texts['radio.nvm'].index(b'ITEM_PARENT = 0')].count(b'\n') + 1
                rc, out, _ = run('nvprjdump', self.path('p.prj'), '--out-nv', self.path('o2.nv'))
                self.assertEqual((rc, out), (255, '%s:%d: invalid ITEM_PARENT 9, -1 or 0 expected\n'
                                             % (self.path('radio.nvm'), line)))

    def test_nvprjdump_version2_inputs(self):
        self.write('radio.nvm', nv_gen.module_text('radio', radio_items(), version='2.0'))
        self.write('p.prj', nv_gen.project_text(['radio.nvm'], version='2.0'))
        rc, out, _ = run('nvprjdump', self.path('p.prj'), '--out-bin', self.path('o.bin'))
        self.assertEqual(rc, 0, out)
        self.assertEqual(nv_gen.parse_nv_bin(self.read('o.bin'))[1], nv_gen.project_items([('radio', radio_items())]))

    def test_nvprjdump_failures(self):
        self.write_project()
        self.write('q.prj', nv_gen.project_text(['radio.nvm']))
        self.write('P.PRJ', nv_gen.project_text(['radio.nvm']))
        self.write('v.nv', b'radio\\mode=1\n')
        self.write('short.bin', b'\0' * 7)
        self.write('wrong.bin', nv_gen.nv_bin([(0x200, b'\0' * 8)]))
        p = self.path
        cases = [
            ([p('p.prj'), p('q.prj')], 'duplicated module radio\n'),
            # The forms taken, the file and the item first.
            ([p('P.PRJ')], 'invalid input %s, a name ending in .prj (a project), .nv (values) or .bin (an nv.bin) '
                           'expected\ninvalid input %s\n' % (p('P.PRJ'), p('P.PRJ'))),
            ([p('p.prj'), p('v.txt')], 'invalid input %s, a name ending in .prj (a project), .nv (values) or .bin (an '
                                       'nv.bin) expected\ninvalid input %s\n' % (p('v.txt'), p('v.txt'))),
            ([p('v.nv'), p('p.prj')], '%s:1: radio\\mode names no item of the project\n'
                                      'radio\\mode not exist in nv prj\n' % p('v.nv')),
            ([p('p.prj'), p('short.bin')], '%s: 7 bytes, an nv.bin holds at least 8\n' % p('short.bin')),
            ([p('p.prj'), p('wrong.bin')], "%s: nv item 0x200: 8 bytes, the project's item holds 4\n"
                                           'nvid 512 size 8 mismatch, expect 4\n' % p('wrong.bin')),
            ([p('wrong.bin'), p('p.prj')], '%s: nv item 0x200: no item of the project has this id\n'
                                           'nvid 512 not exists in project\n' % p('wrong.bin')),
            ([p('p.prj'), '--out-bin', p('no/o.bin')], 'failed to open %s for write: no such file or directory\n' % p('no/o.bin')),
            ([p('p.prj'), '--out-nv', p('no/o.nv')], 'failed to open %s for write: no such file or directory\n' % p('no/o.nv')),
            ([p('p.prj'), '--out-prj', p('no/o.prj')], 'failed to open %s for write: no such file or directory\n' % p('no/o.prj')),
            # Module files of one name from two folders would be saved into
            # one file: the project is refused and nothing is written.
            ([p('twice.prj'), '--out-prj', p('out/o.prj')], 'two modules would be written to radio.nvm\n'),
            ([p('p.prj'), '--out-prj', p('out/radio.nvm')],
             'module file radio.nvm would replace the project file\n'),
        ]
        self.write('a/radio.nvm', nv_gen.module_text('radio', radio_items()))
        self.write('b/radio.nvm', nv_gen.module_text('radio2', audio_items()))
        self.write('twice.prj', nv_gen.project_text(['a/radio.nvm', 'b\\radio.nvm']))
        os.mkdir(p('out'))
        for args, messages in cases:
            rc, out, _ = run('nvprjdump', *args)
            self.assertEqual((rc, out), (255, messages), args)
        self.assertEqual(os.listdir(p('out')), [])

        # A failing output stops the later ones.
        rc, out, _ = run('nvprjdump', p('p.prj'), '--out-bin', p('no/o.bin'), '--out-nv', p('later.nv'))
        self.assertEqual(rc, 255)
        self.assertFalse(os.path.exists(p('later.nv')))

    def test_nvprjdump_typos_are_refused_by_file_and_line(self):
        """A number of a project, module or value file that is no whole
        number of its notation, or does not fit its field, fails the command
        naming the file, the line and the key; nothing is written."""
        rows = [
            ('radio.nvm', 'ITEM_ID = 256', 'ITEM_ID = 0x100', 'invalid ITEM_ID 0x100, a number expected'),
            ('radio.nvm', 'ITEM_ID = 256', 'ITEM_ID = 65792', 'invalid ITEM_ID 65792, a number from 0 to 65535 expected'),
            ('radio.nvm', 'ITEM_ID = 257', 'ITEM_ID = 2S7', 'invalid ITEM_ID 2S7, a number expected'),
            ('radio.nvm', 'ITEM_PARENT = 0', 'ITEM_PARENT = one', 'invalid ITEM_PARENT one, a number expected'),
            ('radio.nvm', 'ITEM_INDEX = 1', 'ITEM_INDEX = l', 'invalid ITEM_INDEX l, a number expected'),
            ('radio.nvm', 'ITEM_CONTENT = 0x11223344', 'ITEM_CONTENT = 0x1122334G',
             'invalid ITEM_CONTENT 0x1122334G, a number expected'),
            ('radio.nvm', 'ITEM_CONTENT = 0x11223344', 'ITEM_CONTENT = 0x112233440',
             'invalid ITEM_CONTENT 0x112233440, a 32-bit number expected'),
            ('radio.nvm', 'ITEM_CONTENT = 0x11223344', 'ITEM_CONTENT = 0x11223344 // gain',
             'invalid ITEM_CONTENT 0x11223344 // gain, a number expected'),
            ('radio.nvm', 'ITEM_CONTENT = 0x11223344', 'ITEM_CONTENT = 0x11223344UL',
             'invalid ITEM_CONTENT 0x11223344UL, a number expected'),
            ('radio.nvm', 'ITEM_ID = 256', 'ITEM_ID = -256', 'invalid ITEM_ID -256, a number expected'),
            ('radio.nvm', 'ITEM_SIZE = 3', 'ITEM_SIZE = 3 ', None),   # blanks around a value are the format's
            ('radio.nvm', 'ITEM_SIZE = 3', 'ITEM_SIZE = 0x3', None),
            ('radio.nvm', 'ITEM_SIZE = 3', 'ITEM_SIZE = three', 'invalid ITEM_SIZE three, a number expected'),
            ('p.prj', 'ALIGNMENT = 4', 'ALIGNMENT = 4k', 'invalid ALIGNMENT 4k, a number expected'),
            ('v.nv', 'radio\\cal\\gain=0x1f', 'radio\\cal\\gain=0x1G', 'invalid radio\\cal\\gain 0x1G, a number expected'),
            ('v.nv', 'radio\\cal\\gain=0x1f', 'radio\\cal\\gain= // none', 'invalid radio\\cal\\gain , a number expected'),
            ('v.nv', 'radio\\cal\\gain=0x1f', 'radio\\cal\\gain=-1', 'invalid radio\\cal\\gain -1, a number expected'),
            # An item's parent and index are told at their own line, by name:
            # gain is the second item, so only cal (0) can be its parent.
            ('radio.nvm', 'ITEM_PARENT = 0', 'ITEM_PARENT = 99', 'invalid ITEM_PARENT 99, -1 or 0 expected'),
            ('radio.nvm', 'ITEM_PARENT = 0', 'ITEM_PARENT = -2', 'invalid ITEM_PARENT -2, -1 or 0 expected'),
            ('radio.nvm', 'ITEM_INDEX = 1', 'ITEM_INDEX = 4294967295',
             'invalid ITEM_INDEX 4294967295, a number from 0 to 4294967294 expected'),
            # A control character in the text shows as what it is.
            ('radio.nvm', 'ITEM_ID = 256', 'ITEM_ID = 2\t56', 'invalid ITEM_ID 2\\t56, a number expected'),
            # A NUL ends no field: what follows it is part of it, as after a tab.
            ('radio.nvm', 'ITEM_ID = 256', 'ITEM_ID = 256\0junk', 'invalid ITEM_ID 256\\x00junk, a number expected'),
            ('radio.nvm', 'ITEM_ID = 256', 'ITEM_ID = 256\tjunk', 'invalid ITEM_ID 256\\tjunk, a number expected'),
            ('radio.nvm', 'ITEM_PARENT = 0', 'ITEM_PARENT = 0\0', 'invalid ITEM_PARENT 0\\x00, a number expected'),
            ('p.prj', 'ALIGNMENT = 4', 'ALIGNMENT = 4\0k', 'invalid ALIGNMENT 4\\x00k, a number expected'),
            ('v.nv', 'radio\\cal\\gain=0x1f', 'radio\\cal\\gain=0x1f\0zz',
             'invalid radio\\cal\\gain 0x1f\\x00zz, a number expected'),
            ('v.nv', 'radio\\cal\\gain=0x1f', 'radio\\cal\\gain=0x1\x1bf', 'invalid radio\\cal\\gain 0x1\\x1bf, a number expected'),
        ]
        os.mkdir(self.path('out'))
        os.mkdir(self.path('work'))
        outputs = ['--out-bin', self.path('o.bin'), '--out-nv', self.path('o.nv'), '--out-prj', self.path('out/o.prj')]
        for name, good, typo, message in rows:
            with self.subTest(typo):
                self.write_project()
                self.write('v.nv', b'// values\r\nradio\\cal\\gain=0x1f // nvid/256\r\n')
                text = self.read(name).decode()
                at = text.index(good)
                self.write(name, (text[:at] + typo + text[at + len(good):]).encode())
                line = text[:at].count('\n') + 1
                rc, out, _ = run('nvprjdump', self.path('p.prj'), self.path('v.nv'), *outputs)
                if message is None:
                    self.assertEqual((rc, out), (0, ''))
                    for f in ('o.bin', 'o.nv', 'out/o.prj', 'out/radio.nvm', 'out/audio.nvm'):
                        os.remove(self.path(f))
                    continue
                self.assertEqual((rc, out), (255, '%s:%d: %s\n' % (self.path(name), line, message)))
                self.assertEqual([f for f in ('o.bin', 'o.nv') if os.path.exists(self.path(f))], [])
                self.assertEqual(os.listdir(self.path('out')), [])
                if name != 'v.nv':
                    rc, out, _ = run('nvprjdiff', self.path('p.prj'), self.path('p.prj'), cwd=self.path('work'))
                    self.assertEqual((rc, out), (255, '%s:%d: %s\n' % (self.path(name), line, message)))
                    self.assertEqual(os.listdir(self.path('work')), [])

    def test_nvprjdump_forms_read_as_before(self):
        """Forms QString's conversion reads ('+', blanks inside a value
        file's field) and an empty scalar content (a missing one: 0) give
        the outputs of the same files written without them."""
        rows = [
            ('radio.nvm', 'ITEM_ID = 256', 'ITEM_ID = +256', None),
            ('radio.nvm', 'ITEM_CONTENT = 0x11223344', 'ITEM_CONTENT = +0x11223344', None),
            ('radio.nvm', 'ITEM_CONTENT = 0x11223344', 'ITEM_CONTENT =', 'ITEM_CONTENT = 0'),
            ('radio.nvm', 'ITEM_CONTENT = 0x11223344', 'ITEM_CONTENT = \t', 'ITEM_CONTENT = 0'),
            ('radio.nvm', 'ITEM_SIZE = 3', 'ITEM_SIZE = +3', None),
            ('radio.nvm', 'ITEM_PARENT = 0', 'ITEM_PARENT = +0', None),
            ('radio.nvm', 'ITEM_INDEX = 1', 'ITEM_INDEX = +1', None),
            ('p.prj', 'ALIGNMENT = 4', 'ALIGNMENT = +4', None),
            ('v.nv', 'radio\\cal\\gain=0x1f', 'radio\\cal\\gain=\t+0x1f\t', None),
        ]
        os.mkdir(self.path('out'))
        for name, good, form, same in rows:
            with self.subTest(form):
                results = []
                for text in (form, same or good):
                    self.write_project()
                    self.write('v.nv', b'// values\r\nradio\\cal\\gain=0x1f // nvid/256\r\n')
                    original = self.read(name).decode()
                    self.assertIn(good, original)
                    self.write(name, original.replace(good, text, 1).encode())
                    rc, out, _ = run('nvprjdump', self.path('p.prj'), self.path('v.nv'), '--out-bin', self.path('o.bin'),
                                     '--out-nv', self.path('o.nv'))
                    self.assertEqual((rc, out), (0, ''))
                    # (The image begins with the time it was made.)
                    results.append((self.read('o.bin')[4:], self.read('o.nv')))
                    os.remove(self.path('o.bin'))
                    os.remove(self.path('o.nv'))
                self.assertEqual(results[0], results[1])

    def test_nvprjdump_outputs_read_back(self):
        # The value dump, with its comments, is a value file that sets the
        # same values; the written project reads back to the same image.
        modules = self.write_project()
        os.mkdir(self.path('out'))
        rc, out, _ = run('nvprjdump', self.path('p.prj'), '--out-nv', self.path('o.nv'), '--out-bin',
                         self.path('o.bin'), '--out-prj', self.path('out/o.prj'))
        self.assertEqual((rc, out), (0, ''))
        rc, out, _ = run('nvprjdump', self.path('out/o.prj'), self.path('o.nv'), '--out-nv', self.path('again.nv'),
                         '--out-bin', self.path('again.bin'))
        self.assertEqual((rc, out), (0, ''))
        self.assertEqual(self.read('again.nv'), self.read('o.nv'))
        self.assertEqual(nv_gen.parse_nv_bin(self.read('again.bin'))[1], nv_gen.project_items(modules))


    def test_nvprjdump_reads_every_form_of_the_numbers(self):
        # CR LF, blanks and tabs around '=', either case of hexadecimal, a
        # leading 0 as octal, ids with leading zeros, empty contents of
        # structures, -1 and positional parents, // comments of value files.
        modules = self.write_project()
        for name in ('p.prj', 'radio.nvm', 'audio.nvm'):
            text = self.read(name).decode()
            text = text.replace('ITEM_CONTENT = 0x', 'ITEM_CONTENT\t=  0X').replace('ITEM_ID = ', 'ITEM_ID=00')
            text = text.replace('ITEM_TYPE = 7 (STRUCT)', 'ITEM_TYPE = 7 (STRUCT)\n    ITEM_CONTENT =  ')
            text = text.replace('ITEM_CONTENT\t=  0X11223344', 'ITEM_CONTENT = 02110431504')
            text = text.replace('ITEM_CONTENT\t=  0Xbeef', 'ITEM_CONTENT = 0xBeEf')
            self.write(name, text.replace('\n', '\r\n').encode())
        self.assertIn('ITEM_PARENT = -1\r\n', self.read('radio.nvm').decode())
        self.assertIn('ITEM_PARENT = 3\r\n', self.read('radio.nvm').decode())
        rc, out, _ = run('nvprjdump', self.path('p.prj'), '--out-bin', self.path('o.bin'))
        self.assertEqual((rc, out), (0, ''))
        self.assertEqual(nv_gen.parse_nv_bin(self.read('o.bin'))[1], nv_gen.project_items(modules))
        self.write('v.nv', b'// values\r\n  radio\\cal\\gain =\t0X2a // nvid/256 offset/0 type/1\r\n'
                   b'radio\\mode=010\r\naudio\\volume = 0xfFfF//no blank before the comment\r\n')
        rc, out, _ = run('nvprjdump', self.path('p.prj'), self.path('v.nv'), '--out-bin', self.path('v.bin'))
        self.assertEqual((rc, out), (0, ''))
        modules = [('radio', radio_items(gain=0x2a)), ('audio', audio_items(volume=0xFFFF))]
        modules[0][1][1].value = 8
        self.assertEqual(nv_gen.parse_nv_bin(self.read('v.bin'))[1], nv_gen.project_items(modules))
    # ---- nvprjdiff ----

    def test_nvprjdiff(self):
        self.write_project('old/p.prj', modules=(('radio', radio_items(gain=0x11)), ('audio', audio_items())))
        new_audio = [Item('volume', LONG, 9, nvid=0x200), Item('balance', SHORT, 5, nvid=0x202)]
        self.write_project('new/p.prj', modules=(('radio', radio_items(gain=0x22)), ('audio', new_audio)))
        work = self.path('work')
        os.mkdir(work)
        for flags, old_text, new_text in [
                ([], 'radio\\cal\\gain=0x11 // 0x22\naudio\\mute=0x0\n',
                 'radio\\cal\\gain=0x22 // 0x11\naudio\\balance=0x5\n'),
                (['-n'], 'radio\\cal\\gain=0x11 // 0x22\n', 'radio\\cal\\gain=0x22 // 0x11\n')]:
            rc, out, _ = run('nvprjdiff', self.path('old/p.prj'), self.path('new/p.prj'), *flags, cwd=work)
            self.assertEqual((rc, out), (0, ''), flags)
            self.assertEqual(self.read('work/old.nv').decode(), old_text, flags)
            self.assertEqual(self.read('work/new.nv').decode(), new_text, flags)

        rc, _, _ = run('nvprjdiff', self.path('old/p.prj'), self.path('old/p.prj'), cwd=work)
        self.assertEqual((rc, self.read('work/old.nv'), self.read('work/new.nv')), (0, b'', b''))

        # A diff file feeds nvprjdump as a value file; with no output asked
        # for, that is said.
        rc, _, _ = run('nvprjdiff', self.path('old/p.prj'), self.path('new/p.prj'), cwd=work)
        rc, out, _ = run('nvprjdump', self.path('new/p.prj'), self.path('work/new.nv'))
        self.assertEqual((rc, out), (0, 'nothing written: no --out-bin, --out-nv or --out-prj given\n'))

    def test_nvprjdiff_failures(self):
        self.write_project()
        work = self.path('work')
        os.mkdir(work)
        rc, out, _ = run('nvprjdiff', self.path('p.prj'), self.path('none.prj'), cwd=work)
        self.assertEqual((rc, out), (255, 'failed to open %s for read: '
                                          'no such file or directory\n' % self.path('none.prj')))
        self.assertEqual(os.listdir(work), [])
        os.mkdir(os.path.join(work, 'old.nv'))
        rc, out, _ = run('nvprjdiff', self.path('p.prj'), self.path('p.prj'), cwd=work)
        self.assertEqual((rc, out), (255, 'failed to open old.nv for write: is a directory\n'))
        self.assertFalse(os.path.exists(os.path.join(work, 'new.nv')))

    # ---- deltanvmig ----

    def test_deltanvmig(self):
        text = (b'  radio\\gain  = 0x1 // nvid/1\n'
                b'=radio\\gain=2\n'
                b'radio\\mode=3\r\n'
                b'other=4\n'
                b'radio\\gain=5')
        self.write('in.nv', text)
        self.write('map.csv', b'radio\\gain, radio\\cal\\gain, unused\nradio\\mode,radio\\m2\nno comma\n')
        self.write('empty.csv', b'')
        cases = [
            ([], 'map.csv', b'  radio\\cal\\gain  = 0x1 // nvid/1\n=radio\\gain=2\nradio\\m2=3\r\nother=4\n'
                            b'radio\\cal\\gain=5', 3),
            (['-r'], 'map.csv', text, 0),
            ([], 'empty.csv', text, 0),
        ]
        for flags, csv, expected, count in cases:
            rc, out, _ = run('deltanvmig', self.path(csv), self.path('in.nv'), self.path('out.nv'), *flags)
            self.assertEqual((rc, out), (0, 'migration count %d\n' % count), flags)
            self.assertEqual(self.read('out.nv'), expected, flags)

        # Reverse mode maps the new names back.
        rc, out, _ = run('deltanvmig', '--reverse', self.path('map.csv'), self.path('out.nv'), self.path('back.nv'))
        self.assertEqual((rc, out), (0, 'migration count 0\n'))
        self.write('mig.nv', cases[0][2])
        rc, out, _ = run('deltanvmig', '--reverse', self.path('map.csv'), self.path('mig.nv'), self.path('back.nv'))
        self.assertEqual((rc, out, self.read('back.nv')), (0, 'migration count 3\n', text))

    def test_deltanvmig_failures(self):
        self.write('in.nv', b'a=1\n')
        self.write('map.csv', b'a,b\n')
        p = self.path
        for args, message in [([p('none.csv'), p('in.nv'), p('o.nv')], 'failed to open %s for read: '
                                                                       'no such file or directory' % p('none.csv')),
                              ([p('map.csv'), p('none.nv'), p('o.nv')], 'failed to open %s for read: '
                                                                        'no such file or directory' % p('none.nv')),
                              ([p('map.csv'), p('in.nv'), p('no/o.nv')], 'failed to open %s for write: no such file or directory' % p('no/o.nv'))]:
            rc, out, _ = run('deltanvmig', *args)
            self.assertEqual((rc, out), (255, message + '\n'), args)


if __name__ == '__main__':
    unittest.main()
