// SerialChannel over a real pseudo-terminal against the simulated target.
#include "FakeTarget.h"
#include "HostPacket.h"
#include "SerialChannel.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QMutex>
#include <QSemaphore>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace {

const quint32 Base = 0x80000000;
const int MemorySize = 0x40000;

QByteArray pattern(int size, quint32 seed)
{
    QByteArray out(size, '\0');
    quint32 x = seed;
    for (int i = 0; i < size; i++) {
        x = x * 1664525u + 1013904223u;
        out[i] = char(x >> 24);
    }
    return out;
}

// Collects what the worker thread hands over: log lines, events, packets.
class Collector : public LoggerImp, public ChannelEventListener, public ChannelPacketListener
{
public:
    void print(int, const QString& text) override { add(&lines, text); }
    void vprint(int, const char* fmt, va_list ap) override { add(&lines, QString::vasprintf(fmt, ap)); }
    void onHostEvent(qint64, quint32 event) override
    {
        QMutexLocker lock(&mutex);
        events << event;
        arrived.release();
    }
    void onPacket(qint64, const QByteArray& packet) override
    {
        QMutexLocker lock(&mutex);
        packets << packet;
        arrived.release();
    }
    // Blocks until `count` more deliveries came (bounded, so a missing one
    // fails the test instead of hanging it).
    bool await(int count) { return arrived.tryAcquire(count, 30000); }
    QStringList logLines()
    {
        QMutexLocker lock(&mutex);
        return lines;
    }
    QList<quint32> takeEvents()
    {
        QMutexLocker lock(&mutex);
        return std::exchange(events, {});
    }
    QList<QByteArray> takePackets()
    {
        QMutexLocker lock(&mutex);
        return std::exchange(packets, {});
    }

private:
    void add(QStringList* list, const QString& text)
    {
        QMutexLocker lock(&mutex);
        *list << text;
    }
    QMutex mutex;
    QSemaphore arrived;
    QStringList lines;
    QList<quint32> events;
    QList<QByteArray> packets;
};

struct Progress : ChannelReadProgressListener
{
    void onReadProgress(int size) override
    {
        sizes << size;
        if (cancelAfter > 0 && sizes.size() >= cancelAfter)
            cancel = true;
    }
    int total() const
    {
        int t = 0;
        for (int s : sizes)
            t += s;
        return t;
    }
    QList<int> sizes;
    int cancelAfter = 0;
};

const char* kindWord(DeviceChannel::DeviceType kind)
{
    switch (kind) {
    case DeviceChannel::DebugHost:
        return "debughost";
    case DeviceChannel::DebugUart:
        return "debuguart";
    default:
        return "uart";
    }
}

struct Request
{
    int flow, code;
    quint32 addr;
    int rid, len;
};

QList<Request> requestsOf(const QJsonArray& log)
{
    QList<Request> out;
    for (const QJsonValue& v : log) {
        const QJsonObject o = v.toObject();
        out << Request{o.value("flow").toInt(), o.value("code").toInt(), quint32(o.value("addr").toDouble()),
                       o.value("rid").toInt(-1), o.value("len").toInt(-1)};
    }
    return out;
}

class SerialLink : public ::testing::Test
{
protected:
    void start(DeviceChannel::DeviceType kind, const QStringList& extra = {})
    {
        ASSERT_TRUE(dir.isValid());
        const QString image = dir.filePath("memory.bin");
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(memory);
        f.close();
        fake = std::make_unique<FakeTarget>(QStringList{"serial", "--kind", kindWord(kind), "--load",
                                                        QString("0x%1:%2").arg(Base, 0, 16).arg(image)} +
                                            extra);
        ASSERT_TRUE(fake->started());
        channel = std::make_unique<SerialChannel>(logger);
        ASSERT_TRUE(channel->open(kind, fake->ptyPath, 921600));
    }

    void setTimeouts(int reply, int drain)
    {
        SerialTimeouts t;
        t.singleRead = t.blockReply = t.wordReply = reply;
        t.drain = drain;
        channel->setTimeouts(t);
    }

    QByteArray mem(quint32 address, int size) const { return memory.mid(int(address - Base), size); }

    void TearDown() override
    {
        channel.reset();
        fake.reset();
    }

    QTemporaryDir dir;
    QByteArray memory = pattern(MemorySize, 7);
    Collector* collector = new Collector;
    Logger logger{collector, LogError};
    std::unique_ptr<FakeTarget> fake;
    std::unique_ptr<SerialChannel> channel;
};

class SerialLinkKinds : public SerialLink, public ::testing::WithParamInterface<DeviceChannel::DeviceType>
{
};

std::string kindName(const ::testing::TestParamInfo<DeviceChannel::DeviceType>& info)
{
    return kindWord(info.param);
}

