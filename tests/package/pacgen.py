"""Writes and checks pac packages for the tests, from the format tables alone.

The package is little-endian: a 2124-byte header, 2580-byte entry records,
then the entry data. Both checksums are CRC-16/ARC ('crc-16' in crcmod).
"""
import struct
import sys

import crcmod.predefined

crc16 = crcmod.predefined.mkCrcFun('crc-16')

HEADER_SIZE = 2124
RECORD_SIZE = 2580
MAGIC = 0xFFFAFFFA

# Header fields: offset, struct format.
H = {
    'Version': (0, 48), 'file_size': (48, '<I'), 'ProdName': (52, 512), 'ProdVersion': (564, 512),
    'count': (1076, '<I'), 'header_size': (1080, '<I'), 'Mode': (1084, '<I'), 'FlashType': (1088, '<I'),
    'NandStrategy': (1092, '<I'), 'NvBackup': (1096, '<I'), 'NandPageType': (1100, '<I'),
    'ProdAlias': (1104, 200), 'OmaDmProduct': (1304, '<I'), 'IsOmaDM': (1308, '<I'),
    'IsPreload': (1312, '<I'), 'magic': (2116, '<I'), 'crc1': (2120, '<H'), 'crc2': (2122, '<H'),
}
# Record fields, relative to the record.
R = {
    'record_size': (0, '<I'), 'ID': (4, 512), 'Name': (516, 512), 'Version': (1028, 512),
    'size': (1540, '<I'), 'Flag': (1544, '<I'), 'FileCheck': (1548, '<I'), 'offset': (1552, '<I'),
    'CanOmit': (1556, '<I'), 'constant': (1560, '<I'), 'Address': (1564, '<I'),
}


def text_field(text, width):
    raw = text.encode('utf-16-le')
    assert len(raw) <= width - 2, text
    return raw + b'\0' * (width - len(raw))


def read_text(raw):
    units = [raw[i:i + 2] for i in range(0, len(raw), 2)]
    out = b''
    for u in units:
        if u == b'\0\0':
            break
        out += u
    return out.decode('utf-16-le')


def put(buf, table, name, value, base=0):
    off, fmt = table[name]
    if isinstance(fmt, int):
        buf[base + off:base + off + fmt] = text_field(value, fmt)
    else:
        struct.pack_into(fmt, buf, base + off, value)


def get(buf, table, name, base=0):
    off, fmt = table[name]
    if isinstance(fmt, int):
        return read_text(bytes(buf[base + off:base + off + fmt]))
    return struct.unpack_from(fmt, buf, base + off)[0]


def esc(s):
    return s.replace('&', '&amp;').replace('<', '&lt;').replace('"', '&quot;')


def bma_xml(prod_name, scheme='SCHEME', files=(), nv_items=(), nv_backup=0, extra_product='', extra_root=''):
    """A BMAConfig document. files: dicts with ID, IDAlias, Type, Base, Size,
    Flag, CheckFlag, Description; nv_items: dicts with name, backup, id, use,
    flags (list of (name, check))."""
    x = ['<?xml version="1.0" encoding="UTF-8"?>', '<BMAConfig>', '<ProductList>',
         '<Product name="%s">' % esc(prod_name), '<SchemeName>%s</SchemeName>' % esc(scheme),
         '<FlashTypeID>7</FlashTypeID>', '<Mode>9</Mode>', extra_product,
         '<NVBackup backup="%s">' % nv_backup]
    for nv in nv_items:
        x.append('<NVItem backup="%s" name="%s"><ID>%s</ID><BackupFlag use="%s">'
                 % (nv.get('backup', '1'), esc(nv['name']), nv['id'], nv.get('use', '1')))
        for name, check in nv.get('flags', ()):
            x.append('<NVFlag check="%s" name="%s"/>' % (check, name))
        x.append('</BackupFlag></NVItem>')
    x += ['</NVBackup>', '</Product>', '</ProductList>', '<SchemeList>', '<Scheme name="%s">' % esc(scheme)]
    for f in files:
        x.append('<File><ID>%s</ID><IDAlias>%s</IDAlias><Type>%s</Type><Block><Base>%s</Base>'
                 '<Size>%s</Size></Block><Flag>%s</Flag><CheckFlag>%s</CheckFlag>'
                 '<Description>%s</Description></File>'
                 % (esc(f['ID']), esc(f.get('IDAlias', '')), esc(f.get('Type', '')), f.get('Base', '0x0'),
                    f.get('Size', '0x0'), f.get('Flag', 1), f.get('CheckFlag', 0), esc(f.get('Description', ''))))
    x += ['</Scheme>', '</SchemeList>', extra_root, '</BMAConfig>']
    return '\n'.join(x).encode('utf-8')


