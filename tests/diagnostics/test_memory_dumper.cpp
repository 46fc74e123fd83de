/*
 * Drives MemoryDumper over a ChannelConnection built on fake DeviceChannels, and checks its logged
 * progress, its failures and the file it writes. The fakes fill each read with bytes computed from
 * the address. They serve chunks of 0x400 bytes, report progress per chunk, and can time out
 * partway, so a test can state exactly how much arrived and compare the file byte by byte. The
 * connection owns each fake through a shared pointer, while the test keeps a raw pointer to set
 * failure points and read counters.
 */
#include "ChannelConnection.h"
#include "LogCapture.h"
#include "MemoryDumper.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Serves counting bytes in pieces of 0x400; fails after `failAfter` bytes.
class PieceChannel : public DeviceChannel
{
public:
    DeviceType type() const override { return Uart; }
    // Byte done+i gets the low byte of address+done+i. The failure check comes before each chunk,
    // so with failAfter at 0xC00 three chunks arrive and the fourth times out.
    int readSpecialBlock(quint32 address, void* val, int size, ChannelReadProgressListener* listener) override
    {
        quint8* p = static_cast<quint8*>(val);
        for (int done = 0; done < size; done += 0x400) {
            if (done >= failAfter)
                return ChannelError::Timeout;
            const int n = qMin(0x400, size - done);
            for (int i = 0; i < n; ++i)
                p[done + i] = quint8(address + quint32(done + i));
            if (listener)
                listener->onReadProgress(n);
        }
        return 0;
    }
    int sendPacket(const QByteArray&) override { return 0; }
    int sendPacketWithAck(const QByteArray&, QByteArray*, int) override { return ChannelError::Timeout; }
    // This is far above any size used, so by default every read succeeds.
    int failAfter = 1 << 30;
};

}  // namespace

TEST(MemoryDumper, FailedReadReportsWhatArrivedAndWritesNothing)
{
    QTemporaryDir dir;
    auto* raw = new PieceChannel;
    // A read of 0x1000 bytes therefore stops after 0xc00 bytes.
    raw->failAfter = 0xC00;
    std::shared_ptr<QStringList> lines;
    Logger log = capturingLogger(lines, LogDebug);
    QSharedPointer<BaseConnection> connection(
        new ChannelConnection(log, QSharedPointer<DeviceChannel>(raw)));
    MemoryDumper dumper(log, connection);
    const QString out = dir.filePath("out.bin");
    // The progress line at 0xc00 is logged before the fourth chunk fails, so arrived equals the
    // last progress value.
    EXPECT_FALSE(dumper.dumpBin(out, 0x80000000, 0x1000));
    EXPECT_FALSE(QFile::exists(out));
    EXPECT_EQ(*lines, QStringList({"dump at 0x80000000 0x0/0x1000", "dump at 0x80000000 0x400/0x1000",
                                   "dump at 0x80000000 0x800/0x1000", "dump at 0x80000000 0xc00/0x1000",
                                   "dump failed at 0x80000000/0x1000 arrived 0xc00"}));
    lines->clear();
    // The lod form fails the same way and leaves no file either.
    EXPECT_FALSE(dumper.dumpLod(dir.filePath("out.lod"), 0x80000000, 0x1000));
    EXPECT_FALSE(QFile::exists(dir.filePath("out.lod")));

    // Restoring failAfter lets the same dumper and connection succeed on the next call.
    raw->failAfter = 1 << 30;
    lines->clear();
    ASSERT_TRUE(dumper.dumpBin(out, 0x80000000, 0x1000));
    QFile f(out);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray data = f.readAll();
    ASSERT_EQ(data.size(), 0x1000);
    // Address 0x80000000 has low byte 0, so byte i must equal i mod 256.
    for (int i = 0; i < data.size(); ++i)
        ASSERT_EQ(quint8(data[i]), quint8(i));
    EXPECT_EQ(lines->last(), "dump at 0x80000000 0x1000/0x1000");
}

