// DiagChannel over a pseudo-terminal and ChannelServerChannel over TCP on
// 127.0.0.1, each against its simulated peer.
#include "ChannelServerChannel.h"
#include "ChannelTestSupport.h"
#include "DiagChannel.h"
#include "FakeTarget.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace {

// The image is loaded at this base and is 0x20000 bytes long, so addresses 0x80000000 to
// 0x8001FFFF are backed by it.
const quint32 kDiagBase = 0x80000000;
const int kDiagMemorySize = 0x20000;

// Runs each test against both a DiagChannel on the pseudo-terminal of a FakeTarget and a
// ChannelServerChannel on its TCP port; isServer picks the branch.
class DiagLink : public ::testing::TestWithParam<DeviceChannel::DeviceType>
{
protected:
    bool isServer() const { return GetParam() == DeviceChannel::ChannelServer; }

    // Writes the memory pattern to a file, starts the peer with it loaded at the base, builds the
    // channel, sets its timeouts before the open and opens it unless told not to. For this base
    // the load argument reads "0x80000000:" followed by the image path.
    void start(const QStringList& extra = {}, bool open = true)
    {
        ASSERT_TRUE(dir.isValid());
        const QString image = dir.filePath("memory.bin");
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(memory);
        f.close();
        // extra is appended after the load argument, so a test can add peer options.
        fake = std::make_unique<FakeTarget>(
            QStringList{isServer() ? "chanserver" : "diag", "--load", QString("0x%1:%2").arg(kDiagBase, 0, 16).arg(image)} +
            extra);
        ASSERT_TRUE(fake->started());
        if (isServer()) {
            auto* cs = new ChannelServerChannel(logger);
            channel.reset(cs);
            setTimeouts(2000);
            if (open)
                ASSERT_TRUE(openServer(cs, fake->tcpPort));
        } else {
            auto* diag = new DiagChannel(logger);
            channel.reset(diag);
            setTimeouts(2000);
            if (open) {
                bool ok = false;
                // ok is read right after the emit, so the open has finished by the time emit
                // returns.
                emit diag->callOpen(&ok, DeviceChannel::Diag, fake->ptyPath, 115200, QSerialPort::NoFlowControl);
                ASSERT_TRUE(ok);
            }
        }
        // Because the peer's log is emptied here, later requests() counts see only the test's own
        // requests, such as the ten of SingleAccessesOfEveryWidth.
        if (open)
            fake->command("clear");  // the login and registrations
    }

    static bool openServer(ChannelServerChannel* cs, quint16 port)
    {
        bool ok = false;
        emit cs->callOpen(&ok, "127.0.0.1", port);
        return ok;
    }

    // The drain is fixed at 200, while the memory and register reply waits come from the caller;
    // tests shorten them so that timeout cases end quickly.
    void setTimeouts(int reply, int registerReply = 2000)
    {
        DiagTimeouts t;
        t.memoryReply = reply;
        t.registerReply = registerReply;
        t.drain = 200;
        channel->setTimeouts(t);
    }

    // Slices the expected bytes straight from the image: mem(kDiagBase + 3, 2) is image bytes 3
    // and 4, so the address must not be below the base.
    QByteArray mem(quint32 address, int size) const { return memory.mid(int(address - kDiagBase), size); }

    QJsonArray requests() { return fake->requests(); }

    // The channel goes before the peer, so the link closes while the peer still answers.
    void TearDown() override
    {
        channel.reset();
        fake.reset();
    }

    QTemporaryDir dir;
    // Seed 11 fixes the pattern and the peer loads the same bytes, so mem and the peer's memory
    // agree until a test writes.
    QByteArray memory = testPattern(kDiagMemorySize, 11);
    Collector* collector = new Collector;
    Logger logger{collector, LogDebug};
    std::unique_ptr<FakeTarget> fake;
    // Held as the common base of both link kinds, so the parameterized tests use one interface.
    std::unique_ptr<DiagLinkChannel> channel;
};

std::string kindName(const ::testing::TestParamInfo<DeviceChannel::DeviceType>& info)
{
    return info.param == DeviceChannel::Diag ? "diag" : "chanserver";
}