TEST_P(SerialLinkKinds, SingleAccessesOfEveryWidth)
{
    const DeviceChannel::DeviceType kind = GetParam();
    start(kind);
    const int hostFlow = kind == DeviceChannel::DebugHost ? 0xFF : 0xFE;
    const int i8Flow = kind == DeviceChannel::Uart ? 0xFE : 0xFF;
    const int special = kind == DeviceChannel::DebugHost ? 2 : 10;

    quint8 b = 0;
    quint16 h = 0;
    quint32 w = 0;
    quint32 s = 0;
    quint8 i8 = 0;
    ASSERT_EQ(channel->read8(Base + 1, &b), 0);
    ASSERT_EQ(channel->read16(Base + 2, &h), 0);
    ASSERT_EQ(channel->read32(Base + 4, &w), 0);
    ASSERT_EQ(channel->readSpecial32(Base + 8, &s), 0);
    ASSERT_EQ(channel->readi8(3, &i8), 0);
    EXPECT_EQ(b, quint8(memory[1]));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(&h), 2), mem(Base + 2, 2));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(&w), 4), mem(Base + 4, 4));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(&s), 4), mem(Base + 8, 4));
    EXPECT_EQ(i8, 0x80);

    // Values full of bytes that the debug links escape.
    EXPECT_EQ(channel->write8(Base + 0x100, 0x5C), 0);
    EXPECT_EQ(channel->write16(Base + 0x102, 0x1311), 0);
    EXPECT_EQ(channel->write32(Base + 0x104, 0xAD5C1311), 0);
    EXPECT_EQ(channel->writeSpecial32(Base + 0x108, 0x11135CAD), 0);
    EXPECT_EQ(channel->writei8(5, 0x42), 0);

    fake->awaitRequests(10);
    EXPECT_EQ(fake->peek(Base + 0x100, 1).toHex(), QByteArray("5c"));
    EXPECT_EQ(fake->peek(Base + 0x102, 10).toHex(), QByteArray("1113" "11135cad" "ad5c1311"));
    EXPECT_EQ(fake->command("internal 5"), "66");

    struct Expected {
        int flow, code, len, rid;
    } expected[] = {
        {hostFlow, 0, 1, 1}, {hostFlow, 1, 2, 2}, {hostFlow, 2, 4, 3}, {hostFlow, special, 4, 4},
        {i8Flow, 4, 1, 5},
        {hostFlow, 0x80, 1, -1}, {hostFlow, 0x81, 2, -1}, {hostFlow, 0x82, 4, -1},
        {hostFlow, 0x82, 4, -1},  // the special write goes out as the plain one
        {i8Flow, 0x84, 1, -1},
    };
    const QList<Request> log = requestsOf(fake->requests());
    ASSERT_EQ(log.size(), 10);
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(log[i].flow, expected[i].flow) << i;
        EXPECT_EQ(log[i].code, expected[i].code) << i;
        EXPECT_EQ(log[i].len, expected[i].len) << i;
        EXPECT_EQ(log[i].rid, expected[i].rid) << i;
    }
}

TEST_P(SerialLinkKinds, UnansweredRequestsTimeOut)
{
    const DeviceChannel::DeviceType kind = GetParam();
    start(kind);
    fake->command("silence on");
    setTimeouts(20, 20);
    quint32 w = 0xDEADBEEF;
    QByteArray response = "stale";
    QByteArray block(64, 'x');
    EXPECT_EQ(channel->read32(Base, &w), ChannelError::Timeout);
    EXPECT_EQ(w, 0xDEADBEEFu);
    EXPECT_EQ(channel->sendPacketWithAck(QByteArray::fromHex("AD0003FD0102FE"), &response, 20), ChannelError::Timeout);
    EXPECT_TRUE(response.isEmpty());
    if (kind == DeviceChannel::DebugHost) {
        EXPECT_EQ(channel->readBlock(Base, block.data(), 64, nullptr), ChannelError::Timeout);
        EXPECT_TRUE(collector->logLines().contains("wait packet timeout"));
    }
}

TEST_P(SerialLinkKinds, NakAnswersAnyRequest)
{
    start(GetParam());
    QByteArray response;
    EXPECT_EQ(channel->sendPacketWithAck(QByteArray::fromHex("AD0003FD0102FE"), &response, 2000), 0);
    EXPECT_EQ(response, QByteArray::fromHex("AD0002FDFF02"));
}

