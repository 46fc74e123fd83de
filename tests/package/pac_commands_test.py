"""The pac commands against packages written by pacgen (not by korvex), and
korvex's own output checked with crcmod, struct and xmllint."""
import functools
import os
import resource
import shlex
import signal
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, '..', 'lib'))
import korvex_test  # noqa: E402
import pacgen  # noqa: E402
import syscall_trace  # noqa: E402
from pacgen import H, R, HEADER_SIZE, RECORD_SIZE  # noqa: E402

run = functools.partial(korvex_test.run, timeout=120)


def xpath(path, expr):
    p = subprocess.run(['xmllint', '--xpath', expr, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert p.returncode == 0, p.stderr
    return p.stdout.decode('utf-8').rstrip('\n')


FILES = [
    {'ID': 'BOOT', 'IDAlias': 'Bootloader', 'Type': 'CODE', 'Base': '0x60000000', 'Size': '0x10000',
     'CheckFlag': 1, 'Description': 'boot & co'},
    {'ID': 'APP', 'IDAlias': 'Application', 'Type': 'CODE', 'Base': '0x60010000', 'Size': '0x200000',
     'Description': 'app'},
    {'ID': 'NV', 'IDAlias': 'NV', 'Type': 'NV', 'Base': '0x60210000', 'Size': '0x8000'},
]
NV_ITEMS = [
    {'name': 'Calibration', 'id': '0x2', 'backup': '1', 'use': '1', 'flags': [('Replace', '1'), ('Continue', '1')]},
    {'name': 'IMEI', 'id': '5', 'backup': '0', 'use': '0', 'flags': [('Replace', '0')]},
]


def base_entries(xml=None, prod='PROD'):
    xml = xml if xml is not None else pacgen.bma_xml(prod, files=FILES, nv_items=NV_ITEMS, nv_backup=1)
    return [
        {'ID': 'BOOT', 'Name': 'boot.bin', 'Version': '1.0', 'data': b'B' * 100, 'FileCheck': 1,
         'Address': 0x60000000},
        {'ID': 'APP', 'Name': 'app.bin', 'Version': '2.0', 'data': bytes(range(256)) * 3, 'CanOmit': 1,
         'Address': 0x60010000},
        {'ID': '', 'Name': prod + '.xml', 'data': xml, 'Flag': 2},
        {'ID': 'NV', 'Name': 'nv.bin', 'data': b'\x00\x01nv', 'Address': 0x60210000},
    ]


def ext_entries():
    files = [{'ID': 'MODEM', 'IDAlias': 'Modem', 'Type': 'CODE2', 'Base': '0x70000000', 'Size': '0x40000',
              'CheckFlag': 1, 'Description': 'modem image'},
             {'ID': 'APP', 'IDAlias': 'App2', 'Type': 'CODE', 'Base': '0x60010000', 'Size': '0x300000',
              'Description': 'new app'}]
    return [
        {'ID': 'MODEM', 'Name': 'modem.bin', 'Version': 'm1', 'data': b'M' * 50, 'Address': 0x70000000},
        {'ID': 'APP', 'Name': 'app2.bin', 'Version': '3.0', 'data': b'A' * 77, 'Address': 0x60010000},
        {'ID': '', 'Name': 'EXT.xml', 'data': pacgen.bma_xml('EXT', files=files), 'Flag': 2},
    ]


class PacTest(korvex_test.TempDirTest):
    def base(self):
        return self.write('base.pac', pacgen.build(base_entries(), header={'NvBackup': 1, 'Mode': 3}))

    def ext(self):
        return self.write('ext.pac', pacgen.build(ext_entries(), header={'ProdName': 'EXT'}))

    def checked_output(self, path):
        """Checks the package and its XML; gives (header, entries, xml path)."""
        hdr, entries = pacgen.check(self.read(path))
        xml_path = self.write('out.xml', entries[-1]['data'])
        subprocess.run(['xmllint', '--noout', xml_path], check=True)
        return hdr, entries, xml_path


class PacInfoTest(PacTest):
    def test_listing(self):
        code, out, _ = run('pacinfo', self.base())
        self.assertEqual(code, 0)
        lines = out.splitlines()
        self.assertEqual(lines[:14], [
            '=== pac header ===', '  Version:      BP_R1.0.0', '  ProdName:     PROD', '  ProdAlias:    alias',
            '  ProdVersion:  v1', '  SchemeName:   SCHEME', '  Mode:         3', '  FlashType:    1',
            '  NvBackup:     1', '  NandStrategy: 0', '  NandPageType: 0', '  OmaDmProduct: 0',
            '  IsOmaDM:      1', '  IsPreload:    1'])
        self.assertEqual(lines[14:28], [
            '=== nv item #0 ===', '  Name:         Calibration', '  ID:           0x2', '  Backup:       1',
            '  Use:          1', '  Replace:      1', '  Continue:     1',
            '=== nv item #1 ===', '  Name:         IMEI', '  ID:           0x5', '  Backup:       0',
            '  Use:          0', '  Replace:      0', '  Continue:     0'])
        self.assertEqual(lines[28:42], [
            '=== file #0 ===', '  ID:           BOOT', '  IDAlias:      Bootloader', '  Name:         boot.bin',
            '  Type:         CODE', '  Version:      1.0', '  Description:  boot & co', '  Flag:         1',
            '  FileCheck:    1', '  XmlCheck:     1', '  CanOmit:      0', '  Address:      0x60000000',
            '  Size:         0x10000', '  ContentSize:  0x64'])
        # The XML entry is listed like any other; four files in all.
        self.assertEqual(lines.count('=== file #3 ==='), 1)
        self.assertIn('  Name:         PROD.xml', lines)
        self.assertEqual(len(lines), 28 + 4 * 14)

    def test_no_nv_items_and_quiet_levels(self):
        xml = pacgen.bma_xml('PROD', files=FILES[:1])
        path = self.write('p.pac', pacgen.build([
            {'ID': 'BOOT', 'Name': 'boot.bin', 'data': b'x'}, {'Name': 'PROD.xml', 'data': xml, 'Flag': 2}]))
        code, out, _ = run('pacinfo', path)
        self.assertEqual(code, 0)
        self.assertNotIn('nv item', out)
        self.assertEqual(out.splitlines()[14], '=== file #0 ===')
        for level in ('e', 'w', 'x'):
            self.assertEqual(run('pacinfo', '-d', level, path)[:2], (0, ''))

    def test_minimal_package(self):
        # Header only: no entries, body CRC of an empty range is 0.
        h = bytearray(HEADER_SIZE)
        pacgen.put(h, H, 'file_size', HEADER_SIZE)
        pacgen.put(h, H, 'magic', pacgen.MAGIC)
        pacgen.put(h, H, 'crc1', pacgen.crc16(bytes(h[:2120])))
        code, out, _ = run('pacinfo', self.write('m.pac', bytes(h)))
        self.assertEqual(code, 0)
        self.assertNotIn('=== file', out)

    def test_reader_checks(self):
        good = pacgen.build(base_entries())
        rec0 = HEADER_SIZE
        data_end = len(good)
        last = HEADER_SIZE + RECORD_SIZE * 3
        last_off = pacgen.get(good, R, 'offset', last)
        n = len(good)
        too_many = (n - HEADER_SIZE) // RECORD_SIZE + 1
        crc1 = pacgen.get(good, H, 'crc1')
        body = good[:-1] + bytes([good[-1] ^ 0x40])
        # Each refusal names the place in the package and what is wrong there
        # ({pac} its path), before the reader's own line.
        cases = [
            ('size field one more', pacgen.patch(good, H, 'file_size', n + 1),
             '{pac}: offset 48: file size %d, the file holds %d bytes' % (n + 1, n), 'invalid pac size'),
            ('size field wrong, magic too', pacgen.patch(pacgen.patch(good, H, 'file_size', 5), H, 'magic', 0),
             '{pac}: offset 48: file size 5, the file holds %d bytes' % n, 'invalid pac size'),
            ('truncated', good[:-1], '{pac}: offset 48: file size %d, the file holds %d bytes' % (n, n - 1),
             'invalid pac size'),
            ('shorter than a header', good[:2000], '{pac}: 2000 bytes, a package holds at least 2124',
             'invalid pac size'),
            ('magic', pacgen.patch(good, H, 'magic', 0xFFFAFFFB),
             '{pac}: offset 2116: magic 0xfffafffb, 0xfffafffa expected', 'invalid pac magic'),
            ('header crc', pacgen.patch(good, H, 'crc1', crc1 ^ 1, crcs=False),
             '{pac}: offset 2120: header CRC 0x%04x, bytes 0 to 2119 give 0x%04x' % (crc1 ^ 1, crc1),
             'invalid pac crc1'),
            ('body crc', body, '{pac}: offset 2122: body CRC 0x%04x, bytes 2124 to %d give 0x%04x'
             % (pacgen.get(good, H, 'crc2'), n - 1, pacgen.crc16(body[HEADER_SIZE:])), 'invalid pac crc2'),
            ('count beyond the file', pacgen.patch(good, H, 'count', 0x10000000),
             "{pac}: offset 1076: 268435456 entries, whose records end at byte %d, past the file's %d"
             % (HEADER_SIZE + RECORD_SIZE * 0x10000000, n), 'invalid pac size'),
            ('count one record too many', pacgen.patch(good, H, 'count', too_many),
             "{pac}: offset 1076: %d entries, whose records end at byte %d, past the file's %d"
             % (too_many, HEADER_SIZE + RECORD_SIZE * too_many, n), 'invalid pac size'),
            ('record size', pacgen.patch(good, R, 'record_size', 2581, rec0 + RECORD_SIZE),
             '{pac}: entry record 1 at offset %d: record size 2581, 2580 expected' % (rec0 + RECORD_SIZE),
             'invalid pac file header size'),
            ('data one byte past the end', pacgen.patch(good, R, 'size', data_end - last_off + 1, last),
             "{pac}: entry record 3 at offset %d: data at offset %d of %d bytes ends past the file's %d"
             % (last, last_off, data_end - last_off + 1, n), 'invalid pac file offset size'),
            ('offset wraps in 32 bits', pacgen.patch(pacgen.patch(good, R, 'offset', 0xFFFFFFF0, rec0), R, 'size',
                                                     0x20, rec0),
             "{pac}: entry record 0 at offset 2124: data at offset 4294967280 of 32 bytes ends past the file's %d" % n,
             'invalid pac file offset size'),
        ]
        for name, data, where, message in cases:
            with self.subTest(name):
                pac = self.write('bad.pac', data)
                code, out, _ = run('pacinfo', pac)
                self.assertEqual(code, 255)
                self.assertEqual(out.splitlines(), [where.format(pac=pac), message, 'failed to parse pac file'])

    def test_data_ending_at_the_end_and_shared_ranges(self):
        # Records may point anywhere in the file; equal ranges are fine.
        xml = pacgen.bma_xml('PROD', files=[{'ID': 'A'}, {'ID': 'B'}])
        entries = [{'ID': 'A', 'Name': 'a', 'data': b'a' * 10}, {'ID': 'B', 'Name': 'b', 'data': b'b' * 10},
                   {'Name': 'PROD.xml', 'data': xml, 'Flag': 2}]
        first = HEADER_SIZE + RECORD_SIZE * 3
        total = first + 20 + len(xml)
        layouts = {
            'dense': [(first, 10), (first + 10, 10), (first + 20, len(xml))],
            'both name the same bytes': [(first, 10), (first, 10), (first + 20, len(xml))],
            'one reads the header': [(0, 48), (first + 10, 10), (first + 20, len(xml))],
        }
        expected = {'dense': (b'a' * 10, b'b' * 10), 'both name the same bytes': (b'a' * 10, b'a' * 10)}
        for name, layout in layouts.items():
            with self.subTest(name):
                pac = self.write('r.pac', pacgen.build(entries, layout=layout))
                self.assertEqual(len(self.read(pac)), total)
                out_dir = os.path.join(self.dir, 'd_' + name.replace(' ', '_'))
                code, out, _ = run('pacdump', pac, out_dir)
                self.assertEqual(code, 0, out)
                if name in expected:
                    self.assertEqual(self.read(os.path.join(out_dir, 'a')), expected[name][0])
                    self.assertEqual(self.read(os.path.join(out_dir, 'b')), expected[name][1])
                else:
                    self.assertEqual(self.read(os.path.join(out_dir, 'a')), self.read(pac)[:48])
                # A package written from these entries gets its body check
                # from theirs, whatever bytes they share or start in.
                stripped = os.path.join(self.dir, 's.pac')
                self.assertEqual(run('pacstrip', '--id', 'B', pac, stripped)[0], 0)
                _, kept = pacgen.check(self.read(stripped))
                self.assertEqual(kept[0]['data'], self.read(os.path.join(out_dir, 'a')))

    def test_overlapping_ranges_cannot_claim_more_than_the_file(self):
        # Many records over nearly the same bytes would make a small file
        # ask for a copy each.
        n = 64
        first = HEADER_SIZE + RECORD_SIZE * n
        entries = [{'ID': 'E%d' % i, 'Name': 'e%d' % i, 'data': b''} for i in range(n - 1)]
        entries.append({'ID': 'Z', 'Name': 'z', 'data': b'z' * 50000})
        layout = [(first + i, 50000 - i) for i in range(n - 1)] + [(first, 50000)]
        pac = self.write('o.pac', pacgen.build(entries, layout=layout))
        code, out, _ = run('pacinfo', pac)
        self.assertEqual(code, 255)
        claimed = sum(50000 - i for i in range(n - 1))
        self.assertEqual(out.splitlines(), ["%s: the entries' data ranges hold %d bytes, more than the file's %d"
                                            % (pac, claimed, first + 50000),
                                            'invalid pac file offset size', 'failed to parse pac file'])

    def test_xml_checks(self):
        f = [{'ID': 'BOOT'}, {'ID': 'APP'}, {'ID': 'NV'}]
        under = 'element %s under %s, %s expected'
        # (what, document, the start tag the refusal names (None: the
        # parser's own line names the place), what is wrong there, the
        # reader's own lines after it)
        cases = [
            ('not xml', b'<BMAConfig><oops></BMAConfig>', None, None,
             ['failed to parse pac xml in {pac}, Opening and ending tag mismatch., line 1 column 29']),
            ('root', b'<Config/>', '<Config', 'root element Config, BMAConfig expected',
             ['invalid pac xml root tag name']),
            ('under root', pacgen.bma_xml('PROD', files=f, extra_root='<Extra/>'), '<Extra',
             under % ('Extra', 'BMAConfig', 'ProductList or SchemeList'),
             ['pac xml invalid tag under BMAConfig: Extra']),
            ('under product', pacgen.bma_xml('PROD', files=f, extra_product='<Chip/>'), '<Chip',
             under % ('Chip', 'Product', 'SchemeName, FlashTypeID, Mode, Chips, RebootByAT or NVBackup'),
             ['pac xml invalid tag under Product: Chip']),
            ('product name', pacgen.bma_xml('OTHER', files=f), '<Product ',
             "Product name OTHER, the header's ProdName is PROD", ['pac xml product name mismatch']),
            ('unknown file id', pacgen.bma_xml('PROD', files=f + [{'ID': 'GHOST'}]), '<ID>GHOST',
             'File ID GHOST names no entry of the package', []),
            ('under ProductList', b'<BMAConfig><ProductList><Item/></ProductList></BMAConfig>', '<Item',
             under % ('Item', 'ProductList', 'Product'), ['pac xml invalid tag under ProductList: Item']),
            ('under SchemeList', b'<BMAConfig><SchemeList><Plan/></SchemeList></BMAConfig>', '<Plan',
             under % ('Plan', 'SchemeList', 'Scheme'), ['pac xml invalid tag under SchemeList: Plan']),
            ('under Scheme', b'<BMAConfig><SchemeList><Scheme><Fil/></Scheme></SchemeList></BMAConfig>', '<Fil',
             under % ('Fil', 'Scheme', 'File'), ['pac xml invalid tag under Scheme: Fil']),
            ('under File', b'<BMAConfig><SchemeList><Scheme><File><ID>APP</ID><Note/></File></Scheme>'
                           b'</SchemeList></BMAConfig>', '<Note',
             under % ('Note', 'File', 'ID, IDAlias, Type, Block, Flag, CheckFlag or Description'),
             ['pac xml invalid tag under File: Note']),
            ('under Block', b'<BMAConfig><SchemeList><Scheme><File><ID>APP</ID><Block><End/></Block></File>'
                            b'</Scheme></SchemeList></BMAConfig>', '<End', under % ('End', 'Block', 'Base or Size'),
             ['pac xml invalid tag under Block: End']),
            ('two IDs in a File', b'<BMAConfig><SchemeList><Scheme><File><ID>APP</ID><Block><ID>APP</ID>'
                                  b'</Block></File></Scheme></SchemeList></BMAConfig>', '<File',
             'File holds 2 ID elements, one expected', []),
            ('under NVBackup', b'<BMAConfig><ProductList><Product name="PROD"><NVBackup><Item/></NVBackup>'
                               b'</Product></ProductList></BMAConfig>', '<Item',
             under % ('Item', 'NVBackup', 'NVItem'), ['pac xml invalid tag under NVBackup: Item']),
            ('under NVItem', b'<BMAConfig><ProductList><Product name="PROD"><NVBackup><NVItem><Size/></NVItem>'
                             b'</NVBackup></Product></ProductList></BMAConfig>', '<Size',
             under % ('Size', 'NVItem', 'ID or BackupFlag'), ['pac xml invalid tag under NVItem: Size']),
            ('under BackupFlag', b'<BMAConfig><ProductList><Product name="PROD"><NVBackup><NVItem><BackupFlag>'
                                 b'<Flag/></BackupFlag></NVItem></NVBackup></Product></ProductList></BMAConfig>',
             '<Flag', under % ('Flag', 'BackupFlag', 'NVFlag'), ['pac xml invalid tag under BackupFlag: Flag']),
        ]
        for name, xml, tag, what, messages in cases:
            with self.subTest(name):
                pac = self.write('x.pac', pacgen.build(base_entries(xml=xml)))
                code, out, _ = run('pacinfo', pac)
                self.assertEqual(code, 255)
                first = []
                if tag:
                    # The line, and the column where the start tag ends (at
                    # the '/' of an empty element's tag).
                    text = xml.decode()
                    at = text.index(tag)
                    end = text.index('>', at)
                    end -= text[end - 1] == '/'
                    column = end - text.rfind('\n', 0, at)
                    first = ['%s: PROD.xml:%d:%d: %s' % (pac, text[:at].count('\n') + 1, column, what)]
                self.assertEqual(out.splitlines(),
                                 first + [m.format(pac=pac) for m in messages] + ['failed to parse pac file'])

    def test_xml_leniency(self):
        xml = pacgen.bma_xml('PROD', files=FILES, nv_backup=2,
                             extra_product='<Chips><Chip>x</Chip></Chips><RebootByAT>1</RebootByAT>',
                             nv_items=[{'name': 'N', 'id': '010', 'backup': '7', 'use': '0',
                                        'flags': [('Replace', '0'), ('Other', '1'), ('Continue', '1')]}])
        code, out, _ = run('pacinfo', self.write('l.pac', pacgen.build(base_entries(xml=xml))))
        self.assertEqual(code, 0, out)
        lines = out.splitlines()
        self.assertIn('  NvBackup:     1', lines)
        i = lines.index('=== nv item #0 ===')
        self.assertEqual(lines[i + 1:i + 7], ['  Name:         N', '  ID:           0x8', '  Backup:       1',
                                              '  Use:          0', '  Replace:      0', '  Continue:     1'])

    def test_xml_numbers_are_refused_by_place(self):
        """A number of the XML entry that is no whole number, or does not fit
        32 bits, fails every command that reads the package, naming the
        package, the entry, the line and column (where the element's start
        tag ends) and the element; nothing is written."""
        rows = [
            ('<Base>0x60010000</Base>', '<Base>0x6001000G</Base>', 'Base', 'invalid Base 0x6001000G, a number expected'),
            ('<Base>0x60010000</Base>', '<Base>0x600100000</Base>', 'Base',
             'invalid Base 0x600100000, a 32-bit number expected'),
            ('<Base>0x60010000</Base>', '<Base>0x60010000 # flash</Base>', 'Base',
             'invalid Base 0x60010000 # flash, a number expected'),
            ('<Size>0x200000</Size>', '<Size>0x2OOOOO</Size>', 'Size', 'invalid Size 0x2OOOOO, a number expected'),
            ('<ID>0x2</ID>', '<ID>0x 2</ID>', 'ID', 'invalid ID 0x 2, a number expected'),
            ('<NVItem backup="1"', '<NVItem backup="yes"', 'NVItem', 'invalid NVItem backup yes, a number expected'),
            ('<BackupFlag use="1"', '<BackupFlag use="-1"', 'BackupFlag', 'invalid BackupFlag use -1, a number expected'),
            ('<NVBackup backup="1"', '<NVBackup backup="l"', 'NVBackup', 'invalid NVBackup backup l, a number expected'),
            ('<CheckFlag>1</CheckFlag>', '<CheckFlag>I</CheckFlag>', 'CheckFlag', 'invalid CheckFlag I, a number expected'),
        ]
        good = pacgen.bma_xml('PROD', files=FILES, nv_items=NV_ITEMS, nv_backup=1).decode()
        ext = self.ext()
        config = self.write('diff.xml', b'<pacdiff><pacflash id="APP" blocksize="0x1000"/></pacdiff>')
        out = self.path('out')
        for old, new, tag, message in rows:
            with self.subTest(new):
                at = good.index(old)
                xml = good[:at] + new + good[at + len(old):]
                line = xml[:at].count('\n') + 1
                column = xml.index('>', at) - xml.rfind('\n', 0, at)
                pac = self.write('bad.pac', pacgen.build(base_entries(xml=xml.encode())))
                where = '%s: PROD.xml:%d:%d: %s' % (pac, line, column, message)
                for args, then in [
                        (['pacinfo', pac], 'failed to parse pac file'),
                        (['pacdump', pac, out], 'failed to parse pac file'),
                        (['pacstrip', '--id', 'BOOT', pac, out], 'failed to parse pac file'),
                        (['pacmerge', '--id', 'MODEM,APP', pac, ext, out], 'failed to parse pac file'),
                        (['pacmerge', '--id', 'MODEM,APP', ext, pac, out], 'failed to parse pac file'),
                        (['pacsubst', '--id', 'APP', pac, ext, out], 'failed to parse pac file'),
                        (['fotacreate2', '--pac', '%s,%s,%s' % (self.base(), pac, config), out],
                         'failed to parse new pac'),
                        (['fotacreate2', '--single-pac', '%s,%s' % (pac, config), out], 'failed to parse pac')]:
                    code, text, _ = run(*args)
                    self.assertEqual((code, text.splitlines()[:2]), (255, [where, then]), args)
                    self.assertFalse(os.path.exists(out), args)

    def test_xml_numbers_in_every_written_form(self):
        # Either case of hexadecimal, a leading 0 as octal, blanks and line
        # ends around a number: read, and written back as the writer writes.
        files = [dict(FILES[0], Base='\n  0X6000000a\n', Size='010'), FILES[1], FILES[2]]
        nv = [dict(NV_ITEMS[0], id=' 0XfFfFfFfF ', backup=' 2')]
        xml = pacgen.bma_xml('PROD', files=files, nv_items=nv, nv_backup=1)
        pac = self.write('forms.pac', pacgen.build(base_entries(xml=xml)))
        out = self.path('forms-out.pac')
        self.assertEqual(run('pacstrip', '--id', 'NV', pac, out)[:2], (0, ''))
        _, _, written = self.checked_output(out)
        self.assertEqual(xpath(written, 'string(//File[ID="BOOT"]/Block/Base)'), '0x6000000a')
        self.assertEqual(xpath(written, 'string(//File[ID="BOOT"]/Block/Size)'), '0x8')
        self.assertEqual(xpath(written, 'string(//NVItem/ID)'), '0xffffffff')
        self.assertEqual(xpath(written, 'string(//NVItem/@backup)'), '1')
        again = self.path('again.pac')
        self.assertEqual(run('pacstrip', '--id', 'APP', out, again)[:2], (0, ''))
        self.assertEqual(xpath(self.checked_output(again)[2], 'string(//File[ID="BOOT"]/Block/Base)'), '0x6000000a')

    def test_xml_numbers_read_as_before(self):
        # Forms QString's conversion reads, and empty values, which read as
        # a missing attribute does (0): the package reads, and is written
        # back (with the entry the writer makes) as the one without them.
        good = pacgen.bma_xml('PROD', files=FILES, nv_items=NV_ITEMS, nv_backup=1).decode()
        rows = [
            ('<Base>0x60010000</Base>', '<Base> +0x60010000\t</Base>'),
            ('<Size>0x200000</Size>', '<Size>+2097152</Size>'),
            ('<ID>0x2</ID>', '<ID>\t+0x2 </ID>'),
            ('<BackupFlag use="1"', '<BackupFlag use=" +1"'),
            ('<CheckFlag>1</CheckFlag>', '<CheckFlag> +1 </CheckFlag>'),
        ]
        empties = [
            ('<Base>0x60010000</Base>', '<Base></Base>', '<Base>0</Base>'),
            ('<Base>0x60010000</Base>', '<Base> </Base>', '<Base>0</Base>'),
            ('<NVItem backup="1"', '<NVItem backup=""', '<NVItem backup="0"'),
            ('<CheckFlag>1</CheckFlag>', '<CheckFlag></CheckFlag>', '<CheckFlag>0</CheckFlag>'),
        ]
        cases = [(old, new, old) for old, new in rows] + empties
        out, want_out = self.path('form-out'), self.path('want-out')
        for old, new, same in cases:
            with self.subTest(new):
                self.assertIn(old, good)
                form = self.write('form.pac', pacgen.build(base_entries(xml=good.replace(old, new, 1).encode())))
                canonical = self.write('canonical.pac',
                                       pacgen.build(base_entries(xml=good.replace(old, same, 1).encode())))
                self.assertEqual(run('pacinfo', form)[0], 0)
                self.assertEqual(run('pacstrip', '--id', 'BOOT', form, out)[:2], (0, ''))
                self.assertEqual(run('pacstrip', '--id', 'BOOT', canonical, want_out)[:2], (0, ''))
                self.assertEqual(self.read(out), self.read(want_out))
                os.remove(out)
                os.remove(want_out)

    def test_missing_and_huge_files(self):
        code, out, _ = run('pacinfo', os.path.join(self.dir, 'none.pac'))
        self.assertEqual(code, 255)
        self.assertEqual(out.splitlines()[-1], 'failed to parse pac file')
        self.assertTrue(out.startswith('failed to open for read: '))
        # Sparse: 2 GiB is refused before a byte is read.
        huge = os.path.join(self.dir, 'huge.pac')
        with open(huge, 'wb') as f:
            f.truncate(2 << 30)
        code, out, _ = run('pacinfo', huge)
        self.assertEqual(code, 255)
        self.assertEqual(out.splitlines(), [huge + ' is larger than 2147483622 bytes', 'failed to parse pac file'])


class PacDumpTest(PacTest):
    def test_dump_into_new_nested_directory(self):
        out_dir = os.path.join(self.dir, 'a', 'b', 'c')
        code, out, _ = run('pacdump', self.base(), out_dir)
        self.assertEqual((code, out), (0, ''))
        self.assertEqual(sorted(os.listdir(out_dir)), ['PROD.xml', 'app.bin', 'boot.bin', 'nv.bin'])
        for e in base_entries():
            self.assertEqual(self.read(os.path.join(out_dir, e['Name'])), e['data'])

    def test_names_that_leave_the_folder(self):
        names = ['../x', 'a/b', 'a\\b', '..', '.', '/tmp/pacdump_abs_%d' % os.getpid(), 'ok.bin']
        files = [{'ID': 'E%d' % i} for i in range(len(names))]
        entries = [{'ID': 'E%d' % i, 'Name': n, 'data': b'%d' % i} for i, n in enumerate(names)]
        entries.append({'Name': '', 'data': pacgen.bma_xml('PROD', files=files), 'Flag': 2})
        pac = self.write('evil.pac', pacgen.build(entries))
        root = os.path.join(self.dir, 'root')
        out_dir = os.path.join(root, 'out')
        os.makedirs(os.path.join(out_dir, 'a'))
        code, out, _ = run('pacdump', pac, out_dir)
        # The others are written all the same; the command fails, naming each.
        self.assertEqual(code, 255)
        refused = [n for n in names if n != 'ok.bin']
        self.assertEqual(out.splitlines(), ['failed to open %s/%s for write: no plain file name, it would leave the '
                                            'folder' % (out_dir, n) for n in refused]
                         + ['failed to dump pac to directory'])
        # Only ok.bin, and nothing anywhere else.
        self.assertEqual(self.read(os.path.join(out_dir, 'ok.bin')), b'6')
        self.assertEqual(sorted(os.listdir(out_dir)), ['a', 'ok.bin'])
        self.assertEqual(os.listdir(os.path.join(out_dir, 'a')), [])
        self.assertEqual(sorted(os.listdir(root)), ['out'])
        self.assertFalse(os.path.exists(names[5]))

    def test_duplicate_names_write_nothing(self):
        # The second entry would replace the first one's file.
        entries = base_entries()
        entries.insert(2, {'ID': 'APP2', 'Name': 'app.bin', 'data': b'second'})
        pac = self.write('dup.pac', pacgen.build(entries))
        out_dir = os.path.join(self.dir, 'dup')
        code, out, _ = run('pacdump', pac, out_dir)
        self.assertEqual((code, out), (255, '%s: entries #1 and #2 are both named app.bin: %s/app.bin would hold both\n'
                                       % (pac, out_dir)))
        self.assertFalse(os.path.exists(out_dir))

    def test_failures(self):
        blocker = self.write('file', b'')
        code, out, _ = run('pacdump', self.base(), os.path.join(blocker, 'sub'))
        self.assertEqual(code, 255)
        self.assertEqual(out.splitlines(), ['failed to create directory %s: not a directory' % os.path.join(blocker, 'sub'),
                                            'failed to dump pac to directory'])
        bad = self.write('bad.pac', b'x' * 3000)
        code, out, _ = run('pacdump', bad, os.path.join(self.dir, 'o'))
        self.assertEqual(out.splitlines(), ['%s: offset 48: file size %d, the file holds 3000 bytes'
                                            % (bad, 0x78787878),
                                            'invalid pac size', 'failed to parse pac file'])
        self.assertFalse(os.path.exists(os.path.join(self.dir, 'o')))
        # The body check fails only once every entry went by: nothing is put
        # in place, and the folders made for them go again.
        good = pacgen.build(base_entries())
        bad = self.write('crc.pac', good[:-1] + bytes([good[-1] ^ 0x40]))
        code, out, _ = run('pacdump', bad, os.path.join(self.dir, 'p', 'q'))
        body = self.read(bad)[HEADER_SIZE:]
        crc = '%s: offset 2122: body CRC 0x%04x, bytes 2124 to %d give 0x%04x' % (
            bad, pacgen.get(good, H, 'crc2'), len(good) - 1, pacgen.crc16(body))
        self.assertEqual((code, out.splitlines()), (255, [crc, 'invalid pac crc2', 'failed to parse pac file']))
        self.assertFalse(os.path.exists(os.path.join(self.dir, 'p')))
        existing = os.path.join(self.dir, 'existing')
        os.makedirs(existing)
        code, out, _ = run('pacdump', bad, existing)
        self.assertEqual(code, 255)
        self.assertEqual(os.listdir(existing), [])

    def test_package_read_once_and_entries_flushed(self):
        # The check runs over the bytes as they are copied into the entries:
        # the package is read once, whatever its layout, and each entry is
        # on disk (its data, then the folder once) when pacdump is done.
        xml = pacgen.bma_xml('PROD', files=[{'ID': 'A'}, {'ID': 'B'}])
        entries = [{'ID': 'A', 'Name': 'a', 'data': b'a' * 10}, {'ID': 'B', 'Name': 'b', 'data': b'b' * 10},
                   {'Name': 'PROD.xml', 'data': xml, 'Flag': 2}]
        first = HEADER_SIZE + RECORD_SIZE * 3
        big = [{'ID': 'P%d' % i, 'Name': 'p%d.bin' % i, 'data': bytes([i]) * (1300000 + i)} for i in range(3)]
        packages = {
            'small, dense': pacgen.build(base_entries()),
            'several MiB': pacgen.build(big),
            'XML first': pacgen.build([base_entries()[2]] + base_entries()[:2] + base_entries()[3:]),
            'shared range': pacgen.build(entries, layout=[(first, 10), (first, 10), (first + 20, len(xml))]),
            'a range in the header': pacgen.build(entries, layout=[(0, 48), (first + 10, 10), (first + 20, len(xml))]),
        }
        for name, data in packages.items():
            with self.subTest(name):
                pac = self.write('once.pac', data)
                out_dir = os.path.join(self.dir, 'once_' + name.replace(' ', '_').replace(',', ''))
                r, calls = syscall_trace.run('pacdump', pac, out_dir)
                self.assertEqual((r.rc, r.out), (0, ''))
                self.assertLessEqual(syscall_trace.bytes_read(calls, pac), len(data))
                names = sorted(os.listdir(out_dir))
                self.assertEqual(syscall_trace.flush_faults(calls, out_dir, names), [])
                self.assertEqual(syscall_trace.folder_flushes(calls, out_dir), 1)


class PacEditTest(PacTest):
    def test_merge(self):
        out = os.path.join(self.dir, 'merged.pac')
        code, text, _ = run('pacmerge', '--id', 'MODEM,APP', '--id', 'APP,BOOT', self.base(), self.ext(), out)
        self.assertEqual((code, text), (0, ''))
        hdr, entries, xml = self.checked_output(out)
        self.assertEqual([e['ID'] for e in entries], ['APP', 'BOOT', 'MODEM', 'APP', 'NV', ''])
        self.assertEqual([e['Name'] for e in entries], ['app2.bin', 'boot.bin', 'modem.bin', 'app.bin', 'nv.bin',
                                                        'PROD.xml'])
        self.assertEqual(entries[0]['data'], b'A' * 77)
        self.assertEqual(entries[2]['Version'], 'm1')
        self.assertEqual(entries[2]['Address'], 0x70000000)
        self.assertEqual((hdr['ProdName'], hdr['Mode'], hdr['NvBackup'], hdr['count']), ('PROD', 3, 1, 6))
        # The copied entries keep their XML fields.
        self.assertEqual(xpath(xml, 'string(//File[ID="MODEM"]/IDAlias)'), 'Modem')
        self.assertEqual(xpath(xml, 'string(//File[ID="MODEM"]/Type)'), 'CODE2')
        self.assertEqual(xpath(xml, 'string(//File[ID="MODEM"]/Block/Base)'), '0x70000000')
        self.assertEqual(xpath(xml, 'string(//File[ID="MODEM"]/Block/Size)'), '0x40000')
        self.assertEqual(xpath(xml, 'string(//File[ID="MODEM"]/CheckFlag)'), '1')
        self.assertEqual(xpath(xml, 'string(//File[ID="MODEM"]/Description)'), 'modem image')
        self.assertEqual(xpath(xml, 'string(//File[1]/Description)'), 'new app')
        self.assertEqual(xpath(xml, 'count(//File)'), '5')
        self.assertEqual(xpath(xml, 'string(//File[2]/Description)'), 'boot & co')

    def test_merge_id_forms(self):
        for bad in ('MODEM', 'MODEM,APP,NV', ''):
            with self.subTest(bad):
                out = os.path.join(self.dir, 'm.pac')
                code, text, _ = run('pacmerge', '--id', bad, self.base(), self.ext(), out)
                self.assertEqual(code, 255)
                self.assertIn('Usage:', text)
                self.assertFalse(os.path.exists(out))
        # A trailing comma names the empty ID: the XML entry of our own output.
        first = os.path.join(self.dir, 'first.pac')
        self.assertEqual(run('pacstrip', '--id', 'NV', self.base(), first)[0], 0)
        out = os.path.join(self.dir, 'm2.pac')
        code, text, _ = run('pacmerge', '--id', 'MODEM,', first, self.ext(), out)
        self.assertEqual((code, text), (0, ''))
        _, entries, _ = self.checked_output(out)
        self.assertEqual([e['ID'] for e in entries], ['BOOT', 'APP', 'MODEM', ''])

    def test_failed_step_writes_nothing(self):
        out = os.path.join(self.dir, 'out.pac')
        cases = [
            (['pacmerge', '--id', 'MODEM,APP', '--id', 'MODEM,GHOST', self.base(), self.ext(), out],
             ['no id GHOST in ' + self.base(), 'failed to copy image']),
            (['pacmerge', '--id', 'Z,APP', self.base(), self.ext(), out],
             ['no id Z in ' + self.ext(), 'failed to copy image']),
            (['pacsubst', '--id', 'APP', '--id', 'MODEM', self.base(), self.ext(), out],
             ['no id MODEM in ' + self.base(), 'failed to subst image']),
            (['pacsubst', '--id', 'Z', self.base(), self.ext(), out], ['no id Z in ' + self.ext(), 'failed to subst image']),
            (['pacstrip', '--id', 'APP', '--id', 'APP', self.base(), out], ['failed to remove id APP']),
            (['pacstrip', '--id', 'APP', self.write('bad.pac', b'\0' * 2124), out],
             [self.path('bad.pac') + ': offset 48: file size 0, the file holds 2124 bytes', 'invalid pac size',
              'failed to parse pac file']),
            (['pacmerge', '--id', 'MODEM,APP', self.base(), os.path.join(self.dir, 'none.pac'), out],
             ['failed to open for read: ' + os.path.join(self.dir, 'none.pac') + ': no such file or directory',
              'failed to parse pac file']),
        ]
        for args, messages in cases:
            with self.subTest(args[0]):
                code, text, _ = run(*args)
                self.assertEqual(code, 255)
                self.assertEqual(text.splitlines(), messages)
                self.assertFalse(os.path.exists(out))

    def test_missing_id_and_counts(self):
        base, ext, out = self.base(), self.ext(), os.path.join(self.dir, 'o.pac')
        for args in (['pacstrip', base, out], ['pacsubst', base, ext, out], ['pacmerge', base, ext, out],
                     ['pacstrip', '--id', 'APP', base], ['pacinfo'], ['pacdump', base]):
            with self.subTest(args):
                code, text, _ = run(*args)
                self.assertEqual(code, 255)
                self.assertIn('Usage:', text)
                self.assertFalse(os.path.exists(out))

    def test_subst(self):
        out = os.path.join(self.dir, 'subst.pac')
        code, text, _ = run('pacsubst', '--id', 'APP', self.base(), self.ext(), out)
        self.assertEqual((code, text), (0, ''))
        _, entries, xml = self.checked_output(out)
        self.assertEqual([e['ID'] for e in entries], ['BOOT', 'APP', 'NV', ''])
        self.assertEqual((entries[1]['Name'], entries[1]['data']), ('app2.bin', b'A' * 77))
        self.assertEqual(xpath(xml, 'string(//File[ID="APP"]/Block/Size)'), '0x300000')
        self.assertEqual(xpath(xml, 'string(//File[ID="APP"]/IDAlias)'), 'App2')

    def test_strip_and_xml_content(self):
        out = os.path.join(self.dir, 'strip.pac')
        code, text, _ = run('pacstrip', '--id', 'APP', self.base(), out)
        self.assertEqual((code, text), (0, ''))
        hdr, entries, xml = self.checked_output(out)
        self.assertEqual([e['ID'] for e in entries], ['BOOT', 'NV', ''])
        self.assertEqual(entries[0]['data'], b'B' * 100)
        self.assertEqual((entries[0]['FileCheck'], entries[0]['Version']), (1, '1.0'))
        for key in ('Version', 'ProdName', 'ProdVersion', 'ProdAlias', 'Mode', 'FlashType', 'NvBackup',
                    'IsOmaDM', 'IsPreload'):
            self.assertEqual(hdr[key], pacgen.get(self.read(self.base()), H, key), key)
        self.assertEqual(xpath(xml, 'name(/*)'), 'BMAConfig')
        self.assertEqual(xpath(xml, 'string(/BMAConfig/ProductList/Product/@name)'), 'PROD')
        self.assertEqual(xpath(xml, 'string(//Product/SchemeName)'), 'SCHEME')
        # The header's values are written, not the document's.
        self.assertEqual(xpath(xml, 'string(//Product/FlashTypeID)'), '1')
        self.assertEqual(xpath(xml, 'string(//Product/Mode)'), '3')
        self.assertEqual(xpath(xml, 'string(//NVBackup/@backup)'), '1')
        self.assertEqual(xpath(xml, 'count(//NVItem)'), '2')
        self.assertEqual(xpath(xml, 'string(//NVItem[1]/@name)'), 'Calibration')
        self.assertEqual(xpath(xml, 'string(//NVItem[2]/ID)'), '0x5')
        self.assertEqual(xpath(xml, 'count(//NVItem[1]/BackupFlag/NVFlag[@check="1"])'), '2')
        self.assertEqual(xpath(xml, 'count(//NVItem[2]/BackupFlag/NVFlag)'), '0')
        self.assertEqual(xpath(xml, 'string(//NVItem[2]/BackupFlag/@use)'), '0')
        self.assertEqual(xpath(xml, 'string(//Scheme/@name)'), 'SCHEME')
        self.assertEqual(xpath(xml, 'count(//File)'), '2')
        self.assertEqual(xpath(xml, 'string(//File[1]/Flag)'), '1')
        self.assertEqual(xpath(xml, 'string(//File[ID="NV"]/Block/Base)'), '0x60210000')
        self.assertFalse(entries[-1]['data'].startswith(b'<?xml'))
        # Our own output reads back.
        self.assertEqual(run('pacinfo', out)[0], 0)

    def test_everything_stripped(self):
        out = os.path.join(self.dir, 'empty.pac')
        code, _, _ = run('pacstrip', '--id', 'BOOT', '--id', 'APP', '--id', 'NV', '--id', '', self.base(), out)
        self.assertEqual(code, 0)
        _, entries, xml = self.checked_output(out)
        self.assertEqual(len(entries), 1)
        self.assertEqual(xpath(xml, 'count(//Scheme/*)'), '0')

    def test_strip_is_repeatable_across_processes(self):
        # Two attributes on NVItem and NVFlag: their order must not vary.
        base = self.base()
        outs = [os.path.join(self.dir, 's%d.pac' % i) for i in range(4)]
        for out in outs:
            self.assertEqual(run('pacstrip', '--id', 'NV', base, out)[0], 0)
        first = self.read(outs[0])
        for out in outs[1:]:
            self.assertEqual(self.read(out), first)

    def test_output_may_name_an_input(self):
        base = self.base()
        self.assertEqual(run('pacsubst', '--id', 'APP', base, self.ext(), base)[0], 0)
        _, entries, _ = self.checked_output(base)
        self.assertEqual(entries[1]['data'], b'A' * 77)

    def test_outputs_that_are_not_regular_files(self):
        # The package goes out front to back: a pipe, a redirected standard
        # output or one appended to gets it whole and exactly; an input named
        # through a descriptor is refused, and a sink that fails says so.
        data = bytes(range(256)) * 400   # more than a write buffer
        base = pacgen.build([{'ID': 'E1', 'Name': 'e1.bin', 'data': data},
                             {'ID': 'E2', 'Name': 'e2.bin', 'data': data[1:]}] + base_entries())
        ext = pacgen.build([{'ID': 'E1', 'Name': 'x1.bin', 'data': data[::-1]}] + ext_entries(),
                           header={'ProdName': 'EXT'})
        commands = {
            'pacstrip': ['pacstrip', '--id', 'E1', '{base}', '{out}'],
            'pacmerge': ['pacmerge', '--id', 'MODEM,APP', '{base}', '{ext}', '{out}'],
            'pacsubst': ['pacsubst', '--id', 'E1', '{base}', '{ext}', '{out}'],
        }
        q = shlex.quote
        for word, args in commands.items():
            paths = {'base': self.path(word + '.base.pac'), 'ext': self.path(word + '.ext.pac')}

            def inputs():
                # Afresh for each row: a failing row must not spoil the next.
                self.write(word + '.base.pac', base)
                self.write(word + '.ext.pac', ext)

            def line(out):
                return ' '.join([q(korvex_test.KORVEX)] + [q(a.format(out=out, **paths)) for a in args])

            reference = os.path.join(self.dir, word + '.reference.pac')
            inputs()
            self.assertEqual(subprocess.run(line(reference), shell=True).returncode, 0)
            want = self.read(reference)
            pacgen.check(want)
            f = os.path.join(self.dir, word + '.f')
            sinks = [
                ('after a line on a redirected standard output',
                 '{ echo PREFIX; %s; } > %s' % (line('/dev/stdout'), q(f)), None, b'PREFIX\n' + want),
                ('appended to', '%s >> %s' % (line('/dev/stdout'), q(f)), b'earlier\n', b'earlier\n' + want),
                ('through a pipe', '%s | cat > %s' % (line('/dev/stdout'), q(f)), None, want),
            ]
            for sink, command, before, after in sinks:
                with self.subTest(word, sink=sink):
                    inputs()
                    if before is not None:
                        self.write(word + '.f', before)
                    p = subprocess.run(['bash', '-c', command], capture_output=True)
                    self.assertEqual(p.returncode, 0, p)
                    self.assertEqual(self.read(word + '.f'), after)
            with self.subTest(word, sink='an input through a descriptor'):
                inputs()
                p = subprocess.run(['bash', '-c', '%s 3<>%s' % (line('/proc/self/fd/3'), q(paths['base']))],
                                   capture_output=True)
                self.assertEqual((p.returncode, p.stdout.decode().splitlines()),
                                 (255, ['/proc/self/fd/3 is one of the inputs',
                                        'failed to open /proc/self/fd/3 for write', 'failed to store pac']))
                self.assertEqual(self.read(paths['base']), base)
            with self.subTest(word, sink='a device that refuses the bytes'):
                inputs()
                p = subprocess.run(['bash', '-c', line('/dev/full')], capture_output=True)
                self.assertEqual((p.returncode, p.stdout.decode().splitlines()),
                                 (255, ['failed to write /dev/full: no space left on device', 'failed to store pac']))

    def test_failed_write_keeps_the_input(self):
        # A file size limit stands in for a full disk.
        base = self.base()
        before = self.read(base)

        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (3000, 3000))

        code, text, _ = run('pacstrip', '--id', 'NV', base, base, preexec_fn=limit)
        self.assertEqual(code, 255)
        self.assertEqual(text.splitlines(), ['failed to write %s: file too large' % base, 'failed to store pac'])
        self.assertEqual(self.read(base), before)
        self.assertEqual(sorted(os.listdir(self.dir)), ['base.pac'])
        code, text, _ = run('pacstrip', '--id', 'NV', base, os.path.join(self.dir, 'no', 'dir', 'o.pac'))
        self.assertEqual(code, 255)
        self.assertEqual(text.splitlines()[-1], 'failed to store pac')


# Groups of tests, one ctest entry each.
c = korvex_test.Checker()
groups = korvex_test.Groups()
groups.unittest_group("info-checks", c, "PacInfoTest.test_reader_checks", "PacInfoTest.test_xml_checks")
groups.unittest_group("info", c, *["PacInfoTest." + name for name in unittest.defaultTestLoader.getTestCaseNames(PacInfoTest)
                                   if name not in ("test_reader_checks", "test_xml_checks")])
groups.unittest_group("dump", c, PacDumpTest)
groups.unittest_group("edit", c, PacEditTest)
groups.main(c)
