"""fotacreate1, fotacreate2 --lod and fotainfo: the packs are read and
replayed onto the old image by fotapack.py (python lzma and zlib), not by
korvex, and must give the new image."""
import functools
import os
import random
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, '..', 'lib'))
import fotapack  # noqa: E402
import korvex_test  # noqa: E402
from fotapack import crcv  # noqa: E402

korvex = functools.partial(korvex_test.run, timeout=300)


def rand(rng, n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def words(data):
    return data + b'\0' * (-len(data) % 4)


class FotaTest(korvex_test.TempDirTest):
    def setUp(self):
        super().setUp()
        self.rng = random.Random(42)

    def lod(self, name, address, data, params=()):
        p = self.path(name)
        with open(p, 'wb') as f:
            f.write(fotapack.lod_text(address, words(data), params))
        return p

    def ok(self, *args):
        rc, out, err = korvex(*args)
        self.assertEqual(rc, 0, out + err)
        return out

    def fails(self, *args):
        rc, out, err = korvex(*args)
        self.assertEqual(rc, 255, out + err)
        return out

    def edited(self, old):
        """A new release: code moved, inserted, changed and appended."""
        rng = self.rng
        new = bytearray(old[:30000] + rand(rng, 2000) + old[30000:90000] + old[5000:45000])
        for k in range(0, len(new), 4099):
            new[k] ^= 0x5A
        return bytes(new)


class Format1Test(FotaTest):
    def test_pack_replays_onto_old_image(self):
        old = rand(self.rng, 100000)
        cases = [
            # name, address, new, block size option
            ('grows', 0x80010000, self.edited(old), []),
            ('shrinks', 0x00200000, old[:20000] + old[60000:], ['--blocksize', '0x4000']),
            ('same', 0x08000000, old, ['--blocksize', '4096']),
            ('one block', 0x1000, self.edited(old), ['--blocksize', '0x100000']),
        ]
        for name, address, new, opts in cases:
            with self.subTest(name):
                o = self.lod('old.lod', address, old)
                n = self.lod('new.lod', address, new)
                self.ok('fotacreate1', *opts, o, n, self.path('p1'))
                data = self.read('p1')
                p = fotapack.read_pack1(data)
                self.assertEqual(p['base'], address & 0xFFFFFF)
                self.assertEqual(p['oldSize'], len(old))
                self.assertEqual(p['oldCrc'], crcv(old))
                self.assertEqual(p['compSize'], len(data) - 28)
                self.assertEqual(p['compCrc'], crcv(p['body']))
                self.assertEqual(fotapack.apply_pack1(data, old, len(words(new))), words(new))
                blocks = fotapack.unpack_bundle(p['body'])
                block_size = int(opts[1], 0) if opts else 0x10000
                self.assertEqual(len(blocks), -(-len(words(new)) // block_size))
                for new_pos, _, pieces in blocks:
                    self.assertEqual((new_pos - p['base']) % block_size, 0)
                    if new == old:
                        self.assertEqual(len(pieces), 1)
                        self.assertFalse(any(pieces[0][1]))

                info = korvex('fotainfo', self.path('p1'))
                self.assertEqual(info[0], 0)
                self.assertEqual(info[1].splitlines(), [
                    'FOTA 01', '  oldCrc = 0x%08x' % p['oldCrc'], '  base = 0x%x' % p['base'],
                    '  oldSize = 0x%x' % p['oldSize'], '  compCrc = 0x%08x' % p['compCrc'],
                    '  compSize = 0x%x' % p['compSize']])

    def test_image_shapes_replay(self):
        """Shapes that firmware images take, each replayed by fotapack from
        a format 1 pack and from a format 2 pack of one block per bundle."""
        rng = self.rng
        code = rand(rng, 20000)
        pattern = rand(rng, 3000)
        repeated = (pattern * 40)[:96000]
        fresh = rand(rng, 5 * 4096 + 400)
        runs = b''.join(rand(rng, rng.randrange(10, 300)) + bytes([rng.choice([0, 0xFF])]) * rng.randrange(20, 9000)
                        for _ in range(30))
        cases = [
            # name, old, new
            ('build and 0xFF fill', code + b'\xff' * 80000,
             code[:7000] + rand(rng, 96) + code[7000:] + b'\xff' * (80000 - 96)),
            ('repeated pattern, insertion', repeated, repeated[:900] + rand(rng, 64) + repeated[900:]),
            ('repeated pattern, deletion', repeated, repeated[:900] + repeated[964:]),
            ('runs of 0x00 and 0xFF', runs, runs[:5000] + rand(rng, 40) + runs[5000:60000] + runs[70000:]),
            ('new content written twice', code * 5, code[:8192] + fresh + fresh + (code * 5)[8192 + 2 * len(fresh):]),
        ]
        for name, old, new in cases:
            with self.subTest(name):
                o = self.lod('old.lod', 0x80020000, old)
                n = self.lod('new.lod', 0x80020000, new)
                self.ok('fotacreate1', '--blocksize', '0x1000', o, n, self.path('p1'))
                self.assertEqual(fotapack.apply_pack1(self.read('p1'), words(old), len(words(new))), words(new))
                self.ok('fotacreate2', '--lod', '%s,%s,0x1000,1' % (o, n), self.path('p2'))
                data = self.read('p2')
                fotapack.check_pack2(data)
                got = fotapack.apply_pack2(data, {0x80020000: (words(old), len(words(new)))}, {})
                self.assertEqual(got[0x80020000], words(new))

    def test_block_size_option(self):
        old = rand(self.rng, 20000)
        o = self.lod('old.lod', 0x10000, old)
        n = self.lod('new.lod', 0x10000, self.edited(old)[:24000])
        self.ok('fotacreate1', '--blocksize', '4096', o, n, self.path('a'))
        self.ok('fotacreate1', '--blocksize', '0x1000', o, n, self.path('b'))
        self.ok('fotacreate1', '--blocksize', '010000', o, n, self.path('c'))   # octal 4096
        self.assertEqual(self.read('a'), self.read('b'))
        self.assertEqual(self.read('a'), self.read('c'))
        for value, message in [('0x3000', 'block size 12288 is not pow of 2'), ('0', 'block size 0 is not pow of 2'),
                               ('many', 'invalid --blocksize many, a number expected'),
                               ('0x100010000', 'invalid --blocksize 0x100010000, a 32-bit number expected')]:
            with self.subTest(value):
                out = self.fails('fotacreate1', '--blocksize', value, o, n, self.path('x'))
                self.assertEqual(out.splitlines(), [message])
                self.assertFalse(os.path.exists(self.path('x')))

    def test_lod_failures(self):
        a = rand(self.rng, 256)
        o = self.lod('old.lod', 0x80001000, a)
        moved = self.lod('moved.lod', 0x80001100, a)
        two = self.path('two.lod')
        with open(two, 'wb') as f:
            f.write(fotapack.lod_text(0x1000, a, more=[(0x3000, a)]))
        cases = [
            (o, moved, 'base address mismatch: %s %s' % (o, moved)),
            (two, o, 'multiple region in old image: %s' % two),
            (o, two, 'multiple region in new image: %s' % two),
            (self.path('none.lod'), o, 'failed to load old image: %s' % self.path('none.lod')),
        ]
        for old, new, message in cases:
            with self.subTest(message):
                out = self.fails('fotacreate1', old, new, self.path('x'))
                self.assertEqual(out.splitlines()[-1], message)
                out = self.fails('fotacreate2', '--lod', '%s,%s,0x1000,0' % (old, new), self.path('x'))
                self.assertEqual(out.splitlines()[-2:],
                                 [message, 'failed to configure lod patch: %s,%s,0x1000,0' % (old, new)])
                self.assertFalse(os.path.exists(self.path('x')))

    def test_positional_count(self):
        out = self.fails('fotacreate1', 'a.lod', 'b.lod')
        self.assertIn('create fota pack, format version 1', out)
        self.assertIn('--blocksize <blocksize>', out)


class Format2Test(FotaTest):
    def test_lod_pack_bundles_and_replay(self):
        old = rand(self.rng, 150000)
        new = self.edited(old) + rand(self.rng, 140000)
        o = self.lod('old.lod', 0x60100000, old)
        n = self.lod('new.lod', 0x60100000, new)
        self.ok('fotacreate2', '--oldversion', 'v1.2.3', '--newversion', 'v1.2.4-rc', '--lod',
                '%s,%s,0x10000,4' % (o, n), self.path('p2'))
        data = self.read('p2')
        p = fotapack.check_pack2(data)
        self.assertEqual(p['oldVerField'], b'v1.2.3\0\0\0\0\0\0')
        self.assertEqual(p['newVerField'], b'v1.2.4-rc\0\0\0')
        self.assertEqual(len(p['bulks']), 1)
        bulk = p['bulks'][0]
        self.assertEqual(struct.pack('<I', bulk['flashName']), b'SFL1')
        self.assertEqual(bulk['base'], 0x60100000)   # the full address
        self.assertEqual(p['tmpFileSize'], 0x10000)
        # Old image 3 blocks, new image 5: the two beyond the old image first.
        sizes = [len(fotapack.unpack_bundle(data[off:off + size])) for size, off in bulk['bundles']]
        self.assertEqual(sizes, [4, 1])
        first = fotapack.unpack_bundle(data[bulk['bundles'][0][1]:][:bulk['bundles'][0][0]])
        self.assertEqual(first[0][0], 0x60100000 + 3 * 0x10000)
        got = fotapack.apply_pack2(data, {0x60100000: (old, len(new))}, {})
        self.assertEqual(got[0x60100000], words(new))

        rc, out, _ = korvex('fotainfo', self.path('p2'))
        self.assertEqual(rc, 0)
        self.assertEqual(out.splitlines(), fotapack.info_lines2(data))

    def test_two_lod_values_and_force(self):
        a_old, b_old = rand(self.rng, 30000), rand(self.rng, 12000)
        a_new = self.edited(a_old + a_old)[:50000]
        a1, a2 = self.lod('a1.lod', 0x1000000, a_old), self.lod('a2.lod', 0x1000000, a_new)
        b1 = self.lod('b1.lod', 0x2000000, b_old)
        b2 = self.lod('b2.lod', 0x2000000, b_old[6000:] + b_old[:6000])
        same = self.lod('same.lod', 0x2000000, b_old)
        out_path = self.path('p')

        self.ok('fotacreate2', '--lod', '%s,%s,4096,0' % (b1, b2), '--lod', '%s,%s,0x2000,3' % (a1, a2), out_path)
        data = self.read('p')
        p = fotapack.check_pack2(data)
        self.assertEqual([b['base'] for b in p['bulks']], [0x2000000, 0x1000000])
        self.assertEqual([len(b['bundles']) for b in p['bulks']], [1, 3])
        self.assertEqual(p['verNameSize'], 0)
        self.assertEqual(p['headerSize'], 36 + (24 + 8) + (24 + 24))
        got = fotapack.apply_pack2(data, {0x1000000: (a_old, len(a_new)), 0x2000000: (b_old, len(b_old))}, {})
        self.assertEqual(got, {0x1000000: words(a_new), 0x2000000: b_old[6000:] + b_old[:6000]})

        # Equal images give no bulk unless forced.
        self.ok('fotacreate2', '--oldversion', 'abc', '--newversion', 'abcd', '--lod', '%s,%s,4096,0' % (b1, same),
                out_path)
        data = self.read('p')
        p = fotapack.check_pack2(data)
        self.assertEqual(len(data), 36 + 8)
        self.assertEqual((p['bulkCount'], p['oldVerField'], p['newVerField']), (0, b'abc\0', b'abcd'))
        rc, out, _ = korvex('fotainfo', out_path)
        self.assertEqual(out.splitlines()[-2:], ['  oldVerName = "abc"', '  newVerName = "abcd"'])

        self.ok('fotacreate2', '--force', '--lod', '%s,%s,4096,0' % (b1, same), out_path)
        data = self.read('p')
        p = fotapack.check_pack2(data)
        blocks = fotapack.unpack_bundle(data[p['headerSize']:])
        self.assertEqual(len(blocks), 3)
        for new_pos, _, pieces in blocks:
            self.assertEqual(len(pieces), 1)
            self.assertEqual(pieces[0][0], new_pos)
            self.assertFalse(any(pieces[0][1]))

    def test_command_line_errors(self):
        a = self.lod('a.lod', 0, rand(self.rng, 64))
        help_cases = [
            ['--lod', '%s,%s,0x1000' % (a, a)],
            ['--lod', '%s,%s,0x1000,1,2' % (a, a)],
            [],
        ]
        for args in help_cases:
            with self.subTest(args):
                out = self.fails('fotacreate2', *args, self.path('x'))
                self.assertIn('create fota pack, format version 2', out)
                self.assertIn('--lod <old,new,block_size,bundle>', out)
        out = self.fails('fotacreate2', '--lod', '%s,%s,0x3000,1' % (a, a), self.path('x'))
        self.assertEqual(out.splitlines(), ['block size 12288 is not pow of 2',
                                            'failed to configure lod patch: %s,%s,0x3000,1' % (a, a)])
        self.assertFalse(os.path.exists(self.path('x')))
        rc, _, err = korvex('fotacreate2', '--lod')
        self.assertEqual(rc, 1, err)

    def test_unwritable_output(self):
        a = self.lod('a.lod', 0, rand(self.rng, 64))
        b = self.lod('b.lod', 0, rand(self.rng, 64))
        out = self.fails('fotacreate2', '--lod', '%s,%s,64,0' % (a, b), self.path('no/such/dir/p'))
        self.assertEqual(out.splitlines()[-1],
                         'failed to open %s for write: no such file or directory' % self.path('no/such/dir/p'))


class FotainfoTest(FotaTest):
    def test_refused_files(self):
        a = rand(self.rng, 4096)
        o = self.lod('o.lod', 0x1000, a)
        n = self.lod('n.lod', 0x1000, a[:4000] + b'tail')
        self.ok('fotacreate2', '--lod', '%s,%s,1024,0' % (o, n), self.path('good'))
        good = self.read('good')
        bad_crc = bytearray(good)
        bad_crc[-1] ^= 1
        # The file and what is wrong first ({f}), then the listing's own lines.
        cases = [
            ('empty', b'', ['{f} is empty: a FOTA pack (QVMOTA01 or QVMOTA02) expected', 'invalid fota pack']),
            ('short', b'QVMOTA0', ['{f}: 7 bytes, a FOTA pack holds at least 8', 'invalid fota pack']),
            ('other magic', b'QVMOTA03' + good[8:],
             ['{f}: offset 0: magic QVMOTA03, QVMOTA01 or QVMOTA02 expected', 'invalid fota pack']),
            ('format 1 header cut', b'QVMOTA01' + bytes(10),
             ["{f}: 18 bytes, a format-1 pack's header holds 28", 'truncated fota pack']),
            ('format 2 header cut', good[:30],
             ['{f}: offset 8: the file ends at 30 bytes, a header of 36 bytes expected', 'FOTA 02',
              'truncated fota pack']),
            ('truncated', good[:-1], ['{f}: offset 8: file size %d, the file holds %d bytes' % (len(good), len(good) - 1),
                                      'FOTA 02', 'file size mismatch']),
            ('damaged', bytes(bad_crc), ['{f}: offset 12: CRC 0x%08x, the bytes from offset 16 on give 0x%08x'
                                         % (struct.unpack_from('<I', good, 12)[0], crcv(bytes(bad_crc[16:]))),
                                         'FOTA 02', 'file header CRC mismatch']),
        ]
        for name, content, lines in cases:
            with self.subTest(name):
                with open(self.path('f'), 'wb') as f:
                    f.write(content)
                out = self.fails('fotainfo', self.path('f'))
                self.assertEqual(out.splitlines(), [line.format(f=self.path('f')) for line in lines])
        out = self.fails('fotainfo', self.path('missing'))
        self.assertEqual(out.splitlines(), ['failed to open %s for read: '
                                            'no such file or directory' % self.path('missing')])

        # A bulk header cut off by a consistent but short pack is refused.
        cut = bytearray(good[:60])
        struct.pack_into('<II', cut, 8, len(cut), crcv(bytes(cut[16:])))
        with open(self.path('f'), 'wb') as f:
            f.write(cut)
        out = self.fails('fotainfo', self.path('f'))
        self.assertNotIn('dataSize', out)


if __name__ == '__main__':
    unittest.main()