TEST_P(SerialLinkKinds, LastWriteReachesTargetBeforeClose)
{
    start(GetParam());
    // More than the terminal buffers at once: without a flush before the
    // port closes, the tail would be lost.
    const QByteArray data = pattern(0x10000, 99);
    ASSERT_EQ(channel->writeBlock(Base + 0x20000, data.constData(), data.size()), 0);
    ASSERT_EQ(channel->write32(Base + 0x30000, 0x13115CAD), 0);
    channel.reset();
    const int chunks = GetParam() == DeviceChannel::DebugHost ? 2 : 0x10000 / 2048;
    fake->awaitRequests(chunks + 1);
    EXPECT_EQ(fake->peek(Base + 0x20000, data.size()), data);
    EXPECT_EQ(fake->peek(Base + 0x30000, 4).toHex(), QByteArray("ad5c1113"));
    const QList<Request> log = requestsOf(fake->requests());
    ASSERT_EQ(log.size(), chunks + 1);
    EXPECT_EQ(log[0].code, 0x83);
    EXPECT_EQ(log[0].len, GetParam() == DeviceChannel::DebugHost ? 0xF000 : 2048);
}

TEST_P(SerialLinkKinds, BreakLeavesTheLinkUsable)
{
    start(GetParam());
    channel->comBreak();
    quint32 w = 0;
    EXPECT_EQ(channel->read32(Base + 0x40, &w), 0);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(&w), 4), mem(Base + 0x40, 4));
}

INSTANTIATE_TEST_SUITE_P(AllKinds, SerialLinkKinds,
                         ::testing::Values(DeviceChannel::DebugHost, DeviceChannel::DebugUart, DeviceChannel::Uart),
                         kindName);

TEST_F(SerialLink, RequestIdWrapsFrom255To1)
{
    start(DeviceChannel::Uart);
    quint8 b = 0;
    for (int i = 0; i < 257; i++)
        ASSERT_EQ(channel->read8(Base + quint32(i), &b), 0) << i;
    const QList<Request> log = requestsOf(fake->requests());
    ASSERT_EQ(log.size(), 257);
    EXPECT_EQ(log[0].rid, 1);
    EXPECT_EQ(log[254].rid, 255);
    EXPECT_EQ(log[255].rid, 1);
    EXPECT_EQ(log[256].rid, 2);
}

TEST_F(SerialLink, RecorderSeesTheRequestBytes)
{
    start(DeviceChannel::Uart);
    emit channel->callSetDumpPattern(dir.filePath("dump-%1.bin"));
    emit channel->callSetDumpEnabled(true);
    quint32 w = 0;
    ASSERT_EQ(channel->read32(0x80001000, &w), 0);
    emit channel->callSetDumpEnabled(false);  // closes the file

    const QStringList files = QDir(dir.path()).entryList({"dump-*.bin"});
    ASSERT_EQ(files.size(), 1);
    QFile f(dir.filePath(files[0]));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray all = f.readAll();
    ASSERT_TRUE(all.startsWith("DMP1"));
    QByteArray sent, received;
    for (int at = 4; at + 12 <= all.size();) {
        const int dir = quint8(all[at + 6]);
        const int len = int(quint8(all[at + 8]) | quint8(all[at + 9]) << 8 | quint8(all[at + 10]) << 16);
        (dir == 1 ? sent : received) += all.mid(at + 12, len);
        at += 12 + len;
    }
    EXPECT_EQ(sent.toHex(), QByteArray("ad0007fe02001000800 16d").replace(" ", ""));
    EXPECT_EQ(received.left(5).toHex(), QByteArray("ad0006fe01"));
    EXPECT_EQ(received.mid(5, 4), mem(0x80001000, 4));
}

TEST_F(SerialLink, SingleReadRejectsBadReplies)
{
    struct Case {
        const char* fault;
        int width;
        int result;
    } cases[] = {
        {"badsum", 4, ChannelError::BadChecksum},
        {"badrid", 4, ChannelError::BadReply},
        {"extra", 2, ChannelError::BadReply},  // a 16-bit read answered with more bytes
        {"short", 4, ChannelError::BadReply},  // shorter than its fields
        {"short", 1, ChannelError::BadReply},
        // The head of a reply that never becomes whole must not swallow the
        // next reply.
        {"truncate", 4, ChannelError::Timeout},
        {"lose", 4, ChannelError::Timeout},
        {"truncate 1 2", 2, ChannelError::Timeout},
        {"dup", 4, 0},  // the second copy answers nothing
    };
    start(DeviceChannel::DebugUart);
    setTimeouts(500, 300);
    for (const Case& c : cases) {
        fake->command(QString("fault %1").arg(c.fault));
        quint16 h = 0x7777;
        quint32 w = 0x77777777;
        quint8 b = 0x77;
        const int result = c.width == 1   ? channel->read8(Base, &b)
                           : c.width == 2 ? channel->read16(Base, &h)
                                          : channel->read32(Base, &w);
        EXPECT_EQ(result, c.result) << c.fault;
        if (c.result == 0)
            EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(&w), 4), mem(Base, 4)) << c.fault;
        else
            EXPECT_TRUE(h == 0x7777 && w == 0x77777777 && b == 0x77) << "value touched on " << c.fault;
        // The link is fine for the next read.
        ASSERT_EQ(channel->read32(Base + 4, &w), 0) << c.fault;
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(&w), 4), mem(Base + 4, 4));
    }
}

