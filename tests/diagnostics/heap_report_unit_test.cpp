#include "HeapReport2.h"
#include "HeapReport6120CP.h"
#include "LogCapture.h"
#include "heap_memory_channel.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

constexpr quint32 kFuncA = 0x08000000;

// Block lines of a report: a mark in brackets and a blank (the legend has
// a colon there).
QStringList blockLines(const QString& text)
{
    QStringList out;
    for (const QString& line : text.split('\n'))
        if (line.startsWith('[') && line.mid(3, 2) == "] ")
            out.append(line);
    return out;
}

QByteArray le32(quint32 v)
{
    uchar b[4];
    qToLittleEndian(v, b);
    return QByteArray(reinterpret_cast<const char*>(b), 4);
}

// ---- the heap table layout -------------------------------------------------------

// A block with its header; free blocks end with their own address, used
// ones with the pattern byte 0xFD.
void putBlock(HeapMemoryChannel* ch, quint32 address, quint32 size, int ref, int index, quint32 next = 0)
{
    ch->words(address, {kFuncA >> 1, (size / 8) | (quint32(ref) << 22) | (quint32(index) << 28), next});
    if (ref == 0)
        ch->words(address + size - 4, {address});
    else
        ch->put(address + size - 1, QByteArray(1, char(0xFD)));
}

void putControl(HeapMemoryChannel* ch, quint32 at, int index, quint32 address, quint32 size, quint32 poolStart,
                quint32 poolEnd, quint32 freeList0 = 0)
{
    QByteArray c(264, '\0');
    c[1] = char(index);
    c.replace(4, 20, le32(address) + le32(size) + le32(poolStart) + le32(poolEnd) + le32(0));
    c.replace(64, 4, le32(freeList0));
    ch->put(at, c);
}

// gMemCtxType 2; gOsiHeaps {0x20001100, second}; heap 1 of five blocks from
// 0x20010010 to its pool end 0x20010100 (the third free).
HeapMemoryChannel* heapTarget(quint32 second = 0)
{
    auto* ch = new HeapMemoryChannel;
    ch->words(0x20000F00, {2});
    ch->words(0x20001000, {0x20001100, second});
    putControl(ch, 0x20001100, 1, 0x20010000, 0x1000, 0x20010010, 0x20010100, 0x20010090);
    putBlock(ch, 0x20010010, 0x20, 1, 1);
    putBlock(ch, 0x20010030, 0x20, 1, 1);
    putBlock(ch, 0x20010050, 0x20, 0, 1);
    putBlock(ch, 0x20010070, 0x20, 1, 1);
    putBlock(ch, 0x20010090, 0x70, 0, 1);
    return ch;
}

struct ReportRun {
    bool ok = false;
    QString text;
    QStringList messages;
};

template <class Report>
ReportRun runReport(HeapMemoryChannel* ch, int maxBlocks = HeapReport::kMaxBlocks)
{
    QTemporaryDir dir;
    std::shared_ptr<QStringList> lines;
    Logger log = capturingLogger(lines, LogError);
    Report report(log, heapConnection(log, ch));
    report.maxBlocks = maxBlocks;
    const QString out = dir.filePath("report.txt");
    ReportRun r;
    r.ok = static_cast<HeapReport&>(report).report(QStringList{kElf}, out);
    r.text = readText(out);
    r.messages = *lines;
    return r;
}

const QStringList kAllBlocks = {
    "[  ] 0x20010010 0x08000000       32   1   fd <func_a>",
    "[  ] 0x20010030 0x08000000       32   1   fd <func_a>",
    "[ -] 0x20010050 0x08000000       32   0   00 <func_a>",
    "[  ] 0x20010070 0x08000000       32   1   fd <func_a>",
    "[ -] 0x20010090 0x08000000      112   0   00 <func_a>",
};

}  // namespace

TEST(HeapReport2, SoundHeapListsEveryBlock)
{
    ReportRun r = runReport<HeapReport2>(heapTarget());
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.messages.isEmpty()) << r.messages.join("\n").toStdString();
    EXPECT_EQ(blockLines(r.text), kAllBlocks);
}

