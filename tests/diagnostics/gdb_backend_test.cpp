/*
 * Runs GdbServerBackend against RAM held by GdbRamChannel: Rtos writes FreeRTOS list headers, list
 * items and task control blocks there, and Target joins the channel, a log capture and an ELF
 * fixture to build a backend in a chosen mode. loadRegisters reads the crash frame ending at
 * __blue_screen_end into the register block and, unless noThreads is set, walks the ready,
 * delayed, pending and suspended lists to make one thread per task with registers taken from its
 * stacked frame. Tests compare blocks word by word through expectBlock, inspect the channel's
 * record of reads and the captured log, and check that each target description lays out exactly
 * its mode's block.
 */
#include "GdbServerBackend.h"
#include "LogCapture.h"
#include "gdb_test_support.h"

#include <QMap>
#include <QXmlStreamReader>
#include <gtest/gtest.h>

#include <functional>

namespace {

// Addresses of the symbols in gdb_rtos.s.
const quint32 kBlueScreenEnd = 0x20000070;
// Holds the TCB address of the running task; the thread whose TCB matches it becomes
// currentThreadId.
const quint32 kCurrentTcb = 0x20000080;
const quint32 kReady = 0x20000100;   // eight lists of 20 bytes
const quint32 kDelayed1 = 0x20000200;
const quint32 kDelayed2 = 0x20000220;
const quint32 kPending = 0x20000240;
const quint32 kSuspended = 0x20000260;

// Reads word index of a register block little-endian; the block must hold at least index + 1
// words.
quint32 blockWord(const QByteArray& block, int index)
{
    return qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(block.constData()) + 4 * index);
}

// FreeRTOS lists and task control blocks written into the channel's RAM the
// way the kernel lays them out: the state list item at TCB offset 4.
struct Rtos
{
    // Not owned: the Target's connection holds the channel through a shared pointer.
    GdbRamChannel* ch;

    // A 20-byte list header: item count at 0, index at 4, then the end marker (value at 8, next at
    // 12, previous at 16); when empty both links point back at the marker, whose value 0xFFFFFFFF
    // keeps it last.
    void initList(quint32 list)
    {
        ch->put32(list, 0);
        ch->put32(list + 4, list + 8);   // index rests on the end marker
        ch->put32(list + 8, 0xFFFFFFFF);
        ch->put32(list + 12, list + 8);
        ch->put32(list + 16, list + 8);
    }
    void initAll()
    {
        // One ready list per priority 0 to 7, packed 20 bytes apart from kReady.
        for (int i = 0; i < 8; ++i)
            initList(kReady + 20 * i);
        for (quint32 l : {kDelayed1, kDelayed2, kPending, kSuspended})
            initList(l);
    }
    // Appends the task at the end of the list.
    void addTask(quint32 list, quint32 tcb, int id, const QByteArray& name, int priority, quint32 top)
    {
        // The state list item at tcb + 4 holds value, next, previous, owner and container in five
        // words; it is linked between the old last item and the end marker, and the count goes up
        // by one.
        const quint32 item = tcb + 4;
        const quint32 end = list + 8;
        const quint32 last = ch->get32(list + 16);
        ch->put32(tcb, top);
        ch->put32(item, quint32(priority));
        ch->put32(item + 4, end);
        ch->put32(item + 8, last);
        ch->put32(item + 12, tcb);
        ch->put32(item + 16, list);
        // In an empty list the old last is the marker itself, so the marker's own next link (list
        // + 12) must point at the new item instead of a previous item's.
        if (last == end)
            ch->put32(list + 12, item);
        else
            ch->put32(last + 4, item);
        ch->put32(list + 16, item);
        ch->put32(list, ch->get32(list) + 1);
        // Priority again at 44, name at 52 and id at 68, all inside the 72 bytes (0x48) the
        // backend reads per TCB, as the "size 0x48" message further down shows.
        ch->put32(tcb + 44, quint32(priority));
        // Names are cut to 16 bytes and zero-padded, so "0123456789abcdefXYZ" is logged as
        // "0123456789abcdef".
        QByteArray n = name.left(16);
        n.append(QByteArray(16 - n.size(), '\0'));
        ch->putBytes(tcb + 52, n);
        ch->put32(tcb + 68, quint32(id));
    }
    // Stack words K0.. with K0 = kind and Ki = seed + i otherwise.
    void stack(quint32 top, quint32 kind, quint32 seed, int words)
    {
        // Word 0 picks the frame layout (0 basic, 2 with d8-d15, 1 with d0-d31 in the A5 tests);
        // the other words are distinct so each register's source word can be traced.
        ch->put32(top, kind);
        for (int i = 1; i < words; ++i)
            ch->put32(top + 4 * i, seed + i);
    }
};