TEST_F(SerialLink, LateSingleReplyIsNotTakenForTheNextOne)
{
    start(DeviceChannel::Uart);
    channel->addPacketListener(collector, 0xFE);
    setTimeouts(50, 50);
    fake->command("fault late 1 1000");
    quint32 w = 0;
    EXPECT_EQ(channel->read32(Base, &w), ChannelError::Timeout);
    // The stale reply arrives while nothing waits: it goes to the listener.
    ASSERT_TRUE(collector->await(1));
    EXPECT_EQ(collector->takePackets().value(0).mid(4, 1), QByteArray(1, 1));
    channel->setTimeouts(SerialTimeouts());
    ASSERT_EQ(channel->read32(Base + 8, &w), 0);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(&w), 4), mem(Base + 8, 4));
}

struct BlockCase
{
    int size;
    QList<int> requestSizes;
};

class SerialBlockRead : public SerialLink,
                        public ::testing::WithParamInterface<std::tuple<DeviceChannel::DeviceType, BlockCase>>
{
};

TEST_P(SerialBlockRead, ChunksAtTheLimit)
{
    const DeviceChannel::DeviceType kind = std::get<0>(GetParam());
    const BlockCase c = std::get<1>(GetParam());
    start(kind, {"--block-piece", "3000"});
    QByteArray out(c.size, '\0');
    Progress progress;
    ASSERT_EQ(channel->readBlock(Base + 0x10, out.data(), c.size, &progress), 0);
    EXPECT_EQ(out, mem(Base + 0x10, c.size));
    EXPECT_EQ(progress.total(), c.size);
    for (int s : progress.sizes)
        EXPECT_LE(s, 3000);  // one report per reply

    const QList<Request> log = requestsOf(fake->requests());
    ASSERT_EQ(log.size(), c.requestSizes.size());
    quint32 address = Base + 0x10;
    for (int i = 0; i < log.size(); i++) {
        EXPECT_EQ(log[i].code, 3);
        EXPECT_EQ(log[i].flow, 0xFE);
        EXPECT_EQ(log[i].addr, address);
        EXPECT_EQ(log[i].len, c.requestSizes[i]);
        EXPECT_EQ(log[i].rid, i + 1);
        address += quint32(c.requestSizes[i]);
    }

    // The special form asks with its own code.
    fake->command("clear");
    ASSERT_EQ(channel->readSpecialBlock(Base + 0x10, out.data(), c.size, nullptr), 0);
    EXPECT_EQ(out, mem(Base + 0x10, c.size));
    EXPECT_EQ(requestsOf(fake->requests()).value(0).code, 11);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SerialBlockRead,
    ::testing::Combine(::testing::Values(DeviceChannel::DebugUart, DeviceChannel::Uart),
                       ::testing::Values(BlockCase{4, {4}}, BlockCase{0xE000, {0xE000}},
                                         BlockCase{0xE004, {0xE000, 4}},
                                         BlockCase{0x20000, {0xE000, 0xE000, 0x4000}})),
    [](const ::testing::TestParamInfo<std::tuple<DeviceChannel::DeviceType, BlockCase>>& info) {
        return std::string(kindWord(std::get<0>(info.param))) + "_" +
               std::to_string(std::get<1>(info.param).size);
    });