TEST(MemoryDumper, MisalignedRangesAreRefusedWithNothingArrived)
{
    auto* raw = new PieceChannel;
    std::shared_ptr<QStringList> lines;
    Logger log = capturingLogger(lines, LogInfo);
    QSharedPointer<BaseConnection> connection(new ChannelConnection(log, QSharedPointer<DeviceChannel>(raw)));
    MemoryDumper dumper(log, connection);
    QTemporaryDir dir;
    // An unaligned address, an unaligned size and a zero size are each refused.
    EXPECT_FALSE(dumper.dumpBin(dir.filePath("a"), 0x80000002, 0x10));
    EXPECT_FALSE(dumper.dumpBin(dir.filePath("b"), 0x80000000, 0x12));
    // The zero-size refusal adds no line at this log level; only the two misaligned calls appear
    // below.
    EXPECT_FALSE(dumper.dumpBin(dir.filePath("c"), 0x80000000, 0));
    // Each refusal says first which of the two is not whole words.
    EXPECT_EQ(*lines, QStringList({"address 0x80000002 is not a multiple of 4",
                                   "dump failed at 0x80000002/0x10 arrived 0x0", "size 0x12 is not a multiple of 4",
                                   "dump failed at 0x80000000/0x12 arrived 0x0"}));
    // No refused call leaves a file behind.
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty());
}

namespace {

// Counting bytes in pieces of 0x400 across all reads; fails once `failAt`
// bytes have been served in all. A read followed by another of the series
// ends in wrong bytes that only the next read puts right, in the earlier
// buffer, as a serial link does when the end of a read got a reply twice.
class CountingChannel : public DeviceChannel
{
public:
    DeviceType type() const override { return kind; }
    // Before serving, the previous read's spoilt tail is rewritten with its true values. The
    // buffer is then filled in 0x400 chunks, each byte being the low byte of three times its
    // address. served counts across reads, so failAt can fall inside a later read.
    int readSpecialBlock(quint32 address, void* val, int size, ChannelReadProgressListener* listener) override
    {
        ++reads;
        if (spoilt) {
            for (int i = 0; i < 0x400; ++i)
                spoilt[i] = char((spoiltAt + quint32(i)) * 3);
            spoilt = nullptr;
        }
        quint8* p = static_cast<quint8*>(val);
        for (int done = 0; done < size; done += 0x400) {
            if (served >= failAt)
                return ChannelError::Timeout;
            const int n = qMin(0x400, size - done);
            for (int i = 0; i < n; ++i)
                p[done + i] = quint8((address + quint32(done + i)) * 3);
            served += n;
            if (listener)
                listener->onReadProgress(n);
        }
        // A read of at least 0x400 bytes whose listener has more set gets its last 0x400 bytes
        // overwritten and remembered. Those bytes are right only once the following read has
        // started, so the byte check passes only if the dumper writes that piece no earlier and
        // keeps its buffer until then.
        if (listener && listener->more && size >= 0x400) {
            ++followed;
            spoilt = static_cast<char*>(val) + size - 0x400;
            spoiltAt = address + quint32(size - 0x400);
            memset(spoilt, 0xA5, 0x400);
        }
        return 0;
    }
    int sendPacket(const QByteArray&) override { return 0; }
    int sendPacketWithAck(const QByteArray&, QByteArray*, int) override { return ChannelError::Timeout; }
    // This defaults far above any total read here.
    qint64 failAt = qint64(1) << 40;
    qint64 served = 0;
    int reads = 0;
    int followed = 0;   // reads that said another would follow
    // Points into the buffer of the previous read, which the next read writes through, so that
    // buffer must still exist then.
    char* spoilt = nullptr;
    quint32 spoiltAt = 0;
    DeviceType kind = Brelink;
};

}  // namespace