struct Target
{
    // Passing nullptr skips the ELF, so no symbols are known and loaded stays false; the RAM lists
    // are set up empty either way.
    Target(const char* elfName = "gdb_rtos_a5.elf")
    {
        log = capturingLogger(lines, LogDebug);
        ch = new GdbRamChannel;
        connection.reset(new ChannelConnection(log, QSharedPointer<DeviceChannel>(ch)));
        elf.reset(new ElfUtils(log));
        if (elfName) {
            ElfUtils::initLibrary(log);
            loaded = elf->load(fixture(elfName));
        }
        rtos.ch = ch;
        rtos.initAll();
    }
    // A fresh backend per call over the same channel, ELF and log, so one Target serves several
    // modes; noThreads stops the backend from reading any task list.
    QSharedPointer<GdbServerBackend> backend(uint mode, bool noThreads = false)
    {
        QSharedPointer<GdbServerBackend> b(new GdbServerBackend(log, connection, elf, nullptr));
        b->mode = mode;
        b->noThreads = noThreads;
        return b;
    }
    // Crash frame words F0.. below __blue_screen_end: Fi = 0x100 + i, F0 = 1.
    void crashFrame(int size)
    {
        // The frame ends at __blue_screen_end: size 104 starts at 0x20000008 and holds F0 = 1,
        // then F1 = 0x101 up to F25 = 0x119.
        const quint32 at = kBlueScreenEnd - quint32(size);
        for (int i = 0; i < size / 4; ++i)
            ch->put32(at + 4 * i, i == 0 ? 1 : 0x100 + i);
    }

    // Every captured log line at debug level and above, in order, for the contains and filter
    // checks.
    std::shared_ptr<QStringList> lines;
    Logger log;
    GdbRamChannel* ch;
    QSharedPointer<BaseConnection> connection;
    QSharedPointer<ElfUtils> elf;
    Rtos rtos;
    bool loaded = false;
};

// (block word, value) pairs; every other word of the block must be zero.
void expectBlock(const QByteArray& block, int size, const QList<QPair<int, quint32>>& words)
{
    // An ASSERT here ends only this helper; words absent from the list default to zero in want, so
    // any stray non-zero word fails.
    ASSERT_EQ(block.size(), size);
    QMap<int, quint32> want;
    for (const auto& w : words)
        want[w.first] = w.second;
    for (int i = 0; i < size / 4; ++i)
        EXPECT_EQ(blockWord(block, i), want.value(i, 0)) << "word " << i;
}

// The A5 crash registers of a frame filled by Target::crashFrame.
const QList<QPair<int, quint32>> kA5Crash = {
    {0, 0x10d},  {1, 0x10e},  {2, 0x10f},  {3, 0x110},  {4, 0x111},  {5, 0x112},  {6, 0x113},
    {7, 0x114},  {8, 0x115},  {9, 0x116},  {10, 0x117}, {11, 0x118}, {12, 0x119}, {13, 0x108},
    {14, 0x109}, {15, 0x10c}, {16, 0x10b}, {81, 1},
};

// From a 112-byte frame F0-F27: r0-r3 = F10-F13, r4-r11 = F19-F26, r12, sp, lr, pc = F14-F17, xpsr
// (word 16) = F2 and fpscr (word 49, the last of 50) = F9.
const QList<QPair<int, quint32>> kM33Crash = {
    {0, 0x10a},  {1, 0x10b},  {2, 0x10c},  {3, 0x10d},  {4, 0x113},  {5, 0x114},  {6, 0x115},
    {7, 0x116},  {8, 0x117},  {9, 0x118},  {10, 0x119}, {11, 0x11a}, {12, 0x10e}, {13, 0x10f},
    {14, 0x110}, {15, 0x111}, {16, 0x102}, {49, 0x109},
};

// Points into b.threads, so it is only good until the threads change; nullptr when no task has the
// id, and callers dereference it only for ids they added.
const GdbThread* threadById(const GdbServerBackend& b, int id)
{
    for (const GdbThread& t : b.threads) {
        if (t.id == id)
            return &t;
    }
    return nullptr;
}

}  // namespace