TEST_F(SerialLink, BlockReadRetriesFromTheChunkStart)
{
    // Each fault hits one reply in the middle of the first chunk. Replies
    // carry no offset, so the chunk is asked for again from its start.
    struct Case {
        const char* faults;
        const char* message;
    } cases[] = {
        {"fault ok 3;fault drop", "wait packet timeout"},
        {"fault ok 2;fault badsum", "packet crc error"},
        {"fault ok 1;fault badrid", "invalid rid"},
        {"fault ok 13;fault extra", "too many read data"},
        {"fault ok 4;fault short", "invalid rid"},
    };
    for (DeviceChannel::DeviceType kind : {DeviceChannel::DebugUart, DeviceChannel::Uart}) {
        ASSERT_NO_FATAL_FAILURE(start(kind));
        // Long enough that only the injected fault makes a wait fail, and
        // that the drain outlasts any pause of a loaded machine in the
        // middle of the replies it throws away.
        setTimeouts(2000, 1000);
        for (const Case& c : cases) {
            fake->command("clear");
            for (const QString& command : QString(c.faults).split(';'))
                fake->command(command);
            const int size = 0x10000;
            QByteArray out(size, '\0');
            Progress progress;
            ASSERT_EQ(channel->readBlock(Base, out.data(), size, &progress), 0) << c.faults;
            EXPECT_EQ(out, mem(Base, size)) << c.faults;
            EXPECT_EQ(progress.total(), size) << c.faults;
            EXPECT_TRUE(collector->logLines().contains(c.message)) << c.faults;
            const QList<Request> log = requestsOf(fake->requests());
            ASSERT_EQ(log.size(), 3) << c.faults;
            EXPECT_EQ(log[1].addr, Base) << c.faults;
            EXPECT_EQ(log[1].len, 0xE000) << c.faults;
            EXPECT_NE(log[1].rid, log[0].rid) << c.faults;
            EXPECT_EQ(log[2].addr, Base + 0xE000) << c.faults;
        }
        channel.reset();
        fake.reset();
    }
}

// Bytes that count upwards, stepping once per 1024-byte reply piece: runs
// like AD AE AF announce a huge packet to a parser that looks for a start
// byte inside the data, and no two pieces are equal.
QByteArray countingMemory(int size)
{
    QByteArray out(size, '\0');
    for (int i = 0; i < size; i++)
        out[i] = char(i + 3 * (i / 1024));
    return out;
}

TEST_F(SerialLink, OneDamagedReplyCostsOneRetry)
{
    // The chunk of 16 replies is asked for once more, and only once: the
    // leftovers of the damaged reply are thrown away before the retry.
    struct Case {
        const char* faults;
        const char* message;
    } cases[] = {
        {"fault ok 2;fault truncate", "packet crc error"},
        {"fault ok 2;fault truncate 1 7", "packet crc error"},  // the header and two data bytes
        {"fault ok 2;fault lose", "packet crc error"},
        {"fault ok 2;fault lose 1 2", "wait packet timeout"},   // a byte of the length: no reply at all
        {"fault ok 15;fault lose", "wait packet timeout"},       // the last reply never becomes whole
        {"fault ok 15;fault truncate", "wait packet timeout"},
        {"fault ok 2;fault dup", "too many read data"},        // every later piece one place off
        {"fault ok 15;fault dup", "too many read data"},
        {"fault ok 2;fault badsum", "packet crc error"},
    };
    memory = countingMemory(MemorySize);
    const int size = 0x4000;
    for (DeviceChannel::DeviceType kind : {DeviceChannel::DebugUart, DeviceChannel::Uart}) {
        ASSERT_NO_FATAL_FAILURE(start(kind, {"--block-piece", "1024"}));
        setTimeouts(2000, 300);
        for (const Case& c : cases) {
            fake->command("clear");
            const int seen = collector->logLines().size();
            for (const QString& command : QString(c.faults).split(';'))
                fake->command(command);
            QByteArray out(size, '\0');
            Progress progress;
            ASSERT_EQ(channel->readBlock(Base, out.data(), size, &progress), 0) << kindWord(kind) << c.faults;
            EXPECT_EQ(out, mem(Base, size)) << kindWord(kind) << c.faults;
            EXPECT_EQ(progress.total(), size) << kindWord(kind) << c.faults;
            EXPECT_TRUE(collector->logLines().mid(seen).contains(c.message)) << kindWord(kind) << c.faults;
            const QList<Request> log = requestsOf(fake->requests());
            ASSERT_EQ(log.size(), 2) << kindWord(kind) << c.faults;
            EXPECT_EQ(log[1].addr, Base) << c.faults;
            EXPECT_EQ(log[1].len, size) << c.faults;
            fake->sync();
            EXPECT_EQ(fake->stats().value("faults_pending").toInt(), 0) << c.faults;
        }
        channel.reset();
        fake.reset();
    }
}

TEST_F(SerialLink, SurplusReplyOfTheChunkBeforeMakesItReadAgain)
{
    // The first chunk (56 replies) gets its 11th reply twice, and its true
    // last reply comes only after the second chunk was asked for: that
    // reply carries the first chunk's id, so the first chunk is read again.
    memory = countingMemory(MemorySize);
    start(DeviceChannel::Uart, {"--block-piece", "1024"});
    setTimeouts(2000, 300);
    fake->command("fault ok 10");
    fake->command("fault dup");
    fake->command("fault ok 44");
    fake->command("fault late 1 400");
    const int size = 0x10000;
    QByteArray out(size, '\0');
    Progress progress;
    ASSERT_EQ(channel->readBlock(Base, out.data(), size, &progress), 0);
    EXPECT_EQ(out, mem(Base, size));
    EXPECT_EQ(progress.total(), size);
    EXPECT_TRUE(collector->logLines().contains("invalid rid"));
    QList<quint32> asked;
    for (const Request& r : requestsOf(fake->requests()))
        asked << r.addr;
    EXPECT_EQ(asked, (QList<quint32>{Base, Base + 0xE000, Base, Base + 0xE000}));
}

