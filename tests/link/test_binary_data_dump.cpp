/*
 * Tests BinaryDataDump's two outputs, the binary dump and the text log. Nothing is written while
 * both are off. A dump file starts with "DMP1" and holds a 12-byte header plus the data for each
 * record. Switching off closes the file, and dumpLimit rotates to a new one. Log lines follow a
 * fixed column layout. Files land in a temporary directory and are found by listing it sorted by
 * name.
 */
#include "BinaryDataDump.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

QStringList filesIn(const QString& dir)
{
    // Sorted by name, which with time-stamped names puts files in the order they were opened.
    return QDir(dir).entryList(QDir::Files, QDir::Name);
}

QByteArray contents(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// File names carry the time to the millisecond; let it move on.
void nextMillisecond()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Busy-waits until the clock ticks, so files opened before and after the call cannot get the
    // same name.
    while (QDateTime::currentMSecsSinceEpoch() == now) {
    }
}

}  // namespace

TEST(BinaryDataDump, WritesNothingUntilSwitchedOn)
{
    QTemporaryDir dir;
    BinaryDataDump dump;
    dump.setLogPattern(dir.path() + "/log-%1.txt");
    dump.setDumpPattern(dir.path() + "/dump-%1.bin");
    dump.writeDump("abc", BinaryDataDump::Received, 1);
    dump.writeLog("abc", BinaryDataDump::Sent);
    EXPECT_FALSE(dump.recording());
    EXPECT_TRUE(filesIn(dir.path()).isEmpty());
}

TEST(BinaryDataDump, DumpFileRecords)
{
    QTemporaryDir dir;
    {
        BinaryDataDump dump;
        dump.setDumpPattern(dir.path() + "/dump-%1.bin");
        dump.setDumpEnabled(true);
        dump.writeDump(QByteArray::fromHex("AD0102"), BinaryDataDump::Received, 0x0000018C3F2A1B00LL);
        dump.writeDump(QByteArray::fromHex("FF"), BinaryDataDump::Sent, 0x00FF00000000FFFFLL);
    }
    const QStringList files = filesIn(dir.path());
    ASSERT_EQ(files.size(), 1);
    EXPECT_TRUE(QRegularExpression("^dump-\\d{6}-\\d{9}\\.bin$").match(files[0]).hasMatch()) << files[0].toStdString();
    EXPECT_EQ(contents(dir.filePath(files[0])).toHex(),
              QByteArray("444d5031"                                  // "DMP1"
                         "001b2a3f8c010000" "03000000" "ad0102"       // received, 3 bytes
                         "ffff000000000100" "01000000" "ff"));        // sent, 48-bit time
}

TEST(BinaryDataDump, SwitchingClosesTheFileAndLimitRotates)
{
    QTemporaryDir dir;
    BinaryDataDump dump;
    dump.setDumpPattern(dir.path() + "/dump-%1.bin");
    dump.setDumpEnabled(true);
    dump.writeDump("one", BinaryDataDump::Received, 1);
    // The re-enabled dump opens a new file, and waiting a millisecond keeps its name apart from
    // the first.
    nextMillisecond();
    dump.setDumpEnabled(false);
    dump.writeDump("lost", BinaryDataDump::Received, 2);  // off: not recorded
    dump.setDumpEnabled(true);
    dump.writeDump("two", BinaryDataDump::Received, 3);
    QStringList files = filesIn(dir.path());
    ASSERT_EQ(files.size(), 2);
    EXPECT_TRUE(contents(dir.filePath(files[0])).endsWith("one"));

    // Past the limit the file closes after the record that crossed it.
    dump.dumpLimit = 4 + 12 + 3 + 12;
    // The limit is 31 bytes. The current file already holds 4 + 12 + 3 = 19, and "three" adds 12 +
    // 5 to reach 36, past the limit, so "four" starts a third file.
    dump.writeDump("three", BinaryDataDump::Received, 4);
    nextMillisecond();
    dump.writeDump("four", BinaryDataDump::Received, 5);
    files = filesIn(dir.path());
    ASSERT_EQ(files.size(), 3);
    EXPECT_TRUE(contents(dir.filePath(files[1])).endsWith("three"));
    EXPECT_EQ(contents(dir.filePath(files[2])), QByteArray("DMP1") + BinaryDataDump::dumpRecordHeader(5, 0, 4) + "four");
}

