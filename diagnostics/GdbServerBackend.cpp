/*
 * Builds the register block that a debugger reads for the chosen mode and, after a crash, a list
 * of FreeRTOS tasks that can be switched to. loadRegisters picks one loader by mode. Each loader
 * reads raw words from the target through `connection` and copies them into fixed word slots with
 * setWord. The two crash loaders then walk the kernel's task lists, located through ELF symbols,
 * and give each task a copy of the crash block or its own stacked frame. selectThread later swaps
 * `registers` for one task's block. The target descriptions name the registers of each ARM block
 * in block order.
 */
#include "GdbServerBackend.h"

#include "BsdumpProfile.h"
#include "ByteReader.h"
#include "ByteWriter.h"
#include "Format.h"
#include "LineText.h"

#include <QSet>

#include <algorithm>

namespace {

// Twenty bytes is five words: word 0 count, word 1 index, then the end marker's value, next and
// previous as words 2 to 4.
const int kListSize = 20;      // FreeRTOS List_t: count, index, end marker (value, next, previous)
const int kItemSize = 20;      // ListItem_t: value, next, previous, owner, container
const int kEndMarker = 8;      // offset of the end marker inside a list
const int kTcbSize = 72;
const int kA5CrashFrame = 104;
const int kM33CrashFrame = 112;

// Reads the little unit of every layout here: word `index` is the 32-bit value at byte offset 4 *
// index; no bounds check, so callers size their blocks first.
quint32 word(const QByteArray& block, int index)
{
    return ByteReader::u32At(block.constData() + 4 * index);
}

quint32 word(const quint8* bytes, int index)
{
    return ByteReader::u32At(bytes + 4 * index);
}

void setWord(QByteArray& block, int index, quint32 value)
{
    ByteWriter::putU32(block.data() + 4 * index, value);
}

// ARM-with-VFP block: d<n> is words 17 + 2n (low) and 18 + 2n (high).
void setD(QByteArray& block, int d, quint32 low, quint32 high)
{
    // With d at most 31 this reaches word 80; word 81 is left for fpscr in the 328-byte (82-word)
    // block.
    setWord(block, 17 + 2 * d, low);
    setWord(block, 18 + 2 * d, high);
}

const char kBlueScreenEnd[] = "__blue_screen_end";

}  // namespace

GdbServerBackend::GdbServerBackend(const Logger& logger, const QSharedPointer<BaseConnection>& connection,
                                   const QSharedPointer<ElfUtils>& elf, QObject* parent)
    : QObject(parent), logger(logger), connection(connection), elf(elf)
{
}

bool GdbServerBackend::loadRegisters()
{
    // Mode numbers match gdbServerModeTable; the live and MIPS modes get an all-zero block of the
    // right size, and an unknown mode returns false with `registers` untouched.
    switch (mode) {
    case 1: return loadA5CrashRegisters();
    case 2: return loadProfileCpRegisters();
    case 3: registers = QByteArray(kArmVfpSize, 0); return true;
    case 4: registers = QByteArray(kArmBasicSize, 0); return true;
    case 5: return loadM33CrashRegisters();
    case 6: return loadSyntheticRegisters();
    case 7: return loadXcpuRegisters("5140FreeRTOS");
    case 8: return loadBcpuRegisters("5140FreeRTOS");
    case 9: return loadXcpuRomRegisters("5140FreeRTOS");
    case 12: return loadXcpuRegisters("5190FreeRTOS");
    case 13: return loadBcpuRegisters("5190FreeRTOS");
    case 14: return loadXcpuRomRegisters("5190FreeRTOS");
    case 10:
    case 11:
    case 15:
    case 16: registers = QByteArray(kMipsSize, 0); return true;
    default: return false;
    }
}

bool GdbServerBackend::selectThread(int id)
{
    // On success `registers` becomes a copy of the task's block; an unknown id leaves the current
    // block in place and returns false.
    for (const GdbThread& t : threads) {
        if (t.id == id) {
            registers = t.registers;
            return true;
        }
    }
    return false;
}