TEST(GdbServerBackend, A5CrashFrameAndTasksWithTheirStackedFrames)
{
    Target t;
    ASSERT_TRUE(t.loaded);
    t.crashFrame(104);
    // The running task (3) and a second task share ready list 2, whose index
    // rests on the end marker; the others spread over the other lists.
    t.rtos.addTask(kReady + 2 * 20, 0x20001100, 3, "main", 2, 0x20005000);
    t.rtos.addTask(kReady + 2 * 20, 0x20001300, 7, "net", 2, 0x20007000);
    t.rtos.addTask(kReady, 0x20001000, 1, "IDLE", 0, 0x20004000);
    t.rtos.addTask(kDelayed1, 0x20001200, 5, "timer", 4, 0x20006000);
    // Priority -1 is stored as 0xFFFFFFFF and reported back as -1 in the log and threadInfo.
    t.rtos.addTask(kSuspended, 0x20001400, 9, "0123456789abcdefXYZ", -1, 0x20008000);
    t.ch->put32(kCurrentTcb, 0x20001100);
    // Each stack is exactly one frame long: 18, 35 and 83 words, that is 72, 140 and 332 bytes,
    // the sp offsets checked below.
    t.rtos.stack(0x20004000, 0, 0x1000, 18);    // basic frame
    t.rtos.stack(0x20006000, 2, 0x5000, 35);    // frame with d8-d15
    t.rtos.stack(0x20008000, 1, 0x9000, 83);    // frame with d0-d31
    t.ch->failing.append({0x20007000, 4});      // net's stack is unreadable

    auto b = t.backend(1);
    ASSERT_TRUE(b->loadRegisters());
    // The 328-byte A5 block (82 words) from the 104-byte frame: r0-r12 = F13-F25, sp = F8, lr =
    // F9, pc = F12, cpsr = F11, and the last word, 81, = F0.
    expectBlock(b->registers, 328, kA5Crash);

    QList<int> ids;
    for (const GdbThread& th : b->threads)
        ids << th.id;
    // The walk meets the tasks as 1, 3, 7, 5, 9 (ready 0, ready 2 in list order, delayed,
    // suspended), but the threads come out in id order.
    EXPECT_EQ(ids, QList<int>({1, 3, 5, 7, 9}));
    EXPECT_EQ(b->currentThreadId, 3);
    EXPECT_TRUE(t.lines->contains("found 5 threads"));
    EXPECT_TRUE(t.lines->contains("found active thread 3"));
    EXPECT_TRUE(t.lines->contains("thread id/9 sp/0x20008000 name/0123456789abcdef,suspend,-1"));

    // threadInfo gives name, list state and priority joined by commas; an id with no task gives an
    // empty array.
    EXPECT_EQ(b->threadInfo(1), "IDLE,ready,0");
    EXPECT_EQ(b->threadInfo(3), "main,ready,2");
    EXPECT_EQ(b->threadInfo(5), "timer,delay,4");
    EXPECT_EQ(b->threadInfo(7), "net,ready,2");
    EXPECT_EQ(b->threadInfo(9), "0123456789abcdef,suspend,-1");
    EXPECT_EQ(b->threadInfo(42), QByteArray());
    EXPECT_EQ(threadById(*b, 5)->tcb, 0x20001200u);
    EXPECT_EQ(threadById(*b, 5)->topOfStack, 0x20006000u);

    // The running task and the one whose stack cannot be read show the crash.
    EXPECT_EQ(threadById(*b, 3)->registers, b->registers);
    // Task 7 is not running, but its stack top lies in a failing range, so it keeps the crash
    // block rather than dropping out of the list.
    EXPECT_EQ(threadById(*b, 7)->registers, b->registers);

    // Basic frame: r0-r12 = K2-K14, lr, pc, cpsr = K15-K17, sp = top + 72.
    QList<QPair<int, quint32>> basic;
    // Basic frame words start at K2 = seed + 2, so r0 = 0x1002 and r12 = 0x100e.
    for (int r = 0; r <= 12; ++r)
        basic.append({r, 0x1002u + r});
    // sp = 0x20004000 + 72 = 0x20004048, the word just past the 18-word frame.
    basic << qMakePair(13, 0x20004048u) << qMakePair(14, 0x100fu) << qMakePair(15, 0x1010u)
          << qMakePair(16, 0x1011u);
    expectBlock(threadById(*b, 1)->registers, 328, basic);

    // Kind 2: d8-d15 = K2-K17, r0-r12 = K19-K31, lr/pc/cpsr = K32-K34, sp = top + 140.
    QList<QPair<int, quint32>> kind2;
    // Each d register takes two words from word 17, so d8 starts at 17 + 16 = 33 and d8-d15 fill
    // words 33-48 with K2-K17 = 0x5002-0x5011.
    for (int i = 0; i < 16; ++i)
        kind2.append({17 + 16 + i, 0x5002u + i});
    for (int r = 0; r <= 12; ++r)
        kind2.append({r, 0x5013u + r});
    // sp = 0x20006000 + 140 = 0x2000608c.
    kind2 << qMakePair(13, 0x2000608cu) << qMakePair(14, 0x5020u) << qMakePair(15, 0x5021u)
          << qMakePair(16, 0x5022u);
    expectBlock(threadById(*b, 5)->registers, 328, kind2);

    // Kind 1: d0-d15 = K34-K65, d16-d31 = K2-K33, r0-r12 = K67-K79,
    // lr/pc/cpsr = K80-K82, sp = top + 332.
    QList<QPair<int, quint32>> kind1;
    // d0-d15 (words 17-48) come from K34 = 0x9022 up and d16-d31 (words 49-80) from K2 = 0x9002
    // up: the upper half lies lower on the stack.
    for (int i = 0; i < 32; ++i) {
        kind1.append({17 + i, 0x9022u + i});
        kind1.append({17 + 32 + i, 0x9002u + i});
    }
    for (int r = 0; r <= 12; ++r)
        kind1.append({r, 0x9043u + r});
    // sp = 0x20008000 + 332 = 0x2000814c.
    kind1 << qMakePair(13, 0x2000814cu) << qMakePair(14, 0x9050u) << qMakePair(15, 0x9051u)
          << qMakePair(16, 0x9052u);
    expectBlock(threadById(*b, 9)->registers, 328, kind1);

    // H selects a task's block; an unknown id keeps the current one.
    ASSERT_TRUE(b->selectThread(5));
    EXPECT_EQ(b->registers, threadById(*b, 5)->registers);
    // An unknown id returns false and leaves task 5's block in place.
    EXPECT_FALSE(b->selectThread(42));
    EXPECT_EQ(b->registers, threadById(*b, 5)->registers);
}