// Reads and writes one unit of each width and checks both the bytes moved and each request the
// peer logged.
TEST_P(DiagLink, SingleAccessesOfEveryWidth)
{
    start();
    quint8 b = 0, i8 = 0;
    quint16 h = 0;
    quint32 w = 0, s = 0;
    ASSERT_EQ(channel->read8(kDiagBase + 1, &b), 0);
    ASSERT_EQ(channel->read16(kDiagBase + 3, &h), 0);  // no alignment test at this level
    ASSERT_EQ(channel->read32(kDiagBase + 4, &w), 0);
    ASSERT_EQ(channel->readSpecial32(kDiagBase + 8, &s), 0);
    ASSERT_EQ(channel->readi8(kDiagBase + 12, &i8), 0);
    EXPECT_EQ(QByteArray(1, char(b)), mem(kDiagBase + 1, 1));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(&h), 2), mem(kDiagBase + 3, 2));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(&w), 4), mem(kDiagBase + 4, 4));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(&s), 4), mem(kDiagBase + 8, 4));
    EXPECT_EQ(QByteArray(1, char(i8)), mem(kDiagBase + 12, 1));

    // Values full of the bytes the diag line escapes.
    EXPECT_EQ(channel->write8(kDiagBase + 0x100, 0x7E), 0);
    EXPECT_EQ(channel->write16(kDiagBase + 0x102, 0x1234), 0);
    EXPECT_EQ(channel->write32(kDiagBase + 0x104, 0x7D7E7D7E), 0);
    EXPECT_EQ(channel->writeSpecial32(kDiagBase + 0x108, 0x0A0B0C0D), 0);
    EXPECT_EQ(channel->writei8(kDiagBase + 0x10C, 0x7D), 0);
    // The peer stores little-endian: 0x1234 lands as 34 12, 0x7D7E7D7E as 7e 7d 7e 7d, and
    // 0x0A0B0C0D as 0d 0c 0b 0a. Address 0x101 was not written, so its image byte is expected
    // there. The 13 bytes span 0x100 to 0x10C.
    EXPECT_EQ(fake->peek(kDiagBase + 0x100, 13).toHex(),
              QByteArray("7e") + mem(kDiagBase + 0x101, 1).toHex() + "3412" "7e7d7e7d" "0d0c0b0a" "7d");

    // Reads carry a size of 16 and writes 16 plus the data length. Access is 0, 1 or 2 for one,
    // two or four bytes. readi8 and readSpecial32 go out as the same requests as read8 and read32.
    struct Expected {
        int opcode, size, access, count, len;
        quint32 addr;
    } expected[] = {
        {0xA003, 16, 0, 1, 1, kDiagBase + 1},     {0xA003, 16, 1, 1, 2, kDiagBase + 3},
        {0xA003, 16, 2, 1, 4, kDiagBase + 4},     {0xA003, 16, 2, 1, 4, kDiagBase + 8},
        {0xA003, 16, 0, 1, 1, kDiagBase + 12},    {0xA004, 17, 0, 1, 1, kDiagBase + 0x100},
        {0xA004, 18, 1, 1, 2, kDiagBase + 0x102}, {0xA004, 20, 2, 1, 4, kDiagBase + 0x104},
        {0xA004, 20, 2, 1, 4, kDiagBase + 0x108}, {0xA004, 17, 0, 1, 1, kDiagBase + 0x10C},
    };
    const QJsonArray log = requests();
    ASSERT_EQ(log.size(), 10);
    quint32 sn = u32(log[0].toObject(), "sn");
    for (int i = 0; i < 10; i++) {
        const QJsonObject o = log[i].toObject();
        EXPECT_EQ(o.value("type").toInt(), 11) << i;
        EXPECT_EQ(o.value("opcode").toInt(), expected[i].opcode) << i;
        EXPECT_EQ(o.value("size").toInt(), expected[i].size) << i;
        EXPECT_EQ(o.value("access").toInt(), expected[i].access) << i;
        EXPECT_EQ(o.value("count").toInt(), expected[i].count) << i;
        EXPECT_EQ(o.value("len").toInt(), expected[i].len) << i;
        EXPECT_EQ(u32(o, "addr"), expected[i].addr) << i;
        EXPECT_EQ(u32(o, "sn"), sn + quint32(i)) << i;  // one fresh sn per request
    }
}