QByteArray GdbServerBackend::threadInfo(int id) const
{
    for (const GdbThread& t : threads) {
        if (t.id == id)
            return t.extraInfo;
    }
    return QByteArray();
}

bool GdbServerBackend::readCrashFrame(int size, QByteArray* frame)
{
    uint end = 0;
    if (!elf->findSymbol(kBlueScreenEnd, end)) {
        logger.error("cannot find symbol %s", kBlueScreenEnd);
        return false;
    }
    // The frame ends exactly at the symbol: with the symbol at 0x20001000 and size 104, the read
    // starts at 0x20000F98.
    const quint32 address = quint32(end) - quint32(size);
    if (connection->readBlock(address, frame, size) != 0) {
        logger.error("failed to read 0x%x, size 0x%x", address, size);
        return false;
    }
    return true;
}

bool GdbServerBackend::readSaveArea(const QString& profile, const QString& cpuName, int size, QByteArray* area)
{
    BsdumpProfileReader reader(logger);
    if (!reader.load(bsdumpConfigPath(), profile))
        return false;
    // Only the first CPU entry with a matching name is read; if none matches, false is returned
    // without logging.
    for (const DumpCpu& cpu : reader.cpus) {
        if (cpu.name != cpuName)
            continue;
        if (connection->readBlock(cpu.addr, area, size) != 0) {
            logger.error("failed to read 0x%x, size 0x%x", cpu.addr, size);
            return false;
        }
        return true;
    }
    return false;
}

bool GdbServerBackend::loadA5CrashRegisters()
{
    registers = QByteArray(kArmVfpSize, 0);
    QByteArray f;
    if (!readCrashFrame(kA5CrashFrame, &f))
        return false;
    // The 104-byte frame holds 26 words: r0-r12 sit at words 13-25, and sp, lr, pc and cpsr are
    // picked from words 8, 9, 12 and 11.
    for (int r = 0; r <= 12; ++r)
        setWord(registers, r, word(f, 13 + r));
    setWord(registers, 13, word(f, 8));
    setWord(registers, 14, word(f, 9));
    setWord(registers, 15, word(f, 12));
    setWord(registers, 16, word(f, 11));
    // Word 81 is the slot after d31, fpscr in the VFP target description.
    setWord(registers, 81, word(f, 0));
    loadThreadsAfterCrash(&GdbServerBackend::readA5ThreadFrame);
    return true;
}

bool GdbServerBackend::loadM33CrashRegisters()
{
    registers = QByteArray(kM33Size, 0);
    QByteArray f;
    if (!readCrashFrame(kM33CrashFrame, &f))
        return false;
    // The 112-byte frame holds 28 words, so r4-r11 come from words 19-26, just after r0-r3 at
    // words 10-13.
    for (int r = 0; r <= 3; ++r)
        setWord(registers, r, word(f, 10 + r));
    for (int r = 4; r <= 11; ++r)
        setWord(registers, r, word(f, 15 + r));
    setWord(registers, 12, word(f, 14));
    setWord(registers, 13, word(f, 15));
    setWord(registers, 14, word(f, 16));
    setWord(registers, 15, word(f, 17));
    setWord(registers, 16, word(f, 2));
    // Slot 49 is the last of the 50 words in the 200-byte M33 block, fpscr after s0-s31 in slots
    // 17-48.
    setWord(registers, 49, word(f, 9));
    loadThreadsAfterCrash(&GdbServerBackend::readM33ThreadFrame);
    return true;
}