TEST_F(SerialLink, ReadsOfASeriesCheckEachEndDuringTheNext)
{
    // Two reads of two chunks each, the first saying that the second
    // follows. A reply sent twice in a chunk's middle shifts the data behind
    // it, and the chunk's true last reply comes one too many. When it comes
    // at the end of a read, the next read of the series takes it up and
    // reads that chunk again into the first buffer; the last read asks for
    // its last word once more instead of listening for a while.
    memory = countingMemory(MemorySize);
    const int half = 2 * 0xE000;
    const quint32 second = Base + quint32(half);
    const quint32 fence = Base + quint32(2 * half - 4);
    struct Case {
        const char* what;
        const char* faults;
        QList<quint32> asked;   // empty: only that the spoilt chunk was asked for again
        quint32 again;          // that chunk
        // Where a busy machine holds the read back until the late reply has
        // come, the read's own end check sees it: the chunk is asked for
        // again before the next read instead of during it.
        QList<quint32> orAtOnce;
    } cases[] = {
        {"surplus of the first read's end, late", "fault ok 99;fault dup;fault ok 11;fault late 1 400",
         {Base, Base + 0xE000, second, Base + 0xE000, second, second + 0xE000, fence}, Base + 0xE000,
         {Base, Base + 0xE000, Base + 0xE000, second, second + 0xE000, fence}},
        {"surplus of the first read's end, right behind", "fault ok 99;fault dup", {}, Base + 0xE000, {}},
        {"surplus of the last read's end, late", "fault ok 211;fault dup;fault ok 11;fault late 1 400",
         {Base, Base + 0xE000, second, second + 0xE000, fence, second + 0xE000, fence}, second + 0xE000,
         {Base, Base + 0xE000, second, second + 0xE000, second + 0xE000, fence}},
        {"first reply of the second read twice", "fault ok 112;fault dup", {}, second, {}},
        {"clean", "", {Base, Base + 0xE000, second, second + 0xE000, fence}, 0, {}},
    };
    for (DeviceChannel::DeviceType kind : {DeviceChannel::Uart, DeviceChannel::DebugUart}) {
        ASSERT_NO_FATAL_FAILURE(start(kind, {"--block-piece", "1024"}));
        SerialTimeouts t;
        t.drain = 300;
        t.chunkTail = 60000;   // a read of the series that listened would show
        channel->setTimeouts(t);
        for (const Case& c : cases) {
            fake->command("clear");
            for (const QString& command : QString(c.faults).split(';', Qt::SkipEmptyParts))
                fake->command(command);
            QByteArray first(half, '\0');
            QByteArray last(half, '\0');
            Progress progress;
            QElapsedTimer clock;
            clock.start();
            progress.more = true;
            ASSERT_EQ(channel->readSpecialBlock(Base, first.data(), half, &progress), 0) << c.what;
            progress.more = false;
            ASSERT_EQ(channel->readSpecialBlock(second, last.data(), half, &progress), 0) << c.what;
            EXPECT_LT(clock.elapsed(), 30000) << c.what;
            EXPECT_EQ(first, mem(Base, half)) << kindWord(kind) << c.what;
            EXPECT_EQ(last, mem(second, half)) << kindWord(kind) << c.what;
            EXPECT_EQ(progress.total(), 2 * half) << c.what;
            QList<quint32> asked;
            for (const Request& r : requestsOf(fake->requests()))
                asked << r.addr;
            if (!c.asked.isEmpty() && asked != c.orAtOnce)
                EXPECT_EQ(asked, c.asked) << kindWord(kind) << c.what;
            if (c.again)
                EXPECT_EQ(asked.count(c.again), 2) << kindWord(kind) << c.what;
            EXPECT_EQ(asked.last(), fence) << c.what;
            fake->sync();
            EXPECT_EQ(fake->stats().value("faults_pending").toInt(), 0) << c.what;
        }
        channel.reset();
        fake.reset();
    }
}