// A large dump is read and written piece by piece: the file is the same,
// the progress adds up over the pieces, and a failure in a later piece
// still leaves no file and tells how much arrived in all.
TEST(MemoryDumper, LargeDumpsGoInPieces)
{
    QTemporaryDir dir;
    // Two full pieces plus a 0x1000 tail, expected in two reads: the tail goes with the last piece
    // rather than into a third read.
    const uint size = 2 * MemoryDumper::kPiece + 0x1000;
    struct Case {
        const char* what;
        qint64 failAt;
        uint size;
        bool ok;
        int reads;
        QString last;   // last line logged
        DeviceChannel::DeviceType kind = DeviceChannel::Brelink;
    };
    // The third row's failAt of kPiece+0x800 lets the first piece arrive whole and stops 0x800
    // into the second. The fourth row's size is 2 past a multiple of 4, so it is refused before
    // any read and logs arrived 0x0.
    const Case cases[] = {
        {"a short tail joins the last piece", qint64(1) << 40, size, true, 2,
         QString("dump at 0x80000000 0x%1/0x%1").arg(size, 0, 16)},
        {"three pieces", qint64(1) << 40, 3 * MemoryDumper::kPiece, true, 3,
         QString("dump at 0x80000000 0x%1/0x%1").arg(3 * MemoryDumper::kPiece, 0, 16)},
        {"fails in the second piece", MemoryDumper::kPiece + 0x800, size, false, 2,
         QString("dump failed at 0x80000000/0x%1 arrived 0x%2").arg(size, 0, 16).arg(MemoryDumper::kPiece + 0x800, 0, 16)},
        {"a size the link refuses is one read", qint64(1) << 40, size + 2, false, 0,
         QString("dump failed at 0x80000000/0x%1 arrived 0x0").arg(size + 2, 0, 16)},
        {"one piece is one read", qint64(1) << 40, MemoryDumper::kPiece, true, 1,
         QString("dump at 0x80000000 0x%1/0x%1").arg(MemoryDumper::kPiece, 0, 16)},
        {"serial links read the same pieces", qint64(1) << 40, 3 * MemoryDumper::kPiece, true, 3,
         QString("dump at 0x80000000 0x%1/0x%1").arg(3 * MemoryDumper::kPiece, 0, 16), DeviceChannel::Uart},
    };
    for (const Case& c : cases) {
        auto* raw = new CountingChannel;
        raw->failAt = c.failAt;
        raw->kind = c.kind;
        std::shared_ptr<QStringList> lines;
        Logger log = capturingLogger(lines, LogDebug);
        QSharedPointer<BaseConnection> connection(new ChannelConnection(log, QSharedPointer<DeviceChannel>(raw)));
        MemoryDumper dumper(log, connection);
        const QString out = dir.filePath("big.bin");
        // Removing the output first keeps a file from an earlier row from passing the exists
        // check.
        QFile::remove(out);
        EXPECT_EQ(dumper.dumpBin(out, 0x80000000, c.size), c.ok) << c.what;
        EXPECT_EQ(raw->reads, c.reads) << c.what;
        // Every read of the series but the last says that another follows.
        EXPECT_EQ(raw->followed, qMax(0, c.reads - 1)) << c.what;
        ASSERT_FALSE(lines->isEmpty()) << c.what;
        EXPECT_EQ(lines->last(), c.last) << c.what;
        EXPECT_EQ(QFile::exists(out), c.ok) << c.what;
        if (!c.ok)
            continue;
        // A successful dump logs its first progress at 0x0 of the whole size.
        EXPECT_EQ(lines->first(), QString("dump at 0x80000000 0x0/0x%1").arg(c.size, 0, 16)) << c.what;
        QFile f(out);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray data = f.readAll();
        ASSERT_EQ(data.size(), int(c.size));
        for (int i = 0; i < data.size(); ++i)
            ASSERT_EQ(quint8(data[i]), quint8((0x80000000u + quint32(i)) * 3)) << c.what << " at " << i;
    }
}
