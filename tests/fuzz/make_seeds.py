#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets: make_seeds.py OUT NAME...

Each NAME gets the folder OUT/NAME. Seeds come from the tests' own fixture
writers (tests/package, tests/image, tests/tracelib), the ELF fixtures built
by the cross binutils, Debian tools, and korvex's writers where a format is
best made by them. Where a checksum guards a parser, the seed carries a
valid one, and targets with a leading mode byte get it (0: as is, 1: the
target recomputes the checksums)."""

import lzma
import os
import shutil
import struct
import subprocess
import sys
import tempfile

SOURCE = os.environ['KORVEX_SOURCE_DIR']
KORVEX = os.environ['KORVEX']
ELF = os.environ['KORVEX_ELF_FIXTURES']
for sub in ('package', 'image', 'tracelib'):
    sys.path.insert(0, os.path.join(SOURCE, 'tests', sub))

WORK = tempfile.mkdtemp(prefix='korvex-seeds-')


def korvex(*args, cwd=None):
    p = subprocess.run([KORVEX, *map(str, args)], cwd=cwd or WORK, capture_output=True, timeout=300)
    if p.returncode != 0:
        raise SystemExit('korvex %s failed: %s' % (' '.join(map(str, args)), p.stdout.decode(errors='replace')))
    return p.stdout


def tool(*args, data=None, cwd=None):
    p = subprocess.run(list(map(str, args)), input=data, cwd=cwd or WORK, capture_output=True, timeout=300)
    if p.returncode != 0:
        raise SystemExit('%s failed: %s' % (args[0], p.stderr.decode(errors='replace')))
    return p.stdout


def work(name):
    return os.path.join(WORK, name)


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def elf(name):
    return os.path.join(ELF, name)


class Seeds:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    def add(self, name, data):
        if isinstance(data, str):
            data = data.encode()
        with open(os.path.join(self.folder, name), 'wb') as f:
            f.write(data)
        self.count += 1


SEP = b'\n--8<--\n'


def parts(*items):
    return SEP.join(items)


def xor(data):
    x = 0
    for b in data:
        x ^= b
    return x


def host_packet(flow, payload, start=0xAD):
    body = bytes([flow]) + payload
    packet = bytes([start]) + struct.pack('>H', len(body)) + body
    return packet + bytes([xor(packet[3:])])


def escaped(packet):
    out = bytearray()
    for b in packet:
        if b in (0x11, 0x13, 0x5C):
            out += bytes([0x5C, (~b) & 0xFF])
        else:
            out.append(b)
    return bytes(out)


# ---- core services and the device link ----

def seeds_elf(s):
    for name in ('thumb.elf', 'mips.elf', 'evil.elf', 'blob.elf', 'nosect.elf', 'host64.o'):
        s.add(name, read(elf(name)))


def lod_of(elf_name, *args):
    out = work(elf_name + '.lod')
    korvex('elf2lod', *args, elf(elf_name), out)
    return read(out)


def seeds_lod(s):
    s.add('thumb.lod', lod_of('thumb.elf'))
    s.add('blob.lod', lod_of('blob.elf', '--param', 'BOOT_SECTOR=0x00100000', '--boot'))
    s.add('mips.lod', lod_of('mips.elf', '--mips'))
    flash = b'#$BOOT_SECTOR=0x08000000\n#$mode=flash\n@08000000\n12345678\n9abcdef0\n@08001000\nffffffff\n' \
        b'#checksum=acf13567\n'
    s.add('flash.lod', flash)
    s.add('merge.lod', parts(flash, b'#$BOOT_SECTOR=0x08002000\n@08002000\n00000001\n@08000008\n00000002\n'))
    # Line ends of other writers: CR LF, none after the checksum line, data
    # words of fewer digits.
    s.add('crlf-no-last-newline.lod', b'#$mode=ram\r\n@80001000\r\n12345678\r\n9ABCDEF0\r\n1f\r\n@80002000\r\n'
          b'00000001\r\n#checksum=acf13588')


def service_stream():
    event = b'\xad\x00\x06\xff\x00' + struct.pack('<I', 0x12345678)
    event += bytes([xor(event[3:])])
    nak = b'\xad\x00\x02\xfd\xff\x02'
    read_reply = host_packet(0xFF, bytes([0x21]) + bytes(range(16)))
    return event + b'noise' + host_packet(0xFE, b'\x07' + b'\x11\x13\x5c' * 4) + nak + read_reply + \
        host_packet(0x98, b'trace text\x00')


def reads(*sizes):
    """The read sizes of the link targets: a count, then each size less one."""
    return bytes([len(sizes) - 1]) + bytes(n - 1 for n in sizes)


def seeds_hostpacket(s):
    stream = service_stream()
    s.add('uart', bytes([2]) + reads(5) + stream)
    s.add('uart-pending', bytes([2 | 8]) + reads(9) + bytes([0x21, 16]) + stream)
    s.add('debughost', bytes([0]) + reads(3) + escaped(stream))
    s.add('debughost-bytes', bytes([0 | 8]) + reads(1) + bytes([0x21, 16]) + escaped(stream))
    s.add('debuguart', bytes([1]) + reads(17, 1, 2) + escaped(stream))
    s.add('checked-uart', bytes([2 | 4]) + reads(1) + stream)
    s.add('uart-whole', bytes([2]) + reads(256) + stream)


def brelink_frame(kind, payload):
    return b'\xbb' + struct.pack('>H', len(payload)) + bytes([kind]) + payload


def seeds_brelink(s):
    frames = [brelink_frame(0x7F, struct.pack('<I', 0x80001000) + bytes(range(32))), brelink_frame(0x7E, b''),
              brelink_frame(0xB5, host_packet(0xFE, b'\x03abcd')), b'junk' + brelink_frame(0xB5, service_stream()[:10])]
    stream = b''.join(frames)
    s.add('frames', reads(8) + stream)
    s.add('bytes', reads(1) + stream)
    s.add('whole', reads(256) + stream)
    # Each frame's last byte in a read of its own.
    s.add('last-byte-apart', reads(*[n for f in frames for n in (len(f) - 1, 1)]) + stream)


def seeds_brelink_worker(s):
    def op(kind, arg, address):
        return struct.pack("<BHI", kind, arg, address)

    def memory(address, data):
        return brelink_frame(0x7F, struct.pack('<I', address) + data)

    def session(ops, replies):
        return bytes([len(ops) - 1]) + b''.join(ops) + parts(*replies)

    block = bytes((i * 5) & 0xFF for i in range(3000))
    # read32, a block read of two chunks (the first in two pieces with an
    # event between), write32, a packet with its answer after another
    # flow's, read16 after junk, a block write of two frames.
    ops = [op(2, 0, 0x80001000), op(4, 2999, 0x80002000), op(6, 0x1234, 0x80003000), op(8, 0x0521, 0),
           op(1, 0, 0x80001004), op(7, 0x11, 0x80004000)]
    replies = [memory(0x80001000, b'\x78\x56\x34\x12'),
               memory(0x80002000, block[:1000]) + brelink_frame(0xB5, host_packet(0x30, b'event')) +
               memory(0x80002000 + 1000, block[1000:2048]),
               memory(0x80002000 + 2048, block[2048:]),
               brelink_frame(0x7E, b''),
               brelink_frame(0xB5, host_packet(0x22, b'other flow')) + brelink_frame(0xB5, host_packet(0x21, b'ack')),
               b'junk' + memory(0x80001004, b'\xcd\xab'),
               brelink_frame(0x7E, b''), brelink_frame(0x7E, b'')]
    s.add('session', session(ops, replies))
    # The same without the writes, its replies arriving in reads of 1, 3 and
    # 7 bytes (the size in the first byte's top 3 bits).
    for size in (1, 3, 7):
        data = session([ops[0], ops[1], ops[3], ops[4]], [replies[0], replies[1], replies[2], replies[4], replies[5]])
        s.add('session-reads-%d' % size, bytes([data[0] | size << 5]) + data[1:])
    # A reply of the wrong address, one of the wrong size, a block read
    # cancelled after its first piece, a special block read, a packet sent
    # without waiting, and an answer cut inside its frame.
    ops = [op(0, 0, 0x80001000), op(3, 0, 0x80001001), op(4, 0x8000 | 4000, 0x80002000), op(5, 99, 0x80005000),
           op(9, 0x33, 0), op(8, 0x07, 0)]
    replies = [memory(0x80001001, b'\x01'), memory(0x80001001, b'\x01\x02'), memory(0x80002000, block[:2048]),
               memory(0x80005000, block[:60]) + memory(0x80005000 + 60, block[60:100]), b'unasked',
               brelink_frame(0xB5, host_packet(0x07, b'reply'))[:9]]
    s.add('faults', session(ops, replies))
    # Block reads answered at the chunk's bound: the bytes asked, a byte
    # more, and a last piece a byte past the chunk.
    ops = [op(4, 99, 0x80006000), op(4, 99, 0x80007000), op(5, 2047, 0x80008000)]
    replies = [memory(0x80006000, block[:100]), memory(0x80007000, block[:101]),
               memory(0x80008000, block[:2047]) + memory(0x80008000 + 2047, block[2047:2049])]
    s.add('block-bounds', session(ops, replies))


def diag_packet(sn, type_, subcmd, payload=b''):
    return struct.pack('<IHBB', sn, 8 + len(payload), type_, subcmd) + payload


def diag_frame(packet):
    out = bytearray([0x7E])
    for b in packet:
        if b in (0x7D, 0x7E):
            out += bytes([0x7D, b ^ 0x20])
        else:
            out.append(b)
    return bytes(out) + b'\x7e'


def diag_stream():
    memory = struct.pack('<HHI', 0xA003, 0, 0x80001000) + struct.pack('<II', 0, 4) + b'\x7e\x7d\x01\x02'
    return [diag_packet(0xAB000001, 11, 0, memory), diag_packet(0xAB000002, 13, 1, b'nv item'),
            diag_packet(0xAB000003, 0x98, 0, b'trace'), diag_packet(0, 0xD3, 0),
            diag_packet(0xAB000004, 0xFF, 0, b'abort'), diag_packet(0xAB000005, 5, 2, b'\x7d\x7e\x7d')]


def seeds_diagpacket(s):
    # The second byte picks the request each packet answers (0: a byte read
    # of the count the reply states).
    packets = diag_stream()
    s.add('frames', bytes([4, 0]) + b'\x7e\x7e' + b''.join(diag_frame(p) for p in packets))
    s.add('stream', bytes([1 | 8, 0]) + b''.join(packets))
    # Replies to byte reads of 8 with a byte less, the bytes asked and one more.
    bound = [diag_packet(0xAB000010 + n, 11, 0, struct.pack('<HHIII', 0xA003, 0, 0x80001000, 0, 8) + bytes(range(n)))
             for n in (7, 8, 9)]
    s.add('data-bound-frames', bytes([4, 0]) + b''.join(diag_frame(p) for p in bound))
    s.add('data-bound-stream', bytes([1, 0]) + b''.join(bound))


def seeds_cmm(s):
    script = b'; offline image\nDATA.LOAD.BINARY a.bin 0x80000000\nDATA.LOAD.ELF b.elf\n' \
             b'DATA.LOAD.BINARY a.bin 0x80000100 /NOCLEAR\r\ndata.load.binary a.bin 0xA0000200\n'
    s.add('thumb', parts(script, bytes(range(256)) * 2, read(elf('thumb.elf'))))
    s.add('mips', parts(script, b'\x11\x22\x33\x44' * 8, read(elf('mips.elf'))))


# ---- remote target diagnostics ----

def seeds_bscore(s):
    def section(kind, data):
        return struct.pack('<II', kind, len(data) + 8) + data

    def save_area(size, first):
        return b''.join(struct.pack('<I', first + i) for i in range(size // 4))

    def image(sections):
        body = b''.join(sections) + struct.pack('<II', 0, 16) + b'COREEND\0'
        size = 12 + len(body)
        import zlib
        return b'BSCR' + struct.pack('<II', size, zlib.crc32(body) & 0xFFFFFFFF) + body

    memory = section(2, struct.pack('<II', 0xDEADBEEF, 0x80000000) + bytes(range(64)))
    profile = section(3, struct.pack('<III', 0x00102F02, 0x00200011, 0x00308011))
    s.add('a5', image([section(1, b'v1.2.3\0'), memory, profile, section(4, b'data abort\0'),
                       section(5, b'cp assert\0'), section(64, save_area(0x290, 0x100)),
                       section(65, save_area(0x50, 0x200))]))
    s.add('m33', image([section(1, b'm33 fw'), memory, section(66, save_area(0xF0, 0x300))]))
    cleared = bytearray(image([memory, section(66, save_area(0xF0, 0x300))]))
    cleared[:12] = b'\0' * 12
    s.add('cleared', bytes(cleared))


def seeds_prf(s):
    words = [0x00102F02, 0x00200011, 0x00000000 | (3 << 16), 0x00308011, 0xFFF00022, 0x00018022]
    raw = b''.join(struct.pack('<I', w) for w in words)
    s.add('ring', struct.pack('<HHB', len(words), 2, 1) + raw + raw)
    s.add('linear', struct.pack('<HHB', 0, 0, 0) + raw)
    # An odd start: the ring's jump records are ignored.
    s.add('ring-ignore-jump', struct.pack('<HHB', len(words), 3, 1) + raw + raw)


def seeds_profile_dump(s):
    def ring(*words):
        return b''.join(struct.pack('<I', w) for w in words)

    events = ring(0x00102F02, 0x00200011, 0x00030000, 0x00308011, 0xFFF00022, 0x00018022, 0, 0)
    ctx = struct.pack('<IIHHI', 0, 0x20010000, 6, 8, 32768)
    spal = struct.pack('<IIHH', 0, 0x20020000, 2, 4)
    rfdig = struct.pack('<IIII', 0x20030000, 24, 8, 0)
    hal = struct.pack('<IIII', 0, 0x20040000, 32, 12) + bytes(20)
    s.add('all', bytes([0, 0]) + ctx + events + spal + events[:16] + rfdig + events[:24])
    s.add('hal-after-failed-ctx', bytes([2, 1]) + hal + events + spal + events[:16] + rfdig + events[:24])
    s.add('hal-elf', bytes([5, 0]) + hal + events + spal + events[:16] + rfdig + events[:24])
    s.add('failed-rings', bytes([0, 0x0A]) + ctx + spal + rfdig + events)


def gdb_packet(body):
    return b'$' + body + b'#' + b'%02x' % (sum(body) & 0xFF)


def seeds_gdbpacket(s):
    session = b'+' + gdb_packet(b'qSupported:multiprocess+;swbreak+;hwbreak+') + b'+' + gdb_packet(b'?') + \
        gdb_packet(b'm20000000,40') + b'-' + gdb_packet(b'M20000000,4:11223344') + b'\x03' + \
        gdb_packet(b'X20000000,2:}\x03}\x04') + gdb_packet(b'qXfer:features:read:target.xml:0,fff') + \
        b'$bad#zz' + gdb_packet(b'vCont?')[:-1] + b'00'
    s.add('session', bytes([5]) + session)
    s.add('whole', bytes([46]) + session)


# ---- firmware image tools ----

def seeds_uimage(s):
    out = work('blob.uimage')
    korvex('mkuimage', '--name', 'fuzz', '--timestamp', '1700000000', elf('blob.elf'), out)
    s.add('blob', read(out))
    data = work('kernel.bin')
    with open(data, 'wb') as f:
        f.write(bytes(range(256)) * 4)
    tool('mkimage', '-A', 'arm', '-O', 'linux', '-T', 'kernel', '-C', 'none', '-a', '0x8000', '-e', '0x8000',
         '-n', 'peer', '-d', data, work('peer.uimage'))
    s.add('mkimage', read(work('peer.uimage')))


def seeds_appimg(s):
    out = work('blob.appimg')
    korvex('mkappimg', '--start', 'app_start', '--end', 'app_end', elf('blob.elf'), out)
    s.add('blob', read(out))
    s.add('short', read(out)[:100])


KEYS = {}


def key(stem, *args):
    """A key pair made once by skeygen: (private path, public path)."""
    if stem not in KEYS:
        pri, pub = work(stem + '.pri'), work(stem + '.pub')
        korvex('skeygen', *args, pri, pub)
        KEYS[stem] = (pri, pub)
    return KEYS[stem]


def signed_images():
    """An unsigned image and the same with one, two and three certificates."""
    import simage_util as su
    if 'images' in KEYS:
        return KEYS['images']
    root = key('root_rsa', '--type', 'rsa', '--bits', '2048')
    debug = key('debug_ec', '--type', 'ec', '--curve', 'secp256r1')
    devel = key('devel_ec', '--type', 'ec', '--curve', 'secp384r1')
    payload = bytes((i * 13) & 0xFF for i in range(600))
    unsigned = work('unsigned.img')
    with open(unsigned, 'wb') as f:
        f.write(su.build_image(payload, name=b'fuzz', check=1, load=0x60001000, entry=0x60001235,
                               timestamp=1700000000))
    korvex('ssign', '--debug_pub', debug[1], root[0], root[1], '0x10', unsigned, work('k.img'))
    korvex('ssigndebug', debug[0], debug[1], devel[1], '0xff00', work('k.img'), work('kd.img'))
    korvex('ssigndevel', devel[0], devel[1], '7', '0a0b0c', work('kd.img'), work('kdv.img'))
    crc = work('crc.img')
    with open(crc, 'wb') as f:
        f.write(su.build_image(payload[:64], name=b'crc', check=0))
    KEYS['images'] = {name: read(path) for name, path in
                      (('unsigned', unsigned), ('crc', crc), ('k', work('k.img')), ('kd', work('kd.img')),
                       ('kdv', work('kdv.img')))}
    return KEYS['images']


def seeds_simage(s):
    import simage_util as su
    for name, data in signed_images().items():
        s.add(name, bytes([3]) + data)
    s.add('kdv-as-is', bytes([0]) + signed_images()['kdv'])
    # A header as long as the file, at the least and the most a header
    # holds, and headers a byte and 64 bytes longer than their file.
    for size in (256, 4096):
        s.add('header-is-file-%d' % size, bytes([1]) + su.build_image(header_size=size))
    for past in (1, 64):
        image = bytearray(su.build_image(header_size=256))
        struct.pack_into('<I', image, 124, 256 + past)
        s.add('header-%d-past-file' % past, bytes([1]) + bytes(image))


def raw_rsa_cert(length, modulus_byte=0xC5):
    """A certificate whose raw RSA key states a modulus of `length` bytes."""
    cert = bytearray(1152)
    struct.pack_into('<I', cert, 0, length)
    cert[4:8] = struct.pack('>I', 65537)
    modulus = bytes([modulus_byte]) * min(length, 512)
    cert[8:8 + len(modulus)] = modulus
    # The signature length's low byte follows a 512-byte modulus: odd, as a
    # modulus ends.
    struct.pack_into('<I', cert, 520, 0x101)
    struct.pack_into('<III', cert, 1036, 1, 1, 1152)
    return bytes(cert)


def seeds_keys(s):
    import simage_util as su
    images = signed_images()
    for stem in ('root_rsa', 'debug_ec', 'devel_ec'):
        pri, pub = KEYS[stem]
        s.add(stem + '.pub', b'\0' + read(pub))
        s.add(stem + '.pri', b'\1' + read(pri))
        s.add(stem + '.pri-sign-rewrite', bytes([0xC1]) + read(pri))
        s.add(stem + '.pub-rewrite', bytes([0x40]) + read(pub))
    for kind, cert in su.certs(images['kdv']).items():
        s.add(kind + '.cert', b'\2' + cert)
    # A raw RSA key at its 512-byte limit, a byte past it and past the
    # certificate's end.
    for length in (512, 513, 5000):
        s.add('rsa-length-%d.cert' % length, b'\2' + raw_rsa_cert(length))


def seeds_lzmar(s):
    import lzmar_data
    for name, data, block in (('text', lzmar_data.text(6000), '1024'), ('firmware', lzmar_data.firmware(3000), '65536'),
                              ('random', lzmar_data.random_bytes(700), '1024'),
                              ('repetitive', lzmar_data.repetitive(20000), '4096')):
        raw = work(name + '.raw')
        with open(raw, 'wb') as f:
            f.write(data)
        out = work(name + '.lzmar')
        korvex('lzmare2', '--block-size', block, raw, out)
        stream = read(out)
        s.add(name, b'\0' + stream)
        s.add(name + '-pieces-64k', b'\6' + stream)
        # The first coded block alone: properties, raw size, packed bytes.
        raw_size = min(len(data), struct.unpack_from('<H', stream, 4)[0] * 1024)
        packed = struct.unpack_from('<I', stream, 8)[0]
        s.add(name + '-block', b'\1' + bytes([stream[7]]) + struct.pack('<IH', 1024, raw_size - 1) +
              stream[16:16 + packed])


def seeds_lzma_alone(s):
    import lzmar_data
    for name, data in (('empty', b''), ('byte', b'\x5a'), ('text', lzmar_data.text(3000)),
                       ('firmware', lzmar_data.firmware(4000))):
        packed = lzma.compress(data, format=lzma.FORMAT_ALONE,
                               filters=[{'id': lzma.FILTER_LZMA1, 'dict_size': 1 << 25, 'lc': 3, 'lp': 0, 'pb': 2}])
        s.add(name + '-marker', packed)
        # The writer's form: a known size in the head.
        s.add(name + '-sized', packed[:5] + struct.pack('<Q', len(data)) + packed[13:])


# ---- package, NV, flash-image and FOTA tools ----

def pac_entries():
    import pacgen
    xml = pacgen.bma_xml('PROD', files=[{'ID': 'FDL', 'Type': 'FDL', 'Base': '0x80000000', 'Size': '0x100'},
                                        {'ID': 'NV', 'Type': 'NV', 'Flag': 1, 'CheckFlag': 1}],
                         nv_items=[{'name': 'Calibration', 'id': '0xFFFFFFFF', 'flags': [('Replace', 1)]}])
    return [{'ID': 'FDL', 'Name': 'fdl.bin', 'Version': 'v1', 'data': bytes(range(200)), 'Address': 0x80000000},
            {'ID': 'NV', 'Name': 'nv.bin', 'data': b'\x01\x02' * 30, 'FileCheck': 1, 'CanOmit': 1},
            {'ID': '', 'Name': 'config.xml', 'data': xml, 'Flag': 2}]


def seeds_pac(s):
    import pacgen
    entries = pac_entries()
    s.add('three', b'\0' + pacgen.build(entries))
    s.add('three-fixed', b'\3' + pacgen.build(entries))
    s.add('three-with-contents', b'\6' + pacgen.build(entries))
    s.add('shared-data', b'\1' + pacgen.build(entries[:2], layout=[(2124 + 2 * 2580, 100), (2124 + 2 * 2580, 50)]))


def seeds_pac_xml(s):
    import pacgen
    s.add('files', pacgen.bma_xml('FUZZ', files=[{'ID': 'FDL', 'IDAlias': 'fdl', 'Type': 'FDL', 'Base': '0x80000000',
                                                  'Size': '0x100', 'Description': 'first'},
                                                 {'ID': 'Kernel', 'Flag': 0, 'CheckFlag': 1}],
                                  nv_items=[{'name': 'Cal', 'id': '0x1234', 'flags': [('Replace', 1), ('Continue', 1)]},
                                            {'name': 'Other', 'id': '0x5', 'use': '0'}], nv_backup=1))
    s.add('empty', pacgen.bma_xml('FUZZ'))
    s.add('entities', with_dtd(pacgen.bma_xml('FUZZ', files=[{'ID': 'FDL', 'Description': '&c;'}]), b'BMAConfig'))
    # Refused: a File whose ID names no entry, and one with two IDs.
    s.add('unknown-id', pacgen.bma_xml('FUZZ', files=[{'ID': 'FDL'}, {'ID': 'Modem', 'Type': 'CODE'}]))
    s.add('two-ids', pacgen.bma_xml('FUZZ', files=[{'ID': 'FDL', 'IDAlias': 'fdl'}]).replace(b'<ID>FDL</ID>',
                                                                                              b'<ID>FDL</ID><ID>NV</ID>'))


def seeds_nvbin(s):
    import nv_gen
    items = [(5, b'first!'), (0x20, b''), (5, b'second'), (0x1234, b'\x01\x02\x03\x04\x05'), (7, b'abcd')]
    delta = nv_gen.delta_section([(5, 0, b'AB'), (0x1234, 4, b'Z')]) + nv_gen.delta_section([(7, 1, b'x')])
    s.add('with-delta', parts(nv_gen.nv_bin(items), delta))
    s.add('no-marker', nv_gen.nv_bin([(1, b'ab'), (2, b'abc')], trailer=False))


def seeds_nvproject(s):
    import nv_gen
    I = nv_gen.Item
    radio = [I('cal', nv_gen.STRUCT, nvid=0x100, children=[
        I('gain', nv_gen.CHAR, 0x11), I('bias', nv_gen.LONG, 0x11223344),
        I('tab', nv_gen.ARRAY, size=3, children=[I('t0', nv_gen.SHORT, 0xBEEF), I('t1', nv_gen.CHAR, 2)]),
        I('name', nv_gen.WSTRING, size=8)]),
        I('mode', nv_gen.SHORT, 3, nvid=0x101), I('empty', nv_gen.ARRAY, nvid=0x102, size=0)]
    audio = [I('volume', nv_gen.LONG, 9, nvid=0x200), I('mute', nv_gen.CHAR, 0, nvid=0x201)]
    values = b'// values\ncal\\gain = 0x22\ncal\\tab\\t0 = 7 // note\nvolume=5\n'
    csv = b'cal\\gain,cal\\offset\nvolume,level,extra\n'
    s.add('two-modules', parts(nv_gen.project_text(['a.nvm', 'b.nvm']), nv_gen.module_text('radio', radio),
                               nv_gen.module_text('audio', audio), values, csv))
    # Values from an nv.bin of the project's items.
    items = nv_gen.project_items([('radio', radio), ('audio', audio)])
    s.add('with-bin', parts(nv_gen.project_text(['a.nvm', 'b.nvm']), nv_gen.module_text('radio', radio),
                            nv_gen.module_text('audio', audio), b'', b'', nv_gen.nv_bin(items)))
    s.add('version2', parts(nv_gen.project_text(['a.nvm'], version='2.0'),
                            nv_gen.module_text('radio', radio, version='2.0')))


def fbd_geometry(start, pb_index, per_eb_index, eb_count_index):
    import fbdev_ref
    pb = 16 << pb_index
    eb = pb * (2 + per_eb_index)
    return fbdev_ref.Geometry(start, eb * (2 + eb_count_index), eb, pb)


def seeds_fbdev(s):
    import fbdev_ref
    g = fbd_geometry(0x10000000, 4, 2, 3)
    lb_size, lb_count = g.v2()
    img = fbdev_ref.v2_blank(g)
    for i in range(5):
        fbdev_ref.v2_put(img, g, i + 1, fbdev_ref.v2_used_pb(g, i, bytes([i]) * lb_size))
    fbdev_ref.v2_put(img, g, g.pb_count - 1, fbdev_ref.v2_used_pb(g, lb_count - 1, b'\x5a' * lb_size))
    steer = struct.pack('<I', g.start) + bytes([4, 2, 3])
    s.add('fbd2', bytes([1]) + steer + bytes(img))
    s.add('fbd2-fixed', bytes([3]) + steer + bytes(img))
    g1 = fbdev_ref.Geometry(0x200000, 0x2000, 0x800, 0x200)
    ebs = [fbdev_ref.v1_eb(g1, [(0, b'\x11' * g1.pb), (2, b'\x22' * g1.pb)]), fbdev_ref.v1_eb(g1, [(1, b'\x33' * g1.pb)])]
    ebs += [b'\xff' * g1.eb] * (g1.eb_count - len(ebs))
    s.add('fbd1', bytes([0]) + b''.join(ebs))
    # Images one byte short of their geometry, whose last PB holds data: a
    # length check off by one reads past the input.
    s.add('fbd2-short', bytes([3]) + steer + bytes(img[:-1]))
    ebs[-1] = fbdev_ref.v1_eb(g1, [(n, bytes([0x44 + n]) * g1.pb) for n in range(g1.per_eb - 1)])
    s.add('fbd1-short', bytes([0]) + b''.join(ebs)[:-1])


def seeds_fbdev_layout(s):
    import json
    import lzmar_data
    files = [b'tiny file', bytes(range(200)) * 3, lzmar_data.text(1500), b'inner' * 40]
    for kind, eb, pb in (('FBD1', 0x1000, 0x400), ('FBD2', 0x1000, 0x200)):
        layout = {'type': kind, 'offset': '0x200000', 'size': '0x8000', 'erase_block': hex(eb), 'logic_block': hex(pb),
                  'partiton': [{'offset': '0', 'count': '8', 'plain_file': [{'file': 'tiny', 'local_file': 'f0'},
                                                                             {'file': 'd/data', 'local_file': 'f1'}]},
                               {'offset': 8, 'lzma_block_size': '0x400',
                                'plain_file': [{'file': 'x\\y', 'local_file': 'f3'}],
                                'lzma3_file': [{'file': 'fw/text', 'local_file': 'f2'}]}]}
        s.add(kind.lower(), parts(json.dumps(layout, indent=1).encode(), *files))


def sffs_image(b, c):
    import sffs_ref
    w = sffs_ref.Writer(b, c)
    top = [w.add_file('tiny', b'tiny file'), w.add_file('small', bytes(range(200)) * 2)]
    d = w.add_dir('d')
    inner = w.add_file('inner.bin', b'inner' * 30)
    w.set_dir(d, 'd', [0xFFFF, inner])
    raw = work('piece.raw')
    with open(raw, 'wb') as f:
        f.write(b'blocked file content ' * 40)
    korvex('lzmare2', '--block-size', '1024', raw, work('piece.lzmar'))
    top += [d, w.add_file('fw.bin.000', read(work('piece.lzmar')))]
    w.root_children = top
    return w.image()


def seeds_sffs(s):
    import fbdev_ref
    s.add('logical', bytes([0]) + sffs_image(128, 40))
    s.add('logical-dump', bytes([2]) + sffs_image(256, 24))
    s.add('offset', bytes([1 << 4]) + b'\xee' * 128 + sffs_image(128, 40))
    # The same file system in FBD2 PBs of 256 bytes: LBs of 244.
    g = fbdev_ref.Geometry(0, 256 * 4 * 10, 256 * 4, 256)
    lb_size, lb_count = g.v2()
    logical = sffs_image(lb_size, 24)
    img = fbdev_ref.v2_blank(g)
    for n in range(len(logical) // lb_size):
        fbdev_ref.v2_put(img, g, n, fbdev_ref.v2_used_pb(g, n, logical[n * lb_size:(n + 1) * lb_size]))
    s.add('flash', bytes([1, 1, 2, 8]) + bytes(img))


def seeds_cpio(s):
    root = work('cpio-root')
    os.makedirs(os.path.join(root, 'etc'), exist_ok=True)
    with open(os.path.join(root, 'etc', 'a.conf'), 'wb') as f:
        f.write(b'a=1\n')
    with open(os.path.join(root, 'tool'), 'wb') as f:
        f.write(b'\x7fELF tool' * 3)
    s.add('two-files.cpio', tool('cpio', '-o', '-H', 'bin', '--quiet', data=b'etc\netc/a.conf\ntool\n', cwd=root))
    s.add('empty.cpio', tool('cpio', '-o', '-H', 'bin', '--quiet', data=b'', cwd=root))


def seeds_fota(s):
    old = bytearray(b''.join(struct.pack('<I', i * 0x01010101 & 0xFFFFFFFF) for i in range(2048)))
    new = bytearray(old)
    new[100:140] = b'changed bytes in the first block ' + b'!' * 7
    new[5000:5008] = b'\x00' * 8
    new += b'\x77' * 512
    for name, data in (('old', old), ('new', new)):
        with open(work(name + '.bin'), 'wb') as f:
            f.write(data)
        korvex('bin2lod', '--base', '0x80000000', work(name + '.bin'), work(name + '.lod'))
    lods = (read(work('old.lod')), read(work('new.lod')))
    korvex('fotacreate2', '--lod', '%s,%s,0x1000,2' % (work('old.lod'), work('new.lod')), work('pack2'))
    korvex('fotacreate1', '--blocksize', '0x1000', work('old.lod'), work('new.lod'), work('pack1'))
    # Block size 0x1000 is 0x100 << 4.
    s.add('format2', bytes([0x41]) + parts(*lods, read(work('pack2'))))
    s.add('format2-as-is', bytes([0x40]) + parts(*lods, read(work('pack2'))))
    s.add('format1', bytes([0x40]) + parts(*lods, read(work('pack1'))))
    # Packs made from packages: bulks of every kind.
    old_pac, new_pac = fota_pac('old'), fota_pac('new')
    with open(work('diff.xml'), 'wb') as f:
        f.write(FOTA_PAC_CONFIG)
    korvex('fotacreate2', '--pac', '%s,%s,%s' % (old_pac, new_pac, work('diff.xml')), work('pack-pac'))
    korvex('fotacreate2', '--single-pac', '%s,%s' % (new_pac, work('diff.xml')), work('pack-single'))
    pacs = (read(old_pac), read(new_pac), FOTA_PAC_CONFIG)
    s.add('pac', bytes([0x03]) + parts(*pacs, read(work('pack-pac'))))
    s.add('pac-as-is', bytes([0x02]) + parts(*pacs, read(work('pack-pac'))))
    s.add('single-pac', bytes([0x07]) + parts(b'', *pacs[1:], read(work('pack-single'))))


def fota_pack_input(shift, base, old, new, pack):
    """The fota_pack target's input: steering, base, both images, the pack."""
    return bytes([shift]) + struct.pack('<II', base, len(old)) + old + struct.pack('<I', len(new)) + new + pack


