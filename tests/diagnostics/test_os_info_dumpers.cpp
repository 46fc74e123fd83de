/*
 * Tests the OS-information dumpers (timer lists, heap info, IRQ info) against BlobConnection, a
 * fake link that answers every information request with one preset blob or one preset error code
 * and counts the requests. The dumpers read a count from the blob and then that many records, and
 * these tests probe where a blob ends: past the count, exactly at a record's end, or inside a
 * name. The file forms are checked for truncating an older report, for keeping partial output from
 * a failed section, and for opening the output before asking the link anything.
 */
#include "LogCapture.h"
#include "OsInfoDumpers.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Answers each information request with a set blob, or fails it.
class BlobConnection : public BaseConnection
{
public:
    // The logger is a default one and the channel is null; every raw register and block access
    // answers Unsupported, so only the information requests below carry data.
    BlobConnection() : BaseConnection(Logger(), QSharedPointer<DeviceChannel>()) {}

    using BaseConnection::readBlock;
    using BaseConnection::writeBlock;
    int read16(quint32, quint16*) override { return ChannelError::Unsupported; }
    int read32(quint32, quint32*) override { return ChannelError::Unsupported; }
    int readBlock(quint32, void*, int, ChannelReadProgressListener*) override { return ChannelError::Unsupported; }
    int write16(quint32, quint16) override { return ChannelError::Unsupported; }
    int write32(quint32, quint32) override { return ChannelError::Unsupported; }
    int writeBlock(quint32, const void*, int) override { return ChannelError::Unsupported; }
    int handshake() override { return 0; }

    // Every information request goes through answer, so one blob and result pair serves all
    // request kinds and requests counts across all of them.
    int getTimerList(QByteArray* data) override { return answer(data); }
    int getNBTimerList(QByteArray* data) override { return answer(data); }
    int getSXTimerList(QByteArray* data) override { return answer(data); }
    int getPmSourceList(QByteArray* data) override { return answer(data); }
    int getClockConstraint(QByteArray* data) override { return answer(data); }
    int getHeapInfo(QByteArray* data) override { return answer(data); }
    int getIrqInfo(QByteArray* data) override { return answer(data); }

    // What a successful request hands back.
    QByteArray blob;
    // The code each request returns; any non-zero value makes the request fail without touching
    // the caller's array.
    int result = 0;
    // Incremented even when the request fails, so a test can tell whether a dumper asked at all.
    int requests = 0;

private:
    // Counts first, then copies the blob only on result 0, so a failed request leaves *data as the
    // caller had it.
    int answer(QByteArray* data)
    {
        ++requests;
        if (result == 0)
            *data = blob;
        return result;
    }
};

// Runs a TimerListDumper over a fresh BlobConnection holding blob and returns the text it wrote;
// *ok receives dump's result.
QString dumpTimers(const QByteArray& blob, bool* ok)
{
    auto* raw = new BlobConnection;
    raw->blob = blob;
    // The shared pointer owns raw from here and deletes it with the last reference.
    QSharedPointer<BaseConnection> connection(raw);
    TimerListDumper dumper(Logger(), connection);
    QString text;
    QTextStream strm(&text);
    *ok = dumper.dump(strm);
    // QTextStream buffers its writes, so text is incomplete until the flush.
    strm.flush();
    return text;
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    // An unopenable file reads as "(missing)", so it cannot pass a comparison with an empty
    // report.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}

}  // namespace

TEST(OsInfoDumpers, WithoutConnectionNothingIsAskedOrWritten)
{
    // A null connection: every dumper must fail before writing anything, leaving text empty.
    QSharedPointer<BaseConnection> none;
    QString text;
    QTextStream strm(&text);
    EXPECT_FALSE(TimerListDumper(Logger(), none).dump(strm));
    EXPECT_FALSE(NBTimerListDumper(Logger(), none).dump(strm));
    EXPECT_FALSE(SXTimerListDumper(Logger(), none).dump(strm));
    EXPECT_FALSE(PmSourceListDumper(Logger(), none).dump(strm));
    EXPECT_FALSE(ClockConstraintDumper(Logger(), none).dump(strm));
    EXPECT_FALSE(dumpHeapInfo(Logger(), none, strm));
    EXPECT_FALSE(dumpIrqInfo(Logger(), none, strm));
    strm.flush();
    EXPECT_TRUE(text.isEmpty());
}