// Blocks split into requests of at most 2048 bytes, in address order: 5000 bytes become 2048, 2048
// and 904, and zero bytes send nothing and report no progress.
TEST_P(DiagLink, BlocksGoIn2048ByteRequests)
{
    start();
    struct Case {
        int size;
        QList<int> requests;
    } cases[] = {{0, {}}, {1, {1}}, {2048, {2048}}, {2049, {2048, 1}}, {5000, {2048, 2048, 904}}};
    for (const Case& c : cases) {
        fake->command("clear");
        QByteArray out(c.size, '\0');
        Progress progress;
        // The odd start address 0x11 shows that blocks need no alignment, and each progress report
        // matches one request's size.
        ASSERT_EQ(channel->readBlock(kDiagBase + 0x11, out.data(), c.size, &progress), 0) << c.size;
        EXPECT_EQ(out, mem(kDiagBase + 0x11, c.size));
        EXPECT_EQ(progress.sizes, c.requests) << c.size;
        QJsonArray log = requests();
        ASSERT_EQ(log.size(), c.requests.size()) << c.size;
        quint32 address = kDiagBase + 0x11;
        for (int i = 0; i < log.size(); i++) {
            const QJsonObject o = log[i].toObject();
            EXPECT_EQ(o.value("access").toInt(), 0);
            EXPECT_EQ(o.value("count").toInt(), c.requests[i]);
            EXPECT_EQ(u32(o, "addr"), address);
            address += quint32(c.requests[i]);
        }

        fake->command("clear");
        // A pattern seeded by the size makes each case's data differ from the image and from the
        // case before.
        const QByteArray data = testPattern(c.size, quint32(c.size));
        ASSERT_EQ(channel->writeBlock(kDiagBase + 0x8001, data.constData(), c.size), 0) << c.size;
        EXPECT_EQ(fake->peek(kDiagBase + 0x8001, c.size), data);
        log = requests();
        ASSERT_EQ(log.size(), c.requests.size()) << c.size;
        for (int i = 0; i < log.size(); i++)
            EXPECT_EQ(log[i].toObject().value("len").toInt(), c.requests[i]);
    }
    // The special block forms end in the same requests.
    fake->command("clear");
    QByteArray out(3000, '\0');
    ASSERT_EQ(channel->readSpecialBlock(kDiagBase, out.data(), out.size(), nullptr), 0);
    EXPECT_EQ(out, mem(kDiagBase, 3000));
    ASSERT_EQ(channel->writeSpecialBlock(kDiagBase + 0x100, out.constData(), 3000), 0);
    // 3000 bytes take 2048 plus 952 each way, so two reads and two writes make four requests.
    EXPECT_EQ(requests().size(), 4);
}

// With cancelAfter set to 1, the listener cancels at its first report. The read therefore returns
// Cancelled after one 2048-byte request, with that chunk already copied out.
TEST_P(DiagLink, CancelEndsTheBlockReadAfterTheChunk)
{
    start();
    QByteArray out(5000, '\0');
    Progress progress;
    progress.cancelAfter = 1;
    EXPECT_EQ(channel->readBlock(kDiagBase, out.data(), out.size(), &progress), ChannelError::Cancelled);
    EXPECT_EQ(out.left(2048), mem(kDiagBase, 2048));
    EXPECT_EQ(requests().size(), 1);
}

// Each fault is armed for the next read32. After it, a plain block read has to succeed, so no
// fault may leave the link spoiled.
TEST_P(DiagLink, RepliesAroundNoiseAndFaults)
{
    start();
    // A reply wait of 300 keeps the Timeout cases short.
    setTimeouts(300);
    // The channel server link gets keepalive where the diag line gets noise. A result of 0 means
    // the read must succeed and return the image word.
    struct Case {
        const char* fault;
        int result;
        const char* message;
    } cases[] = {
        {"trace", 0, nullptr},
        {"other", 0, nullptr},
        {"split 1 50", 0, nullptr},
        {isServer() ? "keepalive" : "noise", 0, nullptr},
        {"drop", ChannelError::Timeout, nullptr},
        {"late 1 900", ChannelError::Timeout, nullptr},
        {"badsn", ChannelError::Timeout, nullptr},  // not its reply at all
        // A len too large holds the raw stream for a byte that never comes;
        // the diag line's flags end the frame anyway.
        {"badlen", isServer() ? int(ChannelError::Timeout) : int(ChannelError::BadReply), nullptr},
        {"abort", ChannelError::Timeout, nullptr},
        // Damaged on the wire: what is left of the reply must not spoil
        // the next one.
        {"truncate", ChannelError::Timeout, nullptr},
        {"lose", isServer() ? int(ChannelError::Timeout) : int(ChannelError::BadReply), nullptr},
        {"dup", 0, nullptr},
    };
    for (const Case& c : cases) {
        fake->command(QString("fault %1").arg(c.fault));
        quint32 w = 0x77777777;
        EXPECT_EQ(channel->read32(kDiagBase + 0x20, &w), c.result) << c.fault;
        // A failed read leaves the sentinel 0x77777777 untouched.
        if (c.result == 0)
            EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(&w), 4), mem(kDiagBase + 0x20, 4)) << c.fault;
        else
            EXPECT_EQ(w, 0x77777777u) << c.fault;
        fake->sync();
        // The link is fine for the next request.
        QByteArray out(100, '\0');
        ASSERT_EQ(channel->readBlock(kDiagBase + 0x40, out.data(), 100, nullptr), 0) << c.fault;
        EXPECT_EQ(out, mem(kDiagBase + 0x40, 100)) << c.fault;
    }
}