def seeds_fota_pack(s):
    old = b''.join(struct.pack('<I', (i * 0x01010101 + (i >> 7)) & 0xFFFFFFFF) for i in range(2048))
    shapes = (  # name, new image, block size shift (0x100 << n), blocks per bundle
        ('grown', old[:100] + b'changed bytes in the first block!!!!!!!!' + old[140:] + b'\x77' * 512, 4, 2),
        ('shrunk', old[:2000] + b'\0' * 8 + old[2008:5000], 2, 0),
        ('moved', old[4096:] + old[:4096], 3, 1),
        ('same', old[:1024], 0, 3))
    for name, new, shift, bundle in shapes:
        a = old if name != 'same' else old[:1024]
        for tag, data in (('old', a), ('new', new)):
            with open(work(tag + '.bin'), 'wb') as f:
                f.write(data)
            korvex('bin2lod', '--base', '0x80000000', work(tag + '.bin'), work(tag + '.lod'))
        korvex('fotacreate2', '--force', '--oldversion', 'v1', '--newversion', 'v2-' + name,
               '--lod', '%s,%s,0x%x,%d' % (work('old.lod'), work('new.lod'), 0x100 << shift, bundle), work('pack2'))
        s.add(name, fota_pack_input(shift, 0x80000000, a, new, read(work('pack2'))))
        if name == 'grown':
            korvex('fotacreate1', '--blocksize', '0x%x' % (0x100 << shift), work('old.lod'), work('new.lod'),
                   work('pack1'))
            # Format 1 keeps the address below 16 MiB.
            s.add(name + '-format1', fota_pack_input(shift, 0, a, new, read(work('pack1'))))
    # Bulks of every kind (packages' files, removals, insertions), for the
    # listing: the verification wants a flash region alone.
    old_pac, new_pac = fota_pac('old'), fota_pac('new')
    with open(work('diff.xml'), 'wb') as f:
        f.write(FOTA_PAC_CONFIG)
    korvex('fotacreate2', '--pac', '%s,%s,%s' % (old_pac, new_pac, work('diff.xml')), work('pack-pac'))
    s.add('pac-bulks', fota_pack_input(0, 0, b'', b'', read(work('pack-pac'))))


