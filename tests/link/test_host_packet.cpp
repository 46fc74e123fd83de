#include "DeviceChannel.h"
#include "HostMemoryProtocol.h"
#include "HostPacket.h"

#include <gtest/gtest.h>

namespace {

QByteArray bytes(const char* hexText) { return QByteArray::fromHex(hexText); }

QList<QByteArray> takeAll(HostPacketParser& parser)
{
    QList<QByteArray> out;
    for (QByteArray p = parser.takePacket(); !p.isEmpty(); p = parser.takePacket())
        out << p;
    return out;
}

QByteArray packet(quint8 flow, const QByteArray& payload)
{
    QByteArray p;
    const int n = payload.size() + 1;
    p.append(char(0xAD)).append(char(n >> 8)).append(char(n)).append(char(flow)).append(payload).append('\0');
    p[p.size() - 1] = char(hostPacketChecksum(p));
    return p;
}

// A trace-like packet of an unchecked flow whose payload holds no 0xAD.
QByteArray tracePacket(quint8 flow, int payloadSize)
{
    QByteArray text;
    while (text.size() < payloadSize)
        text += "trace line of the target; ";
    return packet(flow, text.left(payloadSize));
}

const QByteArray event = bytes("AD0006FF0078563412F7");

}  // namespace

TEST(HostPacketChecksum, XorOfFlowAndPayload)
{
    struct Case {
        const char* bytes;
        quint8 sum;
    } cases[] = {
        {"AD0004FD010000FC", 0xFC},
        {"AD0006FF0078563412F7", 0xF7},
        {"AD0002FDFF02", 0x02},
        {"AD0007FE02001000800100", 0x6D},
        {"AD000400", 0x00},  // four bytes or less: 0
        {"AD00", 0x00},
    };
    for (const Case& c : cases) {
        const QByteArray b = bytes(c.bytes);
        EXPECT_EQ(hostPacketChecksum(b.constData(), b.size()), c.sum) << c.bytes;
    }
    // Wide and narrow paths of the XOR agree on every length.
    QByteArray big;
    for (int i = 0; i < 100; i++) {
        big.append(char(i * 37 + 11));
        quint8 plain = 0;
        for (int j = 3; j + 1 < big.size(); j++)
            plain ^= quint8(big[j]);
        EXPECT_EQ(hostPacketChecksum(big.constData(), big.size()), big.size() > 4 ? plain : 0) << i;
    }
}

TEST(HostPacketEscaping, SpecialBytesBecomePairs)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"11", "5CEE"}, {"13", "5CEC"}, {"5C", "5CA3"}, {"AD", "AD"}, {"12", "12"},
        {"AD0005FE11223344", "AD0005FE5CEE223344"},
        {"115C13", "5CEE5CA35CEC"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(escapeHostPacket(bytes(c.in)).toHex().toUpper(), QByteArray(c.out)) << c.in;
}

// A reader that takes one packet for each read (a wait for one reply) and
// leaves the others buffered moves each byte about once: moving the whole
// rest to the front at every read moves the packets times the buffer.
TEST(HostPacketParser, WaitingPacketsMoveAboutOnce)
{
    const int n = 3000;
    QByteArray stream;
    for (int i = 0; i < n; ++i)
        stream += bytes("AD0005FE") + QByteArray(4, char(i)) + char(0);
    HostPacketParser parser(DeviceChannel::Uart);
    parser.feed(stream);
    int taken = 0;
    while (!parser.takePacket().isEmpty()) {
        ++taken;
        parser.feed(QByteArray());
        parser.feed(bytes("AD"));   // the start of a packet still to come
        stream += bytes("AD");
    }
    EXPECT_EQ(taken, n);
    EXPECT_LE(parser.bytesMoved(), quint64(2 * stream.size()));
}