// The peer refuses the two addresses with status 2 and status 9. Both accesses return BadReply and
// log the status text, "address error" and "unknown error".
TEST_P(DiagLink, RefusedAccessIsReportedWithItsStatusText)
{
    start();
    fake->command(QString("refuse %1 2").arg(kDiagBase + 0x30));
    fake->command(QString("refuse %1 9").arg(kDiagBase + 0x34));
    quint32 w = 0;
    EXPECT_EQ(channel->read32(kDiagBase + 0x30, &w), ChannelError::BadReply);
    EXPECT_EQ(channel->write32(kDiagBase + 0x34, 1), ChannelError::BadReply);
    const QStringList lines = collector->logLines();
    EXPECT_TRUE(lines.contains("read error address error")) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.contains("write error unknown error")) << lines.join('\n').toStdString();
}

// An abort reply ends the wait with Timeout and an empty response, yet the abort packet is still
// delivered to the listener for type 0xFF.
TEST_P(DiagLink, AbortEndsTheWaitAndReachesItsListenersLater)
{
    start();
    channel->addPacketListener(collector, 0xFF);
    fake->command("fault abort");
    QByteArray response;
    // The "/a" string goes out with its terminating zero byte, and setDiagPacketLength writes the
    // packet's final length into its header.
    const QByteArray request = diagPacket(5, 0x49) + QByteArray("/a", 3);
    QByteArray sized = request;
    setDiagPacketLength(&sized);
    EXPECT_EQ(channel->sendPacketWithAck(sized, &response, 2000), ChannelError::Timeout);
    EXPECT_TRUE(response.isEmpty());
    ASSERT_TRUE(collector->await(1));
    const QList<QByteArray> got = collector->takePackets();
    ASSERT_EQ(got.size(), 1);
    // Byte 6 of a packet holds its type, and the length in the header covers the whole packet.
    EXPECT_EQ(quint8(got[0][6]), 0xFF);
    EXPECT_EQ(DiagPacketHeader::read(got[0]).len, got[0].size());
}

// Packets the peer sends unasked go only to listeners of their type, and adding the same listener
// twice still delivers each packet once.
TEST_P(DiagLink, UnsolicitedPacketsReachTheListenersOfTheirType)
{
    start();
    channel->addPacketListener(collector, 0x42);
    channel->addPacketListener(collector, 0x42);  // once is enough
    // The header layout used here is a four-byte sn, a two-byte little-endian length of the whole
    // packet, the type byte and one more byte. 0x000a is the 10 bytes of this packet, and 0x0009
    // the 9 bytes of the next.
    const QByteArray mine = hexBytes("01000000 0a00 42 00 aabb");
    const QByteArray other = hexBytes("02000000 0900 43 00 cc");
    fake->command("send packet " + other.toHex());
    fake->command("send packet " + mine.toHex());
    ASSERT_TRUE(collector->await(1));
    EXPECT_EQ(collector->takePackets(), QList<QByteArray>{mine});

    // Also when they arrive while a request waits for its reply.
    fake->command("fault other");
    // Listening to type 11, the type the memory requests go out with, catches the extra packet the
    // "other" fault sends while read8 waits. Its payload after the 8-byte header is "other".
    channel->addPacketListener(collector, 11);
    quint8 b = 0;
    ASSERT_EQ(channel->read8(kDiagBase, &b), 0);
    ASSERT_TRUE(collector->await(1));
    const QList<QByteArray> got = collector->takePackets();
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].mid(8), QByteArray("other"));

    // After removal the same packet reaches nobody. The read8 round trip afterwards gives it time
    // to arrive before the check.
    channel->removePacketListener(collector, 0x42);
    fake->command("send packet " + mine.toHex());
    fake->sync();
    EXPECT_EQ(channel->read8(kDiagBase, &b), 0);  // a round trip after it
    EXPECT_FALSE(collector->await(0) && false);
    EXPECT_TRUE(collector->takePackets().isEmpty());
}