TEST(BinaryDataDump, LogLineLayout)
{
    const QDateTime time(QDate(2024, 1, 31), QTime(14, 5, 9, 123));
    QByteArray data;
    for (int i = 0; i < 40; i++)
        data.append(char(0x41 + i));
    data[1] = 0x0A;
    data[2] = char(0x80);
    data[3] = 0x7F;
    const QList<QByteArray> lines = BinaryDataDump::formatLogLines(data, BinaryDataDump::Sent, time).split('\n');
    ASSERT_EQ(lines.size(), 3);  // two lines and the empty rest after the last newline
    EXPECT_TRUE(lines[2].isEmpty());
    const QByteArray& first = lines[0];
    const QByteArray& second = lines[1];
    // The line starts with a 26-column prefix carrying the yymmdd date, the time and the
    // direction, then three columns per byte.
    EXPECT_EQ(first.left(26), QByteArray("[240131 14:05:09.123 SEND]"));
    EXPECT_EQ(first.mid(26, 12), QByteArray(" 41 0a 80 7f"));
    // Each line holds 32 bytes: 26 + 32 × 3 = 122 hex columns, 4 spaces to column 126, then 32
    // text characters, 158 columns in all.
    EXPECT_EQ(first.size(), 126 + 32);
    EXPECT_EQ(first.mid(122, 4), QByteArray(4, ' '));
    // In the text column 0x0a and 0x80 show as dots, while 0x7f is expected as itself.
    EXPECT_EQ(first.mid(126, 6), QByteArray("A..\x7f" "EF"));
    EXPECT_EQ(second.left(26), QByteArray(26, ' '));
    EXPECT_EQ(second.mid(26, 24), QByteArray(" 61 62 63 64 65 66 67 68"));
    // The last line's 8 bytes take 24 columns, and 76 spaces pad from column 50 to 126, so its
    // text lines up with the first line's.
    EXPECT_EQ(second.mid(50, 76), QByteArray(76, ' '));
    EXPECT_EQ(second.mid(126), QByteArray("abcdefgh"));

    EXPECT_EQ(BinaryDataDump::formatLogLines("x", BinaryDataDump::Received, time).left(26),
              QByteArray("[240131 14:05:09.123 RECV]"));
    // Empty input gives no lines at all.
    EXPECT_TRUE(BinaryDataDump::formatLogLines(QByteArray(), BinaryDataDump::Sent, time).isEmpty());
}

TEST(BinaryDataDump, LogFileHoldsEveryChunk)
{
    QTemporaryDir dir;
    {
        BinaryDataDump dump;
        dump.setLogPattern(dir.path() + "/log-%1.txt");
        dump.setLogEnabled(true);
        dump.writeLog(QByteArray(40, 'a'), BinaryDataDump::Sent);
        // The empty chunk adds no line, so the file holds two SEND lines, one RECV line and the
        // empty rest after the last newline.
        dump.writeLog(QByteArray(), BinaryDataDump::Received);
        dump.writeLog(QByteArray(3, 'b'), BinaryDataDump::Received);
    }
    const QStringList files = filesIn(dir.path());
    ASSERT_EQ(files.size(), 1);
    EXPECT_TRUE(QRegularExpression("^log-\\d{6}-\\d{9}\\.txt$").match(files[0]).hasMatch());
    const QList<QByteArray> lines = contents(dir.filePath(files[0])).split('\n');
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[0].contains(" SEND]"));
    EXPECT_TRUE(lines[1].startsWith(QByteArray(26, ' ')));
    EXPECT_TRUE(lines[2].contains(" RECV]"));
    EXPECT_TRUE(lines[2].endsWith("bbb"));
}
