/*
 * Tests MemoryRecordDumper against a HeapMemoryChannel: SetUp writes a two-word header at
 * 0x20000000 and two records at 0x20000100. A failed read must make dump return false, log one
 * message naming the address and write no file; a good dump prints every record slot, starting at
 * the wrapped position.
 */
#include "LogCapture.h"
#include "MemRecDumper.h"
#include "heap_memory_channel.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

struct RecordDump : ::testing::Test
{
    void SetUp() override
    {
        channel = new HeapMemoryChannel;
        log = capturingLogger(lines, LogInfo);
        channel->words(0x20000000, {4, 1});
        // Each record is two words: the caller halved, with bit 31 set on an ALLOC, then the
        // address; 0x04000000 doubled gives caller 0x08000000 on the FREE line.
        channel->words(0x20000100, {0x80000000u | (0x08000010 >> 1), 0x100, 0x04000000, 0x200});
        connection = heapConnection(log, channel);
    }
    HeapMemoryChannel* channel = nullptr;   // owned by the connection
    QSharedPointer<BaseConnection> connection;
    std::shared_ptr<QStringList> lines;
    Logger log;
    QTemporaryDir dir;
};

TEST_F(RecordDump, ReadFailuresNameTheAddressAndWriteNothing)
{
    struct Case {
        quint32 failAt;
        const char* message;
    } cases[] = {
        {0x20000000, "failed to read 0x20000000"},
        {0x20000004, "failed to read 0x20000004"},
        {0x20000118, "failed to read 0x20000100/0x20"},
    };
    for (const Case& c : cases) {
        // A fresh channel per case, since the connection made below takes ownership of it.
        auto* ch = new HeapMemoryChannel;
        ch->words(0x20000000, {4, 1});
        ch->failReads(c.failAt, 4);
        lines->clear();
        MemoryRecordDumper dumper(log, heapConnection(log, ch));
        const QString out = dir.filePath("fail.txt");
        EXPECT_FALSE(dumper.dump(QStringList{kElf}, out)) << c.message;
        EXPECT_EQ(*lines, QStringList{c.message});
        EXPECT_FALSE(QFile::exists(out)) << c.message;
    }
}

TEST_F(RecordDump, SingleElfFormAndRecordLines)
{
    MemoryRecordDumper dumper(log, connection);
    const QString out = dir.filePath("one.txt");
    ASSERT_TRUE(dumper.dump(kElf, out));
    EXPECT_TRUE(lines->isEmpty()) << lines->join("\n").toStdString();
    // Wrapped at position 1: record 1, then the unwritten 2 and 3, then 0.
    EXPECT_EQ(readText(out), QString("       address    caller                        \n"
                                     "================================================\n"
                                     "FREE:  0x00000200 0x08000000 <func_a>\n"
                                     "FREE:  0x00000000 0x00000000 \n"
                                     "FREE:  0x00000000 0x00000000 \n"
                                     "ALLOC: 0x00000100 0x08000010 <func_a+0x10>\n"));
    // 0xC0000001 has bit 31 set, so ALLOC, and its low 31 bits doubled, 0x40000001 * 2, give
    // caller 0x80000002.
    EXPECT_EQ(dumper.writeRecord(0xC0000001, 0x1234), "ALLOC: 0x00001234 0x80000002 \n");
}

}  // namespace