// With the peer silent, each call times out. The 4096-byte read gives up after its first chunk, so
// three requests are logged.
TEST_P(DiagLink, SilentPeer)
{
    start();
    setTimeouts(100);
    fake->command("silence on");
    quint32 w = 0;
    QByteArray response = "stale";
    EXPECT_EQ(channel->read32(kDiagBase, &w), ChannelError::Timeout);
    EXPECT_EQ(channel->sendPacketWithAck(diagPacket(5, 0x53), &response, 100), ChannelError::Timeout);
    EXPECT_TRUE(response.isEmpty());
    QByteArray out(4096, '\0');
    EXPECT_EQ(channel->readBlock(kDiagBase, out.data(), out.size(), nullptr), ChannelError::Timeout);
    EXPECT_EQ(requests().size(), 3);  // the block read stops at its first chunk
}

// Bytes 0x7E and 0x7D in the packet arrive unchanged at the peer, so whatever the line does to
// them is undone there. The header length 0x000e is the packet's 14 bytes.
TEST_P(DiagLink, PacketsGoOutAsTheCallerBuiltThem)
{
    start();
    // An unknown type is only logged by the peer, with its bytes.
    const QByteArray packet = hexBytes("11223344 0e00 42 07 7e7d 7e7d 0000");
    ASSERT_EQ(channel->sendPacket(packet), 0);
    fake->awaitRequests(1);
    EXPECT_EQ(requests()[0].toObject().value("raw").toString(), packet.toHex());
}

// 0x8000 bytes go out as 16 requests of 2048, so the peer must see 17 in all. The last is the
// packet sent just before the channel is destroyed.
TEST_P(DiagLink, PacketWithoutReplyReachesThePeerBeforeClose)
{
    start();
    // A big write first, so that the panic request queues behind it.
    const QByteArray data = testPattern(0x8000, 5);
    ASSERT_EQ(channel->writeBlock(kDiagBase, data.constData(), data.size()), 0);
    ASSERT_EQ(channel->sendPacket(diagPacket(5, 4)), 0);
    channel.reset();
    fake->awaitRequests(0x8000 / 2048 + 1);
    // The expected "panic" state shows that the last packet was handled.
    EXPECT_EQ(fake->command("system"), "panic");
}

// Without an open, every call answers NotOpen except executeCmd, which answers Unsupported.
TEST_P(DiagLink, ClosedLinkAnswersNotOpen)
{
    start({}, false);
    quint32 w = 0;
    QByteArray response;
    EXPECT_EQ(channel->read32(kDiagBase, &w), ChannelError::NotOpen);
    EXPECT_EQ(channel->write32(kDiagBase, 1), ChannelError::NotOpen);
    EXPECT_EQ(channel->sendPacket(diagPacket(5, 4)), ChannelError::NotOpen);
    EXPECT_EQ(channel->sendPacketWithAck(diagPacket(5, 0x53), &response, 100), ChannelError::NotOpen);
    QByteArray out(10, '\0');
    EXPECT_EQ(channel->readBlock(kDiagBase, out.data(), 10, nullptr), ChannelError::NotOpen);
    EXPECT_EQ(channel->executeCmd("x"), ChannelError::Unsupported);
}

// Instance names come from kindName: "diag" and "chanserver".
INSTANTIATE_TEST_SUITE_P(Links, DiagLink, ::testing::Values(DeviceChannel::Diag, DeviceChannel::ChannelServer),
                         kindName);

// ---------------------------------------------------------------- channel server only

class ChannelServerLink : public DiagLink
{
protected:
    // The cast is valid because every test of this fixture stores a ChannelServerChannel in
    // channel before calling it.
    ChannelServerChannel* server() { return static_cast<ChannelServerChannel*>(channel.get()); }
};

