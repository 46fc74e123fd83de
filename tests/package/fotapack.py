"""Reads FOTA packs (formats "QVMOTA01" and "QVMOTA02") and replays their
patches onto an old image the way a target does, from the format tables
alone: LZMA-alone through python's lzma module, CRCs through zlib."""
import lzma
import struct
import zlib


def crcv(data):
    """CRC-32 table, initial value 0, no final inversion."""
    return zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF


def u32s(data, offset, count):
    return list(struct.unpack_from('<%dI' % count, data, offset))


def name_field(data, offset):
    """(name, offset after the field) of a length-prefixed NUL-padded name."""
    length, = struct.unpack_from('<I', data, offset)
    raw = data[offset + 4:offset + 4 + length]
    assert len(raw) == length and length % 4 == 0 and raw.endswith(b'\0'), (offset, length)
    return raw.split(b'\0', 1)[0].decode('utf-8'), offset + 4 + length


def read_pack1(data):
    assert data[:8] == b'QVMOTA01'
    old_crc, base, old_size, comp_crc, comp_size = u32s(data, 8, 5)
    return {'oldCrc': old_crc, 'base': base, 'oldSize': old_size, 'compCrc': comp_crc,
            'compSize': comp_size, 'body': data[28:28 + comp_size], 'length': len(data)}


def read_pack2(data):
    assert data[:8] == b'QVMOTA02'
    size, crc, header_size, tmp_size, bulk_count, block_count, n = u32s(data, 8, 7)
    pack = {'fileSize': size, 'crc': crc, 'headerSize': header_size, 'tmpFileSize': tmp_size,
            'bulkCount': bulk_count, 'blockCount': block_count, 'verNameSize': n,
            'oldVerField': data[36:36 + n], 'newVerField': data[36 + n:36 + 2 * n], 'bulks': []}
    off = 36 + 2 * n
    for _ in range(bulk_count):
        t, = struct.unpack_from('<I', data, off)
        bulk = {'type': t, 'headerOffset': off}
        if t == 0:
            bulk['flashName'], bulk['base'], bulk['oldSize'], bulk['oldCrc'], count = u32s(data, off + 4, 5)
            table = off + 24
            bulk['bundles'] = [tuple(u32s(data, table + 8 * i, 2)) for i in range(count)]
            off = table + 8 * count
        elif t == 1:
            bulk['fname'], p = name_field(data, off + 4)
            (bulk['oldFileSize'], bulk['oldFileCrc'], bulk['oldSize'], bulk['oldCrc'], bulk['newSize'],
             bulk['dataBlockSize'], count) = u32s(data, p, 7)
            bulk['base'] = 0
            table = p + 28
            bulk['bundles'] = [tuple(u32s(data, table + 8 * i, 2)) for i in range(count)]
            off = table + 8 * count
        elif t == 2:
            bulk['fname'], p = name_field(data, off + 4)
            bulk['oldSize'], bulk['oldCrc'], bulk['newSize'], size_, offset = u32s(data, p, 5)
            bulk['base'] = 0
            bulk['bundles'] = [(size_, offset)]
            off = p + 20
        elif t == 3:
            bulk['fname'], p = name_field(data, off + 4)
            bulk['size'], bulk['crc'] = u32s(data, p, 2)
            off = p + 8
        elif t == 4:
            bulk['fname'], p = name_field(data, off + 4)
            bulk['size'], bulk['crc'], bulk['offset'], bulk['compSize'] = u32s(data, p, 4)
            off = p + 16
        else:
            raise AssertionError('bulk type %d' % t)
        bulk['headerEnd'] = off
        pack['bulks'].append(bulk)
    pack['bulkHeadersEnd'] = off
    return pack