// The blob's count drives the loop, never its length: a huge count over a
// short blob ends at the first record that starts past the end.
TEST(OsInfoDumpers, TimerCountBeyondTheBlobStopsAtItsEnd)
{
    // The count bytes ffff read as 65535 (as the expected line shows), then the 8 header bytes,
    // then the single byte 02 with no further fields, so the first record is already cut short.
    QByteArray blob = QByteArray::fromHex("ffff") + QByteArray(8, '\0') + QByteArray::fromHex("02");
    bool ok = true;
    const QString text = dumpTimers(blob, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(text.count("EV_TIMER"), 1);
    EXPECT_TRUE(text.contains("count:        65535\n"));
}

TEST(OsInfoDumpers, TimerRecordEndingExactlyAtTheBlobEndSucceeds)
{
    // Kind 2 without an expire field: 13 bytes.
    QByteArray blob = QByteArray::fromHex("0100") + QByteArray(8, '\0') +
                      QByteArray::fromHex("02" "07000000" "01000000" "ffffffff");
    // Seeded with the opposite of the expected value so the check proves dump assigned it.
    bool ok = false;
    const QString text = dumpTimers(blob, &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(text.endsWith("  timerid:   7\n  period:     1\n  relaxed:    (infinite)\n\n"));
    ok = true;
    // One byte short: the 13-byte record no longer fits, and the same blob now fails.
    dumpTimers(blob.left(blob.size() - 1), &ok);
    EXPECT_FALSE(ok);
}

TEST(OsInfoDumpers, NbTimerNameCutByTheBlobEndIsEmpty)
{
    auto* raw = new BlobConnection;
    // Count 1, 8 header bytes, then only the 5 bytes of "short"; the record's name cannot be read,
    // so its heading shows an empty name and address 0.
    raw->blob = QByteArray::fromHex("0100") + QByteArray(8, '\0') + "short";
    QSharedPointer<BaseConnection> connection(raw);
    NBTimerListDumper dumper(Logger(), connection);
    QString text;
    QTextStream strm(&text);
    EXPECT_FALSE(dumper.dump(strm));
    strm.flush();
    EXPECT_TRUE(text.contains("\n--  (0x0)\n  init_time:  0\n"));
}

TEST(OsInfoDumpers, ElfReloadKeepsNothingAfterAFailure)
{
    std::shared_ptr<QStringList> lines;
    // lines gathers what the logger emits; the failed ELF load must leave at least one line there.
    Logger log = capturingLogger(lines, LogError);
    TimerListDumper dumper(log, QSharedPointer<BaseConnection>());
    EXPECT_FALSE(dumper.loadElf("/nonexistent/korvex.elf"));
    EXPECT_EQ(dumper.symbolName(0x1000), QByteArray("??"));
    EXPECT_FALSE(lines->isEmpty());
}

// The file forms always write the output: a failed run leaves an empty
// report (or what it wrote before failing), never an older one.
TEST(OsInfoDumpers, FileFormsLeaveAnEmptyReportOnFailure)
{
    QTemporaryDir dir;
    const QString out = dir.filePath("heap.txt");
    {
        QFile f(out);
        // Seeds the report with "old" so the check below shows the failing dump truncated it.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old");
    }
    auto* raw = new BlobConnection;
    QSharedPointer<BaseConnection> connection(raw);
    std::shared_ptr<QStringList> lines;
    Logger log = capturingLogger(lines, LogInfo);

    // Every request now fails, making this request 1 and the IRQ dump below request 2.
    raw->result = ChannelError::Unsupported;
    EXPECT_FALSE(dumpHeapInfo(log, connection, out));
    EXPECT_EQ(readAll(out), QByteArray(""));
    EXPECT_EQ(*lines, QStringList({"heap info: the link does not carry this request", "failed to dump heap info"}));
    {
        QFile f(out);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old");
    }
    EXPECT_FALSE(dumpIrqInfo(log, connection, out));
    EXPECT_EQ(readAll(out), QByteArray(""));

    // A timer list that ends inside its first record: the lines read so
    // far stay in the report of the failed section.
    raw->result = 0;
    // Count 1, 8 header bytes, then one byte of the first record; the timer dump is request 3.
    raw->blob = QByteArray::fromHex("0100" "0500000000000000" "80");
    TimerListDumper timers(log, connection);
    EXPECT_FALSE(timers.dump(out));
    EXPECT_TRUE(readAll(out).startsWith("TIMER\n")) << readAll(out).constData();
    EXPECT_TRUE(readAll(out).contains("-- periodic timer (ISR_CB)\n")) << readAll(out).constData();

    raw->result = 0;
    // Heap blob: entry count 1, then little-endian words start 0x80000000, size 16, avail 8, max
    // block 4, which appear in that order in the expected line; request 4.
    raw->blob = QByteArray::fromHex("01" "00000080" "10000000" "08000000" "04000000");
    EXPECT_TRUE(dumpHeapInfo(log, connection, out));
    EXPECT_EQ(readAll(out), QByteArray("HEAP (total 1)\n================================================\n\n"
                                       "#0: start/0x80000000 size/16 avail/8 max block/4\n\n"));

    lines->clear();
    // The directory does not exist, so opening fails; requests stays at 4, showing the output is
    // opened before the link is asked.
    EXPECT_FALSE(dumpIrqInfo(log, connection, dir.filePath("no/such/irq.txt")));
    EXPECT_EQ(*lines, QStringList({"failed to open " + dir.filePath("no/such/irq.txt") + " for write"}));
    EXPECT_EQ(raw->requests, 4);
}
