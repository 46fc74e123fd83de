"""fbdevgen, fbdevdump1 and fbdevdump2 against the independent FBD and SFFS
models of fbdev_ref and sffs_ref; lzmar pieces read back by lzmar_ref."""
import functools
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, '..', 'image'))
sys.path.insert(0, os.path.join(HERE, '..', 'lib'))
import fbdev_ref as fr  # noqa: E402
import korvex_test  # noqa: E402
from korvex_test import TempDirTest  # noqa: E402
import lzmar_ref  # noqa: E402
import sffs_ref  # noqa: E402

G = fr.Geometry(0, 0x100000, 0x10000, 0x200)
run = functools.partial(korvex_test.run, timeout=300)


def noise(n, seed):
    return random.Random(seed).randbytes(n)


class Dump2Test(TempDirTest):
    def test_handmade_image(self):
        """Quickinit and invalid EBs are skipped, a PB with a bad check or a
        foreign tag is refused, the later of two copies wins, LB numbers past
        the count are ignored."""
        lb_size, lb_count = G.v2()
        img = fr.v2_blank(G)
        per = G.per_eb
        d = {n: noise(lb_size, n) for n in range(8)}
        for i in range(6):
            fr.v2_put(img, G, i, fr.v2_used_pb(G, i, d[i]))
        # EB 1: quickinit; EB 2: first byte 0xFF. Both hold valid-looking PBs.
        fr.v2_put(img, G, per, fr.v2_used_pb(G, 6, d[6]))
        img[per * G.pb:per * G.pb + 4] = b'\0\0\0\0'
        fr.v2_put(img, G, 2 * per + 1, fr.v2_used_pb(G, 6, d[6]))
        img[2 * per * G.pb] = 0xFF
        # EB 3: bad check on LB 5, new copy of LB 1, LB past the count,
        # foreign tag on LB 7.
        fr.v2_put(img, G, 3 * per, fr.v2_used_pb(G, 5, d[7], bad_check=True))
        fr.v2_put(img, G, 3 * per + 1, fr.v2_used_pb(G, 1, d[7]))
        fr.v2_put(img, G, 3 * per + 2, fr.v2_used_pb(G, lb_count, d[7]))
        fr.v2_put(img, G, 3 * per + 3, fr.v2_used_pb(G, 7, d[7], tag=G.tag() ^ 0x40))
        # Last PB of the image holds the last LB.
        fr.v2_put(img, G, G.pb_count - 1, fr.v2_used_pb(G, lb_count - 1, d[3]))
        self.write('raw.bin', bytes(img))

        rc, out, _ = run('fbdevdump2', '-d', 'd', G.text(), self.path('raw.bin'), self.path('log.bin'))
        self.assertEqual(rc, 0, out)
        want = fr.logical({0: d[0], 1: d[7], 2: d[2], 3: d[3], 4: d[4], 5: d[5], lb_count - 1: d[3]},
                          lb_size, lb_count)
        self.assertEqual(self.read('log.bin'), want)
        self.assertEqual(len(want), 1919 * 500)
        for line in ['quickinit EB 1', 'invalid EB 2', 'invalid PB 3/0', 'invalid PB 3/3', 'geom = 0x0c',
                     'invalid PB tag 0x%02x' % (G.tag() ^ 0x40), 'used LB count: 8']:
            self.assertIn(line + '\n', out)

    def test_geometry_text(self):
        img = fr.v2_blank(G)
        fr.v2_put(img, G, 0, fr.v2_used_pb(G, 0, b'A' * 500))
        raw = self.write('raw.bin', bytes(img))
        cases = [
            # (geometry text, exit code, expected in output, logical image)
            ('0,0x100000,0x10000', 255,
             'invalid flash 0,0x100000,0x10000, start,size,eb_size,pb_size expected', None),
            ('0,0x100000,0x10000,0x200,1', 255,
             'invalid flash 0,0x100000,0x10000,0x200,1, start,size,eb_size,pb_size expected', None),
            ('0,zz,0x10000,0x200', 255, 'invalid flash size zz, a number expected', None),
            # another tag: no EB is valid, so this is not the image's geometry
            ('0x10000,0x100000,0x10000,0x200', 255, raw + ' holds no valid erase block (0 of 16)', None),
            ('0,0x100000,0x10000,0x200', 0, 'used LB count: 1', b'A' * 500 + b'\xff' * (1918 * 500)),
            ('0,0x200000,0x10000,0x200', 255, 'file is too small', None),
        ]
        for text, code, message, image in cases:
            with self.subTest(text=text):
                out_path = self.path('out.bin')
                if os.path.exists(out_path):
                    os.remove(out_path)
                rc, out, _ = run('fbdevdump2', '-d', 'd', text, raw, out_path)
                self.assertEqual(rc, code, out)
                self.assertIn(message, out)
                if image is None:
                    self.assertFalse(os.path.exists(out_path))
                else:
                    self.assertEqual(self.read('out.bin'), image)


    def test_formatted_flash_without_data(self):
        """Free blocks only, as a flash just formatted: a valid image whose
        logical blocks are all blank, not one without a valid erase block."""
        lb_size, lb_count = G.v2()
        raw = self.write('blank.bin', bytes(fr.v2_blank(G)))
        rc, out, _ = run('fbdevdump2', '-d', 'd', G.text(), raw, self.path('out.bin'))
        self.assertEqual(rc, 0, out)
        self.assertIn('used LB count: 0\n', out)
        self.assertEqual(self.read('out.bin'), b'\xff' * (lb_size * lb_count))