def unpack_bundle(compressed):
    """Blocks of one bundle: [(newPos, newCrc, [(oldPos, diff, extra)])]."""
    raw = lzma.decompress(compressed, format=lzma.FORMAT_ALONE)
    count, = struct.unpack_from('<I', raw, 0)
    off = 4
    records = []
    for _ in range(count):
        new_pos, new_crc, pieces = u32s(raw, off, 3)
        off += 12
        plist = []
        for _ in range(pieces):
            plist.append(tuple(u32s(raw, off, 3)))
            off += 12
        records.append((new_pos, new_crc, plist))
    diffs = off
    extras = diffs + sum(d for rec in records for _, d, _ in rec[2])
    assert extras + sum(e for rec in records for _, _, e in rec[2]) == len(raw), 'bundle length'
    blocks = []
    for new_pos, new_crc, plist in records:
        pieces = []
        for old_pos, d, e in plist:
            pieces.append((old_pos, raw[diffs:diffs + d], raw[extras:extras + e]))
            diffs += d
            extras += e
        blocks.append((new_pos, new_crc, pieces))
    return blocks


def apply_blocks(flash, base, blocks, old_size):
    """Writes each block into `flash` (a bytearray) in stored order; every
    block reads the flash as the blocks before it left it."""
    for new_pos, new_crc, pieces in blocks:
        out = bytearray()
        for old_pos, diff, extra in pieces:
            src = old_pos - base
            assert 0 <= src and src + len(diff) <= old_size, 'piece reads outside the old image'
            out += bytes((flash[src + k] + diff[k]) & 0xFF for k in range(len(diff)))
            out += extra
        assert crcv(bytes(out)) == new_crc, 'block CRC at 0x%x' % new_pos
        pos = new_pos - base
        flash[pos:pos + len(out)] = out


def apply_patch_bulk(pack_bytes, bulk, old, new_size):
    flash = bytearray(old) + bytearray(max(0, new_size - len(old)))
    for size, offset in bulk['bundles']:
        apply_blocks(flash, bulk['base'], unpack_bundle(pack_bytes[offset:offset + size]), len(old))
    return bytes(flash[:new_size])


def apply_pack1(data, old, new_size):
    p = read_pack1(data)
    flash = bytearray(old) + bytearray(max(0, new_size - len(old)))
    apply_blocks(flash, p['base'], unpack_bundle(p['body']), len(old))
    return bytes(flash[:new_size])


def apply_pack2(data, flashes, files):
    """Replays every bulk: `flashes` maps flash base to old content plus the
    expected new size, `files` is a dict path -> content that is updated in
    place. Returns the new flash contents by base."""
    p = read_pack2(data)
    out = {}
    for bulk in p['bulks']:
        t = bulk['type']
        if t == 0:
            old, new_size = flashes[bulk['base']]
            assert bulk['oldSize'] == len(old) and bulk['oldCrc'] == crcv(old)
            out[bulk['base']] = apply_patch_bulk(data, bulk, old, new_size)
        elif t in (1, 2):
            old = files[bulk['fname']]
            assert bulk['oldSize'] == len(old) and bulk['oldCrc'] == crcv(old)
            files[bulk['fname']] = apply_patch_bulk(data, bulk, old, bulk['newSize'])
        elif t == 3:
            old = files.pop(bulk['fname'], b'')
            assert bulk['size'] == len(old) and bulk['crc'] == crcv(old)
        else:
            content = lzma.decompress(data[bulk['offset']:bulk['offset'] + bulk['compSize']],
                                      format=lzma.FORMAT_ALONE)
            assert len(content) == bulk['size'] and crcv(content) == bulk['crc']
            files[bulk['fname']] = content
    return out