TEST(GdbServerBackend, A5KindTwoFrameAtTheSpecimenAddress)
{
    // Edge from the field: a task whose first stacked word is 2 at stack top
    // 0x20001000 ends its frame 140 bytes higher.
    Target t;
    t.crashFrame(104);
    // Task 4's kind-2 frame has Ki = i; only its sp, 0x20001000 + 140 = 0x2000108c, is checked.
    t.rtos.addTask(kReady, 0x20000800, 4, "a", 1, 0x20001000);
    t.rtos.addTask(kReady, 0x20000900, 2, "b", 1, 0x20002000);
    t.ch->put32(kCurrentTcb, 0x20000900);
    t.rtos.stack(0x20001000, 2, 0, 35);
    auto b = t.backend(1);
    ASSERT_TRUE(b->loadRegisters());
    EXPECT_EQ(blockWord(threadById(*b, 4)->registers, 13), 0x2000108Cu);
}

TEST(GdbServerBackend, M33CrashFrameAndTaskFramesWithAndWithoutFloatingPoint)
{
    // The M33 ELF with mode 5 reads a 112-byte crash frame into a 200-byte block.
    Target t("gdb_rtos_m33.elf");
    ASSERT_TRUE(t.loaded);
    t.crashFrame(112);
    // Four tasks in ready list 1 and the running one in ready list 3; word 1 of each stack,
    // EXC_RETURN, decides whether a floating-point context is stacked.
    t.rtos.addTask(kReady + 20, 0x20001000, 2, "fp", 1, 0x20004000);
    t.rtos.addTask(kReady + 20, 0x20001100, 4, "nofp", 1, 0x20005000);
    t.rtos.addTask(kReady + 20, 0x20001200, 6, "align", 1, 0x20006000);
    t.rtos.addTask(kReady + 20, 0x20001300, 8, "broken", 1, 0x20007000);
    t.rtos.addTask(kReady + 60, 0x20001400, 10, "run", 3, 0x20008000);
    t.ch->put32(kCurrentTcb, 0x20001400);

    // With a floating-point context: 40 + 64 + 32 + 72 bytes.
    for (int i = 0; i < 52; ++i)
        t.ch->put32(0x20004000 + 4 * i, 0x2000 + i);
    t.ch->put32(0x20004004, 0xFFFFFFED);              // EXC_RETURN, bit 4 clear
    t.ch->put32(0x20004000 + 104 + 28, 0x01000000);   // xpsr
    // Without: 40 + 32 bytes; xpsr bit 9 adds the alignment word.
    for (int i = 0; i < 18; ++i) {
        // Both stacks get A0-A17 = base + i; each then gets its own EXC_RETURN and xpsr.
        t.ch->put32(0x20005000 + 4 * i, 0x4000 + i);
        t.ch->put32(0x20006000 + 4 * i, 0x6000 + i);
    }
    // 0xFFFFFFFD has bit 4 set: no floating-point words, so the 40 bytes of A0, EXC_RETURN and
    // r4-r11 are followed directly by the 32-byte basic frame at word 10.
    t.ch->put32(0x20005004, 0xFFFFFFFD);
    t.ch->put32(0x20005000 + 40 + 28, 0x01000000);
    t.ch->put32(0x20006004, 0xFFFFFFFD);
    // Only 0x200 differs from the first xpsr: bit 9 set.
    t.ch->put32(0x20006000 + 40 + 28, 0x01000200);
    // The third read of "broken" fails.
    t.ch->put32(0x20007004, 0xFFFFFFED);
    // The 40- and 64-byte reads succeed and the 32-byte read at top + 104 hits this range.
    t.ch->failing.append({0x20007000 + 104, 4});

    auto b = t.backend(5);
    ASSERT_TRUE(b->loadRegisters());
    expectBlock(b->registers, 200, kM33Crash);
    EXPECT_EQ(b->currentThreadId, 10);

    QList<QPair<int, quint32>> fp;
    for (int r = 4; r <= 11; ++r)
        fp.append({r, 0x2000u + r - 2});                  // A2-A9
    for (int s = 16; s < 32; ++s)
        fp.append({17 + s, 0x2000u + 10 + s - 16});       // after the 40 bytes
    // (40 + 64) / 4 = 26: the basic frame follows r4-r11 and s16-s31.
    const quint32 basicAt = 26;                          // word index of r0 on the stack
    // r0-r3, r12, lr, pc come from A26-A32; the xpsr word A33 was overwritten with 0x01000000.
    fp << qMakePair(0, 0x2000u + basicAt) << qMakePair(1, 0x2000u + basicAt + 1)
       << qMakePair(2, 0x2000u + basicAt + 2) << qMakePair(3, 0x2000u + basicAt + 3)
       << qMakePair(12, 0x2000u + basicAt + 4) << qMakePair(14, 0x2000u + basicAt + 5)
       << qMakePair(15, 0x2000u + basicAt + 6) << qMakePair(16, 0x01000000u);
    // s0-s15 fill words 17-32 from A34 up, the words right after the basic frame.
    for (int s = 0; s < 16; ++s)
        fp.append({17 + s, 0x2000u + 34 + s});
    // fpscr (word 49) is A50, and sp = top + 208, past all 52 words of the extended frame.
    fp << qMakePair(49, 0x2000u + 50) << qMakePair(13, 0x20004000u + 208);
    expectBlock(threadById(*b, 2)->registers, 200, fp);

    QList<QPair<int, quint32>> nofp;
    for (int r = 4; r <= 11; ++r)
        nofp.append({r, 0x4000u + r - 2});
    // r0-r3 = A10-A13, lr = A15 = 0x400f and sp = top + 72; no s or fpscr words are set.
    nofp << qMakePair(0, 0x400au) << qMakePair(1, 0x400bu) << qMakePair(2, 0x400cu) << qMakePair(3, 0x400du)
         << qMakePair(12, 0x400eu) << qMakePair(14, 0x400fu) << qMakePair(15, 0x4010u)
         << qMakePair(16, 0x01000000u) << qMakePair(13, 0x20005000u + 72);
    expectBlock(threadById(*b, 4)->registers, 200, nofp);
    // Bit 9 of xpsr adds one word: 0x20006000 + 72 + 4.
    EXPECT_EQ(blockWord(threadById(*b, 6)->registers, 13), 0x20006000u + 72 + 4);

    // "broken" keeps the crash block after its failed read, as does the running task 10.
    EXPECT_EQ(threadById(*b, 8)->registers, b->registers);
    // 0x68 = 104 and 0x20 = 32: the failing basic-frame read.
    EXPECT_TRUE(t.lines->contains("failed to read 0x20007068, size 0x20"));
    EXPECT_EQ(threadById(*b, 10)->registers, b->registers);
}

