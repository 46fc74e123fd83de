"""fotacreate2 --pac and --single-pac on packages written by pacgen, with
flash images, FBD1/FBD2 flash block devices holding SFFS file systems,
nv.bin images and cpio archives made by Debian's cpio. The packs are read
and replayed onto a model of the target by fotapack.py; the old target's
files come from the old images through the independent FBD and SFFS
readers."""
import json
import lzma
import functools
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, '..', 'lib'))
import fbdev_ref  # noqa: E402
import fotapack  # noqa: E402
import korvex_test  # noqa: E402
import nv_gen  # noqa: E402
import pacgen  # noqa: E402
import sffs_ref  # noqa: E402
from fotapack import crcv  # noqa: E402

FLASH_ADDR = 0x80100000
FS_ADDR = 0x80200000
FS_GEOM = fbdev_ref.Geometry(FS_ADDR & 0xFFFFFF, 0x40000, 0x10000, 0x1000)
MOUNT = '/mnt/fs'

CONFIG = '''<?xml version="1.0"?>
<pacdiff>
  <pacflash id="FLASH" flash="SFL1" blocksize="0x4000" bundleblock="2" method="diff"/>
  <!-- entries the configuration does not know are skipped -->
  <bootloader id="FLASH"/>
  <pacflash id="ONLYNEW" flash="SF" blocksize="4096"/>
  <pacsffs id="FS" ebsize="0x10000" pbsize="0x1000" mount="/mnt/fs">
    <file name="keep.txt" method="ignore"/>
    <file name="gone.txt"/>
  </pacsffs>
  <pacnv id="NV">
    <item id="5" runningnv="/nv/five.bin"><c onchange="always"/></item>
    <item id="6" runningnv="/nv/six.bin"><c onchange="7"/></item>
    <item id="7" runningnv="/nv/seven.bin"><c onchange="never"/></item>
    <item id="8" runningnv="/nv/eight.bin"/>
    <item id="9" runningnv="/nv/nine.bin"><c onchange="any"/></item>
    <item id="0xa" runningnv="/nv/ten.bin"><c onchange="99"/></item>
    <item id="11" runningnv="/nv/eleven.bin"><c onchange="never"/><c onchange="always"/></item>
    <item id="12" runningnv="/nv/twelve.bin"><c onchange="always"/></item>
    <item id="6" runningnv="/nv/six-b.bin"><c onchange="8"/></item>
  </pacnv>
  <paccpio id="CPIO" method="diff">
    <f name="etc/a.conf" method="replace"/>
  </paccpio>
  <paccpio id="CPIO2"/>
</pacdiff>
'''


korvex = functools.partial(korvex_test.run, timeout=300)


def text(seed, n):
    rng = random.Random(seed)
    words = [b'alpha', b'beta', b'gamma', b'delta', b'flash', b'block', b'\n']
    out = b''
    while len(out) < n:
        out += rng.choice(words) + b' '
    return out[:n]


def rand(seed, n):
    rng = random.Random(seed)
    return bytes(rng.getrandbits(8) for _ in range(n))