def info_lines2(data):
    """What fotainfo prints for a format 2 pack."""
    p = read_pack2(data)
    name = lambda field: field.split(b'\0', 1)[0].decode('utf-8')
    lines = ['FOTA 02', '  headerSize = %d' % p['headerSize'], '  tmpFileSize = %d' % p['tmpFileSize'],
             '  bulkCount = %d' % p['bulkCount'], '  blockCount = %d' % p['blockCount'],
             '  verNameSize = %d' % p['verNameSize'], '  oldVerName = "%s"' % name(p['oldVerField']),
             '  newVerName = "%s"' % name(p['newVerField'])]
    for i, b in enumerate(p['bulks']):
        t = b['type']
        data_size = sum(s for s, _ in b.get('bundles', []))
        if t == 0:
            fname = struct.pack('<I', b['flashName']).split(b'\0', 1)[0].decode('ascii')
            lines += ['bulk #%d, type 0 (FLASH patch)' % i, '  flashName = "%s"' % fname,
                      '  base = 0x%x' % b['base'], '  oldSize = %d' % b['oldSize'], '  oldCrc = 0x%x' % b['oldCrc'],
                      '  bundleCount = %d' % len(b['bundles']), '  dataSize = %d' % data_size]
        elif t == 1:
            lines += ['bulk #%d, type 1 (blocked file patch)' % i, '  fname = "%s"' % b['fname'],
                      '  oldFileCrc = 0x%x' % b['oldFileCrc'], '  oldFileSize = %d' % b['oldFileSize'],
                      '  oldCrc = 0x%x' % b['oldCrc'], '  oldSize = %d' % b['oldSize'], '  newSize = %d' % b['newSize'],
                      '  dataBlockSize = %d' % b['dataBlockSize'], '  bundleCount = %d' % len(b['bundles']),
                      '  dataSize = %d' % data_size]
        elif t == 2:
            lines += ['bulk #%d, type 2 (plain file patch)' % i, '  fname = "%s"' % b['fname'],
                      '  oldCrc = 0x%x' % b['oldCrc'], '  oldSize = %d' % b['oldSize'], '  newSize = %d' % b['newSize'],
                      '  dataSize = %d' % data_size]
        elif t == 3:
            lines += ['bulk #%d, type 3 (remove file)' % i, '  fname = "%s"' % b['fname'],
                      '  size = %d' % b['size'], '  crc = 0x%x' % b['crc']]
        else:
            lines += ['bulk #%d, type 4 (insert file)' % i, '  fname = "%s"' % b['fname'], '  crc = 0x%x' % b['crc'],
                      '  size = %d' % b['size'], '  offset = %d' % b['offset'], '  comp size = %d' % b['compSize']]
    return lines


def check_pack2(data):
    """The layout rules every format 2 pack keeps."""
    p = read_pack2(data)
    assert p['fileSize'] == len(data), 'file size'
    assert p['crc'] == crcv(data[16:]), 'crc'
    assert p['verNameSize'] % 4 == 0
    assert p['bulkHeadersEnd'] == p['headerSize'], 'header size'
    # Bulk data follows in bulk order without gaps up to the end.
    at = p['headerSize']
    blocks = 0
    for b in p['bulks']:
        if b['type'] in (0, 1, 2):
            for size, offset in b['bundles']:
                if size == 0:
                    continue
                assert offset == at, ('bundle offset', offset, at)
                at += size
                blocks += len(unpack_bundle(data[offset:offset + size]))
        elif b['type'] == 4:
            assert b['offset'] == at
            at += b['compSize']
            blocks += 1
        else:
            blocks += 1
    assert at == len(data), 'data end'
    assert blocks == p['blockCount'], 'block count'
    return p


def lod_text(address, data, params=(), more=()):
    """A lod of the region `data` at `address`, then the (address, data)
    regions of `more`."""
    lines = ['#$%s=%s' % kv for kv in params]
    total = 0
    for at, region in ((address, data),) + tuple(more):
        assert len(region) % 4 == 0
        words = struct.unpack('<%dI' % (len(region) // 4), region)
        lines += ['@%08x' % at] + ['%08x' % w for w in words]
        total += sum(words)
    # The sum of the words, as the readers check it.
    return ('\n'.join(lines) + '\n#checksum=%08x\n' % (total & 0xFFFFFFFF)).encode()
