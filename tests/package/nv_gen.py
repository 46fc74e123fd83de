"""Writes and reads nv.bin images, delta_nv.bin files and NV module/project
texts straight from their layouts, independently of korvex, so that the
command tests can feed korvex fixtures and re-read what it writes."""
import struct

END_ID = 0xFFFF
CHAR, SHORT, LONG, ARRAY, ASTRING, STRUCT, WSTRING = 1, 2, 4, 5, 6, 7, 8
LABELS = {CHAR: '1 (CHAR)', SHORT: '2 (SHORT)', LONG: '4 (LONG)', ARRAY: '5 (ARRAY)',
          ASTRING: '6 (ASTRING)', STRUCT: '7 (STRUCT)', WSTRING: '8 (WSTRING)'}
SCALARS = (CHAR, SHORT, LONG)


# ---- nv.bin ----

def nv_bin(items, stamp=0x5F5E1000, trailer=True):
    """items: list of (id, bytes). Each item is padded to 4 bytes with zeros."""
    out = bytearray(struct.pack('<I', stamp))
    for nvid, data in items:
        out += struct.pack('<HH', nvid, len(data)) + data
        out += b'\0' * (-len(data) % 4)
    if trailer:
        out += b'\xff' * 8
    return bytes(out)


def parse_nv_bin(image):
    """(stamp, [(id, data)]) by the reader's rules: a head needs 5 bytes left,
    id 0xFFFF ends the walk; an item past the end raises ValueError."""
    if len(image) < 8:
        raise ValueError('image shorter than 8 bytes')
    stamp = struct.unpack_from('<I', image, 0)[0]
    items = []
    pos = 4
    while pos + 4 < len(image):
        nvid, size = struct.unpack_from('<HH', image, pos)
        if nvid == END_ID:
            break
        if pos + 4 + size > len(image):
            raise ValueError('item %d runs past the end' % nvid)
        items.append((nvid, image[pos + 4:pos + 4 + size]))
        pos += 4 + (size + 3) // 4 * 4
    return stamp, items


# ---- delta_nv.bin ----

def delta_section(entries, head=b'DELTA-HEAD-22-BYTES...', tail=b'\x55\xaa', extra=b''):
    """entries: list of (nvid, offset, bytes); extra goes into the entry area."""
    assert len(head) == 22 and len(tail) == 2
    body = b''.join(struct.pack('<HHH', nvid, off, len(data)) + data for nvid, off, data in entries) + extra
    return head + struct.pack('<I', 28 + len(body)) + body + tail


def apply_delta(items, sections):
    """Reference result of applying sections (lists of entries) to items."""
    items = [(nvid, bytearray(data)) for nvid, data in items]
    for entries in sections:
        for nvid, off, data in entries:
            item = next(d for i, d in items if i == nvid)
            assert off + len(data) <= len(item)
            item[off:off + len(data)] = data
    return [(nvid, bytes(data)) for nvid, data in items]


# ---- NV project texts ----

class Item:
    def __init__(self, name, type_, value=0, nvid=0, children=(), desc='', size=0):
        self.name, self.type, self.value, self.id = name, type_, value, nvid
        self.children, self.desc, self.size = list(children), desc, size

    def preorder(self):
        yield self
        for c in self.children:
            yield from c.preorder()


def module_text(name, items, version='1.0', description='d'):
    lines = ['# Dravensoft Quortane NV Module File, Format Version %s' % version,
             '  MODULE = %s' % name, '  DESCRIPTION = %s' % description]
    index = {}
    order = []
    for top in items:
        for it in top.preorder():
            index[id(it)] = len(order)
            order.append(it)
    parents = {}
    for it in order:
        for c in it.children:
            parents[id(c)] = index[id(it)]
    for it in order:
        lines += ['  BEGIN_ITEM', '    ITEM_NAME = %s' % it.name, '    ITEM_ID = %d' % it.id,
                  '    ITEM_TYPE = %s' % LABELS[it.type]]
        if it.type in SCALARS:
            lines.append('    ITEM_CONTENT = 0x%x' % it.value)
        if it.type in (ARRAY, ASTRING, WSTRING):
            lines.append('    ITEM_SIZE = %d' % it.size)
        lines += ['    ITEM_INDEX = %d' % index[id(it)], '    ITEM_PARENT = %d' % parents.get(id(it), -1),
                  '    ITEM_DESC = %s' % it.desc, '  END_ITEM', '']
    return ('\n'.join(lines) + '\n').encode()


def project_text(modules, version='1.0', name='demo'):
    lines = ['# Dravensoft Quortane Project File, Format Version %s' % version,
             'PROJECT = %s' % name, 'ALIGNMENT = 4', 'TARGET = board']
    lines += ['MODULE = %s' % m for m in modules]
    return ('\n'.join(lines) + '\n').encode()


def layout(top):
    """{item: offset} and the padded size of a top-level item."""
    offsets = {}
    running = 0
    for it in top.preorder():
        if it.type == SHORT:
            running = (running + 1) & ~1
        elif it.type == LONG:
            running = (running + 3) & ~3
        offsets[id(it)] = running
        running += it.type if it.type in SCALARS else 0
    return offsets, (running + 3) & ~3


def item_data(top):
    offsets, size = layout(top)
    data = bytearray(size)
    for it in top.preorder():
        if it.type in SCALARS:
            fmt = {CHAR: '<B', SHORT: '<H', LONG: '<I'}[it.type]
            struct.pack_into(fmt, data, offsets[id(it)], it.value & ((1 << (8 * it.type)) - 1))
    return bytes(data)


def project_items(modules):
    """[(id, data)] of the image a project of (name, items) modules gives."""
    return [(top.id, item_data(top)) for _, items in modules for top in items]


def dump_lines(modules):
    """The value dump lines of a project of (name, items) modules."""
    out = []
    for name, items in modules:
        for top in items:
            offsets, _ = layout(top)
            stack = [(top, [name, top.name])]
            while stack:
                it, path = stack.pop()
                if it.type in SCALARS:
                    out.append('%s=0x%x // nvid/%d offset/%d type/%d' %
                               ('\\'.join(path), it.value, it.id, offsets[id(it)], it.type))
                for c in reversed(it.children):
                    stack.append((c, path + [c.name]))
    return out