class Release:
    """The contents of one firmware release and its package."""

    def __init__(self, tmp, name, old):
        self.tmp, self.name = tmp, name
        flash_old = rand(1, 50000)
        if old:
            self.flash = flash_old
            self.fs_plain = {'etc/a.conf': b'rate=1\n', 'gone.txt': b'only in the old release',
                             'keep.txt': b'keep 1'}
            self.blocked = text(2, 14000)
            self.nv = [(5, b'five'), (6, b'six'), (7, b'seven-old'), (8, b'eight'), (9, b'nine'),
                       (10, b'ten'), (11, b'eleven')]
            self.cpio = {'etc/a.conf': b'a=1\n', 'bin/tool': b'\x7fELF tool', 'data/x': b'x data'}
            self.fs_type = 'FBD1'
        else:
            self.flash = flash_old[20000:40000] + flash_old[:20000] + rand(3, 3000) + flash_old[40000:]
            self.fs_plain = {'etc/a.conf': b'rate=2\n', 'fresh.txt': b'new in this release',
                             'keep.txt': b'keep 2'}
            self.blocked = text(2, 6000) + text(4, 2000)
            self.nv = [(5, b'five'), (6, b'six'), (7, b'seven-new'), (9, b'nine'), (10, b'ten'),
                       (11, b'eleven'), (12, b'twelve')]
            self.cpio = {'etc/a.conf': b'a=2\n', 'bin/tool': b'\x7fELF tool', 'data/y': b'y data'}
            self.cpio2 = {'opt/one': b'1', 'opt/two': b'22'}
            self.fs_type = 'FBD2'
        self.old = old

    def path(self, name):
        return os.path.join(self.tmp, '%s-%s' % (self.name, name))

    def write(self, name, data):
        with open(self.path(name), 'wb') as f:
            f.write(data)
        return self.path(name)

    def fs_image(self):
        g = FS_GEOM
        plain = [{'file': n, 'local_file': self.write('plain%d' % i, d)}
                 for i, (n, d) in enumerate(sorted(self.fs_plain.items()))]
        layout = {'type': self.fs_type, 'offset': hex(g.start), 'size': hex(g.size), 'erase_block': hex(g.eb),
                  'logic_block': hex(g.pb),
                  'partiton': [{'offset': '0', 'lzma_block_size': '0x1000', 'plain_file': plain,
                                'lzma3_file': [{'file': 'fw/big', 'local_file': self.write('big', self.blocked)}]}]}
        with open(self.path('layout.json'), 'w') as f:
            json.dump(layout, f)
        rc, out, _ = korvex('fbdevgen', self.path('layout.json'), self.path('fs.bin'))
        assert rc == 0, out
        with open(self.path('fs.bin'), 'rb') as f:
            return f.read()

    def cpio_archive(self, files, tag):
        root = self.path('cpio-' + tag)
        for name, data in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(root, name), 'wb') as f:
                f.write(data)
        p = subprocess.run(['cpio', '-o', '-H', 'bin', '--quiet'], cwd=root, input='\n'.join(files).encode(),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
        return p.stdout

    def pac(self, entries_override=None):
        self.fs_raw = self.fs_image()
        entries = [
            {'ID': 'FLASH', 'Name': 'flash.bin', 'data': self.flash, 'Address': FLASH_ADDR, 'Size': '0x40000'},
            {'ID': 'FS', 'Name': 'fs.bin', 'data': self.fs_raw, 'Address': FS_ADDR, 'Size': hex(FS_GEOM.size)},
            {'ID': 'NV', 'Name': 'nv.bin', 'data': nv_gen.nv_bin(self.nv), 'Address': 0x80300000},
            {'ID': 'CPIO', 'Name': 'root.cpio', 'data': self.cpio_archive(self.cpio, 'a'), 'Address': 0},
        ]
        if not self.old:
            entries += [
                {'ID': 'ONLYNEW', 'Name': 'extra.bin', 'data': rand(5, 5000), 'Address': 0x80400000},
                {'ID': 'CPIO2', 'Name': 'opt.cpio', 'data': self.cpio_archive(self.cpio2, 'b'), 'Address': 0},
            ]
        for e in entries:
            e.update((entries_override or {}).get(e['ID'], {}))
        files = [{'ID': e['ID'], 'Type': 'CODE', 'Base': hex(e['Address']), 'Size': e.get('Size', '0x10000')}
                 for e in entries]
        entries.append({'ID': '', 'Name': 'PROD.xml', 'data': pacgen.bma_xml('PROD', files=files), 'Flag': 2})
        return self.write('pac', pacgen.build(entries))

    def fs_files(self):
        """The files of the FS image, by the independent readers."""
        g = FS_GEOM
        if self.fs_type == 'FBD1':
            lb_size, lb_count = g.v1()
            lbs = fbdev_ref.v1_read(self.fs_raw, g)
        else:
            lb_size, lb_count = g.v2()
            lbs = fbdev_ref.v2_read(self.fs_raw, g)
        return sffs_ref.read(fbdev_ref.logical(lbs, lb_size, lb_count), lb_size)


class PacFotaTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.old = Release(cls.tmp.name, 'old', True)
        cls.new = Release(cls.tmp.name, 'new', False)
        cls.old_pac = cls.old.pac()
        cls.new_pac = cls.new.pac()
        cls.xml = os.path.join(cls.tmp.name, 'diff.xml')
        with open(cls.xml, 'w') as f:
            f.write(CONFIG)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def create(self, *args):
        out_path = self.path('pack.bin')
        if os.path.exists(out_path):
            os.remove(out_path)
        rc, out, err = korvex('fotacreate2', '-d', 'd', *args, out_path)
        self.assertEqual(rc, 0, out + err)
        with open(out_path, 'rb') as f:
            data = f.read()
        fotapack.check_pack2(data)
        info = korvex('fotainfo', out_path)
        self.assertEqual(info[1].splitlines(), fotapack.info_lines2(data))
        return data, out

    def kinds(self, data):
        return [(b['type'], b.get('fname', b.get('base'))) for b in fotapack.read_pack2(data)['bulks']]

    def replay(self, data, flashes, files):
        p = fotapack.read_pack2(data)
        state = dict(files)
        for bulk in p['bulks']:
            t = bulk['type']
            if t == 3 and bulk['fname'] not in state:
                continue   # already gone
            if t == 3:
                old = state.pop(bulk['fname'])
                self.assertEqual((bulk['size'], bulk['crc']), (len(old), crcv(old)), bulk['fname'])
                continue
            if t == 0:
                old, new_size = flashes[bulk['base']]
                self.assertEqual((bulk['oldSize'], bulk['oldCrc']), (len(old), crcv(old)))
                flashes[bulk['base']] = (fotapack.apply_patch_bulk(data, bulk, old, new_size), new_size)
            elif t in (1, 2):
                old = state[bulk['fname']]
                self.assertEqual((bulk['oldSize'], bulk['oldCrc']), (len(old), crcv(old)), bulk['fname'])
                state[bulk['fname']] = fotapack.apply_patch_bulk(data, bulk, old, bulk['newSize'])
            else:
                content = lzma.decompress(data[bulk['offset']:bulk['offset'] + bulk['compSize']],
                                          format=lzma.FORMAT_ALONE)
                self.assertEqual((bulk['size'], bulk['crc']), (len(content), crcv(content)))
                state[bulk['fname']] = content
        return flashes, state

    def test_pac_diff(self):
        data, log = self.create('--oldversion', 'R1', '--newversion', 'R2',
                                '--pac', '%s,%s,%s' % (self.old_pac, self.new_pac, self.xml))
        old, new = self.old, self.new
        old_fs = old.fs_files()
        new_fs = new.fs_files()
        self.assertEqual(self.kinds(data), [
            (0, 0x100000),
            (2, MOUNT + '/etc/a.conf'),
            (3, MOUNT + '/gone.txt'),
            (4, MOUNT + '/fresh.txt'),
            (1, MOUNT + '/fw/big'),
            (3, MOUNT + '/fw/big.002'),
            (3, MOUNT + '/fw/big.003'),
            (3, '/nv/five.bin'), (3, '/nv/six.bin'), (3, '/nv/eight.bin'), (3, '/nv/nine.bin'),
            (3, '/nv/eleven.bin'), (3, '/nv/six-b.bin'),   # the second rule of id 6 removes its own file
            (3, '/etc/a.conf'), (4, '/etc/a.conf'), (3, '/data/x'), (4, '/data/y'),
            (4, '/opt/one'), (4, '/opt/two'),
        ])
        bulks = fotapack.read_pack2(data)['bulks']
        self.assertEqual(struct.pack('<I', bulks[0]['flashName']), b'SFL1')
        self.assertEqual(len(bulks[0]['bundles']), 2)   # 4 blocks, 2 per bundle
        blocked = bulks[4]
        stored = b''.join(old_fs['fw/big.%03d' % i] for i in range(4))
        self.assertEqual((blocked['oldFileSize'], blocked['oldFileCrc']), (len(stored), crcv(stored)))
        self.assertEqual(blocked['dataBlockSize'], 0x1000)
        self.assertEqual(bulks[8]['size'], 3)   # /nv/six.bin carries the old item
        self.assertEqual(bulks[12]['crc'], crcv(b'six'))

        files = {MOUNT + '/' + k: v for k, v in old_fs.items()}
        files[MOUNT + '/fw/big'] = old.blocked
        files.update({'/nv/%s.bin' % n: d for n, (_, d) in zip(
            ['five', 'six', 'seven', 'eight', 'nine', 'ten', 'eleven'], old.nv)})
        files['/nv/six-b.bin'] = b'six'
        files.update({'/' + k: v for k, v in old.cpio.items()})
        flashes, state = self.replay(data, {0x100000: (old.flash, len(new.flash))}, files)
        self.assertEqual(flashes[0x100000][0], new.flash)

        expected = dict(files)
        for k in ('gone.txt', 'fw/big.002', 'fw/big.003'):
            del expected[MOUNT + '/' + k]
        expected.update({MOUNT + '/etc/a.conf': new.fs_plain['etc/a.conf'],
                         MOUNT + '/fresh.txt': new.fs_plain['fresh.txt'], MOUNT + '/fw/big': new.blocked})
        for n in ('five', 'six', 'six-b', 'eight', 'nine', 'eleven'):
            del expected['/nv/%s.bin' % n]
        del expected['/data/x']
        expected.update({'/etc/a.conf': new.cpio['etc/a.conf'], '/data/y': new.cpio['data/y'],
                         '/opt/one': b'1', '/opt/two': b'22'})
        self.assertEqual(state, expected)
        self.assertEqual(state[MOUNT + '/keep.txt'], b'keep 1')   # ignored, though changed
        self.assertEqual(new_fs['keep.txt'], b'keep 2')

        lines = log.splitlines()
        for line in ['pacflash ONLYNEW not exist in both, ignored',
                     'patch FLASH at 0x%x: %d -> %d' % (FLASH_ADDR, len(old.flash), len(new.flash)),
                     'patch file [ignore]: "keep.txt"',
                     'patch blocked file: "fw/big" (14000 -> 8000)',
                     'remove blocked file: "fw/big.002"',
                     'remove file: "/nv/six.bin"',
                     'patch file: "bin/tool" (9 -> 9) (equal)']:
            self.assertIn(line, lines)

    def test_configuration_forms_read_as_before(self):
        # Blanks, tabs and line ends around a number, a '+' sign, and empty
        # attributes (as a missing one: 0): the pack of the configuration
        # without them, byte for byte.
        want, _ = self.create('--pac', '%s,%s,%s' % (self.old_pac, self.new_pac, self.xml))
        forms = [
            ('blocksize="0x4000"', 'blocksize=" 0x4000 "'),
            ('bundleblock="2"', 'bundleblock="+2"'),
            ('ebsize="0x10000"', 'ebsize="&#9;0x10000&#10;"'),
            ('pbsize="0x1000"', 'pbsize="\t+0x1000\n"'),
            ('<item id="5"', '<item id=" +5"'),
            ('<c onchange="7"/>', '<c onchange=" 7 "/>'),
            ('<item id="0xa"', '<item id="+0XA\t"'),
        ]
        for old, new in forms:
            with self.subTest(new):
                self.assertIn(old, CONFIG)
                config = self.path('forms.xml')
                with open(config, 'w') as f:
                    f.write(CONFIG.replace(old, new, 1))
                data, _ = self.create('--pac', '%s,%s,%s' % (self.old_pac, self.new_pac, config))
                self.assertEqual(data, want)
        # An empty bundleblock is a missing one.
        config, without = self.path('empty.xml'), self.path('without.xml')
        with open(config, 'w') as f:
            f.write(CONFIG.replace('bundleblock="2"', 'bundleblock=""', 1))
        with open(without, 'w') as f:
            f.write(CONFIG.replace(' bundleblock="2"', '', 1))
        empty, _ = self.create('--pac', '%s,%s,%s' % (self.old_pac, self.new_pac, config))
        missing, _ = self.create('--pac', '%s,%s,%s' % (self.old_pac, self.new_pac, without))
        self.assertEqual(empty, missing)
        self.assertNotEqual(empty, want)

    def test_single_pac(self):
        data, log = self.create('--single-pac', '%s,%s' % (self.new_pac, self.xml), '--lod', 'not,used')
        new = self.new
        new_fs = new.fs_files()
        fs_items = []
        for name in ('etc/a.conf', 'fresh.txt'):
            fs_items += [(3, MOUNT + '/' + name), (4, MOUNT + '/' + name)]
        fs_items.append((3, MOUNT + '/fw/big.002'))
        for piece in ('fw/big.000', 'fw/big.001'):
            fs_items += [(3, MOUNT + '/' + piece), (4, MOUNT + '/' + piece)]
        cpio = [(3, '/etc/a.conf'), (4, '/etc/a.conf'), (3, '/bin/tool'), (4, '/bin/tool'), (3, '/data/y'),
                (4, '/data/y')]
        self.assertEqual(self.kinds(data), [(0, 0x100000), (0, 0x400000)] + fs_items + [
            (3, '/nv/five.bin'), (3, '/nv/six.bin'), (3, '/nv/eight.bin'), (3, '/nv/nine.bin'), (3, '/nv/ten.bin'),
            (3, '/nv/twelve.bin'), (3, '/nv/six-b.bin')] + cpio + [(3, '/opt/one'), (4, '/opt/one'),
                                                                   (3, '/opt/two'), (4, '/opt/two')])
        bulks = fotapack.read_pack2(data)['bulks']
        self.assertEqual(struct.pack('<I', bulks[1]['flashName']), b'SF\0\0')
        for b in bulks:
            if b['type'] == 3:
                self.assertEqual((b['size'], b['crc']), (0, 0), b['fname'])
        flashes, state = self.replay(data, {0x100000: (b'', len(new.flash)), 0x400000: (b'', 5000)}, {})
        self.assertEqual(flashes[0x100000][0], new.flash)
        self.assertEqual(flashes[0x400000][0], rand(5, 5000))
        expected = {MOUNT + '/' + k: v for k, v in new_fs.items() if k != 'keep.txt'}
        expected.update({'/' + k: v for k, v in list(new.cpio.items()) + list(new.cpio2.items())})
        self.assertEqual(state, expected)
        self.assertIn('patch replace blocked file: "fw/big"', log.splitlines())

    def test_failures(self):
        written = []

        def xml(body):
            written.append(body)
            p = self.path('bad%d.xml' % len(written))
            with open(p, 'w') as f:
                f.write(body)
            return p

        moved = Release(self.tmp.name, 'moved', False)
        bad_nv = Release(self.tmp.name, 'badnv', False)
        moved_pac = moved.pac({'FLASH': {'Address': FLASH_ADDR + 0x1000}})
        bad_nv_pac = bad_nv.pac({'NV': {'data': b'\0' * 6}, 'CPIO': {'data': b'not a cpio archive at all'}})
        pacs = '%s,%s' % (self.old_pac, self.new_pac)
        cases = [
            ('%s,%s' % (self.old_pac, moved_pac), xml('<pacdiff><pacflash id="FLASH" blocksize="4096"/></pacdiff>'),
             ['pacflash address mismatch old/0x%x new/0x%x' % (FLASH_ADDR, FLASH_ADDR + 0x1000)]),
            # The configuration's file, line and column first, and what is taken.
            (pacs, xml('<pacdiff><pacflash id="FLASH" method="remove"/></pacdiff>'),
             ['{config}:1:46: invalid pacflash method remove, diff, replace or ignore expected',
              'invalid patch method: remove']),
            (pacs, xml('<pacdiff><paccpio id="CPIO" method="Diff"/></pacdiff>'),
             ['{config}:1:42: invalid paccpio method Diff, diff, replace, ignore or remove expected',
              'invalid patch method: Diff']),
            (pacs, xml('<pacdiff><paccpio id="CPIO"><f name="a" method="drop"/></paccpio></pacdiff>'),
             ['{config}:1:54: invalid f method drop, diff, replace, ignore or remove expected',
              'invalid patch method: drop']),
            (pacs, xml('<pacdiff><pacflash id="FLASH" blocksize="0"/></pacdiff>'),
             ['block size 0 is not pow of 2']),
            # A number that does not convert, or does not fit, is refused by
            # file, line, column (the end of the element's start tag) and
            # attribute, never taken as 0.
            (pacs, xml('<pacdiff><pacflash id="FLASH" blocksize="16k"/></pacdiff>'),
             ['{config}:1:46: invalid pacflash blocksize 16k, a number expected']),
            (pacs, xml('<pacdiff><pacflash id="FLASH" blocksize="4096" bundleblock="-1"/></pacdiff>'),
             ['{config}:1:64: invalid pacflash bundleblock -1, a number expected']),
            (pacs, xml('<pacdiff><pacflash id="FLASH" blocksize="0x1000" bundleblock="2 blocks"/></pacdiff>'),
             ['{config}:1:72: invalid pacflash bundleblock 2 blocks, a number expected']),
            (pacs, xml('<pacdiff><pacflash id="FLASH" blocksize="0x1000h"/></pacdiff>'),
             ['{config}:1:50: invalid pacflash blocksize 0x1000h, a number expected']),
            (pacs, xml('<pacdiff><pacflash id="FLASH" blocksize="0x100000000"/></pacdiff>'),
             ['{config}:1:54: invalid pacflash blocksize 0x100000000, a 32-bit number expected']),
            (pacs, xml('<pacdiff><pacsffs id="FS" ebsize="0x10000" pbsize="4KB"/></pacdiff>'),
             ['{config}:1:56: invalid pacsffs pbsize 4KB, a number expected']),
            (pacs, xml('<pacdiff><pacsffs id="FS" ebsize="0x1 0000" pbsize="0x1000"/></pacdiff>'),
             ['{config}:1:60: invalid pacsffs ebsize 0x1 0000, a number expected']),
            (pacs, xml('<pacdiff><pacnv id="NV"><item id="five" runningnv="/nv/5"/></pacnv></pacdiff>'),
             ['{config}:1:58: invalid item id five, a number expected']),
            # NV item ids are 16 bits: a wider one could never match.
            (pacs, xml('<pacdiff><pacnv id="NV"><item id="0x10005" runningnv="/nv/5"/></pacnv></pacdiff>'),
             ['{config}:1:61: invalid item id 0x10005, a number from 0 to 65535 expected']),
            (pacs, xml('<pacdiff><pacnv id="NV"><item id="5" runningnv="/nv/5"><c onchange="Always"/></item>'
                       '</pacnv></pacdiff>'),
             ['{config}:1:76: invalid c onchange Always, a number expected']),
            (pacs, xml('<pacdiff><pacflash id="FLASH" blocksize="0x3000"/></pacdiff>'),
             ['block size 12288 is not pow of 2']),
            (pacs, xml('<pacdiff><pacflash id="FLASH" flash="SFL1"/></pacdiff>'),
             ['block size 0 is not pow of 2']),
            (pacs, xml('<fotadiff/>'), ['invalid root tag name']),
            (pacs, xml('<pacdiff><pacflash></pacdiff>'), None),
            (pacs, self.path('missing.xml'), ['failed to open %s for read: '
                                              'no such file or directory' % self.path('missing.xml')]),
            ('%s,%s' % (self.path('missing.pac'), self.new_pac), self.xml, ['failed to parse old pac']),
            ('%s,%s' % (self.old_pac, bad_nv_pac), xml('<pacdiff><pacnv id="NV"/></pacdiff>'),
             ['failed to load new nvbin']),
            ('%s,%s' % (self.old_pac, bad_nv_pac), xml('<pacdiff><paccpio id="CPIO"/></pacdiff>'),
             ['failed to load new cpio']),
            (pacs, xml('<pacdiff><pacsffs id="FS" ebsize="0x8000" pbsize="0x1000"/></pacdiff>'),
             ['failed to check flash block device image geom', 'failed to load old image',
              'failed to patch FS sffs image']),
        ]
        out_path = self.path('fail.bin')
        for pac_pair, config, messages in cases:
            with self.subTest(config=config, messages=messages):
                value = '%s,%s' % (pac_pair, config)
                rc, out, _ = korvex('fotacreate2', '--pac', value, out_path)
                self.assertEqual(rc, 255, out)
                lines = out.splitlines()
                self.assertEqual(lines[-1], 'failed to configure pac patch: %s' % value)
                if messages:
                    self.assertEqual(lines[-1 - len(messages):-1], [m.format(config=config) for m in messages])
                else:
                    self.assertTrue(lines[-2].startswith('faile to parse %s, ' % config), lines)
                self.assertFalse(os.path.exists(out_path))

        # Ignored elements are not looked at any further.
        rc, out, _ = korvex('fotacreate2', '-d', 'd', '--pac', '%s,%s' % (
            pacs, xml('<pacdiff><pacflash id="FLASH" method="ignore" blocksize="0" bundleblock="x"/></pacdiff>')),
            out_path)
        self.assertEqual(rc, 0, out)
        self.assertIn('patch FLASH [ignore]', out.splitlines())

        # The single-pac forms of the same faults.
        rc, out, _ = korvex('fotacreate2', '--single-pac', '%s,%s' % (bad_nv_pac, xml(
            '<pacdiff><pacnv id="NV"/></pacdiff>')), out_path)
        self.assertEqual(out.splitlines()[-2], 'failed to load new nvbin')
        value = '%s,%s' % (self.new_pac, xml('<pacdiff><pacflash id="FLASH" blocksize="0x3000"/></pacdiff>'))
        rc, out, _ = korvex('fotacreate2', '--single-pac', value, self.path('single.bin'))
        self.assertEqual(rc, 255)
        self.assertEqual(out.splitlines()[-2:], ['block size 12288 is not pow of 2',
                                                 'failed to configure single pac patch: %s' % value])
        self.assertFalse(os.path.exists(self.path('single.bin')))
        config = xml('<pacdiff><pacnv id="NV"><item id="5"><c onchange="sometimes"/></item></pacnv></pacdiff>')
        rc, out, _ = korvex('fotacreate2', '--single-pac', '%s,%s' % (self.new_pac, config), out_path)
        self.assertEqual((rc, out.splitlines()[-2]),
                         (255, '%s:1:61: invalid c onchange sometimes, a number expected' % config))
        config = xml('<pacdiff><pacsffs id="FS" ebsize="64k" pbsize="0x1000"/></pacdiff>')
        rc, out, _ = korvex('fotacreate2', '--single-pac', '%s,%s' % (self.new_pac, config), out_path)
        self.assertEqual((rc, out.splitlines()[-2]), (255, '%s:1:55: invalid pacsffs ebsize 64k, a number expected'
                                                      % config))
        rc, out, _ = korvex('fotacreate2', '--single-pac', '%s,%s' % (self.new_pac, xml(
            '<pacdiff><pacflash id="FLASH" method="remove"/></pacdiff>')), out_path)
        self.assertEqual(rc, 255)
        self.assertEqual(out.splitlines()[-2:], ['invalid patch method: remove',
                                                 'failed to configure single pac patch: %s,%s' % (
                                                     self.new_pac, self.path('bad%d.xml' % len(written)))])

    def test_nv_rules_with_one_id(self):
        # Rules that share an id each remove their own file, in rule order,
        # each carrying the old item.
        config = self.path('nv-ids.xml')
        with open(config, 'w') as f:
            f.write('''<pacdiff><pacnv id="NV">
  <item id="6" runningnv="/nvm/a.nv"><c onchange="never"/></item>
  <item id="6" runningnv="/nvm/a2.nv"><c onchange="always"/></item>
  <item id="5" runningnv="/nvm/b.nv"><c onchange="always"/></item>
  <item id="7" runningnv="/nvm/seven.nv"><c onchange="never"/></item>
  <item id="6" runningnv="/nvm/a3.nv"><c onchange="7"/></item>
</pacnv></pacdiff>''')
        data, log = self.create('--pac', '%s,%s,%s' % (self.old_pac, self.new_pac, config))
        bulks = fotapack.read_pack2(data)['bulks']
        self.assertEqual([(b['type'], b['fname'], b['size'], b['crc']) for b in bulks],
                         [(3, '/nvm/a2.nv', 3, crcv(b'six')), (3, '/nvm/b.nv', 4, crcv(b'five')),
                          (3, '/nvm/a3.nv', 3, crcv(b'six'))])
        removed = [line for line in log.splitlines() if line.startswith('remove file:')]
        self.assertEqual(removed, ['remove file: "/nvm/a2.nv"', 'remove file: "/nvm/b.nv"',
                                   'remove file: "/nvm/a3.nv"'])

    def test_blocked_file_within_its_pieces(self):
        # A one-piece blocked file that grows, keeps its size or shrinks is
        # patched with the piece size it was coded with (0x1000 here).
        config = self.path('fs-only.xml')
        with open(config, 'w') as f:
            f.write('<pacdiff><pacsffs id="FS" ebsize="0x10000" pbsize="0x1000" mount="/mnt/fs"/></pacdiff>')
        for old_size, new_size in ((3000, 3100), (3000, 3000), (3100, 3000)):
            with self.subTest(old=old_size, new=new_size):
                old = Release(self.tmp.name, 'b%d-%d-old' % (old_size, new_size), True)
                new = Release(self.tmp.name, 'b%d-%d-new' % (old_size, new_size), False)
                old.blocked = text(8, old_size)
                new.blocked = (old.blocked[:1000] + b'changed' + old.blocked[1007:] + text(9, 200))[:new_size]
                data, _ = self.create('--pac', '%s,%s,%s' % (old.pac(), new.pac(), config))
                blocked = [b for b in fotapack.read_pack2(data)['bulks'] if b['type'] == 1]
                self.assertEqual([(b['fname'], b['dataBlockSize']) for b in blocked], [(MOUNT + '/fw/big', 0x1000)])
                stored = old.fs_files()['fw/big.000']
                self.assertEqual((blocked[0]['oldFileSize'], blocked[0]['oldFileCrc']), (len(stored), crcv(stored)))
                self.assertEqual(fotapack.apply_patch_bulk(data, blocked[0], old.blocked, new_size), new.blocked)

    def test_option_forms(self):
        for args in (['--pac', '%s,%s' % (self.old_pac, self.xml)],
                     ['--single-pac', '%s,%s,%s' % (self.old_pac, self.new_pac, self.xml)]):
            with self.subTest(args):
                rc, out, _ = korvex('fotacreate2', *args, self.path('x.bin'))
                self.assertEqual(rc, 255)
                self.assertIn('--single-pac <pac,xml>', out)
                self.assertIn('--pac <old,new,xml>', out)
        # Two --pac values: the items of both, in order.
        value = '%s,%s,%s' % (self.old_pac, self.new_pac, self.xml)
        data, _ = self.create('--pac', value, '--pac', value)
        kinds = self.kinds(data)
        self.assertEqual(len(kinds) % 2, 0)
        self.assertEqual(kinds[:len(kinds) // 2], kinds[len(kinds) // 2:])



def one_entry_pac(path, entry_id, name, data, address=0):
    files = [{'ID': entry_id, 'Type': 'CODE', 'Base': hex(address), 'Size': '0x10000'}]
    entries = [{'ID': entry_id, 'Name': name, 'data': data, 'Address': address},
               {'ID': '', 'Name': 'PROD.xml', 'data': pacgen.bma_xml('PROD', files=files), 'Flag': 2}]
    with open(path, 'wb') as f:
        f.write(pacgen.build(entries))
    return path


def cpio_bin(records):
    """Old-binary cpio records (name, mode, data) and the trailer, written by
    hand for names that cpio itself would not store."""
    out = b''
    for name, mode, data in records + [('TRAILER!!!', 0, b'')]:
        n = name.encode() + b'\0'
        out += struct.pack('<13H', 0o70707, 0, 0, mode, 0, 0, 1, 0, 0, 0, len(n), len(data) >> 16, len(data) & 0xFFFF)
        out += n + b'\0' * (len(n) % 2) + data + b'\0' * (len(data) % 2)
    return out


class CpioTreeTest(korvex_test.TempDirTest):
    """Archives made the usual way (`find . | cpio -o -H bin`, with "." and
    every directory, and symbolic links), packs replayed onto a real folder
    extracted by Debian's cpio: only regular files travel in a pack."""

    def make_tree(self, name, files, links=(), dirs=()):
        root = self.path(name)
        os.makedirs(root)
        for d in dirs:
            os.makedirs(os.path.join(root, d), exist_ok=True)
        for rel, data in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(root, rel), 'wb') as f:
                f.write(data)
        for rel, target in links:
            os.symlink(target, os.path.join(root, rel))
        names = subprocess.run(['find', '.'], cwd=root, capture_output=True, check=True).stdout
        return subprocess.run(['cpio', '-o', '-H', 'bin', '--quiet'], cwd=root, input=names, capture_output=True,
                              check=True).stdout

    def extract(self, archive, name):
        root = self.path(name)
        os.makedirs(root)
        subprocess.run(['cpio', '-idm', '--quiet'], cwd=root, input=archive, check=True)
        return root

    @staticmethod
    def regular_files(root):
        out = {}
        for d, _, names in os.walk(root):
            for n in names:
                p = os.path.join(d, n)
                if os.path.isfile(p) and not os.path.islink(p):
                    with open(p, 'rb') as f:
                        out[os.path.relpath(p, root)] = f.read()
        return out

    def apply_to_tree(self, data, root):
        """A target's file system: a removal removes one file (a missing one is
        already gone, a directory is no file), an insertion makes a new file
        and fails when the name exists."""
        for bulk in fotapack.read_pack2(data)['bulks']:
            path = os.path.join(root, bulk['fname'].lstrip('/'))
            self.assertTrue(os.path.realpath(os.path.dirname(path)).startswith(os.path.realpath(root)), path)
            t = bulk['type']
            if t == 3:
                if os.path.lexists(path):
                    os.remove(path)
            elif t == 4:
                content = lzma.decompress(data[bulk['offset']:bulk['offset'] + bulk['compSize']],
                                          format=lzma.FORMAT_ALONE)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, 'xb') as f:
                    f.write(content)
            else:
                self.assertEqual(t, 2, bulk)
                with open(path, 'rb') as f:
                    old = f.read()
                new = fotapack.apply_patch_bulk(data, bulk, old, bulk['newSize'])
                with open(path, 'wb') as f:
                    f.write(new)

    def create(self, option, value):
        out = self.path('pack.bin')
        rc, log, err = korvex('fotacreate2', '-d', 'd', option, value, out)
        self.assertEqual(rc, 0, log + err)
        with open(out, 'rb') as f:
            data = f.read()
        fotapack.check_pack2(data)
        return data, log.splitlines()

    def test_directories_links_and_dot(self):
        old_files = {'etc/a.conf': b'rate=1\n', 'bin/tool': b'\x7fELF tool', 'data/x': b'x data',
                     'data/sub/deep.txt': b'deep 1 ' * 30}
        new_files = {'etc/a.conf': b'rate=2\n', 'bin/tool': b'\x7fELF tool', 'data/y': b'y data',
                     'data/sub/deep.txt': b'deep 2 ' * 30, 'new/dir/f.txt': b'in a new folder'}
        old_cpio = self.make_tree('old', old_files, links=[('link', 'etc/a.conf')], dirs=['var/empty'])
        new_cpio = self.make_tree('new', new_files, links=[('link', 'bin/tool'), ('link2', 'data')],
                                  dirs=['var/empty', 'fresh/empty'])
        self.assertIn(b'.\0', old_cpio)   # "." and the folders are in the archives
        old_pac = one_entry_pac(self.path('old.pac'), 'CPIO', 'root.cpio', old_cpio)
        new_pac = one_entry_pac(self.path('new.pac'), 'CPIO', 'root.cpio', new_cpio)
        xml = self.write('cpio.xml', b'<pacdiff><paccpio id="CPIO"/></pacdiff>')
        not_files = ['.', 'etc', 'bin', 'data', 'data/sub', 'var', 'var/empty', 'new', 'new/dir', 'fresh',
                     'fresh/empty', 'link', 'link2']

        # Without a reference the pack cannot know the old release's extra files.
        for option, value, left in (('--pac', '%s,%s,%s' % (old_pac, new_pac, xml), {}),
                                    ('--single-pac', '%s,%s' % (new_pac, xml), {'data/x': b'x data'})):
            with self.subTest(option):
                data, log = self.create(option, value)
                names = {b['fname'] for b in fotapack.read_pack2(data)['bulks']}
                self.assertFalse(names & ({'/' + n for n in not_files} | {'/'}), names)
                for n in ('.', 'etc', 'link', 'link2'):
                    self.assertIn('cpio entry "%s" is not a regular file, skipped' % n, log)
                # Onto the old release's tree as Debian's cpio extracts it:
                # the files become the new ones, links and folders stay.
                target = self.extract(old_cpio, 'target' + option)
                self.apply_to_tree(data, target)
                self.assertEqual(self.regular_files(target), dict(new_files, **left))
                self.assertEqual(os.readlink(os.path.join(target, 'link')), 'etc/a.conf')
                self.assertTrue(os.path.isdir(os.path.join(target, 'var', 'empty')))

        # In diff mode the changed files are patched, the others are removed
        # or inserted; nothing else is touched.
        data, _ = self.create('--pac', '%s,%s,%s' % (old_pac, new_pac, xml))
        kinds = [(b['type'], b['fname']) for b in fotapack.read_pack2(data)['bulks']]
        self.assertEqual(sorted(kinds), sorted([(2, '/etc/a.conf'), (3, '/data/x'), (2, '/data/sub/deep.txt'),
                                                (4, '/data/y'), (4, '/new/dir/f.txt')]))

    def test_unsafe_names(self):
        """Names that would leave the target folder refuse the archive."""
        ok = cpio_bin([('notes..txt', 0o100644, b'fine'), ('a/b', 0o100644, b'fine too')])
        xml = self.write('cpio.xml', b'<pacdiff><paccpio id="CPIO"/></pacdiff>')
        base = one_entry_pac(self.path('base.pac'), 'CPIO', 'root.cpio', ok)
        cases = ['../up.txt', '/etc/passwd', 'a/../../b', 'a\\..\\b', '..']
        for i, bad in enumerate(cases):
            with self.subTest(bad):
                archive = cpio_bin([('fine.txt', 0o100644, b'x'), (bad, 0o100644, b'escape')])
                pac = one_entry_pac(self.path('bad%d.pac' % i), 'CPIO', 'root.cpio', archive)
                out = self.path('bad.bin')
                for option, value, what in (('--pac', '%s,%s,%s' % (base, pac, xml), 'pac patch'),
                                            ('--pac', '%s,%s,%s' % (pac, base, xml), 'pac patch'),
                                            ('--single-pac', '%s,%s' % (pac, xml), 'single pac patch')):
                    rc, log, _ = korvex('fotacreate2', option, value, out)
                    self.assertEqual(rc, 255, log)
                    self.assertEqual(log.splitlines()[-2:], ['unsafe file path "%s"' % bad,
                                                             'failed to configure %s: %s' % (what, value)])
                    self.assertFalse(os.path.exists(out))
        # Dots inside a name are no parent folder.
        data, _ = self.create('--single-pac', '%s,%s' % (base, xml))
        self.assertEqual([b['fname'] for b in fotapack.read_pack2(data)['bulks']],
                         ['/notes..txt', '/notes..txt', '/a/b', '/a/b'])

if __name__ == '__main__':
    unittest.main()