// Reads that fail before the first heap: the report fails, and the file is
// left as far as it got (empty here: the heading comes after the table).
TEST(HeapReport2, UnreadableContextTypeOrTableFailsTheReport)
{
    struct Case {
        quint32 address, size;
        const char* message;
    } cases[] = {
        {0x20000F00, 4, "failed to read word at 0x20000f00"},
        {0x20001004, 4, "failed to read 0x20001000, size 0x8"},
    };
    for (const Case& c : cases) {
        HeapMemoryChannel* ch = heapTarget();
        ch->failReads(c.address, c.size);
        ReportRun r = runReport<HeapReport2>(ch);
        EXPECT_FALSE(r.ok) << c.message;
        EXPECT_EQ(r.messages, QStringList{c.message});
        EXPECT_EQ(r.text, QString()) << c.message;
    }
}

TEST(HeapReport2, UnreadableSecondControlBlockKeepsTheFirstHeap)
{
    HeapMemoryChannel* ch = heapTarget(0x20001300);
    ch->failReads(0x20001400, 4);
    ReportRun r = runReport<HeapReport2>(ch);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.messages, QStringList{"failed to read 0x20001300, size 0x108"});
    EXPECT_EQ(blockLines(r.text), kAllBlocks);
    EXPECT_TRUE(r.text.startsWith("H E A P   R E P O R T\n"));
}

// A read that fails inside a walk ends that walk: the blocks found so far
// are reported and the report succeeds. The free list starts a second walk
// at the last block.
TEST(HeapReport2, ReadFailureEndsTheWalkThere)
{
    struct Case {
        quint32 address;
        bool byteOnly;
        const char* message;
        int blocksBefore;
    } cases[] = {
        {0x20010070, false, "failed to read 0x20010070, size 0x10", 3},
        {0x2001006C, false, "failed to read word at 0x2001006c", 2},
        {0x2001004F, true, "failed to read byte at 0x2001004f", 1},
    };
    for (const Case& c : cases) {
        HeapMemoryChannel* ch = heapTarget();
        if (c.byteOnly)
            ch->failByteRead(c.address);
        else
            ch->failReads(c.address, 1);
        ReportRun r = runReport<HeapReport2>(ch);
        EXPECT_TRUE(r.ok) << c.message;
        EXPECT_EQ(r.messages, QStringList{c.message});
        EXPECT_EQ(blockLines(r.text), kAllBlocks.mid(0, c.blocksBefore) + kAllBlocks.mid(4)) << c.message;
    }
}

// A heap of more blocks than the walk takes: the walk stops with one message,
// the free list adds nothing more, and the blocks found are reported.
TEST(HeapReport2, BlockLimitEndsTheWalk)
{
    HeapMemoryChannel* ch = heapTarget();
    ReportRun r = runReport<HeapReport2>(ch, 3);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.messages, QStringList{"too many blocks in heap at 0x20001100"});
    EXPECT_EQ(blockLines(r.text), kAllBlocks.mid(0, 3));
    // The report itself says that it is not whole.
    EXPECT_TRUE(r.text.endsWith(kAllBlocks[2] + "\n    X walk stopped after 3 blocks, the heap holds more\n"))
        << r.text.toStdString();
    EXPECT_FALSE(runReport<HeapReport2>(heapTarget()).text.contains("walk stopped"));
}

// ---- byte and block pools --------------------------------------------------------

