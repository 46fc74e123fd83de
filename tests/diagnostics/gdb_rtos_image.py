"""Target memory for the gdbserver tests: the crash context below
__blue_screen_end and FreeRTOS task lists with stacked task frames, at the
addresses of gdb_rtos.s, laid out the way the kernel keeps them (the state
list item at offset 4 of the task control block)."""
import struct

RAM = 0x20000000
BLUE_SCREEN_END = 0x20000070
CURRENT_TCB = 0x20000080
READY = 0x20000100          # eight lists of 20 bytes
DELAYED1 = 0x20000200
DELAYED2 = 0x20000220
PENDING = 0x20000240
SUSPENDED = 0x20000260


class Image:
    def __init__(self, size=0x10000):
        self.mem = bytearray(size)
        for i in range(8):
            self.init_list(READY + 20 * i)
        for lst in (DELAYED1, DELAYED2, PENDING, SUSPENDED):
            self.init_list(lst)

    def put32(self, address, value):
        struct.pack_into("<I", self.mem, address - RAM, value & 0xFFFFFFFF)

    def get32(self, address):
        return struct.unpack_from("<I", self.mem, address - RAM)[0]

    def put(self, address, data):
        self.mem[address - RAM:address - RAM + len(data)] = data

    def init_list(self, lst):
        end = lst + 8
        for offset, value in ((0, 0), (4, end), (8, 0xFFFFFFFF), (12, end), (16, end)):
            self.put32(lst + offset, value)

    def add_task(self, lst, tcb, number, name, priority, top):
        """Appends the task to the list; the list's index stays where it is."""
        item, end = tcb + 4, lst + 8
        last = self.get32(lst + 16)
        for offset, value in ((0, priority), (4, end), (8, last), (12, tcb), (16, lst)):
            self.put32(item + offset, value)
        self.put32(last + 4 if last != end else lst + 12, item)
        self.put32(lst + 16, item)
        self.put32(lst, self.get32(lst) + 1)
        self.put32(tcb, top)
        self.put32(tcb + 44, priority)
        self.put(tcb + 52, name.encode()[:16].ljust(16, b"\0"))
        self.put32(tcb + 68, number)

    def words(self, address, values):
        for i, v in enumerate(values):
            self.put32(address + 4 * i, v)

    def save(self, folder, name="ram"):
        """The memory file and a TRACE32 script that loads it."""
        import os
        with open(os.path.join(folder, name + ".bin"), "wb") as f:
            f.write(self.mem)
        script = os.path.join(folder, name + ".cmm")
        with open(script, "w") as f:
            f.write("DATA.LOAD.BINARY %s.bin 0x%08x /NOCLEAR\n" % (name, RAM))
        return script