TEST(HostPacketParser, UnescapesAcrossReads)
{
    HostPacketParser parser(DeviceChannel::DebugUart);
    parser.feed(bytes("AD0005FE5C"));
    parser.feed(bytes("EE223344"));
    EXPECT_TRUE(parser.takePacket().isEmpty());
    EXPECT_EQ(parser.bufferedSize(), 8);
    const quint8 sum = quint8(0xFE ^ 0x11 ^ 0x22 ^ 0x33 ^ 0x44);
    parser.feed(QByteArray(1, char(sum)));
    EXPECT_EQ(parser.takePacket(), bytes("AD0005FE11223344") + char(sum));

    // An escape byte after an escape byte only sets the mask again.
    parser.feed(bytes("5C5CEE"));
    EXPECT_EQ(parser.bufferedSize(), 1);
    EXPECT_EQ(parser.unescapeMask, 0);

    // Every split of an escaped stream gives back the same packets.
    QByteArray stream;
    QList<QByteArray> sent;
    for (int i = 0; i < 20; i++) {
        QByteArray payload;
        for (int j = 0; j <= i; j++)
            payload.append(char(j % 3 == 0 ? 0x11 : j % 3 == 1 ? 0x5C : 0x13));
        sent << packet(0x98, payload);
        stream += escapeHostPacket(sent.last());
    }
    for (int step : {1, 2, 3, 7, 64}) {
        HostPacketParser p(DeviceChannel::DebugUart);
        QList<QByteArray> got;
        for (int i = 0; i < stream.size(); i += step) {
            p.feed(stream.mid(i, step));
            got += takeAll(p);
        }
        EXPECT_EQ(got, sent) << "step " << step;
    }
}

TEST(HostPacketParser, WithoutCheckModeCutsByLength)
{
    for (int kind : {int(DeviceChannel::Uart), int(DeviceChannel::DebugUart)}) {
        HostPacketParser parser(kind);
        parser.feed(bytes("0000AD0004FD010000FC"));
        EXPECT_EQ(takeAll(parser), QList<QByteArray>{bytes("AD0004FD010000FC")});
        // The checksum is the receiver's business, not the parser's.
        parser.feed(bytes("0000AD0004FD01000099"));
        EXPECT_EQ(takeAll(parser), QList<QByteArray>{bytes("AD0004FD01000099")});
    }
}

TEST(HostPacketParser, BrelinkFramesStartWithBB)
{
    HostPacketParser parser(DeviceChannel::Brelink);
    parser.feed(bytes("AD0002FDFF02BB0005B5AD0002FD"));
    EXPECT_EQ(takeAll(parser), QList<QByteArray>{});
    parser.feed(bytes("FF"));
    EXPECT_EQ(takeAll(parser), QList<QByteArray>{bytes("BB0005B5AD0002FDFF")});
}

TEST(HostPacketParser, IncompleteAndGarbageInput)
{
    struct Case {
        int kind;
        const char* bytes;
        int keeps;  // bytes left in the buffer
    } cases[] = {
        {DeviceChannel::Uart, "AD0007", 3},
        {DeviceChannel::DebugHost, "AD0007", 3},
        {DeviceChannel::Uart, "0102030405", 0},            // no start byte: emptied
        {DeviceChannel::DebugHost, "0102030405FF", 0},
        {DeviceChannel::Uart, "0102AD00", 2},              // garbage before start dropped
        {DeviceChannel::Uart, "ADFFFF98000000", 7},        // announces 65539 bytes: held
        {DeviceChannel::DebugHost, "ADFFFF98000000010203", 10},
    };
    for (const Case& c : cases) {
        HostPacketParser parser(c.kind);
        parser.feed(bytes(c.bytes));
        EXPECT_TRUE(parser.takePacket().isEmpty()) << c.bytes;
        EXPECT_EQ(parser.bufferedSize(), c.keeps) << c.bytes;
    }

    // A packet announcing no payload is still cut whole (4 bytes), and
    // the next one follows.
    HostPacketParser parser(DeviceChannel::Uart);
    parser.feed(bytes("AD0000FEAD0002FDFF02"));
    EXPECT_EQ(takeAll(parser), (QList<QByteArray>{bytes("AD0000FE"), bytes("AD0002FDFF02")}));
}

