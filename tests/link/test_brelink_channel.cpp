// BrelinkChannel over TCP on 127.0.0.1 against the simulated Brelink server.
#include "BrelinkChannel.h"
#include "ChannelTestSupport.h"
#include "FakeTarget.h"

#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace {

const quint32 kBrelinkBase = 0x80000000;
// 0x30000 bytes of testPattern with seed 3 are loaded at kBrelinkBase, so addresses from the base
// up to base + 0x2FFFF have known contents.
const int kBrelinkMemorySize = 0x30000;

class BrelinkLink : public ::testing::Test
{
protected:
    // Writes the memory image to the temporary directory and starts the fake as a Brelink server
    // that loads it at kBrelinkBase. It then builds a channel with 2000 ms memory replies and
    // connects it to the fake's port. extra appends further options to the fake's command line.
    void start(const QStringList& extra = {})
    {
        ASSERT_TRUE(dir.isValid());
        const QString image = dir.filePath("memory.bin");
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(memory);
        f.close();
        fake = std::make_unique<FakeTarget>(
            QStringList{"brelink", "--load", QString("0x%1:%2").arg(kBrelinkBase, 0, 16).arg(image)} + extra);
        ASSERT_TRUE(fake->started());
        channel = std::make_unique<BrelinkChannel>(logger);
        setTimeouts(2000);
        ASSERT_TRUE(open(fake->tcpPort));
    }

    bool open(quint16 port)
    {
        bool ok = false;
        // ok starts false, so an open that leaves it untouched still reads as a failure.
        emit channel->callOpen(&ok, "127.0.0.1", port);
        return ok;
    }

    void reconnect()
    {
        // A fresh channel on the same fake, keeping the reply timeout last set, so a case's
        // leftovers on the old connection cannot reach the next case.
        const int reply = timeout;
        channel = std::make_unique<BrelinkChannel>(logger);
        setTimeouts(reply);
        ASSERT_TRUE(open(fake->tcpPort));
    }

    void setTimeouts(int reply)
    {
        timeout = reply;
        BrelinkTimeouts t;
        t.memoryReply = reply;
        channel->setTimeouts(t);
    }

    // Maps a target address to an image offset: kBrelinkBase + 0x40 with size 4 gives the 4 bytes
    // at offset 0x40.
    QByteArray mem(quint32 address, int size) const { return memory.mid(int(address - kBrelinkBase), size); }

    void TearDown() override
    {
        // The channel goes first, so it is gone before the fake process is terminated.
        channel.reset();
        fake.reset();
    }

    QTemporaryDir dir;
    QByteArray memory = testPattern(kBrelinkMemorySize, 3);
    Collector* collector = new Collector;
    Logger logger{collector, LogDebug};
    std::unique_ptr<FakeTarget> fake;
    std::unique_ptr<BrelinkChannel> channel;
    int timeout = 2000;
};

struct Frame
{
    // Fields missing from a request record read as -1, which the tests can tell apart from a real
    // zero.
    int kind, code, flow;
    quint32 addr;
    int len;
};

QList<Frame> framesOf(const QJsonArray& log)
{
    QList<Frame> out;
    for (const QJsonValue& v : log) {
        const QJsonObject o = v.toObject();
        out << Frame{o.value("kind").toInt(), o.value("code").toInt(-1), o.value("flow").toInt(-1), u32(o, "addr"),
                     o.value("len").toInt(-1)};
    }
    return out;
}