def fota_diff_input(steer, size, literal, *edits):
    """The fota_diff target's input: steering, the old image's size and first
    bytes, then edits (operation, three operands, and the bytes of the
    operations that put bytes in)."""
    out = bytes([steer]) + struct.pack('<HH', size // 4, len(literal)) + literal
    for op, a, b, c, *fresh in edits:
        out += bytes([op]) + struct.pack('<HHH', a, b, c) + b''.join(fresh)
    return out


def seeds_fota_diff(s):
    code = b''.join(struct.pack('<I', 0xE5900000 | (i * 37 & 0xFFF)) for i in range(1024))
    # Steering: block size 0x400 << (bits 0-1), not forced (2), blocks per bundle all/2/4/8 (3-4),
    # bulks (5-6).
    s.add('flash-edits', fota_diff_input(0x02 | 1 << 3, 8000, code,
                                         (0, 6000, 100, 700), (2, 3000, 0, 40, b'fresh bytes put in the new image' * 2),
                                         (4, 7000, 0, 900), (5, 7500, 0xFF, 2000)))
    s.add('flash-moves', fota_diff_input(0x00, 8192, code[:2048],
                                         (1, 0, 6000, 2048), (1, 5000, 100, 1000), (3, 5000, 0, 16, b'x' * 16)))
    s.add('flash-shrunk', fota_diff_input(0x00 | 2 << 3, 8000, code, (6, 0, 0, 5000), (0, 100, 2000, 300)))
    s.add('plain-file', fota_diff_input(0x20, 3000, code[:3000], (2, 1500, 0, 20, b'inserted in the file'),
                                        (4, 10, 0, 30)))
    s.add('blocked-file', fota_diff_input(0x40 | 1 << 3, 6000, code, (0, 200, 4000, 1500), (5, 0, 0, 300)))
    s.add('flash-and-file', fota_diff_input(0x61, 4096, code[:512], (6, 0, 0, 6000), (1, 100, 3000, 500)))
    s.add('empty-old', fota_diff_input(0x00, 0, b'', (2, 0, 0, 200, bytes(range(200)))))
    s.add('same-dropped', fota_diff_input(0x04, 4096, code))


# A flash region, an SFFS file system in a flash block device (FBD1 in the
# old package, FBD2 in the new) with plain and blocked files, an nv.bin and
# a cpio archive, as the pac diff configuration below names them.
FOTA_PAC_CONFIG = b'''<?xml version="1.0"?>
<pacdiff>
  <pacflash id="FLASH" flash="SFL1" blocksize="0x400" bundleblock="2"/>
  <pacsffs id="FS" ebsize="0x1000" pbsize="0x400" mount="/mnt/fs">
    <file name="keep.txt" method="ignore"/>
    <file name="swap.txt" method="replace"/>
  </pacsffs>
  <pacnv id="NV">
    <item id="5" runningnv="/nv/five.bin"><c onchange="always"/></item>
    <item id="6" runningnv="/nv/six.bin"><c onchange="7"/></item>
    <item id="7" runningnv="/nv/seven.bin"><c onchange="never"/></item>
    <item id="9" runningnv="/nv/nine.bin"><c onchange="any"/></item>
  </pacnv>
  <paccpio id="CPIO" method="diff"><f name="etc/a.conf" method="replace"/></paccpio>
</pacdiff>
'''


def fota_pac(tag):
    import json
    import nv_gen
    import pacgen
    import lzmar_data
    old = tag == 'old'
    flash = bytes((i * 7 + i // 256) & 0xFF for i in range(3000))
    if not old:
        flash = flash[1000:2000] + flash[:1000] + b'new bytes' * 20 + flash[2000:]
    plain = {'keep.txt': b'keep ' + tag.encode(), 'swap.txt': b'swap ' + tag.encode() * 3,
             'etc/rate.conf': b'rate=%d\n' % (1 if old else 2)}
    plain['gone.txt' if old else 'fresh.txt'] = b'only in the %s release' % tag.encode()
    blocked = lzmar_data.text(2500 if old else 2800)
    start, size, eb, pb = 0x200000, 0x8000, 0x1000, 0x400
    files = []
    for i, (name, data) in enumerate(sorted(plain.items())):
        local = work('%s-plain%d' % (tag, i))
        with open(local, 'wb') as f:
            f.write(data)
        files.append({'file': name, 'local_file': local})
    with open(work(tag + '-big'), 'wb') as f:
        f.write(blocked)
    layout = {'type': 'FBD1' if old else 'FBD2', 'offset': hex(start), 'size': hex(size), 'erase_block': hex(eb),
              'logic_block': hex(pb),
              'partiton': [{'offset': '0', 'lzma_block_size': '0x400', 'plain_file': files,
                            'lzma3_file': [{'file': 'fw/big', 'local_file': work(tag + '-big')}]}]}
    with open(work(tag + '-layout.json'), 'w') as f:
        json.dump(layout, f)
    korvex('fbdevgen', work(tag + '-layout.json'), work(tag + '-fs.bin'))
    nv = [(5, b'five'), (6, b'six'), (7, b'seven-' + tag.encode()), (9, b'nine')] + ([(8, b'eight')] if old else [])
    root = work(tag + '-cpio')
    cpio_files = {'etc/a.conf': b'a=%d\n' % (1 if old else 2), 'bin/tool': b'\x7fELF tool',
                  'data/' + ('x' if old else 'y'): tag.encode() + b' data'}
    for name, data in cpio_files.items():
        os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
        with open(os.path.join(root, name), 'wb') as f:
            f.write(data)
    archive = tool('cpio', '-o', '-H', 'bin', '--quiet', data='\n'.join(cpio_files).encode(), cwd=root)
    entries = [
        {'ID': 'FLASH', 'Name': 'flash.bin', 'data': flash, 'Address': 0x80100000, 'Size': '0x4000'},
        {'ID': 'FS', 'Name': 'fs.bin', 'data': read(work(tag + '-fs.bin')), 'Address': 0x80000000 | start,
         'Size': hex(size)},
        {'ID': 'NV', 'Name': 'nv.bin', 'data': nv_gen.nv_bin(nv), 'Address': 0x80300000},
        {'ID': 'CPIO', 'Name': 'root.cpio', 'data': archive, 'Address': 0},
    ]
    described = [{'ID': e['ID'], 'Type': 'CODE', 'Base': hex(e['Address']), 'Size': e.get('Size', '0x10000')}
                 for e in entries]
    entries.append({'ID': '', 'Name': 'PROD.xml', 'data': pacgen.bma_xml('PROD', files=described), 'Flag': 2})
    path = work(tag + '.pac')
    with open(path, 'wb') as f:
        f.write(pacgen.build(entries))
    return path


# ---- hardware description tools ----

def with_dtd(xml, root):
    """The document with an internal subset: a chain of entities and a
    parameter entity, as the bounded XML reader checks them."""
    dtd = (b'<!DOCTYPE ' + root + b' [\n<!ENTITY % p "<!ENTITY d \'deep\'>">%p;\n'
           b'<!ENTITY a "&d;&d;"><!ENTITY b "&a;&a;"><!ENTITY c "&b;&b;">\n<!ELEMENT ' + root + b' ANY>]>\n')
    if xml.startswith(b'<?xml'):
        end = xml.index(b'?>') + 2
        return xml[:end] + b'\n' + dtd + xml[end:]
    return dtd + xml


def seeds_hwdesc(s):
    for name in ('chip.xml', 'shapes.xml'):
        s.add(name, read(os.path.join(SOURCE, 'tests', 'hwdesc', 'fixtures', name)))
    s.add('entities.xml', with_dtd(b'<chip><archive relative="a.xml"><module name="m"><reg name="r&c;"/></module>'
                                   b'<instance name="i" type="m" address="0x1000"/></archive></chip>\n', b'chip'))


def seeds_hwdesc_tweak(s):
    s.add('chip_tweak.json', read(os.path.join(SOURCE, 'tests', 'hwdesc', 'fixtures', 'chip_tweak.json')))
    s.add('every-module.json', b'{"module_lowercase_all": true, "module_remove_reserved_bits_all": true, '
                               b'"archive_remove_reserved_bits": ["uart", "timer"]}')
    s.add('unknown-names.json', b'{"module_rename": {"uart.nothing": "x"}, "module_remove": ["nomodule.reg"], '
                                b'"module_lowercase": ["nomodule"], "archive_lowercase": ["noarchive"]}')


# ---- the bounds of the XML reader (app/XmlDocument.h) ----
#
# Documents at and around each bound, for every target that reads XML: the
# nesting depth (256, thousands deep too), the expansion of entity
# references (at least 16 MiB, and at least 65,536 nodes), the attributes of
# one element (256), the entities a DTD declares (256) and the attributes
# it declares (256), entity references that nest, and undeclared
# references where an external subset or a parameter entity leaves them
# unresolved. Made here, not kept: some
# are large, and each follows the bound it stands at. They go to
# OUT/bounds/NAME/, which every replay reads and only the long fuzz runs
# start from: their mutations cost ten times a plain input, more than the
# CI step's budget. (hwdesc_tweak reads JSON; the description it tweaks is
# a fixture.)

XML_DEPTH = 256
XML_ATTRIBUTES = 256
XML_EXPANSION = 16 << 20
XML_EXPANSION_NODES = 1 << 16
XML_ENTITY_DECLARATIONS = 256
XML_DECLARED_ATTRIBUTES = 256


class XmlFrame:
    """A document of a target's format with room for more: `inside` goes
    between `head` and `tail`, at nesting level `depth` + 1, and nests as
    `element` (a start tag's text, closed by its first word)."""

    def __init__(self, root, head, tail, depth, element=b'n'):
        self.root, self.head, self.tail, self.depth, self.element = root, head, tail, depth, element

    def nest(self, levels):
        return (b'<' + self.element + b'>') * levels + (b'</' + self.element.split()[0] + b'>') * levels

    def document(self, inside, dtd=None, external=False):
        doctype = b''
        if dtd is not None or external:
            doctype = b'<!DOCTYPE ' + self.root + (b' SYSTEM "outside.dtd"' if external else b'')
            doctype += (b' [' + dtd + b']' if dtd else b'') + b'>\n'
        if self.head.startswith(b'<?xml'):
            end = self.head.index(b'?>') + 2
            return self.head[:end] + b'\n' + doctype + self.head[end:] + inside + self.tail
        return doctype + self.head + inside + self.tail


def xml_bound_seeds(frame):
    """(name, document) pairs at and around each bound of the reader."""
    f = frame
    seeds = []
    for depth in (XML_DEPTH - 1, XML_DEPTH, XML_DEPTH + 1, 4000, 100000):
        seeds.append(('xml-depth-%d' % depth, f.document(f.nest(depth - f.depth))))
    # A chain of 16-fold entities, e2 the largest one entity the parsers
    # expand (4096 characters). The bound counts the text of each entity a
    # reference expands, its references as written included: e2 counts
    # 16 x 4 + 16 x e1, e1 16 x 4 + 16 x 16. So many references to e2 stay
    # just under the bound, one more passes it. In text, a document just
    # under it takes the parsers seconds in a sanitizer build, for every
    # mutation of it: a quarter of the bound stands in. Through an
    # attribute default, which each element taking it expands again (the
    # declaration counts as well), the count is the bound's own.
    chain = b'<!ENTITY e0 "0123456789abcdef">' + b''.join(
        b'<!ENTITY e%d "%s">' % (i, (b'&e%d;' % (i - 1)) * 16) for i in range(1, 3))
    under = XML_EXPANSION // (16 * 4 + 16 * (16 * 4 + 16 * 16))
    for name, count in (('quarter', under // 4), ('over', under + 1)):
        seeds.append(('xml-expansion-%s' % name, f.document(b'<n>' + b'&e2;' * count + b'</n>', chain)))
    for name, count in (('under', under - 4), ('over', under + 1)):
        seeds.append(('xml-defaults-%s' % name, f.document(b'<n/>' * count, chain + b'<!ATTLIST n d CDATA "&e2;">')))
    # Far past it: without the bound, gigabytes.
    seeds.append(('xml-expansion-far-over', f.document(b'<n>' + b'&e2;' * 100000 + b'</n>', chain)))
    # References that nest, alone and carrying elements whose depth counts.
    for depth in (XML_DEPTH - 8, XML_DEPTH + 8):
        chained = b'<!ENTITY r0 "x">' + b''.join(b'<!ENTITY r%d "&r%d;">' % (i, i - 1) for i in range(1, depth))
        seeds.append(('xml-entity-chain-%d' % depth, f.document(b'<n>&r%d;</n>' % (depth - 1), chained)))
        levels = depth - f.depth
        boxed = b'<!ENTITY b1 "<n/>">' + b''.join(b'<!ENTITY b%d "<n>&b%d;</n>">' % (i, i - 1)
                                                  for i in range(2, levels + 1))
        seeds.append(('xml-entity-depth-%d' % depth, f.document(b'&b%d;' % levels, boxed)))
    for count in (XML_ATTRIBUTES - 1, XML_ATTRIBUTES, XML_ATTRIBUTES + 1, 5000):
        attributes = b''.join(b' a%d="%d"' % (i, i) for i in range(count))
        seeds.append(('xml-attributes-%d' % count, f.document(b'<n' + attributes + b'/>')))
    # Declarations the DTD holds: entities (each referred to, so that the
    # DOM parser takes each one in) and attributes of every kind.
    for count in (XML_ENTITY_DECLARATIONS, XML_ENTITY_DECLARATIONS + 1, 8000):
        declared = b''.join(b'<!ENTITY d%d "%d">' % (i, i) for i in range(count))
        seeds.append(('xml-entity-declarations-%d' % count,
                      f.document(b'<n>' + b''.join(b'&d%d;' % i for i in range(count)) + b'</n>', declared)))
    kinds = (b' CDATA #REQUIRED', b' CDATA #IMPLIED', b' CDATA #FIXED "v"', b' (x|y) "x"', b' NMTOKEN "t"')
    for count in (XML_DECLARED_ATTRIBUTES, XML_DECLARED_ATTRIBUTES + 1, 64000):
        declared = b''.join(b' d%d%s' % (i, kinds[i % len(kinds)]) for i in range(count))
        seeds.append(('xml-declared-attributes-%d' % count, f.document(f.nest(1), b'<!ATTLIST n' + declared + b'>')))
    # Nodes made by entities, 16 comments to a reference: a quarter of the
    # bound (at it, a sanitizer build spends seconds on each mutation), one
    # reference past it, and far past it, as far as the bound on characters
    # lets it go (without the bound on nodes, two million).
    comments = b'<!ENTITY c16 "' + b'<!--c-->' * 16 + b'">'
    for name, count in (('quarter', XML_EXPANSION_NODES // 64), ('over', XML_EXPANSION_NODES // 16 + 1),
                        ('far-over', XML_EXPANSION // (16 * 8) - 1000)):
        seeds.append(('xml-nodes-%s' % name, f.document(b'<n>' + b'&c16;' * count + b'</n>', comments)))
    # Undeclared references where the DTD leaves room for declarations the
    # reader never reads, and one the parameter entity did declare.
    seeds.append(('xml-external-subset', f.document(b'<n>&nowhere;</n>', b'', external=True)))
    seeds.append(('xml-external-declared', f.document(b'<n>&here;&nowhere;</n>', b'<!ENTITY here "x">',
                                                      external=True)))
    seeds.append(('xml-parameter-entity', f.document(b'<n>&q;&nowhere;</n>',
                                                     b'<!ENTITY % p "<!ENTITY q \'x\'>">%p;')))
    seeds.append(('xml-parameter-declared', f.document(b'<n>&q;</n>', b'<!ENTITY % p "<!ENTITY q \'x\'>">%p;')))
    seeds.append(('xml-external-parameter', f.document(b'<n>&nowhere;</n>', b'<!ENTITY % x SYSTEM "x.ent">%x;')))
    return seeds


def pac_xml_frame():
    import pacgen
    xml = pacgen.bma_xml('FUZZ', files=[{'ID': 'FDL', 'Type': 'FDL', 'Base': '0x80000000', 'Size': '0x100'}])
    end = xml.rindex(b'</BMAConfig>')
    return XmlFrame(b'BMAConfig', xml[:end], xml[end:], 1)


def hwdesc_frame():
    return XmlFrame(b'chip', b'<chip><archive relative="a.xml"><module name="m">',
                    b'</module><instance name="i" type="m" address="0x1000"/></archive></chip>\n', 3,
                    element=b'struct name="s"')


def fota_config_frame():
    end = FOTA_PAC_CONFIG.rindex(b'</pacdiff>')
    return XmlFrame(b'pacdiff', FOTA_PAC_CONFIG[:end], FOTA_PAC_CONFIG[end:], 1)


def add_xml_bound_seeds(name, out):
    """The XML bound seeds of target `name` into OUT/bounds/NAME/, in its
    input's own form: the document itself, the configuration entry of a
    package (its checksums recomputed by the target), or the diff
    configuration beside a package and its pack."""
    folder = os.path.join(out, 'bounds', name)
    shutil.rmtree(folder, ignore_errors=True)
    if name not in ('pac_xml', 'hwdesc', 'pac', 'fota'):
        return
    os.makedirs(folder)
    s = Seeds(folder)
    if name == 'pac_xml':
        for seed, doc in xml_bound_seeds(pac_xml_frame()):
            s.add(seed, doc)
    elif name == 'hwdesc':
        for seed, doc in xml_bound_seeds(hwdesc_frame()):
            s.add(seed + '.xml', doc)
    elif name == 'pac':
        import pacgen
        entries = pac_entries()
        config = next(e for e in entries if e['Name'] == 'config.xml')
        end = config['data'].rindex(b'</BMAConfig>')
        for seed, doc in xml_bound_seeds(XmlFrame(b'BMAConfig', config['data'][:end], config['data'][end:], 1)):
            config['data'] = doc
            s.add(seed, b'\1' + pacgen.build(entries))
    elif name == 'fota':
        new_pac = work('new.pac') if os.path.exists(work('new.pac')) else fota_pac('new')
        with open(work('bounds.xml'), 'wb') as f:
            f.write(FOTA_PAC_CONFIG)
        korvex('fotacreate2', '--single-pac', '%s,%s' % (new_pac, work('bounds.xml')), work('pack-bounds'))
        for seed, doc in xml_bound_seeds(fota_config_frame()):
            s.add(seed, bytes([0x07]) + parts(b'', read(new_pac), doc, read(work('pack-bounds'))))


# ---- download bridge and trace libraries ----

def seeds_download_request(s):
    for i, line in enumerate((b'1', b'1,,,', b'1,"a;b",c', b'3,"2f746d702f612e626c66"', b'4,0x1,"616263",0,12;',
                              b'9,4294967295,0xFFFFFFFF,"",  ,x', b'7,' + b','.join(b'%d' % k for k in range(31)))):
        s.add('line%d' % i, line)


def seeds_trace_decoder(s):
    import tracelib_support as ts
    db = bytes([2]) + struct.pack('<I', 0x100) + bytes([3])
    for text in (b'value %d at %s\0', b'%08x %c%%\0', b''):
        db += bytes([(len(text) + 2) // 3]) + text.ljust(((len(text) + 2) // 3) * 3, b'\0')
    db += struct.pack('<I', 0x2000) + bytes([1, 2]) + b'ok\0\0\0\0'
    frames = ts.frame(ts.inline_record(b'boot %s %u\0', ts.pad4(b'abc\0') + struct.pack('<I', 7))) + \
        ts.frame(ts.id_record(0x100, struct.pack('<Ii', 3, -1))) + ts.frame(ts.id_record(0x2000)) + \
        ts.frame(b'\0' * 8, flow=0x55) + ts.frame(ts.inline_record(b'%lld %hhx %5.2s\0', b'\xff' * 16))
    s.add('frames', db + bytes([11]) + frames)


def seeds_trace_formatter(s):
    records = (b'count %d of %u\0\0\0\0' + struct.pack('<ii', -5, 7),
               b'%s and %c\0\0' + b'text\0\0\0\0' + b'x\0\0\0',
               b'%08x|%-6.3s|%lld|%%\0' + struct.pack('<I', 0xBEEF) + b'ab\0\0' + struct.pack('<q', -2),
               b'no zero here')
    for i, record in enumerate(records):
        s.add('packed%d' % i, bytes([0xF1]) + record)
        s.add('plain%d' % i, bytes([0x30]) + record)


def main():
    out = sys.argv[1]
    names = sys.argv[2:]
    os.makedirs(out, exist_ok=True)
    try:
        for name in names:
            make = globals().get('seeds_' + name)
            if make is None:
                raise SystemExit('no seeds for fuzz target %s' % name)
            folder = os.path.join(out, name)
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            seeds = Seeds(folder)
            make(seeds)
            add_xml_bound_seeds(name, out)
            if seeds.count == 0:
                raise SystemExit('fuzz target %s got no seeds' % name)
        with open(os.path.join(out, '.stamp'), 'w') as f:
            f.write('\n'.join(names) + '\n')
    finally:
        shutil.rmtree(WORK, ignore_errors=True)


if __name__ == '__main__':
    main()