TEST_F(SerialLink, BlockReadSurvivesLateReplies)
{
    // Replies that come after the read gave up on them carry an old request
    // id; none of their bytes may land in the buffer. The delays are far
    // beyond timeout + drain, so that a loaded machine still sees every late
    // reply arrive only after the read has asked again.
    struct Case {
        const char* faults;
        bool singleReadFirst;  // the first late reply belongs to a read32 before the block read
    } cases[] = {
        {"fault ok 1;fault late 1 1500", false},
        // The second late reply arrives during the retry that the first
        // one's rejection started.
        {"fault ok 1;fault late 1 1500;fault late 1 3000", false},
        {"fault ok 13;fault late 1 1500", false},  // the last reply of the chunk
        {"fault late 1 1500", true},
    };
    const int size = 0x10000;
    for (const Case& c : cases) {
        ASSERT_NO_FATAL_FAILURE(start(DeviceChannel::DebugUart));
        setTimeouts(300, 300);
        for (const QString& command : QString(c.faults).split(';'))
            fake->command(command);
        const int seen = collector->logLines().size();
        if (c.singleReadFirst) {
            quint32 w = 0;
            EXPECT_EQ(channel->read32(Base + 0x100, &w), ChannelError::Timeout) << c.faults;
        }
        QByteArray out(size, '\0');
        Progress progress;
        ASSERT_EQ(channel->readBlock(Base, out.data(), size, &progress), 0) << c.faults;
        EXPECT_EQ(out, mem(Base, size)) << c.faults;
        EXPECT_EQ(progress.total(), size) << c.faults;
        const QStringList lines = collector->logLines().mid(seen);
        EXPECT_TRUE(lines.contains("wait packet timeout")) << c.faults;
        EXPECT_TRUE(lines.contains("invalid rid")) << c.faults;  // a late reply reached the read

        // The first chunk was asked for again, each time with a new id.
        QList<int> rids;
        int firstChunk = 0;
        for (const Request& r : requestsOf(fake->requests())) {
            EXPECT_FALSE(rids.contains(r.rid)) << c.faults;
            rids << r.rid;
            if (r.code == 3 && r.addr == Base)
                ++firstChunk;
        }
        EXPECT_GE(firstChunk, 2) << c.faults;
        channel.reset();
        fake.reset();
    }
}

TEST_F(SerialLink, BlockReadEndsAtItsHundredAndSecondFailure)
{
    start(DeviceChannel::Uart);
    fake->command("silence on");
    setTimeouts(5, 5);
    QByteArray out(0x100, '\0');
    EXPECT_EQ(channel->readBlock(Base, out.data(), out.size(), nullptr), ChannelError::Timeout);
    fake->awaitRequests(102);
    EXPECT_EQ(fake->requests().size(), 102);

    // The same with replies that keep failing their checksum.
    fake->command("silence off");
    fake->command("clear");
    fake->command("fault badsum 200");
    setTimeouts(2000, 50);
    const int result = channel->readBlock(Base, out.data(), 8, nullptr);
    // A bad reply that outlives the drain also carries an old request id.
    EXPECT_TRUE(result == ChannelError::BadChecksum || result == ChannelError::BadReply) << result;
    EXPECT_EQ(fake->requests().size(), 102);
}

TEST_F(SerialLink, CancelEndsTheChunkedReadAfterTheCurrentChunk)
{
    start(DeviceChannel::DebugUart);
    QByteArray out(0x20000, '\0');
    Progress progress;
    progress.cancelAfter = 1;
    EXPECT_EQ(channel->readBlock(Base, out.data(), out.size(), &progress), ChannelError::Cancelled);
    EXPECT_EQ(progress.total(), 0xE000);
    EXPECT_EQ(out.left(0xE000), mem(Base, 0xE000));
    EXPECT_EQ(fake->requests().size(), 1);
}

TEST_F(SerialLink, DebugHostReadsWordBatches)
{
    start(DeviceChannel::DebugHost);
    QByteArray out(40000, '\0');
    Progress progress;
    progress.cancelAfter = 1;  // ignored on this kind
    ASSERT_EQ(channel->readBlock(Base + 0x100, out.data(), out.size(), &progress), 0);
    EXPECT_EQ(out, mem(Base + 0x100, out.size()));
    EXPECT_EQ(progress.sizes, (QList<int>{16384, 16384, 7232}));
    const QList<Request> log = requestsOf(fake->requests());
    ASSERT_EQ(log.size(), 10000);
    int rid = 1;
    for (int i = 0; i < log.size(); i++) {
        ASSERT_EQ(log[i].code, 2) << i;
        ASSERT_EQ(log[i].flow, 0xFF) << i;
        ASSERT_EQ(log[i].addr, Base + 0x100 + quint32(4 * i)) << i;
        ASSERT_EQ(log[i].rid, rid) << i;
        rid = rid == 255 ? 1 : rid + 1;
    }
}