TEST(GdbServerBackend, ReadyListsAreWalkedInAddressOrderAndNothreadReadsNoList)
{
    // Every list is left empty, so only list headers are read.
    Target t;
    t.crashFrame(104);
    auto b = t.backend(1);
    ASSERT_TRUE(b->loadRegisters());
    QList<quint32> headers;
    // reads holds the (address, size) of each channel read; the 20-byte ones are list headers.
    for (const auto& r : t.ch->reads) {
        if (r.second == 20)
            headers << r.first;
    }
    // The eight ready lists in address order, then both delayed lists, pending and suspended.
    EXPECT_EQ(headers, QList<quint32>({kReady, kReady + 20, kReady + 40, kReady + 60, kReady + 80, kReady + 100,
                                       kReady + 120, kReady + 140, kDelayed1, kDelayed2, kPending, kSuspended}));
    EXPECT_TRUE(t.lines->contains("found 0 threads"));
    EXPECT_EQ(t.lines->filter("try parse").size(), 5);

    Target quiet;
    quiet.crashFrame(104);
    quiet.rtos.addTask(kReady, 0x20001000, 1, "IDLE", 0, 0x20004000);
    // With noThreads only the 104-byte crash frame is read, even with a task in ready list 0, and
    // no current thread is set.
    auto nb = quiet.backend(1, true);
    ASSERT_TRUE(nb->loadRegisters());
    EXPECT_EQ(quiet.ch->reads, (QList<QPair<quint32, int>>{{kBlueScreenEnd - 104, 104}}));
    EXPECT_TRUE(nb->threads.isEmpty());
    EXPECT_EQ(nb->currentThreadId, -1);
}