TEST_F(BrelinkLink, SingleAccessesOfEveryWidth)
{
    start();
    quint8 b = 0, i8 = 0;
    quint16 h = 0;
    quint32 w = 0, s = 0;
    ASSERT_EQ(channel->read8(kBrelinkBase + 1, &b), 0);
    ASSERT_EQ(channel->read16(kBrelinkBase + 2, &h), 0);
    ASSERT_EQ(channel->read32(kBrelinkBase + 4, &w), 0);
    ASSERT_EQ(channel->readSpecial32(kBrelinkBase + 8, &s), 0);
    ASSERT_EQ(channel->readi8(3, &i8), 0);
    EXPECT_EQ(QByteArray(1, char(b)), mem(kBrelinkBase + 1, 1));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(&h), 2), mem(kBrelinkBase + 2, 2));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(&w), 4), mem(kBrelinkBase + 4, 4));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(&s), 4), mem(kBrelinkBase + 8, 4));
    EXPECT_EQ(i8, 0x80);

    EXPECT_EQ(channel->write8(kBrelinkBase + 0x100, 0xBB), 0);
    EXPECT_EQ(channel->write16(kBrelinkBase + 0x102, 0x1234), 0);
    EXPECT_EQ(channel->write32(kBrelinkBase + 0x104, 0xBB00BBAD), 0);
    EXPECT_EQ(channel->writeSpecial32(kBrelinkBase + 0x108, 0x7E7F0000), 0);
    EXPECT_EQ(channel->writei8(5, 0x42), 0);
    // Each write's bytes arrive little-endian. 0x101 was never written, so it still holds the
    // image byte.
    EXPECT_EQ(fake->peek(kBrelinkBase + 0x100, 12).toHex(),
              QByteArray("bb") + mem(kBrelinkBase + 0x101, 1).toHex() + "3412" "adbb00bb" "00007f7e");

    // In this table the write codes are the read codes plus 0x80, and the special 32-bit accesses
    // log the same code as the plain ones.
    const Frame expected[] = {
        {0xFF, 0, -1, kBrelinkBase + 1, 1},        {0xFF, 1, -1, kBrelinkBase + 2, 2},        {0xFF, 2, -1, kBrelinkBase + 4, 4},
        {0xFF, 2, -1, kBrelinkBase + 8, 4},        {0xFF, 4, -1, 3, 1},               {0xFF, 0x80, -1, kBrelinkBase + 0x100, 1},
        {0xFF, 0x81, -1, kBrelinkBase + 0x102, 2}, {0xFF, 0x82, -1, kBrelinkBase + 0x104, 4}, {0xFF, 0x82, -1, kBrelinkBase + 0x108, 4},
        {0xFF, 0x84, -1, 5, 1},
    };
    const QList<Frame> log = framesOf(fake->requests());
    ASSERT_EQ(log.size(), 10);
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(log[i].kind, expected[i].kind) << i;
        EXPECT_EQ(log[i].code, expected[i].code) << i;
        EXPECT_EQ(log[i].addr, expected[i].addr) << i;
        EXPECT_EQ(log[i].len, expected[i].len) << i;
    }
}

TEST_F(BrelinkLink, BlockReadsIn2048ByteRequestsAnsweredInPieces)
{
    start({"--block-piece", "1024"});
    QByteArray out(5000, '\0');
    Progress progress;
    ASSERT_EQ(channel->readBlock(kBrelinkBase + 0x10, out.data(), out.size(), &progress), 0);
    EXPECT_EQ(out, mem(kBrelinkBase + 0x10, 5000));
    // The fake answers each request in 1024-byte pieces. Each 2048-byte request gives two progress
    // calls, and the 904-byte rest gives one.
    EXPECT_EQ(progress.sizes, (QList<int>{1024, 1024, 1024, 1024, 904}));
    const QList<Frame> log = framesOf(fake->requests());
    ASSERT_EQ(log.size(), 3);
    // 5000 bytes split as 2048 + 2048 + 904.
    const int sizes[] = {2048, 2048, 904};
    quint32 address = kBrelinkBase + 0x10;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(log[i].kind, 0xFE);
        EXPECT_EQ(log[i].code, 3);
        EXPECT_EQ(log[i].addr, address);
        EXPECT_EQ(log[i].len, sizes[i]);
        address += quint32(sizes[i]);
    }
    fake->command("clear");
    // A zero-length read sends nothing, so after clear only the readSpecialBlock request is
    // logged.
    EXPECT_EQ(channel->readBlock(kBrelinkBase, out.data(), 0, nullptr), 0);
    ASSERT_EQ(channel->readSpecialBlock(kBrelinkBase, out.data(), 100, nullptr), 0);
    EXPECT_EQ(out.left(100), mem(kBrelinkBase, 100));
    EXPECT_EQ(fake->requests().size(), 1);

    progress = Progress();
    // cancel is set by the first 1024-byte piece, yet a second piece still reports before the read
    // stops.
    progress.cancelAfter = 1;
    EXPECT_EQ(channel->readBlock(kBrelinkBase, out.data(), 5000, &progress), ChannelError::Cancelled);
    EXPECT_EQ(progress.sizes, (QList<int>{1024, 1024}));  // the chunk is finished first
}

