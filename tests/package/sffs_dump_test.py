"""sffsdump against SFFS images written by the independent model sffs_ref:
the walk over every size class, refused structures, and names from inside
an image that would leave the output folder."""
import functools
import os
import random
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, '..', 'lib'))
import korvex_test  # noqa: E402
import sffs_ref  # noqa: E402

B = 512
run = functools.partial(korvex_test.run, timeout=300)


def noise(n, seed):
    return random.Random(seed).randbytes(n)


def piece(raw_size, tail=b''):
    """Stored bytes of a piece: only its first u32 (the raw size) is read."""
    return struct.pack('<I', raw_size) + tail


class SffsDumpTest(korvex_test.TempDirTest):
    def tree(self, files):
        return {os.path.relpath(os.path.join(r, f), self.path('out')).replace(os.sep, '/')
                for r, _, fs in os.walk(self.path('out')) for f in fs}

    def dump(self, image, *options):
        self.write('image.bin', image)
        return run('sffsdump', '-d', 'v', *options, self.path('image.bin'), self.path('out'))

    def sample(self):
        """Tiny, small and large files (B = 512: tiny <= 416, small <= 106496),
        a nested directory, an empty slot and an out-of-range entry."""
        w = sffs_ref.Writer(B, 800)
        files = {'tiny': noise(416, 1), 'small': noise(417, 2), 'large': noise(106497, 3),
                 'd/e/inner.bin': noise(3000, 4), 'd/empty': b''}
        top = [w.add_file('tiny', files['tiny']), w.add_file('small', files['small'])]
        d = w.add_dir('d')
        e = w.add_dir('e')
        inner = w.add_file('inner.bin', files['d/e/inner.bin'])
        empty = w.add_file('empty', b'')
        w.set_dir(e, 'e', [inner])
        w.set_dir(d, 'd', [0xFFFF, e, 799 + 1000, empty])
        top += [d, w.add_file('large', files['large'])]
        w.root_children = top
        return w, files

    def test_logical_image_at_offsets(self):
        w, files = self.sample()
        image = w.image()
        for offset in (0, 8):
            with self.subTest(offset=offset):
                data = noise(offset * B, 9) + image
                rc, out, _ = self.dump(data, '--blocksize', B, '--offset', offset)
                self.assertEqual(rc, 0, out)
                self.assertEqual(self.tree(files), set(files))
                for name, content in files.items():
                    with open(os.path.join(self.path('out'), name), 'rb') as f:
                        self.assertEqual(f.read(), content, name)
                self.assertIn('invalid block number 1799, ignored\n', out)
                self.assertIn('used block count: %d\n' % len(w.blocks), out)
                self.assertIn('file "large" size 106497\n', out)
                os.rename(self.path('out'), self.path('out%d' % offset))

    def test_pieces_are_dumped_as_stored(self):
        w = sffs_ref.Writer(B, 40)
        stored = {'fw.bin.000': piece(0x10000, b'a'), 'fw.bin.001': piece(0x10000, b'b'),
                  'fw.bin.002': piece(0x800, b'c'), 'notes.123': piece(5)}
        w.root_children = [w.add_file(n, d) for n, d in stored.items()]
        rc, out, _ = self.dump(w.image(), '--blocksize', B, '-d', 'd')
        self.assertEqual(rc, 0, out)
        self.assertEqual(self.tree(stored), set(stored))
        self.assertIn('blocked data size 65536\n', out)
        self.assertIn('blocked file "fw.bin" count 3\n', out)
        self.assertIn('blocked file "notes" count 1\n', out)

    def test_refused_images(self):
        def with_pieces(sizes):
            w = sffs_ref.Writer(B, 40)
            w.root_children = [w.add_file('p.%03d' % i, piece(s)) for i, s in enumerate(sizes)]
            return w.image()

        def shared_data_block():
            w = sffs_ref.Writer(B, 40)
            a = w.add_file('a', noise(1000, 1))
            b = w.add_file('b', noise(600, 2))
            w.root_children = [a, b]
            w.blocks[b] = w.blocks[b][:96] + w.blocks[a][96:]  # b's list is a's list
            return w.image()

        def dir_listed_twice():
            w = sffs_ref.Writer(B, 40)
            d = w.add_dir('d')
            w.root_children = [d, d]
            return w.image()

        def file_listed_twice():
            w = sffs_ref.Writer(B, 40)
            f = w.add_file('f', b'x')
            w.root_children = [f, f]
            return w.image()

        def foreign_child():
            w = sffs_ref.Writer(B, 40)
            w.root_children = [w.alloc(b'JUNK')]
            return w.image()

        def bad_table():
            w = sffs_ref.Writer(B, 300)
            f = w.add_file('big', noise(106497, 3))
            table = struct.unpack('<H', w.blocks[f][96:98])[0]
            w.blocks[table] = b'XXXX' + w.blocks[table][4:]
            w.root_children = [f]
            return w.image()

        def oversized_file():
            w = sffs_ref.Writer(B, 40)
            f = w.add_file('f', b'')
            w.blocks[f] = w.blocks[f][:68] + struct.pack('<I', 0xFFFFFFFF) + w.blocks[f][72:]
            w.root_children = [f]
            return w.image()

        w = sffs_ref.Writer(B, 40)
        complete = w.image()
        cases = [
            ('piece sizes', with_pieces([0x10000, 0x800, 0x10000]),
             'blocked data size mismatch "p.001" 2048, expect 65536'),
            ('shared data block', shared_data_block(), 'invalid data block number'),
            ('directory listed twice', dir_listed_twice(), 'invalid block number\n'),
            ('file listed twice', file_listed_twice(), 'block 1 double linked'),
            ('foreign child', foreign_child(), 'invalid block 1 in directory index'),
            ('table tag', bad_table(), 'tab block 2 tag mismatch'),
            ('file size', oversized_file(), 'invalid file size 4294967295'),
            ('incomplete', complete[:-1], 'image is incomplete'),
            ('not a root', b'TOOR' + complete[4:], 'root block invalid'),
            ('tiny block size', complete[:8] + struct.pack('<I', 64) + complete[12:], 'block size mismatch'),
        ]
        for name, image, message in cases:
            with self.subTest(name):
                rc, out, _ = self.dump(image, '--blocksize', B)
                self.assertEqual(rc, 255, out)
                self.assertIn(message, out)
                self.assertTrue(out.endswith('failed to load SFFS image\n'), out)
                self.assertFalse(os.path.exists(self.path('out')))
        rc, out, _ = self.dump(complete, '--blocksize', B, '--offset', 40)
        self.assertIn('image size is less than one block, image size %d, block size 512, block offset 40'
                      % len(complete), out)
        rc, out, _ = self.dump(complete, '--blocksize', 600)
        self.assertIn('block size mismatch, given 600 read 512', out)

    def test_names_leaving_the_output_folder_are_refused(self):
        outside = self.path('evil')
        names = [
            [('..', [('evil', None)])],
            [('../evil', None)],
            [('..\\evil', None)],
            [('a\\..\\..\\evil', None)],
            [(outside, None)],
            [('.', [('..', [('evil', None)])])],
        ]

        def build(w, entries):
            nums = []
            for name, kids in entries:
                if kids is None:
                    nums.append(w.add_file(name, b'payload'))
                else:
                    d = w.add_dir(name)
                    w.set_dir(d, name, build(w, kids))
                    nums.append(d)
            return nums

        for entries in names:
            with self.subTest(entries=entries):
                w = sffs_ref.Writer(B, 40)
                w.root_children = build(w, entries)
                rc, out, _ = self.dump(w.image(), '--blocksize', B)
                self.assertEqual(rc, 255, out)
                self.assertIn('unsafe file path', out)
                self.assertTrue(out.endswith('failed to dump directory\n'), out)
                self.assertFalse(os.path.exists(outside))
                self.assertFalse(os.path.exists(self.path('out')))
                self.assertEqual(os.listdir(self.dir), ['image.bin'])

    def test_existing_directory_is_refused(self):
        w, _ = self.sample()
        os.mkdir(self.path('out'))
        rc, out, _ = self.dump(w.image(), '--blocksize', B)
        self.assertEqual(rc, 255)
        self.assertEqual(out.splitlines()[-2:], ['directory already exists: ' + self.path('out'),
                                                 'failed to dump directory'])
        self.assertEqual(os.listdir(self.path('out')), [])

    def test_command_line(self):
        w, _ = self.sample()
        image = self.write('image.bin', w.image())
        cases = [
            ['--blocksize', B, '--flash', '0,0x100000,0x10000,0x200'],
            [],
        ]
        for options in cases:
            with self.subTest(options=options):
                rc, out, _ = run('sffsdump', *options, image, self.path('out'))
                self.assertEqual(rc, 255)
                self.assertIn('Extract logical bin or flash bin to directory.', out)
        # Values that are malformed or no numbers are refused by name.
        cases = [
            (['--flash', '0,0x100000,0x10000'], 'invalid --flash 0,0x100000,0x10000, start,size,eb_size,pb_size expected'),
            (['--flash', '0,0x100000,64k,0x200'], 'invalid --flash eb_size 64k, a number expected'),
            (['--blocksize', '4k'], 'invalid --blocksize 4k, a number expected'),
            (['--blocksize', B, '--offset', 'one'], 'invalid --offset one, a number expected'),
        ]
        for options, message in cases:
            with self.subTest(options=options):
                rc, out, _ = run('sffsdump', *options, image, self.path('out'))
                self.assertEqual((rc, out.splitlines()), (255, [message]))
                self.assertFalse(os.path.exists(self.path('out')))
        rc, out, _ = run('sffsdump', '--flash', '0,0x100000,0x10000,0x200', self.path('none'), self.path('out'))
        self.assertEqual(rc, 255)
        self.assertEqual(out.splitlines(), ['failed to open "%s" for read: no such file or directory'
                                            % self.path('none'),
                                            'failed to load SFFS image'])
        rc, out, _ = run('sffsdump', '--flash', '0,0x100000,0x10000,0x200', image, self.path('out'))
        self.assertEqual(rc, 255)
        self.assertIn('failed to load flash block device image', out)


if __name__ == '__main__':
    unittest.main()