TEST(GdbServerBackend, ListIndexOnAnItemStartsThereAndVisitsEveryTask)
{
    Target t;
    t.crashFrame(104);
    // Three tasks a, b, c in ready list 1; moving the index to b's item (0x20001104) changes where
    // the walk starts.
    const quint32 list = kReady + 20;
    t.rtos.addTask(list, 0x20001000, 11, "a", 1, 0x20004000);
    t.rtos.addTask(list, 0x20001100, 12, "b", 1, 0x20004000);
    t.rtos.addTask(list, 0x20001200, 13, "c", 1, 0x20004000);
    t.ch->put32(list + 4, 0x20001104);   // index on the second item
    t.ch->put32(kCurrentTcb, 0x20001200);
    auto b = t.backend(1);
    ASSERT_TRUE(b->loadRegisters());
    QList<quint32> tcbReads;
    for (const auto& r : t.ch->reads) {
        // 72-byte reads are whole TCBs.
        if (r.second == 72)
            tcbReads << r.first;
    }
    // Starting at b, the walk goes to c, steps over the end marker and ends with a, visiting each
    // task once.
    EXPECT_EQ(tcbReads, QList<quint32>({0x20001100, 0x20001200, 0x20001000}));
    EXPECT_EQ(b->threads.size(), 3);
    EXPECT_EQ(b->currentThreadId, 13);
}