TEST_F(BrelinkLink, MemoryRepliesAroundNoiseAndFaults)
{
    start();
    // 300 ms replies keep the timeout cases short.
    setTimeouts(300);
    struct Case {
        const char* fault;
        int result;
        int blockResult;
    } cases[] = {
        {"noise", 0, 0},
        {"decoy", 0, 0},  // memory data only as a bare frame, never from inside a host packet
        {"split 1 50", 0, 0},
        {"drop", ChannelError::Timeout, ChannelError::Timeout},
        {"late 1 900", ChannelError::Timeout, ChannelError::Timeout},
        {"badaddr", ChannelError::BadReply, ChannelError::BadReply},
        {"extra", ChannelError::BadReply, ChannelError::BadReply},
        // Half the data: a single read is malformed, a block read waits for the rest.
        {"short", ChannelError::BadReply, ChannelError::Timeout},
    };
    for (const Case& c : cases) {
        fake->command(QString("fault %1").arg(c.fault));
        // w starts with a fill value, so a successful read visibly replaces it.
        quint32 w = 0x77777777;
        EXPECT_EQ(channel->read32(kBrelinkBase + 0x20, &w), c.result) << c.fault;
        if (c.result == 0)
            EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(&w), 4), mem(kBrelinkBase + 0x20, 4)) << c.fault;
        // A late frame would still be on its way: each case gets a
        // connection of its own.
        fake->sync();
        reconnect();
        QByteArray out(3000, '\0');
        fake->command(QString("fault %1").arg(c.fault));
        EXPECT_EQ(channel->readBlock(kBrelinkBase + 0x40, out.data(), 3000, nullptr), c.blockResult) << c.fault;
        fake->sync();
        reconnect();
        // A third read after reconnecting must succeed and return the image bytes.
        ASSERT_EQ(channel->readBlock(kBrelinkBase + 0x40, out.data(), 3000, nullptr), 0) << c.fault;
        EXPECT_EQ(out, mem(kBrelinkBase + 0x40, 3000)) << c.fault;
    }
    // A write acknowledgement is a bare frame too.
    fake->command("fault decoy");
    EXPECT_EQ(channel->write32(kBrelinkBase, 1), 0);
    fake->command("fault drop");
    EXPECT_EQ(channel->write32(kBrelinkBase, 1), ChannelError::Timeout);
}

TEST_F(BrelinkLink, DamagedFramesDoNotSpoilTheNextRequest)
{
    // One connection throughout: what a damaged frame leaves behind (half a
    // frame that the next ones would fill, a second copy, a late frame) is
    // thrown away before the next request.
    start();
    setTimeouts(300);
    // Builds the full timeouts, adding a 200 ms drain; setTimeouts(300) above set only memoryReply
    // and the fixture's own timeout.
    BrelinkTimeouts t;
    t.memoryReply = 300;
    t.drain = 200;
    channel->setTimeouts(t);
    struct Case {
        const char* fault;
        int result;
    } cases[] = {
        {"truncate", ChannelError::Timeout},
        {"lose", ChannelError::Timeout},
        {"dup", 0},
        {"late 1 400", ChannelError::Timeout},
        {"short", ChannelError::Timeout},
    };
    for (const Case& c : cases) {
        QByteArray out(3000, '\0');
        fake->command("fault ok");
        fake->command(QString("fault %1").arg(c.fault));
        EXPECT_EQ(channel->readBlock(kBrelinkBase + 0x40, out.data(), 3000, nullptr), c.result) << c.fault;
        // The follow-up reads use other addresses than the failed one. Stale bytes of the damaged
        // reply would therefore show up as wrong data instead of matching.
        ASSERT_EQ(channel->readBlock(kBrelinkBase + 0x80, out.data(), 3000, nullptr), 0) << c.fault;
        EXPECT_EQ(out, mem(kBrelinkBase + 0x80, 3000)) << c.fault;
        quint32 w = 0;
        ASSERT_EQ(channel->read32(kBrelinkBase + 0x20, &w), 0) << c.fault;
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(&w), 4), mem(kBrelinkBase + 0x20, 4)) << c.fault;
    }
}

TEST_F(BrelinkLink, LongBlockWritesAreSplitToFitTheLengthField)
{
    start();
    // 0x18000 bytes go as 0xF000 + 0x9000, and the second frame starts 0xF000 past the first.
    const QByteArray data = testPattern(0x18000, 77);
    ASSERT_EQ(channel->writeBlock(kBrelinkBase + 0x1000, data.constData(), data.size()), 0);
    EXPECT_EQ(fake->peek(kBrelinkBase + 0x1000, data.size()), data);
    const QList<Frame> log = framesOf(fake->requests());
    ASSERT_EQ(log.size(), 2);
    EXPECT_EQ(log[0].code, 0x83);
    EXPECT_EQ(log[0].len, 0xF000);
    EXPECT_EQ(log[1].addr, kBrelinkBase + 0x1000 + 0xF000);
    EXPECT_EQ(log[1].len, 0x9000);

    // A block that fits goes as one frame.
    fake->command("clear");
    ASSERT_EQ(channel->writeSpecialBlock(kBrelinkBase, data.constData(), 3000), 0);
    EXPECT_EQ(framesOf(fake->requests()).value(0).len, 3000);
}