namespace {

QByteArray profile(quint32 thread, quint8 memtype, quint8 rc, quint32 size, quint32 lr)
{
    QByteArray h = le32(thread);
    h += char(memtype);
    h += char(0xAB);
    h += char(0);
    h += char(rc);
    return h + le32(size) + le32(lr);
}

void putBytePool(HeapMemoryChannel* ch, quint32 at, quint32 nameAt, const char* name, quint32 start, quint32 size)
{
    QByteArray c(72, '\0');
    c.replace(4, 4, le32(nameAt));
    c.replace(24, 8, le32(start) + le32(size));
    ch->put(at, c);
    ch->put(nameAt, QByteArray(name) + '\0');
}

void putBlockPool(HeapMemoryChannel* ch, quint32 descriptor, quint32 blockMem, quint32 nameAt, quint32 total,
                  quint32 start)
{
    ch->words(descriptor, {blockMem, total * 0x20, total});
    ch->words(blockMem, {0, nameAt, 0, total, 0, start, total * 0x20, 0x1C});
    ch->put(nameAt, "blk\0");
}

// An allocated block pool block: owner, profile header, 4 bytes of data and
// the tail pattern.
QByteArray poolBlock(quint32 owner, quint32 thread)
{
    return le32(owner) + profile(thread, 0xBC, 0, 4, kFuncA) + le32(0) + QByteArray(1, char(0xFA));
}

// Core pool: free, allocated, free; dynamic pool: one free block; block pools
// of two blocks (one allocated) and of one allocated block.
HeapMemoryChannel* poolTarget()
{
    auto* ch = new HeapMemoryChannel;
    putBytePool(ch, 0x20002000, 0x20003000, "core", 0x20020000, 0x100);
    ch->words(0x20020000, {0x20020040, 0xFFFFEEEE});
    ch->words(0x20020040, {0x20020080, 0x20002000});
    ch->put(0x20020048, profile(0x20030000, 0xBE, 0, 8, kFuncA));
    ch->put(0x20020060, QByteArray(1, char(0xFA)));
    ch->words(0x20020080, {0x20020100, 0xFFFFEEEE});
    putBytePool(ch, 0x20002100, 0x20003200, "dyn", 0x20021000, 0x40);
    ch->words(0x20021000, {0x20021040, 0xFFFFEEEE});
    putBlockPool(ch, 0x20002200, 0x20002300, 0x20003400, 2, 0x20022000);
    ch->put(0x20022000, poolBlock(0x20002300, 0x20030004));
    putBlockPool(ch, 0x2000220C, 0x20002400, 0x20003600, 1, 0x20023000);
    ch->put(0x20023000, poolBlock(0x20002400, 0x20030008));
    return ch;
}

const QString kCore0 = "[ -] 20020000 20020040 ffffeeee 00000040";
const QString kCore1 = "[  ] 20020040 20020080 20002000 20030000 be ab 00 00 00000008 08000000 fa <func_a>";
const QString kCore2 = "[ -] 20020080 20020100 ffffeeee 00000080";
const QString kDyn0 = "[ -] 20021000 20021040 ffffeeee 00000040";
const QString kBlock0 = "[  ] 20022000 20002300 20030004 bc ab 00 00 00000004 08000000 fa <func_a>";
const QString kBlock1 = "[  ] 20023000 20002400 20030008 bc ab 00 00 00000004 08000000 fa <func_a>";

}  // namespace

TEST(HeapReport6120CP, SoundPoolsListEveryBlock)
{
    ReportRun r = runReport<HeapReport6120CP>(poolTarget());
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.messages.isEmpty()) << r.messages.join("\n").toStdString();
    EXPECT_EQ(blockLines(r.text), QStringList({kCore0, kCore1, kCore2, kDyn0, kBlock0, kBlock1}));
}

// A read failure ends only the pool in hand; the report goes on and succeeds.
TEST(HeapReport6120CP, ReadFailureEndsOnlyThatPool)
{
    const char* kNoCore = "\nosiCoreByteMemoryPool\n\nosiDynByteMemoryPool\n";
    const char* kNoControl = "    num: 2\n\na_osi_blockMeminfo[1]\n";
    struct Case {
        quint32 address;
        bool byteOnly;
        const char* message;  // empty: none
        QStringList blocks;
        const char* holds;    // where the pool in hand ends, or empty
    } cases[] = {
        {0x20002000, false, "failed to read block at 0x20002000", {kDyn0, kBlock0, kBlock1}, kNoCore},
        {0x20003000, false, "failed to read string at 0x20003000", {kDyn0, kBlock0, kBlock1}, kNoCore},
        {0x20020160, false, "", {kCore0, kCore1, kDyn0, kBlock0, kBlock1}, ""},  // only the third block's read
        {0x20020060, true, "", {kCore0, kDyn0, kBlock0, kBlock1}, ""},
        {0x20002200, false, "failed to read block at 0x20002200", {kCore0, kCore1, kCore2, kDyn0, kBlock1},
         "\na_osi_blockMeminfo[0]\n\na_osi_blockMeminfo[1]\n"},
        {0x20002300, false, "failed to read block at 0x20002300", {kCore0, kCore1, kCore2, kDyn0, kBlock1},
         kNoControl},
        {0x20003400, false, "failed to read string at 0x20003400", {kCore0, kCore1, kCore2, kDyn0, kBlock1},
         kNoControl},
        {0x20022010, false, "failed to read block at 0x20022000", {kCore0, kCore1, kCore2, kDyn0, kBlock1},
         "    min_available: 0\n\na_osi_blockMeminfo[1]\n"},
    };
    for (const Case& c : cases) {
        HeapMemoryChannel* ch = poolTarget();
        if (c.byteOnly)
            ch->failByteRead(c.address);
        else
            ch->failReads(c.address, 1);
        ReportRun r = runReport<HeapReport6120CP>(ch);
        EXPECT_TRUE(r.ok) << c.message;
        EXPECT_EQ(r.messages, *c.message ? QStringList{c.message} : QStringList()) << std::hex << c.address;
        EXPECT_EQ(blockLines(r.text), c.blocks) << std::hex << c.address;
        EXPECT_TRUE(r.text.contains(c.holds)) << c.holds;
        EXPECT_TRUE(r.text.contains("\na_osi_blockMeminfo[1]\n    blockMem: 0x20002400\n")) << std::hex << c.address;
    }
}