void GdbServerBackend::loadThreadsAfterCrash(bool (GdbServerBackend::*readFrame)(quint32, QByteArray*))
{
    // Any failure to find or walk the task lists drops every task, so the debugger sees a single
    // register set rather than a partial list.
    if (noThreads)
        return;
    if (!loadFreeRtosThreads()) {
        currentThreadId = -1;
        threads.clear();
        return;
    }
    // Every task first gets the crash block. The running task keeps it, since its registers at the
    // crash are those. The others are overwritten with their stacked frame when it can be read.
    for (GdbThread& t : threads) {
        t.registers = registers;
        if (t.id != currentThreadId)
            (this->*readFrame)(t.topOfStack, &t.registers);
    }
}

bool GdbServerBackend::loadSyntheticRegisters()
{
    registers = QByteArray(kM33Size, 0);
    // Each word holds its own index, so pc (word 15) reads as 15 and the last word, 49, as 49,
    // which lets a debugger check slot order.
    for (int n = 0; n < kM33Size / 4; ++n)
        setWord(registers, n, quint32(n));
    return true;
}

bool GdbServerBackend::loadProfileCpRegisters()
{
    QByteArray s;
    if (!readSaveArea("6120DM", "cp", 80, &s))
        return false;
    registers = QByteArray(kArmBasicSize, 0);
    for (int r = 0; r <= 15; ++r)
        setWord(registers, r, word(s, r));
    // The 80-byte area is 20 words; word 16 goes to slot 25, the status register in the basic
    // target description, leaving slots 16-24 zero.
    setWord(registers, 25, word(s, 16));
    return true;
}

bool GdbServerBackend::loadXcpuRegisters(const QString& profile)
{
    QByteArray s;
    if (!readSaveArea(profile, "xcpu", 152, &s))
        return false;
    registers = s;
    return true;
}

bool GdbServerBackend::loadBcpuRegisters(const QString& profile)
{
    QByteArray s;
    if (!readSaveArea(profile, "bcpu", 168, &s))
        return false;
    // The first 152 bytes are taken as they stand; only slot 29 is replaced, with word 41 of the
    // 168-byte area.
    registers = s.left(kMipsSize);
    setWord(registers, 29, word(s, 41));
    return true;
}

bool GdbServerBackend::loadXcpuRomRegisters(const QString& profile)
{
    QByteArray s;
    if (!readSaveArea(profile, "xcpu", 120, &s))
        return false;
    registers = QByteArray(kMipsSize, 0);
    // MIPS register number, ROM save word
    static const int kMap[][2] = {
        {1, 0},   {2, 2},   {3, 3},   {4, 28},  {5, 4},   {6, 5},   {7, 6},   {8, 1},
        {9, 7},   {10, 8},  {11, 9},  {12, 10}, {13, 11}, {14, 12}, {15, 13}, {16, 19},
        {17, 20}, {18, 21}, {19, 22}, {20, 23}, {21, 24}, {22, 25}, {23, 26}, {24, 14},
        {25, 15}, {30, 27}, {31, 16}, {33, 17}, {34, 18}, {37, 29},
    };
    // Each pair copies one save word into one register slot; slots that no pair names stay zero.
    for (const auto& m : kMap)
        setWord(registers, m[0], word(s, m[1]));
    return true;
}