TEST(HostPacketParser, DroppingThePartialPacketLetsTheNextOneThrough)
{
    const QByteArray reply = packet(0xFE, bytes("0102030405"));
    struct Case {
        int kind;
        const char* left;  // what a failed exchange left behind
    } cases[] = {
        {DeviceChannel::Uart, "AD0010FE0102"},        // a reply cut short
        {DeviceChannel::Uart, "ADAEAF"},              // a start byte inside data: 44723 bytes announced
        {DeviceChannel::DebugUart, "AD0010FE015C"},   // an escape left open
        {DeviceChannel::DebugHost, "ADFFFF98000000"}, // an unchecked packet that will never be whole
    };
    for (const Case& c : cases) {
        HostPacketParser parser(c.kind);
        parser.feed(bytes(c.left));
        ASSERT_TRUE(parser.takePacket().isEmpty()) << c.left;
        // Kept, the leftover swallows the next reply.
        HostPacketParser keeping = parser;
        keeping.feed(reply);
        EXPECT_NE(takeAll(keeping), QList<QByteArray>{reply}) << c.left;

        parser.dropPartial();
        EXPECT_EQ(parser.bufferedSize(), 0) << c.left;
        parser.feed(reply);
        EXPECT_EQ(takeAll(parser), QList<QByteArray>{reply}) << c.left;
    }

    // The kind's settings and the pending read stay.
    HostPacketParser parser(DeviceChannel::DebugHost);
    parser.setPendingRead(9, 4);
    parser.feed(bytes("AD00"));
    parser.dropPartial();
    EXPECT_TRUE(parser.checkMode && parser.escaping);
    EXPECT_EQ(parser.pendingRid, 9);
    EXPECT_EQ(parser.peek(8), QByteArray());
}

TEST(HostPacketParser, CheckModeTakesCheckedPacketAtOnce)
{
    HostPacketParser parser(DeviceChannel::DebugHost);
    const QByteArray reply = packet(0xFD, bytes("0102030405"));
    parser.feed(escapeHostPacket(reply) + bytes("AD01"));
    EXPECT_EQ(parser.takePacket(), reply);
    EXPECT_TRUE(parser.takePacket().isEmpty());
    EXPECT_EQ(parser.bufferedSize(), 2);
}

TEST(HostPacketParser, CheckModePullsEventOutOfLongPacket)
{
    const QByteArray longPacket = tracePacket(0x98, 60);
    const int total = longPacket.size();
    const int at = 20;
    const QByteArray stream = longPacket.left(at) + event + longPacket.mid(at);

    HostPacketParser parser(DeviceChannel::DebugHost);
    // While fewer than T bytes are buffered the event stays where it is.
    parser.feed(escapeHostPacket(stream.left(total - 1)));
    EXPECT_TRUE(parser.takePacket().isEmpty());
    parser.feed(escapeHostPacket(stream.mid(total - 1, 1)));
    EXPECT_EQ(parser.takePacket(), event);
    // The long packet needs its last byte; with nothing after it and no
    // further start byte it is then returned whole.
    EXPECT_TRUE(parser.takePacket().isEmpty());
    parser.feed(escapeHostPacket(stream.mid(total)));
    EXPECT_EQ(parser.takePacket(), longPacket);
    EXPECT_EQ(parser.bufferedSize(), 0);
}

TEST(HostPacketParser, CheckModeWaitsForMoreWhenAnotherStartFollows)
{
    const QByteArray longPacket = tracePacket(0x97, 40);
    HostPacketParser parser(DeviceChannel::DebugHost);
    parser.feed(longPacket + bytes("AD00"));
    // Another start byte follows: the long packet is held until T + 9
    // bytes are buffered.
    EXPECT_TRUE(parser.takePacket().isEmpty());
    parser.feed(bytes("02FDFF02"));  // now T + 6
    EXPECT_TRUE(parser.takePacket().isEmpty());
    parser.feed(bytes("AD0002"));  // T + 9
    EXPECT_EQ(parser.takePacket(), longPacket);
    EXPECT_EQ(parser.takePacket(), bytes("AD0002FDFF02"));
}