def build(entries, header=None, layout=None):
    """Package bytes. entries: dicts with ID, Name, Version, data, Flag,
    FileCheck, CanOmit, Address. layout: optional list of (offset, size)
    per entry to give the records instead of the dense layout."""
    hdr = {'Version': 'BP_R1.0.0', 'ProdName': 'PROD', 'ProdVersion': 'v1', 'ProdAlias': 'alias',
           'Mode': 0, 'FlashType': 1, 'NandStrategy': 0, 'NvBackup': 0, 'NandPageType': 0,
           'OmaDmProduct': 0, 'IsOmaDM': 1, 'IsPreload': 1}
    hdr.update(header or {})
    n = len(entries)
    records = bytearray(RECORD_SIZE * n)
    offset = HEADER_SIZE + RECORD_SIZE * n
    data = b''
    for i, e in enumerate(entries):
        base = RECORD_SIZE * i
        size = len(e.get('data', b''))
        off = offset
        if layout is not None:
            off, size = layout[i]
        put(records, R, 'record_size', RECORD_SIZE, base)
        for k in ('ID', 'Name', 'Version'):
            put(records, R, k, e.get(k, ''), base)
        put(records, R, 'size', size, base)
        put(records, R, 'Flag', e.get('Flag', 1), base)
        put(records, R, 'FileCheck', e.get('FileCheck', 0), base)
        put(records, R, 'offset', off, base)
        put(records, R, 'CanOmit', e.get('CanOmit', 0), base)
        put(records, R, 'constant', 1, base)
        put(records, R, 'Address', e.get('Address', 0), base)
        data += e.get('data', b'')
        offset += len(e.get('data', b''))
    body = bytes(records) + data
    h = bytearray(HEADER_SIZE)
    for k, v in hdr.items():
        put(h, H, k, v)
    put(h, H, 'file_size', HEADER_SIZE + len(body))
    put(h, H, 'count', n)
    put(h, H, 'header_size', HEADER_SIZE)
    put(h, H, 'magic', MAGIC)
    return fix_crcs(bytes(h) + body)


def fix_crcs(pac):
    """Recomputes both checksums, so that a corruption reaches the later checks."""
    b = bytearray(pac)
    struct.pack_into('<H', b, 2120, crc16(bytes(b[:2120])))
    struct.pack_into('<H', b, 2122, crc16(bytes(b[HEADER_SIZE:])))
    return bytes(b)


def patch(pac, table, name, value, base=0, crcs=True):
    b = bytearray(pac)
    put(b, table, name, value, base)
    return fix_crcs(bytes(b)) if crcs else bytes(b)


def check(pac):
    """Checks a package as a writer must make it and returns (header, entries).

    Raises AssertionError on any fault: checksums, sizes, constants, dense
    offsets, the XML entry last."""
    assert len(pac) >= HEADER_SIZE
    hdr = {k: get(pac, H, k) for k in H}
    assert hdr['file_size'] == len(pac), 'size field'
    assert hdr['magic'] == MAGIC, 'magic'
    assert hdr['header_size'] == HEADER_SIZE, 'header size'
    assert hdr['crc1'] == crc16(pac[:2120]), 'header crc'
    assert hdr['crc2'] == crc16(pac[HEADER_SIZE:]), 'body crc'
    assert pac[1316:2116] == bytes(800), 'reserved header bytes'
    n = hdr['count']
    offset = HEADER_SIZE + RECORD_SIZE * n
    entries = []
    for i in range(n):
        base = HEADER_SIZE + RECORD_SIZE * i
        e = {k: get(pac, R, k, base) for k in R}
        assert e['record_size'] == RECORD_SIZE
        assert e['constant'] == 1
        assert e['offset'] == offset, 'dense layout'
        assert pac[base + 1568:base + RECORD_SIZE] == bytes(1012), 'reserved record bytes'
        e['data'] = pac[e['offset']:e['offset'] + e['size']]
        offset += e['size']
        entries.append(e)
    assert offset == len(pac), 'data ends the file'
    assert n >= 1 and entries[-1]['Flag'] == 2, 'xml entry last'
    assert entries[-1]['ID'] == '' and entries[-1]['Name'] == hdr['ProdName'] + '.xml'
    return hdr, entries


def write_big(path, total_mib, pieces=8):
    """A package of about total_mib MiB, written piecewise."""
    import os
    piece = (total_mib << 20) // pieces
    block = os.urandom(1 << 20)
    files = [{'ID': 'P%d' % i, 'Type': 'CODE', 'Base': '0x%x' % (i << 24), 'Size': '0x%x' % piece}
             for i in range(pieces)]
    xml = bma_xml('BIG', files=files)
    names = [('P%d' % i, 'p%d.bin' % i, piece) for i in range(pieces)] + [('', 'BIG.xml', len(xml))]
    n = len(names)
    records = bytearray(RECORD_SIZE * n)
    offset = HEADER_SIZE + RECORD_SIZE * n
    for i, (eid, name, size) in enumerate(names):
        base = RECORD_SIZE * i
        put(records, R, 'record_size', RECORD_SIZE, base)
        put(records, R, 'ID', eid, base)
        put(records, R, 'Name', name, base)
        put(records, R, 'size', size, base)
        put(records, R, 'Flag', 2 if not eid else 1, base)
        put(records, R, 'offset', offset, base)
        put(records, R, 'constant', 1, base)
        offset += size
    crc = crc16(bytes(records))
    for _ in range(piece * pieces >> 20):
        crc = crc16(block, crc)
    tail = (piece * pieces) & ((1 << 20) - 1)
    crc = crc16(block[:tail], crc)
    crc = crc16(xml, crc)
    h = bytearray(HEADER_SIZE)
    put(h, H, 'ProdName', 'BIG')
    put(h, H, 'file_size', offset)
    put(h, H, 'count', n)
    put(h, H, 'header_size', HEADER_SIZE)
    put(h, H, 'IsOmaDM', 1)
    put(h, H, 'IsPreload', 1)
    put(h, H, 'magic', MAGIC)
    put(h, H, 'crc1', crc16(bytes(h[:2120])))
    put(h, H, 'crc2', crc)
    with open(path, 'wb') as f:
        f.write(h)
        f.write(records)
        for _ in range(piece * pieces >> 20):
            f.write(block)
        f.write(block[:tail])
        f.write(xml)


if __name__ == '__main__':
    # pacgen.py big OUT MIB: a large package for the benchmark.
    if len(sys.argv) == 4 and sys.argv[1] == 'big':
        write_big(sys.argv[2], int(sys.argv[3]))
    else:
        sys.exit('usage: pacgen.py big OUT MIB')