TEST(GdbServerBackend, BrokenTaskListsLeaveTheCrashRegistersWithoutThreads)
{
    // 0x20000128 in the messages below is this list's address, kReady + 0x28.
    const quint32 list2 = kReady + 40;
    // spoil breaks one thing in a sound setup: task one's item at 0x20001004, task two's at
    // 0x20001104, the list count, a failing range, or the ELF itself.
    struct Case {
        const char* what;
        const char* elf;
        std::function<void(Target&)> spoil;
        const char* message;   // nullptr: none of the backend's own
    } cases[] = {
        {"container of another list", "gdb_rtos_a5.elf",
         [&](Target& t) { t.ch->put32(0x20001104 + 16, kReady); }, "list error, 0x20000128"},
        {"item pointer 0", "gdb_rtos_a5.elf", [&](Target& t) { t.ch->put32(0x20001004 + 4, 0); },
         "list error, 0x20000128"},
        {"count beyond the ring", "gdb_rtos_a5.elf", [&](Target& t) { t.ch->put32(list2, 5); },
         "list error, 0x20000128"},
        {"task block unreadable", "gdb_rtos_a5.elf", [&](Target& t) { t.ch->failing.append({0x20001140, 4}); },
         "failed to read 0x20001100, size 0x48"},
        {"item unreadable", "gdb_rtos_a5.elf", [&](Target& t) { t.ch->failing.append({0x20001104, 4}); },
         "failed to read 0x20001104, size 0x14"},
        {"list header unreadable", "gdb_rtos_a5.elf", [&](Target& t) { t.ch->failing.append({kDelayed2, 4}); },
         "failed to read 0x20000220, size 0x14"},
        {"current task word unreadable", "gdb_rtos_a5.elf",
         [&](Target& t) { t.ch->failing.append({kCurrentTcb, 4}); }, "failed to read word at 0x20000080"},
        {"list symbol of 24 bytes", "gdb_rtos_bad.elf", [&](Target&) {}, nullptr},
        {"no pxCurrentTCB", "gdb_rtos_nortos.elf", [&](Target&) {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new Target per case, so no spoiled word or failing range carries into the next.
        Target t(c.elf);
        ASSERT_TRUE(t.loaded);
        t.crashFrame(104);
        t.rtos.addTask(list2, 0x20001000, 1, "one", 2, 0x20004000);
        t.rtos.addTask(list2, 0x20001100, 2, "two", 2, 0x20004000);
        t.ch->put32(kCurrentTcb, 0x20001000);
        c.spoil(t);
        auto b = t.backend(1);
        // Every break still leaves loadRegisters true with the crash block untouched, no threads
        // and no current thread.
        ASSERT_TRUE(b->loadRegisters());
        expectBlock(b->registers, 328, kA5Crash);
        EXPECT_TRUE(b->threads.isEmpty());
        EXPECT_EQ(b->currentThreadId, -1);
        // Neither the thread count nor the active thread is logged for any of these breaks.
        EXPECT_TRUE(t.lines->filter("found").isEmpty()) << t.lines->join("\n").toStdString();
        // A case without a message must log no failure or error line: an odd or absent symbol ends
        // the walk quietly.
        if (c.message)
            EXPECT_TRUE(t.lines->contains(c.message)) << t.lines->join("\n").toStdString();
        else
            EXPECT_TRUE(t.lines->filter("fail").isEmpty() && t.lines->filter("error").isEmpty())
                << t.lines->join("\n").toStdString();
    }
}

TEST(GdbServerBackend, CrashModesFailWithoutTheirFrame)
{
    {
        // Mode 5 with no ELF fails at once, logging only the missing __blue_screen_end symbol.
        Target t(nullptr);   // no symbols at all
        auto b = t.backend(5);
        EXPECT_FALSE(b->loadRegisters());
        EXPECT_EQ(*t.lines, QStringList({"cannot find symbol __blue_screen_end"}));
    }
    {
        Target t;
        // One failing word at the top of the frame fails the whole 104-byte read from 0x20000008,
        // and loadRegisters returns false.
        t.ch->failing.append({kBlueScreenEnd - 4, 4});
        auto b = t.backend(1);
        EXPECT_FALSE(b->loadRegisters());
        EXPECT_EQ(*t.lines, QStringList({"failed to read 0x20000008, size 0x68"}));
    }
}

TEST(GdbServerBackend, ZeroAndPatternModes)
{
    // No ELF: these modes build their blocks without the target.
    Target t(nullptr);
    // Mode 3 gives 328 zero bytes, mode 4 gives 104, and modes 10, 11, 15 and 16 give 152.
    const struct {
        uint mode;
        int size;
    } zeros[] = {{3, 328}, {4, 104}, {10, 152}, {11, 152}, {15, 152}, {16, 152}};
    for (const auto& z : zeros) {
        auto b = t.backend(z.mode);
        ASSERT_TRUE(b->loadRegisters()) << z.mode;
        EXPECT_EQ(b->registers, QByteArray(z.size, '\0')) << z.mode;
    }
    // Mode 6 fills its 200-byte block with word n = n.
    auto pattern = t.backend(6);
    ASSERT_TRUE(pattern->loadRegisters());
    ASSERT_EQ(pattern->registers.size(), 200);
    for (int n = 0; n < 50; ++n)
        EXPECT_EQ(blockWord(pattern->registers, n), quint32(n));
    for (uint bad : {0u, 17u, 0xFFFFFFFFu})
        EXPECT_FALSE(t.backend(bad)->loadRegisters()) << bad;
    // Not one mode tried here reads the channel.
    EXPECT_TRUE(t.ch->reads.isEmpty());
}

TEST(GdbServerBackend, TargetDescriptionIsOneLineOfTheArmVfpRegisters)
{
    // The description of the 328-byte A5 block, checked by length, start, the seam between core
    // and vfp features, and end.
    const QByteArray& doc = gdbArmVfpTargetDescription();
    EXPECT_EQ(doc.size(), 2543);
    EXPECT_TRUE(doc.startsWith("<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\"><target>"
                               "<architecture>arm</architecture><feature name=\"org.gnu.gdb.arm.core\">"
                               "<reg name=\"r0\" bitsize=\"32\" type=\"uint32\"/>"));
    EXPECT_TRUE(doc.contains("<reg name=\"r12\" bitsize=\"32\" type=\"uint32\"/>"
                             "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/><reg name=\"lr\" bitsize=\"32\"/>"
                             "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>"
                             "<reg name=\"cpsr\" bitsize=\"32\" regnum=\"25\"/></feature>"
                             "<feature name=\"org.gnu.gdb.arm.vfp\">"
                             "<reg name=\"d0\" bitsize=\"64\" type=\"ieee_double\"/>"));
    EXPECT_TRUE(doc.endsWith("<reg name=\"d31\" bitsize=\"64\" type=\"ieee_double\"/>"
                             "<reg name=\"fpscr\" bitsize=\"32\" type=\"int\" group=\"float\"/></feature></target>"));
    EXPECT_FALSE(doc.contains('\n'));
    EXPECT_FALSE(doc.contains("> <"));
}

namespace {

// Where each register of a description lies in the register block, laid
// out the way a debugger does: by register number (given, or one more than
// the one before), each right after the one below it.
struct Layout
{
    // offset maps register name to bytes; bits sums every bitsize; wellFormed is false on any XML
    // error.
    QMap<QString, int> offset;   // in bytes
    int bits = 0;
    bool wellFormed = false;
};

// Each reg takes its regnum or one more than the previous reg's number; offsets pack in number
// order without gaps, so cpsr (regnum 25 after pc 15) still lands at byte 64, word 16.
Layout layoutOf(const QByteArray& doc)
{
    Layout l;
    QMap<int, QPair<QString, int>> byNumber;
    int next = 0;
    QXmlStreamReader xml(doc);
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != QLatin1String("reg"))
            continue;
        const auto a = xml.attributes();
        const int number = a.hasAttribute("regnum") ? a.value("regnum").toInt() : next;
        next = number + 1;
        // A repeated number replaces the earlier reg in the layout while bits still counts both.
        byNumber.insert(number, {a.value("name").toString(), a.value("bitsize").toInt()});
        l.bits += a.value("bitsize").toInt();
    }
    l.wellFormed = !xml.hasError();
    int at = 0;
    for (const auto& reg : byNumber) {
        l.offset.insert(reg.first, at);
        // bitsize / 8 bytes each: a 64-bit d register moves the next offset by 8.
        at += reg.second / 8;
    }
    return l;
}

}  // namespace