TEST_F(BrelinkLink, HostPacketsRegisterTheirFlowAndTravelWrapped)
{
    start();
    // Start byte, length 0003, flow FD, two payload bytes and a last byte.
    const QByteArray request = hexBytes("AD 0003 FD 01 02 FE");
    QByteArray response;
    // Noise around the reply must not keep the channel from finding it.
    fake->command("fault noise");
    ASSERT_EQ(channel->sendPacketWithAck(request, &response, 2000), 0);
    EXPECT_EQ(response.toHex(), QByteArray("ad0002fdff02"));  // the target's NAK, unwrapped
    QJsonArray log = fake->requests();
    ASSERT_EQ(log.size(), 2);
    // sendPacketWithAck first sends a 0xB0 request naming flow FD, then the packet itself wrapped
    // in a 0xB5 frame.
    EXPECT_EQ(log[0].toObject().value("kind").toInt(), 0xB0);
    EXPECT_EQ(log[0].toObject().value("raw").toString(), "01000000fd");
    EXPECT_EQ(log[1].toObject().value("kind").toInt(), 0xB5);
    EXPECT_EQ(log[1].toObject().value("raw").toString().toLatin1(), request.toHex());

    // A bare frame whose kind equals the flow is no reply.
    fake->command("fault decoy");
    ASSERT_EQ(channel->sendPacketWithAck(request, &response, 2000), 0);
    EXPECT_EQ(response.toHex(), QByteArray("ad0002fdff02"));

    // Without the registration the server forwards nothing.
    fake->command("clear");
    ASSERT_EQ(channel->sendPacket(request), 0);
    ASSERT_EQ(channel->sendPacket(hexBytes("BB 0002 55 0102")), 0);  // a frame goes as it is
    // sendPacket does not wait for a reply, so the test waits for the fake to log both frames
    // before reading its log.
    fake->awaitRequests(2);
    log = fake->requests();
    EXPECT_EQ(log[0].toObject().value("kind").toInt(), 0xB5);
    // The frame starting with BB is logged under its own kind, 0x55, not wrapped.
    EXPECT_EQ(log[1].toObject().value("kind").toInt(), 0x55);

    channel->addPacketListener(collector, 0xFD);
    // The fake pushes a wrapped packet of flow FD. The sync and a completed read8 give the pushed
    // bytes time to arrive before the collector is checked.
    fake->command("send hex BB0006B5AD0002FDFF02");
    fake->sync();
    quint8 b = 0;
    ASSERT_EQ(channel->read8(kBrelinkBase, &b), 0);
    EXPECT_TRUE(collector->takePackets().isEmpty());  // this link hands nothing to listeners
}

TEST_F(BrelinkLink, SilentServerClosedServerAndNoServer)
{
    start();
    setTimeouts(100);
    fake->command("silence on");
    quint32 w = 0;
    // Filled beforehand, so the test can see a timed-out sendPacketWithAck clearing it.
    QByteArray response = "stale";
    EXPECT_EQ(channel->read32(kBrelinkBase, &w), ChannelError::Timeout);
    EXPECT_EQ(channel->sendPacketWithAck(hexBytes("AD0003FD0102FE"), &response, 100), ChannelError::Timeout);
    EXPECT_TRUE(response.isEmpty());
    fake->command("silence off");
    // After the server closes the connection, reads and writes time out rather than report
    // NotOpen.
    fake->command("close");
    EXPECT_EQ(channel->read32(kBrelinkBase, &w), ChannelError::Timeout);
    EXPECT_EQ(channel->write32(kBrelinkBase, 1), ChannelError::Timeout);

    QTcpServer probe;
    // Listening on port 0 yields a free port. Closing the probe leaves nothing listening there, so
    // the connect is refused.
    ASSERT_TRUE(probe.listen(QHostAddress("127.0.0.1"), 0));
    const quint16 port = probe.serverPort();
    probe.close();
    channel = std::make_unique<BrelinkChannel>(logger);
    EXPECT_FALSE(open(port));
    EXPECT_FALSE(collector->logLines().filter("failed to connect to brelink server 127.0.0.1").isEmpty());
    // After a failed open, the requests report NotOpen.
    EXPECT_EQ(channel->read32(kBrelinkBase, &w), ChannelError::NotOpen);
    EXPECT_EQ(channel->sendPacket(hexBytes("AD0003FD0102FE")), ChannelError::NotOpen);
}

TEST_F(BrelinkLink, PacketWithoutReplyReachesTheServerBeforeClose)
{
    start();
    const QByteArray big = testPattern(0x4000, 1);
    // 5 header bytes plus 0x4000 pattern bytes. The length field is then set to size - 4, here
    // 16389 - 4 = 16385, bytes 40 01.
    QByteArray packet = hexBytes("AD 0000 FD 02") + big;
    packet[1] = char((packet.size() - 4) >> 8);
    packet[2] = char(packet.size() - 4);
    ASSERT_EQ(channel->sendPacket(packet), 0);
    // The channel is destroyed right after sendPacket, and the fake must still log the whole
    // packet, two hex digits per byte.
    channel.reset();
    fake->awaitRequests(1);
    EXPECT_EQ(fake->requests()[0].toObject().value("raw").toString().size(), 2 * packet.size());
}

}  // namespace