class Dump1Test(TempDirTest):
    def test_handmade_image(self):
        lb_size, lb_count = G.v1()
        d = {n: noise(lb_size, 100 + n) for n in range(4)}
        eb0 = fr.v1_eb(G, [(0, d[0]), (1, d[1]), (2, d[2])])
        eb1 = bytearray(fr.v1_eb(G, [(0, d[3])]))
        eb1[0] = 0x7E  # not an FBD1 header: skipped, table unread
        eb2 = fr.v1_eb(G, [(1, d[3]), (lb_count, d[3]), (lb_count - 1, d[2])])
        raw = eb0 + bytes(eb1) + eb2 + b'\xff' * (G.size - 3 * G.eb)
        self.write('raw.bin', raw)
        rc, out, _ = run('fbdevdump1', '-d', 'd', self.path('raw.bin'), self.path('log.bin'))
        self.assertEqual(rc, 0, out)
        self.assertEqual(self.read('log.bin'),
                         fr.logical({0: d[0], 1: d[3], 2: d[2], lb_count - 1: d[2]}, lb_size, lb_count))
        self.assertIn('EB marker = 0x7e\n', out)
        self.assertIn('  PB #1 marker = 0xe, block = 1\n', out)

    def test_refused_images(self):
        good = fr.v1_eb(G, [(0, b'x' * 512)]) + b'\xff' * (G.size - G.eb)
        cases = [
            ('blank first EB', b'\xff' * G.eb + good[:G.size - G.eb], 'version mismatch'),
            ('short', good[:G.size - 1], 'file is too small'),
            ('header only', good[:20], 'file is too small'),
        ]
        for name, raw, message in cases:
            with self.subTest(name):
                self.write('raw.bin', raw)
                rc, out, _ = run('fbdevdump1', self.path('raw.bin'), self.path('log.bin'))
                self.assertEqual(rc, 255)
                self.assertIn(message + '\n', out)
                self.assertTrue(out.endswith('failed to load flash block device image\n'), out)
                self.assertFalse(os.path.exists(self.path('log.bin')))
        rc, out, _ = run('fbdevdump1', self.path('missing.bin'), self.path('log.bin'))
        self.assertEqual(rc, 255)
        self.assertIn('failed to open %s for read: no such file or directory\n' % self.path('missing.bin'), out)