TEST(GdbServerBackend, EachDescriptionCoversItsModesBlockExactly)
{
    Target t(nullptr);
    const struct {
        uint mode;           // one that builds its block without a target
        uint sameAs;         // the crash or save-area mode of the same core
        const char* status;  // the status register and its word in the block
        int statusWord;
    } cases[] = {{3, 1, "cpsr", 16}, {4, 2, "cpsr", 25}, {6, 5, "xpsr", 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        auto b = t.backend(c.mode);
        ASSERT_TRUE(b->loadRegisters());
        // A zero or pattern mode must describe its block exactly as its crash or save-area mode
        // does.
        const QByteArray doc = b->targetDescription();
        EXPECT_EQ(t.backend(c.sameAs)->targetDescription(), doc);
        const Layout l = layoutOf(doc);
        EXPECT_TRUE(l.wellFormed);
        // Total bits must match the block: 328 bytes is 2624 bits.
        EXPECT_EQ(l.bits, 8 * b->registers.size());
        for (int r = 0; r <= 12; ++r)
            EXPECT_EQ(l.offset.value("r" + QString::number(r), -1), 4 * r);
        EXPECT_EQ(l.offset.value("sp", -1), 52);
        EXPECT_EQ(l.offset.value("lr", -1), 56);
        EXPECT_EQ(l.offset.value("pc", -1), 60);
        EXPECT_EQ(l.offset.value(c.status, -1), 4 * c.statusWord);
        // Blocks with floating-point words end with fpscr in their last 4 bytes.
        if (b->registers.size() != GdbServerBackend::kArmBasicSize)
            EXPECT_EQ(l.offset.value("fpscr", -1), b->registers.size() - 4);
        EXPECT_FALSE(doc.contains('\n'));
    }
    // The Cortex-M33 floating-point words: s2n and s2n+1 are dn, lower first.
    const Layout m33 = layoutOf(gdbM33TargetDescription());
    // d0 at word 17 and d15 at word 47: each d register spans two words.
    EXPECT_EQ(m33.offset.value("d0"), 4 * 17);
    EXPECT_EQ(m33.offset.value("d15"), 4 * 47);
    // The debugger's own MIPS layout is the block's: nothing is described.
    for (uint mode = 7; mode <= 16; ++mode)
        EXPECT_TRUE(t.backend(mode)->targetDescription().isEmpty()) << mode;
}