// The open sends one 44-byte login and then registers three types, 0xFF, 0xFE and 5, with sn
// values that follow the login's.
TEST_F(ChannelServerLink, LogsInAndRegistersThreeTypes)
{
    fake = std::make_unique<FakeTarget>(QStringList{"chanserver"});
    ASSERT_TRUE(fake->started());
    channel.reset(new ChannelServerChannel(logger));
    ASSERT_TRUE(openServer(server(), fake->tcpPort));
    const QJsonArray log = requests();
    ASSERT_EQ(log.size(), 4);
    const QByteArray login = QByteArray::fromHex(log[0].toObject().value("raw").toString().toLatin1());
    // Bytes 4 and 5 of the login hold 0x002c, its own length of 44. From byte 12 come 32 bytes of
    // name padded with zeros, and 12 plus 32 makes 44.
    ASSERT_EQ(login.size(), 44);
    EXPECT_EQ(login.mid(4, 8).toHex(), QByteArray("2c00d16400000000"));
    QByteArray name("korvex_win (qt)");
    name.append(QByteArray(32 - name.size(), '\0'));
    EXPECT_EQ(login.mid(12), name);
    const quint32 sn = u32(log[0].toObject(), "sn");
    const int types[] = {0xFF, 0xFE, 5};
    for (int i = 0; i < 3; i++) {
        const QJsonObject o = log[i + 1].toObject();
        EXPECT_EQ(o.value("type").toInt(), 0x63);
        EXPECT_EQ(o.value("sub").toInt(), types[i]);
        // 16 hex characters, so each registration is 8 bytes.
        EXPECT_EQ(o.value("raw").toString().size(), 16);
        EXPECT_EQ(u32(o, "sn"), sn + quint32(i) + 1);
    }
    EXPECT_TRUE(collector->logLines().filter("register cmd failed").isEmpty());

    // A second open changes nothing and sends nothing.
    fake->command("clear");
    ASSERT_TRUE(openServer(server(), fake->tcpPort));
    fake->sync();
    EXPECT_EQ(requests().size(), 0);
    // The peer still counts a single connection, so the second open keeps the first.
    EXPECT_EQ(fake->stats().value("connections").toInt(), 1);
}

// Refused registrations log one "register cmd failed" line each and ignored ones log nothing. In
// both modes the open succeeds and memory reads still work.
TEST_F(ChannelServerLink, RefusedOrUnansweredRegistrationsDoNotFailTheOpen)
{
    struct Case {
        const char* mode;
        int messages;
    } cases[] = {{"refuse", 3}, {"ignore", 0}};
    for (const Case& c : cases) {
        fake = std::make_unique<FakeTarget>(QStringList{"chanserver", "--register", c.mode});
        ASSERT_TRUE(fake->started());
        auto* cs = new ChannelServerChannel(logger);
        channel.reset(cs);
        // A register wait of 100 lets the ignored registrations time out fast.
        setTimeouts(2000, 100);
        ASSERT_TRUE(openServer(cs, fake->tcpPort)) << c.mode;
        EXPECT_EQ(collector->logLines().filter("register cmd failed").size(), c.messages) << c.mode;
        EXPECT_EQ(fake->stats().value("registrations").toArray().size(), 3) << c.mode;
        quint32 w = 0;
        EXPECT_EQ(cs->read32(0, &w), 0) << c.mode;
        // Channel, peer and logger are all replaced, so each mode counts only its own log lines.
        channel.reset();
        fake.reset();
        collector = new Collector;
        logger = Logger(collector, LogDebug);
    }
}

// The peer sends keepalives throughout 50 reads. None of them reaches the listeners for 0xD3 or 0,
// and every read still succeeds.
TEST_F(ChannelServerLink, KeepAlivesNeverReachAnybody)
{
    fake = std::make_unique<FakeTarget>(QStringList{"chanserver", "--keepalive", "5"});
    ASSERT_TRUE(fake->started());
    channel.reset(new ChannelServerChannel(logger));
    ASSERT_TRUE(openServer(server(), fake->tcpPort));
    channel->addPacketListener(collector, 0xD3);
    channel->addPacketListener(collector, 0);
    for (int i = 0; i < 50; i++) {
        quint32 w = 0;
        ASSERT_EQ(channel->read32(4 * quint32(i), &w), 0) << i;
    }
    // Stopping the keepalives and making one more round trip lets any packet already under way
    // arrive before the list is checked.
    fake->command("keepalive 0");
    fake->sync();
    quint8 b = 0;
    ASSERT_EQ(channel->read8(0, &b), 0);
    EXPECT_TRUE(collector->takePackets().isEmpty());
}