// Pools are listed block by block as they are read: no block limit cuts
// them short.
TEST(HeapReport6120CP, PoolWalksHaveNoBlockLimit)
{
    ReportRun r = runReport<HeapReport6120CP>(poolTarget(), 1);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.messages.isEmpty()) << r.messages.join("\n").toStdString();
    EXPECT_EQ(blockLines(r.text), QStringList({kCore0, kCore1, kCore2, kDyn0, kBlock0, kBlock1}));
}

// A block area larger than one read is read in windows of whole blocks;
// a block larger than a window as its head and its tail byte.
TEST(HeapReport6120CP, LargeBlockAreasAreReadInPieces)
{
    const quint32 blockMem = 0x20002300, start = 0x30000000;
    struct Case {
        const char* what;
        quint32 blockSize, total;
        QList<quint32> allocated;  // block numbers
    } cases[] = {
        {"1.1 MiB of 32-byte blocks", 0x1C, 0x9000, {0, 0x7FFF, 0x8000, 0x8FFF}},
        {"three 2 MiB blocks", 0x1FFFFC, 3, {0, 2}},
        {"96 MiB of 64 KiB blocks", 0xFFFC, 0x600, {0, 0x5FF}},
    };
    for (const Case& c : cases) {
        auto* ch = new HeapMemoryChannel;
        const quint32 stride = c.blockSize + 4;
        ch->words(0x20002200, {blockMem, stride * c.total, c.total});
        ch->words(blockMem, {0, 0x20003400, 0, c.total, 0, start, stride * c.total, c.blockSize});
        ch->put(0x20003400, "big\0");
        QStringList want;
        for (quint32 k : c.allocated) {
            const quint32 at = start + k * stride;
            ch->put(at, poolBlock(blockMem, 0x20030000 + k));
            want << QString("[  ] %1 %2 %3 bc ab 00 00 00000004 08000000 fa <func_a>")
                        .arg(at, 8, 16, QChar('0'))
                        .arg(blockMem, 8, 16, QChar('0'))
                        .arg(0x20030000 + k, 8, 16, QChar('0'));
        }
        const std::shared_ptr<int> largestRead = ch->largestRead;
        ReportRun r = runReport<HeapReport6120CP>(ch);
        EXPECT_TRUE(r.ok) << c.what;
        EXPECT_TRUE(r.messages.isEmpty()) << c.what << r.messages.join("\n").toStdString();
        EXPECT_EQ(blockLines(r.text), want) << c.what;
        EXPECT_LE(*largestRead, int(HeapReport6120CP::kAreaChunk) + 20) << c.what;
    }
}

// Blocks smaller than their own profile header: the header of the last
// block of a window reaches into the next window, as into the next block.
TEST(HeapReport6120CP, TinyBlocksAcrossAWindowEdge)
{
    const quint32 blockMem = 0x20002300, start = 0x30000000, stride = 12;
    const quint32 total = 0x20000;
    const quint32 last = HeapReport6120CP::kAreaChunk / stride - 1;  // the last block of the first window
    auto* ch = new HeapMemoryChannel;
    ch->words(0x20002200, {blockMem, stride * total, total});
    ch->words(blockMem, {0, 0x20003400, 0, total, 0, start, stride * total, stride - 4});
    ch->put(0x20003400, "tiny\0");
    const quint32 at = start + last * stride;
    ch->words(at, {blockMem, 0x11111111, 0x0000ABBC, 0, kFuncA});
    ReportRun r = runReport<HeapReport6120CP>(ch);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(blockLines(r.text),
              QStringList{QString("[XS] %1 20002300 11111111 bc ab 00 00 00000000 08000000 -- <func_a>")
                              .arg(at, 8, 16, QChar('0'))});
}