bool GdbServerBackend::loadFreeRtosThreads()
{
    // Reset first so that a failed parse never leaves the id of an earlier run.
    currentThreadId = -1;
    uint currentAddress = 0;
    if (!elf->findSymbol("pxCurrentTCB", currentAddress))
        return false;
    quint32 currentTcb = 0;
    if (connection->read32(currentAddress, &currentTcb) != 0) {
        logger.error("failed to read word at 0x%x", currentAddress);
        return false;
    }

    logger.debug("try parse pxReadyTasksLists");
    uint address = 0;
    uint size = 0;
    if (elf->findSymbol("pxReadyTasksLists", address, size)) {
        // A symbol covering several lists is cut into 20-byte lists: a size of 140 gives 7 ready
        // lists, walked in order.
        for (uint i = 0; i < size / kListSize; ++i) {
            QList<quint32> tcbs;
            if (!walkTaskList(address + i * kListSize, &tcbs) || !readTasks(tcbs, "ready"))
                return false;
        }
    }

    static const struct {
        const char* symbol;
        const char* kind;
    } kLists[] = {
        {"xDelayedTaskList1", "delay"},
        {"xDelayedTaskList2", "delay"},
        {"xPendingReadyList", "pending"},
        {"xSuspendedTaskList", "suspend"},
    };
    for (const auto& l : kLists) {
        logger.debug("try parse %s", l.symbol);
        // A missing list symbol is skipped, but one whose size is not one list fails the whole
        // parse.
        if (!elf->findSymbol(l.symbol, address, size))
            continue;
        if (size != kListSize)
            return false;
        QList<quint32> tcbs;
        if (!walkTaskList(address, &tcbs) || !readTasks(tcbs, l.kind))
            return false;
    }

    logger.info("found %d threads", threads.size());
    // If no task's TCB equals pxCurrentTCB, currentThreadId stays -1.
    for (const GdbThread& t : threads) {
        if (t.tcb == currentTcb) {
            currentThreadId = t.id;
            logger.info("found active thread %d", t.id);
        }
    }
    // Stable, so tasks sharing an id keep the order they were found in: ready lists first, then
    // delayed, pending and suspended.
    std::stable_sort(threads.begin(), threads.end(),
                     [](const GdbThread& a, const GdbThread& b) { return a.id < b.id; });
    return true;
}

bool GdbServerBackend::walkTaskList(quint32 list, QList<quint32>* tcbs)
{
    quint8 header[kListSize];
    if (connection->readBlock(list, header, kListSize, nullptr) != 0) {
        logger.error("failed to read 0x%x, size 0x%x", list, kListSize);
        return false;
    }
    // Exactly `count` items are taken. Reaching a null item or the end marker early, revisiting an
    // item, or meeting an item whose container word is not this list all count as a corrupt list.
    // The seen set keeps a cycle from looping forever.
    const quint32 count = word(header, 0);
    const quint32 endMarker = list + kEndMarker;
    // The index may rest on the end marker, which is no task: step over it.
    auto skipEnd = [&](quint32 item) { return item == endMarker ? word(header, 3) : item; };

    // Starting at the index and following each item's next word (word 1). When the index rests on
    // the end marker, its next (header word 3) is the first task.
    quint32 item = skipEnd(word(header, 1));
    QSet<quint32> seen;
    for (quint32 n = 0; n < count; ++n) {
        if (item == 0 || item == endMarker || seen.contains(item)) {
            logger.error("list error, 0x%x", list);
            return false;
        }
        seen.insert(item);
        quint8 entry[kItemSize];
        if (connection->readBlock(item, entry, kItemSize, nullptr) != 0) {
            logger.error("failed to read 0x%x, size 0x%x", item, kItemSize);
            return false;
        }
        if (word(entry, 4) != list) {
            logger.error("list error, 0x%x", list);
            return false;
        }
        // Word 3 of an item is its owner, the TCB address handed to readTasks.
        tcbs->append(word(entry, 3));
        item = skipEnd(word(entry, 1));
    }
    return true;
}

bool GdbServerBackend::readTasks(const QList<quint32>& tcbs, const char* kind)
{
    for (quint32 tcb : tcbs) {
        quint8 block[kTcbSize];
        if (connection->readBlock(tcb, block, kTcbSize, nullptr) != 0) {
            logger.error("failed to read 0x%x, size 0x%x", tcb, kTcbSize);
            return false;
        }
        // The name is up to 16 bytes from offset 52 and stops at the first zero byte, so an
        // unterminated name is still bounded.
        const char* nameBytes = reinterpret_cast<const char*>(block + 52);
        const QByteArray name(nameBytes, int(qstrnlen(nameBytes, 16)));
        GdbThread t;
        t.id = int(word(block, 17));
        t.tcb = tcb;
        t.topOfStack = word(block, 0);
        // The third field comes from TCB word 11.
        t.extraInfo = formatByteArray("%s,%s,%d", name.constData(), kind, int(word(block, 11)));
        logger.debug("thread id/%d sp/0x%x name/%s", t.id, t.topOfStack, lineText(t.extraInfo).constData());
        threads.append(t);
    }
    return true;
}