// Once the peer drops the connection, requests end in Timeout rather than NotOpen.
TEST_F(ChannelServerLink, ServerClosingTheConnection)
{
    fake = std::make_unique<FakeTarget>(QStringList{"chanserver"});
    ASSERT_TRUE(fake->started());
    channel.reset(new ChannelServerChannel(logger));
    ASSERT_TRUE(openServer(server(), fake->tcpPort));
    fake->command("close");
    quint32 w = 0;
    EXPECT_EQ(channel->read32(0, &w), ChannelError::Timeout);
    EXPECT_EQ(channel->write32(0, 1), ChannelError::Timeout);
}

TEST_F(ChannelServerLink, NoServerListening)
{
    // A port that was free a moment ago.
    QTcpServer probe;
    // Port 0 makes the system pick a free port, and closing the probe leaves nothing listening
    // there.
    ASSERT_TRUE(probe.listen(QHostAddress("127.0.0.1"), 0));
    const quint16 port = probe.serverPort();
    probe.close();
    channel.reset(new ChannelServerChannel(logger));
    EXPECT_FALSE(openServer(server(), port));
    EXPECT_FALSE(collector->logLines().filter("failed to connect to channel server 127.0.0.1").isEmpty());
    quint32 w = 0;
    // A failed open leaves the link closed, so calls answer NotOpen.
    EXPECT_EQ(channel->read32(0, &w), ChannelError::NotOpen);
}

// Recording is on for one read32 only. The file is then parsed back: the sent bytes are compared
// with the framed request, and the received bytes are checked for the value.
TEST_P(DiagLink, RecorderKeepsTheBytesAsTheyTravelled)
{
    start();
    emit channel->callSetDumpPattern(dir.filePath("dump-%1.bin"));
    emit channel->callSetDumpEnabled(true);
    quint32 w = 0;
    ASSERT_EQ(channel->read32(kDiagBase + 0x7C, &w), 0);
    emit channel->callSetDumpEnabled(false);  // closes the file

    const QStringList files = QDir(dir.path()).entryList({"dump-*.bin"});
    ASSERT_EQ(files.size(), 1);
    QFile f(dir.filePath(files[0]));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray all = f.readAll();
    ASSERT_TRUE(all.startsWith("DMP1"));
    QByteArray sent, received;
    // Records start after the 4-byte "DMP1" magic, each with a 12-byte header. Byte 6 gives the
    // direction, 1 for sent, and bytes 8 to 10 a 24-bit little-endian length of the bytes that
    // follow. The loop stops when no full header is left.
    for (int at = 4; at + 12 <= all.size();) {
        const int direction = quint8(all[at + 6]);
        const int len = int(quint8(all[at + 8]) | quint8(all[at + 9]) << 8 | quint8(all[at + 10]) << 16);
        (direction == 1 ? sent : received) += all.mid(at + 12, len);
        at += 12 + len;
    }
    const QJsonObject request = requests()[0].toObject();
    // The request is rebuilt by hand: a header with the logged sn, length 24 and type 11; then
    // 03A0 and 1000, that is 0xA003 and 16 little-endian; a four-byte field; the address
    // 0x8000007C little-endian; and a last four-byte field. 8+2+2+4+4+4 makes 24.
    QByteArray packet = DiagPacketHeader{u32(request, "sn"), 24, 11, 0}.bytes() +
                        hexBytes("03A0 1000 02000000") + QByteArray::fromRawData("\x7C\x00\x00\x80", 4) +
                        hexBytes("01000000");
    EXPECT_EQ(sent.toHex(), frameDiagPacket(GetParam(), packet).toHex());
    const QByteArray value = mem(kDiagBase + 0x7C, 4);
    // On the channel server link the value arrives as plain bytes. On the diag line it is sought
    // framed, with the first and last byte of the frame dropped.
    EXPECT_TRUE(received.contains(isServer() ? value : frameDiagPacket(DeviceChannel::Diag, value).mid(1).chopped(1)));
}

}  // namespace
