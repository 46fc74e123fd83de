"""Independent model of the SFFS file-system image for the tests: a writer
that places records at chosen blocks (so that broken and hostile images can
be made) and a strict reader of what korvex writes."""

import struct

FF = b'\xff'


class Layout:
    def __init__(self, b, c):
        self.b, self.c = b, c
        self.tiny = b - 96
        self.small = b * ((b - 96) // 2)
        self.large = self.small * ((b - 4) // 2)
        self.root_max = (b - 32) // 2
        self.dir_max = (b - 96) // 2
        self.table_max = (b - 4) // 2


def slots(numbers, count):
    assert len(numbers) <= count
    return b''.join(struct.pack('<H', n) for n in numbers) + b'\xff\xff' * (count - len(numbers))


def name_field(name):
    raw = name.encode('utf-8') if isinstance(name, str) else name
    return raw + b'\x00' * (64 - len(raw))


class Writer:
    """Blocks handed out in ascending order; records may be rewritten."""

    def __init__(self, b, c):
        self.l = Layout(b, c)
        self.blocks = [None]
        self.root_children = []

    def pad(self, rec):
        assert len(rec) <= self.l.b
        return rec + FF * (self.l.b - len(rec))

    def alloc(self, rec=b''):
        self.blocks.append(self.pad(rec))
        return len(self.blocks) - 1

    def dire(self, name, children):
        return self.pad(b'DIRE' + name_field(name) + struct.pack('<IIH', len(children), 0, 0) + FF * 18 +
                        slots(children, self.l.dir_max))

    def file_head(self, name, size):
        return b'FILE' + name_field(name) + struct.pack('<IIH', size, 0, 0) + FF * 18

    def add_dir(self, name):
        """A directory block; fill its children later with set_dir."""
        return self.alloc(self.dire(name, []))

    def set_dir(self, n, name, children):
        self.blocks[n] = self.dire(name, children)

    def add_file(self, name, data):
        l = self.l
        n = self.alloc()
        head = self.file_head(name, len(data))
        if len(data) <= l.tiny:
            self.blocks[n] = self.pad(head + data)
            return n
        chunks = [data[i:i + l.b] for i in range(0, len(data), l.b)]
        if len(data) <= l.small:
            numbers = [self.alloc(c) for c in chunks]
            self.blocks[n] = self.pad(head + slots(numbers, l.dir_max))
            return n
        tables = []
        for t in range(0, len(chunks), l.table_max):
            tn = self.alloc()
            numbers = [self.alloc(c) for c in chunks[t:t + l.table_max]]
            self.blocks[tn] = self.pad(b'TABL' + slots(numbers, l.table_max))
            tables.append(tn)
        self.blocks[n] = self.pad(head + slots(tables, l.dir_max))
        return n

    def image(self, children=None, block_count=None, fill=True):
        l = self.l
        children = self.root_children if children is None else children
        c = l.c if block_count is None else block_count
        root = struct.pack('<4sIIII', b'ROOT', 0x00010001, l.b, c, len(children)) + FF * 12 + \
            slots(children, l.root_max)
        blocks = [self.pad(root)] + self.blocks[1:]
        if fill:
            blocks += [FF * l.b] * (l.c - len(blocks))
        return b''.join(blocks)


def u16s(data, count):
    return list(struct.unpack('<%dH' % count, data[:2 * count]))


def read(image, b, check_generated=False):
    """Every file by path. With check_generated, also the rules of a
    generated image: blocks used once each, in one run from block 0, child
    counts right, children packed from the first slot."""
    assert image[:4] == b'ROOT'
    version, bs, c, nroot = struct.unpack('<IIII', image[4:20])
    assert version == 0x00010001 and bs == b
    l = Layout(b, c)
    blk = [image[i * b:(i + 1) * b] for i in range(c)]
    seen = [0] * c
    files = {}

    def use(n):
        seen[n] += 1
        return blk[n]

    def children(raw, count, stated):
        nums = [n for n in u16s(raw, count) if n != 0xFFFF]
        if check_generated:
            assert nums == u16s(raw, count)[:len(nums)], 'children not packed'
            assert len(nums) == stated, 'child count'
        return nums

    def name_of(rec):
        return rec[4:68].split(b'\x00')[0].decode('utf-8')

    def walk(path, nums):
        for n in nums:
            rec = use(n)
            full = name_of(rec) if not path else path + '/' + name_of(rec)
            size = struct.unpack('<I', rec[68:72])[0]
            if rec[:4] == b'DIRE':
                walk(full, children(rec[96:], l.dir_max, size))
                continue
            assert rec[:4] == b'FILE'
            if size <= l.tiny:
                data = rec[96:96 + size]
            elif size <= l.small:
                nblocks = -(-size // b)
                data = b''.join(use(d) for d in u16s(rec[96:], nblocks))[:size]
            else:
                nblocks = -(-size // b)
                ntables = -(-nblocks // l.table_max)
                data = b''
                for t in u16s(rec[96:], ntables):
                    tab = use(t)
                    assert tab[:4] == b'TABL'
                    count = min(l.table_max, nblocks - len(data) // b)
                    data += b''.join(use(d) for d in u16s(tab[4:], count))
                data = data[:size]
            files[full] = data

    use(0)
    walk('', children(blk[0][32:], l.root_max, nroot))
    if check_generated:
        used = sum(1 for s in seen if s)
        assert all(s == 1 for s in seen[:used]) and not any(seen[used:]), 'blocks not one run'
        assert all(blk[n] == FF * b for n in range(used, c)) or image[used * b:] == b'', 'unused blocks'
    return files