bool GdbServerBackend::readA5ThreadFrame(quint32 topOfStack, QByteArray* block)
{
    QByteArray k;
    // 332 bytes are always read, the largest of the three layouts; word 0 then chooses how many of
    // them belong to the frame.
    if (connection->readBlock(topOfStack, &k, 332) != 0)
        return false;
    QByteArray b(kArmVfpSize, 0);
    int frameSize;
    int r0;       // stack word of r0; r1..r12, lr, pc and cpsr follow it
    switch (word(k, 0)) {
    case 1:
        frameSize = 332;
        for (int d = 0; d < 16; ++d) {
            setD(b, d, word(k, 34 + 2 * d), word(k, 35 + 2 * d));
            setD(b, 16 + d, word(k, 2 + 2 * d), word(k, 3 + 2 * d));
        }
        // Each layout ends with r0-r12, lr, pc and cpsr, 16 words from r0, so the frame size is
        // (r0 + 16) * 4: 67 gives 332, 19 gives 140 and 2 gives 72.
        r0 = 67;
        break;
    case 2:
        frameSize = 140;
        for (int d = 8; d < 16; ++d)
            setD(b, d, word(k, 2 + 2 * (d - 8)), word(k, 3 + 2 * (d - 8)));
        r0 = 19;
        break;
    default:
        frameSize = 72;
        r0 = 2;
        break;
    }
    for (int r = 0; r <= 12; ++r)
        setWord(b, r, word(k, r0 + r));
    setWord(b, 14, word(k, r0 + 13));
    setWord(b, 15, word(k, r0 + 14));
    setWord(b, 16, word(k, r0 + 15));
    // The task's sp is the address just past its frame: for the 72-byte layout, topOfStack + 72.
    setWord(b, 13, topOfStack + quint32(frameSize));
    *block = b;
    return true;
}

bool GdbServerBackend::readM33ThreadFrame(quint32 topOfStack, QByteArray* block)
{
    quint32 at = topOfStack;
    // Reads the frame piece by piece, advancing `at`, so after the last read `at` is the end of
    // the frame.
    auto readNext = [&](quint8* into, int size) {
        if (connection->readBlock(at, into, size, nullptr) != 0) {
            logger.error("failed to read 0x%x, size 0x%x", at, size);
            return false;
        }
        at += quint32(size);
        return true;
    };
    quint8 callee[40];      // stack limit, EXC_RETURN, r4-r11
    quint8 highFp[64];      // s16-s31
    quint8 basic[32];       // r0-r3, r12, lr, pc, xpsr
    quint8 lowFp[72];       // s0-s15, fpscr, reserved
    if (!readNext(callee, sizeof callee))
        return false;
    // Bit 4 of EXC_RETURN clear means a floating-point frame. The high and low FP blocks are read
    // around the basic frame, giving 40 + 64 + 32 + 72 = 208 bytes instead of 72.
    const bool fp = (word(callee, 1) & 0x10) == 0;
    if (fp && !readNext(highFp, sizeof highFp))
        return false;
    if (!readNext(basic, sizeof basic))
        return false;
    if (fp && !readNext(lowFp, sizeof lowFp))
        return false;

    QByteArray b(kM33Size, 0);
    for (int r = 0; r <= 3; ++r)
        setWord(b, r, word(basic, r));
    for (int r = 4; r <= 11; ++r)
        setWord(b, r, word(callee, r - 2));
    setWord(b, 12, word(basic, 4));
    setWord(b, 14, word(basic, 5));
    setWord(b, 15, word(basic, 6));
    const quint32 xpsr = word(basic, 7);
    setWord(b, 16, xpsr);
    if (fp) {
        for (int s = 0; s < 16; ++s) {
            setWord(b, 17 + s, word(lowFp, s));
            setWord(b, 33 + s, word(highFp, s));
        }
        setWord(b, 49, word(lowFp, 16));
    }
    // With xpsr bit 9 set, the frame carried one padding word, so sp is 4 past the frame end: for
    // a 72-byte frame at 0x20002000, sp is 0x2000204C.
    setWord(b, 13, at + ((xpsr & 0x200) ? 4 : 0));
    *block = b;
    return true;
}