TEST_F(SerialLink, DebugHostOddSizeEndsWithByteReads)
{
    start(DeviceChannel::DebugHost);
    QByteArray out(4099, '\0');
    Progress progress;
    ASSERT_EQ(channel->readSpecialBlock(Base + 0x20, out.data(), out.size(), &progress), 0);
    EXPECT_EQ(out, mem(Base + 0x20, out.size()));
    EXPECT_EQ(progress.sizes, (QList<int>{4096, 3}));
    const QList<Request> log = requestsOf(fake->requests());
    ASSERT_EQ(log.size(), 1024 + 3);
    EXPECT_EQ(log.last().code, 0);
    EXPECT_EQ(log.last().addr, Base + 0x20 + 4098);

    QByteArray tiny(3, '\0');
    ASSERT_EQ(channel->readBlock(Base + 1, tiny.data(), 3, nullptr), 0);
    EXPECT_EQ(tiny, mem(Base + 1, 3));
}

TEST_F(SerialLink, DebugHostFirstBadWordEndsTheRead)
{
    start(DeviceChannel::DebugHost);
    fake->command("fault ok 2");
    fake->command("fault badsum");
    QByteArray out(64, '\0');
    EXPECT_EQ(channel->readBlock(Base, out.data(), out.size(), nullptr), ChannelError::BadChecksum);
    EXPECT_TRUE(collector->logLines().contains("packet crc error"));
    EXPECT_EQ(out.left(8), mem(Base, 8));
    fake->awaitRequests(16);
    EXPECT_EQ(fake->requests().size(), 16);  // one batch, no retry
}

TEST_F(SerialLink, DebugHostPullsRepliesOutOfTraceStream)
{
    start(DeviceChannel::DebugHost);
    channel->addPacketListener(collector, 0x98);
    channel->addHostEventListener(collector);
    fake->command("interleave 0x98 120");
    quint32 w = 0;
    ASSERT_EQ(channel->read32(Base + 0x44, &w), 0);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(&w), 4), mem(Base + 0x44, 4));
    QByteArray out(4096, '\0');
    ASSERT_EQ(channel->readBlock(Base + 0x200, out.data(), out.size(), nullptr), 0);
    EXPECT_EQ(out, mem(Base + 0x200, out.size()));
    // Every reply came inside a trace packet; those reach the listener whole.
    ASSERT_TRUE(collector->await(1 + 1024));
    const QList<QByteArray> traces = collector->takePackets();
    ASSERT_EQ(traces.size(), 1 + 1024);
    for (const QByteArray& p : traces)
        ASSERT_EQ(quint8(p[p.size() - 1]), hostPacketChecksum(p));

    fake->command("interleave off");
    fake->command("send embedded-event 0x12345678 0x98 200");
    ASSERT_TRUE(collector->await(2));
    EXPECT_EQ(collector->takeEvents(), QList<quint32>{0x12345678});
    EXPECT_EQ(collector->takePackets().size(), 1);
}

TEST_F(SerialLink, UnsolicitedTrafficGoesToListeners)
{
    start(DeviceChannel::DebugUart);
    Collector other;
    channel->addPacketListener(collector, 0x98);
    channel->addPacketListener(collector, 0x98);  // once only
    channel->addPacketListener(&other, 0x98);
    channel->addHostEventListener(collector);
    channel->addHostEventListener(collector);

    // A trace packet ahead of the reply: the reply is returned, the packet
    // reaches the listener after the call.
    fake->command("before-reply packet 0x98 100");
    quint32 w = 0;
    ASSERT_EQ(channel->read32(Base + 0x10, &w), 0);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(&w), 4), mem(Base + 0x10, 4));
    ASSERT_TRUE(collector->await(1));
    ASSERT_TRUE(other.await(1));
    EXPECT_EQ(collector->takePackets().value(0).size(), 105);

    // The i8 reply and host events share flow 0xFF: an event ahead of the
    // reply is an event, not the reply.
    fake->command("before-reply event 0x12345678");
    quint8 i8 = 0;
    ASSERT_EQ(channel->readi8(3, &i8), 0);
    EXPECT_EQ(i8, 0x80);
    ASSERT_TRUE(collector->await(1));
    EXPECT_EQ(collector->takeEvents(), QList<quint32>{0x12345678});

    // Traffic while nothing waits is delivered too; a removed listener
    // gets nothing more.
    channel->removePacketListener(collector, 0x98);
    channel->removeHostEventListener(collector);
    channel->addHostEventListener(&other);
    fake->command("send packet 0x98 10");
    fake->command("send event 0xCAFEBABE");
    ASSERT_TRUE(other.await(2));
    EXPECT_EQ(other.takeEvents(), QList<quint32>{0xCAFEBABE});
    EXPECT_EQ(other.takePackets().size(), 2);
    EXPECT_TRUE(collector->takePackets().isEmpty());
    EXPECT_TRUE(collector->takeEvents().isEmpty());
}

}  // namespace
