"""Sparse target memory: 4 KiB pages, unloaded bytes read as the fill byte."""

PAGE = 4096


class Memory:
    def __init__(self, fill=0):
        self.fill = fill
        self._pages = {}

    def _page(self, number, create):
        page = self._pages.get(number)
        if page is None and create:
            page = bytearray([self.fill]) * PAGE
            self._pages[number] = page
        return page

    def read(self, address, size):
        out = bytearray()
        address &= 0xFFFFFFFF
        while size > 0:
            number, offset = divmod(address, PAGE)
            n = min(size, PAGE - offset)
            page = self._page(number, False)
            out += page[offset:offset + n] if page is not None else bytes([self.fill]) * n
            address = (address + n) & 0xFFFFFFFF
            size -= n
        return bytes(out)

    def write(self, address, data):
        address &= 0xFFFFFFFF
        data = memoryview(bytes(data))
        while data:
            number, offset = divmod(address, PAGE)
            n = min(len(data), PAGE - offset)
            self._page(number, True)[offset:offset + n] = data[:n]
            address = (address + n) & 0xFFFFFFFF
            data = data[n:]

    def load_file(self, address, path):
        with open(path, "rb") as f:
            self.write(address, f.read())