namespace {

const char kDescriptionHead[] = "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\"><target>"
                                "<architecture>arm</architecture>";

// r0-r12, sp, lr, pc as registers 0-15 and the status word as register 25:
// the numbering the debugger expects of an ARM core feature.
QByteArray armCoreRegisters(const char* status)
{
    QByteArray x;
    for (int r = 0; r <= 12; ++r)
        x += "<reg name=\"r" + QByteArray::number(r) + "\" bitsize=\"32\" type=\"uint32\"/>";
    x += "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>"
         "<reg name=\"lr\" bitsize=\"32\"/>"
         "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>"
         "<reg name=\"";
    x += status;
    // Only the status register carries a number, 25; registers without one take the numbers that
    // follow it, so d0 onward come after 25.
    x += "\" bitsize=\"32\" regnum=\"25\"/>";
    return x;
}

QByteArray vfpFeature(int doubles)
{
    QByteArray x = "<feature name=\"org.gnu.gdb.arm.vfp\">";
    for (int d = 0; d < doubles; ++d)
        x += "<reg name=\"d" + QByteArray::number(d) + "\" bitsize=\"64\" type=\"ieee_double\"/>";
    x += "<reg name=\"fpscr\" bitsize=\"32\" type=\"int\" group=\"float\"/></feature>";
    return x;
}

}  // namespace

const QByteArray& gdbArmVfpTargetDescription()
{
    // Built once on first use and then shared; callers keep the reference.
    static const QByteArray doc = kDescriptionHead + QByteArray("<feature name=\"org.gnu.gdb.arm.core\">") +
                                  armCoreRegisters("cpsr") + "</feature>" + vfpFeature(32) + "</target>";
    return doc;
}

const QByteArray& gdbArmBasicTargetDescription()
{
    static const QByteArray doc = [] {
        QByteArray x = kDescriptionHead + QByteArray("<feature name=\"org.gnu.gdb.arm.core\">") +
                       armCoreRegisters("cpsr") + "</feature><feature name=\"org.korvex.arm.unused\">";
        // Words 16-24 hold nothing, but they stand between pc and cpsr.
        for (int n = 16; n <= 24; ++n) {
            const QByteArray num = QByteArray::number(n);
            // Each fill register names its number, so words 16-24 line up with block slots 16-24
            // and cpsr falls on 25, filling all 26 words of the 104-byte block.
            x += "<reg name=\"fill" + num + "\" bitsize=\"32\" type=\"uint32\" regnum=\"" + num + "\"/>";
        }
        return x + "</feature></target>";
    }();
    return doc;
}

const QByteArray& gdbM33TargetDescription()
{
    // s0-s31 are stored in pairs, lower first: bit for bit the doubles d0-d15.
    static const QByteArray doc = kDescriptionHead + QByteArray("<feature name=\"org.gnu.gdb.arm.m-profile\">") +
                                  armCoreRegisters("xpsr") + "</feature>" + vfpFeature(16) + "</target>";
    return doc;
}

const QByteArray& GdbServerBackend::targetDescription() const
{
    // Any mode outside 1-6 gets this empty document.
    static const QByteArray none;
    switch (mode) {
    case 1:
    case 3: return gdbArmVfpTargetDescription();
    case 2:
    case 4: return gdbArmBasicTargetDescription();
    case 5:
    case 6: return gdbM33TargetDescription();
    default: return none;
    }
}