TEST(HostPacketParser, CheckModeShortPacketRules)
{
    const QByteArray reply = packet(0xFF, bytes("0512345678"));  // rid 5, 4 bytes
    const QByteArray longPacket = tracePacket(0x98, 50);
    struct Case {
        const char* name;
        quint8 pendingRid, pendingSize;
        int at;
        bool pulled;
    } cases[] = {
        {"pending read matches", 5, 4, 20, true},
        {"other rid", 6, 4, 20, false},
        {"other size", 5, 2, 20, false},
        {"no pending read takes any", 0, 0, 20, true},
        {"position 1 before T bytes", 5, 4, 1, true},
        {"position 2 before T bytes", 5, 4, 2, true},
    };
    for (const Case& c : cases) {
        HostPacketParser parser(DeviceChannel::DebugHost);
        parser.setPendingRead(c.pendingRid, c.pendingSize);
        const QByteArray stream = longPacket.left(c.at) + reply + longPacket.mid(c.at);
        const bool early = c.at <= 2;
        parser.feed(early ? stream.left(c.at + reply.size() + 1) : stream);
        const QByteArray first = parser.takePacket();
        if (c.pulled)
            EXPECT_EQ(first, reply) << c.name;
        else
            EXPECT_NE(first, reply) << c.name;
    }

    // A bad checksum makes the pending reply unrecognisable inside the
    // packet; an event needs length 10 and its checksum.
    HostPacketParser parser(DeviceChannel::DebugHost);
    parser.setPendingRead(5, 4);
    QByteArray bad = reply;
    bad[bad.size() - 1] = char(bad[bad.size() - 1] ^ 1);
    parser.feed(longPacket.left(20) + bad + longPacket.mid(20));
    // Nothing recognisable inside: the first T bytes go out as they are.
    const QByteArray first = parser.takePacket();
    EXPECT_EQ(first.size(), longPacket.size());
    EXPECT_EQ(first.left(20), longPacket.left(20));
    EXPECT_EQ(first.mid(20, bad.size()), bad);
}

TEST(HostPacketParser, ManyPacketsFedAtOnce)
{
    QByteArray stream;
    QList<QByteArray> sent;
    for (int i = 0; i < 5000; i++) {
        sent << packet(quint8(0x80 + i % 32), QByteArray(1 + i % 300, char('a' + i % 26)));
        stream += sent.last();
    }
    for (int kind : {int(DeviceChannel::Uart), int(DeviceChannel::DebugUart)}) {
        HostPacketParser parser(kind);
        parser.feed(kind == DeviceChannel::Uart ? stream : escapeHostPacket(stream));
        EXPECT_EQ(takeAll(parser), sent);
    }
}

TEST(HostPacketKinds, NakAndEvent)
{
    EXPECT_TRUE(isHostNak(bytes("AD0002FDFF02")));
    EXPECT_FALSE(isHostNak(bytes("AD0002FDFF03")));
    EXPECT_FALSE(isHostNak(bytes("AD0002FD")));
    EXPECT_TRUE(isHostEvent(event));
    EXPECT_EQ(hostEventWord(event), 0x12345678u);
    QByteArray notEvent = event;
    notEvent[4] = 1;
    EXPECT_FALSE(isHostEvent(notEvent));
    EXPECT_FALSE(isHostEvent(event.left(9)));
    EXPECT_EQ(hostEventWord(event.left(5)), 0u);  // too short: nothing read past the end
}

TEST(HostMemoryRequests, Layouts)
{
    using namespace HostMemory;
    EXPECT_EQ(readRequest(UartFlow, Read32, 0x80001000, 1), bytes("AD0007FE020010008001" "6D"));
    const quint32 v = 0x11223344;
    const QByteArray w = writeRequest(UartFlow, Read32 | WriteFlag, 0x80001000, &v, 4);
    EXPECT_EQ(w.size(), 14);
    EXPECT_EQ(w.left(13), bytes("AD000AFE820010008044332211"));
    EXPECT_EQ(quint8(w[13]), hostPacketChecksum(w));
    const QByteArray b = blockReadRequest(ReadBlock, 0x80000000, 7, 0xE000);
    EXPECT_EQ(b.left(12), bytes("AD0009FE03000000800700E0"));
    EXPECT_EQ(quint8(b[12]), hostPacketChecksum(b));
    EXPECT_EQ(nextRid(1), 2);
    EXPECT_EQ(nextRid(254), 255);
    EXPECT_EQ(nextRid(255), 1);
}