class FbdevgenTest(TempDirTest):
    def files(self):
        """Local files of every size class for B = 500 (tiny <= 404,
        small <= 101000, large above), nested and backslashed names."""
        spec = {
            'empty.txt': b'',
            'tiny.txt': noise(404, 1),
            'small1.bin': noise(405, 2),
            'sub/dir/small.bin': noise(101000, 3),
            'sub\\large.bin': noise(101001, 4),
            'notes.123': b'\x10\0\0\0 a piece by its name',
        }
        return {name: self.write('in%d' % i, data) for i, (name, data) in enumerate(spec.items())}, spec

    def layout(self, kind, **extra):
        local, spec = self.files()
        blocked = self.write('blocked.bin', noise(1000, 9) * 150)
        layout = {
            'type': kind, 'offset': '0', 'size': '0x100000', 'erase_block': '0x10000', 'logic_block': '0x200',
            'partiton': [
                {'offset': '0', 'count': '700',
                 'plain_file': [{'file': name, 'local_file': path} for name, path in local.items()],
                 'lzma3_file': [{'file': 'fw\\blocked', 'local_file': blocked}],
                 'lzma_block_size': '0x8000'},
                {'offset': '0x400', 'plain_file': [{'file': 'b.txt', 'local_file': local['tiny.txt']}]},
            ]}
        layout.update(extra)
        with open(blocked, 'rb') as f:
            blocked_data = f.read()
        return layout, spec, blocked_data

    def build(self, layout):
        with open(self.path('layout.json'), 'w') as f:
            json.dump(layout, f)
        return run('fbdevgen', '-d', 'd', self.path('layout.json'), self.path('flash.bin'))

    def check_file_system(self, logical, lb_size, offset, count, expected):
        image = logical[offset * lb_size:(offset + count) * lb_size]
        self.assertEqual(struct.unpack('<I', image[12:16])[0], count)
        files = sffs_ref.read(image, lb_size, check_generated=True)
        self.assertEqual(files, expected)
        return files

    def test_round_trip(self):
        for kind in ('FBD1', 'FBD2'):
            with self.subTest(kind):
                layout, spec, blocked = self.layout(kind)
                rc, out, _ = self.build(layout)
                self.assertEqual(rc, 0, out)
                raw = self.read('flash.bin')
                if kind == 'FBD1':
                    lb_size, lb_count = G.v1()
                    lbs = fr.v1_read(raw, G)
                    dump = run('fbdevdump1', self.path('flash.bin'), self.path('log.bin'))
                else:
                    lb_size, lb_count = G.v2()
                    lbs = fr.v2_read(raw, G)
                    dump = run('fbdevdump2', G.text(), self.path('flash.bin'), self.path('log.bin'))
                logical = fr.logical(lbs, lb_size, lb_count)
                self.assertEqual(dump[0], 0, dump[1])
                self.assertEqual(self.read('log.bin'), logical)

                want = {name.replace('\\', '/'): data for name, data in spec.items()}
                files = dict(self.check_file_system(logical, lb_size, 0, 700, dict(
                    want, **{k: v for k, v in sffs_ref.read(logical[:700 * lb_size], lb_size).items()
                             if k.startswith('fw/')})))
                pieces = sorted(k for k in files if k.startswith('fw/blocked.'))
                self.assertEqual(pieces, ['fw/blocked.%03d' % i for i in range(5)])
                raws = [lzmar_ref.decode_stream(files[p])[0] for p in pieces]
                self.assertEqual([len(r) for r in raws], [0x8000] * 4 + [150000 - 4 * 0x8000])
                self.assertEqual(b''.join(raws), blocked)
                # A partition without count spans to the device's last LB.
                self.check_file_system(logical, lb_size, 0x400, lb_count - 0x400, {'b.txt': spec['tiny.txt']})

                # sffsdump of the same data, from the flash image or the
                # logical image, gives the stored files.
                out_dir = self.path('out-' + kind)
                if kind == 'FBD2':
                    rc, out, _ = run('sffsdump', '--flash', G.text(), self.path('flash.bin'), out_dir)
                else:
                    rc, out, _ = run('sffsdump', '--blocksize', lb_size, self.path('log.bin'), out_dir)
                self.assertEqual(rc, 0, out)
                for name, data in files.items():
                    with open(os.path.join(out_dir, name), 'rb') as f:
                        self.assertEqual(f.read(), data, name)

    def test_misspelt_partition_key_gives_blank_device(self):
        for kind in ('FBD1', 'FBD2'):
            with self.subTest(kind):
                layout, _, _ = self.layout(kind)
                layout['partition'] = layout.pop('partiton')
                rc, out, _ = self.build(layout)
                self.assertEqual(rc, 0, out)
                raw = self.read('flash.bin')
                blank = b'\xff' * G.size if kind == 'FBD1' else bytes(fr.v2_blank(G))
                self.assertEqual(raw, blank)

    def test_layout_keys_and_syntax_are_told(self):
        """The help names the partition key as the format spells it; a key
        the layout does not know is warned about by name (it would leave
        out what it holds); text that is no JSON object says so."""
        with self.subTest('help'):
            help_text = run('fbdevgen', '--help')[1]
            self.assertIn('* partiton (array', help_text)
            self.assertNotIn('* partition', help_text)
        small = self.write('small.bin', noise(500, 5))
        head = '{"type": "FBD2", "offset": "0", "size": "0x100000", "erase_block": "0x10000", "logic_block": "0x200"'
        layout = self.path('rows.json')
        rows = [
            # Each by the file and the key path from the top object; JSON
            # errors by the line and column the parser stopped at.
            ('layout written from the old help', head + ', "partition": [{"offset": "0"}]}', 0,
             ['%s: partition: unknown key ignored: the partitions go under "partiton"' % layout]),
            ('unknown key in a partition', head + ', "partiton": [{"offset": "0", "plain_files": []}]}', 0,
             ['%s: partiton[0].plain_files: unknown key ignored' % layout]),
            ('unknown key of a file', head + ', "partiton": [{"offset": "0", "lzma3_file": [], "plain_file": '
             '[{"file": "a", "local_file": %s, "mode": "0644"}]}]}' % json.dumps(small), 0,
             ['%s: partiton[0].plain_file[0].mode: unknown key ignored' % layout]),
            ('trailing comma', head + ',}', 255,
             ['%s:1:%d: invalid JSON at offset %d: object is missing after a comma'
              % (layout, len(head) + 2, len(head) + 2)]),
            ('missing comma', head + '\n "partiton": []}', 255,
             ['%s:2:2: invalid JSON at offset %d: unterminated object' % (layout, len(head) + 3)]),
            ('error on a later line', '{\n"type": "FBD2",\n"size": 0x100000\n}', 255,
             ['%s:3:10: invalid JSON at offset 28: unterminated object' % layout]),
            ('empty file', '', 255, ['%s is empty: a flash layout (a JSON object) expected' % layout]),
            ('an array', '[' + head + '}]', 255, ['invalid JSON in %s: the layout is not an object' % layout]),
        ]
        for what, text, code, lines in rows:
            with self.subTest(what):
                with open(layout, 'w') as f:
                    f.write(text)
                rc, out, _ = run('fbdevgen', layout, self.path('flash.bin'))
                self.assertEqual((rc, out.splitlines()), (code, lines))
                self.assertEqual(os.path.exists(self.path('flash.bin')), code == 0)
                if code == 0:
                    os.remove(self.path('flash.bin'))

    def test_refused_layouts(self):
        missing = self.path('missing.bin')
        cases = [
            # Numbers: a string or a whole JSON number in 32 bits; anything
            # else is refused naming the key, never read as 0.
            ('offset as JSON number 300', {'offset': 300}, ['invalid physical address 300 (eb size 65536)',
                                                            'invalid flash layout']),
            ('negative number', {'size': -1}, ['%s: invalid size -1, a number expected', 'invalid flash layout']),
            ('fraction', {'erase_block': 65536.5}, ['%s: invalid erase_block 65536.5, a number expected']),
            ('number past 32 bits', {'logic_block': 4294967296},
             ['%s: invalid logic_block 4294967296, a 32-bit number expected']),
            ('boolean', {'offset': False}, ['%s: invalid offset false, a number expected', 'invalid flash layout']),
            ('null', {'size': None}, ['%s: invalid size null, a number expected']),
            ('string that is no number', {'size': '1M'}, ['%s: invalid size 1M, a number expected']),
            ('string past 32 bits', {'size': '0x100000000'}, ['%s: invalid size 0x100000000, a 32-bit number expected']),
            ('blank inside a string', {'erase_block': '0x1 0000'}, ['%s: invalid erase_block 0x1 0000, a number expected']),
            ('remark after a number', {'size': '0x100000 // 1 MiB'},
             ['%s: invalid size 0x100000 // 1 MiB, a number expected']),
            ('two signs', {'size': '+-0x100000'}, ['%s: invalid size +-0x100000, a number expected']),
            # A missing piece size is 0x10000: an empty one, always read as
            # 0, is no missing one.
            ('empty piece size', {'partiton': [{'offset': '0', 'lzma_block_size': ''}]},
             ['%s: invalid partiton[0].lzma_block_size , a number expected']),
            ('partition count', {'partiton': [{'offset': '0', 'count': 'all'}]},
             ['%s: invalid partiton[0].count all, a number expected']),
            ('partition offset', {'partiton': [{'offset': '0', 'count': '10'}, {'offset': [1]}]},
             ['%s: invalid partiton[1].offset an array, a number expected']),
            ('piece size', {'partiton': [{'offset': '0', 'lzma_block_size': {}}]},
             ['%s: invalid partiton[0].lzma_block_size an object, a number expected']),
            ('piece size with a typo', {'partiton': [{'offset': '0', 'lzma_block_size': '0x1000O'}]},
             ['%s: invalid partiton[0].lzma_block_size 0x1000O, a number expected']),
            ('size past 2 GiB', {'size': '0x80000000'}, ['invalid physical size 2147483648']),
            ('lower-case type', {'type': 'fbd2'}, ['%s: type: unknown flash block device type: fbd2']),
            ('one erase block', {'size': '0x10000'}, ['%s: invalid flash layout']),
            ('partition too small for its files', {'partiton': [
                {'offset': '0', 'count': '10', 'plain_file': [{'file': 'a', 'local_file': 'SMALL'}]}]},
             ['too many blocks', '%s: partiton[0]: failed to generate file system']),
            # Partitions may not share LBs: the later would overwrite the
            # earlier's blocks (together they would also need more PBs
            # than the device has).
            ('partitions beyond the PBs', {'partiton': [
                {'offset': '0', 'count': '1919', 'plain_file': [{'file': 'a', 'local_file': 'BIG'}]},
                {'offset': '0', 'count': '1919', 'plain_file': [{'file': 'a', 'local_file': 'BIG'}]}]},
             ['partitions 0 (LB 0-1918) and 1 (LB 0-1918) overlap']),
            ('overlapping partitions', {'partiton': [{'offset': '0', 'count': '100'},
                                                     {'offset': '50', 'count': '100'}]},
             ['%s: partitions 0 (LB 0-99) and 1 (LB 50-149) overlap']),
            ('overlap with an earlier partition', {'partiton': [
                {'offset': '500', 'count': '10'}, {'offset': '0', 'count': '10'}, {'offset': '20'}]},
             ['partitions 0 (LB 500-509) and 2 (LB 20-1918) overlap']),
            ('partition inside another', {'partiton': [{'offset': '10', 'count': '100'},
                                                       {'offset': '0x14', 'count': '2'}]},
             ['partitions 0 (LB 10-109) and 1 (LB 20-21) overlap']),
            ('offset past the device', {'partiton': [{'offset': '1919'}]},
             ['%s: partiton[0]: invalid partition start 1919, count 0, the device has 1919 LBs']),
            ('count past the device', {'partiton': [{'offset': '0', 'count': '10'}, {'offset': '1', 'count': '1919'}]},
             ['%s: partiton[1]: invalid partition start 1, count 1919, the device has 1919 LBs']),
            ('one block partition', {'partiton': [{'offset': '0', 'count': '1'}]},
             ['invalid block count 1', '%s: partiton[0]: failed to set sffs layout']),
            ('missing local file', {'partiton': [
                {'offset': '0', 'plain_file': [{'file': 'x\\y', 'local_file': missing}]}]},
             ['failed to open for read: ' + missing + ': no such file or directory',
              '%s: partiton[0].plain_file[0]: failed to add: x\\y']),
            ('same path twice', {'partiton': [{'offset': '0', 'plain_file': [
                {'file': 'd/a', 'local_file': 'SMALL'}, {'file': 'd\\a', 'local_file': 'SMALL'}]}]},
             ['file existed: d/a', '%s: partiton[0].plain_file[1]: failed to add: d\\a']),
            ('piece size the codec cannot use', {'partiton': [{'offset': '0', 'lzma_block_size': '0x20000',
                                                               'lzma3_file': [{'file': 'z', 'local_file': 'SMALL'}]}]},
             ['%s: partiton[0].lzma3_file[0]: failed to add: z']),
            # Readers know pieces by three digits: .000 to .999.
            ('blocked file of 1001 pieces', {'partiton': [
                {'offset': '0', 'lzma_block_size': 1024,
                 'lzma3_file': [{'file': 'fw\\big', 'local_file': 'PIECES'}]}]},
             ['blocked file fw/big needs 1001 pieces, at most 1000 fit', 'failed to add: fw\\big']),
            # A plain file named like a piece is read back as one; with
            # another raw size it would make the image unreadable.
            ('plain file read back as a piece', {'partiton': [
                {'offset': '0', 'lzma_block_size': '1024',
                 'plain_file': [{'file': 'fw/big.005', 'local_file': 'PIECELIKE'}],
                 'lzma3_file': [{'file': 'fw/big', 'local_file': 'SMALL'}]}]},
             ['blocked data size mismatch "fw/big.000" 1024, expect 2147483647', 'failed to generate file system']),
        ]
        small = self.write('small.bin', noise(5000, 5))
        big = self.write('big.bin', noise(700000, 6))
        pieces = self.write('pieces.bin', b'\0' * (1000 * 1024 + 1))
        piece_like = self.write('piece_like.bin', struct.pack('<I', 0x7FFFFFFF) + b'not lzmar')
        for name, change, messages in cases:
            with self.subTest(name):
                layout = {'type': 'FBD2', 'offset': '0', 'size': '0x100000', 'erase_block': '0x10000',
                          'logic_block': '0x200'}
                layout.update(json.loads(json.dumps(change).replace('"SMALL"', json.dumps(small))
                                         .replace('"BIG"', json.dumps(big)).replace('"PIECES"', json.dumps(pieces))
                                         .replace('"PIECELIKE"', json.dumps(piece_like))))
                if os.path.exists(self.path('flash.bin')):
                    os.remove(self.path('flash.bin'))
                rc, out, _ = self.build(layout)
                self.assertEqual(rc, 255, out)
                for m in messages:
                    self.assertIn(m.replace('%s', self.path('layout.json')), out)
                self.assertFalse(os.path.exists(self.path('flash.bin')))

    def test_layouts_that_give_the_same_image(self):
        """Numbers as JSON numbers are read as their value, and PC paths
        written on Windows (backslashes, relative to the working folder)
        name the same files; partitions may meet without overlapping."""
        os.makedirs(self.path('src', 'sub'))
        self.write('src/sub/readme.txt', noise(3000, 11))
        self.write('src/blocked.bin', noise(1000, 12) * 40)

        def layout(number, sep):
            return {'type': 'FBD2', 'offset': number(0), 'size': number(0x100000), 'erase_block': number(0x10000),
                    'logic_block': number(0x200),
                    'partiton': [
                        {'offset': number(0), 'count': number(100),
                         'plain_file': [{'file': 'doc\\readme.txt',
                                         'local_file': sep.join(['src', 'sub', 'readme.txt'])}]},
                        {'offset': number(100), 'lzma_block_size': number(0x4000),
                         'lzma3_file': [{'file': 'fw/b', 'local_file': sep.join(['src', 'blocked.bin'])}]}]}

        def blanks(n):
            return ' %s\t' % hex(n)

        def signed(n):
            return '+' + hex(n)

        variants = [
            ('strings, slashes', layout(hex, '/')),
            # What base-0 conversion reads around a number, and an empty
            # string where a missing key is 0.
            ('blanks and tabs around', layout(blanks, '/')),
            ('signs', layout(signed, '/')),
            ('empty offsets', dict(layout(hex, '/'), offset='')),
            ('JSON numbers', layout(int, '/')),
            ('backslashes', layout(hex, '\\')),
            ('decimal and octal strings', dict(layout(str, '\\'), erase_block='0200000')),
        ]
        images = {}
        for name, variant in variants:
            with self.subTest(name):
                with open(self.path('layout.json'), 'w') as f:
                    json.dump(variant, f)
                rc, out, _ = run('fbdevgen', 'layout.json', 'flash.bin', cwd=self.dir)
                self.assertEqual(rc, 0, out)
                images[name] = self.read('flash.bin')
        self.assertEqual(len(set(images.values())), 1)
        lb_size, lb_count = G.v2()
        logical = fr.logical(fr.v2_read(images['strings, slashes'], G), lb_size, lb_count)
        self.assertEqual(sffs_ref.read(logical[:100 * lb_size], lb_size)['doc/readme.txt'], noise(3000, 11))
        files = sffs_ref.read(logical[100 * lb_size:], lb_size)
        self.assertEqual(b''.join(lzmar_ref.decode_stream(files['fw/b.%03d' % i])[0] for i in range(3)),
                         noise(1000, 12) * 40)

    def test_path_rule_shared_by_generator_and_reader(self):
        """fbdevgen refuses every path sffsdump would refuse, and sffsdump
        writes every path fbdevgen stores. Refused paths are put into an
        image by the independent writer to show the reader refusing them."""
        deep32 = '/'.join(['d'] * 31 + ['f'])
        deep33 = '/'.join(['d'] * 32 + ['f'])
        cases = [
            # (path in the layout, stored path, or None and fbdevgen's message)
            ('a:b', 'a:b', None),
            ('dir with space/\u00fc.txt', 'dir with space/\u00fc.txt', None),
            ('..x/x../.hidden', '..x/x../.hidden', None),
            ('win\\dir\\c:d.txt', 'win/dir/c:d.txt', None),
            ('n' * 63, 'n' * 63, None),
            (deep32, deep32, None),
            ('../evil', None, 'invalid file name: ../evil'),
            ('a/../../evil', None, 'invalid file name: a/../../evil'),
            ('a\\..\\..\\evil', None, 'invalid file name: a/../../evil'),
            ('/abs', None, 'invalid file name: /abs'),
            ('a//b', None, 'invalid file name: a//b'),
            ('dir/', None, 'invalid file name: dir/'),
            ('./a', None, 'invalid file name: ./a'),
            ('', None, 'invalid file name: '),
            (deep33, None, 'directory nesting too deep: ' + deep33),
        ]
        content = b'payload'
        local = self.write('payload.bin', content)
        for path, stored, message in cases:
            with self.subTest(path=path):
                for name in ('flash.bin', 'out', 'out2', 'image.bin'):
                    if os.path.isdir(self.path(name)):
                        shutil.rmtree(self.path(name))
                    elif os.path.exists(self.path(name)):
                        os.remove(self.path(name))
                layout = {'type': 'FBD2', 'offset': '0', 'size': '0x100000', 'erase_block': '0x10000',
                          'logic_block': '0x200',
                          'partiton': [{'offset': '0', 'plain_file': [{'file': path, 'local_file': local}]}]}
                rc, out, _ = self.build(layout)
                if stored is None:
                    self.assertEqual(rc, 255, out)
                    self.assertIn(message + '\n', out)
                    self.assertTrue(out.endswith('failed to add: %s\n' % path), out)
                    self.assertFalse(os.path.exists(self.path('flash.bin')))
                else:
                    self.assertEqual(rc, 0, out)
                    rc, out, _ = run('sffsdump', '--flash', G.text(), self.path('flash.bin'), self.path('out'))
                    self.assertEqual(rc, 0, out)
                    with open(os.path.join(self.path('out'), stored), 'rb') as f:
                        self.assertEqual(f.read(), content)

                # The same path in an image from the independent writer:
                # one name when it fits the name field, else a directory
                # per component.
                w = sffs_ref.Writer(512, 80)
                raw_path = path.replace('\\', '/')
                if len(path.encode()) <= 63:
                    w.root_children = [w.add_file(path, content)]
                else:
                    *dirs, leaf = raw_path.split('/')
                    child = w.add_file(leaf, content)
                    for d in reversed(dirs):
                        n = w.add_dir(d)
                        w.set_dir(n, d, [child])
                        child = n
                    w.root_children = [child]
                self.write('image.bin', w.image())
                rc, out, _ = run('sffsdump', '--blocksize', 512, self.path('image.bin'), self.path('out2'))
                if stored is None:
                    self.assertEqual(rc, 255, out)
                    self.assertTrue('unsafe file path' in out or 'directory nesting too deep' in out, out)
                    self.assertFalse(os.path.exists(self.path('out2')))
                else:
                    self.assertEqual(rc, 0, out)
                    with open(os.path.join(self.path('out2'), stored), 'rb') as f:
                        self.assertEqual(f.read(), content)

    def test_endless_inputs_stop_at_what_the_image_holds(self):
        """A device says its size is 0 and never ends: each read stops at what
        the image could hold (a file of the partition, the pieces of its blocks,
        a layout text) and fails saying so, long before 2 GiB."""
        cases = [
            ('plain file', {'plain_file': [{'file': 'z', 'local_file': '/dev/zero'}]},
             ['too many blocks', self.path('layout.json') + ': partiton[0].plain_file[0]: failed to add: z']),
            ('blocked file', {'lzma_block_size': '0x8000', 'lzma3_file': [{'file': 'z', 'local_file': '/dev/zero'}]},
             ['too many blocks', self.path('layout.json') + ': partiton[0].lzma3_file[0]: failed to add: z']),
        ]
        for name, partition, messages in cases:
            with self.subTest(name):
                layout = {'type': 'FBD2', 'offset': '0', 'size': '0x100000', 'erase_block': '0x10000',
                          'logic_block': '0x200', 'partiton': [dict(offset='0', count='700', **partition)]}
                with open(self.path('layout.json'), 'w') as f:
                    json.dump(layout, f)
                rc, out, peak = self.run_measured(self.path('layout.json'))
                self.assertEqual(rc, 255, out)
                self.assertEqual(out.splitlines()[-2:], messages)
                self.assertLess(peak, 512 << 20)
                self.assertFalse(os.path.exists(self.path('flash.bin')))
        with self.subTest('layout'):
            rc, out, peak = self.run_measured('/dev/zero')
            self.assertEqual((rc, out), (255, '/dev/zero is larger than 67108864 bytes\n'))
            self.assertLess(peak, 512 << 20)

    def run_measured(self, layout):
        """fbdevgen's exit code, output and peak resident memory in bytes."""
        p = subprocess.Popen([korvex_test.KORVEX, 'fbdevgen', layout, self.path('flash.bin')],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        out = p.stdout.read().decode()
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        return p.returncode, out, usage.ru_maxrss * 1024

    def test_json_that_does_not_open(self):
        rc, out, _ = run('fbdevgen', self.path('none.json'), self.path('flash.bin'))
        self.assertEqual(rc, 255)
        self.assertIn('failed to open %s for read: no such file or directory\n' % self.path('none.json'), out)
        rc, out, _ = run('fbdevgen', self.path('none.json'))
        self.assertEqual(rc, 255)
        self.assertIn('Generate flash block device image.', out)


if __name__ == '__main__':
    unittest.main()
